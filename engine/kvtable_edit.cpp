// Editing the partition tables: create, delete, resize and move of logical partitions, with
// the disk's record list kept in step with what is written.
//
// The extended chain as records, in list order (EPBR k at sector s_k):
//   extended (class 5, MBR entry)
//   link 0   at s_0 = extended start, no entry of its own (the MBR entry points here);
//            counts up to the end of its logical partition, or one track when it has none
//   logical  at s_0 + one track, entry 0 of s_0
//   link 1   at s_1, the link entry of s_0; counts from s_1 to the end of its logical
//   logical  entry 0 of s_1
//   ...
// Link entries count from the extended start, logical entries from their own EPBR.
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvtable.h"
#include "engine/kvtable_edit_internal.h"

using kvtable::GeometryEnd;
using kvtable::RecordEnd;

namespace {

uint32_t LastSector(const KVPARTITION* p) { return static_cast<uint32_t>(RecordEnd(p) - 1); }

bool HasFreeRecords(const KVDISK* disk) {
  return (disk->flags & DISK_FREE_SPACE_CURRENT) ||
         FindPartition(disk->firstPartition, 0, 0, FIND_NO_RANGE | FIND_FREE) != nullptr;
}

// The record before `record` in its disk's list, or null.
KVPARTITION* PreviousRecord(KVPARTITION* record) {
  KVPARTITION* previous = nullptr;
  for (KVPARTITION* p = record->disk->firstPartition; p != nullptr && p != record; p = p->next)
    previous = p;
  return previous;
}

// The last EPBR link that starts below `sector`, and the first that starts above it.
void LinksAround(KVDISK* disk, uint32_t sector, KVPARTITION** below, KVPARTITION** above) {
  *below = *above = nullptr;
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    if (p->fsClass != FS_EPBR) continue;
    if (p->firstSector < sector) *below = p;
    else if (p->firstSector > sector && *above == nullptr) *above = p;
  }
}

// Sector 0 gets the built-in boot program when a disk without partitions has no table yet.
KVRET EnsureMasterBootRecord(KVDISK* disk) {
  const uint32_t usable = disk->usableSectors;
  if (FindPartition(disk->firstPartition, 0, usable != 0 ? usable - 1 : 0,
                    FIND_PRIMARY | FIND_EXTENDED) != nullptr)
    return KV_OK;
  kvtable::SectorBuffer buffer;
  if (!buffer.ok()) return ERR_NO_SECTOR_BUFFER;
  if (kvPhysRead(disk, 0, buffer.get(), 1) != KV_OK) return KV_OK;
  if (GetLe16(buffer.get() + MBR_SIGNATURE_OFFSET) == MBR_SIGNATURE) return KV_OK;
  DPRINTF("kvCreatePartition: no partition table on disk %u; writing the master boot record\n",
          disk->index);
  return kvPhysWrite(disk, 0, kMbrBootProgram, 1);
}

KVRET CreatePrimary(KVDISK* disk, uint8_t type, uint32_t first, uint32_t count,
                    uint8_t wantedSlot, KVPARTITION** created) {
  const uint32_t last = first + (count - 1);
  const bool extended = IsExtendedType(type);
  // The slot first: nothing is written when there is none.
  const uint8_t slot = FindFreeMbrSlot(disk, wantedSlot);
  if (slot == NO_ENTRY) return ERR_NO_MBR_SLOT;
  // A new extended partition starts with an empty first EPBR rather than a wiped sector, so
  // that every reader sees an empty chain instead of a sector without a table.
  KVRET ret = extended ? kvWriteEpbr(disk, first, first, 0, 0, 0, 0, 0, 0, 0, nullptr)
                       : WipeSector(disk, first);
  if (ret == KV_OK) ret = kvWriteTableEntry(disk, 0, slot, first, last, MBR_BOOT_INACTIVE, type);
  KVPARTITION* record = nullptr;
  if (ret == KV_OK)
    ret = kvAddPartitionRecord(disk, 0, nullptr, 0, first, count, type, 0, slot, &record);
  if (ret == KV_OK && extended) {
    const uint32_t track = disk->sectorsPerTrack < count ? disk->sectorsPerTrack : count;
    KVPARTITION* link = nullptr;
    ret = kvAddPartitionRecord(disk, 0, nullptr, 0, first, track, MBR_TYPE_EXTENDED,
                               NO_TABLE_SECTOR, NO_ENTRY, &link);
  }
  if (ret == KV_OK) {
    if (IsStrictType(type)) record->flags |= PART_STRICT_TYPE;
    *created = record;
  }
  return ret;
}

KVRET CreateLogical(KVDISK* disk, uint8_t type, uint32_t first, uint32_t count,
                    KVPARTITION** created) {
  const uint32_t spt = disk->sectorsPerTrack;
  const KVPARTITION* ext = disk->extended;
  KVPARTITION* below = nullptr;   // the last link before the new partition
  KVPARTITION* above = nullptr;   // the first link after it
  LinksAround(disk, first, &below, &above);

  // An EPBR without a logical partition, at most one track before the start, is taken again.
  const bool reuse =
      below != nullptr && IsEmptyEpbrLink(below) && first - below->firstSector <= spt;
  uint32_t epbr = first;
  uint32_t partFirst = first;
  if (reuse) {
    epbr = below->firstSector;
  } else {
    if (count <= spt) {
      DPRINTF("pi.944\n");
      return ERR_OVERLAP;
    }
    partFirst = first + spt;
  }
  const uint64_t partEnd = uint64_t{first} + count;
  // The new EPBR goes into the chain right after the link below it (or takes the place of the
  // empty one it reuses): the chain keeps its order, whatever the order of its EPBRs on disk.
  KVPARTITION* previous = reuse ? FindLogicalEpbr(below) : below;
  KVPARTITION* next = below != nullptr ? NextEpbrLink(below) : above;
  if (previous == nullptr && epbr != ext->firstSector) {
    DPRINTF("kvCreatePartition: no EPBR before sector %lu in the extended partition\n",
            static_cast<unsigned long>(first));
    return ERR_BAD_ARGUMENT;
  }

  // Written so that the chain only reaches the new EPBR once it is complete: the partition's
  // first sector, the new EPBR, then the link to it.
  KVRET ret = WipeSector(disk, partFirst);
  if (ret == KV_OK) {
    ret = kvWriteEpbr(disk, ext->firstSector, epbr, partFirst,
                      static_cast<uint32_t>(partEnd - 1), MBR_BOOT_INACTIVE, type,
                      next != nullptr ? next->firstSector : 0,
                      next != nullptr ? LastSector(next) : 0, 0, nullptr,
                      reuse ? epbr : NO_TABLE_SECTOR, next != nullptr ? next->type : 0);
  }
  uint8_t linkEntry = NO_ENTRY;
  if (ret == KV_OK && previous != nullptr)
    ret = kvtable::SetEpbrLink(disk, previous->firstSector, epbr,
                               static_cast<uint32_t>(partEnd - 1), &linkEntry);
  if (ret != KV_OK) return ret;

  if (reuse) RemovePartitionRecord(below);
  KVPARTITION* link = nullptr;
  ret = kvAddPartitionRecord(disk, 0, nullptr, 0, epbr, static_cast<uint32_t>(partEnd - epbr),
                             MBR_TYPE_EXTENDED, NO_TABLE_SECTOR, NO_ENTRY, &link);
  if (ret != KV_OK) return ret;
  if (previous != nullptr) {
    link->tableSector = previous->firstSector;
    link->entryIndex = linkEntry;
  }
  if (next != nullptr) {
    next->tableSector = epbr;
    next->entryIndex = 1;
  }
  ret = kvAddPartitionRecord(disk, 0, nullptr, 0, partFirst,
                             static_cast<uint32_t>(partEnd - partFirst), type, epbr, 0, created);
  // What the table check would mark on reading the entry.
  if (ret == KV_OK && IsStrictType(type)) (*created)->flags |= PART_STRICT_TYPE;
  return ret;
}

KVRET DeleteLogical(KVPARTITION* logical) {
  KVDISK* disk = logical->disk;
  KVPARTITION* own = FindLogicalEpbr(logical);
  if (own == nullptr) return ERR_BAD_ARGUMENT;
  KVPARTITION* before = FindLogicalEpbr(own);
  KVPARTITION* after = NextEpbrLink(logical);
  KVRET ret = KV_OK;
  if (before == nullptr) {
    // The chain's first EPBR stays, as a one-track link to the rest of the chain.
    ret = kvWriteTableEntry(disk, logical->tableSector, logical->entryIndex, 0, 0, 0,
                            MBR_TYPE_EMPTY);
    if (ret == KV_OK) {
      const uint32_t track = disk->sectorsPerTrack;
      kvtable::SetRecordBounds(own, own->firstSector,
                               own->sectorCount < track ? own->sectorCount : track);
    }
  } else if (after != nullptr) {
    uint8_t entry = NO_ENTRY;
    ret = kvtable::SetEpbrLink(disk, before->firstSector, after->firstSector, LastSector(after),
                               &entry);
    if (ret == KV_OK) {
      after->tableSector = before->firstSector;
      after->entryIndex = entry;
      RemovePartitionRecord(own);
    }
  } else {
    ret = kvWriteTableEntry(disk, own->tableSector, own->entryIndex, 0, 0, 0, MBR_TYPE_EMPTY);
    if (ret == KV_OK) RemovePartitionRecord(own);
  }
  if (ret == KV_OK) ret = RemovePartitionRecord(logical);
  return ret;
}

}  // namespace

KVRET kvCreatePartition(KVDISK* disk, uint8_t type, uint32_t firstSector, uint32_t count,
                        uint8_t wantedSlot, KVPARTITION** created) {
  if (created != nullptr) *created = nullptr;
  if (disk == nullptr || created == nullptr) return ERR_BAD_ARGUMENT;
  if (KVRET refused = kvtable::RefuseReadOnlyDisk(disk); refused != KV_OK) return refused;
  if (count == 0) return ERR_NO_SECTORS;
  if (type == MBR_TYPE_EMPTY) return ERR_BAD_ARGUMENT;
  if (disk->flags & DISK_BAD_TABLE) {
    DPRINTF("kvCreatePartition: disk %u has a bad partition table\n", disk->index);
    return ERR_TABLE_BAD;
  }
  const uint64_t end = uint64_t{firstSector} + count;
  const uint64_t diskEnd = GeometryEnd(disk) > disk->totalSectors ? GeometryEnd(disk)
                                                                  : disk->totalSectors;
  if (firstSector == 0 || end > diskEnd) {
    DPRINTF("kvCreatePartition: %lu sectors at %lu do not lie on disk %u\n",
            static_cast<unsigned long>(count), static_cast<unsigned long>(firstSector),
            disk->index);
    return ERR_BAD_ARGUMENT;
  }
  const uint32_t last = static_cast<uint32_t>(end - 1);

  KVRET ret = EnsureMasterBootRecord(disk);
  if (ret != KV_OK) return ret;

  const KVPARTITION* ext = disk->extended;
  auto inside = [ext](uint32_t s) {
    return ext != nullptr && s >= ext->firstSector && s < RecordEnd(ext);
  };
  const bool logical = inside(firstSector);
  if (logical != inside(last)) {
    DPRINTF("pi.900\n");
    return ERR_OVERLAP;
  }
  const int occupied = logical ? FIND_PRIMARY | FIND_EPBR_LINK | FIND_LOGICAL
                               : FIND_PRIMARY | FIND_EXTENDED;
  if (FindPartition(disk->firstPartition, firstSector, last, occupied) != nullptr) {
    DPRINTF("pi.886\n");
    return ERR_OVERLAP;
  }
  if (IsExtendedType(type) && (logical || ext != nullptr)) {
    DPRINTF("kvCreatePartition: disk %u already has an extended partition\n", disk->index);
    return ERR_ILLEGAL_OPERATION;
  }

  const bool hadFree = HasFreeRecords(disk);
  DropFreeRecords(disk);
  ret = logical ? CreateLogical(disk, type, firstSector, count, created)
                : CreatePrimary(disk, type, firstSector, count, wantedSlot, created);
  if (hadFree) {
    KVRET freeRet = ComputeFreeSpace(disk);
    if (ret == KV_OK) ret = freeRet;
  }
  return ret;
}

KVRET kvDeletePartition(KVPARTITION* record) {
  if (record == nullptr || record->disk == nullptr) return ERR_BAD_ARGUMENT;
  KVDISK* disk = record->disk;
  if (KVRET refused = kvtable::RefuseReadOnlyDisk(disk); refused != KV_OK) return refused;
  int kind = PartitionKind(record);
  if (kind == FIND_FREE || record->fsClass == FS_BAD_TABLE) return ERR_BAD_ARGUMENT;
  if (kind == FIND_EPBR_LINK) {
    // A link stands for its logical partition.
    record = LogicalAfterLink(record);
    if (record == nullptr) return ERR_BAD_ARGUMENT;
    kind = FIND_LOGICAL;
  }
  if (kind == FIND_LOGICAL) return DeleteLogical(record);

  KVRET ret = kvWriteTableEntry(disk, record->tableSector, record->entryIndex, 0, 0, 0,
                                MBR_TYPE_EMPTY);
  if (ret != KV_OK) return ret;
  if (kind == FIND_EXTENDED) {
    while (record->next != nullptr && (record->next->flags & PART_LOGICAL))
      RemovePartitionRecord(record->next);
  }
  return RemovePartitionRecord(record);
}

KVRET kvSetPartitionSize(KVPARTITION* record, uint32_t newCount) {
  if (record == nullptr || record->disk == nullptr) return ERR_BAD_ARGUMENT;
  KVDISK* disk = record->disk;
  if (KVRET refused = kvtable::RefuseReadOnlyDisk(disk); refused != KV_OK) return refused;
  const int kind = PartitionKind(record);
  if (kind == FIND_EPBR_LINK || kind == FIND_FREE || record->fsClass == FS_BAD_TABLE ||
      newCount == 0)
    return ERR_BAD_ARGUMENT;
  const uint64_t newEnd = uint64_t{record->firstSector} + newCount;
  if ((record->room != 0 && record->room < newCount) || newEnd > UINT32_MAX)
    return ERR_RESIZE_TOO_LARGE;
  const uint32_t cylinder = kvtable::CylinderSize(disk);
  if (IsStrictType(record->type) && cylinder != 0 && newEnd % cylinder != 0)
    return ERR_RESIZE_NOT_ALIGNED;
  if (kind == FIND_EXTENDED) {
    for (const KVPARTITION* p = record->next; p != nullptr && (p->flags & PART_LOGICAL);
         p = p->next)
      if (p->fsClass != FS_FREE && RecordEnd(p) > newEnd) return ERR_BAD_ARGUMENT;
  }
  KVPARTITION* link = nullptr;
  const bool growing = newEnd > RecordEnd(record);
  const bool detached =
      kind == FIND_LOGICAL && IsDetachedFirstEpbr(FindLogicalEpbr(record), record);
  if (kind == FIND_LOGICAL && !detached) {
    link = PreviousRecord(record);
    while (link != nullptr && link->fsClass == FS_FREE) link = PreviousRecord(link);
    // The link that precedes the partition on the disk must be its own EPBR's.
    if (link == nullptr || link->fsClass != FS_EPBR || link != FindLogicalEpbr(record))
      return growing ? ERR_GROW_LINK_NOT_BEFORE : ERR_SHRINK_LINK_NOT_BEFORE;
  }

  const bool hadFree = HasFreeRecords(disk);
  DropFreeRecords(disk);
  const uint32_t end = static_cast<uint32_t>(newEnd);
  KVRET ret = KV_OK;
  if (kind != FIND_LOGICAL) {
    ret = kvSetEntryBounds(record, record->firstSector, end);
  } else if (!growing) {
    ret = kvSetEntryBounds(record, record->firstSector, end);
    if (ret == KV_OK && link != nullptr) ret = kvSetEntryBounds(link, link->firstSector, end);
  } else {
    ret = kvGrowExtendedFor(record, end);
    if (ret == KV_OK && link != nullptr) ret = kvSetEntryBounds(link, link->firstSector, end);
    if (ret == KV_OK) ret = kvSetEntryBounds(record, record->firstSector, end);
  }
  if (hadFree) {
    KVRET freeRet = ComputeFreeSpace(disk);
    if (ret == KV_OK) ret = freeRet;
  }
  return ret;
}

KVRET kvGrowExtendedFor(KVPARTITION* record, uint32_t newEnd) {
  if (record == nullptr || record->disk == nullptr) return ERR_BAD_ARGUMENT;
  KVPARTITION* ext = record->disk->extended;
  if (PartitionKind(record) != FIND_LOGICAL || ext == nullptr || RecordEnd(ext) >= newEnd)
    return KV_OK;
  return kvSetEntryBounds(ext, ext->firstSector, newEnd);
}

KVRET kvMoveLogical(KVPARTITION* record, uint32_t newFirst, uint32_t count) {
  if (record == nullptr || record->disk == nullptr) return ERR_BAD_ARGUMENT;
  KVDISK* disk = record->disk;
  if (KVRET refused = kvtable::RefuseReadOnlyDisk(disk); refused != KV_OK) return refused;
  const int kind = PartitionKind(record);
  if (kind == FIND_EPBR_LINK || count == 0) return ERR_BAD_ARGUMENT;
  if (kind != FIND_LOGICAL) return ERR_NOT_SUPPORTED_FOR_FS;
  const uint32_t spt = disk->sectorsPerTrack;
  const KVPARTITION* ext = disk->extended;
  const uint64_t newEnd = uint64_t{newFirst} + count;
  if (ext == nullptr || newFirst < spt || newFirst - spt < ext->firstSector ||
      newEnd > RecordEnd(ext))
    return ERR_BAD_ARGUMENT;
  // Its own EPBR and the link after it in the chain (which may lie anywhere in the extended
  // partition: the chain's order is not the disk's).
  KVPARTITION* own = FindLogicalEpbr(record);
  KVPARTITION* next = NextEpbrLink(record);
  if (own == nullptr) return ERR_BAD_ARGUMENT;
  // Nor may it reach the EPBR that follows it on the disk as the next of its chain.
  if (next != nullptr && next->firstSector > record->firstSector && newEnd > next->firstSector)
    return ERR_BAD_ARGUMENT;
  const uint32_t epbr = newFirst - spt;
  const uint32_t last = static_cast<uint32_t>(newEnd - 1);
  // The new EPBR and partition may only cover their own old place and free space.
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    if (p == record || p == own || p->sectorCount == 0) continue;
    if ((PartitionKind(p) & (FIND_EPBR_LINK | FIND_LOGICAL)) == 0) continue;
    if (p->firstSector < newEnd && RecordEnd(p) > epbr) return ERR_OVERLAP;
  }

  // The type the entry held before the operation put its marker there.
  const uint8_t type = record->saved.type != MBR_TYPE_EMPTY ? record->saved.type : record->type;
  const uint8_t boot = (record->flags & PART_ACTIVE) ? MBR_BOOT_ACTIVE : MBR_BOOT_INACTIVE;
  if (IsDetachedFirstEpbr(own, record)) {
    // Only the entry in the first EPBR changes; the chain stays as it is.
    if (newFirst < RecordEnd(own)) return ERR_OVERLAP;
    KVRET ret = kvWriteTableEntry(disk, record->tableSector, record->entryIndex, newFirst, last,
                                  boot, type);
    if (ret != KV_OK) return ret;
    kvtable::SetRecordBounds(record, newFirst, count);
    kvtable::RepositionRecord(record);
    return KV_OK;
  }
  const bool menu = record->bootMenuName[0] != '\0' || record->bootMenuFlag != 0;
  KVRET ret = kvWriteEpbr(disk, ext->firstSector, epbr, newFirst, last, boot, type,
                          next != nullptr ? next->firstSector : 0,
                          next != nullptr ? LastSector(next) : 0, record->bootMenuFlag,
                          menu ? record->bootMenuName : nullptr, own->firstSector,
                          next != nullptr ? next->type : 0);
  if (ret != KV_OK) return ret;
  // The EPBR that held the link to the old place, unless this was the chain's first EPBR.
  const bool firstEpbr = own->tableSector == NO_TABLE_SECTOR;
  const uint32_t before = own->tableSector;
  uint8_t linkEntry = NO_ENTRY;
  if (!firstEpbr && before != epbr)
    ret = kvtable::SetEpbrLink(disk, before, epbr, last, &linkEntry);
  if (ret != KV_OK) return ret;

  kvtable::SetRecordBounds(record, newFirst, count);
  record->tableSector = epbr;
  record->entryIndex = 0;
  if (next != nullptr) {
    next->tableSector = epbr;
    next->entryIndex = 1;
  }
  kvtable::SetRecordBounds(own, epbr, count + spt);
  if (!firstEpbr && linkEntry != NO_ENTRY) {
    own->entryIndex = linkEntry;
  } else if (!firstEpbr) {
    own->tableSector = NO_TABLE_SECTOR;   // it becomes the chain's first EPBR
    own->entryIndex = NO_ENTRY;
  }
  // The link goes before its logical partition again when both moved past other records.
  kvtable::RepositionRecord(record);
  return KV_OK;
}
