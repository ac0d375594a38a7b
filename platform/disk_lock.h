// One writer per disk image.  Every opening of an image takes a lock on the image file
// (flock): a writer an exclusive one, a reader a shared one, held until the disk is closed.
// A second writer, or a reader while a writer holds the image, is refused with a message that
// names the image and, where the system's lock table (/proc/locks) shows it, the holder.
//
// Within one process the openings of one image share one lock (the engine is the image's
// only writer there, whatever number of back-ends it opens on it); the lock is exclusive as
// soon as one of them writes, and goes when the last of them is closed.
//
// Across processes the rule has one deliberate exception: a reader whose lock is refused
// only because an ancestor of its own process holds the image (the program that started it
// and waits for it, as the partition manager waits for its disk checker) reads without a
// lock.  A writer is never let in that way: a program that hands its disks over to a program
// it starts (the boot after a restart, platform/restart.h) lets go of them first
// (DiskDriver::Clear).  A child made by fork shares its parent's lock through the inherited
// descriptors until it closes its copies; the lock's descriptor is close-on-exec, so a
// started program never inherits it.
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace platform {

// One opening of an image and its share of the image's lock.  It owns the opening's
// descriptor: the first opening's descriptor holds the flock, so it stays open (in the
// process's lock table) until the image's last opening has gone.
class ImageLock {
 public:
  ImageLock(int fd, dev_t device, ino_t inode) : fd_(fd), device_(device), inode_(inode) {}
  ~ImageLock();
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;

 private:
  int fd_;
  dev_t device_;
  ino_t inode_;
};

// Takes the lock of the image open on `fd` (`path` names it in messages): exclusive when
// `write`, else shared.  On success the lock takes the descriptor over (the descriptor is
// closed through it).  Null with a message, the descriptor left to the caller, when another
// process holds the image in a way that excludes this opening.
std::unique_ptr<ImageLock> LockImage(int fd, const std::string& path, bool write,
                                     std::string& error);

// Who holds a whole-file lock on the file open on `fd`, from /proc/locks ("process 1234
// (kvctl) holds it for writing", several joined by ", "); this process left out.  Empty when
// nothing is known.
std::string DescribeLockHolders(int fd);

// One line of /proc/locks, as far as the refusal message needs it.
struct FileLockEntry {
  bool flock = false;       // a whole-file lock (FLOCK), not a byte-range one
  bool exclusive = false;   // WRITE, not READ
  pid_t pid = 0;            // the process that took it; 0 or less when not known
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
};

// Parses /proc/locks text; blocked requests ("->") and lines of another form are left out.
std::vector<FileLockEntry> ParseProcLocks(const std::string& text);

// Whether `pid` is an ancestor of the calling process (its parent, its parent's parent, ...).
bool IsAncestorProcess(pid_t pid);

}  // namespace platform
