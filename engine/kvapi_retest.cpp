// enRetestBadSectors: the bad-cluster marks of a volume whose class has a retest (FAT and
// FAT32) tested again; only the clusters whose sectors still fail stay marked.
#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvapi_internal.h"
#include "engine/kvmem.h"
#include "engine/progress.h"

KVRET enRetestBadSectors(KVPARTITION* partition) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenRetestBadSectors (%c:) ...", partition->letter);
  if (KVRET refused =
          kvapi::Refusal("enRetestBadSectors", partition, kvapi::kAnyOffer, ERR_NOT_OFFERED);
      refused != KV_OK)
    return kvapi::Complete("enRetestBadSectors", refused);
  const FS_CLASS* row = FindFsClass(partition->fsClass);
  if (row == nullptr || row->retestBadSectors == nullptr)
    return kvapi::Complete("enRetestBadSectors", ERR_NOT_SUPPORTED_FOR_FS);

  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret == KV_OK) ret = handle.Lock();
  if (ret != KV_OK) return kvapi::Complete("enRetestBadSectors", ret);

  PROGRESS level(PROGRESS_CAN_CANCEL);
  // The volume is closed before the usage is read again, which opens a volume of its own.
  ret = row->retestBadSectors(partition);
  handle.Close();
  if (ret == KV_OK) ret = kvapi::AfterChange(partition, true);
  if (ret == KV_OK) ret = level.Finish();
  return kvapi::Complete("enRetestBadSectors", ret);
}
