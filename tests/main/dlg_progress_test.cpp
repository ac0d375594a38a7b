// The progress dialog: captions by command, the gauges, the OK / Cancel states, and a run of
// a scripted batch inside the modal dialog with a bridge that drives it as the main one does.
#include "ui/main/dlg_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/progress_driver.h"
#include "main/scripted_command.h"
#include "support/script_bridge.h"

// This file's names stay its own when test files are compiled together.
namespace dlg_progress_test {

using namespace platform::forms;
using kvtest::BridgeCall;
using kvtest::ReportProgress;
using kvtest::ScriptedCommand;
using ui::TdlgProgress;

namespace {

constexpr uint32_t kCanCancel = PROGRESS_FLAG_CAN_CANCEL;
constexpr uint32_t kGauges = PROGRESS_FLAG_GAUGES;

// Records like the script bridge and drives the open dialog as the main bridge does: Cancel
// enabled by flag bit 0, the gauges from the record, the end at 100, 7 for an allowed cancel.
class DialogBridge : public kvtest::ScriptBridge {
 public:
  TdlgProgress* dlg = nullptr;
  std::vector<KVRET> answers;

  KVRET Progress(const PROGRESS_INFO* info, uint32_t flags) override {
    ScriptBridge::Progress(info, flags);
    KVRET answer = dlg ? kvtest::DriveProgressDialog(*dlg, *info, flags, [] { Application->ProcessMessages(); }) : KV_OK;
    answers.push_back(answer);
    return answer;
  }
};

// Opens the dialog for `command` modally with `bridge` installed (as the main bridge's
// RunCommand does); the caller frees the dialog.
TdlgProgress* RunModal(CIBASE* command, DialogBridge& bridge, TModalResult* result) {
  ScopedUiBridge install(&bridge);
  auto* dlg = NewForm<TdlgProgress>(nullptr, command);
  bridge.dlg = dlg;
  *result = dlg->ShowModal();
  bridge.dlg = nullptr;
  return dlg;
}

TEST(ProgressDialog, CaptionFollowsTheCommandsType) {
  struct Case {
    int type;  // -1: no command
    const char* caption;
    const char* overall;
  } cases[] = {
      {1, "Moving / Resizing Progress", "Entire Process"}, {2, "Moving Progress", "Entire Process"},
      {5, "Copying Progress", "Entire Process"},           {6, "Creating Progress", "Entire Process"},
      {7, "Formatting Progress", "Entire Process"},        {10, "Resizing Root Progress", "Entire Process"},
      {14, "Converting Progress", "Entire Process"},       {15, "Bad Sector Testing Progress", "Entire Process"},
      {16, "Progress", "Entire Process"},                  {18, "Resizing Clusters Progress", "Entire Process"},
      {26, "Batch Progress", "Entire Batch Process"},      {9, "Progress", "Entire Process"},
      {-1, "Progress", "Entire Process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ScriptedCommand command(static_cast<uint8_t>(c.type < 0 ? 0 : c.type));
    auto* dlg = NewForm<TdlgProgress>(nullptr, c.type < 0 ? nullptr : &command);
    EXPECT_EQ(dlg->Caption(), c.caption);
    EXPECT_EQ(dlg->lblProgress->Caption(), c.overall);
    EXPECT_EQ(dlg->prgBarTotal->Position(), 0);
    EXPECT_FALSE(dlg->btnOK->Enabled());
    for (int row = 1; row <= TdlgProgress::kSteps; ++row) EXPECT_EQ(dlg->StepCaptionId(row), 0);
    EXPECT_FALSE(dlg->pnlProgBar1->Visible() || dlg->lblProgBar4->Visible());
    EXPECT_EQ(command.runs, 0);
    dlg->Free();
  }
}

TEST(ProgressDialog, OverallGaugeNeverGoesBackAndEndsAtHundred) {
  Application->Title = "";
  auto* dlg = NewForm<TdlgProgress>(nullptr, nullptr);
  dlg->SetTotal(60);
  dlg->SetTotal(40);
  EXPECT_EQ(dlg->prgBarTotal->Position(), 60);
  EXPECT_FALSE(dlg->btnOK->Enabled());
  EXPECT_TRUE(dlg->btnCancel->Enabled());
  EXPECT_EQ(Application->Title, "");

  dlg->SetTotal(100);
  EXPECT_EQ(dlg->prgBarTotal->Position(), 100);
  EXPECT_TRUE(dlg->btnOK->Enabled());
  EXPECT_FALSE(dlg->btnCancel->Enabled());
  EXPECT_EQ(dlg->ActiveControl(), dlg->btnOK);
  EXPECT_EQ(Application->Title, "Kelvane");
  dlg->SetTotal(50);
  EXPECT_EQ(dlg->prgBarTotal->Position(), 100);
  dlg->Free();
}

TEST(ProgressDialog, StepRowsShowHideAndKeepTheirCaption) {
  auto* dlg = NewForm<TdlgProgress>(nullptr, nullptr);
  dlg->SetStep(1, 10, 1030);
  EXPECT_TRUE(dlg->pnlProgBar1->Visible() && dlg->lblProgBar1->Visible());
  EXPECT_EQ(dlg->lblProgBar1->Caption(), "Moving partition");
  EXPECT_EQ(dlg->StepCaptionId(1), 1030);
  EXPECT_EQ(dlg->prgBar1->Position(), 10);

  // The same id again leaves the caption alone (here one set by hand stays).
  dlg->lblProgBar1->SetCaption("kept");
  dlg->SetStep(1, 20, 1030);
  EXPECT_EQ(dlg->lblProgBar1->Caption(), "kept");
  EXPECT_EQ(dlg->prgBar1->Position(), 20);
  dlg->SetStep(1, 30, 1005);
  EXPECT_EQ(dlg->lblProgBar1->Caption(), "Checking for bad sectors");

  // Caption 0 hides the row whatever its gauge shows.
  dlg->SetStep(1, 55, 0);
  EXPECT_FALSE(dlg->pnlProgBar1->Visible() || dlg->lblProgBar1->Visible());
  EXPECT_EQ(dlg->StepCaptionId(1), 0);
  EXPECT_EQ(dlg->prgBar1->Position(), 55);

  // Rows are addressed by number; the others stay untouched, rows outside 1-4 are ignored.
  dlg->SetStep(4, 70, 1005);
  dlg->SetStep(0, 70, 1030);
  dlg->SetStep(5, 70, 1030);
  EXPECT_TRUE(dlg->pnlProgBar4->Visible());
  EXPECT_FALSE(dlg->pnlProgBar2->Visible() || dlg->pnlProgBar3->Visible());
  EXPECT_EQ(dlg->prgBar4->Position(), 70);
  EXPECT_EQ(dlg->prgBar2->Position(), 0);
  dlg->Free();
}

TEST(ProgressDialog, ClosesOnlyThroughAnEnabledButton) {
  struct Case {
    bool ok, cancel;
    bool closes;
    TModalResult result;
  } cases[] = {{false, false, false, mrNone}, {false, true, true, mrCancel}, {true, false, true, mrOk},
               {true, true, true, mrCancel}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ok) + std::to_string(c.cancel));
    auto* dlg = NewForm<TdlgProgress>(nullptr, nullptr);
    dlg->btnOK->SetEnabled(c.ok);
    dlg->btnCancel->SetEnabled(c.cancel);
    EXPECT_EQ(dlg->CloseQuery(), c.closes);
    if (c.closes) {
      EXPECT_EQ(dlg->ModalResult(), c.result);
    }
    dlg->Free();
  }
}

TEST(ProgressDialog, BatchRunsOnceAtActivationAndWaitsForOk) {
  DialogBridge bridge;
  TdlgProgress* shown = nullptr;
  ScriptedCommand batch(CI_TYPE_BATCH, [&] {
    shown = static_cast<TdlgProgress*>(bridge.dlg);
    for (uint8_t p : {0, 25, 60, 40, 90}) ReportProgress(p, kCanCancel | kGauges, {{p, 1030}, {10, 1005}});
    ReportProgress(100, kGauges, {{100, 1030}});
    // Activation again (the window lost and got back the focus) runs nothing more.
    kvtest::Later([&] {
      shown->Deactivate();
      shown->Activate();
    });
    kvtest::Later([&] {
      EXPECT_TRUE(shown->btnOK->Enabled());
      EXPECT_FALSE(shown->btnCancel->Enabled());
      shown->btnCancel->Click();  // disabled: nothing happens
      shown->SystemClose();       // the close box: only OK is enabled, so OK
    });
    return KV_OK;
  });
  TModalResult result = mrNone;
  TdlgProgress* dlg = RunModal(&batch, bridge, &result);
  EXPECT_EQ(result, mrOk);
  EXPECT_EQ(batch.runs, 1);
  EXPECT_EQ(dlg->CommandResult(), KV_OK);
  EXPECT_FALSE(dlg->CancelRequested());
  EXPECT_EQ(dlg->prgBarTotal->Position(), 100);
  EXPECT_TRUE(dlg->lblProgBar2->Visible());
  EXPECT_EQ(dlg->lblProgBar2->Caption(), "       The operation completed successfully.");
  EXPECT_FALSE(dlg->pnlProgBar1->Visible() || dlg->pnlProgBar2->Visible());
  EXPECT_EQ(bridge.Count(BridgeCall::ShowError), 0u);
  EXPECT_EQ(bridge.answers, std::vector<KVRET>(6, KV_OK));
  dlg->Free();
}

// A batch that ends without a last report of 100 (nothing to do, or an engine that stops
// short) still leaves OK as the way out, and the run counts as done.
TEST(ProgressDialog, SucceededBatchWithoutFinalReportEndsWithOk) {
  DialogBridge bridge;
  ScriptedCommand batch(CI_TYPE_BATCH, [&] {
    ReportProgress(30, kGauges);  // Cancel disabled from here on
    TdlgProgress* dlg = bridge.dlg;
    kvtest::Later([dlg] { dlg->btnOK->Click(); });
    return KV_OK;
  });
  TModalResult result = mrNone;
  TdlgProgress* dlg = RunModal(&batch, bridge, &result);
  EXPECT_EQ(result, mrOk);
  EXPECT_EQ(dlg->prgBarTotal->Position(), 100);
  EXPECT_FALSE(dlg->btnCancel->Enabled());
  dlg->Free();
}

TEST(ProgressDialog, FailingBatchShowsItsErrorOnceAndClosesWithCancel) {
  DialogBridge bridge;
  ScriptedCommand batch(CI_TYPE_BATCH, [] { return KVRET(983); });
  TModalResult result = mrNone;
  TdlgProgress* dlg = RunModal(&batch, bridge, &result);
  EXPECT_EQ(result, mrCancel);
  EXPECT_TRUE(dlg->btnCancel->Enabled());
  EXPECT_EQ(bridge.ErrorLines(), std::vector<std::string>{"error 983 sev 96 n=0 p1=0 p2=0"});
  dlg->Free();
}

// A cancel pressed while the engine does not allow it is kept for the next report that does;
// a cancelled batch is not an error.
TEST(ProgressDialog, CancelReachesTheEngineOnlyWhereAllowed) {
  DialogBridge bridge;
  ScriptedCommand batch(CI_TYPE_BATCH, [&] {
    TdlgProgress* dlg = bridge.dlg;
    if (ReportProgress(10, kCanCancel | kGauges) != KV_OK) return ERR_CANCELLED;
    kvtest::Later([dlg] { dlg->btnCancel->Click(); });
    if (ReportProgress(20, kGauges) != KV_OK) return ERR_CANCELLED;
    if (ReportProgress(30, kGauges) != KV_OK) return ERR_CANCELLED;
    if (ReportProgress(40, kCanCancel | kGauges) != KV_OK) return ERR_CANCELLED;
    return KV_OK;
  });
  TModalResult result = mrNone;
  TdlgProgress* dlg = RunModal(&batch, bridge, &result);
  EXPECT_EQ(result, mrCancel);
  EXPECT_TRUE(dlg->CancelRequested());
  EXPECT_EQ(dlg->CommandResult(), ERR_CANCELLED);
  EXPECT_EQ(bridge.answers, (std::vector<KVRET>{KV_OK, KV_OK, KV_OK, ERR_CANCELLED}));
  EXPECT_EQ(dlg->prgBarTotal->Position(), 10);
  EXPECT_EQ(bridge.Count(BridgeCall::ShowError), 0u);
  dlg->Free();
}

}  // namespace

}  // namespace dlg_progress_test
