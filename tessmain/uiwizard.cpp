/*
 * Holds the mapper's single shared state and turns progress reports into what the user sees. A
 * report goes to the command-line window in a batch run, otherwise to the wizard's bars, and its
 * return value carries the Cancel button's answer back to the caller.
 */
#include "tessmain/uiwizard.h"

#include <string>

#include "engine/batch/drvlet.h"
#include "tessmain/batch_forms.h"
#include "tessmain/mapper_state.h"
#include "ui/controls/lngform.h"

namespace tessmain {

using ui::TlngForm;

MapperState& Mapper() {
  static MapperState state;
  return state;
}

namespace {

// The answer to the Cancel button: 7 once after a click, and the click forgotten.
KVRET CancelAnswer(platform::forms::TButton* cancel) {
  // A Tag of 1 marks a click not yet answered; clearing it keeps one click from cancelling twice.
  // Without a button the work goes on.
  if (cancel == nullptr || cancel->Tag != 1) return KV_OK;
  cancel->Tag = 0;
  return ERR_CANCELLED;
}

void ShowPercent(platform::forms::TProgressBar* bar, int percent) {
  if (bar != nullptr) bar->SetPosition(percent);
}

}  // namespace

KVRET TUIWizard::Progress(const PROGRESS_INFO* info, uint32_t phase) {
  MapperState& state = Mapper();
  // A report without info shows as 0 percent.
  const int percent = info != nullptr ? info->percent : 0;
  if (state.batchRun) {
    TfrmCommandLineProgress* window = state.commandLineProgress;
    if (window == nullptr) return KV_OK;
    switch (phase) {
      case kChangePhaseRegistry: window->lblStatus->SetCaption(TlngForm::GetMessageText(kMsgSearchingRegistry)); break;
      case kChangePhaseFiles: window->lblStatus->SetCaption(TlngForm::GetMessageText(kMsgSearchingFiles)); break;
      case kChangePhaseApply: window->lblStatus->SetCaption(TlngForm::GetMessageText(kMsgUpdating)); break;
      default: break;
    }
    window->lblDrives->SetCaption(TlngForm::GetMessageText(kMsgFromDrive) + state.oldLetter +
                                  TlngForm::GetMessageText(kMsgTo) + state.newLetter + ":");
    ShowPercent(window->barProgress, percent);
    // Pending messages run before the Tag is read, so a click waiting in the queue can count for
    // this report instead of the next.
    platform::forms::Application->ProcessMessages();
    return CancelAnswer(window->btnCancel);
  }
  // Both search phases move the same bar; the rewrite has its own. Another phase moves neither,
  // but Cancel is still answered.
  if (phase == kChangePhaseRegistry || phase == kChangePhaseFiles) {
    ShowPercent(state.searchBar, percent);
    platform::forms::Application->ProcessMessages();
  } else if (phase == kChangePhaseApply) {
    ShowPercent(state.applyBar, percent);
    platform::forms::Application->ProcessMessages();
  }
  return CancelAnswer(state.wizardCancel);
}

}  // namespace tessmain
