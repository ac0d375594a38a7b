// The barriers of a move that keeps a journal: the disk is asked to put what was written on
// stable storage (a flush) wherever a later write must not reach the medium before an earlier
// one, since after a real power loss the host may have kept later sectors and lost earlier
// ones.  The write log records every flush; here it must show one on each side of every
// journal header write (so the header lands after what it claims and before the source
// sectors it lets the data overwrite), on each side of the entry's final type, and at the end
// of the move.  A flush that fails stops the move with an error, and the next start finishes
// or undoes it as after a power loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvmove.h"
#include "engine/kvmove_journal.h"
#include "move_disk.h"
#include "move_replay.h"
#include "platform/memory_status.h"
#include "platform/winerror.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace move_flush_test {

namespace {

using movedisk::C;
using movedisk::kPCount;
using movedisk::kPStart;
using movedisk::Session;
using movereplay::Image;
using movereplay::Log;
using movereplay::MoveCase;
using movereplay::PatternImage;
using movereplay::Writes;

struct Logged {
  Log writes;
  std::vector<uint64_t> flushes;   // the write log's length at each flush
  KVRET result = KV_OK;
};

// The move through the engine's interface on a disk of the image, with its logs; the disk's
// flushes fail as `faults` says.
Logged RunMove(const MoveCase& c, const platform::FaultPlan& faults, Writes* written = nullptr) {
  if (c.smallBuffer) platform::SetMemoryStatusOverride(platform::MemoryStatus{0, 0, 0, 0});
  Logged out;
  {
    kvtest::DebugCapture quiet;
    Session session(movereplay::DiskOf(PatternImage(), nullptr, Writes()), "/MUP");
    platform::Disk& disk = session.Disk();
    disk.ClearLogs();
    disk.Faults().flushError = faults.flushError;
    disk.Faults().flushesBeforeFailure = faults.flushesBeforeFailure;
    out.result = enMove(Session::At(c.start), c.newStart, 0);
    disk.Faults() = platform::FaultPlan{};
    out.writes = disk.WriteLog();
    out.flushes = disk.FlushLog();
    session.Stop();
    if (written != nullptr) *written = std::move(movereplay::WritesOf(disk));
  }
  platform::SetMemoryStatusOverride(std::nullopt);
  return out;
}

// Whether a flush came after the first `from` writes and before write `to` was made
// (from <= to): a barrier between write from - 1 and write to.
bool BarrierBetween(const std::vector<uint64_t>& flushes, size_t from, size_t to) {
  return std::any_of(flushes.begin(), flushes.end(),
                     [&](uint64_t f) { return f >= from && f <= to; });
}

bool IsHeader(const platform::WrittenSector& w) {
  return movereplay::InJournalGap(w.lba) &&
         std::memcmp(w.data.data(), MOVE_JOURNAL_MAGIC, sizeof MOVE_JOURNAL_MAGIC) == 0;
}

const MoveCase kFlushCases[] = {
    {"primary up, distance below a buffer", kPStart, kPStart + C, false, kPStart, kPCount,
     kPStart + C},
    {"primary down, distance above a buffer", kPStart, kPStart - 2 * C, true, kPStart, kPCount,
     kPStart - 2 * C},
};

TEST(MoveFlush, EveryJournalHeaderAndTheFinalTypeLieBetweenBarriersAndTheMoveEndsWithOne) {
  for (const MoveCase& c : kFlushCases) {
    SCOPED_TRACE(c.name);
    const Logged run = RunMove(c, {});
    ASSERT_EQ(run.result, KV_OK);
    const Log& log = run.writes;
    size_t headers = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      if (!IsHeader(log[i])) continue;
      ++headers;
      // Nothing before the header may land after it, nothing after it before it.
      EXPECT_TRUE(BarrierBetween(run.flushes, i, i)) << "no flush before the header at write " << i;
      EXPECT_TRUE(BarrierBetween(run.flushes, i + 1, i + 1))
          << "no flush after the header at write " << i;
    }
    EXPECT_GE(headers, 4u) << "the move kept no journal";

    // Each table write lands after the journal that tells how to undo or redo it.
    size_t lastJournal = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
      if (movereplay::InJournalGap(log[i].lba)) lastJournal = i;
      if (log[i].lba == 0 && lastJournal < i) {
        EXPECT_TRUE(BarrierBetween(run.flushes, lastJournal + 1, i))
            << "no flush between the journal's write " << lastJournal << " and the table write " << i;
      }
    }

    // The final type: the last write of the MBR, after the data and the file system's own
    // step (the writes outside the tables before it) and before the journal goes.
    size_t last = log.size();
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i].lba == 0) last = i;
    ASSERT_LT(last, log.size());
    size_t before = last;
    while (before > 0 && log[before - 1].lba == 0) --before;
    size_t data = before;
    while (data > 0 && movereplay::InJournalGap(log[data - 1].lba)) --data;
    EXPECT_TRUE(BarrierBetween(run.flushes, data, before)) << "no flush before the final type";
    EXPECT_TRUE(BarrierBetween(run.flushes, last + 1, last + 1)) << "no flush after the final type";

    // Everything written is on stable storage before the move reports success.
    ASSERT_FALSE(run.flushes.empty());
    EXPECT_EQ(run.flushes.back(), log.size());
    // A barrier per journal stride, not per request: the data between headers goes unflushed.
    EXPECT_LE(run.flushes.size(), 2 * headers + 12) << log.size() << " sectors written";
  }
}

// A flush that fails: the first, one in the middle of the data and the last (the operation's
// own, before it reports success).  The move stops with the disk's error; the next start finds
// the partition at its old place or at its new one, whole.
TEST(MoveFlush, AFailedFlushStopsTheMoveWithAnErrorAndTheNextStartMakesItGood) {
  const MoveCase& c = kFlushCases[1];
  const Logged whole = RunMove(c, {});
  ASSERT_EQ(whole.result, KV_OK);
  const uint32_t flushes = static_cast<uint32_t>(whole.flushes.size());
  ASSERT_GE(flushes, 3u);
  movereplay::MoveReplay replay(PatternImage(), c, movedisk::FilledBut(c.old), "/MUP");
  ASSERT_TRUE(replay.Usable());
  for (uint32_t before : {0u, flushes / 2, flushes - 1}) {
    SCOPED_TRACE("the flush after " + std::to_string(before) + " of " + std::to_string(flushes) +
                 " fails");
    platform::FaultPlan faults;
    faults.flushError = platform::kErrorWriteFault;
    faults.flushesBeforeFailure = before;
    Writes written;
    const Logged run = RunMove(c, faults, &written);
    EXPECT_EQ(run.result, ERR_WRITE_FAULT);
    EXPECT_EQ(run.flushes.size(), before);

    bool oldWhole = true;
    for (uint32_t at = 0; at < c.size && oldWhole; ++at) {
      const uint64_t lba = uint64_t{c.old} + at;
      oldWhole = std::memcmp(movereplay::SectorAt(PatternImage(), nullptr, written, lba),
                             PatternImage().bytes->data() + lba * 512, 512) == 0;
    }
    const bool journal = !movereplay::NoJournal(PatternImage(), nullptr, written);
    movereplay::Started next = movereplay::StartOn(PatternImage(), &written);
    std::optional<bool> moved;
    replay.Judge(written, next, oldWhole, journal ? 1 : 0, &moved);
    if (HasFatalFailure()) return;
    if (before == flushes - 1) {
      EXPECT_EQ(moved, std::optional<bool>(true)) << "the move had ended";
    }
  }
}

}  // namespace

}  // namespace move_flush_test
