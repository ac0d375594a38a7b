// The size-only FAT resize through enResize, on volumes made by mkfs.fat and filled with mtools
// so that data lies near the end: after a shrink (and a grow back) fsck.fat finds nothing,
// mtools lists the same tree and reads the same bytes, and sfdisk shows the new size and type.
// A FAT16 volume shrunk below 4085 clusters becomes FAT12 and grows back to FAT16.  A size the
// limits do not offer is refused and leaves the image byte for byte as it was.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "engine/fat/fatresize.h"
#include "engine/fat_resize_fixture.h"
#include "engine/fatfile_fixture.h"
#include "engine/format_tools.h"
#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "platform/disk_driver.h"
#include "platform/kvvxd.h"

// This file's names stay its own when test files are compiled together.
namespace fat_resize_test {

namespace {

using fatfixture::Contents;
using fatfixture::FatDisk;
using fatfixture::kCylinder;
using fatfixture::kHeads;
using fatfixture::kSpt;
using fatfixture::kStart;
using fatfixture::MakeHostFile;
using fatfixture::Q;
using fatfixture::Sh;
using fatfixture::VolumeSectors;
using fatimages::MkfsCase;

const MkfsCase kFat16{"FAT16", "-F 16 -s 4", VolumeSectors(3), FAT_TYPE_16};
const MkfsCase kFat32{"FAT32", "-F 32 -s 8 -n DATA32", VolumeSectors(40), FAT_TYPE_32};
const MkfsCase kFat16ToFat12{"FAT16_ToFat12AndBack", "-F 16 -s 4", VolumeSectors(3),
                             FAT_TYPE_16};

// A volume whose data lies near its end: a filler takes the front, a tree (long names, a
// directory of many entries, a file of odd size, a deep path) follows it, and the filler goes.
void FillNearTheEnd(FatDisk& disk, const kvtest::TempDir& dir, uint64_t fillerBytes) {
  // The filler's bytes do not matter: zeros.
  Sh("truncate -s " + std::to_string(fillerBytes) + " " + Q(dir / "FILLER.BIN"));
  Sh(disk.Mtools("mcopy") + " " + Q(dir / "FILLER.BIN") + " ::/");
  Sh("rm -f " + Q(dir / "FILLER.BIN"));
  const std::string host = dir / "host";
  Sh("mkdir -p " + Q(host + "/Deep/er/still deeper") + " " + Q(host + "/Many"));
  MakeHostFile(host + "/Deep/er/still deeper/odd size.dat", 70000 + 17, 2);
  MakeHostFile(host + "/a big file at the end.bin", 300000 + 5, 3);
  Sh(": > " + Q(host + "/empty"));
  for (int i = 0; i < 40; ++i)
    MakeHostFile(host + "/Many/a rather long file name " + std::to_string(i) + ".txt",
                 100 + 537 * i, 10 + i);
  Sh(disk.Mtools("mcopy") + " -s -Q " + Q(host) + "/* ::/");
  Sh(disk.Mtools("mdel") + " ::/FILLER.BIN");
}

KVRET Resize(const std::string& image, uint32_t sectors, uint32_t clusterBytes = 0) {
  return fatresize::Resize(image, {sectors, clusterBytes});
}

struct Expected {
  uint32_t sectors;
  unsigned type;
  uint32_t fsSectors = 0;   // what the boot sector claims; 0: the partition's sectors
};

// What must hold after a resize that went through.
void ExpectIntact(const FatDisk& disk, const kvtest::TempDir& dir, Expected want,
                  const std::set<std::string>& tree,
                  const std::map<std::string, std::vector<uint8_t>>& contents) {
  const auto fsck =
      fatimages::Fsck(disk.image(), uint64_t{kStart} * 512, uint64_t{want.sectors} * 512);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  EXPECT_EQ(fsck.totalSectors, want.fsSectors != 0 ? want.fsSectors : want.sectors) << fsck.text;
  EXPECT_EQ(disk.Mdir(), tree);
  EXPECT_TRUE(Contents(disk, dir) == contents) << "a file reads differently";
  EXPECT_EQ(formattools::SfdiskEntries(disk.image()).at(kStart),
            (formattools::SfdiskEntry{want.sectors, want.type}));
}

struct ResizeCase {
  MkfsCase mkfs;
  uint64_t fillerBytes;
  uint32_t smallerCylinders;
  unsigned smallType;     // the final type of the smaller partition (an LBA type stays)
  unsigned fullType;      // and of the full-size one
  uint32_t smallFsSectors = 0;   // the smaller file system's sectors; 0: the partition's
};

class FatResizeInPlace : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(FatResizeInPlace, ShrinksPastTheDataAndGrowsBackKeepingEveryFile) {
  const ResizeCase& c = GetParam();
  kvtest::TempDir dir;
  FatDisk disk(dir, c.mkfs);
  FillNearTheEnd(disk, dir, c.fillerBytes);
  disk.Place();
  const std::set<std::string> tree = disk.Mdir();
  const auto contents = Contents(disk, dir);
  ASSERT_GT(contents.size(), 40u);
  const auto label = [&disk] {
    std::string out;
    EXPECT_EQ(kvtest::Run(disk.Mtools("mlabel") + " -s :: 2>&1", &out), 0) << out;
    return out;
  };
  const std::string labelBefore = label();
  // The boot program (after the parameter block, up to the signature) and the reserved
  // sectors stay as mkfs.fat wrote them.
  const uint64_t bootCode = c.mkfs.fatType == FAT_TYPE_32 ? 0x5A : 0x3E;
  const auto bootProgram = [&] {
    return kvtest::ReadFileRange(disk.image(), uint64_t{kStart} * 512 + bootCode, 510 - bootCode);
  };
  const auto programBefore = bootProgram();
  const uint32_t reservedBefore = disk.Fsck().reservedSectors;

  const uint32_t smaller = VolumeSectors(c.smallerCylinders);
  // The data really lies beyond the smaller volume's last cluster.
  {
    fatfixture::FatSession session(disk.image());
    ASSERT_EQ(session.openResult(), KV_OK);
    const FAT_VARS& v = session.vars();
    const uint32_t smallerLast = (smaller - v.FirstDataSector()) / v.sectorsPerCluster + 1;
    ASSERT_GT(v.CountUsedInRange(smallerLast + 1, v.LastCluster()), 100u);
  }

  ASSERT_EQ(Resize(disk.image(), smaller), KV_OK);
  SCOPED_TRACE("after the shrink");
  ExpectIntact(disk, dir, {smaller, c.smallType, c.smallFsSectors}, tree, contents);
  EXPECT_EQ(label(), labelBefore);

  ASSERT_EQ(Resize(disk.image(), c.mkfs.sectors), KV_OK);
  SCOPED_TRACE("after the grow back");
  ExpectIntact(disk, dir, {c.mkfs.sectors, c.fullType}, tree, contents);
  EXPECT_EQ(label(), labelBefore);
  EXPECT_TRUE(bootProgram() == programBefore);
  EXPECT_EQ(disk.Fsck().reservedSectors, reservedBefore);
}

INSTANTIATE_TEST_SUITE_P(Types, FatResizeInPlace,
                         ::testing::Values(ResizeCase{kFat16, 18u << 20, 2, 0x04, 0x04},
                                           ResizeCase{kFat32, 276u << 20, 35, 0x0C, 0x0C},
                                           // Below 4085 clusters FAT16 becomes FAT12, its
                                           // last two sectors outside its last cluster.
                                           ResizeCase{kFat16ToFat12, 12u << 20, 1, 0x01, 0x04,
                                                      VolumeSectors(1) - 2}),
                         [](const auto& info) { return std::string(info.param.mkfs.name); });

struct RefusalCase {
  const char* name;
  MkfsCase mkfs;
  uint32_t diskCylinders;   // the disk is made this large first (room to grow)
  uint32_t cylinders;       // the size asked for
  uint32_t clusterBytes;    // 0: the volume's
  KVRET code;
};

class FatResizeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FatResizeRefusal, WritesNothing) {
  const RefusalCase& c = GetParam();
  kvtest::TempDir dir;
  FatDisk disk(dir, c.mkfs);
  FillNearTheEnd(disk, dir, 1u << 20);
  disk.Place();
  Sh("truncate -s " + std::to_string(uint64_t{c.diskCylinders} * kCylinder * 512) + " " +
     Q(disk.image()));
  const std::string before = kvtest::Sha256(disk.image());
  EXPECT_EQ(Resize(disk.image(), VolumeSectors(c.cylinders), c.clusterBytes), c.code);
  EXPECT_EQ(kvtest::Sha256(disk.image()), before) << "a refused resize wrote to the disk";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FatResizeRefusal,
    ::testing::Values(
        // Below 65525 clusters a FAT32 volume contradicts its type: its limits do not offer it.
        RefusalCase{"Fat32BelowTheFat32Count", kFat32, 40, 30, 0, ERR_BAD_ARGUMENT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace fat_resize_test
