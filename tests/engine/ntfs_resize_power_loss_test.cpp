// NTFS shrinks and grows cut short by a power loss: each runs once on a disk in memory with its
// write log, and the log is played onto the disk as it was up to sampled prefixes (every write
// of the tables and of the journal among them), and again with the writes between two barriers
// kept in random subsets, as a disk may keep them, and with the next start cut short in turn.
// The engine starts on each result as the machine's next start would; after it the partition
// holds the old volume at its old size or the new one at its new size, under its real type,
// which ntfsfix -n, ntfsresize --info and our own check pass and whose files ntfscat reads as
// they were written.  The volume is made by mkntfs and ntfs-3g's tools, its files written past
// the end a shrink cuts off.  Each row's states are judged in slices, a ctest entry each (see
// move_replay.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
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
// The ctest entries each row's states are shared out among.
constexpr uint32_t kSlices = 4;

class NtfsResizePowerLoss
    : public ::testing::TestWithParam<std::tuple<Row, movereplay::Slice>> {};

TEST_P(NtfsResizePowerLoss, EveryPrefixLeavesTheOldVolumeOrTheNewOneWhole) {
  const auto& [row, slice] = GetParam();
  const Disk& disk = TheDisk();
  if (HasFatalFailure()) return;
  ResizeReplay replay(disk, row.cylinders * kCylinder - kStart);
  ASSERT_EQ(replay.logged().result, KV_OK);
  ASSERT_TRUE(replay.Changed());
  // The whole resize: the same files, the checkers pass.
  ASSERT_EQ(replay.newVerdict(), disk.verdict) << "the resize itself";
  const movereplay::StepStates states = replay.States(slice);
  const movereplay::Tally prefixes = states.EveryPrefix(kSampled, replay.Judging());
  const movereplay::Tally reordered = states.Reordered(kReordered, replay.Judging());
  const movereplay::Tally restarted = states.DuringTheStart(kDuringTheStart, replay.Judging());
  std::printf(
      "NTFS %-22s %s: writes %zu barriers %zu | prefixes %zu of %zu: old %zu new %zu unwhole "
      "%zu | reordered %zu of %zu: old %zu new %zu unwhole %zu | during the next start %zu of "
      "%zu: old %zu new %zu unwhole %zu | volumes read by the tools %zu of %zu\n",
      row.name, movereplay::SliceName(slice).c_str(), replay.logged().writes.size(),
      replay.logged().flushes.size(), prefixes.judged, prefixes.total, prefixes.olds,
      prefixes.news, prefixes.unwhole, reordered.judged, reordered.total, reordered.olds,
      reordered.news, reordered.unwhole, restarted.judged, restarted.total, restarted.olds,
      restarted.news, restarted.unwhole, replay.volumes().judged(), replay.volumes().asked());
  // A log of fewer sectors is judged at every prefix.
  EXPECT_GE(prefixes.total, std::min<size_t>(150, replay.logged().writes.size() + 1));
  // Nothing written is the old volume, every write the new one.
  if (prefixes.none) EXPECT_EQ(*prefixes.none, movereplay::Outcome::kOld);
  if (prefixes.all) EXPECT_EQ(*prefixes.all, movereplay::Outcome::kNew);
  RecordProperty("prefixes", static_cast<int>(prefixes.judged));
  RecordProperty("unwhole",
                 static_cast<int>(prefixes.unwhole + reordered.unwhole + restarted.unwhole));
}

INSTANTIATE_TEST_SUITE_P(Rows, NtfsResizePowerLoss,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::ValuesIn(movereplay::Slices(kSlices))),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  movereplay::SliceName(std::get<1>(info.param));
                         });

}   // namespace

}   // namespace ntfs_resize_power_loss_test
