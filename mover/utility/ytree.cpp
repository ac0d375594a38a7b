/*
 * Draws and drives a tree of items held in nested lists of owning pointers. Painting, hit testing,
 * scrolling and the keys work on row numbers in the flat list that ShownItems builds afresh from
 * the tree, with top_ as the number of the first row drawn. Deleting or collapsing can shorten
 * that list, so top_ is clamped again afterwards. Mouse and keys change the tree's state through
 * Expand, SelectItem and SetTop.
 */
#include "mover/utility/ytree.h"

#include <algorithm>

#include "platform/forms/paint_util.h"
#include "platform/forms/stdctrls.h"

namespace utility {

using namespace platform::forms;

namespace {

constexpr int kBoxSize = 9;
constexpr int kIconSize = 16;
constexpr int kWheelStep = 120;
constexpr int kWheelRows = 3;

}  // namespace

YTreeCtrl::YTreeCtrl(TComponent* owner) : TCustomControl(owner) {
  SetBounds(0, 0, 200, 150);
  SetColor(clWindow);
  SetTabStop(true);
}

YTreeCtrl::~YTreeCtrl() = default;

void YTreeCtrl::SetImageList(const TImageList* images) {
  images_ = images;
  Invalidate();
}

// The returned pointer stays valid while siblings are added, because a growing list moves only the
// owning pointers; it dies with DeleteItem or DeleteAllItems. Adding a child marks the parent's
// children as known, so ItemExpanding is no longer asked for that parent unless the flag is
// cleared again.
YTreeItem* YTreeCtrl::InsertItem(const std::string& text, int image, YTreeItem* parent) {
  auto item = std::make_unique<YTreeItem>();
  item->text = text;
  item->image = image;
  item->parent = parent;
  auto& list = parent ? parent->children : roots_;
  list.push_back(std::move(item));
  if (parent) parent->childrenKnown = true;
  Invalidate();
  return list.back().get();
}

void YTreeCtrl::DeleteItem(YTreeItem* item) {
  if (!item) return;
  // The selection inside the deleted branch moves to the branch's parent.
  for (YTreeItem* s = selected_; s; s = s->parent) {
    if (s == item) {
      selected_ = item->parent;
      break;
    }
  }
  auto& list = item->parent ? item->parent->children : roots_;
  list.erase(std::remove_if(list.begin(), list.end(), [item](const auto& p) { return p.get() == item; }),
             list.end());
  SetTop(top_);
  Invalidate();
}

void YTreeCtrl::DeleteAllItems() {
  roots_.clear();
  selected_ = nullptr;
  top_ = 0;
  Invalidate();
}

std::vector<YTreeItem*> YTreeCtrl::AllItems() const { return Walk(false); }

std::vector<YTreeItem*> YTreeCtrl::ShownItems() const { return Walk(true); }

// Children are pushed in reverse so that the first one is popped first, which gives depth-first
// order without recursion. For roots A (children B and C) and D the result is A, B, C, D; with
// shownOnly and A collapsed it is A, D.
std::vector<YTreeItem*> YTreeCtrl::Walk(bool shownOnly) const {
  std::vector<YTreeItem*> out;
  std::vector<YTreeItem*> stack;
  for (auto it = roots_.rbegin(); it != roots_.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    YTreeItem* item = stack.back();
    stack.pop_back();
    out.push_back(item);
    if (shownOnly && !item->expanded) continue;
    for (auto it = item->children.rbegin(); it != item->children.rend(); ++it) stack.push_back(it->get());
  }
  return out;
}

void YTreeCtrl::Expand(YTreeItem* item, bool expand) {
  if (!item) return;
  if (expand && !item->childrenKnown) {
    // Set before the call, so that an Expand of the same item from within ItemExpanding does not
    // list it a second time.
    item->childrenKnown = true;
    ItemExpanding(item);
  }
  // An item found to have no children stays unexpanded, and HasBox then drops its box.
  item->expanded = expand && !item->children.empty();
  if (!item->expanded && selected_) {
    // A selection hidden by the collapse moves to the collapsed item.
    for (YTreeItem* s = selected_->parent; s; s = s->parent) {
      if (s == item) {
        SelectItem(item);
        break;
      }
    }
  }
  SetTop(top_);
  Invalidate();
}

void YTreeCtrl::ExpandAll(YTreeItem* item) {
  if (!item) return;
  Expand(item, true);
  // The children list may grow while it is walked only through Expand of the child itself.
  for (size_t i = 0; i < item->children.size(); ++i) ExpandAll(item->children[i].get());
}

// Ancestors are expanded first, since MakeVisible finds only shown items. This also happens for an
// item that is already selected, so selecting it again brings it back into view without firing
// OnSelChanged.
void YTreeCtrl::SelectItem(YTreeItem* item) {
  if (item) {
    for (YTreeItem* p = item->parent; p; p = p->parent) {
      if (!p->expanded) Expand(p, true);
    }
    MakeVisible(item);
  }
  if (item == selected_) return;
  selected_ = item;
  Invalidate();
  if (OnSelChanged) OnSelChanged(this, item);
}

void YTreeCtrl::SetFirstVisible(YTreeItem* item) {
  const auto shown = ShownItems();
  const auto found = std::find(shown.begin(), shown.end(), item);
  if (found != shown.end()) SetTop(static_cast<int>(found - shown.begin()));
}

// At least one row, so paging still moves in a very low control. At the initial height of 150 it
// is (150 - 4) / 18 = 8 whole rows.
int YTreeCtrl::VisibleRows() const { return std::max(1, (Height() - 2 * kBorder) / kRowHeight); }

bool YTreeCtrl::HasScrollBar() const { return static_cast<int>(ShownItems().size()) > VisibleRows(); }

TRect YTreeCtrl::ScrollBarRect() const {
  return Rect(Width() - kBorder - kScrollBarSize, kBorder, Width() - kBorder, Height() - kBorder);
}

// Keeps the last page full: with 20 shown items and 8 visible rows top_ stays within 0 to 12, and
// with fewer items than rows it is 0.
void YTreeCtrl::SetTop(int top) {
  const int count = static_cast<int>(ShownItems().size());
  top_ = std::clamp(top, 0, std::max(0, count - VisibleRows()));
  Invalidate();
}

void YTreeCtrl::MakeVisible(YTreeItem* item) {
  const auto shown = ShownItems();
  const auto found = std::find(shown.begin(), shown.end(), item);
  if (found == shown.end()) return;
  const int row = static_cast<int>(found - shown.begin());
  // Scrolls the least distance needed: with top_ at 0 and 8 visible rows, row 10 gives a top of 3,
  // which puts it on the last whole line.
  if (row < top_) SetTop(row);
  else if (row >= top_ + VisibleRows()) SetTop(row - VisibleRows() + 1);
}

bool YTreeCtrl::HasBox(const YTreeItem* item) const { return !item->childrenKnown || !item->children.empty(); }

int YTreeCtrl::Level(const YTreeItem* item) {
  int level = 0;
  for (const YTreeItem* p = item->parent; p; p = p->parent) ++level;
  return level;
}

// The whole width of a row counts, not just its text. With top_ at 5, y = 40 gives row 5 + (40 -
// 2) / 18 = 7.
YTreeItem* YTreeCtrl::ItemAt(int x, int y) const {
  if (x < kBorder || y < kBorder) return nullptr;
  const auto shown = ShownItems();
  const int row = top_ + (y - kBorder) / kRowHeight;
  return row >= 0 && row < static_cast<int>(shown.size()) ? shown[row] : nullptr;
}

void YTreeCtrl::Paint(TCanvas& canvas) {
  canvas.Font.Assign(Font());
  canvas.DrawEdge(Rect(0, 0, Width(), Height()), EDGE_SUNKEN, BF_RECT);
  const auto shown = ShownItems();
  const bool bar = static_cast<int>(shown.size()) > VisibleRows();
  if (bar) DrawScrollBar(canvas, ScrollBarRect(), true, top_, static_cast<int>(shown.size()), VisibleRows());
  const TRect inside = Rect(kBorder, kBorder, Width() - kBorder - (bar ? kScrollBarSize : 0), Height() - kBorder);
  canvas.SetClipRect(inside);
  canvas.Brush.Color = Enabled() ? Color() : clBtnFace;
  canvas.FillRect(inside);
  for (int row = 0; row < VisibleRows() && top_ + row < static_cast<int>(shown.size()); ++row) {
    const YTreeItem* item = shown[top_ + row];
    const int y = inside.top + row * kRowHeight;
    // For a level 1 item x is 2 + 2 + 19 = 23; its box spans 27 to 36 and its icon or text begins
    // at 42. MouseDown computes the same left edge for clicks on the box, so the two must change
    // together.
    int x = inside.left + 2 + Level(item) * kIndent;
    if (HasBox(item)) {
      const TRect box = Bounds(x + 4, y + (kRowHeight - kBoxSize) / 2, kBoxSize, kBoxSize);
      canvas.Brush.Color = clWindow;
      canvas.FillRect(box);
      canvas.Brush.Color = clGray;
      canvas.FrameRect(box);
      canvas.Pen.Color = clBlack;
      canvas.MoveTo(box.left + 2, box.top + 4);
      canvas.LineTo(box.right - 2, box.top + 4);
      if (!item->expanded) {
        canvas.MoveTo(box.left + 4, box.top + 2);
        canvas.LineTo(box.left + 4, box.bottom - 2);
      }
    }
    x += kIndent;
    if (images_ && item->image >= 0) {
      images_->Draw(canvas, x, y + (kRowHeight - kIconSize) / 2, item->image, Enabled());
      x += kIconSize + 3;
    }
    const int textWidth = canvas.TextWidth(item->text) + 4;
    TRect text = Rect(x, y + 1, x + textWidth, y + kRowHeight - 1);
    const bool selected = item == selected_;
    canvas.Brush.Style = TBrushStyle::bsSolid;
    canvas.Brush.Color = selected ? (Focused() ? clHighlight : clBtnFace) : canvas.Brush.Color;
    if (selected) canvas.FillRect(text);
    canvas.Font.SetColor(!Enabled() ? clGrayText : selected && Focused() ? clHighlightText : clWindowText);
    canvas.Brush.Style = TBrushStyle::bsClear;
    TRect inner = text.Inflated(-2, 0);
    canvas.DrawText(item->text, inner, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    canvas.Brush.Style = TBrushStyle::bsSolid;
    if (selected && Focused()) canvas.DrawFocusRect(text);
    canvas.Brush.Color = Enabled() ? Color() : clBtnFace;
  }
  canvas.ResetClip();
}

void YTreeCtrl::MouseDown(TMouseButton button, unsigned shift, int x, int y) {
  if (CanFocus() && !Focused()) SetFocus();
  if (HasScrollBar() && ScrollBarRect().Contains({x, y})) {
    const int count = static_cast<int>(ShownItems().size());
    const int hit = ScrollBarHit(ScrollBarRect(), true, top_, count, VisibleRows(), {x, y});
    // A hit of -1 or 1 scrolls one row, -2 or 2 a page, and any other value leaves top_ as it is.
    SetTop(top_ + (hit == -1 ? -1 : hit == 1 ? 1 : hit == -2 ? -VisibleRows() : hit == 2 ? VisibleRows() : 0));
    return;
  }
  if (button == TMouseButton::mbLeft && (shift & ssDouble) == 0) {
    if (YTreeItem* item = ItemAt(x, y)) {
      const int boxLeft = kBorder + 2 + Level(item) * kIndent;
      if (HasBox(item) && x >= boxLeft && x < boxLeft + kIndent) {
        Expand(item, !item->expanded);
      } else {
        SelectItem(item);
      }
    }
  }
  TControl::MouseDown(button, shift, x, y);
}

void YTreeCtrl::DblClick() {
  if (selected_ && HasBox(selected_)) Expand(selected_, !selected_->expanded);
  TControl::DblClick();
}

// One wheel step of 120 moves three rows, and a positive delta scrolls up: 240 takes top_ from 10
// to 4.
void YTreeCtrl::MouseWheel(int delta, unsigned) { SetTop(top_ - delta / kWheelStep * kWheelRows); }

bool YTreeCtrl::KeyDown(int& key, unsigned shift) {
  if (TWinControl::KeyDown(key, shift)) return true;
  const auto shown = ShownItems();
  if (shown.empty()) return false;
  const auto found = std::find(shown.begin(), shown.end(), selected_);
  // With nothing selected row is -1, so Up and Down both land on the first item, and Page Down
  // counts from the first.
  const int row = found == shown.end() ? -1 : static_cast<int>(found - shown.begin());
  const int last = static_cast<int>(shown.size()) - 1;
  switch (key) {
    case VK_UP: SelectItem(shown[std::max(0, row - 1)]); return true;
    case VK_DOWN: SelectItem(shown[std::min(last, row + 1)]); return true;
    case VK_HOME: SelectItem(shown.front()); return true;
    case VK_END: SelectItem(shown.back()); return true;
    case VK_PRIOR: SelectItem(shown[std::max(0, row - VisibleRows())]); return true;
    case VK_NEXT: SelectItem(shown[std::min(last, std::max(0, row) + VisibleRows())]); return true;
    // Right first expands a collapsed item and enters its first child only on the next press; Left
    // mirrors this, collapsing first and then going to the parent.
    case VK_RIGHT:
      if (selected_ && HasBox(selected_)) {
        if (!selected_->expanded) Expand(selected_, true);
        else if (!selected_->children.empty()) SelectItem(selected_->children.front().get());
      }
      return true;
    case VK_LEFT:
      if (selected_ && selected_->expanded) Expand(selected_, false);
      else if (selected_ && selected_->parent) SelectItem(selected_->parent);
      return true;
    default:
      return false;
  }
}

}  // namespace utility
