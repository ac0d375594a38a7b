#include "platform/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/winerror.h"

namespace platform {

namespace {

constexpr int kWholeString = -1;
constexpr size_t kByteValues = 256;
constexpr uint32_t kMultiByteFlags = MB_PRECOMPOSED | MB_ERR_INVALID_CHARS;
constexpr uint32_t kWideCharFlags = WC_DEFAULTCHAR | WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS;
constexpr uint32_t kCompareFlags = NORM_IGNORECASE;

// The characters of one code page, sorted by character, to find the byte of a character.
class ReverseTable {
 public:
  explicit ReverseTable(const char16_t* toUnicode) {
    for (size_t byte = 0; byte < kByteValues; ++byte)
      entries_[byte] = {toUnicode[byte], static_cast<uint8_t>(byte)};
    std::sort(entries_.begin(), entries_.end());
  }

  // The byte of a character; false when the code page lacks it.
  bool Find(char16_t unit, char* byte) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(),
                               std::pair<char16_t, uint8_t>{unit, 0});
    if (it == entries_.end() || it->first != unit) return false;
    *byte = static_cast<char>(it->second);
    return true;
  }

 private:
  std::array<std::pair<char16_t, uint8_t>, kByteValues> entries_{};
};

struct CodePage {
  const char16_t* toUnicode;
  const ReverseTable* fromUnicode;
};

const CodePage* FindCodePage(uint32_t codePage) {
  static const ReverseTable oemReverse(kCp850ToUnicode);
  static const ReverseTable ansiReverse(kCp1252ToUnicode);
  static const CodePage oem{kCp850ToUnicode, &oemReverse};
  static const CodePage ansi{kCp1252ToUnicode, &ansiReverse};
  switch (codePage) {
    case CP_OEMCP:
    case kCodePageOem:
      return &oem;
    case CP_ACP:
    case kCodePageAnsi:
      return &ansi;
    default:
      return nullptr;
  }
}

const CodePage& Ansi() { return *FindCodePage(kCodePageAnsi); }
const CodePage& Oem() { return *FindCodePage(kCodePageOem); }

char16_t ToUnicode(const CodePage& page, char byte) {
  return page.toUnicode[static_cast<uint8_t>(byte)];
}

// The upper-case form of every ANSI byte: the byte of the character's upper-case form when the
// code page has it, else the byte itself.
struct AnsiUpperTable {
  std::array<char, kByteValues> upper{};
  AnsiUpperTable() {
    for (size_t byte = 0; byte < kByteValues; ++byte) {
      char c = static_cast<char>(byte);
      char mapped = c;
      char16_t unit = ToUnicode(Ansi(), c);
      char16_t upperUnit = CharUpperCharW(unit);
      if (upperUnit == unit || !Ansi().fromUnicode->Find(upperUnit, &mapped)) mapped = c;
      upper[byte] = mapped;
    }
  }
};

const AnsiUpperTable& AnsiUpper() {
  static const AnsiUpperTable table;
  return table;
}

template <typename Char>
size_t Length(const Char* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// The number of characters a source length stands for, or false for a bad length.
template <typename Char>
bool SourceCount(const Char* source, int sourceLength, size_t* count) {
  if (sourceLength == kWholeString) {
    *count = Length(source) + 1;
    return true;
  }
  if (sourceLength <= 0) return false;
  *count = static_cast<size_t>(sourceLength);
  return true;
}

// The shared checks and the length result of the two conversions. Returns false after setting
// the last error when the call fails before converting; otherwise *toConvert is the number of
// characters to convert (0 for a size query).
template <typename From, typename To>
bool PrepareConversion(const From* source, int sourceLength, const To* target, int targetLength,
                       size_t* count, size_t* toConvert) {
  if (source == nullptr || targetLength < 0 || (target == nullptr && targetLength > 0) ||
      !SourceCount(source, sourceLength, count)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *toConvert = targetLength == 0 ? 0 : std::min(*count, static_cast<size_t>(targetLength));
  return true;
}

// The result of a conversion: the number of characters written, 0 when the target was short.
int ConversionResult(int targetLength, size_t count) {
  if (targetLength == 0) return static_cast<int>(count);
  if (count > static_cast<size_t>(targetLength)) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  return static_cast<int>(count);
}

bool ConvertBytes(const CodePage& from, const CodePage& to, const char* source, char* target,
                  uint32_t length) {
  if (source == nullptr || target == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  for (uint32_t i = 0; i < length; ++i) {
    char byte;
    if (!to.fromUnicode->Find(ToUnicode(from, source[i]), &byte)) byte = kDefaultChar;
    target[i] = byte;
  }
  return true;
}

// The comparison rules shared by the ANSI and the UTF-16 form; `unit` gives the UTF-16 value of
// a character as compared.
template <typename Char, typename Unit>
int CompareOrdinal(uint32_t flags, const Char* a, int lengthA, const Char* b, int lengthB,
                   Unit unit) {
  if ((flags & ~kCompareFlags) != 0) {
    SetLastError(kErrorInvalidFlags);
    return 0;
  }
  if (a == nullptr || b == nullptr || lengthA < kWholeString || lengthB < kWholeString) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  size_t countA = lengthA == kWholeString ? Length(a) : static_cast<size_t>(lengthA);
  size_t countB = lengthB == kWholeString ? Length(b) : static_cast<size_t>(lengthB);
  bool ignoreCase = (flags & NORM_IGNORECASE) != 0;
  for (size_t i = 0; i < countA && i < countB; ++i) {
    char16_t ua = unit(a[i], ignoreCase);
    char16_t ub = unit(b[i], ignoreCase);
    if (ua != ub) return ua < ub ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  if (countA == countB) return CSTR_EQUAL;
  return countA < countB ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

}  // namespace

int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* source, int sourceLength,
                        char16_t* target, int targetLength) {
  const CodePage* page = FindCodePage(codePage);
  if (page == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  if ((flags & ~kMultiByteFlags) != 0) {
    SetLastError(kErrorInvalidFlags);
    return 0;
  }
  size_t count, toConvert;
  if (!PrepareConversion(source, sourceLength, target, targetLength, &count, &toConvert))
    return 0;
  for (size_t i = 0; i < toConvert; ++i) target[i] = ToUnicode(*page, source[i]);
  return ConversionResult(targetLength, count);
}

int WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* source,
                        int sourceLength, char* target, int targetLength,
                        const char* defaultChar, bool* usedDefaultChar) {
  const CodePage* page = FindCodePage(codePage);
  if (page == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  if ((flags & ~kWideCharFlags) != 0) {
    SetLastError(kErrorInvalidFlags);
    return 0;
  }
  size_t count, toConvert;
  if (!PrepareConversion(source, sourceLength, target, targetLength, &count, &toConvert))
    return 0;
  // A size query looks at every character, so that it can tell whether the default is needed.
  size_t toExamine = targetLength == 0 ? count : toConvert;
  char fallback = defaultChar != nullptr ? *defaultChar : kDefaultChar;
  bool usedDefault = false;
  for (size_t i = 0; i < toExamine; ++i) {
    char byte;
    if (!page->fromUnicode->Find(source[i], &byte)) {
      byte = fallback;
      usedDefault = true;
    }
    if (targetLength != 0) target[i] = byte;
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = usedDefault;
  return ConversionResult(targetLength, count);
}

bool OemToCharBuffA(const char* source, char* target, uint32_t length) {
  return ConvertBytes(Oem(), Ansi(), source, target, length);
}

bool CharToOemBuffA(const char* source, char* target, uint32_t length) {
  return ConvertBytes(Ansi(), Oem(), source, target, length);
}

char16_t CharUpperCharW(char16_t c) {
  const UpperCaseRun* end = kUpperCaseRuns + kUpperCaseRunCount;
  const UpperCaseRun* run = std::lower_bound(
      kUpperCaseRuns, end, c, [](const UpperCaseRun& r, char16_t unit) { return r.last < unit; });
  if (run == end || c < run->first || (c - run->first) % run->stride != 0) return c;
  return static_cast<char16_t>(c + run->delta);
}

char CharUpperCharA(char c) { return AnsiUpper().upper[static_cast<uint8_t>(c)]; }

uint32_t CharUpperBuffA(char* text, uint32_t length) {
  if (text == nullptr) return 0;
  for (uint32_t i = 0; i < length; ++i) text[i] = CharUpperCharA(text[i]);
  return length;
}

uint32_t CharUpperBuffW(char16_t* text, uint32_t length) {
  if (text == nullptr) return 0;
  for (uint32_t i = 0; i < length; ++i) text[i] = CharUpperCharW(text[i]);
  return length;
}

int CompareStringA(uint32_t /*locale*/, uint32_t flags, const char* a, int lengthA,
                   const char* b, int lengthB) {
  return CompareOrdinal(flags, a, lengthA, b, lengthB, [](char c, bool ignoreCase) {
    return ToUnicode(Ansi(), ignoreCase ? CharUpperCharA(c) : c);
  });
}

int CompareStringW(uint32_t /*locale*/, uint32_t flags, const char16_t* a, int lengthA,
                   const char16_t* b, int lengthB) {
  return CompareOrdinal(flags, a, lengthA, b, lengthB, [](char16_t c, bool ignoreCase) {
    return ignoreCase ? CharUpperCharW(c) : c;
  });
}

}  // namespace platform
