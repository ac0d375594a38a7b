// LSWAP_VOLUME and the Linux swap entries of the engine: check, figures, format, resize.
#include "engine/ext2/lswap.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/badsect.h"
#include "engine/ext2/lswap_ondisk.h"
#include "engine/fat/fatformat.h"
#include "engine/fat/kvfat.h"
#include "engine/fs_services.h"
#include "engine/kvapi.h"
#include "engine/kvlib2.h"
#include "engine/kvtable.h"
#include "engine/progress.h"
#include "engine/state_map.h"

namespace {

constexpr uint32_t kCheckAfterOpen = 30;
constexpr uint32_t kCheckAfterSignature = 70;
constexpr uint32_t kWorkStart = 10;
constexpr uint32_t kWorkEnd = 90;
constexpr uint32_t kDone = 100;

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

const LSWAP_V1_HEADER* V1Header(const uint8_t* page) {
  return reinterpret_cast<const LSWAP_V1_HEADER*>(page + LSWAP_V1_HEADER_OFFSET);
}

// A new-layout header that describes an area inside the partition.
bool V1HeaderSound(const uint8_t* page, uint32_t sectors) {
  const LSWAP_V1_HEADER* h = V1Header(page);
  const uint64_t pages = sectors / LSWAP_SECTORS_PER_PAGE;
  return Le32(h->version) == LSWAP_V1_VERSION && Le32(h->lastPage) >= 1 &&
         Le32(h->lastPage) < pages && Le32(h->badPageCount) <= LSWAP_V1_MAX_BAD_PAGES;
}

bool InRange(uint32_t sector, uint64_t low, uint64_t high) { return sector >= low && sector < high; }

// A volume of the record, opened (page 0 read) or made anew; null with the code on failure.
KVRET OpenSwap(KVPARTITION* partition, bool create, LSWAP_VOLUME** volume) {
  *volume = nullptr;
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  LSWAP_VOLUME* v = new (std::nothrow) LSWAP_VOLUME(partition);
  if (v == nullptr) return ERR_NO_MEMORY;
  KVRET ret = create ? v->LoadPageMap(true) : v->Open();
  if (ret != KV_OK) {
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
  if (ret == KV_OK) ret = volume->AddBadSectors(bad);
  delete bad;
  return ret;
}

}  // namespace

uint32_t LswapPageCount(uint32_t sectors) {
  return sectors < LSWAP_FULL_MAP_SECTORS + 1 ? sectors / LSWAP_SECTORS_PER_PAGE
                                              : LSWAP_MAX_PAGES;
}

// ---- LSWAP_VOLUME --------------------------------------------------------------------------

LSWAP_VOLUME::LSWAP_VOLUME(KVPARTITION* partition) : VOLUME_BASE(partition) {}

LSWAP_VOLUME::~LSWAP_VOLUME() { Close(); }

KVRET LSWAP_VOLUME::LoadPageMap(bool create) {
  if (!valid_ || partition_ == nullptr) return ERR_VOLUME_IN_USE;
  if (pages_ != nullptr) Close();
  if (partition_->volume == nullptr) partition_->volume = this;
  pages_ = new (std::nothrow) STATE_MAP;
  if (pages_ == nullptr || pages_->Allocate(LSWAP_MAP_BITS) != KV_OK) {
    Close();
    return ERR_NO_MEMORY;
  }
  pageCount_ = LswapPageCount(partition_->sectorCount);
  if (!create) {
    KVRET ret = kvLogRead(handle_, 0, pages_->Bytes(), LSWAP_SECTORS_PER_PAGE);
    state_ = kLoaded;
    return ret;
  }
  MarkPages(1, pageCount_, true);
  std::memcpy(pages_->Bytes() + LSWAP_SIGNATURE_OFFSET, LSWAP_SIGNATURE_V0,
              LSWAP_SIGNATURE_SIZE);
  state_ = kLoaded | kChanged;
  return KV_OK;
}

KVRET LSWAP_VOLUME::Open() {
  KVRET ret = LoadPageMap(false);
  if (ret == KV_OK && !IsVersion0() && !IsVersion1()) ret = ERR_FAT_BOOT_SECTOR;
  return ret;
}

KVRET LSWAP_VOLUME::WritePage() {
  if (pages_ == nullptr) return ERR_LSWAP_NOT_OPEN;
  return kvLogWrite(handle_, 0, pages_->Bytes(), LSWAP_SECTORS_PER_PAGE);
}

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

bool LSWAP_VOLUME::IsVersion0() const {
  return pages_ != nullptr && std::memcmp(pages_->Bytes() + LSWAP_SIGNATURE_OFFSET,
                                          LSWAP_SIGNATURE_V0, LSWAP_SIGNATURE_SIZE) == 0;
}

bool LSWAP_VOLUME::IsVersion1() const {
  return pages_ != nullptr && std::memcmp(pages_->Bytes() + LSWAP_SIGNATURE_OFFSET,
                                          LSWAP_SIGNATURE_V1, LSWAP_SIGNATURE_SIZE) == 0;
}

const uint8_t* LSWAP_VOLUME::Page() const { return pages_ != nullptr ? pages_->Bytes() : nullptr; }

bool LSWAP_VOLUME::IsUsable(uint32_t page) const {
  return pages_ != nullptr && page < LSWAP_MAX_PAGES && pages_->IsSet(page);
}

void LSWAP_VOLUME::MarkPages(uint32_t first, uint32_t end, bool usable) {
  if (pages_ == nullptr) return;
  if (first < 1) first = 1;
  if (end > LSWAP_MAX_PAGES) end = LSWAP_MAX_PAGES;
  if (first >= end) return;
  if (usable) pages_->SetRange(first, end - first);
  else pages_->ClearRange(first, end - first);
}

KVRET LSWAP_VOLUME::AddBadSectors(BAD_SECT_LIST* sectors) {
  if (!IsLoaded()) return ERR_LSWAP_NOT_OPEN;
  if (sectors == nullptr) return KV_OK;
  bool any = false;
  for (int32_t i = 0; i < sectors->Count(); ++i)
    if ((*sectors)[i] < LSWAP_FULL_MAP_SECTORS) any = true;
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

KVRET LSWAP_VOLUME::ClearBadSectors() {
  if (!IsLoaded()) return ERR_LSWAP_NOT_OPEN;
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
      if (!InRange(sector, first, end)) continue;
      KVRET ret = relative.Add(static_cast<uint32_t>(sector - first));
      if (ret != KV_OK) return ret;
    }
  }
  // A new-layout area keeps its own header; with no bad sector inside there is nothing to do.
  if (!IsVersion0()) return relative.Count() == 0 ? KV_OK : ERR_FAT_BOOT_SECTOR;
  // After a move the record may still span the old and the new place; the area is as large
  // as the partition was before.
  const uint32_t saved = partition_->saved.sectorCount;
  pageCount_ = LswapPageCount(saved != 0 ? std::min(saved, partition_->sectorCount)
                                         : partition_->sectorCount);
  KVRET ret = ClearBadSectors();
  if (ret == KV_OK) ret = AddBadSectors(&relative);
  return ret;
}

KVRET LSWAP_VOLUME::GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount,
                               uint32_t, uint32_t* extraUnitCount) {
  if (map == nullptr || unitSectors == nullptr || unitCount == nullptr) return ERR_BAD_POINTER;
  *map = nullptr;
  if (!IsLoaded()) return ERR_LSWAP_NOT_OPEN;
  FreeUsedMap();
  STATE_MAP* used = new (std::nothrow) STATE_MAP;
  if (used == nullptr || used->Allocate(pageCount_) != KV_OK) {
    delete used;
    return ERR_NO_MEMORY;
  }
  used->Set(0);
  usedMap_ = used;
  *map = used;
  *unitSectors = LSWAP_SECTORS_PER_PAGE;
  *unitCount = pageCount_;
  if (extraUnitCount != nullptr) *extraUnitCount = 1;
  return KV_OK;
}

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
    const uint64_t low = std::max(ownFirst, targetFirst);
    const uint64_t high = std::min(ownEnd, targetEnd);
    if (target->disk == partition_->disk && low < high) {
      // The overlap, read through this volume's own handle.
      BAD_SECT_LIST found;
      KVRET ret = found.TestSectors(handle_, static_cast<uint32_t>(low - ownFirst),
                                    static_cast<uint32_t>(high - low),
                                    CAPTION_CHECKING_BAD_SECTORS, BAD_SECTOR_NO_LIMIT);
      for (int32_t i = 0; i < found.Count(); ++i)
        found.Sectors()[i] += static_cast<uint32_t>(ownFirst);
      if (ret == KV_OK) ret = targetBad->Merge(&found);
      if (ret != KV_OK) return ret;
    }
    // Page 0 must land on good sectors; a new-layout area cannot take any bad page.
    for (int32_t i = 0; i < targetBad->Count(); ++i) {
      const uint32_t sector = (*targetBad)[i];
      if (!InRange(sector, targetFirst, targetEnd)) continue;
      if (sector - targetFirst < LSWAP_SECTORS_PER_PAGE) return ERR_BAD_SECTOR_IN_AREA;
      if (!IsVersion0()) return ERR_FAT_BOOT_SECTOR;
    }
  }
  return GetUsedMap(map, unitSectors, unitCount, USED_MAP_MODE_TARGET, nullptr);
}

KVRET LSWAP_VOLUME::GetInfo(PARTITION_INFO* info) {
  if (info == nullptr || partition_ == nullptr) return ERR_BAD_ARGUMENT;
  if (!IsLoaded()) return ERR_LSWAP_NOT_OPEN;
  FillPositionInfo(partition_, info);
  const uint32_t size = partition_->sectorCount;
  uint32_t pages = pageCount_;
  uint32_t badPages = 0;
  if (IsVersion1()) {
    pages = Le32(V1Header(Page())->lastPage) + 1;
    badPages = Le32(V1Header(Page())->badPageCount);
  } else if (pageCount_ > 1) {
    badPages = pages_->CountClear(1, pageCount_ - 1, pageCount_);
  }
  const uint32_t bad = badPages * LSWAP_SECTORS_PER_PAGE;
  PARTITION_INFO_SWAP& swap = info->swap;
  swap.usedSectors = LSWAP_SECTORS_PER_PAGE;
  swap.badSectors = bad;
  swap.freeSectors = size > LSWAP_SECTORS_PER_PAGE + bad ? size - LSWAP_SECTORS_PER_PAGE - bad : 0;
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
      if (!V1HeaderSound(volume->Page(), partition->sectorCount)) ret = ERR_FAT_BOOT_SECTOR;
    } else if (!volume->IsVersion0() || volume->IsUsable(0)) {
      ret = ERR_FAT_BOOT_SECTOR;
    } else {
      level.Update(kCheckAfterSignature, 0);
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
  *freeSectors = partition->sectorCount > LSWAP_SECTORS_PER_PAGE
                     ? partition->sectorCount - LSWAP_SECTORS_PER_PAGE
                     : 0;
  partition->fileCount = 0;
  return KV_OK;
}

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
  if (ret == KV_OK) ret = volume->Close();
  else volume->DropChanges();
  delete volume;
  if (ret == KV_OK) ret = level.Update(kDone, 0);
  if (ret == KV_OK) ret = level.Finish();
  return ret;
}

KVRET lswapResize(KVPARTITION* partition, uint32_t newSectors, uint32_t options) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  if (newSectors < LSWAP_MIN_SECTORS) return ERR_PARTITION_TOO_SMALL;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  LSWAP_VOLUME* volume = nullptr;
  KVRET ret = OpenSwap(partition, false, &volume);
  if (ret != KV_OK) return ret;
  // Only the old layout's page bits can be rewritten.
  if (!volume->IsVersion0()) ret = ERR_FAT_BOOT_SECTOR;
  if (ret == KV_OK) ret = level.Update(kWorkStart, 0);
  if (ret == KV_OK) level.SetRange(kWorkStart, kWorkEnd);
  const uint32_t oldSectors = partition->sectorCount;
  const uint32_t oldPages = volume->PageCount();
  const uint32_t newPages = LswapPageCount(newSectors);
  if (ret == KV_OK && oldPages < newPages) {
    // Growing: the entry first, then page 0 offers the new pages; an interruption between the
    // two leaves a header that offers fewer pages than the partition has.
    ret = kvSetPartitionSize(partition, newSectors);
    if (ret == KV_OK) {
      volume->SetPageCount(newPages);
      volume->MarkPages(oldPages, newPages, true);
      if (options & 1) ret = TestAndMark(volume, oldSectors, newSectors - oldSectors);
      volume->MarkChanged();
      if (ret == KV_OK) ret = volume->Close();
    }
  } else if (ret == KV_OK) {
    // Shrinking: page 0 stops offering the cut pages before the entry shrinks, so that no
    // interruption leaves a header offering pages beyond the partition.
    std::vector<uint8_t> before(volume->Page(), volume->Page() + LSWAP_PAGE_BYTES);
    volume->SetPageCount(newPages);
    volume->MarkPages(newPages, oldPages, false);
    ret = volume->WritePage();
    if (ret == KV_OK) {
      ret = kvSetPartitionSize(partition, newSectors);
      if (ret != KV_OK) kvLogWrite(volume->Handle(), 0, before.data(), LSWAP_SECTORS_PER_PAGE);
    }
  }
  volume->DropChanges();
  delete volume;
  if (ret == KV_OK) ret = level.Update(kDone, 0);
  if (ret == KV_OK) ret = level.Finish();
  return ret;
}
