// The Linux swap volume (file-system class 12).  The engine writes the old swap layout: page 0
// (sectors 0-7) is a bitmap of the usable pages ending in "SWAP-SPACE"; page 0 itself is never
// usable, and a partition of S sectors has min(S / 8, 32688) pages.
//
// Areas of the new layout ("SWAPSPACE2", what mkswap writes today, with pages of 4096 to
// 65536 bytes) are recognised and kept in their layout: moves and copies carry the first page
// unchanged, a check looks at the header, a resize writes the header's last page, bad sectors
// go into its bad-page list, and a format replaces the area with one of the old layout.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/ext2/lswap_ondisk.h"
#include "engine/kvcodes.h"
#include "engine/kvlib2.h"
#include "engine/volume.h"

class STATE_MAP;
struct PARTITION_INFO;

// "Partition is too small; can not format"
constexpr KVRET ERR_PARTITION_TOO_SMALL = 1048;
// "Not enough memory to complete the operation. No changes were made."
constexpr KVRET ERR_NO_MEMORY_NO_CHANGE = 9;
// An operation on a swap volume whose page map is not loaded.
constexpr KVRET ERR_LSWAP_NOT_OPEN = 725;

// The page count of a swap partition of `sectors` sectors.
uint32_t LswapPageCount(uint32_t sectors);

class LSWAP_VOLUME : public VOLUME_BASE {
 public:
  explicit LSWAP_VOLUME(KVPARTITION* partition);
  ~LSWAP_VOLUME() override;

  // Reads page 0 (or, with `create`, makes a new page of the old layout: pages 1 to count - 1
  // usable, marked changed so that Close writes it).  A first page without a signature at
  // 4086 is looked for at the larger page sizes of the new layout.
  KVRET LoadPageMap(bool create);

  // LoadPageMap; a first page with neither signature is not a swap area (102).
  KVRET Open() override;
  // Writes page 0 when it changed, then forgets it.
  KVRET Close() override;
  KVRET AddBadSectors(BAD_SECT_LIST* sectors) override;
  KVRET ClearBadSectors() override;
  // One unit per page; only page 0 holds data.
  KVRET GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount, uint32_t mode,
                   uint32_t* extraUnitCount) override;
  // The map above; every sector where the target overlaps this area is surface-tested first
  // (nobody else tests there) and the bad ones join `targetBad` (absolute sectors).
  KVRET GetUsedMapForTarget(STATE_MAP** map, BAD_SECT_LIST* targetBad, KVPARTITION* target,
                            uint32_t* unitSectors, uint32_t* unitCount) override;
  // The bad sectors of the area's new place (absolute sectors) join the pages it keeps out
  // of use already; none found leaves the first page as it was.
  KVRET ReplaceBadSectors(BAD_SECT_LIST* absoluteSectors) override;
  KVRET SetHiddenSectors() override { return KV_OK; }
  KVRET SetSerialNumber(uint32_t) override { return KV_OK; }
  KVRET SetGeometry(int16_t, int16_t) override { return KV_OK; }

  // The position part and the swap figures.
  KVRET GetInfo(PARTITION_INFO* info);

  bool IsLoaded() const { return (state_ & kLoaded) != 0; }
  // Page 0 holds the new layout ("SWAPSPACE2").
  bool IsVersion1() const;
  // Page 0 holds the old layout's signature.
  bool IsVersion0() const;
  // The bytes and sectors of a page (of page 0).
  uint32_t PageBytes() const { return pageBytes_; }
  uint32_t PageSectors() const { return pageBytes_ / KV_SECTOR_SIZE; }
  // The pages of the partition (the old layout: those its map describes).
  uint32_t PageCount() const { return pageCount_; }
  void SetPageCount(uint32_t pages) { pageCount_ = pages; }
  // Page `page` is marked usable.
  bool IsUsable(uint32_t page) const;
  // Marks pages [first, end) usable or unusable (never page 0, never past the map).
  void MarkPages(uint32_t first, uint32_t end, bool usable);
  // The page as it is in memory (LSWAP_PAGE_BYTES).
  const uint8_t* Page() const;
  void MarkChanged() { state_ |= kChanged; }
  // Close will not write (a failed operation leaves the disk as it was).
  void DropChanges() { state_ &= ~kChanged; }
  // Writes page 0 now (the map stays loaded and unchanged).
  KVRET WritePage();

  // The new layout's header, in the byte order it was written in (the one that makes its
  // version 1).
  uint32_t V1Field(uint32_t offset) const;
  void SetV1Field(uint32_t offset, uint32_t value);
  uint32_t V1LastPage() const;
  uint32_t V1BadPageCount() const;
  uint32_t V1BadPage(uint32_t index) const;
  // The header describes an area of at least one page after page 0 inside the partition, with
  // a bad-page list that fits and names only pages of the area.
  bool V1HeaderSound() const;
  // The area ends at `pages` pages (page 0 included): the header's last page, and the bad
  // pages past it dropped from the list.
  void SetV1Pages(uint32_t pages);

 private:
  static constexpr uint32_t kLoaded = 1;
  static constexpr uint32_t kChanged = 2;

  // Makes the map hold a first page of `pageBytes` and reads it; a read that fails leaves it
  // as it was.
  KVRET ReadFirstPage(uint32_t pageBytes);
  // The bad-page list with `pages` (sorted, without doubles) in it; 1035 when it would not
  // fit (nothing changes then).
  KVRET SetV1BadPages(const std::vector<uint32_t>& pages);

  uint32_t state_ = 0;
  uint32_t pageCount_ = 0;
  uint32_t pageBytes_ = LSWAP_PAGE_BYTES;
  STATE_MAP* pages_ = nullptr;   // owned: its words are page 0
};
