// A tree control painted by the form layer: items with a text, an icon of an image list and
// namespace data, expand boxes, one selected item, a vertical scroll bar when the shown items
// do not fit, and the keyboard and mouse of the system's tree view.
//
// An item whose children are not known yet shows an expand box; expanding it asks
// ItemExpanding first (a namespace tree lists the folder there), and an item that then has
// no children loses its box.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/controls.h"
#include "platform/forms/graphics.h"

namespace utility {

struct YNameSpaceData;

struct YTreeItem {
  std::string text;
  int image = -1;
  std::shared_ptr<const YNameSpaceData> data;
  bool expanded = false;
  bool childrenKnown = true;   // false: listed on the first expansion
  YTreeItem* parent = nullptr;
  std::vector<std::unique_ptr<YTreeItem>> children;
};

class YTreeCtrl : public platform::forms::TCustomControl {
  KV_FORMS_CLASS(YTreeCtrl, platform::forms::TCustomControl)
 public:
  explicit YTreeCtrl(platform::forms::TComponent* owner);
  ~YTreeCtrl() override;

  // The image list the icons come from (not owned; null: no icons).
  void SetImageList(const platform::forms::TImageList* images);

  // Adds an item as the last child of `parent` (null: the last top-level item).
  YTreeItem* InsertItem(const std::string& text, int image, YTreeItem* parent = nullptr);
  // Deletes an item with its children (the selection moves to its parent, without event).
  void DeleteItem(YTreeItem* item);
  void DeleteAllItems();

  const std::vector<std::unique_ptr<YTreeItem>>& RootItems() const { return roots_; }
  YTreeItem* GetRootItem() const { return roots_.empty() ? nullptr : roots_.front().get(); }
  // Every item, depth first (an item, then its children in order).
  std::vector<YTreeItem*> AllItems() const;
  // The items shown (every ancestor expanded), top to bottom.
  std::vector<YTreeItem*> ShownItems() const;

  // Expands or collapses an item; expanding lists its children first when they are unknown.
  void Expand(YTreeItem* item, bool expand);
  // Expands the item and everything below it.
  void ExpandAll(YTreeItem* item);

  YTreeItem* GetSelectedItem() const { return selected_; }
  // Selects an item (null: none), showing it; OnSelChanged fires when the selection changed.
  void SelectItem(YTreeItem* item);
  // Scrolls so that the item is the first one shown.
  void SetFirstVisible(YTreeItem* item);
  int TopIndex() const { return top_; }

  std::function<void(YTreeCtrl* tree, YTreeItem* item)> OnSelChanged;

  // The row at a point of the control, or null.
  YTreeItem* ItemAt(int x, int y) const;
  int RowHeight() const { return kRowHeight; }

  bool ClicksOnRelease() const override { return false; }
  void Paint(platform::forms::TCanvas& canvas) override;
  void MouseDown(platform::forms::TMouseButton button, unsigned shift, int x, int y) override;
  void DblClick() override;
  void MouseWheel(int delta, unsigned shift) override;
  bool KeyDown(int& key, unsigned shift) override;

 protected:
  // Lists an item's children before it expands for the first time.
  virtual void ItemExpanding(YTreeItem* item) { (void)item; }

 private:
  static constexpr int kRowHeight = 18;
  static constexpr int kIndent = 19;
  static constexpr int kBorder = 2;
  // The items depth first; with `shownOnly`, below expanded items only.
  std::vector<YTreeItem*> Walk(bool shownOnly) const;
  int VisibleRows() const;
  bool HasScrollBar() const;
  platform::forms::TRect ScrollBarRect() const;
  void SetTop(int top);
  void MakeVisible(YTreeItem* item);
  bool HasBox(const YTreeItem* item) const;
  static int Level(const YTreeItem* item);

  std::vector<std::unique_ptr<YTreeItem>> roots_;
  const platform::forms::TImageList* images_ = nullptr;
  YTreeItem* selected_ = nullptr;
  int top_ = 0;
};

}  // namespace utility
