// The Change Drive Letter dialog: the partition's current letter and a list of the letters it
// may take; OK commits the drive-letter command, whose error (the letter left as it was, 952)
// is shown and closes the dialog with Cancel.
//
//   auto* dlg = NewForm<TdlgChgDriveLetter>(owner, &selection);
//   if (dlg->GetErrorCode() != 0) report it and do not show the dialog;
//   else dlg->ShowModal();
//   dlg->Free();
#pragma once
#include <cstdint>
#include <memory>

#include "engine/kvcodes.h"
#include "platform/forms/stdctrls.h"
#include "ui/controls/lngform.h"
#include "ui/main/dlg_command.h"
#include "ui/controls/valuelists.h"
#include "ui/model/ci_commands.h"

namespace ui {

class TdlgChgDriveLetter : public TlngForm, public CommandDialog<CI_CHGDRVLET> {
  KV_FORMS_CLASS(TdlgChgDriveLetter, TlngForm)
 public:
  static constexpr int kHelpContext = 89;

  TdlgChgDriveLetter(platform::forms::TComponent* owner, CI_SELECTION* selection);
  ~TdlgChgDriveLetter() override;

  // 0 when the dialog may be shown; else the command's construction error for the opener.
  // The command; null when its construction failed.

  platform::forms::TLabel* lblCurDriveLetter;
  platform::forms::TLabel* lblCurDriveLetterVal;
  platform::forms::TLabel* lblNewDriveLetter;
  TComboBoxInt* cbxDriveLetters;
  platform::forms::TButton* btnOk;
  platform::forms::TButton* btnCancel;
  platform::forms::TButton* btnHelp;

  void FormCreate(platform::forms::TObject* sender);
  void cbxDriveLettersChange(platform::forms::TObject* sender);
  void btnOkClick(platform::forms::TObject* sender);
  void btnCancelClick(platform::forms::TObject* sender);
  void btnHelpClick(platform::forms::TObject* sender);

 private:
};

}  // namespace ui
