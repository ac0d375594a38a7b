/*
 * Takes a non-blocking exclusive flock on a file in the machine folder and holds it through the
 * open descriptor, while InstanceLockFree probes the same file through a descriptor of its own.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/restart.h"

namespace platform {

std::string InstanceLockPath(const std::string& machineFolder, const char* name) {
  std::string path = machineFolder;
  // Both "/m" and "/m/" give "/m/kelvmain.lock"; an empty folder gives the bare name.
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

InstanceLock::InstanceLock(const std::string& machineFolder, const char* name) {
  int fd = ::open(InstanceLockPath(machineFolder, name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is read before close, which may overwrite it.
    if (errno != EWOULDBLOCK) error_ = errno;
    ::close(fd);
    return;
  }
  fd_ = fd;
  // A restart keeps the machine busy until it has booted again.
  KeepOpenThroughBoot(fd_, true);
}

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  KeepOpenThroughBoot(fd_, false);
  ::close(fd_);  // closing the file lets go of the lock
}

bool InstanceLockFree(const std::string& machineFolder) {
  int fd = ::open(InstanceLockPath(machineFolder).c_str(), O_RDONLY | O_CLOEXEC);
  // Without a file nobody holds the lock; any other open failure counts as not free.
  if (fd < 0) return errno == ENOENT;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace platform
