// The restart path: a batch handed off to the boot-time program for a partition that cannot
// be locked while Windows runs is run when the machine starts again, the hand-off files are
// put back and the run-once entries are started.  The machine is a folder with machine.ini,
// a disk image partitioned by sfdisk and formatted by mkfs.fat, and a registry.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/batch/kvbatch_build.h"
#include "engine/batch/kvbatch_exec.h"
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

class BatchBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClockOverride(1797062598);
    machineDir_ = dir_.path();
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
    // A file of the data partition that the operations must leave whole.
    ASSERT_EQ(kvtest::Run("head -c 300000 /dev/urandom > " + Quote(dir_ / "payload")), 0);
    ASSERT_EQ(kvtest::Run(std::string(kMtools) + "mcopy -i " + Quote(image_) + "@@" +
                          std::to_string(uint64_t{kSecond} * 512) + " " + Quote(dir_ / "payload") +
                          " ::PAYLOAD.BIN"), 0);

    std::string error;
    ASSERT_TRUE(platform::LoadMachine(machineDir_, machine_, error)) << error;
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

  // The batch: a new label for the data partition, then the Windows partition goes.  The
  // second cannot be locked while Windows runs.
  void WriteBatch() {
    KVBatchMgrBuild build;
    ASSERT_EQ(build.AddSetVolLabel(Id(kSecond), "BOOTED"), 1);
    ASSERT_EQ(build.AddDelete(Id(kFirst)), 1);
    ASSERT_EQ(build.AddDiskConfigChecks(), KV_OK);
    ASSERT_EQ(build.WriteBatchFile(kBatch), KV_OK);
  }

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

    platform::HKEY key = 0;
    ASSERT_EQ(platform::RegCreateKeyExA(platform::HKEY_LOCAL_MACHINE, KV_RUN_ONCE_KEY,
                                        platform::kKeyAllAccess, &key, nullptr), 0u);
    SetString(key, "Letters", kLetters);
    SetString(key, "Missing", kMissing);
    platform::RegCloseKey(key);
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
  std::string Fsck(uint32_t start, uint32_t count) {
    const std::string part = dir_ / "check";
    kvtest::Run("dd if=" + Quote(image_) + " of=" + Quote(part) + " bs=512 skip=" +
                std::to_string(start) + " count=" + std::to_string(count) + " status=none");
    std::string out;
    int status = kvtest::Run("fsck.fat -n " + Quote(part) + " 2>&1", &out);
    return status == 0 ? "" : out;
  }
  // The operations ran: the Windows partition is gone, the data partition is relabelled,
  // sound and still holds its file, and the batch file begins with the success tag.
  void ExpectBatchApplied() {
    const std::string table = Sfdisk();
    EXPECT_EQ(table.find(" " + std::to_string(kFirst) + ", size="), std::string::npos) << table;
    EXPECT_NE(table.find(" " + std::to_string(kSecond) + ", size="), std::string::npos) << table;
    EXPECT_NE(Mlabel(kSecond).find("BOOTED"), std::string::npos) << Mlabel(kSecond);
    EXPECT_EQ(Fsck(kSecond, 2 * C), "");
    const std::string copy = dir_ / "payload.back";
    EXPECT_EQ(kvtest::Run(std::string(kMtools) + "mcopy -n -i " + Quote(image_) + "@@" +
                          std::to_string(uint64_t{kSecond} * 512) + " ::PAYLOAD.BIN " + Quote(copy)), 0);
    EXPECT_EQ(ReadFileText(copy), ReadFileText(dir_ / "payload"));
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
  // The record holds the launch of the run-once entry that exists and nothing else; both
  // values are gone.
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
  std::string machineDir_, image_, batchBefore_;
  platform::Machine machine_;
  std::vector<int> ends_;
  bool running_ = false;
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
