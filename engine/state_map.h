// The engine's allocation bitmap: one bit per allocation unit (sector, cluster or block).
//
// What a set bit means is the owner's business (a volume's used space, the units a move still
// has to carry, the clusters a check has reached).  Bit i lives in word i / 32 as 1 << (i mod 32)
// and the words are little-endian, so in memory bit i is bit (i mod 8) of byte i / 8: the order
// of the NTFS and HPFS allocation bitmaps, which are read and written straight into the array.
//
// A map of n units holds n / 32 + 1 words, at least one word more than the units need when n is
// a multiple of 32.  The spare bits at n and above start clear and change only when a caller
// sets them; the searches may return them.
//
// Every position is checked against the array (32 x word count bits, the capacity):
//   - a single bit or a run that does not lie wholly inside the array is refused with
//     ERR_BAD_ARGUMENT and nothing is written;
//   - a bit outside the array is neither set nor clear (IsSet and IsClear both answer false);
//   - searches look only at bits inside the array and answer STATE_MAP_NO_POSITION when there
//     is no match;
//   - counts stop at the last bit of the array.
// A map without an array has capacity 0.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

// What the searches answer when there is no matching bit.  In the largest map (0xFFFFFFFF
// units) the array's last bit has this same number; it is a spare bit there.
constexpr uint32_t STATE_MAP_NO_POSITION = 0xFFFFFFFFu;
// The count limit that counts every bit.
constexpr uint32_t STATE_MAP_COUNT_ALL = 0xFFFFFFFFu;

class STATE_MAP {
 public:
  STATE_MAP() = default;
  ~STATE_MAP();
  STATE_MAP(const STATE_MAP&) = delete;
  STATE_MAP& operator=(const STATE_MAP&) = delete;

  // Drops any old array (its contents are lost) and makes a zeroed one of units / 32 + 1 words.
  // ERR_NO_MEMORY when that fails; the map then has no array.
  KVRET Allocate(uint32_t units);
  // Releases the array; the map is then empty (no array, word count 0).
  void Free();

  // One bit.  ERR_BAD_ARGUMENT for a position outside the array.
  KVRET Set(uint32_t position);
  KVRET Clear(uint32_t position);
  bool IsSet(uint32_t position) const;
  bool IsClear(uint32_t position) const;

  // count bits from first.  A run that reaches past the array is refused whole
  // (ERR_BAD_ARGUMENT); count 0 changes nothing.
  KVRET SetRange(uint32_t first, uint32_t count);
  KVRET ClearRange(uint32_t first, uint32_t count);

  // The first set (clear) bit at or after the position.
  uint32_t FindNextSet(uint32_t position) const;
  uint32_t FindNextClear(uint32_t position) const;
  // The highest set (clear) bit below the position; none below position 0.  A position past the
  // array searches the whole array.
  uint32_t FindPrevSet(uint32_t position) const;
  uint32_t FindPrevClear(uint32_t position) const;

  // Set (clear) bits in [first, last], both ends included, counting no further than limit.
  // last below first gives 0; a last past the array counts to the array's end.  One quirk is
  // kept from the bit-at-a-time counter the callers were written against: inside one word the
  // first bit is always counted, so first == last, or a limit of 0 with both ends in one word,
  // answers that one bit (0 or 1) whatever the limit.
  uint32_t CountSet(uint32_t first, uint32_t last, uint32_t limit) const;
  uint32_t CountClear(uint32_t first, uint32_t last, uint32_t limit) const;

  // The raw array, for the code that reads and writes on-disk bitmaps directly.
  uint32_t* Words() { return words_; }
  const uint32_t* Words() const { return words_; }
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(words_); }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(words_); }
  uint32_t WordCount() const { return wordCount_; }
  uint32_t ByteCount() const { return wordCount_ * kBytesPerWord; }
  // 32 x word count: 2^32 in the largest map, hence 64 bits.
  uint64_t BitCount() const { return uint64_t{wordCount_} * kBitsPerWord; }

  static constexpr uint32_t kBitsPerWord = 32;
  static constexpr uint32_t kBytesPerWord = 4;

 private:
  template <bool kWantSet>
  uint32_t FindNext(uint32_t position) const;
  template <bool kWantSet>
  uint32_t FindPrev(uint32_t position) const;
  template <bool kWantSet>
  uint32_t Count(uint32_t first, uint32_t last, uint32_t limit) const;
  template <bool kSet>
  KVRET ChangeRange(uint32_t first, uint32_t count);

  uint32_t* words_ = nullptr;   // null until allocated
  uint32_t wordCount_ = 0;
};
