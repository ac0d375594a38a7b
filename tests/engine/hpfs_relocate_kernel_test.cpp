// Relocated HPFS volumes read by the Linux kernel's driver in QEMU (tests/tools/hpfs_qemu.py):
// each one mounts strict without a word from the driver and lists the files the independent
// reader listed before the relocation, with the same md5 sums.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/hpfs/hpfs_relocate.h"
#include "hpfs_fixture.h"
#include "hpfs_relocate_fixture.h"

namespace {

using namespace hpfstest;
using namespace hpfsreloc;

// What the driver said of each drive ("ro" mode): the mount, its kernel lines and the tree.
struct Seen {
  bool mounted = false;
  std::vector<std::string> complaints;
  std::vector<std::string> tree;
  std::string text;
};

std::vector<Seen> MountStrict(const kvtest::TempDir& dir, const std::vector<std::string>& images,
                              uint32_t sectors) {
  std::string command = std::string(kPython) + " " +
                        Q(std::string(KV_SOURCE_DIR) + "/tests/tools/hpfs_qemu.py") +
                        " --cache " + Q(HPFS_KERNEL_CACHE) + " --out " + Q(dir / "qemu");
  for (const std::string& image : images)
    command += " " + Q("ro:" + image + ":" + std::to_string(kStart) + ":" + std::to_string(sectors));
  std::string output;
  const int status = kvtest::Run(command + " 2>&1", &output);
  EXPECT_EQ(status, 0) << output;
  if (status != 0) return {};
  std::vector<Seen> seen(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    Seen& s = seen[i];
    s.text = kvtest::ReadFileText(dir / ("qemu/drive" + std::to_string(i) + ".txt"));
    for (const std::string& line : Lines(s.text)) {
      s.mounted |= line == "mount ok";
      if (line.rfind("dmesg ", 0) == 0) s.complaints.push_back(line);
      if (line.rfind("F ", 0) == 0 || line.rfind("D ", 0) == 0) s.tree.push_back(line);
    }
  }
  return seen;
}

TEST(HpfsRelocateKernel, RelocatedVolumesMountStrictWithTheirFiles) {
  const std::vector<Scenario (*)()> scenarios = {&MiddleBand, &ShortRuns};
  std::vector<std::unique_ptr<kvtest::TempDir>> dirs;
  std::vector<std::string> images;
  std::vector<std::vector<std::string>> trees;
  for (auto make : scenarios) {
    const Scenario s = make();
    SCOPED_TRACE(s.name);
    dirs.push_back(std::make_unique<kvtest::TempDir>());
    const std::string image = PartitionImage(*dirs.back(), kSectors);
    {
      EngineOnImage engine(image);
      ASSERT_EQ(FormatLocked(engine.record(), "reloc"), KV_OK);
      BuildVolume(engine.record(), s.spec);
    }
    const ReaderResult before = RunReader(*dirs.back(), image);
    ASSERT_EQ(before.status, 0) << before.output;
    {
      EngineOnImage engine(image);
      ASSERT_EQ(RelocateByHand(engine.record(), s.AllRanges(), s.limit), KV_OK);
    }
    images.push_back(image);
    trees.push_back(before.tree);
  }
  kvtest::TempDir dir;
  const std::vector<Seen> seen = MountStrict(dir, images, kSectors);
  ASSERT_EQ(seen.size(), images.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(scenarios.size() > i ? scenarios[i]().name : "");
    EXPECT_TRUE(seen[i].mounted) << seen[i].text;
    EXPECT_TRUE(seen[i].complaints.empty()) << seen[i].text;
    EXPECT_EQ(seen[i].tree, trees[i]);
  }
}

}  // namespace
