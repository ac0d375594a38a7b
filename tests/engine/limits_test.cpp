// Size limits: the modes and the cylinder grid of PARTITION_LIMITS, and the FAT_LIMITS rules
// that keep size, cluster size, FAT type and root entries consistent (cluster sizes per type,
// the order they are tried in, root sizes, the 64K-cluster preference).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/fat/kvfat.h"
#include "engine/kvlimits.h"
#include "engine/kvpart.h"
#include "engine/kvpref.h"
#include "engine/uibridge.h"

// This file's names stay its own when test files are compiled together.
namespace limits_test {

namespace {

// Table-driven checks run two limit classes on invented partition records, with no disk involved.
// Each row gives the inputs of one call sequence and the size, start, cluster size or type
// expected afterwards. The partition tests call Init on PARTITION_LIMITS directly, and then set a
// start range and mode where needed. The FAT tests describe a volume in a Volume, and the Limits
// wrapper installs the 64K preference, builds the record and runs Init before the test body sees
// the object. Nearly all FAT numbers trace back to the ranges in StandardTables, so a changed
// range there shifts expectations in many tests.
constexpr uint32_t KB = 1024;

// A record at `first` on a grid of `cylinder` sectors, with `room` sectors up to the next
// partition.
KVPARTITION Record(uint32_t first, uint32_t cylinder, uint32_t room, uint8_t fsClass = FS_FAT) {
  KVPARTITION r{};
  r.firstSector = first;
  r.sectorCount = 0;
  r.cylinderSize = cylinder;
  // The distance from the start to the next cylinder boundary, never 0 when there is a grid: start
  // 1000 on a grid of 100 gives 100, and on a grid of 96 gives 96 - 40 = 56. A zero cylinder means
  // no geometry and must skip the modulo.
  r.firstAlignedSize = cylinder != 0 ? cylinder - first % cylinder : 0;
  r.room = room;
  r.fsClass = fsClass;
  return r;
}

// ---- PARTITION_LIMITS ----------------------------------------------------------------------

// Start 1000 on a grid of 100 (every size a multiple of 100), 300 free before, 700 after:
// the start ranges over [700, 1700] and the end is 6000.
struct ModeCase {
  const char* name;
  int32_t mode;
  uint32_t request;
  uint32_t size;
  uint32_t start;
  // The range expected after the mode is set, not the one given to Init. Keeping the end turns
  // 2000..9000 into 4300..5300, because the start can only move between 700 and 1700 while the end
  // stays at 6000.
  uint32_t minSize;
  uint32_t maxSize;
};

constexpr ModeCase kModeCases[] = {
    {"keep start", LIMITS_MODE_KEEP_START, 7000, 7000, 1000, 2000, 9000},
    {"keep start, above the maximum", LIMITS_MODE_KEEP_START, 9500, 9000, 1000, 2000, 9000},
    {"keep start, below the minimum", LIMITS_MODE_KEEP_START, 1000, 2000, 1000, 2000, 9000},
    {"keep end", LIMITS_MODE_KEEP_END, 4500, 4500, 1500, 4300, 5300},
    {"keep end, above the room before", LIMITS_MODE_KEEP_END, 9000, 5300, 700, 4300, 5300},
    {"keep end, below the room after", LIMITS_MODE_KEEP_END, 100, 4300, 1700, 4300, 5300},
    {"free", LIMITS_MODE_FREE, 8000, 8000, 1000, 2000, 9000},
};

TEST(PartitionLimits, EachModePlacesTheNewSizeAndStart) {
  for (const ModeCase& c : kModeCases) {
    SCOPED_TRACE(c.name);
    KVPARTITION record = Record(1000, 100, 100000);
    PARTITION_LIMITS limits;
    limits.Init(&record, 2000, 9000, 5000);
    // The arguments are distances from the present start, not sector numbers: 1000 - 300 = 700 and
    // 1000 + 700 = 1700. The call comes before KeepEnd, whose size range is derived from them.
    limits.SetStartRange(300, 700);
    // Keeping the start needs no call, since the rows with that mode expect it straight after
    // Init.
    if (c.mode == LIMITS_MODE_KEEP_END) limits.KeepEnd();
    if (c.mode == LIMITS_MODE_FREE) limits.FreeMode();
    EXPECT_EQ(limits.Mode(), c.mode);
    EXPECT_EQ(limits.MinSize(), c.minSize);
    EXPECT_EQ(limits.MaxSize(), c.maxSize);
    EXPECT_EQ(limits.SetSize(c.request), c.size);
    EXPECT_EQ(limits.NewSize(), c.size);
    EXPECT_EQ(limits.NewStart(), c.start);
    // End() is the present end, 1000 + 5000, and does not follow the new size: the first row sets
    // 7000 sectors from 1000 and still expects 6000.
    EXPECT_EQ(limits.End(), 6000u);
  }
}

struct GridCase {
  const char* name;
  uint32_t cylinder;
  // Here the range is an input to Init, and its ends may lie off the grid. The sizes then stop at
  // the outermost boundaries inside it: 2050..8960 gives 2100 and 8900 on the grid of 100.
  uint32_t minSize, maxSize;
  uint32_t request;
  uint32_t size;
};

// Start 1000: with a cylinder of 100 every multiple of 100 ends on a boundary.
constexpr GridCase kGridCases[] = {
    {"below the middle goes down", 100, 2050, 8960, 5049, 5000},
    {"the middle goes up", 100, 2050, 8960, 5050, 5100},
    {"above the maximum stays inside the range", 100, 2050, 8960, 9999, 8900},
    {"below the minimum stays inside the range", 100, 2050, 8960, 10, 2100},
    {"a range without a boundary keeps the size", 100, 2010, 2090, 2050, 2050},
    {"a record without geometry keeps the size", 0, 2050, 8960, 5049, 5049},
    {"a grid that does not start at zero", 96, 2000, 9000, 4990, 4952},
};

// A request is clamped to the range and then rounded to the nearer boundary, with a tie going up.
// On the grid of 96 the boundaries around 4990 are 4952 and 5048, at distances 38 and 58, so 4952
// wins.
TEST(PartitionLimits, SizesGoToTheNearestCylinderBoundaryInsideTheRange) {
  for (const GridCase& c : kGridCases) {
    SCOPED_TRACE(c.name);
    KVPARTITION record = Record(1000, c.cylinder, 100000);
    PARTITION_LIMITS limits;
    limits.Init(&record, c.minSize, c.maxSize, 5000);
    EXPECT_EQ(limits.SetSize(c.request), c.size);
    // Rows that keep their size are left out, because with no boundary in the range or no geometry
    // the kept size need not end on one. The first condition also prevents a modulo by zero.
    if (c.cylinder != 0 && c.size != c.request) {
      EXPECT_EQ((record.firstSector + limits.NewSize()) % c.cylinder, 0u);
    }
  }
}

// The present size, off the grid, is offered as it is: asked for (or reached by clamping), it
// stays, and a size the limits offer is one the resize carries out.  Start 1000 on a grid of
// 96: sizes 56 + 96k end on a boundary (4952, 5048); the present size is 5000.
TEST(PartitionLimits, ThePresentSizeStaysOffTheGrid) {
  struct Case {
    const char* name;
    uint32_t minSize;
    uint32_t request;
    uint32_t size;
  };
  // The present size is kept only on an exact hit, after clamping. It does not attract sizes near
  // it: 4980 is just 20 below 5000, yet goes to 4952, the nearer of the two boundaries.
  const Case cases[] = {
      {"the present size", 2000, 5000, 5000},
      {"the minimum is the present size", 5000, 5000, 5000},
      {"below a minimum that is the present size", 5000, 4000, 5000},
      {"beside it goes to the grid", 5000, 5030, 5048},
      {"below it goes to the grid", 2000, 4980, 4952},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KVPARTITION record = Record(1000, 96, 100000);
    PARTITION_LIMITS limits;
    limits.Init(&record, c.minSize, 9000, 5000);
    EXPECT_EQ(limits.SetSize(c.request), c.size);
    EXPECT_EQ(limits.IsChanged(), c.size != 5000);
  }
}

// All values are unsigned, so both subtractions need a floor. The lowest start would be 100 - 500
// and becomes 0, and the smallest size would be 5100 - 8100 and becomes the 2000 given to Init.
// KeepStart must then restore the maximum of 9000 that KeepEnd had narrowed to 5100.
TEST(PartitionLimits, KeepEndNeverWrapsAndKeepStartBringsTheRangeBack) {
  // More room before than the start and more room after than the size.
  KVPARTITION record = Record(100, 100, 100000);
  PARTITION_LIMITS limits;
  limits.Init(&record, 2000, 9000, 5000);
  limits.SetStartRange(500, 8000);
  EXPECT_EQ(limits.LowestStart(), 0u);
  EXPECT_EQ(limits.HighestStart(), 8100u);
  limits.KeepEnd();
  EXPECT_EQ(limits.MinSize(), 2000u);   // what the contents need, not 5100 - 8100
  EXPECT_EQ(limits.MaxSize(), 5100u);
  EXPECT_EQ(limits.SetSize(3000), 3000u);
  EXPECT_EQ(limits.NewStart(), 2100u);
  limits.KeepStart();
  EXPECT_EQ(limits.MinSize(), 2000u);
  EXPECT_EQ(limits.MaxSize(), 9000u);
}

TEST(PartitionLimits, ChangedOnlyWhenTheSizeDiffers) {
  KVPARTITION record = Record(1000, 100, 100000);
  PARTITION_LIMITS limits;
  limits.Init(&record, 2000, 9000, 5000);
  EXPECT_FALSE(limits.IsChanged());
  limits.SetSize(5000);
  EXPECT_FALSE(limits.IsChanged());
  limits.SetSize(6000);
  EXPECT_TRUE(limits.IsChanged());
  // Going back to the original start and size clears the change, so IsChanged compares values and
  // does not remember that something was set.
  limits.SetNewStartSize(1000, 5000);
  EXPECT_FALSE(limits.IsChanged());
}

// ---- FAT_LIMITS ----------------------------------------------------------------------------

// Ranges on the grid of 100 with 512-byte sectors: FAT16 from 512-byte to 64 KB clusters,
// FAT32 from 4 KB.
FAT_SIZE_TABLES StandardTables() {
  FAT_SIZE_TABLES t{};
  const uint32_t fat16[8][2] = {{5000, 33000},     {10000, 66000},    {20000, 130000},
                                {40000, 260000},   {80000, 520000},   {160000, 1040000},
                                {320000, 2090000}, {640000, 4180000}};
  const uint32_t fat32[8][2] = {{0, 0},
                                {0, 0},
                                {0, 0},
                                {530000, 16000000},
                                {1060000, 32000000},
                                {2120000, 64000000},
                                {4240000, 128000000},
                                {8480000, 256000000}};
  for (int i = 0; i < 8; ++i) {
    t.fat16Min[i] = fat16[i][0];
    t.fat16Max[i] = fat16[i][1];
    t.fat32Min[i] = fat32[i][0];
    t.fat32Max[i] = fat32[i][1];
    // The counts halve down to index 4 and then stay level: 1000, 500, 250, 125, and 62 for the
    // last four.
    t.dataClusters[i] = 1000u >> (i < 4 ? i : 4);
  }
  return t;
}

// Installs a bridge whose preferences allow (or not) 64 KB clusters.
class PreferenceBridge {
 public:
  explicit PreferenceBridge(bool allow64K) : bridge_(&preferences_), install_(&bridge_) {
    preferences_.SetAllow64KClusters(allow64K);
  }

 private:
  // The declaration order matters. bridge_ takes the address of preferences_, and install_ that of
  // bridge_, so each must be built after the one it points to. Destruction runs in reverse, which
  // ends the installation before the bridge and the preferences go away.
  PREFERENCES preferences_;
  UIBRIDGE bridge_;
  ScopedUiBridge install_;
};

// The defaults describe a FAT16 volume of 100000 sectors with 2K clusters, well inside the 2K
// range of 20000..130000. A test overrides only the fields it is about, so changing a default
// affects every test that leaves it alone.
struct Volume {
  uint32_t clusterBytes = 2 * KB;
  uint32_t totalSectors = 100000;
  uint32_t partitionSectors = 0;   // 0: as many as the file system's
  uint32_t rootEntriesInUse = 20;
  uint32_t rootEntries = 512;
  uint8_t fsClass = FS_FAT;
  // With 0 the type follows from fsClass. Any other value stands for what the boot sector says and
  // takes precedence over fsClass.
  uint8_t bootType = 0;
  uint32_t room = 3000000;
  bool allow64K = true;
  FAT_SIZE_TABLES tables = StandardTables();
};

// Limits initialised for the volume, on a record at 1000 with a grid of 100.
class Limits {
 public:
  explicit Limits(const Volume& v)
      : preferences_(v.allow64K), record_(Record(1000, 100, v.room, v.fsClass)) {
    // The record's size must be set before Init, which takes the present size from it and not from
    // the file system's total.
    record_.sectorCount = v.partitionSectors != 0 ? v.partitionSectors : v.totalSectors;
    // A FAT32 boot sector has no fixed root.
    const bool fat32 = v.bootType == FAT_TYPE_32 || (v.bootType == 0 && v.fsClass == FS_FAT32);
    // The cluster size goes in as sectors, so 2K becomes 2048 / 512 = 4.
    const FAT_VOLUME_FIGURES figures{v.totalSectors, v.clusterBytes / 512, 512,
                                     v.rootEntriesInUse, fat32 ? 0 : v.rootEntries, 100, 1,
                                     v.bootType};
    // An EXPECT is used because the fatal ASSERT macros cannot be used in a constructor. A failing
    // Init is therefore reported, but the test body still runs.
    EXPECT_EQ(limits_.Init(v.tables, figures, &record_), KV_OK);
  }
  FAT_LIMITS* operator->() { return &limits_; }
  FAT_LIMITS& operator*() { return limits_; }

 private:
  // This must stay the first member, so that the preference is in place when the constructor body
  // calls Init. The record is a member too, because Init receives its address, and it outlives
  // limits_ since it is declared before it.
  PreferenceBridge preferences_;
  KVPARTITION record_;
  FAT_LIMITS limits_;
};

TEST(FatLimits, ThePresentSizeIsThePartitionsWhenTheFileSystemLeavesSectorsUnused) {
  Volume v;
  // 100006 sectors are off the grid of 100 and six more than the file system uses. Rounding to the
  // grid or falling back to totalSectors would therefore show up as 100000.
  v.partitionSectors = v.totalSectors + 6;
  Limits limits(v);
  EXPECT_EQ(limits->InitialSize(), v.partitionSectors);
  EXPECT_EQ(limits->NewSize(), v.partitionSectors);
  EXPECT_FALSE(limits->IsChanged());
  // A change of cluster size alone keeps the partition's size.
  EXPECT_EQ(limits->SetClusterSize(4 * KB), 4 * KB);
  EXPECT_EQ(limits->NewSize(), v.partitionSectors);
}

TEST(FatLimits, OfferedAreTheSizesOfTheChosenClusterSizesRangeAndThePresentOne) {
  Volume v;
  Limits limits(v);
  EXPECT_TRUE(limits->IsOffered()) << "the present size";
  limits->SetSize(400000);
  EXPECT_TRUE(limits->IsOffered());
  const struct {
    const char* what;
    uint32_t start, size;
    bool offered;
  } cases[] = {
      {"inside the range", 1000, 400000, true},
      {"below the smallest size", 1000, limits->MinSize() - 100, false},
      {"above the largest size", 1000, limits->MaxSize() + 100, false},
      {"another start", 1100, 400000, false},
  };
  for (const auto& c : cases) {
    // SetNewStartSize puts the values in without clamping them, so IsOffered has something to
    // reject. SetSize would have moved the sizes into the range first.
    limits->SetNewStartSize(c.start, c.size);
    EXPECT_EQ(limits->IsOffered(), c.offered) << c.what;
  }
}

// The range spans the cluster sizes of one type, from the smallest minimum to the largest maximum,
// and is then cut. FAT16 runs from 5000 (512 bytes) to 4180000 (64K), cut to a room of 3000000.
// Without 64K clusters the top is the 32K maximum of 2090000, which lies below the room. A FAT12
// boot sector is handled as FAT16.
TEST(FatLimits, InitTakesTheRangeOfThePresentTypeCutAtTheRoom) {
  struct Case {
    const char* name;
    uint8_t fsClass;
    uint8_t bootType;   // what the boot sector says; 0: not said
    uint32_t room;
    bool allow64K;
    uint32_t minSize, maxSize;
    uint8_t type;
  };
  const Case cases[] = {
      {"FAT16 up to the room", FS_FAT, 0, 3000000, true, 5000, 3000000, FAT_TYPE_16},
      {"FAT16 without 64K clusters", FS_FAT, 0, 3000000, false, 5000, 2090000, FAT_TYPE_16},
      {"FAT32 up to the room", FS_FAT32, 0, 3000000, true, 530000, 3000000, FAT_TYPE_32},
      {"a room off the grid ends on the grid", FS_FAT, 0, 2999950, true, 5000, 2999900,
       FAT_TYPE_16},
      {"a FAT32 boot sector in a FAT16-typed partition", FS_FAT, FAT_TYPE_32, 3000000, true,
       530000, 3000000, FAT_TYPE_32},
      {"a FAT12 boot sector", FS_FAT, FAT_TYPE_12, 3000000, true, 5000, 3000000, FAT_TYPE_16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    v.bootType = c.bootType;
    v.fsClass = c.fsClass;
    v.room = c.room;
    v.allow64K = c.allow64K;
    // The present size and cluster size must suit the type under test, as they are expected back
    // unchanged: 600000 sectors lie in the 4K FAT32 range and 100000 in the 2K FAT16 range.
    v.totalSectors = c.type == FAT_TYPE_32 ? 600000 : 100000;
    v.clusterBytes = c.type == FAT_TYPE_32 ? 4 * KB : 2 * KB;
    Limits limits(v);
    EXPECT_EQ(limits->MinSize(), c.minSize);
    EXPECT_EQ(limits->MaxSize(), c.maxSize);
    EXPECT_EQ(limits->FatType(), c.type);
    EXPECT_EQ(limits->InitialFatType(), c.type);
    EXPECT_EQ(limits->NewSize(), v.totalSectors);
    EXPECT_EQ(limits->ClusterSize(), v.clusterBytes);
    EXPECT_FALSE(limits->IsChanged());
  }
}

// With no range to work from, the limits collapse to the present size instead of to zero, so any
// request is clamped back to 100000.
TEST(FatLimits, APresentTypeWithoutRangeKeepsTheSize) {
  Volume v;
  v.tables = FAT_SIZE_TABLES{};
  Limits limits(v);
  EXPECT_EQ(limits->MinSize(), 100000u);
  EXPECT_EQ(limits->MaxSize(), 100000u);
  EXPECT_EQ(limits->SetSize(400000), 100000u);
  EXPECT_EQ(limits->ClusterSize(), 2 * KB);
}

TEST(FatLimits, The64KPreferenceDecidesWhether64KClustersAreOffered) {
  struct Case {
    const char* name;
    bool allow64K;
    uint32_t currentBytes;
    uint32_t mask;
  };
  const Case cases[] = {
      {"allowed", true, 2 * KB, 0xFF},
      {"not allowed", false, 2 * KB, 0x7F},
      {"not allowed, though the volume has them", false, 64 * KB, 0x7F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    v.allow64K = c.allow64K;
    v.clusterBytes = c.currentBytes;
    v.totalSectors = 700000;
    Limits limits(v);
    EXPECT_EQ(limits->UsableClusterMask(), c.mask);
    // 700000 lies in the 16K, 32K and 64K ranges, and the order reaches 16K first. This also holds
    // for the volume that has 64K clusters already: resizing it without the preference leaves them
    // behind.
    EXPECT_EQ(limits->SetSize(700000), 700000u);
    EXPECT_EQ(limits->ClusterSize(), 16 * KB);
    EXPECT_EQ(limits->SetClusterSize(64 * KB) == 64 * KB, c.allow64K);
    // The sweep makes sense only without the preference. It runs past the 32K maximum of 2090000,
    // where 64K would be the only cluster size with a fitting range.
    if (c.allow64K) continue;
    // No size the user may ask for brings a 64 KB cluster back.
    for (uint32_t size = 5000; size <= 4200000; size += 50000) {
      limits->SetSize(size);
      EXPECT_NE(limits->ClusterSize(), 64 * KB) << size;
    }
  }
}

TEST(FatLimits, Bit7OfTheMaskNeedsBothEndsOfThe64KRange) {
  struct Case {
    const char* name;
    uint32_t min7, max7;
    uint32_t bit7;
  };
  const Case cases[] = {{"both", 640000, 4180000, 0x80},
                        {"no minimum", 0, 4180000, 0},
                        {"no maximum", 640000, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    v.tables.fat16Min[7] = c.min7;
    v.tables.fat16Max[7] = c.max7;
    Limits limits(v);
    EXPECT_EQ(limits->UsableClusterMask() & 0x80, c.bit7);
  }
}

TEST(FatLimits, Fat32NeverShowsThe64KBit) {
  Volume v;
  v.fsClass = FS_FAT32;
  v.clusterBytes = 4 * KB;
  v.totalSectors = 600000;
  Limits limits(v);
  // Bits 3 to 6 are 4K to 32K. Bit 7 stays clear although the preference allows 64K clusters and
  // the FAT32 table has a range at index 7.
  EXPECT_EQ(limits->UsableClusterMask(), 0x78u);
  EXPECT_TRUE(limits->CanBeFat16());
  EXPECT_TRUE(limits->CanBeFat32());
}

struct SizeRuleCase {
  const char* name;
  uint32_t requestedBytes;   // the cluster size asked for before the size
  uint32_t size;
  uint32_t chosenBytes;
  uint32_t newSize;
};

TEST(FatLimits, GrowingPastARangeTakesTheFirstClusterSizeInTheFat16Order) {
  // Each overlapping size settles one step of the order. 40000 fits 1K, 2K and 4K, whose range
  // starts exactly there, and takes 2K. 12000 fits 512 bytes and 1K and takes 512 bytes, so 1K
  // comes after both.
  const SizeRuleCase cases[] = {
      {"inside the chosen range", 2 * KB, 100000, 2 * KB, 100000},
      {"past 2K: 4K before 8K", 2 * KB, 150000, 4 * KB, 150000},
      {"past 4K: 8K", 2 * KB, 300000, 8 * KB, 300000},
      {"past 32K: 64K", 2 * KB, 2500000, 64 * KB, 2500000},
      {"512 bytes only after 64K", 2 * KB, 12000, 512, 12000},
      {"2K before 1K", 512, 40000, 2 * KB, 40000},
  };
  for (const SizeRuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    Limits limits(v);
    // This sets the cluster size that the size request tries first. It may move the size as well:
    // asking for 512 bytes cuts 100000 to 33000, so that 40000 then really grows past the range.
    limits->SetClusterSize(c.requestedBytes);
    EXPECT_EQ(limits->SetSize(c.size), c.newSize);
    EXPECT_EQ(limits->ClusterSize(), c.chosenBytes);
    EXPECT_EQ(limits->FatType(), FAT_TYPE_16);
    uint32_t low = 0;
    uint32_t high = 0;
    ASSERT_TRUE(limits->Range(limits->ChosenClusterIndex(), FAT_TYPE_16, &low, &high));
    EXPECT_LE(low, limits->NewSize());
    EXPECT_GE(high, limits->NewSize());
  }
}

TEST(FatLimits, ASizeBetweenRangesMovesToTheNearestRange) {
  // 2K ends at 60000 and 4K starts at 80000; nothing else exists.
  FAT_SIZE_TABLES gap{};
  gap.fat16Min[2] = 20000;
  gap.fat16Max[2] = 60000;
  gap.fat16Min[3] = 80000;
  gap.fat16Max[3] = 200000;
  // Distance decides, not the order of cluster sizes: 65000 is 5000 above the 2K end and 15000
  // below the 4K start, and 75000 is the reverse. The size then moves to the edge of the chosen
  // range.
  const SizeRuleCase cases[] = {
      {"nearer the 2K end", 2 * KB, 65000, 2 * KB, 60000},
      {"nearer the 4K start", 2 * KB, 75000, 4 * KB, 80000},
  };
  for (const SizeRuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    v.tables = gap;
    v.totalSectors = 50000;
    Limits limits(v);
    EXPECT_EQ(limits->SetSize(c.size), c.newSize);
    EXPECT_EQ(limits->ClusterSize(), c.chosenBytes);
  }
}

TEST(FatLimits, Fat32GrowsThroughItsOwnOrderAndStaysFat32) {
  Volume v;
  v.fsClass = FS_FAT32;
  v.clusterBytes = 4 * KB;
  v.totalSectors = 600000;
  v.room = 100000000;
  Limits limits(v);
  EXPECT_EQ(limits->SetSize(20000000), 20000000u);
  EXPECT_EQ(limits->ClusterSize(), 8 * KB);
  EXPECT_EQ(limits->FatType(), FAT_TYPE_32);
  // The request is cut to the room before a cluster size is chosen. 100000000 exceeds the 8K and
  // 16K maxima of 32000000 and 64000000, so 32K is the first that holds it.
  EXPECT_EQ(limits->SetSize(300000000), 100000000u);   // the room
  EXPECT_EQ(limits->ClusterSize(), 32 * KB);
}

// An accepted cluster size pulls the size to the nearest edge of its range: 512 bytes cut it to
// 33000, and 16K raises it to 160000. A refusal leaves size and cluster size as they were, and the
// caller learns of it only from the returned value. With a room of 600000, 64K is refused because
// its range starts at 640000.
TEST(FatLimits, AClusterSizeIsTakenOnlyWithARangeWithinTheLimits) {
  struct Case {
    const char* name;
    bool allow64K;
    uint32_t room;
    uint32_t before;   // a cluster size asked for first (0: none)
    uint32_t bytes;
    uint32_t chosenBytes;
    uint32_t newSize;
  };
  const Case cases[] = {
      {"its range holds the size", true, 3000000, 0, 4 * KB, 4 * KB, 100000},
      {"the size moves down into its range", true, 3000000, 0, 512, 512, 33000},
      {"a larger size whose range holds the size", true, 3000000, 0, 8 * KB, 8 * KB, 100000},
      {"the size moves up into its range", true, 3000000, 0, 16 * KB, 16 * KB, 160000},
      {"no range: the previous one stays", false, 3000000, 0, 64 * KB, 2 * KB, 100000},
      {"no such size: the previous one stays", true, 3000000, 0, 3000, 2 * KB, 100000},
      {"a range beyond the room: the previous one stays", true, 600000, 0, 64 * KB, 2 * KB,
       100000},
      {"refused after a move: the moved size stays with its cluster size", false, 3000000, 512,
       64 * KB, 512, 33000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    v.allow64K = c.allow64K;
    v.room = c.room;
    Limits limits(v);
    if (c.before != 0) limits->SetClusterSize(c.before);
    EXPECT_EQ(limits->SetClusterSize(c.bytes), c.chosenBytes);
    EXPECT_EQ(limits->ClusterSize(), c.chosenBytes);
    EXPECT_EQ(limits->NewSize(), c.newSize);
    EXPECT_EQ(limits->FatType(), FAT_TYPE_16);
  }
}

// A directory entry takes 32 bytes, so a 512-byte sector holds 16 and accepted counts round up to
// a multiple of 16: 700 / 16 = 43.75 gives 44 sectors, or 704 entries. With 1500 in use the only
// count accepted is 1504, and after a resize the root shrinks from 1536 to it even though the
// request for 1600 is refused.
TEST(FatLimits, RootEntriesStayBetweenTheirLimitsInWholeSectors) {
  struct Case {
    const char* name;
    uint32_t clusterBytes;
    uint32_t inUse;
    uint32_t resizeTo;   // 0: size unchanged
    uint32_t request;
    uint32_t rootEntries;
  };
  const Case cases[] = {
      {"700 becomes 704", 2 * KB, 20, 0, 700, 704},
      {"1024 is the most", 2 * KB, 20, 0, 1024, 1024},
      {"below 512 is refused", 2 * KB, 20, 0, 400, 512},
      {"above 1024 is refused", 2 * KB, 20, 0, 1100, 512},
      {"many in use: what is used, in whole sectors", 2 * KB, 1500, 0, 1504, 1504},
      {"many in use: less is refused", 2 * KB, 1500, 0, 1500, 1536},
      {"many in use: more is refused", 2 * KB, 1500, 120000, 1600, 1504},
      {"whole 16K clusters of entries are refused", 16 * KB, 20, 0, 700, 512},
      {"after a resize, sector steps again", 16 * KB, 20, 180000, 700, 704},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    v.clusterBytes = c.clusterBytes;
    // The 16K range starts at 160000, so the default of 100000 sectors would lie outside it.
    v.totalSectors = c.clusterBytes == 16 * KB ? 170000 : 100000;
    v.rootEntriesInUse = c.inUse;
    if (c.inUse > 512) v.rootEntries = 1536;
    Limits limits(v);
    if (c.resizeTo != 0) {
      // Init presets the requested cluster size to the suggestion, which may be smaller than the
      // present one. Asking for the present one first keeps the resize from choosing another.
      limits->SetClusterSize(c.clusterBytes);
      limits->SetSize(c.resizeTo);
    }
    EXPECT_EQ(limits->SetRootEntries(c.request), c.rootEntries);
    EXPECT_EQ(limits->RootEntries(), c.rootEntries);
    // The raw request is kept even when it is rounded or refused, so it can differ from
    // RootEntries().
    EXPECT_EQ(limits->RequestedRootEntries(), c.request);
  }
}

// A size below or above the new type's whole range moves to its edge, but a size in a gap between
// two cluster ranges makes the change fail. This is stricter than SetSize, which moves to the
// nearer range. An edge beyond the room is refused too, as with a minimum of 530000 and a room of
// 400000.
TEST(FatLimits, ATypeChangeMovesTheSizeIntoTheNewTypeOrChangesNothing) {
  struct Case {
    const char* name;
    uint8_t fsClass;
    uint32_t size;
    uint32_t room;
    int fat32Tables;   // 0 none, 1 the standard ones, 2 4K and 8K with a gap between them
    uint8_t request;
    uint8_t type;
    uint32_t clusterBytes;
    uint32_t newSize;
  };
  const Case cases[] = {
      {"to FAT32 inside its range: 4K first", FS_FAT, 600000, 3000000, 1, FAT_TYPE_32,
       FAT_TYPE_32, 4 * KB, 600000},
      {"to FAT32 below its range: up to its minimum", FS_FAT, 100000, 3000000, 1,
       FAT_TYPE_32, FAT_TYPE_32, 4 * KB, 530000},
      {"to FAT32 beyond the room: refused", FS_FAT, 100000, 400000, 1, FAT_TYPE_32,
       FAT_TYPE_16, 2 * KB, 100000},
      {"to FAT32 without FAT32 ranges: refused", FS_FAT, 100000, 3000000, 0, FAT_TYPE_32,
       FAT_TYPE_16, 2 * KB, 100000},
      {"to FAT32 between its ranges: refused, nothing moves", FS_FAT, 800000, 3000000, 2,
       FAT_TYPE_32, FAT_TYPE_16, 2 * KB, 800000},
      {"to FAT16 from above its range: down to its maximum", FS_FAT32, 5000000, 9000000, 1,
       FAT_TYPE_16, FAT_TYPE_16, 64 * KB, 4180000},
      {"to FAT16 inside the 4K range: 4K", FS_FAT32, 200000, 9000000, 1, FAT_TYPE_16,
       FAT_TYPE_16, 4 * KB, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    v.fsClass = c.fsClass;
    v.totalSectors = c.size;
    v.room = c.room;
    v.clusterBytes = c.fsClass == FS_FAT32 ? 4 * KB : 2 * KB;
    if (c.fat32Tables == 0)
      for (uint32_t& x : v.tables.fat32Min) x = 0;
    if (c.fat32Tables == 2) {
      v.tables.fat32Max[3] = 600000;
      v.tables.fat32Min[4] = 1060000;
      v.tables.fat32Max[4] = 2000000;
      for (int i = 5; i < 8; ++i) v.tables.fat32Min[i] = v.tables.fat32Max[i] = 0;
    }
    Limits limits(v);
    // A refused change must also leave the size range on the old type, so the minimum is noted
    // beforehand to show a half-finished switch.
    const uint32_t minBefore = limits->MinSize();
    EXPECT_EQ(limits->SetFatType(c.request), c.type);
    EXPECT_EQ(limits->FatType(), c.type);
    EXPECT_EQ(limits->ClusterSize(), c.clusterBytes);
    EXPECT_EQ(limits->NewSize(), c.newSize);
    if (c.type != c.request) {
      EXPECT_EQ(limits->MinSize(), minBefore);
    }
  }
}

// Only 2K and 4K come up as smaller suggestions, in that order: 32K without 2K goes straight to
// 4K, and 1K does not fall to 512 bytes. The suggestion needs a range to exist but not to hold the
// size, since 400000 is above the 2K maximum of 130000.
TEST(FatLimits, SuggestedClusterSizeIsTheFirstSmallerUsableOne) {
  struct Case {
    const char* name;
    uint32_t currentBytes;
    bool twoKUsable;
    uint32_t suggested;
  };
  const Case cases[] = {
      {"4K with 2K usable", 4 * KB, true, 2 * KB},
      {"4K without 2K", 4 * KB, false, 4 * KB},
      {"32K", 32 * KB, true, 2 * KB},
      {"32K without 2K", 32 * KB, false, 4 * KB},
      {"1K: nothing smaller in the list", 1 * KB, true, 1 * KB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    v.clusterBytes = c.currentBytes;
    v.totalSectors = 400000;
    if (!c.twoKUsable) v.tables.fat16Max[2] = 0;
    Limits limits(v);
    EXPECT_EQ(limits->SuggestedClusterSize(), c.suggested);
    EXPECT_EQ(limits->RequestedClusterSize(), c.suggested);
  }
}

TEST(FatLimits, ClusterFiguresAreSixtyFourBitAndCollectTheWidestFat32Range) {
  Volume v;
  // 6000000000000 / 512 is 11718750000 sectors, more than 32 bits can hold, so a narrowed
  // intermediate result would fail here.
  v.tables.slackBytes[2] = 6000000000000ull;       // 6 TB
  v.tables.directoryBytes[2] = 1000000000000ull;   // 1 TB
  Limits limits(v);
  uint32_t low = 0;
  uint32_t high = 0;
  FAT_CLUSTER_FIGURES f = limits->ClusterFigures(2 * KB, &low, &high);
  EXPECT_EQ(f.slackSectors, 6000000000000ull / 512);
  EXPECT_EQ(f.slackAndDirectorySectors, 7000000000000ull / 512);
  EXPECT_EQ(low, 20000u);
  EXPECT_EQ(high, 130000u);

  f = limits->ClusterFigures(3000, &low, &high);
  EXPECT_EQ(f.slackSectors, 0u);
  EXPECT_EQ(low, 20000u);

  limits->SetNewFatParams(4 * KB, FAT_TYPE_32, 0);
  // For FAT32 the calls widen low and high step by step, so both must start at 0, which counts as
  // not set yet. 8K gives 1060000..32000000, and 4K then lowers the start to 530000 while the
  // larger end stays.
  low = high = 0;
  limits->ClusterFigures(8 * KB, &low, &high);
  limits->ClusterFigures(4 * KB, &low, &high);
  limits->ClusterFigures(2 * KB, &low, &high);   // no FAT32 range: changes nothing
  EXPECT_EQ(low, 530000u);
  EXPECT_EQ(high, 32000000u);
}

TEST(FatLimits, ChangedWhenSizeTypeRootOrClusterSizeDiffers) {
  Volume v;
  v.clusterBytes = 4 * KB;
  v.totalSectors = 100000;
  // With 2K usable, setting the same 100000 sectors again would try the suggested 2K first, find
  // that it fits and report a change of cluster size.
  v.tables.fat16Max[2] = 0;   // no suggestion: a size request keeps 4K
  struct Case {
    const char* name;
    void (*change)(FAT_LIMITS&);
    bool changed;
  };
  const Case cases[] = {
      {"nothing", [](FAT_LIMITS&) {}, false},
      {"the same size again", [](FAT_LIMITS& l) { l.SetSize(100000); }, false},
      {"the size", [](FAT_LIMITS& l) { l.SetSize(120000); }, true},
      {"the cluster size", [](FAT_LIMITS& l) { l.SetClusterSize(8 * KB); }, true},
      {"the root", [](FAT_LIMITS& l) { l.SetNewFatParams(4 * KB, FAT_TYPE_16, 1024); }, true},
      {"the type", [](FAT_LIMITS& l) { l.SetNewFatParams(4 * KB, FAT_TYPE_32, 512); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New limits for every row keep one change from leaking into the next.
    Limits limits(v);
    c.change(*limits);
    EXPECT_EQ(limits->IsChanged(), c.changed);
  }
}

TEST(FatLimits, KeepingTheEndMovesTheStartWithTheSize) {
  Volume v;
  Limits limits(v);
  limits->SetStartRange(0, 50000);
  limits->KeepEnd();
  EXPECT_EQ(limits->MinSize(), 50000u);    // end 101000 - highest start 51000
  EXPECT_EQ(limits->MaxSize(), 100000u);   // end - start: no room before
  EXPECT_EQ(limits->SetSize(60000), 60000u);
  EXPECT_EQ(limits->ClusterSize(), 2 * KB);
  EXPECT_EQ(limits->NewStart(), 41000u);
}

// A change that asks for no size keeps the volume's size, also off the cylinder grid; a size
// the user sets goes to the grid.
TEST(FatLimits, AChangeWithoutANewSizeKeepsTheSizeOffTheGrid) {
  Volume v;
  // The size is off the grid but inside both the 2K and the 4K range, so no cluster change has a
  // reason to move it.
  v.totalSectors = 100050;
  Limits limits(v);
  EXPECT_EQ(limits->SetClusterSize(4 * KB), 4 * KB);
  EXPECT_EQ(limits->NewSize(), 100050u);
  limits->SetRootEntries(1024);
  EXPECT_EQ(limits->NewSize(), 100050u);
  EXPECT_EQ(limits->SetFatType(FAT_TYPE_16), FAT_TYPE_16);
  EXPECT_EQ(limits->NewSize(), 100050u);
  EXPECT_EQ(limits->SetSize(100050), 100100u);
  EXPECT_EQ(limits->SetClusterSize(2 * KB), 2 * KB);
  EXPECT_EQ(limits->NewSize(), 100100u);
}

}  // namespace

}  // namespace limits_test
