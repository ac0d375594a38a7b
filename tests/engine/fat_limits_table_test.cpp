// What the resize limits of a FAT volume offer, the resize does; what they do not offer, it
// refuses without writing.  Volumes made by mkfs.fat and filled with mtools, on a disk with room
// after the partition: for the smallest and largest size the limits offer and three between,
// the resize ends with fsck.fat -n clean, every file reading the same bytes and sfdisk showing
// the new size; one cylinder below the smallest and above the largest, the image keeps its
// sha256 and no restart is asked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/fat_resize_fixture.h"
#include "engine/fatfile_fixture.h"
#include "engine/format_tools.h"
#include "engine/kvos.h"
#include "engine/kvpart.h"

// This file's names stay its own when test files are compiled together.
namespace fat_limits_table_test {

namespace {

using fatfixture::FatDisk;
using fatfixture::kCylinder;
using fatfixture::kStart;
using fatfixture::MakeHostFile;
using fatfixture::Q;
using fatfixture::Sh;
using fatfixture::VolumeSectors;
using fatimages::MkfsCase;

constexpr uint32_t kDiskCylinders = 64;

struct VolumeCase {
  const char* name;
  MkfsCase mkfs;
};
void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

const VolumeCase kVolumes[] = {
    {"FAT12", {"FAT12", "-F 12 -s 8", VolumeSectors(2), FAT_TYPE_12}},
    {"FAT16", {"FAT16", "-F 16 -s 4", VolumeSectors(5), FAT_TYPE_16}},
    {"FAT32", {"FAT32", "-F 32 -s 8", VolumeSectors(40), FAT_TYPE_32}},
};

// Where in the offered range the size lies: 0 the smallest, 4 the largest, quarters between;
// -1 one cylinder below the smallest, 5 one cylinder above the largest.
struct Pick {
  const char* name;
  int quarter;
};

void PrintTo(const Pick& p, std::ostream* os) { *os << p.name; }

const Pick kOffered[] = {{"Min", 0}, {"Quarter", 1}, {"Half", 2}, {"ThreeQuarters", 3},
                         {"Max", 4}};
const Pick kRefused[] = {{"BelowMin", -1}, {"AboveMax", 5}};

// Files in the root and in a tree, some spanning many clusters, with gaps left by deleted ones
// so that data lies spread over the volume.
void Fill(FatDisk& disk, const kvtest::TempDir& dir) {
  const std::string host = dir / "host";
  Sh("mkdir -p " + Q(host + "/Tree/Deeper/Deepest") + " " + Q(host + "/Gone"));
  MakeHostFile(host + "/Tree/Deeper/Deepest/big.bin", 300000, 1);
  MakeHostFile(host + "/Tree/Deeper/middle.bin", 70001, 2);
  MakeHostFile(host + "/Tree/a long file name.txt", 12345, 3);
  MakeHostFile(host + "/ROOT.DAT", 4096, 4);
  for (int i = 0; i < 6; ++i) MakeHostFile(host + "/Gone/f" + std::to_string(i), 40000, 10 + i);
  MakeHostFile(host + "/after the gaps.bin", 150000, 5);
  Sh(disk.Mtools("mcopy") + " -s -Q " + Q(host) + "/* ::/");
  for (int i = 0; i < 6; i += 2) Sh(disk.Mtools("mdel") + " ::/Gone/f" + std::to_string(i));
}

struct Prepared {
  std::map<std::string, std::vector<uint8_t>> contents;
  std::string hash;
};

// The volume placed as the disk's one partition, the disk grown to kDiskCylinders.
Prepared Prepare(FatDisk& disk, const kvtest::TempDir& dir) {
  Fill(disk, dir);
  disk.Place();
  Sh("truncate -s " + std::to_string(uint64_t{kDiskCylinders} * kCylinder * 512) + " " +
     Q(disk.image()));
  return {fatfixture::Contents(disk, dir), kvtest::Sha256(disk.image())};
}

// The engine on the image asks the limits, takes the picked size and resizes.  `size` gets
// the size the resize was asked for.
KVRET ResizeToPick(const std::string& image, int quarter, uint32_t* size) {
  const fatresize::WithoutWindows bootTime;
  const fatresize::ImageEngine engine(image);
  KVPARTITION* record = engine.record();
  if (record == nullptr) return ERR_BAD_ARGUMENT;
  PARTITION_LIMITS* raw = nullptr;
  const KVRET got = enGetResizeLimits(record, &raw, 0);
  EXPECT_EQ(got, KV_OK);
  if (got != KV_OK) return got;
  std::unique_ptr<PARTITION_LIMITS> limits(raw);
  const uint32_t low = limits->MinSize();
  const uint32_t high = limits->MaxSize();
  EXPECT_LT(low, high) << "the limits offer a range";
  if (quarter < 0) {
    *size = low > kCylinder ? low - kCylinder : low / 2;
    limits->SetNewStartSize(kStart, *size);
  } else if (quarter > 4) {
    *size = high + kCylinder;
    limits->SetNewStartSize(kStart, *size);
  } else {
    *size = limits->SetSize(static_cast<uint32_t>(low + uint64_t{high - low} * quarter / 4));
    EXPECT_GE(*size, low);
    EXPECT_LE(*size, high);
  }
  kvClearRestartNeeded();
  return enResize(record, limits.get(), 0);
}

using TableParam = std::tuple<VolumeCase, Pick>;

class FatLimitsOffered : public ::testing::TestWithParam<TableParam> {};

TEST_P(FatLimitsOffered, AnOfferedSizeResizesCleanWithEveryFile) {
  const auto& [volume, pick] = GetParam();
  kvtest::TempDir dir;
  FatDisk disk(dir, volume.mkfs);
  const Prepared before = Prepare(disk, dir);
  uint32_t size = 0;
  ASSERT_EQ(ResizeToPick(disk.image(), pick.quarter, &size), KV_OK) << size << " sectors";
  const auto fsck = fatimages::Fsck(disk.image(), uint64_t{kStart} * 512, uint64_t{size} * 512);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  EXPECT_EQ(formattools::SfdiskEntries(disk.image()).at(kStart).size, size);
  EXPECT_TRUE(fatfixture::Contents(disk, dir) == before.contents) << "a file reads differently";
}

class FatLimitsRefused : public ::testing::TestWithParam<TableParam> {};

TEST_P(FatLimitsRefused, ASizeOutsideTheLimitsIsRefusedAndNothingIsWritten) {
  const auto& [volume, pick] = GetParam();
  kvtest::TempDir dir;
  FatDisk disk(dir, volume.mkfs);
  const Prepared before = Prepare(disk, dir);
  uint32_t size = 0;
  EXPECT_NE(ResizeToPick(disk.image(), pick.quarter, &size), KV_OK) << size << " sectors";
  EXPECT_FALSE(kvIsRestartNeeded());
  EXPECT_EQ(kvtest::Sha256(disk.image()), before.hash);
}

std::string Name(const ::testing::TestParamInfo<TableParam>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Table, FatLimitsOffered,
                         ::testing::Combine(::testing::ValuesIn(kVolumes),
                                            ::testing::ValuesIn(kOffered)),
                         Name);
INSTANTIATE_TEST_SUITE_P(Table, FatLimitsRefused,
                         ::testing::Combine(::testing::ValuesIn(kVolumes),
                                            ::testing::ValuesIn(kRefused)),
                         Name);

}  // namespace

}  // namespace fat_limits_table_test
