// NTFS codecs: the update sequence fix-up, mapping pairs, attribute names, the system-file
// tables and the free-standing run list.
#include <cstring>
#include <new>

#include "engine/ntfs/ntfsvol.h"

// ---- Update sequence ---------------------------------------------------------------------------

KVRET NtfsUnfix(uint8_t* record, uint32_t size, uint16_t offset, uint16_t count) {
  // Entry 0 of the array is the sequence number and each later entry belongs to one sector, so
  // with 512-byte sectors a 1024-byte record has a count of 3.
  if (count < 2 || (count - 1u) * NTFS_SECTOR > size || offset + 2u * count > size ||
      (offset & 1) != 0)
    return ERR_NTFS_BAD_USN;
  const uint16_t usn = NtfsGet16(record + offset);
  // All sectors are checked before any is changed, so a record that fails is left exactly as it
  // was read.
  for (uint32_t i = 1; i < count; ++i) {
    uint8_t* last = record + i * NTFS_SECTOR - 2;
    if (NtfsGet16(last) != usn) return ERR_NTFS_BAD_USN;
  }
  for (uint32_t i = 1; i < count; ++i)
    std::memcpy(record + i * NTFS_SECTOR - 2, record + offset + 2 * i, 2);
  return KV_OK;
}

// The record must hold its real data at the sector ends: a second call without NtfsUnfix between
// would save the sequence number over the saved bytes.
void NtfsFix(uint8_t* record, uint16_t offset, uint16_t count) {
  NtfsFixWith(record, offset, count, static_cast<uint16_t>(NtfsGet16(record + offset) + 1));
}

void NtfsFixWith(uint8_t* record, uint16_t offset, uint16_t count, uint16_t usn) {
  NtfsPut16(record + offset, usn);
  for (uint32_t i = 1; i < count; ++i) {
    uint8_t* last = record + i * NTFS_SECTOR - 2;
    // The sector's own last two bytes go into the array before the number overwrites them;
    // NtfsUnfix copies them back from there.
    std::memcpy(record + offset + 2 * i, last, 2);
    NtfsPut16(last, usn);
  }
}

// ---- Mapping pairs -------------------------------------------------------------------------------

namespace {
constexpr uint32_t kMaxNumberBytes = 8;
constexpr uint8_t kLengthMask = 0x0F;
constexpr uint32_t kDeltaShift = 4;
constexpr int64_t kLcnLimit = int64_t{1} << 32;

// The fewest bytes that hold v as a signed number.
uint32_t SignedBytes(int64_t v) {
  uint32_t n = 1;
  while (n < kMaxNumberBytes) {
    // The top bit of the last byte is the sign, so 127 fits in one byte but 200 needs two (C8 00).
    const int64_t limit = int64_t{1} << (8 * n - 1);
    if (v >= -limit && v < limit) break;
    ++n;
  }
  return n;
}

void PutSigned(uint8_t* out, int64_t v, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}
}  // namespace

int64_t NtfsPairNumber(const uint8_t* p, uint32_t bytes) {
  if (bytes == 0 || bytes > kMaxNumberBytes) return 0;
  uint64_t v = 0;
  for (uint32_t i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
  // Extends the sign: the single byte F6 becomes -10. Eight bytes fill the value already, and a
  // shift by 64 would be undefined.
  if (bytes < kMaxNumberBytes && (p[bytes - 1] & 0x80)) v |= ~uint64_t{0} << (8 * bytes);
  return static_cast<int64_t>(v);
}

// Decodes the pair at `*pos` and steps past it. The caller starts `*lcn` at zero and passes it
// back unchanged on each call, because positions are stored as differences from the previous one.
KVRET NtfsNextPair(const uint8_t** pos, const uint8_t* end, int64_t* lcn, uint32_t* runLcn,
                   uint32_t* length, uint32_t* deltaBytes, bool* done) {
  const uint8_t* p = *pos;
  *done = false;
  // A list has to end with a zero header byte, so reaching `end` first is an error.
  if (p >= end) return ERR_NTFS_LIST_TOO_LONG;
  const uint8_t head = *p;
  if (head == 0) {
    *done = true;
    return KV_OK;
  }
  const uint32_t lengthBytes = head & kLengthMask;
  const uint32_t delta = head >> kDeltaShift;
  // The header's two halves give the sizes of both numbers; the whole pair must lie before `end`
  // before either is read.
  if (end - p < static_cast<ptrdiff_t>(1 + lengthBytes + delta)) return ERR_NTFS_LIST_TOO_LONG;
  const int64_t count = NtfsPairNumber(p + 1, lengthBytes);
  // Also catches a length field of 0 or more than 8 bytes, for which NtfsPairNumber returns 0. The
  // upper bound lets the count fit in 32 bits.
  if (count <= 0 || count >= kLcnLimit) return ERR_NTFS_BAD_POSITION;
  *length = static_cast<uint32_t>(count);
  *deltaBytes = delta;
  if (delta == 0 || delta > kMaxNumberBytes) {
    *runLcn = LCN_SPARSE;
  } else {
    *lcn += NtfsPairNumber(p + 1 + lengthBytes, delta);
    // Only the result is replaced by the marker; `*lcn` keeps the negative sum, from which the
    // next difference counts.
    if (*lcn < 0)
      *runLcn = LCN_NEGATIVE;
    else if (*lcn + count > kLcnLimit || *lcn >= LCN_SPARSE)
      return ERR_NTFS_CLUSTER_TOO_LARGE;
    else
      *runLcn = static_cast<uint32_t>(*lcn);
  }
  *pos = p + 1 + lengthBytes + delta;
  return KV_OK;
}

// Returns the bytes written, or 0 when the pair does not fit, with `out` and `*previous`
// untouched. From a previous position of 0, a run at 100 of length 200 becomes 12 C8 00 64.
uint32_t NtfsEncodePair(uint32_t lcn, uint32_t length, int64_t* previous, uint8_t* out,
                        uint32_t room) {
  const uint32_t lengthBytes = SignedBytes(length);
  uint32_t delta = 0;
  int64_t value = 0;
  // A sparse run gets no position bytes and leaves `*previous` alone, so the next placed run
  // counts from the last one that had a position.
  if (lcn != LCN_SPARSE) {
    // The marker is stored as position -1: after a run at 100 the difference written is -101.
    const int64_t target = lcn == LCN_NEGATIVE ? -1 : int64_t{lcn};
    value = target - *previous;
    delta = SignedBytes(value);
  }
  const uint32_t size = 1 + lengthBytes + delta;
  if (size > room) return 0;
  out[0] = static_cast<uint8_t>(lengthBytes | delta << kDeltaShift);
  PutSigned(out + 1, length, lengthBytes);
  if (delta != 0) {
    PutSigned(out + 1 + lengthBytes, value, delta);
    *previous += value;
  }
  return size;
}

// ---- Names --------------------------------------------------------------------------------------

namespace {
char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
}  // namespace

// Orders names by 16-bit code unit with a to z folded to capitals; when one name is the start of
// the other, the shorter comes first.
int NtfsCompareNames(const char16_t* a, uint32_t aLength, const char16_t* b, uint32_t bLength) {
  const uint32_t n = aLength < bLength ? aLength : bLength;
  for (uint32_t i = 0; i < n; ++i) {
    const char16_t x = Upper(a[i]);
    const char16_t y = Upper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (aLength == bLength) return 0;
  return aLength < bLength ? -1 : 1;
}

// `length` counts characters, not bytes, and no terminator is added.
void NtfsCopyName(const uint8_t* bytes, uint32_t length, char16_t* out) {
  for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<char16_t>(NtfsGet16(bytes + 2 * i));
}

// ---- System files --------------------------------------------------------------------------------

namespace {
constexpr uint8_t kSecuritySystem = 1;
constexpr uint8_t kSecurityVolume = 2;
constexpr uint8_t kSecurityEveryone = 3;
}  // namespace

// The index is the file's record number, so the order is fixed. The third value is the length of
// the name beside it and must change with it.
const NTFS_SYSTEM_FILE kNtfsSystemFiles[FRS_SYSTEM_COUNT] = {
    {16, kSecuritySystem, 4, u"$MFT", "$MFT"},
    {4, kSecuritySystem, 8, u"$MFTMirr", "$MFTMirr"},
    {1048576, kSecuritySystem, 8, u"$LogFile", "$LogFile"},
    {0, kSecurityVolume, 7, u"$Volume", "$Volume"},
    {36000, kSecuritySystem, 8, u"$AttrDef", "$AttrDef"},
    {0, kSecurityEveryone, 1, u".", ". (root)"},
    {0, kSecuritySystem, 7, u"$Bitmap", "$Bitmap"},
    {8192, kSecuritySystem, 5, u"$Boot", "$Boot"},
    {0, kSecuritySystem, 8, u"$BadClus", "$BadClus"},
    {0, kSecurityEveryone, 6, u"$Quota", "$Quota"},
    {131072, kSecuritySystem, 7, u"$UpCase", "$UpCase"},
    {0, kSecurityVolume, 0, u"", "FRS 11"},
    {0, kSecurityVolume, 0, u"", "FRS 12"},
    {0, kSecurityVolume, 0, u"", "FRS 13"},
    {0, kSecurityVolume, 0, u"", "FRS 14"},
    {0, kSecurityVolume, 0, u"", "FRS 15"},
};

// Differs from the table above only at records 9 and 11. It copies that table's entries, so it
// must stay below it.
const NTFS_SYSTEM_FILE kNtfsSystemFilesV3[FRS_SYSTEM_COUNT] = {
    kNtfsSystemFiles[0], kNtfsSystemFiles[1], kNtfsSystemFiles[2], kNtfsSystemFiles[3],
    kNtfsSystemFiles[4], kNtfsSystemFiles[5], kNtfsSystemFiles[6], kNtfsSystemFiles[7],
    kNtfsSystemFiles[8],
    {0, kSecurityEveryone, 7, u"$Secure", "$Secure"},
    kNtfsSystemFiles[10],
    {0, kSecurityVolume, 7, u"$Extend", "$Extend"},
    kNtfsSystemFiles[12], kNtfsSystemFiles[13], kNtfsSystemFiles[14], kNtfsSystemFiles[15],
};

// ---- Run chains ----------------------------------------------------------------------------------

void NtfsFreeRuns(NTFS_RUN* head) {
  while (head != nullptr) {
    NTFS_RUN* next = head->next;
    delete head;
    head = next;
  }
}

namespace {
// Copies a chain; null (and nothing left behind) when out of memory.
NTFS_RUN* CopyRuns(const NTFS_RUN* nodes, NTFS_RUN** tail) {
  // An empty chain also gives null, so callers test for one first to tell it from a lack of
  // memory.
  NTFS_RUN* head = nullptr;
  NTFS_RUN* last = nullptr;
  for (const NTFS_RUN* n = nodes; n != nullptr; n = n->next) {
    NTFS_RUN* c = new (std::nothrow) NTFS_RUN{nullptr, last, n->lcn, n->length};
    if (c == nullptr) {
      NtfsFreeRuns(head);
      return nullptr;
    }
    (last == nullptr ? head : last->next) = c;
    last = c;
  }
  if (tail != nullptr) *tail = last;
  return head;
}
}  // namespace

KVRET NTFS_RUNLIST::InitFrom(const NTFS_RUN* nodes) {
  // Filling a list that already has runs would lose the old chain. Unlike Append, an empty source
  // is an error here.
  if (head_ != nullptr || nodes == nullptr) return ERR_BAD_ARGUMENT;
  head_ = CopyRuns(nodes, &tail_);
  return head_ == nullptr ? ERR_NO_MEMORY : KV_OK;
}

KVRET NTFS_RUNLIST::Append(const NTFS_RUN* nodes, uint32_t how) {
  if (how == RUN_NEW_LIST) {
    if (head_ != nullptr) return ERR_NTFS_NOT_LOADED;
    if (nodes == nullptr) return KV_OK;
    head_ = CopyRuns(nodes, &tail_);
    return head_ == nullptr ? ERR_NO_MEMORY : KV_OK;
  }
  if (how == RUN_APPEND) {
    if (nodes == nullptr) return KV_OK;
    NTFS_RUN* last = nullptr;
    // The copy is complete before the list is touched, so a failure changes nothing and a list can
    // even be appended to itself.
    NTFS_RUN* copy = CopyRuns(nodes, &last);
    if (copy == nullptr) return ERR_NO_MEMORY;
    FixTail();
    if (tail_ == nullptr) {
      head_ = copy;
    } else {
      tail_->next = copy;
      copy->prev = tail_;
    }
    tail_ = last;
    return KV_OK;
  }
  return how >= 1 && how <= 6 ? 1 : ERR_BAD_ARGUMENT;
}

void NTFS_RUNLIST::FixTail() {
  tail_ = head_;
  while (tail_ != nullptr && tail_->next != nullptr) tail_ = tail_->next;
}

void NTFS_RUNLIST::Clear() {
  // `tail_` points into the first chain and owns nothing, so only the two heads are freed.
  NtfsFreeRuns(head_);
  NtfsFreeRuns(second_);
  head_ = second_ = tail_ = nullptr;
}

int NTFS_RUNLIST::CompareRuns(const NTFS_RUN* a, const NTFS_RUN* b) {
  // Compared rather than subtracted, since a difference of unsigned positions would wrap.
  if (a->lcn < b->lcn) return -1;
  return a->lcn > b->lcn ? 1 : 0;
}

void NTFS_RUNLIST::Sort() {
  // Insertion sort on the links: lists are short and mostly ordered already.
  NTFS_RUN* sorted = nullptr;
  NTFS_RUN* n = head_;
  while (n != nullptr) {
    NTFS_RUN* next = n->next;
    NTFS_RUN** at = &sorted;
    NTFS_RUN* before = nullptr;
    // Passing equal positions keeps runs with the same start in their former order.
    while (*at != nullptr && CompareRuns(*at, n) <= 0) {
      before = *at;
      at = &(*at)->next;
    }
    n->next = *at;
    n->prev = before;
    if (*at != nullptr) (*at)->prev = n;
    *at = n;
    n = next;
  }
  head_ = sorted;
  FixTail();
}

// The caller owns the returned list. Null can mean no overlap, no memory or a null `other`. Unless
// both are the same list, both are left sorted.
NTFS_RUNLIST* NTFS_RUNLIST::Intersect(NTFS_RUNLIST* other) {
  NTFS_RUNLIST* common = new (std::nothrow) NTFS_RUNLIST;
  if (common == nullptr || other == nullptr) {
    delete common;
    return nullptr;
  }
  if (other == this) {
    if (head_ == nullptr || common->InitFrom(head_) != KV_OK) {
      delete common;
      return nullptr;
    }
    return common;
  }
  Sort();
  other->Sort();
  const NTFS_RUN* a = head_;
  const NTFS_RUN* b = other->head_;
  while (a != nullptr && b != nullptr) {
    // Ends are exclusive and held in 64 bits, so a run reaching the top of the 32-bit range does
    // not wrap.
    const uint64_t aEnd = uint64_t{a->lcn} + a->length;
    const uint64_t bEnd = uint64_t{b->lcn} + b->length;
    if (b->lcn < aEnd && a->lcn < bEnd) {
      // The shared part runs from the later start to the earlier end: 100 to 150 and 140 to 160
      // give position 140, length 10.
      const uint32_t first = a->lcn > b->lcn ? a->lcn : b->lcn;
      const uint64_t end = aEnd < bEnd ? aEnd : bEnd;
      NTFS_RUN part{nullptr, nullptr, first, static_cast<uint32_t>(end - first)};
      if (common->Append(&part, common->head_ == nullptr ? RUN_NEW_LIST : RUN_APPEND) != KV_OK) {
        delete common;
        return nullptr;
      }
      b = b->next;
    } else if (bEnd <= a->lcn) {
      b = b->next;
    } else {
      a = a->next;
    }
  }
  // An empty result is returned as null, so a list that comes back has at least one run.
  if (common->head_ == nullptr) {
    delete common;
    return nullptr;
  }
  return common;
}
