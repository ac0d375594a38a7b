// Each operation of a batch sees the disks as the operations before it left them: a FAT
// volume shrunk by one line makes the room that the next line moves its neighbour into.  On
// an image partitioned by sfdisk and formatted by mkfs.fat, files written by mcopy; checked
// with sfdisk -d, sfdisk --verify, fsck.fat -n and the hashes of the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "batch_machine.h"
#include "engine/batch/kvbatch_build.h"
#include "engine/batch/kvbatch_exec.h"
#include "engine/kvlib2.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "sfdisk_image.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace batch_sequence_test {

namespace {

using kvtest::Quote;
using sfdiskimage::N;

constexpr uint32_t C = 255 * 63;
constexpr uint32_t kFirst = 63, kFirstCount = 6 * C - 63;   // shrunk to [63, 2C)
constexpr uint32_t kShrunkCount = 2 * C - 63;
constexpr uint32_t kSecond = 6 * C, kSecondCount = 2 * C;   // moved down to [2C, 4C)
constexpr uint32_t kMovedTo = 2 * C;
constexpr const char* kMtools = "MTOOLS_SKIP_CHECK=1 ";

class BatchSequence : public batchmachine::BatchImageTest {
 protected:
  // FIRST [63, 6C) and SECOND [6C, 8C), FAT16 volumes made by mkfs.fat with a file each.
  void MakeDisk() {
  sfdiskimage::Make(image_, 10 * C,
                    "start=" + N(kFirst) + ", size=" + N(kFirstCount) + ", type=6\nstart=" +
                        N(kSecond) + ", size=" + N(kSecondCount) + ", type=6\n");
  for (auto [start, count, label] : {std::tuple{kFirst, kFirstCount, "FIRST"},
                                     std::tuple{kSecond, kSecondCount, "SECOND"}}) {
    sfdiskimage::MustRun("mkfs.fat -F 16 -n " + std::string(label) + " -h " + N(start) +
                         " --offset=" + N(start) + " " + Quote(image_) + " " + N(count / 2));
    sfdiskimage::MustRun("mkdir -p " + Quote(dir_ / "src") + " && head -c 200000 /dev/urandom > " +
                         Quote(dir_ / "src/DATA.BIN") + " && " + kMtools + "mcopy -o -i " +
                         Quote(image_ + "@@" + N(uint64_t{start} * 512)) + " " +
                         Quote(dir_ / "src/DATA.BIN") + " ::DATA.BIN");
  }
  }

  // The table as sfdisk reads it, both volumes clean and their files as they were.
  void ExpectShrunkAndMoved(const std::string& firstFiles, const std::string& secondFiles) {
    EXPECT_EQ(sfdiskimage::Partitions(image_),
              (std::vector<std::string>{N(kFirst) + "," + N(kShrunkCount) + ",4",
                                        N(kMovedTo) + "," + N(kSecondCount) + ",6"}));
    EXPECT_TRUE(sfdiskimage::Verified(image_));
    EXPECT_TRUE(sfdiskimage::FatClean(image_, kFirst, kShrunkCount, dir_ / "volume.img"));
    EXPECT_TRUE(sfdiskimage::FatClean(image_, kMovedTo, kSecondCount, dir_ / "volume.img"));
    EXPECT_EQ(Files(kFirst), firstFiles);
    EXPECT_EQ(Files(kMovedTo), secondFiles);
  }

  void TearDown() override {
    BatchImageTest::TearDown();
    platform::SetWindowsRunning(true);
  }
  std::string Files(uint32_t start) {
    const std::string out = dir_ / ("files" + N(start));
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    if (!std::filesystem::create_directory(out, ec)) {
      ADD_FAILURE() << out << ": " << ec.message();
      return "";
    }
    // What mcopy says, then "hash  ./path" lines by path.
    std::string text;
    if (kvtest::Run(std::string(kMtools) + "mcopy -s -n -i " +
                        Quote(image_ + "@@" + N(uint64_t{start} * 512)) + " '::*' " + Quote(out) +
                        " 2>&1",
                    &text) != 0)
      return text;
    return text + kvtest::TreeSha256sums(out, true);
  }
};

TEST_F(BatchSequence, AMoveIntoTheRoomAShrinkMadeRuns) {
  MakeDisk();
  const std::string firstFiles = Files(kFirst), secondFiles = Files(kSecond);

  // The batch runs at the restart, before Windows holds its drive.
  platform::SetWindowsRunning(false);
  Start();
  KVBatchMgrBuild build;
  UniqueIDParams first = BatchIdentityOf(0, kvtest::PartitionRecordAt(0, kFirst));
  UniqueIDParams second = BatchIdentityOf(0, kvtest::PartitionRecordAt(0, kSecond));
  ASSERT_EQ(build.AddFATAdjust(first, kFirst, kShrunkCount, 2048, BATCH_FAT16, 0), 1);
  ASSERT_EQ(build.AddAdjust(second, kMovedTo, kSecondCount), 1);
  ASSERT_NO_FATAL_FAILURE(Write(build));

  KVBatchMgrExec exec;
  ASSERT_EQ(exec.ReadBatchList(batch_.c_str()), KV_OK);
  EXPECT_EQ(exec.ExecuteList(), KV_OK);
  Stop();

  ExpectShrunkAndMoved(firstFiles, secondFiles);
}

// The same two steps through the API, one after the other in one session.
TEST_F(BatchSequence, AMoveThroughTheApiFindsTheRoomAResizeMade) {
  MakeDisk();
  const std::string firstFiles = Files(kFirst), secondFiles = Files(kSecond);
  platform::SetWindowsRunning(false);
  Start();
  KVPARTITION* first = kvtest::PartitionRecordAt(0, kFirst);
  PARTITION_LIMITS* raw = nullptr;
  ASSERT_EQ(enGetResizeLimits(first, &raw, 0), KV_OK);
  std::unique_ptr<PARTITION_LIMITS> limits(raw);
  limits->SetNewStartSize(kFirst, kShrunkCount);
  auto* fat = dynamic_cast<FAT_LIMITS*>(limits.get());
  ASSERT_NE(fat, nullptr);
  fat->SetNewFatParams(2048, BATCH_FAT16, 0);
  ASSERT_EQ(enResize(first, limits.get(), 0), KV_OK);
  EXPECT_EQ(enMove(kvtest::PartitionRecordAt(0, kSecond), kMovedTo, 0), KV_OK);
  Stop();
  ExpectShrunkAndMoved(firstFiles, secondFiles);
}

}  // namespace

}  // namespace batch_sequence_test
