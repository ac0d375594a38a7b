// The HPFS format against the independent reader and blkid: sizes from the smallest to past
// the larger bitmap list, the refusals, the label and the placement of the structures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvapi.h"
#include "engine/mbr_ondisk.h"
#include "hpfs_fixture.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_format_test {

namespace {

using namespace hpfstest;

// Formats partitions in temporary images through the engine, then judges the bytes on disk from
// outside: raw sectors, the Python reader and blkid. Engine sessions live in their own blocks, so
// each has ended before the image file is read back. One test turns that around and breaks a good
// volume byte by byte, to show that the reader notices. Sector numbers inside a volume count from
// the partition's start; Sector adds kStart, so sector 0 is read at byte 63 * 512.
std::vector<uint8_t> Sector(const std::string& image, uint32_t sector) {
  return kvtest::ReadFileRange(image, (uint64_t{kStart} + sector) * 512, 512);
}

TEST(HpfsFormat, SizesGiveVolumesTheReaderAndBlkidAccept) {
  struct Case {
    uint32_t sectors;
    uint32_t dirBand;
    uint8_t funcVersion;
  };
  // Expected band sizes stay at 200 sectors up to 20480 and stand at 16000 for the two largest;
  // 403 sits beside 400 to show a size that is not a multiple of four.
  const Case cases[] = {{400, 200, 2},        {403, 200, 2},      {20480, 200, 2},
                        {32768, 320, 2},      {100000, 960, 2},   {1638401, 16000, 2},
                        {9000000, 16000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    kvtest::TempDir dir;
    const std::string image = PartitionImage(dir, c.sectors);
    {
      EngineOnImage engine(image);
      ASSERT_EQ(FormatLocked(engine.record(), "data"), KV_OK);
      EXPECT_EQ(std::string(engine.record()->label), "DATA");
    }
    // The volume proper is cut to a multiple of four sectors: 403 gives 400, 1638401 gives
    // 1638400. The boot sector alone is compared with the uncut count.
    const uint32_t volume = c.sectors & ~3u;
    const std::vector<uint8_t> boot = Sector(image, 0);
    EXPECT_EQ(GetLe32(&boot[32]), c.sectors);   // bsHugeSects keeps the full count
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[43]), 11), "DATA       ");
    const std::vector<uint8_t> super = Sector(image, HPFS_SUPER_SECTOR);
    EXPECT_EQ(GetLe32(&super[16]), volume);
    EXPECT_EQ(GetLe32(&super[48]), c.dirBand);
    EXPECT_EQ(super[9], c.funcVersion);
    const std::vector<uint8_t> spare = Sector(image, HPFS_SPARE_SECTOR);
    // The format ran with test 0, so no sector was surface-tested and the spare block has to say
    // so.
    EXPECT_EQ(spare[8], HPFS_SPARE_FAST_FORMAT);
    EXPECT_EQ(GetLe32(&spare[20]), HpfsMaxHotFixes(volume));

    const ReaderResult r = RunReader(dir, image);
    EXPECT_EQ(r.status, 0) << r.output;
    // at() throws when the reader printed no such figure, so a reader that stopped early fails the
    // test instead of comparing an empty string.
    EXPECT_EQ(r.figures.at("sectors"), std::to_string(volume));
    EXPECT_EQ(r.figures.at("files"), "0");
    EXPECT_TRUE(r.tree.empty());
    // The engine's own count of the free sectors agrees with the reader's.
    {
      EngineOnImage engine(image);
      // The count and the estimate below take no record: they work on the state loaded here, and
      // so must come before hpfsReleaseVolume.
      ASSERT_EQ(hpfsLoadVolume(engine.record()), KV_OK);
      EXPECT_EQ(std::to_string(hpfsCountFreeSectors(0, volume)), r.figures.at("free"));
      // An empty volume: the root's dirblock is the only one in use, outside the band.
      EXPECT_EQ(HpfsEstimateFileCount(), 22u);
      hpfsReleaseVolume();
    }
    const auto tags = Blkid(image, c.sectors);
    // Asking count first turns a missing tag into an ordinary mismatch with "" rather than an
    // exception.
    EXPECT_EQ(tags.count("TYPE") ? tags.at("TYPE") : "", "hpfs");
    EXPECT_EQ(tags.count("LABEL") ? tags.at("LABEL") : "", "DATA");
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", GetLe32(&boot[39]));
    EXPECT_EQ(r.figures.at("serial"), serial);
  }
}

TEST(HpfsFormat, RefusalsWriteNothing) {
  struct Case {
    uint32_t sectors;
    bool locked;
    KVRET expected;
  };
  // 399 is one sector below the smallest size formatted above; 20480 is a good size, so there the
  // missing lock alone can cause the refusal.
  const Case cases[] = {{399, true, ERR_HPFS_TOO_SMALL}, {20480, false, ERR_LOCK_VIOLATION}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    kvtest::TempDir dir;
    const std::string image = PartitionImage(dir, c.sectors);
    // Taken after the partition table is written and over the whole image, so a stray write
    // outside the partition would show too.
    const std::string before = kvtest::Sha256(image);
    {
      EngineOnImage engine(image);
      EXPECT_EQ(c.locked ? FormatLocked(engine.record(), "x") : hpfsFormat(engine.record(), "x", 0),
                c.expected);
    }
    EXPECT_EQ(kvtest::Sha256(image), before);
  }
}

TEST(HpfsFormat, LargeVolumesKeepTheRootJustBelowTheDirectoryBand) {
  kvtest::TempDir dir;
  const std::string image = PartitionImage(dir, 100000);
  {
    EngineOnImage engine(image);
    // A null label is accepted and means none: the record's label is empty and the boot sector's
    // field holds eleven spaces.
    ASSERT_EQ(FormatLocked(engine.record(), nullptr), KV_OK);
    EXPECT_EQ(std::string(engine.record()->label), "");
  }
  const std::vector<uint8_t> super = Sector(image, HPFS_SUPER_SECTOR);
  const uint32_t band = GetLe32(&super[52]);
  EXPECT_EQ(band % HPFS_BAND_SECTORS, 0u);
  EXPECT_EQ(GetLe32(&super[60]), band - 12);   // the directory-band bitmap
  const uint32_t root = GetLe32(&super[12]);
  EXPECT_LT(root, band);
  // The root fnode and the first sector of its dirblock must both fall in the twelve sectors
  // before the band, where the band's bitmap also starts.
  EXPECT_GE(root, band - 12);
  const std::vector<uint8_t> fnode = Sector(image, root);
  const uint32_t top = GetLe32(&fnode[72]);
  EXPECT_LT(top, band);
  EXPECT_GT(top, band - 12);
  {
    // The information report's HPFS part from the loaded state.
    EngineOnImage engine(image);
    PARTITION_INFO info{};
    ASSERT_EQ(GetHpfsInfo(engine.record(), &info), KV_OK);
    EXPECT_EQ(info.kindWord, HPFS_FUNC_VERSION_SMALL);
    EXPECT_EQ(info.hpfs.totalSectors, 100000u);
    // 960 band sectors at four to a dirblock make 240. All of them are free as well, because the
    // root's dirblock lies outside the band.
    EXPECT_EQ(info.hpfs.dirBlocks, 960u / 4);
    EXPECT_EQ(info.hpfs.freeDirBlocks, 960u / 4);
    EXPECT_EQ(info.hpfs.hotFixesMax, 100u);
    EXPECT_EQ(info.hpfs.spareDirBlocks, 20u);
    EXPECT_EQ(info.hpfs.flags, HPFS_INFO_CLEAN);
    EXPECT_EQ(info.hpfs.dirBandStart, band);
  }
  const std::vector<uint8_t> boot = Sector(image, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[43]), 11), "           ");
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);
  EXPECT_EQ(GetLe32(&boot[28]), kStart);   // hidden sectors of a primary partition
}

TEST(HpfsFormat, SurfaceTestBadSectors) {
  struct Case {
    uint32_t bad;
    KVRET expected;
  };
  const Case cases[] = {{5, ERR_HPFS_BAD_SYSTEM_AREA}, {3001, KV_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    kvtest::TempDir dir;
    const std::string image = PartitionImage(dir, 20480);
    {
      EngineOnImage engine(image);
      // Faults are keyed by disk sector, so 3001 is set at 63 + 3001 = 3064. They exist in this
      // engine's disk object, not in the image file, so the reader later learns of the bad sector
      // from the volume's own list.
      engine.disk().Faults().badRead[kStart + c.bad] = 23;
      EXPECT_EQ(FormatLocked(engine.record(), nullptr, 1), c.expected);
    }
    if (c.expected != KV_OK) continue;
    const std::vector<uint8_t> super = Sector(image, HPFS_SUPER_SECTOR);
    EXPECT_EQ(GetLe32(&super[20]), 1u);
    // The list's first entry follows four bytes of header and is relative to the volume: 3001, not
    // 3064.
    EXPECT_EQ(GetLe32(&Sector(image, GetLe32(&super[32]))[4]), c.bad);
    EXPECT_EQ(Sector(image, HPFS_SPARE_SECTOR)[8], 0) << "the whole volume was tested";
    const ReaderResult r = RunReader(dir, image);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.figures.at("bad"), "1");
  }
}

// The reader is only an oracle if it sees faults: each broken structure is reported.
TEST(HpfsReader, ReportsTheFaultsItChecks) {
  kvtest::TempDir dir;
  const uint32_t sectors = 20480;
  const std::string formatted = PartitionImage(dir, sectors);
  {
    EngineOnImage engine(formatted);
    ASSERT_EQ(FormatLocked(engine.record(), "x"), KV_OK);
  }
  const std::vector<uint8_t> super = Sector(formatted, HPFS_SUPER_SECTOR);
  // The super block points to the list of bitmaps, whose first entry is the bitmap of band 0.
  const uint32_t bitmap0 = GetLe32(&Sector(formatted, GetLe32(&super[24]))[0]);
  const uint32_t root = GetLe32(&super[12]);
  const uint32_t top = GetLe32(&Sector(formatted, root)[72]);
  const uint32_t freeSector = 12000;   // in band 0, free after a format
  struct Case {
    const char* name;
    uint32_t sector;
    uint32_t offset;
    uint8_t value;
    const char* fault;
  };
  // A set bit means free, one bit a sector. Byte 2 as 0xFF frees sectors 16 to 23. Sector 12000
  // lies 12000 / 4096 = 2 sectors into the bitmap, at byte 3808 / 8 = 476; zero there marks 12000
  // to 12007 used.
  const Case cases[] = {
      {"an owned sector marked free", bitmap0, 2, 0xFF, "owned but free"},
      {"a free sector marked used", bitmap0 + freeSector / 4096, (freeSector % 4096) / 8, 0,
       "used without an owner"},
      {"a changed super block", HPFS_SUPER_SECTOR, 200, 1, "super block checksum"},
      {"a broken dirblock", top, 0, 0, "magic"},
      {"a root fnode with another parent", root, 28, 0x55, "root fnode parent"},
      {"a directory without its special entry", top, 20 + 2, 0, "no special entry first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "case.img";
    // Each case starts from the good volume again, so faults do not add up and the one reported
    // belongs to this case.
    EXPECT_TRUE(kvtest::CopySparse(formatted, image)) << formatted;
    std::vector<uint8_t> bytes = Sector(image, c.sector);
    bytes[c.offset] = c.value;
    const std::string one = dir / "one.bin";
    kvtest::WriteFileBytes(one, bytes);
    // notrunc matters: without it dd would cut the image off after the sector it writes.
    kvtest::Run("dd if=" + Q(one) + " of=" + Q(image) + " bs=512 seek=" +
                std::to_string(kStart + c.sector) + " conv=notrunc status=none");
    const ReaderResult r = RunReader(dir, image);
    EXPECT_EQ(r.status, 1) << r.output;
    // The status alone could come from some other fault, so the text must name the one planted.
    EXPECT_NE(r.output.find(c.fault), std::string::npos) << r.output;
  }
}

}  // namespace

}  // namespace hpfs_format_test
