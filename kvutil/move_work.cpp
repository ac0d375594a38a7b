#include "kvutil/move_work.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "kvutil/fixup.h"
#include "platform/drive_map.h"
#include "platform/logical_drives.h"
#include "platform/profile.h"
#include "platform/winfile.h"

namespace kvutil {

namespace {

MoveFaultHook& FaultHook() {
  static MoveFaultHook hook;
  return hook;
}

// Whether the test hook makes the operation fail; the hook may set the error it fails with.
bool Injected(const char* operation, const char* path) {
  if (!FaultHook()) return false;
  platform::SetLastError(platform::kErrorSuccess);
  if (!FaultHook()(operation, path)) return false;
  if (platform::GetLastError() == platform::kErrorSuccess) platform::SetLastError(platform::kErrorGenFailure);
  return true;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '\\') return directory + name;
  return directory + "\\" + name;
}

bool IsShortcut(const _tagFileRecord& record) { return (record.dwFlags & 0xFF) == kFileShortcut; }

// The lists of one scan.  Each list keeps its nodes in list order (the newest first, as items
// are added at the head).
struct ScanContext {
  KVFileDataBase& database;
  Cookie cookie;
  IKVFileDataBaseSite* site;
  std::deque<KVHANDLE> shortcuts, applicationFiles, folderFiles, folders, directories;

  static bool Contains(const std::deque<KVHANDLE>& list, KVHANDLE item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }
  bool Continue() { return !site || site->QueryContinue(cookie) != 0; }
  void Progress(LONG at, LONG total) {
    if (site) site->Progress(cookie, at, total);
  }
  void Status(short code, const char* text) {
    if (site) site->Status(cookie, code, text);
  }
  KVHANDLE DirectoryNode(const _tagAtom& atom) { return database.DirectoryTree()->Find(atom); }
  bool NodePath(KVHANDLE node, std::string& path) {
    _tagAtom key{};
    return database.DirectoryTree()->Key(node, key) && database.AtomText(key, path);
  }
  bool FilePath(KVHANDLE record, std::string& path, _tagFileRecord* out = nullptr) {
    _tagFileRecord copy{};
    std::string directory, name;
    if (!database.CopyFileRecord(record, copy) || !database.AtomText(copy.directory, directory) ||
        !database.AtomText(copy.name, name)) {
      return false;
    }
    path = JoinPath(directory, name);
    if (out) *out = copy;
    return true;
  }

  LONG CollectFiles(const std::vector<const char*>& paths);
  LONG CollectFolders();
  void CollectDirectory(KVHANDLE node);
  LONG CollectShortcuts();
  LONG EmitActions(IKVActionList* actions);

  // The covering application folder of a directory node (0 when none) and the prefix and
  // name that go with it.
  KVHANDLE Covering(KVHANDLE node) {
    for (KVHANDLE folder : folders) {
      if (folder == node || database.IsAncestor(folder, node)) return folder;
    }
    return 0;
  }
  bool PrefixAndName(KVHANDLE folder, std::string& prefix, std::string& name) {
    if (!NodePath(folder, prefix)) return false;
    name.clear();
    if (folders.size() > 1) {
      size_t slash = prefix.find_last_of('\\');
      if (slash != std::string::npos) {
        name = prefix.substr(slash);
        prefix.resize(slash);
      }
    }
    return true;
  }
};

LONG ScanContext::CollectFiles(const std::vector<const char*>& paths) {
  const LONG count = static_cast<LONG>(paths.size());
  Status(kStatusExamineFiles, "");
  Progress(0, count);
  LONG result = kResultSuccess;
  for (LONG i = 0; i < count && result == kResultSuccess; ++i) {
    Progress(i, count);
    const char* path = paths[i];
    uint32_t attributes = platform::GetFileAttributesA(path);
    if (attributes != platform::kInvalidFileAttributes &&
        !(attributes & platform::kFileAttributeDirectory)) {
      KVHANDLE record = database.FindFile(path);
      _tagFileRecord copy{};
      if (record && database.CopyFileRecord(record, copy)) {
        if (IsShortcut(copy)) {
          if (!Contains(shortcuts, record)) shortcuts.push_front(record);
          if (copy.hTarget && !Contains(applicationFiles, copy.hTarget)) {
            applicationFiles.push_front(copy.hTarget);
          }
        } else if (!Contains(applicationFiles, record)) {
          applicationFiles.push_front(record);
        }
      } else if (path[0] == '\\' && path[1] == '\\') {
        result = kResultUncPath;
      } else {
        const std::string drive = std::string(path, 2);
        const uint32_t type = platform::GetDriveTypeA((drive + "\\").c_str());
        if (type == platform::DRIVE_UNKNOWN) {
          result = kResultUnknownDrive;
        } else {
          // The drive was accepted, yet the database does not know the file: 7; refused: 8.
          HRESULT answer = site ? site->Query(cookie, kQueryUseDrive, drive.c_str(),
                                              static_cast<LONG>(type))
                                : com::S_OK;
          result = answer == com::S_OK ? kResultUnknownDrive : kResultDriveRefused;
        }
      }
    }
    if (result == kResultSuccess && !Continue()) result = kResultCancelled;
  }
  Progress(count, count);
  return result;
}

void ScanContext::CollectDirectory(KVHANDLE node) {
  // A work list instead of recursion, in the same order: a directory, then each of its
  // children with all of theirs.
  std::vector<KVHANDLE> pending{node};
  while (!pending.empty()) {
    KVHANDLE at = pending.back();
    pending.pop_back();
    _tagDirRecord record{};
    if (!at || !database.CopyDirRecord(database.DirectoryTree()->Data(at), record) ||
        !record.parentNode || Contains(directories, at)) {
      continue;
    }
    directories.push_front(at);
    std::unique_ptr<KVList> files = database.DirectoryFiles(record);
    for (KVHANDLE n = files->Head(); n; n = files->Next(n)) {
      KVHANDLE file = files->Item(n);
      if (!Contains(applicationFiles, file) && !Contains(folderFiles, file)) {
        folderFiles.push_front(file);
      }
    }
    std::unique_ptr<KVList> children = database.ChildDirectories(record);
    std::vector<KVHANDLE> order;
    for (KVHANDLE n = children->Head(); n; n = children->Next(n)) order.push_back(children->Item(n));
    pending.insert(pending.end(), order.rbegin(), order.rend());
  }
}

LONG ScanContext::CollectFolders() {
  const LONG count = static_cast<LONG>(applicationFiles.size());
  Status(kStatusGatherFolders, "");
  Progress(0, count);
  const KVHANDLE windows = DirectoryNode(database.windowsFolder);
  const KVHANDLE programFiles = DirectoryNode(database.programFilesFolder);
  const KVHANDLE module = DirectoryNode(database.moduleFolder);
  LONG result = kResultSuccess;
  const std::deque<KVHANDLE> files = applicationFiles;
  for (LONG i = 0; i < count && result == kResultSuccess; ++i) {
    Progress(i, count);
    _tagFileRecord record{};
    if (database.CopyFileRecord(files[i], record) && !IsShortcut(record)) {
      KVHANDLE node = DirectoryNode(record.directory);
      _tagDirRecord directory{};
      const bool inWindows = windows && (node == windows || database.IsAncestor(windows, node));
      const bool inModule = module && (node == module || database.IsAncestor(module, node));
      const bool leftOut = !node || node == programFiles || inWindows || inModule ||
                           !database.CopyDirRecord(database.DirectoryTree()->Data(node),
                                                   directory) ||
                           !directory.parentNode;
      if (leftOut) {
        applicationFiles.erase(std::find(applicationFiles.begin(), applicationFiles.end(), files[i]));
        std::string path;
        FilePath(files[i], path);
        short code = node && (node == programFiles || inWindows) ? kStatusLeftOutSystem
                     : inModule                                 ? kStatusLeftOutModule
                                                                : kStatusLeftOutRoot;
        Status(code, path.c_str());
      } else {
        // The folders stay a set of maximal folders: one that covers listed folders takes
        // the place of the first of them and the others go.
        bool covered = false;
        auto replaced = folders.end();
        for (auto it = folders.begin(); it != folders.end();) {
          if (*it == node || database.IsAncestor(*it, node)) {
            covered = true;
            break;
          }
          if (database.IsAncestor(node, *it)) {
            if (replaced == folders.end()) {
              *it = node;
              replaced = it++;
            } else {
              it = folders.erase(it);
            }
            continue;
          }
          ++it;
        }
        if (!covered && replaced == folders.end()) folders.push_front(node);
        CollectDirectory(node);
      }
    }
    if (result == kResultSuccess && !Continue()) result = kResultCancelled;
  }
  Progress(count, count);
  if (result == kResultSuccess && folders.empty()) result = kResultNothingToMove;
  if (result == kResultSuccess && folders.size() == 1) {
    std::string path;
    NodePath(folders.front(), path);
    Status(kStatusOneFolder, path.c_str());
  }
  return result;
}

LONG ScanContext::CollectShortcuts() {
  Status(kStatusSearchShortcuts, "");
  const KVTree* names = database.NameTree();
  const ULONG total = names->Count(names->Root());
  ULONG visited = 0;
  LONG result = kResultSuccess;
  names->InOrder(
      [&](KVHANDLE node) {
        if (result != kResultSuccess) return;
        if (total / 100 == 0 || visited % (total / 100) == 0) {
          Progress(static_cast<LONG>(visited), static_cast<LONG>(total));
          if (!Continue()) {
            result = kResultCancelled;
            return;
          }
        }
        ++visited;
        std::unique_ptr<KVList> files = database.FilesNamed(node);
        for (KVHANDLE n = files->Head(); n; n = files->Next(n)) {
          KVHANDLE file = files->Item(n);
          _tagFileRecord record{};
          if (Contains(shortcuts, file) || !database.CopyFileRecord(file, record) ||
              !IsShortcut(record) || !record.hTarget) {
            continue;
          }
          if (Contains(applicationFiles, record.hTarget) || Contains(folderFiles, record.hTarget)) {
            shortcuts.push_front(file);
          }
        }
      },
      [&] { return result == kResultSuccess; });
  return result;
}

LONG ScanContext::EmitActions(IKVActionList* actions) {
  if (!actions) return kResultStorage;
  Status(kStatusEmitActions, "");
  const LONG total = static_cast<LONG>(shortcuts.size() + folderFiles.size() +
                                       applicationFiles.size() + 3 * folders.size());
  Progress(0, total);
  LONG counter = 1;
  LONG result = kResultSuccess;
  auto emit = [&](uint32_t code, const std::string& path, const std::string& from,
                  const std::string& to, uint32_t size) {
    _tagAction action{};
    action.dwAction = code;
    action.bPerformAction = 1;
    std::strncpy(action.szPath, path.c_str(), kMaxPathText);
    std::strncpy(action.szFromPath, from.c_str(), kMaxPathText);
    std::strncpy(action.szToPath, to.c_str(), kMaxPathText);
    action.dwFromPathSize = size;
    ULONG position = 0;
    actions->AddAction(&action, &position);
  };
  auto step = [&] { Progress(counter++, total); };
  auto after = [&] {
    if (result == kResultSuccess && !Continue()) result = kResultCancelled;
  };
  auto coveringOfFile = [&](KVHANDLE file, _tagFileRecord& record) -> KVHANDLE {
    if (!database.CopyFileRecord(file, record)) return 0;
    return Covering(DirectoryNode(record.directory));
  };

  // Removals, in the order of collection.
  for (auto it = directories.rbegin(); it != directories.rend() && result == kResultSuccess; ++it) {
    step();
    std::string path;
    _tagDirRecord record{};
    if (database.CopyDirRecord(database.DirectoryTree()->Data(*it), record) && NodePath(*it, path)) {
      emit(kActionRemoveDirectory, path, "", "", 0);
    }
    after();
  }
  for (KVHANDLE shortcut : shortcuts) {
    if (result != kResultSuccess) break;
    step();
    _tagFileRecord record{}, target{};
    std::string path, prefix, name;
    if (database.CopyFileRecord(shortcut, record)) {
      KVHANDLE folder = coveringOfFile(record.hTarget, target);
      if (folder && FilePath(shortcut, path) && PrefixAndName(folder, prefix, name)) {
        emit(kActionFixShortcut, path, prefix, "", 0);
      }
    }
    after();
  }
  for (const auto* list : {&applicationFiles, &folderFiles}) {
    for (KVHANDLE file : *list) {
      if (result != kResultSuccess) break;
      step();
      _tagFileRecord record{};
      std::string path, prefix, name;
      KVHANDLE folder = coveringOfFile(file, record);
      if (folder && FilePath(file, path) && PrefixAndName(folder, prefix, name)) {
        emit(kActionMoveFile, "", path, path.substr(prefix.size()), record.dwSize);
      }
      after();
    }
  }
  for (uint32_t code : {kActionRegistryValues, kActionWindowsIniAndPif}) {
    for (KVHANDLE folder : folders) {
      if (result != kResultSuccess) break;
      step();
      std::string path, prefix, name;
      if (NodePath(folder, path) && PrefixAndName(folder, prefix, name)) {
        emit(code, "", path, name, 0);
      }
      after();
    }
  }
  if (result != kResultSuccess) return result;
  // References in INI, setup table and system files, fixed in place for each folder.
  auto fixFile = [&](const std::string& path, uint32_t code) {
    for (KVHANDLE folder : folders) {
      std::string from, prefix, name;
      if (!NodePath(folder, from) || !PrefixAndName(folder, prefix, name)) return false;
      emit(code, path, from, name, 0);
    }
    return true;
  };
  for (const auto* list : {&applicationFiles, &folderFiles}) {
    for (KVHANDLE file : *list) {
      _tagFileRecord record{};
      std::string path;
      if (!database.CopyFileRecord(file, record)) continue;
      const uint32_t mark = record.dwFlags & 0xFF;
      if (mark != kFileIni && mark != kFileSetupTable) continue;
      if (!FilePath(file, path) ||
          !fixFile(path, mark == kFileIni ? kActionFixIniFile : kActionFixTextFile)) {
        return kResultReadBack;
      }
    }
  }
  char windows[kActionPathSize] = {};
  uint32_t n = platform::GetWindowsDirectoryA(windows, sizeof windows);
  const std::string windowsDir = n > 0 && n < sizeof windows ? std::string(windows, n) : "";
  if (!windowsDir.empty()) {
    const std::string win = JoinPath(windowsDir, "WIN.INI");
    if (database.FindFile(win.c_str()) && !fixFile(win, kActionFixIniFile)) return kResultReadBack;
  }
  std::vector<std::string> systemFiles;
  if (!windowsDir.empty()) systemFiles.push_back(JoinPath(windowsDir, "SYSTEM.INI"));
  std::string boot;
  if (database.AtomText(database.bootFolder, boot)) {
    systemFiles.push_back(JoinPath(boot, "AUTOEXEC.BAT"));
    systemFiles.push_back(JoinPath(boot, "CONFIG.SYS"));
  } else {
    systemFiles.clear();
  }
  for (const std::string& path : systemFiles) {
    if (database.FindFile(path.c_str()) && !fixFile(path, kActionFixTextFile)) {
      return kResultReadBack;
    }
  }
  // Creations, each directory before its subdirectories.
  for (KVHANDLE directory : directories) {
    if (result != kResultSuccess) break;
    step();
    KVHANDLE folder = Covering(directory);
    if (folder) {
      std::string path, prefix, name;
      if (!NodePath(directory, path) || !PrefixAndName(folder, prefix, name)) return kResultStorage;
      emit(kActionCreateDirectory, path.substr(prefix.size()), "", "", 0);
    }
    after();
  }
  return result;
}

// ---- Moves -----------------------------------------------------------------------------------

// Where the boot-time delete list lies: beside the module's file, or, when the module is not
// a file of the machine, in the program's folder.
std::string BootDeleteListPath() {
  std::string module = com::CoModulePathOf(reinterpret_cast<const void*>(&CreateFileDataBase));
  if (module.size() < 3 || module[1] != ':') {
    char buffer[kActionPathSize] = {};
    uint32_t n = platform::GetModuleFileNameA(buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer) return "";
    module.assign(buffer, n);
  }
  size_t slash = module.find_last_of('\\');
  if (slash == std::string::npos) return "";
  return module.substr(0, slash + 1) + kBootDeleteListName;
}

// Adds a path to a section of the boot-time delete list; true when an entry was written.
bool DeleteAtBoot(const char* section, const char* path) {
  char shortPath[kActionPathSize] = {};
  uint32_t n = platform::GetShortPathNameA(path, shortPath, sizeof shortPath);
  const std::string list = BootDeleteListPath();
  if (n == 0 || n >= sizeof shortPath || list.empty()) return false;
  return platform::WritePrivateProfileStringA(section, shortPath, "NUL", list.c_str());
}

struct MoveState {
  bool restart = false;      // an entry went to the boot-time delete list
  bool leftBehind = false;   // something could be neither removed nor listed for the boot
};

void Defer(const char* section, const char* path, MoveState& state) {
  if (DeleteAtBoot(section, path)) {
    state.restart = true;
  } else {
    state.leftBehind = true;
  }
}

// Removes the source of a file that arrived; what cannot go now goes at the next start.
void RemoveSource(const char* from, MoveState& state) {
  if (!Injected("delete", from) &&
      platform::SetFileAttributesA(from, platform::kFileAttributeNormal) &&
      platform::DeleteFileA(from)) {
    return;
  }
  Defer(kBootDeleteFiles, from, state);
}

void RemoveOneDirectory(const char* path, MoveState& state) {
  if (!Injected("rmdir", path) && platform::RemoveDirectoryA(path)) return;
  Defer(kBootDeleteFolders, path, state);
}

bool Append(PathSubstitutionArray& array, const _tagAction& action) {
  size_t size = array.GetSize();
  if (!array.SetSize(size + 1, 8)) return false;
  BuildSubstitution(action.szFromPath, action.szToPath, array[size]);
  return true;
}

void ProgressCallback(LONG position, LONG total, void* user) {
  auto* pair = static_cast<std::pair<Cookie, IKVFileDataBaseSite*>*>(user);
  if (pair->second) pair->second->Progress(pair->first, position, total);
}

bool ReadWholeFile(const char* path, std::string& bytes) {
  platform::FileHandle file =
      platform::CreateFileA(path, platform::kGenericRead, platform::kOpenExisting);
  if (file == platform::kInvalidHandleValue) return false;
  bytes.clear();
  char buffer[65536];
  uint32_t done = 0;
  bool ok = true;
  while ((ok = platform::ReadFile(file, buffer, sizeof buffer, &done)) && done > 0) {
    bytes.append(buffer, done);
  }
  platform::CloseHandle(file);
  return ok;
}

// A free name beside `path` for a file set aside while the move runs.
std::string AsideName(const std::string& path) {
  const size_t slash = path.find_last_of('\\');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  for (int n = 0; n < 10000; ++n) {
    const std::string candidate = folder + "~KVMOVE" + std::to_string(n) + ".TMP";
    if (platform::GetFileAttributesA(candidate.c_str()) == platform::kInvalidFileAttributes) {
      return candidate;
    }
  }
  return "";
}

// Puts a file's bytes back as they were read, with its attributes.  The bytes go to a new
// file beside it first, which then takes its place: a write that fails leaves the file as it
// is.
bool RestoreWholeFile(const char* path, const std::string& bytes) {
  std::string now;
  if (ReadWholeFile(path, now) && now == bytes) return true;
  const uint32_t attributes = platform::GetFileAttributesA(path);
  const std::string fresh = AsideName(path);
  if (attributes == platform::kInvalidFileAttributes || fresh.empty()) return false;
  platform::FileHandle file =
      platform::CreateFileA(fresh.c_str(), platform::kGenericWrite, platform::kCreateNew);
  if (file == platform::kInvalidHandleValue) return false;
  uint32_t done = 0;
  bool ok = platform::WriteFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &done) &&
            done == bytes.size();
  ok = platform::CloseHandle(file) && ok;
  ok = ok && platform::SetFileAttributesA(path, platform::kFileAttributeNormal) &&
       platform::DeleteFileA(path) && platform::MoveFileA(fresh.c_str(), path);
  if (!ok) {
    platform::DeleteFileA(fresh.c_str());
    return false;
  }
  platform::SetFileAttributesA(path, attributes);
  return true;
}

bool IsFolder(const char* path) {
  const uint32_t attributes = platform::GetFileAttributesA(path);
  return attributes != platform::kInvalidFileAttributes &&
         (attributes & platform::kFileAttributeDirectory);
}

bool IsFile(const char* path) {
  const uint32_t attributes = platform::GetFileAttributesA(path);
  return attributes != platform::kInvalidFileAttributes &&
         !(attributes & platform::kFileAttributeDirectory);
}

// One performed action of a move, and what putting it back takes.
struct Performed {
  _tagAction action{};
  bool madeFolder = false;     // create: the folder did not exist before
  bool saved = false;          // a fix: `bytes` hold the file as it was
  std::string bytes;
  std::string aside;           // a move: the destination's earlier file, set aside
};

// The move's actions in the order they ran.  Nothing is removed from its old place until
// every file has arrived and every reference is fixed: a move that fails part-way puts back
// what it changed (Undo), and one that succeeds then removes the old files and folders
// (Commit).
class MoveRun {
 public:
  MoveRun(KVFileDataBase& database, bool doIt) : database_(database), doIt_(doIt) {}

  // Carries one action out; false when it failed (the reason in `error`).
  bool Perform(_tagAction& action, PathSubstitutionArray& registry, PathSubstitutionArray& windows);
  void Commit(MoveState& state);
  // Puts back what the performed actions changed; the actions whose change stays.
  std::vector<_tagAction> Undo();
  const std::vector<Performed>& Done() const { return done_; }
  uint32_t error = 0;

 private:
  bool Copy(Performed& entry);
  bool Fix(Performed& entry, int (*fix)(const char*, PathSubstitutionArray&));

  KVFileDataBase& database_;
  bool doIt_;
  std::vector<Performed> done_;
};

bool MoveRun::Copy(Performed& entry) {
  const _tagAction& action = entry.action;
  // A file of the same name at the destination is kept aside, to come back on a failure.
  if (IsFile(action.szToPath)) {
    entry.aside = AsideName(action.szToPath);
    if (entry.aside.empty() || !platform::MoveFileA(action.szToPath, entry.aside.c_str())) {
      error = platform::GetLastError();
      entry.aside.clear();
      return false;
    }
  }
  if (Injected("copy", action.szFromPath) ||
      !platform::CopyFileA(action.szFromPath, action.szToPath, true)) {
    error = platform::GetLastError();
    if (!entry.aside.empty()) platform::MoveFileA(entry.aside.c_str(), action.szToPath);
    entry.aside.clear();
    return false;
  }
  return true;
}

bool MoveRun::Fix(Performed& entry, int (*fix)(const char*, PathSubstitutionArray&)) {
  const _tagAction& action = entry.action;
  PathSubstitutionArray one;
  if (doIt_ && one.SetSize(1)) {
    entry.saved = ReadWholeFile(action.szPath, entry.bytes);
    BuildSubstitution(action.szFromPath, action.szToPath, one[0]);
    fix(action.szPath, one);
  }
  return true;
}

bool MoveRun::Perform(_tagAction& action, PathSubstitutionArray& registry,
                      PathSubstitutionArray& windows) {
  Performed entry;
  entry.action = action;
  bool ok = true;
  switch (action.dwAction) {
    case kActionMoveFile:
      ok = !doIt_ || Copy(entry);
      break;
    case kActionRemoveDirectory:
      break;
    case kActionFixShortcut:
      Fix(entry, KVFixUp::FixShortcut);
      if (doIt_) database_.ClearTarget(action.szPath);
      break;
    case kActionRegistryValues:
      ok = !doIt_ || Append(registry, action);
      break;
    case kActionCreateDirectory:
      if (doIt_ && !IsFolder(action.szPath)) {
        ok = !Injected("mkdir", action.szPath) && platform::CreateDirectoryA(action.szPath);
        if (!ok) error = platform::GetLastError();
        entry.madeFolder = ok;
      }
      break;
    case kActionFixIniFile:
      Fix(entry, [](const char* path, PathSubstitutionArray& array) {
        return KVFixUp::FixIniFile(path, nullptr, nullptr, nullptr, array);
      });
      break;
    case kActionFixTextFile:
      Fix(entry, KVFixUp::FixTextFile);
      break;
    case kActionWindowsIniAndPif:
      // A dry run counts it as performed like every other action.
      ok = !doIt_ || Append(windows, action);
      break;
    default:
      return true;
  }
  action.bActionPerformed = ok ? 1 : 0;
  entry.action.bActionPerformed = action.bActionPerformed;
  if (ok) done_.push_back(std::move(entry));
  return ok;
}

void MoveRun::Commit(MoveState& state) {
  if (!doIt_) return;
  for (const Performed& entry : done_) {
    if (entry.action.dwAction == kActionCreateDirectory) database_.AddDirectory(entry.action.szPath);
  }
  for (const Performed& entry : done_) {
    const _tagAction& action = entry.action;
    if (action.dwAction != kActionMoveFile) continue;
    if (!entry.aside.empty()) {
      platform::SetFileAttributesA(entry.aside.c_str(), platform::kFileAttributeNormal);
      if (!platform::DeleteFileA(entry.aside.c_str())) Defer(kBootDeleteFiles, entry.aside.c_str(), state);
    }
    RemoveSource(action.szFromPath, state);
    database_.ForgetFile(action.szFromPath);
    platform::Win32FindData data{};
    platform::FileHandle find = platform::FindFirstFileA(action.szToPath, &data);
    if (find != platform::kInvalidHandleValue) {
      platform::FindClose(find);
      database_.AddFile(action.szToPath, data);
    }
  }
  for (const Performed& entry : done_) {
    if (entry.action.dwAction != kActionRemoveDirectory) continue;
    RemoveOneDirectory(entry.action.szPath, state);
    database_.ForgetDirectory(entry.action.szPath);
  }
}

std::vector<_tagAction> MoveRun::Undo() {
  std::vector<_tagAction> stays;
  if (!doIt_) return stays;
  // The references first: a file that keeps naming the destination keeps every copy there.
  bool referenceStays = false;
  for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
    if (!it->saved) continue;
    if (!RestoreWholeFile(it->action.szPath, it->bytes)) {
      referenceStays = true;
      stays.push_back(it->action);
    }
    if (it->action.dwAction == kActionFixShortcut) database_.ClearTarget(it->action.szPath);
  }
  for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
    const _tagAction& action = it->action;
    if (action.dwAction != kActionMoveFile) continue;
    bool gone = false;
    if (!referenceStays) {
      platform::SetFileAttributesA(action.szToPath, platform::kFileAttributeNormal);
      gone = platform::DeleteFileA(action.szToPath);
      if (gone && !it->aside.empty()) platform::MoveFileA(it->aside.c_str(), action.szToPath);
    }
    if (!gone) stays.push_back(action);
  }
  for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
    if (!it->madeFolder) continue;
    if (referenceStays || !platform::RemoveDirectoryA(it->action.szPath)) stays.push_back(it->action);
  }
  // In the order they were carried out, as a results list holds them.
  std::reverse(stays.begin(), stays.end());
  return stays;
}

// The result of a file or folder that could not be made at the destination.
LONG DestinationResult(uint32_t error) {
  return error == platform::kErrorDiskFull ? kResultDestinationFull : kResultDestinationFailed;
}

}  // namespace

MoveFaultHook SetMoveFaultHook(MoveFaultHook hook) {
  std::swap(FaultHook(), hook);
  return hook;
}

LONG RunScanForMove(KVFileDataBase& database, Cookie cookie, IKVFileDataBaseSite* site,
                    const std::vector<const char*>& paths, IKVActionList* actions) {
  ScanContext scan{database, cookie, site, {}, {}, {}, {}, {}};
  if (!scan.Continue()) return kResultCancelled;
  LONG result = scan.CollectFiles(paths);
  if (result != kResultSuccess) return result;
  if (!scan.Continue()) return kResultCancelled;
  result = scan.CollectFolders();
  if (result != kResultSuccess) return result;
  if (!scan.Continue()) return kResultCancelled;
  result = scan.CollectShortcuts();
  if (result != kResultSuccess) return result;
  if (!scan.Continue()) return kResultCancelled;
  return scan.EmitActions(actions);
}

LONG RunMoveActions(KVFileDataBase& database, Cookie cookie, IKVFileDataBaseSite* site,
                    bool doIt, const char* baseDir, IKVActionList* actions,
                    IKVActionList* results) {
  std::string base = baseDir ? std::string(baseDir, strnlen(baseDir, kActionPathSize - 1)) : "";
  if (!base.empty() && base.back() == '\\') base.pop_back();
  LONG result = kResultSuccess;
  MoveState state;
  MoveRun run(database, doIt);
  PathSubstitutionArray registry, windows;
  ULONG count = 0;
  LONG counter = 1;
  LONG total = 0;
  auto progress = [&](LONG at) {
    if (site) site->Progress(cookie, at, total);
  };
  if (actions && actions->GetNumActions(&count) == com::S_OK) {
    total = static_cast<LONG>(count) + 240 + KVFixUp::CountWindowsIniFiles(database);
    progress(0);
    ULONG position = 0;
    if (actions->GetFirstActionPosition(&position) != com::S_OK) result = kResultReadBack;
    while (position && result == kResultSuccess) {
      progress(counter++);
      _tagAction action{};
      if (actions->GetAction(position, &action) != com::S_OK) {
        result = kResultReadBack;
        break;
      }
      for (char* field : {action.szPath, action.szFromPath, action.szToPath}) {
        field[kActionPathSize - 1] = 0;
        if (!std::strchr(field, ':')) {
          std::string absolute = base + field;
          std::strncpy(field, absolute.c_str(), kMaxPathText);
        }
      }
      if (site) site->BeforeAction(cookie, &action);
      // The first action that fails ends the move: what came before it is put back.
      if (!run.Perform(action, registry, windows)) {
        result = action.dwAction == kActionMoveFile || action.dwAction == kActionCreateDirectory
                     ? DestinationResult(run.error)
                     : kResultStorage;
        break;
      }
      if (actions->GetNextActionPosition(&position) != com::S_OK) result = kResultReadBack;
    }
  }
  std::vector<_tagAction> reported;
  if (result == kResultSuccess) {
    // Every file arrived and its references name it: the registry and the Windows folder's
    // files follow, then the old places go.
    std::pair<Cookie, IKVFileDataBaseSite*> user{cookie, site};
    if (registry.GetSize() > 0) {
      if (site) site->Status(cookie, kStatusRegistry, "");
      RegistryProgress range{counter, counter + 40, total, ProgressCallback, &user};
      KVFixUp::FixRegistry(platform::HKEY_CURRENT_USER, nullptr, registry, &range);
      counter += 40;
      progress(counter);
      range = RegistryProgress{counter, counter + 200, total, ProgressCallback, &user};
      KVFixUp::FixRegistry(platform::HKEY_LOCAL_MACHINE, nullptr, registry, &range);
      counter += 200;
      progress(counter);
    }
    if (windows.GetSize() > 0) {
      if (site) site->Status(cookie, kStatusWindowsIni, "");
      KVFixUp::FixWindowsIniFiles(database, cookie, site, windows, counter, total);
      if (site) site->Status(cookie, kStatusPifFiles, "");
      KVFixUp::FixWindowsPifFiles(database, windows);
    }
    run.Commit(state);
    for (const Performed& entry : run.Done()) reported.push_back(entry.action);
  } else {
    reported = run.Undo();
  }
  for (_tagAction& action : reported) {
    ULONG added = 0;
    if (!results || results->AddAction(&action, &added) != com::S_OK) {
      if (result == kResultSuccess) result = kResultReadBack;
      break;
    }
  }
  if (result == kResultSuccess && state.leftBehind) result = kResultReadBack;
  if (result == kResultSuccess && state.restart) result = kResultRestartNeeded;
  database.PurgeFiles(cookie, site);
  database.PurgeDirectories(cookie, site);
  database.ResolveShortcuts(cookie, site, true);
  return result;
}

}  // namespace kvutil
