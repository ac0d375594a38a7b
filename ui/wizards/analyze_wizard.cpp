/*
 * Examines the disks of the engine's model, decides which of three other wizards to recommend, and
 * offers each as a small page with a button that runs it. Next on the welcome page calls Analyze,
 * which sets one flag per recommendation. With a flag set, the recommendations page opens, and its
 * FormShow reads the flags through TfrmAnalyze::Current() and lists the matching pages; with none
 * set, the "looks good" page opens. The recommendation pages belong to the wizard but are
 * displayed inside another page's panel, which matters when the wizard is destroyed.
 */
#include "ui/wizards/analyze_wizard.h"

#include "ui/controls/placement.h"
#include "ui/model/cibase.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"
#include "ui/wizards/rebalance_wizard.h"
#include "ui/wizards/reclaim_wizard.h"
#include "ui/wizards/wizard_art.h"
#include "ui/wizards/wizard_rules.h"

namespace ui {

using namespace platform::forms;

namespace {

constexpr int kTextLeft = 16, kTextWidth = 340;

// Set by btnNextClick and cleared by the destructor. The pages reach the wizard's flags and
// selection through it.
TfrmAnalyze* g_current = nullptr;

// The drives a recommendation may concern.
template <class F>
bool AnyWritableDrive(model::VEngine& engine, F&& test) {
  // Null and read-only drives are skipped, and the walk stops at the first drive that passes. A
  // test with side effects, such as the one in NeedsReclaim, therefore may not reach the later
  // drives.
  for (size_t d = 0; d < engine.GetDriveCount(); ++d) {
    model::VDrive* drive = engine.GetDrive(d);
    if (drive != nullptr && drive->IsReadOnly() == 0 && test(*drive)) return true;
  }
  return false;
}

// Constructs a wizard over `selection`, shows it modally over the Analyze wizard, destroys it.
template <class W>
void RunModal() {
  TfrmAnalyze* analyze = TfrmAnalyze::Current();
  if (analyze == nullptr) return;
  // The new wizard works on the same selection as the Analyze wizard. ShowModal returns once the
  // wizard is closed, so it can be freed right after.
  auto* wizard = NewForm<W>(Application, analyze->Selection());
  wizard->ShowModal();
  wizard->Free();
}

}  // namespace

bool NeedsReclaim(model::VEngine& engine) {
  return AnyWritableDrive(engine, [](model::VDrive& drive) {
    // The standard limits are set before the reclaimable space is asked for, and any amount other
    // than zero is enough for a recommendation.
    SetDefaultWizardLimits(drive, LimitsVariant::kStandard);
    return drive.GetReclaimableSpace() != 0;
  });
}

bool NeedsRedistribute(model::VEngine& engine) {
  return AnyWritableDrive(engine, [](model::VDrive& drive) {
    int level = 0;
    // Both conditions must hold: a nonzero return and a level of at least 2. Level starts at 0, so
    // a call that leaves it alone gives no recommendation.
    return drive.AnalyzeBalance(&level) != 0 && level > 1;
  });
}

// True when there is a writable drive and either some free piece is larger than a cylinder or no
// writable drive has a logical partition in use. A full disk with only primary partitions
// therefore still gives true.
bool NeedsNewPartition(model::VEngine& engine) {
  // Without this test, a machine with no writable drive would pass, since it has no logical
  // partition either.
  const bool writable = AnyWritableDrive(engine, [](model::VDrive&) { return true; });
  const bool roomyFree = AnyWritableDrive(engine, [](model::VDrive& drive) {
    // The comparison is strict: a free piece of exactly one cylinder does not count as room.
    const uint32_t cylinder = drive.GetCylinderSize();
    for (size_t i = 0; const model::VPartition* p = drive.GetPartition(i); ++i)
      if (p->IsFree() && p->GetSize() > cylinder) return true;
    return false;
  });
  const bool logical = AnyWritableDrive(engine, [](model::VDrive& drive) {
    for (size_t i = 0; const model::VPartition* p = drive.GetPartition(i); ++i)
      if (p->GetKind() == model::KIND_LOGICAL && !p->IsFree()) return true;
    return false;
  });
  return writable && (roomyFree || !logical);
}

// ---- pages ----

TfrmAnalyzeWelcome::TfrmAnalyzeWelcome(TComponent* owner) : TfrmCreateWelcome(owner) {
  // The base constructor has already built the Create wizard's labels, so this one only rewords
  // and moves them. The taller intro ends at 44 + 44 = 88, and the hints move up to 100, into the
  // space of the hidden notice.
  SetUniqueName(this, "frmAnalyzeWelcome");
  lblPageHeader->SetCaption("Analyze and recommend");
  lblIntro->SetHeight(44);
  lblIntro->SetCaption("This wizard will check your hard drive(s) and recommend changes to improve efficiency.");
  lblNotice->Hide();
  lblHints->SetTop(100);
}

TfrmAnalyzeOk::TfrmAnalyzeOk(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmAnalyzeOk");
  lblPageHeader->SetCaption("System looks good");
  AddText("lblGood", kTextLeft, 44, kTextWidth, 44,
          "Kelvane analyzed your system, and did not find any problems or areas that could be optimized.");
  lblContinue->Hide();
}

TfrmAnalyzeRebalance::TfrmAnalyzeRebalance(TComponent* owner)
    : TfrmAnalyzeRebalance(owner, "frmAnalyzeRebalance",
                           "Kelvane found that your free space is not balanced evenly across partitions. Run the "
                           "redistribute wizard to even out the distribution of free space.",
                           "Run redistribute wizard") {}

// The three recommendation pages share this constructor and differ in their texts and in
// RunWizard.
TfrmAnalyzeRebalance::TfrmAnalyzeRebalance(TComponent* owner, const char* name, const char* text, const char* button)
    : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, name);
  // This size equals that of pnlFormBase on the recommendations page, so the page fills its host
  // exactly. Change both through the two constants.
  SetClientSize(kClientWidth, kClientHeight);
  // The text is the page's header label.
  lblPageHeader->SetParentFont(true);
  // Automatic sizing is turned off before the bounds are set, so that the wrapped text keeps its
  // 337 by 64 box above the button at 80.
  lblPageHeader->SetAutoSize(false);
  lblPageHeader->SetWordWrap(true);
  lblPageHeader->SetBounds(8, 8, kClientWidth - 16, 64);
  lblPageHeader->SetCaption(text);
  lblContinue->Hide();
  btnRebalance = MakeControl<TButton>(this, this, "btnRebalance", 8, 80, 200, 25);
  btnRebalance->SetCaption(button);
  btnRebalance->SetTabStop(true);
  btnRebalance->OnClick = [this](TObject* s) { btnRebalanceClick(s); };
}

void TfrmAnalyzeRebalance::btnRebalanceClick(TObject*) {
  // Disabled before the call, because RunWizard does not return until the modal wizard is closed.
  btnRebalance->SetEnabled(false);
  RunWizard();
}

void TfrmAnalyzeRebalance::RunWizard() { RunModal<TfrmRebalance>(); }

TfrmAnalyzeReclaim::TfrmAnalyzeReclaim(TComponent* owner)
    : TfrmAnalyzeRebalance(owner, "frmAnalyzeReclaim",
                           "Kelvane has determined that at least one partition has wasted space. Run the reclaim "
                           "wasted space wizard to get this wasted space back.",
                           "Run reclaim wasted space wizard") {}

void TfrmAnalyzeReclaim::RunWizard() { RunModal<TfrmReclaim>(); }

TfrmAnalyzeCreate::TfrmAnalyzeCreate(TComponent* owner)
    : TfrmAnalyzeRebalance(owner, "frmAnalyzeCreate",
                           "Kelvane has detected that you have a single partition on your machine. Creating a new "
                           "partition can help you organize your data better. Run the create partition wizard to "
                           "create a new partition.",
                           "Run create new partition wizard") {}

void TfrmAnalyzeCreate::RunWizard() { RunModal<TfrmCreate>(); }

TfrmAnalyzeRecommend::TfrmAnalyzeRecommend(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmAnalyzeRecommend");
  lblPageHeader->SetCaption("Recommendations");
  AddText("lblPrompt", kTextLeft, 34, kTextWidth, 30,
          "Click the Previous recommendation and Next recommendation buttons to view the recommended actions.");
  // The host ends at 72 + 123 = 195, which leaves 11 pixels above the two buttons at 206.
  pnlFormBase = MakeControl<TFormPanel>(this, this, "pnlFormBase", 10, 72, TfrmAnalyzeRebalance::kClientWidth,
                                        TfrmAnalyzeRebalance::kClientHeight);
  pnlFormBase->SetBevelOuter(TBevelCut::bvNone);
  pnlFormBase->SetCaption("");
  btnBack = MakeControl<TButton>(this, this, "btnBack", 10, 206, 170, 25);
  btnBack->SetCaption("<< &Previous recommendation");
  btnBack->OnClick = [this](TObject* s) { btnBackClick(s); };
  btnNext = MakeControl<TButton>(this, this, "btnNext", 193, 206, 170, 25);
  btnNext->SetCaption("&Next recommendation >>");
  btnNext->OnClick = [this](TObject* s) { btnNextClick(s); };
  lblContinue->Hide();
  OnShow = [this](TObject* s) { FormShow(s); };
  OnHide = [this](TObject* s) { FormHide(s); };
}

void TfrmAnalyzeRecommend::FormShow(TObject*) {
  // The list is rebuilt at each showing, because going back to the welcome page and pressing Next
  // runs Analyze again and the flags may differ.
  Recommendations.clear();
  Index = -1;
  TfrmAnalyze* wizard = TfrmAnalyze::Current();
  if (wizard != nullptr) {
    // This order is the order of display. With redistribute and create set but not reclaim, the
    // list holds the rebalance page and then the create page.
    const std::pair<bool, int> order[] = {
        {wizard->redistribute, kAnalyzeRebalance}, {wizard->reclaim, kAnalyzeReclaim}, {wizard->create, kAnalyzeCreate}};
    for (const auto& [wanted, slot] : order)
      if (wanted) Recommendations.push_back(wizard->RecommendationPage(slot));
  }
  if (!Recommendations.empty()) {
    pnlFormBase->SetNewForm(Recommendations.front());
    pnlFormBase->Show();
    Index = 0;
  }
  UpdateButtons();
}

void TfrmAnalyzeRecommend::FormHide(TObject*) { Recommendations.clear(); }

void TfrmAnalyzeRecommend::UpdateButtons() {
  // With three pages, index 0 enables only Next, index 1 both buttons and index 2 only Previous.
  // With an index of -1 both are disabled.
  btnBack->SetEnabled(Index > 0);
  btnNext->SetEnabled(Index >= 0 && Index + 1 < static_cast<int>(Recommendations.size()));
}

void TfrmAnalyzeRecommend::btnNextClick(TObject*) {
  // The range is tested again here, so a call that does not come from an enabled button cannot run
  // past the list.
  if (Index >= 0 && Index + 1 < static_cast<int>(Recommendations.size()))
    pnlFormBase->SetNewForm(Recommendations[static_cast<size_t>(++Index)]);
  UpdateButtons();
}

void TfrmAnalyzeRecommend::btnBackClick(TObject*) {
  if (Index > 0) pnlFormBase->SetNewForm(Recommendations[static_cast<size_t>(--Index)]);
  UpdateButtons();
}

// ---- the wizard ----

TfrmAnalyze::TfrmAnalyze(TComponent* owner, CI_SELECTION* selection)
    : TfrmBaseWizard(owner, kKelvaneWizardCaptions), selection_(selection) {
  SetUniqueName(this, "frmAnalyze");
  SetCaption("Analyze and recommend");
  imgMain->Picture = art::CreateWizardPicture();
  // The pages are added in the order of AnalyzePage, because Page and ShowPage find them by those
  // numbers.
  AddPage<TfrmAnalyzeWelcome>(kAnalyzeHelpContexts[kAnalyzeWelcome]);
  AddPage<TfrmAnalyzeOk>(kAnalyzeHelpContexts[kAnalyzeOk]);
  AddPage<TfrmAnalyzeRecommend>(kAnalyzeHelpContexts[kAnalyzeRecommend]);
  AddPage<TfrmAnalyzeRebalance>(kAnalyzeHelpContexts[kAnalyzeRebalance]);
  AddPage<TfrmAnalyzeReclaim>(kAnalyzeHelpContexts[kAnalyzeReclaim]);
  AddPage<TfrmAnalyzeCreate>(kAnalyzeHelpContexts[kAnalyzeCreate]);
  ShowPage(kAnalyzeWelcome);
  OnCreate = [this](TObject* s) { FormCreate(s); };
}

TfrmAnalyze::~TfrmAnalyze() {
  // Another Analyze wizard may have taken the pointer since, so it is cleared only if it still
  // refers to this one.
  if (g_current == this) g_current = nullptr;
}

TfrmAnalyze* TfrmAnalyze::Current() { return g_current; }

void TfrmAnalyze::FormCreate(TObject*) {
  SetFirstPageButtons();
  HelpContext = kAnalyzeHelpContexts[kAnalyzeWelcome];
  Application->SetScreenCursor(crDefault);
}

void TfrmAnalyze::FormDestroy(TObject* sender) {
  // The host lets go of its form first, then the pages lose their parent, and then the base class
  // cleans up. In another order, a page could still be a child of the panel when the pages are
  // destroyed.
  RecommendPage()->pnlFormBase->ClearForm();
  for (int slot : {kAnalyzeRebalance, kAnalyzeReclaim, kAnalyzeCreate}) Page(slot)->SetParent(nullptr);
  TfrmBaseWizard::FormDestroy(sender);
}

// Each flag is worked out and stored even when an earlier one is true, since the recommendations
// page needs all three. Without a selection or an engine they are all false.
bool TfrmAnalyze::Analyze() {
  model::VEngine* engine = selection_ != nullptr ? selection_->engine : nullptr;
  reclaim = engine != nullptr && NeedsReclaim(*engine);
  redistribute = engine != nullptr && NeedsRedistribute(*engine);
  create = engine != nullptr && NeedsNewPartition(*engine);
  return reclaim || redistribute || create;
}

void TfrmAnalyze::btnNextClick(TObject*) {
  const int page = CurrentTag();
  SetMiddlePageButtons();
  // This must come before ShowPage, because FormShow of the recommendations page looks the wizard
  // up through Current().
  g_current = this;
  if (page == kAnalyzeWelcome) {
    if (Analyze()) {
      ShowPage(kAnalyzeRecommend);
      SetLastPageButtons();
    } else {
      ShowPage(kAnalyzeOk);
      SetExitButtons();
      // There is no way back from this page: btnBackClick changes pages only from the
      // recommendations.
      btnBack->SetEnabled(false);
    }
  } else if (page == kAnalyzeOk || page == kAnalyzeRecommend) {
    Close();
  }
}

void TfrmAnalyze::btnBackClick(TObject*) {
  SetMiddlePageButtons();
  if (CurrentTag() == kAnalyzeRecommend) {
    ShowPage(kAnalyzeWelcome);
    SetFirstPageButtons();
  }
}

}  // namespace ui
