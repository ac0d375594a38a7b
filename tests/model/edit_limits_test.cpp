// Edit limits of the disk model as tables: cylinder alignment of sizes and starts, the
// extended-partition moves, the warnings, the FAT12/FAT16 and cluster-size choice, the root
// directory steps, and the FAT size table of a new partition.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/kvengine.h"
#include "model/fake_disk.h"
#include "model/fat16_image.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"
#include "ui/model/vengine.h"
#include "ui/model/vlimits.h"

// This file's names stay its own when test files are compiled together.
namespace edit_limits_test {

namespace {

using namespace model;
using modeltest::C;
using modeltest::FakeDisk;

// A drive built from hand-made records; `unitCylinders` makes every sector a cylinder so
// that sizes are exact.
struct Machine {
  FakeDisk fake;
  VEngine engine;
  std::unique_ptr<VDrive> drive;
  Machine(uint32_t total, const std::vector<FakeDisk::Rec>& recs, bool unitCylinders = false)
      : fake(total, total, recs) {
    if (unitCylinders) {
      fake.disk.heads = 1;
      fake.disk.sectorsPerTrack = 1;
      fake.disk.sectorsBelow1024 = 1024;
      for (const auto& r : fake.records) r->firstAlignedSize = 1;
    }
    drive = std::make_unique<VDrive>(&engine, &fake.disk);
    EXPECT_EQ(drive->BuildPartitions(), KV_OK);
  }
  // A partition of the model (not on disk) of a file-system type, placed into the drive.
  VPartition* AddNew(uint8_t fsType, uint32_t start, uint32_t count, int32_t kind = KIND_PRIMARY) {
    auto p = std::make_unique<VPartition>(drive.get(), NO_SLOT,
                                          std::make_unique<VMbrEntry>(0, 0, start, count, &drive->GetGeometry()),
                                          kind, 1);
    EXPECT_EQ(p->MakeFileSystem(fsType, NO_LETTER, nullptr, 0, 0), KV_OK);
    VPartition* raw = p.get();
    drive->InsertPartitionSorted(std::move(p));
    drive->RebuildFreeSpace(1);
    return raw;
  }
  VPartition* Part(size_t i) const { return drive->GetPartition(i); }
};

std::unique_ptr<VLimits> LimitsOf(VPartition* p, int32_t mode = 0) {
  std::unique_ptr<VLimits> limits;
  EXPECT_EQ(p->GetFileSystem()->NewLimits(0, mode, &limits), KV_OK);
  EXPECT_NE(limits, nullptr);
  return limits;
}

// A new FAT partition of 100000 sectors at sector 100 of a disk of one-sector cylinders,
// and the plan for changing it.
struct FatPlan {
  Machine m{400000, {}, true};
  std::unique_ptr<VLimits> owned = LimitsOf(m.AddNew(FST_FAT, 100, 100000));
  VFatLimits* limits = dynamic_cast<VFatLimits*>(owned.get());
};

TEST(EditLimits, SizesEndOnCylinderBoundaries) {
  Machine m(2000 * C, {{63, 100 * C - 63, 0x83, FS_EXT2}});
  auto limits = LimitsOf(m.Part(0));
  const uint32_t sizes[] = {1000000, 20 * C + 100, 3 * C - 63, 150 * C};
  for (uint32_t size : sizes) {
    limits->SetSize(size, 0);
    EXPECT_EQ(limits->GetStart(), 63u) << size;
    EXPECT_EQ(limits->GetEnd() % C, 0u) << size;
    EXPECT_LE(limits->GetEnd(), limits->GetHighestEnd()) << size;
  }
  limits->SetSize(1000000, 0);
  EXPECT_EQ(limits->GetSize(), 62 * C - 63);
}

TEST(EditLimits, MovesKeepSizeAndAlignment) {
  Machine m(2000 * C, {{63, 10 * C - 63, 0x83, FS_EXT2}, {20 * C, 10 * C, 0x83, FS_EXT2}});
  auto limits = LimitsOf(m.Part(2));  // ext2 free space, then the second partition
  ASSERT_EQ(limits->GetStart(), 20 * C);
  limits->SetStart(12 * C + 500, 0);
  EXPECT_EQ(limits->GetStart(), 12 * C);
  EXPECT_EQ(limits->GetSize(), 10 * C);
  limits->SetStart(0, 0);  // clamped to the end of the first partition
  EXPECT_EQ(limits->GetStart(), 10 * C);
  limits->SetEnd(2000 * C + 5, 0);  // a move to the end of the disk
  EXPECT_EQ(limits->GetEnd(), 2000 * C);
  EXPECT_EQ(limits->GetSize(), 10 * C);
}

TEST(EditLimits, ExtendedTypeMovesStartOutOfTheFirstCylinder) {
  Machine m(200 * C, {});
  auto limits = LimitsOf(m.Part(0));
  ASSERT_EQ(limits->GetMode(), LIMITS_CREATE);
  ASSERT_EQ(limits->GetStart(), 63u);
  limits->SetType(FST_EXTENDED, 1);
  EXPECT_EQ(limits->GetStart(), C);
  EXPECT_EQ(limits->GetKind(), KIND_EXTENDED);
  EXPECT_EQ(limits->GetPlannedMbrType(), 0x05);
  limits->SetType(FST_NEW, 1);  // back: the first cylinder is open again
  EXPECT_EQ(limits->GetKind(), KIND_PRIMARY);
  EXPECT_EQ(limits->GetLowestStart(), 63u);
}

TEST(EditLimits, Warnings) {
  struct Case {
    const char* name;
    uint32_t total;
    std::vector<FakeDisk::Rec> recs;
    size_t part;
    int32_t kind;     // 0: as it is
    uint8_t type;     // 0: as it is
    uint32_t start;   // 0: as it is
    int32_t warning;
  };
  const Case cases[] = {
      {"logical without an extended partition", 500 * C, {}, 0, KIND_LOGICAL, FST_NEW, 0, WARN_EXTENDED_CREATED},
      {"primary on an empty disk", 500 * C, {}, 0, 0, FST_NEW, 0, 0},
      {"primary crossing cylinder 1024", 1500 * C, {}, 0, 0, FST_NEW, 0, WARN_CROSSES_1024},
      {"FAT32 primary beyond cylinder 1024", 1500 * C, {{63, 1100 * C - 63, 0x83, FS_EXT2}}, 1, 0, FST_FAT32, 0,
       WARN_BEYOND_1024},
      {"swap primary beyond cylinder 1024 only crosses", 1500 * C, {{63, 1100 * C - 63, 0x83, FS_EXT2}}, 1, 0, FST_SWAP, 0,
       WARN_CROSSES_1024},
      {"logical in a primary free space", 500 * C,
       {{63, 10 * C - 63, 0x83, FS_EXT2}, {10 * C, 10 * C, 0x05, FS_EXTENDED}}, 3,
       KIND_LOGICAL, FST_NEW, 0, WARN_EXTENDED_RESIZED_LOGICAL},
      {"primary in the extended area", 500 * C,
       {{63, 10 * C - 63, 0x83, FS_EXT2}, {10 * C, 10 * C, 0x05, FS_EXTENDED}}, 2, KIND_PRIMARY, FST_NEW, 0,
       WARN_EXTENDED_RESIZED_PRIMARY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.total, c.recs);
    auto limits = LimitsOf(m.Part(c.part));
    if (c.type != 0) limits->SetType(c.type, 1);
    if (c.kind != 0) limits->SetKind(c.kind);
    if (c.start != 0) limits->SetStart(c.start, 0);
    EXPECT_EQ(limits->GetWarning(), c.warning);
  }
}

TEST(EditLimits, SameLabelChangesNothing) {
  Machine m(200 * C, {{63, 10 * C - 63, 0x83, FS_EXT2}});
  auto limits = LimitsOf(m.Part(0));
  EXPECT_EQ(limits->IsLabelChanged(), 0);
  EXPECT_EQ(limits->SetLabel("DATA", 0, 0), KV_OK);
  EXPECT_EQ(limits->IsLabelChanged(), 1);
  const char* held = limits->GetLabel();
  EXPECT_EQ(limits->SetLabel("DATA", 4, 0), KV_OK);
  EXPECT_EQ(limits->GetLabel(), held);  // not copied again
  EXPECT_EQ(limits->SetLabel("DATAX", 4, 0), KV_OK);  // the length decides
  EXPECT_EQ(limits->GetLabel(), held);
  EXPECT_EQ(limits->SetLabel("OTHER", 0, 0), KV_OK);
  EXPECT_STREQ(limits->GetLabel(), "OTHER");
  EXPECT_EQ(limits->GetLabelLength(), 5u);
}

TEST(EditLimits, FatKindAndClusterFollowTheSize) {
  FatPlan plan;
  VFatLimits* limits = plan.limits;
  ASSERT_NE(limits, nullptr);
  // A change of kind takes the kind's own cluster size (FAT12 4 KB, FAT16 2 KB) only where its
  // range holds the size: the table of this volume holds 32769 and 20000 sectors in the 2 KB
  // range alone, so FAT12 gets 2 KB clusters there (4 KB would plan a volume the resize
  // refuses).
  const struct {
    uint32_t size;
    uint8_t kind;
    uint32_t cluster;
  } steps[] = {
      {32769, 1, 2048}, {32770, 2, 2048}, {300000, 2, 4096}, {40000, 2, 2048}, {20000, 1, 2048},
  };
  for (const auto& s : steps) {
    limits->SetSize(s.size, 0);
    EXPECT_EQ(limits->GetSize(), s.size);
    EXPECT_EQ(limits->GetFatKind(), s.kind) << s.size;
    EXPECT_EQ(limits->GetClusterBytes(), s.cluster) << s.size;
    // The planned cluster size is one whose range holds the size.
    uint32_t waste = 0, slack = 0, low = 0, high = 0;
    limits->GetClusterFigures(limits->GetClusterBytes(), &waste, &slack, &low, &high);
    EXPECT_LE(low, s.size) << s.size;
    EXPECT_GE(high, s.size) << s.size;
  }
  // A requested cluster size stays while its range holds the size.
  limits->SetSize(200000, 0);
  limits->SetClusterSize(16384);
  EXPECT_EQ(limits->GetClusterBytes(), 16384u);
  EXPECT_GE(limits->GetSize(), limits->GetTable().fat16Min[5]);
  limits->SetSize(limits->GetTable().fat16Min[5] + 10, 0);
  EXPECT_EQ(limits->GetClusterBytes(), 16384u);
}

TEST(EditLimits, Fat12TakesTheFirstRangeThatHoldsTheSize) {
  Machine m(400000, {}, true);
  VPartition* p = m.AddNew(FST_FAT, 100, 30000);
  VFatLimits limits(p, LIMITS_CHANGE);
  FAT_SIZE_TABLES table{};
  table.fat16Min[2] = 20000;  // only the 2 KB range holds 30000
  table.fat16Max[2] = 40000;
  table.fat16Min[3] = 31000;
  table.fat16Max[3] = 60000;
  VFatFigures figures;
  figures.clusterBytes = 4096;
  figures.sectorsPerCluster = 8;
  figures.rootEntries = 512;
  figures.fatKind = 1;
  limits.InitFat(table, figures);
  limits.SetSize(30000, 0);
  EXPECT_EQ(limits.GetFatKind(), 1);
  EXPECT_EQ(limits.GetClusterBytes(), 2048u);
  EXPECT_EQ(limits.GetUsableClusterMask(), 0x0Cu);
  EXPECT_EQ(limits.SuggestClusterSize(), 2048u);
}

TEST(EditLimits, RootEntriesMoveInSteps) {
  FatPlan plan;
  VFatLimits* limits = plan.limits;
  ASSERT_NE(limits, nullptr);
  ASSERT_EQ(limits->GetClusterBytes(), 4096u);
  ASSERT_EQ(limits->GetRootEntries(), 512u);
  EXPECT_EQ(limits->GetRootStep(), 128u);
  EXPECT_EQ(limits->GetMinRootEntries(), 512u);
  EXPECT_EQ(limits->GetMaxRootEntries(), 1024u);
  const struct {
    uint32_t request, result;
  } cases[] = {{700, 640}, {576, 512}, {575, 512}, {2000, 512}, {1024, 1024}, {100, 1024}, {900, 896}};
  for (const auto& c : cases) {
    limits->SetRootEntries(c.request);
    EXPECT_EQ(limits->GetRootEntries(), c.result) << c.request;
  }
  limits->SetType(FST_FAT32, 0);
  EXPECT_EQ(limits->GetBatchRootEntries(), 0u);
}

TEST(EditLimits, FatSizeTableOfANewPartition) {
  FatPlan plan;
  VFatLimits* limits = plan.limits;
  ASSERT_NE(limits, nullptr);
  const FAT_SIZE_TABLES& t = limits->GetTable();
  // Every maximum is capped at the room of the plan; the minimums stay.
  EXPECT_EQ(t.fat16Min[0], 4096u + 65);
  EXPECT_EQ(t.fat16Max[0], 65278u + 543);
  EXPECT_EQ(t.fat16Min[3], 8u * 4096 + 65);
  EXPECT_EQ(t.fat16Max[2], 4u * 65278 + 543);
  EXPECT_EQ(t.fat16Max[3], limits->GetHighestEnd() - limits->GetLowestStart());
  EXPECT_EQ(t.fat16Min[7], 0u);  // 64 KB clusters need the preference
  EXPECT_EQ(t.fat32Min[0], 0u);
  EXPECT_EQ(t.fat32Min[3], 0u);  // 8 x 65792 + 1060 is beyond the room
  EXPECT_EQ(limits->CanBeFat32(), 0);
  EXPECT_EQ(limits->CanBeFat16(), 1);
}

TEST(EditLimits, FatSizeTableOnCylinders) {
  Machine m(2000 * C, {});
  VPartition* p = m.AddNew(FST_FAT, 63, 100 * C - 63);
  auto owned = LimitsOf(p, LIMITS_WIZARD_UNCAPPED);
  auto* limits = dynamic_cast<VFatLimits*>(owned.get());
  ASSERT_NE(limits, nullptr);
  const FAT_SIZE_TABLES& t = limits->GetTable();
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ((63 + t.fat16Min[i]) % C, 0u) << i;
    EXPECT_EQ((63 + t.fat16Max[i]) % C, 0u) << i;
    EXPECT_GE(t.fat16Min[i], (4096u << i) + 65) << i;
    EXPECT_LE(t.fat16Max[i], (65278u << i) + 543) << i;
  }
  EXPECT_EQ((63 + t.fat32Max[6]) % C, 0u);
  EXPECT_EQ(limits->GetEnd() % C, 0u);
}

// A FAT volume on disk: its measured ranges hold its own size; once the volume cannot be
// read, a plan is refused with the error instead of being made without ranges.
TEST(EditLimits, MeasuredFatVolume) {
  kvtest::TempDir dir;
  const std::string image = modeltest::MakeFat16Image(dir);
  ASSERT_FALSE(image.empty());
  kvtest::EngineSession session(kvtest::ImageDisks({image}), "");
  ASSERT_EQ(session.startResult(), KV_OK);
  VEngine engine;
  ASSERT_EQ(engine.ScanDisks(1), KV_OK);
  VPartition* p = engine.GetDrive(0)->GetPartition(0);
  ASSERT_EQ(p->GetFileSystem()->GetType(), FST_FAT);
  std::unique_ptr<VLimits> owned;
  ASSERT_EQ(p->GetFileSystem()->NewLimits(0, 0, &owned), KV_OK);
  auto* limits = dynamic_cast<VFatLimits*>(owned.get());
  ASSERT_NE(limits, nullptr);
  const uint32_t index = limits->GetClusterIndex(limits->GetClusterBytes());
  ASSERT_LT(index, FAT_CLUSTER_SIZES);
  EXPECT_LE(limits->GetTable().fat16Min[index], p->GetSize());
  EXPECT_GE(limits->GetTable().fat16Max[index], p->GetSize());
  EXPECT_EQ(limits->GetSize(), p->GetSize());

  // The boot sector wiped behind the model's back.
  auto* vfat = dynamic_cast<VFatFileSystem*>(p->GetFileSystem());
  ASSERT_NE(vfat, nullptr);
  ASSERT_EQ(kvtest::Run("dd if=/dev/zero of=" + kvtest::Quote(image) +
                        " bs=512 seek=63 count=1 conv=notrunc status=none"),
            0);
  std::unique_ptr<VLimits> slack;
  const KVRET ret = vfat->NewLimits(1, 0, &slack);  // the slack figures need a new measurement
  EXPECT_NE(ret, KV_OK);
  EXPECT_EQ(slack, nullptr);
}

}  // namespace

}  // namespace edit_limits_test
