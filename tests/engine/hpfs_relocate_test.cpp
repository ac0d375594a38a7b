// HPFS relocation: which structures must move, the ranges to vacate, the free-run table that
// hands out new places (best fit, one rebuild on a miss, the longest run on a second miss,
// the scan once the table is exhausted), new dirblocks, and the copy buffer.  Everything on
// a volume of our own format, with the bitmaps set up in memory for each case.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_relocate.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/mbr_ondisk.h"
#include "hpfs_fixture.h"
#include "platform/memory_status.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_relocate_test {

namespace {

using namespace hpfstest;

constexpr uint32_t kSectors = 3 * HPFS_BAND_SECTORS;   // bands 0, 1 and 2
// A band's bitmap has one bit for each of its 16384 sectors, 2048 bytes or 4 sectors. Band 1's
// home is at its end and band 2's at its start, so the two touch: 32764 to 32767 and 32768 to
// 32771.
constexpr uint32_t kBand1Home = 2 * HPFS_BAND_SECTORS - 4;
constexpr uint32_t kBand2Home = 2 * HPFS_BAND_SECTORS;

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;   // (first, count)

// Gives each test a freshly formatted volume, loaded into the global g_hpfsState and open through
// handle_. Tests change that state directly (bitmaps, bitmap table, dirty flags), so a test that
// loops over cases has to put back or refill whatever the next case relies on.
class HpfsRelocate : public ::testing::Test {
 protected:
  // The order matters: the volume must be formatted before it can be loaded, and handle_ is needed
  // by the bitmap and log calls in the tests. Reset comes last, so a test starts without ranges,
  // limit or free-run table.
  void SetUp() override {
    image_ = PartitionImage(dir_, kSectors);
    engine_ = std::make_unique<EngineOnImage>(image_);
    ASSERT_EQ(FormatLocked(engine_->record(), "reloc"), KV_OK);
    ASSERT_EQ(hpfsLoadVolume(engine_->record()), KV_OK);
    ASSERT_EQ(kvLogOpen(engine_->record(), &handle_), KV_OK);
    Reset();
  }
  // The handle is closed while engine_ still exists, since members are destroyed only after
  // TearDown. The memory override is global too and would otherwise reach into later tests of the
  // same process.
  void TearDown() override {
    kvLogClose(handle_);
    hpfsReleaseVolume();
    Reset();
    platform::SetMemoryStatusOverride(std::nullopt);
  }
  // Also called between the cases of a table-driven test, because ranges, search limit and
  // free-run table would carry over from one case to the next. It leaves the bitmaps alone;
  // OnlyFree sets those.
  static void Reset() {
    hpfsClearVacateRanges();
    hpfsSetSearchLimit(0);
    hpfsResetFreeRunTable();
  }
  // Nothing free but the given runs.
  void OnlyFree(const Runs& runs) {
    // Marking the whole volume used first makes a case independent of where the format put its
    // structures: the expected places follow from the given runs alone.
    hpfsMarkUsed(0, kSectors);
    for (auto [first, count] : runs) ASSERT_EQ(hpfsMarkFree(handle_, first, count), KV_OK);
  }

  // Declared before engine_, so it is destroyed after it: the image is no longer open when its
  // directory goes.
  kvtest::TempDir dir_;
  std::string image_;
  std::unique_ptr<EngineOnImage> engine_;
  KVHANDLE handle_ = 0;
};

// Asks about single runs and never moves anything. With kind 1, the run is a dirblock that should
// also move merely for lying outside the directory band, as long as the band has a free block;
// with kind 0, only ranges, bitmap homes and the limit count.
TEST_F(HpfsRelocate, MustVacateRangesBitmapHomesAndDirblocks) {
  hpfsAddVacateRange(30000, 1000);
  const uint32_t bandStart = GetLe32(g_hpfsState.Super().dirBandStart);
  const uint32_t bandEnd = GetLe32(g_hpfsState.Super().dirBandEnd);
  const uint32_t outside = 12000;   // a dirblock place outside the band and the range
  // The dirblock cases need a place that is clear of the band whatever size the format gives it,
  // so this is checked before they run.
  ASSERT_TRUE(outside + 4 < bandStart || outside > bandEnd);
  struct Case {
    const char* name;
    uint32_t first;
    uint32_t count;
    uint32_t kind;
    bool bandFull;
    uint32_t limit;
    int expected;
  };
  // The edges are tested from both sides: the range covers 30000 to 30999, so 30999 must move and
  // 31000 may stay. A run counts as soon as one sector is hit, as 29990 to 30009 shows. In the
  // limit case the block takes 12000 to 12003 and the limit is 12002, so its last two sectors lie
  // past it.
  const Case cases[] = {
      {"first sector of the range", 30000, 1, 0, false, 0, 1},
      {"last sector of the range", 30999, 1, 0, false, 0, 1},
      {"just before", 29999, 1, 0, false, 0, 0},
      {"just after", 31000, 4, 0, false, 0, 0},
      {"reaching into it", 29990, 20, 0, false, 0, 1},
      {"band 1's home (its last 4 sectors)", kBand1Home + 3, 1, 0, false, 0, 1},
      {"just below band 1's home", kBand1Home - 4, 4, 0, false, 0, 0},
      {"band 2's home (its first 4 sectors)", kBand2Home + 2, 1, 0, false, 0, 1},
      {"just after band 2's home", kBand2Home + 4, 4, 0, false, 0, 0},
      {"band 0 has no home to keep free", 20, 4, 0, false, 0, 0},
      {"a run over two bands", 20000, 20000, 0, false, 0, 1},
      {"dirblock outside the band while it has room", outside, 4, 1, false, 0, 1},
      {"dirblock inside the band", bandStart + 8, 4, 1, false, 0, 0},
      {"dirblock outside a full band stays", outside, 4, 1, true, 0, 0},
      {"dirblock outside a full band in the range", 30400, 4, 1, true, 0, 1},
      {"dirblock outside a full band past the limit", outside, 4, 1, true, outside + 2, 1},
      {"the root's top dirblock outside the range", outside, 4, 0, false, 0, 0},
  };
  const std::vector<uint8_t> dirBitmap = g_hpfsState.dirBitmap;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_hpfsState.dirBitmap = dirBitmap;
    // A set bit in the directory bitmap means a free block, so all zeros is a full band. The saved
    // copy is put back at the start of each case and after the last.
    if (c.bandFull) std::fill(g_hpfsState.dirBitmap.begin(), g_hpfsState.dirBitmap.end(), 0);
    hpfsSetSearchLimit(c.limit);
    EXPECT_EQ(hpfsMustVacate(c.first, c.count, c.kind), c.expected);
  }
  g_hpfsState.dirBitmap = dirBitmap;
}

// Needs no volume, as the ranges are plain global state. Pairs are stored as first and last
// sector, both inclusive, so 10 sectors from 100 become (100, 109). They stay in the order they
// were added, not sorted: 300 comes before 200 in the last case.
TEST(HpfsVacateRanges, AdjacentRangesMerge) {
  struct Case {
    const char* name;
    Runs added;
    std::vector<std::pair<uint32_t, uint32_t>> expected;   // (first, last)
  };
  const Case cases[] = {
      {"one", {{100, 10}}, {{100, 109}}},
      {"continues after", {{100, 10}, {110, 5}}, {{100, 114}}},
      {"ends right before", {{100, 10}, {90, 10}}, {{90, 109}}},
      {"a gap of one sector", {{100, 10}, {111, 5}}, {{100, 109}, {111, 115}}},
      {"apart", {{100, 10}, {300, 1}, {200, 10}}, {{100, 109}, {300, 300}, {200, 209}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hpfsClearVacateRanges();
    for (auto [first, count] : c.added) hpfsAddVacateRange(first, count);
    ASSERT_EQ(g_hpfsState.vacateCount, c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(g_hpfsState.vacate[i][0], c.expected[i].first);
      EXPECT_EQ(g_hpfsState.vacate[i][1], c.expected[i].second);
    }
    EXPECT_EQ(g_hpfsState.vacate[c.expected.size()][0], 0u);   // ended by a zero pair
  }
  // More ranges than the table holds: the last pair grows over the others, nothing is lost.
  hpfsClearVacateRanges();
  // The loop runs one time more than the table has places. The starts are 1000 apart, so no two
  // ranges touch and the last one can only fit by stretching the final pair up to its own end.
  for (uint32_t i = 0; i <= HPFS_MAX_VACATE_RANGES; ++i) hpfsAddVacateRange(1000 * i, 10);
  EXPECT_EQ(g_hpfsState.vacateCount, HPFS_MAX_VACATE_RANGES);
  const uint32_t last = 1000 * HPFS_MAX_VACATE_RANGES;
  EXPECT_EQ(g_hpfsState.vacate[HPFS_MAX_VACATE_RANGES - 1][1], last + 9);
  hpfsClearVacateRanges();
}

// Run i starts at 2000 + 512 * i and is 8 * (i + 1) sectors long, all on byte borders. The table
// is sorted from the longest down, so entry 0 is 248 sectors at 17360 and entry 29 is 16 sectors
// at 2512.
TEST_F(HpfsRelocate, TableHoldsTheThirtyLongestRunsAndLeavesTheBitmapsAlone) {
  Runs runs;
  for (uint32_t i = 0; i < 31; ++i) runs.emplace_back(2000 + 512 * i, 8 * (i + 1));
  runs.emplace_back(20000, 7);   // no whole free byte: not a run of the table
  OnlyFree(runs);
  // Writes out what OnlyFree changed, so the dirty flags are clear before the build and any flag
  // set afterwards must come from the build itself.
  ASSERT_EQ(hpfsFlushBitmaps(handle_), KV_OK);
  const std::vector<uint8_t> before = g_hpfsState.bandBitmap;
  uint32_t found = 0;
  ASSERT_EQ(hpfsBuildFreeRunTable(handle_, &found), KV_OK);
  // The count covers every run with a whole free byte, including the 8-sector run that found no
  // place among the thirty entries.
  EXPECT_EQ(found, 31u);
  // Each entry holds the length first and the start second, the reverse of the (first, count)
  // order in Runs.
  for (uint32_t i = 0; i < HPFS_FREE_RUNS; ++i) {
    EXPECT_EQ(g_hpfsState.freeRuns[i][0], 8 * (31 - i)) << i;
    EXPECT_EQ(g_hpfsState.freeRuns[i][1], 2000 + 512 * (30 - i)) << i;
  }
  EXPECT_EQ(g_hpfsState.bandBitmap, before);
  for (uint8_t dirty : g_hpfsState.bandDirty) EXPECT_EQ(dirty, 0);
}

// Each case plays its steps against one table, so a step depends on what the earlier ones took. A
// request may be answered with a shorter run and still return KV_OK: asking for 100 when the
// longest is 64 gives 64, and the caller has to come back for the rest.
TEST_F(HpfsRelocate, TakeFreeRunBestFitRebuildLongestAndExhaustedScan) {
  // For a request, length and first are the run that must come back, both 0 when nothing is left.
  struct Step {
    uint32_t count;   // 0: free `first`+`length` in the bitmap instead
    KVRET expected;
    uint32_t length;
    uint32_t first;
  };
  struct Case {
    const char* name;
    Runs free;
    Runs vacate;
    uint32_t limit;
    std::vector<Step> steps;
    bool bitmapsAway = false;   // bands 1 and 2 keep their bitmaps elsewhere, as converted
  };
  // In the exhausted case 5001, 5002 and 5006 share the byte for 5000 to 5007, which is not wholly
  // free, so only the scan finds them. In the last case 32752 to 32783 is free, less the homes at
  // 32764 to 32771. Whole bytes go first, 32752 and 32776 with 8 sectors each, then the scan
  // yields the 4-sector ends at 32760 and 32772.
  const Case cases[] = {
      {"best fit from the shortest entry",
       {{8000, 64}, {9000, 16}, {10000, 32}},
       {},
       0,
       {{10, KV_OK, 10, 9000}, {20, KV_OK, 20, 10000}, {40, KV_OK, 40, 8000}}},
      {"of equal entries the later one is nearer the short end",
       {{8000, 16}, {9000, 16}},
       {},
       0,
       {{16, KV_OK, 16, 9000}, {16, KV_OK, 16, 8000}}},
      {"a miss rebuilds once and finds what was freed since",
       {{8000, 16}},
       {},
       0,
       {{8, KV_OK, 8, 8000}, {0, KV_OK, 128, 20000}, {100, KV_OK, 100, 20000}}},
      {"a second miss takes the longest, the first of equal ones",
       {{8000, 64}, {9000, 64}, {10000, 16}},
       {},
       0,
       {{100, KV_OK, 64, 8000},
        {100, KV_OK, 64, 9000},
        {100, KV_OK, 16, 10000},
        {5, ERR_HPFS_NO_SPACE, 0, 0}}},
      {"the exhausted table scans inside bytes until freeing brings runs back",
       {{8000, 16}, {5001, 2}, {5006, 1}},
       {},
       0,
       {{16, KV_OK, 16, 8000},
        {4, KV_OK, 2, 5001},
        {4, KV_OK, 1, 5006},
        {1, ERR_HPFS_NO_SPACE, 0, 0},
        {0, KV_OK, 64, 12000},
        {64, KV_OK, 64, 12000}}},
      {"nothing at or past the search limit",
       {{8000, 64}, {9000, 512}, {8990, 1}},
       {},
       9000,
       {{100, KV_OK, 64, 8000}, {100, KV_OK, 1, 8990}, {1, ERR_HPFS_NO_SPACE, 0, 0}}},
      {"vacate ranges and band-bitmap homes are never handed out",
       {{8000, 64}, {kBand1Home - 12, 32}},
       {{8000, 64}},
       0,
       {{32, KV_OK, 8, kBand1Home - 12},
        {32, KV_OK, 8, kBand2Home + 8},
        {8, KV_OK, 4, kBand1Home - 4},
        {8, KV_OK, 4, kBand2Home + 4},
        {8, ERR_HPFS_NO_SPACE, 0, 0}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The bitmap table belongs to the loaded volume and Reset does not touch it, so it is saved
    // here and put back after the steps.
    const std::vector<uint32_t> table = g_hpfsState.bitmapTable;
    if (c.bitmapsAway) {
      g_hpfsState.bitmapTable[1] = 44000;
      g_hpfsState.bitmapTable[2] = 44004;
    }
    OnlyFree(c.free);
    for (auto [first, count] : c.vacate) hpfsAddVacateRange(first, count);
    hpfsSetSearchLimit(c.limit);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.count == 0) {
        // Only the bitmap learns of this run, not the free-run table. The next request can find it
        // only through a rebuild, or through the scan noticing that runs are back.
        ASSERT_EQ(hpfsMarkFree(handle_, s.first, s.length), KV_OK);
        continue;
      }
      // Filled with a value no step expects, so a failing call has to set both fields to 0 itself
      // to pass.
      uint32_t run[2] = {7, 7};
      ASSERT_EQ(hpfsTakeFreeRun(handle_, s.count, run), s.expected);
      EXPECT_EQ(run[0], s.length);
      EXPECT_EQ(run[1], s.first);
      // Taking a run also marks it used in the bitmap; otherwise a rebuild would hand out the same
      // sectors again.
      for (uint32_t k = 0; k < run[0]; ++k) EXPECT_FALSE(hpfsIsFree(run[1] + k));
    }
    g_hpfsState.bitmapTable = table;
  }
}

// A bitmap byte covers 8 dirblocks of 4 sectors. The whole band is searched for a free first or
// fifth block of a byte before any other is considered, which is why block 8 wins over 1, 2 and 3.
// Only without such a block is the lowest free one taken.
TEST_F(HpfsRelocate, AllocDirBlockPrefersTheFirstAndFifthOfAByte) {
  const uint32_t bandStart = GetLe32(g_hpfsState.Super().dirBandStart);
  const uint32_t blocks = GetLe32(g_hpfsState.Super().dirBandSectors) / 4;
  // The cases count on this size: 120 blocks fill 15 bitmap bytes, so block 116 is bit 4 of the
  // last byte, and block 124 is a set bit beyond the band that must be ignored.
  ASSERT_EQ(blocks, 120u);
  struct Case {
    const char* name;
    std::vector<uint32_t> freeBlocks;
    Runs freeSectors;   // besides, outside the band
    KVRET expected;
    int block;          // -1: a place outside the band
  };
  const Case cases[] = {
      {"all free: the first", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {}, KV_OK, 0},
      {"the fifth before the second", {1, 2, 3, 4, 5}, {}, KV_OK, 4},
      {"the next byte's first before this byte's others", {1, 2, 3, 5, 6, 7, 8}, {}, KV_OK, 8},
      {"else the lowest free", {3, 117}, {}, KV_OK, 3},
      {"the last byte's fifth", {116, 117}, {}, KV_OK, 116},
      {"never past the band's count", {124}, {{30001, 20}}, KV_OK, -1},
      {"nothing anywhere", {}, {}, ERR_HPFS_NO_SPACE, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    OnlyFree(c.freeSectors);
    std::fill(g_hpfsState.dirBitmap.begin(), g_hpfsState.dirBitmap.end(), 0);
    std::memset(g_hpfsState.dirDirty, 0, sizeof g_hpfsState.dirDirty);
    // Set directly rather than through a call, so the dirty flags cleared above show only what the
    // allocation changed.
    for (uint32_t b : c.freeBlocks) g_hpfsState.dirBitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    uint32_t run[2] = {7, 7};
    ASSERT_EQ(hpfsAllocDirBlock(handle_, run), c.expected);
    if (c.expected != KV_OK) {
      EXPECT_EQ(run[0], 0u);
      continue;
    }
    EXPECT_EQ(run[0], 4u);
    if (c.block >= 0) {
      EXPECT_EQ(run[1], bandStart + 4 * static_cast<uint32_t>(c.block));
      // The block taken in the band must be marked used, and its bitmap flagged dirty so that the
      // change gets written.
      EXPECT_EQ((g_hpfsState.dirBitmap[c.block / 8] >> (c.block % 8)) & 1, 0);
      EXPECT_EQ(g_hpfsState.dirDirty[0], 1);
    } else {
      EXPECT_EQ(run[1] % 4, 0u);
      EXPECT_TRUE(run[1] + 4 <= bandStart || run[1] > GetLe32(g_hpfsState.Super().dirBandEnd));
      // Free are 30001 to 30020, and the only whole byte among them is 30008 to 30015. Its start
      // is a multiple of 8 and so fits the 4-sector alignment a dirblock needs.
      EXPECT_EQ(run[1], 30008u);   // the table's only run, whole bytes from 30008
      for (uint32_t k = 0; k < 4; ++k) EXPECT_FALSE(hpfsIsFree(run[1] + k));
      EXPECT_EQ(g_hpfsState.dirDirty[0], 0);
    }
  }
}

// An EA value whose entry begins in the sector before the one holding its pointer: the
// flags byte cannot change with the holder, so the value moves whole or not at all.
TEST_F(HpfsRelocate, EaValueWithItsEntryInAnEarlierSectorMovesOnlyWhole) {
  constexpr uint32_t kHolder = 30001;   // the EA list's second sector
  constexpr uint32_t kValue = 40000;
  constexpr uint32_t kValueSectors = 20;
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room ? "a whole run free" : "only shorter runs");
    Reset();
    // The value needs 20 sectors in one piece. A run of 64 holds it; a run of 16 would force a
    // split, which only an allocation tree could describe.
    OnlyFree(room ? Runs{{8000, 64}} : Runs{{8000, 16}});
    std::vector<uint8_t> list(2 * HPFS_SECTOR_BYTES, 0);
    // The entry starts 12 bytes before the sector border: its flags byte at 500 is in the first
    // sector, while the value's length at 513 and its sector number at 517 are in the second.
    uint8_t* e = &list[500];
    e[0] = 0x01;
    e[1] = 8;
    PutLe16(e + 2, 8);
    std::memcpy(e + 4, "USER.VAL", 8);
    PutLe32(e + 13, kValueSectors * HPFS_SECTOR_BYTES);
    PutLe32(e + 17, kValue);
    ASSERT_EQ(kvLogWrite(handle_, kHolder - 1, list.data(), 2), KV_OK);
    std::vector<uint8_t> value(kValueSectors * HPFS_SECTOR_BYTES);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i / 3);
    ASSERT_EQ(kvLogWrite(handle_, kValue, value.data(), kValueSectors), KV_OK);
    hpfsAddVacateRange(kValue, kValueSectors);
    // The offset counts from the start of the holder's sector: 500 + 17 - 512 = 5.
    const uint32_t pointer = 500 + 17 - HPFS_SECTOR_BYTES;
    // The reference covers only the second sector of the list, so an update through it can change
    // the pointer but not the flags byte.
    const HPFS_PARENT_REF holder{&list[HPFS_SECTOR_BYTES], kHolder, 1, pointer};
    // Starts as true so that the check below proves the call cleared it, with or without room.
    bool again = true;
    const KVRET ret = hpfsRelocateEaValue(handle_, holder, false, &again);
    EXPECT_FALSE(again);
    std::vector<uint8_t> disk(2 * HPFS_SECTOR_BYTES);
    // Read back through the handle instead of looking at the buffer, since it is the stored
    // pointer that must name the right place.
    ASSERT_EQ(kvLogRead(handle_, kHolder - 1, disk.data(), 2), KV_OK);
    EXPECT_EQ(disk[500], 0x01);   // never made a tree
    const uint32_t now = GetLe32(&disk[500 + 17]);
    if (room) {
      ASSERT_EQ(ret, KV_OK);
      EXPECT_EQ(now, 8000u);
      std::vector<uint8_t> moved(value.size());
      ASSERT_EQ(kvLogRead(handle_, now, moved.data(), kValueSectors), KV_OK);
      EXPECT_EQ(moved, value);
      EXPECT_TRUE(hpfsIsFree(kValue));
    } else {
      // A refusal must leave everything as it was: the pointer still names the old place and that
      // place is still in use.
      EXPECT_EQ(ret, ERR_HPFS_NO_SPACE);
      EXPECT_EQ(now, kValue);
      EXPECT_FALSE(hpfsIsFree(kValue));
    }
  }
}

TEST_F(HpfsRelocate, CopySectorsThroughAHalvedBuffer) {
  constexpr uint32_t kCount = 37;
  std::vector<uint8_t> data(kCount * HPFS_SECTOR_BYTES);
  // 7 * 512 is a multiple of 256, so i * 7 alone would give every sector the same bytes. Adding i
  // / 512 makes neighbouring sectors differ, so a sector copied to the wrong place shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 512);
  ASSERT_EQ(kvLogWrite(handle_, 20000, data.data(), kCount), KV_OK);
  // Working memory for a buffer of 5 sectors.
  const uint32_t avail = 5 * 1024 * 8 / 7 + 8;
  platform::SetMemoryStatusOverride(platform::MemoryStatus{avail, avail, 0, 0});
  // Drops the requests of the setup write, leaving only those of the copy to be counted.
  engine_->disk().ClearLogs();
  ASSERT_EQ(hpfsCopySectors(handle_, 30000, 20000, kCount), KV_OK);
  std::vector<uint8_t> copy(data.size());
  ASSERT_EQ(kvLogRead(handle_, 30000, copy.data(), kCount), KV_OK);
  EXPECT_EQ(copy, data);
  std::vector<uint32_t> writes;
  for (const auto& r : engine_->disk().RequestLog())
    if (r.op == platform::DiskRequest::Op::Write) writes.push_back(r.count);
  // The request sizes show the buffer size: seven full buffers of 5 sectors and a last one of 2
  // make 37.
  EXPECT_EQ(writes, (std::vector<uint32_t>{5, 5, 5, 5, 5, 5, 5, 2}));
  // No working memory at all: nothing is copied.
  platform::SetMemoryStatusOverride(platform::MemoryStatus{0, 0, 0, 0});
  engine_->disk().ClearLogs();
  EXPECT_EQ(hpfsCopySectors(handle_, 40000, 20000, kCount), ERR_NO_MEMORY);
  // The error must come before the first write, so the target is never left half copied.
  EXPECT_TRUE(engine_->disk().WriteLog().empty());
}

// Plenty of working memory: a long run is still copied through a buffer of 4 MiB, so that
// the memory a shrink takes does not follow the size of the files it moves.
TEST_F(HpfsRelocate, CopySectorsThroughABufferOfAtMostFourMiB) {
  constexpr uint32_t kCount = 20000;
  std::vector<uint8_t> data(kCount * HPFS_SECTOR_BYTES);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 512);
  ASSERT_EQ(kvLogWrite(handle_, 2000, data.data(), kCount), KV_OK);
  constexpr uint32_t kGiB = 1u << 30;
  platform::SetMemoryStatusOverride(platform::MemoryStatus{kGiB, kGiB, 0, 0});
  engine_->disk().ClearLogs();
  ASSERT_EQ(hpfsCopySectors(handle_, 24000, 2000, kCount), KV_OK);
  std::vector<uint8_t> copy(data.size());
  ASSERT_EQ(kvLogRead(handle_, 24000, copy.data(), kCount), KV_OK);
  EXPECT_EQ(copy, data);
  std::vector<uint32_t> writes;
  for (const auto& r : engine_->disk().RequestLog())
    if (r.op == platform::DiskRequest::Op::Write) writes.push_back(r.count);
  // 4 MiB is 8192 sectors of 512 bytes; two full buffers leave 20000 - 16384 = 3616 sectors for
  // the last write.
  EXPECT_EQ(writes, (std::vector<uint32_t>{8192, 8192, 3616}));
}

}  // namespace

}  // namespace hpfs_relocate_test
