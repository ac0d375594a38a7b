// One resize command that both moves and resizes a FAT volume is written whole: the table
// read by sfdisk shows the new start, size and type the model shows, the volume is sound by
// fsck.fat and keeps every file; one that cannot be done is refused before anything is
// written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/command_machine.h"
#include "ui/model/ci_resize.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vlimits.h"

// This file's names stay its own when test files are compiled together.
namespace resize_apply_test {

namespace {

using model::QJ_GUI;
using modeltest::CmdVolume;
using modeltest::CommandMachine;

constexpr uint32_t C = 255 * 63;

TEST(ResizeApply, OneCommandThatMovesAndResizesIsWrittenWhole) {
  struct Case {
    const char* name;
    std::vector<CmdVolume> volumes;
    uint32_t cylinders;
    size_t volume;                 // the index of the volume the command works on
    int64_t sizeDelta;             // sectors added to the size
    uint32_t start;                // where the command moves the volume
    const char* type;              // its type byte after Apply, as sfdisk writes it
  };
  const CmdVolume data{63, 8 * C - 63, "DATA", 1500}, more{12 * C, 6 * C, "MORE", 800};
  // FAT32 with 512-byte clusters.
  const CmdVolume fat32{12 * C, 40 * C, "WIDE", 800, "b", "-F 32 -s 1"};
  // A logical FAT16 volume below 65536 sectors in an extended partition with room after it:
  // moved alone it keeps its type byte.
  const CmdVolume extended{12 * C, 18 * C, nullptr, 0, "5"}, small{12 * C + 63, 3 * C - 63, "SMALL", 300};
  const std::vector<Case> cases = {
      {"move down and grow", {data, more}, 30, 1, 2 * C, 8 * C, "6"},
      // Shrunk below 65536 sectors a FAT16 volume takes type 4.
      {"move down and shrink", {data, more}, 30, 1, -2 * int64_t{C}, 8 * C, "4"},
      {"move up and grow", {data, more}, 30, 1, 2 * C, 17 * C, "6"},
      {"FAT32 grown in place", {data, fat32}, 80, 1, 4 * C, 12 * C, "b"},
      {"FAT32 moved down and grown", {data, fat32}, 80, 1, 4 * C, 8 * C, "b"},
      {"small logical FAT16 moved up", {data, extended, small}, 30, 2, 0, 16 * C + 63, "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandMachine m(c.cylinders, c.volumes);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const CmdVolume& v = c.volumes[c.volume];
    ASSERT_NE(m.At(v.start), nullptr) << m.ModelTable();
    CI_RESIZE command(CI_TYPE_RESIZE, m.Select(v.start));
    ASSERT_EQ(command.GetErrorCode(), KV_OK);
    command.MoveToMB(QJ_GUI::SectorsToMB(c.start - command.GetLimits()->GetLowestStart()));
    ASSERT_EQ(command.GetLimits()->GetStart(), c.start);
    command.SetSize(static_cast<uint32_t>(v.size + c.sizeDelta));
    uint32_t size = 0;
    command.GetSizes(&size, nullptr, nullptr);
    ASSERT_EQ(size, v.size + c.sizeDelta);
    ASSERT_EQ(command.Commit(), KV_OK);
    const std::string expected = m.ModelTable();
    ASSERT_NE(m.At(c.start), nullptr);
    ASSERT_NO_FATAL_FAILURE(m.Apply());
    EXPECT_EQ(m.Table(), expected);
    EXPECT_NE(expected.find(std::to_string(c.start) + " " + std::to_string(size) + " " + c.type + "\n"), std::string::npos)
        << expected;
    for (size_t i = 0; i < c.volumes.size(); ++i)
      if (i != c.volume && c.volumes[i].label != nullptr) m.ExpectKept(i, c.volumes[i].start, c.volumes[i].size);
    m.ExpectKept(c.volume, c.start, size);
  }
}

TEST(ResizeApply, AResizeThatCannotBeDoneIsRefusedBeforeTheMove) {
  const CmdVolume data{63, 8 * C - 63, "DATA", 1500}, more{12 * C, 6 * C, "MORE", 800};
  CommandMachine m(30, {data, more});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  CI_RESIZE command(CI_TYPE_RESIZE, m.Select(more.start));
  ASSERT_EQ(command.GetErrorCode(), KV_OK);
  command.MoveToMB(0);
  command.SetSize(2 * C);
  ASSERT_EQ(command.Commit(), KV_OK);
  // The volume fills up after the plan was made: the smaller size no longer holds its files.
  const std::string table = m.Table();
  const kvtest::TempDir dir;
  const std::string big = dir / "FULL.BIN";
  ASSERT_EQ(kvtest::Run("head -c 20000000 /dev/urandom > " + kvtest::Quote(big) + " && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                        kvtest::Quote(m.image()) + "@@" + std::to_string(uint64_t{more.start} * 512) + " " +
                        kvtest::Quote(big) + " ::"),
            0);
  const std::string files = m.Files(more.start);
  EXPECT_NE(m.engine().ApplyChanges(), KV_OK);
  m.Stop();
  EXPECT_EQ(m.Table(), table);
  EXPECT_EQ(m.Fsck(more.start, more.size), "");
  EXPECT_EQ(m.Files(more.start), files);
}

}  // namespace

}  // namespace resize_apply_test
