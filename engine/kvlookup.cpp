// Record lookups over a disk's partition list, and the alignment of sector numbers to
// cylinders.
#include "engine/kvtable.h"
#include "engine/kvtable_edit_internal.h"

using kvtable::RecordEnd;

int PartitionKind(const KVPARTITION* record) {
  if (record->fsClass == FS_FREE) return FIND_FREE;
  if (record->fsClass == FS_EXTENDED) return FIND_EXTENDED;
  if (record->fsClass == FS_EPBR) return FIND_EPBR_LINK;
  if (record->flags & PART_LOGICAL) return FIND_LOGICAL;
  return FIND_PRIMARY;
}

KVPARTITION* FindPartition(KVPARTITION* first, uint32_t from, uint32_t to, int mask) {
  const bool anywhere = mask < 0;
  if (!anywhere && to < from) return nullptr;
  for (KVPARTITION* p = first; p != nullptr; p = p->next) {
    if ((PartitionKind(p) & mask) == 0) continue;
    if (anywhere) return p;
    // A record of no sectors covers nothing.
    if (p->sectorCount != 0 && p->firstSector <= to && RecordEnd(p) > from) return p;
  }
  return nullptr;
}

uint8_t FindFreeMbrSlot(KVDISK* disk, uint8_t wanted) {
  bool used[MBR_ENTRY_COUNT] = {};
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    if ((PartitionKind(p) & (FIND_PRIMARY | FIND_EXTENDED)) == 0) continue;
    if (p->tableSector == 0 && p->entryIndex < MBR_ENTRY_COUNT) used[p->entryIndex] = true;
  }
  if (wanted < MBR_ENTRY_COUNT && !used[wanted]) return wanted;
  for (uint8_t slot = 0; slot < MBR_ENTRY_COUNT; ++slot)
    if (!used[slot]) return slot;
  return NO_ENTRY;
}

uint32_t AlignToUnit(uint32_t base, uint32_t unit, uint32_t value, int mode) {
  if (value <= base) return base;
  if (unit == 0) return value;
  const uint64_t offset = value - base;
  const uint64_t remainder = offset % unit;
  const uint64_t down = uint64_t{base} + (offset - remainder);
  if (remainder == 0) return value;
  const uint64_t up = down + unit;
  bool goUp = mode == ALIGN_UP || (mode == ALIGN_NEAREST && 2 * remainder >= unit);
  // A point above the 32-bit range does not exist: the one below it is the answer.
  if (goUp && up <= UINT32_MAX) return static_cast<uint32_t>(up);
  return static_cast<uint32_t>(down);
}

uint32_t AlignEndToUnit(uint32_t base, uint32_t unit, uint32_t value, int mode) {
  if (unit == 0) return value;
  // The sizes that end a partition starting at `base` on a boundary: unit - (base mod unit)
  // plus whole units.
  return AlignToUnit(unit - base % unit, unit, value, mode);
}

// The extended chain is followed by what each record says of its table sector, never by the
// order of the records on the disk: tools write chains whose first EPBR holds the logical
// partition that lies last, and whose links point backwards as well as forwards.
//   a logical partition's EPBR:   the link record that starts at the logical's table sector;
//   a link's place in the chain:  the link record that starts at the link's table sector
//                                 (the first EPBR has none: the MBR entry points at it);
//   the link after an EPBR at s:  the link record whose table sector is s.
namespace {

KVPARTITION* LinkAt(KVDISK* disk, uint32_t sector) {
  if (sector == NO_TABLE_SECTOR || sector == 0) return nullptr;
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (p->fsClass == FS_EPBR && p->firstSector == sector) return p;
  return nullptr;
}

KVPARTITION* LinkNamedBy(KVDISK* disk, uint32_t epbrSector) {
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (p->fsClass == FS_EPBR && p->tableSector == epbrSector) return p;
  return nullptr;
}

// The EPBR sector a record's chain position is read from: a link's own sector, a logical
// partition's table sector.
bool ChainSector(const KVPARTITION* record, uint32_t* sector) {
  const int kind = PartitionKind(record);
  if (kind == FIND_EPBR_LINK) *sector = record->firstSector;
  else if (kind == FIND_LOGICAL && record->tableSector != NO_TABLE_SECTOR)
    *sector = record->tableSector;
  else return false;
  return true;
}

}  // namespace

KVPARTITION* FindLogicalEpbr(KVPARTITION* record) {
  if (record == nullptr || record->disk == nullptr) return nullptr;
  KVDISK* disk = record->disk;
  const int kind = PartitionKind(record);
  if (kind == FIND_EPBR_LINK) return LinkAt(disk, record->tableSector);
  if (kind == FIND_LOGICAL) {
    KVPARTITION* own = LinkAt(disk, record->tableSector);
    if (own != nullptr) return own;
  }
  // Anything else (free space, a record made by hand): by position.
  KVPARTITION* lastInOrder = nullptr;   // the last link before the record in list order
  KVPARTITION* lastBelow = nullptr;     // the last link that starts below the record
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    if (p == record) return lastInOrder;
    if (p->fsClass != FS_EPBR) continue;
    lastInOrder = p;
    if (p->firstSector < record->firstSector) lastBelow = p;
  }
  // A record outside the list (a snapshot copy): by position.
  return lastBelow;
}

KVPARTITION* NextEpbrLink(KVPARTITION* record) {
  if (record == nullptr || record->disk == nullptr) return nullptr;
  KVDISK* disk = record->disk;
  uint32_t sector = 0;
  if (ChainSector(record, &sector)) return LinkNamedBy(disk, sector);
  if (PartitionKind(record) == FIND_EXTENDED) {
    // The chain's first EPBR; when its record was dropped, the link it names; when the first
    // EPBR moved away from the extended start, the record that stands for it now.
    KVPARTITION* first = LinkAt(disk, record->firstSector);
    if (first != nullptr && first->tableSector == NO_TABLE_SECTOR) return first;
    KVPARTITION* named = LinkNamedBy(disk, record->firstSector);
    return named != nullptr ? named : LinkNamedBy(disk, NO_TABLE_SECTOR);
  }
  for (KVPARTITION* p = record->next; p != nullptr && (p->flags & PART_LOGICAL); p = p->next)
    if (p->fsClass == FS_EPBR) return p;
  return nullptr;
}

KVPARTITION* LogicalAfterLink(KVPARTITION* record) {
  if (record == nullptr || record->disk == nullptr || record->fsClass != FS_EPBR)
    return nullptr;
  KVDISK* disk = record->disk;
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (PartitionKind(p) == FIND_LOGICAL && p->tableSector == record->firstSector) return p;
  // A logical record that names no EPBR of the chain (made by hand, not read from a table)
  // belongs to the link right before it.
  KVPARTITION* next = record->next;
  if (next != nullptr && PartitionKind(next) == FIND_LOGICAL &&
      LinkAt(disk, next->tableSector) == nullptr)
    return next;
  return nullptr;
}

KVPARTITION* NextNonLogical(KVPARTITION* record) {
  if (record == nullptr) return nullptr;
  KVPARTITION* p = record->next;
  while (p != nullptr && (p->flags & PART_LOGICAL)) p = p->next;
  return p;
}

bool IsEmptyEpbrLink(const KVPARTITION* record) {
  return record != nullptr && record->fsClass == FS_EPBR &&
         LogicalAfterLink(const_cast<KVPARTITION*>(record)) == nullptr;
}

bool IsDetachedFirstEpbr(const KVPARTITION* own, const KVPARTITION* logical) {
  if (own == nullptr || own->tableSector != NO_TABLE_SECTOR) return false;
  const KVPARTITION* after = own->next;
  while (after != nullptr && after->fsClass == FS_FREE) after = after->next;
  return after != logical;
}
