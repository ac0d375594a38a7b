// The screen of the boot program (kvboot): the machine's start after a restart, whose MS-DOS
// stage runs a handed-off batch.  There is no window under MS-DOS: the batch's progress, its
// operations, errors and questions go to the console as lines of text.
//
//   Current operation (1 of 2)
//   Resizing partition: D:DATA (FAT32, Logical volume, 300.0 MB on Disk:1), new size: 150.0 MB
//      0%  10%  20%  30%  40%
//   Current operation (2 of 2)
//   ...
//      50%  60%  70%  80%  90%
//   All operations completed.
//     100%
//
// Errors are the error box's text with its cause (engine/kverror.h) on the line below;
// questions are shown with the answer taken, the engine's default (nobody is there to answer).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/uibridge.h"

namespace model {

class ConsoleBridge : public UIBRIDGE {
 public:
  // Writes to `screen` (not owned).
  explicit ConsoleBridge(std::FILE* screen) : screen_(screen) {}

  KVRET Progress(const PROGRESS_INFO* info, uint32_t flags) override;
  KVRET DescribeOperation(const BATCH_OP_DESC* operation) override;
  KVRET MessageBox(int32_t titleId, int32_t textId, uint32_t type) override;
  KVRET ConfirmOkCancel(int32_t titleId, int32_t textId, uint32_t type) override;
  KVRET ConfirmYesNo(int32_t titleId, int32_t textId, KVRET defaultAnswer, uint32_t type) override;
  KVRET ShowError(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                  uint32_t param2) override;
  int32_t AskFix(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                 uint32_t param2, const uint32_t* items, uint32_t itemCount,
                 uint32_t* value) override;

  // One line of text on the screen, below the percentages shown so far.
  void Line(const std::string& text);

 private:
  // Ends a line of percentages that is still open.
  void EndPercentages();

  std::FILE* screen_;
  bool described_ = false;  // an operation was described: the bar is the batch's
  bool lineOpen_ = false;   // a line of percentages waits for its end
  int shownTenth_ = -1;     // the last tenth of the bar written, -1 for none
};

// The boot program's whole run (kvboot, and the test driver after a restart): reads the
// options (engine/batch/kvboot.h), boots the machine with a ConsoleBridge on `screen`, and
// writes the outcome there.  The exit status of RunBoot; 2 for options it does not know.
int BootProgramMain(int argc, char** argv, std::FILE* screen);

}  // namespace model
