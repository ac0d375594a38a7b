/*
 * Builds the dialog that collects the settings of a new partition and passes them to a CI_CREATE
 * command, which decides what is possible. The constructor makes the controls, obtains the command
 * and fills the type list; UpdateControls then copies the command's state to the screen. From
 * there a handler typically changes the command and ends in UpdateControls, so the controls show
 * what the command accepted, not what was asked for. The flag updating_ keeps clicks set off by
 * that copying from reaching the command again. OK takes over a size still being typed, hands over
 * the label and commits.
 */
#include "ui/main/dlg_create.h"

#include <cstdlib>
#include <string>

#include "engine/uibridge.h"
#include "ui/main/dlg_convert.h"
#include "ui/main/dlg_layout.h"
#include "ui/model/ci_label.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vfstype.h"

namespace ui {

using namespace platform::forms;
using model::QJ_GUI;

namespace {

// Stands in the drive letter's place when the command allows no letter.
constexpr int kMsgNone = 163;

// Caption of the FST_NEW line that closes the type list.
constexpr int kMsgUnformatted = 168;

constexpr int kMargin = 8, kButtonWidth = 75, kButtonHeight = 25;
constexpr int kLabelLeft = 16, kFieldLeft = 112, kFieldWidth = 145, kRowHeight = 21;
// The up-down's range lies evenly around its start position 0, so it can be stepped both ways.
constexpr int kSpinRange = 32000;

// Index 0 gives "A:", 2 gives "C:"; the index must lie within 0 to 25 to yield a letter.
std::string LetterText(int32_t index) { return std::string(1, static_cast<char>('A' + index)) + ":"; }

}  // namespace

// The controls are built before the command is requested, so a failed MakeCommand still leaves a
// complete form with an empty type list. The handlers cope with the missing command by testing
// command_ for null.
TdlgCreatePart::TdlgCreatePart(TComponent* owner, CI_SELECTION* selection) : TlngForm(owner) {
  BuildControls();
  if (!MakeCommand(CI_TYPE_CREATE, selection)) return;
  cbxPartType->Items.Clear();
  // Types the command cannot create are left out. A row brings either its own name or, when that
  // is null, the number of a catalogue text.
  for (const model::FsTypeRow* t : model::FsTypeChoices())
    if (command_->CanCreateType(t->type) != 0)
      cbxPartType->Add(t->choiceName != nullptr ? t->choiceName : GetMessageText(t->choiceMessage), t->type);
  // Added without asking CanCreateType, so the list has at least this line and index 0 below
  // exists.
  cbxPartType->Add(GetMessageText(kMsgUnformatted), model::FST_NEW);
  // A provisional choice: UpdateControls moves the selection to the command's own type if the list
  // contains it.
  cbxPartType->SetItemIndex(0);
  edtNewLabel->SetText("");
  UpdateControls();
}

TdlgCreatePart::~TdlgCreatePart() = default;

void TdlgCreatePart::BuildControls() {
  DialogFrame(this, "dlgCreatePart", "Create Partition", kClientWidth, kClientHeight);

  int top = 12;
  // Captures top by reference, so a call places its label at the height top has at that moment;
  // call it before top is advanced to the next row.
  const auto row = [&](TLabel** label, const char* name, const char* caption) {
    *label = MakeControl<TLabel>(this, this, name, kLabelLeft, top + 4, kFieldLeft - kLabelLeft - 4, 13);
    (*label)->SetCaption(caption);
  };
  row(&lblPartType, "lblPartType", "Create &as:");
  cbxPartType = MakeControl<TComboBoxInt>(this, this, "cbxPartType", kFieldLeft, top, kFieldWidth, kRowHeight);
  cbxPartType->SetStyle(TComboBoxStyle::csDropDownList);
  lblPartType->FocusControl = cbxPartType;
  top += 28;
  row(&lblNewLabel, "lblNewLabel", "&Label:");
  edtNewLabel = MakeControl<TEdit>(this, this, "edtNewLabel", kFieldLeft, top, kFieldWidth, kRowHeight);
  lblNewLabel->FocusControl = edtNewLabel;
  top += 28;
  row(&lblSize, "lblSize", "&Size:");
  edtSize = MakeControl<TDoubleEdit>(this, this, "edtSize", kFieldLeft, top, 90, kRowHeight);
  edtSize->SetText("0");
  lblSize->FocusControl = edtSize;
  spnSize = MakeControl<TUpDown>(this, this, "spnSize", kFieldLeft + 90, top, 16, kRowHeight);
  // The up-down is tied to this invisible edit instead of edtSize, because the text of edtSize is
  // written from the command's size in UpdateControls.
  edtHidSize = MakeControl<TEdit>(this, this, "edtHidSize", 0, 0, 10, kRowHeight);
  edtHidSize->SetVisible(false);
  spnSize->Min = -kSpinRange;
  spnSize->Max = kSpinRange;
  spnSize->Wrap = false;
  spnSize->Associate = edtHidSize;
  spnSize->SetPosition(0);
  lblMB = MakeControl<TLabel>(this, this, "lblMB", kFieldLeft + 112, top + 4, 24, 13);
  lblMB->SetCaption("MB");
  top += 34;

  // Two boxes share the width with three margins: (377 - 24) / 2 gives 176.
  const int groupWidth = (kClientWidth - 3 * kMargin) / 2;
  grpPartType = MakeControl<TGroupBox>(this, this, "grpPartType", kMargin, top, groupWidth, 64);
  grpPartType->SetCaption("Create as");
  rdoLogical = MakeControl<TRadioButton>(this, grpPartType, "rdoLogical", 10, 18, groupWidth - 20, 17);
  rdoLogical->SetCaption("Logical Partition");
  rdoPrimary = MakeControl<TRadioButton>(this, grpPartType, "rdoPrimary", 10, 38, groupWidth - 20, 17);
  rdoPrimary->SetCaption("Primary Partition");
  // The click handlers are connected further down and command_ is still null here, so this default
  // reaches no command.
  rdoLogical->SetChecked(true);
  grpPosition = MakeControl<TGroupBox>(this, this, "grpPosition", 2 * kMargin + groupWidth, top, groupWidth, 64);
  grpPosition->SetCaption("Position");
  rdoBeginFS = MakeControl<TRadioButton>(this, grpPosition, "rdoBeginFS", 10, 18, groupWidth - 20, 17);
  rdoBeginFS->SetCaption("Beginning of free space");
  rdoEndFS = MakeControl<TRadioButton>(this, grpPosition, "rdoEndFS", 10, 38, groupWidth - 20, 17);
  rdoEndFS->SetCaption("End of free space");
  rdoBeginFS->SetChecked(true);
  top += 74;

  row(&lblDriveLetter, "lblDriveLetter", "&Drive letter:");
  cbxDriveLetters = MakeControl<TComboBoxInt>(this, this, "cbxDriveLetters", kFieldLeft, top, 57, kRowHeight);
  cbxDriveLetters->SetStyle(TComboBoxStyle::csDropDownList);
  lblDriveLetter->FocusControl = cbxDriveLetters;
  // Occupies the same spot as the combo box; UpdateControls shows one of the two, depending on how
  // many letters there are.
  lblDriveLetterVal = MakeControl<TLabel>(this, this, "lblDriveLetterVal", kFieldLeft, top + 4, 60, 13);
  lblDriveLetterVal->SetCaption("None");
  top += 30;

  const int buttonTop = kClientHeight - kMargin - kButtonHeight;
  // Takes the height left above the buttons: top is 206 by now and buttonTop 264, which leaves 50.
  // A row added above shrinks it.
  mmoMessage = MakeControl<TMemo>(this, this, "mmoMessage", kMargin, top, kClientWidth - 2 * kMargin,
                                  buttonTop - kMargin - top);
  mmoMessage->SetReadOnly(true);
  mmoMessage->SetBorderStyle(TBorderStyle::bsNone);
  mmoMessage->SetColor(clBtnFace);
  mmoMessage->SetTabStop(false);

  btnOK = MakeControl<TButton>(this, this, "btnOK", kClientWidth - 3 * (kMargin + kButtonWidth), buttonTop,
                               kButtonWidth, kButtonHeight);
  btnOK->SetCaption("&OK");
  btnOK->SetDefault(true);
  btnCancel = MakeControl<TButton>(this, this, "btnCancel", kClientWidth - 2 * (kMargin + kButtonWidth), buttonTop,
                                   kButtonWidth, kButtonHeight);
  btnCancel->SetCaption("&Cancel");
  btnCancel->Cancel = true;
  btnHelp = MakeControl<TButton>(this, this, "btnHelp", kClientWidth - (kMargin + kButtonWidth), buttonTop,
                                 kButtonWidth, kButtonHeight);
  btnHelp->SetCaption("&Help");

  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnDestroy = [this](TObject* s) { FormDestroy(s); };
  btnOK->OnClick = [this](TObject* s) { btnOKClick(s); };
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };
  btnHelp->OnClick = [this](TObject* s) { btnHelpClick(s); };
  cbxPartType->OnChange = [this](TObject* s) { cbxPartTypeChange(s); };
  edtNewLabel->OnKeyPress = [this](TObject* s, char& k) { edtNewLabelKeyPress(s, k); };
  edtSize->OnExit = [this](TObject* s) { edtSizeExit(s); };
  edtSize->OnKeyDown = [this](TObject* s, int& k, unsigned sh) { edtSizeKeyDown(s, k, sh); };
  edtSize->OnKeyUp = [this](TObject* s, int& k, unsigned sh) { edtSizeKeyUp(s, k, sh); };
  // The hidden partner steps the up-down with the arrow keys.
  edtHidSize->OnKeyDown = [this](TObject*, int& k, unsigned) {
    if (k == VK_UP) spnSize->Step(TUDBtnType::btNext);
    if (k == VK_DOWN) spnSize->Step(TUDBtnType::btPrev);
  };
  spnSize->OnClick = [this](TObject* s, TUDBtnType b) { spnSizeClick(s, b); };
  rdoBeginFS->OnClick = [this](TObject* s) { rdoBeginFSClick(s); };
  rdoEndFS->OnClick = [this](TObject* s) { rdoEndFSClick(s); };
  rdoLogical->OnClick = [this](TObject* s) { rdoLogicalClick(s); };
  rdoPrimary->OnClick = [this](TObject* s) { rdoPrimaryClick(s); };
  cbxDriveLetters->OnChange = [this](TObject* s) { cbxDriveLettersChange(s); };
}

void TdlgCreatePart::FormCreate(TObject*) {
  Application->SetScreenCursor(crDefault);
  HelpContext = kHelpContext;
}

// Releases the command with the form; events that arrive later find command_ null and do nothing
// with it.
void TdlgCreatePart::FormDestroy(TObject*) { command_.reset(); }

// Brings the controls in line with the command and may be called repeatedly. Controls are mostly
// written just when they differ from the command, while the letter list is rebuilt on each call.
void TdlgCreatePart::UpdateControls() {
  if (command_ == nullptr) return;
  // The former value is put back at the end rather than false, so a nested call does not lift the
  // guard of the outer one.
  const bool wasUpdating = updating_;
  updating_ = true;
  const uint8_t type = command_->GetFsType();
  edtNewLabel->MaxLength = static_cast<int>(QJ_GUI::GetMaxLabelLength(type));

  const std::string size = MbText(command_->GetSizeMB(), false);
  if (edtSize->Text() != size) edtSize->SetText(size);

  // Selects the line whose value is the command's type; if no line has it, the selection stays as
  // it is.
  for (int i = 0; i < cbxPartType->Items.Count(); ++i)
    if (cbxPartType->GetVal(i) == type && cbxPartType->ItemIndex() != i) cbxPartType->SetItemIndex(i);

  // A maximum length of 0 marks a type without a volume label, so label and edit are greyed.
  const bool labelled = QJ_GUI::GetMaxLabelLength(type) != 0;
  lblNewLabel->SetEnabled(labelled);
  edtNewLabel->SetEnabled(labelled);

  rdoPrimary->SetEnabled(command_->CanBePrimary() != 0);
  rdoLogical->SetEnabled(command_->CanBeLogical() != 0);
  // Exactly 1 counts as primary; any other answer selects the logical button.
  const bool primary = command_->IsPrimary() == 1;
  if (rdoPrimary->Checked() != primary) rdoPrimary->SetChecked(primary);
  if (rdoLogical->Checked() != !primary) rdoLogical->SetChecked(!primary);

  const uint32_t warning = command_->GetWarning();
  const std::string message = warning != 0 ? GetMessageText(static_cast<int>(warning)) : "";
  // The memo's lines are joined without separators and compared with the new message, so an
  // unchanged warning is not written again.
  std::string shown;
  for (int i = 0; i < mmoMessage->Lines.Count(); ++i) shown += mmoMessage->Lines.Get(i);
  if (shown != message) {
    mmoMessage->Lines.Clear();
    if (!message.empty()) mmoMessage->Lines.Add(message);
  }

  cbxDriveLetters->Items.Clear();
  const uint8_t* allowed = command_->GetAllowedLetters();
  for (int32_t i = 0; i < 26; ++i)
    if (allowed[i] != 0) cbxDriveLetters->Add(LetterText(i), i);
  // With D and F allowed the combo box appears; with D alone the label reads "D:"; with none it
  // shows the catalogue text.
  const int letters = cbxDriveLetters->Items.Count();
  cbxDriveLetters->SetVisible(letters >= 2);
  lblDriveLetterVal->SetVisible(letters < 2);
  if (letters == 0) lblDriveLetterVal->SetCaption(GetMessageText(kMsgNone));
  if (letters == 1) lblDriveLetterVal->SetCaption(cbxDriveLetters->Items.Get(0));
  if (letters >= 2)
    for (int i = 0; i < letters; ++i)
      if (cbxDriveLetters->GetVal(i) == command_->GetChosenLetter()) cbxDriveLetters->SetItemIndex(i);
  updating_ = wasUpdating;
}

// Leaves *mb untouched when it returns false.
bool TdlgCreatePart::TypedSize(double* mb) const {
  const std::string text = edtSize->Text();
  // Tested first because strtod turns text without a number into 0, which would pass for a typed
  // size.
  if (!TDoubleEdit::IsNumber(text)) return false;
  *mb = std::strtod(text.c_str(), nullptr);
  return true;
}

bool TdlgCreatePart::ApplyTypedSize() {
  double mb = 0;
  if (!TypedSize(&mb)) {
    // The edit's own leave check: the conversion message, the focus kept, the size as it was.
    edtSize->DoExit();
    return false;
  }
  // The command may settle on another size than the typed one; UpdateControls then writes its
  // figure into the edit.
  command_->SetSizeMB(mb, 1);
  UpdateControls();
  return true;
}

void TdlgCreatePart::edtSizeExit(TObject*) {
  if (command_ != nullptr) ApplyTypedSize();
}

// The typed size goes to the command first, so the step starts from what the user sees. The key
// then travels to the hidden edit, whose handler steps the up-down; with invalid text no step is
// made.
void TdlgCreatePart::edtSizeKeyDown(TObject*, int& key, unsigned shift) {
  if (command_ == nullptr || (key != VK_UP && key != VK_DOWN)) return;
  if (ApplyTypedSize()) edtHidSize->KeyDown(key, shift);
  // Zeroed even when the size was refused, so the size edit does not act on the arrow key itself.
  key = 0;
}

void TdlgCreatePart::edtSizeKeyUp(TObject*, int& key, unsigned shift) {
  if (key != VK_UP && key != VK_DOWN) return;
  edtHidSize->KeyUp(key, shift);
  key = 0;
}

// Just the direction counts: the command chooses the size of the step, and the up-down's position
// is not read.
void TdlgCreatePart::spnSizeClick(TObject*, TUDBtnType button) {
  if (command_ == nullptr) return;
  if (button == TUDBtnType::btPrev) command_->DecSize();
  if (button == TUDBtnType::btNext) command_->IncSize();
  UpdateControls();
}

// Reacts when this button is the checked one and the click did not come from UpdateControls.
void TdlgCreatePart::rdoBeginFSClick(TObject*) {
  if (command_ == nullptr || updating_ || !rdoBeginFS->Checked()) return;
  command_->AlignToStart();
  UpdateControls();
}

void TdlgCreatePart::rdoEndFSClick(TObject*) {
  if (command_ == nullptr || updating_ || !rdoEndFS->Checked()) return;
  command_->AlignToEnd();
  UpdateControls();
}

void TdlgCreatePart::cbxPartTypeChange(TObject*) {
  if (command_ == nullptr || updating_ || cbxPartType->ItemIndex() < 0) return;
  command_->SetFsType(static_cast<uint8_t>(cbxPartType->GetVal(kCurrentLine)));
  // The new type's size bounds may move the partition away from the end.
  if (rdoEndFS->Checked()) command_->AlignToEnd();
  UpdateControls();
}

// Callers make sure that command_ exists. With the partition at the beginning, typed text is not
// passed on and UpdateControls replaces it with the command's size.
void TdlgCreatePart::ChooseKind(int32_t primary) {
  double mb = 0;
  const bool typed = TypedSize(&mb);
  command_->SetPrimary(primary);
  // A size edit without a number still sets the kind; the command keeps its size.
  if (rdoEndFS->Checked()) {
    // The size is set before the alignment, since the start of a partition that ends with the free
    // space depends on its size.
    if (typed) command_->SetSizeMB(mb, 0);
    command_->AlignToEnd();
  }
  UpdateControls();
}

void TdlgCreatePart::rdoLogicalClick(TObject*) {
  if (command_ != nullptr && !updating_ && rdoLogical->Checked()) ChooseKind(0);
}

void TdlgCreatePart::rdoPrimaryClick(TObject*) {
  if (command_ != nullptr && !updating_ && rdoPrimary->Checked()) ChooseKind(1);
}

void TdlgCreatePart::cbxDriveLettersChange(TObject*) {
  if (command_ == nullptr || updating_ || cbxDriveLetters->ItemIndex() < 0) return;
  command_->SetDriveLetter(cbxDriveLetters->GetVal(kCurrentLine));
}

// Lets the command judge the label as it would read with the new key. Control characters such as
// Backspace (8) pass unchecked; the cast keeps characters above 127 from looking negative and
// being taken for them.
void TdlgCreatePart::edtNewLabelKeyPress(TObject*, char& key) {
  if (command_ == nullptr || static_cast<unsigned char>(key) < ' ') return;
  const uint8_t type = command_->GetFsType();
  if (command_->SetNewLabel(ProspectiveText(*edtNewLabel, key).c_str(), type) == KV_OK) return;
  // The refused text was offered to the command, so the label without the new key is set again
  // before the key is swallowed.
  command_->SetNewLabel(edtNewLabel->Text().c_str(), type);
  key = 0;
  Application->MessageBeep(0);
}

void TdlgCreatePart::btnOKClick(TObject*) {
  if (command_ == nullptr) {
    SetModalResult(mrCancel);
    return;
  }
  // A size typed but not yet taken (the edit still has the focus) counts; a text that is no
  // number keeps the dialog open.
  if (ActiveControl() == edtSize && !ApplyTypedSize()) return;
  if (btnOK->CanFocus()) btnOK->SetFocus();
  const uint8_t type = command_->GetFsType();
  const size_t maxLength = static_cast<size_t>(edtNewLabel->MaxLength);
  KVRET ret = KV_OK;
  // Clears text typed while a type with labels was selected. A label that fitted an earlier type
  // but exceeds the current maximum is reported, not cut.
  if (maxLength == 0)
    edtNewLabel->SetText("");
  else if (edtNewLabel->Text().size() > maxLength)
    ret = CI_ERR_LABEL_TOO_LONG;
  // Needed although key presses already set the label: deletions by control keys change the edit
  // without telling the command.
  if (ret == KV_OK) ret = command_->SetNewLabel(edtNewLabel->Text().c_str(), type);
  if (ret == KV_OK) ret = command_->Commit();
  // A refused label or a failed commit leaves the dialog open, with the focus on the label for
  // another try.
  if (ret != KV_OK) {
    kvUiBridge().ShowError(ret, CI_ERROR_SEVERITY, 0, 0, 0);
    if (edtNewLabel->CanFocus()) edtNewLabel->SetFocus();
    return;
  }
  SetModalResult(mrOk);
}

void TdlgCreatePart::btnCancelClick(TObject*) { SetModalResult(mrCancel); }

void TdlgCreatePart::btnHelpClick(TObject*) { Application->HelpContext(kHelpContext); }

}  // namespace ui
