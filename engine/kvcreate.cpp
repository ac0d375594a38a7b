// enCreate: the type byte of a new partition, its place on cylinder boundaries, the table
// entry, the format, and the removal of a partition whose format failed.
#include "engine/boot_services.h"
#include "engine/kvcreate.h"

#include <algorithm>

#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvpref.h"
#include "engine/kvapi_internal.h"
#include "engine/kvavail.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "engine/progress.h"

namespace {

// Where a new partition goes, in sectors.  `reusedLink`: an empty EPBR link at `start` that the
// new logical partition takes over (its EPBR is rewritten for the new partition).
struct Placement {
  uint32_t start = 0;
  uint32_t count = 0;
  KVPARTITION* reusedLink = nullptr;
};

uint64_t EndOf(const KVPARTITION* p) { return uint64_t{p->firstSector} + p->sectorCount; }

uint32_t CylinderOf(const KVDISK* disk) { return uint32_t{disk->heads} * disk->sectorsPerTrack; }

// The first sector after the disk's whole cylinders (free space ends there), within its total.
uint64_t DiskEnd(const KVDISK* disk) {
  const uint64_t geometry = uint64_t{disk->cylinders} * CylinderOf(disk);
  return std::min<uint64_t>(geometry != 0 ? geometry : disk->totalSectors, disk->totalSectors);
}

// The disk shows a primary DOS partition (FAT, FAT32 or HPFS, not hidden) already.
bool ShowsPrimaryDos(const KVDISK* disk) {
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (PartitionKind(p) == FIND_PRIMARY && FsClassHas(p->fsClass, FSC_DOS_PRIMARY) &&
        !IsHiddenType(p->type))
      return true;
  return false;
}

// A record of the kinds in `mask` that shares a sector with [first, last], other than `except`.
const KVPARTITION* Occupied(const KVDISK* disk, uint32_t first, uint32_t last, int mask,
                            const KVPARTITION* except) {
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    if (p == except || (PartitionKind(p) & mask) == 0 || p->sectorCount == 0) continue;
    if (p->firstSector <= last && EndOf(p) > first) return p;
  }
  return nullptr;
}

// Inside the extended partition: the start on the nearest cylinder boundary, moved on past
// what lies there (an empty EPBR link there is taken over); the size to the nearest whole
// cylinders within the disk and the extended partition, cut back past what lies in the way.
//
//   ext start                                                                  ext end
//   |link|logical ....|link|logical ...|           free            |link| ...  |
//                                      ^ first     ^ first + count
//                                      start (nearest boundary) .. start + size
KVRET PlaceLogical(KVDISK* disk, uint32_t first, uint32_t count, Placement* place) {
  const uint32_t cyl = CylinderOf(disk);
  const KVPARTITION* ext = disk->extended;
  constexpr int kOccupied = FIND_PRIMARY | FIND_EPBR_LINK | FIND_LOGICAL;
  const uint64_t requestedEnd = uint64_t{first} + count;
  uint32_t start = AlignToUnit(cyl, cyl, first, ALIGN_NEAREST);
  for (;;) {
    if (start >= requestedEnd) return ERR_CREATE_NO_ROOM;
    const KVPARTITION* p = Occupied(disk, start, start, kOccupied, nullptr);
    if (p == nullptr) break;
    if (p->fsClass == FS_EPBR && p->firstSector == start && IsEmptyEpbrLink(p)) {
      place->reusedLink = const_cast<KVPARTITION*>(p);
      if (Occupied(disk, start, start, kOccupied, p) == nullptr) break;
      place->reusedLink = nullptr;
    }
    if (uint64_t{start} + cyl > UINT32_MAX) return ERR_CREATE_NO_ROOM;
    start += cyl;
  }
  const uint64_t limit = std::min({requestedEnd, DiskEnd(disk), EndOf(ext)});
  if (limit <= start) return ERR_CREATE_NO_ROOM;
  uint64_t size = AlignToUnit(cyl, cyl, static_cast<uint32_t>(limit - start), ALIGN_NEAREST);
  // A logical partition never reaches beyond the extended one, nor over what lies in the way.
  while (uint64_t{start} + size > EndOf(ext) ||
         Occupied(disk, start, static_cast<uint32_t>(start + size - 1), kOccupied,
                  place->reusedLink) != nullptr) {
    if (size <= cyl) return ERR_CREATE_NO_ROOM;
    size -= cyl;
  }
  // The EPBR takes the first track: a partition of one track has no sectors of its own.
  if (size <= disk->sectorsPerTrack) return ERR_CREATE_NO_ROOM;
  place->start = start;
  place->count = static_cast<uint32_t>(size);
  return KV_OK;
}

// Outside the extended partition: the start one track in when asked for in the first cylinder
// (never there for an extended partition), else on the nearest cylinder boundary, moved on
// past primary and extended partitions; the end at the end of the cylinder that holds the
// requested last sector, moved back past what lies in the way.
KVRET PlacePrimary(KVDISK* disk, uint8_t fsClass, uint32_t first, uint32_t count,
                   Placement* place) {
  const uint32_t cyl = CylinderOf(disk);
  const uint32_t track = disk->sectorsPerTrack;
  constexpr int kOccupied = FIND_PRIMARY | FIND_EXTENDED;
  const uint64_t requestedEnd = uint64_t{first} + count;
  uint32_t start;
  if (fsClass == FS_EXTENDED) start = std::max(cyl, AlignToUnit(cyl, cyl, first, ALIGN_NEAREST));
  else if (first < cyl) start = track;
  else start = AlignToUnit(cyl, cyl, first, ALIGN_NEAREST);
  while (Occupied(disk, start, start, kOccupied, nullptr) != nullptr) {
    // On to the next boundary (from one track in, that is cylinder 1, not a track past it).
    const uint64_t next = uint64_t{start} - start % cyl + cyl;
    if (next >= requestedEnd || next > UINT32_MAX) return ERR_CREATE_NO_ROOM;
    start = static_cast<uint32_t>(next);
  }
  const uint64_t diskEnd = DiskEnd(disk);
  if (diskEnd <= start) return ERR_CREATE_NO_ROOM;
  const uint64_t requestedLast = std::min(requestedEnd, diskEnd) - 1;
  uint64_t lastCylinder = requestedLast - requestedLast % cyl;   // its first sector
  // The last cylinder must lie on the disk as a whole.
  if (lastCylinder + cyl > diskEnd) {
    if (lastCylinder < cyl) return ERR_CREATE_NO_ROOM;
    lastCylinder -= cyl;
  }
  while (lastCylinder + cyl <= start ||
         Occupied(disk, start, static_cast<uint32_t>(lastCylinder + cyl - 1), kOccupied,
                  nullptr) != nullptr) {
    if (lastCylinder <= start) return ERR_CREATE_NO_ROOM;   // no cylinder left before it
    lastCylinder -= cyl;
  }
  place->start = start;
  place->count = static_cast<uint32_t>(lastCylinder + cyl - start);
  return KV_OK;
}

// Removes a partition whose format failed, so that the tables are as they were.
void RemoveFailedPartition(KVPARTITION* created) {
  KVDISK* disk = created->disk;
  KVPARTITION* copy = nullptr;
  if (SnapshotPartition(created, &copy) != KV_OK) {
    DPRINTF("\nenCreate: Unable to restore to pre-create state.");
    return;
  }
  KVRET ret = kvDeletePartition(created);
  if (ret != KV_OK)
    DPRINTF("\nenCreate: Failed in call to kvDeletePartition %lu.", static_cast<unsigned long>(ret));
  ret = osNotifyDelete(copy);
  if (ret != KV_OK)
    DPRINTF("\nenCreate: Failed in call to osNotifyDelete %lu.", static_cast<unsigned long>(ret));
  DropFreeRecords(disk);
  ComputeFreeSpace(disk);
  UpdateAllPartitionFlags();
  FreeSnapshot(&copy);
}

KVRET Create(KVPARTITION* freeSpace, uint8_t fsClass, const char* label, uint32_t count,
             uint32_t firstSector, uint32_t options, char letter) {
  if (freeSpace->fsClass != FS_FREE) {
    DPRINTF("enCreate: %s is no free space\n", kvDescribePartition(freeSpace));
    return ERR_CREATE_NOT_FREE_SPACE;
  }
  KVDISK* disk = freeSpace->disk;
  if (count == 0 || CylinderOf(disk) == 0) return ERR_BAD_ARGUMENT;
  const KVPARTITION* ext = disk->extended;
  const bool logical =
      ext != nullptr && firstSector >= ext->firstSector && firstSector < EndOf(ext);
  const bool beyondBios = uint64_t{firstSector} + count > disk->sectorsBelow1024;

  uint8_t type;
  if (fsClass == FS_EXTENDED) {
    if (ext != nullptr) {
      DPRINTF("enCreate: disk %u has an extended partition already\n", disk->index);
      return ERR_CREATE_NO_ROOM;
    }
    type = TypeByteFor(FS_EXTENDED, count, TYPE_PLACE{beyondBios, true});
  } else {
    const bool hidden = !logical && ShowsPrimaryDos(disk);
    type = CreateTypeByte(fsClass, count, beyondBios, logical, hidden, FatAllow64KClusters());
  }

  Placement place;
  KVRET ret = logical ? PlaceLogical(disk, firstSector, count, &place)
                      : PlacePrimary(disk, fsClass, firstSector, count, &place);
  if (ret != KV_OK) {
    DPRINTF("enCreate: no room for %lu sectors at %lu\n", static_cast<unsigned long>(count),
            static_cast<unsigned long>(firstSector));
    return ret;
  }
  DPRINTF("enCreate: type %02X at %lu, %lu sectors%s\n", type,
          static_cast<unsigned long>(place.start), static_cast<unsigned long>(place.count),
          logical ? " (logical)" : "");

  // An empty EPBR link at the start is taken over by the table editor, which writes the new
  // partition's EPBR in its place: the entry starts one track in, where its partition does.
  const uint32_t track = disk->sectorsPerTrack;
  const uint32_t entryFirst = place.reusedLink != nullptr ? place.start + track : place.start;
  const uint32_t entryCount = place.reusedLink != nullptr ? place.count - track : place.count;
  // The table editor makes the free-space records anew: `freeSpace` is gone after this.
  KVPARTITION* created = nullptr;
  ret = kvCreatePartition(disk, type, entryFirst, entryCount, NO_ENTRY, &created);
  if (ret != KV_OK) return ret;
  ret = osNotifyCreate(created, fsClass, letter);
  if (ret != KV_OK) return ret;

  if (fsClass == FS_UNFORMATTED || fsClass == FS_EXTENDED) {
    created->fsClass = fsClass;
    if (fsClass == FS_UNFORMATTED) {
      created->usedSectors = 0;
      created->freeSectors = created->sectorCount;
    }
  } else {
    ret = kvapi::Format(created, fsClass, label, options);
    if (ret != KV_OK) {
      RemoveFailedPartition(created);
      return ret;
    }
  }

  UpdateAllPartitionFlags();
  osNotifyPartitionChange(OSOP_CREATE, created, nullptr, created->firstSector,
                          created->firstSector);
  kvCheckRestartNeeded(OSOP_CREATE, created);
  if (kvapi::IsPrimaryOfFirstDisk(created)) ret = RemoveNavsysFiles(created);
  if (ret == KV_OK) ret = UpdateBootReferences(BOOTREF_CREATED, created);
  return ret;
}

}  // namespace

uint8_t CreateTypeByte(uint8_t fsClass, uint32_t sectors, bool beyondBios, bool logical,
                       bool hidden, bool allow64KClusters) {
  if (fsClass == FS_UNFORMATTED) {
    const uint32_t cap = allow64KClusters ? CREATE_FAT_SIZE_CAP_64K : CREATE_FAT_SIZE_CAP;
    fsClass = FsClassOfFatType(sectors > cap ? FAT_TYPE_32 : FAT_TYPE_16);
  }
  const TYPE_PLACE place{beyondBios, !logical};
  uint8_t type = 0;
  if (FsClassHas(fsClass, FSC_CREATE_TYPED)) {
    type = TypeByteFor(fsClass, sectors, place);
  } else {
    // Until its format writes its own: FAT32's type, or the IFS type where a volume takes the
    // LBA form.
    const bool lba = beyondBios && !logical && sectors >= TYPE_LBA_FROM;
    type = lba ? MBR_TYPE_IFS : MBR_TYPE_FAT32;
  }
  return MakeHiddenType(type, hidden);
}

KVRET enCreate(KVPARTITION* freeSpace, uint8_t fsClass, const char* label, uint32_t count,
               uint32_t firstSector, uint32_t options, char letter) {
  if (freeSpace == nullptr || freeSpace->disk == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenCreate (%c) ...", letter);
  // A record that is no free space is refused by the create itself (ERR_CREATE_NOT_FREE_SPACE);
  // free space outside the extended partition needs an entry of the MBR.
  const KVRET notOffered =
      !(freeSpace->flags & PART_LOGICAL) && FindFreeMbrSlot(freeSpace->disk, 0) == NO_ENTRY
          ? ERR_NO_MBR_SLOT
          : ERR_NOT_OFFERED;
  if (KVRET refused = freeSpace->fsClass == FS_FREE
                          ? kvapi::Refusal("enCreate", freeSpace, AVAIL_CREATE, notOffered)
                          : KV_OK;
      refused != KV_OK)
    return kvapi::Complete("enCreate", refused);
  PROGRESS level(PROGRESS_CAN_CANCEL);
  level.SetSubBar(CAPTION_CREATING_PARTITION);
  KVRET ret = Create(freeSpace, fsClass, label, count, firstSector, options, letter);
  if (ret == KV_OK) ret = level.Finish();
  return kvapi::Complete("enCreate", ret);
}
