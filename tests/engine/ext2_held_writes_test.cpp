// The ext2 writes between two barriers: the I/O manager holds them and writes them out at the
// barrier in increasing order, neighbours in one request; a resize asks for a barrier between
// its steps, never one per block it moves.
#include <gtest/gtest.h>

#include <ext2fs/ext2fs.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/ext2/ext2io.h"
#include "engine/ext2/ext2ops.h"
#include "engine/ext2/ext2vol.h"
#include "ext2_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace ext2_held_writes_test {

namespace {

using namespace ext2test;

class Ext2IoHoldTest : public Ext2ChannelTest {
 protected:
  // The write requests since the logs were cleared: (first block, blocks).
  std::vector<std::pair<uint64_t, uint32_t>> Writes() {
    std::vector<std::pair<uint64_t, uint32_t>> writes;
    for (const platform::DiskRequest& r : session_->disk().RequestLog())
      if (r.op == platform::DiskRequest::Op::Write)
        writes.emplace_back((r.lba - kStart) / 2, r.count / 2);
    return writes;
  }
};

std::vector<uint8_t> Filled(size_t bytes, uint8_t value) { return std::vector<uint8_t>(bytes, value); }

TEST_F(Ext2IoHoldTest, HeldWritesWaitForTheBarrierAndThenGoOutInOrderNeighboursTogether) {
  const std::vector<uint8_t> before30 = OnDisk(30, 1024), before10 = OnDisk(10, 3 * 1024);
  ASSERT_EQ(Ext2IoHoldWrites(channel_, true), 0);
  session_->disk().ClearLogs();
  ASSERT_EQ(Write(30, 1, Filled(1024, 0x30)), 0);
  ASSERT_EQ(Write(12, 1, Filled(1024, 0x12)), 0);
  ASSERT_EQ(Write(10, 2, Filled(2048, 0x10)), 0);
  ASSERT_EQ(Write(11, 1, Filled(1024, 0x11)), 0);   // replaces what was held of block 11
  EXPECT_TRUE(Writes().empty()) << "nothing is written before the barrier";
  EXPECT_EQ(OnDisk(30, 1024), before30);
  EXPECT_EQ(OnDisk(10, 3 * 1024), before10);
  // Reads see what is held, over what the disk holds around it.
  std::vector<uint8_t> seen(4 * 1024);
  ASSERT_EQ(Read(9, 4, seen.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(seen.begin(), seen.begin() + 1024), OnDisk(9, 1024));
  EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 1024, seen.begin() + 2048), Filled(1024, 0x10));
  EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 2048, seen.begin() + 3072), Filled(1024, 0x11));
  EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 3072, seen.end()), Filled(1024, 0x12));

  // The barrier: blocks 10-12 in one request, then 30, then the flush.
  ASSERT_EQ(channel_->manager->flush(channel_), 0);
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {{10, 3}, {30, 1}};
  EXPECT_EQ(Writes(), expected);
  ASSERT_EQ(session_->disk().FlushLog().size(), 1u);
  EXPECT_EQ(session_->disk().FlushLog()[0], session_->disk().WriteLog().size());
  std::vector<uint8_t> want = Filled(1024, 0x10);
  for (uint8_t v : {0x11, 0x12}) {
    const std::vector<uint8_t> block = Filled(1024, v);
    want.insert(want.end(), block.begin(), block.end());
  }
  EXPECT_EQ(OnDisk(10, 3 * 1024), want);
  EXPECT_EQ(OnDisk(30, 1024), Filled(1024, 0x30));
}

TEST_F(Ext2IoHoldTest, ALargeWriteGoesAtOnceOverWhatIsHeldAndARollBackDropsWhatIsHeld) {
  const std::vector<uint8_t> before = OnDisk(40, 1024);
  ASSERT_EQ(Ext2IoStartUndo(channel_, [](void*, unsigned long long) { return true; }, nullptr), 0);
  ASSERT_EQ(Ext2IoHoldWrites(channel_, true), 0);
  session_->disk().ClearLogs();
  ASSERT_EQ(Write(100, 1, Filled(1024, 0x01)), 0);
  ASSERT_EQ(Write(100, 256, Filled(256 * 1024, 0x02)), 0);   // 256 KiB: at once
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(OnDisk(100, 1024), Filled(1024, 0x02));
  ASSERT_EQ(channel_->manager->flush(channel_), 0);
  EXPECT_EQ(OnDisk(100, 1024), Filled(1024, 0x02)) << "the older held write did not follow it";

  ASSERT_EQ(Write(40, 1, Filled(1024, 0x40)), 0);
  ASSERT_EQ(Ext2IoRollBack(channel_), 0);
  EXPECT_EQ(Ext2IoHoldWrites(channel_, false), 0);
  EXPECT_EQ(OnDisk(40, 1024), before);
}

// A volume of 1,200 small files, every other one deleted, shrunk to less than half its size:
// the files past the cut move, each a run of its own.
TEST(Ext2ResizeBarriers, AShrinkThatMovesManyRunsAsksABarrierPerStepNotPerRun) {
  kvtest::TempDir dir;
  const auto tree = [](const std::string& root) {
    Sh("mkdir -p " + Q(root + "/f"));
    for (int i = 0; i < 1200; ++i)
      kvtest::WriteFileText(root + "/f/" + std::to_string(i), Text(1500 + i % 7 * 100, i));
  };
  Ext2Disk disk(dir, kUnderstood + " -b 1024 -g 1024 -N 2048", kVolumeSectors, 0, "", tree);
  std::string script = "cd /f\n";
  for (int i = 0; i < 1200; i += 2) script += "rm " + std::to_string(i) + "\n";
  kvtest::WriteFileText(dir / "rm.txt", script);
  const std::string part = disk.Part();
  Sh("debugfs -w -f " + Q(dir / "rm.txt") + " " + Q(part));
  PutPart(disk.image(), part);
  for (int i = 0; i < 1200; i += 2) std::remove((dir / ("tree/f/" + std::to_string(i))).c_str());

  constexpr uint32_t kShrunk = 7000;
  size_t flushes = 0, writes = 0;
  {
    EngineOnImage engine(disk.image());
    engine.disk().ClearLogs();
    ASSERT_EQ(ext2Resize(engine.record(), kShrunk, 0), KV_OK);
    flushes = engine.disk().FlushLog().size();
    writes = engine.disk().RequestLog().size();
  }
  // Beside the steps' barriers, the step record's own: its headers, the list of the captured
  // writes, the barriers among them as they are made, its clearing.
  constexpr size_t kStepRecordBarriers = 10;
  EXPECT_LE(flushes, kStepRecordBarriers + 10u);
  EXPECT_GT(writes, 0u);
  const std::string shrunk = ExtractPart(dir, disk.image(), kShrunk);
  int status = 0;
  const std::string fsck = Tool("e2fsck -fn " + Q(shrunk), &status);
  EXPECT_EQ(status, 0) << fsck;
  const std::string dump = dir / "dump";
  Sh("rm -rf " + Q(dump) + " && mkdir " + Q(dump));
  Sh("debugfs -R " + Q("rdump / " + dump) + " " + Q(shrunk));
  std::string diff;
  EXPECT_EQ(kvtest::Run("diff -r -x lost+found " + Q(dir / "tree") + " " + Q(dump) + " 2>&1", &diff), 0)
      << diff;
}

}  // namespace

}  // namespace ext2_held_writes_test
