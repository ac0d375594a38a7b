// The batch mode end to end: tessmain started with /batchfile as a whole process, offscreen,
// on a machine whose fixed drives C: and D: hold shortcuts, program groups, INI, REG, INF and
// TXT files naming D:, beside a removable and a CD-ROM drive, with the registry of the
// changer's tests.  Checked with outside tools: lnkinfo reads the shortcut, cmp -l shows that
// only letters changed (in their case) and no file changed its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mapper_fixture.h"
#include "platform/machine.h"
#include "platform/stub.h"
#include "tests/support/letter_references.h"
#include "tests/support/program_run.h"

// This file's names stay its own when test files are compiled together.
namespace batch_process_test {

namespace {

using namespace mappertest;
using namespace kvtest::letters;
using kvtest::ExpectClean;
using kvtest::ProcessRun;
using kvtest::RunProgramProcess;

constexpr const char* kMachineIni =
    "[machine]\nprogram_dir = C:\\PROGRA~1\\KELVANE\n"
    "[drives]\nC = drive_c\nD = drive_d\nR = removable_r, removable\nS = cdrom_s, cdrom\n";
constexpr const char* kPatterns = "// the built-in patterns, and text files\r\n*.lnk\r\n*.grp\r\n*.ini\r\n*.reg\r\n"
                                  "*.inf\r\n*.bat\r\n*.txt\r\n";

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

class BatchProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = dir_ / "machine";
    for (const char* folder : {"drive_c/WINDOWS/SYSTEM", "drive_d", "removable_r", "cdrom_s",
                               "drive_c/PROGRA~1/utility/win9x"})
      fs::create_directories(machine_ + "/" + folder);
    kvtest::WriteFileText(machine_ + "/machine.ini", kMachineIni);
    kvtest::WriteFileText(machine_ + "/registry.reg", kRegistryFixture);
    kvtest::WriteFileText(machine_ + "/drive_c/PROGRA~1/utility/win9x/KVMAP.DAT", kPatterns);
    Put("drive_c/WINDOWS/DESKTOP/DOOM.LNK", ShortcutBytes(GameShortcut()));
    Put("drive_c/WINDOWS/GAMES.GRP", GroupBytes(GamesGroup()));
    Put("drive_c/WINDOWS/WIN.INI", Bytes("[windows]\r\nload=D:\\TOOLS\\CLOCK.EXE\r\ncd=d: \r\n"));
    Put("drive_c/WINDOWS/APPS.REG", Bytes("REGEDIT4\r\n\r\n[HKEY_USERS\\x]\r\n\"P\"=\"d:\\\\apps\"\r\n"));
    Put("drive_c/WINDOWS/INF/OEM.INF", Bytes("[x]\r\nsource=D:\\DRIVERS\r\n"));
    Put("drive_c/README.TXT", Bytes("see D:\\README and d:\\docs\r\n"));
    Put("drive_d/GAMES/GAMES.BAT", Bytes("CD D:\\GAMES\r\n"));
    Put("removable_r/SETUP.BAT", Bytes("D:\\X\r\n"));
    Put("cdrom_s/SETUP.BAT", Bytes("D:\\X\r\n"));
    // kelvmain's batch, executed: D: became E:; the CD-ROM and the removable drive keep theirs.
    batch_ = kProcessed + kHeader + "DISK_CONFIG_CHECK Drv:0, OStrt:63, ONum:2048, OParTyp:6, OFSTyp:1\r\n\r\n\r\n" +
             Tesselor('S', '?', 5) + Tesselor('D', 'E', 3) + Tesselor('R', '?', 2);
    kvtest::WriteFileText(machine_ + "/drive_c/WINDOWS/SYSTEM/KV_QJ40.KVB", batch_);
  }

  void Put(const std::string& relative, const std::vector<uint8_t>& bytes) {
    fs::create_directories(fs::path(machine_ + "/" + relative).parent_path());
    kvtest::WriteFileBytes(machine_ + "/" + relative, bytes);
    files_.push_back(relative);
    fs::create_directories(fs::path(dir_ / ("before/" + relative)).parent_path());
    kvtest::WriteFileBytes(dir_ / ("before/" + relative), bytes);
  }
  std::string Lnkinfo() {
    std::string out;
    EXPECT_EQ(kvtest::Run("lnkinfo " + kvtest::Quote(machine_ + "/drive_c/WINDOWS/DESKTOP/DOOM.LNK"), &out), 0) << out;
    return out;
  }
  // The bytes cmp -l finds changed, as "old>new" characters; the bytes at the 1-based
  // offsets `skipped` are left out.
  std::string Changes(const std::string& relative, std::vector<long> skipped = {}) {
    std::string out;
    kvtest::Run("cmp -l " + kvtest::Quote(dir_ / ("before/" + relative)) + " " +
                    kvtest::Quote(machine_ + "/" + relative) + " 2>&1",
                &out);
    std::istringstream lines(out);
    std::string changes;
    long offset = 0;
    int from = 0, to = 0;
    while (lines >> std::dec >> offset >> std::oct >> from >> to)
      if (std::find(skipped.begin(), skipped.end(), offset) == skipped.end())
        changes += std::string(1, static_cast<char>(from)) + ">" + static_cast<char>(to) + " ";
    return changes;
  }

  kvtest::TempDir dir_;
  std::string machine_, batch_;
  std::vector<std::string> files_;
};

TEST_F(BatchProcess, TheReferencesOfTheFixedDrivesAndTheRegistryFollowTheLetterOnceOnly) {
  ASSERT_EQ(kvtest::Run("command -v lnkinfo >/dev/null"), 0) << "lnkinfo (liblnk-utils) is not installed";
  EXPECT_NE(Lnkinfo().find("Local path\t\t\t: D:\\GAMES\\DOOM.EXE"), std::string::npos);

  const ProcessRun run = RunProgramProcess(TESSMAIN_PATH, machine_, dir_.path(), "form ok\n", {"/batchfile"});
  ExpectClean(run);
  EXPECT_EQ(run.log, "form ConfirmMappingsForm \"Confirm New Drive Mappings\" -> 1\n");

  const std::string link = Lnkinfo();
  EXPECT_NE(link.find("Local path\t\t\t: E:\\GAMES\\DOOM.EXE"), std::string::npos) << link;
  EXPECT_NE(link.find("Working directory\t\t: E:\\GAMES"), std::string::npos) << link;
  EXPECT_NE(link.find("Icon location\t\t\t: e:\\games\\doom.ico"), std::string::npos) << link;
  struct Expected {
    const char* file;
    const char* changes;
  };
  const std::vector<Expected> expected = {
      {"drive_c/WINDOWS/DESKTOP/DOOM.LNK", nullptr},   // many: checked by kind below
      {"drive_c/WINDOWS/GAMES.GRP", nullptr},
      {"drive_c/WINDOWS/WIN.INI", "D>E d>e "},
      {"drive_c/WINDOWS/APPS.REG", "d>e "},
      {"drive_c/WINDOWS/INF/OEM.INF", "D>E "},
      {"drive_c/README.TXT", "D>E d>e "},
      {"drive_d/GAMES/GAMES.BAT", "D>E "},
      {"removable_r/SETUP.BAT", ""},
      {"cdrom_s/SETUP.BAT", ""},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.file);
    EXPECT_EQ(fs::file_size(machine_ + "/" + e.file), fs::file_size(dir_ / (std::string("before/") + e.file)));
    // A program group's checksum word (offset 4) follows its letters.
    const bool group = std::string(e.file).find(".GRP") != std::string::npos;
    const std::string changes = Changes(e.file, group ? std::vector<long>{5, 6} : std::vector<long>{});
    if (e.changes != nullptr) {
      EXPECT_EQ(changes, e.changes);
      continue;
    }
    EXPECT_FALSE(changes.empty());
    for (size_t i = 0; i + 3 < changes.size() + 1; i += 4)
      EXPECT_TRUE(changes.compare(i, 4, "D>E ") == 0 || changes.compare(i, 4, "d>e ") == 0) << changes;
  }
  EXPECT_EQ(WordSum(kvtest::ReadFileBytes(machine_ + "/drive_c/WINDOWS/GAMES.GRP")), 0);

  // The registry: rewritten as the changer's golden file says, and the file carried out
  // remembered.
  std::string registry = kvtest::ReadFileText(machine_ + "/registry.reg");
  const size_t remembered = registry.find("[HKEY_LOCAL_MACHINE\\Software\\Orvanta]");
  ASSERT_NE(remembered, std::string::npos) << registry;
  const size_t after = registry.find("[HKEY_USERS", remembered);
  const std::string block = registry.substr(remembered, after - remembered);
  EXPECT_EQ(block.substr(0, block.find("=hex:")), "[HKEY_LOCAL_MACHINE\\Software\\Orvanta]\r\n\r\n"
                                                  "[HKEY_LOCAL_MACHINE\\Software\\Orvanta\\Tesselor]\r\n"
                                                  "\"LastBatchFile\"");
  registry.erase(remembered, after - remembered);
  EXPECT_EQ(registry, kRegistryAfter);

  // The same batch again: the wizard opens (and is cancelled), nothing changes.
  std::vector<std::vector<uint8_t>> once;
  for (const std::string& f : files_) once.push_back(kvtest::ReadFileBytes(machine_ + "/" + f));
  const std::string registryOnce = kvtest::ReadFileText(machine_ + "/registry.reg");
  const ProcessRun again = RunProgramProcess(TESSMAIN_PATH, machine_, dir_.path(), "form cancel\n", {"/BATCHFILE"});
  ExpectClean(again);
  EXPECT_EQ(again.log, "form frmMain \"Tesselor\" -> 2\n");
  for (size_t i = 0; i < files_.size(); ++i)
    EXPECT_TRUE(kvtest::ReadFileBytes(machine_ + "/" + files_[i]) == once[i]) << files_[i];
  EXPECT_EQ(kvtest::ReadFileText(machine_ + "/registry.reg"), registryOnce);
  EXPECT_EQ(kvtest::ReadFileText(machine_ + "/drive_c/WINDOWS/SYSTEM/KV_QJ40.KVB"), batch_) << "never written";
}

// The program's other roads, each ending by itself with status 0 and changing nothing: the
// refusal on Windows NT, the wizard without the switch, and a batch file that does not read.
TEST_F(BatchProcess, TheOtherRoadsEndWithStatusZeroAndChangeNothing) {
  struct Case {
    const char* what;
    std::string machineIni, batch, script;
    std::vector<std::string> args;
    std::string log;
  };
  const std::string nt = std::string(kMachineIni).replace(std::string(kMachineIni).find("[drives]"), 0, "windows = nt\n");
  const std::vector<Case> cases = {
      {"Windows NT", nt, batch_, "", {"/BATCHFILE"},
       "box \"Error\" \"This version of Tesselor is built for Windows 95/98 and cannot run in Windows NT.\\n\" "
       "flags=0x10 -> 1 (default)\n"},
      {"no switch: the wizard", kMachineIni, batch_, "form cancel\n", {"/BATCH"}, "form frmMain \"Tesselor\" -> 2\n"},
      {"a lone CR", kMachineIni, batch_ + "\r", "", {"x/batchfilex"},
       "box \"Error\" \"C:\\\\WINDOWS\\\\SYSTEM\\\\KV_QJ40.KVB, line 10: Unknown batch operation\" flags=0x10 -> "
       "1 (default)\n"},
  };
  std::vector<std::vector<uint8_t>> before;
  for (const std::string& f : files_) before.push_back(kvtest::ReadFileBytes(machine_ + "/" + f));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::WriteFileText(machine_ + "/machine.ini", c.machineIni);
    kvtest::WriteFileText(machine_ + "/drive_c/WINDOWS/SYSTEM/KV_QJ40.KVB", c.batch);
    const ProcessRun run = RunProgramProcess(TESSMAIN_PATH, machine_, dir_.path(), c.script, c.args);
    ExpectClean(run);
    EXPECT_EQ(run.log, c.log);
    for (size_t i = 0; i < files_.size(); ++i)
      EXPECT_TRUE(kvtest::ReadFileBytes(machine_ + "/" + files_[i]) == before[i]) << files_[i];
    EXPECT_EQ(kvtest::ReadFileText(machine_ + "/registry.reg"), kRegistryFixture);
  }
}

// Whether a process of the machine `machine` (its KV_MACHINE) is running.
bool AProcessOf(const std::string& machine) {
  const std::string variable = "KV_MACHINE=" + machine;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = kvtest::ReadFileText(entry.path() / "environ");
    for (size_t at = 0; at < environment.size(); at = environment.find('\0', at) + 1) {
      if (environment.compare(at, variable.size() + 1, variable + '\0') == 0) return true;
      if (environment.find('\0', at) == std::string::npos) break;
    }
  }
  return false;
}

// kelvmain's Tools item runs the launcher with the mapper's path: the launcher starts the
// mapper through its stub and ends; the mapper takes the stub's folder as its own and opens
// its wizard, which a Cancel ends, leaving no process behind.
TEST_F(BatchProcess, KelvmainsToolsItemStartsTheMapperThroughTheLauncher) {
  platform::Machine machine;
  std::string error;
  ASSERT_TRUE(platform::LoadMachine(machine_, machine, error)) << error;
  std::vector<std::string> written;
  ASSERT_TRUE(platform::RefreshProgramStubs(machine, KV_PROGRAM_DIR, written, error)) << error;
  EXPECT_EQ(kvtest::ReadFileText(machine_ + "/drive_c/PROGRA~1/utility/win9x/TESSMAIN.EXE"), "tessmain\n");
  const ProcessRun run = RunProgramProcess(KVLAUNCH_PATH, machine_, dir_.path(), "form cancel\n",
                                           {"C:\\PROGRA~1\\KELVANE\\..\\utility\\win9x\\tessmain.exe",
                                            "C:\\PROGRA~1\\KELVANE\\KELVMAIN.EXE"});
  ExpectClean(run);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end && AProcessOf(machine_))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(AProcessOf(machine_)) << "the mapper has not ended";
  EXPECT_EQ(kvtest::ReadFileText(dir_ / "run.log"), "form frmMain \"Tesselor\" -> 2\n");
}

}  // namespace

}  // namespace batch_process_test
