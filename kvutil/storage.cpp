#include "kvutil/storage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KV_ASAN 1
#endif
#ifdef KV_ASAN
#include <sanitizer/asan_interface.h>
#define KV_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define KV_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define KV_POISON(address, size) ((void)(address), (void)(size))
#define KV_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

#include "platform/winfile.h"

namespace kvutil {

using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_NOTIMPL;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::IID;
using com::S_OK;

std::atomic<LONG>& ModuleCount() {
  static std::atomic<LONG> count{0};
  return count;
}

namespace {

// The module's in-process objects: each live one counts once in the module's count.
template <class Itf>
class InProcessObject : public com::SingleInterfaceObject<Itf> {
 public:
  explicit InProcessObject(const IID& iid) : com::SingleInterfaceObject<Itf>(iid) {
    ModuleCount().fetch_add(1);
  }
  ~InProcessObject() override { ModuleCount().fetch_sub(1); }
};

// Asks the processor to fetch the line of `place` ahead of its use.
template <class T>
inline void FetchAhead(const T& place) {
#if defined(__x86_64__) || defined(__i386__)
  // The builtin can be dropped by the optimiser in a loop that reads the place later.
  asm volatile("prefetcht0 %0" : : "m"(place));
#else
  __builtin_prefetch(&place);
#endif
}

}  // namespace

// Blocks live in slots of a table that grows a page at a time and never moves, so that a
// locked block stays where it is while others come and go.  A block of up to kInlineBytes
// (every record of the file database) lies in its slot, a larger one in an allocation of its
// own: the records of a database lie close together, and a lock is one look at the table.
class KVLocalHeap final : public InProcessObject<IKVHandleHeap> {
 public:
  KVLocalHeap() : InProcessObject(IID_IKVHandleHeap) {}
  ~KVLocalHeap() override {
    for (uint32_t index = 0; outside_ > 0 && index < used_; ++index) {
      Slot& slot = SlotAt(index);
      if (slot.live && slot.size > kInlineBytes) {
        std::free(Outside(slot));
        --outside_;
      }
    }
    for (auto& page : pages_) KV_UNPOISON(page.get(), sizeof(Slot) * kSlotsPerPage);
  }
  HRESULT Alloc(ULONG size, KVHANDLE* handle) override {
    if (!handle) return E_POINTER;
    *handle = 0;
    // Sizes are 16-bit: a larger request is refused, never cut.
    if (size > kMaxLocalBlock) return E_OUTOFMEMORY;
    if (size == 0) size = 1;
    uint8_t* outside = nullptr;
    if (size > kInlineBytes) {
      outside = static_cast<uint8_t*>(std::calloc(1, size));
      if (!outside) return E_OUTOFMEMORY;
    }
    uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else if (!Grow(index)) {
      std::free(outside);
      return E_OUTOFMEMORY;
    }
    Slot& slot = SlotAt(index);
    KV_UNPOISON(slot.inside, kInlineBytes);
    std::memset(slot.inside, 0, kInlineBytes);
    if (outside) {
      std::memcpy(slot.inside, &outside, sizeof outside);
      ++outside_;
    }
    slot.live = 1;
    slot.size = static_cast<uint16_t>(size);
    slot.locks = 0;
    *handle = index + 1;
    return S_OK;
  }
  HRESULT Free(KVHANDLE handle) override {
    Slot* slot = Find(handle);
    if (!slot) return E_FAIL;
    if (slot->size > kInlineBytes) {
      std::free(Outside(*slot));
      --outside_;
    }
    slot->live = 0;
    slot->size = 0;
    slot->locks = 0;
    // A block used after it went is caught in the sanitized builds.
    KV_POISON(slot->inside, kInlineBytes);
    try {
      free_.push_back(handle - 1);
    } catch (const std::bad_alloc&) {
      // The slot is simply not reused.
    }
    return S_OK;
  }
  HRESULT Lock(KVHANDLE handle, void** pointer) override {
    if (!pointer) return E_POINTER;
    *pointer = nullptr;
    Slot* slot = Find(handle);
    if (!slot || slot->locks == kMaxLocks) return E_FAIL;
    ++slot->locks;
    *pointer = slot->size > kInlineBytes ? Outside(*slot) : slot->inside;
    return S_OK;
  }
  HRESULT Unlock(KVHANDLE handle) override {
    Slot* slot = Find(handle);
    if (!slot || slot->locks == 0) return E_FAIL;
    return --slot->locks > 0 ? S_OK : E_FAIL;
  }
  LONG IsInvalid(KVHANDLE handle) override { return Find(handle) ? 0 : 1; }
  HRESULT Hint(ULONG) override { return E_NOTIMPL; }

  // Asks the processor to fetch a block's slot (an inline block) ahead of its use.
  void Prefetch(KVHANDLE handle) const {
    if (handle == 0 || handle > used_) return;
    FetchAhead(pages_[(handle - 1) / kSlotsPerPage][(handle - 1) % kSlotsPerPage]);
  }

  // The block of a live handle in place, or null where Lock would fail: for this file's
  // structures that would lock a block only to read or change it at once.
  void* At(KVHANDLE handle) {
    Slot* slot = Find(handle);
    if (!slot || slot->locks == kMaxLocks) return nullptr;
    return slot->size > kInlineBytes ? Outside(*slot) : slot->inside;
  }

 private:
  // Every record of the file database fits a slot; texts of up to 9 characters do too.
  static constexpr uint32_t kInlineBytes = 20;
  static constexpr uint32_t kSlotsPerPage = 256;
  static constexpr uint32_t kMaxLocks = 0x7FFF;
  struct Slot {
    uint32_t live : 1;
    uint32_t locks : 15;
    uint32_t size : 16;                   // bytes asked for
    alignas(4) uint8_t inside[kInlineBytes];   // the block, or where a larger one lies
  };
  static_assert(sizeof(Slot) == 24);
  static uint8_t* Outside(const Slot& slot) {
    uint8_t* outside;
    std::memcpy(&outside, slot.inside, sizeof outside);
    return outside;
  }
  Slot& SlotAt(uint32_t index) { return pages_[index / kSlotsPerPage][index % kSlotsPerPage]; }
  Slot* Find(KVHANDLE handle) {
    if (handle == 0 || handle > used_) return nullptr;
    Slot& slot = SlotAt(handle - 1);
    return slot.live ? &slot : nullptr;
  }
  // A slot never handed out; false when no more can be had.
  bool Grow(uint32_t& index) {
    if (used_ >= UINT32_MAX - 1) return false;
    if (used_ == pages_.size() * kSlotsPerPage) {
      std::unique_ptr<Slot[]> page(new (std::nothrow) Slot[kSlotsPerPage]());
      if (!page) return false;
      try {
        pages_.push_back(std::move(page));
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    index = used_++;
    return true;
  }
  std::vector<std::unique_ptr<Slot[]>> pages_;
  uint32_t used_ = 0;   // slots handed out so far
  uint32_t outside_ = 0;   // live blocks that lie outside their slots
  std::vector<uint32_t> free_;
};

namespace {

// A record for a moment: in place in a KVLocalHeap (`local`), else locked in `heap`; get() is
// null where a lock would fail.
template <class T>
class InPlace {
 public:
  InPlace(IKVHandleHeap* heap, KVLocalHeap* local, KVHANDLE handle)
      : locked_(local ? nullptr : heap, handle),
        p_(local ? static_cast<T*>(local->At(handle)) : locked_.get()) {}
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  Locked<T> locked_;   // locks nothing for a KVLocalHeap
  T* p_;
};

class KVNullHeap final : public InProcessObject<IKVHandleHeap> {
 public:
  KVNullHeap() : InProcessObject(IID_IKVHandleHeap) {}
  HRESULT Alloc(ULONG, KVHANDLE* handle) override {
    if (handle) *handle = 0;
    return E_OUTOFMEMORY;
  }
  HRESULT Free(KVHANDLE) override { return S_OK; }
  HRESULT Lock(KVHANDLE, void** pointer) override {
    if (pointer) *pointer = nullptr;
    return E_FAIL;
  }
  HRESULT Unlock(KVHANDLE) override { return S_OK; }
  LONG IsInvalid(KVHANDLE) override { return 0; }
  HRESULT Hint(ULONG) override { return E_NOTIMPL; }
};

class KVListHeap final : public InProcessObject<IKVHandleHeap> {
 public:
  KVListHeap(IKVHandleHeap* nodeHeap, IKVHandleHeap* itemHeap)
      : InProcessObject(IID_IKVHandleHeap), nodeHeap_(nodeHeap), itemHeap_(itemHeap) {
    nodeHeap->AddRef();
    itemHeap->AddRef();
  }
  HRESULT Alloc(ULONG, KVHANDLE* handle) override {
    if (handle) *handle = 0;
    return E_NOTIMPL;
  }
  // The handle is the head of a list chain: every node and item goes.
  HRESULT Free(KVHANDLE head) override {
    FreeChain(nodeHeap_.get(), itemHeap_.get(), head);
    return S_OK;
  }
  HRESULT Lock(KVHANDLE, void** pointer) override {
    if (pointer) *pointer = nullptr;
    return E_NOTIMPL;
  }
  HRESULT Unlock(KVHANDLE) override { return E_NOTIMPL; }
  LONG IsInvalid(KVHANDLE) override { return E_NOTIMPL; }
  HRESULT Hint(ULONG) override { return E_NOTIMPL; }

 private:
  Ref<IKVHandleHeap> nodeHeap_;
  Ref<IKVHandleHeap> itemHeap_;
};

// ---- Atom table ----------------------------------------------------------------------------

// A text's place in the table: its offset in the table's blocks plus 1 (0 names none).
using TextRef = uint32_t;

struct AtomText {
  TextRef next;   // the next text of the same CRC
  uint32_t length;
  char text[1];
};
constexpr uint32_t kAtomTextHeader = offsetof(AtomText, text);
constexpr uint32_t kAtomTextSlack = 11;   // the block is this much longer than the text

class KVAtomTable final : public InProcessObject<IKVAtomTable> {
 public:
  KVAtomTable() : InProcessObject(IID_IKVAtomTable) {}

  HRESULT Add(const char* text, _tagAtom* atom) override { return Look(text, atom, true); }
  HRESULT Find(const char* text, _tagAtom* atom) override { return Look(text, atom, false); }

  HRESULT GetString(ULONG crc, short index, char* buffer, ULONG* size) override {
    if (!buffer || !size || *size == 0) return E_INVALIDARG;
    const CrcSlot* found = FindCrc(crc);
    if (!found) return E_FAIL;
    TextRef record = found->firstText;
    for (int i = 0; record && i < static_cast<uint16_t>(index); ++i) record = TextAt(record)->next;
    if (!record) return E_FAIL;
    const AtomText* t = TextAt(record);
    uint32_t n = t->length;
    if (n < *size) {
      std::memcpy(buffer, t->text, n);
      buffer[n] = 0;
      *size = n + 1;
    } else {
      std::memcpy(buffer, t->text, *size - 1);
      buffer[*size - 1] = 0;
    }
    return S_OK;
  }
  HRESULT Reserved(void*) override { return E_NOTIMPL; }

  // Asks for the CRC's slot to be fetched ahead of a look-up.
  void Prefetch(uint32_t crc) const {
    if (!slots_.empty()) FetchAhead(slots_[Home(crc)]);
  }

 private:
  // The texts of one CRC: a slot of an open-addressed table (linear probing, at most half
  // full), so that an atom is found with a look or two instead of a descent through a tree.
  // Atoms are never removed.
  struct CrcSlot {
    uint32_t crc;
    TextRef firstText;   // 0: the slot is free (a stored CRC always has a text)
  };
  static constexpr size_t kFirstSlots = 1024;

  size_t Home(uint32_t crc) const {
    // The CRC's bits are well mixed already; a multiply spreads runs of close values.
    return static_cast<size_t>((crc * 0x9E3779B1u) >> 7) & (slots_.size() - 1);
  }
  const CrcSlot* FindCrc(uint32_t crc) const {
    if (slots_.empty()) return nullptr;
    for (size_t at = Home(crc);; at = (at + 1) & (slots_.size() - 1)) {
      const CrcSlot& slot = slots_[at];
      if (!slot.firstText) return nullptr;
      if (slot.crc == crc) return &slot;
    }
  }
  // The slot of a CRC not stored yet; false when the table cannot grow.
  bool NewCrc(uint32_t crc, CrcSlot** made) {
    if ((stored_ + 1) * 2 > slots_.size()) {
      std::vector<CrcSlot> grown;
      try {
        grown.assign(slots_.empty() ? kFirstSlots : slots_.size() * 2, CrcSlot{0, 0});
      } catch (const std::bad_alloc&) {
        return false;
      }
      grown.swap(slots_);
      for (const CrcSlot& old : grown) {
        if (!old.firstText) continue;
        size_t at = Home(old.crc);
        while (slots_[at].firstText) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = old;
      }
    }
    size_t at = Home(crc);
    while (slots_[at].firstText) at = (at + 1) & (slots_.size() - 1);
    slots_[at].crc = crc;
    *made = &slots_[at];
    return true;
  }

  HRESULT Look(const char* text, _tagAtom* atom, bool add) {
    if (!text || !atom) return E_INVALIDARG;
    size_t n = std::strlen(text);
    if (n > kMaxLocalBlock) return add ? E_OUTOFMEMORY : E_FAIL;
    uint32_t crc = AtomCrc(text, n);
    // Walk the chain of texts that share the CRC.
    const CrcSlot* found = FindCrc(crc);
    TextRef record = found ? found->firstText : 0;
    AtomText* last = nullptr;
    int16_t position = 0;
    while (record) {
      AtomText* t = TextAt(record);
      if (t->length == n && std::memcmp(t->text, text, n) == 0) {
        *atom = {crc, position};
        return S_OK;
      }
      last = t;
      record = t->next;
      ++position;
    }
    if (!add) return E_FAIL;
    CrcSlot* slot = nullptr;
    if (n + kAtomTextSlack > kMaxLocalBlock || (!last && !NewCrc(crc, &slot))) {
      return E_OUTOFMEMORY;
    }
    const TextRef fresh = NewText(text, n);
    if (!fresh) return E_OUTOFMEMORY;   // a CRC's slot without a text stays free
    if (last) {
      last->next = fresh;
    } else {
      slot->firstText = fresh;
      ++stored_;
    }
    *atom = {crc, position};
    return S_OK;
  }

  AtomText* TextAt(TextRef ref) {
    const size_t offset = ref - 1;
    return reinterpret_cast<AtomText*>(blocks_[offset / kTextBlock].get() + offset % kTextBlock);
  }
  // A copy of the text (zero-filled past its end) after the last one; 0 when no memory is left.
  TextRef NewText(const char* text, size_t n) {
    const size_t size = (kAtomTextHeader + n + kAtomTextSlack + 3) & ~size_t{3};
    if (blockUsed_ + size > kTextBlock) {
      if (blocks_.size() >= UINT32_MAX / kTextBlock) return 0;
      try {
        blocks_.emplace_back(new char[kTextBlock]);
      } catch (const std::bad_alloc&) {
        return 0;
      }
      blockUsed_ = 0;
    }
    const size_t offset = (blocks_.size() - 1) * kTextBlock + blockUsed_;
    char* at = blocks_.back().get() + blockUsed_;
    blockUsed_ += size;
    std::memset(at, 0, size);
    auto* t = reinterpret_cast<AtomText*>(at);
    t->length = static_cast<uint32_t>(n);
    std::memcpy(t->text, text, n);
    return static_cast<TextRef>(offset + 1);
  }

  // The texts lie one after another in blocks that the table keeps until it goes (nothing
  // removes a single text): a text is a few bytes more of a block instead of an allocation of
  // its own, and all go at once with the blocks.
  static constexpr size_t kTextBlock = 256 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t blockUsed_ = kTextBlock;   // bytes taken of the last block
  std::vector<CrcSlot> slots_;   // empty, or a power of two of them
  size_t stored_ = 0;            // CRCs stored
};

static_assert(kAtomTextHeader == 8);

struct ListNode {
  KVHANDLE next;
  KVHANDLE prev;
  KVHANDLE item;
};

}  // namespace

IKVHandleHeap* CreateKVLocalHeap() { return new (std::nothrow) KVLocalHeap; }
IKVHandleHeap* CreateKVNullHeap() { return new (std::nothrow) KVNullHeap; }
IKVHandleHeap* CreateKVListHeap(IKVHandleHeap* nodeHeap, IKVHandleHeap* itemHeap) {
  if (!nodeHeap || !itemHeap) return nullptr;
  return new (std::nothrow) KVListHeap(nodeHeap, itemHeap);
}
IKVAtomTable* CreateKVAtomTable() { return new (std::nothrow) KVAtomTable; }

void PrefetchAtoms(IKVAtomTable* table, const _tagAtom* atoms, size_t count) {
  const auto* own = dynamic_cast<const KVAtomTable*>(table);
  for (size_t i = 0; own && i < count; ++i) own->Prefetch(atoms[i].dwCrc);
}

int CompareAtoms(const _tagAtom& a, const _tagAtom& b) {
  if (a.dwCrc != b.dwCrc) return a.dwCrc < b.dwCrc ? -1 : 1;
  auto ia = static_cast<uint16_t>(a.nIndex);
  auto ib = static_cast<uint16_t>(b.nIndex);
  return ia == ib ? 0 : ia < ib ? -1 : 1;
}

uint32_t AtomCrc(const char* text, size_t length) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc = table[(crc ^ static_cast<uint8_t>(text[i])) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

// ---- KVList --------------------------------------------------------------------------------

namespace {

// One handle field of a stored record: 0 when the record cannot be locked.
template <class Record>
KVHANDLE ReadField(IKVHandleHeap* heap, KVHANDLE handle, KVHANDLE Record::*field) {
  Locked<Record> r(heap, handle);
  return r ? r.get()->*field : 0;
}
template <class Record>
void WriteField(IKVHandleHeap* heap, KVHANDLE handle, KVHANDLE Record::*field, KVHANDLE value) {
  Locked<Record> r(heap, handle);
  if (r) r.get()->*field = value;
}

}  // namespace

void FreeChain(IKVHandleHeap* nodeHeap, IKVHandleHeap* itemHeap, KVHANDLE head) {
  while (head) {
    KVHANDLE next = 0;
    KVHANDLE item = 0;
    {
      Locked<ListNode> n(nodeHeap, head);
      if (!n) return;
      next = n->next;
      item = n->item;
    }
    if (item) itemHeap->Free(item);
    nodeHeap->Free(head);
    head = next;
  }
}

KVList::KVList(IKVHandleHeap* nodeHeap, IKVHandleHeap* itemHeap) {
  if (!itemHeap) itemHeap = nodeHeap;
  if (nodeHeap) nodeHeap->AddRef();
  if (itemHeap) itemHeap->AddRef();
  nodeHeap_ = Ref<IKVHandleHeap>(nodeHeap);
  itemHeap_ = Ref<IKVHandleHeap>(itemHeap);
}

KVList::~KVList() {
  if (ownsItems_) Clear();
}

KVHANDLE KVList::Attach(KVHANDLE head) {
  KVHANDLE old = head_;
  head_ = head;
  return old;
}

KVHANDLE KVList::AddHead(KVHANDLE item) {
  KVHANDLE node = AllocRecord(nodeHeap_.get(), ListNode{head_, 0, item});
  if (!node) return 0;
  if (head_) {
    Locked<ListNode> old(nodeHeap_.get(), head_);
    if (old) old->prev = node;
  }
  head_ = node;
  return node;
}

void KVList::Remove(KVHANDLE node) {
  KVHANDLE next, prev, item;
  {
    Locked<ListNode> n(nodeHeap_.get(), node);
    if (!n) return;
    next = n->next;
    prev = n->prev;
    item = n->item;
  }
  if (node == head_) head_ = next;
  if (prev) {
    Locked<ListNode> p(nodeHeap_.get(), prev);
    if (p) p->next = next;
  }
  if (next) {
    Locked<ListNode> n(nodeHeap_.get(), next);
    if (n) n->prev = prev;
  }
  if (item) itemHeap_->Free(item);
  nodeHeap_->Free(node);
}

KVHANDLE KVList::Next(KVHANDLE node) const {
  return ReadField(nodeHeap_.get(), node, &ListNode::next);
}

KVHANDLE KVList::Prev(KVHANDLE node) const {
  return ReadField(nodeHeap_.get(), node, &ListNode::prev);
}

KVHANDLE KVList::Item(KVHANDLE node) const {
  return ReadField(nodeHeap_.get(), node, &ListNode::item);
}

void KVList::SetItem(KVHANDLE node, KVHANDLE item) {
  WriteField(nodeHeap_.get(), node, &ListNode::item, item);
}

KVHANDLE KVList::FindItem(KVHANDLE item) const {
  for (KVHANDLE node = head_; node; node = Next(node)) {
    if (Item(node) == item) return node;
  }
  return 0;
}

ULONG KVList::Count() const {
  ULONG count = 0;
  for (KVHANDLE node = head_; node; node = Next(node)) ++count;
  return count;
}

KVHANDLE KVList::Tail() const {
  KVHANDLE tail = 0;
  for (KVHANDLE node = head_; node; node = Next(node)) tail = node;
  return tail;
}

void KVList::Clear() {
  if (nodeHeap_) FreeChain(nodeHeap_.get(), itemHeap_.get(), head_);
  head_ = 0;
}

// ---- KVTree --------------------------------------------------------------------------------

namespace {

// A node of a tree for a moment.
class TreeNode : public InPlace<_tagTreeNode> {
 public:
  TreeNode(const KVTree& tree, KVHANDLE node) : InPlace(tree.NodeHeap(), tree.LocalNodes(), node) {}
};

}  // namespace

KVTree::KVTree(IKVHandleHeap* nodeHeap, IKVHandleHeap* dataHeap) {
  if (!dataHeap) dataHeap = nodeHeap;
  if (nodeHeap) {
    nodeHeap->AddRef();
    nodeHeap->Hint(20);
    localNodes_ = dynamic_cast<KVLocalHeap*>(nodeHeap);
  }
  if (dataHeap) dataHeap->AddRef();
  nodeHeap_ = Ref<IKVHandleHeap>(nodeHeap);
  dataHeap_ = Ref<IKVHandleHeap>(dataHeap);
}

KVTree::~KVTree() { FreeAll(); }

KVHANDLE KVTree::Find(const _tagAtom& key) const {
  KVHANDLE node = root_;
  while (node) {
    TreeNode n(*this, node);
    if (!n) return 0;
    int order = CompareAtoms(key, n->key);
    if (order == 0) return node;
    node = order < 0 ? n->smaller : n->greater;
  }
  return 0;
}

KVHANDLE KVTree::InsertOrFind(const _tagAtom& key) {
  if (!nodeHeap_) return 0;
  KVHANDLE node = root_;
  KVHANDLE parent = 0;
  bool greater = false;
  while (node) {
    TreeNode n(*this, node);
    if (!n) return 0;
    int order = CompareAtoms(key, n->key);
    if (order == 0) return node;
    parent = node;
    greater = order > 0;
    node = greater ? n->greater : n->smaller;
  }
  node = AllocRecord(nodeHeap_.get(), _tagTreeNode{key, 0, 0, 0});
  if (!node) return 0;
  if (!parent) {
    root_ = node;
  } else {
    TreeNode p(*this, parent);
    if (!p) {
      nodeHeap_->Free(node);
      return 0;
    }
    (greater ? p->greater : p->smaller) = node;
  }
  ++size_;
  return node;
}

size_t KVTree::Prefetch(const _tagAtom* keys, size_t count) const {
  size_t visited = 0;
  if (!localNodes_ || !root_) return visited;
  constexpr size_t kSideBySide = 16;
  KVHANDLE at[kSideBySide];
  for (size_t first = 0; first < count; first += kSideBySide) {
    const size_t n = std::min(kSideBySide, count - first);
    for (size_t i = 0; i < n; ++i) at[i] = root_;
    // One level of every descent per round: a node's fetch was asked for a round earlier.
    for (bool going = true; going;) {
      going = false;
      for (size_t i = 0; i < n; ++i) {
        if (!at[i]) continue;
        const auto* node = static_cast<const _tagTreeNode*>(localNodes_->At(at[i]));
        ++visited;
        const int order = node ? CompareAtoms(keys[first + i], node->key) : 0;
        at[i] = order == 0 ? 0 : order < 0 ? node->smaller : node->greater;
        if (!at[i]) continue;
        localNodes_->Prefetch(at[i]);
        going = true;
      }
    }
  }
  return visited;
}

ULONG KVTree::Count(KVHANDLE node) const {
  if (node && node == root_) return size_;
  ULONG count = 0;
  std::vector<KVHANDLE> stack;
  if (node) stack.push_back(node);
  while (!stack.empty()) {
    KVHANDLE n = stack.back();
    stack.pop_back();
    TreeNode locked(*this, n);
    if (!locked) continue;
    ++count;
    if (locked->smaller) stack.push_back(locked->smaller);
    if (locked->greater) stack.push_back(locked->greater);
  }
  return count;
}

void KVTree::Delete(KVHANDLE node) {
  _tagTreeNode victim;
  {
    TreeNode n(*this, node);
    if (!n) return;
    victim = *n.get();
  }
  // The parent's link to the node, found by descent.
  KVHANDLE parent = 0;
  for (KVHANDLE at = root_; at && at != node;) {
    TreeNode n(*this, at);
    if (!n) return;
    parent = at;
    at = CompareAtoms(victim.key, n->key) < 0 ? n->smaller : n->greater;
  }
  KVHANDLE replacement;
  if (!victim.greater) {
    replacement = victim.smaller;
  } else if (Smaller(victim.greater) == 0) {
    replacement = victim.greater;
    TreeNode r(*this, replacement);
    if (r) r->smaller = victim.smaller;
  } else {
    // The in-order successor: leftmost of the greater subtree.
    KVHANDLE successorParent = victim.greater;
    KVHANDLE successor = Smaller(successorParent);
    while (KVHANDLE next = Smaller(successor)) {
      successorParent = successor;
      successor = next;
    }
    {
      TreeNode sp(*this, successorParent);
      if (sp) sp->smaller = Greater(successor);
    }
    TreeNode s(*this, successor);
    if (s) {
      s->smaller = victim.smaller;
      s->greater = victim.greater;
    }
    replacement = successor;
  }
  if (!parent) {
    root_ = replacement;
  } else {
    TreeNode p(*this, parent);
    if (p) (p->smaller == node ? p->smaller : p->greater) = replacement;
  }
  if (victim.data && dataHeap_) dataHeap_->Free(victim.data);
  nodeHeap_->Free(node);
  --size_;
}

void KVTree::FreeAll() {
  if (!nodeHeap_) return;
  // Children before their parent: a post-order walk with an explicit stack.
  std::vector<std::pair<KVHANDLE, bool>> stack;
  if (root_) stack.push_back({root_, false});
  while (!stack.empty()) {
    auto [node, expanded] = stack.back();
    stack.pop_back();
    _tagTreeNode copy{};
    {
      TreeNode n(*this, node);
      if (!n) continue;
      copy = *n.get();
    }
    if (!expanded) {
      stack.push_back({node, true});
      if (copy.greater) stack.push_back({copy.greater, false});
      if (copy.smaller) stack.push_back({copy.smaller, false});
      continue;
    }
    if (copy.data && dataHeap_) dataHeap_->Free(copy.data);
    nodeHeap_->Free(node);
  }
  root_ = 0;
  size_ = 0;
}

bool KVTree::Key(KVHANDLE node, _tagAtom& key) const {
  TreeNode n(*this, node);
  if (!n) return false;
  key = n->key;
  return true;
}

KVHANDLE KVTree::Data(KVHANDLE node) const {
  TreeNode n(*this, node);
  return n ? n->data : 0;
}

void KVTree::SetData(KVHANDLE node, KVHANDLE data) {
  TreeNode n(*this, node);
  if (n) n->data = data;
}

KVHANDLE KVTree::Smaller(KVHANDLE node) const {
  TreeNode n(*this, node);
  return n ? n->smaller : 0;
}

KVHANDLE KVTree::Greater(KVHANDLE node) const {
  TreeNode n(*this, node);
  return n ? n->greater : 0;
}

// ---- PathSubstitutionArray -----------------------------------------------------------------

PathSubstitutionArray::~PathSubstitutionArray() { std::free(data_); }

bool PathSubstitutionArray::SetSize(size_t size, size_t growBy) {
  if (growBy) growBy_ = growBy;
  if (size == 0) {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    return true;
  }
  if (size > capacity_) {
    size_t step = growBy_;
    if (!step) step = std::min<size_t>(std::max<size_t>(size_ / 8, 4), 1024);
    size_t capacity = std::max(size, capacity_ + step);
    if (capacity > SIZE_MAX / sizeof(PathSubstitution)) return false;
    auto* data = static_cast<PathSubstitution*>(
        std::realloc(data_, capacity * sizeof(PathSubstitution)));
    if (!data) return false;
    data_ = data;
    capacity_ = capacity;
  }
  if (size > size_) std::memset(data_ + size_, 0, (size - size_) * sizeof(PathSubstitution));
  size_ = size;
  return true;
}

// ---- KVMappedFile --------------------------------------------------------------------------

KVMappedFile::~KVMappedFile() { Close(); }

int KVMappedFile::Map(const std::string& hostPath, int flags, uint32_t size, bool readOnly) {
  fd_ = ::open(hostPath.c_str(), flags | O_CLOEXEC, 0644);
  if (fd_ < 0) return 0;
  if ((flags & O_CREAT) && ::ftruncate(fd_, size) != 0) {
    Close();
    return 0;
  }
  length_ = size;
  void* view = ::mmap(nullptr, size ? size : 1, readOnly ? PROT_READ : PROT_READ | PROT_WRITE,
                      MAP_SHARED, fd_, 0);
  if (view == MAP_FAILED) {
    Close();
    return 0;
  }
  view_ = view;
  return 1;
}

int KVMappedFile::OpenExisting(const char* path, uint32_t size, bool readOnly) {
  if (view_ || fd_ >= 0 || !path) return 0;
  if (platform::GetFileAttributesA(path) == platform::kInvalidFileAttributes) return 0;
  std::string host;
  if (platform::HostPathOf(path, host) != 0) return 0;
  return Map(host, readOnly ? O_RDONLY : O_RDWR, size, readOnly);
}

int KVMappedFile::Create(const char* path, uint32_t size) {
  if (view_ || fd_ >= 0 || !path) return 0;
  platform::FileHandle file =
      platform::CreateFileA(path, platform::kGenericRead | platform::kGenericWrite,
                            platform::kCreateAlways);
  if (file == platform::kInvalidHandleValue) return 0;
  platform::CloseHandle(file);
  std::string host;
  if (platform::HostPathOf(path, host) != 0) return 0;
  return Map(host, O_RDWR | O_CREAT | O_TRUNC, size, false);
}

void KVMappedFile::Close() {
  if (view_) ::munmap(view_, length_ ? length_ : 1);
  if (fd_ >= 0) ::close(fd_);
  view_ = nullptr;
  fd_ = -1;
  length_ = 0;
}

}  // namespace kvutil
