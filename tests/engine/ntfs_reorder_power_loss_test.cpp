// NTFS shrinks and grows cut short by a power loss on a disk that keeps the writes between two
// barriers in any order: for every stretch of the resize's write log between barriers, states
// in which each sector it writes holds what it held before, its last version or an earlier
// one (move_replay.h, StepStates::EveryOrder).  The engine starts on each as the machine's
// next start would; then the partition holds the old volume or the new one, whole, as
// ntfs_resize_replay.h judges it (ntfsfix -n, ntfsresize --info, our own check, every file's
// hash).  Each row's stretches are shared out over a few tests, a process each.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/kvapi.h"
#include "move_replay.h"
#include "ntfs_resize_replay.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_reorder_power_loss_test {

namespace {

using ntfsresizereplay::ResizeReplay;
using ntfstest::kCylinder;
using ntfstest::kStart;

// States judged of each stretch at most.
constexpr size_t kPerStretch = 8;

// A resize of a volume of ntfs_resize_replay.h: its partition's end after it, in cylinders (the
// volume ends at cylinder 8), and the tests its stretches are shared out over.
struct Row {
  const char* name;
  const ntfsresizereplay::Volume& (*volume)();
  uint32_t cylinders;
  size_t shares;
};

// The volume of many files shrinks past $MFTMirr too: its files lie below the first 51 MiB
// (ntfs-3g places them otherwise in 4 KiB clusters), and the relocation rewrites records that
// share clusters, several of them in both their sectors.
const Row kRows[] = {
    {"shrink", ntfsresizereplay::FewFiles, 5, 3},
    {"shrink_past_the_mirror", ntfsresizereplay::FewFiles, 3, 3},
    {"grow", ntfsresizereplay::FewFiles, 16, 2},
    {"shrink_many_files", ntfsresizereplay::ManyFiles, 3, 4},
};

void CheckShare(const Row& row, size_t share) {
  const ntfsresizereplay::Disk& disk = ntfsresizereplay::TheDisk(row.volume());
  if (::testing::Test::HasFatalFailure()) return;
  ResizeReplay replay(disk, row.cylinders * kCylinder - kStart);
  ASSERT_EQ(replay.logged().result, KV_OK);
  ASSERT_TRUE(replay.Changed());
  ASSERT_EQ(replay.newVerdict(), disk.verdict) << "the resize itself";
  const movereplay::StepStates states = replay.States();
  const movereplay::Tally t = states.EveryOrder(kPerStretch, replay.Judging(), share, row.shares);
  movereplay::ReportShare(std::string("NTFS ") + row.name, replay.logged(), states, share,
                          row.shares, t);
}

const bool kRegistered = [] {
  for (const Row& row : kRows)
    movereplay::RegisterShares(
        std::string("NtfsResizeInEveryOrder_") + row.name,
        "EveryStateOfAStretchLeavesTheOldVolumeOrTheNewOneWhole", row.shares,
        [&row](size_t k) { CheckShare(row, k); }, __FILE__, __LINE__);
  return true;
}();
}   // namespace

}   // namespace ntfs_reorder_power_loss_test
