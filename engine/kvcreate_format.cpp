// enFormat: a new file system by class, and the type byte that goes with it.
#include <cstring>
#include <new>

#include "engine/fat/fatformat.h"
#include "engine/fat/kvfat.h"
#include "engine/fs_services.h"
#include "engine/kvapi.h"
#include "engine/kvapi_internal.h"
#include "engine/kvavail.h"
#include "engine/kvcreate.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvname.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "engine/volume.h"

namespace {

constexpr size_t kShortLabelChars = 11;     // FAT and HPFS
constexpr size_t kLongLabelBytes = 256;     // ext2 takes the label as bytes, at most this many
constexpr size_t kNtfsLabelUnits = 256;

// An LBA type that survives a format whose CHS form would follow.
struct LbaSurvival {
  uint8_t oldType, newType;
};
constexpr LbaSurvival kLbaSurvivals[] = {
    {MBR_TYPE_FAT16X, MBR_TYPE_FAT16B},
    {MBR_TYPE_HIDDEN_FAT16X, MBR_TYPE_HIDDEN_FAT16B},
    {MBR_TYPE_FAT32X, MBR_TYPE_FAT32},
    {MBR_TYPE_HIDDEN_FAT32X, MBR_TYPE_HIDDEN_FAT32},
};

bool HasLetter(const KVPARTITION* p) { return p->letter >= 'A' && p->letter <= 'Z'; }

bool EndsBeyondBios(const KVPARTITION* p) {
  return p->disk != nullptr && uint64_t{p->firstSector} + p->sectorCount > p->disk->sectorsBelow1024;
}

// The label as the short file systems take it: at most 11 OEM characters.
void ShortLabel(const char* label, char out[kShortLabelChars + 1]) {
  std::memset(out, 0, kShortLabelChars + 1);
  if (label != nullptr) ConvertName(NAME_OEM, out, NAME_ANSI, label, kShortLabelChars + 1);
  out[kShortLabelChars] = '\0';
}

// The classes another engine formats.
bool IsFormattedByEngine(uint8_t fsClass) {
  return fsClass == FS_HPFS || fsClass == FS_NTFS || fsClass == FS_EXT2 ||
         fsClass == FS_LINUX_SWAP;
}

// The partition's first sector as it was before the wipe.
class FirstSector {
 public:
  // A sector that does not read has nothing to put back (the format goes on all the same).
  void Save(KVPARTITION* partition) {
    saved_ = kvPhysRead(partition->disk, partition->firstSector, bytes_, 1) == KV_OK;
  }
  void Restore(KVPARTITION* partition) {
    if (saved_ && kvPhysWrite(partition->disk, partition->firstSector, bytes_, 1) != KV_OK)
      DPRINTF("enFormat: the first sector of %s could not be put back\n",
              kvDescribePartition(partition));
  }

 private:
  uint8_t bytes_[KV_SECTOR_SIZE] = {};
  bool saved_ = false;
};

KVRET FormatFat(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                FAT_VOLUME** made) {
  const uint8_t oldType = partition->type;
  FAT_VOLUME* volume = new (std::nothrow) FAT_VOLUME(partition);
  if (volume == nullptr) return ERR_NO_MEMORY;
  *made = volume;
  char oem[kShortLabelChars + 1];
  ShortLabel(label, oem);
  KVRET ret = volume->Format(label != nullptr ? oem : nullptr,
                        options & ENOPT_TEST_BAD_SECTORS, fsClass);
  if (ret != KV_OK) return ret;
  const FAT_VARS* vars = volume->Vars();
  if (fsClass == FS_FAT && vars->fatType == FAT_TYPE_32) return ERR_FAT_INVALID_PARAMS;
  const uint8_t type =
      FormatFatTypeByte(vars->fatType, vars->totalSectors * vars->SectorScale(),
                        EndsBeyondBios(partition), IsLogicalPartition(partition), oldType);
  // The record keeps what the new boot sector says: the format put its serial, sector size and
  // label there already.
  return kvSetPartitionType(partition, type, vars->fatType == FAT_TYPE_32 ? FS_FAT32 : FS_FAT);
}

// The file systems of the other engines: their format, then their type byte and class.
KVRET FormatOther(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                  bool wasHidden) {
  const uint32_t test = options & ENOPT_TEST_BAD_SECTORS;
  KVRET ret;
  uint8_t type;
  switch (fsClass) {
    case FS_HPFS: {
      char oem[kShortLabelChars + 1];
      ShortLabel(label, oem);
      ret = hpfsFormat(partition, label != nullptr ? oem : nullptr, test);
      type = MakeHiddenType(MBR_TYPE_IFS, wasHidden);
      break;
    }
    case FS_NTFS: {
      char16_t wide[kNtfsLabelUnits + 1] = {};
      if (label != nullptr) ConvertName(NAME_UTF16, wide, NAME_ANSI, label, sizeof wide);
      wide[kNtfsLabelUnits] = u'\0';
      ret = ntfsFormat(partition, label != nullptr ? wide : nullptr, test);
      type = MakeHiddenType(MBR_TYPE_IFS, wasHidden);
      break;
    }
    case FS_EXT2: {
      char bytes[kLongLabelBytes + 1] = {};
      if (label != nullptr) ConvertName(NAME_BYTES, bytes, NAME_ANSI, label, sizeof bytes);
      bytes[kLongLabelBytes] = '\0';
      ret = ext2Format(partition, label != nullptr ? bytes : nullptr, test);
      type = MBR_TYPE_LINUX;
      break;
    }
    case FS_LINUX_SWAP:
      ret = lswapFormat(partition, 0, test);
      type = MBR_TYPE_LINUX_SWAP;
      break;
    default:
      return ERR_NOT_SUPPORTED_FOR_FS;
  }
  if (ret != KV_OK) return ret;
  return kvSetPartitionType(partition, type, fsClass);
}

void StoreLabel(KVPARTITION* partition, const char* label) {
  std::memset(partition->label, 0, sizeof partition->label);
  if (label != nullptr) std::strncpy(partition->label, label, sizeof partition->label - 1);
}

}  // namespace

uint8_t FormatFatTypeByte(uint8_t fatType, uint32_t fsSectors, bool beyondBios, bool logical,
                          uint8_t oldType) {
  const bool lba = beyondBios && !logical;
  uint8_t type;
  if (fatType == FAT_TYPE_32) type = lba ? MBR_TYPE_FAT32X : MBR_TYPE_FAT32;
  else if (fatType == FAT_TYPE_12) type = MBR_TYPE_FAT12;
  else if (fsSectors < TYPE_SMALL_FAT16_BELOW) type = MBR_TYPE_FAT16;
  else type = lba ? MBR_TYPE_FAT16X : MBR_TYPE_FAT16B;
  type = MakeHiddenType(type, IsHiddenType(oldType));
  for (const LbaSurvival& s : kLbaSurvivals)
    if (s.oldType == oldType && s.newType == type) return oldType;
  return type;
}

KVRET enFormat(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenFormat (%c) ...", partition->letter);
  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret == KV_OK) ret = handle.Lock();
  if (ret != KV_OK) return kvapi::Complete("enFormat", ret);
  if (label != nullptr && label[0] == '\0') label = nullptr;

  const bool wasHidden = IsHiddenType(partition->type);
  const bool fat = fsClass == FS_FAT || fsClass == FS_FAT32;
  // Everything that can refuse the format is asked before the first write: the class, and for
  // FAT the cluster size and layout of the partition's size.
  ret = fat ? FatFormatValidate(partition, fsClass)
            : (IsFormattedByEngine(fsClass) ? KV_OK : ERR_NOT_SUPPORTED_FOR_FS);
  FirstSector old;
  if (ret == KV_OK) old.Save(partition);
  if (ret == KV_OK) ret = WipeSector(partition->disk, partition->firstSector);
  FAT_VOLUME* volume = nullptr;
  if (ret == KV_OK) {
    if (fat) {
      ret = FormatFat(partition, fsClass, label, options, &volume);
    } else {
      ret = FormatOther(partition, fsClass, label, options, wasHidden);
      // An engine that refuses the partition has written nothing of its own.
      if (ret == ERR_FS_NOT_SUPPORTED || ret == ERR_NOT_SUPPORTED_FOR_FS) old.Restore(partition);
    }
  }
  if (ret == KV_OK) {
    partition->flags &= ~PART_UNREADABLE;
    if (kvapi::IsPrimaryOfFirstDisk(partition)) ret = RemoveNavsysFiles(partition);
  }
  // A drive letter the running system cannot keep on the new type goes.
  if (ret == KV_OK && HasLetter(partition) &&
      osSupportsPartitionType(partition->type, partition->fsClass) == 0) {
    if (!(partition->flags & PART_LOCKED)) ret = ERR_LOCK_VIOLATION;
    else SetPartitionLetter(partition, NO_LETTER);
  }
  if (ret == KV_OK) {
    // FAT keeps the label as its volume wrote it (upper case, OEM); the others as given.
    if (fsClass != FS_FAT && fsClass != FS_FAT32) StoreLabel(partition, label);
    KVRET usage = kvGetPartitionUsage(partition);
    if (usage != KV_OK)
      DPRINTF("enFormat: usage of %s not read (%lu)\n", kvDescribePartition(partition),
              static_cast<unsigned long>(usage));
    UpdateDiskPartitionFlags(partition->disk);
  }
  delete volume;
  handle.Close();
  return kvapi::Complete("enFormat", ret);
}
