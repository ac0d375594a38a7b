/*
 * Collects the figures shown about a partition in two stages. Construction reads the geometry
 * record and derives sizes and percentages from it; Execute later walks the file system for
 * statistics and derives the cluster figures again, now with data and slack for FAT. The derive
 * methods work from the stored records alone, so a record must be in place before they run, and a
 * failed read or walk leaves an empty record behind.
 */
#include "ui/model/ci_info.h"

#include <cmath>
#include <optional>

#include "ui/model/qj_gui.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

using model::QJ_GUI;

namespace {

// The 64-bit type widens the products below: 8388608 sectors make 4294967296 bytes, which would
// wrap to 0 in 32 bits.
constexpr uint64_t kSectorBytes = 512;
constexpr uint32_t kBytesPerKB = 1024;
constexpr double kBytesPerMB = 1048576.0;
constexpr double kSectorsPerMB = 2048.0;

struct SectorFigures {
  uint32_t free = 0, used = 0, bad = 0, total = 0;
};

// The free, used, bad and total sectors of the record by its kind; none for the kinds that
// keep no usage figures.
SectorFigures UsageOf(const PARTITION_INFO_ANSWER& answer) {
  const PARTITION_INFO& info = answer.info;
  switch (answer.kind) {
    case INFO_KIND_FAT:
      return {info.fat.freeSectors, info.fat.usedSectors, info.fat.badSectors, info.fat.totalSectors};
    case INFO_KIND_HPFS:
      return {info.hpfs.freeSectors, info.hpfs.usedSectors, info.hpfs.badSectors, info.hpfs.totalSectors};
    case INFO_KIND_NTFS: {
      // The NTFS part keeps no total: its three figures share the volume's sectors.
      const uint64_t total = uint64_t{info.ntfs.usedSectors} + info.ntfs.freeSectors + info.ntfs.badSectors;
      // The sum is capped instead of wrapped: 3000000000 used and 2000000000 free sectors give
      // 4294967295, not 705032704.
      return {info.ntfs.freeSectors, info.ntfs.usedSectors, info.ntfs.badSectors,
              total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total)};
    }
    default: return {};
  }
}

uint32_t SectorsPerClusterOf(const PARTITION_INFO_ANSWER& answer) {
  switch (answer.kind) {
    case INFO_KIND_FAT: return answer.info.fat.sectorsPerCluster;
    case INFO_KIND_NTFS: return answer.info.ntfs.sectorsPerCluster;
    // HPFS lands here too, so its cluster size is shown as 0.
    default: return 0;
  }
}

bool HasStatisticsKind(uint8_t kind) {
  return kind == INFO_KIND_FAT || kind == INFO_KIND_HPFS || kind == INFO_KIND_NTFS;
}

// Without the test, the cast would turn -1 into 4294967295.
uint32_t Whole(int percent) { return percent < 0 ? 0 : static_cast<uint32_t>(percent); }

}  // namespace

CI_INFO::CI_INFO(uint8_t typeCode, CI_SELECTION* selection) : CIBASE(typeCode, selection) {
  if (errorCode_ != KV_OK) return;
  const model::VFileSystem* fs = partition_->GetFileSystem();
  errorCode_ = fs->GetGeometryInfo(&info_);
  if (errorCode_ != KV_OK) {
    info_ = PARTITION_INFO_ANSWER{};
    return;
  }
  infoValid_ = 1;
  serial_ = fs->GetSerialNumber();
  // The main window's presentation object; a passing one when there is none (tests).
  std::optional<QJ_GUI> own;
  QJ_GUI* gui = QJ_GUI::Instance();
  if (gui == nullptr) gui = &own.emplace();
  typeText_ = gui->GetTypeText(*partition_, 0);
  fsType_ = fs->GetType();
  // DeriveUsage does not ask whether info_ is valid, so it runs only after a successful read.
  DeriveUsage();
  DeriveClusterFigures();
}

KVRET CI_INFO::Execute() {
  if (!HasStatisticsKind(GetKind())) return KV_OK;
  CHECK_ANSWER gathered{};
  const KVRET ret = partition_->GetFileSystem()->GetStatistics(&gathered);
  // What a failing walk left behind is not shown.
  statistics_ = ret == KV_OK ? gathered : CHECK_ANSWER{};
  statisticsValid_ = ret == KV_OK ? 1 : 0;
  // Runs after a failure as well, so figures from an earlier successful walk are cleared.
  DeriveClusterFigures();
  return ret;
}

void CI_INFO::DeriveUsage() {
  const SectorFigures s = UsageOf(info_);
  freeBytes_ = s.free * kSectorBytes;
  usedBytes_ = s.used * kSectorBytes;
  badBytes_ = s.bad * kSectorBytes;
  totalBytes_ = s.total * kSectorBytes;
  freeMB_ = QJ_GUI::SectorsToMB(s.free);
  usedMB_ = QJ_GUI::SectorsToMB(s.used);
  badMB_ = QJ_GUI::SectorsToMB(s.bad);
  totalMB_ = QJ_GUI::SectorsToMB(s.total);
  const model::Percentages p = QJ_GUI::ThreePercentages(s.free, s.used, s.bad);
  freePercent_ = Whole(p.a);
  usedPercent_ = Whole(p.b);
  badPercent_ = Whole(p.c);
}

void CI_INFO::DeriveClusterFigures() {
  // Everything is zeroed first because this runs more than once and the early returns must not
  // leave old figures standing.
  clusterSizeShown_ = 0;
  dataBytes_ = slackBytes_ = usedClusterBytes_ = 0;
  dataMB_ = slackMB_ = usedClusterMB_ = 0;
  dataPercent_ = slackPercent_ = 0;
  if (!HasInfo()) return;
  const uint64_t clusterBytes = SectorsPerClusterOf(info_) * kSectorBytes;
  // The unit depends on the size: 8 sectors are 4096 bytes and give 4, in KB, while 1 sector gives
  // 512, in bytes.
  clusterSizeShown_ = static_cast<uint32_t>(clusterBytes >= kBytesPerKB ? clusterBytes / kBytesPerKB : clusterBytes);
  if (!HasStatistics() || GetKind() != INFO_KIND_FAT) return;

  const FS_CHECK_FAT& fat = statistics_.info.fat;
  const uint64_t allocated = fat.fileBytes.Get() + fat.directoryBytes.Get();
  slackBytes_ = fat.slackBytes.Get();
  // The slack lies inside the allocated clusters; a record that says otherwise gives no data
  // rather than a wrapped-round figure.
  dataBytes_ = allocated > slackBytes_ ? allocated - slackBytes_ : 0;
  usedClusterBytes_ = fat.usedBytes.Get();
  dataMB_ = static_cast<double>(dataBytes_) / kBytesPerMB;
  slackMB_ = static_cast<double>(slackBytes_) / kBytesPerMB;
  usedClusterMB_ = static_cast<double>(usedClusterBytes_) / kBytesPerMB;
  // The MB figures are turned back into whole sectors, dropping any part: 700 bytes count as 1
  // sector. The third share is 0, as only data and slack are weighed here.
  const model::Percentages p =
      QJ_GUI::ThreePercentages(static_cast<uint64_t>(std::trunc(dataMB_ * kSectorsPerMB)),
                               static_cast<uint64_t>(std::trunc(slackMB_ * kSectorsPerMB)), 0);
  dataPercent_ = Whole(p.a);
  slackPercent_ = Whole(p.b);
}
