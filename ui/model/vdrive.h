// One physical disk of the disk model: geometry and the ordered list of partitions and
// free spaces.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/kvcodes.h"
#include "engine/kvpart.h"
#include "ui/model/vgeometry.h"
#include "ui/model/vpartition.h"

namespace model {

class VEngine;
class VLimits;
struct VLayoutNode;
struct VBootLimits;
struct VRoomFigures;
struct VRebalanceNote;

class VDrive {
 public:
  VDrive(VEngine* engine, KVDISK* disk);
  ~VDrive();
  VDrive(const VDrive&) = delete;
  VDrive& operator=(const VDrive&) = delete;

  KVRET BuildPartitions();
  // The edits that change the list: each records its operation (none when refused).
  KVRET CreatePartition(VPartition* freeSpace, VLimits* limits);
  KVRET CopyPartition(VPartition* source, VPartition* destination);
  // Without `deleteOldFree` the caller rebuilds the free spaces afterwards.
  KVRET DeletePartition(VPartition* partition, int deleteOldFree);
  void RebuildFreeSpace(int deleteOldFree);
  void UpdateExtendedUsed();
  void UpdateAllowedOps();

  size_t GetPartitionCount() const { return partitions_.size(); }
  VPartition* GetPartition(size_t i) const { return i < partitions_.size() ? partitions_[i].get() : nullptr; }
  int IsPrimaryTableFull() const;
  uint16_t GetFreeTableSlot() const;
  VPartition* FindExtended() const;
  // Every partition but the extended one is of a type whose letters the drive-letter mapper
  // predicts (FTT_MAPPER_LETTERS: FAT, free space, Boot Manager).
  int HasOnlyFatPartitions() const;
  // Read-only: marked so in the preferences, or the disk refuses writes (IsWriteProtected).
  // Its partitions offer no operation that writes.
  int IsReadOnly() const;
  bool IsWriteProtected() const;
  int CollectLetterChanges(int record) const;

  uint32_t RoundToCylinder(uint32_t sector, int mode) const;
  uint32_t RoundSizeToCylinder(uint32_t start, uint32_t end, int mode) const;

  void AppendPartition(std::unique_ptr<VPartition> p);
  void InsertPartitionSorted(std::unique_ptr<VPartition> p);
  std::unique_ptr<VPartition> RemovePartition(VPartition* p);
  // Start order again after a kind change (the extended partition before its logicals).
  void SortPartitions();

  // Planning for the wizards (vlayout.cpp): layout copies, balance, redistribution, reclaim.
  VLayoutNode* CopyLayout() const;
  static VLayoutNode* FreeLayout(VLayoutNode* chain);
  VLayoutNode* PruneLayout(VLayoutNode* chain) const;
  void AddTrailingFree(VLayoutNode** chain) const;
  // 0 when the drive cannot be analysed, else 1 with level 0, 2 or 3.
  int AnalyzeBalance(int* level) const;
  // The preview of the redistribution (status 1: nothing to share); 1, 0 when no plan.  The
  // note, when given, tells the free space the plan leaves and why.
  int PlanRebalance(VLayoutNode** chain, int* status, VRebalanceNote* note = nullptr);
  // The redistribution in the model: 1 when done or nothing to do, 0 when refused or failed.
  int Rebalance();
  static int ClusterSizeForSize(uint32_t sectors, uint32_t* sectorsPerCluster, uint32_t* index,
                                uint32_t* shrinkTarget);
  // The sectors halving the partition's clusters frees (0: it takes no part).
  uint32_t GetReclaimableForPartition(const VLayoutNode* node);
  // Their sum over the drive; `newPartition`, when given, gets the size of the free space the
  // partition ReclaimSpace makes would take (0: none is made, as when no partition shrinks).
  uint32_t GetReclaimableSpace(uint32_t* newPartition = nullptr);
  // Halves the clusters of the FAT partitions that gain by it (a partition shrinks where its
  // halved clusters require it), then, when one shrank, makes a FAT partition in the largest
  // free space.
  int ReclaimSpace();
  uint32_t GetMaxContiguousFree() const;

  // The new-partition planner (vplanner.cpp).  `ignored` is the wizards' reserve.
  uint32_t GetGiveableSpace(const VLayoutNode* node, uint32_t margin) const;
  int GetNewPartitionRange(int bootable, uint32_t ignored, uint8_t type, int bootCode, uint32_t* minimum,
                           uint32_t* maximum, uint32_t* proposed);
  int PreviewNewPartition(int bootable, uint32_t ignored, uint8_t type, int bootCode, uint32_t size,
                          const char* label, VLayoutNode** chain);
  int CreateNewPartition(int bootable, uint32_t ignored, uint8_t type, int bootCode, uint32_t size,
                         const char* label);
  uint32_t GetMinNewSize(uint8_t type) const;
  // The free and gatherable room a new partition could have; 0 when the table takes none.
  int MeasureNewRoom(int bootable, int bootCode, VRoomFigures* room);
  uint32_t GetMaxNewSize(uint8_t type, const VRoomFigures& room) const;
  uint32_t GetProposedNewSize(uint8_t type, const VRoomFigures& room, uint32_t maximum) const;
  // The plan behind the three entry points: the chain with the new partition, or 0.
  int PlanNewPartition(int bootable, uint8_t type, int bootCode, uint32_t size, const char* label,
                       VLayoutNode** chain);
  // A free node of `size` (less a cylinder) in the chain, made by shrinking and moving the
  // partitions of one window; null when there is no room.
  VLayoutNode* MakeRoom(VLayoutNode** chain, const VBootLimits& limits, uint32_t size, int bootable);
  // Takes `amount` sectors from the ends of the giving nodes of [first, last]; what it took.
  uint64_t DistributeShrink(VLayoutNode* first, VLayoutNode* last, uint64_t amount);
  // The new node before the free node `node` (which shrinks); null when it does not fit.
  VLayoutNode* PlaceNewPartition(VLayoutNode* node, int bootable, uint8_t type, const char* label,
                                 uint32_t size, int32_t kind);
  // The last error of a refused or failed plan (0 none).
  KVRET GetPlanError() const { return planError_; }
  void SetPlanError(KVRET error) { planError_ = error; }
  uint32_t GetScratchExtendedStart() const { return scratchExtStart_; }
  uint32_t GetScratchExtendedSize() const { return scratchExtSize_; }
  void SetScratchExtended(uint32_t start, uint32_t size) {
    scratchExtStart_ = start;
    scratchExtSize_ = size;
  }

  VEngine* GetEngine() const { return engine_; }
  KVDISK* GetDiskRecord() const { return disk_; }
  uint16_t GetIndex() const { return index_; }
  const VGeometry& GetGeometry() const { return geometry_; }
  uint32_t GetCylinderSize() const { return geometry_.GetCylinderSize(); }
  uint32_t GetTotalSectors() const { return total_; }
  uint32_t GetUsableEnd() const { return usableEnd_; }
  uint32_t GetBelow1024() const { return below1024_; }

 private:
  void Relink();
  // Halving a FAT partition's clusters: the sectors it frees (0: the partition takes no part),
  // its size afterwards and the limits that carry it out.
  struct Halving {
    uint32_t reclaimed = 0;
    uint32_t newSize = 0;
    std::unique_ptr<VLimits> limits;
  };
  Halving PlanHalving(const VLayoutNode* node);
  // Takes a failed create or copy back out: the target, the extended partition made for it,
  // their recorded operations; the free spaces are rebuilt whole.
  void UndoFailedEdit(VPartition* target, VPartition* madeExtended, int operationsBefore);

  VEngine* engine_;
  KVDISK* disk_;
  uint16_t index_;
  VGeometry geometry_;
  uint32_t total_;
  uint32_t usableEnd_;
  uint32_t below1024_;
  std::vector<std::unique_ptr<VPartition>> partitions_;
  uint32_t scratchExtStart_ = 0;
  uint32_t scratchExtSize_ = 0;
  KVRET planError_ = 0;
};

}  // namespace model
