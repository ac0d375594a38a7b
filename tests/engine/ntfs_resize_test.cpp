// NTFS volumes made by mkntfs and filled with ntfscp (their files lie above the cut), shrunk
// in place inside an MBR disk image; checked with ntfsresize, ntfsfix, ntfsinfo, ntfscat,
// istat, sfdisk and the engine's own check; kvctl resize on a machine, and the centre boot copy
// of the engine's own format.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/fs_services.h"
#include "engine/kvpart.h"
#include "engine/ntfs/ntfs_check.h"
#include "ntfs_fixture.h"
#include "platform/disk_driver.h"
#include "platform/winerror.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_resize_test {

namespace {

using namespace ntfstest;
using namespace ntfstest::resize;

// The bitmap's plan shows in its first run: cut in place (2), moved (3) or kept (0).
TEST(NtfsResize, ShrinksKeepEveryFileWithTheDataAboveTheCutMoved) {
  enum Layout { FILES_MIDDLE, FILES_HIGH, BITMAP_HIGH };
  struct Case {
    const char* name;
    int mib;
    int cluster;
    Layout layout;
    int plan;
    const char* type;   // the entry's type, before and after
  };
  // Whole cylinders: 60 % of the 32 MiB volume is 3 of its 4.
  const Case cases[] = {{"512-byte clusters", 16, 512, FILES_MIDDLE, 2, "7"},
                        {"1 KB clusters, hidden", 16, 1024, FILES_MIDDLE, 2, "17"},
                        {"2 KB clusters, 32 MiB", 32, 2048, FILES_MIDDLE, 0, "7"},
                        {"bitmap above the cut", 16, 512, BITMAP_HIGH, 3, "7"},
                        {"files written high, 64 MiB", 64, 1024, FILES_HIGH, 2, "7"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    std::unique_ptr<NtfsDisk> made;
    if (c.layout == FILES_HIGH) {
      made = std::make_unique<NtfsDisk>(dir, "s", c.mib, c.cluster, High(), kDiskSectors);
    } else {
      made = std::make_unique<NtfsDisk>(dir, "s", c.mib, c.cluster, FileOptions(), kDiskSectors);
    }
    const NtfsDisk& disk = *made;
    Sh("sfdisk -q --part-type " + Q(disk.image()) + " 1 " + c.type);
    const uint32_t sectors = Cylinders(disk, 60);
    const uint32_t spc = c.cluster / 512;
    if (c.layout == BITMAP_HIGH) {
      disk.MoveBitmapTo(disk.sectors() / spc - 64);
      ExpectToolsAccept(disk);
    }
    const std::string before = disk.Part(kStart, dir / "before.vol");
    // Some data lies above the cut.
    const std::string owners = Sh("ntfscluster -f -c " + std::to_string(sectors / spc) + "-" +
                                  std::to_string(disk.sectors() / spc - 1) + " " + Q(before));
    EXPECT_EQ(owners.find("no inode found"), std::string::npos) << owners;
    const auto bitmapBefore = BitmapRun(before);
    ASSERT_EQ(Resize(disk, sectors), KV_OK);
    const std::string part = Extract(disk, sectors, dir / "after.vol");
    const auto bitmapAfter = BitmapRun(part);
    switch (c.plan) {
      case 0: EXPECT_EQ(bitmapAfter, bitmapBefore); break;
      case 2:
        EXPECT_EQ(bitmapAfter.first, bitmapBefore.first);
        EXPECT_LT(bitmapAfter.second, bitmapBefore.second);
        break;
      default:
        EXPECT_NE(bitmapAfter.first, bitmapBefore.first);
        EXPECT_LT(bitmapAfter.first, sectors / spc);
    }
    Sh("ntfsresize --info -f " + Q(part));
    Sh("ntfsfix -n " + Q(part));
    EXPECT_EQ(ClusterCount(part), (sectors - 1) / spc);
    ExpectFilesKept(part);
    ExpectEntry(disk, sectors, c.type);
    EXPECT_EQ(CheckOurs(disk), KV_OK);
  }
}

// kvctl resize through enResize (which checks the volume before and after): a machine whose one
// disk holds the volume, shrunk and grown again.
TEST(NtfsResize, KvctlResizesAnNtfsPartitionBothWays) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "disk", 16, 512, FileOptions(), kDiskSectors);   // makes disk.img
  kvtest::WriteFileText(dir / "machine.ini",
                        "[machine]\nwindows_dir = W:\\WINDOWS\nsystem_dir = W:\\WINDOWS\\SYSTEM\n"
                        "[disk0]\npath = disk.img\n");
  for (uint32_t percent : {50u, 200u}) {
    SCOPED_TRACE(percent);
    const uint32_t sectors = Cylinders(disk, percent);
    std::string out;
    EXPECT_EQ(kvtest::Run(Q(KVCTL_PATH) + " --machine " + Q(dir.path()) + " resize 0 " +
                              std::to_string(kStart) + " --size " + std::to_string(sectors) + " 2>&1",
                          &out),
              0)
        << out;
    const std::string part = Extract(disk, sectors, dir / "after.vol");
    Sh("ntfsresize --info -f " + Q(part));
    Sh("ntfsfix -n " + Q(part));
    ExpectFilesKept(part);
    ExpectEntry(disk, sectors, "7");
  }
}

// A volume of our own format keeps its centre boot copy: after each resize the copy lies in
// the new middle cluster, as the last cluster of $Boot.
TEST(NtfsResize, OwnFormatKeepsItsCentreCopyInTheNewMiddle) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "c", uint64_t{32} << 20, NtfsDisk::FormattedByEngine{});
  for (uint32_t percent : {50u, 100u}) {
    SCOPED_TRACE(percent);
    const uint32_t sectors = Cylinders(disk, percent);
    ASSERT_EQ(Resize(disk, sectors), KV_OK);
    const std::string part = Extract(disk, sectors, dir / "after.vol");
    Sh("ntfsresize --info -f " + Q(part));
    Sh("ntfsfix -n " + Q(part));
    const std::vector<uint8_t> first = kvtest::ReadFileRange(part, 0, 512);
    EXPECT_EQ(kvtest::ReadFileRange(part, uint64_t{sectors / 2} * 512, 512), first);
    const uint32_t spc = first[13];
    const std::string runs = IstatRuns(part, FRS_BOOT);
    EXPECT_NE(runs.find("Starting address: " + std::to_string(sectors / spc / 2) + ", length: 1"),
              std::string::npos)
        << runs;
    EXPECT_EQ(CheckOurs(disk), KV_OK);
  }
}

}  // namespace

}  // namespace ntfs_resize_test
