// Bad-sector lists and the surface test.
#include "engine/badsect.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "engine/kvmem.h"
#include "engine/progress.h"

namespace {

// Signed 64-bit, so that size products built from 32-bit counts cannot overflow before they are
// checked.
constexpr int64_t kEntryBytes = sizeof(uint32_t);
constexpr int64_t kLargestArray = INT32_MAX;   // the memory layer takes 32-bit sizes
// Differs from any real percentage, so the first pass of the test loop always reports progress.
constexpr uint32_t kNoPercentYet = 0xFFFFFFFFu;
constexpr uint64_t kPercent = 100;

// Read results that say nothing about the sectors themselves: the device, the handle or the
// request is at fault.  Reading the block again sector by sector would only list good sectors
// as bad, so the test ends with the code.
constexpr KVRET kDeviceConditions[] = {
    ERR_BAD_POINTER,      // the buffer
    ERR_BAD_HANDLE,       // no partition behind the handle
    ERR_NO_DISK_ACCESS,
    ERR_WRITE_PROTECTED,
    ERR_NOT_READY,
    ERR_LOCK_VIOLATION,
    ERR_INTERNAL,         // the range reaches beyond the partition
};

// A code outside the table counts as a media error and leads to the sector-by-sector pass.
bool IsDeviceCondition(KVRET code) {
  return std::find(std::begin(kDeviceConditions), std::end(kDeviceConditions), code) !=
         std::end(kDeviceConditions);
}

}  // namespace

BAD_SECT_LIST::~BAD_SECT_LIST() {
  if (sectors_ != nullptr) kvFreeMemory(&sectors_);
}

// The new array is obtained before the old one is freed, so a failure leaves the list as it was.
// Success replaces the array, and pointers taken earlier from Sectors() go stale.
KVRET BAD_SECT_LIST::GrowTo(int64_t bytes) {
  if (bytes <= capacityBytes_) return KV_OK;
  if (bytes > kLargestArray) return ERR_NO_MEMORY;
  uint32_t* grown = nullptr;
  KVRET ret = kvGetMemory(static_cast<int32_t>(bytes), &grown);
  if (ret != KV_OK) return ERR_NO_MEMORY;
  if (count_ > 0) std::memcpy(grown, sectors_, static_cast<size_t>(count_) * kEntryBytes);
  if (sectors_ != nullptr) kvFreeMemory(&sectors_);
  sectors_ = grown;
  capacityBytes_ = static_cast<int32_t>(bytes);
  return KV_OK;
}

KVRET BAD_SECT_LIST::Add(uint32_t sector) {
  DPRINTF("Found bad sector number %d\r\n", static_cast<int>(sector));
  // With 512 entries in 2048 bytes, the next one needs 2052, so the array grows to 4096.
  const int64_t needed = (int64_t{count_} + 1) * kEntryBytes;
  if (needed > capacityBytes_) {
    KVRET ret = GrowTo(int64_t{capacityBytes_} + kGrowthBytes);
    if (ret != KV_OK) return ret;
  }
  sectors_[count_++] = sector;
  return KV_OK;
}

// The 64-bit counter lets a range end at sector 0xFFFFFFFF; a 32-bit one would wrap to 0 and never
// finish. Entries added before a failure stay.
KVRET BAD_SECT_LIST::AddRange(uint32_t first, uint32_t count) {
  for (uint64_t sector = first; sector < uint64_t{first} + count; ++sector) {
    KVRET ret = Add(static_cast<uint32_t>(sector));
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

// A linear search, because the list need not be sorted.
int32_t BAD_SECT_LIST::Contains(uint32_t sector) const {
  for (int32_t i = 0; i < count_; ++i)
    if (sectors_[i] == sector) return 1;
  return 0;
}

KVRET BAD_SECT_LIST::Merge(const BAD_SECT_LIST* other) {
  if (other == nullptr || other->count_ == 0) return KV_OK;
  const int64_t needed = (int64_t{count_} + other->count_) * kEntryBytes;
  if (needed > capacityBytes_) {
    // Once this succeeds, no Add below has to grow the array, so the loop cannot run out of memory
    // halfway.
    KVRET ret = GrowTo(int64_t{capacityBytes_} + other->count_ * kEntryBytes + kGrowthBytes);
    if (ret != KV_OK) return ret;
  }
  // By index: `other` may be this list.
  const int32_t otherCount = other->count_;
  for (int32_t i = 0; i < otherCount; ++i) {
    const uint32_t sector = other->sectors_[i];
    // Checked against the growing list, so duplicates inside `other` are added once.
    if (Contains(sector)) continue;
    KVRET ret = Add(sector);
    if (ret != KV_OK) return ret;
  }
  Sort();
  return KV_OK;
}

void BAD_SECT_LIST::Sort() {
  if (count_ >= 2) std::sort(sectors_, sectors_ + count_);
}

// Uses only the first sector's worth of `buffer` and overwrites it, so the caller's copy of the
// block is lost afterwards.
KVRET BAD_SECT_LIST::RetestBlock(KVHANDLE handle, uint32_t first, uint32_t sectors,
                                 uint8_t* buffer, uint32_t* budget, bool writeBack) {
  for (uint32_t i = 0; i < sectors; ++i) {
    const uint32_t sector = first + i;
    if (writeBack && Contains(sector)) continue;   // found by the reading pass
    KVRET ret = kvLogRead(handle, sector, buffer, 1);
    // Written only after a good read of the same sector, so stale buffer contents never reach the
    // disk.
    if (ret == KV_OK && writeBack) ret = kvLogWrite(handle, sector, buffer, 1);
    if (ret == KV_OK) continue;
    // The drive can stop answering in the middle of the pass; that is no bad sector either.
    if (IsDeviceCondition(ret)) return ret;
    ret = Add(sector);
    if (ret != KV_OK) return ret;
    // The sector is listed before the budget is charged: a budget of 3 ends the test at the third
    // bad sector. Testing for 0 first keeps the decrement from wrapping to 0xFFFFFFFF.
    if (*budget == 0 || --*budget == 0) return ERR_TOO_MANY_BAD_SECTORS;
  }
  return KV_OK;
}

KVRET BAD_SECT_LIST::TestSectors(KVHANDLE handle, uint32_t first, uint32_t count,
                                 int32_t caption, uint32_t budget) {
  return Test(handle, first, count, caption, budget, false);
}

KVRET BAD_SECT_LIST::TestSectorsWriting(KVHANDLE handle, uint32_t first, uint32_t count,
                                        int32_t caption, uint32_t budget) {
  return Test(handle, first, count, caption, budget, true);
}

KVRET BAD_SECT_LIST::Test(KVHANDLE handle, uint32_t first, uint32_t count, int32_t caption,
                          uint32_t budget, bool writeBack) {
  DPRINTF("Testing %lu sectors starting at sector %lu%s\n", static_cast<unsigned long>(count),
          static_cast<unsigned long>(first), writeBack ? ", writing each back" : "");
  // Also protects the percentage below from dividing by zero.
  if (count == 0) return KV_OK;

  PROGRESS progress(PROGRESS_CAN_CANCEL);
  progress.SetSubBar(caption);
  uint8_t* buffer = nullptr;
  KVRET ret = kvGetMemory(static_cast<int32_t>(kTestBlockSectors * KV_SECTOR_SIZE), &buffer);
  if (ret != KV_OK) return ERR_NO_MEMORY;

  uint32_t sector = first;
  uint32_t done = 0;
  uint32_t lastPercent = kNoPercentYet;
  for (;;) {
    // The product needs 64 bits: `done` times 100 passes 32 bits after 42949672 sectors.
    const uint32_t percent = static_cast<uint32_t>(uint64_t{done} * kPercent / count);
    // Reporting only changed percentages limits the updates to 100 (0 to 99), and a cancel is
    // noticed only at one of them.
    if (percent != lastPercent) {
      lastPercent = percent;
      ret = progress.Update(percent, 0);
      if (ret != KV_OK) break;
    }
    const uint32_t remaining = count - done;
    // 600 sectors are read as 254, 254 and 92.
    const uint32_t block = std::min(remaining, kTestBlockSectors);
    ret = kvLogRead(handle, sector, buffer, block);
    bool whole = ret == KV_OK;   // the buffer holds the block
    if (ret != KV_OK) {
      if (IsDeviceCondition(ret)) break;
      // The budget goes by pointer, so all blocks and both kinds of pass draw on the same one.
      ret = RetestBlock(handle, sector, block, buffer, &budget, false);
      if (ret != KV_OK) break;
    }
    if (writeBack) {
      if (whole) {
        ret = kvLogWrite(handle, sector, buffer, block);
        if (ret != KV_OK && IsDeviceCondition(ret)) break;
      }
      // Reached when the block could not be read whole or its write failed on the media; each
      // sector not yet listed is then read and written alone.
      if (!whole || ret != KV_OK) ret = RetestBlock(handle, sector, block, buffer, &budget, true);
      if (ret != KV_OK) break;
    }
    // Leaving here, before the position advances, keeps `sector` from stepping past the range;
    // Finish supplies the final result.
    if (block == remaining) {
      ret = progress.Finish();
      break;
    }
    sector += block;
    done += block;
  }
  // Every way out of the loop passes here with its code in `ret`, so the buffer is freed once.
  kvFreeMemory(&buffer);
  return ret;
}
