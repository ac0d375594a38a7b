// Partition availability flags: what the engine can safely do with each record now.  The
// rules follow what the engine understands (file-system classes), where a partition can move,
// whether it can grow or shrink by a whole cylinder, whether a free region can hold a copy,
// and what the first disk's active partition must keep.
#include "engine/boot_services.h"
#include "engine/kvavail.h"

#include <algorithm>
#include <span>

#include "engine/fs_class.h"
#include "engine/kvlib2.h"
#include "engine/kvlimits.h"
#include "engine/kvmem.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"
#include "engine/mbr_types.h"
#include "engine/volume.h"

namespace {

// Fault-tolerant sets of another system: their members are never touched as file systems.
constexpr uint8_t MBR_TYPE_FT_SET_FAT = 0x86;
constexpr uint8_t MBR_TYPE_FT_SET_IFS = 0x87;

constexpr uint8_t kFaultTolerantTypes[] = {MBR_TYPE_FT_SET_FAT, MBR_TYPE_FT_SET_IFS};

// Never made active: containers, free space, a bad table, and NetWare and the classes whose
// rows say so (swap), which nothing boots (IsNeverActiveClass).
constexpr uint8_t kNeverActiveClasses[] = {FS_EXTENDED, FS_FREE, FS_BAD_TABLE, FS_NETWARE};
// Neither formatted nor deleted as a partition: containers, free space, a bad table.
constexpr uint8_t kNoFormatClasses[] = {FS_EXTENDED, FS_FREE, FS_BAD_TABLE};

// What a record in a state of its own offers.
constexpr uint32_t kUnformattedBits = AVAIL_MOVE | AVAIL_RESIZE | AVAIL_FORMAT;
constexpr uint32_t kUnreadableBits = AVAIL_CHECK | AVAIL_FORMAT;
constexpr uint32_t kExtendedBits = AVAIL_MOVE | AVAIL_RESIZE;
// What a member of a fault-tolerant set never offers.
constexpr uint32_t kFaultTolerantDenied = AVAIL_CHECK | AVAIL_MOVE | AVAIL_RESIZE |
                                          AVAIL_FORMAT | AVAIL_ROOT_SIZE | AVAIL_LABEL;

// Records that take sectors a move or a size change cannot pass over.  A record outside the
// extended partition also meets the extended partition itself.
constexpr int kOccupiedKinds = FIND_PRIMARY | FIND_EPBR_LINK | FIND_LOGICAL;

// The MBR's entries: a disk with this many primary-level records has no slot left.
constexpr uint32_t kMbrSlots = MBR_ENTRY_COUNT;

bool Contains(std::span<const uint8_t> set, uint8_t value) {
  return std::ranges::find(set, value) != set.end();
}

// The first sector after the record, in 64 bits so that a record at the top of the 32-bit
// range does not wrap to 0.
uint64_t EndOf(const KVPARTITION* p) { return uint64_t{p->firstSector} + p->sectorCount; }

// The record lies within the sectors the engine may use: below the disk's usable end, or, for
// a partition that another tool ended in the device's last cylinder (which the device holds
// only in part), up to its own end when its room reaches there (the sectors read).
bool WithinUsable(const KVPARTITION* r) {
  const KVDISK* disk = r->disk;
  if (EndOf(r) <= disk->usableSectors) return true;
  const uint64_t geometryEnd = uint64_t{disk->cylinders} * disk->heads * disk->sectorsPerTrack;
  return disk->usableSectors >= geometryEnd && r->room != 0 &&
         EndOf(r) <= uint64_t{r->firstSector} + r->room;
}

int OccupiedKindsFor(const KVPARTITION* record) {
  return (record->flags & PART_LOGICAL) ? kOccupiedKinds : kOccupiedKinds | FIND_EXTENDED;
}

// A record of one of the kinds covers the sector.  A sector beyond the 32-bit range is no
// sector of the disk and is covered by nothing.
bool Covered(const KVDISK* disk, uint64_t sector, int kinds) {
  if (sector > UINT32_MAX) return false;
  const uint32_t s = static_cast<uint32_t>(sector);
  return FindPartition(disk->firstPartition, s, s, kinds) != nullptr;
}

// Primary-level records of the disk: everything the MBR holds (primary and extended
// partitions), neither logical nor free.
uint32_t PrimaryCount(const KVDISK* disk) {
  uint32_t count = 0;
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (!(p->flags & PART_LOGICAL) && p->fsClass != FS_FREE) ++count;
  return count;
}

bool HasLogicalPartition(const KVDISK* disk) {
  return FindPartition(disk->firstPartition, 0, 0, FIND_LOGICAL | FIND_NO_RANGE) != nullptr;
}

bool IsActivePrimary(const KVPARTITION* record) {
  return (record->flags & PART_ACTIVE) && !(record->flags & PART_LOGICAL);
}

// The engine of the record's class reads its volume (NTFS reads volumes of 512-byte sectors
// only): a volume it cannot read offers nothing that would read it (information, check, move,
// resize, label, copy).
bool EngineReads(const KVPARTITION* r) {
  const FS_CLASS* row = FindFsClass(r->fsClass);
  return row == nullptr || row->readsVolume == nullptr || row->readsVolume(r);
}

// What the table entry alone allows.
uint32_t TableBits(const KVPARTITION* r) {
  uint32_t bits = 0;
  if (!(r->flags & (PART_ACTIVE | PART_LOGICAL)) && !IsNeverActiveClass(r->fsClass))
    bits |= AVAIL_ACTIVATE;
  // The active primary partition of the first disk is the one the machine boots from: it
  // stays visible.
  if (IsHiddenType(r->type))
    bits |= AVAIL_UNHIDE;
  else if (MakeHiddenType(r->type, true) != r->type &&
           !(IsActivePrimary(r) && r->disk->index == 0))
    bits |= AVAIL_HIDE;
  if (!Contains(kNoFormatClasses, r->fsClass)) bits |= AVAIL_FORMAT | AVAIL_DELETE;
  if (r->fsClass != FS_BAD_TABLE && EngineReads(r)) bits |= AVAIL_INFO;
  return bits;
}

// What the file system or the free region offers.  False when the record is in a state
// (unformatted, bad table, unreadable) that takes no part in copies, or when a FAT record's
// boot sector cannot be looked at.
bool AddFileSystemBits(const KVPARTITION* r, uint32_t* bits) {
  const KVDISK* disk = r->disk;
  if (r->fsClass == FS_UNFORMATTED) {
    *bits |= kUnformattedBits;
    return false;
  }
  if (r->fsClass == FS_BAD_TABLE) {
    *bits |= AVAIL_CHECK;
    return false;
  }
  if (!EngineReads(r)) return false;
  if (r->flags & PART_UNREADABLE) {
    *bits |= kUnreadableBits;
    if (FsClassHas(r->fsClass, FSC_MOVES_UNREADABLE)) *bits |= AVAIL_MOVE;
    return false;
  }
  if (r->fsClass == FS_FREE) {
    if (((r->flags & PART_LOGICAL) || FindFreeMbrSlot(r->disk, 0) != NO_ENTRY) &&
        r->firstSector < disk->usableSectors)
      *bits |= AVAIL_CREATE;
    return true;
  }
  if (r->fsClass == FS_EXTENDED) {
    *bits |= kExtendedBits;
    if (!HasLogicalPartition(disk)) *bits |= AVAIL_DELETE;
    return true;
  }
  const FS_CLASS* row = FindFsClass(r->fsClass);
  if (row != nullptr && row->addOffer != nullptr) return row->addOffer(r, bits);
  if (row != nullptr)
    *bits |= row->offer;
  else if (kvMupOption())
    *bits |= AVAIL_MOVE;
  return true;
}

// The record can move by at least a track, to the left or to the right.
bool HasMoveRoom(const KVPARTITION* r) {
  const KVDISK* disk = r->disk;
  const uint32_t track = disk->sectorsPerTrack;
  const uint64_t cylinder = r->cylinderSize;
  const int kinds = OccupiedKindsFor(r);
  const bool extended = r->fsClass == FS_EXTENDED;

  // Room on the left: a free track before the record.  An extended partition never starts in
  // the first cylinder, and a logical partition needs its EPBR's track after cylinder 0, so a
  // start on that boundary leaves no room on the left.
  bool left = track < r->firstSector &&
              !Covered(disk, uint64_t{r->firstSector} - 1 - track, kinds);
  if (extended) left = left && r->firstSector > cylinder;
  if (IsLogicalPartition(r)) left = left && r->firstSector > cylinder + track;
  if (left) return true;

  // Room on the right.  An extended partition moves right when no partition starts right
  // after its first EPBR's track and it is larger than one cylinder.
  if (extended)
    return !Covered(disk, uint64_t{r->firstSector} + track, kOccupiedKinds) &&
           r->sectorCount > cylinder;
  const uint64_t end = EndOf(r);
  return !Covered(disk, end, kinds) && end < disk->usableSectors;
}

// Resizing a class whose volume gives its minimum size (FAT and FAT32: the clusters in use x
// sectors per cluster + the first data sector of its description): the volume can change size
// when its room exceeds that minimum by a cylinder or more:
//   if (r->room < minimum || r->room - minimum < r->cylinderSize) clear AVAIL_RESIZE
// False when the update ends here: the minimum cannot be had (no volume made or opened).
bool ResizeDecidedByMinimum(KVPARTITION* r, const FS_CLASS& row, uint32_t* bits) {
  uint32_t minimum = 0;
  if (row.minimumSectors(r, &minimum) != KV_OK) return false;
  if (r->room < minimum || r->room - minimum < r->cylinderSize) *bits &= ~AVAIL_RESIZE;
  return true;
}

// Resizing every other class: the size limits (GetSizeLimits) decide.  When they cannot be
// had, or they leave a cylinder or more between minimum and maximum, the bit stays; an
// extended partition goes on to the test of its neighbours all the same.  That test keeps the
// bit only when the partition can grow (nothing follows it at once and it does not reach the
// usable end of the disk) or, for an extended partition, shrink (no logical partition takes
// its last sector).
bool KeepsResize(KVPARTITION* r) {
  const bool extended = r->fsClass == FS_EXTENDED;
  uint32_t minimum = 0;
  uint32_t maximum = 0;
  const bool known = GetSizeLimits(r, &minimum, &maximum) == KV_OK;
  if (!extended && (!known || (maximum > minimum && maximum - minimum >= r->cylinderSize)))
    return true;
  const KVDISK* disk = r->disk;
  const uint64_t end = EndOf(r);
  const bool cannotGrow = Covered(disk, end, kOccupiedKinds) || end >= disk->usableSectors;
  if (!extended) return !cannotGrow;
  const bool cannotShrink = r->sectorCount != 0 && Covered(disk, end - 1, FIND_LOGICAL);
  return !(cannotGrow && cannotShrink);
}

uint32_t CopyCandidates(const KVPARTITION* r) {
  uint32_t count = 0;
  MarkCopyCandidates(r, &count);
  return count;
}

}  // namespace

bool IsNeverActiveClass(uint8_t fsClass) {
  return Contains(kNeverActiveClasses, fsClass) || FsClassHas(fsClass, FSC_NEVER_ACTIVE);
}

bool kvMupOption() { return (kvLibFlags & LIB_MUP) != 0; }

bool IsFsUnderstood(uint8_t fsClass) {
  return kvMupOption() || FindFsClass(fsClass) != nullptr;
}

KVRET UpdatePartitionFlags(KVPARTITION* r) {
  if (r == nullptr || r->disk == nullptr) return ERR_BAD_ARGUMENT;
  const KVDISK* disk = r->disk;
  const uint64_t end = EndOf(r);

  if (end > disk->sectorsBelow1024)
    r->flags |= PART_BEYOND_BIOS;
  else
    r->flags &= ~PART_BEYOND_BIOS;

  uint32_t bits = TableBits(r);
  bootman(r);
  // A partition marked as being changed (type 0x3C, or the marker of an operation that did
  // not end) holds a volume half rewritten: only the engine's start finishes or undoes that
  // step, and nothing else writes to it.
  const bool marked = r->fsClass == FS_RECOVERY || (r->flags & PART_MARKER_TYPE);
  if (marked || (disk->flags & (DISK_READ_ONLY | DISK_WRITE_PROTECTED))) {
    // A disk the engine does not write offers information only.
    r->flags = (r->flags & ~AVAIL_MASK) | (bits & AVAIL_INFO);
    return KV_OK;
  }

  if (!WithinUsable(r)) {
    // No file system is written beyond the sectors the engine may use.
    bits &= ~AVAIL_FORMAT;
  } else if ((r->flags & PART_LOGICAL) && disk->extended != nullptr &&
             !WithinUsable(disk->extended)) {
    // The EPBR chain could not be rewritten around it.
    bits &= ~AVAIL_DELETE;
  } else if (AddFileSystemBits(r, &bits) &&
             (IsFsUnderstood(r->fsClass) || r->fsClass == FS_FREE) && CopyCandidates(r) > 0) {
    bits |= AVAIL_COPY;
  }

  if ((bits & AVAIL_MOVE) && !HasMoveRoom(r)) bits &= ~AVAIL_MOVE;

  if (bits & AVAIL_RESIZE) {
    const FS_CLASS* row = FindFsClass(r->fsClass);
    if (row != nullptr && row->resizeRefusal != nullptr && row->resizeRefusal(r) != KV_OK) {
      bits &= ~AVAIL_RESIZE;
    } else if (row != nullptr && row->minimumSectors != nullptr) {
      if (!ResizeDecidedByMinimum(r, *row, &bits)) {
        r->flags = (r->flags & ~AVAIL_MASK) | bits;
        return KV_OK;
      }
    } else if (!KeepsResize(r)) {
      bits &= ~AVAIL_RESIZE;
    }
  }

  if (Contains(kFaultTolerantTypes, r->type)) bits &= ~kFaultTolerantDenied;
  r->flags = (r->flags & ~AVAIL_MASK) | bits;
  return KV_OK;
}

KVRET UpdateDiskPartitionFlags(KVDISK* disk) {
  if (disk == nullptr) return ERR_BAD_ARGUMENT;
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    KVRET ret = UpdatePartitionFlags(p);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

KVRET UpdateAllPartitionFlags() {
  KVDISK* disk = nullptr;
  kvGetFirstDisk(&disk);
  for (int n = 0; disk != nullptr && n < KV_MAX_DISKS; disk = disk->next, ++n) {
    KVRET ret = UpdateDiskPartitionFlags(disk);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

KVRET MarkCopyCandidates(const KVPARTITION* r, uint32_t* count) {
  if (count == nullptr) return ERR_BAD_POINTER;
  *count = 0;
  if (r == nullptr || r->disk == nullptr) return ERR_BAD_ARGUMENT;
  if (r->fsClass == FS_EXTENDED || r->fsClass == FS_EPBR) return KV_OK;

  const bool isFree = r->fsClass == FS_FREE;
  // A copy into primary free space needs an MBR slot of that disk.
  const bool slotForCopy =
      !isFree || IsLogicalPartition(r) || PrimaryCount(r->disk) < kMbrSlots;
  const bool understood = IsFsUnderstood(r->fsClass);

  KVDISK* disk = nullptr;
  kvGetFirstDisk(&disk);
  for (int n = 0; disk != nullptr && n < KV_MAX_DISKS; disk = disk->next, ++n) {
    const bool diskHasSlot = PrimaryCount(disk) < kMbrSlots;
    for (const KVPARTITION* other = disk->firstPartition; other != nullptr; other = other->next) {
      const bool otherFree = other->fsClass == FS_FREE;
      bool candidate = false;
      if (isFree) {
        candidate = slotForCopy && !otherFree && IsFsUnderstood(other->fsClass) &&
                    CopyFitsInto(other, r);
      } else {
        candidate = otherFree && understood && (IsLogicalPartition(other) || diskHasSlot) &&
                    CopyFitsInto(r, other);
      }
      if (candidate) ++*count;
    }
  }
  return KV_OK;
}

bool CopyFitsInto(const KVPARTITION* a, const KVPARTITION* f) {
  if (a == nullptr || f == nullptr || f->disk == nullptr) return false;
  const KVDISK* disk = f->disk;
  const int64_t track = disk->sectorsPerTrack;
  const int64_t cylinder = f->cylinderSize;
  const int64_t need = a->sectorCount;
  int64_t have = f->sectorCount;
  int64_t base = f->firstAlignedSize;   // the copy's first size that ends on a boundary
  int64_t reserve = 0;
  int64_t extra = 0;
  if (have < need) return false;

  // A track the copy cannot use: the first track of the disk (the MBR's), or the track of the
  // EPBR a new logical partition needs.
  auto giveTrack = [&] {
    have -= track;
    reserve += track;
    base -= track;
    return have >= need;
  };
  if (track > f->firstSector && !giveTrack()) return false;
  if (IsLogicalPartition(f)) {
    const bool afterFirstEpbr =
        disk->extended != nullptr &&
        int64_t{f->firstSector} == int64_t{disk->extended->firstSector} + track;
    if (!afterFirstEpbr && !giveTrack()) return false;
  }
  // The boundary after the lost tracks lies one cylinder on.
  if (base < 0 && cylinder > 0) base += (-base + cylinder - 1) / cylinder * cylinder;

  // Between disks, or between primary and logical space, the copy cannot keep its place
  // within a cylinder: it grows to the region's next cylinder boundary.
  if (a->disk != f->disk || IsLogicalPartition(a) != IsLogicalPartition(f)) {
    const int64_t aligned =
        AlignToUnit(static_cast<uint32_t>(base), f->cylinderSize, a->sectorCount, ALIGN_UP);
    if (aligned > have) return false;
    extra = std::max<int64_t>(aligned - need, 0);
  }
  return have - reserve >= need + extra;
}
