// A strict reader of INI text, line by line, and the small value parsers that go with it.
//
// Lines end in LF or CR LF; the last line may lack its end; a UTF-8 byte order mark at the
// very start is skipped.  A line whose first non-blank character is ';' or '#' is a comment.
// Every other non-blank line is "[name]" or "key = value"; anything else, a line holding a
// control character (NUL included), or a line longer than kMaxIniLineLength comes back as
// an invalid line that says what is wrong.  The reader itself never fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr size_t kMaxIniLineLength = 4096;   // bytes, without the line end

struct IniLine {
  enum class Kind { Section, KeyValue, Invalid };
  Kind kind = Kind::Invalid;
  size_t number = 0;       // 1-based line number in the text
  std::string name;        // Section: the name between the brackets, trimmed
  std::string key;         // KeyValue: the key as written, trimmed
  std::string value;       // KeyValue: the value, trimmed (may be empty)
  std::string problem;     // Invalid: what is wrong with the line
};

// The meaningful lines of the text, in order; blank lines and comments are left out.
std::vector<IniLine> ReadIniLines(std::string_view text);

// The text without leading and trailing spaces and tabs.
std::string_view TrimBlanks(std::string_view text);

// ASCII lower case; other bytes are kept as they are.
std::string LowerAscii(std::string_view text);

// A plain decimal number (digits only: no sign, no spaces, no base prefix) of at most
// `max`.  Returns false for anything else, leaving `out` unchanged.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t& out);

// Splits at every separator and trims each item; "a, b" gives {"a", "b"}, "" gives {""}.
std::vector<std::string_view> SplitTrimmed(std::string_view text, char separator);

}  // namespace platform
