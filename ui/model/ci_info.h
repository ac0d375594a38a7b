// The information command: the figures of the partition information report.  Construction
// reads the partition's information record (position, geometry and the figures its file
// system keeps) and derives the disk usage and the cluster size; Run walks a FAT, HPFS or
// NTFS file system for its statistics (progress and findings through the current UI bridge)
// and, for FAT, derives the space the cluster size wastes.
#pragma once
#include <cstdint>
#include <string>

#include "engine/kvapi.h"
#include "ui/model/cibase.h"

class CI_INFO : public CIBASE {
 public:
  // A failing read of the information record becomes the error code.
  CI_INFO(uint8_t typeCode, CI_SELECTION* selection);

  // The statistics of a FAT, HPFS or NTFS file system; the engine's code (0 for the other
  // kinds, which have none).  A failure leaves the statistics absent and the rest as it was.
  KVRET Execute() override;
  KVRET Run() { return Execute(); }

  bool HasInfo() const { return infoValid_ != 0; }
  bool HasStatistics() const { return statisticsValid_ != 0; }
  // INFO_KIND_*; INFO_KIND_NONE without the information record.
  uint8_t GetKind() const { return info_.kind; }
  const PARTITION_INFO& GetInfo() const { return info_.info; }
  // The statistics record (zero while absent).
  const FS_CHECK_INFO& GetStatistics() const { return statistics_.info; }

  // Disk usage (FAT, HPFS and NTFS; zero for the other kinds): bytes, MB with one decimal,
  // and whole percentages that add up to 100.
  uint64_t GetFreeBytes() const { return freeBytes_; }
  uint64_t GetUsedBytes() const { return usedBytes_; }
  uint64_t GetBadBytes() const { return badBytes_; }
  uint64_t GetTotalBytes() const { return totalBytes_; }
  double GetFreeMB() const { return freeMB_; }
  double GetUsedMB() const { return usedMB_; }
  double GetBadMB() const { return badMB_; }
  double GetTotalMB() const { return totalMB_; }
  uint32_t GetFreePercent() const { return freePercent_; }
  uint32_t GetUsedPercent() const { return usedPercent_; }
  uint32_t GetBadPercent() const { return badPercent_; }

  // Bytes for one-sector clusters, KB for larger ones; 0 without a cluster size.
  uint32_t GetClusterSizeShown() const { return clusterSizeShown_; }

  // Cluster waste (FAT with statistics; zero otherwise): the data in the allocated clusters,
  // the unused ends of the clusters of files, and all allocated bytes; MB unrounded.
  uint64_t GetDataBytes() const { return dataBytes_; }
  uint64_t GetSlackBytes() const { return slackBytes_; }
  uint64_t GetUsedClusterBytes() const { return usedClusterBytes_; }
  double GetDataMB() const { return dataMB_; }
  double GetSlackMB() const { return slackMB_; }
  double GetUsedClusterMB() const { return usedClusterMB_; }
  uint32_t GetDataPercent() const { return dataPercent_; }
  uint32_t GetSlackPercent() const { return slackPercent_; }

  uint32_t GetSerialNumber() const { return serial_; }
  const std::string& GetTypeText() const { return typeText_; }
  uint8_t GetFsType() const { return fsType_; }

 private:
  void DeriveUsage();
  void DeriveClusterFigures();

  uint8_t infoValid_ = 0;
  uint8_t statisticsValid_ = 0;
  PARTITION_INFO_ANSWER info_{};
  CHECK_ANSWER statistics_{};
  uint64_t freeBytes_ = 0, usedBytes_ = 0, badBytes_ = 0, totalBytes_ = 0;
  double freeMB_ = 0, usedMB_ = 0, badMB_ = 0, totalMB_ = 0;
  uint32_t freePercent_ = 0, usedPercent_ = 0, badPercent_ = 0;
  uint32_t clusterSizeShown_ = 0;
  uint64_t dataBytes_ = 0, slackBytes_ = 0, usedClusterBytes_ = 0;
  double dataMB_ = 0, slackMB_ = 0, usedClusterMB_ = 0;
  uint32_t dataPercent_ = 0, slackPercent_ = 0;
  uint32_t serial_ = 0;
  std::string typeText_;
  uint8_t fsType_ = 0;
};
