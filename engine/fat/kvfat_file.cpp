// Files of FAT12/16 partitions, through the FAT engine's file calls.
#include <new>

#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "engine/kvfile.h"

namespace {

// OpenFile's attribute mask: any entry but a long-name slot.
constexpr uint8_t kAnyEntry = 0;
constexpr char kDriveSeparator = ':';

// The part of a full path after its drive ("C:\BOOT.INI" gives "\BOOT.INI").
const char* PathOnVolume(const char* fullPath) {
  // The first colon ends the drive, so a later one stays in the path; a path without a colon is
  // returned whole.
  for (const char* c = fullPath; *c != '\0'; ++c)
    if (*c == kDriveSeparator) return c + 1;
  return fullPath;
}

}  // namespace

KVFAT_FILE::~KVFAT_FILE() { CloseFile(); }

// Shared by Close and the destructor. Nulling both pointers makes a second call do nothing, so
// destroying an object after Close does not close the handle twice.
void KVFAT_FILE::CloseFile() {
  if (file_ != nullptr && fat_ != nullptr) fat_->CloseFile(file_);
  file_ = nullptr;
  fat_ = nullptr;
}

KVRET KVFAT_FILE::MakeVolume(VOLUME_BASE** volume) {
  *volume = nullptr;
  FAT_VOLUME* made = new (std::nothrow) FAT_VOLUME(partition_);
  if (made == nullptr) return ERR_NO_MEMORY;
  const KVRET ret = made->Open();
  if (ret != KV_OK) {
    // The caller's pointer is still null here, so a volume that failed to open has no other owner
    // to free it.
    delete made;
    return ret;
  }
  *volume = made;
  return KV_OK;
}

KVRET KVFAT_FILE::Open() {
  // A second Open would overwrite file_ and lose the handle it holds.
  if (file_ != nullptr) return ERR_BAD_ARGUMENT;
  KVRET ret = BeginOpen();
  if (ret != KV_OK) return ret;
  // An attached volume of a FAT record is a FAT volume; anything else has no FAT files.
  fat_ = dynamic_cast<FAT_VOLUME*>(volume_);
  ret = fat_ != nullptr ? fat_->OpenFile(PathOnVolume(fullPath_), &file_, kAnyEntry)
                        : ERR_FS_NOT_SUPPORTED;
  // BeginOpen's errors reach the caller unchanged; from here on each failure, even
  // ERR_FS_NOT_SUPPORTED, becomes ERR_FILE_OPEN_CREATE.
  if (ret != KV_OK) {
    file_ = nullptr;
    fat_ = nullptr;
    ReleaseVolume();
    return ERR_FILE_OPEN_CREATE;
  }
  return KV_OK;
}

KVRET KVFAT_FILE::Close() {
  if (file_ == nullptr) return ERR_BAD_ARGUMENT;
  // The handle is closed through fat_, which is volume_ under another type, so this must come
  // before ReleaseVolume.
  CloseFile();
  ReleaseVolume();
  return KV_OK;
}

KVRET KVFAT_FILE::Read(void* buffer, uint32_t count, uint32_t* done) {
  // Testing file_ covers fat_ too: Open leaves both set or both null, and CloseFile clears them
  // together.
  if (file_ == nullptr || buffer == nullptr || done == nullptr) return ERR_BAD_ARGUMENT;
  *done = 0;
  return fat_->ReadFile(file_, buffer, count, done) == KV_OK ? KV_OK : ERR_FILE_READ;
}

KVRET KVFAT_FILE::Write(const void* buffer, uint32_t count, uint32_t* done) {
  if (file_ == nullptr || buffer == nullptr || done == nullptr) return ERR_BAD_ARGUMENT;
  *done = 0;
  // WriteFile gives back no byte count, so done is either 0 or the full count.
  if (fat_->WriteFile(file_, buffer, count) != KV_OK) return ERR_FILE_WRITE;
  *done = count;
  return KV_OK;
}

KVRET KVFAT_FILE::Seek(uint32_t offsetLow, uint32_t, uint32_t origin) {
  if (file_ == nullptr) return ERR_BAD_ARGUMENT;
  if (origin != FILE_SEEK_START) return ERR_NOT_SUPPORTED_FOR_FS;
  return fat_->SeekFile(file_, offsetLow);
}

KVRET KVFAT_FILE::Tell(uint64_t* position) {
  if (file_ == nullptr || position == nullptr) return ERR_BAD_ARGUMENT;
  *position = file_->position;
  return KV_OK;
}

KVRET KVFAT_FILE::Size(uint64_t* size) {
  if (file_ == nullptr || size == nullptr) return ERR_BAD_ARGUMENT;
  *size = file_->entry.size.Get();
  return KV_OK;
}

KVRET KVFAT_FILE::SetSize(uint32_t size) {
  if (file_ == nullptr) return ERR_BAD_ARGUMENT;
  return fat_->SetFileSize(file_, size);
}
