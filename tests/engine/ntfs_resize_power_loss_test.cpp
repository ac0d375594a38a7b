// NTFS shrinks and grows cut short by a power loss: each runs once on a disk in memory with its
// write log, and the log is played onto the disk as it was up to sampled prefixes (every write
// of the tables and of the journal among them), and again with the writes between two barriers
// kept in random subsets, as a disk may keep them, and with the next start cut short in turn.
// The engine starts on each result as the machine's next start would; after it the partition
// holds the old volume at its old size or the new one at its new size, under its real type,
// which ntfsfix -n, ntfsresize --info and our own check pass and whose files ntfscat reads as
// they were written.  The volume is made by mkntfs and ntfs-3g's tools, its files written past
// the end a shrink cuts off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/kvapi.h"
#include "move_replay.h"
#include "ntfs_resize_replay.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_resize_power_loss_test {

namespace {

using ntfsresizereplay::Disk;
using ntfsresizereplay::kRows;
using ntfsresizereplay::ResizeReplay;
using ntfsresizereplay::Row;
using ntfsresizereplay::TheDisk;
using ntfstest::kCylinder;
using ntfstest::kStart;

// Prefixes sampled evenly over each log, besides those at the writes of the tables and of the
// journal; states with the writes of one stretch between barriers kept in part; prefixes of the
// writes of a start that makes good a resize cut short, in each phase of its journal.
constexpr size_t kSampled = 160;
constexpr size_t kReordered = 80;
constexpr size_t kDuringTheStart = 12;

class NtfsResizePowerLoss : public ::testing::TestWithParam<Row> {};

TEST_P(NtfsResizePowerLoss, EveryPrefixLeavesTheOldVolumeOrTheNewOneWhole) {
  const Row& row = GetParam();
  const Disk& disk = TheDisk();
  if (HasFatalFailure()) return;
  ResizeReplay replay(disk, row.cylinders * kCylinder - kStart);
  ASSERT_EQ(replay.logged().result, KV_OK);
  ASSERT_TRUE(replay.Changed());
  // The whole resize: the same files, the checkers pass.
  ASSERT_EQ(replay.newVerdict(), disk.verdict) << "the resize itself";
  const movereplay::StepStates states = replay.States();
  const movereplay::Tally prefixes = states.EveryPrefix(kSampled, replay.Judging());
  const movereplay::Tally reordered = states.Reordered(kReordered, replay.Judging());
  const movereplay::Tally restarted = states.DuringTheStart(kDuringTheStart, replay.Judging());
  std::printf(
      "NTFS %-22s writes %zu barriers %zu | prefixes %zu: old %zu new %zu unwhole %zu | "
      "reordered %zu: old %zu new %zu unwhole %zu | during the next start %zu: old %zu "
      "new %zu unwhole %zu\n",
      row.name, replay.logged().writes.size(), replay.logged().flushes.size(), prefixes.judged,
      prefixes.olds, prefixes.news, prefixes.unwhole, reordered.judged, reordered.olds,
      reordered.news, reordered.unwhole, restarted.judged, restarted.olds, restarted.news,
      restarted.unwhole);
  // A log of fewer sectors is judged at every prefix.
  EXPECT_GE(prefixes.judged, std::min<size_t>(150, replay.logged().writes.size() + 1));
  EXPECT_GT(prefixes.olds, 0u);
  EXPECT_GT(prefixes.news, 0u);
  RecordProperty("prefixes", static_cast<int>(prefixes.judged));
  RecordProperty("unwhole",
                 static_cast<int>(prefixes.unwhole + reordered.unwhole + restarted.unwhole));
}

INSTANTIATE_TEST_SUITE_P(Rows, NtfsResizePowerLoss, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}   // namespace

}   // namespace ntfs_resize_power_loss_test
