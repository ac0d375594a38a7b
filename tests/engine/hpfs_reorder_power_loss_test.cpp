// HPFS shrinks cut short by a power loss on a disk that keeps the writes between two barriers
// in any order: for every stretch of the shrink's write log between barriers, states in which
// each sector it writes holds what it held before, its last version or an earlier one
// (move_replay.h, StepStates::EveryOrder).  The engine starts on each as the machine's next
// start would; then the partition holds the old volume in its old entry or the new one in the
// new entry, under its type, which the Python reader walks clean with every file's md5 as it
// was.  Each row's stretches are shared out over a few tests, a process each.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvpart.h"
#include "hpfs_check_fixture.h"
#include "hpfs_fixture.h"
#include "hpfs_resize_fixture.h"
#include "move_replay.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_reorder_power_loss_test {

namespace {

using hpfstest::kStart;
using hpfstest::ReaderResult;
using movereplay::Image;
using movereplay::Writes;

// A shrink: the volume, the size it shrinks to (0: near its used sectors), the tests its
// stretches are shared out over and the states judged of each stretch at most (the volumes of
// the shrink fixture take a barrier every few writes: a hundred stretches).
struct Row {
  const char* name;
  std::string (*make)(const kvtest::TempDir&);
  uint32_t to;
  size_t shares;
  size_t perStretch;
};

const Row kRows[] = {
    {"a band fewer",
     [](const kvtest::TempDir& d) {
       return hpfsresize::GrowImage(d, 30000, 0, "--fanout 2 --files 4 --size 900 --fragment 2");
     },
     9000, 4, 8},
    {"written by the Python writer",
     [](const kvtest::TempDir& d) {
       return hpfsresize::ShrinkImage(d, hpfsresize::kShrinkCases[0]);
     },
     0, 8, 3},
    {"built with its middle in use",
     [](const kvtest::TempDir& d) {
       return hpfsresize::ShrinkImage(d, hpfsresize::kShrinkCases[1]);
     },
     0, 8, 3},
};

// The disk of a row, the reader's walk of it and the shrink's target.
struct RowDisk {
  kvtest::TempDir dir;
  Image image;
  ReaderResult before;
  uint32_t oldSectors = 0, oldEntry = 0, to = 0, used = 0;
  uint8_t type = 0;
};

std::unique_ptr<RowDisk> MakeDisk(const Row& row) {
  auto d = std::make_unique<RowDisk>();
  const std::string image = row.make(d->dir);
  d->before = hpfstest::RunReader(d->dir, image);
  EXPECT_EQ(d->before.status, 0) << d->before.output;
  if (d->before.status != 0) return d;
  d->oldSectors = static_cast<uint32_t>(std::stoul(d->before.figures.at("sectors")));
  d->used = hpfsresize::UsedByReader(d->before, d->oldSectors);
  d->to = row.to != 0 ? row.to : hpfsresize::NearUsed(d->used);
  const std::vector<uint8_t> entry = kvtest::ReadFileRange(image, 446, 16);
  d->type = entry[4];
  d->oldEntry = hpfsresize::Le32(entry, 12);
  d->image.bytes = std::make_shared<const std::vector<uint8_t>>(kvtest::ReadFileBytes(image));
  d->image.heads = hpfstest::kHeads;
  d->image.spt = hpfstest::kSpt;
  return d;
}

class ShrinkReplay : public movereplay::StepReplay {
 public:
  explicit ShrinkReplay(const RowDisk& disk)
      : StepReplay(disk.image, kStart,
                   [&disk](KVPARTITION* p) {
                     p->usedSectors = disk.used;
                     return hpfsresize::ResizeLocked(p, disk.to);
                   }),
        disk_(disk),
        readings_(disk.image, kStart, disk.dir / "state.vol", [&disk](const std::string& file) {
          // The reader's status, the size it finds, whether the tree is the one before, and
          // what it printed (for a failure's report).
          const ReaderResult r = hpfstest::RunReader(disk.dir, file, 0);
          const auto sectors = r.figures.find("sectors");
          return std::to_string(r.status) + " " +
                 (sectors != r.figures.end() ? sectors->second : "-") + " " +
                 (r.tree == disk.before.tree ? "1" : "0") + "\n" + r.output.substr(0, 3000);
        }) {}

 private:
  movereplay::Outcome JudgeStarted(const Writes& state, movereplay::AfterStart& after) override {
    // The sectors from the partition's start to the disk's end: the volume at either size.
    const std::string& reading = readings_.Of(
        &state, after.own(), static_cast<uint32_t>(disk_.image.Sectors() - kStart));
    int status = -1, sameTree = 0;
    char sectors[32] = {};
    std::sscanf(reading.c_str(), "%d %31s %d", &status, sectors, &sameTree);
    const uint32_t entry = after.entry->count;
    const bool isOld = sectors == std::to_string(disk_.oldSectors) && entry == disk_.oldEntry;
    const bool isNew = sectors == std::to_string(disk_.to & ~3u) && entry == disk_.to;
    const bool whole = status == 0 && sameTree == 1 && (isOld || isNew) &&
                       after.entry->type == disk_.type;
    if (!whole) {
      ADD_FAILURE() << "after the next start: type " << std::hex << int{after.entry->type}
                    << std::dec << ", " << entry << " sectors in the entry, the volume " << sectors
                    << (sameTree == 1 ? "" : ", files not as they were") << "\n"
                    << reading.substr(reading.find('\n') + 1);
      return movereplay::Outcome::kUnwhole;
    }
    return isNew ? movereplay::Outcome::kNew : movereplay::Outcome::kOld;
  }

  const RowDisk& disk_;
  // One reading for each distinct volume the states leave: most leave the old or the new one.
  movereplay::VolumeVerdicts readings_;
};

void CheckShare(const Row& row, size_t share) {
  std::unique_ptr<RowDisk> disk = MakeDisk(row);
  if (::testing::Test::HasFailure()) return;
  ShrinkReplay replay(*disk);
  ASSERT_EQ(replay.logged().result, KV_OK);
  const movereplay::StepStates states = replay.States();
  const movereplay::Tally t =
      states.EveryOrder(row.perStretch, replay.Judging(), share, row.shares);
  movereplay::ReportShare(std::string("HPFS shrink, ") + row.name, replay.logged(), states, share,
                          row.shares, t);
}

const bool kRegistered = [] {
  const char* const suites[] = {"HpfsShrinkInEveryOrder_band_fewer",
                                "HpfsShrinkInEveryOrder_written", "HpfsShrinkInEveryOrder_built"};
  for (size_t i = 0; i < std::size(kRows); ++i)
    movereplay::RegisterShares(
        suites[i], "EveryStateOfAStretchLeavesTheOldVolumeOrTheNewOneWhole", kRows[i].shares,
        [i](size_t k) { CheckShare(kRows[i], k); }, __FILE__, __LINE__);
  return true;
}();
}   // namespace

}   // namespace hpfs_reorder_power_loss_test
