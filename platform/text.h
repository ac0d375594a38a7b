// Text services: the two code pages of the machine (OEM 850, ANSI 1252), their conversions to
// and from UTF-16, upper case and case-insensitive comparison.
//
// The rules are fixed and never depend on the host's locale:
// - Bytes map to UTF-16 through the 256-entry tables of codepage_tables.cpp. Every byte of both
//   code pages has a character (the five bytes that 1252 leaves undefined stand for the C1
//   control of the same value), so a byte string always converts, and back again unchanged.
// - A UTF-16 unit that the target code page lacks becomes the default character ('?' unless
//   the caller names one). There is no best-fit mapping: 'ı' does not become 'i'. A surrogate
//   pair is two units and gives two default characters.
// - Upper case is the Unicode 14.0 simple upper-case mapping of the Basic Multilingual Plane
//   (one unit to one unit: 'ß' stays, 'ÿ' becomes 'Ÿ', 'µ' becomes Greek 'Μ'). In a code page a
//   character is upper-cased only when its upper-case form exists in the same code page.
// - Comparison is ordinal: the characters (upper-cased when case is ignored) compare by their
//   UTF-16 value (an ANSI byte by the value of its character), and a string that is a prefix
//   of the other is the smaller.
//
// UTF-16 text is char16_t (wchar_t is 32 bits here).
#pragma once
#include <cstdint>

namespace platform {

// Error codes these calls leave in GetLastError, besides those of winerror.h.
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorInvalidFlags = 1004;

// Code pages. CP_ACP and CP_OEMCP name the machine's ANSI (1252) and OEM (850) code pages.
constexpr uint32_t CP_ACP = 0;
constexpr uint32_t CP_OEMCP = 1;
constexpr uint32_t kCodePageOem = 850;
constexpr uint32_t kCodePageAnsi = 1252;

// The byte-to-character tables (codepage_tables.cpp).
extern const char16_t kCp850ToUnicode[256];
extern const char16_t kCp1252ToUnicode[256];

// The upper-case mapping (codepage_tables.cpp): every stride-th unit from first to last maps
// to itself + delta; units in no run have no upper-case form of their own.
struct UpperCaseRun {
  char16_t first;
  char16_t last;
  int32_t delta;
  uint8_t stride;
};
extern const UpperCaseRun kUpperCaseRuns[];
extern const uint32_t kUpperCaseRunCount;

// The character that stands for an unmappable one when the caller names none.
constexpr char kDefaultChar = '?';

// MultiByteToWideChar flags. MB_PRECOMPOSED is what these code pages give anyway; every byte
// has a character, so MB_ERR_INVALID_CHARS never fails. Any other flag is refused
// (kErrorInvalidFlags).
constexpr uint32_t MB_PRECOMPOSED = 0x01;
constexpr uint32_t MB_ERR_INVALID_CHARS = 0x08;

// WideCharToMultiByte flags. WC_COMPOSITECHECK is accepted and ignored: a base letter followed
// by a combining mark is not composed, the mark becomes the default character. WC_DEFAULTCHAR
// and WC_NO_BEST_FIT_CHARS describe what happens anyway. Any other flag is refused.
constexpr uint32_t WC_DEFAULTCHAR = 0x40;
constexpr uint32_t WC_COMPOSITECHECK = 0x200;
constexpr uint32_t WC_NO_BEST_FIT_CHARS = 0x400;

// Converts bytes of a code page (CP_ACP, CP_OEMCP, 850 or 1252) to UTF-16.
// sourceLength -1: the source ends at its zero byte, which is converted too. targetLength 0:
// nothing is written and the number of units needed is returned. Otherwise returns the number
// of units written; when the target is too small it is filled, 0 is returned and the last
// error is kErrorInsufficientBuffer. Other failures (unknown code page, null pointers, a source
// length of 0 or below -1) return 0 with kErrorInvalidParameter or kErrorInvalidFlags.
int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* source, int sourceLength,
                        char16_t* target, int targetLength);

// Converts UTF-16 to bytes of a code page, with the same length rules as MultiByteToWideChar.
// An unmappable unit becomes *defaultChar (kDefaultChar when null); *usedDefaultChar, when
// given, tells whether that happened in what was converted.
int WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* source,
                        int sourceLength, char* target, int targetLength,
                        const char* defaultChar, bool* usedDefaultChar);

// OEM to ANSI and back, exactly `length` bytes (zero bytes included), through UTF-16. The
// source and target may be the same buffer. A character the other code page lacks becomes
// kDefaultChar. Returns false only for a null pointer.
bool OemToCharBuffA(const char* source, char* target, uint32_t length);
bool CharToOemBuffA(const char* source, char* target, uint32_t length);

// Upper case in place: ANSI (code page 1252) bytes and UTF-16 units, `length` of them; zeros
// are kept and do not end the buffer. Return the number of characters processed.
uint32_t CharUpperBuffA(char* text, uint32_t length);
uint32_t CharUpperBuffW(char16_t* text, uint32_t length);
// The same for one character.
char CharUpperCharA(char c);
char16_t CharUpperCharW(char16_t c);

// CompareString's results.
constexpr int CSTR_LESS_THAN = 1;
constexpr int CSTR_EQUAL = 2;
constexpr int CSTR_GREATER_THAN = 3;

// Locales CompareString accepts. The rules above are the same for every locale.
constexpr uint32_t LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr uint32_t LOCALE_USER_DEFAULT = 0x0400;

// CompareString flags: NORM_IGNORECASE compares the upper-case forms; 0 compares as they are.
// Any other flag is refused (0, kErrorInvalidFlags).
constexpr uint32_t NORM_IGNORECASE = 0x01;

// Compares two ANSI (code page 1252) or UTF-16 strings by the rules above. A length of -1 means
// up to the terminating zero; an explicit length counts every character, zeros included.
// Returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN; 0 with the last error set for a
// refused flag, a null string or a length below -1.
int CompareStringA(uint32_t locale, uint32_t flags, const char* a, int lengthA, const char* b,
                   int lengthB);
int CompareStringW(uint32_t locale, uint32_t flags, const char16_t* a, int lengthA,
                   const char16_t* b, int lengthB);

}  // namespace platform
