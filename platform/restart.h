// Stand-ins for asking Windows to restart (ExitWindowsEx) and for starting a program
// (CreateProcessA).  Nothing ever restarts or shuts down the host.
//
// Both record the request in the machine folder, in kRestartRecordName: text in INI form, one
// section per request, appended in the order they came (the section names repeat):
//
//   [restart]
//   action = reboot                     logoff | shutdown | reboot | poweroff
//   flags = 0x00000002                  as the program passed them
//
//   [launch]
//   program = C:\PROGRA~1\KELVANE\QJ40DOS.PIF
//   command = ...                       only when a command line was given
//   directory = ...                     only when a current directory was given
//   flags = 0x00000008                  creation flags as passed
//
// A restart request, whatever its action, then ends the program, as Windows ends every
// program when it restarts or shuts down: through the program-end hook, by default as below,
// ending with kRestartExitStatus.  Tests install a hook of their own so that they go on; a
// hook replaces all of the default, the boot included.  A launch is recorded; the program must
// exist on the machine (else the error of its path; the command line's program name without an
// extension gets ".EXE").
// When it is a program stub (platform/stub.h), the project's program it names is started on
// the host (platform/launch.h); any other program is only recorded.
//
// The default end flushes the standard streams and _exits with kRestartExitStatus.  After the
// reboot action (not a log-off, a shut-down or a power-off: those leave the machine off until
// someone starts it), it first boots the machine again, at once and in a new process, when a
// boot program is registered (SetBootProgram; the engine registers the stand-in for the
// boot-time program, engine/batch/kvboot.h, when it starts):
//   1. the standard streams are flushed and the process forks;
//   2. the program lets go of its disks (the disk driver's handles close, as every handle of
//      a program closes when Windows ends it), so that the new process can open them, block
//      devices held exclusively included; only then does the child go on;
//   3. the child runs the boot program and _exits with its result (0-255), never returning
//      into the program's code; a restart asked for during the boot ends the child without a
//      boot of its own;
//   4. the program waits for the child, writes the boot's outcome to the debug output
//      (platform/debug_output.h) in one line, then ends with kRestartExitStatus, whatever the
//      boot gave.
// So when the program has ended, the machine has booted.  The child is a copy of the program
// at the request (its memory, its open files; of its threads only the one that asked), so
// the boot program must first set aside what the program held and a new process would not
// (the engine's boot program stops the engine, as `kvctl boot` does).  Without a boot
// program, or when the fork fails (the outcome line says so), the record is what a restart
// leaves, and a command of the project boots the machine on demand.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

constexpr const char* kRestartRecordName = "restart.requested";
// The status a program ends with when it asked for a restart.
constexpr int kRestartExitStatus = 86;

// ExitWindowsEx flags.
constexpr uint32_t kEwxLogoff = 0x00;
constexpr uint32_t kEwxShutdown = 0x01;
constexpr uint32_t kEwxReboot = 0x02;
constexpr uint32_t kEwxForce = 0x04;
constexpr uint32_t kEwxPowerOff = 0x08;

// Records the request and ends the program through the hook.  Returns true when the hook
// lets the program go on; false with a last error when the flags are unknown
// (kErrorInvalidParameter) or the record cannot be written (then the program goes on).
bool ExitWindowsEx(uint32_t flags, uint32_t reason);

// CreateProcessA creation flags the engine passes.
constexpr uint32_t kDetachedProcess = 0x00000008;

struct StartupInfo {
  uint32_t size;
  uint32_t flags;
  uint16_t showWindow;
};

struct ProcessInformation {
  uint32_t process;      // a started stub's handle (GetExitCodeProcess, CloseProcessHandle in
                         // platform/launch.h); 0 for a launch only recorded
  uint32_t thread;       // 0
  uint32_t processId;    // a started stub's host process id; else counts up from 1 per
                         // recorded launch of the run
  uint32_t threadId;
};

// Records the launch of `application` (a Windows path; without one, the first word of the
// command line, which may be quoted) and starts it when it is a stub.  The program must be an
// existing file: a missing one gives kErrorFileNotFound or kErrorPathNotFound, a folder
// kErrorAccessDenied, a stub whose program is not in the launch folder kErrorFileNotFound
// (nothing recorded); a start that fails gives its error after the record.  The start-up
// record and the process record must be given (kErrorInvalidParameter).
bool CreateProcessA(const char* application, const char* commandLine, uint32_t creationFlags,
                    const char* currentDirectory, const StartupInfo* startup,
                    ProcessInformation* information);

// The hook that ends the program after a restart request.  An empty hook restores the
// default.  Returns the hook that was installed.
using ProgramEndHook = std::function<void(int exitStatus)>;
ProgramEndHook SetProgramEndHook(ProgramEndHook hook);

// The program that boots the machine after a restart, run in a child process by the default
// program end (above); its result is the child's exit status (0-255; an exception or a result
// beyond them gives kBootProgramFailed).  The child still holds its copies of the disk
// driver's handles: the program closes them (DiskDriver::Clear) once nothing it set aside
// uses them, before it opens the disks again.  An empty program means no boot.  Returns the
// program that was registered.
constexpr int kBootProgramFailed = 125;
using BootProgram = std::function<int()>;
BootProgram SetBootProgram(BootProgram program);

// The record file of the current machine; empty when no machine folder is installed.
std::string RestartRecordPath();

// The requests of the record, oldest first.
struct RecordedRequest {
  std::string kind;          // "restart" or "launch"
  std::string action;        // restart: logoff, shutdown, reboot or poweroff
  uint32_t flags = 0;
  std::string program;       // launch
  std::string commandLine;   // launch, when given
  std::string directory;     // launch, when given
};
// Reads the record; a missing record is an empty list.  False with a message when it does
// not read.
bool ReadRecordedRequests(std::vector<RecordedRequest>& out, std::string& error);

}  // namespace platform
