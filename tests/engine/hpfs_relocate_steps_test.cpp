// The HPFS relocation steps on populated volumes, driven by a small walk of the test's own
// over the tree the fixture builds (the check's walk drives them in the engine): after the
// walk nothing used lies in the ranges, the independent reader finds every file with its
// md5, and at every prefix of the walk's writes the reader's audit finds no pointer to a
// free or invalidated sector.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_relocate.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/mbr_ondisk.h"
#include "hpfs_fixture.h"
#include "hpfs_relocate_fixture.h"
#include "platform/disk_driver.h"

namespace {

using namespace hpfstest;
using namespace hpfsreloc;

// A copy of an image that the write log is played onto.
class Replay {
 public:
  Replay(const std::string& from, const std::string& to) : path_(to) {
    EXPECT_EQ(kvtest::Run("cp --sparse=always " + Q(from) + " " + Q(to)), 0);
    fd_ = ::open(to.c_str(), O_WRONLY);
    EXPECT_GE(fd_, 0);
  }
  ~Replay() { ::close(fd_); }
  void Write(const platform::WrittenSector& w) {
    ASSERT_EQ(::pwrite(fd_, w.data.data(), 512, static_cast<off_t>(w.lba * 512)), 512);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

ReaderResult Audit(const std::string& image) {
  ReaderResult r;
  r.status = kvtest::Run(std::string(kPython) + " " +
                             Q(std::string(KV_SOURCE_DIR) + "/tests/tools/hpfs_reader.py") + " " +
                             Q(image) + " --offset " + std::to_string(kStart) + " --audit 2>&1",
                         &r.output);
  for (const std::string& line : Lines(r.output))
    if (line.rfind("F ", 0) == 0 || line.rfind("D ", 0) == 0) r.tree.push_back(line);
  return r;
}

class HpfsRelocateSteps : public ::testing::TestWithParam<Scenario (*)()> {};

TEST_P(HpfsRelocateSteps, NothingLeftInTheRangesAndEveryFileWhole) {
  const Scenario s = GetParam()();
  SCOPED_TRACE(s.name);
  kvtest::TempDir dir;
  const std::string image = PartitionImage(dir, kSectors);
  {
    EngineOnImage engine(image);
    ASSERT_EQ(FormatLocked(engine.record(), "reloc"), KV_OK);
    BuildVolume(engine.record(), s.spec);
  }
  const ReaderResult before = RunReader(dir, image);
  ASSERT_EQ(before.status, 0) << before.output;
  const std::vector<uint8_t> ownedBefore = OwnedMap(before, kSectors);
  uint32_t inRange = 0;
  for (auto [first, count] : s.ranges)
    for (uint32_t k = first; k < first + count; ++k) inRange += ownedBefore[k];
  ASSERT_GT(inRange, 0u) << "the fixture puts nothing in the ranges";

  const std::string original = dir / "before.img";
  ASSERT_EQ(kvtest::Run("cp --sparse=always " + Q(image) + " " + Q(original)), 0);
  std::vector<platform::WrittenSector> log;
  {
    EngineOnImage engine(image);
    engine.disk().ClearLogs();
    ASSERT_EQ(RelocateByHand(engine.record(), s.AllRanges(), s.limit), KV_OK);
    log = engine.disk().WriteLog();
  }
  const ReaderResult after = RunReader(dir, image);
  ASSERT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(after.tree, before.tree);
  const std::vector<uint8_t> owned = OwnedMap(after, kSectors);
  for (auto [first, count] : s.ranges)
    for (uint32_t k = first; k < first + count; ++k) EXPECT_EQ(owned[k], 0) << k;
  EXPECT_EQ(std::stoul(after.figures.at("alloc_sectors")),
            std::stoul(before.figures.at("alloc_sectors")) + s.newAllocSectors);
  if (s.limit != 0) {
    // New places only below the limit: what is owned there now and was not before.
    for (uint32_t k = s.limit; k < kSectors; ++k)
      if (owned[k] && !ownedBefore[k]) ADD_FAILURE() << "new place past the limit: " << k;
  }

  // Every prefix of the writes: the audit finds the files whole and no pointer to a free or
  // invalidated sector.
  Replay replay(original, dir / "replay.img");
  for (size_t n = 0; n <= log.size(); ++n) {
    if (n > 0) replay.Write(log[n - 1]);
    const ReaderResult r = Audit(replay.path());
    ASSERT_EQ(r.status, 0) << "after " << n << " of " << log.size() << " sectors:\n" << r.output;
    ASSERT_EQ(r.tree, before.tree) << "after " << n << " of " << log.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, HpfsRelocateSteps, ::testing::Values(&MiddleBand, &ShortRuns));

}  // namespace
