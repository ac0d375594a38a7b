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
// someone starts it), the machine boots again at once when a boot command is registered
// (SetBootCommand; the engine registers the stand-in for the boot-time program,
// engine/batch/kvboot.h): the program becomes the boot command, a program of its own that
// owns all its state, in the same process, as Windows leaves the screen to MS-DOS:
//   1. the standard streams are flushed and one line says which program boots the machine
//      (debug output, platform/debug_output.h);
//   2. the program lets go of its disks (the disk driver's handles close, as every handle of
//      a program closes when Windows ends it) and of every other open file but the standard
//      streams and those kept for the boot (KeepOpenThroughBoot): its windows' display
//      connection goes with them, and the boot opens the disks afresh;
//   3. the signals are set back to their defaults and unblocked;
//   4. the process executes the boot command with the program's environment, KV_MACHINE set to
//      the machine folder and KV_MODULE to the program's Windows path (platform/launch.h).
// The boot command ends the process when the machine has booted: so when the program has
// ended, the machine has booted, and the boot command ends with kRestartExitStatus as the
// program would have.  A process that boots the machine says so (SetBootProcess): a restart
// it asks for ends it without another boot.  Without a boot command, on a machine without a
// folder (nothing a new program could load), or when the command cannot be executed (the
// debug output says why), the record is what a restart leaves, and a command of the project
// boots the machine on demand.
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

// The boot command the default program end executes after a reboot: a host program and its
// arguments.  An empty program means no boot.  Returns the command that was registered.
struct BootCommand {
  std::string program;
  std::vector<std::string> arguments;
};
BootCommand SetBootCommand(BootCommand command);
// Marks this process as the one that boots the machine: no restart it asks for boots again.
void SetBootProcess();
// An open file the boot keeps (the instance lock, so that no second program starts on the
// machine while it boots); `keep` false forgets it.
void KeepOpenThroughBoot(int fd, bool keep);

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
