// The ext2 checker against e2fsck: clean volumes pass, each of a table of debugfs corruptions
// gives its engine code, nothing is ever written.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ext2/ext2check.h"
#include "engine/fs_services.h"
#include "engine/kverror.h"
#include "engine/uibridge.h"
#include "ext2_fixture.h"
#include "tests/support/image_cache.h"
#include "tests/support/script_bridge.h"

// This file's names stay its own when test files are compiled together.
namespace ext2_check_test {

namespace {

using namespace ext2test;

constexpr uint32_t kCheckSectors = 8192;   // 4 MiB

TEST(Ext2Check, CleanVolumesPassAsE2fsckSaysAndNothingIsWritten) {
  struct Case {
    std::string options;
    std::string badBlocks;   // listed to mke2fs -l
  };
  const Case cases[] = {
      {kUnderstood + " -I 128", ""},
      {kUnderstood + " -I 256", ""},
      {"-t ext2 -b 4096", ""},
      {"-t ext2", ""},
      {kUnderstood + " -g 1024 -N 1024", ""},   // eight groups, backups in 1, 3, 5 and 7
      {kUnderstood + " -g 1024", "3000\n3001\n7000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + (c.badBlocks.empty() ? "" : " with bad blocks"));
    kvtest::TempDir dir;
    std::string list;
    if (!c.badBlocks.empty()) {
      list = dir / "bad.txt";
      kvtest::WriteFileText(list, c.badBlocks);
    }
    Ext2Disk disk(dir, c.options, kCheckSectors * 2, 0, list, MakeWideTree);
    std::string out;
    ASSERT_EQ(disk.Fsck(&out), 0) << out;
    const std::string before = disk.Hash();
    const CheckRun run = RunCheck(disk.image());
    EXPECT_EQ(run.result, KV_OK) << Joined(run.errors);
    EXPECT_TRUE(run.errors.empty()) << Joined(run.errors);
    EXPECT_EQ(disk.Hash(), before);
  }
}

// A volume made once, and the same volume again with one change.
class CorruptionBench {
 public:
  explicit CorruptionBench(const kvtest::TempDir& dir)
      : disk_(dir, kUnderstood, kCheckSectors, 0, "", MakeWideTree), base_(dir / "base.img") {
    EXPECT_TRUE(kvtest::CopySparse(disk_.image(), base_)) << disk_.image();
    std::string out;
    kvtest::Run("debugfs -R " + Q("bmap /big300k 0") + " " + Q(disk_.Part()) + " 2>/dev/null", &out);
    used_ = std::to_string(std::stoul(out));
    kvtest::Run("debugfs -R " + Q("ffb 1 2000") + " " + Q(disk_.Part()) + " 2>/dev/null", &out);
    const size_t at = out.find(':') + 2;
    free_ = out.substr(at, out.find_first_of(" \n", at) - at);
  }
  // The volume as made, then changed by debugfs -w `request` ("@used" / "@free" name a used /
  // a free block), or by `change` of the partition's file when the request is empty.
  void Corrupt(const std::string& request,
               const std::function<void(const std::string&)>& change = nullptr) {
    EXPECT_TRUE(kvtest::CopySparse(base_, disk_.image())) << base_;
    std::string r = request;
    if (r.find("@used") != std::string::npos) r.replace(r.find("@used"), 5, used_);
    if (r.find("@free") != std::string::npos) r.replace(r.find("@free"), 5, free_);
    const std::string part = disk_.Part();
    if (!r.empty()) Sh("debugfs -w -R " + Q(r) + " " + Q(part));
    if (change) change(part);
    PutPart(disk_.image(), part);
  }
  Ext2Disk& disk() { return disk_; }

 private:
  Ext2Disk disk_;
  std::string base_;
  std::string used_;
  std::string free_;
};

TEST(Ext2Check, EachCorruptionGivesItsEngineCodeWhereE2fsckFails) {
  struct Case {
    const char* name;
    std::string request;   // debugfs -w; "@used" / "@free" name a used / a free block
    KVRET code;
    bool fsckFails = true;   // e2fsck -fn leaves errors uncorrected (bit 2 of its status)
  };
  // e2fsck counts a wrong free-block total of the superblock as no error of the volume.
  const Case cases[] = {
      {"a block pointer out of range", "sif /many/f1 block[0] 99999999", 1212},
      {"a wrong link count", "sif /many/f1 links_count 5", 1222},
      {"freeb of a used block", "freeb @used", 1225},
      {"setb of a free block", "setb @free", 1224},
      {"the superblock's free-block count", "ssv free_blocks_count 123", 1232, false},
      {"a group's free-block count", "set_bg 0 free_blocks_count 5", 1231},
      {"clri of a linked inode", "clri /many/f1", 1217},
      {"a root that is not a directory", "sif <2> mode 0100644", 1203},
      {"a deletion time on a live inode", "sif /many/f1 dtime 12345", 1207},
  };
  kvtest::TempDir dir;
  CorruptionBench bench(dir);
  Ext2Disk& pristine = bench.disk();
  std::string out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.Corrupt(c.request);
    EXPECT_EQ((pristine.Fsck(&out) & 4) != 0, c.fsckFails) << out;
    const std::string before = pristine.Hash();
    const CheckRun run = RunCheck(pristine.image(), 0, true);
    ASSERT_EQ(run.errors.size(), 1u) << Joined(run.errors);
    EXPECT_NE(run.errors[0].find(" " + std::to_string(c.code) + " "), std::string::npos)
        << run.errors[0];
    EXPECT_EQ(run.result, ERR_CANCELLED) << "a reported problem ends the check";
    EXPECT_EQ(pristine.Hash(), before);
  }
}

// Bitmaps, their padding and the group counts are rewritten through the library when the user
// agrees: the check then passes, and so does e2fsck -fn.
TEST(Ext2Check, TheGroupSummaryIsRepairedWhenTheUserAgrees) {
  // The last byte of the block bitmap of the one group: padding past the volume's end.
  const auto clearPadding = [](const std::string& part) {
    std::smatch m;
    const std::string groups = Tool("dumpe2fs " + Q(part));
    ASSERT_TRUE(std::regex_search(groups, m, std::regex(R"(Block bitmap at (\d+))")));
    const uint32_t bitmap = static_cast<uint32_t>(std::stoul(m[1].str()));
    Sh("printf '\\000' | dd of=" + Q(part) + " bs=1 seek=" + std::to_string(bitmap * 1024 + 1023) +
       " conv=notrunc status=none");
  };
  struct Case {
    const char* name;
    std::string request;
    KVRET code;   // the first finding
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"freeb of a used block", "freeb @used", 1225, nullptr},
      {"setb of a free block", "setb @free", 1224, nullptr},
      {"freei of a used inode", "freei /many/f1", 1227, nullptr},
      {"a group's directory count", "set_bg 0 used_dirs_count 1", 1229, nullptr},
      {"a group's free-block count", "set_bg 0 free_blocks_count 5", 1231, nullptr},
      {"the padding of the block bitmap", "", 1223, clearPadding},
  };
  kvtest::TempDir dir;
  CorruptionBench bench(dir);
  Ext2Disk& disk = bench.disk();
  std::string out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.Corrupt(c.request, c.change);
    ASSERT_NE(disk.Fsck(&out), 0) << "e2fsck -fn finds the change";
    const CheckRun fixed = RunCheck(disk.image());
    ASSERT_FALSE(fixed.errors.empty());
    EXPECT_EQ(fixed.errors[0].rfind("askfix " + std::to_string(c.code) + " ", 0), 0u)
        << Joined(fixed.errors);
    for (const std::string& line : fixed.fixes)
      EXPECT_NE(line.find("fixed=1"), std::string::npos) << line;
    EXPECT_EQ(fixed.result, KV_OK) << Joined(fixed.errors);
    EXPECT_EQ(disk.Fsck(&out), 0) << out;
    const CheckRun again = RunCheck(disk.image());
    EXPECT_EQ(again.result, KV_OK);
    EXPECT_TRUE(again.errors.empty()) << Joined(again.errors);
  }
}

// The group summary of a volume of eight groups, the last one short: a change in any group,
// the last one too, gives its finding with the block or group it concerns, and the fix makes
// the volume whole.
TEST(Ext2Check, EveryGroupsSummaryIsCheckedBitByBit) {
  struct Case {
    const char* name;
    const char* request;   // debugfs -w
    std::string finding;   // the start of the first finding's line: code, severity, parameters
  };
  // 1 KiB blocks from block 1, 1,024 to a group: group 7 holds blocks 7169-7799.
  const Case cases[] = {
      {"a free block of the short last group set", "setb 7790", "askfix 1224 sev 64 n=1 p1=7790 "},
      {"the first block of a group cleared", "freeb 3073", "askfix 1225 sev 64 n=1 p1=3073 "},
      {"a group's free-block count", "set_bg 5 free_blocks_count 5", "askfix 1231 sev 64 n=0 "},
      {"a group's directory count", "set_bg 6 used_dirs_count 3", "askfix 1229 sev 64 n=0 "},
      {"a free inode of the last group set", "seti <1020>", "askfix 1226 sev 64 n=1 p1=1020 "},
  };
  kvtest::TempDir dir;
  Ext2Disk disk(dir, kUnderstood + " -g 1024 -N 1024", 7800 * 2, 0, "", MakeWideTree);
  const std::string base = dir / "base.img";
  EXPECT_TRUE(kvtest::CopySparse(disk.image(), base)) << disk.image();
  std::string out;
  ASSERT_EQ(disk.Fsck(&out), 0) << out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(kvtest::CopySparse(base, disk.image())) << base;
    const std::string part = disk.Part();
    Sh("debugfs -w -R " + Q(c.request) + " " + Q(part));
    PutPart(disk.image(), part);
    ASSERT_NE(disk.Fsck(&out), 0) << "e2fsck -fn finds the change";
    const CheckRun fixed = RunCheck(disk.image());
    ASSERT_FALSE(fixed.errors.empty());
    EXPECT_EQ(fixed.errors[0].rfind(c.finding, 0), 0u) << Joined(fixed.errors);
    EXPECT_EQ(fixed.result, KV_OK) << Joined(fixed.errors);
    EXPECT_EQ(disk.Fsck(&out), 0) << out;
  }
}

TEST(Ext2Check, BlocksClaimedTwiceEndTheCheckWithoutAReport) {
  kvtest::TempDir dir;
  Ext2Disk disk(dir, kUnderstood, kCheckSectors, 0, "", MakeWideTree);
  std::string out;
  kvtest::Run("debugfs -R " + Q("bmap /big300k 0") + " " + Q(disk.Part()) + " 2>/dev/null", &out);
  const std::string part = disk.Part();
  Sh("debugfs -w -R " + Q("sif /many/f2 block[0] " + std::to_string(std::stoul(out))) + " " + Q(part));
  PutPart(disk.image(), part);
  const CheckRun run = RunCheck(disk.image());
  EXPECT_EQ(run.result, ERR_EXT2_CHECK_UNKNOWN_PROBLEM);
  EXPECT_TRUE(run.errors.empty()) << Joined(run.errors);
}

TEST(Ext2Check, ACancelGivesSevenAndNothingIsWritten) {
  kvtest::TempDir dir;
  Ext2Disk disk(dir, kUnderstood, kCheckSectors, 0, "", MakeWideTree);
  const std::string before = disk.Hash();
  const CheckRun run = RunCheck(disk.image(), 3);
  EXPECT_EQ(run.result, ERR_CANCELLED);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(disk.Hash(), before);
}

// ---- The problem table ---------------------------------------------------------------------

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::string s = line;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  if (s.size() < 2 || s.front() != '|' || s.back() != '|') return cells;
  std::stringstream in(s.substr(1, s.size() - 2));
  std::string cell;
  while (std::getline(in, cell, '|')) {
    const size_t a = cell.find_first_not_of(' ');
    const size_t b = cell.find_last_not_of(' ');
    cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
  }
  return cells;
}

uint32_t FlagsOf(const std::string& text) {
  uint32_t flags = 0;
  if (text.find("fix") != std::string::npos) flags |= EXT2_PROBLEM_FIX;
  if (text.find("silent") != std::string::npos) flags |= EXT2_PROBLEM_SILENT;
  if (text.find("library error") != std::string::npos) flags |= EXT2_PROBLEM_LIBRARY_ERROR;
  if (text.find("inode") != std::string::npos) flags |= EXT2_PROBLEM_INODE;
  if (text.find("block") != std::string::npos) flags |= EXT2_PROBLEM_BLOCK;
  return flags;
}

// The rows of the problem table of the first markdown file under `dir` that holds one.
std::vector<EXT2_PROBLEM> ReferenceRows(const std::string& dir) {
  const std::vector<std::string> header = {"problem", "engine code", "severity", "flags",
                                           "raised when"};
  std::string files;
  kvtest::Run("find -L " + Q(dir) + " -name '*.md' | sort", &files);
  std::istringstream list(files);
  std::string path;
  while (std::getline(list, path)) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (Cells(line) != header) continue;
      std::getline(in, line);   // the separator
      std::vector<EXT2_PROBLEM> rows;
      while (std::getline(in, line)) {
        const std::vector<std::string> c = Cells(line);
        if (c.size() != header.size()) break;
        rows.push_back({static_cast<uint32_t>(std::stoul(c[0], nullptr, 16)),
                        static_cast<uint32_t>(std::stoul(c[1])),
                        static_cast<uint32_t>(std::stoul(c[2], nullptr, 16)), FlagsOf(c[3])});
      }
      return rows;
    }
  }
  return {};
}

TEST(Ext2Check, TheProblemTableIsTheReferenceTable) {
  const std::vector<EXT2_PROBLEM> rows = ReferenceRows(KV_REFERENCE_DIR);
  if (rows.empty()) GTEST_SKIP() << "no reference table under " << KV_REFERENCE_DIR;
  ASSERT_EQ(rows.size(), EXT2_PROBLEM_COUNT);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EXT2_PROBLEM_TABLE[i].code, rows[i].code);
    EXPECT_EQ(EXT2_PROBLEM_TABLE[i].engine, rows[i].engine);
    EXPECT_EQ(EXT2_PROBLEM_TABLE[i].severity, rows[i].severity);
    EXPECT_EQ(EXT2_PROBLEM_TABLE[i].flags, rows[i].flags);
  }
  EXPECT_EQ(EXT2_PROBLEM_TABLE[rows.size()].code, 0u) << "a zero row ends the table";
}

}  // namespace

}  // namespace ext2_check_test
