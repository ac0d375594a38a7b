#include "ui/wizards/rebalance_wizard.h"

#include "ui/controls/message_catalogue.h"
#include "ui/controls/message_format.h"
#include "ui/controls/placement.h"
#include "ui/model/cibase.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vlayout.h"
#include "ui/wizards/drivemap.h"
#include "ui/wizards/wizard_art.h"

namespace ui {

using namespace platform::forms;

namespace {

constexpr int kMsgBalancedHeader = 1361;
constexpr int kTextLeft = 16, kTextWidth = 340;

TfrmRebalance* g_current = nullptr;

TPanel* MapHost(TForm* page, const char* name, int top) {
  auto* host = MakeControl<TPanel>(page, page, name, kTextLeft, top, kTextWidth, 30);
  host->SetBevelOuter(TBevelCut::bvNone);
  host->SetCaption("");
  host->SetParentColor(true);
  return host;
}

}  // namespace

TfrmRebalanceWelcome::TfrmRebalanceWelcome(TComponent* owner) : TfrmCreateWelcome(owner) {
  SetUniqueName(this, "frmRebalanceWelcome");
  lblPageHeader->SetCaption("Redistribute free space");
  lblIntro->SetHeight(58);
  lblIntro->SetCaption(
      "This wizard will redistribute the free space on a specifed hard drive, causing the free space to be spread "
      "evenly across the partitions.");
  lblNotice->Hide();
  lblHints->SetTop(112);
}

TfrmRebalanceOk::TfrmRebalanceOk(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmRebalanceOk");
  AddText("lblBalanced", kTextLeft, 44, kTextWidth, 86,
          "The drive you selected already has its free space distributed evenly across the different partitions. "
          "Click the Back button to select a different drive or set Advanced settings. Click Exit to cancel the "
          "wizard.");
  lblContinue->Hide();
  OnShow = [this](TObject* s) { FormShow(s); };
}

void TfrmRebalanceOk::FormShow(TObject*) {
  lblPageHeader->SetCaption(FormatMessage(MessageText(kMsgBalancedHeader), {DiskNumber}));
}

TfrmRebalanceConfirm::TfrmRebalanceConfirm(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmRebalanceConfirm");
  lblPageHeader->SetCaption("Confirm changes");
  AddText("lblIntro", kTextLeft, 36, kTextWidth, 58,
          "Click Finish to redistribute now, or click Back and enter Advanced settings to customize how Kelvane "
          "will redistribute your free space.");
  AddText("lblCurrent", kTextLeft, 104, 100, 14, "Current");
  pnlCurrent = MapHost(this, "pnlCurrent", 120);
  AddText("lblNew", kTextLeft, 162, 100, 14, "New");
  pnlNew = MapHost(this, "pnlNew", 178);
  lblContinue->SetCaption("Click Finish to redistribute the free space.");
  OnShow = [this](TObject* s) { FormShow(s); };
  SetMapHintTiming();
}

void TfrmRebalanceConfirm::FormShow(TObject*) {
  TfrmRebalance* wizard = TfrmRebalance::Current();
  if (wizard == nullptr || wizard->Engine() == nullptr) return;
  model::VDrive* drive = wizard->Engine()->GetDrive(static_cast<size_t>(wizard->ChosenDrive()));
  if (drive == nullptr) return;
  if (CurrentMap == nullptr) CurrentMap = new TDriveMap(pnlCurrent);
  if (NewMap == nullptr) NewMap = new TDriveMap(pnlNew);
  model::VLayoutNode* current = drive->CopyLayout();
  Planned.clear();
  for (const model::VLayoutNode* n = wizard->PlannedLayout(); n != nullptr; n = n->next)
    Planned.push_back({n->start, n->size, n->type});
  for (auto [map, layout] : {std::pair<TDriveMap*, const model::VLayoutNode*>{CurrentMap, current},
                             std::pair<TDriveMap*, const model::VLayoutNode*>{NewMap, wizard->PlannedLayout()}}) {
    map->Engine = wizard->Engine();
    map->DriveIndex = wizard->ChosenDrive();
    map->Layout = layout;
    map->Rebuild();
    map->Layout = nullptr;
  }
  model::VDrive::FreeLayout(current);
}

TfrmRebalance::TfrmRebalance(TComponent* owner, CI_SELECTION* selection)
    : TfrmBaseWizard(owner, kKelvaneWizardCaptions), engine_(selection != nullptr ? selection->engine : nullptr) {
  SetUniqueName(this, "frmRebalance");
  SetCaption("Redistribute free space");
  imgMain->Picture = art::CreateWizardPicture();
  AddPage<TfrmRebalanceWelcome>(kRebalanceHelpContexts[kRebalanceWelcome]);
  AddPage<TfrmRebalanceDrive>(kRebalanceHelpContexts[kRebalanceDrive]);
  AddPage<TfrmAdvanced>(kRebalanceHelpContexts[kRebalanceAdvanced]);
  AddPage<TfrmRebalanceOk>(kRebalanceHelpContexts[kRebalanceOk]);
  AddPage<TfrmRebalanceConfirm>(kRebalanceHelpContexts[kRebalanceConfirm]);
  DrivePage()->OnAdvanced = [this](TObject*) {
    if (engine_ != nullptr) RunAdvancedOptions(*this, *engine_, ChosenDrive(), kRedistributeDriveTexts, false);
  };
  g_current = this;
  ShowPage(kRebalanceWelcome);
  OnCreate = [this](TObject* s) { FormCreate(s); };
}

TfrmRebalance::~TfrmRebalance() {
  model::VDrive::FreeLayout(planned_);
  if (g_current == this) g_current = nullptr;
}

TfrmRebalance* TfrmRebalance::Current() { return g_current; }

void TfrmRebalance::FormCreate(TObject*) {
  SetFirstPageButtons();
  if (engine_ != nullptr)
    FillDriveList(*DrivePage()->lstDrives, *engine_, kRedistributeDriveTexts, LimitsVariant::kRedistribute);
  HelpContext = kRebalanceHelpContexts[kRebalanceWelcome];
  Application->SetScreenCursor(crDefault);
}

model::VLayoutNode* TfrmRebalance::MakePlan(bool* nothingToShare) {
  *nothingToShare = false;
  model::VDrive* drive = engine_ != nullptr && ChosenDrive() >= 0 ? engine_->GetDrive(static_cast<size_t>(ChosenDrive()))
                                                                  : nullptr;
  if (drive == nullptr) return nullptr;
  model::VLayoutNode* chain = nullptr;
  int status = 0;
  if (drive->PlanRebalance(&chain, &status) != 1) return model::VDrive::FreeLayout(chain);
  // Nothing to share, or a disk the redistribution leaves as it is (Rebalance does nothing there).
  int level = 0;
  *nothingToShare = status == 1 || drive->AnalyzeBalance(&level) == 0 || level == 0;
  return chain;
}

void TfrmRebalance::Apply() {
  model::VDrive* drive = engine_ != nullptr && ChosenDrive() >= 0 ? engine_->GetDrive(static_cast<size_t>(ChosenDrive()))
                                                                  : nullptr;
  if (drive != nullptr) drive->Rebalance();
}

void TfrmRebalance::btnNextClick(TObject*) {
  const int page = CurrentTag();
  SetMiddlePageButtons();
  switch (page) {
    case kRebalanceWelcome:
      ShowPage(kRebalanceDrive);
      return;
    case kRebalanceDrive: {
      if (engine_ == nullptr || ChosenDrive() < 0 ||
          RefuseReadOnlyDrive(*engine_, ChosenDrive(), kRedistributeDriveTexts))
        return;
      bool nothingToShare = false;
      planned_ = MakePlan(&nothingToShare);
      if (nothingToShare) {
        // A confirmation of two equal maps whose Finish does nothing would only mislead.
        planned_ = model::VDrive::FreeLayout(planned_);
        OkPage()->DiskNumber = ChosenDrive() + 1;
        ShowPage(kRebalanceOk);
        SetExitButtons();
        return;
      }
      const bool planned = planned_ != nullptr;
      RenewPage<TfrmRebalanceConfirm>(kRebalanceConfirm);
      g_current = this;
      ShowPage(kRebalanceConfirm);
      planned_ = model::VDrive::FreeLayout(planned_);
      SetLastPageButtons();
      // No plan: nothing to finish.
      if (!planned) btnNext->SetEnabled(false);
      return;
    }
    case kRebalanceOk:
      Close();
      return;
    case kRebalanceConfirm:
      Apply();
      Close();
      return;
    default:
      return;
  }
}

void TfrmRebalance::btnBackClick(TObject*) {
  SetMiddlePageButtons();
  switch (CurrentTag()) {
    case kRebalanceDrive:
      ShowPage(kRebalanceWelcome);
      SetFirstPageButtons();
      return;
    case kRebalanceOk:
    case kRebalanceConfirm:
      ShowPage(kRebalanceDrive);
      return;
    default:
      return;
  }
}

}  // namespace ui
