// Moves whose new place overlaps their old one, cut short by a power loss on a disk that keeps
// the writes between two barriers in any order: for every stretch of the move's write log
// between barriers, states in which each sector it writes holds what it held before, its last
// version or an earlier one (move_replay.h, StepStates::EveryOrder).  The engine starts on each
// as the machine's next start would; then the partition is at its old place, untouched (the
// move had not overwritten it), or at its new one holding what the whole move carried there,
// nothing else changed and no journal left (MoveReplay::Judge).  On the move tests' memory disk,
// whose partitions hold a pattern that names each sector.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/kvmove.h"
#include "move_disk.h"
#include "move_replay.h"
#include "platform/memory_status.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace move_reorder_power_loss_test {

namespace {

using movedisk::C;
using movereplay::Image;
using movereplay::Log;
using movereplay::MoveCase;
using movereplay::Writes;

// States judged of each stretch at most.
constexpr size_t kPerStretch = 40;

// The move's write log and its barriers on a disk of the image (as MoveReplay logs it).
void LogMove(const Image& image, const MoveCase& c, Log* writes, std::vector<uint64_t>* flushes) {
  if (c.smallBuffer) platform::SetMemoryStatusOverride(platform::MemoryStatus{0, 0, 0, 0});
  {
    kvtest::DebugCapture quiet;
    movedisk::Session session(movereplay::DiskOf(image, nullptr, Writes()), "/MUP");
    session.Disk().ClearLogs();
    EXPECT_EQ(kvMove(movedisk::Session::At(c.start), c.newStart, 0), KV_OK);
    *writes = session.Disk().WriteLog();
    *flushes = session.Disk().FlushLog();
    session.Stop();
  }
  platform::SetMemoryStatusOverride(std::nullopt);
}

class MoveInEveryOrder : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveInEveryOrder, EveryStateOfAStretchIsFinishedOrUndoneAtTheNextStart) {
  const MoveCase& c = GetParam();
  const Image& image = movereplay::PatternImage();
  movereplay::MoveReplay replay(image, c, movedisk::FilledBut(c.old), "/MUP");
  ASSERT_TRUE(replay.Usable());
  Log log;
  std::vector<uint64_t> flushes;
  LogMove(image, c, &log, &flushes);
  ASSERT_EQ(log.size(), replay.log().size()) << "the move wrote otherwise a second time";
  const movereplay::StepStates states(image, log, flushes, 0, "/MUP");
  const movereplay::Tally t =
      states.EveryOrder(kPerStretch, [&](const Writes& state, const std::string& what) {
        SCOPED_TRACE(what);
        const testing::TestResult& result =
            *testing::UnitTest::GetInstance()->current_test_info()->result();
        const int failures = result.total_part_count();
        bool oldWhole = true;
        for (uint32_t at = 0; at < c.size && oldWhole; ++at) {
          const uint64_t lba = uint64_t{c.old} + at;
          oldWhole = std::memcmp(movereplay::SectorAt(image, nullptr, state, lba),
                                 image.bytes->data() + lba * 512, 512) == 0;
        }
        const size_t reports = movereplay::NoJournal(image, &state, Writes()) ? 0 : 1;
        movereplay::Started s = movereplay::StartOn(image, &state, "/MUP");
        std::optional<bool> moved;
        replay.Judge(state, s, oldWhole, reports, &moved);
        if (result.total_part_count() != failures || !moved) return movereplay::Outcome::kUnwhole;
        return *moved ? movereplay::Outcome::kNew : movereplay::Outcome::kOld;
      });
  std::printf(
      "%-40s writes %zu barriers %zu, stretches %zu | states %zu: old %zu new %zu "
      "unwhole %zu\n",
      c.name, log.size(), flushes.size(), states.Stretches().size(), t.judged, t.olds, t.news,
      t.unwhole);
  EXPECT_EQ(t.unwhole, 0u);
  EXPECT_GT(t.olds, 0u);
  EXPECT_GT(t.news, 0u);
  RecordProperty("states", static_cast<int>(t.judged));
}

using movedisk::kL1Count;
using movedisk::kL1Start;
using movedisk::kL2Count;
using movedisk::kL2Start;
using movedisk::kPCount;
using movedisk::kPStart;

// Up and down, by a distance below the copy buffer (4 MiB: the journal's pieces are the
// distance) and above it (64 KiB: the pieces are the buffer's runs), primary and logical, and a
// logical one past the extended partition's start.
const MoveCase kMoves[] = {
    {"primary up, distance below a buffer", kPStart, kPStart + C, false, kPStart, kPCount,
     kPStart + C},
    {"primary down, distance above a buffer", kPStart, kPStart - 2 * C, true, kPStart, kPCount,
     kPStart - 2 * C},
    {"logical up, distance above a buffer", kL1Start, kL1Start + C, true, kL1Start, kL1Count,
     kL1Start + C},
    {"logical down, distance below a buffer", kL2Start, kL2Start - 2 * C, false, kL2Start, kL2Count,
     kL2Start - 2 * C},
    {"logical down past the extended start", kL1Start, kL1Start - 3 * C, false, kL1Start, kL1Count,
     kL1Start - 3 * C},
};

INSTANTIATE_TEST_SUITE_P(Moves, MoveInEveryOrder, ::testing::ValuesIn(kMoves));

}   // namespace

}   // namespace move_reorder_power_loss_test
