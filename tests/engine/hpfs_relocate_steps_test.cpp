// The HPFS relocation steps on populated volumes, driven by a small walk of the test's own
// over the tree the fixture builds (the check's walk drives them in the engine): after the
// walk nothing used lies in the ranges, the independent reader finds every file with its
// md5, and at every prefix of the walk's writes the reader's audit finds no pointer to a
// free or invalidated sector.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_relocate.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/mbr_ondisk.h"
#include "hpfs_fixture.h"
#include "hpfs_relocate_fixture.h"
#include "platform/disk_driver.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_relocate_steps_test {

namespace {

using namespace hpfstest;
using namespace hpfsreloc;

using Driver = KVRET (*)(KVPARTITION*, const std::vector<std::pair<uint32_t, uint32_t>>&,
                         uint32_t);

class HpfsRelocateSteps
    : public ::testing::TestWithParam<std::tuple<Scenario (*)(), Driver>> {};

TEST_P(HpfsRelocateSteps, NothingLeftInTheRangesAndEveryFileWhole) {
  const Scenario s = std::get<0>(GetParam())();
  const Driver relocate = std::get<1>(GetParam());
  SCOPED_TRACE(s.name);
  kvtest::TempDir dir;
  const std::string image = PartitionImage(dir, kSectors);
  {
    EngineOnImage engine(image);
    ASSERT_EQ(FormatLocked(engine.record(), "reloc"), KV_OK);
    BuildVolume(engine.record(), s.layout);
  }
  const ReaderResult before = RunReader(dir, image);
  ASSERT_EQ(before.status, 0) << before.output;
  const std::vector<uint8_t> ownedBefore = OwnedMap(before, kSectors);
  uint32_t inRange = 0;
  for (auto [first, count] : s.ranges)
    for (uint32_t k = first; k < first + count; ++k) inRange += ownedBefore[k];
  ASSERT_GT(inRange, 0u) << "the fixture puts nothing in the ranges";

  const std::string original = dir / "before.img";
  ASSERT_TRUE(kvtest::CopySparse(image, original)) << image;
  std::vector<platform::WrittenSector> log;
  {
    EngineOnImage engine(image);
    engine.disk().ClearLogs();
    ASSERT_EQ(relocate(engine.record(), s.AllRanges(), s.limit), KV_OK);
    log = engine.disk().WriteLog();
    // What the relocation leaves, the check finds sound.
    EXPECT_EQ(hpfsCheckFs(engine.record(), nullptr), KV_OK);
  }
  const ReaderResult after = RunReader(dir, image);
  ASSERT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(after.tree, before.tree);
  const std::vector<uint8_t> owned = OwnedMap(after, kSectors);
  for (auto [first, count] : s.ranges)
    for (uint32_t k = first; k < first + count; ++k) EXPECT_EQ(owned[k], 0) << k;
  const std::vector<uint8_t> super =
      kvtest::ReadFileRange(image, (uint64_t{kStart} + HPFS_SUPER_SECTOR) * 512, 512);
  for (uint32_t fnode : s.pulledIntoBand) {
    const uint32_t top =
        GetLe32(&kvtest::ReadFileRange(image, (uint64_t{kStart} + fnode) * 512, 512)[72]);
    EXPECT_GE(top, GetLe32(&super[52])) << fnode;
    EXPECT_LE(top, GetLe32(&super[56])) << fnode;
  }
  EXPECT_EQ(std::stoul(after.figures.at("alloc_sectors")),
            std::stoul(before.figures.at("alloc_sectors")) + s.newAllocSectors);
  if (s.limit != 0) {
    // New places only below the limit: what is owned there now and was not before.
    for (uint32_t k = s.limit; k < kSectors; ++k)
      if (owned[k] && !ownedBefore[k]) ADD_FAILURE() << "new place past the limit: " << k;
  }

  // Every prefix of the writes: the audit finds the files whole and no pointer to a free or
  // invalidated sector.
  const ReaderResult audit = AuditEveryPrefix(dir, original, log);
  EXPECT_EQ(audit.status, 0) << audit.output;
  EXPECT_EQ(audit.tree, before.tree);
  EXPECT_NE(audit.output.find("audited "), std::string::npos) << audit.output;
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, HpfsRelocateSteps,
    ::testing::Combine(::testing::Values(&MiddleBand, &ShortRuns),
                       ::testing::Values(&RelocateByHand, &RelocateThroughTheCheck)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == &MiddleBand ? "MiddleBand" : "ShortRuns") +
             (std::get<1>(info.param) == &RelocateByHand ? "ByHand" : "ThroughTheCheck");
    });

}  // namespace

}  // namespace hpfs_relocate_steps_test
