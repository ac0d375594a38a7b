/*
 * Rebuilds a path from the drive downwards, replacing each component with the long name its folder
 * listing gives. Every lookup searches the part already rebuilt, so a component is sought only
 * once its parents have been found.
 */
#include "platform/long_path.h"

#include <cstring>
#include <string>

#include "platform/winerror.h"
#include "platform/winfile.h"

namespace platform {

namespace {

// Compares without regard to case for ASCII letters only. Both strings must end together, so a
// mere prefix does not match.
bool SameName(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] && i < b.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? char(a[i] - 32) : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? char(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return a[i] == 0 && i == b.size();
}

// The listed long name of `component` in `folder`; false when nothing there has it as its
// long or its short name.
bool ListedName(const std::string& folder, const std::string& component, std::string& name) {
  Win32FindData data{};
  const std::string pattern = folder + "\\*.*";
  FileHandle find = FindFirstFileA(pattern.c_str(), &data);
  if (find == kInvalidHandleValue) return false;
  bool found = false;
  do {
    if (SameName(data.fileName, component) ||
        (data.alternateFileName[0] && SameName(data.alternateFileName, component))) {
      name = data.fileName;
      found = true;
    }
  } while (!found && FindNextFileA(find, &data));
  // Reached on a match and at the end of the listing alike, so the search handle is closed either
  // way.
  FindClose(find);
  return found;
}

}  // namespace

uint32_t GetLongPathNameA(const char* shortPath, char* buffer, uint32_t size) {
  if (!shortPath || std::strlen(shortPath) < 2 || shortPath[1] != ':') {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  const std::string path = shortPath;
  std::string longPath = path.substr(0, 2);
  size_t start = 2;
  while (start < path.size()) {
    if (path[start] == '\\' || path[start] == '/') {
      ++start;
      continue;
    }
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    std::string name;
    if (!ListedName(longPath, path.substr(start, end - start), name)) {
      SetLastError(kErrorFileNotFound);
      return 0;
    }
    longPath += "\\" + name;
    start = end;
  }
  if (longPath.size() == 2) longPath += "\\";
  // C:\WINDOWS has 10 characters, so a size of 10 is too small and 11 is returned.
  if (!buffer || size <= longPath.size()) return static_cast<uint32_t>(longPath.size() + 1);
  std::memcpy(buffer, longPath.c_str(), longPath.size() + 1);
  return static_cast<uint32_t>(longPath.size());
}

}  // namespace platform
