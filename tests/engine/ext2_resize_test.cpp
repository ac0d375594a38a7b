// ext2 resize against e2fsck, dumpe2fs, debugfs and resize2fs: shrinks that move blocks and
// renumber inodes, grows (also those whose descriptors outgrow their blocks), refusals that
// write nothing, failed grows that leave the volume and its entry as they were, and power loss
// part-way.
#include <gtest/gtest.h>

#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/ext2/ext2check.h"
#include "engine/ext2/ext2ops.h"
#include "engine/ext2/ext2vol.h"
#include "engine/ext2/ext2_services.h"
#include "engine/kvcreate.h"
#include "engine/kverror.h"
#include "engine/kvlimits.h"
#include "engine/kvtable.h"
#include "engine/uibridge.h"
#include "ext2_fixture.h"
#include "fat_images.h"
#include "move_replay.h"
#include "platform/disk_driver.h"
#include "prefix_replay.h"
#include "tests/support/image_cache.h"
#include "tests/support/script_bridge.h"

// This file's names stay its own when test files are compiled together.
namespace ext2_resize_test {

namespace {

using namespace ext2test;
using fatimages::Match;

// 8 groups of 1024 one-kilobyte blocks, 128 inodes each.
const std::string kGroups = " -b 1024 -g 1024 -N 1024";
const std::string kLayout = kUnderstood + kGroups;
constexpr uint32_t kShrunk = 5000;    // 2500 blocks: three groups, 384 inodes
constexpr uint32_t kGrown = 2 * 16065 - kStart;   // to the end of the second cylinder

// The wide tree behind 200 files that are deleted once the volume is made, so that the files
// that stay have inodes of later groups and blocks far from the start.
void MakeResizeTree(const std::string& root) {
  MakeWideTree(root);
  Sh("mkdir -p " + Q(root + "/a_early"));
  for (int i = 0; i < 200; ++i) kvtest::WriteFileText(root + "/a_early/e" + std::to_string(i), "e\n");
}

// The volume with the early files deleted (in the image and in the tree).
struct ResizeDisk {
  kvtest::TempDir dir;
  std::unique_ptr<Ext2Disk> disk;
  explicit ResizeDisk(const std::string& options, uint32_t extra = kGrown - kVolumeSectors,
                      const std::string& badBlocks = "") {
    std::string list;
    if (!badBlocks.empty()) {
      list = dir / "bad.txt";
      kvtest::WriteFileText(list, badBlocks);
    }
    disk = std::make_unique<Ext2Disk>(dir, options, kVolumeSectors, extra, list, MakeResizeTree);
    std::string script;
    for (int i = 0; i < 200; ++i) script += "rm /a_early/e" + std::to_string(i) + "\n";
    script += "rmdir /a_early\n";
    kvtest::WriteFileText(dir / "rm.txt", script);
    const std::string part = disk->Part();
    Sh("debugfs -w -f " + Q(dir / "rm.txt") + " " + Q(part));
    PutPart(disk->image(), part);
    Sh("rm -r " + Q(dir / "tree/a_early"));
  }
  // The partition at its present size in a file.
  std::string Part(uint32_t sectors) const { return ExtractPart(dir, disk->image(), sectors); }
};

// e2fsck -fn's status, and the tree debugfs dumps equal to the source tree.
void ExpectCleanAndWhole(const kvtest::TempDir& dir, const std::string& part) {
  int status = 0;
  const std::string fsck = Tool("e2fsck -fn " + Q(part), &status);
  EXPECT_EQ(status, 0) << fsck;
  const std::string dump = dir / "dump";
  Sh("rm -rf " + Q(dump) + " && mkdir " + Q(dump));
  Sh("debugfs -R " + Q("rdump / " + dump) + " " + Q(part));
  std::string diff;
  EXPECT_EQ(kvtest::Run("diff -r -x lost+found " + Q(dir / "tree") + " " + Q(dump) + " 2>&1", &diff), 0)
      << diff;
}

uint32_t BlockCount(const std::string& part) {
  return Match(Tool("dumpe2fs -h " + Q(part)), R"(Block count:\s+(\d+))");
}

TEST(Ext2Resize, AShrinkMovesBlocksAndRenumbersInodesAndAGrowAddsGroups) {
  for (const char* inodeSize : {"128", "256"}) {
    SCOPED_TRACE(std::string("inode size ") + inodeSize);
    ResizeDisk d(kLayout + " -I " + inodeSize);
    // The same start through resize2fs.
    const std::string reference = d.dir / "reference.img";
    const std::string made = d.Part(kVolumeSectors);
    EXPECT_TRUE(kvtest::CopySparse(made, reference)) << made;
    Sh("resize2fs -f " + Q(reference) + " " + std::to_string(kShrunk / 2) + "K");
    EXPECT_EQ((Tool("e2fsck -fn " + Q(reference)), BlockCount(reference)), kShrunk / 2);
    {
      EngineOnImage engine(d.disk->image());
      kvtest::DebugCapture log;
      ASSERT_EQ(ext2Resize(engine.record(), kShrunk, 0), KV_OK);
      EXPECT_EQ(engine.record()->sectorCount, kShrunk);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(log.text(), m,
                                    std::regex(R"((\d+) blocks moved, (\d+) inodes renumbered)")));
      EXPECT_GT(std::stoul(m[1].str()), 100u);
      EXPECT_GT(std::stoul(m[2].str()), 100u);
    }
    std::string part = d.Part(kShrunk);
    EXPECT_EQ(BlockCount(part), kShrunk / 2);
    ExpectCleanAndWhole(d.dir, part);
    int status = 0;
    Tool("e2fsck -fn " + Q(reference), &status);
    EXPECT_EQ(status, 0) << "resize2fs's result";
    {
      EngineOnImage engine(d.disk->image());
      ASSERT_EQ(ext2Resize(engine.record(), kGrown, 0), KV_OK);
    }
    part = d.Part(kGrown);
    EXPECT_EQ(BlockCount(part), kGrown / 2);
    ExpectCleanAndWhole(d.dir, part);
  }
}

TEST(Ext2Resize, AGrowPastOneDescriptorBlockMovesTheGroupTablesAside) {
  constexpr uint32_t kLarge = 6 * 16065 - kStart;   // 47 groups: two descriptor blocks
  ResizeDisk d(kLayout, kLarge - kVolumeSectors);
  {
    EngineOnImage engine(d.disk->image());
    ASSERT_EQ(ext2Resize(engine.record(), kLarge, 0), KV_OK);
  }
  const std::string part = d.Part(kLarge);
  EXPECT_EQ(BlockCount(part), 47u * 1024 + 1);
  ExpectCleanAndWhole(d.dir, part);
}

// The disk sectors of the inode tables of groups `first` on, by dumpe2fs (1 KiB blocks).
std::set<uint64_t> InodeTableSectors(const std::string& part, uint32_t first) {
  const std::string dump = Tool("dumpe2fs " + Q(part));
  const std::regex group(R"(Group (\d+):[^]*?Inode table at (\d+)-(\d+))");
  std::set<uint64_t> sectors;
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), group);
       it != std::sregex_iterator(); ++it) {
    if (std::stoul((*it)[1].str()) < first) continue;
    for (uint64_t b = std::stoul((*it)[2].str()); b <= std::stoul((*it)[3].str()); ++b)
      for (uint64_t s = 0; s < 2; ++s) sectors.insert(kStart + 2 * b + s);
  }
  return sectors;
}

// The inode tables of added groups must read as zeros: space that does so already is left
// unwritten, space holding old bytes is zeroed.
TEST(Ext2Resize, AGrowZeroesTheAddedInodeTablesThatDoNotReadAsZeros) {
  constexpr uint32_t kOldGroups = kVolumeSectors / 2 / 1024;
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "space holding old bytes" : "space never written");
    ResizeDisk d(kLayout);
    if (stale)
      Sh("head -c " + std::to_string(uint64_t{kGrown - kVolumeSectors} * 512) +
         " /dev/zero | tr '\\0' '\\245' | dd of=" + Q(d.disk->image()) + " bs=512 seek=" +
         std::to_string(kStart + kVolumeSectors) + " conv=notrunc status=none");
    std::vector<platform::WrittenSector> log;
    {
      EngineOnImage engine(d.disk->image());
      engine.disk().ClearLogs();
      ASSERT_EQ(ext2Resize(engine.record(), kGrown, 0), KV_OK);
      log = engine.disk().WriteLog();
    }
    const std::string part = d.Part(kGrown);
    const std::set<uint64_t> tables = InodeTableSectors(part, kOldGroups);
    ASSERT_GT(tables.size(), 256u);
    size_t written = 0;
    for (const platform::WrittenSector& w : log) written += tables.count(w.lba);
    EXPECT_EQ(written, stale ? tables.size() : 0u);
    ExpectCleanAndWhole(d.dir, part);
  }
}

// Power loss after sampled counts of written sectors: e2fsck -fy brings every file back.
TEST(Ext2Resize, AnInterruptedShrinkLeavesEveryFileForE2fsck) {
  ResizeDisk d(kLayout + " -I 256");
  const std::string pristine = d.dir / "pristine.img";
  EXPECT_TRUE(kvtest::CopySparse(d.disk->image(), pristine)) << d.disk->image();
  std::vector<platform::WrittenSector> log;
  {
    EngineOnImage engine(d.disk->image());
    engine.disk().KeepWriteData(true);
    engine.disk().ClearLogs();
    ASSERT_EQ(ext2Resize(engine.record(), kShrunk, 0), KV_OK);
    log = engine.disk().WriteLog();
  }
  ASSERT_GT(log.size(), 8u);
  for (size_t k : {size_t{1}, log.size() / 8, log.size() / 3, log.size() / 2, log.size() * 3 / 4,
                   log.size() - 2}) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(kvtest::CopySparse(pristine, d.disk->image())) << pristine;
    std::string error;
    auto backend = platform::OpenImageFile(d.disk->image(), false, error);
    ASSERT_NE(backend, nullptr) << error;
    ASSERT_TRUE(platform::ReplayWriteLog(log, k, *backend, error)) << error;
    backend.reset();
    const std::string part = d.Part(kVolumeSectors);
    int status = 0;
    const std::string fixed = Tool("e2fsck -fy " + Q(part), &status);
    EXPECT_LT(status, 4) << fixed;
    const std::string dump = d.dir / "dump";
    Sh("rm -rf " + Q(dump) + " && mkdir " + Q(dump));
    Sh("debugfs -R " + Q("rdump / " + dump) + " " + Q(part));
    std::string diff;
    EXPECT_EQ(kvtest::Run("diff -r -x lost+found " + Q(d.dir / "tree") + " " + Q(dump) + " 2>&1",
                          &diff),
              0)
        << diff;
  }
}

TEST(Ext2Resize, BadBlocksPastTheNewEndLeaveTheList) {
  ResizeDisk d(kLayout, kGrown - kVolumeSectors, "1500\n7000\n");
  {
    EngineOnImage engine(d.disk->image());
    ASSERT_EQ(ext2Resize(engine.record(), kShrunk, 0), KV_OK);
  }
  const std::string part = d.Part(kShrunk);
  ExpectCleanAndWhole(d.dir, part);
  EXPECT_EQ(Tool("dumpe2fs -b " + Q(part)), "1500\n");
}

TEST(Ext2Resize, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::string options;
    uint32_t sectors;
    KVRET expected;
  };
  const Case cases[] = {
      {"below the inodes in use", kLayout, 4096, ERR_EXT2_NO_ROOM},
      {"the same block count", kLayout, kVolumeSectors + 1, KV_OK},
      {"mke2fs's default ext2 (resize_inode)", "-t ext2 -g 1024", kShrunk,
       ERR_EXT2_RESIZE_INODE},
      {"an unknown read-only feature", kUnderstood + ",dir_nlink" + kGroups, kShrunk,
       ERR_EXT2_UNSUPPORTED_FEATURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResizeDisk d(c.options);
    const std::string before = d.disk->Hash();
    {
      EngineOnImage engine(d.disk->image());
      EXPECT_EQ(ext2Resize(engine.record(), c.sectors, 0), c.expected);
    }
    EXPECT_EQ(d.disk->Hash(), before);
  }
}

// ---- Grows whose descriptors outgrow their blocks ----------------------------------------

// Groups of 256 blocks: eight to thirty-two groups in 8 MiB, whose descriptors fill few blocks.
const std::string kSmallGroups = kUnderstood + " -g 256";

// A tree of 48 files of about 100 KB of random bytes in four folders (about 60 % of an 8 MiB
// volume; files with indirect blocks at every block size), written once per test program.
const std::string& BulkTree() {
  static const std::unique_ptr<kvtest::TempDir> dir = [] {
    auto d = std::make_unique<kvtest::TempDir>();
    for (int i = 0; i < 48; ++i) {
      const std::string folder = *d / ("bulk/d" + std::to_string(i % 4));
      std::filesystem::create_directories(folder);
      EXPECT_TRUE(kvtest::WriteRandomFile(folder + "/f" + std::to_string(i), 98000 + i * 97))
          << folder;
    }
    return d;
  }();
  static const std::string root = *dir / "bulk";
  return root;
}

void CopyBulkTree(const std::string& root) {
  Sh("mkdir -p " + Q(root) + " && cp -r " + Q(BulkTree()) + "/. " + Q(root));
}

// The number the resize's log line gives for `what` ("blocks moved").
unsigned long Logged(const std::string& log, const std::string& what) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("(\\d+) " + what))) return 0;
  return std::stoul(m[1].str());
}

TEST(Ext2Resize, AGrowWhoseDescriptorsOutgrowTheirBlockMovesFilesAndGroupTablesAside) {
  struct Case {
    const char* name;
    std::string options;
    uint32_t grown;      // sectors
    uint32_t blocks;     // dumpe2fs's block count afterwards
    const char* descriptors;   // group 0's descriptor blocks afterwards
  };
  const Case cases[] = {
      {"1 KiB blocks, 32 to 256 groups", kSmallGroups + " -b 1024", 131072, 65536,
       "Group descriptors at 2-9"},
      {"2 KiB blocks, 16 to 128 groups", kSmallGroups + " -b 2048", 131072, 32768,
       "Group descriptors at 1-2"},
      {"4 KiB blocks, 8 to 160 groups", kSmallGroups + " -b 4096", 327680, 40960,
       "Group descriptors at 1-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    Ext2Disk disk(dir, c.options, kVolumeSectors, c.grown - kVolumeSectors, "", CopyBulkTree);
    // The image ends on a whole cylinder (255 heads, 63 sectors), so the partition's last
    // cylinder is all on the disk: a disk grows no cylinder the device lacks.
    constexpr uint64_t kCylinder = 255 * 63;
    std::filesystem::resize_file(disk.image(),
                                 (uint64_t{kStart} + c.grown + kCylinder - 1) / kCylinder * kCylinder * 512);
    {
      EngineOnImage engine(disk.image());
      kvtest::DebugCapture log;
      ASSERT_EQ(ext2Resize(engine.record(), c.grown, 0), KV_OK);
      EXPECT_EQ(engine.record()->sectorCount, c.grown);
      EXPECT_GT(Logged(log.text(), "blocks moved"), 0u);
    }
    const std::string part = InPlace(disk.image());
    EXPECT_EQ(BlockCount(part), c.blocks);
    EXPECT_NE(Tool("dumpe2fs " + Q(part)).find(c.descriptors), std::string::npos);
    ExpectCleanAndWhole(dir, part);
  }
}

// An 8 MiB volume at the start of a 3 GiB partition whose end is off the cylinder grid: the
// volume cannot grow to the whole partition (1024-byte blocks in groups of 256 need 384
// descriptor blocks, more than group 0 holds), and that grow writes nothing; the limits leave
// room for the grow to 256 MiB, which shrinks the partition.
TEST(Ext2Resize, AGrowTheLayoutCannotHoldIsRefusedUnwrittenAndTheLimitsAllowALegalOne) {
  constexpr uint32_t kPartition = 6291456;
  constexpr uint32_t kLegal = 524288;
  kvtest::TempDir dir;
  Ext2Disk disk(dir, kSmallGroups + " -b 1024", kVolumeSectors, kPartition - kVolumeSectors, "",
                CopyBulkTree);
  EngineOnImage engine(disk.image());
  KVPARTITION* record = engine.record();
  PARTITION_LIMITS* raw = nullptr;
  ASSERT_EQ(enGetResizeLimits(record, &raw, 0), KV_OK);
  std::unique_ptr<PARTITION_LIMITS> limits(raw);
  EXPECT_LE(limits->MinSize(), record->sectorCount);
  EXPECT_LT(limits->MinSize(), kLegal);
  engine.disk().ClearLogs();
  EXPECT_EQ(ext2Resize(record, kPartition, 0), ERR_RESIZE_TOO_LARGE);
  EXPECT_TRUE(engine.disk().WriteLog().empty()) << "a refusal writes nothing";
  EXPECT_EQ(record->sectorCount, kPartition);
  limits->SetSize(kLegal);
  ASSERT_EQ(enResize(record, limits.get(), 0), KV_OK);
  EXPECT_LT(record->sectorCount, kPartition);
  const std::string part = InPlace(disk.image());
  const uint32_t blocks = BlockCount(part);
  EXPECT_GE(blocks, kLegal / 2);
  EXPECT_LE(blocks, record->sectorCount / 2);
  ExpectCleanAndWhole(dir, part);
}

// ---- A grow that fails, and power loss in a grow ------------------------------------------

// 8 MiB (1024-byte blocks, groups of 256) grown to 100 groups: four descriptor blocks where
// there was one, so every group with a superblock copy gives its bitmaps and the start of its
// inode table to the descriptors, and the files where the tables go move.
constexpr uint32_t kHundredGroups = 2 * (100 * 256 + 1);
constexpr uint32_t kDiskCylinders = 4;   // room for the grow

// The volume the grows start from: 8 MiB in an entry as large, free space behind it.
std::unique_ptr<Ext2Disk> GrowDisk(const kvtest::TempDir& dir) {
  auto disk = std::make_unique<Ext2Disk>(dir, kSmallGroups + " -b 1024", kVolumeSectors,
                                         kDiskCylinders * kHeads * kSpt - kStart - kVolumeSectors,
                                         "", CopyBulkTree);
  kvtest::Sfdisk(disk->image(), "start=" + std::to_string(kStart) +
                                    ", size=" + std::to_string(kVolumeSectors) + ", type=83\n");
  return disk;
}

struct GrowBench {
  kvtest::TempDir dir;
  std::unique_ptr<Ext2Disk> disk;
  std::string pristine;
  std::vector<platform::WrittenSector> log;   // the grow's writes
  std::vector<size_t> requestEnds;            // where each write request ends in it

  GrowBench() {
    disk = GrowDisk(dir);
    pristine = dir / "pristine.img";
    EXPECT_TRUE(kvtest::CopySparse(disk->image(), pristine)) << disk->image();
    EngineOnImage engine(disk->image());
    engine.disk().KeepWriteData(true);
    engine.disk().ClearLogs();
    EXPECT_EQ(ext2Resize(engine.record(), kHundredGroups, 0), KV_OK);
    log = engine.disk().WriteLog();
    requestEnds = prefixtest::RequestEnds(engine.disk());
  }
  // Where each run of neighbouring written sectors ends (a count of sectors of the log): most
  // sectors are the new groups' inode tables, most runs the inodes, tables, bitmaps and
  // descriptors written after them.
  std::vector<size_t> RunEnds() const {
    std::vector<size_t> ends;
    for (size_t i = 1; i <= log.size(); ++i)
      if (i == log.size() || log[i].lba != log[i - 1].lba + 1) ends.push_back(i);
    return ends;
  }
  // An even sample of `count` run ends, the last one among them.
  std::vector<size_t> SampledRunEnds(size_t count) const {
    const std::vector<size_t> ends = RunEnds();
    std::vector<size_t> sample;
    for (size_t i = 1; i <= count; ++i) sample.push_back(ends[(ends.size() - 1) * i / count]);
    return sample;
  }
  void Restore() const { EXPECT_TRUE(kvtest::CopySparse(pristine, disk->image())) << pristine; }
  // The pristine image with the first `sectors` writes of the grow on it.
  void ReplayPrefix(size_t sectors) const {
    Restore();
    std::string error;
    auto backend = platform::OpenImageFile(disk->image(), false, error);
    ASSERT_NE(backend, nullptr) << error;
    ASSERT_TRUE(platform::ReplayWriteLog(log, sectors, *backend, error)) << error;
  }
};

// The partition's line of sfdisk -d, from its start on.
std::string Entry(const std::string& image) {
  const std::string dump = Tool("sfdisk -d " + Q(image));
  const size_t at = dump.find("start=");
  return at == std::string::npos ? dump : dump.substr(at);
}

// A write that fails anywhere in the grow: the grow reports it, and the volume and its entry
// are as they were (no padding or count left wrong); e2fsck -fn finds nothing.
TEST(Ext2Resize, AGrowThatFailsOnABadWriteLeavesTheVolumeAndItsEntryAsTheyWere) {
  GrowBench bench;
  ASSERT_GT(bench.log.size(), 100u);
  const std::string table = Entry(bench.pristine);
  // The partition entry's first write and the last sector of an even sample of the grow's
  // runs, the primary superblock last; the step record's sectors in the gap before the
  // partition aside (a header slot that takes nothing leaves the other: the journal's own).
  const auto inGap = [](uint64_t lba) { return lba != 0 && lba < kStart; };
  std::vector<size_t> sectors;
  for (size_t i = 0; i < bench.log.size() && sectors.empty(); ++i)
    if (bench.log[i].lba == 0) sectors.push_back(i);
  std::vector<size_t> ends;
  for (const size_t end : bench.RunEnds())
    if (!inGap(bench.log[end - 1].lba)) ends.push_back(end);
  for (size_t i = 1; i <= 6; ++i) sectors.push_back(ends[(ends.size() - 1) * i / 6] - 1);
  for (const size_t k : sectors) {
    const uint64_t lba = bench.log[k].lba;
    SCOPED_TRACE("bad write at sector " + std::to_string(lba));
    bench.Restore();
    {
      EngineOnImage engine(bench.disk->image());
      engine.disk().Faults().badWrite[lba] = platform::kErrorWriteFault;
      kvtest::DebugCapture log;
      EXPECT_NE(ext2Resize(engine.record(), kHundredGroups, 0), KV_OK);
      EXPECT_EQ(engine.record()->sectorCount, kVolumeSectors);
      // Past the entry, what the grow wrote over the old form goes back.
      if (k != sectors.front()) {
        EXPECT_NE(log.text().find("the old form written back"), std::string::npos);
      }
    }
    EXPECT_EQ(Entry(bench.disk->image()), table) << "no table change";
    const std::string part = InPlace(bench.disk->image());
    EXPECT_EQ(BlockCount(part), kVolumeSectors / 2);
    ExpectCleanAndWhole(bench.dir, part);
  }
}

// Power loss after an even sample of the grow's write requests: e2fsck -fy brings every file
// back, and so does the engine's own check with its fixes (after which e2fsck -fn finds
// nothing: bitmaps, padding and counts are put right by the library).
TEST(Ext2Resize, PowerLossInAGrowLeavesEveryFileForE2fsckAndTheCheck) {
  GrowBench bench;
  for (const size_t k : bench.SampledRunEnds(8)) {
    SCOPED_TRACE("after " + std::to_string(k) + " of " + std::to_string(bench.log.size()) +
                 " sectors");
    bench.ReplayPrefix(k);
    const std::string part = InPlace(bench.disk->image());
    int status = 0;
    const std::string fixed = Tool("e2fsck -fy " + Q(part), &status);
    EXPECT_LT(status, 4) << fixed;
    ExpectCleanAndWhole(bench.dir, part);

    bench.ReplayPrefix(k);
    const CheckRun run = RunCheck(bench.disk->image());
    EXPECT_EQ(run.result, KV_OK) << Joined(run.errors);
    ExpectCleanAndWhole(bench.dir, part);
  }
}

// ---- Power loss anywhere: an even sample of the states a resize passes through -------------

// The contents of inode `ino` (a file's data or a symbolic link's target), its blocks read
// from `fd` (the volume) in runs of neighbours.
std::string InodeBytes(ext2_filsys fs, int fd, ext2_ino_t ino, ext2_inode* inode) {
  const uint64_t size = EXT2_I_SIZE(inode);
  if (LINUX_S_ISLNK(inode->i_mode) && ext2fs_is_fast_symlink(inode))
    return std::string(reinterpret_cast<const char*>(inode->i_block), size);
  std::vector<blk64_t> blocks;   // by their place in the file; 0 for a hole
  const errcode_t error = ext2fs_block_iterate3(
      fs, ino, BLOCK_FLAG_READ_ONLY | BLOCK_FLAG_DATA_ONLY, nullptr,
      [](ext2_filsys, blk64_t* block, e2_blkcnt_t index, blk64_t, int, void* list) {
        auto* v = static_cast<std::vector<blk64_t>*>(list);
        if (index < 0) return 0;
        if (v->size() <= static_cast<size_t>(index)) v->resize(static_cast<size_t>(index) + 1, 0);
        (*v)[static_cast<size_t>(index)] = *block;
        return 0;
      },
      &blocks);
  if (error != 0) return "<unreadable>";
  const size_t blockSize = fs->blocksize;
  std::string bytes(blocks.size() * blockSize, '\0');
  for (size_t i = 0, n = 1; i < blocks.size(); i += n) {
    for (n = 1; i + n < blocks.size() && blocks[i] != 0 && blocks[i + n] == blocks[i] + n;) ++n;
    if (blocks[i] == 0) continue;
    if (::pread(fd, bytes.data() + i * blockSize, n * blockSize, static_cast<off_t>(blocks[i] * blockSize)) !=
        static_cast<ssize_t>(n * blockSize))
      return "<unreadable>";
  }
  bytes.resize(std::min<uint64_t>(size, bytes.size()));
  return bytes;
}

// What differs between the tree at `root` and the volume in `part` as libext2fs reads it
// (names, kinds, file data and link targets, folder by folder; lost+found aside); empty when
// nothing does.  The reading of debugfs rdump and diff -r, without a process per state.
std::string TreeDifference(const std::string& part, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  // The tree's files, read once.
  static std::map<fs::path, std::string> contents;
  const auto Contents = [](const fs::path& at) -> const std::string& {
    auto it = contents.find(at);
    if (it == contents.end()) it = contents.emplace(at, kvtest::ReadFileText(at)).first;
    return it->second;
  };
  ext2_filsys volume = nullptr;
  if (ext2fs_open(part.c_str(), 0, 0, 0, unix_io_manager, &volume) != 0) return "unreadable " + part;
  const int fd = ::open(part.c_str(), O_RDONLY);
  std::string out;
  std::function<void(ext2_ino_t, const fs::path&)> walk = [&](ext2_ino_t dir, const fs::path& path) {
    std::set<std::string> have;
    ext2fs_dir_iterate(
        volume, dir, 0, nullptr,
        [](ext2_dir_entry* entry, int, int, char*, void* names) {
          const std::string name(entry->name, ext2fs_dirent_name_len(entry));
          if (name != "." && name != "..") static_cast<std::set<std::string>*>(names)->insert(name);
          return 0;
        },
        &have);
    if (dir == EXT2_ROOT_INO) have.erase("lost+found");
    std::set<std::string> want;
    for (const fs::directory_entry& e : fs::directory_iterator(path)) want.insert(e.path().filename());
    if (have != want) out += path.string() + ": the folder's names differ\n";
    for (const std::string& name : want) {
      ext2_ino_t ino = 0;
      ext2_inode inode{};
      if (have.count(name) == 0 ||
          ext2fs_lookup(volume, dir, name.c_str(), static_cast<int>(name.size()), nullptr, &ino) != 0 ||
          ext2fs_read_inode(volume, ino, &inode) != 0)
        continue;
      const fs::path at = path / name;
      if (fs::is_symlink(at)) {
        if (!LINUX_S_ISLNK(inode.i_mode) || InodeBytes(volume, fd, ino, &inode) != fs::read_symlink(at).string())
          out += at.string() + ": not the link\n";
      } else if (fs::is_directory(at)) {
        if (LINUX_S_ISDIR(inode.i_mode)) walk(ino, at);
        else out += at.string() + ": not a folder\n";
      } else if (!LINUX_S_ISREG(inode.i_mode) || InodeBytes(volume, fd, ino, &inode) != Contents(at)) {
        out += at.string() + ": not the file's data\n";
      }
    }
  };
  walk(EXT2_ROOT_INO, root);
  ::close(fd);
  ext2fs_close_free(&volume);
  return out;
}

// Every sampled state (prefixes of the log, cut anywhere, mid-request too) of a resize of the
// pristine image, on the partition at the size its entry then gives: e2fsck -fy repairs what
// it finds (e2fsck -fn then finds nothing) and every file reads back as the tree holds it.
void JudgeEvenSample(const kvtest::TempDir& dir, const std::string& pristine, uint32_t sectors,
                     const std::vector<platform::WrittenSector>& log,
                     const std::vector<size_t>& requestEnds) {
  constexpr size_t kSample = 150;
  const std::vector<size_t> prefixes = prefixtest::EvenPrefixes(requestEnds, log.size(), kSample);
  EXPECT_GE(prefixes.size(), std::min(kSample, log.size() + 1));
  prefixtest::Replay replay(pristine, kStart, sectors, log, dir / "work.img");
  const std::vector<size_t> judged = replay.Distinct(prefixes);
  size_t repaired = 0;
  for (const size_t end : judged) {
    SCOPED_TRACE("power lost after " + std::to_string(end) + " of " + std::to_string(log.size()) +
                 " sectors");
    replay.PlayTo(end);
    ASSERT_EQ(replay.EntryType(), 0x83);
    const std::string part = replay.CopyOut(dir / "part.img", replay.EntrySectors());
    int status = 0;
    const std::string fixed = Tool("e2fsck -fy " + Q(part), &status);
    ASSERT_LT(status, 4) << fixed;
    if (status != 0) {
      ++repaired;
      const std::string again = Tool("e2fsck -fn " + Q(part), &status);
      ASSERT_EQ(status, 0) << fixed << again;
    }
    ASSERT_EQ(TreeDifference(part, dir / "tree"), "");
  }
  ::testing::Test::RecordProperty("prefixes", static_cast<int>(prefixes.size()));
  ::testing::Test::RecordProperty("states judged", static_cast<int>(judged.size()));
  ::testing::Test::RecordProperty("of them repaired", static_cast<int>(repaired));
}

TEST(Ext2ResizePowerLoss, AnEvenSampleOfPrefixesOfAShrinkLeavesEveryFile) {
  ResizeDisk d(kLayout + " -I 256");
  const std::string pristine = d.dir / "pristine.img";
  EXPECT_TRUE(kvtest::CopySparse(d.disk->image(), pristine)) << d.disk->image();
  std::vector<platform::WrittenSector> log;
  std::vector<size_t> ends;
  {
    EngineOnImage engine(d.disk->image());
    engine.disk().KeepWriteData(true);
    engine.disk().ClearLogs();
    ASSERT_EQ(ext2Resize(engine.record(), kShrunk, 0), KV_OK);
    log = engine.disk().WriteLog();
    ends = prefixtest::RequestEnds(engine.disk());
  }
  JudgeEvenSample(d.dir, pristine, kGrown, log, ends);
}

TEST(Ext2ResizePowerLoss, AnEvenSampleOfPrefixesOfAGrowLeavesEveryFile) {
  GrowBench bench;
  JudgeEvenSample(bench.dir, bench.pristine, kHundredGroups, bench.log, bench.requestEnds);
}

// ---- Power loss anywhere, and the next start -----------------------------------------------

// Prefixes sampled evenly over the log, besides those at the writes of the table and of the
// journal; states with the writes between two barriers kept in part; prefixes of the writes of
// a start that makes good a resize cut short, in each phase of its journal.
constexpr size_t kReplaySampled = 60;
constexpr size_t kReplayReordered = 24;
constexpr size_t kReplayDuringTheStart = 6;

uint32_t Le32At(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// The block count the superblock names (1 KiB blocks: it is the volume's third sector).
uint32_t SuperBlockCount(const uint8_t* superblock) { return Le32At(superblock + 4); }

// A resize of the partition at kStart of the disk image (in the file `path`, the volume made
// from `dir`'s tree) to `newSectors`, and the judge of what the next start leaves of each state
// a power loss may leave of it: the old volume in the old entry or the new one in the new
// entry, of type 83, which e2fsck -fn passes and whose every file reads as the tree holds it.
class ResizeReplay : public movereplay::StepReplay {
 public:
  ResizeReplay(const movereplay::Image& image, const std::string& path,
               const kvtest::TempDir& dir, uint32_t newSectors)
      : StepReplay(image, kStart,
                   [newSectors](KVPARTITION* p) { return ext2Resize(p, newSectors, 0); }),
        dir_(dir),
        newSectors_(newSectors) {
    const movereplay::Writes none;
    oldEntry_ = Le32At(movereplay::SectorAt(image, nullptr, none, 0) + 446 + 12);
    oldBlocks_ = SuperBlockCount(movereplay::SectorAt(image, nullptr, none, kStart + 2));
    newBlocks_ = SuperBlockCount(movereplay::SectorAt(image, nullptr, logged_.written, kStart + 2));
    base_ = dir / "base.vol";
    kvtest::CopySectors(path, kStart, image.Sectors() - kStart, base_, 0, true);
  }
  bool Changed() const { return oldBlocks_ != newBlocks_; }

 private:
  movereplay::Outcome JudgeStarted(const movereplay::Writes& state,
                                   movereplay::AfterStart& after) override {
    const movedisk::Listed& entry = *after.entry;
    const movereplay::Writes& own = after.own();
    const uint32_t blocks =
        SuperBlockCount(movereplay::SectorAt(image_, &state, own, kStart + 2));
    const bool isOld = entry.count == oldEntry_ && blocks == oldBlocks_;
    const bool isNew = entry.count == newSectors_ && blocks == newBlocks_;
    const std::string file = dir_ / "state.vol";
    movereplay::DumpVolume(base_, &state, own, kStart, entry.count, file);
    int status = 0;
    const std::string fsck = Tool("e2fsck -fn " + Q(file), &status);
    const std::string difference = TreeDifference(file, dir_ / "tree");
    if (entry.type == 0x83 && (isOld || isNew) && status == 0 && difference.empty())
      return isNew ? movereplay::Outcome::kNew : movereplay::Outcome::kOld;
    ADD_FAILURE() << "after the next start: type " << std::hex << int{entry.type} << std::dec
                  << ", " << entry.count << " sectors, the superblock names " << blocks
                  << " blocks" << (isOld ? " (the old volume)" : isNew ? " (the new volume)" : "")
                  << ", e2fsck -fn " << status << "\n"
                  << fsck << difference;
    return movereplay::Outcome::kUnwhole;
  }

  const kvtest::TempDir& dir_;
  uint32_t newSectors_;
  uint32_t oldEntry_ = 0, oldBlocks_ = 0, newBlocks_ = 0;
  std::string base_;
};

// Each state judged after the next start.  A row judges the even sample of a resize's
// prefixes (with the reordered states and those of a start cut short), or a slice of its last
// stretch: every prefix of the last quarter of its writes, and from the last barrier before
// its record names the captured writes if that is earlier (the writes of the inodes, bitmaps,
// descriptors and superblocks, the entry, the record's clearing).  Rows are suites of their
// own: each takes its own time.
constexpr int kSampled = -1;
constexpr int kStretchSlices = 5;

struct ReplayRow {
  const char* suite;
  bool grow;
  int slice;   // kSampled, or which of the kStretchSlices slices of the last stretch
};

// Where the last stretch begins.
size_t LastStretchStart(const movereplay::Logged& logged) {
  size_t named = 0;
  while (named < logged.writes.size() &&
         movereplay::PhaseAfter(logged.writes, named) != MOVE_PHASE_REDO)
    ++named;
  size_t from = logged.writes.size() * 3 / 4;
  size_t barrier = 0;
  for (const uint64_t b : logged.flushes)
    if (b < named) barrier = std::max<size_t>(barrier, b);
  return named < logged.writes.size() ? std::min(from, barrier) : from;
}

void JudgeReplayedResize(const ReplayRow& row) {
  kvtest::TempDir dir;
  std::unique_ptr<ResizeDisk> shrinking;
  std::unique_ptr<Ext2Disk> growing;
  std::string image;
  if (row.grow) {
    growing = GrowDisk(dir);
    image = growing->image();
  } else {
    shrinking = std::make_unique<ResizeDisk>(kLayout + " -I 256");
    image = shrinking->disk->image();
  }
  const kvtest::TempDir& at = row.grow ? dir : shrinking->dir;
  movereplay::Image disk;
  disk.bytes = std::make_shared<const std::vector<uint8_t>>(kvtest::ReadFileBytes(image));
  disk.heads = kHeads;
  disk.spt = kSpt;
  ResizeReplay replay(disk, image, at, row.grow ? kHundredGroups : kShrunk);
  ASSERT_EQ(replay.logged().result, KV_OK);
  ASSERT_TRUE(replay.Changed());
  const movereplay::Log& log = replay.logged().writes;
  const movereplay::StepStates states = replay.States();
  if (row.slice != kSampled) {
    const size_t from = LastStretchStart(replay.logged());
    const size_t length = log.size() + 1 - from;
    const size_t first = from + length * row.slice / kStretchSlices;
    const size_t end = from + length * (row.slice + 1) / kStretchSlices;
    ASSERT_LT(first, end);
    const movereplay::Tally every = states.EveryPrefixIn(first, end, replay.Judging());
    std::printf(
        "%s: ext2 %s writes %zu, last stretch from %zu | prefixes %zu-%zu: old %zu new %zu "
        "unwhole %zu\n",
        row.suite, row.grow ? "grow" : "shrink", log.size(), from, first, end - 1, every.olds,
        every.news, every.unwhole);
    EXPECT_EQ(every.judged, end - first);
    ::testing::Test::RecordProperty("prefixes", static_cast<int>(every.judged));
    ::testing::Test::RecordProperty("unwhole", static_cast<int>(every.unwhole));
    return;
  }
  const movereplay::Tally prefixes = states.EveryPrefix(kReplaySampled, replay.Judging());
  const movereplay::Tally reordered = states.Reordered(kReplayReordered, replay.Judging());
  const movereplay::Tally restarted =
      states.DuringTheStart(kReplayDuringTheStart, replay.Judging());
  std::printf(
      "%s: ext2 %s writes %zu barriers %zu | prefixes %zu: old %zu new %zu unwhole %zu | "
      "reordered %zu: old %zu new %zu unwhole %zu | during the next start %zu: old %zu "
      "new %zu unwhole %zu\n",
      row.suite, row.grow ? "grow" : "shrink", log.size(), replay.logged().flushes.size(),
      prefixes.judged, prefixes.olds, prefixes.news, prefixes.unwhole, reordered.judged,
      reordered.olds, reordered.news, reordered.unwhole, restarted.judged, restarted.olds,
      restarted.news, restarted.unwhole);
  EXPECT_GT(prefixes.olds, 0u);
  EXPECT_GT(prefixes.news, 0u);
  ::testing::Test::RecordProperty("prefixes", static_cast<int>(prefixes.judged));
  ::testing::Test::RecordProperty(
      "unwhole", static_cast<int>(prefixes.unwhole + reordered.unwhole + restarted.unwhole));
}

// Each row a suite of its own.
const ReplayRow kReplayRows[] = {
    // The shrink moves blocks and renumbers the inodes of the groups it removes.
    {"Ext2ShrinkReplay", false, kSampled},
    {"Ext2ShrinkLastStretch1", false, 0},
    {"Ext2ShrinkLastStretch2", false, 1},
    {"Ext2ShrinkLastStretch3", false, 2},
    {"Ext2ShrinkLastStretch4", false, 3},
    {"Ext2ShrinkLastStretch5", false, 4},
    // The grow's descriptors outgrow their block: every group with a superblock copy gives its
    // bitmaps and the start of its inode table to them, and the files there move.
    {"Ext2GrowReplay", true, kSampled},
};

class ReplayRowTest : public ::testing::Test {
 public:
  explicit ReplayRowTest(const ReplayRow& row) : row_(row) {}
  void TestBody() override { JudgeReplayedResize(row_); }

 private:
  const ReplayRow& row_;
};

[[maybe_unused]] const bool kReplayRowsRegistered = [] {
  for (const ReplayRow& row : kReplayRows)
    ::testing::RegisterTest(row.suite, "EveryPrefixLeavesTheOldVolumeOrTheNewOneAfterTheNextStart",
                            nullptr, nullptr, __FILE__, __LINE__,
                            [&row]() -> ::testing::Test* { return new ReplayRowTest(row); });
  return true;
}();

}   // namespace

}   // namespace ext2_resize_test
