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

#include "model/plan_machine.h"
#include "ui/model/vdrive.h"
#include "ui/model/vlayout.h"
#include "ui/model/vpartition.h"

namespace {

using namespace model;
using modeltest::C;
using modeltest::PlanMachine;
using modeltest::Slot;
using modeltest::SlotsOf;
using Part = PlanMachine::Part;

constexpr uint32_t T = 63;  // one track

Part Ntfs(uint32_t start, uint32_t count, uint32_t used, int32_t flags = 0, uint32_t minimum = 0) {
  return {{start, count, 0x07, FS_NTFS}, used, flags, minimum};
}
Part Ext2(uint32_t start, uint32_t count, uint32_t used, int32_t flags = 0, uint32_t minimum = 0) {
  return {{start, count, 0x83, FS_EXT2}, used, flags, minimum};
}
Part Extended(uint32_t start, uint32_t count) { return {{start, count, 0x05, FS_EXTENDED}}; }
Part Other(uint32_t start, uint32_t count) { return {{start, count, 0xDA, FS_UNKNOWN}}; }
Part BootManager(uint32_t start, uint32_t count) { return {{start, count, 0x0A, FS_BOOT_MANAGER}}; }

// ---- Invariants ---------------------------------------------------------------------------

// What a drive must satisfy after a plan went through, against its partitions before.
void ExpectSound(PlanMachine& m, const std::vector<Slot>& before, const std::vector<Part>& parts) {
  VDrive& d = m.drive();
  const std::vector<Slot> after = SlotsOf(d);
  uint64_t prevEnd = 0, extStart = 0, extEnd = 0;
  for (const Slot& s : after) {
    if (s.kind == KIND_EXTENDED) {
      extStart = s.start;
      extEnd = uint64_t{s.start} + s.size;
      EXPECT_GE(s.start, C) << s;
      continue;
    }
    const uint64_t from = s.kind == KIND_LOGICAL ? s.start - T : s.start;
    EXPECT_GE(from, prevEnd) << "overlap at " << s;
    if (s.kind == KIND_LOGICAL) {
      EXPECT_GE(from, extStart) << s;
      EXPECT_LE(uint64_t{s.start} + s.size, extEnd) << s;
    }
    prevEnd = uint64_t{s.start} + s.size;
  }
  uint64_t sizesBefore = 0, sizesAfter = 0;
  for (const Slot& s : before)
    if (s.kind != KIND_EXTENDED) sizesBefore += s.size;
  for (const Slot& s : after)
    if (s.kind != KIND_EXTENDED) sizesAfter += s.size;
  EXPECT_LE(sizesAfter, std::max<uint64_t>(d.GetUsableEnd(), sizesBefore)) << "space invented";
  for (size_t i = 0; i < before.size(); ++i) {
    const Slot& was = before[i];
    const auto now = std::find_if(after.begin(), after.end(), [&](const Slot& s) { return s.id == was.id; });
    ASSERT_NE(now, after.end()) << "partition gone: " << was;
    if (now->start == was.start && now->size == was.size) continue;
    const uint64_t end = uint64_t{now->start} + now->size;
    EXPECT_EQ(end % C, 0u) << *now;
    EXPECT_LE(end, d.GetUsableEnd()) << *now;
    EXPECT_TRUE(m.Recorded(was.id)) << "change not recorded: " << *now;
    const Part& part = parts[i];
    if ((part.flags & WIZ_NO_RESIZE) != 0) {
      EXPECT_EQ(now->size, was.size) << "do-not-resize " << *now;
    }
    if ((part.flags & WIZ_NO_MOVE) != 0 || part.rec.fsClass == FS_UNKNOWN) {
      EXPECT_EQ(now->start, was.start) << "do-not-move " << *now;
    }
  }
}

// A random cylinder-aligned table: up to three primaries and an extended partition with up
// to four logicals, gaps between them, some partitions fixed or limited by wizard flags.
struct RandomTable {
  uint32_t total = 0, usable = 0;
  std::vector<Part> parts;
};

RandomTable MakeRandomTable(std::mt19937& rng) {
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  RandomTable t;
  const uint32_t cylinders = pick(60, 700);
  t.total = cylinders * C;
  t.usable = pick(0, 3) == 0 ? t.total - pick(1, C - 1) : t.total;
  const uint32_t last = t.usable / C;
  auto leaf = [&](uint32_t start, uint32_t count) {
    Part p;
    const uint32_t kind = pick(0, 9);
    using R = modeltest::FakeDisk::Rec;
    p.rec = kind < 4 ? R{start, count, 0x07, FS_NTFS}
            : kind < 7 ? R{start, count, 0x83, FS_EXT2}
            : kind < 9 ? R{start, count, 0x07, FS_HPFS}
                       : R{start, count, 0xDA, FS_UNKNOWN};
    p.used = static_cast<uint32_t>(uint64_t{count} * pick(0, 100) / 100);
    const uint32_t f = pick(0, 9);
    p.flags = f == 0 ? WIZ_NO_MOVE : f == 1 ? WIZ_NO_RESIZE : f <= 4 ? WIZ_MIN_SIZE : 0;
    p.minimum = static_cast<uint32_t>(std::min<uint64_t>(count, uint64_t{p.used} * 6 / 5 + pick(0, 4) * C));
    return p;
  };
  uint32_t c = pick(0, 1) == 0 ? 0 : pick(1, 3);
  const uint32_t primaries = pick(0, 3);
  const uint32_t extAt = pick(0, 1) == 0 ? 99 : pick(0, primaries);
  for (uint32_t i = 0; i <= primaries; ++i) {
    if (i == extAt) {
      const uint32_t start = std::max(c, 1u);
      uint32_t lc = start;
      std::vector<Part> logicals;
      for (uint32_t n = pick(0, 4); n > 0; --n) {
        lc += pick(0, 2) == 0 ? pick(1, 5) : 0;
        const uint32_t k = pick(2, 60);
        if (lc + k + 1 >= last) break;
        logicals.push_back(leaf(lc * C + T, k * C - T));
        lc += k;
      }
      const uint32_t end = lc + (pick(0, 1) == 0 ? pick(1, 6) : 0);
      if (end >= last || end == start) break;
      t.parts.push_back(Extended(start * C, (end - start) * C));
      for (const Part& p : logicals) t.parts.push_back(p);
      c = end;
    }
    if (i == primaries) break;
    c += pick(0, 2) == 0 ? pick(1, 8) : 0;
    const uint32_t k = pick(2, 80);
    if (c + k + 1 >= last) break;
    t.parts.push_back(leaf(c == 0 ? T : c * C, c == 0 ? k * C - T : k * C));
    c += k;
  }
  return t;
}

// ---- Random tables ------------------------------------------------------------------------

constexpr int kRandomCases = 300;

TEST(LayoutPlanProperties, RedistributionOfRandomTablesIsSoundAndIsWhatThePreviewShowed) {
  int changed = 0;
  for (int seed = 1; seed <= kRandomCases; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(static_cast<uint32_t>(seed));
    const RandomTable t = MakeRandomTable(rng);
    PlanMachine m(t.total, t.usable, t.parts);
    const std::vector<Slot> before = SlotsOf(m.drive());
    VLayoutNode* plan = nullptr;
    int status = 0;
    ASSERT_EQ(m.drive().PlanRebalance(&plan, &status), 1);
    const std::vector<Slot> preview = SlotsOf(plan);
    const KVRET valid = ValidateLayoutPlan(m.drive(), plan);
    VDrive::FreeLayout(plan);
    const int done = m.drive().Rebalance();
    if (done == 0) {
      // Only a plan the checks refuse may fail, and then nothing is recorded.
      EXPECT_NE(valid, KV_OK);
      EXPECT_NE(m.drive().GetPlanError(), ERR_PLAN_STEP);
      EXPECT_EQ(m.operations(), 0);
      EXPECT_EQ(SlotsOf(m.drive()), before);
      continue;
    }
    EXPECT_EQ(valid, KV_OK);
    EXPECT_EQ(SlotsOf(m.drive()), preview);
    ExpectSound(m, before, t.parts);
    if (m.operations() > 0) ++changed;
    if (HasFailure()) return;
  }
  EXPECT_GT(changed, kRandomCases / 4) << "the tables exercise the redistribution";
}

TEST(LayoutPlanProperties, PlannedCreatesOnRandomTablesAreSoundAndAreWhatThePreviewShowed) {
  int created = 0, moved = 0;
  const uint8_t types[] = {FST_FAT, FST_NTFS, FST_EXT2, FST_FAT32, FST_HPFS};
  for (int seed = 1; seed <= kRandomCases; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(static_cast<uint32_t>(seed) * 7919u);
    const RandomTable t = MakeRandomTable(rng);
    PlanMachine m(t.total, t.usable, t.parts);
    const std::vector<Slot> before = SlotsOf(m.drive());
    const uint8_t type = types[seed % 5];
    const int bootable = seed % 4 == 0 ? 1 : 0;
    uint32_t lo = 0, hi = 0, proposed = 0;
    if (m.drive().GetNewPartitionRange(bootable, 0, type, 0, &lo, &hi, &proposed) == 0) {
      EXPECT_EQ(m.drive().CreateNewPartition(bootable, 0, type, 0, std::max(lo, 1u), "NEW"), 0);
      EXPECT_EQ(m.operations(), 0);
      continue;
    }
    EXPECT_LE(lo, proposed);
    EXPECT_LE(proposed, hi);
    const uint32_t size = seed % 3 == 0 ? proposed : lo + static_cast<uint32_t>(uint64_t{hi - lo} * (seed % 11) / 10);
    VLayoutNode* plan = nullptr;
    if (m.drive().PreviewNewPartition(bootable, 0, type, 0, size, "NEW", &plan) == 0) {
      EXPECT_EQ(m.drive().CreateNewPartition(bootable, 0, type, 0, size, "NEW"), 0);
      EXPECT_EQ(m.operations(), 0);
      EXPECT_EQ(SlotsOf(m.drive()), before);
      continue;
    }
    const std::vector<Slot> preview = SlotsOf(plan);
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
    std::vector<Slot> now = SlotsOf(m.drive()), shown = preview;
    for (Slot& s : now)
      if (std::none_of(before.begin(), before.end(), [&](const Slot& b) { return b.id == s.id; })) s.id = -1;
    EXPECT_EQ(now, shown);
    ExpectSound(m, before, t.parts);
    ++created;
    if (std::count_if(before.begin(), before.end(), [&](const Slot& b) { return m.Recorded(b.id); }) > 0) ++moved;
    if (HasFailure()) return;
  }
  EXPECT_GT(created, kRandomCases / 3);
  EXPECT_GT(moved, 0) << "some creates shrink or move partitions";
}

}  // namespace
