// Text conversions of the translation library.  The forms hold UTF-8; table cells are UTF-16
// (a cell read from an ANSI file is converted from the machine's ANSI code page when read, so
// every cell compares and converts the same way whatever file it came from).
#pragma once
#include <cstdint>
#include <string>

namespace ui {

// UTF-8 to UTF-16 and back.  A malformed UTF-8 sequence gives U+FFFD; a lone surrogate gives
// U+FFFD in UTF-8.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

// Bytes of a code page (0 = the machine's ANSI code page, 850 or 1252) to UTF-16, and UTF-16
// to bytes of a code page ('?' for what it lacks).  A code page the machine has no table for
// is read as the ANSI code page.
std::u16string AnsiToWide(const std::string& text, uint32_t codePage = 0);
std::string WideToAnsi(const std::u16string& text, uint32_t codePage = 0);

// The ordinal comparison of table cells: by UTF-16 unit, a prefix first.  Used both to sort a
// table and to search it, so no lookup can miss a row because of a different order.
int CompareCells(const std::u16string& a, const std::u16string& b);

}  // namespace ui
