// The Win32-style file calls: handles, reading and writing, and the calls on names.
#include "platform/winfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/file_replace.h"
#include "platform/winfile_internal.h"

namespace platform {

namespace {

using winfile::HostEntry;
using winfile::Resolve;

constexpr FileHandle kFirstHandle = 0x100;
// File and listing handles come from one counter: 0x100, 0x104, 0x108 and so on.
constexpr FileHandle kHandleStep = 4;
constexpr mode_t kNewFileMode = 0666;          // less the umask, as the host makes files
constexpr mode_t kNewFolderMode = 0777;
constexpr mode_t kAllWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr uint32_t kAccessBits = kGenericRead | kGenericWrite;
// SetFileAttributesA silently drops any bit outside this mask instead of refusing the call.
constexpr uint32_t kSettableAttributes =
    kFileAttributeReadOnly | kFileAttributeHidden | kFileAttributeSystem | kFileAttributeArchive;
// Read-only is left out because CreateFileA expresses it through the host permission bits of a new
// file. Archive is left out because CreateFileA adds it whatever the caller passes.
constexpr uint32_t kCreatedFileAttributes = kFileAttributeHidden | kFileAttributeSystem;
constexpr size_t kCopyChunk = 64 * 1024;
// Copies are made under a name that holds a ':', which no Windows name can, so that a
// half-made copy is never seen through the layer.
constexpr const char* kCopyTemporaryPrefix = ".kv:copy.";

// State behind one file handle. The struct has no destructor that closes fd: CloseHandle does
// that, after its last use of the descriptor for the time stamp.
struct OpenFile {
  int fd = -1;
  bool canRead = false;
  bool canWrite = false;
  // Set by a successful WriteFile; it makes CloseHandle stamp the time and set the archive mark. A
  // file that was only read keeps both as they were.
  bool wrote = false;
  std::string folder;   // where the entry is, for the archive mark when it closes
  std::string name;
};

// A finished snapshot of the matches, made by FindFirstFileA. FindNextFileA only walks it, so
// files created or deleted in the meantime do not change what a search returns.
struct Listing {
  std::vector<Win32FindData> entries;
  size_t next = 0;
};

// Guards both maps and the handle counter. File calls hold it just for the lookup or the
// insertion, not while they read or write, so a slow transfer does not block other handles.
std::mutex gHandleMutex;
std::map<FileHandle, std::shared_ptr<OpenFile>> gFiles;
std::map<FileHandle, Listing> gListings;
FileHandle gNextHandle = kFirstHandle;

// The caller must already hold gHandleMutex. The mutex is not recursive, so locking it again here
// would hang. When the counter reaches the invalid value or wraps below the first handle, it
// starts over at 0x100.
FileHandle NewHandleLocked() {
  FileHandle handle = gNextHandle;
  gNextHandle += kHandleStep;
  if (gNextHandle == kInvalidHandleValue || gNextHandle < kFirstHandle) gNextHandle = kFirstHandle;
  return handle;
}

// Returns a shared pointer, so the OpenFile object outlives the lock and stays valid for the
// caller even if its map entry is erased. An unknown handle, or one that belongs to a listing,
// gives null.
std::shared_ptr<OpenFile> FileOf(FileHandle handle) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  auto found = gFiles.find(handle);
  return found != gFiles.end() ? found->second : nullptr;
}

// Returns false so that a call can record its error and leave in one statement. FailWith does the
// same for calls whose failure value is not false.
bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

uint32_t FailWith(uint32_t error, uint32_t result) {
  SetLastError(error);
  return result;
}

// A CD-ROM drive takes no change.
uint32_t ChangeableDrive(const HostEntry& entry) {
  // Callers ask this before they touch the host, so that a CD-ROM drive reports write protection
  // even where the host folder behind it would accept the change.
  return entry.driveType == DriveType::CdRom ? kErrorWriteProtect : kErrorSuccess;
}

// Resolves a path that names an existing entry: kErrorFileNotFound when it does not.
uint32_t ResolveExisting(const char* path, HostEntry& entry) {
  if (path == nullptr) return kErrorInvalidParameter;
  // Resolve returns 0 also for a name that is absent, as long as the path itself can be resolved;
  // entry.exists tells the two apart.
  if (uint32_t error = Resolve(path, entry)) return error;
  return entry.exists ? kErrorSuccess : kErrorFileNotFound;
}

// write may take fewer bytes than asked, so the loop advances by what was accepted: of 100 bytes
// with 60 taken, the next call offers the remaining 40. An interrupted call is repeated. On false,
// errno still holds the cause. A size of 0 succeeds without looking at data, which may then be
// null.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies the bytes of one open file to another; false with errno on failure.
bool CopyBytes(int from, int to) {
  std::array<char, kCopyChunk> chunk;
  while (true) {
    ssize_t n = read(from, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A read of 0 bytes is the end of the source and the only successful way out; an empty source
    // therefore gives an empty copy.
    if (n == 0) return true;
    if (!WriteAll(to, chunk.data(), static_cast<size_t>(n))) return false;
  }
}

void SetTimesFrom(int fd, const struct stat& source) {
  // futimens expects the access time first and the modification time second. Its result is not
  // checked, so a copy whose times cannot be set still counts as made.
  timespec times[2] = {source.st_atim, source.st_mtim};
  futimens(fd, times);
}

// Copies a file's bytes, permission bits and time to `to`, through a temporary file of the
// target folder that no Windows name can reach, then a rename that replaces `to` when it
// exists; 0 or a Windows error.  The copy's stored attributes are the caller's.
uint32_t CopyFileTo(const HostEntry& from, const std::string& folder, const std::string& to) {
  int source = open(from.target.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return winfile::ErrorFromErrno(errno);
  std::string temporary = folder + "/" + kCopyTemporaryPrefix + "XXXXXX";
  // mkostemp replaces the six X's inside the string, so `temporary` afterwards holds the real name
  // that rename and unlink need. The file lies in the target folder because rename cannot cross
  // file systems.
  int target = mkostemp(temporary.data(), O_CLOEXEC);
  if (target < 0) {
    int saved = errno;
    close(source);
    return winfile::ErrorFromErrno(saved);
  }
  // mkostemp creates the file for its owner alone, so the source's permissions have to be applied
  // explicitly. The mask 07777 removes the file type from st_mode.
  bool ok = CopyBytes(source, target) && fchmod(target, from.info.st_mode & 07777) == 0;
  // Taken at once, because the calls that follow may overwrite errno. It has a meaning only when
  // ok is false.
  int saved = errno;
  // The times come after the last write, which would otherwise move the modification time again.
  if (ok) SetTimesFrom(target, from.info);
  close(source);
  // Some write errors surface only at close, so its result is checked before the rename; a faulty
  // copy must not replace an existing target. An earlier error keeps precedence through the test
  // of ok.
  if (close(target) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temporary.c_str(), to.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  // Any failure up to and including the rename removes the temporary file and leaves an existing
  // target as it was.
  if (!ok) {
    unlink(temporary.c_str());
    return winfile::ErrorFromErrno(saved);
  }
  return kErrorSuccess;
}

}  // namespace

// Resolves the path, then takes one of two branches, for an existing entry or for a new one. Each
// does its checks before opening, so a refused call neither truncates nor creates anything. Both
// end in the same registration, which gives the descriptor a handle. Failures return
// kInvalidHandleValue with the last error set.
FileHandle CreateFileA(const char* path, uint32_t access, uint32_t creation, uint32_t attributes) {
  // The creation values form one range from kCreateNew to kTruncateExisting, so two comparisons
  // cover them. Truncating an existing file also demands write access, while kCreateAlways does
  // not.
  if (path == nullptr || (access & ~kAccessBits) != 0 || creation < kCreateNew ||
      creation > kTruncateExisting ||
      (creation == kTruncateExisting && (access & kGenericWrite) == 0)) {
    SetLastError(kErrorInvalidParameter);
    return kInvalidHandleValue;
  }
  HostEntry entry;
  if (uint32_t error = Resolve(path, entry)) return FailWith(error, kInvalidHandleValue);
  const bool canRead = (access & kGenericRead) != 0;
  const bool canWrite = (access & kGenericWrite) != 0;
  const bool empties = creation == kCreateAlways || creation == kTruncateExisting;
  int mode = canRead && canWrite ? O_RDWR : canWrite ? O_WRONLY : O_RDONLY;
  int fd = -1;
  // Collected here and set only at the very end, since the calls in between may change the
  // thread's last error. It can be nonzero although the call succeeds.
  uint32_t lastError = kErrorSuccess;

  if (entry.exists) {
    if (entry.isDirectory) return FailWith(kErrorAccessDenied, kInvalidHandleValue);
    if (creation == kCreateNew) return FailWith(kErrorFileExists, kInvalidHandleValue);
    // Emptying a file is a change even when the caller asked for no write access, so it has to
    // pass the same drive and read-only checks.
    if (canWrite || empties) {
      if (uint32_t error = ChangeableDrive(entry)) return FailWith(error, kInvalidHandleValue);
      if (winfile::IsReadOnly(entry)) return FailWith(kErrorAccessDenied, kInvalidHandleValue);
    }
    fd = open(entry.target.c_str(), mode | (empties ? O_TRUNC : 0) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return FailWith(winfile::ErrorFromErrno(errno), kInvalidHandleValue);
    if (creation == kCreateAlways) {
      // The stored bits are read first and then extended, so a hidden file that is created anew
      // stays hidden even if the caller does not ask for it.
      uint32_t bits = winfile::StoredBits(entry.folder, entry.name, false);
      winfile::StoreBits(entry.folder, entry.name, false,
                         bits | (attributes & kCreatedFileAttributes) | kFileAttributeArchive);
      winfile::StampWithClock(fd);
    }
    // This is how a caller learns that a successful open found the file already there: the handle
    // is valid and the last error is kErrorAlreadyExists.
    if (creation == kOpenAlways || creation == kCreateAlways) lastError = kErrorAlreadyExists;
  } else {
    if (creation == kOpenExisting || creation == kTruncateExisting) {
      return FailWith(kErrorFileNotFound, kInvalidHandleValue);
    }
    if (uint32_t error = ChangeableDrive(entry)) return FailWith(error, kInvalidHandleValue);
    std::string host = entry.EntryPath();
    // O_EXCL makes the host refuse if another process created the name after Resolve looked. That
    // case is reported as kErrorFileExists, and the other process's file is not opened or emptied.
    fd = open(host.c_str(), mode | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kNewFileMode);
    if (fd < 0) {
      uint32_t error = errno == EEXIST ? kErrorFileExists : winfile::ErrorFromErrno(errno);
      return FailWith(error, kInvalidHandleValue);
    }
    winfile::StampWithClock(fd);
    // A new file starts from what the call asks, whatever a stale store line said.
    winfile::StoreBits(entry.folder, entry.name, false,
                       (attributes & kCreatedFileAttributes) | kFileAttributeArchive);
    // Done after the open, because a descriptor keeps the access it was opened with: the creator
    // can still write through its handle while later opens find the file read-only. With a umask
    // of 022 the mode goes from 0644 to 0444.
    if (attributes & kFileAttributeReadOnly) {
      struct stat info {};
      if (fstat(fd, &info) == 0) fchmod(fd, info.st_mode & 07777 & ~kAllWriteBits);
    }
  }

  auto file = std::make_shared<OpenFile>();
  file->fd = fd;
  file->canRead = canRead;
  file->canWrite = canWrite;
  file->folder = entry.folder;
  file->name = entry.name;
  FileHandle handle;
  {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    handle = NewHandleLocked();
    gFiles[handle] = std::move(file);
  }
  SetLastError(lastError);
  return handle;
}

// Loops until count bytes have arrived or the file ends, since one read may return less. The end
// of the file is no error: with 40 bytes left and a count of 100, the call returns true and *done
// is 40; at the very end *done is 0. After a failure *done stays 0.
bool ReadFile(FileHandle handle, void* buffer, uint32_t count, uint32_t* done) {
  if (done != nullptr) *done = 0;
  std::shared_ptr<OpenFile> file = FileOf(handle);
  if (!file) return Fail(kErrorInvalidHandle);
  if (!file->canRead) return Fail(kErrorAccessDenied);
  if (buffer == nullptr && count > 0) return Fail(kErrorInvalidParameter);
  uint32_t total = 0;
  char* bytes = static_cast<char*>(buffer);
  while (total < count) {
    ssize_t n = read(file->fd, bytes + total, count - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(winfile::ErrorFromErrno(errno));
    if (n == 0) break;
    total += static_cast<uint32_t>(n);
  }
  if (done != nullptr) *done = total;
  return true;
}

// All or nothing in what it reports: *done is either count or 0. The time stamp and archive mark
// are not made here but left to CloseHandle through the wrote flag, so many small writes cost one
// update.
bool WriteFile(FileHandle handle, const void* buffer, uint32_t count, uint32_t* done) {
  if (done != nullptr) *done = 0;
  std::shared_ptr<OpenFile> file = FileOf(handle);
  if (!file) return Fail(kErrorInvalidHandle);
  if (!file->canWrite) return Fail(kErrorAccessDenied);
  if (buffer == nullptr && count > 0) return Fail(kErrorInvalidParameter);
  if (!WriteAll(file->fd, buffer, count)) return Fail(winfile::ErrorFromErrno(errno));
  file->wrote = true;
  if (done != nullptr) *done = count;
  return true;
}

bool CloseHandle(FileHandle handle) {
  // The entry leaves the map under the lock, and the slower work follows outside it. From then on
  // the handle is unknown, so a second close gets kErrorInvalidHandle, and so does a retry after a
  // failed close.
  std::shared_ptr<OpenFile> file;
  {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    auto found = gFiles.find(handle);
    if (found == gFiles.end()) return Fail(kErrorInvalidHandle);
    file = std::move(found->second);
    gFiles.erase(found);
  }
  if (file->wrote) {
    // The stamp needs the descriptor and so must come before close. The archive mark goes by the
    // folder and name recorded when the file was opened.
    winfile::StampWithClock(file->fd);
    winfile::MarkArchive(file->folder, file->name);
  }
  if (close(file->fd) != 0) return Fail(winfile::ErrorFromErrno(errno));
  return true;
}

uint32_t SetFilePointer(FileHandle handle, int32_t distance, int32_t* distanceHigh,
                        uint32_t origin) {
  std::shared_ptr<OpenFile> file = FileOf(handle);
  if (!file) return FailWith(kErrorInvalidHandle, kInvalidSetFilePointer);
  // With a high part, the two halves form one signed 64-bit distance: high -1 and low -10 give
  // -10. The detour through unsigned types keeps the low half from being sign-extended over the
  // high one. Without a high part, the 32-bit distance is itself signed.
  int64_t move = distanceHigh != nullptr
                     ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                            static_cast<uint32_t>(distance))
                     : distance;
  int64_t base = 0;
  if (origin == kFileCurrent) {
    off_t at = lseek(file->fd, 0, SEEK_CUR);
    if (at < 0) return FailWith(winfile::ErrorFromErrno(errno), kInvalidSetFilePointer);
    base = at;
  } else if (origin == kFileEnd) {
    struct stat info {};
    if (fstat(file->fd, &info) != 0) return FailWith(winfile::ErrorFromErrno(errno), kInvalidSetFilePointer);
    base = info.st_size;
  } else if (origin != kFileBegin) {
    return FailWith(kErrorInvalidParameter, kInvalidSetFilePointer);
  }
  // The base is never negative, so base + move cannot overflow for a negative move. For a positive
  // one, the limit is compared by subtraction, because the sum itself could overflow. A base of
  // 100 with a move of -101 is refused; -100 leads to position 0.
  if ((move < 0 && base + move < 0) || (move > 0 && base > INT64_MAX - move)) {
    return FailWith(kErrorNegativeSeek, kInvalidSetFilePointer);
  }
  int64_t target = base + move;
  if (lseek(file->fd, static_cast<off_t>(target), SEEK_SET) < 0) {
    return FailWith(winfile::ErrorFromErrno(errno), kInvalidSetFilePointer);
  }
  if (distanceHigh != nullptr) *distanceHigh = static_cast<int32_t>(static_cast<uint64_t>(target) >> 32);
  // The low half of a valid position can equal kInvalidSetFilePointer. Clearing the last error
  // lets the caller tell such a position from a failure.
  SetLastError(kErrorSuccess);
  return static_cast<uint32_t>(target);
}

// Splits the size into halves: 5 GiB gives *high 1 and a result of 0x40000000. The last error is
// cleared on success for the same reason as in SetFilePointer. The file position is not moved.
uint32_t GetFileSize(FileHandle handle, uint32_t* high) {
  std::shared_ptr<OpenFile> file = FileOf(handle);
  if (!file) return FailWith(kErrorInvalidHandle, kInvalidFileSize);
  struct stat info {};
  if (fstat(file->fd, &info) != 0) return FailWith(winfile::ErrorFromErrno(errno), kInvalidFileSize);
  uint64_t size = static_cast<uint64_t>(info.st_size);
  if (high != nullptr) *high = static_cast<uint32_t>(size >> 32);
  SetLastError(kErrorSuccess);
  return static_cast<uint32_t>(size);
}

bool DeleteFileA(const char* path) {
  HostEntry entry;
  if (uint32_t error = ResolveExisting(path, entry)) return Fail(error);
  if (entry.isDirectory) return Fail(kErrorAccessDenied);
  if (uint32_t error = ChangeableDrive(entry)) return Fail(error);
  if (winfile::IsReadOnly(entry)) return Fail(kErrorAccessDenied);
  // Removes the entry itself, not what a link points to. The stored bits are forgotten only after
  // that has worked, so a failed delete keeps its attributes.
  if (unlink(entry.EntryPath().c_str()) != 0) return Fail(winfile::ErrorFromErrno(errno));
  winfile::ForgetBits(entry.folder, entry.name);
  return true;
}

// Renames within a drive and copies then deletes between drives. The stored attributes do not
// travel with the host file, so they are read beforehand and written again under the new name.
bool MoveFileA(const char* from, const char* to) {
  HostEntry source, target;
  if (uint32_t error = ResolveExisting(from, source)) return Fail(error);
  if (to == nullptr) return Fail(kErrorInvalidParameter);
  if (uint32_t error = Resolve(to, target)) return Fail(error);
  if (source.isRoot || target.isRoot) return Fail(kErrorAccessDenied);
  if (uint32_t error = ChangeableDrive(source)) return Fail(error);
  if (uint32_t error = ChangeableDrive(target)) return Fail(error);
  const std::string sourcePath = source.EntryPath();
  if (target.exists) {
    // Only the entry itself may take another spelling of its name.
    if (target.EntryPath() != sourcePath) return Fail(kErrorAlreadyExists);
    // The name already has exactly this spelling, so there is nothing to do. A different spelling,
    // such as "a.txt" to "A.TXT", goes on to the rename.
    if (target.given == source.name) return true;
  }
  const std::string targetPath = target.folder + "/" + target.given;
  uint32_t bits = winfile::StoredBits(source.folder, source.name, source.isDirectory);

  // Drive letters decide, not host devices. Only a file can cross: a folder gets
  // kErrorNotSameDevice.
  if (source.letter != target.letter) {
    if (source.isDirectory) return Fail(kErrorNotSameDevice);
    if (uint32_t error = CopyFileTo(source, target.folder, targetPath)) return Fail(error);
    // If the source cannot be removed, the fresh copy is taken back so that the file does not
    // exist twice. That second unlink may change errno, hence the saved value.
    if (unlink(sourcePath.c_str()) != 0) {
      int saved = errno;
      unlink(targetPath.c_str());
      return Fail(winfile::ErrorFromErrno(saved));
    }
  } else if (rename(sourcePath.c_str(), targetPath.c_str()) != 0) {
    return Fail(winfile::ErrorFromErrno(errno));
  }
  winfile::ForgetBits(source.folder, source.name);
  winfile::StoreBits(target.folder, target.given, source.isDirectory, bits);
  return true;
}

bool CopyFileA(const char* from, const char* to, bool failIfExists) {
  HostEntry source, target;
  if (uint32_t error = ResolveExisting(from, source)) return Fail(error);
  if (to == nullptr) return Fail(kErrorInvalidParameter);
  if (uint32_t error = Resolve(to, target)) return Fail(error);
  if (source.isDirectory) return Fail(kErrorAccessDenied);
  if (uint32_t error = ChangeableDrive(target)) return Fail(error);
  std::string name = target.given;
  if (target.exists) {
    if (failIfExists) return Fail(kErrorFileExists);
    if (target.isDirectory || winfile::IsReadOnly(target)) return Fail(kErrorAccessDenied);
    // Device and inode together identify the host file, so copying a file onto itself is caught
    // even when the two paths differ, for example through a link.
    if (target.info.st_dev == source.info.st_dev && target.info.st_ino == source.info.st_ino) {
      return Fail(kErrorSharingViolation);
    }
    name = target.name;   // the copy replaces the file under its existing name
  }
  const std::string targetPath = target.folder + "/" + name;
  if (uint32_t error = CopyFileTo(source, target.folder, targetPath)) return Fail(error);
  // The copy takes over the source's stored bits and is marked for archiving in addition. They are
  // written only once the file is in place.
  uint32_t bits = winfile::StoredBits(source.folder, source.name, false) | kFileAttributeArchive;
  winfile::StoreBits(target.folder, name, false, bits);
  return true;
}

// Accepts two kinds of path: one that starts with a letter and a colon goes through the drive
// rules and attribute store, while anything else is taken as a host path and gets neither. Both
// hand the bytes to ReplaceHostFile, with the old permission bits when the file exists.
bool ReplaceFileContents(const char* path, const void* bytes, size_t size) {
  if (path == nullptr || (bytes == nullptr && size > 0)) return Fail(kErrorInvalidParameter);
  // path[1] is read only if path[0] is a letter, so an empty path is not read past its end. The
  // cast is needed because isalpha is undefined for negative char values.
  const bool onDrive = std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
  if (!onDrive) {
    struct stat info {};
    const bool exists = lstat(path, &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) return Fail(kErrorAccessDenied);
    const int error = ReplaceHostFile(path, bytes, size,
                                      exists ? std::optional<mode_t>(info.st_mode & 07777) : std::nullopt);
    return error == 0 ? true : Fail(winfile::ErrorFromErrno(error));
  }
  HostEntry entry;
  if (uint32_t error = Resolve(path, entry)) return Fail(error);
  if (uint32_t error = ChangeableDrive(entry)) return Fail(error);
  if (entry.exists && (entry.isDirectory || winfile::IsReadOnly(entry))) return Fail(kErrorAccessDenied);
  // A link of the drive is followed: its target gets the new contents.
  const std::string host = entry.exists ? entry.target : entry.EntryPath();
  const std::optional<mode_t> mode = entry.exists ? std::optional<mode_t>(entry.info.st_mode & 07777) : std::nullopt;
  if (const int error = ReplaceHostFile(host, bytes, size, mode, winfile::StampWithClock))
    return Fail(winfile::ErrorFromErrno(error));
  // An existing file keeps its other attributes and gains the archive mark. A new one starts with
  // that mark alone, replacing whatever was stored under its name.
  if (entry.exists)
    winfile::MarkArchive(entry.folder, entry.name);
  else
    winfile::StoreBits(entry.folder, entry.name, false, kFileAttributeArchive);
  return true;
}

bool CreateDirectoryA(const char* path) {
  if (path == nullptr) return Fail(kErrorInvalidParameter);
  HostEntry entry;
  if (uint32_t error = Resolve(path, entry)) return Fail(error);
  if (entry.exists) return Fail(kErrorAlreadyExists);
  if (uint32_t error = ChangeableDrive(entry)) return Fail(error);
  const std::string host = entry.EntryPath();
  if (mkdir(host.c_str(), kNewFolderMode) != 0) return Fail(winfile::ErrorFromErrno(errno));
  // The stamp works on a descriptor, so the new folder is opened briefly. If that fails, the
  // folder still counts as created and just keeps the host's time.
  int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    winfile::StampWithClock(fd);
    close(fd);
  }
  winfile::StoreBits(entry.folder, entry.name, true, winfile::DefaultStoredBits(true));
  return true;
}

// The checks run from the entry itself to its contents, and nothing is deleted until all have
// passed. The attribute store has to go before rmdir, which removes only empty folders.
bool RemoveDirectoryA(const char* path) {
  HostEntry entry;
  if (uint32_t error = ResolveExisting(path, entry)) return Fail(error);
  if (entry.isRoot) return Fail(kErrorAccessDenied);
  if (!entry.isDirectory) return Fail(kErrorDirectory);
  if (uint32_t error = ChangeableDrive(entry)) return Fail(error);
  if (winfile::IsReadOnly(entry)) return Fail(kErrorAccessDenied);
  // A link to a folder of the drive is not removed through the folder's name.
  if (entry.EntryPath() != entry.target) return Fail(kErrorAccessDenied);
  std::vector<winfile::ListedEntry> listed;
  if (uint32_t error = winfile::ListFolder(entry.driveRoot, entry.target, listed)) return Fail(error);
  if (!listed.empty()) return Fail(kErrorDirNotEmpty);
  // Entries that the layer cannot show keep the folder; its own attribute store goes with it.
  if (!winfile::HoldsOnlyAttributeStore(entry.target)) return Fail(kErrorDirNotEmpty);
  const std::string store = entry.target + "/" + kAttributeStoreName;
  // A folder without a store is normal, so ENOENT is accepted.
  if (unlink(store.c_str()) != 0 && errno != ENOENT) return Fail(winfile::ErrorFromErrno(errno));
  if (rmdir(entry.target.c_str()) != 0) return Fail(winfile::ErrorFromErrno(errno));
  // This drops the folder's own record, which is kept with its parent and so was not removed with
  // the store inside it.
  winfile::ForgetBits(entry.folder, entry.name);
  return true;
}

uint32_t GetFileAttributesA(const char* path) {
  HostEntry entry;
  if (uint32_t error = ResolveExisting(path, entry)) return FailWith(error, kInvalidFileAttributes);
  return winfile::AttributesOf(entry);
}

bool SetFileAttributesA(const char* path, uint32_t attributes) {
  HostEntry entry;
  if (uint32_t error = ResolveExisting(path, entry)) return Fail(error);
  if (entry.isRoot) return Fail(kErrorAccessDenied);
  if (uint32_t error = ChangeableDrive(entry)) return Fail(error);
  uint32_t bits = attributes & kSettableAttributes;
  // For a file, read-only is also applied to the host's permission bits. A folder skips this, and
  // its read-only state goes to the attribute store alone.
  if (!entry.isDirectory &&
      !winfile::SetHostReadOnly(entry.target, entry.info, (bits & kFileAttributeReadOnly) != 0)) {
    return Fail(winfile::ErrorFromErrno(errno));
  }
  if (!winfile::StoreBits(entry.folder, entry.name, entry.isDirectory, bits)) {
    return Fail(winfile::ErrorFromErrno(errno));
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Listings

namespace {

// Builds a partial HostEntry from the listed data so that AttributesOf can work with the table
// already read, without resolving each name again. FindFirstFileA and ListWalkFolder share it.
void FillFindData(const winfile::ListedEntry& listed, const std::string& folder,
                  const winfile::StoredBitsTable& store, const std::string& shortName,
                  Win32FindData& data) {
  // Clearing the record also terminates the names: string::copy adds no zero, and both copies
  // leave at least the last byte untouched.
  data = Win32FindData{};
  HostEntry entry;
  entry.exists = true;
  entry.folder = folder;
  entry.name = listed.name;
  entry.isDirectory = listed.isDirectory;
  entry.info = listed.info;
  data.attributes = winfile::AttributesOf(entry, store);
  data.lastWriteTime = winfile::FileTimeOf(listed.info);
  uint64_t size = listed.isDirectory ? 0 : static_cast<uint64_t>(listed.info.st_size);
  data.sizeHigh = static_cast<uint32_t>(size >> 32);
  data.sizeLow = static_cast<uint32_t>(size);
  listed.name.copy(data.fileName, sizeof data.fileName - 1);
  // The alternate name is filled only when the real name is not already a short one; otherwise it
  // stays empty.
  if (!winfile::IsShortName(listed.name)) {
    shortName.copy(data.alternateFileName, sizeof data.alternateFileName - 1);
  }
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// Splits the pattern at its last separator: "C:\DOC\*.TXT" lists "C:\DOC\" and matches "*.TXT". A
// pattern without a separator gives kErrorPathNotFound. The whole result is built before a handle
// exists, so failures leave nothing to close.
FileHandle FindFirstFileA(const char* pattern, Win32FindData* data) {
  if (pattern == nullptr || data == nullptr) return FailWith(kErrorInvalidParameter, kInvalidHandleValue);
  std::string_view text(pattern);
  size_t separator = text.find_last_of("\\/");
  if (separator == std::string_view::npos) return FailWith(kErrorPathNotFound, kInvalidHandleValue);
  std::string folderPath(text.substr(0, separator + 1));
  std::string namePattern(text.substr(separator + 1));
  HostEntry folder;
  if (uint32_t error = Resolve(folderPath, folder)) return FailWith(error, kInvalidHandleValue);
  if (!folder.exists || !folder.isDirectory) return FailWith(kErrorPathNotFound, kInvalidHandleValue);
  std::vector<winfile::ListedEntry> listed;
  bool hasStore = false;
  if (uint32_t error = winfile::ListFolder(folder.driveRoot, folder.target, listed, &hasStore)) {
    return FailWith(error, kInvalidHandleValue);
  }
  // The folder's store is read once for the whole listing, and only when it is there.
  const winfile::StoredBitsTable store =
      hasStore ? winfile::ReadStoredBits(folder.target) : winfile::StoredBitsTable{};
  // Made from the full listing before the filter, because shortNames[i] belongs to listed[i].
  std::vector<std::string> shortNames = winfile::ShortNamesOf(listed);
  Listing listing;
  for (size_t i = 0; i < listed.size(); ++i) {
    // With an empty name part, as in "C:\DOC\", nothing matches and the search ends in
    // kErrorFileNotFound.
    if (namePattern.empty() || !winfile::MatchesPattern(namePattern, listed[i].name)) continue;
    listing.entries.emplace_back();
    FillFindData(listed[i], folder.target, store, shortNames[i], listing.entries.back());
  }
  if (listing.entries.empty()) return FailWith(kErrorFileNotFound, kInvalidHandleValue);
  *data = listing.entries[0];
  // The first entry has just been handed out, so FindNextFileA continues with index 1.
  listing.next = 1;
  FileHandle handle;
  {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    handle = NewHandleLocked();
    gListings[handle] = std::move(listing);
  }
  SetLastError(kErrorSuccess);
  return handle;
}

bool FindNextFileA(FileHandle find, Win32FindData* data) {
  if (data == nullptr) return Fail(kErrorInvalidParameter);
  // Held for the whole call, since the listing is used in place inside the map and FindClose on
  // another thread could erase it.
  std::lock_guard<std::mutex> lock(gHandleMutex);
  auto found = gListings.find(find);
  if (found == gListings.end()) return Fail(kErrorInvalidHandle);
  Listing& listing = found->second;
  if (listing.next >= listing.entries.size()) return Fail(kErrorNoMoreFiles);
  *data = listing.entries[listing.next++];
  return true;
}

bool FindClose(FileHandle find) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  if (gListings.erase(find) == 0) return Fail(kErrorInvalidHandle);
  return true;
}

// Entry point of the folder walk: resolves the path once and keeps the host path. ListWalkFolder
// and WalkSubfolder then go on from there without resolving each level again. These calls return
// their error and do not set the last error themselves.
uint32_t OpenWalkFolder(const char* path, WalkFolder& folder) {
  folder = WalkFolder{};
  if (path == nullptr) return kErrorInvalidParameter;
  HostEntry entry;
  if (uint32_t error = Resolve(path, entry)) return error;
  if (!entry.exists || !entry.isDirectory) return kErrorPathNotFound;
  folder.driveRoot = entry.driveRoot;
  folder.hostPath = entry.target;
  folder.device = static_cast<uint64_t>(entry.info.st_dev);
  folder.inode = static_cast<uint64_t>(entry.info.st_ino);
  return kErrorSuccess;
}

uint32_t ListWalkFolder(const WalkFolder& folder, std::vector<WalkEntry>& entries) {
  entries.clear();
  std::vector<winfile::ListedEntry> listed;
  bool hasStore = false;
  if (uint32_t error = winfile::ListFolder(folder.driveRoot, folder.hostPath, listed, &hasStore)) {
    return error;
  }
  const winfile::StoredBitsTable store =
      hasStore ? winfile::ReadStoredBits(folder.hostPath) : winfile::StoredBitsTable{};
  entries.resize(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    // The walk passes no short name, so alternateFileName stays empty and the cost of ShortNamesOf
    // is saved.
    FillFindData(listed[i], folder.hostPath, store, std::string(), entries[i].data);
    entries[i].isLink = listed[i].isLink;
    entries[i].device = static_cast<uint64_t>(listed[i].info.st_dev);
    entries[i].inode = static_cast<uint64_t>(listed[i].info.st_ino);
  }
  return kErrorSuccess;
}

// Only joins names and copies the identity already known from the listing; it does not touch the
// disk or check that the entry is a folder. A failure shows when the result is listed.
WalkFolder WalkSubfolder(const WalkFolder& folder, const WalkEntry& entry) {
  WalkFolder sub;
  sub.driveRoot = folder.driveRoot;
  sub.hostPath = folder.hostPath + "/" + entry.data.fileName;
  sub.device = entry.device;
  sub.inode = entry.inode;
  return sub;
}

uint32_t GetShortPathNameA(const char* longPath, char* buffer, uint32_t size) {
  if (longPath == nullptr) return FailWith(kErrorInvalidParameter, 0);
  HostEntry whole;
  // Checks the whole path first, so a missing file fails before any folder is listed.
  if (uint32_t error = ResolveExisting(longPath, whole)) return FailWith(error, 0);
  char letter = 0;
  std::vector<std::string> components;
  if (uint32_t error = winfile::SplitPath(longPath, letter, components)) return FailWith(error, 0);

  std::string prefix = std::string(1, letter) + ":\\";
  std::string shortPath = prefix;
  // Each component is shortened within its own folder, so every level is resolved and listed in
  // turn. For "C:\Documents\Notes" the prefix is first "C:\Documents", then the whole path. The
  // prefix keeps the given names while shortPath collects the short ones.
  for (size_t i = 0; i < components.size(); ++i) {
    prefix += (i > 0 ? "\\" : "") + components[i];
    HostEntry entry;
    if (uint32_t error = ResolveExisting(prefix.c_str(), entry)) return FailWith(error, 0);
    std::vector<winfile::ListedEntry> listed;
    if (uint32_t error = winfile::ListFolder(entry.driveRoot, entry.folder, listed)) {
      return FailWith(error, 0);
    }
    shortPath += (i > 0 ? "\\" : "") + winfile::ShortNameIn(listed, entry.name);
  }
  std::string_view text(longPath);
  // A separator at the end of the input is kept. The root is left out because "C:\" already ends
  // in one.
  if (!components.empty() && IsSeparator(text.back())) shortPath += '\\';

  const uint32_t length = static_cast<uint32_t>(shortPath.size());
  // The two results differ by the terminator: a 12-character path returns 13 when the buffer is
  // null or holds 12 bytes or fewer, and 12 once it has been written. A result below size
  // therefore means success.
  if (buffer == nullptr || size <= length) return length + 1;
  shortPath.copy(buffer, length);
  buffer[length] = '\0';
  return length;
}

}  // namespace platform
