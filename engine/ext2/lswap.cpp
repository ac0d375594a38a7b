// LSWAP_VOLUME and the Linux swap entries of the engine: check, figures, format, resize.
#include "engine/ext2/lswap.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "engine/badsect.h"
#include "engine/enapi.h"
#include "engine/ext2/lswap_ondisk.h"
#include "engine/ext2/ext2_services.h"
#include "engine/kvlib2.h"
#include "engine/kvtable.h"
#include "engine/progress.h"
#include "engine/state_map.h"
#include "platform/byteorder.h"

namespace {

// Handles Linux swap areas in two layouts: an old one whose first page is itself a bitmap of
// usable pages, and a new one whose first page holds a header with the last page number and a list
// of bad pages. LSWAP_VOLUME keeps that page in pages_, and the bitmap calls and the header field
// calls work on the same bytes. Edits stay in memory until Close, for a page flagged as changed in
// state_, or WritePage stores them. The entry functions open a volume through OpenSwap, read or
// edit the page, and drop unwanted changes before deleting the volume.
constexpr uint32_t kCheckAfterOpen = 30;
constexpr uint32_t kCheckAfterSignature = 70;
constexpr uint32_t kWorkStart = 10;
constexpr uint32_t kWorkEnd = 90;
constexpr uint32_t kDone = 100;

// Reverses the byte order, so 0x11223344 becomes 0x44332211. The V1 field calls use it for a
// header written on a machine of the other byte order.
uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// The signature ends the page, so a caller may pass just the page's last sector with
// KV_SECTOR_SIZE as the length and get the same answer as with the whole page.
bool SignatureAt(const uint8_t* page, uint32_t pageBytes, const char* signature) {
  return std::memcmp(page + pageBytes - LSWAP_SIGNATURE_SIZE, signature, LSWAP_SIGNATURE_SIZE) ==
         0;
}

// The range is half open. Its bounds are 64-bit because callers pass first sector plus count,
// which may exceed 32 bits and would wrap to a small number.
bool InRange(uint32_t sector, uint64_t low, uint64_t high) { return sector >= low && sector < high; }

// A volume of the record, opened (page 0 read) or made anew; null with the code on failure.
KVRET OpenSwap(KVPARTITION* partition, bool create, LSWAP_VOLUME** volume) {
  *volume = nullptr;
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  LSWAP_VOLUME* v = new (std::nothrow) LSWAP_VOLUME(partition);
  if (v == nullptr) return ERR_NO_MEMORY;
  // Making a new area reads nothing from the disk: the page is built in memory and reaches the
  // partition at a later Close. Open, in contrast, fails when neither signature is found.
  KVRET ret = create ? v->LoadPageMap(true) : v->Open();
  if (ret != KV_OK) {
    // The destructor runs Close, which writes a page flagged as changed, so the changes are
    // dropped before the delete here and in the entries below.
    v->DropChanges();
    delete v;
    return ret;
  }
  *volume = v;
  return KV_OK;
}

// Surface-tests `count` sectors from `first` (relative to the volume) and makes the bad pages
// found unusable.  A list that cannot be made is ERR_NO_MEMORY_NO_CHANGE.
KVRET TestAndMark(LSWAP_VOLUME* volume, uint32_t first, uint32_t count) {
  BAD_SECT_LIST* bad = new (std::nothrow) BAD_SECT_LIST;
  if (bad == nullptr) return ERR_NO_MEMORY_NO_CHANGE;
  KVRET ret = bad->TestSectors(volume->Handle(), first, count, CAPTION_CHECKING_BAD_SECTORS,
                               BAD_SECTOR_NO_LIMIT);
  // The volume decides how a bad page is recorded: a cleared bit in the old layout, a list entry
  // in the new one. This edits the page in memory, and the caller still has to store it.
  if (ret == KV_OK) ret = volume->AddBadSectors(bad);
  delete bad;
  return ret;
}

// Whether the partition holds a new-layout area (and the sectors of its first page); false
// for the old layout and for whatever cannot be read.
bool ReadLayout(KVPARTITION* partition, uint32_t* pageSectors) {
  LSWAP_VOLUME* volume = nullptr;
  if (OpenSwap(partition, false, &volume) != KV_OK) return false;
  const bool v1 = volume->IsVersion1();
  // The size is handed out for either layout once the volume opens. When the open fails the
  // caller's value stays as it was, so callers set a default first.
  if (pageSectors != nullptr) *pageSectors = volume->PageSectors();
  volume->DropChanges();
  delete volume;
  return v1;
}

// The signature of an area with larger pages that the new first page replaced: a machine of
// that page size would find it still and take the new page's bits for a header.
KVRET ClearLargerSignatures(LSWAP_VOLUME* volume, KVPARTITION* partition) {
  uint8_t sector[KV_SECTOR_SIZE];
  for (const uint32_t bytes : LSWAP_PAGE_SIZES) {
    // The signature sits in the last sector of a page of that size: for 8192 bytes and 512-byte
    // sectors, sector 15. Sizes up to the standard page are skipped, as the new first page has
    // already replaced their signature.
    const uint32_t last = bytes / KV_SECTOR_SIZE - 1;
    if (bytes <= LSWAP_PAGE_BYTES || last >= partition->sectorCount) continue;
    KVRET ret = kvLogRead(volume->Handle(), last, sector, 1);
    // A sector that cannot be read is passed over without failing the format; a failed write
    // further down does stop it.
    if (ret != KV_OK || !SignatureAt(sector, KV_SECTOR_SIZE, LSWAP_SIGNATURE_V1)) continue;
    // Just the signature bytes are zeroed, and the rest of the sector goes back as it was read.
    std::memset(sector + KV_SECTOR_SIZE - LSWAP_SIGNATURE_SIZE, 0, LSWAP_SIGNATURE_SIZE);
    if ((ret = kvLogWrite(volume->Handle(), last, sector, 1)) != KV_OK) return ret;
  }
  return KV_OK;
}

}  // namespace

// Whole pages that fit, with a trailing partial page left out: at 8 sectors a page, 1007 sectors
// give 125 pages. From one sector past the full map on, the count stays at LSWAP_MAX_PAGES, since
// the old layout's bitmap has no bits for more.
uint32_t LswapPageCount(uint32_t sectors) {
  return sectors < LSWAP_FULL_MAP_SECTORS + 1 ? sectors / LSWAP_SECTORS_PER_PAGE
                                              : LSWAP_MAX_PAGES;
}

// ---- LSWAP_VOLUME --------------------------------------------------------------------------

LSWAP_VOLUME::LSWAP_VOLUME(KVPARTITION* partition) : VOLUME_BASE(partition) {}

// Deleting a volume stores pending changes and loses the result of that write, so code that needs
// the result calls Close itself first.
LSWAP_VOLUME::~LSWAP_VOLUME() { Close(); }

// Fills pages_ from the disk, or builds an old-layout page in memory when `create` is set. A page
// with no known signature still loads with KV_OK; Open is the one that refuses it.
KVRET LSWAP_VOLUME::LoadPageMap(bool create) {
  if (!valid_ || partition_ == nullptr) return ERR_VOLUME_IN_USE;
  // A page loaded earlier is closed first, which also writes it if it was changed.
  if (pages_ != nullptr) Close();
  if (partition_->volume == nullptr) partition_->volume = this;
  pages_ = new (std::nothrow) STATE_MAP;
  // The map's bytes double as the buffer of the first page, so bit n of the map is the usable bit
  // of page n in the old layout.
  if (pages_ == nullptr || pages_->Allocate(LSWAP_MAP_BITS) != KV_OK) {
    Close();
    return ERR_NO_MEMORY;
  }
  pageBytes_ = LSWAP_PAGE_BYTES;
  pageCount_ = LswapPageCount(partition_->sectorCount);
  if (!create) {
    KVRET ret = kvLogRead(handle_, 0, pages_->Bytes(), LSWAP_SECTORS_PER_PAGE);
    state_ = kLoaded;
    if (ret != KV_OK || IsVersion0() || IsVersion1()) {
      // The new layout does not depend on the bitmap, so its page count is taken from the
      // partition size without the LSWAP_MAX_PAGES limit.
      if (ret == KV_OK && IsVersion1()) pageCount_ = partition_->sectorCount / PageSectors();
      return ret;
    }
    // A larger first page: its last sector ends in the new layout's signature.
    uint8_t sector[KV_SECTOR_SIZE];
    for (const uint32_t bytes : LSWAP_PAGE_SIZES) {
      const uint32_t last = bytes / KV_SECTOR_SIZE - 1;
      if (bytes <= LSWAP_PAGE_BYTES || last >= partition_->sectorCount) continue;
      // An unreadable sector counts as no signature, and the search goes on with the next page
      // size.
      if (kvLogRead(handle_, last, sector, 1) != KV_OK ||
          !SignatureAt(sector, KV_SECTOR_SIZE, LSWAP_SIGNATURE_V1))
        continue;
      // The whole larger page is needed from here on, because its signature and bad-page list can
      // lie past the bytes read so far.
      if ((ret = ReadFirstPage(bytes)) != KV_OK) return ret;
      if (IsVersion1()) pageCount_ = partition_->sectorCount / PageSectors();
      break;
    }
    return KV_OK;
  }
  // Page 0 holds the map itself and is not offered, so marking starts at page 1.
  MarkPages(1, pageCount_, true);
  std::memcpy(pages_->Bytes() + LSWAP_SIGNATURE_OFFSET, LSWAP_SIGNATURE_V0,
              LSWAP_SIGNATURE_SIZE);
  // The changed flag is what makes the next Close write the new page.
  state_ = kLoaded | kChanged;
  return KV_OK;
}

// Replaces the loaded page with one of `pageBytes` bytes. The new page is read into its own map
// first, so a failed allocation or read leaves pages_ and pageBytes_ as they were and still
// matching each other.
KVRET LSWAP_VOLUME::ReadFirstPage(uint32_t pageBytes) {
  STATE_MAP* page = new (std::nothrow) STATE_MAP;
  if (page == nullptr || page->Allocate(pageBytes * 8) != KV_OK) {
    delete page;
    return ERR_NO_MEMORY;
  }
  const KVRET ret = kvLogRead(handle_, 0, page->Bytes(), pageBytes / KV_SECTOR_SIZE);
  if (ret != KV_OK) {
    delete page;
    return ret;
  }
  delete pages_;
  pages_ = page;
  pageBytes_ = pageBytes;
  return KV_OK;
}

// Loads the page and accepts it when it carries either signature. After a refusal the page is
// still held in memory, so the caller has to drop or close it.
KVRET LSWAP_VOLUME::Open() {
  KVRET ret = LoadPageMap(false);
  if (ret == KV_OK && !IsVersion0() && !IsVersion1()) ret = ERR_FAT_BOOT_SECTOR;
  return ret;
}

// Stores the first page at once, whatever state_ says, and leaves the changed flag alone. The
// length follows the page size in use, so a larger first page is written whole.
KVRET LSWAP_VOLUME::WritePage() {
  if (pages_ == nullptr) return ERR_LSWAP_NOT_OPEN;
  return kvLogWrite(handle_, 0, pages_->Bytes(), PageSectors());
}

// Writes the page if it is loaded and changed, then frees everything even when the write fails;
// the result is the caller's one notice that the changes were lost. A second call finds state_ at
// zero and writes nothing.
KVRET LSWAP_VOLUME::Close() {
  KVRET ret = KV_OK;
  if ((state_ & kLoaded) && pages_ != nullptr) {
    if (state_ & kChanged) ret = WritePage();
  }
  delete pages_;
  pages_ = nullptr;
  pageCount_ = 0;
  state_ = 0;
  FreeUsedMap();
  return ret;
}

// The old layout is recognised at the standard page size alone, so a larger first page is never
// taken for a bitmap.
bool LSWAP_VOLUME::IsVersion0() const {
  return pages_ != nullptr && pageBytes_ == LSWAP_PAGE_BYTES &&
         SignatureAt(pages_->Bytes(), pageBytes_, LSWAP_SIGNATURE_V0);
}

bool LSWAP_VOLUME::IsVersion1() const {
  return pages_ != nullptr && SignatureAt(pages_->Bytes(), pageBytes_, LSWAP_SIGNATURE_V1);
}

// Reads a 32-bit header field in the header's own byte order. The version field tells the order:
// if it matches LSWAP_V1_VERSION only after its bytes are reversed, other fields are reversed too.
// Without a page, or for an offset past its end, the result is 0, which callers cannot tell from a
// stored 0.
uint32_t LSWAP_VOLUME::V1Field(uint32_t offset) const {
  if (pages_ == nullptr || offset + 4 > pageBytes_) return 0;
  const uint32_t version = GetLe32(pages_->Bytes() + LSWAP_V1_HEADER_OFFSET);
  const uint32_t value = GetLe32(pages_->Bytes() + offset);
  return version != LSWAP_V1_VERSION && Swap32(version) == LSWAP_V1_VERSION ? Swap32(value)
                                                                            : value;
}

// Writes in the byte order the header already has, so an area made on a machine of the other order
// stays readable there. It does not set the changed flag; that is left to the caller.
void LSWAP_VOLUME::SetV1Field(uint32_t offset, uint32_t value) {
  if (pages_ == nullptr || offset + 4 > pageBytes_) return;
  const uint32_t version = GetLe32(pages_->Bytes() + LSWAP_V1_HEADER_OFFSET);
  if (version != LSWAP_V1_VERSION && Swap32(version) == LSWAP_V1_VERSION) value = Swap32(value);
  uint8_t* p = pages_->Bytes() + offset;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t LSWAP_VOLUME::V1LastPage() const {
  return V1Field(LSWAP_V1_HEADER_OFFSET + offsetof(LSWAP_V1_HEADER, lastPage));
}

uint32_t LSWAP_VOLUME::V1BadPageCount() const {
  return V1Field(LSWAP_V1_HEADER_OFFSET + offsetof(LSWAP_V1_HEADER, badPageCount));
}

// `index` is not compared with the stored count, so callers first limit the count to what the page
// can hold.
uint32_t LSWAP_VOLUME::V1BadPage(uint32_t index) const {
  return V1Field(LSWAP_V1_BAD_PAGES_OFFSET + 4 * index);
}

// Tells whether the header can be relied on for a resize or a check. The last page must lie inside
// the partition: 800 sectors at 8 a page make 100 pages, so 99 is the highest value accepted.
// Listed bad pages must lie from 1 to the last page, since page 0 is the header.
bool LSWAP_VOLUME::V1HeaderSound() const {
  if (!IsVersion1() || partition_ == nullptr) return false;
  const uint32_t last = V1LastPage();
  const uint32_t bad = V1BadPageCount();
  if (V1Field(LSWAP_V1_HEADER_OFFSET) != LSWAP_V1_VERSION || last < 1 ||
      last >= partition_->sectorCount / PageSectors() || bad > LswapV1MaxBadPages(pageBytes_))
    return false;
  for (uint32_t i = 0; i < bad; ++i)
    if (V1BadPage(i) < 1 || V1BadPage(i) > last) return false;
  return true;
}

// Replaces the whole list. The size is checked before anything is touched, so
// ERR_TOO_MANY_BAD_SECTORS leaves the old list intact.
KVRET LSWAP_VOLUME::SetV1BadPages(const std::vector<uint32_t>& pages) {
  if (pages.size() > LswapV1MaxBadPages(pageBytes_)) return ERR_TOO_MANY_BAD_SECTORS;
  // The stored count comes from the disk and may be nonsense, so it is limited before it drives a
  // loop.
  const uint32_t old = std::min(V1BadPageCount(), LswapV1MaxBadPages(pageBytes_));
  // The loop covers the longer of the two lists, so leftovers are zeroed: going from five entries
  // to three writes three pages and clears entries 3 and 4.
  for (uint32_t i = 0; i < std::max<uint32_t>(old, static_cast<uint32_t>(pages.size())); ++i)
    SetV1Field(LSWAP_V1_BAD_PAGES_OFFSET + 4 * i, i < pages.size() ? pages[i] : 0);
  SetV1Field(LSWAP_V1_HEADER_OFFSET + offsetof(LSWAP_V1_HEADER, badPageCount),
             static_cast<uint32_t>(pages.size()));
  return KV_OK;
}

// Sets the last page for an area of `pages` pages and drops listed pages that no longer fall
// inside it. `pages` must be at least 1, as the subtraction would wrap; the resize checks it
// against LSWAP_MIN_PAGES first.
void LSWAP_VOLUME::SetV1Pages(uint32_t pages) {
  const uint32_t last = pages - 1;
  SetV1Field(LSWAP_V1_HEADER_OFFSET + offsetof(LSWAP_V1_HEADER, lastPage), last);
  std::vector<uint32_t> kept;
  const uint32_t bad = std::min(V1BadPageCount(), LswapV1MaxBadPages(pageBytes_));
  for (uint32_t i = 0; i < bad; ++i)
    if (V1BadPage(i) >= 1 && V1BadPage(i) <= last) kept.push_back(V1BadPage(i));
  SetV1BadPages(kept);   // fewer than before: it fits
}

const uint8_t* LSWAP_VOLUME::Page() const { return pages_ != nullptr ? pages_->Bytes() : nullptr; }

bool LSWAP_VOLUME::IsUsable(uint32_t page) const {
  return pages_ != nullptr && page < LSWAP_MAX_PAGES && pages_->IsSet(page);
}

// Sets or clears the bits from `first` up to but not including `end`. The range is trimmed to
// leave out page 0 and whatever lies past the map, so a call for page 0 alone, or with an empty
// range, changes nothing.
void LSWAP_VOLUME::MarkPages(uint32_t first, uint32_t end, bool usable) {
  if (pages_ == nullptr) return;
  if (first < 1) first = 1;
  if (end > LSWAP_MAX_PAGES) end = LSWAP_MAX_PAGES;
  if (first >= end) return;
  if (usable) pages_->SetRange(first, end - first);
  else pages_->ClearRange(first, end - first);
}

// Takes sectors relative to the partition and puts their pages out of use. One bad sector costs
// its whole page: at 8 sectors a page, sector 25 takes out page 3.
KVRET LSWAP_VOLUME::AddBadSectors(BAD_SECT_LIST* sectors) {
  if (!IsLoaded()) return ERR_LSWAP_NOT_OPEN;
  if (sectors == nullptr) return KV_OK;
  if (IsVersion1()) {
    // The pages of the area not listed yet join the list in order; page 0 is never listed.
    const uint32_t last = V1LastPage();
    std::vector<uint32_t> pages;
    const uint32_t bad = std::min(V1BadPageCount(), LswapV1MaxBadPages(pageBytes_));
    for (uint32_t i = 0; i < bad; ++i) pages.push_back(V1BadPage(i));
    const size_t before = pages.size();
    for (int32_t i = 0; i < sectors->Count(); ++i) {
      const uint32_t page = (*sectors)[i] / PageSectors();
      if (page >= 1 && page <= last) pages.push_back(page);
    }
    // No sector fell on a page of the area, so the page is not flagged and will not be rewritten.
    if (pages.size() == before) return KV_OK;
    std::sort(pages.begin(), pages.end());
    // Several bad sectors may share a page, and a page may be listed already, so repeats are
    // removed before the list is measured against its limit.
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    KVRET ret = SetV1BadPages(pages);
    if (ret == KV_OK) state_ |= kChanged;
    return ret;
  }
  bool any = false;
  for (int32_t i = 0; i < sectors->Count(); ++i)
    if ((*sectors)[i] < LSWAP_FULL_MAP_SECTORS) any = true;
  // Sectors past the reach of the map need no mark, and this returns before the layout is even
  // looked at.
  if (!any) return KV_OK;
  if (!IsVersion0()) return ERR_FAT_BOOT_SECTOR;   // its bits are not a page map
  for (int32_t i = 0; i < sectors->Count(); ++i) {
    const uint32_t sector = (*sectors)[i];
    if (sector >= LSWAP_FULL_MAP_SECTORS) continue;
    const uint32_t page = sector / LSWAP_SECTORS_PER_PAGE;
    MarkPages(page, page + 1, false);
  }
  state_ |= kChanged;
  return KV_OK;
}

// Puts all pages of the area back into use, including those marked by whoever made it. In the old
// layout, bits from the page count up are cleared as well, which is the state lswapCheckFs
// demands.
KVRET LSWAP_VOLUME::ClearBadSectors() {
  if (!IsLoaded()) return ERR_LSWAP_NOT_OPEN;
  if (IsVersion1()) {
    if (V1BadPageCount() == 0) return KV_OK;
    SetV1BadPages({});
    state_ |= kChanged;
    return KV_OK;
  }
  if (!IsVersion0()) return ERR_FAT_BOOT_SECTOR;
  MarkPages(1, pageCount_, true);
  MarkPages(pageCount_, LSWAP_MAX_PAGES, false);
  state_ |= kChanged;
  return KV_OK;
}

KVRET LSWAP_VOLUME::ReplaceBadSectors(BAD_SECT_LIST* absoluteSectors) {
  if (!IsLoaded()) return ERR_LSWAP_NOT_OPEN;
  if (partition_ == nullptr) return ERR_VOLUME_IN_USE;
  BAD_SECT_LIST relative;
  const uint64_t first = partition_->firstSector;
  const uint64_t end = first + partition_->sectorCount;
  if (absoluteSectors != nullptr) {
    for (int32_t i = 0; i < absoluteSectors->Count(); ++i) {
      const uint32_t sector = (*absoluteSectors)[i];
      // Sectors outside the partition are skipped. With a partition starting at sector 1000,
      // absolute sector 1024 becomes 24, which is page 3 at 8 sectors a page.
      if (!InRange(sector, first, end)) continue;
      KVRET ret = relative.Add(static_cast<uint32_t>(sector - first));
      if (ret != KV_OK) return ret;
    }
  }
  // The pages the area already keeps out of use stay so (mkswap's list, a format's test):
  // the bad sectors of the new place only join them, and a place without any leaves the first
  // page as it came.
  return AddBadSectors(&relative);
}

KVRET LSWAP_VOLUME::GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount,
                               uint32_t, uint32_t* extraUnitCount) {
  if (map == nullptr || unitSectors == nullptr || unitCount == nullptr) return ERR_BAD_POINTER;
  *map = nullptr;
  if (!IsLoaded()) return ERR_LSWAP_NOT_OPEN;
  // The map belongs to the volume: the next call or Close frees it, so the caller must not keep
  // the pointer beyond that.
  FreeUsedMap();
  STATE_MAP* used = new (std::nothrow) STATE_MAP;
  if (used == nullptr || used->Allocate(pageCount_) != KV_OK) {
    delete used;
    return ERR_NO_MEMORY;
  }
  // Page 0 is the one unit marked used, because what lies in the other pages is swapped-out memory
  // and need not be carried over by a move or copy.
  used->Set(0);
  usedMap_ = used;
  *map = used;
  *unitSectors = PageSectors();
  *unitCount = pageCount_;
  if (extraUnitCount != nullptr) *extraUnitCount = 1;
  return KV_OK;
}

// Checks that the area can live at the target, then returns the same map as GetUsedMap.
// `targetBad` holds absolute sectors and may grow here by bad sectors found in the overlap.
// Without a list or a target the checks are skipped.
KVRET LSWAP_VOLUME::GetUsedMapForTarget(STATE_MAP** map, BAD_SECT_LIST* targetBad,
                                        KVPARTITION* target, uint32_t* unitSectors,
                                        uint32_t* unitCount) {
  if (map != nullptr) *map = nullptr;
  if (partition_ == nullptr) return ERR_VOLUME_IN_USE;
  if (!IsLoaded()) return ERR_LSWAP_NOT_OPEN;
  if (targetBad != nullptr && target != nullptr) {
    const uint64_t ownFirst = partition_->firstSector;
    const uint64_t ownEnd = ownFirst + partition_->sectorCount;
    const uint64_t targetFirst = target->firstSector;
    const uint64_t targetEnd = targetFirst + target->sectorCount;
    // With the volume at sectors 1000 to 1999 and the target at 1500 to 2499, the overlap is 1500
    // to 1999: 500 sectors tested from relative sector 500.
    const uint64_t low = std::max(ownFirst, targetFirst);
    const uint64_t high = std::min(ownEnd, targetEnd);
    if (target->disk == partition_->disk && low < high) {
      // The overlap, read through this volume's own handle.
      BAD_SECT_LIST found;
      KVRET ret = found.TestSectors(handle_, static_cast<uint32_t>(low - ownFirst),
                                    static_cast<uint32_t>(high - low),
                                    CAPTION_CHECKING_BAD_SECTORS, BAD_SECTOR_NO_LIMIT);
      // The test reports sectors relative to this volume, while the target's list is absolute, so
      // the start is added before merging.
      for (int32_t i = 0; i < found.Count(); ++i)
        found.Sectors()[i] += static_cast<uint32_t>(ownFirst);
      if (ret == KV_OK) ret = targetBad->Merge(&found);
      if (ret != KV_OK) return ret;
    }
    // Page 0 must land on good sectors, and a new-layout area's list must hold the pages
    // of the rest beside those it lists already.
    std::vector<uint32_t> pages;
    if (IsVersion1()) {
      const uint32_t listed = std::min(V1BadPageCount(), LswapV1MaxBadPages(pageBytes_));
      for (uint32_t i = 0; i < listed; ++i) pages.push_back(V1BadPage(i));
    }
    for (int32_t i = 0; i < targetBad->Count(); ++i) {
      const uint32_t sector = (*targetBad)[i];
      if (!InRange(sector, targetFirst, targetEnd)) continue;
      // Pages are counted from the target's start, since that is where page 0 will be after the
      // move.
      const uint32_t page = (sector - static_cast<uint32_t>(targetFirst)) / PageSectors();
      if (page == 0) return ERR_BAD_SECTOR_IN_AREA;
      if (IsVersion1() && page <= V1LastPage()) pages.push_back(page);
    }
    // Repeats are removed first, so a page that is both listed and bad at the target takes one
    // place in the list. In the old layout `pages` is empty and the limit cannot be hit.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    if (pages.size() > LswapV1MaxBadPages(pageBytes_)) return ERR_TOO_MANY_BAD_SECTORS;
  }
  return GetUsedMap(map, unitSectors, unitCount, USED_MAP_MODE_TARGET, nullptr);
}

// Works out the figures from the loaded page: the new layout gives its own page and bad counts,
// while in the old one clear bits from page 1 up to the page count are the bad pages.
KVRET LSWAP_VOLUME::GetInfo(PARTITION_INFO* info) {
  if (info == nullptr || partition_ == nullptr) return ERR_BAD_ARGUMENT;
  if (!IsLoaded()) return ERR_LSWAP_NOT_OPEN;
  FillPositionInfo(partition_, info);
  const uint32_t size = partition_->sectorCount;
  uint32_t pages = pageCount_;
  uint32_t badPages = 0;
  if (IsVersion1()) {
    pages = V1LastPage() + 1;
    badPages = V1BadPageCount();
  } else if (pageCount_ > 1) {
    badPages = pages_->CountClear(1, pageCount_ - 1, pageCount_);
  }
  const uint32_t used = PageSectors();
  // The product is 64-bit because a damaged header may give a huge bad-page count; the figures are
  // then limited to the partition size.
  const uint64_t bad = uint64_t{badPages} * used;
  PARTITION_INFO_SWAP& swap = info->swap;
  swap.usedSectors = used;
  swap.badSectors = static_cast<uint32_t>(std::min<uint64_t>(bad, size));
  // For 8000 sectors, 8 a page and 3 bad pages, 8 are used, 24 bad and 7968 free. When used and
  // bad together reach the size, free is 0 instead of wrapping.
  swap.freeSectors = size > used + bad ? static_cast<uint32_t>(size - used - bad) : 0;
  swap.totalSectors = size;
  swap.pages = pages;
  swap.badPages = badPages;
  return KV_OK;
}

// ---- Entries -------------------------------------------------------------------------------

KVRET lswapCheckFs(KVPARTITION* partition, PARTITION_INFO* info) {
  PROGRESS level(PROGRESS_CAN_CANCEL);
  level.Update(kCheckAfterOpen, 0);
  LSWAP_VOLUME* volume = nullptr;
  KVRET ret = OpenSwap(partition, false, &volume);
  if (ret == KV_OK) {
    if (volume->IsVersion1()) {
      // A new-layout area: its header must describe an area inside the partition.
      if (!volume->V1HeaderSound()) ret = ERR_FAT_BOOT_SECTOR;
    } else if (!volume->IsVersion0() || volume->IsUsable(0)) {
      ret = ERR_FAT_BOOT_SECTOR;
    } else {
      level.Update(kCheckAfterSignature, 0);
      // Bits past the last page must be clear, or the system would swap to pages beyond the
      // partition. For a partition that fills the map the loop has nothing to look at.
      for (uint32_t page = volume->PageCount(); page < LSWAP_MAX_PAGES; ++page)
        if (volume->IsUsable(page)) {
          ret = ERR_FAT_BOOT_SECTOR;
          break;
        }
    }
    if (ret == KV_OK && info != nullptr) ret = volume->GetInfo(info);
    volume->DropChanges();
    delete volume;
  }
  if (ret == KV_OK) ret = level.Update(kDone, 0);
  if (ret == KV_OK) ret = level.Finish();
  return ret;
}

KVRET GetLswapInfo(KVPARTITION* partition, PARTITION_INFO* info) {
  if (info == nullptr) return ERR_BAD_ARGUMENT;
  LSWAP_VOLUME* volume = nullptr;
  KVRET ret = OpenSwap(partition, false, &volume);
  if (ret != KV_OK) return ret;
  ret = volume->GetInfo(info);
  volume->DropChanges();
  delete volume;
  return ret;
}

KVRET lswapGetFreeSectors(KVPARTITION* partition, uint32_t* freeSectors) {
  if (partition == nullptr || freeSectors == nullptr) return ERR_BAD_ARGUMENT;
  uint32_t used = LSWAP_SECTORS_PER_PAGE;
  // The result is ignored on purpose of the default above: an area that cannot be opened is
  // counted with a standard first page, and the call still succeeds.
  ReadLayout(partition, &used);
  *freeSectors = partition->sectorCount > used ? partition->sectorCount - used : 0;
  partition->fileCount = 0;
  return KV_OK;
}

// Anything not recognised as the new layout gives true, including a partition that cannot be read
// or holds no swap area.
bool lswapHasPageMap(KVPARTITION* partition) { return !ReadLayout(partition, nullptr); }

// Makes an old-layout area. The unnamed parameter is ignored. Without `badSectorTest` just the
// first page's sectors are tested.
KVRET lswapFormat(KVPARTITION* partition, uint32_t, uint32_t badSectorTest) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  if (partition->sectorCount < LSWAP_MIN_SECTORS) return ERR_PARTITION_TOO_SMALL;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  LSWAP_VOLUME* volume = nullptr;
  KVRET ret = OpenSwap(partition, true, &volume);
  if (ret != KV_OK) return ret;
  ret = level.Update(kWorkStart, 0);
  if (ret == KV_OK) {
    level.SetRange(kWorkStart, kWorkEnd);
    ret = TestAndMark(volume, 0,
                      badSectorTest ? partition->sectorCount : LSWAP_SECTORS_PER_PAGE);
  }
  // Closing here instead of in the destructor gives the write's result. After an error or a cancel
  // the new page is dropped, so the partition keeps its former contents.
  if (ret == KV_OK) ret = volume->Close();
  else volume->DropChanges();
  // Old signatures go only after the new page is stored, so a failed format does not damage the
  // area that was there.
  if (ret == KV_OK) ret = ClearLargerSignatures(volume, partition);
  delete volume;
  if (ret == KV_OK) ret = level.Update(kDone, 0);
  if (ret == KV_OK) ret = level.Finish();
  return ret;
}

namespace {

// The new layout: the header names the new last page.  Growing, the entry first (with the
// added sectors tested when asked); shrinking, the header first: no interruption leaves a
// header naming pages past the partition.  A failure puts the entry back and writes nothing.
KVRET ResizeVersion1(LSWAP_VOLUME* volume, KVPARTITION* partition, uint32_t newSectors,
                     uint32_t options) {
  const uint32_t oldSectors = partition->sectorCount;
  const uint32_t pages = newSectors / volume->PageSectors();
  if (pages < LSWAP_MIN_PAGES) return ERR_PARTITION_TOO_SMALL;
  if (!volume->V1HeaderSound()) return ERR_FAT_BOOT_SECTOR;
  // The direction is judged by the header's last page, not by the sector count, because an area
  // may use less than its partition.
  if (pages - 1 > volume->V1LastPage()) {
    KVRET ret = kvSetPartitionSize(partition, newSectors);
    if (ret != KV_OK) return ret;
    // The new last page is set before the test, because AddBadSectors ignores pages past the last
    // page and would lose the bad ones just found.
    volume->SetV1Pages(pages);
    if (options & 1) ret = TestAndMark(volume, oldSectors, newSectors - oldSectors);
    if (ret == KV_OK) ret = volume->WritePage();
    if (ret != KV_OK) kvSetPartitionSize(partition, oldSectors);
    return ret;
  }
  // SetV1Pages edits the page in place and may drop bad-list entries, so the copy is the one way
  // back if the partition entry cannot be changed.
  std::vector<uint8_t> before(volume->Page(), volume->Page() + volume->PageBytes());
  volume->SetV1Pages(pages);
  KVRET ret = volume->WritePage();
  if (ret == KV_OK) {
    ret = kvSetPartitionSize(partition, newSectors);
    if (ret != KV_OK) kvLogWrite(volume->Handle(), 0, before.data(), volume->PageSectors());
  }
  return ret;
}

}  // namespace

KVRET lswapResize(KVPARTITION* partition, uint32_t newSectors, uint32_t options) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  if (newSectors < LSWAP_MIN_SECTORS) return ERR_PARTITION_TOO_SMALL;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  LSWAP_VOLUME* volume = nullptr;
  KVRET ret = OpenSwap(partition, false, &volume);
  if (ret != KV_OK) return ret;
  if (ret == KV_OK) ret = level.Update(kWorkStart, 0);
  if (ret == KV_OK) level.SetRange(kWorkStart, kWorkEnd);
  // The old size and page count are kept now, as both are needed after the entry and the volume
  // have taken the new values.
  const uint32_t oldSectors = partition->sectorCount;
  const uint32_t oldPages = volume->PageCount();
  const uint32_t newPages = LswapPageCount(newSectors);
  if (ret == KV_OK && volume->IsVersion1()) {
    ret = ResizeVersion1(volume, partition, newSectors, options);
  } else if (ret == KV_OK && !volume->IsVersion0()) {
    ret = ERR_FAT_BOOT_SECTOR;
  } else if (ret == KV_OK && oldPages < newPages) {
    // Growing: the entry first, then page 0 offers the new pages; an interruption between the
    // two leaves a header that offers fewer pages than the partition has.  A failure puts the
    // entry back.
    ret = kvSetPartitionSize(partition, newSectors);
    if (ret == KV_OK) {
      volume->SetPageCount(newPages);
      // The new pages are offered before the test marks bad ones; the other way round this call
      // would make those bad pages usable again.
      volume->MarkPages(oldPages, newPages, true);
      if (options & 1) ret = TestAndMark(volume, oldSectors, newSectors - oldSectors);
      volume->MarkChanged();
      // Close stores the page here so that its result can still undo the change of the entry.
      if (ret == KV_OK) ret = volume->Close();
      if (ret != KV_OK) kvSetPartitionSize(partition, oldSectors);
    }
  } else if (ret == KV_OK) {
    // Shrinking: page 0 stops offering the cut pages before the entry shrinks, so that no
    // interruption leaves a header offering pages beyond the partition.
    std::vector<uint8_t> before(volume->Page(), volume->Page() + LSWAP_PAGE_BYTES);
    // This branch also serves a resize that leaves the page count alone, for example between two
    // sizes past the full map. The range to clear is then empty and the page is written back
    // unchanged.
    volume->SetPageCount(newPages);
    volume->MarkPages(newPages, oldPages, false);
    ret = volume->WritePage();
    if (ret == KV_OK) {
      ret = kvSetPartitionSize(partition, newSectors);
      if (ret != KV_OK) kvLogWrite(volume->Handle(), 0, before.data(), LSWAP_SECTORS_PER_PAGE);
    }
  }
  // The page has been stored by now or must not be, so nothing is left for the destructor to
  // write.
  volume->DropChanges();
  delete volume;
  if (ret == KV_OK) ret = level.Update(kDone, 0);
  if (ret == KV_OK) ret = level.Finish();
  return ret;
}
