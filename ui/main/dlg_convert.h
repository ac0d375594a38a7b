// The conversion dialogs and the unhide confirmation.
//
// TdlgConvert confirms turning the selected partition into FAT32, HPFS or FAT (the target is
// a file-system type code); its caption, warnings and help topic follow the target.  Enter
// cancels: only a click on OK converts.  TdlgCvtNTFS explains that a conversion to NTFS needs
// every pending operation applied and the program closed; its Yes records the conversion and
// applies (through the opener's apply, handed in as a callback), or only applies when the
// pending operations need a restart first.  TdlgUnhide confirms making a hidden partition
// visible again.
//
//   auto* dlg = NewForm<TdlgConvert>(owner, &selection, FST_FAT32);
//   if (dlg->GetErrorCode() != 0) report it and do not show the dialog;
//   else if (dlg->ShowModal() == mrOk) refresh the map;
//   dlg->Free();
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/kvcodes.h"
#include "platform/forms/all.h"
#include "ui/controls/lngform.h"
#include "ui/main/dlg_command.h"
#include "ui/main/dlg_ops.h"

class CI_CONVERT;
class CI_UNHIDE;
struct CI_SELECTION;

namespace model {
class VPartition;
}

namespace ui {

namespace pf = platform::forms;

// Presentation texts of the operation dialogs, through the main window's QJ_GUI (or one of
// their own while there is none).
// The partition caption (drive letter, label, type) with every '&' doubled, so that a label
// control shows the ampersands themselves.
std::string EscapedPartitionCaption(const model::VPartition* partition);
// The partition caption as it stands (for form captions, which show '&' as it is).
std::string PartitionCaption(const model::VPartition* partition);
// The type text of a partition (QJ_GUI::GetTypeText with flag 1).
std::string PartitionTypeText(const model::VPartition& partition);
// Megabytes with one decimal; with `thousands` grouped.
std::string MbText(double mb, bool thousands);

class TdlgConvert : public TlngForm, public CommandDialog<CI_CONVERT> {
  KV_FORMS_CLASS(TdlgConvert, TlngForm)
 public:
  static constexpr int kClientWidth = 406, kClientHeight = 251;

  // The help topic of a target type (0 for a type without one).
  static int HelpContextOf(uint8_t target);

  TdlgConvert(pf::TComponent* owner, CI_SELECTION* selection, uint8_t target);
  ~TdlgConvert() override;


  pf::TLabel* lblPartID;
  pf::TMemo* mmoWarning;
  pf::TMemo* mmoBootable;
  pf::TLabel* lblQuestion;
  pf::TButton* btnOK;
  pf::TButton* btnCancel;
  pf::TButton* btnHelp;

  void FormCreate(pf::TObject* sender);
  void FormDestroy(pf::TObject* sender);
  void btnOKClick(pf::TObject* sender);
  void btnCancelClick(pf::TObject* sender);
  void btnHelpClick(pf::TObject* sender);

 private:
};

// Yes and No are the common row's OK and Cancel, captioned and named for the question (No is
// the default button).
class TdlgCvtNTFS : public TOpDialog {
  KV_FORMS_CLASS(TdlgCvtNTFS, TOpDialog)
 public:
  static constexpr int kHelpContext = 100;
  static constexpr int kClientWidth = 405, kClientHeight = 208;

  // `applyPending` applies every pending operation and tells whether that succeeded.
  TdlgCvtNTFS(pf::TComponent* owner, CI_SELECTION* selection, std::function<bool()> applyPending);

  // Nothing is built before Yes: GetErrorCode() is always 0.
  // The pending operations need a restart: Yes only applies them, nothing is converted.
  bool ApplyFirst() const { return applyFirst_; }
  // After Yes: the conversion was recorded and applied; the opener closes the program.
  bool CloseProgram() const { return closeProgram_; }

  pf::TMemo* mmoMessage;
  pf::TMemo* mmoWarning;
  pf::TLabel* lblApply;
  pf::TButton* btnYes;
  pf::TButton* btnNo;

  void btnYesClick(pf::TObject* sender);
  void btnOKClick(pf::TObject* sender) override { btnYesClick(sender); }

 private:
  CI_SELECTION* selection_;
  std::function<bool()> applyPending_;
  bool applyFirst_ = false;
  bool closeProgram_ = false;
};

class TdlgUnhide : public TOpDialog {
  KV_FORMS_CLASS(TdlgUnhide, TOpDialog)
 public:
  static constexpr int kHelpContext = 91;
  static constexpr int kClientWidth = 331, kClientHeight = 161;

  TdlgUnhide(pf::TComponent* owner, CI_SELECTION* selection);
  ~TdlgUnhide() override;

  pf::TLabel* lblWarning1;
  pf::TLabel* lblWarning2;
  pf::TLabel* lblQuestion;

  CI_UNHIDE* Command() const { return command_.get(); }
  void btnOKClick(pf::TObject* sender) override;

 private:
  std::unique_ptr<CI_UNHIDE> command_;
};

}  // namespace ui
