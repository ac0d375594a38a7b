// How a move's data reaches the disk: the barriers an overlapping move asks for follow the
// distance between its two places, not its size, and the used runs of a volume go out in
// requests as large as the copy buffer, the short gaps between them (the slack of a file's
// last cluster) carried along.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvmove.h"
#include "move_disk.h"
#include "outside_layouts.h"
#include "table_image.h"
#include "tests/support/image_cache.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace move_transfers_test {

namespace {

using movedisk::C;
using movedisk::kSpt;
using movedisk::kUnknownType;
using movedisk::Session;
using outside::MustRun;
using outside::N;
using kvtest::Quote;
using tableimage::TableImage;

// The barriers of moving a partition of `cylinders` cylinders up by half its size.
size_t BarriersOfAMoveUpByHalf(uint32_t cylinders) {
  const uint32_t start = 2 * C, count = cylinders * C;
  TableImage table(uint64_t{2 + 2 * cylinders} * C, movedisk::kHeads, kSpt);
  table.Primary(0, kUnknownType, kSpt, C - kSpt).Primary(1, kUnknownType, start, count);
  std::unique_ptr<platform::Disk> disk =
      movedisk::PatternDisk(table, {{kSpt, C - kSpt}, {start, count}});
  Session session(std::move(disk));
  session.Disk().ClearLogs();
  EXPECT_EQ(kvMove(Session::At(start), start + count / 2, 0), KV_OK);
  EXPECT_TRUE(movedisk::Holds(session.Disk(), start + count / 2, count, start));
  return session.Disk().FlushLog().size();
}

TEST(MoveBarriers, AMoveUpByTheSameShareOfItsSizeAsksTheSameBarriersAtEverySize) {
  // 8 MiB and 64 MiB: the journal's header goes to the disk, between two barriers, once per
  // distance carried, never once per so many MiB.
  const size_t small = BarriersOfAMoveUpByHalf(16);
  const size_t large = BarriersOfAMoveUpByHalf(128);
  EXPECT_LE(large, small + 2);
  EXPECT_LE(large, 20u);
}

// A cylinder of the images sfdisk lays out (255 heads).
constexpr uint32_t kCylinder = 16065;

// A FAT16 volume of 4 KiB clusters (the used map of a move names the sectors of each file's
// bytes, not its whole last cluster) holding `files` files of sizes that leave slack in their
// last clusters, in a partition at `start` of an image with free space after it.
std::string SlackVolumeImage(const kvtest::TempDir& dir, uint32_t start, uint32_t count,
                             uint32_t files) {
  const std::string image = dir / "disk.img";
  kvtest::MakeSparseImage(image, uint64_t{start} + 3 * count + kCylinder);
  kvtest::Sfdisk(image, "label: dos\nstart=" + N(kSpt) + ", size=" + N(kCylinder - kSpt) +
                            ", type=1\nstart=" + N(start) + ", size=" + N(count) + ", type=6\n");
  outside::PutSystemDrive(dir, image, kSpt, kCylinder);
  const std::string volume = dir / "v.img";
  kvtest::MakeSparseImage(volume, count);
  MustRun("mkfs.fat -F 16 -s 8 -h " + N(start) + " " + Quote(volume) + " >/dev/null");
  const std::string tree = dir / "t";
  std::filesystem::create_directories(tree);
  for (uint32_t i = 1; i <= files; ++i)
    EXPECT_TRUE(kvtest::WriteRandomFile(tree + "/F" + N(i) + ".BIN", i * 1237 % 30000 + 1000))
        << tree;
  MustRun("MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(volume) + " " + Quote(tree) + "/* ::/");
  kvtest::CopySectors(volume, 0, count, image, start, false);
  return image;
}

// Write requests of more than one sector that land in [first, first + count).
size_t WritesInto(const platform::Disk& disk, uint64_t first, uint64_t count) {
  size_t writes = 0;
  for (const platform::DiskRequest& r : disk.RequestLog())
    if (r.op == platform::DiskRequest::Op::Write && r.count > 1 && r.lba >= first &&
        r.lba < first + count)
      ++writes;
  return writes;
}

TEST(MoveTransfers, AVolumeWhoseFilesLeaveSlackInTheirClustersGoesOutInRequestsOfTheBuffer) {
  kvtest::TempDir dir;
  const uint32_t start = kCylinder, count = 3 * kCylinder;   // about 24 MiB
  const uint32_t files = 400;                                // about 6 MiB of files
  const std::string image = SlackVolumeImage(dir, start, count, files);
  const std::string before = outside::FileHashes(dir, image, start);
  ASSERT_NE(before, "");
  struct Case {
    const char* name;
    uint32_t to;   // the new start; 0: a copy into the free space after the partition
  };
  const Case cases[] = {{"a move that does not overlap", start + 2 * count},
                        {"a move up over its own place", start + kCylinder},
                        {"a copy", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = dir / "run.img";
    ASSERT_TRUE(kvtest::CopySparse(image, run)) << image;
    uint32_t at = c.to;
    size_t writes = 0;
    {
      outside::ImageSession session({run}, "/IPE");
      session.Disk().ClearLogs();
      if (c.to != 0) {
        ASSERT_EQ(kvMove(outside::ImageSession::At(start), c.to, 0), KV_OK);
      } else {
        at = start + count + kCylinder;
        ASSERT_EQ(kvCopyPartition(outside::ImageSession::At(start),
                                  outside::ImageSession::FreeAt(start + count), kCylinder, 0),
                  KV_OK);
      }
      writes = WritesInto(session.Disk(), at, count);
      outside::StopEngine(session);
    }
    // One request per file would be hundreds; the data fits a few buffers.
    EXPECT_LE(writes, 24u);
    std::string report;
    EXPECT_EQ(outside::FsckExit(run, at, count, &report), 0) << report;
    EXPECT_EQ(outside::FileHashes(dir, run, at), before);
  }
}

}  // namespace

}  // namespace move_transfers_test
