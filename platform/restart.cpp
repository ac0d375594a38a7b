// Restart and launch requests: recorded in the machine folder, never carried out on the host.
#include "platform/restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/ini_text.h"
#include "platform/machine.h"
#include "platform/winerror.h"
#include "platform/winfile.h"

namespace platform {

namespace {

constexpr uint32_t kEwxKnownFlags = kEwxShutdown | kEwxReboot | kEwxForce | kEwxPowerOff;
constexpr mode_t kRecordMode = 0644;
constexpr size_t kMaxRecordBytes = 1024 * 1024;
constexpr unsigned char kFirstPrintable = 0x20;

constexpr const char* kRestartSection = "restart";
constexpr const char* kLaunchSection = "launch";

std::mutex gRestartMutex;
ProgramEndHook gEndHook;
uint32_t gLastProcessId = 0;

void EndProgramByDefault(int exitStatus) {
  std::fflush(nullptr);
  _exit(exitStatus);
}

void EndProgram(int exitStatus) {
  ProgramEndHook hook;
  {
    std::lock_guard<std::mutex> lock(gRestartMutex);
    hook = gEndHook;
  }
  if (hook) hook(exitStatus);
  else EndProgramByDefault(exitStatus);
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

// The program a launch names: the application, else the first word of the command line.
std::string ProgramOf(const char* application, const char* commandLine) {
  if (application != nullptr) return application;
  std::string_view line = commandLine != nullptr ? commandLine : "";
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (!line.empty() && line.front() == '"') {
    line.remove_prefix(1);
    return std::string(line.substr(0, line.find('"')));
  }
  return std::string(line.substr(0, line.find(' ')));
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

bool ExitWindowsEx(uint32_t flags, uint32_t /*reason*/) {
  if ((flags & ~kEwxKnownFlags) != 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::string text = std::string("[") + kRestartSection + "]\n" + "action = " + ActionOf(flags) +
                     "\n" + "flags = " + Hex(flags) + "\n";
  if (uint32_t error = AppendRecord(text)) {
    SetLastError(error);
    return false;
  }
  EndProgram(kRestartExitStatus);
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
  std::string text = std::string("[") + kLaunchSection + "]\nprogram = " + OneLine(program.c_str()) + "\n";
  if (commandLine != nullptr) text += "command = " + OneLine(commandLine) + "\n";
  if (currentDirectory != nullptr) text += "directory = " + OneLine(currentDirectory) + "\n";
  text += "flags = " + Hex(creationFlags) + "\n";
  if (uint32_t error = AppendRecord(text)) {
    SetLastError(error);
    return false;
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
