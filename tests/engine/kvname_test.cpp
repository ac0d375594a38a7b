// Names in OEM, ANSI, byte-string and UTF-16 form: conversion, upper case, comparison.
#include "engine/kvname.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// This file's names stay its own when test files are compiled together.
namespace kvname_test {

namespace {

constexpr uint8_t kGuard = 0xCC;

// A name as it lies in memory: bytes, or UTF-16 units in host order; no terminator.
struct Name {
  int32_t kind;
  std::string raw;
};

Name Bytes(int32_t kind, std::string bytes) { return {kind, std::move(bytes)}; }

Name Units(std::u16string units) {
  return {NAME_UTF16, std::string(reinterpret_cast<const char*>(units.data()),
                                  units.size() * sizeof(char16_t))};
}

std::string Terminated(const Name& name) {
  return name.raw + std::string(name.kind == NAME_UTF16 ? 2 : 1, '\0');
}

std::string Hex(const std::string& bytes) {
  std::string text;
  char part[4];
  for (char c : bytes) {
    std::snprintf(part, sizeof part, "%02X ", static_cast<uint8_t>(c));
    text += part;
  }
  return text;
}

// Converts into a buffer of `size` bytes followed by guard bytes; returns the whole buffer.
std::string Convert(int32_t targetKind, const Name& source, uint32_t size, size_t guard = 8) {
  std::string buffer(size + guard, static_cast<char>(kGuard));
  std::string terminated = Terminated(source);
  void* result = ConvertName(targetKind, buffer.data(), source.kind, terminated.data(), size);
  EXPECT_EQ(result, buffer.data());
  return buffer;
}

std::string Guards(size_t count) { return std::string(count, static_cast<char>(kGuard)); }

// ---------------------------------------------------------------------------------------------
// ConvertName.

// The same few characters in each form: M, u diaeresis (OEM 0x81, ANSI 0xFC), the euro sign
// (ANSI only, 0x80), dotless i (OEM only, 0xD5), f hook (OEM 0x9F, ANSI 0x83).
TEST(ConvertName, EveryTargetAndSourceKind) {
  struct Case {
    int32_t target;
    Name source;
    Name expected;
  } cases[] = {
      {NAME_UTF16, Units(u"M\u00FC\u20AC\u0131"), Units(u"M\u00FC\u20AC\u0131")},
      {NAME_UTF16, Bytes(NAME_BYTES, "M\xFC\x80"), Units(u"M\u00FC\u0080")},
      {NAME_UTF16, Bytes(NAME_ANSI, "M\xFC\x80\x83"), Units(u"M\u00FC\u20AC\u0192")},
      {NAME_UTF16, Bytes(NAME_OEM, "M\x81\xD5\x9F"), Units(u"M\u00FC\u0131\u0192")},
      {NAME_BYTES, Units(u"M\u00FC\u20AC\u0131"), Bytes(NAME_BYTES, "M\xFC\xAC" "1")},
      {NAME_BYTES, Bytes(NAME_BYTES, "M\xFC\x80"), Bytes(NAME_BYTES, "M\xFC\x80")},
      {NAME_BYTES, Bytes(NAME_ANSI, "M\xFC\x80"), Bytes(NAME_BYTES, "M\xFC\x80")},
      {NAME_BYTES, Bytes(NAME_OEM, "M\x81\xD5\x9F"), Bytes(NAME_BYTES, "M\xFC?\x83")},
      {NAME_ANSI, Units(u"M\u00FC\u20AC\u0131"), Bytes(NAME_ANSI, "M\xFC\x80?")},
      {NAME_ANSI, Bytes(NAME_BYTES, "M\xFC\x80"), Bytes(NAME_ANSI, "M\xFC\x80")},
      {NAME_ANSI, Bytes(NAME_ANSI, "M\xFC\x80"), Bytes(NAME_ANSI, "M\xFC\x80")},
      {NAME_ANSI, Bytes(NAME_OEM, "M\x81\xD5\x9F"), Bytes(NAME_ANSI, "M\xFC?\x83")},
      {NAME_OEM, Units(u"M\u00FC\u20AC\u0131"), Bytes(NAME_OEM, "M\x81?\xD5")},
      {NAME_OEM, Bytes(NAME_BYTES, "M\xFC\x80\x83"), Bytes(NAME_OEM, "M\x81?\x9F")},
      {NAME_OEM, Bytes(NAME_ANSI, "M\xFC\x80\x83"), Bytes(NAME_OEM, "M\x81?\x9F")},
      {NAME_OEM, Bytes(NAME_OEM, "M\x81\xD5\x9F"), Bytes(NAME_OEM, "M\x81\xD5\x9F")},
  };
  constexpr uint32_t kSize = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "to " << c.target << " from " << c.source.kind);
    std::string written = Terminated(c.expected);
    std::string untouched = Guards(kSize + 8 - written.size());
    EXPECT_EQ(Hex(Convert(c.target, c.source, kSize)), Hex(written + untouched));
  }
}

TEST(ConvertName, CutsAtTheTargetSizeWithoutOverrun) {
  struct Case {
    const char* name;
    int32_t target;
    Name source;
    uint32_t size;
    Name written;  // as written, terminator included when there was room
  } cases[] = {
      {"room for the terminator", NAME_ANSI, Bytes(NAME_ANSI, "ABC"), 4,
       Bytes(NAME_ANSI, std::string("ABC\0", 4))},
      {"exact fit leaves no terminator", NAME_ANSI, Bytes(NAME_ANSI, "ABC"), 3,
       Bytes(NAME_ANSI, "ABC")},
      {"longer name is cut", NAME_OEM, Bytes(NAME_ANSI, "M\xDCLLER"), 3,
       Bytes(NAME_OEM, "M\x9AL")},
      {"size 0 writes nothing", NAME_ANSI, Bytes(NAME_ANSI, "ABC"), 0, Bytes(NAME_ANSI, "")},
      {"UTF-16 target of odd size", NAME_UTF16, Bytes(NAME_ANSI, "ABCDEF"), 7, Units(u"ABC")},
      {"UTF-16 target of 1 byte", NAME_UTF16, Bytes(NAME_OEM, "A"), 1, Units(u"")},
      {"UTF-16 target with room", NAME_UTF16, Bytes(NAME_OEM, "AB"), 8,
       Units(std::u16string(u"AB\0", 3))},
      {"UTF-16 source cut to bytes", NAME_OEM, Units(u"M\u00FCller"), 2,
       Bytes(NAME_OEM, "M\x81")},
      {"UTF-16 low bytes cut", NAME_BYTES, Units(u"M\u00FCller"), 3, Bytes(NAME_BYTES, "M\xFCl")},
      {"UTF-16 copy cut", NAME_UTF16, Units(u"M\u00FCller"), 5, Units(u"M\u00FC")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = Convert(c.target, c.source, c.size);
    EXPECT_EQ(Hex(buffer), Hex(c.written.raw + Guards(buffer.size() - c.written.raw.size())));
  }
}

// A label field is 11 bytes with no terminator: the source is read only as far as the target
// can take (the sanitizer sees a read past the exactly-sized source).
TEST(ConvertName, ReadsTheSourceNoFurtherThanTheTargetTakes) {
  const char label[] = "NO NAME    ";
  constexpr size_t kLabel = 11;
  auto oem = std::make_unique<char[]>(kLabel);
  std::memcpy(oem.get(), label, kLabel);
  char ansi[kLabel];
  ConvertName(NAME_ANSI, ansi, NAME_OEM, oem.get(), kLabel);
  EXPECT_EQ(std::string(ansi, kLabel), std::string(label, kLabel));

  auto units = std::make_unique<char16_t[]>(kLabel);
  for (size_t i = 0; i < kLabel; ++i) units[i] = static_cast<uint8_t>(label[i]);
  char bytes[kLabel];
  for (int32_t target : {NAME_OEM, NAME_ANSI, NAME_BYTES}) {
    ConvertName(target, bytes, NAME_UTF16, units.get(), kLabel);
    EXPECT_EQ(std::string(bytes, kLabel), std::string(label, kLabel)) << target;
  }
  char16_t wide[kLabel];
  ConvertName(NAME_UTF16, wide, NAME_OEM, oem.get(), kLabel * sizeof(char16_t));
  EXPECT_EQ(std::u16string(wide, kLabel), std::u16string(units.get(), kLabel));
}

// UTF-16 names inside directory entries need not be aligned; long ones are converted in pieces.
TEST(ConvertName, Utf16NamesAtAnyAddressAndOfAnyLength) {
  for (size_t length : {1u, 127u, 128u, 129u, 300u}) {
    SCOPED_TRACE(length);
    std::u16string name;
    std::string oem;
    for (size_t i = 0; i < length; ++i) {
      name += i % 3 == 0 ? char16_t(0x00FC) : char16_t(u'a' + i % 26);  // ü is OEM 0x81
      oem += i % 3 == 0 ? '\x81' : char(u'a' + i % 26);
    }
    std::string unaligned(1 + 2 * (length + 1), '\0');
    std::memcpy(unaligned.data() + 1, name.data(), 2 * length);
    std::string target(length + 1, static_cast<char>(kGuard));
    ConvertName(NAME_OEM, target.data(), NAME_UTF16, unaligned.data() + 1, uint32_t(length + 1));
    EXPECT_EQ(Hex(target), Hex(oem + '\0'));

    std::string back(1 + 2 * (length + 1), static_cast<char>(kGuard));
    ConvertName(NAME_UTF16, back.data() + 1, NAME_OEM, oem.data(), uint32_t(2 * (length + 1)));
    EXPECT_EQ(Hex(back.substr(1)), Hex(Terminated(Units(name))));
  }
}

TEST(ConvertName, RefusesUnknownKindsAndNullBuffers) {
  struct Case {
    int32_t target;
    int32_t source;
    bool nullTarget;
    bool nullSource;
  } cases[] = {
      {4, NAME_ANSI, false, false}, {NAME_ANSI, 4, false, false}, {-1, NAME_OEM, false, false},
      {NAME_ANSI, NAME_ANSI, true, false}, {NAME_ANSI, NAME_ANSI, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " " << c.source);
    char16_t source[] = u"AB";
    char target[8];
    std::memset(target, kGuard, sizeof target);
    EXPECT_EQ(ConvertName(c.target, c.nullTarget ? nullptr : target, c.source,
                          c.nullSource ? nullptr : source, sizeof target),
              nullptr);
    EXPECT_EQ(Hex(std::string(target, sizeof target)), Hex(Guards(sizeof target)));
  }
}

// ---------------------------------------------------------------------------------------------
// UpperCaseNameChar.

// Every OEM byte: through ANSI and back. ÿ (0x98) and ı (0xD5) keep their form: the capital of
// ÿ is not in code page 850, and ı is not in code page 1252.
TEST(UpperCaseNameChar, EveryOemByte) {
  const uint8_t kHighHalf[128] = {
    0x80, 0x9A, 0x90, 0xB6, 0x8E, 0xB7, 0x8F, 0x80, 0xD2, 0xD3, 0xD4, 0xD8, 0xD7, 0xDE, 0x8E, 0x8F,
    0x90, 0x92, 0x92, 0xE2, 0x99, 0xE3, 0xEA, 0xEB, 0x98, 0x99, 0x9A, 0x9D, 0x9C, 0x9D, 0x9E, 0x9F,
    0xB5, 0xD6, 0xE0, 0xE9, 0xA5, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC7, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD1, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE5, 0xE5, 0xE6, 0xE8, 0xE8, 0xE9, 0xEA, 0xEB, 0xED, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
  };
  for (int byte = 0; byte < 256; ++byte) {
    int expected = byte >= 0x80          ? kHighHalf[byte - 0x80]
                   : byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A'
                                                : byte;
    EXPECT_EQ(int(UpperCaseNameChar(NAME_OEM, char16_t(byte))), expected) << std::hex << byte;
  }
}

TEST(UpperCaseNameChar, AnsiBytesAndUtf16) {
  struct Case {
    int32_t kind;
    char16_t c, upper;
  } cases[] = {
      {NAME_ANSI, u'a', u'A'},      {NAME_ANSI, 0xFC, 0xDC},      {NAME_ANSI, 0xFF, 0x9F},
      {NAME_ANSI, 0xB5, 0xB5},      {NAME_ANSI, 0x1FC, 0xDC},     {NAME_BYTES, 0xE9, 0xC9},
      {NAME_BYTES, 0x9A, 0x8A},     {NAME_UTF16, 0x0131, u'I'},   {NAME_UTF16, 0x00FF, 0x0178},
      {NAME_UTF16, 0x0436, 0x0416}, {NAME_UTF16, 0x00DF, 0x00DF}, {NAME_OEM, 0x181, 0x9A},
      {7, 0xFC, 0xDC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << int(c.c));
    EXPECT_EQ(int(UpperCaseNameChar(c.kind, c.c)), int(c.upper));
  }
}

// The lower case of an OEM byte is the byte whose upper case it is: É (0x90) is é (0x82), I is i
// (not ı, 0xD5), and ß (0xE1), ı and the digits are their own.
TEST(LowerCaseOemChar, TheOemByteWhoseUpperCaseItIs) {
  for (int byte = 0; byte < 256; ++byte) {
    const int upper = UpperCaseNameChar(NAME_OEM, char16_t(byte));
    if (upper != byte) EXPECT_EQ(uint8_t(LowerCaseOemChar(char(upper))), byte) << std::hex << byte;
  }
  const struct {
    uint8_t c, lower;
  } cases[] = {{'A', 'a'}, {'I', 'i'}, {0x90, 0x82}, {0x8F, 0x86}, {0xE1, 0xE1},
               {0xD5, 0xD5}, {'a', 'a'}, {0x82, 0x82}, {'1', '1'}, {0x00, 0x00}};
  for (const auto& c : cases) EXPECT_EQ(uint8_t(LowerCaseOemChar(char(c.c))), c.lower) << std::hex << int{c.c};
}

// ---------------------------------------------------------------------------------------------
// CompareNameN.

// OEM names: the difference of the first upper-cased bytes that differ, bytes unsigned; a name
// that ends first gives the other's character, negated when the second name is the longer.
TEST(CompareNameN, OemGivesTheDifferenceOfTheUpperCasedCharacters) {
  struct Case {
    const char* a;
    const char* b;
    uint32_t n;
    int32_t result;
  } cases[] = {
      {"m\x81ller", "M\x9ALLER", NAME_COMPARE_ALL, 0},
      {"ABC", "ABD", NAME_COMPARE_ALL, 'C' - 'D'},
      {"abd", "ABC", NAME_COMPARE_ALL, 'D' - 'C'},
      {"abcX", "ABCY", 3, 0},
      {"abcX", "ABCY", 4, 'X' - 'Y'},
      {"AB", "abc", NAME_COMPARE_ALL, -'C'},
      {"abc", "AB", NAME_COMPARE_ALL, 'C'},
      {"", "", NAME_COMPARE_ALL, 0},
      {"A", "B", 0, 0},
      {"A", "\x81", NAME_COMPARE_ALL, 'A' - 0x9A},
      {"\x98", "Y", NAME_COMPARE_ALL, 0x98 - 'Y'},
      {"\xD5", "I", NAME_COMPARE_ALL, 0xD5 - 'I'},
      {"\xD0", "\xD1", NAME_COMPARE_ALL, 0},
      {nullptr, "a", NAME_COMPARE_ALL, -'A'},
      {nullptr, nullptr, NAME_COMPARE_ALL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " " << c.b << " " << c.n);
    EXPECT_EQ(CompareNameN(NAME_OEM, c.a, c.b, c.n), c.result);
  }
}

TEST(CompareNameN, AnsiAndByteNamesGiveMinusOneZeroOrOne) {
  struct Case {
    const char* a;
    const char* b;
    uint32_t n;
    int32_t result;
  } cases[] = {
      {"m\xFCller", "M\xDCLLER", NAME_COMPARE_ALL, 0},
      {"abc", "ABD", NAME_COMPARE_ALL, -1},
      {"abd", "ABC", NAME_COMPARE_ALL, 1},
      {"AB", "abc", NAME_COMPARE_ALL, -1},
      {"abc", "AB", NAME_COMPARE_ALL, 1},
      {"abcX", "ABCY", 3, 0},
      {"abc", "ABCD", 3, 0},
      {"\xFF", "\x9F", NAME_COMPARE_ALL, 0},
      {"\x80", "\xE9", NAME_COMPARE_ALL, 1},
      {"A", "B", 0, 0},
      {"", "a", NAME_COMPARE_ALL, -1},
      {nullptr, "", NAME_COMPARE_ALL, 0},
  };
  for (int32_t kind : {NAME_ANSI, NAME_BYTES}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << kind << " " << (c.a ? c.a : "(null)") << " " << c.b
                                      << " " << c.n);
      EXPECT_EQ(CompareNameN(kind, c.a, c.b, c.n), c.result);
    }
  }
}

TEST(CompareNameN, Utf16NamesGiveMinusOneZeroOrOne) {
  struct Case {
    std::u16string a, b;
    uint32_t n;
    int32_t result;
  } cases[] = {
      {u"m\u00FCller", u"M\u00DCLLER", NAME_COMPARE_ALL, 0},
      {u"\u0436\u0443\u043A", u"\u0416\u0423\u041A", NAME_COMPARE_ALL, 0},
      {u"\u01C6", u"\u01C5", NAME_COMPARE_ALL, 0},
      {u"stra\u00DFe", u"STRASSE", NAME_COMPARE_ALL, 1},
      {u"abc", u"ABD", NAME_COMPARE_ALL, -1},
      {u"AB", u"abc", NAME_COMPARE_ALL, -1},
      {u"abcX", u"ABCY", 3, 0},
      {u"a", u"b", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.size() << " " << c.b.size() << " " << c.n);
    EXPECT_EQ(CompareNameN(NAME_UTF16, c.a.c_str(), c.b.c_str(), c.n), c.result);
  }
}

// Long UTF-16 names are compared in pieces: a difference or an end at any position counts,
// also at an odd address.
TEST(CompareNameN, LongUtf16NamesAtAnyAddress) {
  struct Case {
    size_t lengthA, lengthB;
    size_t differAt;  // the position where b has 'z' instead of 'y'; beyond the names for none
    int32_t result;
  } cases[] = {
      {300, 300, 1000, 0}, {300, 300, 200, -1}, {300, 300, 128, -1}, {300, 300, 127, -1},
      {128, 129, 1000, -1}, {129, 128, 1000, 1}, {128, 128, 1000, 0}, {256, 256, 255, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lengthA << " " << c.lengthB << " " << c.differAt);
    std::u16string a(c.lengthA, u'Y');
    std::u16string b(c.lengthB, u'y');
    if (c.differAt < b.size()) b[c.differAt] = u'z';
    std::string unalignedA(1 + 2 * (a.size() + 1), '\0');
    std::memcpy(unalignedA.data() + 1, a.data(), 2 * a.size());
    EXPECT_EQ(CompareNameN(NAME_UTF16, unalignedA.data() + 1, b.c_str(), NAME_COMPARE_ALL),
              c.result);
  }
}

TEST(CompareName, StopsAfterTheLimit) {
  std::string a(NAME_COMPARE_ALL, 'a');
  std::string b(NAME_COMPARE_ALL, 'A');
  EXPECT_EQ(CompareName(NAME_OEM, (a + "x").c_str(), (b + "y").c_str()), 0);
  EXPECT_EQ(CompareName(NAME_ANSI, (a + "x").c_str(), (b + "y").c_str()), 0);
  EXPECT_LT(CompareName(NAME_OEM, (a.substr(1) + "x").c_str(), (b.substr(1) + "y").c_str()), 0);
}

}  // namespace

}  // namespace kvname_test
