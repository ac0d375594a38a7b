// FAT resizes and conversions cut short by a power loss: each operation runs once on a disk in
// memory with its write log, and the log is played onto the disk as it was up to sampled
// prefixes (every write of the tables and of the journal among them), and again with the
// writes between two barriers kept in random subsets, as a disk may keep them.  The engine
// starts on each result as the machine's next start would; after it the partition holds the
// old volume at its old size or the new one at its new size, under its real type, which
// fsck.fat -n passes and whose files read as they were written.  Each row's states are judged
// in slices, a ctest entry each (see move_replay.h).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>

#include "engine/kvapi.h"
#include "fat_resize_replay.h"
#include "move_replay.h"

// This file's names stay its own when test files are compiled together.
namespace fat_resize_power_loss_test {

namespace {

using fatresizereplay::DiskOf;
using fatresizereplay::kRows;
using fatresizereplay::Row;
using fatresizereplay::RowDisk;
using fatresizereplay::RowReplay;

// Prefixes sampled evenly over each log, besides those at the writes of the tables and of
// the journal; states with the writes of one stretch between barriers kept in part.
constexpr size_t kSampled = 160;
constexpr size_t kReordered = 80;
// Prefixes of the writes of a start that makes good a step cut short, in each phase.
constexpr size_t kDuringTheStart = 16;
// The ctest entries each row's states are shared out among.
constexpr uint32_t kSlices = 3;

class FatResizePowerLoss
    : public ::testing::TestWithParam<std::tuple<Row, movereplay::Slice>> {};

TEST_P(FatResizePowerLoss, EveryPrefixLeavesTheOldVolumeOrTheNewOneWhole) {
  const auto& [row, slice] = GetParam();
  std::unique_ptr<RowDisk> disk(DiskOf(row));
  if (HasFatalFailure()) return;
  RowReplay replay(row, *disk);
  ASSERT_EQ(replay.logged().result, KV_OK);
  ASSERT_EQ(replay.newVerdict(), disk->verdict) << "the operation itself";
  ASSERT_TRUE(replay.Changed());
  const movereplay::StepStates states = replay.States(slice);
  const movereplay::Tally prefixes = states.EveryPrefix(kSampled, replay.Judging());
  const movereplay::Tally reordered = states.Reordered(kReordered, replay.Judging());
  const movereplay::Tally restarted = states.DuringTheStart(kDuringTheStart, replay.Judging());
  std::printf("%-20s %s: writes %zu barriers %zu | prefixes %zu of %zu: old %zu new %zu "
              "unwhole %zu | reordered %zu of %zu: old %zu new %zu unwhole %zu\n",
              row.name, movereplay::SliceName(slice).c_str(), replay.logged().writes.size(),
              replay.logged().flushes.size(), prefixes.judged, prefixes.total, prefixes.olds,
              prefixes.news, prefixes.unwhole, reordered.judged, reordered.total, reordered.olds,
              reordered.news, reordered.unwhole);
  std::printf("%-20s %s: during the next start %zu of %zu: old %zu new %zu unwhole %zu | "
              "volumes read by the tools %zu of %zu\n",
              row.name, movereplay::SliceName(slice).c_str(), restarted.judged, restarted.total,
              restarted.olds, restarted.news, restarted.unwhole, replay.volumes().judged(),
              replay.volumes().asked());
  EXPECT_GE(prefixes.total, 150u);
  // Nothing written is the old volume, every write the new one.
  if (prefixes.none) EXPECT_EQ(*prefixes.none, movereplay::Outcome::kOld);
  if (prefixes.all) EXPECT_EQ(*prefixes.all, movereplay::Outcome::kNew);
  RecordProperty("prefixes", static_cast<int>(prefixes.judged));
  RecordProperty("unwhole",
                 static_cast<int>(prefixes.unwhole + reordered.unwhole + restarted.unwhole));
}

INSTANTIATE_TEST_SUITE_P(Rows, FatResizePowerLoss,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::ValuesIn(movereplay::Slices(kSlices))),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name + "_" + movereplay::SliceName(std::get<1>(info.param));
                         });

}  // namespace

}  // namespace fat_resize_power_loss_test
