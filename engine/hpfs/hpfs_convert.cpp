// The FAT-to-HPFS conversion's driver: the checks before, the room the HPFS structures need,
// the structures themselves in the FAT's free space, the walk that builds the tree, the
// release of the FAT side and the switch-over.
#include "engine/hpfs/hpfs_convert.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/convert_source.h"
#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_cache.h"
#include "engine/hpfs/hpfs_format.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/kvos.h"
#include "engine/kvpart.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"
#include "engine/progress.h"
#include "engine/uibridge.h"

// Converts a FAT volume in place. The entry point picks a source reader for the partition; the
// driver checks and locks the volume, estimates the sectors needed, has the source move clusters
// out of the way, and builds the HPFS structures in free space through the sector cache. Until the
// switch-over the old boot sector stays in place; then a record in the partition's last sector
// tracks each stage so that an interrupted run can be finished. The steps share the HPFS state
// (bitmaps, super and spare blocks) and this conversion object, and their order is fixed, since
// each allocation relies on the bitmap left by the step before.
HPFS_CONVERSION g_hpfsConversion{};

namespace {

constexpr uint32_t kPlace = HPFS_ALLOC_CONTIGUOUS | HPFS_ALLOC_ALIGN4 | HPFS_ALLOC_MARK;  // 0x1C
constexpr uint32_t kPlaceBackward = kPlace | HPFS_ALLOC_BACKWARD;                          // 0x1E
constexpr uint32_t kSingleBackward = HPFS_ALLOC_BACKWARD | HPFS_ALLOC_ALIGN4 |
                                     HPFS_ALLOC_MARK;                                      // 0x1A
// Without the alignment flag, unlike the other three sets: these two single sectors are temporary
// and are given back before the bitmaps are written.
constexpr uint32_t kCopyBackward = HPFS_ALLOC_BACKWARD | HPFS_ALLOC_MARK;                  // 0x12
static_assert(kPlace == 0x1C && kPlaceBackward == 0x1E && kSingleBackward == 0x1A &&
              kCopyBackward == 0x12);
constexpr uint32_t kCacheEntries = 50;
// 512 / 4 = 128 band addresses in one sector of the bitmap list.
constexpr uint32_t kListEntriesPerSector = HPFS_SECTOR_BYTES / 4;
// The type and class the partition carries during the switch-over. The next engine start
// recognises an unfinished conversion by this type, so it must be set before the first HPFS block
// overwrites the FAT's sectors.
constexpr uint8_t kWorkingType = 0x3C;
constexpr uint8_t kWorkingClass = 14;
constexpr uint8_t kHpfsType = 0x07;
constexpr int32_t kTitleNoMemory = 880;
constexpr int32_t kTextNoMemory = 844;
constexpr uint32_t kBootSerialOffset = 39;
// The serial number at byte 39 is meaningful only when this byte holds 0x29, the mark of the
// extended parameter block.
constexpr uint32_t kBootSignatureOffset = 38;
constexpr uint8_t kFatSignature = 0x29;

// Boot-sector fields of the source's first sector.
constexpr uint32_t kBpbBytesPerSector = 11;
constexpr uint32_t kBpbReserved = 14;

HPFS_STATE& S() { return g_hpfsState; }
HPFS_CONVERSION& C() { return g_hpfsConversion; }

// Numbering starts at CONVERT_FIRST_CLUSTER, which lies at the first data sector. With 4 sectors a
// cluster and data from sector 100, the cluster three above the first begins at 3 * 4 + 100 = 112.
uint32_t ClusterSector(const CONVERT_SOURCE& k, uint32_t cluster) {
  return (cluster - CONVERT_FIRST_CLUSTER) * k.SectorsPerCluster() + k.FirstDataSector();
}

// Marks a cluster's sectors used or free, cut at the volume's end.
void MarkCluster(KVHANDLE handle, const CONVERT_SOURCE& k, uint32_t cluster, bool used) {
  const uint32_t sectors = S().SectorsOnVol();
  const uint32_t first = ClusterSector(k, cluster);
  // The HPFS volume is shorter than the partition, so a cluster can straddle its end or lie past
  // it. In a volume of 1000 sectors, a 4-sector cluster at 998 marks only 998 and 999, and one at
  // 1000 marks nothing.
  if (first >= sectors) return;
  const uint32_t count = std::min(k.SectorsPerCluster(), sectors - first);
  if (used) hpfsMarkUsed(first, count);
  else hpfsMarkFree(handle, first, count);
}

// The source's view of the volume in the band bitmap: everything free but sectors 0-19, the
// source's system area and every cluster whose value is neither free nor taken.
void MapSource(KVHANDLE handle, CONVERT_SOURCE& k) {
  // Called twice: before the estimate, and again once clusters have been moved. Clusters set to
  // taken in between show as free here, which is how the emptied room reaches the HPFS allocator
  // while the source cannot use it.
  const uint32_t sectors = S().SectorsOnVol();
  const uint16_t* map = k.Map();
  hpfsMarkFree(handle, 0, sectors);
  hpfsResetBitmapTail(sectors);
  // Covers the larger of the two areas: data starting at sector 12 still reserves 0-19, data
  // starting at 300 reserves 0-299. The inner minimum keeps the range inside the volume.
  hpfsMarkUsed(0, std::max(HPFS_FIXED_SECTORS, std::min(k.FirstDataSector(), sectors)));
  for (uint32_t c = CONVERT_FIRST_CLUSTER; c <= k.HighestCluster(); ++c)
    if (map[c] > CONVERT_CLUSTER_TAKEN) MarkCluster(handle, k, c, true);
}

uint32_t CountBad(CONVERT_SOURCE& k) {
  const uint16_t* map = k.Map();
  uint32_t n = 0;
  for (uint32_t c = CONVERT_FIRST_CLUSTER; c <= k.HighestCluster(); ++c)
    n += map[c] == CONVERT_CLUSTER_BAD;
  return n;
}

// Step 8: the sectors the HPFS structures need.
uint32_t EstimateNeeded(CONVERT_SOURCE& k, const CONVERT_SOURCE_COUNTS& st, uint32_t sectors) {
  const uint32_t spc = k.SectorsPerCluster();
  // Bad-list blocks, rounded up at 511 entries each: 600 bad sectors give 2 blocks and 2 * 4 + 30
  // = 38 sectors. With no bad sector one block is still counted, because one is written in any
  // case.
  const uint32_t d = (CountBad(k) * spc + 510) / 511;
  uint64_t sum = d <= 1 ? 34 : uint64_t{d} * 4 + 30;
  const uint32_t band = HpfsDirBandSectors(sectors);
  const uint32_t dirs = static_cast<uint32_t>(std::max(st.directories, 0));
  // Takes the larger need. A band of 800 sectors holds 200 dirblocks, so 300 directories count as
  // 300 * 4 = 1200 sectors, the part past 800 standing for dirblocks outside the band.
  if (band / HPFS_DIRBLOCK_SECTORS < dirs) sum += uint64_t{dirs} * 4;
  else sum += band;
  const uint32_t bands = HpfsBandCount(sectors);
  sum += uint64_t{bands} * 4;
  // Adds only the list sectors beyond the first four: 513 bands need (513 + 127) / 128 = 5, so one
  // more.
  if (bands >= 513) sum += (bands + 127) / 128 - 4;
  if (sectors > HPFS_SECTORS_PER_LIST_BLOCK)
    sum += uint64_t{(sectors - HPFS_SECTORS_PER_LIST_BLOCK + 16383) / 16384} * 4;
  // One for every 400 sectors, capped at 100, which is reached at 40,000 sectors.
  sum += std::min<uint32_t>(sectors / 400, 100);
  // One sector for each directory, file and hidden file. A negative count is taken as 0 so that it
  // cannot lower the sum.
  sum += static_cast<uint64_t>(std::max(st.directories, 0)) + std::max(st.files, 0) +
         std::max(st.hiddenFiles, 0) + 80;
  // A margin of about 3 percent; the cast below saturates instead of wrapping.
  sum += sum / 32;
  return static_cast<uint32_t>(std::min<uint64_t>(sum, 0xFFFFFFFFu));
}

// The result is in sectors. Any cluster that is not free, a bad one included, ends a run: runs of
// 3 and 7 clusters of 4 sectors give 28.
uint32_t LongestFreeRun(CONVERT_SOURCE& k) {
  const uint16_t* map = k.Map();
  uint32_t best = 0;
  uint32_t run = 0;
  for (uint32_t c = CONVERT_FIRST_CLUSTER; c <= k.HighestCluster(); ++c) {
    run = map[c] == CONVERT_CLUSTER_FREE ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best * k.SectorsPerCluster();
}

// Bad clusters pass because they hold no file data that would have to move. An empty range counts
// as free.
bool RangeFree(CONVERT_SOURCE& k, uint32_t first, uint32_t last) {
  const uint16_t* map = k.Map();
  for (uint32_t c = first; c <= last && c <= k.HighestCluster(); ++c)
    if (map[c] != CONVERT_CLUSTER_FREE && map[c] != CONVERT_CLUSTER_BAD) return false;
  return true;
}

// Step 9: room for the HPFS structures.
KVRET MakeRoom(CONVERT_SOURCE& k, uint32_t needed, KVHANDLE handle, uint32_t lastSector) {
  const uint32_t sectors = S().SectorsOnVol();
  const uint32_t spc = k.SectorsPerCluster();
  const uint32_t highest = k.HighestCluster();
  uint8_t sector[HPFS_SECTOR_BYTES];
  if (kvLogRead(handle, lastSector, sector, 1) != KV_OK) return ERR_HPFS_RECORD_SECTOR;
  // The clusters that lie (partly) in sectors 0-19.
  uint32_t frontLast = 0;
  // With data from sector 10 and 4 sectors a cluster, (20 - 10 - 1) / 4 = 2, so the first three
  // clusters, covering sectors 10-21, are affected. 0 stands for no such cluster.
  if (k.FirstDataSector() < HPFS_FIXED_SECTORS)
    frontLast = CONVERT_FIRST_CLUSTER + (HPFS_FIXED_SECTORS - k.FirstDataSector() - 1) / spc;
  const bool front = frontLast != 0 && !RangeFree(k, CONVERT_FIRST_CLUSTER, frontLast);
  // Clusters in the record's sector or past the HPFS volume.
  const uint16_t* map = k.Map();
  // 0 stands for nothing to empty at the end. Otherwise it is the lowest cluster of the range,
  // which runs up to the highest cluster.
  uint32_t endFirst = 0;
  for (uint32_t c = CONVERT_FIRST_CLUSTER; c <= highest; ++c) {
    const uint32_t first = ClusterSector(k, c);
    const uint32_t last = first + spc - 1;
    const uint16_t v = map[c];
    if (v == CONVERT_CLUSTER_FREE) continue;
    // The record must be written to that sector and read back after an interruption, so a bad
    // cluster there rules the conversion out.
    if (last >= lastSector && first <= lastSector && v == CONVERT_CLUSTER_BAD)
      return ERR_HPFS_RECORD_SECTOR;
    // Clusters are visited upwards, so the first hit is the lowest one in use that reaches past
    // the HPFS volume. Bad clusters are left where they are.
    if (v != CONVERT_CLUSTER_BAD && last >= sectors && endFirst == 0) endFirst = c;
  }
  // Enough free sectors in total do not suffice: when they are scattered and no single run is long
  // enough, the end is emptied as well.
  if (front || endFirst != 0 || LongestFreeRun(k) < needed) {
    // The clusters from the end back until `needed` sectors that are not bad are covered.
    uint32_t covered = 0;
    uint32_t c = highest;
    for (; c >= CONVERT_FIRST_CLUSTER && covered < needed; --c)
      if (map[c] != CONVERT_CLUSTER_BAD) covered += spc;
    if (covered < needed) return ERR_HPFS_NO_SPACE;
    // The loop has already stepped below the last cluster it counted, hence c + 1. With highest
    // cluster 1000, 4 sectors a cluster and 10 needed, 1000, 999 and 998 are counted, c stops at
    // 997 and the range starts at 998. The minimum keeps a lower start found earlier.
    endFirst = endFirst == 0 ? c + 1 : std::min(endFirst, c + 1);
  }
  KVRET ret = KV_OK;
  if (endFirst != 0 && endFirst <= highest) {
    // The start is held above the front range so that the two moves never overlap.
    ret = k.Vacate(std::max(endFirst, frontLast + 1), highest);
    // The source's own shortage code is turned into the HPFS one, so callers see one error for
    // lack of room.
    if (ret == ERR_FAT_NO_FREE_CLUSTER) ret = ERR_HPFS_NO_SPACE;
    if (ret != KV_OK) return ret;
  }
  if (front) {
    ret = k.Vacate(CONVERT_FIRST_CLUSTER, frontLast);
    if (ret == ERR_FAT_NO_FREE_CLUSTER) ret = ERR_HPFS_NO_SPACE;
    if (ret != KV_OK) return ret;
  }
  // The moves go to the lowest free clusters: neither range may have been filled again.
  if ((front && !RangeFree(k, CONVERT_FIRST_CLUSTER, frontLast)) ||
      (endFirst != 0 && !RangeFree(k, endFirst, k.HighestCluster())))
    return ERR_HPFS_NO_SPACE;
  // The emptied clusters stay out of the source's use in this conversion's map.
  uint16_t* again = k.Map();
  for (uint32_t c = CONVERT_FIRST_CLUSTER; frontLast != 0 && c <= frontLast; ++c)
    if (again[c] == CONVERT_CLUSTER_FREE) again[c] = CONVERT_CLUSTER_TAKEN;
  // The test of endFirst inside the condition matters: with 0 the loop would otherwise start at
  // cluster 0 and take all free clusters from the source.
  for (uint32_t c = endFirst; endFirst != 0 && c <= k.HighestCluster(); ++c)
    if (again[c] == CONVERT_CLUSTER_FREE) again[c] = CONVERT_CLUSTER_TAKEN;
  return KV_OK;
}

// Needs the band table filled in, since it copies the addresses from there. Band 130 lands in the
// second sector at byte 8, and entries past the last band stay zero. The buffer has to hold one
// sector.
KVRET WriteBitmapList(uint8_t* buffer) {
  const uint32_t listSectors = HpfsBitmapListSectors(S().SectorsOnVol());
  uint32_t list = 0;
  KVRET ret = hpfsAllocSectors(&list, listSectors, kPlace);
  if (ret != KV_OK) return ret;
  PutLe32(S().Super().bitmapList, list);
  for (uint32_t s = 0; s < listSectors && ret == KV_OK; ++s) {
    std::memset(buffer, 0, HPFS_SECTOR_BYTES);
    for (uint32_t i = 0; i < kListEntriesPerSector; ++i) {
      const uint32_t band = s * kListEntriesPerSector + i;
      if (band < S().bandCount) PutLe32(buffer + 4 * i, S().bitmapTable[band]);
    }
    ret = hpfsCachedWrite(list + s, buffer, 1);
  }
  return ret;
}

// Step 14: the bad-block list from the FAT's bad clusters.
KVRET WriteBadList(CONVERT_SOURCE& k, uint8_t* block) {
  HPFS_SUPER_BLOCK& sb = S().Super();
  const uint32_t sectors = S().SectorsOnVol();
  uint32_t at = 0;
  KVRET ret = hpfsAllocSectors(&at, HPFS_BADLIST_SECTORS, kPlace);
  if (ret != KV_OK) return ret;
  PutLe32(sb.badBlockList, at);
  std::memset(block, 0, HPFS_BADLIST_SECTORS * HPFS_SECTOR_BYTES);
  uint32_t fill = 0;
  uint32_t count = 0;
  const uint16_t* map = k.Map();
  const uint32_t lastOfCluster = k.SectorsPerCluster() - 1;
  for (uint32_t c = CONVERT_FIRST_CLUSTER; c <= k.HighestCluster() && ret == KV_OK; ++c) {
    if (map[c] != CONVERT_CLUSTER_BAD) continue;
    const uint32_t first = ClusterSector(k, c);
    for (uint32_t s = first; s <= first + lastOfCluster && s < sectors && ret == KV_OK; ++s) {
      // A new block is allocated only when another sector has to be stored, so a list that exactly
      // fills a block gets no empty successor. The full block can be written only now, because its
      // link needs the new address.
      if (fill == HPFS_BADLIST_ENTRIES) {
        uint32_t next = 0;
        ret = hpfsAllocSectors(&next, HPFS_BADLIST_SECTORS, kPlace);
        if (ret != KV_OK) break;
        PutLe32(block, next);
        ret = hpfsCachedWrite(at, block, HPFS_BADLIST_SECTORS);
        std::memset(block, 0, HPFS_BADLIST_SECTORS * HPFS_SECTOR_BYTES);
        at = next;
        fill = 0;
      }
      PutLe32(block + 4 + 4 * fill++, s);
      ++count;
    }
  }
  // Counts only the sectors listed, so those of a bad cluster past the volume's end are left out.
  PutLe32(sb.badSectors, count);
  if (ret == KV_OK) ret = hpfsCachedWrite(at, block, HPFS_BADLIST_SECTORS);
  return ret;
}

// The super and spare blocks with their checksums at the two sectors the record names.
KVRET WriteBlockCopies(const uint8_t* record) {
  uint8_t super[HPFS_SECTOR_BYTES];
  uint8_t spare[HPFS_SECTOR_BYTES];
  std::memcpy(super, S().super, sizeof super);
  std::memcpy(spare, S().spare, sizeof spare);
  // The checksums go into local copies, because the blocks in the state still change after the
  // first call. The second call, near the end of the build, overwrites both sectors with the final
  // contents.
  hpfsSetChecksums(super, spare);
  KVRET ret = hpfsCachedWrite(GetLe32(record + HPFS_CONVERT_RECORD_SPARE_COPY), spare, 1);
  if (ret == KV_OK) ret = hpfsCachedWrite(GetLe32(record + HPFS_CONVERT_RECORD_SUPER_COPY), super, 1);
  return ret;
}

// Steps 10 to 20: the HPFS structures in the FAT's free space, the walk, the FAT side released.
KVRET BuildStructures(KVHANDLE handle, CONVERT_SOURCE* k, CONVERT_SOURCE_COUNTS* st,
                      uint8_t* record, PROGRESS& level) {
  HPFS_SUPER_BLOCK& sb = S().Super();
  HPFS_SPARE_BLOCK& sp = S().Spare();
  const uint32_t sectors = S().SectorsOnVol();
  // Mapped afresh because making room has moved clusters; allocating from the earlier bitmap could
  // overwrite moved file data.
  MapSource(handle, *k);
  KVRET ret = k->OpenEas();
  if (ret != KV_OK) return ret;
  // One scratch buffer serves all the writers below in turn, so nothing in it lasts from one step
  // to the next.
  std::vector<uint8_t> buffer(HPFS_USER_TABLE_SECTORS * HPFS_SECTOR_BYTES + HPFS_DIRBLOCK_BYTES);

  // 11. Band bitmaps and their list.
  for (uint32_t i = 0; i < S().bandCount && ret == KV_OK; ++i)
    ret = hpfsAllocSectors(&S().bitmapTable[i], HPFS_BITMAP_SECTORS, kPlace);
  if (ret == KV_OK) ret = WriteBitmapList(buffer.data());
  if (ret != KV_OK) return ret;

  // 12. The directory band and its bitmap, every dirblock free.
  const uint32_t bandSize = HpfsDirBandSectors(sectors);
  uint32_t bandStart = 0;
  uint32_t dirBitmap = 0;
  ret = hpfsAllocSectors(&bandStart, bandSize, kPlace);
  if (ret == KV_OK) ret = hpfsAllocSectors(&dirBitmap, HPFS_DIRBAND_BITMAP_SECTORS, kPlace);
  if (ret != KV_OK) return ret;
  PutLe32(sb.dirBandSectors, bandSize);
  PutLe32(sb.dirBandStart, bandStart);
  // The end is inclusive: a band of 800 sectors from 1000 ends at 1799.
  PutLe32(sb.dirBandEnd, bandStart + bandSize - 1);
  PutLe32(sb.dirBandBitmap, dirBitmap);
  // A set bit means a free dirblock. Clearing the whole map first leaves the bits past the band at
  // 0, so no dirblock beyond its end can be handed out.
  std::fill(S().dirBitmap.begin(), S().dirBitmap.end(), 0);
  for (uint32_t bit = 0; bit < bandSize / HPFS_DIRBLOCK_SECTORS; ++bit)
    S().dirBitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  std::fill(std::begin(S().dirDirty), std::end(S().dirDirty), 1);
  C().nextBandBlock = 0;

  // 13. User table, root dirblock, spare dirblocks.
  ret = hpfsWriteUserTable(buffer.data(), HPFS_NO_HINT, kPlaceBackward);
  uint32_t rootDirblock = 0;
  if (ret == KV_OK) ret = hpfsAllocSectors(&rootDirblock, HPFS_DIRBLOCK_SECTORS, kPlaceBackward);
  // Each spare dirblock is allocated separately, as only its own sectors have to adjoin; the spare
  // block lists every address.
  for (uint32_t i = 0; i < HPFS_SPARE_DIRBLOCKS && ret == KV_OK; ++i) {
    uint32_t spare = 0;
    ret = hpfsAllocSectors(&spare, HPFS_DIRBLOCK_SECTORS, kPlace);
    PutLe32(sp.spareDirBlocks[i], spare);
  }
  PutLe32(sp.spareDirFree, HPFS_SPARE_DIRBLOCKS);
  PutLe32(sp.spareDirCount, HPFS_SPARE_DIRBLOCKS);
  if (ret != KV_OK) return ret;

  // 14. The bad-block list.
  if ((ret = WriteBadList(*k, buffer.data())) != KV_OK) return ret;

  // 15. Root fnode, signatures, the two copy sectors.
  uint32_t root = 0;
  uint32_t superCopy = 0;
  uint32_t spareCopy = 0;
  ret = hpfsAllocSectors(&root, 1, kSingleBackward);
  if (ret == KV_OK) ret = hpfsAllocSectors(&superCopy, 1, kCopyBackward);
  if (ret == KV_OK) ret = hpfsAllocSectors(&spareCopy, 1, kCopyBackward);
  if (ret != KV_OK) return ret;
  PutLe32(sb.rootFnode, root);
  // Has to come before the copies are written, since they are taken from the state as it stands.
  hpfsSetSignatures();
  // Noted only in memory so far. The record reaches the disk at the switch-over, when both copies
  // are complete.
  PutLe32(record + HPFS_CONVERT_RECORD_SUPER_COPY, superCopy);
  PutLe32(record + HPFS_CONVERT_RECORD_SPARE_COPY, spareCopy);

  // 16. Code pages, the copies, the root.
  ret = hpfsWriteCodePages(buffer.data(), HPFS_ALLOC_BACKWARD);
  if (ret == KV_OK) ret = WriteBlockCopies(record);
  if (ret == KV_OK) ret = hpfsWriteRoot(buffer.data(), rootDirblock);
  if (ret != KV_OK) return ret;

  // 17. Fnode position (nothing marked) and the hot-fix list.
  const uint32_t objects = static_cast<uint32_t>(std::max(st->directories, 0) +
                                                 std::max(st->files, 0) +
                                                 std::max(st->hiddenFiles, 0));
  uint32_t position = 0;
  // Without the mark flag this only looks for a place and leaves the sectors free for the walk to
  // take. At least one is asked for, so a volume without objects does not request zero sectors.
  ret = hpfsAllocSectors(&position, std::max<uint32_t>(objects, 1), HPFS_ALLOC_BACKWARD);
  if (ret != KV_OK) return ret;
  S().fnodePosition = position;
  uint32_t hotFix = 0;
  if ((ret = hpfsAllocSectors(&hotFix, HPFS_HOTFIX_SECTORS, kSingleBackward)) != KV_OK) return ret;
  PutLe32(sp.hotFixList, hotFix);

  // 18. The walk builds the tree.
  level.SetRange(30, 70);
  C().haveCurrent = false;
  // The callback turns each entry into HPFS structures as the source visits it. It depends on the
  // band, the root and the fnode position set up above, and on the handle and cluster size the
  // driver stored.
  ret = k->Walk(hpfsConvertEntry, st);
  if (ret != KV_OK) return ret;

  // 19. The FAT side released: its system area, directories, the EA file, whatever the walk
  // did not take (taken clusters carry 1).
  level.SetRange(70, 80);
  // Sectors 0-19 stay used because HPFS keeps its fixed blocks there. With data from sector 300,
  // the 280 sectors 20-299 are freed.
  if (k->FirstDataSector() > HPFS_FIXED_SECTORS)
    hpfsMarkFree(handle, HPFS_FIXED_SECTORS,
                 std::min(k->FirstDataSector(), sectors) - HPFS_FIXED_SECTORS);
  const uint16_t* map = k->Map();
  for (uint32_t c = CONVERT_FIRST_CLUSTER; c <= k->HighestCluster(); ++c) {
    const uint16_t v = map[c];
    // Frees clusters whose value is still a chain link or an end mark. Taken clusters now belong
    // to HPFS files, and bad ones must stay marked used so that they are never allocated.
    if ((v >= CONVERT_FIRST_CLUSTER && v <= k->HighestCluster()) || v >= CONVERT_CLUSTER_END)
      MarkCluster(handle, *k, c, false);
  }
  if ((ret = level.Update(0, 0)) != KV_OK) return ret;

  // 20. Hot fixes, the copies again (now complete), bitmaps.
  if ((ret = hpfsBuildHotFixList(buffer.data())) != KV_OK) return ret;
  if ((ret = WriteBlockCopies(record)) != KV_OK) return ret;
  // The bitmaps on disk must show these two sectors free, as no HPFS structure owns them. Their
  // contents are still needed until the switch-over is complete, so nothing may be allocated from
  // here on.
  hpfsMarkFree(handle, superCopy, 1);
  hpfsMarkFree(handle, spareCopy, 1);
  // The bitmaps go out after the last allocation and release, so the disk gets their final state.
  for (uint32_t i = 0; i < S().bandCount && ret == KV_OK; ++i)
    ret = hpfsCachedWrite(S().bitmapTable[i], &S().bandBitmap[size_t{i} * HPFS_BITMAP_BYTES],
                          HPFS_BITMAP_SECTORS);
  if (ret == KV_OK)
    ret = hpfsCachedWrite(dirBitmap, S().dirBitmap.data(), HPFS_DIRBAND_BITMAP_SECTORS);
  // Must succeed before the switch-over, which counts on the structures being on disk.
  if (ret == KV_OK) ret = hpfsCacheClose();
  std::fill(S().bandDirty.begin(), S().bandDirty.end(), 0);
  std::fill(std::begin(S().dirDirty), std::end(S().dirDirty), 0);
  return ret;
}

// The partition's label in the OEM code page, for the boot sector.
void OemLabel(const KVPARTITION* partition, char* oem) {
  std::memset(oem, 0, HPFS_LABEL_CHARS + 1);
  char ansi[HPFS_LABEL_CHARS + 1] = {};
  // The destination is zeroed and one byte longer than what is copied, so the text is terminated
  // even when the record's label fills its whole field.
  std::memcpy(ansi, partition->label, std::min(sizeof ansi - 1, sizeof partition->label));
  ConvertName(NAME_OEM, oem, NAME_ANSI, ansi, HPFS_LABEL_CHARS + 1);
  oem[HPFS_LABEL_CHARS] = '\0';
}

// Step 21: the switch-over.  Every HPFS structure is on disk already; the new boot sector is
// made first and its BIOS parameters join the record, so that the record, with the copies of
// the super and spare blocks it names, holds all that is left to write.  The super and spare
// blocks go out first and the boot sector last, so that no state shows an HPFS boot sector
// without them; while the partition is typed 0x3C the engine's next start finishes from the
// record whatever is left (hpfsFinishInterrupted).
KVRET SwitchOver(KVPARTITION* partition, KVHANDLE handle, uint8_t* record, uint32_t lastSector,
                 const uint8_t* fatBoot, uint32_t* restart) {
  char label[HPFS_LABEL_CHARS + 1];
  OemLabel(partition, label);
  hpfsBuildBootSector(partition, label);
  // The FAT's serial number stays the volume's.
  if (fatBoot[kBootSignatureOffset] == kFatSignature)
    std::memcpy(S().boot + kBootSerialOffset, fatBoot + kBootSerialOffset, 4);
  std::memcpy(record + HPFS_CONVERT_RECORD_HPFS_BOOT, S().boot + HPFS_BOOT_BPB_FIRST,
              HPFS_BOOT_BPB_BYTES);
  // On disk before anything else changes, with both pending fields at their starting values. Each
  // later stage is followed by a rewrite of the record, so it never claims a stage that has not
  // been completed.
  KVRET ret = kvLogWrite(handle, lastSector, record, 1);
  if (ret != KV_OK) return ret;
  *restart = 1;
  if ((ret = kvSetPartitionType(partition, kWorkingType, kWorkingClass)) != KV_OK) return ret;
  PutLe16(record + HPFS_CONVERT_RECORD_TYPE_PENDING, 0);
  if ((ret = kvLogWrite(handle, lastSector, record, 1)) != KV_OK) return ret;
  if ((ret = hpfsWriteSwitchBlocks(handle, S().super, S().spare, S().boot)) != KV_OK) return ret;
  // Falls from 2 to 1 once the super, spare and boot sectors are written, leaving only the final
  // type to set.
  PutLe16(record + HPFS_CONVERT_RECORD_BLOCKS_PENDING, 1);
  if ((ret = kvLogWrite(handle, lastSector, record, 1)) != KV_OK) return ret;
  const uint8_t oldType = record[HPFS_CONVERT_RECORD_OLD_TYPE];
  // Takes the hidden state from the type saved in the record, because the partition itself now
  // carries the working type.
  const uint8_t type = MakeHiddenType(kHpfsType, IsHiddenType(oldType));
  if ((ret = kvSetPartitionType(partition, type, FS_HPFS)) != KV_OK) return ret;
  const uint8_t zero[HPFS_SECTOR_BYTES] = {};
  // The record is erased only after the final type is set. In the other order, an interruption
  // would leave the working type with nothing to finish from.
  if ((ret = kvLogWrite(handle, lastSector, zero, 1)) != KV_OK) return ret;
  NotifyPartitionSize(partition, S().boot, restart, 0);
  return KV_OK;
}

}  // namespace

// Puts the checksums into the caller's super and spare buffers, then writes them, the zeroed gaps
// and the boot sector, stopping at the first error. With the super block at sector 16 and the
// spare at 17, the gaps are sectors 1-15 and 18-19.
KVRET hpfsWriteSwitchBlocks(KVHANDLE handle, uint8_t* super, uint8_t* spare, const uint8_t* boot) {
  hpfsSetChecksums(super, spare);
  KVRET ret = kvLogWrite(handle, HPFS_SUPER_SECTOR, super, 1);
  if (ret == KV_OK) ret = kvLogWrite(handle, HPFS_SPARE_SECTOR, spare, 1);
  std::vector<uint8_t> zero(size_t{HPFS_SUPER_SECTOR} * HPFS_SECTOR_BYTES, 0);
  if (ret == KV_OK) ret = kvLogWrite(handle, 1, zero.data(), HPFS_SUPER_SECTOR - 1);
  if (ret == KV_OK)
    ret = kvLogWrite(handle, HPFS_SPARE_SECTOR + 1, zero.data(),
                     HPFS_FIXED_SECTORS - HPFS_SPARE_SECTOR - 1);
  if (ret == KV_OK) ret = kvLogWrite(handle, HPFS_BOOT_SECTOR, boot, 1);
  return ret;
}

// Runs the numbered steps with one result code: after a failure the later steps are skipped, but
// the release at the end still runs. The source is borrowed, and the caller deletes it. The
// request's second byte holds the options.
KVRET hpfsRunConversion(KVPARTITION* partition, CONVERT_SOURCE* k, uint32_t* needed,
                        const uint8_t* request) {
  // 1.
  PROGRESS level(PROGRESS_CAN_CANCEL);
  C().source = k;
  C().options = request[1];
  S().freeRunsExhausted = false;
  std::memset(S().freeRuns, 0, sizeof S().freeRuns);
  KVHANDLE handle = 0;
  bool open = false;
  bool locked = false;
  uint32_t restart = 0;
  CONVERT_SOURCE_COUNTS stats{};
  std::vector<uint8_t> record(HPFS_SECTOR_BYTES, 0);

  // 2. A compressed volume file is refused.
  uint32_t stacker = 0;
  KVRET ret = k->HoldsCompressedVolume(&stacker);
  if (ret == KV_OK && stacker) {
    DPRINTF("Stac volume detected -- delete Stac volume before converting!\n");
    ret = ERR_HPFS_STACKER_VOLUME;
  }
  // 3. Only a clean volume of 512-byte sectors that the source can walk is converted.
  if (ret == KV_OK) {
    level.SetRange(0, 20);
    ret = k->Check(&stats);
  }
  if (ret == KV_OK && GetLe16(k->BootSector() + kBpbBytesPerSector) != HPFS_SECTOR_BYTES)
    ret = ERR_FS_NOT_SUPPORTED;
  // 4.
  if (ret == KV_OK) {
    level.SetRange(20, 30);
    ret = kvLogOpen(partition, &handle);
    open = ret == KV_OK;
  }
  if (ret == KV_OK) {
    ret = kvLogLock(handle);
    locked = ret == KV_OK;
    // A lock held by someone else is good enough to go on, but `locked` stays false so that the
    // cleanup does not release it.
    if (ret == ERR_ALREADY_LOCKED) ret = KV_OK;
  }
  // 5. and 6.
  const uint32_t lastSector = partition->sectorCount - 1;
  // The last sector is kept for the record and the rest rounded down to a multiple of 4: of 10,003
  // sectors, 10,002 is the record's and the volume gets 10,000. The record therefore always lies
  // outside the HPFS volume.
  const uint32_t sectors = lastSector & ~3u;
  if (ret == KV_OK && sectors < HPFS_MIN_FORMAT_SECTORS) ret = ERR_HPFS_TOO_SMALL;
  if (ret == KV_OK) {
    hpfsReleaseVolume();
    hpfsResetState();
    std::memcpy(S().boot, k->BootSector(), HPFS_SECTOR_BYTES);
    uint8_t* r = record.data();
    PutLe32(r, HPFS_CONVERT_RECORD_MAGIC);
    PutLe32(r + 4, HPFS_CONVERT_RECORD_VERSION);
    // Starting values: type change pending, and blocks not yet written. The switch-over lowers
    // them stage by stage.
    PutLe16(r + HPFS_CONVERT_RECORD_TYPE_PENDING, 1);
    PutLe16(r + HPFS_CONVERT_RECORD_BLOCKS_PENDING, 2);
    PutLe32(r + HPFS_CONVERT_RECORD_RESERVED, GetLe16(k->BootSector() + kBpbReserved));
    PutLe32(r + HPFS_CONVERT_RECORD_ROOT, k->FirstRootSector());
    r[HPFS_CONVERT_RECORD_OLD_TYPE] = partition->type;
    std::memcpy(r + HPFS_CONVERT_RECORD_BOOT_BYTES, k->BootSector() + HPFS_CONVERT_BOOT_FIRST,
                HPFS_CONVERT_BOOT_COUNT);
    PutLe16(r + HPFS_SECTOR_BYTES - 2, HPFS_CONVERT_RECORD_TAG);
    ret = hpfsAllocateBitmaps(sectors);
  }
  if (ret == KV_OK) {
    PutLe32(S().Super().sectorsOnVol, sectors);
    std::memcpy(S().boot, k->BootSector(), HPFS_SECTOR_BYTES);
    ret = hpfsCacheOpen(handle, kCacheEntries, 1);
  }
  if (ret == KV_OK) {
    hpfsResetBitmapTail(sectors);
    C().handle = handle;
    C().firstDataSector = k->FirstDataSector();
    C().sectorsPerCluster = k->SectorsPerCluster();
    // 7. and 8.
    MapSource(handle, *k);
    const uint32_t need = EstimateNeeded(*k, stats, sectors);
    // Handed out before the comparison, so the caller learns the figure even when the conversion
    // is refused for lack of space.
    if (needed != nullptr) *needed = need;
    uint32_t freeClusters = 0;
    const uint16_t* map = k->Map();
    for (uint32_t c = CONVERT_FIRST_CLUSTER; c <= k->HighestCluster(); ++c)
      freeClusters += map[c] == CONVERT_CLUSTER_FREE;
    DPRINTF("hpfsRunConversion: %lu sectors needed, %lu free\n", static_cast<unsigned long>(need),
            static_cast<unsigned long>(freeClusters * C().sectorsPerCluster));
    // An exact fit is refused too; the estimate must be smaller than the free space.
    if (need >= freeClusters * C().sectorsPerCluster) ret = ERR_HPFS_NO_SPACE;
    // 9.
    if (ret == KV_OK) ret = MakeRoom(*k, need, handle, lastSector);
    if (ret == KV_OK && k->Map() == nullptr) ret = ERR_NO_MEMORY;
  }
  // 10-20.
  if (ret == KV_OK) ret = BuildStructures(handle, k, &stats, record.data(), level);
  // Runs after success and failure alike. The switch-over writes through the handle directly, not
  // through the cache.
  hpfsCacheDrop();
  // 21.
  if (ret == KV_OK)
    ret = SwitchOver(partition, handle, record.data(), lastSector, k->BootSector(), &restart);
  // 22.
  if (ret == KV_OK) {
    level.SetRange(80, 100);
    ret = hpfsCheckFs(partition, nullptr);
    // The volume is already HPFS here, so too little memory for the check gives a message and
    // counts as success. Any other result of the check is returned, though the conversion stays in
    // place.
    if (ret == ERR_NO_MEMORY) {
      DPRINTF("Ran out of memory after conversion -- cannot check drive!\n");
      kvUiBridge().MessageBox(kTitleNoMemory, kTextNoMemory, 0);
      ret = KV_OK;
    }
    hpfsUpdatePartitionLabel(partition, S().boot);
    if (ret == KV_OK) ret = level.Finish();
  }
  // 23.
  k->CloseEas();
  // Cleared because the caller deletes the source as soon as this returns, and the conversion
  // object is global.
  C().source = nullptr;
  C().handle = 0;
  hpfsReleaseVolume();
  // Unlocks only a lock taken here, and before the handle closes. The quarantine flag is passed
  // once the switch-over has begun, even if it then failed.
  if (locked) kvLogUnlock(handle, restart ? UNLOCK_QUARANTINE : 0);
  if (open) kvLogClose(handle);
  return ret;
}

// Finds the reader through the partition's current class, so any file system whose row supplies
// one can be a source. The target is read as bytes, the first being the wanted class, which must
// be HPFS. The source is owned here and deleted whatever the result.
KVRET hpfsConvertFromFat(KVPARTITION* partition, PROGRESS* level, void* target) {
  (void)level;
  if (partition == nullptr || target == nullptr) return ERR_BAD_ARGUMENT;
  const uint8_t* request = static_cast<const uint8_t*>(target);
  const FS_CLASS* row = FindFsClass(partition->fsClass);
  if (request[0] != FS_HPFS || row == nullptr || row->makeConvertSource == nullptr)
    return ERR_FS_NOT_SUPPORTED;
  CONVERT_SOURCE* source = row->makeConvertSource(partition);
  if (source == nullptr) return ERR_NO_MEMORY;
  std::memset(C().drive, 0, sizeof C().drive);
  hpfsResetState();
  // Letter D gives "D:"; a partition without a letter gets the placeholder text instead.
  if (partition->letter >= 'A' && partition->letter <= 'Z') {
    C().drive[0] = partition->letter;
    C().drive[1] = ':';
  } else {
    std::strcpy(C().drive, "(no drive:)");
  }
  uint32_t needed = 0;
  const KVRET ret = hpfsRunConversion(partition, source, &needed, request);
  delete source;
  return ret;
}
