// The working state of one planned create, resize, move or type change of a partition before
// it reaches the model.  Every setter clamps instead of failing and keeps the plan
// cylinder-aligned, inside the room around the partition and between the type's minimum and
// maximum size; the warning code tells the caller about consequences of the plan.
// VFatLimits adds the FAT rules: the size range of every cluster size, the automatic choice
// of FAT12/FAT16 and of the cluster size, and the root-directory size.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/kvcodes.h"
#include "engine/kvlimits.h"

namespace model {

class VPartition;
class VFileSystem;
class VDrive;

// Modes of a plan.
constexpr int32_t LIMITS_CREATE = 1;
constexpr int32_t LIMITS_CHANGE = 2;
constexpr int32_t LIMITS_WIZARD = 4;
constexpr int32_t LIMITS_WIZARD_UNCAPPED = 5;

// Warning codes of a plan.
constexpr int32_t WARN_NETWORK_LETTER = 1154;
constexpr int32_t WARN_BEYOND_1024 = 1155;
constexpr int32_t WARN_CROSSES_1024 = 1153;
constexpr int32_t WARN_NOT_BOOTABLE = 1151;
constexpr int32_t WARN_EXTENDED_CREATED = 845;
constexpr int32_t WARN_EXTENDED_RESIZED_LOGICAL = 875;
constexpr int32_t WARN_EXTENDED_RESIZED = 890;
constexpr int32_t WARN_EXTENDED_RESIZED_PRIMARY = 886;
constexpr int32_t WARN_EXTENDED_DELETED = 851;

// The partition-table type byte of a file-system type at a place (hidden variants when
// `hidden`).
uint8_t MbrTypeFor(uint8_t fsType, uint32_t count, uint64_t end, uint64_t below1024, int32_t kind,
                   bool hidden);

// The largest size a plan gives a type by the type's own bound (0xFFFFFFFF: none; the FAT
// plans bound FAT32 by their size tables).
uint32_t PlanMaxSize(uint8_t fsType, const VDrive& drive);

class VLimits {
 public:
  VLimits(VPartition* partition, int32_t mode);
  virtual ~VLimits();
  VLimits(const VLimits&) = delete;
  VLimits& operator=(const VLimits&) = delete;

  // Reads the plan and its bounds from the partition (called once by whoever made the object).
  void Init();

  virtual void SetStart(uint32_t start, int keepEnd);
  virtual void SetEnd(uint32_t end, int keepStart);
  virtual void SetSize(uint32_t size, int remember);
  virtual uint32_t CalcMaxSize(uint32_t from, uint32_t to);
  virtual uint32_t CalcMinSize();
  virtual uint32_t GetMaxSize() const { return maxSize_; }
  virtual void SetType(uint8_t type, int fitToRoom);
  // 0; 3 when out of memory.
  virtual KVRET SetLabel(const char* text, uint32_t length, int32_t labelType);
  virtual void Validate();

  void SetStartOffset(uint32_t offset) { SetStart(lowestStart_ + offset, 0); }
  uint32_t GetStartOffset() const { return start_ - lowestStart_; }
  void SetEndRoom(uint32_t room) { SetEnd(highestEnd_ > room ? highestEnd_ - room : 0, 0); }
  uint32_t GetEndRoom() const { return highestEnd_ > GetEnd() ? highestEnd_ - GetEnd() : 0; }
  int CanSetType(uint8_t type);
  int CanBePrimary() const;
  int CanBeLogical() const;
  void SetKind(int32_t kind);
  uint8_t GetPlannedMbrType() const;
  int MustBeHidden() const;
  void GetAllowedLetters(uint8_t out[26]);
  void PickFirstLetter(const uint8_t allowed[26]);
  void SetLetterIndex(int32_t index) { letterIndex_ = index; }
  char GetLetter() const;

  VPartition* GetPartition() const { return partition_; }
  uint32_t GetStart() const { return start_; }
  uint32_t GetSize() const { return size_; }
  uint32_t GetEnd() const { return start_ + size_; }
  uint32_t GetMinSize() const { return minSize_; }
  uint32_t GetLowestStart() const { return lowestStart_; }
  uint32_t GetHighestStart() const { return highestStart_; }
  uint32_t GetLowestEnd() const { return lowestEnd_; }
  uint32_t GetHighestEnd() const { return highestEnd_; }
  uint8_t GetType() const { return type_; }
  int32_t GetKind() const { return kind_; }
  int32_t GetMode() const { return mode_; }
  int32_t GetWarning() const { return warning_; }
  int32_t IsLabelChanged() const { return labelChanged_; }
  const char* GetLabel() const { return label_.get(); }
  uint32_t GetLabelLength() const { return labelLength_; }
  int32_t GetLabelType() const { return labelType_; }

 protected:
  // The size `size` grown so that a plan starting at the partition's first-cylinder rest
  // ends on a cylinder boundary.
  uint32_t RoundMinSize(uint32_t size) const;
  void UpdateRangeEnds();
  uint32_t CylinderSize() const;
  uint32_t Track() const;

  VPartition* partition_;
  VFileSystem* fs_;
  uint32_t start_ = 0;
  uint32_t size_ = 0;
  uint32_t savedLowestStart_ = 0;
  uint32_t lowestStart_ = 0;
  uint32_t lowestEnd_ = 0;
  uint32_t minSize_ = 0;
  uint32_t highestStart_ = 0;
  uint32_t highestEnd_ = 0;
  uint32_t maxSize_ = 0;
  uint32_t rememberedSize_ = 0;
  uint8_t type_ = 0;
  std::unique_ptr<char[]> label_;
  uint32_t labelLength_ = 0;
  int32_t labelType_ = 0;
  int32_t labelChanged_ = 0;
  int32_t warning_ = 0;
  int32_t letterIndex_ = -1;
  int32_t kind_;
  int32_t savedKind_;
  int32_t mode_;
};

// The FAT figures a FAT plan starts from.
struct VFatFigures {
  uint32_t clusterBytes = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t bytesPerSector = 512;
  uint32_t rootEntriesInUse = 0;
  uint32_t rootEntries = 0;
  int32_t firstDataSector = 0;
  uint32_t reservedSectors = 0;
  uint8_t fatKind = 2;
};

class VFatLimits : public VLimits {
 public:
  VFatLimits(VPartition* partition, int32_t mode) : VLimits(partition, mode) {}

  // Takes the size table and the figures, then reads the plan (VLimits::Init).
  void InitFat(const FAT_SIZE_TABLES& table, const VFatFigures& figures);

  void SetStart(uint32_t start, int keepEnd) override;
  void SetEnd(uint32_t end, int keepStart) override;
  void SetSize(uint32_t size, int remember) override;
  uint32_t CalcMaxSize(uint32_t from, uint32_t to) override;
  uint32_t CalcMinSize() override;
  uint32_t GetMaxSize() const override;
  void SetType(uint8_t type, int fitToRoom) override;

  void ChooseClusterSize();
  void SetClusterSize(uint32_t bytes);
  uint32_t SuggestClusterSize() const;
  uint32_t GetUsableClusterMask() const;
  int CanBeFat16() const;
  int CanBeFat32() const;
  void GetClusterFigures(uint32_t clusterBytes, uint32_t* waste, uint32_t* slack, uint32_t* minimum,
                         uint32_t* maximum) const;
  uint32_t GetMaxForClusterSize(uint8_t type, uint32_t sectorsPerCluster) const;
  uint32_t GetClusterIndex(uint32_t bytes) const;

  uint32_t GetRootStep() const;
  uint32_t GetMaxRootEntries() const;
  uint32_t GetMinRootEntries() const;
  void SetRootEntries(uint32_t n);
  // The root capacity recorded for the batch: 0 for FAT32.
  uint32_t GetBatchRootEntries() const { return fatKind_ == 3 ? 0 : newRoot_; }

  const FAT_SIZE_TABLES& GetTable() const { return table_; }
  uint8_t GetFatKind() const { return fatKind_; }
  uint32_t GetClusterBytes() const { return newCluster_; }
  uint32_t GetRequestedClusterBytes() const { return requestedCluster_; }
  uint32_t GetRootEntries() const { return newRoot_; }
  uint32_t GetRootEntriesInUse() const { return rootInUse_; }

 private:
  // Runs a base setter, then the cluster choice once for the outermost request.
  template <typename Step>
  void AsOneRequest(Step step);
  bool Holds(uint32_t index, uint8_t kind, uint32_t size) const;
  const uint32_t* MinOf(uint8_t kind) const { return kind == 3 ? table_.fat32Min : table_.fat16Min; }
  const uint32_t* MaxOf(uint8_t kind) const { return kind == 3 ? table_.fat32Max : table_.fat16Max; }

  FAT_SIZE_TABLES table_ = {};
  uint32_t startCluster_ = 0;
  uint32_t newCluster_ = 0;
  uint32_t requestedCluster_ = 0;
  uint32_t startRoot_ = 0;
  uint32_t newRoot_ = 0;
  uint32_t requestedRoot_ = 0;
  uint8_t startFatKind_ = 2;
  uint8_t fatKind_ = 2;
  uint8_t fatKindCopy_ = 2;
  uint32_t rootInUse_ = 0;
  uint32_t bytesPerSector_ = 512;
  uint32_t clusterIndex_ = 0;
  int nesting_ = 0;
};

}  // namespace model
