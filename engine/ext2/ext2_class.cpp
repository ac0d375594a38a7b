// The ext2 and Linux swap classes' rows: what the file-system-neutral code calls for them.
#include "engine/ext2/ext2_class.h"

#include <cstring>

#include "engine/enapi.h"
#include "engine/ext2/ext2vol.h"
#include "engine/ext2/lswap.h"
#include "engine/ext2/lswap_ondisk.h"
#include "engine/fs_class.h"
#include "engine/fs_services.h"
#include "engine/kvcreate.h"
#include "engine/kvmove.h"
#include "engine/kvname.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"

namespace {

constexpr size_t kExt2LabelChars = 16;      // the superblock's volume name
constexpr size_t kExt2ReadLabelBytes = 17;
constexpr size_t kLongLabelBytes = 256;     // what a format takes, at most
constexpr uint32_t kExt2Offer = AVAIL_CHECK | AVAIL_MOVE | AVAIL_RESIZE | AVAIL_FORMAT |
                                AVAIL_LABEL;
constexpr uint32_t kSwapOffer = AVAIL_CHECK | AVAIL_MOVE | AVAIL_RESIZE | AVAIL_FORMAT;
constexpr uint32_t kExt2ResizeCheckShare = 10;
// The swap signature ends the first 4096-byte page: bytes 502-511 of sector 7.
constexpr uint32_t kSwapSignatureSector = LSWAP_SIGNATURE_OFFSET / KV_SECTOR_SIZE;
constexpr size_t kSwapSignatureOffset = LSWAP_SIGNATURE_OFFSET % KV_SECTOR_SIZE;
constexpr size_t kSwapSignatureSize = LSWAP_SIGNATURE_SIZE;
constexpr const char* kSwapSignatures[] = {LSWAP_SIGNATURE_V0, LSWAP_SIGNATURE_V1};
static_assert(kSwapSignatureSector == 7 && kSwapSignatureOffset == 502);

}  // namespace

KVRET ReadExt2Label(KVPARTITION* partition, char* label) {
  char name[kExt2ReadLabelBytes] = {};
  KVRET ret = ext2GetVolumeLabel(partition, name);
  if (ret != KV_OK) return ret;
  ConvertName(NAME_ANSI, label, NAME_BYTES, name, KV_LABEL_SIZE);
  return KV_OK;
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

KVRET CheckExt2(KVPARTITION* partition, VOLUME_BASE*, FS_CHECK_INFO* info, uint32_t, bool) {
  return ext2CheckFs(partition, info);
}

KVRET FormatExt2(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                 VOLUME_BASE**) {
  char bytes[kLongLabelBytes + 1] = {};
  if (label != nullptr) ConvertName(NAME_BYTES, bytes, NAME_ANSI, label, sizeof bytes);
  bytes[kLongLabelBytes] = '\0';
  KVRET ret = ext2Format(partition, label != nullptr ? bytes : nullptr,
                         options & ENOPT_TEST_BAD_SECTORS);
  if (ret != KV_OK) return ret;
  return kvSetPartitionType(partition, MBR_TYPE_LINUX, fsClass);
}

uint64_t EstimateExt2Used(uint32_t sectors, uint32_t fileCount) {
  return ext2EstimateUsedSectors(sectors, 0, fileCount);
}

// A swap area's header page.
uint64_t EstimateLswapUsed(uint32_t, uint32_t) { return 8; }

KVRET CheckLswap(KVPARTITION* partition, VOLUME_BASE*, FS_CHECK_INFO*, uint32_t, bool) {
  return lswapCheckFs(partition, nullptr);
}

KVRET FormatLswap(KVPARTITION* partition, uint8_t fsClass, const char*, uint32_t options,
                  VOLUME_BASE**) {
  KVRET ret = lswapFormat(partition, 0, options & ENOPT_TEST_BAD_SECTORS);
  if (ret != KV_OK) return ret;
  return kvSetPartitionType(partition, MBR_TYPE_LINUX_SWAP, fsClass);
}

extern const FS_CLASS kExt2Class = {
    .fsClass = FS_EXT2,
    .volumeName = "EXT2_VOLUME",
    .traits = FSC_FILE_SYSTEM | FSC_COPY_GROWS | FSC_NEW_SERIAL | FSC_CHECK_FIGURES,
    .offer = kExt2Offer,
    .infoKind = INFO_KIND_EXT2,
    .resizeCheckShare = kExt2ResizeCheckShare,
    .makeVolume = MakeVolumeOf<EXT2_VOLUME>,
    .probeUnsigned = nullptr,
    .probeSignature = nullptr,
    .freeSectors = ext2GetFreeSectors,
    .readLabel = ReadExt2Label,
    .setLabel = SetExt2Label,
    .check = CheckExt2,
    .checkBeforeMove = nullptr,
    .validateFormat = nullptr,
    .format = FormatExt2,
    .formatRefusedUnwritten = FormatRefusedUnwritten,
    .resize = ext2Resize,
    .resizeToLimits = nullptr,
    .sizeLimits = ReservedSizeLimits,
    .makeLimits = nullptr,
    .minimumSectors = nullptr,
    .info = GetExt2Info,
    .addOffer = nullptr,
    .readsVolume = nullptr,
    .makeFile = nullptr,
    .createFiles = nullptr,
    .makeConvertSource = nullptr,
    .keepFigures = nullptr,
    .finishInterrupted = nullptr,
    .settleInterrupted = nullptr,
    .estimateUsed = EstimateExt2Used,
    .retestBadSectors = nullptr,
};

// A swap area is checked around a resize without taking a share of its progress.
bool ProbeSwapSignature(const KVPARTITION* partition, uint8_t* sector) {
  bool found = false;
  if (kvReadPartitionSector(partition, kSwapSignatureSector, sector) == KV_OK) {
    for (const char* signature : kSwapSignatures)
      if (std::memcmp(sector + kSwapSignatureOffset, signature, kSwapSignatureSize) == 0)
        found = true;
  }
  // The new layout made on a machine with larger pages ends its first page the same way.
  for (const uint32_t bytes : LSWAP_PAGE_SIZES) {
    const uint32_t last = bytes / KV_SECTOR_SIZE - 1;
    if (found || last <= kSwapSignatureSector || last >= partition->sectorCount) continue;
    if (kvReadPartitionSector(partition, last, sector) == KV_OK &&
        std::memcmp(sector + kSwapSignatureOffset, LSWAP_SIGNATURE_V1, kSwapSignatureSize) == 0)
      found = true;
  }
  return found;
}

extern const FS_CLASS kLswapClass = {
    .fsClass = FS_LINUX_SWAP,
    .volumeName = "LSWAP_VOLUME",
    .traits = FSC_FILE_SYSTEM | FSC_COPY_GROWS,
    .offer = kSwapOffer,
    .infoKind = INFO_KIND_SWAP,
    .resizeCheckShare = 0,
    .makeVolume = MakeVolumeOf<LSWAP_VOLUME>,
    .probeUnsigned = nullptr,
    .probeSignature = ProbeSwapSignature,
    .freeSectors = lswapGetFreeSectors,
    .readLabel = nullptr,
    .setLabel = nullptr,
    .check = CheckLswap,
    .checkBeforeMove = nullptr,
    .validateFormat = nullptr,
    .format = FormatLswap,
    .formatRefusedUnwritten = FormatRefusedUnwritten,
    .resize = lswapResize,
    .resizeToLimits = nullptr,
    .sizeLimits = SwapSizeLimits,
    .makeLimits = nullptr,
    .minimumSectors = nullptr,
    .info = GetLswapInfo,
    .addOffer = nullptr,
    .readsVolume = nullptr,
    .makeFile = nullptr,
    .createFiles = nullptr,
    .makeConvertSource = nullptr,
    .keepFigures = nullptr,
    .finishInterrupted = nullptr,
    .settleInterrupted = nullptr,
    .estimateUsed = EstimateLswapUsed,
    .retestBadSectors = nullptr,
};
