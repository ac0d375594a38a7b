// The ext2 checker against e2fsck: clean volumes pass, each of a table of debugfs corruptions
// gives its engine code, nothing is ever written.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ext2/ext2check.h"
#include "engine/fs_services.h"
#include "engine/kverror.h"
#include "engine/uibridge.h"
#include "ext2_fixture.h"
#include "support/script_bridge.h"

namespace {

using namespace ext2test;

constexpr uint32_t kCheckSectors = 8192;   // 4 MiB

struct CheckRun {
  KVRET result = 0;
  std::vector<std::string> errors;   // the bridge's error lines
};

CheckRun RunCheck(const std::string& image, uint32_t cancelAt = 0) {
  CheckRun run;
  EngineOnImage engine(image);
  kvtest::ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  if (cancelAt != 0) bridge.CancelAtCancellableCall(cancelAt);
  run.result = ext2CheckFs(engine.record(), nullptr);
  run.errors = bridge.ErrorLines();
  return run;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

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
  Ext2Disk pristine(dir, kUnderstood, kCheckSectors, 0, "", MakeWideTree);
  const std::string base = dir / "base.img";
  Sh("cp --sparse=always " + Q(pristine.image()) + " " + Q(base));
  std::string out;
  kvtest::Run("debugfs -R " + Q("bmap /big300k 0") + " " + Q(pristine.Part()) + " 2>/dev/null", &out);
  const std::string used = std::to_string(std::stoul(out));
  kvtest::Run("debugfs -R " + Q("ffb 1 2000") + " " + Q(pristine.Part()) + " 2>/dev/null", &out);
  const std::string free = out.substr(out.find(':') + 2, out.find_first_of(" \n", out.find(':') + 2) - out.find(':') - 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sh("cp --sparse=always " + Q(base) + " " + Q(pristine.image()));
    std::string request = c.request;
    if (request.find("@used") != std::string::npos) request.replace(request.find("@used"), 5, used);
    if (request.find("@free") != std::string::npos) request.replace(request.find("@free"), 5, free);
    const std::string part = pristine.Part();
    Sh("debugfs -w -R " + Q(request) + " " + Q(part));
    PutPart(pristine.image(), part);
    EXPECT_EQ((pristine.Fsck(&out) & 4) != 0, c.fsckFails) << out;
    const std::string before = pristine.Hash();
    const CheckRun run = RunCheck(pristine.image());
    ASSERT_EQ(run.errors.size(), 1u) << Joined(run.errors);
    EXPECT_NE(run.errors[0].find(" " + std::to_string(c.code) + " "), std::string::npos)
        << run.errors[0];
    EXPECT_EQ(run.result, ERR_CANCELLED) << "a reported problem ends the check";
    EXPECT_EQ(pristine.Hash(), before);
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
