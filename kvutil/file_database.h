// The file database behind KVFileDataBase: a record per directory and file of the drives the
// client accepts, addressed by handle, with the texts in an atom table.
#pragma once
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kvutil/paths.h"
#include "kvutil/storage.h"
#include "platform/winfile.h"

namespace kvutil {

// dwFlags of a file record: one type mark in the low byte, state marks in the high byte.
constexpr uint32_t kFileShortcut = 0x10;
constexpr uint32_t kFileIni = 0x20;
constexpr uint32_t kFilePif = 0x40;
constexpr uint32_t kFileSetupTable = 0x80;
constexpr uint32_t kFileTargetResolved = 0x40000000;
constexpr uint32_t kFileUnseen = 0x80000000;

struct _tagFileRecord {
  uint32_t dwFlags;
  uint32_t dwAttributes;
  uint32_t dwSize;
  _tagAtom directory;
  _tagAtom name;
  KVHANDLE hNameNode;
  KVHANDLE hTarget;
};

struct _tagDirRecord {
  KVHANDLE parentNode;   // tree node of the parent directory; 0 for a drive's root
  KVHANDLE childDirs;    // chain of the child directories' tree nodes
  KVHANDLE files;        // chain of the directory's file records
};

// The resolution flags of shortcuts: no window, no user interface, 10 ms.
constexpr DWORD kResolveFlags = 0xA0001;


class FolderPrefetch;

class KVFileDataBase final : public IKVFileDataBase, public com::ISupportErrorInfo {
 public:
  KVFileDataBase();

  // IUnknown
  HRESULT QueryInterface(const com::IID& iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IDispatch: the type library describes no parameters.
  HRESULT GetTypeInfoCount(uint32_t*) override { return com::DispatchNotImplemented(); }
  HRESULT GetTypeInfo(uint32_t, uint32_t, void**) override { return com::DispatchNotImplemented(); }
  HRESULT GetIDsOfNames(const com::IID&, com::OLECHAR**, uint32_t, uint32_t, LONG*) override {
    return com::DispatchNotImplemented();
  }
  HRESULT Invoke(LONG, const com::IID&, uint32_t, uint16_t, void*, void*, void*,
                 uint32_t*) override {
    return com::DispatchNotImplemented();
  }
  // IKVFileDataBase
  HRESULT InitNew() override;
  HRESULT Update(Cookie cookie, IKVFileDataBaseSite* site) override;
  HRESULT ScanForMove(Cookie cookie, IKVFileDataBaseSite* site, char** paths, LONG count,
                      IKVActionList* actions) override;
  HRESULT PerformMoveActions(Cookie cookie, IKVFileDataBaseSite* site, LONG bDoIt,
                             char* baseDir, IKVActionList* actions,
                             IKVActionList* results) override;
  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(const com::IID& iid) override;

  // The database.
  bool Initialised() const { return names_ != nullptr; }
  KVHANDLE FindFile(const char* path);
  bool IsAncestor(KVHANDLE candidate, KVHANDLE node) const;
  bool CopyFileRecord(KVHANDLE record, _tagFileRecord& out) const;
  bool CopyDirRecord(KVHANDLE record, _tagDirRecord& out) const;
  std::unique_ptr<KVList> ChildDirectories(const _tagDirRecord& record) const;
  std::unique_ptr<KVList> DirectoryFiles(const _tagDirRecord& record) const;
  std::unique_ptr<KVList> FilesNamed(KVHANDLE nameNode) const;
  LONG Walk(Cookie cookie, IKVFileDataBaseSite* site);
  LONG ResolveShortcuts(Cookie cookie, IKVFileDataBaseSite* site, bool force);
  LONG PurgeFiles(Cookie cookie, IKVFileDataBaseSite* site);
  LONG PurgeDirectories(Cookie cookie, IKVFileDataBaseSite* site);
  void ForgetFile(const char* path);
  void AddFile(const char* path, const platform::Win32FindData& data);
  void ForgetDirectory(const char* path);
  void AddDirectory(const char* path);
  void ClearTarget(const char* path);

  // The text of an atom (false when it cannot be read back).
  bool AtomText(const _tagAtom& atom, std::string& text) const;
  const KVTree* NameTree() const { return names_.get(); }
  const KVTree* DirectoryTree() const { return directories_.get(); }
  IKVHandleHeap* FileRecordHeap() const { return fileRecords_.get(); }
  IKVHandleHeap* DirRecordHeap() const { return dirRecords_.get(); }
  IKVAtomTable* Atoms() const { return atoms_.get(); }
  // The system folders noted by InitNew ((0, 0) when not determined).
  _tagAtom windowsFolder{}, programFilesFolder{}, bootFolder{}, moduleFolder{};

 private:
  friend struct WorkerAccess;
  ~KVFileDataBase();
  void FreeStorage();
  void NoteSystemFolders();
  LONG WalkDirectory(const std::string& path, const platform::WalkFolder* folder,
                     KVHANDLE parentNode, Cookie cookie, IKVFileDataBaseSite* site);
  // Adds one listed file to the database under a directory; a DatabaseResult.
  LONG AddListedFile(const std::string& upperName, const _tagAtom& directory,
                     KVHANDLE directoryRecord, uint32_t attributes, uint32_t size);
  // A new zeroed directory record in a node (the node's record when it has one), listed in
  // its parent's child directories; 0 on failure.
  KVHANDLE GiveDirectoryRecord(KVHANDLE node, KVHANDLE parentNode);
  void ResolveOne(KVHANDLE record, LONG& result);
  KVHANDLE LookUp(const std::string& upperPath);
  KVHANDLE FindOwnFile(const _tagAtom& directory, KVHANDLE nameNode, bool unseenOnly);
  // The unseen record of a name in a directory that a listed file revives (0: none); during a
  // walk from the walk's index.
  KVHANDLE TakeUnseenFile(const _tagAtom& directory, KVHANDLE nameNode);
  // The files of a folder whose name nodes the walk fetches together.
  static constexpr size_t kNameGroup = 16;
  static uint64_t AtomKey(const _tagAtom& atom) {
    return (uint64_t{atom.dwCrc} << 16) | static_cast<uint16_t>(atom.nIndex);
  }

  std::atomic<ULONG> refs_{1};
  std::atomic<bool> busy_{false};
  Ref<IKVHandleHeap> nameNodes_, fileListNodes_, fileRecords_, directoryNodes_, dirRecords_,
      dirListNodes_, nullHeap_, listHeap_;
  Ref<IKVAtomTable> atoms_;
  std::unique_ptr<KVTree> names_;
  std::unique_ptr<KVTree> directories_;
  // Host identities of the directories entered by the running walk.
  std::set<std::pair<uint64_t, uint64_t>> entered_;
  // The records the running walk may revive, in the order of their names' lists.
  struct UnseenRecord {
    uint64_t directory;   // AtomKey of the record's directory
    KVHANDLE nameNode;
    uint32_t order;       // place in the name's list
    KVHANDLE record;      // 0 once revived
    bool operator<(const UnseenRecord& other) const {
      if (directory != other.directory) return directory < other.directory;
      if (nameNode != other.nameNode) return nameNode < other.nameNode;
      return order < other.order;
    }
  };
  std::vector<UnseenRecord> unseen_;
  bool walking_ = false;
  FolderPrefetch* prefetch_ = nullptr;   // the running walk's
  // The name nodes that were given a record with the shortcut mark: only their lists hold
  // shortcuts (a node purged since may still be named).
  std::unordered_set<KVHANDLE> shortcutNames_;
  // Whether a name node may have been left without records (a record that could not be made
  // under a new node); the next purge of the files removes it.
  bool emptyNamesPossible_ = false;
};

// The class factories of the module.
HRESULT CreateFileDataBase(const com::IID& iid, void** object);
HRESULT CreateActionList(const com::IID& iid, void** object);

}  // namespace kvutil
