// UTF-8 <-> UTF-16 for the test tools and fixtures, which print and take names as UTF-8
// while the engine's long names are UTF-16.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvtest {

// A surrogate pair becomes one four-byte sequence; a lone surrogate, which no UTF-8 text can
// hold, becomes U+FFFD.
inline std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Sequences of up to four bytes (four give a surrogate pair); a byte that starts no complete
// sequence stands for itself.
inline std::u16string Utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    uint32_t code = c;
    size_t n = 1;
    if (c >= 0xF0 && c <= 0xF4 && i + 3 < text.size()) {
      const uint32_t wide = (c & 0x07) << 18 | (text[i + 1] & 0x3F) << 12 |
                            (text[i + 2] & 0x3F) << 6 | (text[i + 3] & 0x3F);
      if (wide >= 0x10000 && wide <= 0x10FFFF) {
        out += static_cast<char16_t>(0xD800 + ((wide - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((wide - 0x10000) & 0x3FF));
        i += 4;
        continue;
      }
    }
    if (c >= 0xE0 && i + 2 < text.size()) {
      code = (c & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      code = (c & 0x1F) << 6 | (text[i + 1] & 0x3F);
      n = 2;
    }
    out += static_cast<char16_t>(code);
    i += n;
  }
  return out;
}

}  // namespace kvtest
