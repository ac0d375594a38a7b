// Names in the character forms the file systems use: conversion between the forms, upper case
// and case-insensitive comparison.
//
// A name is a zero-terminated string of its kind's characters: bytes for OEM, ANSI and byte
// strings, 16-bit units for UTF-16 (read and written byte-wise, so a UTF-16 name may lie at
// any address, as inside a directory entry). The code pages are those of the text services
// (platform/text.h): OEM 850 and ANSI 1252.
#pragma once
#include <cstdint>

// Name kinds.
constexpr int32_t NAME_OEM = 0;    // the OEM code page, as FAT stores names
constexpr int32_t NAME_ANSI = 1;   // the ANSI code page
constexpr int32_t NAME_BYTES = 2;  // 8-bit, no code-page translation
constexpr int32_t NAME_UTF16 = 3;  // UTF-16, as NTFS stores names

// CompareName's limit on the characters compared.
constexpr uint32_t NAME_COMPARE_ALL = 0x7FFF;

// The upper-case form of one character of a name (a byte in the low 8 bits for the byte
// kinds). OEM: through the ANSI code page and back; a character that has no ANSI form, or
// whose upper-case form has no OEM form, keeps its own ('ı', 'ÿ', 'µ'). ANSI and byte strings:
// the ANSI upper case. UTF-16: the text services' upper case. An unknown kind counts as a byte
// string.
char16_t UpperCaseNameChar(int32_t kind, char16_t c);
// The lower-case form of one OEM character: the character whose upper-case form it is
// (UpperCaseNameChar), or itself when it is none's ('É' gives 'é', 'é' and '1' stay).
char LowerCaseOemChar(char c);

// Compares two names of one kind, ignoring case, over at most n characters; a null name counts
// as empty. OEM: character by character (bytes as unsigned values), each upper-cased with
// UpperCaseNameChar; the result is the difference of the first two upper-cased characters
// that differ, so a name that ends first is the smaller; 0 when they agree up to the end or to
// n. ANSI, byte strings and UTF-16: the text services' case-insensitive comparison of the
// names, each up to its end or n characters, whichever comes first; -1, 0 or 1. An unknown
// kind compares as a byte string.
int32_t CompareNameN(int32_t kind, const void* a, const void* b, uint32_t n);
// CompareNameN with n = NAME_COMPARE_ALL.
int32_t CompareName(int32_t kind, const void* a, const void* b);

// Copies a name of the source kind into the target as a name of the target kind and returns
// the target. The target holds targetSize bytes (targetSize / 2 units for UTF-16): the name is
// converted up to its terminating zero, which is written too when there is room; a longer name
// is cut to what fits and is then not terminated (callers that need a terminated result force
// the last character to zero). Nothing beyond targetSize bytes is written.
//   to UTF-16:      from UTF-16 a copy; from bytes each byte widened; from ANSI and OEM through
//                   their code page.
//   to byte string: from OEM the OEM-to-ANSI conversion; from ANSI and bytes a copy; from
//                   UTF-16 the low byte of each unit.
//   to ANSI:        from OEM the OEM-to-ANSI conversion; from ANSI and bytes a copy; from
//                   UTF-16 through the ANSI code page.
//   to OEM:         from OEM a copy; from ANSI and bytes the ANSI-to-OEM conversion; from
//                   UTF-16 through the OEM code page.
// A character the target code page lacks becomes '?'. Source and target may be the same
// buffer when neither kind is UTF-16. Returns null, writing nothing, for a null buffer or an
// unknown kind.
void* ConvertName(int32_t targetKind, void* target, int32_t sourceKind, const void* source,
                  uint32_t targetSize);
