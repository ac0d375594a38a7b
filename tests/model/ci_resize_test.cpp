// The resize and move commands on disk images: what the commit refuses (951, 952), the
// questions it asks, the MB setters and spin steps with their one-decimal rules, the
// selection after a layout change; and a resize and a move applied through the model, read
// back by sfdisk, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvpref.h"
#include "model/command_machine.h"
#include "ui/model/ci_resize.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"

// This file's names stay its own when test files are compiled together.
namespace ci_resize_test {

namespace {

using kvtest::BridgeCall;
using model::QJ_GUI;
using modeltest::CmdVolume;
using modeltest::CommandMachine;

constexpr uint32_t C = 255 * 63;

// Two FAT16 volumes with files, free space between and after them.
constexpr CmdVolume kData{63, 8 * C - 63, "DATA", 1500};
constexpr CmdVolume kMore{12 * C, 6 * C, "MORE", 800};

// A disk of 32-sector cylinders (4 heads, 8 sectors a track): one FAT16 volume of exactly
// 100.0 MB whose free space before shows 1.0 MB.
constexpr uint32_t kSmallCyl = 32;
constexpr CmdVolume kHundred{67 * kSmallCyl, 6400 * kSmallCyl, "HUNDRED"};

TEST(ResizeCommand, CommitRefusesNoChangeAndAsksAboutClusterOnlyChanges) {
  struct Case {
    const char* name;
    uint8_t typeCode;
    std::function<void(CI_RESIZE&)> edit;
    std::vector<KVRET> answers;
    KVRET result;
    std::vector<std::string> questions;   // the bridge's lines of the Yes/No questions
    bool runs;
  };
  const std::string clusterOnly = "yesno title 892 text 891 default 0 type 0";
  const std::vector<Case> cases = {
      {"nothing changed", CI_TYPE_RESIZE, [](CI_RESIZE&) {}, {}, CI_ERR_NO_CHANGE, {}, false},
      {"nothing changed, cluster dialog", CI_TYPE_CLUSTER_SIZE, [](CI_RESIZE&) {}, {}, CI_ERR_NO_CHANGE, {}, false},
      {"a size typed that rounds to the shown one", CI_TYPE_RESIZE,
       [](CI_RESIZE& c) { c.SetSizeMB(c.GetSizeMB() + 0.04); }, {}, CI_ERR_NO_CHANGE, {}, false},
      {"grown", CI_TYPE_RESIZE, [](CI_RESIZE& c) { c.IncSize(); }, {}, KV_OK, {}, true},
      {"moved", CI_TYPE_RESIZE, [](CI_RESIZE& c) { c.IncFreeBefore(); }, {}, KV_OK, {}, true},
      {"cluster size only, answered No", CI_TYPE_RESIZE, [](CI_RESIZE& c) { c.SetClusterSize(4096); },
       {UI_ANSWER_NO}, KV_OK, {clusterOnly + " -> 7"}, false},
      {"cluster size only, answered Yes", CI_TYPE_RESIZE, [](CI_RESIZE& c) { c.SetClusterSize(4096); },
       {UI_ANSWER_YES}, KV_OK, {clusterOnly + " -> 0"}, true},
      {"cluster size only, cluster dialog", CI_TYPE_CLUSTER_SIZE, [](CI_RESIZE& c) { c.SetClusterSize(4096); }, {},
       KV_OK, {}, true},
  };
  CommandMachine m(30, {kData, kMore});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.bridge().ClearEvents();
    const int pending = m.engine().GetPendingCount();
    CI_RESIZE command(c.typeCode, m.Select(kMore.start));
    ASSERT_EQ(command.GetErrorCode(), KV_OK);
    ASSERT_NE(command.GetClusterSize(), 4096u) << "the fixture's volume has other clusters";
    c.edit(command);
    for (KVRET answer : c.answers) m.bridge().Answer(answer);
    EXPECT_EQ(command.Commit(), c.result);
    std::vector<std::string> questions;
    for (const auto& e : m.bridge().EventsOf(BridgeCall::ConfirmYesNo))
      questions.push_back(kvtest::ScriptBridge::Describe(e));
    EXPECT_EQ(questions, c.questions);
    EXPECT_EQ(m.bridge().Count(BridgeCall::RunCommand), c.runs ? 1u : 0u);
    EXPECT_EQ(m.engine().GetPendingCount(), pending + (c.runs ? 1 : 0));
    // Every case starts from the scanned layout again.
    if (c.runs) {
      m.Stop();
      m.Start();
    }
  }
}

TEST(ResizeCommand, SixtyFourKClustersAreConfirmedFirst) {
  // Large enough for FAT16 with 64 KB clusters.
  const CmdVolume big{63, 40 * C - 63, "BIG"};
  CommandMachine m(41, {big});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // The preference reaches the model through the engine's object and the measurement
  // through the bridge.
  ASSERT_NE(kvPreferences, nullptr);
  kvPreferences->SetAllow64KClusters(true);
  for (KVRET answer : {UI_ANSWER_NO, UI_ANSWER_YES}) {
    SCOPED_TRACE(answer);
    m.bridge().ClearEvents();
    std::unique_ptr<CI_RESIZE> command;
    {
      UIBRIDGE measuring(kvPreferences);
      ScopedUiBridge install(&measuring);
      command = std::make_unique<CI_RESIZE>(CI_TYPE_RESIZE, m.Select(big.start));
    }
    ASSERT_NE(command->GetClusterSizeMask() & 0x80, 0u);
    command->SetClusterSize(CI_CLUSTER_64K);
    ASSERT_EQ(command->GetClusterSize(), CI_CLUSTER_64K);
    m.bridge().Answer(UI_ANSWER_YES);   // the cluster-only question
    m.bridge().Answer(answer);
    EXPECT_EQ(command->Commit(), KV_OK);
    const auto asked = m.bridge().EventsOf(BridgeCall::ConfirmYesNo);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].titleId, CI_MSG_64K_TITLE);
    EXPECT_EQ(asked[1].textId, CI_MSG_64K_TEXT);
    EXPECT_EQ(m.bridge().Count(BridgeCall::RunCommand), answer == UI_ANSWER_YES ? 1u : 0u);
  }
}

TEST(ResizeCommand, ASizeOutsideTheRangeIsAnInvalidValue) {
  // FAT16 with 64 KB clusters beyond what FAT16 may have without that preference: the
  // largest size is below the current one, so the unchanged size is out of range.
  const CmdVolume wide{63, 270 * C - 63, "WIDE", 0, "6", "-s 128"};
  CommandMachine m(271, {wide});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  CI_RESIZE command(CI_TYPE_RESIZE, m.Select(wide.start));
  ASSERT_EQ(command.GetErrorCode(), KV_OK);
  ASSERT_GT(command.GetSizeMB(), command.GetMaxSizeMB());
  EXPECT_EQ(command.Commit(), CI_ERR_INVALID_VALUE);
  EXPECT_EQ(m.bridge().Count(BridgeCall::ConfirmYesNo), 0u);
  EXPECT_EQ(m.bridge().Count(BridgeCall::RunCommand), 0u);
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
}

TEST(ResizeCommand, MegabyteValuesKeepOneDecimalAndSpinStepsStopWhereTheyMust) {
  CommandMachine m(7200, {kHundred}, 4, 8);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  CI_RESIZE command(CI_TYPE_RESIZE, m.Select(kHundred.start));
  ASSERT_EQ(command.GetErrorCode(), KV_OK);
  ASSERT_EQ(command.GetSizeMB(), 100.0);
  ASSERT_EQ(command.GetFreeBeforeMB(), 1.0);
  uint32_t size = 0;
  // The range of the cluster size in use holds the volume.
  uint32_t waste = 0, slack = 0, low = 0, high = 0;
  command.GetClusterSizeInfo(command.GetClusterSize(), &waste, &slack, &low, &high);
  EXPECT_LE(low, kHundred.size);
  EXPECT_GE(high, kHundred.size);

  // Typed values that round to the shown one change nothing.
  command.SetSizeMB(100.04);
  command.GetSizes(&size, nullptr, nullptr);
  EXPECT_EQ(size, kHundred.size);
  const uint32_t before = command.GetFreeBefore();
  command.SetFreeBeforeMB(0.96);
  EXPECT_EQ(command.GetFreeBefore(), before);

  // A size step goes as many cylinders as the shown value needs to change: four here.
  command.DecSize();
  command.GetSizes(&size, nullptr, nullptr);
  EXPECT_EQ(size, kHundred.size - 4 * kSmallCyl);
  EXPECT_EQ(command.GetSizeMB(), 99.9);
  command.IncSize();
  command.GetSizes(&size, nullptr, nullptr);
  EXPECT_EQ(command.GetSizeMB(), 100.0);
  command.IncSize();
  EXPECT_EQ(command.GetSizeMB(), 100.1);

  // Five cylinders do not move the free space before off 1.0 MB: the step gives up there.
  ASSERT_EQ(QJ_GUI::SectorsToMB(before - 5 * kSmallCyl), 1.0) << "the fixture's place";
  command.DecFreeBefore();
  EXPECT_EQ(command.GetFreeBefore(), before - CI_FREE_SPIN_TRIES * kSmallCyl);
  EXPECT_EQ(command.GetFreeBeforeMB(), 1.0);
  // The next step reaches 0.9 MB.
  command.DecFreeBefore();
  EXPECT_EQ(command.GetFreeBeforeMB(), 0.9);

  // At the smallest size a size step does nothing.
  uint32_t smallest = 0;
  command.SetSize(0);
  command.GetSizes(&size, &smallest, nullptr);
  ASSERT_EQ(size, smallest);
  command.DecSize();
  command.GetSizes(&size, nullptr, nullptr);
  EXPECT_EQ(size, smallest);
}

TEST(ResizeCommand, AVolumeWhoseSizeCannotBeMeasuredReportsTheErrorToItsOpener) {
  CommandMachine m(30, {kData, kMore});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // The boot sector is gone after the scan.
  kvtest::Run("dd if=/dev/zero of=" + kvtest::Quote(m.image()) + " bs=512 seek=" + std::to_string(kMore.start) +
              " count=1 conv=notrunc status=none");
  CI_RESIZE resize(CI_TYPE_RESIZE, m.Select(kMore.start));
  EXPECT_NE(resize.GetErrorCode(), KV_OK);
  EXPECT_NE(resize.GetErrorCode(), CI_ERR_NO_SELECTION);
  EXPECT_EQ(resize.GetLimits(), nullptr);
  EXPECT_EQ(resize.Commit(), resize.GetErrorCode());
  CI_MOVE move(m.Select(kMore.start));
  EXPECT_EQ(move.GetErrorCode(), resize.GetErrorCode());
  EXPECT_EQ(m.bridge().Count(BridgeCall::RunCommand), 0u);
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
}

TEST(ResizeCommand, AResizeAndAMoveAreWrittenAsTheModelShowsThem) {
  CommandMachine m(30, {kData, kMore});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // DATA grows by two cylinders into the free space behind it.
  CI_RESIZE grow(CI_TYPE_RESIZE, m.Select(kData.start));
  ASSERT_EQ(grow.GetErrorCode(), KV_OK);
  grow.SetFreeAfterMB(grow.GetFreeAfterMB() - 15.0);
  uint32_t size = 0;
  grow.GetSizes(&size, nullptr, nullptr);
  ASSERT_EQ(size, kData.size + 2 * C);
  ASSERT_EQ(grow.Commit(), KV_OK);
  EXPECT_EQ(m.selection()->partition, 0);

  // MORE moves down to the end of DATA, size kept; its free space before goes, so the
  // selection follows it to index 1.
  CI_RESIZE move(CI_TYPE_RESIZE, m.Select(kMore.start));
  ASSERT_EQ(move.GetErrorCode(), KV_OK);
  ASSERT_EQ(m.selection()->partition, 2);
  move.MoveToMB(0);
  ASSERT_EQ(move.Commit(), KV_OK);
  EXPECT_EQ(m.selection()->partition, 1);
  ASSERT_EQ(m.drive().GetPartition(1)->GetStart(), 10 * C);
  EXPECT_EQ(m.bridge().Count(BridgeCall::RunCommand), 2u);

  const std::string expected = m.ModelTable();
  EXPECT_EQ(expected, "63 " + std::to_string(10 * C - 63) + " 6\n" + std::to_string(10 * C) + " " +
                          std::to_string(6 * C) + " 6\n");
  ASSERT_NO_FATAL_FAILURE(m.Apply());
  EXPECT_EQ(m.Table(), expected);
  m.ExpectKept(0, kData.start, kData.size + 2 * C);
  m.ExpectKept(1, 10 * C, kMore.size);
}

TEST(ResizeCommand, AClusterSizeChangeIsWrittenAndKeepsTheFiles) {
  CommandMachine m(30, {kData, kMore});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  CI_RESIZE command(CI_TYPE_CLUSTER_SIZE, m.Select(kMore.start));
  ASSERT_EQ(command.GetErrorCode(), KV_OK);
  const uint32_t target = command.GetClusterSize() == 4096 ? 8192 : 4096;
  ASSERT_NE(command.GetClusterSizeMask() & (target / 512), 0u);
  command.SetClusterSize(target);
  ASSERT_EQ(command.IsClusterSizeChanged(), 1);
  ASSERT_EQ(command.Commit(), KV_OK);
  const std::string expected = m.ModelTable();
  ASSERT_NO_FATAL_FAILURE(m.Apply());
  EXPECT_EQ(m.Table(), expected);
  constexpr uint64_t kSectorsPerCluster = 13;   // in the boot sector
  EXPECT_EQ(kvtest::ReadFileRange(m.image(), uint64_t{kMore.start} * 512 + kSectorsPerCluster, 1)[0], target / 512);
  m.ExpectKept(0, kData.start, kData.size);
  m.ExpectKept(1, kMore.start, kMore.size);
}

TEST(MoveCommand, MovesWithTheSizeKeptAndRefusesTheSamePlace) {
  CommandMachine m(30, {kData, kMore});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  CI_MOVE move(m.Select(kMore.start));
  ASSERT_EQ(move.GetErrorCode(), KV_OK);
  EXPECT_EQ(move.GetTotalFree(), 4 * C + 12 * C);
  EXPECT_EQ(move.Commit(), CI_ERR_NO_CHANGE);
  // Above the total: all of it before; not above 0: none.
  move.SetFreeBeforeMB(1e6);
  EXPECT_EQ(move.GetFreeAfterMB(), 0.0);
  move.SetFreeAfterMB(-3);
  EXPECT_EQ(move.GetFreeBefore(), move.GetTotalFree());
  move.SetFreeBeforeMB(0);
  EXPECT_EQ(move.GetFreeBefore(), 0u);
  // One cylinder back towards the middle.
  move.DecFreeAfter();
  EXPECT_EQ(move.GetFreeBefore(), C);
  EXPECT_EQ(move.GetLimits()->GetSize(), kMore.size);
  ASSERT_EQ(move.Commit(), KV_OK);
  EXPECT_EQ(m.selection()->partition, 2);
  const std::string expected = m.ModelTable();
  ASSERT_NO_FATAL_FAILURE(m.Apply());
  EXPECT_EQ(m.Table(), expected);
  m.ExpectKept(1, 9 * C, kMore.size);
}

}  // namespace

}  // namespace ci_resize_test
