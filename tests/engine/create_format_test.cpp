// Create, format and resize through the engine API, checked on images with sfdisk, fsck.fat
// and the image bytes: the type byte of a new partition by size, place and neighbours, its
// placement on cylinders, the refusals that leave the image as it was, the removal of a new
// partition whose format failed, the surface test of a format, the type a format keeps, and
// the resize paths (table-only classes, the FAT path and its retries).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/fat/clustsiz.h"
#include "engine/fat/fat_class.h"
#include "engine/fat/fatformat.h"
#include "engine/fat/fatresize.h"
#include "engine/fat/kvfat.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"
#include "engine/mbr_types.h"
#include "fat_images.h"
#include "format_tools.h"
#include "platform/winerror.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace create_format_test {

namespace {

using formattools::ImageSession;
using formattools::kCylinder;
using formattools::kSpt;
using formattools::SfdiskEntries;
constexpr uint32_t C = kCylinder;

// A disk that reaches well beyond cylinder 1024 (16450560 sectors), sparse.
constexpr uint32_t kBigDiskCylinders = 1400;
constexpr uint32_t kBiosCylinders = 1024;
constexpr uint32_t kExtendedCylinder = 1000;
constexpr uint32_t kExtendedCylinders = 300;
constexpr uint32_t kVisibleFatCylinder = 200;

// ---- Type-byte rules ---------------------------------------------------------------------

struct CreateTypeCase {
  const char* name;
  uint8_t fsClass;
  uint32_t sectors;
  bool beyondBios, logical, hidden, allow64K;
  uint8_t type;
};

TEST(CreateTypeByte, FollowsSizePlaceAndAVisibleDosPartition) {
  const CreateTypeCase cases[] = {
      {"FAT below 32768", FS_FAT, 32767, false, false, false, false, 0x01},
      {"FAT at 32768", FS_FAT, 32768, false, false, false, false, 0x04},
      {"FAT 40000", FS_FAT, 40000, false, false, false, false, 0x04},
      {"FAT 40000 hidden", FS_FAT, 40000, false, false, true, false, 0x14},
      {"FAT at 65536", FS_FAT, 65536, false, false, false, false, 0x06},
      {"FAT 100000 hidden", FS_FAT, 100000, false, false, true, false, 0x16},
      {"FAT 100000 beyond", FS_FAT, 100000, true, false, false, false, 0x0E},
      {"FAT 100000 beyond hidden", FS_FAT, 100000, true, false, true, false, 0x1E},
      {"FAT 50000 beyond", FS_FAT, 50000, true, false, false, false, 0x04},
      {"FAT 100000 beyond logical", FS_FAT, 100000, true, true, false, false, 0x06},
      {"FAT32 within", FS_FAT32, 1100000, false, false, false, false, 0x0B},
      {"FAT32 beyond", FS_FAT32, 1100000, true, false, false, false, 0x0C},
      {"FAT32 beyond hidden", FS_FAT32, 1100000, true, false, true, false, 0x1C},
      {"NTFS within", FS_NTFS, 1100000, false, false, false, false, 0x07},
      {"HPFS within", FS_HPFS, 1100000, false, false, false, false, 0x0B},
      {"HPFS beyond", FS_HPFS, 1100000, true, false, false, false, 0x07},
      {"ext2 beyond hidden", FS_EXT2, 1100000, true, false, true, false, 0x17},
      {"unformatted at the FAT cap", FS_UNFORMATTED, 4178367, false, false, false, false, 0x06},
      {"unformatted above the FAT cap", FS_UNFORMATTED, 4178368, false, false, false, false, 0x0B},
      {"unformatted at the 64K cap", FS_UNFORMATTED, 8356159, false, false, false, true, 0x06},
      {"unformatted above the 64K cap", FS_UNFORMATTED, 8356160, false, false, false, true, 0x0B},
      {"unformatted 100000 beyond", FS_UNFORMATTED, 100000, true, false, false, false, 0x0E},
      {"unformatted 5000000 beyond", FS_UNFORMATTED, 5000000, true, false, false, false, 0x0C},
  };
  for (const CreateTypeCase& c : cases)
    EXPECT_EQ(CreateTypeByte(c.fsClass, c.sectors, c.beyondBios, c.logical, c.hidden, c.allow64K),
              c.type)
        << c.name;
}

struct FormatTypeCase {
  const char* name;
  uint8_t fatType;
  uint32_t fsSectors;
  bool beyondBios, logical;
  uint8_t oldType, type;
};

TEST(FormatFatTypeByte, FollowsTheFatTypeAndKeepsHiddenAndLbaTypes) {
  const FormatTypeCase cases[] = {
      {"FAT12", FAT_TYPE_12, 20000, false, false, 0x06, 0x01},
      {"small FAT16", FAT_TYPE_16, 65535, false, false, 0x06, 0x04},
      {"FAT16", FAT_TYPE_16, 65536, false, false, 0x83, 0x06},
      {"FAT16 beyond", FAT_TYPE_16, 100000, true, false, 0x06, 0x0E},
      {"FAT16 beyond, logical", FAT_TYPE_16, 100000, true, true, 0x06, 0x06},
      {"old 0x0E stays", FAT_TYPE_16, 100000, false, false, 0x0E, 0x0E},
      {"old 0x1E stays", FAT_TYPE_16, 100000, false, false, 0x1E, 0x1E},
      {"old 0x0E gives way to FAT12", FAT_TYPE_12, 20000, false, false, 0x0E, 0x01},
      {"hidden FAT16 stays hidden", FAT_TYPE_16, 100000, false, false, 0x16, 0x16},
      {"hidden small FAT16", FAT_TYPE_16, 40000, false, false, 0x14, 0x14},
      {"FAT32", FAT_TYPE_32, 1100000, false, false, 0x06, 0x0B},
      {"FAT32 beyond", FAT_TYPE_32, 1100000, true, false, 0x06, 0x0C},
      {"old 0x0C stays", FAT_TYPE_32, 1100000, false, false, 0x0C, 0x0C},
      {"old 0x1C stays", FAT_TYPE_32, 1100000, false, false, 0x1C, 0x1C},
      {"FAT32 from hidden FAT16", FAT_TYPE_32, 1100000, false, false, 0x16, 0x1B},
  };
  for (const FormatTypeCase& c : cases)
    EXPECT_EQ(FormatFatTypeByte(c.fatType, c.fsSectors, c.beyondBios, c.logical, c.oldType), c.type)
        << c.name;
}

// ---- enCreate on a disk beyond cylinder 1024, as sfdisk -d sees it ------------------------

// Makes what a case needs first: a visible primary FAT partition, an extended partition.
void CreateOrFail(ImageSession& api, uint8_t fsClass, uint32_t first, uint32_t count) {
  KVPARTITION* free = api.FreeHolding(first);
  ASSERT_NE(free, nullptr) << first;
  ASSERT_EQ(enCreate(free, fsClass, nullptr, count, first, 0, NO_LETTER), KV_OK) << api.Log();
}

struct PlacedTypeCase {
  const char* name;
  bool visibleFat;
  bool extended;
  uint8_t fsClass;
  uint32_t firstCylinder;
  uint32_t count;
  uint8_t type;
};

TEST(EnCreate, TypeByteBySizeAndPlaceAsSfdiskShowsIt) {
  const PlacedTypeCase cases[] = {
      {"FAT 40000 below the BIOS limit", false, false, FS_FAT, 1, 40000, 0x04},
      {"FAT 40000 beside a visible FAT", true, false, FS_FAT, 1, 40000, 0x14},
      {"FAT 100000 below the BIOS limit", false, false, FS_FAT, 1, 100000, 0x06},
      {"FAT 100000 beside a visible FAT", true, false, FS_FAT, 1, 100000, 0x16},
      {"FAT 100000 beyond the BIOS limit", false, false, FS_FAT, 1030, 100000, 0x0E},
      {"FAT 50000 beyond the BIOS limit", false, false, FS_FAT, 1030, 50000, 0x04},
      {"FAT32 below the BIOS limit", false, false, FS_FAT32, 1, 1100000, 0x0B},
      {"FAT32 beyond the BIOS limit", false, false, FS_FAT32, 1030, 1100000, 0x0C},
      {"unformatted 20000", false, false, FS_UNFORMATTED, 1, 20000, 0x01},
      {"unformatted 100000 beyond", false, false, FS_UNFORMATTED, 1030, 100000, 0x0E},
      {"unformatted 5000000 within", false, false, FS_UNFORMATTED, 1, 5000000, 0x0B},
      {"unformatted 5000000 beyond", false, false, FS_UNFORMATTED, 1030, 5000000, 0x0C},
      {"extended within", false, false, FS_EXTENDED, 10, 100 * C, 0x05},
      {"extended beyond", false, false, FS_EXTENDED, 1000, 100 * C, 0x0F},
      {"logical FAT beyond", false, true, FS_FAT, 1030, 100000, 0x06},
      {"logical unformatted beyond", false, true, FS_UNFORMATTED, 1030, 100000, 0x06},
      {"logical FAT beside a visible FAT", true, true, FS_FAT, 1030, 100000, 0x06},
  };
  for (const PlacedTypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = dir / "disk.img";
    formattools::MakeDisk(image, uint64_t{kBigDiskCylinders} * C);
    const uint32_t first = c.firstCylinder * C;
    const uint32_t start = c.extended ? first + kSpt : first;
    {
      ImageSession api(image);
      if (c.visibleFat) CreateOrFail(api, FS_FAT, kVisibleFatCylinder * C, 100000);
      if (c.extended)
        CreateOrFail(api, FS_EXTENDED, kExtendedCylinder * C, kExtendedCylinders * C);
      KVPARTITION* free = api.FreeHolding(first);
      ASSERT_NE(free, nullptr);
      ASSERT_EQ(enCreate(free, c.fsClass, "NEW", c.count, first, 0, 'E'), KV_OK) << api.Log();
      KVPARTITION* made = api.At(start);
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(made->fsClass, c.fsClass);
      EXPECT_EQ(made->type, c.type);
    }
    const auto entries = SfdiskEntries(image);
    ASSERT_EQ(entries.count(start), 1u);
    EXPECT_EQ(entries.at(start).type, c.type);
    // On whole cylinders: the partition (or its EPBR) starts on a boundary, ends on one.
    EXPECT_EQ((start + entries.at(start).size) % C, 0u);
    // The visible FAT made first stays visible.
    if (c.visibleFat) {
      EXPECT_EQ(entries.at(kVisibleFatCylinder * C).type, 0x06u);
    }
  }
}

// ---- Placement ----------------------------------------------------------------------------

struct PlacementCase {
  const char* name;
  uint32_t first, count;          // what is asked for
  uint32_t start, size;           // where sfdisk finds the entry
};

TEST(EnCreate, PlacesPartitionsOnCylindersAroundWhatIsThere) {
  // A disk of 40 cylinders with a primary at cylinders 10-14 and an extended partition at
  // 20-39 that holds a logical partition at cylinders 20-24.
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  formattools::MakeDisk(image, 40 * C);
  kvtest::Sfdisk(image, "start=" + std::to_string(10 * C) + ", size=" + std::to_string(5 * C) +
                            ", type=da\nstart=" + std::to_string(20 * C) + ", size=" +
                            std::to_string(20 * C) + ", type=5\nstart=" +
                            std::to_string(20 * C + kSpt) + ", size=" +
                            std::to_string(5 * C - kSpt) + ", type=da\n");
  const PlacementCase cases[] = {
      {"in the first cylinder: one track in", 100, 3 * C - 100, kSpt, 3 * C - kSpt},
      {"to the end of the cylinder of the last sector", 100, 3 * C, kSpt, 4 * C - kSpt},
      {"to the nearest boundary", 2 * C + 100, 3 * C, 2 * C, 4 * C},
      {"the end cut back before a primary", 5 * C, 8 * C, 5 * C, 5 * C},
      {"the start moved past a primary", 10 * C + 100, 6 * C, 15 * C, 2 * C},
      {"logical after a logical", 25 * C + kSpt, 5 * C, 25 * C + kSpt, 5 * C - kSpt},
      {"logical cut at the extended end", 30 * C + kSpt, 20 * C, 30 * C + kSpt, 10 * C - kSpt},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir copy;
    const std::string work = copy / "disk.img";
    ASSERT_TRUE(kvtest::CopySparse(image, work)) << image;
    {
      ImageSession api(work);
      KVPARTITION* free = api.FreeHolding(c.start);
      ASSERT_NE(free, nullptr);
      ASSERT_EQ(enCreate(free, FS_UNFORMATTED, nullptr, c.count, c.first, 0, NO_LETTER), KV_OK)
          << api.Log();
    }
    std::string dump;
    const auto entries = SfdiskEntries(work, &dump);
    ASSERT_EQ(entries.count(c.start), 1u) << dump;
    EXPECT_EQ(entries.at(c.start).size, c.size) << dump;
    std::string verify;
    EXPECT_EQ(kvtest::Run("sfdisk --verify " + kvtest::Quote(work) + " 2>&1", &verify), 0) << verify;
  }
}

// ---- Refusals that leave the image as it was ----------------------------------------------

TEST(EnCreate, ASecondExtendedPartitionIsRefusedAndNothingIsWritten) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  formattools::MakeDisk(image, 12 * C);
  kvtest::Sfdisk(image, "start=" + std::to_string(6 * C) + ", size=" + std::to_string(6 * C) +
                            ", type=5\n");
  const std::string before = kvtest::Sha256(image);
  {
    ImageSession api(image);
    KVPARTITION* free = api.FreeHolding(2 * C);
    ASSERT_NE(free, nullptr);
    EXPECT_EQ(enCreate(free, FS_EXTENDED, nullptr, 3 * C, 2 * C, 0, NO_LETTER), ERR_CREATE_NO_ROOM);
    EXPECT_NE(api.Log().find("enCreate complete (kvRet == 717)"), std::string::npos);
  }
  EXPECT_EQ(kvtest::Sha256(image), before);
}

TEST(EnCreate, OnlyFreeSpaceTakesANewPartition) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  formattools::MakeDisk(image, 8 * C);
  kvtest::Sfdisk(image, "start=" + std::to_string(C) + ", size=" + std::to_string(5 * C) + ", type=da\n");
  const std::string before = kvtest::Sha256(image);
  {
    ImageSession api(image);
    KVPARTITION* taken = api.At(C);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(enCreate(taken, FS_FAT, nullptr, 5 * C, C, 0, NO_LETTER), ERR_CREATE_NOT_FREE_SPACE);
  }
  EXPECT_EQ(kvtest::Sha256(image), before);
}

// ---- A format that fails removes the new partition ----------------------------------------

struct FailedFormatCase {
  const char* name;
  uint8_t fsClass;
  uint32_t count;
  bool logical;
  uint32_t options;
  uint32_t badReadAt, badWriteAt;   // sectors after the new partition's start; 0: none
  KVRET result;                     // 0: any failure
};

TEST(EnCreate, AFailedFormatRemovesTheNewPartitionAndTheTableIsAsBefore) {
  // 30 cylinders: a FAT primary at 1-4 (stays), an extended partition at 10-29 whose first
  // logical partition lies at 10-14; the new partition goes to cylinder 5 (primary) or 15
  // (logical, linked after the first).
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  formattools::MakeDisk(image, 30 * C);
  kvtest::Sfdisk(image, "start=" + std::to_string(C) + ", size=" + std::to_string(4 * C) +
                            ", type=da\nstart=" + std::to_string(10 * C) + ", size=" +
                            std::to_string(20 * C) + ", type=5\nstart=" +
                            std::to_string(10 * C + kSpt) + ", size=" +
                            std::to_string(5 * C - kSpt) + ", type=da\n");
  const FailedFormatCase cases[] = {
      {"a FAT sector that cannot be written", FS_FAT, 4 * C, false, 0, 0, 5, 0},
      {"the surface test finds a bad sector in the system area", FS_FAT, 4 * C, false,
       ENOPT_TEST_BAD_SECTORS, 3, 0, ERR_FAT_BAD_SYSTEM_AREA},
      {"the system area cannot be read back", FS_FAT, 4 * C, false, 0, 3, 0,
       ERR_FAT_BAD_SYSTEM_AREA},
      {"a logical partition whose FAT cannot be written", FS_FAT, 4 * C, true, 0, 0, 5, 0},
      {"too few clusters for FAT32", FS_FAT32, 4 * C, false, 0, 0, 0, ERR_FAT_INVALID_PARAMS},
      {"an NTFS boot area that cannot be written", FS_NTFS, 4 * C, false, 0, 0, 5, 0},
  };
  for (const FailedFormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir copy;
    const std::string work = copy / "disk.img";
    ASSERT_TRUE(kvtest::CopySparse(image, work)) << image;
    std::string before;
    SfdiskEntries(work, &before);
    const uint32_t first = c.logical ? 15 * C + kSpt : 5 * C;
    const uint32_t start = c.logical ? 15 * C + kSpt : 5 * C;
    {
      ImageSession api(work);
      platform::FaultPlan& faults = api.DriverDisk().Faults();
      if (c.badReadAt != 0) faults.badRead[start + c.badReadAt] = platform::kErrorReadFault;
      if (c.badWriteAt != 0) faults.badWrite[start + c.badWriteAt] = platform::kErrorWriteFault;
      KVPARTITION* free = api.FreeHolding(first);
      ASSERT_NE(free, nullptr);
      const KVRET ret = enCreate(free, c.fsClass, "GONE", c.count, first, c.options, NO_LETTER);
      if (c.result != KV_OK) EXPECT_EQ(ret, c.result) << api.Log();
      else EXPECT_NE(ret, KV_OK);
      // The records: no partition there, free space again, the others as they were.
      EXPECT_EQ(api.At(start), nullptr);
      EXPECT_NE(api.FreeHolding(start), nullptr);
      EXPECT_NE(api.At(C), nullptr);
      EXPECT_NE(api.At(10 * C + kSpt), nullptr);
    }
    std::string after;
    SfdiskEntries(work, &after);
    EXPECT_EQ(after, before);
  }
}

// ---- The surface test of a format -----------------------------------------------------------

TEST(EnFormat, TheSurfaceTestMarksTheClustersOfBadSectorsInTheNewFat) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  formattools::MakeDisk(image, 10 * C);
  kvtest::Sfdisk(image, "start=" + std::to_string(C) + ", size=" + std::to_string(4 * C) + ", type=6\n");
  uint32_t badCluster = 0;
  uint32_t fatStart = 0;
  {
    ImageSession api(image);
    KVPARTITION* p = api.At(C);
    ASSERT_NE(p, nullptr);
    // A sector well inside the data area (the system area of 64260 sectors ends below 200).
    const uint32_t bad = 40000;
    api.DriverDisk().Faults().badRead[C + bad] = platform::kErrorReadFault;
    ASSERT_EQ(enFormat(p, FS_FAT, "SURFACE", ENOPT_TEST_BAD_SECTORS), KV_OK) << api.Log();
    api.DriverDisk().Faults().badRead.clear();
    FAT_VOLUME volume(p);
    ASSERT_EQ(volume.Open(), KV_OK);
    const FAT_VARS& v = *volume.Vars();
    ASSERT_EQ(v.fatType, FAT_TYPE_16);
    badCluster = v.SectorToCluster(bad);
    EXPECT_EQ(v.Get(badCluster), FAT_ENTRY_BAD);
    EXPECT_EQ(v.CountBadClusters(), 1u);
    fatStart = v.reservedSectors;
  }
  // Both FAT copies on disk hold 0xFFF7 there; fsck.fat finds the volume clean.
  const uint64_t entry = (uint64_t{C} + fatStart) * formattools::kSector + badCluster * 2;
  const std::vector<uint8_t> bytes = kvtest::ReadFileRange(image, entry, 2);
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(bytes[0] | bytes[1] << 8, 0xFFF7);
  const std::string part = dir / "part.img";
  formattools::ExtractPartition(image, C, 4 * C, part);
  const fatimages::FsckFigures fsck = fatimages::Fsck(part);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
}

// A disk of two cylinders more than its partition, which starts at the second cylinder.
std::string OnePartitionDisk(const kvtest::TempDir& dir, uint32_t cylinders, const char* type) {
  const std::string image = dir / "disk.img";
  formattools::MakeDisk(image, (cylinders + 2) * C);
  kvtest::Sfdisk(image, "start=" + std::to_string(C) + ", size=" + std::to_string(cylinders * C) +
                            ", type=" + type + "\n");
  return image;
}

// A new FAT goes out whole to every copy over whatever the partition held: the entries set by
// the format (the first two, the FAT32 root, a bad cluster far into the FAT) and zeros for the
// rest, the copies equal, the free count that fsck.fat finds.
TEST(EnFormat, EveryFatCopyIsWrittenWholeOverWhatThePartitionHeld) {
  struct Case {
    const char* name;
    uint8_t fsClass;
    uint32_t cylinders;
    const char* type;
    uint32_t badSector;   // partition-relative, in the data area
    uint32_t usedClusters;
  };
  const Case cases[] = {
      {"FAT16", FS_FAT, 4, "6", 40000, 0},
      {"FAT32", FS_FAT32, 70, "b", 1100000, 1},   // the root's cluster is in use
  };
  constexpr size_t S = formattools::kSector;
  constexpr size_t kFilledBytes = 4 * 1024 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = OnePartitionDisk(dir, c.cylinders, c.type);
    {
      // The first megabytes of the partition (its whole system area) hold a fill, not zeros.
      std::FILE* f = std::fopen(image.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      const std::vector<uint8_t> fill(kFilledBytes, 0xA5);
      ASSERT_EQ(std::fseek(f, static_cast<long>(uint64_t{C} * S), SEEK_SET), 0);
      ASSERT_EQ(std::fwrite(fill.data(), 1, fill.size(), f), fill.size());
      std::fclose(f);
    }
    uint32_t reserved = 0, perFat = 0, badCluster = 0, entryBytes = 0;
    {
      ImageSession api(image);
      KVPARTITION* p = api.At(C);
      ASSERT_NE(p, nullptr);
      api.DriverDisk().Faults().badRead[C + c.badSector] = platform::kErrorReadFault;
      ASSERT_EQ(enFormat(p, c.fsClass, "WHOLE", ENOPT_TEST_BAD_SECTORS), KV_OK) << api.Log();
      api.DriverDisk().Faults().badRead.clear();
      FAT_VOLUME volume(p);
      ASSERT_EQ(volume.Open(), KV_OK);
      const FAT_VARS& v = *volume.Vars();
      reserved = v.reservedSectors;
      perFat = v.sectorsPerFat;
      badCluster = v.SectorToCluster(c.badSector);
      entryBytes = v.fatType == FAT_TYPE_32 ? 4 : 2;
      ASSERT_EQ(v.fatCount, 2u);
      if (c.fsClass == FS_FAT32) {
        ASSERT_GT(uint64_t{perFat} * S, 256u * 1024) << "the FAT spans more than one write";
      }
    }
    const uint64_t fatAt = (uint64_t{C} + reserved) * S;
    const std::vector<uint8_t> first = kvtest::ReadFileRange(image, fatAt, size_t{perFat} * S);
    const std::vector<uint8_t> second = kvtest::ReadFileRange(image, fatAt + uint64_t{perFat} * S, size_t{perFat} * S);
    ASSERT_EQ(first.size(), size_t{perFat} * S);
    EXPECT_TRUE(first == second) << "the two copies differ";
    // Past the first two entries and the root, only the bad cluster is not zero.
    const size_t from = (c.fsClass == FS_FAT32 ? 3 : 2) * entryBytes;
    const size_t bad = size_t{badCluster} * entryBytes;
    ASSERT_LT(bad, first.size());
    EXPECT_EQ(first[bad], 0xF7);
    size_t nonZero = 0;
    for (size_t i = from; i < first.size(); ++i)
      if (first[i] != 0 && (i < bad || i >= bad + entryBytes)) ++nonZero;
    EXPECT_EQ(nonZero, 0u);
    const fatimages::FsckFigures fsck =
        fatimages::Fsck(image, uint64_t{C} * S, uint64_t{c.cylinders} * C * S);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
    EXPECT_EQ(fsck.usedClusters, c.usedClusters + 1) << "used and bad, as fsck.fat counts them";
  }
}

// The barriers of a FAT format, by the write and flush logs over a partition that held a FAT
// volume (mkfs.fat's) of the same kind and type.  A power loss may land the writes between two
// barriers in any order, so: the lock's test rewrites what it read; the old boot sector is
// wiped, and the wipe is on the disk before anything of the new volume; the new boot sector
// (what makes the volume recognisable) comes after a barrier behind everything it describes;
// the format ends flushed.  Three barriers and no more when the type stays.
TEST(EnFormat, TheOldBootSectorGoesFirstAndTheNewOneLastWithThreeBarriers) {
  struct Case {
    const char* name;
    uint8_t fsClass;
    uint32_t cylinders;
    const char* type;
    int mkfsType;
  };
  const Case cases[] = {
      {"FAT16", FS_FAT, 5, "6", 16},
      {"FAT32", FS_FAT32, 70, "b", 32},
  };
  constexpr size_t S = formattools::kSector;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = OnePartitionDisk(dir, c.cylinders, c.type);
    ASSERT_EQ(kvtest::Run("mkfs.fat -F " + std::to_string(c.mkfsType) + " -h " + std::to_string(C) +
                          " --offset " + std::to_string(C) + " " + kvtest::Quote(image) + " " +
                          std::to_string(c.cylinders * C / 2) + " > /dev/null 2>&1"),
              0);
    const std::vector<uint8_t> before = kvtest::ReadFileRange(image, 0, (C + 64) * S);
    std::vector<platform::WrittenSector> writes;
    std::vector<uint64_t> flushes;
    uint32_t systemArea = 0;
    {
      ImageSession api(image);
      KVPARTITION* p = api.At(C);
      ASSERT_NE(p, nullptr);
      api.DriverDisk().KeepWriteData(true);
      api.DriverDisk().ClearLogs();
      ASSERT_EQ(enFormat(p, c.fsClass, "NEW", 0), KV_OK) << api.Log();
      writes = api.DriverDisk().WriteLog();
      flushes = api.DriverDisk().FlushLog();
      FAT_VOLUME volume(p);
      ASSERT_EQ(volume.Open(), KV_OK);
      systemArea = volume.Vars()->FirstDataSector();
    }
    // A barrier after write `from` and before write `to`.
    auto barrierBetween = [&](size_t from, size_t to) {
      return std::any_of(flushes.begin(), flushes.end(),
                         [&](uint64_t f) { return f > from && f <= to; });
    };
    auto isWipe = [](const platform::WrittenSector& w) {
      return std::all_of(w.data.begin(), w.data.end(), [](uint8_t b) { return b == WIPE_BYTE; });
    };
    auto isBootSector = [](const platform::WrittenSector& w) {
      return w.data[0] == 0xEB && w.data[510] == 0x55 && w.data[511] == 0xAA;
    };
    size_t wipe = writes.size(), boot = writes.size(), firstNew = writes.size(), lastNew = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
      const platform::WrittenSector& w = writes[i];
      if (wipe == writes.size()) {
        if (w.lba == C && isWipe(w)) {
          wipe = i;
          continue;
        }
        ASSERT_LT(w.lba, C + 64u) << "write " << i;
        EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), before.begin() + w.lba * S))
            << "write " << i << " of sector " << w.lba << " before the wipe changes it";
        continue;
      }
      if (w.lba == C) {
        if (boot == writes.size() && isBootSector(w)) boot = i;
        continue;
      }
      if (boot == writes.size() && w.lba > C && w.lba < C + systemArea) {
        firstNew = std::min(firstNew, i);
        lastNew = i;
      }
    }
    ASSERT_LT(wipe, writes.size()) << "the old boot sector is wiped";
    ASSERT_LT(boot, writes.size()) << "the new boot sector is written";
    ASSERT_LT(firstNew, boot) << "the new FAT and root come before the boot sector";
    EXPECT_TRUE(barrierBetween(wipe, firstNew)) << "the wipe lands before the new FAT and root";
    EXPECT_TRUE(barrierBetween(lastNew, boot)) << "the new boot sector lands after them";
    ASSERT_FALSE(flushes.empty());
    EXPECT_EQ(flushes.back(), writes.size()) << "the format ends flushed";
    EXPECT_EQ(flushes.size(), 3u) << ::testing::PrintToString(flushes);
    const fatimages::FsckFigures fsck =
        fatimages::Fsck(image, uint64_t{C} * S, uint64_t{c.cylinders} * C * S);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  }
}

// A partition whose first sector names no file system (one byte value throughout) has nothing
// to hide: the format leaves that sector until its new boot sector, and asks two barriers
// (before the boot sector, and at its end).
TEST(EnFormat, ABlankFirstSectorIsNotWipedAndTheFormatAsksTwoBarriers) {
  constexpr size_t S = formattools::kSector;
  for (const uint8_t fill : {uint8_t{0x00}, uint8_t{WIPE_BYTE}}) {
    SCOPED_TRACE(static_cast<int>(fill));
    kvtest::TempDir dir;
    const std::string image = OnePartitionDisk(dir, 5, "6");
    {
      std::FILE* f = std::fopen(image.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      const std::vector<uint8_t> sector(S, fill);
      ASSERT_EQ(std::fseek(f, static_cast<long>(uint64_t{C} * S), SEEK_SET), 0);
      ASSERT_EQ(std::fwrite(sector.data(), 1, S, f), S);
      std::fclose(f);
    }
    std::vector<platform::WrittenSector> writes;
    std::vector<uint64_t> flushes;
    {
      ImageSession api(image);
      KVPARTITION* p = api.At(C);
      ASSERT_NE(p, nullptr);
      api.DriverDisk().KeepWriteData(true);
      api.DriverDisk().ClearLogs();
      ASSERT_EQ(enFormat(p, FS_FAT, "NEW", 0), KV_OK) << api.Log();
      writes = api.DriverDisk().WriteLog();
      flushes = api.DriverDisk().FlushLog();
    }
    size_t boot = writes.size();
    for (size_t i = 0; i < writes.size() && boot == writes.size(); ++i)
      if (writes[i].lba == C && writes[i].data[0] == 0xEB && writes[i].data[510] == 0x55) boot = i;
    ASSERT_LT(boot, writes.size()) << "the new boot sector is written";
    EXPECT_EQ(flushes.size(), 2u) << ::testing::PrintToString(flushes);
    ASSERT_FALSE(flushes.empty());
    EXPECT_EQ(flushes.back(), writes.size()) << "the format ends flushed";
    // The last barrier ahead of the boot sector; before it the first sector holds its fill.
    uint64_t barrier = 0;
    for (uint64_t f : flushes)
      if (f <= boot) barrier = f;
    ASSERT_GT(barrier, 1u) << "a barrier behind the new FAT and root";
    for (size_t i = 0; i < barrier; ++i) {
      if (writes[i].lba != C) continue;
      EXPECT_TRUE(std::all_of(writes[i].data.begin(), writes[i].data.end(),
                              [fill](uint8_t b) { return b == fill; }))
          << "write " << i << " changes the first sector before the barrier";
    }
    const fatimages::FsckFigures fsck = fatimages::Fsck(image, uint64_t{C} * S, uint64_t{5} * C * S);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  }
}

// ---- FAT32 layout --------------------------------------------------------------------------

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(EnFormat, Fat32ReservedSectorsRootAndFirstEntries) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  formattools::MakeDisk(image, 80 * C);
  kvtest::Sfdisk(image, "start=" + std::to_string(C) + ", size=" + std::to_string(70 * C) +
                            ", type=b\n");
  constexpr size_t S = formattools::kSector;
  uint32_t reserved = 0;
  {
    ImageSession api(image);
    KVPARTITION* p = api.At(C);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(enFormat(p, FS_FAT32, "BIG", 0), KV_OK) << api.Log();
    FAT_VOLUME volume(p);
    ASSERT_EQ(volume.Open(), KV_OK);
    EXPECT_EQ(volume.Vars()->rootCluster, 2u);
    reserved = volume.Vars()->reservedSectors;
  }
  const std::vector<uint8_t> area = kvtest::ReadFileRange(image, uint64_t{C} * S, (reserved + 1) * S);
  ASSERT_EQ(area.size(), (reserved + 1) * S);
  const auto sector = [&](uint32_t n) {
    return std::vector<uint8_t>(area.begin() + n * S, area.begin() + (n + 1) * S);
  };
  EXPECT_EQ(Le32(area, 1 * S), 0x41615252u) << "FSInfo in sector 1";
  for (uint32_t n = 2; n <= 5; ++n) {
    EXPECT_EQ(area[n * S + 510], 0x55) << n;
    EXPECT_EQ(area[n * S + 511], 0xAA) << n;
  }
  EXPECT_EQ(sector(6), sector(0)) << "the backup boot sector";
  EXPECT_EQ(sector(7), sector(1)) << "the backup FSInfo";
  for (uint32_t n = 8; n < reserved; ++n)
    EXPECT_EQ(sector(n), std::vector<uint8_t>(S, 0)) << n;
  // The FAT: media entry, entry 1 all ones, the root's cluster 2 ends its chain.
  EXPECT_EQ(Le32(area, reserved * S + 0), 0x0FFFFFF8u);
  EXPECT_EQ(Le32(area, reserved * S + 4), 0x0FFFFFFFu);
  EXPECT_GE(Le32(area, reserved * S + 8), 0x0FFFFFF8u);
  // Boot code and the reserved bytes the writer leaves alone are zero, not the wipe's fill.
  EXPECT_EQ(std::count(area.begin() + 0x34, area.begin() + 0x40, 0), 12);
  EXPECT_EQ(std::count(area.begin() + 0x5A, area.begin() + 0x1FC, 0xF6), 0);
}

TEST(EnFormat, AFat32PartitionFormattedAsFat16AsksForARestart) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  formattools::MakeDisk(image, 80 * C);
  kvtest::Sfdisk(image, "start=" + std::to_string(C) + ", size=" + std::to_string(70 * C) +
                            ", type=b\n");
  ImageSession api(image);
  KVPARTITION* p = api.At(C);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(enFormat(p, FS_FAT32, nullptr, 0), KV_OK) << api.Log();
  EXPECT_EQ(api.Log().find("FAT32 became FAT16"), std::string::npos);
  ASSERT_EQ(enFormat(p, FS_FAT, nullptr, 0), KV_OK) << api.Log();
  EXPECT_NE(api.Log().find("FAT32 became FAT16; the system learns of it at the restart"),
            std::string::npos);
  EXPECT_TRUE(kvIsRestartNeeded());
  EXPECT_EQ(p->fsClass, FS_FAT);
}

// ---- The type a format writes ---------------------------------------------------------------

struct FormatKeepsCase {
  const char* name;
  const char* oldType;
  uint8_t fsClass;
  uint8_t type;
};

TEST(EnFormat, KeepsAnLbaOrHiddenTypeOfThePartition) {
  const FormatKeepsCase cases[] = {
      {"LBA FAT16 stays LBA", "e", FS_FAT, 0x0E},
      {"hidden FAT16 stays hidden", "16", FS_FAT, 0x16},
      {"a foreign type becomes FAT16", "83", FS_FAT, 0x06},
      {"LBA FAT32 stays LBA", "c", FS_FAT32, 0x0C},
  };
  for (const FormatKeepsCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = dir / "disk.img";
    formattools::MakeDisk(image, 80 * C);
    kvtest::Sfdisk(image, "start=" + std::to_string(C) + ", size=" + std::to_string(70 * C) +
                              ", type=" + c.oldType + "\n");
    {
      ImageSession api(image);
      KVPARTITION* p = api.At(C);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(enFormat(p, c.fsClass, nullptr, 0), KV_OK) << api.Log();
      EXPECT_EQ(p->type, c.type);
      EXPECT_EQ(p->fsClass, c.fsClass);
      EXPECT_EQ(p->label[0], '\0');
    }
    EXPECT_EQ(SfdiskEntries(image).at(C).type, c.type);
    EXPECT_EQ(formattools::Blkid(image, C).count("LABEL"), 0u) << "no label";
  }
}

// ---- Resize -----------------------------------------------------------------------------------

TEST(EnResize, AnUnformattedPartitionGrowsWithinItsLimitsAndIsRetyped) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  formattools::MakeDisk(image, 10 * C);
  kvtest::Sfdisk(image, "start=" + std::to_string(C) + ", size=" + std::to_string(C) + ", type=1\n");
  {
    ImageSession api(image);
    KVPARTITION* p = api.At(C);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->fsClass, FS_UNFORMATTED);
    PARTITION_LIMITS* raw = nullptr;
    ASSERT_EQ(enGetResizeLimits(p, &raw, 0), KV_OK) << api.Log();
    std::unique_ptr<PARTITION_LIMITS> limits(raw);
    ASSERT_EQ(dynamic_cast<FAT_LIMITS*>(limits.get()), nullptr);
    EXPECT_EQ(limits->MinSize(), C);
    EXPECT_EQ(limits->MaxSize(), 9 * C);
    EXPECT_EQ(limits->SetSize(5 * C), 5 * C);
    ASSERT_EQ(enResize(p, limits.get(), 0), KV_OK) << api.Log();
    EXPECT_EQ(p->sectorCount, 5 * C);
    EXPECT_EQ(p->type, MBR_TYPE_FAT16B);
  }
  const auto entries = SfdiskEntries(image);
  EXPECT_EQ(entries.at(C), (formattools::SfdiskEntry{5 * C, 0x06}));
}

TEST(EnResize, AnExtendedPartitionTakesTheLbaTypeWhenItGrowsBeyondCylinder1024) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  formattools::MakeDisk(image, uint64_t{1100} * C);
  kvtest::Sfdisk(image, "start=" + std::to_string(1000 * C) + ", size=" + std::to_string(10 * C) +
                            ", type=5\n");
  {
    ImageSession api(image);
    KVPARTITION* p = api.At(1000 * C);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->fsClass, FS_EXTENDED);
    PARTITION_LIMITS* raw = nullptr;
    ASSERT_EQ(enGetResizeLimits(p, &raw, 0), KV_OK) << api.Log();
    std::unique_ptr<PARTITION_LIMITS> limits(raw);
    limits->SetSize(50 * C);
    ASSERT_EQ(enResize(p, limits.get(), 0), KV_OK) << api.Log();
  }
  const auto entries = SfdiskEntries(image);
  EXPECT_EQ(entries.at(1000 * C), (formattools::SfdiskEntry{50 * C, 0x0F}));
  static_assert(1000 + 50 > kBiosCylinders);
}

// The FAT path: a FAT volume made by the engine, its limits from the geometry measurement.
class FatResize : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    formattools::MakeDisk(image_, 32 * C);
    kvtest::Sfdisk(image_, "start=" + std::to_string(C) + ", size=" + std::to_string(20 * C) +
                               ", type=6\n");
    api_ = std::make_unique<ImageSession>(image_);
    partition_ = api_->At(C);
    ASSERT_NE(partition_, nullptr);
    ASSERT_EQ(enFormat(partition_, FS_FAT, "RESIZE", 0), KV_OK) << api_->Log();
    PARTITION_LIMITS* raw = nullptr;
    ASSERT_EQ(enGetResizeLimits(partition_, &raw, 0), KV_OK) << api_->Log();
    limits_.reset(dynamic_cast<FAT_LIMITS*>(raw));
    ASSERT_NE(limits_, nullptr) << "FAT gets FAT limits";
  }
  void TearDown() override {
    SetFatResizer(nullptr);
    limits_.reset();
    api_.reset();
  }

  kvtest::TempDir dir_;
  std::string image_;
  std::unique_ptr<ImageSession> api_;
  KVPARTITION* partition_ = nullptr;
  std::unique_ptr<FAT_LIMITS> limits_;
};

// 20 to 30 cylinders needs a larger FAT than the volume has: the data area moves up behind
// the new FAT, and the volume fsck.fat checks has the new size.
TEST_F(FatResize, AGrowBeyondWhatTheFatHoldsGetsALargerFat) {
  partition_->flags |= PART_CONSISTENT;   // past the check, to the resize itself
  limits_->SetSize(30 * C);
  ASSERT_EQ(enResize(partition_, limits_.get(), 0), KV_OK) << api_->Log();
  EXPECT_EQ(partition_->sectorCount, 30 * C);
  api_.reset();
  const auto fsck = fatimages::Fsck(image_, uint64_t{C} * formattools::kSector,
                                    uint64_t{30} * C * formattools::kSector);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  EXPECT_GT(fsck.totalSectors, 29 * C) << fsck.text;
}

// The resizer of the retry cases: the sizes it was asked for, and its answers in turn (no room
// once they run out).
std::vector<uint32_t> gAsked;
std::vector<KVRET> gAnswers;
KVRET ScriptedResizer(FAT_VOLUME* /*volume*/, FAT_LIMITS* limits, uint32_t /*options*/) {
  const size_t call = gAsked.size();
  gAsked.push_back(limits->NewSize());
  return call < gAnswers.size() ? gAnswers[call] : ERR_FAT_NO_FREE_CLUSTER;
}

struct RetryCase {
  const char* name;
  uint32_t target;                   // cylinders
  std::vector<KVRET> answers;
  std::vector<uint32_t> asked;       // cylinders
  KVRET resizeResult;                // what the resizes came to
};

constexpr KVRET kNoRoom = ERR_FAT_NO_FREE_CLUSTER;

TEST_F(FatResize, NoRoomRetriesThroughIntermediateSizesACylinderApart) {
  // The partition has 20 cylinders.
  const std::vector<RetryCase> cases = {
      {"shrinking: three sizes above the target, then it gives up", 10, {}, {10, 11, 12, 13},
       kNoRoom},
      {"shrinking: the second size above goes through, then the target", 10,
       {kNoRoom, kNoRoom, KV_OK, KV_OK}, {10, 11, 12, 10}, KV_OK},
      {"shrinking: only sizes below the present one are tried", 18, {}, {18, 19}, kNoRoom},
      {"shrinking: another failure ends the tries", 10, {kNoRoom, ERR_FAT_BAD_CHAIN_LINK},
       {10, 11}, ERR_FAT_BAD_CHAIN_LINK},
      {"growing: one cylinder more first, then the target", 30, {kNoRoom, KV_OK, KV_OK},
       {30, 21, 30}, KV_OK},
      {"growing: no room for one cylinder more either", 30, {}, {30, 21}, kNoRoom},
      {"room at once: no retries", 10, {KV_OK}, {10}, KV_OK},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    gAsked.clear();
    gAnswers = c.answers;
    SetFatResizer(ScriptedResizer);
    partition_->flags |= PART_CONSISTENT;
    limits_->SetSize(c.target * C);
    ASSERT_EQ(limits_->NewSize(), c.target * C);
    const KVRET ret = enResize(partition_, limits_.get(), 0);
    std::vector<uint32_t> asked;
    for (uint32_t s : gAsked) asked.push_back(s / C);
    EXPECT_EQ(asked, c.asked);
    // After resizes that went through, the check of the volume has its say.
    if (c.resizeResult == KV_OK) EXPECT_NE(ret, kNoRoom);
    else EXPECT_EQ(ret, c.resizeResult);
    EXPECT_EQ(limits_->NewSize(), c.target * C) << "the limits keep the target";
  }
}

}  // namespace

namespace {

// ---- The test driver --------------------------------------------------------------------------

int Kvctl(const std::string& arguments, std::string* out) {
  return kvtest::Run(kvtest::Quote(KVCTL_PATH) + " " + arguments + " 2>/dev/null", out);
}

TEST(KvctlCreate, MkpartFormatAndLimitsDriveTheEngine) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  formattools::MakeDisk(image, 20 * C);
  // The partition of the first table entry is C:, where Windows runs and which it keeps
  // locked; the new one takes the second entry and another letter.
  kvtest::Sfdisk(image, "start=" + std::to_string(15 * C) + ", size=" + std::to_string(4 * C) +
                            ", type=6\n");
  const std::string disk = "--disk " + kvtest::Quote(image) + " ";
  std::string out;
  // A FAT partition of five cylinders from the first track, labelled.
  ASSERT_EQ(Kvctl(disk + "mkpart 0 63 1 " + std::to_string(5 * C - kSpt) + " 63 0 FIRST", &out), 0)
      << out;
  EXPECT_NE(out.find("\"created\":{\"start\":63,\"count\":" + std::to_string(5 * C - kSpt) +
                     ",\"type\":6,\"class\":1}"),
            std::string::npos)
      << out;
  EXPECT_EQ(formattools::Blkid(image, kSpt)["LABEL"], "FIRST");
  // Formatted again as FAT32: too few clusters, refused, the partition stays FAT.
  EXPECT_EQ(Kvctl(disk + "format 0 63 13", &out), 1) << out;
  EXPECT_NE(out.find("\"result\":2026"), std::string::npos) << out;
  // Formatted again with another label.
  ASSERT_EQ(Kvctl(disk + "enFormat 0 63 1 0 SECOND", &out), 0) << out;
  EXPECT_EQ(formattools::Blkid(image, kSpt)["LABEL"], "SECOND");
  // The limits of a FAT partition are FAT limits.
  ASSERT_EQ(Kvctl(disk + "enGetResizeLimits 0 63", &out), 0) << out;
  EXPECT_NE(out.find("\"fatType\":2"), std::string::npos) << out;
  EXPECT_EQ(formattools::SfdiskEntries(image).at(kSpt).type, 0x06u);
}

}  // namespace

}  // namespace create_format_test
