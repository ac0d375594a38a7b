// The free-space records between partitions, and the upkeep of a disk's record list:
// removal, snapshots and repositioning.
//
// Free space is offered on cylinder boundaries, but the partitions around it may lie
// anywhere (current tools put them on 1 MiB boundaries).  Every gap is therefore measured
// between the end of everything before it and the start of what follows, and the aligned
// region is cut from inside that gap: a free-space record never overlaps a partition.
#include <cstring>

#include "engine/kvavail.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvtable.h"
#include "engine/kvtable_edit_internal.h"

using kvtable::CylinderSize;
using kvtable::GeometryEnd;
using kvtable::RecordEnd;

namespace {

struct Region {
  uint64_t first;
  uint64_t end;   // first sector after the region
  bool logical;
};

// The regions found, collected before any is added so that the walk over the list never
// meets a record it made itself.
class RegionList {
 public:
  explicit RegionList(int capacity) {
    if (kvGetMemory(static_cast<int32_t>(capacity * sizeof(Region)), &items_) == KV_OK)
      capacity_ = capacity;
  }
  ~RegionList() {
    if (items_ != nullptr) kvFreeMemory(&items_);
  }
  RegionList(const RegionList&) = delete;
  RegionList& operator=(const RegionList&) = delete;
  bool ok() const { return items_ != nullptr; }
  int size() const { return size_; }
  const Region& operator[](int i) const { return items_[i]; }

  // Adds [first, end), split in two at the usable limit when it crosses it.
  void Add(uint64_t first, uint64_t end, uint64_t usableLimit, bool logical) {
    if (end <= first) return;
    if (first < usableLimit && usableLimit < end) {
      Push(first, usableLimit, logical);
      Push(usableLimit, end, logical);
    } else {
      Push(first, end, logical);
    }
  }

 private:
  void Push(uint64_t first, uint64_t end, bool logical) {
    if (size_ < capacity_) items_[size_++] = Region{first, end, logical};
  }
  Region* items_ = nullptr;
  int capacity_ = 0;
  int size_ = 0;
};

uint64_t Min64(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t Max64(uint64_t a, uint64_t b) { return a > b ? a : b; }

// Rank of a record among records of the same first sector (see RepositionRecord).
int SameStartRank(const KVPARTITION* p) {
  if (p->fsClass == FS_EXTENDED) return 0;
  if (p->fsClass == FS_EPBR) return 1;
  return 2;
}

// The next record that is not free space.
const KVPARTITION* NextOccupied(const KVPARTITION* p) {
  for (p = p->next; p != nullptr && p->fsClass == FS_FREE; p = p->next) {
  }
  return p;
}

// The last sector of the record lies on the device and reads.
bool EndReads(KVDISK* disk, const KVPARTITION* p) {
  const uint64_t end = RecordEnd(p);
  if (p->sectorCount == 0 || end > kvDiskDeviceSectors(disk)) return false;
  uint8_t* sector = kvGetSectorBuffer();
  if (sector == nullptr) return false;
  const bool reads = kvPhysRead(disk, static_cast<uint32_t>(end - 1), sector, 1) == KV_OK;
  kvFreeSectorBuffer(&sector);
  return reads;
}

// Room of every record: up to the next record (for the extended partition, the first record
// after its chain) or the end of the geometry.  A partition that another tool made into the
// device's last cylinder, which the device holds only in part, keeps the sectors up to its own
// end when they read: its file system may fill it.  Free space, and with it every new
// partition and every move, still ends at the geometry's end.
void ComputeRoom(KVDISK* disk, uint64_t geometryEnd) {
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    if (p->fsClass == FS_FREE) continue;
    const KVPARTITION* next = NextOccupied(p);
    if (p->fsClass == FS_EXTENDED) {
      while (next != nullptr && (next->flags & PART_LOGICAL)) next = NextOccupied(next);
      if (disk->extended == nullptr) disk->extended = p;
    }
    uint64_t limit = Max64(next != nullptr ? next->firstSector : geometryEnd, p->firstSector);
    if (next == nullptr && limit > p->firstSector && RecordEnd(p) > limit && EndReads(disk, p))
      limit = RecordEnd(p);
    p->room = static_cast<uint32_t>(Min64(limit - p->firstSector, UINT32_MAX));
  }
}

// Free space outside the extended partition.  Every record counts as occupied, so whatever
// lies where it should not (a logical partition beyond the extended end that a table with
// warnings allows) still keeps free space away.
void PrimaryRegions(const KVDISK* disk, uint64_t geometryEnd, uint64_t usable,
                    RegionList& regions) {
  const uint32_t spt = disk->sectorsPerTrack;
  const uint32_t cylinder = CylinderSize(disk);
  const KVPARTITION* first = disk->firstPartition;
  if (first == nullptr) {
    regions.Add(spt, geometryEnd, usable, false);
    return;
  }
  // Before the first record: from the end of track 0, when the record leaves a cylinder.
  if (first->firstSector >= cylinder) regions.Add(spt, first->firstSector, usable, false);

  uint64_t covered = RecordEnd(first);   // the end of everything so far
  for (const KVPARTITION* p = first->next;; p = p->next) {
    const uint64_t nextStart = p != nullptr ? p->firstSector : geometryEnd;
    if (nextStart > covered && nextStart - covered >= cylinder) {
      // Cylinder boundaries from cylinder 1 on, inside the gap.
      const uint64_t from = AlignToUnit(cylinder, cylinder,
                                        static_cast<uint32_t>(Min64(covered, UINT32_MAX)),
                                        ALIGN_UP);
      const uint64_t to = AlignToUnit(cylinder, cylinder,
                                      static_cast<uint32_t>(Min64(nextStart, UINT32_MAX)),
                                      ALIGN_DOWN);
      if (from >= covered && to <= nextStart) regions.Add(from, to, usable, false);
    }
    if (p == nullptr) break;
    covered = Max64(covered, RecordEnd(p));
  }
}

// Logical free space in the gap [from, to) inside the extended partition.  The region starts
// where a new EPBR may go: on the boundary itself, one track past the boundary below when the
// gap starts within that track (an EPBR that is there already is reused), else on the next
// boundary.  It ends on the boundary below `to`.
void LogicalRegion(const KVDISK* disk, uint64_t from, uint64_t to, uint64_t usable,
                   RegionList& regions) {
  const uint32_t spt = disk->sectorsPerTrack;
  const uint32_t cylinder = CylinderSize(disk);
  if (to <= from || to - from < uint64_t{cylinder} - spt) return;
  const uint64_t past = from % cylinder;
  uint64_t start = from;
  if (past != 0) start = past <= spt ? from - past + spt : from - past + cylinder;
  const uint64_t end = to - to % cylinder;
  if (end > start) regions.Add(start, end, usable, true);
}

void ExtendedRegions(const KVDISK* disk, uint64_t usable, RegionList& regions) {
  const KVPARTITION* ext = disk->extended;
  const uint64_t extEnd = RecordEnd(ext);
  uint64_t covered = ext->firstSector;
  // Whatever overlaps the extended partition counts, whether it comes before its record in
  // the list or after it.
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    if (p == ext) continue;
    if (p->firstSector >= extEnd) break;
    if (p->firstSector > covered) LogicalRegion(disk, covered, p->firstSector, usable, regions);
    covered = Max64(covered, RecordEnd(p));
  }
  LogicalRegion(disk, covered, extEnd, usable, regions);
}

}  // namespace

namespace kvtable {

void RepositionRecord(KVPARTITION* record) {
  if (record == nullptr || record->disk == nullptr || (record->flags & PART_COPY)) return;
  KVPARTITION** link = &record->disk->firstPartition;
  while (*link != nullptr && *link != record) link = &(*link)->next;
  if (*link == nullptr) return;   // not in the list
  *link = record->next;
  link = &record->disk->firstPartition;
  while (*link != nullptr) {
    const KVPARTITION* q = *link;
    if (q->firstSector > record->firstSector) break;
    if (q->firstSector == record->firstSector && SameStartRank(q) > SameStartRank(record)) break;
    link = &(*link)->next;
  }
  record->next = *link;
  *link = record;
}

void SetRecordBounds(KVPARTITION* record, uint32_t firstSector, uint32_t count) {
  const bool moved = record->firstSector != firstSector;
  // The room still ends where it ended: what follows the record has not moved.
  const uint64_t roomEnd = uint64_t{record->firstSector} + record->room;
  if (moved && record->room != 0 && roomEnd > firstSector)
    record->room = static_cast<uint32_t>(Min64(roomEnd - firstSector, UINT32_MAX));
  record->firstSector = firstSector;
  record->sectorCount = count;
  const KVDISK* disk = record->disk;
  const uint32_t cylinder = disk != nullptr ? CylinderSize(disk) : record->cylinderSize;
  if (cylinder != 0) {
    record->cylinderSize = cylinder;
    record->firstAlignedSize = cylinder - firstSector % cylinder;
  }
  if (disk != nullptr && RecordEnd(record) > disk->sectorsBelow1024)
    record->flags |= PART_BEYOND_BIOS;
  else
    record->flags &= ~PART_BEYOND_BIOS;
  if (moved) RepositionRecord(record);
}

}  // namespace kvtable

KVRET AddFreeRecord(uint32_t firstSector, uint32_t count, KVDISK* disk, int logical) {
  if (disk == nullptr || count == 0) return ERR_BAD_ARGUMENT;
  KVPARTITION* record = nullptr;
  KVRET ret = kvAddPartitionRecord(disk, 0, nullptr, 0, firstSector, count, MBR_TYPE_EMPTY,
                                   NO_TABLE_SECTOR, NO_ENTRY, &record);
  if (ret != KV_OK) return ret;
  record->fsClass = FS_FREE;
  record->usedSectors = 0;
  record->freeSectors = count;
  record->tableSector = NO_TABLE_SECTOR;
  record->entryIndex = NO_ENTRY;
  if (logical) record->flags |= PART_LOGICAL;
  else record->flags &= ~PART_LOGICAL;
  UpdatePartitionFlags(record);
  return KV_OK;
}

KVRET ComputeFreeSpace(KVDISK* disk) {
  if (disk == nullptr) return ERR_BAD_ARGUMENT;
  if (disk->flags & DISK_BAD_TABLE) return KV_OK;   // the bad-table record stays alone
  // Nothing is ever created on a disk the engine does not write.
  if (disk->flags & DISK_READ_ONLY) return KV_OK;
  if (disk->heads == 0 || disk->sectorsPerTrack == 0) return ERR_BAD_ARGUMENT;
  // Records of an earlier computation go; a free record made otherwise (the whole of a disk
  // without a table) stays and counts as taken.
  if (disk->flags & DISK_FREE_SPACE_CURRENT) DropFreeRecords(disk);
  disk->extended = nullptr;

  const uint64_t geometryEnd = GeometryEnd(disk);
  const uint64_t usable = disk->usableSectors;
  ComputeRoom(disk, geometryEnd);

  int records = 0;
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) ++records;
  // Each gap gives at most two regions (split at the usable limit); there is a gap before,
  // between and after the records, once outside and once inside the extended partition.
  RegionList regions(4 * (records + 2));
  if (!regions.ok()) return ERR_NO_MEMORY;

  PrimaryRegions(disk, geometryEnd, usable, regions);
  if (disk->extended != nullptr) ExtendedRegions(disk, usable, regions);

  KVRET ret = KV_OK;
  uint64_t freeInExtended = 0;
  for (int i = 0; i < regions.size() && ret == KV_OK; ++i) {
    const Region& r = regions[i];
    if (r.end > UINT32_MAX) continue;   // beyond what 32-bit sector numbers reach
    ret = AddFreeRecord(static_cast<uint32_t>(r.first), static_cast<uint32_t>(r.end - r.first),
                        disk, r.logical ? 1 : 0);
    if (r.logical) freeInExtended += r.end - r.first;
  }
  if (disk->extended != nullptr) {
    KVPARTITION* ext = disk->extended;
    ext->freeSectors = static_cast<uint32_t>(Min64(freeInExtended, ext->sectorCount));
    ext->usedSectors = ext->sectorCount - ext->freeSectors;
  }
  disk->flags |= DISK_FREE_SPACE_CURRENT;
  return ret;
}

void DropFreeRecords(KVDISK* disk) {
  if (disk == nullptr) return;
  KVPARTITION** link = &disk->firstPartition;
  while (*link != nullptr) {
    KVPARTITION* p = *link;
    if (p->fsClass == FS_FREE) {
      *link = p->next;
      kvFreeMemory(&p);
    } else {
      link = &p->next;
    }
  }
  disk->flags &= ~DISK_FREE_SPACE_CURRENT;
}

KVRET RemovePartitionRecord(KVPARTITION* record) {
  if (record == nullptr) return ERR_BAD_POINTER;
  if (record->flags & PART_COPY) return kvFreeMemory(&record);
  KVDISK* disk = record->disk;
  bool found = false;
  if (disk != nullptr) {
    KVPARTITION** link = &disk->firstPartition;
    while (*link != nullptr && *link != record) link = &(*link)->next;
    if (*link != nullptr) {
      *link = record->next;
      found = true;
    }
    if (disk->extended == record) disk->extended = nullptr;
  }
  kvFreeMemory(&record);
  return found ? KV_OK : ERR_BAD_POINTER;
}

KVRET SnapshotPartition(const KVPARTITION* record, KVPARTITION** copy) {
  if (copy == nullptr) return ERR_BAD_POINTER;
  *copy = nullptr;
  if (record == nullptr) return ERR_BAD_POINTER;
  KVPARTITION* p = nullptr;
  KVRET ret = kvGetMemory(static_cast<int32_t>(sizeof(KVPARTITION)), &p);
  if (ret != KV_OK) return ret;
  std::memcpy(p, record, sizeof *p);
  p->next = nullptr;
  p->flags |= PART_COPY;
  *copy = p;
  return KV_OK;
}

KVRET FreeSnapshot(KVPARTITION** copy) {
  if (copy == nullptr || *copy == nullptr) return ERR_BAD_POINTER;
  if (!((*copy)->flags & PART_COPY)) return ERR_NOT_A_SNAPSHOT;
  return kvFreeMemory(copy);
}

KVRET DropTrailingEpbrLink(KVPARTITION* record) {
  if (record == nullptr) return ERR_BAD_POINTER;
  KVPARTITION* next = record->next;
  if (next == nullptr || !(next->flags & PART_LOGICAL)) return KV_OK;
  if (next->fsClass == FS_FREE) return RemovePartitionRecord(next);
  if (next->fsClass != FS_EPBR) return ERR_UNEXPECTED_AFTER_LOGICAL;
  // A link that holds a logical partition stays, wherever in the chain that partition lies.
  if (!IsEmptyEpbrLink(next)) return KV_OK;
  KVPARTITION* after = next->next;
  const bool afterLogical = after != nullptr && (after->flags & PART_LOGICAL);
  KVRET ret = KV_OK;
  if (afterLogical && after->fsClass == FS_FREE) ret = RemovePartitionRecord(after);
  KVRET link = RemovePartitionRecord(next);
  return ret != KV_OK ? ret : link;
}
