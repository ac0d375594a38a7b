// The two engine reads of the information report: the information record of a partition and
// the figures of a walk of its file system.  A partition the model made or changed has no
// volume on disk yet; it gets the position part alone, or zero figures.
#include <cstring>

#include "engine/kvapi.h"
#include "ui/model/vdrive.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

namespace model {

namespace {

KVPARTITION* OnDiskRecord(const VPartition& partition) {
  return partition.IsModelOnly() == 0 ? partition.GetRecord() : nullptr;
}

}  // namespace

KVRET VFileSystem::GetGeometryInfo(PARTITION_INFO_ANSWER* info) const {
  if (info == nullptr) return ERR_BAD_ARGUMENT;
  if (KVPARTITION* record = OnDiskRecord(*partition_)) return enInfo(record, info);

  std::memset(info, 0, sizeof *info);
  KVDISK* disk = partition_->GetDrive()->GetDiskRecord();
  if (disk == nullptr) return ERR_BAD_ARGUMENT;
  // The model's place of the partition, as the engine describes a record's place.
  KVPARTITION place{};
  place.disk = disk;
  place.firstSector = partition_->GetStart();
  place.sectorCount = partition_->GetSize();
  FillPositionInfo(&place, &info->info);
  return KV_OK;
}

KVRET VFileSystem::GetStatistics(CHECK_ANSWER* statistics) const {
  if (statistics == nullptr) return ERR_BAD_ARGUMENT;
  std::memset(statistics, 0, sizeof *statistics);
  if (KVPARTITION* record = OnDiskRecord(*partition_)) return enInfoCheck(record, statistics);
  return KV_OK;
}

}  // namespace model
