// The FAT part of the information record (enInfo): the figures of the volume's description
// and FAT.
#include <new>

#include "engine/enapi.h"
#include "engine/fat/kvfat.h"
#include "engine/fat/fat_class.h"
#include "engine/kvmem.h"

namespace {

constexpr uint32_t kFatDirEntryBytes = 32;

// A 64-bit figure as the record's u32: figures of a sound volume always fit, a damaged one
// must not wrap round.
uint32_t Saturate32(uint64_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}
uint32_t Difference(uint64_t total, uint64_t less) {
  return total > less ? Saturate32(total - less) : 0;
}

// The FAT volume of the record: the attached one while it holds its FAT, else a new one that
// the caller deletes (`*made` is then set).
KVRET OpenFatVolume(KVPARTITION* partition, FAT_VOLUME** volume, bool* made) {
  *made = false;
  FAT_VOLUME* attached = dynamic_cast<FAT_VOLUME*>(partition->volume);
  if (attached != nullptr && attached->Vars() != nullptr &&
      attached->Vars()->entries != nullptr) {
    *volume = attached;
    return KV_OK;
  }
  FAT_VOLUME* fresh = new (std::nothrow) FAT_VOLUME(partition);
  if (fresh == nullptr) return ERR_NO_MEMORY;
  KVRET ret = fresh->Open();
  if (ret != KV_OK) {
    delete fresh;
    return ret;
  }
  *volume = fresh;
  *made = true;
  return KV_OK;
}

void FillFatFigures(const FAT_VARS& vars, PARTITION_INFO_FAT* fat) {
  const uint64_t clusterSectors = vars.sectorsPerCluster;
  const uint64_t freeSectors = uint64_t{vars.CountFreeClusters()} * clusterSectors;
  const uint64_t badSectors = uint64_t{vars.CountBadClusters()} * clusterSectors;
  fat->freeSectors = Saturate32(freeSectors);
  fat->badSectors = Saturate32(badSectors);
  fat->totalSectors = vars.totalSectors;
  fat->usedSectors = Difference(vars.totalSectors, freeSectors + badSectors);
  fat->bytesPerSector = vars.bytesPerSector;
  fat->sectorsPerCluster = static_cast<uint8_t>(vars.sectorsPerCluster);
  fat->fatCount = static_cast<uint8_t>(vars.fatCount);
  fat->sectorsPerFat = static_cast<uint16_t>(vars.sectorsPerFat);
  fat->rootEntries = vars.rootEntries;
  const uint64_t rootBytes = uint64_t{vars.rootEntries} * kFatDirEntryBytes;
  fat->rootSectors = vars.bytesPerSector == 0
                         ? 0
                         : static_cast<uint16_t>((rootBytes + vars.bytesPerSector - 1) /
                                                 vars.bytesPerSector);
  fat->reservedSectors = static_cast<uint16_t>(vars.reservedSectors);
  fat->firstRootSector = vars.RootDirSector();
  fat->firstDataSector = vars.FirstDataSector();
}

}  // namespace

KVRET GetFatInfo(KVPARTITION* partition, PARTITION_INFO* info) {
  if (partition == nullptr || partition->disk == nullptr || info == nullptr)
    return ERR_BAD_ARGUMENT;
  DPRINTF("\nGetFatInfo (%c:) ...", partition->letter);
  FillPositionInfo(partition, info);
  info->kindWord = partition->type;
  FAT_VOLUME* volume = nullptr;
  bool made = false;
  KVRET ret = OpenFatVolume(partition, &volume, &made);
  if (ret == KV_OK) {
    FillFatFigures(*volume->Vars(), &info->fat);
    if (made) delete volume;
  }
  DPRINTF("\nGetFatInfo complete (kvRet == %lu)", static_cast<unsigned long>(ret));
  return ret;
}
