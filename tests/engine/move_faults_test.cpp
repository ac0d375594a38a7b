// Moves and copies under disk faults, on memory disks: bad sectors in the new place, read and
// write errors before and after the point of no return, transient faults, read-only disks, and
// power loss after every number of written sectors (the write log replayed prefix by prefix).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvmove.h"
#include "engine/kvmove_journal.h"
#include "engine/uibridge.h"
#include "move_disk.h"
#include "platform/memory_status.h"
#include "platform/winerror.h"
#include "tests/support/script_bridge.h"

// This file's names stay its own when test files are compiled together.
namespace move_faults_test {

namespace {

using movedisk::C;
using movedisk::EntryOnDisk;
using movedisk::Holds;
using movedisk::kMarkerType;
using movedisk::kSpt;
using movedisk::kUnknownType;
using movedisk::PatternDisk;
using movedisk::PatternSector;
using movedisk::Region;
using movedisk::ReadTables;
using movedisk::Session;
using movedisk::Tables;
using movedisk::Listed;
using tableimage::TableImage;

using movedisk::kAStart;
using movedisk::kACount;
using movedisk::kCylinders;
using movedisk::kECount;
using movedisk::kEStart;
using movedisk::kFilled;
using movedisk::kL1Count;
using movedisk::kL1Start;
using movedisk::kL2Count;
using movedisk::kL2Epbr;
using movedisk::kL2Start;
using movedisk::kPCount;
using movedisk::kPStart;
using movedisk::TestDisk;

// Every sector of a disk, for comparing whole disks.
std::vector<uint8_t> Contents(platform::Disk& disk) {
  std::vector<uint8_t> bytes(disk.SectorCount() * 512);
  for (uint64_t s = 0; s < disk.SectorCount(); s += 2048) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(2048, disk.SectorCount() - s));
    uint32_t error = 0;
    EXPECT_TRUE(disk.Read(s, n, bytes.data() + s * 512, error));
  }
  return bytes;
}

// The first sector where two disks differ outside [from, to), or none.
std::optional<uint64_t> DifferenceOutside(const std::vector<uint8_t>& a,
                                          const std::vector<uint8_t>& b, uint64_t from,
                                          uint64_t to) {
  for (uint64_t s = 0; s < a.size() / 512; ++s) {
    if (s >= from && s < to) continue;
    if (std::memcmp(a.data() + s * 512, b.data() + s * 512, 512) != 0) return s;
  }
  return std::nullopt;
}

// ---- Bad sectors and errors -------------------------------------------------------------------

TEST(MoveFaults, ABadSectorInTheNewPlaceOfAnUnrecognisedFileSystemEndsTheMoveWithNothingChanged) {
  struct Case {
    const char* name;
    uint32_t newStart;
    uint32_t badSector;
    uint32_t options;
  };
  const Case cases[] = {
      {"new place apart", 2 * C, 3 * C + 7, 0},
      {"overlapping, in the new part", 7 * C, 10 * C + 3, 0},
      {"overlapping, in the old part, which is tested too", 5 * C, 9 * C, 0},
      {"with the test asked for", 2 * C, 2 * C, MOVE_OPT_TEST_BAD_SECTORS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(TestDisk());
    const std::vector<uint8_t> before = Contents(session.Disk());
    session.Disk().Faults().badRead[c.badSector] = platform::kErrorCrc;
    kvtest::DebugCapture log;
    EXPECT_EQ(kvMove(Session::At(kPStart), c.newStart, c.options), ERR_TOO_MANY_BAD_SECTORS);
    EXPECT_NE(log.text().find("Bad physical sector # " + std::to_string(c.badSector) + "\n"),
              std::string::npos);
    session.Disk().Faults().badRead.clear();
    const std::vector<uint8_t> after = Contents(session.Disk());
    EXPECT_EQ(DifferenceOutside(before, after, 0, 0), std::nullopt);
    EXPECT_EQ(Session::At(kPStart)->type, kUnknownType);
  }
}

TEST(MoveFaults, AReadErrorBeforeThePointOfNoReturnRollsTheTablesBack) {
  // Apart from the old place, in batches of 128 sectors: some have arrived when the error comes.
  Session session(TestDisk());
  const std::vector<uint8_t> before = Contents(session.Disk());
  session.Disk().Faults().badRead[kPStart + 2000] = platform::kErrorReadFault;
  platform::SetMemoryStatusOverride(platform::MemoryStatus{0, 0, 0, 0});
  const KVRET ret = kvMove(Session::At(kPStart), 2 * C, 0);
  platform::SetMemoryStatusOverride(std::nullopt);
  EXPECT_EQ(ret, ERR_READ_FAULT);
  session.Disk().Faults().badRead.clear();
  // Only the free space the data was going to has changed.
  EXPECT_EQ(DifferenceOutside(before, Contents(session.Disk()), 2 * C, kPStart), std::nullopt);
  KVPARTITION* p = Session::At(kPStart);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, kUnknownType);
  EXPECT_EQ(p->sectorCount, kPCount);
  EXPECT_EQ(p->flags & PART_MARKER_TYPE, 0u);
}

TEST(MoveFaults, AfterThePointOfNoReturnTheMoveRunsToItsEndAndReportsEverySectorItLost) {
  // Moving up by one cylinder, from the top down: the first batch (the top cylinder) goes to
  // free space; every later one overwrites the old place.  (Read errors of a file system the
  // engine cannot interpret are found by its test of both places before anything is written.)
  Session session(TestDisk());
  const uint32_t n = kPStart + C;
  platform::FaultPlan& faults = session.Disk().Faults();
  faults.badWrite[n + 2 * C + 9] = platform::kErrorWriteFault;   // the second batch
  faults.badWrite[n + 17] = platform::kErrorNotReady;            // the last one
  faults.badWrite[n + 3 * C + 1] = platform::kErrorWriteFault;   // the first one: rolls back
  kvtest::ScriptBridge bridge;
  KVRET ret;
  {
    ScopedUiBridge install(&bridge);
    ret = kvMove(Session::At(kPStart), n, 0);
  }
  EXPECT_EQ(ret, ERR_WRITE_FAULT);
  EXPECT_EQ(EntryStart(EntryOnDisk(session.Disk(), 0, 1)), kPStart);
  EXPECT_TRUE(Holds(session.Disk(), kPStart, kPCount, kPStart));

  faults.badWrite.erase(n + 3 * C + 1);
  {
    ScopedUiBridge install(&bridge);
    ret = kvMove(Session::At(kPStart), n, 0);
  }
  EXPECT_EQ(ret, ERR_SECTORS_LOST);
  EXPECT_EQ(bridge.ErrorLines(), (std::vector<std::string>{"error 127 sev 96 n=1 p1=2 p2=0"}));
  faults.badWrite.clear();
  // The table is final, with the real type; everything else arrived.
  const MBR_ENTRY entry = EntryOnDisk(session.Disk(), 0, 1);
  EXPECT_EQ(entry.type, kUnknownType);
  EXPECT_EQ(EntryStart(entry), n);
  EXPECT_TRUE(Holds(session.Disk(), n, 17, kPStart));
  EXPECT_TRUE(Holds(session.Disk(), n + 18, 2 * C + 9 - 18, kPStart + 18));
  EXPECT_TRUE(Holds(session.Disk(), n + 2 * C + 10, kPCount - 2 * C - 10, kPStart + 2 * C + 10));
}

TEST(MoveFaults, TransientFaultsOfTheNewPlaceAreRetriedAndTheDataArrives) {
  Session session(TestDisk());
  for (uint32_t s : {kPStart + C + 3, kPStart + 3 * C, kPStart + kPCount + 100})
    session.Disk().Faults().transient[s] = platform::TransientFault{1, platform::kErrorReadFault};
  for (uint32_t s : {2 * C + 5, 4 * C})
    session.Disk().Faults().transient[s] = platform::TransientFault{1, platform::kErrorCrc};
  ASSERT_EQ(kvMove(Session::At(kPStart), kPStart + C, 0), KV_OK);
  EXPECT_TRUE(Holds(session.Disk(), kPStart + C, kPCount, kPStart));
  ASSERT_EQ(kvMove(Session::At(kPStart + C), 2 * C, 0), KV_OK);
  EXPECT_TRUE(Holds(session.Disk(), 2 * C, kPCount, kPStart));
}

TEST(MoveFaults, OnAReadOnlyDiskNothingIsMovedOrCopied) {
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(TestDisk());
  TableImage second(uint64_t{kCylinders} * C, movedisk::kHeads, kSpt);
  second.Primary(0, kUnknownType, kSpt, C - kSpt);
  disks.push_back(second.MemoryDisk());
  Session session(std::move(disks));
  const std::vector<uint8_t> first = Contents(session.Disk(0));
  const std::vector<uint8_t> other = Contents(session.Disk(1));

  session.Disk(0).Faults().readOnly = true;
  EXPECT_EQ(kvMove(Session::At(kPStart), 2 * C, 0), ERR_BOOT_SECTOR_WRITE);
  session.Disk(0).Faults().readOnly = false;
  session.Disk(1).Faults().readOnly = true;
  EXPECT_EQ(kvCopyPartition(Session::At(kPStart), Session::FreeAt(C, 1), 0, 0),
            ERR_WRITE_PROTECTED);
  EXPECT_EQ(DifferenceOutside(first, Contents(session.Disk(0)), 0, 0), std::nullopt);
  EXPECT_EQ(DifferenceOutside(other, Contents(session.Disk(1)), 0, 0), std::nullopt);
}

TEST(MoveFaults, PowerLostAfterThePointOfNoReturnLeavesTheMarkerTypeAndTheNextStartFinishesIt) {
  Session session(TestDisk());
  // Half the data written: past the first batch, which went to free space.
  session.Disk().Faults().powerLossAfterSectors = 2 * C;
  // The data writes it never learns of; the first journal header after the loss does not read
  // back, and the move stops there.
  ASSERT_EQ(kvMove(Session::At(kPStart), kPStart + C, 0), ERR_WRITE_FAULT);
  session.Disk().Faults().powerLossAfterSectors.reset();
  std::vector<uint8_t> contents = Contents(session.Disk());
  session.Stop();

  // The entry as the power loss left it: the marker, over both places.
  MBR_ENTRY entry{};
  std::memcpy(&entry, contents.data() + MBR_TABLE_OFFSET + MBR_ENTRY_SIZE, sizeof entry);
  EXPECT_EQ(entry.type, kMarkerType);
  EXPECT_EQ(EntryStart(entry), kPStart);
  EXPECT_EQ(EntryCount(entry), kPCount + C);

  auto disk = std::make_unique<platform::Disk>(platform::MakeMemoryDisk(std::move(contents)),
                                               platform::DiskGeometry{0, movedisk::kHeads, kSpt});
  Session reopened(std::move(disk), "");
  ASSERT_EQ(kvMoveResumeReportCount(), 1);
  EXPECT_EQ(kvMoveResumeReport(0)->result, KV_OK) << kvMoveResumeReport(0)->text;
  KVPARTITION* p = Session::At(kPStart + C);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, kUnknownType);
  EXPECT_EQ(p->sectorCount, kPCount);
  EXPECT_TRUE(Holds(reopened.Disk(), kPStart + C, kPCount, kPStart));
}

// One partition that moves: where its data was and where it goes.
struct Moving {
  uint32_t old, size, now;
  uint8_t type;
};

// Replays the write log of an operation onto a copy of the disk as it was, one sector at a
// time, and after every sector checks what a restart would find:
//   - the tables read, and every entry of a real type describes intact data: a partition that
//     did not move where it always was, the moving one at its old or its new place;
//   - every unit of the moving partition is intact in its old or its new place;
//   - the other partitions' data is never written.
void CheckEveryPrefix(const std::function<KVRET()>& operation, const Moving& m,
                      const std::vector<Region>& others) {
  Session session(TestDisk());
  ASSERT_EQ(operation(), KV_OK);
  const std::vector<platform::WrittenSector> log = session.Disk().WriteLog();
  std::unique_ptr<platform::Disk> replay = TestDisk();

  auto intact = [&](uint32_t at, uint32_t unit) {
    uint8_t sector[512];
    uint32_t error = 0;
    replay->Read(at, 1, sector, error);
    const movedisk::Sector expected = PatternSector(m.old + unit);
    return std::memcmp(sector, expected.data(), 512) == 0;
  };
  std::vector<uint8_t> oldOk(m.size), newOk(m.size);
  uint32_t oldGood = 0, newGood = 0, lost = 0;
  for (uint32_t i = 0; i < m.size; ++i) {
    oldOk[i] = intact(m.old + i, i);
    newOk[i] = intact(m.now + i, i);
    oldGood += oldOk[i];
    newGood += newOk[i];
  }
  ASSERT_EQ(oldGood, m.size);
  auto update = [&](uint64_t lba) {
    for (auto [base, ok, good] : {std::tuple{m.old, &oldOk, &oldGood},
                                  std::tuple{m.now, &newOk, &newGood}}) {
      if (lba < base || lba >= uint64_t{base} + m.size) continue;
      const uint32_t i = static_cast<uint32_t>(lba - base);
      const bool before = (*ok)[i] || (base == m.old ? newOk[i] : oldOk[i]);
      (*good) -= (*ok)[i];
      (*ok)[i] = intact(static_cast<uint32_t>(lba), i);
      (*good) += (*ok)[i];
      const bool after = oldOk[i] || newOk[i];
      if (before && !after) ++lost;
      if (!before && after) --lost;
    }
  };

  uint32_t marked = 0, atOld = 0, atNew = 0;   // prefixes that show the partition so
  for (size_t n = 0; n <= log.size(); ++n) {
    if (n > 0) {
      const platform::WrittenSector& w = log[n - 1];
      uint32_t error = 0;
      ASSERT_TRUE(replay->Write(w.lba, 1, w.data.data(), error));
      for (const Region& r : others)
        ASSERT_FALSE(w.lba >= r.start && w.lba < r.start + r.count)
            << "sector " << w.lba << " of another partition written";
      update(w.lba);
    }
    SCOPED_TRACE("power lost after " + std::to_string(n) + " of " + std::to_string(log.size()) +
                 " sectors");
    ASSERT_EQ(lost, 0u) << "a unit is intact in neither place";
    const Tables t = ReadTables(*replay, kEStart);
    ASSERT_TRUE(t.readable);
    bool found = t.extendedMarked;
    for (const Listed& e : t.entries) {
      if (e.type == kMarkerType) {
        found = true;
        ++marked;
        continue;
      }
      if (e.type == m.type && e.start == m.old && e.count == m.size) {
        ASSERT_EQ(oldGood, m.size) << "the real type over a changed old place";
        found = true;
        ++atOld;
        if (m.now == m.old) ++atNew;
      } else if (e.type == m.type && e.start == m.now && e.count == m.size) {
        ASSERT_EQ(newGood, m.size) << "the real type over an incomplete new place";
        found = true;
        ++atNew;
      } else {
        bool known = false;
        for (const Region& r : others) known |= e.start == r.start && e.count == r.count;
        ASSERT_TRUE(known) << "an entry of type " << int{e.type} << " at " << e.start << " + "
                           << e.count;
      }
    }
    ASSERT_TRUE(found) << "the moving partition is not in the tables";
  }
  // The sweep went through every phase, and the last sector leaves the partition at its new
  // place.
  EXPECT_GT(marked, 0u);
  EXPECT_GT(atOld, 0u);
  EXPECT_GT(atNew, 0u);
  EXPECT_EQ(newGood, m.size);
}

struct SweepCase {
  const char* name;
  uint32_t start, newStart;
  Moving moving;
};

TEST(MovePowerLoss, AfterEverySectorTheTablesDescribeIntactDataOrHoldTheMarker) {
  const SweepCase cases[] = {
      {"primary up, overlapping", kPStart, kPStart + C,
       {kPStart, kPCount, kPStart + C, kUnknownType}},
      {"primary down, overlapping", kPStart, kPStart - C,
       {kPStart, kPCount, kPStart - C, kUnknownType}},
      {"primary down, apart", kPStart, 2 * C, {kPStart, kPCount, 2 * C, kUnknownType}},
      {"first logical up, overlapping", kL1Start, kL1Start + C,
       {kL1Start, kL1Count, kL1Start + C, kUnknownType}},
      {"second logical down, overlapping", kL2Start, kL2Start - 2 * C,
       {kL2Start, kL2Count, kL2Start - 2 * C, kUnknownType}},
      {"second logical up, apart", kL2Start, kL2Start + 4 * C,
       {kL2Start, kL2Count, kL2Start + 4 * C, kUnknownType}},
      {"first logical below the extended start", kL1Start, kL1Start - 3 * C,
       {kL1Start, kL1Count, kL1Start - 3 * C, kUnknownType}},
      // The extended partition's start: only tables change; its logical partitions stay.
      {"the extended start down", kEStart, kEStart - 2 * C,
       {kL1Start, kL1Count, kL1Start, kUnknownType}},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckEveryPrefix([&] { return kvMove(Session::At(c.start), c.newStart, 0); }, c.moving,
                     movedisk::FilledBut(c.moving.old));
  }
}

TEST(MovePowerLoss, ACopyIsMarkedUntilItsDataIsComplete) {
  // The source is never written: it stands for both places of the check.
  CheckEveryPrefix(
      [] { return kvCopyPartition(Session::At(kPStart), Session::FreeAt(30 * C), 0, 0); },
      {kPStart, kPCount, 30 * C, kUnknownType}, movedisk::FilledBut(kPStart));
}

}  // namespace

}  // namespace move_faults_test
