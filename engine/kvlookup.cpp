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

KVPARTITION* FindLogicalEpbr(KVPARTITION* record) {
  if (record == nullptr || record->disk == nullptr) return nullptr;
  KVPARTITION* lastInOrder = nullptr;   // the last link before the record in list order
  KVPARTITION* lastBelow = nullptr;     // the last link that starts below the record
  for (KVPARTITION* p = record->disk->firstPartition; p != nullptr; p = p->next) {
    if (p == record) return lastInOrder;
    if (p->fsClass != FS_EPBR) continue;
    lastInOrder = p;
    if (p->firstSector < record->firstSector) lastBelow = p;
  }
  // A record outside the list (a snapshot copy): by position.
  return lastBelow;
}

KVPARTITION* NextEpbrLink(KVPARTITION* record) {
  if (record == nullptr) return nullptr;
  for (KVPARTITION* p = record->next; p != nullptr && (p->flags & PART_LOGICAL); p = p->next)
    if (p->fsClass == FS_EPBR) return p;
  return nullptr;
}

KVPARTITION* LogicalAfterLink(KVPARTITION* record) {
  if (record == nullptr) return nullptr;
  KVPARTITION* next = record->next;
  if (next != nullptr && PartitionKind(next) == FIND_LOGICAL) return next;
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
