// The resize-and-move command (also the cluster-size change) and the move-only command.
// Both own a plan (VLimits) of the selected partition and keep its figures in sectors and in
// MB with one decimal, the way the dialog shows them; every setter changes the plan and reads
// the figures back.  A command whose plan cannot be made carries that error code.
#pragma once
#include <cstdint>
#include <memory>

#include "ui/model/cibase.h"

namespace model {
class VLimits;
class VFatLimits;
}  // namespace model

// Questions the commit asks (message-catalogue ids).
constexpr int32_t CI_MSG_NO_SIZE_CHANGE_TITLE = 892;   // "No Size Change"
constexpr int32_t CI_MSG_NO_SIZE_CHANGE_TEXT = 891;    // only the cluster size has changed
constexpr int32_t CI_MSG_64K_TITLE = 824;              // "Using 64K Cluster Size"
constexpr int32_t CI_MSG_64K_TEXT = 823;               // usable by Windows NT only

// The cluster size that only Windows NT reads.
constexpr uint32_t CI_CLUSTER_64K = 65536;
// How many cylinders a free-space spin step tries before it gives up.
constexpr int CI_FREE_SPIN_TRIES = 5;

// MB (one decimal) to sectors: trunc(MB x 2048), 0 for a value not above 0.
uint32_t CiMbToSectors(double mb);
// The spin step of a size: whole cylinders from `size` towards `bound` until the MB value
// differs from `shownMB`; the bound itself when a step reaches, passes or wraps it.
uint32_t CiSizeStep(uint32_t size, double shownMB, uint32_t bound, uint32_t cylinder, bool grow);
// Sets the plan's size one spin step from `size` towards `bound` (the smallest size, or the
// largest when `grow`); false, with nothing done, without a plan or at the bound.
bool CiSpinSize(model::VLimits* limits, uint32_t size, double shownMB, uint32_t bound, bool grow, int remember);
// A command's plan of `partition` (`analysis` 1: a FAT size table with the full geometry
// analysis); the engine's code when the volume cannot be measured.
KVRET CiNewLimits(model::VPartition* partition, int analysis, std::unique_ptr<model::VLimits>* out);
// What a command without a plan answers: its own error code.
inline KVRET CiNoPlan(KVRET errorCode) { return errorCode != KV_OK ? errorCode : ERR_ILLEGAL_OPERATION; }
// The plan's cylinder in sectors.
uint32_t CiCylinderOf(const model::VLimits& limits);

class CI_RESIZE : public CIBASE {
 public:
  // `typeCode` CI_TYPE_RESIZE, or CI_TYPE_CLUSTER_SIZE for the cluster-size dialog (the FAT
  // size table is then built with the full analysis).
  CI_RESIZE(uint8_t typeCode, CI_SELECTION* selection);
  ~CI_RESIZE() override;

  KVRET Execute() override;
  // 951 outside the size range, 952 when nothing changed, 0 when handed to the bridge or
  // when the user declined a question.
  KVRET Commit();

  double GetSizeMB() const { return sizeMB_; }
  double GetMinSizeMB() const { return minSizeMB_; }
  double GetMaxSizeMB() const { return maxSizeMB_; }
  double GetOrigSizeMB() const { return origSizeMB_; }
  double GetFreeAfterMB() const { return freeAfterMB_; }
  double GetFreeBeforeMB() const { return freeBeforeMB_; }
  uint32_t GetFreeBefore() const { return freeBefore_; }
  uint32_t GetFreeAfter() const { return freeAfter_; }
  // Any of the three may be null.
  void GetSizes(uint32_t* size, uint32_t* minimum, uint32_t* maximum) const;
  // Highest end minus lowest start: the scale of the resize bar.
  uint32_t GetTotalSpan() const;
  uint32_t GetLargestMove() const { return largestMove_; }
  uint32_t GetEndRange() const { return endRange_; }

  void SetSize(uint32_t sectors);
  void SetSizeMB(double mb);
  void SetFreeAfterMB(double mb);
  void SetFreeBeforeMB(double mb);
  // Moves the partition, size kept, to `mb` after the lowest start.
  void MoveToMB(double mb);

  // Spin steps: whole cylinders until the MB value shown changes.
  void DecSize();
  void IncSize();
  void DecFreeBefore();
  void IncFreeBefore();
  void DecFreeAfter();
  void IncFreeAfter();

  void SetClusterSize(uint32_t bytes);
  uint32_t GetClusterSize() const { return clusterSize_; }
  uint32_t GetClusterSizeMask();
  uint32_t GetRecommendedClusterSize() const;
  void GetClusterSizeInfo(uint32_t clusterBytes, uint32_t* waste, uint32_t* slack, uint32_t* minimum,
                          uint32_t* maximum) const;
  int32_t IsClusterSizeChanged() const;

  uint8_t GetFsClass() const { return fsClass_; }
  uint8_t GetFsType() const;
  uint32_t GetWarning() const { return warning_; }
  model::VLimits* GetLimits() const { return limits_.get(); }

 private:
  bool IsFatFamily() const { return fsClass_ == 1 && fat_ != nullptr; }
  // Reads the plan's figures back after every change.
  void Refresh();
  // One free-space spin: up to CI_FREE_SPIN_TRIES cylinders while the MB value stays.
  void SpinFreeBefore(bool grow);
  void SpinFreeAfter(bool grow);
  // Whole cylinders from the new size towards `bound` until the MB value changes.
  uint32_t SizeStep(uint32_t bound, bool grow) const;

  double minSizeMB_ = 0, maxSizeMB_ = 0, sizeMB_ = 0, origSizeMB_ = 0;
  double freeAfterMB_ = 0, freeBeforeMB_ = 0, origFreeBeforeMB_ = 0, sizeRangeMB_ = 0;
  uint32_t minSize_ = 0, maxSize_ = 0, size_ = 0, origSize_ = 0;
  uint32_t freeAfter_ = 0, freeBefore_ = 0, sizeRange_ = 0;
  uint32_t largestMove_ = 0, endRange_ = 0;
  uint8_t origFsClass_ = 0, fsClass_ = 0;
  uint32_t warning_ = 0;
  // The FAT family only.
  uint32_t origClusterSize_ = 0, clusterSize_ = 0, clusterMask_ = 0;
  uint8_t origFatKind_ = 0, fatKind_ = 0;
  uint32_t origRootEntries_ = 0, rootEntries_ = 0, origRootStep_ = 0, rootStep_ = 0;
  std::unique_ptr<model::VLimits> limits_;
  model::VFatLimits* fat_ = nullptr;
};

// Moves the selected partition inside the room around it, size kept.
class CI_MOVE : public CIBASE {
 public:
  explicit CI_MOVE(CI_SELECTION* selection);
  ~CI_MOVE() override;

  KVRET Execute() override;
  // 952 when the free space before is unchanged, else handed to the bridge; 0.
  KVRET Commit();

  double GetFreeBeforeMB() const { return freeBeforeMB_; }
  double GetFreeAfterMB() const { return freeAfterMB_; }
  double GetTotalFreeMB() const { return totalFreeMB_; }
  uint32_t GetTotalFree() const { return totalFree_; }
  uint32_t GetSize() const { return size_; }
  uint32_t GetFreeBefore() const { return freeBefore_; }
  // A value at or above the total free MB takes all of it, one not above 0 none.
  void SetFreeBeforeMB(double mb);
  void SetFreeAfterMB(double mb);
  // One cylinder at a time until the MB value changes.
  void DecFreeBefore();
  void DecFreeAfter();
  model::VLimits* GetLimits() const { return limits_.get(); }

 private:
  void Refresh();
  // The start that leaves `before` sectors free in front, size kept.
  void PlaceAt(uint32_t before);

  double origFreeBeforeMB_ = 0, freeBeforeMB_ = 0, freeAfterMB_ = 0, totalFreeMB_ = 0;
  uint32_t totalFree_ = 0, size_ = 0, freeBefore_ = 0;
  std::unique_ptr<model::VLimits> limits_;
};
