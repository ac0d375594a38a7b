// Resizing a partition through its file-system engine or, for an unformatted or extended
// partition, through its table entry alone; the size range of a partition (the reserve its
// class's row asks for above the used sectors, or the row's own limits); and the type byte of
// an unformatted partition.
#include <algorithm>

#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvapi_internal.h"
#include "engine/kvavail.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvmove_internal.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "engine/volume.h"

namespace {

// A resize's reserve above the used sectors is a sixteenth of them (within the row's bounds).
constexpr uint32_t kReserveDivisor = 16;
constexpr uint32_t kEmptyExtendedMinimum = 1024;
// An unformatted partition under the IFS type keeps room for a fresh HPFS or NTFS volume.
constexpr uint32_t kIfsUnformattedMinimum = 1000;

uint32_t AlignSize(const KVPARTITION* r, uint32_t value) {
  return AlignToUnit(r->firstAlignedSize, r->cylinderSize, value, ALIGN_UP);
}

// The size of a file system with `used` sectors and the reserve above them, within the count
// (a count whose end is off the cylinder grid is not rounded up past itself).
uint32_t MinimumWithReserve(const KVPARTITION* r, uint32_t reserve) {
  const uint64_t minimum = std::min<uint64_t>(uint64_t{r->usedSectors} + reserve, r->sectorCount);
  return std::min(AlignSize(r, static_cast<uint32_t>(minimum)), r->sectorCount);
}

// Where the extended partition's last logical partition or EPBR link ends.
uint32_t ExtendedInUse(const KVPARTITION* extended) {
  uint64_t end = extended->firstSector;
  for (const KVPARTITION* p = extended->next; p != nullptr && (p->flags & PART_LOGICAL);
       p = p->next) {
    if (p->fsClass != FS_FREE) end = std::max(end, kvmove::EndOf(p));
  }
  return static_cast<uint32_t>(end - extended->firstSector);
}

bool HoldsLogical(const KVPARTITION* extended) {
  for (const KVPARTITION* p = extended->next; p != nullptr && (p->flags & PART_LOGICAL);
       p = p->next)
    if (PartitionKind(p) == FIND_LOGICAL) return true;
  return false;
}

KVRET UnformattedFreeSectors(KVPARTITION* partition, uint32_t* freeSectors) {
  *freeSectors = partition->sectorCount;
  return KV_OK;
}

KVRET ResizeByClass(KVPARTITION* record, uint32_t count, uint32_t options) {
  if (record->fsClass == FS_EXTENDED) return kvSetPartitionSize(record, count);
  const FS_CLASS* row = FindFsClass(record->fsClass);
  if (row == nullptr || row->resize == nullptr) return ERR_NOT_SUPPORTED_FOR_FS;
  return row->resize(record, count, options);
}

}  // namespace

KVRET ResizeUnformatted(KVPARTITION* record, uint32_t count, uint32_t) {
  KVRET ret = kvCheckUnformatted(record);
  if (ret == KV_OK) ret = kvSetPartitionSize(record, count);
  if (ret == KV_OK) {
    record->freeSectors = count;
    record->usedSectors = 0;
    ret = UpdateUnformatted(record);
  }
  return ret;
}

KVRET UnformattedSizeLimits(KVPARTITION* record, uint32_t* low, uint32_t*) {
  const uint32_t ifsMinimum = enUnformattedMinimum(record->type);
  *low = ifsMinimum != 0 ? AlignSize(record, ifsMinimum) : record->firstAlignedSize;
  return KV_OK;
}

// What an unformatted partition holds is not known: its volume carries every sector, and
// its size changes through its table entry alone.
extern const FS_CLASS kUnformattedClass = {
    .fsClass = FS_UNFORMATTED,
    .volumeName = "VOLUME_BASE",
    .traits = FSC_COPY_GROWS,
    .makeVolume = MakeVolumeOf<VOLUME_BASE>,
    .freeSectors = UnformattedFreeSectors,
    .resize = ResizeUnformatted,
    .sizeLimits = UnformattedSizeLimits,
};

uint32_t enReserveSectors(uint8_t fsClass, uint32_t used, uint32_t free, uint32_t fileCount,
                        bool plan) {
  const FS_CLASS* row = FindFsClass(fsClass);
  if (row == nullptr || row->reserveFloor == 0) return 0;
  uint64_t reserve = std::min(used / kReserveDivisor, free);
  if (row->reservePerFile != 0)
    reserve = std::min<uint64_t>(reserve, uint64_t{row->reservePerFile} * fileCount);
  return static_cast<uint32_t>(
      std::max<uint64_t>(reserve, plan ? row->planReserveFloor : row->reserveFloor));
}

uint32_t enUnformattedMinimum(uint8_t type) {
  return UnhiddenType(type) == MBR_TYPE_IFS ? kIfsUnformattedMinimum : 0;
}


KVRET GetSizeLimits(KVPARTITION* record, uint32_t* minimum, uint32_t* maximum) {
  if (record == nullptr || record->disk == nullptr || minimum == nullptr || maximum == nullptr)
    return ERR_BAD_ARGUMENT;
  const KVDISK* disk = record->disk;
  uint32_t high = record->room;
  if (record->room > record->sectorCount && disk->usableSectors >= record->firstSector)
    high = std::min(high, disk->usableSectors - record->firstSector);
  uint32_t low = 0;
  if (record->fsClass == FS_EXTENDED) {
    if (!HoldsLogical(record)) low = AlignSize(record, kEmptyExtendedMinimum);
    else if (record->freeSectors == 0) low = record->sectorCount;
    else low = ExtendedInUse(record);
  } else {
    const FS_CLASS* row = FindFsClass(record->fsClass);
    const uint32_t reserve = enReserveSectors(record->fsClass, record->usedSectors,
                                            record->freeSectors, record->fileCount, false);
    if (reserve != 0) {
      low = MinimumWithReserve(record, reserve);
    } else {
      if (row == nullptr || row->sizeLimits == nullptr) return ERR_NOT_SUPPORTED_FOR_FS;
      KVRET ret = row->sizeLimits(record, &low, &high);
      if (ret != KV_OK) return ret;
    }
  }
  *minimum = low;
  *maximum = high;
  return KV_OK;
}

KVRET UpdateUnformatted(KVPARTITION* record) {
  if (record == nullptr || record->disk == nullptr) return ERR_BAD_ARGUMENT;
  if (record->fsClass != FS_UNFORMATTED) return KV_OK;
  DPRINTF("\nUpdateUnformatted ...");
  const uint32_t count = record->sectorCount;
  const bool beyond = !IsLogicalPartition(record) &&
                      kvmove::EndsBeyondBios(record->disk, record->firstSector, count);
  uint8_t type = TypeByteFor(FS_UNFORMATTED, count, TYPE_PLACE{beyond, true});
  type = MakeHiddenType(type, IsHiddenType(record->type));
  KVRET ret = KV_OK;
  if (type != record->type) {
    ret = kvSetPartitionType(record, type, FS_UNFORMATTED);
    UpdatePartitionFlags(record);
    if (ret == KV_OK && kvapi::IsPrimaryOfFirstDisk(record)) ret = RemoveNavsysFiles(record);
  }
  return kvapi::Complete("UpdateUnformatted", ret);
}

KVRET kvResize(KVPARTITION* record, uint32_t newCount, uint32_t options, uint32_t* changed) {
  if (record == nullptr || record->disk == nullptr) return ERR_BAD_ARGUMENT;
  if (!(record->flags & PART_LOCKED)) return ERR_LOCK_VIOLATION;
  if (changed != nullptr) *changed = 0;
  // A file system that resizes through enResize (FAT) is refused here.
  const FS_CLASS* row = FindFsClass(record->fsClass);
  if (row != nullptr && row->resize == nullptr) return ERR_NOT_SUPPORTED_FOR_FS;
  DPRINTF("kvResize: Resize %s from %lu to %lu\n", kvDescribePartition(record),
          static_cast<unsigned long>(record->sectorCount), static_cast<unsigned long>(newCount));

  uint32_t low = 0;
  uint32_t high = 0;
  KVRET ret = GetSizeLimits(record, &low, &high);
  if (ret != KV_OK) return ret;
  const uint32_t cylinder = record->cylinderSize;
  uint64_t count = AlignToUnit(record->firstAlignedSize, cylinder, newCount, ALIGN_NEAREST);
  while (cylinder != 0 && count < low) count += cylinder;
  // A minimum off the grid is the present size: a request below it changes nothing.
  if (count > low && low == record->sectorCount && newCount <= low) count = low;
  while (cylinder != 0 && count > high && count > cylinder) count -= cylinder;
  if (count == record->sectorCount) {
    DPRINTF("kvResize: ulNumSects == pi->NumSects\n");
    return ERR_NO_CHANGE;
  }
  if (count == 0 || count > UINT32_MAX) return ERR_BAD_ARGUMENT;

  ret = ResizeByClass(record, static_cast<uint32_t>(count), options);
  if (ret == KV_OK && kvapi::IsPrimaryOfFirstDisk(record)) ret = RemoveNavsysFiles(record);
  if (ret == KV_OK && record->fsClass != FS_UNFORMATTED && record->fsClass != FS_EXTENDED)
    kvGetPartitionUsage(record);
  UpdatePartitionFlags(record);
  return ret;
}
