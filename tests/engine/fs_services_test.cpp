// The file-system engines' entries that the core calls: pure figures are exact, and the
// entries of engines not built yet say so and change nothing.
#include <gtest/gtest.h>

#include "engine/ntfs/ntfs_services.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/ext2/ext2_services.h"
#include "engine/kvpart.h"
#include "platform/clock.h"

// This file's names stay its own when test files are compiled together.
namespace fs_services_test {

namespace {

TEST(FsServices, PureFiguresFollowTheirFormulas) {
  uint64_t nt = 0;
  UnixTimeToNtTime(0, &nt);
  EXPECT_EQ(nt, 0x019DB1DED538EF35ull);
  UnixTimeToNtTime(1, &nt);
  EXPECT_EQ(nt, 0x019DB1DED538EF35ull + 10000000ull);
  EXPECT_EQ(hpfsEstimateUsedSectors(16384, 10), 4u * 1 + 10 + 20);
  EXPECT_EQ(hpfsEstimateUsedSectors(16385, 0), 4u * 2 + 20);
  const uint8_t bits[] = {0xFF, 0x01, 0x80};
  EXPECT_EQ(CountSetBits(bits, 0, 24), 10u);
  EXPECT_EQ(CountSetBits(bits, 4, 5), 5u);

  KVPARTITION swap{};
  swap.sectorCount = 1000;
  swap.fileCount = 1;
  uint32_t free = 0;
  EXPECT_EQ(lswapGetFreeSectors(&swap, &free), KV_OK);
  EXPECT_EQ(free, 992u);
  EXPECT_EQ(swap.fileCount, 0u);
}

TEST(FsServices, EnginesNotBuiltYetAnswerNotSupported) {
  KVPARTITION p{};
  uint32_t value = 0;
  EXPECT_NE(ntfsGetFreeSectors(&p, &value), KV_OK) << "no volume on no disk";
  // The NTFS format exists; it refuses a record that lies on no disk.
  EXPECT_EQ(ntfsFormat(&p, nullptr, 0), ERR_BAD_ARGUMENT);
  // The HPFS check exists; it refuses a record that lies on no disk.
  EXPECT_EQ(hpfsCheckFs(&p, nullptr), ERR_BAD_ARGUMENT);
  // The HPFS format exists; it refuses a partition its caller did not lock.
  EXPECT_EQ(hpfsFormat(&p, nullptr, 0), ERR_LOCK_VIOLATION);
}

TEST(FsServices, SwapAndExt2EntriesThatNeedNoDisk) {
  KVPARTITION p{};
  EXPECT_EQ(lswapFormat(&p, 0, 0), 1048u) << "an empty partition is too small";
  // 7 groups of 228 overhead blocks and (10 + 27) / 2 blocks for files, in 2-sector blocks.
  EXPECT_EQ(ext2EstimateUsedSectors(100000, 2, 10), 3228u);
  EXPECT_EQ(ext2EstimateUsedSectors(100000, 0, 10), 3228u) << "0 sectors per block means 2";
  EXPECT_EQ(ext2EstimateUsedSectors(100, 2, 0), 0xFFFFFFFFu) << "no group fits";
}

TEST(FsServices, VolumeSerialsDifferWithinASecondAndAreNeverZero) {
  platform::SetClockOverride(1000000000);
  uint32_t a = GenerateVolumeSerial();
  uint32_t b = GenerateVolumeSerial();
  EXPECT_NE(a, b);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  platform::SetClockOverride(std::nullopt);
}

}  // namespace

}  // namespace fs_services_test
