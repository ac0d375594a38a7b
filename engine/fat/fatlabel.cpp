// FAT_VOLUME: the volume label (the root's label entry and the boot sector's field), the count
// of root slots, the Stacker file, and the boot-sector-only look-ups of a partition.
#include <cstring>
#include <new>

#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/kvpart.h"

namespace {

enum class Walk { Next, Stop };

// Calls `visit` for every 32-byte slot of the root, sector by sector, until it answers Stop:
// the fixed root up to its entry count, or the FAT32 root's first cluster (wholeChain false)
// or every cluster of its chain (the chain bounded by the cluster count).
template <class Visit>
KVRET ForEachRootSlot(KVHANDLE handle, const FAT_VARS& v, bool wholeChain, Visit visit) {
  uint8_t* sector = nullptr;
  if (kvGetMemory(static_cast<int32_t>(v.bytesPerSector), &sector) != KV_OK) return ERR_NO_MEMORY;
  const uint32_t slotsPerSector = v.bytesPerSector / FAT_DIR_ENTRY_SIZE;
  KVRET ret = KV_OK;
  bool stop = false;
  const auto scan = [&](uint32_t first, uint32_t count, uint32_t slotLimit) {
    uint32_t slots = 0;
    for (uint32_t s = 0; s < count && !stop && ret == KV_OK; ++s) {
      ret = kvLogReadFs(handle, first + s, sector, 1);
      for (uint32_t k = 0; ret == KV_OK && k < slotsPerSector && !stop; ++k, ++slots) {
        if (slots >= slotLimit) {
          stop = true;
          break;
        }
        FAT_DIRENTRY entry;
        std::memcpy(&entry, sector + k * FAT_DIR_ENTRY_SIZE, sizeof entry);
        if (visit(entry) == Walk::Stop) stop = true;
      }
    }
  };
  if (v.fatType != FAT_TYPE_32) {
    scan(v.RootDirSector(), v.RootDirSectors(), v.rootEntries);
  } else {
    uint32_t cluster = v.rootCluster;
    for (uint32_t steps = 0; v.IsCluster(cluster) && steps < v.clusterCount && !stop &&
                             ret == KV_OK;
         ++steps) {
      scan(v.ClusterToSector(cluster), v.sectorsPerCluster, ~0u);
      if (!wholeChain) break;
      cluster = v.Get(cluster);
    }
  }
  kvFreeMemory(&sector);
  return ret;
}

bool IsLabelEntry(const FAT_DIRENTRY& e) {
  const uint8_t first = static_cast<uint8_t>(e.name[0]);
  return first != FAT_DIR_END && first != FAT_DIR_DELETED &&
         (e.attribute == FAT_ATTR_VOLUME || e.attribute == FAT_ATTR_VOLUME_ARCHIVE);
}

// The root's label entry, as its 11 name bytes; *found false when there is none.
KVRET FindRootLabel(KVHANDLE handle, const FAT_VARS& v, char field[FAT_LABEL_SIZE], bool* found) {
  *found = false;
  return ForEachRootSlot(handle, v, false, [&](const FAT_DIRENTRY& e) {
    if (static_cast<uint8_t>(e.name[0]) == FAT_DIR_END) return Walk::Stop;
    if (!IsLabelEntry(e)) return Walk::Next;
    std::memcpy(field, e.name, FAT_LABEL_SIZE);
    *found = true;
    return Walk::Stop;
  });
}

// A label field as the record's text: trailing blanks dropped, "NO NAME" read as no label,
// OEM to ANSI.
void FieldToLabel(const char* field, char* label, uint32_t labelSize) {
  char oem[FAT_LABEL_SIZE + 1] = {};
  size_t length = FAT_LABEL_SIZE;
  while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\0')) --length;
  std::memcpy(oem, field, length);
  if (std::memcmp(field, FAT_NO_NAME_LABEL, FAT_LABEL_SIZE) == 0) oem[0] = '\0';
  ConvertName(NAME_ANSI, label, NAME_OEM, oem, labelSize);
  label[labelSize - 1] = '\0';
}

// The path of the label entry of an 11-byte field: the first 8 characters, and when more
// follow, a dot and the next 3.
void FieldToPath(const char* field, char path[2 + FAT_NAME83_SIZE + 1]) {
  size_t n = 0;
  path[n++] = '\\';
  size_t nameLength = FAT_NAME_SIZE;
  while (nameLength > 0 && field[nameLength - 1] == ' ') --nameLength;
  size_t extLength = FAT_EXT_SIZE;
  while (extLength > 0 && field[FAT_NAME_SIZE + extLength - 1] == ' ') --extLength;
  // A name part of blanks only keeps its blanks, so the path still names the entry.
  if (nameLength == 0 && extLength > 0) nameLength = FAT_NAME_SIZE;
  std::memcpy(path + n, field, nameLength);
  n += nameLength;
  if (extLength > 0) {
    path[n++] = FAT_DOT;
    std::memcpy(path + n, field + FAT_NAME_SIZE, extLength);
    n += extLength;
  }
  path[n] = '\0';
}

// Characters that a label cannot hold: those that would end or split its entry's path, and
// those no short-name entry may hold (checkers report a label holding them as invalid).
bool LabelCharAllowed(char c) {
  static constexpr char kRefused[] = "\\.:/\"*+,;<=>?[]|";
  return static_cast<unsigned char>(c) >= 0x20 && std::strchr(kRefused, c) == nullptr;
}

}  // namespace

KVRET FAT_VOLUME::CountRootEntries(uint32_t* count) {
  if (count == nullptr) return ERR_BAD_POINTER;
  *count = 0;
  if (vars_ == nullptr) return ERR_FAT_NOT_LOADED;
  uint32_t n = 0;
  KVRET ret = ForEachRootSlot(handle_, *vars_, true, [&](const FAT_DIRENTRY& e) {
    if (static_cast<uint8_t>(e.name[0]) == FAT_DIR_END) return Walk::Stop;
    ++n;
    return Walk::Next;
  });
  *count = n;
  return ret;
}

KVRET FAT_VOLUME::GetVolumeLabel(char* label) {
  if (label == nullptr) return ERR_BAD_POINTER;
  label[0] = '\0';
  if (vars_ == nullptr) return ERR_FAT_NOT_LOADED;
  char field[FAT_LABEL_SIZE];
  bool found = false;
  KVRET ret = FindRootLabel(handle_, *vars_, field, &found);
  if (ret != KV_OK) return ret;
  if (!found) {
    uint8_t* sector = nullptr;
    ret = ReadSector0(&sector);
    if (ret != KV_OK) return ret;
    const bool fat32 = vars_->fatType == FAT_TYPE_32;
    FAT_BOOT16 b16;
    FAT_BOOT32 b32;
    std::memcpy(&b16, sector, sizeof b16);
    std::memcpy(&b32, sector, sizeof b32);
    kvFreeMemory(&sector);
    // Without the extended signature the bytes of the field are boot code, not a label.
    const uint8_t signature = fat32 ? b32.extSignature : b16.extSignature;
    if (signature != FAT_EXT_BOOT_SIGNATURE) return KV_OK;
    std::memcpy(field, fat32 ? b32.label : b16.label, FAT_LABEL_SIZE);
  }
  FieldToLabel(field, label, VOLUME_LABEL_BUFFER);
  return KV_OK;
}

KVRET FAT_VOLUME::SetVolumeLabel(const char* label) {
  if (label == nullptr) return ERR_BAD_POINTER;
  if (vars_ == nullptr || partition_ == nullptr) return ERR_FAT_NOT_LOADED;
  // The label in the directory's form: OEM, upper case, at most 11 characters.
  char oem[KV_LABEL_SIZE] = {};
  ConvertName(NAME_OEM, oem, NAME_ANSI, label, sizeof oem);
  oem[sizeof oem - 1] = '\0';
  char field[FAT_LABEL_SIZE];
  size_t length = 0;
  for (; length < FAT_LABEL_SIZE && oem[length] != '\0'; ++length) {
    if (!LabelCharAllowed(oem[length])) return ERR_BAD_ARGUMENT;
    field[length] = static_cast<char>(
        UpperCaseNameChar(NAME_OEM, static_cast<unsigned char>(oem[length])));
  }
  for (size_t i = length; i < FAT_LABEL_SIZE; ++i) field[i] = ' ';
  bool empty = true;
  for (char c : field) empty = empty && c == ' ';

  uint8_t* sector = nullptr;
  KVRET ret = ReadSector0(&sector);
  if (ret != KV_OK) return ret;
  const size_t labelOffset =
      vars_->fatType == FAT_TYPE_32 ? FAT32_BOOT_LABEL_OFFSET : FAT16_BOOT_LABEL_OFFSET;

  // The entry to change is the one the root holds, whatever the record says.
  char oldField[FAT_LABEL_SIZE];
  bool hasOld = false;
  ret = FindRootLabel(handle_, *vars_, oldField, &hasOld);
  char oldPath[2 + FAT_NAME83_SIZE + 1];
  if (hasOld) FieldToPath(oldField, oldPath);

  if (ret == KV_OK && !empty) {
    char newPath[2 + FAT_NAME83_SIZE + 1];
    FieldToPath(field, newPath);
    ret = hasOld ? RenameFile(oldPath, newPath, FAT_ATTR_VOLUME) : ERR_FAT_NOT_FOUND;
    if (ret == ERR_FAT_NOT_FOUND) ret = CreateFile(newPath, FAT_ATTR_VOLUME);
    if (ret == KV_OK) {
      FieldToLabel(field, partition_->label, KV_LABEL_SIZE);
      std::memcpy(sector + labelOffset, field, FAT_LABEL_SIZE);
    }
  } else if (ret == KV_OK) {
    if (hasOld) {
      ret = DeleteFile(oldPath, FAT_ATTR_VOLUME);
      if (ret == ERR_FAT_NOT_FOUND) ret = KV_OK;
    }
    if (ret == KV_OK) {
      partition_->label[0] = '\0';
      std::memcpy(sector + labelOffset, FAT_NO_NAME_LABEL, FAT_LABEL_SIZE);
    }
  }
  if (ret == KV_OK) ret = WriteSector0(sector);
  kvFreeMemory(&sector);
  return ret;
}

KVRET FAT_VOLUME::FindStackerFile(uint32_t* found) {
  if (found == nullptr) return ERR_BAD_POINTER;
  *found = 0;
  FAT_FILE* file = nullptr;
  KVRET ret = OpenFile(FAT_STACKER_FILE, &file, 0);
  if (ret == ERR_FAT_NOT_FOUND) return KV_OK;
  if (ret != KV_OK) return ret;
  CloseFile(file);
  *found = 1;
  return KV_OK;
}

namespace {
// Runs `use` on a volume of the partition: the attached FAT volume when the record already has
// one, else a temporary one that has read its boot sector (and, with `withFat`, its FAT).
template <class Use>
KVRET WithTemporaryVolume(KVPARTITION* partition, bool withFat, Use use) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  FAT_VOLUME* attached = dynamic_cast<FAT_VOLUME*>(partition->volume);
  if (attached != nullptr && attached->Vars() != nullptr &&
      (!withFat || attached->Vars()->entries != nullptr))
    return use(*attached);
  if (partition->volume != nullptr) return ERR_VOLUME_IN_USE;
  FAT_VOLUME* volume = new (std::nothrow) FAT_VOLUME(partition);
  if (volume == nullptr) return ERR_NO_MEMORY;
  KVRET ret = withFat ? volume->Open() : volume->ReadBootSector(nullptr);
  if (ret == KV_OK) ret = use(*volume);
  delete volume;
  return ret;
}
}  // namespace

// The file look-up follows directory chains through the FAT, so the Stacker look-up reads the
// FAT as well as the boot sector.
KVRET FatIsStackerVolume(KVPARTITION* partition, uint32_t* found) {
  if (found == nullptr) return ERR_BAD_POINTER;
  *found = 0;
  return WithTemporaryVolume(partition, true,
                             [&](FAT_VOLUME& volume) { return volume.FindStackerFile(found); });
}

KVRET FatGetVolumeLabel(KVPARTITION* partition, char* label12) {
  if (label12 == nullptr) return ERR_BAD_POINTER;
  label12[0] = '\0';
  return WithTemporaryVolume(partition, false,
                             [&](FAT_VOLUME& volume) { return volume.GetVolumeLabel(label12); });
}
