/*
 * Runs a wizard of pages over a file database that may be updating meanwhile. Go asks the active
 * page where to move and MoveTo makes the switch; pages must be added before Create, which shows
 * the first one. ScanSystem starts an update whose calls come back through the site to
 * UpdateCallback, and work given to WhenIdle waits until no update runs. Closing cancels a running
 * update and waits for its Done, up to a time limit.
 */
#include "mover/utility/ywizard.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

#include "mover/utility/yresources.h"
#include "mover/varnolde/ids.h"

namespace utility {

using namespace platform::forms;

namespace {

constexpr int kButtonTop = 305, kButtonWidth = 75, kButtonHeight = 23;
constexpr int kClientHeight = 334;
constexpr int kLineTop = 298;
// How long a closing wizard waits for the update it cancelled (a hang, not a timing).
constexpr auto kUpdatePatience = std::chrono::seconds(120);
constexpr auto kUpdatePoll = std::chrono::milliseconds(2);

std::mutex g_helpLock;
std::function<void()> g_helpHandler;

TButton* MakeButton(TForm* form, const char* name, int left, int captionId) {
  auto* button = new TButton(form);
  button->SetName(name);
  button->SetParent(form);
  button->SetBounds(left, kButtonTop, kButtonWidth, kButtonHeight);
  button->SetCaption(YLoadString(captionId));
  return button;
}

}  // namespace

// ---- the page base ---------------------------------------------------------------------------

YBasePropertyPage::YBasePropertyPage(TComponent* owner, int templateId)
    : TCustomControl(owner), templateId_(templateId) {
  SetName("Page" + std::to_string(templateId));
  SetBounds(0, 0, YBaseWizard::kPageWidth, YBaseWizard::kPageHeight);
  SetColor(clBtnFace);
  SetVisible(false);
  controls_.Build(templateId, this, this);
}

YBasePropertyPage::~YBasePropertyPage() = default;

bool YBasePropertyPage::Active() const { return wizard_ && wizard_->GetActivePage() == this; }

bool YBasePropertyPage::OnSetActive() {
  SetWizardButtons();
  return true;
}

// CanDoNext is asked again here, so a press posted by PressButton cannot pass a page that is not
// ready.
int YBasePropertyPage::OnWizardNext() { return CanDoNext() ? DoNext() : kStayOnPage; }

int YBasePropertyPage::OnWizardBack() { return CanDoBack() ? DoBack() : kStayOnPage; }

void YBasePropertyPage::IncrementChalkBoard() {
  if (wizard_) wizard_->ChalkBoard()->Increment();
}

void YBasePropertyPage::DecrementChalkBoard() {
  if (wizard_) wizard_->ChalkBoard()->Decrement();
}

void YBasePropertyPage::SetWizardButtons() {
  if (Active()) wizard_->SetButtons(CanDoBack(), CanDoNext());
}

void YBasePropertyPage::PressButton(YWizardButton button) {
  if (wizard_) wizard_->PressButton(this, button);
}

// ---- the wizard ------------------------------------------------------------------------------

// The callback of the database's update: drives of the scanned letters are used, the others
// refused; a closing wizard cancels.
class YBaseWizard::UpdateCallback final : public YDatabaseCallback {
 public:
  explicit UpdateCallback(YBaseWizard* wizard) : wizard_(wizard) {}
  void Progress(long, long) override {}
  void Done(long) override { wizard_->UpdateDone(); }
  bool IsCancelled() override { return wizard_->closing_; }
  // Compares only the first letter and ignores case: with drives_ "cd" a text starting with "C:"
  // is answered 0 and one starting with "E:" 1. The casts to unsigned char are needed because
  // toupper is undefined for most negative values.
  long Query(short code, const std::string& text, long) override {
    if (code != kvutil::kQueryUseDrive || text.empty()) return 1;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    for (char c : wizard_->drives_) {
      if (std::toupper(static_cast<unsigned char>(c)) == letter) return 0;
    }
    return 1;
  }
  void BeforeAction(const kvutil::_tagAction&) override {}

 private:
  YBaseWizard* wizard_;
};

YBaseWizard::YBaseWizard(kvutil::IKVFileDataBase* database, const std::string& drives, int titleId, bool dryRun,
                         TComponent* parent, int firstPage)
    : TForm(parent),
      database_(database),
      site_(new YWizardSite),
      updateCallback_(std::make_unique<UpdateCallback>(this)),
      drives_(drives),
      titleId_(titleId),
      dryRun_(dryRun),
      firstPage_(firstPage) {
  YDialogFrame(this, "MoverWizard", YLoadString(titleId), kPageWidth, kClientHeight);
  site_->Register(updateCallback_.get());
  chalkBoard_ = new YChalkBoard(this);
  chalkBoard_->SetName("ChalkBoard");
  chalkBoard_->SetParent(this);
  chalkBoard_->SetBounds(8, 8, 144, 276);
  line_ = new TBevel(this);
  line_->SetParent(this);
  line_->Shape = TBevelShape::bsTopLine;
  line_->SetBounds(8, kLineTop, kPageWidth - 16, 2);
  btnAbout = MakeButton(this, "btnAbout", 8, res::kStrAbout);
  btnBack = MakeButton(this, "btnBack", 157, res::kStrBack);
  btnNext = MakeButton(this, "btnNext", 232, res::kStrNext);
  btnCancel = MakeButton(this, "btnCancel", 317, res::kStrCancel);
  btnHelp = MakeButton(this, "btnHelp", 397, res::kStrHelp);
  btnNext->SetDefault(true);
  btnCancel->Cancel = true;
  btnAbout->OnClick = [this](TObject*) { OnAbout(); };
  btnBack->OnClick = [this](TObject*) { GoBack(); };
  btnNext->OnClick = [this](TObject*) { GoNext(); };
  btnCancel->OnClick = [this](TObject*) {
    if (exitEnabled_) Close();
  };
  btnHelp->OnClick = [this](TObject*) { OnHelp(); };
  // Checking exitEnabled_ here as well covers ways of closing other than the Cancel button. An
  // allowed close first stops a running update.
  OnCloseQuery = [this](TObject*, bool& canClose) {
    canClose = exitEnabled_;
    if (canClose) FinishUpdate();
  };
}

// The order matters. alive_ goes false first, so that calls posted by PressButton do nothing while
// FinishUpdate pumps messages. The components go while the members they may use still exist.
// Detach makes the site forget the callback before that is destroyed, in case others still hold a
// reference to the site.
YBaseWizard::~YBaseWizard() {
  *alive_ = false;
  FinishUpdate();
  DestroyComponents();
  site_->Detach();
  site_->Release();
  if (actions_) actions_->Release();
  if (results_) results_->Release();
}

void YBaseWizard::AddPage(YBasePropertyPage* page) {
  page->wizard_ = this;
  page->SetParent(this);
  page->SetBounds(0, 0, kPageWidth, kPageHeight);
  pages_.push_back(page);
}

int YBaseWizard::GetActiveIndex() const {
  const auto found = std::find(pages_.begin(), pages_.end(), active_);
  return found == pages_.end() ? -1 : static_cast<int>(found - pages_.begin());
}

bool YBaseWizard::Create() {
  if (created_) return true;
  created_ = true;
  if (!OnCreate()) return false;
  OnInitDialog();
  return true;
}

TModalResult YBaseWizard::DoModal() {
  if (!Create()) return mrCancel;
  return ShowModal();
}

bool YBaseWizard::OnCreate() {
  ScanSystem(drives_);
  return true;
}

void YBaseWizard::OnInitDialog() {
  // std::clamp needs an upper bound not below the lower one, so without pages nothing is shown.
  // With 4 pages a firstPage_ of 9 opens the last one.
  if (pages_.empty()) return;
  MoveTo(pages_[std::clamp(firstPage_, 0, PageCount() - 1)], Move::Next);
}

void YBaseWizard::OnHelp() { YShowHelp(); }

void YBaseWizard::DoShow() {
  TForm::DoShow();
  chalkBoard_->BringToFront();
}

YBasePropertyPage* YBaseWizard::PageById(int templateId) const {
  for (YBasePropertyPage* page : pages_) {
    if (page->TemplateId() == templateId) return page;
  }
  return nullptr;
}

// Either page can veto the move: the old one through OnKillActive before anything changes, the new
// one through OnSetActive, after which the old page is active again. The chalkboard is stepped by
// the page being left, and only once the move has succeeded; the first page shown has no
// predecessor, so nothing is stepped.
bool YBaseWizard::MoveTo(YBasePropertyPage* target, Move move) {
  YBasePropertyPage* old = active_;
  if (old && !old->OnKillActive()) return false;
  SetNextCaption(YLoadString(res::kStrNext));
  // Set before OnSetActive, because SetWizardButtons acts only for the active page.
  active_ = target;
  target->SetVisible(true);
  target->BringToFront();
  // Pages start at 0,0 and the raised page would cover the chalkboard at 8,8.
  chalkBoard_->BringToFront();
  if (!target->initialised_) {
    target->initialised_ = true;
    target->OnInitDialog();
  }
  if (!target->OnSetActive()) {
    // The old page stays shown as it was.
    target->SetVisible(false);
    active_ = old;
    if (old) {
      old->SetVisible(true);
      old->SetWizardButtons();
    }
    return false;
  }
  if (old && old != target) old->SetVisible(false);
  if (old) {
    if (move == Move::Next) old->IncrementChalkBoard();
    else old->DecrementChalkBoard();
  }
  return true;
}

bool YBaseWizard::GoNext() { return Go(Move::Next); }

bool YBaseWizard::GoBack() { return Go(Move::Back); }

// The page answers with kStayOnPage, with kDefaultPage for its neighbour in the direction of the
// move, or with the template id of the page to show. From index 2 a default Next leads to 3; a
// default Back from index 0 gives -1, so there is no target and the wizard stays.
bool YBaseWizard::Go(Move move) {
  if (!active_) return false;
  const bool next = move == Move::Next;
  const int result = next ? active_->OnWizardNext() : active_->OnWizardBack();
  if (result == kStayOnPage) return false;
  YBasePropertyPage* target = nullptr;
  if (result == kDefaultPage) {
    const int index = GetActiveIndex() + (next ? 1 : -1);
    if (index >= 0 && index < PageCount()) target = pages_[index];
  } else {
    target = PageById(result);
  }
  if (!target || target == active_) return false;
  return MoveTo(target, move);
}

void YBaseWizard::PressButton(YBasePropertyPage* page, YWizardButton button) {
  if (!WidgetSet()) return;
  // Posted rather than run at once, so the page's current handler can return before the page is
  // switched. By then the wizard may be gone or another page active, and in both cases the press
  // is dropped.
  WidgetSet()->PostCall([this, alive = std::weak_ptr<bool>(alive_), page, button] {
    const auto live = alive.lock();
    if (!live || !*live || active_ != page) return;
    if (button == YWizardButton::Next) GoNext();
    else GoBack();
  });
}

void YBaseWizard::SetButtons(bool backEnabled, bool nextEnabled) {
  btnBack->SetEnabled(backEnabled);
  btnNext->SetEnabled(nextEnabled);
}

void YBaseWizard::SetNextCaption(const std::string& caption) { btnNext->SetCaption(caption); }

com::HRESULT YBaseWizard::CreateActionList() {
  if (actions_) actions_->Release();
  actions_ = nullptr;
  return com::CoCreateInstance(kvutil::CLSID_KVActionList, nullptr, com::CLSCTX_INPROC,
                               kvutil::IID_IKVActionList, reinterpret_cast<void**>(&actions_));
}

com::HRESULT YBaseWizard::CreateResultsActionList() {
  if (results_) results_->Release();
  results_ = nullptr;
  return com::CoCreateInstance(kvutil::CLSID_KVActionList, nullptr, com::CLSCTX_INPROC,
                               kvutil::IID_IKVActionList, reinterpret_cast<void**>(&results_));
}

// Updates do not overlap: however many drive changes arrive during one, they lead to a single
// further run with the latest letters. drives_ changes at once, so the running update's queries
// are already answered by the new letters.
void YBaseWizard::ScanSystem(const std::string& drives) {
  drives_ = drives;
  if (updating_) {
    updateAgain_ = true;
    return;
  }
  StartUpdate();
}

void YBaseWizard::StartUpdate() {
  updating_ = true;
  updateAgain_ = false;
  // This reference is held for the length of the update; UpdateDone gives it back, or the failure
  // branch below does. updating_ is set beforehand so that a Done arriving within the call is not
  // ignored.
  database_->AddRef();
  if (com::FAILED(database_->Update(updateCallback_->CookieOf(), site_))) {
    database_->Release();
    updating_ = false;
    RunIdleCalls();
  }
}

// The update's Done: its reference goes, and a change of drives meanwhile starts another.
void YBaseWizard::UpdateDone() {
  if (!updating_) return;
  database_->Release();
  updating_ = false;
  // Calls waiting in idleCalls_ stay queued across the repeated update and run after the last one.
  if (updateAgain_ && !closing_) {
    StartUpdate();
    return;
  }
  RunIdleCalls();
}

void YBaseWizard::RunIdleCalls() {
  std::vector<std::function<void()>> calls;
  // The queue is emptied before the calls run, so a call that uses WhenIdle again cannot alter the
  // vector being walked.
  calls.swap(idleCalls_);
  for (auto& call : calls) call();
}

void YBaseWizard::WhenIdle(std::function<void()> call) {
  if (updating_) idleCalls_.push_back(std::move(call));
  else call();
}

// closing_ makes IsCancelled answer true, which tells the database to stop. Done reaches the
// wizard on its own thread through marshalling, so messages must be pumped while waiting. Idle
// calls are dropped first, so that none runs on a closing wizard.
void YBaseWizard::FinishUpdate() {
  if (!updating_) return;
  closing_ = true;
  updateAgain_ = false;
  idleCalls_.clear();
  const auto deadline = std::chrono::steady_clock::now() + kUpdatePatience;
  while (updating_ && std::chrono::steady_clock::now() < deadline) {
    Application->ProcessMessages();
    if (updating_) std::this_thread::sleep_for(kUpdatePoll);
  }
}

// The result itself is the offset from kStrDatabaseResult, so a code outside the known ones must
// not be used to pick a string.
std::string YBaseWizard::DatabaseResultText(long result) {
  const bool known = (result >= kvutil::kResultSuccess && result <= kvutil::kResultDestinationFailed) ||
                     result == kvutil::kResultRestartNeeded;
  return YLoadString(known ? res::kStrDatabaseResult + static_cast<int>(result) : res::kStrDatabaseResultOther);
}

void YBaseWizard::DisplayDatabaseError(long result, const std::string& more) {
  const bool notice = result == kvutil::kResultCancelled || result == kvutil::kResultRestartNeeded;
  Application->MessageBox(DatabaseResultText(result) + more, YLoadString(titleId_),
                          MB_OK | (notice ? MB_ICONINFORMATION : MB_ICONEXCLAMATION));
}

void YBaseWizard::EnableExit(bool enable) {
  exitEnabled_ = enable;
  btnCancel->SetEnabled(enable);
}

void YBaseWizard::SetDoneMode(bool done) {
  doneMode_ = done;
  btnCancel->SetCaption(YLoadString(done ? res::kStrClose : res::kStrCancel));
}

// ---- help and the wait cursor ----------------------------------------------------------------

void YSetHelpHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> hold(g_helpLock);
  g_helpHandler = std::move(handler);
}

// The handler is copied under the lock and called after its release, so it can call
// YSetHelpHandler without deadlocking.
void YShowHelp() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> hold(g_helpLock);
    handler = g_helpHandler;
  }
  if (handler) handler();
}

// Wait cursors can be nested, since each puts back the cursor it found: the inner one restores the
// hourglass, the outer one the original.
YWaitCursor::YWaitCursor() : saved_(Application->ScreenCursor()) { Application->SetScreenCursor(crHourGlass); }

YWaitCursor::~YWaitCursor() { Application->SetScreenCursor(saved_); }

}  // namespace utility
