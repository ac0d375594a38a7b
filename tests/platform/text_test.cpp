// The text services: code pages 850 and 1252, UTF-16, upper case and comparison.
#include "platform/text.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/winerror.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace text_test {

namespace {

using namespace platform;

// Checks code page conversion, upper-casing and comparison against fixed tables, against length
// limits and against iconv and glibc where these are installed. ToUtf16 and FromUtf16 convert
// whole strings and expect one unit for each byte, which holds for both code pages, and many tests
// build on them. One table of length cases serves both directions of conversion. Targets are
// filled with a guard value beforehand, so a character written too far, or one left out, shows in
// the comparison. Tests that check the last error clear it before the call.
constexpr char kGuard = '\xCC';
// The same fill for UTF-16 targets: a unit that the call did not write still holds this value.
constexpr char16_t kGuardUnit = 0xCCCC;

// The byte at index i has the value i, so position i of a converted result is the form of byte i.
// The first byte is zero, which is why callers pass the length and not -1.
std::string AllBytes() {
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i);
  return bytes;
}

// The target gets exactly as many units as there are bytes. A refused call returns 0 and so fails
// the check, except for empty input, where 0 is also the expected length and an empty string comes
// back.
std::u16string ToUtf16(uint32_t codePage, const std::string& bytes) {
  std::u16string units(bytes.size(), kGuardUnit);
  int n = MultiByteToWideChar(codePage, MB_PRECOMPOSED, bytes.data(), int(bytes.size()),
                              units.data(), int(units.size()));
  EXPECT_EQ(n, int(bytes.size()));
  return units;
}

// Reports through usedDefault whether some unit had no form in the code page, so callers can tell
// a real '?' from a replacement. Empty input gives an empty string, as in ToUtf16.
std::string FromUtf16(uint32_t codePage, const std::u16string& units, bool* usedDefault,
                      const char* defaultChar = nullptr) {
  std::string bytes(units.size(), kGuard);
  int n = WideCharToMultiByte(codePage, 0, units.data(), int(units.size()), bytes.data(),
                              int(bytes.size()), defaultChar, usedDefault);
  EXPECT_EQ(n, int(units.size()));
  return bytes;
}

// Makes bytes that cannot be printed readable in failure messages: "\x81" followed by "A" gives
// "81 41 ". The cast is needed because a negative char would be widened and printed as FFFFFF81,
// which does not fit in part.
std::string Hex(const std::string& bytes) {
  std::string text;
  char part[4];
  for (char c : bytes) {
    std::snprintf(part, sizeof part, "%02X ", static_cast<uint8_t>(c));
    text += part;
  }
  return text;
}

// Ties a code page number to the alias that must behave the same and to the name iconv knows it
// by.
struct CodePageName {
  uint32_t codePage;
  uint32_t alias;
  const char* iconvName;
};
const CodePageName kCodePages[] = {{kCodePageOem, CP_OEMCP, "CP850"},
                                   {kCodePageAnsi, CP_ACP, "CP1252"}};

// ---------------------------------------------------------------------------------------------
// The code page tables.

TEST(CodePages, EveryByteRoundTripsThroughUtf16) {
  for (const CodePageName& page : kCodePages) {
    SCOPED_TRACE(page.codePage);
    std::u16string units = ToUtf16(page.codePage, AllBytes());
    // 256 different units for 256 bytes means no two bytes share a character; without that, the
    // way back could not restore every byte.
    EXPECT_EQ(std::set<char16_t>(units.begin(), units.end()).size(), 256u)
        << "two bytes share a character";
    EXPECT_EQ(ToUtf16(page.alias, AllBytes()), units);
    // Starts as true, so the check below also proves that the call clears it.
    bool usedDefault = true;
    EXPECT_EQ(Hex(FromUtf16(page.codePage, units, &usedDefault)), Hex(AllBytes()));
    EXPECT_FALSE(usedDefault);
  }
}

// Pins single characters by value. The round trip alone would pass even if two entries of a table
// were swapped, because both directions would agree on the mistake. Byte 0x80 is a good example:
// it is 0x00C7 in 850 and 0x20AC in 1252.
TEST(CodePages, KnownCharacters) {
  struct Case {
    uint32_t codePage;
    uint8_t byte;
    char16_t unit;
  } cases[] = {
      {850, 0x00, 0x0000}, {850, 0x1F, 0x001F}, {850, 0x41, 0x0041}, {850, 0x7F, 0x007F},
      {850, 0x80, 0x00C7}, {850, 0x81, 0x00FC}, {850, 0x9A, 0x00DC}, {850, 0x9D, 0x00D8},
      {850, 0x9F, 0x0192}, {850, 0xB0, 0x2591}, {850, 0xC5, 0x253C}, {850, 0xD5, 0x0131},
      {850, 0xE1, 0x00DF}, {850, 0xE6, 0x00B5}, {850, 0xF0, 0x00AD}, {850, 0xF2, 0x2017},
      {850, 0xFE, 0x25A0}, {850, 0xFF, 0x00A0},
      {1252, 0x41, 0x0041}, {1252, 0x80, 0x20AC}, {1252, 0x81, 0x0081}, {1252, 0x83, 0x0192},
      {1252, 0x8A, 0x0160}, {1252, 0x8D, 0x008D}, {1252, 0x8F, 0x008F}, {1252, 0x90, 0x0090},
      {1252, 0x99, 0x2122}, {1252, 0x9D, 0x009D}, {1252, 0x9F, 0x0178}, {1252, 0xA0, 0x00A0},
      {1252, 0xDC, 0x00DC}, {1252, 0xFF, 0x00FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codePage << " byte " << int(c.byte));
    std::string byte(1, static_cast<char>(c.byte));
    // Compared as int so that a failure prints numbers.
    EXPECT_EQ(int(ToUtf16(c.codePage, byte)[0]), int(c.unit));
    bool usedDefault = true;
    EXPECT_EQ(Hex(FromUtf16(c.codePage, std::u16string(1, c.unit), &usedDefault)), Hex(byte));
    EXPECT_FALSE(usedDefault);
  }
}

// glibc's iconv knows both code pages; it leaves 1252's five undefined bytes undefined.
TEST(CodePages, AgreeWithIconv) {
  if (kvtest::Run("iconv -l 2>/dev/null | grep -q CP850 && iconv -l | grep -q CP1252") != 0)
    GTEST_SKIP() << "iconv with CP850 and CP1252 is not installed";
  kvtest::TempDir dir;
  // The platform tables give these bytes the control character of the same value, such as 0x0081
  // for 0x81, while iconv refuses them. They are left out of the comparison and checked on their
  // own at the end.
  const std::set<uint8_t> undefinedIn1252 = {0x81, 0x8D, 0x8F, 0x90, 0x9D};
  for (const CodePageName& page : kCodePages) {
    SCOPED_TRACE(page.iconvName);
    std::string bytes;
    // Code page 850 is compared with all 256 bytes, 1252 with the 251 that iconv defines.
    for (int i = 0; i < 256; ++i)
      if (page.codePage == kCodePageOem || undefinedIn1252.count(uint8_t(i)) == 0)
        bytes += static_cast<char>(i);
    std::u16string units = ToUtf16(page.codePage, bytes);
    std::string utf16le;
    for (char16_t u : units) {
      // Splits each unit by hand, low byte first, so the file is UTF-16LE whatever the byte order
      // of the host: 0x20AC is written as AC 20.
      utf16le += static_cast<char>(u & 0xFF);
      utf16le += static_cast<char>(u >> 8);
    }
    kvtest::WriteFileText(dir / "bytes", bytes);
    kvtest::WriteFileText(dir / "utf16", utf16le);
    std::string output;
    ASSERT_EQ(kvtest::Run(std::string("iconv -f ") + page.iconvName + " -t UTF-16LE " +
                              kvtest::Quote(dir / "bytes"), &output), 0);
    EXPECT_EQ(Hex(output), Hex(utf16le)) << "bytes to UTF-16";
    ASSERT_EQ(kvtest::Run(std::string("iconv -f UTF-16LE -t ") + page.iconvName + " " +
                              kvtest::Quote(dir / "utf16"), &output), 0);
    EXPECT_EQ(Hex(output), Hex(bytes)) << "UTF-16 to bytes";
  }
  // Confirms that the exclusion above is still justified: if iconv began to convert one of these
  // bytes, this would fail and point to it.
  for (uint8_t byte : undefinedIn1252) {
    kvtest::WriteFileText(dir / "one", std::string(1, static_cast<char>(byte)));
    EXPECT_NE(kvtest::Run("iconv -f CP1252 -t UTF-16LE " + kvtest::Quote(dir / "one") +
                          " 2>/dev/null"), 0)
        << int(byte) << " is defined after all";
  }
}

// ---------------------------------------------------------------------------------------------
// MultiByteToWideChar and WideCharToMultiByte: lengths, short targets, refusals.

struct LengthCase {
  const char* name;
  uint32_t codePage;
  uint32_t flags;
  int sourceLength;  // of the text "AB\x81" plus its zero
  int targetLength;  // the target holds 8 characters
  int result;
  uint32_t lastError;  // when the result is 0
  size_t written;      // characters written before the guard
};

// The text has three characters and a zero, so a source length of -1 counts 4. A target length of
// 0 asks for the size and writes nothing. A target of 3 is filled with 3 characters, yet the
// result is 0 with an error, so callers cannot take 0 to mean an untouched target. A source length
// of 0 is refused, not treated as empty text.
const LengthCase kLengthCases[] = {
    {"size query, whole string", 850, 0, -1, 0, 4, 0, 0},
    {"size query, explicit length", 850, 0, 2, 0, 2, 0, 0},
    {"whole string with its zero", 850, 0, -1, 8, 4, 0, 4},
    {"explicit length, no zero", 850, 0, 3, 8, 3, 0, 3},
    {"exact fit", 850, 0, -1, 4, 4, 0, 4},
    {"short target is filled", 850, 0, -1, 3, 0, kErrorInsufficientBuffer, 3},
    {"CP_OEMCP", CP_OEMCP, 0, -1, 8, 4, 0, 4},
    {"code page 437", 437, 0, -1, 8, 0, kErrorInvalidParameter, 0},
    {"code page 65001", 65001, 0, -1, 8, 0, kErrorInvalidParameter, 0},
    {"source length 0", 850, 0, 0, 8, 0, kErrorInvalidParameter, 0},
    {"source length -2", 850, 0, -2, 8, 0, kErrorInvalidParameter, 0},
    {"target length -1", 850, 0, -1, -1, 0, kErrorInvalidParameter, 0},
    {"unknown flag", 850, 0x1000, -1, 8, 0, kErrorInvalidFlags, 0},
};

TEST(MultiByteToWideChar, LengthRules) {
  const char source[] = "AB\x81";
  const char16_t expected[] = u"AB\u00FC";
  for (const LengthCase& c : kLengthCases) {
    SCOPED_TRACE(c.name);
    std::u16string target(8, kGuardUnit);
    SetLastError(0);
    // The precomposed flag is added to each case, so the unknown flag is refused even next to an
    // accepted one.
    EXPECT_EQ(MultiByteToWideChar(c.codePage, c.flags | MB_PRECOMPOSED, source, c.sourceLength,
                                  target.data(), c.targetLength),
              c.result);
    if (c.result == 0) {
      EXPECT_EQ(GetLastError(), c.lastError);
    }
    // Checks both parts of the target at once: the first c.written units must be the text and the
    // rest must still be the guard. For the short target that is 3 units of text and 5 of guard.
    // With 4 written, the fourth is the closing zero, which the array also holds.
    EXPECT_EQ(target, std::u16string(expected, c.written) +
                          std::u16string(8 - c.written, kGuardUnit));
  }
}

// These two flags are refused although the text is plain "a", so the refusal comes from the flag
// and not from the characters.
TEST(MultiByteToWideChar, RefusesCompositeAndGlyphForms) {
  const uint32_t kMbComposite = 0x02;
  const uint32_t kMbUseGlyphChars = 0x04;
  char16_t target[4];
  for (uint32_t flags : {kMbComposite, kMbUseGlyphChars}) {
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_OEMCP, flags, "a", -1, target, 4), 0);
    EXPECT_EQ(GetLastError(), kErrorInvalidFlags);
  }
  // The result 2 is the letter and its zero: asking for invalid characters to be reported is
  // accepted and changes nothing for valid text.
  EXPECT_EQ(MultiByteToWideChar(CP_OEMCP, MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, "a", -1,
                                target, 4), 2);
}

// The same table holds in this direction because each unit of the text becomes one byte; source
// and expected text simply change places. Here 0x00FC becomes byte 0x81 of code page 850.
TEST(WideCharToMultiByte, LengthRules) {
  const char16_t source[] = u"AB\u00FC";
  const char expected[] = "AB\x81";
  for (const LengthCase& c : kLengthCases) {
    SCOPED_TRACE(c.name);
    std::string target(8, kGuard);
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(c.codePage, c.flags, source, c.sourceLength, target.data(),
                                  c.targetLength, nullptr, nullptr),
              c.result);
    if (c.result == 0) {
      EXPECT_EQ(GetLastError(), c.lastError);
    }
    EXPECT_EQ(Hex(target), Hex(std::string(expected, c.written) +
                               std::string(8 - c.written, kGuard)));
  }
}

TEST(WideCharToMultiByte, UnmappableCharactersBecomeTheDefault) {
  // The cases share one rule: each unit gives one byte, and a unit without a form gives the
  // default character, '?' unless another is named. A surrogate pair is two units and so gives two
  // defaults. A letter with a separate combining mark is not joined even when the composite flag
  // is set, so the mark is replaced on its own.
  struct Case {
    const char* name;
    uint32_t codePage;
    uint32_t flags;
    std::u16string source;
    const char* defaultChar;
    std::string expected;
    bool usedDefault;
  } cases[] = {
      {"dotless i is in 850", 850, 0, u"\u0131", nullptr, "\xD5", false},
      {"dotless i is not in 1252, no best fit", 1252, 0, u"\u0131", nullptr, "?", true},
      {"Y diaeresis is in 1252", 1252, 0, u"\u0178", nullptr, "\x9F", false},
      {"Y diaeresis is not in 850", 850, 0, u"x\u0178y", nullptr, "x?y", true},
      {"euro with a named default", 850, 0, u"\u20AC", "_", "_", true},
      {"box drawing in 850 only", 1252, 0, u"\u256C", nullptr, "?", true},
      {"C1 control of 1252", 1252, 0, u"\u0081", nullptr, "\x81", false},
      {"C1 control of 1252 is not in 850", 850, 0, u"\u0081", nullptr, "?", true},
      {"surrogate pair gives two", 1252, 0, u"\U0001F600", nullptr, "??", true},
      {"lone surrogate", 1252, 0, u"a\xD800", nullptr, "a?", true},
      {"combining mark is not composed", 1252, WC_COMPOSITECHECK | WC_DEFAULTCHAR, u"e\u0301",
       nullptr, "e?", true},
      {"precomposed letter", 1252, WC_COMPOSITECHECK | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS,
       u"\u00E9", nullptr, "\xE9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target(8, kGuard);
    // Set to the opposite of what is expected, so the call has to write the flag in both
    // directions.
    bool usedDefault = !c.usedDefault;
    // Serves as source length and as expected result, since the number of bytes equals the number
    // of units.
    int length = int(c.source.size());
    EXPECT_EQ(WideCharToMultiByte(c.codePage, c.flags, c.source.data(), length, target.data(),
                                  int(target.size()), c.defaultChar, &usedDefault),
              length);
    EXPECT_EQ(Hex(target.substr(0, length)), Hex(c.expected));
    EXPECT_EQ(usedDefault, c.usedDefault);
    // Reset for the second call, which has no target: a size query must still look at the
    // characters and report a replacement.
    usedDefault = !c.usedDefault;
    EXPECT_EQ(WideCharToMultiByte(c.codePage, c.flags, c.source.data(), length, nullptr, 0,
                                  c.defaultChar, &usedDefault),
              length) << "size query";
    EXPECT_EQ(usedDefault, c.usedDefault) << "size query";
  }
}

// The refused flag is combined with an accepted one, so acceptance of one flag must not let the
// other through.
TEST(WideCharToMultiByte, RefusesOtherFlags) {
  const uint32_t kWcDiscardNs = 0x10;
  const uint32_t kWcSepChars = 0x20;
  char target[4];
  for (uint32_t flags : {kWcDiscardNs, kWcSepChars}) {
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK | flags, u"a", -1, target, 4,
                                  nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), kErrorInvalidFlags);
  }
}

// ---------------------------------------------------------------------------------------------
// OEM and ANSI bytes.

TEST(OemToCharBuffA, ConvertsNamesByteForByte) {
  // The literals are split after \xE1 and \xDF because a following E would be read as another
  // hexadecimal digit. The last case has characters that 850 alone contains, each becoming '?'.
  struct Case {
    std::string oem;
    std::string ansi;
  } cases[] = {
      {"M\x9ALLER", "M\xDCLLER"},
      {"m\x81ller", "m\xFCller"},
      {"STRA\xE1" "E", "STRA\xDF" "E"},
      {"\x9F\x9D\xE6", "\x83\xD8\xB5"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xB0\xC5\xD5\xF2\xFE", "?????"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.oem));
    // One byte longer than the source; the guard at the end must survive, so no closing zero is
    // added.
    std::string ansi(c.oem.size() + 1, kGuard);
    EXPECT_TRUE(OemToCharBuffA(c.oem.data(), ansi.data(), uint32_t(c.oem.size())));
    EXPECT_EQ(Hex(ansi), Hex(c.ansi + kGuard));
    // Source and target may be the same buffer, which works because every byte is replaced by
    // exactly one byte.
    std::string inPlace = c.oem;
    OemToCharBuffA(inPlace.data(), inPlace.data(), uint32_t(inPlace.size()));
    EXPECT_EQ(Hex(inPlace), Hex(c.ansi));
  }
}

TEST(CharToOemBuffA, ConvertsNamesByteForByte) {
  // Byte 0xFF of 1252 moves to 0x98 in 850, while the capital of the same letter, 0x9F, has no
  // form there and becomes '?'.
  struct Case {
    std::string ansi;
    std::string oem;
  } cases[] = {
      {"M\xDCLLER", "M\x9ALLER"},
      {"\x83\xD8\xB5\xFF", "\x9F\x9D\xE6\x98"},
      {"\x80\x81\x9F", "???"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.ansi));
    std::string oem(c.ansi.size() + 1, kGuard);
    EXPECT_TRUE(CharToOemBuffA(c.ansi.data(), oem.data(), uint32_t(c.ansi.size())));
    EXPECT_EQ(Hex(oem), Hex(c.oem + kGuard));
  }
}

// Exactly the box-drawing characters, dotless i, double low line and the black square of 850
// have no ANSI form; exactly the 0x80-0x9F bytes of 1252 other than the f hook have no OEM
// form. Every other byte survives the trip there and back.
TEST(OemAndAnsi, BytesWithoutAFormInTheOtherCodePage) {
  // These are 31 bytes, and the other direction also loses 31: the 32 bytes from 0x80 to 0x9F less
  // 0x83. The numbers have to match, because both pages hold 256 different characters and share
  // the rest.
  const std::set<uint8_t> oemOnly = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB9, 0xBA, 0xBB,
                                     0xBC, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5,
                                     0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xD5,
                                     0xD9, 0xDA, 0xDB, 0xDC, 0xDF, 0xF2, 0xFE};
  std::string bytes = AllBytes();
  std::string ansi(256, kGuard), back(256, kGuard), oem(256, kGuard);
  OemToCharBuffA(bytes.data(), ansi.data(), 256);
  // Takes the output of the call before it, so these two conversions must stay in this order; the
  // third starts from the original bytes again.
  CharToOemBuffA(ansi.data(), back.data(), 256);
  CharToOemBuffA(bytes.data(), oem.data(), 256);
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    bool noAnsiForm = oemOnly.count(uint8_t(i)) != 0;
    // Byte 0x3F is a real '?' that converts to itself, so it must not be counted as a replacement.
    EXPECT_EQ(ansi[i] == '?' && i != '?', noAnsiForm);
    // Only bytes that had an ANSI form can return; the others were already turned into '?' on the
    // way.
    if (!noAnsiForm) {
      EXPECT_EQ(uint8_t(back[i]), i);
    }
    bool noOemForm = i >= 0x80 && i <= 0x9F && i != 0x83;
    EXPECT_EQ(oem[i] == '?' && i != '?', noOemForm);
  }
}

// One call gets a null source and the other a null target, each with a valid buffer on the other
// side.
TEST(OemAndAnsi, NullBuffersAreRefused) {
  char buffer[2] = {'a', 0};
  EXPECT_FALSE(OemToCharBuffA(nullptr, buffer, 1));
  EXPECT_FALSE(CharToOemBuffA(buffer, nullptr, 1));
}

// ---------------------------------------------------------------------------------------------
// Upper case.

TEST(CharUpper, AnsiKeepsLettersWhoseUpperCaseIsNotInTheCodePage) {
  // Shows the limit of a single-byte page: 0xFF has its capital at 0x9F and changes, but 0xB5 has
  // its capital outside the page and 0xDF has no single capital, so both stay as they are.
  struct Case {
    uint8_t c, upper;
  } cases[] = {
      {'a', 'A'},   {'z', 'Z'},   {'A', 'A'},   {'1', '1'},   {'{', '{'},   {0xE0, 0xC0},
      {0xE9, 0xC9}, {0xF0, 0xD0}, {0xFE, 0xDE}, {0xFF, 0x9F}, {0x9A, 0x8A}, {0x9C, 0x8C},
      {0x9E, 0x8E}, {0xDF, 0xDF}, {0xB5, 0xB5}, {0xF7, 0xF7}, {0xAA, 0xAA}, {0x83, 0x83},
      {0x81, 0x81}, {0x00, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.c));
    EXPECT_EQ(uint8_t(CharUpperCharA(char(c.c))), c.upper);
  }
  // a-z, the 30 Latin-1 small letters with a capital, and š œ ž ÿ.
  int changed = 0;
  for (int i = 0; i < 256; ++i) {
    char upper = CharUpperCharA(char(i));
    changed += upper != char(i);
    // Converting twice must give the same as converting once; otherwise comparison after
    // upper-casing could depend on how often a name was converted.
    EXPECT_EQ(CharUpperCharA(upper), upper) << i;
  }
  EXPECT_EQ(changed, 26 + 30 + 4);
}

TEST(CharUpper, BuffersAreProcessedToTheirLengthZerosIncluded) {
  // The string has six bytes with a zero at index 2, and five are converted. The letters behind
  // the zero must change, and the final y, just outside the length, must not.
  std::string ansi("m\xFC\0x\xFFy", 6);
  EXPECT_EQ(CharUpperBuffA(ansi.data(), 5), 5u);
  EXPECT_EQ(Hex(ansi), Hex(std::string("M\xDC\0X\x9Fy", 6)));
  std::u16string wide(u"m\u00FC\0x\u00FFy", 6);
  EXPECT_EQ(CharUpperBuffW(wide.data(), 5), 5u);
  EXPECT_EQ(wide, std::u16string(u"M\u00DC\0X\u0178y", 6));
}

// The simple mapping gives one unit for one unit, so a buffer never changes length: 0x00DF stays
// instead of becoming two letters. Unlike the ANSI function, 0x00FF and 0x00B5 can reach their
// capitals here. A half of a surrogate pair is left alone.
TEST(CharUpper, Utf16UsesTheSimpleUnicodeMapping) {
  struct Case {
    char16_t c, upper;
  } cases[] = {
      {u'a', u'A'},        {u'A', u'A'},        {u'1', u'1'},        {0x00FC, 0x00DC},
      {0x00FF, 0x0178},    {0x00DF, 0x00DF},    {0x00B5, 0x039C},    {0x0131, u'I'},
      {0x017F, u'S'},      {0x0101, 0x0100},    {0x0100, 0x0100},    {0x01C5, 0x01C4},
      {0x01C6, 0x01C4},    {0x03C2, 0x03A3},    {0x03C3, 0x03A3},    {0x0436, 0x0416},
      {0x0450, 0x0400},    {0x10D0, 0x1C90},    {0x1F80, 0x1F88},    {0x1E9E, 0x1E9E},
      {0x2170, 0x2160},    {0x24D0, 0x24B6},    {0x2C65, 0x023A},    {0xA641, 0xA640},
      {0xFF41, 0xFF21},    {0xFF5A, 0xFF3A},    {0xFF5B, 0xFF5B},    {0xD83D, 0xD83D},
      {0x0000, 0x0000},    {0xFFFF, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.c));
    EXPECT_EQ(int(CharUpperCharW(c.c)), int(c.upper));
  }
}

// The mapping as glibc's C.UTF-8 locale has it (Unicode 14 there too). Mappings are never
// withdrawn from Unicode, so every one of ours must be there; a later glibc may have more.
TEST(CharUpper, Utf16AgreesWithGlibc) {
  // A separate locale object passed to towupper_l leaves the locale of the process as it is for
  // other tests.
  locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (locale == locale_t(0)) GTEST_SKIP() << "no C.UTF-8 locale";
  // A locale of this name may exist and still map only ASCII, so one accented letter is tried
  // first.
  if (towupper_l(0x00E9, locale) != 0x00C9) {
    freelocale(locale);
    GTEST_SKIP() << "this C.UTF-8 locale has no case mapping beyond ASCII";
  }
  int changed = 0;
  for (uint32_t c = 0; c < 0x10000; ++c) {
    char16_t upper = CharUpperCharW(char16_t(c));
    // Units that the platform leaves unchanged are not compared, which is what allows a newer
    // glibc to know more mappings.
    if (upper == c) continue;
    ++changed;
    EXPECT_EQ(uint32_t(towupper_l(wint_t(c), locale)), uint32_t(upper)) << std::hex << c;
  }
  freelocale(locale);
  // Fixes the number of mappings, because the one-way comparison above would not notice one
  // missing from the platform's table.
  EXPECT_EQ(changed, 1190);
}

// ---------------------------------------------------------------------------------------------
// CompareString.

TEST(CompareString, OrdinalAfterUpperCase) {
  // The order is by character value after optional upper-casing, and the first difference decides
  // before the length does: "b" is greater than "ABC" although it is shorter. Without the flag,
  // "abc" is greater than "ABC" because small letters have the higher values. With explicit
  // lengths, anything beyond them is ignored, and a zero inside them counts as a character.
  struct Case {
    const char* name;
    uint32_t flags;
    std::u16string a, b;
    int lengthA, lengthB;
    int result;
  } cases[] = {
      {"equal ignoring case", NORM_IGNORECASE, u"abc", u"ABC", -1, -1, CSTR_EQUAL},
      {"case counts without the flag", 0, u"abc", u"ABC", -1, -1, CSTR_GREATER_THAN},
      {"first difference decides", NORM_IGNORECASE, u"abc", u"ABD", -1, -1, CSTR_LESS_THAN},
      {"first difference decides before length", NORM_IGNORECASE, u"b", u"ABC", -1, -1,
       CSTR_GREATER_THAN},
      {"prefix is smaller", NORM_IGNORECASE, u"ab", u"ABC", -1, -1, CSTR_LESS_THAN},
      {"longer is greater", NORM_IGNORECASE, u"abc", u"AB", -1, -1, CSTR_GREATER_THAN},
      {"empty strings", NORM_IGNORECASE, u"", u"", -1, -1, CSTR_EQUAL},
      {"explicit lengths", NORM_IGNORECASE, u"abcX", u"ABCY", 3, 3, CSTR_EQUAL},
      {"explicit lengths differ", NORM_IGNORECASE, u"abcX", u"ABCY", 3, 4, CSTR_LESS_THAN},
      {"zero counted inside a length", NORM_IGNORECASE, std::u16string(u"a\0b", 3), u"a", 3, 1,
       CSTR_GREATER_THAN},
      {"Latin-1 letters", NORM_IGNORECASE, u"m\u00FCller", u"M\u00DCLLER", -1, -1, CSTR_EQUAL},
      {"y diaeresis", NORM_IGNORECASE, u"\u00FF", u"\u0178", -1, -1, CSTR_EQUAL},
      {"by character value, not by alphabet", NORM_IGNORECASE, u"\u00E9", u"f", -1, -1,
       CSTR_GREATER_THAN},
      {"euro after e acute", NORM_IGNORECASE, u"\u20AC", u"\u00E9", -1, -1, CSTR_GREATER_THAN},
      {"sharp s is not SS", NORM_IGNORECASE, u"stra\u00DFe", u"STRASSE", -1, -1,
       CSTR_GREATER_THAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareStringW(LOCALE_SYSTEM_DEFAULT, c.flags, c.a.data(), c.lengthA, c.b.data(),
                             c.lengthB),
              c.result);
    // The same in ANSI, for the cases code page 1252 can write.
    bool defaultInA = false, defaultInB = false;
    // The copy has no counted zero, but std::string keeps one behind its data, so a length of -1
    // still works.
    std::string a = FromUtf16(CP_ACP, c.a, &defaultInA);
    std::string b = FromUtf16(CP_ACP, c.b, &defaultInB);
    // A replaced character would turn the case into a comparison of other text, so its expected
    // result would no longer apply.
    if (defaultInA || defaultInB) continue;
    // The euro case shows that ANSI text is not ordered by its bytes: the euro is 0x80 and e acute
    // is 0xE9, yet the euro must come out greater, as it does by Unicode value.
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, c.flags, a.data(), c.lengthA, b.data(),
                             c.lengthB),
              c.result)
        << "ANSI";
  }
}

TEST(CompareString, AnsiLettersWithoutAnUpperCaseInTheCodePage) {
  // µ stays µ in 1252 (its capital is Greek), while UTF-16 maps it to that capital.
  EXPECT_EQ(CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, "\xB5", -1, "\xB5", -1),
            CSTR_EQUAL);
  // Distinguishes staying from being mapped: 0xB5 is below 0xDF, but the Greek capital 0x039C
  // would be above it.
  EXPECT_EQ(CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, "\xB5", -1, "\xDF", -1),
            CSTR_LESS_THAN);
  EXPECT_EQ(CompareStringW(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, u"\u00B5", -1, u"\u039C", -1),
            CSTR_EQUAL);
}

// Only the first string or the flags are spoiled, and the second string is valid. The result 0
// differs from all three comparison results, so callers can tell a failure from an order.
TEST(CompareString, RefusesBadArguments) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool nullA;
    int lengthA;
    uint32_t lastError;
  } cases[] = {
      {"unknown flag", NORM_IGNORECASE | 0x1000, false, -1, kErrorInvalidFlags},
      {"null string", NORM_IGNORECASE, true, -1, kErrorInvalidParameter},
      {"length below -1", NORM_IGNORECASE, false, -2, kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(CompareStringA(LOCALE_SYSTEM_DEFAULT, c.flags, c.nullA ? nullptr : "a", c.lengthA,
                             "a", -1),
              0);
    EXPECT_EQ(GetLastError(), c.lastError);
    // Cleared again, or the error left by the ANSI call could pass for that of the UTF-16 call.
    SetLastError(0);
    EXPECT_EQ(CompareStringW(LOCALE_SYSTEM_DEFAULT, c.flags, c.nullA ? nullptr : u"a",
                             c.lengthA, u"a", -1),
              0);
    EXPECT_EQ(GetLastError(), c.lastError);
  }
}

}  // namespace

}  // namespace text_test
