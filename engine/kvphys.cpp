// Absolute sector access through the disk driver, and the mapping of Windows errors.
#include <atomic>
#include <cstdint>

#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "platform/kvvxd.h"
#include "platform/winerror.h"

namespace {

struct ErrorMapping {
  uint32_t windowsError;
  KVRET code;
};

// Scanned from the top, and each Windows error appears once, so order does not matter. Several
// errors share one code, so a code cannot be turned back into its Windows error.
constexpr ErrorMapping kErrorMap[] = {
    {0, KV_OK},
    {1, ERR_BAD_OS_REQUEST},   {6, ERR_BAD_OS_REQUEST},   {15, ERR_BAD_OS_REQUEST},
    {87, ERR_BAD_OS_REQUEST},  {111, ERR_BAD_OS_REQUEST}, {117, ERR_BAD_OS_REQUEST},
    {19, ERR_WRITE_PROTECTED},
    {21, ERR_NOT_READY},       {142, ERR_NOT_READY},
    {23, ERR_CRC},
    {27, ERR_SECTOR_NOT_FOUND},
    {29, ERR_WRITE_FAULT},     {88, ERR_WRITE_FAULT},
    {30, ERR_READ_FAULT},
    {31, ERR_GENERAL_FAILURE},
    {33, ERR_LOCK_VIOLATION},  {108, ERR_LOCK_VIOLATION},
    {119, ERR_NO_DISK_ACCESS},
    {167, ERR_CANNOT_LOCK},
};

// An error missing from the table keeps its number: 5 comes back as ERR_OS_BASE + 5.
KVRET MapWindowsError(uint32_t windowsError) {
  for (const ErrorMapping& m : kErrorMap)
    if (m.windowsError == windowsError) return m.code;
  return ERR_OS_BASE + windowsError;
}

// A failed transfer is a read or write fault, except for the device-level conditions that
// callers must tell apart from a bad sector (not ready, write protected, no access, lock).
KVRET TransferFailure(uint32_t windowsError, KVRET mediaCode) {
  KVRET mapped = MapWindowsError(windowsError);
  switch (mapped) {
    case ERR_NOT_READY:
    case ERR_WRITE_PROTECTED:
    case ERR_NO_DISK_ACCESS:
    case ERR_LOCK_VIOLATION:
      return mapped;
    // Error 23 maps to ERR_CRC but is reported here as the caller's mediaCode. A failed call that
    // left error 0 also ends here, so its KV_OK mapping never hides the failure.
    default:
      return mediaCode;
  }
}

enum class Direction { Read, Write };

// Counts write calls, not chunks or sectors. Refused writes are left out; captured and failed ones
// are included.
std::atomic<uint64_t> gWritesAsked{0};
// Disks (by index) written since their last flush.
std::atomic<uint32_t> gUnflushed{0};
constexpr uint32_t kDiskBits = KV_MAX_DISKS;
static_assert(kDiskBits <= 32, "one bit of gUnflushed per disk");

// The range check keeps the shift below 32, beyond which it would be undefined. An index outside
// the range gives 0, which changes nothing when OR-ed into gUnflushed.
uint32_t DiskBit(uint32_t index) { return index < kDiskBits ? 1u << index : 0; }

// Leaves gUnflushed alone; the callers clear the disk's bit when this returns KV_OK.
KVRET FlushUnit(uint32_t index) {
  platform::VxdSectorRequest request{};
  request.unit = index | KV_FIRST_BIOS_UNIT;
  if (platform::KvVxdDeviceIoControl(platform::kVxdFlushSectors, &request, sizeof request))
    return KV_OK;
  const uint32_t error = platform::GetLastError();
  // The disk is gone (the machine's disks were replaced): nothing of it is left to flush.
  if (error == platform::kErrorNotReady) return KV_OK;
  DPRINTF("error #%lu in VxD flushing disk %lu\n", static_cast<unsigned long>(error),
          static_cast<unsigned long>(index));
  return TransferFailure(error, ERR_WRITE_FAULT);
}

// Set as a pair by kvSetWriteCapture; the disk is null whenever the capture is.
KVDISK* gCaptureDisk = nullptr;
KV_WRITE_CAPTURE* gCapture = nullptr;

// Both directions share this path: check the arguments, refuse forbidden writes, then either stage
// the write in the capture or send it to the driver in chunks.
KVRET Transfer(Direction direction, KVDISK* disk, uint32_t sector, uint8_t* buffer,
               uint32_t count) {
  if (disk == nullptr || (buffer == nullptr && count != 0)) return ERR_BAD_ARGUMENT;
  const bool write = direction == Direction::Write;
  // The refusals come before the count and the capture, so a protected disk cannot even collect
  // staged writes. Reads pass all three.
  if (write && (disk->flags & DISK_TOO_LARGE)) {
    DPRINTF("kvPhysWrite: disk %u holds 2^32 sectors or more; not written\n", disk->index);
    return ERR_WRITE_PROTECTED;
  }
  if (write && (disk->flags & DISK_WRITE_PROTECTED)) {
    DPRINTF("kvPhysWrite: disk %u refuses writes; not written\n", disk->index);
    return ERR_DRIVE_READ_ONLY;
  }
  if (write && (disk->flags & DISK_READ_ONLY)) {
    DPRINTF("kvPhysWrite: disk %u is read-only for the engine (%s); not written\n", disk->index,
            (disk->flags & DISK_TABLE_4K) ? "its table counts in 4096-byte sectors"
                                          : "one volume without a partition table");
    return ERR_DRIVE_READ_ONLY;
  }
  if (write) gWritesAsked.fetch_add(1, std::memory_order_relaxed);
  // Returns before the driver is reached, so a staged write sets no bit in gUnflushed.
  if (write && gCapture != nullptr && disk == gCaptureDisk)
    return gCapture->Write(sector, buffer, count);
  uint8_t* const start = buffer;
  uint64_t next = sector;   // 64-bit: a range near 2^32 never wraps back to sector 0
  uint32_t left = count;
  // The body runs at least once, so a count of 0 still sends one request of zero sectors.
  do {
    // With a limit of L sectors, a count of 2L + 1 goes out as L, L and 1.
    uint32_t chunk = left < KV_MAX_REQUEST_SECTORS ? left : KV_MAX_REQUEST_SECTORS;
    platform::VxdSectorRequest request{};
    request.unit = disk->index | KV_FIRST_BIOS_UNIT;
    request.lbaLow = static_cast<uint32_t>(next);
    request.lbaHigh = static_cast<uint32_t>(next >> 32);
    request.count = chunk;
    uint32_t code = write ? platform::kVxdWriteSectors : platform::kVxdReadSectors;
    // Marked before the call, because a write that fails may still have changed sectors that need
    // a flush.
    if (write) gUnflushed.fetch_or(DiskBit(disk->index), std::memory_order_relaxed);
    if (!platform::KvVxdDeviceIoControl(code, &request, sizeof request, buffer)) {
      uint32_t error = platform::GetLastError();
      DPRINTF(write ? "error #%lu in VxD in write at sector %lu of drive %d for a count of %hu \n"
                    : "error #%lu in VxD in read at sector %lu of disk %d for a count of %hu \n",
              static_cast<unsigned long>(error), static_cast<unsigned long>(next),
              static_cast<int>(disk->index), static_cast<unsigned short>(chunk));
      // Chunks already transferred stay done, and the code does not say how many there were.
      return TransferFailure(error, write ? ERR_WRITE_FAULT : ERR_READ_FAULT);
    }
    next += chunk;
    left -= chunk;
    if (buffer != nullptr) buffer += static_cast<size_t>(chunk) * KV_SECTOR_SIZE;
  } while (left > 0);
  // Only reads get here for the captured disk, since its writes returned earlier. The capture gets
  // the whole range to lay staged data over what the disk returned; start is needed because buffer
  // has moved on.
  if (gCapture != nullptr && disk == gCaptureDisk && start != nullptr)
    gCapture->Overlay(sector, start, count);
  return KV_OK;
}

}  // namespace

KVRET oserr2kverr(uint32_t windowsError) {
  KVRET code = MapWindowsError(windowsError);
  DPRINTF("\nOS Error %X converted to %X", windowsError, code);
  return code;
}

// Returns the previous capture but not its disk, so a caller that wants to restore it must
// remember the disk itself.
KV_WRITE_CAPTURE* kvSetWriteCapture(KVDISK* disk, KV_WRITE_CAPTURE* capture) {
  KV_WRITE_CAPTURE* previous = gCapture;
  gCapture = capture;
  gCaptureDisk = capture != nullptr ? disk : nullptr;
  return previous;
}

uint64_t kvPhysWriteCount() { return gWritesAsked.load(std::memory_order_relaxed); }

KVRET kvPhysRead(KVDISK* disk, uint32_t sector, void* buffer, uint32_t count) {
  return Transfer(Direction::Read, disk, sector, static_cast<uint8_t*>(buffer), count);
}

KVRET kvPhysWrite(KVDISK* disk, uint32_t sector, const void* buffer, uint32_t count) {
  // The driver's request record carries one buffer pointer for both directions.
  return Transfer(Direction::Write, disk, sector,
                  const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), count);
}

KVRET kvPhysFlush(KVDISK* disk) {
  if (disk == nullptr) return ERR_BAD_ARGUMENT;
  // Staged writes have not reached the driver; they are flushed once they do (the capture
  // keeps where the barrier fell among them).
  if (gCapture != nullptr && disk == gCaptureDisk) {
    // The disk's bit is not touched, so writes made before the capture began still await their
    // flush.
    gCapture->Barrier();
    return KV_OK;
  }
  const uint32_t bit = DiskBit(disk->index);
  if ((gUnflushed.load(std::memory_order_relaxed) & bit) == 0) return KV_OK;
  KVRET ret = FlushUnit(disk->index);
  // Cleared only once the sectors are safe: a failed flush is asked for again at the next
  // barrier.
  if (ret == KV_OK) gUnflushed.fetch_and(~bit, std::memory_order_relaxed);
  return ret;
}

// Goes on after a failure and returns the first error. If disks 0 and 2 fail and 1 succeeds, only
// bit 1 is cleared and disk 0's error is returned. The capture is not consulted.
KVRET kvPhysFlushAll() {
  KVRET first = KV_OK;
  for (uint32_t index = 0; index < kDiskBits; ++index) {
    const uint32_t bit = DiskBit(index);
    if ((gUnflushed.load(std::memory_order_relaxed) & bit) == 0) continue;
    KVRET ret = FlushUnit(index);
    if (ret == KV_OK) gUnflushed.fetch_and(~bit, std::memory_order_relaxed);
    else if (first == KV_OK) first = ret;
  }
  return first;
}

KVRET TestReadSector(KVDISK* disk, uint32_t sector) {
  DPRINTF("\nTestReadSector ...");
  KVRET ret = ERR_NO_MEMORY;
  uint8_t* scratch = kvGetSectorBuffer();
  if (scratch != nullptr) {
    // Every read failure, even a disk that is not ready, becomes ERR_READ_FAULT; ERR_NO_MEMORY
    // remains only when no buffer was obtained.
    ret = kvPhysRead(disk, sector, scratch, 1) == KV_OK ? KV_OK : ERR_READ_FAULT;
    kvFreeSectorBuffer(&scratch);
  }
  DPRINTF("\nTestReadSector complete (kvRet == %lu)", static_cast<unsigned long>(ret));
  return ret;
}
