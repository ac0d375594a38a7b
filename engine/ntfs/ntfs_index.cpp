// Directory indexes: opening a directory's "$I30" index and looking names up in it.
#include "engine/ntfs/ntfs_index.h"

#include <cstring>
#include <new>

#include "engine/kvmem.h"

namespace {

// Finds names in a directory's "$I30" tree and keeps the block holding the answer in memory.
// Create opens the root and, when there is one, the block allocation. Find and FindInsertPoint
// both go through Lookup to NtfsIndexLookup, whose Walk fetches child blocks back through the
// index's own ReadBlock. An entry pointer handed out lies in the directory's record or in block_,
// so it lasts only until the next lookup or Destroy, and a changed block must go through
// WriteBlock before either.
constexpr uint32_t kIndexUnit = NTFS_SECTOR;   // block sizes below a cluster count in sectors
// Caps child VCNs at 32 bits, so the uint32_t casts in ReadBlock and WriteBlock lose nothing.
constexpr uint64_t kLargestVcn = 0xFFFFFFFFu;
constexpr uint32_t kUpcaseEntries = 0x10000;

// The bounds of a node's entries: from `*first` to `*end` (offsets in the node).
KVRET NodeBounds(const uint8_t* node, uint32_t header, uint32_t size, uint32_t* first,
                 uint32_t* end) {
  // Testing `size` first keeps the subtraction from wrapping. Both header fields count from the
  // index header, not from the node: a block (header at 24) whose first entry is 40 starts its
  // entries at 64.
  if (size < IH_SIZE || header > size - IH_SIZE) return ERR_NTFS_ENTRY_TOO_LONG;
  // The 64-bit sums keep a field near 0xFFFFFFFF from wrapping to a small offset that would pass
  // the tests below.
  const uint64_t begin = uint64_t{header} + NtfsGet32(node + header + IH_FIRST_ENTRY);
  const uint64_t stop = uint64_t{header} + NtfsGet32(node + header + IH_BYTES_IN_USE);
  // An empty range passes, as `begin` may equal `stop`; CheckEntry then refuses it, because a node
  // needs at least its last entry.
  if (begin < header + IH_SIZE || begin > stop || stop > size) return ERR_NTFS_ENTRY_TOO_LONG;
  *first = static_cast<uint32_t>(begin);
  *end = static_cast<uint32_t>(stop);
  return KV_OK;
}

// Checks the entry at `pos` lies inside the node's entries (ending at `end`), with its key
// and, when it has one, its child VCN.
KVRET CheckEntry(const uint8_t* node, uint32_t pos, uint32_t end, uint16_t* flags) {
  // `end` is tested first because end - IE_HEADER would wrap below 16. Past this line the 16 fixed
  // bytes may be read.
  if (end < IE_HEADER || pos > end - IE_HEADER) return ERR_NTFS_ENTRY_TOO_LONG;
  const uint8_t* e = node + pos;
  const uint32_t length = NtfsGet16(e + IE_LENGTH);
  *flags = NtfsGet16(e + IE_FLAGS);
  // A length of at least 16 also makes the walks move forward when they add it to their position.
  if (length < IE_HEADER || length > end - pos) return ERR_NTFS_ENTRY_TOO_LONG;
  const uint32_t vcnBytes = (*flags & IE_FLAG_SUBNODE) ? IE_VCN_SIZE : 0;
  if (IE_HEADER + vcnBytes > length) return ERR_NTFS_ENTRY_TOO_LONG;
  // The last entry has no name, so the key tests do not apply; its length and child VCN are
  // already checked.
  if (*flags & IE_FLAG_LAST) return KV_OK;
  const uint32_t key = NtfsGet16(e + IE_KEY_LENGTH);
  if (key < FILENAME_HEADER || IE_HEADER + key + vcnBytes > length) return ERR_NTFS_ENTRY_TOO_LONG;
  // The length byte counts characters: 5 of them need FILENAME_HEADER + 10 bytes of key. Being a
  // byte it is at most 255, which fits the array in Compare.
  if (FILENAME_HEADER + 2u * e[IE_NAME_LENGTH] > key) return ERR_NTFS_ENTRY_TOO_LONG;
  return KV_OK;
}

// The child VCN is the last eight bytes of the entry, found from its length: at offset 96 of a
// 104-byte entry. Call this only after CheckEntry has passed an entry with the subnode flag;
// otherwise these bytes are no VCN.
uint64_t ChildVcn(const uint8_t* entry) {
  return NtfsGet64(entry + NtfsGet16(entry + IE_LENGTH) - IE_VCN_SIZE);
}

// One search through one index. The read count is never reset, so a Walk serves a single Find or
// Descend. Blocks passed on the way are freed; the one in the hit goes to the caller.
class Walk {
 public:
  Walk(NTFS_BLOCK_SOURCE* source, const NTFS_COLLATOR& collator, uint32_t nameLength,
       const char16_t* name, NTFS_INDEX_HIT* hit)
      : source_(source), collator_(collator), nameLength_(nameLength), name_(name), hit_(hit) {}

  // Visits the node's entries in order, each child before its parent entry.
  KVRET Find(const uint8_t* node, uint32_t header, uint32_t size, uint8_t* block, uint64_t vcn,
             uint32_t depth) {
    // The sort order is not used to skip entries: subtrees are searched until the name turns up,
    // so it is found even in an index sorted by another rule.
    uint32_t pos = 0, end = 0;
    KVRET ret = NodeBounds(node, header, size, &pos, &end);
    while (ret == KV_OK) {
      uint16_t flags = 0;
      ret = CheckEntry(node, pos, end, &flags);
      if (ret != KV_OK) break;
      if (flags & IE_FLAG_SUBNODE) {
        uint8_t* child = nullptr;
        const uint64_t childVcn = ChildVcn(node + pos);
        ret = ReadChild(childVcn, depth, &child);
        if (ret == KV_OK) ret = Find(child, INDX_HEADER, source_->BlockSize(), child, childVcn,
                                     depth + 1);
        // A child is kept only when it is itself the hit's block. When the hit lies deeper, or
        // there is none, this level frees its copy.
        if (child != nullptr && hit_->block != child) kvFreeMemory(&child);
        if (ret != KV_OK || hit_->found) break;
      }
      // Tested after the subnode, since the last entry has no name but can have a child with the
      // names above all others in the node.
      if (flags & IE_FLAG_LAST) break;
      if (Compare(node + pos) == 0) {
        *hit_ = {block, vcn, pos, true};
        break;
      }
      pos += NtfsGet16(node + pos + IE_LENGTH);
    }
    return ret;
  }

  // Descends by collation to the leaf where the name sorts.
  KVRET Descend(const uint8_t* root, uint32_t rootLength) {
    const uint8_t* node = root;
    uint32_t header = IROOT_HEADER, size = rootLength;
    uint8_t* block = nullptr;
    uint64_t vcn = 0;
    KVRET ret = KV_OK;
    for (uint32_t depth = 0; ret == KV_OK; ++depth) {
      uint32_t pos = 0, end = 0;
      ret = NodeBounds(node, header, size, &pos, &end);
      uint16_t flags = 0;
      while (ret == KV_OK) {
        ret = CheckEntry(node, pos, end, &flags);
        if (ret != KV_OK || (flags & IE_FLAG_LAST)) break;
        const int32_t order = Compare(node + pos);
        if (order == 0) ret = ERR_NTFS_NAME_EXISTS;
        // With entries b, f and the last one, the name d stops at f and goes before it or into its
        // child. A name above all of them stops at the last entry.
        if (order <= 0) break;
        pos += NtfsGet16(node + pos + IE_LENGTH);
      }
      if (ret != KV_OK) break;
      // Without a child this is a leaf, and its block passes to the hit. `block` is still null
      // when the leaf is the root itself.
      if (!(flags & IE_FLAG_SUBNODE)) {
        *hit_ = {block, vcn, pos, true};
        return KV_OK;
      }
      uint8_t* child = nullptr;
      const uint64_t childVcn = ChildVcn(node + pos);
      ret = ReadChild(childVcn, depth, &child);
      // The parent can go now: childVcn was copied out of it before the read.
      if (block != nullptr) kvFreeMemory(&block);
      block = child;
      vcn = childVcn;
      node = child;
      header = INDX_HEADER;
      size = source_->BlockSize();
    }
    if (block != nullptr) kvFreeMemory(&block);
    return ret;
  }

 private:
  int32_t Compare(const uint8_t* entry) const {
    char16_t other[NTFS_MAX_NAME];
    const uint32_t length = NtfsEntryName(entry, other);
    return collator_.Compare(nameLength_, name_, length, other);
  }

  KVRET ReadChild(uint64_t vcn, uint32_t depth, uint8_t** child) {
    *child = nullptr;
    // A root-only index can be searched without a source; only following a subnode fails.
    if (source_ == nullptr) return ERR_NTFS_NO_BLOCKS;
    // Each block of a sound tree has one parent entry, so a walk needs no more reads than there
    // are blocks: with 3 blocks, a fourth read means a loop.
    if (depth >= NTFS_MAX_INDEX_DEPTH || vcn > kLargestVcn || reads_ >= source_->BlockCount())
      return ERR_NTFS_ENTRY_TOO_LONG;
    ++reads_;
    const uint32_t size = source_->BlockSize();
    if (kvGetMemory(static_cast<int32_t>(size), child) != KV_OK) return ERR_NO_MEMORY;
    KVRET ret = source_->ReadBlock(vcn, *child);
    // The block's own entries must fit it.
    uint32_t first = 0, end = 0;
    if (ret == KV_OK) ret = NodeBounds(*child, INDX_HEADER, size, &first, &end);
    if (ret != KV_OK) kvFreeMemory(child);
    return ret;
  }

  NTFS_BLOCK_SOURCE* source_;
  const NTFS_COLLATOR& collator_;
  uint32_t nameLength_;
  const char16_t* name_;
  NTFS_INDEX_HIT* hit_;
  uint64_t reads_ = 0;
};

// Reads the volume's $UpCase once; lookups fall back to the built-in table without it.
NTFS_COLLATOR VolumeCollator(NTFS_VOLUME* volume) {
  // The flag is set before the attempt, so a missing or odd-sized $UpCase is not read again on
  // every lookup. On success the table stays with the volume, and collators point to it without
  // owning it.
  if (!volume->upcaseTried_) {
    volume->upcaseTried_ = true;
    NTFS_FRS* record = nullptr;
    NTFS_ATTRIBUTE* data = nullptr;
    char16_t* table = nullptr;
    constexpr uint32_t kBytes = kUpcaseEntries * sizeof(char16_t);
    bool ok = volume->GetFrsAttribute(FRS_UPCASE, ATTR_DATA, 0, nullptr, &record, &data) ==
                  KV_OK &&
              data->GetDataSize() == kBytes &&
              kvGetMemory(static_cast<int32_t>(kBytes), &table) == KV_OK;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(table);
    ok = ok && data->Read(0, bytes, kBytes) == KV_OK;
    if (ok) {
      // Converts in place: character i is read from the same two bytes it is stored in, so later
      // ones are undisturbed.
      for (uint32_t i = 0; i < kUpcaseEntries; ++i) table[i] = NtfsGet16(bytes + 2 * i);
      volume->upcase_ = table;
      volume->upcaseLength_ = kUpcaseEntries;
    } else if (table != nullptr) {
      kvFreeMemory(&table);
    }
    volume->ReleaseFrsAttribute(&record, &data);
  }
  return NTFS_COLLATOR{volume->upcase_, volume->upcaseLength_};
}

}  // namespace

uint32_t NtfsEntryName(const uint8_t* entry, char16_t* name) {
  // Expects an entry that CheckEntry has passed, and room for NTFS_MAX_NAME characters in `name`.
  const uint32_t length = entry[IE_NAME_LENGTH];
  NtfsCopyName(entry + IE_NAME, length, name);
  return length;
}

int32_t NTFS_COLLATOR::Compare(uint32_t lengthA, const char16_t* a, uint32_t lengthB,
                               const char16_t* b) const {
  if (table == nullptr) return NtfsCollateNames(lengthA, a, lengthB, b);
  // Characters past the end of the table stand for themselves, so a short table is not read out of
  // range.
  auto upper = [this](char16_t c) -> int32_t { return c < length ? table[c] : c; };
  uint32_t i = 0;
  for (; i < lengthA && i < lengthB; ++i)
    if (upper(a[i]) != upper(b[i])) return upper(a[i]) - upper(b[i]);
  // The shared part is equal, so the shorter name sorts first: "ab" against "abc" gives minus the
  // code of c, -99. A zero character would give 0, which means equal, hence the -1.
  if (i < lengthB) return b[i] != 0 ? -static_cast<int32_t>(b[i]) : -1;
  if (i < lengthA) return a[i] != 0 ? static_cast<int32_t>(a[i]) : 1;
  return 0;
}

KVRET NtfsIndexLookup(const uint8_t* root, uint32_t rootLength, NTFS_BLOCK_SOURCE* source,
                      const NTFS_COLLATOR& collator, uint32_t nameLength, const char16_t* name,
                      bool insertPoint, NTFS_INDEX_HIT* hit) {
  *hit = NTFS_INDEX_HIT{};
  Walk walk(source, collator, nameLength, name, hit);
  if (insertPoint) return walk.Descend(root, rootLength);
  KVRET ret = walk.Find(root, IROOT_HEADER, rootLength, nullptr, 0, 0);
  if (ret != KV_OK && hit->block != nullptr) kvFreeMemory(&hit->block);
  if (ret != KV_OK) *hit = NTFS_INDEX_HIT{};
  return ret;
}

// ---- NTFS_INDEX ---------------------------------------------------------------------------------

KVRET NTFS_INDEX::Create(NTFS_FRS* record, uint32_t mode, NTFS_INDEX** index) {
  *index = nullptr;
  auto* made = new (std::nothrow) NTFS_INDEX;
  if (made == nullptr) return ERR_NO_MEMORY;
  made->frs_ = record;
  KVRET ret = record->GetAttribute(NA_MODE_RESIDENT, ATTR_INDEX_ROOT, NTFS_I30_LENGTH,
                                   NTFS_I30_NAME, NA_ANY_INSTANCE, mode == NI_MODE_CREATE,
                                   &made->root_);
  if (ret == KV_OK && (made->root_->Flags() & NA_NON_RESIDENT)) ret = ERR_NTFS_NON_RESIDENT;
  uint32_t length = 0;
  const uint8_t* value = ret == KV_OK ? made->root_->GetResidentValue(&length) : nullptr;
  // BlockSize reads the root value without testing its length, so the minimum is established here.
  if (ret == KV_OK && (value == nullptr || length < IROOT_HEADER + IH_SIZE))
    ret = ERR_NTFS_ENTRY_TOO_LONG;
  if (ret == KV_OK) {
    KVRET found = record->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_INDEX_ALLOCATION,
                                       NTFS_I30_LENGTH, NTFS_I30_NAME, NA_ANY_INSTANCE, 0,
                                       &made->allocation_);
    if (found != KV_OK && found != ERR_NTFS_ATTRIBUTE_MISSING) ret = found;
  }
  if (ret == KV_OK && made->allocation_ != nullptr) {
    const uint32_t size = NtfsGet32(value + IROOT_BLOCK_SIZE);
    const uint32_t clusters = value[IROOT_CLUSTERS_PER_BLOCK];
    const uint32_t clusterSize = record->Volume()->clusterSize_;
    // Blocks smaller than a cluster are counted in sectors: a 4096-byte block has count 2 with
    // 2048-byte clusters, but 8 (of 512 bytes) with 65536-byte clusters.
    const uint32_t unit = clusterSize <= size ? clusterSize : kIndexUnit;
    if (size != clusters * unit || size < NTFS_SECTOR || size % NTFS_SECTOR != 0)
      ret = ERR_NTFS_BLOCK_SIZE;
  }
  if (ret != KV_OK) {
    // Destroy also takes a half-built index, as it skips attributes that are still null.
    Destroy(&made);
    return ret;
  }
  made->flags_ = NI_OPEN;
  *index = made;
  return KV_OK;
}

KVRET NTFS_INDEX::Destroy(NTFS_INDEX** index) {
  if (index == nullptr || *index == nullptr) return KV_OK;
  NTFS_INDEX* x = *index;
  *index = nullptr;
  x->FreeBlock();
  KVRET ret = KV_OK;
  // Both attributes are released even when the first release fails, and the first error is
  // returned. The record stays the caller's to release, after the index.
  if (x->allocation_ != nullptr) ret = x->frs_->ReleaseAttribute(&x->allocation_);
  if (x->root_ != nullptr) {
    KVRET released = x->frs_->ReleaseAttribute(&x->root_);
    if (ret == KV_OK) ret = released;
  }
  delete x;
  return ret;
}

// Drops the block with its flags, so changes not yet written by WriteBlock are lost.
void NTFS_INDEX::FreeBlock() {
  if (block_ != nullptr) kvFreeMemory(&block_);
  flags_ &= ~(NI_FOUND_IN_BLOCK | NI_BLOCK_CHANGED);
  vcn_ = 0;
}

uint32_t NTFS_INDEX::BlockSize() const {
  uint32_t length = 0;
  const uint8_t* value = root_->GetResidentValue(&length);
  return NtfsGet32(value + IROOT_BLOCK_SIZE);
}

uint64_t NTFS_INDEX::BlockCount() const {
  const uint32_t size = BlockSize();
  if (allocation_ == nullptr || size == 0) return 0;
  return allocation_->GetDataSize() / size;
}

KVRET NTFS_INDEX::ReadBlock(uint64_t vcn, uint8_t* buffer) {
  if (allocation_ == nullptr) return ERR_NTFS_NO_BLOCKS;
  const uint32_t size = BlockSize();
  // Tests the end of the block, so one only partly inside the data is refused.
  if (allocation_->IndexVcnToOffset(static_cast<uint32_t>(vcn)) + size >
      allocation_->GetDataSize())
    return ERR_NTFS_NO_BLOCKS;
  return allocation_->ReadIndexBlock(static_cast<uint32_t>(vcn), size, buffer);
}

KVRET NTFS_INDEX::Lookup(uint32_t nameLength, const char16_t* name, bool insertPoint,
                         uint8_t** entry) {
  *entry = nullptr;
  if (!(flags_ & NI_OPEN)) return ERR_NTFS_NOT_LOADED;
  FreeBlock();
  uint32_t length = 0;
  uint8_t* value = root_->GetResidentValue(&length);
  NTFS_INDEX_HIT hit;
  KVRET ret = NtfsIndexLookup(value, length, this, VolumeCollator(frs_->Volume()), nameLength,
                              name, insertPoint, &hit);
  if (ret != KV_OK || !hit.found) return ret;
  if (hit.block != nullptr) {
    // The index takes over the hit's block. The VCN is kept with it, as WriteBlock needs it to put
    // the block back in its place.
    block_ = hit.block;
    vcn_ = hit.vcn;
    flags_ |= NI_FOUND_IN_BLOCK;
    *entry = block_ + hit.entry;
  } else {
    *entry = value + hit.entry;
  }
  return KV_OK;
}

KVRET NTFS_INDEX::Find(uint32_t nameLength, const char16_t* name, uint8_t** entry) {
  return Lookup(nameLength, name, false, entry);
}

KVRET NTFS_INDEX::FindInsertPoint(uint32_t nameLength, const char16_t* name, uint8_t** entry) {
  return Lookup(nameLength, name, true, entry);
}

KVRET NTFS_INDEX::WriteBlock() {
  if (!(flags_ & NI_OPEN)) return ERR_NTFS_NOT_LOADED;
  // Only a block from the latest lookup can be written. An entry found in the root is part of the
  // directory's record, which is written through frs_ instead.
  if (!(flags_ & NI_FOUND_IN_BLOCK) || block_ == nullptr || allocation_ == nullptr)
    return ERR_NTFS_RESIDENT;
  const uint32_t size = BlockSize();
  KVRET ret = allocation_->WriteIndexBlock(
      size, allocation_->IndexVcnToOffset(static_cast<uint32_t>(vcn_)), block_);
  if (ret == KV_OK) flags_ &= ~NI_BLOCK_CHANGED;
  return ret;
}
