// The namespace tree: a tree of the shell's items (special folders, drives, folders and
// files), each with its namespace data.  Folders and drives list their entries when they are
// first expanded: their subfolders, and with ShowFiles their files too (only those whose
// extension an extension filter names, when there are filters).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "mover/utility/yshell.h"
#include "mover/utility/ytree.h"

namespace utility {

// What a namespace item stands for, with the name it is shown by.
struct YNameSpaceData {
  YItemId id;
  std::string displayName;
};

class YNameSpaceTreeCtrl : public YTreeCtrl {
  KV_FORMS_CLASS(YNameSpaceTreeCtrl, YTreeCtrl)
 public:
  explicit YNameSpaceTreeCtrl(platform::forms::TComponent* owner);

  // Takes the system's small icons; with `showFiles`, files are listed too.
  void Init(bool showFiles);
  void ShowFiles(bool show) { showFiles_ = show; }
  // ".exe": only files with a filtered extension are listed (compared without regard to case).
  void AddExtensionFilter(const std::string& extension);

  // An item for a path (drive root, folder or file) under `parent`; null when the path names
  // nothing.
  YTreeItem* InsertNameSpaceItem(YTreeItem* parent, const std::string& path);
  // An item for a special folder with the given text and icon (-1: the shell's).
  YTreeItem* InsertNameSpaceItem(YTreeItem* parent, int csidl, const std::string& text, int image);
  // An item for namespace data (its own name and icon).
  YTreeItem* InsertNameSpaceItem(YTreeItem* parent, const std::shared_ptr<const YNameSpaceData>& data);
  // An item without namespace data (a heading of the tree).
  YTreeItem* InsertPlainItem(YTreeItem* parent, const std::string& text, int image);

  // Expands the item and every item below it, listing folders on the way.
  void ExpandAllItems(YTreeItem* item) { ExpandAll(item); }
  // The file-system path of an item ("" for a virtual or plain one).
  static std::string GetPathName(const YTreeItem* item);
  std::string GetSelectedPathName() const { return GetPathName(GetSelectedItem()); }

 protected:
  void ItemExpanding(YTreeItem* item) override;

 private:
  bool Listed(const std::string& name) const;
  bool showFiles_ = false;
  std::vector<std::string> filters_;   // upper case, with the dot
};

// Expands every item below `item` (and it) in `tree`.
void ExpandAllChildren(YTreeCtrl* tree, YTreeItem* item);
// Copies every item of `from` into `to` (emptied first): texts, icons, data and expansion.
void TreeCopy(const YTreeCtrl* from, YTreeCtrl* to);

}  // namespace utility
