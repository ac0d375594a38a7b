// The presentation rules as tables: megabytes, percentages, colours, type texts, captions.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "tests/model/fake_disk.h"
#include "tests/support/test_support.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vengine.h"

// This file's names stay its own when test files are compiled together.
namespace qj_gui_test {

namespace {

using namespace model;
using modeltest::C;
using modeltest::FakeDisk;

// The cut between 0.0 and 0.1 lies at 102.4 sectors: 102 / 2048 is 0.0498 and shows as 0.0, 103 /
// 2048 is 0.0503 and shows as 0.1. An exact tie goes to the even digit, so 512 sectors, 0.25 MB,
// give 0.2.
TEST(QjGui, SectorsToMBHasExactlyTheShownDecimal) {
  const struct {
    uint32_t sectors;
    double mb;
  } cases[] = {
      {0, 0.0}, {102, 0.0}, {103, 0.1}, {512, 0.2}, {2048, 1.0}, {2150, 1.0}, {2151, 1.1},
      // Large counts keep their size: no 32-bit truncation, no overflow past 4 GB.
      {0xFFFFFFFFu, 2097152.0}, {10u * 1024 * 2048, 10240.0},
  };
  // EXPECT_EQ on doubles allows no tolerance, so the result must be the very double that the
  // decimal literal stands for.
  for (const auto& c : cases) EXPECT_EQ(QJ_GUI::SectorsToMB(c.sectors), c.mb) << c.sectors;
  EXPECT_EQ(QJ_GUI::RoundMB(12.34), 12.3);
  EXPECT_EQ(QJ_GUI::RoundMB(0.05), 0.1);  // 0.05 is stored a little above 0.05
}

TEST(QjGui, RoundTripIgnoresTheUserLocale) {
  // A locale with a decimal comma, built for this test, must not turn 1.5 into 1 when the
  // text is read back.
  kvtest::TempDir dir;
  // The exit status is not checked here; if no locale was built, setlocale returns null below and
  // the test is skipped.
  kvtest::Run("localedef -i de_DE -f UTF-8 " + kvtest::Quote(dir / "de_DE.UTF-8") + " >/dev/null 2>&1");
  // glibc looks for locales in LOCPATH, so it has to be set before setlocale runs. The directory
  // is declared earlier and therefore outlives the setting.
  kvtest::ScopedEnv locpath("LOCPATH", dir.path().c_str());
  const char* set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  if (set == nullptr) GTEST_SKIP() << "no locale with a decimal comma could be made";
  // Proves that the comma is really in force; without it the checks below would pass in any locale
  // and show nothing.
  EXPECT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(QJ_GUI::SectorsToMB(3072), 1.5);
  EXPECT_EQ(QJ_GUI::SectorsToMB(103), 0.1);
  EXPECT_EQ(QJ_GUI::RoundMB(2.25), 2.2);
  QJ_GUI gui;
  EXPECT_STREQ(gui.FormatMB(1.5, 0), "1.5");
  // The numeric locale belongs to the whole process, so it is put back for the tests that follow.
  // The skip above can leave without this, since a failed setlocale changes nothing.
  std::setlocale(LC_NUMERIC, "C");
}

TEST(QjGui, ThreePercentagesAddUpTo100) {
  // Rounding three equal parts gives 33 + 33 + 33 = 99, and the missing point goes to b. A part of
  // 102 counts as nothing, even where it is 9% of the sum, as in 102/1000/0; 102 is also the
  // largest count SectorsToMB shows as 0.0. The last row has parts that would be 0 if cut to 32
  // bits.
  const struct {
    uint64_t a, b, c;
    Percentages expected;
  } cases[] = {
      {1000, 1000, 1000, {33, 34, 33}}, {2000, 1000, 1000, {50, 25, 25}},
      {1000, 2000, 2000, {20, 40, 40}}, {50, 50, 50, {0, 0, 0}},
      {0, 0, 0, {0, 0, 0}},             {102, 1000, 0, {0, 100, 0}},
      {1000, 1000, 0, {50, 50, 0}},     {1, 1, 1000, {0, 0, 100}},
      // 2/3 each round up: the largest (a before c on a tie) gives the extra point back.
      {2000, 1000, 2000, {40, 20, 40}}, {5000, 2000, 2000, {56, 22, 22}},
      {0x100000000ull, 0x100000000ull, 0x200000000ull, {25, 25, 50}},
  };
  for (const auto& c : cases) {
    Percentages p = QJ_GUI::ThreePercentages(c.a, c.b, c.c);
    EXPECT_EQ(p, c.expected) << c.a << "/" << c.b << "/" << c.c << " -> " << p.a << "," << p.b << "," << p.c;
    // Three parts can add up to more than 309 only if one of them is above 103, too large to count
    // as nothing. Below that all three may be 0, as with 50/50/50, and the sum is then not 100.
    if (c.a + c.b + c.c > 309) {
      EXPECT_EQ(p.a + p.b + p.c, 100);
    }
  }
}

TEST(QjGui, SmallRules) {
  // The percentage comes first. The result is cut toward zero, so 3.3 gives 3 and -3.5 gives -3,
  // not -4; the third check needs a 64-bit result.
  EXPECT_EQ(QJ_GUI::PercentOf(33, 10), 3);
  EXPECT_EQ(QJ_GUI::PercentOf(50, -7), -3);
  EXPECT_EQ(QJ_GUI::PercentOf(10, 50000000000ll), 5000000000ll);
  // The class decides the colour, and the file system tells FAT32 from FAT within CLASS_FAT. The
  // last row pairs CLASS_NTFS with FST_FAT32 and still expects the NTFS colour.
  const struct {
    int cls;
    uint8_t fs;
    uint32_t colour;
  } colours[] = {{CLASS_FAT, FST_FAT32, 0x808000}, {CLASS_FAT, FST_FAT, 0x00FF00},  {CLASS_NTFS, FST_NTFS, 0xFF00FF},
                 {CLASS_HPFS, FST_HPFS, 0xFF0000}, {CLASS_UNFORMATTED, FST_NEW, 0xFFFFFF},
                 {CLASS_FREE, FST_FREE, 0x808080}, {CLASS_EXTENDED, FST_EXTENDED, 0xFFFF00},
                 {CLASS_EXT2, FST_EXT2, 0x800080}, {CLASS_OTHER, FST_OTHER, 0x000080},
                 {CLASS_BOOT_MANAGER, FST_BOOT_MANAGER, 0x000080}, {CLASS_BAD_TABLE, FST_BAD_TABLE, 0x000080},
                 {CLASS_NETWARE, FST_NETWARE, 0x000080}, {CLASS_NTFS, FST_FAT32, 0xFF00FF}};
  for (const auto& c : colours) EXPECT_EQ(QJ_GUI::GetPartitionColor(c.cls, c.fs), c.colour) << c.cls;
  // A length of 0 is expected for swap and free space, which take no label.
  const struct {
    uint8_t fs;
    uint32_t length;
  } labels[] = {{FST_FAT, 11}, {FST_HPFS, 11}, {FST_FAT32, 11}, {FST_NTFS, 32}, {FST_EXT2, 16}, {FST_SWAP, 0}, {FST_FREE, 0}};
  // The cast makes a failure print a number, since a uint8_t would be streamed as a character.
  for (const auto& l : labels) EXPECT_EQ(QJ_GUI::GetMaxLabelLength(l.fs), l.length) << int(l.fs);
}

TEST(QjGui, EscapeAmpersandsGrowsAsNeeded) {
  QJ_GUI gui;
  EXPECT_STREQ(gui.EscapeAmpersands("A&B"), "A&&B");
  EXPECT_STREQ(gui.EscapeAmpersands(""), "");
  // Every character doubles, so the result needs 1200 characters plus the terminator, which makes
  // the buffer grow.
  const std::string many(600, '&');
  EXPECT_EQ(std::string(gui.EscapeAmpersands(many.c_str())), std::string(1200, '&'));
  // Constructing a QJ_GUI makes it the one Instance() returns, so a local object here also serves
  // callers that go through Instance().
  EXPECT_EQ(QJ_GUI::Instance(), &gui);
}

TEST(QjGui, FormatMBAndStripThousands) {
  QJ_GUI gui;
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_STREQ(gui.FormatMB(1234567.25, 0), "1234567.2");
  // Flag 1 adds the thousands commas and flag 0 leaves them out; StripThousands below turns the
  // first form back into the second.
  EXPECT_STREQ(gui.FormatMB(1234567.25, 1), "1,234,567.2");
  EXPECT_STREQ(gui.FormatMB(999.94, 1), "999.9");
  EXPECT_STREQ(gui.FormatMB(0.0, 1), "0.0");
  EXPECT_STREQ(gui.StripThousands("1,234,567.2"), "1234567.2");
}

struct TextCase {
  const char* name;
  FakeDisk::Rec rec;
  const char* withFlag;     // flag 1
  const char* withoutFlag;  // flag 0
  // Letter with colon, label, a space and the type text in brackets. The space stays when letter
  // and label are both absent, and an ampersand in the label is not doubled.
  const char* caption;
};

TEST(QjGui, TypeTextsAndCaptions) {
  // Type byte 0x17 appears with both NTFS and HPFS, so the name has to come from the file system
  // in the record, not from the byte alone.
  const TextCase cases[] = {
      {"NTFS", {63, 10 * C - 63, 0x07, FS_NTFS, 0, 'C', "DATA"}, "NTFS", "07 (Hex)  NTFS", "C:DATA (NTFS)"},
      {"hidden NTFS", {63, 10 * C - 63, 0x17, FS_NTFS}, "Hidden NTFS", "17 (Hex)  Hidden NTFS", " (Hidden NTFS)"},
      {"hidden HPFS", {63, 10 * C - 63, 0x17, FS_HPFS, 0, NO_LETTER, "OS2"}, "Hidden HPFS", "17 (Hex)  Hidden HPFS",
       "OS2 (Hidden HPFS)"},
      {"ext2", {63, 10 * C - 63, 0x83, FS_EXT2, 0, 'D'}, "Linux Ext2", "83 (Hex)  Linux Ext2", "D: (Linux Ext2)"},
      {"swap", {63, 10 * C - 63, 0x82, FS_LINUX_SWAP}, "Linux Swap", "82 (Hex)  Linux Swap", " (Linux Swap)"},
      {"boot manager", {63, C - 63, 0x0A, FS_BOOT_MANAGER}, "Boot Manager", "0A (Hex)  Boot Manager", " (Boot Manager)"},
      {"extended", {C, 10 * C, 0x0F, FS_EXTENDED}, "Extended", "0F (Hex)  Extended", " (Extended)"},
      {"other", {63, C - 63, 0x42, FS_UNKNOWN}, "Type 42", "42 (Hex)  Type 42", " (Type 42)"},
      {"hidden FAT16", {63, 10 * C - 63, 0x16, FS_FAT}, "Hidden FAT", "16 (Hex)  Hidden FAT16B", " (Hidden FAT)"},
      {"hidden FAT32", {63, 10 * C - 63, 0x1B, FS_FAT32}, "Hidden FAT32", "1B (Hex)  Hidden FAT32",
       " (Hidden FAT32)"},
      {"unformatted", {63, 10 * C - 63, 0x06, FS_UNFORMATTED}, "Unformatted", "06 (Hex)  Unformatted",
       " (Unformatted)"},
      {"A&B label", {63, 10 * C - 63, 0x07, FS_NTFS, 0, 'E', "A&B"}, "NTFS", "07 (Hex)  NTFS", "E:A&B (NTFS)"},
  };
  QJ_GUI gui;
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisk fake(100 * C, 100 * C, {c.rec});
    VEngine engine;
    VDrive drive(&engine, &fake.disk);
    drive.BuildPartitions();
    // A record that starts at C or later has free space before it, which takes index 0 and pushes
    // the partition to index 1. Those starting at sector 63 are at index 0.
    const VPartition& p = *drive.GetPartition(c.rec.start < C ? 0 : 1);
    EXPECT_STREQ(gui.GetTypeText(p, 1), c.withFlag);
    EXPECT_STREQ(gui.GetTypeText(p, 0), c.withoutFlag);
    EXPECT_STREQ(gui.GetCaption(p), c.caption);
  }
  // Free space: no hex prefix, since its table type byte is 0.
  FakeDisk empty(100 * C, 100 * C, {});
  VEngine engine;
  VDrive drive(&engine, &empty.disk);
  drive.BuildPartitions();
  // With no records the whole disk becomes one free entry at index 0.
  EXPECT_STREQ(gui.GetTypeText(*drive.GetPartition(0), 0), "Free Space");
  EXPECT_STREQ(gui.GetCaption(*drive.GetPartition(0)), " (Free Space)");
}

}  // namespace

}  // namespace qj_gui_test
