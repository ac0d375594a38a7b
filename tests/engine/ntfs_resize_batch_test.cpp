// An NTFS partition resized and moved by a batch file, beside a FAT partition that holds a
// file: run by the batch executor while the system runs, and handed off to the boot-time
// program through the restart.  Afterwards sfdisk shows the size and place the batch asked
// for, ntfsresize, ntfsfix and fsck.fat take both volumes, and every file reads back whole.
#include <gtest/gtest.h>

#include <string>

#include "batch_machine.h"
#include "engine/batch/kvbatch_build.h"
#include "engine/batch/kvbatch_exec.h"
#include "ntfs_fixture.h"
#include "platform/restart.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_resize_batch_test {

namespace {

using kvtest::Quote;
using ntfstest::Sh;

class NtfsResizeBatch : public batchmachine::BatchMachine {
 protected:
  static constexpr uint32_t kNtfs = 4 * C;       // four cylinders, after the FAT data partition
  static constexpr uint32_t kNtfsCount = 4 * C;
  static constexpr uint32_t kNewStart = 5 * C;   // shrunk by a cylinder and moved up by one
  static constexpr uint32_t kNewCount = 3 * C;
  static inline const char* const kFiles[] = {"a.bin=300000:2", "b.txt=5000:3", "c.bin=1200000:4"};

  NtfsResizeBatch() : BatchMachine(/*dataFile=*/true) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BatchMachine::SetUp());
    // The disk grows to ten cylinders; the NTFS volume is made on its own and copied in.
    ASSERT_EQ(kvtest::Run("truncate -s " + std::to_string(uint64_t{10} * C * 512) + " " + Quote(image_)), 0);
    Sh("echo 'start=" + std::to_string(kNtfs) + ", size=" + std::to_string(kNtfsCount) +
       ", type=7' | sfdisk -q --append --no-reread --no-tell-kernel " + Quote(image_));
    const std::string volume = dir_ / "ntfs.vol", scratch = dir_ / "ntfs.img";
    std::string files;
    for (const char* f : kFiles) files += std::string(" --file ") + f;
    Sh("python3 " + Quote(ntfstest::kScript) + " make " + Quote(volume) + " 32 1024 --sectors " +
       std::to_string(kNtfsCount) + files);
    Sh("python3 " + Quote(ntfstest::kScript) + " wrap " + Quote(volume) + " " + Quote(scratch) + " " +
       std::to_string(kNtfs) + " 7");
    Sh("dd if=" + Quote(scratch) + " of=" + Quote(image_) + " bs=512 skip=" + std::to_string(kNtfs) +
       " seek=" + std::to_string(kNtfs) + " count=" + std::to_string(kNtfsCount) +
       " conv=notrunc status=none");
    std::string error;
    ASSERT_TRUE(platform::LoadMachine(machineDir_, machine_, error)) << error;
    platform::SetCurrentMachine(machine_);
  }

  // The batch: the NTFS partition shrinks by a cylinder and moves up by one.
  void WriteNtfsBatch() {
    StartEngine();
    KVBatchMgrBuild build;
    ASSERT_EQ(build.AddAdjust(Id(kNtfs), kNewStart, kNewCount), 1);
    ASSERT_EQ(build.AddDiskConfigChecks(), KV_OK);
    ASSERT_EQ(build.WriteBatchFile(kBatch), KV_OK);
    StopEngine();
  }

  void ExpectResizedAndMoved() {
    const std::string json = Sh("sfdisk -J " + Quote(image_));
    const size_t at = json.find("\"start\": " + std::to_string(kNewStart) + ",");
    ASSERT_NE(at, std::string::npos) << json;
    const std::string entry = json.substr(at, json.find('}', at) - at);
    EXPECT_NE(entry.find("\"size\": " + std::to_string(kNewCount) + ","), std::string::npos) << json;
    EXPECT_NE(entry.find("\"type\": \"7\""), std::string::npos) << json;
    const std::string part = dir_ / "after.vol";
    Sh("dd if=" + Quote(image_) + " of=" + Quote(part) + " bs=512 skip=" + std::to_string(kNewStart) +
       " count=" + std::to_string(kNewCount) + " status=none");
    Sh("ntfsresize --info -f " + Quote(part));
    Sh("ntfsfix -n " + Quote(part));
    for (const std::string f : kFiles) {
      SCOPED_TRACE(f);
      const size_t eq = f.find('='), colon = f.find(':');
      EXPECT_EQ(Sh("ntfscat -f " + Quote(part) + " " + f.substr(0, eq) + " | sha256sum"),
                Sh("python3 " + Quote(ntfstest::kScript) + " payload " + f.substr(eq + 1, colon - eq - 1) +
                   " " + f.substr(colon + 1) + " | sha256sum"));
    }
    EXPECT_EQ(Fsck(kSecond, 2 * C), "");
    const std::string copy = dir_ / "payload.back";
    Sh(std::string(batchmachine::kMtools) + "mcopy -n -i " + Quote(image_) + "@@" +
       std::to_string(uint64_t{kSecond} * 512) + " ::PAYLOAD.BIN " + Quote(copy));
    EXPECT_EQ(kvtest::Sha256(copy), kvtest::Sha256(dir_ / "payload"));
  }
};

TEST_F(NtfsResizeBatch, TheExecutorResizesAndMovesTheNtfsPartition) {
  ASSERT_NO_FATAL_FAILURE(WriteNtfsBatch());
  StartEngine();
  KVBatchMgrExec exec;
  ASSERT_EQ(exec.ReadBatchList(kBatch), KV_OK);
  EXPECT_EQ(exec.ExecuteList(), KV_OK);
  StopEngine();
  ExpectResizedAndMoved();
  EXPECT_EQ(kvtest::ReadFileText(Host("WINDOWS/SYSTEM/KV_QJ40.KVB")).rfind("BATCH_FILE_PROCESSED", 0), 0u);
}

TEST_F(NtfsResizeBatch, TheBootAfterTheRestartResizesAndMovesTheNtfsPartition) {
  ASSERT_NO_FATAL_FAILURE(WriteNtfsBatch());
  std::string out;
  EXPECT_EQ(kvtest::Run("KV_MACHINE= " + Quote(KVCTL_PATH) + " --machine " + Quote(dir_.path()) +
                            " reboot " + Quote(kBatch) + " BOOT.LOG 2>&1",
                        &out),
            platform::kRestartExitStatus)
      << out;
  ExpectResizedAndMoved();
  ExpectHandOffPutBack();
  EXPECT_EQ(kvtest::ReadFileText(Host("WINDOWS/SYSTEM/KV_QJ40.KVB")).rfind("BATCH_FILE_PROCESSED", 0), 0u);
}

}  // namespace

}  // namespace ntfs_resize_batch_test
