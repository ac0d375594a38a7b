// Page 1: the application, picked in a tree of the Start Menu, the desktop and the scanned
// drives.  A heading, a drive root or the Programs folder cannot be moved.
#include <cctype>

#include "mover/drive_select.h"
#include "mover/mover_app.h"
#include "mover/pages.h"
#include "mover/scanned_drives.h"
#include "mover/utility/yfunctions.h"
#include "mover/utility/yresources.h"
#include "mover/varnolde/ids.h"

namespace mover {

namespace {

// Lets the user pick the application in a tree whose headings are kept as item pointers.
// OnSetActive builds the tree only while the wizard holds no selection, so coming back from a
// later page with one keeps it as it was. CanDoNext decides what may be moved, and the path text
// follows it at a change of selection. DoNext stores the chosen item's data in the wizard, where
// the scan page finds it.
constexpr const char* kFilters[] = {".exe", ".com", ".lnk", ".bat"};

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The function toupper needs a value in the range of unsigned char; an accented letter in a
    // signed char would be negative.
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

YSelectApplication::YSelectApplication(pf::TComponent* owner)
    : YMoverBasePropertyPage(owner, res::kDlgSelectApplication),
      tree_(Item<utility::YNameSpaceTreeCtrl>(res::kTreeNameSpace)),
      edit_(Item<pf::TEdit>(res::kEditPath)) {
  tree_->OnSelChanged = [this](utility::YTreeCtrl*, utility::YTreeItem*) { OnSelectionChanged(); };
  Item<pf::TButton>(res::kButtonDrives)->OnClick = [this](pf::TObject*) { OnDrives(); };
}

void YSelectApplication::OnInitDialog() {
  YMoverBasePropertyPage::OnInitDialog();
  tree_->Init(true);
}

bool YSelectApplication::OnSetActive() {
  utility::YWaitCursor wait;
  TheApp().SetHelpContext(kHelpSelectApplication);
  SetWizardButtons();
  if (!Wizard()->NameSpaceData()) BuildTree();
  if (tree_->CanFocus()) tree_->SetFocus();
  // The step list lies on this page's place for it.
  if (pf::TControl* place = GetDlgItem(res::kPlaceStepList)) {
    const pf::TPoint at = Wizard()->ScreenToClient(ClientToScreen({place->Left(), place->Top()}));
    Wizard()->ChalkBoard()->SetBounds(at.x, at.y, place->Width(), place->Height());
  }
  return YMoverBasePropertyPage::OnSetActive();
}

void YSelectApplication::BuildTree() {
  // Cleared before the rebuild because BuildDrivesItem deletes any drives_ it finds, and an old
  // pointer would name an item already gone.
  top_ = drives_ = startMenu_ = desktop_ = commonStartMenu_ = commonDesktop_ = nullptr;
  tree_->DeleteAllItems();
  tree_->ShowFiles(true);
  for (const char* filter : kFilters) tree_->AddExtensionFilter(filter);
  edit_->SetText(utility::YLoadString(res::kStrPickApplication));
  top_ = tree_->InsertPlainItem(nullptr, utility::YLoadString(res::kStrTopItem),
                                utility::GetIconHandle(utility::SpecialFolderItem(utility::CSIDL_DRIVES)));
  BuildDrivesItem();
  startMenu_ = tree_->InsertNameSpaceItem(top_, utility::CSIDL_STARTMENU, utility::YLoadString(res::kStrStartMenu),
                                          utility::ResourceIconIndex(res::kIconStartMenu));
  desktop_ = tree_->InsertNameSpaceItem(top_, utility::CSIDL_DESKTOPDIRECTORY, utility::YLoadString(res::kStrDesktop),
                                        utility::GetIconHandle(utility::SpecialFolderItem(utility::CSIDL_DESKTOP)));
  // Elsewhere these two headings stay null, which matches nothing in CanDoNext, where item is
  // already known not to be null.
  if (utility::IsNT()) {
    commonStartMenu_ = tree_->InsertNameSpaceItem(top_, utility::CSIDL_COMMON_STARTMENU,
                                                  utility::YLoadString(res::kStrCommonStartMenu), -1);
    commonDesktop_ = tree_->InsertNameSpaceItem(top_, utility::CSIDL_COMMON_DESKTOPDIRECTORY,
                                                utility::YLoadString(res::kStrCommonDesktop), -1);
  }
  tree_->Expand(top_, true);
  tree_->Expand(startMenu_, true);
}

void YSelectApplication::BuildDrivesItem() {
  if (drives_) tree_->DeleteItem(drives_);
  drives_ = tree_->InsertPlainItem(nullptr, utility::YLoadString(res::kStrDrives),
                                   utility::ResourceIconIndex(res::kIconDrives));
  ScannedDrivesSetting setting;
  setting.Load();
  for (char letter : setting.Get()) tree_->InsertNameSpaceItem(drives_, std::string(1, letter) + ":\\");
  tree_->Expand(drives_, true);
}

void YSelectApplication::OnSelectionChanged() {
  SetWizardButtons();
  const std::string text = CanDoNext() ? tree_->GetSelectedPathName() : utility::YLoadString(res::kStrPickApplication);
  edit_->SetText(utility::FitFilePathToWindow(edit_, text));
}

bool YSelectApplication::CanDoNext() {
  const utility::YTreeItem* item = tree_->GetSelectedItem();
  const std::string path = tree_->GetSelectedPathName();
  if (!item || path.empty()) return false;
  std::string programs;
  if (utility::SHGetSpecialFolderPath(utility::CSIDL_PROGRAMS, programs) && SameNoCase(path, programs)) return false;
  for (const utility::YTreeItem* heading : {top_, startMenu_, desktop_, commonStartMenu_, commonDesktop_, drives_}) {
    if (item == heading) return false;
  }
  // With drives_ null the parent is not compared, as a top-level item has a null parent too and
  // would be refused.
  return !drives_ || item->parent != drives_;
}

int YSelectApplication::DoNext() {
  if (const utility::YTreeItem* item = tree_->GetSelectedItem()) Wizard()->SetNameSpaceData(item->data);
  return YMoverBasePropertyPage::DoNext();
}

void YSelectApplication::OnDrives() {
  auto* dialog = pf::NewForm<DriveSelectDialog>(nullptr);
  dialog->DoModal();
  // The changed flag alone decides, whatever DoModal returned. It must be read before Free,
  // because the setting is reached through the dialog.
  if (dialog->Setting().Changed()) {
    Wizard()->ScanSystem(dialog->Setting().Get());
    BuildDrivesItem();
  }
  dialog->Free();
  TheApp().SetHelpContext(kHelpSelectApplication);
}

}  // namespace mover
