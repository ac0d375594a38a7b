// Growing and shrinking HPFS volumes: the grown and shrunk volumes check clean with our check
// and the Python reader, keep every file's md5, and the partition table gives the new size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/badsect.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_check.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_resize.h"
#include "engine/hpfs/hpfs_volume.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "engine/kvpart.h"
#include "hpfs_check_fixture.h"
#include "hpfs_convert_fixture.h"
#include "hpfs_fixture.h"
#include "hpfs_relocate_fixture.h"
#include "hpfs_resize_fixture.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_resize_test {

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
      {"past 8388608 sectors: a larger bitmap list", 8388000, 8400000, 100},
  };
  for (const GrowCase& g : cases) {
    SCOPED_TRACE(g.name);
    kvtest::TempDir dir;
    const std::string image = GrowImage(dir, g.from, g.to - g.from + kHeads * kSpt,
                                        "--fanout 2,2 --files 6 --size 1200 --fragment 3");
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
    const std::vector<uint8_t> super = ReadSectors(image, HPFS_SUPER_SECTOR, 1);
    const uint32_t listSectors = HpfsBitmapListSectors(g.to & ~3u);
    const std::vector<uint8_t> list = ReadSectors(image, Le32(super, 24), listSectors);
    const uint32_t bands = HpfsBandCount(g.to & ~3u);
    for (uint32_t band = 0; band < bands; ++band) EXPECT_NE(Le32(list, 4 * band), 0u) << band;
    EXPECT_EQ(Le32(list, 4 * bands), 0u);
    // The added bands' bitmaps (and an old last odd band's, cut short before) at home: an odd
    // band's last 4 sectors, the even band's first 4 beside them.
    const uint32_t oldBands = HpfsBandCount(g.from & ~3u);
    for (uint32_t band = oldBands - (oldBands % 2 == 0 ? 1 : 0); band < bands; ++band) {
      const uint32_t home = band * HPFS_BAND_SECTORS + (band % 2 ? HPFS_BAND_SECTORS - 4 : 0);
      if (home + 4 <= (g.to & ~3u)) {
        EXPECT_EQ(Le32(list, 4 * band), home) << band;
      }
    }
    const std::vector<uint8_t> spare = ReadSectors(image, HPFS_SPARE_SECTOR, 1);
    EXPECT_EQ(Le32(spare, 20), g.hotFixesAfter);
    const std::vector<uint8_t> hot = ReadSectors(image, Le32(spare, 12), 4);
    std::set<uint32_t> replacements;
    for (uint32_t i = 0; i < g.hotFixesAfter; ++i)
      replacements.insert(Le32(hot, 4 * (g.hotFixesAfter + i)));
    EXPECT_EQ(replacements.size(), g.hotFixesAfter);
    EXPECT_EQ(replacements.count(0), 0u);
    // The resize record is gone from the last sector.
    EXPECT_EQ(ReadSectors(image, g.to - 1, 1), std::vector<uint8_t>(HPFS_SECTOR_BYTES, 0));
  }
}

// The surface test of the added sectors: the unreadable ones end in the bad-block list, and
// no structure of the grow takes one (the new bands' bitmaps would go to these first).
TEST(HpfsResize, GrowListsTheBadSectorsItsSurfaceTestFinds) {
  struct Case {
    uint32_t from;
    uint32_t to;
    std::vector<uint32_t> bad;
  };
  const Case cases[] = {{20000, 30000, {20001, 25000, 29990}},
                        {16000, 40000, {32765, 32768, 39990}}};
  for (const Case& g : cases) {
    SCOPED_TRACE(g.to);
    kvtest::TempDir dir;
    const std::string image =
        GrowImage(dir, g.from, g.to - g.from + kHeads * kSpt, "--fanout 2 --files 4");
    const ReaderResult before = RunReader(dir, image);
    ASSERT_EQ(before.status, 0) << before.output;
    {
      EngineOnImage engine(image);
      for (const uint32_t s : g.bad)
        engine.disk().Faults().badRead[kStart + s] = platform::kErrorCrc;
      ASSERT_EQ(ResizeLocked(engine.record(), g.to, HPFS_RESIZE_TEST), KV_OK);
    }
    kvtest::Run("sfdisk -q --part-type " + Q(image) + " 1 83");
    ExpectClean(dir, image, g.to, before.tree);
    const std::vector<uint8_t> super = ReadSectors(image, HPFS_SUPER_SECTOR, 1);
    ASSERT_EQ(Le32(super, 20), g.bad.size());
    const std::vector<uint8_t> list = ReadSectors(image, Le32(super, 32), 4);
    for (size_t i = 0; i < g.bad.size(); ++i) EXPECT_EQ(Le32(list, 4 + 4 * i), g.bad[i]);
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
    AddBad(image, bad);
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

// A shrink that stops on an unreadable sector of a file it moves, or on an unwritable sector
// at either of two points of its writes, leaves the volume whole with every file, and no
// sector marked used that nothing owns: what it took for the unfinished move goes back.
TEST(HpfsResize, AFailedShrinkLeavesNoSectorWithoutAnOwner) {
  kvtest::TempDir dir;
  // The built volume: its file ALPHA has its data at 20100-20399, past the new end.
  const ShrinkCase& c = kShrinkCases[1];
  const std::string image = ShrinkImage(dir, c);
  const ReaderResult before = RunReader(dir, image);
  ASSERT_EQ(before.status, 0) << before.output;
  const uint32_t used = UsedByReader(before, c.sectors);
  const uint32_t target = NearUsed(used);
  ASSERT_LT(target, 20100u);
  const std::string pristine = dir / "pristine.img";
  ASSERT_TRUE(kvtest::CopySparse(image, pristine)) << image;
  const std::vector<uint8_t> super = ReadSectors(image, HPFS_SUPER_SECTOR, 1);
  const std::vector<platform::WrittenSector> log = ResizeLogged(image, target, used);
  // Writes that fail with the disk's own error: not the band bitmaps (a bitmap that cannot
  // be written keeps whatever it says).
  const std::vector<uint8_t> list = ReadSectors(pristine, Le32(super, 24), 4);
  std::set<uint64_t> bitmaps;
  for (uint32_t band = 0; band < HpfsBandCount(c.sectors); ++band)
    for (uint32_t k = 0; k < HPFS_BITMAP_SECTORS; ++k)
      bitmaps.insert(kStart + Le32(list, 4 * band) + k);
  auto writeAt = [&](size_t from) {
    while (from < log.size() && bitmaps.count(log[from].lba)) ++from;
    return from < log.size() ? log[from].lba : 0;
  };
  struct Fault {
    const char* name;
    bool read;
    uint64_t lba;
  };
  const Fault faults[] = {
      {"an unreadable sector of a file", true, kStart + 20250},
      {"an unwritable sector a third of the way", false, writeAt(log.size() / 3)},
      {"an unwritable sector two thirds of the way", false, writeAt(2 * log.size() / 3)},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
    {
      EngineOnImage engine(image);
      engine.record()->usedSectors = used;
      auto& plan = f.read ? engine.disk().Faults().badRead : engine.disk().Faults().badWrite;
      plan[f.lba] = f.read ? platform::kErrorReadFault : platform::kErrorWriteFault;
      EXPECT_NE(ResizeLocked(engine.record(), target), KV_OK);
    }
    const ReaderResult r = RunReader(dir, image);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.tree, before.tree);
    const CheckResult check = Check(image);
    EXPECT_EQ(check.ret, KV_OK) << check.log;
  }
}

// System structures that another system left past the new end: each one comes below it,
// with whatever names it, and the shrunk volume checks clean with every file.
TEST(HpfsResize, ShrinkBringsEverySystemStructureBelowTheNewEnd) {
  struct Place {
    const char* name;
    uint32_t holder;    // the super or spare block
    uint32_t pointer;   // -1: the structure's parent is the holder; else the holder's u32 here
    std::vector<uint32_t> offsets;
    uint32_t count;
    bool manyBad;       // more bad sectors than one bad-block list block holds
  };
  constexpr uint32_t kSelf = ~0u;
  const uint32_t hotFixMax = HpfsMaxHotFixes(40000);
  const uint32_t cpData = HPFS_CPINFO_ENTRIES_OFFSET + 8;
  const Place places[] = {
      {"user table", HPFS_SUPER_SECTOR, kSelf, {96}, 8, false},
      {"bitmap list", HPFS_SUPER_SECTOR, kSelf, {24}, 4, false},
      {"hot-fix list", HPFS_SPARE_SECTOR, kSelf, {12}, 4, false},
      {"a hot-fix replacement sector", HPFS_SPARE_SECTOR, 12, {4 * hotFixMax}, 1, false},
      {"a spare dirblock", HPFS_SPARE_SECTOR, kSelf, {108}, 4, false},
      {"code-page information sector", HPFS_SPARE_SECTOR, kSelf, {32}, 1, false},
      {"code-page data sector of both entries", HPFS_SPARE_SECTOR, 32,
       {cpData, cpData + HPFS_CPINFO_ENTRY_BYTES}, 1, false},
      {"first bad-block list block", HPFS_SUPER_SECTOR, kSelf, {32}, 4, true},
      {"second bad-block list block", HPFS_SUPER_SECTOR, 32, {0}, 4, true},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    kvtest::TempDir dir;
    const std::string image = Populated(dir, 40000, kFill);
    const ReaderResult populated = RunReader(dir, image);
    const uint32_t target = NearUsed(UsedByReader(populated, 40000));
    if (p.manyBad) {
      // 520 free sectors below the new end and 10 past it, a block's worth first.  (The list's
      // second block goes to the first 4 free sectors, which must not be among the next ones.)
      std::vector<uint8_t> owned = OwnedMap(populated, 40000);
      std::vector<uint32_t> bad;
      for (uint32_t s = 1000; s < target && bad.size() < HPFS_BADLIST_ENTRIES; s += 3)
        if (!owned[s]) bad.push_back(s);
      AddBad(image, bad);
      owned = OwnedMap(RunReader(dir, image), 40000);
      uint32_t run = 0;
      while (owned[run] || owned[run + 1] || owned[run + 2] || owned[run + 3]) ++run;
      for (uint32_t k = 0; k < 4; ++k) owned[run + k] = 1;
      std::vector<uint32_t> more;
      for (uint32_t s = bad.back() + 3; s < target && more.size() < 9; s += 3)
        if (!owned[s]) more.push_back(s);
      for (uint32_t s = 39000; s < 40000 && more.size() < 19; s += 7)
        if (!owned[s]) more.push_back(s);
      ASSERT_EQ(more.size(), 19u);
      AddBad(image, more);
    }
    const uint32_t parent =
        p.pointer == kSelf ? p.holder : Le32(ReadSectors(image, p.holder, 1), p.pointer);
    ASSERT_GE(PlaceHigh(image, parent, p.offsets, p.count, 36000), 36000u);
    const ReaderResult before = RunReader(dir, image);
    ASSERT_EQ(before.status, 0) << before.output;
    const uint32_t used = UsedByReader(before, 40000);
    {
      EngineOnImage engine(image);
      engine.record()->usedSectors = used;
      ASSERT_EQ(ResizeLocked(engine.record(), target), KV_OK);
    }
    ExpectClean(dir, image, target, before.tree);
    const uint32_t after =
        p.pointer == kSelf ? p.holder : Le32(ReadSectors(image, p.holder, 1), p.pointer);
    for (const uint32_t offset : p.offsets)
      EXPECT_LE(Le32(ReadSectors(image, after, 1), offset) + p.count, target);
  }
}

// Volumes whose directory band finds no room below the new end in the first pass of the
// moves: in the second one the band moves to the run the user table was moved out of, or
// (when it cannot shrink and no run holds it whole) a new band of 200 sectors is taken and
// the walk moves the old band's dirblocks out of the cut.
TEST(HpfsResize, ShrinkFindsTheDirectoryBandRoomInASecondPass) {
  struct Case {
    const char* name;
    std::string (*make)(const kvtest::TempDir&);
    uint32_t first;   // where the band must lie
    uint32_t end;
  };
  const Case cases[] = {
      {"the user table moved out of the band's one run",
       [](const kvtest::TempDir& d) { return CrowdedBand(d, ""); }, kCrowdedRun,
       kCrowdedRun + 260},
      {"a new band", [](const kvtest::TempDir& d) { return FullBandNoRoom(d); }, 0,
       kCrowdedTarget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = c.make(dir);
    const ReaderResult before = RunReader(dir, image);
    ASSERT_EQ(before.status, 0) << before.output;
    {
      EngineOnImage engine(image);
      engine.record()->usedSectors = UsedByReader(before, 40000);
      ASSERT_EQ(ResizeLocked(engine.record(), kCrowdedTarget), KV_OK);
    }
    ExpectClean(dir, image, kCrowdedTarget, before.tree);
    const std::vector<uint8_t> super = ReadSectors(image, HPFS_SUPER_SECTOR, 1);
    EXPECT_EQ(Le32(super, 48), 200u);
    EXPECT_GE(Le32(super, 52), c.first);
    EXPECT_LT(Le32(super, 56), c.end);
    EXPECT_LE(Le32(super, 60) + 4, kCrowdedTarget);
    EXPECT_LE(Le32(super, 96) + 8, kCrowdedTarget);
  }
}

// No run below the new end holds even a new band (every 150th sector there is bad): 1033,
// and the volume stays whole at its old size, whatever the passes moved.
TEST(HpfsResize, ShrinkWithNoRoomForTheBandGives1033AndLeavesTheVolumeWhole) {
  kvtest::TempDir dir;
  const std::string image = FullBandNoRoom(dir, 150);
  const ReaderResult before = RunReader(dir, image);
  ASSERT_EQ(before.status, 0) << before.output;
  {
    EngineOnImage engine(image);
    engine.record()->usedSectors = UsedByReader(before, 40000);
    EXPECT_EQ(ResizeLocked(engine.record(), kCrowdedTarget), ERR_HPFS_CANNOT_SHRINK);
  }
  EXPECT_EQ(SfdiskEntry(image), Expected(40000, "83"));
  ExpectClean(dir, image, 40000, before.tree);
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

// A partition typed 0x3C: its last sector holds a resize record naming the old and new sizes.
void ExpectResizeRecord(const std::string& image, uint32_t oldSectors) {
  const std::vector<uint8_t> mbr = kvtest::ReadFileRange(image, 0, 512);
  ASSERT_EQ(mbr[446 + 4], HPFS_BUSY_TYPE);
  const uint32_t size = GetLe32(&mbr[446 + 12]);
  const std::vector<uint8_t> record = ReadSectors(image, size - 1, 1);
  ASSERT_EQ(Le32(record, 0), HPFS_RESIZE_MAGIC);
  EXPECT_EQ(Le32(record, 4), HPFS_RESIZE_KIND);
  EXPECT_EQ(Le32(record, 12), size - 1);
  EXPECT_EQ(Le32(record, 16), oldSectors);
  EXPECT_EQ(Le32(record, 20), size);
}

// The disk's write log of a resize replayed sector by sector onto a copy of the image as it
// was (its holes kept): every state is the old volume or the new one whole, with its files, or
// (while a grow works) typed 0x3C with a resize record naming both sizes.
struct Replay {
  Replay(const std::string& from, const std::string& to) : path(to) {
    EXPECT_TRUE(kvtest::CopySparse(from, to)) << from;
    fd = ::open(to.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
  }
  ~Replay() { ::close(fd); }
  void Write(const platform::WrittenSector& w) const {
    ASSERT_EQ(::pwrite(fd, w.data.data(), 512, static_cast<off_t>(w.lba * 512)), 512);
  }
  std::string path;
  int fd = -1;
};

void ExpectEveryPrefixWhole(const kvtest::TempDir& dir, const std::string& image,
                            uint32_t newSectors, uint32_t used, bool allowLeaks,
                            uint32_t* busyStates, uint64_t failAt = 0) {
  const ReaderResult original = RunReader(dir, image);
  ASSERT_EQ(original.status, 0) << original.output;
  const uint32_t oldSectors = static_cast<uint32_t>(std::stoul(original.figures.at("sectors")));
  const std::string oldRoot =
      std::to_string(Le32(ReadSectors(image, HPFS_SUPER_SECTOR, 1), 12));
  const std::string before = dir / "before.img";
  ASSERT_TRUE(kvtest::CopySparse(image, before)) << image;
  const std::vector<platform::WrittenSector> log = ResizeLogged(image, newSectors, used, failAt);
  ASSERT_GT(log.size(), 10u);
  // The reader walks every state in one run.
  const std::vector<ReaderResult> states = ReadEachPrefix(dir, before, log);
  Replay replay(before, dir / "state.img");
  for (size_t n = 0; n <= log.size(); ++n) {
    if (n > 0) replay.Write(log[n - 1]);
    SCOPED_TRACE("after " + std::to_string(n) + " of " + std::to_string(log.size()));
    const std::vector<uint8_t> mbr = kvtest::ReadFileRange(replay.path, 0, 512);
    if (mbr[446 + 4] == HPFS_BUSY_TYPE) {
      ++*busyStates;
      ExpectResizeRecord(replay.path, oldSectors);
      continue;
    }
    const ReaderResult& r = states[n];
    // Between the super block's write and the spare block's, the spare's checksum of the
    // super block is the old one; a shrink may leave sectors used that nothing owns yet.
    const bool spareNext = n < log.size() && log[n].lba == kStart + HPFS_SPARE_SECTOR;
    for (const std::string& line : Lines(r.output)) {
      if (line.rfind("FAULT: ", 0) != 0) continue;
      const bool leak = line.find("used without an owner") != std::string::npos;
      const bool checksum = line == "FAULT: super block checksum" && spareNext;
      // Between the super block's new size and the list's rewrite: the removed bands' entries.
      const bool list = allowLeaks && line.find("after the last band") != std::string::npos;
      // While the walk moves the root fnode, the back pointers to it (its children's parent
      // fields and the root dirblock's special entry) still name the old place until the walk
      // reaches them.
      const bool backPointer = allowLeaks && (line.find("parent " + oldRoot) != std::string::npos ||
                                              line.find("FAULT: /: special entry") == 0);
      EXPECT_TRUE((leak && allowLeaks) || checksum || list || backPointer) << line;
    }
    EXPECT_EQ(r.tree, original.tree);
    const std::string sectors = r.figures.at("sectors");
    EXPECT_TRUE(sectors == std::to_string(oldSectors) ||
                sectors == std::to_string(newSectors & ~3u))
        << sectors;
  }
}

TEST(HpfsResize, GrowIsWholeOrTypedBusyAfterEveryWrite) {
  kvtest::TempDir dir;
  const std::string image =
      GrowImage(dir, 20000, 20000 + kHeads * kSpt, "--fanout 2 --files 4 --size 900 --fragment 2");
  uint32_t busy = 0;
  ExpectEveryPrefixWhole(dir, image, 36000, 0, false, &busy);
  EXPECT_GT(busy, 5u);
}

// A grow whose write fails at one sector, for every sector a grow writes once the table says
// 0x3C: until the super block is on disk the old volume comes back whole under its own size
// and type; after that the partition stays 0x3C with its resize record.
TEST(HpfsResize, FailedGrowPutsTheOldVolumeBackWhileItIsWhole) {
  struct Case {
    const char* name;
    uint32_t to;
  };
  for (const Case& g : {Case{"in the same bands: the hot-fix list first", 30000},
                        Case{"into a new band: the bitmap list first", 36000}}) {
    SCOPED_TRACE(g.name);
    kvtest::TempDir dir;
    const std::string image =
        GrowImage(dir, 20000, 20000 + kHeads * kSpt, "--fanout 2 --files 4 --size 900 --fragment 2");
    const ReaderResult before = RunReader(dir, image);
    ASSERT_EQ(before.status, 0) << before.output;
    const std::string pristine = dir / "pristine.img";
    ASSERT_TRUE(kvtest::CopySparse(image, pristine)) << image;
    const std::vector<platform::WrittenSector> log = ResizeLogged(image, g.to);
    // The sectors first written from the table's first change on, in the order of their first
    // write (the record's sector goes out before).
    std::vector<std::pair<uint64_t, size_t>> firstWrites;
    std::set<uint64_t> seen;
    size_t superAt = log.size();
    bool tableChanged = false;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].lba == kStart + HPFS_SUPER_SECTOR) superAt = std::min(superAt, i);
      tableChanged = tableChanged || log[i].lba == 0;
      if (seen.insert(log[i].lba).second && tableChanged) firstWrites.emplace_back(log[i].lba, i);
    }
    ASSERT_LT(superAt, log.size());
    uint32_t restored = 0;
    uint32_t busy = 0;
    for (const auto& [lba, index] : firstWrites) {
      SCOPED_TRACE("write to " + std::to_string(lba) + " fails");
      ASSERT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
      {
        EngineOnImage engine(image);
        engine.disk().Faults().badWrite[lba] = platform::kErrorWriteFault;
        EXPECT_NE(ResizeLocked(engine.record(), g.to), KV_OK);
      }
      if (index > superAt) {
        ExpectResizeRecord(image, 20000);
        ++busy;
        continue;
      }
      EXPECT_EQ(SfdiskEntry(image), Expected(20000, "83"));
      const ReaderResult r = RunReader(dir, image);
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.tree, before.tree);
      EXPECT_EQ(r.figures, before.figures);
      EXPECT_EQ(Check(image).ret, KV_OK);
      EXPECT_EQ(ReadSectors(image, g.to - 1, 1), std::vector<uint8_t>(HPFS_SECTOR_BYTES, 0));
      ++restored;
    }
    EXPECT_GE(restored, 5u);
    EXPECT_GE(busy, 1u);
    // The way back, after every write: typed 0x3C with the record until the old volume is
    // whole under its own type.
    ASSERT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
    busy = 0;
    ExpectEveryPrefixWhole(dir, image, g.to, 0, false, &busy, kStart + HPFS_SUPER_SECTOR);
    EXPECT_GT(busy, 3u);
    EXPECT_EQ(SfdiskEntry(image), Expected(20000, "83"));
  }
}

TEST(HpfsResize, ShrinkKeepsEveryFileAfterEveryWrite) {
  constexpr const char* kSmallFill = "--fanout 2 --files 4 --size 900 --fragment 2";
  {
    SCOPED_TRACE("the band below the new end");
    kvtest::TempDir dir;
    const std::string image = PartitionImage(dir, 30000);
    {
      EngineOnImage engine(image);
      ASSERT_EQ(FormatLocked(engine.record(), "shrink"), KV_OK);
    }
    Tool("populate", image, kSmallFill);
    uint32_t busy = 0;
    ExpectEveryPrefixWhole(dir, image, 9000, 3000, true, &busy);
    EXPECT_EQ(busy, 0u);
  }
  {
    SCOPED_TRACE("the band moved in the second pass of the moves");
    kvtest::TempDir dir;
    const std::string image = CrowdedBand(dir, kSmallFill);
    const uint32_t bandBefore = Le32(ReadSectors(image, HPFS_SUPER_SECTOR, 1), 52);
    const ReaderResult before = RunReader(dir, image);
    ASSERT_EQ(before.status, 0) << before.output;
    const std::string original = dir / "original.img";
    ASSERT_TRUE(kvtest::CopySparse(image, original)) << image;
    const std::vector<platform::WrittenSector> log =
        ResizeLogged(image, kCrowdedTarget, UsedByReader(before, 40000));
    EXPECT_NE(Le32(ReadSectors(image, HPFS_SUPER_SECTOR, 1), 52), bandBefore);
    // No state names a free or invalidated sector, and each lists every file with its md5:
    // the bitmap list without the removed band's entry is on disk before the super block
    // names the new size and that list in one write.
    const uint32_t newList = Le32(ReadSectors(image, HPFS_SUPER_SECTOR, 1), 24);
    size_t sized = 0;
    while (sized < log.size() && !(log[sized].lba == kStart + HPFS_SUPER_SECTOR &&
                                   GetLe32(&log[sized].data[16]) == kCrowdedTarget))
      ++sized;
    ASSERT_LT(sized, log.size());
    EXPECT_EQ(GetLe32(&log[sized].data[24]), newList);
    size_t listed = 0;
    while (listed < sized && log[listed].lba != kStart + newList) ++listed;
    EXPECT_LT(listed, sized) << "the new list after the switch";
    const ReaderResult audit = AuditEveryPrefix(dir, original, log);
    EXPECT_EQ(audit.status, 0) << audit.output;
    EXPECT_EQ(audit.tree, before.tree);
  }
}


// Our check with every mend it offers taken (as `check --fix` runs it), on the partition of
// `image` after an engine start: its result.
KVRET CheckAndMend(const std::string& image) {
  EngineOnImage engine(image);
  kvtest::ScriptBridge bridge;
  bridge.SetDefaultAnswer(KVFIX_APPLY);
  ScopedUiBridge install(&bridge);
  const KVRET ret = hpfsCheckAndReport(engine.record(), nullptr, true);
  hpfsReleaseVolume();
  return ret;
}

// A FAT16 volume of `cylinders` made by mkfs.fat, `files` files of up to `maxBytes` spread
// over `folders` folders put there by mtools, converted to HPFS by the engine: its root,
// folders and system structures lie past the files, where the FAT volume was free.  With
// `fillerBytes`, a file of that size is copied in first and deleted after the others, so
// that they lie past it.
std::string ConvertedVolume(const kvtest::TempDir& dir, uint32_t cylinders, uint32_t files,
                            uint32_t folders, uint32_t maxBytes, uint32_t seed,
                            uint32_t fillerBytes = 0) {
  const fatimages::MkfsCase fat16{"FAT16", "-F 16 -n CONVERTED",
                                  fatfixture::VolumeSectors(cylinders), FAT_TYPE_16};
  hpfsconvert::FatDisk disk(dir, fat16);
  const std::string tree = dir / "tree";
  std::string names;
  for (uint32_t k = 0; k < folders; ++k) names += " D" + std::to_string(k);
  uint32_t x = seed;
  for (uint32_t i = 0; i < files; ++i) {
    const std::string folder = tree + "/D" + std::to_string(i % folders);
    std::filesystem::create_directories(folder);
    x = x * 1103515245u + 12345u;
    fatfixture::MakeHostFile(folder + "/F" + std::to_string(i) + ".DAT", 100 + (x >> 8) % maxBytes,
                             i);
  }
  if (fillerBytes != 0) {
    const std::string filler = dir / "FILLER.BIN";
    hpfsconvert::Sh("truncate -s " + std::to_string(fillerBytes) + " " + Q(filler) + " && " +
                    disk.Mtools("mcopy") + " " + Q(filler) + " ::/ && rm " + Q(filler));
  }
  hpfsconvert::Sh("cd " + Q(tree) + " && " + disk.Mtools("mcopy") + " -s" + names + " ::/");
  if (fillerBytes != 0) hpfsconvert::Sh(disk.Mtools("mdel") + " ::/FILLER.BIN");
  disk.Place();
  EXPECT_EQ(hpfsconvert::Convert(disk.image()), KV_OK);
  return disk.image();
}

// The write log of a shrink and the barriers among its writes (for each flush, how many
// writes came before it).
struct BarrierLog {
  std::vector<platform::WrittenSector> writes;
  std::vector<uint64_t> flushes;
};

BarrierLog ShrinkLogged(const std::string& image, uint32_t sectors, uint32_t used) {
  EngineOnImage engine(image);
  engine.record()->usedSectors = used;
  engine.disk().ClearLogs();
  EXPECT_EQ(ResizeLocked(engine.record(), sectors), KV_OK);
  return {engine.disk().WriteLog(), engine.disk().FlushLog()};
}

// What a power loss may leave of `log` on `original`: the writes in order, and before each
// barrier-to-barrier window is applied whole, two random subsets of it (in random order),
// each followed by the window's sectors as they were before it.  Every state of the sequence
// is one a power loss can leave; `subsets` gets the end of each subset in it.
std::vector<platform::WrittenSector> WithReorderedWindows(const std::string& original,
                                                          const BarrierLog& log,
                                                          std::vector<size_t>* subsets) {
  std::vector<uint64_t> bounds = log.flushes;
  bounds.insert(bounds.begin(), 0);
  bounds.push_back(log.writes.size());
  std::map<uint64_t, std::vector<uint8_t>> before;   // the sector before the window
  const auto was = [&](uint64_t lba) -> const std::vector<uint8_t>& {
    auto it = before.find(lba);
    if (it == before.end())
      it = before.emplace(lba, kvtest::ReadFileRange(original, lba * 512, 512)).first;
    return it->second;
  };
  std::mt19937 random(7);
  std::vector<platform::WrittenSector> sequence;
  for (size_t w = 0; w + 1 < bounds.size(); ++w) {
    const size_t from = bounds[w];
    const size_t end = std::max<size_t>(bounds[w + 1], from);
    for (int round = 0; round < 2 && end - from >= 2; ++round) {
      std::vector<size_t> picked;
      for (size_t k = from; k < end; ++k)
        if (random() % 2) picked.push_back(k);
      std::shuffle(picked.begin(), picked.end(), random);
      for (const size_t k : picked) sequence.push_back(log.writes[k]);
      subsets->push_back(sequence.size());
      for (const size_t k : picked) sequence.push_back({log.writes[k].lba, was(log.writes[k].lba)});
    }
    for (size_t k = from; k < end; ++k) sequence.push_back(log.writes[k]);
    for (size_t k = from; k < end; ++k) before[log.writes[k].lba] = log.writes[k].data;
  }
  return sequence;
}

// The sector count of the disk's first table entry.
uint32_t EntrySectors(const std::string& image) {
  return Le32(kvtest::ReadFileRange(image, 446 + 12, 4), 0);
}

// A shrink cut by a power loss after any write, and with the writes between two barriers
// landed in any subset: every state passes the reader's audit (nothing names a free or
// invalidated sector, every file reads with its md5: what a stop may leave beside that is a
// sector used that nothing owns, a back pointer naming the old copy of a moved structure, and
// the spare block's checksum of the super block before).  At sampled states (every write of
// the table and of the step record, the last 20 prefixes among them) the next engine start
// alone leaves the old volume in the old entry or the new one in the new entry, which the
// reader finds clean; our check then finds nothing to mend.  A row per volume, a ctest entry
// each.
struct ShrinkCase {
  const char* name;
  std::string (*make)(const kvtest::TempDir&);
  uint32_t to;   // 0: near the used sectors
};

const ShrinkCase kShrinkCases[] = {
    {"a_band_fewer",
     [](const kvtest::TempDir& d) {
       return GrowImage(d, 30000, 0, "--fanout 2 --files 4 --size 900 --fragment 2");
     },
     9000},
    {"the_hot_fix_maximum_falls_bad_sectors_past_the_new_end",
     [](const kvtest::TempDir& d) {
       const std::string image = Populated(d, 40000, kFill);
       const std::vector<uint8_t> owned = OwnedMap(RunReader(d, image), 40000);
       std::vector<uint32_t> bad;
       for (uint32_t s = 30001; s < 40000 && bad.size() < 12; s += 731)
         if (!owned[s]) bad.push_back(s);
       AddBad(image, bad);
       return image;
     },
     0},
    {"a_converted_volume_root_folders_and_structures_past_the_new_end",
     [](const kvtest::TempDir& d) { return ConvertedVolume(d, 4, 40, 4, 60000, 7); },
     2 * kHeads * kSpt - kStart},
};

class HpfsShrinkPowerLoss : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(HpfsShrinkPowerLoss, EveryStateIsOneCleanVolumeAfterTheNextStart) {
  const ShrinkCase& c = GetParam();
  kvtest::TempDir dir;
  const std::string image = c.make(dir);
  const ReaderResult before = RunReader(dir, image);
  ASSERT_EQ(before.status, 0) << before.output;
  const uint32_t oldSectors = static_cast<uint32_t>(std::stoul(before.figures.at("sectors")));
  const uint32_t oldEntry = EntrySectors(image);
  const uint32_t to = c.to != 0 ? c.to : NearUsed(UsedByReader(before, oldSectors));
  const std::string original = dir / "original.img";
  ASSERT_TRUE(kvtest::CopySparse(image, original)) << image;
  const BarrierLog log = ShrinkLogged(image, to, UsedByReader(before, oldSectors));
  ASSERT_GT(log.writes.size(), 40u);
  ASSERT_GT(log.flushes.size(), 10u);
  std::vector<size_t> subsets;
  const std::vector<platform::WrittenSector> sequence =
      WithReorderedWindows(original, log, &subsets);
  const ReaderResult audit = AuditEveryPrefix(dir, original, sequence);
  EXPECT_EQ(audit.status, 0) << audit.output;
  EXPECT_EQ(audit.tree, before.tree);
  // The sampled states: prefixes of the log (at and after every write of the table and of
  // the step record, the last 20 among them), and every fifth subset.
  std::vector<size_t> prefixes;
  const size_t n = log.writes.size();
  for (size_t k = n / 20; k + 20 < n; k += n / 20) prefixes.push_back(k);
  for (size_t k = n - 20; k <= n; ++k) prefixes.push_back(k);
  for (size_t k = 0; k < n; ++k)
    if (log.writes[k].lba < kStart) prefixes.insert(prefixes.end(), {k, k + 1});
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  std::vector<std::pair<const std::vector<platform::WrittenSector>*, size_t>> cuts;
  for (size_t k : prefixes) cuts.emplace_back(&log.writes, k);
  for (size_t i = 0; i < subsets.size(); i += 5) cuts.emplace_back(&sequence, subsets[i]);
  KeptReadings readings;
  size_t olds = 0, news = 0, unclean = 0;
  for (const auto& [writes, count] : cuts) {
    SCOPED_TRACE((writes == &log.writes ? "cut after " : "a subset, after ") +
                 std::to_string(count) + " of " + std::to_string(writes->size()));
    Replay replay(original, dir / "cut.img");
    for (size_t k = 0; k < count; ++k) replay.Write((*writes)[k]);
    { EngineOnImage started(replay.path); }
    const ReaderResult& r = readings.Of(dir, replay.path);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.tree, before.tree);
    const std::string sectors = r.figures.count("sectors") ? r.figures.at("sectors") : "";
    const uint32_t entry = EntrySectors(replay.path);
    const bool isOld = sectors == std::to_string(oldSectors) && entry == oldEntry;
    const bool isNew = sectors == std::to_string(to & ~3u) && entry == to;
    EXPECT_TRUE(isOld || isNew) << sectors << " sectors in an entry of " << entry;
    if (r.status != 0 || r.tree != before.tree || !(isOld || isNew)) ++unclean;
    else (isNew ? news : olds) += 1;
    EXPECT_EQ(CheckAndMend(replay.path), KV_OK);
    const ReaderResult& mended = readings.Of(dir, replay.path);
    EXPECT_EQ(mended.output, r.output) << "our check mended what the start left";
  }
  std::printf("HPFS shrink, %s: writes %zu | states %zu: old %zu new %zu unclean %zu | "
              "volumes read %zu of %zu\n",
              c.name, n, cuts.size(), olds, news, unclean, readings.read(), readings.asked());
  EXPECT_GT(olds, 0u);
  EXPECT_GT(news, 0u);
  RecordProperty("states", static_cast<int>(cuts.size()));
}

INSTANTIATE_TEST_SUITE_P(Rows, HpfsShrinkPowerLoss, ::testing::ValuesIn(kShrinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The sectors of `image` that differ from `original` where the old volume may not change:
// everywhere but the partition's sectors that `owned` (the reader's map of the original) has
// free.  As "first count" runs, at most ten.
std::string ChangedWhereOwned(const std::string& original, const std::string& image,
                              const std::vector<uint8_t>& owned) {
  const std::vector<uint8_t> a = kvtest::ReadFileBytes(original);
  const std::vector<uint8_t> b = kvtest::ReadFileBytes(image);
  if (a.size() != b.size()) return "sizes differ";
  std::string out;
  int runs = 0;
  for (uint64_t s = 0, n = a.size() / HPFS_SECTOR_BYTES; s < n && runs < 10; ++s) {
    const bool inside = s >= kStart && s - kStart < owned.size();
    if (inside && !owned[s - kStart]) continue;
    if (std::memcmp(&a[s * HPFS_SECTOR_BYTES], &b[s * HPFS_SECTOR_BYTES], HPFS_SECTOR_BYTES) == 0)
      continue;
    uint64_t end = s + 1;
    while (end < n && std::memcmp(&a[end * HPFS_SECTOR_BYTES], &b[end * HPFS_SECTOR_BYTES],
                                  HPFS_SECTOR_BYTES) != 0)
      ++end;
    out += std::to_string(s) + " " + std::to_string(end - s) + "\n";
    ++runs;
    s = end;
  }
  return out;
}

// A shrink whose writes fail at one sector, for sectors over its whole write log: the spare
// and the super block, the boot sector and the table the switch writes last, and an even
// sample of the sectors in the order the shrink first writes them.  The shrink fails and puts
// the old volume back: its entry as it was, every sector it used byte for byte (the sectors it
// had free may keep what the shrink put there), the next start finds nothing to do, the reader
// lists every file and figure as before and our check finds nothing to mend.
TEST(HpfsShrinkFaults, AWriteThatFailsAnywherePutsTheOldVolumeBack) {
  constexpr size_t kSampled = 14;
  kvtest::TempDir dir;
  const std::string image = Populated(dir, 40000, kFill);
  {
    // Bad sectors past the new end: the bad-block list and the hot-fix list change too.
    const std::vector<uint8_t> owned = OwnedMap(RunReader(dir, image), 40000);
    std::vector<uint32_t> bad;
    for (uint32_t s = 30001; s < 40000 && bad.size() < 12; s += 731)
      if (!owned[s]) bad.push_back(s);
    AddBad(image, bad);
  }
  const ReaderResult before = RunReader(dir, image);
  ASSERT_EQ(before.status, 0) << before.output;
  const std::vector<uint8_t> owned = OwnedMap(before, 40000);
  const uint32_t used = UsedByReader(before, 40000);
  const uint32_t target = NearUsed(used);
  const std::string entry = SfdiskEntry(image);
  const std::string pristine = dir / "pristine.img";
  ASSERT_TRUE(kvtest::CopySparse(image, pristine)) << image;
  const std::vector<platform::WrittenSector> log = ResizeLogged(image, target, used);
  ASSERT_NE(SfdiskEntry(image), entry);
  // The sectors the shrink writes, in the order of their first write; the journal's own
  // sectors in the gap before the partition aside (its faults are the journal's).
  std::vector<uint64_t> firsts;
  std::set<uint64_t> seen;
  for (const platform::WrittenSector& w : log)
    if ((w.lba == 0 || w.lba >= kStart) && seen.insert(w.lba).second) firsts.push_back(w.lba);
  std::vector<uint64_t> faults = {kStart + HPFS_SPARE_SECTOR, kStart + HPFS_SUPER_SECTOR,
                                  kStart + HPFS_BOOT_SECTOR, 0};
  for (size_t k = 0; k < kSampled; ++k) faults.push_back(firsts[k * firsts.size() / kSampled]);
  std::sort(faults.begin(), faults.end());
  faults.erase(std::unique(faults.begin(), faults.end()), faults.end());
  for (const uint64_t lba : faults) ASSERT_TRUE(seen.count(lba)) << lba;
  size_t whole = 0;
  for (const uint64_t lba : faults) {
    SCOPED_TRACE("the write of sector " + std::to_string(lba) + " fails");
    ASSERT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
    {
      EngineOnImage engine(image);
      engine.record()->usedSectors = used;
      engine.disk().Faults().badWrite[lba] = platform::kErrorWriteFault;
      EXPECT_NE(ResizeLocked(engine.record(), target), KV_OK);
    }
    const std::string changed = ChangedWhereOwned(pristine, image, owned);
    EXPECT_EQ(changed, "");
    const std::string stopped = dir / "stopped.img";
    ASSERT_TRUE(kvtest::CopySparse(image, stopped)) << image;
    { EngineOnImage started(image); }
    EXPECT_EQ(Md5(image), Md5(stopped)) << "the next start changed the disk";
    EXPECT_EQ(SfdiskEntry(image), entry);
    const ReaderResult r = RunReader(dir, image);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.tree, before.tree);
    EXPECT_EQ(r.figures, before.figures);
    const CheckResult check = Check(image);
    EXPECT_EQ(check.ret, KV_OK) << check.log;
    if (changed.empty() && r.status == 0 && r.figures == before.figures && check.ret == KV_OK)
      ++whole;
  }
  std::printf("HPFS shrink, a write failing at one sector: writes %zu, sectors %zu | faults %zu: "
              "whole %zu\n",
              log.size(), firsts.size(), faults.size(), whole);
  RecordProperty("faults", static_cast<int>(faults.size()));
}

// A shrink that moves many files makes as many barriers as one that moves few: they follow
// its steps (the system structures, the groups of moved files and directories, the switch),
// not the number of structures it moves; and the files it moved are whole.
TEST(HpfsShrinkBarriers, FollowTheStepsNotTheFilesMoved) {
  constexpr uint32_t kCylinder = kHeads * kSpt;
  constexpr uint32_t kTo = 2 * kCylinder - kStart;
  std::vector<size_t> flushes, moved;
  for (const uint32_t files : {6u, 120u}) {
    SCOPED_TRACE(std::to_string(files) + " files");
    kvtest::TempDir dir;
    // The files from a little below the new end on.
    const std::string image = ConvertedVolume(dir, 4, files, 4, 3000, 3, (kTo - 200) * 512);
    const ReaderResult before = RunReader(dir, image);
    ASSERT_EQ(before.status, 0) << before.output;
    const uint32_t sectors = static_cast<uint32_t>(std::stoul(before.figures.at("sectors")));
    const std::vector<uint8_t> owned = OwnedMap(before, sectors);
    moved.push_back(static_cast<size_t>(std::count(owned.begin() + (kTo & ~3u), owned.end(), 1)));
    const std::string original = dir / "original.img";
    ASSERT_TRUE(kvtest::CopySparse(image, original)) << image;
    const BarrierLog log = ShrinkLogged(image, kTo, UsedByReader(before, sectors));
    flushes.push_back(log.flushes.size());
    ExpectClean(dir, image, kTo, before.tree);
    // Fewer barriers, and still no state a power loss may leave names a free or invalidated
    // sector or loses a file.
    std::vector<size_t> subsets;
    const ReaderResult audit =
        AuditEveryPrefix(dir, original, WithReorderedWindows(original, log, &subsets));
    EXPECT_EQ(audit.status, 0) << audit.output;
    EXPECT_EQ(audit.tree, before.tree);
  }
  std::printf("HPFS shrink barriers: %zu sectors moved, %zu barriers; %zu sectors, %zu barriers\n",
              moved[0], flushes[0], moved[1], flushes[1]);
  ASSERT_GT(moved[1], 4 * moved[0]) << "the larger volume must move many more sectors";
  EXPECT_LE(flushes[1], flushes[0] + 2);
}

}  // namespace

namespace {

// kvctl resize on a machine whose one disk holds a populated HPFS volume: a grow by a
// cylinder and a shrink through the directory band to the limits' minimum, each leaving the
// files as they were.
TEST(HpfsResize, KvctlResizeGrowsAndShrinksThroughTheLimits) {
  kvtest::TempDir dir;
  constexpr uint32_t kCylinder = kHeads * kSpt;
  const std::string image = PartitionImage(dir, 4 * kCylinder - kStart, "7", 2 * kCylinder);
  {
    EngineOnImage engine(image);
    ASSERT_EQ(FormatLocked(engine.record(), "kvctl"), KV_OK);
  }
  Tool("populate", image, kFill);
  const ReaderResult before = RunReader(dir, image);
  ASSERT_EQ(before.status, 0) << before.output;
  kvtest::WriteFileText(dir / "machine.ini",
                        "[machine]\nwindows_dir = W:\\WINDOWS\nsystem_dir = W:\\WINDOWS\\SYSTEM\n"
                        "[disk0]\npath = disk.img\n");
  const auto kvctl = [&](uint32_t size) {
    std::string out;
    EXPECT_EQ(kvtest::Run(Q(KVCTL_PATH) + " --machine " + Q(dir.path()) + " resize 0 " +
                              std::to_string(kStart) + " --size " + std::to_string(size) + " 2>&1",
                          &out),
              0)
        << out;
    EXPECT_NE(out.find("\"result\":0"), std::string::npos) << out;
  };
  for (const uint32_t size : {5 * kCylinder - kStart, kCylinder - kStart}) {
    SCOPED_TRACE(size);
    kvctl(size);
    EXPECT_EQ(SfdiskEntry(image), Expected(size, "7"));
    const ReaderResult r = RunReader(dir, image);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.figures.at("sectors"), std::to_string(size & ~3u));
    EXPECT_EQ(r.tree, before.tree);
  }
}


// A FAT16 volume of 64 cylinders with 300 files in ten folders, converted to HPFS by the
// engine (its system structures lie where the FAT volume was free, near its end), shrunk
// through the API to every whole cylinder its limits offer: each shrink goes through with the
// table's new size, and the reader and our check find every file with its md5.
TEST(HpfsShrinkLimits, AConvertedVolumeShrinksToEveryCylinderItsLimitsOffer) {
  constexpr uint32_t kCylinders = 64;
  constexpr uint32_t kCylinder = kHeads * kSpt;
  kvtest::TempDir dir;
  const std::string image = ConvertedVolume(dir, kCylinders, 300, 10, 200000, 5);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const ReaderResult before = RunReader(dir, image);
  ASSERT_EQ(before.status, 0) << before.output;
  ASSERT_EQ(before.tree.size(), 310u);
  const std::string pristine = dir / "converted.img";
  ASSERT_TRUE(kvtest::CopySparse(image, pristine)) << image;
  // The shrink to `size` through the limits, as the windows ask for it.
  const auto shrink = [&](uint32_t size, uint32_t* minimum) {
    const fatresize::WithoutWindows bootTime;
    EngineOnImage engine(image);
    PARTITION_LIMITS* raw = nullptr;
    EXPECT_EQ(enGetResizeLimits(engine.record(), &raw, 0), KV_OK);
    const std::unique_ptr<PARTITION_LIMITS> limits(raw);
    if (limits == nullptr) return KVRET{ERR_BAD_ARGUMENT};
    *minimum = limits->MinSize();
    if (size == 0) return KVRET{KV_OK};
    EXPECT_LE(size, limits->MaxSize());
    limits->SetNewStartSize(kStart, size);
    return enResize(engine.record(), limits.get(), 0);
  };
  uint32_t minimum = 0;
  ASSERT_EQ(shrink(0, &minimum), KV_OK);
  ASSERT_GT(minimum, 0u);
  std::vector<std::string> failed;
  for (uint32_t k = (minimum + kStart + kCylinder - 1) / kCylinder; k < kCylinders; ++k) {
    SCOPED_TRACE(std::to_string(k) + " cylinders");
    const uint32_t size = k * kCylinder - kStart;
    ASSERT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
    uint32_t ignored = 0;
    const KVRET ret = shrink(size, &ignored);
    if (ret != KV_OK) {
      failed.push_back(std::to_string(k) + ": " + std::to_string(ret));
      continue;
    }
    EXPECT_EQ(SfdiskEntry(image), Expected(size, "7"));
    const ReaderResult r = RunReader(dir, image);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.figures.count("sectors") ? r.figures.at("sectors") : "", std::to_string(size & ~3u));
    EXPECT_EQ(r.tree, before.tree);
    const CheckResult c = Check(image);
    EXPECT_EQ(c.ret, KV_OK) << c.log;
  }
  EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
}

}  // namespace

}  // namespace hpfs_resize_test
