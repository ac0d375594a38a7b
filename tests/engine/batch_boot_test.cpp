// The restart path: a batch handed off to the boot-time program for a partition that cannot
// be locked while Windows runs is run when the machine starts again, the hand-off files are
// put back and the run-once entries are started.  The machine is a folder with machine.ini,
// a disk image partitioned by sfdisk and formatted by mkfs.fat, and a registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "batch_machine.h"
#include "engine/batch/kvbatch_exec.h"
#include "engine/batch/kvboot.h"
#include "engine/kvapi.h"
#include "platform/kvvxd.h"
#include "platform/restart.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace batch_boot_test {

namespace {

namespace fs = std::filesystem;
using kvtest::Quote;
using kvtest::ReadFileText;

class BatchBoot : public batchmachine::BatchMachine {
 protected:
  BatchBoot() : BatchMachine(/*dataFile=*/true) {}

  // Writes the batch and hands it off with Windows running, as the program does; then sets
  // the run-once entries the program leaves for the next start.
  void HandOff() {
    StartEngine();
    WriteBatch();
    batchBefore_ = ReadFileText(Host("WINDOWS/SYSTEM/KV_QJ40.KVB"));
    ASSERT_EQ(kvBootAndProcessBatch(kBatch, "BOOT.LOG"), KV_OK);
    StopEngine();
    ASSERT_EQ(ends_, std::vector<int>{platform::kRestartExitStatus});
    ASSERT_TRUE(fs::exists(Host("PROGRA~1/KELVANE/kvBat.kvb")));
    ASSERT_TRUE(fs::exists(Host("Config.wos")));
    ASSERT_NE(ReadFileText(Host("Config.sys")), kConfig);
    SetRunOnceEntries();
  }
};

TEST_F(BatchBoot, WhileWindowsRunsTheWindowsPartitionCannotBeDeleted) {
  // Why the batch is handed off at all: run in place, the delete fails and nothing after the
  // label happens.
  StartEngine();
  WriteBatch();
  KVBatchMgrExec exec;
  ASSERT_EQ(exec.ReadBatchList(kBatch), KV_OK);
  EXPECT_NE(exec.ExecuteList(), KV_OK);
  StopEngine();
  const std::string text = ReadFileText(Host("WINDOWS/SYSTEM/KV_QJ40.KVB"));
  EXPECT_EQ(text.rfind("BATCH_FILE_PROCESSED Error ", 0), 0u) << text;
  EXPECT_NE(text.find("executing operation 2 of 2"), std::string::npos) << text;
  EXPECT_NE(Sfdisk().find(" " + std::to_string(kFirst) + ", size="), std::string::npos);
}

TEST_F(BatchBoot, BootRunsTheHandedOffBatchPutsTheFilesBackAndStartsRunOnce) {
  HandOff();
  BootReport report;
  EXPECT_EQ(BootMachine(report), KV_OK);
  EXPECT_TRUE(report.restartRecorded);
  EXPECT_TRUE(report.dosStage);
  EXPECT_EQ(report.batchFile, kBatch);
  EXPECT_EQ(report.logFile, "BOOT.LOG");
  EXPECT_EQ(report.engineStart, KV_OK);
  EXPECT_EQ(report.batchResult, KV_OK);
  EXPECT_EQ(report.restored, (std::vector<std::string>{"C:\\Config.sys", "C:\\Autoexec.bat"}));
  EXPECT_TRUE(report.parameterFileDeleted);
  ASSERT_EQ(report.runOnce.size(), 2u);
  EXPECT_TRUE(report.runOnce[0].started);
  EXPECT_FALSE(report.runOnce[1].started);
  EXPECT_NE(report.runOnce[1].error, 0u);
  EXPECT_TRUE(platform::WindowsRunning());   // Windows is back after the MS-DOS stage

  ExpectBatchApplied();
  ExpectHandOffPutBack();
  ExpectRunOnceStarted();

  // The next start is an ordinary one: nothing runs and nothing changes.
  const std::string table = Sfdisk();
  BootReport again;
  EXPECT_EQ(BootMachine(again), KV_OK);
  EXPECT_FALSE(again.restartRecorded);
  EXPECT_FALSE(again.dosStage);
  EXPECT_TRUE(again.runOnce.empty());
  EXPECT_EQ(Sfdisk(), table);
  ExpectHandOffPutBack();
}

// The hand-off keeps an empty copy of a configuration file that was not there; the boot puts
// back what was there and removes what the hand-off made, whichever of the two files existed.
struct Present {
  const char* name;
  bool config, autoexec;   // the file is there before the hand-off
};

class BatchBootPresent : public BatchBoot, public ::testing::WithParamInterface<Present> {};

TEST_P(BatchBootPresent, AConfigurationFileThatWasNotThereIsNotThereAfterTheBoot) {
  const Present& c = GetParam();
  if (!c.config) fs::remove(Host("Config.sys"));
  if (!c.autoexec) fs::remove(Host("Autoexec.bat"));
  HandOff();
  ASSERT_TRUE(fs::exists(Host("Config.sys")));
  ASSERT_TRUE(fs::exists(Host("Autoexec.bat")));
  BootReport report;
  EXPECT_EQ(BootMachine(report), KV_OK);
  std::vector<std::string> restored, removed;
  (c.config ? restored : removed).push_back("C:\\Config.sys");
  (c.autoexec ? restored : removed).push_back("C:\\Autoexec.bat");
  EXPECT_EQ(report.restored, restored);
  EXPECT_EQ(report.removed, removed);
  std::set<std::string> entries = {"PROGRA~1", "WINDOWS"};
  if (c.config) entries.insert("Config.sys");
  if (c.autoexec) entries.insert("Autoexec.bat");
  EXPECT_EQ(DriveCEntries(), entries);
  if (c.config) EXPECT_EQ(ReadFileText(Host("Config.sys")), kConfig);
  if (c.autoexec) EXPECT_EQ(ReadFileText(Host("Autoexec.bat")), kAutoexec);
  ExpectBatchApplied();
}

INSTANTIATE_TEST_SUITE_P(Files, BatchBootPresent,
                         ::testing::Values(Present{"neither", false, false},
                                           Present{"config_alone", true, false},
                                           Present{"autoexec_alone", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BatchBoot, KvctlBootRunsTheHandOffOnTheMachineFolder) {
  HandOff();
  std::string out;
  const int status = kvtest::Run("KV_MACHINE= " + Quote(KVCTL_PATH) + " --machine " +
                                 Quote(machineDir_) + " boot 2>/dev/null", &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\"restartRecorded\":true"), std::string::npos) << out;
  EXPECT_NE(out.find("\"dosStage\":true"), std::string::npos) << out;
  EXPECT_NE(out.find("\"batchResult\":0"), std::string::npos) << out;
  EXPECT_NE(out.find("\"restored\":[\"C:\\\\Config.sys\",\"C:\\\\Autoexec.bat\"]"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"name\":\"Letters\",\"command\":\"C:\\\\PROGRA~1\\\\KELVANE\\\\QJ40LET.EXE /RUN\",\"started\":true,\"error\":0}"),
            std::string::npos) << out;
  EXPECT_NE(out.find("\"result\":0"), std::string::npos) << out;

  ExpectBatchApplied();
  ExpectHandOffPutBack();
  ExpectRunOnceStarted();
}

}  // namespace

}  // namespace batch_boot_test
