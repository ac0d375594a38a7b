// The ext2 and Linux swap engines' entries, answering "not supported" until they are built.
#include "engine/fs_services.h"
#include "engine/kvpart.h"

namespace {
// A caller takes the low 32 bits as sectors, so this reads as larger than any partition and not as
// a small volume.
constexpr uint64_t kNoLayout = 0xFFFFFFFFu;
// 8 * 512 = 4096 bytes.
constexpr uint32_t kSwapHeaderSectors = 8;   // the signature page
}  // namespace

KVRET ext2GetVolumeLabel(KVPARTITION*, char*) { return ERR_FS_NOT_SUPPORTED; }
KVRET ext2SetVolumeLabel(KVPARTITION*, const char*) { return ERR_FS_NOT_SUPPORTED; }
KVRET ext2CheckFs(KVPARTITION*, FS_CHECK_INFO*) { return ERR_FS_NOT_SUPPORTED; }
KVRET GetExt2Info(KVPARTITION*, PARTITION_INFO*) { return ERR_FS_NOT_SUPPORTED; }
KVRET ext2Format(KVPARTITION*, const char*, uint32_t) { return ERR_FS_NOT_SUPPORTED; }
KVRET ext2Resize(KVPARTITION*, uint32_t, uint32_t) { return ERR_FS_NOT_SUPPORTED; }
KVRET ext2GetFreeSectors(KVPARTITION*, uint32_t*) { return ERR_FS_NOT_SUPPORTED; }
uint64_t ext2EstimateUsedSectors(uint32_t, uint32_t, uint32_t) { return kNoLayout; }

KVRET lswapCheckFs(KVPARTITION*, PARTITION_INFO*) { return ERR_FS_NOT_SUPPORTED; }
KVRET GetLswapInfo(KVPARTITION*, PARTITION_INFO*) { return ERR_FS_NOT_SUPPORTED; }
KVRET lswapFormat(KVPARTITION*, uint32_t, uint32_t) { return ERR_FS_NOT_SUPPORTED; }
KVRET lswapResize(KVPARTITION*, uint32_t, uint32_t) { return ERR_FS_NOT_SUPPORTED; }
// Computed from the record without reading the disk: the whole area except the header page counts
// as free, so 1000 sectors give 992. With 8 sectors or fewer the answer is 0, because the unsigned
// subtraction would wrap.
KVRET lswapGetFreeSectors(KVPARTITION* partition, uint32_t* freeSectors) {
  if (partition == nullptr || freeSectors == nullptr) return ERR_BAD_ARGUMENT;
  *freeSectors = partition->sectorCount > kSwapHeaderSectors
                     ? partition->sectorCount - kSwapHeaderSectors
                     : 0;
  // A swap area holds no files, so any older count in the record is cleared.
  partition->fileCount = 0;
  return KV_OK;
}
