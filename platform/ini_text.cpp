/*
 * Turns INI text into a list of numbered section, key/value and invalid lines, and offers small
 * helpers for reading the values. Problems are recorded as lines of their own, so reading goes on
 * after a bad one. Key/value lines don't carry their section: the caller follows the order of the
 * list.
 */
#include "platform/ini_text.h"

#include <charconv>
#include <cstdio>

namespace platform {

namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr char kSectionOpen = '[';
constexpr char kSectionClose = ']';
constexpr char kAssign = '=';
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Tab passes, and so do bytes from 0x80 up, which keeps UTF-8 text legal. The cast matters where
// char is signed: such bytes would be negative and count as control characters.
bool IsControl(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return (byte < kFirstPrintable && c != '\t') || byte == kDelete;
}

bool IsComment(std::string_view trimmed) {
  return !trimmed.empty() && (trimmed.front() == ';' || trimmed.front() == '#');
}

IniLine Invalid(size_t number, std::string problem) {
  IniLine line;
  line.kind = IniLine::Kind::Invalid;
  line.number = number;
  line.problem = std::move(problem);
  return line;
}

// Classifies one line (without its line end).  Returns false for a line to leave out.
bool ClassifyLine(std::string_view raw, size_t number, IniLine& out) {
  if (raw.size() > kMaxIniLineLength) {
    out = Invalid(number, "line longer than " + std::to_string(kMaxIniLineLength) + " bytes");
    return true;
  }
  for (char c : raw) {
    if (IsControl(c)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out = Invalid(number, std::string("control character ") + hex + " in the line");
      return true;
    }
  }
  std::string_view text = TrimBlanks(raw);
  // Comments are recognised only at the start of a line: "a = 1 ; x" keeps "1 ; x" as its value.
  if (text.empty() || IsComment(text)) return false;

  if (text.front() == kSectionOpen) {
    if (text.back() != kSectionClose) {
      out = Invalid(number, text.find(kSectionClose) == std::string_view::npos
                                ? "section header without closing ']'"
                                : "text after the section header");
      return true;
    }
    // A lone "[" has failed the check of the last character, so the text has at least two
    // characters here and size() - 2 can't wrap.
    std::string_view name = TrimBlanks(text.substr(1, text.size() - 2));
    if (name.empty()) {
      out = Invalid(number, "empty section name");
      return true;
    }
    if (name.find_first_of("[]") != std::string_view::npos) {
      out = Invalid(number, "bracket inside a section name");
      return true;
    }
    out = IniLine{};
    out.kind = IniLine::Kind::Section;
    out.number = number;
    out.name = std::string(name);
    return true;
  }

  // The first '=' splits the line: "a = b=c" gives key "a" and value "b=c". An empty value is
  // accepted, an empty key isn't.
  size_t assign = text.find(kAssign);
  if (assign == std::string_view::npos) {
    out = Invalid(number, "expected [section] or key = value");
    return true;
  }
  std::string_view key = TrimBlanks(text.substr(0, assign));
  if (key.empty()) {
    out = Invalid(number, "no key before '='");
    return true;
  }
  out = IniLine{};
  out.kind = IniLine::Kind::KeyValue;
  out.number = number;
  out.key = std::string(key);
  out.value = std::string(TrimBlanks(text.substr(assign + 1)));
  return true;
}

}  // namespace

std::vector<IniLine> ReadIniLines(std::string_view text) {
  if (text.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark) {
    text.remove_prefix(kUtf8ByteOrderMark.size());
  }
  std::vector<IniLine> lines;
  size_t number = 0;
  while (!text.empty()) {
    // Counts skipped lines too, so numbers match the source text.
    ++number;
    size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the loop would never finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    IniLine line;
    if (ClassifyLine(raw, number, line)) lines.push_back(std::move(line));
  }
  return lines;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Accepts digits only, up to and including max; "007" gives 7. On failure, overflow included, out
// keeps its old value.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  out = value;
  return true;
}

// The items are views into text, whose characters must outlive them. Empty items stay: "a,,b"
// gives three, and an empty text gives one.
std::vector<std::string_view> SplitTrimmed(std::string_view text, char separator) {
  std::vector<std::string_view> items;
  while (true) {
    size_t at = text.find(separator);
    items.push_back(TrimBlanks(text.substr(0, at)));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return items;
}

}  // namespace platform
