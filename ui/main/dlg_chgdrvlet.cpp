/*
 * Lets the user pick a new drive letter for a partition and hands the choice to a command object.
 * The constructor lays out the controls, creates the command from the selection, and fills the
 * list from the letters the command allows. Picking a row only stores the letter in the command;
 * nothing is committed until OK, which stores the shown letter once more and then commits. List
 * values and command letters share one numbering, 0 for A to 25 for Z.
 */
#include "ui/main/dlg_chgdrvlet.h"

#include <string>

#include "engine/uibridge.h"
#include "platform/forms/application.h"
#include "ui/main/dlg_layout.h"

namespace ui {

using namespace platform::forms;

namespace {

// Expects an index from 0 to 25; 2 gives "C:".
std::string LetterText(int32_t index) { return std::string(1, static_cast<char>('A' + index)) + ":"; }

}  // namespace

TdlgChgDriveLetter::TdlgChgDriveLetter(TComponent* owner, CI_SELECTION* selection) : TlngForm(owner) {
  DialogFrame(this, "dlgChgDriveLetter", "Change Drive Letter", 257, 105);

  lblCurDriveLetter = MakeControl<TLabel>(this, this, "lblCurDriveLetter", 16, 16, 110, 13);
  lblCurDriveLetter->SetCaption("Current drive letter:");
  lblCurDriveLetterVal = MakeControl<TLabel>(this, this, "lblCurDriveLetterVal", 136, 16, 60, 13);
  lblCurDriveLetterVal->SetCaption("None");
  lblNewDriveLetter = MakeControl<TLabel>(this, this, "lblNewDriveLetter", 16, 44, 110, 13);
  lblNewDriveLetter->SetCaption("New drive letter:");
  cbxDriveLetters = MakeControl<TComboBoxInt>(this, this, "cbxDriveLetters", 136, 40, 57, 21);
  cbxDriveLetters->SetStyle(TComboBoxStyle::csDropDownList);
  cbxDriveLetters->TabOrder = 0;
  lblNewDriveLetter->FocusControl = cbxDriveLetters;
  cbxDriveLetters->OnChange = [this](TObject* sender) { cbxDriveLettersChange(sender); };

  btnOk = MakeControl<TButton>(this, this, "btnOk", 8, 72, 75, 25);
  btnOk->SetCaption("&OK");
  btnOk->SetDefault(true);
  btnOk->TabOrder = 1;
  btnOk->OnClick = [this](TObject* sender) { btnOkClick(sender); };
  btnCancel = MakeControl<TButton>(this, this, "btnCancel", 91, 72, 75, 25);
  btnCancel->SetCaption("&Cancel");
  btnCancel->Cancel = true;
  btnCancel->TabOrder = 2;
  btnCancel->OnClick = [this](TObject* sender) { btnCancelClick(sender); };
  btnHelp = MakeControl<TButton>(this, this, "btnHelp", 174, 72, 75, 25);
  btnHelp->SetCaption("&Help");
  btnHelp->TabOrder = 3;
  btnHelp->OnClick = [this](TObject* sender) { btnHelpClick(sender); };
  SetActiveControl(cbxDriveLetters);
  OnCreate = [this](TObject* sender) { FormCreate(sender); };

  // On failure the form is left built but with an empty list and "None" as the current letter, so
  // the handlers below test command_ before using it.
  if (!MakeCommand(CI_TYPE_CHGDRVLET, selection)) return;
  cbxDriveLetters->Items.Clear();
  const uint8_t* allowed = command_->GetAllowedLetters();
  // The value kept with a row is the letter index, not the row number: if only D and F are
  // allowed, rows 0 and 1 hold 3 and 5.
  for (int32_t i = 0; i < 26; ++i)
    if (allowed[i] != 0) cbxDriveLetters->Add(LetterText(i), i);
  const int32_t initial = command_->GetInitialLetter();
  // Row 0 is the fallback when the current letter is absent from the list; an empty list gets no
  // selection.
  cbxDriveLetters->SetItemIndex(cbxDriveLetters->Items.Count() > 0 ? 0 : -1);
  if (initial >= 0) {
    lblCurDriveLetterVal->SetCaption(LetterText(initial));
    for (int i = 0; i < cbxDriveLetters->Items.Count(); ++i)
      if (cbxDriveLetters->GetVal(i) == initial) cbxDriveLetters->SetItemIndex(i);
  }
}

TdlgChgDriveLetter::~TdlgChgDriveLetter() = default;

void TdlgChgDriveLetter::FormCreate(TObject*) {
  Application->SetScreenCursor(crDefault);
  HelpContext = kHelpContext;
}

void TdlgChgDriveLetter::cbxDriveLettersChange(TObject*) {
  const int value = cbxDriveLetters->GetVal(cbxDriveLetters->ItemIndex());
  if (command_ != nullptr && value >= 0) command_->SetLetter(value);
}

void TdlgChgDriveLetter::btnOkClick(TObject* sender) {
  // Stores the preselected letter too, since the user may press OK without ever changing the list.
  cbxDriveLettersChange(sender);
  const KVRET ret = command_ != nullptr ? command_->Commit() : errorCode_;
  if (ret != KV_OK) {
    kvUiBridge().ShowError(ret, CI_ERROR_SEVERITY, 0, 0, 0);
    SetModalResult(mrCancel);
  } else {
    SetModalResult(mrOk);
  }
}

void TdlgChgDriveLetter::btnCancelClick(TObject*) { SetModalResult(mrCancel); }

void TdlgChgDriveLetter::btnHelpClick(TObject*) { Application->HelpContext(kHelpContext); }

}  // namespace ui
