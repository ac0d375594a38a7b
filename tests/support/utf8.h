// UTF-8 <-> UTF-16 (BMP) for the test tools and fixtures, which print and take names as UTF-8
// while the engine's long names are UTF-16.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvtest {

inline std::string Utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Sequences of up to three bytes; a byte that starts no complete sequence stands for itself.
inline std::u16string Utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    uint32_t code = c;
    size_t n = 1;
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
