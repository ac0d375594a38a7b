// The API's entries into the move and copy core: enMove and enCopyPartition.
#include "engine/kvapi.h"
#include "engine/kvapi_internal.h"
#include "engine/kvmem.h"
#include "engine/progress.h"

namespace {

// The classes whose used and free sectors a move reads again.
bool RefreshesUsageAfterMove(uint8_t fsClass) {
  switch (fsClass) {
    case FS_HPFS: case FS_FAT: case FS_FAT32: case FS_EXT2: case FS_LINUX_SWAP: case FS_NTFS:
      return true;
    default:
      return false;
  }
}

KVRET MovePartition(KVPARTITION* partition, uint32_t newFirstSector, uint32_t options) {
  (void)partition;
  (void)newFirstSector;
  (void)options;
  // Seam: kvMove belongs to the move and copy core, which is not built yet.
  return ERR_FS_NOT_SUPPORTED;
}

KVRET CopyPartition(KVPARTITION* source, KVPARTITION* freeSpace, uint32_t offset,
                    uint32_t options) {
  (void)source;
  (void)freeSpace;
  (void)offset;
  (void)options;
  // Seam: kvCopyPartition belongs to the move and copy core, which is not built yet.
  return ERR_FS_NOT_SUPPORTED;
}

}  // namespace

KVRET enMove(KVPARTITION* partition, uint32_t newFirstSector, uint32_t options) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenMove (%c:) ...", partition->letter);
  PROGRESS level(PROGRESS_CAN_CANCEL);
  level.SetSubBar(CAPTION_MOVING_PARTITION);
  DPRINTF("enMove: Move %s from %lu to %lu\n", kvDescribePartition(partition),
          static_cast<unsigned long>(partition->firstSector),
          static_cast<unsigned long>(newFirstSector));
  KVRET ret = MovePartition(partition, newFirstSector, options);
  if (ret == KV_OK)
    ret = kvapi::AfterChange(partition, RefreshesUsageAfterMove(partition->fsClass));
  if (ret == KV_OK) ret = level.Finish();
  return kvapi::Complete("enMove", ret);
}

KVRET enCopyPartition(KVPARTITION* source, KVPARTITION* freeSpace, uint32_t offset,
                      uint32_t options, char letter) {
  if (source == nullptr || freeSpace == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenCopyPartition (%c: --> %c: ...", source->letter, letter);
  KVRET ret = CopyPartition(source, freeSpace, offset, options);
  return kvapi::Complete("enCopyPartition", ret);
}
