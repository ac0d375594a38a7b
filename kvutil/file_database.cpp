/*
 * Keeps a catalogue of the files and folders on the chosen drives and links shortcuts to the files
 * they lead to. Texts become atoms, which key two trees: file names, each with a list of the files
 * so called, and directories, each with its child and file lists. A walk marks the known files
 * unseen, lists the drives again, revives or adds records and purges what stayed unseen, while a
 * second thread lists folders ahead of it. Shortcuts are then resolved against the result, and
 * single paths can be added or forgotten. InitNew must succeed before the rest has anything to
 * work on.
 */
#include "kvutil/file_database.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kvutil/paths.h"
#include "platform/com/shell_link.h"
#include "platform/drive_map.h"
#include "platform/logical_drives.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace kvutil {

using com::S_OK;

namespace {

bool EqualNoCase(const char* a, const char* b) {
  return platform::CompareStringA(platform::LOCALE_SYSTEM_DEFAULT, platform::NORM_IGNORECASE,
                                  a, -1, b, -1) == platform::CSTR_EQUAL;
}

// An empty name counts as blank too; a tab or other white space does not.
bool IsBlankName(const char* name) {
  for (; *name; ++name) {
    if (*name != ' ') return false;
  }
  return true;
}

// The comparison is exact, so the name must be upper-cased already and the extension given in
// capitals with its dot.
bool EndsWithExtension(const std::string& upperName, const char* extension) {
  size_t n = std::strlen(extension);
  return upperName.size() >= n && upperName.compare(upperName.size() - n, n, extension) == 0;
}

// The kind is judged by name and size alone. An empty A.LNK or A.PIF gets 0, since there is
// nothing in it to read, while an empty A.INI is still marked.
uint32_t TypeMark(const std::string& upperName, uint32_t size) {
  if (EndsWithExtension(upperName, ".LNK") && size != 0) return kFileShortcut;
  if (EndsWithExtension(upperName, ".PIF") && size != 0) return kFilePif;
  if (EndsWithExtension(upperName, ".INI")) return kFileIni;
  if (EndsWithExtension(upperName, ".STF")) return kFileSetupTable;
  return 0;
}

// Both forms of a drive root work: "C:" and "C:\" joined with "A" give "C:\A".
std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '\\') return directory + name;
  return directory + "\\" + name;
}

// Whether the system lists a folder of that path: its path and a separator fit MAX_PATH.
bool Listable(const std::string& path) { return JoinPath(path, "").size() < platform::kMaxPath; }

// A wrapper over a stored chain that leaves the chain alone when it goes.
class BorrowedList final : public KVList {
 public:
  // Changes made through the wrapper can move the head of the chain. The stored head is a separate
  // value, so whoever adds or removes must write Head() back to where the chain is kept.
  BorrowedList(IKVHandleHeap* nodes, IKVHandleHeap* items, KVHANDLE head) : KVList(nodes, items) {
    SetOwnsItems(false);
    Attach(head);
  }
};

std::unique_ptr<KVList> Borrow(IKVHandleHeap* nodes, IKVHandleHeap* items, KVHANDLE head) {
  return std::make_unique<BorrowedList>(nodes, items, head);
}

// The long form of a path: each component after the drive as its folder lists it.  False
// when the first component after the drive does not exist; empty when a later one does not.
bool LongForm(const std::string& path, std::string& longPath) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs one step past the text so that the last component is stored too: "C:\A\B" gives
  // "C:", "A" and "B".
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  // A text without a backslash has no component after the drive.
  if (parts.size() < 2) return false;
  longPath = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    // Doubled and trailing backslashes leave empty parts, which add nothing to the path.
    if (parts[i].empty()) continue;
    platform::Win32FindData data;
    // The whole folder is listed, so that each entry can be compared by its long and its short
    // name. With "C:\PROGRA~1" the entry whose alternate name is PROGRA~1 matches, and its long
    // name is what gets appended.
    std::string pattern = longPath + "\\*.*";
    platform::FileHandle find = platform::FindFirstFileA(pattern.c_str(), &data);
    bool found = false;
    if (find != platform::kInvalidHandleValue) {
      do {
        if (EqualNoCase(data.fileName, parts[i].c_str()) ||
            (data.alternateFileName[0] && EqualNoCase(data.alternateFileName, parts[i].c_str()))) {
          found = true;
          break;
        }
      } while (platform::FindNextFileA(find, &data));
      platform::FindClose(find);
    }
    if (!found) {
      if (i == 1) return false;
      longPath.clear();
      return true;
    }
    longPath += "\\";
    longPath += data.fileName;
  }
  return true;
}

bool ReadRegistryText(const char* keyPath, const char* value, std::string& text) {
  platform::HKEY key;
  if (platform::RegOpenKeyExA(platform::HKEY_LOCAL_MACHINE, keyPath, 0,
                              platform::kKeyAllAccess, &key) != 0) {
    return false;
  }
  char buffer[kActionPathSize] = {};
  uint32_t size = sizeof buffer;
  uint32_t type = 0;
  uint32_t error = platform::RegQueryValueExA(key, value, &type,
                                              reinterpret_cast<uint8_t*>(buffer), &size);
  // Closed before the error is looked at, so that both outcomes release the key.
  platform::RegCloseKey(key);
  if (error != 0) return false;
  // The size bounds the search for the terminating zero, so a value stored without one is still
  // read correctly.
  text.assign(buffer, strnlen(buffer, size));
  return true;
}

}  // namespace

// Lists the folders a walk is about to enter on a thread of its own, so that the host answers
// for one folder while the walk records another.  The walk announces the folders it will enter
// (Expect; the one it enters first is announced last) and takes each listing as it enters the
// folder; a listing not yet begun is made on the walk's own thread.  The listings made ahead
// wait for the walk up to a bound of entries.
class FolderPrefetch {
 public:
  // Without a thread of its own every listing is made on the walk's.
  FolderPrefetch() {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
    }
  }
  ~FolderPrefetch() {
    {
      // The flag is set under the lock so that the thread cannot test it, miss the change and then
      // sleep through the wake-up. The join waits for a listing in progress; folders still pending
      // are dropped.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  FolderPrefetch(const FolderPrefetch&) = delete;
  FolderPrefetch& operator=(const FolderPrefetch&) = delete;

  // Announces the folders, the one entered first last.
  void Expect(std::vector<platform::WalkFolder>& folders) {
    // Without the thread nothing would take folders off pending_, and Take lists them itself
    // anyway.
    if (folders.empty() || !thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The back of pending_ works as a stack. With A and B to enter, B is pushed before A; when A
      // is entered its own subfolders go on top of B, so the thread keeps to the order of the
      // walk. The caller's folders are moved from and must not be used again.
      for (platform::WalkFolder& folder : folders) pending_.push_back(std::move(folder));
    }
    work_.notify_one();
  }

  // An announced folder the walk does not enter after all.
  void Forget(const std::string& hostPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An announced folder is waiting, listed or being listed, and each case is undone in its own
    // way.
    if (RemovePending(hostPath)) return;
    auto found = ready_.find(hostPath);
    if (found != ready_.end()) {
      readyEntries_ -= found->second.entries.size();
      ready_.erase(found);
      work_.notify_one();
    } else if (busy_ == hostPath) {
      // A listing in progress cannot be called back, so Run is told to throw the result away.
      dropBusy_ = true;
    }
  }

  // The folder's listing, as platform::ListWalkFolder gives it.
  uint32_t Take(const platform::WalkFolder& folder, std::vector<platform::WalkEntry>& entries) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // If the thread is listing this very folder, waiting for it is better than asking the host a
      // second time.
      done_.wait(lock, [&] { return busy_ != folder.hostPath; });
      auto found = ready_.find(folder.hostPath);
      if (found != ready_.end()) {
        entries = std::move(found->second.entries);
        const uint32_t error = found->second.error;
        // The thread can be waiting for room just when the bound had been reached, so in other
        // cases no wake-up is needed.
        const bool wasFull = readyEntries_ >= kMaxReadyEntries;
        // The entries were moved out of the listing above, so the count is taken from their new
        // place.
        readyEntries_ -= entries.size();
        ready_.erase(found);
        lock.unlock();
        if (wasFull) work_.notify_one();
        return error;
      }
      // The walk lists the folder itself now; left in pending_, it would be listed again and its
      // result would take up room that no Take gives back.
      RemovePending(folder.hostPath);
    }
    // This runs without the lock, so the thread can go on with another folder meanwhile.
    return platform::ListWalkFolder(folder, entries);
  }

 private:
  // The bound is tested before a listing begins, not during it. With 32767 entries waiting, a
  // folder of 10000 is still listed and brings the count to 42767; the thread then pauses until
  // Take or Forget brings it below the bound.
  static constexpr size_t kMaxReadyEntries = 32768;
  struct Listing {
    uint32_t error = 0;
    std::vector<platform::WalkEntry> entries;
  };

  bool RemovePending(const std::string& hostPath) {
    // The search starts at the back, where the folders to be entered soonest are.
    for (auto at = pending_.rbegin(); at != pending_.rend(); ++at) {
      if (at->hostPath != hostPath) continue;
      // A reverse iterator's base is one place further on, so the next one's base is the element
      // found: for rbegin() that is end() - 1.
      pending_.erase(std::next(at).base());
      return true;
    }
    return false;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      work_.wait(lock, [&] {
        // Stopping comes first, so that a full store cannot keep the destructor waiting.
        return stop_ || (!pending_.empty() && readyEntries_ < kMaxReadyEntries);
      });
      if (stop_) return;
      platform::WalkFolder folder = std::move(pending_.back());
      pending_.pop_back();
      // The folder leaves pending_ and becomes busy_ under one lock, so Take and Forget cannot
      // look at a moment when it is in neither.
      busy_ = folder.hostPath;
      dropBusy_ = false;
      lock.unlock();
      Listing listing;
      listing.error = platform::ListWalkFolder(folder, listing.entries);
      lock.lock();
      if (!dropBusy_) {
        readyEntries_ += listing.entries.size();
        // The listing is stored and busy_ cleared before the lock is released. A waiting Take
        // therefore finds the result ready, or, when it was dropped, knows that it must list the
        // folder itself.
        ready_[folder.hostPath] = std::move(listing);
      }
      busy_.clear();
      dropBusy_ = false;
      done_.notify_all();
    }
  }

  // Guards the queue, the listings, the count and the flags below; it is not held while a folder
  // is being listed.
  std::mutex mutex_;
  std::condition_variable work_;   // something to list, or the end
  std::condition_variable done_;   // a listing finished
  std::vector<platform::WalkFolder> pending_;   // the next to list at the back
  std::unordered_map<std::string, Listing> ready_;
  // The entries held in ready_: Run adds to it, Take and Forget subtract.
  size_t readyEntries_ = 0;
  std::string busy_;               // the host path being listed
  bool dropBusy_ = false;          // the walk does not want it
  bool stop_ = false;
  std::thread thread_;             // started once every member above is made
};

KVFileDataBase::KVFileDataBase() { ModuleCount().fetch_add(1); }

KVFileDataBase::~KVFileDataBase() {
  FreeStorage();
  ModuleCount().fetch_sub(1);
}

// InitNew also calls this on storage that is half made, hence the tests for null. The trees go
// before the heaps they were built on. With names_ null again, InitNew may be called once more.
void KVFileDataBase::FreeStorage() {
  // The heaps are the database's own and go with it: their blocks with them.
  if (names_) names_->Abandon();
  if (directories_) directories_->Abandon();
  names_.reset();
  directories_.reset();
  shortcutNames_.clear();
  emptyNamesPossible_ = false;
  atoms_ = {};
  for (auto* heap : {&nameNodes_, &fileListNodes_, &fileRecords_, &directoryNodes_,
                     &dirRecords_, &dirListNodes_, &nullHeap_, &listHeap_}) {
    *heap = {};
  }
}

HRESULT KVFileDataBase::InitNew() {
  // names_ is made last along with the other tree, so it also tells whether the database is
  // initialised.
  if (names_) return com::E_UNEXPECTED;
  FreeStorage();
  nameNodes_ = Ref<IKVHandleHeap>(CreateKVLocalHeap());
  fileListNodes_ = Ref<IKVHandleHeap>(CreateKVLocalHeap());
  fileRecords_ = Ref<IKVHandleHeap>(CreateKVLocalHeap());
  directoryNodes_ = Ref<IKVHandleHeap>(CreateKVLocalHeap());
  dirRecords_ = Ref<IKVHandleHeap>(CreateKVLocalHeap());
  dirListNodes_ = Ref<IKVHandleHeap>(CreateKVLocalHeap());
  // The lists of a directory merely refer to directory nodes and file records that live in other
  // heaps. They are paired with this heap so that dropping an entry from such a list leaves the
  // thing it refers to alone.
  nullHeap_ = Ref<IKVHandleHeap>(CreateKVNullHeap());
  if (fileListNodes_ && fileRecords_) {
    // What a name node holds is the head of a whole list of files, so the name tree gets a heap
    // that deals in lists, made from the heaps of the list nodes and the records.
    listHeap_ = Ref<IKVHandleHeap>(CreateKVListHeap(fileListNodes_.get(), fileRecords_.get()));
  }
  atoms_ = Ref<IKVAtomTable>(CreateKVAtomTable());
  // It is all or nothing: one heap missing gives back the rest, and the other methods need not
  // test them one by one.
  if (!nameNodes_ || !listHeap_ || !fileListNodes_ || !fileRecords_ || !atoms_ ||
      !directoryNodes_ || !dirRecords_ || !dirListNodes_ || !nullHeap_) {
    FreeStorage();
    return com::E_OUTOFMEMORY;
  }
  names_ = std::make_unique<KVTree>(nameNodes_.get(), listHeap_.get());
  directories_ = std::make_unique<KVTree>(directoryNodes_.get(), dirRecords_.get());
  NoteSystemFolders();
  return S_OK;
}

// Each folder is kept as the atom of its upper-cased path, the form the walk uses for its
// directories. A folder that cannot be found out gets an empty atom.
void KVFileDataBase::NoteSystemFolders() {
  auto note = [&](std::string text, _tagAtom& atom) {
    atom = {};
    if (text.empty()) return;
    if (atoms_->Add(UpperPath(text).c_str(), &atom) != S_OK) atom = {};
  };
  char buffer[kActionPathSize];
  uint32_t n = platform::GetWindowsDirectoryA(buffer, sizeof buffer);
  // When the buffer is too small the call returns the size it needs, so a length not below the
  // buffer's is no text.
  note(n > 0 && n < sizeof buffer ? std::string(buffer, n) : "", windowsFolder);
  std::string text;
  static constexpr char kCurrentVersion[] = "Software\\Microsoft\\Windows\\CurrentVersion";
  note(ReadRegistryText(kCurrentVersion, "ProgramFilesDir", text) ? text : "",
       programFilesFolder);
  if (ReadRegistryText((std::string(kCurrentVersion) + "\\Setup").c_str(), "BootDir", text)) {
    // "C:\" becomes "C:", which is how the walk names a drive's root.
    if (!text.empty() && text.back() == '\\') text.pop_back();
    note(text, bootFolder);
  } else {
    bootFolder = {};
  }
  std::string module = com::CoModulePathOf(reinterpret_cast<const void*>(&CreateFileDataBase));
  size_t slash = module.find_last_of('\\');
  note(slash == std::string::npos ? "" : module.substr(0, slash), moduleFolder);
}

bool KVFileDataBase::AtomText(const _tagAtom& atom, std::string& text) const {
  char buffer[kActionPathSize];
  ULONG size = sizeof buffer;
  if (!atoms_ || atoms_->GetString(atom.dwCrc, atom.nIndex, buffer, &size) != S_OK) return false;
  text.assign(buffer, strnlen(buffer, sizeof buffer));
  return true;
}

// Copying lets the caller go on to other records without keeping this one locked.
bool KVFileDataBase::CopyFileRecord(KVHANDLE record, _tagFileRecord& out) const {
  Locked<_tagFileRecord> r(fileRecords_.get(), record);
  if (!r) return false;
  out = *r.get();
  return true;
}

bool KVFileDataBase::CopyDirRecord(KVHANDLE record, _tagDirRecord& out) const {
  Locked<_tagDirRecord> r(dirRecords_.get(), record);
  if (!r) return false;
  out = *r.get();
  return true;
}

std::unique_ptr<KVList> KVFileDataBase::ChildDirectories(const _tagDirRecord& record) const {
  return Borrow(dirListNodes_.get(), nullHeap_.get(), record.childDirs);
}

std::unique_ptr<KVList> KVFileDataBase::DirectoryFiles(const _tagDirRecord& record) const {
  return Borrow(dirListNodes_.get(), nullHeap_.get(), record.files);
}

std::unique_ptr<KVList> KVFileDataBase::FilesNamed(KVHANDLE nameNode) const {
  // The data of a name node is the head of its file list; without a tree the list is empty.
  return Borrow(fileListNodes_.get(), fileRecords_.get(), names_ ? names_->Data(nameNode) : 0);
}

// A node is not its own ancestor, because the climb begins with its parent. For "C:\A\B" the
// candidate is compared with "C:\A", then with "C:", whose parent is 0 and ends the loop.
bool KVFileDataBase::IsAncestor(KVHANDLE candidate, KVHANDLE node) const {
  if (!candidate || !directories_) return false;
  // Bounded by the number of directories, so that a damaged chain cannot loop.
  ULONG steps = directories_->Count(directories_->Root());
  _tagDirRecord record{};
  for (KVHANDLE at = node; at && steps-- > 0;) {
    record = {};
    if (!CopyDirRecord(directories_->Data(at), record)) return false;
    at = record.parentNode;
    if (at == candidate) return true;
  }
  return false;
}

// The list of a name holds the files so called in every directory, so the directory atom picks the
// right one. With unseenOnly set, records already listed in this walk are passed over.
KVHANDLE KVFileDataBase::FindOwnFile(const _tagAtom& directory, KVHANDLE nameNode,
                                     bool unseenOnly) {
  std::unique_ptr<KVList> files = FilesNamed(nameNode);
  for (KVHANDLE node = files->Head(); node; node = files->Next(node)) {
    KVHANDLE record = files->Item(node);
    Locked<_tagFileRecord> r(fileRecords_.get(), record);
    if (!r) continue;
    if (unseenOnly && !(r->dwFlags & kFileUnseen)) continue;
    if (r->directory == directory) return record;
  }
  return 0;
}

KVHANDLE KVFileDataBase::TakeUnseenFile(const _tagAtom& directory, KVHANDLE nameNode) {
  // The index exists during a walk only; a file added on its own is looked for in the list of its
  // name.
  if (!walking_) return FindOwnFile(directory, nameNode, true);
  // The first unseen record of the name's list in that directory, as FindOwnFile finds it;
  // taken, so that a second file listed under the same name gets the next one.
  const UnseenRecord first{AtomKey(directory), nameNode, 0, 0};
  for (auto at = std::lower_bound(unseen_.begin(), unseen_.end(), first);
       at != unseen_.end() && at->directory == first.directory && at->nameNode == nameNode; ++at) {
    if (!at->record) continue;
    KVHANDLE record = at->record;
    // Zero marks the entry as taken. What is still non-zero when the drives are done is a file
    // that was not met again, which is how Walk knows that a purge is due.
    at->record = 0;
    return record;
  }
  return 0;
}

KVHANDLE KVFileDataBase::LookUp(const std::string& upperPath) {
  std::string directory, name;
  SplitFilePath(upperPath, directory, name);
  _tagAtom directoryAtom, nameAtom;
  // The texts are looked up, not added, so a query does not fill the atom table. A file on record
  // has atoms for both its directory and its name, so a missing atom already means there is no
  // such file.
  if (atoms_->Find(directory.c_str(), &directoryAtom) != S_OK ||
      atoms_->Find(name.c_str(), &nameAtom) != S_OK) {
    return 0;
  }
  KVHANDLE nameNode = names_->Find(nameAtom);
  return nameNode ? FindOwnFile(directoryAtom, nameNode, false) : 0;
}

KVHANDLE KVFileDataBase::FindFile(const char* path) {
  if (!path || !names_) return 0;
  std::string text(path, strnlen(path, kActionPathSize));
  // The path is tried as given first, which costs no disk access. Records carry the long names, so
  // a path such as "C:\PROGRA~1\A.EXE" is found in the second try, after LongForm has asked the
  // disk.
  if (KVHANDLE found = LookUp(UpperPath(text))) return found;
  std::string longPath;
  if (!LongForm(text, longPath)) return 0;
  return LookUp(UpperPath(longPath));
}

KVHANDLE KVFileDataBase::GiveDirectoryRecord(KVHANDLE node, KVHANDLE parentNode) {
  // A directory met again keeps its record, so that no file list is orphaned.
  if (KVHANDLE existing = directories_->Data(node)) return existing;
  KVHANDLE record = AllocRecord(dirRecords_.get(), _tagDirRecord{parentNode, 0, 0});
  if (!record) return 0;
  // The record is attached to its node before the parent is touched. A drive's root has parent 0
  // and so enters no child list.
  directories_->SetData(node, record);
  if (parentNode) {
    Locked<_tagDirRecord> parent(dirRecords_.get(), directories_->Data(parentNode));
    if (parent) {
      std::unique_ptr<KVList> children =
          Borrow(dirListNodes_.get(), nullHeap_.get(), parent->childDirs);
      if (children->AddHead(node)) parent->childDirs = children->Head();
    }
  }
  return record;
}

// Does two things: it finds or makes the record of the file, then enters it in the list of its
// directory. A name that gets no atom is skipped with success, while a storage failure is returned
// and ends the walk.
LONG KVFileDataBase::AddListedFile(const std::string& upperName, const _tagAtom& directory,
                                   KVHANDLE directoryRecord, uint32_t attributes,
                                   uint32_t size) {
  _tagAtom nameAtom;
  if (atoms_->Add(upperName.c_str(), &nameAtom) != S_OK) return kResultSuccess;   // skipped
  KVHANDLE nameNode = names_->InsertOrFind(nameAtom);
  if (!nameNode) return kResultStorage;
  KVHANDLE record = TakeUnseenFile(directory, nameNode);
  if (record) {
    Locked<_tagFileRecord> r(fileRecords_.get(), record);
    if (!r) return kResultStorage;
    // The file exists after all. Its target is to be looked up afresh, since the walk has cleared
    // the handle; the marks for its kind stay.
    r->dwFlags &= ~(kFileUnseen | kFileTargetResolved);
    if (r->dwSize != size || r->dwAttributes != attributes) {
      r->dwSize = size;
      r->dwAttributes = attributes;
    }
  } else {
    const uint32_t mark = TypeMark(upperName, size);
    record = AllocRecord(fileRecords_.get(), _tagFileRecord{mark, attributes, size, directory,
                                                            nameAtom, nameNode, 0});
    // A new name node holds 0, which makes an empty list; a known one gives the files already
    // recorded under that name.
    BorrowedList files(fileListNodes_.get(), fileRecords_.get(), names_->Data(nameNode));
    if (!record || !files.AddHead(record)) {
      // A name node made for it may be left without records.
      if (record) fileRecords_->Free(record);
      // Tells Walk to run the purge even if no file has gone, so that the empty name node is
      // removed.
      emptyNamesPossible_ = true;
      return kResultStorage;
    }
    // Adding at the head changes the head, so the name node must be given the new one.
    names_->SetData(nameNode, files.Head());
    // ResolveShortcuts looks only at the names noted here.
    if (mark == kFileShortcut) shortcutNames_.insert(nameNode);
  }
  Locked<_tagDirRecord> d(dirRecords_.get(), directoryRecord);
  if (!d) return kResultStorage;
  // Revived records need this as much as new ones, because the walk threw the old directory lists
  // away before it began.
  BorrowedList listed(dirListNodes_.get(), nullHeap_.get(), d->files);
  if (!listed.AddHead(record)) return kResultStorage;
  d->files = listed.Head();
  return kResultSuccess;
}

LONG KVFileDataBase::Walk(Cookie cookie, IKVFileDataBaseSite* site) {
  if (!names_) return kResultNotInitialised;
  if (!site) return kResultNoSite;
  // Every file unseen until listed again; every directory record rebuilt.  The walk finds the
  // record a listed file revives through an index of the unseen records instead of walking
  // the list of its name, which holds every file of that name on every drive.
  unseen_.clear();
  names_->InOrder(
      [&](KVHANDLE nameNode) {
        std::unique_ptr<KVList> files = FilesNamed(nameNode);
        uint32_t order = 0;
        for (KVHANDLE node = files->Head(); node; node = files->Next(node)) {
          KVHANDLE record = files->Item(node);
          Locked<_tagFileRecord> r(fileRecords_.get(), record);
          if (!r) continue;
          r->dwFlags |= kFileUnseen;
          // The record it points to may be purged at the end of this walk, so no target handle is
          // carried over.
          r->hTarget = 0;
          unseen_.push_back({AtomKey(r->directory), nameNode, order++, record});
        }
      },
      [] { return true; });
  // Sorting puts the records of one directory and name side by side, which the binary search in
  // TakeUnseenFile depends on.
  std::sort(unseen_.begin(), unseen_.end());
  walking_ = true;
  // Declared before endOfWalk, so it is destroyed after it: prefetch_ is null again by the time
  // the thread is joined.
  FolderPrefetch prefetch;
  prefetch_ = &prefetch;
  struct EndOfWalk {
    KVFileDataBase* db;
    ~EndOfWalk() {
      db->walking_ = false;
      db->prefetch_ = nullptr;
      // Swapping with an empty vector gives the memory back; clear() would keep it.
      std::vector<UnseenRecord>().swap(db->unseen_);
      db->entered_.clear();
    }
  } endOfWalk{this};
  directories_->InOrder(
      [&](KVHANDLE node) {
        KVHANDLE record = directories_->Data(node);
        if (!record) return;
        _tagDirRecord copy{};
        if (CopyDirRecord(record, copy)) {
          // The chains go first, as their heads are kept in the record about to be freed. The tree
          // node stays with data 0: the walk gives it a new record if it meets the folder, and
          // PurgeDirectories deletes it otherwise.
          FreeChain(dirListNodes_.get(), nullHeap_.get(), copy.childDirs);
          FreeChain(dirListNodes_.get(), nullHeap_.get(), copy.files);
        }
        dirRecords_->Free(record);
        directories_->SetData(node, 0);
      },
      [] { return true; });
  entered_.clear();

  char roots[kActionPathSize] = {};
  uint32_t length = platform::GetLogicalDriveStringsA(sizeof roots, roots);
  // A length that reaches the buffer's size means that the list did not fit, and then no drive is
  // walked.
  if (length >= sizeof roots) length = 0;
  LONG result = kResultSuccess;
  // The roots follow one another, each ending in a zero. For C and D the length is 8: the loop
  // reads "C:\" at 0 and "D:\" at 4, and stops at 8.
  for (const char* root = roots; *root && root < roots + length; root += std::strlen(root) + 1) {
    LONG type = static_cast<LONG>(platform::GetDriveTypeA(root));
    // The files of a drive the site turns down are not listed, so they stay unseen and go with the
    // purge.
    if (site->Query(cookie, kQueryUseDrive, root, type) == S_OK) {
      std::string drive(root, 2);
      site->Status(cookie, kStatusDrive, drive.c_str());
      platform::WalkFolder folder;
      const bool found = platform::OpenWalkFolder(root, folder) == 0;
      // A root that cannot be opened still gets its directory record, but no entries.
      result = WalkDirectory(drive, found ? &folder : nullptr, 0, cookie, site);
    }
    if (result == kResultSuccess && site->QueryContinue(cookie) == 0) result = kResultCancelled;
    // A cancelled or failed walk ends before the purges, so files it did not reach stay on record,
    // marked unseen.
    if (result != kResultSuccess) return result;
  }
  // With every record seen again and no name left without records the purge of the files
  // would change nothing: it is reported and skipped.
  const bool unseenLeft = std::any_of(unseen_.begin(), unseen_.end(),
                                      [](const UnseenRecord& u) { return u.record != 0; });
  if (unseenLeft || emptyNamesPossible_) {
    result = PurgeFiles(cookie, site);
  } else {
    site->Status(cookie, kStatusPurge, "");
  }
  if (result == kResultSuccess) result = PurgeDirectories(cookie, site);
  return result;
}

LONG KVFileDataBase::WalkDirectory(const std::string& path, const platform::WalkFolder* folder,
                                   KVHANDLE parentNode, Cookie cookie,
                                   IKVFileDataBaseSite* site) {
  LONG result = site->QueryContinue(cookie) == 0 ? kResultCancelled : kResultSuccess;
  site->Status(cookie, kStatusDirectory, path.c_str());
  // Device and inode identify the folder itself, whatever path led to it, so that it is not walked
  // twice and a loop ends.
  if (folder) entered_.insert({folder->device, folder->inode});

  _tagAtom atom;
  if (atoms_->Add(UpperPath(path).c_str(), &atom) != S_OK) return kResultStorage;
  KVHANDLE node = directories_->InsertOrFind(atom);
  if (!node) return kResultStorage;
  KVHANDLE record = GiveDirectoryRecord(node, parentNode);
  if (!record) return kResultStorage;

  // D + "\*.*" as the system lists it: nothing in a folder whose path leaves no room for a
  // name.
  std::vector<platform::WalkEntry> entries;
  // A folder that cannot be listed is no failure: it keeps its record, just without files or
  // subfolders.
  if (!folder || !Listable(path) || prefetch_->Take(*folder, entries) != 0) return result;
  // What the walk enters: folders (no blank name, no "." or ".."), not through a symbolic
  // link, whose path fits.
  auto enters = [](const platform::WalkEntry& entry, const std::string& full) {
    const char* name = entry.data.fileName;
    return (entry.data.attributes & platform::kFileAttributeDirectory) && name[0] &&
           !IsBlankName(name) && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           !entry.isLink && full.size() <= kMaxPathText;
  };
  // The folders it will enter are announced, so that their listings are made ahead.
  std::vector<platform::WalkFolder> ahead;
  // Taken from the end, because Expect wants the folder that is entered first to come last.
  for (auto at = entries.rbegin(); at != entries.rend(); ++at) {
    if (!(at->data.attributes & platform::kFileAttributeDirectory)) continue;
    const std::string full = JoinPath(path, at->data.fileName);
    if (enters(*at, full) && Listable(full) && !entered_.count({at->device, at->inode})) {
      ahead.push_back(platform::WalkSubfolder(*folder, *at));
    }
  }
  prefetch_->Expect(ahead);
  // The length of D + "\" + a name, without making the text.
  const size_t joinedBase = path.size() + (!path.empty() && path.back() == '\\' ? 0 : 1);
  // A name that would not fit a path is left out.
  auto fits = [&](const platform::Win32FindData& data) {
    // For "C:\APP" the base is 6 + 1 = 7, so an 8-character name makes a path of 15.
    return joinedBase + strnlen(data.fileName, sizeof data.fileName) <= kMaxPathText;
  };
  // The files are taken in groups: the names of a group upper-cased, and their places in the
  // atom table and the name tree's nodes on the way to them fetched together before the
  // group's first insert.
  std::array<std::string, kNameGroup> upper;
  size_t groupEnd = 0;   // the entries before it are in a group already fetched
  size_t inGroup = 0;
  for (size_t index = 0; index < entries.size(); ++index) {
    const platform::WalkEntry& entry = entries[index];
    const platform::Win32FindData& data = entry.data;
    if (!fits(data)) continue;
    if (data.attributes & platform::kFileAttributeDirectory) {
      const std::string full = JoinPath(path, data.fileName);
      // No folder is entered through a symbolic link, nor twice.
      if (!enters(entry, full)) continue;
      platform::WalkFolder subfolder = platform::WalkSubfolder(*folder, entry);
      if (entered_.count({entry.device, entry.inode})) {
        // It was announced before another entry led to the same folder. Unless it is withdrawn,
        // its listing would wait unread and count against the bound.
        prefetch_->Forget(subfolder.hostPath);
        continue;
      }
      // This folder's node is the parent of the new one. The call has names and counters of its
      // own, so the group fetched here is still good when it returns.
      result = WalkDirectory(full, &subfolder, node, cookie, site);
      if (result != kResultSuccess) break;
      // The subfolder has reported its own path; the site is told that the walk is back in this
      // one.
      site->Status(cookie, kStatusDirectory, path.c_str());
      continue;
    }
    if (index >= groupEnd) {
      std::array<_tagAtom, kNameGroup> keys;
      size_t count = 0;
      for (groupEnd = index; groupEnd < entries.size() && count < kNameGroup; ++groupEnd) {
        const platform::Win32FindData& file = entries[groupEnd].data;
        // These are the tests of the outer loop and must stay the same as those: inGroup counts
        // the files taken, and a difference would pair a name with another file's data. With
        // a.txt, a folder SUB and b.txt the group is A.TXT and B.TXT, and SUB uses no place in it.
        if (!fits(file) || (file.attributes & platform::kFileAttributeDirectory)) continue;
        upper[count] = UpperPath(file.fileName);
        // The index of a text's atom is 0 but where CRCs collide.
        keys[count] = {AtomCrc(upper[count].data(), upper[count].size()), 0};
        ++count;
      }
      // This just brings memory closer. AddListedFile still looks up the real atom, so a wrong
      // index guessed above costs time, not correctness.
      PrefetchAtoms(atoms_.get(), keys.data(), count);
      names_->Prefetch(keys.data(), count);
      inGroup = 0;
    }
    LONG added = AddListedFile(upper[inGroup++], atom, record, data.attributes, data.sizeLow);
    if (added != kResultSuccess) {
      result = added;
      break;
    }
  }
  return result;
}

LONG KVFileDataBase::PurgeFiles(Cookie cookie, IKVFileDataBaseSite* site) {
  if (site) site->Status(cookie, kStatusPurge, "");
  if (!names_) return kResultNotInitialised;
  std::vector<KVHANDLE> emptied;
  names_->InOrder(
      [&](KVHANDLE nameNode) {
        auto files = std::make_unique<KVList>(fileListNodes_.get(), fileRecords_.get());
        files->SetOwnsItems(false);
        files->Attach(names_->Data(nameNode));
        for (KVHANDLE node = files->Head(); node;) {
          // Read before the removal, after which the node can no longer be asked for its
          // successor.
          KVHANDLE next = files->Next(node);
          bool unseen;
          {
            Locked<_tagFileRecord> r(fileRecords_.get(), files->Item(node));
            unseen = r && (r->dwFlags & kFileUnseen);
          }
          // By now the block above has released its lock on the record.
          if (unseen) files->Remove(node);
          node = next;
        }
        // The first node may be among those removed, so the name gets the head as it is now.
        names_->SetData(nameNode, files->Head());
        // The names are collected here and deleted afterwards, so that the tree does not change
        // while it is being traversed.
        if (!files->Head()) emptied.push_back(nameNode);
      },
      [] { return true; });
  for (KVHANDLE node : emptied) {
    names_->Delete(node);
    shortcutNames_.erase(node);
  }
  emptyNamesPossible_ = false;
  return kResultSuccess;
}

LONG KVFileDataBase::PurgeDirectories(Cookie, IKVFileDataBaseSite*) {
  if (!directories_) return kResultNotInitialised;
  std::vector<KVHANDLE> empty;
  directories_->InOrder(
      [&](KVHANDLE node) {
        // A node without a record is a folder the last walk did not meet, or one that
        // ForgetDirectory gave up.
        if (!directories_->Data(node)) empty.push_back(node);
      },
      [] { return true; });
  for (KVHANDLE node : empty) directories_->Delete(node);
  return kResultSuccess;
}

// Sets result just for storage and read-back failures, which make ResolveShortcuts stop. A link
// that cannot be loaded or resolved is left as it was and tried again next time.
void KVFileDataBase::ResolveOne(KVHANDLE record, LONG& result) {
  _tagFileRecord copy{};
  if (!CopyFileRecord(record, copy)) {
    result = kResultStorage;
    return;
  }
  std::string directory, name;
  if (!AtomText(copy.directory, directory) || !AtomText(copy.name, name)) {
    result = kResultReadBack;
    return;
  }
  std::string path = JoinPath(directory, name);

  Ref<com::IShellLinkA> link;
  if (com::CoCreateInstance(com::CLSID_ShellLink, nullptr, com::CLSCTX_INPROC_SERVER,
                            com::IID_IShellLinkA, reinterpret_cast<void**>(link.put())) != S_OK) {
    return;
  }
  Ref<com::IPersistFile> file;
  if (link->QueryInterface(com::IID_IPersistFile, reinterpret_cast<void**>(file.put())) != S_OK) {
    return;
  }
  // One place more than the path has characters, for the terminating zero that a length of -1
  // makes the conversion copy.
  std::u16string wide(path.size() + 1, u'\0');
  platform::MultiByteToWideChar(platform::CP_ACP, 0, path.c_str(), -1, wide.data(),
                                static_cast<int>(wide.size()));
  if (file->Load(wide.c_str(), com::STGM_READ) != S_OK) return;
  if (link->Resolve(nullptr, kResolveFlags) != S_OK) return;

  char text[kActionPathSize] = {};
  KVHANDLE argumentTarget = 0;
  std::string argumentPath;
  if (link->GetArguments(text, sizeof text) == S_OK && text[0] &&
      ExtractDrivePath(text, argumentPath)) {
    argumentTarget = FindFile(argumentPath.c_str());
  }
  KVHANDLE pathTarget = 0;
  platform::Win32FindData data{};
  char target[kActionPathSize] = {};
  if (link->GetPath(target, sizeof target, &data, com::SLGP_SHORTPATH) == S_OK &&
      !(data.attributes & platform::kFileAttributeDirectory) && data.fileName[0] && target[0]) {
    pathTarget = FindFile(target);
    // A target without a drive is taken as relative to the link's working folder: "TOOL.EXE" with
    // "C:\APP" is looked up as "C:\APP\TOOL.EXE".
    if (!pathTarget && !std::strchr(target, ':')) {
      char folder[kActionPathSize] = {};
      if (link->GetWorkingDirectory(folder, sizeof folder) == S_OK && folder[0]) {
        pathTarget = FindFile(JoinPath(folder, target).c_str());
      }
    }
  }
  // A file named in the arguments wins over the program that opens it: for a link that runs an
  // editor with "C:\DOC\A.TXT", the target is A.TXT if that file is on record.
  KVHANDLE found = argumentTarget ? argumentTarget : pathTarget;
  if (!found) return;
  Locked<_tagFileRecord> r(fileRecords_.get(), record);
  if (!r) {
    result = kResultStorage;
    return;
  }
  r->hTarget = found;
  // Set together with a target handle and not otherwise, so a shortcut whose target is not on
  // record comes up again in the next call.
  r->dwFlags |= kFileTargetResolved;
}

LONG KVFileDataBase::ResolveShortcuts(Cookie cookie, IKVFileDataBaseSite* site, bool force) {
  if (site) site->Status(cookie, kStatusResolveShortcuts, "");
  if (!names_) return kResultNotInitialised;
  LONG result = kResultSuccess;
  LONG total = static_cast<LONG>(names_->Count(names_->Root()));
  // With 250 names the step is 2 and every second name is reported; with fewer than 100 it is 0,
  // which stands for reporting each one.
  LONG step = total / 100;
  if (shortcutNames_.empty()) {
    // No name was given a shortcut: no node has work, only the reports are made.
    for (LONG visited = 0; site && visited < total; visited += step == 0 ? 1 : step) {
      site->Progress(cookie, visited, total);
    }
    return result;
  }
  LONG visited = 0;
  names_->InOrder(
      [&](KVHANDLE nameNode) {
        if (site && (step == 0 || visited % step == 0)) site->Progress(cookie, visited, total);
        ++visited;
        // No record of another name has the shortcut mark.
        if (!shortcutNames_.count(nameNode)) return;
        std::unique_ptr<KVList> files = FilesNamed(nameNode);
        for (KVHANDLE node = files->Head(); node; node = files->Next(node)) {
          KVHANDLE record = files->Item(node);
          _tagFileRecord copy{};
          if (!CopyFileRecord(record, copy)) {
            result = kResultStorage;
            continue;
          }
          if (!(copy.dwFlags & kFileShortcut)) continue;
          // Links already resolved are left alone unless the caller forces a new look.
          if (!force && (copy.dwFlags & kFileTargetResolved)) continue;
          ResolveOne(record, result);
        }
      },
      [&] { return result == kResultSuccess; });
  return result;
}

void KVFileDataBase::ForgetFile(const char* path) {
  KVHANDLE record = FindFile(path);
  if (!record) return;
  _tagAtom directory;
  {
    Locked<_tagFileRecord> r(fileRecords_.get(), record);
    if (!r) return;
    // The record is not freed here. It leaves the list of its directory but stays in the list of
    // its name, marked unseen, until PurgeFiles removes it.
    r->dwFlags |= kFileUnseen;
    r->dwFlags &= ~kFileTargetResolved;
    r->hTarget = 0;
    directory = r->directory;
  }
  KVHANDLE node = directories_->Find(directory);
  Locked<_tagDirRecord> d(dirRecords_.get(), directories_->Data(node));
  if (!d) return;
  std::unique_ptr<KVList> files = Borrow(dirListNodes_.get(), nullHeap_.get(), d->files);
  if (KVHANDLE listed = files->FindItem(record)) files->Remove(listed);
  // If the removed node was the first, the stored head would otherwise name a node that is gone.
  d->files = files->Head();
}

void KVFileDataBase::AddFile(const char* path, const platform::Win32FindData& data) {
  if (!path || !names_ || FindFile(path)) return;
  std::string directory, name;
  SplitFilePath(UpperPath(std::string(path, strnlen(path, kActionPathSize))), directory, name);
  _tagAtom directoryAtom, nameAtom;
  // A file is added only where its name already has an atom and its directory a record. In other
  // cases nothing is changed and the caller is not told.
  if (atoms_->Find(directory.c_str(), &directoryAtom) != S_OK ||
      atoms_->Find(name.c_str(), &nameAtom) != S_OK) {
    return;
  }
  KVHANDLE directoryNode = directories_->Find(directoryAtom);
  KVHANDLE record = directoryNode ? directories_->Data(directoryNode) : 0;
  if (!record) return;
  AddListedFile(name, directoryAtom, record, data.attributes, data.sizeLow);
}

void KVFileDataBase::ForgetDirectory(const char* path) {
  if (!path || !names_) return;
  _tagAtom atom;
  // The path is looked up as it stands, so the caller must pass it in the stored form, upper-cased
  // and without a trailing backslash.
  if (atoms_->Find(path, &atom) != S_OK) return;
  KVHANDLE node = directories_->Find(atom);
  KVHANDLE record = node ? directories_->Data(node) : 0;
  _tagDirRecord copy{};
  // A directory that still has files or subfolders is kept, as their records refer to it.
  if (!record || !CopyDirRecord(record, copy) || copy.files || copy.childDirs) return;
  if (copy.parentNode) {
    Locked<_tagDirRecord> parent(dirRecords_.get(), directories_->Data(copy.parentNode));
    if (parent) {
      std::unique_ptr<KVList> children =
          Borrow(dirListNodes_.get(), nullHeap_.get(), parent->childDirs);
      // Unlinked from its parent first, so that the child list does not lead to a directory
      // without a record.
      if (KVHANDLE listed = children->FindItem(node)) children->Remove(listed);
      parent->childDirs = children->Head();
    }
  }
  dirRecords_->Free(record);
  // The node itself stays in the tree with data 0, until PurgeDirectories deletes it or
  // AddDirectory gives it a new record.
  directories_->SetData(node, 0);
}

void KVFileDataBase::AddDirectory(const char* path) {
  if (!path || !names_) return;
  std::string upper = UpperPath(std::string(path, strnlen(path, kActionPathSize)));
  while (upper.size() > 2 && upper.back() == '\\') upper.pop_back();
  size_t slash = upper.find('\\');
  _tagAtom atom;
  // The drive must be known already; a path on any other drive is ignored.
  if (atoms_->Find(upper.substr(0, slash).c_str(), &atom) != S_OK) return;
  KVHANDLE parent = 0;
  // Each prefix is made in turn, so that every folder has its parent on record before it. "C:\A\B"
  // gives "C:", "C:\A" and "C:\A\B"; for the last one the search finds no further backslash, and
  // the whole text is used.
  for (size_t end = slash; ; end = upper.find('\\', end + 1)) {
    std::string prefix = upper.substr(0, end);
    if (atoms_->Add(prefix.c_str(), &atom) != S_OK) return;
    KVHANDLE node = directories_->InsertOrFind(atom);
    if (!node || !GiveDirectoryRecord(node, parent)) return;
    parent = node;
    if (end == std::string::npos) break;
  }
}

void KVFileDataBase::ClearTarget(const char* path) {
  Locked<_tagFileRecord> r(fileRecords_.get(), FindFile(path));
  if (!r) return;
  // The file stays on record and in its directory. If it is a shortcut, the next ResolveShortcuts
  // looks for its target again.
  r->dwFlags &= ~kFileTargetResolved;
  r->hTarget = 0;
}

}  // namespace kvutil
