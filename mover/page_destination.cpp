// Page 3: the destination folder, checked in order before the move: not the application's
// folder (nor inside it, nor above it), free space, a scanned drive, the folder itself (made
// when missing), a file can be made in it, and a drive root only when the user agrees.
#include <algorithm>
#include <cctype>

#include "mover/action_list_dialog.h"
#include "mover/mover_app.h"
#include "mover/pages.h"
#include "mover/scanned_drives.h"
#include "mover/utility/ybrowse.h"
#include "mover/utility/yfunctions.h"
#include "mover/utility/yresources.h"
#include "mover/varnolde/ids.h"
#include "platform/logical_drives.h"
#include "platform/winfile.h"

namespace mover {

namespace {

constexpr size_t kBrowseTitleLength = 50;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A folder compared by its upper-case text without trailing separators ("C:\" is "C:").
std::string FolderKey(const std::string& folder) {
  std::string key = Upper(folder);
  while (!key.empty() && (key.back() == '\\' || key.back() == '/')) key.pop_back();
  std::replace(key.begin(), key.end(), '/', '\\');
  return key;
}

// How folder `a` lies to folder `b`.
enum class Relation { Apart, Same, Inside, Holds };
Relation RelationOf(const std::string& a, const std::string& b) {
  const std::string x = FolderKey(a), y = FolderKey(b);
  if (x.empty() || y.empty()) return Relation::Apart;
  const auto inside = [](const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '\\';
  };
  if (x == y) return Relation::Same;
  if (inside(x, y)) return Relation::Inside;
  return inside(y, x) ? Relation::Holds : Relation::Apart;
}

int Ask(const std::string& text, unsigned flags) { return AppMessageBox(text, pf::MB_YESNO | flags); }

}  // namespace

YPreOperationSummarizeMove::YPreOperationSummarizeMove(pf::TComponent* owner)
    : YMoverBasePropertyPage(owner, res::kDlgPreOperation),
      edit_(Item<pf::TEdit>(res::kEditDestination)),
      folder_(Item<pf::TLabel>(res::kTextFolder)),
      space_(Item<pf::TLabel>(res::kTextSpaceNeeded)) {
  edit_->OnChange = [this](pf::TObject*) { SetWizardButtons(); };
  Item<pf::TButton>(res::kButtonBrowse)->OnClick = [this](pf::TObject*) { OnBrowse(); };
  Item<pf::TButton>(res::kButtonDetails)->OnClick = [this](pf::TObject*) { OnDetails(); };
}

bool YPreOperationSummarizeMove::OnSetActive() {
  MoverWizard* wizard = Wizard();
  TheApp().SetHelpContext(kHelpDestination);
  edit_->SetText(wizard->folder);
  folder_->SetCaption(wizard->folder.empty() ? utility::YLoadString(res::kStrSeveralFolders) : wizard->folder);
  wizard->SetNextCaption(utility::YLoadString(res::kStrMoveButton));
  space_->SetCaption(utility::YFormatString(
      res::kStrSpaceNeeded, {utility::FormatDiskSizeAsString(utility::GetActionListDiskSpace(wizard->ActionList()))}));
  return YMoverBasePropertyPage::OnSetActive();
}

bool YPreOperationSummarizeMove::OnKillActive() {
  Wizard()->SetDoneMode(false);
  return YMoverBasePropertyPage::OnKillActive();
}

bool YPreOperationSummarizeMove::CanDoNext() { return !edit_->Text().empty(); }

int YPreOperationSummarizeMove::DoBack() { return res::kDlgSelectApplication; }

void YPreOperationSummarizeMove::OnBrowse() {
  std::string title = utility::YLoadString(res::kStrBrowseTitle).substr(0, kBrowseTitleLength);
  std::string chosen;
  if (utility::DisplayBrowseForFolder(this, title, edit_->Text(), chosen)) edit_->SetText(chosen);
}

void YPreOperationSummarizeMove::OnDetails() {
  auto* dialog = pf::NewForm<ActionListDialog>(nullptr, Wizard()->ActionList(), edit_->Text(), 1);
  dialog->DoModal();
  dialog->Free();
  TheApp().SetHelpContext(kHelpDestination);
}

int YPreOperationSummarizeMove::DoNext() {
  utility::YWaitCursor wait;
  const std::string destination = edit_->Text();
  if (!CheckDestination(destination)) return utility::kStayOnPage;
  Wizard()->applicationFolder = Wizard()->folder;
  Wizard()->folder = destination;
  return res::kDlgPerformMove;
}

bool YPreOperationSummarizeMove::CheckDestination(const std::string& destination) {
  MoverWizard* wizard = Wizard();
  const std::string title = utility::YLoadString(res::kStrTitle);
  // 1. Not the application's folder, nor a folder inside it or above it: its tree would be
  //    copied into itself.
  if (const Relation relation = RelationOf(destination, wizard->folder); relation != Relation::Apart) {
    const int text = relation == Relation::Same     ? res::kStrSameFolder
                     : relation == Relation::Inside ? res::kStrInsideFolder
                                                    : res::kStrHoldsFolder;
    AppMessageBox(utility::YLoadString(text), pf::MB_OK | pf::MB_ICONEXCLAMATION);
    return false;
  }
  // 2. Room on the destination's drive (a network path that the system cannot measure passes).
  std::string drive;
  utility::SSplitPath(destination, &drive, nullptr, nullptr, nullptr);
  uint32_t sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  if (!platform::GetDiskFreeSpaceA((drive + "\\").c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                                   &totalClusters)) {
    if (!utility::IsUNCPath(destination)) {
      utility::ReportFileError(destination, platform::kErrorNotReady, title, utility::YLoadString(res::kStrNotReady));
      return false;
    }
  } else {
    const uint64_t freeBytes = uint64_t{freeClusters} * sectorsPerCluster * bytesPerSector;
    if (freeBytes < utility::GetActionListDiskSpace(wizard->ActionList()) &&
        Ask(utility::YLoadString(res::kStrLowSpace), pf::MB_ICONQUESTION) == pf::IDNO) {
      return false;
    }
  }
  // 3. A drive whose references the database keeps.
  ScannedDrivesSetting setting;
  if (!setting.IsDriveScanned(destination) && Ask(utility::YLoadString(res::kStrDriveNotScanned), 0) == pf::IDNO) {
    return false;
  }
  // 4. The folder: moved into as it is, or made.
  const std::string there = utility::YLoadString(res::kStrMoveThere);
  if (utility::DirExists(destination)) {
    if (Ask(utility::YFormatString(res::kStrFolderExists, {destination}) + there, 0) == pf::IDNO) return false;
  } else {
    if (pf::Application->MessageBox(utility::YFormatString(res::kStrCreateFolder, {destination}) + there,
                                    utility::YLoadString(res::kStrCreateFolderTitle), pf::MB_YESNO) == pf::IDNO) {
      return false;
    }
    if (!utility::SCreateDirectory(destination)) {
      utility::ReportFileError(destination, platform::GetLastError(), title);
      return false;
    }
  }
  // 5. A file can be made there (the function says why not).
  if (!utility::CanCreateFileInPath(destination, true)) return false;
  // 6. A drive's root only when the user agrees.
  std::string directory, name, extension;
  utility::SSplitPath(destination, nullptr, &directory, &name, &extension);
  if ((directory == "\\" || directory == "/" || directory.empty()) && name.empty() && extension.empty() &&
      Ask(utility::YLoadString(res::kStrDriveRoot), pf::MB_ICONQUESTION) == pf::IDNO) {
    return false;
  }
  return true;
}

}  // namespace mover
