/*
 * Builds JSON by appending to one string, and converts text between UTF-8 and the ANSI code page.
 * Every key, value and opening bracket first passes through Separate, which places the commas from
 * two pieces of shared state: a stack with one flag per open container, and a flag that is set
 * between a key and its value. Callers therefore have to pair each Begin with its End and follow
 * each key with one value.
 */
#include "tests/tools/kvctl_json.h"

#include <cstdio>

#include "platform/text.h"
#include "tests/support/utf8.h"

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
constexpr const char* kReplacement = "\\ufffd";

// The length of the valid UTF-8 sequence at text[at] (2-4 bytes, no overlong form, no
// surrogate, nothing above U+10FFFF); 0 when there is none.
size_t Utf8SequenceLength(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;   // the range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 with a second byte below A0 would be overlong, and ED with one above 9F a surrogate (ED
    // A0 80 is U+D800).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 90 80 80 is U+10000, the first character that needs four bytes; F4 8F BF BF is U+10FFFF,
    // the last one.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

}  // namespace

std::string AnsiText(const std::string& text) {
  std::u16string wide;
  for (unsigned char c : text) wide += platform::kCp1252ToUnicode[c];
  return kvtest::Utf8(wide);
}

std::string AnsiFromUtf8(const std::string& text) {
  const std::u16string wide = kvtest::Utf16(text);
  if (wide.empty()) return {};
  std::string ansi(wide.size(), '\0');
  const int length = platform::WideCharToMultiByte(platform::CP_ACP, 0, wide.data(),
                                                   static_cast<int>(wide.size()), ansi.data(),
                                                   static_cast<int>(ansi.size()), nullptr, nullptr);
  // A conversion that fails returns 0 and so gives an empty string.
  ansi.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return ansi;
}

// The value after a key gets no comma, since Key already placed the one before the pair. Otherwise
// the first element of a container only clears its flag and later ones add a comma: 1 and 2 in an
// array give "[1,2". At the top level the stack is empty and nothing is added.
void JsonWriter::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) text_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  text_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  text_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray(const char* key) {
  if (key != nullptr) Key(key);
  Separate();
  text_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  text_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(const char* key) {
  Separate();
  AppendString(key);
  text_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(const std::string& text) {
  Separate();
  AppendString(text);
  return *this;
}

void JsonWriter::AppendString(const std::string& text) {
  text_ += '"';
  for (size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    switch (c) {
      case '"': text_ += "\\\""; break;
      case '\\': text_ += "\\\\"; break;
      case '\n': text_ += "\\n"; break;
      case '\r': text_ += "\\r"; break;
      case '\t': text_ += "\\t"; break;
      default:
        if (c < kFirstPrintable || c == kDelete) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          text_ += escaped;
        } else if (c < kDelete) {
          text_ += static_cast<char>(c);
        } else if (const size_t length = Utf8SequenceLength(text, at); length != 0) {
          text_.append(text, at, length);
          // The loop's own ++at steps over the last byte of the sequence.
          at += length - 1;
        } else {
          // Only one byte is consumed, so the next is judged afresh: a text ending in the cut
          // sequence E2 82 gets two replacements.
          text_ += kReplacement;
        }
    }
  }
  text_ += '"';
}

JsonWriter& JsonWriter::Value(uint64_t number) {
  Separate();
  text_ += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::Value(bool flag) {
  Separate();
  text_ += flag ? "true" : "false";
  return *this;
}
