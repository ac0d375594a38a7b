// Where the running program lives on the machine, and the system directory.
#include <unistd.h>

#include <array>
#include <mutex>
#include <string>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/winfile.h"
#include "platform/winfile_internal.h"

namespace platform {

namespace {

constexpr const char* kSelfExecutable = "/proc/self/exe";
constexpr const char* kExecutableExtension = ".EXE";
constexpr const char* kFallbackModuleName = "KELVANE.EXE";

// Guards gModuleName, which SetModuleName may replace while another thread reads it.
std::mutex gModuleMutex;
std::string gModuleName;   // empty: taken from the host program

std::string HostProgramModuleName() {
  std::array<char, 4096> path{};
  // readlink writes no terminating null, so the string below is built from the returned length.
  ssize_t n = readlink(kSelfExecutable, path.data(), path.size() - 1);
  if (n <= 0) return kFallbackModuleName;
  std::string file(path.data(), static_cast<size_t>(n));
  file = file.substr(file.rfind('/') + 1);
  if (!winfile::IsReachableName(file)) return kFallbackModuleName;
  std::string name = winfile::UpperAscii(file);
  // A host program "tool" becomes "TOOL.EXE", while "tool.bin" keeps its own extension as
  // "TOOL.BIN".
  return name.find('.') == std::string::npos ? name + kExecutableExtension : name;
}

// Works the name out on first use and keeps it. The copy is made under the lock, so callers hold
// no reference to the shared string.
std::string ModuleName() {
  std::lock_guard<std::mutex> lock(gModuleMutex);
  if (gModuleName.empty()) gModuleName = HostProgramModuleName();
  return gModuleName;
}

}  // namespace

void SetModuleName(const std::string& name) {
  std::lock_guard<std::mutex> lock(gModuleMutex);
  gModuleName = name;
}

uint32_t GetModuleFileNameA(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  std::string folder = CurrentMachine().programDir;
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  const std::string path = folder + ModuleName();
  // Strictly less, since the null needs a place. A path of 10 characters fits a size of 11 and
  // returns 10; with size 10 it is cut to 9 characters plus the null, and the size itself is
  // returned.
  if (path.size() < size) {
    path.copy(buffer, path.size());
    buffer[path.size()] = '\0';
    SetLastError(kErrorSuccess);
    return static_cast<uint32_t>(path.size());
  }
  path.copy(buffer, size - 1);
  buffer[size - 1] = '\0';
  SetLastError(kErrorInsufficientBuffer);
  return size;
}

// Returns the length without the null when the directory fits, otherwise the size needed with it,
// leaving the buffer untouched. For 17 characters, size 17 gives 18 and size 18 gives 17.
uint32_t GetSystemDirectoryA(char* buffer, uint32_t size) {
  const std::string& dir = CurrentMachine().systemDir;
  const uint32_t length = static_cast<uint32_t>(dir.size());
  if (buffer == nullptr || size <= length) return length + 1;
  dir.copy(buffer, length);
  buffer[length] = '\0';
  return length;
}

}  // namespace platform
