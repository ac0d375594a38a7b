// The file dictionary: language rows and locales, word lookup and its options, the support
// checks, locale names, and the format settings a locale switch loads (never the C library's).
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "forms/lng_files.h"
#include "ui/controls/ivdictionary.h"
#include "ui/controls/ivexcept.h"

// This file's names stay its own when test files are compiled together.
namespace lng_dictionary_test {

namespace {

using lngtest::Encoding;
using lngtest::TempFolder;
using ui::TIvFileDictionary;

// The fourth column lists sub-languages, so "1,3" gives German two, and the sixth names a font.
// The French name is split into two literals because a hex escape takes every hex digit that
// follows, and the "a" of "ais" is one.
const char kLanguages[] =
    "Native\tNative\t-1\t\t0\t\r\n"
    "English\tEnglish\t9\t1\t1\t\r\n"
    "German\tDeutsch\t7\t1,3\t1\tArial\r\n"
    "Russian\t\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9\t25\t\t1\t\r\n"
    "French\tFran\xC3\xA7" "ais\t12\t\t1\t\r\n";
// Column 0 is the word that is looked up, and the others follow the language rows. "Empty" has
// blank cells for languages 1 to 3, which lets the tests tell a blank translation from a word that
// has no line.
const char kTranslations[] =
    "Size\tSize\tGr\xC3\xB6\xC3\x9F" "e\t\xD0\xA0\xD0\xB0\xD0\xB7\xD0\xBC\xD0\xB5\xD1\x80\tTaille\r\n"
    "Empty\t\t\t\t-\r\n"
    "%d K\t%d K\t%d KB\t%d \xD0\x9A\t%d Ko\r\n";

// The dictionary has its file names but is not opened, so a test can set options, handlers or
// other tables before calling Open.
class Dictionary : public testing::Test {
 protected:
  void SetUp() override {
    dict.LanguageFileName = folder.Write("language.lng", kLanguages, Encoding::Utf16Bom);
    dict.FileName = folder.Write("translat.lng", kTranslations, Encoding::Utf16Bom);
  }
  TempFolder folder;
  TIvFileDictionary dict{nullptr};
};

TEST_F(Dictionary, NativeRowMakesLanguageOneTheDefault) {
  dict.Open();
  EXPECT_TRUE(dict.HasNativeRow());
  EXPECT_EQ(dict.GetDefaultLanguageIndex(), 1);
  EXPECT_EQ(dict.GetLanguageIndex(), 1);
  EXPECT_EQ(dict.TranslateWord("Size"), "Size");
  dict.SetLanguageIndex(2);
  // 0x407 is primary language 7 with sub-language 1, as 1 << 10 | 7. The first sub-language listed
  // in the row, 1, is the one in use.
  EXPECT_EQ(dict.Locale(), 0x407u);
  EXPECT_EQ(dict.TranslateWord("Size"), "Gr\xC3\xB6\xC3\x9F" "e");
  EXPECT_EQ(dict.GetLanguageFont(2), "Arial");
  EXPECT_EQ(dict.GetSubLanguageCount(2), 2);
  // The second argument counts from 0, so 1 picks the 3 out of "1,3".
  EXPECT_EQ(dict.GetSubLanguageId(2, 1), 3);
  // Austrian German (sub-language 3) is served by the German row.
  EXPECT_EQ(dict.FindLanguageIndex(0xC07), 2);
  // The primary language here is 0x11, or 17, and no row has it.
  EXPECT_EQ(dict.FindLanguageIndex(0x411), -1);
  ui::TIvTranslationTable natives;
  natives.LoadColumns(dict.FileName, 0);
  EXPECT_EQ(natives.GetColumnCount(), 1) << "language 0 is the native texts";
}

TEST_F(Dictionary, LanguageIndexOutOfRangeIsARangeError) {
  dict.Open();
  // The five rows make 0 to 4 valid. These two values lie just outside either end.
  for (int index : {-1, 5}) {
    try {
      dict.SetLanguageIndex(index);
      FAIL() << index;
    } catch (const ui::EIvRangeError& e) {
      EXPECT_EQ(std::string(e.what()), "Language index " + std::to_string(index) + " is out of range");
    }
  }
  TIvFileDictionary closed(nullptr);
  // The index would be valid in an open dictionary, so the error can only come from the dictionary
  // being closed.
  EXPECT_THROW(closed.SetLanguageIndex(1), ui::EIvDictionaryClosed);
}

TEST_F(Dictionary, LocaleOfAnotherCodePageIsRefusedAndNothingChanges) {
  dict.Open();
  dict.SetLanguageIndex(2);
  try {
    // The refusal has to come before anything is changed: afterwards the index is still 2 and
    // words still come out in German.
    dict.SetLanguageIndex(3);
    FAIL();
  } catch (const ui::EIvCodePageSupport& e) {
    // 25 is the primary language from the Russian row. That row lists no sub-language, and the
    // message shows 1 in its place.
    EXPECT_EQ(std::string(e.what()), "The locale (25, 1) is not supported by the current code page");
  }
  EXPECT_EQ(dict.GetLanguageIndex(), 2);
  EXPECT_EQ(dict.TranslateWord("Size"), "Gr\xC3\xB6\xC3\x9F" "e");
  // Without the check the Cyrillic translation comes back whole.
  dict.Options = ui::ivdoCheckSystemSupport;
  dict.SetLanguageIndex(3);
  EXPECT_EQ(dict.TranslateWord("Size"), "\xD0\xA0\xD0\xB0\xD0\xB7\xD0\xBC\xD0\xB5\xD1\x80");
  // A language the dictionary has no row for.
  EXPECT_THROW(dict.SetLocale(0x411), ui::EIvDictionarySupport);
}

TEST_F(Dictionary, WordLookupOptions) {
  dict.Open();
  struct Case {
    unsigned options;
    const char* word;
    // An expected result is compared as text, while null means that the lookup must throw
    // EIvTranslation.
    const char* result;  // null: raises
  };
  // A blank cell is treated like a missing word under each option. The pair "size" and "Size"
  // shows that case counts: the lower-case word is not found and comes back as it was given.
  const Case cases[] = {
      {0, "Missing", "Missing"},
      {ui::ivdoTagUnsuccessfulTranslation, "Missing", "@Missing@"},
      {0, "Empty", "Empty"},
      {ui::ivdoTagUnsuccessfulTranslation, "Empty", "@Empty@"},
      {0, "size", "size"},
      {ui::ivdoUseTranslationException, "Missing", nullptr},
      {ui::ivdoUseTranslationException, "Empty", nullptr},
  };
  for (const Case& c : cases) {
    // Options are read at each lookup, so a change takes effect without reopening the dictionary.
    dict.Options = c.options;
    if (c.result)
      EXPECT_EQ(dict.TranslateWord(c.word), c.result) << c.word << " " << c.options;
    else
      EXPECT_THROW(dict.TranslateWord(c.word), ui::EIvTranslation) << c.word;
  }
  dict.Options = ui::ivdoUseTranslationException;
  try {
    dict.TranslateWord("Empty");
  } catch (const ui::EIvTranslation& e) {
    EXPECT_STREQ(e.what(), "The translation for the world \"Empty\" was missing");
  }
}

TEST_F(Dictionary, MissingTablesRaiseAndEmptyLanguageTableIsClosed) {
  TIvFileDictionary none(nullptr);
  // No file names are set at all, and that is reported as a missing table.
  EXPECT_THROW(none.Open(), ui::EIvTableNotFound);
  TIvFileDictionary empty(nullptr);
  // The file exists but holds no rows, which must raise a different error from a file that cannot
  // be found.
  empty.LanguageFileName = folder.Write("empty.lng", "", Encoding::Ansi);
  // The translation table is the fixture's good one, so the error can only come from the language
  // table.
  empty.FileName = dict.FileName;
  try {
    empty.Open();
    FAIL();
  } catch (const ui::EIvDictionaryClosed& e) {
    EXPECT_STREQ(e.what(), "Language table is not open");
  }
}

TEST(LocaleNames, FollowTheNamingRules) {
  // The dictionary is never opened: locale names and code page questions do not depend on its
  // tables.
  TIvFileDictionary dict(nullptr);
  // 0x814 and 0x414 share primary language 0x14 and differ only in the sub-language, 2 against 1,
  // so the name has to come from the whole number.
  EXPECT_EQ(dict.GetLocaleName(0x814), "Norwegian (Nynorsk)");
  EXPECT_EQ(dict.GetLocaleName(0x414), "Norwegian (Bokmal)");
  EXPECT_EQ(dict.GetLocaleName(0xC0A), "Spanish (Spain)");
  EXPECT_EQ(dict.GetLocaleName(0x407), "German (Germany)");
  // The default comes back in both cases of failure: a known locale with an unknown item, and then
  // an unknown locale with a known item.
  EXPECT_EQ(dict.GetLocaleString(0x407, 0x7777, "dflt"), "dflt");
  EXPECT_EQ(dict.GetLocaleString(0x999, ui::LOCALE_SDECIMAL, "dflt"), "dflt");
  EXPECT_TRUE(dict.IsLocaleSupportedByCodePage(0x409));
  EXPECT_TRUE(dict.IsLocaleSupportedByCodePage(0x421));   // Indonesian, 1252
  EXPECT_FALSE(dict.IsLocaleSupportedByCodePage(0x408));  // Greek, 1253
}

TEST_F(Dictionary, LocaleSwitchLoadsFormatSettingsButNotTheCLibraryLocale) {
  // Copied into a string, because a later setlocale call may overwrite the text behind the
  // returned pointer.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  int changes = 0;
  // Set before Open, so a locale change made while opening is counted as well.
  dict.OnLocaleChange = [&](platform::forms::TObject*) { ++changes; };
  dict.Open();
  dict.SetLanguageIndex(2);
  EXPECT_EQ(ui::FormatSettings().DecimalSeparator, ',');
  EXPECT_EQ(ui::FormatSettings().ShortDateFormat, "dd.MM.yy");
  EXPECT_EQ(ui::FormatSettings().ShortTimeFormat, "hh:mm");
  EXPECT_EQ(ui::GetThreadLocale(), 0x407u);
  EXPECT_EQ(ui::FormatSettings().LongMonthNames[2], "M\xC3\xA4rz");
  EXPECT_EQ(ui::FormatSettings().ShortDayNames[0], "So") << "day 1 is Sunday";
  EXPECT_EQ(ui::FormatSettings().LongDayNames[1], "Montag");
  dict.Options = 0;  // the Cyrillic code page is not the machine's
  dict.SetLanguageIndex(3);
  EXPECT_EQ(ui::FormatSettings().LongMonthNames[0], "\xD0\xAF\xD0\xBD\xD0\xB2\xD0\xB0\xD1\x80\xD1\x8C")
      << "the month's own name, not the one in a date";
  dict.SetLanguageIndex(1);
  EXPECT_EQ(ui::FormatSettings().DecimalSeparator, '.');
  EXPECT_EQ(ui::FormatSettings().ShortTimeFormat, "h:mm AMPM");
  EXPECT_EQ(ui::FormatSettings().LongMonthNames[0], "January");
  EXPECT_EQ(ui::FormatSettings().LongDayNames[0], "Sunday");
  // The three explicit switches give at least 3. Opening may add one, so the total is not fixed.
  EXPECT_GE(changes, 3);
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
  char text[16];
  // printf takes its decimal point from the C library's locale, so a comma here would show that a
  // switch had leaked into it.
  std::snprintf(text, sizeof text, "%.1f", 1.5);
  EXPECT_STREQ(text, "1.5");
}

// A locale that the machine does not describe takes its items from the locale table file:
// month and day names by the column of each item number.
TEST_F(Dictionary, LocaleTableFileSuppliesNamesTheMachineLacks) {
  // 0x439 is 1 << 10 | 57, which matches the 57 and the sub-language 1 in the language row written
  // below.
  const ui::LCID hindi = 0x439;
  // The test means something only while the machine has no record of this locale, since the names
  // must come from the file.
  ASSERT_EQ(ui::FindLocaleRecord(hindi), nullptr);
  // The highest column filled is 58 + 6 = 64. Columns that are not set stay blank.
  std::vector<std::string> cells(67, "");
  // The locale number is written in decimal, here 1081.
  cells[2] = std::to_string(hindi);
  cells[3] = "Hindi";
  cells[5] = "India";
  cells[7] = "1252";
  // The four blocks of names follow each other without a gap: 27 to 38, 39 to 50, 51 to 57 and 58
  // to 64. A start that is off by one would overwrite a neighbouring block.
  for (int m = 0; m < 12; ++m) {
    cells[27 + m] = "m" + std::to_string(m + 1);    // short month names, items 68-79
    cells[39 + m] = "Month" + std::to_string(m + 1);  // long month names, items 56-67
  }
  for (int d = 0; d < 7; ++d) {
    cells[51 + d] = "d" + std::to_string(d + 1);    // short day names from Monday, items 49-55
    cells[58 + d] = "Day" + std::to_string(d + 1);  // long day names from Monday, items 42-48
  }
  std::string row;
  // A tab goes before every cell but the first, so blank cells still hold their place and the
  // column numbers stay right.
  for (size_t i = 0; i < cells.size(); ++i) row += (i ? "\t" : "") + cells[i];
  dict.LocaleFileName = folder.Write("locale.lng", row + "\r\n", Encoding::Ansi);
  // This table has only three rows, which makes Hindi language 2.
  dict.LanguageFileName = folder.Write("language.lng",
                                       "Native\tNative\t-1\t\t0\t\r\nEnglish\tEnglish\t9\t1\t1\t\r\n"
                                       "Hindi\tHindi\t57\t1\t1\t\r\n",
                                       Encoding::Ansi);
  dict.Options = 0;  // the machine knows nothing of the locale
  dict.Open();
  dict.SetLanguageIndex(2);
  EXPECT_EQ(dict.GetLocaleName(hindi), "Hindi (India)");
  // A reference to the shared settings, so the same name shows the English values after the last
  // switch.
  const ui::TIvFormatSettings& fs = ui::FormatSettings();
  EXPECT_EQ(fs.LongMonthNames[0], "Month1");
  EXPECT_EQ(fs.ShortMonthNames[11], "m12");
  EXPECT_EQ(fs.LongDayNames[0], "Day7") << "day 1 is Sunday, the seventh from Monday";
  EXPECT_EQ(fs.LongDayNames[1], "Day1");
  // The file's week starts on Monday and the settings' week on Sunday. Index 0 takes the seventh
  // name, and every later index i takes name i, so 6 gives "d6".
  EXPECT_EQ(fs.ShortDayNames[6], "d6");
  // Going back to a locale that the machine does know must replace the names taken from the file.
  dict.SetLanguageIndex(1);
  EXPECT_EQ(fs.LongMonthNames[0], "January");
}

}  // namespace

}  // namespace lng_dictionary_test
