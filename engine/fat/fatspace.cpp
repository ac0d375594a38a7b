// FAT_VOLUME: bad clusters (mark, clear, replace, list, retest) and the used-space maps that
// the partition move and copy carry.  Lists and maps count 512-byte sectors from the partition
// start; a volume with larger sectors scales its own sector numbers by SectorScale.
#include <algorithm>
#include <new>

#include "engine/badsect.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "engine/fat/mover.h"
#include "engine/kvmem.h"
#include "engine/progress.h"
#include "engine/state_map.h"

namespace {

// Below this many sectors per cluster the used map takes every allocated cluster whole.
constexpr uint32_t kWholeClusterMapBelow = 5;
constexpr int32_t kRetestCaption = 1005;
constexpr int32_t kVerifyCaption = 1038;   // "Verifying destination"
constexpr uint32_t kPercent = 100;

// 512-byte sectors of one cluster, and the first of a cluster.
uint32_t UnitsPerCluster(const FAT_VARS& v) { return v.sectorsPerCluster * v.SectorScale(); }
uint32_t FirstUnit(const FAT_VARS& v, uint32_t cluster) {
  return v.ClusterToSector(cluster) * v.SectorScale();
}

// Sets whole clusters along a chain, at most the volume's cluster count of them.
KVRET MarkChain(const FAT_VARS& v, STATE_MAP* map, uint32_t start) {
  uint32_t cluster = start;
  for (uint32_t steps = 0; v.IsCluster(cluster) && steps < v.clusterCount; ++steps) {
    KVRET ret = map->SetRange(FirstUnit(v, cluster), UnitsPerCluster(v));
    if (ret != KV_OK) return ret;
    cluster = v.Get(cluster);
  }
  return KV_OK;
}

// The used-map walk: directories whole, files as far as their size reaches.
class UsedSectorsVisitor : public FAT_WALK_VISITOR {
 public:
  UsedSectorsVisitor(FAT_VOLUME* volume, STATE_MAP* map) : volume_(volume), map_(map) {}
  KVRET OnDirectory(const FAT_DIR_MARKER& marker) override {
    return MarkChain(*volume_->Vars(), map_, marker.firstCluster);
  }
  KVRET OnEntry(const FAT_DIR_MARKER&, FAT_DIRENTRY* entry, bool*) override {
    if ((entry->attribute & FAT_ATTR_LONG_NAME_MASK) == FAT_ATTR_LONG_NAME) return KV_OK;
    if (entry->attribute & (FAT_ATTR_VOLUME | FAT_ATTR_DIRECTORY)) return KV_OK;
    const uint32_t size = entry->size.Get();
    if (size == 0) return KV_OK;
    return volume_->MarkFileSectors(map_, FatEntryStartCluster(*volume_->Vars(), *entry), size);
  }

 private:
  FAT_VOLUME* volume_;
  STATE_MAP* map_;
};

// The directory walk that sets every cluster of every directory chain (the FAT32 root's too).
class DirectoryClustersVisitor : public FAT_WALK_VISITOR {
 public:
  DirectoryClustersVisitor(const FAT_VARS& vars, STATE_MAP* map) : vars_(vars), map_(map) {}
  KVRET OnDirectory(const FAT_DIR_MARKER& marker) override {
    return MarkChain(vars_, map_, marker.firstCluster);
  }

 private:
  const FAT_VARS& vars_;
  STATE_MAP* map_;
};

// The sectors of the volume's own structures (boot sector, FATs, the fixed root, every
// directory's clusters) that a carry into `target` writes over the volume's present place:
// those are written after a move's point of no return, where a sector that cannot be written
// would lose a whole directory.  Each is read and written back with its own content; those that
// fail go into `bad` (absolute), and `tested` keeps every sector tried from being tried again.
// `found` gets how many were added to the list.
KVRET TestStructuresUnderTarget(FAT_VOLUME* volume, KVPARTITION* target, STATE_MAP* tested,
                                BAD_SECT_LIST* bad, uint32_t* found) {
  *found = 0;
  const FAT_VARS& v = *volume->Vars();
  const uint32_t units = v.totalSectors * v.SectorScale();
  // The target-relative sectors [from, to) that lie on the volume's present place.
  const uint64_t own = volume->Partition()->firstSector;
  const uint64_t at = target->firstSector;
  const uint64_t from = own > at ? own - at : 0;
  const uint64_t to = std::min<uint64_t>(own + units > at ? own + units - at : 0, units);
  if (from >= to) return KV_OK;

  STATE_MAP structures;
  KVRET ret = structures.Allocate(units);
  if (ret == KV_OK) ret = structures.SetRange(0, v.FirstDataSector() * v.SectorScale());
  DirectoryClustersVisitor visitor(v, &structures);
  if (ret == KV_OK) ret = volume->WalkDirectories(&visitor);
  KVHANDLE handle = 0;
  if (ret == KV_OK) ret = kvLogOpen(target, &handle);
  if (ret != KV_OK) return ret;
  BAD_SECT_LIST failed;
  uint64_t run = structures.FindNextSet(static_cast<uint32_t>(from));
  while (ret == KV_OK && run < to) {
    const uint64_t runEnd =
        std::min<uint64_t>(structures.FindNextClear(static_cast<uint32_t>(run)), to);
    // The parts of the run not tried yet.
    uint64_t first = tested->FindNextClear(static_cast<uint32_t>(run));
    while (ret == KV_OK && first < runEnd) {
      const uint64_t last =
          std::min<uint64_t>(tested->FindNextSet(static_cast<uint32_t>(first)), runEnd);
      const uint32_t count = static_cast<uint32_t>(last - first);
      ret = failed.TestSectorsWriting(handle, static_cast<uint32_t>(first), count, kVerifyCaption,
                                      BAD_SECTOR_NO_LIMIT);
      if (ret == KV_OK) ret = tested->SetRange(static_cast<uint32_t>(first), count);
      first = last < runEnd ? tested->FindNextClear(static_cast<uint32_t>(last)) : runEnd;
    }
    run = runEnd < to ? structures.FindNextSet(static_cast<uint32_t>(runEnd)) : to;
  }
  kvLogClose(handle);
  for (int32_t i = 0; ret == KV_OK && i < failed.Count(); ++i) {
    const uint32_t absolute = target->firstSector + failed[i];
    if (bad->Contains(absolute)) continue;
    DPRINTF("Bad physical sector # %ld under the volume's structures\n",
            static_cast<long>(absolute));
    ret = bad->Add(absolute);
    ++*found;
  }
  return ret;
}

}  // namespace

// ---- Bad clusters ------------------------------------------------------------------------

KVRET FAT_VOLUME::MarkBadClusters(FAT_VARS* vars, BAD_SECT_LIST* sectors) {
  FAT_VARS* v = vars != nullptr ? vars : vars_;
  if (v == nullptr || v->entries == nullptr) return ERR_FAT_NOT_LOADED;
  if (sectors == nullptr) return KV_OK;
  const uint32_t scale = v->SectorScale();
  for (int32_t i = 0; i < sectors->Count(); ++i) {
    const uint32_t sector = (*sectors)[i] / scale;
    if (sector < v->FirstDataSector()) return ERR_FAT_BAD_SYSTEM_AREA;
    const uint32_t cluster = v->SectorToCluster(sector);
    if (!v->IsCluster(cluster)) continue;   // past the last cluster: outside the file system
    const uint32_t entry = v->Get(cluster);
    if (entry == FAT_ENTRY_BAD) continue;
    if (entry != FAT_ENTRY_FREE) return ERR_FAT_DATA_IN_BAD;
    v->Set(cluster, FAT_ENTRY_BAD);
  }
  return KV_OK;
}

KVRET FAT_VOLUME::AddBadSectors(BAD_SECT_LIST* sectors) { return MarkBadClusters(vars_, sectors); }

KVRET FAT_VOLUME::ClearBadSectors() {
  if (vars_ == nullptr || vars_->entries == nullptr) return KV_OK;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= vars_->LastCluster(); ++c)
    if (vars_->Get(c) == FAT_ENTRY_BAD) vars_->Set(c, FAT_ENTRY_FREE);
  return KV_OK;
}

KVRET FAT_VOLUME::GetBadSectors(BAD_SECT_LIST* sectors) {
  if (sectors == nullptr) return ERR_BAD_POINTER;
  if (vars_ == nullptr || vars_->entries == nullptr) return ERR_FAT_NOT_LOADED;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= vars_->LastCluster(); ++c) {
    if (vars_->Get(c) != FAT_ENTRY_BAD) continue;
    KVRET ret = sectors->AddRange(FirstUnit(*vars_, c), UnitsPerCluster(*vars_));
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

KVRET FAT_VOLUME::ReplaceBadSectors(BAD_SECT_LIST* absoluteSectors) {
  if (partition_ == nullptr) return ERR_VOLUME_IN_USE;
  if (vars_ == nullptr || vars_->entries == nullptr) return ERR_FAT_NOT_LOADED;
  ClearBadSectors();
  const uint32_t scale = vars_->SectorScale();
  const int32_t count = absoluteSectors != nullptr ? absoluteSectors->Count() : 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t absolute = (*absoluteSectors)[i];
    if (absolute < partition_->firstSector ||
        absolute - partition_->firstSector >= partition_->sectorCount)
      continue;
    const uint32_t sector = (absolute - partition_->firstSector) / scale;
    if (sector < vars_->FirstDataSector()) {
      DPRINTF("Error: bad sector in FS area\r\n");
      continue;
    }
    const uint32_t cluster = vars_->SectorToCluster(sector);
    if (!vars_->IsCluster(cluster)) continue;
    const uint32_t entry = vars_->Get(cluster);
    if (entry == FAT_ENTRY_FREE)
      vars_->Set(cluster, FAT_ENTRY_BAD);
    else if (entry != FAT_ENTRY_BAD)
      DPRINTF("Error: data in bad cluster\r\n");
  }
  return WriteFat(0);
}

KVRET FAT_VOLUME::RetestBadClusters(BAD_SECT_LIST* sectors) {
  if (sectors == nullptr) return ERR_BAD_POINTER;
  if (vars_ == nullptr || vars_->entries == nullptr) return ERR_FAT_NOT_LOADED;
  const uint32_t count = vars_->CountBadClusters();
  if (count == 0) return KV_OK;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  uint32_t k = 0;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= vars_->LastCluster(); ++c) {
    if (vars_->Get(c) != FAT_ENTRY_BAD) continue;
    level.SetRange(k * kPercent / count, (k + 1) * kPercent / count);
    KVRET ret = sectors->TestSectors(handle_, FirstUnit(*vars_, c), UnitsPerCluster(*vars_),
                                     kRetestCaption, BAD_SECTOR_NO_LIMIT);
    if (ret != KV_OK) return ret;
    ++k;
  }
  return level.Finish();
}

// ---- Used space --------------------------------------------------------------------------

KVRET FAT_VOLUME::MarkFileSectors(STATE_MAP* map, uint32_t startCluster, uint32_t size) {
  if (map == nullptr) return ERR_BAD_POINTER;
  if (vars_ == nullptr) return ERR_FAT_NOT_LOADED;
  const FAT_VARS& v = *vars_;
  const uint32_t perCluster = UnitsPerCluster(v);
  uint64_t remaining = (uint64_t{size} + FAT_MIN_SECTOR_SIZE - 1) / FAT_MIN_SECTOR_SIZE;
  uint32_t cluster = startCluster;
  for (uint32_t steps = 0; remaining > 0 && v.IsCluster(cluster) && steps < v.clusterCount;
       ++steps) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(remaining, perCluster));
    KVRET ret = map->SetRange(FirstUnit(v, cluster), n);
    if (ret != KV_OK) return ret;
    remaining -= n;
    cluster = v.Get(cluster);
  }
  return KV_OK;
}

KVRET FAT_VOLUME::MarkUsedSectors(STATE_MAP* map) {
  if (map == nullptr) return ERR_BAD_POINTER;
  if (vars_ == nullptr) return ERR_FAT_NOT_LOADED;
  UsedSectorsVisitor visitor(this, map);
  return WalkDirectories(&visitor);
}

KVRET FAT_VOLUME::GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount,
                             uint32_t, uint32_t* extraUnitCount) {
  if (map == nullptr || unitSectors == nullptr || unitCount == nullptr) return ERR_BAD_POINTER;
  *map = nullptr;
  if (vars_ == nullptr || vars_->entries == nullptr) return ERR_FAT_NOT_LOADED;
  const FAT_VARS& v = *vars_;
  const uint32_t units = v.totalSectors * v.SectorScale();   // within the partition (checked)

  FreeUsedMap();
  STATE_MAP* used = new (std::nothrow) STATE_MAP;
  if (used == nullptr) return ERR_NO_MEMORY;
  KVRET ret = used->Allocate(units);
  if (ret == KV_OK) ret = used->SetRange(0, v.FirstDataSector() * v.SectorScale());
  if (ret == KV_OK && v.sectorsPerCluster < kWholeClusterMapBelow) {
    for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster() && ret == KV_OK; ++c) {
      const uint32_t e = v.Get(c);
      if (e != FAT_ENTRY_FREE && e != FAT_ENTRY_BAD)
        ret = used->SetRange(FirstUnit(v, c), UnitsPerCluster(v));
    }
  } else if (ret == KV_OK) {
    ret = MarkUsedSectors(used);
  }
  if (ret != KV_OK) {
    delete used;
    return ret;
  }
  usedMap_ = used;
  *map = used;
  *unitSectors = 1;
  *unitCount = units;
  if (extraUnitCount != nullptr) *extraUnitCount = units;
  return KV_OK;
}

KVRET FAT_VOLUME::GetUsedMapForTarget(STATE_MAP** map, BAD_SECT_LIST* targetBad,
                                      KVPARTITION* target, uint32_t* unitSectors,
                                      uint32_t* unitCount) {
  if (map != nullptr) *map = nullptr;
  if (partition_ == nullptr) return ERR_VOLUME_IN_USE;
  if (vars_ == nullptr || vars_->entries == nullptr) return ERR_FAT_NOT_LOADED;
  FAT_VARS& v = *vars_;
  if (targetBad != nullptr && target != nullptr) {
    // 1. The volume's own bad clusters, as absolute sectors, when the target shares the disk.
    if (target->disk == partition_->disk) {
      for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster(); ++c) {
        if (v.Get(c) != FAT_ENTRY_BAD) continue;
        KVRET ret = targetBad->AddRange(partition_->firstSector + FirstUnit(v, c),
                                        UnitsPerCluster(v));
        if (ret != KV_OK) return ret;
      }
    }
    // 2. Every bad target sector, taken as a sector of this layout, makes its cluster bad.
    KVRET ret = MarkTargetBad(targetBad, target);
    // 3. Over its own place, the target takes the structures only after the point of no
    // return: they are proven writable first, and a cluster that is not moves aside (its new
    // place proven in turn).  A bad sector under the system area refuses the move.
    const uint32_t units = v.totalSectors * v.SectorScale();
    const bool overlapping =
        target->disk == partition_->disk &&
        uint64_t{target->firstSector} < uint64_t{partition_->firstSector} + units &&
        uint64_t{partition_->firstSector} < uint64_t{target->firstSector} + units;
    if (ret == KV_OK && overlapping) {
      STATE_MAP tested;
      ret = tested.Allocate(units);
      for (uint32_t found = 1; ret == KV_OK && found != 0;) {
        ret = TestStructuresUnderTarget(this, target, &tested, targetBad, &found);
        if (ret == KV_OK && found != 0) ret = MarkTargetBad(targetBad, target);
      }
    }
    if (ret != KV_OK) return ret;
  }
  return GetUsedMap(map, unitSectors, unitCount, USED_MAP_MODE_TARGET, nullptr);
}

KVRET FAT_VOLUME::MarkTargetBad(BAD_SECT_LIST* targetBad, const KVPARTITION* target) {
  FAT_VARS& v = *vars_;
  auto inTarget = [&](uint32_t absolute) {
    return absolute >= target->firstSector && absolute - target->firstSector < target->sectorCount;
  };
  // A bad sector under the system area refuses the target before anything moves.
  for (int32_t i = 0; i < targetBad->Count(); ++i) {
    const uint32_t absolute = (*targetBad)[i];
    if (inTarget(absolute) &&
        (absolute - target->firstSector) / v.SectorScale() < v.FirstDataSector())
      return ERR_FAT_BAD_SYSTEM_AREA;
  }
  for (int32_t i = 0; i < targetBad->Count(); ++i) {
    const uint32_t absolute = (*targetBad)[i];
    if (!inTarget(absolute)) continue;
    const uint32_t cluster = v.SectorToCluster((absolute - target->firstSector) / v.SectorScale());
    if (!v.IsCluster(cluster)) continue;
    const uint32_t entry = v.Get(cluster);
    if (entry == FAT_ENTRY_BAD) continue;
    // Data under the bad sector is moved aside first.
    if (entry != FAT_ENTRY_FREE) {
      KVRET ret = MoveClustersOut(cluster, cluster);
      if (ret != KV_OK) return ret;
    }
    v.Set(cluster, FAT_ENTRY_BAD);
  }
  return KV_OK;
}
