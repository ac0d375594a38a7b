// The NTFS class's row: what the file-system-neutral code calls for NTFS.
#include "engine/ntfs/ntfs_class.h"

#include <cstring>
#include <new>

#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/fs_services.h"
#include "engine/kvcreate.h"
#include "engine/kvfile.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvname.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "engine/ntfs/ntfs_format.h"
#include "engine/ntfs/ntfsvol.h"

namespace {

constexpr size_t kNtfsLabelBytes = 514;     // UTF-16, terminator included
constexpr size_t kNtfsLabelUnits = 256;
constexpr uint32_t kNtfsOffer = AVAIL_CHECK | AVAIL_MOVE | AVAIL_RESIZE | AVAIL_FORMAT |
                                AVAIL_LABEL;
constexpr uint32_t kResizeCheckShare = 10;

FILE_BASE* MakeNtfsFile() {
  DPRINTF("kvFileOpen: Using Orvanta NTFS file I/O library\n");
  return new (std::nothrow) KVNTFS_FILE;
}

}  // namespace

KVRET CheckNtfs(KVPARTITION* partition, VOLUME_BASE*, FS_CHECK_INFO* info, uint32_t unlocked,
                bool) {
  return ntfsCheckFs(partition, info, unlocked);
}

KVRET ReadNtfsLabel(KVPARTITION* partition, char* label) {
  char16_t wide[KV_LABEL_SIZE] = {};
  KVRET ret = ntfsGetVolumeLabel(partition, wide);
  if (ret != KV_OK) return ret;
  ConvertName(NAME_ANSI, label, NAME_UTF16, wide, KV_LABEL_SIZE);
  return KV_OK;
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

KVRET FormatNtfs(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                 VOLUME_BASE**) {
  const bool wasHidden = IsHiddenType(partition->type);
  char16_t wide[kNtfsLabelUnits + 1] = {};
  if (label != nullptr) ConvertName(NAME_UTF16, wide, NAME_ANSI, label, sizeof wide);
  wide[kNtfsLabelUnits] = u'\0';
  KVRET ret = ntfsFormat(partition, label != nullptr ? wide : nullptr,
                         options & ENOPT_TEST_BAD_SECTORS);
  if (ret != KV_OK) return ret;
  return kvSetPartitionType(partition, MakeHiddenType(MBR_TYPE_IFS, wasHidden), fsClass);
}

KVRET ValidateNtfsFormat(const KVPARTITION* partition, uint8_t) {
  return partition->sectorCount < NTFS_MIN_FORMAT_SECTORS ? ERR_NTFS_TOO_SMALL : KV_OK;
}

bool NtfsReadsVolume(const KVPARTITION* partition) {
  return partition->bytesPerSector == KV_SECTOR_SIZE;
}

bool NtfsRefusedBeforeWriting(KVRET ret) {
  return ret == ERR_NTFS_TOO_MANY_BAD_CLUSTERS || ret == ERR_TOO_MANY_BAD_SECTORS;
}

uint64_t EstimateNtfsUsed(uint32_t sectors, uint32_t fileCount) {
  return ntfsEstimateUsedSectors(sectors, 0, fileCount);
}

bool NtfsFormatRefusedUnwritten(KVRET ret) {
  return FormatRefusedUnwritten(ret) || NtfsRefusedBeforeWriting(ret);
}

bool ProbeUnsignedNtfs(const KVPARTITION* partition, const uint8_t* first) {
  const uint8_t visible = UnhiddenType(partition->type);
  return ntfsIsBootSector(first) && visible != MBR_TYPE_FAT32 && visible != MBR_TYPE_FAT32X;
}

extern const FS_CLASS kNtfsClass = {
    .fsClass = FS_NTFS,
    .volumeName = "NTFS_VOLUME",
    .traits = FSC_FILE_SYSTEM | FSC_COPY_GROWS | FSC_BOOT_GEOMETRY | FSC_NEW_SERIAL |
              FSC_CHECK_FIGURES,
    .offer = kNtfsOffer,
    .infoKind = INFO_KIND_NTFS,
    .resizeCheckShare = kResizeCheckShare,
    .makeVolume = MakeVolumeOf<NTFS_VOLUME>,
    .probeUnsigned = ProbeUnsignedNtfs,
    .probeSignature = nullptr,
    .freeSectors = ntfsGetFreeSectors,
    .readLabel = ReadNtfsLabel,
    .setLabel = SetNtfsLabel,
    .check = CheckNtfs,
    .checkBeforeMove = nullptr,
    .validateFormat = ValidateNtfsFormat,
    .format = FormatNtfs,
    .formatRefusedUnwritten = NtfsFormatRefusedUnwritten,
    .resize = ntfsResize,
    .resizeToLimits = nullptr,
    .sizeLimits = ReservedSizeLimits,
    .makeLimits = nullptr,
    .minimumSectors = nullptr,
    .info = GetNtfsInfo,
    .addOffer = nullptr,
    .readsVolume = NtfsReadsVolume,
    .makeFile = MakeNtfsFile,
    .createFiles = nullptr,
    .makeConvertSource = nullptr,
    .keepFigures = nullptr,
    .finishInterrupted = nullptr,
    .settleInterrupted = nullptr,
    .estimateUsed = EstimateNtfsUsed,
    .retestBadSectors = nullptr,
};
