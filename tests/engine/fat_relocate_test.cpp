// Cluster relocation on volumes made by mkfs.fat and filled with mtools: after every plan the
// volume passes fsck.fat, mtools lists the same tree and reads the same bytes; an interruption
// after any written sector leaves at worst lost clusters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/engine/fatfile_fixture.h"
#include "engine/fat/mover.h"
#include "engine/kvlib2.h"
#include "engine/volume.h"
#include "tests/support/engine_fixture.h"
#include "platform/disk_driver.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace fat_relocate_test {

namespace {

using fatfixture::Contents;
using fatfixture::FatDisk;
using fatfixture::FatSession;
using fatfixture::MakeHostFile;
using fatfixture::Q;
using fatfixture::Sh;
using fatimages::MkfsCase;

// Opens any entry that is not the label (the mask names attributes an entry must have).
constexpr uint8_t kAnyEntry = 0;

const MkfsCase kFat16{"FAT16", "-F 16 -s 4", fatfixture::VolumeSectors(3), FAT_TYPE_16};
const MkfsCase kFat32{"FAT32", "-F 32 -s 1", fatfixture::VolumeSectors(9), FAT_TYPE_32};

// A tree with long names, an empty file, files of exactly n clusters, a deep path and a
// directory of many entries (more than one cluster of slots).
void Fill(FatDisk& disk, const kvtest::TempDir& dir, uint32_t clusterBytes) {
  const std::string host = dir / "host";
  Sh("mkdir -p " + Q(host + "/Deep/er/still deeper") + " " + Q(host + "/Many"));
  MakeHostFile(host + "/exactly three.bin", 3 * clusterBytes, 1);
  MakeHostFile(host + "/Deep/er/still deeper/odd size.dat", 5 * clusterBytes + 17, 2);
  Sh(": > " + Q(host + "/empty"));
  for (int i = 0; i < 40; ++i)
    MakeHostFile(host + "/Many/a rather long file name " + std::to_string(i) + ".txt",
                 100 + 37 * i, 10 + i);
  Sh(disk.Mtools("mcopy") + " -s -Q " + Q(host) + "/* ::/");
  Sh(disk.Mtools("mattrib") + " +h +r ::/empty");
  // Written last, so free space follows its chain.
  MakeHostFile(dir / "BIG.BIN", 40 * clusterBytes + 300, 3);
  Sh(disk.Mtools("mcopy") + " " + Q(dir / "BIG.BIN") + " ::/");
}

std::string Attributes(const FatDisk& disk) {
  std::string out;
  kvtest::Run(disk.Mtools("mattrib") + " -/ :: 2>&1", &out);
  return out;
}

// The first cluster of an entry, by path.
uint32_t StartOf(FAT_VOLUME& volume, const char* path) {
  FAT_FILE* file = nullptr;
  EXPECT_EQ(volume.OpenFile(path, &file, kAnyEntry), KV_OK) << path;
  if (file == nullptr) return 0;
  const uint32_t start = FatEntryStartCluster(*volume.Vars(), file->entry);
  volume.CloseFile(file);
  return start;
}

struct PlanCase {
  const char* name;
  // Fills the map (entryCount entries) or runs a relocation itself; the code it gives.
  std::function<KVRET(FAT_VOLUME&, std::vector<uint32_t>&)> plan;
};

// The first used clusters of the volume, half of everything in use, go up beyond the rest:
// directories, files whose first cluster lies in a moved directory cluster and, on FAT32, the
// root's first cluster move in one pass.
KVRET MoveDataStartOut(FAT_VOLUME& volume, std::vector<uint32_t>&) {
  const FAT_VARS& v = *volume.Vars();
  uint32_t used = 0;
  uint32_t last = FAT_FIRST_CLUSTER;
  const uint32_t half = v.CountUsedClusters() / 2;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster() && used < half; ++c, last = c)
    used += v.Get(c) != FAT_ENTRY_FREE ? 1 : 0;
  return volume.MoveClustersOut(FAT_FIRST_CLUSTER, last);
}

// Two first clusters swap places: neither destination is free, one is parked.
KVRET SwapTwoFirstClusters(FAT_VOLUME& volume, std::vector<uint32_t>& map) {
  const uint32_t a = StartOf(volume, "\\EXACTL~1.BIN");
  const uint32_t b = StartOf(volume, "\\MANY");
  map[a] = b;
  map[b] = a;
  return volume.ApplyRelocation(map.data());
}

// A chain shifts one cluster up onto itself: each move waits for the one before it.
KVRET ShiftAChainUpByOne(FAT_VOLUME& volume, std::vector<uint32_t>& map) {
  FAT_VARS& v = *volume.Vars();
  const uint32_t start = StartOf(volume, "\\BIG.BIN");
  uint32_t c = start;
  uint32_t end = 0;
  for (uint32_t n = 0; v.IsCluster(c) && n < v.clusterCount; ++n, c = v.Get(c)) end = c;
  EXPECT_EQ(v.Get(end + 1), FAT_ENTRY_FREE) << "the chain ends before free space";
  for (c = start; v.IsCluster(c); c = v.Get(c)) map[c] = c + 1;
  return volume.ApplyRelocation(map.data());
}


class Relocation : public ::testing::TestWithParam<MkfsCase> {};

TEST_P(Relocation, PlansLeaveACleanVolumeWithTheSameFiles) {
  const PlanCase plans[] = {
      {"data start moved out", MoveDataStartOut},
      {"two first clusters swap", SwapTwoFirstClusters},
      {"a chain shifts up by one", ShiftAChainUpByOne},
  };
  for (const PlanCase& plan : plans) {
    SCOPED_TRACE(plan.name);
    kvtest::TempDir dir;
    FatDisk disk(dir, GetParam());
    disk.Place();
    Fill(disk, dir, GetParam().fatType == FAT_TYPE_32 ? 512 : 2048);
    const auto names = disk.Mdir();
    const auto before = Contents(disk, dir);
    const std::string attributes = Attributes(disk);
    uint32_t rootBefore = 0;
    {
      FatSession session(disk.image());
      ASSERT_EQ(session.openResult(), KV_OK);
      rootBefore = session.vars().rootCluster;
      const uint32_t entry0 = session.vars().Get(0);
      const uint32_t entry1 = session.vars().Get(1);
      std::vector<uint32_t> map(session.vars().entryCount, 0);
      ASSERT_EQ(plan.plan(session.volume(), map), KV_OK);
      for (uint32_t c = 0; c < map.size(); ++c) ASSERT_EQ(map[c], 0u) << "cluster " << c;
      EXPECT_EQ(session.vars().Get(0), entry0);
      EXPECT_EQ(session.vars().Get(1), entry1);
      if (std::string(plan.name) == "data start moved out" && rootBefore != 0) {
        EXPECT_NE(session.vars().rootCluster, rootBefore) << "the FAT32 root moved";
      }
    }
    const auto fsck = disk.Fsck();
    EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
    EXPECT_EQ(disk.Mdir(), names);
    EXPECT_EQ(Attributes(disk), attributes);
    EXPECT_TRUE(Contents(disk, dir) == before);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, Relocation, ::testing::Values(kFat16, kFat32),
                         [](const auto& info) { return std::string(info.param.name); });

// At the end of every pass the volume on disk is clean: the disk as it stood after each pass
// (the write log replayed up to there) passes fsck.fat -n, for plans of one and of many
// passes (a swap parks one cluster; a chain shifted by one moves a piece per pass).
TEST(RelocationPasses, EachPassEndsWithACleanVolume) {
  const PlanCase plans[] = {
      {"two first clusters swap", SwapTwoFirstClusters},
      {"a chain shifts up by one", ShiftAChainUpByOne},
  };
  for (const PlanCase& plan : plans) {
    SCOPED_TRACE(plan.name);
    kvtest::TempDir dir;
    FatDisk disk(dir, kFat16);
    disk.Place();
    Fill(disk, dir, 256);
    const std::string pristine = dir / "pristine.img";
    EXPECT_TRUE(kvtest::CopySparse(disk.image(), pristine)) << disk.image();
    std::vector<platform::WrittenSector> log;
    std::vector<size_t> passEnds;
    {
      FatSession session(disk.image());
      ASSERT_EQ(session.openResult(), KV_OK);
      platform::Disk* unit = platform::DiskDriver::Instance().Unit(0);
      ASSERT_NE(unit, nullptr);
      unit->ClearLogs();
      FatSetRelocationPassObserver([&] { passEnds.push_back(unit->WriteLog().size()); });
      std::vector<uint32_t> map(session.vars().entryCount, 0);
      const KVRET ret = plan.plan(session.volume(), map);
      FatSetRelocationPassObserver({});
      ASSERT_EQ(ret, KV_OK);
      log = unit->WriteLog();
    }
    ASSERT_GE(passEnds.size(), 2u) << "the plan took one pass";
    for (size_t n : passEnds) {
      SCOPED_TRACE("after the pass that ends at sector " + std::to_string(n));
      fatfixture::ReplayPrefix(disk, pristine, log, n);
      const auto fsck = disk.Fsck();
      EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
    }
  }
}

// The sector and offset of the slot whose 11-byte name is `name`, in the root (fixed or the
// first cluster of the FAT32 root) or in the first cluster of the directory `directory`.
struct SlotPlace {
  uint32_t sector = 0;
  uint32_t offset = 0;
};
SlotPlace FindSlot(FAT_VOLUME& volume, uint32_t firstSector, uint32_t sectors, const char* name) {
  const FAT_VARS& v = *volume.Vars();
  std::vector<uint8_t> sector(v.bytesPerSector);
  for (uint32_t s = 0; s < sectors; ++s) {
    EXPECT_EQ(kvLogReadFs(volume.Handle(), firstSector + s, sector.data(), 1), KV_OK);
    for (uint32_t at = 0; at < v.bytesPerSector; at += FAT_DIR_ENTRY_SIZE)
      if (std::memcmp(sector.data() + at, name, FAT_NAME83_SIZE) == 0) return {firstSector + s, at};
  }
  ADD_FAILURE() << "no slot " << name;
  return {};
}

// A directory that ends before the slot of a moved chain head: the walk that found the slot
// ran in an earlier pass, and the slot's first byte has since become 0.  In the fixed root the
// relocation stops with 2002 ("Unexpected end of ROOT") and writes nothing of that sector; in
// a subdirectory "Unexpected end of dir" is logged, that directory cluster is left and the
// relocation goes on.
TEST(RelocationDirectoryEnds, ASlotThatReadsAsTheEndStopsInTheRootAndIsLeftInADirectory) {
  struct Case {
    const char* name;
    const char* path;        // the file whose chain shifts up by one (its head moves last)
    const char* directory;   // its directory ("" for the root)
    const char* slotName;    // its short name as the slot holds it
    KVRET expected;
    const char* logLine;
  };
  const Case cases[] = {
      {"fixed root", "\\BIG.BIN", "", "BIG     BIN", ERR_FAT_RELOCATION_ROOT_END,
       "Unexpected end of ROOT\r\n"},
      {"subdirectory", "\\Deep\\er\\still deeper\\odd size.dat", "\\Deep\\er\\still deeper",
       "ODDSIZ~1DAT", KV_OK, "Unexpected end of dir\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    FatDisk disk(dir, kFat16);
    disk.Place();
    Fill(disk, dir, 2048);
    FatSession session(disk.image());
    ASSERT_EQ(session.openResult(), KV_OK);
    FAT_VOLUME& volume = session.volume();
    FAT_VARS& v = session.vars();
    std::vector<uint32_t> map(v.entryCount, 0);
    // Pass 1 moves the head of "exactly three.bin" to a free cluster, so the slots are indexed
    // then; the file's head takes its place in pass 2.
    const uint32_t three = StartOf(volume, "\\EXACTL~1.BIN");
    map[three] = v.FindFreeCluster(v.LastCluster() / 2);
    map[StartOf(volume, c.path)] = three;
    SlotPlace slot;
    if (c.directory[0] == '\0') {
      slot = FindSlot(volume, v.RootDirSector(), v.RootDirSectors(), c.slotName);
    } else {
      const uint32_t holder = StartOf(volume, c.directory);
      slot = FindSlot(volume, v.ClusterToSector(holder), v.sectorsPerCluster, c.slotName);
    }
    std::vector<uint8_t> before(v.bytesPerSector);
    int passes = 0;
    FatSetRelocationPassObserver([&] {
      if (++passes != 1) return;
      // The slot's first byte becomes 0: its directory ends there.
      ASSERT_EQ(kvLogReadFs(volume.Handle(), slot.sector, before.data(), 1), KV_OK);
      before[slot.offset] = 0;
      ASSERT_EQ(kvLogWriteFs(volume.Handle(), slot.sector, before.data(), 1), KV_OK);
    });
    kvtest::DebugCapture log;
    const KVRET ret = volume.ApplyRelocation(map.data());
    FatSetRelocationPassObserver({});
    EXPECT_EQ(ret, c.expected);
    EXPECT_NE(log.text().find(c.logLine), std::string::npos);
    ASSERT_GE(passes, 1);
    std::vector<uint8_t> after(v.bytesPerSector);
    ASSERT_EQ(kvLogReadFs(volume.Handle(), slot.sector, after.data(), 1), KV_OK);
    if (c.expected != KV_OK) {
      EXPECT_TRUE(after == before) << "the root sector was written";
    }
  }
}

// Data read for a transfer without a destination is never written.
TEST(RelocationMover, ANodeWithoutADestinationIsRefusedBeforeAnyWrite) {
  MOVER mover;
  ASSERT_EQ(mover.Init(512, 4, true, 512), KV_OK);
  ASSERT_NE(mover.Schedule(0, 100, 1), nullptr);
  ASSERT_NE(mover.Schedule(40, 0, 1), nullptr);
  kvtest::DebugCapture log;
  EXPECT_EQ(mover.WriteAll(VOLUME_NO_HANDLE), ERR_FAT_RELOCATION_MAP);
  EXPECT_NE(log.text().find("Unexpected 0 Dest\r\n"), std::string::npos);
}

TEST(RelocationInterrupted, EveryPrefixOfTheWritesLeavesAtWorstLostClusters) {
  kvtest::TempDir dir;
  FatDisk disk(dir, kFat16);
  disk.Place();
  Fill(disk, dir, 2048);
  const auto before = Contents(disk, dir);
  const std::string pristine = dir / "pristine.img";
  EXPECT_TRUE(kvtest::CopySparse(disk.image(), pristine)) << disk.image();
  std::vector<platform::WrittenSector> log;
  {
    FatSession session(disk.image());
    ASSERT_EQ(session.openResult(), KV_OK);
    platform::Disk* unit = platform::DiskDriver::Instance().Unit(0);
    ASSERT_NE(unit, nullptr);
    unit->ClearLogs();
    std::vector<uint32_t> map;
    ASSERT_EQ(MoveDataStartOut(session.volume(), map), KV_OK);
    log = unit->WriteLog();
  }
  ASSERT_GT(log.size(), 0u);
  // Every prefix when there are few, else an even spread with both ends.
  const size_t step = std::max<size_t>(1, log.size() / 40);
  for (size_t n = 0; n <= log.size(); n += (n + step > log.size() && n != log.size())
                                              ? log.size() - n : step) {
    SCOPED_TRACE("after " + std::to_string(n) + " of " + std::to_string(log.size()) +
                 " sectors");
    fatfixture::ReplayPrefix(disk, pristine, log, n);
    const auto fsck = disk.Fsck();
    EXPECT_TRUE(fatimages::OnlyHarmless(fsck.text)) << fsck.text;
    // fsck.fat -a on the partition, then the files must read back whole.
    fatfixture::RepairWithFsck(disk);
    std::string again;
    EXPECT_EQ(kvtest::Run("fsck.fat -n " + Q(disk.image() + ".part") + " 2>&1", &again), 0)
        << again;
    // fsck.fat -a may have saved lost chains as files of its own: the original ones must all
    // be there, whole.
    const std::string tree = fatfixture::CopyTree(disk, dir);
    for (const auto& [name, bytes] : before)
      EXPECT_TRUE(fatfixture::TreeFileHolds(tree, name, bytes)) << name;
    if (n == log.size()) break;
  }
}

}  // namespace

}  // namespace fat_relocate_test
