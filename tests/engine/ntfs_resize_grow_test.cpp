// NTFS volumes made by mkntfs and filled with ntfscp, grown in place inside an MBR disk image,
// with and without the surface test of the added area and bad sectors in it; the bitmap
// grows in place or moves.  Checked with ntfsresize, ntfsfix, ntfsinfo, ntfscat, istat, sfdisk
// and the engine's own check.
#include <gtest/gtest.h>

#include <string>

#include "engine/fs_services.h"
#include "engine/kvpart.h"
#include "ntfs_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_resize_grow_test {

namespace {

using namespace ntfstest;
using namespace ntfstest::resize;

TEST(NtfsResize, GrowsWithAndWithoutBadSectorsInTheAddedArea) {
  struct Case {
    const char* name;
    uint32_t options;
    uint32_t badOffset;   // from the old end, 0 for none
    bool freeAfterBitmap;
  };
  // As mkntfs leaves it, $Secure follows the bitmap: twice its clusters do not fit there, so
  // it moves (plan 3).  Moved first to free space, it grows in place (plan 1).
  const Case cases[] = {{"plain", 0, 0, false},
                        {"tested, one bad sector", 1, 1000, false},
                        {"in place", 0, 0, true},
                        {"in place, tested, one bad sector", 1, 3001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    NtfsDisk disk(dir, "g", 16, 512, FileOptions(), kDiskSectors);
    if (c.freeAfterBitmap) disk.MoveBitmapTo(disk.sectors() / 4);
    const uint32_t sectors = Cylinders(disk, 200);
    const uint64_t bad = c.badOffset == 0 ? 0 : kStart + disk.sectors() + c.badOffset;
    const auto bitmapBefore = BitmapRun(disk.Part(kStart, dir / "before.vol"));
    ASSERT_EQ(Resize(disk, sectors, c.options, bad), KV_OK);
    const std::string part = Extract(disk, sectors, dir / "after.vol");
    const auto bitmapAfter = BitmapRun(part);
    if (c.freeAfterBitmap) {
      EXPECT_EQ(bitmapAfter.first, bitmapBefore.first);
      EXPECT_GT(bitmapAfter.second, bitmapBefore.second);
    } else {
      EXPECT_NE(bitmapAfter.first, bitmapBefore.first);
    }
    Sh("ntfsresize --info -f --bad-sectors " + Q(part));
    Sh("ntfsfix -n " + Q(part));
    EXPECT_EQ(ClusterCount(part), sectors - 1);
    ExpectFilesKept(part);
    ExpectEntry(disk, sectors, "7");
    if (c.badOffset != 0) {
      const std::string runs = IstatRuns(part, FRS_BADCLUS);
      EXPECT_NE(runs.find("Starting address: " + std::to_string(disk.sectors() + c.badOffset) +
                          ", length: 1"),
                std::string::npos)
          << runs;
    }
    EXPECT_EQ(CheckOurs(disk), KV_OK);
  }
}

}  // namespace

}  // namespace ntfs_resize_grow_test
