// Replacing a host file whole: a new file, flushed, renamed over the old one, the folder
// flushed.
#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

namespace platform {

namespace {

constexpr mode_t kNewFileMode = 0666;   // less the umask, as the host makes files

std::mutex gObserverMutex;
ReplaceObserver gObserver;
std::atomic<uint64_t> gNextTemporary{0};

void Report(ReplaceStep step, const std::string& path) {
  std::lock_guard<std::mutex> lock(gObserverMutex);
  if (gObserver) gObserver(step, path);
}

bool WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// fsync, again when a signal interrupted it; 0 or the errno.
int Flush(int fd) {
  int result = 0;
  do {
    result = fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// The folder of a host path, "." for a bare name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file beside `path` that nothing else names; -1 with errno on failure.
int CreateTemporary(const std::string& path, mode_t mode, std::string& temporary) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    temporary = folder + kReplaceTemporaryPrefix + name + "." + std::to_string(getpid()) + "." +
                std::to_string(gNextTemporary++);
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

int ReplaceHostFile(const std::string& path, const void* bytes, size_t size, std::optional<mode_t> mode,
                    const std::function<void(int fd)>& prepare) {
  if (path.empty() || (bytes == nullptr && size > 0)) return EINVAL;
  std::string temporary;
  const int fd = CreateTemporary(path, mode.value_or(kNewFileMode), temporary);
  if (fd < 0) return errno;
  // Bits that were asked for are taken whatever the umask took away.
  int error = (!mode || fchmod(fd, *mode) == 0) && WriteAll(fd, static_cast<const char*>(bytes), size) ? 0 : errno;
  if (error == 0 && prepare) prepare(fd);
  if (error == 0) error = Flush(fd);
  if (error == 0) Report(ReplaceStep::kNewFileFlushed, temporary);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return error;
  }
  Report(ReplaceStep::kRenamed, path);
  const std::string folder = FolderOf(path);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  error = Flush(dir);
  close(dir);
  if (error == 0) Report(ReplaceStep::kFolderFlushed, folder);
  return error;
}

void SetReplaceObserver(ReplaceObserver observer) {
  std::lock_guard<std::mutex> lock(gObserverMutex);
  gObserver = std::move(observer);
}

}  // namespace platform
