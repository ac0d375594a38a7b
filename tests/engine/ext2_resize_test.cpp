// ext2 resize against e2fsck, dumpe2fs, debugfs and resize2fs: shrinks that move blocks and
// renumber inodes, grows, refusals that write nothing, and power loss part-way.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "engine/ext2/ext2ops.h"
#include "engine/ext2/ext2vol.h"
#include "engine/fs_services.h"
#include "ext2_fixture.h"
#include "fat_images.h"
#include "platform/disk_driver.h"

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
    Sh("cp --sparse=always " + Q(d.Part(kVolumeSectors)) + " " + Q(reference));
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

// Power loss after sampled counts of written sectors: e2fsck -fy brings every file back.
TEST(Ext2Resize, AnInterruptedShrinkLeavesEveryFileForE2fsck) {
  ResizeDisk d(kLayout + " -I 256");
  const std::string pristine = d.dir / "pristine.img";
  Sh("cp --sparse=always " + Q(d.disk->image()) + " " + Q(pristine));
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
    Sh("cp --sparse=always " + Q(pristine) + " " + Q(d.disk->image()));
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
       ERR_EXT2_UNSUPPORTED_FEATURE},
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

}  // namespace
