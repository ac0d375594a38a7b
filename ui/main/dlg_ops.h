// The small operation dialogs of the main window: delete and format (each guarded by the
// retyped volume label), label, bad-sector retest, hide, root-directory capacity and set
// active.  Each one drives one command object for the main window's selection:
//
//   auto* dlg = NewForm<TdlgLabel>(owner, &selection);
//   if (dlg->GetErrorCode() != 0) report it (ShowError, 96) and do not show the dialog;
//   else if (dlg->ShowModal() == 1) refresh the map;
//   dlg->Free();
//
// OK validates through the command: an input error (a label or a value the command refuses)
// is shown, its edit box selected and focused, and the dialog stays; a commit error is shown
// and ends the dialog with 2; success ends it with 1.  The delete dialog is handed the
// CI_DELETE command its opener built, checked and executes itself after OK.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "engine/kvcodes.h"
#include "platform/forms/all.h"
#include "ui/controls/lngform.h"
#include "ui/controls/valuelists.h"
#include "ui/main/dlg_command.h"
#include "ui/model/ci_commands.h"
#include "ui/model/ci_label.h"

namespace ui {

// What the operation dialogs share: the name, caption, size and help context of the form,
// OK / Cancel / Help along its bottom, and the construction's error (each one keeps its own
// command: MakeCommand builds it).
class TOpDialog : public TlngForm, public CommandDialogError {
  KV_FORMS_CLASS(TOpDialog, TlngForm)
 public:
  int DialogHelpContext() const { return helpContext_; }

  pf::TButton* btnOK;
  pf::TButton* btnCancel;
  pf::TButton* btnHelp;

  void FormCreate(pf::TObject* sender);
  virtual void btnOKClick(pf::TObject* sender) = 0;
  void btnCancelClick(pf::TObject* sender);
  void btnHelpClick(pf::TObject* sender);

 protected:
  TOpDialog(pf::TComponent* owner, const char* name, const char* caption, int width, int height, int helpContext);
  // The caption " - " and the partition's caption (ampersands as they are).
  void AddPartitionToCaption(const model::VPartition* partition);
  // Shows `code` (severity 96), selects all of `edit` and gives it the focus; the dialog stays.
  void InputError(KVRET code, pf::TCustomEdit* edit);
  // Ends the dialog: 1 for 0, else `code` is shown and the result is 2.
  void Finish(KVRET code);

 private:
  int helpContext_;
};

// The label the user retypes before a delete or a format: the partition, its label and the
// edit box for the typed one.
class TConfirmDialog : public TOpDialog {
  KV_FORMS_CLASS(TConfirmDialog, TOpDialog)
 public:
  pf::TLabel* lblPartID;
  pf::TLabel* lblCurVolLabel;
  pf::TLabel* lblCurVolLabelVal;
  pf::TLabel* lblEnterCurLabel;
  pf::TEdit* edtEnterCurLabel;

 protected:
  TConfirmDialog(pf::TComponent* owner, const char* name, const char* caption, int helpContext);
  // The partition line (catalogue text `message` with the caption) and the label to type,
  // each with its ampersands doubled.
  void ShowConfirmation(int message, const std::string& caption, const std::string& label);
};

// The label confirmation before a delete.  The command belongs to the caller.
class TdlgDelete : public TConfirmDialog {
  KV_FORMS_CLASS(TdlgDelete, TConfirmDialog)
 public:
  static constexpr int kHelpContext = 74;
  TdlgDelete(pf::TComponent* owner, CI_DELETE* command);

  void btnOKClick(pf::TObject* sender) override;

 private:
  CI_DELETE* command_;
};

// The label confirmation before a format; Continue opens the format dialog.
class TdlgFormatConf : public TConfirmDialog {
  KV_FORMS_CLASS(TdlgFormatConf, TConfirmDialog)
 public:
  static constexpr int kHelpContext = 76;
  TdlgFormatConf(pf::TComponent* owner, CI_SELECTION* selection);
  ~TdlgFormatConf() override;

  // The OK button of the common row, captioned "&Continue".
  pf::TButton* btnContinue;

  CI_FORMAT* Command() const { return command_.get(); }
  void btnContinueClick(pf::TObject* sender);
  void btnOKClick(pf::TObject* sender) override { btnContinueClick(sender); }

 private:
  std::unique_ptr<CI_FORMAT> command_;
  CI_SELECTION* selection_;
};

// The target file system and the new label of a format.
class TdlgFormat : public TOpDialog {
  KV_FORMS_CLASS(TdlgFormat, TOpDialog)
 public:
  static constexpr int kHelpContext = 76;
  TdlgFormat(pf::TComponent* owner, CI_SELECTION* selection);
  ~TdlgFormat() override;

  pf::TLabel* lblPartType;
  TComboBoxInt* cbxPartType;
  pf::TLabel* lblNewLabel;
  pf::TEdit* edtNewLabel;

  CI_FORMAT* Command() const { return command_.get(); }
  // The code of the selected type; 0 when the list is empty.
  uint8_t SelectedType() const;
  void cbxPartTypeChange(pf::TObject* sender);
  void edtNewLabelKeyPress(pf::TObject* sender, char& key);
  void btnOKClick(pf::TObject* sender) override;

 private:
  std::unique_ptr<CI_FORMAT> command_;
};

// A new volume label.
class TdlgLabel : public TOpDialog {
  KV_FORMS_CLASS(TdlgLabel, TOpDialog)
 public:
  static constexpr int kHelpContext = 75;
  TdlgLabel(pf::TComponent* owner, CI_SELECTION* selection);
  ~TdlgLabel() override;

  pf::TLabel* lblCurLabel;
  pf::TLabel* lblCurLabelVal;
  pf::TLabel* lblNewLabel;
  pf::TEdit* edtNewLabel;

  CI_LABEL* Command() const { return command_.get(); }
  void edtNewLabelKeyPress(pf::TObject* sender, char& key);
  void btnOKClick(pf::TObject* sender) override;

 private:
  std::unique_ptr<CI_LABEL> command_;
};

class TdlgBSRetest : public TOpDialog {
  KV_FORMS_CLASS(TdlgBSRetest, TOpDialog)
 public:
  static constexpr int kHelpContext = 90;
  TdlgBSRetest(pf::TComponent* owner, CI_SELECTION* selection);
  ~TdlgBSRetest() override;

  pf::TLabel* lblExplain;

  void btnOKClick(pf::TObject* sender) override;

 private:
  std::unique_ptr<CI_RETEST> command_;
};

class TdlgHide : public TOpDialog {
  KV_FORMS_CLASS(TdlgHide, TOpDialog)
 public:
  static constexpr int kHelpContext = 91;
  TdlgHide(pf::TComponent* owner, CI_SELECTION* selection);
  ~TdlgHide() override;

  pf::TLabel* lblWarning;

  void btnOKClick(pf::TObject* sender) override;

 private:
  std::unique_ptr<CI_HIDE> command_;
};

// The capacity of a FAT root directory, in entries.
class TdlgResizeRoot : public TOpDialog {
  KV_FORMS_CLASS(TdlgResizeRoot, TOpDialog)
 public:
  static constexpr int kHelpContext = 92;
  TdlgResizeRoot(pf::TComponent* owner, CI_SELECTION* selection);
  ~TdlgResizeRoot() override;

  pf::TLabel* lblCurUsed;
  pf::TLabel* lblCurUsedVal;
  pf::TLabel* lblCurCapacity;
  pf::TLabel* lblCurCapacityVal;
  pf::TLabel* lblNewCapacity;
  pf::TEdit* edtNewCapacity;
  pf::TUpDown* spnNewCapacity;

  CI_RESIZE_ROOT* Command() const { return command_.get(); }
  void edtNewCapacityExit(pf::TObject* sender);
  void spnNewCapacityChanging(pf::TObject* sender, bool& allowChange);
  void spnNewCapacityClick(pf::TObject* sender, pf::TUDBtnType button);
  void btnOKClick(pf::TObject* sender) override;

 private:
  std::unique_ptr<CI_RESIZE_ROOT> command_;
};

class TdlgSetActive : public TOpDialog {
  KV_FORMS_CLASS(TdlgSetActive, TOpDialog)
 public:
  static constexpr int kHelpContext = 93;
  TdlgSetActive(pf::TComponent* owner, CI_SELECTION* selection);
  ~TdlgSetActive() override;

  pf::TLabel* lblCurActive;
  pf::TLabel* lblCurActiveVal;
  pf::TLabel* lblNewActive;
  pf::TLabel* lblNewActiveVal;
  pf::TLabel* lblSetActive1;
  pf::TLabel* lblSetActive2;

  void btnOKClick(pf::TObject* sender) override;

 private:
  std::unique_ptr<CI_SET_ACTIVE> command_;
};

}  // namespace ui
