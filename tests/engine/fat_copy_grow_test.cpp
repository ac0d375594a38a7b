// A copy whose place is larger than its source: a FAT volume made by mkfs.fat (sectors of 512
// bytes and larger) and filled with mtools, its partition starting on the first track, is
// copied to a cylinder start in the free space after it.  The copy ends on its cylinder boundary, grown there by the resize (the
// track the source gave to the MBR is the copy's too): fsck.fat -n finds
// nothing, the file system covers the whole partition, every file reads the same bytes as in
// the source, and the source's sectors are untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/engine/fat_resize_fixture.h"
#include "tests/engine/fatfile_fixture.h"
#include "tests/engine/format_tools.h"
#include "engine/kvapi.h"
#include "engine/kvpart.h"
#include "tests/engine/outside_layouts.h"

// This file's names stay its own when test files are compiled together.
namespace fat_copy_grow_test {

namespace {

using fatfixture::FatDisk;
using fatfixture::kCylinder;
using fatfixture::kStart;
using fatfixture::MakeHostFile;
using fatfixture::Q;
using fatfixture::Sh;
using fatfixture::VolumeSectors;
using fatimages::MkfsCase;

struct GrowCase {
  const char* name;
  MkfsCase mkfs;
  uint32_t diskCylinders = 12;
};

void PrintTo(const GrowCase& c, std::ostream* os) { *os << c.name; }

class FatCopyGrow : public ::testing::TestWithParam<GrowCase> {};

TEST_P(FatCopyGrow, ACopyIntoALargerPlaceGrowsToItsCylinderEndWithEveryFile) {
  const GrowCase& c = GetParam();
  kvtest::TempDir dir;
  FatDisk disk(dir, c.mkfs);
  const std::string host = dir / "host";
  Sh("mkdir -p " + Q(host + "/Sub dir/inner"));
  MakeHostFile(host + "/Sub dir/inner/data.bin", 250000 + 3, 1);
  MakeHostFile(host + "/a long name file.txt", 12345, 2);
  MakeHostFile(host + "/ROOT.DAT", 4096, 3);
  Sh(disk.Mtools("mcopy") + " -s -Q " + Q(host) + "/* ::/");
  disk.Place();
  Sh("truncate -s " + std::to_string(uint64_t{c.diskCylinders} * kCylinder * 512) + " " +
     Q(disk.image()));
  const std::string files = outside::FileHashes(dir, disk.image(), kStart);
  ASSERT_NE(files, "");
  const std::string source = outside::HashOf(disk.image(), kStart, c.mkfs.sectors);

  {
    const fatresize::WithoutWindows bootTime;
    const fatresize::ImageEngine engine(disk.image());
    KVPARTITION* from = engine.record();
    ASSERT_NE(from, nullptr);
    KVPARTITION* room = from->next;
    while (room != nullptr && room->fsClass != FS_FREE) room = room->next;
    ASSERT_NE(room, nullptr);
    ASSERT_EQ(enCopyPartition(from, room, 0, 0, 'G'), KV_OK);
  }

  const auto entries = formattools::SfdiskEntries(disk.image());
  ASSERT_EQ(entries.size(), 2u);
  const auto copy = std::prev(entries.end());
  const uint32_t start = copy->first;
  const uint32_t count = copy->second.size;
  EXPECT_EQ((uint64_t{start} + count) % kCylinder, 0u) << "the copy ends on its cylinder";
  EXPECT_GT(count, c.mkfs.sectors) << "the copy grew";
  const auto fsck = fatimages::Fsck(disk.image(), uint64_t{start} * 512, uint64_t{count} * 512);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  // The copy's new serial is in the FAT32 backup boot sector too.
  EXPECT_EQ(fsck.text.find("differences between boot sector and its backup"), std::string::npos)
      << fsck.text;
  // Whole sectors of the volume's size: the partition's last few 512-byte ones may stay over.
  EXPECT_EQ(fsck.totalSectors, count / (fsck.bytesPerSector / 512)) << fsck.text;
  EXPECT_EQ(outside::FileHashes(dir, disk.image(), start), files);
  EXPECT_EQ(outside::HashOf(disk.image(), kStart, c.mkfs.sectors), source);
}

INSTANTIATE_TEST_SUITE_P(
    Types, FatCopyGrow,
    ::testing::Values(GrowCase{"FAT16", {"FAT16", "-F 16 -s 4", VolumeSectors(3),
                                         FAT_TYPE_16}},
                      GrowCase{"FAT12", {"FAT12", "-F 12 -s 4", VolumeSectors(1),
                                         FAT_TYPE_12}},
                      // Sectors of 1024 and 2048 bytes; FAT32 with clusters of one sector.
                      GrowCase{"FAT16Of1024ByteSectors",
                               {"FAT16", "-F 16 -S 1024", VolumeSectors(3), FAT_TYPE_16}},
                      GrowCase{"FAT32Of2048ByteSectors",
                               {"FAT32", "-F 32 -S 2048 -s 1", VolumeSectors(18), FAT_TYPE_32},
                               37}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace fat_copy_grow_test
