// The host start of the project's programs behind the launch stand-in, and their process
// handles.
#include "platform/launch.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "platform/winerror.h"
#include "platform/winfile.h"

extern char** environ;

namespace platform {

namespace {

constexpr const char* kSelfExecutable = "/proc/self/exe";
constexpr const char* kMachineVariable = "KV_MACHINE";
constexpr uint32_t kFirstProcessHandle = 0x5000;
constexpr uint32_t kHandleStep = 4;
constexpr int kFirstInheritedFd = 3;

// What a process handle reads; shared with the thread that waits for the process.
struct Child {
  // Both fields are guarded by gLaunchMutex once the child is in gChildren. They are set together
  // when the wait ends, so a reader never sees ended without its exit code.
  bool ended = false;
  uint32_t exitCode = 0;
};

// Guards the four variables below and the fields of each Child they lead to. SetLastError is
// called under it, but a starter is not.
std::mutex gLaunchMutex;
ProcessStarter gStarter;
std::string gLaunchFolder;
std::map<uint32_t, std::shared_ptr<Child>> gChildren;
uint32_t gNextHandle = kFirstProcessHandle;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A normal exit gives its status (0-255) and a signal gives 128 plus its number, so signal 9 reads
// as 137. Neither form can reach kStillActive (259), so an ended process is not mistaken for a
// running one.
uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return kSignalExitBase + static_cast<uint32_t>(WTERMSIG(status));
  return 0;
}

uint32_t WindowsErrorOfErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    default:
      return kErrorInvalidFunction;
  }
}

// Waits for the child from its start, so that it never stays a zombie whatever its handle's
// owner does; the handle reads what the wait gave.
void WaitForChild(pid_t pid, std::shared_ptr<Child> child) {
  // The thread holds its own reference to the Child, so closing the handle first does not free
  // what it writes to. It blocks in waitpid without the mutex and takes it just to store the
  // result.
  std::thread([pid, child] {
    int status = 0;
    pid_t done = -1;
    do {
      done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(gLaunchMutex);
    child->exitCode = done == pid ? ExitCodeOf(status) : 0;
    child->ended = true;
  }).detach();
}

}  // namespace

// The quoted form takes the text between the quotes, so for "A B" /s with its quotes the word is A
// B and restBegins is 5, the blank after the closing quote. An unclosed quote takes the rest of
// the line. Backslashes have no special effect here, unlike in SplitWindowsCommandLine.
std::string ProgramWord(const std::string& line, size_t* restBegins) {
  size_t at = 0;
  while (at < line.size() && IsBlank(line[at])) ++at;
  std::string word;
  if (at < line.size() && line[at] == '"') {
    const size_t close = line.find('"', at + 1);
    word = line.substr(at + 1, close == std::string::npos ? std::string::npos : close - at - 1);
    at = close == std::string::npos ? line.size() : close + 1;
  } else {
    const size_t end = line.find_first_of(" \t", at);
    word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? line.size() : end;
  }
  if (restBegins != nullptr) *restBegins = at;
  return word;
}

std::vector<std::string> SplitWindowsCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // inWord is kept apart from word being empty, so that a pair of quotes with nothing inside still
  // gives an empty argument.
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (!quoted && IsBlank(c)) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      ++i;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      size_t run = 0;
      while (i < line.size() && line[i] == '\\') ++run, ++i;
      // Backslashes are halved only before a quote. Three and a quote give one backslash and a
      // literal quote; two and a quote give one backslash and leave the quote for the next pass,
      // which toggles quoting.
      if (i < line.size() && line[i] == '"') {
        word.append(run / 2, '\\');
        if (run % 2 == 1) {
          word += '"';
          ++i;
        }
      } else {
        word.append(run, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        word += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    word += c;
    ++i;
  }
  if (inWord) words.push_back(word);
  return words;
}

ProcessStarter SetProcessStarter(ProcessStarter starter) {
  std::lock_guard<std::mutex> lock(gLaunchMutex);
  std::swap(gStarter, starter);
  return starter;
}

void SetLaunchFolder(const std::string& hostFolder) {
  std::lock_guard<std::mutex> lock(gLaunchMutex);
  gLaunchFolder = hostFolder;
}

std::string LaunchFolder() {
  {
    // The lock has its own block so that it is released before the link is read.
    std::lock_guard<std::mutex> lock(gLaunchMutex);
    if (!gLaunchFolder.empty()) return gLaunchFolder;
  }
  std::array<char, 4096> path{};
  // readlink writes no terminating zero, so the length it returns bounds the string. A program at
  // /opt/kv/app gives /opt/kv.
  const ssize_t n = readlink(kSelfExecutable, path.data(), path.size() - 1);
  if (n <= 0) return std::string();
  std::string self(path.data(), static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

std::vector<std::string> LaunchEnvironment(const std::string& machineFolder, const std::string& modulePath) {
  std::vector<std::string> env;
  const std::string machineSet = std::string(kMachineVariable) + "=";
  const std::string moduleSet = std::string(kModuleVariable) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    // Inherited settings are dropped before the new ones are added, so the child finds one value
    // for each name. The compared prefix includes the equals sign, which keeps a longer name such
    // as KV_MACHINE2.
    if (entry.rfind(machineSet, 0) == 0 || entry.rfind(moduleSet, 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back(machineSet + machineFolder);
  env.push_back(moduleSet + modulePath);
  return env;
}

pid_t StartHostProcess(const HostLaunch& launch, uint32_t& error) {
  // Everything the child needs is made before the fork: after it, only calls that are safe
  // in a copy of a threaded program.
  std::vector<std::string> args;
  args.push_back(launch.program);
  args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  // The pointers go into the strings of args, so they are gathered once that vector is complete; a
  // later push_back could move the strings. The same holds for env below.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = LaunchEnvironment(launch.machineFolder, launch.modulePath);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int report[2];
  // Close-on-exec is what reports success: a good exec closes the child's write end and the parent
  // reads end of file, while a failed one sends its errno through the pipe.
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = kErrorInvalidFunction;
    return -1;
  }
  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    error = kErrorInvalidFunction;
    return -1;
  }
  if (child == 0) {
    // No handle of the parent goes with the program, but the standard streams and the pipe
    // that reports a failed exec (closed by the exec itself).
    const int keep = report[1];
    // With keep at 5 this closes 3 and 4, and the next call closes 6 and up. With keep at 3 there
    // is nothing below it, and the range 3 to 2 would be invalid.
    if (keep > kFirstInheritedFd) syscall(SYS_close_range, kFirstInheritedFd, keep - 1, 0);
    syscall(SYS_close_range, keep + 1, ~0U, 0);
    execve(argv[0], argv.data(), envp.data());
    const int failure = errno;
    ssize_t ignored = write(keep, &failure, sizeof failure);
    (void)ignored;
    // _exit skips the exit handlers and stream buffers copied from the parent, which must not run
    // or be flushed a second time.
    _exit(127);
  }
  // The parent's own write end must go first, or the read below would never reach end of file
  // after a successful exec.
  close(report[1]);
  int failure = 0;
  ssize_t n = 0;
  do {
    n = read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    // A child whose exec failed gets no handle and no waiting thread, so it is reaped here.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    error = WindowsErrorOfErrno(failure);
    return -1;
  }
  return child;
}

bool StartLaunch(const HostLaunch& launch, uint32_t& handle, uint32_t& processId,
                 uint32_t& error) {
  ProcessStarter starter;
  {
    std::lock_guard<std::mutex> lock(gLaunchMutex);
    // The starter is copied and then called without the lock, so a slow start does not block the
    // other calls and the starter may itself use functions that take the mutex.
    starter = gStarter;
  }
  error = kErrorSuccess;
  const pid_t pid = starter ? starter(launch, error) : StartHostProcess(launch, error);
  if (pid < 0) {
    // A starter that fails without naming an error still gives the caller a non-zero one.
    if (error == kErrorSuccess) error = kErrorInvalidFunction;
    return false;
  }
  auto child = std::make_shared<Child>();
  child->ended = pid == 0;
  {
    std::lock_guard<std::mutex> lock(gLaunchMutex);
    handle = gNextHandle;
    gNextHandle += kHandleStep;
    gChildren[handle] = child;
  }
  // A pid of 0 must not reach waitpid, where it means any child of the process group. Such a
  // launch was marked as ended above.
  if (pid > 0) WaitForChild(pid, child);
  processId = static_cast<uint32_t>(pid);
  return true;
}

// Does not wait; it reports what the waiting thread has stored so far. An unknown handle is
// reported ahead of a null exitCode.
bool GetExitCodeProcess(uint32_t process, uint32_t* exitCode) {
  std::lock_guard<std::mutex> lock(gLaunchMutex);
  auto it = gChildren.find(process);
  if (it == gChildren.end() || exitCode == nullptr) {
    SetLastError(it == gChildren.end() ? kErrorInvalidHandle : kErrorInvalidParameter);
    return false;
  }
  *exitCode = it->second->ended ? it->second->exitCode : kStillActive;
  SetLastError(kErrorSuccess);
  return true;
}

// Drops the table's reference only. The process runs on, and its thread still reaps it.
bool CloseProcessHandle(uint32_t process) {
  std::lock_guard<std::mutex> lock(gLaunchMutex);
  if (gChildren.erase(process) == 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  SetLastError(kErrorSuccess);
  return true;
}

bool AdoptLaunchModule(std::string& programDir) {
  const char* value = std::getenv(kModuleVariable);
  if (value == nullptr) return false;
  const std::string path = value;
  const size_t slash = path.rfind('\\');
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\' || slash == std::string::npos ||
      slash + 1 >= path.size()) {
    return false;
  }
  programDir = slash == 2 ? path.substr(0, 3) : path.substr(0, slash);
  SetModuleName(path.substr(slash + 1));
  return true;
}

}  // namespace platform
