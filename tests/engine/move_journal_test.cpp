// Moves that a power loss interrupts, finished or undone at the next engine start: the write
// log of each overlapping move is played onto the disk as it was up to a prefix, the engine
// is started on the result, and then the tables name the partition with its real type at its
// old place (the move had not overwritten it yet) or its new one (it had), every sector of it
// holds what it held before the move, nothing else changed and no journal is left.  Here on
// memory disks whose partitions hold a pattern that names each sector (contents of no file
// system the engine knows, carried whole); a journal that is damaged or that no longer matches
// the tables is left alone and reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/kvmove.h"
#include "engine/kvmove_journal.h"
#include "move_disk.h"
#include "move_replay.h"
#include "platform/memory_status.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace move_journal_test {

namespace {

using movedisk::C;
using movedisk::kMarkerType;
using movedisk::kSpt;
using movedisk::kUnknownType;
using movedisk::PatternSector;
using movedisk::Region;
using movedisk::Session;
using movereplay::Image;
using movereplay::Log;
using movereplay::Writes;

using movedisk::kEStart;
using movedisk::kFilled;
using movedisk::kL1Count;
using movedisk::kL1Start;
using movedisk::kL2Count;
using movedisk::kL2Start;
using movedisk::kPCount;
using movedisk::kPStart;

using movereplay::PatternImage;

using movereplay::MoveCase;

void CheckEveryPrefix(const MoveCase& c) {
  movereplay::MoveReplay(PatternImage(), c, movedisk::FilledBut(c.old), "/MUP")
      .CheckEveryPrefix(nullptr, 0, "");
}

// Moves up and down, by a distance below the copy buffer (4 MiB: the journal's pieces are
// the distance) and above it (64 KiB: the pieces are the buffer's runs).
TEST(MoveJournal, EveryPrefixOfAnOverlappingPrimaryMoveIsFinishedOrUndoneAtTheNextStart) {
  const MoveCase cases[] = {
      {"primary up, distance below a buffer", kPStart, kPStart + C, false,
       kPStart, kPCount, kPStart + C},
      {"primary down, distance above a buffer", kPStart, kPStart - 2 * C, true,
       kPStart, kPCount, kPStart - 2 * C},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckEveryPrefix(c);
  }
}

TEST(MoveJournal, EveryPrefixOfAnOverlappingLogicalMoveIsFinishedOrUndoneAtTheNextStart) {
  const MoveCase cases[] = {
      {"logical up, distance above a buffer", kL1Start, kL1Start + C, true,
       kL1Start, kL1Count, kL1Start + C},
      {"logical down, distance below a buffer", kL2Start, kL2Start - 2 * C, false,
       kL2Start, kL2Count, kL2Start - 2 * C},
      {"logical down past the extended start", kL1Start, kL1Start - 3 * C, false,
       kL1Start, kL1Count, kL1Start - 3 * C},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckEveryPrefix(c);
  }
}

// The move tests' disk with the extended partition ending where L2 does, and free space after
// it: L2 moved up carries the extended partition's end with it.
const Image& ExtendedEndingWithL2() {
  static const Image image = [] {
    tableimage::TableImage t(uint64_t{movedisk::kCylinders} * C, movedisk::kHeads, kSpt);
    t.Primary(0, kUnknownType, movedisk::kAStart, movedisk::kACount)
        .Primary(1, kUnknownType, kPStart, kPCount)
        .Primary(2, 0x05, kEStart, kL2Start + kL2Count - kEStart)
        .Logical(kEStart, kUnknownType, kL1Start, kL1Count)
        .Link(kEStart, kEStart, movedisk::kL2Epbr, kL2Start + kL2Count - movedisk::kL2Epbr)
        .Logical(movedisk::kL2Epbr, kUnknownType, kL2Start, kL2Count);
    return movereplay::ImageOf(*movedisk::PatternDisk(t, movedisk::kFilled));
  }();
  return image;
}

TEST(MoveJournal, EveryPrefixOfALogicalMovePastTheExtendedEndIsFinishedOrUndoneAtTheNextStart) {
  const MoveCase c = {"logical up past the extended end", kL2Start, kL2Start + C, false,
                      kL2Start, kL2Count, kL2Start + C};
  movereplay::MoveReplay replay(ExtendedEndingWithL2(), c, movedisk::FilledBut(c.old), "/MUP");
  ASSERT_TRUE(replay.Usable());
  // The whole move leaves the extended partition ending with the partition's new place.
  const Writes whole = movereplay::Prefix(replay.log(), replay.log().size());
  const uint8_t* mbr = movereplay::SectorAt(ExtendedEndingWithL2(), nullptr, whole, 0);
  const uint8_t* entry = mbr + MBR_TABLE_OFFSET + 2 * MBR_ENTRY_SIZE;
  EXPECT_EQ(GetLe32(entry + 8), kEStart);
  EXPECT_EQ(GetLe32(entry + 8) + GetLe32(entry + 12), kL2Start + C + kL2Count);
  replay.CheckEveryPrefix(nullptr, 0, "");
}

TEST(MoveJournal, APowerLossWhileTheNextStartFinishesOrUndoesTheMoveIsMadeGoodByTheStartAfter) {
  const MoveCase c = {"primary down, distance above a buffer", kPStart, kPStart - 2 * C, true,
                      kPStart, kPCount, kPStart - 2 * C};
  movereplay::MoveReplay replay(PatternImage(), c, movedisk::FilledBut(c.old), "/MUP");
  ASSERT_TRUE(replay.Usable());
  const Log& log = replay.log();
  // A prefix of each phase: the move not yet past its point of no return, past it early and
  // late, and its data arrived with the final tables in the journal.
  std::vector<size_t> chosen;
  const std::vector<uint8_t> phases = movereplay::PhasesAfter(log);
  for (uint8_t phase : {MOVE_PHASE_PREPARED, MOVE_PHASE_CARRYING, MOVE_PHASE_SETTLING}) {
    std::vector<size_t> in;
    for (size_t n = 0; n <= log.size(); ++n)
      if (phases[n] == phase) in.push_back(n);
    ASSERT_FALSE(in.empty()) << "no prefix in phase " << int{phase};
    chosen.push_back(in[in.size() / 2]);
    if (phase == MOVE_PHASE_CARRYING) chosen.push_back(in[in.size() / 8]);
  }
  for (size_t n : chosen) replay.CheckPowerLossDuringTheStart(n, 60);
}

TEST(MoveJournal, EveryPrefixOfAMoveOfTheExtendedStartLeavesTheOldOrTheNewChainAtTheNextStart) {
  const Image& image = PatternImage();
  Log log;
  {
    Session session(movereplay::DiskOf(image, nullptr, Writes()), "/MUP");
    session.Disk().ClearLogs();
    ASSERT_EQ(kvMove(Session::At(kEStart), kEStart - 2 * C, 0), KV_OK);
    log = session.Disk().WriteLog();
    session.Stop();
  }
  ASSERT_GT(log.size(), 3u);
  uint32_t atOld = 0, atNew = 0;
  Writes running;
  for (size_t n = 0; n <= log.size(); ++n) {
    SCOPED_TRACE("power lost after " + std::to_string(n) + " of " + std::to_string(log.size()) +
                 " sectors");
    if (n > 0) running.Put(log[n - 1].lba, log[n - 1].data.data());
    movereplay::Started s = movereplay::StartOn(image, &running);
    auto disk = movereplay::DiskOf(image, &running, std::move(s.writes));
    const movedisk::Tables t = movedisk::ReadTables(*disk, 0);
    ASSERT_TRUE(t.readable);
    ASSERT_TRUE(t.extendedStart == kEStart || t.extendedStart == kEStart - 2 * C) << t.extendedStart;
    (t.extendedStart == kEStart ? atOld : atNew) += 1;
    std::vector<std::pair<uint32_t, uint32_t>> logical;
    for (const movedisk::Listed& e : t.entries) {
      ASSERT_EQ(e.type, kUnknownType) << "the entry at " << e.start;
      if (e.start >= kEStart) logical.push_back({e.start, e.count});
    }
    EXPECT_EQ(logical, (std::vector<std::pair<uint32_t, uint32_t>>{{kL1Start, kL1Count},
                                                                    {kL2Start, kL2Count}}));
    for (const Region& r : kFilled)
      for (uint32_t at = 0; at < r.count; ++at)
        ASSERT_EQ(std::memcmp(movereplay::SectorAt(image, &running, movereplay::WritesOf(*disk),
                                                   uint64_t{r.start} + at),
                              image.bytes->data() + (uint64_t{r.start} + at) * 512, 512),
                  0);
    ASSERT_TRUE(movereplay::NoJournal(image, &running, movereplay::WritesOf(*disk)));
  }
  EXPECT_GT(atOld, 0u);
  EXPECT_GT(atNew, 0u);
}

TEST(MoveJournal, AJournalWhoseChecksumFailsIsLeftAloneAndReported) {
  const MoveCase c = {"primary up", kPStart, kPStart + C, false, kPStart, kPCount, kPStart + C};
  movereplay::MoveReplay replay(PatternImage(), c, movedisk::FilledBut(c.old), "/MUP");
  ASSERT_TRUE(replay.Usable());
  Writes disk = movereplay::PowerLostPastThePoint(replay);
  // One byte of every header slot changed.
  uint32_t damaged = 0;
  for (uint64_t lba = 1; lba < 2048; ++lba) {
    const uint8_t* s = movereplay::SectorAt(PatternImage(), &disk, Writes(), lba);
    if (std::memcmp(s, MOVE_JOURNAL_MAGIC, sizeof MOVE_JOURNAL_MAGIC) != 0) continue;
    movereplay::Sector copy;
    std::memcpy(copy.data(), s, 512);
    copy[offsetof(MOVE_JOURNAL_HEADER, edge)] ^= 0x01;
    disk.Put(lba, copy.data());
    ++damaged;
  }
  ASSERT_GE(damaged, 1u);
  movereplay::Started s = movereplay::StartOn(PatternImage(), &disk);
  EXPECT_TRUE(s.writes.Lbas().empty()) << "the start wrote " << s.writes.Lbas().size() << " sectors";
  ASSERT_EQ(s.reports.size(), 1u);
  EXPECT_EQ(s.reports[0].result, ERR_MOVE_JOURNAL_DAMAGED);
  EXPECT_NE(std::string(s.reports[0].text).find("damaged"), std::string::npos) << s.reports[0].text;
}

TEST(MoveJournal, AJournalWhoseEntryAnotherToolMovedIsLeftAloneAndReported) {
  const MoveCase c = {"primary down", kPStart, kPStart - 2 * C, false, kPStart, kPCount,
                      kPStart - 2 * C};
  movereplay::MoveReplay replay(PatternImage(), c, movedisk::FilledBut(c.old), "/MUP");
  ASSERT_TRUE(replay.Usable());
  const Writes disk = movereplay::PowerLostPastThePoint(replay);
  // The marked entry spans both places: sfdisk moves it a cylinder up.
  kvtest::TempDir dir;
  const std::string file = dir / "disk.img";
  {
    const std::vector<uint8_t> bytes = movereplay::BytesOf(PatternImage(), &disk, Writes());
    kvtest::WriteFileBytes(file, bytes);
  }
  const uint32_t span = kPStart - 2 * C;
  std::string out;
  ASSERT_EQ(kvtest::Run("echo 'start=" + std::to_string(span + C) + ", size=" +
                            std::to_string(kPCount + C) + ", type=3c' | sfdisk -q --no-reread "
                            "--no-tell-kernel -N 2 " + kvtest::Quote(file) + " 2>&1",
                        &out),
            0)
      << out;
  auto moved = movereplay::ImageOf(*std::make_unique<platform::Disk>(
      platform::MakeMemoryDisk(kvtest::ReadFileRange(file, 0, PatternImage().bytes->size())),
      platform::DiskGeometry{0, movedisk::kHeads, kSpt}));
  movereplay::Started s = movereplay::StartOn(moved, nullptr);
  EXPECT_TRUE(s.writes.Lbas().empty()) << "the start wrote " << s.writes.Lbas().size() << " sectors";
  ASSERT_EQ(s.reports.size(), 1u);
  EXPECT_EQ(s.reports[0].result, ERR_MOVE_JOURNAL_MISMATCH);
  EXPECT_NE(std::string(s.reports[0].text).find("no longer as the move left it"), std::string::npos)
      << s.reports[0].text;
}

}  // namespace

}  // namespace move_journal_test
