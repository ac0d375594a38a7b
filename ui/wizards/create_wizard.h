// The Create partition wizard: disk, file system, size and label of one new partition, the
// current and the proposed layout side by side, and on Finish the partition made in the disk
// model (VDrive::CreateNewPartition), which records the pending operations: the shrinks and
// moves that make room within the wizard limits, and the new partition.  The main window's
// Wizards menu and wizard bar start it; the analyse wizard will as well.
#pragma once
#include <cstdint>
#include <string>

#include "ui/wizards/drive_pages.h"
#include "ui/wizards/wizard_rules.h"
#include "ui/wizards/wizard_frame.h"

struct CI_SELECTION;

namespace model {
class VDrive;
class VEngine;
}  // namespace model

namespace ui {

class TDriveMap;

// The page slots (Tags) of the Create wizard.
enum CreatePage : int {
  kCreateWelcome = 0,
  kCreateDrive = 1,
  kCreateFileSystem = 2,
  kCreateAdvanced = 3,  // a dialog, never shown in the host
  kCreateSize = 4,
  kCreateLabel = 5,
  kCreateConfirm = 6,
  kCreatePageCount = 7,
};
// The help context of each page.
inline constexpr int kCreateHelpContexts[kCreatePageCount] = {136, 137, 138, 164, 139, 140, 141};
// Where Next leads from a page once its checks pass, and where Back leads; -1 for none (Next
// on the confirmation page finishes).
int CreateNextPage(int page);
int CreateBackPage(int page);

// The first page of every disk wizard.
class TfrmCreateWelcome : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmCreateWelcome, TfrmBaseWizardPage)
 public:
  explicit TfrmCreateWelcome(pf::TComponent* owner);
  pf::TLabel* lblIntro;
  pf::TLabel* lblNotice;
  pf::TLabel* lblHints;
};

class TfrmCreateFS : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmCreateFS, TfrmBaseWizardPage)
 public:
  explicit TfrmCreateFS(pf::TComponent* owner);
  pf::TLabel* lblPrompt;
  pf::TRadioButton* btnFAT;
  pf::TRadioButton* btnFAT32;
  pf::TRadioButton* btnNTFS;
  pf::TRadioButton* btnLinux;
  pf::TRadioButton* btnHPFS;
  // The chosen type code (ChosenFsType), and its name on the confirmation page.
  uint8_t GetFsType() const;
  std::string GetFsTypeName() const;
  void FormShow(pf::TObject* sender);
};

class TfrmCreateSize : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmCreateSize, TfrmBaseWizardPage)
 public:
  explicit TfrmCreateSize(pf::TComponent* owner);
  pf::TLabel* lblPrompt;
  pf::TLabel* lblMinSize;
  pf::TLabel* lblMaxSize;
  pf::TEdit* edtSize;

  // Set by the wizard before the page shows: the disk, the type and the planning reserve.
  model::VDrive* Drive = nullptr;
  uint8_t Type = 0;
  uint32_t Reserve = 0;
  // What the page computed when it showed (sectors), and whether no partition fits.
  uint32_t Minimum = 0, Maximum = 0, Recommended = 0;
  bool Failed = false;
  // The range and the recommended size, again on every show.
  void FormShow(pf::TObject* sender);
};

class TfrmCreateLabel : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmCreateLabel, TfrmBaseWizardPage)
 public:
  explicit TfrmCreateLabel(pf::TComponent* owner);
  pf::TLabel* lblPrompt;
  pf::TEdit* edtLabel;
  // Set by the wizard before the page shows.
  uint8_t Type = 0;
  // The label's length for the type; the text cut to it.
  void FormShow(pf::TObject* sender);
};

class TfrmCreateConfirm : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmCreateConfirm, TfrmBaseWizardPage)
 public:
  explicit TfrmCreateConfirm(pf::TComponent* owner);
  pf::TLabel* lblDrive;
  pf::TLabel* lblSize;
  pf::TLabel* lblLabel;
  pf::TLabel* lblFileSystemType;
  pf::TPanel* pnlCurrent;
  pf::TLabel* lblNew;
  pf::TPanel* pnlNew;
  // Why there is no preview (in the new map's place; hidden while there is one).
  pf::TLabel* lblNoPlan;
  TDriveMap* CurrentMap = nullptr;
  TDriveMap* NewMap = nullptr;

  // Set by the wizard before the page shows: what the new partition will be.
  model::VEngine* Engine = nullptr;
  int DriveIndex = 0;
  uint8_t Type = 0;
  uint32_t Sectors = 0, Reserve = 0;
  std::string SizeText, LabelText, TypeName;
  // The placement the New OS wizard asks for (bootable, operating system code), and the
  // catalogue ids of the size suffix and of the box a failed preview shows.
  int Bootable = 0, BootCode = 0;
  int SizeSuffixId = 1238, NoPlanTextId = 1223, NoPlanCaptionId = 1224;
  // The preview could not be made, or the model would refuse it: nothing to finish.
  bool Failed = false;
  // The texts, and both maps from the preview; the size shown is the one the preview gives
  // the partition (the planner's: the nearest cylinder size the room holds).  Without a
  // preview the page says why, where the new map would be.
  void FormShow(pf::TObject* sender);
};

// The road of a wizard that makes one new partition (Create, New OS): its page slots and the
// texts and choices in which the two differ.
struct NewPartitionRoad {
  int welcome, drive, fileSystem, size, label, confirm;  // page slots
  int (*next)(int page);  // where Next leads once a page's checks pass; -1 for none
  int (*back)(int page);  // where Back leads; -1 for none
  const DrivePageTexts* driveTexts;
  int bootable;  // the planning's and the create's bootable flag
  int badSizeText, badSizeCaption, noPlanText, noPlanCaption;  // catalogue numbers
  bool refocusSize;        // a size out of range gives the edit the focus back
  bool hourglassOnFinish;  // Finish shows the hourglass while it creates
  bool noRoomToDrive;      // a size page without room shows the drive page (else Back)
};

// What the Create and New OS wizards share: Next and Back along the road, the size check, the
// sectors asked for, the pages given what they show, and the partition made on Finish
// (VDrive::CreateNewPartition, with the road's bootable flag and the system's code).  Each
// wizard adds its pages, reads a size text its own way and checks its label its own way.
class TfrmNewPartitionWizard : public TfrmBaseWizard {
  KV_FORMS_CLASS(TfrmNewPartitionWizard, TfrmBaseWizard)
 public:
  void btnNextClick(pf::TObject* sender) override;
  void btnBackClick(pf::TObject* sender) override;

  // The size typed lies within the range shown (the message and false otherwise).
  bool CheckSize();
  // The label suits the wizard's rule (the message and false otherwise).
  virtual bool CheckLabel() = 0;
  // Finish: the partition made in the disk model; false (after the message) when it could not.
  bool CreatePartition();
  // The sectors the new partition asks for: the whole megabytes typed, within the range.
  uint32_t RequestedSectors() const;

 protected:
  TfrmNewPartitionWizard(pf::TComponent* owner, CI_SELECTION* selection, const NewPartitionRoad& road);

  // The number of megabytes a size text holds; false (its conversion error shown) when the
  // wizard takes none from it.
  virtual bool ReadMB(const std::string& text, double& mb) const = 0;
  // The operating system the partition is made for (0: none).
  virtual int OsCode() const { return 0; }
  // Puts a new confirmation page in its slot (before each time it is shown from the road).
  virtual void RenewConfirmPage() = 0;
  // What a page shows beyond what every road gives it (called before the page is shown).
  virtual void PreparePage(int slot) { (void)slot; }

  // FormCreate's common part: the first page's buttons, the drive list, the help context.
  void StartRoad(const int* helpContexts);
  // The Advanced options of the chosen disk (the drive page's button).
  void ShowAdvanced();
  model::VDrive* ChosenDrive() const;

  TfrmCreateDrive* RoadDrivePage() const { return static_cast<TfrmCreateDrive*>(Page(road_.drive)); }
  TfrmCreateFS* RoadFileSystemPage() const { return static_cast<TfrmCreateFS*>(Page(road_.fileSystem)); }
  TfrmCreateSize* RoadSizePage() const { return static_cast<TfrmCreateSize*>(Page(road_.size)); }
  TfrmCreateLabel* RoadLabelPage() const { return static_cast<TfrmCreateLabel*>(Page(road_.label)); }
  TfrmCreateConfirm* RoadConfirmPage() const { return static_cast<TfrmCreateConfirm*>(Page(road_.confirm)); }

  model::VEngine* engine_;

 private:
  // Gives the page what it shows from the other pages' choices, then shows it.
  void ShowRoadPage(int slot);
  const NewPartitionRoad& road_;
};

class TfrmCreate : public TfrmNewPartitionWizard {
  KV_FORMS_CLASS(TfrmCreate, TfrmNewPartitionWizard)
 public:
  // The wizard over the selection's disk model.
  TfrmCreate(pf::TComponent* owner, CI_SELECTION* selection);
  ~TfrmCreate() override;

  // The most recently created Create wizard while it lives; null otherwise.
  static TfrmCreate* Current();

  TfrmCreateWelcome* WelcomePage() const { return static_cast<TfrmCreateWelcome*>(Page(kCreateWelcome)); }
  TfrmCreateDrive* DrivePage() const { return static_cast<TfrmCreateDrive*>(Page(kCreateDrive)); }
  TfrmCreateFS* FileSystemPage() const { return static_cast<TfrmCreateFS*>(Page(kCreateFileSystem)); }
  TfrmAdvanced* AdvancedPage() const { return static_cast<TfrmAdvanced*>(Page(kCreateAdvanced)); }
  TfrmCreateSize* SizePage() const { return static_cast<TfrmCreateSize*>(Page(kCreateSize)); }
  TfrmCreateLabel* LabelPage() const { return static_cast<TfrmCreateLabel*>(Page(kCreateLabel)); }
  TfrmCreateConfirm* ConfirmPage() const { return static_cast<TfrmCreateConfirm*>(Page(kCreateConfirm)); }

  void FormCreate(pf::TObject* sender);

  // The label suits the type (the error box and false otherwise); its trailing blanks go.
  bool CheckLabel() override;

 protected:
  // The whole text as a number (the form library's conversion; its error shown).
  bool ReadMB(const std::string& text, double& mb) const override;
  void RenewConfirmPage() override;
  void PreparePage(int slot) override;
};

}  // namespace ui
