// The HPFS part of the information record (enInfo): the figures of the super and spare
// blocks and the directory band.
#include <algorithm>

#include "engine/enapi.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvmem.h"
#include "platform/byteorder.h"

namespace {

// Reports an HPFS volume's figures in two stages. GetHpfsInfo loads the volume into the shared
// g_hpfsState and decodes the little-endian super and spare block fields into a plain
// HPFS_INFO_FIGURES; FillHpfsFigures then derives the record's values from that structure alone.
// The directory bitmap is passed as a pointer into the loaded state, so the filling has to happen
// between load and release.
constexpr uint32_t kSectorsPerDirBlock = 4;
constexpr uint8_t kSpareDirty = 0x01;
constexpr uint8_t kSpareBit2 = 0x04;
constexpr uint8_t kSpareBit3 = 0x08;

// A 64-bit difference as the record's u32: figures of a sound volume always fit, a damaged
// one must not wrap round.
uint32_t Difference(uint64_t total, uint64_t less) {
  // With total 100 and less 120 this gives 0, where a plain u32 subtraction would give 4294967276.
  if (total <= less) return 0;
  return total - less > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total - less);
}

}  // namespace


KVRET GetHpfsInfo(KVPARTITION* partition, PARTITION_INFO* info) {
  if (partition == nullptr || partition->disk == nullptr || info == nullptr)
    return ERR_BAD_ARGUMENT;
  DPRINTF("\nGetHpfsInfo (%c:) ...", partition->letter);
  // Done before the load, so the position part is filled in even when the volume cannot be loaded
  // and the error is returned.
  FillPositionInfo(partition, info);
  KVRET ret = hpfsLoadVolume(partition);
  if (ret == KV_OK) {
    HPFS_STATE& st = g_hpfsState;
    const HPFS_SUPER_BLOCK& sb = st.Super();
    const HPFS_SPARE_BLOCK& sp = st.Spare();
    HPFS_INFO_FIGURES figures{};
    figures.functionalVersion = sb.funcVersion;
    figures.sectorCount = GetLe32(sb.sectorsOnVol);
    figures.badSectorCount = GetLe32(sb.badSectors);
    figures.freeSectors = partition->freeSectors;
    figures.lastCheckTime = GetLe32(sb.lastCheck);
    figures.lastOptimisationTime = GetLe32(sb.lastOptimise);
    figures.dirBandSectors = GetLe32(sb.dirBandSectors);
    figures.dirBandStart = GetLe32(sb.dirBandStart);
    figures.dirBandEnd = GetLe32(sb.dirBandEnd);
    figures.dirBandBitmap = st.dirBitmap.data();
    figures.spareFlags = sp.flags;
    figures.hotFixesUsed = GetLe32(sp.hotFixesInUse);
    figures.hotFixesMax = GetLe32(sp.hotFixesMax);
    figures.spareDirBlocksFree = GetLe32(sp.spareDirFree);
    figures.spareDirBlocks = GetLe32(sp.spareDirCount);
    // The bitmap holds one bit per directory block of at most 16384 of them.
    figures.dirBandSectors = std::min<uint32_t>(figures.dirBandSectors,
                                                HPFS_BITMAP_BYTES * 8 * HPFS_DIRBLOCK_SECTORS);
    // Must come before the release, because figures.dirBandBitmap still points into the state.
    FillHpfsFigures(figures, info);
    hpfsReleaseVolume();
  }
  DPRINTF("\nGetHpfsInfo complete (kvRet == %lu)", static_cast<unsigned long>(ret));
  return ret;
}

// Neither pointer is checked; the bitmap must hold at least dirBandSectors / 4 bits.
void FillHpfsFigures(const HPFS_INFO_FIGURES& figures, PARTITION_INFO* info) {
  PARTITION_INFO_HPFS* hpfs = &info->hpfs;
  info->kindWord = figures.functionalVersion;
  hpfs->freeSectors = figures.freeSectors;
  hpfs->badSectors = figures.badSectorCount;
  hpfs->totalSectors = figures.sectorCount;
  // The sum is made in 64 bits, as damaged bad and free counts could together overflow 32.
  hpfs->usedSectors = Difference(figures.sectorCount,
                                 uint64_t{figures.badSectorCount} + figures.freeSectors);
  // Spare flags 0x05, for example, give HPFS_INFO_DIRTY plus HPFS_INFO_SPARE_BIT2.
  uint32_t flags = (figures.spareFlags & kSpareDirty) ? HPFS_INFO_DIRTY : HPFS_INFO_CLEAN;
  if (figures.spareFlags & kSpareBit2) flags += HPFS_INFO_SPARE_BIT2;
  if (figures.spareFlags & kSpareBit3) flags += HPFS_INFO_SPARE_BIT3;
  hpfs->flags = flags;
  MakeTimeRecord(figures.lastCheckTime, &hpfs->lastCheck);
  MakeTimeRecord(figures.lastOptimisationTime, &hpfs->lastOptimisation);
  hpfs->dirBandStart = figures.dirBandStart;
  hpfs->dirBandEnd = figures.dirBandEnd;
  // Rounds down: 800 band sectors make 200 dirblocks, and the caller's limit of 65536 makes 16384,
  // exactly the bits of the 2048-byte bitmap.
  hpfs->dirBlocks = figures.dirBandSectors / kSectorsPerDirBlock;
  // A set bit is a free dirblock; the count relies on dirBlocks having been stored just above.
  hpfs->freeDirBlocks = CountSetBits(figures.dirBandBitmap, 0, hpfs->dirBlocks);
  hpfs->spareDirBlocks = figures.spareDirBlocks;
  hpfs->spareDirBlocksUsed = Difference(figures.spareDirBlocks, figures.spareDirBlocksFree);
  hpfs->hotFixesUsed = figures.hotFixesUsed;
  hpfs->hotFixesMax = figures.hotFixesMax;
}
