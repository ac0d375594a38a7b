// enConvert: a FAT or FAT32 file system converted in place into the target's (HPFS).
#include "engine/fs_services.h"
#include "engine/kvapi.h"
#include "engine/kvapi_internal.h"
#include "engine/kvavail.h"
#include "engine/kvmem.h"
#include "engine/progress.h"

namespace {
constexpr uint32_t kConversionRangeEnd = 99;   // the last percent is the clean-up's
}  // namespace

KVRET enConvert(KVPARTITION* partition, CONVERT_TARGET* target) {
  if (partition == nullptr || partition->disk == nullptr || target == nullptr)
    return ERR_BAD_ARGUMENT;
  DPRINTF("\nenConvert (%c: from FSType %d to FSType %d)  ...", partition->letter,
          partition->fsClass, target->fsClass);
  PROGRESS level(PROGRESS_CAN_CANCEL);
  DPRINTF("enConvert: Convert %s\n", kvDescribePartition(partition));
  if (partition->fsClass != FS_FAT && partition->fsClass != FS_FAT32)
    return kvapi::Complete("enConvert", ERR_NOT_SUPPORTED_FOR_FS);

  // The conversion rewrites the whole volume: nobody else may hold it meanwhile.
  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret == KV_OK) ret = handle.Lock();
  if (ret == KV_OK) {
    level.SetRange(0, kConversionRangeEnd);
    ret = hpfsConvertFromFat(partition, &level, target);
    UpdatePartitionFlags(partition);
  }
  handle.Close();
  if (ret == KV_OK) ret = kvapi::AfterChange(partition, true);
  if (ret == KV_OK) ret = level.Finish();
  return kvapi::Complete("enConvert", ret);
}
