// Emptying a cluster range for a conversion, on volumes made by mkfs.fat and filled with
// mtools: the range is free in the check context read again afterwards, the context matches
// the disk, fsck.fat finds nothing and every file reads the same.  A range the volume has no
// room for (or a cancel) leaves the image as it was and the context usable.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/fat/fatcheck.h"
#include "engine/fat/mover.h"
#include "tests/engine/fatfile_fixture.h"
#include "engine/progress.h"
#include "tests/support/script_bridge.h"

// This file's names stay its own when test files are compiled together.
namespace fat_vacate_test {

namespace {

using fatfixture::FatDisk;
using fatfixture::Q;
using fatfixture::Sh;
using fatimages::MkfsCase;

constexpr uint32_t kClusterBytes = 2048;
constexpr int32_t kCaptionMovingData = 1019;

const MkfsCase kFat16{"FAT16", "-F 16 -s 4", fatfixture::VolumeSectors(3), FAT_TYPE_16};
// FAT12: the context's copy is the packed FAT widened.
const MkfsCase kFat12{"FAT12", "-F 12 -s 4", fatfixture::VolumeSectors(1), FAT_TYPE_12};

// The shared small tree (directories, a deep path, an empty file, a long name) and a large
// file written last, on the volume before it is placed.
void Fill(FatDisk& disk, const kvtest::TempDir& dir) {
  fatimages::FillVolume(disk.volume(), kClusterBytes, dir.path());
  fatfixture::MakeHostFile(dir / "BIG.BIN", 60 * kClusterBytes + 300, 3);
  Sh(disk.Mtools("mcopy") + " " + Q(dir / "BIG.BIN") + " ::/");
}

// Every file's SHA-256 as mtools copies the tree out: "<hash>  ./<path>" lines, sorted.
std::string TreeHashes(const FatDisk& disk, const kvtest::TempDir& dir) {
  const std::string out = dir / "tree";
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
  EXPECT_TRUE(std::filesystem::create_directory(out, ec)) << out << ": " << ec.message();
  Sh(disk.Mtools("mcopy") + " -s -n -Q '::/*' " + Q(out));
  return kvtest::TreeSha256sums(out, true);
}

uint32_t UsedIn(const FAT_CHECK& check, uint32_t first, uint32_t last) {
  uint32_t used = 0;
  for (uint32_t c = first; c <= last; ++c)
    used += check.fat[c] != 0 && check.fat[c] != FAT_CHECK_BAD ? 1 : 0;
  return used;
}

// The context of a fresh check of the partition, its buffers kept: what the disk holds.
struct CheckedContext {
  explicit CheckedContext(KVPARTITION* record) {
    FAT_CHECK_STATS stats{};
    result = FatCheckVolume(record, &check, &stats, FAT_CHECK_KEEP_BUFFERS, nullptr);
  }
  ~CheckedContext() { FatFreeCheckBuffers(&check); }
  FAT_CHECK check{};
  KVRET result = -1;
};

// The context holds the disk's boot sector and FAT.
void ExpectMatchesTheDisk(KVPARTITION* record, const FAT_CHECK& check) {
  const CheckedContext fresh(record);
  ASSERT_EQ(fresh.result, KV_OK) << "the engine's checker finds the volume clean";
  ASSERT_NE(check.fat, nullptr);
  EXPECT_EQ(std::memcmp(check.boot, fresh.check.boot, sizeof check.boot), 0);
  ASSERT_EQ(check.highestCluster, fresh.check.highestCluster);
  EXPECT_EQ(check.fatType, fresh.check.fatType);
  EXPECT_EQ(std::memcmp(check.fat, fresh.check.fat, (check.highestCluster + 1u) * 2u), 0);
}

struct Range {
  uint32_t first;
  uint32_t last;
};

struct RangeCase {
  const char* name;
  std::function<Range(const FAT_CHECK&)> pick;
};

// Clusters from 2 up to where half of what is used lies: directories and file starts move.
Range DataStart(const FAT_CHECK& k) {
  const uint32_t half = UsedIn(k, FAT_FIRST_CLUSTER, k.highestCluster) / 2;
  uint32_t last = FAT_FIRST_CLUSTER;
  while (UsedIn(k, FAT_FIRST_CLUSTER, last) < half) ++last;
  return {FAT_FIRST_CLUSTER, last};
}

// The last used cluster and the twenty below it: the middle and end of the large chain.
Range TailOfTheData(const FAT_CHECK& k) {
  uint32_t last = k.highestCluster;
  while (k.fat[last] == 0) --last;
  return {last - 20, last};
}

class Vacate : public ::testing::TestWithParam<MkfsCase> {};

TEST_P(Vacate, EmptiesTheRangeAndReloadsTheContext) {
  const RangeCase cases[] = {{"the data start", DataStart},
                             {"the tail of the data", TailOfTheData}};
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    FatDisk disk(dir, GetParam());
    Fill(disk, dir);
    disk.Place();
    const auto names = disk.Mdir();
    const std::string hashes = TreeHashes(disk, dir);
    ASSERT_NE(hashes.find("BIG.BIN"), std::string::npos) << hashes;
    {
      fatfixture::FatSession session(disk.image());
      ASSERT_EQ(session.openResult(), KV_OK);
      session.volume().Close();   // the vacate makes its own volume on the record
      CheckedContext loaded(session.record());
      ASSERT_EQ(loaded.result, KV_OK);
      FAT_CHECK& check = loaded.check;
      ASSERT_EQ(check.fatType, GetParam().fatType == FAT_TYPE_12 ? 12 : 16);
      const Range range = c.pick(check);
      ASSERT_GT(UsedIn(check, range.first, range.last), 10u) << "the range holds data";
      const uint16_t highest = check.highestCluster;

      kvtest::ScriptBridge bridge;
      ScopedUiBridge install(&bridge);
      {
        PROGRESS outer(PROGRESS_CAN_CANCEL);
        ASSERT_EQ(FatVacateClusters(session.record(), &check, range.first, range.last), KV_OK);
      }
      bool captioned = false;
      for (const auto& e : bridge.EventsOf(kvtest::BridgeCall::Progress))
        for (int32_t caption : e.record.subCaption) captioned |= caption == kCaptionMovingData;
      EXPECT_TRUE(captioned) << "the move runs under \"Moving data\"";

      ASSERT_NE(check.fat, nullptr) << "the context's FAT was read again";
      ASSERT_EQ(check.highestCluster, highest);
      EXPECT_EQ(UsedIn(check, range.first, range.last), 0u);
      ExpectMatchesTheDisk(session.record(), check);
    }
    const auto fsck = disk.Fsck();
    EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
    EXPECT_EQ(disk.Mdir(), names);
    EXPECT_EQ(TreeHashes(disk, dir), hashes);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, Vacate, ::testing::Values(kFat16, kFat12),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::function<Range(const FAT_CHECK&)> pick;
  uint32_t cancelAt;   // the cancellable progress call that cancels (the caller's opening
                       // is the first); 0: none
  KVRET code;
};

TEST(VacateRefused, LeavesTheImageAsItWasAndTheContextUsable) {
  const RefusalCase cases[] = {
      // Every cluster but the last: far more in use than the one cluster outside.
      {"too little free room",
       [](const FAT_CHECK& k) { return Range{FAT_FIRST_CLUSTER, k.highestCluster - 1u}; }, 0,
       ERR_FAT_NO_FREE_CLUSTER},
      {"cancelled at the start", DataStart, 2, ERR_CANCELLED},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    FatDisk disk(dir, kFat16);
    Fill(disk, dir);
    disk.Place();
    const std::string hash = kvtest::Sha256(disk.image());
    {
      fatfixture::FatSession session(disk.image());
      ASSERT_EQ(session.openResult(), KV_OK);
      session.volume().Close();
      CheckedContext loaded(session.record());
      ASSERT_EQ(loaded.result, KV_OK);
      const Range range = c.pick(loaded.check);
      kvtest::ScriptBridge bridge;
      ScopedUiBridge install(&bridge);
      bridge.CancelAtCancellableCall(c.cancelAt);
      {
        PROGRESS outer(PROGRESS_CAN_CANCEL);
        EXPECT_EQ(FatVacateClusters(session.record(), &loaded.check, range.first, range.last),
                  c.code);
      }
      ExpectMatchesTheDisk(session.record(), loaded.check);
    }
    EXPECT_EQ(kvtest::Sha256(disk.image()), hash) << "a refused vacate wrote to the disk";
    const auto fsck = disk.Fsck();
    EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  }
}

}  // namespace

}  // namespace fat_vacate_test
