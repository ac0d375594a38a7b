// The file-system classes' rows, held against what each operation chose by class before the
// rows existed: for every class byte and every operation, the row's entry (or the refusal of
// a class without one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/dos_boot.h"
#include "engine/ext2/ext2_class.h"
#include "engine/ext2/ext2_services.h"
#include "engine/ext2/ext2vol.h"
#include "engine/ext2/lswap.h"
#include "engine/fat/fat_class.h"
#include "engine/fat/fatformat.h"
#include "engine/fat/kvfat.h"
#include "engine/fs_class.h"
#include "engine/hpfs/hpfs_class.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_recover.h"
#include "engine/hpfs/hpfs_volume.h"
#include "engine/kvapi.h"
#include "engine/kvfile.h"
#include "engine/kvmove.h"
#include "engine/kvname.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "engine/ntfs/ntfs_class.h"
#include "engine/ntfs/ntfs_services.h"
#include "engine/ntfs/ntfsvol.h"
#include "engine/volume.h"
#include "platform/byteorder.h"
#include "tests/support/classes_since.h"

// This file's names stay its own when test files are compiled together.
namespace fs_class_test {

namespace {

// Each function below is the choice one operation made by class, written out case by case.

bool In4(uint8_t c, uint8_t a, uint8_t b, uint8_t d, uint8_t e);

const char* OldVolumeName(uint8_t c) {   // kvCreateVolume
  switch (c) {
    case FS_UNFORMATTED: return "VOLUME_BASE";
    case FS_FAT: case FS_FAT32: return "FAT_VOLUME";
    case FS_NTFS: return "NTFS_VOLUME";
    case FS_HPFS: return "HPFS_VOLUME";
    case FS_EXT2: return "EXT2_VOLUME";
    case FS_LINUX_SWAP: return "LSWAP_VOLUME";
    default: return nullptr;
  }
}

auto OldMakeVolume(uint8_t c) -> VOLUME_BASE* (*)(KVPARTITION*) {
  switch (c) {
    case FS_UNFORMATTED: return MakeVolumeOf<VOLUME_BASE>;
    case FS_FAT: case FS_FAT32: return MakeVolumeOf<FAT_VOLUME>;
    case FS_NTFS: return MakeVolumeOf<NTFS_VOLUME>;
    case FS_HPFS: return MakeVolumeOf<HPFS_VOLUME>;
    case FS_EXT2: return MakeVolumeOf<EXT2_VOLUME>;
    case FS_LINUX_SWAP: return MakeVolumeOf<LSWAP_VOLUME>;
    default: return nullptr;
  }
}

auto OldFreeSectors(uint8_t c) -> KVRET (*)(KVPARTITION*, uint32_t*) {   // kvGetPartitionUsage
  switch (c) {
    case FS_FAT: case FS_FAT32: return FatGetFreeSectors;
    case FS_NTFS: return ntfsGetFreeSectors;
    case FS_HPFS: return HpfsFreeSectors;
    case FS_EXT2: return ext2GetFreeSectors;
    case FS_LINUX_SWAP: return lswapGetFreeSectors;
    default: return nullptr;   // unformatted: its own count, checked below
  }
}

auto OldReadLabel(uint8_t c) -> KVRET (*)(KVPARTITION*, char*) {   // engine start
  switch (c) {
    case FS_NTFS: return ReadNtfsLabel;
    case FS_EXT2: return ReadExt2Label;
    case FS_FAT: case FS_FAT32: return ReadFatLabel;
    default: return nullptr;
  }
}

auto OldSetLabel(uint8_t c) -> KVRET (*)(KVPARTITION*, const char*) {   // kvSetVolumeLabel
  switch (c) {
    case FS_FAT: case FS_FAT32: return SetFatLabel;
    case FS_NTFS: return SetNtfsLabel;
    case FS_HPFS: return SetHpfsLabel;
    case FS_EXT2: return SetExt2Label;
    default: return nullptr;
  }
}

auto OldCheck(uint8_t c) -> KVRET (*)(KVPARTITION*, VOLUME_BASE*, FS_CHECK_INFO*, uint32_t,
                                      bool) {   // kvCheckFs, enInfoCheck
  switch (c) {
    case FS_FAT: case FS_FAT32: return CheckFat;   // on the operation's FAT_VOLUME
    case FS_HPFS: return CheckHpfs;
    case FS_NTFS: return CheckNtfs;
    case FS_EXT2: return CheckExt2;
    case FS_LINUX_SWAP: return CheckLswap;
    default: return nullptr;
  }
}

auto OldCheckBeforeMove(uint8_t c) -> KVRET (*)(KVPARTITION*) {
  return c == FS_FAT || c == FS_FAT32 ? CheckFatPartition : nullptr;   // the others: check
}

auto OldValidateFormat(uint8_t c) -> KVRET (*)(const KVPARTITION*, uint8_t) {   // enFormat
  switch (c) {
    case FS_FAT: case FS_FAT32: return FatFormatValidate;
    case FS_NTFS: return ValidateNtfsFormat;
    default: return nullptr;
  }
}

auto OldFormat(uint8_t c)
    -> KVRET (*)(KVPARTITION*, uint8_t, const char*, uint32_t, VOLUME_BASE**) {
  switch (c) {
    case FS_FAT: case FS_FAT32: return FormatFat;
    case FS_HPFS: return FormatHpfs;
    case FS_NTFS: return FormatNtfs;
    case FS_EXT2: return FormatExt2;
    case FS_LINUX_SWAP: return FormatLswap;
    default: return nullptr;
  }
}

auto OldFormatRefusedUnwritten(uint8_t c) -> bool (*)(KVRET) {
  switch (c) {
    case FS_NTFS: return NtfsFormatRefusedUnwritten;
    case FS_HPFS: case FS_EXT2: case FS_LINUX_SWAP: return FormatRefusedUnwritten;
    default: return nullptr;
  }
}

auto OldResize(uint8_t c) -> KVRET (*)(KVPARTITION*, uint32_t, uint32_t) {   // kvResize
  switch (c) {
    case FS_UNFORMATTED: return ResizeUnformatted;
    case FS_HPFS: return ResizeHpfs;
    case FS_NTFS: return ntfsResize;
    case FS_EXT2: return ext2Resize;
    case FS_LINUX_SWAP: return lswapResize;
    default: return nullptr;
  }
}

// GetSizeLimits: HPFS, NTFS and ext2 by their rows' reserve (OldReserveOf, and the size test
// below), swap and unformatted partitions by their entries.
auto OldSizeLimits(uint8_t c) -> KVRET (*)(KVPARTITION*, uint32_t*, uint32_t*) {
  switch (c) {
    case FS_LINUX_SWAP: return SwapSizeLimits;
    case FS_UNFORMATTED: return UnformattedSizeLimits;
    default: return nullptr;
  }
}

// The reserve above the used sectors: GetSizeLimits kept at least 500 sectors and at most 2 a
// file for HPFS, at least 2048 for NTFS and ext2; the disk model's plans (VLimits::CalcMinSize)
// at least 500 and at most 2 a file for HPFS, 2048 for NTFS, 8192 for ext2.
struct OldReserve {
  uint32_t floor, perFile, planFloor;
};
OldReserve OldReserveOf(uint8_t c) {
  switch (c) {
    case FS_HPFS: return {500, 2, 500};
    case FS_NTFS: return {2048, 0, 2048};
    case FS_EXT2: return {2048, 0, 8192};
    default: return {0, 0, 0};
  }
}

// The FAT type of FAT_LIMITS and of the batch's FAT adjust by class.
uint8_t OldFatType(uint8_t c) {
  return c == FS_FAT ? FAT_TYPE_16 : c == FS_FAT32 ? FAT_TYPE_32 : 0;
}

// The table reader read label, serial and sector size of these classes' boot sectors; a copy
// wrote its serial into these, and looked for a backup boot sector on FAT32 and NTFS.
bool OldReadsBootSector(uint8_t c) { return In4(c, FS_FAT, FS_FAT32, FS_NTFS, FS_HPFS); }
bool OldPutsSerial(uint8_t c) { return In4(c, FS_FAT, FS_FAT32, FS_NTFS, FS_HPFS); }
bool OldHasBackupBoot(uint8_t c) { return In4(c, FS_FAT, FS_FAT32, FS_NTFS, FS_NTFS); }

// The NAVSYS clean-up looked at primary FAT and FAT32 volumes of the first disk.
auto OldAfterFirstDiskChange(uint8_t c) -> KVRET (*)(KVPARTITION*) {
  return c == FS_FAT || c == FS_FAT32 ? RemoveNavsysOnVolume : nullptr;
}

// The boot references rewrote /etc/fstab and /etc/lilo.conf on ext2 volumes.
auto OldRewriteTextFiles(uint8_t c)
    -> KVRET (*)(KVPARTITION*, const char* const*, uint32_t, const FS_TEXT_REWRITE&) {
  return c == FS_EXT2 ? RewriteExt2TextFiles : nullptr;
}

// enResize and enGetResizeLimits: FAT and FAT32 through FAT_LIMITS.
auto OldResizeToLimits(uint8_t c)
    -> KVRET (*)(KVPARTITION*, VOLUME_BASE*, PARTITION_LIMITS*, uint32_t) {
  return c == FS_FAT || c == FS_FAT32 ? ResizeFatToLimits : nullptr;
}

auto OldMakeLimits(uint8_t c) -> KVRET (*)(KVPARTITION*, bool, PARTITION_LIMITS**) {
  return c == FS_FAT || c == FS_FAT32 ? MakeFatLimits : nullptr;
}

// The partition probe: a first sector without 0xAA55 that still begins a volume.
auto OldProbeUnsigned(uint8_t c) -> bool (*)(const KVPARTITION*, const uint8_t*) {
  switch (c) {
    case FS_FAT: case FS_FAT32: return ProbeUnsignedFat;
    case FS_NTFS: return ProbeUnsignedNtfs;
    case FS_HPFS: return ProbeUnsignedHpfs;
    default: return nullptr;
  }
}

// The table reader's superblock check of the Linux types and signature check of the swap type.
auto OldProbeSignature(uint8_t c) -> KVRET (*)(const KVPARTITION*, uint8_t*, bool*) {
  switch (c) {
    case FS_EXT2: return ProbeExt2Superblock;
    case FS_LINUX_SWAP: return ProbeSwapSignature;
    default: return nullptr;
  }
}

// The demonstration machine writes its files into FAT and FAT32 volumes.
auto OldCreateFiles(uint8_t c) -> KVRET (*)(KVPARTITION*, const FS_NEW_FILE*, uint32_t) {
  return c == FS_FAT || c == FS_FAT32 ? CreateFatFiles : nullptr;
}

// The conversion into HPFS took FAT12/16 volumes only.
auto OldMakeConvertSource(uint8_t c) -> CONVERT_SOURCE* (*)(KVPARTITION*) {
  return c == FS_FAT ? MakeFatConvertSource : nullptr;
}

auto OldInfo(uint8_t c) -> KVRET (*)(KVPARTITION*, PARTITION_INFO*) {   // enInfo
  switch (c) {
    case FS_FAT: case FS_FAT32: return GetFatInfo;
    case FS_HPFS: return GetHpfsInfo;
    case FS_NTFS: return GetNtfsInfo;
    case FS_EXT2: return GetExt2Info;
    case FS_LINUX_SWAP: return GetLswapInfo;
    default: return nullptr;
  }
}

uint8_t OldInfoKind(uint8_t c) {
  switch (c) {
    case FS_FAT: case FS_FAT32: return INFO_KIND_FAT;
    case FS_HPFS: return INFO_KIND_HPFS;
    case FS_NTFS: return INFO_KIND_NTFS;
    case FS_EXT2: return INFO_KIND_EXT2;
    case FS_LINUX_SWAP: return INFO_KIND_SWAP;
    default: return INFO_KIND_NONE;
  }
}

uint32_t OldResizeCheckShare(uint8_t c) {   // enResize
  switch (c) {
    case FS_FAT: case FS_FAT32: return 7;
    case FS_NTFS: case FS_EXT2: return 10;
    case FS_HPFS: return 15;
    default: return 0;
  }
}

// The availability update.
constexpr uint32_t kFileSystemOffer =
    AVAIL_CHECK | AVAIL_MOVE | AVAIL_RESIZE | AVAIL_FORMAT | AVAIL_LABEL;
constexpr uint32_t kSwapOffer = AVAIL_CHECK | AVAIL_MOVE | AVAIL_RESIZE | AVAIL_FORMAT;
constexpr uint32_t kFatOffer = kFileSystemOffer | AVAIL_CLUSTER_SIZE | AVAIL_RETEST;

uint32_t OldOffer(uint8_t c) {
  switch (c) {
    case FS_FAT: case FS_FAT32: return kFatOffer;
    case FS_NTFS: case FS_HPFS: case FS_EXT2: return kFileSystemOffer;
    case FS_LINUX_SWAP: return kSwapOffer;
    default: return 0;
  }
}

auto OldAddOffer(uint8_t c) -> bool (*)(const KVPARTITION*, uint32_t*) {
  return c == FS_FAT || c == FS_FAT32 ? AddFatBits : nullptr;
}

auto OldMinimumSectors(uint8_t c) -> KVRET (*)(KVPARTITION*, uint32_t*) {
  return c == FS_FAT || c == FS_FAT32 ? FatGetMinimumSectors : nullptr;
}

auto OldKeepFigures(uint8_t c) -> void (*)(bool) {
  return c == FS_FAT || c == FS_FAT32 ? FatKeepUsageCounts : nullptr;
}

auto OldReadsVolume(uint8_t c) -> bool (*)(const KVPARTITION*) {   // the availability
  return c == FS_NTFS ? NtfsReadsVolume : nullptr;
}

auto OldRetestBadSectors(uint8_t c) -> KVRET (*)(KVPARTITION*) {   // enRetestBadSectors
  return c == FS_FAT || c == FS_FAT32 ? RetestFatBadSectors : nullptr;
}

auto OldFinishInterrupted(uint8_t c) -> void (*)() {   // engine start
  return c == FS_HPFS ? hpfsFinishInterruptedAll : nullptr;
}

bool In4(uint8_t c, uint8_t a, uint8_t b, uint8_t d, uint8_t e) {
  return c == a || c == b || c == d || c == e;
}

// Engine start, after a resize cut short before its commit: FAT's relocation is made good.
auto OldSettleInterrupted(uint8_t c) -> KVRET (*)(KVPARTITION*) {
  if (c == FS_NTFS) return NtfsSettleInterrupted;
  if (c == FS_HPFS) return HpfsSettleInterrupted;
  return c == FS_FAT || c == FS_FAT32 ? FatSettleInterrupted : nullptr;
}

// The disk model's estimate of what a fresh volume takes (VFileSystem::Init and Resize).
bool OldEstimateUsed(uint8_t c, uint32_t sectors, uint32_t files, uint64_t* used) {
  switch (c) {
    case FS_NTFS: *used = ntfsEstimateUsedSectors(sectors, 0, files); return true;
    case FS_HPFS: *used = hpfsEstimateUsedSectors(sectors, files); return true;
    case FS_EXT2: *used = ext2EstimateUsedSectors(sectors, 0, files); return true;
    case FS_LINUX_SWAP: *used = 8; return true;
    default: return false;
  }
}

bool In(uint8_t c, std::initializer_list<uint8_t> set) {
  for (uint8_t s : set)
    if (s == c) return true;
  return false;
}

// The class sets the operations chose by.
struct TraitCase {
  const char* name;
  uint32_t trait;
  std::initializer_list<uint8_t> classes;
};

const TraitCase kTraitCases[] = {
    // Usage at start and after a move, checks around moves and resizes.
    {"file system", FSC_FILE_SYSTEM,
     {FS_HPFS, FS_FAT, FS_FAT32, FS_NTFS, FS_EXT2, FS_LINUX_SWAP}},
    // (The extended partition grows too, by its table entry.)
    {"copy grows", FSC_COPY_GROWS,
     {FS_FAT, FS_FAT32, FS_NTFS, FS_EXT2, FS_LINUX_SWAP, FS_UNFORMATTED}},
    {"boot geometry", FSC_BOOT_GEOMETRY, {FS_FAT, FS_FAT32, FS_NTFS, FS_HPFS}},
    {"new serial", FSC_NEW_SERIAL, {FS_FAT, FS_FAT32, FS_HPFS, FS_EXT2, FS_NTFS}},
    {"check figures", FSC_CHECK_FIGURES, {FS_HPFS, FS_NTFS, FS_EXT2}},
    {"format keeps label", FSC_FORMAT_KEEPS_LABEL, {FS_FAT, FS_FAT32}},
    // enCreate: a visible primary FAT, FAT32 or HPFS partition makes a new primary one hidden;
    // FAT, FAT32 and NTFS took their own type bytes at once, the others FAT32's.
    {"DOS primary", FSC_DOS_PRIMARY, {FS_FAT, FS_FAT32, FS_HPFS}},
    {"created typed", FSC_CREATE_TYPED, {FS_FAT, FS_FAT32, FS_NTFS}},
    // The boot references: BOOT.INI on FAT, FAT32 and NTFS, the Linux files on ext2.
    {"BOOT.INI", FSC_BOOT_INI, {FS_FAT, FS_FAT32, FS_NTFS}},
    {"Linux files", FSC_LINUX_FILES, {FS_EXT2}},
    // The availability and enSetActive: swap is never active; an unreadable HPFS volume moves.
    {"never active", FSC_NEVER_ACTIVE, {FS_LINUX_SWAP}},
    {"moves unreadable", FSC_MOVES_UNREADABLE, {FS_HPFS}},
    // osSupportsPartitionType: the IFS type is read by OS/2 when it holds HPFS.
    {"OS/2 IFS", FSC_OS2_IFS, {FS_HPFS}},
    // kvCheckUnformatted: an ext2 superblock under any type is a formatted volume.
    {"signature under any type", FSC_SIGNATURE_ANY_TYPE, {FS_EXT2}},
};

const std::initializer_list<uint8_t> kUnderstood = {
    FS_FAT, FS_NTFS, FS_HPFS, FS_EXT2, FS_LINUX_SWAP, FS_FAT32, FS_UNFORMATTED};

// The row's entry, or null for a class without a row.
template <class Entry>
Entry EntryOf(uint8_t c, Entry FS_CLASS::*entry) {
  const FS_CLASS* row = FindFsClass(c);
  return row != nullptr ? row->*entry : Entry{};
}

void ExpectRowOfOldChoices(uint8_t c) {
  EXPECT_EQ(FindFsClass(c) != nullptr, In(c, kUnderstood));
  const char* name = EntryOf(c, &FS_CLASS::volumeName);
  EXPECT_EQ(name == nullptr ? std::string() : std::string(name),
            OldVolumeName(c) == nullptr ? std::string() : std::string(OldVolumeName(c)));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::makeVolume), OldMakeVolume(c));
  if (c != FS_UNFORMATTED) { EXPECT_EQ(EntryOf(c, &FS_CLASS::freeSectors), OldFreeSectors(c)); }
  EXPECT_EQ(EntryOf(c, &FS_CLASS::readLabel), OldReadLabel(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::setLabel), OldSetLabel(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::check), OldCheck(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::checkBeforeMove), OldCheckBeforeMove(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::validateFormat), OldValidateFormat(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::format), OldFormat(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::formatRefusedUnwritten), OldFormatRefusedUnwritten(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::resize), OldResize(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::sizeLimits), OldSizeLimits(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::resizeToLimits), OldResizeToLimits(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::makeLimits), OldMakeLimits(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::probeUnsigned), OldProbeUnsigned(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::probeSignature), OldProbeSignature(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::createFiles), OldCreateFiles(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::makeConvertSource), OldMakeConvertSource(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::info), OldInfo(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::infoKind), OldInfoKind(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::resizeCheckShare), OldResizeCheckShare(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::offer), OldOffer(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::addOffer), OldAddOffer(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::minimumSectors), OldMinimumSectors(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::resizeRefusal) != nullptr, c == FS_EXT2);
  EXPECT_EQ(EntryOf(c, &FS_CLASS::keepFigures), OldKeepFigures(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::finishInterrupted), OldFinishInterrupted(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::settleInterrupted), OldSettleInterrupted(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::readsVolume), OldReadsVolume(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::retestBadSectors), OldRetestBadSectors(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::fatType), OldFatType(c));
  EXPECT_EQ(FatTypeOfFsClass(c), OldFatType(c));
  const OldReserve reserve = OldReserveOf(c);
  EXPECT_EQ(EntryOf(c, &FS_CLASS::reserveFloor), reserve.floor);
  EXPECT_EQ(EntryOf(c, &FS_CLASS::reservePerFile), reserve.perFile);
  EXPECT_EQ(EntryOf(c, &FS_CLASS::planReserveFloor), reserve.planFloor);
  EXPECT_EQ(EntryOf(c, &FS_CLASS::takeBootSector) != nullptr, OldReadsBootSector(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::claimsBootSector) != nullptr, c == FS_NTFS);
  EXPECT_EQ(EntryOf(c, &FS_CLASS::putSerial) != nullptr, OldPutsSerial(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::backupBootSector) != nullptr, OldHasBackupBoot(c));
  // enConvert's work other than a change of FAT type: the conversion into HPFS.
  EXPECT_EQ(EntryOf(c, &FS_CLASS::convertInto) != nullptr, c == FS_HPFS);
  EXPECT_EQ(EntryOf(c, &FS_CLASS::afterFirstDiskChange), OldAfterFirstDiskChange(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::rewriteTextFiles), OldRewriteTextFiles(c));
  for (const TraitCase& t : kTraitCases)
    EXPECT_EQ(FsClassHas(c, t.trait), In(c, t.classes)) << t.name;
}

TEST(FsClassRows, EveryEntryOfEveryClassByteIsTheOneTheOperationChoseByClass) {
  for (int c = 0; c < 256; ++c) {
    if (kvtest::IsClassSince(static_cast<uint8_t>(c))) continue;
    SCOPED_TRACE("class " + std::to_string(c));
    ExpectRowOfOldChoices(static_cast<uint8_t>(c));
  }
}

TEST(FsClassRowEstimates, EveryClassByteEstimatesAsTheModelDidByClass) {
  // Small, FAT-sized and large volumes, empty and with files; one where no ext2 layout fits.
  const uint32_t kSectors[] = {80, 20000, 1000000, 80000000};
  const uint32_t kFiles[] = {0, 5000};
  for (int c = 0; c < 256; ++c) {
    if (kvtest::IsClassSince(static_cast<uint8_t>(c))) continue;
    for (uint32_t sectors : kSectors) {
      for (uint32_t files : kFiles) {
        SCOPED_TRACE("class " + std::to_string(c) + ", " + std::to_string(sectors) +
                     " sectors, " + std::to_string(files) + " files");
        uint64_t expected = 0, got = 0;
        const bool old = OldEstimateUsed(static_cast<uint8_t>(c), sectors, files, &expected);
        const KVRET ret = enEstimateUsedSectors(static_cast<uint8_t>(c), sectors, files, &got);
        EXPECT_EQ(ret, old ? KV_OK : ERR_NOT_SUPPORTED_FOR_FS);
        if (old) {
          EXPECT_EQ(got, expected);
        }
      }
    }
  }
}

TEST(FsClassRowFiles, FilesAreOpenedThroughTheEngineOnFat1216AndNtfsOnly) {
  for (int c = 0; c < 256; ++c) {
    if (kvtest::IsClassSince(static_cast<uint8_t>(c))) continue;
    FILE_BASE* (*make)() = EntryOf(static_cast<uint8_t>(c), &FS_CLASS::makeFile);
    if (c != FS_FAT && c != FS_NTFS) {
      EXPECT_EQ(make, nullptr) << c;
      continue;
    }
    ASSERT_NE(make, nullptr) << c;
    std::unique_ptr<FILE_BASE> file(make());
    if (c == FS_FAT) { EXPECT_NE(dynamic_cast<KVFAT_FILE*>(file.get()), nullptr); }
    if (c == FS_NTFS) { EXPECT_NE(dynamic_cast<KVNTFS_FILE*>(file.get()), nullptr); }
  }
}

// Room for new classes: a class above 16 is the number of its own type byte, which no other
// partition can take (a byte above 0x10 that no rule names has itself as class), and the disk
// model shows every class of a row as its own type.
TEST(FsClassRows, AClassAbove16IsTheNumberOfATypeByteThatNamesIt) {
  for (int c = MBR_TYPE_LOW_RANGE_END + 1; c < 256; ++c) {
    if (FindFsClass(static_cast<uint8_t>(c)) == nullptr) continue;
    bool named = false;
    for (uint8_t signature : {uint8_t{0}, static_cast<uint8_t>(c)}) {
      FS_PROBE probe{};
      probe.bootSignature = true;
      probe.signatureClass = signature;
      named = named || FsClassOfType(static_cast<uint8_t>(c), probe) == c;
    }
    EXPECT_TRUE(named) << "class " << c;
  }
}

// FAT_LIMITS and the batch's FAT adjust name the class of a FAT type by the rows.
TEST(FsClassFatTypes, EachFatTypeNamesItsClass) {
  EXPECT_EQ(FsClassOfFatType(FAT_TYPE_16), FS_FAT);
  EXPECT_EQ(FsClassOfFatType(FAT_TYPE_32), FS_FAT32);
  EXPECT_EQ(FsClassOfFatType(FAT_TYPE_12), 0);
  EXPECT_EQ(FsClassOfFatType(0), 0);
}

// ---- GetSizeLimits against the rules it kept by class --------------------------------------

uint32_t OldAlignUp(const KVPARTITION& r, uint32_t value) {
  return AlignToUnit(r.firstAlignedSize, r.cylinderSize, value, ALIGN_UP);
}
uint32_t OldMinimumWithReserve(const KVPARTITION& r, uint32_t reserve) {
  const uint64_t minimum = std::min<uint64_t>(uint64_t{r.usedSectors} + reserve, r.sectorCount);
  return std::min(OldAlignUp(r, static_cast<uint32_t>(minimum)), r.sectorCount);
}
// HpfsSizeLimits and ReservedSizeLimits as they were.
uint32_t OldLowWithReserve(uint8_t c, const KVPARTITION& r) {
  const uint32_t reserve = r.usedSectors / 16;
  if (c == FS_HPFS) {
    uint64_t extra = std::min<uint64_t>(reserve, r.freeSectors);
    extra = std::min<uint64_t>(extra, uint64_t{2} * r.fileCount);
    extra = std::max<uint64_t>(extra, 500);
    return OldMinimumWithReserve(r, static_cast<uint32_t>(extra));
  }
  return OldMinimumWithReserve(r, std::max(std::min(reserve, r.freeSectors), 2048u));
}
// The disk model's plans: the headroom of VLimits::CalcMinSize before its rounding.
uint32_t OldPlanReserve(uint8_t c, uint32_t used, uint32_t free, uint32_t files) {
  uint32_t headroom = std::min(used / 16, free);
  if (c == FS_HPFS) headroom = std::min<uint64_t>(headroom, uint64_t{2} * files);
  const uint32_t floor = c == FS_HPFS ? 500 : c == FS_NTFS ? 2048 : 8192;
  return std::max(headroom, floor);
}

TEST(FsClassRowSizes, TheReserveOfEveryClassIsTheOneTheSizeRulesKeptByClass) {
  KVDISK disk{};
  disk.usableSectors = 0xFFFFFFFFu;
  const uint32_t kUsed[] = {0, 100, 7999, 8000, 32000, 33000, 1000000, 50000000};
  const uint32_t kFree[] = {0, 1, 600, 3000, 100000, 70000000};
  const uint32_t kFiles[] = {1, 100, 250, 400000};
  for (int c = 0; c < 256; ++c) {
    if (kvtest::IsClassSince(static_cast<uint8_t>(c))) continue;
    const uint8_t fsClass = static_cast<uint8_t>(c);
    const bool reserved = fsClass == FS_HPFS || fsClass == FS_NTFS || fsClass == FS_EXT2;
    for (uint32_t used : kUsed) {
      for (uint32_t free : kFree) {
        for (uint32_t files : kFiles) {
          SCOPED_TRACE("class " + std::to_string(c) + ", used " + std::to_string(used) +
                       ", free " + std::to_string(free) + ", files " + std::to_string(files));
          const uint32_t plan = enReserveSectors(fsClass, used, free, files, true);
          EXPECT_EQ(plan, reserved ? OldPlanReserve(fsClass, used, free, files) : 0u);
          if (!reserved) continue;
          KVPARTITION r{};
          r.disk = &disk;
          r.fsClass = fsClass;
          r.usedSectors = used;
          r.freeSectors = free;
          r.fileCount = files;
          r.sectorCount = used + free;
          r.cylinderSize = 16065;
          r.firstAlignedSize = 16002;
          r.room = r.sectorCount + 16065;
          uint32_t low = 0, high = 0;
          ASSERT_EQ(GetSizeLimits(&r, &low, &high), KV_OK);
          EXPECT_EQ(low, OldLowWithReserve(fsClass, r));
          EXPECT_EQ(high, r.room);
        }
      }
    }
  }
}

// ---- The boot sector read by the table reader, by class ----------------------------------------

// What the table reader took from a signed first sector by class, as it was written out there.
void OldTakeBootSector(uint8_t fsClass, uint8_t type, const uint8_t* sector, KVPARTITION* r) {
  const bool fat32Type = type == 0x0B || type == 0x0C || type == 0x1B || type == 0x1C;
  const auto label = [&](size_t at) {
    char oem[12] = {};
    size_t length = 11;
    while (length > 0 && (sector[at + length - 1] == ' ' || sector[at + length - 1] == 0)) --length;
    std::memcpy(oem, sector + at, length);
    ConvertName(NAME_ANSI, r->label, NAME_OEM, oem, KV_LABEL_SIZE);
    r->label[KV_LABEL_SIZE - 1] = '\0';
  };
  if (fsClass == FS_NTFS) {
    r->serial = GetLe32(sector + 0x48);
  } else if (fat32Type) {
    label(0x47);
    r->serial = GetLe32(sector + 0x43);
  } else if (sector[0x26] == 0x29 || sector[0x26] == 0x28) {
    label(0x2B);
    r->serial = GetLe32(sector + 0x27);
  }
  if (fsClass == FS_FAT || fsClass == FS_FAT32 || fsClass == FS_NTFS) {
    const uint16_t bytes = GetLe16(sector + 0x0B);
    r->bytesPerSector = bytes;
    r->sectorsPerFsSector = static_cast<int16_t>(bytes % 512 == 0 ? bytes / 512 : 0);
  }
}

std::vector<uint8_t> BootSectorOf(uint8_t extSignature, uint16_t bytesPerSector) {
  std::vector<uint8_t> s(512, 0);
  for (size_t i = 0; i < 512; ++i) s[i] = static_cast<uint8_t>(0x30 + i % 40);   // letters, digits
  PutLe16(s.data() + 0x0B, bytesPerSector);
  s[0x26] = extSignature;
  std::memcpy(s.data() + 0x2B, "DOS LABEL  ", 11);
  std::memcpy(s.data() + 0x47, "BIG LABEL  ", 11);
  PutLe16(s.data() + 510, 0xAA55);
  return s;
}

TEST(FsClassRowBootSectors, EveryClassReadsTheBootSectorAsTheTableReaderDidByClass) {
  struct Typed {
    uint8_t fsClass, type;
  };
  // Each class the boot sector of a FAT, FAT32 or IFS type gives (the others' boot sectors
  // are never read: their types have no boot-sector probe).
  const Typed kTyped[] = {{FS_FAT, 0x06},   {FS_FAT, 0x11},  {FS_FAT32, 0x0B}, {FS_FAT32, 0x1C},
                          {FS_NTFS, 0x07},  {FS_NTFS, 0x06}, {FS_HPFS, 0x07},  {FS_HPFS, 0x17}};
  const uint8_t kExtSignatures[] = {0x29, 0x28, 0x00, 0x80};
  const uint16_t kSectorSizes[] = {512, 1024, 4096, 600, 0};
  for (const Typed& t : kTyped) {
    for (uint8_t ext : kExtSignatures) {
      for (uint16_t bytes : kSectorSizes) {
        SCOPED_TRACE("class " + std::to_string(t.fsClass) + " type " + std::to_string(t.type) +
                     " signature " + std::to_string(ext) + " bytes " + std::to_string(bytes));
        const std::vector<uint8_t> sector = BootSectorOf(ext, bytes);
        KVPARTITION expected{}, got{};
        expected.fsClass = got.fsClass = t.fsClass;
        expected.type = got.type = t.type;
        expected.bytesPerSector = got.bytesPerSector = 512;
        expected.sectorsPerFsSector = got.sectorsPerFsSector = 1;
        OldTakeBootSector(t.fsClass, t.type, sector.data(), &expected);
        const FS_CLASS* row = FindFsClass(t.fsClass);
        if (row != nullptr && row->takeBootSector != nullptr) row->takeBootSector(&got, sector.data());
        EXPECT_STREQ(got.label, expected.label);
        EXPECT_EQ(got.serial, expected.serial);
        EXPECT_EQ(got.bytesPerSector, expected.bytesPerSector);
        EXPECT_EQ(got.sectorsPerFsSector, expected.sectorsPerFsSector);
      }
    }
  }
}

// Only a boot sector named "NTFS    " with both FAT sector counts zero was taken for NTFS.
TEST(FsClassRowBootSectors, OnlyNtfsClaimsABootSectorAndOnlyWithItsNameAndNoFatCounts) {
  struct Case {
    const char* oem;
    uint16_t small;
    uint32_t large;
    uint8_t claimed;
  };
  const Case kCases[] = {{"NTFS    ", 0, 0, FS_NTFS},   {"NTFS    ", 1, 0, 0},
                         {"NTFS    ", 0, 70000, 0},     {"MSDOS5.0", 0, 0, 0},
                         {"NTFS\0\0\0\0", 0, 0, 0},     {"ntfs    ", 0, 0, 0}};
  for (const Case& c : kCases) {
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data() + 3, c.oem, 8);
    PutLe16(sector.data() + 0x13, c.small);
    PutLe32(sector.data() + 0x20, c.large);
    EXPECT_EQ(FsClassClaimingBootSector(sector.data()), c.claimed) << c.oem << " " << c.small;
  }
}

TEST(FsClassRowUsage, AnUnformattedPartitionIsAllFree) {
  KVPARTITION record{};
  record.sectorCount = 12345;
  uint32_t freeSectors = 0;
  ASSERT_EQ(FindFsClass(FS_UNFORMATTED)->freeSectors(&record, &freeSectors), KV_OK);
  EXPECT_EQ(freeSectors, 12345u);
}

}  // namespace

}  // namespace fs_class_test
