/*
 * Converts names from one character form to another and compares them without regard to case.
 * CompareNameN and ConvertName pick a helper by kind, and UTF-16 text passes through small stack
 * buffers because a name may lie at an odd address. OEM case changes come from one shared pair of
 * byte tables, built at first use and only read afterwards. ConvertName measures the source
 * against the target's room before it converts, so reading and writing both stop at the same
 * character count.
 */
#include "engine/kvname.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "platform/text.h"

namespace {

constexpr size_t kUnitBytes = sizeof(char16_t);
// UTF-16 names go through an aligned buffer of this many units at a time.
constexpr size_t kChunkUnits = 128;
constexpr size_t kByteValues = 256;
constexpr uint32_t kAnsiFromUnicodeFlags = platform::WC_COMPOSITECHECK | platform::WC_DEFAULTCHAR;

// Two zero bytes, so it reads as an empty name both as bytes and as one UTF-16 unit.
const char kEmptyName[kUnitBytes] = {};

// Relies on the four kind constants being consecutive; ConvertName refuses a kind outside that
// range.
bool IsKnownKind(int32_t kind) { return kind >= NAME_OEM && kind <= NAME_UTF16; }

// Copies the bytes instead of dereferencing a char16_t pointer, which would be undefined for a
// name at an odd address.
char16_t LoadUnit(const void* name, size_t index) {
  char16_t unit;
  std::memcpy(&unit, static_cast<const char*>(name) + index * kUnitBytes, kUnitBytes);
  return unit;
}

void LoadUnits(const void* name, size_t index, size_t count, char16_t* units) {
  std::memcpy(units, static_cast<const char*>(name) + index * kUnitBytes, count * kUnitBytes);
}

void StoreUnits(void* name, size_t index, size_t count, const char16_t* units) {
  std::memcpy(static_cast<char*>(name) + index * kUnitBytes, units, count * kUnitBytes);
}

// The characters of a name before its terminating zero, at most `max`.
size_t NameLength(int32_t kind, const void* name, size_t max) {
  if (kind != NAME_UTF16) return strnlen(static_cast<const char*>(name), max);
  size_t length = 0;
  while (length < max && LoadUnit(name, length) != 0) ++length;
  return length;
}

// The upper-case form of every OEM byte, through the ANSI code page and back, and the
// lower-case form: the byte whose upper-case form a byte is.
struct OemUpperTable {
  std::array<uint8_t, kByteValues> upper{};
  std::array<uint8_t, kByteValues> lower{};
  // Traced for 'é': OEM 0x82 becomes U+00E9, then ANSI 0xE9, upper-cased 0xC9, then U+00C9 and OEM
  // 0x90. So upper[0x82] is 0x90 and, from the second pass, lower[0x90] is 0x82.
  OemUpperTable() {
    for (size_t byte = 0; byte < kByteValues; ++byte) {
      // The byte stands for itself until the whole round trip succeeds, so each early continue
      // leaves a valid entry.
      upper[byte] = static_cast<uint8_t>(byte);
      char16_t unit = platform::kCp850ToUnicode[byte];
      char ansi;
      bool usedDefault = false;
      platform::WideCharToMultiByte(platform::CP_ACP, 0, &unit, 1, &ansi, 1, nullptr,
                                    &usedDefault);
      if (usedDefault) continue;
      char upperAnsi = platform::CharUpperCharA(ansi);
      if (upperAnsi == ansi) continue;
      char16_t upperUnit = platform::kCp1252ToUnicode[static_cast<uint8_t>(upperAnsi)];
      char oem;
      platform::WideCharToMultiByte(platform::CP_OEMCP, 0, &upperUnit, 1, &oem, 1, nullptr,
                                    &usedDefault);
      if (!usedDefault) upper[byte] = static_cast<uint8_t>(oem);
    }
    // The identity has to be in place first: the next loop takes lower[x] == x as the sign that x
    // has no lower-case form yet. If two bytes share an upper-case form, the smaller byte is kept.
    for (size_t byte = 0; byte < kByteValues; ++byte) lower[byte] = static_cast<uint8_t>(byte);
    for (size_t byte = 0; byte < kByteValues; ++byte)
      if (upper[byte] != byte && lower[upper[byte]] == upper[byte])
        lower[upper[byte]] = static_cast<uint8_t>(byte);
  }
};

const OemUpperTable& OemCase() {
  // A local static is built once, on the first call, so the table does not depend on the order in
  // which other globals are initialised.
  static const OemUpperTable table;
  return table;
}

uint8_t OemUpper(uint8_t byte) { return OemCase().upper[byte]; }

// Bytes are unsigned so that letters above 0x7F sort after ASCII. "ab" against "ABC" agrees twice,
// then gives 0 - 67 = -67.
int32_t CompareOem(const uint8_t* a, const uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    int32_t ua = OemUpper(a[i]);
    int32_t ub = OemUpper(b[i]);
    if (ua != ub) return ua - ub;
    // Both characters are equal at this point, so a zero in one means that both names have ended.
    if (ua == 0) break;
  }
  return 0;
}

int32_t CompareBytes(const char* a, const char* b, uint32_t n) {
  // The comparison takes its lengths as int, so a larger n is capped before the casts below.
  size_t max = std::min<size_t>(n, INT_MAX);
  int result = platform::CompareStringA(
      platform::LOCALE_SYSTEM_DEFAULT, platform::NORM_IGNORECASE, a,
      static_cast<int>(strnlen(a, max)), b, static_cast<int>(strnlen(b, max)));
  // The service answers 1, 2 or 3 for less, equal or greater; subtracting CSTR_EQUAL (2) gives -1,
  // 0 or 1.
  return result - platform::CSTR_EQUAL;
}

// An ordinal comparison splits into one of aligned pieces: the first unequal piece decides, and
// a name that ends inside a piece decides there.
int32_t CompareUtf16(const void* a, const void* b, uint32_t n) {
  size_t max = std::min<size_t>(n, INT_MAX);
  size_t lengthA = NameLength(NAME_UTF16, a, max);
  size_t lengthB = NameLength(NAME_UTF16, b, max);
  char16_t unitsA[kChunkUnits];
  char16_t unitsB[kChunkUnits];
  for (size_t done = 0;; done += kChunkUnits) {
    // The inner min keeps the unsigned subtraction from wrapping once done has passed the end.
    // With 130 units the pieces are 128 and 2.
    size_t countA = std::min(kChunkUnits, lengthA - std::min(done, lengthA));
    size_t countB = std::min(kChunkUnits, lengthB - std::min(done, lengthB));
    LoadUnits(a, done, countA, unitsA);
    LoadUnits(b, done, countB, unitsB);
    int result = platform::CompareStringW(platform::LOCALE_SYSTEM_DEFAULT,
                                          platform::NORM_IGNORECASE, unitsA,
                                          static_cast<int>(countA), unitsB,
                                          static_cast<int>(countB));
    // A short piece of the first name is its last, so equality there is final. A name of exactly
    // 128 units goes round once more with a count of 0, which lets a longer second name still
    // decide.
    if (result != platform::CSTR_EQUAL || countA < kChunkUnits)
      return result - platform::CSTR_EQUAL;
  }
}

// Byte name to byte name, `count` bytes.
void BytesToBytes(int32_t targetKind, char* target, int32_t sourceKind, const char* source,
                  size_t count) {
  // Only OEM against the rest matters here: ANSI and plain byte names share one form, so between
  // them the bytes are copied as they are, with memmove because the buffers may overlap.
  bool targetOem = targetKind == NAME_OEM;
  bool sourceOem = sourceKind == NAME_OEM;
  uint32_t length = static_cast<uint32_t>(count);
  if (targetOem == sourceOem)
    std::memmove(target, source, count);
  else if (sourceOem)
    platform::OemToCharBuffA(source, target, length);
  else
    platform::CharToOemBuffA(source, target, length);
}

// UTF-16 name to byte name, `count` units.
void Utf16ToBytes(int32_t targetKind, char* target, const void* source, size_t count) {
  char16_t units[kChunkUnits];
  for (size_t done = 0; done < count; done += kChunkUnits) {
    size_t piece = std::min(kChunkUnits, count - done);
    LoadUnits(source, done, piece, units);
    if (targetKind == NAME_BYTES) {
      // Plain byte names drop the high byte without any check: 0x0141 becomes 0x41.
      for (size_t i = 0; i < piece; ++i) target[done + i] = static_cast<char>(units[i] & 0xFF);
    } else {
      uint32_t codePage = targetKind == NAME_ANSI ? platform::CP_ACP : platform::CP_OEMCP;
      uint32_t flags = targetKind == NAME_ANSI ? kAnsiFromUnicodeFlags : 0;
      int length = static_cast<int>(piece);
      // The output goes to the same index as the source, which relies on both code pages using one
      // byte for a character.
      platform::WideCharToMultiByte(codePage, flags, units, length, target + done, length,
                                    nullptr, nullptr);
    }
  }
}

// Byte name to UTF-16 name, `count` bytes.
void BytesToUtf16(void* target, int32_t sourceKind, const char* source, size_t count) {
  // Each piece is written at twice its source offset, so a target sharing the source's buffer
  // would overwrite bytes that have not been read yet.
  char16_t units[kChunkUnits];
  for (size_t done = 0; done < count; done += kChunkUnits) {
    size_t piece = std::min(kChunkUnits, count - done);
    if (sourceKind == NAME_BYTES) {
      // The cast stops sign extension where char is signed: 0xE9 must become 0x00E9 and not
      // 0xFFE9.
      for (size_t i = 0; i < piece; ++i) units[i] = static_cast<uint8_t>(source[done + i]);
    } else {
      uint32_t codePage = sourceKind == NAME_ANSI ? platform::CP_ACP : platform::CP_OEMCP;
      int length = static_cast<int>(piece);
      platform::MultiByteToWideChar(codePage, platform::MB_PRECOMPOSED, source + done, length,
                                    units, length);
    }
    StoreUnits(target, done, piece, units);
  }
}

}  // namespace

char16_t UpperCaseNameChar(int32_t kind, char16_t c) {
  if (kind == NAME_UTF16) return platform::CharUpperCharW(c);
  // Byte kinds ignore the high byte of c, and the results are widened from uint8_t so that the
  // high byte comes back as zero.
  uint8_t byte = static_cast<uint8_t>(c);
  if (kind == NAME_OEM) return OemUpper(byte);
  return static_cast<uint8_t>(platform::CharUpperCharA(static_cast<char>(byte)));
}

char LowerCaseOemChar(char c) {
  return static_cast<char>(OemCase().lower[static_cast<uint8_t>(c)]);
}

int32_t CompareNameN(int32_t kind, const void* a, const void* b, uint32_t n) {
  if (a == nullptr) a = kEmptyName;
  if (b == nullptr) b = kEmptyName;
  switch (kind) {
    case NAME_OEM:
      return CompareOem(static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b), n);
    case NAME_UTF16:
      return CompareUtf16(a, b, n);
    default:
      return CompareBytes(static_cast<const char*>(a), static_cast<const char*>(b), n);
  }
}

int32_t CompareName(int32_t kind, const void* a, const void* b) {
  // Names that first differ after 32767 characters therefore compare as equal.
  return CompareNameN(kind, a, b, NAME_COMPARE_ALL);
}

void* ConvertName(int32_t targetKind, void* target, int32_t sourceKind, const void* source,
                  uint32_t targetSize) {
  if (target == nullptr || source == nullptr || !IsKnownKind(targetKind) ||
      !IsKnownKind(sourceKind))
    return nullptr;
  bool targetUtf16 = targetKind == NAME_UTF16;
  bool sourceUtf16 = sourceKind == NAME_UTF16;
  // Room is counted in target characters and an odd last byte is ignored: 7 bytes hold 3 UTF-16
  // units.
  size_t room = targetUtf16 ? targetSize / kUnitBytes : targetSize;
  // Every kind pair converts one character to one, so the target's room can also limit how far the
  // source is read. For 8 bytes of UTF-16, "ABCDE" gives count 4 and no terminator, while "AB"
  // gives 2 and a zero at unit 2.
  size_t count = NameLength(sourceKind, source, room);
  char* targetBytes = static_cast<char*>(target);
  const char* sourceBytes = static_cast<const char*>(source);

  if (targetUtf16 && sourceUtf16)
    std::memmove(target, source, count * kUnitBytes);
  else if (targetUtf16)
    BytesToUtf16(target, sourceKind, sourceBytes, count);
  else if (sourceUtf16)
    Utf16ToBytes(targetKind, targetBytes, source, count);
  else
    BytesToBytes(targetKind, targetBytes, sourceKind, sourceBytes, count);

  // When count equals room, a zero here would land just past the buffer.
  if (count < room) {
    const char16_t terminator = 0;
    if (targetUtf16)
      StoreUnits(target, count, 1, &terminator);
    else
      targetBytes[count] = 0;
  }
  return target;
}
