// Aligning the data for a cluster-size increase (engine/fat/fatalign.cpp): the group offset
// that keeps the most pieces in place, the relocation plan that puts every chain's i-th cluster
// at slot i mod ratio of a group, and the check that a volume is so aligned.  Plans are carried
// out in memory as the executor would (and checked against the executor's rules for a map),
// and once on a fragmented FAT16 volume made by mkfs.fat and filled with mtools, by the
// executor itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/fat/kvfat.h"
#include "engine/fat/mover.h"
#include "engine/fatfile_fixture.h"
#include "engine/kvmem.h"

// This file's names stay its own when test files are compiled together.
namespace fat_align_test {

namespace {

using fatfixture::Contents;
using fatfixture::FatDisk;
using fatfixture::FatSession;
using fatfixture::MakeHostFile;
using fatfixture::Q;
using fatfixture::Sh;
using fatimages::MkfsCase;

using Chain = std::vector<uint32_t>;

bool IsUsed(uint32_t e) { return e > FAT_ENTRY_RESERVED && e != FAT_ENTRY_BAD; }
bool IsFree(uint32_t e) { return e == FAT_ENTRY_FREE || e == FAT_ENTRY_RESERVED; }

// A FAT16 description of `clusters` one-sector clusters, all free, taken over by a volume on no
// partition: the planner needs only the FAT in memory.
class MemoryVolume {
 public:
  explicit MemoryVolume(uint32_t clusters) : volume_(nullptr) {
    auto* v = new FAT_VARS;
    v->fatType = FAT_TYPE_16;
    v->bytesPerSector = 512;
    v->sectorsPerCluster = 1;
    v->clusterCount = clusters;
    const uint32_t bytes = ((clusters + 2) * 2 + 511) / 512 * 512;
    v->sectorsPerFat = bytes / 512;
    uint8_t* raw = nullptr;
    EXPECT_EQ(kvGetMemory(static_cast<int32_t>(bytes), &raw), KV_OK);
    std::memset(raw, 0, bytes);
    EXPECT_EQ(v->DecodeFat(raw, bytes, clusters + 2, FAT_TYPE_16), KV_OK);
    EXPECT_EQ(volume_.AdoptFatVars(v), KV_OK);
  }
  FAT_VOLUME& volume() { return volume_; }
  FAT_VARS& vars() { return *volume_.Vars(); }
  uint32_t last() { return vars().LastCluster(); }
  // Links the clusters in this order, the last with an end value.
  void Link(const Chain& chain) {
    for (size_t i = 0; i < chain.size(); ++i)
      vars().Set(chain[i], i + 1 < chain.size() ? chain[i + 1] : FAT_ENTRY_EOC);
  }
  void Bad(uint32_t cluster) { vars().Set(cluster, FAT_ENTRY_BAD); }
  std::vector<uint32_t> NewMap() { return std::vector<uint32_t>(last() + 1, 0); }
  KVRET Plan(std::vector<uint32_t>& map, uint32_t r, uint32_t k, uint32_t first,
             uint32_t lastUsable) {
    return volume_.PlanAlignment(map.data(), r, k, first, lastUsable);
  }

 private:
  FAT_VOLUME volume_;
};

// The chains of a FAT without cross-links or loops, from their heads in cluster order.
std::vector<Chain> Chains(const FAT_VARS& v) {
  std::vector<uint8_t> linked(v.LastCluster() + 1, 0);
  for (uint32_t c = 2; c <= v.LastCluster(); ++c)
    if (v.IsCluster(v.Get(c))) linked[v.Get(c)] = 1;
  std::vector<Chain> out;
  for (uint32_t c = 2; c <= v.LastCluster(); ++c) {
    if (!IsUsed(v.Get(c)) || linked[c]) continue;
    Chain chain;
    for (uint32_t d = c; v.IsCluster(d) && chain.size() <= v.clusterCount; d = v.Get(d))
      chain.push_back(d);
    out.push_back(chain);
  }
  return out;
}

// EXECUTOR_FAT::CheckMap's rules: destinations are clusters, distinct, not the source, free
// (or the placeholder) unless moved themselves; sources are in use.
::testing::AssertionResult ExecutorAccepts(const FAT_VARS& v, const std::vector<uint32_t>& map) {
  std::vector<uint8_t> taken(v.entryCount, 0);
  for (uint32_t c = 2; c <= v.LastCluster(); ++c) {
    const uint32_t d = map[c];
    if (d == 0) continue;
    if (!v.IsCluster(d) || d == c || taken[d])
      return ::testing::AssertionFailure() << c << " -> " << d << ": destination";
    taken[d] = 1;
    if (!IsFree(v.Get(d)) && map[d] == 0)
      return ::testing::AssertionFailure() << c << " -> " << d << ": occupied and not moved";
    if (!IsUsed(v.Get(c)))
      return ::testing::AssertionFailure() << c << " -> " << d << ": source not in use";
  }
  return ::testing::AssertionSuccess();
}

// What the executor leaves: each destination with its source's link, every link to a moved
// cluster following it, the sources freed.  Returns which original cluster's data each cluster
// holds afterwards (0: none moved there and none stayed).
std::vector<uint32_t> Apply(FAT_VARS& v, const std::vector<uint32_t>& map) {
  const uint32_t last = v.LastCluster();
  const std::vector<uint32_t> old(v.entries, v.entries + v.entryCount);
  auto follow = [&](uint32_t e) { return v.IsCluster(e) && map[e] != 0 ? map[e] : e; };
  std::vector<uint32_t> holds(last + 1, 0);
  for (uint32_t c = 2; c <= last; ++c) {
    if (map[c] != 0) continue;
    v.Set(c, follow(old[c]));
    if (IsUsed(old[c])) holds[c] = c;
  }
  for (uint32_t c = 2; c <= last; ++c)
    if (map[c] != 0) v.Set(c, FAT_ENTRY_FREE);
  for (uint32_t c = 2; c <= last; ++c) {
    if (map[c] == 0) continue;
    v.Set(map[c], follow(old[c]));
    holds[map[c]] = c;
  }
  return holds;
}

// Plans, checks the map against the executor's rules, carries it out in memory and checks that
// every chain reads the same data in the same order and that the volume verifies.
void PlanApplyVerify(MemoryVolume& m, uint32_t r, uint32_t k, uint32_t first, uint32_t last) {
  FAT_VARS& v = m.vars();
  const std::vector<Chain> before = Chains(v);
  std::vector<uint32_t> map = m.NewMap();
  ASSERT_EQ(m.Plan(map, r, k, first, last), KV_OK);
  ASSERT_TRUE(ExecutorAccepts(v, map));
  const std::vector<uint32_t> holds = Apply(v, map);
  const std::vector<Chain> after = Chains(v);
  ASSERT_EQ(after.size(), before.size());
  std::map<uint32_t, Chain> byHead;
  for (const Chain& chain : after) {
    Chain data;
    for (uint32_t c : chain) data.push_back(holds[c]);
    byHead[data.front()] = data;
  }
  for (const Chain& chain : before) EXPECT_EQ(byHead[chain.front()], chain);
  EXPECT_TRUE(m.volume().VerifyAlignment(r, k, first, last));
}

// ---- The offset ------------------------------------------------------------------------------

TEST(ChooseAlignmentOffset, TheOffsetKeepingTheMostClustersInPlaceWins) {
  MemoryVolume m(200);
  // With ratio 4 a chain piece starting at d would keep its group under offset (d - 2) mod 4.
  m.Link({11, 12, 13, 14, 15, 16, 17, 18});              // offset 1: two whole pieces, 8
  m.Link({31, 32, 33, 34});                              // offset 1: 4 more
  m.Link({40, 41, 42, 43});                              // offset 2: 4
  m.Link({60, 90, 61, 100});                             // offset 2: only its first, 1
  m.Link({70, 71, 72, 73, 74, 75, 76, 77, 78});          // offset 0: 4 + 4 + 1
  EXPECT_EQ(m.volume().ChooseAlignmentOffset(4), 1u);
  // A piece continuing in place only at some of its links counts those (offset 0: 1 + 2 + 9).
  m.Link({110, 150, 112, 113});
  EXPECT_EQ(m.volume().ChooseAlignmentOffset(4), 0u);
}

TEST(ChooseAlignmentOffset, PiecesAreCountedFromTheHeadInStepsOfTheRatio) {
  MemoryVolume m(300);
  // Pieces 100 200 201 202 (offset 2, only its first in place) and 203 .. 206 (offset 1, all
  // four).  Counted from 200 on, 200 .. 203 would have given offset 2 four.
  m.Link({100, 200, 201, 202, 203, 204, 205, 206});
  EXPECT_EQ(m.volume().ChooseAlignmentOffset(4), 1u);
  // Ratio 8: one piece, from 100 (offset 2).
  EXPECT_EQ(m.volume().ChooseAlignmentOffset(8), 2u);
}

TEST(ChooseAlignmentOffset, TiesGoToTheLowestAndNothingCountedGivesZero) {
  {
    MemoryVolume m(200);
    EXPECT_EQ(m.volume().ChooseAlignmentOffset(4), 0u);
    m.Link({11, 12, 13, 14});   // offset 1
    m.Link({24, 25, 26, 27});   // offset 2
    EXPECT_EQ(m.volume().ChooseAlignmentOffset(4), 1u);
  }
  {
    // A group that would run past the last cluster (201) counts for nothing.
    MemoryVolume m(200);
    m.Link({199, 200, 201});
    EXPECT_EQ(m.volume().ChooseAlignmentOffset(4), 0u);
    m.Link({195, 196, 197, 198});   // offset 1, inside
    EXPECT_EQ(m.volume().ChooseAlignmentOffset(4), 1u);
  }
}

TEST(ChooseAlignmentOffset, LoopsAndBadClustersEndTheWalk) {
  MemoryVolume m(100);
  // A chain looping back into itself, a loop without a head, a chain into a bad cluster.
  m.Link({11, 12, 13});
  m.vars().Set(13, 12);
  m.Link({30, 31, 32});
  m.vars().Set(32, 30);
  m.Link({50, 51});
  m.vars().Set(51, 52);
  m.Bad(52);
  EXPECT_EQ(m.volume().ChooseAlignmentOffset(4), 1u);   // 11 .. 13 at offset 1, 50 .. 51 at 0
  EXPECT_EQ(m.volume().ChooseAlignmentOffset(1), 0u);
}

// ---- The plan ---------------------------------------------------------------------------------

TEST(PlanAlignment, PiecesStartingAFreeGroupKeepItAndTheRestTakeTheLowestFreeGroups) {
  MemoryVolume m(100);
  const uint32_t r = 4, k = 0;   // groups 2..5, 6..9, 10..13, ...
  m.Link({2, 3, 4, 5, 6, 7});    // in place, the short last piece too
  m.Link({10, 12, 11, 13});      // keeps group 10 .. 13: 12 and 11 change places
  m.Link({31, 40, 41});          // 31 starts no group: goes to the lowest free group, 14
  m.Link({50, 51, 52, 53, 54});  // 50 is slot 0 of group 50 .. 53; 54 (slot 0 of 54 .. 57)
                                 // keeps its group as the start of the second piece
  std::vector<uint32_t> map = m.NewMap();
  ASSERT_EQ(m.Plan(map, r, k, 2, m.last()), KV_OK);
  std::map<uint32_t, uint32_t> moves;
  for (uint32_t c = 0; c < map.size(); ++c)
    if (map[c] != 0) moves[c] = map[c];
  const std::map<uint32_t, uint32_t> expected{{12, 11}, {11, 12}, {31, 14}, {40, 15}, {41, 16}};
  EXPECT_EQ(moves, expected);
  PlanApplyVerify(m, r, k, 2, m.last());
}

TEST(PlanAlignment, AnAlignedVolumeNeedsNoMove) {
  MemoryVolume m(100);
  m.Link({5, 6, 7, 8, 13, 14});   // ratio 4, offset 3: groups 5..8, 9..12, 13..16
  m.Link({9, 10});
  m.Bad(17);
  m.Bad(20);                      // group 17 .. 20: bad and free only
  EXPECT_TRUE(m.volume().VerifyAlignment(4, 3, 5, m.last()));
  std::vector<uint32_t> map = m.NewMap();
  ASSERT_EQ(m.Plan(map, 4, 3, 5, m.last()), KV_OK);
  EXPECT_EQ(std::count(map.begin(), map.end(), 0u), static_cast<long>(map.size()));
}

TEST(PlanAlignment, TheLeadInBelowTheFirstUsableClusterAndPastTheLastAreEmptied) {
  MemoryVolume m(100);
  const uint32_t r = 4, k = 2;   // lead-in 2, 3; groups 4..7, 8..11, ...; last group 96..99;
                                 // tail 100, 101
  m.Link({2, 3, 4, 5, 6});       // lead-in, then a group below the first usable cluster
  m.Link({22, 23, 24, 25});      // group 20..23 straddles the first usable cluster 22
  m.Link({40, 41, 42, 43});      // a group that stays
  m.Link({92, 93, 94, 95});      // after the last usable cluster 90
  m.Link({100, 101});            // the tail, in no group
  m.vars().Set(30, 31);          // a loop no head reaches
  m.vars().Set(31, 30);
  std::vector<uint32_t> map = m.NewMap();
  ASSERT_EQ(m.Plan(map, r, k, 22, 90), KV_OK);
  EXPECT_EQ(map[40], 0u);
  for (uint32_t c = 2; c < 24; ++c) EXPECT_TRUE(IsFree(m.vars().Get(c)) || map[c] >= 24) << c;
  for (uint32_t c = 91; c <= m.last(); ++c)
    EXPECT_TRUE(IsFree(m.vars().Get(c)) || (map[c] >= 24 && map[c] <= 87)) << c;
  EXPECT_TRUE(ExecutorAccepts(m.vars(), map));
  // The loop moves like any chain; a volume with one never verifies.
  Apply(m.vars(), map);
  EXPECT_FALSE(m.volume().VerifyAlignment(r, k, 22, 90));
  m.vars().Set(map[30] ? map[30] : 30, FAT_ENTRY_FREE);
  m.vars().Set(map[31] ? map[31] : 31, FAT_ENTRY_FREE);
  EXPECT_TRUE(m.volume().VerifyAlignment(r, k, 22, 90));
}

TEST(PlanAlignment, ABadClusterBelowTheFirstUsableClusterOrInTheLeadInIsRefused) {
  {
    MemoryVolume m(100);
    m.Bad(9);
    std::vector<uint32_t> map = m.NewMap();
    EXPECT_EQ(m.Plan(map, 4, 0, 10, m.last()), ERR_FAT_BAD_SYSTEM_AREA);
    EXPECT_FALSE(m.volume().VerifyAlignment(4, 0, 10, m.last()));
    EXPECT_EQ(m.Plan(map, 4, 0, 9, m.last()), KV_OK) << "9 is usable, its group blocked";
    EXPECT_TRUE(m.volume().VerifyAlignment(4, 0, 9, m.last()));
  }
  {
    MemoryVolume m(100);
    m.Bad(3);   // offset 2: clusters 2 and 3 lie before the first group
    std::vector<uint32_t> map = m.NewMap();
    EXPECT_EQ(m.Plan(map, 4, 2, 2, m.last()), ERR_FAT_BAD_SYSTEM_AREA);
    EXPECT_FALSE(m.volume().VerifyAlignment(4, 2, 2, m.last()));
    EXPECT_EQ(m.Plan(map, 4, 1, 2, m.last()), KV_OK);
  }
}

TEST(PlanAlignment, BadClustersBlockTheirGroups) {
  MemoryVolume m(60);
  const uint32_t r = 4, k = 0;
  m.Bad(3);                  // group 2..5
  m.Link({4, 5, 40});        // shares group 2..5 with the bad cluster: must leave it
  m.Link({6, 20});           // group 6..9 is free: keeps it
  m.Bad(11);                 // group 10..13
  m.Link({31, 32});          // to the next free group
  std::vector<uint32_t> map = m.NewMap();
  ASSERT_EQ(m.Plan(map, r, k, 2, m.last()), KV_OK);
  EXPECT_EQ(map[4], 14u) << "the lowest group neither used nor blocked";
  EXPECT_EQ(map[40], 16u);
  EXPECT_EQ(map[6], 0u);
  EXPECT_EQ(map[20], 7u);
  EXPECT_EQ(map[31], 18u);
  EXPECT_EQ(map[3], 0u);
  EXPECT_EQ(map[11], 0u);
  PlanApplyVerify(m, r, k, 2, m.last());
}

TEST(PlanAlignment, TooFewFreeGroupsGiveNoFreeClusterAndAnEmptyMap) {
  MemoryVolume m(20);   // ratio 4: groups 2..5 .. 18..21, five of them
  for (uint32_t c : {2u, 4u, 6u, 8u, 10u, 12u}) m.Link({c});
  std::vector<uint32_t> map = m.NewMap();
  EXPECT_EQ(m.Plan(map, 4, 0, 2, m.last()), ERR_FAT_NO_FREE_CLUSTER);
  EXPECT_EQ(std::count(map.begin(), map.end(), 0u), static_cast<long>(map.size()));
  // Five single clusters fit.
  m.vars().Set(12, FAT_ENTRY_FREE);
  PlanApplyVerify(m, 4, 0, 2, m.last());
}

TEST(PlanAlignment, CrossLinksAndLoopsStillGiveAMapTheExecutorAccepts) {
  MemoryVolume m(100);
  m.Link({10, 11, 30, 31});
  m.vars().Set(50, 30);       // 30 has two predecessors
  m.Link({60, 61, 62});
  m.vars().Set(62, 61);       // a loop at the end of a chain
  m.Link({70, 75, 71});
  m.vars().Set(71, 70);       // a loop without a head
  std::vector<uint32_t> map = m.NewMap();
  EXPECT_EQ(m.volume().ChooseAlignmentOffset(4), 0u);
  ASSERT_EQ(m.Plan(map, 4, 0, 2, m.last()), KV_OK);
  EXPECT_TRUE(ExecutorAccepts(m.vars(), map));
  Apply(m.vars(), map);
  EXPECT_FALSE(m.volume().VerifyAlignment(4, 0, 2, m.last()));
}

TEST(PlanAlignment, ArgumentsAndAnUnloadedFat) {
  MemoryVolume m(50);
  std::vector<uint32_t> map = m.NewMap();
  EXPECT_EQ(m.volume().PlanAlignment(nullptr, 4, 0, 2, 51), ERR_BAD_POINTER);
  EXPECT_EQ(m.Plan(map, 0, 0, 2, 51), ERR_BAD_ARGUMENT);
  EXPECT_FALSE(m.volume().VerifyAlignment(0, 0, 2, 51));
  FAT_VOLUME closed(nullptr);
  EXPECT_EQ(closed.PlanAlignment(map.data(), 4, 0, 2, 51), ERR_FAT_NOT_LOADED);
  EXPECT_EQ(closed.ChooseAlignmentOffset(4), 0u);
  EXPECT_FALSE(closed.VerifyAlignment(4, 0, 2, 51));
  // Ratio 1: every cluster is a group; data below the first usable cluster still moves.
  m.Link({2, 9, 4});
  PlanApplyVerify(m, 1, 0, 5, m.last());
  EXPECT_TRUE(IsFree(m.vars().Get(2)));
}

// ---- VerifyAlignment ---------------------------------------------------------------------------

TEST(VerifyAlignment, EachRuleOnItsOwn) {
  const uint32_t r = 4, k = 1;   // groups 3..6, 7..10, ... 95..98; the tail 99..101
  auto aligned = [](MemoryVolume& m) {
    m.Link({7, 8, 9, 10, 19, 20});
    m.Link({23});
  };
  {
    MemoryVolume m(100);
    aligned(m);
    EXPECT_TRUE(m.volume().VerifyAlignment(r, k, 7, 90));
    EXPECT_FALSE(m.volume().VerifyAlignment(r, k, 8, 90)) << "group 7..10 below the range";
    EXPECT_FALSE(m.volume().VerifyAlignment(r, k, 7, 21)) << "group 19..22 past its end";
    EXPECT_FALSE(m.volume().VerifyAlignment(r, 0, 7, 90)) << "another offset";
    EXPECT_FALSE(m.volume().VerifyAlignment(8, k, 7, 90)) << "another ratio";
  }
  {
    MemoryVolume m(100);
    aligned(m);
    m.Link({30});   // not a group start: slot 3 of 27..30
    EXPECT_FALSE(m.volume().VerifyAlignment(r, k, 7, 90));
  }
  {
    MemoryVolume m(100);
    aligned(m);
    m.Link({35, 36, 38});   // slot 3 holds the chain's 2nd cluster
    EXPECT_FALSE(m.volume().VerifyAlignment(r, k, 7, 90));
  }
  {
    MemoryVolume m(100);
    aligned(m);
    m.vars().Set(5, FAT_ENTRY_RESERVED);   // a placeholder below the range counts as free
    EXPECT_TRUE(m.volume().VerifyAlignment(r, k, 7, 90));
    m.Bad(4);
    EXPECT_FALSE(m.volume().VerifyAlignment(r, k, 7, 90)) << "a bad cluster below the range";
  }
  {
    MemoryVolume m(100);
    aligned(m);
    m.Bad(2);   // the lead-in, inside the range
    EXPECT_FALSE(m.volume().VerifyAlignment(r, k, 2, 90));
  }
  {
    MemoryVolume m(100);
    aligned(m);
    m.Bad(25);
    m.Bad(26);
    EXPECT_FALSE(m.volume().VerifyAlignment(r, k, 7, 90)) << "23..26 holds data";
    m.vars().Set(23, FAT_ENTRY_FREE);
    m.Link({27});
    EXPECT_TRUE(m.volume().VerifyAlignment(r, k, 7, 90));
    m.Bad(100);   // the tail: no group to share
    m.Bad(94);    // past the range
    EXPECT_TRUE(m.volume().VerifyAlignment(r, k, 7, 90));
  }
}

// ---- Fragmented volumes made at random -----------------------------------------------------

class RandomVolumes : public ::testing::TestWithParam<uint32_t> {};

// Chains of 1 .. 4 x ratio clusters that run on with probability 2/3, else jump to a random free
// cluster, up to a third of the volume; a few bad clusters above `badFrom`.
void Fragment(MemoryVolume& m, std::mt19937& rng, uint32_t ratio, uint32_t badFrom) {
  FAT_VARS& v = m.vars();
  const uint32_t last = v.LastCluster();
  auto any = [&](uint32_t low) { return std::uniform_int_distribution<uint32_t>(low, last)(rng); };
  for (int i = 0; i < 6; ++i) v.Set(any(badFrom), FAT_ENTRY_BAD);
  uint32_t used = 0;
  while (used < v.clusterCount / 3) {
    const uint32_t length = std::uniform_int_distribution<uint32_t>(1, 4 * ratio)(rng);
    Chain chain;
    uint32_t c = any(2);
    while (!IsFree(v.Get(c))) c = any(2);
    for (;;) {
      chain.push_back(c);
      v.Set(c, FAT_ENTRY_EOC);   // taken while the chain grows
      if (chain.size() == length) break;
      if (c < last && IsFree(v.Get(c + 1)) && rng() % 3 != 0) {
        ++c;
      } else {
        c = any(2);
        while (!IsFree(v.Get(c))) c = any(2);
      }
    }
    m.Link(chain);
    used += static_cast<uint32_t>(chain.size());
  }
}

TEST_P(RandomVolumes, EveryPlanIsAcceptedAndLeavesTheVolumeAligned) {
  const uint32_t ratio = GetParam();
  uint32_t planned = 0;
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed * 7919 + ratio);
    MemoryVolume m(1500 + seed * 37 + ratio * 100);
    const uint32_t k = std::uniform_int_distribution<uint32_t>(0, ratio - 1)(rng);
    // The first usable cluster anywhere in the first groups (on a group boundary or not), the
    // last anywhere in the final stretch.
    const uint32_t first = k + 2 + std::uniform_int_distribution<uint32_t>(0, 6 * ratio)(rng);
    const uint32_t last = m.last() - std::uniform_int_distribution<uint32_t>(0, 3 * ratio)(rng);
    Fragment(m, rng, ratio, first);
    const uint32_t chosen = m.volume().ChooseAlignmentOffset(ratio);
    EXPECT_LT(chosen, ratio);

    // Whether the pieces find room: one group each, among the groups inside [first, last]
    // without a bad cluster.
    const FAT_VARS& v = m.vars();
    uint32_t pieces = 0;
    for (const Chain& chain : Chains(v))
      pieces += (static_cast<uint32_t>(chain.size()) + ratio - 1) / ratio;
    uint32_t groups = 0;
    for (uint32_t g = k + 2; g + ratio - 1 <= v.LastCluster(); g += ratio) {
      bool usable = g >= first && g + ratio - 1 <= last;
      for (uint32_t c = g; c < g + ratio; ++c) usable = usable && v.Get(c) != FAT_ENTRY_BAD;
      groups += usable ? 1 : 0;
    }
    if (pieces > groups) {
      std::vector<uint32_t> map = m.NewMap();
      EXPECT_EQ(m.Plan(map, ratio, k, first, last), ERR_FAT_NO_FREE_CLUSTER);
      continue;
    }
    ++planned;
    PlanApplyVerify(m, ratio, k, first, last);
  }
  EXPECT_GT(planned, 15u);
}

INSTANTIATE_TEST_SUITE_P(Ratios, RandomVolumes, ::testing::Values(2u, 4u, 8u, 16u, 64u),
                         [](const auto& info) { return "ratio" + std::to_string(info.param); });

// The chosen offset moves no more clusters than any other.
TEST(RandomVolumes, TheChosenOffsetKeepsTheMostClustersInPlace) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const uint32_t ratio = 8;
    std::mt19937 rng(seed);
    MemoryVolume m(4000);
    Fragment(m, rng, ratio, 2);
    // Fragment leaves runs; add pieces in place under offset 5.
    for (uint32_t g = 5 + 2 + 8 * 400; g + 7 < 4000 && g < 5 + 2 + 8 * 420; g += 8) {
      bool free = true;
      for (uint32_t c = g; c < g + 8; ++c) free = free && IsFree(m.vars().Get(c));
      if (free) m.Link({g, g + 1, g + 2, g + 3, g + 4, g + 5, g + 6, g + 7});
    }
    const uint32_t chosen = m.volume().ChooseAlignmentOffset(ratio);
    // Clusters already in place under an offset: each piece's links at the slots of the group
    // its first cluster starts.
    auto inPlace = [&](uint32_t k) {
      uint32_t n = 0;
      for (const Chain& chain : Chains(m.vars()))
        for (size_t p = 0; p < chain.size(); p += ratio) {
          const uint32_t d = chain[p];
          if (d < k + 2 || (d - 2 - k) % ratio != 0 || d + ratio - 1 > m.last()) continue;
          for (size_t i = 0; i < ratio && p + i < chain.size(); ++i) n += chain[p + i] == d + i;
        }
      return n;
    };
    for (uint32_t k = 0; k < ratio; ++k) EXPECT_LE(inPlace(k), inPlace(chosen)) << k;
  }
}

// ---- On a volume made by mkfs.fat ------------------------------------------------------------

TEST(AlignmentOnAnImage, AFragmentedFat16VolumeIsAlignedForClustersFourTimesLarger) {
  const MkfsCase fat16{"FAT16 of 512-byte clusters", "-F 16 -s 1", fatfixture::VolumeSectors(1),
                       FAT_TYPE_16};
  kvtest::TempDir dir;
  FatDisk disk(dir, fat16);
  disk.Place();
  // Files of 1 .. 12 clusters and a directory of many long names; every other file deleted;
  // then larger files and a directory written into the holes.
  const std::string first = dir / "first";
  Sh("mkdir -p " + Q(first + "/Many long names"));
  for (int i = 0; i < 60; ++i)
    MakeHostFile(first + "/F" + std::to_string(i) + ".BIN", 512 * (1 + i % 12) + 7 * i, i + 1);
  for (int i = 0; i < 30; ++i)
    MakeHostFile(first + "/Many long names/a file with a long name " + std::to_string(i) + ".txt",
                 300 + 41 * i, 100 + i);
  Sh(disk.Mtools("mcopy") + " -s -Q " + Q(first) + "/* ::/");
  for (int i = 0; i < 60; i += 2) Sh(disk.Mtools("mdel") + " ::/F" + std::to_string(i) + ".BIN");
  const std::string second = dir / "second";
  Sh("mkdir -p " + Q(second + "/LATER"));
  for (int i = 0; i < 8; ++i)
    MakeHostFile(second + "/BIG" + std::to_string(i) + ".BIN", 512 * (17 + 5 * i) + 100, 200 + i);
  for (int i = 0; i < 20; ++i)
    MakeHostFile(second + "/LATER/later file " + std::to_string(i) + ".dat", 700 * (i + 1),
                 300 + i);
  Sh(disk.Mtools("mcopy") + " -s -Q " + Q(second) + "/* ::/");
  const auto names = disk.Mdir();
  const auto before = Contents(disk, dir);
  ASSERT_GT(before.size(), 70u);

  {
    FatSession session(disk.image());
    ASSERT_EQ(session.openResult(), KV_OK);
    FAT_VOLUME& volume = session.volume();
    FAT_VARS& v = session.vars();
    ASSERT_EQ(v.sectorsPerCluster, 1u);
    // Fragmented: some chain takes a link that is not the next cluster.
    uint32_t jumps = 0;
    for (uint32_t c = 2; c <= v.LastCluster(); ++c)
      jumps += v.IsCluster(v.Get(c)) && v.Get(c) != c + 1 ? 1 : 0;
    ASSERT_GT(jumps, 5u);
    const uint32_t r = 4;
    const uint32_t k = volume.ChooseAlignmentOffset(r);
    // The first 16 groups as if the grown system area took them.
    const uint32_t firstUsable = k + 2 + 16 * r;
    const uint32_t last = v.LastCluster();
    EXPECT_FALSE(volume.VerifyAlignment(r, k, firstUsable, last));
    std::vector<uint32_t> map(v.entryCount, 0);
    ASSERT_EQ(volume.PlanAlignment(map.data(), r, k, firstUsable, last), KV_OK);
    ASSERT_TRUE(ExecutorAccepts(v, map));
    EXPECT_GT(map.size() - std::count(map.begin(), map.end(), 0u), 0u);
    ASSERT_EQ(volume.ApplyRelocation(map.data()), KV_OK);
    EXPECT_EQ(std::count(map.begin(), map.end(), 0u), static_cast<long>(map.size()));
    EXPECT_TRUE(volume.VerifyAlignment(r, k, firstUsable, last));
  }
  const auto fsck = disk.Fsck();
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  EXPECT_EQ(disk.Mdir(), names);
  EXPECT_TRUE(Contents(disk, dir) == before);
}

}  // namespace

}  // namespace fat_align_test
