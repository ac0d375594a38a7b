// The wizards' planners on hand-made drives: redistribution of free space, the new-partition
// planner, and the checks every plan passes before it is recorded.  Random cylinder-aligned
// tables (seeded) check the invariants: nothing overlaps, changed partitions end on cylinder
// boundaries inside the usable end, do-not-move and do-not-resize hold, no space is invented,
// every change is recorded, and what the model shows afterwards is exactly the preview.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/model/plan_machine.h"
#include "ui/model/vdrive.h"
#include "ui/model/vlayout.h"
#include "ui/model/vpartition.h"

// This file's names stay its own when test files are compiled together.
namespace layout_plan_test {

namespace {

using namespace model;
using modeltest::C;
using modeltest::PlanMachine;
using modeltest::LayoutSlot;
using modeltest::SlotsOf;
using Part = PlanMachine::Part;

// Positions and sizes are in sectors, and C is 255 * 63 = 16065 of them. In these tables a
// partition in cylinder 0 starts at T, and a logical one starts T past the cylinder where its room
// begins.
constexpr uint32_t T = 63;  // one track

// The used argument is in sectors, so 39 * C stands for 39 cylinders of data. Flags of 0 put no
// wizard restriction on the partition.
Part Ntfs(uint32_t start, uint32_t count, uint32_t used, int32_t flags = 0, uint32_t minimum = 0) {
  return {{start, count, 0x07, FS_NTFS}, used, flags, minimum};
}
Part Ext2(uint32_t start, uint32_t count, uint32_t used, int32_t flags = 0, uint32_t minimum = 0) {
  return {{start, count, 0x83, FS_EXT2}, used, flags, minimum};
}
// Gives the container alone. Its logicals follow it in the parts list as entries of their own.
Part Extended(uint32_t start, uint32_t count) { return {{start, count, 0x05, FS_EXTENDED}}; }
// The class FS_UNKNOWN matters more than the type byte: ExpectSound requires such a partition to
// keep its start even when no flag says so.
Part Other(uint32_t start, uint32_t count) { return {{start, count, 0xDA, FS_UNKNOWN}}; }
Part BootManager(uint32_t start, uint32_t count) { return {{start, count, 0x0A, FS_BOOT_MANAGER}}; }

// ---- Invariants ---------------------------------------------------------------------------

// What a drive must satisfy after a plan went through, against its partitions before.
void ExpectSound(PlanMachine& m, const std::vector<LayoutSlot>& before, const std::vector<Part>& parts) {
  VDrive& d = m.drive();
  const std::vector<LayoutSlot> after = SlotsOf(d);
  // Ends are summed in 64 bits so that start + size cannot wrap and hide an overlap.
  uint64_t prevEnd = 0, extStart = 0, extEnd = 0;
  for (const LayoutSlot& s : after) {
    // The container encloses its logicals, so it stays out of the overlap run. Its bounds are kept
    // for the logicals, which therefore have to come after it in the slot list.
    if (s.kind == KIND_EXTENDED) {
      extStart = s.start;
      extEnd = uint64_t{s.start} + s.size;
      EXPECT_GE(s.start, C) << s;
      continue;
    }
    // A logical partition needs the track in front of it for its own table sector, so its room
    // starts T earlier. One at 30 * C + 63 counts from 30 * C, which may be exactly where the
    // container starts.
    const uint64_t from = s.kind == KIND_LOGICAL ? s.start - T : s.start;
    EXPECT_GE(from, prevEnd) << "overlap at " << s;
    if (s.kind == KIND_LOGICAL) {
      EXPECT_GE(from, extStart) << s;
      EXPECT_LE(uint64_t{s.start} + s.size, extEnd) << s;
    }
    prevEnd = uint64_t{s.start} + s.size;
  }
  // Extended slots are left out of both sums because their logicals are already counted.
  uint64_t sizesBefore = 0, sizesAfter = 0;
  for (const LayoutSlot& s : before)
    if (s.kind != KIND_EXTENDED) sizesBefore += s.size;
  for (const LayoutSlot& s : after)
    if (s.kind != KIND_EXTENDED) sizesAfter += s.size;
  // The larger value is the limit, so a table that already held more than the usable sectors fails
  // only if its total grew.
  EXPECT_LE(sizesAfter, std::max<uint64_t>(d.GetUsableEnd(), sizesBefore)) << "space invented";
  for (size_t i = 0; i < before.size(); ++i) {
    const LayoutSlot& was = before[i];
    // Partitions are matched by id and not by position, because a new partition may have been
    // inserted between the old ones.
    const auto now = std::find_if(after.begin(), after.end(), [&](const LayoutSlot& s) { return s.id == was.id; });
    // This must be an ASSERT: the lines below dereference the iterator.
    ASSERT_NE(now, after.end()) << "partition gone: " << was;
    // Partitions left as they were are exempt from the checks below, so an odd end they had from
    // the start is no failure.
    if (now->start == was.start && now->size == was.size) continue;
    const uint64_t end = uint64_t{now->start} + now->size;
    // The absolute end is tested, not the size. A partition at T with 40 * C - T sectors ends at
    // 40 * C and passes.
    EXPECT_EQ(end % C, 0u) << *now;
    EXPECT_LE(end, d.GetUsableEnd()) << *now;
    EXPECT_TRUE(m.Recorded(was.id)) << "change not recorded: " << *now;
    // Relies on the slots taken before the plan having the same order and number as the parts the
    // machine was built from.
    const Part& part = parts[i];
    if ((part.flags & WIZ_NO_RESIZE) != 0) {
      EXPECT_EQ(now->size, was.size) << "do-not-resize " << *now;
    }
    // Only the start is held here; a partition that may not move may still change its size at the
    // end.
    if ((part.flags & WIZ_NO_MOVE) != 0 || part.rec.fsClass == FS_UNKNOWN) {
      EXPECT_EQ(now->start, was.start) << "do-not-move " << *now;
    }
  }
}

// A random cylinder-aligned table: up to three primaries and an extended partition with up
// to four logicals, gaps between them, some partitions fixed or limited by wizard flags.
struct RandomTable {
  // The parts are in disk order, with an extended partition directly before its logicals.
  uint32_t total = 0, usable = 0;
  std::vector<Part> parts;
};

RandomTable MakeRandomTable(std::mt19937& rng) {
  // Both bounds are inclusive. Each call advances the generator, so adding, removing or reordering
  // calls changes the tables that every seed produces.
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  RandomTable t;
  const uint32_t cylinders = pick(60, 700);
  t.total = cylinders * C;
  // One table in four has a usable end 1 to C - 1 sectors short of the disk's end, so that it
  // falls inside a cylinder.
  t.usable = pick(0, 3) == 0 ? t.total - pick(1, C - 1) : t.total;
  // The number of whole cylinders below the usable end: with 100 cylinders less 10 sectors it is
  // 99.
  const uint32_t last = t.usable / C;
  auto leaf = [&](uint32_t start, uint32_t count) {
    Part p;
    const uint32_t kind = pick(0, 9);
    using R = modeltest::FakeDisk::Rec;
    // Out of ten draws, four give NTFS, three ext2, two HPFS and one an unknown class. NTFS and
    // HPFS share type 0x07, so only the class tells them apart.
    p.rec = kind < 4 ? R{start, count, 0x07, FS_NTFS}
            : kind < 7 ? R{start, count, 0x83, FS_EXT2}
            : kind < 9 ? R{start, count, 0x07, FS_HPFS}
                       : R{start, count, 0xDA, FS_UNKNOWN};
    // The percentage includes 0 and 100, so empty and completely full partitions both occur.
    p.used = static_cast<uint32_t>(uint64_t{count} * pick(0, 100) / 100);
    const uint32_t f = pick(0, 9);
    // One in ten may not move, one in ten may not be resized, three in ten have a minimum size,
    // and half have no flag.
    p.flags = f == 0 ? WIZ_NO_MOVE : f == 1 ? WIZ_NO_RESIZE : f <= 4 ? WIZ_MIN_SIZE : 0;
    // The minimum is the used space plus a fifth plus up to four cylinders, capped at the present
    // size so that the table starts out valid. For 10 cylinders with 5 used and a draw of 2 it is
    // 6 + 2 = 8; with 9 used the cap gives 10.
    p.minimum = static_cast<uint32_t>(std::min<uint64_t>(count, uint64_t{p.used} * 6 / 5 + pick(0, 4) * C));
    return p;
  };
  uint32_t c = pick(0, 1) == 0 ? 0 : pick(1, 3);
  const uint32_t primaries = pick(0, 3);
  // The value 99 is beyond any loop index, so half the tables get no extended partition.
  const uint32_t extAt = pick(0, 1) == 0 ? 99 : pick(0, primaries);
  // Runs one round more than there are primaries, so that the extended partition can also come
  // after the last of them.
  for (uint32_t i = 0; i <= primaries; ++i) {
    if (i == extAt) {
      // An extended partition may not start in cylinder 0, which ExpectSound checks as well.
      const uint32_t start = std::max(c, 1u);
      uint32_t lc = start;
      std::vector<Part> logicals;
      for (uint32_t n = pick(0, 4); n > 0; --n) {
        lc += pick(0, 2) == 0 ? pick(1, 5) : 0;
        const uint32_t k = pick(2, 60);
        // Ends the logicals while at least two whole cylinders below the usable end are still left
        // over.
        if (lc + k + 1 >= last) break;
        // With lc = 10 and k = 5 this is 10 * C + 63 with 5 * C - 63 sectors: a track is left in
        // front and the end is exactly 15 * C.
        logicals.push_back(leaf(lc * C + T, k * C - T));
        lc += k;
      }
      // Half of the containers keep 1 to 6 free cylinders behind their last logical.
      const uint32_t end = lc + (pick(0, 1) == 0 ? pick(1, 6) : 0);
      // Leaves the outer loop: the container, the logicals collected for it and the remaining
      // primaries are dropped, while the parts already added stay.
      if (end >= last || end == start) break;
      t.parts.push_back(Extended(start * C, (end - start) * C));
      for (const Part& p : logicals) t.parts.push_back(p);
      c = end;
    }
    if (i == primaries) break;
    c += pick(0, 2) == 0 ? pick(1, 8) : 0;
    const uint32_t k = pick(2, 80);
    if (c + k + 1 >= last) break;
    // In cylinder 0 the first track is skipped and taken off the size, so the end still falls on a
    // cylinder boundary.
    t.parts.push_back(leaf(c == 0 ? T : c * C, c == 0 ? k * C - T : k * C));
    c += k;
  }
  return t;
}

// ---- Random tables ------------------------------------------------------------------------

constexpr int kRandomCases = 300;

// Takes the preview and the verdict of the checks first, then lets the drive carry out its own
// redistribution and compares. Both must be read beforehand, since Rebalance changes the model
// they are computed from.
TEST(LayoutPlanProperties, RedistributionOfRandomTablesIsSoundAndIsWhatThePreviewShowed) {
  int changed = 0;
  for (int seed = 1; seed <= kRandomCases; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(static_cast<uint32_t>(seed));
    const RandomTable t = MakeRandomTable(rng);
    PlanMachine m(t.total, t.usable, t.parts);
    const std::vector<LayoutSlot> before = SlotsOf(m.drive());
    VLayoutNode* plan = nullptr;
    int status = 0;
    // Planning must succeed for every table, also where nothing can be shared out.
    ASSERT_EQ(m.drive().PlanRebalance(&plan, &status), 1);
    // The slots are copied out because the plan belongs to the caller and is freed before the
    // comparison.
    const std::vector<LayoutSlot> preview = SlotsOf(plan);
    const KVRET valid = ValidateLayoutPlan(m.drive(), plan);
    VDrive::FreeLayout(plan);
    const int done = m.drive().Rebalance();
    if (done == 0) {
      // Only a plan the checks refuse may fail, and then nothing is recorded.
      EXPECT_NE(valid, KV_OK);
      // ERR_PLAN_STEP is what a plan gets for a lost partition or for two new ones, and the
      // planner's own plans must not be refused for that.
      EXPECT_NE(m.drive().GetPlanError(), ERR_PLAN_STEP);
      EXPECT_EQ(m.operations(), 0);
      EXPECT_EQ(SlotsOf(m.drive()), before);
      continue;
    }
    EXPECT_EQ(valid, KV_OK);
    EXPECT_EQ(SlotsOf(m.drive()), preview);
    ExpectSound(m, before, t.parts);
    if (m.operations() > 0) ++changed;
    // Stops at the first seed that fails, so the trace names one table to reproduce.
    if (HasFailure()) return;
  }
  // Without this the test would also pass if no table led to a change; more than 75 of the 300
  // must.
  EXPECT_GT(changed, kRandomCases / 4) << "the tables exercise the redistribution";
}

TEST(LayoutPlanProperties, PlannedCreatesOnRandomTablesAreSoundAndAreWhatThePreviewShowed) {
  int created = 0, moved = 0;
  const uint8_t types[] = {FST_FAT, FST_NTFS, FST_EXT2, FST_FAT32, FST_HPFS};
  for (int seed = 1; seed <= kRandomCases; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The factor is larger than the number of cases, so no generator seed here repeats one of the
    // redistribution test.
    std::mt19937 rng(static_cast<uint32_t>(seed) * 7919u);
    const RandomTable t = MakeRandomTable(rng);
    PlanMachine m(t.total, t.usable, t.parts);
    const std::vector<LayoutSlot> before = SlotsOf(m.drive());
    const uint8_t type = types[seed % 5];
    // Types repeat every 5 seeds and bootable every 4, so each pairing comes up once in 20 seeds.
    const int bootable = seed % 4 == 0 ? 1 : 0;
    uint32_t lo = 0, hi = 0, proposed = 0;
    // When no range is offered, even the smallest request must fail. The max avoids asking for a
    // size of zero.
    if (m.drive().GetNewPartitionRange(bootable, 0, type, 0, &lo, &hi, &proposed) == 0) {
      EXPECT_EQ(m.drive().CreateNewPartition(bootable, 0, type, 0, std::max(lo, 1u), "NEW"), 0);
      EXPECT_EQ(m.operations(), 0);
      continue;
    }
    EXPECT_LE(lo, proposed);
    EXPECT_LE(proposed, hi);
    // Every third seed takes the proposed size; the others spread over the range in tenths. Seed
    // 10 asks for hi, seed 11 for lo and seed 5 for the middle.
    const uint32_t size = seed % 3 == 0 ? proposed : lo + static_cast<uint32_t>(uint64_t{hi - lo} * (seed % 11) / 10);
    VLayoutNode* plan = nullptr;
    // A size inside the range may still be refused, but then the create must refuse it too and
    // leave the model untouched.
    if (m.drive().PreviewNewPartition(bootable, 0, type, 0, size, "NEW", &plan) == 0) {
      EXPECT_EQ(m.drive().CreateNewPartition(bootable, 0, type, 0, size, "NEW"), 0);
      EXPECT_EQ(m.operations(), 0);
      EXPECT_EQ(SlotsOf(m.drive()), before);
      continue;
    }
    const std::vector<LayoutSlot> preview = SlotsOf(plan);
    const KVRET valid = ValidateLayoutPlan(m.drive(), plan);
    VDrive::FreeLayout(plan);
    const int done = m.drive().CreateNewPartition(bootable, 0, type, 0, size, "NEW");
    SCOPED_TRACE("before " + ::testing::PrintToString(before) + "\npreview " + ::testing::PrintToString(preview) +
                 "\nsize " + std::to_string(size) + " type " + std::to_string(type) + " bootable " +
                 std::to_string(bootable));
    if (done == 0) {
      EXPECT_NE(valid, KV_OK);
      EXPECT_NE(m.drive().GetPlanError(), ERR_PLAN_STEP) << ::testing::PrintToString(SlotsOf(m.drive()));
      EXPECT_EQ(m.operations(), 0);
      EXPECT_EQ(SlotsOf(m.drive()), before);
      continue;
    }
    EXPECT_EQ(valid, KV_OK);
    // The new partition has its own identity in the model; everything else as previewed.
    std::vector<LayoutSlot> now = SlotsOf(m.drive()), shown = preview;
    // Slots in the preview that stand for no existing partition carry the id -1, so ids that were
    // not there before are set to the same value before comparing.
    for (LayoutSlot& s : now)
      if (std::none_of(before.begin(), before.end(), [&](const LayoutSlot& b) { return b.id == s.id; })) s.id = -1;
    EXPECT_EQ(now, shown);
    ExpectSound(m, before, t.parts);
    ++created;
    // Counts the creates that also recorded an operation on a partition that was there before.
    if (std::count_if(before.begin(), before.end(), [&](const LayoutSlot& b) { return m.Recorded(b.id); }) > 0) ++moved;
    if (HasFailure()) return;
  }
  EXPECT_GT(created, kRandomCases / 3);
  EXPECT_GT(moved, 0) << "some creates shrink or move partitions";
}

}  // namespace

namespace {

// ---- Tables of cases ------------------------------------------------------------------------

TEST(LayoutPlan, ClusterSizeForSize) {
  // The rows sit on both sides of the limits: 0x8000 still gives 2 sectors per cluster and 0x8001
  // gives 4, while 0x40000 already belongs to the next step. The cluster size is 2 to the power of
  // the index. From index 3 on, the target is 2048 sectors below the start of the step, as in
  // 0x40000 - 2048 = 260096.
  const struct {
    uint32_t sectors;
    int result;
    uint32_t spc, index, target;
  } cases[] = {
      {0, 0, 0, 0, 0},           {1, 1, 2, 1, 0},
      {0x8000, 1, 2, 1, 0},      {0x8001, 1, 4, 2, 0},
      {0x3FFFF, 1, 4, 2, 0},     {0x40000, 1, 8, 3, 260096},
      {0x80000, 1, 16, 4, 522240}, {0x100000, 1, 32, 5, 0xFF800},
      {0x3FFFFF, 1, 64, 6, 0x1FF800}, {0x400000, 1, 128, 7, 0x3FF800},
      {0xFFFFFFFF, 1, 128, 7, 0x3FF800},
  };
  for (const auto& c : cases) {
    uint32_t spc = 0, index = 0, target = 0;
    EXPECT_EQ(VDrive::ClusterSizeForSize(c.sectors, &spc, &index, &target), c.result) << c.sectors;
    EXPECT_EQ(spc, c.spc) << c.sectors;
    EXPECT_EQ(index, c.index) << c.sectors;
    EXPECT_EQ(target, c.target) << c.sectors;
  }
}

TEST(LayoutPlan, BalanceAnalysis) {
  // A result of 0 means the drive cannot be analysed, while 1 with level 0 means there is nothing
  // to gain. In the row of equal partitions the second one is T short of the disk's end, which
  // makes both exactly 50 * C - T.
  const struct {
    const char* name;
    std::vector<Part> parts;
    int result, level;
  } cases[] = {
      {"a boot manager after the first partition", {Ntfs(T, 10 * C - T, C), BootManager(10 * C, C)}, 0, 0},
      {"a boot manager first", {BootManager(T, C - T), Ntfs(C, 10 * C, C)}, 1, 3},
      {"two equal partitions, same use, no free space",
       {Ntfs(T, 50 * C - T, 20 * C), Ntfs(50 * C, 50 * C - T, 20 * C)}, 1, 0},
      {"one full, one empty", {Ntfs(T, 50 * C - T, 49 * C), Ntfs(50 * C, 50 * C, C)}, 1, 3},
      {"a small gain", {Ntfs(T, 50 * C - T, 25 * C), Ntfs(50 * C, 50 * C, 20 * C)}, 1, 2},
      {"nothing that shares", {Ext2(T, 50 * C - T, C)}, 1, 0},
      {"all do-not-resize", {Ntfs(T, 20 * C - T, C, WIZ_NO_RESIZE), Ntfs(20 * C, 20 * C, C, WIZ_NO_RESIZE)}, 1, 0},
      {"NetWare", {Ntfs(T, 20 * C - T, C), {{20 * C, 20 * C, 0x65, FS_NETWARE}}}, 1, 0},
      {"an empty drive", {}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanMachine m(100 * C, 100 * C, c.parts);
    // Starts at -1 so that the call has to write a level, even when it returns 0.
    int level = -1;
    EXPECT_EQ(m.drive().AnalyzeBalance(&level), c.result);
    EXPECT_EQ(level, c.level);
  }
}

// The drives where there is nothing to share or no way to share it: nothing is recorded,
// nothing divides by zero, and a new partition is offered only where room can be made.
TEST(LayoutPlan, DrivesWithoutRoomPlanNothing) {
  const struct {
    const char* name;
    std::vector<Part> parts;
    int range;  // GetNewPartitionRange's result
  } cases[] = {
      {"no free space, all do-not-resize",
       {Ntfs(T, 50 * C - T, C, WIZ_NO_RESIZE), Ntfs(50 * C, 50 * C, C, WIZ_NO_RESIZE)}, 0},
      {"one partition over the whole disk, full", {Ntfs(T, 100 * C - T, 100 * C - T)}, 0},
      {"one partition over the whole disk, nearly empty", {Ntfs(T, 100 * C - T, C)}, 1},
      {"no free space, partitions of type 0", {Other(T, 50 * C - T), Other(50 * C, 50 * C)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanMachine m(100 * C, 100 * C, c.parts);
    const std::vector<LayoutSlot> before = SlotsOf(m.drive());
    uint32_t lo = 0, hi = 0, proposed = 0;
    EXPECT_EQ(m.drive().GetNewPartitionRange(0, 0, FST_NTFS, 0, &lo, &hi, &proposed), c.range);
    if (c.range == 0) {
      VLayoutNode* plan = nullptr;
      EXPECT_EQ(m.drive().PreviewNewPartition(0, 0, FST_NTFS, 0, 10 * C, "", &plan), 0);
      // A refused preview must leave the caller's pointer null, so there is nothing to free.
      EXPECT_EQ(plan, nullptr);
      EXPECT_EQ(m.drive().CreateNewPartition(0, 0, FST_NTFS, 0, 10 * C, ""), 0);
    } else {
      EXPECT_GE(hi, lo);
      EXPECT_EQ(m.drive().CreateNewPartition(0, 0, FST_NTFS, 0, proposed, ""), 1);
    }
    if (c.range == 0) {
      EXPECT_EQ(m.operations(), 0);
    }
    int status = -1;
    VLayoutNode* plan = nullptr;
    ASSERT_EQ(m.drive().PlanRebalance(&plan, &status), 1);
    VDrive::FreeLayout(plan);
    if (c.range == 0) {
      // Having nothing to redistribute counts as success: the result is 1 with no operation
      // recorded.
      EXPECT_EQ(m.drive().Rebalance(), 1);
      EXPECT_EQ(m.operations(), 0);
      EXPECT_EQ(SlotsOf(m.drive()), before);
    }
  }
}

TEST(LayoutPlan, DoNotResizeKeepsItsSizeInThePlanAndInTheModel) {
  // The fixed partition is nearly full as well, so it is the flag that keeps it from growing. The
  // second one has 39 cylinders to spare, and 10 are free at the end.
  PlanMachine m(100 * C, 100 * C,
                {Ntfs(T, 40 * C - T, 39 * C, WIZ_NO_RESIZE), Ntfs(40 * C, 40 * C, C), Ntfs(80 * C, 10 * C, 9 * C)});
  VLayoutNode* plan = nullptr;
  int status = 0;
  ASSERT_EQ(m.drive().PlanRebalance(&plan, &status), 1);
  const std::vector<LayoutSlot> preview = SlotsOf(plan);
  VDrive::FreeLayout(plan);
  ASSERT_EQ(preview.size(), 3u);
  EXPECT_EQ(preview[0].size, 40 * C - T);
  EXPECT_LT(preview[1].size, 40 * C) << "the empty one gives";
  EXPECT_GT(preview[2].size, 10 * C) << "the full one receives";
  ASSERT_EQ(m.drive().Rebalance(), 1);
  EXPECT_EQ(SlotsOf(m.drive()), preview);
  // Neither its size nor its start changed, so no operation may name it.
  EXPECT_FALSE(m.Recorded(preview[0].id));
}

// A redistribution that shrinks one partition and grows and moves another records an operation
// for each, and the pending count is their number.
TEST(LayoutPlan, ThePendingCountOfARedistributionIsItsNumberOfOperations) {
  PlanMachine m(100 * C, 100 * C,
                {Ntfs(T, 40 * C - T, 39 * C, WIZ_NO_RESIZE), Ntfs(40 * C, 40 * C, C), Ntfs(80 * C, 10 * C, 9 * C)});
  ASSERT_EQ(m.drive().GetEngine()->GetPendingCount(), 0);
  ASSERT_EQ(m.drive().Rebalance(), 1);
  const std::vector<LayoutSlot> after = SlotsOf(m.drive());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_LT(after[1].size, 40 * C) << "the empty one gives";
  EXPECT_LT(after[2].start, 80 * C) << "the full one moves down";
  EXPECT_GT(after[2].size, 10 * C) << "and grows";
  // A lower limit, because one partition may need more than one operation; the next line compares
  // the exact number.
  EXPECT_GE(m.operations(), 2);
  EXPECT_EQ(m.drive().GetEngine()->GetPendingCount(), m.operations());
}

TEST(LayoutPlan, DoNotMoveStaysWhereItIsWhenACreateMakesRoom) {
  // Free space only behind the fixed partition; the room comes from the first one.
  PlanMachine m(100 * C, 100 * C, {Ntfs(T, 60 * C - T, 2 * C), Ntfs(60 * C, 40 * C, 39 * C, WIZ_NO_MOVE)});
  const std::vector<LayoutSlot> before = SlotsOf(m.drive());
  // The two partitions fill all 100 cylinders. Taking 20 from the first leaves it 40 * C - T and
  // opens 40 * C to 60 * C in front of the fixed one.
  ASSERT_EQ(m.drive().CreateNewPartition(0, 0, FST_EXT2, 0, 20 * C, "ROOM"), 1);
  const std::vector<LayoutSlot> after = SlotsOf(m.drive());
  // Not an exact count: a partition that is not bootable is made as a logical one, so an extended
  // slot may come with it.
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[0].start, T);
  EXPECT_EQ(after[0].size, 40 * C - T) << "shrunk by what the new one needs";
  EXPECT_EQ(after.back().start, 60 * C);
  EXPECT_EQ(after.back().size, 40 * C);
}

TEST(LayoutPlan, FourPrimariesOfferNoNewPartition) {
  // Sixty cylinders are free, but the partition table has only four entries, and without an
  // extended partition there is no place for a logical one.
  PlanMachine m(100 * C, 100 * C,
                {Ntfs(T, 10 * C - T, C), Ntfs(10 * C, 10 * C, C), Ntfs(20 * C, 10 * C, C), Ntfs(30 * C, 10 * C, C)});
  uint32_t lo = 0, hi = 0, proposed = 0;
  EXPECT_EQ(m.drive().GetNewPartitionRange(0, 0, FST_NTFS, 0, &lo, &hi, &proposed), 0);
  EXPECT_EQ(m.drive().CreateNewPartition(0, 0, FST_NTFS, 0, 10 * C, ""), 0);
  EXPECT_EQ(m.operations(), 0);
}

TEST(LayoutPlan, NewPartitionTableAndBootLimits) {
  // The container runs from 30 * C to 50 * C and its logical ends at 40 * C, which leaves 10
  // cylinders inside it. A bootable partition must be a primary one, and no table entry is left
  // for that.
  const std::vector<Part> threeAndExtended = {Ntfs(T, 10 * C - T, C), Ntfs(10 * C, 10 * C, C),
                                              Ntfs(20 * C, 10 * C, C), Extended(30 * C, 20 * C),
                                              Ntfs(30 * C + T, 10 * C - T, C)};
  // A latestEnd of 0 means the end is not checked. The last row passes boot code 1 without
  // bootable, which shows that the code limits only bootable partitions.
  const struct {
    const char* name;
    uint32_t cylinders;
    std::vector<Part> parts;
    int bootable, bootCode;
    uint32_t size;
    int result;
    uint32_t latestEnd;
  } cases[] = {
      {"three primaries and an extended one: a logical one", 100, threeAndExtended, 0, 0, 10 * C, 1, 0},
      {"three primaries and an extended one: no bootable one", 100, threeAndExtended, 1, 1, 10 * C, 0, 0},
      // Boot code 1 also keeps within 0xFFFF tracks (257 cylinders of 255 x 63).
      {"boot code 1, beyond 0xFFFF tracks", 1500, {}, 1, 1, 300 * C, 0, 0},
      {"boot code 1, within 0xFFFF tracks", 1500, {}, 1, 1, 200 * C, 1, 0xFFFF * T},
      {"boot code 4, beyond 1024 cylinders", 1500, {}, 1, 4, 1100 * C, 0, 0},
      {"boot code 4, within 1024 cylinders", 1500, {}, 1, 4, 1000 * C, 1, 1024 * C},
      {"boot code 2, beyond 1024 cylinders", 1500, {}, 1, 2, 1100 * C, 1, 1500 * C},
      {"not bootable, beyond 1024 cylinders", 1500, {}, 0, 1, 1100 * C, 1, 1500 * C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanMachine m(c.cylinders * C, c.cylinders * C, c.parts);
    EXPECT_EQ(m.drive().CreateNewPartition(c.bootable, 0, FST_NTFS, c.bootCode, c.size, ""), c.result);
    if (c.result == 0) {
      EXPECT_EQ(m.operations(), 0);
      continue;
    }
    // The new partition is the one that exists only in the model and is neither free space nor the
    // container that may have been made for it.
    const VPartition* made = nullptr;
    for (size_t i = 0; i < m.drive().GetPartitionCount(); ++i)
      if (m.drive().GetPartition(i)->IsModelOnly() && !m.drive().GetPartition(i)->IsFree() &&
          m.drive().GetPartition(i)->GetKind() != KIND_EXTENDED)
        made = m.drive().GetPartition(i);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetKind(), c.bootable ? KIND_PRIMARY : KIND_LOGICAL);
    if (c.latestEnd != 0) {
      EXPECT_LE(made->GetEnd(), c.latestEnd);
    }
  }
}

TEST(LayoutPlan, AFreeSpaceOfTheSizePlusOneCylinderIsUsedWhole) {
  // Free: 40C .. 61C (21 cylinders); a request of 20 cylinders takes all of it.
  PlanMachine m(100 * C, 100 * C, {Ntfs(T, 40 * C - T, 39 * C, WIZ_NO_RESIZE), Ntfs(61 * C, 39 * C, 38 * C, WIZ_NO_RESIZE)});
  VLayoutNode* plan = nullptr;
  // Bootable makes it a primary partition, which starts right at 40 * C without the leading track
  // of a logical one.
  ASSERT_EQ(m.drive().PreviewNewPartition(1, 0, FST_NTFS, 4, 20 * C, "", &plan), 1);
  const std::vector<LayoutSlot> preview = SlotsOf(plan);
  VDrive::FreeLayout(plan);
  ASSERT_EQ(preview.size(), 3u);
  EXPECT_EQ(preview[1].start, 40 * C);
  EXPECT_EQ(preview[1].size, 21 * C);
  ASSERT_EQ(m.drive().CreateNewPartition(1, 0, FST_NTFS, 4, 20 * C, ""), 1);
  EXPECT_EQ(SlotsOf(m.drive())[1].size, 21 * C);
}

// Plans broken by hand: each is refused with its reason before anything is recorded.
TEST(LayoutPlan, BrokenPlansAreRefused) {
  // Free space separates the partitions, so the plan's chain alternates between them: next->next
  // is the second partition and four steps lead to the third.
  const std::vector<Part> parts = {Ntfs(T, 20 * C - T, 10 * C), Ntfs(30 * C, 20 * C, C, WIZ_NO_MOVE),
                                   Ntfs(60 * C, 20 * C, C, WIZ_NO_RESIZE), Ntfs(85 * C, 10 * C, C)};
  // Each edit breaks one rule and keeps the others, so the expected code is unambiguous. For
  // example, 35 * C - T still ends on a cylinder but runs into the partition at 30 * C.
  const struct {
    const char* name;
    void (*edit)(VLayoutNode* first);
    KVRET expected;
  } cases[] = {
      {"unchanged", [](VLayoutNode*) {}, KV_OK},
      {"overlapping its neighbour", [](VLayoutNode* n) { n->size = 35 * C - T; }, ERR_PLAN_NO_ROOM},
      {"an end off its cylinder", [](VLayoutNode* n) { n->size = 15 * C; }, ERR_PLAN_NOT_ALIGNED},
      {"a start an edit cannot give", [](VLayoutNode* n) { n->start = 2 * C; n->size = 18 * C; }, ERR_PLAN_NOT_ALIGNED},
      {"below the measured minimum", [](VLayoutNode* n) { n->size = 5 * C - T; }, ERR_PLAN_TOO_SMALL},
      {"do-not-move moved", [](VLayoutNode* n) { n->next->next->start = 21 * C; }, ERR_PLAN_LOCKED},
      {"do-not-resize resized", [](VLayoutNode* n) { n->next->next->next->next->size = 21 * C; }, ERR_PLAN_LOCKED},
      {"beyond the usable end",
       [](VLayoutNode* n) {
         // The chain can end in a free node, so this steps back to the last real partition. With
         // 15 cylinders from 85 * C it ends at 100 * C, inside the disk but past the usable end of
         // 96 * C.
         VLayoutNode* last = VLayoutNode::Last(n);
         while (last->IsFree()) last = last->prev;
         last->size = 15 * C;
       },
       ERR_PLAN_NO_ROOM},
      {"a partition left out",
       [](VLayoutNode* n) { VLayoutNode* gone = n->next->next; gone->Unlink(); delete gone; }, ERR_PLAN_STEP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanMachine m(100 * C, 96 * C, parts);
    // The copy belongs to the test. FreeLayout releases what is still linked, so an edit that
    // unlinks a node has to delete it itself.
    VLayoutNode* chain = m.drive().CopyLayout();
    c.edit(chain);
    EXPECT_EQ(ValidateLayoutPlan(m.drive(), chain), c.expected);
    VDrive::FreeLayout(chain);
    EXPECT_EQ(m.operations(), 0);
  }
  // Five table entries.
  PlanMachine m(100 * C, 100 * C, {Ntfs(T, 10 * C - T, C), Ntfs(10 * C, 10 * C, C), Ntfs(20 * C, 10 * C, C)});
  VLayoutNode* chain = m.drive().CopyLayout();
  // Both lie in free space and end on cylinder boundaries, so it is their number that gets the
  // plan refused.
  for (uint32_t at : {40u, 60u}) {
    auto* extra = new VLayoutNode;
    extra->Init();
    extra->kind = KIND_PRIMARY;
    extra->type = FST_NTFS;
    extra->start = at * C;
    extra->size = 10 * C;
    // Once inserted, the node is released together with the chain.
    VLayoutNode::Last(chain)->InsertAfter(extra);
  }
  EXPECT_EQ(ValidateLayoutPlan(m.drive(), chain), ERR_PLAN_STEP) << "two new partitions";
  VDrive::FreeLayout(chain);
}

TEST(LayoutPlan, PruneDropsEmptyNodesAndFreeNodesBelowACylinder) {
  // The gap between the partitions is 5 tracks, well under the 255 of a cylinder, and goes; the 80
  // cylinders from 20 * C on stay as the one free node.
  PlanMachine m(100 * C, 100 * C, {Ntfs(T, 10 * C - T, C), Ntfs(10 * C + 5 * T, 10 * C - 5 * T, C)});
  VLayoutNode* chain = m.drive().CopyLayout();
  // Continue with the returned head, since pruning may drop the node that was first.
  chain = m.drive().PruneLayout(chain);
  std::vector<uint8_t> types;
  for (VLayoutNode* n = chain; n != nullptr; n = n->next) types.push_back(n->type);
  EXPECT_EQ(types, (std::vector<uint8_t>{FST_NTFS, FST_NTFS, FST_FREE}));
  VDrive::FreeLayout(chain);
}

}  // namespace

}  // namespace layout_plan_test
