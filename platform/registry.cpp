// The registry's store and its Win32 calls (rules in registry.h).
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace platform {

namespace {

constexpr const char* kStoreName = "registry.reg";
// The new text is written next to the store, in the same folder, so that the rename in Commit can
// replace the file in one step.
constexpr const char* kNewFileSuffix = ".new";
constexpr const char* kLockFileSuffix = ".lock";
constexpr mode_t kFileMode = 0644;
constexpr HKEY kFirstHandle = 0x100;
constexpr HKEY kLastHandle = 0x7FFFFFFF;
// The order matters: a handle's position here is used as the index into the tree's roots.
constexpr HKEY kRootHandles[kRegistryRootCount] = {HKEY_LOCAL_MACHINE, HKEY_USERS,
                                                   HKEY_CURRENT_USER, HKEY_CLASSES_ROOT};

// What identifies one version of the file on the host.
struct FileStamp {
  // The default stamp stands for a missing file. Two such stamps are equal, so a store without a
  // file is not parsed again at each call.
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

// Holds names and no pointer into the tree, because Refresh can rebuild the tree and RegDeleteKeyA
// can remove keys while a handle is open. Session::KeyOf walks the names afresh at each use.
struct OpenKey {
  size_t root = 0;
  std::vector<std::string> path;   // components below the root
  uint32_t access = 0;
};

struct Store {
  // Guards every field below. It is not recursive, so one thread must not make a second Session
  // while it holds the first.
  std::mutex mutex;
  std::string file;          // the file the tree was read from
  // Set to false to make the next Refresh read the file again, even if its stamp is unchanged.
  bool loaded = false;
  FileStamp stamp;
  RegistryTree tree;
  uint32_t status = kErrorSuccess;   // kErrorRegistryCorrupt when the file is bad
  // Refresh leaves the handles alone, so they outlive a reload and resolve against the new tree.
  std::map<HKEY, OpenKey> handles;
  HKEY nextHandle = kFirstHandle;
  // Makes Commit fail once the new file is written but before it replaces the old one.
  bool failBeforeRename = false;
};

Store& TheStore() {
  static Store store;
  return store;
}

// Without a machine folder the path is empty: Refresh then gives an empty registry and Commit
// refuses to write.
std::string StorePath() {
  const std::string& folder = CurrentMachine().folder;
  return folder.empty() ? std::string() : folder + "/" + kStoreName;
}

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modifiedSeconds = info.st_mtim.tv_sec;
  stamp.modifiedNanoseconds = info.st_mtim.tv_nsec;
  return stamp;
}

// Holds the lock file of the store for the life of the object (when it can be had: a
// machine folder that takes no new file is only read).
class FileLock {
 public:
  explicit FileLock(const std::string& storePath) {
    if (storePath.empty()) return;
    // A separate file is locked because Commit replaces the store file by rename; a lock on the
    // store would stay with the old inode, and the next caller would lock the new one.
    fd_ = open((storePath + kLockFileSuffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd_ >= 0) {
      // Waits until the lock is free and tries again when a signal interrupts the wait. Any other
      // error ends the loop without the lock.
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);   // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

bool ReadWholeFile(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char chunk[1 << 16];
  bool ok = true;
  while (true) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    // A signal before any data came is no failure, so the read is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (text.size() + static_cast<size_t>(got) > kMaxRegistryFileSize + 1) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return ok;
}

// Brings the tree in step with the file; the store's mutex and the file lock are held.
void Refresh(Store& store) {
  const std::string path = StorePath();
  // Taken before the file is read, so a later change to the file shows as a different stamp at the
  // next call.
  const FileStamp stamp = path.empty() ? FileStamp{} : StampOf(path);
  // The path is compared too, since the current machine's folder can differ from the one the tree
  // came from.
  if (store.loaded && store.file == path && store.stamp == stamp) return;
  store.file = path;
  store.stamp = stamp;
  store.loaded = true;
  store.status = kErrorSuccess;
  if (!stamp.exists) {
    // Parsing a bare header resets the tree. A missing file is thus an empty registry with a good
    // status, not an error.
    ParseRegistryText("REGEDIT4\n", store.tree, nullptr);
    return;
  }
  std::string text;
  if (!ReadWholeFile(path, text)) {
    ParseRegistryText("REGEDIT4\n", store.tree, nullptr);
    store.status = kErrorCantRead;
    return;
  }
  if (ParseRegistryText(text, store.tree, nullptr) != kErrorSuccess) {
    // Drops whatever the failed parse left behind. The status makes Session::Handle refuse each
    // call until the file's stamp changes or ImportRegistry puts a new tree in place.
    ParseRegistryText("REGEDIT4\n", store.tree, nullptr);
    store.status = kErrorRegistryCorrupt;
  }
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // write may take less than asked, so the loop goes on from what was done. A result of 0 counts
    // as failure, as the loop might otherwise not end.
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Writes the tree to the file; the store's mutex and the file lock are held.  On failure the
// tree is read again from the file at the next call.
uint32_t Commit(Store& store) {
  if (store.file.empty()) {
    // The tree already holds the caller's change, which could not be stored; the next Refresh
    // discards it.
    store.loaded = false;
    return kErrorCantWrite;
  }
  const std::string text = FormatRegistryText(store.tree);
  const std::string temporary = store.file + kNewFileSuffix;
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  // The text is flushed before the rename, so the new name is not given to a file whose contents
  // are still on their way to disk. A failure at any step leaves the old store file in place.
  bool ok = fd >= 0 && WriteAll(fd, text) && fsync(fd) == 0;
  // A failed close counts as a failed write, as some file systems report errors only then.
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok && !store.failBeforeRename) ok = rename(temporary.c_str(), store.file.c_str()) == 0;
  else ok = false;
  if (!ok) {
    store.loaded = false;
    return kErrorCantWrite;
  }
  // Takes on the stamp of the file just written, so the next call does not parse our own text
  // again.
  store.stamp = StampOf(store.file);
  return kErrorSuccess;
}

// Splits "A\B\C" into its components; empty text gives none.
uint32_t SplitKeyPath(const char* text, std::vector<std::string>& out) {
  // The output is cleared first, but an error further on can leave the components found so far in
  // it.
  out.clear();
  if (text == nullptr || *text == '\0') return kErrorSuccess;
  std::string_view path(text);
  if (path.size() > kMaxKeyPathLength) return kErrorBadPathname;
  while (true) {
    // For "A\B" the first pass finds 1 and takes "A", then drops two characters; the second finds
    // no backslash, takes "B" and returns. A leading, trailing or doubled backslash gives an empty
    // component and fails.
    const size_t next = path.find('\\');
    const std::string_view name = path.substr(0, next);
    if (name.empty()) return kErrorBadPathname;
    if (!IsValidRegistryKeyName(name)) return kErrorInvalidParameter;
    out.emplace_back(name);
    if (next == std::string_view::npos) return kErrorSuccess;
    path.remove_prefix(next + 1);
  }
}

// The length of the path as joined by backslashes: "AB" and "C" count 3 + 2, less the one after
// the last, which is 4 for "AB\C".
size_t PathLength(const std::vector<std::string>& path) {
  size_t length = 0;
  for (const std::string& name : path) length += name.size() + 1;
  return length == 0 ? 0 : length - 1;
}

// One call's view of the store: locked, in step with the file, the handle resolved.
class Session {
 public:
  // Members are initialised in the order they are declared: the mutex is taken first, then the
  // file lock, and Refresh runs under both. They are released in reverse when the Session ends, so
  // a Commit must come while it still lives.
  Session() : store_(TheStore()), guard_(store_.mutex), lock_(StorePath()) { Refresh(store_); }

  Store& store() { return store_; }

  // The open key of a handle (roots included); 0 or an error.
  uint32_t Handle(HKEY handle, OpenKey& out) {
    // A store that could not be read or parsed fails here, before the handle is looked at.
    if (store_.status != kErrorSuccess) return store_.status;
    for (size_t i = 0; i < kRegistryRootCount; ++i) {
      if (handle == kRootHandles[i]) {
        // Roots are not in the handle table; they are made up on the spot with full access.
        out = OpenKey{i, {}, kKeyAllAccess};
        return kErrorSuccess;
      }
    }
    auto found = store_.handles.find(handle);
    if (found == store_.handles.end()) return kErrorInvalidHandle;
    out = found->second;
    return kErrorSuccess;
  }

  // The key an open key names, or null when it is gone.
  RegistryKey* KeyOf(const OpenKey& open) {
    // The pointer is good only within this Session and until the tree is changed; a later call may
    // find a rebuilt tree.
    RegistryKey* key = &store_.tree.roots[open.root];
    for (const std::string& name : open.path) {
      key = key->FindSubkey(name);
      if (key == nullptr) return nullptr;
    }
    return key;
  }

  // The key of a handle that the access allows; 0 or an error.
  uint32_t Key(HKEY handle, uint32_t access, RegistryKey*& key, OpenKey* open = nullptr) {
    OpenKey found;
    uint32_t result = Handle(handle, found);
    if (result != kErrorSuccess) return result;
    // All the bits asked for must be there. An access of 0 passes for any handle, which is how
    // opening a key asks for no particular right on the parent.
    if ((found.access & access) != access) return kErrorAccessDenied;
    key = KeyOf(found);
    // The handle is still in the table but its key is gone, which is told apart from an unknown
    // handle.
    if (key == nullptr) return kErrorKeyDeleted;
    if (open != nullptr) *open = found;
    return kErrorSuccess;
  }

  HKEY NewHandle(const OpenKey& open) {
    HKEY handle = store_.nextHandle;
    while (store_.handles.count(handle) != 0) handle = Next(handle);
    // Moves on past the handle just given, so a closed one is not handed out again at once: 0x100,
    // then 0x101, and so on. After kLastHandle the count starts over and skips those still open.
    store_.nextHandle = Next(handle);
    store_.handles[handle] = open;
    return handle;
  }

 private:
  static HKEY Next(HKEY handle) { return handle >= kLastHandle ? kFirstHandle : handle + 1; }

  // Keep these three in this order; the constructor depends on it.
  Store& store_;
  std::lock_guard<std::mutex> guard_;
  FileLock lock_;
};

// Copies a name with its zero into a caller's buffer; kErrorMoreData when it does not fit.
uint32_t CopyName(const std::string& name, char* buffer, uint32_t* size) {
  if (size == nullptr) return kErrorInvalidParameter;
  // The size passed in counts the zero, the size given back does not: a name of 3 characters needs
  // 4 and gives 3. When it does not fit, the length is still given, so the caller must add one for
  // its next buffer.
  if (buffer == nullptr || *size < name.size() + 1) {
    *size = static_cast<uint32_t>(name.size());
    return kErrorMoreData;
  }
  memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<uint32_t>(name.size());
  return kErrorSuccess;
}

// Gives a value's type and data as RegQueryValueExA does.
uint32_t CopyData(const RegistryValue& value, uint32_t* type, uint8_t* data, uint32_t* size) {
  // Given first, so the caller learns the type even when the data does not fit or only the size
  // was asked for.
  if (type != nullptr) *type = value.type;
  const auto needed = static_cast<uint32_t>(value.data.size());
  if (data == nullptr) {
    if (size != nullptr) *size = needed;
    return kErrorSuccess;
  }
  if (size == nullptr) return kErrorInvalidParameter;
  if (*size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  // An empty value may have a null data pointer, which memcpy must not be given.
  if (needed != 0) memcpy(data, value.data.data(), needed);
  *size = needed;
  return kErrorSuccess;
}

}  // namespace

uint32_t RegOpenKeyExA(HKEY key, const char* subKey, uint32_t /*options*/, uint32_t access,
                       HKEY* result) {
  if (result == nullptr) return kErrorInvalidParameter;
  std::vector<std::string> path;
  // The path is checked before the Session is made, so a malformed one fails without waiting for
  // the locks.
  uint32_t error = SplitKeyPath(subKey, path);
  if (error != kErrorSuccess) return error;
  Session session;
  OpenKey open;
  RegistryKey* parent = nullptr;
  error = session.Key(key, 0, parent, &open);
  if (error != kErrorSuccess) return error;
  // The 1 is the backslash that joins the two parts.
  if (PathLength(open.path) + PathLength(path) + 1 > kMaxKeyPathLength) return kErrorBadPathname;
  RegistryKey* found = parent;
  for (const std::string& name : path) {
    found = found->FindSubkey(name);
    if (found == nullptr) return kErrorFileNotFound;
    // Stores the spelling the tree has, not the caller's. An empty path leaves the loop unused and
    // gives a second handle to the same key.
    open.path.push_back(found->name);
  }
  // Kept as asked for; Session::Key checks it when the handle is used.
  open.access = access;
  *result = session.NewHandle(open);
  return kErrorSuccess;
}

uint32_t RegCreateKeyExA(HKEY key, const char* subKey, uint32_t access, HKEY* result,
                         uint32_t* disposition) {
  if (result == nullptr) return kErrorInvalidParameter;
  std::vector<std::string> path;
  uint32_t error = SplitKeyPath(subKey, path);
  if (error != kErrorSuccess) return error;
  Session session;
  OpenKey open;
  RegistryKey* found = nullptr;
  error = session.Key(key, 0, found, &open);
  if (error != kErrorSuccess) return error;
  if (PathLength(open.path) + PathLength(path) + 1 > kMaxKeyPathLength) return kErrorBadPathname;
  bool madeAny = false;
  // Looked up once, from the handle passed in. It matters only when a component is missing, so
  // existing keys open without it.
  bool mayCreate = (open.access & kKeyCreateSubKey) != 0;
  for (const std::string& name : path) {
    RegistryKey* next = found->FindSubkey(name);
    if (next == nullptr) {
      // Comes before the first key is made, since mayCreate does not change in the loop; a refusal
      // therefore leaves the tree as it was.
      if (!mayCreate) return kErrorAccessDenied;
      next = &found->SubkeyMadeIfMissing(name);
      madeAny = true;
    }
    found = next;
    open.path.push_back(found->name);
  }
  // Merely opening writes nothing. When keys were made they are stored before a handle is given,
  // so a failed write leaves the caller without a handle to a key that the next Refresh drops.
  if (madeAny) {
    error = Commit(session.store());
    if (error != kErrorSuccess) return error;
  }
  // One missing component is enough to report a new key, even if the ones above it existed.
  if (disposition != nullptr) *disposition = madeAny ? kRegCreatedNewKey : kRegOpenedExistingKey;
  open.access = access;
  *result = session.NewHandle(open);
  return kErrorSuccess;
}

uint32_t RegCloseKey(HKEY key) {
  // Closing a root succeeds and does nothing, as roots have no entry in the table.
  for (HKEY root : kRootHandles)
    if (key == root) return kErrorSuccess;
  // Takes the mutex without a Session, because no tree is needed; handles can thus be closed even
  // when the store is corrupt.
  Store& store = TheStore();
  std::lock_guard<std::mutex> guard(store.mutex);
  return store.handles.erase(key) != 0 ? kErrorSuccess : kErrorInvalidHandle;
}

uint32_t RegDeleteKeyA(HKEY key, const char* subKey) {
  std::vector<std::string> path;
  uint32_t error = SplitKeyPath(subKey, path);
  if (error != kErrorSuccess) return error;
  // Without a name the handle's own key would be meant, which has no parent to remove it from
  // here.
  if (path.empty()) return kErrorBadPathname;
  Session session;
  RegistryKey* parent = nullptr;
  error = session.Key(key, 0, parent);
  if (error != kErrorSuccess) return error;
  // Stops one short of the end: for "A\B\C" it walks to B, and C is then looked up as the key to
  // remove.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    parent = parent->FindSubkey(path[i]);
    if (parent == nullptr) return kErrorFileNotFound;
  }
  RegistryKey* victim = parent->FindSubkey(path.back());
  if (victim == nullptr) return kErrorFileNotFound;
  // Everything below the key goes with it. Handles open on it stay in the table and give
  // kErrorKeyDeleted from then on, unless a key of the same path is made again.
  std::erase_if(parent->subkeys, [victim](const auto& k) { return k.get() == victim; });
  return Commit(session.store());
}

uint32_t RegQueryValueExA(HKEY key, const char* valueName, uint32_t* type, uint8_t* data,
                          uint32_t* size) {
  Session session;
  RegistryKey* found = nullptr;
  uint32_t error = session.Key(key, kKeyQueryValue, found);
  if (error != kErrorSuccess) return error;
  const RegistryValue* value = found->FindValue(valueName != nullptr ? valueName : "");
  if (value == nullptr) return kErrorFileNotFound;
  return CopyData(*value, type, data, size);
}

uint32_t RegSetValueExA(HKEY key, const char* valueName, uint32_t type, const uint8_t* data,
                        uint32_t size) {
  const std::string name = valueName != nullptr ? valueName : "";
  if (!IsValidRegistryValueName(name)) return kErrorInvalidParameter;
  // Null data is accepted with size 0, which stores an empty value.
  if (size > kMaxValueDataSize || (data == nullptr && size != 0)) return kErrorInvalidParameter;
  Session session;
  RegistryKey* found = nullptr;
  uint32_t error = session.Key(key, kKeySetValue, found);
  if (error != kErrorSuccess) return error;
  std::vector<uint8_t> bytes(data, data + size);
  if (RegistryValue* existing = found->FindValue(name)) {
    // Changed in place, so the value keeps its position for RegEnumValueA and the spelling of its
    // name; a new one goes to the end.
    existing->type = type;
    existing->data = std::move(bytes);
  } else {
    found->values.push_back(RegistryValue{name, type, std::move(bytes)});
  }
  return Commit(session.store());
}

uint32_t RegDeleteValueA(HKEY key, const char* valueName) {
  Session session;
  RegistryKey* found = nullptr;
  uint32_t error = session.Key(key, kKeySetValue, found);
  if (error != kErrorSuccess) return error;
  RegistryValue* value = found->FindValue(valueName != nullptr ? valueName : "");
  if (value == nullptr) return kErrorFileNotFound;
  // FindValue points into the vector, so the difference is the index. Later values move down by
  // one, and a caller that deletes while counting its index up passes over the next value.
  found->values.erase(found->values.begin() + (value - found->values.data()));
  return Commit(session.store());
}

uint32_t RegEnumKeyExA(HKEY key, uint32_t index, char* name, uint32_t* nameSize) {
  Session session;
  RegistryKey* found = nullptr;
  uint32_t error = session.Key(key, kKeyEnumerateSubKeys, found);
  if (error != kErrorSuccess) return error;
  // Also ends the listing of a key without subkeys, at index 0. Each call is a Session of its own,
  // so the index can mean another key if the registry changes between calls.
  if (index >= found->subkeys.size()) return kErrorNoMoreItems;
  return CopyName(found->subkeys[index]->name, name, nameSize);
}

uint32_t RegEnumValueA(HKEY key, uint32_t index, char* name, uint32_t* nameSize,
                       uint32_t* type, uint8_t* data, uint32_t* dataSize) {
  Session session;
  RegistryKey* found = nullptr;
  uint32_t error = session.Key(key, kKeyQueryValue, found);
  if (error != kErrorSuccess) return error;
  if (index >= found->values.size()) return kErrorNoMoreItems;
  const RegistryValue& value = found->values[index];
  // The name is copied first; if it does not fit, the type and data stay untouched. If only the
  // data does not fit, nameSize already holds the length without the zero and must be set again
  // before another try.
  error = CopyName(value.name, name, nameSize);
  if (error != kErrorSuccess) return error;
  return CopyData(value, type, data, dataSize);
}

uint32_t RegQueryInfoKeyA(HKEY key, uint32_t* subKeys, uint32_t* maxSubKeyLength,
                          uint32_t* values, uint32_t* maxValueNameLength,
                          uint32_t* maxValueSize) {
  Session session;
  RegistryKey* found = nullptr;
  uint32_t error = session.Key(key, kKeyQueryValue, found);
  if (error != kErrorSuccess) return error;
  // These stay 0 for a key with no subkeys or values. Name lengths leave out the zero, so a buffer
  // for CopyName needs one more.
  size_t longestKey = 0, longestName = 0, largest = 0;
  for (const auto& subkey : found->subkeys) longestKey = std::max(longestKey, subkey->name.size());
  for (const RegistryValue& value : found->values) {
    longestName = std::max(longestName, value.name.size());
    largest = std::max(largest, value.data.size());
  }
  if (subKeys != nullptr) *subKeys = static_cast<uint32_t>(found->subkeys.size());
  if (maxSubKeyLength != nullptr) *maxSubKeyLength = static_cast<uint32_t>(longestKey);
  if (values != nullptr) *values = static_cast<uint32_t>(found->values.size());
  if (maxValueNameLength != nullptr) *maxValueNameLength = static_cast<uint32_t>(longestName);
  if (maxValueSize != nullptr) *maxValueSize = static_cast<uint32_t>(largest);
  return kErrorSuccess;
}

std::string RegistryFilePath() { return StorePath(); }

uint32_t ExportRegistry(std::string& text) {
  Session session;
  // The caller's text is left as it was when the store is bad.
  if (session.store().status != kErrorSuccess) return session.store().status;
  text = FormatRegistryText(session.store().tree);
  return kErrorSuccess;
}

uint32_t ImportRegistry(std::string_view text, std::string* problem) {
  // Parsed into a tree of its own before the store is locked, so bad text changes nothing.
  RegistryTree tree;
  uint32_t error = ParseRegistryText(text, tree, problem);
  if (error != kErrorSuccess) return error;
  Session session;
  Store& store = session.store();
  for (size_t i = 0; i < kRegistryRootCount; ++i) {
    // Replaces the contents of each root and does not merge: keys absent from the text are gone
    // afterwards.
    store.tree.roots[i].values = std::move(tree.roots[i].values);
    store.tree.roots[i].subkeys = std::move(tree.roots[i].subkeys);
  }
  // No check of the old status is made, so an import can replace a corrupt store. If the Commit
  // fails, the next Refresh reads the old file and sets the status again.
  store.status = kErrorSuccess;
  return Commit(store);
}

void SetRegistryFailBeforeRename(bool fail) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> guard(store.mutex);
  store.failBeforeRename = fail;
}

}  // namespace platform
