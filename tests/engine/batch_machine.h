// Disks for the batch tests, partitioned by sfdisk and formatted by mkfs.fat (255 heads, 63
// sectors per track, as sfdisk assumes for an image file):
// - BatchImageTest: the engine on one disk image, for batches built and run in the test;
// - BatchMachine: a machine folder with machine.ini, C: as a host folder holding Config.sys
//   and Autoexec.bat, a disk with the Windows partition and a data partition, and a
//   registry, for batches handed off to the boot-time program.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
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
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/restart.h"
#include "platform/winfile.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"

namespace batchmachine {

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr const char* kMtools = "MTOOLS_SKIP_CHECK=1 ";
constexpr int64_t kClock = 1797062598;   // the clock the tests run at

// The partition lines of `sfdisk -d`.
inline std::string Sfdisk(const std::string& image) {
  std::string out;
  kvtest::Run("sfdisk -d " + kvtest::Quote(image) + " 2>/dev/null | grep start=", &out);
  return out;
}

// What `mlabel -s` says of the FAT volume that begins at sector `start`.
inline std::string Mlabel(const std::string& image, uint32_t start) {
  std::string out;
  kvtest::Run(std::string(kMtools) + "mlabel -s -i " + kvtest::Quote(image) + "@@" +
                  std::to_string(uint64_t{start} * 512) + " :: 2>&1",
              &out);
  return out;
}

// A FAT16 volume of `count` sectors made by mkfs.fat in the file `scratch` and written into
// the image from sector `start`.
inline void FormatFat16(const std::string& image, const std::string& scratch, uint32_t start,
                        uint32_t count, const std::string& label) {
  using kvtest::Quote;
  ASSERT_EQ(kvtest::Run("rm -f " + Quote(scratch) + " && mkfs.fat -F 16 -n " + label + " -h " +
                        std::to_string(start) + " -C " + Quote(scratch) + " " +
                        std::to_string(count / 2) + " >/dev/null 2>&1"), 0);
  ASSERT_EQ(kvtest::Run("dd if=" + Quote(scratch) + " of=" + Quote(image) + " bs=512 seek=" +
                        std::to_string(start) + " conv=notrunc status=none"), 0);
}

// The engine on the disk image `image_`, started by Start and stopped by Stop; the batch
// file is `batch_`.
class BatchImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClockOverride(kClock);
    image_ = dir_ / "disk.img";
    batch_ = dir_ / "KV_QJ40.KVB";
  }
  void TearDown() override {
    Stop();
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
    platform::SetClockOverride(std::nullopt);
  }

  void Start() {
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
    std::string error;
    auto backend = platform::OpenImageFile(image_, false, error);
    ASSERT_NE(backend, nullptr) << error;
    session_ = std::make_unique<kvtest::EngineSession>(kvtest::OneDisk(
        std::make_unique<platform::Disk>(std::move(backend), platform::DiskGeometry{0, kHeads, kSpt})));
    ASSERT_EQ(session_->startResult(), KV_OK);
  }
  void Stop() { session_.reset(); }

  // Snapshot and write, as the program does when the user applies the changes.
  void Write(KVBatchMgrBuild& build) {
    ASSERT_EQ(build.AddDiskConfigChecks(), KV_OK);
    ASSERT_EQ(build.WriteBatchFile(batch_.c_str()), KV_OK);
  }

  kvtest::TempDir dir_;
  std::string image_, batch_;
  std::unique_ptr<kvtest::EngineSession> session_;
};

// The machine folder `dir_`, loaded as the current machine; the program's end is recorded in
// `ends_` instead of ending the test.  With `dataFile`, the data partition holds a file of
// random bytes (host copy `dir_/payload`) that the operations must leave whole.
class BatchMachine : public ::testing::Test {
 protected:
  static constexpr uint32_t C = kHeads * kSpt;
  static constexpr uint32_t kFirst = kSpt;       // FAT16 "WINDOWS", active: the Windows drive C:
  static constexpr uint32_t kSecond = 2 * C;     // FAT16 "DATA"
  static constexpr const char* kBatch = "C:\\WINDOWS\\SYSTEM\\KV_QJ40.KVB";
  static constexpr const char* kLetters = "C:\\PROGRA~1\\KELVANE\\QJ40LET.EXE /RUN";
  static constexpr const char* kMissing = "C:\\NOWHERE\\GONE.EXE";
  static inline const std::string kConfig = "DEVICE=C:\\WINDOWS\\HIMEM.SYS\r\nFILES=40\r\n";
  static inline const std::string kAutoexec = "@ECHO OFF\r\nPATH C:\\WINDOWS;C:\\WINDOWS\\COMMAND\r\n\x1A";

  explicit BatchMachine(bool dataFile) : dataFile_(dataFile) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    using kvtest::Quote;
    using kvtest::WriteFileText;
    platform::SetClockOverride(kClock);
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
    if (dataFile_) {
      ASSERT_EQ(kvtest::Run("head -c 300000 /dev/urandom > " + Quote(dir_ / "payload")), 0);
      ASSERT_EQ(kvtest::Run(std::string(kMtools) + "mcopy -i " + Quote(image_) + "@@" +
                            std::to_string(uint64_t{kSecond} * 512) + " " + Quote(dir_ / "payload") +
                            " ::PAYLOAD.BIN"), 0);
    }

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
    FormatFat16(image_, dir_ / "part", start, count, label);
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

  // The run-once entries the program leaves for the next start: one that exists, one that
  // does not.
  void SetRunOnceEntries() {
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
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "drive_c")) {
      std::string name = entry.path().filename().string();
      if (name != platform::kAttributeStoreName) names.insert(name);
    }
    return names;
  }
  std::string Sfdisk() { return batchmachine::Sfdisk(image_); }
  std::string Mlabel(uint32_t start) { return batchmachine::Mlabel(image_, start); }
  // fsck.fat -n of a partition: empty when it exits 0, else what it printed.
  std::string Fsck(uint32_t start, uint32_t count) {
    const std::string part = dir_ / "check";
    kvtest::CopySectors(image_, start, count, part, 0, true);
    std::string out;
    int status = kvtest::Run("fsck.fat -n " + kvtest::Quote(part) + " 2>&1", &out);
    return status == 0 ? "" : out;
  }

  // The operations ran: the Windows partition is gone, the data partition is relabelled (and
  // with the data file, sound and still holding it), and the batch file begins with the
  // success tag.
  void ExpectBatchApplied() {
    using kvtest::Quote;
    using kvtest::ReadFileText;
    const std::string table = Sfdisk();
    EXPECT_EQ(table.find(" " + std::to_string(kFirst) + ", size="), std::string::npos) << table;
    EXPECT_NE(table.find(" " + std::to_string(kSecond) + ", size="), std::string::npos) << table;
    EXPECT_NE(Mlabel(kSecond).find("BOOTED"), std::string::npos) << Mlabel(kSecond);
    if (dataFile_) {
      EXPECT_EQ(Fsck(kSecond, 2 * C), "");
      const std::string copy = dir_ / "payload.back";
      EXPECT_EQ(kvtest::Run(std::string(kMtools) + "mcopy -n -i " + Quote(image_) + "@@" +
                            std::to_string(uint64_t{kSecond} * 512) + " ::PAYLOAD.BIN " + Quote(copy)), 0);
      EXPECT_EQ(ReadFileText(copy), ReadFileText(dir_ / "payload"));
    }
    EXPECT_EQ(ReadFileText(Host("WINDOWS/SYSTEM/KV_QJ40.KVB")), "BATCH_FILE_PROCESSED \r\n" + batchBefore_);
  }
  // The hand-off is undone: the configuration files are back byte for byte, nothing else is
  // left in C:\ and the parameter file is gone.
  void ExpectHandOffPutBack() {
    using kvtest::ReadFileText;
    EXPECT_EQ(ReadFileText(Host("Config.sys")), kConfig);
    EXPECT_EQ(ReadFileText(Host("Autoexec.bat")), kAutoexec);
    EXPECT_EQ(DriveCEntries(), (std::set<std::string>{"Autoexec.bat", "Config.sys", "PROGRA~1", "WINDOWS"}));
    EXPECT_FALSE(std::filesystem::exists(Host("PROGRA~1/KELVANE/kvBat.kvb")));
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

 private:
  bool dataFile_;
};

}  // namespace batchmachine
