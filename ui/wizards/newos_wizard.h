// The Prepare for new operating system wizard: a bootable primary partition for a system the
// user is about to install.  The chosen system limits the file systems offered, sets the
// smallest and the recommended size, and makes the planning keep the partition within reach
// of the boot code; Finish creates it in the disk model (VDrive::CreateNewPartition with the
// bootable flag and the system's code), which records the pending operations.
#pragma once
#include <cstdint>
#include <string>

#include "ui/wizards/create_wizard.h"
#include "ui/wizards/drive_pages.h"
#include "ui/wizards/wizard_frame.h"

struct CI_SELECTION;

namespace model {
class VDrive;
class VEngine;
}  // namespace model

namespace ui {

// The page slots (Tags) of the New OS wizard.
enum NewOSPage : int {
  kNewOSWelcome = 0,
  kNewOSDrive = 1,
  kNewOSSystem = 2,
  kNewOSFileSystem = 3,
  kNewOSAdvanced = 4,  // a dialog, never shown in the host
  kNewOSSize = 5,
  kNewOSLabel = 6,
  kNewOSBootman = 7,
  kNewOSConfirm = 8,
  kNewOSPageCount = 9,
};
inline constexpr int kNewOSHelpContexts[kNewOSPageCount] = {156, 157, 158, 159, 164, 160, 161, 162, 163};
// Where Next leads from a page once its checks pass, and where Back leads; -1 for none.
int NewOSNextPage(int page);
int NewOSBackPage(int page);

// The operating systems, by their code (0: none chosen).
enum NewOSCode : int { kOsNone = 0, kOsDos = 1, kOsWin95 = 2, kOsWinNT = 3, kOsLinux = 4, kOsOS2 = 5 };

// What a system allows and asks for.
struct NewOSRule {
  bool fat, fat32, ntfs, ext2, hpfs;  // the file systems offered
  uint32_t minimum;                   // sectors
  uint32_t recommended;               // sectors; 0: the disk model's
};
NewOSRule NewOSRuleFor(int osCode);
// The size the page proposes: the system's recommended size (the model's when none is
// chosen), lowered to the maximum, then raised to the minimum.
uint32_t NewOSProposedSize(int osCode, uint32_t minimum, uint32_t maximum, uint32_t modelRecommended);
// The longest leading number of a text ("150.0 MB" gives 150); 0 when it does not start with one.
double LeadingNumber(const std::string& text);
// A label the new system's partition may carry: upper-case letters, digits, "_" and spaces.
bool IsNewOSLabel(const std::string& text);

class TfrmNewOSWelcome : public TfrmCreateWelcome {
  KV_FORMS_CLASS(TfrmNewOSWelcome, TfrmCreateWelcome)
 public:
  explicit TfrmNewOSWelcome(pf::TComponent* owner);
};

class TfrmNewOSOS : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmNewOSOS, TfrmBaseWizardPage)
 public:
  explicit TfrmNewOSOS(pf::TComponent* owner);
  pf::TRadioButton* btnDOS;
  pf::TRadioButton* btnWin95;
  pf::TRadioButton* btnWinNT;
  pf::TRadioButton* btnLinux;
  pf::TRadioButton* btnOS2;
  // The code of the first checked button (0 when none), and its caption.
  int GetOsCode() const;
  std::string GetOsName() const;
  void FormShow(pf::TObject* sender);
};

class TfrmNewOSFS : public TfrmCreateFS {
  KV_FORMS_CLASS(TfrmNewOSFS, TfrmCreateFS)
 public:
  explicit TfrmNewOSFS(pf::TComponent* owner);
  // Set by the wizard before the page shows.
  int OsCode = kOsDos;
  // Only the file systems of the system enabled; a disabled choice moves to the first enabled.
  void FormShow(pf::TObject* sender);
};

class TfrmNewOSSize : public TfrmCreateSize {
  KV_FORMS_CLASS(TfrmNewOSSize, TfrmCreateSize)
 public:
  explicit TfrmNewOSSize(pf::TComponent* owner);
  pf::TLabel* lblRecommended;
  // Set by the wizard before the page shows.
  int OsCode = kOsDos;
  // The range for a bootable partition of the system, the recommended size; Failed when no
  // partition fits or not even the system's minimum.
  void FormShow(pf::TObject* sender);
};

class TfrmNewOSLabel : public TfrmCreateLabel {
  KV_FORMS_CLASS(TfrmNewOSLabel, TfrmCreateLabel)
 public:
  explicit TfrmNewOSLabel(pf::TComponent* owner);
};

class TfrmNewOSBootman : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmNewOSBootman, TfrmBaseWizardPage)
 public:
  explicit TfrmNewOSBootman(pf::TComponent* owner);
};

class TfrmNewOSConfirm : public TfrmCreateConfirm {
  KV_FORMS_CLASS(TfrmNewOSConfirm, TfrmCreateConfirm)
 public:
  explicit TfrmNewOSConfirm(pf::TComponent* owner);
  pf::TLabel* lblOS;
  // Set by the wizard before the page shows.
  std::string OsName;
};

class TfrmNewOS : public TfrmNewPartitionWizard {
  KV_FORMS_CLASS(TfrmNewOS, TfrmNewPartitionWizard)
 public:
  TfrmNewOS(pf::TComponent* owner, CI_SELECTION* selection);
  ~TfrmNewOS() override;

  // The most recently created New OS wizard while it lives; null otherwise.
  static TfrmNewOS* Current();

  TfrmNewOSWelcome* WelcomePage() const { return static_cast<TfrmNewOSWelcome*>(Page(kNewOSWelcome)); }
  TfrmNewOSDrive* DrivePage() const { return static_cast<TfrmNewOSDrive*>(Page(kNewOSDrive)); }
  TfrmNewOSOS* SystemPage() const { return static_cast<TfrmNewOSOS*>(Page(kNewOSSystem)); }
  TfrmNewOSFS* FileSystemPage() const { return static_cast<TfrmNewOSFS*>(Page(kNewOSFileSystem)); }
  TfrmAdvanced* AdvancedPage() const { return static_cast<TfrmAdvanced*>(Page(kNewOSAdvanced)); }
  TfrmNewOSSize* SizePage() const { return static_cast<TfrmNewOSSize*>(Page(kNewOSSize)); }
  TfrmNewOSLabel* LabelPage() const { return static_cast<TfrmNewOSLabel*>(Page(kNewOSLabel)); }
  TfrmNewOSBootman* BootmanPage() const { return static_cast<TfrmNewOSBootman*>(Page(kNewOSBootman)); }
  TfrmNewOSConfirm* ConfirmPage() const { return static_cast<TfrmNewOSConfirm*>(Page(kNewOSConfirm)); }

  void FormCreate(pf::TObject* sender);

  // The label holds only A-Z, 0-9, "_" and spaces (the message and false otherwise).
  bool CheckLabel() override;

 protected:
  // The longest leading number of the text (0 when it does not start with one).
  bool ReadMB(const std::string& text, double& mb) const override;
  int OsCode() const override;
  void RenewConfirmPage() override;
  void PreparePage(int slot) override;
};

}  // namespace ui
