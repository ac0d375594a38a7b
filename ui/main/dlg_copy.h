// The Copy Partition dialog: where a copy of the selected partition goes.  A combo box picks
// the disk; below it a small disk map (the main window's layout, ui/model/vmaplayout.h) and a
// column list show the disk's entries, the free spaces that cannot take the copy greyed and
// out of reach.  A block click or a list move chooses the target entry of the CI_COPY
// command; OK commits it.
//
//   auto* dlg = NewForm<TdlgCopy>(owner, &selection);
//   if (dlg->GetErrorCode() != 0) report it and do not show the dialog;
//   else if (dlg->ShowModal() == mrOk) refresh the map;
//   dlg->Free();
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "engine/kvcodes.h"
#include "platform/forms/all.h"
#include "ui/controls/columnlist.h"
#include "ui/controls/images.h"
#include "ui/controls/lngform.h"
#include "ui/main/dlg_command.h"
#include "ui/controls/partpanel.h"

class CI_COPY;
struct CI_SELECTION;

namespace model {
class VPartition;
}

namespace ui {

class TdlgCopy : public TlngForm, public CommandDialog<CI_COPY> {
  KV_FORMS_CLASS(TdlgCopy, TlngForm)
 public:
  static constexpr int kHelpContext = 77;
  static constexpr int kClientWidth = 412, kClientHeight = 305;
  // The Tag of the spacer panels of the map.
  static constexpr int kSpacerTag = 200;

  TdlgCopy(pf::TComponent* owner, CI_SELECTION* selection);
  ~TdlgCopy() override;


  pf::TLabel* lblSrcPart;
  pf::TLabel* lblSrcPartVal;
  pf::TLabel* lblDrives;
  pf::TComboBox* cbxDrives;
  TTransparentImage* imgDrive;
  pf::TPanel* pnlDiskMap;
  pf::TPanel* pnlDiskMapBase;
  pf::THeaderControl* hdrPartList;
  TColumnList* lbxPartList;
  pf::TButton* btnOK;
  pf::TButton* btnCancel;
  pf::TButton* btnHelp;

  // The list line of one entry, columns separated by '|'.
  static std::string FormatPartitionLine(const model::VPartition& partition);
  void FillDriveList();
  void BuildDiskMap();
  // The block of list line `n` (the blocks counted in list order); null when none.
  TPartPanel* GetBlock(int n) const;
  void SelectBlock(pf::TObject* sender);
  // Whether the last arrow key in the list moved backwards.
  bool Backwards() const { return backwards_; }

  void FormCreate(pf::TObject* sender);
  void FormDestroy(pf::TObject* sender);
  void btnOKClick(pf::TObject* sender);
  void btnCancelClick(pf::TObject* sender);
  void btnHelpClick(pf::TObject* sender);
  void cbxDrivesChange(pf::TObject* sender);
  void cbxDrivesDrawItem(pf::TWinControl* control, int index, const pf::TRect& rect, unsigned state);
  void lbxPartListClick(pf::TObject* sender);
  void lbxPartListKeyDown(pf::TObject* sender, int& key, unsigned shift);
  void lbxPartListEnter(pf::TObject* sender);
  void lbxPartListExit(pf::TObject* sender);
  void hdrPartListSectionResize(pf::THeaderControl* header, pf::THeaderSection& section);

 private:
  // OK and the list only while the command has a target.
  void EnableChoice();

  bool backwards_ = false;
};

}  // namespace ui
