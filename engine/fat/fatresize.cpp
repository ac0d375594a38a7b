// The size-only FAT resize (see engine/fat/fatresize.h).
//
// The layout is kept but for the total and the cluster count: same reserved sectors, same FAT
// size, same root, so the data area starts where it did and every cluster keeps its number.
// What the new size needs is worked out with FatComputeLayout; when its FAT would be larger
// than the present one, or the present FAT cannot hold the new cluster count, the size is
// refused rather than the system area rebuilt.
#include "engine/fat/fatresize.h"

#include <algorithm>
#include <cstring>

#include "engine/fat/mover.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "engine/kvmem.h"
#include "engine/kvpart.h"
#include "engine/kvtable.h"
#include "engine/volume.h"

namespace {

// Entries one FAT of the volume holds.
uint64_t FatCapacity(const FAT_VARS& v) {
  const uint64_t bits = v.fatType == FAT_TYPE_32 ? 32 : v.fatType == FAT_TYPE_16 ? 16 : 12;
  return uint64_t{v.sectorsPerFat} * v.bytesPerSector * 8 / bits;
}

bool CountFitsType(uint8_t fatType, uint32_t clusters) {
  switch (fatType) {
    case FAT_TYPE_12: return clusters >= 1 && clusters < FAT12_CLUSTER_LIMIT;
    case FAT_TYPE_16: return clusters >= FAT12_CLUSTER_LIMIT && clusters < FAT16_CLUSTER_LIMIT;
    default: return clusters >= FAT16_CLUSTER_LIMIT && clusters <= FAT32_MAX_CLUSTERS;
  }
}

// The FAT in memory re-cut for `clusters` clusters and `total` sectors: entries up to the
// smaller count are kept, the rest (of a grown FAT) are free.  Nothing is written.
KVRET RecutFat(FAT_VARS* v, uint32_t total, uint32_t clusters) {
  const uint32_t oldEntries = v->clusterCount + FAT_FIRST_CLUSTER;
  const uint32_t size = v->EncodedFatSize();
  if (size == 0) return ERR_NO_MEMORY;
  uint8_t* raw = nullptr;
  if (kvGetMemory(static_cast<int32_t>(size), &raw) != KV_OK) return ERR_NO_MEMORY;
  KVRET ret = v->EncodeFat(raw);
  if (ret != KV_OK) {
    kvFreeMemory(&raw);
    return ret;
  }
  v->totalSectors = total;
  v->clusterCount = clusters;
  const uint32_t keep = std::min(oldEntries, clusters + FAT_FIRST_CLUSTER);
  ret = v->DecodeFat(raw, size, keep, v->fatType);   // takes the buffer
  v->freeHint = FAT_FIRST_CLUSTER;
  return ret;
}

}  // namespace

KVRET FatResizeSize(FAT_VOLUME* volume, FAT_LIMITS* limits, uint32_t options) {
  if (volume == nullptr || limits == nullptr || volume->Partition() == nullptr)
    return ERR_BAD_ARGUMENT;
  FAT_VARS* v = volume->Vars();
  if (v == nullptr || v->entries == nullptr) return ERR_FAT_NOT_LOADED;
  KVPARTITION* p = volume->Partition();
  const uint32_t scale = v->SectorScale();
  const uint32_t newSize = limits->NewSize();
  const uint32_t oldSize = p->sectorCount;

  // Only the size changes here.
  const bool fat32 = v->fatType == FAT_TYPE_32;
  if (limits->NewStart() != p->firstSector || limits->ClusterSize() != v->ClusterBytes() ||
      (limits->FatType() == FAT_TYPE_32) != fat32 ||
      (!fat32 && limits->RootEntries() != v->rootEntries)) {
    DPRINTF("FatResizeSize: only a change of size is done in place\n");
    return ERR_FS_NOT_SUPPORTED;
  }
  if (newSize == oldSize) return KV_OK;
  const bool growing = newSize > oldSize;
  if (growing && (options & ENOPT_TEST_BAD_SECTORS)) {
    DPRINTF("FatResizeSize: the surface test of the added area is not done\n");
    return ERR_FS_NOT_SUPPORTED;
  }
  if (scale == 0 || newSize == 0 || (growing && newSize > limits->MaxSize()) ||
      uint64_t{p->firstSector} + newSize > UINT32_MAX) {
    DPRINTF("FatResizeSize: %lu sectors lie outside the limits (largest %lu)\n",
            static_cast<unsigned long>(newSize), static_cast<unsigned long>(limits->MaxSize()));
    return ERR_BAD_ARGUMENT;
  }

  // The new figures: the data area stays where it is.
  const uint32_t total = newSize / scale;
  const uint32_t firstData = v->FirstDataSector();
  if (total <= firstData + v->sectorsPerCluster) return ERR_FAT_RESIZE_TYPE_RULE;
  const uint32_t clusters = (total - firstData) / v->sectorsPerCluster;
  if (!CountFitsType(v->fatType, clusters)) {
    DPRINTF("FatResizeSize: %lu clusters do not fit the FAT type\n",
            static_cast<unsigned long>(clusters));
    return ERR_FAT_RESIZE_TYPE_RULE;
  }
  FAT_LAYOUT layout{};
  FatComputeLayout(v->reservedSectors, v->bytesPerSector, total, v->sectorsPerCluster,
                   firstData, v->fatCount, v->rootEntries, fat32, &layout);
  if (layout.sectorsPerFat > v->sectorsPerFat || uint64_t{clusters} + 2 > FatCapacity(*v)) {
    DPRINTF("FatResizeSize: the FAT would have to grow\n");
    return ERR_FAT_RESIZE_NEEDS_NEW_FAT;
  }

  // Shrinking: the clusters that leave the volume are emptied first.  The volume stays valid
  // whatever happens here.
  KVRET ret = KV_OK;
  const uint32_t newLast = clusters + 1;
  if (!growing && newLast < v->LastCluster()) {
    ret = FatMoveClustersOut(volume, newLast + 1, v->LastCluster());
    if (ret != KV_OK) return ret;
  }
  ret = RecutFat(v, total, clusters);
  if (ret != KV_OK) {
    volume->Open();   // nothing written: the volume as it is on disk
    return ret;
  }

  // From here the partition carries the working type until the final one.
  ret = volume->SetWorkingType();
  if (ret == KV_OK && growing)
    ret = kvSetEntryBounds(p, p->firstSector, p->firstSector + newSize);
  if (ret == KV_OK) ret = volume->WriteFat(0);
  if (ret == KV_OK) ret = volume->WriteBootSector();
  if (ret == KV_OK && !growing)
    ret = kvSetEntryBounds(p, p->firstSector, p->firstSector + newSize);
  if (ret == KV_OK) ret = volume->SetFinalType();
  if (ret == KV_OK) ret = volume->UpdateSavedBootSectors();
  if (ret == KV_OK) kvGetPartitionUsage(p);
  return ret;
}
