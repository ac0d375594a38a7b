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
  int HasOnlyFatPartitions() const;
  int IsReadOnly() const;
  int CollectLetterChanges(int record) const;

  uint32_t RoundToCylinder(uint32_t sector, int mode) const;
  uint32_t RoundSizeToCylinder(uint32_t start, uint32_t end, int mode) const;

  void AppendPartition(std::unique_ptr<VPartition> p);
  void InsertPartitionSorted(std::unique_ptr<VPartition> p);
  std::unique_ptr<VPartition> RemovePartition(VPartition* p);
  // Start order again after a kind change (the extended partition before its logicals).
  void SortPartitions();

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
};

}  // namespace model
