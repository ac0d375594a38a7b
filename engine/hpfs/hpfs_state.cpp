// The loaded HPFS volume state: load, bitmap marks, flush, counts and the sector allocator.
#include "engine/hpfs/hpfs_state.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_relocate.h"
#include "engine/kvpart.h"
#include "engine/mbr_ondisk.h"

// Keeps the one loaded volume in memory: its boot, super and spare sectors, the sector bitmap in
// which a set bit means free, and the directory band's own bitmap. Loading fills this shared
// state. Marking then changes only the bitmaps in memory and raises dirty flags, and nothing
// reaches the disk until hpfsFlushBitmaps writes the flagged parts. The allocator searches the
// same bitmap from a forward or a backward position and keeps to an inclusive limit. An empty
// bandBitmap is the sign that no volume is loaded.
HPFS_STATE g_hpfsState{};

namespace {

constexpr uint32_t kBitsPerByte = 8;
constexpr uint32_t kSectorsPerDirBlock = HPFS_DIRBLOCK_SECTORS;
constexpr uint32_t kFilesPerDirBlock = 22;
// A forward position this close below the backward one starts again from the volume start.
constexpr uint32_t kHintSlack = 16;
constexpr uint32_t kAlign = 4;

HPFS_STATE& S() { return g_hpfsState; }

// Counts the bits of whole bands, so it can exceed the volume's sector count; the surplus bits
// have to stay marked used. It is 0 once the bitmaps are released.
uint32_t TotalBits() { return static_cast<uint32_t>(S().bandBitmap.size() * kBitsPerByte); }

// The lowest bit of a byte is its first sector: sector 10 is byte 1, mask 0x04. There is no range
// check here, so callers keep s below TotalBits().
void SetBit(uint32_t s, bool free) {
  uint8_t& b = S().bandBitmap[s / kBitsPerByte];
  const uint8_t mask = static_cast<uint8_t>(1u << (s % kBitsPerByte));
  b = free ? static_cast<uint8_t>(b | mask) : static_cast<uint8_t>(b & ~mask);
}

// Sets or clears `count` bits from `first` (cut at the end of the bitmaps) and raises the
// dirty flag of every band touched.
void MarkRange(uint32_t first, uint32_t count, bool free) {
  // The sum is taken in 64 bits, so a range near the top of the 32-bit sector numbers is cut
  // instead of wrapping to a small end.
  const uint64_t end = std::min<uint64_t>(uint64_t{first} + count, TotalBits());
  if (first >= end) return;
  // end is exclusive. Dividing end - 1 keeps a range that stops exactly on a band boundary from
  // flagging the next band, whose flag might not even exist.
  for (uint64_t band = first / HPFS_BAND_SECTORS; band <= (end - 1) / HPFS_BAND_SECTORS; ++band)
    S().bandDirty[band] = 1;
  // Single bits up to a byte boundary, then whole bytes, then the rest. Sectors 5 to 24 become
  // bits 5-7, bytes 1 and 2, and bit 24. A range inside one byte is finished by the first loop.
  uint64_t s = first;
  for (; s < end && s % kBitsPerByte != 0; ++s) SetBit(static_cast<uint32_t>(s), free);
  const uint64_t wholeEnd = end - end % kBitsPerByte;
  if (s < wholeEnd) {
    std::memset(&S().bandBitmap[s / kBitsPerByte], free ? 0xFF : 0,
                (wholeEnd - s) / kBitsPerByte);
    s = wholeEnd;
  }
  for (; s < end; ++s) SetBit(static_cast<uint32_t>(s), free);
}

// One search of hpfsAllocSectors without the wrap: the run's first and last sector.
bool SearchForward(uint32_t n, uint32_t flags, uint32_t* first, uint32_t* last) {
  const bool aligned = (flags & HPFS_ALLOC_ALIGN4) != 0;
  const bool contiguous = (flags & HPFS_ALLOC_CONTIGUOUS) != 0;
  const uint64_t total = TotalBits();
  // Candidates run to the end of the limit's byte; a run that ends above the limit is turned down
  // further below.
  const uint64_t lastCandidate = std::min<uint64_t>(uint64_t{S().limit} | 7, total - 1);
  // An aligned search rounds the position up (21 becomes 24), an unaligned one rounds it down to
  // its byte (21 becomes 16), so free sectors slightly before the position can be taken too.
  uint64_t c = aligned ? (uint64_t{S().forward} + kAlign - 1) / kAlign * kAlign
                       : S().forward - S().forward % kBitsPerByte;
  const uint64_t step = aligned ? kAlign : 1;
  while (c <= lastCandidate) {
    // The skip needs c at the start of a byte, as otherwise it would jump over the first sectors
    // of the next one. Adding 8 also keeps an aligned candidate aligned.
    if (S().bandBitmap[c / kBitsPerByte] == 0 && c % kBitsPerByte == 0) {
      c += kBitsPerByte;   // a byte with nothing free
      continue;
    }
    if (!hpfsIsFree(static_cast<uint32_t>(c))) {
      c += step;
      continue;
    }
    uint64_t s = c;
    uint32_t found = 0;
    // s stops on the n-th free sector, not behind it, so it can serve as the inclusive last
    // sector. Without the contiguous flag, used sectors are stepped over and lie between first and
    // last.
    while (s < total && found < n) {
      if (hpfsIsFree(static_cast<uint32_t>(s))) ++found;
      else if (contiguous) break;
      if (found < n) ++s;
    }
    // Runs further on end later still: none ends at or below the limit from here, and the
    // search wraps instead of failing on a run it may not take.
    if (found == n && s > S().limit) return false;
    if (found == n) {
      *first = static_cast<uint32_t>(c);
      *last = static_cast<uint32_t>(s);
      return true;
    }
    if (!contiguous) return false;   // fewer free sectors than asked remain
    // s is the used sector that broke the run, and no start at or before it can succeed. The
    // aligned form gives the next multiple of 4 strictly above s: both 8 and 9 lead to 12.
    c = aligned ? (s + kAlign) / kAlign * kAlign : s + 1;
  }
  return false;
}

// The mirror of SearchForward: c is the run's upper end and s walks down from it, but the results
// still come back in ascending order.
bool SearchBackward(uint32_t n, uint32_t flags, uint32_t* first, uint32_t* last) {
  const bool aligned = (flags & HPFS_ALLOC_ALIGN4) != 0;
  const bool contiguous = (flags & HPFS_ALLOC_CONTIGUOUS) != 0;
  const uint64_t total = TotalBits();
  // The byte of B takes part, but no sector above the limit.
  int64_t c = static_cast<int64_t>(
      std::min<uint64_t>({uint64_t{S().backward} | 7, uint64_t{S().limit}, total - 1}));
  // c is signed so that stepping below sector 0 ends the loop.
  while (c >= 0) {
    // Alignment concerns the run's first sector, so the upper end is moved until c + 1 - n is a
    // multiple of 4. For n = 4 an end of 12 would start at 9 and is passed over, while 11 starts
    // at 8.
    if (!hpfsIsFree(static_cast<uint32_t>(c)) ||
        (aligned && contiguous && (c + 1 - static_cast<int64_t>(n)) % kAlign != 0)) {
      --c;
      continue;
    }
    int64_t s = c;
    uint32_t found = 0;
    while (s >= 0 && found < n) {
      if (hpfsIsFree(static_cast<uint32_t>(s))) ++found;
      else if (contiguous) break;
      if (found < n) --s;
    }
    if (found == n && s >= 0) {
      *first = static_cast<uint32_t>(s);
      *last = static_cast<uint32_t>(c);
      return true;
    }
    if (!contiguous) return false;
    // Any run ending between s and the old c would still contain the used sector s, so the next
    // end lies below it.
    c = s - 1;
  }
  return false;
}

}  // namespace

// Read from the super block in memory each time, so it follows any change made there and is 0
// after hpfsResetState.
uint32_t HPFS_STATE::SectorsOnVol() const {
  return GetLe32(reinterpret_cast<const HPFS_SUPER_BLOCK*>(super)->sectorsOnVol);
}

// A sector beyond the bitmaps counts as used, and so does every sector when no volume is loaded.
bool hpfsIsFree(uint32_t s) {
  if (s >= TotalBits()) return false;
  return (S().bandBitmap[s / kBitsPerByte] >> (s % kBitsPerByte)) & 1u;
}

// Clears the sector buffers and the allocator's positions but not the vectors; hpfsReleaseVolume
// does that part, and a load calls both.
void hpfsResetState() {
  std::memset(S().boot, 0, sizeof S().boot);
  std::memset(S().super, 0, sizeof S().super);
  std::memset(S().spare, 0, sizeof S().spare);
  S().bandCount = 0;
  S().forward = S().backward = S().limit = S().fnodePosition = 0;
  S().serial = 0;
  std::memset(S().label, 0, sizeof S().label);
}

// Swapping with an empty vector gives the memory back, which clear() need not do. The sector
// buffers and bandCount keep their values, so bandCount does not tell whether bitmaps are present.
void hpfsReleaseVolume() {
  std::vector<uint32_t>().swap(S().bitmapTable);
  std::vector<uint8_t>().swap(S().bandBitmap);
  std::vector<uint8_t>().swap(S().bandDirty);
  std::vector<uint8_t>().swap(S().dirBitmap);
  std::memset(S().dirDirty, 0, sizeof S().dirDirty);
}

KVRET hpfsAllocateBitmaps(uint32_t sectors) {
  hpfsReleaseVolume();
  const uint32_t bands = HpfsBandCount(sectors);
  try {
    // Bitmaps start as all zero, that is all used, so a band that is never read offers nothing to
    // the allocator. The table has one entry more than there are bands, and it stays 0.
    S().bitmapTable.assign(bands + 1, 0);
    S().bandBitmap.assign(size_t{bands} * HPFS_BITMAP_BYTES, 0);
    S().bandDirty.assign(bands, 0);
    S().dirBitmap.assign(HPFS_BITMAP_BYTES, 0);
  } catch (const std::bad_alloc&) {
    hpfsReleaseVolume();
    return ERR_NO_MEMORY;
  }
  S().bandCount = bands;
  return KV_OK;
}

// Replaces whatever volume was loaded before. Each step runs only while ret is still KV_OK, so
// every failure after the open reaches the common end, where the bitmaps are released and the
// handle is closed.
KVRET hpfsLoadVolume(KVPARTITION* partition) {
  hpfsReleaseVolume();
  hpfsResetState();
  KVHANDLE handle = 0;
  KVRET ret = kvLogOpen(partition, &handle);
  if (ret != KV_OK) return ret;
  HPFS_STATE& st = S();
  if (kvLogRead(handle, HPFS_BOOT_SECTOR, st.boot, 1) != KV_OK) ret = ERR_HPFS_INIT;
  if (ret == KV_OK) {
    const HPFS_BOOT_SECTOR_DISK& boot = st.Boot();
    st.serial = boot.serial.Get();
    std::memcpy(st.label, boot.label, HPFS_LABEL_CHARS);
    st.label[HPFS_LABEL_CHARS] = '\0';
    const bool signature = boot.extSignature == HPFS_BOOT_SIGNATURE ||
                           boot.extSignature == HPFS_BOOT_SIGNATURE_ALT;
    if (!signature || (boot.bpb.totalSectors32.Get() == 0 && boot.bpb.totalSectors16.Get() == 0))
      ret = ERR_HPFS_BOOT_SECTOR;
  }
  if (ret == KV_OK && (kvLogRead(handle, HPFS_SUPER_SECTOR, st.super, 1) != KV_OK ||
                       kvLogRead(handle, HPFS_SPARE_SECTOR, st.spare, 1) != KV_OK))
    ret = ERR_HPFS_INIT;
  const uint32_t sectors = st.SectorsOnVol();
  if (ret == KV_OK && sectors > st.Boot().bpb.totalSectors32.Get()) ret = ERR_HPFS_SUPER_TOO_BIG;
  // A super block that names structures outside the volume is not loaded (the bitmap reads
  // below would land anywhere in the partition, or beyond it).
  if (ret == KV_OK && (sectors == 0 || sectors > partition->sectorCount)) ret = ERR_HPFS_INIT;
  if (ret == KV_OK) ret = hpfsAllocateBitmaps(sectors) == KV_OK ? KV_OK : ERR_HPFS_INIT;
  std::vector<uint32_t> list;
  if (ret == KV_OK) {
    const uint32_t listSectors = HpfsBitmapListSectors(sectors);
    const uint32_t listStart = GetLe32(st.Super().bitmapList);
    list.assign(size_t{listSectors} * HPFS_SECTOR_BYTES / sizeof(uint32_t), 0);
    // listStart is compared first so that the subtraction cannot wrap below zero.
    if (listStart >= sectors || listSectors > sectors - listStart ||
        kvLogRead(handle, listStart, list.data(), listSectors) != KV_OK)
      ret = ERR_HPFS_INIT;
  }
  if (ret == KV_OK) {
    uint32_t band = 0;
    while (ret == KV_OK && band < st.bandCount) {
      const uint32_t at = GetLe32(reinterpret_cast<const uint8_t*>(&list[band]));
      // A zero entry ends the list; the bands from here on keep their all-used bitmaps.
      if (at == 0) break;
      // Bitmaps that follow one another on disk are read together.
      uint32_t run = 1;
      while (band + run < st.bandCount &&
             GetLe32(reinterpret_cast<const uint8_t*>(&list[band + run])) ==
                 at + run * HPFS_BITMAP_SECTORS &&
             run < HPFS_BANDS_PER_LIST_BLOCK)
        ++run;
      // The whole run is checked in 64 bits before anything is read. With 4 sectors to a bitmap,
      // entries 100, 104, 108 and 300 make a run of three, which must end by sector 112, and then
      // a run of one.
      if (at >= sectors || uint64_t{at} + uint64_t{run} * HPFS_BITMAP_SECTORS > sectors) {
        ret = ERR_HPFS_INIT;
        break;
      }
      for (uint32_t i = 0; i < run; ++i) st.bitmapTable[band + i] = at + i * HPFS_BITMAP_SECTORS;
      if (kvLogRead(handle, at, &st.bandBitmap[size_t{band} * HPFS_BITMAP_BYTES],
                    run * HPFS_BITMAP_SECTORS) != KV_OK)
        ret = ERR_HPFS_INIT;
      band += run;
    }
  }
  if (ret == KV_OK) {
    const uint32_t dirBitmap = GetLe32(st.Super().dirBandBitmap);
    if (dirBitmap >= sectors || sectors - dirBitmap < HPFS_DIRBAND_BITMAP_SECTORS ||
        kvLogRead(handle, dirBitmap, st.dirBitmap.data(), HPFS_DIRBAND_BITMAP_SECTORS) != KV_OK)
      ret = ERR_HPFS_INIT;
    std::memset(st.dirDirty, 0, sizeof st.dirDirty);
  }
  if (ret == KV_OK) {
    // Bits past the end of the volume are used whatever the disk says.
    MarkRange(sectors, st.bandCount * HPFS_BAND_SECTORS - sectors, false);
    // MarkRange has just flagged the last band, though no caller changed anything; without this
    // the next flush would write bitmaps merely because they were loaded.
    std::fill(st.bandDirty.begin(), st.bandDirty.end(), 0);
    hpfsResetAllocator(sectors);
  }
  if (ret != KV_OK) hpfsReleaseVolume();
  kvLogClose(handle);
  return ret;
}

// Only the bitmap in memory changes; the handle serves the rebuilding of the free-run table.
KVRET hpfsMarkFree(KVHANDLE handle, uint32_t first, uint32_t count) {
  if (count == 0) return KV_OK;
  MarkRange(first, count, true);
  // Whole free bytes may have come back: an exhausted free-run table has runs again.
  const uint32_t afterFirstByte = kBitsPerByte - first % kBitsPerByte;
  // The test guarantees a whole freed byte after the first one. From sector 5, three sectors
  // finish byte 0, so 11 are needed to cover byte 1 (8 to 15). It is sufficient, not exact: a
  // start at 8 needs 16, as its own first byte is not counted.
  if (S().freeRunsExhausted && count > afterFirstByte + 7)
    return hpfsBuildFreeRunTable(handle, nullptr);
  return KV_OK;
}

void hpfsMarkUsed(uint32_t first, uint32_t count) {
  if (count != 0) MarkRange(first, count, false);
}

// Inside the directory band (both ends included) one bit stands for a whole block and count is
// ignored; a block elsewhere goes back to the sector bitmap. With 4 sectors to a block and a band
// from 1000, sector 1036 is bit 9: byte 1, mask 0x02.
KVRET hpfsFreeDirBlock(KVHANDLE handle, uint32_t sector, uint32_t count) {
  HPFS_SUPER_BLOCK& sb = S().Super();
  const uint32_t start = GetLe32(sb.dirBandStart);
  const uint32_t end = GetLe32(sb.dirBandEnd);
  if (sector < start || sector > end) return hpfsMarkFree(handle, sector, count);
  const uint32_t bit = (sector - start) / kSectorsPerDirBlock;
  if (bit / kBitsPerByte >= S().dirBitmap.size()) return ERR_HPFS_OUT_OF_RANGE;
  S().dirBitmap[bit / kBitsPerByte] |= static_cast<uint8_t>(1u << (bit % kBitsPerByte));
  S().dirDirty[bit / kBitsPerByte / HPFS_SECTOR_BYTES] = 1;
  return KV_OK;
}

KVRET hpfsFlushBitmaps(KVHANDLE handle) {
  HPFS_STATE& st = S();
  for (uint32_t band = 0; band < st.bandCount; ++band) {
    if (!st.bandDirty[band]) continue;
    if (kvLogWrite(handle, st.bitmapTable[band], &st.bandBitmap[size_t{band} * HPFS_BITMAP_BYTES],
                   HPFS_BITMAP_SECTORS) != KV_OK)
      return ERR_HPFS_BITMAP_WRITE;
    // Cleared only after the write succeeded, so a failed flush leaves this band and the ones
    // after it flagged for another try.
    st.bandDirty[band] = 0;
  }
  const uint32_t dirBitmap = GetLe32(st.Super().dirBandBitmap);
  for (uint32_t i = 0; i < HPFS_DIRBAND_BITMAP_SECTORS && !st.dirBitmap.empty(); ++i) {
    if (!st.dirDirty[i]) continue;
    if (kvLogWrite(handle, dirBitmap + i, &st.dirBitmap[size_t{i} * HPFS_SECTOR_BYTES], 1) !=
        KV_OK)
      return ERR_HPFS_BITMAP_WRITE;
    st.dirDirty[i] = 0;
  }
  // The bitmaps close a step of the write order (a new copy and the sectors it takes, before
  // the pointers to it; a freed copy's sectors, before what reuses them): a barrier.
  return kvLogFlush(handle);
}

KVRET hpfsCheckUsed(uint32_t first, uint32_t count) {
  if (count == 0) return ERR_HPFS_ZERO_ALLOCATION;
  // Needed before the loop, because hpfsIsFree also answers false past the bitmaps and such
  // sectors would pass as used. It also keeps first + count within 32 bits below.
  if (uint64_t{first} + count > S().SectorsOnVol()) return ERR_HPFS_NOT_MARKED_USED;
  for (uint32_t s = first; s < first + count; ++s)
    if (hpfsIsFree(s)) return ERR_HPFS_NOT_MARKED_USED;
  return KV_OK;
}

uint32_t hpfsCountFreeSectors(uint32_t firstSector, uint32_t count) {
  if (S().bandBitmap.empty()) return 0;
  const uint64_t end = std::min<uint64_t>(uint64_t{firstSector} + count, TotalBits());
  if (firstSector >= end) return 0;
  return CountSetBits(S().bandBitmap.data(), firstSector,
                      static_cast<uint32_t>(end - firstSector));
}

// Counts bits to a byte boundary, then whole bytes, then the remainder: 12 bits from bit 6 are
// bits 6-7, byte 1 and bits 16-17. The caller must make sure the bitmap covers the range.
uint32_t CountSetBits(const uint8_t* bitmap, uint32_t firstBit, uint32_t bitCount) {
  if (bitmap == nullptr) return 0;
  uint32_t count = 0;
  uint64_t bit = firstBit;
  const uint64_t end = uint64_t{firstBit} + bitCount;
  for (; bit < end && bit % kBitsPerByte != 0; ++bit)
    count += (bitmap[bit / kBitsPerByte] >> (bit % kBitsPerByte)) & 1u;
  for (; bit + kBitsPerByte <= end; bit += kBitsPerByte)
    count += static_cast<uint32_t>(__builtin_popcount(bitmap[bit / kBitsPerByte]));
  for (; bit < end; ++bit) count += (bitmap[bit / kBitsPerByte] >> (bit % kBitsPerByte)) & 1u;
  return count;
}

uint32_t HpfsEstimateFileCount() {
  if (S().dirBitmap.empty()) return 0;
  const uint32_t blocks = GetLe32(S().Super().dirBandSectors) / kSectorsPerDirBlock;
  const uint32_t bits = std::min<uint32_t>(blocks, HPFS_BITMAP_BYTES * kBitsPerByte);
  // Set bits are free blocks, so the difference is the blocks in use. With 100 blocks and 90 free
  // this gives (10 + 1) * 22 = 242; the added one keeps the estimate at 22 for an empty band.
  return (bits - CountSetBits(S().dirBitmap.data(), 0, bits) + 1) * kFilesPerDirBlock;
}

// One sector per file beside the bitmaps and the fixed area; the files' data is not included.
uint32_t hpfsEstimateUsedSectors(uint32_t sectors, uint32_t fileCount) {
  return HpfsBandCount(sectors) * HPFS_BITMAP_SECTORS + fileCount + HPFS_FIXED_SECTORS;
}

// The order matters: the spare block holds the super block's checksum, so that goes in before the
// spare block is summed, and the spare's own field must be 0 during the sum. A later change to
// either sector makes a new call necessary.
void hpfsSetChecksums(uint8_t* super, uint8_t* spare) {
  HPFS_SPARE_BLOCK* sp = reinterpret_cast<HPFS_SPARE_BLOCK*>(spare);
  PutLe32(sp->spareChecksum, 0);
  PutLe32(sp->superChecksum, HpfsChecksum(super));
  PutLe32(sp->spareChecksum, HpfsChecksum(spare));
}

// Writes without a barrier; a caller that needs the order on disk calls kvLogFlush afterwards, as
// HpfsSettleInterrupted does.
KVRET hpfsWriteSuperAndSpare(KVHANDLE handle) {
  hpfsSetChecksums(S().super, S().spare);
  KVRET ret = kvLogWrite(handle, HPFS_SUPER_SECTOR, S().super, 1);
  if (ret == KV_OK) ret = kvLogWrite(handle, HPFS_SPARE_SECTOR, S().spare, 1);
  return ret;
}

// Returns only the first sector. Without the contiguous flag the remaining ones are the next free
// sectors above it, with used ones possibly between them. Without HPFS_ALLOC_MARK nothing is
// reserved, and only the moved position steers the next call elsewhere.
KVRET hpfsAllocSectors(uint32_t* firstSector, uint32_t count, uint32_t flags) {
  if (firstSector == nullptr) return ERR_BAD_POINTER;
  *firstSector = 0;
  if (count == 0 || S().bandBitmap.empty()) return ERR_HPFS_NO_SPACE;
  if (count == 1) flags &= ~HPFS_ALLOC_CONTIGUOUS;
  const bool backward = (flags & HPFS_ALLOC_BACKWARD) != 0;
  uint32_t first = 0;
  uint32_t last = 0;
  bool found = false;
  // The first pass starts at the current positions, the second at the ends of the permitted range.
  // Both positions stay reset if that pass fails too.
  for (int pass = 0; pass < 2 && !found; ++pass) {
    if (pass == 1) {   // the one wrap
      S().forward = 0;
      S().backward = S().limit;
    }
    found = backward ? SearchBackward(count, flags, &first, &last)
                     : SearchForward(count, flags, &first, &last);
  }
  if (!found || last > S().limit) return ERR_HPFS_NO_SPACE;
  if (backward) S().backward = first > 0 ? first - 1 : 0;
  else S().forward = last + 1;
  if (flags & HPFS_ALLOC_MARK) {
    if (flags & HPFS_ALLOC_CONTIGUOUS) {
      hpfsMarkUsed(first, count);
    } else {
      // Used sectors inside the span belong to something else and are not counted. With 20, 22 and
      // 23 free and 21 used, a request for 3 spans 20 to 23 and marks just the three free ones.
      for (uint32_t s = first, marked = 0; marked < count && s <= last; ++s)
        if (hpfsIsFree(s)) {
          hpfsMarkUsed(s, 1);
          ++marked;
        }
    }
  }
  *firstSector = first;
  return KV_OK;
}

void hpfsSetAllocHint(uint32_t sector, uint32_t direction) {
  HPFS_STATE& st = S();
  if (sector <= st.limit) {
    if (direction & HPFS_ALLOC_BACKWARD) {
      st.backward = sector;
    } else {
      st.forward = sector;
      // The position just set wins and the other one gives way. With backward at 1000, a forward
      // hint of 990 reaches 1006, so backward returns to the limit.
      if (uint64_t{sector} + kHintSlack >= st.backward) st.backward = st.limit;
      return;
    }
  } else if (direction & HPFS_ALLOC_BACKWARD) {
    st.backward = st.limit;
  }
  // Reached for backward hints and for a forward hint above the limit, which itself changes no
  // position. Here forward is the one that gives way.
  if (uint64_t{st.forward} + kHintSlack >= st.backward) st.forward = 0;
}

// The limit is the last sector that may be handed out. Lowering it pulls the backward position
// along, raising it does not. With forward 4990 and backward 9000, a limit of 5000 sets backward
// to 5000 and, as 5006 exceeds that, forward to 0.
void hpfsSetAllocLimit(uint32_t limit) {
  HPFS_STATE& st = S();
  st.limit = limit;
  if (limit < st.backward) st.backward = limit;
  if (st.backward < uint64_t{st.forward} + kHintSlack) st.forward = 0;
}

uint32_t hpfsGetAllocLimit() { return S().limit; }

// sectors must not be 0, or sectors - 1 wraps. Any lower limit set earlier is lifted as well.
void hpfsResetAllocator(uint32_t sectors) {
  HPFS_STATE& st = S();
  st.forward = HPFS_FIXED_SECTORS;
  st.backward = sectors - 1;
  st.fnodePosition = HPFS_FIXED_SECTORS;
  st.limit = sectors - 1;   // so that the limit below never lowers B on the way
  hpfsSetAllocLimit(sectors - 1);
}

void hpfsResetBitmapTail(uint32_t sectors) {
  hpfsResetAllocator(sectors);
  const uint64_t end = uint64_t{S().bandCount} * HPFS_BAND_SECTORS;
  // Unlike the same marking during a load, the bands touched stay flagged, so the next flush
  // writes the tail to disk.
  if (end > sectors) hpfsMarkUsed(sectors, static_cast<uint32_t>(end - sectors));
}

KVRET hpfsAllocNear(uint32_t hint, uint32_t* first, uint32_t count, uint32_t flags) {
  if (hint != HPFS_NO_HINT) hpfsSetAllocHint(hint, flags & HPFS_ALLOC_DIRECTIONS);
  KVRET ret = hpfsAllocSectors(first, count, flags);
  // A hint holds for this one request. The reset also puts the limit back to the volume's last
  // sector, so a caller working under a lower limit has to set it again; with HPFS_NO_HINT, limit
  // and positions carry on.
  if (hint != HPFS_NO_HINT) hpfsResetAllocator(S().SectorsOnVol());
  return ret == KV_OK ? KV_OK : ERR_HPFS_CANNOT_ALLOCATE;
}
