// FAT format: cluster-size tables, the new description, the system area written in order, the
// working type, boot sector and label, the notice to the system and the check of what was
// written.
#include "engine/fat/fatformat.h"

#include <cstring>
#include <iterator>
#include <new>

#include "engine/badsect.h"
#include "engine/fat/kvfat.h"
#include "engine/fs_services.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvos.h"
#include "engine/kvpart.h"
#include "engine/kvpref.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "engine/progress.h"
#include "engine/uibridge.h"

namespace {

// FAT12/16 partitions below this many sectors take type 0x04: their total fits the 16-bit
// field of the boot sector.
constexpr uint32_t kSmallFat16TypeLimit = 0x10000;
// The FAT entries 0 and 1 of a new file system (widths cut them to 0xFF8 / 0xFFF8 /
// 0x0FFFFFF8 and all ones).
constexpr uint32_t kEntry0 = 0xFFFFFFF8u;
constexpr uint32_t kEntry1 = 0xFFFFFFFFu;
constexpr uint32_t kBootSignatureOffset = 510;
constexpr uint8_t kBootSignature0 = 0x55;
constexpr uint8_t kBootSignature1 = 0xAA;

// Progress points of the format, in per cent of its range.
constexpr uint32_t kProgressFatsWritten = 50;
constexpr uint32_t kProgressSerial = 80;
constexpr uint32_t kProgressBootSector = 83;
constexpr uint32_t kProgressLabel = 86;
constexpr uint32_t kProgressNotice = 90;
constexpr uint32_t kProgressVerify = 95;
constexpr uint32_t kTestShare = 95;   // of the whole format, when the partition is tested
constexpr uint32_t kFullRange = 100;

KVRET LookUp(const FAT_CLUSTER_ROW* first, const FAT_CLUSTER_ROW* last, uint32_t sectors,
             uint32_t* sectorsPerCluster) {
  for (const FAT_CLUSTER_ROW* row = first; row != last; ++row) {
    if (sectors <= row->maxSectors) {
      *sectorsPerCluster = row->sectorsPerCluster;
      return KV_OK;
    }
  }
  return ERR_FAT_PARTITION_TOO_LARGE;
}

// Sector 0 holds a boot program when it starts with a jump (EB xx 90 or E9 xx xx).
bool HasBootJump(const uint8_t* sector) {
  return (sector[0] == FAT_JUMP_SHORT && sector[2] == FAT_JUMP_NOP) || sector[0] == FAT_JUMP_NEAR;
}

// A zeroed buffer of whole file-system sectors from the engine's memory, freed when it goes.
class ZeroSectors {
 public:
  ZeroSectors(uint32_t sectors, uint32_t bytesPerSector) {
    const uint64_t bytes = uint64_t{sectors} * bytesPerSector;
    if (bytes == 0 || bytes > INT32_MAX) return;
    if (kvGetMemory(static_cast<int32_t>(bytes), &data_) != KV_OK) {
      data_ = nullptr;
      return;
    }
    std::memset(data_, 0, static_cast<size_t>(bytes));
  }
  ~ZeroSectors() {
    if (data_ != nullptr) kvFreeMemory(&data_);
  }
  ZeroSectors(const ZeroSectors&) = delete;
  ZeroSectors& operator=(const ZeroSectors&) = delete;
  uint8_t* get() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
};

// The description a format of `sectors` sectors writes: the default cluster size of the FAT
// kind and a layout whose cluster count fits it.  Nothing is written.
KVRET BuildFormatLayout(uint32_t sectors, bool fat32, uint32_t* sectorsPerCluster,
                        FAT_VARS** vars) {
  *vars = nullptr;
  const uint32_t rootEntries = fat32 ? 0 : FAT_FORMAT_ROOT_ENTRIES;
  KVRET ret = fat32 ? FAT_VOLUME::DefaultFat32ClusterSize(sectors, sectorsPerCluster)
                    : FAT_VOLUME::DefaultFat16ClusterSize(sectors, FatAllow64KClusters(),
                                                          sectorsPerCluster);
  if (ret != KV_OK) {
    DPRINTF("FatFormat: no cluster size for %lu sectors as %s\n",
            static_cast<unsigned long>(sectors), fat32 ? "FAT32" : "FAT16");
    return ret;
  }
  FAT_VARS* made = new (std::nothrow) FAT_VARS;
  if (made == nullptr) return ERR_NO_MEMORY;
  ret = made->Build(FAT_FORMAT_RESERVED_SECTORS, FAT_FORMAT_BYTES_PER_SECTOR, sectors,
                    *sectorsPerCluster, 0, FAT_FORMAT_FAT_COUNT, rootEntries, fat32);
  if (ret == KV_OK && !fat32 && made->fatType == FAT_TYPE_32) ret = ERR_FAT_INVALID_PARAMS;
  if (ret != KV_OK) {
    DPRINTF("FatFormat: no valid layout of %lu sectors with %lu sectors per cluster (%lu)\n",
            static_cast<unsigned long>(sectors), static_cast<unsigned long>(*sectorsPerCluster),
            static_cast<unsigned long>(ret));
    delete made;
    return ret;
  }
  *vars = made;
  return KV_OK;
}

// The work of one format; every step answers 0 or the code that ends the format.
class FatFormatter {
 public:
  FatFormatter(FAT_VOLUME* volume, const char* label, uint32_t fullTest, uint8_t fsClass)
      : volume_(volume),
        partition_(volume->Partition()),
        handle_(volume->Handle()),
        label_(label != nullptr ? label : ""),
        fullTest_(fullTest != 0),
        fat32_(fsClass == FS_FAT32) {}

  KVRET Run();

 private:
  KVRET ChooseLayout(FAT_VARS** vars);
  KVRET TestPartition();
  KVRET WriteReservedSectors();
  KVRET WriteEmptyRoot();
  KVRET WriteFats();
  KVRET WriteWorkingType();
  KVRET WriteBootSectorAndLabel();
  void TellTheSystem();
  KVRET VerifySystemArea();
  KVRET Step(uint32_t percent) { return level_ != nullptr ? level_->Update(percent, 0) : KV_OK; }

  FAT_VOLUME* volume_;
  KVPARTITION* partition_;
  KVHANDLE handle_;
  const char* label_;
  bool fullTest_;
  bool fat32_;
  bool notifySystem_ = true;
  uint32_t sectorsPerCluster_ = 0;
  FAT_VARS* vars_ = nullptr;      // the volume's, once adopted
  PROGRESS* level_ = nullptr;
};

KVRET FatFormatter::ChooseLayout(FAT_VARS** vars) {
  // A FAT32 volume that becomes FAT12/16 changes what the system has mounted under it: it
  // learns of that at the next start.
  if (!fat32_) notifySystem_ = partition_->fsClass != FS_FAT32;
  return BuildFormatLayout(partition_->sectorCount, fat32_, &sectorsPerCluster_, vars);
}

KVRET FatFormatter::TestPartition() {
  level_->SetRange(0, kTestShare);
  BAD_SECT_LIST bad;
  KVRET ret = bad.TestSectors(handle_, 0, partition_->sectorCount, CAPTION_CHECKING_BAD_SECTORS,
                              BAD_SECTOR_NO_LIMIT);
  if (ret == KV_OK) ret = volume_->MarkBadClusters(vars_, &bad);
  if (ret == KV_OK && bad.Count() > 0)
    DPRINTF("FatFormat: %ld bad sectors marked in the new FAT\n", static_cast<long>(bad.Count()));
  level_->SetRange(kTestShare, kFullRange);
  return ret;
}

KVRET FatFormatter::WriteReservedSectors() {
  const uint32_t reserved = vars_->reservedSectors;
  if (reserved <= 1) return KV_OK;
  const uint32_t bps = vars_->bytesPerSector;
  ZeroSectors buffer(reserved - 1, bps);
  if (buffer.get() == nullptr) return ERR_NO_MEMORY;
  for (uint32_t s = 1; s <= FAT_FORMAT_SIGNED_RESERVED_LAST && s < reserved; ++s) {
    uint8_t* sector = buffer.get() + size_t{s - 1} * bps;
    sector[kBootSignatureOffset] = kBootSignature0;
    sector[kBootSignatureOffset + 1] = kBootSignature1;
  }
  return kvLogWriteFs(handle_, 1, buffer.get(), reserved - 1);
}

KVRET FatFormatter::WriteEmptyRoot() {
  if (!fat32_) {
    const uint32_t sectors = vars_->RootDirSectors();
    ZeroSectors buffer(sectors, vars_->bytesPerSector);
    if (buffer.get() == nullptr) return ERR_NO_MEMORY;
    return kvLogWriteFs(handle_, vars_->RootDirSector(), buffer.get(), sectors);
  }
  // The root is the first cluster the surface test left good.
  const uint32_t root = vars_->FindFreeCluster(FAT_FIRST_CLUSTER);
  if (root == 0) return ERR_FAT_NO_FREE_CLUSTER;
  vars_->Set(root, FAT_ENTRY_EOC);
  vars_->rootCluster = root;
  ZeroSectors buffer(vars_->sectorsPerCluster, vars_->bytesPerSector);
  if (buffer.get() == nullptr) return ERR_NO_MEMORY;
  return kvLogWriteFs(handle_, vars_->ClusterToSector(root), buffer.get(),
                      vars_->sectorsPerCluster);
}

KVRET FatFormatter::WriteFats() {
  vars_->Set(0, kEntry0);
  vars_->Set(1, kEntry1);
  return volume_->WriteFat(0);
}

KVRET FatFormatter::WriteWorkingType() {
  const KVDISK* disk = partition_->disk;
  const bool chsType = IsLogicalPartition(partition_) ||
                       (disk != nullptr && uint64_t{partition_->firstSector} +
                                                   partition_->sectorCount <=
                                               disk->sectorsBelow1024);
  // The type follows the description's FAT type: FAT12 exactly below FAT12_CLUSTER_LIMIT
  // clusters (count + 2 <= 4086).
  uint8_t type;
  if (vars_->fatType == FAT_TYPE_32)
    type = chsType ? MBR_TYPE_FAT32 : MBR_TYPE_FAT32X;
  else if (vars_->fatType == FAT_TYPE_12)
    type = MBR_TYPE_FAT12;
  else if (vars_->totalSectors < kSmallFat16TypeLimit)
    type = MBR_TYPE_FAT16;
  else
    type = chsType ? MBR_TYPE_FAT16B : MBR_TYPE_FAT16X;
  if (IsHiddenType(partition_->type)) type = MakeHiddenType(type, true);
  // An entry that holds the type already is left alone: the barrier before the boot sector
  // is the format's own.
  return kvSetPartitionTypeIfChanged(partition_, type, FS_FAT);
}

KVRET FatFormatter::WriteBootSectorAndLabel() {
  // Everything the new boot sector describes is on the disk before it: until it lands, sector 0
  // holds the wipe of the old one, and no half-written volume is taken for a file system.
  KVRET ret = kvLogFlush(handle_);
  if (ret != KV_OK) return ret;
  // The boot-sector writer patches sector 0 in place.  A sector that holds no boot program (a
  // wiped or never written one) is cleared first, so that what the writer leaves alone (boot
  // code, the FAT32 reserved bytes) is zero rather than the wipe's fill.
  uint8_t* sector = nullptr;
  const uint32_t bps = vars_->bytesPerSector;
  if (kvGetMemory(static_cast<int32_t>(bps), &sector) != KV_OK) return ERR_NO_MEMORY;
  ret = kvLogReadFs(handle_, 0, sector, 1);
  if (ret == KV_OK && !HasBootJump(sector)) {
    std::memset(sector, 0, bps);
    ret = kvLogWriteFs(handle_, 0, sector, 1);
  }
  kvFreeMemory(&sector);
  if (ret == KV_OK) ret = volume_->WriteBootSector();
  if (ret == KV_OK) ret = Step(kProgressLabel);
  if (ret == KV_OK) ret = volume_->SetVolumeLabel(label_);
  return ret;
}

void FatFormatter::TellTheSystem() {
  if (notifySystem_) {
    osNotifyPartitionChange(OSOP_CREATE, partition_, nullptr, partition_->firstSector,
                            partition_->firstSector);
  } else {
    DPRINTF("FatFormat: FAT32 became FAT16; the system learns of it at the restart\n");
    kvSetRestartNeeded(0);
  }
}

KVRET FatFormatter::VerifySystemArea() {
  BAD_SECT_LIST bad;
  const uint32_t sectors = vars_->FirstDataSector() * vars_->SectorScale();
  KVRET ret = bad.TestSectors(handle_, 0, sectors, CAPTION_VERIFYING_DESTINATION,
                              BAD_SECTOR_NO_LIMIT);
  if (ret == KV_OK && bad.Count() > 0) {
    DPRINTF("FatFormat: %ld sectors of the new system area cannot be read\n",
            static_cast<long>(bad.Count()));
    ret = ERR_FAT_BAD_SYSTEM_AREA;
  }
  return ret;
}

KVRET FatFormatter::Run() {
  if (partition_ == nullptr || !volume_->IsValid()) return ERR_VOLUME_IN_USE;
  FAT_VARS* made = nullptr;
  KVRET ret = ChooseLayout(&made);
  if (ret != KV_OK) return ret;
  ret = volume_->AdoptFatVars(made);
  vars_ = volume_->Vars();

  PROGRESS level(PROGRESS_CAN_CANCEL);
  level.SetSubBar(CAPTION_CREATING_STRUCTURES);
  level_ = &level;
  if (ret == KV_OK) ret = volume_->GiveEmptyFat();
  if (ret == KV_OK && !(partition_->flags & PART_LOCKED)) {
    DPRINTF("FatFormat: the partition is not locked\n");
    ret = ERR_LOCK_VIOLATION;
  }
  if (ret == KV_OK && fullTest_) ret = TestPartition();

  // Nothing was written up to here.  The record's file-system sectors are the new ones.
  if (ret == KV_OK) {
    partition_->bytesPerSector = static_cast<uint16_t>(FAT_FORMAT_BYTES_PER_SECTOR);
    partition_->sectorsPerFsSector = static_cast<int16_t>(FAT_FORMAT_BYTES_PER_SECTOR / KV_SECTOR_SIZE);
    ret = WriteReservedSectors();
  }
  if (ret == KV_OK) ret = WriteEmptyRoot();
  if (ret == KV_OK) ret = Step(kProgressFatsWritten);
  if (ret == KV_OK) ret = WriteFats();
  if (ret == KV_OK) ret = Step(kProgressSerial);
  if (ret == KV_OK) {
    vars_->serial = GenerateVolumeSerial();
    partition_->serial = vars_->serial;
    ret = WriteWorkingType();
  }
  if (ret == KV_OK) ret = Step(kProgressBootSector);
  if (ret == KV_OK) ret = WriteBootSectorAndLabel();
  if (ret == KV_OK) ret = Step(kProgressNotice);
  if (ret == KV_OK) {
    TellTheSystem();
    ret = Step(kProgressVerify);
  }
  if (ret == KV_OK) ret = VerifySystemArea();
  if (ret == KV_OK) ret = level.Finish();
  level_ = nullptr;
  if (ret != KV_OK) volume_->Close();
  return ret;
}

}  // namespace

KVRET FAT_VOLUME::DefaultFat16ClusterSize(uint32_t sectors, bool allow64K,
                                          uint32_t* sectorsPerCluster) {
  if (sectorsPerCluster == nullptr) return ERR_BAD_POINTER;
  uint32_t spc = 0;
  KVRET ret = LookUp(std::begin(FAT16_CLUSTER_TABLE), std::end(FAT16_CLUSTER_TABLE), sectors, &spc);
  if (ret == KV_OK && spc == FAT16_64K_CLUSTER_SECTORS && !allow64K)
    ret = ERR_FAT_PARTITION_TOO_LARGE;
  if (ret == KV_OK) *sectorsPerCluster = spc;
  return ret;
}

KVRET FAT_VOLUME::DefaultFat32ClusterSize(uint32_t sectors, uint32_t* sectorsPerCluster) {
  if (sectorsPerCluster == nullptr) return ERR_BAD_POINTER;
  return LookUp(std::begin(FAT32_CLUSTER_TABLE), std::end(FAT32_CLUSTER_TABLE), sectors,
                sectorsPerCluster);
}

KVRET FatFormatValidate(const KVPARTITION* partition, uint8_t fsClass) {
  if (partition == nullptr) return ERR_BAD_POINTER;
  uint32_t sectorsPerCluster = 0;
  FAT_VARS* vars = nullptr;
  KVRET ret = BuildFormatLayout(partition->sectorCount, fsClass == FS_FAT32, &sectorsPerCluster,
                                &vars);
  delete vars;
  return ret;
}

KVRET FAT_VOLUME::Format(const char* label, uint32_t fullTest, uint8_t fsClass) {
  DPRINTF("FatFormat: %s as %s%s\n", kvDescribePartition(Partition()),
          fsClass == FS_FAT32 ? "FAT32" : "FAT12/16", fullTest ? " with the surface test" : "");
  FatFormatter formatter(this, label, fullTest, fsClass);
  return formatter.Run();
}
