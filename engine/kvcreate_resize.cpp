// enResize and enGetResizeLimits: a partition's new size (and for FAT its new shape) between
// two checks of its file system, and the limits it is chosen within.  A class whose resize
// takes limits of its own (FAT_LIMITS) resizes through its row's resizeToLimits.
#include <new>
#include <optional>

#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvapi_internal.h"
#include "engine/kvavail.h"
#include "engine/kvcreate.h"
#include "engine/kverror.h"
#include "engine/kvlimits.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "engine/progress.h"
#include "engine/volume.h"

namespace {

// The error manager's limits while a resize runs: any error ends it.
constexpr uint32_t kResizeErrorListLimit = 100;
constexpr uint32_t kResizeErrorCountLimit = 1;
constexpr uint32_t kResizeErrorThreshold = SEVERITY_ERROR;

constexpr uint32_t kFullRange = 100;

// Operation kinds of kvCheckRestartNeeded for a resize.
constexpr uint32_t kRestartKindResize = 7;
constexpr uint32_t kRestartKindFatResize = 8;

// The row of a class that resizes through limits of its own, or null.
const FS_CLASS* ShapedResize(uint8_t fsClass) {
  const FS_CLASS* row = FindFsClass(fsClass);
  return row != nullptr && row->resizeToLimits != nullptr ? row : nullptr;
}

// The classes whose file system is checked before and after the resize.
bool IsChecked(uint8_t fsClass) { return FsClassHas(fsClass, FSC_FILE_SYSTEM); }

uint32_t CheckShare(uint8_t fsClass) {
  const FS_CLASS* row = FindFsClass(fsClass);
  return row != nullptr ? row->resizeCheckShare : 0;
}

// What the volume itself says against its resize (its row's resizeRefusal), or 0.
KVRET VolumeRefusal(const KVPARTITION* p) {
  const FS_CLASS* row = FindFsClass(p->fsClass);
  return row != nullptr && row->resizeRefusal != nullptr ? row->resizeRefusal(p) : KV_OK;
}

// A FAT partition becomes FAT32, or a FAT32 one FAT16.
bool ConvertsFatType(const KVPARTITION* p, const FAT_LIMITS* limits) {
  const uint8_t own = FatTypeOfFsClass(p->fsClass);
  if (limits == nullptr || own == 0) return false;
  return (own == FAT_TYPE_32) != (limits->FatType() == FAT_TYPE_32);
}

// The extended partition: moved to its new start, then sized; its type follows the BIOS
// limit (0x05 within it, 0x0F beyond).
KVRET ResizeExtended(KVPARTITION* p, PARTITION_LIMITS* limits, uint32_t options,
                     bool* resizeFailed) {
  KVRET ret = KV_OK;
  if (limits->NewStart() != p->firstSector) ret = enMove(p, limits->NewStart(), options);
  if (ret == KV_OK && uint64_t{p->firstSector} + p->sectorCount !=
                          uint64_t{limits->NewStart()} + limits->NewSize()) {
    PROGRESS level(PROGRESS_CAN_CANCEL);
    level.SetSubBar(CAPTION_RESIZING_PARTITION);
    uint32_t changed = 0;
    ret = kvResize(p, limits->NewSize(), options, &changed);
    if (ret != KV_OK) *resizeFailed = true;
    else ret = level.Finish();
  }
  if (ret != KV_OK) return ret;
  const bool beyond = uint64_t{p->firstSector} + p->sectorCount > p->disk->sectorsBelow1024;
  const uint8_t type = TypeByteInForm(p->type, TYPE_PLACE{beyond, true});
  if (type != p->type) ret = kvSetPartitionType(p, type, FS_EXTENDED);
  return ret;
}

// The check of an understood file system in locked mode, within [from, to] of the bar.
KVRET Check(KVPARTITION* p, VOLUME_BASE* volume, PROGRESS* level, uint32_t from, uint32_t to) {
  if (level != nullptr) level->SetRange(from, to);
  return kvCheckFs(p, volume, 0);
}

KVRET Resize(KVPARTITION* p, PARTITION_LIMITS* limits, uint32_t options, KVHANDLE handle) {
  const bool extended = p->fsClass == FS_EXTENDED;
  const FS_CLASS* shaped = ShapedResize(p->fsClass);
  FAT_LIMITS* fatLimits = dynamic_cast<FAT_LIMITS*>(limits);
  if (shaped != nullptr && fatLimits == nullptr) return ERR_BAD_ARGUMENT;
  // What the limits do not offer is refused before anything is read or written (and so
  // without a quarantine).
  if (fatLimits != nullptr && !fatLimits->IsOffered()) {
    DPRINTF("enResize: %lu sectors are not a size the limits offer\n",
            static_cast<unsigned long>(fatLimits->NewSize()));
    return ERR_BAD_ARGUMENT;
  }

  std::optional<PROGRESS> level;
  if (!extended) {
    level.emplace(PROGRESS_CAN_CANCEL);
    level->SetSubBar(ConvertsFatType(p, fatLimits) ? CAPTION_CONVERTING_PARTITION
                                                    : CAPTION_RESIZING_PARTITION);
  }
  VOLUME_BASE* volume = nullptr;
  if (shaped != nullptr) {
    volume = shaped->makeVolume(p);
    if (volume == nullptr) return ERR_NO_MEMORY;
  }
  PROGRESS* bar = level.has_value() ? &*level : nullptr;
  const uint32_t share = CheckShare(p->fsClass);
  KVRET ret = KV_OK;
  if (IsChecked(p->fsClass) && !(p->flags & PART_CONSISTENT))
    ret = Check(p, volume, bar, 0, share);
  if (ret == KV_OK) {
    p->flags &= ~PART_CONSISTENT;
    if (bar != nullptr) bar->SetRange(share, kFullRange - share);
  }

  bool quarantine = false;
  if (ret == KV_OK && shaped != nullptr) {
    ret = shaped->resizeToLimits(p, volume, fatLimits, options);
    if (ret != KV_OK) quarantine = true;
    else kvCheckRestartNeeded(kRestartKindFatResize, p);
  } else if (ret == KV_OK && extended) {
    ret = ResizeExtended(p, limits, options, &quarantine);
  } else if (ret == KV_OK) {
    uint32_t changed = 0;
    ret = kvResize(p, limits->NewSize(), options, &changed);
    if (ret != KV_OK) quarantine = true;
    else kvCheckRestartNeeded(kRestartKindResize, p);
  }
  if (ret == KV_OK && IsChecked(p->fsClass))
    ret = Check(p, volume, bar, kFullRange - share, kFullRange);
  if (ret == KV_OK && kvapi::IsPrimaryOfFirstDisk(p)) {
    delete volume;
    volume = nullptr;
    ret = RemoveNavsysFiles(p);
  }
  if (ret == KV_OK && bar != nullptr) ret = bar->Finish();
  delete volume;

  // A partition the system may still see in its old shape is kept from it until the restart.
  if (quarantine || (ret == KV_OK && p->fsClass == FS_UNFORMATTED)) {
    KVRET unlock = kvLogUnlock(handle, UNLOCK_QUARANTINE);
    if (unlock != KV_OK)
      DPRINTF("enResize: unlock with quarantine failed (%lu)\n", static_cast<unsigned long>(unlock));
  }
  return ret;
}

}  // namespace

KVRET enResize(KVPARTITION* partition, PARTITION_LIMITS* limits, uint32_t options) {
  if (partition == nullptr || partition->disk == nullptr || limits == nullptr)
    return ERR_BAD_ARGUMENT;
  DPRINTF("\nenResize (%c:)...", partition->letter);
  KVRET refused = kvapi::Refusal("enResize", partition, kvapi::kAnyOffer, ERR_NOT_OFFERED);
  if (refused == KV_OK) refused = VolumeRefusal(partition);
  if (refused != KV_OK) return kvapi::Complete("enResize", refused);
  const uint32_t memoryBefore = kvQueryCoreAvail();
  KVHANDLE handle = 0;
  KVRET ret = kvLogOpen(partition, &handle);
  if (ret != KV_OK) return ret;
  ret = kvLogLock(handle);
  if (ret != KV_OK) {
    kvLogClose(handle);
    return ret;
  }
  if (!(partition->flags & PART_LOCKED)) ret = ERR_LOCK_VIOLATION;
  if (ret == KV_OK && kvErrorMgr != nullptr)
    ret = kvErrorMgr->Reset(kResizeErrorListLimit, kResizeErrorCountLimit, kResizeErrorThreshold);
  if (ret == KV_OK) ret = Resize(partition, limits, options, handle);

  // A quarantining unlock above leaves nothing locked; this one then answers "not locked".
  if (partition->flags & PART_LOCKED) kvLogUnlock(handle, 0);
  kvLogClose(handle);
  // The FAT resizer rewrites the entry alone: the free space beside the partition, and the
  // room of its neighbours, are computed again for the operations that follow.
  KVDISK* disk = partition->disk;
  DropFreeRecords(disk);
  const KVRET space = ComputeFreeSpace(disk);
  if (ret == KV_OK) ret = space;
  if (ret == KV_OK) UpdateAllPartitionFlags();
  const uint32_t memoryAfter = kvQueryCoreAvail();
  DPRINTF("enResize: Mem before = %ld\tMem After = %ld\tDiff = %ld\r\n",
          static_cast<long>(memoryBefore), static_cast<long>(memoryAfter),
          static_cast<long>(memoryBefore) - static_cast<long>(memoryAfter));
  return kvapi::Complete("enResize", ret);
}

KVRET enGetResizeLimits(KVPARTITION* partition, PARTITION_LIMITS** limits, uint32_t options) {
  if (partition == nullptr || partition->disk == nullptr || limits == nullptr)
    return ERR_BAD_ARGUMENT;
  *limits = nullptr;
  DPRINTF("\nenGetRisizeLimits ...");
  PARTITION_LIMITS* made = nullptr;
  KVRET ret = KV_OK;
  if (VolumeRefusal(partition) != KV_OK) {
    // A volume the resize would refuse keeps its size: the limits offer its place alone.
    made = new (std::nothrow) PARTITION_LIMITS;
    if (made == nullptr) ret = ERR_NO_MEMORY;
    else made->Init(partition, partition->sectorCount, partition->sectorCount, partition->sectorCount);
  } else if (const FS_CLASS* shaped = ShapedResize(partition->fsClass)) {
    ret = shaped->makeLimits == nullptr
              ? ERR_NOT_SUPPORTED_FOR_FS
              : shaped->makeLimits(partition, (options & ENOPT_LIMITS_SLACK) != 0, &made);
  } else {
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    ret = GetSizeLimits(partition, &minimum, &maximum);
    if (ret == KV_OK) {
      made = new (std::nothrow) PARTITION_LIMITS;
      if (made == nullptr) ret = ERR_NO_MEMORY;
      else made->Init(partition, minimum, maximum, partition->sectorCount);
    }
  }
  if (ret == KV_OK) {
    MOVE_INFO room{};
    ret = enGetMoveInfo(partition, &room);
    if (ret == KV_OK) made->SetStartRange(room.left, room.right);
  }
  if (ret == KV_OK) *limits = made;
  else delete made;
  return kvapi::Complete("enGetResizeLimits", ret);
}
