// File attributes: read-only on the host's write bit, the rest in each folder's store.
//
// The store (kAttributeStoreName) is text:
//   ; attributes kept beside the files of this folder (platform/winfile.h)
//   HS	IO.SYS
//   -	NOTES.TXT
// one line per entry whose bits differ from the default, FLAGS, a tab, the host name; lines
// sorted by name.  A line that does not read is ignored; a store without lines is removed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/winfile.h"
#include "platform/winfile_internal.h"

namespace platform::winfile {

namespace {

constexpr const char* kStoreHeader = "; attributes kept beside the files of this folder (platform/winfile.h)\n";
constexpr char kFieldSeparator = '\t';
constexpr char kNoFlags = '-';
constexpr mode_t kStoreMode = 0644;
constexpr mode_t kAllWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

struct Flag {
  char letter;
  uint32_t bit;
};
// The order here fixes the order of letters in a written line: hidden and system together give
// "HS". ParseFlags takes the letters in any order.
constexpr Flag kFlags[] = {{'R', kFileAttributeReadOnly},
                           {'H', kFileAttributeHidden},
                           {'S', kFileAttributeSystem},
                           {'A', kFileAttributeArchive}};

// One process changes a store at a time; between processes the rename keeps it whole.
std::mutex gStoreMutex;

using Store = StoredBitsTable;

std::string StorePath(const std::string& folder) { return folder + "/" + kAttributeStoreName; }

// On false, `bits` may hold the letters read before the unknown one, so callers must look at the
// result first. A lone "-" is valid and means zero bits, while an empty field is refused.
bool ParseFlags(std::string_view text, uint32_t& bits) {
  bits = 0;
  if (text.size() == 1 && text[0] == kNoFlags) return true;
  if (text.empty()) return false;
  for (char c : text) {
    bool known = false;
    for (const Flag& flag : kFlags) {
      if (c == flag.letter) {
        bits |= flag.bit;
        known = true;
      }
    }
    if (!known) return false;
  }
  return true;
}

// Zero bits must give "-", since ParseFlags refuses an empty field and the line would be lost on
// the next read.
std::string FormatFlags(uint32_t bits) {
  std::string text;
  for (const Flag& flag : kFlags) {
    if (bits & flag.bit) text += flag.letter;
  }
  return text.empty() ? std::string(1, kNoFlags) : text;
}

// The caller holds gStoreMutex. A folder without a store gives an empty table, because the stream
// fails to open and the loop never runs. When a name has several lines, the last one wins. Skipped
// lines vanish from the file at the next WriteStore, which writes only what the table holds.
Store ReadStore(const std::string& folder) {
  Store store;
  std::ifstream in(StorePath(folder), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find(kFieldSeparator);
    if (line.empty() || line[0] == ';' || tab == std::string::npos) continue;
    uint32_t bits = 0;
    std::string name = line.substr(tab + 1);
    if (!ParseFlags(std::string_view(line).substr(0, tab), bits) || !IsReachableName(name)) {
      continue;
    }
    store[name] = bits;
  }
  return store;
}

// write may take fewer bytes than asked, so the loop goes on from `done`. On failure errno is left
// for the caller.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteStore(const std::string& folder, const Store& store) {
  const std::string path = StorePath(folder);
  // A store that is already missing counts as removed.
  if (store.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT;
  std::string text = kStoreHeader;
  for (const auto& [name, bits] : store) text += FormatFlags(bits) + kFieldSeparator + name + '\n';
  std::string temporary = path + ".XXXXXX";
  // mkstemp replaces the X's in place, so from here `temporary` is the real file name that rename
  // and unlink need.
  int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  // mkstemp creates the file for its owner alone; fchmod opens it to other readers whatever the
  // umask.
  bool ok = fchmod(fd, kStoreMode) == 0 && WriteAll(fd, text);
  // close and unlink can overwrite errno, so the first failure is kept and put back at the end.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace

uint32_t DefaultStoredBits(bool isDirectory) { return isDirectory ? 0 : kFileAttributeArchive; }

namespace {

// A line "-" and no line differ: for a file the first gives 0, the second archive. The mask drops
// an R on a file's line, since a file's read-only comes from the host.
uint32_t StoredBitsIn(const Store& store, const std::string& name, bool isDirectory) {
  auto found = store.find(name);
  uint32_t mask = isDirectory ? kStoredBitsOfFolder : kStoredBitsOfFile;
  return found != store.end() ? (found->second & mask) : DefaultStoredBits(isDirectory);
}

}  // namespace

uint32_t StoredBits(const std::string& folder, const std::string& name, bool isDirectory) {
  std::lock_guard<std::mutex> lock(gStoreMutex);
  return StoredBitsIn(ReadStore(folder), name, isDirectory);
}

StoredBitsTable ReadStoredBits(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gStoreMutex);
  return ReadStore(folder);
}

// The lock spans reading and writing, so two threads cannot lose each other's change. For a file,
// 0x21 is masked to 0x20, the default, and its line goes; 0x22 is stored as "HA" and 0 as "-".
bool StoreBits(const std::string& folder, const std::string& name, bool isDirectory,
               uint32_t bits) {
  std::lock_guard<std::mutex> lock(gStoreMutex);
  Store store = ReadStore(folder);
  bits &= isDirectory ? kStoredBitsOfFolder : kStoredBitsOfFile;
  auto found = store.find(name);
  if (bits == DefaultStoredBits(isDirectory)) {
    if (found == store.end()) return true;
    store.erase(found);
  } else {
    // An unchanged value leaves the store file untouched.
    if (found != store.end() && found->second == bits) return true;
    store[name] = bits;
  }
  return WriteStore(folder, store);
}

void ForgetBits(const std::string& folder, const std::string& name) {
  std::lock_guard<std::mutex> lock(gStoreMutex);
  Store store = ReadStore(folder);
  if (store.erase(name) != 0) WriteStore(folder, store);
}

// Meant for files: the result is compared with a file's default. "H" becomes "HA", while "-"
// becomes 0x20 and its line is dropped. A name without a line already has archive by default.
void MarkArchive(const std::string& folder, const std::string& name) {
  std::lock_guard<std::mutex> lock(gStoreMutex);
  Store store = ReadStore(folder);
  auto found = store.find(name);
  if (found == store.end() || (found->second & kFileAttributeArchive)) return;
  found->second |= kFileAttributeArchive;
  if (found->second == DefaultStoredBits(false)) store.erase(found);
  WriteStore(folder, store);
}

bool HostFileIsReadOnly(const struct stat& info) { return (info.st_mode & S_IWUSR) == 0; }

bool SetHostReadOnly(const std::string& path, const struct stat& info, bool readOnly) {
  // Keeps the permission and special bits without the file type. Group and other write do not come
  // back: 0664 made read-only is 0444, and writable again 0644.
  mode_t mode = info.st_mode & 07777;
  mode_t wanted = readOnly ? (mode & ~kAllWriteBits) : (mode | S_IWUSR);
  return wanted == mode || chmod(path.c_str(), wanted) == 0;
}

// A missing entry is not read-only. The root is excluded before the store is consulted, as it has
// no name in a parent folder to look up.
bool IsReadOnly(const HostEntry& entry) {
  if (!entry.exists) return false;
  if (entry.isDirectory) {
    return !entry.isRoot &&
           (StoredBits(entry.folder, entry.name, true) & kFileAttributeReadOnly) != 0;
  }
  return HostFileIsReadOnly(entry.info);
}

uint32_t AttributesOf(const HostEntry& entry) {
  if (entry.isRoot) return kFileAttributeDirectory;
  return AttributesOf(entry, ReadStoredBits(entry.folder));
}

// Takes a table read beforehand, so a listing reads the store once instead of once per entry.
uint32_t AttributesOf(const HostEntry& entry, const StoredBitsTable& store) {
  if (entry.isRoot) return kFileAttributeDirectory;
  uint32_t bits = StoredBitsIn(store, entry.name, entry.isDirectory);
  if (entry.isDirectory) return bits | kFileAttributeDirectory;
  if (HostFileIsReadOnly(entry.info)) bits |= kFileAttributeReadOnly;
  // Only a file can get here. With a line "-" it reports 0x80 when writable, but 0x01 when the
  // host's owner write bit is clear.
  return bits != 0 ? bits : kFileAttributeNormal;
}

}  // namespace platform::winfile
