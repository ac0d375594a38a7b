// Bad-sector lists and the surface test.
//
// A BAD_SECT_LIST is a growable array of sector numbers.  The surface test fills one by reading
// a range through a partition handle in large blocks and reading the sectors of a failing block
// one at a time; the volumes (engine/volume.h) take the lists and mark the sectors bad in their
// own structures.  Numbers are relative to the handle that was tested unless the caller makes
// them absolute.  Entries keep the order they were added in until Sort or Merge sorts them.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"

// The budget that puts no practical limit on a surface test.
constexpr uint32_t BAD_SECTOR_NO_LIMIT = 0xFFFFFFFFu;

class BAD_SECT_LIST {
 public:
  // The array grows by this many bytes (512 entries) whenever an entry does not fit.
  static constexpr int32_t kGrowthBytes = 2048;
  // The surface test reads blocks of this many sectors (130048 bytes).
  static constexpr uint32_t kTestBlockSectors = 254;

  BAD_SECT_LIST() = default;
  ~BAD_SECT_LIST();
  BAD_SECT_LIST(const BAD_SECT_LIST&) = delete;
  BAD_SECT_LIST& operator=(const BAD_SECT_LIST&) = delete;

  // Logs "Found bad sector number %d\r\n" and appends the sector; ERR_NO_MEMORY when the
  // array cannot grow (the list is then unchanged).
  KVRET Add(uint32_t sector);
  // Add for first .. first + count - 1; stops at the first failure and returns it.
  KVRET AddRange(uint32_t first, uint32_t count);
  // 1 when the number is in the list, else 0.
  int32_t Contains(uint32_t sector) const;
  // Adds every number of `other` not present yet (each through Add, so each is logged), then
  // sorts.  An empty (or null) other list changes nothing and does not sort.  Room for all of
  // `other` is made first, so a merge that cannot get its memory changes nothing.
  KVRET Merge(const BAD_SECT_LIST* other);
  // Ascending, as unsigned numbers.
  void Sort();

  // The surface test: reads `count` sectors from `first` through the handle, in blocks of
  // kTestBlockSectors, under a cancellable progress level whose sub-bar carries `caption`.
  // A block that fails with a media error is read again sector by sector, and each sector that
  // still fails is added and costs one unit of `budget`; when the budget reaches 0 (a budget of
  // 0 is spent already) the test ends with ERR_TOO_MANY_BAD_SECTORS, that sector listed.
  // A device condition (drive not ready, no access, write protected, lock violation, bad
  // handle, a range beyond the partition) ends the test at once with its code.  7 when the user
  // cancels at a progress update.  Every bad sector found before the end stays in the list.
  KVRET TestSectors(KVHANDLE handle, uint32_t first, uint32_t count, int32_t caption,
                    uint32_t budget);
  // The same test, and every sector that reads is written back with its own content, so that a
  // sector that reads but cannot be written is found too (and listed, at the same cost).  The
  // contents of the range do not change.
  KVRET TestSectorsWriting(KVHANDLE handle, uint32_t first, uint32_t count, int32_t caption,
                           uint32_t budget);

  int32_t Count() const { return count_; }
  // The capacity of the array in bytes.
  int32_t CapacityBytes() const { return capacityBytes_; }
  // The numbers in list order; null while the list has never held one.
  const uint32_t* Sectors() const { return sectors_; }
  uint32_t* Sectors() { return sectors_; }
  uint32_t operator[](int32_t i) const { return sectors_[i]; }

 private:
  // Makes the array at least `bytes` long, keeping the numbers; ERR_NO_MEMORY on failure.
  KVRET GrowTo(int64_t bytes);
  // The single-sector pass over a failing block; with `writeBack` every sector not listed yet
  // is read and written back alone.
  KVRET RetestBlock(KVHANDLE handle, uint32_t first, uint32_t sectors, uint8_t* buffer,
                    uint32_t* budget, bool writeBack);
  KVRET Test(KVHANDLE handle, uint32_t first, uint32_t count, int32_t caption, uint32_t budget,
             bool writeBack);

  uint32_t* sectors_ = nullptr;   // owned, from the engine's memory layer
  int32_t count_ = 0;
  int32_t capacityBytes_ = 0;
};
