// Growing and shrinking an HPFS volume at its end.  A grow keeps the partition typed 0x3C with
// a resize record in its new last sector while the structures change; a shrink first brings
// every system structure below the new end, then moves the files and directories out of the
// cut-off area through the check's walk in relocation mode, and changes the table's size last.
// Each write of a shrink first keeps what the sectors the volume uses held there (the shared
// undo, engine/write_undo.h): a shrink that fails puts the old volume back.
#include "engine/hpfs/hpfs_resize.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/badsect.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_check.h"
#include "engine/hpfs/hpfs_format.h"
#include "engine/hpfs/hpfs_relocate.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvmem.h"
#include "engine/kvmove_journal.h"
#include "engine/kvos.h"
#include "engine/kvpart.h"
#include "engine/kvtable.h"
#include "engine/progress.h"
#include "engine/write_undo.h"

namespace {

constexpr int32_t kCaptionChanging = 1004;   // "Changing structures"
constexpr int32_t kCaptionTesting = 1005;
constexpr uint8_t kHiddenHpfsType = 0x17;
constexpr uint8_t kHpfsType = 0x07;
constexpr uint32_t kPlaceFlags = HPFS_ALLOC_MARK | HPFS_ALLOC_ALIGN4 | HPFS_ALLOC_CONTIGUOUS;
// Sectors the switch of a shrink waits in besides the band bitmaps.
constexpr uint32_t kSwitchSlack = 64;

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
std::vector<uint8_t> BitmapList(uint32_t listSectors) {
  std::vector<uint8_t> list(size_t{listSectors} * HPFS_SECTOR_BYTES, 0);
  for (uint32_t band = 0; band < S().bandCount && 4 * (band + 1) <= list.size(); ++band)
    PutLe32(&list[4 * band], S().bitmapTable[band]);
  return list;
}

KVRET WriteBitmapList(KVHANDLE handle, uint32_t at, uint32_t listSectors) {
  return kvLogWrite(handle, at, BitmapList(listSectors).data(), listSectors);
}

// Sectors a change frees once everything it places has its place.
struct Run {
  uint32_t first;
  uint32_t count;
};

// The hot-fix list for the maximum of the volume's current size: its new place and contents,
// the new replacement sectors taken (marked used), the places it leaves in `frees`.  Nothing
// is written.
struct HotFixPlan {
  bool changes = false;
  uint32_t at = 0;
  uint32_t max = 0;
  std::vector<uint8_t> list;
};

KVRET PlanHotFixList(KVHANDLE handle, HotFixPlan* plan, std::vector<Run>* frees) {
  const HPFS_SPARE_BLOCK& sp = S().Spare();
  const uint32_t newMax = HpfsMaxHotFixes(S().SectorsOnVol());
  const uint32_t oldList = GetLe32(sp.hotFixList);
  const uint32_t oldMax = oldList == 0 ? 0 : std::min(GetLe32(sp.hotFixesMax), HPFS_HOTFIX_MAX);
  if (newMax == oldMax) return KV_OK;
  constexpr size_t kBytes = HPFS_HOTFIX_SECTORS * HPFS_SECTOR_BYTES;
  std::vector<uint8_t> old(kBytes, 0);
  plan->list.assign(kBytes, 0);
  KVRET ret = oldList == 0 ? KV_OK : kvLogRead(handle, oldList, old.data(), HPFS_HOTFIX_SECTORS);
  if (ret != KV_OK) return ret;
  const uint32_t keep = std::min(oldMax, newMax);
  std::vector<uint8_t>& list = plan->list;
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
  if ((ret = hpfsAllocSectors(&plan->at, HPFS_HOTFIX_SECTORS,
                              kPlaceFlags | HPFS_ALLOC_FORWARD)) != KV_OK)
    return ret;
  plan->changes = true;
  plan->max = newMax;
  if (oldList != 0 && oldList < S().SectorsOnVol()) frees->push_back({oldList, HPFS_HOTFIX_SECTORS});
  for (uint32_t i = newMax; i < oldMax; ++i) {
    const uint32_t s = GetLe32(&old[4 * (oldMax + i)]);
    if (s != 0 && s < S().SectorsOnVol()) frees->push_back({s, 1});
  }
  return KV_OK;
}

// The spare block's hot-fix fields as the plan leaves them.
void SetHotFixFields(const HotFixPlan& plan) {
  HPFS_SPARE_BLOCK& sp = S().Spare();
  PutLe32(sp.hotFixList, plan.at);
  PutLe32(sp.hotFixesMax, plan.max);
  PutLe32(sp.hotFixesInUse, std::min(GetLe32(sp.hotFixesInUse), plan.max));
}

}  // namespace

KVRET hpfsFitHotFixList(KVHANDLE handle) {
  HotFixPlan plan;
  std::vector<Run> frees;
  KVRET ret = PlanHotFixList(handle, &plan, &frees);
  if (ret != KV_OK || !plan.changes) return ret;
  if ((ret = hpfsFlushBitmaps(handle)) != KV_OK) return ret;
  if ((ret = kvLogWrite(handle, plan.at, plan.list.data(), HPFS_HOTFIX_SECTORS)) != KV_OK)
    return ret;
  SetHotFixFields(plan);
  if ((ret = hpfsWriteSuperAndSpare(handle)) != KV_OK) return ret;
  for (const Run& r : frees)
    if ((ret = hpfsMarkFree(handle, r.first, r.count)) != KV_OK) return ret;
  return hpfsFlushBitmaps(handle);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Grow
//
// The larger volume is built beside the old one.  Every band bitmap that changes (a new band's,
// the old last band's, any band where something is placed or freed), the bitmap list, the
// hot-fix list and the bad-block list's new entries go to sectors the old volume has free or
// does not read, so that the old volume stays whole until the super block names the new size.
// The boot sector's new size goes out before (a volume smaller than its boot sector says is
// whole); the super block is the switch; only the spare block (the hot-fix fields and the
// checksums) follows it, and the resize record holds what it must say, so that the engine's
// next start can finish a grow interrupted there (hpfsFinishInterrupted).

// A write the grow makes before its switch: `data` (whole sectors) at `at`.
struct PlannedWrite {
  uint32_t at;
  std::vector<uint8_t> data;
};

struct GrowPlan {
  std::vector<PlannedWrite> writes;
  uint32_t hotFixList = 0;   // the spare block's hot-fix fields after the grow
  uint32_t hotFixMax = 0;
  uint32_t hotFixInUse = 0;
};

// The new entries of the bad-block list: appended to its last block (past the count the old
// volume reads), and new blocks when it fills.
KVRET PlanBadSectors(KVHANDLE handle, const BAD_SECT_LIST& bad, GrowPlan* plan) {
  HPFS_SUPER_BLOCK& sb = S().Super();
  const uint32_t sectors = S().SectorsOnVol();
  uint32_t count = GetLe32(sb.badSectors);
  uint32_t at = GetLe32(sb.badBlockList);
  std::vector<uint8_t> block(HPFS_BADLIST_SECTORS * HPFS_SECTOR_BYTES);
  bool any = false;
  for (int32_t i = 0; i < bad.Count(); ++i) any = any || bad[i] < sectors;
  if (!any) return KV_OK;
  KVRET ret = kvLogRead(handle, at, block.data(), HPFS_BADLIST_SECTORS);
  for (uint32_t full = count / HPFS_BADLIST_ENTRIES;
       ret == KV_OK && full > 0 && GetLe32(block.data()) != 0; --full) {
    at = GetLe32(block.data());
    if (at >= sectors) return ERR_HPFS_BOOT_SECTOR;
    ret = kvLogRead(handle, at, block.data(), HPFS_BADLIST_SECTORS);
  }
  if (ret != KV_OK) return ret;
  uint32_t fill = count % HPFS_BADLIST_ENTRIES;
  if (count > 0 && fill == 0) fill = HPFS_BADLIST_ENTRIES;
  for (int32_t i = 0; i < bad.Count(); ++i) {
    if (bad[i] >= sectors) continue;
    if (fill == HPFS_BADLIST_ENTRIES) {
      uint32_t next = 0;
      if ((ret = hpfsAllocSectors(&next, HPFS_BADLIST_SECTORS, kPlaceFlags | HPFS_ALLOC_FORWARD)) !=
          KV_OK)
        return ret;
      PutLe32(block.data(), next);
      plan->writes.push_back({at, block});
      block.assign(block.size(), 0);
      at = next;
      fill = 0;
    }
    PutLe32(&block[4 + 4 * fill++], bad[i]);
    ++count;
  }
  plan->writes.push_back({at, block});
  PutLe32(sb.badSectors, count);
  return KV_OK;
}

// A band's bitmap gets a new place: near its home (an odd band's last 4 sectors, an even
// band's first 4), the last band's from the volume's end backward when it is odd.
KVRET PlaceBandBitmap(uint32_t band, uint32_t bands, uint32_t sectors) {
  const bool odd = band % 2 == 1;
  const uint64_t home = uint64_t{band} * HPFS_BAND_SECTORS + (odd ? HPFS_BAND_SECTORS - 4 : 0);
  uint32_t direction = HPFS_ALLOC_FORWARD;
  if (band + 1 == bands && odd && home + 4 > sectors) {
    direction = HPFS_ALLOC_BACKWARD;
    hpfsSetAllocHint(sectors - 1, direction);
  } else {
    hpfsSetAllocHint(static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(home, HPFS_FIXED_SECTORS),
                                                              sectors - 1)),
                     direction);
  }
  uint32_t at = 0;
  const KVRET ret = hpfsAllocSectors(&at, HPFS_BITMAP_SECTORS, kPlaceFlags | direction);
  if (ret == KV_OK) S().bitmapTable[band] = at;
  return ret;
}

bool Touches(const Run& r, uint32_t band) {
  return r.count != 0 && r.first / HPFS_BAND_SECTORS <= band &&
         (r.first + r.count - 1) / HPFS_BAND_SECTORS >= band;
}

// The grow in memory: the state becomes the volume of `a` sectors (boot, super and spare
// copies, bitmaps, table), and `plan` the writes that bring it to disk before the switch.
KVRET PlanGrow(KVHANDLE handle, uint32_t a, const BAD_SECT_LIST& bad, GrowPlan* plan) {
  HPFS_STATE& st = S();
  const uint32_t oldSectors = st.SectorsOnVol();
  const uint32_t sectors = AlignDown4(a);
  const uint32_t oldBands = st.bandCount;
  const uint32_t bands = HpfsBandCount(sectors);
  const std::vector<uint8_t> oldBitmaps = st.bandBitmap;
  const std::vector<uint32_t> oldAt(st.bitmapTable.begin(), st.bitmapTable.begin() + oldBands);
  const uint32_t oldList = GetLe32(st.Super().bitmapList);
  std::vector<Run> frees;

  st.Boot().bpb.totalSectors32.Set(a);
  PutLe32(st.Super().sectorsOnVol, sectors);
  SetFuncVersion(st.Super());
  if (bands > oldBands) {
    st.bandBitmap.resize(size_t{bands} * HPFS_BITMAP_BYTES, 0);
    st.bitmapTable.resize(size_t{bands} + 1, 0);
    st.bandDirty.assign(bands, 0);
    st.bandCount = bands;
  }
  KVRET ret = hpfsMarkFree(handle, oldSectors, sectors - oldSectors);
  if (ret != KV_OK) return ret;
  hpfsResetBitmapTail(sectors);
  // The sectors the surface test found bad are taken before anything is placed; the record's
  // sector is kept from every placement (the new volume has it free).
  for (int32_t i = 0; i < bad.Count(); ++i)
    if (bad[i] < sectors) hpfsMarkUsed(bad[i], 1);
  if (a - 1 < sectors) {
    hpfsMarkUsed(a - 1, 1);
    frees.push_back({a - 1, 1});
  }

  HotFixPlan hotFix;
  if ((ret = PlanHotFixList(handle, &hotFix, &frees)) != KV_OK) return ret;
  plan->hotFixList = GetLe32(st.Spare().hotFixList);
  plan->hotFixMax = GetLe32(st.Spare().hotFixesMax);
  if (hotFix.changes) {
    plan->writes.push_back({hotFix.at, hotFix.list});
    SetHotFixFields(hotFix);
    plan->hotFixList = hotFix.at;
    plan->hotFixMax = hotFix.max;
  }
  plan->hotFixInUse = GetLe32(st.Spare().hotFixesInUse);
  if ((ret = PlanBadSectors(handle, bad, plan)) != KV_OK) return ret;

  // The new bands' bitmaps, a new list, then every old band that changed gets its bitmap a
  // new place (which changes the band the new place lies in, and the old place's band).
  std::vector<uint8_t> placed(bands, 0);
  for (uint32_t band = oldBands; band < bands; ++band) {
    if ((ret = PlaceBandBitmap(band, bands, sectors)) != KV_OK) return ret;
    placed[band] = 1;
  }
  const uint32_t listSectors = HpfsBitmapListSectors(sectors);
  hpfsSetAllocHint(HPFS_FIXED_SECTORS, HPFS_ALLOC_FORWARD);
  uint32_t list = 0;
  if ((ret = hpfsAllocSectors(&list, listSectors, kPlaceFlags | HPFS_ALLOC_FORWARD)) != KV_OK)
    return ret;
  frees.push_back({oldList, HpfsBitmapListSectors(oldSectors)});
  for (bool more = true; more;) {
    more = false;
    for (uint32_t band = 0; band < oldBands; ++band) {
      if (placed[band]) continue;
      bool changed = std::memcmp(&st.bandBitmap[size_t{band} * HPFS_BITMAP_BYTES],
                                 &oldBitmaps[size_t{band} * HPFS_BITMAP_BYTES],
                                 HPFS_BITMAP_BYTES) != 0;
      for (const Run& r : frees) changed = changed || Touches(r, band);
      if (!changed) continue;
      if ((ret = PlaceBandBitmap(band, bands, sectors)) != KV_OK) return ret;
      frees.push_back({oldAt[band], HPFS_BITMAP_SECTORS});
      placed[band] = 1;
      more = true;
    }
  }
  for (const Run& r : frees)
    if ((ret = hpfsMarkFree(handle, r.first, r.count)) != KV_OK) return ret;
  hpfsResetAllocator(sectors);

  for (uint32_t band = 0; band < bands; ++band) {
    if (!placed[band]) continue;
    const uint8_t* bitmap = &st.bandBitmap[size_t{band} * HPFS_BITMAP_BYTES];
    plan->writes.push_back({st.bitmapTable[band],
                            std::vector<uint8_t>(bitmap, bitmap + HPFS_BITMAP_BYTES)});
  }
  plan->writes.push_back({list, BitmapList(listSectors)});
  PutLe32(st.Super().bitmapList, list);
  std::fill(st.bandDirty.begin(), st.bandDirty.end(), 0);
  std::memset(st.dirDirty, 0, sizeof st.dirDirty);
  return KV_OK;
}

// What a failed grow needs to put the old volume back while its super block is unchanged:
// the boot sector, the record sector's contents, the table entry's size and type.
struct GrowUndo {
  uint8_t boot[HPFS_SECTOR_BYTES];
  uint8_t lastSector[HPFS_SECTOR_BYTES];   // what the record's sector held before
  uint32_t size = 0;
  uint8_t type = 0;
  uint8_t fsClass = 0;
  bool superWritten = false;
};

// The planned writes, the boot sector, then the switch: the super block, and the spare block.
KVRET WriteGrow(KVHANDLE handle, const GrowPlan& plan, bool* superWritten) {
  KVRET ret = KV_OK;
  for (const PlannedWrite& w : plan.writes)
    if ((ret = kvLogWrite(handle, w.at, w.data.data(),
                          static_cast<uint32_t>(w.data.size() / HPFS_SECTOR_BYTES))) != KV_OK)
      return ret;
  if ((ret = kvLogWrite(handle, HPFS_BOOT_SECTOR, S().boot, 1)) != KV_OK) return ret;
  hpfsSetChecksums(S().super, S().spare);
  if ((ret = kvLogWrite(handle, HPFS_SUPER_SECTOR, S().super, 1)) != KV_OK) return ret;
  *superWritten = true;
  return kvLogWrite(handle, HPFS_SPARE_SECTOR, S().spare, 1);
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

// After a failed grow whose super block never reached the disk: the boot sector comes back,
// then the real type (the table still gives the larger size, which the old volume reads
// well), then the record's sector gets its old contents and the old size comes back.  Until
// the type is back the volume keeps 0x3C and its record.
void UndoGrow(KVPARTITION* partition, KVHANDLE handle, uint32_t a, const GrowUndo& undo) {
  if (undo.superWritten) return;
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
  MOVE_JOURNAL* journal;   // the step record
  KVHANDLE handle;
  uint32_t c;         // the new volume size
  uint32_t old;       // the volume size before
  uint32_t hint;      // 0 in the first pass of the system-structure moves, c in the second
  uint32_t unmoved;   // sectors of system structures that found no place below c
  WRITE_UNDO* undo = nullptr;   // what the writes overwrote, for a failure to put back
  size_t switchMark = 0;        // the writes the undo had kept when the switch began
  bool committed = false;       // the smaller volume is on the disk (or the record makes it)
  TABLE_BACKUP tables;          // the tables before the switch changed the entry
  // Once a structure found no place below c, the pass moves the following ones towards the
  // end instead, to open room below c for the next pass.
  bool Up() const { return unmoved != 0; }
};

// Moves `count` sectors at *pointer (a u32 in `parent`, which lies at `parentSector`): down,
// below c when they do not end below it; up, towards the volume's end when they lie below c.
// The new place is written and named before the old one is freed.  Without a parent the
// caller writes the structure holding the pointer and frees the old place (`later`).
struct Deferred {
  uint32_t at;
  uint32_t count;
};
KVRET Move(Shrink& sh, uint32_t count, uint8_t* pointer, const uint8_t* parent,
           uint32_t parentSector, uint32_t hintDown, uint32_t hintUp,
           uint32_t flags = kPlaceFlags, std::vector<Deferred>* later = nullptr) {
  const uint32_t from = GetLe32(pointer);
  const bool up = sh.Up();
  if ((uint64_t{from} + count <= sh.c) != up) return KV_OK;
  const uint32_t limit = up ? sh.old - 1 : sh.c - 1;
  const uint32_t direction = up ? HPFS_ALLOC_BACKWARD : HPFS_ALLOC_FORWARD;
  const uint32_t hint = sh.hint != 0 ? sh.hint : up ? hintUp : hintDown;
  bool atHint = uint64_t{hint} + count <= uint64_t{limit} + 1 &&
                ((flags & HPFS_ALLOC_ALIGN4) == 0 || hint % 4 == 0);
  for (uint32_t k = 0; atHint && k < count; ++k) atHint = hpfsIsFree(hint + k);
  uint32_t to = hint;
  KVRET ret = KV_OK;
  if (!atHint) {
    hpfsSetAllocLimit(limit);
    if (!up) hpfsSetAllocHint(std::min(hint, limit), HPFS_ALLOC_FORWARD);
    ret = hpfsAllocSectors(&to, count, (flags & ~(HPFS_ALLOC_MARK | HPFS_ALLOC_DIRECTIONS)) |
                                           direction);
    hpfsResetAllocator(S().SectorsOnVol());
    if (ret != KV_OK) {
      sh.unmoved += count;
      return ret == ERR_HPFS_NO_SPACE ? KV_OK : ret;
    }
  }
  if (to == from) return KV_OK;
  hpfsMarkUsed(to, count);
  if ((ret = hpfsFlushBitmaps(sh.handle)) != KV_OK) return ret;
  if ((ret = hpfsCopySectors(sh.handle, to, from, count)) != KV_OK) return ret;
  if ((ret = kvLogFlush(sh.handle)) != KV_OK) return ret;
  PutLe32(pointer, to);
  if (parent == nullptr) {
    if (later != nullptr) later->push_back({from, count});
    return KV_OK;
  }
  if (parentSector == HPFS_SUPER_SECTOR || parentSector == HPFS_SPARE_SECTOR)
    ret = hpfsWriteSuperAndSpare(sh.handle);
  else
    ret = kvLogWrite(sh.handle, parentSector, parent, 1);
  if (ret == KV_OK) ret = kvLogFlush(sh.handle);
  if (ret != KV_OK) return ret;
  if ((ret = hpfsMarkFree(sh.handle, from, count)) != KV_OK) return ret;
  return hpfsFlushBitmaps(sh.handle);
}

// The places a structure left, freed once the structure naming the new ones is written.
KVRET FreeLater(Shrink& sh, const std::vector<Deferred>& later) {
  if (const KVRET ret = kvLogFlush(sh.handle); ret != KV_OK) return ret;
  for (const Deferred& d : later)
    if (const KVRET ret = hpfsMarkFree(sh.handle, d.at, d.count); ret != KV_OK) return ret;
  return hpfsFlushBitmaps(sh.handle);
}

// Shifts a pointer by `delta` when it lies in [first, first + size).
void ShiftIfInside(uint8_t* p, uint32_t first, uint32_t size, int64_t delta) {
  const uint32_t v = GetLe32(p);
  if (v >= first && v - first < size) PutLe32(p, static_cast<uint32_t>(v + delta));
}

// The second pass's way out when the whole band finds no room below c: a new, empty band of
// `size` sectors near the hint (its dirblocks start free: they were free sectors), with its
// directory bitmap written first, then the super block naming both; the old band's free
// dirblocks go, its used ones stay where they are for the relocation walk to move.
KVRET NewDirBand(Shrink& sh, uint32_t size) {
  HPFS_STATE& st = S();
  HPFS_SUPER_BLOCK& sb = st.Super();
  const uint32_t oldStart = GetLe32(sb.dirBandStart);
  const uint32_t oldSize = GetLe32(sb.dirBandSectors);
  const uint32_t oldBitmap = GetLe32(sb.dirBandBitmap);
  hpfsSetAllocLimit(sh.c - 1);
  hpfsSetAllocHint(std::min(sh.hint, sh.c - 1), HPFS_ALLOC_FORWARD);
  uint32_t at = 0;
  KVRET ret = hpfsAllocSectors(&at, size, kPlaceFlags | HPFS_ALLOC_FORWARD);
  uint32_t bitmapAt = oldBitmap;
  if (ret == KV_OK &&
      hpfsAllocSectors(&bitmapAt, HPFS_DIRBAND_BITMAP_SECTORS, kPlaceFlags | HPFS_ALLOC_FORWARD) !=
          KV_OK)
    bitmapAt = oldBitmap;
  hpfsResetAllocator(st.SectorsOnVol());
  if (ret != KV_OK) {
    sh.unmoved += oldSize;
    return ret == ERR_HPFS_NO_SPACE ? KV_OK : ret;
  }
  std::vector<uint8_t> bitmap(HPFS_DIRBAND_BITMAP_SECTORS * HPFS_SECTOR_BYTES, 0);
  for (uint32_t bit = 0; bit < size / HPFS_DIRBLOCK_SECTORS; ++bit)
    bitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  if ((ret = hpfsFlushBitmaps(sh.handle)) != KV_OK) return ret;
  if ((ret = kvLogWrite(sh.handle, bitmapAt, bitmap.data(), HPFS_DIRBAND_BITMAP_SECTORS)) !=
          KV_OK ||
      (ret = kvLogFlush(sh.handle)) != KV_OK)
    return ret;
  const std::vector<uint8_t> oldDirBitmap = st.dirBitmap;
  st.dirBitmap = bitmap;
  std::memset(st.dirDirty, 0, sizeof st.dirDirty);
  PutLe32(sb.dirBandStart, at);
  PutLe32(sb.dirBandEnd, at + size - 1);
  PutLe32(sb.dirBandSectors, size);
  PutLe32(sb.dirBandBitmap, bitmapAt);
  if ((ret = hpfsWriteSuperAndSpare(sh.handle)) != KV_OK) return ret;
  if ((ret = kvLogFlush(sh.handle)) != KV_OK) return ret;
  if (bitmapAt != oldBitmap &&
      (ret = hpfsMarkFree(sh.handle, oldBitmap, HPFS_DIRBAND_BITMAP_SECTORS)) != KV_OK)
    return ret;
  for (uint32_t off = 0; off < oldSize; off += HPFS_DIRBLOCK_SECTORS) {
    const uint32_t bit = off / HPFS_DIRBLOCK_SECTORS;
    if ((oldDirBitmap[bit / 8] & (1u << (bit % 8))) &&
        (ret = hpfsMarkFree(sh.handle, oldStart + off, HPFS_DIRBLOCK_SECTORS)) != KV_OK)
      return ret;
  }
  return hpfsFlushBitmaps(sh.handle);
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
      if ((ret = kvLogFlush(sh.handle)) != KV_OK) return ret;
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
    if (sh.hint != 0 && start >= sh.c) return NewDirBand(sh, size);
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
  if ((ret = kvLogFlush(sh.handle)) != KV_OK) return ret;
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
  if ((ret = kvLogFlush(sh.handle)) != KV_OK) return ret;
  PutLe32(sb.dirBandStart, best);
  PutLe32(sb.dirBandEnd, best + bandSize - 1);
  if ((ret = hpfsWriteSuperAndSpare(sh.handle)) != KV_OK) return ret;
  if ((ret = kvLogFlush(sh.handle)) != KV_OK) return ret;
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
  if (last % 2 == 0 && at <= sh.c - 4) return KV_OK;
  if (at + 4 == sh.c) return KV_OK;
  bool free = true;
  for (uint32_t k = sh.c - 4; k < sh.c; ++k) free = free && hpfsIsFree(k);
  if (!free && !forced) return KV_OK;
  if (!free) return ERR_HPFS_CANNOT_SHRINK;
  hpfsMarkUsed(sh.c - 4, 4);
  KVRET ret = kvLogWrite(sh.handle, sh.c - 4, &st.bandBitmap[size_t{last} * HPFS_BITMAP_BYTES], 4);
  if (ret == KV_OK) ret = kvLogFlush(sh.handle);
  if (ret != KV_OK) return ret;
  st.bitmapTable[last] = sh.c - 4;
  const uint32_t list = GetLe32(st.Super().bitmapList);
  if ((ret = WriteBitmapList(sh.handle, list, HpfsBitmapListSectors(st.SectorsOnVol()))) != KV_OK ||
      (ret = kvLogFlush(sh.handle)) != KV_OK)
    return ret;
  st.bandDirty[last] = 1;
  if (at < st.SectorsOnVol() && (ret = hpfsMarkFree(sh.handle, at, 4)) != KV_OK) return ret;
  return hpfsFlushBitmaps(sh.handle);
}

// A band's bitmap towards its home position (an even band's first 4 sectors, an odd band's
// last 4).  Down: a bitmap ending below c stays; up: one at home (or band 0's near the
// volume's start) stays.  The bitmap is written from memory at its new place and the list
// names it before the old place is freed.
KVRET MoveBandBitmap(Shrink& sh, uint32_t band) {
  HPFS_STATE& st = S();
  const uint32_t at = st.bitmapTable[band];
  const bool odd = band % 2 == 1;
  const uint32_t home = band * HPFS_BAND_SECTORS + (odd ? HPFS_BAND_SECTORS - 4 : 0);
  constexpr uint32_t kLowBitmap = 300;
  const bool up = sh.Up();
  if (!up && at + HPFS_BITMAP_SECTORS <= sh.c) return KV_OK;
  if (up && (at + HPFS_BITMAP_SECTORS > sh.c || at == home ||
             (band == 0 && at < kLowBitmap && sh.c > kLowBitmap)))
    return KV_OK;
  const uint32_t limit = up ? sh.old - 1 : sh.c - 1;
  bool atHome = home >= HPFS_FIXED_SECTORS && home + HPFS_BITMAP_SECTORS <= limit + 1;
  for (uint32_t k = 0; atHome && k < HPFS_BITMAP_SECTORS; ++k) atHome = hpfsIsFree(home + k);
  uint32_t to = home;
  if (!atHome) {
    uint32_t hint = sh.hint != 0 ? sh.hint : up ? limit : home;
    uint32_t direction = up || odd ? HPFS_ALLOC_BACKWARD : HPFS_ALLOC_FORWARD;
    hint = std::min(hint, limit);
    hpfsSetAllocLimit(limit);
    hpfsSetAllocHint(hint, direction);
    const KVRET ret = hpfsAllocSectors(&to, HPFS_BITMAP_SECTORS,
                                       (kPlaceFlags & ~HPFS_ALLOC_MARK) | direction);
    hpfsResetAllocator(st.SectorsOnVol());
    if (ret != KV_OK) {
      sh.unmoved += HPFS_BITMAP_SECTORS;
      return ret == ERR_HPFS_NO_SPACE ? KV_OK : ret;
    }
  }
  hpfsMarkUsed(to, HPFS_BITMAP_SECTORS);
  st.bitmapTable[band] = to;
  st.bandDirty[band] = 1;
  KVRET ret = hpfsFlushBitmaps(sh.handle);
  if (ret != KV_OK) return ret;
  const uint32_t list = GetLe32(st.Super().bitmapList);
  if ((ret = WriteBitmapList(sh.handle, list, HpfsBitmapListSectors(st.SectorsOnVol()))) != KV_OK ||
      (ret = kvLogFlush(sh.handle)) != KV_OK)
    return ret;
  if ((ret = hpfsMarkFree(sh.handle, at, HPFS_BITMAP_SECTORS)) != KV_OK) return ret;
  return hpfsFlushBitmaps(sh.handle);
}

// The hot-fix list, then (down only) its replacement sectors that lie at or beyond c; the list
// is rewritten before their old places are freed.
KVRET MoveHotFixes(Shrink& sh) {
  HPFS_STATE& st = S();
  HPFS_SPARE_BLOCK& sp = st.Spare();
  KVRET ret = Move(sh, HPFS_HOTFIX_SECTORS, sp.hotFixList, st.spare, HPFS_SPARE_SECTOR,
                   sh.c - HPFS_HOTFIX_SECTORS, sh.old - HPFS_HOTFIX_SECTORS);
  if (ret != KV_OK || sh.Up()) return ret;
  const uint32_t hotFix = GetLe32(sp.hotFixList);
  const uint32_t max = std::min(GetLe32(sp.hotFixesMax), HPFS_HOTFIX_MAX);
  if (hotFix == 0 || hotFix + HPFS_HOTFIX_SECTORS > sh.c || max == 0) return KV_OK;
  std::vector<uint8_t> hot(HPFS_HOTFIX_SECTORS * HPFS_SECTOR_BYTES);
  if ((ret = kvLogRead(sh.handle, hotFix, hot.data(), HPFS_HOTFIX_SECTORS)) != KV_OK) return ret;
  std::vector<Deferred> later;
  for (uint32_t i = 0; i < max && !sh.Up(); ++i)
    if ((ret = Move(sh, 1, &hot[4 * (max + i)], nullptr, 0, 0, 0,
                    HPFS_ALLOC_MARK | HPFS_ALLOC_FORWARD, &later)) != KV_OK)
      return ret;
  if (later.empty()) return KV_OK;
  if ((ret = kvLogWrite(sh.handle, hotFix, hot.data(), HPFS_HOTFIX_SECTORS)) != KV_OK) return ret;
  return FreeLater(sh, later);
}

// The bad-block list's chain, block by block: each block's place is written into the block
// before it (the first one's into the super block).
KVRET MoveBadList(Shrink& sh) {
  HPFS_SUPER_BLOCK& sb = S().Super();
  KVRET ret = Move(sh, HPFS_BADLIST_SECTORS, sb.badBlockList, S().super, HPFS_SUPER_SECTOR,
                   sh.c - HPFS_BADLIST_SECTORS, sh.old - HPFS_BADLIST_SECTORS);
  std::vector<uint8_t> block(HPFS_BADLIST_SECTORS * HPFS_SECTOR_BYTES);
  uint32_t at = GetLe32(sb.badBlockList);
  for (uint32_t more = GetLe32(sb.badSectors) / HPFS_BADLIST_ENTRIES;
       ret == KV_OK && more > 0 && at != 0 && at < sh.old; --more) {
    if ((ret = kvLogRead(sh.handle, at, block.data(), HPFS_BADLIST_SECTORS)) != KV_OK) break;
    if (GetLe32(block.data()) == 0) break;
    ret = Move(sh, HPFS_BADLIST_SECTORS, block.data(), block.data(), at,
               sh.c - HPFS_BADLIST_SECTORS, sh.old - HPFS_BADLIST_SECTORS);
    at = GetLe32(block.data());
  }
  return ret;
}

// The code-page information sectors (a chain from the spare block) and the data sectors their
// entries name; entries naming the same data sector follow it together.
KVRET MoveCodePages(Shrink& sh) {
  HPFS_STATE& st = S();
  constexpr uint32_t kNextInfo = 12;
  constexpr uint32_t kEntryData = 8;
  constexpr uint32_t kMaxEntries =
      (HPFS_SECTOR_BYTES - HPFS_CPINFO_ENTRIES_OFFSET) / HPFS_CPINFO_ENTRY_BYTES;
  constexpr uint32_t kMaxInfoSectors = 64;
  constexpr uint32_t kOneSector = HPFS_ALLOC_MARK | HPFS_ALLOC_FORWARD;
  uint8_t parent[HPFS_SECTOR_BYTES];
  uint8_t info[HPFS_SECTOR_BYTES];
  uint8_t* pointer = st.Spare().codePageInfo;
  const uint8_t* parentData = st.spare;
  uint32_t parentSector = HPFS_SPARE_SECTOR;
  for (uint32_t n = 0; n < kMaxInfoSectors; ++n) {
    if (GetLe32(pointer) == 0 || GetLe32(pointer) >= sh.old) return KV_OK;
    KVRET ret = Move(sh, 1, pointer, parentData, parentSector, HPFS_FIXED_SECTORS, sh.old - 1,
                     kOneSector);
    if (ret != KV_OK) return ret;
    const uint32_t at = GetLe32(pointer);
    if ((ret = kvLogRead(sh.handle, at, info, 1)) != KV_OK) return ret;
    if (GetLe32(info) != HPFS_CPINFO_MAGIC) return KV_OK;
    std::vector<Deferred> later;
    std::vector<std::pair<uint32_t, uint32_t>> moved;   // old data sector -> new
    const uint32_t entries = std::min(GetLe32(info + 4), kMaxEntries);
    for (uint32_t i = 0; i < entries; ++i) {
      uint8_t* data = info + HPFS_CPINFO_ENTRIES_OFFSET + i * HPFS_CPINFO_ENTRY_BYTES + kEntryData;
      const uint32_t d = GetLe32(data);
      const auto seen = std::find_if(moved.begin(), moved.end(),
                                     [d](const auto& m) { return m.first == d; });
      if (seen != moved.end()) {
        PutLe32(data, seen->second);
        continue;
      }
      if (d == 0 || d >= sh.old) continue;
      if ((ret = Move(sh, 1, data, nullptr, 0, HPFS_FIXED_SECTORS, sh.old - 1, kOneSector,
                      &later)) != KV_OK)
        return ret;
      if (GetLe32(data) != d) moved.emplace_back(d, GetLe32(data));
    }
    if (!moved.empty()) {
      if ((ret = kvLogWrite(sh.handle, at, info, 1)) != KV_OK) return ret;
      if ((ret = FreeLater(sh, later)) != KV_OK) return ret;
    }
    std::memcpy(parent, info, sizeof parent);
    pointer = parent + kNextInfo;
    parentData = parent;
    parentSector = at;
  }
  return KV_OK;
}

// One pass of the system-structure moves.
KVRET MoveSystemStructures(Shrink& sh) {
  HPFS_STATE& st = S();
  KVRET ret = MoveDirBand(sh);
  if (ret != KV_OK) return ret;
  const uint32_t bandStart = GetLe32(st.Super().dirBandStart);
  if ((ret = Move(sh, HPFS_DIRBAND_BITMAP_SECTORS, st.Super().dirBandBitmap, st.super,
                  HPFS_SUPER_SECTOR, bandStart > 4 ? bandStart - 4 : 0, sh.old - 4)) != KV_OK)
    return ret;
  if ((ret = PlaceLastBitmap(sh, false)) != KV_OK) return ret;
  // Band bitmaps of the kept bands (the last one has its own step).
  const uint32_t bands = HpfsBandCount(sh.c);
  for (uint32_t band = 0; band + 1 < bands; ++band)
    if ((ret = MoveBandBitmap(sh, band)) != KV_OK) return ret;
  // Spare dirblocks (down only).
  HPFS_SPARE_BLOCK& sp = st.Spare();
  const uint32_t spares = std::min(GetLe32(sp.spareDirCount), HPFS_MAX_SPARE_DIRBLOCKS);
  for (uint32_t i = 0; i < spares && !sh.Up(); ++i)
    if ((ret = Move(sh, HPFS_DIRBLOCK_SECTORS, sp.spareDirBlocks[i], st.spare, HPFS_SPARE_SECTOR,
                    0, 0)) != KV_OK)
      return ret;
  if ((ret = MoveHotFixes(sh)) != KV_OK) return ret;
  if ((ret = Move(sh, HPFS_USER_TABLE_SECTORS, st.Super().userTable, st.super, HPFS_SUPER_SECTOR,
                  sh.c - HPFS_USER_TABLE_SECTORS, sh.old - HPFS_USER_TABLE_SECTORS)) != KV_OK)
    return ret;
  const uint32_t listSectors = HpfsBitmapListSectors(st.SectorsOnVol());
  if ((ret = Move(sh, listSectors, st.Super().bitmapList, st.super, HPFS_SUPER_SECTOR,
                  sh.c - listSectors, sh.old - listSectors)) != KV_OK)
    return ret;
  if ((ret = MoveBadList(sh)) != KV_OK) return ret;
  // The root fnode and its top dirblock are left to the relocation walk, which rewrites every
  // pointer to them (the children's parent fields too) before it frees the old places.
  return MoveCodePages(sh);
}

// The bad-block list of the smaller volume: only the sectors below c, packed into a new chain
// (blocks taken below c, marked used) that the switch names; the old chain's blocks go to
// `frees`.  Nothing is written; `blocks` stays empty when the list keeps every entry.
KVRET PlanBadListTrim(Shrink& sh, std::vector<PlannedWrite>* blocks, std::vector<Run>* frees,
                      uint32_t* keptCount) {
  HPFS_SUPER_BLOCK& sb = S().Super();
  const uint32_t count = GetLe32(sb.badSectors);
  std::vector<uint32_t> chain;
  std::vector<uint32_t> keep;
  std::vector<uint8_t> block(HPFS_BADLIST_SECTORS * HPFS_SECTOR_BYTES);
  uint32_t at = GetLe32(sb.badBlockList);
  uint32_t seen = 0;
  KVRET ret = KV_OK;
  while (at != 0 && at < sh.old && chain.size() < 1024) {
    if ((ret = kvLogRead(sh.handle, at, block.data(), HPFS_BADLIST_SECTORS)) != KV_OK) return ret;
    chain.push_back(at);
    for (uint32_t i = 0; i < HPFS_BADLIST_ENTRIES && seen < count; ++i, ++seen) {
      const uint32_t s = GetLe32(&block[4 * (i + 1)]);
      if (s < sh.c) keep.push_back(s);
    }
    if (seen >= count) break;
    at = GetLe32(block.data());
  }
  *keptCount = static_cast<uint32_t>(keep.size());
  if (keep.size() == count || chain.empty()) return KV_OK;
  const size_t needed = std::max<size_t>(1, (keep.size() + HPFS_BADLIST_ENTRIES - 1) /
                                                HPFS_BADLIST_ENTRIES);
  std::vector<uint32_t> places(needed);
  hpfsSetAllocHint(HPFS_FIXED_SECTORS, HPFS_ALLOC_FORWARD);
  for (uint32_t& place : places)
    if (hpfsAllocSectors(&place, HPFS_BADLIST_SECTORS, kPlaceFlags | HPFS_ALLOC_FORWARD) != KV_OK)
      return ERR_HPFS_CANNOT_SHRINK;
  for (size_t b = 0; b < needed; ++b) {
    std::fill(block.begin(), block.end(), 0);
    PutLe32(block.data(), b + 1 < needed ? places[b + 1] : 0);
    for (uint32_t i = 0; i < HPFS_BADLIST_ENTRIES; ++i) {
      const size_t k = b * HPFS_BADLIST_ENTRIES + i;
      if (k < keep.size()) PutLe32(&block[4 * (i + 1)], keep[k]);
    }
    blocks->push_back({places[b], block});
  }
  for (const uint32_t old : chain)
    if (old + HPFS_BADLIST_SECTORS <= sh.c) frees->push_back({old, HPFS_BADLIST_SECTORS});
  return KV_OK;
}

// From the switch to the smaller volume on, the writes wait in sectors free below c (free in
// both volumes) until all of them can be made at once: a power loss among the super block,
// the spare block, the boot sector, the table's entry and the bitmaps that free the old
// places leaves the next start to make them all.  Room for every band's bitmap and the rest.
void CaptureSwitch(Shrink& sh) {
  sh.switchMark = sh.undo->Count();
  if (!sh.journal->Active()) return;
  const uint64_t wanted = uint64_t{S().bandCount} * HPFS_BITMAP_SECTORS + kSwitchSlack;
  std::vector<MOVE_JOURNAL::ScratchRun> scratch;
  uint64_t have = 0;
  KVPARTITION* partition = nullptr;
  kvLogGetPartition(sh.handle, &partition);
  const uint32_t base = partition != nullptr ? partition->firstSector : 0;
  for (uint32_t s = HPFS_FIXED_SECTORS; s < sh.c && have < wanted;) {
    if (!hpfsIsFree(s)) {
      ++s;
      continue;
    }
    uint32_t end = s + 1;
    while (end < sh.c && hpfsIsFree(end) && have + (end - s) < wanted) ++end;
    scratch.push_back({base + s, base + end});
    have += end - s;
    s = end;
  }
  sh.journal->BeginRedo(std::move(scratch), base, base + sh.old);
}

// Sizes, bands, hot-fix list: the volume becomes c sectors.  What the smaller volume names
// that the larger one must not (a bitmap list without the removed bands' entries, a hot-fix
// list of the smaller maximum, a bad-block list without the sectors past the end) is written
// to new places first; the super block names the new size and the new lists in one write, the
// spare block the new hot-fix list right after it;
// then the boot sector and the table's entry; the old places are freed last.
KVRET CutDown(KVPARTITION* partition, Shrink& sh, uint32_t a) {
  HPFS_STATE& st = S();
  const uint32_t oldBands = st.bandCount;
  const uint32_t oldListSectors = HpfsBitmapListSectors(st.SectorsOnVol());
  const uint32_t oldList = GetLe32(st.Super().bitmapList);
  const uint32_t bands = HpfsBandCount(sh.c);
  // The sectors past the new end are marked used first: the smaller volume must never show
  // them free.
  const uint64_t bandsEnd = uint64_t{bands} * HPFS_BAND_SECTORS;
  hpfsMarkUsed(sh.c, static_cast<uint32_t>(std::min<uint64_t>(bandsEnd, st.SectorsOnVol()) - sh.c));
  PutLe32(st.Super().sectorsOnVol, sh.c);
  hpfsResetAllocator(sh.c);
  std::vector<Run> frees;
  uint32_t list = oldList;
  const uint32_t listSectors = HpfsBitmapListSectors(sh.c);
  KVRET ret = KV_OK;
  if (bands < oldBands) {
    hpfsSetAllocHint(HPFS_FIXED_SECTORS, HPFS_ALLOC_FORWARD);
    if (hpfsAllocSectors(&list, listSectors, kPlaceFlags | HPFS_ALLOC_FORWARD) != KV_OK)
      ret = ERR_HPFS_CANNOT_SHRINK;
    frees.push_back({oldList, oldListSectors});
    for (uint32_t band = bands; band < oldBands; ++band)
      if (st.bitmapTable[band] + HPFS_BITMAP_SECTORS <= sh.c)
        frees.push_back({st.bitmapTable[band], HPFS_BITMAP_SECTORS});
  }
  HotFixPlan hotFix;
  if (ret == KV_OK) ret = PlanHotFixList(sh.handle, &hotFix, &frees);
  std::vector<PlannedWrite> badBlocks;
  uint32_t badCount = 0;
  if (ret == KV_OK) ret = PlanBadListTrim(sh, &badBlocks, &frees, &badCount);
  hpfsResetAllocator(sh.c);
  if (ret != KV_OK) {
    PutLe32(st.Super().sectorsOnVol, sh.old);
    return ret;
  }
  // The removed bands leave the state: their bitmaps are never written again.
  st.bandCount = bands;
  st.bandDirty.resize(bands);
  st.bandBitmap.resize(size_t{bands} * HPFS_BITMAP_BYTES);
  st.bitmapTable.resize(size_t{bands} + 1);
  st.bitmapTable[bands] = 0;
  if ((ret = hpfsFlushBitmaps(sh.handle)) != KV_OK) return ret;
  if (list != oldList && (ret = WriteBitmapList(sh.handle, list, listSectors)) != KV_OK) return ret;
  if (hotFix.changes &&
      (ret = kvLogWrite(sh.handle, hotFix.at, hotFix.list.data(), HPFS_HOTFIX_SECTORS)) != KV_OK)
    return ret;
  for (const PlannedWrite& w : badBlocks)
    if ((ret = kvLogWrite(sh.handle, w.at, w.data.data(), HPFS_BADLIST_SECTORS)) != KV_OK)
      return ret;
  if ((ret = kvLogFlush(sh.handle)) != KV_OK) return ret;
  if ((ret = sh.tables.Save(partition->disk)) != KV_OK) return ret;
  // The switch, and what follows it, made at once (see CaptureSwitch).
  CaptureSwitch(sh);
  const uint32_t partitionSectors = partition->sectorCount;
  PutLe32(st.Super().bitmapList, list);
  if (!badBlocks.empty()) {
    PutLe32(st.Super().badBlockList, badBlocks.front().at);
    PutLe32(st.Super().badSectors, badCount);
  }
  SetFuncVersion(st.Super());
  if (hotFix.changes) SetHotFixFields(hotFix);
  ret = hpfsWriteSuperAndSpare(sh.handle);
  if (ret == KV_OK) ret = kvLogFlush(sh.handle);
  st.Boot().bpb.totalSectors32.Set(a);
  if (ret == KV_OK) ret = kvLogWrite(sh.handle, HPFS_BOOT_SECTOR, st.boot, 1);
  if (ret == KV_OK) ret = kvLogFlush(sh.handle);
  if (ret == KV_OK) ret = kvSetPartitionSize(partition, a);
  if (ret == KV_OK) ret = kvLogFlush(sh.handle);
  for (size_t i = 0; ret == KV_OK && i < frees.size(); ++i)
    ret = hpfsMarkFree(sh.handle, frees[i].first, frees[i].count);
  if (ret == KV_OK) ret = hpfsFlushBitmaps(sh.handle);
  if (ret != KV_OK) {
    sh.journal->DropRedo();
    // Nothing of the switch reached the disk (with a record): the entry keeps its size.
    if (sh.journal->Active()) {
      sh.undo->ForgetAfter(sh.switchMark);
      partition->sectorCount = partitionSectors;
    }
    return ret;
  }
  ret = sh.journal->EndRedo();
  if (ret == KV_OK || sh.journal->RedoWritten()) {
    sh.committed = true;
    return ret;
  }
  if (sh.journal->Phase() != MOVE_PHASE_REDO) {
    sh.undo->ForgetAfter(sh.switchMark);
    partition->sectorCount = partitionSectors;
    return ret;
  }
  // Made in part: what was made goes back while the record still names every write (a power
  // loss meanwhile leaves the next start to make them all), then the record names the old
  // volume again.
  DPRINTF("HPFS shrink: the switch was made in part (%ld); taken back\n", static_cast<long>(ret));
  KVRET back = sh.undo->TakeBackAfter(sh.switchMark);
  if (back == KV_OK) back = sh.tables.Restore();
  if (back == KV_OK) back = sh.journal->ReturnToPrepared();
  if (back != KV_OK) {
    DPRINTF("HPFS shrink: the record names the smaller volume still (%ld)\n",
            static_cast<long>(back));
    sh.committed = true;
  }
  return ret;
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
    ret = bad.TestSectors(handle.get(), old, a - old, kCaptionTesting, BAD_SECTOR_NO_LIMIT);
    partition->sectorCount = size;
    if (ret != KV_OK) return ret;
  }
  GrowUndo undo;
  std::memcpy(undo.boot, S().boot, sizeof undo.boot);
  undo.size = partition->sectorCount;
  undo.type = partition->type;
  undo.fsClass = partition->fsClass;
  uint8_t record[HPFS_SECTOR_BYTES] = {};
  PutLe32(record, HPFS_RESIZE_MAGIC);
  PutLe32(record + 4, HPFS_RESIZE_KIND);
  record[HPFS_RESIZE_RECORD_TYPE] = partition->type;
  record[HPFS_RESIZE_RECORD_CLASS] = partition->fsClass;
  PutLe32(record + HPFS_RESIZE_RECORD_SELF, a - 1);
  PutLe32(record + HPFS_RESIZE_RECORD_OLD_SECTORS, old);
  PutLe32(record + HPFS_RESIZE_RECORD_NEW_SIZE, a);
  std::memcpy(record + HPFS_RESIZE_RECORD_BOOT_BYTES, S().boot + HPFS_RESIZE_BOOT_FIRST,
              HPFS_RESIZE_BOOT_COUNT);
  PutLe32(record + HPFS_RESIZE_RECORD_OLD_SIZE, partition->sectorCount);
  // Everything the grow will write is worked out before the first write: a grow that finds no
  // room for a structure is refused with the disk as it was.
  GrowPlan plan;
  {
    const uint32_t size = partition->sectorCount;
    partition->sectorCount = a;
    ret = PlanGrow(handle.get(), a, bad, &plan);
    partition->sectorCount = size;
    if (ret != KV_OK) return ret;
  }
  PutLe32(record + HPFS_RESIZE_RECORD_HOTFIX_LIST, plan.hotFixList);
  PutLe32(record + HPFS_RESIZE_RECORD_HOTFIX_MAX, plan.hotFixMax);
  PutLe32(record + HPFS_RESIZE_RECORD_HOTFIX_IN_USE, plan.hotFixInUse);
  *restart = 1;
  level.SetRange(70, 80);
  {
    uint8_t back[HPFS_SECTOR_BYTES];
    partition->sectorCount = a;
    ret = kvLogRead(handle.get(), a - 1, undo.lastSector, 1);
    if (ret == KV_OK) ret = kvLogWrite(handle.get(), a - 1, record, 1);
    if (ret == KV_OK) ret = kvLogRead(handle.get(), a - 1, back, 1);
    if (ret == KV_OK && std::memcmp(back, record, sizeof record) != 0) ret = ERR_HPFS_INIT;
    partition->sectorCount = undo.size;
    if (ret != KV_OK) return ret;
  }
  level.DisableCancel();
  ret = kvSetPartitionSize(partition, a);
  if (ret == KV_OK) ret = kvSetPartitionType(partition, HPFS_BUSY_TYPE, HPFS_BUSY_CLASS);
  if (ret == KV_OK) ret = WriteGrow(handle.get(), plan, &undo.superWritten);
  if (ret != KV_OK) {
    DPRINTF("HPFS grow: error %ld\n", static_cast<long>(ret));
    UndoGrow(partition, handle.get(), a, undo);
    return ret;
  }
  // The record's sector is free in the new volume already; it keeps the record until the
  // real type is back.
  ret = kvSetPartitionType(partition, hidden ? kHiddenHpfsType : kHpfsType, FS_HPFS);
  if (ret != KV_OK) return ret;
  uint8_t zero[HPFS_SECTOR_BYTES] = {};
  if ((ret = kvLogWrite(handle.get(), a - 1, zero, 1)) != KV_OK) return ret;
  level.SetRange(80, 100);
  NotifyPartitionSize(partition, S().boot, restart, 0);
  return level.Finish();
}

namespace {

// The undo keeps only what the sectors the volume uses held: the band bitmaps as the shrink
// begins (a set bit there is a free sector), the fixed sectors used whatever they say.
KVRET KeepUsedMap(WRITE_UNDO* undo) {
  const std::vector<uint8_t>& free = S().bandBitmap;
  std::vector<uint32_t> used(free.size() / 4);
  for (size_t w = 0; w < used.size(); ++w) used[w] = ~GetLe32(&free[4 * w]);
  for (uint32_t s = 0; s < HPFS_FIXED_SECTORS && s / 32 < used.size(); ++s)
    used[s / 32] |= 1u << (s % 32);
  return undo->KeepMap(used.data(), static_cast<uint32_t>(used.size()), S().SectorsOnVol(), 1);
}

KVRET ShrinkVolume(KVPARTITION* partition, uint32_t a, uint32_t* restart, Shrink& sh) {
  *restart = 0;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  const uint32_t old = sh.old;
  if (!(partition->flags & PART_LOCKED)) return ERR_LOCK_VIOLATION;
  level.SetSubBar(kCaptionChanging);
  level.SetRange(0, 12);
  if (a < partition->usedSectors) return ERR_HPFS_SHRINK_BELOW_USED;
  // Refused before anything is written: the structures the volume cannot do without must fit.
  if (sh.c < HPFS_MIN_FORMAT_SECTORS) return ERR_HPFS_SHRINK_BELOW_USED;
  level.SetRange(12, 25);
  hpfsResetBitmapTail(old);
  KVRET ret = KeepUsedMap(sh.undo);
  if (ret != KV_OK) return ret;
  // The step record from before the first write: a power loss from here leaves the next start
  // to make the old volume good (HpfsSettleInterrupted) or to make the switch's writes.
  if ((ret = sh.journal->BeginVolume(*partition, partition->sectorCount, FS_HPFS)) != KV_OK)
    return ret;
  *restart = 1;
  sh.undo->Watch();
  level.DisableCancel();
  if ((ret = MoveSystemStructures(sh)) != KV_OK) return ret;
  level.SetRange(25, 37);
  if (sh.unmoved != 0) {
    // What moved up in the first pass opened room below c; a second pass near c.
    sh.hint = sh.c;
    sh.unmoved = 0;
    if ((ret = MoveSystemStructures(sh)) != KV_OK) return ret;
  }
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
  if ((ret = CutDown(partition, sh, a)) != KV_OK) return ret;

  level.SetRange(88, 95);
  if ((ret = hpfsLoadVolume(partition)) != KV_OK) return ret;
  for (uint32_t band = 0; band < S().bandCount; ++band)
    if (S().bitmapTable[band] + HPFS_BITMAP_SECTORS > sh.c) return ERR_HPFS_CANNOT_SHRINK;
  level.SetRange(95, 100);
  NotifyPartitionSize(partition, S().boot, restart, 0);
  return level.Finish();
}

}  // namespace

KVRET hpfsShrink(KVPARTITION* partition, uint32_t a, uint32_t* restart) {
  *restart = 0;
  MOVE_JOURNAL journal(partition->disk);
  Handle handle;
  KVRET ret = handle.Open(partition);
  if (ret != KV_OK) return ret;
  WRITE_UNDO undo(handle.get());
  Shrink sh{&journal, handle.get(), AlignDown4(a), S().SectorsOnVol(), 0, 0};
  sh.undo = &undo;
  ret = ShrinkVolume(partition, a, restart, sh);
  undo.Unwatch();
  // The switch was made, or made in part and left to the record for the next start.
  if (sh.committed || (journal.Active() && journal.Phase() == MOVE_PHASE_REDO)) return ret;
  if (ret == KV_OK || *restart == 0) {
    const KVRET cleared = journal.Clear();
    return ret != KV_OK ? ret : cleared;
  }
  // A shrink that stopped part way puts the old volume back: every sector it wrote that the
  // volume used gets back what it held, the last write first, while the record still names
  // the old volume; then the tables, if the switch reached them.
  S().relocationMode = false;
  hpfsClearVacateRanges();
  hpfsSetSearchLimit(0);
  hpfsResetFreeRunTable();
  KVRET back = undo.TakeBackAfter(0);
  if (back == KV_OK) back = sh.tables.Restore();
  hpfsReleaseVolume();
  if (back == KV_OK) back = hpfsLoadVolume(partition);
  DPRINTF("HPFS shrink: error %ld; the old volume put back (%ld)\n", static_cast<long>(ret),
          static_cast<long>(back));
  if (back != KV_OK) {
    // What could not be put back leaves every structure whole, but places taken for a move
    // that did not finish may still be marked used: they are freed.
    const KVRET freed = hpfsFreeUnowned(partition);
    DPRINTF("HPFS shrink: the sectors left without an owner were freed (%ld)\n",
            static_cast<long>(freed));
  }
  journal.Clear();
  return ret;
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
