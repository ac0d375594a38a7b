// More than one journal before the first partition: every one of them is acted on at the next
// start; and while one stays (the start could not act on it), nothing that keeps a journal
// begins on the disk.  On memory disks whose partitions hold a pattern that names each sector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/kvmove.h"
#include "engine/kvmove_journal.h"
#include "move_disk.h"
#include "move_replay.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace move_journal_edges_test {

namespace {

using movedisk::C;
using movedisk::kAStart;
using movedisk::kPCount;
using movedisk::kPStart;
using movereplay::PatternImage;
using movereplay::Writes;

// A disk whose partition at kPStart has a volume's step begun on it: the header of its journal
// is on the disk, and the sector it went to.
struct Begun {
  Writes disk;
  uint64_t header = 0;
};
Begun BeginStep() {
  Begun out;
  kvtest::DebugCapture quiet;
  movedisk::Session session(movereplay::DiskOf(PatternImage(), nullptr, Writes()));
  {
    MOVE_JOURNAL journal(GetDiskByIndex(0));
    KVPARTITION* p = movedisk::Session::At(kPStart);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(journal.BeginVolume(*p, kPCount, p->fsClass), KV_OK);
    EXPECT_TRUE(journal.Active());
  }
  session.Stop();
  out.disk = std::move(movereplay::WritesOf(session.Disk()));
  for (uint64_t lba : out.disk.Lbas())
    if (std::memcmp(out.disk.Get(lba), MOVE_JOURNAL_MAGIC, sizeof MOVE_JOURNAL_MAGIC) == 0)
      out.header = lba;
  EXPECT_NE(out.header, 0u);
  return out;
}

// Two journals in the gap (the one a step began, and a copy of it further down, as a journal
// that a clear left behind there would be): the start acts on both, tells each, and leaves
// none; the tables are as they were.
TEST(MoveJournalEdges, EveryJournalInTheGapIsActedOn) {
  Begun begun = BeginStep();
  ASSERT_GE(begun.header, 1u + MOVE_JOURNAL_AREA_SECTORS);
  const uint32_t lower = static_cast<uint32_t>(begun.header) - MOVE_JOURNAL_AREA_SECTORS;
  MOVE_JOURNAL_HEADER copy;
  std::memcpy(&copy, begun.disk.Get(begun.header), sizeof copy);
  PutLe32(copy.areaFirst, lower);
  PutLe32(copy.checksum, 0);
  PutLe32(copy.checksum, kvCrc32(reinterpret_cast<const uint8_t*>(&copy), sizeof copy));
  begun.disk.Put(lower, reinterpret_cast<const uint8_t*>(&copy));

  movereplay::Started s = movereplay::StartOn(PatternImage(), &begun.disk);
  ASSERT_EQ(s.reports.size(), 2u);
  for (const MOVE_RESUME_REPORT& r : s.reports) EXPECT_EQ(r.result, MOVE_RESUME_UNDONE) << r.text;
  EXPECT_TRUE(movereplay::NoJournal(PatternImage(), &begun.disk, s.writes));
  EXPECT_EQ(std::memcmp(movereplay::SectorAt(PatternImage(), &begun.disk, s.writes, 0),
                        PatternImage().bytes->data(), 512),
            0);
}

// A journal whose checksum fails stays on the disk, told at every start; an overlapping move
// and a volume's step are refused before they change anything, with the code that says why.
TEST(MoveJournalEdges, NothingThatKeepsAJournalBeginsBesideOneThatStays) {
  Begun begun = BeginStep();
  movereplay::Sector damaged;
  std::memcpy(damaged.data(), begun.disk.Get(begun.header), 512);
  damaged[offsetof(MOVE_JOURNAL_HEADER, length)] ^= 0x01;
  begun.disk.Put(begun.header, damaged.data());
  const struct {
    const char* name;
    std::function<KVRET()> operation;
  } kCases[] = {
      {"an overlapping move",
       [] { return kvMove(movedisk::Session::At(kPStart), kPStart + C, 0); }},
      {"a volume's step",
       [] {
         MOVE_JOURNAL journal(GetDiskByIndex(0));
         return journal.BeginVolume(*movedisk::Session::At(kAStart), movedisk::kACount, FS_UNKNOWN);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    kvtest::DebugCapture quiet;
    movedisk::Session session(movereplay::DiskOf(PatternImage(), &begun.disk, Writes()));
    ASSERT_EQ(kvMoveResumeReportCount(), 1);
    EXPECT_EQ(kvMoveResumeReport(0)->result, ERR_MOVE_JOURNAL_DAMAGED);
    session.Disk().ClearLogs();
    EXPECT_EQ(c.operation(), ERR_MOVE_JOURNAL_PENDING);
    // (The lock proves the tables' sector writable by writing it back as it is.)
    for (const platform::WrittenSector& w : session.Disk().WriteLog())
      EXPECT_EQ(std::memcmp(w.data.data(),
                            movereplay::SectorAt(PatternImage(), nullptr, begun.disk, w.lba), 512),
                0)
          << "sector " << w.lba << " changed";
    session.Stop();
  }
}

// A volume's step on the partition at kPStart that rewrites two runs of it, its writes
// captured into scratch sectors of the free space after the first partition and then made,
// and taken back when they cannot all be made: its result and write log on a disk with the
// faults.
constexpr uint32_t kRuns[] = {kPStart + 10, kPStart + 30};
constexpr uint32_t kRunSectors = 4;
constexpr uint32_t kScratch = 2 * C;

struct Stepped {
  KVRET result = KV_OK;
  movereplay::Log log;
  std::vector<uint64_t> barriers;   // the write log's length at each barrier
};
Stepped LoggedStep(const platform::FaultPlan& faults) {
  Stepped out;
  kvtest::DebugCapture quiet;
  auto disk = movereplay::DiskOf(PatternImage(), nullptr, Writes());
  disk->Faults() = faults;
  movedisk::Session session(std::move(disk));
  session.Disk().ClearLogs();
  {
    KVDISK* d = GetDiskByIndex(0);
    KVPARTITION* p = movedisk::Session::At(kPStart);
    MOVE_JOURNAL journal(d);
    out.result = journal.BeginVolume(*p, kPCount, p->fsClass);
    journal.BeginRedo({{kScratch, kScratch + 64}}, kPStart, kPStart + kPCount);
    std::vector<uint8_t> bytes(size_t{kRunSectors} * 512, 0xA5);
    for (uint32_t run : kRuns)
      if (out.result == KV_OK) out.result = kvPhysWrite(d, run, bytes.data(), kRunSectors);
    if (out.result == KV_OK) out.result = journal.EndRedo();
    if (out.result != KV_OK && journal.Phase() == MOVE_PHASE_REDO && !journal.RedoWritten() &&
        journal.UndoRedo() == KV_OK)
      EXPECT_EQ(journal.RollBack(), KV_OK);
  }
  out.log = session.Disk().WriteLog();
  out.barriers = session.Disk().FlushLog();
  session.Stop();
  return out;
}

// The disk states a power loss may leave of a write log: every prefix, and every state in
// which the writes between two barriers reached the disk in part (every subset of a stretch
// of up to 5 writes, 32 random ones of a longer one), those before it whole.
std::vector<std::pair<std::string, Writes>> PowerLossStates(const Stepped& step) {
  std::vector<std::pair<std::string, Writes>> out;
  const movereplay::Log& log = step.log;
  for (size_t n = 0; n <= log.size(); ++n)
    out.emplace_back(
        "power lost after " + std::to_string(n) + " of " + std::to_string(log.size()) + " writes",
        movereplay::Prefix(log, n));
  std::mt19937 random(11);
  size_t from = 0;
  std::vector<uint64_t> barriers = step.barriers;
  barriers.push_back(log.size());
  for (uint64_t end : barriers) {
    const size_t length = static_cast<size_t>(end) - std::min<size_t>(from, end);
    for (uint32_t k = 0; length > 1 && k < (length <= 5 ? 1u << length : 32u); ++k) {
      const uint32_t keep = length <= 5 ? k : static_cast<uint32_t>(random());
      Writes state = movereplay::Prefix(log, from);
      for (size_t i = 0; i < length; ++i)
        if ((length <= 5 ? keep >> i : random()) & 1)
          state.Put(log[from + i].lba, log[from + i].data.data());
      out.emplace_back("writes " + std::to_string(from) + "-" + std::to_string(end) +
                           " kept in part (" + std::to_string(k) + ")",
                       std::move(state));
    }
    from = std::max<size_t>(from, end);
  }
  return out;
}

// What the runs hold on a disk state: 1 all of them the step's bytes, 0 all of them the
// pattern, -1 a mix.
int RunsHold(const Writes& state, const Writes& own) {
  bool anyOld = false, anyNew = false;
  for (uint32_t run : kRuns)
    for (uint32_t i = 0; i < kRunSectors; ++i) {
      const uint8_t* s = movereplay::SectorAt(PatternImage(), &state, own, run + i);
      const movedisk::Sector pattern = movedisk::PatternSector(run + i);
      if (std::memcmp(s, pattern.data(), 512) == 0) anyOld = true;
      else if (std::all_of(s, s + 512, [](uint8_t b) { return b == 0xA5; })) anyNew = true;
      else return -1;
    }
  return anyOld && anyNew ? -1 : anyNew ? 1 : 0;
}

// The step without faults, with a run's sector that does not take the write, and with the
// scratch copy of a run that does not read: every state a power loss may leave of its writes
// (the step's clear among them), the engine started on it with the same faults, leaves the
// runs all old or all new, every report finished or undone, and no journal; with a fault, all
// old.
TEST(MoveJournalEdges, EveryPowerLossStateOfAVolumeStepLeavesNoJournalAndOneVolume) {
  const struct {
    const char* name;
    uint64_t badWrite, badRead;   // 0: none
  } kCases[] = {
      {"no fault", 0, 0},
      {"a sector of the second run does not take the write", kRuns[1] + 2, 0},
      {"the scratch copy of the second run does not read", 0, kScratch + kRunSectors + 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::FaultPlan faults;
    if (c.badWrite != 0) faults.badWrite[c.badWrite] = platform::kErrorWriteFault;
    if (c.badRead != 0) faults.badRead[c.badRead] = platform::kErrorReadFault;
    const Stepped step = LoggedStep(faults);
    const bool fault = c.badWrite != 0 || c.badRead != 0;
    EXPECT_EQ(step.result == KV_OK, !fault) << step.result;
    const Writes done = movereplay::Prefix(step.log, step.log.size());
    EXPECT_TRUE(movereplay::NoJournal(PatternImage(), &done, Writes()));
    EXPECT_EQ(RunsHold(done, Writes()), fault ? 0 : 1);
    size_t olds = 0, news = 0;
    for (const auto& [what, state] : PowerLossStates(step)) {
      SCOPED_TRACE(what);
      kvtest::DebugCapture quiet;
      auto disk = movereplay::DiskOf(PatternImage(), &state, Writes());
      disk->Faults() = faults;
      movedisk::Session session(std::move(disk));
      for (int32_t i = 0; i < kvMoveResumeReportCount(); ++i) {
        const MOVE_RESUME_REPORT* r = kvMoveResumeReport(i);
        EXPECT_TRUE(r->result == KV_OK || r->result == MOVE_RESUME_UNDONE) << r->text;
      }
      session.Stop();
      const Writes& own = movereplay::WritesOf(session.Disk());
      ASSERT_TRUE(movereplay::NoJournal(PatternImage(), &state, own));
      const int holds = RunsHold(state, own);
      ASSERT_NE(holds, -1) << "the runs hold old and new sectors";
      if (fault) ASSERT_EQ(holds, 0);
      (holds == 1 ? news : olds) += 1;
    }
    EXPECT_GT(olds, 0u);
    if (!fault) EXPECT_GT(news, 0u);
    std::printf("%s: %zu writes, %zu barriers; %zu states: %zu old, %zu new\n", c.name,
                step.log.size(), step.barriers.size(), olds + news, olds, news);
  }
}

}   // namespace

}   // namespace move_journal_edges_test
