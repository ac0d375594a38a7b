// The boot-time delete list of the file-database module: files and folders that could not be
// removed while Windows ran are removed at the next start, before Windows comes up.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/batch/kvboot.h"
#include "platform/long_path.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/winfile.h"

namespace {

constexpr const char* kListName = "KVInit.INI";
constexpr const char* kModuleServerKey =
    "CLSID\\{7BAB0958-AA95-11D0-BF5B-444553540000}\\InprocServer32";

// The folder of a Windows path, its last backslash included ("" without one).
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The lists to look at: beside the registered module, and in the program's folder.
std::vector<std::string> ListPaths() {
  std::set<std::string> folders;
  platform::HKEY key = 0;
  if (platform::RegOpenKeyExA(platform::HKEY_CLASSES_ROOT, kModuleServerKey, 0,
                              platform::kKeyRead, &key) == 0) {
    char module[platform::kMaxPath] = {};
    uint32_t size = sizeof module - 1, type = 0;
    if (platform::RegQueryValueExA(key, nullptr, &type, reinterpret_cast<uint8_t*>(module),
                                   &size) == 0 && type == platform::REG_SZ) {
      folders.insert(FolderOf(module));
    }
    platform::RegCloseKey(key);
  }
  char program[platform::kMaxPath] = {};
  uint32_t n = platform::GetModuleFileNameA(program, sizeof program);
  if (n > 0 && n < sizeof program) folders.insert(FolderOf(std::string(program, n)));
  std::vector<std::string> paths;
  for (const std::string& folder : folders) {
    if (!folder.empty()) paths.push_back(folder + kListName);
  }
  return paths;
}

// The keys of a section of a list.
std::vector<std::string> Keys(const char* section, const std::string& list) {
  std::vector<char> buffer(0x7FFF + 1, 0);
  platform::GetPrivateProfileStringA(section, nullptr, "", buffer.data(), 0x7FFF, list.c_str());
  std::vector<std::string> keys;
  for (const char* key = buffer.data(); *key; key += keys.back().size() + 1) keys.push_back(key);
  return keys;
}

// The long form of an entry's short path ("" when it is gone).
std::string LongOf(const std::string& path) {
  char buffer[platform::kMaxPath] = {};
  uint32_t n = platform::GetLongPathNameA(path.c_str(), buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : "";
}

}  // namespace

int CarryOutBootDeleteList() {
  int removed = 0;
  for (const std::string& list : ListPaths()) {
    if (platform::GetFileAttributesA(list.c_str()) == platform::kInvalidFileAttributes) continue;
    for (const std::string& entry : Keys("rename", list)) {
      const std::string path = LongOf(entry);
      if (path.empty()) continue;
      platform::SetFileAttributesA(path.c_str(), platform::kFileAttributeNormal);
      removed += platform::DeleteFileA(path.c_str()) ? 1 : 0;
    }
    // Folders deepest first, so that a folder listed before its parent goes before it.
    std::vector<std::string> folders;
    for (const std::string& entry : Keys("Folder", list)) {
      const std::string path = LongOf(entry);
      if (!path.empty()) folders.push_back(path);
    }
    std::sort(folders.begin(), folders.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& path : folders) {
      removed += platform::RemoveDirectoryA(path.c_str()) ? 1 : 0;
    }
    platform::DeleteFileA(list.c_str());
  }
  return removed;
}
