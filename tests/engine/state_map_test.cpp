// The engine's allocation bitmap: sizes, bit order, single bits, runs, searches and counts,
// each against a plain model of the bits; then random operations against a std::vector<bool>.
#include "engine/state_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace state_map_test {

namespace {

// What the searches return when nothing matches. The tests also pass it in as a position or count;
// its all-ones value lies far past a 224-bit map, but in the largest map it is a real bit number.
constexpr uint32_t kNone = STATE_MAP_NO_POSITION;
constexpr uint32_t kAll = STATE_MAP_COUNT_ALL;

// The map most tables use: 200 units, so 7 words, 224 bits, 24 of them spare.
constexpr uint32_t kUnits = 200;
// Has to be changed together with kUnits: 200 / 32 + 1 = 7 words of 32 bits. Load compares a
// model's size with the map's, so a mismatch fails there.
constexpr uint32_t kCapacity = 224;

// The half-open run [first, first + count); a count of 0 is an empty run. The sum can exceed 32
// bits, so code that needs the end adds in 64 bits.
struct BitRun {
  uint32_t first, count;
};

// The bits of a map, read straight from its words.
std::vector<bool> Bits(const STATE_MAP& map) {
  // Sized from BitCount, so a map without an array gives an empty vector and its null Words() is
  // not read.
  std::vector<bool> bits(map.BitCount());
  // Reads the words instead of calling IsSet, so a fault in the map's own bit access cannot hide
  // itself. Bit 33, for example, is bit 1 of word 1.
  for (uint64_t i = 0; i < bits.size(); ++i) bits[i] = (map.Words()[i / 32] >> (i % 32)) & 1u;
  return bits;
}

// Writes a model into a map of the same capacity, straight into its words.
void Load(STATE_MAP& map, const std::vector<bool>& bits) {
  // A model of the wrong size stops here, before a bit beyond the array could be written.
  // ASSERT_EQ leaves only Load: the calling test is marked failed but carries on with the map's
  // old bits.
  ASSERT_EQ(bits.size(), map.BitCount());
  std::fill(map.Words(), map.Words() + map.WordCount(), 0u);
  for (uint64_t i = 0; i < bits.size(); ++i)
    if (bits[i]) map.Words()[i / 32] |= 1u << (i % 32);
}

// Builds a background of !value with the runs drawn in value, so passing false gives a full map
// with holes. The runs are not checked against the capacity and must lie inside it.
std::vector<bool> Model(uint64_t capacity, const std::vector<BitRun>& runs, bool value) {
  std::vector<bool> bits(capacity, !value);
  // The end is computed in 64 bits, and overlapping runs simply write the same value twice.
  for (const BitRun& run : runs)
    for (uint64_t i = run.first; i < uint64_t{run.first} + run.count; ++i) bits[i] = value;
  return bits;
}

// A fixed jumble of bits, so that a refused or misplaced write shows against a background.
std::vector<bool> Jumble(uint64_t capacity) {
  std::vector<bool> bits(capacity);
  // Takes bit 7 of the 64-bit product, so the pattern is the same on each run: bits 0 to 4 come
  // out as 0, 1, 0, 0, 1.
  for (uint64_t i = 0; i < capacity; ++i) bits[i] = ((i * 2654435761u) >> 7) & 1u;
  return bits;
}

// Names the first bit where the map and the model differ; empty when they agree.
std::string FirstDifference(const STATE_MAP& map, const std::vector<bool>& model) {
  std::vector<bool> bits = Bits(map);
  // The loop below indexes the model by the map's size, so the sizes have to agree before it
  // starts.
  if (bits.size() != model.size())
    return "map has " + std::to_string(bits.size()) + " bits, model " +
           std::to_string(model.size());
  // The text gives the map's value of the bit; the model holds the opposite. Comparing the result
  // with "" makes a failed check print the position instead of two long bit vectors.
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] != model[i])
      return "bit " + std::to_string(i) + " is " + (bits[i] ? "set" : "clear");
  return "";
}

TEST(StateMap, AllocateMakesUnitsOver32PlusOneZeroedWords) {
  struct Case {
    uint32_t units, words;
  };
  // Words are units / 32 + 1 with the division rounded down, so a multiple of 32 gets a whole
  // extra word: 31 units take 1 word, 32 take 2, 1024 take 33. Zero units still get one word.
  const Case cases[] = {{0, 1},  {1, 1},  {31, 1},    {32, 2},   {63, 2},
                        {64, 3}, {65, 3}, {1000, 32}, {1024, 33}, {3000, 94}};
  // One map serves all cases, so each Allocate after the first has to replace an array that is
  // still held.
  STATE_MAP map;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    // The old array is full; the new one must come back zeroed, whatever its size.
    ASSERT_EQ(map.Allocate(2000), KV_OK);
    // 2000 units make 63 words, so this fills 2016 bits, the spare ones included. Leftover ones
    // would show up in the zero check below.
    ASSERT_EQ(map.SetRange(0, static_cast<uint32_t>(map.BitCount())), KV_OK);
    ASSERT_EQ(map.Allocate(c.units), KV_OK);
    ASSERT_NE(map.Words(), nullptr);
    EXPECT_EQ(map.WordCount(), c.words);
    EXPECT_EQ(map.ByteCount(), c.words * 4);
    EXPECT_EQ(map.BitCount(), uint64_t{c.words} * 32);
    EXPECT_EQ(FirstDifference(map, std::vector<bool>(uint64_t{c.words} * 32)), "");
    // Every bit of the array is usable, the spare ones included, and nothing beyond.
    EXPECT_EQ(map.Set(c.words * 32 - 1), KV_OK);
    EXPECT_EQ(map.Set(c.words * 32), ERR_BAD_ARGUMENT);
  }
}

// An array-less map behaves like one of zero bits: positions are out of range, searches miss and
// counts are 0. The same checks run on a map that never had an array and on one that was filled
// and then freed.
TEST(StateMap, AMapWithoutAnArrayRefusesWritesAndFindsNothing) {
  STATE_MAP fresh;
  STATE_MAP freed;
  ASSERT_EQ(freed.Allocate(100), KV_OK);
  ASSERT_EQ(freed.SetRange(0, 128), KV_OK);
  freed.Free();
  freed.Free();   // a second release is harmless
  for (STATE_MAP* map : {&fresh, &freed}) {
    SCOPED_TRACE(map == &fresh ? "fresh" : "freed");
    EXPECT_EQ(map->Words(), nullptr);
    EXPECT_EQ(map->WordCount(), 0u);
    EXPECT_EQ(map->BitCount(), 0u);
    EXPECT_EQ(map->Set(0), ERR_BAD_ARGUMENT);
    EXPECT_EQ(map->Clear(0), ERR_BAD_ARGUMENT);
    EXPECT_EQ(map->SetRange(0, 1), ERR_BAD_ARGUMENT);
    EXPECT_EQ(map->ClearRange(0, 1), ERR_BAD_ARGUMENT);
    // An empty run is accepted even here, because its end, 0 + 0, does not lie past the zero bits
    // there are.
    EXPECT_EQ(map->SetRange(0, 0), KV_OK);
    EXPECT_FALSE(map->IsSet(0));
    EXPECT_FALSE(map->IsClear(0));
    EXPECT_EQ(map->FindNextSet(0), kNone);
    EXPECT_EQ(map->FindNextClear(0), kNone);
    // Position 5 lies past the end of a map without bits. A backward search from there has nothing
    // below it to look at, so it misses instead of failing.
    EXPECT_EQ(map->FindPrevSet(5), kNone);
    EXPECT_EQ(map->FindPrevClear(kNone), kNone);
    EXPECT_EQ(map->CountSet(0, 0, kAll), 0u);
    EXPECT_EQ(map->CountClear(0, 10, kAll), 0u);
  }
}

TEST(StateMap, WordArrayIsTheOnDiskBitmapByteForByte) {
  // Out of the map: a file written byte by byte from the array has bit i at byte i / 8,
  // bit i mod 8.
  const std::vector<uint32_t> set = {0, 7, 8, 15, 31, 32, 63, 64, 99, 127};
  STATE_MAP map;
  ASSERT_EQ(map.Allocate(100), KV_OK);
  for (uint32_t bit : set) ASSERT_EQ(map.Set(bit), KV_OK);
  kvtest::TempDir dir;
  const std::string path = dir / "bitmap";
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  for (uint32_t i = 0; i < map.ByteCount(); ++i) fputc(map.Bytes()[i], file);
  fclose(file);
  const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(path);
  // 100 units take 100 / 32 + 1 = 4 words, which is 16 bytes. Bit 127 in the list is therefore a
  // spare bit, and it is written out like the others.
  ASSERT_EQ(bytes.size(), 16u);
  for (uint32_t i = 0; i < 128; ++i) {
    const bool expected = std::find(set.begin(), set.end(), i) != set.end();
    EXPECT_EQ(((bytes[i / 8] >> (i % 8)) & 1) != 0, expected) << "bit " << i;
  }

  // Into the map: an on-disk bitmap read into the array gives the bits it describes.
  ASSERT_EQ(map.Allocate(64), KV_OK);
  // 64 units take 3 words, so the array has 12 bytes; the last two are not listed and are zero. A
  // set bit's number is byte * 8 + bit: 0x40 in byte 9 is bit 6, so 9 * 8 + 6 = 78, which lies
  // beyond the 64 units and is still found.
  const uint8_t disk[12] = {0x01, 0x80, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x40};
  std::copy(std::begin(disk), std::end(disk), map.Bytes());
  std::vector<uint32_t> found;
  // FindNextSet looks at its start position too, so the walk goes on from p + 1; starting at p
  // would find the same bit again. The cap of 8 ends the loop even if the search kept returning
  // hits.
  for (uint32_t p = map.FindNextSet(0); p != kNone && found.size() < 8; p = map.FindNextSet(p + 1))
    found.push_back(p);
  EXPECT_EQ(found, (std::vector<uint32_t>{0, 15, 33, 78}));
}

TEST(StateMap, SingleBitsChangeOnlyThemselves) {
  // Both sides of several word boundaries, the last unit (199), the first spare bit (200) and the
  // last bit of the array.
  const uint32_t positions[] = {0, 1, 31, 32, 63, 64, 95, 96, 199, 200, kCapacity - 1};
  STATE_MAP map;
  ASSERT_EQ(map.Allocate(kUnits), KV_OK);
  for (uint32_t p : positions) {
    SCOPED_TRACE(p);
    // On an empty map, a Set that touches a neighbour shows up as an extra one.
    ASSERT_EQ(map.ClearRange(0, kCapacity), KV_OK);
    EXPECT_EQ(map.Set(p), KV_OK);
    EXPECT_EQ(FirstDifference(map, Model(kCapacity, {{p, 1}}, true)), "");
    EXPECT_TRUE(map.IsSet(p));
    EXPECT_FALSE(map.IsClear(p));
    EXPECT_EQ(map.Clear(p), KV_OK);
    EXPECT_FALSE(map.IsSet(p));
    EXPECT_TRUE(map.IsClear(p));
    EXPECT_EQ(FirstDifference(map, std::vector<bool>(kCapacity)), "");

    // The same position on a full map: only here would a Clear that wipes neighbouring bits be
    // seen, since above they were clear already.
    ASSERT_EQ(map.SetRange(0, kCapacity), KV_OK);
    EXPECT_EQ(map.Clear(p), KV_OK);
    EXPECT_EQ(FirstDifference(map, Model(kCapacity, {{p, 1}}, false)), "");
  }
}

TEST(StateMap, BitsOutsideTheArrayAreRefusedAndNeitherSetNorClear) {
  // The first two positions past the array, then two far beyond it, the last being the largest
  // 32-bit value.
  const uint32_t positions[] = {kCapacity, kCapacity + 1, 0x80000000u, kNone};
  STATE_MAP map;
  ASSERT_EQ(map.Allocate(kUnits), KV_OK);
  const std::vector<bool> jumble = Jumble(kCapacity);
  Load(map, jumble);
  for (uint32_t p : positions) {
    SCOPED_TRACE(p);
    EXPECT_EQ(map.Set(p), ERR_BAD_ARGUMENT);
    EXPECT_EQ(map.Clear(p), ERR_BAD_ARGUMENT);
    // Outside the array both questions are answered with false, so !IsSet(p) does not mean that p
    // is clear.
    EXPECT_FALSE(map.IsSet(p));
    EXPECT_FALSE(map.IsClear(p));
    EXPECT_EQ(FirstDifference(map, jumble), "");
  }
}

TEST(StateMap, RunsChangeExactlyTheirBits) {
  struct Case {
    const char* name;
    BitRun run;
  };
  const Case cases[] = {
      {"empty run", {5, 0}},
      {"empty run at the end of the array", {kCapacity, 0}},
      {"first bit", {0, 1}},
      {"last bit of a word", {31, 1}},
      {"two bits across a word boundary", {31, 2}},
      {"bits 63 and 64", {63, 2}},
      {"one whole word", {32, 32}},
      {"two whole words", {64, 64}},
      {"inside one word", {33, 30}},
      {"ending on a word boundary", {40, 24}},
      {"starting on a word boundary", {64, 5}},
      {"head bits, a whole word, tail bits", {30, 40}},
      {"many words with ragged ends", {17, 190}},
      {"through the spare bits to the end", {190, kCapacity - 190}},
      {"last bit of the array", {kCapacity - 1, 1}},
      {"whole array", {0, kCapacity}},
  };
  STATE_MAP map;
  ASSERT_EQ(map.Allocate(kUnits), KV_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run is set on an empty map and then cleared on a full one, so a mask that is too wide
    // shows in both directions and one that is too narrow leaves a gap.
    ASSERT_EQ(map.ClearRange(0, kCapacity), KV_OK);
    // The runs in the table end at bit 224 at the latest. An empty run may even start there, as
    // 224 + 0 is not past the array.
    EXPECT_EQ(map.SetRange(c.run.first, c.run.count), KV_OK);
    EXPECT_EQ(FirstDifference(map, Model(kCapacity, {c.run}, true)), "");

    ASSERT_EQ(map.SetRange(0, kCapacity), KV_OK);
    EXPECT_EQ(map.ClearRange(c.run.first, c.run.count), KV_OK);
    EXPECT_EQ(FirstDifference(map, Model(kCapacity, {c.run}, false)), "");
  }

  // 30 + 40 in words: bits 30 and 31, then all of word 1, then the six low bits of word 2.
  ASSERT_EQ(map.ClearRange(0, kCapacity), KV_OK);
  ASSERT_EQ(map.SetRange(30, 40), KV_OK);
  EXPECT_EQ(map.Words()[0], 0xC0000000u);
  EXPECT_EQ(map.Words()[1], 0xFFFFFFFFu);
  EXPECT_EQ(map.Words()[2], 0x0000003Fu);
  EXPECT_EQ(map.Words()[3], 0u);
}

TEST(StateMap, RunsReachingPastTheArrayAreRefusedWhole) {
  // A run is refused when first + count exceeds 224. This holds for an empty run too: 225 + 0 is
  // refused although it would change nothing.
  const BitRun runs[] = {
      {kCapacity, 1},    {kCapacity - 1, 2},  {0, kCapacity + 1},   {200, 100},
      {kCapacity + 1, 0},
      {kNone, 2},        // a 32-bit end would wrap to 1
      {1, kNone},        // ... and to 0
      {kNone, kNone},
  };
  STATE_MAP map;
  ASSERT_EQ(map.Allocate(kUnits), KV_OK);
  const std::vector<bool> jumble = Jumble(kCapacity);
  Load(map, jumble);
  for (const BitRun& run : runs) {
    SCOPED_TRACE(std::to_string(run.first) + "+" + std::to_string(run.count));
    EXPECT_EQ(map.SetRange(run.first, run.count), ERR_BAD_ARGUMENT);
    EXPECT_EQ(map.ClearRange(run.first, run.count), ERR_BAD_ARGUMENT);
    // A refusal must come before the first write. The run 200+100, for instance, has 24 bits
    // inside the array, and they have to keep their old values.
    EXPECT_EQ(FirstDifference(map, jumble), "");
  }
}

// Search and count tables: each case runs once for set bits (the runs set on a clear map) and
// once for clear bits (the runs cleared on a full map).
struct SearchCase {
  const char* name;
  std::vector<BitRun> runs;
  // One expected value serves both searches, because the map for the clear-bit pass is the exact
  // complement of the one for the set-bit pass.
  uint32_t position, expected;
};

TEST(StateMap, FindNextGivesTheFirstMatchAtOrAfterThePosition) {
  const SearchCase cases[] = {
      {"no match", {}, 0, kNone},
      {"match at the position", {{0, 1}}, 0, 0},
      {"bit 63 from 0", {{63, 1}}, 0, 63},
      {"bit 63 from 63", {{63, 1}}, 63, 63},
      {"bit 63 from 64", {{63, 1}}, 64, kNone},
      {"next word's first bit from a word's last", {{32, 1}}, 31, 32},
      {"from inside a word to the next", {{64, 1}}, 33, 64},
      {"across empty words", {{5, 1}, {100, 1}}, 6, 100},
      {"first spare bit", {{kUnits, 1}}, kUnits - 1, kUnits},
      {"last bit of the array", {{kCapacity - 1, 1}}, 0, kCapacity - 1},
      {"position at the end of the array", {{10, 1}}, kCapacity, kNone},
      {"position far past the array", {{10, 1}}, kNone, kNone},
  };
  STATE_MAP map;
  ASSERT_EQ(map.Allocate(kUnits), KV_OK);
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Load rewrites the whole array, so a case does not depend on the ones before it.
    Load(map, Model(kCapacity, c.runs, true));
    EXPECT_EQ(map.FindNextSet(c.position), c.expected);
    Load(map, Model(kCapacity, c.runs, false));
    EXPECT_EQ(map.FindNextClear(c.position), c.expected);
  }

  // A 64-unit map has a third word: with the 64 units in use, the first clear bit is 64.
  ASSERT_EQ(map.Allocate(64), KV_OK);
  EXPECT_EQ(map.WordCount(), 3u);
  ASSERT_EQ(map.SetRange(0, 64), KV_OK);
  // The hit is a spare bit, not one of the 64 units. A search result can therefore lie at or
  // beyond the number of units passed to Allocate.
  EXPECT_EQ(map.FindNextClear(0), 64u);
}

TEST(StateMap, FindPrevGivesTheHighestMatchBelowThePosition) {
  // The position is an exclusive upper bound, unlike in FindNext: with bits 5 and 100 set, a
  // search from 101 gives 100 and one from 100 gives 5. To walk down, pass the last hit unchanged.
  // Positions past the array start at its end, so kNone searches the whole map.
  const SearchCase cases[] = {
      {"position 0", {{0, kCapacity}}, 0, kNone},
      {"bit 32 from 33", {{32, 1}}, 33, 32},
      {"bit 0 from 33", {{0, 1}}, 33, 0},
      {"bit 0 from 1", {{0, 1}}, 1, 0},
      {"the position itself is not looked at", {{63, 1}}, 63, kNone},
      {"bit 63 from 64", {{63, 1}}, 64, 63},
      {"bit 64 from 65", {{64, 1}}, 65, 64},
      {"across empty words", {{31, 1}}, 96, 31},
      {"highest of two", {{5, 1}, {100, 1}}, 101, 100},
      {"lower of two", {{5, 1}, {100, 1}}, 100, 5},
      {"last bit of the array from its end", {{kCapacity - 1, 1}}, kCapacity, kCapacity - 1},
      {"position past the array", {{kCapacity - 1, 1}}, kNone, kCapacity - 1},
      {"bit 0 from far past the array", {{0, 1}}, kNone, 0},
      {"no match", {}, kCapacity, kNone},
  };
  STATE_MAP map;
  ASSERT_EQ(map.Allocate(kUnits), KV_OK);
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Load(map, Model(kCapacity, c.runs, true));
    EXPECT_EQ(map.FindPrevSet(c.position), c.expected);
    Load(map, Model(kCapacity, c.runs, false));
    EXPECT_EQ(map.FindPrevClear(c.position), c.expected);
  }
}

TEST(StateMap, CountsStopAtTheLimit) {
  struct Case {
    const char* name;
    std::vector<BitRun> runs;
    uint32_t first, last, limit, expected;
  };
  const BitRun full = {0, kCapacity};
  // Both ends of the range are counted: bits 3 to 20 of a full map are 18. With limit 0 the answer
  // depends on the words touched: a range inside one word still counts its first bit, while a
  // range across words gives 0.
  const Case cases[] = {
      {"last below first", {full}, 10, 9, kAll, 0},
      {"one bit, a match, limit 0", {{5, 1}}, 5, 5, 0, 1},
      {"one bit, no match", {{6, 1}}, 5, 5, kAll, 0},
      {"limit 0 inside a word counts the first bit", {{5, 2}}, 5, 20, 0, 1},
      {"limit 0 inside a word, first bit no match", {{6, 1}}, 5, 20, 0, 0},
      {"limit 0 across words", {full}, 0, 95, 0, 0},
      {"full map stopped by the limit", {full}, 0, 95, 40, 40},
      {"inside one word, up to the last bit", {full}, 3, 20, kAll, 18},
      {"limit inside one word", {full}, 3, 20, 5, 5},
      {"whole array", {full}, 0, kCapacity - 1, kAll, kCapacity},
      {"limit equal to the count", {full}, 0, kCapacity - 1, kCapacity, kCapacity},
      {"limit one below the count", {full}, 0, kCapacity - 1, kCapacity - 1, kCapacity - 1},
      {"bits 31 and 32", {full}, 31, 32, kAll, 2},
      {"bits 63 and 64 in a whole array", {{63, 2}}, 0, kCapacity - 1, kAll, 2},
      {"one whole word of a run", {{30, 40}}, 32, 63, kAll, 32},
      {"ends one past word edges", {{30, 40}}, 31, 64, kAll, 34},
      {"head, whole word and tail", {{30, 40}}, 29, 70, kAll, 40},
      {"limit reached in the first word", {{30, 40}}, 30, 100, 1, 1},
      {"limit reached in the middle", {{30, 40}}, 0, 100, 20, 20},
      {"limit reached in the last word", {{30, 40}}, 30, 69, 39, 39},
      {"last past the array counts to its end", {full}, 200, kNone, kAll, 24},
      {"first at the end of the array", {full}, kCapacity, kCapacity + 50, kAll, 0},
      {"one bit past the array", {full}, kCapacity, kCapacity, kAll, 0},
      {"no match", {}, 0, kCapacity - 1, kAll, 0},
  };
  STATE_MAP map;
  ASSERT_EQ(map.Allocate(kUnits), KV_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(map, Model(kCapacity, c.runs, true));
    EXPECT_EQ(map.CountSet(c.first, c.last, c.limit), c.expected);
    Load(map, Model(kCapacity, c.runs, false));
    EXPECT_EQ(map.CountClear(c.first, c.last, c.limit), c.expected);
  }
}

// The bit-at-a-time reference the map is compared with.
class BitModel {
 public:
  // Starts with all bits clear, as a newly allocated map does.
  explicit BitModel(uint64_t capacity) : bits_(capacity) {}
  const std::vector<bool>& bits() const { return bits_; }

  KVRET Change(uint32_t first, uint32_t count, bool value) {
    // The 64-bit sum keeps a run such as 0xFFFFFFFF + 2 from wrapping to 1 and being accepted. The
    // check comes before the loop, so a refused run changes nothing.
    if (uint64_t{first} + count > bits_.size()) return ERR_BAD_ARGUMENT;
    for (uint64_t i = first; i < uint64_t{first} + count; ++i) bits_[i] = value;
    return KV_OK;
  }
  bool Is(uint32_t position, bool value) const {
    // The range test comes first: it guards the read and makes the answer false for both values
    // outside the array.
    return position < bits_.size() && bits_[position] == value;
  }
  uint32_t FindNext(uint32_t position, bool value) const {
    for (uint64_t i = position; i < bits_.size(); ++i)
      if (bits_[i] == value) return static_cast<uint32_t>(i);
    return kNone;
  }
  uint32_t FindPrev(uint32_t position, bool value) const {
    // The position is first cut to the size. The condition i-- > 0 then lowers i before the body
    // runs, so the first bit looked at is position - 1, and position 0 looks at none.
    for (uint64_t i = std::min<uint64_t>(position, bits_.size()); i-- > 0;)
      if (bits_[i] == value) return static_cast<uint32_t>(i);
    return kNone;
  }
  // Bit by bit: inside one word the first bit is counted before the limit is looked at.
  uint32_t Count(uint32_t first, uint32_t last, uint32_t limit, bool value) const {
    // Testing first against the size also covers an empty model, for which size() - 1 on the next
    // line would wrap.
    if (first > last || first >= bits_.size()) return 0;
    const uint64_t end = std::min<uint64_t>(last, bits_.size() - 1);
    uint64_t count = 0;
    uint64_t i = first;
    // The word comparison uses the end already cut to the array, so a range reaching far past it
    // still counts as one word if it starts in the last one.
    if (first / 32 == end / 32) {
      // The bit is added before the limit is tested. With bits 5 and 6 set, range 5 to 20 and
      // limit 0, bit 5 makes the count 1 and the loop stops there.
      do count += bits_[i] == value;
      while (i++ < end && count < limit);
      return static_cast<uint32_t>(count);
    }
    // Here the limit is tested before each bit, so limit 0 gives 0 and the count cannot exceed the
    // limit.
    for (; i <= end && count < limit; ++i) count += bits_[i] == value;
    return static_cast<uint32_t>(count);
  }

 private:
  std::vector<bool> bits_;
};

TEST(StateMap, RandomOperationsMatchABoolVectorModel) {
  // The fixed seed repeats the same sequence of operations with the same standard library, so a
  // failing step can be reproduced.
  std::mt19937 random(20240118);
  auto below = [&random](uint64_t n) {
    // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap for 0; the capacities used
    // here are at least 32.
    return static_cast<uint32_t>(std::uniform_int_distribution<uint64_t>(0, n - 1)(random));
  };
  const uint32_t sizes[] = {0, 31, 64, 1000, 4100};
  for (uint32_t units : sizes) {
    SCOPED_TRACE(units);
    STATE_MAP map;
    ASSERT_EQ(map.Allocate(units), KV_OK);
    const uint64_t capacity = map.BitCount();
    // Sized by the map's bits, not by the units, so the spare bits are compared as well: 4100
    // units give 129 words and 4128 bits.
    BitModel model(capacity);
    // Positions crowd word boundaries and the end of the array, and sometimes lie past it.
    auto position = [&]() -> uint32_t {
      switch (below(4)) {
        case 0: return below(capacity + 40);
        // Lands from 2 below to 2 above a word boundary, up to the boundary one word past the end.
        // Around boundary 0 the subtraction can wrap, 0 - 2 giving 0xFFFFFFFE, which serves as a
        // position far outside.
        case 1: return static_cast<uint32_t>(below(capacity / 32 + 2) * 32 + below(5)) - 2;
        // From 3 below the capacity to 2 above it: 29 to 34 for a map of 32 bits.
        case 2: return static_cast<uint32_t>(capacity) - 3 + below(6);
        default: return below(capacity);
      }
    };
    auto count = [&]() -> uint32_t {
      switch (below(3)) {
        case 0: return below(70);
        case 1: return below(capacity + 2);
        // One draw in eight gives the all-ones count, for which first + count overflows 32 bits
        // unless first is 0.
        default: return below(8) == 0 ? kNone : below(200);
      }
    };
    auto limit = [&]() -> uint32_t {
      switch (below(4)) {
        case 0: return 0;
        case 1: return kAll;
        case 2: return below(40);
        default: return below(capacity + 2);
      }
    };
    for (int step = 0; step < 6000; ++step) {
      const uint32_t p = position();
      const bool value = below(2) == 1;
      // Values 5 and 6 both fall to the default case, so counts get two steps in seven and each
      // other operation one.
      switch (below(7)) {
        case 0: {
          const uint32_t n = count();
          SCOPED_TRACE("range " + std::to_string(p) + "+" + std::to_string(n));
          KVRET ret = value ? map.SetRange(p, n) : map.ClearRange(p, n);
          // Return codes are compared too, so both sides must refuse the same runs. ASSERT ends
          // the test at the first mismatch, because later steps build on the state reached so far.
          ASSERT_EQ(ret, model.Change(p, n, value));
          ASSERT_EQ(FirstDifference(map, model.bits()), "");
          break;
        }
        case 1: {
          SCOPED_TRACE("bit " + std::to_string(p));
          KVRET ret = value ? map.Set(p) : map.Clear(p);
          // A single bit is a run of length 1 to the model, which gives the same refusals outside
          // the array.
          ASSERT_EQ(ret, model.Change(p, 1, value));
          ASSERT_EQ(FirstDifference(map, model.bits()), "");
          break;
        }
        case 2:
          ASSERT_EQ(value ? map.IsSet(p) : map.IsClear(p), model.Is(p, value)) << p;
          break;
        case 3:
          ASSERT_EQ(value ? map.FindNextSet(p) : map.FindNextClear(p), model.FindNext(p, value))
              << p;
          break;
        case 4:
          ASSERT_EQ(value ? map.FindPrevSet(p) : map.FindPrevClear(p), model.FindPrev(p, value))
              << p;
          break;
        default: {
          // One range in three ends at most 39 bits after p, which makes ranges inside one word
          // common. If p is close to 2^32 the sum wraps, last falls below p, and the count has to
          // be 0.
          const uint32_t last = below(3) == 0 ? p + below(40) : position();
          const uint32_t l = limit();
          ASSERT_EQ(value ? map.CountSet(p, last, l) : map.CountClear(p, last, l),
                    model.Count(p, last, l, value))
              << p << ".." << last << " limit " << l;
          break;
        }
      }
    }
  }
}

// The largest map: 0xFFFFFFFF units, 2^27 words, 2^32 bits.  Ends and counts near 2^32 must
// neither wrap nor reach past the array.
TEST(StateMap, TheLargestMapReachesItsLastBitWithoutWrapping) {
  STATE_MAP map;
  // 0xFFFFFFFF / 32 + 1 is 2^27 words of four bytes, so this test needs 512 MiB for the array. Bit
  // 0xFFFFFFFF is its only spare bit.
  ASSERT_EQ(map.Allocate(0xFFFFFFFFu), KV_OK);
  EXPECT_EQ(map.WordCount(), 0x08000000u);
  // The bit count does not fit in 32 bits, where 2^32 would become 0.
  EXPECT_EQ(map.BitCount(), uint64_t{1} << 32);

  EXPECT_EQ(map.SetRange(0xFFFFFFF0u, 15), KV_OK);
  // This run ends exactly at 2^32, the end of the array, and is accepted; the next line's run ends
  // one bit later and is refused.
  EXPECT_EQ(map.SetRange(0xFFFFFFFFu, 1), KV_OK);
  EXPECT_EQ(map.SetRange(0xFFFFFFFFu, 2), ERR_BAD_ARGUMENT);
  EXPECT_EQ(map.SetRange(0xFFFFFFF0u, 17), ERR_BAD_ARGUMENT);
  // The two runs together set bits 0xFFFFFFF0 to 0xFFFFFFFF, the upper 16 bits of the last word.
  EXPECT_EQ(map.Words()[map.WordCount() - 1], 0xFFFF0000u);
  EXPECT_TRUE(map.IsSet(0xFFFFFFFFu));
  EXPECT_EQ(map.FindNextSet(0), 0xFFFFFFF0u);
  // The last bit is set but cannot be the answer: the search excludes its position, and no larger
  // 32-bit position exists.
  EXPECT_EQ(map.FindPrevSet(0xFFFFFFFFu), 0xFFFFFFFEu);
  EXPECT_EQ(map.FindPrevClear(0xFFFFFFFFu), 0xFFFFFFEFu);
  EXPECT_EQ(map.CountSet(0, 0xFFFFFFFFu, kAll), 16u);
  EXPECT_EQ(map.CountClear(0, 0xFFFFFFFFu, kAll), 0xFFFFFFF0u);

  // 2^32 set bits: the count stops at the all-ones limit instead of wrapping to 0.
  ASSERT_EQ(map.SetRange(0, 0xFFFFFFFFu), KV_OK);
  // The run just set stops at bit 0xFFFFFFFE; the last bit is still set from the earlier calls,
  // which makes the map completely full.
  EXPECT_EQ(map.CountSet(0, 0xFFFFFFFFu, kAll), 0xFFFFFFFFu);
  // Here the true count is 2^32 - 1, so it equals the limit exactly. The result is the same as for
  // the full range above, and a caller cannot tell the two apart.
  EXPECT_EQ(map.CountSet(0, 0xFFFFFFFEu, kAll), 0xFFFFFFFFu);
  // In a map of this size kNone is also the number of the last bit, so a hit there would look the
  // same as a miss.
  EXPECT_EQ(map.FindNextClear(0), kNone);
  // 1 + 0xFFFFFFFF is 2^32, exactly the end of this array, so the run that a 224-bit map refuses
  // is accepted here. Only bit 0 stays set.
  ASSERT_EQ(map.ClearRange(1, 0xFFFFFFFFu), KV_OK);
  EXPECT_EQ(map.FindNextSet(1), kNone);
  // Position 0 is a real hit and differs from kNone, so a result must be compared with kNone and
  // not tested for zero.
  EXPECT_EQ(map.FindPrevSet(0xFFFFFFFFu), 0u);
}

}  // namespace

}  // namespace state_map_test
