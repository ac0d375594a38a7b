// The FAT figures the disk model asks for: the layout of a planned volume, the present
// volume's figures and its size tables.
#include <memory>
#include <new>

#include "engine/enapi.h"
#include "engine/fat/clustsiz.h"
#include "engine/fat/kvfat.h"
#include "engine/kvlimits.h"

void enFatLayout(uint32_t reservedSectors, uint32_t totalSectors, uint32_t sectorsPerCluster,
                 uint32_t fatCount, uint32_t rootEntries, bool fat32, FAT_LAYOUT* layout) {
  FatComputeLayout(reservedSectors, FAT_MIN_SECTOR_SIZE, totalSectors, sectorsPerCluster, 0,
                   fatCount, rootEntries, fat32, layout);
}

KVRET enFatFigures(KVPARTITION* partition, FAT_FIGURES* figures) {
  // The volume attached to the record while it holds its FAT, else one of our own.
  FAT_VOLUME* volume = dynamic_cast<FAT_VOLUME*>(partition->volume);
  std::unique_ptr<FAT_VOLUME> own;
  if (volume == nullptr || volume->Vars() == nullptr) {
    own.reset(new (std::nothrow) FAT_VOLUME(partition));
    if (own == nullptr) return ERR_NO_MEMORY;
    const KVRET ret = own->Open();
    if (ret != KV_OK) return ret;
    volume = own.get();
  }
  const FAT_VARS& v = *volume->Vars();
  figures->fatType = v.fatType;
  figures->bytesPerSector = v.bytesPerSector;
  figures->sectorsPerCluster = v.sectorsPerCluster;
  figures->rootEntries = v.rootEntries;
  figures->reservedSectors = v.reservedSectors;
  figures->fatCount = v.fatCount;
  figures->sectorsPerFat = v.sectorsPerFat;
  uint32_t inUse = 0;
  if (volume->CountRootEntries(&inUse) == KV_OK) figures->rootEntriesInUse = inUse;
  if (own != nullptr) own->Close();
  return KV_OK;
}

KVRET enFatSizeTables(KVPARTITION* partition, bool slack, FAT_SIZE_TABLES* tables) {
  std::unique_ptr<FAT_VOLUME> volume(new (std::nothrow) FAT_VOLUME(partition));
  auto geometry = std::unique_ptr<FAT_GEOMETRY>(new (std::nothrow) FAT_GEOMETRY{});
  if (volume == nullptr || geometry == nullptr) return ERR_NO_MEMORY;
  const KVRET ret = MeasureFatGeometry(volume.get(), slack, geometry.get());
  volume->Close();
  if (ret != KV_OK) return ret;
  *tables = geometry->tables;
  return KV_OK;
}
