// The FAT format at every edge of the cluster-size bands, as the outside tools see it: each
// partition is formatted by enFormat and then checked by fsck.fat -n -v (clean, our FAT type,
// our data-cluster count), blkid (TYPE, LABEL and the serial), minfo (cluster size, FATs) and
// sfdisk -d (the type byte).  Sizes beyond a band's last row, and layouts whose cluster count
// would contradict their FAT type, are refused before anything is written to the table.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/fat/fatformat.h"
#include "engine/fat/kvfat.h"
#include "engine/kvcreate.h"
#include "engine/kvengine.h"
#include "engine/kvpref.h"
#include "fat_images.h"
#include "format_tools.h"

// This file's names stay its own when test files are compiled together.
namespace format_matrix_test {

namespace {

using formattools::ImageSession;
using formattools::kSpt;

constexpr uint32_t kStart = kSpt;
constexpr uint8_t kOldType = 0xDA;   // no file system: the new type owes nothing to the old one
constexpr const char* kLabel = "MATRIX";

struct MatrixCase {
  const char* name;
  uint8_t fsClass;
  uint32_t sectors;
  bool allow64K;
  KVRET result;
  uint32_t sectorsPerCluster;
  uint32_t fatBits;
  uint8_t typeByte;
};

void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }

// Partitions start at sector 63, so those of more than 16450497 sectors end beyond cylinder
// 1024 and take the LBA types.
const MatrixCase kCases[] = {
    // FAT12/16: the last size of each band and the first of the next.
    {"Fat12Small", FS_FAT, 20000, false, KV_OK, 8, 12, 0x01},
    {"TooFewClustersForFat12", FS_FAT, 2000, false, ERR_FAT_INVALID_PARAMS, 0, 0, 0},
    {"Band32737", FS_FAT, 32737, false, KV_OK, 8, 12, 0x01},
    {"Band32738", FS_FAT, 32738, false, KV_OK, 4, 16, 0x04},
    {"Band260096", FS_FAT, 260096, false, KV_OK, 4, 16, 0x06},
    {"Band260097", FS_FAT, 260097, false, KV_OK, 8, 16, 0x06},
    {"Band522240", FS_FAT, 522240, false, KV_OK, 8, 16, 0x06},
    {"Band522241", FS_FAT, 522241, false, KV_OK, 16, 16, 0x06},
    {"Band1046528", FS_FAT, 1046528, false, KV_OK, 16, 16, 0x06},
    {"Band1046529", FS_FAT, 1046529, false, KV_OK, 32, 16, 0x06},
    {"Band2095104", FS_FAT, 2095104, false, KV_OK, 32, 16, 0x06},
    {"Band2095105", FS_FAT, 2095105, false, KV_OK, 64, 16, 0x06},
    {"Band4192256", FS_FAT, 4192256, false, KV_OK, 64, 16, 0x06},
    {"Band4192257Without64K", FS_FAT, 4192257, false, ERR_FAT_PARTITION_TOO_LARGE, 0, 0, 0},
    {"Band4192257With64K", FS_FAT, 4192257, true, KV_OK, 128, 16, 0x06},
    {"Band8386560With64K", FS_FAT, 8386560, true, KV_OK, 128, 16, 0x06},
    {"Band8386561With64K", FS_FAT, 8386561, true, ERR_FAT_PARTITION_TOO_LARGE, 0, 0, 0},
    // FAT32: too few clusters for FAT32, then the band edges.
    {"Fat32TooSmall", FS_FAT32, 524288, false, ERR_FAT_INVALID_PARAMS, 0, 0, 0},
    {"Fat32Smallest", FS_FAT32, 540000, false, KV_OK, 8, 32, 0x0B},
    {"Band16775168", FS_FAT32, 16775168, false, KV_OK, 8, 32, 0x0C},
    {"Band16775169", FS_FAT32, 16775169, false, KV_OK, 16, 32, 0x0C},
    {"Band33552384", FS_FAT32, 33552384, false, KV_OK, 16, 32, 0x0C},
    {"Band33552385", FS_FAT32, 33552385, false, KV_OK, 32, 32, 0x0C},
    {"Band67106816", FS_FAT32, 67106816, false, KV_OK, 32, 32, 0x0C},
    {"Band67106817", FS_FAT32, 67106817, false, KV_OK, 64, 32, 0x0C},
    {"Band134215680", FS_FAT32, 134215680, false, KV_OK, 64, 32, 0x0C},
    {"Band134215681", FS_FAT32, 134215681, false, ERR_FAT_PARTITION_TOO_LARGE, 0, 0, 0},
};

// What the engine made, read back through its own FAT volume.
struct OurFigures {
  uint32_t clusters = 0;
  uint32_t sectorsPerCluster = 0;
  uint8_t fatType = 0;
  uint32_t serial = 0;
};

uint32_t FatBits(uint8_t fatType) {
  return fatType == FAT_TYPE_12 ? 12 : fatType == FAT_TYPE_16 ? 16 : 32;
}

class FormatMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FormatMatrix, OutsideToolsAgreeWithTheEngine) {
  const MatrixCase& c = GetParam();
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  formattools::MakeDisk(image, uint64_t{kStart} + c.sectors);
  char type[8];
  std::snprintf(type, sizeof type, "%x", kOldType);
  kvtest::Sfdisk(image, "start=" + std::to_string(kStart) + ", size=" + std::to_string(c.sectors) +
                            ", type=" + type + "\n");

  OurFigures ours;
  {
    ImageSession api(image);
    ASSERT_NE(kvPreferences, nullptr);
    kvPreferences->SetAllow64KClusters(c.allow64K);
    KVPARTITION* p = api.At(kStart);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(enFormat(p, c.fsClass, kLabel, 0), c.result);
    if (c.result == KV_OK) {
      FAT_VOLUME volume(p);
      ASSERT_EQ(volume.Open(), KV_OK);
      ours = {volume.Vars()->clusterCount, volume.Vars()->sectorsPerCluster,
              volume.Vars()->fatType, volume.Vars()->serial};
      EXPECT_EQ(p->fsClass, c.fsClass);
      EXPECT_EQ(p->serial, ours.serial);
    }
  }
  const auto entries = formattools::SfdiskEntries(image);
  ASSERT_EQ(entries.count(kStart), 1u);
  if (c.result != KV_OK) {
    EXPECT_EQ(entries.at(kStart).type, kOldType) << "a refused format keeps the type";
    return;
  }
  EXPECT_EQ(entries.at(kStart).type, c.typeByte);
  EXPECT_EQ(ours.sectorsPerCluster, c.sectorsPerCluster);
  EXPECT_EQ(FatBits(ours.fatType), c.fatBits);
  // The FAT type rule: no cluster count contradicts the type.
  const uint8_t ruleType = ours.clusters < FAT12_CLUSTER_LIMIT   ? FAT_TYPE_12
                           : ours.clusters < FAT16_CLUSTER_LIMIT ? FAT_TYPE_16
                                                                 : FAT_TYPE_32;
  EXPECT_EQ(ours.fatType, ruleType) << ours.clusters << " clusters";

  const std::string part = dir / "part.img";
  formattools::ExtractPartition(image, kStart, c.sectors, part);
  const fatimages::FsckFigures fsck = fatimages::Fsck(part);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  EXPECT_EQ(fsck.fatBits, c.fatBits) << fsck.text;
  EXPECT_EQ(fsck.clusters, ours.clusters) << fsck.text;
  EXPECT_EQ(fsck.clusterBytes, c.sectorsPerCluster * formattools::kSector) << fsck.text;
  EXPECT_EQ(fsck.usedClusters, c.fsClass == FS_FAT32 ? 1u : 0u) << "only the FAT32 root";

  auto blkid = formattools::Blkid(image, kStart);
  EXPECT_EQ(blkid["TYPE"], "vfat");
  EXPECT_EQ(blkid["LABEL"], kLabel);
  EXPECT_EQ(blkid["UUID"], formattools::SerialText(ours.serial));
  // blkid names a FAT12/16 volume FAT12 only below 4084 clusters, one cluster short of the
  // rule fsck.fat, the kernel and this engine follow.
  constexpr uint32_t kBlkidFat12Below = 4084;
  const std::string version = c.fatBits == 32                     ? "FAT32"
                              : ours.clusters < kBlkidFat12Below ? "FAT12"
                                                                 : "FAT16";
  EXPECT_EQ(blkid["VERSION"], version);

  std::string minfo;
  ASSERT_EQ(kvtest::Run(formattools::Mtools("minfo", image, kStart) + " :: 2>&1", &minfo), 0) << minfo;
  EXPECT_NE(minfo.find("cluster size: " + std::to_string(c.sectorsPerCluster) + " sectors"),
            std::string::npos)
      << minfo;
  EXPECT_NE(minfo.find("fats: 2"), std::string::npos) << minfo;
}

INSTANTIATE_TEST_SUITE_P(Edges, FormatMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

}  // namespace format_matrix_test
