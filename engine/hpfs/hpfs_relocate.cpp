// Relocation for the HPFS shrink: the ranges to vacate, the table of the longest free runs
// that new places come from, and the steps that move one structure each.
//
// Every step keeps one order: the new copy is written (and the bitmaps that mark it used
// are flushed), then the pointers to it (the parent's forward pointer, and the back pointers
// of the structures below it, which would otherwise name the old place), and only then is
// the old copy invalidated and freed.  Whatever prefix of these writes reaches the disk, no
// pointer names a free or invalidated sector; at worst a used sector is owned by nothing.
// In the walk the steps' writes go out in groups that keep this order for all of them at
// once (see "The writes of the shrink's walk" below).
#include "engine/hpfs/hpfs_relocate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvmem.h"
#include "engine/mbr_ondisk.h"

namespace {

HPFS_STATE& S() { return g_hpfsState; }

constexpr uint32_t kBitsPerByte = 8;
constexpr uint32_t kDirBlockAlign = HPFS_DIRBLOCK_SECTORS;
// Sectors of the copy buffer per KiB of working memory, and at most (4 MiB, whatever the
// size of the run it copies).
constexpr uint32_t kCopyBufferDivisor = 1024;
constexpr uint32_t kCopyBufferMax = 8192;

// Allocation sector layout.
constexpr uint32_t kAllocSelf = 4;
constexpr uint32_t kAllocParent = 8;
constexpr uint32_t kAllocHeader = 12;
constexpr uint32_t kFnodeHeader = offsetof(HPFS_FNODE, treeFlags);
constexpr uint32_t kFnodeParent = offsetof(HPFS_FNODE, parent);
constexpr uint32_t kFnodeEaLength = offsetof(HPFS_FNODE, eaOutsideLength);
constexpr uint32_t kFnodeEaSector = offsetof(HPFS_FNODE, eaOutsideSector);
constexpr uint32_t kFnodeEaIsTree = offsetof(HPFS_FNODE, eaOutsideIsTree);
constexpr uint8_t kEaOutsideTree = 2;
// Tree header fields, from the header's start.
constexpr uint32_t kHdrFlags = 0;
constexpr uint32_t kHdrFree = 4;
constexpr uint32_t kHdrUsed = 5;
constexpr uint32_t kHdrFirstFree = 6;
constexpr uint32_t kInternalEntryBytes = 8;
constexpr uint32_t kAllocLeaves = 40;
constexpr uint32_t kAllocInternals = 60;
constexpr uint32_t kFnodeInternals = 12;
constexpr uint32_t kLastLimit = 0xFFFFFFFF;
// EA entry: flags, name length, u16 value length, name, a zero byte, the value.
constexpr uint8_t kEaOutside = 0x01;
constexpr uint8_t kEaOutsideIsTree = 0x02;
constexpr uint32_t kEaEntryFixed = 5;
constexpr uint32_t kEaOutsideValueBytes = 8;
// Dirblock layout.
constexpr uint32_t kDirParent = offsetof(HPFS_DIRBLOCK_HEADER, parent);
constexpr uint32_t kDirSelf = offsetof(HPFS_DIRBLOCK_HEADER, self);
constexpr uint32_t kDirFirstEntry = sizeof(HPFS_DIRBLOCK_HEADER);
constexpr uint32_t kDirFirstFree = offsetof(HPFS_DIRBLOCK_HEADER, firstFree);
constexpr uint32_t kDirEntryMin = HPFS_END_ENTRY_BYTES;
// Bounds of the walks over a moved directory's own tree.
constexpr uint32_t kMaxDirDepth = 64;

uint32_t Sectors() { return S().SectorsOnVol(); }

// The first sector that is never handed out.
uint32_t SearchLimit() {
  const uint32_t n = Sectors();
  return S().searchLimit != 0 && S().searchLimit < n ? S().searchLimit : n;
}

bool Overlaps(uint32_t a, uint32_t n, uint32_t b, uint32_t m) {
  return uint64_t{a} < uint64_t{b} + m && uint64_t{b} < uint64_t{a} + n;
}

uint32_t BitmapHome(uint32_t band) {
  return band % 2 != 0 ? band * HPFS_BAND_SECTORS + HPFS_BAND_SECTORS - HPFS_BITMAP_SECTORS
                       : band * HPFS_BAND_SECTORS;
}

bool OverlapsVacateRange(uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < S().vacateCount; ++i)
    if (Overlaps(first, count, S().vacate[i][0], S().vacate[i][1] - S().vacate[i][0] + 1))
      return true;
  return false;
}

// The home positions of the bitmaps of bands 1 to the last.
bool OverlapsBitmapHome(uint32_t first, uint32_t count) {
  if (count == 0 || S().bandCount < 2) return false;
  const uint64_t last = uint64_t{first} + count - 1;
  const uint32_t from = std::max<uint32_t>(1, first / HPFS_BAND_SECTORS);
  const uint32_t to =
      static_cast<uint32_t>(std::min<uint64_t>(last / HPFS_BAND_SECTORS, S().bandCount - 1));
  for (uint32_t band = from; band <= to; ++band)
    if (Overlaps(first, count, BitmapHome(band), HPFS_BITMAP_SECTORS)) return true;
  return false;
}

uint32_t DirBandStart() { return GetLe32(S().Super().dirBandStart); }
uint32_t DirBandBlocks() {
  return std::min<uint32_t>(GetLe32(S().Super().dirBandSectors) / HPFS_DIRBLOCK_SECTORS,
                            static_cast<uint32_t>(S().dirBitmap.size()) * kBitsPerByte);
}
bool InDirBand(uint32_t s) {
  return s >= DirBandStart() && s <= GetLe32(S().Super().dirBandEnd);
}
bool DirBlockFree(uint32_t index) {
  return (S().dirBitmap[index / kBitsPerByte] >> (index % kBitsPerByte)) & 1u;
}

// Keeps the table ordered longest first; equal lengths keep their order.
void SortFreeRuns() {
  auto* runs = S().freeRuns;
  for (uint32_t i = 1; i < HPFS_FREE_RUNS; ++i) {
    const uint32_t length = runs[i][0];
    const uint32_t first = runs[i][1];
    uint32_t j = i;
    for (; j > 0 && runs[j - 1][0] < length; --j) {
      runs[j][0] = runs[j - 1][0];
      runs[j][1] = runs[j - 1][1];
    }
    runs[j][0] = length;
    runs[j][1] = first;
  }
}

void InsertFreeRun(uint32_t length, uint32_t first) {
  auto* runs = S().freeRuns;
  uint32_t at = 0;
  while (at < HPFS_FREE_RUNS && runs[at][0] >= length) ++at;
  if (at == HPFS_FREE_RUNS) return;
  for (uint32_t i = HPFS_FREE_RUNS - 1; i > at; --i) {
    runs[i][0] = runs[i - 1][0];
    runs[i][1] = runs[i - 1][1];
  }
  runs[at][0] = length;
  runs[at][1] = first;
}

// Free sectors from `first` on, at most `count`.
uint32_t FreePrefix(uint32_t first, uint32_t count) {
  uint32_t n = 0;
  while (n < count && first + n < SearchLimit() && hpfsIsFree(first + n)) ++n;
  return n;
}

// The shortest entry at least `count` long once `align` is applied to its start; -1 if none.
int BestFit(uint32_t count, uint32_t align) {
  for (int i = HPFS_FREE_RUNS - 1; i >= 0; --i) {
    const uint32_t length = S().freeRuns[i][0];
    const uint32_t pad = (align - S().freeRuns[i][1] % align) % align;
    if (length >= uint64_t{count} + pad) return i;
  }
  return -1;
}

// Takes up to `count` free sectors from table entry `e` (after its alignment pad); 0 when
// the entry turned out to be stale (its start is no longer free).
uint32_t TakeFromEntry(int e, uint32_t count, uint32_t align, uint32_t* first) {
  uint32_t* entry = S().freeRuns[e];
  const uint32_t pad = std::min((align - entry[1] % align) % align, entry[0]);
  const uint32_t start = entry[1] + pad;
  uint32_t n = FreePrefix(start, std::min(count, entry[0] - pad));
  if (align > 1 && n < count) n = 0;
  if (n == 0) {
    entry[0] = 0;
  } else {
    hpfsMarkUsed(start, n);
    entry[1] = start + n;
    entry[0] -= pad + n;
    *first = start;
  }
  SortFreeRuns();
  return n;
}

// The scan that replaces an exhausted table: the first free sectors from the scan position
// that nothing refuses, inside one bitmap byte (aligned runs of `count` when align is 4).
KVRET ScanForRun(uint32_t count, uint32_t align, uint32_t* position, uint32_t run[2]) {
  const uint32_t limit = SearchLimit();
  for (uint32_t byte = *position; uint64_t{byte} * kBitsPerByte < limit; ++byte) {
    if (S().bandBitmap[byte] == 0) continue;
    for (uint32_t bit = 0; bit < kBitsPerByte; bit += align) {
      const uint32_t s = byte * kBitsPerByte + bit;
      if (s >= limit) break;
      if (!hpfsIsFree(s)) continue;
      uint32_t n = 0;
      while (bit + n < kBitsPerByte && n < count && s + n < limit && hpfsIsFree(s + n)) ++n;
      while (n > 0 && hpfsMustVacate(s, n, 0)) --n;
      if (n == 0 || (align > 1 && n < count)) continue;
      hpfsMarkUsed(s, n);
      *position = byte;
      run[0] = n;
      run[1] = s;
      return KV_OK;
    }
  }
  *position = static_cast<uint32_t>((uint64_t{limit} + kBitsPerByte - 1) / kBitsPerByte);
  return ERR_HPFS_NO_SPACE;
}

// hpfsTakeFreeRun with an alignment: align 1 may hand out fewer than `count` sectors; align
// 4 hands out exactly `count` sectors starting on a multiple of 4, or nothing.
KVRET TakeRun(KVHANDLE handle, uint32_t count, uint32_t align, uint32_t run[2]) {
  run[0] = run[1] = 0;
  if (count == 0 || !S().Loaded()) return ERR_HPFS_NO_SPACE;
  bool rebuilt = false;
  while (!S().freeRunsExhausted) {
    int e = BestFit(count, align);
    if (e < 0 && !rebuilt) {
      const KVRET ret = hpfsBuildFreeRunTable(handle, nullptr);
      if (ret != KV_OK) return ret;
      rebuilt = true;
      continue;
    }
    if (e < 0) {
      if (align > 1) {
        // No entry holds an aligned run: scan the bitmap without giving the table up.
        uint32_t position = 0;
        return ScanForRun(count, align, &position, run);
      }
      e = 0;
      if (S().freeRuns[0][0] == 0) {
        S().freeRunsExhausted = true;
        S().freeRunScan = 0;
        break;
      }
    }
    uint32_t first = 0;
    const uint32_t n = TakeFromEntry(e, count, align, &first);
    if (n != 0) {
      run[0] = n;
      run[1] = first;
      return KV_OK;
    }
  }
  return ScanForRun(count, align, &S().freeRunScan, run);
}

// The old copy's first sector shifted down by one byte: it no longer starts with its
// signature, so nothing takes it for the structure.
void Invalidated(const uint8_t* bytes, uint8_t* out) {
  std::memcpy(out, bytes + 1, HPFS_SECTOR_BYTES - 1);
  out[HPFS_SECTOR_BYTES - 1] = 0;
}

// It goes straight to the disk: only once nothing can name the old copy any more.
KVRET WriteInvalidated(KVHANDLE handle, uint32_t sector, const uint8_t* bytes) {
  uint8_t shifted[HPFS_SECTOR_BYTES];
  Invalidated(bytes, shifted);
  if (uint64_t{sector} + 1 > Sectors()) return ERR_HPFS_OUT_OF_RANGE;
  return kvLogWrite(handle, sector, shifted, 1);
}

// ---------------------------------------------------------------------------------------------
// The writes of the shrink's walk, held between its barriers.
//
// Each step writes two kinds of sectors: new places (a moved structure's new copy, copied
// data, a new allocation sector) that nothing on the disk names yet, and places the volume
// reaches (a parent's pointer, the back pointers below a moved structure).  The first kind
// goes out at once; the second waits in memory until the walk has held enough of it (or
// ends): then the bitmaps go out, a barrier, the held sectors in increasing order (neighbours
// in one request), a barrier.  So whatever a power loss keeps, every pointer names a copy
// that is whole and marked used.  A moved structure's old place is invalidated only after
// the barrier that follows the pointers that left it, and freed after the next barrier, once
// the invalidation is on the disk: nothing is written into it while a pointer to it may
// still reach the disk or the old copy may still be taken for the structure.  Reads see the
// held sectors.

// Held sectors (and old places waiting) beyond which the next step first sends the group.
constexpr size_t kHeldSectors = 2048;
// Sectors per request when the held sectors go out.
constexpr uint32_t kSendSectors = 256;

// A moved structure's old place: invalidated (when `invalidate`), then freed.
struct OldPlace {
  uint32_t first;
  uint32_t count;
  bool dirBlock;
  bool invalidate;
  std::array<uint8_t, HPFS_SECTOR_BYTES> bytes;
};

struct Hold {
  bool active = false;
  // The copy buffer the walk's copies share, taken at its start.
  std::unique_ptr<uint8_t[]> copyBuffer;
  uint32_t copySectors = 0;
  std::map<uint32_t, std::array<uint8_t, HPFS_SECTOR_BYTES>> held;
  std::map<uint32_t, uint32_t> fresh;   // the places taken in the group: first sector -> end
  std::vector<OldPlace> leaving;        // pointers away from them are held
  std::vector<OldPlace> invalidated;    // their invalidation went out after the last barrier
};

Hold g_hold;

bool Holding() { return g_hold.active; }

// The end of the place taken in the group that holds `sector`; `sector` itself when none.
uint32_t FreshEnd(uint32_t sector) {
  auto it = g_hold.fresh.upper_bound(sector);
  if (it == g_hold.fresh.begin()) return sector;
  --it;
  return std::max(sector, it->second);
}

// The places taken in the group stay disjoint runs, neighbours joined.
void NoteFresh(uint32_t first, uint32_t count) {
  if (!Holding() || count == 0) return;
  std::map<uint32_t, uint32_t>& fresh = g_hold.fresh;
  uint32_t from = first;
  uint32_t to = first + count;
  auto it = fresh.upper_bound(from);
  if (it != fresh.begin() && std::prev(it)->second >= from) {
    --it;
    from = it->first;
  }
  for (; it != fresh.end() && it->first <= to; it = fresh.erase(it)) to = std::max(to, it->second);
  fresh[from] = to;
}

KVRET Read(KVHANDLE handle, uint32_t sector, void* buffer, uint32_t count) {
  if (uint64_t{sector} + count > Sectors()) return ERR_HPFS_OUT_OF_RANGE;
  return hpfsRelocationRead(handle, sector, buffer, count);
}

KVRET Write(KVHANDLE handle, uint32_t sector, const void* buffer, uint32_t count) {
  if (uint64_t{sector} + count > Sectors()) return ERR_HPFS_OUT_OF_RANGE;
  return hpfsRelocationWrite(handle, sector, buffer, count);
}

// The parent structure as the caller holds it, with its new pointer.
KVRET WriteParent(KVHANDLE handle, const HPFS_PARENT_REF& parent) {
  if (parent.sector == HPFS_SUPER_SECTOR) {
    // The super block goes out with the spare block that holds its checksum.
    if (parent.buffer != S().super) std::memcpy(S().super, parent.buffer, HPFS_SECTOR_BYTES);
    if (!Holding()) return hpfsWriteSuperAndSpare(handle);
    hpfsSetChecksums(S().super, S().spare);
    const KVRET ret = Write(handle, HPFS_SUPER_SECTOR, S().super, 1);
    return ret != KV_OK ? ret : Write(handle, HPFS_SPARE_SECTOR, S().spare, 1);
  }
  return Write(handle, parent.sector, parent.buffer, parent.sectors);
}

// The bitmaps as a step leaves them: written and a barrier, or while the walk holds its
// writes, written with the group.
KVRET FlushBitmaps(KVHANDLE handle) { return Holding() ? KV_OK : hpfsFlushBitmaps(handle); }

KVRET FreeOld(KVHANDLE handle, const OldPlace& o) {
  return o.dirBlock ? hpfsFreeDirBlock(handle, o.first, o.count)
                    : hpfsMarkFree(handle, o.first, o.count);
}

// The held sectors in increasing order, neighbours in one request.
KVRET SendHeld(KVHANDLE handle) {
  std::vector<uint8_t> run;
  auto it = g_hold.held.begin();
  while (it != g_hold.held.end()) {
    const uint32_t first = it->first;
    run.clear();
    uint32_t n = 0;
    for (; it != g_hold.held.end() && it->first == first + n && n < kSendSectors; ++it, ++n)
      run.insert(run.end(), it->second.begin(), it->second.end());
    const KVRET ret = kvLogWrite(handle, first, run.data(), n);
    if (ret != KV_OK) return ret;
  }
  g_hold.held.clear();
  return KV_OK;
}

// The old copies the group's pointers left, invalidated in increasing order, neighbours in
// one request.
KVRET InvalidateLeaving(KVHANDLE handle) {
  std::vector<OldPlace>& leaving = g_hold.leaving;
  std::sort(leaving.begin(), leaving.end(),
            [](const OldPlace& a, const OldPlace& b) { return a.first < b.first; });
  std::vector<uint8_t> run;
  for (size_t i = 0; i < leaving.size();) {
    if (!leaving[i].invalidate) {
      ++i;
      continue;
    }
    const uint32_t first = leaving[i].first;
    run.clear();
    uint32_t n = 0;
    for (; i < leaving.size() && leaving[i].invalidate && leaving[i].first == first + n &&
           leaving[i].count == 1 && n < kSendSectors;
         ++i, ++n) {
      run.resize(size_t{n + 1} * HPFS_SECTOR_BYTES);
      Invalidated(leaving[i].bytes.data(), &run[size_t{n} * HPFS_SECTOR_BYTES]);
    }
    if (n == 0) {
      // A dirblock: its first sector.
      const KVRET ret = WriteInvalidated(handle, first, leaving[i++].bytes.data());
      if (ret != KV_OK) return ret;
      continue;
    }
    if (uint64_t{first} + n > Sectors()) return ERR_HPFS_OUT_OF_RANGE;
    const KVRET ret = kvLogWrite(handle, first, run.data(), n);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

// The group goes out: the bitmaps (and the new places written so far) reach the disk, then
// the held pointers; the old places they left are invalidated, and those invalidated at the
// last group are freed.
KVRET SendGroup(KVHANDLE handle) {
  KVRET ret = hpfsFlushBitmaps(handle);
  if (ret == KV_OK) ret = SendHeld(handle);
  if (ret == KV_OK) ret = kvLogFlush(handle);
  if (ret != KV_OK) return ret;
  g_hold.fresh.clear();
  for (const OldPlace& o : g_hold.invalidated)
    if ((ret = FreeOld(handle, o)) != KV_OK) return ret;
  g_hold.invalidated.clear();
  if ((ret = InvalidateLeaving(handle)) != KV_OK) return ret;
  g_hold.invalidated.swap(g_hold.leaving);
  return KV_OK;
}

// Before a step: the group goes out when it has grown large.
KVRET StepStart(KVHANDLE handle) {
  if (!Holding() || (g_hold.held.size() < kHeldSectors && g_hold.leaving.size() < kHeldSectors))
    return KV_OK;
  return SendGroup(handle);
}

// A step's first place.  Old places waiting for their barrier are not yet free: when nothing
// else is left, the group goes out (twice, so that the places it invalidates are freed too)
// and the search starts again.
template <typename Take>
KVRET TakeForStep(KVHANDLE handle, Take take) {
  KVRET ret = take();
  if (ret != ERR_HPFS_NO_SPACE || !Holding() ||
      (g_hold.leaving.empty() && g_hold.invalidated.empty()))
    return ret;
  for (int round = 0; round < 2; ++round)
    if ((ret = SendGroup(handle)) != KV_OK) return ret;
  hpfsResetFreeRunTable();
  return take();
}

// The old place of a structure whose pointers now name its new copy (`bytes`: the copy, for
// the invalidation; null when nothing takes the place for a structure, as with file data).
// Without a held walk: a barrier after the pointers, the invalidation, the free and the
// bitmaps.
KVRET LeaveOld(KVHANDLE handle, uint32_t first, uint32_t count, const uint8_t* bytes,
               bool dirBlock) {
  if (Holding()) {
    OldPlace o{first, count, dirBlock, bytes != nullptr, {}};
    if (bytes != nullptr) std::memcpy(o.bytes.data(), bytes, HPFS_SECTOR_BYTES);
    g_hold.leaving.push_back(o);
    return KV_OK;
  }
  KVRET ret = kvLogFlush(handle);
  if (ret == KV_OK && bytes != nullptr) ret = WriteInvalidated(handle, first, bytes);
  if (ret == KV_OK) ret = FreeOld(handle, {first, count, dirBlock, false, {}});
  return ret == KV_OK ? hpfsFlushBitmaps(handle) : ret;
}

// Everything written so far reaches the disk before anything written after (a barrier): a
// new copy before the pointer that names it.  While the walk holds its writes, the pointers
// wait for the group's barrier instead.
KVRET Barrier(KVHANDLE handle) { return Holding() ? KV_OK : kvLogFlush(handle); }

// Rewrites the u32 at `offset` of the structure at `sector` (of `count` sectors) from
// `from` to `to` when it holds `from`.
KVRET Retarget(KVHANDLE handle, uint32_t sector, uint32_t count, uint32_t offset,
               uint32_t from, uint32_t to) {
  std::vector<uint8_t> block(size_t{count} * HPFS_SECTOR_BYTES);
  KVRET ret = Read(handle, sector, block.data(), count);
  if (ret != KV_OK || GetLe32(&block[offset]) != from) return ret;
  PutLe32(&block[offset], to);
  return Write(handle, sector, block.data(), count);
}

// The children of a tree node at `header` inside `node`: their parent fields follow the
// node from `from` to `to`.
KVRET RetargetTreeChildren(KVHANDLE handle, const uint8_t* node, uint32_t header, uint32_t from,
                           uint32_t to) {
  if ((node[header + kHdrFlags] & HPFS_TREE_INTERNAL) == 0) return KV_OK;
  const uint32_t used = std::min<uint32_t>(node[header + kHdrUsed], kAllocInternals);
  const uint32_t first = header + HPFS_TREE_HEADER_BYTES;
  for (uint32_t i = 0; i < used; ++i) {
    const uint32_t at = first + i * kInternalEntryBytes + 4;
    if (at + 4 > HPFS_SECTOR_BYTES) break;
    const KVRET ret = Retarget(handle, GetLe32(node + at), 1, kAllocParent, from, to);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

// Calls `visit` with the offset of each EA entry of `area` (`length` bytes).
template <typename Visit>
KVRET ForEachEa(const uint8_t* area, uint32_t length, Visit visit) {
  uint32_t o = 0;
  while (o + kEaEntryFixed <= length) {
    const uint32_t size = kEaEntryFixed + area[o + 1] + GetLe16(area + o + 2);
    if (o + size > length) break;
    const KVRET ret = visit(o);
    if (ret != KV_OK) return ret;
    o += size;
  }
  return KV_OK;
}

// The allocation sectors that hold EA values of the fnode's own EA area.
KVRET RetargetEaValueTrees(KVHANDLE handle, const uint8_t* fnode, uint32_t from, uint32_t to) {
  const uint32_t start = GetLe16(fnode + offsetof(HPFS_FNODE, eaOffset));
  const uint32_t length = GetLe16(fnode + offsetof(HPFS_FNODE, eaInsideLength));
  if (start < HPFS_FNODE_EA_OFFSET || start + length > HPFS_SECTOR_BYTES) return KV_OK;
  const uint8_t* area = fnode + start;
  return ForEachEa(area, length, [&](uint32_t o) -> KVRET {
    const uint8_t flags = area[o];
    if ((flags & (kEaOutside | kEaOutsideIsTree)) != (kEaOutside | kEaOutsideIsTree) ||
        GetLe16(area + o + 2) != kEaOutsideValueBytes)
      return KV_OK;
    const uint32_t value = o + 4 + area[o + 1] + 1;
    return Retarget(handle, GetLe32(area + value + 4), 1, kAllocParent, from, to);
  });
}

// Every dirblock of a directory's tree from `top`, and each entry's fnode in it: the
// directory's fnode moved from `from` to `to`.
KVRET RetargetDirectoryChildren(KVHANDLE handle, uint32_t block, uint32_t from, uint32_t to,
                                uint32_t depth, bool top) {
  if (depth > kMaxDirDepth) return KV_OK;
  std::vector<uint8_t> d(HPFS_DIRBLOCK_BYTES);
  KVRET ret = Read(handle, block, d.data(), HPFS_DIRBLOCK_SECTORS);
  if (ret != KV_OK || GetLe32(&d[0]) != HPFS_DIRBLOCK_MAGIC) return ret;
  bool changed = false;
  if (top && GetLe32(&d[kDirParent]) == from) {
    PutLe32(&d[kDirParent], to);
    changed = true;
  }
  const uint32_t end = std::min<uint32_t>(GetLe32(&d[kDirFirstFree]), HPFS_DIRBLOCK_BYTES);
  std::vector<uint32_t> below;
  for (uint32_t o = kDirFirstEntry; o + kDirEntryMin <= end;) {
    const uint32_t length = GetLe16(&d[o]);
    const uint8_t flags = d[o + 2];
    if (length < kDirEntryMin || o + length > end) break;
    if (flags & HPFS_DIRENT_DOWN) below.push_back(GetLe32(&d[o + length - 4]));
    if (flags & HPFS_DIRENT_END) break;
    const uint32_t fnode = GetLe32(&d[o + offsetof(HPFS_DIR_ENTRY, fnode)]);
    if (flags & HPFS_DIRENT_SPECIAL) {
      if (fnode == from) {
        PutLe32(&d[o + offsetof(HPFS_DIR_ENTRY, fnode)], to);
        changed = true;
      }
    } else if ((ret = Retarget(handle, fnode, 1, kFnodeParent, from, to)) != KV_OK) {
      return ret;
    }
    o += length;
  }
  if (changed && (ret = Write(handle, block, d.data(), HPFS_DIRBLOCK_SECTORS)) != KV_OK)
    return ret;
  for (uint32_t child : below)
    if ((ret = RetargetDirectoryChildren(handle, child, from, to, depth + 1, false)) != KV_OK)
      return ret;
  return KV_OK;
}

// The structures below an fnode that name it: the children of its data tree, its EA tree,
// the trees of its EA values and, for a directory, its top dirblock and its entries' fnodes.
KVRET RetargetFnodeChildren(KVHANDLE handle, const uint8_t* fnode, uint32_t from, uint32_t to) {
  const bool directory = (fnode[offsetof(HPFS_FNODE, flags)] & HPFS_FNODE_DIRECTORY) != 0;
  KVRET ret = KV_OK;
  if (directory) {
    ret = RetargetDirectoryChildren(handle, GetLe32(fnode + HPFS_FNODE_DIR_TOP_OFFSET), from, to,
                                    0, true);
  } else {
    ret = RetargetTreeChildren(handle, fnode, kFnodeHeader, from, to);
  }
  if (ret == KV_OK && GetLe32(fnode + kFnodeEaLength) != 0 &&
      fnode[kFnodeEaIsTree] == kEaOutsideTree)
    ret = Retarget(handle, GetLe32(fnode + kFnodeEaSector), 1, kAllocParent, from, to);
  if (ret == KV_OK) ret = RetargetEaValueTrees(handle, fnode, from, to);
  return ret;
}

// A new allocation sector at `at` holding one leaf entry.
void BuildLeafAllocSector(uint8_t* a, uint32_t at, uint32_t parent, bool fnodeParent) {
  std::memset(a, 0, HPFS_SECTOR_BYTES);
  PutLe32(a, HPFS_ALLOC_MAGIC);
  PutLe32(a + kAllocSelf, at);
  PutLe32(a + kAllocParent, parent);
  a[kAllocHeader + kHdrFlags] = fnodeParent ? HPFS_TREE_FNODE_PARENT : 0;
}

void SetLeafCounts(uint8_t* node, uint32_t header, uint32_t capacity, uint32_t used) {
  node[header + kHdrFree] = static_cast<uint8_t>(capacity - used);
  node[header + kHdrUsed] = static_cast<uint8_t>(used);
  PutLe16(node + header + kHdrFirstFree,
          static_cast<uint16_t>(HPFS_TREE_HEADER_BYTES + used * HPFS_TREE_LEAF_BYTES));
}

// An outside run of `count` sectors at `*sector`, named by `pointer` inside the holder:
// copied whole to a new run, or (only shorter runs left) turned into a one-entry allocation
// tree whose extent the extent step then moves piece by piece.  `treeFlag` is where the
// holder records that its pointer names an allocation sector (null: it cannot, and only a
// whole run will do).
struct OutsideRun {
  uint32_t sector;
  uint32_t count;
  uint8_t* pointer;
  uint32_t treeParent;
  bool fnodeParent;
};

KVRET RelocateOutsideRun(KVHANDLE handle, const OutsideRun& r, const HPFS_PARENT_REF& holder,
                         uint8_t* treeFlag, uint8_t treeValue, bool* examineAgain) {
  uint32_t run[2];
  KVRET ret = StepStart(handle);
  if (ret == KV_OK)
    ret = TakeForStep(handle, [&] { return hpfsTakeFreeRun(handle, r.count, run); });
  if (ret != KV_OK) return ret;
  if (run[0] == r.count) {
    if ((ret = FlushBitmaps(handle)) != KV_OK ||
        (ret = hpfsCopySectors(handle, run[1], r.sector, r.count)) != KV_OK ||
        (ret = Barrier(handle)) != KV_OK)
      return ret;
    PutLe32(r.pointer, run[1]);
    if ((ret = WriteParent(handle, holder)) != KV_OK) return ret;
    return LeaveOld(handle, r.sector, r.count, nullptr, false);
  }
  if ((ret = hpfsMarkFree(handle, run[1], run[0])) != KV_OK) return ret;
  if (treeFlag == nullptr) return ERR_HPFS_NO_SPACE;
  uint32_t one[2];
  if ((ret = hpfsTakeFreeRun(handle, 1, one)) != KV_OK) return ret;
  uint8_t a[HPFS_SECTOR_BYTES];
  BuildLeafAllocSector(a, one[1], r.treeParent, r.fnodeParent);
  SetLeafCounts(a, kAllocHeader, kAllocLeaves, 1);
  uint8_t* leaf = a + kAllocHeader + HPFS_TREE_HEADER_BYTES;
  PutLe32(leaf, 0);
  PutLe32(leaf + 4, r.count);
  PutLe32(leaf + 8, r.sector);
  if ((ret = FlushBitmaps(handle)) != KV_OK || (ret = Write(handle, one[1], a, 1)) != KV_OK ||
      (ret = Barrier(handle)) != KV_OK)
    return ret;
  PutLe32(r.pointer, one[1]);
  *treeFlag = treeValue;
  if ((ret = WriteParent(handle, holder)) != KV_OK) return ret;
  *examineAgain = true;
  return KV_OK;
}

}  // namespace

void hpfsClearVacateRanges() {
  S().vacateCount = 0;
  std::memset(S().vacate, 0, sizeof S().vacate);
}

void hpfsAddVacateRange(uint32_t first, uint32_t count) {
  if (count == 0) return;
  const uint32_t last = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{first} + count - 1, 0xFFFFFFFFu));
  for (uint32_t i = 0; i < S().vacateCount; ++i) {
    uint32_t* r = S().vacate[i];
    if (r[1] != 0xFFFFFFFFu && first == r[1] + 1) {
      r[1] = last;
      return;
    }
    if (uint64_t{first} + count == r[0]) {
      r[0] = first;
      return;
    }
  }
  if (S().vacateCount == HPFS_MAX_VACATE_RANGES) {
    // No room for another pair: the last one grows over the new range, so that everything
    // asked for is still vacated (and some more).
    uint32_t* r = S().vacate[HPFS_MAX_VACATE_RANGES - 1];
    r[0] = std::min(r[0], first);
    r[1] = std::max(r[1], last);
    return;
  }
  S().vacate[S().vacateCount][0] = first;
  S().vacate[S().vacateCount][1] = last;
  ++S().vacateCount;
}

int hpfsMustVacate(uint32_t first, uint32_t count, uint32_t kind) {
  if (kind == 1 && count == HPFS_DIRBLOCK_SECTORS) {
    if (InDirBand(first)) return 0;
    bool bandHasRoom = false;
    const uint32_t blocks = DirBandBlocks();
    for (uint32_t i = 0; i < blocks && !bandHasRoom; ++i) bandHasRoom = DirBlockFree(i);
    // A dirblock outside the band also leaves a range to vacate when the band is full.
    return bandHasRoom || uint64_t{first} + count > SearchLimit() ||
                   OverlapsVacateRange(first, count) || OverlapsBitmapHome(first, count)
               ? 1
               : 0;
  }
  return OverlapsVacateRange(first, count) || OverlapsBitmapHome(first, count) ? 1 : 0;
}

void hpfsSetSearchLimit(uint32_t limit) { S().searchLimit = limit; }

void hpfsResetFreeRunTable() {
  std::memset(S().freeRuns, 0, sizeof S().freeRuns);
  S().freeRunsExhausted = false;
  S().freeRunScan = 0;
}

KVRET hpfsBuildFreeRunTable(KVHANDLE handle, uint32_t* runs) {
  if (runs != nullptr) *runs = 0;
  if (!S().Loaded()) return ERR_HPFS_NO_SPACE;
  KVRET ret = FlushBitmaps(handle);
  if (ret != KV_OK) return ret;
  // The marks of this pass go to a copy of the bitmaps, so the volume's own bitmaps and
  // their dirty flags stay as the flush left them.
  std::vector<uint8_t> map;
  try {
    map = S().bandBitmap;
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }
  const uint64_t bits = uint64_t{map.size()} * kBitsPerByte;
  auto used = [&](uint64_t first, uint64_t count) {
    const uint64_t end = std::min(first + count, bits);
    uint64_t s = first;
    for (; s < end && s % kBitsPerByte != 0; ++s)
      map[s / kBitsPerByte] &= static_cast<uint8_t>(~(1u << (s % kBitsPerByte)));
    if (s + kBitsPerByte <= end) {
      const uint64_t whole = (end - s) / kBitsPerByte;
      std::memset(&map[s / kBitsPerByte], 0, whole);
      s += whole * kBitsPerByte;
    }
    for (; s < end; ++s)
      map[s / kBitsPerByte] &= static_cast<uint8_t>(~(1u << (s % kBitsPerByte)));
  };
  for (uint32_t i = 0; i < S().vacateCount; ++i)
    used(S().vacate[i][0], uint64_t{S().vacate[i][1]} - S().vacate[i][0] + 1);
  for (uint32_t band = 0; band < S().bandCount; ++band) {
    used(S().bitmapTable[band], HPFS_BITMAP_SECTORS);
    // Where a band's bitmap must be able to go, nothing else is placed.
    if (band >= 1) used(BitmapHome(band), HPFS_BITMAP_SECTORS);
  }
  used(SearchLimit(), bits > SearchLimit() ? bits - SearchLimit() : 0);
  std::memset(S().freeRuns, 0, sizeof S().freeRuns);
  uint32_t found = 0;
  const size_t bytes = map.size();
  for (size_t i = 0; i < bytes;) {
    if (map[i] != 0xFF) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < bytes && map[j] == 0xFF) ++j;
    InsertFreeRun(static_cast<uint32_t>((j - i) * kBitsPerByte),
                  static_cast<uint32_t>(i * kBitsPerByte));
    ++found;
    i = j;
  }
  S().freeRunsExhausted = false;
  S().freeRunScan = 0;
  if (runs != nullptr) *runs = found;
  return KV_OK;
}

KVRET hpfsTakeFreeRun(KVHANDLE handle, uint32_t count, uint32_t run[2]) {
  const KVRET ret = TakeRun(handle, count, 1, run);
  if (ret == KV_OK) NoteFresh(run[1], run[0]);
  return ret;
}

KVRET hpfsAllocDirBlock(KVHANDLE handle, uint32_t run[2]) {
  run[0] = run[1] = 0;
  if (!S().Loaded()) return ERR_HPFS_NO_SPACE;
  const uint32_t blocks = DirBandBlocks();
  int taken = -1;
  // The first or fifth dirblock of a byte first, so that directories spread over the band.
  for (uint32_t i = 0; i < blocks && taken < 0; i += kBitsPerByte) {
    if (DirBlockFree(i)) taken = static_cast<int>(i);
    else if (i + 4 < blocks && DirBlockFree(i + 4)) taken = static_cast<int>(i + 4);
  }
  for (uint32_t i = 0; i < blocks && taken < 0; ++i)
    if (DirBlockFree(i)) taken = static_cast<int>(i);
  if (taken < 0) {
    const KVRET ret = TakeRun(handle, HPFS_DIRBLOCK_SECTORS, kDirBlockAlign, run);
    if (ret == KV_OK) {
      NoteFresh(run[1], run[0]);
      return KV_OK;
    }
    run[0] = run[1] = 0;
    return ERR_HPFS_NO_SPACE;
  }
  const uint32_t index = static_cast<uint32_t>(taken);
  S().dirBitmap[index / kBitsPerByte] &= static_cast<uint8_t>(~(1u << (index % kBitsPerByte)));
  S().dirDirty[index / kBitsPerByte / HPFS_SECTOR_BYTES] = 1;
  run[0] = HPFS_DIRBLOCK_SECTORS;
  run[1] = DirBandStart() + index * HPFS_DIRBLOCK_SECTORS;
  hpfsMarkUsed(run[1], HPFS_DIRBLOCK_SECTORS);
  NoteFresh(run[1], HPFS_DIRBLOCK_SECTORS);
  return KV_OK;
}

namespace {

// A copy buffer of up to `wanted` sectors, halved while the memory is not there; its size in
// `*sectors` (0: none).
std::unique_ptr<uint8_t[]> CopyBuffer(uint32_t wanted, uint32_t* sectors) {
  uint32_t chunk = std::min({wanted, kvQueryCoreOpt() / kCopyBufferDivisor, kCopyBufferMax});
  std::unique_ptr<uint8_t[]> buffer;
  while (chunk > 0 && !buffer) {
    buffer.reset(new (std::nothrow) uint8_t[size_t{chunk} * HPFS_SECTOR_BYTES]);
    if (!buffer) chunk /= 2;
  }
  *sectors = chunk;
  return buffer;
}

}   // namespace

KVRET hpfsCopySectors(KVHANDLE handle, uint32_t destination, uint32_t source, uint32_t count) {
  uint32_t chunk = 0;
  std::unique_ptr<uint8_t[]> own;
  uint8_t* buffer = g_hold.copyBuffer.get();
  if (buffer != nullptr) {
    chunk = g_hold.copySectors;
  } else {
    own = CopyBuffer(count, &chunk);
    buffer = own.get();
  }
  if (count == 0) return KV_OK;
  if (buffer == nullptr) return ERR_NO_MEMORY;
  while (count > 0) {
    const uint32_t n = std::min(count, chunk);
    KVRET ret = Read(handle, source, buffer, n);
    if (ret == KV_OK) ret = Write(handle, destination, buffer, n);
    if (ret != KV_OK) return ret;
    source += n;
    destination += n;
    count -= n;
  }
  return KV_OK;
}

namespace {

// A one-sector structure (an fnode or an allocation sector) that must move: the new copy,
// the parent's pointer, the back pointers of what lies below it (`retarget`), then the old
// copy freed and invalidated.  `selfOffset` is where the structure names its own sector (0:
// nowhere); `parentOffset` where it names its parent, which is itself for the root fnode.
template <typename Retarget>
KVRET RelocateOneSector(KVHANDLE handle, const HPFS_PARENT_REF& parent, uint32_t* sector,
                        uint8_t* bytes, uint32_t selfOffset, Retarget retarget) {
  const uint32_t old = *sector;
  if (!hpfsMustVacate(old, 1, 0)) return KV_OK;
  uint32_t run[2];
  KVRET ret = StepStart(handle);
  if (ret == KV_OK) ret = TakeForStep(handle, [&] { return hpfsTakeFreeRun(handle, 1, run); });
  if (ret != KV_OK) return ret;
  const uint32_t now = run[1];
  PutLe32(parent.buffer + parent.offset, now);
  if (selfOffset != 0) PutLe32(bytes + selfOffset, now);
  if ((ret = Write(handle, now, bytes, 1)) != KV_OK || (ret = FlushBitmaps(handle)) != KV_OK ||
      (ret = WriteParent(handle, parent)) != KV_OK || (ret = retarget(old, now)) != KV_OK ||
      (ret = LeaveOld(handle, old, 1, bytes, false)) != KV_OK)
    return ret;
  *sector = now;
  return KV_OK;
}

}  // namespace

KVRET hpfsRelocateFnode(KVHANDLE handle, const HPFS_PARENT_REF& parent, uint32_t* sector,
                        uint8_t* fnode) {
  // The root names itself as its parent.
  const bool root = GetLe32(fnode + kFnodeParent) == *sector;
  return RelocateOneSector(handle, parent, sector, fnode, root ? kFnodeParent : 0,
                           [&](uint32_t old, uint32_t now) {
                             return RetargetFnodeChildren(handle, fnode, old, now);
                           });
}

KVRET hpfsRelocateAllocSector(KVHANDLE handle, const HPFS_PARENT_REF& parent, uint32_t* sector,
                              uint8_t* allocSector) {
  return RelocateOneSector(handle, parent, sector, allocSector, kAllocSelf,
                           [&](uint32_t old, uint32_t now) {
                             return RetargetTreeChildren(handle, allocSector, kAllocHeader, old,
                                                         now);
                           });
}

KVRET hpfsRelocateDirBlock(KVHANDLE handle, const HPFS_PARENT_REF& parent, uint32_t* sector,
                           uint8_t* dirblock, bool parentIsRootFnode) {
  const uint32_t old = *sector;
  if (!hpfsMustVacate(old, HPFS_DIRBLOCK_SECTORS, parentIsRootFnode ? 0 : 1)) return KV_OK;
  uint32_t run[2];
  KVRET ret = StepStart(handle);
  if (ret == KV_OK) ret = TakeForStep(handle, [&] { return hpfsAllocDirBlock(handle, run); });
  if (ret != KV_OK) return ret;
  const uint32_t now = run[1];
  PutLe32(parent.buffer + parent.offset, now);
  PutLe32(dirblock + kDirSelf, now);
  if ((ret = FlushBitmaps(handle)) != KV_OK ||
      (ret = Write(handle, now, dirblock, HPFS_DIRBLOCK_SECTORS)) != KV_OK ||
      (ret = Barrier(handle)) != KV_OK || (ret = WriteParent(handle, parent)) != KV_OK)
    return ret;
  // The dirblocks below name it as their parent: they follow before the old copy goes.
  const uint32_t end = std::min<uint32_t>(GetLe32(dirblock + kDirFirstFree), HPFS_DIRBLOCK_BYTES);
  for (uint32_t o = kDirFirstEntry; o + kDirEntryMin <= end;) {
    const uint32_t length = GetLe16(dirblock + o);
    const uint8_t flags = dirblock[o + 2];
    if (length < kDirEntryMin || o + length > end) break;
    if ((flags & HPFS_DIRENT_DOWN) &&
        (ret = Retarget(handle, GetLe32(dirblock + o + length - 4), HPFS_DIRBLOCK_SECTORS,
                        kDirParent, old, now)) != KV_OK)
      return ret;
    if (flags & HPFS_DIRENT_END) break;
    o += length;
  }
  if ((ret = LeaveOld(handle, old, HPFS_DIRBLOCK_SECTORS, dirblock, true)) != KV_OK) return ret;
  *sector = now;
  return KV_OK;
}

namespace {

// The leaf entries of a tree node as the extent step sees them.
struct LeafNode {
  uint8_t* bytes;
  uint32_t sector;
  uint32_t header;
  uint32_t capacity;
  bool isFnode;
  uint8_t* Entry(uint32_t i) const {
    return bytes + header + HPFS_TREE_HEADER_BYTES + i * HPFS_TREE_LEAF_BYTES;
  }
  uint32_t Used() const { return bytes[header + kHdrUsed]; }
};

// A full allocation sector whose extent can only move in pieces: its 40 entries go into two
// new leaves below it, and it becomes an internal node over them.  No data moves here.
KVRET SplitFullLeaf(KVHANDLE handle, const LeafNode& node, const uint32_t run[2]) {
  constexpr uint32_t kHalf = kAllocLeaves / 2;
  uint32_t leaves[2] = {run[1], run[0] >= 2 ? run[1] + 1 : 0};
  const uint32_t fromRun = run[0] >= 2 ? 2 : 1;
  KVRET ret = hpfsMarkFree(handle, run[1] + fromRun, run[0] - fromRun);
  if (ret != KV_OK) return ret;
  if (fromRun == 1) {
    uint32_t one[2];
    if ((ret = hpfsTakeFreeRun(handle, 1, one)) != KV_OK) return ret;
    leaves[1] = one[1];
  }
  uint8_t a[2][HPFS_SECTOR_BYTES];
  for (uint32_t k = 0; k < 2; ++k) {
    BuildLeafAllocSector(a[k], leaves[k], node.sector, false);
    SetLeafCounts(a[k], kAllocHeader, kAllocLeaves, kHalf);
    std::memcpy(a[k] + kAllocHeader + HPFS_TREE_HEADER_BYTES, node.Entry(k * kHalf),
                kHalf * HPFS_TREE_LEAF_BYTES);
  }
  if ((ret = FlushBitmaps(handle)) != KV_OK || (ret = Write(handle, leaves[0], a[0], 1)) != KV_OK ||
      (ret = Write(handle, leaves[1], a[1], 1)) != KV_OK || (ret = Barrier(handle)) != KV_OK)
    return ret;
  const uint32_t limit = GetLe32(node.Entry(kHalf));
  uint8_t* h = node.bytes + node.header;
  std::memset(h + HPFS_TREE_HEADER_BYTES, 0, kAllocLeaves * HPFS_TREE_LEAF_BYTES);
  h[kHdrFlags] = static_cast<uint8_t>(HPFS_TREE_INTERNAL | (h[kHdrFlags] & HPFS_TREE_FNODE_PARENT));
  h[kHdrFree] = kAllocInternals - 2;
  h[kHdrUsed] = 2;
  PutLe16(h + kHdrFirstFree, HPFS_TREE_HEADER_BYTES + 2 * kInternalEntryBytes);
  uint8_t* e = h + HPFS_TREE_HEADER_BYTES;
  PutLe32(e, limit);
  PutLe32(e + 4, leaves[0]);
  PutLe32(e + 8, kLastLimit);
  PutLe32(e + 12, leaves[1]);
  return Write(handle, node.sector, node.bytes, 1);
}

// Entry i of the node becomes (file sector, moved, new place) followed by the remainder at
// its old place; the entries after it move up one place.
void SplitEntry(const LeafNode& node, uint32_t i, uint32_t moved, uint32_t newPlace) {
  const uint32_t used = node.Used();
  uint8_t* e = node.Entry(i);
  const uint32_t fileSector = GetLe32(e);
  const uint32_t count = GetLe32(e + 4);
  const uint32_t disk = GetLe32(e + 8);
  std::memmove(node.Entry(i + 1), e, (used - i) * HPFS_TREE_LEAF_BYTES);
  PutLe32(e + 4, moved);
  PutLe32(e + 8, newPlace);
  uint8_t* rest = node.Entry(i + 1);
  PutLe32(rest, fileSector + moved);
  PutLe32(rest + 4, count - moved);
  PutLe32(rest + 8, disk + moved);
  SetLeafCounts(node.bytes, node.header, node.capacity, used + 1);
}

// A full fnode tree: its 8 entries, with entry i split, go into a new allocation sector and
// the fnode becomes an internal node with that one child.
KVRET MoveFnodeLeavesOut(KVHANDLE handle, const LeafNode& node, uint32_t i, uint32_t moved,
                         uint32_t newPlace) {
  uint32_t one[2];
  KVRET ret = hpfsTakeFreeRun(handle, 1, one);
  if (ret != KV_OK) return ret;
  uint8_t a[HPFS_SECTOR_BYTES];
  BuildLeafAllocSector(a, one[1], node.sector, true);
  const uint32_t used = node.Used();
  SetLeafCounts(a, kAllocHeader, kAllocLeaves, used);
  LeafNode leaf{a, one[1], kAllocHeader, kAllocLeaves, false};
  std::memcpy(leaf.Entry(0), node.Entry(0), used * HPFS_TREE_LEAF_BYTES);
  SplitEntry(leaf, i, moved, newPlace);
  if ((ret = FlushBitmaps(handle)) != KV_OK || (ret = Write(handle, one[1], a, 1)) != KV_OK ||
      (ret = Barrier(handle)) != KV_OK)
    return ret;
  uint8_t* h = node.bytes + node.header;
  std::memset(h + HPFS_TREE_HEADER_BYTES, 0, node.capacity * HPFS_TREE_LEAF_BYTES);
  h[kHdrFlags] = static_cast<uint8_t>(h[kHdrFlags] | HPFS_TREE_INTERNAL);
  h[kHdrFree] = kFnodeInternals - 1;
  h[kHdrUsed] = 1;
  PutLe16(h + kHdrFirstFree, HPFS_TREE_HEADER_BYTES + kInternalEntryBytes);
  PutLe32(h + HPFS_TREE_HEADER_BYTES, kLastLimit);
  PutLe32(h + HPFS_TREE_HEADER_BYTES + 4, one[1]);
  return KV_OK;
}

}  // namespace

KVRET hpfsRelocateExtents(KVHANDLE handle, uint32_t nodeSector, uint8_t* node, bool nodeIsFnode,
                          bool* becameInternal) {
  *becameInternal = false;
  const LeafNode leaf{node, nodeSector, nodeIsFnode ? kFnodeHeader : kAllocHeader,
                      nodeIsFnode ? HPFS_FNODE_LEAVES : kAllocLeaves, nodeIsFnode};
  if (node[leaf.header + kHdrFlags] & HPFS_TREE_INTERNAL) return KV_OK;
  for (uint32_t i = 0; i < std::min<uint32_t>(leaf.Used(), leaf.capacity);) {
    uint8_t* e = leaf.Entry(i);
    const uint32_t count = GetLe32(e + 4);
    const uint32_t disk = GetLe32(e + 8);
    if (count == 0 || !hpfsMustVacate(disk, count, 0)) {
      ++i;
      continue;
    }
    uint32_t run[2];
    KVRET ret = StepStart(handle);
    if (ret == KV_OK)
      ret = TakeForStep(handle, [&] { return hpfsTakeFreeRun(handle, count, run); });
    if (ret != KV_OK) return ret;
    const bool whole = run[0] >= count;
    if (!nodeIsFnode && leaf.Used() >= kAllocLeaves && !whole) {
      ret = SplitFullLeaf(handle, leaf, run);
      if (ret == KV_OK) *becameInternal = true;
      return ret;
    }
    if ((ret = FlushBitmaps(handle)) != KV_OK ||
        (ret = hpfsCopySectors(handle, run[1], disk, run[0])) != KV_OK ||
        (ret = Barrier(handle)) != KV_OK)
      return ret;
    bool stop = false;
    if (whole) {
      PutLe32(e + 8, run[1]);
    } else if (leaf.Used() < leaf.capacity) {
      SplitEntry(leaf, i, run[0], run[1]);
    } else {
      if ((ret = MoveFnodeLeavesOut(handle, leaf, i, run[0], run[1])) != KV_OK) return ret;
      stop = true;
    }
    if ((ret = Write(handle, nodeSector, node, 1)) != KV_OK ||
        (ret = LeaveOld(handle, disk, run[0], nullptr, false)) != KV_OK)
      return ret;
    if (stop) {
      // The remainder lies in the new allocation sector, where the walk finds it.
      *becameInternal = true;
      return KV_OK;
    }
    ++i;
  }
  return KV_OK;
}

KVRET hpfsRelocateEaRun(KVHANDLE handle, uint32_t fnodeSector, uint8_t* fnode,
                        bool* examineAgain) {
  *examineAgain = false;
  const uint32_t length = GetLe32(fnode + kFnodeEaLength);
  if (length == 0 || fnode[kFnodeEaIsTree] != 0) return KV_OK;
  const OutsideRun r{GetLe32(fnode + kFnodeEaSector), (length + HPFS_SECTOR_BYTES - 1) /
                     HPFS_SECTOR_BYTES, fnode + kFnodeEaSector, fnodeSector, true};
  if (!hpfsMustVacate(r.sector, r.count, 0)) return KV_OK;
  const HPFS_PARENT_REF holder{fnode, fnodeSector, 1, kFnodeEaSector};
  return RelocateOutsideRun(handle, r, holder, fnode + kFnodeEaIsTree, kEaOutsideTree,
                            examineAgain);
}

KVRET hpfsRelocateEaValue(KVHANDLE handle, const HPFS_PARENT_REF& holder, bool holderIsFnode,
                          bool* examineAgain) {
  *examineAgain = false;
  // The value of an outside EA is (u32 length, u32 sector); the entry before it is: flags,
  // name length, u16 value length 8, the name, a zero byte.  The name holds no zero byte, so
  // only the entry's true name length fits.  The entry may begin before the holder's sector
  // (the caller holds the whole EA list in one buffer).
  const uint32_t bytes = holder.sectors * HPFS_SECTOR_BYTES;
  if (holder.offset + 4 > bytes) return KV_OK;
  const uint8_t* value = holder.buffer + holder.offset - 4;
  uint8_t* flags = nullptr;
  for (uint32_t nameLength = 0; nameLength <= 0xFF && flags == nullptr; ++nameLength) {
    uint8_t* entry = const_cast<uint8_t*>(value) - kEaEntryFixed - nameLength;
    if (entry[1] == nameLength && GetLe16(entry + 2) == kEaOutsideValueBytes &&
        value[-1] == 0 && (entry[0] & kEaOutside))
      flags = entry;
  }
  if (flags == nullptr || (*flags & kEaOutsideIsTree)) return KV_OK;
  const uint32_t length = GetLe32(value);
  const OutsideRun r{GetLe32(holder.buffer + holder.offset),
                     (length + HPFS_SECTOR_BYTES - 1) / HPFS_SECTOR_BYTES,
                     holder.buffer + holder.offset, holder.sector, holderIsFnode};
  if (r.count == 0 || !hpfsMustVacate(r.sector, r.count, 0)) return KV_OK;
  // A flags byte in an earlier sector of the list cannot change with the holder: such a
  // value only moves whole.
  uint8_t* flagInHolder = flags >= holder.buffer ? flags : nullptr;
  return RelocateOutsideRun(handle, r, holder, flagInHolder,
                            static_cast<uint8_t>(*flags | kEaOutsideIsTree), examineAgain);
}

KVRET hpfsRelocateForTest(KVPARTITION* partition, const uint32_t (*ranges)[2], uint32_t count,
                          uint32_t searchLimit) {
  hpfsClearVacateRanges();
  for (uint32_t i = 0; i < count; ++i) hpfsAddVacateRange(ranges[i][0], ranges[i][1]);
  hpfsSetSearchLimit(searchLimit);
  hpfsResetFreeRunTable();
  S().relocationMode = true;
  const KVRET ret = hpfsCheckFs(partition, nullptr);
  S().relocationMode = false;
  hpfsClearVacateRanges();
  hpfsSetSearchLimit(0);
  return ret;
}

KVRET hpfsRelocationRead(KVHANDLE handle, uint32_t sector, void* buffer, uint32_t count) {
  const KVRET ret = kvLogRead(handle, sector, buffer, count);
  if (ret != KV_OK || g_hold.held.empty()) return ret;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  for (auto it = g_hold.held.lower_bound(sector);
       it != g_hold.held.end() && it->first - sector < count; ++it)
    std::memcpy(bytes + size_t{it->first - sector} * HPFS_SECTOR_BYTES, it->second.data(),
                HPFS_SECTOR_BYTES);
  return KV_OK;
}

KVRET hpfsRelocationWrite(KVHANDLE handle, uint32_t sector, const void* buffer, uint32_t count) {
  if (!Holding()) return kvLogWrite(handle, sector, buffer, count);
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  const uint64_t end = uint64_t{sector} + count;
  for (uint32_t k = 0; k < count;) {
    // New places nothing names yet go out at once, in one request each run of them.
    const uint32_t at = sector + k;
    uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(FreshEnd(at), end));
    const auto held = g_hold.held.lower_bound(at);
    if (held != g_hold.held.end() && held->first < to) to = held->first;
    if (to > at) {
      const KVRET ret = kvLogWrite(handle, at, bytes + size_t{k} * HPFS_SECTOR_BYTES, to - at);
      if (ret != KV_OK) return ret;
      k += to - at;
      continue;
    }
    std::memcpy(g_hold.held[sector + k].data(), bytes + size_t{k} * HPFS_SECTOR_BYTES,
                HPFS_SECTOR_BYTES);
    ++k;
  }
  return KV_OK;
}

void hpfsRelocationHold() {
  g_hold = Hold{};
  g_hold.active = true;
  g_hold.copyBuffer = CopyBuffer(kCopyBufferMax, &g_hold.copySectors);
}

KVRET hpfsRelocationRelease(KVHANDLE handle, KVRET walked) {
  KVRET ret = walked;
  if (ret == KV_OK) ret = SendGroup(handle);
  if (ret == KV_OK) ret = SendGroup(handle);
  g_hold = Hold{};
  if (ret == KV_OK) ret = hpfsFlushBitmaps(handle);
  return ret;
}
