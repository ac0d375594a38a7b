// The wizards' plain rules as tables: default wizard limits (both variants, in 64 bits), the
// Advanced page's valid range, labels by file-system type, the sectors a typed size asks for,
// the file-system choice's order, the Create wizard's page steps, and the megabyte texts with
// the form layer's number settings.
#include "ui/wizards/wizard_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "ui/model/cibase.h"
#include "ui/model/vfilesystem.h"
#include "ui/wizards/create_wizard.h"
#include "ui/wizards/wizard_frame.h"

// This file's names stay its own when test files are compiled together.
namespace wizard_rules_test {

namespace {

using namespace ui;
using model::WIZ_MIN_SIZE;
using model::WIZ_NO_RESIZE;

// Sectors in a megabyte, 2048 of 512 bytes, so the tables can state sizes in MB while the rules
// work in sectors.
constexpr uint32_t MB = 2048;

// One row: used space and partition size in sectors, and the limits expected from each variant.
// The first member of a limits pair is the resize setting, the second the minimum size in sectors.
struct LimitsCase {
  const char* name;
  uint32_t used, size;
  WizardLimits standard, redistribute;
};
// GoogleTest finds this by argument-dependent lookup, so a failing row is reported by its name
// instead of as raw bytes.
void PrintTo(const LimitsCase& c, std::ostream* os) { *os << c.name; }

class DefaultLimits : public ::testing::TestWithParam<LimitsCase> {};

// Both variants run on the same row, so a row also shows where they part: only when the minimum
// does not fit in the size.
TEST_P(DefaultLimits, FollowTheUsedSpaceAndTheSize) {
  const LimitsCase& c = GetParam();
  EXPECT_EQ(DefaultWizardLimits(c.used, c.size, LimitsVariant::kStandard), c.standard);
  EXPECT_EQ(DefaultWizardLimits(c.used, c.size, LimitsVariant::kRedistribute), c.redistribute);
}

// The minimum is the larger of used + 204800 and used x 1.2. With 1000 used that is 205800 against
// 1200; with 2000000 used it is 2204800 against 2400000. A minimum above the size is cut to the
// size. At 3900000000 used, the headroom rule alone would still fit (3900204800), so that row
// depends on the fifth being computed in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultLimits,
    ::testing::Values(
        // 100 MB more than the used space is the larger.
        LimitsCase{"LittleDataGetsAHundredMBMore", 1000, 1000000, {WIZ_MIN_SIZE, 205800}, {WIZ_MIN_SIZE, 205800}},
        // A fifth more is the larger.
        LimitsCase{"MuchDataGetsAFifthMore", 2000000, 4000000, {WIZ_MIN_SIZE, 2400000}, {WIZ_MIN_SIZE, 2400000}},
        // Both rules give the size exactly: the minimum fits.
        LimitsCase{"MinimumEqualToTheSizeFits", 1024000, 1228800, {WIZ_MIN_SIZE, 1228800},
                   {WIZ_MIN_SIZE, 1228800}},
        // Both beyond the size: do not resize (standard) or a minimum of the size.
        LimitsCase{"BothBeyondTheSize", 900000, 1000000, {WIZ_NO_RESIZE, 1000000}, {WIZ_MIN_SIZE, 1000000}},
        LimitsCase{"EmptySmallPartition", 0, 100000, {WIZ_NO_RESIZE, 100000}, {WIZ_MIN_SIZE, 100000}},
        // used x 1.2 passes 32 bits: in 32 bits it would wrap to a small minimum.
        LimitsCase{"FifthMoreBeyondThirtyTwoBits", 3900000000u, 4000000000u, {WIZ_NO_RESIZE, 4000000000u},
                   {WIZ_MIN_SIZE, 4000000000u}},
        // used + 204800 passes 32 bits.
        LimitsCase{"HeadroomBeyondThirtyTwoBits", 4294900000u, 4294967295u, {WIZ_NO_RESIZE, 4294967295u},
                   {WIZ_MIN_SIZE, 4294967295u}}));

// One row: minimum is the stored or typed value before correction. The expected range holds the
// low bound first and then the minimum to show; text is the range as the page writes it.
struct RangeCase {
  const char* name;
  uint32_t used, cylinder;
  uint8_t type;
  uint32_t minimum, size;
  AdvancedRange range;
  const char* text;
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class AdvancedRanges : public ::testing::TestWithParam<RangeCase> {};

// The text is made from the expected low bound, not the computed one, so a wrong range and a wrong
// text fail separately.
TEST_P(AdvancedRanges, RaiseTheMinimumToTheLowBoundAndCapItAtTheSize) {
  const RangeCase& c = GetParam();
  EXPECT_EQ(AdvancedRangeFor(c.used, c.cylinder, c.type, c.minimum, c.size), c.range);
  EXPECT_EQ(AdvancedRangeText(c.range.low, c.size), c.text);
}

// A cylinder of 255 heads x 63 sectors, 16065 sectors or about 7.8 MB.
constexpr uint32_t kCyl = 16065;
// The low bound is the largest of the used space, one cylinder and, for FAT32, its smallest size.
// The shown minimum is then held between that bound and the size: with 340 MB used of 500 MB, 2 MB
// becomes 340, 400 stays and 900 becomes 500. For FAT32, 525356 / 2048 gives the 256.5 in the
// text.
INSTANTIATE_TEST_SUITE_P(
    Table, AdvancedRanges,
    ::testing::Values(
        RangeCase{"UsedSpaceIsTheLowBound", 340 * MB, kCyl, model::FST_FAT, 0, 500 * MB, {340 * MB, 340 * MB},
                  "340.0-500.0 (MB)"},
        RangeCase{"AStoredMinimumInsideTheRangeShows", 340 * MB, kCyl, model::FST_FAT, 400 * MB, 500 * MB,
                  {340 * MB, 400 * MB}, "340.0-500.0 (MB)"},
        RangeCase{"AMinimumTypedBelowShowsTheLowBound", 340 * MB, kCyl, model::FST_FAT, 2 * MB, 500 * MB,
                  {340 * MB, 340 * MB}, "340.0-500.0 (MB)"},
        RangeCase{"AMinimumAboveTheSizeShowsTheSize", 340 * MB, kCyl, model::FST_FAT, 900 * MB, 500 * MB,
                  {340 * MB, 500 * MB}, "340.0-500.0 (MB)"},
        RangeCase{"AtLeastOneCylinder", 100, kCyl, model::FST_NTFS, 0, 500 * MB, {kCyl, kCyl}, "7.8-500.0 (MB)"},
        RangeCase{"Fat32StartsAtItsSmallestSize", 1000, kCyl, model::FST_FAT32, 0, 1000 * MB, {525356, 525356},
                  "256.5-1000.0 (MB)"}));

// One row: the text as typed, the expected result code and, for an accepted label only, the text
// left after the check.
struct LabelCase {
  const char* name;
  uint8_t type;
  std::string text;
  KVRET error;
  std::string stored;
};
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class WizardLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(WizardLabels, AreCheckedByType) {
  const LabelCase& c = GetParam();
  // CheckLabelText trims the string it is given in place, and the row is const, so the check works
  // on a copy.
  std::string text = c.text;
  EXPECT_EQ(CheckLabelText(&text, c.type), c.error);
  // A refused label's text is not compared, which is why those rows leave stored empty.
  if (c.error == KV_OK) {
    EXPECT_EQ(text, c.stored);
  }
}

// Trailing blanks go for Ext2 as well as FAT, so "root.fs " is stored without its last blank. A
// leading blank is an error for FAT but passes unchanged for NTFS.
INSTANTIATE_TEST_SUITE_P(
    Table, WizardLabels,
    ::testing::Values(
        LabelCase{"HyphenPasses", model::FST_FAT, "DATA-1", KV_OK, "DATA-1"},
        LabelCase{"DotRefused", model::FST_FAT, "DATA.1", CI_ERR_LABEL_CHARACTERS, ""},
        LabelCase{"LeadingBlankRefused", model::FST_FAT, " DATA", CI_ERR_LABEL_LEADING_SPACE, ""},
        LabelCase{"TrailingBlanksTrimmed", model::FST_FAT, "DATA   ", KV_OK, "DATA"},
        LabelCase{"InnerBlankPasses", model::FST_FAT, "MY DATA", KV_OK, "MY DATA"},
        LabelCase{"EmptyPasses", model::FST_FAT, "", KV_OK, ""},
        LabelCase{"Fat32TakesTheFatRule", model::FST_FAT32, "A|B", CI_ERR_LABEL_CHARACTERS, ""},
        LabelCase{"HpfsTakesTheFatRule", model::FST_HPFS, "A\"B", CI_ERR_LABEL_CHARACTERS, ""},
        LabelCase{"NtfsTakesAnyThirtyTwo", model::FST_NTFS, " Any.thing: *?<>|[]\"+,;=/\\ 123", KV_OK,
                  " Any.thing: *?<>|[]\"+,;=/\\ 123"},
        LabelCase{"Ext2TakesAny", model::FST_EXT2, "root.fs ", KV_OK, "root.fs"}));

TEST(WizardLabels, EveryCharacterTheFatFamilyRefuses) {
  // Walking a std::string rather than the literal keeps the terminating zero out of the loop. Each
  // character follows "AB", so the leading-blank rule plays no part.
  for (char c : std::string("\"*+,./:;<=>?[\\]|")) {
    std::string text = std::string("AB") + c;
    EXPECT_EQ(CheckLabelText(&text, model::FST_FAT), CI_ERR_LABEL_CHARACTERS) << c;
  }
}

TEST(WizardLabels, LengthByType) {
  EXPECT_EQ(LabelMaxLength(model::FST_NTFS), 32);
  EXPECT_EQ(LabelMaxLength(model::FST_EXT2), 16);
  for (uint8_t type : {model::FST_FAT, model::FST_FAT32, model::FST_HPFS}) EXPECT_EQ(LabelMaxLength(type), 11);
}

// Each row clears one more flag from the front and leaves the later ones set, so the first set
// flag must win over all that follow. No flag gives type 0.
TEST(WizardChoices, FileSystemTestedFromHpfsToFat) {
  const struct {
    bool hpfs, ext2, ntfs, fat32, fat;
    uint8_t type;
  } cases[] = {{true, true, true, true, true, model::FST_HPFS}, {false, true, true, true, true, model::FST_EXT2},
               {false, false, true, true, true, model::FST_NTFS}, {false, false, false, true, true, model::FST_FAT32},
               {false, false, false, false, true, model::FST_FAT}, {false, false, false, false, false, 0}};
  for (const auto& c : cases) EXPECT_EQ(ChosenFsType(c.hpfs, c.ext2, c.ntfs, c.fat32, c.fat), c.type);
}

// Whole MB are turned into sectors and then held in the range. 7 MB is 14336 sectors, below the
// 16065 minimum, so the minimum is used. A maximum of 1731312 is about 845.4 MB: 845 MB (1730560)
// stays, 846 MB (1732608) is cut. With a maximum of 0 the minimum wins.
TEST(WizardChoices, TypedSizeIsHeldInsideTheRangeShown) {
  const struct {
    const char* name;
    uint32_t whole, minimum, maximum, sectors;
  } cases[] = {
      // 7.8 MB typed at a one-cylinder minimum: 7 MB would be below it.
      {"ShownMinimumTyped", 7 * MB, kCyl, 1000 * MB, kCyl},
      {"InsideKeptAsWholeMB", 845 * MB, kCyl, 1731312, 845 * MB},
      // The shown maximum rounds up to a whole MB above it.
      {"AboveTheMaximumHeld", 846 * MB, kCyl, 1731312, 1731312},
      {"NoRangeGivesTheMinimum", 0, kCyl, 0, kCyl},
  };
  for (const auto& c : cases) EXPECT_EQ(NewPartitionSectors(c.whole, c.minimum, c.maximum), c.sectors) << c.name;
}

// Both arrays are indexed by page number, with -1 for no step. Slot 3 has no step either way, and
// its neighbours skip it: the file-system page leads to the size page and back. A new page needs
// an entry in both arrays, since the loop runs to kCreatePageCount.
TEST(WizardChoices, CreatePagesStepAroundTheAdvancedSlot) {
  const int next[] = {kCreateDrive, kCreateFileSystem, kCreateSize, -1, kCreateLabel, kCreateConfirm, -1};
  const int back[] = {-1, kCreateWelcome, kCreateDrive, -1, kCreateFileSystem, kCreateSize, kCreateLabel};
  for (int page = 0; page < kCreatePageCount; ++page) {
    EXPECT_EQ(CreateNextPage(page), next[page]) << page;
    EXPECT_EQ(CreateBackPage(page), back[page]) << page;
  }
}

TEST(WizardNumbers, MegabytesWrittenAndReadWithTheFormLayersSettings) {
  EXPECT_EQ(MBText(0), "0.0");
  EXPECT_EQ(MBText(525356), "256.5");
  EXPECT_EQ(MBText(kCyl), "7.8");
  // 4294967295 sectors are just under 2097152 MB, and one decimal rounds them up to it.
  EXPECT_EQ(MBText(uint64_t{0xFFFFFFFF}), "2097152.0");
  // Reading drops the fraction, so 845.9 gives 845 MB. A negative number gives 0, and 5000000 is
  // held at 2097151 MB, the most whole megabytes whose sector count fits in 32 bits.
  const struct {
    const char* text;
    uint32_t sectors;
  } read[] = {{"845.9", 845 * MB}, {"  7.8 ", 7 * MB}, {"-3", 0}, {"1e3", 1000 * MB}, {"+12", 12 * MB},
              {"5000000", 2097151 * MB}};
  for (const auto& r : read) EXPECT_EQ(WholeMBSectors(r.text), r.sectors) << r.text;
  // The whole text must be a number: a unit, a second sign or a decimal comma is refused, and so
  // are "inf" and "nan", which the C library's parser would take.
  for (const char* bad : {"", "abc", "1.2.3", "inf", "nan", "12 MB", "--1", "+-1", "1,5"}) {
    try {
      WholeMBSectors(bad);
      // Reached only when nothing was thrown; without it a wrongly accepted text would pass
      // unnoticed.
      ADD_FAILURE() << "'" << bad << "' read as a number";
    } catch (const platform::forms::EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + bad + "' is not a valid floating point value");
    }
  }
  // What is written reads back.
  for (uint32_t sectors : {0u, kCyl, 525356u, 1731312u})
    EXPECT_EQ(MBOfText(MBText(sectors)), std::stod(MBText(sectors))) << sectors;
}

}  // namespace

}  // namespace wizard_rules_test
