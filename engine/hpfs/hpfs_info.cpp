// The HPFS part of the information record (enInfo): the figures of the super and spare
// blocks and the directory band.
#include <algorithm>

#include "engine/enapi.h"
#include "engine/fs_services.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvmem.h"
#include "platform/byteorder.h"

KVRET GetHpfsInfo(KVPARTITION* partition, PARTITION_INFO* info) {
  if (partition == nullptr || partition->disk == nullptr || info == nullptr)
    return ERR_BAD_ARGUMENT;
  DPRINTF("\nGetHpfsInfo (%c:) ...", partition->letter);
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
    FillHpfsFigures(figures, info);
    hpfsReleaseVolume();
  }
  DPRINTF("\nGetHpfsInfo complete (kvRet == %lu)", static_cast<unsigned long>(ret));
  return ret;
}
