// Storage of the file database: handle heaps, the atom table, lists and trees of handles, the
// path substitution array and the mapped file.  A handle is a nonzero 32-bit table index (0
// names nothing); records are reached by locking their handle around each access.  None of
// these objects locks anything: each belongs to one database, scan or action list.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kvutil/kvutil.h"

namespace kvutil {

using KVHANDLE = uint32_t;

// The module's count of live objects and running workers.
std::atomic<LONG>& ModuleCount();

class IKVHandleHeap : public com::IUnknown {
 public:
  virtual HRESULT Alloc(ULONG size, KVHANDLE* handle) = 0;
  virtual HRESULT Free(KVHANDLE handle) = 0;
  virtual HRESULT Lock(KVHANDLE handle, void** pointer) = 0;
  virtual HRESULT Unlock(KVHANDLE handle) = 0;
  virtual LONG IsInvalid(KVHANDLE handle) = 0;
  virtual HRESULT Hint(ULONG typicalSize) = 0;
};

// The largest block a KVLocalHeap gives (its sizes are 16-bit quantities).
constexpr ULONG kMaxLocalBlock = 0xFFFF;

// Factories; each returns the heap with one reference, or null.
IKVHandleHeap* CreateKVLocalHeap();
IKVHandleHeap* CreateKVNullHeap();
IKVHandleHeap* CreateKVListHeap(IKVHandleHeap* nodeHeap, IKVHandleHeap* itemHeap);

// An owned reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) : p_(adopted) {}
  Ref(const Ref& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Ref& operator=(Ref other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    *this = Ref();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// A record locked for the life of the object; get() is null when the lock failed.
template <class T>
class Locked {
 public:
  Locked(IKVHandleHeap* heap, KVHANDLE handle) : heap_(heap), handle_(handle) {
    void* pointer = nullptr;
    if (handle && heap && heap->Lock(handle, &pointer) == com::S_OK) p_ = static_cast<T*>(pointer);
  }
  ~Locked() {
    if (p_) heap_->Unlock(handle_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  IKVHandleHeap* heap_;
  KVHANDLE handle_;
  T* p_ = nullptr;
};

// A new block of a heap holding a copy of `record`; 0 when it cannot be had.
template <class Record>
KVHANDLE AllocRecord(IKVHandleHeap* heap, const Record& record) {
  KVHANDLE handle = 0;
  if (!heap || heap->Alloc(sizeof(Record), &handle) != com::S_OK) return 0;
  {
    Locked<Record> r(heap, handle);
    if (r) {
      *r.get() = record;
      return handle;
    }
  }
  heap->Free(handle);
  return 0;
}

// ---- Atoms ---------------------------------------------------------------------------------

struct _tagAtom {
  uint32_t dwCrc;
  int16_t nIndex;
};
inline bool operator==(const _tagAtom& a, const _tagAtom& b) {
  return a.dwCrc == b.dwCrc && a.nIndex == b.nIndex;
}
// Atom order: the CRC, then the index as an unsigned 16-bit number.
int CompareAtoms(const _tagAtom& a, const _tagAtom& b);

// CRC-32 of IEEE 802.3 as the atom table takes it (zlib's crc32 started from all ones).
uint32_t AtomCrc(const char* text, size_t length);

class IKVAtomTable : public com::IUnknown {
 public:
  virtual HRESULT Add(const char* text, _tagAtom* atom) = 0;
  virtual HRESULT Find(const char* text, _tagAtom* atom) = 0;
  virtual HRESULT GetString(ULONG crc, short index, char* buffer, ULONG* size) = 0;
  virtual HRESULT Reserved(void* argument) = 0;
};
IKVAtomTable* CreateKVAtomTable();
// Asks for the places where a table made by CreateKVAtomTable looks up the atoms' CRCs to be
// fetched ahead of the look-ups (nothing for a table of another kind).
void PrefetchAtoms(IKVAtomTable* table, const _tagAtom* atoms, size_t count);

// ---- Lists ---------------------------------------------------------------------------------

class KVList {
 public:
  // itemHeap null: the items live in the node heap.
  KVList(IKVHandleHeap* nodeHeap, IKVHandleHeap* itemHeap = nullptr);
  virtual ~KVList();
  KVList(const KVList&) = delete;
  KVList& operator=(const KVList&) = delete;

  KVHANDLE Attach(KVHANDLE head);   // returns the old head
  KVHANDLE Head() const { return head_; }
  KVHANDLE AddHead(KVHANDLE item);  // the new node, or 0
  void Remove(KVHANDLE node);
  KVHANDLE Next(KVHANDLE node) const;
  KVHANDLE Prev(KVHANDLE node) const;
  KVHANDLE Item(KVHANDLE node) const;
  void SetItem(KVHANDLE node, KVHANDLE item);
  KVHANDLE FindItem(KVHANDLE item) const;
  ULONG Count() const;
  KVHANDLE Tail() const;
  void Clear();
  void SetOwnsItems(bool owns) { ownsItems_ = owns; }

 private:
  KVHANDLE head_ = 0;
  Ref<IKVHandleHeap> nodeHeap_;
  Ref<IKVHandleHeap> itemHeap_;
  bool ownsItems_ = true;
};

// Frees a whole chain: its nodes from nodeHeap, its items from itemHeap.
void FreeChain(IKVHandleHeap* nodeHeap, IKVHandleHeap* itemHeap, KVHANDLE head);

// ---- Trees ---------------------------------------------------------------------------------

class KVLocalHeap;

struct _tagTreeNode {
  _tagAtom key;
  KVHANDLE data;
  KVHANDLE smaller;
  KVHANDLE greater;
};

class KVTree {
 public:
  // dataHeap null: the data lives in the node heap.
  KVTree(IKVHandleHeap* nodeHeap, IKVHandleHeap* dataHeap = nullptr);
  ~KVTree();
  KVTree(const KVTree&) = delete;
  KVTree& operator=(const KVTree&) = delete;

  KVHANDLE InsertOrFind(const _tagAtom& key);   // 0 when a node cannot be made
  // Brings the nodes that a descent to each of the keys visits into the cache, the descents
  // side by side, so that finds and inserts of those keys right after wait for the memory
  // once instead of once per level.  Changes nothing; returns the nodes visited.
  size_t Prefetch(const _tagAtom* keys, size_t count) const;
  KVHANDLE Find(const _tagAtom& key) const;
  ULONG Count(KVHANDLE node) const;
  void Delete(KVHANDLE node);
  void FreeAll();
  // Forgets every node without freeing it: for a tree whose heaps go with it, which frees
  // their blocks at once instead of one by one.
  void Abandon() {
    root_ = 0;
    size_ = 0;
  }

  KVHANDLE Root() const { return root_; }
  bool Key(KVHANDLE node, _tagAtom& key) const;
  KVHANDLE Data(KVHANDLE node) const;
  void SetData(KVHANDLE node, KVHANDLE data);
  KVHANDLE Smaller(KVHANDLE node) const;
  KVHANDLE Greater(KVHANDLE node) const;
  IKVHandleHeap* NodeHeap() const { return nodeHeap_.get(); }
  IKVHandleHeap* DataHeap() const { return dataHeap_.get(); }
  KVLocalHeap* LocalNodes() const { return localNodes_; }

  // Visits the nodes in key order; after each visit, `keepGoing` decides whether the greater
  // subtree of that node is visited (the nodes above it still are).
  template <class Visit, class KeepGoing>
  void InOrder(Visit visit, KeepGoing keepGoing) const {
    std::vector<KVHANDLE> stack;
    auto pushSmaller = [&](KVHANDLE node) {
      for (; node; node = Smaller(node)) stack.push_back(node);
    };
    pushSmaller(root_);
    while (!stack.empty()) {
      KVHANDLE node = stack.back();
      stack.pop_back();
      visit(node);
      if (keepGoing()) pushSmaller(Greater(node));
    }
  }

 private:
  KVHANDLE root_ = 0;
  ULONG size_ = 0;   // the nodes under the root, so that counting the whole tree visits none
  Ref<IKVHandleHeap> nodeHeap_;
  Ref<IKVHandleHeap> dataHeap_;
  // The node heap when it is a KVLocalHeap, whose nodes are read and linked in place instead
  // of under a lock each (a descent visits a node of every level).
  KVLocalHeap* localNodes_ = nullptr;
};

// ---- Path substitutions and mapped files ---------------------------------------------------

struct PathSubstitution {
  char newLong[kActionPathSize];
  char oldLong[kActionPathSize];
  char oldLongUpper[kActionPathSize];
  char newShort[kActionPathSize];
  char oldShort[kActionPathSize];
  char oldShortUpper[kActionPathSize];
};

class PathSubstitutionArray {
 public:
  PathSubstitutionArray() = default;
  ~PathSubstitutionArray();
  PathSubstitutionArray(const PathSubstitutionArray&) = delete;
  PathSubstitutionArray& operator=(const PathSubstitutionArray&) = delete;

  // False when memory runs out (the array is then unchanged).
  bool SetSize(size_t size, size_t growBy = 0);
  size_t GetSize() const { return size_; }
  size_t Capacity() const { return capacity_; }
  PathSubstitution& operator[](size_t index) { return data_[index]; }

 private:
  PathSubstitution* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t growBy_ = 0;
};

class KVMappedFile {
 public:
  KVMappedFile() = default;
  ~KVMappedFile();
  KVMappedFile(const KVMappedFile&) = delete;
  KVMappedFile& operator=(const KVMappedFile&) = delete;

  // Windows paths; 1 on success, 0 on failure.
  int OpenExisting(const char* path, uint32_t size, bool readOnly);
  int Create(const char* path, uint32_t size);
  void* View() const { return view_; }
  void Close();

 private:
  int Map(const std::string& hostPath, int flags, uint32_t size, bool readOnly);
  void* view_ = nullptr;
  int fd_ = -1;
  size_t length_ = 0;
};

}  // namespace kvutil
