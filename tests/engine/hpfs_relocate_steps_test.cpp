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

constexpr uint32_t kSectors = 4 * HPFS_BAND_SECTORS;

// The test's walk: every structure is offered to its step before it is looked into.
class Walk {
 public:
  explicit Walk(KVHANDLE handle) : h_(handle) {}

  KVRET Tree(uint32_t sector, uint8_t* node, bool isFnode) {
    bool internal = false;
    KVRET ret = hpfsRelocateExtents(h_, sector, node, isFnode, &internal);
    if (ret != KV_OK) return ret;
    const uint32_t header = isFnode ? 56 : 12;
    if ((node[header] & HPFS_TREE_INTERNAL) == 0) return KV_OK;
    for (uint32_t i = 0; i < node[header + 5]; ++i) {
      const uint32_t at = header + 8 + 8 * i + 4;
      uint32_t child = GetLe32(node + at);
      uint8_t a[HPFS_SECTOR_BYTES];
      if ((ret = kvLogRead(h_, child, a, 1)) != KV_OK) return ret;
      if ((ret = hpfsRelocateAllocSector(h_, {node, sector, 1, at}, &child, a)) != KV_OK ||
          (ret = Tree(child, a, false)) != KV_OK)
        return ret;
    }
    return KV_OK;
  }

  // The EA tree that a run or a value became.
  KVRET EaTree(uint32_t sector) {
    uint8_t a[HPFS_SECTOR_BYTES];
    KVRET ret = kvLogRead(h_, sector, a, 1);
    return ret == KV_OK ? Tree(sector, a, false) : ret;
  }

  KVRET Eas(uint32_t f, uint8_t* fn) {
    bool again = false;
    KVRET ret = hpfsRelocateEaRun(h_, f, fn, &again);
    if (ret == KV_OK && (again || (GetLe32(fn + 44) != 0 && fn[54] == 2)))
      ret = EaTree(GetLe32(fn + 48));
    if (ret != KV_OK || GetLe16(fn + 52) == 0) return ret;
    // The fixture's one inside EA: "USER.VAL" with its value outside.
    const uint32_t pointer = HPFS_FNODE_EA_OFFSET + 4 + fn[HPFS_FNODE_EA_OFFSET + 1] + 1 + 4;
    if ((ret = hpfsRelocateEaValue(h_, {fn, f, 1, pointer}, true, &again)) != KV_OK) return ret;
    if (fn[HPFS_FNODE_EA_OFFSET] & 0x02) {
      uint32_t tree = GetLe32(fn + pointer);
      uint8_t a[HPFS_SECTOR_BYTES];
      if ((ret = kvLogRead(h_, tree, a, 1)) != KV_OK ||
          (ret = hpfsRelocateAllocSector(h_, {fn, f, 1, pointer}, &tree, a)) != KV_OK)
        return ret;
      ret = Tree(tree, a, false);
    }
    return ret;
  }

  KVRET Directory(const HPFS_PARENT_REF& parent, uint32_t f, bool root) {
    uint8_t fn[HPFS_SECTOR_BYTES];
    KVRET ret = kvLogRead(h_, f, fn, 1);
    if (ret != KV_OK || (ret = hpfsRelocateFnode(h_, parent, &f, fn)) != KV_OK ||
        (ret = Eas(f, fn)) != KV_OK)
      return ret;
    uint32_t top = GetLe32(fn + HPFS_FNODE_DIR_TOP_OFFSET);
    std::vector<uint8_t> d(HPFS_DIRBLOCK_BYTES);
    if ((ret = kvLogRead(h_, top, d.data(), 4)) != KV_OK ||
        (ret = hpfsRelocateDirBlock(h_, {fn, f, 1, HPFS_FNODE_DIR_TOP_OFFSET}, &top, d.data(),
                                    root)) != KV_OK)
      return ret;
    for (uint32_t o = 20; o < GetLe32(&d[4]);) {
      const uint32_t length = GetLe16(&d[o]);
      const uint8_t flags = d[o + 2];
      if (length == 0 || (flags & HPFS_DIRENT_END)) break;
      if (!(flags & HPFS_DIRENT_SPECIAL)) {
        const HPFS_PARENT_REF ref{d.data(), top, 4, o + 4};
        ret = (d[o + 3] & HPFS_ATTR_DIRECTORY) ? Directory(ref, GetLe32(&d[o + 4]), false)
                                               : File(ref, GetLe32(&d[o + 4]));
        if (ret != KV_OK) return ret;
      }
      o += length;
    }
    return KV_OK;
  }

  KVRET File(const HPFS_PARENT_REF& parent, uint32_t f) {
    uint8_t fn[HPFS_SECTOR_BYTES];
    KVRET ret = kvLogRead(h_, f, fn, 1);
    if (ret != KV_OK || (ret = hpfsRelocateFnode(h_, parent, &f, fn)) != KV_OK ||
        (ret = Eas(f, fn)) != KV_OK)
      return ret;
    return Tree(f, fn, true);
  }

 private:
  KVHANDLE h_;
};

// Relocates everything out of the ranges (first, count) with the test's walk.
KVRET RelocateByHand(KVPARTITION* partition, const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                     uint32_t limit) {
  KVRET ret = hpfsLoadVolume(partition);
  if (ret != KV_OK) return ret;
  hpfsClearVacateRanges();
  for (auto [first, count] : ranges) hpfsAddVacateRange(first, count);
  hpfsSetSearchLimit(limit);
  hpfsResetFreeRunTable();
  KVHANDLE h = 0;
  if ((ret = kvLogOpen(partition, &h)) != KV_OK) return ret;
  ret = hpfsBuildFreeRunTable(h, nullptr);
  if (ret == KV_OK)
    ret = Walk(h).Directory({g_hpfsState.super, HPFS_SUPER_SECTOR, 1, 12},
                            GetLe32(g_hpfsState.Super().rootFnode), true);
  if (ret == KV_OK) ret = hpfsFlushBitmaps(h);
  kvLogClose(h);
  hpfsReleaseVolume();
  hpfsClearVacateRanges();
  hpfsSetSearchLimit(0);
  return ret;
}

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

struct Scenario {
  const char* name;
  VolumeSpec spec;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  uint32_t limit;
  uint32_t newAllocSectors = 0;   // the splits the moves must make
  // Further ranges that only keep new places out (they hold system structures).
  std::vector<std::pair<uint32_t, uint32_t>> fences = {};
};

// The middle of the volume (sectors 16384 to 29999) holds the root fnode and its top
// dirblock, fnodes, data, an EA run and an EA value; an extent reaches into it from below;
// a subdirectory's dirblock lies outside the directory band (and outside the range).
Scenario MiddleBand() {
  Scenario s{"a band in the middle", {}, {{16384, 13616}}, 0};
  s.spec.rootFnode = 20000;
  s.spec.rootDirblock = 20004;
  s.spec.files = {
      {"ALPHA", 20010, {{20100, 300}}},
      {"BETA", 10000, {{16300, 200}}},
      {"DELTA", 9000, {{9100, 8}, {9120, 8}, {9140, 8}, {9160, 8}, {23000, 64}, {9180, 8},
                       {9200, 8}, {9220, 8}}},
      {"GAMMA", 21000, {{5000, 16}}, 0, 21010, 700, 21020, 300},
  };
  s.spec.dirs = {{"SUB", 12000, 12004, {{"INNER", 22000, {{22100, 9}}}}}};
  return s;
}

// Only runs of 24 sectors below the search limit: extents move in pieces, a full fnode tree
// gets an allocation sector, a full leaf splits, an EA run and an EA value become trees.
Scenario ShortRuns() {
  Scenario s{"only short runs", {}, {{20000, 4000}}, 0};
  const uint32_t low = 1024;
  s.fences.emplace_back(0, low);
  for (uint32_t i = 0; i < 38; ++i) s.fences.emplace_back(low + 32 * i + 24, 8);
  s.limit = low + 32 * 38;
  std::vector<Extent> full;
  for (uint32_t i = 0; i < 8; ++i) full.push_back({i == 4 ? 20200u : 8000 + 16 * i, i == 4 ? 40u : 8u});
  std::vector<Extent> forty;
  for (uint32_t i = 0; i < 40; ++i)
    forty.push_back({i == 9 ? 20400u : 40000 + 16 * i, i == 9 ? 30u : 8u});
  // Data trees: FULL's fnode tree gets one, FORTY's full leaf two below it.
  s.newAllocSectors = 3;
  s.spec.files = {
      {"EAS", 11000, {{11010, 4}}, 0, 21000, 15000, 21100, 20000},
      {"FORTY", 11100, forty, 20050},
      {"FULL", 11200, full},
      {"PIECES", 11300, {{20100, 64}}},
  };
  return s;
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
    std::vector<std::pair<uint32_t, uint32_t>> all = s.ranges;
    all.insert(all.end(), s.fences.begin(), s.fences.end());
    ASSERT_EQ(RelocateByHand(engine.record(), all, s.limit), KV_OK);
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
