// The common controls: page controls with their tab sheets, list views and tree views.  All
// are painted by the form layer; a control with WS_EX_RTLREADING (bidi.h) lays itself out
// from the right.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/stdctrls.h"

namespace platform::forms {

class TPageControl;

// One page of a page control: its Caption is the tab's text; its controls show while it is
// the active page.
class TTabSheet : public TCustomControl {
  KV_FORMS_CLASS(TTabSheet, TCustomControl)
 public:
  explicit TTabSheet(TComponent* owner);
  ~TTabSheet() override;
  TPageControl* PageControl() const { return pageControl_; }
  // Puts the sheet on a page control (its last page; null takes it off).
  void SetPageControl(TPageControl* pageControl);
  int PageIndex() const;
  void SetText(const std::string& s) override;

 private:
  friend class TPageControl;
  TPageControl* pageControl_ = nullptr;
};

class TPageControl : public TCustomControl {
  KV_FORMS_CLASS(TPageControl, TCustomControl)
 public:
  explicit TPageControl(TComponent* owner);
  ~TPageControl() override;
  int PageCount() const { return static_cast<int>(pages_.size()); }
  TTabSheet* Pages(int index) const { return pages_.at(index); }
  TTabSheet* ActivePage() const { return active_; }
  void SetActivePage(TTabSheet* page);
  // Where the sheets lie, in the control's coordinates: inside the frame, below the tabs.
  TRect DisplayRect() const;
  // The tab of a page, in the control's coordinates.
  TRect TabRect(int index);
  TNotifyEvent OnChange;

  bool ClicksOnRelease() const override { return false; }
  void Paint(TCanvas& canvas) override;
  void MouseDown(TMouseButton button, unsigned shift, int x, int y) override;

 protected:
  void Resize() override;

 private:
  friend class TTabSheet;
  void InsertPage(TTabSheet* page);
  void RemovePage(TTabSheet* page);
  void PlacePages();
  std::vector<TTabSheet*> pages_;
  TTabSheet* active_ = nullptr;
};

struct TListColumn {
  std::string Caption;
  int Width = 50;
  TAlignment Alignment = TAlignment::taLeftJustify;
};

struct TListItem {
  std::string Caption;
  TStrings SubItems;  // the texts of the further columns
};

enum class TViewStyle { vsIcon, vsSmallIcon, vsList, vsReport };

// A list of items; in report style with a header of columns, the item's caption in the
// first column and its sub-items in the others.
class TListView : public TCustomControl {
  KV_FORMS_CLASS(TListView, TCustomControl)
 public:
  explicit TListView(TComponent* owner);
  std::vector<TListColumn> Columns;             // call Invalidate after changing them
  std::vector<std::unique_ptr<TListItem>> Items;  // call Invalidate after changing them
  TListItem* AddItem(const std::string& caption);
  TViewStyle ViewStyle = TViewStyle::vsReport;
  void Paint(TCanvas& canvas) override;
};

class TTreeNode {
 public:
  std::string Text;
  bool Expanded = true;
  TTreeNode* Parent() const { return parent_; }
  int Level() const { return parent_ ? parent_->Level() + 1 : 0; }
  int Count() const { return static_cast<int>(children_.size()); }
  TTreeNode* Item(int index) const { return children_.at(index).get(); }

 private:
  friend class TTreeNodes;
  TTreeNode* parent_ = nullptr;
  std::vector<std::unique_ptr<TTreeNode>> children_;
};

// The nodes of a tree view, numbered depth first.
class TTreeNodes {
 public:
  // Adds a node as the last child of `parent` (null: a root).
  TTreeNode* AddChild(TTreeNode* parent, const std::string& text);
  int Count() const;
  TTreeNode* Item(int index) const;
  void Clear() { roots_.clear(); }
  const std::vector<std::unique_ptr<TTreeNode>>& Roots() const { return roots_; }

 private:
  std::vector<std::unique_ptr<TTreeNode>> roots_;
};

class TTreeView : public TCustomControl {
  KV_FORMS_CLASS(TTreeView, TCustomControl)
 public:
  explicit TTreeView(TComponent* owner);
  TTreeNodes Items;  // call Invalidate after changing them
  int Indent = 19;
  void Paint(TCanvas& canvas) override;
};

}  // namespace platform::forms
