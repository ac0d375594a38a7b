// Times and size figures of the NTFS engine.
#include <ctime>

#include "engine/ntfs/ntfs_services.h"
#include "engine/ntfs/ntfs_index.h"

namespace {

constexpr uint64_t kSmallVolumeBytes = 0x6400000;   // below 100 MiB the log is 1 MiB
constexpr uint64_t kLargeVolumeBytes = 419470399;   // above it the log is 4 MiB
constexpr uint64_t kSmallLogBytes = 0x100000;
constexpr uint64_t kLargeLogBytes = 0x400000;
constexpr uint64_t kLogPercent = 100;
constexpr uint64_t kLogAlignMask = 0xFFF;

constexpr uint32_t kOneSectorLimit = 0x100000;
constexpr uint32_t kTwoSectorLimit = 0x200000;
constexpr uint32_t kFourSectorLimit = 0x3FFFFF;
// One bit stands for one cluster, so a bitmap sector covers eight clusters per byte: 4096 when a
// sector has 512 bytes.
constexpr uint32_t kClustersPerBitmapSector = NTFS_SECTOR * 8;
constexpr uint32_t kSectorsPerFile = 3;
constexpr uint32_t kFixedSectors = 408;

}  // namespace

uint64_t NtNow() {
  uint64_t t = 0;
  UnixTimeToNtTime(static_cast<uint32_t>(std::time(nullptr)), &t);
  return t;
}

uint64_t ntfsLogFileSize(uint64_t volumeBytes) {
  if (volumeBytes < kSmallVolumeBytes) return kSmallLogBytes;
  if (volumeBytes > kLargeVolumeBytes) return kLargeLogBytes;
  // The division binds tighter than the mask: a hundredth of the volume, rounded down to 4 KiB.
  // 300,000,000 bytes give 3,000,000 and then 2,998,272.
  return volumeBytes / kLogPercent & ~kLogAlignMask;
}

uint32_t ntfsDefaultSectorsPerCluster(uint32_t sectors) {
  if (sectors < kOneSectorLimit) return 1;
  if (sectors < kTwoSectorLimit) return 2;
  // This limit is inclusive, unlike the two above: 0x3FFFFF sectors still get 4, 0x400000 get 8.
  if (sectors > kFourSectorLimit) return 8;
  return 4;
}

uint32_t ntfsEstimateUsedSectors(uint32_t sectors, uint32_t sectorsPerCluster,
                                 uint32_t fileCount) {
  // Zero asks for the default cluster size.
  const uint32_t perCluster =
      sectorsPerCluster != 0 ? sectorsPerCluster : ntfsDefaultSectorsPerCluster(sectors);
  const uint64_t bitmapUnit = uint64_t{perCluster} * kClustersPerBitmapSector;
  const uint64_t bitmapSectors = (sectors + bitmapUnit - 1) / bitmapUnit;
  const uint64_t logSectors = ntfsLogFileSize(uint64_t{sectors} * NTFS_SECTOR) / NTFS_SECTOR;
  // With 512-byte sectors, 1,000,000 sectors and 10 files at the default of 1 sector per cluster
  // need 245 bitmap sectors, 8192 for the log, 30 for the files and 408 fixed: 8875.
  return static_cast<uint32_t>(bitmapSectors + logSectors + uint64_t{kSectorsPerFile} * fileCount +
                               kFixedSectors);
}
