// The FAT volume check (FAT_VOLUME::Check) and its figures (FAT_VOLUME::GetCheckInfo).
//
// One pass over the FAT and one over the directory tree.  A cluster map (one bit per cluster
// number) records what is reached: the target of every FAT link, every entry's start cluster
// and every bad cluster.  Two links to one cluster, or a start cluster that is already
// reached, is a cross-link; a cluster in use that nothing reaches heads a lost chain.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/enapi.h"
#include "engine/fat/fatcheck.h"
#include "engine/fat/fatcheck_internal.h"
#include "engine/fat/fatea.h"
#include "engine/fat/fatfile.h"
#include "engine/kverror.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvpref.h"
#include "engine/progress.h"
#include "engine/state_map.h"

namespace {

// Progress of the check, in percent of its level.
constexpr uint32_t kBootSectorDone = 1;
constexpr uint32_t kFatCopiesDone = 9;
constexpr uint32_t kFatDecoded = 10;
constexpr uint32_t kWalkEndWithEas = 90;
constexpr uint32_t kAllDone = 100;
// FAT copies are compared this many sectors at a time.
constexpr uint32_t kCompareSectors = 256;

// The findings of one check: each goes to the error manager, and the first of severity Error
// or above is kept as the check's answer.
class Findings {
 public:
  explicit Findings(bool fixes = false) : fixes_(fixes) {}
  // Whether findings that have a fix offer it.
  bool OffersFixes() const { return fixes_; }
  KVRET Report(KVRET code, uint32_t severity) { return Add(code, severity, 0, 0, 0); }
  KVRET Report(KVRET code, uint32_t severity, uint32_t p1) { return Add(code, severity, 1, p1, 0); }
  KVRET Report(KVRET code, uint32_t severity, uint32_t p1, uint32_t p2) {
    return Add(code, severity, 2, p1, p2);
  }
  // A finding the user may have fixed: it counts as the check's answer only while unfixed.
  KVRET ReportFixable(KVERROR* error) {
    const KVRET code = error->code;
    const uint32_t severity = error->severity;
    if (kvErrorMgr == nullptr) {
      delete error;
      if (severity >= SEVERITY_ERROR && first_ == KV_OK) first_ = code;
      return KV_OK;
    }
    KVERRHANDLE handle = KVERRHANDLE_NONE;
    const KVRET ret = kvErrorMgr->AddError(&error, &handle);
    const KVERROR* listed = kvErrorMgr->Find(handle);
    const bool fixed = listed != nullptr && listed->fixed != 0;
    if (!fixed && severity >= SEVERITY_ERROR && first_ == KV_OK) first_ = code;
    return ret;
  }
  KVRET First() const { return first_; }

 private:
  KVRET Add(KVRET code, uint32_t severity, uint32_t count, uint32_t p1, uint32_t p2) {
    if (severity >= SEVERITY_ERROR && first_ == KV_OK) first_ = code;
    if (kvErrorMgr == nullptr) return KV_OK;
    switch (count) {
      case 0: return kvErrorMgr->LogError(code, severity, nullptr);
      case 1: return kvErrorMgr->LogError1(code, severity, p1, nullptr);
      default: return kvErrorMgr->LogError2(code, severity, p1, p2, nullptr);
    }
  }
  KVRET first_ = KV_OK;
  bool fixes_;
};

long L(uint32_t v) { return static_cast<long>(v); }

void Add(int32_t* counter, uint32_t n) {
  *counter = static_cast<int32_t>(static_cast<uint32_t>(*counter) + n);
}

// ---- FAT copies and entries ------------------------------------------------------------------

// The fixes a check offers write only to a partition the engine holds locked.
bool CanFix(const FAT_VOLUME* volume) {
  const KVPARTITION* record = volume->Partition();
  return record != nullptr && (record->flags & PART_LOCKED) != 0;
}

// Copies the active FAT over copy `copy`, sector for sector.
KVRET CopyActiveFat(FAT_VOLUME* volume, uint32_t copy) {
  const FAT_VARS& v = *volume->Vars();
  const uint32_t chunk = std::min(kCompareSectors, std::max<uint32_t>(v.sectorsPerFat, 1));
  fatea::Array<uint8_t> buffer;
  KVRET ret = buffer.Allocate(uint64_t{chunk} * v.bytesPerSector);
  const uint32_t from = v.reservedSectors + uint32_t{v.activeFat} * v.sectorsPerFat;
  const uint32_t to = v.reservedSectors + copy * v.sectorsPerFat;
  for (uint32_t at = 0; ret == KV_OK && at < v.sectorsPerFat; at += chunk) {
    const uint32_t n = std::min(chunk, v.sectorsPerFat - at);
    ret = kvLogReadFs(volume->Handle(), from + at, buffer.get(), n);
    if (ret == KV_OK) ret = kvLogWriteFs(volume->Handle(), to + at, buffer.get(), n);
  }
  return ret;
}

// 2001 with its fix: the copy takes the active FAT (which a relocation writes first).
class FatCopyDiffers : public KVERROR {
 public:
  FatCopyDiffers(FAT_VOLUME* volume, uint32_t copy)
      : KVERROR(ERR_FAT_COPIES_DIFFER, SEVERITY_WARNING, 0, 1, 0, KVLIST_NO_LIMIT),
        volume_(volume), copy_(copy) {
    AddParam(copy);
  }
  KVRET Fix(KVERRFIX*) override {
    const KVRET ret = CopyActiveFat(volume_, copy_);
    fixed = ret == KV_OK ? 1 : 0;
    if (ret == KV_OK) DPRINTF("FAT %ld now matches the primary FAT\r\n", L(copy_));
    return ret;
  }

 private:
  FAT_VOLUME* volume_;
  uint32_t copy_;
};

KVRET CompareFatCopies(FAT_VOLUME* volume, Findings* findings) {
  const FAT_VARS& v = *volume->Vars();
  const uint32_t chunk = std::min(kCompareSectors, std::max<uint32_t>(v.sectorsPerFat, 1));
  fatea::Array<uint8_t> active;
  fatea::Array<uint8_t> copy;
  KVRET ret = active.Allocate(uint64_t{chunk} * v.bytesPerSector);
  if (ret == KV_OK) ret = copy.Allocate(uint64_t{chunk} * v.bytesPerSector);
  if (ret != KV_OK) return ret;
  const uint32_t activeStart = v.reservedSectors + uint32_t{v.activeFat} * v.sectorsPerFat;
  for (uint32_t i = 0; i < v.fatCount; ++i) {
    if (i == v.activeFat) continue;
    const uint32_t start = v.reservedSectors + i * v.sectorsPerFat;
    bool differs = false;
    for (uint32_t at = 0; at < v.sectorsPerFat && !differs; at += chunk) {
      const uint32_t n = std::min(chunk, v.sectorsPerFat - at);
      ret = kvLogReadFs(volume->Handle(), activeStart + at, active.get(), n);
      if (ret == KV_OK) ret = kvLogReadFs(volume->Handle(), start + at, copy.get(), n);
      if (ret != KV_OK) return ret;
      differs = std::memcmp(active.get(), copy.get(), size_t{n} * v.bytesPerSector) != 0;
    }
    if (!differs) continue;
    DPRINTF("FAT %ld does not match the primary FAT\r\n", L(i));
    auto* error =
        findings->OffersFixes() ? new (std::nothrow) FatCopyDiffers(volume, i) : nullptr;
    ret = error != nullptr ? findings->ReportFixable(error)
                           : findings->Report(ERR_FAT_COPIES_DIFFER, SEVERITY_WARNING, i);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

KVRET CheckFatEntries(const FAT_VARS& v, STATE_MAP* map, Findings* findings) {
  const uint32_t last = std::min(v.LastCluster(), v.entryCount - 1);
  for (uint32_t i = FAT_FIRST_CLUSTER; i <= last; ++i) {
    const uint32_t e = v.entries[i];
    if (e == FAT_ENTRY_FREE || FatIsEndOfChain(e)) continue;
    if (e == FAT_ENTRY_BAD) {
      map->Set(i);
      continue;
    }
    KVRET ret = KV_OK;
    if (v.IsCluster(e)) {
      if (map->IsSet(e)) {
        DPRINTF("Cluster #%ld is cross-linked at %ld\r\n", L(i), L(e));
        ret = findings->Report(ERR_CROSS_LINKED, SEVERITY_CRITICAL, i, e);
        if (ret != KV_OK) return ret;
      }
      map->Set(e);
      if (v.Get(e) == FAT_ENTRY_BAD) {
        DPRINTF("Bad cluster at %ld is linked to %ld\r\n", L(e), L(i));
        ret = findings->Report(ERR_FAT_BAD_IN_CHAIN, SEVERITY_CRITICAL, e, i);
      }
    } else {
      DPRINTF("Invalid cluster entry #%ld = %ld\r\n", L(i), L(e));
      ret = findings->Report(ERR_FAT_INVALID_CLUSTER, SEVERITY_ERROR, i, e);
    }
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

// The clusters the entries reach: every chain followed from its start (at most as many steps
// as the volume has clusters).
KVRET OwnedClusters(const FAT_VARS& v, const std::vector<uint32_t>& starts, STATE_MAP* owned) {
  KVRET ret = owned->Allocate(v.clusterCount + FAT_FIRST_CLUSTER);
  for (uint32_t start : starts) {
    uint32_t c = start;
    for (uint32_t steps = 0; ret == KV_OK && steps <= v.clusterCount && v.IsCluster(c) &&
                             !owned->IsSet(c);
         ++steps) {
      owned->Set(c);
      c = v.Get(c);
    }
  }
  return ret;
}

// 2005 with its fix: the clusters of the lost chain, up to one an entry reaches, are given
// back (in memory; the FAT is written once the search is over).
class FatLostChain : public KVERROR {
 public:
  FatLostChain(FAT_VARS* vars, STATE_MAP* owned, uint32_t head, uint32_t* freed)
      : KVERROR(ERR_FAT_LOST_CLUSTERS, SEVERITY_ERROR, 0, 1, 0, KVLIST_NO_LIMIT),
        vars_(*vars), owned_(owned), head_(head), freed_(freed) {
    AddParam(head);
  }
  KVRET Fix(KVERRFIX*) override {
    uint32_t c = head_;
    for (uint32_t steps = 0;
         steps <= vars_.clusterCount && vars_.IsCluster(c) && !owned_->IsSet(c); ++steps) {
      const uint32_t next = vars_.Get(c);
      if (next == FAT_ENTRY_FREE || next == FAT_ENTRY_BAD) break;
      vars_.Set(c, FAT_ENTRY_FREE);
      owned_->Set(c);   // never freed twice, even in a loop
      ++*freed_;
      c = next;
    }
    fixed = 1;
    return KV_OK;
  }

 private:
  FAT_VARS& vars_;
  STATE_MAP* owned_;
  uint32_t head_;
  uint32_t* freed_;
};

KVRET FindLostChains(FAT_VOLUME* volume, const STATE_MAP& map,
                     const std::vector<uint32_t>& starts, Findings* findings) {
  FAT_VARS& v = *volume->Vars();
  STATE_MAP owned;
  KVRET ret = findings->OffersFixes() ? OwnedClusters(v, starts, &owned) : KV_OK;
  const uint32_t last = std::min(v.LastCluster(), v.entryCount - 1);
  uint32_t freed = 0;
  for (uint32_t i = FAT_FIRST_CLUSTER; ret == KV_OK && i <= last; ++i) {
    const uint32_t e = v.entries[i];
    if (e == FAT_ENTRY_FREE || e == FAT_ENTRY_RESERVED || e == FAT_ENTRY_BAD || map.IsSet(i))
      continue;
    DPRINTF("A lost cluster chain was found, starting with #%ld\r\n", L(i));
    auto* error = findings->OffersFixes() ? new (std::nothrow) FatLostChain(&v, &owned, i, &freed)
                                          : nullptr;
    ret = error != nullptr ? findings->ReportFixable(error)
                           : findings->Report(ERR_FAT_LOST_CLUSTERS, SEVERITY_ERROR, i);
  }
  if (freed != 0) {
    DPRINTF("%ld lost clusters were given back\r\n", L(freed));
    const KVRET write = volume->WriteFat(0);
    if (ret == KV_OK) ret = write;
  }
  return ret;
}

// ---- The directory walk --------------------------------------------------------------------

class CheckVisitor : public FAT_WALK_VISITOR {
 public:
  CheckVisitor(FAT_VOLUME* volume, STATE_MAP* map, Findings* findings, PROGRESS* progress,
               std::vector<uint32_t>* starts)
      : v_(*volume->Vars()), map_(map), findings_(findings),
        progress_(progress), counts_(volume->Counts()), starts_(starts) {
    const KVPARTITION* record = volume->Partition();
    locked_ = record != nullptr && (record->flags & PART_LOCKED) != 0;
  }

  // The FAT32 root goes first, as an entry of its own.
  KVRET CheckRoot() {
    if (v_.fatType != FAT_TYPE_32) return KV_OK;
    FAT_DIRENTRY root = {};
    std::memcpy(root.name, "ROOT       ", FAT_NAME83_SIZE);
    root.attribute = FAT_ATTR_DIRECTORY;
    FatSetEntryStartCluster(v_, &root, v_.rootCluster);
    ++counts_.directories;
    return CheckFile(root);
  }

  KVRET OnSector(const FAT_DIR_MARKER& marker, uint32_t cluster, uint32_t, const uint8_t*,
                 uint32_t) override {
    if (cluster != 0 && marker.sectorIndex == 0) ++counts_.directoryClusters;
    return KV_OK;
  }

  KVRET OnEntry(const FAT_DIR_MARKER&, FAT_DIRENTRY* e, bool*) override {
    if (FatIsLongNameSlot(*e)) {
      ++counts_.longNameEntries;
      return KV_OK;
    }
    const bool hidden = (e->attribute & FAT_ATTR_HIDDEN) != 0;
    const bool eas = v_.fatType != FAT_TYPE_32 && e->clusterHigh.Get() != 0;
    if (e->attribute & FAT_ATTR_DIRECTORY) {
      if (e->name[0] == FAT_DOT) return KV_OK;
      ++counts_.directories;
      if (hidden) ++counts_.hiddenDirectories;
      if (eas) ++counts_.directoriesWithEas;
    } else if (!(e->attribute & FAT_ATTR_VOLUME)) {
      ++counts_.files;
      if (hidden) ++counts_.hiddenFiles;
      if (eas) ++counts_.filesWithEas;
    }
    return CheckFile(*e);
  }

 private:
  KVRET CheckFile(const FAT_DIRENTRY& e) {
    const uint32_t start = FatEntryStartCluster(v_, e);
    if (start == 0) return KV_OK;
    ++counts_.progressCount;
    KVRET ret = progress_->Update(static_cast<uint32_t>(counts_.progressCount),
                                  static_cast<uint32_t>(counts_.chains));
    if (ret != KV_OK) return ret;
    char name[FAT_SHORT_TEXT_SIZE];
    FatShortNameText(e, false, name);
    if (!v_.IsCluster(start)) {
      DPRINTF("Invalid starting cluster, file %s cluster %ld\r\n", name, L(start));
      return findings_->Report(ERR_FAT_INVALID_CLUSTER, SEVERITY_ERROR, start);
    }
    if (map_->IsSet(start)) {
      DPRINTF("File %s is cross-linked at %ld\r\n", name, L(start));
      return findings_->Report(ERR_CROSS_LINKED, SEVERITY_ERROR, start);
    }
    map_->Set(start);
    starts_->push_back(start);
    if (e.attribute & FAT_ATTR_DIRECTORY) return KV_OK;

    const uint32_t size = e.size.Get();
    const uint32_t clusterBytes = v_.ClusterBytes();
    const uint32_t n = static_cast<uint32_t>((uint64_t{size} + clusterBytes - 1) / clusterBytes);
    // The counters are 32-bit and wrap, as the record's low words do.
    Add(&counts_.fileClusters, n);
    Add(&counts_.slackBytes, static_cast<uint32_t>(uint64_t{n} * clusterBytes - size));

    // The chain must hold exactly n clusters: cluster k of the chain is c.
    uint32_t c = start;
    for (uint32_t k = 1;; ++k) {
      if (n == 0) break;
      if (!v_.IsCluster(c)) {
        DPRINTF("CheckFile: Error in file chain - requesting a cluster that is past the end of the FAT.\n");
        return KV_OK;
      }
      const uint32_t next = v_.Get(c);
      if (k == n) {
        c = next;
        break;
      }
      if (FatIsEndOfChain(next)) {
        if (!locked_) return KV_OK;
        DPRINTF("File %s size is too large for cluster allocation\r\n", name);
        return findings_->Report(ERR_FAT_SIZE_MISMATCH, SEVERITY_ERROR, start, size);
      }
      c = next;
    }
    if (c < FAT_ENTRY_BAD && locked_) {
      DPRINTF("File %s size is too small for cluster allocation\r\n", name);
      return findings_->Report(ERR_FAT_SIZE_MISMATCH, SEVERITY_ERROR, start, size);
    }
    return KV_OK;
  }

  const FAT_VARS& v_;
  STATE_MAP* map_;
  Findings* findings_;
  PROGRESS* progress_;
  FAT_CHECK_COUNTS& counts_;
  std::vector<uint32_t>* starts_;   // the start cluster of every entry reached
  bool locked_ = false;
};

KVRET CheckDirectories(FAT_VOLUME* volume, STATE_MAP* map, Findings* findings,
                       std::vector<uint32_t>* starts) {
  PROGRESS level(PROGRESS_CAN_CANCEL);
  CheckVisitor visitor(volume, map, findings, &level, starts);
  KVRET ret = visitor.CheckRoot();
  if (ret == KV_OK) ret = volume->WalkDirectories(&visitor);
  if (ret == KV_OK) ret = level.Finish();
  return ret;
}

bool IgnoreEaErrors() { return kvPreferences != nullptr && kvPreferences->IgnoreOs2EaErrors(); }

}  // namespace

// A chain starts at a cluster in use that no entry points to.  Without a predecessor table at
// hand, a bit per cluster tells which are pointed to: the count is the table's, at a
// thirty-second of its memory.
uint32_t FAT_VOLUME::CountChains() const {
  const FAT_VARS* vars = vars_;
  if (vars == nullptr || vars->entries == nullptr || vars->entryCount == 0) return 0;
  const uint32_t last = std::min(vars->LastCluster(), vars->entryCount - 1);
  const auto inUse = [vars](uint32_t c) {
    const uint32_t e = vars->entries[c];
    return e != FAT_ENTRY_FREE && e != FAT_ENTRY_BAD;
  };
  uint32_t chains = 0;
  if (vars->predecessors != nullptr) {
    for (uint32_t c = FAT_FIRST_CLUSTER; c <= last; ++c)
      if (inUse(c) && vars->FindPredecessor(c) == 0) ++chains;
    return chains;
  }
  STATE_MAP pointedTo;
  if (pointedTo.Allocate(vars->entryCount) != KV_OK) return 0;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= last; ++c) {
    const uint32_t e = vars->entries[c];
    if (e >= FAT_FIRST_CLUSTER && e < FAT_ENTRY_BAD && e < vars->entryCount) pointedTo.Set(e);
  }
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= last; ++c)
    if (inUse(c) && pointedTo.IsClear(c)) ++chains;
  return chains;
}

KVRET FAT_VOLUME::Check(bool* complete, bool offerFixes) {
  if (complete != nullptr) *complete = false;
  // 1. A fresh start under the check's progress level.
  Close();
  PROGRESS level(PROGRESS_CAN_CANCEL);
  level.SetSubBar(CAPTION_CHECKING_INTEGRITY);
  Findings findings(offerFixes && CanFix(this));

  // 2-4. Boot sector, active FAT (decoded), the other copies compared with it.
  level.SetRange(0, kBootSectorDone);
  KVRET ret = Open();
  if (ret == KV_OK) ret = level.Update(kAllDone, 0);
  if (ret == KV_OK) {
    level.SetRange(kBootSectorDone, kFatCopiesDone);
    ret = CompareFatCopies(this, &findings);
  }
  if (ret == KV_OK) {
    level.SetRange(0, kAllDone);
    ret = level.Update(kFatDecoded, 0);
  }

  // 5. FAT entries and the chains.
  STATE_MAP map;
  FAT_VARS* vars = Vars();
  FAT_CHECK_COUNTS& counts = Counts();
  if (ret == KV_OK) ret = map.Allocate(vars->clusterCount + FAT_FIRST_CLUSTER);
  if (ret == KV_OK) ret = CheckFatEntries(*vars, &map, &findings);
  if (ret == KV_OK) {
    counts.chains = static_cast<int32_t>(CountChains() + 1);
    counts.progressCount = 1;
  }

  // 6. The directory tree, then the chains nothing reaches.
  const bool ignoreEas = IgnoreEaErrors();
  std::vector<uint32_t> starts;
  if (ret == KV_OK) {
    level.SetRange(kFatDecoded, ignoreEas ? kAllDone : kWalkEndWithEas);
    ret = CheckDirectories(this, &map, &findings, &starts);
  }
  if (ret == KV_OK) ret = FindLostChains(this, map, starts, &findings);

  // 7. The EA file.
  if (ret == KV_OK && !ignoreEas) {
    level.SetRange(kWalkEndWithEas, kAllDone);
    DPRINTF("CheckEas\r\n");
    const KVRET ea = CheckEaFile(this);
    if (ea == ERR_CANCELLED) {
      ret = ea;
    } else if (ea != KV_OK) {
      DPRINTF("EA error\r\n");
      ret = findings.Report(ea, SEVERITY_ERROR);
    }
  }
  // 8. The table of the walk stays with the volume for what follows the check.
  if (ret == KV_OK) ret = BuildDirectoryTable();
  if (ret == KV_OK) {
    level.SetRange(0, kAllDone);
    ret = level.Finish();
  }
  if (complete != nullptr) *complete = ret == KV_OK;
  return ret != KV_OK ? ret : findings.First();
}

void FAT_VOLUME::GetCheckInfo(FS_CHECK_INFO* info) {
  if (info == nullptr) return;
  const FAT_VARS* v = Vars();
  const FAT_CHECK_COUNTS& c = Counts();
  FS_CHECK_FAT& f = info->fat;
  const uint64_t clusterBytes = v != nullptr ? v->ClusterBytes() : 0;
  const uint32_t used = v != nullptr ? v->CountUsedClusters() : 0;
  const uint32_t free = v != nullptr ? v->CountFreeClusters() : 0;
  const uint32_t bad = v != nullptr ? v->CountBadClusters() : 0;
  const uint32_t clusters = v != nullptr ? v->clusterCount : 0;
  auto u = [](int32_t n) { return static_cast<uint32_t>(n); };
  f.fileBytes.Set(clusterBytes * u(c.fileClusters));
  f.directoryBytes.Set(clusterBytes * u(c.directoryClusters));
  f.slackBytes.Set(u(c.slackBytes));
  f.usedBytes.Set(clusterBytes * used);
  f.freeBytes.Set(clusterBytes * free);
  f.badBytes.Set(clusterBytes * bad);
  f.allBytes.Set(clusterBytes * clusters);
  f.usedClusters = used;
  f.freeClusters = free;
  f.badClusters = bad;
  f.clusters = clusters;
  f.files = u(c.files);
  f.hiddenFiles = u(c.hiddenFiles);
  f.directories = u(c.directories);
  f.hiddenDirectories = u(c.hiddenDirectories);
  f.eaFileBytes = u(c.eaFileBytes);
  f.filesWithEas = u(c.filesWithEas);
  f.directoriesWithEas = u(c.directoriesWithEas);
  f.longNameBytes = u(c.longNameEntries) * FAT_DIR_ENTRY_SIZE;
  f.longNameEntries = u(c.longNameEntries);
  f.reserved = 0;
}
