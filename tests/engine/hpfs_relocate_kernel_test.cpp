// Relocated HPFS volumes read by the Linux kernel's driver in QEMU (tests/tools/hpfs_qemu.py):
// each one mounts strict without a word from the driver and lists the files it had before the
// relocation, with the same md5 sums.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_relocate.h"
#include "hpfs_check_fixture.h"
#include "hpfs_fixture.h"
#include "hpfs_kernel_boot.h"
#include "hpfs_relocate_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_relocate_kernel_test {

namespace {

using namespace hpfstest;
using namespace hpfsreloc;

constexpr uint32_t kCylinder = kHeads * kSpt;
constexpr uint32_t kFilledSectors = 3 * kCylinder - kSpt;
// The kernel fills the volume from its directory band in the middle upwards: this range,
// just above the band and its spare dirblocks, holds small files and the start of a long
// extent that reaches past its end.
constexpr uint32_t kVacateFirst = 17000;
constexpr uint32_t kVacateCount = 5400;

// A volume filled by the kernel (fragmented files, split dirblocks, EAs) has the middle of
// its data vacated through the check's walk; the built volumes are relocated by the test's
// walk and by the check's.  Then one boot mounts them all strict.
TEST(HpfsRelocateKernel, RelocatedVolumesMountStrictWithTheirFiles) {
  kvtest::TempDir dir;
  const std::string filled = PartitionImage(dir, kFilledSectors);
  {
    EngineOnImage engine(filled);
    ASSERT_EQ(FormatLocked(engine.record(), "vol"), KV_OK);
  }
  const std::vector<KernelView> fill = Boot(dir, {{"fill", filled, kStart, kFilledSectors}});
  ASSERT_EQ(fill.size(), 1u);
  ExpectCleanMount(fill[0]);
  ASSERT_FALSE(fill[0].fillFailed) << fill[0].text;
  Tool("add-eas", filled, "--count 9");
  const ReaderResult before = RunReader(dir, filled);
  ASSERT_EQ(before.status, 0) << before.output;
  const uint32_t volume = kFilledSectors & ~3u;
  const std::vector<uint8_t> ownedBefore = OwnedMap(before, volume);
  uint32_t inRange = 0;
  for (uint32_t s = kVacateFirst; s < kVacateFirst + kVacateCount; ++s) inRange += ownedBefore[s];
  ASSERT_GT(inRange, kVacateCount / 4) << "the fill left the range nearly empty";
  {
    EngineOnImage engine(filled);
    ASSERT_EQ(RelocateThroughTheCheck(engine.record(), {{kVacateFirst, kVacateCount}}, 0), KV_OK);
    EXPECT_EQ(hpfsCheckFs(engine.record(), nullptr), KV_OK);
  }
  const ReaderResult after = RunReader(dir, filled);
  ASSERT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(after.tree, before.tree);
  const std::vector<uint8_t> owned = OwnedMap(after, volume);
  for (uint32_t s = kVacateFirst; s < kVacateFirst + kVacateCount; ++s)
    ASSERT_EQ(owned[s], 0) << s;

  std::vector<Drive> drives{{"ro", filled, kStart, kFilledSectors}};
  std::vector<std::vector<std::string>> trees{fill[0].tree};
  std::vector<std::string> names{"filled"};
  std::vector<std::unique_ptr<kvtest::TempDir>> dirs;
  for (auto make : {&MiddleBand, &ShortRuns}) {
    for (const bool byHand : {true, false}) {
      const Scenario s = make();
      names.push_back(std::string(s.name) + (byHand ? " by hand" : " through the check"));
      SCOPED_TRACE(names.back());
      dirs.push_back(std::make_unique<kvtest::TempDir>());
      const std::string image = PartitionImage(*dirs.back(), kSectors);
      {
        EngineOnImage engine(image);
        ASSERT_EQ(FormatLocked(engine.record(), "reloc"), KV_OK);
        BuildVolume(engine.record(), s.layout);
      }
      const ReaderResult built = RunReader(*dirs.back(), image);
      ASSERT_EQ(built.status, 0) << built.output;
      {
        EngineOnImage engine(image);
        ASSERT_EQ((byHand ? RelocateByHand : RelocateThroughTheCheck)(engine.record(), s.AllRanges(),
                                                               s.limit),
                  KV_OK);
      }
      drives.push_back({"ro", image, kStart, kSectors});
      trees.push_back(built.tree);
    }
  }
  const std::vector<KernelView> seen = Boot(dir, drives);
  ASSERT_EQ(seen.size(), drives.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ExpectCleanMount(seen[i]);
    EXPECT_EQ(seen[i].tree, trees[i]);
  }
}

}  // namespace

}  // namespace hpfs_relocate_kernel_test
