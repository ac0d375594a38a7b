// The NTFS entries the engine calls by partition record: the volume label, the volume's
// figures and a file record's name.  Each builds a volume of its own for the call.
#include <cstring>
#include <memory>
#include <new>

#include "engine/enapi.h"
#include "engine/ntfs/ntfs_services.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/ntfs/ntfs_index.h"

namespace {

// The setter scans at most this many characters of a label; doubled, it is also the size in bytes
// of its buffer.
constexpr uint32_t kLabelChars = 256;
constexpr uint32_t kLabelBytes = 510;        // the longest label stored
// Compared with an even byte count, so a label of 255 characters (510 bytes) passes and one of 256
// (512 bytes) is cut to kLabelBytes.
constexpr uint32_t kLabelLimit = 511;
constexpr uint32_t kFileNameBytes = 256;
constexpr uint64_t kLargestSectorCount = 0xFFFFFFFFu;
constexpr uint32_t kVersionShift = 8;

// Callers must test *ret and not the pointer, since a volume whose load failed is returned as
// well. The caller owns the volume, which is destroyed when the calling entry returns.
std::unique_ptr<NTFS_VOLUME> LoadedVolume(KVPARTITION* partition, bool lockRequired,
                                          KVRET* ret) {
  std::unique_ptr<NTFS_VOLUME> volume(new (std::nothrow) NTFS_VOLUME(partition));
  if (volume == nullptr) {
    *ret = ERR_NO_MEMORY;
    return nullptr;
  }
  *ret = volume->LoadVolume(0, false, lockRequired);
  return volume;
}

}  // namespace

// The caller's buffer must have room for 256 characters: up to 255 of the label and the closing
// zero. It is left untouched when the attribute can't be fetched or its value isn't resident.
KVRET ntfsGetVolumeLabel(KVPARTITION* partition, char16_t* label) {
  if (partition == nullptr || label == nullptr) return ERR_BAD_ARGUMENT;
  KVRET ret = KV_OK;
  auto volume = LoadedVolume(partition, false, &ret);
  if (ret != KV_OK) return ret;
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* name = nullptr;
  ret = volume->GetFrsAttribute(FRS_VOLUME, ATTR_VOLUME_NAME, 0, nullptr, &record, &name);
  if (ret == KV_OK) {
    uint32_t length = 0;
    const uint8_t* value = name->GetResidentValue(&length);
    if (value == nullptr) {
      ret = ERR_NTFS_NON_RESIDENT;
    } else {
      // Drops a stray odd byte, so a value of 7 bytes gives 3 characters.
      length &= ~1u;
      if (length > kLabelBytes) length = kLabelBytes;
      for (uint32_t i = 0; i < length / 2; ++i) label[i] = NtfsGet16(value + 2 * i);
      label[length / 2] = 0;
    }
  }
  // Runs after a failed fetch too; an earlier error takes precedence over the one from the
  // release.
  KVRET released = volume->ReleaseFrsAttribute(&record, &name);
  return ret != KV_OK ? ret : released;
}

// Stores a label in the volume's record, then brings the MFT mirror up to date. A null label is
// stored as an empty one, and a label over 255 characters is cut without an error.
KVRET ntfsSetVolumeLabel(KVPARTITION* partition, const char16_t* label) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  KVRET ret = KV_OK;
  auto volume = LoadedVolume(partition, true, &ret);
  if (ret != KV_OK) return ret;
  uint8_t bytes[kLabelChars * 2] = {};
  uint32_t length = 0;
  while (label != nullptr && label[length] != 0 && length < kLabelChars) ++length;
  length *= 2;
  if (length > kLabelLimit) length = kLabelBytes;
  for (uint32_t i = 0; i < length / 2; ++i) NtfsPut16(bytes + 2 * i, label[i]);
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* name = nullptr;
  ret = volume->GetFrsAttribute(FRS_VOLUME, ATTR_VOLUME_NAME, 0, nullptr, &record, &name);
  uint32_t old = 0;
  // The test of ret comes first because name is only usable after a successful fetch; the call
  // also yields the present length, which SetResidentValue is given.
  if (ret == KV_OK && name->GetResidentValue(&old) == nullptr) ret = ERR_NTFS_NON_RESIDENT;
  if (ret == KV_OK) ret = name->SetResidentValue(old, length, bytes);
  if (ret == KV_OK) ret = record->Write();
  KVRET released = volume->ReleaseFrsAttribute(&record, &name);
  if (ret == KV_OK) ret = released;
  // The mirror holds records 0-3; record 3 is copied with the others.
  if (ret == KV_OK) ret = volume->UpdateMftMirror();
  return ret;
}

KVRET GetNtfsInfo(KVPARTITION* partition, PARTITION_INFO* info) {
  if (partition == nullptr || info == nullptr) return ERR_BAD_ARGUMENT;
  // Done before the volume is loaded, so the position figures are filled in even when a later step
  // fails.
  FillPositionInfo(partition, info);
  KVRET ret = KV_OK;
  auto volume = LoadedVolume(partition, false, &ret);
  if (ret != KV_OK) return ret;
  const uint64_t sectors = NtfsGet64(volume->boot_ + NTFS_BOOT_TOTAL_SECTORS);
  // The sector figures below are narrowed to 32 bits, so a larger volume is refused here.
  if (sectors > kLargestSectorCount) return ERR_NTFS_CLUSTER_TOO_LARGE;
  uint8_t version[VOLINFO_SIZE] = {};
  ret = volume->ReadVolumeInformation(version);
  uint64_t bad = 0;
  if (ret == KV_OK) ret = volume->GetBadClusterCount(&bad);
  if (ret != KV_OK) return ret;
  const uint32_t spc = volume->sectorsPerCluster_;
  const uint32_t clusters = static_cast<uint32_t>(volume->totalClusters_);
  // Widened to 64 bits before the multiplication, so the product can't wrap.
  const uint64_t free =
      uint64_t{volume->volumeBitmap_->CountClear(0, clusters - 1, clusters)} * spc;
  const uint64_t badSectors = bad * spc;
  PARTITION_INFO_NTFS& n = info->ntfs;
  n.bytesPerSector = NTFS_SECTOR;
  n.sectorsPerCluster = spc;
  n.fileRecordSize = volume->recordSize_;
  // Major number in the high byte, minor in the low: version 1.2 becomes 0x102.
  n.version = uint32_t{version[VOLINFO_MAJOR]} << kVersionShift | version[VOLINFO_MINOR];
  n.mftCluster = static_cast<uint32_t>(NtfsGet64(volume->boot_ + NTFS_BOOT_MFT_LCN));
  n.freeSectors = static_cast<uint32_t>(free);
  n.badSectors = static_cast<uint32_t>(badSectors);
  // Bad sectors count as neither free nor used: of 1000 sectors with 600 free and 8 bad, 392 are
  // used. The comparison gives 0 where the unsigned subtraction would wrap.
  n.usedSectors = static_cast<uint32_t>(sectors > free + badSectors ? sectors - free - badSectors : 0);
  return KV_OK;
}

// Besides returning the free sectors, this refreshes partition->fileCount.
KVRET ntfsGetFreeSectors(KVPARTITION* partition, uint32_t* freeSectors) {
  if (partition == nullptr || freeSectors == nullptr) return ERR_BAD_ARGUMENT;
  KVRET ret = KV_OK;
  auto volume = LoadedVolume(partition, false, &ret);
  if (ret != KV_OK) return ret;
  const uint32_t clusters = static_cast<uint32_t>(volume->totalClusters_);
  *freeSectors = volume->volumeBitmap_->CountClear(0, clusters - 1, clusters) *
                 volume->sectorsPerCluster_;
  const uint32_t records = volume->GetFrsCount();
  // Counts the set bits of the record bitmap, so system records are included; the test for zero
  // keeps records - 1 from wrapping.
  partition->fileCount = records != 0 ? volume->frsBitmap_->CountSet(0, records - 1, records) : 0;
  return KV_OK;
}

// On success the caller receives a kvGetMemory block of kFileNameBytes holding the ANSI name.
// *name is cleared first, so it is null after a refused argument or a failed open.
KVRET ntfsGetFrsFileName(KVPARTITION* partition, uint32_t number, char** name) {
  if (name != nullptr) *name = nullptr;
  if (partition == nullptr || name == nullptr || partition->fsClass != FS_NTFS)
    return ERR_BAD_ARGUMENT;
  auto* attached = dynamic_cast<NTFS_VOLUME*>(partition->volume);
  // Stays empty when the partition already has an NTFS volume attached, so that volume is used but
  // not destroyed here.
  std::unique_ptr<NTFS_VOLUME> own;
  KVRET ret = KV_OK;
  if (attached == nullptr) {
    own.reset(new (std::nothrow) NTFS_VOLUME(partition));
    ret = own == nullptr ? ERR_NO_MEMORY : own->Open();
    attached = own.get();
  }
  if (ret != KV_OK) return ret;
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* fileName = nullptr;
  ret = attached->GetFrsAttribute(number, ATTR_FILE_NAME, 0, nullptr, &record, &fileName);
  if (ret == KV_OK) {
    uint32_t length = 0;
    const uint8_t* value = fileName->GetResidentValue(&length);
    char* out = nullptr;
    // The header length is checked before the name length is read from inside it. A name of 5
    // characters then needs 66 + 10 = 76 bytes; a shorter value is refused with the same code as a
    // non-resident one.
    if (value == nullptr || length < FILENAME_HEADER ||
        FILENAME_HEADER + 2u * value[FILENAME_NAME_LENGTH] > length) {
      ret = ERR_NTFS_NON_RESIDENT;
    } else if (kvGetMemory(static_cast<int32_t>(kFileNameBytes), &out) != KV_OK) {
      ret = ERR_NO_MEMORY;
    } else {
      char16_t wide[NTFS_MAX_NAME + 1] = {};
      NtfsCopyName(value + FILENAME_HEADER, value[FILENAME_NAME_LENGTH], wide);
      ConvertName(NAME_ANSI, out, NAME_UTF16, wide, kFileNameBytes);
      // Ends the text within the block however long the converted name is, leaving at most 255
      // bytes of it.
      out[kFileNameBytes - 1] = '\0';
      *name = out;
    }
  }
  KVRET released = attached->ReleaseFrsAttribute(&record, &fileName);
  return ret != KV_OK ? ret : released;
}
