// The GUI bridges' dialog port over the forms.
#include "ui/main/bridge_forms.h"

#include "ui/main/dlg_check.h"
#include "ui/main/dlg_progress.h"

namespace pf = platform::forms;

namespace ui {

namespace {

// Holds only a reference, and its destructor leaves the dialog alone, so the view may go out of
// scope after RunModal has freed the dialog.
class ProgressDialogView : public model::ProgressView {
 public:
  explicit ProgressDialogView(TdlgProgress& dlg) : dlg_(dlg) {}
  void ProcessMessages() override { dlg_.ProcessMessages(); }
  bool CancelRequested() const override { return dlg_.CancelRequested(); }
  void EnableOk(bool enabled) override { dlg_.btnOK->SetEnabled(enabled); }
  void EnableCancel(bool enabled) override { dlg_.btnCancel->SetEnabled(enabled); }
  void SetTotal(int percent) override { dlg_.SetTotal(percent); }
  void SetStep(int row, int percent, int32_t captionId) override { dlg_.SetStep(row, percent, captionId); }
  void ShowResultLine(const std::string& line) override {
    dlg_.lblProgBar2->SetCaption(line);
    dlg_.lblProgBar2->Show();
  }
  void ShowOperation(const std::string& header, const std::string& description) override {
    dlg_.lblOpLabel->SetCaption(header);
    dlg_.mmoOperation->Lines.Clear();
    // An empty description leaves the memo without lines instead of with one blank line.
    if (!description.empty()) dlg_.mmoOperation->Lines.Add(description);
  }

 private:
  TdlgProgress& dlg_;
};

class CheckDialogView : public model::CheckView {
 public:
  explicit CheckDialogView(TdlgChkProg& dlg) : dlg_(dlg) {}
  void ProcessMessages() override { dlg_.ProcessMessages(); }
  bool CancelRequested() const override { return dlg_.CancelRequested(); }
  void EnableCancel(bool enabled) override { dlg_.btnCancel->SetEnabled(enabled); }
  void SetCancelCaption(const std::string& caption) override { dlg_.btnCancel->SetCaption(caption); }
  void SetBar(int percent) override { dlg_.progBar->SetPosition(percent); }
  void ShowBar(bool visible) override { dlg_.progBar->SetVisible(visible); }
  void ShowStatus(bool visible) override { dlg_.lblStatus->SetVisible(visible); }
  int AddRow(const std::string& text, int32_t value) override {
    const int row = dlg_.lbxErrs->Add(text, value);
    // Moves the selection along to the newest row; the index returned is the one lbxErrs gave it.
    dlg_.lbxErrs->SetItemIndex(row);
    return row;
  }
  void SetFixRow(int row) override { dlg_.SetFixRow(row); }
  int WaitForFix() override { return dlg_.WaitForFix(); }
  void MarkFixed(uint32_t fixed) override { dlg_.MarkFixed(fixed); }

 private:
  TdlgChkProg& dlg_;
};

// An icon outside the four cases yields 0, which adds no bits when ShowBox combines it with the
// button flags.
unsigned IconFlags(model::BoxIcon icon) {
  switch (icon) {
    case model::BoxIcon::kInformation: return pf::MB_ICONINFORMATION;
    case model::BoxIcon::kWarning: return pf::MB_ICONWARNING;
    case model::BoxIcon::kQuestion: return pf::MB_ICONQUESTION;
    case model::BoxIcon::kError: return pf::MB_ICONERROR;
    default: return 0;
  }
}

unsigned ButtonFlags(model::BoxButtons buttons) {
  switch (buttons) {
    case model::BoxButtons::kOkCancel: return pf::MB_OKCANCEL;
    case model::BoxButtons::kYesNo: return pf::MB_YESNO;
    default: return pf::MB_OK;
  }
}

// Shows `Dialog` for `command` modally; while it is open `*view` is its view and `*open` the
// dialog.
template <class Dialog, class ShownView, class View>
model::DialogEnd RunModal(CIBASE* command, View** view, Dialog** open) {
  // The form gets no owner, so this function must free it on every path after the null check. On
  // kNotShown neither *view nor *open has been touched.
  auto* dlg = pf::NewForm<Dialog>(nullptr, command);
  if (dlg == nullptr) return model::DialogEnd::kNotShown;
  ShownView shown(*dlg);
  *open = dlg;
  *view = &shown;
  // ShowModal returns only when the dialog has closed, so both pointers must be set before it for
  // code that runs meanwhile. They are cleared before Free, or a caller could reach a deleted
  // dialog through them.
  const pf::TModalResult result = dlg->ShowModal();
  *view = nullptr;
  *open = nullptr;
  dlg->Free();
  // Every close other than by OK counts as a cancel.
  return result == pf::mrOk ? model::DialogEnd::kOk : model::DialogEnd::kCancel;
}

}  // namespace

model::BoxAnswer FormsBridgePort::ShowBox(const std::string& caption, const std::string& text,
                                          model::BoxIcon icon, model::BoxButtons buttons) {
  // MessageBox takes the text before the caption, the reverse of this method's own order. Any
  // return value without a case becomes kCancel.
  switch (pf::Application->MessageBox(text, caption, ButtonFlags(buttons) | IconFlags(icon))) {
    case pf::IDOK: return model::BoxAnswer::kOk;
    case pf::IDYES: return model::BoxAnswer::kYes;
    case pf::IDNO: return model::BoxAnswer::kNo;
    default: return model::BoxAnswer::kCancel;
  }
}

model::DialogEnd FormsBridgePort::RunProgressDialog(CIBASE* command, model::ProgressView** view) {
  // The address of progress_ is handed over so that OpenProgressDialog returns the dialog while it
  // is shown and null afterwards.
  return RunModal<TdlgProgress, ProgressDialogView>(command, view, &progress_);
}

model::DialogEnd FormsBridgePort::RunCheckDialog(CIBASE* command, model::CheckView** view) {
  return RunModal<TdlgChkProg, CheckDialogView>(command, view, &check_);
}

// kIgnore covers both a dialog that could not be created and one closed without OK. kNone means OK
// was pressed with neither of the two radio buttons checked.
model::LostClustersAnswer FormsBridgePort::AskLostClusters() {
  auto* dlg = pf::NewForm<TdlgErrLstClust>(nullptr);
  if (dlg == nullptr) return model::LostClustersAnswer::kIgnore;
  dlg->rbtnSave->SetChecked(true);
  model::LostClustersAnswer answer = model::LostClustersAnswer::kIgnore;
  question_ = dlg;
  const pf::TModalResult result = dlg->ShowModal();
  question_ = nullptr;
  if (result == pf::mrOk) {
    // The buttons belong to the dialog, so the answer has to be read before Free.
    answer = dlg->rbtnSave->Checked()     ? model::LostClustersAnswer::kSave
             : dlg->rbtnDelete->Checked() ? model::LostClustersAnswer::kDelete
                                          : model::LostClustersAnswer::kNone;
  }
  dlg->Free();
  return answer;
}

// A dialog that cannot be created or is closed without OK returns the answer as
// default-constructed, so the defaults of CrossLinkAnswer decide what a cancel means.
model::CrossLinkAnswer FormsBridgePort::AskCrossLinked(const std::vector<model::CrossLinkRow>& rows) {
  using Choice = model::CrossLinkAnswer::Choice;
  model::CrossLinkAnswer answer;
  auto* dlg = pf::NewForm<TdlgErrCrssLnk>(nullptr);
  if (dlg == nullptr) return answer;
  dlg->lbxFiles->Items.Clear();
  for (const model::CrossLinkRow& row : rows) dlg->lbxFiles->Add(row.text, static_cast<int>(row.value));
  // Preselects the first row so that a choice about the selected file has a row even if the user
  // clicks none. With no rows there is nothing to select.
  if (!rows.empty()) dlg->lbxFiles->SetItemIndex(0);
  dlg->rbtnSaveAll->SetChecked(true);
  question_ = dlg;
  const pf::TModalResult result = dlg->ShowModal();
  question_ = nullptr;
  if (result == pf::mrOk) {
    answer.choice = dlg->rbtnSaveAll->Checked()     ? Choice::kSeparateCopies
                    : dlg->rbtnDeleteAll->Checked() ? Choice::kDeleteAll
                    : dlg->rbtnSaveOne->Checked()   ? Choice::kKeepSelected
                                                    : Choice::kNone;
    // Filled in for every choice made with OK, although kKeepSelected is the one that concerns a
    // single row.
    answer.selectedRow = dlg->lbxFiles->ItemIndex();
  }
  dlg->Free();
  return answer;
}

// Handles the messages of the whole application, so other event handlers can run in the middle of
// the caller's work.
void FormsGaugeView::ProcessMessages() { pf::Application->ProcessMessages(); }

}  // namespace ui
