// hpfsStoreEas: one file's OS/2 extended attributes, as the conversion's source reads them,
// written into the HPFS fnode the conversion builds for it.  The list keeps its form entry by
// entry; a value longer than 128 bytes moves to sectors of its own and leaves an 8-byte
// reference (length, sector) with flag bit 0 (one run) or bits 0 and 1 (through an
// allocation sector).  The list goes into the fnode when it fits, else to sectors.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/convert_source.h"
#include "engine/hpfs/hpfs_convert.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvlib2.h"
#include "engine/mbr_ondisk.h"

namespace {

constexpr uint32_t kSector = 512;
// A value of exactly 128 bytes stays in the list; 129 bytes is the first size that moves to
// sectors of its own.
constexpr uint32_t kInlineValueMax = 128;
// Bounds the runs of one value or of the list, so Describe gets by with at most four leaves of 40
// runs under one upper sector.
constexpr uint32_t kMaxRuns = 128;
// After a flush at most 512 bytes wait in the buffer, and the next entry adds at most a 255-byte
// name, a 128-byte value and its fixed overhead, which leaves 129 bytes for that overhead. Check
// this sum again before raising kInlineValueMax or kFlushBytes.
constexpr uint32_t kWorkBytes = 1024;
constexpr uint32_t kFlushBytes = 512;
constexpr uint32_t kReferenceBytes = 8;
constexpr uint8_t kValueInRun = 0x01;
constexpr uint8_t kValueInTree = 0x03;
constexpr KVRET kNoSpace = 2008;
constexpr KVRET kTooManyRuns = 1000;
// The HPFS allocator's flags: contiguous and marked, or one sector marked.
constexpr uint32_t kAllocRun = HPFS_ALLOC_CONTIGUOUS | HPFS_ALLOC_MARK;
constexpr uint32_t kAllocOne = HPFS_ALLOC_MARK;

// Fnode and directory-entry fields.
constexpr uint32_t kFnodeAclLength = 40;
constexpr uint32_t kFnodeEaOutsideLength = 44;
constexpr uint32_t kFnodeEaOutsideSector = 48;
constexpr uint32_t kFnodeEaInsideLength = 52;
constexpr uint32_t kFnodeEaOutsideIsTree = 54;
constexpr uint32_t kFnodeNeededEas = 164;
constexpr uint32_t kFnodeEaOffset = 184;
constexpr uint8_t kEaOutsideTree = 2;
constexpr uint32_t kEntryFlags = 2;
constexpr uint32_t kEntryEaSize = 24;
constexpr uint8_t kEntryNeededEas = 0x80;

// Allocation sectors.
constexpr uint32_t kAllocMagic = 0x37E40AAE;
constexpr uint32_t kAllocHeader = 12;
constexpr uint32_t kAllocEntries = 20;
constexpr uint32_t kLeafEntries = 40;
constexpr uint32_t kLeafBytes = 12;
constexpr uint32_t kInternalEntries = 60;
constexpr uint32_t kInternalBytes = 8;
constexpr uint32_t kTreeHeaderBytes = 8;
constexpr uint8_t kFnodeParent = 0x20;
constexpr uint8_t kInternal = 0x80;
constexpr uint32_t kFreeStart = 0xFFFFFFFF;

struct EaRun {
  uint32_t sector;
  // Real data bytes, not rounded up. A count that is no multiple of 512 marks a run whose last
  // sector is padded, and such a run is not extended.
  uint32_t bytes;
};

uint32_t Sectors(uint32_t bytes) { return (bytes + kSector - 1) / kSector; }

// Puts one byte string at a time on the volume: WriteRuns allocates and writes the data and
// collects its runs, then Describe reduces those runs to the one sector number a reference can
// hold. The fnode's sector serves only as the parent of the topmost allocation sector.
class EaWriter {
 public:
  EaWriter(uint32_t fnodeSector, KVHANDLE handle) : fnode_(fnodeSector), handle_(handle) {}

  // WriteRuns: `bytes` of `data` into new runs, appended to `runs`; a run that
  // continues the last one on disk extends it.
  KVRET WriteRuns(std::vector<EaRun>* runs, const uint8_t* data, uint32_t bytes) {
    uint32_t left = Sectors(bytes);
    uint32_t offset = 0;
    while (left > 0) {
      // The whole remainder is tried first, then half of it, and so on: 5 sectors become 2, then
      // 1. After a success the next round starts again from all that is left.
      uint32_t length = left;
      uint32_t first = 0;
      while (length > 0 && hpfsAllocSectors(&first, length, kAllocRun) != KV_OK) length /= 2;
      if (length == 0) return kNoSpace;
      // The last piece may be shorter than its sectors: 700 bytes take 2 sectors, and the 324
      // bytes behind them are written as zeros.
      const uint32_t piece = std::min(length * kSector, bytes - offset);
      std::vector<uint8_t> buffer(size_t{length} * kSector, 0);
      std::memcpy(buffer.data(), data + offset, piece);
      KVRET ret = kvLogWrite(handle_, first, buffer.data(), length);
      if (ret != KV_OK) return ret;
      // The list arrives in 512-byte flushes, so joining neighbours keeps it from spending a run
      // on each flush. After a padded sector joining is ruled out, as the padding would end up
      // inside the data.
      if (!runs->empty() && runs->back().bytes % kSector == 0 &&
          runs->back().sector + runs->back().bytes / kSector == first) {
        runs->back().bytes += piece;
      } else {
        if (runs->size() >= kMaxRuns) return kTooManyRuns;
        runs->push_back({first, piece});
      }
      offset += piece;
      left -= length;
    }
    return KV_OK;
  }

  // The runs as one sector: the single run's, or an allocation sector (a tree above 40 runs).
  KVRET Describe(const std::vector<EaRun>& runs, uint32_t* sector, bool* tree) {
    *tree = runs.size() > 1;
    if (!*tree) {
      *sector = runs.empty() ? 0 : runs[0].sector;
      return KV_OK;
    }
    if (runs.size() <= kLeafEntries) {
      uint32_t start = 0;
      return WriteLeaf(runs, 0, runs.size(), fnode_, kFnodeParent, sector, &start);
    }
    // BuildAllocationTree: an upper sector over leaves of 40.
    std::vector<uint8_t> upper(kSector, 0);
    // The upper sector is allocated before its leaves because each leaf stores its number as
    // parent, and written after them because it holds their numbers.
    uint32_t top = 0;
    if (hpfsAllocSectors(&top, 1, kAllocOne) != KV_OK) return kNoSpace;
    InitSector(upper.data(), top, fnode_, kInternal);
    for (uint32_t i = 0; i < kInternalEntries; ++i)
      PutLe32(upper.data() + kAllocEntries + kInternalBytes * i, kFreeStart);
    uint32_t used = 0;
    // Carried from leaf to leaf, so the positions in the second leaf go on from where the first
    // one ended.
    uint32_t start = 0;
    for (size_t i = 0; i < runs.size(); i += kLeafEntries) {
      if (used == kInternalEntries) return kTooManyRuns;
      uint32_t leaf = 0;
      KVRET ret = WriteLeaf(runs, i, std::min<size_t>(runs.size(), i + kLeafEntries), top, 0,
                            &leaf, &start);
      if (ret != KV_OK) return ret;
      uint8_t* e = upper.data() + kAllocEntries + kInternalBytes * used++;
      PutLe32(e, start);
      PutLe32(e + 4, leaf);
    }
    PutHeader(upper.data(), kInternalEntries, used, kInternalBytes);
    *sector = top;
    return kvLogWrite(handle_, top, upper.data(), 1);
  }

 private:
  static void InitSector(uint8_t* a, uint32_t self, uint32_t parent, uint8_t flags) {
    PutLe32(a, kAllocMagic);
    PutLe32(a + 4, self);
    PutLe32(a + 8, parent);
    a[kAllocHeader] = flags;
  }
  // Stores the free entries, the used entries and the offset of the first free entry from the
  // header: 3 runs in a leaf give 37, 3 and 8 + 3 * 12 = 44.
  static void PutHeader(uint8_t* a, uint32_t total, uint32_t used, uint32_t entryBytes) {
    a[kAllocHeader + 4] = static_cast<uint8_t>(total - used);
    a[kAllocHeader + 5] = static_cast<uint8_t>(used);
    PutLe16(a + kAllocHeader + 6, static_cast<uint16_t>(kTreeHeaderBytes + used * entryBytes));
  }
  // FillAllocationSector for runs [from, to), allocated and written.
  KVRET WriteLeaf(const std::vector<EaRun>& runs, size_t from, size_t to, uint32_t parent,
                  uint8_t flags, uint32_t* sector, uint32_t* start) {
    if (hpfsAllocSectors(sector, 1, kAllocOne) != KV_OK) return kNoSpace;
    std::vector<uint8_t> a(kSector, 0);
    InitSector(a.data(), *sector, parent, flags);
    for (uint32_t i = 0; i < kLeafEntries; ++i) {
      uint8_t* e = a.data() + kAllocEntries + kLeafBytes * i;
      if (from + i < to) {
        const EaRun& r = runs[from + i];
        // Positions count sectors from the start of the data: runs of 3 and 2 sectors get 0 and 3,
        // and leave *start at 5.
        PutLe32(e, *start);
        PutLe32(e + 4, Sectors(r.bytes));
        PutLe32(e + 8, r.sector);
        *start += Sectors(r.bytes);
      } else {
        PutLe32(e, kFreeStart);
      }
    }
    PutHeader(a.data(), kLeafEntries, static_cast<uint32_t>(to - from), kLeafBytes);
    return kvLogWrite(handle_, *sector, a.data(), 1);
  }

  uint32_t fnode_;
  KVHANDLE handle_;
};

}  // namespace

// The caller must have set the fnode's EA offset and ACL length, which decide the room inside it.
// Both the fnode and the directory entry are changed in memory only, and not before the last step
// that can fail, so an error leaves them as they came.
KVRET hpfsStoreEas(const uint8_t* list, uint32_t listBytes, uint8_t* fnode, uint32_t fnodeSector,
                   uint8_t* directoryEntry, uint32_t hpfsHandle) {
  if (list == nullptr || fnode == nullptr || directoryEntry == nullptr) return ERR_BAD_ARGUMENT;
  EaWriter writer(fnodeSector, hpfsHandle);
  std::vector<uint8_t> work(kWorkBytes, 0);
  uint32_t workBytes = 0;
  std::vector<EaRun> listRuns;
  uint32_t hpfsSize = 0;
  uint32_t fatSize = 0;
  uint32_t needed = 0;
  KVRET ret = KV_OK;
  for (uint32_t o = 0; o + EA_LIST_ENTRY_HEADER <= listBytes && ret == KV_OK;) {
    const uint8_t flags = list[o];
    const uint32_t nameLength = list[o + 1];
    const uint32_t valueLength = GetLe16(list + o + 2);
    const uint32_t entryBytes = nameLength + valueLength + EA_LIST_ENTRY_OVERHEAD;
    // Checked before anything is copied, so name and value lie within the list. A tail shorter
    // than an entry header ends the loop without an error.
    if (o + entryBytes > listBytes) return ERR_FAT_EA_CORRUPT;
    fatSize += entryBytes;
    if (flags & EA_LIST_FLAG_NEEDED) ++needed;
    const uint8_t* value = list + o + EA_LIST_ENTRY_OVERHEAD + nameLength;
    uint8_t* out = work.data() + workBytes;
    std::memcpy(out, list + o, EA_LIST_ENTRY_OVERHEAD + nameLength);
    uint32_t outBytes = entryBytes;
    if (valueLength <= kInlineValueMax) {
      std::memcpy(out + EA_LIST_ENTRY_OVERHEAD + nameLength, value, valueLength);
    } else {
      std::vector<EaRun> runs;
      uint32_t sector = 0;
      bool tree = false;
      ret = writer.WriteRuns(&runs, value, valueLength);
      if (ret == KV_OK) ret = writer.Describe(runs, &sector, &tree);
      if (ret != KV_OK) return ret;
      out[0] = static_cast<uint8_t>(flags | (tree ? kValueInTree : kValueInRun));
      PutLe16(out + 2, kReferenceBytes);
      PutLe32(out + EA_LIST_ENTRY_OVERHEAD + nameLength, valueLength);
      PutLe32(out + EA_LIST_ENTRY_OVERHEAD + nameLength + 4, sector);
      // The two totals part here: a 4-byte name with a 200-byte value counts 204 bytes plus
      // overhead in fatSize, but 12 plus overhead in hpfsSize.
      outBytes = nameLength + kReferenceBytes + EA_LIST_ENTRY_OVERHEAD;
    }
    workBytes += outBytes;
    hpfsSize += outBytes;
    // Exactly 512 bytes stay in the buffer, as a list that small may still fit the fnode. With 900
    // bytes, 512 are written and 388 move to the front.
    while (workBytes > kFlushBytes && ret == KV_OK) {
      ret = writer.WriteRuns(&listRuns, work.data(), kFlushBytes);
      std::memmove(work.data(), work.data() + kFlushBytes, workBytes - kFlushBytes);
      workBytes -= kFlushBytes;
    }
    o += entryBytes;
  }
  if (ret != KV_OK) return ret;
  const uint32_t eaOffset = GetLe16(fnode + kFnodeEaOffset);
  const uint32_t acl = GetLe16(fnode + kFnodeAclLength);
  // The EAs follow the ACL: an offset of 200 and an ACL of 12 bytes leave 300. The comparison
  // keeps the unsigned subtraction from wrapping.
  const uint32_t room = eaOffset + acl < kSector ? kSector - eaOffset - acl : 0;
  // Once a part of the list has been flushed, the rest must follow it to sectors even if it would
  // fit here. An empty list takes this branch and stores length 0.
  if (listRuns.empty() && workBytes <= room) {
    std::memcpy(fnode + eaOffset + acl, work.data(), workBytes);
    PutLe16(fnode + kFnodeEaInsideLength, static_cast<uint16_t>(workBytes));
  } else {
    if (workBytes > 0) ret = writer.WriteRuns(&listRuns, work.data(), workBytes);
    uint32_t sector = 0;
    bool tree = false;
    if (ret == KV_OK) ret = writer.Describe(listRuns, &sector, &tree);
    if (ret != KV_OK) return ret;
    PutLe32(fnode + kFnodeEaOutsideLength, hpfsSize);
    PutLe32(fnode + kFnodeEaOutsideSector, sector);
    fnode[kFnodeEaOutsideIsTree] = tree ? kEaOutsideTree : 0;
  }
  // The directory entry gets the size with the values in full, while the fnode's outside length is
  // that of the stored list with its references.
  PutLe32(directoryEntry + kEntryEaSize, fatSize);
  PutLe32(fnode + kFnodeNeededEas, needed);
  if (needed != 0) directoryEntry[kEntryFlags] |= kEntryNeededEas;
  return KV_OK;
}
