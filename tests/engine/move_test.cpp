// Moving, copying and resizing partitions on memory disks: the batches of the copy core and
// the size of its buffer, the retries, the start a move takes, cancelling before and after the
// point of no return, the resize of partitions without a resizer of their own, the refusals of
// a copy, and the serial number a copy gets.
#include "engine/kvmove.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvmem.h"
#include "engine/state_map.h"
#include "engine/uibridge.h"
#include "move_disk.h"
#include "platform/memory_status.h"
#include "platform/winerror.h"

// This file's names stay its own when test files are compiled together.
namespace move_test {

namespace {

using movedisk::C;
using movedisk::EntryOnDisk;
using movedisk::Holds;
using movedisk::kSpt;
using movedisk::kUnknownType;
using movedisk::PatternDisk;
using movedisk::Session;
using tableimage::TableImage;

// The disk size sets the upper limit of the move tests: a partition of 4 cylinders can start no
// higher than cylinder 36 of these 40.
constexpr uint32_t kCylinders = 40;

// A at the start of the disk, P with free space on both sides.
constexpr uint32_t kAStart = kSpt;
// A starts one track into the disk, so its count is one track short of 4 cylinders and it ends
// exactly where cylinder 4 begins. The free space below P therefore runs from cylinder 4 to 10,
// and the space above it from 14 to 40. The start and copy tests rely on these borders.
constexpr uint32_t kACount = 4 * C - kSpt;
constexpr uint32_t kPStart = 10 * C;
constexpr uint32_t kPCount = 4 * C;

// P goes into slot 1 of the primary table, which is why the tests read it back with
// EntryOnDisk(disk, 0, 1). Slots 2 and 3 stay empty, so a copy has an entry to go into.
TableImage TwoPartitions(uint8_t pType = kUnknownType) {
  TableImage table(uint64_t{kCylinders} * C, movedisk::kHeads, kSpt);
  table.Primary(0, kUnknownType, kAStart, kACount).Primary(1, pType, kPStart, kPCount);
  return table;
}

// Each sector of A and P is filled with a pattern that depends on its original sector number.
// Holds(disk, at, count, from) can then tell whether the sectors at a new place are those that
// once lay at `from`, in the right order.
std::unique_ptr<platform::Disk> TwoPartitionDisk() {
  return PatternDisk(TwoPartitions(), {{kAStart, kACount}, {kPStart, kPCount}});
}

// ---- Batches ----------------------------------------------------------------------------------

struct UsedRun {
  uint32_t first, count;
};

// `upper` and `position` bound the search. Going forward, a batch starts at or after `position`
// and ends by `upper`; going down from the top, `upper` is the exclusive end below which the next
// batch must lie. `first` and `span` are the expected batch, in units.
struct BatchCase {
  const char* name;
  std::vector<UsedRun> used;
  uint32_t units, buffer, flags, upper, position;
  uint32_t first, span;   // span 0: no batch left
};

// The two directions count differently. Forward, with a buffer of 15 and used runs 10-19 and
// 40-59, the batch takes 10 units from the first run and 5 from the second, so it spans 10 to 44,
// which is 35 units with the gap. From the top down the gap counts too: the batch is 45-59, the
// next one below 45 is 40-44, and the one below 40 is 10-19.
TEST(MoveBatches, ForwardBatchesHoldABufferOfUsedUnitsAndBackwardOnesSpanNoMoreThanIt) {
  // Both flags are needed for the downward order. CARRY_UP alone goes forward, as the case without
  // overlap shows, because no source unit is overwritten before it is read.
  constexpr uint32_t kUp = CARRY_UP | CARRY_OVERLAP;
  const BatchCase cases[] = {
      {"all used, forward", {{0, 100}}, 100, 30, CARRY_DOWN, 100, 0, 0, 30},
      {"a batch takes used units across a gap", {{10, 10}, {40, 20}}, 100, 15, CARRY_DOWN, 100,
       0, 10, 35},
      {"the next batch starts where the last ended", {{10, 10}, {40, 20}}, 100, 15, CARRY_DOWN,
       100, 45, 45, 15},
      {"nothing used from the position on", {{10, 10}}, 100, 15, CARRY_DOWN, 100, 20, 0, 0},
      {"never past the upper bound", {{40, 20}}, 100, 50, CARRY_DOWN, 50, 0, 40, 10},
      {"moving up without overlap goes forward", {{10, 10}}, 100, 5, CARRY_UP, 100, 0, 10, 5},
      {"all used, from the top down", {{0, 100}}, 100, 30, kUp, 100, 0, 70, 30},
      {"from the top down, a batch spans at most the buffer", {{10, 10}, {40, 20}}, 100, 15, kUp,
       100, 0, 45, 15},
      {"below the previous batch", {{10, 10}, {40, 20}}, 100, 15, kUp, 40, 0, 10, 10},
      {"a batch ends below the bound", {{10, 10}, {40, 20}}, 100, 15, kUp, 45, 0, 40, 5},
      {"a gap wider than the buffer splits the batch", {{0, 2}, {90, 2}}, 100, 50, kUp, 100, 0,
       90, 2},
      {"nothing used below the bound", {{40, 20}}, 100, 15, kUp, 40, 0, 0, 0},
      {"a bound of 0", {{0, 20}}, 100, 15, kUp, 0, 0, 0, 0},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    STATE_MAP used;
    ASSERT_EQ(used.Allocate(c.units), KV_OK);
    for (const UsedRun& r : c.used) {
      ASSERT_EQ(used.SetRange(r.first, r.count), KV_OK);
    }
    // The odd start value shows that the function sets the span itself, also when it finds no
    // batch and has to report 0.
    uint32_t span = 12345;
    const uint32_t first =
        kvNextUsedBatch(c.upper, c.flags, &used, c.units, c.buffer, c.position, &span);
    EXPECT_EQ(span, c.span);
    // With a span of 0 the returned first unit has no meaning, so it is not compared.
    if (c.span != 0) {
      EXPECT_EQ(first, c.first);
    }
  }
}

// ---- The buffer --------------------------------------------------------------------------------

struct BufferCase {
  const char* name;
  uint64_t memory;
  uint32_t unitBytes, units, distance;
  uint32_t expected;
};

// Worked example: 4 MiB is 4194304 bytes, eight tenths of that is 3355443, and whole 512-byte
// units give 6553. That result is then held between the smallest and largest buffer, the number of
// units and the distance. A distance of 0 sets no limit, while 7 cuts the buffer to 7 units. At
// least one unit is left unless there are no units to carry.
TEST(MoveBuffer, TheBufferIsEightTenthsOfTheMemoryFigureNeverZeroAndNeverGigabytes) {
  constexpr uint64_t kMiB = 1024 * 1024;
  const BufferCase cases[] = {
      {"a few MiB of working memory", 4 * kMiB, 512, 1000000, 0, 4 * kMiB * 8 / 10 / 512},
      {"no memory figure at all", 0, 512, 1000000, 0, COPY_BUFFER_MIN_BYTES / 512},
      {"a large figure is capped", 64 * kMiB, 512, 1000000, 0, COPY_BUFFER_MAX_BYTES / 512},
      {"a figure near 4 GiB is not wrapped in 32 bits", 0xFFFFFFFFu, 512, 1000000, 0,
       COPY_BUFFER_MAX_BYTES / 512},
      {"at most the units there are", 64 * kMiB, 512, 50, 0, 50},
      {"at most the distance of a move up", 64 * kMiB, 512, 1000000, 7, 7},
      {"a unit larger than the smallest buffer still gets one", 0, 1024 * 1024, 10, 0, 1},
      {"nothing to carry", 64 * kMiB, 512, 0, 0, 0},
  };
  for (const BufferCase& c : cases)
    EXPECT_EQ(kvCopyBufferUnits(c.memory, c.unitBytes, c.units, c.distance), c.expected) << c.name;
}

// Counts the sectors read in [source, source + count) before the first write at `target` (the
// one-sector reads of the lock's proof left out).
uint64_t SectorsReadBeforeFirstWrite(const platform::Disk& disk, uint32_t source, uint32_t count,
                                     uint32_t target) {
  // The log is walked in request order, so the sum is the size of the first buffer filled. If the
  // target is never written, the function returns all the multi-sector reads of the source.
  uint64_t read = 0;
  for (const platform::DiskRequest& r : disk.RequestLog()) {
    if (r.op == platform::DiskRequest::Op::Write && r.lba >= target && r.lba < target + count)
      return read;
    if (r.op == platform::DiskRequest::Op::Read && r.lba >= source && r.lba < source + count &&
        r.count > 1)
      read += r.count;
  }
  return read;
}

// The partition goes from cylinder 30 to cylinder 1 and is 20 cylinders long, so old and new place
// are far apart and neither overlap nor distance limits the buffer. What remains is the memory
// figure, whose two extremes must give the largest and the smallest buffer, counted in sectors of
// 512 bytes.
TEST(MoveBuffer, AMoveReadsAtMostTheLargestBufferAtATimeAndStillMovesWithNoMemoryFigure) {
  // A partition larger than the largest buffer, moved down into free space it does not overlap.
  constexpr uint32_t kBig = 20 * C;
  constexpr uint32_t kBigStart = 30 * C;
  struct Case {
    const char* name;
    uint32_t availPhys;
    uint64_t readAtOnce;
  };
  const Case cases[] = {
      {"a huge memory figure", 0xFFFFFFFFu, COPY_BUFFER_MAX_BYTES / 512},
      {"no memory figure", 0, COPY_BUFFER_MIN_BYTES / 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableImage table(uint64_t{60} * C, movedisk::kHeads, kSpt);
    table.Primary(0, kUnknownType, kSpt, C - kSpt).Primary(1, kUnknownType, kBigStart, kBig);
    std::unique_ptr<platform::Disk> disk = table.MemoryDisk();
    // The checks here use the positions and lengths of requests and the table entry on disk, not
    // the logged contents of the writes, so those need not be kept for a partition this large.
    disk->KeepWriteData(false);
    Session session(std::move(disk));
    platform::SetMemoryStatusOverride(platform::MemoryStatus{c.availPhys, c.availPhys, 0, 0});
    const KVRET ret = kvMove(Session::At(kBigStart), C, 0);
    // The override is taken back before the assertion on the result. A failing ASSERT leaves the
    // test at once, and the override would otherwise stay in force for the tests that follow.
    platform::SetMemoryStatusOverride(std::nullopt);
    ASSERT_EQ(ret, KV_OK);
    EXPECT_EQ(SectorsReadBeforeFirstWrite(session.Disk(), kBigStart, kBig, C), c.readAtOnce);
    EXPECT_EQ(EntryStart(EntryOnDisk(session.Disk(), 0, 1)), C);
  }
}

// P moves from cylinders 10-13 to 11-14, so three of its four cylinders are both source and
// target. Working down from the top, the batch written to cylinder 13 lands on sectors already
// copied to 14. A batch no longer than the distance also does not overwrite its own source, so
// that source is still whole while the batch is being written.
TEST(MoveBatches, MovingUpByLessThanTheBufferKeepsEveryBatchWithinTheDistance) {
  Session session(TwoPartitionDisk());
  ASSERT_EQ(kvMove(Session::At(kPStart), kPStart + C, 0), KV_OK);
  // Writes into the new place come from the top down, none longer than the distance.
  std::vector<uint64_t> starts;
  for (const platform::DiskRequest& r : session.Disk().RequestLog()) {
    // Writes below the new start, such as those to the partition table, and single-sector writes
    // are not batches of the copy and would upset the order checked below.
    if (r.op != platform::DiskRequest::Op::Write || r.lba < kPStart + C || r.count < 2) continue;
    EXPECT_LE(r.count, C) << "write at " << r.lba;
    starts.push_back(r.lba);
  }
  ASSERT_FALSE(starts.empty());
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_LT(starts[i], starts[i - 1]);
  EXPECT_TRUE(Holds(session.Disk(), kPStart + C, kPCount, kPStart));
}

// ---- Retries -----------------------------------------------------------------------------------

TEST(MoveRetries, TheRetryHelpersReportTheFirstFailureEvenWhenTheLastSectorReads) {
  // Sectors 2 and 5 of P fail each read with different errors, sector 3 recovers after a few
  // tries, and sector 1 refuses writes. The two read errors differ so that the result shows which
  // failure was reported: sector 2 with ERR_NOT_READY, not sector 5.
  Session session(TwoPartitionDisk());
  KVPARTITION* p = Session::At(kPStart);
  platform::FaultPlan& faults = session.Disk().Faults();
  faults.badRead[kPStart + 2] = platform::kErrorNotReady;
  faults.badRead[kPStart + 5] = platform::kErrorReadFault;
  faults.transient[kPStart + 3] = platform::TransientFault{3, platform::kErrorReadFault};
  faults.badWrite[kPStart + 1] = platform::kErrorWriteFault;
  KVHANDLE handle = 0;
  ASSERT_EQ(kvLogOpen(p, &handle), KV_OK);

  std::vector<uint8_t> buffer(8 * 512);
  // 99 is outside the 8 sectors asked for, so a helper that left the index unset would be noticed.
  uint32_t failed = 99;
  EXPECT_EQ(kvReadRetry(handle, buffer.data(), 0, 8, 512, &failed), ERR_NOT_READY);
  EXPECT_EQ(failed, 2u);
  // The transient sector read on a later try; the good sectors arrived.
  for (uint32_t i : {0u, 1u, 3u, 4u, 6u, 7u}) {
    const movedisk::Sector expected = movedisk::PatternSector(kPStart + i);
    EXPECT_EQ(std::memcmp(buffer.data() + i * 512, expected.data(), 512), 0) << i;
  }
  // A read without failures sets the index to 0, so 0 alone does not mean that the first sector
  // failed. The caller has to look at the return value first.
  EXPECT_EQ(kvReadRetry(handle, buffer.data(), 6, 2, 512, &failed), KV_OK);
  EXPECT_EQ(failed, 0u);

  // The sectors are read back straight from the disk below, and sector 2 is among them, so the
  // read faults have to go first. The write fault on sector 1 stays.
  faults.badRead.clear();
  std::memset(buffer.data(), 0x5A, buffer.size());
  EXPECT_EQ(kvWriteRetry(handle, buffer.data(), 0, 4, 512, &failed), ERR_WRITE_FAULT);
  EXPECT_EQ(failed, 1u);
  uint8_t sector[512];
  uint32_t error = 0;
  // The good sectors on both sides of the bad one must have been written: a failure at sector 1
  // does not stop the write of 2 and 3.
  for (uint32_t i : {0u, 2u, 3u}) {
    ASSERT_TRUE(session.Disk().Read(kPStart + i, 1, sector, error));
    EXPECT_EQ(sector[100], 0x5A) << i;
  }
  kvLogClose(handle);
}

// ---- The start a move takes -------------------------------------------------------------------

TEST(MoveStart, AStartOutOfRangeIsRefusedNeverTakenAsSectorZero) {
  // These starts are refused outright, unlike a start of 0 or one just past the free space, which
  // the next test shows being moved to the nearest place that fits. The log line prints 0xF0000001
  // as the unsigned number 4026531841.
  Session session(TwoPartitionDisk());
  kvtest::DebugCapture log;
  KVPARTITION* p = Session::At(kPStart);
  EXPECT_EQ(kvMove(p, 0xF0000001u, 0), ERR_BAD_ARGUMENT);
  EXPECT_NE(log.text().find("GUI error, kvMove( pi, 4026531841)\n"), std::string::npos);
  EXPECT_EQ(enMove(p, 0xFFFFFFFFu, 0), ERR_BAD_ARGUMENT);
  EXPECT_TRUE(session.Disk().WriteLog().empty());
  EXPECT_EQ(p->firstSector, kPStart);
}

struct StartCase {
  const char* name;
  uint32_t wanted;
  KVRET result;
  uint32_t start;   // where the partition then starts
};

// Starts change by whole cylinders, counted from the present start. P begins at cylinder 10, so
// asking for 100 sectors less gives cylinder 9 and 100 more gives 11, not a rounding back to 10.
// The result is then kept inside the free space: 0 becomes cylinder 4, where A ends, and 39
// becomes 36, since P needs 4 of the 40 cylinders.
TEST(MoveStart, TheStartKeepsItsPlaceInACylinderAndStaysWithinTheRoom) {
  const StartCase cases[] = {
      {"less than a cylinder down moves one cylinder", kPStart - 100, KV_OK, kPStart - C},
      {"less than a cylinder up moves one cylinder", kPStart + 100, KV_OK, kPStart + C},
      {"below the free space stops at its start", 0, KV_OK, 4 * C},
      {"beyond the free space stops where the partition still fits", 39 * C, KV_OK,
       (kCylinders - 4) * C},
      {"the same start", kPStart, ERR_NO_CHANGE, kPStart},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(TwoPartitionDisk());
    kvtest::DebugCapture log;
    EXPECT_EQ(kvMove(Session::At(kPStart), c.wanted, 0), c.result);
    const MBR_ENTRY entry = EntryOnDisk(session.Disk(), 0, 1);
    EXPECT_EQ(EntryStart(entry), c.start);
    EXPECT_EQ(EntryCount(entry), kPCount);
    EXPECT_EQ(entry.type, kUnknownType);
    // This holds for the refused case as well, where the start is the old one and the contents
    // must be untouched.
    EXPECT_TRUE(Holds(session.Disk(), c.start, kPCount, kPStart));
    if (c.result == ERR_NO_CHANGE) {
      EXPECT_NE(log.text().find("kvMove: ulStartSect == pi->StartSect\n"), std::string::npos);
      EXPECT_TRUE(session.Disk().WriteLog().empty());
    }
  }
}

// The middle partition has a neighbour directly on each side, ending at cylinder 4 and starting at
// cylinder 8. Whether the wanted start lies below it, just inside it or halfway through it, the
// one place that fits is where it already is.
TEST(MoveStart, APartitionWithoutRoomIsNotMovedAndNothingIsWritten) {
  TableImage table(uint64_t{kCylinders} * C, movedisk::kHeads, kSpt);
  table.Primary(0, kUnknownType, kSpt, 4 * C - kSpt)
      .Primary(1, kUnknownType, 4 * C, 4 * C)
      .Primary(2, kUnknownType, 8 * C, 4 * C);
  Session session(PatternDisk(table, {{4 * C, 4 * C}}));
  for (uint32_t wanted : {2 * C, 4 * C + 100, 6 * C}) {
    EXPECT_EQ(kvMove(Session::At(4 * C), wanted, 0), ERR_NO_CHANGE) << wanted;
  }
  EXPECT_TRUE(session.Disk().WriteLog().empty());
}

// ---- Cancelling ---------------------------------------------------------------------------------

// Answers every progress report from the k-th on with a cancel, whether cancelling is offered
// or not.
class CancelFrom : public UIBRIDGE {
 public:
  explicit CancelFrom(uint32_t k) : k_(k) {}
  KVRET Progress(const PROGRESS_INFO*, uint32_t) override {
    // The count goes up before the comparison, so k = 1 cancels from the very first report.
    // `cancels_` counts the cancels handed out, which lets a test tell a run that ignored a cancel
    // from one that ended before report k.
    if (++calls_ < k_) return KV_OK;
    ++cancels_;
    return ERR_CANCELLED;
  }
  uint32_t cancels() const { return cancels_; }

 private:
  uint32_t k_;
  uint32_t calls_ = 0;
  uint32_t cancels_ = 0;
};

// Each round starts from a fresh disk and cancels a little later. Small k must give ERR_CANCELLED
// with entry, object and contents as before; larger k falls after the point of no return, where
// the move finishes with KV_OK although cancels were given. The loop ends once k exceeds the
// number of reports, so that no cancel was given at all. Both flags at the end prove that each
// outcome occurred.
TEST(MoveCancel, ACancelBeforeThePointOfNoReturnRollsBackAndOneAfterItIsIgnored) {
  bool rolledBack = false;
  bool ignored = false;
  for (uint32_t k = 1;; k += 3) {
    SCOPED_TRACE("cancel from progress report " + std::to_string(k));
    Session session(TwoPartitionDisk());
    KVPARTITION* p = Session::At(kPStart);
    CancelFrom bridge(k);
    KVRET ret;
    {
      // The inner scope takes the bridge out again before the checks and before `bridge` itself is
      // destroyed.
      ScopedUiBridge install(&bridge);
      ret = kvMove(p, kPStart + C, 0);   // overlapping, from the top down
    }
    const MBR_ENTRY entry = EntryOnDisk(session.Disk(), 0, 1);
    // Both outcomes must leave the partition with its real type on disk and without the marker
    // flag in memory, so these checks come before the result is looked at.
    EXPECT_EQ(entry.type, kUnknownType);
    EXPECT_EQ(p->flags & PART_MARKER_TYPE, 0u);
    if (ret == ERR_CANCELLED) {
      rolledBack = true;
      EXPECT_EQ(EntryStart(entry), kPStart);
      EXPECT_EQ(EntryCount(entry), kPCount);
      EXPECT_EQ(p->firstSector, kPStart);
      EXPECT_TRUE(Holds(session.Disk(), kPStart, kPCount, kPStart));
    } else {
      ASSERT_EQ(ret, KV_OK);
      EXPECT_EQ(EntryStart(entry), kPStart + C);
      EXPECT_EQ(EntryCount(entry), kPCount);
      EXPECT_TRUE(Holds(session.Disk(), kPStart + C, kPCount, kPStart));
      if (bridge.cancels() == 0) break;
      ignored = true;
    }
  }
  EXPECT_TRUE(rolledBack);
  EXPECT_TRUE(ignored);
}

// The source must be intact whatever the outcome. After a cancel, slot 2 must be empty again and
// the region must be found as free space, not as a partition. A copy that succeeds despite a late
// cancel goes on to the next k; the loop ends with the first copy that got no cancel.
TEST(MoveCancel, ACopyCancelledOnItsWayIsDeletedAgain) {
  bool cancelled = false;
  for (uint32_t k = 1;; k += 5) {
    SCOPED_TRACE("cancel from progress report " + std::to_string(k));
    Session session(TwoPartitionDisk());
    CancelFrom bridge(k);
    KVRET ret;
    {
      ScopedUiBridge install(&bridge);
      ret = kvCopyPartition(Session::At(kPStart), Session::FreeAt(kPStart + kPCount), 0, 0);
    }
    const MBR_ENTRY entry = EntryOnDisk(session.Disk(), 0, 2);
    EXPECT_TRUE(Holds(session.Disk(), kPStart, kPCount, kPStart));
    if (ret == KV_OK) {
      EXPECT_EQ(entry.type, kUnknownType);
      EXPECT_TRUE(Holds(session.Disk(), kPStart + kPCount, kPCount, kPStart));
      if (bridge.cancels() == 0) break;
      continue;
    }
    ASSERT_EQ(ret, ERR_CANCELLED);
    cancelled = true;
    EXPECT_EQ(entry.type, 0);
    EXPECT_EQ(Session::At(kPStart + kPCount), nullptr);
    EXPECT_NE(Session::FreeAt(kPStart + kPCount), nullptr);
  }
  EXPECT_TRUE(cancelled);
}

// ---- Resize ------------------------------------------------------------------------------------

struct ResizeCase {
  const char* name;
  uint8_t type;
  bool bootSector;   // a boot signature makes the 0x06 partition FAT
  bool lock;
  uint32_t wanted;
  KVRET result;
  uint32_t count;
  uint8_t typeAfter;
};

// An accepted size is cut to whole cylinders: P starts at cylinder 10, so 6 cylinders and 10
// sectors become 6, and a wish for 5 sectors becomes one full cylinder. The type follows the new
// size, hence 0x06 turns into 0x01. A refused resize, the unchanged size included, must leave both
// count and type alone.
TEST(MoveResize, PartitionsWithoutAResizerOfTheirOwnResizeThroughTheirEntry) {
  const ResizeCase cases[] = {
      {"an unlocked partition", 0x06, false, false, 6 * C, ERR_LOCK_VIOLATION, kPCount, 0x06},
      {"FAT resizes itself", 0x06, true, true, 6 * C, ERR_NOT_SUPPORTED_FOR_FS, kPCount, 0x06},
      {"unformatted, grown onto the cylinder grid and typed by its size", 0x06, false, true,
       6 * C + 10, KV_OK, 6 * C, 0x01},
      {"unformatted, never below its first cylinder", 0x06, false, true, 5, KV_OK, C, 0x01},
      {"unformatted, the same size", 0x06, false, true, kPCount, ERR_NO_CHANGE, kPCount, 0x06},
      {"a class without size rules", kUnknownType, false, true, 6 * C, ERR_NOT_SUPPORTED_FOR_FS,
       kPCount, kUnknownType},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TableImage table = TwoPartitions(c.type);
    if (c.bootSector) table.Signature(kPStart);
    Session session(table.MemoryDisk(), "");
    // The FAT partition is drive C:, which Windows would hold; here it does not run from it.
    platform::SetWindowsRunning(false);
    KVPARTITION* p = Session::At(kPStart);
    KVHANDLE handle = 0;
    // The lock is taken through this handle while kvResize gets just the partition, so kvResize
    // has to see the lock by way of the partition. Without it the answer is ERR_LOCK_VIOLATION.
    ASSERT_EQ(kvLogOpen(p, &handle), KV_OK);
    if (c.lock) {
      ASSERT_EQ(kvLogLock(handle), KV_OK);
    }
    uint32_t changed = 7;
    EXPECT_EQ(kvResize(p, c.wanted, 0, &changed), c.result);
    if (c.lock) kvLogUnlock(handle, 0);
    kvLogClose(handle);
    platform::SetWindowsRunning(true);
    const MBR_ENTRY entry = EntryOnDisk(session.Disk(), 0, 1);
    EXPECT_EQ(EntryCount(entry), c.count);
    EXPECT_EQ(entry.type, c.typeAfter);
    EXPECT_EQ(p->sectorCount, c.count);
  }
}

// Size picks the type first, then the position. 100000 sectors give 0x06 below cylinder 1024 but
// 0x0E when starting at cylinder 1100, and 5000000 give 0x0B or 0x07. 20000 sectors give 0x01 in
// both places.
TEST(MoveResize, AnUnformattedPartitionIsTypedByItsSizeAndWhereItEnds) {
  // 255 heads: cylinder 1024 lies at 16450560 sectors.
  constexpr uint32_t kBig = 16065;
  struct Case {
    uint32_t start, count;
    uint8_t type;
  };
  const Case cases[] = {
      {kBig, 20000, 0x01},      {kBig, 40000, 0x04},       {kBig, 100000, 0x06},
      {kBig, 5000000, 0x0B},    {1100 * kBig, 100000, 0x0E}, {1100 * kBig, 5000000, 0x07},
      {1100 * kBig, 20000, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.count));
    TableImage table(uint64_t{1500} * kBig);
    table.Primary(0, 0x11, c.start, c.count);   // hidden FAT12, unformatted
    Session session(table.MemoryDisk(), "/IPE");
    KVPARTITION* p = Session::At(c.start);
    ASSERT_NE(p, nullptr);
    // The type byte says FAT12, but there is no boot signature, so the partition counts as
    // unformatted. The test depends on that, since the typing by size is meant for this class.
    ASSERT_EQ(p->fsClass, FS_UNFORMATTED);
    ASSERT_EQ(UpdateUnformatted(p), KV_OK);
    // The partition starts out hidden and must stay so: the expected value is the hidden form of
    // the new type, in memory and in the table on disk alike.
    EXPECT_EQ(p->type, MakeHiddenType(c.type, true));
    EXPECT_EQ(EntryOnDisk(session.Disk(), 0, 0).type, MakeHiddenType(c.type, true));
  }
}

// ---- Copy refusals -----------------------------------------------------------------------------

TEST(MoveCopy, ASecondExtendedPartitionAndAFreeRegionTooSmallAreRefusedBeforeAnythingIsWritten) {
  // The free region at cylinder 30 is 10 cylinders long, just as long as the extended partition,
  // so the first refusal cannot come from a lack of room.
  TableImage table(uint64_t{kCylinders} * C, movedisk::kHeads, kSpt);
  table.Primary(0, kUnknownType, kSpt, 4 * C - kSpt)
      .Primary(1, 0x05, 20 * C, 10 * C)
      .Primary(2, kUnknownType, 6 * C, 10 * C);
  Session session(table.MemoryDisk());
  kvtest::DebugCapture log;
  EXPECT_EQ(kvCopyPartition(Session::At(20 * C), Session::FreeAt(30 * C), 0, 0),
            ERR_SECOND_EXTENDED);
  EXPECT_NE(log.text().find(
                "kvCopyPartition: Attempted to create a second extended partition\n"),
            std::string::npos);
  // 10 cylinders do not go into the 2 between the first two partitions.
  KVPARTITION* gap = Session::FreeAt(4 * C);
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ(kvCopyPartition(Session::At(6 * C), gap, 0, 0), ERR_COPY_NO_ROOM);
  EXPECT_NE(log.text().find("kvCopyPartition: Free space is too small to copy the partition\n"),
            std::string::npos);
  // Proving the lock rewrites sectors unchanged; nothing else reached the disk.
  for (const platform::WrittenSector& w : session.Disk().WriteLog()) {
    uint8_t now[512];
    uint32_t error = 0;
    ASSERT_TRUE(session.Disk().Read(w.lba, 1, now, error));
    EXPECT_EQ(std::memcmp(now, w.data.data(), 512), 0) << "sector " << w.lba;
  }
}

// ---- The serial number of a copy ---------------------------------------------------------------

struct SerialCase {
  const char* name;
  uint8_t fsClass;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sectors;   // relative sector, bytes
  // An empty list means that no sector at all may be written.
  std::vector<std::pair<uint32_t, uint32_t>> serialAt;              // relative sector, offset
};

// A boot sector with the signature and a few bytes set.
std::vector<uint8_t> Boot(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  std::vector<uint8_t> s(512, 0);
  s[510] = 0x55;
  s[511] = 0xAA;
  for (auto [offset, value] : bytes) s[offset] = value;
  return s;
}

// The file system class is passed in, not read from the disk, where P keeps its unknown type. The
// boot sectors supply the rest: byte 0x32 of a FAT32 boot sector names its backup, here sector 6,
// and the signature shows whether an NTFS backup is at the last sector or in the middle.
TEST(MoveCopy, TheSerialOfACopyGoesWhereItsFileSystemKeepsIt) {
  constexpr uint32_t kSerial = 0x12345678;
  const std::vector<uint8_t> fat16 = Boot({{0x16, 1}});
  const std::vector<uint8_t> fat32 = Boot({{0x16, 0}, {0x32, 6}});
  const std::vector<uint8_t> ntfs = Boot({});
  const SerialCase cases[] = {
      {"FAT16 at 39", FS_FAT, {{0, fat16}}, {{0, 39}}},
      {"FAT32 at 67, and in its backup boot sector", FS_FAT32, {{0, fat32}, {6, fat32}},
       {{0, 67}, {6, 67}}},
      {"NTFS at 72, and in the backup at the last sector", FS_NTFS,
       {{0, ntfs}, {kPCount - 1, ntfs}}, {{0, 72}, {kPCount - 1, 72}}},
      {"NTFS backup in the middle when the last sector is none", FS_NTFS,
       {{0, ntfs}, {kPCount / 2, ntfs}}, {{0, 72}, {kPCount / 2, 72}}},
      {"HPFS at 39", FS_HPFS, {{0, fat16}}, {{0, 39}}},
      {"ext2 keeps its own", FS_EXT2, {{0, fat16}}, {}},
      // A class whose row puts no serial anywhere gets none written (not FAT's place).
      {"swap: nothing", FS_LINUX_SWAP, {{0, fat16}}, {}},
      {"unformatted: nothing", FS_UNFORMATTED, {{0, fat16}}, {}},
      {"a class without a row: nothing", 0x42, {{0, fat16}}, {}},
  };
  for (const SerialCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(TwoPartitionDisk());
    for (const auto& [sector, bytes] : c.sectors) {
      uint32_t error = 0;
      ASSERT_TRUE(session.Disk().Write(kPStart + sector, 1, bytes.data(), error));
    }
    // The log is emptied after the boot sectors are put in place, so what it holds later comes
    // from opening the handle and writing the serial.
    session.Disk().ClearLogs();
    KVHANDLE handle = 0;
    ASSERT_EQ(kvLogOpen(Session::At(kPStart), &handle), KV_OK);
    EXPECT_EQ(kvWriteCopySerial(handle, kSerial, c.fsClass, kPCount), KV_OK);
    kvLogClose(handle);
    size_t changed = 0;
    for (const platform::WrittenSector& w : session.Disk().WriteLog()) {
      const uint32_t sector = static_cast<uint32_t>(w.lba - kPStart);
      bool expected = false;
      for (auto [at, offset] : c.serialAt) {
        if (at != sector) continue;
        expected = true;
        EXPECT_EQ(GetLe32(w.data.data() + offset), kSerial) << "sector " << sector;
        // An NTFS serial number has 8 bytes. The 32-bit serial fills the low half, and the high
        // half must read as zero.
        if (c.fsClass == FS_NTFS) {
          EXPECT_EQ(GetLe32(w.data.data() + offset + 4), 0u);
        }
      }
      EXPECT_TRUE(expected) << "sector " << sector << " written";
      ++changed;
    }
    // The loop above catches writes to wrong sectors; the count catches a missing one, such as a
    // backup boot sector left with the old serial.
    EXPECT_EQ(changed, c.serialAt.size());
  }
}

// ---- The check around a move -------------------------------------------------------------------

TEST(MoveCheck, AFileSystemTheEngineDoesNotUnderstandIsMarkedButNotChecked) {
  // The error code does not mean that nothing happened: PART_CONSISTENT is set all the same, so a
  // caller has to look at the flag as well as at the result.
  Session session(TwoPartitionDisk(), "");
  KVPARTITION* p = Session::At(kPStart);
  EXPECT_EQ(kvCheckBeforeMove(p), ERR_NOT_SUPPORTED_FOR_FS);
  EXPECT_NE(p->flags & PART_CONSISTENT, 0u);
}

}  // namespace

}  // namespace move_test
