// The Create Partition dialog: the new partition's file-system type, size, primary or logical
// kind, place in the free space (beginning or end), volume label and drive letter.  Every
// rule lives in the CI_CREATE command; the dialog hands each choice to it and mirrors the
// command's state back into the controls (UpdateControls), so any handler may run in any
// order.  OK checks the label and commits the command.
//
//   auto* dlg = NewForm<TdlgCreatePart>(owner, &selection);
//   if (dlg->GetErrorCode() != 0) report it and do not show the dialog;
//   else if (dlg->ShowModal() == mrOk) refresh the map;
//   dlg->Free();
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/kvcodes.h"
#include "platform/forms/all.h"
#include "ui/controls/lngform.h"
#include "ui/main/dlg_command.h"
#include "ui/controls/valuelists.h"

class CI_CREATE;
struct CI_SELECTION;

namespace ui {

class TdlgCreatePart : public TlngForm, public CommandDialog<CI_CREATE> {
  KV_FORMS_CLASS(TdlgCreatePart, TlngForm)
 public:
  static constexpr int kHelpContext = 67;
  static constexpr int kClientWidth = 377, kClientHeight = 297;

  TdlgCreatePart(pf::TComponent* owner, CI_SELECTION* selection);
  ~TdlgCreatePart() override;


  pf::TLabel* lblPartType;
  TComboBoxInt* cbxPartType;
  pf::TLabel* lblNewLabel;
  pf::TEdit* edtNewLabel;
  pf::TLabel* lblSize;
  TDoubleEdit* edtSize;
  pf::TLabel* lblMB;
  pf::TUpDown* spnSize;
  pf::TEdit* edtHidSize;
  pf::TGroupBox* grpPartType;
  pf::TRadioButton* rdoLogical;
  pf::TRadioButton* rdoPrimary;
  pf::TGroupBox* grpPosition;
  pf::TRadioButton* rdoBeginFS;
  pf::TRadioButton* rdoEndFS;
  pf::TLabel* lblDriveLetter;
  TComboBoxInt* cbxDriveLetters;
  pf::TLabel* lblDriveLetterVal;
  pf::TMemo* mmoMessage;
  pf::TButton* btnOK;
  pf::TButton* btnCancel;
  pf::TButton* btnHelp;

  // Copies the command's state into the controls.
  virtual void UpdateControls();

  void FormCreate(pf::TObject* sender);
  void FormDestroy(pf::TObject* sender);
  void btnOKClick(pf::TObject* sender);
  void btnCancelClick(pf::TObject* sender);
  void btnHelpClick(pf::TObject* sender);
  void cbxPartTypeChange(pf::TObject* sender);
  void edtNewLabelKeyPress(pf::TObject* sender, char& key);
  void edtSizeExit(pf::TObject* sender);
  void edtSizeKeyDown(pf::TObject* sender, int& key, unsigned shift);
  void edtSizeKeyUp(pf::TObject* sender, int& key, unsigned shift);
  void spnSizeClick(pf::TObject* sender, pf::TUDBtnType button);
  void rdoBeginFSClick(pf::TObject* sender);
  void rdoEndFSClick(pf::TObject* sender);
  void rdoLogicalClick(pf::TObject* sender);
  void rdoPrimaryClick(pf::TObject* sender);
  void cbxDriveLettersChange(pf::TObject* sender);

 private:
  void BuildControls();
  // The size edit's text as a number; false when it is none.
  bool TypedSize(double* mb) const;
  // The typed size to the command (remembered); false, after the form layer's conversion
  // message, when the text is no number.
  bool ApplyTypedSize();
  // Primary (1) or logical (0), keeping a partition at the end of the free space there with
  // the typed size.
  void ChooseKind(int32_t primary);
  // Radio buttons set from the command fire their click events; those are ignored meanwhile.
  bool updating_ = false;

};

}  // namespace ui
