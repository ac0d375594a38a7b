// What the mapper's parts share while it runs: whether a batch mapping is running, the letters
// of the current mapping and its progress window, and the wizard's progress bars and Cancel
// button.  The progress bridge (uiwizard.h) reads them; the batch mode (batch_mode.h) and the
// wizard (frm_main.h) set them and clear what they own before it goes.
#pragma once
#include "platform/forms/all.h"

namespace tessmain {

class TfrmCommandLineProgress;

struct MapperState {
  bool batchRun = false;                                  // off at start
  char oldLetter = 0, newLetter = 0;                      // the current batch mapping
  TfrmCommandLineProgress* commandLineProgress = nullptr;
  // The wizard's: the bars of its search page (phases 1 and 2) and of its apply page (phase
  // 3), and its Cancel button, whose Tag 1 asks for a cancel.
  platform::forms::TProgressBar* searchBar = nullptr;
  platform::forms::TProgressBar* applyBar = nullptr;
  platform::forms::TButton* wizardCancel = nullptr;
};

// The one state of the program.
MapperState& Mapper();

}  // namespace tessmain
