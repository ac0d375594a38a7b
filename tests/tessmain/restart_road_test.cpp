// The road the mapper takes after an apply that moves a drive letter: the disk model applies
// the edit and the user accepts the mapper (895), which leaves the TESSELOR line in the batch
// file and the run-once entry; the machine boots (at once, or through the MS-DOS stage when
// the data volume refuses its lock); the run-once entry starts tessmain through its stub as a
// process of its own, and the references to D: on C: and in the registry name E:.  The
// machine: a disk partitioned by sfdisk and formatted by mkfs.fat with the Windows partition
// and a logical data partition (D:), C: a host folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/model/apply_machine.h"
#include "platform/launch.h"
#include "platform/shortcut.h"
#include "tests/support/letter_references.h"
#include "tests/support/script_bridge.h"

// This file's names stay its own when test files are compiled together.
namespace restart_road_test {

namespace {

using kvtest::BridgeCall;
using kvtest::Quote;
using kvtest::ReadFileText;

constexpr const char* kStub = "PROGRA~1/utility/Win9x/TESSMAIN.EXE";
constexpr std::chrono::seconds kLimit{60};

// The parameter: whether the data volume refuses its lock (the MS-DOS stage runs the batch).
class RestartRoad : public modeltest::ApplyMachine, public ::testing::WithParamInterface<bool> {
 protected:
  RestartRoad() : ApplyMachine(/*dataFile=*/false) {}

  void SetUp() override {
    ApplyMachine::SetUp();
    // The references, the registry with the RunOnce key every Windows 9x registry holds, and
    // the mapper's stub.
    kvtest::WriteFileText(dir_ / "registry.reg",
                          std::string(kvtest::letters::kRegistryFixture) +
                              "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce]\r\n\r\n");
    kvtest::WriteFileText(Host("WINDOWS/WIN.INI"), "[windows]\r\nload=D:\\TOOLS\\CLOCK.EXE\r\n");
    kvtest::WriteFileBytes(Host("WINDOWS/DOOM.LNK"),
                           kvtest::letters::ShortcutBytes(kvtest::letters::GameShortcut()));
    std::filesystem::create_directories(std::filesystem::path(Host(kStub)).parent_path());
    kvtest::WriteFileText(Host(kStub), "tessmain\n");
  }
  void TearDown() override {
    platform::SetProcessStarter({});
    platform::SetLaunchFolder("");
    ApplyMachine::TearDown();
  }

  // Boots the machine with tessmain's stub answered from `script`; waits for the mapper's
  // process to end (it is killed after the limit) and returns its log.
  std::string BootAndWaitForTheMapper(const std::string& script, BootReport& report) {
    const std::string scriptPath = dir_ / "run.script", logPath = dir_ / "run.log";
    kvtest::WriteFileText(scriptPath, script);
    setenv("KV_UI_SCRIPT", scriptPath.c_str(), 1);
    setenv("KV_UI_LOG", logPath.c_str(), 1);
    setenv("LSAN_OPTIONS", (std::string("suppressions=") + KV_SOURCE_DIR + "/tests/forms/lsan.supp").c_str(), 1);
    std::vector<pid_t> started;
    platform::SetLaunchFolder(KV_PROGRAM_DIR);
    platform::SetProcessStarter([&](const platform::HostLaunch& launch, uint32_t& error) {
      const pid_t pid = platform::StartHostProcess(launch, error);
      if (pid > 0) started.push_back(pid);
      return pid;
    });
    EXPECT_EQ(BootMachine(report), KV_OK);
    unsetenv("KV_UI_SCRIPT");
    unsetenv("KV_UI_LOG");
    EXPECT_EQ(started.size(), 1u) << "the mapper, through its stub";
    const auto end = std::chrono::steady_clock::now() + kLimit;
    for (const pid_t pid : started) {
      // The platform reaps the child; once reaped, it is gone.
      bool killed = false;
      while (::kill(pid, 0) == 0 || errno != ESRCH) {
        if (!killed && std::chrono::steady_clock::now() >= end) {
          ADD_FAILURE() << "the mapper did not end";
          ::kill(pid, SIGKILL);
          killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return std::filesystem::exists(logPath) ? ReadFileText(logPath) : "";
  }

  kvtest::ScriptBridge bridge_;
};

TEST_P(RestartRoad, AfterTheBootTheMapperRewritesTheReferencesOfTheMovedLetter) {
  ASSERT_EQ(kvtest::Run("command -v lnkinfo >/dev/null"), 0) << "lnkinfo (liblnk-utils) is not installed";
  const bool dosStage = GetParam();
  ASSERT_NO_FATAL_FAILURE(SetMachineIni(dosStage ? "refuse_lock = D\n" : ""));
  {
    ScopedUiBridge install(&bridge_);
    ASSERT_NO_FATAL_FAILURE(StartModel());
    ASSERT_NO_FATAL_FAILURE(MoveDataLetter());
    EXPECT_EQ(engine_->CanCommitLive(), dosStage ? 0 : 1);
    bridge_.Answer(UI_ANSWER_YES);   // the mapper
    ASSERT_EQ(engine_->ApplyChanges(), KV_OK);
    const auto asked = bridge_.EventsOf(BridgeCall::ConfirmYesNo);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].textId, 895u);
    EXPECT_EQ(ends_, std::vector<int>{platform::kRestartExitStatus});
    StopModel();
  }
  SetMachineIni("");   // whatever held D: under Windows is gone at the next start
  BootReport report;
  const std::string log = BootAndWaitForTheMapper("form ok\n", report);
  EXPECT_EQ(report.dosStage, dosStage);
  EXPECT_EQ(report.batchResult, KV_OK);
  ASSERT_EQ(report.runOnce.size(), 1u);
  EXPECT_EQ(report.runOnce[0].name, "KVTesselor");
  EXPECT_TRUE(report.runOnce[0].started);
  EXPECT_EQ(log, "form ConfirmMappingsForm \"Confirm New Drive Mappings\" -> 1\n");

  EXPECT_EQ(ReadFileText(Host("WINDOWS/WIN.INI")), "[windows]\r\nload=E:\\TOOLS\\CLOCK.EXE\r\n");
  std::string link;
  EXPECT_EQ(kvtest::Run("lnkinfo " + Quote(Host("WINDOWS/DOOM.LNK")), &link), 0);
  EXPECT_NE(link.find("Local path\t\t\t: E:\\GAMES\\DOOM.EXE"), std::string::npos) << link;
  const std::string registry = ReadFileText(dir_ / "registry.reg");
  EXPECT_NE(registry.find("\"InstallDir\"=\"E:\\\\KELVANE\""), std::string::npos) << registry;
  EXPECT_EQ(registry.find("KVTesselor"), std::string::npos) << "the run-once entry is gone";
}

INSTANTIATE_TEST_SUITE_P(AtOnceOrThroughTheMsDosStage, RestartRoad, ::testing::Bool());

}  // namespace

}  // namespace restart_road_test
