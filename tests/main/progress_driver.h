// Drives an open progress dialog from one engine progress report, as the main window's bridge
// does: Cancel enabled by flag bit 0, the gauges from the record, the end of the run at 100
// (the success line in the second step row), and 7 for a cancel the engine allows now.
//
// `pump` lets window messages run; tests pass the application's (every call handles every
// event, so a posted click lands at a known report), the benchmark the dialog's own.
#pragma once
#include <functional>

#include "engine/uibridge.h"
#include "platform/forms/application.h"
#include "ui/controls/message_catalogue.h"
#include "ui/main/dlg_progress.h"

namespace kvtest {

// "       The operation completed successfully."
constexpr int kMsgOperationCompleted = 1124;

inline KVRET DriveProgressDialog(ui::TdlgProgress& dlg, const PROGRESS_INFO& info, uint32_t flags,
                                 const std::function<void()>& pump) {
  pump();
  if (!dlg.CancelRequested()) {
    dlg.btnCancel->SetEnabled(flags & PROGRESS_FLAG_CAN_CANCEL);
    if (flags & PROGRESS_FLAG_GAUGES) {
      dlg.SetTotal(info.percent);
      for (int i = 0; i < PROGRESS_SUB_BARS; ++i) dlg.SetStep(i + 1, info.subPercent[i], info.subCaption[i]);
    }
    pump();
    if (!dlg.CancelRequested()) {
      if (info.percent == 100) {
        dlg.btnOK->SetEnabled(false);
        dlg.btnCancel->SetEnabled(false);
        dlg.SetTotal(100);
        for (int row = 1; row <= ui::TdlgProgress::kSteps; ++row) dlg.SetStep(row, 0, 0);
        dlg.lblProgBar2->SetCaption(ui::MessageText(kMsgOperationCompleted));
        dlg.lblProgBar2->Show();
      }
      return KV_OK;
    }
  }
  return (flags & PROGRESS_FLAG_CAN_CANCEL) ? ERR_CANCELLED : KV_OK;
}

}  // namespace kvtest
