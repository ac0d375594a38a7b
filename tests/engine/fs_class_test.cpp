// The file-system classes' rows, held against what each operation chose by class before the
// rows existed: for every class byte and every operation, the row's entry (or the refusal of
// a class without one).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/ext2/ext2_class.h"
#include "engine/ext2/ext2vol.h"
#include "engine/ext2/lswap.h"
#include "engine/fat/fat_class.h"
#include "engine/fat/fatformat.h"
#include "engine/fat/kvfat.h"
#include "engine/fs_class.h"
#include "engine/fs_services.h"
#include "engine/hpfs/hpfs_class.h"
#include "engine/hpfs/hpfs_recover.h"
#include "engine/hpfs/hpfs_volume.h"
#include "engine/kvapi.h"
#include "engine/kvfile.h"
#include "engine/kvmove.h"
#include "engine/ntfs/ntfs_class.h"
#include "engine/ntfs/ntfsvol.h"
#include "engine/volume.h"

// This file's names stay its own when test files are compiled together.
namespace fs_class_test {

namespace {

// Each function below is the choice one operation made by class, written out case by case.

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

auto OldSizeLimits(uint8_t c) -> KVRET (*)(KVPARTITION*, uint32_t*, uint32_t*) {
  switch (c) {
    case FS_HPFS: return HpfsSizeLimits;
    case FS_NTFS: case FS_EXT2: return ReservedSizeLimits;
    case FS_LINUX_SWAP: return SwapSizeLimits;
    case FS_UNFORMATTED: return UnformattedSizeLimits;
    default: return nullptr;
  }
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

auto OldProbeSignature(uint8_t c) -> bool (*)(const KVPARTITION*, uint8_t*) {
  return c == FS_LINUX_SWAP ? ProbeSwapSignature : nullptr;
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

// Engine start, after a resize cut short before its commit: FAT's relocation is made good.
auto OldSettleInterrupted(uint8_t c) -> KVRET (*)(KVPARTITION*) {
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
  EXPECT_EQ(EntryOf(c, &FS_CLASS::keepFigures), OldKeepFigures(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::finishInterrupted), OldFinishInterrupted(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::settleInterrupted), OldSettleInterrupted(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::readsVolume), OldReadsVolume(c));
  EXPECT_EQ(EntryOf(c, &FS_CLASS::retestBadSectors), OldRetestBadSectors(c));
  for (const TraitCase& t : kTraitCases)
    EXPECT_EQ(FsClassHas(c, t.trait), In(c, t.classes)) << t.name;
}

TEST(FsClassRows, EveryEntryOfEveryClassByteIsTheOneTheOperationChoseByClass) {
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE("class " + std::to_string(c));
    ExpectRowOfOldChoices(static_cast<uint8_t>(c));
  }
}

TEST(FsClassRowEstimates, EveryClassByteEstimatesAsTheModelDidByClass) {
  // Small, FAT-sized and large volumes, empty and with files; one where no ext2 layout fits.
  const uint32_t kSectors[] = {80, 20000, 1000000, 80000000};
  const uint32_t kFiles[] = {0, 5000};
  for (int c = 0; c < 256; ++c) {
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

TEST(FsClassRowUsage, AnUnformattedPartitionIsAllFree) {
  KVPARTITION record{};
  record.sectorCount = 12345;
  uint32_t freeSectors = 0;
  ASSERT_EQ(FindFsClass(FS_UNFORMATTED)->freeSectors(&record, &freeSectors), KV_OK);
  EXPECT_EQ(freeSectors, 12345u);
}

}  // namespace

}  // namespace fs_class_test
