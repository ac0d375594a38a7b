// The HPFS check's tests: the Python writer and corruptor beside the reader, a check on an
// image with its figures, log and the record's flags, and the comparison with the reader.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_check.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvapi.h"
#include "hpfs_fixture.h"
#include "tests/support/script_bridge.h"

namespace hpfstest {

// The writer and corruptor beside the reader.
inline std::string Tool(const std::string& mode, const std::string& image, const std::string& rest,
                 int* status = nullptr) {
  std::string out;
  const int s = kvtest::Run(std::string(kPython) + " " +
                                Q(std::string(KV_SOURCE_DIR) + "/tests/tools/hpfs_corrupt.py") +
                                " " + mode + " " + Q(image) + " " + rest + " --offset " +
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

inline CheckResult Check(const std::string& image, uint32_t cancelAt = 0, uint32_t flagsBefore = 0) {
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

inline uint32_t Figure(const ReaderResult& r, const char* name) {
  return static_cast<uint32_t>(std::stoul(r.figures.at(name)));
}

// The check's figures against the reader's counts, and the information record's sums.
inline void ExpectFiguresOfReader(const CheckResult& c, const ReaderResult& r) {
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
  // Byte figures only below 8388608 sectors.
  EXPECT_EQ(w[16], f.totalSectors < 8388608 ? f.totalSectors * 512 : 0u);
  EXPECT_EQ(w[12], f.totalSectors < 8388608 ? f.freeSectors * 512 : 0u);
}

// A formatted volume populated by the Python writer, with EAs.
inline std::string Populated(const kvtest::TempDir& dir, uint32_t sectors, const std::string& fill,
                      const std::string& name = "disk.img") {
  const std::string image = PartitionImage(dir, sectors);
  if (name != "disk.img") kvtest::Run("mv " + Q(image) + " " + Q(dir / name));
  const std::string path = dir / name;
  {
    EngineOnImage engine(path);
    EXPECT_EQ(FormatLocked(engine.record(), "data"), KV_OK);
  }
  Tool("populate", path, fill);
  Tool("add-eas", path, "--count 9");
  return path;
}

constexpr const char* kFill = "--fanout 2,3 --files 12 --size 1500 --fragment 4";

// The corruption table: each row one edit of the Python tool on a populated volume.
struct Corruption {
  const char* row;
  KVRET code;
};
constexpr Corruption kCorruptions[] = {
    {"data-free", ERR_HPFS_NOT_MARKED_USED}, {"fnode-parent", ERR_HPFS_FNODE_PARENT},
    {"dirblock-self", ERR_HPFS_DIRBLOCK},    {"short-extent", ERR_HPFS_FILE_SIZE},
    {"alloc-count", ERR_HPFS_ALLOC_COUNT},   {"hotfix-101", ERR_HPFS_TOO_MANY_HOTFIXES},
    {"spare-damaged", ERR_HPFS_MARKED_DAMAGED}, {"super-magic", ERR_HPFS_SUPER},
    {"version", ERR_HPFS_VERSION},           {"leak", ERR_HPFS_UNACCOUNTED},
};

}  // namespace hpfstest
