// The GUI bridges over the real windows, offscreen: boxes through the message-box service, a
// batch under the progress dialog, a check in the results dialog with a fix waiting for Fix,
// and the two fix questions.
#include "ui/main/bridge_forms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/batch/kvbatch_format.h"
#include "engine/batch/kvbatch_ops.h"
#include "engine/kverror.h"
#include "engine/kvpart.h"
#include "forms/controls_test_util.h"
#include "main/scripted_command.h"
#include "ui/main/dlg_check.h"
#include "ui/main/dlg_progress.h"
#include "ui/model/bridge_ui.h"

// This file's names stay its own when test files are compiled together.
namespace bridge_forms_test {

using namespace platform::forms;
using formstest::ScriptedBoxes;
using kvtest::Later;
using kvtest::ReportProgress;
using kvtest::ScriptedCommand;

namespace {

// Flags passed with each progress report. A report without kCanCancel leaves a cancel unanswered,
// and the report of 100 percent that ends a run is sent with kGauges alone.
constexpr uint32_t kCanCancel = PROGRESS_FLAG_CAN_CANCEL;
constexpr uint32_t kGauges = PROGRESS_FLAG_GAUGES;

// Copies the rows out as strings, their columns still joined by '|', so they can be compared after
// the dialog has gone.
std::vector<std::string> Rows(const ui::TdlgChkProg& dlg) {
  std::vector<std::string> rows;
  for (int i = 0; i < dlg.lbxErrs->Items.Count(); ++i) rows.push_back(dlg.lbxErrs->Items.Get(i));
  return rows;
}

TEST(FormsBridge, BoxesGoThroughTheMessageBoxService) {
  ScriptedBoxes scripted;
  UIBRIDGE* before = kvInstalledUiBridge();
  // Held by pointer so the test can destroy it before its own end and see the earlier bridge come
  // back.
  auto installed = std::make_unique<ui::InstalledMainBridge>(nullptr);
  EXPECT_EQ(kvInstalledUiBridge(), &installed->Bridge());
  UIBRIDGE& bridge = kvUiBridge();
  // Taken in order, one per box shown. Five calls follow but there are four answers, because the
  // last call shows no box and uses none.
  scripted.boxes->Answers = {IDNO, IDYES, IDCANCEL, IDOK};
  // The third argument does not decide the result: KV_OK is passed here and the answer No still
  // gives ERR_CANCELLED, while the next call has it the other way round.
  EXPECT_EQ(bridge.ConfirmYesNo(1094, 1078, KV_OK, UI_MESSAGE_QUESTION), ERR_CANCELLED);
  EXPECT_EQ(bridge.ConfirmYesNo(1094, 1078, ERR_CANCELLED, UI_MESSAGE_WARNING), KV_OK);
  EXPECT_EQ(bridge.ConfirmOkCancel(1094, 1078, UI_MESSAGE_INFORMATION), ERR_CANCELLED);
  EXPECT_EQ(bridge.ShowError(1609, SEVERITY_ERROR, 2, 100, 120), KV_OK);
  EXPECT_EQ(bridge.MessageBox(1094, 1078, 7), KV_OK);  // no such type: nothing shown
  const auto& r = scripted.boxes->Requests;
  // Four requests for five calls show that type 7 opened nothing. The assertion is fatal because
  // the lines below index the list.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].flags, MB_YESNO | MB_ICONQUESTION);
  EXPECT_EQ(r[0].caption, "Error");
  EXPECT_EQ(r[0].text, "All operations completed.");
  EXPECT_EQ(r[1].flags, MB_YESNO | MB_ICONWARNING);
  EXPECT_EQ(r[2].flags, MB_OKCANCEL | MB_ICONINFORMATION);
  EXPECT_EQ(r[3].flags, MB_OK | MB_ICONERROR);
  EXPECT_EQ(r[3].text, "Error #1609\nLost cluster(s), Clusters 100 - 120");
  installed.reset();
  EXPECT_EQ(kvInstalledUiBridge(), before);
}

TEST(FormsBridge, ABatchRunsInTheProgressDialogAndWaitsForOk) {
  ui::FormsBridgePort port;
  QJCPPB_UIBRIDGE bridge(nullptr, &port);
  ScopedUiBridge install(&bridge);
  std::vector<KVRET> answers;
  // The body runs inside RunCommand below, while the dialog is open, so the locals it captures by
  // reference are still alive.
  ScriptedCommand batch(CI_TYPE_BATCH, [&] {
    ui::TdlgProgress* dlg = port.OpenProgressDialog();
    EXPECT_NE(dlg, nullptr);
    BATCH_OP_DESC op{};
    op.number = 1;
    op.count = 2;
    op.uiType = BATCH_LABEL;
    op.letter = 'E';
    std::strcpy(op.label, "OLD");
    op.fsClass = FS_FAT32;
    op.partitionClass = BATCH_CLASS_PRIMARY;
    // 4194304 sectors of 512 bytes are 2147483648 bytes, which the description shows as 2048.0 MB.
    op.sectors = 4194304;
    op.bytesPerSector = 512;
    op.disk = 1;
    std::strcpy(op.newLabel, "NEW");
    kvUiBridge().DescribeOperation(&op);
    EXPECT_EQ(dlg->lblOpLabel->Caption(), "Current operation (1 of 2)");
    EXPECT_EQ(dlg->mmoOperation->Lines.Count(), 1);
    EXPECT_EQ(dlg->mmoOperation->Lines.Get(0),
              "Setting label on partition: E:OLD (FAT32, Primary volume, 2048.0 MB on Disk:1) to NEW");
    // 40 is the overall percentage; the pair gives the first step gauge its own 40 percent and
    // message 1030, whose text becomes that gauge's label.
    answers.push_back(ReportProgress(40, kCanCancel | kGauges, {{40, 1030}}));
    EXPECT_EQ(dlg->prgBarTotal->Position(), 40);
    EXPECT_TRUE(dlg->btnCancel->Enabled());
    EXPECT_EQ(dlg->lblProgBar1->Caption(), "Moving partition");
    answers.push_back(ReportProgress(100, kGauges));
    // Queued before the body returns, to run while the dialog waits for OK; without the click
    // RunCommand would not come back. It asks the port for the dialog again because dlg is a local
    // of the body, which may have ended by then.
    Later([&port] {
      ui::TdlgProgress* d = port.OpenProgressDialog();
      EXPECT_TRUE(d->btnOK->Enabled());
      EXPECT_FALSE(d->btnCancel->Enabled());
      EXPECT_TRUE(d->lblProgBar2->Visible());
      EXPECT_EQ(d->lblProgBar2->Caption(), "       The operation completed successfully.");
      EXPECT_FALSE(d->pnlProgBar1->Visible());
      d->btnOK->Click();
    });
    return KV_OK;
  });
  EXPECT_EQ(bridge.RunCommand(&batch), KV_OK);
  EXPECT_EQ(batch.runs, 1);
  EXPECT_EQ(answers, (std::vector<KVRET>{KV_OK, KV_OK}));
  EXPECT_EQ(port.OpenProgressDialog(), nullptr);
}

// A press is remembered, not lost: the reports at 20 and 25 do not allow a cancel and return
// KV_OK, and the one at 30, which does, returns ERR_CANCELLED. The body passes that on as its own
// result, which RunCommand returns.
TEST(FormsBridge, CancelPressedInTheDialogReachesTheEngineWhereAllowed) {
  ui::FormsBridgePort port;
  QJCPPB_UIBRIDGE bridge(nullptr, &port);
  ScopedUiBridge install(&bridge);
  std::vector<KVRET> whileNotAllowed;
  // Starts as KV_OK so that the final check fails if the last report is never made.
  KVRET allowed = KV_OK;
  ScriptedCommand batch(CI_TYPE_BATCH, [&] {
    EXPECT_EQ(ReportProgress(10, kCanCancel | kGauges), KV_OK);
    ui::TdlgProgress* dlg = port.OpenProgressDialog();
    // The press, as it arrives while the engine's last report allowed it; the engine goes on
    // with reports that do not allow a cancel.
    EXPECT_TRUE(dlg->btnCancel->Enabled());
    dlg->btnCancel->Click();
    EXPECT_TRUE(dlg->CancelRequested());
    whileNotAllowed.push_back(ReportProgress(20, kGauges));
    whileNotAllowed.push_back(ReportProgress(25, kGauges));
    allowed = ReportProgress(30, kCanCancel | kGauges);
    return allowed;
  });
  EXPECT_EQ(bridge.RunCommand(&batch), ERR_CANCELLED);
  EXPECT_EQ(allowed, ERR_CANCELLED);
  EXPECT_EQ(whileNotAllowed, (std::vector<KVRET>{KV_OK, KV_OK}));
}

TEST(FormsBridge, ACheckFillsTheResultsListAndAFixWaitsForFix) {
  // The error manager is a global that the command's body logs through, so it has to exist before
  // the run and is destroyed at the end of the test.
  ASSERT_EQ(kvCreateErrorManager(), KV_OK);
  ASSERT_EQ(kvErrorMgr->Reset(100, 30, 96), KV_OK);
  ScriptedBoxes scripted;
  ui::FormsBridgePort port;
  QJCPPB_CHKBRIDGE bridge(nullptr, &port);
  ScopedUiBridge install(&bridge);
  std::vector<std::string> rows;
  ScriptedCommand check(CI_TYPE_CHECK, [&] {
    kvErrorMgr->LogError2(1609, SEVERITY_WARNING, 100, 120, nullptr);
    // Queued ahead of the report because ReportFixable holds the body until a button is pressed.
    // Fix puts Yes in the row's second column; btnCancel, pressed for the next report, puts No.
    Later([&port] { port.OpenCheckDialog()->btnFix->Click(); });
    kvErrorMgr->ReportFixable(1, 9, 2005, 5, nullptr);       // unknown severity: its columns kept
    Later([&port] { port.OpenCheckDialog()->btnCancel->Click(); });
    kvErrorMgr->ReportFixable(1, 9, 2005, SEVERITY_ERROR, nullptr);  // declined
    EXPECT_EQ(ReportProgress(100, kGauges), KV_OK);
    ui::TdlgChkProg* dlg = port.OpenCheckDialog();
    // The button that declined a fix now closes the dialog, so it is enabled even though the last
    // report did not allow a cancel.
    EXPECT_EQ(dlg->btnCancel->Caption(), "&Close");
    EXPECT_TRUE(dlg->btnCancel->Enabled());
    EXPECT_FALSE(dlg->progBar->Visible());
    EXPECT_FALSE(dlg->lblStatus->Visible());
    // The rows are read just before the click, while the dialog still exists.
    Later([&port, &rows] {
      rows = Rows(*port.OpenCheckDialog());
      port.OpenCheckDialog()->btnCancel->Click();
    });
    return KV_OK;
  });
  // The body returned KV_OK, but the dialog was closed with btnCancel and that decides the result.
  EXPECT_EQ(bridge.RunCommand(&check), ERR_CANCELLED);
  // Columns are severity, fixed, error number and text. The second stays empty for an error that
  // was logged without a fix to offer, and the closing row has no number either.
  EXPECT_EQ(rows, (std::vector<std::string>{"Warning||1609|Lost cluster(s), Clusters 100 - 120",
                                            "Unknown|Yes|2005|One or more lost clusters are present",
                                            "Error|No|2005|One or more lost clusters are present",
                                            "Info|||Check Complete"}));
  EXPECT_TRUE(scripted.boxes->Requests.empty());
  kvDestroyErrorManager();
}

TEST(FormsBridge, TheFixQuestionsGiveTheChosenFix) {
  ui::FormsBridgePort port;
  QJCPPB_UIBRIDGE bridge(nullptr, &port);
  struct Case {
    const char* name;
    KVRET code;
    const char* radio;  // the radio button the user checks; null: the one preset
    bool fix;           // Fix, else Ignore
    int row;            // the file row selected (cross-linked files)
    int32_t expected;
    // The number of the file to keep, given back with answer 4 alone: row 1 of the items below is
    // 77. The last case makes the same choice but presses Ignore, so both answer and value are 0.
    uint32_t value;
  };
  const Case cases[] = {
      {"lost clusters saved", 1609, nullptr, true, 0, 5, 0},
      {"lost clusters deleted", 1609, "rbtnDelete", true, 0, 6, 0},
      {"lost clusters ignored", 1609, nullptr, false, 0, 0, 0},
      {"separate copies", 501, nullptr, true, 0, 3, 0},
      {"delete all", 501, "rbtnDeleteAll", true, 0, 2, 0},
      {"keep the second file", 501, "rbtnSaveOne", true, 1, 4, 77},
      {"cross-links ignored", 501, "rbtnSaveOne", false, 1, 0, 0},
  };
  const uint32_t items[] = {12, 77};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> shownRows;
    // Queued before AskFix, which waits for the user, and run inside it, so capturing this
    // iteration's locals by reference is sound.
    Later([&] {
      TForm* form = port.OpenQuestion();
      ASSERT_NE(form, nullptr);
      // The port returns the plain form; its real class tells which of the two questions the error
      // code opened.
      if (auto* d = dynamic_cast<ui::TdlgErrCrssLnk*>(form)) {
        for (int i = 0; i < d->lbxFiles->Items.Count(); ++i) shownRows.push_back(d->lbxFiles->Items.Get(i));
        // The presets are checked before the case changes them, since a case with a null radio
        // relies on them: for 501 that is rbtnSaveAll, answer 3.
        EXPECT_EQ(d->lbxFiles->ItemIndex(), 0);
        EXPECT_TRUE(d->rbtnSaveAll->Checked());
        d->lbxFiles->SetItemIndex(c.row);
        if (c.radio) dynamic_cast<TRadioButton*>(d->FindComponent(c.radio))->SetChecked(true);
        (c.fix ? d->btnOK : d->btnCancel)->Click();
      } else if (auto* l = dynamic_cast<ui::TdlgErrLstClust*>(form)) {
        EXPECT_TRUE(l->rbtnSave->Checked());
        if (c.radio) dynamic_cast<TRadioButton*>(l->FindComponent(c.radio))->SetChecked(true);
        (c.fix ? l->btnOK : l->btnCancel)->Click();
      }
    });
    uint32_t value = 0;
    // The file numbers and their count go with 501; the lost clusters question gets null and 0.
    EXPECT_EQ(bridge.AskFix(c.code, SEVERITY_ERROR, 0, 0, 0, c.code == 501 ? items : nullptr,
                            c.code == 501 ? 2 : 0, &value),
              c.expected);
    EXPECT_EQ(value, c.value);
    if (c.code == 501) {
      EXPECT_EQ(shownRows, (std::vector<std::string>{"FRS #12", "FRS #77"}));
    }
    EXPECT_EQ(port.OpenQuestion(), nullptr);
  }
}

}  // namespace

}  // namespace bridge_forms_test
