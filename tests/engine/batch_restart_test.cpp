// The restart boots the machine by itself: a program that asks for a restart through the
// engine's own restart path ends with the restart status, and by then the machine has booted
// again in a new process (platform/restart.h, engine/batch/kvboot.h): the batch handed off to
// the boot-time program has run, the hand-off files are back and the run-once entries are
// started, without `kvctl boot`.  The machine is a folder with machine.ini, a disk image
// partitioned by sfdisk and formatted by mkfs.fat, and a registry; the program is kvctl.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/batch/kvbatch_build.h"
#include "engine/batch/kvboot.h"
#include "engine/kvapi.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvreboot.h"
#include "platform/clock.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/restart.h"
#include "platform/winfile.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using kvtest::Quote;
using kvtest::ReadFileText;
using kvtest::WriteFileText;

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t C = kHeads * kSpt;
constexpr uint32_t kFirst = kSpt;       // FAT16 "WINDOWS", active: the Windows drive C:
constexpr uint32_t kSecond = 2 * C;     // FAT16 "DATA"
constexpr const char* kMtools = "MTOOLS_SKIP_CHECK=1 ";
constexpr const char* kBatch = "C:\\WINDOWS\\SYSTEM\\KV_QJ40.KVB";
constexpr const char* kLetters = "C:\\PROGRA~1\\KELVANE\\QJ40LET.EXE /RUN";
constexpr const char* kMissing = "C:\\NOWHERE\\GONE.EXE";
const std::string kConfig = "DEVICE=C:\\WINDOWS\\HIMEM.SYS\r\nFILES=40\r\n";
const std::string kAutoexec = "@ECHO OFF\r\nPATH C:\\WINDOWS;C:\\WINDOWS\\COMMAND\r\n\x1A";

class BatchRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClockOverride(1797062598);
    image_ = dir_ / "disks/disk0.img";
    fs::create_directories(dir_ / "disks");
    fs::create_directories(dir_ / "drive_c/WINDOWS/SYSTEM");
    fs::create_directories(dir_ / "drive_c/PROGRA~1/KELVANE");
    WriteFileText(dir_ / "drive_c/Config.sys", kConfig);
    WriteFileText(dir_ / "drive_c/Autoexec.bat", kAutoexec);
    WriteFileText(dir_ / "drive_c/PROGRA~1/KELVANE/QJ40LET.EXE", "MZ");
    WriteFileText(dir_ / "machine.ini",
                  "[machine]\nwindows = 98\n[disk0]\npath = disks/disk0.img\n[drives]\nC = drive_c\n");

    ASSERT_EQ(kvtest::Run("truncate -s " + std::to_string(uint64_t{4} * C * 512) + " " + Quote(image_)), 0);
    const std::string table = "start=" + std::to_string(kFirst) + ", size=" +
                              std::to_string(2 * C - kFirst) + ", type=6, bootable\nstart=" +
                              std::to_string(kSecond) + ", size=" + std::to_string(2 * C) + ", type=6\n";
    ASSERT_EQ(kvtest::Run("printf '" + table + "' | sfdisk -q " + Quote(image_) + " >/dev/null 2>&1"), 0);
    Format(kFirst, 2 * C - kFirst, "WINDOWS");
    Format(kSecond, 2 * C, "DATA");

    std::string error;
    ASSERT_TRUE(platform::LoadMachine(dir_.path(), machine_, error)) << error;
    platform::SetCurrentMachine(machine_);
    platform::SetProgramEndHook([this](int status) { ends_.push_back(status); });
  }
  void TearDown() override {
    StopEngine();
    platform::SetProgramEndHook({});
    platform::SetWindowsRunning(true);
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
    platform::SetCurrentMachine(platform::Machine{});
    platform::SetClockOverride(std::nullopt);
    kvSetRebooting(false);
  }

  void Format(uint32_t start, uint32_t count, const std::string& label) {
    const std::string part = dir_ / "part";
    ASSERT_EQ(kvtest::Run("rm -f " + Quote(part) + " && mkfs.fat -F 16 -n " + label + " -h " +
                  std::to_string(start) + " -C " + Quote(part) + " " + std::to_string(count / 2) +
                  " >/dev/null 2>&1"), 0);
    ASSERT_EQ(kvtest::Run("dd if=" + Quote(part) + " of=" + Quote(image_) + " bs=512 seek=" +
                  std::to_string(start) + " conv=notrunc status=none"), 0);
  }

  void StartEngine() {
    std::string error;
    ASSERT_TRUE(platform::DiskDriver::Instance().LoadMachineDisks(machine_, error)) << error;
    uint32_t status = 0;
    ASSERT_EQ(enStartEngine(ARGS_SPLIT_REQUESTED, "kvtest", 0, nullptr, &status), KV_OK);
    running_ = true;
  }
  void StopEngine() {
    if (!running_) return;
    running_ = false;
    enStopEngine();
    platform::DiskDriver::Instance().Clear();
  }

  UniqueIDParams Id(uint32_t start) {
    for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == start && p->fsClass != FS_FREE) return BatchIdentityOf(0, p);
    ADD_FAILURE() << "no partition at " << start;
    return {};
  }

  // The batch, written with Windows running: a new label for the data partition, then the
  // Windows partition goes, which cannot be locked while Windows runs.  The run-once entries
  // are those the program leaves for the next start.
  void WriteBatchAndRunOnce() {
    StartEngine();
    KVBatchMgrBuild build;
    ASSERT_EQ(build.AddSetVolLabel(Id(kSecond), "BOOTED"), 1);
    ASSERT_EQ(build.AddDelete(Id(kFirst)), 1);
    ASSERT_EQ(build.AddDiskConfigChecks(), KV_OK);
    ASSERT_EQ(build.WriteBatchFile(kBatch), KV_OK);
    StopEngine();
    batchBefore_ = ReadFileText(Host("WINDOWS/SYSTEM/KV_QJ40.KVB"));

    platform::HKEY key = 0;
    ASSERT_EQ(platform::RegCreateKeyExA(platform::HKEY_LOCAL_MACHINE, KV_RUN_ONCE_KEY,
                                        platform::kKeyAllAccess, &key, nullptr), 0u);
    SetString(key, "Letters", kLetters);
    SetString(key, "Missing", kMissing);
    platform::RegCloseKey(key);
  }
  // The hand-off made here, under the test's hook: the restart it asks for ends nothing.
  void HandOffHere() {
    StartEngine();
    ASSERT_EQ(kvBootAndProcessBatch(kBatch, "BOOT.LOG"), KV_OK);
    StopEngine();
    ASSERT_EQ(ends_, std::vector<int>{platform::kRestartExitStatus});
    ExpectHandOffInPlace();
  }
  static void SetString(platform::HKEY key, const char* name, const char* text) {
    ASSERT_EQ(platform::RegSetValueExA(key, name, platform::REG_SZ,
                                       reinterpret_cast<const uint8_t*>(text),
                                       static_cast<uint32_t>(std::strlen(text) + 1)), 0u);
  }
  uint32_t RunOnceValueCount() {
    platform::HKEY key = 0;
    if (platform::RegOpenKeyExA(platform::HKEY_LOCAL_MACHINE, KV_RUN_ONCE_KEY, 0,
                                platform::kKeyRead, &key) != 0) return 0;
    uint32_t values = 0;
    platform::RegQueryInfoKeyA(key, nullptr, nullptr, &values, nullptr, nullptr);
    platform::RegCloseKey(key);
    return values;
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

  std::string Host(const std::string& relative) { return dir_ / ("drive_c/" + relative); }
  std::set<std::string> DriveCEntries() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "drive_c")) {
      std::string name = entry.path().filename().string();
      if (name != platform::kAttributeStoreName) names.insert(name);
    }
    return names;
  }
  std::string Sfdisk() {
    std::string out;
    kvtest::Run("sfdisk -d " + Quote(image_) + " 2>/dev/null | grep start=", &out);
    return out;
  }
  std::string Mlabel(uint32_t start) {
    std::string out;
    kvtest::Run(std::string(kMtools) + "mlabel -s -i " + Quote(image_) + "@@" +
                    std::to_string(uint64_t{start} * 512) + " :: 2>&1", &out);
    return out;
  }

  void ExpectHandOffInPlace() {
    EXPECT_TRUE(fs::exists(Host("PROGRA~1/KELVANE/kvBat.kvb")));
    EXPECT_TRUE(fs::exists(Host("Config.wos")));
    EXPECT_TRUE(fs::exists(Host("Autoexec.wos")));
    EXPECT_NE(ReadFileText(Host("Config.sys")), kConfig);
  }
  // The operations ran: the Windows partition is gone, the data partition is relabelled, and
  // the batch file begins with the success tag.
  void ExpectBatchApplied() {
    const std::string table = Sfdisk();
    EXPECT_EQ(table.find(" " + std::to_string(kFirst) + ", size="), std::string::npos) << table;
    EXPECT_NE(table.find(" " + std::to_string(kSecond) + ", size="), std::string::npos) << table;
    EXPECT_NE(Mlabel(kSecond).find("BOOTED"), std::string::npos) << Mlabel(kSecond);
    EXPECT_EQ(ReadFileText(Host("WINDOWS/SYSTEM/KV_QJ40.KVB")), "BATCH_FILE_PROCESSED \r\n" + batchBefore_);
  }
  // The hand-off is undone: the configuration files are back byte for byte, nothing else is
  // left in C:\ and the parameter file is gone.
  void ExpectHandOffPutBack() {
    EXPECT_EQ(ReadFileText(Host("Config.sys")), kConfig);
    EXPECT_EQ(ReadFileText(Host("Autoexec.bat")), kAutoexec);
    EXPECT_EQ(DriveCEntries(), (std::set<std::string>{"Autoexec.bat", "Config.sys", "PROGRA~1", "WINDOWS"}));
    EXPECT_FALSE(fs::exists(Host("PROGRA~1/KELVANE/kvBat.kvb")));
  }
  // The restart requests are consumed; the record holds the launch of the run-once entry
  // that exists and nothing else; both values are gone.
  void ExpectRunOnceStarted() {
    std::vector<platform::RecordedRequest> requests;
    std::string error;
    ASSERT_TRUE(platform::ReadRecordedRequests(requests, error)) << error;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, "launch");
    EXPECT_EQ(requests[0].program, "C:\\PROGRA~1\\KELVANE\\QJ40LET.EXE");
    EXPECT_EQ(requests[0].commandLine, kLetters);
    EXPECT_EQ(RunOnceValueCount(), 0u);
  }

  kvtest::TempDir dir_;
  std::string image_, batchBefore_;
  platform::Machine machine_;
  std::vector<int> ends_;
  bool running_ = false;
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

  // The outcome, in the debug output and at the end of the program's debug log.
  const std::string outcome =
      "Boot after restart: the MS-DOS stage ran C:\\WINDOWS\\SYSTEM\\KV_QJ40.KVB (code 0), 2 "
      "files put back; 1 of 2 run-once entries started";
  EXPECT_NE(err.find(outcome), std::string::npos) << err;
  EXPECT_NE(err.find("\nRestart: the boot in process "), std::string::npos) << err;
  const size_t ended = err.rfind("\nRestart: the boot in process ");
  ASSERT_NE(ended, std::string::npos);
  EXPECT_NE(err.find(" ended with status 0\n", ended), std::string::npos) << err.substr(ended);
  EXPECT_LT(err.find(outcome), ended) << "the program reports once the boot has ended";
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
