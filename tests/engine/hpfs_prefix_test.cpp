// HPFS after every interruption: the disk's write log of a format and of a move replayed
// sector by sector onto a copy of the image as it was, with the independent reader looking
// at each state.  A format over an older volume never leaves a state that the reader finds
// broken but the engine would still open (and so move by a misread used map); a move never
// leaves the tables naming an HPFS volume that is not intact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_volume.h"
#include "engine/kvapi.h"
#include "engine/mbr_ondisk.h"
#include "hpfs_check_fixture.h"
#include "hpfs_fixture.h"
#include "platform/disk_driver.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_prefix_test {

namespace {

using namespace hpfstest;

constexpr uint32_t C = kHeads * kSpt;

// A copy of an image that the write log is played onto, one sector at a time.
class Replay {
 public:
  Replay(const std::string& from, const std::string& to) : path_(to) {
    EXPECT_TRUE(kvtest::CopySparse(from, to)) << from;
    fd_ = ::open(to.c_str(), O_WRONLY);
    EXPECT_GE(fd_, 0);
  }
  ~Replay() { ::close(fd_); }
  void Write(const platform::WrittenSector& w) {
    ASSERT_EQ(w.data.size(), 512u);
    ASSERT_EQ(::pwrite(fd_, w.data.data(), 512, static_cast<off_t>(w.lba * 512)), 512);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(HpfsPrefix, FormatIsNeverHalfOpenable) {
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "over an older volume" : "over zeros");
    kvtest::TempDir dir;
    const std::string image = PartitionImage(dir, 20480);
    if (older) {
      EngineOnImage engine(image);
      ASSERT_EQ(FormatLocked(engine.record(), "old"), KV_OK);
    }
    const std::string before = dir / "before.img";
    ASSERT_TRUE(kvtest::CopySparse(image, before)) << image;
    std::vector<platform::WrittenSector> log;
    {
      EngineOnImage engine(image);
      engine.disk().ClearLogs();
      ASSERT_EQ(FormatLocked(engine.record(), "new"), KV_OK);
      log = engine.disk().WriteLog();
    }
    ASSERT_GT(log.size(), 20u);
    // The reader walks every state in one run; the engine opens those it finds broken.
    const std::vector<std::string> states = EachPrefixState(dir, before, log);
    ASSERT_EQ(states.size(), log.size() + 1);
    Replay replay(before, dir / "state.img");
    uint32_t refused = 0;
    for (size_t n = 0; n <= log.size(); ++n) {
      if (n > 0) replay.Write(log[n - 1]);
      SCOPED_TRACE("after " + std::to_string(n) + " of " + std::to_string(log.size()));
      if (states[n] == "clean") {
        // A whole volume: the new structures lie where the old ones did, so the older one
        // stays whole, under the old label or (once the boot sector is written) the new.
        if (n == log.size()) {
          const ReaderResult r = RunReader(dir, replay.path());
          EXPECT_EQ(r.status, 0) << r.output;
          EXPECT_EQ(r.figures.count("label") ? r.figures.at("label") : "", "NEW");
        }
        continue;
      }
      EngineOnImage engine(replay.path());
      HPFS_VOLUME volume(engine.record());
      EXPECT_NE(volume.Open(), KV_OK) << "the engine opens what the reader finds broken:\n"
                                      << states[n];
      ++refused;
    }
    // Over zeros every state but the last is incomplete, and refused.
    EXPECT_EQ(refused, older ? 0u : log.size());
  }
}

// The first entry of the MBR of an image file.
struct Entry {
  uint8_t type;
  uint32_t start;
  uint32_t count;
};
Entry FirstEntry(const std::string& image) {
  const std::vector<uint8_t> mbr = kvtest::ReadFileRange(image, 0, 512);
  return {mbr[446 + 4], GetLe32(&mbr[446 + 8]), GetLe32(&mbr[446 + 12])};
}

TEST(HpfsPrefix, MoveNeverNamesABrokenVolume) {
  kvtest::TempDir dir;
  const uint32_t sectors = 2 * C - kSpt;
  const std::string image = PartitionImage(dir, sectors, "7", 6 * C - sectors - kStart);
  {
    EngineOnImage engine(image);
    ASSERT_EQ(FormatLocked(engine.record(), "moving"), KV_OK);
  }
  const ReaderResult original = RunReader(dir, image);
  ASSERT_EQ(original.status, 0) << original.output;
  const std::string before = dir / "before.img";
  ASSERT_TRUE(kvtest::CopySparse(image, before)) << image;
  std::vector<platform::WrittenSector> log;
  {
    EngineOnImage engine(image);
    engine.disk().ClearLogs();
    // A cylinder up: the old and the new place overlap.
    ASSERT_EQ(enMove(engine.record(), C, 0), KV_OK);
    log = engine.disk().WriteLog();
  }
  ASSERT_EQ(FirstEntry(image).start, C + kSpt);
  Replay replay(before, dir / "replay.img");
  // The reader looks again whenever the tables or the sectors of the place they name change.
  uint32_t looked = 0;
  bool changed = true;
  Entry last = FirstEntry(replay.path());
  for (size_t n = 0; n <= log.size(); ++n) {
    if (n > 0) {
      replay.Write(log[n - 1]);
      const uint64_t lba = log[n - 1].lba;
      changed |= lba == 0 || (lba >= last.start && lba < uint64_t{last.start} + last.count);
    }
    const Entry e = FirstEntry(replay.path());
    changed |= e.type != last.type || e.start != last.start;
    last = e;
    if (!changed || e.type != 0x07) continue;
    changed = false;
    SCOPED_TRACE("after " + std::to_string(n) + " of " + std::to_string(log.size()) + " sectors");
    const ReaderResult r = RunReader(dir, replay.path(), e.start);
    ASSERT_EQ(r.status, 0) << "type 07 at " << e.start << ":\n" << r.output;
    EXPECT_EQ(r.figures, original.figures);
    ++looked;
  }
  EXPECT_GE(looked, 2u);   // at the old place and at the new one
}

// A grow interrupted after any prefix of its writes: the next start of the engine leaves one
// whole volume, the old one at its old size or the grown one at the new size, typed as before,
// with every file.  The grow adds a band, raises the hot-fix maximum and lists a bad sector
// its surface test found; the engine finishes it from its resize record whenever it stopped
// with the partition typed 0x3C.
TEST(HpfsPrefix, EveryPrefixOfAGrowIsOneWholeVolumeAfterTheNextStart) {
  kvtest::TempDir dir;
  constexpr uint32_t kOld = C - kSpt;
  constexpr uint32_t kNew = 2 * C - kSpt;
  const std::string image = PartitionImage(dir, kOld, "7", C);
  {
    EngineOnImage engine(image);
    ASSERT_EQ(FormatLocked(engine.record(), "grow"), KV_OK);
  }
  Tool("populate", image, "--fanout 2 --files 3 --size 700 --fragment 2");
  const ReaderResult before = RunReader(dir, image);
  ASSERT_EQ(before.status, 0) << before.output;
  const std::string pristine = dir / "before.img";
  ASSERT_TRUE(kvtest::CopySparse(image, pristine)) << image;
  std::vector<platform::WrittenSector> log;
  {
    EngineOnImage engine(image);
    engine.disk().Faults().badRead[kStart + 20000] = platform::kErrorReadFault;
    engine.disk().ClearLogs();
    engine.record()->flags |= PART_LOCKED;
    uint32_t restart = 0;
    ASSERT_EQ(hpfsResize(engine.record(), kNew, 1, &restart), KV_OK);
    engine.record()->flags &= ~PART_LOCKED;
    log = engine.disk().WriteLog();
  }
  const ReaderResult grown = RunReader(dir, image);
  ASSERT_EQ(grown.status, 0) << grown.output;
  ASSERT_EQ(grown.figures.at("bad"), "1");
  // The table's first write gives the larger size, the type still 07: the old volume is
  // whole in a larger partition until the next write marks it.
  size_t sized = 0;
  while (sized < log.size() && log[sized].lba != 0) ++sized;
  ASSERT_LT(sized, log.size());
  const std::vector<std::string> raw = EachPrefixState(dir, pristine, log);
  Replay replay(pristine, dir / "replay.img");
  const std::string started = dir / "started.img";
  uint32_t olds = 0, news = 0, finished = 0, between = 0;
  for (size_t n = 0; n <= log.size(); ++n) {
    if (n > 0) replay.Write(log[n - 1]);
    SCOPED_TRACE("after " + std::to_string(n) + " of " + std::to_string(log.size()));
    ASSERT_TRUE(kvtest::CopySparse(replay.path(), started)) << replay.path();
    const bool marked = FirstEntry(started).type == 0x3C;
    finished += marked;
    // As the writes left it, the volume is the old one or the new one whole, but for the one
    // state between the super block's write and the spare block's (its checksum and hot-fix
    // list are the old ones there), which the next start finishes.
    if (n < raw.size() && raw[n] != "clean") {
      EXPECT_TRUE(marked && n > 0 && log[n - 1].lba == kStart + HPFS_SUPER_SECTOR) << raw[n];
      ++between;
    }
    { EngineOnImage engine(started); }
    const Entry e = FirstEntry(started);
    EXPECT_EQ(e.type, 0x07);
    const ReaderResult r = RunReader(dir, started);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.tree, before.tree);
    const uint32_t sectors = static_cast<uint32_t>(std::stoul(r.figures.at("sectors")));
    if (sectors == (kOld & ~3u)) {
      ++olds;
      // An undone grow has its old size back.
      EXPECT_TRUE(e.count == kOld || n == sized + 1) << e.count;
      EXPECT_EQ(r.figures, before.figures);
    } else {
      ++news;
      EXPECT_EQ(sectors, kNew & ~3u);
      EXPECT_EQ(e.count, kNew);
      EXPECT_EQ(r.figures, grown.figures);
    }
  }
  EXPECT_GT(olds, 0u);
  EXPECT_GT(news, 0u);
  EXPECT_GT(finished, 3u);
  EXPECT_EQ(between, 1u);
}

}  // namespace

}  // namespace hpfs_prefix_test
