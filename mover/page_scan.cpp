// Page 2: the database's scan of the chosen application: its folders, and every shortcut,
// setting and registry value that refers to them.  The scan starts when the page is shown
// (after the database's update, when that still runs); its end goes on to page 3, or back to
// page 1 with the error.
#include <vector>

#include "mover/mover_app.h"
#include "mover/pages.h"
#include "mover/utility/yfunctions.h"
#include "mover/utility/yresources.h"
#include "mover/varnolde/ids.h"

namespace mover {

// Runs the scan of the chosen application and supplies the steps that both operation pages share
// for starting, failing and ending. Activation copies the selection into the page's tree, marks
// the page busy and leaves StartScan to WhenIdle; StartScan passes the tree's paths to the
// database, whose calls come back through OperationStatus and OperationDone. The reference added
// on the database before an operation is released once, in OperationNotStarted or in
// OperationEnded. Both clear busy_ before a button is pressed, because CanDoNext and CanDoBack
// refuse while it is set.
MoverOperationPage::MoverOperationPage(pf::TComponent* owner, int templateId, int statusId)
    : YMoverBasePropertyPage(owner, templateId),
      progress_(Item<pf::TProgressBar>(res::kProgressBar)),
      status_(Item<pf::TLabel>(statusId)) {}

void MoverOperationPage::ShowStatus(const std::string& text) {
  status_->SetCaption(utility::FitFilePathToWindow(status_, text));
}

void MoverOperationPage::OperationStarted(pf::TCursor cursor) {
  busy_ = true;
  SetWizardButtons();
  Wizard()->EnableExit(false);
  pf::Application->SetScreenCursor(cursor);
}

// Undoes what the caller did before its attempt: the added reference and the wizard's state. The
// cursor needs no reset, since OperationStarted changes it and that was not reached.
void MoverOperationPage::OperationNotStarted(int message, int helpTopic) {
  MoverWizard* wizard = Wizard();
  AppMessageBox(utility::YLoadString(message), pf::MB_OK, helpTopic);
  wizard->Database()->Release();
  wizard->SetState(0);
  busy_ = false;
  wizard->EnableExit(true);
  SetWizardButtons();
  PressButton(utility::YWizardButton::Back);
}

void MoverOperationPage::OperationEnded() {
  MoverWizard* wizard = Wizard();
  wizard->SetState(0);
  wizard->Database()->Release();
  busy_ = false;
  cancelled_ = false;
  pf::Application->SetScreenCursor(pf::crDefault);
  SetWizardButtons();
  wizard->EnableExit(true);
}

ScanApplicationPage::ScanApplicationPage(pf::TComponent* owner)
    : MoverOperationPage(owner, res::kDlgScanApplication, res::kStatusScan),
      tree_(Item<utility::YNameSpaceTreeCtrl>(res::kTreeScanned)),
      cancel_(Item<pf::TButton>(res::kButtonCancelScan)),
      callback_(std::make_unique<OperationCallback<ScanApplicationPage>>(this)) {
  // Only sets the flag, which the database reads through IsCancelled; the page stays busy until
  // Done arrives.
  cancel_->OnClick = [this](pf::TObject*) { cancelled_ = true; };
}

ScanApplicationPage::~ScanApplicationPage() {
  // The wizard may be half gone: only its base is reached.
  if (utility::YBaseWizard* wizard = YBasePropertyPage::Wizard()) wizard->UnregisterCallback(callback_.get());
}

void ScanApplicationPage::OnInitDialog() {
  YMoverBasePropertyPage::OnInitDialog();
  tree_->Init(true);
  Wizard()->RegisterCallback(callback_.get());
}

bool ScanApplicationPage::OnSetActive() {
  MoverWizard* wizard = Wizard();
  // A folder from an earlier application must not stay: kStatusOneFolder fills this again during
  // the scan, and without that call it remains empty.
  wizard->folder.clear();
  FillTree();
  // One operation at a time: the scan waits for the update, with the page busy meanwhile.
  busy_ = true;
  cancelled_ = false;
  wizard->EnableExit(false);
  if (wizard->Updating()) ShowStatus(utility::YLoadString(res::kStrUpdating));
  wizard->WhenIdle([this] { StartScan(); });
  return YMoverBasePropertyPage::OnSetActive();
}

void ScanApplicationPage::FillTree() {
  tree_->DeleteAllItems();
  tree_->ShowFiles(true);
  const auto& data = Wizard()->NameSpaceData();
  // Without a selection the tree stays empty, and StartScan then fails with E_INVALIDARG and goes
  // Back.
  if (!data) return;
  utility::YTreeItem* item = tree_->InsertNameSpaceItem(nullptr, data);
  tree_->ExpandAllItems(item);
  tree_->SelectItem(item);
  ShowStatus(utility::YLoadString(res::kStrScanning) + utility::YNameSpaceTreeCtrl::GetPathName(item));
}

void ScanApplicationPage::StartScan() {
  MoverWizard* wizard = Wizard();
  wizard->SetState(1);
  wizard->Database()->AddRef();
  // The strings in copies own the text and paths only points into it. The pointers are taken once
  // copies is complete, because a growing vector moves its strings and would leave them dangling.
  // Both end with this method.
  std::vector<std::string> copies;
  for (const utility::YTreeItem* item : tree_->AllItems()) {
    const std::string path = utility::YNameSpaceTreeCtrl::GetPathName(item);
    if (!path.empty()) copies.push_back(path);
  }
  std::vector<char*> paths;
  for (std::string& path : copies) paths.push_back(path.data());
  com::HRESULT hr = wizard->CreateActionList();
  if (com::SUCCEEDED(hr)) {
    hr = paths.empty() ? com::E_INVALIDARG
                       : wizard->Database()->ScanForMove(callback_->CookieOf(), wizard->Site(), paths.data(),
                                                         static_cast<com::LONG>(paths.size()), wizard->ActionList());
  }
  if (com::FAILED(hr)) {
    OperationNotStarted(res::kStrScanNotStarted, res::kStrScanNotStarted);
    return;
  }
  // A Cancel pressed while the scan waited for the update still counts.
  OperationStarted(pf::crAppStart);
}

void ScanApplicationPage::OperationDone(long result) {
  OperationEnded();
  if (result == kvutil::kResultSuccess) {
    PressButton(utility::YWizardButton::Next);
  } else {
    Wizard()->DisplayDatabaseError(result);
    PressButton(utility::YWizardButton::Back);
  }
}

void ScanApplicationPage::OperationStatus(short code, const std::string& text) {
  switch (code) {
    case kvutil::kStatusPurge: ShowStatus(utility::YLoadString(res::kStrPurging)); break;
    case kvutil::kStatusExamineFiles: ShowStatus(utility::YLoadString(res::kStrExamining)); break;
    case kvutil::kStatusGatherFolders: ShowStatus(utility::YLoadString(res::kStrGathering)); break;
    case kvutil::kStatusOneFolder:
      ShowStatus("");
      // Here the text is a value to keep, not a line to show: the status line is cleared and the
      // folder stored in the wizard.
      Wizard()->folder = text;
      break;
    case kvutil::kStatusSearchShortcuts: ShowStatus(utility::YLoadString(res::kStrSearchingShortcuts)); break;
    case kvutil::kStatusEmitActions: ShowStatus(utility::YLoadString(res::kStrListing)); break;
    case kvutil::kStatusLeftOutRoot:
    case kvutil::kStatusLeftOutSystem:
    case kvutil::kStatusLeftOutModule: {
      ShowStatus("");
      const int format = code == kvutil::kStatusLeftOutRoot     ? res::kStrLeftOutRoot
                         : code == kvutil::kStatusLeftOutSystem ? res::kStrLeftOutSystem
                                                                : res::kStrLeftOutModule;
      AppMessageBox(utility::YFormatString(format, {text}), pf::MB_OK);
      break;
    }
    default:
      ShowStatus("");
      break;
  }
}

int ScanApplicationPage::DoNext() {
  Wizard()->SetScannedTree(tree_);
  return YMoverBasePropertyPage::DoNext();
}

// A total within 65535 is used as it is, and a larger one is scaled: 50000 of 200000 gives 50000 *
// 65535 / 200000 = 16383 in a range of 65535. The product, 3276750000, does not fit a signed
// 32-bit long, hence int64_t. The division is reached only for a total above the limit, so a total
// of 0 is never a divisor.
void ShowProgress(pf::TProgressBar* bar, long current, long total) {
  constexpr long kBarLimit = 0xFFFF;
  const long range = total > kBarLimit ? kBarLimit : total;
  // The range is set only at the start of a series; later calls must keep the same total or the
  // position no longer matches it.
  if (current == 0) bar->SetRange(0, range);
  const long position = total > kBarLimit ? static_cast<long>(static_cast<int64_t>(current) * kBarLimit / total) : current;
  bar->SetPosition(static_cast<int>(position));
}

}  // namespace mover
