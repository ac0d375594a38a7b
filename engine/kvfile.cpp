// File access on partitions: the file base, the choice of file kind, the argument-checking
// wrappers, the engine files' shared volume handling and the program's own host files.
#include "engine/kvfile.h"

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "engine/fs_class.h"
#include "engine/kvmem.h"
#include "engine/volume.h"
#include "platform/drive_map.h"
#include "platform/winfile.h"

namespace {

// Chooses the object that serves a path, either through the operating system or through an engine
// volume, and puts argument checks in front of its operations. kvFileOpen runs the choice, Init
// and Open in that order and deletes the object when a step fails, so a caller gets a usable file
// or null. Engine files share BeginOpen and ReleaseVolume, which borrow the partition's attached
// volume or else lock the partition and make a volume of their own. The osFile functions work
// apart from these objects, on plain C streams.
constexpr char kDriveSeparator = ':';
constexpr char kPathSeparator = '\\';

// A copy of `length` bytes of text and a terminating zero, from the engine heap; null when
// it cannot be had.
char* CopyText(const char* text, size_t length) {
  // The length leaves out the terminator, so a text of 3 bytes asks for 4. The copy must go back
  // through kvFreeMemory, as FILE_BASE does with both of its paths.
  char* copy = nullptr;
  if (kvGetMemory(static_cast<int32_t>(length + 1), &copy) != KV_OK) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// The operating system shows the files of a drive letter when the machine gives the letter
// a host folder; a letter without one is a partition only the engine can read.
bool LetterHasHostFolder(char letter) {
  const std::optional<platform::MappedDrive> drive = platform::FindMappedDrive(letter);
  return drive.has_value() && !drive->hostFolder.empty();
}

bool ReachedThroughSystem(int32_t flags, const KVPARTITION* partition) {
  // This flag wins before the partition is looked at. Combined with a null partition it leaves no
  // way to reach the file, and MakeFileObject then returns null.
  if (flags & FILE_NO_OS) return false;
  if (partition == nullptr) return true;
  // The drive map is asked last, so the lookup runs only for a letter that is both set and known.
  return !(partition->flags & PART_QUARANTINED) && partition->letter != NO_LETTER &&
         (partition->flags & PART_LETTER_KNOWN) && LetterHasHostFolder(partition->letter);
}

// The object of the right kind, not yet initialised; null when the record's class has no
// file access (or no memory).
FILE_BASE* MakeFileObject(int32_t flags, KVPARTITION* partition) {
  if (ReachedThroughSystem(flags, partition)) {
    DPRINTF("kvFileOpen: Using standard file I/O library (fopen)\n");
    return new (std::nothrow) DOS_FILE;
  }
  if (partition == nullptr) return nullptr;
  const FS_CLASS* row = FindFsClass(partition->fsClass);
  return row != nullptr && row->makeFile != nullptr ? row->makeFile() : nullptr;
}

}  // namespace

bool kvIsDrivePath(const char* path) {
  if (path == nullptr) return false;
  // An empty path stops at the letter test because its first byte is the terminator, so path[1] is
  // not read.
  const unsigned char letter = static_cast<unsigned char>(path[0]);
  return ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) &&
         path[1] == kDriveSeparator;
}

// ---- FILE_BASE. ----

FILE_BASE::~FILE_BASE() {
  kvFreeMemory(&path_);
  kvFreeMemory(&fullPath_);
}

KVRET FILE_BASE::Init(const char* path, int32_t flags, KVPARTITION* partition) {
  if (path == nullptr) return ERR_BAD_ARGUMENT;
  // Releasing the old copies first lets Init run again on the same object without leaking them.
  kvFreeMemory(&path_);
  kvFreeMemory(&fullPath_);
  flags_ = flags;
  partition_ = partition;
  const size_t length = std::strlen(path);
  path_ = CopyText(path, length);
  if (path_ == nullptr) return ERR_NO_MEMORY;
  // With letter C, both "BOOT.INI" and "\BOOT.INI" become "C:\BOOT.INI". A colon anywhere in the
  // path, not just in second place, keeps it unchanged.
  if (std::strchr(path, kDriveSeparator) == nullptr && partition != nullptr &&
      partition->letter != NO_LETTER) {
    std::string full{partition->letter, kDriveSeparator};
    if (path[0] != kPathSeparator) full += kPathSeparator;
    full += path;
    fullPath_ = CopyText(full.c_str(), full.size());
  } else {
    fullPath_ = CopyText(path, length);
  }
  return fullPath_ != nullptr ? KV_OK : ERR_NO_MEMORY;
}

KVRET FILE_BASE::Read(void*, uint32_t, uint32_t*) { return ERR_NOT_SUPPORTED_FOR_FS; }
KVRET FILE_BASE::Write(const void*, uint32_t, uint32_t*) { return ERR_NOT_SUPPORTED_FOR_FS; }
KVRET FILE_BASE::Seek(uint32_t, uint32_t, uint32_t) { return ERR_NOT_SUPPORTED_FOR_FS; }
KVRET FILE_BASE::Tell(uint64_t*) { return ERR_NOT_SUPPORTED_FOR_FS; }
KVRET FILE_BASE::Size(uint64_t*) { return ERR_NOT_SUPPORTED_FOR_FS; }
KVRET FILE_BASE::SetSize(uint32_t) { return ERR_NOT_SUPPORTED_FOR_FS; }
KVRET FILE_BASE::GetAttributes(uint32_t*) { return ERR_NOT_SUPPORTED_FOR_FS; }

// The size is set last, which cuts off the tail of a longer old file: replacing 10 bytes with 4
// writes bytes 0 to 3 and then sets the size to 4. Each step runs only when those before it
// succeeded.
KVRET FILE_BASE::Replace(const void* bytes, uint32_t count) {
  KVRET ret = Seek(0, 0, FILE_SEEK_START);
  uint32_t done = 0;
  // A count of 0 skips the write, so bytes may be null and the file is simply cut to nothing.
  if (ret == KV_OK && count != 0) ret = Write(bytes, count, &done);
  if (ret == KV_OK && done != count) ret = ERR_FILE_WRITE;
  if (ret == KV_OK) ret = SetSize(count);
  return ret;
}
KVRET FILE_BASE::SetAttributes(uint32_t) { return ERR_NOT_SUPPORTED_FOR_FS; }

// ---- KVENGINE_FILE. ----

KVRET KVENGINE_FILE::Init(const char* path, int32_t flags, KVPARTITION* partition) {
  volume_ = partition != nullptr ? partition->volume : nullptr;
  return FILE_BASE::Init(path, flags, partition);
}

KVENGINE_FILE::~KVENGINE_FILE() { ReleaseVolume(); }

KVRET KVENGINE_FILE::Read(void*, uint32_t, uint32_t*) { return ERR_BAD_ARGUMENT; }
KVRET KVENGINE_FILE::Write(const void*, uint32_t, uint32_t*) { return ERR_BAD_ARGUMENT; }
KVRET KVENGINE_FILE::Seek(uint32_t, uint32_t, uint32_t) { return ERR_BAD_ARGUMENT; }
KVRET KVENGINE_FILE::Tell(uint64_t*) { return ERR_BAD_ARGUMENT; }
KVRET KVENGINE_FILE::Size(uint64_t*) { return ERR_BAD_ARGUMENT; }
KVRET KVENGINE_FILE::SetSize(uint32_t) { return ERR_BAD_ARGUMENT; }
// Success leaves *attributes untouched, so a caller that needs a defined value must set one
// beforehand.
KVRET KVENGINE_FILE::GetAttributes(uint32_t*) { return KV_OK; }
KVRET KVENGINE_FILE::SetAttributes(uint32_t) { return KV_OK; }

KVRET KVENGINE_FILE::BeginOpen() {
  // The mask drops the flags above the mode bits: 0x242 (read-write, no OS, binary) gives 0x02.
  // Two modes together, such as 0x03, match no case and are refused.
  const int32_t mode = flags_ & FILE_MODE_MASK;
  if ((flags_ & FILE_TEXT) || partition_ == nullptr) return ERR_BAD_ARGUMENT;
  switch (mode) {
    case FILE_READ:
      modeWord_ = FILE_MODEWORD_BINARY;
      break;
    case FILE_READ_WRITE:
    case FILE_APPEND:
    case FILE_NEW:
    case FILE_CREATE:
      modeWord_ = FILE_MODEWORD_ENGINE_WRITE;
      break;
    default:
      return ERR_BAD_ARGUMENT;
  }
  // The record is read again because its attached volume may have changed since Init; a volume
  // made here is kept.
  if (!ownVolume_) volume_ = partition_->volume;
  // With an attached volume no handle or lock is taken, so ReleaseVolume later finds nothing to
  // give back.
  if (volume_ != nullptr) return KV_OK;

  KVRET ret = kvLogOpen(partition_, &handle_);
  if (ret != KV_OK) {
    handle_ = FILE_NO_HANDLE;
    return ret;
  }
  ret = kvLogLock(handle_);
  if (ret != KV_OK) {
    // Someone else holds the partition: its lock is theirs to give back.
    if (ret == ERR_ALREADY_LOCKED) notOurs_ = 1;
    // No lock was gained, so the handle is closed without an unlock.
    kvLogClose(handle_);
    handle_ = FILE_NO_HANDLE;
    return ret;
  }
  VOLUME_BASE* made = nullptr;
  ret = MakeVolume(&made);
  if (ret != KV_OK) {
    // Undone in reverse order, since the unlock needs the handle still open.
    kvLogUnlock(handle_, 0);
    kvLogClose(handle_);
    handle_ = FILE_NO_HANDLE;
    return ret;
  }
  // Set only after success, so ReleaseVolume deletes nothing but a volume made here.
  volume_ = made;
  ownVolume_ = 1;
  return KV_OK;
}

KVRET KVENGINE_FILE::MakeVolume(VOLUME_BASE** volume) {
  return kvCreateVolume(partition_, nullptr, volume);
}

void KVENGINE_FILE::ReleaseVolume() {
  // The volume goes before the lock, so whatever its destructor does to the partition still
  // happens under the lock. The fields are reset on the way, which makes a second call harmless.
  if (ownVolume_) {
    delete volume_;
    volume_ = nullptr;
    ownVolume_ = 0;
  }
  if (handle_ != FILE_NO_HANDLE) {
    if (!notOurs_) kvLogUnlock(handle_, 0);
    kvLogClose(handle_);
    handle_ = FILE_NO_HANDLE;
  }
}

// ---- Choosing and opening. ----

FILE_BASE* kvFileOpen(const char* path, int32_t flags, KVPARTITION* partition) {
  DPRINTF("kvFileOpen: Attempting to initialize file object for file %s.\n",
          path != nullptr ? path : "(null)");
  if (partition != nullptr) {
    DPRINTF("kvFileOpen: Partition type: %x, FS type: %x, DriveLetter: %c.\n",
            static_cast<unsigned>(partition->type), static_cast<unsigned>(partition->fsClass),
            partition->letter);
  }
  if (path == nullptr) return nullptr;

  FILE_BASE* file = MakeFileObject(flags, partition);
  if (file == nullptr) return nullptr;
  KVRET ret = file->Init(path, flags, partition);
  DPRINTF("kvFileOpen: Initing file object (kvRet == %lu)\n", static_cast<unsigned long>(ret));
  // With FILE_NO_OPEN the object still has its paths from Init, which is what the attribute calls
  // rely on.
  if (ret == KV_OK && !(flags & FILE_NO_OPEN)) {
    ret = file->Open();
    if (ret != KV_OK) {
      DPRINTF("kvFileOpen: Failure opening file %s.  Error %lu\n", file->FullPath(),
              static_cast<unsigned long>(ret));
    } else {
      DPRINTF("kvFileOpen: Opened file %s.\n", file->FullPath());
    }
  }
  if (ret != KV_OK) {
    delete file;
    return nullptr;
  }
  return file;
}

// ---- Wrappers. ----

KVRET kvFileClose(FILE_BASE* file) {
  if (file == nullptr) return ERR_BAD_ARGUMENT;
  return file->Close();
}

KVRET kvFileRead(FILE_BASE* file, void* buffer, uint32_t count, uint32_t* done) {
  // Cleared before the checks, so the count is 0 even when another argument is refused.
  if (done != nullptr) *done = 0;
  if (file == nullptr || buffer == nullptr || done == nullptr) return ERR_BAD_ARGUMENT;
  KVRET ret = file->Read(buffer, count, done);
  // Drops a partial count that the file object may have stored before failing.
  if (ret != KV_OK) *done = 0;
  return ret;
}

KVRET kvFileWrite(FILE_BASE* file, const void* buffer, uint32_t count, uint32_t* done) {
  if (done != nullptr) *done = 0;
  if (file == nullptr || buffer == nullptr || done == nullptr) return ERR_BAD_ARGUMENT;
  KVRET ret = file->Write(buffer, count, done);
  if (ret != KV_OK) *done = 0;
  return ret;
}

KVRET kvFileSeek(FILE_BASE* file, uint32_t offsetLow, uint32_t offsetHigh, uint32_t origin) {
  if (file == nullptr) return ERR_BAD_ARGUMENT;
  return file->Seek(offsetLow, offsetHigh, origin);
}

KVRET kvFileSize(FILE_BASE* file, uint64_t* size) {
  if (size != nullptr) *size = 0;
  if (file == nullptr || size == nullptr) return ERR_BAD_ARGUMENT;
  KVRET ret = file->Size(size);
  // Replaces a failure value such as FILE_SIZE_UNKNOWN. Only the returned code tells a failure
  // from an empty file.
  if (ret != KV_OK) *size = 0;
  return ret;
}

KVRET kvFileSetSize(FILE_BASE* file, uint32_t size) {
  if (file == nullptr) return ERR_BAD_ARGUMENT;
  return file->SetSize(size);
}

KVRET kvFileReplace(FILE_BASE* file, const void* bytes, uint32_t count) {
  if (file == nullptr || (bytes == nullptr && count != 0)) return ERR_BAD_ARGUMENT;
  return file->Replace(bytes, count);
}

KVRET kvFileGetAttributes(const char* path, uint32_t* attributes, KVPARTITION* partition) {
  if (attributes == nullptr) return ERR_BAD_ARGUMENT;
  FILE_BASE* file = kvFileOpen(path, FILE_NO_OPEN, partition);
  // kvFileOpen returns no code, so a null path, an unsupported class and lack of memory all end in
  // this one.
  if (file == nullptr) return ERR_FILE_GET_ATTRIBUTES;
  KVRET ret = file->GetAttributes(attributes);
  delete file;
  return ret;
}

KVRET kvFileSetAttributes(const char* path, uint32_t attributes, KVPARTITION* partition) {
  FILE_BASE* file = kvFileOpen(path, FILE_NO_OPEN, partition);
  if (file == nullptr) return ERR_FILE_SET_ATTRIBUTES;
  KVRET ret = file->SetAttributes(attributes);
  delete file;
  return ret;
}

// ---- The program's own files. ----

FILE* osFileOpen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  if (!kvIsDrivePath(path)) return std::fopen(path, mode);
  std::string host;
  if (platform::HostPathOf(path, host) != 0) return nullptr;
  return std::fopen(host.c_str(), mode);
}

// fclose on a null stream is undefined, so null is answered with EOF here.
int osFileClose(FILE* stream) { return stream != nullptr ? std::fclose(stream) : EOF; }

uint32_t osFileRead(FILE* stream, void* buffer, uint32_t count) {
  if (stream == nullptr || buffer == nullptr) return 0;
  // An element size of 1 makes the result a byte count. A short count can mean the end of the file
  // or an error.
  return static_cast<uint32_t>(std::fread(buffer, 1, count, stream));
}

uint32_t osFileWrite(FILE* stream, const void* buffer, uint32_t count) {
  if (stream == nullptr || buffer == nullptr) return 0;
  // The C library buffers output, so a full count can still be followed by a failure when
  // osFileClose flushes it.
  return static_cast<uint32_t>(std::fwrite(buffer, 1, count, stream));
}
