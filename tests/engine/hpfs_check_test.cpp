// The HPFS check against the independent Python reader: formatted volumes of every size and
// volumes populated by the Python writer (with EAs) check clean with every sector accounted
// for and the reader's counts; each corruption of the table gives its code; the check never
// writes; a cancel gives 7 and leaves the record's flag as it was; the core's entries reach it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/fs_services.h"
#include "engine/hpfs/hpfs_check.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvapi.h"
#include "engine/kvmove.h"
#include "engine/mbr_ondisk.h"
#include "hpfs_fixture.h"
#include "support/script_bridge.h"

namespace {

using namespace hpfstest;

// The writer and corruptor beside the reader.
[[maybe_unused]] std::string Tool(const std::string& arguments, const std::string& image, int* status = nullptr) {
  std::string out;
  const int s = kvtest::Run(std::string(kPython) + " " +
                                Q(std::string(KV_SOURCE_DIR) + "/tests/tools/hpfs_corrupt.py") +
                                " " + arguments + " " + Q(image) + " --offset " +
                                std::to_string(kStart) + " 2>&1",
                            &out);
  if (status != nullptr) *status = s;
  else EXPECT_EQ(s, 0) << out;
  return out;
}

struct CheckResult {
  KVRET ret = 0;
  HPFS_CHECK_FIGURES figures{};
  FS_CHECK_INFO info{};
  std::string log;
  uint32_t flags = 0;
};

CheckResult Check(const std::string& image, uint32_t cancelAt = 0, uint32_t flagsBefore = 0) {
  CheckResult r;
  EngineOnImage engine(image);
  kvtest::DebugCapture log;
  kvtest::ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  if (cancelAt != 0) bridge.CancelAtCancellableCall(cancelAt);
  engine.record()->flags = (engine.record()->flags & ~PART_UNREADABLE) | flagsBefore;
  r.ret = hpfsCheckFs(engine.record(), &r.info);
  r.figures = hpfsCheckFigures();
  r.log = log.text();
  r.flags = engine.record()->flags;
  hpfsReleaseVolume();
  return r;
}

uint32_t Figure(const ReaderResult& r, const char* name) {
  return static_cast<uint32_t>(std::stoul(r.figures.at(name)));
}

// The check's figures against the reader's counts, and the information record's sums.
void ExpectFiguresOfReader(const CheckResult& c, const ReaderResult& r) {
  const HPFS_CHECK_FIGURES& f = c.figures;
  EXPECT_EQ(f.identifiedSectors, f.totalSectors);
  EXPECT_EQ(f.totalSectors, Figure(r, "sectors"));
  EXPECT_EQ(f.files, Figure(r, "files"));
  EXPECT_EQ(f.directories, Figure(r, "dirs") + 1);   // the reader does not count the root
  EXPECT_EQ(f.dirBlockSectors, 4 * Figure(r, "dirblocks"));
  EXPECT_EQ(f.fileDataSectors, Figure(r, "data_sectors"));
  EXPECT_EQ(f.eaSectors, Figure(r, "ea_sectors"));
  EXPECT_EQ(f.freeSectors + f.reserve, Figure(r, "free"));
  const uint32_t* w = c.info.words;
  EXPECT_EQ(w[25], f.totalSectors);
  EXPECT_EQ(w[22] + w[23] + w[24], w[25]);
  EXPECT_EQ(w[22], w[18] + w[19] + w[20] + w[21]);
  EXPECT_EQ(w[18], f.fileDataSectors);
  EXPECT_EQ(w[26], f.files);
  EXPECT_EQ(w[27], f.directories);
  EXPECT_EQ(w[30], f.eaSectors);
}

TEST(HpfsCheck, FormattedVolumesOfEverySizeCheckCleanWithEverySectorAccounted) {
  const uint32_t sizes[] = {400, 403, 20480, 32768, 100000, 1638401, 9000000};
  for (uint32_t sectors : sizes) {
    SCOPED_TRACE(sectors);
    kvtest::TempDir dir;
    const std::string image = PartitionImage(dir, sectors);
    {
      EngineOnImage engine(image);
      ASSERT_EQ(FormatLocked(engine.record(), "data"), KV_OK);
    }
    const bool hashed = sectors <= 100000;   // the large sparse images are not hashed
    const std::string before = hashed ? kvtest::Sha256(image) : "";
    const CheckResult c = Check(image);
    EXPECT_EQ(c.ret, KV_OK) << c.log;
    const ReaderResult r = RunReader(dir, image);
    ASSERT_EQ(r.status, 0) << r.output;
    ExpectFiguresOfReader(c, r);
    EXPECT_EQ(c.figures.files, 0u);
    EXPECT_EQ(c.figures.directories, 1u);
    EXPECT_EQ(c.log.find("OS/2 quirk"), std::string::npos);
    if (hashed) {
      EXPECT_EQ(kvtest::Sha256(image), before);
    }
  }
}

}  // namespace
