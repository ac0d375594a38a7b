// The upper-case table lookup and the name collation of directory indexes.
#include "engine/ntfs/ntfs_index.h"

namespace {

// The high bytes of the blocks the table covers, in ascending order.
constexpr uint8_t kTableBlocks[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                    0x10, 0x1E, 0x1F, 0x21, 0x24, 0xFF};
constexpr uint8_t kCollateSkippedBlock = 0x10;
constexpr uint32_t kBlockShift = 8;

struct Exception {
  char16_t from;
  char16_t to;
};
constexpr Exception kExceptions[] = {
    {0x0131, 0x0049}, {0x01C5, 0x01C4}, {0x01C8, 0x01C7}, {0x01CB, 0x01CA}, {0x01F2, 0x01F1},
    {0x03C2, 0x03A3}, {0x03D0, 0x0392}, {0x03D1, 0x0398}, {0x03D5, 0x03A6}, {0x03D6, 0x03A0},
    {0x03F0, 0x039A}, {0x03F1, 0x03A1},
};

bool InTable(uint32_t block) {
  for (uint8_t b : kTableBlocks)
    if (b == block) return true;
  return false;
}

}  // namespace

char16_t NtfsUpcase(char16_t c, uint32_t variant) {
  const uint32_t block = static_cast<uint32_t>(c) >> kBlockShift;
  if (!InTable(block)) return c;
  if (variant == NTFS_UPCASE_COLLATE && block == kCollateSkippedBlock) return c;
  if (variant == NTFS_UPCASE_EXCEPTIONS)
    for (const Exception& e : kExceptions)
      if (e.from == c) return e.to;
  for (const NTFS_UPCASE_RANGE& r : kNtfsUpcaseRanges) {
    if (r.last < c) continue;
    if (c < r.first) return c;
    const uint32_t step = r.step & ~uint32_t{NTFS_UPCASE_SUBTRACT};
    if (step == 0 || (c - r.first) % step != 0) return c;
    return static_cast<char16_t>((r.step & NTFS_UPCASE_SUBTRACT) ? c - r.delta : c + r.delta);
  }
  return c;
}

int32_t NtfsCollateNames(uint32_t lengthA, const char16_t* a, uint32_t lengthB,
                         const char16_t* b) {
  uint32_t i = 0;
  for (; i < lengthA && i < lengthB; ++i) {
    const int32_t ua = NtfsUpcase(a[i], NTFS_UPCASE_COLLATE);
    const int32_t ub = NtfsUpcase(b[i], NTFS_UPCASE_COLLATE);
    if (ua != ub) return ua - ub;
  }
  // A name that ends first sorts first, also when the other goes on with a 0 character.
  if (i < lengthB) return b[i] != 0 ? -static_cast<int32_t>(b[i]) : -1;
  if (i < lengthA) return a[i] != 0 ? static_cast<int32_t>(a[i]) : 1;
  return 0;
}
