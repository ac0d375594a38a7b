// Page 4: the database's move of the application to the destination (with the dry-run switch
// it goes through the list without changing anything).  It runs to its end: the page has no
// Cancel.  A move that cannot start leaves page 3 shown.
#include "mover/action_list_dialog.h"
#include "mover/mover_app.h"
#include "mover/pages.h"
#include "mover/utility/yfunctions.h"
#include "mover/utility/yresources.h"
#include "mover/varnolde/ids.h"

namespace mover {

namespace {

constexpr const char* kDoingNothing = "Doing Nothing";

// The action's target path; its item path when the target is empty (a folder to remove or
// make, a shortcut to fix), so that the line names what is done.
const char* TargetOf(const kvutil::_tagAction& action) { return action.szToPath[0] ? action.szToPath : action.szPath; }

// The file name and extension of a path.
std::string FileNameOf(const char* path) {
  std::string name, extension;
  utility::SSplitPath(path, nullptr, nullptr, &name, &extension);
  return name + extension;
}

}  // namespace

PerformMovePage::PerformMovePage(pf::TComponent* owner)
    : MoverOperationPage(owner, res::kDlgPerformMove, res::kStatusMove),
      callback_(std::make_unique<OperationCallback<PerformMovePage>>(this)) {}

PerformMovePage::~PerformMovePage() {
  // The wizard may be half gone: only its base is reached.
  if (utility::YBaseWizard* wizard = YBasePropertyPage::Wizard()) wizard->UnregisterCallback(callback_.get());
}

std::string PerformMovePage::ActionText(const kvutil::_tagAction& action) {
  switch (action.dwAction) {
    case 0: return kDoingNothing;
    case kvutil::kActionMoveFile: return utility::YFormatString(res::kStrMovingFile, {FileNameOf(TargetOf(action))});
    case kvutil::kActionRemoveDirectory: return utility::YFormatString(res::kStrRemovingFolder, {TargetOf(action)});
    case kvutil::kActionFixShortcut:
      return utility::YFormatString(res::kStrFixingShortcut, {FileNameOf(TargetOf(action))});
    case kvutil::kActionRegistryValues: return utility::YLoadString(res::kStrFixingRegistry);
    case kvutil::kActionCreateDirectory: return utility::YFormatString(res::kStrCreatingFolder, {TargetOf(action)});
    case kvutil::kActionFixIniFile: return utility::YFormatString(res::kStrFixingIni, {FileNameOf(action.szPath)});
    case kvutil::kActionFixTextFile: return utility::YFormatString(res::kStrFixingText, {FileNameOf(action.szPath)});
    case kvutil::kActionWindowsIniAndPif: return utility::YLoadString(res::kStrFixingWindowsFiles);
    default: return {};
  }
}

bool PerformMovePage::OnSetActive() {
  Wizard()->RegisterCallback(callback_.get());
  if (!StartMove()) return false;
  return YMoverBasePropertyPage::OnSetActive();
}

bool PerformMovePage::StartMove() {
  MoverWizard* wizard = Wizard();
  wizard->SetState(2);
  wizard->Database()->AddRef();
  com::HRESULT hr = wizard->CreateResultsActionList();
  if (com::SUCCEEDED(hr)) {
    std::string base = wizard->folder;
    hr = wizard->Database()->PerformMoveActions(callback_->CookieOf(), wizard->Site(), wizard->DryRun() ? 0 : 1,
                                                base.data(), wizard->ActionList(), wizard->ResultsList());
  }
  if (com::FAILED(hr)) {
    OperationNotStarted(res::kStrMoveNotStarted, 0);
    return false;
  }
  cancelled_ = false;
  OperationStarted(pf::crHourGlass);
  return true;
}

void PerformMovePage::OperationStatus(short code, const std::string&) {
  int text = 0;
  switch (code) {
    case kvutil::kStatusPurge: text = res::kStrPurging; break;
    case kvutil::kStatusResolveShortcuts: text = res::kStrResolving; break;
    case kvutil::kStatusRegistry: text = res::kStrRegistry; break;
    case kvutil::kStatusWindowsIni: text = res::kStrWindowsIni; break;
    default: break;
  }
  ShowStatus(text ? utility::YLoadString(text) : "");
}

// The lines of what a move that failed could not put back (its results list), oldest first.
std::string PerformMovePage::LeftOver(kvutil::IKVActionList* results) {
  std::string lines;
  com::ULONG position = 0;
  com::HRESULT hr = results ? results->GetLastActionPosition(&position) : com::E_FAIL;
  while (hr == com::S_OK && position != 0) {
    kvutil::_tagAction action{};
    if (results->GetAction(position, &action) != com::S_OK) break;
    lines += "\n" + (action.dwAction == kvutil::kActionMoveFile
                         ? utility::YFormatString(res::kStrCopyStays, {action.szFromPath, action.szToPath})
                         : ActionListDialog::RowText(action, {}, false));
    hr = results->GetPrevActionPosition(&position);
  }
  return lines.empty() ? lines : "\n\n" + utility::YLoadString(res::kStrNotPutBack) + lines;
}

void PerformMovePage::OperationDone(long result) {
  OperationEnded();
  MoverWizard* wizard = Wizard();
  const bool onward = result == kvutil::kResultSuccess || result == kvutil::kResultRestartNeeded;
  // A move that failed was put back: the application is where it was.
  if (!onward) wizard->folder = wizard->applicationFolder;
  if (result != kvutil::kResultSuccess) wizard->DisplayDatabaseError(result, onward ? "" : LeftOver(wizard->ResultsList()));
  PressButton(onward ? utility::YWizardButton::Next : utility::YWizardButton::Back);
}

}  // namespace mover
