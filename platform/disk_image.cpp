// Image files of raw 512-byte sectors, and the descriptor back-end they share with block
// devices.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/debug_output.h"
#include "platform/disk_blockdev.h"
#include "platform/disk_fd_backend.h"
#include "platform/disk_guard.h"
#include "platform/winerror.h"

namespace platform {

namespace {

// Written bytes start their write-back once this many have gathered since it last started.
constexpr uint64_t kWritebackFromBytes = 1024 * 1024;

class DescriptorBackend final : public DiskBackend {
 public:
  DescriptorBackend(int fd, uint64_t sectors, bool writable, std::string description,
                    std::string readOnlyReason, std::unique_ptr<ImageLock> lock)
      : fd_(fd),
        sectors_(sectors),
        writable_(writable),
        description_(std::move(description)),
        readOnlyReason_(std::move(readOnlyReason)),
        lock_(std::move(lock)) {}
  // An image's descriptor closes with its lock, which may keep it open for the process's
  // other openings of the image.
  ~DescriptorBackend() override {
    if (lock_) lock_.reset();
    else close(fd_);
  }
  DescriptorBackend(const DescriptorBackend&) = delete;
  DescriptorBackend& operator=(const DescriptorBackend&) = delete;

  uint64_t SectorCount() const override { return sectors_; }
  bool Writable() const override { return writable_; }
  std::string Describe() const override { return description_; }
  std::string ReadOnlyReason() const override { return readOnlyReason_; }

  bool Read(uint64_t lba, uint32_t count, void* buffer, uint32_t& error) override {
    if (!Check(lba, count, buffer, error)) return false;
    auto* bytes = static_cast<uint8_t*>(buffer);
    const uint64_t total = uint64_t{count} * kSectorSize;
    uint64_t done = 0;
    while (done < total) {
      ssize_t n = pread(fd_, bytes + done, total - done, Offset(lba) + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // an error, or the file shrank under us
        error = kErrorReadFault;
        return false;
      }
      done += static_cast<uint64_t>(n);
    }
    return true;
  }

  bool Write(uint64_t lba, uint32_t count, const void* buffer, uint32_t& error) override {
    if (!writable_) {
      error = kErrorWriteProtect;
      return false;
    }
    if (!Check(lba, count, buffer, error)) return false;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const uint64_t total = uint64_t{count} * kSectorSize;
    uint64_t done = 0;
    while (done < total) {
      ssize_t n = pwrite(fd_, bytes + done, total - done, Offset(lba) + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = kErrorWriteFault;
        return false;
      }
      done += static_cast<uint64_t>(n);
    }
    StartWriteback(Offset(lba), total);
    return true;
  }

  // fdatasync: the data and what is needed to read it back (an image's size), not the times.
  bool Flush(uint32_t& error) override {
    if (!writable_) return true;
    int result = 0;
    do {
      result = fdatasync(fd_);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
      unstarted_ = 0;
      return true;
    }
    error = kErrorWriteFault;
    return false;
  }

 private:
  bool Check(uint64_t lba, uint32_t count, const void* buffer, uint32_t& error) const {
    return CheckTransfer(lba, count, buffer, sectors_, error);
  }
  // The size was taken from an off_t, so every sector inside it has an offset that fits.
  static off_t Offset(uint64_t lba) { return static_cast<off_t>(lba * kSectorSize); }

  // What is written starts on its way to the medium once a MiB has gathered, large requests
  // and many small ones alike, as on a disk, instead of waiting in the host's cache for the
  // next flush: the flush then waits only for what is left.  A hint: what it answers changes
  // nothing.
  void StartWriteback(off_t offset, uint64_t bytes) {
    const off_t end = offset + static_cast<off_t>(bytes);
    if (unstarted_ == 0) {
      spanFirst_ = offset;
      spanEnd_ = end;
    } else {
      if (offset < spanFirst_) spanFirst_ = offset;
      if (end > spanEnd_) spanEnd_ = end;
    }
    unstarted_ += bytes;
    if (unstarted_ < kWritebackFromBytes) return;
    sync_file_range(fd_, spanFirst_, spanEnd_ - spanFirst_, SYNC_FILE_RANGE_WRITE);
    unstarted_ = 0;
  }

  int fd_;
  uint64_t sectors_;
  bool writable_;
  std::string description_;
  std::string readOnlyReason_;
  std::unique_ptr<ImageLock> lock_;   // owns fd_ when there is one
  // The bytes written since their write-back last started, and the span they lie in.
  uint64_t unstarted_ = 0;
  off_t spanFirst_ = 0;
  off_t spanEnd_ = 0;
};

}  // namespace

std::unique_ptr<DiskBackend> MakeDescriptorBackend(int fd, uint64_t sectors, bool writable,
                                                   std::string description,
                                                   std::string readOnlyReason,
                                                   std::unique_ptr<ImageLock> lock) {
  return std::make_unique<DescriptorBackend>(fd, sectors, writable, std::move(description),
                                             std::move(readOnlyReason), std::move(lock));
}

std::string SystemErrorText(const std::string& path, const std::string& what, int error) {
  return "'" + path + "': " + what + ": " + std::strerror(error);
}

namespace {

// Opens an image for writing, or for reading when asked or when this process may not write
// it; `reason` then says why.
int OpenImage(const std::string& path, bool readOnly, std::string& reason) {
  const int fd = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd >= 0 || readOnly || (errno != EACCES && errno != EPERM && errno != EROFS)) return fd;
  const int why = errno;
  const int readFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (readFd >= 0) reason = std::string("this program may not write it (") + std::strerror(why) + ")";
  else errno = why;
  return readFd;
}

// Why an image open for writing must only be read: a GPT at its start, or a loop device over
// it with a mounted partition.  Empty when nothing speaks against writing.
std::string WriteRefusal(int fd, const struct stat& info) {
  std::vector<uint8_t> start(guard::kGptProbeBytes);
  ssize_t n = 0;
  do {
    n = pread(fd, start.data(), start.size(), 0);
  } while (n < 0 && errno == EINTR);
  std::string reason = guard::GptWriteRefusal(start.data(), n > 0 ? static_cast<size_t>(n) : 0);
  if (!reason.empty()) return reason;
  const std::vector<std::string> loops =
      guard::MountedLoopsBacking(blockdev::kSysBlockPath, info.st_dev, info.st_ino,
                                 blockdev::ReadMountTable(), blockdev::StatBlockDevice);
  if (loops.empty()) return {};
  reason = "it backs loop device";
  for (size_t i = 0; i < loops.size(); ++i) reason += (i == 0 ? " " : ", ") + loops[i];
  return reason + ", of which a partition is mounted: the system writes it meanwhile";
}

}  // namespace

std::unique_ptr<DiskBackend> OpenImageFile(const std::string& path, bool readOnly,
                                           std::string& error) {
  std::string reason;
  int fd = OpenImage(path, readOnly, reason);
  if (fd < 0) {
    error = "disk image " + SystemErrorText(path, "cannot open", errno);
    return nullptr;
  }
  struct stat info {};
  std::string failure;
  if (fstat(fd, &info) != 0) {
    failure = "disk image " + SystemErrorText(path, "cannot read its size", errno);
  } else if (!S_ISREG(info.st_mode)) {
    failure = "disk image '" + path + "' is not a regular file";
  } else if (info.st_size % kSectorSize != 0) {
    failure = "disk image '" + path + "' has a size of " + std::to_string(info.st_size) +
              " bytes, not a whole number of " + std::to_string(kSectorSize) + "-byte sectors";
  }
  if (!failure.empty()) {
    close(fd);
    error = failure;
    return nullptr;
  }
  if (!readOnly && reason.empty()) reason = WriteRefusal(fd, info);
  const bool writable = !readOnly && reason.empty();
  std::unique_ptr<ImageLock> lock = LockImage(fd, path, writable, error);
  if (!lock) {
    close(fd);
    return nullptr;
  }
  if (!reason.empty())
    OutputDebugStringA(("\ndisk image '" + path + "' is only read: " + reason + "\n").c_str());
  const uint64_t sectors = static_cast<uint64_t>(info.st_size) / kSectorSize;
  return MakeDescriptorBackend(fd, sectors, writable, "image '" + path + "'", reason,
                               std::move(lock));
}

}  // namespace platform
