// The NTFS upper-case table, the name collation and the engine's NTFS figures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/ntfs/ntfs_services.h"
#include "engine/ntfs/ntfs_index.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_collate_test {

namespace {

// Checks the NTFS helpers that can be judged from their return values, with no disk image
// involved. The upper-case table is approached three ways: the generator script's --check run is
// given the table source, a few known ranges are looked up in the compiled array, and single
// characters are mapped through it. Name comparison and the volume figures are then pinned to
// exact results, so a change in rounding or in a boundary shows up here. The tests share no state
// and can run in any order.
TEST(NtfsUpcase, TableIsTheGeneratedOne) {
  const std::string command = kvtest::Quote(kvtest::Python3()) + " " + KV_SOURCE_DIR +
                              "/scripts/gen_ntfs_upcase.py --check " + KV_SOURCE_DIR +
                              "/engine/ntfs/ntfs_upcase_table.cpp";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(NtfsUpcase, RangesHoldTheKnownBlocks) {
  struct Range {
    uint16_t first, last;
    uint8_t step, delta;
  };
  const Range known[] = {{0x61, 0x7A, 0x81, 32},   {0x101, 0x12F, 0x82, 1},
                         {0x3B1, 0x3C1, 0x81, 32}, {0x430, 0x44F, 0x81, 32},
                         {0x561, 0x586, 0x81, 48}};
  // The search matches all four fields at once, so a range that was split, merged or given another
  // step fails even if its characters still map alike.
  for (const Range& k : known) {
    bool found = false;
    for (const NTFS_UPCASE_RANGE& r : kNtfsUpcaseRanges)
      found = found || (r.first == k.first && r.last == k.last && r.step == k.step &&
                        r.delta == k.delta);
    EXPECT_TRUE(found) << std::hex << k.first;
  }
  // Ranges must ascend strictly without sharing a character; the loop starts at 1 because each
  // range is compared with the one before it.
  for (uint32_t i = 1; i < NTFS_UPCASE_RANGE_COUNT; ++i)
    EXPECT_LT(kNtfsUpcaseRanges[i - 1].last, kNtfsUpcaseRanges[i].first) << i;
}

TEST(NtfsUpcase, VariantsMapTheirCharacters) {
  struct Case {
    char16_t in;
    uint32_t variant;
    char16_t out;
  };
  // Several inputs sit on range edges: '{' is 0x7B, one past the range ending at 0x7A, and stays
  // itself, while 0x0586 is the last of its range and gives 0x0586 - 48 = 0x0556. 0x0131 and
  // 0x03C2 appear under two variants because only NTFS_UPCASE_EXCEPTIONS changes them.
  const Case cases[] = {
      {u'a', NTFS_UPCASE_TABLE, u'A'},       {u'z', NTFS_UPCASE_COLLATE, u'Z'},
      {u'A', NTFS_UPCASE_TABLE, u'A'},       {u'{', NTFS_UPCASE_TABLE, u'{'},
      {0x0101, NTFS_UPCASE_TABLE, 0x0100},   {0x0102, NTFS_UPCASE_TABLE, 0x0102},
      {0x012F, NTFS_UPCASE_TABLE, 0x012E},   {0x03B1, NTFS_UPCASE_TABLE, 0x0391},
      {0x044F, NTFS_UPCASE_TABLE, 0x042F},   {0x0586, NTFS_UPCASE_TABLE, 0x0556},
      {0xFF41, NTFS_UPCASE_TABLE, 0xFF21},   {0x4E00, NTFS_UPCASE_TABLE, 0x4E00},
      {0x0131, NTFS_UPCASE_EXCEPTIONS, 0x0049}, {0x0131, NTFS_UPCASE_TABLE, 0x0131},
      {0x03C2, NTFS_UPCASE_EXCEPTIONS, 0x03A3}, {0x03C2, NTFS_UPCASE_TABLE, 0x03C2},
      {0x01F2, NTFS_UPCASE_EXCEPTIONS, 0x01F1}, {u'b', NTFS_UPCASE_EXCEPTIONS, u'B'},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NtfsUpcase(c.in, c.variant), c.out) << std::hex << int(c.in) << " v" << c.variant;
}

int32_t Collate(const std::u16string& a, const std::u16string& b) {
  // Lengths are counted in UTF-16 units, not bytes, so embedded nulls take part in the comparison.
  return NtfsCollateNames(static_cast<uint32_t>(a.size()), a.data(),
                          static_cast<uint32_t>(b.size()), b.data());
}

TEST(NtfsCollate, NamesCompareWithoutCase) {
  EXPECT_EQ(Collate(u"readme.txt", u"README.TXT"), 0);
  EXPECT_EQ(Collate(u"a", u"A"), 0);
  EXPECT_LT(Collate(u"AB", u"ABC"), 0);
  EXPECT_EQ(Collate(u"AB", u"ABC"), -'C') << "the other name's next character, raw";
  // The leftover character is returned without upper-casing: 'c' (99), not 'C' (67).
  EXPECT_EQ(Collate(u"abc", u"AB"), 'c');
  EXPECT_LT(Collate(u"a", u"b"), 0);
  EXPECT_EQ(Collate(u"B", u"a"), 'B' - 'A');
  EXPECT_EQ(Collate(u"", u""), 0);
  // The explicit count of 2 keeps the trailing null in the string; its raw value is 0, so
  // returning it alone would wrongly report equality.
  EXPECT_LT(Collate(std::u16string(u"x"), std::u16string(u"x\0", 2)), 0)
      << "a longer name never collates equal";
  EXPECT_GT(Collate(std::u16string(u"x\0", 2), std::u16string(u"x")), 0);
}

TEST(NtfsFigures, TimeLogAndEstimates) {
  uint64_t nt = 0;
  UnixTimeToNtTime(0, &nt);
  EXPECT_EQ(nt, 0x019DB1DED538EF35ull);
  struct Log {
    uint64_t bytes, log;
  };
  // The expected sizes fit one hundredth of the volume, held between 1 MiB and 4 MiB: 314572801 /
  // 100 gives 3145728 (0x300000), while 419470399 / 100 gives 4194703 and is capped at 0x400000.
  const Log logs[] = {{1, 0x100000},          {104857599, 0x100000},  {104857600, 0x100000},
                      {209715200, 2097152},  {314572801, 0x300000},  {419470399, 0x400000},
                      {419470400, 0x400000}, {uint64_t{1} << 40, 0x400000}};
  for (const Log& l : logs) EXPECT_EQ(ntfsLogFileSize(l.bytes), l.log) << l.bytes;
  // Each pair straddles or meets a threshold: the cluster size doubles exactly at 0x100000,
  // 0x200000 and 0x400000.
  EXPECT_EQ(ntfsDefaultSectorsPerCluster(0xFFFFF), 1u);
  EXPECT_EQ(ntfsDefaultSectorsPerCluster(0x100000), 2u);
  EXPECT_EQ(ntfsDefaultSectorsPerCluster(0x200000), 4u);
  EXPECT_EQ(ntfsDefaultSectorsPerCluster(0x3FFFFF), 4u);
  EXPECT_EQ(ntfsDefaultSectorsPerCluster(0x400000), 8u);
  EXPECT_EQ(ntfsEstimateUsedSectors(1048576, 0, 0), 8728u);
  EXPECT_EQ(ntfsEstimateUsedSectors(409600, 0, 0), 4604u);
  // Same volume size as the line before, so the extra 30 comes from the last two arguments alone.
  EXPECT_EQ(ntfsEstimateUsedSectors(409600, 1, 10), 4604u + 30);
}

}  // namespace

}  // namespace ntfs_collate_test
