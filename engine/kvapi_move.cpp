// The API's entries into the move and copy core: enMove and enCopyPartition.
#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvapi_internal.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/progress.h"

namespace {

// The classes whose used and free sectors a move reads again.
bool RefreshesUsageAfterMove(uint8_t fsClass) { return FsClassHas(fsClass, FSC_FILE_SYSTEM); }

}  // namespace

KVRET enMove(KVPARTITION* partition, uint32_t newFirstSector, uint32_t options) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenMove (%c:) ...", partition->letter);
  if (KVRET refused = kvapi::Refusal("enMove", partition, kvapi::kAnyOffer, ERR_NOT_OFFERED);
      refused != KV_OK)
    return kvapi::Complete("enMove", refused);
  PROGRESS level(PROGRESS_CAN_CANCEL);
  level.SetSubBar(CAPTION_MOVING_PARTITION);
  DPRINTF("enMove: Move %s from %lu to %lu\n", kvDescribePartition(partition),
          static_cast<unsigned long>(partition->firstSector),
          static_cast<unsigned long>(newFirstSector));
  KVRET ret = kvMove(partition, newFirstSector, options);
  // A move that ran to its end past sectors it could not carry has moved all the same.
  if (ret == KV_OK || ret == ERR_SECTORS_LOST) {
    KVRET after = kvapi::AfterChange(partition, RefreshesUsageAfterMove(partition->fsClass));
    if (ret == KV_OK) ret = after;
  }
  // The partition has moved: a cancel at the last update has nothing left to stop.
  if (ret == KV_OK) level.Finish();
  return kvapi::Complete("enMove", ret);
}

KVRET enCopyPartition(KVPARTITION* source, KVPARTITION* freeSpace, uint32_t offset,
                      uint32_t options, char letter) {
  if (source == nullptr || source->disk == nullptr || freeSpace == nullptr)
    return ERR_BAD_ARGUMENT;
  DPRINTF("\nenCopyPartition (%c: --> %c: ...", source->letter, letter);
  // A half-rewritten volume is not copied; the source's disk may be one the engine does not
  // write (the copy core asks the target's).
  if (kvapi::IsMarked(source)) return kvapi::Complete("enCopyPartition", ERR_PARTITION_MARKED);
  KVRET ret = kvCopyPartition(source, freeSpace, offset, options);
  return kvapi::Complete("enCopyPartition", ret);
}
