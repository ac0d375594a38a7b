// The batch executor on an image partitioned by sfdisk and formatted by mkfs.fat: a built
// batch runs through the engine API, and a changed disk or a failing operation stops it with
// the tag line that says why.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "batch_machine.h"
#include "engine/batch/kvbatch_build.h"
#include "engine/batch/kvbatch_exec.h"
#include "engine/kvapi.h"
#include "engine/kvlib2.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace batch_exec_test {

namespace {

using kvtest::Quote;

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t C = kHeads * kSpt;
constexpr uint32_t kFirst = kSpt;       // FAT16 "ONE", active
constexpr uint32_t kSecond = 2 * C;     // FAT16 "TWO"
constexpr uint32_t kThird = 4 * C;      // FAT16 "THREE"

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BatchExec : public batchmachine::BatchImageTest {
 protected:
  void SetUp() override {
    BatchImageTest::SetUp();
    ASSERT_EQ(kvtest::Run("truncate -s " + std::to_string(uint64_t{6} * C * 512) + " " + Quote(image_)), 0);
    const std::string table = "start=" + std::to_string(kFirst) + ", size=" +
                              std::to_string(2 * C - kFirst) + ", type=6, bootable\nstart=" +
                              std::to_string(kSecond) + ", size=" + std::to_string(2 * C) +
                              ", type=6\nstart=" + std::to_string(kThird) + ", size=" +
                              std::to_string(2 * C) + ", type=6\n";
    ASSERT_EQ(kvtest::Run("printf '" + table + "' | sfdisk -q " + Quote(image_) + " >/dev/null 2>&1"), 0);
    Format(kFirst, 2 * C - kFirst, "ONE");
    Format(kSecond, 2 * C, "TWO");
    Format(kThird, 2 * C, "THREE");
  }

  void Format(uint32_t start, uint32_t count, const std::string& label) {
    batchmachine::FormatFat16(image_, dir_ / ("p" + std::to_string(start)), start, count, label);
  }

  KVPARTITION* At(uint32_t start) {
    for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == start && p->fsClass != FS_FREE) return p;
    return nullptr;
  }
  UniqueIDParams Id(uint32_t start) { return BatchIdentityOf(0, At(start)); }

  KVRET Apply() {
    KVBatchMgrExec exec;
    KVRET ret = exec.ReadBatchList(batch_.c_str());
    return ret == KV_OK ? exec.ExecuteList() : ret;
  }
  std::string Sfdisk() { return batchmachine::Sfdisk(image_); }
  std::string Mlabel(uint32_t start) { return batchmachine::Mlabel(image_, start); }
  std::string FirstLine() {
    const std::string text = ReadHost(batch_);
    return text.substr(0, text.find("\r\n"));
  }
};

TEST_F(BatchExec, LabelHideSetActiveAndDeleteRunAndTagTheFile) {
  // No partition is active: the first disk's active partition, which the machine starts from,
  // is never hidden.
  ASSERT_EQ(kvtest::Run("sfdisk -q --activate " + Quote(image_) + " - >/dev/null 2>&1"), 0);
  Start();
  KVBatchMgrBuild build;
  // C: holds the running system and cannot be locked; the third goes.
  build.AddDelete(Id(kThird));
  build.AddSetVolLabel(Id(kSecond), "NEW ONE");
  build.AddHide(Id(kFirst));
  build.AddSetActive(Id(kSecond));
  Write(build);
  const std::string before = ReadHost(batch_);
  EXPECT_EQ(Apply(), KV_OK);
  Stop();
  EXPECT_EQ(ReadHost(batch_), "BATCH_FILE_PROCESSED \r\n" + before);
  const std::string table = Sfdisk();
  EXPECT_EQ(table.find("start=" + std::to_string(kThird) + ","), std::string::npos) << table;
  EXPECT_NE(table.find("size=       32067, type=16\n"), std::string::npos) << table;
  EXPECT_NE(table.find("size=       32130, type=6, bootable"), std::string::npos) << table;
  EXPECT_NE(Mlabel(kSecond).find("NEW ONE"), std::string::npos);
  std::string fsck;
  const std::string part = dir_ / "check";
  kvtest::Run("dd if=" + Quote(image_) + " of=" + Quote(part) + " bs=512 skip=" + std::to_string(kSecond) +
      " count=" + std::to_string(2 * C) + " status=none");
  EXPECT_EQ(kvtest::Run("fsck.fat -n " + Quote(part) + " 2>&1", &fsck), 0) << fsck;

  Start();   // a processed file never runs again
  EXPECT_EQ(Apply(), ERR_BATCH_PROCESSED);
}

TEST_F(BatchExec, ATableChangedAfterWritingStopsEverythingWithTheSnapshotError) {
  Start();
  KVBatchMgrBuild build;
  build.AddDelete(Id(kFirst));
  Write(build);
  Stop();
  ASSERT_EQ(kvtest::Run("printf 'start=" + std::to_string(kSecond) + ", size=" + std::to_string(C) +
                ", type=6\n' | sfdisk -q -N 2 " + Quote(image_) + " >/dev/null 2>&1"), 0);
  const std::string table = Sfdisk();
  const std::string image = kvtest::Sha256(image_);
  Start();
  EXPECT_EQ(Apply(), ERR_BATCH_CONFIG_CHANGED);
  Stop();
  EXPECT_EQ(FirstLine(), "BATCH_FILE_PROCESSED Error 625 reading the batch file.");
  EXPECT_EQ(Sfdisk(), table);
  EXPECT_EQ(kvtest::Sha256(image_), image);   // not a byte of the disk changed
}

TEST_F(BatchExec, AFailingOperationStopsTheListAndNamesItsNumber) {
  Start();
  KVBatchMgrBuild build;
  build.AddSetVolLabel(Id(kSecond), "FIRST");
  UniqueIDParams gone = Id(kSecond);
  gone.OParClas = BATCH_CLASS_LOGICAL;   // there is no logical partition
  build.AddDelete(gone);
  build.AddSetVolLabel(Id(kSecond), "THIRD");
  Write(build);
  EXPECT_EQ(Apply(), ERR_BATCH_NO_PARTITION);
  Stop();
  EXPECT_EQ(FirstLine(), "BATCH_FILE_PROCESSED Error 631 executing operation 2 of 3");
  EXPECT_NE(Mlabel(kSecond).find("FIRST"), std::string::npos);   // the third never ran
}

TEST_F(BatchExec, TableChangesAfterAFailingOperationNeverHappen) {
  Start();
  KVBatchMgrBuild build;
  build.AddHide(Id(kThird));
  UniqueIDParams moved = Id(kSecond);
  moved.OEnd += C;   // the model saw it one cylinder longer
  build.AddSetVolLabel(moved, "NEVER");
  build.AddDelete(Id(kSecond));
  build.AddSetActive(Id(kSecond));
  Write(build);
  const std::string table = Sfdisk();
  EXPECT_EQ(Apply(), ERR_BATCH_PARTITION_DIFFERS);
  Stop();
  EXPECT_EQ(FirstLine(), "BATCH_FILE_PROCESSED Error 632 executing operation 2 of 4");
  // Only the hide before it took effect: the second is still there and the first is active.
  std::string hidden = table;
  const std::string third = "size=       32130, type=6\n";
  ASSERT_EQ(hidden.rfind(third), hidden.size() - third.size()) << table;
  hidden.replace(hidden.size() - third.size(), third.size(), "size=       32130, type=16\n");
  EXPECT_EQ(Sfdisk(), hidden);
  EXPECT_NE(Mlabel(kSecond).find("TWO"), std::string::npos);
}

// A batch written before a power loss may still hold an operation on the partition the
// interrupted operation left under the marker type: the engine refuses it before it writes, and
// the batch stops there with the line that says why.
TEST_F(BatchExec, AnOperationOnAMarkedPartitionIsRefusedAndStopsTheListWithNothingWritten) {
  ASSERT_EQ(kvtest::Run("sfdisk -q --part-type " + Quote(image_) + " 2 3c >/dev/null 2>&1"), 0);
  Start();
  KVBatchMgrBuild build;
  build.AddDelete(Id(kSecond));
  build.AddSetVolLabel(Id(kThird), "NEVER");
  Write(build);
  Stop();
  const std::string image = kvtest::Sha256(image_);
  Start();
  EXPECT_EQ(Apply(), ERR_PARTITION_MARKED);
  Stop();
  EXPECT_EQ(FirstLine(), "BATCH_FILE_PROCESSED Error " + std::to_string(ERR_PARTITION_MARKED) +
                             " executing operation 1 of 2");
  EXPECT_EQ(kvtest::Sha256(image_), image);
}

}  // namespace

}  // namespace batch_exec_test
