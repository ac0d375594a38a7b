// Emptying a range of clusters for a conversion that needs the room, and reading the
// conversion's check context again afterwards (see engine/fat/mover.h).
#include <new>

#include "engine/enapi.h"
#include "engine/fat/fatcheck.h"
#include "engine/fat/mover.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/progress.h"

namespace {


}  // namespace

KVRET FatReloadCheckContext(KVPARTITION* partition, FAT_CHECK* check) {
  if (partition == nullptr || check == nullptr) return ERR_BAD_ARGUMENT;
  KVRET ret = FatReadCheckBootSector(partition, check);
  if (ret != KV_OK) return ret;
  KVHANDLE handle = 0;
  ret = kvLogOpen(partition, &handle);
  if (ret != KV_OK) return ret;
  ret = FatReadCheckFat(handle, check);
  kvLogClose(handle);
  return ret;
}

KVRET FatVacateClusters(KVPARTITION* partition, FAT_CHECK* check, uint32_t first,
                        uint32_t last) {
  if (partition == nullptr || check == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("FatVacateClusters: clusters %lu to %lu\n", static_cast<unsigned long>(first),
          static_cast<unsigned long>(last));
  PROGRESS level(PROGRESS_CAN_CANCEL);
  level.SetSubBar(CAPTION_MOVING_DATA);
  KVRET ret = level.Update(0, 0);
  if (ret != KV_OK) return ret;

  // The context's copy of the FAT goes stale with the first move: it is read again below.
  FatFreeCheckBuffers(check);
  FAT_VOLUME* volume = new (std::nothrow) FAT_VOLUME(partition);
  KVRET moved = volume == nullptr ? ERR_NO_MEMORY : volume->Open();
  if (moved == KV_OK) moved = volume->MoveClustersOut(first, last);
  delete volume;   // closes it and gives the record back

  // The context follows the disk whatever the move did: a failed move leaves a valid volume.
  ret = FatReloadCheckContext(partition, check);
  if (ret != KV_OK)
    DPRINTF("FatVacateClusters: context not read again (%lu)\n", static_cast<unsigned long>(ret));
  if (moved != KV_OK) {
    DPRINTF("FatVacateClusters: clusters not moved out (%lu)\n", static_cast<unsigned long>(moved));
    return moved;
  }
  if (ret == KV_OK) ret = level.Finish();
  return ret;
}
