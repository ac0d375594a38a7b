// Image files of raw 512-byte sectors, and the descriptor back-end they share with block
// devices.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/disk_fd_backend.h"
#include "platform/winerror.h"

namespace platform {

namespace {

class DescriptorBackend final : public DiskBackend {
 public:
  DescriptorBackend(int fd, uint64_t sectors, bool writable, std::string description)
      : fd_(fd), sectors_(sectors), writable_(writable), description_(std::move(description)) {}
  ~DescriptorBackend() override { close(fd_); }
  DescriptorBackend(const DescriptorBackend&) = delete;
  DescriptorBackend& operator=(const DescriptorBackend&) = delete;

  uint64_t SectorCount() const override { return sectors_; }
  bool Writable() const override { return writable_; }
  std::string Describe() const override { return description_; }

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
    return true;
  }

 private:
  bool Check(uint64_t lba, uint32_t count, const void* buffer, uint32_t& error) const {
    return CheckTransfer(lba, count, buffer, sectors_, error);
  }
  // The size was taken from an off_t, so every sector inside it has an offset that fits.
  static off_t Offset(uint64_t lba) { return static_cast<off_t>(lba * kSectorSize); }

  int fd_;
  uint64_t sectors_;
  bool writable_;
  std::string description_;
};

}  // namespace

std::unique_ptr<DiskBackend> MakeDescriptorBackend(int fd, uint64_t sectors, bool writable,
                                                   std::string description) {
  return std::make_unique<DescriptorBackend>(fd, sectors, writable, std::move(description));
}

std::string SystemErrorText(const std::string& path, const std::string& what, int error) {
  return "'" + path + "': " + what + ": " + std::strerror(error);
}

std::unique_ptr<DiskBackend> OpenImageFile(const std::string& path, bool readOnly,
                                           std::string& error) {
  const int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  int fd = open(path.c_str(), flags);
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
  const uint64_t sectors = static_cast<uint64_t>(info.st_size) / kSectorSize;
  return MakeDescriptorBackend(fd, sectors, !readOnly, "image '" + path + "'");
}

}  // namespace platform
