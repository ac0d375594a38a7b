// Growing and shrinking HPFS volumes: the grown and shrunk volumes check clean with our check
// and the Python reader, keep every file's md5, and the partition table gives the new size.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "engine/badsect.h"
#include "engine/fs_services.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_resize.h"
#include "engine/hpfs/hpfs_volume.h"
#include "engine/kvpart.h"
#include "hpfs_check_fixture.h"
#include "hpfs_fixture.h"
#include "hpfs_relocate_fixture.h"
#include "hpfs_resize_fixture.h"

namespace {

using namespace hpfstest;
using namespace hpfsresize;

void ExpectClean(const kvtest::TempDir& dir, const std::string& image, uint32_t sectors,
                 const std::vector<std::string>& tree) {
  const ReaderResult r = RunReader(dir, image);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.figures.at("sectors"), std::to_string(sectors & ~3u));
  EXPECT_EQ(r.tree, tree);
  const CheckResult c = Check(image);
  EXPECT_EQ(c.ret, KV_OK) << c.log;
}

struct GrowCase {
  const char* name;
  uint32_t from;
  uint32_t to;
  uint32_t hotFixesAfter;
};

TEST(HpfsResize, GrowGivesACleanVolumeOfTheNewSizeWithItsFilesAndHotFixes) {
  const GrowCase cases[] = {
      {"hot fixes 50 to 75", 20000, 30000, 75},
      {"into a new band", 16000, 40000, 100},
      {"across two band boundaries", 30000, 70000, 100},
  };
  for (const GrowCase& g : cases) {
    SCOPED_TRACE(g.name);
    kvtest::TempDir dir;
    const std::string image = PartitionImage(dir, g.from, "83", g.to - g.from + kHeads * kSpt);
    {
      EngineOnImage engine(image);
      ASSERT_EQ(FormatLocked(engine.record(), "grow"), KV_OK);
    }
    Tool("populate", image, "--fanout 2,2 --files 6 --size 1200 --fragment 3");
    const ReaderResult before = RunReader(dir, image);
    ASSERT_EQ(before.status, 0) << before.output;
    {
      EngineOnImage engine(image);
      ASSERT_EQ(ResizeLocked(engine.record(), g.to), KV_OK);
    }
    EXPECT_EQ(SfdiskEntry(image), Expected(g.to, "7"));
    // The engine holds type 07 partitions to cylinder boundaries; these sizes are not.
    kvtest::Run("sfdisk -q --part-type " + Q(image) + " 1 83");
    ExpectClean(dir, image, g.to, before.tree);
    const std::vector<uint8_t> spare = ReadSectors(image, HPFS_SPARE_SECTOR, 1);
    EXPECT_EQ(Le32(spare, 20), g.hotFixesAfter);
    // The resize record is gone from the last sector.
    EXPECT_EQ(ReadSectors(image, g.to - 1, 1), std::vector<uint8_t>(HPFS_SECTOR_BYTES, 0));
  }
}

TEST(HpfsResize, GrowByFourSectorsOrLessWritesNothing) {
  kvtest::TempDir dir;
  const std::string image = PartitionImage(dir, 20000, "83", 100);
  {
    EngineOnImage engine(image);
    ASSERT_EQ(FormatLocked(engine.record(), "grow"), KV_OK);
  }
  const std::string before = Md5(image);
  {
    EngineOnImage engine(image);
    ASSERT_EQ(ResizeLocked(engine.record(), 20004), KV_OK);
  }
  EXPECT_EQ(Md5(image), before);
}

TEST(HpfsResize, ShrinkThroughTheDirectoryBandKeepsEveryFile) {
  for (const ShrinkCase& c : kShrinkCases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = ShrinkImage(dir, c);
    const ReaderResult before = RunReader(dir, image);
    ASSERT_EQ(before.status, 0) << before.output;
    const uint32_t used = UsedByReader(before, c.sectors);
    const std::vector<uint8_t> super = ReadSectors(image, HPFS_SUPER_SECTOR, 1);
    const uint32_t bandStart = Le32(super, 52);
    const uint32_t bandSize = Le32(super, 48);
    const uint32_t target = NearUsed(used);
    ASSERT_LT(target, bandStart) << "the cut must reach the directory band";
    const std::vector<uint8_t> owned = OwnedMap(before, c.sectors);
    uint32_t beyond = 0;
    for (uint32_t s = target; s < c.sectors; ++s) beyond += owned[s];
    ASSERT_GT(beyond, bandSize) << "more than the band must lie past the cut";
    // Bad sectors on both sides of the cut: only the ones below it stay listed.
    std::vector<uint32_t> bad;
    for (uint32_t s = 1001; s < c.sectors && bad.size() < 4; s += 4999)
      if (!owned[s]) bad.push_back(s);
    ASSERT_EQ(bad.size(), 4u);
    {
      EngineOnImage engine(image);
      HPFS_VOLUME volume(engine.record());
      ASSERT_EQ(volume.Open(), KV_OK);
      BAD_SECT_LIST list;
      for (uint32_t s : bad) ASSERT_EQ(list.Add(s), KV_OK);
      ASSERT_EQ(volume.AddBadSectors(&list), KV_OK);
    }
    {
      EngineOnImage engine(image);
      engine.record()->usedSectors = used;
      ASSERT_EQ(ResizeLocked(engine.record(), target), KV_OK);
    }
    EXPECT_EQ(SfdiskEntry(image), Expected(target, "83"));
    ExpectClean(dir, image, target, before.tree);
    const std::vector<uint8_t> after = ReadSectors(image, HPFS_SUPER_SECTOR, 1);
    EXPECT_LT(Le32(after, 56), target);
    EXPECT_EQ(Le32(after, 16), target & ~3u);
    std::vector<uint32_t> below;
    for (uint32_t s : bad)
      if (s < target) below.push_back(s);
    ASSERT_EQ(Le32(after, 20), below.size());
    const std::vector<uint8_t> list = ReadSectors(image, Le32(after, 32), 4);
    for (size_t i = 0; i < below.size(); ++i) EXPECT_EQ(Le32(list, 4 + 4 * i), below[i]);
  }
}

TEST(HpfsResize, ShrinkBelowTheUsedSectorsGives714AndWritesNothing) {
  kvtest::TempDir dir;
  const std::string image = Populated(dir, 40000, kFill);
  const std::string before = Md5(image);
  {
    EngineOnImage engine(image);
    engine.record()->usedSectors = 9000;
    EXPECT_EQ(ResizeLocked(engine.record(), 8999), ERR_HPFS_SHRINK_BELOW_USED);
  }
  EXPECT_EQ(Md5(image), before);
}

}  // namespace
