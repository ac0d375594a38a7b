/*
 * Fills a tree with shell items and reads folders only when they are expanded. The
 * InsertNameSpaceItem overloads build a YNameSpaceData from a path or a csidl and end in the one
 * taking shared data, which adds the row and leaves childrenKnown false for folders and drives.
 * ItemExpanding lists such an item through ListFolder and inserts the entries by that same
 * overload, so the next level is lazy again. The file switch and the filters are read only during
 * this listing: a later change leaves rows already listed as they are.
 */
#include "mover/utility/ynamespace.h"

#include <algorithm>
#include <cctype>

namespace utility {

namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Joined(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// Copies depth first, each copy sharing its source's data. The two flags are written after the
// recursion, so whatever the insertions did to them is overwritten, and a folder not yet listed
// stays unlisted in the copy.
void CopyChildren(YTreeCtrl* to, YTreeItem* parent, const std::vector<std::unique_ptr<YTreeItem>>& from) {
  for (const auto& item : from) {
    YTreeItem* copy = to->InsertItem(item->text, item->image, parent);
    copy->data = item->data;
    CopyChildren(to, copy, item->children);
    copy->childrenKnown = item->childrenKnown;
    copy->expanded = item->expanded;
  }
}

}  // namespace

YNameSpaceTreeCtrl::YNameSpaceTreeCtrl(platform::forms::TComponent* owner) : YTreeCtrl(owner) {}

void YNameSpaceTreeCtrl::Init(bool showFiles) {
  SetImageList(&SystemSmallImages());
  showFiles_ = showFiles;
}

void YNameSpaceTreeCtrl::AddExtensionFilter(const std::string& extension) {
  const std::string filter = Upper(extension);
  if (std::find(filters_.begin(), filters_.end(), filter) == filters_.end()) filters_.push_back(filter);
}

// Compares from the last dot on: with the filter ".EXE", "setup.exe" passes, "readme" and
// "setup.exe.bak" do not. A filter added without its dot matches nothing.
bool YNameSpaceTreeCtrl::Listed(const std::string& name) const {
  if (filters_.empty()) return true;
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  return std::find(filters_.begin(), filters_.end(), Upper(name.substr(dot))) != filters_.end();
}

YTreeItem* YNameSpaceTreeCtrl::InsertNameSpaceItem(YTreeItem* parent, const std::string& path) {
  auto data = std::make_shared<YNameSpaceData>();
  data->id = GetFullyQualifiedPIDL(path);
  if (data->id.kind == YItemId::Kind::None) return nullptr;
  data->displayName = DisplayNameOf(data->id);
  return InsertNameSpaceItem(parent, data);
}

YTreeItem* YNameSpaceTreeCtrl::InsertNameSpaceItem(YTreeItem* parent, int csidl, const std::string& text,
                                                   int image) {
  auto data = std::make_shared<YNameSpaceData>();
  data->id = SpecialFolderItem(csidl);
  data->displayName = text;
  YTreeItem* item = InsertNameSpaceItem(parent, data);
  // A negative image keeps the icon GetIconHandle chose.
  if (image >= 0) item->image = image;
  return item;
}

YTreeItem* YNameSpaceTreeCtrl::InsertNameSpaceItem(YTreeItem* parent,
                                                   const std::shared_ptr<const YNameSpaceData>& data) {
  YTreeItem* item = InsertItem(data->displayName, GetIconHandle(data->id), parent);
  item->data = data;
  const YItemId::Kind kind = data->id.kind;
  item->childrenKnown = !(kind == YItemId::Kind::Folder || kind == YItemId::Kind::Drive);
  return item;
}

YTreeItem* YNameSpaceTreeCtrl::InsertPlainItem(YTreeItem* parent, const std::string& text, int image) {
  return InsertItem(text, image, parent);
}

std::string YNameSpaceTreeCtrl::GetPathName(const YTreeItem* item) {
  return item && item->data ? ParsingPath(item->data->id) : std::string();
}

void YNameSpaceTreeCtrl::ItemExpanding(YTreeItem* item) {
  if (!item->data) return;
  const YItemId& id = item->data->id;
  if (id.kind != YItemId::Kind::Folder && id.kind != YItemId::Kind::Drive) return;
  // Children already present are not looked for, so a second call on the same item would add the
  // entries again.
  for (const YFolderEntry& entry : ListFolder(id.path)) {
    if (!entry.folder && (!showFiles_ || !Listed(entry.name))) continue;
    auto data = std::make_shared<YNameSpaceData>();
    data->id.kind = entry.folder ? YItemId::Kind::Folder : YItemId::Kind::File;
    data->id.path = Joined(id.path, entry.name);
    data->displayName = entry.name;
    InsertNameSpaceItem(item, data);
  }
}

void ExpandAllChildren(YTreeCtrl* tree, YTreeItem* item) {
  if (tree) tree->ExpandAll(item);
}

void TreeCopy(const YTreeCtrl* from, YTreeCtrl* to) {
  // A tree copied onto itself must stop here, as DeleteAllItems would destroy the source before it
  // is read.
  if (!from || !to || from == to) return;
  to->DeleteAllItems();
  CopyChildren(to, nullptr, from->RootItems());
}

}  // namespace utility
