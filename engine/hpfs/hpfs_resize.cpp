// Growing and shrinking an HPFS volume at its end.  A grow keeps the partition typed 0x3C with
// a resize record in its new last sector while the structures change; a shrink first brings
// every system structure below the new end, then moves the files and directories out of the
// cut-off area through the check's walk in relocation mode, and changes the table's size last.
#include "engine/hpfs/hpfs_resize.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/badsect.h"
#include "engine/fs_services.h"
#include "engine/hpfs/hpfs_format.h"
#include "engine/hpfs/hpfs_relocate.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvmem.h"
#include "engine/kvos.h"
#include "engine/kvpart.h"
#include "engine/kvtable.h"
#include "engine/progress.h"

namespace {

constexpr int32_t kCaptionChanging = 1004;   // "Changing structures"
constexpr int32_t kCaptionTesting = 1005;
constexpr uint8_t kHiddenHpfsType = 0x17;
constexpr uint8_t kHpfsType = 0x07;
constexpr uint32_t kPlaceFlags = HPFS_ALLOC_MARK | HPFS_ALLOC_ALIGN4 | HPFS_ALLOC_CONTIGUOUS;

HPFS_STATE& S() { return g_hpfsState; }

uint32_t AlignDown4(uint32_t n) { return n & ~3u; }

class Handle {
 public:
  ~Handle() {
    if (open_) kvLogClose(handle_);
  }
  KVRET Open(KVPARTITION* partition) {
    const KVRET ret = kvLogOpen(partition, &handle_);
    open_ = ret == KV_OK;
    return ret;
  }
  KVHANDLE get() const { return handle_; }

 private:
  KVHANDLE handle_ = 0;
  bool open_ = false;
};

void SetFuncVersion(HPFS_SUPER_BLOCK& sb) {
  if (sb.funcVersion == HPFS_FUNC_VERSION_KEPT) return;
  sb.funcVersion = GetLe32(sb.sectorsOnVol) <= HPFS_SECTORS_PER_LIST_BLOCK
                       ? HPFS_FUNC_VERSION_SMALL
                       : HPFS_FUNC_VERSION_LARGE;
}

// The band bitmap list as the super block names it, one u32 per band then zeros.
KVRET WriteBitmapList(KVHANDLE handle, uint32_t at, uint32_t listSectors) {
  std::vector<uint8_t> list(size_t{listSectors} * HPFS_SECTOR_BYTES, 0);
  for (uint32_t band = 0; band < S().bandCount && 4 * (band + 1) <= list.size(); ++band)
    PutLe32(&list[4 * band], S().bitmapTable[band]);
  return kvLogWrite(handle, at, list.data(), listSectors);
}

// The super and spare blocks; *superWritten (when given) is set once the super block is on
// disk, from which point a failed grow can no longer go back to the old volume.
KVRET WriteSuperAndSpare(KVHANDLE handle, bool* superWritten) {
  if (superWritten == nullptr) return hpfsWriteSuperAndSpare(handle);
  hpfsSetChecksums(S().super, S().spare);
  KVRET ret = kvLogWrite(handle, HPFS_SUPER_SECTOR, S().super, 1);
  if (ret != KV_OK) return ret;
  *superWritten = true;
  return kvLogWrite(handle, HPFS_SPARE_SECTOR, S().spare, 1);
}

// The hot-fix list brought to the maximum of the volume's current size.
KVRET HotFixToNewSize(KVHANDLE handle, bool* superWritten = nullptr) {
  HPFS_SPARE_BLOCK& sp = S().Spare();
  const uint32_t newMax = HpfsMaxHotFixes(S().SectorsOnVol());
  const uint32_t oldList = GetLe32(sp.hotFixList);
  const uint32_t oldMax = oldList == 0 ? 0 : GetLe32(sp.hotFixesMax);
  if (newMax == oldMax) return KV_OK;
  constexpr size_t kBytes = HPFS_HOTFIX_SECTORS * HPFS_SECTOR_BYTES;
  std::vector<uint8_t> old(kBytes, 0);
  std::vector<uint8_t> list(kBytes, 0);
  KVRET ret = oldList == 0 ? KV_OK : kvLogRead(handle, oldList, old.data(), HPFS_HOTFIX_SECTORS);
  if (ret != KV_OK) return ret;
  const uint32_t keep = std::min(oldMax, newMax);
  for (uint32_t i = 0; i < keep; ++i) {
    PutLe32(&list[4 * i], GetLe32(&old[4 * i]));
    PutLe32(&list[4 * (newMax + i)], GetLe32(&old[4 * (oldMax + i)]));
    PutLe32(&list[4 * (2 * newMax + i)], GetLe32(&old[4 * (2 * oldMax + i)]));
  }
  for (uint32_t i = keep; i < newMax; ++i) {
    uint32_t s = 0;
    if ((ret = hpfsAllocSectors(&s, 1, HPFS_ALLOC_MARK | HPFS_ALLOC_FORWARD)) != KV_OK)
      return ret;
    PutLe32(&list[4 * (newMax + i)], s);
  }
  uint32_t at = 0;
  if ((ret = hpfsAllocSectors(&at, HPFS_HOTFIX_SECTORS, kPlaceFlags | HPFS_ALLOC_FORWARD)) !=
      KV_OK)
    return ret;
  if ((ret = hpfsFlushBitmaps(handle)) != KV_OK) return ret;
  if ((ret = kvLogWrite(handle, at, list.data(), HPFS_HOTFIX_SECTORS)) != KV_OK) return ret;
  PutLe32(sp.hotFixList, at);
  PutLe32(sp.hotFixesMax, newMax);
  PutLe32(sp.hotFixesInUse, std::min(GetLe32(sp.hotFixesInUse), newMax));
  if ((ret = WriteSuperAndSpare(handle, superWritten)) != KV_OK) return ret;
  if (oldList != 0 && oldList < S().SectorsOnVol())
    if ((ret = hpfsMarkFree(handle, oldList, HPFS_HOTFIX_SECTORS)) != KV_OK) return ret;
  for (uint32_t i = newMax; i < oldMax; ++i) {
    const uint32_t s = GetLe32(&old[4 * (oldMax + i)]);
    if (s != 0 && s < S().SectorsOnVol() && (ret = hpfsMarkFree(handle, s, 1)) != KV_OK)
      return ret;
  }
  return hpfsFlushBitmaps(handle);
}

// ---------------------------------------------------------------------------------------------
// Grow

// What a failed grow needs to put the old volume back: its boot sector, the old bands' bitmaps
// as they were on disk, the table entry's size and type.  The old structures stay whole until
// the super block is first written.
struct GrowUndo {
  uint8_t boot[HPFS_SECTOR_BYTES];
  uint8_t lastSector[HPFS_SECTOR_BYTES];   // what the record's sector held before
  std::vector<uint32_t> bitmapAt;     // the old bands' bitmap places
  std::vector<uint8_t> bitmaps;       // and their contents
  uint32_t size = 0;
  uint8_t type = 0;
  uint8_t fsClass = 0;
  bool superWritten = false;
};

KVRET SaveForUndo(KVPARTITION* partition, KVHANDLE handle, GrowUndo* undo) {
  HPFS_STATE& st = S();
  std::memcpy(undo->boot, st.boot, sizeof undo->boot);
  undo->size = partition->sectorCount;
  undo->type = partition->type;
  undo->fsClass = partition->fsClass;
  undo->bitmapAt.assign(st.bitmapTable.begin(), st.bitmapTable.begin() + st.bandCount);
  undo->bitmaps.resize(size_t{st.bandCount} * HPFS_BITMAP_BYTES);
  for (uint32_t band = 0; band < st.bandCount; ++band) {
    const KVRET ret = kvLogRead(handle, undo->bitmapAt[band],
                                &undo->bitmaps[size_t{band} * HPFS_BITMAP_BYTES],
                                HPFS_BITMAP_SECTORS);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

KVRET GrowStructures(KVHANDLE handle, uint32_t a, const BAD_SECT_LIST& bad, bool* superWritten) {
  HPFS_STATE& st = S();
  const uint32_t oldSectors = st.SectorsOnVol();
  const uint32_t sectors = AlignDown4(a);
  const uint32_t oldBands = st.bandCount;
  const uint32_t bands = HpfsBandCount(sectors);
  // The boot sector goes out first without its 55 AA, so that an interruption leaves no boot
  // sector that claims the new size for the old structures.
  uint8_t boot[HPFS_SECTOR_BYTES];
  std::memcpy(boot, st.boot, sizeof boot);
  boot[510] = 0;
  boot[511] = 0;
  KVRET ret = kvLogWrite(handle, HPFS_BOOT_SECTOR, boot, 1);
  if (ret != KV_OK) return ret;
  PutLe32(st.Boot().hugeSectors, a);
  PutLe32(st.Super().sectorsOnVol, sectors);
  SetFuncVersion(st.Super());

  // The bitmaps of the larger volume: the old bands as loaded, the new sectors free.
  if (bands > oldBands) {
    st.bandBitmap.resize(size_t{bands} * HPFS_BITMAP_BYTES, 0);
    st.bitmapTable.resize(size_t{bands} + 1, 0);
    st.bandDirty.assign(bands, 0);
    st.bandCount = bands;
  }
  if ((ret = hpfsMarkFree(handle, oldSectors, sectors - oldSectors)) != KV_OK) return ret;
  std::memset(st.dirDirty, 0, sizeof st.dirDirty);
  hpfsResetBitmapTail(sectors);

  // The new band bitmaps.  The old last band's bitmap moves again when that band was odd
  // and cut short: its home lies in the added sectors now.
  if (a - 1 < sectors) hpfsMarkUsed(a - 1, 1);
  uint32_t replacedOld = 0;
  uint32_t firstToPlace = oldBands;
  if (bands > oldBands && oldBands % 2 == 0) {
    firstToPlace = oldBands - 1;
    replacedOld = st.bitmapTable[firstToPlace];
  }
  bool placed = false;
  for (uint32_t band = firstToPlace; band < bands; ++band) {
    st.bandDirty[band] = 1;
    if (band > 0) hpfsSetAllocHint(st.bitmapTable[band - 1], HPFS_ALLOC_FORWARD);
    const bool odd = band % 2 == 1;
    const uint64_t home = uint64_t{band} * HPFS_BAND_SECTORS + HPFS_BAND_SECTORS - 4;
    if (odd && home + 4 <= sectors)
      hpfsSetAllocHint(static_cast<uint32_t>(home), HPFS_ALLOC_FORWARD);
    const bool last = band + 1 == bands;
    if (last && odd) hpfsSetAllocHint(sectors - 1, HPFS_ALLOC_BACKWARD);
    uint32_t at = 0;
    ret = hpfsAllocSectors(&at, HPFS_BITMAP_SECTORS,
                           kPlaceFlags | (last && odd ? HPFS_ALLOC_BACKWARD : HPFS_ALLOC_FORWARD));
    if (ret != KV_OK) return ret;
    st.bitmapTable[band] = at;
    placed = true;
  }
  if (placed) {
    const uint32_t listSectors = HpfsBitmapListSectors(sectors);
    const uint32_t oldList = GetLe32(st.Super().bitmapList);
    const uint32_t oldListSectors = HpfsBitmapListSectors(oldSectors);
    hpfsSetAllocHint(HPFS_FIXED_SECTORS, HPFS_ALLOC_FORWARD);
    uint32_t list = 0;
    if ((ret = hpfsAllocSectors(&list, listSectors, kPlaceFlags | HPFS_ALLOC_FORWARD)) != KV_OK)
      return ret;
    if ((ret = hpfsFlushBitmaps(handle)) != KV_OK) return ret;
    if ((ret = WriteBitmapList(handle, list, listSectors)) != KV_OK) return ret;
    PutLe32(st.Super().bitmapList, list);
    if ((ret = WriteSuperAndSpare(handle, superWritten)) != KV_OK) return ret;
    if ((ret = hpfsMarkFree(handle, oldList, oldListSectors)) != KV_OK) return ret;
    if (replacedOld != 0 && (ret = hpfsMarkFree(handle, replacedOld, HPFS_BITMAP_SECTORS)) != KV_OK)
      return ret;
  }
  if ((ret = hpfsFlushBitmaps(handle)) != KV_OK) return ret;
  if ((ret = HotFixToNewSize(handle, superWritten)) != KV_OK) return ret;
  *superWritten = true;   // the bad-sector list below writes it without telling
  if (bad.Count() > 0 && (ret = hpfsAddBadSectorList(handle, &bad)) != KV_OK) return ret;
  if ((ret = hpfsWriteSuperAndSpare(handle)) != KV_OK) return ret;
  return kvLogWrite(handle, HPFS_BOOT_SECTOR, st.boot, 1);
}

// Writes `count` sectors at `at` unless the disk already holds them (a failed write leaves the
// old contents, and writing there again would fail again).
KVRET PutBack(KVHANDLE handle, uint32_t at, const uint8_t* data, uint32_t count) {
  std::vector<uint8_t> now(size_t{count} * HPFS_SECTOR_BYTES);
  if (kvLogRead(handle, at, now.data(), count) == KV_OK &&
      std::memcmp(now.data(), data, now.size()) == 0)
    return KV_OK;
  return kvLogWrite(handle, at, data, count);
}

// After a failed grow whose super block never reached the disk: the old bands' bitmaps and
// boot sector come back, then the real type (the table still gives the larger size, which the
// old volume reads well), then the record's sector gets its old contents and the old size
// comes back.  Until the type
// is back the volume keeps 0x3C and its record.
void UndoGrow(KVPARTITION* partition, KVHANDLE handle, uint32_t a, const GrowUndo& undo) {
  if (undo.superWritten) return;
  for (size_t band = 0; band < undo.bitmapAt.size(); ++band)
    if (PutBack(handle, undo.bitmapAt[band], &undo.bitmaps[band * HPFS_BITMAP_BYTES],
                HPFS_BITMAP_SECTORS) != KV_OK)
      return;
  if (PutBack(handle, HPFS_BOOT_SECTOR, undo.boot, 1) != KV_OK) return;
  std::memcpy(S().boot, undo.boot, sizeof undo.boot);
  if ((partition->flags & PART_MARKER_TYPE) &&
      kvSetPartitionType(partition, undo.type, undo.fsClass) != KV_OK)
    return;
  const uint32_t size = partition->sectorCount;
  partition->sectorCount = a;
  const KVRET ret = kvLogWrite(handle, a - 1, undo.lastSector, 1);
  partition->sectorCount = size;
  if (ret != KV_OK) return;
  if (size != undo.size && kvSetPartitionSize(partition, undo.size) != KV_OK) return;
  DPRINTF("HPFS grow failed; old size %lu put back\n", static_cast<unsigned long>(undo.size));
}

// ---------------------------------------------------------------------------------------------
// Shrink

struct Shrink {
  KVHANDLE handle;
  uint32_t c;         // the new volume size
  uint32_t unmoved;   // sectors of system structures that found no place below c
};

// Moves `count` sectors at *pointer (a u32 in `parent`, which lies at `parentSector`) below
// c when they do not end below it.
KVRET MoveDown(Shrink& sh, uint32_t count, uint8_t* pointer, const uint8_t* parent,
               uint32_t parentSector, uint32_t hint, uint32_t flags = kPlaceFlags) {
  const uint32_t from = GetLe32(pointer);
  if (uint64_t{from} + count <= sh.c) return KV_OK;
  bool atHint = hint + count <= sh.c;
  for (uint32_t k = 0; atHint && k < count; ++k) atHint = hpfsIsFree(hint + k);
  uint32_t to = hint;
  KVRET ret = KV_OK;
  if (!atHint) {
    hpfsSetAllocLimit(sh.c - 1);
    hpfsSetAllocHint(std::min(hint, sh.c - 1), HPFS_ALLOC_FORWARD);
    ret = hpfsAllocSectors(&to, count, (flags & ~HPFS_ALLOC_MARK) | HPFS_ALLOC_FORWARD);
    hpfsResetAllocator(S().SectorsOnVol());
    if (ret != KV_OK) {
      sh.unmoved += count;
      return ret == ERR_HPFS_NO_SPACE ? KV_OK : ret;
    }
  }
  hpfsMarkUsed(to, count);
  if ((ret = hpfsFlushBitmaps(sh.handle)) != KV_OK) return ret;
  if ((ret = hpfsCopySectors(sh.handle, to, from, count)) != KV_OK) return ret;
  PutLe32(pointer, to);
  if (parent == nullptr)
    ret = KV_OK;   // the caller writes the structure holding the pointer
  else if (parentSector == HPFS_SUPER_SECTOR || parentSector == HPFS_SPARE_SECTOR)
    ret = hpfsWriteSuperAndSpare(sh.handle);
  else
    ret = kvLogWrite(sh.handle, parentSector, parent, 1);
  if (ret != KV_OK) return ret;
  if ((ret = hpfsMarkFree(sh.handle, from, count)) != KV_OK) return ret;
  return hpfsFlushBitmaps(sh.handle);
}

// Shifts a pointer by `delta` when it lies in [first, first + size).
void ShiftIfInside(uint8_t* p, uint32_t first, uint32_t size, int64_t delta) {
  const uint32_t v = GetLe32(p);
  if (v >= first && v - first < size) PutLe32(p, static_cast<uint32_t>(v + delta));
}

// The directory band below c: every moved dirblock is written at its new place first, then
// the fnodes of top dirblocks, then the super block; the old band is freed last.
KVRET MoveDirBand(Shrink& sh) {
  HPFS_STATE& st = S();
  HPFS_SUPER_BLOCK& sb = st.Super();
  const uint32_t start = GetLe32(sb.dirBandStart);
  const uint32_t oldSize = GetLe32(sb.dirBandSectors);
  const uint32_t size = std::min(oldSize, HpfsDirBandSectors(sh.c));
  KVRET ret = KV_OK;
  if (size < oldSize) {
    // Only free dirblocks at the band's end may go.
    uint32_t keep = size;
    for (uint32_t off = size; off < oldSize; off += HPFS_DIRBLOCK_SECTORS) {
      const uint32_t bit = off / HPFS_DIRBLOCK_SECTORS;
      if (!(st.dirBitmap[bit / 8] & (1u << (bit % 8)))) keep = off + HPFS_DIRBLOCK_SECTORS;
    }
    if (keep < oldSize) {
      for (uint32_t off = keep; off < oldSize; off += HPFS_DIRBLOCK_SECTORS) {
        const uint32_t bit = off / HPFS_DIRBLOCK_SECTORS;
        st.dirBitmap[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
        st.dirDirty[bit / 8 / HPFS_SECTOR_BYTES] = 1;
      }
      if ((ret = hpfsMarkFree(sh.handle, start + keep, oldSize - keep)) != KV_OK) return ret;
      PutLe32(sb.dirBandSectors, keep);
      PutLe32(sb.dirBandEnd, start + keep - 1);
      if ((ret = hpfsWriteSuperAndSpare(sh.handle)) != KV_OK) return ret;
      if ((ret = hpfsFlushBitmaps(sh.handle)) != KV_OK) return ret;
    }
  }
  const uint32_t bandSize = GetLe32(sb.dirBandSectors);
  if (uint64_t{start} + bandSize <= sh.c) return KV_OK;
  // The free run below c nearest to c / 2.
  hpfsSetAllocLimit(sh.c - 1);
  uint32_t best = 0;
  bool found = false;
  uint32_t from = 0;
  for (;;) {
    hpfsSetAllocHint(from, HPFS_ALLOC_FORWARD);
    uint32_t at = 0;
    if (hpfsAllocSectors(&at, bandSize, (kPlaceFlags & ~HPFS_ALLOC_MARK) | HPFS_ALLOC_FORWARD) !=
        KV_OK)
      break;
    if (at + bandSize > sh.c) break;
    const auto distance = [&](uint32_t s) {
      const int64_t mid = int64_t{s} + bandSize / 2 - sh.c / 2;
      return mid < 0 ? -mid : mid;
    };
    if (found && (at == best || distance(at) >= distance(best))) break;
    best = at;
    found = true;
    from = at + 4;
  }
  hpfsResetAllocator(st.SectorsOnVol());
  if (!found) {
    sh.unmoved += bandSize;
    return KV_OK;
  }
  const int64_t delta = int64_t{best} - start;
  hpfsMarkUsed(best, bandSize);
  if ((ret = hpfsFlushBitmaps(sh.handle)) != KV_OK) return ret;
  // Pass 1: the dirblocks at their new places, pointers into the band shifted.
  std::vector<uint8_t> block(HPFS_DIRBLOCK_BYTES);
  std::vector<uint32_t> topFnodes;
  for (uint32_t off = 0; off < bandSize; off += HPFS_DIRBLOCK_SECTORS) {
    const uint32_t bit = off / HPFS_DIRBLOCK_SECTORS;
    if (st.dirBitmap[bit / 8] & (1u << (bit % 8))) continue;   // free
    if ((ret = kvLogRead(sh.handle, start + off, block.data(), HPFS_DIRBLOCK_SECTORS)) != KV_OK)
      return ret;
    if (GetLe32(block.data()) != HPFS_DIRBLOCK_MAGIC) continue;
    auto& h = *reinterpret_cast<HPFS_DIRBLOCK_HEADER*>(block.data());
    PutLe32(h.self, static_cast<uint32_t>(start + off + delta));
    if (GetLe32(h.flags) & HPFS_DIRBLOCK_TOP)
      topFnodes.push_back(GetLe32(h.parent));
    else
      ShiftIfInside(h.parent, start, bandSize, delta);
    const uint32_t used = std::min<uint32_t>(GetLe32(h.firstFree), HPFS_DIRBLOCK_BYTES);
    for (uint32_t p = sizeof(HPFS_DIRBLOCK_HEADER); p + 32 <= used;) {
      uint8_t* e = &block[p];
      const uint32_t length = GetLe16(e);
      if (length < 32 || p + length > used) break;
      if (e[2] & HPFS_DIRENT_DOWN) ShiftIfInside(e + length - 4, start, bandSize, delta);
      if (e[2] & HPFS_DIRENT_END) break;
      p += length;
    }
    if ((ret = kvLogWrite(sh.handle, static_cast<uint32_t>(start + off + delta), block.data(),
                          HPFS_DIRBLOCK_SECTORS)) != KV_OK)
      return ret;
  }
  // Pass 2: the fnodes of the directories whose top dirblock moved.
  uint8_t fnode[HPFS_SECTOR_BYTES];
  for (const uint32_t f : topFnodes) {
    if ((ret = kvLogRead(sh.handle, f, fnode, 1)) != KV_OK) return ret;
    if (GetLe32(fnode) != HPFS_FNODE_MAGIC) {
      DPRINTF("Parent [0x%lx] of dirblk [0x%lx] is not an fnode\n", static_cast<unsigned long>(f),
              static_cast<unsigned long>(start));
      return ERR_HPFS_DIRBLK_PARENT;
    }
    ShiftIfInside(fnode + HPFS_FNODE_DIR_TOP_OFFSET, start, bandSize, delta);
    if ((ret = kvLogWrite(sh.handle, f, fnode, 1)) != KV_OK) return ret;
  }
  // Pass 3: the super block; then the old band goes.
  PutLe32(sb.dirBandStart, best);
  PutLe32(sb.dirBandEnd, best + bandSize - 1);
  if ((ret = hpfsWriteSuperAndSpare(sh.handle)) != KV_OK) return ret;
  if ((ret = hpfsMarkFree(sh.handle, start, bandSize)) != KV_OK) return ret;
  return hpfsFlushBitmaps(sh.handle);
}

// The last band's bitmap of a volume of c sectors at c - 4 (forced: even when those sectors
// are not free, which the relocation walk has seen to).
KVRET PlaceLastBitmap(Shrink& sh, bool forced) {
  HPFS_STATE& st = S();
  const uint32_t bands = HpfsBandCount(sh.c);
  const uint32_t last = bands - 1;
  const uint32_t at = st.bitmapTable[last];
  if (last % 2 == 0 && at + 4 <= sh.c - 4 + 4 && at <= sh.c - 4) return KV_OK;
  if (at + 4 == sh.c) return KV_OK;
  bool free = true;
  for (uint32_t k = sh.c - 4; k < sh.c; ++k) free = free && hpfsIsFree(k);
  if (!free && !forced) return KV_OK;
  if (!free) return ERR_HPFS_CANNOT_SHRINK;
  hpfsMarkUsed(sh.c - 4, 4);
  KVRET ret = kvLogWrite(sh.handle, sh.c - 4, &st.bandBitmap[size_t{last} * HPFS_BITMAP_BYTES], 4);
  if (ret != KV_OK) return ret;
  st.bitmapTable[last] = sh.c - 4;
  const uint32_t list = GetLe32(st.Super().bitmapList);
  if ((ret = WriteBitmapList(sh.handle, list, HpfsBitmapListSectors(st.SectorsOnVol()))) != KV_OK)
    return ret;
  st.bandDirty[last] = 1;
  if (at < st.SectorsOnVol() && (ret = hpfsMarkFree(sh.handle, at, 4)) != KV_OK) return ret;
  return hpfsFlushBitmaps(sh.handle);
}

// One pass of the system-structure moves, downwards.
KVRET MoveSystemStructures(Shrink& sh) {
  HPFS_STATE& st = S();
  KVRET ret = MoveDirBand(sh);
  if (ret != KV_OK) return ret;
  const uint32_t bandStart = GetLe32(st.Super().dirBandStart);
  if ((ret = MoveDown(sh, HPFS_DIRBAND_BITMAP_SECTORS, st.Super().dirBandBitmap, st.super,
                      HPFS_SUPER_SECTOR, bandStart > 4 ? bandStart - 4 : 0)) != KV_OK)
    return ret;
  if ((ret = PlaceLastBitmap(sh, false)) != KV_OK) return ret;
  // Band bitmaps of the kept bands (the last one has its own step).
  const uint32_t bands = HpfsBandCount(sh.c);
  const uint32_t list = GetLe32(st.Super().bitmapList);
  for (uint32_t band = 0; band + 1 < bands; ++band) {
    uint8_t entry[4];
    PutLe32(entry, st.bitmapTable[band]);
    if (st.bitmapTable[band] + 4 <= sh.c) continue;
    const uint32_t home = band * HPFS_BAND_SECTORS + (band % 2 ? HPFS_BAND_SECTORS - 4 : 0);
    const uint32_t unmoved = sh.unmoved;
    // The bitmap is written from memory; the list sector with its entry is rewritten.
    uint32_t to = home;
    bool free = home + 4 <= sh.c;
    for (uint32_t k = 0; free && k < 4; ++k) free = hpfsIsFree(home + k);
    if (!free) {
      hpfsSetAllocLimit(sh.c - 1);
      hpfsSetAllocHint(std::min(home, sh.c - 1), HPFS_ALLOC_FORWARD);
      ret = hpfsAllocSectors(&to, 4, kPlaceFlags | HPFS_ALLOC_FORWARD);
      hpfsResetAllocator(st.SectorsOnVol());
      if (ret != KV_OK) {
        sh.unmoved = unmoved + 4;
        continue;
      }
    } else {
      hpfsMarkUsed(home, 4);
    }
    const uint32_t from = st.bitmapTable[band];
    st.bitmapTable[band] = to;
    st.bandDirty[band] = 1;
    if ((ret = hpfsFlushBitmaps(sh.handle)) != KV_OK) return ret;
    if ((ret = WriteBitmapList(sh.handle, list, HpfsBitmapListSectors(st.SectorsOnVol()))) !=
        KV_OK)
      return ret;
    if ((ret = hpfsMarkFree(sh.handle, from, 4)) != KV_OK) return ret;
    if ((ret = hpfsFlushBitmaps(sh.handle)) != KV_OK) return ret;
  }
  // Spare dirblocks.
  HPFS_SPARE_BLOCK& sp = st.Spare();
  const uint32_t spares = std::min(GetLe32(sp.spareDirCount), HPFS_MAX_SPARE_DIRBLOCKS);
  for (uint32_t i = 0; i < spares; ++i)
    if ((ret = MoveDown(sh, HPFS_DIRBLOCK_SECTORS, sp.spareDirBlocks[i], st.spare,
                        HPFS_SPARE_SECTOR, 0)) != KV_OK)
      return ret;
  // The hot-fix list, then its replacement sectors.
  if ((ret = MoveDown(sh, HPFS_HOTFIX_SECTORS, sp.hotFixList, st.spare, HPFS_SPARE_SECTOR,
                      sh.c - 4)) != KV_OK)
    return ret;
  const uint32_t hotFix = GetLe32(sp.hotFixList);
  const uint32_t max = std::min(GetLe32(sp.hotFixesMax), HPFS_HOTFIX_MAX);
  if (hotFix + HPFS_HOTFIX_SECTORS <= sh.c && max > 0) {
    std::vector<uint8_t> hot(HPFS_HOTFIX_SECTORS * HPFS_SECTOR_BYTES);
    if ((ret = kvLogRead(sh.handle, hotFix, hot.data(), HPFS_HOTFIX_SECTORS)) != KV_OK) return ret;
    for (uint32_t i = 0; i < max; ++i) {
      const uint32_t s = GetLe32(&hot[4 * (max + i)]);
      if (s < sh.c) continue;
      if ((ret = MoveDown(sh, 1, &hot[4 * (max + i)], nullptr, 0, 0,
                          HPFS_ALLOC_MARK | HPFS_ALLOC_FORWARD)) != KV_OK)
        return ret;
    }
    if ((ret = kvLogWrite(sh.handle, hotFix, hot.data(), HPFS_HOTFIX_SECTORS)) != KV_OK)
      return ret;
  }
  // User table, bitmap list, first bad-block list block.
  if ((ret = MoveDown(sh, HPFS_USER_TABLE_SECTORS, st.Super().userTable, st.super,
                      HPFS_SUPER_SECTOR, sh.c - HPFS_USER_TABLE_SECTORS)) != KV_OK)
    return ret;
  const uint32_t listSectors = HpfsBitmapListSectors(st.SectorsOnVol());
  if ((ret = MoveDown(sh, listSectors, st.Super().bitmapList, st.super, HPFS_SUPER_SECTOR,
                      sh.c - listSectors)) != KV_OK)
    return ret;
  if ((ret = MoveDown(sh, HPFS_BADLIST_SECTORS, st.Super().badBlockList, st.super,
                      HPFS_SUPER_SECTOR, sh.c - 4)) != KV_OK)
    return ret;
  // The root fnode and its top dirblock are left to the relocation walk, which rewrites every
  // pointer to them (the children's parent fields too) before it frees the old places.
  // Code pages lying beyond c are not moved: they count as unmoved.
  const uint32_t cpInfo = GetLe32(sp.codePageInfo);
  if (cpInfo >= sh.c) sh.unmoved += 1;
  return KV_OK;
}

// The bad-block list keeps only the sectors below c, packed into its existing chain.
KVRET TrimBadList(Shrink& sh) {
  HPFS_SUPER_BLOCK& sb = S().Super();
  const uint32_t count = GetLe32(sb.badSectors);
  std::vector<uint32_t> chain;
  std::vector<uint32_t> keep;
  std::vector<uint8_t> block(HPFS_BADLIST_SECTORS * HPFS_SECTOR_BYTES);
  uint32_t at = GetLe32(sb.badBlockList);
  uint32_t seen = 0;
  KVRET ret = KV_OK;
  while (at != 0 && at < S().SectorsOnVol() && chain.size() < 1024) {
    if ((ret = kvLogRead(sh.handle, at, block.data(), HPFS_BADLIST_SECTORS)) != KV_OK) return ret;
    chain.push_back(at);
    for (uint32_t i = 0; i < HPFS_BADLIST_ENTRIES && seen < count; ++i, ++seen) {
      const uint32_t s = GetLe32(&block[4 * (i + 1)]);
      if (s < sh.c) keep.push_back(s);
    }
    at = GetLe32(block.data());
  }
  if (keep.size() == count || chain.empty()) return KV_OK;
  const size_t needed = std::max<size_t>(1, (keep.size() + HPFS_BADLIST_ENTRIES - 1) /
                                                HPFS_BADLIST_ENTRIES);
  for (size_t b = 0; b < needed; ++b) {
    std::fill(block.begin(), block.end(), 0);
    PutLe32(block.data(), b + 1 < needed ? chain[b + 1] : 0);
    for (uint32_t i = 0; i < HPFS_BADLIST_ENTRIES; ++i) {
      const size_t k = b * HPFS_BADLIST_ENTRIES + i;
      if (k < keep.size()) PutLe32(&block[4 * (i + 1)], keep[k]);
    }
    if ((ret = kvLogWrite(sh.handle, chain[b], block.data(), HPFS_BADLIST_SECTORS)) != KV_OK)
      return ret;
  }
  PutLe32(sb.badSectors, static_cast<uint32_t>(keep.size()));
  if ((ret = hpfsWriteSuperAndSpare(sh.handle)) != KV_OK) return ret;
  for (size_t b = needed; b < chain.size(); ++b)
    if ((ret = hpfsMarkFree(sh.handle, chain[b], HPFS_BADLIST_SECTORS)) != KV_OK) return ret;
  return hpfsFlushBitmaps(sh.handle);
}

// Sizes, bands, hot-fix list: the volume becomes c sectors.
KVRET CutDown(KVPARTITION* partition, Shrink& sh, uint32_t a) {
  HPFS_STATE& st = S();
  const uint32_t oldBands = st.bandCount;
  const uint32_t oldListSectors = HpfsBitmapListSectors(st.SectorsOnVol());
  // The sectors past the new end are marked used first: the smaller volume must never show
  // them free.  (The bitmap list keeps the removed bands' entries until the super block has
  // the new size; readers go by the size.)
  const uint64_t bandsEnd = uint64_t{HpfsBandCount(sh.c)} * HPFS_BAND_SECTORS;
  hpfsMarkUsed(sh.c, static_cast<uint32_t>(std::min<uint64_t>(bandsEnd, st.SectorsOnVol()) - sh.c));
  KVRET ret = hpfsFlushBitmaps(sh.handle);
  if (ret != KV_OK) return ret;
  PutLe32(st.Super().sectorsOnVol, sh.c);
  PutLe32(st.Boot().hugeSectors, a);
  SetFuncVersion(st.Super());
  ret = hpfsWriteSuperAndSpare(sh.handle);
  if (ret == KV_OK) ret = kvLogWrite(sh.handle, HPFS_BOOT_SECTOR, st.boot, 1);
  if (ret == KV_OK) ret = kvSetPartitionSize(partition, a);
  if (ret != KV_OK) return ret;
  const uint32_t bands = HpfsBandCount(sh.c);
  if (bands < oldBands) {
    for (uint32_t band = bands; band < oldBands; ++band)
      if (st.bitmapTable[band] + 4 <= sh.c)
        if ((ret = hpfsMarkFree(sh.handle, st.bitmapTable[band], 4)) != KV_OK) return ret;
    st.bandCount = bands;
    st.bandDirty.resize(bands);
    st.bandBitmap.resize(size_t{bands} * HPFS_BITMAP_BYTES);
    st.bitmapTable.resize(size_t{bands} + 1);
    st.bitmapTable[bands] = 0;
    const uint32_t listSectors = HpfsBitmapListSectors(sh.c);
    const uint32_t list = GetLe32(st.Super().bitmapList);
    if ((ret = WriteBitmapList(sh.handle, list, listSectors)) != KV_OK) return ret;
    if (oldListSectors > listSectors &&
        (ret = hpfsMarkFree(sh.handle, list + listSectors, oldListSectors - listSectors)) != KV_OK)
      return ret;
  }
  hpfsResetBitmapTail(sh.c);
  if ((ret = hpfsFlushBitmaps(sh.handle)) != KV_OK) return ret;
  if ((ret = HotFixToNewSize(sh.handle)) != KV_OK) return ret;
  return hpfsWriteSuperAndSpare(sh.handle);
}

}  // namespace

KVRET hpfsGrow(KVPARTITION* partition, uint32_t a, uint32_t options, uint32_t* restart) {
  *restart = 0;
  if (!(partition->flags & PART_LOCKED)) return ERR_LOCK_VIOLATION;
  const bool hidden = partition->type == kHiddenHpfsType;
  Handle handle;
  KVRET ret = handle.Open(partition);
  if (ret != KV_OK) return ret;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  level.SetSubBar(kCaptionChanging);
  level.SetRange(20, 70);
  const uint32_t old = S().SectorsOnVol();
  if (a <= old || a - old <= 4) return level.Finish();
  BAD_SECT_LIST bad;
  if (options & HPFS_RESIZE_TEST) {
    const uint32_t size = partition->sectorCount;
    partition->sectorCount = a;
    ret = bad.TestSectors(handle.get(), old, a - old, kCaptionTesting, 0);
    partition->sectorCount = size;
    if (ret != KV_OK) return ret;
  }
  *restart = 1;
  level.SetRange(70, 80);
  GrowUndo undo;
  if ((ret = SaveForUndo(partition, handle.get(), &undo)) != KV_OK) return ret;
  {
    uint8_t record[HPFS_SECTOR_BYTES] = {};
    uint8_t back[HPFS_SECTOR_BYTES];
    partition->sectorCount = a;
    ret = kvLogRead(handle.get(), a - 1, undo.lastSector, 1);
    PutLe32(record, HPFS_RESIZE_MAGIC);
    PutLe32(record + 4, HPFS_RESIZE_KIND);
    record[10] = partition->type;
    record[11] = partition->fsClass;
    PutLe32(record + 12, a - 1);
    PutLe32(record + 16, old);
    PutLe32(record + 20, a);
    std::memcpy(record + 24, S().boot + 11, 51);
    if (ret == KV_OK) ret = kvLogWrite(handle.get(), a - 1, record, 1);
    if (ret == KV_OK) ret = kvLogRead(handle.get(), a - 1, back, 1);
    if (ret == KV_OK && std::memcmp(back, record, sizeof record) != 0) ret = ERR_HPFS_INIT;
    partition->sectorCount = undo.size;
    if (ret != KV_OK) return ret;
  }
  level.DisableCancel();
  ret = kvSetPartitionSize(partition, a);
  if (ret == KV_OK) ret = kvSetPartitionType(partition, HPFS_BUSY_TYPE, HPFS_BUSY_CLASS);
  if (ret == KV_OK) ret = GrowStructures(handle.get(), a, bad, &undo.superWritten);
  if (ret != KV_OK) {
    DPRINTF("HPFS grow: error %ld\n", static_cast<long>(ret));
    UndoGrow(partition, handle.get(), a, undo);
    return ret;
  }
  // The record's sector is freed while the type still says 0x3C (the record stays readable
  // until it is erased), so that the volume never shows a used sector nothing owns.
  if (a - 1 < S().SectorsOnVol()) {
    if ((ret = hpfsMarkFree(handle.get(), a - 1, 1)) != KV_OK) return ret;
    if ((ret = hpfsFlushBitmaps(handle.get())) != KV_OK) return ret;
  }
  ret = kvSetPartitionType(partition, hidden ? kHiddenHpfsType : kHpfsType, FS_HPFS);
  if (ret != KV_OK) return ret;
  uint8_t zero[HPFS_SECTOR_BYTES] = {};
  if ((ret = kvLogWrite(handle.get(), a - 1, zero, 1)) != KV_OK) return ret;
  level.SetRange(80, 100);
  NotifyPartitionSize(partition, S().boot, restart, 0);
  return level.Finish();
}

KVRET hpfsShrink(KVPARTITION* partition, uint32_t a, uint32_t* restart) {
  *restart = 0;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  const uint32_t old = S().SectorsOnVol();
  Shrink sh{0, AlignDown4(a), 0};
  if (!(partition->flags & PART_LOCKED)) return ERR_LOCK_VIOLATION;
  level.SetSubBar(kCaptionChanging);
  level.SetRange(0, 12);
  if (a < partition->usedSectors) return ERR_HPFS_SHRINK_BELOW_USED;
  // Refused before anything is written: the structures the volume cannot do without must fit.
  if (sh.c < HPFS_MIN_FORMAT_SECTORS) return ERR_HPFS_SHRINK_BELOW_USED;
  Handle handle;
  KVRET ret = handle.Open(partition);
  if (ret != KV_OK) return ret;
  sh.handle = handle.get();
  level.SetRange(12, 25);
  hpfsResetBitmapTail(old);
  *restart = 1;
  level.DisableCancel();
  if ((ret = MoveSystemStructures(sh)) != KV_OK) return ret;
  level.SetRange(25, 37);
  if (sh.unmoved != 0) {
    DPRINTF("HPFS shrink: %lu sectors of system structures unmoved\n",
            static_cast<unsigned long>(sh.unmoved));
    return ERR_HPFS_CANNOT_SHRINK;
  }
  if ((ret = PlaceLastBitmap(sh, false)) != KV_OK) return ret;
  if ((ret = hpfsFlushBitmaps(sh.handle)) != KV_OK) return ret;
  if ((ret = hpfsWriteSuperAndSpare(sh.handle)) != KV_OK) return ret;

  // Every file and directory leaves the cut-off area.
  level.SetRange(37, 80);
  const uint32_t bands = HpfsBandCount(sh.c);
  hpfsClearVacateRanges();
  hpfsAddVacateRange(sh.c, old - sh.c);
  const bool lastBitmapMoves = S().bitmapTable[bands - 1] + 4 != sh.c &&
                               !(bands % 2 == 1 && S().bitmapTable[bands - 1] + 4 <= sh.c);
  if (lastBitmapMoves) hpfsAddVacateRange(sh.c - 4, 4);
  hpfsSetSearchLimit(sh.c);
  hpfsResetFreeRunTable();
  S().relocationMode = true;
  ret = hpfsCheckFs(partition, nullptr);
  S().relocationMode = false;
  hpfsClearVacateRanges();
  hpfsSetSearchLimit(0);
  if (ret != KV_OK) return ret;
  // The walk left a freshly loaded state behind.
  if ((ret = hpfsLoadVolume(partition)) != KV_OK) return ret;
  level.SetRange(70, 88);
  if (lastBitmapMoves && (ret = PlaceLastBitmap(sh, true)) != KV_OK) return ret;
  if ((ret = TrimBadList(sh)) != KV_OK) return ret;
  if ((ret = CutDown(partition, sh, a)) != KV_OK) return ret;

  level.SetRange(88, 95);
  if ((ret = hpfsLoadVolume(partition)) != KV_OK) return ret;
  for (uint32_t band = 0; band < S().bandCount; ++band)
    if (S().bitmapTable[band] + HPFS_BITMAP_SECTORS > sh.c) return ERR_HPFS_CANNOT_SHRINK;
  level.SetRange(95, 100);
  NotifyPartitionSize(partition, S().boot, restart, 0);
  return level.Finish();
}

KVRET hpfsResize(KVPARTITION* partition, uint32_t newSectors, uint32_t options,
                 uint32_t* restart) {
  uint32_t ignored = 0;
  if (restart == nullptr) restart = &ignored;
  *restart = 0;
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  hpfsResetFreeRunTable();
  hpfsClearVacateRanges();
  level.SetRange(0, 5);
  KVRET ret = hpfsLoadVolume(partition);
  if (ret != KV_OK) return ret;
  level.SetRange(6, 100);
  const uint32_t old = S().SectorsOnVol();
  if (AlignDown4(newSectors) == old) return level.Finish();
  ret = newSectors < old ? hpfsShrink(partition, newSectors, restart)
                         : hpfsGrow(partition, newSectors, options, restart);
  if (ret != KV_OK) return ret;
  return level.Finish();
}
