// Bad-sector lists and the surface test over the disk driver's fault hooks.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine/badsect.h"
#include "engine/kvlib2.h"
#include "engine/progress.h"
#include "platform/winerror.h"
#include "support/engine_fixture.h"
#include "support/script_bridge.h"

// This file's names stay its own when test files are compiled together.
namespace badsect_test {

namespace {

using kvtest::AddPartition;
using kvtest::BridgeCall;
using kvtest::DebugCapture;
using kvtest::EngineSession;
using kvtest::MemoryDisk;
using kvtest::OneDisk;
using kvtest::ScriptBridge;
using Sectors = std::vector<uint32_t>;

constexpr uint32_t kCylinder = 255 * 63;
constexpr uint32_t kWindowsInvalidCategory = 119;   // the driver's "no access to the disk"
constexpr int32_t kCaptionCheckingForBadSectors = 1005;

// The constructor takes a pointer pair, so a list that has never grown works too: Sectors() is
// null and Count() is 0 there, which gives an empty vector.
Sectors Contents(const BAD_SECT_LIST& list) {
  return Sectors(list.Sectors(), list.Sectors() + list.Count());
}

// ASSERT_EQ needs a function returning void, and a failure in it leaves only this helper: the
// calling test runs on with a partly filled list, already marked as failed.
void Fill(BAD_SECT_LIST& list, const Sectors& sectors) {
  for (uint32_t s : sectors) ASSERT_EQ(list.Add(s), KV_OK);
}

// The "Found bad sector number" lines of a log, each as the number it prints.
std::vector<std::string> FoundLines(const std::string& log) {
  // The numbers stay text because the log prints them signed: sector 0xFFFFFFFF appears as "-1",
  // and the cases compare with that.
  const std::string head = "Found bad sector number ";
  std::vector<std::string> found;
  // The search resumes one character past the last match, so the loop moves on even when two lines
  // are equal, and duplicates are returned as often as they were logged.
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const size_t end = log.find("\r\n", at);
    found.push_back(log.substr(at + head.size(), end - at - head.size()));
  }
  return found;
}

// An entry takes 4 bytes, so one growth step of 512 entries is 2048 bytes. The list starts with no
// array at all; the first Add makes the first step and the 513th makes the second, to 4096 bytes.
TEST(BadSectorList, TheArrayGrowsBy512EntriesAndKeepsItsNumbers) {
  DebugCapture log;
  BAD_SECT_LIST list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.CapacityBytes(), 0);
  EXPECT_EQ(list.Sectors(), nullptr);

  ASSERT_EQ(list.Add(1000), KV_OK);
  EXPECT_EQ(list.CapacityBytes(), 2048);
  for (uint32_t i = 1; i < 512; ++i) ASSERT_EQ(list.Add(1000 + i), KV_OK);
  EXPECT_EQ(list.Count(), 512);
  EXPECT_EQ(list.CapacityBytes(), 2048) << "512 entries fit the first growth";

  ASSERT_EQ(list.Add(1512), KV_OK);   // the 513th
  EXPECT_EQ(list.CapacityBytes(), 4096);
  ASSERT_EQ(list.Count(), 513);
  // Reading back every entry after the second growth shows that the first 512 survived the move to
  // the larger array.
  for (int32_t i = 0; i < 513; ++i) ASSERT_EQ(list[i], 1000u + i) << "entry " << i;
  EXPECT_NE(log.text().find("Found bad sector number 1512\r\n"), std::string::npos);
}

// Merge logs each number as it is added and sorts afterwards, so the two orders differ: merging
// {9, 1, 9} into an empty list logs "9" then "1" but leaves {1, 9}. In the unsigned case a signed
// comparison would put 1 last, since 0x80000000 and 0xFFFFFFFF would count as negative.
TEST(BadSectorList, MergeAddsOnlyTheMissingNumbersThenSorts) {
  struct Case {
    const char* name;
    Sectors into, other;
    Sectors expected;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"{7, 3} into {5, 3}", {5, 3}, {7, 3}, {3, 5, 7}, {"7"}},
      {"an empty other list changes nothing and does not sort", {5, 3}, {}, {5, 3}, {}},
      {"nothing new still sorts", {9, 4, 6}, {4}, {4, 6, 9}, {}},
      {"a number twice in the other list is added once", {}, {9, 1, 9}, {1, 9}, {"9", "1"}},
      {"unsigned order", {0x80000000u}, {0xFFFFFFFFu, 1}, {1, 0x80000000u, 0xFFFFFFFFu},
       {"-1", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BAD_SECT_LIST into, other;
    Fill(into, c.into);
    Fill(other, c.other);
    // The capture starts only after both lists are filled, because Add writes the same "Found bad
    // sector number" line and the filling would otherwise be counted as merged numbers.
    DebugCapture log;
    ASSERT_EQ(into.Merge(&other), KV_OK);
    EXPECT_EQ(Contents(into), c.expected);
    EXPECT_EQ(FoundLines(log.text()), c.logged);
    EXPECT_EQ(Contents(other), c.other) << "the other list is only read";
  }
}

// Capacity tells how the room was made. Growing in steps of 512 entries would end at 4096 bytes
// for 600 numbers; reserving for the whole other list plus one step gives 600 * 4 + 2048 = 4448.
// The source runs down from 600 to 1, so the ascending result also depends on the sort.
TEST(BadSectorList, MergeMakesRoomForTheWholeOtherListAtOnce) {
  BAD_SECT_LIST into, other;
  for (uint32_t i = 0; i < 600; ++i) ASSERT_EQ(other.Add(600 - i), KV_OK);
  ASSERT_EQ(into.Merge(&other), KV_OK);
  EXPECT_EQ(into.CapacityBytes(), 600 * 4 + 2048);
  ASSERT_EQ(into.Count(), 600);
  for (int32_t i = 0; i < 600; ++i) ASSERT_EQ(into[i], 1u + i);
}

TEST(BadSectorList, AddRangeAndContains) {
  BAD_SECT_LIST list;
  EXPECT_EQ(list.AddRange(50, 0), KV_OK);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Contains(50), 0);

  // First plus count is 0 in 32 bits here, so a loop that ran while the sector was below that end
  // would add nothing. This range goes in before the lower one to show that AddRange keeps the
  // order of insertion and that Contains copes with an unsorted list.
  ASSERT_EQ(list.AddRange(0xFFFFFFFEu, 2), KV_OK);
  ASSERT_EQ(list.AddRange(8, 3), KV_OK);
  EXPECT_EQ(Contents(list), (Sectors{0xFFFFFFFEu, 0xFFFFFFFFu, 8, 9, 10}))
      << "the range at the top of the numbers does not wrap to 0";
  EXPECT_EQ(list.Contains(9), 1);
  EXPECT_EQ(list.Contains(0xFFFFFFFFu), 1);
  EXPECT_EQ(list.Contains(0), 0);
  EXPECT_EQ(list.Contains(11), 0);
}

// ---- The surface test --------------------------------------------------------------------

// One read request as the disk saw it, with the sector relative to the partition.
using Read = std::tuple<uint32_t, uint32_t, bool>;   // first sector, count, succeeded

// A partition of kSectors sectors at kStart on a memory disk, with a handle on it.
class SurfaceTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kStart = 63;
  static constexpr uint32_t kSectors = 2000;

  void SetUp() override {
    ASSERT_EQ(engine_.startResult(), KV_OK);
    partition_ = AddPartition(GetDiskByIndex(0), kStart, kSectors);
    ASSERT_NE(partition_, nullptr);
    ASSERT_EQ(kvLogOpen(partition_, &handle_), KV_OK);
    // Comes last so that requests made while the engine started or the handle was opened do not
    // show up in Reads().
    Disk().ClearLogs();
  }
  void TearDown() override {
    kvLogClose(handle_);
    EXPECT_EQ(PROGRESS::Top(), nullptr) << "the test left its progress level behind";
  }

  platform::Disk& Disk() { return *engine_.driverDisk(0); }
  // The fault is keyed by the absolute sector on the disk, hence the added kStart. It stays until
  // badRead is cleared, and any block read that covers the sector fails as well.
  void FailRead(uint32_t sector, uint32_t windowsError = platform::kErrorReadFault) {
    Disk().Faults().badRead[kStart + sector] = windowsError;
  }
  // Turns absolute sectors back into partition sectors, and checks on the way that the surface
  // test issued nothing but reads.
  std::vector<Read> Reads() {
    std::vector<Read> reads;
    for (const platform::DiskRequest& r : Disk().RequestLog()) {
      EXPECT_EQ(r.op, platform::DiskRequest::Op::Read);
      reads.emplace_back(static_cast<uint32_t>(r.lba - kStart), r.count, r.ok);
    }
    return reads;
  }
  // Results gather in the fixture's list_ over all calls within one test. Tests that loop over
  // cases with bad sectors use a fresh list and call TestSectors directly.
  KVRET Test(uint32_t first, uint32_t count, uint32_t budget = BAD_SECTOR_NO_LIMIT) {
    return list_.TestSectors(handle_, first, count, kCaptionCheckingForBadSectors, budget);
  }

  // Declared first, so the engine and its disk are built before the other members and destroyed
  // after them. The disk has 2 * 16065 = 32130 sectors, and the partition ends at sector 2062.
  EngineSession engine_{OneDisk(MemoryDisk(2 * kCylinder))};
  KVPARTITION* partition_ = nullptr;
  KVHANDLE handle_ = 0;
  BAD_SECT_LIST list_;
};

TEST_F(SurfaceTest, ZeroSectorsReturnAtOnceAfterTheLogLine) {
  DebugCapture log;
  ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  EXPECT_EQ(Test(5, 0), KV_OK);
  EXPECT_TRUE(Reads().empty());
  EXPECT_EQ(bridge.Count(BridgeCall::Progress), 0u);
  EXPECT_NE(log.text().find("Testing 0 sectors starting at sector 5\n"), std::string::npos);
}

// The last block is cut to what remains: 300 sectors from 10 are 254 at 10 and 46 at 264. The case
// at 1999 reads the last sector of the partition.
TEST_F(SurfaceTest, HealthyAreasAreReadInBlocksOf254Sectors) {
  struct Case {
    uint32_t first, count;
    std::vector<Read> reads;
  };
  const Case cases[] = {
      {0, 254, {{0, 254, true}}},
      {0, 255, {{0, 254, true}, {254, 1, true}}},
      {10, 300, {{10, 254, true}, {264, 46, true}}},
      {1000, 508, {{1000, 254, true}, {1254, 254, true}}},
      {1999, 1, {{1999, 1, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " sectors from " + std::to_string(c.first));
    Disk().ClearLogs();
    DebugCapture log;
    EXPECT_EQ(Test(c.first, c.count), KV_OK);
    EXPECT_EQ(Reads(), c.reads);
    EXPECT_EQ(list_.Count(), 0);
    EXPECT_NE(log.text().find("Testing " + std::to_string(c.count) +
                              " sectors starting at sector " + std::to_string(c.first) + "\n"),
              std::string::npos);
  }
}

TEST_F(SurfaceTest, AMediaErrorIsRetriedSectorBySector) {
  const uint32_t mediaErrors[] = {platform::kErrorReadFault, platform::kErrorCrc,
                                  platform::kErrorSectorNotFound, platform::kErrorGenFailure};
  for (uint32_t error : mediaErrors) {
    SCOPED_TRACE("Windows error " + std::to_string(error));
    Disk().Faults().badRead.clear();
    Disk().ClearLogs();
    BAD_SECT_LIST list;
    FailRead(100, error);

    ASSERT_EQ(list.TestSectors(handle_, 0, 300, kCaptionCheckingForBadSectors,
                               BAD_SECTOR_NO_LIMIT),
              KV_OK);
    EXPECT_EQ(Contents(list), Sectors{100});
    // The failing block, one read per sector of it, then the next block.
    std::vector<Read> expected = {{0, 254, false}};
    // The retry does not stop at the bad sector; it goes on to the end of the block, and only
    // sector 100 fails.
    for (uint32_t s = 0; s < 254; ++s) expected.emplace_back(s, 1, s != 100);
    expected.emplace_back(254, 46, true);
    EXPECT_EQ(Reads(), expected);
  }
}

TEST_F(SurfaceTest, ASectorThatReadsOnTheSecondTryIsNotListed) {
  // The fault fires once, and the block read uses it up. Only a failed single-sector read puts a
  // sector on the list, so sector 7 stays off it.
  Disk().Faults().transient[kStart + 7] = platform::TransientFault{1, platform::kErrorReadFault};
  EXPECT_EQ(Test(0, 254), KV_OK);
  EXPECT_EQ(list_.Count(), 0);
  EXPECT_EQ(Reads().size(), 1u + 254u);
  EXPECT_FALSE(std::get<2>(Reads().front()));
}

// These errors speak of the drive rather than of one sector, so a retry would tell nothing. Sector
// 300 lies in the block from 254 to 507; the third block is never requested.
TEST_F(SurfaceTest, DeviceConditionsEndTheTestAtOnce) {
  struct Case {
    const char* name;
    uint32_t windowsError;
    KVRET expected;
  };
  const Case cases[] = {
      {"drive not ready", platform::kErrorNotReady, ERR_NOT_READY},
      {"write protected", platform::kErrorWriteProtect, ERR_WRITE_PROTECTED},
      {"lock violation", platform::kErrorLockViolation, ERR_LOCK_VIOLATION},
      {"locked drive", platform::kErrorDriveLocked, ERR_LOCK_VIOLATION},
      {"no access to the disk", kWindowsInvalidCategory, ERR_NO_DISK_ACCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk().Faults().badRead.clear();
    Disk().ClearLogs();
    BAD_SECT_LIST list;
    FailRead(300, c.windowsError);   // in the second block
    EXPECT_EQ(list.TestSectors(handle_, 0, 600, kCaptionCheckingForBadSectors,
                               BAD_SECTOR_NO_LIMIT),
              c.expected);
    EXPECT_EQ(Reads(), (std::vector<Read>{{0, 254, true}, {254, 254, false}}))
        << "no single-sector reads";
    EXPECT_EQ(list.Count(), 0);
  }
}

// The block read reports the media error of sector 10, which starts the retry. Sector 10 is
// listed, and the retry goes on to sector 20, whose error ends the test: one block read and 21
// single reads, 0 to 20. What was found before the error stays in the list.
TEST_F(SurfaceTest, ADriveThatStopsAnsweringDuringTheRetryEndsTheTest) {
  FailRead(10);
  FailRead(20, platform::kErrorNotReady);
  EXPECT_EQ(Test(0, 254), ERR_NOT_READY);
  EXPECT_EQ(Contents(list_), Sectors{10});
  EXPECT_EQ(Reads().size(), 1u + 21u) << "the pass stops at the sector that was not ready";
}

TEST_F(SurfaceTest, HandleAndRangeFaultsAreNotBadSectors) {
  EXPECT_EQ(Test(kSectors - 100, 200), ERR_INTERNAL) << "a range beyond the partition";
  KVHANDLE closed = handle_;
  ASSERT_EQ(kvLogClose(closed), KV_OK);
  EXPECT_EQ(list_.TestSectors(closed, 0, 300, kCaptionCheckingForBadSectors,
                              BAD_SECTOR_NO_LIMIT),
            ERR_BAD_HANDLE);
  // Gives TearDown an open handle to close again. The read log is checked afterwards, so opening
  // must not touch the disk either.
  ASSERT_EQ(kvLogOpen(partition_, &handle_), KV_OK);
  EXPECT_TRUE(Reads().empty());
  EXPECT_EQ(list_.Count(), 0);
}

// The count is compared after a sector is added, so a budget of 0 acts like 1, and a budget of 3
// ends the test at the third bad sector even though no more follow. That run makes 1 + 254 reads
// for the first block, then 1 + 147 for sectors 254 to 400.
TEST_F(SurfaceTest, TheBudgetEndsTheTestWithTheLastBadSectorListed) {
  struct Case {
    uint32_t budget;
    KVRET expected;
    Sectors listed;
    size_t reads;
  };
  // Bad sectors 20 and 40 in the first block, 400 in the second.
  const Case cases[] = {
      {0, ERR_TOO_MANY_BAD_SECTORS, {20}, 1 + 21},
      {1, ERR_TOO_MANY_BAD_SECTORS, {20}, 1 + 21},
      {2, ERR_TOO_MANY_BAD_SECTORS, {20, 40}, 1 + 41},
      {3, ERR_TOO_MANY_BAD_SECTORS, {20, 40, 400}, 1 + 254 + 1 + (400 - 254 + 1)},
      {4, KV_OK, {20, 40, 400}, 1 + 254 + 1 + 254},
      {BAD_SECTOR_NO_LIMIT, KV_OK, {20, 40, 400}, 1 + 254 + 1 + 254},
  };
  FailRead(20);
  FailRead(40);
  FailRead(400);
  for (const Case& c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.budget));
    Disk().ClearLogs();
    BAD_SECT_LIST list;
    EXPECT_EQ(list.TestSectors(handle_, 0, 508, kCaptionCheckingForBadSectors, c.budget),
              c.expected);
    EXPECT_EQ(Contents(list), c.listed);
    EXPECT_EQ(Reads().size(), c.reads);
  }
}

TEST_F(SurfaceTest, ProgressRisesUnderTheCaptionAndCancelStopsTheReads) {
  ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  // The bad sector makes the first block go through 254 single reads, yet the expected lines hold
  // no extra update for them.
  FailRead(10);
  {
    // The inner scope ends the caller's level before the lines are compared, since its finish
    // writes the last of them.
    PROGRESS outer(PROGRESS_CAN_CANCEL);
    EXPECT_EQ(Test(0, 4 * 254), KV_OK);
  }
  // The caller's level opens the display; the test's own updates fill sub-bar 1 under the
  // caption, once per new percent; the finish hands the sub-bar back.
  EXPECT_EQ(bridge.Lines(), (std::vector<std::string>{
                                "progress 0 bars [0 0 0 0] captions [0 0 0 0] flags 3 -> 0",
                                "progress 0 bars [0 0 0 0] captions [1005 0 0 0] flags 3 -> 0",
                                "progress 25 bars [25 0 0 0] captions [1005 0 0 0] flags 3 -> 0",
                                "progress 50 bars [50 0 0 0] captions [1005 0 0 0] flags 3 -> 0",
                                "progress 75 bars [75 0 0 0] captions [1005 0 0 0] flags 3 -> 0",
                                "progress 100 bars [0 0 0 0] captions [0 0 0 0] flags 3 -> 0",
                            }));

  // Cancel at the 4th call, the update at 50 % before the third block: two blocks read, the
  // bad sector of the first one kept.
  bridge.ClearEvents();
  // Counted on the lines above: the opening is call 1, the caption call 2, 25 % call 3 and 50 %
  // call 4.
  bridge.CancelAtCancellableCall(4);
  Disk().ClearLogs();
  BAD_SECT_LIST list;
  {
    PROGRESS outer(PROGRESS_CAN_CANCEL);
    EXPECT_EQ(list.TestSectors(handle_, 0, 4 * 254, kCaptionCheckingForBadSectors,
                               BAD_SECTOR_NO_LIMIT),
              ERR_CANCELLED);
  }
  // The cancelled update is the last event: closing the levels after a cancel sends no finishing
  // line.
  EXPECT_EQ(bridge.Events().back().record.subPercent[0], 50);
  EXPECT_EQ(Contents(list), Sectors{10});
  const std::vector<Read> reads = Reads();
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back(), (Read{254, 254, true})) << "no block after the cancel";
}

}  // namespace

}  // namespace badsect_test
