/*
 * Converts text between UTF-8, UTF-16 and the bytes of two code pages, and compares table cells.
 * Malformed Unicode input does not raise: it becomes U+FFFD and the conversion goes on. The
 * functions keep no state between calls, so they can be used in any order.
 */
#include "ui/controls/ivtext.h"

#include "platform/text.h"

namespace ui {

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0) {
      size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      uint32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
      size_t k = 1;
      for (; k < need && i + k < text.size(); ++k) {
        unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) break;
        v = (v << 6) | (d & 0x3F);
      }
      // Takes the lead byte and the continuation bytes that really followed, so the byte that
      // broke the sequence is decoded by itself: E2 41 gives U+FFFD and then "A".
      len = k;
      // The smallest value allowed for each length. It refuses overlong forms such as C0 80, which
      // would give 0 from two bytes.
      static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      if (k == need && v >= kMin[need] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = v;
    }
    if (cp >= 0x10000) {
      // For U+1F600 the rest is 0xF600; its upper ten bits make D83D and its lower ten DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // The low surrogate is already part of cp; without this step the loop would meet it again
      // and add a U+FFFD.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

namespace {
// Any code page but the OEM one, 0 included, becomes the ANSI page, so both conversions below have
// a table to work with.
uint32_t KnownCodePage(uint32_t codePage) {
  return codePage == platform::kCodePageOem ? platform::kCodePageOem : platform::kCodePageAnsi;
}
}  // namespace

std::u16string AnsiToWide(const std::string& text, uint32_t codePage) {
  std::u16string out;
  out.reserve(text.size());
  const char16_t* map = KnownCodePage(codePage) == platform::kCodePageOem ? platform::kCp850ToUnicode
                                                                          : platform::kCp1252ToUnicode;
  // A plain char may be signed; without the cast a byte such as 0xE9 could index before the table.
  for (char c : text) out.push_back(map[static_cast<unsigned char>(c)]);
  return out;
}

std::string WideToAnsi(const std::u16string& text, uint32_t codePage) {
  if (text.empty()) return std::string();
  // Leaves room for two bytes per unit. The string is then cut to the returned count, and a count
  // of zero or less gives an empty string.
  std::string out(text.size() * 2, '\0');
  int n = platform::WideCharToMultiByte(KnownCodePage(codePage), 0, text.data(),
                                        static_cast<int>(text.size()), out.data(),
                                        static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Case counts here: "B" comes before "a".
int CompareCells(const std::u16string& a, const std::u16string& b) { return a.compare(b); }

}  // namespace ui
