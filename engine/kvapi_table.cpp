// The API operations that change only partition-table entries: delete, set active, hide and
// unhide.
#include <algorithm>
#include <iterator>

#include "engine/boot_services.h"
#include "engine/enapi.h"
#include "engine/kvapi_internal.h"
#include "engine/kvavail.h"
#include "engine/kvmem.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "engine/kvtable_edit_internal.h"
#include "engine/mbr_types.h"

namespace {

// Types whose activation hides the disk's other primary partitions: the DOS, Windows and OS/2
// types, visible and hidden.
constexpr uint8_t kTypesThatHideOthers[] = {
    MBR_TYPE_FAT12,         MBR_TYPE_FAT16,        MBR_TYPE_FAT16B,
    MBR_TYPE_FAT16X,        MBR_TYPE_FAT32,        MBR_TYPE_FAT32X,
    MBR_TYPE_IFS,           MBR_TYPE_HIDDEN_FAT12, MBR_TYPE_HIDDEN_FAT16,
    MBR_TYPE_HIDDEN_FAT16B, MBR_TYPE_HIDDEN_FAT16X, MBR_TYPE_HIDDEN_FAT32,
    MBR_TYPE_HIDDEN_FAT32X, MBR_TYPE_HIDDEN_IFS,
};

bool HidesOthersWhenActive(uint8_t type) {
  return std::find(std::begin(kTypesThatHideOthers), std::end(kTypesThatHideOthers), type) !=
         std::end(kTypesThatHideOthers);
}

// Rewrites the record's own entry with the boot indicator and keeps its flag in step.  The
// entry keeps the marker type while an operation on the partition is unfinished.
KVRET WriteBootIndicator(KVPARTITION* record, bool active) {
  const uint8_t type = (record->flags & PART_MARKER_TYPE) ? MBR_TYPE_RECOVERY : record->type;
  const uint64_t last = uint64_t{record->firstSector} + record->sectorCount - 1;
  if (record->sectorCount == 0 || last > UINT32_MAX) return ERR_BAD_ARGUMENT;
  KVRET ret = kvWriteTableEntry(record->disk, record->tableSector, record->entryIndex,
                                record->firstSector, static_cast<uint32_t>(last),
                                active ? MBR_BOOT_ACTIVE : MBR_BOOT_INACTIVE, type);
  if (ret != KV_OK) return ret;
  if (active) record->flags |= PART_ACTIVE;
  else record->flags &= ~PART_ACTIVE;
  return KV_OK;
}

KVPARTITION* ActivePrimary(KVDISK* disk) {
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if ((p->flags & PART_ACTIVE) && PartitionKind(p) == FIND_PRIMARY) return p;
  return nullptr;
}

// The boot-manager step of a delete: a primary partition on the menu leaves it.
KVRET RemoveFromBootMenu(KVPARTITION* record) {
  if (PartitionKind(record) != FIND_PRIMARY || !(record->bootMenuFlags & BOOTMENU_LISTED))
    return KV_OK;
  return UpdateBootLoaderStart(OSOP_DELETE, record, record->firstSector, 0);
}

// Takes the partition's lock before its entry changes: a program that holds the volume keeps
// it as it is.  The one exception is the running system's own volume, which Windows holds
// and no program ever locks; its entry still changes (the change counts at the restart).
KVRET LockForTableChange(kvapi::PartitionHandle& handle, KVPARTITION* partition) {
  KVRET ret = handle.Open(partition);
  if (ret == KV_OK) ret = handle.Lock();
  if (ret == ERR_CANNOT_LOCK && (partition->flags & PART_WINDOWS)) {
    DPRINTF("\nThe Windows partition %c: cannot be locked; its entry changes for the restart",
            partition->letter);
    return KV_OK;
  }
  return ret;
}

// The work of enHide, with the partition's lock already held.
KVRET HideLocked(KVPARTITION* partition, bool hide) {
  uint8_t newType = partition->type;
  if (hide) {
    // A hidden partition on another disk must not stay the one its BIOS boots.
    if (partition->disk->index != 0 && (partition->flags & PART_ACTIVE)) {
      KVRET ret = WriteBootIndicator(partition, false);
      if (ret != KV_OK) return ret;
    }
    kvCheckRestartNeeded(OSOP_HIDE, partition);
    newType = MakeHiddenType(partition->type, true);
  } else {
    newType = UnhiddenType(partition->type);
    if (newType == partition->type)
      DPRINTF("enHide: type %02X has no other visible form; it is written as it is\n",
              partition->type);
    kvCheckRestartNeeded(OSOP_UNHIDE, partition);
  }
  KVRET ret = kvSetPartitionType(partition, newType, partition->fsClass);
  if (ret == KV_OK) ret = kvapi::AfterChange(partition, false);
  return ret;
}

}  // namespace

KVRET enDelete(KVPARTITION* partition) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenDelete (%c) ...", partition->letter);
  if (KVRET refused = kvapi::Refusal("enDelete", partition, AVAIL_DELETE, ERR_NOT_OFFERED);
      refused != KV_OK)
    return kvapi::Complete("enDelete", refused);
  KVDISK* disk = partition->disk;
  KVRET ret = KV_OK;
  KVRET ret2 = KV_OK;
  kvapi::PartitionHandle handle;
  ret = handle.Open(partition);
  if (ret == KV_OK) ret = handle.Lock();
  // The lock only proves that no program holds the volume; it is given back at once.
  if (ret == KV_OK && !(partition->flags & PART_LOCKED)) ret = ERR_LOCK_VIOLATION;
  if (ret == KV_OK) ret = handle.Unlock();
  if (ret == KV_OK) ret = RemoveFromBootMenu(partition);
  if (ret == KV_OK) {
    kvCheckRestartNeeded(OSOP_DELETE, partition);
    ret2 = kvapi::RemoveNavsysAfterChange(partition);
    ret = UpdateBootReferences(BOOTREF_DELETING, partition);
  }
  if (ret == KV_OK) {
    KVPARTITION* snapshot = nullptr;
    ret = SnapshotPartition(partition, &snapshot);
    if (ret == KV_OK) {
      DropFreeRecords(disk);
      ret = kvDeletePartition(partition);   // releases the record
      partition = nullptr;
      if (ret == KV_OK) ret = osNotifyDelete(snapshot);
      KVRET freed = FreeSnapshot(&snapshot);
      if (ret == KV_OK) ret = freed;
      KVRET space = ComputeFreeSpace(disk);
      if (ret == KV_OK) ret = space;
      UpdateAllPartitionFlags();
    }
  }
  handle.Close();
  const KVRET flushed = kvPhysFlushAll();
  if (ret == KV_OK) ret = flushed;
  KVRET result = ret != KV_OK ? ret : ret2;
  DPRINTF("\nenDelete complete (kvRet == %lu) (kvRet2 == %lu)", static_cast<unsigned long>(ret),
          static_cast<unsigned long>(ret2));
  return result;
}

KVRET enHide(KVPARTITION* partition, uint32_t /*ignored*/) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  const bool hide = (partition->flags & AVAIL_HIDE) != 0;
  if (hide) DPRINTF("\nenHide (hiding partition %c:) ...", partition->letter);
  else DPRINTF("\nenHide (unhiding partition)");
  // A type without a hidden form says so; any other partition that offers neither is refused
  // as it is (the first disk's active partition, which the machine starts from, stays visible).
  const KVRET notOffered = !IsHiddenType(partition->type) &&
                                   MakeHiddenType(partition->type, true) == partition->type
                               ? ERR_NO_HIDDEN_TYPE
                               : ERR_NOT_OFFERED;
  if (KVRET refused = kvapi::Refusal("enHide", partition, AVAIL_HIDE | AVAIL_UNHIDE, notOffered);
      refused != KV_OK)
    return kvapi::Complete("enHide", refused);
  kvapi::PartitionHandle handle;
  KVRET ret = LockForTableChange(handle, partition);
  if (ret == KV_OK) ret = HideLocked(partition, hide);
  handle.Close();
  return kvapi::Complete("enHide", ret);
}

KVRET enSetActive(KVPARTITION* partition) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenSetActive ...");
  KVDISK* disk = partition->disk;
  // A disk the engine does not write (a whole-disk volume, a 4Kn table) has no entry to mark.
  if (KVRET refused = kvtable::RefuseReadOnlyDisk(disk); refused != KV_OK)
    return kvapi::Complete("enSetActive", refused);
  // Only a primary partition is made active; one that is never made active (swap and NetWare,
  // which nothing boots) is refused, and so is every other that is not offered.  The active
  // primary partition stays as it is.
  const bool primary = PartitionKind(partition) == FIND_PRIMARY;
  const KVRET notOffered = partition->fsClass == FS_BAD_TABLE      ? ERR_TABLE_BAD
                           : !primary                                ? ERR_ACTIVE_NOT_PRIMARY
                           : IsNeverActiveClass(partition->fsClass) ? ERR_ILLEGAL_OPERATION
                                                                    : ERR_NOT_OFFERED;
  const uint32_t offered = primary ? AVAIL_ACTIVATE | PART_ACTIVE : AVAIL_ACTIVATE;
  if (KVRET refused = kvapi::Refusal("enSetActive", partition, offered, notOffered);
      refused != KV_OK)
    return kvapi::Complete("enSetActive", refused);
  if (partition->flags & AVAIL_ACTIVATE) {
    // The partition made active is locked before its entry changes.  The one that loses the
    // flag is usually the running system's own volume, which no program can lock; only its
    // boot indicator changes.
    kvapi::PartitionHandle handle;
    KVPARTITION* old = ActivePrimary(disk);
    KVRET ret = LockForTableChange(handle, partition);
    if (ret == KV_OK && old != partition) {
      ret = WriteBootIndicator(partition, true);
      if (ret == KV_OK && old != nullptr) ret = WriteBootIndicator(old, false);
    }
    if (ret != KV_OK) return kvapi::Complete("enSetActive", ret);
    UpdateDiskPartitionFlags(disk);
    if (HidesOthersWhenActive(partition->type)) {
      for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
        if (p != partition && PartitionKind(p) == FIND_PRIMARY && (p->flags & AVAIL_HIDE))
          enHide(p, 0);   // a partition that stays visible does not stop the activation
      }
    }
    if (partition->flags & AVAIL_UNHIDE) {
      HideLocked(partition, false);
      if (disk->index == 0) partition->flags &= ~AVAIL_HIDE;
    }
  }
  if (disk->index == 0 && ActivePrimary(disk) == partition) kvSetRestartNeeded(RESTART_FORCE);
  KVRET ret = kvapi::RemoveNavsysAfterChange(partition);
  return kvapi::Complete("enSetActive", ret);
}
