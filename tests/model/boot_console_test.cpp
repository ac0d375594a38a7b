// The boot program's console: what the engine tells while the MS-DOS stage runs a batch,
// as lines of text, the errors with their cause.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/batch/kvbatch_ops.h"
#include "engine/kverror.h"
#include "engine/kvmove.h"
#include "engine/uibridge.h"
#include "ui/model/boot_console.h"

// This file's names stay its own when test files are compiled together.
namespace boot_console_test {

namespace {

// A console over a memory stream; Text() is what it wrote.
class Screen {
 public:
  Screen() : file_(open_memstream(&buffer_, &size_)) {}
  ~Screen() {
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

BATCH_OP_DESC Label(uint16_t number, uint16_t count) {
  BATCH_OP_DESC d{};
  d.number = number;
  d.count = count;
  d.uiType = BATCH_LABEL;
  d.letter = 'D';
  d.labelSize = 4;
  std::memcpy(d.label, "DATA", 4);
  d.fsClass = FS_FAT32;
  d.partitionClass = BATCH_CLASS_LOGICAL;
  d.sectors = 614400;
  d.bytesPerSector = 512;
  d.disk = 1;
  d.newLabelSize = 3;
  std::memcpy(d.newLabel, "NEW", 3);
  return d;
}

void Progress(UIBRIDGE& bridge, uint8_t percent, uint32_t flags) {
  PROGRESS_INFO info{};
  info.percent = percent;
  bridge.Progress(&info, flags);
}

TEST(BootConsole, TheBatchShowsItsOperationsTheirProgressAndItsErrorsWithTheirCause) {
  Screen screen;
  model::ConsoleBridge console(screen.file());
  Progress(console, 0, PROGRESS_FLAG_GAUGES);   // before any operation: not shown
  const BATCH_OP_DESC first = Label(1, 2);
  console.DescribeOperation(&first);
  for (uint8_t p : {0, 5, 10, 31, 49}) Progress(console, p, PROGRESS_FLAG_GAUGES | PROGRESS_FLAG_CAN_CANCEL);
  Progress(console, 90, 0);   // no gauges: nothing
  const BATCH_OP_DESC second = Label(2, 2);
  console.DescribeOperation(&second);
  Progress(console, 60, PROGRESS_FLAG_GAUGES);
  kvSetErrorCause(84, "Disk 1 refuses writes.");
  console.ShowError(84, SEVERITY_ERROR, 0, 0, 0);
  EXPECT_EQ(screen.Text(),
            "Current operation (1 of 2)\n"
            "Setting label on partition: D:DATA (FAT32, Logical volume, 300.0 MB on Disk:1) to NEW\n"
            "    0%  10%  20%  30%  40%\n"
            "Current operation (2 of 2)\n"
            "Setting label on partition: D:DATA (FAT32, Logical volume, 300.0 MB on Disk:1) to NEW\n"
            "   50%  60%\n"
            "Error #84\nDrive set to READ only so it can not be changed\nDisk 1 refuses writes.\n");
}

// A finding of warning severity reads as a warning on the console too.
TEST(BootConsole, AWarningIsShownAsAWarning) {
  Screen screen;
  model::ConsoleBridge console(screen.file());
  ScopedUiBridge install(&console);
  console.ShowError(1609, SEVERITY_WARNING, 2, 100, 120);
  console.ShowError(1609, SEVERITY_ERROR, 2, 100, 120);
  EXPECT_EQ(screen.Text(),
            "Warning #1609\nLost cluster(s), Clusters 100 - 120\n"
            "Error #1609\nLost cluster(s), Clusters 100 - 120\n");
}

// A move that lost data names the files whose data it was, as the windows' box does.
TEST(BootConsole, AMoveThatLostDataNamesTheFiles) {
  Screen screen;
  model::ConsoleBridge console(screen.file());
  ScopedUiBridge install(&console);
  ASSERT_EQ(kvCreateErrorManager(), KV_OK);
  KVERROR* error = new KVLOGERROR(ERR_SECTORS_LOST, SEVERITY_ERROR, 2);
  error->AddText(LOST_DATA_FILE, "\\BIG.BIN");
  EXPECT_EQ(kvErrorMgr->AddError(&error, nullptr), KV_OK);
  kvDestroyErrorManager();
  EXPECT_EQ(screen.Text(),
            "Error #127\n2 sectors could not be carried to the new place; their contents are lost"
            "\nLost data: the file \\BIG.BIN\n");
}

TEST(BootConsole, QuestionsTakeTheEnginesDefaultAndSaySo) {
  Screen screen;
  model::ConsoleBridge console(screen.file());
  EXPECT_EQ(console.ConfirmYesNo(424, 895, UI_ANSWER_NO, UI_MESSAGE_QUESTION), UI_ANSWER_NO);
  EXPECT_EQ(console.ConfirmOkCancel(901, 878, UI_MESSAGE_WARNING), UI_ANSWER_YES);
  const std::string text = screen.Text();
  EXPECT_NE(text.find("\nAnswered: No\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Warning: One or more of the changes"), std::string::npos) << text;
  EXPECT_NE(text.find("\nAnswered: OK\n"), std::string::npos) << text;
}

}  // namespace

}  // namespace boot_console_test
