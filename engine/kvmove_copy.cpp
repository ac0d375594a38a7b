// Copying a partition into free space, on the same disk or another: the place and type of the
// copy, its data (through the copy core), its serial number and geometry, its check, and the
// activation rule between disks.
//
// Phases: plan (place, size, type); create (the new entry, holding the marker type); carry
// (kvCopyVolumeData); adapt (class, serial, geometry); check; unmark (the real type, written
// last).  A failure in any phase deletes the new partition; the source is only read.
#include <cstddef>
#include <memory>

#include "engine/boot_services.h"
#include "engine/enapi.h"
#include "engine/dos_boot.h"
#include "engine/fs_class.h"
#include "engine/fs_services.h"
#include "engine/kvavail.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvmove_internal.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"
#include "engine/mbr_types.h"
#include "engine/progress.h"

namespace {

// Boot-sector fields a copy rewrites.
constexpr size_t kSectorsPerTrackOffset = offsetof(DOS_BPB, sectorsPerTrack);   // 0x18
constexpr size_t kHeadsOffset = offsetof(DOS_BPB, heads);                        // 0x1A

// Progress of a copy.
constexpr uint32_t kCreatedPercent = 5;
constexpr uint32_t kCheckedPercent = 10;
constexpr uint32_t kGrowPercent = 80;

// Types that follow the copy beyond the BIOS limit.
struct TypeChange {
  uint8_t from;
  uint8_t to;
};
constexpr TypeChange kBeyondBiosTypes[] = {{0x05, 0x0F}, {0x06, 0x0E}, {0x0B, 0x0C},
                                           {0x14, 0x1E}, {0x16, 0x1E}, {0x1B, 0x1C}};
// A visible primary partition of one of these types makes a primary copy hidden.
constexpr uint8_t kVisibleDosTypes[] = {0x01, 0x04, 0x06, 0x0E, 0x0B, 0x0C};

bool HasBootSectorGeometry(uint8_t fsClass) { return FsClassHas(fsClass, FSC_BOOT_GEOMETRY); }

bool TakesNewSerial(uint8_t fsClass) { return FsClassHas(fsClass, FSC_NEW_SERIAL); }

bool HasSignature(const uint8_t* sector) {
  return GetLe16(sector + MBR_SIGNATURE_OFFSET) == MBR_SIGNATURE;
}

// The sector that holds a copy of the boot sector, as the class's row finds it (FAT32's
// backup, NTFS's at the end or in the middle).  0 when there is none.
uint32_t BackupBootSector(KVHANDLE handle, const uint8_t* boot, uint8_t fsClass, uint32_t count,
                          uint8_t* scratch) {
  const FS_CLASS* row = FindFsClass(fsClass);
  if (row == nullptr || row->backupBootSector == nullptr) return 0;
  return row->backupBootSector(handle, boot, count, scratch);
}

// Applies `patch` to the boot sector and to its backup, so that checkers find the two equal.
template <typename Patch>
KVRET PatchBootSectors(KVHANDLE handle, uint8_t fsClass, uint32_t count, Patch patch) {
  uint8_t* boot = kvGetSectorBuffer();
  uint8_t* scratch = kvGetSectorBuffer();
  KVRET ret = boot != nullptr && scratch != nullptr ? KV_OK : ERR_NO_MEMORY;
  if (ret == KV_OK) ret = kvLogRead(handle, 0, boot, 1);
  uint32_t backup = 0;
  if (ret == KV_OK) {
    backup = BackupBootSector(handle, boot, fsClass, count, scratch);
    patch(boot);
    ret = kvLogWrite(handle, 0, boot, 1);
  }
  if (ret == KV_OK && backup != 0) {
    ret = kvLogRead(handle, backup, scratch, 1);
    if (ret == KV_OK && HasSignature(scratch)) {
      patch(scratch);
      ret = kvLogWrite(handle, backup, scratch, 1);
    }
  }
  kvFreeSectorBuffer(&boot);
  kvFreeSectorBuffer(&scratch);
  return ret;
}

uint8_t TypeOfCopy(const KVPARTITION* source, const KVDISK* target, uint32_t first,
                   uint32_t count, bool logical) {
  uint8_t type = source->type;
  if (!logical && kvmove::EndsBeyondBios(target, first, count)) {
    for (const TypeChange& c : kBeyondBiosTypes)
      if (type == c.from) type = c.to;
  }
  if (!logical) {
    for (const KVPARTITION* p = target->firstPartition; p != nullptr; p = p->next) {
      if (PartitionKind(p) != FIND_PRIMARY) continue;
      for (uint8_t dos : kVisibleDosTypes)
        if (p->type == dos) return MakeHiddenType(type, true);
    }
  }
  return type;
}

bool HasActivePrimary(const KVDISK* disk) {
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (PartitionKind(p) == FIND_PRIMARY && (p->flags & PART_ACTIVE)) return true;
  return false;
}

// The check of the copy: a class without a check, or whose check is not built yet, passes.
KVRET CheckCopy(KVPARTITION* copy) {
  kvmove::ResetErrors();
  KVRET ret = enCheck(copy, 0);
  if (ret == ERR_NOT_SUPPORTED_FOR_FS && IsFsUnderstood(copy->fsClass)) return KV_OK;
  if (ret == ERR_FS_NOT_SUPPORTED) {
    DPRINTF("kvCopyPartition: no check of %s is built yet; the copy is not checked\n",
            kvDescribePartition(copy));
    return KV_OK;
  }
  return ret;
}

// Classes whose copy grows to its target size through the resize operations (an HPFS copy
// keeps the size of its source).
bool GrowsByResize(uint8_t fsClass) {
  return fsClass == FS_EXTENDED || FsClassHas(fsClass, FSC_COPY_GROWS);
}

// The copy grown to `size` sectors by enResize, with the limits set to that size; a FAT copy
// keeps its cluster size, FAT type and root.  A FAT size the limits do not offer with that
// cluster size leaves the copy as large as its source.
KVRET GrowCopy(KVPARTITION* copy, uint32_t size, uint32_t options) {
  // A volume whose own structures keep it from being resized stays as large as its source.
  const FS_CLASS* row = FindFsClass(copy->fsClass);
  if (row != nullptr && row->resizeRefusal != nullptr && row->resizeRefusal(copy) != KV_OK) {
    DPRINTF("kvCopyPartition: the copy keeps %lu sectors (its volume is not resized)\n",
            static_cast<unsigned long>(copy->sectorCount));
    return KV_OK;
  }
  PARTITION_LIMITS* raw = nullptr;
  KVRET ret = enGetResizeLimits(copy, &raw, 0);
  if (ret != KV_OK) return ret;
  std::unique_ptr<PARTITION_LIMITS> limits(raw);
  limits->SetNewStartSize(copy->firstSector, size);
  if (auto* fat = dynamic_cast<FAT_LIMITS*>(limits.get())) {
    fat->SetNewFatParams(fat->CurrentClusterSize(), fat->InitialFatType(),
                         fat->OriginalRootEntries());
    if (!fat->IsOffered()) {
      DPRINTF("kvCopyPartition: the copy keeps %lu sectors (%lu not offered)\n",
              static_cast<unsigned long>(copy->sectorCount), static_cast<unsigned long>(size));
      return KV_OK;
    }
  }
  return enResize(copy, limits.get(), options);
}

// The copy takes what it now holds from the source.
void TakeOverSource(KVPARTITION* copy, const KVPARTITION* source) {
  copy->fsClass = source->fsClass;
  copy->usedSectors = source->usedSectors;
  copy->freeSectors = source->freeSectors;
  copy->fileCount = source->fileCount;
  for (int i = 0; i < KV_LABEL_SIZE; ++i) copy->label[i] = source->label[i];
  copy->letter = NO_LETTER;
  copy->flags &= ~PART_CONSISTENT;
}

// Geometry and serial number of the copy's boot sector(s).
KVRET AdaptBootSector(KVPARTITION* copy, const KVPARTITION* source) {
  KVHANDLE handle = 0;
  KVRET ret = kvLogOpen(copy, &handle);
  if (ret != KV_OK) return ret;
  const KVDISK* disk = copy->disk;
  if (disk != source->disk && HasBootSectorGeometry(copy->fsClass)) {
    ret = PatchBootSectors(handle, copy->fsClass, copy->sectorCount, [disk](uint8_t* boot) {
      PutLe16(boot + kSectorsPerTrackOffset, disk->sectorsPerTrack);
      PutLe16(boot + kHeadsOffset, disk->heads);
    });
  }
  if (ret == KV_OK && TakesNewSerial(copy->fsClass)) {
    const uint32_t serial = GenerateVolumeSerial();
    ret = kvWriteCopySerial(handle, serial, copy->fsClass, copy->sectorCount);
    if (ret == KV_OK) copy->serial = serial;
  }
  kvLogClose(handle);
  return ret;
}

class Copier {
 public:
  Copier(KVPARTITION* source, KVPARTITION* freeSpace, uint32_t offset, uint32_t options)
      : s_(source), freeSpace_(freeSpace), offset_(offset), options_(options),
        target_(freeSpace->disk) {}
  ~Copier();
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;

  KVRET Run();

 private:
  KVRET Plan();
  uint8_t MbrSlot() const;
  KVRET CheckSource(PROGRESS& level);
  KVRET Create(PROGRESS& level);
  KVRET CarryData(PROGRESS& level);
  KVRET Finish(PROGRESS& level);

  KVPARTITION* s_;
  KVPARTITION* freeSpace_;   // released when the copy is created
  uint32_t offset_;
  uint32_t options_;
  KVDISK* target_;
  KVHANDLE handle_ = 0;
  bool open_ = false;
  bool lockedHere_ = false;
  bool logical_ = false;
  uint32_t first_ = 0;       // where the copy's area starts (its EPBR, for a logical copy)
  uint32_t size_ = 0;
  uint8_t type_ = 0;
  KVPARTITION* copy_ = nullptr;
};

Copier::~Copier() {
  if (lockedHere_) kvLogUnlock(handle_, 0);
  if (open_) kvLogClose(handle_);
}

KVRET Copier::Plan() {
  const KVPARTITION* f = freeSpace_;
  logical_ = (f->flags & PART_LOGICAL) != 0;
  const uint32_t track = target_->sectorsPerTrack;
  const uint32_t cylinder = f->cylinderSize;
  uint64_t size = s_->sectorCount;
  if (logical_ && (f->firstAlignedSize == cylinder || offset_ != 0)) size += track;
  uint32_t base = offset_ == 0 ? f->firstAlignedSize : cylinder;
  uint64_t first = uint64_t{f->firstSector} + offset_;
  if (first < track) {
    first = track;
    base = cylinder - track;
  }
  if (first > UINT32_MAX) return ERR_COPY_NO_ROOM;
  first = AlignEndToUnit(base, cylinder, static_cast<uint32_t>(first), ALIGN_UP);
  if (s_->fsClass == FS_BOOT_MANAGER && cylinder != 0) {
    // The boot manager fills whole cylinders of its disk.
    const uint64_t end = first + size;
    size = (end + cylinder - 1) / cylinder * cylinder - first;
  }
  if (kvmove::EndOf(f) < first + size) {
    DPRINTF("kvCopyPartition: Free space is too small to copy the partition\n");
    return ERR_COPY_NO_ROOM;
  }
  first_ = static_cast<uint32_t>(first);
  size_ = static_cast<uint32_t>(size);
  type_ = TypeOfCopy(s_, target_, first_, size_, logical_);
  return KV_OK;
}

// The MBR entry a primary copy asks for: on another disk the source's own.
uint8_t Copier::MbrSlot() const {
  const bool otherDisk = target_ != s_->disk;
  return otherDisk && PartitionKind(s_) == FIND_PRIMARY ? s_->entryIndex : 0;
}

// The check of the source, before anything is written: a source the check refuses (or whose
// file system the engine does not know) leaves the target free space as it was.
KVRET Copier::CheckSource(PROGRESS& level) {
  if (s_->fsClass == FS_BOOT_MANAGER || s_->fsClass == FS_EXTENDED) return KV_OK;
  if ((options_ & COPY_OPT_SOURCE_CHECKED) && (s_->flags & PART_CONSISTENT)) return KV_OK;
  level.SetRange(0, kCreatedPercent);
  kvmove::ResetErrors();
  KVRET ret = kvCheckBeforeMove(s_);
  level.SetRange(0, kvmove::kFull);
  return ret;
}

// The new entry: the extended partition as it is, anything else under the marker type until
// its data is complete.
KVRET Copier::Create(PROGRESS& level) {
  const uint8_t slot = MbrSlot();
  const bool extended = s_->fsClass == FS_EXTENDED;
  KVPARTITION* created = nullptr;
  KVRET ret = kvCreatePartition(target_, extended ? type_ : MOVE_MARKER_TYPE, first_, size_, slot,
                                &created);
  freeSpace_ = nullptr;   // the free-space records went with the creation
  if (ret != KV_OK) return ret;
  if (extended) {
    copy_ = created;
  } else {
    copy_ = FindPartition(target_->firstPartition, first_, first_ + size_ - 1,
                          FIND_PRIMARY | FIND_LOGICAL);
    if (copy_ == nullptr) {
      DPRINTF("kvCopyPartition: Unable to find partition starting at %d\n",
              static_cast<int>(first_));
      return ERR_COPY_NOT_CREATED;
    }
  }
  // The copy's structures are written in the source's sector size from the carry on (the
  // volume's sectors of more than 512 bytes among them).
  copy_->bytesPerSector = s_->bytesPerSector;
  copy_->sectorsPerFsSector = s_->sectorsPerFsSector;
  return level.Update(kCreatedPercent, 0);
}

KVRET Copier::CarryData(PROGRESS& level) {
  int32_t state = MOVE_STATE_SETTLED;
  kvSavePosition(copy_);
  kvSavePosition(s_);
  if (s_->fsClass == FS_BOOT_MANAGER) {
    level.SetRange(kCheckedPercent, kvmove::kDataWindowEnd);
    return kvCopyVolumeData(copy_, s_, &state, options_, COPY_MODE_COPY);
  }
  KVRET ret = KV_OK;
  const uint32_t grown = (options_ & COPY_OPT_KEEP_SIZE)
                             ? copy_->sectorCount
                             : AlignToUnit(copy_->firstAlignedSize, copy_->cylinderSize,
                                           copy_->sectorCount, ALIGN_UP);
  level.SetRange(kCheckedPercent,
                 grown == copy_->sectorCount ? kvmove::kDataWindowEnd : kGrowPercent);
  ret = kvCopyVolumeData(copy_, s_, &state, options_, COPY_MODE_COPY);
  if (ret != KV_OK) return ret;

  TakeOverSource(copy_, s_);
  ret = AdaptBootSector(copy_, s_);
  KVRET space = ComputeFreeSpace(target_);
  if (ret == KV_OK) ret = space;
  UpdateDiskPartitionFlags(target_);
  if (ret != KV_OK) return ret;

  if (grown != copy_->sectorCount && GrowsByResize(copy_->fsClass)) {
    // The resize checks the copy before and after.
    level.SetRange(kGrowPercent, kvmove::kDataWindowEnd);
    return GrowCopy(copy_, grown, options_ & ENOPT_TEST_BAD_SECTORS);
  }
  if (!(options_ & COPY_OPT_NO_CHECK)) ret = CheckCopy(copy_);
  return ret;
}

// The real type goes into the entry last; the boot references and the activation follow.
KVRET Copier::Finish(PROGRESS& level) {
  KVRET ret = KV_OK;
  if (s_->fsClass != FS_EXTENDED) {
    ret = kvSetPartitionType(copy_, type_, s_->fsClass);
    if (ret == KV_OK && copy_->fsClass == FS_UNFORMATTED) ret = UpdateUnformatted(copy_);
  }
  if (ret != KV_OK) return ret;
  kvCheckRestartNeeded(OSOP_COPY, s_);
  if (!(options_ & COPY_OPT_NO_BOOT_REFERENCES))
    ret = UpdateBootReferences(BOOTREF_CREATED, copy_);
  if (ret != KV_OK) return ret;
  if (PartitionKind(s_) == FIND_PRIMARY && (s_->flags & PART_ACTIVE) && target_ != s_->disk &&
      PartitionKind(copy_) == FIND_PRIMARY && !HasActivePrimary(target_)) {
    ret = kvWriteTableEntry(target_, copy_->tableSector, copy_->entryIndex, copy_->firstSector,
                            static_cast<uint32_t>(kvmove::EndOf(copy_) - 1), MBR_BOOT_ACTIVE,
                            copy_->type);
    if (ret == KV_OK) copy_->flags |= PART_ACTIVE;
  }
  if (ret == KV_OK) {
    level.Update(kvmove::kFull, 0);
    level.Finish();
  }
  return ret;
}

KVRET Copier::Run() {
  if (s_->fsClass == FS_EXTENDED && (target_ == s_->disk || target_->extended != nullptr)) {
    DPRINTF("kvCopyPartition: Attempted to create a second extended partition\n");
    return ERR_SECOND_EXTENDED;
  }
  KVRET ret = kvLogOpen(s_, &handle_);
  if (ret != KV_OK) return ret;
  open_ = true;
  if (!(s_->flags & PART_LOCKED)) {
    ret = kvLogLock(handle_);
    if (ret != KV_OK) return ret;
    lockedHere_ = true;
  }
  ret = Plan();
  if (ret != KV_OK) return ret;

  // A primary copy needs a free MBR entry: without one it is refused before the source is
  // checked, as the table editor would refuse it.
  if (!logical_ && FindFreeMbrSlot(target_, MbrSlot()) == NO_ENTRY) return ERR_NO_MBR_SLOT;

  PROGRESS level(PROGRESS_CAN_CANCEL);
  ret = CheckSource(level);
  if (ret == KV_OK) ret = Create(level);
  if (ret == KV_OK && s_->fsClass != FS_EXTENDED) ret = CarryData(level);
  if (ret == KV_OK) ret = Finish(level);
  if (ret != KV_OK && copy_ != nullptr) {
    DPRINTF("kvCopyPartition: the copy is deleted again (%lu)\n", static_cast<unsigned long>(ret));
    kvDeletePartition(copy_);
    copy_ = nullptr;
    ComputeFreeSpace(target_);
    UpdateAllPartitionFlags();
  }
  return ret;
}

}  // namespace

KVRET kvWriteCopySerial(KVHANDLE handle, uint32_t serial, uint8_t fsClass, uint32_t count) {
  const FS_CLASS* row = FindFsClass(fsClass);
  if (row == nullptr || row->putSerial == nullptr) return KV_OK;
  return PatchBootSectors(handle, fsClass, count,
                          [serial, row](uint8_t* boot) { row->putSerial(boot, serial); });
}

KVRET kvCopyPartition(KVPARTITION* source, KVPARTITION* freeSpace, uint32_t offset,
                      uint32_t options) {
  if (source == nullptr || freeSpace == nullptr || source->disk == nullptr ||
      freeSpace->disk == nullptr || freeSpace->fsClass != FS_FREE)
    return ERR_BAD_ARGUMENT;
  const int kind = PartitionKind(source);
  if (kind == FIND_FREE || kind == FIND_EPBR_LINK || source->fsClass == FS_BAD_TABLE)
    return ERR_BAD_ARGUMENT;
  Copier copier(source, freeSpace, offset, options);
  return copier.Run();
}
