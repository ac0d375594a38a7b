// The engine's allocation bitmap.  Maps cover whole partitions (one bit per sector for a
// used-space map), so only the ragged ends of a range are handled bit-wise: runs store whole
// words, and searches and counts take the words in between two at a time, so that an empty or
// full stretch costs one comparison per 64 bits.
#include "engine/state_map.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/kvmem.h"

// The array is the on-disk bitmap byte for byte only when host words are little-endian.
static_assert(std::endian::native == std::endian::little,
              "STATE_MAP words double as on-disk little-endian bitmaps");

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kBitsPerWord = STATE_MAP::kBitsPerWord;
// The largest array: 0xFFFFFFFF units / 32 + 1 words, 2^29 bytes, within kvGetMemory's size.
constexpr uint32_t kMaxWords = 0xFFFFFFFFu / kBitsPerWord + 1;
static_assert(uint64_t{kMaxWords} * STATE_MAP::kBytesPerWord <= 0x7FFFFFFF);

constexpr uint32_t WordOf(uint64_t bit) { return static_cast<uint32_t>(bit / kBitsPerWord); }
constexpr uint32_t BitOf(uint64_t bit) { return static_cast<uint32_t>(bit % kBitsPerWord); }
// Bits bit..31 of a word.
constexpr uint32_t MaskFrom(uint32_t bit) { return kAllOnes << bit; }
// Bits 0..bit of a word.
constexpr uint32_t MaskThrough(uint32_t bit) { return kAllOnes >> (kBitsPerWord - 1 - bit); }

// Words seen so that the bits searched or counted are ones.
template <bool kWantSet>
constexpr uint32_t Wanted(uint32_t word) {
  return kWantSet ? word : ~word;
}
template <bool kWantSet>
constexpr uint64_t Wanted(uint64_t pair) {
  return kWantSet ? pair : ~pair;
}

// Words index and index + 1 as one 64-bit value: on a little-endian host its bit j is bit
// 32 x index + j of the map.  Long stretches are searched and counted a pair at a time.
inline uint64_t Pair(const uint32_t* words, uint32_t index) {
  uint64_t pair;
  std::memcpy(&pair, words + index, sizeof pair);
  return pair;
}

// Ones in a 64-bit value, in a few shifts and masks.  std::popcount is a library call per
// value when the build does not assume the POPCNT instruction, and counts go through every word
// of a map.
constexpr uint32_t OnesIn(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555u);
  v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<uint32_t>((v * 0x0101010101010101u) >> 56);
}
static_assert(OnesIn(0) == 0 && OnesIn(~uint64_t{0}) == 64 && OnesIn(0x8000000100000001u) == 3);

// How many whole words a count takes between two looks at its limit.  The result is cut to the
// limit anyway; looking less often keeps the inner loop free of the branch.
constexpr uint32_t kWordsPerLimitCheck = 64;

}  // namespace

STATE_MAP::~STATE_MAP() { Free(); }

KVRET STATE_MAP::Allocate(uint32_t units) {
  Free();
  const uint32_t words = units / kBitsPerWord + 1;
  const uint32_t bytes = words * kBytesPerWord;
  uint32_t* array = nullptr;
  if (kvGetMemory(static_cast<int32_t>(bytes), &array) != KV_OK || array == nullptr)
    return ERR_NO_MEMORY;
  std::memset(array, 0, bytes);
  words_ = array;
  wordCount_ = words;
  return KV_OK;
}

void STATE_MAP::Free() {
  if (words_ != nullptr) kvFreeMemory(&words_);
  words_ = nullptr;
  wordCount_ = 0;
}

KVRET STATE_MAP::Set(uint32_t position) {
  if (position >= BitCount()) return ERR_BAD_ARGUMENT;
  words_[WordOf(position)] |= 1u << BitOf(position);
  return KV_OK;
}

KVRET STATE_MAP::Clear(uint32_t position) {
  if (position >= BitCount()) return ERR_BAD_ARGUMENT;
  words_[WordOf(position)] &= ~(1u << BitOf(position));
  return KV_OK;
}

bool STATE_MAP::IsSet(uint32_t position) const {
  return position < BitCount() && (words_[WordOf(position)] >> BitOf(position)) & 1u;
}

bool STATE_MAP::IsClear(uint32_t position) const {
  return position < BitCount() && !((words_[WordOf(position)] >> BitOf(position)) & 1u);
}

// The run [first, first + count) in words:
//
//   word:   |  head word  |  whole words ...  |  tail word  |
//   bits:   first --->                               ---> end - 1
//
// head and tail are the same word when the run does not cross a word boundary.
template <bool kSet>
KVRET STATE_MAP::ChangeRange(uint32_t first, uint32_t count) {
  const uint64_t end = uint64_t{first} + count;   // below 2^33: no wrap
  if (end > BitCount()) return ERR_BAD_ARGUMENT;
  if (count == 0) return KV_OK;
  const uint32_t headWord = WordOf(first);
  const uint32_t tailWord = WordOf(end - 1);
  uint32_t headMask = MaskFrom(BitOf(first));
  const uint32_t tailMask = MaskThrough(BitOf(end - 1));
  if (headWord == tailWord) headMask &= tailMask;
  auto apply = [this](uint32_t word, uint32_t mask) {
    if (kSet)
      words_[word] |= mask;
    else
      words_[word] &= ~mask;
  };
  apply(headWord, headMask);
  if (headWord == tailWord) return KV_OK;
  const uint32_t whole = tailWord - headWord - 1;
  std::memset(words_ + headWord + 1, kSet ? 0xFF : 0x00, size_t{whole} * kBytesPerWord);
  apply(tailWord, tailMask);
  return KV_OK;
}

KVRET STATE_MAP::SetRange(uint32_t first, uint32_t count) {
  return ChangeRange<true>(first, count);
}
KVRET STATE_MAP::ClearRange(uint32_t first, uint32_t count) {
  return ChangeRange<false>(first, count);
}

template <bool kWantSet>
uint32_t STATE_MAP::FindNext(uint32_t position) const {
  if (position >= BitCount()) return STATE_MAP_NO_POSITION;
  uint32_t word = WordOf(position);
  const uint32_t bits = Wanted<kWantSet>(words_[word]) & MaskFrom(BitOf(position));
  if (bits != 0) return word * kBitsPerWord + static_cast<uint32_t>(std::countr_zero(bits));
  for (++word; word + 1 < wordCount_; word += 2) {
    const uint64_t pair = Wanted<kWantSet>(Pair(words_, word));
    if (pair != 0) return word * kBitsPerWord + static_cast<uint32_t>(std::countr_zero(pair));
  }
  if (word < wordCount_) {
    const uint32_t last = Wanted<kWantSet>(words_[word]);
    if (last != 0) return word * kBitsPerWord + static_cast<uint32_t>(std::countr_zero(last));
  }
  return STATE_MAP_NO_POSITION;
}

template <bool kWantSet>
uint32_t STATE_MAP::FindPrev(uint32_t position) const {
  if (position == 0 || wordCount_ == 0) return STATE_MAP_NO_POSITION;
  // The highest candidate: the bit below the position, or the array's last bit.
  const uint32_t candidate =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{position} - 1, BitCount() - 1));
  uint32_t word = WordOf(candidate);
  const uint32_t bits = Wanted<kWantSet>(words_[word]) & MaskThrough(BitOf(candidate));
  if (bits != 0)
    return word * kBitsPerWord + (kBitsPerWord - 1 - static_cast<uint32_t>(std::countl_zero(bits)));
  // word is now the word above the ones still to search.
  for (; word >= 2; word -= 2) {
    const uint64_t pair = Wanted<kWantSet>(Pair(words_, word - 2));
    if (pair != 0)
      return (word - 2) * kBitsPerWord + (63 - static_cast<uint32_t>(std::countl_zero(pair)));
  }
  if (word == 1) {
    const uint32_t first = Wanted<kWantSet>(words_[0]);
    if (first != 0) return kBitsPerWord - 1 - static_cast<uint32_t>(std::countl_zero(first));
  }
  return STATE_MAP_NO_POSITION;
}

template <bool kWantSet>
uint32_t STATE_MAP::Count(uint32_t first, uint32_t last, uint32_t limit) const {
  if (first > last || first >= BitCount()) return 0;
  last = static_cast<uint32_t>(std::min<uint64_t>(last, BitCount() - 1));
  const uint32_t firstWord = WordOf(first);
  const uint32_t lastWord = WordOf(last);
  if (firstWord == lastWord) {
    // The first bit is counted before the limit is looked at (see the header).
    if (first == last || limit == 0)
      return (Wanted<kWantSet>(words_[firstWord]) >> BitOf(first)) & 1u;
    const uint32_t bits =
        Wanted<kWantSet>(words_[firstWord]) & MaskFrom(BitOf(first)) & MaskThrough(BitOf(last));
    return std::min(OnesIn(bits), limit);
  }
  // Up to 2^32 bits: the running count needs 64 bits.
  uint64_t count = OnesIn(Wanted<kWantSet>(words_[firstWord]) & MaskFrom(BitOf(first)));
  uint32_t word = firstWord + 1;
  while (word < lastWord && count < limit) {
    const uint32_t stop = std::min(lastWord, word + kWordsPerLimitCheck);
    for (; word + 1 < stop; word += 2) count += OnesIn(Wanted<kWantSet>(Pair(words_, word)));
    if (word < stop) count += OnesIn(Wanted<kWantSet>(words_[word++]));
  }
  if (count < limit)
    count += OnesIn(Wanted<kWantSet>(words_[lastWord]) & MaskThrough(BitOf(last)));
  return static_cast<uint32_t>(std::min<uint64_t>(count, limit));
}

uint32_t STATE_MAP::FindNextSet(uint32_t position) const { return FindNext<true>(position); }
uint32_t STATE_MAP::FindNextClear(uint32_t position) const { return FindNext<false>(position); }
uint32_t STATE_MAP::FindPrevSet(uint32_t position) const { return FindPrev<true>(position); }
uint32_t STATE_MAP::FindPrevClear(uint32_t position) const { return FindPrev<false>(position); }

uint32_t STATE_MAP::CountSet(uint32_t first, uint32_t last, uint32_t limit) const {
  return Count<true>(first, last, limit);
}
uint32_t STATE_MAP::CountClear(uint32_t first, uint32_t last, uint32_t limit) const {
  return Count<false>(first, last, limit);
}
