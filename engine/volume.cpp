// Volumes: the base class, the factory and the used and free sector counts of a record.
#include "engine/volume.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/badsect.h"
#include "engine/fs_class.h"
#include "engine/kvmem.h"
#include "engine/mbr_ondisk.h"
#include "engine/state_map.h"

namespace {

// The boot-sector field the base hidden-sectors operation rewrites: the u32 count of sectors
// before the file system (before the partition, or before the EPBR for a logical one).
constexpr size_t kBootHiddenSectorsOffset = 0x1C;

constexpr uint8_t kAllUnitsUsed = 0xFF;
constexpr uint32_t kHpfsReserveDivisor = 50;
constexpr uint32_t kHpfsReserveLimit = 4096;
// kvGetPartitionUsage: codes above this one say the file system could not be read.
constexpr KVRET kLastUsageCodeOfReadableVolume = 499;

}  // namespace

// ---- VOLUME_BASE ---------------------------------------------------------------------------

VOLUME_BASE::VOLUME_BASE(KVPARTITION* partition) {
  if (partition == nullptr || partition->volume != nullptr) return;   // not valid
  Attach(partition);
  valid_ = 1;
}

VOLUME_BASE::~VOLUME_BASE() {
  if (handle_ != VOLUME_NO_HANDLE) kvLogClose(handle_);
  FreeUsedMap();
  Detach();
}

void VOLUME_BASE::FreeUsedMap() {
  delete usedMap_;
  usedMap_ = nullptr;
}

void VOLUME_BASE::Detach() {
  if (partition_ != nullptr && partition_->volume == this) partition_->volume = nullptr;
}

KVRET VOLUME_BASE::Attach(KVPARTITION* partition) {
  if (handle_ != VOLUME_NO_HANDLE) kvLogClose(handle_);
  handle_ = VOLUME_NO_HANDLE;
  locked_ = 0;
  Detach();
  partition_ = partition;
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  partition->volume = this;
  KVHANDLE handle = VOLUME_NO_HANDLE;
  KVRET ret = kvLogOpen(partition, &handle);
  if (ret == KV_OK) handle_ = handle;
  return ret;
}

KVRET VOLUME_BASE::Lock() {
  KVRET ret = kvLogLock(handle_);
  if (ret == KV_OK) locked_ = 1;
  return ret;
}

KVRET VOLUME_BASE::Unlock(uint32_t option) {
  if (!locked_) return KV_OK;
  locked_ = 0;
  return kvLogUnlock(handle_, option);
}

KVRET VOLUME_BASE::Open() { return valid_ ? KV_OK : ERR_VOLUME_IN_USE; }

KVRET VOLUME_BASE::Close() {
  FreeUsedMap();
  Detach();
  return KV_OK;
}

KVRET VOLUME_BASE::AddBadSectors(BAD_SECT_LIST*) { return KV_OK; }

KVRET VOLUME_BASE::ClearBadSectors() { return KV_OK; }

KVRET VOLUME_BASE::GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount,
                              uint32_t, uint32_t* extraUnitCount) {
  if (map == nullptr || unitSectors == nullptr || unitCount == nullptr) return ERR_BAD_POINTER;
  *map = nullptr;
  if (partition_ == nullptr) return ERR_VOLUME_IN_USE;
  // Every sector counts as used: what an unformatted or unrecognised partition holds is not
  // known, so all of it is carried.
  const uint32_t units = partition_->saved.sectorCount;
  *unitCount = units;
  if (extraUnitCount != nullptr) *extraUnitCount = units;

  FreeUsedMap();
  STATE_MAP* used = new (std::nothrow) STATE_MAP;
  if (used == nullptr) return ERR_NO_MEMORY;
  if (used->Allocate(units) != KV_OK) {
    delete used;
    return ERR_NO_MEMORY;
  }
  std::memset(used->Bytes(), kAllUnitsUsed, used->ByteCount());
  usedMap_ = used;
  *map = used;
  *unitSectors = 1;
  return KV_OK;
}

KVRET VOLUME_BASE::GetUsedMapForTarget(STATE_MAP** map, BAD_SECT_LIST* targetBad,
                                       KVPARTITION*, uint32_t* unitSectors,
                                       uint32_t* unitCount) {
  // Every unit is used, so any bad sector in the target lies under data.
  if (targetBad != nullptr && targetBad->Count() > 0) {
    if (map != nullptr) *map = nullptr;
    return ERR_BAD_SECTOR_IN_AREA;
  }
  return GetUsedMap(map, unitSectors, unitCount, USED_MAP_MODE_TARGET, nullptr);
}

KVRET VOLUME_BASE::ReplaceBadSectors(BAD_SECT_LIST*) { return KV_OK; }

KVRET VOLUME_BASE::SetHiddenSectors() {
  if (partition_ == nullptr) return ERR_VOLUME_IN_USE;
  if (partition_->fsClass == FS_EXTENDED) return KV_OK;
  uint8_t* sector = kvGetSectorBuffer();
  if (sector == nullptr) return ERR_NO_MEMORY;
  KVRET ret = kvLogRead(handle_, 0, sector, 1);
  if (ret == KV_OK) {
    // A logical partition's boot sector counts from its EPBR, one track before it.
    const uint32_t hidden = IsLogicalPartition(partition_) ? partition_->disk->sectorsPerTrack
                                                           : partition_->firstSector;
    PutLe32(sector + kBootHiddenSectorsOffset, hidden);
    ret = kvLogWrite(handle_, 0, sector, 1);
  }
  kvFreeSectorBuffer(&sector);
  return ret;
}

KVRET VOLUME_BASE::SetSerialNumber(uint32_t) { return KV_OK; }

KVRET VOLUME_BASE::GetVolumeLabel(char* label) {
  if (label == nullptr) return ERR_BAD_POINTER;
  label[0] = '\0';
  return KV_OK;
}

KVRET VOLUME_BASE::SetGeometry(int16_t, int16_t) { return KV_OK; }

KVRET VOLUME_BASE::GetBadSectors(BAD_SECT_LIST*) { return KV_OK; }

KVRET VOLUME_BASE::NameLostData(const uint32_t*, int32_t, KVERROR*) { return KV_OK; }

void kvLogLostStructure(uint32_t sector, const char* what) {
  DPRINTF("Lost data: sector %lu of the file system's structures (%s)\n",
          static_cast<unsigned long>(sector), what);
}

// ---- The factory and the usage counts -----------------------------------------------------

KVRET kvCreateVolume(KVPARTITION* partition, uint32_t* flags, VOLUME_BASE** volume) {
  if (volume == nullptr) return ERR_BAD_POINTER;
  *volume = nullptr;
  if (partition == nullptr) return ERR_BAD_ARGUMENT;

  const FS_CLASS* known = FindFsClass(partition->fsClass);
  VOLUME_BASE* (*make)(KVPARTITION*) = MakeVolumeOf<VOLUME_BASE>;
  if (known != nullptr) {
    if (known->makeVolume == nullptr) {
      DPRINTF("kvCreateVolume: no %s for file-system class %u\n", known->volumeName,
              static_cast<unsigned>(partition->fsClass));
      return ERR_FS_NOT_SUPPORTED;
    }
    make = known->makeVolume;
  }
  VOLUME_BASE* made = make(partition);
  if (made == nullptr) return ERR_NO_MEMORY;
  KVRET ret = made->Open();
  if (ret != KV_OK) {
    delete made;
    return ret;
  }
  if (known == nullptr && flags != nullptr) *flags |= VOLUME_FLAG_UNRECOGNISED;
  *volume = made;
  return KV_OK;
}

uint32_t HpfsReservedSectors(uint32_t totalSectors) {
  return std::min(totalSectors / kHpfsReserveDivisor, kHpfsReserveLimit);
}

KVRET kvGetPartitionUsage(KVPARTITION* partition) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  KVHANDLE handle = VOLUME_NO_HANDLE;
  KVRET ret = kvLogOpen(partition, &handle);
  if (ret != KV_OK) return ret;

  const FS_CLASS* known = FindFsClass(partition->fsClass);
  uint32_t freeSectors = 0;
  if (known == nullptr)
    ret = ERR_UNKNOWN_FS;
  else if (known->freeSectors == nullptr)
    ret = ERR_FS_NOT_SUPPORTED;
  else
    ret = known->freeSectors(partition, &freeSectors);

  const uint32_t size = partition->sectorCount;
  if (ret == KV_OK) {
    // A damaged file system may claim more free space than the partition holds.
    partition->freeSectors = std::min(freeSectors, size);
    partition->usedSectors = size - partition->freeSectors;
  } else if (ret > kLastUsageCodeOfReadableVolume && ret != ERR_FS_NOT_SUPPORTED) {
    // (A file system whose engine is not built here says nothing about the volume itself.)
    partition->flags |= PART_UNREADABLE;
    partition->freeSectors = 0;
    partition->usedSectors = size;
  }
  kvLogClose(handle);
  return ret;
}
