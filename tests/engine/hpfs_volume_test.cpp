// HPFS_VOLUME: what Open refuses, the used map against the independent reader, the bad-block
// chain, the map for a target with bad sectors, serial, label and geometry, and moves and
// copies through the engine core.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/badsect.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/hpfs/hpfs_volume.h"
#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/mbr_ondisk.h"
#include "engine/state_map.h"
#include "hpfs_fixture.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_volume_test {

namespace {

using namespace hpfstest;

constexpr uint32_t C = kHeads * kSpt;
// A type-07 partition from the first track to the end of cylinder 1.
constexpr uint32_t kSectors = 2 * C - kSpt;

// A disk of `cylinders` with a freshly formatted HPFS partition of kSectors at kStart.
std::string FormattedDisk(const kvtest::TempDir& dir, uint32_t cylinders = 6) {
  const std::string image = PartitionImage(dir, kSectors, "7", cylinders * C - kSectors - kStart);
  EngineOnImage engine(image);
  EXPECT_EQ(FormatLocked(engine.record(), "vol"), KV_OK);
  return image;
}

void PatchSector(const std::string& image, uint32_t sector, uint32_t offset,
                 const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> all = kvtest::ReadFileRange(image, uint64_t{sector} * 512, 512);
  std::memcpy(all.data() + offset, bytes.data(), bytes.size());
  std::string out;
  const std::string tmp = image + ".sector";
  kvtest::WriteFileBytes(tmp, all);
  kvtest::Run("dd if=" + Q(tmp) + " of=" + Q(image) + " bs=512 seek=" + std::to_string(sector) +
                  " conv=notrunc status=none",
              &out);
}

TEST(HpfsVolume, OpenRefusesWhatItsUsedMapWouldMisread) {
  struct Case {
    const char* name;
    uint32_t sector;
    uint32_t offset;
    std::vector<uint8_t> bytes;
    KVRET expected;
    bool move;   // also try a move through the core, which must write nothing
  };
  const Case cases[] = {
      {"a sound volume", 0, 0, {}, KV_OK, false},
      {"another boot signature", 0, 38, {0x80}, ERR_HPFS_BOOT_SECTOR, false},
      {"another file-system name", 0, 54, {'N', 'T', 'F', 'S'}, ERR_HPFS_BOOT_SECTOR, true},
      {"no super block", HPFS_SUPER_SECTOR, 0, {0, 0, 0, 0}, ERR_HPFS_BOOT_SECTOR, false},
      {"no spare block", HPFS_SPARE_SECTOR, 4, {0, 0, 0, 0}, ERR_HPFS_BOOT_SECTOR, false},
      {"a volume larger than the partition", HPFS_SUPER_SECTOR, 16, {0, 0, 0, 0x10},
       ERR_HPFS_BOOT_SECTOR, false},
      {"a bitmap list outside", HPFS_SUPER_SECTOR, 24, {0xF0, 0xFF, 0xFF, 0}, ERR_HPFS_BOOT_SECTOR, false},
      {"marked dirty", HPFS_SPARE_SECTOR, 8, {HPFS_SPARE_DIRTY}, ERR_HPFS_INIT, true},
      {"marked damaged", HPFS_SPARE_SECTOR, 8, {HPFS_SPARE_DAMAGED}, ERR_HPFS_INIT, false},
  };
  kvtest::TempDir dir;
  const std::string formatted = FormattedDisk(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "case.img";
    EXPECT_TRUE(kvtest::CopySparse(formatted, image)) << formatted;
    if (!c.bytes.empty()) PatchSector(image, kStart + c.sector, c.offset, c.bytes);
    const std::string before = kvtest::Sha256(image);
    {
      EngineOnImage engine(image);
      ASSERT_EQ(engine.record()->fsClass, FS_HPFS);
      VOLUME_BASE* volume = nullptr;
      EXPECT_EQ(kvCreateVolume(engine.record(), nullptr, &volume), c.expected);
      delete volume;
      // A move of a volume that cannot be opened writes nothing.
      if (c.move) {
        EXPECT_NE(enMove(engine.record(), 3 * C, 0), KV_OK);
      }
    }
    if (c.move) {
      EXPECT_EQ(kvtest::Sha256(image), before);
    }
  }
}

TEST(HpfsVolume, UsedMapBadSectorsAndTheReaderAgree) {
  kvtest::TempDir dir;
  const std::string image = FormattedDisk(dir);
  EngineOnImage engine(image);
  HPFS_VOLUME volume(engine.record());
  ASSERT_EQ(volume.Open(), KV_OK);

  auto check = [&](const std::vector<uint32_t>& bad) {
    const ReaderResult r = RunReader(dir, image);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<uint8_t> owned = OwnedMap(r, kSectors);
    STATE_MAP* map = nullptr;
    uint32_t unit = 0;
    uint32_t units = 0;
    ASSERT_EQ(volume.GetUsedMap(&map, &unit, &units, 0, nullptr), KV_OK);
    ASSERT_EQ(unit, 1u);
    ASSERT_EQ(units, kSectors & ~3u);
    // The map is the reader's owned sectors less the bad ones (never carried).
    for (uint32_t s : bad) owned[s] = 0;
    uint32_t differ = 0;
    for (uint32_t s = 0; s < units; ++s) differ += map->IsSet(s) != (owned[s] != 0);
    EXPECT_EQ(differ, 0u);
    BAD_SECT_LIST listed;
    ASSERT_EQ(volume.GetBadSectors(&listed), KV_OK);
    ASSERT_EQ(listed.Count(), static_cast<int32_t>(bad.size()));
    for (size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(listed.Contains(bad[i]), 1) << bad[i];
  };
  check({});

  BAD_SECT_LIST first;
  for (uint32_t s : {9000u, 700u, 9001u}) first.Add(s);
  ASSERT_EQ(volume.AddBadSectors(&first), KV_OK);
  check({700, 9000, 9001});
  // Known ones are not added twice; the 512th entry starts a second block.
  BAD_SECT_LIST more;
  more.Add(700);
  for (uint32_t s = 20000; s < 20000 + 520; ++s) more.Add(s);
  ASSERT_EQ(volume.AddBadSectors(&more), KV_OK);
  std::vector<uint32_t> all = {700, 9000, 9001};
  for (uint32_t s = 20000; s < 20000 + 520; ++s) all.push_back(s);
  check(all);
  // Clearing frees the second block and every listed sector; the first block stays, empty.
  ASSERT_EQ(volume.ClearBadSectors(), KV_OK);
  check({});
  EXPECT_EQ(GetLe32(volume.Super().badSectors), 0u);
}

// A list block that fills up takes the next free run for its successor; sectors being listed
// as bad in the same call are never that run.
TEST(HpfsVolume, ANewListBlockNeverLandsOnSectorsBeingListed) {
  kvtest::TempDir dir;
  const std::string image = FormattedDisk(dir);
  EngineOnImage engine(image);
  HPFS_VOLUME volume(engine.record());
  ASSERT_EQ(volume.Open(), KV_OK);
  BAD_SECT_LIST full;
  for (uint32_t s = 20000; s < 20000 + HPFS_BADLIST_ENTRIES; ++s) full.Add(s);
  ASSERT_EQ(volume.AddBadSectors(&full), KV_OK);
  uint32_t run = 0;
  ASSERT_EQ(volume.FindFreeSectors(HPFS_BADLIST_SECTORS, &run), KV_OK);
  BAD_SECT_LIST more;
  for (uint32_t s = run; s < run + HPFS_BADLIST_SECTORS; ++s) more.Add(s);
  ASSERT_EQ(volume.AddBadSectors(&more), KV_OK);

  uint8_t head[4] = {};
  std::ifstream in(image, std::ios::binary);
  in.seekg((uint64_t{kStart} + GetLe32(volume.Super().badBlockList)) * HPFS_SECTOR_BYTES);
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(head), sizeof head));
  const uint32_t second = GetLe32(head);
  ASSERT_NE(second, 0u);
  EXPECT_TRUE(second + HPFS_BADLIST_SECTORS <= run || second >= run + HPFS_BADLIST_SECTORS)
      << "second list block at " << second << ", listed bad " << run;
  BAD_SECT_LIST listed;
  ASSERT_EQ(volume.GetBadSectors(&listed), KV_OK);
  EXPECT_EQ(listed.Count(), static_cast<int32_t>(HPFS_BADLIST_ENTRIES + HPFS_BADLIST_SECTORS));
  const ReaderResult r = RunReader(dir, image);
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(HpfsVolume, TargetBadSectorsUnderUsedSectorsGive122) {
  kvtest::TempDir dir;
  const std::string image = FormattedDisk(dir);
  EngineOnImage engine(image);
  HPFS_VOLUME volume(engine.record());
  ASSERT_EQ(volume.Open(), KV_OK);
  // A target a track larger, further on the disk.
  KVPARTITION target = *engine.record();
  target.volume = nullptr;
  target.firstSector = 3 * C;
  target.sectorCount = kSectors + kSpt;
  const uint32_t super = HPFS_SUPER_SECTOR;
  const uint32_t freeSector = kSectors / 2 + 3000;   // free space after format
  struct Case {
    uint32_t relative;
    KVRET expected;
  };
  const Case cases[] = {{super, ERR_BAD_SECTOR_IN_AREA}, {freeSector, KV_OK},
                        {kSectors + 10, KV_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    BAD_SECT_LIST bad;
    bad.Add(target.firstSector + c.relative);
    STATE_MAP* map = nullptr;
    uint32_t unit = 0;
    uint32_t units = 0;
    EXPECT_EQ(volume.GetUsedMapForTarget(&map, &bad, &target, &unit, &units), c.expected);
    EXPECT_EQ(map == nullptr, c.expected != KV_OK);
    EXPECT_EQ(volume.UsedMap() == nullptr, c.expected != KV_OK);
  }
  // An overlapping target takes the volume's own bad sectors that lie in both areas.
  BAD_SECT_LIST own;
  own.Add(freeSector);
  ASSERT_EQ(volume.AddBadSectors(&own), KV_OK);
  target.firstSector = kStart + 1000;
  BAD_SECT_LIST bad;
  STATE_MAP* map = nullptr;
  uint32_t unit = 0;
  uint32_t units = 0;
  EXPECT_EQ(volume.GetUsedMapForTarget(&map, &bad, &target, &unit, &units), KV_OK);
  EXPECT_EQ(bad.Contains(kStart + freeSector), 1);
}

TEST(HpfsVolume, SerialLabelAndGeometry) {
  kvtest::TempDir dir;
  const std::string image = FormattedDisk(dir);
  {
    EngineOnImage engine(image);
    HPFS_VOLUME volume(engine.record());
    ASSERT_EQ(volume.Open(), KV_OK);
    char label[VOLUME_LABEL_BUFFER + 4];
    std::memset(label, 'x', sizeof label);
    ASSERT_EQ(volume.GetVolumeLabel(label), KV_OK);
    EXPECT_EQ(std::string(label), "VOL        ");
    EXPECT_EQ(label[VOLUME_LABEL_BUFFER], 'x') << "nothing beyond the 12 bytes";
    ASSERT_EQ(volume.SetSerialNumber(0), KV_OK);
    EXPECT_NE(engine.record()->serial, 0u);
    ASSERT_EQ(volume.SetSerialNumber(0x12345678), KV_OK);
    EXPECT_EQ(engine.record()->serial, 0x12345678u);
    ASSERT_EQ(volume.SetGeometry(16, 32), KV_OK);
  }
  const std::vector<uint8_t> boot = kvtest::ReadFileRange(image, uint64_t{kStart} * 512, 512);
  EXPECT_EQ(GetLe16(&boot[24]), 32u);
  EXPECT_EQ(GetLe16(&boot[26]), 16u);
  const auto tags = Blkid(image, kSectors);
  EXPECT_EQ(tags.count("UUID") ? tags.at("UUID") : "", "1234-5678");
  EXPECT_EQ(tags.count("LABEL") ? tags.at("LABEL") : "", "VOL");
  EXPECT_EQ(RunReader(dir, image).status, 0);
}

TEST(HpfsVolume, FormattedThroughTheCore) {
  kvtest::TempDir dir;
  const std::string image = PartitionImage(dir, kSectors, "7", 4 * C);
  {
    EngineOnImage engine(image);
    // The core locks the partition, gives the label as OEM text and sets type and class.
    ASSERT_EQ(enFormat(engine.record(), FS_HPFS, "Daten", 0), KV_OK);
    EXPECT_EQ(engine.record()->fsClass, FS_HPFS);
    EXPECT_EQ(engine.record()->type, 0x07);
    EXPECT_GT(engine.record()->freeSectors, 0u);
    EXPECT_LT(engine.record()->freeSectors, kSectors);
  }
  const ReaderResult r = RunReader(dir, image);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.figures.at("label"), "DATEN");
  const auto tags = Blkid(image, kSectors);
  EXPECT_EQ(tags.count("TYPE") ? tags.at("TYPE") : "", "hpfs");
  EXPECT_EQ(tags.count("LABEL") ? tags.at("LABEL") : "", "DATEN");
}

TEST(HpfsVolume, MovedAndCopiedThroughTheCore) {
  kvtest::TempDir dir;
  const std::string image = FormattedDisk(dir, 9);
  const ReaderResult before = RunReader(dir, image);
  ASSERT_EQ(before.status, 0) << before.output;
  // A primary partition moved to cylinder 3 begins a track into it.
  const uint32_t movedTo = 3 * C + kSpt;
  {
    EngineOnImage engine(image);
    ASSERT_EQ(enMove(engine.record(), 3 * C, 0), KV_OK);
  }
  const ReaderResult moved = RunReader(dir, image, movedTo);
  EXPECT_EQ(moved.status, 0) << moved.output;
  EXPECT_EQ(moved.figures, before.figures);
  EXPECT_EQ(GetLe32(&kvtest::ReadFileRange(image, uint64_t{movedTo} * 512, 512)[28]), movedTo);
  const uint32_t copiedTo = CopyThroughTheCore(image, movedTo, 5 * C);
  ASSERT_NE(copiedTo, 0u);
  const ReaderResult copied = RunReader(dir, image, copiedTo);
  EXPECT_EQ(copied.status, 0) << copied.output;
  EXPECT_NE(copied.figures.at("serial"), moved.figures.at("serial")) << "a copy gets a new serial";
  EXPECT_EQ(copied.figures.at("free"), moved.figures.at("free"));
  EXPECT_EQ(GetLe32(&kvtest::ReadFileRange(image, uint64_t{copiedTo} * 512, 512)[28]), copiedTo);
  const auto tags = Blkid(image, kSectors, copiedTo);
  EXPECT_EQ(tags.count("TYPE") ? tags.at("TYPE") : "", "hpfs");
}

}  // namespace

}  // namespace hpfs_volume_test
