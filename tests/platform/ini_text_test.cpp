// The INI line reader and its value parsers.
#include "platform/ini_text.h"

#include <gtest/gtest.h>

// This file's names stay its own when test files are compiled together.
namespace ini_text_test {

namespace {

using platform::IniLine;

TEST(ReadIniLines, NumbersLinesAcrossLineEndsCommentsAndBom) {
  // Nine lines, of which four (1, 3, 4 and 8) are comments or blank. They give no entry but still
  // count, so the section is number 2 and the last line, which has no line end, is number 9.
  const std::string text =
      "\xEF\xBB\xBF; comment\r\n"
      "[ Sec ]\n"
      "\n"
      "  # comment\n"
      " key = a = b \r\n"
      "flag=\n"
      "oops\n"
      "\t\n"
      "last = 1";
  std::vector<IniLine> lines = platform::ReadIniLines(text);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].kind, IniLine::Kind::Section);
  EXPECT_EQ(lines[0].number, 2u);
  EXPECT_EQ(lines[0].name, "Sec");
  EXPECT_EQ(lines[1].kind, IniLine::Kind::KeyValue);
  EXPECT_EQ(lines[1].number, 5u);
  EXPECT_EQ(lines[1].key, "key");
  // The split is at the first equals sign; later ones belong to the value.
  EXPECT_EQ(lines[1].value, "a = b");
  EXPECT_EQ(lines[2].number, 6u);
  EXPECT_EQ(lines[2].value, "");
  // A line without an equals sign is returned as invalid with its number, not dropped, so the
  // caller can report it.
  EXPECT_EQ(lines[3].kind, IniLine::Kind::Invalid);
  EXPECT_EQ(lines[3].number, 7u);
  EXPECT_EQ(lines[4].number, 9u);
  EXPECT_EQ(lines[4].value, "1");
}

TEST(ReadIniLines, LineLengthLimitIsExact) {
  // "k=" and the value make exactly the limit; the second line has one more character.
  std::string fits = "k=" + std::string(platform::kMaxIniLineLength - 2, 'v');
  std::vector<IniLine> lines = platform::ReadIniLines(fits + "\r\n" + fits + "v\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, IniLine::Kind::KeyValue) << "the CR does not count";
  EXPECT_EQ(lines[1].kind, IniLine::Kind::Invalid);
  EXPECT_NE(lines[1].problem.find("longer than"), std::string::npos);
}

TEST(ParseDecimal, AcceptsPlainDigitsWithinTheLimit) {
  struct Case {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", 10, true, 0},
      {"10", 10, true, 10},
      {"007", 10, true, 7},
      {"11", 10, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"", 10, false, 0},
      {"+1", 10, false, 0},
      {"-1", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"0x1", 10, false, 0},
      {"1.0", 10, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A value that no case expects, so the check below shows that a failed parse leaves the output
    // untouched.
    uint64_t value = 99;
    EXPECT_EQ(platform::ParseDecimal(c.text, c.max, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 99u);
  }
}

// The number of items is the number of separators plus one: " , " gives two empty items, and an
// empty text gives one.
TEST(SplitTrimmed, TrimsEveryItemAndKeepsEmptyOnes) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(platform::SplitTrimmed("a, b ,c", ','), (V{"a", "b", "c"}));
  EXPECT_EQ(platform::SplitTrimmed("", ','), (V{""}));
  EXPECT_EQ(platform::SplitTrimmed(" , ", ','), (V{"", ""}));
  EXPECT_EQ(platform::SplitTrimmed("1:2", ','), (V{"1:2"}));
}

}  // namespace

}  // namespace ini_text_test
