// enRetestBadSectors: a FAT volume's bad-cluster marks tested again; only the clusters whose
// sectors still fail stay marked.
#include <new>

#include "engine/badsect.h"
#include "engine/enapi.h"
#include "engine/fat/kvfat.h"
#include "engine/kvapi_internal.h"
#include "engine/kvmem.h"
#include "engine/progress.h"

namespace {

constexpr uint32_t kEveryFatCopy = 0;

KVRET RetestFatVolume(FAT_VOLUME* volume) {
  BAD_SECT_LIST stillBad;
  KVRET ret = volume->RetestBadClusters(&stillBad);
  if (ret != KV_OK) return ret;
  FAT_VARS* vars = volume->Vars();
  for (uint32_t cluster = FAT_FIRST_CLUSTER; cluster <= vars->LastCluster(); ++cluster)
    if (vars->Get(cluster) == FAT_ENTRY_BAD) vars->Set(cluster, FAT_ENTRY_FREE);
  ret = volume->MarkBadClusters(vars, &stillBad);
  if (ret == KV_OK) ret = volume->WriteFat(kEveryFatCopy);
  return ret;
}

}  // namespace

KVRET enRetestBadSectors(KVPARTITION* partition) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenRetestBadSectors (%c:) ...", partition->letter);
  if (partition->fsClass != FS_FAT && partition->fsClass != FS_FAT32)
    return kvapi::Complete("enRetestBadSectors", ERR_NOT_SUPPORTED_FOR_FS);

  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret == KV_OK) ret = handle.Lock();
  if (ret != KV_OK) return kvapi::Complete("enRetestBadSectors", ret);

  PROGRESS level(PROGRESS_CAN_CANCEL);
  FAT_VOLUME* volume = new (std::nothrow) FAT_VOLUME(partition);
  if (volume == nullptr) ret = ERR_NO_MEMORY;
  if (ret == KV_OK) ret = volume->Open();
  if (ret == KV_OK) ret = RetestFatVolume(volume);
  delete volume;   // before the usage is read again, which opens a volume of its own
  handle.Close();
  if (ret == KV_OK) ret = kvapi::AfterChange(partition, true);
  if (ret == KV_OK) ret = level.Finish();
  return kvapi::Complete("enRetestBadSectors", ret);
}
