// Files the operating system reaches: paths on the machine's drives through the Win32 file
// calls, plain host paths through the host's own.
//
// Nothing here may print to the debug log: the log itself is one of these files.  The only
// lines are those of Size, which the log never calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "engine/kvfile.h"
#include "engine/kvmem.h"
#include "platform/winfile.h"

// One open host file: the raw calls DOS_FILE builds its modes on.
class DOS_STREAM {
 public:
  // The numeric values index kOrigins in DriveStream::Seek and kWhence in HostStream::Seek, so a
  // change of order here has to be made in both arrays too.
  enum class From { Start, Current, End };
  DOS_STREAM() = default;
  // A stream owns its handle or descriptor and closes it on destruction; a copy would close the
  // same one a second time.
  DOS_STREAM(const DOS_STREAM&) = delete;
  DOS_STREAM& operator=(const DOS_STREAM&) = delete;
  virtual ~DOS_STREAM() = default;
  // Up to `count` bytes; *done gets what was read, 0 at the end.  False on an error.
  virtual bool Read(void* buffer, uint32_t count, uint32_t* done) = 0;
  // Every byte, or false.
  virtual bool Write(const void* buffer, uint32_t count) = 0;
  // False when the position would fall before the start, or on an error.
  virtual bool Seek(int64_t offset, From from, int64_t* position) = 0;
  // Both implementations return true when the stream is closed already, so an explicit Close
  // followed by the destructor is fine.
  virtual bool Close() = 0;
};

namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr char kCtrlZ = 0x1A;           // ends a text file for the Windows run time
// Also sizes the buffers of ReadText and WriteText; the one for writing is twice this, for a piece
// made of line feeds alone.
constexpr uint32_t kTextChunk = 512;    // bytes translated at a time
constexpr mode_t kNewFileMode = 0666;   // less the umask
constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;

// How each mode opens: the Win32 access and disposition for a file of the machine's drives,
// the open(2) flags for a host file, and the code a failure gives.
struct ModeRule {
  int32_t mode;
  uint32_t access;
  uint32_t creation;
  int hostFlags;
  bool mustExist;   // a read-only test open first; failing, ERR_FILE_OPEN
  KVRET failure;
};

constexpr uint32_t kReadWrite = platform::kGenericRead | platform::kGenericWrite;
// FILE_NEW alone asks for a file that is not there yet (kCreateNew, O_EXCL), which is how an
// existing one comes back as OpenResult::Exists. FILE_CREATE empties an existing file instead.
// FILE_APPEND creates nothing in spite of its failure code, and opens for writing only.
constexpr ModeRule kModeRules[] = {
    {FILE_READ, platform::kGenericRead, platform::kOpenExisting, O_RDONLY, false,
     ERR_FILE_OPEN},
    {FILE_READ_WRITE, kReadWrite, platform::kOpenExisting, O_RDWR, false, ERR_FILE_OPEN},
    {FILE_APPEND, platform::kGenericWrite, platform::kOpenExisting, O_WRONLY, true,
     ERR_FILE_OPEN_CREATE},
    {FILE_NEW, kReadWrite, platform::kCreateNew, O_RDWR | O_CREAT | O_EXCL, false,
     ERR_FILE_OPEN_CREATE},
    {FILE_CREATE, kReadWrite, platform::kCreateAlways, O_RDWR | O_CREAT | O_TRUNC, false,
     ERR_FILE_OPEN_CREATE},
};

// Null for a mode without a rule, which DOS_FILE::Open turns into ERR_BAD_ARGUMENT.
const ModeRule* FindModeRule(int32_t mode) {
  const auto rule = std::ranges::find(kModeRules, mode, &ModeRule::mode);
  return rule != std::end(kModeRules) ? &*rule : nullptr;
}

// Exists is kept apart from Failed because OpenForMode gives it a code of its own, whatever the
// mode's failure code is.
enum class OpenResult { Opened, Exists, Failed };

// A file of the machine's drives.
class DriveStream final : public DOS_STREAM {
 public:
  explicit DriveStream(platform::FileHandle handle) : handle_(handle) {}
  ~DriveStream() override { Close(); }

  static OpenResult Open(const char* path, uint32_t access, uint32_t creation,
                         DOS_STREAM** stream) {
    const platform::FileHandle handle = platform::CreateFileA(path, access, creation);
    if (handle == platform::kInvalidHandleValue) {
      // The error code is read straight after the failed call, before another Win32 call can
      // replace it.
      return platform::GetLastError() == platform::kErrorFileExists ? OpenResult::Exists
                                                                     : OpenResult::Failed;
    }
    *stream = new (std::nothrow) DriveStream(handle);
    if (*stream != nullptr) return OpenResult::Opened;
    // No stream took the handle over, so it has to be closed here or it would stay open.
    platform::CloseHandle(handle);
    return OpenResult::Failed;
  }

  bool Read(void* buffer, uint32_t count, uint32_t* done) override {
    return platform::ReadFile(handle_, buffer, count, done);
  }
  bool Write(const void* buffer, uint32_t count) override {
    uint32_t done = 0;
    // A write that succeeds but stores fewer bytes counts as a failure, as the base class promises
    // every byte or false.
    return platform::WriteFile(handle_, buffer, count, &done) && done == count;
  }
  bool Seek(int64_t offset, From from, int64_t* position) override {
    constexpr uint32_t kOrigins[] = {platform::kFileBegin, platform::kFileCurrent,
                                     platform::kFileEnd};
    // SetFilePointer takes the offset in two halves and returns the new position the same way, the
    // upper half through this variable. For an offset of -6 the upper half is -1 and the lower one
    // -6, which together are the same 64-bit number.
    int32_t high = static_cast<int32_t>(static_cast<uint64_t>(offset) >> 32);
    const uint32_t low = platform::SetFilePointer(handle_, static_cast<int32_t>(offset), &high,
                                                  kOrigins[static_cast<int>(from)]);
    // The invalid value is also a valid lower half, as at position 0x1FFFFFFFF, so only the last
    // error tells a failure from such a position. The upper half is made unsigned before the two
    // are joined, to keep its sign from spreading.
    if (low == platform::kInvalidSetFilePointer && platform::GetLastError() != 0) return false;
    *position = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                                     low);
    return true;
  }
  bool Close() override {
    if (handle_ == platform::kInvalidHandleValue) return true;
    const bool closed = platform::CloseHandle(handle_);
    // Forgotten even when the close failed, so that the destructor does not close the same handle
    // value again.
    handle_ = platform::kInvalidHandleValue;
    return closed;
  }

 private:
  platform::FileHandle handle_;
};

// A file of the host, named by a host path.
class HostStream final : public DOS_STREAM {
 public:
  explicit HostStream(int fd) : fd_(fd) {}
  ~HostStream() override { Close(); }

  static OpenResult Open(const char* path, int flags, DOS_STREAM** stream) {
    // The permission bits matter only for the rules with O_CREAT; open ignores them otherwise.
    const int fd = ::open(path, flags | O_CLOEXEC, kNewFileMode);
    if (fd < 0) return errno == EEXIST ? OpenResult::Exists : OpenResult::Failed;
    // A folder is no file, as for the Win32 calls (devices such as /dev/null are).
    struct stat info {};
    // open accepts a folder when it is only read, so the type has to be checked afterwards. Asking
    // the descriptor rather than the path makes sure that the answer is about the very file that
    // was opened.
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
      ::close(fd);
      return OpenResult::Failed;
    }
    *stream = new (std::nothrow) HostStream(fd);
    if (*stream != nullptr) return OpenResult::Opened;
    ::close(fd);
    return OpenResult::Failed;
  }

  bool Read(void* buffer, uint32_t count, uint32_t* done) override {
    *done = 0;
    char* bytes = static_cast<char*>(buffer);
    // read may return fewer bytes than asked for before the end of the file, so it is repeated
    // until the buffer is full or it returns 0. A signal that interrupts it before any byte has
    // come is no error, and the call is made again.
    while (*done < count) {
      const ssize_t n = ::read(fd_, bytes + *done, count - *done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      *done += static_cast<uint32_t>(n);
    }
    return true;
  }
  bool Write(const void* buffer, uint32_t count) override {
    const char* bytes = static_cast<const char*>(buffer);
    uint32_t written = 0;
    while (written < count) {
      const ssize_t n = ::write(fd_, bytes + written, count - written);
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 is a failure too; going on after it could repeat the loop forever without
      // progress.
      if (n <= 0) return false;
      written += static_cast<uint32_t>(n);
    }
    return true;
  }
  bool Seek(int64_t offset, From from, int64_t* position) override {
    constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), kWhence[static_cast<int>(from)]);
    if (at < 0) return false;
    *position = at;
    return true;
  }
  bool Close() override {
    if (fd_ < 0) return true;
    const int result = ::close(fd_);
    // Cleared whatever close returned: the system may give the same number to another file, and a
    // second close would then hit that one.
    fd_ = -1;
    return result == 0;
  }

 private:
  int fd_;
};

// Each kind of path uses its own half of the rule: access and creation for a drive, hostFlags for
// the host.
OpenResult OpenStream(bool onDrive, const char* path, const ModeRule& rule,
                      DOS_STREAM** stream) {
  return onDrive ? DriveStream::Open(path, rule.access, rule.creation, stream)
                 : HostStream::Open(path, rule.hostFlags, stream);
}

// The code of a mode's opening: ERR_FILE_OPEN when a file that must exist does not (or
// cannot be read), ERR_FILE_EXISTS when a new file exists, else the mode's own code.
KVRET OpenForMode(bool onDrive, const char* path, const ModeRule& rule, DOS_STREAM** stream) {
  // The test open tells a missing or unreadable file (ERR_FILE_OPEN) from one that can be read but
  // not written, which fails in the second open with the rule's own code. The table has a
  // FILE_READ rule, so the lookup cannot give null.
  if (rule.mustExist) {
    const ModeRule* read = FindModeRule(FILE_READ);
    DOS_STREAM* test = nullptr;
    if (OpenStream(onDrive, path, *read, &test) != OpenResult::Opened) return ERR_FILE_OPEN;
    // The destructor closes the test stream, so it is gone before the real open.
    delete test;
  }
  switch (OpenStream(onDrive, path, rule, stream)) {
    case OpenResult::Opened:
      return KV_OK;
    case OpenResult::Exists:
      return ERR_FILE_EXISTS;
    case OpenResult::Failed:
      break;
  }
  return rule.failure;
}

// Reads text: "\r\n" becomes "\n" (also across two reads of the stream) and a Ctrl-Z ends
// the text, with the position left on it.
bool ReadText(DOS_STREAM* stream, char* out, uint32_t count, uint32_t* done) {
  using From = DOS_STREAM::From;
  char raw[kTextChunk];
  uint32_t got = 0;
  int64_t position = 0;
  bool ended = false;
  while (got < count && !ended) {
    uint32_t n = 0;
    // A raw byte gives at most one byte of output, so asking for no more than the room left keeps
    // out from overflowing. Pairs that shrink leave room, and the outer loop reads again to fill
    // it.
    if (!stream->Read(raw, std::min(kTextChunk, count - got), &n)) return false;
    if (n == 0) break;
    for (uint32_t i = 0; i < n; ++i) {
      const char c = raw[i];
      if (c == kCtrlZ) {
        // The stream stands after the whole chunk, so it goes back over the Ctrl-Z and all that
        // follows it. With n = 10 and the Ctrl-Z at i = 4 it moves by -6, onto the Ctrl-Z. The
        // next read meets it first and returns 0 bytes, so the text stays ended.
        if (!stream->Seek(-static_cast<int64_t>(n - i), From::Current, &position)) return false;
        ended = true;
        break;
      }
      if (c == kCarriageReturn && i + 1 < n && raw[i + 1] == kLineFeed) {
        out[got++] = kLineFeed;
        ++i;
        continue;
      }
      // The carriage return is the last byte of the chunk, so its line feed may still be in the
      // stream. One byte is read ahead: a line feed completes the pair, any other byte is put back
      // by the seek for the next round, and at the end of the file the carriage return stands
      // alone. With count = 1 and "\r\n" in the file, this step yields the single "\n".
      if (c == kCarriageReturn && i + 1 == n) {
        char next = 0;
        uint32_t m = 0;
        if (!stream->Read(&next, 1, &m)) return false;
        if (m == 1 && next == kLineFeed) {
          out[got++] = kLineFeed;
          continue;
        }
        if (m == 1 && !stream->Seek(-1, From::Current, &position)) return false;
      }
      out[got++] = c;
    }
  }
  *done = got;
  return true;
}

// Writes text: every "\n" as "\r\n".  *done counts the caller's bytes.
bool WriteText(DOS_STREAM* stream, const char* text, uint32_t count, uint32_t* done) {
  // Room for the worst case: 512 line feeds grow to 1024 bytes.
  char expanded[2 * kTextChunk];
  uint32_t taken = 0;
  while (taken < count) {
    const uint32_t piece = std::min(kTextChunk, count - taken);
    uint32_t length = 0;
    for (uint32_t i = 0; i < piece; ++i) {
      // The byte before is not looked at, so "\r\n" from the caller is stored as "\r\r\n".
      if (text[taken + i] == kLineFeed) expanded[length++] = kCarriageReturn;
      expanded[length++] = text[taken + i];
    }
    // On a failure *done keeps the total of the pieces written before. If the second piece of 1000
    // bytes fails it says 512, though part of that piece may have reached the file.
    if (!stream->Write(expanded, length)) return false;
    taken += piece;
    *done = taken;
  }
  return true;
}

// The Win32 attributes of a host file: read-only from the owner's write bit.
bool HostAttributes(const char* path, uint32_t* attributes) {
  struct stat info {};
  if (::stat(path, &info) != 0) return false;
  uint32_t bits = 0;
  if (S_ISDIR(info.st_mode)) bits |= platform::kFileAttributeDirectory;
  // Only the owner's bit counts: mode 0464 is read-only here although the group may write.
  if (!(info.st_mode & S_IWUSR)) bits |= platform::kFileAttributeReadOnly;
  *attributes = bits != 0 ? bits : platform::kFileAttributeNormal;
  return true;
}

// Read-only clears every write bit, its absence gives the owner's; other bits are not kept.
bool SetHostAttributes(const char* path, uint32_t attributes) {
  struct stat info {};
  if (::stat(path, &info) != 0) return false;
  // Mode 0664 becomes 0444 when read-only is set; without the attribute 0444 becomes 0644, as the
  // group's and others' write bits do not come back.
  const mode_t mode = (attributes & platform::kFileAttributeReadOnly)
                          ? info.st_mode & ~kAnyWriteBit
                          : info.st_mode | S_IWUSR;
  // st_mode also holds the file type, which chmod does not take; the mask leaves the permission,
  // set-id and sticky bits.
  return ::chmod(path, mode & 07777) == 0;
}

}  // namespace

DOS_FILE::~DOS_FILE() { delete stream_; }

KVRET DOS_FILE::Open() {
  // An object that is open already is refused, since a second open would overwrite stream_ and
  // lose the first stream.
  if (stream_ != nullptr || fullPath_ == nullptr) return ERR_BAD_ARGUMENT;
  const bool text = (flags_ & FILE_TEXT) != 0;
  // The two flags exclude each other; with neither of them the file is binary.
  if (text && (flags_ & FILE_BINARY)) return ERR_BAD_ARGUMENT;
  const ModeRule* rule = FindModeRule(flags_ & FILE_MODE_MASK);
  if (rule == nullptr) return ERR_BAD_ARGUMENT;

  const bool onDrive = kvIsDrivePath(fullPath_);
  modeWord_ = text ? FILE_MODEWORD_TEXT : FILE_MODEWORD_BINARY;
  append_ = rule->mode == FILE_APPEND;
  // Text on a host path keeps its bytes as they are; only files of the drives get line end
  // translation and the Ctrl-Z rule.
  translate_ = text && onDrive;
  // A failed open leaves stream_ null, so Open may be tried again on the same object.
  return OpenForMode(onDrive, fullPath_, *rule, &stream_);
}

KVRET DOS_FILE::Close() {
  if (stream_ == nullptr) return ERR_BAD_ARGUMENT;
  // Closed explicitly before the delete because the destructor has no way to report a failure. The
  // stream goes away in either case, and a second Close gives ERR_BAD_ARGUMENT.
  const bool closed = stream_->Close();
  delete stream_;
  stream_ = nullptr;
  return closed ? KV_OK : ERR_FILE_CLOSE;
}

KVRET DOS_FILE::Read(void* buffer, uint32_t count, uint32_t* done) {
  if (stream_ == nullptr || buffer == nullptr || done == nullptr) return ERR_BAD_ARGUMENT;
  *done = 0;
  // The end of the file is no error: the result is KV_OK with *done at 0.
  const bool read = translate_ ? ReadText(stream_, static_cast<char*>(buffer), count, done)
                               : stream_->Read(buffer, count, done);
  return read ? KV_OK : ERR_FILE_READ;
}

KVRET DOS_FILE::Write(const void* buffer, uint32_t count, uint32_t* done) {
  if (stream_ == nullptr || buffer == nullptr || done == nullptr) return ERR_BAD_ARGUMENT;
  *done = 0;
  int64_t end = 0;
  // Done before each write, not just once at opening, so data goes to the end even after the
  // caller has moved the position with Seek.
  if (append_ && !stream_->Seek(0, DOS_STREAM::From::End, &end)) return ERR_FILE_WRITE;
  if (translate_) {
    return WriteText(stream_, static_cast<const char*>(buffer), count, done) ? KV_OK
                                                                              : ERR_FILE_WRITE;
  }
  // Unlike the text path, a failure here reports 0 bytes even when some of them were written.
  if (!stream_->Write(buffer, count)) return ERR_FILE_WRITE;
  *done = count;
  return KV_OK;
}

KVRET DOS_FILE::Seek(uint32_t offsetLow, uint32_t offsetHigh, uint32_t origin) {
  if (stream_ == nullptr) return ERR_BAD_ARGUMENT;
  DOS_STREAM::From from;
  switch (origin) {
    case FILE_SEEK_START:
      from = DOS_STREAM::From::Start;
      break;
    case FILE_SEEK_CURRENT:
      from = DOS_STREAM::From::Current;
      break;
    case FILE_SEEK_END:
      from = DOS_STREAM::From::End;
      break;
    default:
      return ERR_BAD_ARGUMENT;
  }
  // The two halves form one signed number, so a caller moves back with both in two's complement:
  // low 0xFFFFFFFF and high 0xFFFFFFFF make -1.
  const int64_t offset =
      static_cast<int64_t>((static_cast<uint64_t>(offsetHigh) << 32) | offsetLow);
  int64_t position = 0;
  return stream_->Seek(offset, from, &position) ? KV_OK : ERR_FILE_SEEK;
}

KVRET DOS_FILE::Tell(uint64_t* position) {
  if (stream_ == nullptr || position == nullptr) return ERR_BAD_ARGUMENT;
  int64_t at = 0;
  // A move by 0 from the current position changes nothing and returns where the stream stands. In
  // a translated file this counts the bytes stored, with each "\r\n" as two.
  if (!stream_->Seek(0, DOS_STREAM::From::Current, &at)) return ERR_FILE_TELL;
  *position = static_cast<uint64_t>(at);
  return KV_OK;
}

KVRET DOS_FILE::Size(uint64_t* size) {
  if (stream_ == nullptr || size == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("DOS_FILE::Size: Starting\n");
  *size = FILE_SIZE_UNKNOWN;
  uint64_t here = 0;
  uint64_t end = 0;
  // The size is the position at the end of the file, so the stream is moved there and then back to
  // where the caller had it. Each step runs only when the one before succeeded, and a failure in
  // any of them, the move back included, becomes ERR_FILE_SIZE with *size left at
  // FILE_SIZE_UNKNOWN.
  KVRET ret = Tell(&here);
  if (ret != KV_OK) {
    DPRINTF("DOS_FILE::Size: Failure on Tell1 (kvRet == %lu)\n", static_cast<unsigned long>(ret));
  } else if ((ret = Seek(0, 0, FILE_SEEK_END)) != KV_OK) {
    DPRINTF("DOS_FILE::Size: Failure on Seek1 (kvRet == %lu)\n", static_cast<unsigned long>(ret));
  } else if ((ret = Tell(&end)) != KV_OK) {
    DPRINTF("DOS_FILE::Size: Failure on Tell2 (kvRet == %lu)\n", static_cast<unsigned long>(ret));
  } else if ((ret = Seek(static_cast<uint32_t>(here), static_cast<uint32_t>(here >> 32),
                         FILE_SEEK_START)) != KV_OK) {
    DPRINTF("DOS_FILE::Size: Failure on Seek2 (kvRet == %lu)\n", static_cast<unsigned long>(ret));
  }
  if (ret == KV_OK) {
    *size = end;
  } else {
    ret = ERR_FILE_SIZE;
  }
  DPRINTF("DOS_FILE::Size: (kvRet == %lu)\n", static_cast<unsigned long>(ret));
  return ret;
}

KVRET DOS_FILE::SetSize(uint32_t) { return KV_OK; }

KVRET DOS_FILE::Replace(const void* bytes, uint32_t count) {
  if (stream_ == nullptr || fullPath_ == nullptr) return ERR_BAD_ARGUMENT;
  // Goes by the path and not through stream_, although the file has to be open; neither append_
  // nor translate_ has a part in it.
  return platform::ReplaceFileContents(fullPath_, bytes, count) ? KV_OK : ERR_FILE_WRITE;
}

KVRET DOS_FILE::GetAttributes(uint32_t* attributes) {
  // Attributes belong to the path, so the file need not be open, here or in SetAttributes.
  if (fullPath_ == nullptr || attributes == nullptr) return ERR_BAD_ARGUMENT;
  if (!kvIsDrivePath(fullPath_)) {
    return HostAttributes(fullPath_, attributes) ? KV_OK : ERR_FILE_GET_ATTRIBUTES;
  }
  const uint32_t bits = platform::GetFileAttributesA(fullPath_);
  if (bits == platform::kInvalidFileAttributes) return ERR_FILE_GET_ATTRIBUTES;
  *attributes = bits;
  return KV_OK;
}

KVRET DOS_FILE::SetAttributes(uint32_t attributes) {
  if (fullPath_ == nullptr) return ERR_BAD_ARGUMENT;
  const bool set = kvIsDrivePath(fullPath_) ? platform::SetFileAttributesA(fullPath_, attributes)
                                            : SetHostAttributes(fullPath_, attributes);
  return set ? KV_OK : ERR_FILE_SET_ATTRIBUTES;
}
