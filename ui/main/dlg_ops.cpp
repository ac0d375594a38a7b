/*
 * Builds and runs the dialogs behind the partition operations: delete, format, label, bad sector
 * retest, hide, root resize and set active. TOpDialog supplies the frame, the three buttons and
 * two ways to answer an error: InputError keeps the dialog open, Finish closes it. Apart from
 * TdlgDelete, which is handed its command, a dialog makes its own from the selection, fills its
 * controls from it and passes the input back on OK. Where no command could be made, the
 * constructor stops early and OK ends with errorCode_. Formatting takes two dialogs, as
 * TdlgFormatConf opens TdlgFormat once the retyped label is accepted.
 */
#include "ui/main/dlg_ops.h"

#include <algorithm>
#include <string>

#include "engine/uibridge.h"
#include "ui/controls/message_format.h"
#include "ui/main/dlg_layout.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vfstype.h"
#include "ui/model/vpartition.h"

namespace ui {

using namespace platform::forms;

namespace {

// "Unable to create the dialog"
constexpr KVRET kErrNoDialog = 991;
constexpr int kButtonWidth = 75, kButtonHeight = 25, kButtonGap = 8;

// `text` with every "&" doubled, so that a label shows the ampersand itself.
std::string Escaped(const std::string& text) {
  // Without a QJ_GUI instance the text comes back unchanged, with its ampersands single.
  model::QJ_GUI* gui = model::QJ_GUI::Instance();
  return gui != nullptr ? std::string(gui->EscapeAmpersands(text.c_str())) : text;
}

// Empty when there is no QJ_GUI instance or no partition, so callers need no null check of their
// own.
std::string PartitionCaption(const model::VPartition* partition) {
  model::QJ_GUI* gui = model::QJ_GUI::Instance();
  return gui != nullptr && partition != nullptr ? std::string(gui->GetCaption(*partition)) : std::string();
}

// The key check of the label edits: a printable key that would make the label invalid for
// `fsType` is discarded with the system beep, and the command keeps the edit's text.
void CheckLabelKey(CI_LABEL* command, const TCustomEdit& edit, uint8_t fsType, char& key) {
  // Codes below 32, such as backspace (8), pass unchecked so that the edit still handles them. The
  // cast matters where char is signed: 0xE9 would compare as -23 and slip through as a control
  // key, while as 233 it is checked.
  if (command == nullptr || static_cast<unsigned char>(key) < 32) return;
  // The check is done by really setting the label on the command. A refused key therefore needs
  // the second SetNewLabel, which puts the text still in the edit back in the command.
  if (command->SetNewLabel(ProspectiveText(edit, key).c_str(), fsType) == KV_OK) return;
  command->SetNewLabel(edit.Text().c_str(), fsType);
  key = 0;
  Application->MessageBeep(0);
}

// The owner is also the parent, so it must really be a TWinControl; the cast does not check this.
// The caption is used as given: "&" marks an access key, and text that comes from a partition has
// to go through Escaped first.
TLabel* MakeLabel(TComponent* owner, const char* name, const std::string& caption, int left, int top, int width) {
  TLabel* label = MakeControl<TLabel>(owner, static_cast<TWinControl*>(owner), name, left, top, width, 13);
  label->SetCaption(caption);
  return label;
}

}  // namespace

// The text as it will read once `key` is typed: the key replaces the selection, or is inserted
// where nothing is selected. "DATA" with SelStart 1, SelLength 2 and key 'X' gives "DXA". Both
// values are cut to the text's length, since replace throws for a start beyond the end.
std::string ProspectiveText(const TCustomEdit& edit, char key) {
  std::string text = edit.Text();
  const size_t start = std::min(static_cast<size_t>(edit.SelStart()), text.size());
  const size_t length = std::min(static_cast<size_t>(edit.SelLength()), text.size() - start);
  return text.replace(start, length, 1, key);
}

// ---- the common pattern -----------------------------------------------------------------------

TOpDialog::TOpDialog(TComponent* owner, const char* name, const char* caption, int width, int height,
                     int helpContext)
    : TlngForm(owner), helpContext_(helpContext) {
  DialogFrame(this, name, caption, width, height);

  // OK, Cancel and Help centred along the bottom.
  const int top = height - kButtonHeight - 8;
  // The three buttons and two gaps take 3 * 75 + 2 * 8 = 241 pixels. In a dialog 344 wide, 103
  // remain, so the buttons start at 51, 134 and 217.
  int left = (width - 3 * kButtonWidth - 2 * kButtonGap) / 2;
  btnOK = MakeControl<TButton>(this, this, "btnOK", left, top, kButtonWidth, kButtonHeight);
  btnOK->SetCaption("&OK");
  btnOK->SetDefault(true);
  // The buttons take tab orders 10 to 12, which leaves the low numbers to the input fields of the
  // derived dialogs; those start at 0 and so come first.
  btnOK->TabOrder = 10;
  btnOK->OnClick = [this](TObject* sender) { btnOKClick(sender); };
  left += kButtonWidth + kButtonGap;
  btnCancel = MakeControl<TButton>(this, this, "btnCancel", left, top, kButtonWidth, kButtonHeight);
  btnCancel->SetCaption("&Cancel");
  btnCancel->Cancel = true;
  btnCancel->TabOrder = 11;
  btnCancel->OnClick = [this](TObject* sender) { btnCancelClick(sender); };
  left += kButtonWidth + kButtonGap;
  btnHelp = MakeControl<TButton>(this, this, "btnHelp", left, top, kButtonWidth, kButtonHeight);
  btnHelp->SetCaption("&Help");
  btnHelp->TabOrder = 12;
  btnHelp->OnClick = [this](TObject* sender) { btnHelpClick(sender); };
  OnCreate = [this](TObject* sender) { FormCreate(sender); };
}

// The form gets the same help context that btnHelpClick opens, so both lead to one topic.
void TOpDialog::FormCreate(TObject*) {
  Application->SetScreenCursor(crDefault);
  HelpContext = helpContext_;
}

void TOpDialog::btnCancelClick(TObject*) { SetModalResult(mrCancel); }

void TOpDialog::btnHelpClick(TObject*) { Application->HelpContext(helpContext_); }

// Appends to the caption already there, so call it once per dialog. The partition's caption is not
// escaped, because a title bar shows "&" as it is, unlike a label.
void TOpDialog::AddPartitionToCaption(const model::VPartition* partition) {
  SetCaption(Caption() + " - " + PartitionCaption(partition));
}

// For errors the user can correct: it reports the code and selects the whole text for retyping. No
// modal result is set, so the dialog stays open.
void TOpDialog::InputError(KVRET code, TCustomEdit* edit) {
  kvUiBridge().ShowError(code, CI_ERROR_SEVERITY, 0, 0, 0);
  edit->SelectAll();
  if (edit->CanFocus()) edit->SetFocus();
  SetActiveControl(edit);
}

// For results that end the dialog: it closes either way, after showing the error if there is one.
// The caller of ShowModal gets mrCancel for a failure just as for the Cancel button, and mrOk only
// for KV_OK.
void TOpDialog::Finish(KVRET code) {
  if (code != KV_OK) kvUiBridge().ShowError(code, CI_ERROR_SEVERITY, 0, 0, 0);
  SetModalResult(code == KV_OK ? mrOk : mrCancel);
}

// ---- the retyped label: TdlgDelete --------------------------------------------------------------

constexpr int kConfirmWidth = 344, kConfirmHeight = 148;

TConfirmDialog::TConfirmDialog(TComponent* owner, const char* name, const char* caption, int helpContext)
    : TOpDialog(owner, name, caption, kConfirmWidth, kConfirmHeight, helpContext) {
  lblPartID = MakeLabel(this, "lblPartID", "Selected partition:", 12, 12, 320);
  // With automatic sizing off, the label keeps its 320 pixels whatever length of text
  // ShowConfirmation puts in later.
  lblPartID->SetAutoSize(false);
  lblPartID->SetBounds(12, 12, 320, 13);
  lblCurVolLabel = MakeLabel(this, "lblCurVolLabel", "Current volume label:", 12, 38, 140);
  lblCurVolLabelVal = MakeLabel(this, "lblCurVolLabelVal", "", 160, 38, 170);
  lblEnterCurLabel = MakeLabel(this, "lblEnterCurLabel", "Enter the current volume label to continue:", 12, 64, 320);
  edtEnterCurLabel = MakeControl<TEdit>(this, this, "edtEnterCurLabel", 12, 82, 230, 21);
  edtEnterCurLabel->TabOrder = 0;
  lblEnterCurLabel->FocusControl = edtEnterCurLabel;
  SetActiveControl(edtEnterCurLabel);
}

// `message` is the number of a text with a place for the partition's caption. Only the inserted
// caption is escaped, not the message around it, so an access key in the message would still work.
void TConfirmDialog::ShowConfirmation(int message, const std::string& caption, const std::string& label) {
  lblPartID->SetCaption(FormatMessage(GetMessageText(message), {Escaped(caption)}));
  lblCurVolLabelVal->SetCaption(Escaped(label));
}

TdlgDelete::TdlgDelete(TComponent* owner, CI_DELETE* command)
    : TConfirmDialog(owner, "dlgDelete", "Delete Partition", kHelpContext), command_(command) {
  // A null command counts as no selection. On any error the labels stay unfilled and the code is
  // kept in errorCode_.
  errorCode_ = command_ != nullptr ? command_->GetErrorCode() : CI_ERR_NO_SELECTION;
  if (errorCode_ != KV_OK) return;
  ShowConfirmation(186, command_->GetCaption(), command_->InitConfirmLabel());
}

// Commits nothing itself: mrOk only tells the caller that the retyped label was accepted. A wrong
// label leaves the dialog open with the text selected.
void TdlgDelete::btnOKClick(TObject*) {
  const KVRET ret = command_ != nullptr ? command_->CheckConfirmText(edtEnterCurLabel->Text()) : errorCode_;
  if (ret != KV_OK) InputError(ret, edtEnterCurLabel);
  else SetModalResult(mrOk);
}

// ---- TdlgFormatConf ---------------------------------------------------------------------------

TdlgFormatConf::TdlgFormatConf(TComponent* owner, CI_SELECTION* selection)
    : TConfirmDialog(owner, "dlgFormatConf", "Format Verification", kHelpContext), selection_(selection) {
  // The same button under a second name, so it keeps the place, the default role and the tab order
  // of OK. Its access key is "o" because "&Cancel" already uses "C".
  btnContinue = btnOK;
  btnContinue->SetName("btnContinue");
  btnContinue->SetCaption("C&ontinue");
  if (!MakeCommand(command_, CI_TYPE_FORMAT, selection)) return;
  ShowConfirmation(342, command_->GetCaption(), command_->InitConfirmLabel());
}

TdlgFormatConf::~TdlgFormatConf() = default;

// Checks the retyped label, then runs TdlgFormat in place of this dialog and passes its outcome
// on. Only a wrong label lets the user try again here; the other errors close the dialog through
// Finish.
void TdlgFormatConf::btnContinueClick(TObject*) {
  if (btnContinue->CanFocus()) btnContinue->SetFocus();
  if (command_ == nullptr) return Finish(errorCode_);
  command_->SetConfirmText(edtEnterCurLabel->Text().c_str());
  const KVRET ret = command_->CheckConfirmText();
  if (ret != KV_OK) return InputError(ret, edtEnterCurLabel);

  TdlgFormat* format = nullptr;
  // A std::exception thrown while the dialog is built is turned into a null pointer, which is
  // reported below as kErrNoDialog instead of leaving the click handler.
  try {
    format = NewForm<TdlgFormat>(this, selection_);
  } catch (const std::exception&) {
    format = nullptr;
  }
  const KVRET error = format == nullptr ? kErrNoDialog : format->GetErrorCode();
  // The format dialog can exist and still be unusable, when its constructor recorded an error. It
  // is freed before Finish reports that error, and is never shown.
  if (error != KV_OK) {
    if (format != nullptr) format->Free();
    return Finish(error);
  }
  Hide();
  const TModalResult result = format->ShowModal();
  format->Free();
  // Set directly and not through Finish, since TdlgFormat has already shown its own errors. Every
  // result other than mrOk becomes mrCancel.
  SetModalResult(result == mrOk ? mrOk : mrCancel);
}

// ---- TdlgFormat -------------------------------------------------------------------------------

TdlgFormat::TdlgFormat(TComponent* owner, CI_SELECTION* selection)
    : TOpDialog(owner, "dlgFormat", "Format Partition", 296, 124, kHelpContext) {
  lblPartType = MakeLabel(this, "lblPartType", "&Partition type:", 12, 16, 100);
  cbxPartType = MakeControl<TComboBoxInt>(this, this, "cbxPartType", 120, 12, 160, 21);
  cbxPartType->SetStyle(TComboBoxStyle::csDropDownList);
  cbxPartType->TabOrder = 0;
  lblPartType->FocusControl = cbxPartType;
  lblNewLabel = MakeLabel(this, "lblNewLabel", "&Label:", 12, 50, 100);
  edtNewLabel = MakeControl<TEdit>(this, this, "edtNewLabel", 120, 46, 160, 21);
  edtNewLabel->TabOrder = 1;
  lblNewLabel->FocusControl = edtNewLabel;
  cbxPartType->OnChange = [this](TObject* sender) { cbxPartTypeChange(sender); };
  edtNewLabel->OnKeyPress = [this](TObject* sender, char& key) { edtNewLabelKeyPress(sender, key); };
  SetActiveControl(cbxPartType);

  if (!MakeCommand(command_, CI_TYPE_FORMAT, selection)) return;
  // Only the types the command can format this selection as are offered. Each item carries its
  // type as its value, which SelectedType reads back; a row without a choiceName takes its text
  // from the message table.
  for (const model::FsTypeRow* t : model::FsTypeChoices())
    if (command_->CanFormatAs(t->type) != 0)
      cbxPartType->Add(t->choiceName != nullptr ? t->choiceName : GetMessageText(t->choiceMessage), t->type);
  if (cbxPartType->Items.Count() > 0) cbxPartType->SetItemIndex(0);
  edtNewLabel->SetText(command_->GetLabel());
  // Called by hand so that the label field suits the preselected type from the start. It has to
  // follow SetText, because it empties the field again for a type without labels.
  cbxPartTypeChange(cbxPartType);
}

TdlgFormat::~TdlgFormat() = default;

// The type stored with the chosen item, or 0 when the stored value is zero or negative.
uint8_t TdlgFormat::SelectedType() const {
  const int value = cbxPartType->GetVal(cbxPartType->ItemIndex());
  return value > 0 ? static_cast<uint8_t>(value) : 0;
}

// A type whose longest label is 0 characters gets its label field greyed and emptied. FST_OTHER is
// exempt and keeps the field enabled.
void TdlgFormat::cbxPartTypeChange(TObject*) {
  const uint8_t type = SelectedType();
  const bool unlabelled = type != model::FST_OTHER && model::QJ_GUI::GetMaxLabelLength(type) == 0;
  lblNewLabel->SetEnabled(!unlabelled);
  edtNewLabel->SetEnabled(!unlabelled);
  edtNewLabel->SetColor(unlabelled ? clBtnFace : clWindow);
  if (unlabelled) edtNewLabel->SetText("");
  edtNewLabel->MaxLength = static_cast<int>(model::QJ_GUI::GetMaxLabelLength(type));
}

void TdlgFormat::edtNewLabelKeyPress(TObject*, char& key) {
  CheckLabelKey(command_.get(), *edtNewLabel, SelectedType(), key);
}

void TdlgFormat::btnOKClick(TObject*) {
  if (command_ == nullptr) return Finish(errorCode_);
  const uint8_t type = SelectedType();
  if (btnOK->CanFocus()) btnOK->SetFocus();
  const size_t max = static_cast<size_t>(edtNewLabel->MaxLength);
  // MaxLength limits typing but does not shorten text already there. A label of 20 characters
  // entered under a limit of 32 is still 20 long after a type with a limit of 11 is chosen, so the
  // length is checked again here.
  if (max != 0 && edtNewLabel->Text().size() > max) return InputError(CI_ERR_LABEL_TOO_LONG, edtNewLabel);
  if (max == 0) edtNewLabel->SetText("");
  // The label must be in the command before Commit, and is checked against the chosen type. A
  // refused label keeps the dialog open, while a failed Commit closes it through Finish.
  const KVRET ret = command_->SetNewLabel(edtNewLabel->Text().c_str(), type);
  if (ret != KV_OK) return InputError(ret, edtNewLabel);
  Finish(command_->Commit(type));
}

// ---- TdlgLabel --------------------------------------------------------------------------------

TdlgLabel::TdlgLabel(TComponent* owner, CI_SELECTION* selection)
    : TOpDialog(owner, "dlgLabel", "Label Partition", 320, 112, kHelpContext) {
  lblCurLabel = MakeLabel(this, "lblCurLabel", "Current label:", 12, 16, 90);
  lblCurLabelVal = MakeLabel(this, "lblCurLabelVal", "", 110, 16, 200);
  lblNewLabel = MakeLabel(this, "lblNewLabel", "&New label:", 12, 46, 90);
  edtNewLabel = MakeControl<TEdit>(this, this, "edtNewLabel", 110, 42, 198, 21);
  edtNewLabel->TabOrder = 0;
  lblNewLabel->FocusControl = edtNewLabel;
  edtNewLabel->OnKeyPress = [this](TObject* sender, char& key) { edtNewLabelKeyPress(sender, key); };
  SetActiveControl(edtNewLabel);

  if (!MakeCommand(command_, CI_TYPE_LABEL, selection)) return;
  const model::VPartition* partition = command_->GetPartition();
  AddPartitionToCaption(partition);
  // The label control needs the escaped text; the edit below takes the raw label, as doubled
  // ampersands there would become part of the new label.
  lblCurLabelVal->SetCaption(Escaped(command_->GetLabel()));
  edtNewLabel->SetText(command_->GetLabel());
  // The partition keeps its file system here, so the limit is set once and not on each change as
  // in TdlgFormat.
  edtNewLabel->MaxLength = static_cast<int>(model::QJ_GUI::GetMaxLabelLength(partition->GetFileSystem()->GetType()));
}

TdlgLabel::~TdlgLabel() = default;

// This dialog offers no choice of type, so 0 is passed in its place, as btnOKClick does for
// SetNewLabel and Commit.
void TdlgLabel::edtNewLabelKeyPress(TObject*, char& key) { CheckLabelKey(command_.get(), *edtNewLabel, 0, key); }

// Errors from SetNewLabel and from Commit are both treated as input errors, so the user can change
// the label and try again. Commit is skipped when the label was refused.
void TdlgLabel::btnOKClick(TObject*) {
  if (command_ == nullptr) return Finish(errorCode_);
  KVRET ret = command_->SetNewLabel(edtNewLabel->Text().c_str(), 0);
  if (ret == KV_OK) ret = command_->Commit(0);
  if (ret != KV_OK) return InputError(ret, edtNewLabel);
  SetModalResult(mrOk);
}

// ---- TdlgBSRetest -----------------------------------------------------------------------------

TdlgBSRetest::TdlgBSRetest(TComponent* owner, CI_SELECTION* selection)
    : TOpDialog(owner, "dlgBSRetest", "Bad Sector Retest", 320, 104, kHelpContext) {
  lblExplain = MakeLabel(this, "lblExplain",
                         "The sectors marked bad on this partition will be tested again; those that "
                         "read correctly are given back to the file system.",
                         12, 12, 296);
  lblExplain->SetAutoSize(false);
  lblExplain->SetWordWrap(true);
  lblExplain->SetBounds(12, 12, 296, 44);
  SetActiveControl(btnOK);

  if (!MakeCommand(command_, CI_TYPE_RETEST, selection)) return;
  AddPartitionToCaption(command_->GetPartition());
}

TdlgBSRetest::~TdlgBSRetest() = default;

// Commit is called from within this handler, so the dialog is hidden and the waiting messages are
// handled first; the windows behind it can then repaint before the work starts. An error is shown
// afterwards, with the dialog already hidden.
void TdlgBSRetest::btnOKClick(TObject*) {
  if (command_ == nullptr) return Finish(errorCode_);
  Hide();
  Application->ProcessMessages();
  Finish(command_->Commit());
}

// ---- TdlgHide ---------------------------------------------------------------------------------

TdlgHide::TdlgHide(TComponent* owner, CI_SELECTION* selection)
    : TOpDialog(owner, "dlgHide", "Hide Partition", 320, 80, kHelpContext) {
  lblWarning = MakeLabel(this, "lblWarning", "Hiding this partition may cause drive letters to change.", 12, 14, 296);
  SetActiveControl(btnOK);

  if (!MakeCommand(command_, CI_TYPE_HIDE, selection)) return;
  AddPartitionToCaption(command_->GetPartition());
}

TdlgHide::~TdlgHide() = default;

// Closes the dialog whatever the outcome, since there is no input to correct.
void TdlgHide::btnOKClick(TObject*) { Finish(command_ != nullptr ? command_->Commit() : errorCode_); }

// ---- TdlgResizeRoot ---------------------------------------------------------------------------

TdlgResizeRoot::TdlgResizeRoot(TComponent* owner, CI_SELECTION* selection)
    : TOpDialog(owner, "dlgResizeRoot", "Resize Root", 296, 136, kHelpContext) {
  lblCurUsed = MakeLabel(this, "lblCurUsed", "Entries in use:", 12, 14, 120);
  lblCurUsedVal = MakeLabel(this, "lblCurUsedVal", "", 140, 14, 140);
  lblCurCapacity = MakeLabel(this, "lblCurCapacity", "Current capacity:", 12, 36, 120);
  lblCurCapacityVal = MakeLabel(this, "lblCurCapacityVal", "", 140, 36, 140);
  lblNewCapacity = MakeLabel(this, "lblNewCapacity", "&New capacity:", 12, 66, 120);
  edtNewCapacity = MakeControl<TEdit>(this, this, "edtNewCapacity", 140, 62, 80, 21);
  edtNewCapacity->TabOrder = 0;
  lblNewCapacity->FocusControl = edtNewCapacity;
  spnNewCapacity = MakeControl<TUpDown>(this, this, "spnNewCapacity", 220, 62, 16, 21);
  spnNewCapacity->TabOrder = 1;
  edtNewCapacity->OnExit = [this](TObject* sender) { edtNewCapacityExit(sender); };
  spnNewCapacity->OnChanging = [this](TObject* sender, bool& allow) { spnNewCapacityChanging(sender, allow); };
  spnNewCapacity->OnClick = [this](TObject* sender, TUDBtnType button) { spnNewCapacityClick(sender, button); };
  SetActiveControl(edtNewCapacity);

  if (!MakeCommand(command_, CI_TYPE_LABEL, selection)) return;
  AddPartitionToCaption(command_->GetPartition());
  // The range goes in before the position, because an up-down control keeps its position within
  // Min and Max and could cut a large capacity to the range it had before.
  spnNewCapacity->Min = static_cast<int>(command_->GetMinEntries());
  spnNewCapacity->Max = static_cast<int>(command_->GetMaxEntries());
  spnNewCapacity->Increment = static_cast<int>(command_->GetEntriesStep());
  spnNewCapacity->SetPosition(static_cast<int>(command_->GetEntries()));
  lblCurUsedVal->SetCaption(std::to_string(command_->GetUsedEntries()) + GetMessageText(1046));
  lblCurCapacityVal->SetCaption(std::to_string(command_->GetEntries()) + GetMessageText(1045));
  edtNewCapacity->SetText(std::to_string(command_->GetEntries()));
}

TdlgResizeRoot::~TdlgResizeRoot() = default;

// Takes over the typed capacity when the focus leaves the edit. The command has the last word: its
// value is read back after SetEntries and shown in both the edit and the up-down, so the three
// agree.
void TdlgResizeRoot::edtNewCapacityExit(TObject*) {
  if (command_ == nullptr) return;
  int entries = 0;
  try {
    entries = StrToInt(edtNewCapacity->Text());
  } catch (const EConvertError& e) {
    // The form library's message; the capacity stays as it was, and the edit shows it.
    Application->HandleException(e);
    edtNewCapacity->SetText(std::to_string(command_->GetEntries()));
    return;
  }
  // A negative entry is passed as 0. Cast directly, -5 would become 4294967291.
  command_->SetEntries(entries < 0 ? 0u : static_cast<uint32_t>(entries));
  spnNewCapacity->SetPosition(static_cast<int>(command_->GetEntries()));
  edtNewCapacity->SetText(std::to_string(command_->GetEntries()));
}

// Runs before the position moves, and reads the step from the command again each time. With no
// command the step counts as 0 too, so the arrows do nothing.
void TdlgResizeRoot::spnNewCapacityChanging(TObject*, bool& allowChange) {
  // Without a step the capacity cannot change.
  const uint32_t step = command_ != nullptr ? command_->GetEntriesStep() : 0;
  spnNewCapacity->Increment = static_cast<int>(step);
  if (step == 0) allowChange = false;
}

// The position has already moved by now. It is offered to the command, and the value the command
// then holds goes back to both controls, as in edtNewCapacityExit.
void TdlgResizeRoot::spnNewCapacityClick(TObject*, TUDBtnType) {
  if (command_ == nullptr) return;
  command_->SetEntries(static_cast<uint32_t>(spnNewCapacity->Position()));
  spnNewCapacity->SetPosition(static_cast<int>(command_->GetEntries()));
  edtNewCapacity->SetText(std::to_string(command_->GetEntries()));
}

void TdlgResizeRoot::btnOKClick(TObject*) {
  if (command_ == nullptr) return Finish(errorCode_);
  // The edit's exit handler runs first, as the focus leaves it.
  if (btnOK->CanFocus()) btnOK->SetFocus();
  // Catches a typed value the command has not received, for instance when the button could not
  // take the focus: with "600" in the edit and 512 in the command, the exit handler is called
  // directly. After a normal exit the two texts match and nothing happens.
  if (edtNewCapacity->Text() != std::to_string(command_->GetEntries())) edtNewCapacityExit(edtNewCapacity);
  const KVRET ret = command_->Commit();
  if (ret != KV_OK) return InputError(ret, edtNewCapacity);
  SetModalResult(mrOk);
}

// ---- TdlgSetActive ----------------------------------------------------------------------------

TdlgSetActive::TdlgSetActive(TComponent* owner, CI_SELECTION* selection)
    : TOpDialog(owner, "dlgSetActive", "Set Active Partition", 360, 128, kHelpContext) {
  lblCurActive = MakeLabel(this, "lblCurActive", "Current active partition:", 12, 14, 140);
  lblCurActiveVal = MakeLabel(this, "lblCurActiveVal", "", 160, 14, 190);
  lblNewActive = MakeLabel(this, "lblNewActive", "New active partition:", 12, 36, 140);
  lblNewActiveVal = MakeLabel(this, "lblNewActiveVal", "", 160, 36, 190);
  lblSetActive1 =
      MakeLabel(this, "lblSetActive1", "Are you sure you want to change the active partition?", 12, 60, 336);
  lblSetActive2 = MakeLabel(this, "lblSetActive2", "", 12, 76, 336);
  SetActiveControl(btnOK);

  if (!MakeCommand(command_, CI_TYPE_SET_ACTIVE, selection)) return;
  const std::string active = command_->GetActiveCaption(selection->drive);
  // An empty caption means that no active partition was found to name, so a message text stands in
  // its place.
  lblCurActiveVal->SetCaption(active.empty() ? GetMessageText(1062) : Escaped(active));
  lblNewActiveVal->SetCaption(Escaped(command_->GetCaption()));
  // When the active partition is a boot manager, other texts replace the plain question and fill
  // the second line, which is otherwise empty.
  if (command_->GetActiveFsClass() == model::CLASS_BOOT_MANAGER) {
    lblSetActive1->SetCaption(GetMessageText(1061));
    lblSetActive2->SetCaption(GetMessageText(1063));
  }
}

TdlgSetActive::~TdlgSetActive() = default;

void TdlgSetActive::btnOKClick(TObject*) { Finish(command_ != nullptr ? command_->Commit() : errorCode_); }

}  // namespace ui
