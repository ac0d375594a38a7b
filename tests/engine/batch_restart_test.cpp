// The restart boots the machine by itself: a program that asks for a restart through the
// engine's own restart path ends with the restart status, and by then the machine has booted
// again in the boot program that took its place (platform/restart.h, engine/batch/kvboot.h): the batch handed off to
// the boot-time program has run, the hand-off files are back and the run-once entries are
// started, without `kvctl boot`.  The machine is a folder with machine.ini, a disk image
// partitioned by sfdisk and formatted by mkfs.fat, and a registry; the program is kvctl.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch_machine.h"
#include "engine/batch/kvboot.h"
#include "engine/kvapi.h"
#include "platform/restart.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace batch_restart_test {

namespace {

namespace fs = std::filesystem;
using kvtest::Quote;
using kvtest::ReadFileText;

class BatchRestart : public batchmachine::BatchMachine {
 protected:
  BatchRestart() : BatchMachine(/*dataFile=*/false) {}

  // The batch, written with Windows running: a new label for the data partition, then the
  // Windows partition goes, which cannot be locked while Windows runs.  The run-once entries
  // are those the program leaves for the next start.
  void WriteBatchAndRunOnce() {
    StartEngine();
    ASSERT_NO_FATAL_FAILURE(WriteBatch());
    StopEngine();
    batchBefore_ = ReadFileText(Host("WINDOWS/SYSTEM/KV_QJ40.KVB"));
    SetRunOnceEntries();
  }
  // The hand-off made here, under the test's hook: the restart it asks for ends nothing.
  void HandOffHere() {
    StartEngine();
    ASSERT_EQ(kvBootAndProcessBatch(kBatch, "BOOT.LOG"), KV_OK);
    StopEngine();
    ASSERT_EQ(ends_, std::vector<int>{platform::kRestartExitStatus});
    ExpectHandOffInPlace();
  }
  // Runs kvctl on the machine folder; returns its exit status, its standard output in `out`
  // and its standard error in `err`.
  int Kvctl(const std::string& arguments, std::string& out, std::string* err = nullptr) {
    const std::string errFile = dir_ / "kvctl.err";
    const std::string command = "KV_MACHINE= " + Quote(KVCTL_PATH) + " --machine " +
                                Quote(dir_.path()) + " " + arguments + " 2>" + Quote(errFile);
    const int status = kvtest::Run(command, &out);
    if (err != nullptr) *err = ReadFileText(errFile);
    return status;
  }

  void ExpectHandOffInPlace() {
    EXPECT_TRUE(fs::exists(Host("PROGRA~1/KELVANE/kvBat.kvb")));
    EXPECT_TRUE(fs::exists(Host("Config.wos")));
    EXPECT_TRUE(fs::exists(Host("Autoexec.wos")));
    EXPECT_NE(ReadFileText(Host("Config.sys")), kConfig);
  }
};

TEST_F(BatchRestart, ARestartAfterTheHandOffBootsTheMachineBeforeTheProgramHasEnded) {
  WriteBatchAndRunOnce();
  HandOffHere();

  std::string out;
  EXPECT_EQ(Kvctl("reboot", out), platform::kRestartExitStatus);
  EXPECT_EQ(out, "") << "kvctl ended before it could print its result";

  ExpectBatchApplied();
  ExpectHandOffPutBack();
  ExpectRunOnceStarted();
}

TEST_F(BatchRestart, AProgramThatHandsABatchOffEndsAndTheMachineBoots) {
  WriteBatchAndRunOnce();
  const std::string debugLog = dir_ / "engine.log";

  // kvctl's engine is running over the machine's disks when it hands off and restarts; the
  // new process sets all of that aside.
  std::string out, err;
  EXPECT_EQ(Kvctl("--verbose --switches " + Quote("/DBG=" + debugLog) + " reboot " +
                      Quote(kBatch) + " BOOT.LOG",
                  out, &err),
            platform::kRestartExitStatus);
  EXPECT_EQ(out, "");

  ExpectBatchApplied();
  ExpectHandOffPutBack();
  ExpectRunOnceStarted();

  // The outcome, in the debug output and at the end of the program's debug log: the boot is
  // kvctl again, a program of its own in kvctl's process.
  const std::string outcome =
      "Boot after restart: the MS-DOS stage ran C:\\WINDOWS\\SYSTEM\\KV_QJ40.KVB (code 0), 2 "
      "files put back; 1 of 2 run-once entries started";
  const size_t boots = err.find("\nRestart: the machine boots: ");
  ASSERT_NE(boots, std::string::npos) << err;
  // Its screen: kvctl's standard output is its standard error.
  EXPECT_NE(err.find("Current operation (1 of ", boots), std::string::npos) << err.substr(boots);
  EXPECT_NE(err.find(outcome, boots), std::string::npos) << err.substr(boots);
  const std::string log = ReadFileText(debugLog);
  EXPECT_NE(log.find("kvReboot ..."), std::string::npos);
  const std::string lastLine = "\n" + outcome + "\n";   // a host file: untranslated
  ASSERT_GE(log.size(), lastLine.size());
  EXPECT_EQ(log.substr(log.size() - lastLine.size()), lastLine);
}

TEST_F(BatchRestart, WithoutARestartNothingBoots) {
  WriteBatchAndRunOnce();
  HandOffHere();
  const std::string table = Sfdisk();

  std::string out;
  EXPECT_EQ(Kvctl("--switches /NRB reboot", out), 0);
  EXPECT_NE(out.find("\"rebooting\":false"), std::string::npos) << out;
  EXPECT_EQ(Sfdisk(), table);
  ExpectHandOffInPlace();
  EXPECT_EQ(RunOnceValueCount(), 2u);
}

}  // namespace

}  // namespace batch_restart_test
