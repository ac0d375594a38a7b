// FAT geometry limits (see clustsiz.h).
#include "engine/fat/clustsiz.h"

#include <algorithm>

#include "engine/fat/fatfile.h"
#include "engine/kvmem.h"
#include "engine/kvpart.h"

namespace {

// The OS/2 extended-attribute file of the root.
constexpr char EA_FILE_PATH[] = "EA DATA. SF";
// Any entry but a volume label matches this attribute mask.
constexpr uint8_t ANY_FILE_ATTRIBUTES = 0;

// The root the limits let the user choose without looking at the entries in use (see
// FAT_LIMITS::MaxRootEntries).
constexpr uint32_t OFFERED_ROOT_ENTRIES = 1024;

// Width of the windows the range search tries size by size around each end: a few clusters
// (alignment pads and the last partial cluster), a few FAT sectors per FAT (the FAT12/16 width
// change near 4085 clusters) and some sectors to spare.
constexpr uint32_t WINDOW_CLUSTERS = 8;
constexpr uint32_t WINDOW_FAT_SECTORS = 16;
constexpr uint32_t WINDOW_SPARE_SECTORS = 128;
// Room above the largest cluster count at which the range search stops looking.
constexpr uint32_t SEARCH_SPARE_CLUSTERS = 2;
constexpr uint32_t SEARCH_SPARE_SECTORS = 1024;
// Each size is checked by two layouts: the size itself and one cluster less.
constexpr uint64_t LAYOUTS_PER_SIZE = 2;

uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }
uint32_t Clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

uint32_t LargestClusterCount(const FAT_SIZE_RULE& rule) {
  return rule.fat32 ? FAT32_MAX_CLUSTERS : FAT16_MAX_NEW_CLUSTERS;
}

uint32_t SmallestClusterCount(const FAT_SIZE_RULE& rule) {
  return rule.fat32 ? FAT32_MIN_NEW_CLUSTERS : FAT12_MIN_NEW_CLUSTERS;
}

// The alignment bases the resize may choose: one per present cluster inside a new cluster.
uint32_t BaseCount(const FAT_SIZE_RULE& rule) {
  const uint32_t step = rule.alignmentStep;
  return step != 0 && rule.sectorsPerCluster > step ? rule.sectorsPerCluster / step : 1;
}

uint32_t BaseOf(const FAT_SIZE_RULE& rule, uint32_t k) {
  return Clamp32(uint64_t{rule.alignmentBase} + uint64_t{k} * rule.alignmentStep);
}

uint32_t LayoutRootEntries(const FAT_SIZE_RULE& rule) {
  return rule.fat32 ? 0 : std::max(rule.rootEntries, FAT_MIN_NEW_ROOT_ENTRIES);
}

bool AllowedWithBase(const FAT_SIZE_RULE& rule, uint32_t sectors, uint32_t base) {
  const uint32_t c = rule.sectorsPerCluster;
  FAT_VARS built;
  if (built.Build(rule.reservedSectors, rule.bytesPerSector, sectors, c, base, rule.fatCount,
                  rule.rootEntries, rule.fat32) != KV_OK)
    return false;
  if (built.clusterCount < rule.neededClusters) return false;
  if (built.FirstDataSector() > rule.dataStartLimit) return false;
  if (!rule.fat32 && built.rootEntries < rule.rootEntriesInUse) return false;
  if (rule.fat32 && rule.maxFatSectors != 0 && built.sectorsPerFat > rule.maxFatSectors)
    return false;
  // Useful: a partition one cluster shorter still falls short of the largest count.
  if (sectors > c) {
    FAT_LAYOUT shorter;
    FatComputeLayout(rule.reservedSectors, rule.bytesPerSector, sectors - c, c, base,
                     rule.fatCount, LayoutRootEntries(rule), rule.fat32, &shorter);
    if (shorter.clusterCount >= LargestClusterCount(rule)) return false;
  }
  return true;
}

// The layout holds the smallest count the rule needs, whatever the base (the lower end's
// search; nearly monotonic in the size).
bool HoldsNeededClusters(const FAT_SIZE_RULE& rule, uint32_t sectors) {
  const uint32_t needed = std::max(rule.neededClusters, SmallestClusterCount(rule));
  for (uint32_t k = 0; k < BaseCount(rule); ++k) {
    FAT_LAYOUT layout;
    FatComputeLayout(rule.reservedSectors, rule.bytesPerSector, sectors,
                     rule.sectorsPerCluster, BaseOf(rule, k), rule.fatCount,
                     LayoutRootEntries(rule), rule.fat32, &layout);
    if (layout.clusterCount < needed) return false;
  }
  return true;
}

// Grid sizes by index.
class GridWalk {
 public:
  GridWalk(const FAT_SIZE_RULE& rule, const FAT_SIZE_GRID& grid) : rule_(rule), grid_(grid) {}
  uint64_t Size(uint64_t j) const { return grid_.first + j * grid_.step; }
  uint32_t FsSectors(uint64_t j) const { return Clamp32(Size(j) / grid_.sectorScale); }
  bool Allowed(uint64_t j) const { return FatSizeAllowed(rule_, FsSectors(j)); }
  bool Holds(uint64_t j) const { return HoldsNeededClusters(rule_, FsSectors(j)); }
  // The first grid index at or above a record size.
  uint64_t IndexAtOrAbove(uint64_t size) const {
    return size <= grid_.first ? 0 : CeilDiv(size - grid_.first, grid_.step);
  }

 private:
  const FAT_SIZE_RULE& rule_;
  const FAT_SIZE_GRID& grid_;
};

}  // namespace

bool FatSizeAllowed(const FAT_SIZE_RULE& rule, uint32_t sectors) {
  if (rule.sectorsPerCluster == 0 || rule.bytesPerSector == 0 || rule.fatCount == 0)
    return false;
  // The descriptions built here are released through the memory layer.
  LibOpenMem();
  for (uint32_t k = 0; k < BaseCount(rule); ++k)
    if (!AllowedWithBase(rule, sectors, BaseOf(rule, k))) return false;
  return true;
}

bool FatSizeRange(const FAT_SIZE_RULE& rule, const FAT_SIZE_GRID& grid, uint32_t* minSize,
                  uint32_t* maxSize, uint64_t budget) {
  if (minSize == nullptr || maxSize == nullptr || grid.step == 0 || grid.sectorScale == 0 ||
      rule.sectorsPerCluster == 0 || rule.bytesPerSector == 0 || rule.fatCount == 0)
    return false;
  const uint64_t c = rule.sectorsPerCluster;
  const uint64_t scale = grid.sectorScale;
  const GridWalk walk(rule, grid);

  // Below c x needed sectors no layout holds the data; far enough above the largest count no
  // size is useful.
  const uint64_t needed = std::max(rule.neededClusters, SmallestClusterCount(rule));
  const uint64_t largest = LargestClusterCount(rule);
  const uint64_t systemArea =
      uint64_t{rule.reservedSectors} + FAT32_MIN_RESERVED_SECTORS +
      CeilDiv(uint64_t{LayoutRootEntries(rule)} * FAT_DIR_ENTRY_SIZE, rule.bytesPerSector) +
      uint64_t{rule.fatCount} *
          (FatSectorsForClusters(static_cast<uint32_t>(largest), rule.bytesPerSector,
                                 rule.fat32) +
           c) +
      SEARCH_SPARE_SECTORS;
  const uint64_t lowSize = c * needed * scale;
  const uint64_t highSize = std::min<uint64_t>(
      ((largest + SEARCH_SPARE_CLUSTERS) * c + systemArea) * scale + scale - 1, UINT32_MAX);
  if (highSize < grid.first) return false;
  const uint64_t jLow = walk.IndexAtOrAbove(lowSize);
  const uint64_t jHigh = (highSize - grid.first) / grid.step;
  if (jLow > jHigh) return false;

  uint64_t jMin = 0;
  uint64_t jMax = 0;
  const uint64_t perSize = uint64_t{BaseCount(rule)} * LAYOUTS_PER_SIZE;
  if ((jHigh - jLow + 1) * perSize <= budget) {
    // Every grid size.
    bool found = false;
    for (uint64_t j = jLow; j <= jHigh; ++j) {
      if (walk.Allowed(j)) {
        if (!found) jMin = j;
        found = true;
        jMax = j;
      } else if (found) {
        break;
      }
    }
    if (!found) return false;
  } else {
    const uint64_t windowSectors = WINDOW_CLUSTERS * c +
                                   uint64_t{WINDOW_FAT_SECTORS} * rule.fatCount +
                                   WINDOW_SPARE_SECTORS;
    const uint64_t w = CeilDiv(windowSectors * scale, grid.step) + 1;

    // The lower end: the first size that holds the data, then size by size around it.
    uint64_t lo = jLow;
    uint64_t hi = jHigh + 1;   // first index known to hold, or past the end
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (walk.Holds(mid)) hi = mid; else lo = mid + 1;
    }
    if (hi > jHigh) return false;
    bool found = false;
    const uint64_t from = hi > jLow + w ? hi - w : jLow;
    for (uint64_t j = from; j <= std::min(jHigh, hi + w); ++j) {
      if (walk.Allowed(j)) {
        jMin = j;
        found = true;
        break;
      }
    }
    if (!found) return false;

    // The run from there, size by size for a window.
    const uint64_t verified = std::min(jHigh, jMin + w);
    jMax = jMin;
    for (uint64_t j = jMin + 1; j <= verified; ++j) {
      if (!walk.Allowed(j)) {
        *minSize = static_cast<uint32_t>(walk.Size(jMin));
        *maxSize = static_cast<uint32_t>(walk.Size(jMax));
        return true;
      }
      jMax = j;
    }
    if (verified < jHigh) {
      // The upper end: the last allowed size after the verified run, then size by size
      // around it.  A run found broken before that window keeps only what was verified.
      uint64_t good = verified;
      uint64_t bad = jHigh + 1;
      while (bad - good > 1) {
        const uint64_t mid = good + (bad - good) / 2;
        if (walk.Allowed(mid)) good = mid; else bad = mid;
      }
      const uint64_t start = good > verified + w ? good - w : verified + 1;
      const uint64_t end = std::min(jHigh, good + w);
      jMax = end;
      for (uint64_t j = start; j <= end; ++j) {
        if (walk.Allowed(j)) continue;
        jMax = j > verified + 1 && j == start ? verified : j - 1;
        break;
      }
    }
  }
  *minSize = static_cast<uint32_t>(walk.Size(jMin));
  *maxSize = static_cast<uint32_t>(walk.Size(jMax));
  return true;
}

namespace {

// The largest FAT32 FAT that memory allows, in 512-byte sectors.
uint32_t ProbeFat32FatSectors() {
  uint32_t m = FAT32_FAT_PROBE_START;
  for (;;) {
    void* buffers[FAT32_FAT_PROBE_BUFFERS + 1] = {};
    const uint32_t bytes = m * FAT_PROBE_SECTOR_BYTES;
    const uint32_t extra = std::max(bytes / 2, FAT32_FAT_PROBE_MIN_EXTRA);
    bool ok = true;
    for (uint32_t k = 0; k <= FAT32_FAT_PROBE_BUFFERS && ok; ++k) {
      const uint32_t size = k < FAT32_FAT_PROBE_BUFFERS ? bytes : extra;
      ok = kvGetMemory(static_cast<int32_t>(size), &buffers[k]) == KV_OK;
    }
    for (void*& buffer : buffers) kvFreeMemory(&buffer);
    if (ok) return m;
    m -= FAT32_FAT_PROBE_STEP;
    if (m <= FAT32_FAT_PROBE_FLOOR) return m;
  }
}

// One bit per cluster number, from the memory layer.
class ClusterBits {
 public:
  ~ClusterBits() { kvFreeMemory(&bits_); }
  KVRET Allocate(uint32_t count) {
    const uint64_t words = (uint64_t{count} + 31) / 32;
    if (words * sizeof(uint32_t) > INT32_MAX) return ERR_NO_MEMORY;
    if (kvGetMemory(static_cast<int32_t>(words * sizeof(uint32_t)), &bits_) != KV_OK)
      return ERR_NO_MEMORY;
    std::fill(bits_, bits_ + words, 0u);
    return KV_OK;
  }
  bool Test(uint32_t i) const { return (bits_[i / 32] >> (i % 32)) & 1u; }
  void Set(uint32_t i) { bits_[i / 32] |= 1u << (i % 32); }

 private:
  uint32_t* bits_ = nullptr;
};

// Clusters of c sectors that `chain` present clusters of `old` sectors become.
uint64_t ClustersOf(uint64_t chain, uint32_t old, uint32_t c) {
  return c <= old ? uint64_t{old} * chain / c : CeilDiv(uint64_t{old} * chain, c);
}

// The chain pass: every used cluster is counted once, chain by chain (cross-linked tails with
// the chain that reached them first, clusters only a loop reaches as chains of their own),
// and each chain adds its clusters of every size.
KVRET CountDataClusters(const FAT_VARS& v, uint64_t data[FAT_CLUSTER_SIZES]) {
  const uint32_t last = v.LastCluster();
  ClusterBits seen;
  KVRET ret = seen.Allocate(last + 1);
  if (ret != KV_OK) return ret;
  const auto walk = [&](uint32_t head) -> KVRET {
    uint64_t length = 0;
    for (uint32_t cluster = head; !seen.Test(cluster);) {
      seen.Set(cluster);
      ++length;
      const uint32_t next = v.Get(cluster);
      if (next >= FAT_ENTRY_BAD) break;   // bad cluster or end of chain
      if (!v.IsCluster(next)) return ERR_FAT_BAD_CHAIN_LINK;
      cluster = next;
    }
    for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i)
      data[i] += ClustersOf(length, v.sectorsPerCluster, 1u << i);
    return KV_OK;
  };
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= last && ret == KV_OK; ++c)
    if (v.Get(c) != FAT_ENTRY_FREE && v.FindPredecessor(c) == 0) ret = walk(c);
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= last && ret == KV_OK; ++c)
    if (v.Get(c) != FAT_ENTRY_FREE && !seen.Test(c)) ret = walk(c);
  return ret;
}

// Clusters of the present size the root takes as a chain (FAT12/16 to FAT32): its used
// sectors up to whole clusters, one more when they are whole clusters exactly filled.
uint32_t RootChainLength(uint32_t entriesInUse, uint32_t bytesPerSector, uint32_t old) {
  const uint64_t bytes = uint64_t{entriesInUse} * FAT_DIR_ENTRY_SIZE;
  const uint64_t sectors = CeilDiv(bytes, bytesPerSector);
  uint64_t clusters = CeilDiv(sectors, old);
  if (sectors % old == 0 && bytes % bytesPerSector == 0) ++clusters;
  return Clamp32(clusters);
}

// The slack of every cluster size from the directory table, and the directories' bytes
// chain by chain in clusters of each size.
KVRET CountSlack(FAT_VOLUME* volume, FAT_GEOMETRY* g) {
  DPRINTF("GetGeometryLimits: Starting waste calculation\r\n");
  if (volume->DirTable() == nullptr) {
    DPRINTF("GetGeometryLimits: Building directory table\r\n");
    KVRET ret = volume->BuildDirectoryTable();
    if (ret != KV_OK) return ret;
    DPRINTF("GetGeometryLimits: Done building directory table\r\n");
  }
  const FAT_VARS& v = *volume->Vars();
  const FAT_DIR_TABLE& table = *volume->DirTable();
  const uint32_t b = v.bytesPerSector;
  for (uint32_t r = 0; r < table.rowCount; ++r) {
    const FAT_DIR_ROW& row = table.rows[r];
    if (r > 0 && row.key == 0) {
      DPRINTF("Unexpected empty dir table entry\r\n");
      continue;
    }
    for (uint32_t e = 0; e < row.entryCount; ++e) {
      const uint64_t size = row.sizes[e];
      if (size == 0) continue;
      g->fileBytes += size;
      for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i) {
        const uint64_t cluster = uint64_t{b} << i;
        g->tables.slackBytes[i] += CeilDiv(size, cluster) * cluster - size;
      }
    }
    // A directory's chain is counted from its first cluster (the fixed root has none).
    if (!v.IsCluster(row.key) || v.FindPredecessor(row.key) != 0) continue;
    uint64_t length = 0;
    for (uint32_t cluster = row.key; v.IsCluster(cluster) && length <= v.clusterCount;
         cluster = v.Get(cluster))
      ++length;
    for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i)
      g->tables.directoryBytes[i] +=
          ClustersOf(length, v.sectorsPerCluster, 1u << i) * (uint64_t{b} << i);
  }
  DPRINTF("GetGeometryLimits: Waste calculations done\r\n");
  return KV_OK;
}

// Steps after the volume is open and its predecessor table built.
KVRET MeasureOpenVolume(FAT_VOLUME* volume, bool slack, FAT_GEOMETRY* g, FAT_FILE** eaFile) {
  const FAT_VARS& v = *volume->Vars();
  const uint32_t old = v.sectorsPerCluster;
  const uint32_t b = v.bytesPerSector;
  const uint32_t firstData = v.FirstDataSector();
  const bool fat32Now = v.fatType == FAT_TYPE_32;

  uint64_t data[FAT_CLUSTER_SIZES] = {};
  KVRET ret = CountDataClusters(v, data);
  if (ret != KV_OK) return ret;

  uint32_t inUse = 0;
  ret = volume->CountRootEntries(&inUse);
  if (ret != KV_OK) return ret;
  g->rootEntriesInUse = inUse;

  // The EA file grows or shrinks with the cluster size.
  ret = volume->OpenFile(EA_FILE_PATH, eaFile, ANY_FILE_ATTRIBUTES);
  if (ret == KV_OK) {
    const uint64_t eaClusters = CeilDiv((*eaFile)->entry.size.Get(), v.ClusterBytes());
    for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i) {
      const uint32_t c = 1u << i;
      if (c == old) continue;
      g->eaAllowance[i] = Clamp32(uint64_t{std::max(c, old) / std::min(c, old)} * eaClusters);
    }
  } else if (ret != ERR_FAT_NOT_FOUND) {
    return ret;
  }
  DPRINTF("GetGeometryLimits: Analyzing cluster chains\r\n");

  const uint32_t rootChain = fat32Now ? 0 : RootChainLength(inUse, b, old);
  const uint64_t freeClusters = v.CountFreeClusters();
  const uint64_t usable = v.clusterCount - std::min(v.clusterCount, v.CountBadClusters());
  const uint32_t scale = std::max<uint32_t>(v.SectorScale(), 1);
  const KVPARTITION* record = volume->Partition();
  FAT_SIZE_GRID grid{scale, scale, scale};
  if (record != nullptr && record->cylinderSize != 0)
    grid = FAT_SIZE_GRID{record->firstAlignedSize, record->cylinderSize, scale};

  const uint32_t perSector = b / FAT_DIR_ENTRY_SIZE;
  const uint32_t offeredRoot =
      std::max<uint32_t>(OFFERED_ROOT_ENTRIES, Clamp32(CeilDiv(inUse, perSector) * perSector));
  // FAT12/16 targets are built with 1 reserved sector and the largest root the user may pick;
  // FAT32 targets keep a FAT12/16 volume's reserved sectors (at least 32).
  FAT_SIZE_RULE rule16{.bytesPerSector = b,
                       .fatCount = v.fatCount,
                       .reservedSectors = 1,
                       .rootEntries = offeredRoot,
                       .rootEntriesInUse = inUse,
                       .fat32 = false,
                       .sectorsPerCluster = 0,
                       .neededClusters = 0,
                       .dataStartLimit = 0,
                       .maxFatSectors = 0,
                       .alignmentBase = firstData,
                       .alignmentStep = old};
  FAT_SIZE_RULE rule32 = rule16;
  rule32.reservedSectors =
      fat32Now ? 1 : std::max(v.reservedSectors, FAT32_MIN_RESERVED_SECTORS);
  rule32.rootEntries = 0;
  rule32.rootEntriesInUse = 0;
  rule32.fat32 = true;
  rule32.maxFatSectors = Clamp32(uint64_t{g->maxFat32FatSectors} * FAT_PROBE_SECTOR_BYTES / b);

  bool over16 = false;   // the data no longer fits: this and every larger size have no range
  bool over32 = false;
  for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i) {
    const uint32_t c = 1u << i;
    const uint64_t clusterBytes = uint64_t{b} << i;
    g->tables.dataClusters[i] = Clamp32(data[i]);
    g->rootChainClusters[i] = Clamp32(ClustersOf(rootChain, old, c));
    const uint64_t need16 = data[i];
    const uint64_t need32 = data[i] + g->rootChainClusters[i];

    // The relocation room: the latest new first data sector that leaves the clusters moved
    // out of the new system area somewhere to go.
    uint64_t room16 = 0;
    uint64_t room32 = 0;
    if (c <= old) {
      room16 = freeClusters * old + firstData;
      if (freeClusters >= rootChain)
        room32 = (freeClusters - rootChain) * old + firstData;
      else
        over32 = true;
    } else {
      const uint64_t groups = usable / (c / old);
      if (need16 > groups) over16 = true; else room16 = (groups - need16) * c + firstData;
      if (need32 > groups) over32 = true; else room32 = (groups - need32) * c + firstData;
    }
    g->dataStartLimit16[i] = Clamp32(room16);
    g->dataStartLimit32[i] = Clamp32(room32);
    if (clusterBytes > FAT_MAX_CLUSTER_BYTES) continue;

    if (!over16) {
      rule16.sectorsPerCluster = c;
      rule16.neededClusters = Clamp32(need16 + g->eaAllowance[i]);
      rule16.dataStartLimit = g->dataStartLimit16[i];
      FatSizeRange(rule16, grid, &g->tables.fat16Min[i], &g->tables.fat16Max[i]);
    }
    // FAT32 ranges begin at 4 KB clusters; a FAT32 volume with smaller ones keeps its own.
    if (!over32 && (clusterBytes >= FAT32_MIN_CLUSTER_BYTES || (fat32Now && c == old))) {
      rule32.sectorsPerCluster = c;
      rule32.neededClusters = Clamp32(need32);
      rule32.dataStartLimit = g->dataStartLimit32[i];
      FatSizeRange(rule32, grid, &g->tables.fat32Min[i], &g->tables.fat32Max[i]);
    }
  }

  if (slack) {
    ret = CountSlack(volume, g);
    if (ret != KV_OK) return ret;
  }

  g->figures = FAT_VOLUME_FIGURES{Clamp32(uint64_t{v.totalSectors} * scale),
                                  old,
                                  b,
                                  inUse,
                                  v.rootEntries,
                                  firstData,
                                  v.reservedSectors,
                                  v.fatType};
  return KV_OK;
}

KVRET Measure(FAT_VOLUME* volume, bool slack, FAT_GEOMETRY* g, FAT_LIMITS* limits) {
  if (volume == nullptr || g == nullptr) return ERR_BAD_ARGUMENT;
  *g = FAT_GEOMETRY{};
  DPRINTF("GetGeometryLimits: Starting\r\n");
  volume->Close();
  DPRINTF("GetGeometryLimits: avail = %ld\n", static_cast<long>(kvQueryCoreAvail()));
  g->maxFat32FatSectors = ProbeFat32FatSectors();
  DPRINTF("GetGeometryLimits: Max FAT32 FAT sects = %ld\n",
          static_cast<long>(g->maxFat32FatSectors));

  FAT_FILE* eaFile = nullptr;
  KVRET ret = volume->Open();
  if (ret == KV_OK) ret = volume->Vars()->BuildPredecessorTable();
  if (ret == KV_OK) ret = MeasureOpenVolume(volume, slack, g, &eaFile);
  if (ret == KV_OK && limits != nullptr)
    ret = limits->Init(g->tables, g->figures, volume->Partition());

  DPRINTF("GetGeometryLimits: Done\r\n");
  if (volume->Vars() != nullptr) volume->Vars()->FreePredecessorTable();
  volume->CloseFile(eaFile);
  return ret;
}

}  // namespace

KVRET MeasureFatGeometry(FAT_VOLUME* volume, bool slack, FAT_GEOMETRY* geometry) {
  return Measure(volume, slack, geometry, nullptr);
}

KVRET GetGeometryLimits(FAT_VOLUME* volume, FAT_LIMITS* limits, bool slack) {
  if (limits == nullptr) return ERR_BAD_ARGUMENT;
  FAT_GEOMETRY geometry;
  return Measure(volume, slack, &geometry, limits);
}
