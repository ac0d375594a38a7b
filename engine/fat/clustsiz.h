// FAT geometry limits: for each of the eight cluster sizes, the smallest and largest partition
// that can hold an existing FAT volume's present data as FAT12/16 and as FAT32, measured in
// one pass over its FAT, and the slack and directory bytes each cluster size would have.
//
// What is measured:
//   - the data: every used cluster once, chain by chain, each chain taken to clusters of the
//     new size (split exactly when they shrink, rounded up per chain when they grow); for a
//     FAT12/16 target the allowance the EA file may grow by, for a FAT12/16 volume becoming
//     FAT32 its root as a chain;
//   - the relocation room: the latest new first data sector that still leaves the clusters
//     moved out of the new system area somewhere to go (the present first data sector plus
//     the free space, or, for larger clusters, the free groups of present clusters); when the
//     data needs more groups than there are, that size and every larger one have no range.
//
// The rule a size is held to (FatSizeAllowed) is what the resize will build: a size S
// (file-system sectors) is allowed for a cluster size of c sectors and a target type when,
// for every alignment base the resize may choose (the present first data sector plus k
// present clusters, k < c / present sectors per cluster; only k = 0 when clusters do not
// grow), FAT_VARS::Build of S accepts the layout (its cluster count agrees with its type:
// FAT12 below 4085 clusters, FAT16 up to 65278, FAT32 from 65537; a FAT12/16 root of at most
// 1536 entries) and that layout
//   - has at least the clusters the data needs;
//   - starts its data area no later than the relocation room allows;
//   - FAT12/16: keeps a root that holds the entries in use;
//   - FAT32: has a FAT no larger than memory allows;
//   - is useful: one cluster less of partition would still leave the type below its largest
//     cluster count (a partition beyond that only adds sectors the file system cannot use).
// FAT12/16 targets are laid out with 1 reserved sector and the largest root the limits let
// the user choose (1024 entries, or those in use); FAT32 targets with the volume's reserved
// sectors (at least 32) when it is FAT12/16 now.
// The offered range of a cluster size is the run of allowed grid sizes (sizes that end the
// partition on a cylinder boundary) that starts at the smallest allowed one.
#pragma once
#include <cstdint>

#include "engine/fat/kvfat.h"
#include "engine/kvcodes.h"
#include "engine/kvlimits.h"

// A chain link below 2 or past the last cluster: "There are invalid entries in the FAT".
constexpr KVRET ERR_FAT_BAD_CHAIN_LINK = 2002;

// FAT32 is offered from 4 KB clusters up; no FAT offers clusters above 64 KB.
constexpr uint32_t FAT32_MIN_CLUSTER_BYTES = 4096;
constexpr uint32_t FAT_MAX_CLUSTER_BYTES = 65536;

// The memory probe for the largest FAT32 FAT: from 16384 sectors of 512 bytes down in steps
// of 1024 while above 1024; a try takes three buffers of the FAT's size and one of half of it
// (at least 2 MB).
constexpr uint32_t FAT32_FAT_PROBE_START = 16384;
constexpr uint32_t FAT32_FAT_PROBE_STEP = 1024;
constexpr uint32_t FAT32_FAT_PROBE_FLOOR = 1024;
constexpr uint32_t FAT32_FAT_PROBE_BUFFERS = 3;
constexpr uint32_t FAT32_FAT_PROBE_MIN_EXTRA = 2 * 1024 * 1024;
constexpr uint32_t FAT_PROBE_SECTOR_BYTES = 512;

// Sizes tried one by one before the range search narrows to windows around its ends: grid
// sizes x alignment bases x 2 layouts per size.
constexpr uint64_t FAT_SIZE_SCAN_BUDGET = 1u << 16;

// The rule of one cluster size and target type (see the top of the file).
struct FAT_SIZE_RULE {
  uint32_t bytesPerSector;
  uint32_t fatCount;
  uint32_t reservedSectors;      // as the resize passes them (the layout raises FAT32's to 32)
  uint32_t rootEntries;          // FAT12/16: the largest root the limits let the user choose
  uint32_t rootEntriesInUse;     // FAT12/16: the new root must hold these
  bool fat32;
  uint32_t sectorsPerCluster;    // c
  uint32_t neededClusters;       // in clusters of c sectors
  uint32_t dataStartLimit;       // the relocation room: the latest first data sector
  uint32_t maxFatSectors;        // FAT32: the largest FAT memory allows; 0 = no limit
  uint32_t alignmentBase;        // the present first data sector
  uint32_t alignmentStep;        // the present sectors per cluster
};

// The record sizes a limit may take: first + k x step (record sectors), and how many record
// sectors make one file-system sector.
struct FAT_SIZE_GRID {
  uint32_t first;
  uint32_t step;
  uint32_t sectorScale;
};

// Whether the rule allows a volume of `sectors` file-system sectors.
bool FatSizeAllowed(const FAT_SIZE_RULE& rule, uint32_t sectors);
// The offered range in record sectors (both on the grid); false when no grid size is allowed.
// Up to `budget` evaluations every grid size is tried; beyond it the ends are searched and
// then tried size by size in windows a few clusters and FAT sectors wide.
bool FatSizeRange(const FAT_SIZE_RULE& rule, const FAT_SIZE_GRID& grid, uint32_t* minSize,
                  uint32_t* maxSize, uint64_t budget = FAT_SIZE_SCAN_BUDGET);

// What GetGeometryLimits measured.
struct FAT_GEOMETRY {
  FAT_SIZE_TABLES tables;                        // sizes in record sectors
  uint32_t eaAllowance[FAT_CLUSTER_SIZES];       // clusters the EA file may grow by
  uint32_t rootChainClusters[FAT_CLUSTER_SIZES]; // FAT12/16 to FAT32: the root as a chain
  uint32_t dataStartLimit16[FAT_CLUSTER_SIZES];  // the relocation room per target type
  uint32_t dataStartLimit32[FAT_CLUSTER_SIZES];
  uint64_t fileBytes;                            // with the slack calculation
  uint32_t maxFat32FatSectors;                   // the memory probe, in 512-byte sectors
  uint32_t rootEntriesInUse;
  FAT_VOLUME_FIGURES figures;
};

// Measures the volume (closed first, then opened and left open): steps of the chain pass,
// the relocation room, the ranges per cluster size and, with `slack`, the slack and directory
// bytes (building the directory table when the volume has none).  0, the open's or the
// directory walk's code, ERR_FAT_BAD_CHAIN_LINK or ERR_NO_MEMORY.
KVRET MeasureFatGeometry(FAT_VOLUME* volume, bool slack, FAT_GEOMETRY* geometry);
// MeasureFatGeometry, then FAT_LIMITS::Init with its tables and figures.  On failure the
// limits are not initialised.
KVRET GetGeometryLimits(FAT_VOLUME* volume, FAT_LIMITS* limits, bool slack);
