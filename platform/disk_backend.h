// Where a disk's sectors live: an image file, a block device, or memory.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t kSectorSize = 512;

// Whether sectors [lba, lba + count) lie on a disk of `sectors` sectors, without the sum
// ever wrapping.
constexpr bool SectorRangeFits(uint64_t lba, uint64_t count, uint64_t sectors) {
  return lba <= sectors && count <= sectors - lba;
}

// The checks every transfer makes before it moves a byte: the range lies on the disk and a
// buffer is there when sectors are to move.  On failure sets the Windows error.
bool CheckTransfer(uint64_t lba, uint32_t count, const void* buffer, uint64_t sectors,
                   uint32_t& error);

class DiskBackend {
 public:
  virtual ~DiskBackend() = default;
  virtual uint64_t SectorCount() const = 0;
  virtual bool Writable() const = 0;
  // Transfers whole sectors; on failure returns false with a Windows error code.
  virtual bool Read(uint64_t lba, uint32_t count, void* buffer, uint32_t& error) = 0;
  virtual bool Write(uint64_t lba, uint32_t count, const void* buffer, uint32_t& error) = 0;
  // Puts every sector written so far on stable storage before it returns, so that no later
  // write can reach the medium before them (a power loss keeps the order of the writes
  // around it).  On failure returns false with a Windows error code.  Memory has nothing to
  // put anywhere.
  virtual bool Flush(uint32_t& /*error*/) { return true; }
  virtual std::string Describe() const = 0;
  // Whether the sectors are those of a host block device (a real disk, whose unused-looking
  // sectors may belong to a boot loader or a GPT), rather than an image or memory.
  virtual bool IsBlockDevice() const { return false; }
  // Why a disk that was opened for writing is served for reading only (a GPT, no write
  // permission, a mounted loop device over the image); empty when it is writable or was
  // opened read-only on request.
  virtual std::string ReadOnlyReason() const { return {}; }
};

// An image file of raw 512-byte sectors (sparse files are fine).  A size that is not a
// whole number of sectors is refused.  readOnly opens it for reading only; so is an image
// that this process may not write, one that holds a GPT (a protective MBR entry, or a GPT
// header at sector 1 behind an MBR without one) and one that backs a loop device with a
// mounted partition (ReadOnlyReason says which).  The image's lock is taken (disk_lock.h):
// an image another program writes, or reads while this one would write, is refused.
std::unique_ptr<DiskBackend> OpenImageFile(const std::string& path, bool readOnly,
                                           std::string& error);

// A block device.  Refused when one of its partitions is mounted or when its logical
// sector size is not 512; opened read-only when asked or when it holds a GPT (as an image).
std::unique_ptr<DiskBackend> OpenBlockDevice(const std::string& path, bool readOnly,
                                             std::string& error);

// Opens a path as an image or a block device, by what it is.
std::unique_ptr<DiskBackend> OpenDiskPath(const std::string& path, bool readOnly,
                                          std::string& error);

// A disk in memory, zero-filled, optionally with initial contents (a partial last sector
// is completed with zeros).  Storage is sparse; null beyond 2^40 sectors.
std::unique_ptr<DiskBackend> MakeMemoryDisk(uint64_t sectors);
std::unique_ptr<DiskBackend> MakeMemoryDisk(std::vector<uint8_t> contents);

}  // namespace platform
