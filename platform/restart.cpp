// Restart and launch requests: recorded in the machine folder, never carried out on the host;
// a restart ends the program and boots the machine again in a new process.
#include "platform/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/debug_output.h"
#include "platform/disk_driver.h"
#include "platform/ini_text.h"
#include "platform/launch.h"
#include "platform/machine.h"
#include "platform/stub.h"
#include "platform/winerror.h"
#include "platform/winfile.h"

namespace platform {

namespace {

constexpr uint32_t kEwxKnownFlags = kEwxShutdown | kEwxReboot | kEwxForce | kEwxPowerOff;
constexpr mode_t kRecordMode = 0644;
constexpr size_t kMaxRecordBytes = 1024 * 1024;
constexpr unsigned char kFirstPrintable = 0x20;
// The first descriptor after the standard streams, and where a process's open files are listed.
constexpr int kFirstClosedFd = 3;
constexpr const char* kOwnFds = "/proc/self/fd";

constexpr const char* kRestartSection = "restart";
constexpr const char* kLaunchSection = "launch";
constexpr const char* kExecutableExtension = ".EXE";

std::mutex gRestartMutex;
ProgramEndHook gEndHook;
BootCommand gBootCommand;
std::set<int> gKeptThroughBoot;
uint32_t gLastProcessId = 0;
// Set in the process that boots the machine: a restart asked for there boots nothing more.
bool gInBootProcess = false;

// One line on the boot, to the debug output.
void WriteOutcome(const std::string& line) {
  OutputDebugStringA(("\nRestart: " + line + "\n").c_str());
}

// Every open file but the standard streams and `kept` closes when the process executes
// another program.
void CloseOnExecution(const std::set<int>& kept) {
  if (syscall(SYS_close_range, kFirstClosedFd, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11: one descriptor at a time.
    std::vector<int> open;
    if (DIR* dir = opendir(kOwnFds)) {
      while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd >= kFirstClosedFd && fd != dirfd(dir)) open.push_back(fd);
      }
      closedir(dir);
    }
    for (int fd : open) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  for (int fd : kept) fcntl(fd, F_SETFD, 0);
}

// The signals as a new program finds them.
void DefaultSignals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) std::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The program becomes the boot command (see the header).  Returns only when that cannot be.
void BootInPlace(const BootCommand& command, const std::set<int>& kept) {
  const std::string folder = CurrentMachine().folder;
  if (folder.empty()) {
    WriteOutcome("the machine was not booted: it has no folder a new program could load");
    return;
  }
  // Everything the boot gets is made first.
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char module[kMaxPath] = {};
  GetModuleFileNameA(module, sizeof module);
  std::vector<std::string> env = LaunchEnvironment(folder, module);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  WriteOutcome("the machine boots: " + command.program);
  std::fflush(nullptr);
  DiskDriver::Instance().Clear();
  CloseOnExecution(kept);
  DefaultSignals();
  execve(argv[0], argv.data(), envp.data());
  WriteOutcome("the machine was not booted: " + command.program + ": " + std::strerror(errno));
}

void EndProgramByDefault(int exitStatus, bool boot) {
  BootCommand command;
  std::set<int> kept;
  if (boot) {
    std::lock_guard<std::mutex> lock(gRestartMutex);
    if (!gInBootProcess) command = gBootCommand;
    kept = gKeptThroughBoot;
  }
  if (!command.program.empty()) BootInPlace(command, kept);
  std::fflush(nullptr);
  _exit(exitStatus);
}

// Ends the program after a request; `boot`: the machine starts again after it.
void EndProgram(int exitStatus, bool boot) {
  ProgramEndHook hook;
  {
    std::lock_guard<std::mutex> lock(gRestartMutex);
    hook = gEndHook;
  }
  if (hook) hook(exitStatus);
  else EndProgramByDefault(exitStatus, boot);
}

const char* ActionOf(uint32_t flags) {
  if (flags & kEwxPowerOff) return "poweroff";
  if (flags & kEwxReboot) return "reboot";
  if (flags & kEwxShutdown) return "shutdown";
  return "logoff";
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// A value on one line of the record: control characters become blanks.
std::string OneLine(const char* text) {
  std::string line = text != nullptr ? text : "";
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < kFirstPrintable) c = ' ';
  }
  return line;
}

// Appends one request to the record; 0 or a Windows error.
uint32_t AppendRecord(const std::string& text) {
  const std::string path = RestartRecordPath();
  if (path.empty()) return kErrorPathNotFound;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kRecordMode);
  if (fd < 0) return errno == ENOENT ? kErrorPathNotFound : kErrorAccessDenied;
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  return ok ? kErrorSuccess : kErrorWriteFault;
}

// The program a launch names: the application, else the first word of the command line, which
// gets ".EXE" when it has no extension (as Windows looks for it; an application name is taken
// as it is).
std::string ProgramOf(const char* application, const char* commandLine) {
  if (application != nullptr) return application;
  std::string program = ProgramWord(commandLine != nullptr ? commandLine : "");
  const size_t slash = program.find_last_of("\\/:");
  const std::string last = slash == std::string::npos ? program : program.substr(slash + 1);
  if (!last.empty() && last.find('.') == std::string::npos) program += kExecutableExtension;
  return program;
}

// The host program a stub at the Windows path `program` names; false when it is no stub.  A
// one-line bare name is a stub when its program is in the launch folder, or when it names
// one of the project's programs: then a missing program gives kErrorFileNotFound.
bool StubProgram(const std::string& program, std::string& hostProgram, uint32_t& error) {
  std::string host, name;
  if (HostPathOf(program.c_str(), host) != kErrorSuccess || !ReadProgramStub(host, name)) return false;
  hostProgram = LaunchFolder() + "/" + name;
  struct stat st {};
  if (stat(hostProgram.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(hostProgram.c_str(), X_OK) == 0) {
    error = kErrorSuccess;
    return true;
  }
  for (const ProjectProgram& p : ProjectPrograms()) {
    if (name == p.name) {
      error = kErrorFileNotFound;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string RestartRecordPath() {
  const std::string& folder = CurrentMachine().folder;
  return folder.empty() ? std::string() : folder + "/" + kRestartRecordName;
}

ProgramEndHook SetProgramEndHook(ProgramEndHook hook) {
  std::lock_guard<std::mutex> lock(gRestartMutex);
  std::swap(gEndHook, hook);
  return hook;
}

BootCommand SetBootCommand(BootCommand command) {
  std::lock_guard<std::mutex> lock(gRestartMutex);
  std::swap(gBootCommand, command);
  return command;
}

void SetBootProcess() {
  std::lock_guard<std::mutex> lock(gRestartMutex);
  gInBootProcess = true;
}

void KeepOpenThroughBoot(int fd, bool keep) {
  std::lock_guard<std::mutex> lock(gRestartMutex);
  if (keep) gKeptThroughBoot.insert(fd);
  else gKeptThroughBoot.erase(fd);
}

bool ExitWindowsEx(uint32_t flags, uint32_t /*reason*/) {
  if ((flags & ~kEwxKnownFlags) != 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const std::string action = ActionOf(flags);
  std::string text = std::string("[") + kRestartSection + "]\n" + "action = " + action + "\n" +
                     "flags = " + Hex(flags) + "\n";
  if (uint32_t error = AppendRecord(text)) {
    SetLastError(error);
    return false;
  }
  EndProgram(kRestartExitStatus, action == "reboot");
  SetLastError(kErrorSuccess);
  return true;
}

bool CreateProcessA(const char* application, const char* commandLine, uint32_t creationFlags,
                    const char* currentDirectory, const StartupInfo* startup,
                    ProcessInformation* information) {
  if (startup == nullptr || information == nullptr ||
      (application == nullptr && commandLine == nullptr)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const std::string program = ProgramOf(application, commandLine);
  uint32_t attributes = GetFileAttributesA(program.c_str());
  if (attributes == kInvalidFileAttributes) return false;   // the path's own error
  if (attributes & kFileAttributeDirectory) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  std::string hostProgram;
  uint32_t stubError = kErrorSuccess;
  const bool stub = StubProgram(program, hostProgram, stubError);
  if (stub && stubError != kErrorSuccess) {
    SetLastError(stubError);
    return false;
  }
  std::string text = std::string("[") + kLaunchSection + "]\nprogram = " + OneLine(program.c_str()) + "\n";
  if (commandLine != nullptr) text += "command = " + OneLine(commandLine) + "\n";
  if (currentDirectory != nullptr) text += "directory = " + OneLine(currentDirectory) + "\n";
  text += "flags = " + Hex(creationFlags) + "\n";
  if (uint32_t error = AppendRecord(text)) {
    SetLastError(error);
    return false;
  }
  if (stub) {
    HostLaunch launch;
    launch.program = hostProgram;
    if (commandLine != nullptr) {
      size_t rest = 0;
      ProgramWord(commandLine, &rest);
      launch.arguments = SplitWindowsCommandLine(std::string(commandLine).substr(rest));
    }
    launch.machineFolder = CurrentMachine().folder;
    launch.modulePath = NormalWindowsPath(program);
    uint32_t handle = 0, processId = 0, error = kErrorSuccess;
    if (!StartLaunch(launch, handle, processId, error)) {
      SetLastError(error);
      return false;
    }
    *information = ProcessInformation{handle, 0, processId, 0};
    SetLastError(kErrorSuccess);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(gRestartMutex);
    *information = ProcessInformation{0, 0, ++gLastProcessId, 0};
  }
  SetLastError(kErrorSuccess);
  return true;
}

bool ReadRecordedRequests(std::vector<RecordedRequest>& out, std::string& error) {
  out.clear();
  error.clear();
  const std::string path = RestartRecordPath();
  if (path.empty()) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().size() > kMaxRecordBytes) {
    error = path + " is larger than " + std::to_string(kMaxRecordBytes) + " bytes";
    return false;
  }
  for (const IniLine& line : ReadIniLines(text.str())) {
    std::string where = std::string(kRestartRecordName) + " line " + std::to_string(line.number);
    if (line.kind == IniLine::Kind::Invalid) {
      error = where + ": " + line.problem;
      return false;
    }
    if (line.kind == IniLine::Kind::Section) {
      std::string kind = LowerAscii(line.name);
      if (kind != kRestartSection && kind != kLaunchSection) {
        error = where + ": unknown request [" + line.name + "]";
        return false;
      }
      out.push_back(RecordedRequest{});
      out.back().kind = kind;
      continue;
    }
    if (out.empty()) {
      error = where + ": key before any request";
      return false;
    }
    RecordedRequest& request = out.back();
    std::string key = LowerAscii(line.key);
    if (key == "flags") {
      unsigned long value = 0;
      char* end = nullptr;
      value = std::strtoul(line.value.c_str(), &end, 16);
      if (line.value.empty() || end == nullptr || *end != '\0' || value > UINT32_MAX) {
        error = where + ": bad flags '" + line.value + "'";
        return false;
      }
      request.flags = static_cast<uint32_t>(value);
    } else if (key == "action") {
      request.action = line.value;
    } else if (key == "program") {
      request.program = line.value;
    } else if (key == "command") {
      request.commandLine = line.value;
    } else if (key == "directory") {
      request.directory = line.value;
    } else {
      error = where + ": unknown key '" + line.key + "'";
      return false;
    }
  }
  return true;
}

}  // namespace platform
