// The registry's text form: REGEDIT4 read and written (rules in registry.h).
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/byteorder.h"
#include "platform/registry.h"

namespace platform {

// Turns registry text into a tree of keys and values and back again. Parsing clears the tree, then
// one forward pass over the lines lets a key line choose the current key, to which the value lines
// after it are added; the first bad line ends the pass with a numbered message. Formatting walks
// the roots and their subkeys depth first and picks for each value a form that the parser reads
// back to the same type and bytes. Both directions pair these names with RegistryTree::roots by
// index, so the two orders must stay equal. Lookups rely on subkeys staying sorted by folded name.
const char* const kRegistryRootNames[kRegistryRootCount] = {
    "HKEY_LOCAL_MACHINE", "HKEY_USERS", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT"};

namespace {

constexpr std::string_view kHeader = "REGEDIT4";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kDwordPrefix = "dword:";
constexpr std::string_view kHexPrefix = "hex";
constexpr size_t kDwordDigits = 8;
// Counted in characters from the start of the line; the closing backslash is not included.
constexpr size_t kHexLineWidth = 76;           // where a byte list goes on to the next line
constexpr std::string_view kHexIndent = "  ";
constexpr size_t kMaxTypeDigits = 8;

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds ASCII letters only, so bytes from 0x80 up must match exactly.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

// The order of subkeys: names with ASCII letters upper-cased, byte by byte.  A key's subkeys
// never differ only in case, so no two of them tie.
bool NameLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
    // Folding matters to the order too: "ab" comes before "a_", since 'B' (0x42) is below '_'
    // (0x5f) while 'b' (0x62) is above it.
    const auto x = static_cast<unsigned char>(UpperAscii(a[i]));
    const auto y = static_cast<unsigned char>(UpperAscii(b[i]));
    if (x != y) return x < y;
  }
  // When one name is the start of the other, the shorter comes first: "AB" before "abc".
  return a.size() < b.size();
}

// The cast keeps bytes from 0x80 up from counting as control characters where char is signed and
// they are negative.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- Reading -------------------------------------------------------------------------------

class Reader {
 public:
  Reader(std::string_view text, RegistryTree& tree, std::string* problem)
      : text_(text), tree_(tree), problem_(problem) {}

  uint32_t Run() {
    std::string_view line;
    if (!NextLine(line)) lineNumber_ = 1;
    if (lineNumber_ == 1 && line != kHeader) return Fail("the first line is not REGEDIT4");
    while (NextLine(line)) {
      // Only a truly empty line is skipped; a line of blanks goes to ValueLine and fails there.
      if (line.empty() || line[0] == ';') continue;
      uint32_t result = line[0] == '[' ? KeyLine(line) : ValueLine(line);
      if (result != kErrorSuccess) return result;
    }
    return kErrorSuccess;
  }

 private:
  bool NextLine(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Steps over the line feed. For a last line without one, pos_ ends one past the size, which
    // the >= test above takes as the end; a text that ends in a line feed gives no extra empty
    // line.
    pos_ = end + 1;
    ++lineNumber_;
    return true;
  }

  uint32_t Fail(const std::string& what) {
    if (problem_ != nullptr)
      *problem_ = "registry.reg line " + std::to_string(lineNumber_) + ": " + what;
    return kErrorRegistryCorrupt;
  }

  uint32_t KeyLine(std::string_view line) {
    // This also rejects a lone "[", so the line has at least two characters and the size - 2 below
    // cannot wrap around.
    if (line.back() != ']') return Fail("a key line does not end in ']'");
    std::string_view path = line.substr(1, line.size() - 2);
    const size_t slash = path.find('\\');
    // Without a backslash, slash is npos and the whole path is the root name, as in [HKEY_USERS].
    // Root names must match exactly, case included.
    const std::string_view rootName = path.substr(0, slash);
    RegistryKey* key = nullptr;
    for (size_t i = 0; i < kRegistryRootCount; ++i)
      if (rootName == kRegistryRootNames[i]) key = &tree_.roots[i];
    if (key == nullptr) return Fail("unknown root '" + std::string(rootName) + "'");
    if (slash != std::string_view::npos) {
      path.remove_prefix(slash + 1);
      if (path.size() > kMaxKeyPathLength) return Fail("key path too long");
      while (true) {
        const size_t next = path.find('\\');
        const std::string_view name = path.substr(0, next);
        // An empty component, from a doubled or trailing backslash, fails here too. Names have to
        // be checked before SubkeyMadeIfMissing, which checks nothing.
        if (!IsValidRegistryKeyName(name)) return Fail("bad key name");
        // Parents without a line of their own are made on the way, and a key listed twice is
        // continued rather than replaced.
        key = &key->SubkeyMadeIfMissing(name);
        if (next == std::string_view::npos) break;
        path.remove_prefix(next + 1);
      }
    }
    // The pointer stays good while more keys are added: subkeys are held by unique_ptr, so
    // inserting moves the pointers and not the keys.
    key_ = key;
    return kErrorSuccess;
  }

  // A quoted string at the start of `rest`: its unescaped bytes; `rest` goes past it.
  bool QuotedString(std::string_view& rest, std::string& out) {
    // Appends to `out` without clearing it, so callers pass an empty string. On failure `rest` is
    // unmoved, but `out` may already hold part of the text.
    if (rest.empty() || rest[0] != '"') return false;
    for (size_t i = 1; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == '"') {
        rest.remove_prefix(i + 1);
        return true;
      }
      if (IsControl(c)) return false;
      if (c == '\\') {
        if (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != '"')) return false;
        ++i;
        out += rest[i];
      } else {
        out += c;
      }
    }
    return false;
  }

  uint32_t ValueLine(std::string_view line) {
    if (key_ == nullptr) return Fail("a value before any key");
    std::string name;
    std::string_view rest = line;
    // Reading rest[0] is fine because Run passes on no empty line.
    if (rest[0] == '@') {
      // The name stays empty, which is how the unnamed value is stored. A quoted empty name is
      // refused below, so @ is its only spelling.
      rest.remove_prefix(1);
    } else if (!QuotedString(rest, name) || name.empty()) {
      return Fail("bad value name");
    }
    if (!IsValidRegistryValueName(name)) return Fail("bad value name");
    if (rest.empty() || rest[0] != '=') return Fail("no '=' after the value name");
    rest.remove_prefix(1);

    RegistryValue value;
    value.name = name;
    if (!rest.empty() && rest[0] == '"') {
      std::string text;
      if (!QuotedString(rest, text) || !rest.empty()) return Fail("bad string value");
      value.type = REG_SZ;
      value.data.assign(text.begin(), text.end());
      // The quoted form leaves out the terminating zero; QuotedFormFits requires it before that
      // form is written, so it is put back here.
      value.data.push_back(0);
    } else if (rest.substr(0, kDwordPrefix.size()) == kDwordPrefix) {
      rest.remove_prefix(kDwordPrefix.size());
      // Eight digits at most, so the shifts below lose no bits.
      if (rest.empty() || rest.size() > kDwordDigits) return Fail("bad dword value");
      uint32_t number = 0;
      for (char c : rest) {
        const int digit = HexDigit(c);
        if (digit < 0) return Fail("bad dword value");
        number = number << 4 | static_cast<uint32_t>(digit);
      }
      value.type = REG_DWORD;
      // Stored low byte first: dword:1f becomes 1f 00 00 00. AppendValue reads it back with
      // GetLe32.
      for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
    } else if (rest.substr(0, kHexPrefix.size()) == kHexPrefix) {
      uint32_t result = HexValue(rest.substr(kHexPrefix.size()), value);
      if (result != kErrorSuccess) return result;
    } else {
      return Fail("unknown kind of value");
    }

    // A repeated name, in whatever case, takes the later type and data but keeps its first place
    // and spelling.
    if (RegistryValue* existing = key_->FindValue(value.name)) {
      existing->type = value.type;
      existing->data = std::move(value.data);
    } else {
      key_->values.push_back(std::move(value));
    }
    return kErrorSuccess;
  }

  // "hex:..." or "hex(T):..." after "hex", with its continuation lines.
  uint32_t HexValue(std::string_view rest, RegistryValue& value) {
    value.type = REG_BINARY;
    if (!rest.empty() && rest[0] == '(') {
      const size_t close = rest.find(')');
      // The index of ')' less one is the number of digits: 1 for "(2)", and 0 for "()", which is
      // refused.
      if (close == std::string_view::npos || close == 1 || close - 1 > kMaxTypeDigits)
        return Fail("bad value type");
      uint32_t type = 0;
      for (char c : rest.substr(1, close - 1)) {
        const int digit = HexDigit(c);
        if (digit < 0) return Fail("bad value type");
        type = type << 4 | static_cast<uint32_t>(digit);
      }
      value.type = type;
      rest.remove_prefix(close + 1);
    }
    if (rest.empty() || rest[0] != ':') return Fail("no ':' after hex");
    rest.remove_prefix(1);
    while (true) {
      bool goesOn = false;
      if (!rest.empty() && rest.back() == '\\') {
        goesOn = true;
        rest.remove_suffix(1);
      }
      // Bytes of this line: "xx,xx,...", with a trailing comma before a continuation.
      while (!rest.empty()) {
        if (rest.size() < 2) return Fail("bad byte");
        const int high = HexDigit(rest[0]);
        const int low = HexDigit(rest[1]);
        if (high < 0 || low < 0) return Fail("bad byte");
        if (value.data.size() >= kMaxValueDataSize) return Fail("value too large");
        value.data.push_back(static_cast<uint8_t>(high << 4 | low));
        rest.remove_prefix(2);
        if (rest.empty()) break;
        if (rest[0] != ',') return Fail("bad byte list");
        rest.remove_prefix(1);
        if (rest.empty() && !goesOn) return Fail("byte list ends in ','");
      }
      if (!goesOn) return kErrorSuccess;
      std::string_view next;
      // NextLine also advances the line number, so an error in a continuation names that line and
      // not the one where the value began.
      if (!NextLine(next)) return Fail("the byte list goes on past the end");
      const size_t start = next.find_first_not_of(" \t");
      // A continuation must start with a blank and hold something after it; npos stands for an
      // empty or all-blank line.
      if (start == 0 || start == std::string_view::npos) return Fail("bad continuation line");
      rest = next.substr(start);
    }
  }

  std::string_view text_;
  RegistryTree& tree_;
  std::string* problem_;
  size_t pos_ = 0;
  size_t lineNumber_ = 0;
  RegistryKey* key_ = nullptr;
};

// ---- Writing -------------------------------------------------------------------------------

// Whether a REG_SZ value's data reads back the same from the quoted form: text bytes without
// control characters, then exactly one zero.
bool QuotedFormFits(const RegistryValue& value) {
  if (value.type != REG_SZ || value.data.empty() || value.data.back() != 0) return false;
  // Stops short of the last byte, the terminator. A zero before it counts as a control character
  // and forces the hex form.
  for (size_t i = 0; i + 1 < value.data.size(); ++i)
    if (IsControl(static_cast<char>(value.data[i]))) return false;
  return true;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

void AppendValue(std::string& out, const RegistryValue& value) {
  // `out` already holds the earlier lines, so the column is measured from here.
  const size_t lineStart = out.size();
  if (value.name.empty())
    out += '@';
  else
    AppendQuoted(out, value.name);
  out += '=';
  char number[32];
  if (QuotedFormFits(value)) {
    AppendQuoted(out, std::string_view(reinterpret_cast<const char*>(value.data.data()),
                                       value.data.size() - 1));
  } else if (value.type == REG_DWORD && value.data.size() == 4) {
    const uint32_t dword = GetLe32(value.data.data());
    snprintf(number, sizeof number, "dword:%08x", dword);
    out += number;
  } else {
    out += kHexPrefix;
    if (value.type != REG_BINARY) {
      snprintf(number, sizeof number, "(%x)", value.type);
      out += number;
    }
    out += ':';
    size_t column = out.size() - lineStart;
    for (size_t i = 0; i < value.data.size(); ++i) {
      snprintf(number, sizeof number, "%02x", value.data[i]);
      out += number;
      column += 2;
      // Leaves before the comma, since the reader refuses a list that ends in one.
      if (i + 1 == value.data.size()) break;
      out += ',';
      ++column;
      // Breaks when another byte and comma would pass the width. A continuation starts at column 2
      // and grows by 3 a byte, so after 24 bytes it is at 74, and 74 + 3 > 76 ends it. The first
      // byte stays on the first line even after a long name.
      if (column + 3 > kHexLineWidth) {
        out += '\\';
        out += kLineEnd;
        out += kHexIndent;
        column = kHexIndent.size();
      }
    }
  }
  out += kLineEnd;
}

void AppendKey(std::string& out, const RegistryKey& key, const std::string& path, bool isRoot) {
  // Every key below a root is written, empty or not, so that empty keys last; a root only
  // when it has values.
  if (!isRoot || !key.values.empty()) {
    out += '[';
    out += path;
    out += ']';
    out += kLineEnd;
    for (const RegistryValue& value : key.values) AppendValue(out, value);
    out += kLineEnd;
  }
  // Runs for a root without values too, whose subkeys must still be written.
  for (const auto& subkey : key.subkeys) AppendKey(out, *subkey, path + "\\" + subkey->name, false);
}

}  // namespace

RegistryKey* RegistryKey::FindSubkey(std::string_view wanted) const {
  // Binary search for the first name not below the wanted one; it may be a different name, hence
  // the equality test after it.
  auto at = std::lower_bound(subkeys.begin(), subkeys.end(), wanted,
                             [](const std::unique_ptr<RegistryKey>& key, std::string_view name) {
                               return NameLess(key->name, name);
                             });
  if (at != subkeys.end() && EqualIgnoringCase((*at)->name, wanted)) return at->get();
  return nullptr;
}

// A linear search, as values are kept in the order set and not sorted. The pointer goes stale once
// a value is added to or removed from the vector.
RegistryValue* RegistryKey::FindValue(std::string_view wanted) {
  for (RegistryValue& value : values)
    if (EqualIgnoringCase(value.name, wanted)) return &value;
  return nullptr;
}

RegistryKey& RegistryKey::SubkeyMadeIfMissing(std::string_view wanted, bool* made) {
  if (made != nullptr) *made = false;
  if (RegistryKey* existing = FindSubkey(wanted)) return *existing;
  auto key = std::make_unique<RegistryKey>();
  key->name = std::string(wanted);
  // Inserting at the sorted place keeps FindSubkey's binary search working; the new key keeps the
  // caller's spelling.
  auto at = std::upper_bound(
      subkeys.begin(), subkeys.end(), wanted,
      [](std::string_view name, const std::unique_ptr<RegistryKey>& k) { return NameLess(name, k->name); });
  if (made != nullptr) *made = true;
  return **subkeys.insert(at, std::move(key));
}

bool IsValidRegistryKeyName(std::string_view name) {
  if (name.empty() || name.size() > kMaxKeyNameLength) return false;
  for (char c : name)
    if (c == '\\' || IsControl(c)) return false;
  return true;
}

bool IsValidRegistryValueName(std::string_view name) {
  if (name.size() > kMaxValueNameLength) return false;
  for (char c : name)
    if (IsControl(c)) return false;
  return true;
}

uint32_t ParseRegistryText(std::string_view text, RegistryTree& tree, std::string* problem) {
  // Tested before the tree is cleared, so a text over the limit leaves the tree as it was.
  if (text.size() > kMaxRegistryFileSize) {
    if (problem != nullptr) *problem = "registry.reg is too large";
    return kErrorRegistryCorrupt;
  }
  for (RegistryKey& root : tree.roots) {
    root.values.clear();
    root.subkeys.clear();
  }
  // On failure the tree keeps what was read before the bad line, so a caller must not take it as
  // the whole registry.
  return Reader(text, tree, problem).Run();
}

std::string FormatRegistryText(const RegistryTree& tree) {
  std::string out;
  out += kHeader;
  out += kLineEnd;
  out += kLineEnd;
  for (size_t i = 0; i < kRegistryRootCount; ++i)
    AppendKey(out, tree.roots[i], kRegistryRootNames[i], true);
  return out;
}

}  // namespace platform
