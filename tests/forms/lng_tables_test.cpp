// The table files of the translation library: encodings, line ends, cell splitting, broken
// rows, sorting and lookup; files made with iconv.
#include <gtest/gtest.h>

#include "forms/lng_files.h"
#include "ui/controls/ivexcept.h"
#include "ui/controls/ivtables.h"
#include "ui/controls/ivtext.h"
#include "ui/controls/message_catalogue.h"

// This file's names stay its own when test files are compiled together.
namespace lng_tables_test {

namespace {

using lngtest::Encoding;
using lngtest::TempFolder;
using ui::TIvTable;
using ui::TIvTranslationTable;

struct ReadCase {
  const char* name;
  const char* text;
  Encoding encoding;
  int rows;
  const char* lastCell;  // last cell of the last row, UTF-8
};

class GeneralLoad : public testing::TestWithParam<ReadCase> {};

TEST_P(GeneralLoad, ReadsRowsAndCellsAsWritten) {
  const ReadCase& c = GetParam();
  TempFolder folder;
  std::string file = folder.Write("t.lng", c.text, c.encoding);
  TIvTable table;
  table.LoadFromFile(file, true);
  ASSERT_EQ(table.GetRowCount(), c.rows);
  int last = table.GetRowCount() - 1;
  EXPECT_EQ(table.GetCell(table.GetColumnCount() - 1, last), c.lastCell);
  EXPECT_EQ(table.Wide(), c.encoding == Encoding::Utf16Bom);
}

INSTANTIATE_TEST_SUITE_P(
    Files, GeneralLoad,
    testing::Values(
        ReadCase{"AnsiCrLf", "a\tb\r\nc\tGr\xC3\xB6\xC3\x9F" "e\r\n", Encoding::Ansi, 2, "Gr\xC3\xB6\xC3\x9F" "e"},
        ReadCase{"BomCrLf", "a\tb\r\nc\t\xD0\x96\xE6\x97\xA5\r\n", Encoding::Utf16Bom, 2, "\xD0\x96\xE6\x97\xA5"},
        ReadCase{"BomNoLastCr", "a\tb\r\nc\td", Encoding::Utf16Bom, 2, "d"},
        // A line feed alone is part of the line: one row.
        ReadCase{"AnsiLfOnly", "a\tb\nc\td\n", Encoding::Ansi, 1, "d\n"},
        ReadCase{"BomLfOnly", "a\tb\nc\td", Encoding::Utf16Bom, 1, "d"},
        // A final TAB gives a last, empty cell.
        ReadCase{"AnsiTrailingTab", "a\t\r\n", Encoding::Ansi, 1, ""}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(TableFiles, Utf16WithoutBomIsReadAsAnsiWithItsZeroBytes) {
  TempFolder folder;
  std::string file = folder.Write("t.lng", "ab\tc\r\n", Encoding::Utf16NoBom);
  TIvTable table;
  // The zero byte after the carriage return is skipped; "\n\0" is a second, shorter line.
  EXPECT_THROW(table.LoadFromFile(file, true), ui::EIvTranslationRowIncomplete);
  table.LoadFromFile(file, false);
  EXPECT_FALSE(table.Wide());
  ASSERT_EQ(table.GetRowCount(), 2);
  EXPECT_EQ(table.GetWideCell(0, 0), std::u16string(u"a\0b\0", 4));
  EXPECT_EQ(table.GetWideCell(1, 0), std::u16string(u"\0c\0", 3));
  EXPECT_EQ(table.GetWideCell(0, 1), std::u16string(u"\n\0", 2));
}

TEST(TableFiles, AnsiFileStartingWithFfFeIsReadAsUtf16) {
  TempFolder folder;
  std::string file = folder.Path("t.lng");
  std::ofstream(file, std::ios::binary) << "\xFF\xFE" << std::string("x\0\t\0y\0", 6);
  TIvTable table;
  table.LoadFromFile(file, true);
  EXPECT_TRUE(table.Wide());
  EXPECT_EQ(table.GetCell(1, 0), "y");
}

TEST(TableFiles, TrailingTabGivesNoCellInTheTranslationLoader) {
  TempFolder folder;
  std::string file = folder.Write("t.lng", "a\t\r\n", Encoding::Ansi);
  TIvTable general;
  general.LoadFromFile(file, true);
  EXPECT_EQ(general.GetColumnCount(), 2);
  TIvTranslationTable translations;
  translations.LoadColumns(file, 0);
  EXPECT_EQ(translations.GetColumnCount(), 1);
}

TEST(TableFiles, IncompleteRowNamesFileAndLineAndLoadsNothing) {
  TempFolder folder;
  for (Encoding e : {Encoding::Ansi, Encoding::Utf16Bom}) {
    std::string file = folder.Write("t.lng", "a\tb\tc\r\nd\te\tf\r\ng\th\ti\r\nj\tk\tl\r\nm\tn\r\n", e);
    TIvTranslationTable translations;
    try {
      translations.LoadColumns(file, 1);
      FAIL() << "no error";
    } catch (const ui::EIvTranslationRowIncomplete& err) {
      EXPECT_EQ(std::string(err.what()),
                "The translation line \"m\tn\" (#5) is missing one or more strings in " + file);
    }
    EXPECT_EQ(translations.GetRowCount(), 0);
    TIvTable general;
    EXPECT_THROW(general.LoadFromFile(file, true), ui::EIvTranslationRowIncomplete);
    EXPECT_EQ(general.GetRowCount(), 0);
    general.LoadFromFile(file, false);
    ASSERT_EQ(general.GetRowCount(), 5);
    EXPECT_EQ(general.GetCell(2, 4), "");
  }
}

TEST(TableFiles, EmptyNativeTextIsRefusedInAnsiAndKeptInUtf16) {
  TempFolder folder;
  const char* text = "a\tA\r\n\tB\r\n";
  TIvTranslationTable translations;
  try {
    translations.LoadColumns(folder.Write("a.lng", text, Encoding::Ansi), 1);
    FAIL() << "no error";
  } catch (const ui::EIvNullNativeString& err) {
    EXPECT_EQ(std::string(err.what()).rfind("A null native string on line 2", 0), 0u) << err.what();
  }
  translations.LoadColumns(folder.Write("w.lng", text, Encoding::Utf16Bom), 1);
  EXPECT_EQ(translations.GetRowCount(), 2);
}

TEST(TableFiles, MissingFileIsAnInputOutputError) {
  TIvTable table;
  EXPECT_THROW(table.LoadFromFile("/nonexistent/translat.lng", true), ui::EIvInOutError);
}

// The table is sorted and searched with one comparison: every native text is found again,
// whatever its characters, and a text differing in case is not.
TEST(TableFiles, EveryRowIsFoundAfterSorting) {
  TempFolder folder;
  const char* natives[] = {"zeta", "Alpha", "\xC3\x84rger", "alpha", "_x", "\xE2\x82\xAC uro",
                           "\xD0\x96", "Zeta", "a b", "%d K"};
  std::string text;
  for (const char* n : natives) text += std::string(n) + "\t[" + n + "]\r\n";
  TIvTranslationTable translations;
  translations.LoadColumns(folder.Write("t.lng", text, Encoding::Utf16Bom), 1);
  for (const char* n : natives) {
    int index = -1;
    ASSERT_TRUE(translations.Find(ui::Utf8ToUtf16(n), index)) << n;
    EXPECT_EQ(translations.GetCell(1, index), std::string("[") + n + "]");
  }
  int index = -1;
  EXPECT_FALSE(translations.Find(u"ZETA", index));
}

TEST(TableFiles, AddingRowsChecksCellCountAndKind) {
  TIvTable table;
  table.AddAnsiRow({u"a", u"b"});
  EXPECT_THROW(table.AddAnsiRow({u"c"}), ui::EIvInvalidParameter);
  EXPECT_THROW(table.AddWideRow({u"c", u"d"}), ui::EIvInvalidParameter);
  EXPECT_THROW(table.GetCell(2, 0), ui::EIvRangeError);
}

}  // namespace

namespace {

// The tables made at build time beside the programs: every catalogue text, once, in
// language 1 (itself), and a language table whose row 0 is the native texts.
TEST(DefaultTables, HoldTheCatalogueTextsInLanguageOne) {
  const std::string folder = KV_LNG_TABLES_DIR;
  ui::TIvTable languages;
  languages.LoadFromFile(folder + "/language.lng", true);
  ASSERT_EQ(languages.GetRowCount(), 2);
  EXPECT_EQ(languages.GetCell(2, 0), "-1");
  TIvTranslationTable translations;
  translations.LoadColumns(folder + "/translat.lng", 1);
  int checked = 0;
  for (int n = 0; n < ui::kMessageCount; ++n) {
    std::string text = ui::MessageText(n);
    if (text.empty() || text.find_first_of("\t\r") != std::string::npos) continue;
    int index = -1;
    ASSERT_TRUE(translations.Find(ui::Utf8ToUtf16(text), index)) << n;
    EXPECT_EQ(translations.GetCell(1, index), text);
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace

namespace {

// What the writers write, the readers read back, in both encodings; appending to a UTF-16
// file needs its byte-order mark.
TEST(TableFiles, WrittenTablesReadBack) {
  TempFolder folder;
  const std::string text = "Gr\xC3\xB6\xC3\x9F" "e";
  for (bool wide : {false, true}) {
    std::string name = folder.Path(wide ? "w.lng" : "a.lng");
    std::unique_ptr<ui::TIvTextFile> file;
    if (wide)
      file = std::make_unique<ui::TIvUnicodeFile>(name);
    else
      file = std::make_unique<ui::TIvAnsiFile>(name);
    file->OpenForWrite();
    file->WriteString("Size");
    file->WriteTab();
    file->WriteString(text);
    file->WriteLineEnd();
    file->Close();
    file->OpenForAppend();
    file->WriteString("Line");
    file->WriteTab();
    file->WriteString("Zeile");
    file->Close();
    TIvTable table;
    table.LoadFromFile(name, true);
    EXPECT_EQ(table.Wide(), wide);
    ASSERT_EQ(table.GetRowCount(), 2);
    EXPECT_EQ(table.GetCell(1, 0), text);
    EXPECT_EQ(table.GetCell(1, 1), "Zeile");
  }
  ui::TIvUnicodeFile notWide(folder.Path("a.lng"));
  EXPECT_THROW(notWide.OpenForAppend(), ui::EIvNotUnicodeFile);
  EXPECT_THROW(notWide.OpenForRead(), ui::EIvNotUnicodeFile);
  ui::TIvAnsiFile nowhere("/nonexistent/dir/x.lng");
  EXPECT_THROW(nowhere.OpenForWrite(), ui::EIvInOutError);
}

}  // namespace

}  // namespace lng_tables_test
