// FAT resizes and conversions cut short by a power loss on a disk that keeps the writes between
// two barriers in any order: for every stretch of the operation's write log between barriers,
// states in which each sector it writes holds what it held before, its last version or an
// earlier one (move_replay.h, StepStates::EveryOrder).  The engine starts on each as the
// machine's next start would; then the partition holds the old volume or the new one, whole,
// as fat_resize_replay.h judges it (fsck.fat -n, every file's hash).  Each row's stretches are
// shared out over a few tests, a process each.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/kvapi.h"
#include "fat_resize_replay.h"
#include "move_replay.h"

// This file's names stay its own when test files are compiled together.
namespace fat_reorder_power_loss_test {

namespace {

using fatresizereplay::Row;

// States judged of each stretch at most.
constexpr size_t kPerStretch = 8;

// The tests each row's stretches are shared out over, by the row's name in
// fatresizereplay::kRows: the cluster size change relocates in many steps.
struct Shares {
  const char* row;
  size_t shares;
};
const Shares kShares[] = {{"FAT32 grow", 3},
                          {"FAT16 to FAT32", 3},
                          {"FAT32 to FAT16", 4},
                          {"FAT16 cluster size", 8},
                          {"FAT32 shrink", 3}};

void CheckShare(const Row& row, size_t share, size_t shares) {
  std::unique_ptr<fatresizereplay::RowDisk> disk(fatresizereplay::DiskOf(row));
  if (::testing::Test::HasFatalFailure()) return;
  fatresizereplay::RowReplay replay(row, *disk);
  ASSERT_EQ(replay.logged().result, KV_OK);
  ASSERT_EQ(replay.newVerdict(), disk->verdict) << "the operation itself";
  ASSERT_TRUE(replay.Changed());
  const movereplay::StepStates states = replay.States();
  const movereplay::Tally t = states.EveryOrder(kPerStretch, replay.Judging(), share, shares);
  movereplay::ReportShare(row.name, replay.logged(), states, share, shares, t);
}

const bool kRegistered = [] {
  for (const Shares& s : kShares) {
    for (const Row& row : fatresizereplay::kRows) {
      if (std::strcmp(row.name, s.row) != 0) continue;
      std::string name = row.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      movereplay::RegisterShares(
          "FatResizeInEveryOrder_" + name, "EveryStateOfAStretchLeavesTheOldVolumeOrTheNewOneWhole",
          s.shares, [&row, s](size_t k) { CheckShare(row, k, s.shares); }, __FILE__, __LINE__);
    }
  }
  return true;
}();

}   // namespace

}   // namespace fat_reorder_power_loss_test
