// Files of NTFS partitions, through the NTFS engine's file calls.
#include "engine/kvfile.h"
#include "engine/ntfs/ntfs_index.h"

namespace {

// Carries the file calls of an NTFS partition over to the NTFS volume engine. Open attaches the
// volume through BeginOpen and stores the engine's handle in file_, and the other calls pass that
// handle back through ntfs_. A non-null file_ is what marks the file as open, so both pointers are
// set and cleared together, and calls on a closed file return ERR_BAD_ARGUMENT.
constexpr char kDriveSeparator = ':';

// The part of a full path after its drive ("C:\BOOT.INI" gives "\BOOT.INI").
const char* PathOnVolume(const char* fullPath) {
  // A path without a colon is returned whole.
  for (const char* c = fullPath; *c != '\0'; ++c)
    if (*c == kDriveSeparator) return c + 1;
  return fullPath;
}

}  // namespace

KVNTFS_FILE::~KVNTFS_FILE() { CloseFile(); }

// Serves the destructor, which has no way to report a failed close. After Close or a failed Open
// both pointers are null and nothing happens.
void KVNTFS_FILE::CloseFile() {
  if (file_ != nullptr && ntfs_ != nullptr) ntfs_->NtfsCloseFile(file_);
  file_ = nullptr;
  ntfs_ = nullptr;
}

KVRET KVNTFS_FILE::Open() {
  if (file_ != nullptr) return ERR_BAD_ARGUMENT;
  KVRET ret = BeginOpen();
  if (ret != KV_OK) return ret;
  // An attached volume of an NTFS record is an NTFS volume; anything else has no NTFS files.
  ntfs_ = dynamic_cast<NTFS_VOLUME*>(volume_);
  ret = ntfs_ != nullptr ? ntfs_->NtfsOpenFile(PathOnVolume(fullPath_), &file_)
                         : ERR_FS_NOT_SUPPORTED;
  // Any failure after BeginOpen, a volume that is not NTFS included, gives the volume back and
  // reaches the caller as ERR_FILE_OPEN_CREATE.
  if (ret != KV_OK) {
    file_ = nullptr;
    ntfs_ = nullptr;
    ReleaseVolume();
    return ERR_FILE_OPEN_CREATE;
  }
  return KV_OK;
}

KVRET KVNTFS_FILE::Close() {
  if (file_ == nullptr) return ERR_BAD_ARGUMENT;
  // The handle is given up even if the engine reports an error, so Close cannot be retried.
  const KVRET ret = ntfs_->NtfsCloseFile(file_);
  file_ = nullptr;
  ntfs_ = nullptr;
  ReleaseVolume();
  return ret == KV_OK ? KV_OK : ERR_FILE_CLOSE;
}

KVRET KVNTFS_FILE::Read(void* buffer, uint32_t count, uint32_t* done) {
  if (file_ == nullptr || buffer == nullptr || done == nullptr) return ERR_BAD_ARGUMENT;
  *done = 0;
  // A read counts whole or not at all: *done ends as count or 0.
  if (ntfs_->NtfsReadFile(file_, buffer, count) != KV_OK) return ERR_FILE_READ;
  *done = count;
  return KV_OK;
}

KVRET KVNTFS_FILE::Write(const void* buffer, uint32_t count, uint32_t* done) {
  if (file_ == nullptr || buffer == nullptr || done == nullptr) return ERR_BAD_ARGUMENT;
  *done = 0;
  if (ntfs_->NtfsWriteFile(file_, buffer, count) != KV_OK) {
    // The engine closed the file on the failure.
    file_ = nullptr;
    // With both pointers cleared, neither Close nor the destructor hands the closed handle to the
    // engine again.
    ntfs_ = nullptr;
    ReleaseVolume();
    return ERR_FILE_WRITE;
  }
  *done = count;
  return KV_OK;
}

KVRET KVNTFS_FILE::Seek(uint32_t offsetLow, uint32_t, uint32_t origin) {
  if (file_ == nullptr) return ERR_BAD_ARGUMENT;
  if (origin != FILE_SEEK_START) return ERR_NOT_SUPPORTED_FOR_FS;
  return ntfs_->NtfsSeekFile(file_, offsetLow);
}

KVRET KVNTFS_FILE::Tell(uint64_t* position) {
  if (file_ == nullptr || position == nullptr) return ERR_BAD_ARGUMENT;
  *position = file_->position;
  return KV_OK;
}

KVRET KVNTFS_FILE::Size(uint64_t* size) {
  if (file_ == nullptr || size == nullptr) return ERR_BAD_ARGUMENT;
  *size = file_->data->GetDataSize();
  return KV_OK;
}

KVRET KVNTFS_FILE::SetSize(uint32_t size) {
  if (file_ == nullptr) return ERR_BAD_ARGUMENT;
  return ntfs_->NtfsSetFileSize(file_, size);
}
