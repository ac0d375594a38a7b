// Grown and shrunk HPFS volumes read by the Linux kernel's driver in QEMU
// (tests/tools/hpfs_qemu.py): each one mounts strict without a word from the driver and lists
// the files it had before the resize, with the same md5 sums.  One boot for them all.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hpfs_kernel_boot.h"
#include "hpfs_resize_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_resize_qemu_test {

namespace {

using namespace hpfstest;
using namespace hpfsresize;

TEST(HpfsResizeQemu, GrownAndShrunkVolumesMountStrictWithTheirFiles) {
  std::vector<std::unique_ptr<kvtest::TempDir>> dirs;
  std::vector<Drive> drives;
  std::vector<std::vector<std::string>> trees;
  std::vector<std::string> names;
  const std::pair<uint32_t, uint32_t> grows[] = {
      {20000, 30000}, {16000, 40000}, {8388000, 8400000}};   // in a band, across, past 2^23
  for (const auto& [from, to] : grows) {
    dirs.push_back(std::make_unique<kvtest::TempDir>());
    const std::string image = GrowImage(*dirs.back(), from, to - from + kHeads * kSpt, kFill);
    const ReaderResult before = RunReader(*dirs.back(), image);
    ASSERT_EQ(before.status, 0) << before.output;
    {
      EngineOnImage engine(image);
      ASSERT_EQ(ResizeLocked(engine.record(), to), KV_OK);
    }
    drives.push_back({"ro", image, kStart, to});
    trees.push_back(before.tree);
    names.push_back("grown from " + std::to_string(from) + " to " + std::to_string(to));
  }
  for (const ShrinkCase& c : kShrinkCases) {
    dirs.push_back(std::make_unique<kvtest::TempDir>());
    const std::string image = ShrinkImage(*dirs.back(), c);
    const ReaderResult before = RunReader(*dirs.back(), image);
    ASSERT_EQ(before.status, 0) << before.output;
    const uint32_t used = UsedByReader(before, c.sectors);
    const uint32_t target = NearUsed(used);
    {
      EngineOnImage engine(image);
      engine.record()->usedSectors = used;
      ASSERT_EQ(ResizeLocked(engine.record(), target), KV_OK);
    }
    drives.push_back({"ro", image, kStart, target});
    trees.push_back(before.tree);
    names.push_back(std::string("shrunk, ") + c.name);
  }
  // The band moved in the second pass of the moves, and a new band taken there.
  struct Built {
    const char* name;
    std::string (*make)(const kvtest::TempDir&);
  };
  const Built built[] = {
      {"shrunk, the band moved in a second pass",
       [](const kvtest::TempDir& d) { return CrowdedBand(d, kFill); }},
      {"shrunk, a new band taken", [](const kvtest::TempDir& d) { return FullBandNoRoom(d); }},
  };
  for (const Built& b : built) {
    dirs.push_back(std::make_unique<kvtest::TempDir>());
    const std::string image = b.make(*dirs.back());
    const ReaderResult before = RunReader(*dirs.back(), image);
    ASSERT_EQ(before.status, 0) << before.output;
    {
      EngineOnImage engine(image);
      engine.record()->usedSectors = UsedByReader(before, 40000);
      ASSERT_EQ(ResizeLocked(engine.record(), kCrowdedTarget), KV_OK);
    }
    drives.push_back({"ro", image, kStart, kCrowdedTarget});
    trees.push_back(before.tree);
    names.push_back(b.name);
  }
  kvtest::TempDir dir;
  const std::vector<KernelView> seen = Boot(dir, drives);
  ASSERT_EQ(seen.size(), drives.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ExpectCleanMount(seen[i]);
    EXPECT_EQ(seen[i].tree, trees[i]);
  }
}

}  // namespace

}  // namespace hpfs_resize_qemu_test
