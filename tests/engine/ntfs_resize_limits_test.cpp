// NTFS volumes made by mkntfs with large clusters, resized through the API to the ends of the
// limits it offers: grown into free space and shrunk to the smallest size offered.  Checked
// with ntfsresize, ntfsfix, ntfscat, sfdisk and the engine's own check.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/kvlimits.h"
#include "ntfs_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_resize_limits_test {

namespace {

using namespace ntfstest;
using namespace ntfstest::resize;

// The resize through enGetResizeLimits and enResize: the grown size, or with `smallest` the
// smallest size the limits offer; the size the partition then has.
uint32_t ResizeWithinLimits(const NtfsDisk& disk, uint32_t grown, bool smallest, KVRET* result) {
  auto engine = kvtest::ImageEngineSession(disk.image());
  KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return 0;
  PARTITION_LIMITS* raw = nullptr;
  EXPECT_EQ(enGetResizeLimits(p, &raw, 0), KV_OK);
  std::unique_ptr<PARTITION_LIMITS> limits(raw);
  if (limits == nullptr) return 0;
  const uint32_t size = limits->SetSize(smallest ? limits->MinSize() : grown);
  EXPECT_EQ(size, smallest ? limits->MinSize() : grown);
  *result = enResize(p, limits.get(), 0);
  return size;
}

void ExpectWhole(const NtfsDisk& disk, uint32_t sectors, const kvtest::TempDir& dir) {
  const std::string part = Extract(disk, sectors, dir / "after.vol");
  Sh("ntfsresize --info -f " + Q(part));
  const std::string fix = Sh("ntfsfix -n " + Q(part));
  EXPECT_EQ(fix.find("does not match"), std::string::npos) << fix;
  ExpectFilesKept(part);
  ExpectEntry(disk, sectors, "7");
  EXPECT_EQ(CheckOurs(disk), KV_OK);
}

TEST(NtfsResizeLimits, GrowsIntoFreeSpaceWithClustersOfUpTo64KiB) {
  // Past 4 KiB a cluster holds more than the mirror's four records, and every record written
  // costs a whole cluster while the grow's writes wait.
  for (int cluster : {16384, 32768, 65536}) {
    SCOPED_TRACE("clusters of " + std::to_string(cluster) + " bytes");
    kvtest::TempDir dir;
    NtfsDisk disk(dir, "g", 16, cluster, FileOptions(), kDiskSectors);
    const uint32_t grown = Cylinders(disk, 200);
    KVRET result = ERR_INTERNAL;
    ASSERT_EQ(ResizeWithinLimits(disk, grown, false, &result), grown);
    ASSERT_EQ(result, KV_OK);
    ExpectWhole(disk, grown, dir);
  }
}

TEST(NtfsResizeLimits, ShrinksToTheSmallestSizeTheLimitsOffer) {
  for (int cluster : {4096, 16384, 65536}) {
    SCOPED_TRACE("clusters of " + std::to_string(cluster) + " bytes");
    kvtest::TempDir dir;
    NtfsDisk disk(dir, "s", 200, cluster, FileOptions(), 0);
    KVRET result = ERR_INTERNAL;
    const uint32_t smallest = ResizeWithinLimits(disk, 0, true, &result);
    ASSERT_LT(smallest, disk.sectors());
    ASSERT_EQ(result, KV_OK);
    ExpectWhole(disk, smallest, dir);
  }
}

}   // namespace

}   // namespace ntfs_resize_limits_test
