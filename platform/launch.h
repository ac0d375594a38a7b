// Starting the programs of the project on the host, for the launch stand-in (CreateProcessA,
// platform/restart.h) when the program it names is a program stub (platform/stub.h).
//
// The started program:
//   - is the stub's bare name in the launch folder: the running program's own host folder
//     (the folder of /proc/self/exe), or the folder a test gave SetLaunchFolder; nothing else
//     is ever started, so no file or registry value can start a host command;
//   - gets as its arguments the words of the command line after the program's own, split by
//     the Windows rules (SplitWindowsCommandLine); no shell runs;
//   - gets the environment of the program that starts it, with KV_MACHINE set to the
//     absolute machine folder and KV_MODULE to the stub's Windows path
//     ("C:\PROGRA~1\utility\KVLAUNCH.EXE"): the module path and program folder the started
//     program takes on at its start (AdoptLaunchModule);
//   - inherits no open file but the standard streams, and the current directory.
// Its process handle (ProcessInformation::process) reads kStillActive from GetExitCodeProcess
// while it runs, then its exit status (128 + the signal when a signal ended it).  Every child
// is reaped as it ends, by a thread that waits for it from its start, whether or not anyone
// reads or closes its handle.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// The environment variable that names the started program's module path.
constexpr const char* kModuleVariable = "KV_MODULE";
// GetExitCodeProcess of a process that still runs (STILL_ACTIVE).
constexpr uint32_t kStillActive = 259;
// The exit code of a child ended by a signal: kSignalExitBase + the signal.
constexpr uint32_t kSignalExitBase = 128;

// The words of a Windows command line, as the C runtime of Windows splits it: blanks and tabs
// separate words outside double quotes; a quote toggles quoting and is dropped; "" inside
// quotes is one literal quote; 2n backslashes before a quote give n backslashes (and the quote
// acts), 2n+1 give n and a literal quote; other backslashes are literal.
std::vector<std::string> SplitWindowsCommandLine(const std::string& line);
// The command line's program word (quoted or not) and where the rest begins.
std::string ProgramWord(const std::string& line, size_t* restBegins = nullptr);

// What is started for a stub.
struct HostLaunch {
  std::string program;                  // host path of the project's program
  std::vector<std::string> arguments;   // without the program's own
  std::string machineFolder;            // KV_MACHINE
  std::string modulePath;               // KV_MODULE: the stub's Windows path
};

// The environment of a started program: this program's, with KV_MACHINE and KV_MODULE set
// (above).
std::vector<std::string> LaunchEnvironment(const std::string& machineFolder, const std::string& modulePath);

// Starts a launch; returns the child's process id, 0 for a start that leaves no host process
// (its handle reads as ended with code 0), or -1 with a Windows error in `error`.
using ProcessStarter = std::function<pid_t(const HostLaunch& launch, uint32_t& error)>;
// Installs a starter in place of the host start (an empty one restores it); returns the one
// installed before.
ProcessStarter SetProcessStarter(ProcessStarter starter);
// The host start: fork and exec, the child's open files closed but the standard streams.
pid_t StartHostProcess(const HostLaunch& launch, uint32_t& error);

// The folder the programs of stubs are taken from; empty restores the running program's own.
void SetLaunchFolder(const std::string& hostFolder);
std::string LaunchFolder();

// Starts `launch` through the installed starter; on success returns the new process handle
// (never 0) and the process id.  False with the Windows error otherwise.
bool StartLaunch(const HostLaunch& launch, uint32_t& handle, uint32_t& processId,
                 uint32_t& error);

// GetExitCodeProcess and CloseHandle for the handles StartLaunch gives.  An unknown handle
// is kErrorInvalidHandle.
bool GetExitCodeProcess(uint32_t process, uint32_t* exitCode);
bool CloseProcessHandle(uint32_t process);

// For a program started through a stub: takes KV_MODULE ("X:\DIR\NAME.EXE") as the program
// folder of `programDir` and the module name (SetModuleName).  Returns false and changes
// nothing when the variable is unset or is no such path.
bool AdoptLaunchModule(std::string& programDir);

}  // namespace platform
