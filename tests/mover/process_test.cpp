// The mover as a whole process: started on a machine, offscreen, its message boxes and modal
// forms answered and logged through KV_UI_SCRIPT and KV_UI_LOG.  Each run ends by itself,
// with nothing left running, and without a sanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mover/utility/yfunctions.h"
#include "mover/utility/yresources.h"
#include "mover/varnolde/ids.h"
#include "platform/instance_lock.h"
#include "platform/machine.h"
#include "platform/stub.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace process_test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kLimit{30};
constexpr char kLockName[] = "shiftwell.lock";

using kvtest::ProcessRun;

// One run of a mover program on a machine folder; the script's answers, the log and standard
// error are files of `dir`.
ProcessRun RunMover(const std::string& program, const std::string& machine, const std::string& dir,
                    const std::string& script, const std::vector<std::string>& args = {}) {
  return kvtest::RunProgramProcess(program, machine, dir, script, args, {}, kLimit);
}

class MoverProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = dir_ / "machine";
    for (const char* drive : {"drive_c", "drive_d", "drive_e", "drive_f"}) fs::create_directories(machine_ + "/" + drive);
    kvtest::WriteFileText(machine_ + "/machine.ini",
                          "[machine]\n[drives]\nC = drive_c\nD = drive_d\nE = drive_e, removable\nF = drive_f, cdrom\n");
  }
  // Copies the program and its resource library into a folder of the test.
  std::string CopyProgram(const std::string& folder, bool withResources) {
    const std::string to = dir_ / folder;
    fs::create_directories(to);
    fs::copy_file(MOVER_PATH, to + "/mover");
    if (withResources) fs::copy_file(VARNOLDE_PATH, to + "/varnolde.so");
    return to + "/mover";
  }
  void ExpectClean(const ProcessRun& run) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
  }
  // The log line of a message box.
  static std::string Box(const std::string& caption, const std::string& text, const char* flags) {
    return "box \"" + caption + "\" \"" + text + "\" flags=" + flags;
  }

  // The text of the box that says the file database is not installed, as the log has it: it
  // names the command that installs it, beside the program that runs.
  static std::string NoDatabaseText(const std::string& machine, const fs::path& programFolder) {
    std::string text = utility::YFormatString(
        res::kStrNoDatabaseClass, {"KV_MACHINE='" + machine + "' '" + programFolder.string() + "/kvstubs'"});
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.replace(at, 1, "\\n");
    return text;
  }

  kvtest::TempDir dir_;
  std::string machine_;
};

TEST_F(MoverProcess, WithoutItsResourceLibraryItSaysSoAndEnds) {
  const ProcessRun run = RunMover(CopyProgram("alone", false), machine_, dir_.path(), "");
  ExpectClean(run);
  EXPECT_EQ(run.log, Box("Mover", "Can't Load Resources.", "0x0") + " -> 1 (default)\n");
  EXPECT_FALSE(fs::exists(machine_ + "/" + kLockName));
}

TEST_F(MoverProcess, ASecondInstanceEndsSilently) {
  platform::InstanceLock first(machine_, kLockName);
  ASSERT_TRUE(first.Held());
  const ProcessRun run = RunMover(MOVER_PATH, machine_, dir_.path(), "form ok\n");
  ExpectClean(run);
  EXPECT_EQ(run.log, "");
}

TEST_F(MoverProcess, AnUnregisteredDatabaseClassGives1213AndNoPathSelectsASwitch) {
  // The program's own path and an argument hold "-o": neither is a switch.
  const std::string program = CopyProgram("run-o", true);
  const ProcessRun run = RunMover(program, machine_, dir_.path(), "", {"C:\\My-Data\\-o"});
  ExpectClean(run);
  EXPECT_EQ(run.log, Box("Shiftwell", NoDatabaseText(machine_, fs::path(program).parent_path()), "0x0") +
                         " -> 1 (default)\n");
}

TEST_F(MoverProcess, ADatabaseThatCannotBeInitialisedGives1214) {
  kvtest::WriteFileText(machine_ + "/registry.reg",
                        "REGEDIT4\r\n\r\n[HKEY_CLASSES_ROOT\\CLSID\\{7BAB0958-AA95-11D0-BF5B-444553540000}"
                        "\\InprocServer32]\r\n@=\"" + std::string(BAD_DATABASE_MODULE) + "\"\r\n\r\n");
  const ProcessRun run = RunMover(MOVER_PATH, machine_, dir_.path(), "");
  ExpectClean(run);
  EXPECT_EQ(run.log, Box("Shiftwell", utility::YLoadString(res::kStrDatabaseInitFailed), "0x0") + " -> 1 (default)\n");
}

TEST_F(MoverProcess, WithDashOOnlyTheDriveDialogRunsAndItsChoiceIsStored) {
  const ProcessRun run = RunMover(MOVER_PATH, machine_, dir_.path(), "form none IDOK\n", {"-O"});
  ExpectClean(run);
  EXPECT_EQ(run.log, "form Dialog136 \"Scanned Drives\" click=IDOK -> 0\n");
  EXPECT_EQ(kvtest::ReadFileText(machine_ + "/registry.reg"),
            "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software]\r\n\r\n[HKEY_CURRENT_USER\\Software\\Orvanta]\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Orvanta\\Mover]\r\n\"ScannedDrives\"=\"CD\"\r\n\r\n");
  // Held while it ran, free now.
  EXPECT_TRUE(fs::exists(machine_ + "/" + kLockName));
  platform::InstanceLock after(machine_, kLockName);
  EXPECT_TRUE(after.Held());
}

TEST_F(MoverProcess, KelvmainsToolsItemStartsItThroughTheLauncher) {
  // The stubs of the programs built, as `make run` puts them on the machine: the mover's
  // stands where kelvmain's Tools item looks for it.
  platform::Machine machine;
  std::string error;
  ASSERT_TRUE(platform::LoadMachine(machine_, machine, error)) << error;
  std::vector<std::string> written;
  ASSERT_TRUE(platform::RefreshProgramStubs(machine, KV_PROGRAM_DIR, written, error)) << error;
  EXPECT_NE(std::find(written.begin(), written.end(), "mover"), written.end());
  EXPECT_EQ(kvtest::ReadFileText(machine_ + "/drive_c/PROGRA~1/utility/shftwl32/SHIFTWEL.EXE"), "mover\n");
  // What the Tools item runs: the launcher with the tool's path and kelvmain's.  The mover it
  // starts finds no file database on this machine, says so and ends.
  const ProcessRun run = RunMover(KVLAUNCH_PATH, machine_, dir_.path(), "",
                                  {"C:\\PROGRA~1\\KELVANE\\..\\utility\\shftwl32\\shiftwel.exe",
                                   "C:\\PROGRA~1\\KELVANE\\KELVMAIN.EXE"});
  ExpectClean(run);
  const std::string box =
      Box("Shiftwell", NoDatabaseText(machine_, fs::path(KVLAUNCH_PATH).parent_path()), "0x0") + " -> 1 (default)\n";
  const auto end = Clock::now() + kLimit;
  std::string log;
  while (Clock::now() < end && (log = kvtest::ReadFileText(dir_ / "run.log")) != box) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(log, box);
  // The mover has ended: its instance lock is free again.
  bool free = false;
  while (Clock::now() < end && !(free = platform::InstanceLock(machine_, kLockName).Held())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(free);
}

TEST_F(MoverProcess, OnAMachineWithTheFileDatabaseTheWizardRunsUntilClosed) {
  fs::create_directories(machine_ + "/drive_c/PROGRA~1/KELVANE");
  fs::copy_file(KVUTIL_MODULE, machine_ + "/drive_c/PROGRA~1/KELVANE/KVUTIL.DLL");
  std::string output;
  ASSERT_EQ(kvtest::Run("KV_MACHINE=" + kvtest::Quote(machine_) + " " + kvtest::Quote(KVREGSVR_PATH) +
                            " 'C:\\PROGRA~1\\KELVANE\\KVUTIL.DLL' 2>&1",
                        &output),
            0)
      << output;
  kvtest::WriteFileText(machine_ + "/drive_c/APPS/TOOL.EXE", "MZ");
  // Closed at once, while the database's update may still run: it is cancelled and waited for.
  const ProcessRun run = RunMover(MOVER_PATH, machine_, dir_.path(), "form cancel\n", {"-D"});
  ExpectClean(run);
  EXPECT_EQ(run.log, "form MoverWizard \"Shiftwell\" -> 2\n");
}

}  // namespace

}  // namespace process_test
