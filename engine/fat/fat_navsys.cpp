// The NAVSYS clean-up after a change of a primary partition on the first disk: the
// \NCDTREE\NAVSYS??.DAT files of its primary FAT volumes are deleted.
#include <cctype>
#include <cstring>
#include <new>

#include "engine/enapi.h"
#include "engine/fat/fat_class.h"
#include "engine/fat/fatcheck.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "engine/kvavail.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "platform/winfile.h"

namespace {

// "File or app is open on partition": like 27 and 38, a lock the system refuses.
constexpr KVRET ERR_FILES_OPEN = 37;

// ---- NAVSYS files --------------------------------------------------------------------------

constexpr char kNavsysDirectory[] = "\\NCDTREE";
constexpr char kNavsysPrefix[] = "NAVSYS";
constexpr char kNavsysExtension[] = "DAT";
constexpr size_t kNavsysPrefixSize = sizeof kNavsysPrefix - 1;
constexpr size_t kNavsysPathSize = 32;
// No directory holds more of them than this; the search ends there in any case.
constexpr uint32_t kMaxNavsysFiles = 1024;

bool SameLetters(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The NAVSYS??.DAT entries of the directory: the name characters after the prefix (blanks
// dropped) of each, at most kMaxNavsysFiles of them.
struct NavsysNames {
  char suffix[kMaxNavsysFiles][3];
  uint32_t count;
};

KVRET FindNavsysEntries(FAT_VOLUME* volume, uint32_t directory, NavsysNames* names) {
  names->count = 0;
  uint8_t* sector = nullptr;
  if (kvGetMemory(static_cast<int32_t>(volume->Vars()->bytesPerSector), &sector) != KV_OK)
    return ERR_NO_MEMORY;
  FAT_DIR_CURSOR cursor;
  KVRET ret = cursor.Start(volume, directory, sector);
  for (bool end = false; ret == KV_OK && !end && names->count < kMaxNavsysFiles;
       ret = cursor.Next(&end)) {
    FAT_DIRENTRY e;
    cursor.Get(&e);
    const uint8_t first = static_cast<uint8_t>(e.name[0]);
    if (first == FAT_DIR_END) break;
    if (first == FAT_DIR_DELETED || FatIsLongNameSlot(e)) continue;
    if (e.attribute & (FAT_ATTR_DIRECTORY | FAT_ATTR_VOLUME)) continue;
    if (!SameLetters(e.name, kNavsysPrefix, kNavsysPrefixSize) ||
        !SameLetters(e.ext, kNavsysExtension, FAT_EXT_SIZE))
      continue;
    char* suffix = names->suffix[names->count++];
    size_t n = 0;
    for (size_t i = kNavsysPrefixSize; i < FAT_NAME_SIZE; ++i)
      if (e.name[i] != ' ') suffix[n++] = e.name[i];
    suffix[n] = '\0';
  }
  kvFreeMemory(&sector);
  return ret;
}

class NavsysCleaner {
 public:
  explicit NavsysCleaner(KVPARTITION* record) : record_(record) {}
  ~NavsysCleaner();
  KVRET Run();

 private:
  KVRET OpenVolume();
  KVRET LockOnce();
  KVRET Delete(const char* suffix);

  KVPARTITION* record_;
  FAT_VOLUME* volume_ = nullptr;
  bool made_ = false;
  bool lockTried_ = false;
  bool lockedHere_ = false;
  bool heldByCaller_ = false;   // the caller already holds the partition's lock
};

NavsysCleaner::~NavsysCleaner() {
  if (lockedHere_) {
    osNotifyPartitionChange(0, record_, nullptr, record_->firstSector, record_->firstSector);
    volume_->Unlock(UNLOCK_QUARANTINE);
  }
  if (made_) delete volume_;
}

KVRET NavsysCleaner::OpenVolume() {
  if (record_->volume != nullptr) {
    volume_ = dynamic_cast<FAT_VOLUME*>(record_->volume);
    if (volume_ == nullptr) return ERR_VOLUME_IN_USE;
    return volume_->Vars() != nullptr ? KV_OK : volume_->Open();
  }
  volume_ = new (std::nothrow) FAT_VOLUME(record_);
  if (volume_ == nullptr) return ERR_NO_MEMORY;
  made_ = true;
  return volume_->Open();
}

// The partition is locked once, before the first delete.  A lock the system refuses leaves
// the delete to the system.
KVRET NavsysCleaner::LockOnce() {
  if (lockTried_) return KV_OK;
  lockTried_ = true;
  if (volume_->IsLocked()) return KV_OK;
  if (record_->flags & PART_LOCKED) {
    // Whoever holds the lock has the volume to itself already; the engine deletes directly.
    heldByCaller_ = true;
    return KV_OK;
  }
  KVRET ret = volume_->Lock();
  if (ret == KV_OK) {
    lockedHere_ = true;
    return KV_OK;
  }
  return ret == ERR_CANNOT_LOCK || ret == ERR_FILES_OPEN || ret == ERR_RUNNING_FROM_PARTITION
             ? KV_OK
             : ret;
}

KVRET NavsysCleaner::Delete(const char* suffix) {
  KVRET ret = LockOnce();
  if (ret != KV_OK) return ret;
  char path[kNavsysPathSize];
  if (volume_->IsLocked() || heldByCaller_) {
    std::snprintf(path, sizeof path, "%s\\%s%s.%s", kNavsysDirectory, kNavsysPrefix, suffix,
                  kNavsysExtension);
    return volume_->DeleteFile(path, 0);
  }
  std::snprintf(path, sizeof path, "%c:%s\\%s%s.%s", record_->letter, kNavsysDirectory,
                kNavsysPrefix, suffix, kNavsysExtension);
  if (!platform::DeleteFileA(path))
    DPRINTF("RemoveNavsysFiles: %s could not be deleted\n", path);
  return KV_OK;
}

KVRET NavsysCleaner::Run() {
  KVRET ret = OpenVolume();
  if (ret != KV_OK) return ret;
  FAT_FILE* directory = nullptr;
  ret = volume_->OpenFile(kNavsysDirectory, &directory, FAT_ATTR_DIRECTORY);
  if (ret == ERR_FAT_NOT_FOUND) return KV_OK;
  if (ret != KV_OK) return ret;
  const uint32_t cluster = FatEntryStartCluster(*volume_->Vars(), directory->entry);
  volume_->CloseFile(directory);
  NavsysNames* names = nullptr;
  if (kvGetMemory(static_cast<int32_t>(sizeof *names), &names) != KV_OK) return ERR_NO_MEMORY;
  ret = FindNavsysEntries(volume_, cluster, names);
  for (uint32_t i = 0; ret == KV_OK && i < names->count; ++i) ret = Delete(names->suffix[i]);
  kvFreeMemory(&names);
  return ret;
}

}  // namespace

// Deletes the anti-virus marker files of one FAT volume.
KVRET RemoveNavsysOnVolume(KVPARTITION* record) {
  NavsysCleaner cleaner(record);
  return cleaner.Run();
}
