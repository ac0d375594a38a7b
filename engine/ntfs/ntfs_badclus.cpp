// NTFS_VOLUME's bad clusters ($BadClus's stream "$Bad") and the used maps the core's move and
// copy carry.
#include <cstring>
#include <new>

#include "engine/badsect.h"
#include "engine/kvmem.h"
#include "engine/kvpart.h"
#include "engine/ntfs/ntfsvol.h"

namespace {
constexpr char16_t kBadName[] = u"$Bad";
constexpr uint32_t kBadNameLength = 4;
}  // namespace

KVRET NTFS_VOLUME::OpenBadStream(NTFS_FRS** record, NTFS_ATTRIBUTE** bad) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  *bad = nullptr;
  KVRET ret = GetFrs(FRS_BADCLUS, FRS_MODE_READ_IN_USE, record);
  if (ret != KV_OK) return ret;
  ret = (*record)->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_DATA, kBadNameLength, kBadName,
                                NA_ANY_INSTANCE, 0, bad);
  if (ret != KV_OK) ReleaseFrs(record);
  return ret;
}

// Rebuilds "$Bad" over clusters 0 .. end from the sorted sector list: each bad cluster a run of
// its own, marked used in the volume bitmap.  The gaps are written as runs without clusters
// (no LCN delta), as the volume's other readers expect; a run written as LCN -1 is read by
// some of them as a hole that does not move the base of the next delta, which would point the
// next bad cluster one cluster off.
namespace {
constexpr uint32_t kBadGap = LCN_SPARSE;
}  // namespace

KVRET NTFS_VOLUME::RebuildBad(NTFS_ATTRIBUTE* bad, BAD_SECT_LIST* sectors) {
  const uint32_t end = ClustersForBytes(bad->GetAllocatedSize());
  KVRET ret = bad->Truncate(0);
  uint32_t next = 0;   // the first cluster not yet described
  for (int32_t i = 0; ret == KV_OK && i < sectors->Count(); ++i) {
    const uint32_t cluster = (*sectors)[i] / sectorsPerCluster_;
    if (cluster < next || cluster >= end) continue;   // already added, or beyond the stream
    if (cluster > next) ret = bad->AppendRun(kBadGap, cluster - next);
    if (ret == KV_OK) ret = bad->AppendRun(cluster, 1);
    next = cluster + 1;
  }
  if (ret == KV_OK && next < end) ret = bad->AppendRun(kBadGap, end - next);
  if (ret == KV_OK && bad->RunClusters() != end) {
    DPRINTF("NTFS_VOLUME::AddBadClusters: size of $BAD in error\n");
    return ERR_TOO_MANY_BAD_SECTORS;
  }
  return ret;
}

KVRET NTFS_VOLUME::AddBadSectors(BAD_SECT_LIST* sectors) {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  KVRET ret = OpenBadStream(&record, &bad);
  if (ret != KV_OK) return ret;
  BAD_SECT_LIST all;
  if (sectors != nullptr) ret = all.Merge(sectors);
  for (NTFS_RUN* r = bad->Runs(); ret == KV_OK && r != nullptr; r = r->next)
    if (IsRealLcn(r->lcn))
      ret = all.AddRange(r->lcn * sectorsPerCluster_, r->length * sectorsPerCluster_);
  all.Sort();
  if (ret == KV_OK) ret = RebuildBad(bad, &all);
  if (ret == KV_OK) ret = record->Write();
  KVRET released = ReleaseFrsAttribute(&record, &bad);
  if (ret == KV_OK) ret = released;
  // Every bad cluster is in use: nothing may be allocated on it.
  if (ret == KV_OK && (flags_ & NV_BITMAP_CHANGED)) ret = WriteVolumeBitmap();
  return ret;
}

KVRET NTFS_VOLUME::ClearBadSectors() {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  KVRET ret = OpenBadStream(&record, &bad);
  if (ret != KV_OK) return ret;
  ret = bad->Truncate(0);
  if (ret == KV_OK) ret = bad->AppendRun(kBadGap, static_cast<uint32_t>(totalClusters_));
  if (ret == KV_OK) ret = record->Write();
  KVRET released = ReleaseFrsAttribute(&record, &bad);
  return ret != KV_OK ? ret : released;
}

KVRET NTFS_VOLUME::ReplaceBadSectors(BAD_SECT_LIST* absoluteSectors) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  BAD_SECT_LIST relative;
  KVRET ret = KV_OK;
  const uint32_t start = partition_->firstSector;
  const uint32_t end = start + partition_->sectorCount;
  for (int32_t i = 0; absoluteSectors != nullptr && ret == KV_OK && i < absoluteSectors->Count(); ++i) {
    const uint32_t s = (*absoluteSectors)[i];
    if (s >= start && s < end) ret = relative.Add(s - start);
  }
  if (ret == KV_OK) ret = ClearBadSectors();
  if (ret == KV_OK) ret = AddBadSectors(&relative);
  if (ret == KV_OK && (flags_ & NV_BITMAP_CHANGED)) ret = WriteVolumeBitmap();
  return ret;
}

KVRET NTFS_VOLUME::GetBadSectors(BAD_SECT_LIST*) { return KV_OK; }

// A copy of the volume bitmap without the real "$Bad" runs, owned by the base as its used map.
KVRET NTFS_VOLUME::UsedMapCopy(STATE_MAP** map) {
  FreeUsedMap();
  STATE_MAP* copy = new (std::nothrow) STATE_MAP;
  if (copy == nullptr || copy->Allocate(static_cast<uint32_t>(NtfsUp64(totalClusters_))) != KV_OK) {
    delete copy;
    return ERR_NO_MEMORY;
  }
  std::memcpy(copy->Bytes(), volumeBitmap_->Bytes(),
              copy->ByteCount() < volumeBitmap_->ByteCount() ? copy->ByteCount()
                                                             : volumeBitmap_->ByteCount());
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  KVRET ret = OpenBadStream(&record, &bad);
  for (NTFS_RUN* r = ret == KV_OK ? bad->Runs() : nullptr; r != nullptr; r = r->next)
    if (IsRealLcn(r->lcn)) copy->ClearRange(r->lcn, r->length);
  KVRET released = ReleaseFrsAttribute(&record, &bad);
  if (ret == KV_OK) ret = released;
  if (ret != KV_OK) {
    delete copy;
    return ret;
  }
  usedMap_ = copy;
  *map = copy;
  return KV_OK;
}

KVRET NTFS_VOLUME::GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount,
                              uint32_t, uint32_t* extraUnitCount) {
  if (map == nullptr || unitSectors == nullptr || unitCount == nullptr) return ERR_BAD_POINTER;
  *map = nullptr;
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  KVRET ret = UsedMapCopy(map);
  if (ret != KV_OK) return ret;
  *unitSectors = sectorsPerCluster_;
  *unitCount = static_cast<uint32_t>(totalClusters_);
  if (extraUnitCount != nullptr) *extraUnitCount = partition_->sectorCount / sectorsPerCluster_;
  return KV_OK;
}

KVRET NTFS_VOLUME::GetUsedMapForTarget(STATE_MAP** map, BAD_SECT_LIST* targetBad,
                                       KVPARTITION* target, uint32_t* unitSectors,
                                       uint32_t* unitCount) {
  if (map == nullptr || unitSectors == nullptr || unitCount == nullptr) return ERR_BAD_POINTER;
  *map = nullptr;
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  KVRET ret = UsedMapCopy(map);
  if (ret != KV_OK) return ret;
  const uint32_t targetSectors = target != nullptr ? target->saved.sectorCount : 0;
  // The volume's own bad clusters follow it when they fall inside the target.
  if (target != nullptr && targetBad != nullptr && target->disk == partition_->disk) {
    NTFS_FRS* record = nullptr;
    NTFS_ATTRIBUTE* bad = nullptr;
    ret = OpenBadStream(&record, &bad);
    for (NTFS_RUN* r = ret == KV_OK ? bad->Runs() : nullptr; ret == KV_OK && r != nullptr;
         r = r->next) {
      if (!IsRealLcn(r->lcn)) continue;
      for (uint64_t s = uint64_t{r->lcn} * sectorsPerCluster_;
           ret == KV_OK && s < uint64_t{r->lcn + r->length} * sectorsPerCluster_; ++s) {
        const uint64_t absolute = partition_->firstSector + s;
        if (absolute >= target->firstSector && absolute < uint64_t{target->firstSector} + targetSectors)
          ret = targetBad->Add(static_cast<uint32_t>(absolute));
      }
    }
    KVRET released = ReleaseFrsAttribute(&record, &bad);
    if (ret == KV_OK) ret = released;
    if (ret != KV_OK) return ret;
  }
  if (targetBad != nullptr && target != nullptr) {
    targetBad->Sort();
    for (int32_t i = 0; i < targetBad->Count(); ++i) {
      const uint32_t s = (*targetBad)[i];
      if (s < target->firstSector) continue;
      const uint32_t cluster = (s - target->firstSector) / sectorsPerCluster_;
      if (cluster < totalClusters_ && (*map)->IsSet(cluster)) {
        *map = nullptr;
        return ERR_BAD_SECTOR_IN_AREA;
      }
    }
  }
  *unitSectors = sectorsPerCluster_;
  *unitCount = static_cast<uint32_t>(totalClusters_);
  if (target != nullptr && targetSectors != 0) CheckBootCopies(targetSectors);
  return KV_OK;
}
