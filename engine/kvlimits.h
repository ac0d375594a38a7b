// Size limits of a resize, move or FAT reshaping: the range of sizes and starts a partition
// may take and the chosen new start and size (PARTITION_LIMITS), and for a FAT volume the size
// ranges each cluster size allows as FAT16 and as FAT32 with the chosen cluster size, FAT type
// and root-directory size (FAT_LIMITS).
//
// Units: sizes and starts are sectors of the partition record (512 bytes), whatever the
// sector size of the file system.  The FAT figures (first data sector, reserved sectors) are
// the volume's own.
//
// Every change goes through the operations below, which keep size, start, cluster size, FAT
// type and root entries consistent with each other and with the ranges after each call:
//   - a size is clamped to [MinSize, MaxSize] and put on the record's cylinder grid (the
//     sizes that end the partition on a cylinder boundary; a partition that ends past the
//     disk's last whole cylinder keeps its present size among them), never off the range by
//     rounding;
//   - a FAT size always lies in the range of the chosen cluster size for the chosen type when
//     any usable range can hold it: a size between ranges moves to the nearest one;
//   - a refused request (a cluster size or type without a range) leaves everything as it was.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

struct KVPARTITION;

// Modes of a size change.
constexpr int32_t LIMITS_MODE_FREE = 0;         // start and size both chosen
constexpr int32_t LIMITS_MODE_KEEP_START = 1;   // the start stays (default)
constexpr int32_t LIMITS_MODE_KEEP_END = 2;     // the end stays

class PARTITION_LIMITS {
 public:
  PARTITION_LIMITS() = default;
  virtual ~PARTITION_LIMITS() = default;
  PARTITION_LIMITS(const PARTITION_LIMITS&) = delete;
  PARTITION_LIMITS& operator=(const PARTITION_LIMITS&) = delete;

  // Mode 1: the range is the one Init gave.
  virtual void KeepStart();
  // Mode 2: the start moves within [lowest, highest start], so the size ranges from
  // end - highest start (never below Init's minimum) to end - lowest start.
  virtual void KeepEnd();
  // Mode 0: the range is the one Init gave; the start is set with SetNewStartSize.
  virtual void FreeMode();
  virtual uint32_t MaxSize() const { return maxSize_; }
  virtual uint32_t MinSize() const { return minSize_; }
  // Clamps, puts the size on the cylinder grid (nearest boundary inside the range; the present
  // size stays as it is) and, in mode 2, moves the start to end - size.  The new size.
  virtual uint32_t SetSize(uint32_t size);
  virtual uint32_t NewSize() const { return newSize_; }
  virtual bool IsChanged() const { return newSize_ != initialSize_; }

  // The range and the present size; the start is the record's (0 without a record).  The
  // start range is the present start until SetStartRange widens it.
  void Init(KVPARTITION* record, uint32_t minSize, uint32_t maxSize, uint32_t size);
  void SetNewStartSize(uint32_t start, uint32_t size);
  // The free room before and after the partition (cut at sector 0 and at 2^32 - 1).
  void SetStartRange(uint32_t roomBefore, uint32_t roomAfter);

  int32_t Mode() const { return mode_; }
  KVPARTITION* Partition() const { return partition_; }
  uint32_t LowestStart() const { return lowestStart_; }
  uint32_t HighestStart() const { return highestStart_; }
  uint32_t InitialStart() const { return initialStart_; }
  uint32_t End() const { return end_; }
  uint32_t InitialSize() const { return initialSize_; }
  uint32_t NewStart() const { return newStart_; }

  // The cylinder grid: the sizes that end the partition on a cylinder boundary (every size
  // when the record has no geometry), and the present size of a partition that ends past the
  // disk's last whole cylinder.  The first and last grid sizes in [low, high]; false when none
  // lies there.
  bool GridRange(uint32_t low, uint32_t high, uint32_t* first, uint32_t* last) const;
  // The grid size nearest to `size` within [low, high] (the larger one on a tie); `size`
  // itself when no grid size lies there.  `size` must lie in [low, high].
  uint32_t NearestGridSize(uint32_t size, uint32_t low, uint32_t high) const;

 protected:
  // The range of mode 1 and 0 (Init's, or what a FAT type change makes it); the present mode's
  // range follows.
  void SetBaseRange(uint32_t minSize, uint32_t maxSize);
  // The new size as it is (already clamped and on the grid), with the start of mode 2.
  void StoreNewSize(uint32_t size);
  // SetSize without its exception for the present size: clamped and on the grid.
  uint32_t SetGridSize(uint32_t size);

  uint32_t BaseMinSize() const { return baseMinSize_; }
  uint32_t BaseMaxSize() const { return baseMaxSize_; }

  int32_t mode_ = LIMITS_MODE_KEEP_START;
  KVPARTITION* partition_ = nullptr;
  uint32_t lowestStart_ = 0;
  uint32_t highestStart_ = 0;
  uint32_t initialStart_ = 0;
  uint32_t end_ = 0;                // initial start + initial size
  uint32_t minSize_ = 0;
  uint32_t maxSize_ = 0;
  uint32_t initialSize_ = 0;
  uint32_t newStart_ = 0;
  uint32_t newSize_ = 0;

 private:
  void ApplyMode();

  uint32_t baseMinSize_ = 0;
  uint32_t baseMaxSize_ = 0;
};

// Cluster sizes are indexed 0-7: index i is bytes per sector x 2^i (512 bytes to 64 KB with
// 512-byte sectors).  A size that 0-7 doublings of the sector size do not give has the index
// FAT_CLUSTER_INDEX_NONE and no range.
constexpr uint32_t FAT_CLUSTER_SIZES = 8;
constexpr uint32_t FAT_CLUSTER_INDEX_NONE = 9;
// 64 KB clusters are offered only with the preference "Allow 64K FAT Clusters for Windows NT".
constexpr uint32_t FAT_64K_CLUSTER_BYTES = 65536;

// The figures GetGeometryLimits measured, one per cluster-size index.  Sizes in record
// sectors; a pair of 0, 0 means the cluster size is not possible for that type.
struct FAT_SIZE_TABLES {
  uint32_t fat16Min[FAT_CLUSTER_SIZES];
  uint32_t fat16Max[FAT_CLUSTER_SIZES];
  uint32_t fat32Min[FAT_CLUSTER_SIZES];
  uint32_t fat32Max[FAT_CLUSTER_SIZES];
  uint32_t dataClusters[FAT_CLUSTER_SIZES];
  uint64_t slackBytes[FAT_CLUSTER_SIZES];
  uint64_t directoryBytes[FAT_CLUSTER_SIZES];
};

// The volume's present figures that go with the tables.
struct FAT_VOLUME_FIGURES {
  uint32_t totalSectors;        // record sectors the file system covers
  uint32_t sectorsPerCluster;   // file-system sectors
  uint32_t bytesPerSector;
  uint32_t rootEntriesInUse;
  uint32_t rootEntries;         // 0 on FAT32
  uint32_t firstDataSector;     // file-system sectors
  uint32_t reservedSectors;
  uint8_t fatType;              // 1, 2 or 3 as the boot sector says; 0: by the record's class
};

// What ClusterFigures reports for one cluster size.
struct FAT_CLUSTER_FIGURES {
  uint64_t slackSectors;            // slack bytes / bytes per sector
  uint64_t slackAndDirectorySectors;
};

class FAT_LIMITS : public PARTITION_LIMITS {
 public:
  FAT_LIMITS();

  // The cluster-size rule: the size (clamped, on the grid) stays with the chosen cluster size
  // when that range holds it; else the first cluster size of the type's order whose range
  // does (FAT16: 2K, 4K, 8K, 16K, 32K, 64K, 512, 1K, and the type becomes FAT16; FAT32: 4K,
  // 8K, 16K, 32K); else the nearest range of the type, and the size moves to its end.
  uint32_t SetSize(uint32_t size) override;
  // Size, FAT type, root entries or cluster size differ from the volume's.
  bool IsChanged() const override;
  // Takes the measured tables and the volume's figures.  The present type is the volume's
  // (a FAT32 boot sector is FAT32 whatever its partition type says), or by the record's class
  // when the figures do not say (its row's FAT type: FAT32, else FAT16).  Without the 64K
  // preference no 64 KB (or larger) cluster size keeps a range.  0.
  virtual KVRET Init(const FAT_SIZE_TABLES& tables, const FAT_VOLUME_FIGURES& volume,
                     KVPARTITION* record);
  // A cluster size in bytes: taken when its range (within [MinSize, MaxSize]) exists, the size
  // moving into it; else the previous one stays.  The chosen cluster size.
  virtual uint32_t SetClusterSize(uint32_t bytes);
  // Taken when RootEntryStep is below 512 and n lies within [MinRootEntries, MaxRootEntries];
  // the new count is rounded up to whole sectors either way.  The new root entries.
  virtual uint32_t SetRootEntries(uint32_t n);
  // 1 or 2 (FAT16 tables) or 3 (FAT32): taken when a cluster size of the type holds the size
  // (moved into the type's range); else everything stays.  The chosen type.
  virtual uint8_t SetFatType(uint8_t type);
  // Whether the chosen start and size are a choice these limits offer: the start stays and
  // the size lies in [MinSize, MaxSize] (the chosen type's range), or is the present one.
  bool IsOffered() const;
  // The same for the partition moved first, as it is, down to `start` (at most its present
  // start) and resized there: the room then reaches further down by the distance moved, so a
  // size that only fits with the room before the partition is offered too.
  bool IsOfferedAt(uint32_t start) const;
  // Bit i: index i usable for the chosen type; FAT32 reports bits 0-6 only.
  virtual uint32_t UsableClusterMask() const;
  virtual uint32_t ClusterSize() const { return clusterBytes_; }
  // New root entries; 0 for FAT32.
  virtual uint32_t RootEntries() const;
  virtual uint32_t OriginalRootEntries() const { return initialRootEntries_; }
  // Entries per cluster when neither the cluster size nor the size changed, else per sector.
  virtual uint32_t RootEntryStep() const;
  virtual uint8_t FatType() const { return fatType_; }
  virtual uint32_t CurrentRootEntries() const { return rootEntriesInUse_; }
  // 512, or the entries in use rounded up to whole sectors when more are in use.
  virtual uint32_t MinRootEntries() const;
  // 1024, or the entries in use rounded up to whole sectors when more are in use.
  virtual uint32_t MaxRootEntries() const;
  // Slack figures of one cluster size; `*minSize` and `*maxSize` get its FAT16 pair for a
  // FAT16 type, or are widened by its FAT32 pair for FAT32 (repeated calls collect the widest
  // FAT32 range).  A size without an index reports zeros and changes no range.
  virtual FAT_CLUSTER_FIGURES ClusterFigures(uint32_t clusterBytes, uint32_t* minSize,
                                             uint32_t* maxSize) const;
  // The first of 2K, 4K, 8K, 16K usable for the chosen type and smaller than the chosen
  // size; the chosen size when none is.
  virtual uint32_t SuggestedClusterSize() const;
  virtual bool CanBeFat16() const;
  virtual bool CanBeFat32() const;

  // Stores chosen values as they are (the batch executor replays a recorded operation).
  void SetNewFatParams(uint32_t clusterBytes, uint8_t type, uint32_t rootEntries);
  // PARTITION_LIMITS::SetSize, then the root entries back to MinRootEntries.
  void ApplySize(uint32_t size);
  // Chosen cluster size and its index, then the root entries back to MinRootEntries.
  void ApplyClusterSize(uint32_t bytes);
  // New root entries up to a multiple of bytes per sector / 32.
  void RoundRootEntries();

  // The index of a cluster size in bytes for this volume's sector size, or
  // FAT_CLUSTER_INDEX_NONE.
  uint32_t ClusterIndex(uint32_t bytes) const;
  // The size range of an index for a type (1 and 2: FAT16 tables, 3: FAT32); false when the
  // index is not usable for it.
  bool Range(uint32_t index, uint8_t type, uint32_t* minSize, uint32_t* maxSize) const;
  const FAT_SIZE_TABLES& Tables() const { return tables_; }
  uint32_t RequestedSize() const { return requestedSize_; }
  uint32_t CurrentClusterSize() const { return currentClusterBytes_; }
  uint32_t RequestedClusterSize() const { return requestedClusterBytes_; }
  uint32_t RequestedRootEntries() const { return requestedRootEntries_; }
  uint8_t InitialFatType() const { return initialFatType_; }
  uint8_t RequestedFatType() const { return requestedFatType_; }
  uint32_t BytesPerSector() const { return bytesPerSector_; }
  uint32_t FirstDataSector() const { return firstDataSector_; }
  uint32_t ReservedSectors() const { return reservedSectors_; }
  uint32_t ChosenClusterIndex() const { return clusterIndex_; }

 private:
  // Everything a refused request puts back.
  struct CHOICE {
    uint32_t baseMinSize, baseMaxSize, newStart, newSize, requestedSize;
    uint32_t clusterBytes, requestedClusterBytes, clusterIndex;
    uint32_t newRootEntries, requestedRootEntries;
    uint8_t fatType, requestedFatType;
  };
  CHOICE Save() const;
  void Restore(const CHOICE& choice);
  // The range of an index for a type, cut to [MinSize, MaxSize]; false when empty.
  bool RangeWithinLimits(uint32_t index, uint8_t type, uint32_t* low, uint32_t* high) const;
  bool HoldsSize(uint32_t index, uint8_t type, uint32_t size) const;
  // Takes the first index of the type's order whose range holds the new size; false if none.
  bool ChooseClusterFor(uint8_t type, const uint32_t* orderBytes, uint32_t count);
  // The lowest and highest sizes of any cluster size of `type`, without the room; false for
  // none.
  bool TypeSpan(uint8_t type, uint32_t* low, uint32_t* high) const;
  // [smallest minimum, largest maximum] of a type's usable indices, cut at the record's room;
  // false when the type has none.
  bool TypeHull(uint8_t type, uint32_t* low, uint32_t* high) const;

  FAT_SIZE_TABLES tables_ = {};
  uint32_t requestedSize_ = 0;
  // The user set a size (SetSize): until then a change of cluster size, FAT type or root
  // keeps the present size off the cylinder grid.
  bool sizeAsked_ = false;
  uint32_t currentClusterBytes_ = 0;
  uint32_t clusterBytes_ = 0;             // chosen
  uint32_t requestedClusterBytes_ = 0;
  uint32_t initialRootEntries_ = 0;
  uint32_t newRootEntries_ = 0;
  uint32_t requestedRootEntries_ = 0;
  uint8_t initialFatType_ = 0;
  uint8_t fatType_ = 0;                   // chosen
  uint8_t requestedFatType_ = 0;
  uint32_t rootEntriesInUse_ = 0;
  uint32_t bytesPerSector_ = 0;
  uint32_t firstDataSector_ = 0;
  uint32_t reservedSectors_ = 0;
  uint32_t clusterIndex_ = 0;             // of the chosen cluster size
};

// ---- Size rules of the classes (engine/kvmove_resize.cpp) ----------------------------------

// The size range of a partition whose class has size rules: a class whose row keeps a
// reserve above the used sectors (enReserveSectors: HPFS, NTFS, ext2), one whose row has
// sizeLimits (Linux swap, unformatted), or the extended partition.  0, or
// ERR_NOT_SUPPORTED_FOR_FS for the other classes.
KVRET GetSizeLimits(KVPARTITION* record, uint32_t* minimum, uint32_t* maximum);
// The unformatted row's size rule (FS_CLASS::sizeLimits): its first aligned size, or
// enUnformattedMinimum aligned (1000 sectors for the IFS types).
KVRET UnformattedSizeLimits(KVPARTITION* record, uint32_t* low, uint32_t* high);
