// What the disk wizards share at their start: the drive page with its list of disks, the
// refusal of a disk the preferences mark read-only, and the Advanced options dialog in which
// the user edits the wizard limits of the chosen disk's partitions (may the wizard move it,
// resize it, down to what size).  The limits live in the disk model's file systems.
#pragma once
#include <string>

#include "ui/controls/columnlist.h"
#include "ui/wizards/wizard_frame.h"
#include "ui/wizards/wizard_rules.h"

namespace model {
class VEngine;
}

namespace ui {

class TDriveMap;

// The page on which the user picks a disk; its list's line index is the disk's index.
class TfrmCreateDrive : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmCreateDrive, TfrmBaseWizardPage)
 public:
  explicit TfrmCreateDrive(pf::TComponent* owner,
                           const std::string& prompt = "Select the physical hard drive where the new partition "
                                                       "will be created.");

  pf::TLabel* lblPrompt;
  pf::TLabel* lblDiskHeader;
  pf::TLabel* lblSizeHeader;
  pf::TLabel* lblLettersHeader;
  TColumnList* lstDrives;
  pf::TButton* btnAdvanced;
  // Set by the wizard: what "&Advanced..." does.
  pf::TNotifyEvent OnAdvanced;

  // The chosen disk's index; -1 when none.
  int ChosenDrive() const { return lstDrives->ItemIndex(); }
  void FormShow(pf::TObject* sender);
  void btnAdvancedClick(pf::TObject* sender);
};

// The drive pages of the other disk wizards: their own prompt (and header).
class TfrmNewOSDrive : public TfrmCreateDrive {
  KV_FORMS_CLASS(TfrmNewOSDrive, TfrmCreateDrive)
 public:
  explicit TfrmNewOSDrive(pf::TComponent* owner);
};
class TfrmRebalanceDrive : public TfrmCreateDrive {
  KV_FORMS_CLASS(TfrmRebalanceDrive, TfrmCreateDrive)
 public:
  explicit TfrmRebalanceDrive(pf::TComponent* owner);
};
class TfrmReclaimChooseDrive : public TfrmCreateDrive {
  KV_FORMS_CLASS(TfrmReclaimChooseDrive, TfrmCreateDrive)
 public:
  explicit TfrmReclaimChooseDrive(pf::TComponent* owner);
};

// Fills a drive list: one row per disk of the model; every partition gets its default wizard
// limits on the way; row 0 selected.
void FillDriveList(TColumnList& list, model::VEngine& engine, const DrivePageTexts& texts, LimitsVariant variant);
// Leaving a drive page: the information box and true when the chosen disk is read-only.
bool RefuseReadOnlyDrive(model::VEngine& engine, int driveIndex, const DrivePageTexts& texts);

// The Advanced options dialog: the partitions of one disk with their limits and a map.  Each
// row's value is the partition's index on the disk.
class TfrmAdvanced : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmAdvanced, TfrmBaseWizardPage)
 public:
  static constexpr int kClientWidth = 515, kClientHeight = 352;
  static constexpr int kHelpContext = 164;
  explicit TfrmAdvanced(pf::TComponent* owner);

  TColumnList* lstPartitions;
  pf::TCheckBox* chkAllowMove;
  pf::TCheckBox* chkAllowResize;
  pf::TLabel* lblMinSizePrompt;
  pf::TEdit* edtMinSizeMB;
  pf::TLabel* lblMinSizeMB;
  pf::TLabel* lblRangePrompt;
  pf::TLabel* lblRange;
  pf::TLabel* lblDriveMapPrompt;
  pf::TPanel* pnlCurrent;
  pf::TButton* btnOk;
  pf::TButton* btnReset;
  pf::TButton* btnHints;

  // Whether "Allow wizard to move" is offered; the map once shown; the disk (1-based) and
  // the model it belongs to.
  bool AllowMoveShown = true;
  TDriveMap* Map = nullptr;
  int DiskNumber = 0;
  model::VEngine* Engine = nullptr;

  void FormCreate(pf::TObject* sender);
  void FormShow(pf::TObject* sender);
  void lstPartitionsClick(pf::TObject* sender);
  void chkAllowMoveClick(pf::TObject* sender);
  void chkAllowResizeClick(pf::TObject* sender);
  void edtMinSizeMBExit(pf::TObject* sender);
  void btnResetClick(pf::TObject* sender);
  void btnOkClick(pf::TObject* sender);
  void btnHintsClick(pf::TObject* sender);

 private:
  model::VPartition* RowPartition(int row) const;
  void EnableMinimum(bool enabled);
};

// The Advanced button of a wizard's drive page: makes the wizard's Advanced page anew for the
// disk `driveIndex` and shows it as a dialog centred over the wizard; the information box
// instead when the disk has no partition to show.
void RunAdvancedOptions(TfrmBaseWizard& wizard, model::VEngine& engine, int driveIndex, const DrivePageTexts& texts,
                        bool allowMoveShown);

}  // namespace ui
