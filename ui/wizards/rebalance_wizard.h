// The Redistribute free space wizard: the free space of one disk shared among its partitions.
// Partitions with much spare room give some up, those with little receive it, and free
// regions are absorbed.  The user picks the disk, may restrict partitions on the Advanced
// options page (without the allow-move box), sees the current and the planned layout, and
// Finish carries the plan out in the disk model (VDrive::Rebalance), which records the resize
// and move operations.  A disk with nothing to share leads to the already-balanced page.  The
// confirmation says what free space the plan leaves and why; a disk the analysis cannot read
// or a plan the model would refuse shows the disk as it is, says why, and offers no Finish.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ui/wizards/create_wizard.h"
#include "ui/wizards/drive_pages.h"
#include "ui/wizards/wizard_frame.h"

struct CI_SELECTION;

namespace model {
class VEngine;
struct VLayoutNode;
}  // namespace model

namespace ui {

class TDriveMap;

enum RebalancePage : int {
  kRebalanceWelcome = 0,
  kRebalanceDrive = 1,
  kRebalanceAdvanced = 2,  // a dialog, never shown in the host
  kRebalanceOk = 3,
  kRebalanceConfirm = 4,
  kRebalancePageCount = 5,
};
inline constexpr int kRebalanceHelpContexts[kRebalancePageCount] = {144, 145, 164, 144, 146};

class TfrmRebalanceWelcome : public TfrmCreateWelcome {
  KV_FORMS_CLASS(TfrmRebalanceWelcome, TfrmCreateWelcome)
 public:
  explicit TfrmRebalanceWelcome(pf::TComponent* owner);
};

class TfrmRebalanceOk : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmRebalanceOk, TfrmBaseWizardPage)
 public:
  explicit TfrmRebalanceOk(pf::TComponent* owner);
  // Set by the wizard before the page shows: the disk (1-based).
  int DiskNumber = 0;
  void FormShow(pf::TObject* sender);
};

// One entry of a planned layout as the confirmation page drew it.
struct PlannedEntry {
  uint32_t start, size;
  uint8_t type;
  bool operator==(const PlannedEntry&) const = default;
};

class TfrmRebalanceConfirm : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmRebalanceConfirm, TfrmBaseWizardPage)
 public:
  explicit TfrmRebalanceConfirm(pf::TComponent* owner);
  pf::TLabel* lblIntro;
  pf::TLabel* lblNew;
  pf::TPanel* pnlCurrent;
  pf::TPanel* pnlNew;
  // What the plan leaves undone and why (hidden when it shares all the free space).
  pf::TLabel* lblNote;
  TDriveMap* CurrentMap = nullptr;
  TDriveMap* NewMap = nullptr;
  // The partitions and free spaces of the new map, in its order.
  std::vector<PlannedEntry> Planned;
  // Both maps: the disk now, and the current wizard's plan; without a plan the current map
  // and why there is none.
  void FormShow(pf::TObject* sender);
};

class TfrmRebalance : public TfrmBaseWizard {
  KV_FORMS_CLASS(TfrmRebalance, TfrmBaseWizard)
 public:
  TfrmRebalance(pf::TComponent* owner, CI_SELECTION* selection);
  ~TfrmRebalance() override;

  // The Redistribute wizard most recently constructed or planning while it lives.
  static TfrmRebalance* Current();

  TfrmRebalanceWelcome* WelcomePage() const { return static_cast<TfrmRebalanceWelcome*>(Page(kRebalanceWelcome)); }
  TfrmRebalanceDrive* DrivePage() const { return static_cast<TfrmRebalanceDrive*>(Page(kRebalanceDrive)); }
  TfrmAdvanced* AdvancedPage() const { return static_cast<TfrmAdvanced*>(Page(kRebalanceAdvanced)); }
  TfrmRebalanceOk* OkPage() const { return static_cast<TfrmRebalanceOk*>(Page(kRebalanceOk)); }
  TfrmRebalanceConfirm* ConfirmPage() const { return static_cast<TfrmRebalanceConfirm*>(Page(kRebalanceConfirm)); }

  void FormCreate(pf::TObject* sender);
  void btnNextClick(pf::TObject* sender) override;
  void btnBackClick(pf::TObject* sender) override;

  // The plan for the chosen disk (caller-owned; null when none); `nothingToShare` set when the
  // disk is balanced already.  Otherwise PlanNote() tells what the plan leaves undone, or why
  // there is no plan.
  model::VLayoutNode* MakePlan(bool* nothingToShare);
  const std::string& PlanNote() const { return note_; }
  const std::string& PlanFailure() const { return failed_; }
  // Finish: the plan carried out in the disk model; false (told in a box) when it failed.
  bool Apply();
  model::VEngine* Engine() const { return engine_; }
  int ChosenDrive() const { return DrivePage()->ChosenDrive(); }
  // The plan the confirmation page draws, while it is being built.
  const model::VLayoutNode* PlannedLayout() const { return planned_; }

 private:
  model::VEngine* engine_;
  model::VLayoutNode* planned_ = nullptr;
  std::string note_;
  std::string failed_;
};

}  // namespace ui
