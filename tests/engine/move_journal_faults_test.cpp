// The journal's own faults, with the disk stand-in's bad-sector hooks: a header slot that does
// not take a header (or does not read it back) leaves the other slot to take every header, and
// a move whose header neither slot takes stops before it changes anything; an unreadable
// sector in the gap before the first partition, and a journal whose only header lost its
// magic, are told at the next start with the partition they leave marked, never ignored; and a
// partition of the marker type offers nothing that writes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/kvmove.h"
#include "engine/kvmove_journal.h"
#include "engine/kvpart.h"
#include "move_disk.h"
#include "move_replay.h"
#include "platform/winerror.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace move_journal_faults_test {

namespace {

using movedisk::C;
using movedisk::kMarkerType;
using movedisk::kPCount;
using movedisk::kPStart;
using movereplay::Image;
using movereplay::Log;
using movereplay::PatternImage;
using movereplay::Writes;

// The move of these tests: overlapping, down, so that it keeps a journal.
constexpr uint32_t kNew = kPStart - 2 * C;
// What a partition of the marker type must never offer.
constexpr uint32_t kWriting = AVAIL_FORMAT | AVAIL_DELETE | AVAIL_MOVE | AVAIL_RESIZE |
                              AVAIL_COPY | AVAIL_LABEL | AVAIL_ACTIVATE | AVAIL_HIDE |
                              AVAIL_UNHIDE | AVAIL_CLUSTER_SIZE | AVAIL_ROOT_SIZE | AVAIL_RETEST;

platform::FaultPlan BadWrite(std::initializer_list<uint64_t> sectors) {
  platform::FaultPlan f;
  for (uint64_t s : sectors) f.badWrite[s] = platform::kErrorWriteFault;
  return f;
}
platform::FaultPlan BadRead(std::initializer_list<uint64_t> sectors) {
  platform::FaultPlan f;
  for (uint64_t s : sectors) f.badRead[s] = platform::kErrorReadFault;
  return f;
}

// The move on a disk of the image with the faults, and its write log.
struct Moved {
  KVRET result = KV_OK;
  Log log;
  Writes written;
};
Moved LoggedMove(const platform::FaultPlan& faults) {
  Moved out;
  kvtest::DebugCapture quiet;
  auto disk = movereplay::DiskOf(PatternImage(), nullptr, Writes());
  disk->Faults() = faults;
  movedisk::Session session(std::move(disk), "/MUP");
  session.Disk().ClearLogs();
  out.result = kvMove(movedisk::Session::At(kPStart), kNew, 0);
  out.log = session.Disk().WriteLog();
  session.Stop();
  out.written = std::move(movereplay::WritesOf(session.Disk()));
  return out;
}

// The two header slots of the move's journal, from a move without faults.
std::pair<uint64_t, uint64_t> HeaderSlots() {
  const Moved m = LoggedMove({});
  uint64_t first = UINT64_MAX;
  for (const platform::WrittenSector& w : m.log)
    if (movereplay::InJournalGap(w.lba) &&
        std::memcmp(w.data.data(), MOVE_JOURNAL_MAGIC, sizeof MOVE_JOURNAL_MAGIC) == 0)
      first = std::min(first, w.lba);
  EXPECT_NE(first, UINT64_MAX) << "the move kept no journal";
  return {first, first + 1};
}

// What an engine start with the faults found, did and offers.
struct Start {
  Writes writes;
  std::vector<MOVE_RESUME_REPORT> reports;
  struct Marked {
    uint32_t start;
    uint32_t offers;
  };
  std::vector<Marked> marked;   // partitions of the marker type after the start
};
Start StartWith(const Writes* below, const platform::FaultPlan& faults) {
  Start out;
  kvtest::DebugCapture quiet;
  auto disk = movereplay::DiskOf(PatternImage(), below, Writes());
  disk->Faults() = faults;
  movedisk::Session session(std::move(disk), "/MUP");
  for (int32_t i = 0; i < kvMoveResumeReportCount(); ++i)
    out.reports.push_back(*kvMoveResumeReport(i));
  for (const KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
    if (p->type == kMarkerType) out.marked.push_back({p->firstSector, p->flags & AVAIL_MASK});
  session.Stop();
  out.writes = std::move(movereplay::WritesOf(session.Disk()));
  return out;
}

// After a start: the partition whole at its old place or at its new one (`*at`), under its
// real type.
::testing::AssertionResult Whole(const Writes& below, Start& s, uint32_t* at = nullptr) {
  auto disk = movereplay::DiskOf(PatternImage(), &below, std::move(s.writes));
  const movedisk::Tables t = movedisk::ReadTables(*disk, 0);
  ::testing::AssertionResult result = ::testing::AssertionFailure() << "no entry at either place";
  for (const movedisk::Listed& e : t.entries) {
    if (e.type == kMarkerType) return ::testing::AssertionFailure() << "marked at " << e.start;
    if (e.count != kPCount || (e.start != kPStart && e.start != kNew)) continue;
    result = movedisk::Holds(*disk, e.start, kPCount, kPStart);
    if (at != nullptr) *at = e.start;
  }
  s.writes = std::move(movereplay::WritesOf(*disk));
  return result;
}

// The report that names the marked partition at `start`, or null.
const MOVE_RESUME_REPORT* Naming(const Start& s, uint32_t start) {
  const std::string at = "sector " + std::to_string(start) + " of disk 1";
  for (const MOVE_RESUME_REPORT& r : s.reports)
    if (std::string(r.text).find(at) != std::string::npos) return &r;
  return nullptr;
}

// A slot that refuses the header leaves the other to take every header: the move goes on and
// a power loss anywhere leaves it finished or undone at the next start (on the same disk).  A
// header that neither slot takes stops the move before it writes anything the header would
// cover, and the disk holds what it held.  (A sector that does not read is never chosen for
// the journal; a header that does not read back as written, as when the disk loses the write,
// stops the move as one that cannot be written.)
TEST(MoveJournalFaults, AHeaderSlotThatRefusesItLeavesTheOtherToTakeEveryHeader) {
  const auto [slot0, slot1] = HeaderSlots();
  const struct {
    const char* name;
    platform::FaultPlan faults;
    bool stops;
  } kCases[] = {
      {"the second slot refuses writes", BadWrite({slot1}), false},
      {"the first slot refuses writes", BadWrite({slot0}), false},
      {"both slots refuse writes", BadWrite({slot0, slot1}), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Moved m = LoggedMove(c.faults);
    if (c.stops) {
      EXPECT_EQ(m.result, ERR_WRITE_FAULT);
      for (uint64_t lba : m.written.Lbas())
        ASSERT_EQ(std::memcmp(m.written.Get(lba), PatternImage().bytes->data() + lba * 512, 512),
                  0)
            << "sector " << lba << " changed";
      Start s = StartWith(&m.written, c.faults);
      EXPECT_TRUE(s.reports.empty());
      EXPECT_TRUE(s.marked.empty());
      continue;
    }
    ASSERT_EQ(m.result, KV_OK);
    ASSERT_GT(m.log.size(), 100u);
    // The power lost after every sampled write (and every write of the journal and tables):
    // the next start, on the same disk, leaves the partition whole at one place.
    const std::vector<size_t> prefixes = movereplay::Prefixes(
        m.log, 120, [](uint64_t lba) { return lba == 0 || movereplay::InJournalGap(lba); });
    Writes running;
    size_t applied = 0;
    uint32_t moved = 0;
    for (size_t n : prefixes) {
      SCOPED_TRACE("power lost after " + std::to_string(n) + " of " + std::to_string(m.log.size()));
      for (; applied < n; ++applied) running.Put(m.log[applied].lba, m.log[applied].data.data());
      Start s = StartWith(&running, c.faults);
      for (const MOVE_RESUME_REPORT& r : s.reports)
        ASSERT_TRUE(r.result == KV_OK || r.result == MOVE_RESUME_UNDONE) << r.text;
      uint32_t at = 0;
      ASSERT_TRUE(Whole(running, s, &at));
      ASSERT_TRUE(movereplay::NoJournal(PatternImage(), &running, s.writes));
      if (at == kNew) ++moved;
    }
    EXPECT_GT(moved, 0u);
  }
}

// A disk whose move lost its power past the point of no return.
Writes PastThePoint() {
  movereplay::MoveReplay replay(
      PatternImage(), {"primary down", kPStart, kNew, false, kPStart, kPCount, kNew}, {}, "/MUP");
  EXPECT_TRUE(replay.Usable());
  return movereplay::PowerLostPastThePoint(replay);
}

// Every sector of the gap before the first partition, unreadable in turn at the next start:
// the move is finished as without the fault, or the partition it leaves marked is named in a
// report and offers nothing that writes.
TEST(MoveJournalFaults, AnUnreadableSectorBeforeTheFirstPartitionIsNeverIgnored) {
  const Writes disk = PastThePoint();
  uint32_t finished = 0, told = 0;
  for (uint64_t sector = 1; sector < movedisk::kAStart; ++sector) {
    SCOPED_TRACE("sector " + std::to_string(sector) + " does not read");
    Start s = StartWith(&disk, BadRead({sector}));
    if (s.marked.empty()) {
      ASSERT_TRUE(Whole(disk, s));
      ++finished;
      continue;
    }
    ASSERT_EQ(s.marked.size(), 1u);
    EXPECT_EQ(s.marked[0].offers & kWriting, 0u) << std::hex << s.marked[0].offers;
    const MOVE_RESUME_REPORT* r = Naming(s, s.marked[0].start);
    ASSERT_NE(r, nullptr) << "no report names the partition at " << s.marked[0].start;
    EXPECT_EQ(r->result, ERR_MOVE_JOURNAL_UNREADABLE) << r->text;
    EXPECT_NE(std::string(r->text).find("cannot be read"), std::string::npos) << r->text;
    EXPECT_TRUE(s.writes.Lbas().empty()) << "the start wrote " << s.writes.Lbas().size();
    ++told;
  }
  // The slot that may hold the later header is the one that stops it.
  EXPECT_GE(told, 1u);
  EXPECT_GT(finished, 20u);
}

// The only header written so far (the move's tables marked, its data not yet moving), zeroed
// or with its magic damaged: the next start tells it, names the partition and writes nothing.
TEST(MoveJournalFaults, AJournalWhoseOnlyHeaderLostItsMagicIsTold) {
  const Moved m = LoggedMove({});
  // The first prefix with the entry marked: one header on the disk.
  size_t n = 0;
  uint64_t header = 0;
  for (; n < m.log.size(); ++n) {
    const platform::WrittenSector& w = m.log[n];
    if (movereplay::InJournalGap(w.lba) &&
        std::memcmp(w.data.data(), MOVE_JOURNAL_MAGIC, sizeof MOVE_JOURNAL_MAGIC) == 0 &&
        header == 0)
      header = w.lba;
    if (w.lba == 0 && header != 0) break;
  }
  ASSERT_LT(n, m.log.size());
  const Writes marked = movereplay::Prefix(m.log, n + 1);
  ASSERT_EQ(movereplay::PhaseAfter(m.log, n + 1), MOVE_PHASE_PREPARED);
  for (const bool zeroed : {true, false}) {
    SCOPED_TRACE(zeroed ? "the header zeroed" : "its magic damaged");
    Writes disk = movereplay::Prefix(m.log, n + 1);
    movereplay::Sector bytes{};
    if (!zeroed) {
      std::memcpy(bytes.data(), marked.Get(header), 512);
      bytes[3] ^= 0x20;
    }
    disk.Put(header, bytes.data());
    Start s = StartWith(&disk, {});
    ASSERT_EQ(s.marked.size(), 1u);
    EXPECT_EQ(s.marked[0].offers & kWriting, 0u) << std::hex << s.marked[0].offers;
    ASSERT_EQ(s.reports.size(), 1u);
    EXPECT_EQ(s.reports[0].result, ERR_MOVE_JOURNAL_DAMAGED) << s.reports[0].text;
    EXPECT_NE(Naming(s, s.marked[0].start), nullptr) << s.reports[0].text;
    EXPECT_TRUE(s.writes.Lbas().empty()) << "the start wrote " << s.writes.Lbas().size();
  }
}

// A volume's step whose captured writes do not fit the scratch sectors it was given: none of
// them is made where it belongs, and the step goes back whole; with room enough, all of them
// are, and the journal goes.
TEST(MoveJournalStep, WritesThatDoNotFitTheirScratchAreNeverMade) {
  for (const uint32_t room : {4u, 16u}) {
    SCOPED_TRACE(std::to_string(room) + " scratch sectors");
    kvtest::DebugCapture quiet;
    movedisk::Session session(movereplay::DiskOf(PatternImage(), nullptr, Writes()), "/MUP");
    KVDISK* disk = GetDiskByIndex(0);
    MOVE_PLAN plan{};
    plan.kind = MOVE_KIND_VOLUME;
    plan.source = plan.destination = kPStart;
    plan.length = kPCount;
    plan.savedType = plan.finalType = movedisk::kUnknownType;
    MOVE_JOURNAL journal(disk);
    ASSERT_TRUE(journal.Place(plan, kPStart));
    ASSERT_EQ(journal.Begin(), KV_OK);
    // Scratch in the free space before the partition.
    journal.BeginRedo({{2 * C, 2 * C + room}}, kPStart, kPStart + kPCount);
    std::vector<uint8_t> bytes(8 * 512, 0xA5);
    const KVRET wrote = kvPhysWrite(disk, kPStart + 10, bytes.data(), 8);
    const KVRET ended = journal.EndRedo();
    if (room < 8) {
      EXPECT_EQ(wrote, ERR_MOVE_JOURNAL_NO_ROOM);
      EXPECT_EQ(ended, ERR_MOVE_JOURNAL_NO_ROOM);
      EXPECT_TRUE(movedisk::Holds(session.Disk(), kPStart, kPCount, kPStart));
      EXPECT_EQ(journal.RollBack(), KV_OK);
    } else {
      EXPECT_EQ(wrote, KV_OK);
      EXPECT_EQ(ended, KV_OK);
      std::vector<uint8_t> now(bytes.size());
      uint32_t error = 0;
      ASSERT_TRUE(session.Disk().Read(kPStart + 10, 8, now.data(), error));
      EXPECT_EQ(now, bytes);
    }
    session.Stop();
    EXPECT_TRUE(movereplay::NoJournal(PatternImage(), nullptr, movereplay::WritesOf(session.Disk())));
  }
}

}  // namespace

}  // namespace move_journal_faults_test
