// The check dialogs: the rows a check leaves, the fix question answered with Fix, Cancel or
// the close box and its Yes / No result, the columns following the header, sideways
// scrolling, and the two fix dialogs' buttons.
#include "ui/main/dlg_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "main/scripted_command.h"
#include "support/script_bridge.h"
#include "ui/controls/message_catalogue.h"

// This file's names stay its own when test files are compiled together.
namespace dlg_check_test {

using namespace platform::forms;
using kvtest::Later;
using kvtest::ReportProgress;
using kvtest::ScriptedCommand;
using ui::TdlgChkProg;

namespace {

// Drives the open check dialog as the check bridge does: a row per report ("Error||code|
// text", the code as value), a wait for Fix on a fix offer, Yes / No on the fix result, and
// at 100 the Cancel button becomes Close.
class CheckBridge : public kvtest::ScriptBridge {
 public:
  TdlgChkProg* dlg = nullptr;

  KVRET ShowError(KVRET code, uint32_t severity, uint32_t n, uint32_t p1, uint32_t p2) override {
    ScriptBridge::ShowError(code, severity, n, p1, p2);
    AddRow(code);
    return KV_OK;
  }
  int32_t AskFix(KVRET code, uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t*, uint32_t,
                 uint32_t*) override {
    dlg->SetFixRow(AddRow(code));
    return dlg->WaitForFix();
  }
  void FixResult(KVRET, uint32_t fixed) override { dlg->MarkFixed(fixed); }
  KVRET Progress(const PROGRESS_INFO* info, uint32_t flags) override {
    Application->ProcessMessages();
    if (dlg->CancelRequested()) return (flags & PROGRESS_FLAG_CAN_CANCEL) ? ERR_CANCELLED : KV_OK;
    dlg->btnCancel->SetEnabled(flags & PROGRESS_FLAG_CAN_CANCEL);
    dlg->progBar->SetPosition(info->percent);
    if (info->percent == 100) {
      dlg->btnCancel->SetCaption("&Close");
      dlg->btnCancel->SetEnabled(true);
      dlg->progBar->Hide();
      dlg->lblStatus->Hide();
    }
    return KV_OK;
  }

 private:
  int AddRow(KVRET code) {
    int row = dlg->lbxErrs->Add("Error||" + std::to_string(code) + "|text of " + std::to_string(code), code);
    dlg->lbxErrs->SetItemIndex(row);
    return row;
  }
};

// Runs `check` in the modal dialog with `bridge` installed; the user closes the dialog once
// the check is over.  The caller frees the dialog.
TdlgChkProg* RunCheck(std::function<KVRET()> check, CheckBridge& bridge, TModalResult* result = nullptr) {
  ScriptedCommand command(CI_TYPE_CHECK, [&] {
    KVRET r = check();
    TdlgChkProg* dlg = bridge.dlg;
    Later([dlg] { dlg->btnCancel->Click(); });
    return r;
  });
  ScopedUiBridge install(&bridge);
  auto* dlg = NewForm<TdlgChkProg>(nullptr, &command);
  bridge.dlg = dlg;
  TModalResult r = dlg->ShowModal();
  if (result) *result = r;
  bridge.dlg = nullptr;
  EXPECT_EQ(command.runs, 1);
  return dlg;
}

struct Row {
  std::string text;
  int value;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) { return os << '"' << r.text << "\" = " << r.value; }

std::vector<Row> Rows(const TdlgChkProg& dlg) {
  std::vector<Row> rows;
  for (int i = 0; i < dlg.lbxErrs->Items.Count(); ++i) rows.push_back({dlg.lbxErrs->GetStr(i), dlg.lbxErrs->GetVal(i)});
  return rows;
}

TEST(CheckDialog, ACheckEndsWithTheClosingRowForItsFindings) {
  struct Case {
    const char* name;
    std::vector<KVRET> reported;
    uint8_t lastPercent;  // below 100: the engine stopped while Cancel was disabled
    KVRET result;
    std::vector<Row> rows;
  } cases[] = {
      {"clean", {}, 100, KV_OK, {{"Info|||Check Complete, 0 Errors Found", 0}}},
      {"one error", {1609}, 100, KV_OK, {{"Error||1609|text of 1609", 1609}, {"Info|||Check Complete", 0}}},
      {"engine failed", {}, 40, 983, {{"Error||983|text of 983", 983}, {"Info|||Check Complete", 0}}},
      {"cancelled", {}, 40, ERR_CANCELLED, {{"Info|||Check Complete, 0 Errors Found", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckBridge bridge;
    TModalResult result = mrNone;
    TdlgChkProg* dlg = RunCheck(
        [&] {
          for (KVRET code : c.reported) kvUiBridge().ReportError(code, 96);
          ReportProgress(c.lastPercent, PROGRESS_FLAG_GAUGES);
          return c.result;
        },
        bridge, &result);
    EXPECT_EQ(Rows(*dlg), c.rows);
    EXPECT_EQ(result, mrCancel);  // the dialog only ever closes with Close / Cancel
    EXPECT_EQ(dlg->CommandResult(), c.result);
    EXPECT_EQ(dlg->Caption(), "Check Partition Results");
    dlg->Free();
  }
}

TEST(CheckDialog, FixQuestionIsAnsweredByFixCancelOrTheCloseBox) {
  enum Answer { kFix, kCancel, kCloseBox };
  struct Case {
    const char* name;
    Answer answer;
    uint32_t fixed;  // what the engine reports after the answer
    int32_t chosen;
    const char* row;
    bool cancelsCheck;
  } cases[] = {
      {"fix, fixed", kFix, 1, 1, "Error|Yes|501|text of 501", false},
      {"fix, failed", kFix, 0, 1, "Error|No|501|text of 501", false},
      {"cancel declines the fix only", kCancel, 0, 0, "Error|No|501|text of 501", false},
      {"close box", kCloseBox, 0, 0, "Error|No|501|text of 501", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckBridge bridge;
    int32_t chosen = -1;
    std::vector<KVRET> progressAnswers;
    TdlgChkProg* dlg = RunCheck(
        [&] {
          TdlgChkProg* d = bridge.dlg;
          ReportProgress(40, PROGRESS_FLAG_GAUGES);  // Cancel disabled while the engine works
          Later([&, d] {
            // While the question waits: Fix and Cancel enabled, the bar gives way to the prompt.
            EXPECT_EQ(d->FixState(), TdlgChkProg::kFixWaiting);
            EXPECT_TRUE(d->btnFix->Enabled() && d->btnCancel->Enabled());
            EXPECT_FALSE(d->progBar->Visible());
            EXPECT_EQ(d->lblStatus->Caption(), "Select Fix to continue checking or Cancel to quit.");
            if (c.answer == kFix) d->btnFix->Click();
            if (c.answer == kCancel) d->btnCancel->Click();
            if (c.answer == kCloseBox) d->SystemClose();
          });
          chosen = kvUiBridge().AskFix(501, 96, 0, 0, 0, nullptr, 0, nullptr);
          EXPECT_EQ(d->FixState(), TdlgChkProg::kFixIdle);
          EXPECT_FALSE(d->btnFix->Enabled());
          // As before the question; after the close box it stays the way out.
          EXPECT_EQ(d->btnCancel->Enabled(), c.cancelsCheck);
          EXPECT_TRUE(d->progBar->Visible());
          EXPECT_EQ(d->lblStatus->Caption(), "Checking");
          kvUiBridge().FixResult(501, c.fixed);
          d->MarkFixed(1);  // no row awaits any more: nothing changes
          progressAnswers.push_back(ReportProgress(60, PROGRESS_FLAG_GAUGES | PROGRESS_FLAG_CAN_CANCEL));
          ReportProgress(100, PROGRESS_FLAG_GAUGES);
          return KV_OK;
        },
        bridge);
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(progressAnswers, std::vector<KVRET>{c.cancelsCheck ? ERR_CANCELLED : KV_OK});
    EXPECT_EQ(Rows(*dlg), (std::vector<Row>{{c.row, 501}, {"Info|||Check Complete", 0}}));
    dlg->Free();
  }
}

TEST(CheckDialog, HeaderSectionsMoveTheColumnsAndLongTextScrollsSideways) {
  auto* dlg = NewForm<TdlgChkProg>(nullptr, nullptr);
  EXPECT_EQ(dlg->lbxErrs->Items.Count(), 0);  // the design-time rows are gone
  EXPECT_EQ(dlg->sbxErrList->HorzRange(), dlg->sbxErrList->Width() - 4);
  EXPECT_EQ(dlg->HelpContext, 200);
  auto boxes = std::make_shared<TScriptedMessageBoxes>();
  Application->SetMessageBoxService(boxes);
  dlg->btnHelp->Click();
  Application->SetMessageBoxService(nullptr);
  EXPECT_EQ(Application->LastHelpContext(), 200);

  dlg->hdrErrList->ResizeSection(0, 80);
  EXPECT_EQ((std::vector<int>{dlg->lbxErrs->GetPos(1), dlg->lbxErrs->GetPos(2), dlg->lbxErrs->GetPos(3),
                              dlg->lbxErrs->GetPos(4), dlg->lbxErrs->GetPos(5)}),
            (std::vector<int>{0, 79, 119, 169, 1000}));

  // A row whose description ends past the box: once drawn, the box scrolls to its end.
  int range = dlg->sbxErrList->HorzRange();
  dlg->lbxErrs->Add("Error||983|" + std::string(30, 'W') + " the end of a long description", 983);
  dlg->lbxErrs->Add("Info||32|short", 32);
  TBitmap shot;
  RenderForm(dlg, shot);
  // The list is resized from the event loop after the paint that measured the row.
  Application->ProcessMessages();
  Application->ProcessMessages();
  EXPECT_GT(dlg->WidestRow(), dlg->sbxErrList->Width());
  EXPECT_EQ(dlg->sbxErrList->HorzRange(), dlg->WidestRow() + 12);
  EXPECT_GT(dlg->sbxErrList->HorzRange(), range);
  EXPECT_EQ(dlg->lbxErrs->Width(), dlg->sbxErrList->HorzRange());
  EXPECT_EQ(dlg->hdrErrList->Width(), dlg->sbxErrList->HorzRange());
  dlg->sbxErrList->SetHorzPosition(100000);
  EXPECT_EQ(dlg->sbxErrList->HorzPosition(), dlg->sbxErrList->HorzRange() - dlg->sbxErrList->ClientWidth());
  dlg->Free();
}

TEST(CheckDialog, FixDialogsCloseWithTheirButtons) {
  struct Case {
    bool crossLinked;
    bool fix;
  } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.crossLinked ? "cross-linked" : "lost clusters") + (c.fix ? " fix" : " ignore"));
    ui::TlngForm* form = nullptr;
    TButton *ok = nullptr, *ignore = nullptr;
    if (c.crossLinked) {
      auto* d = NewForm<ui::TdlgErrCrssLnk>(nullptr);
      d->lbxFiles->Add("FRS #27", 27);
      d->rbtnSaveOne->SetChecked(true);
      EXPECT_EQ(d->Caption(), "Error - Cross-linked files");
      form = d, ok = d->btnOK, ignore = d->btnCancel;
    } else {
      auto* d = NewForm<ui::TdlgErrLstClust>(nullptr);
      d->rbtnDelete->SetChecked(true);
      EXPECT_EQ(d->Caption(), "Error - Lost clusters");
      form = d, ok = d->btnOK, ignore = d->btnCancel;
    }
    EXPECT_EQ(ok->Caption(), "&Fix");
    EXPECT_EQ(ignore->Caption(), "&Ignore");
    EXPECT_EQ(form->CancelButton(), ignore);
    Later([&] { (c.fix ? ok : ignore)->Click(); });
    EXPECT_EQ(form->ShowModal(), c.fix ? mrOk : mrCancel);
    if (auto* d = dynamic_cast<ui::TdlgErrCrssLnk*>(form)) {
      EXPECT_TRUE(d->rbtnSaveOne->Checked());
      EXPECT_EQ(d->lbxFiles->GetVal(0), 27);
    }
    if (auto* d = dynamic_cast<ui::TdlgErrLstClust*>(form)) {
      EXPECT_TRUE(d->rbtnDelete->Checked() && !d->rbtnSave->Checked());
    }
    form->Free();
  }
}

}  // namespace

}  // namespace dlg_check_test
