// Block devices as BIOS disks.  A device is used only when nothing on it is mounted, when
// its logical sectors are 512 bytes, and it is never written when it holds a GPT (the checks:
// disk_blockdev.h, disk_guard.h).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/debug_output.h"
#include "platform/disk_backend.h"
#include "platform/disk_blockdev.h"
#include "platform/disk_fd_backend.h"
#include "platform/disk_guard.h"

namespace platform {

namespace {

// Reads the start of a device, at most `size` bytes and at least one sector; the bytes read
// in `got`.  A shorter read counts as an I/O error.
bool ReadStart(int fd, void* buffer, size_t size, size_t& got) {
  ssize_t n = 0;
  do {
    n = pread(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= static_cast<ssize_t>(kSectorSize)) {
    got = static_cast<size_t>(n);
    return true;
  }
  if (n >= 0) errno = EIO;
  return false;
}

// The descriptor back-end of a block device, which says what it is.
class BlockDeviceBackend final : public DiskBackend {
 public:
  explicit BlockDeviceBackend(std::unique_ptr<DiskBackend> device) : device_(std::move(device)) {}

  uint64_t SectorCount() const override { return device_->SectorCount(); }
  bool Writable() const override { return device_->Writable(); }
  bool Read(uint64_t lba, uint32_t count, void* buffer, uint32_t& error) override {
    return device_->Read(lba, count, buffer, error);
  }
  bool Write(uint64_t lba, uint32_t count, const void* buffer, uint32_t& error) override {
    return device_->Write(lba, count, buffer, error);
  }
  bool Flush(uint32_t& error) override { return device_->Flush(error); }
  std::string Describe() const override { return device_->Describe(); }
  bool IsBlockDevice() const override { return true; }
  std::string ReadOnlyReason() const override { return device_->ReadOnlyReason(); }

 private:
  std::unique_ptr<DiskBackend> device_;
};

}  // namespace

std::unique_ptr<DiskBackend> OpenBlockDevice(const std::string& path, bool readOnly,
                                             std::string& error) {
  using namespace blockdev;
  const std::string name = "block device '" + path + "'";
  dev_t device = 0;
  if (!StatBlockDevice(path, device)) {
    error = name + " is not a block device";
    return nullptr;
  }
  std::vector<dev_t> devices = PartitionDevices(kSysfsDevBlock + std::to_string(major(device)) +
                                                ":" + std::to_string(minor(device)));
  devices.push_back(device);
  // Without the mount table nothing can be shown unmounted, so the device is refused.
  const std::vector<MountedSource> mounts = ReadMountTable();
  if (mounts.empty()) {
    error = name + " is refused: the mount table " + kMountInfoPath + " cannot be read";
    return nullptr;
  }
  if (AnyMounted(mounts, devices, StatBlockDevice)) {
    error = name + " is refused: it or one of its partitions is mounted";
    return nullptr;
  }

  // O_EXCL makes the kernel refuse a device that something else holds (a mount we could not
  // see, swap, a device-mapper or RAID member) and keeps it from being mounted meanwhile.
  const int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_EXCL;
  int fd = open(path.c_str(), flags);
  if (fd < 0) {
    error = errno == EBUSY ? name + " is refused: it is in use"
                           : "block device " + SystemErrorText(path, "cannot open", errno);
    return nullptr;
  }

  std::string failure;
  int logicalSize = 0;
  uint64_t bytes = 0;
  std::vector<uint8_t> start(guard::kGptProbeBytes);
  size_t startBytes = 0;
  if (ioctl(fd, BLKSSZGET, &logicalSize) != 0) {
    failure = "block device " + SystemErrorText(path, "cannot read the sector size", errno);
  } else if (std::string why;
             logicalSize < 0 || !CheckLogicalSectorSize(static_cast<uint64_t>(logicalSize), why)) {
    failure = name + " is refused: " + why;
  } else if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    failure = "block device " + SystemErrorText(path, "cannot read the device size", errno);
  } else if (bytes >= kSectorSize &&
             !ReadStart(fd, start.data(), std::min<uint64_t>(bytes, start.size()), startBytes)) {
    failure = "block device " + SystemErrorText(path, "cannot read the MBR", errno);
  }
  if (!failure.empty()) {
    close(fd);
    error = failure;
    return nullptr;
  }
  // A disk with a GPT is served for reading only: the MBR code above this driver must never
  // write over one.
  const std::string reason = readOnly ? std::string() : guard::GptWriteRefusal(start.data(), startBytes);
  if (!reason.empty())
    OutputDebugStringA(("\n" + name + " is only read: " + reason + "\n").c_str());
  return std::make_unique<BlockDeviceBackend>(
      MakeDescriptorBackend(fd, bytes / kSectorSize, !readOnly && reason.empty(),
                            name, reason));
}

std::unique_ptr<DiskBackend> OpenDiskPath(const std::string& path, bool readOnly,
                                          std::string& error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    error = "disk " + SystemErrorText(path, "cannot open", errno);
    return nullptr;
  }
  if (S_ISBLK(info.st_mode)) return OpenBlockDevice(path, readOnly, error);
  return OpenImageFile(path, readOnly, error);
}

}  // namespace platform
