// Volume labels through the API: enLabel locks the partition and kvSetVolumeLabel writes the
// label the way its file system keeps it.
#include <cstring>
#include <new>

#include "engine/fat/kvfat.h"
#include "engine/fs_services.h"
#include "engine/kvapi.h"
#include "engine/kvapi_internal.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"

namespace {

constexpr size_t kShortLabelChars = 11;          // FAT and HPFS boot sectors
constexpr size_t kHpfsLabelOffset = 43;          // in the HPFS boot sector
constexpr size_t kNtfsLabelBytes = 514;          // UTF-16, terminator included
constexpr size_t kExt2LabelChars = 16;

// The record keeps the label it was given (none: empty).
void StoreRecordLabel(KVPARTITION* partition, const char* label) {
  std::memset(partition->label, 0, sizeof partition->label);
  if (label == nullptr) return;
  std::strncpy(partition->label, label, sizeof partition->label - 1);
}

KVRET SetFatLabel(KVPARTITION* partition, const char* label) {
  char oem[kShortLabelChars + 1] = {};
  if (label != nullptr) {
    ConvertName(NAME_OEM, oem, NAME_ANSI, label, sizeof oem);
    oem[kShortLabelChars] = '\0';
  }
  FAT_VOLUME* volume = new (std::nothrow) FAT_VOLUME(partition);
  if (volume == nullptr) return ERR_NO_MEMORY;
  KVRET ret = volume->Open();
  if (ret == KV_OK) ret = volume->SetVolumeLabel(oem);
  delete volume;
  return ret;
}

KVRET SetNtfsLabel(KVPARTITION* partition, const char* label) {
  char16_t* wide = nullptr;
  KVRET ret = kvGetMemory(static_cast<int32_t>(kNtfsLabelBytes), &wide);
  if (ret != KV_OK) return ret;
  std::memset(wide, 0, kNtfsLabelBytes);
  if (label != nullptr) {
    ConvertName(NAME_UTF16, wide, NAME_ANSI, label, kNtfsLabelBytes);
    wide[kNtfsLabelBytes / sizeof(char16_t) - 1] = u'\0';
  }
  ret = ntfsSetVolumeLabel(partition, label != nullptr ? wide : nullptr);
  kvFreeMemory(&wide);
  if (ret == KV_OK) StoreRecordLabel(partition, label);
  return ret;
}

KVRET SetHpfsLabel(KVPARTITION* partition, const char* label) {
  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret != KV_OK) return ret;
  uint8_t* sector = kvGetSectorBuffer();
  if (sector == nullptr) return ERR_NO_MEMORY;
  ret = kvLogRead(handle.Get(), 0, sector, 1);
  if (ret == KV_OK) {
    uint8_t* field = sector + kHpfsLabelOffset;
    std::memset(field, 0, kShortLabelChars);
    if (label != nullptr) {
      char oem[kShortLabelChars + 1] = {};
      ConvertName(NAME_OEM, oem, NAME_ANSI, label, sizeof oem);
      oem[kShortLabelChars] = '\0';
      std::memcpy(field, oem, std::strlen(oem));
    }
    ret = kvLogWrite(handle.Get(), 0, sector, 1);
  }
  kvFreeSectorBuffer(&sector);
  if (ret == KV_OK) StoreRecordLabel(partition, label);
  return ret;
}

KVRET SetExt2Label(KVPARTITION* partition, const char* label) {
  char bytes[kExt2LabelChars + 1] = {};
  if (label != nullptr) {
    ConvertName(NAME_BYTES, bytes, NAME_ANSI, label, sizeof bytes);
    bytes[kExt2LabelChars] = '\0';
  }
  KVRET ret = ext2SetVolumeLabel(partition, label != nullptr ? bytes : nullptr);
  if (ret == KV_OK) StoreRecordLabel(partition, label);
  return ret;
}

}  // namespace

KVRET kvSetVolumeLabel(KVPARTITION* partition, const char* label) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nkvSetVolumeLabel ...");
  KVRET ret = ERR_NOT_SUPPORTED_FOR_FS;
  switch (partition->fsClass) {
    case FS_FAT:
    case FS_FAT32: ret = SetFatLabel(partition, label); break;
    case FS_NTFS: ret = SetNtfsLabel(partition, label); break;
    case FS_HPFS: ret = SetHpfsLabel(partition, label); break;
    case FS_EXT2: ret = SetExt2Label(partition, label); break;
    default: break;
  }
  return kvapi::Complete("kvSetVolumeLabel", ret);
}

KVRET enLabel(KVPARTITION* partition, const char* label) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenLabel (label == %s) ...", label != nullptr ? label : "(none)");
  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret == KV_OK) ret = handle.Lock();
  if (ret == KV_OK) {
    if (label != nullptr && label[0] == '\0') label = nullptr;
    ret = kvSetVolumeLabel(partition, label);
  }
  handle.Close();
  return kvapi::Complete("enLabel", ret);
}
