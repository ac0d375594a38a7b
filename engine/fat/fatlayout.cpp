// FatComputeLayout: where the FATs, the root directory and the data area of a new or resized
// FAT file system lie.  All arithmetic is unsigned and truncating; a difference that would go
// below zero is taken as zero.
#include <algorithm>

#include "engine/fat/kvfat.h"

namespace {

constexpr uint32_t kFat32EntryBytes = 4;
constexpr uint32_t kFat16EntryBytes = 2;
constexpr uint32_t kLayoutPasses = 4;
// The root is trimmed towards this many sectors while it is larger than kRootTrimAbove.
constexpr uint32_t kRootTrimAbove = 64;
constexpr uint32_t kRootTrimKeep = 32;
// With 64 KB clusters a root above kLargeClusterRootMax sectors gives its excess to the FATs.
constexpr uint32_t kLargeClusterSectors = 128;
constexpr uint32_t kLargeClusterRootMax = 96;

uint32_t Minus(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }
uint32_t CeilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

}  // namespace

uint32_t FatSectorsForClusters(uint32_t n, uint32_t b, bool fat32) {
  if (b == 0) return 0;
  if (fat32) return CeilDiv((uint64_t{n} + FAT_FIRST_CLUSTER) * kFat32EntryBytes, b) + 1;
  // FAT12: 1.5 bytes per entry for n + 3 entries.
  if (n < FAT12_CLUSTER_LIMIT) return CeilDiv((uint64_t{n} + 3) + (uint64_t{n} + 4) / 2, b);
  return CeilDiv((uint64_t{n} + FAT_FIRST_CLUSTER) * kFat16EntryBytes, b);
}

uint32_t FatAlignPad(uint32_t base, uint32_t sector, uint32_t c) {
  if (c == 0) return 0;
  if (base >= sector) return (base - sector) % c;
  const uint32_t r = (sector - base) % c;
  return r == 0 ? 0 : c - r;
}

uint32_t FatComputeLayout(uint32_t R, uint32_t b, uint32_t T, uint32_t c, uint32_t e, uint32_t F,
                          uint32_t E, bool fat32, FAT_LAYOUT* layout) {
  if (layout == nullptr) return 0;
  *layout = FAT_LAYOUT{};
  if (b < FAT_DIR_ENTRY_SIZE || c == 0 || F == 0) return 0;

  // 1-2: the fixed parts.
  uint32_t reserved = R;
  uint32_t rootSectors = 0;
  uint32_t rootEntries = 0;
  if (fat32) {
    reserved = std::max(reserved, FAT32_MIN_RESERVED_SECTORS);
  } else {
    rootSectors = CeilDiv(uint64_t{E} * FAT_DIR_ENTRY_SIZE, b);
    reserved = std::max(reserved, 1u);
    rootEntries = (b / FAT_DIR_ENTRY_SIZE) * rootSectors;
  }
  const auto limitClusters = [fat32](uint32_t n) {
    return fat32 ? n : std::min(n, FAT16_MAX_NEW_CLUSTERS);
  };

  // 3: a first estimate of the FAT.
  uint32_t clusters = Minus(T, reserved + rootSectors) / c;
  uint32_t spf = FatSectorsForClusters(clusters, b, fat32);
  if (!fat32) spf = FatSectorsForClusters(limitClusters(clusters), b, fat32);

  // 4-5: let FAT size and data area settle; the smaller of the last two passes wins.
  uint32_t firstData = 0;
  uint32_t dataSectors = 0;
  uint32_t passSpf[kLayoutPasses] = {};
  const auto place = [&](uint32_t sectorsPerFat, bool limited) {
    firstData = F * sectorsPerFat + reserved + rootSectors;
    if (e != 0) firstData += FatAlignPad(e, firstData, c);
    dataSectors = Minus(T, firstData);
    clusters = dataSectors / c;
    if (limited) clusters = limitClusters(clusters);
  };
  for (uint32_t pass = 0; pass < kLayoutPasses; ++pass) {
    place(spf, true);
    spf = FatSectorsForClusters(clusters, b, fat32);
    passSpf[pass] = spf;
  }
  spf = std::min(passSpf[2], passSpf[3]);

  // 6: the data area for that FAT, unlimited.
  place(spf, false);

  // 7-8: never more clusters than the FAT holds (and than the width allows).
  const uint64_t fatBytes = uint64_t{spf} * b;
  uint64_t capacity;
  if (fatBytes / 2 <= FAT12_CLUSTER_LIMIT)
    capacity = std::min<uint64_t>(Minus(static_cast<uint32_t>(fatBytes * 2 / 3), 2),
                                  FAT12_CLUSTER_LIMIT - 1);
  else if (fatBytes / 2 <= FAT16_CLUSTER_LIMIT)
    capacity = std::min<uint64_t>(fatBytes / 2 - 2, FAT16_MAX_NEW_CLUSTERS);
  else
    capacity = std::min<uint64_t>(fatBytes / 4 - 2, FAT32_MAX_CLUSTERS);
  if (fat32) capacity = Minus(static_cast<uint32_t>(std::min<uint64_t>(fatBytes / 4, 0xFFFFFFFFu)), 2);
  if (clusters > capacity) {
    if (!fat32) firstData += static_cast<uint32_t>((clusters - capacity) * c);
    clusters = static_cast<uint32_t>(capacity);
  }

  // 9.
  dataSectors = clusters * c;

  // 10: the room between the system area and the data area.
  if (fat32) {
    const uint32_t room = Minus(firstData, reserved);
    spf = room / F;
    reserved += room % F;
  } else {
    uint32_t slack = Minus(firstData, F * spf + reserved + rootSectors);
    if (spf < FAT_MAX_FAT12_16_SECTORS) {
      rootSectors += slack % F;
      slack -= slack % F;
      uint32_t perFat = slack / F;
      if (perFat + spf > FAT_MAX_FAT12_16_SECTORS) {
        const uint32_t toRoot = (perFat + spf - FAT_MAX_FAT12_16_SECTORS) * F;
        rootSectors += toRoot;
        slack -= toRoot;
        perFat = slack / F;
      }
      spf += perFat;
    } else {
      rootSectors = Minus(firstData, reserved + F * spf);
    }
    rootEntries = rootSectors * b / FAT_DIR_ENTRY_SIZE;

    // 11: a large root is trimmed cluster by cluster; the sectors freed stay outside.
    while (rootSectors > kRootTrimAbove && c != kLargeClusterSectors &&
           rootSectors > c + kRootTrimKeep) {
      firstData -= c;
      rootSectors = Minus(firstData, reserved + F * spf);
    }
    // 12: with 64 KB clusters the excess over 96 root sectors goes to the FATs, shared
    // evenly (with two FATs it is made even by keeping 95 root sectors); what cannot be
    // shared stays in the root, so the system area keeps its size.
    if (rootSectors > kLargeClusterRootMax && c == kLargeClusterSectors) {
      uint32_t excess = rootSectors - kLargeClusterRootMax;
      if (excess % F != 0 && excess + 1 <= rootSectors - 1 && (excess + 1) % F == 0)
        excess += 1;
      const uint32_t perFat = excess / F;
      spf += perFat;
      rootSectors -= perFat * F;
    }
    rootEntries = rootSectors * b / FAT_DIR_ENTRY_SIZE;
    firstData = reserved + rootSectors + F * spf;
  }

  // 13.
  layout->sectorsPerCluster = c;
  layout->reservedSectors = reserved;
  layout->sectorsPerFat = spf;
  layout->rootSectors = rootSectors;
  layout->rootEntries = rootEntries;
  layout->firstDataSector = firstData;
  layout->dataSectors = dataSectors;
  layout->clusterCount = clusters;
  layout->totalSectors = reserved + rootSectors + dataSectors + F * spf;
  return F * spf;
}
