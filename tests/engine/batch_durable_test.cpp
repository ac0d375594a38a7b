// The files a restart depends on are written as the engine writes its tables: the batch file,
// the hand-off to the boot-time program (kvBat.kvb, Config.sys, Autoexec.bat) and a BOOT.INI the
// system reaches are each replaced whole by a new file, flushed to stable storage, renamed over
// the old one, and their folder flushed, so that a power loss leaves each old or new.  The
// machine is a folder with machine.ini and C: bound to a host folder, a disk image partitioned
// by sfdisk and formatted by mkfs.fat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch_machine.h"
#include "engine/batch/kvbatch_format.h"
#include "engine/kvapi.h"
#include "engine/kvreboot.h"
#include "platform/file_replace.h"
#include "platform/winfile.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace batch_durable_test {

namespace {

namespace fs = std::filesystem;
using kvtest::ReadFileText;
using kvtest::WriteFileText;

// What a file held when it was opened, read through that open file later: the old contents
// stay readable there when a new file took the name, and are gone when the file was rewritten
// in place.
class OpenedBefore {
 public:
  explicit OpenedBefore(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenedBefore() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Read() const {
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    off_t at = 0;
    while ((n = pread(fd_, buffer, sizeof buffer, at)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

 private:
  int fd_;
};

// The steps of every replacement while it lives.
class ReplaceSteps {
 public:
  ReplaceSteps() {
    platform::SetReplaceObserver([this](platform::ReplaceStep step, const std::string& path) {
      steps_.push_back({step, fs::weakly_canonical(path).string()});
    });
  }
  ~ReplaceSteps() { platform::SetReplaceObserver({}); }

  // The host files renamed over, in their order.
  std::vector<std::string> Replaced() const {
    std::vector<std::string> files;
    for (const Step& s : steps_)
      if (s.step == platform::ReplaceStep::kRenamed) files.push_back(s.path);
    return files;
  }
  // Each replacement: its new file, beside it, flushed just before the rename, and its folder
  // flushed just after.
  void ExpectFlushedAroundEveryRename() const {
    int renames = 0;
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (steps_[i].step != platform::ReplaceStep::kRenamed) continue;
      ++renames;
      const fs::path file(steps_[i].path);
      SCOPED_TRACE(file.string());
      ASSERT_GT(i, 0u);
      ASSERT_LT(i + 1, steps_.size());
      EXPECT_EQ(steps_[i - 1].step, platform::ReplaceStep::kNewFileFlushed);
      const fs::path fresh(steps_[i - 1].path);
      EXPECT_EQ(fresh.parent_path(), file.parent_path());
      EXPECT_EQ(fresh.filename().string().rfind(platform::kReplaceTemporaryPrefix, 0), 0u) << fresh;
      EXPECT_FALSE(fs::exists(fresh)) << "the new file is the file now";
      EXPECT_EQ(steps_[i + 1].step, platform::ReplaceStep::kFolderFlushed);
      EXPECT_EQ(fs::path(steps_[i + 1].path), file.parent_path());
    }
    EXPECT_GT(renames, 0);
  }

 private:
  struct Step {
    platform::ReplaceStep step;
    std::string path;
  };
  std::vector<Step> steps_;
};

class DurableFiles : public batchmachine::BatchMachine {
 protected:
  DurableFiles() : BatchMachine(/*dataFile=*/false) {}

  std::string Canonical(const std::string& relative) { return fs::weakly_canonical(Host(relative)).string(); }
};

// An earlier batch and parameter file are replaced by new files; the configuration files go
// aside as .wos and new ones take their names.  The files are replaced in the order the
// boot-time program needs them, Autoexec.bat, which calls it, last.
TEST_F(DurableFiles, TheBatchAndTheHandOffAreNewFilesFlushedAndRenamedOverTheOld) {
  WriteFileText(Host("WINDOWS/SYSTEM/KV_QJ40.KVB"), "an earlier batch\r\n");
  WriteFileText(Host("PROGRA~1/KELVANE/kvBat.kvb"), "BatchFile=\"an earlier batch\"\r\n");
  const OpenedBefore batch(Host("WINDOWS/SYSTEM/KV_QJ40.KVB"));
  const OpenedBefore parameters(Host("PROGRA~1/KELVANE/kvBat.kvb"));
  ReplaceSteps steps;

  StartEngine();
  ASSERT_NO_FATAL_FAILURE(WriteBatch());
  ASSERT_EQ(kvBootAndProcessBatch(kBatch, ""), KV_OK);
  StopEngine();
  ASSERT_EQ(ends_, std::vector<int>{platform::kRestartExitStatus});

  EXPECT_EQ(batch.Read(), "an earlier batch\r\n");
  EXPECT_EQ(parameters.Read(), "BatchFile=\"an earlier batch\"\r\n");
  EXPECT_EQ(ReadFileText(Host("PROGRA~1/KELVANE/kvBat.kvb")),
            "BatchFile=\"C:\\WINDOWS\\SYSTEM\\KV_QJ40.KVB\"\r\nLogFile=\"\"\r\n");
  EXPECT_EQ(ReadFileText(Host("WINDOWS/SYSTEM/KV_QJ40.KVB")).rfind(BATCH_HEADER_KEY, 0), 0u);
  EXPECT_EQ(ReadFileText(Host("Config.wos")), kConfig);
  EXPECT_EQ(ReadFileText(Host("Config.sys")), "DEVICE=C:\\WINDOWS\\HIMEM.SYS\r\nFILES=40\r\n\r\nDOS=SINGLE\r\n");
  EXPECT_NE(ReadFileText(Host("Autoexec.bat")).find("CALL QJ40DBT.EXE\r\n"), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find(platform::kReplaceTemporaryPrefix), std::string::npos)
        << entry.path();

  EXPECT_EQ(steps.Replaced(),
            (std::vector<std::string>{Canonical("WINDOWS/SYSTEM/KV_QJ40.KVB"), Canonical("PROGRA~1/KELVANE/kvBat.kvb"),
                                      Canonical("Config.sys"), Canonical("Autoexec.bat")}));
  steps.ExpectFlushedAroundEveryRename();
}

// C:\BOOT.INI, which the system reaches, loses the line of the deleted partition: the new text
// replaces the file whole (the file shrinks; nothing of the old one stays after it), and the
// file keeps its attributes.
TEST_F(DurableFiles, BootIniOfADriveTheSystemReachesIsReplacedWhole) {
  const std::string bootIni =
      "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
      "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows 98\"\r\n"
      "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"Windows NT on the data partition\"\r\n"
      "C:\\=\"Previous operating system on C:\"\r\n";
  WriteFileText(Host("BOOT.INI"), bootIni);
  constexpr uint32_t kAttributes =
      platform::kFileAttributeReadOnly | platform::kFileAttributeHidden | platform::kFileAttributeSystem;
  ASSERT_TRUE(platform::SetFileAttributesA("C:\\BOOT.INI", kAttributes));
  const OpenedBefore before(Host("BOOT.INI"));
  ReplaceSteps steps;

  StartEngine();
  KVPARTITION* data = nullptr;
  for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
    if (p->firstSector == kSecond) data = p;
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(enDelete(data), KV_OK);
  StopEngine();

  EXPECT_EQ(ReadFileText(Host("BOOT.INI")),
            "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
            "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows 98\"\r\n"
            "C:\\=\"Previous operating system on C:\"\r\n");
  EXPECT_EQ(platform::GetFileAttributesA("C:\\BOOT.INI"), kAttributes);
  EXPECT_EQ(before.Read(), bootIni);
  EXPECT_EQ(steps.Replaced(), std::vector<std::string>{Canonical("BOOT.INI")});
  steps.ExpectFlushedAroundEveryRename();
}

}  // namespace

}  // namespace batch_durable_test
