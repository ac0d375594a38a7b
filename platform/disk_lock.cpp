// The image locks: one flock per image and process, shared by the process's openings of it.
#include "platform/disk_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/debug_output.h"
#include "platform/disk_blockdev.h"

namespace platform {

namespace {

using blockdev::ReadSmallFile;

constexpr const char* kProcLocksPath = "/proc/locks";
constexpr const char* kFlockKind = "FLOCK";
constexpr const char* kWriteMode = "WRITE";
constexpr const char* kBlockedMark = "->";
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;
// How far up the process tree an ancestor is looked for; a tree is never nearly this deep.
constexpr int kMaxAncestorSteps = 64;
// How often a lock refused with no holder in sight is asked for again.
constexpr int kLockAttempts = 4;

// The lock of one image in this process.
struct LockEntry {
  int fd = -1;            // the descriptor that holds the flock (the first opening's); -1 for
                          // a reader let in without a lock
  int openings = 0;       // the process's openings of the image that share it
  bool exclusive = false;
};

using ImageKey = std::pair<dev_t, ino_t>;

struct LockTable {
  std::mutex mutex;
  std::map<ImageKey, LockEntry> entries;
};

// Never destroyed: back-ends that static objects own close after every static destructor.
LockTable& Table() {
  static LockTable* table = new LockTable;
  return *table;
}

// The command name of a process, or empty when it cannot be read.
std::string ProcessName(pid_t pid) {
  std::string name = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

// The parent of a process from /proc/PID/stat ("pid (comm) state ppid ..."; the name may
// hold blanks and parentheses, so the fields are read after the last ')'); 0 when unknown.
pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long parent = 0;
  if (!(fields >> state >> parent) || parent < 0) return 0;
  return static_cast<pid_t>(parent);
}

// The flocks another process holds on the image.
std::vector<FileLockEntry> HoldersOf(dev_t device, ino_t inode) {
  std::vector<FileLockEntry> holders;
  for (const FileLockEntry& entry : ParseProcLocks(ReadSmallFile(kProcLocksPath))) {
    if (entry.flock && entry.major == major(device) && entry.minor == minor(device) &&
        entry.inode == inode && entry.pid != getpid())
      holders.push_back(entry);
  }
  return holders;
}

std::string DescribeHolders(const std::vector<FileLockEntry>& holders) {
  std::string text;
  for (const FileLockEntry& holder : holders) {
    if (!text.empty()) text += ", ";
    text += "process " + std::to_string(holder.pid);
    const std::string name = holder.pid > 0 ? ProcessName(holder.pid) : std::string();
    if (!name.empty()) text += " (" + name + ")";
    text += holder.exclusive ? " holds it for writing" : " holds it for reading";
  }
  return text;
}

std::string RefusalText(const std::string& path, const std::vector<FileLockEntry>& holding,
                        bool write) {
  const std::string holders = DescribeHolders(holding);
  // "... is in use by another program: process 1234 (kvctl) holds it for writing; ..."
  return "disk image '" + path + "' is in use by another program" +
         (holders.empty() ? std::string() : ": " + holders) +
         (write ? "; an image is changed by one program at a time"
                : "; it cannot be read while another program changes it");
}

// Whether every flock on the image is held by an ancestor of this process (and one is).
bool HeldByAncestorsOnly(const std::vector<FileLockEntry>& holders) {
  if (holders.empty()) return false;
  for (const FileLockEntry& holder : holders)
    if (!IsAncestorProcess(holder.pid)) return false;
  return true;
}

bool TryFlock(int fd, bool exclusive) {
  int result = 0;
  do {
    result = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Takes the flock on `fd`; false with errno when it cannot.  A lock refused while the system's
// lock table shows no other holder was let go of in between (its holder closed the image or
// ended): it is asked for again.  `holders` are those the table showed last.
bool TakeFlock(int fd, const ImageKey& key, bool exclusive, std::vector<FileLockEntry>& holders) {
  holders.clear();
  for (int attempt = 0;; ++attempt) {
    if (TryFlock(fd, exclusive)) return true;
    const int why = errno;
    if (why != EWOULDBLOCK) return false;
    holders = HoldersOf(key.first, key.second);
    if (!holders.empty() || attempt == kLockAttempts - 1) {
      errno = why;
      return false;
    }
  }
}

}  // namespace

std::vector<FileLockEntry> ParseProcLocks(const std::string& text) {
  std::vector<FileLockEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5382312 0 EOF"; the device is major:minor in hex.
    std::istringstream words(line);
    std::string id, kind, advisory, mode, pid, file;
    if (!(words >> id >> kind) || kind == kBlockedMark) continue;
    if (!(words >> advisory >> mode >> pid >> file)) continue;
    const size_t first = file.find(':');
    const size_t second = first == std::string::npos ? first : file.find(':', first + 1);
    if (second == std::string::npos) continue;
    FileLockEntry entry;
    char* end = nullptr;
    const std::string majorText = file.substr(0, first);
    const std::string minorText = file.substr(first + 1, second - first - 1);
    const std::string inodeText = file.substr(second + 1);
    errno = 0;
    const unsigned long majorNumber = std::strtoul(majorText.c_str(), &end, kHexBase);
    if (majorText.empty() || *end != '\0') continue;
    const unsigned long minorNumber = std::strtoul(minorText.c_str(), &end, kHexBase);
    if (minorText.empty() || *end != '\0') continue;
    const unsigned long long inode = std::strtoull(inodeText.c_str(), &end, kDecimalBase);
    if (inodeText.empty() || *end != '\0') continue;
    const long pidNumber = std::strtol(pid.c_str(), &end, kDecimalBase);
    if (pid.empty() || *end != '\0' || errno != 0) continue;
    entry.flock = kind == kFlockKind;
    entry.exclusive = mode == kWriteMode;
    entry.pid = static_cast<pid_t>(pidNumber);
    entry.major = static_cast<unsigned>(majorNumber);
    entry.minor = static_cast<unsigned>(minorNumber);
    entry.inode = inode;
    entries.push_back(entry);
  }
  return entries;
}

std::string DescribeLockHolders(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return {};
  return DescribeHolders(HoldersOf(info.st_dev, info.st_ino));
}

bool IsAncestorProcess(pid_t pid) {
  if (pid <= 0) return false;
  pid_t current = getppid();
  for (int step = 0; step < kMaxAncestorSteps && current > 0; ++step) {
    if (current == pid) return true;
    current = ParentOf(current);
  }
  return false;
}

std::unique_ptr<ImageLock> LockImage(int fd, const std::string& path, bool write,
                                     std::string& error) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    error = "disk image '" + path + "': cannot lock it: " + std::strerror(errno);
    return nullptr;
  }
  const ImageKey key{info.st_dev, info.st_ino};
  LockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto found = table.entries.find(key);
  if (found != table.entries.end()) {
    LockEntry& entry = found->second;
    if (write && !entry.exclusive) {
      // A writer joins the process's readers: the lock becomes exclusive.  The system may
      // give up the shared lock on the way when another process holds one too; it is asked
      // for again then.
      std::vector<FileLockEntry> holders;
      const bool upgraded = entry.fd >= 0 && TakeFlock(entry.fd, key, true, holders);
      if (!upgraded) {
        if (entry.fd >= 0) TryFlock(entry.fd, false);
        else holders = HoldersOf(key.first, key.second);
        error = RefusalText(path, holders, true);
        return nullptr;
      }
      entry.exclusive = true;
    }
    ++entry.openings;
    return std::make_unique<ImageLock>(fd, key.first, key.second);
  }

  LockEntry entry;
  entry.fd = fd;
  std::vector<FileLockEntry> holders;
  if (!TakeFlock(fd, key, write, holders)) {
    const int why = errno;
    entry.fd = -1;
    if (why != EWOULDBLOCK) {
      error = "disk image '" + path + "': cannot lock it: " + std::strerror(why);
      return nullptr;
    }
    if (write || !HeldByAncestorsOnly(holders)) {
      error = RefusalText(path, holders, write);
      return nullptr;
    }
    OutputDebugStringA(("\ndisk image '" + path +
                        "' is held by the program that started this one; read without a "
                        "lock of its own\n")
                           .c_str());
  }
  entry.exclusive = write && entry.fd >= 0;
  entry.openings = 1;
  table.entries.emplace(key, entry);
  return std::make_unique<ImageLock>(fd, key.first, key.second);
}

ImageLock::~ImageLock() {
  LockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto found = table.entries.find(ImageKey{device_, inode_});
  const int lockFd = found != table.entries.end() ? found->second.fd : -1;
  if (fd_ != lockFd) close(fd_);
  if (found == table.entries.end() || --found->second.openings > 0) return;
  if (lockFd >= 0) close(lockFd);   // closing lets go of the flock
  table.entries.erase(found);
}

}  // namespace platform
