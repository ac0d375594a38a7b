/*
 * Asks for a folder in a modal dialog whose controls are all made in code. The tree starts with
 * the drives, and FindPath walks down from there to open it at the caller's current folder. OK is
 * enabled according to whether the selection has a path, and the caller's string changes only when
 * a folder was accepted.
 */
#include "mover/utility/ybrowse.h"

#include <cctype>

#include "mover/utility/ydialog.h"
#include "mover/utility/ynamespace.h"
#include "platform/logical_drives.h"

namespace utility {

using namespace platform::forms;

namespace {

constexpr int kWidth = 300, kHeight = 320;

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The item of `path` below `from`, listing folders on the way; null when there is none.
YTreeItem* FindPath(YNameSpaceTreeCtrl* tree, YTreeItem* from, const std::string& path) {
  for (const auto& child : from->children) {
    const std::string own = YNameSpaceTreeCtrl::GetPathName(child.get());
    if (own.empty()) continue;
    if (SameNoCase(own, path)) return child.get();
    std::string prefix = own;
    if (prefix.back() != '\\') prefix += '\\';
    if (path.size() > prefix.size() && SameNoCase(path.substr(0, prefix.size()), prefix)) {
      // The search one level down reads the child's own children, so they must be listed first by
      // expanding it. That branch's answer is final, null included.
      tree->Expand(child.get(), true);
      return FindPath(tree, child.get(), path);
    }
  }
  return nullptr;
}

class TBrowseForFolder : public TForm {
 public:
  TBrowseForFolder(TComponent* owner, const std::string& title) : TForm(owner) {
    YDialogFrame(this, "BrowseForFolder", "Browse for Folder", kWidth, kHeight);
    auto* label = new TLabel(this);
    label->SetParent(this);
    label->SetAutoSize(false);
    label->SetWordWrap(true);
    // An ampersand in the title is shown as written and not taken as a shortcut mark.
    label->ShowAccelChar = false;
    label->SetBounds(10, 8, kWidth - 20, 28);
    label->SetCaption(title);
    tree = new YNameSpaceTreeCtrl(this);
    tree->SetName("tree");
    tree->SetParent(this);
    tree->SetBounds(10, 40, kWidth - 20, kHeight - 82);
    tree->Init(false);
    btnOK = new TButton(this);
    btnOK->SetName("btnOK");
    btnOK->SetParent(this);
    // OK runs from 130 to 205 and Cancel from 215 to 290, which leaves 10 between them and 10
    // before kWidth.
    btnOK->SetBounds(kWidth - 170, kHeight - 33, 75, 23);
    btnOK->SetCaption("OK");
    btnOK->SetDefault(true);
    btnOK->ModalResult = mrOk;
    auto* cancel = new TButton(this);
    cancel->SetName("btnCancel");
    cancel->SetParent(this);
    cancel->SetBounds(kWidth - 85, kHeight - 33, 75, 23);
    cancel->SetCaption("Cancel");
    cancel->Cancel = true;
    cancel->ModalResult = mrCancel;
    root = tree->InsertNameSpaceItem(nullptr, CSIDL_DRIVES, DisplayNameOf(SpecialFolderItem(CSIDL_DRIVES)), -1);
    char roots[128] = {};
    platform::GetLogicalDriveStringsA(sizeof roots - 1, roots);
    for (const char* drive = roots; *drive; drive += std::char_traits<char>::length(drive) + 1) {
      tree->InsertNameSpaceItem(root, drive);
    }
    tree->Expand(root, true);
    tree->OnSelChanged = [this](YTreeCtrl*, YTreeItem*) { btnOK->SetEnabled(!tree->GetSelectedPathName().empty()); };
    // No folder has been picked yet; the handler above enables the button once the selection has a
    // path.
    btnOK->SetEnabled(false);
  }
  YNameSpaceTreeCtrl* tree;
  YTreeItem* root;
  TButton* btnOK;
};

}  // namespace

bool DisplayBrowseForFolder(TWinControl* owner, const std::string& title, const std::string& current,
                            std::string& chosen) {
  auto* dialog = NewForm<TBrowseForFolder>(owner ? owner->ParentForm() : nullptr, title);
  std::string start = current;
  while (start.size() > 3 && start.back() == '\\') start.pop_back();
  if (YTreeItem* item = start.empty() ? nullptr : FindPath(dialog->tree, dialog->root, start)) {
    dialog->tree->SelectItem(item);
  }
  const bool ok = dialog->ShowModal() == mrOk && !dialog->tree->GetSelectedPathName().empty();
  if (ok) chosen = dialog->tree->GetSelectedPathName();
  // Comes after the chosen path is copied out, as the tree goes with the dialog.
  dialog->Free();
  return ok;
}

}  // namespace utility
