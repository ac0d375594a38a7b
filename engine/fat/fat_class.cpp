// The FAT and FAT32 classes' rows: what the file-system-neutral code calls for FAT.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "engine/badsect.h"
#include "engine/dos_boot.h"
#include "engine/enapi.h"
#include "engine/fat/fat_class.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/fatformat.h"
#include "engine/fat/kvfat.h"
#include "engine/fs_class.h"
#include "engine/kvcreate.h"
#include "engine/kvfile.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"
#include "engine/mbr_types.h"

namespace {

constexpr size_t kShortLabelChars = 11;     // the boot sector's label field
constexpr uint32_t kPathBytes = 260;        // MAX_PATH

// What a FAT file system offers, when nothing about the record restricts it.
constexpr uint32_t kFatOffer = AVAIL_CHECK | AVAIL_MOVE | AVAIL_RESIZE | AVAIL_FORMAT |
                               AVAIL_CLUSTER_SIZE | AVAIL_RETEST | AVAIL_LABEL;
// Boot sector of FAT12/16: the sectors-per-cluster byte.
constexpr size_t kBootSectorsPerClusterOffset = 13;
// Below this many sectors per cluster the root directory of a FAT12/16 volume can be resized.
constexpr uint8_t kRootResizeClusterLimit = 32;
// The share of a resize's progress that each of its checks takes, in per cent.
constexpr uint32_t kResizeCheckShare = 7;
// WriteFat: every copy of the FAT.
constexpr uint32_t kEveryFatCopy = 0;
// Boot-sector fields a copy rewrites: a FAT32 boot sector has no 16-bit FAT size.
constexpr size_t kSectorsPerFat16Offset = offsetof(DOS_BPB, sectorsPerFat16);
constexpr size_t kFat32BackupBootOffset = offsetof(DOS_BOOT_SECTOR32, backupBootSector);
constexpr size_t kSerialOffset = offsetof(DOS_BOOT_SECTOR, serial);
constexpr size_t kFat32SerialOffset = offsetof(DOS_BOOT_SECTOR32, serial);

constexpr uint8_t kFat32Types[] = {MBR_TYPE_FAT32, MBR_TYPE_FAT32X, MBR_TYPE_HIDDEN_FAT32,
                                   MBR_TYPE_HIDDEN_FAT32X};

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

bool IsFat32Type(uint8_t type) {
  for (uint8_t t : kFat32Types)
    if (t == type) return true;
  return false;
}

// A sector size the engine reads file systems in: a whole number of 512-byte sectors.
bool UsableSectorSize(uint16_t bytesPerSector) {
  return bytesPerSector != 0 && bytesPerSector % KV_SECTOR_SIZE == 0;
}

bool EndsBeyondBios(const KVPARTITION* p) {
  return p->disk != nullptr &&
         uint64_t{p->firstSector} + p->sectorCount > p->disk->sectorsBelow1024;
}

// The label as the boot sector takes it: at most 11 OEM characters.
void ShortLabel(const char* label, char out[kShortLabelChars + 1]) {
  std::memset(out, 0, kShortLabelChars + 1);
  if (label != nullptr) ConvertName(NAME_OEM, out, NAME_ANSI, label, kShortLabelChars + 1);
  out[kShortLabelChars] = '\0';
}

// The root directory of a FAT12/16 volume can be resized when its boot sector reads, is
// signed, and has fewer than kRootResizeClusterLimit sectors per cluster.
bool RootResizable(const KVPARTITION* r, uint8_t* sector) {
  if (r->sectorCount == 0 || r->firstSector >= kvDiskDeviceSectors(r->disk)) return false;
  if (kvPhysRead(r->disk, r->firstSector, sector, 1) != KV_OK) return false;
  return GetLe16(sector + MBR_SIGNATURE_OFFSET) == MBR_SIGNATURE &&
         sector[kBootSectorsPerClusterOffset] < kRootResizeClusterLimit;
}

FILE_BASE* MakeFatFile() {
  DPRINTF("kvFileOpen: Using Orvanta FAT file I/O library\n");
  return new (std::nothrow) KVFAT_FILE;
}

}  // namespace

uint8_t FormatFatTypeByte(uint8_t fatType, uint32_t fsSectors, bool beyondBios, bool logical,
                          uint8_t oldType) {
  const TYPE_PLACE place{beyondBios, !logical};
  uint8_t type;
  // A FAT12 volume is typed by its FAT whatever its size, a FAT16 one never as FAT12, and a
  // FAT32 one takes its LBA type by its place alone.
  if (fatType == FAT_TYPE_12) type = MBR_TYPE_FAT12;
  else if (fatType == FAT_TYPE_32) type = TypeByteFor(FS_FAT32, std::max(fsSectors, TYPE_LBA_FROM), place);
  else type = TypeByteFor(FS_FAT, std::max(fsSectors, TYPE_FAT12_BELOW), place);
  type = MakeHiddenType(type, IsHiddenType(oldType));
  for (const LbaSurvival& s : kLbaSurvivals)
    if (s.oldType == oldType && s.newType == type) return oldType;
  return type;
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

KVRET ReadFatLabel(KVPARTITION* partition, char* label) {
  // The FAT volume gives its label in ANSI characters already (fatlabel.cpp): converted once
  // more as OEM, every accented letter would turn into another character or '?'.
  char ansi[VOLUME_LABEL_BUFFER] = {};
  KVRET ret = FatGetVolumeLabel(partition, ansi);
  if (ret != KV_OK) return ret;
  for (int i = VOLUME_LABEL_BUFFER - 2; i >= 0 && (ansi[i] == ' ' || ansi[i] == '\0'); --i)
    ansi[i] = '\0';
  ConvertName(NAME_ANSI, label, NAME_ANSI, ansi, KV_LABEL_SIZE);
  return KV_OK;
}

KVRET CheckFat(KVPARTITION* partition, VOLUME_BASE* volume, FS_CHECK_INFO* info, uint32_t,
               bool offerFixes) {
  FAT_VOLUME* own = nullptr;
  FAT_VOLUME* fat = static_cast<FAT_VOLUME*>(volume);
  if (fat == nullptr) {
    fat = own = new (std::nothrow) FAT_VOLUME(partition);
    if (fat == nullptr) return ERR_NO_MEMORY;
  }
  bool complete = false;
  KVRET ret = fat->Check(&complete, offerFixes);
  if (complete && info != nullptr) fat->GetCheckInfo(info);
  delete own;
  return ret;
}

KVRET CheckFatPartition(KVPARTITION* partition) {
  FAT_VOLUME* volume = new (std::nothrow) FAT_VOLUME(partition);
  if (volume == nullptr) return ERR_NO_MEMORY;
  KVRET ret = volume->Open();
  if (ret == KV_OK) ret = volume->Check();
  delete volume;
  return ret;
}

KVRET FormatFat(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                VOLUME_BASE** made) {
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
  // label there already.  A type the entry holds already is not written again.
  return kvSetPartitionTypeIfChanged(partition, type,
                                     vars->fatType == FAT_TYPE_32 ? FS_FAT32 : FS_FAT);
}

KVRET RetestFatBadSectors(KVPARTITION* partition) {
  std::unique_ptr<FAT_VOLUME> volume(new (std::nothrow) FAT_VOLUME(partition));
  if (volume == nullptr) return ERR_NO_MEMORY;
  KVRET ret = volume->Open();
  if (ret != KV_OK) return ret;
  BAD_SECT_LIST stillBad;
  ret = volume->RetestBadClusters(&stillBad);
  if (ret != KV_OK) return ret;
  FAT_VARS* vars = volume->Vars();
  for (uint32_t cluster = FAT_FIRST_CLUSTER; cluster <= vars->LastCluster(); ++cluster)
    if (vars->Get(cluster) == FAT_ENTRY_BAD) vars->Set(cluster, FAT_ENTRY_FREE);
  ret = volume->MarkBadClusters(vars, &stillBad);
  if (ret == KV_OK) ret = volume->WriteFat(kEveryFatCopy);
  return ret;
}

bool AddFatBits(const KVPARTITION* r, uint32_t* bits) {
  if (!UsableSectorSize(r->bytesPerSector)) return true;
  if (IsFat32Type(r->type)) {
    *bits |= kFatOffer;
    return true;
  }
  uint8_t* sector = kvGetSectorBuffer();
  if (sector == nullptr) return false;
  *bits |= kFatOffer;
  if (RootResizable(r, sector)) *bits |= AVAIL_ROOT_SIZE;
  kvFreeSectorBuffer(&sector);
  return true;
}

bool ProbeUnsignedFat(const KVPARTITION* record, const uint8_t* first) {
  if (FatIsUnsignedBootSector(first)) return true;
  const uint32_t fat = FatDamagedSignatureFatSector(first);
  if (fat == 0 || record == nullptr) return false;
  uint8_t* sector = kvGetSectorBuffer();
  if (sector == nullptr) return false;
  const bool taken = kvReadPartitionSector(record, fat, sector) == KV_OK &&
                     FatIsDamagedSignatureBootSector(first, sector);
  kvFreeSectorBuffer(&sector);
  return taken;
}

KVRET CreateFatFiles(KVPARTITION* partition, const FS_NEW_FILE* files, uint32_t count) {
  std::unique_ptr<FAT_VOLUME> volume(new (std::nothrow) FAT_VOLUME(partition));
  if (volume == nullptr) return ERR_NO_MEMORY;
  KVRET ret = volume->Open();
  for (uint32_t i = 0; ret == KV_OK && i < count; ++i) {
    const FS_NEW_FILE& f = files[i];
    char path[kPathBytes] = {};
    ConvertName(NAME_OEM, path, NAME_ANSI, f.path, sizeof path - 1);
    if (f.data == nullptr) {
      ret = volume->CreateFile(path, FAT_ATTR_DIRECTORY);
      continue;
    }
    ret = volume->CreateFile(path, FAT_ATTR_ARCHIVE);
    FAT_FILE* file = nullptr;
    if (ret == KV_OK) ret = volume->OpenFile(path, &file, 0);
    if (ret == KV_OK) ret = volume->WriteFile(file, f.data, f.bytes);
    volume->CloseFile(file);
  }
  return ret;
}

namespace {

bool IsFat32BootSector(const uint8_t* boot) { return GetLe16(boot + kSectorsPerFat16Offset) == 0; }

void TakeFatBootSector(KVPARTITION* partition, const uint8_t* first) {
  TakeDosBootSector(partition, first);
  TakeBootSectorSize(partition, first);
}

void TakeFat32BootSector(KVPARTITION* partition, const uint8_t* first) {
  TakeBootSectorLabel(partition, first + offsetof(DOS_BOOT_SECTOR32, label));
  partition->serial = GetLe32(first + kFat32SerialOffset);
  TakeBootSectorSize(partition, first);
}

// Where the boot sector keeps the serial number: FAT32's place when it is one.
void PutFatSerial(uint8_t* boot, uint32_t serial) {
  PutLe32(boot + (IsFat32BootSector(boot) ? kFat32SerialOffset : kSerialOffset), serial);
}

// A FAT32 boot sector names its backup (within the volume); FAT12/16 have none.
uint32_t FatBackupBootSector(KVHANDLE, const uint8_t* boot, uint32_t sectors, uint8_t*) {
  if (!IsFat32BootSector(boot)) return 0;
  // The field counts the volume's own sectors; the answer counts the record's.
  const uint32_t scale =
      std::max(1u, GetLe16(boot + offsetof(DOS_BPB, bytesPerSector)) / KV_SECTOR_SIZE);
  const uint64_t backup = uint64_t{GetLe16(boot + kFat32BackupBootOffset)} * scale;
  return backup != 0 && backup < sectors ? static_cast<uint32_t>(backup) : 0;
}

// FAT and FAT32 differ only in their class: one engine serves both.
constexpr FS_CLASS FatRow(uint8_t fsClass, FILE_BASE* (*makeFile)(),
                          CONVERT_SOURCE* (*makeConvertSource)(KVPARTITION*)) {
  return FS_CLASS{
      .fsClass = fsClass,
      .volumeName = "FAT_VOLUME",
      .traits = FSC_FILE_SYSTEM | FSC_COPY_GROWS | FSC_BOOT_GEOMETRY | FSC_NEW_SERIAL |
                FSC_FORMAT_KEEPS_LABEL | FSC_DOS_PRIMARY | FSC_CREATE_TYPED | FSC_BOOT_INI,
      .offer = kFatOffer,
      .infoKind = INFO_KIND_FAT,
      .resizeCheckShare = kResizeCheckShare,
      .makeVolume = MakeVolumeOf<FAT_VOLUME>,
      .probeUnsigned = ProbeUnsignedFat,
      .freeSectors = FatGetFreeSectors,
      .readLabel = ReadFatLabel,
      .setLabel = SetFatLabel,
      .check = CheckFat,
      .checkBeforeMove = CheckFatPartition,
      .validateFormat = FatFormatValidate,
      .format = FormatFat,
      // FAT resizes through enResize with its FAT_LIMITS, not through kvResize.
      .resize = nullptr,
      .resizeToLimits = ResizeFatToLimits,
      .makeLimits = MakeFatLimits,
      .minimumSectors = FatGetMinimumSectors,
      .info = GetFatInfo,
      .addOffer = AddFatBits,
      .makeFile = makeFile,
      .createFiles = CreateFatFiles,
      .makeConvertSource = makeConvertSource,
      .keepFigures = FatKeepUsageCounts,
      .settleInterrupted = FatSettleInterrupted,
      .retestBadSectors = RetestFatBadSectors,
      .fatType = fsClass == FS_FAT32 ? FAT_TYPE_32 : FAT_TYPE_16,
      .takeBootSector = fsClass == FS_FAT32 ? TakeFat32BootSector : TakeFatBootSector,
      .putSerial = PutFatSerial,
      .backupBootSector = FatBackupBootSector,
      .afterFirstDiskChange = RemoveNavsysOnVolume,
  };
}

}  // namespace

// Files are opened through the engine, and volumes converted, on FAT12/16 volumes only.
extern const FS_CLASS kFatClass = FatRow(FS_FAT, MakeFatFile, MakeFatConvertSource);
extern const FS_CLASS kFat32Class = FatRow(FS_FAT32, nullptr, nullptr);
