/*
 * Leads the user from choosing a disk to seeing its current and planned layouts, then has the disk
 * model carry the change out. Next on the drive page calls MakePlan, whose outcome selects the
 * already-balanced page or the confirmation page. The confirmation page finds its wizard through
 * the shared g_current pointer and reads the plan, the note and the failure text from it while
 * being shown. The plan chain serves that drawing and is freed right afterwards; Apply calls the
 * model's Rebalance without handing it the chain.
 */
#include "ui/wizards/rebalance_wizard.h"

#include "engine/uibridge.h"
#include "ui/controls/message_catalogue.h"
#include "ui/controls/message_format.h"
#include "ui/controls/placement.h"
#include "ui/model/cibase.h"
#include "ui/model/engine_errors.h"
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

// Why there is no plan, and what a plan leaves free.
constexpr const char* kNotAnalysable =
    "Kelvane cannot redistribute the free space of disk %d: a boot manager or a partition of an "
    "unknown type "
    "lies after its first partition.";
constexpr const char* kNoPlan =
    "Kelvane could not plan the redistribution of the free space of disk %d: %s";
constexpr const char* kLeftAtLargest =
    "%s MB of free space will stay free: %s cannot grow any larger.";
constexpr const char* kLeftFixed =
    "%s MB of free space will stay free: the partitions next to it cannot be moved or resized.";
constexpr const char* kBackToChoose =
    "Click Back to select a different drive or set Advanced settings.";

// Lets a page reach the wizard without holding a pointer to it. One slot serves all instances, so
// btnNextClick claims it again before the confirmation page shows.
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

// lblContinue is hidden because this page ends the wizard: Next here closes it without calling
// Apply.
TfrmRebalanceOk::TfrmRebalanceOk(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmRebalanceOk");
  AddText("lblBalanced", kTextLeft, 44, kTextWidth, 86,
          "The drive you selected already has its free space distributed evenly across the different partitions. "
          "Click the Back button to select a different drive or set Advanced settings. Click Exit to cancel the "
          "wizard.");
  lblContinue->Hide();
  OnShow = [this](TObject* s) { FormShow(s); };
}

// DiskNumber must be set before ShowPage, since the header is formatted from it on each show; its
// initial 0 would otherwise be printed as the disk.
void TfrmRebalanceOk::FormShow(TObject*) {
  lblPageHeader->SetCaption(FormatMessage(MessageText(kMsgBalancedHeader), {DiskNumber}));
}

// The current map covers 120 to 150, the new one 178 to 208, and the note starts at 212. The note
// begins hidden and FormShow decides whether it is needed.
TfrmRebalanceConfirm::TfrmRebalanceConfirm(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmRebalanceConfirm");
  lblPageHeader->SetCaption("Confirm changes");
  lblIntro = AddText("lblIntro", kTextLeft, 36, kTextWidth, 58,
                     "Click Finish to redistribute now, or click Back and enter Advanced settings "
                     "to customize how "
                     "Kelvane will redistribute your free space.");
  AddText("lblCurrent", kTextLeft, 104, 100, 14, "Current");
  pnlCurrent = MapHost(this, "pnlCurrent", 120);
  lblNew = AddText("lblNew", kTextLeft, 162, 100, 14, "New");
  pnlNew = MapHost(this, "pnlNew", 178);
  lblNote = AddText("lblNote", kTextLeft, 212, kTextWidth, 30, "");
  lblNote->Hide();
  lblContinue->SetCaption("Click Finish to redistribute the free space.");
  OnShow = [this](TObject* s) { FormShow(s); };
  SetMapHintTiming();
}

// Needs MakePlan to have run and its chain to be still alive. Without a wizard, an engine or a
// drive it returns early and the page keeps its constructor texts.
void TfrmRebalanceConfirm::FormShow(TObject*) {
  TfrmRebalance* wizard = TfrmRebalance::Current();
  if (wizard == nullptr || wizard->Engine() == nullptr) return;
  model::VDrive* drive = wizard->Engine()->GetDrive(static_cast<size_t>(wizard->ChosenDrive()));
  if (drive == nullptr) return;
  if (CurrentMap == nullptr) CurrentMap = new TDriveMap(pnlCurrent);
  if (NewMap == nullptr) NewMap = new TDriveMap(pnlNew);
  // No plan: the disk as it is, and why nothing can be done.
  const bool planned = wizard->PlanFailure().empty();
  // These captions are overwritten on failure and nothing in this method puts the Finish wording
  // back, so a later successful plan relies on btnNextClick renewing the page.
  if (!planned) {
    lblIntro->SetCaption(wizard->PlanFailure());
    lblContinue->SetCaption(kBackToChoose);
  }
  lblNew->SetVisible(planned);
  pnlNew->SetVisible(planned);
  lblNote->SetCaption(wizard->PlanNote());
  lblNote->SetVisible(planned && !wizard->PlanNote().empty());
  // Copied by value because the chain is freed once the page has been shown. Without a plan the
  // loop body does not run and the vector stays empty.
  Planned.clear();
  for (const model::VLayoutNode* n = wizard->PlannedLayout(); planned && n != nullptr; n = n->next)
    Planned.push_back({n->start, n->size, n->type});
  CurrentMap->ShowDisk(wizard->Engine(), wizard->ChosenDrive());
  if (planned) NewMap->ShowLayout(wizard->Engine(), wizard->ChosenDrive(), wizard->PlannedLayout());
}

TfrmRebalance::TfrmRebalance(TComponent* owner, CI_SELECTION* selection)
    : TfrmBaseWizard(owner, kKelvaneWizardCaptions), engine_(selection != nullptr ? selection->engine : nullptr) {
  SetUniqueName(this, "frmRebalance");
  SetCaption("Redistribute free space");
  imgMain->Picture = art::CreateWizardPicture();
  // AddPage is given a help context but no page number, so the pages must be added in the order of
  // RebalancePage. The accessors static_cast Page(n) to a fixed class and would yield the wrong
  // type otherwise.
  AddPage<TfrmRebalanceWelcome>(kRebalanceHelpContexts[kRebalanceWelcome]);
  AddPage<TfrmRebalanceDrive>(kRebalanceHelpContexts[kRebalanceDrive]);
  AddPage<TfrmAdvanced>(kRebalanceHelpContexts[kRebalanceAdvanced]);
  AddPage<TfrmRebalanceOk>(kRebalanceHelpContexts[kRebalanceOk]);
  AddPage<TfrmRebalanceConfirm>(kRebalanceHelpContexts[kRebalanceConfirm]);
  // The drive is read at click time, so the options apply to the row chosen then.
  DrivePage()->OnAdvanced = [this](TObject*) {
    if (engine_ != nullptr) RunAdvancedOptions(*this, *engine_, ChosenDrive(), kRedistributeDriveTexts, false);
  };
  g_current = this;
  ShowPage(kRebalanceWelcome);
  OnCreate = [this](TObject* s) { FormCreate(s); };
}

// Frees a chain left over if the wizard goes away between planning and showing. The slot is
// cleared when it still points here, so a newer wizard keeps its registration.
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

// A failure fills failed_; a balanced disk sets nothingToShare and leaves both texts empty;
// otherwise the chain comes back, with note_ filled when enough space stays free. Both texts are
// cleared first so that a message from an earlier attempt cannot reach the page.
model::VLayoutNode* TfrmRebalance::MakePlan(bool* nothingToShare) {
  *nothingToShare = false;
  note_.clear();
  failed_.clear();
  // A negative index is ruled out before the cast, which would turn it into a huge size_t.
  model::VDrive* drive = engine_ != nullptr && ChosenDrive() >= 0 ? engine_->GetDrive(static_cast<size_t>(ChosenDrive()))
                                                                  : nullptr;
  const int disk = ChosenDrive() + 1;
  const auto fail = [&](const std::string& why) { failed_ = FormatMessage(kNoPlan, {disk, why}); };
  if (drive == nullptr) {
    fail(model::GetErrorText(model::ToEngineCode(model::ERR_PLAN_STEP)));
    return nullptr;
  }
  int level = 0;
  if (drive->AnalyzeBalance(&level) == 0) {
    failed_ = FormatMessage(kNotAnalysable, {disk});
    return nullptr;
  }
  model::VLayoutNode* chain = nullptr;
  int status = 0;
  model::VRebalanceNote note;
  // Results other than 1 count as failure. The chain is still handed to FreeLayout, so nodes
  // linked before the failure are not leaked.
  if (drive->PlanRebalance(&chain, &status, &note) != 1) {
    fail(model::GetErrorText(model::ToEngineCode(model::ERR_PLAN_STEP)));
    return model::VDrive::FreeLayout(chain);
  }
  // Nothing to share, or a disk the redistribution leaves as it is (Rebalance does nothing there).
  *nothingToShare = status == 1 || level == 0;
  // Skips validation and the note, because the caller discards this chain and shows the
  // already-balanced page.
  if (*nothingToShare) return chain;
  // A plan the model would refuse at Finish is told now, with its reason.
  if (const KVRET error = model::ValidateLayoutPlan(*drive, chain); error != KV_OK) {
    fail(model::GetErrorText(model::ToEngineCode(error)));
    return model::VDrive::FreeLayout(chain);
  }
  // Leftovers below one cylinder go unmentioned: with a cylinder size of 16065, a leftover of
  // 16064 gives no note and 16065 does. The test against 0 matters if the cylinder size is 0, when
  // a leftover of 0 would pass the first test.
  if (note.freeLeft >= drive->GetCylinderSize() && note.freeLeft != 0) {
    const std::string mb = MBText(note.freeLeft);
    note_ = note.atLargest.empty() ? FormatMessage(kLeftFixed, {mb})
                                   : FormatMessage(kLeftAtLargest, {mb, note.atLargest});
  }
  return chain;
}

bool TfrmRebalance::Apply() {
  model::VDrive* drive = engine_ != nullptr && ChosenDrive() >= 0 ? engine_->GetDrive(static_cast<size_t>(ChosenDrive()))
                                                                  : nullptr;
  if (drive == nullptr) return false;
  if (drive->Rebalance() == 1) return true;
  // The steps done before the failure stay pending; the main window shows them.
  kvUiBridge().ShowError(drive->GetPlanError(), CI_ERROR_SEVERITY, 0, 0, 0);
  return false;
}

// The page number is read first because ShowPage changes it. The middle-page buttons are the
// default; branches that reach an end page replace them after ShowPage.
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
      // planned_ holds no chain here, since both exits below free it; assigning over a live chain
      // would leak it.
      planned_ = MakePlan(&nothingToShare);
      if (nothingToShare) {
        // A confirmation of two equal maps whose Finish does nothing would only mislead.
        planned_ = model::VDrive::FreeLayout(planned_);
        OkPage()->DiskNumber = ChosenDrive() + 1;
        ShowPage(kRebalanceOk);
        SetExitButtons();
        return;
      }
      // Kept in a local because planned_ is released before the button state is decided.
      const bool planned = planned_ != nullptr && failed_.empty();
      RenewPage<TfrmRebalanceConfirm>(kRebalanceConfirm);
      // Another wizard built in the meantime may hold the slot, and FormShow draws whichever one
      // Current() returns.
      g_current = this;
      ShowPage(kRebalanceConfirm);
      // Has to follow ShowPage, as the page's show handler walks this chain.
      planned_ = model::VDrive::FreeLayout(planned_);
      SetLastPageButtons();
      // No plan: nothing to finish; the page says why.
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

// Both end pages lead back to the drive page, where Next makes a fresh plan. The first-page
// buttons are set after ShowPage to replace the middle set applied at the top.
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
