// The check dialogs.  TdlgChkProg runs a check command while the check bridge is installed:
// every error the engine reports becomes a row of its results list (Severity | Fixed |
// Number | Description, the engine code as the row's value), and a fixable error waits for
// Fix or Cancel (WaitForFix).  TdlgErrLstClust and TdlgErrCrssLnk are the two small fix
// questions (lost clusters, cross-linked files); the caller checks a radio button before
// showing them and reads the checked one after OK.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/kvcodes.h"
#include "platform/forms/all.h"
#include "ui/controls/columnlist.h"
#include "ui/controls/lngform.h"
#include "ui/controls/valuelists.h"

class CIBASE;

namespace ui {

class TdlgChkProg : public TlngForm {
  KV_FORMS_CLASS(TdlgChkProg, TlngForm)
 public:
  static constexpr int kHelpContext = 200;
  // Fix states.
  enum : uint8_t { kFixDeclined = 0, kFixPressed = 1, kFixWaiting = 2, kFixIdle = 3 };

  // Builds the form without an owner for `command` (not owned; may be null).  Build it with
  // pf::NewForm<TdlgChkProg>(nullptr, command).
  TdlgChkProg(pf::TComponent* owner, CIBASE* command);

  pf::TScrollBox* sbxErrList;
  pf::THeaderControl* hdrErrList;
  TColumnList* lbxErrs;
  pf::TLabel* lblStatus;
  pf::TProgressBar* progBar;
  pf::TButton* btnFix;
  pf::TButton* btnCancel;
  pf::TButton* btnHelp;

  // The row whose Fixed column MarkFixed fills in (-1: none).
  void SetFixRow(int row) { fixRow_ = row; }
  // Waits in a nested message loop until the user presses Fix (1) or Cancel (0); the
  // application terminating counts as Cancel.
  int WaitForFix();
  // Writes "Yes" (fixed) or "No" into the Fixed column of the row awaiting a fix result.
  void MarkFixed(uint32_t fixed);

  // Lets window messages run; cheap to call often (at most one pass of the event loop per
  // kPumpIntervalMs of wall time).
  void ProcessMessages();
  static constexpr int kPumpIntervalMs = 20;

  bool CancelRequested() const { return cancelled_ != 0; }
  KVRET CommandResult() const { return result_; }
  CIBASE* Command() const { return command_; }
  uint8_t FixState() const { return fixState_; }
  int FixRow() const { return fixRow_; }
  int WidestRow() const { return widestRow_; }

  // Event handlers.
  void FormCreate(pf::TObject* sender);
  void FormActivate(pf::TObject* sender);
  void FormCloseQuery(pf::TObject* sender, bool& canClose);
  void FormDestroy(pf::TObject* sender);
  void btnFixClick(pf::TObject* sender);
  void btnCancelClick(pf::TObject* sender);
  void btnHelpClick(pf::TObject* sender);
  void lbxErrsPreDrawItem(pf::TWinControl* control, int index, const pf::TRect& rect,
                          unsigned state);
  void hdrErrListSectionResize(pf::THeaderControl* header, pf::THeaderSection& section);

 private:
  // Sizes the header and the list to the scroll box's range (at least its client width).
  void FitListToRange();

  CIBASE* command_;
  uint8_t activated_ = 0;
  int32_t widestRow_ = 0;
  uint8_t fixState_ = kFixIdle;
  int32_t fixRow_ = -1;
  uint8_t cancelled_ = 0;
  KVRET result_ = KV_OK;
  int64_t lastPumpMs_ = -1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "Error - Lost clusters": save them to a file or delete them.
class TdlgErrLstClust : public TlngForm {
  KV_FORMS_CLASS(TdlgErrLstClust, TlngForm)
 public:
  explicit TdlgErrLstClust(pf::TComponent* owner);

  pf::TLabel* lblHeader;
  pf::TRadioButton* rbtnSave;
  pf::TRadioButton* rbtnDelete;
  pf::TLabel* lblCancelNote;
  pf::TButton* btnOK;
  pf::TButton* btnCancel;

  void btnOKClick(pf::TObject* sender);
  void btnCancelClick(pf::TObject* sender);
};

// "Error - Cross-linked files": the affected files (file-record number as each row's value)
// and the three ways to fix them.
class TdlgErrCrssLnk : public TlngForm {
  KV_FORMS_CLASS(TdlgErrCrssLnk, TlngForm)
 public:
  explicit TdlgErrCrssLnk(pf::TComponent* owner);

  pf::TLabel* lblHeader;
  TListBoxInt* lbxFiles;
  pf::TMemo* mmoExplanation;
  pf::TRadioButton* rbtnSaveAll;
  pf::TRadioButton* rbtnDeleteAll;
  pf::TRadioButton* rbtnSaveOne;
  pf::TLabel* lblCancelNote;
  pf::TButton* btnOK;
  pf::TButton* btnCancel;

  void btnOKClick(pf::TObject* sender);
  void btnCancelClick(pf::TObject* sender);
};

}  // namespace ui
