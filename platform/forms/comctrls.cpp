/*
 * Implements and paints the tabbed pages, the list and the tree. A sheet and its page control
 * point at each other without owning, so joining, leaving and either one's destruction must update
 * both sides; SetPageControl is the way in for the first two. Painting works from the current
 * captions, items and nodes each time and keeps no layout between calls. Positions are worked out
 * left to right and, for WS_EX_RTLREADING, each finished rectangle is mirrored within the
 * control's width.
 */
#include "platform/forms/comctrls.h"

#include <algorithm>

#include "platform/forms/bidi.h"

namespace platform::forms {

namespace {

constexpr int kTabHeight = 18;  // a tab row of the small font, its raised tab included

bool RightToLeft(const TWinControl* c) { return c->ExStyle() & WS_EX_RTLREADING; }

// `r` mirrored inside a control `width` wide.
TRect Mirrored(const TRect& r, int width) { return Rect(width - r.right, r.top, width - r.left, r.bottom); }

}  // namespace

// ---- TTabSheet, TPageControl -----------------------------------------------------------------

TTabSheet::TTabSheet(TComponent* owner) : TCustomControl(owner) { SetVisible(false); }

// Leaves the page control first, so that its page list keeps no pointer to a deleted sheet.
TTabSheet::~TTabSheet() { SetPageControl(nullptr); }

void TTabSheet::SetPageControl(TPageControl* pageControl) {
  if (pageControl == pageControl_) return;
  // The old control is left before the new one is joined, so a sheet is in one page list at a
  // time. pageControl_ must be set before InsertPage runs, because SetActivePage ignores a sheet
  // whose PageControl() is another control.
  if (pageControl_) pageControl_->RemovePage(this);
  pageControl_ = pageControl;
  if (pageControl_) pageControl_->InsertPage(this);
}

int TTabSheet::PageIndex() const {
  if (!pageControl_) return -1;
  const auto& pages = pageControl_->pages_;
  return static_cast<int>(std::find(pages.begin(), pages.end(), this) - pages.begin());
}

void TTabSheet::SetText(const std::string& s) {
  // Tab widths are measured from the captions on demand, so a repaint is all that a new text
  // needs.
  TCustomControl::SetText(s);
  if (pageControl_) pageControl_->Invalidate();
}

TPageControl::TPageControl(TComponent* owner) : TCustomControl(owner) {
  SetBounds(0, 0, 289, 193);
  SetTabStop(true);
}

TPageControl::~TPageControl() {
  // Sheets may outlive the control; with the pointer cleared, their destructors do not call back
  // into it.
  for (TTabSheet* page : pages_) page->pageControl_ = nullptr;
}

void TPageControl::InsertPage(TTabSheet* page) {
  pages_.push_back(page);
  page->SetParent(this);
  PlacePages();
  // The first sheet added becomes the active page, which also fires OnChange.
  if (!active_) SetActivePage(page);
  Invalidate();
}

void TPageControl::RemovePage(TTabSheet* page) {
  pages_.erase(std::remove(pages_.begin(), pages_.end(), page), pages_.end());
  if (active_ == page) {
    // When the shown page leaves, the first remaining one takes over and OnChange fires. With none
    // left, active_ stays null and OnChange is not called.
    active_ = nullptr;
    if (!pages_.empty()) SetActivePage(pages_.front());
  }
  if (!Destroying()) Invalidate();
}

// Null hides all pages. A sheet of another control, or the page already active, changes nothing
// and fires no OnChange.
void TPageControl::SetActivePage(TTabSheet* page) {
  if (page && page->PageControl() != this) return;
  if (page == active_) return;
  active_ = page;
  for (TTabSheet* p : pages_) p->SetVisible(p == active_);
  Invalidate();
  if (OnChange) OnChange(this);
}

TRect TPageControl::DisplayRect() const {
  // The lower limits keep the size from going negative in a tiny control. At the default 289 x 193
  // this gives (4, 22, 285, 189), so sheets are 281 x 167.
  return Rect(4, kTabHeight + 4, std::max(4, Width() - 4), std::max(kTabHeight + 4, Height() - 4));
}

// Every sheet has the display area's size, shown or not, so that the controls on a hidden
// page are placed against the same width as those on the shown one.
void TPageControl::PlacePages() {
  TRect r = DisplayRect();
  for (TTabSheet* p : pages_) p->SetBounds(r.left, r.top, r.Width(), r.Height());
}

void TPageControl::Resize() {
  TCustomControl::Resize();
  PlacePages();
}

// Adds up the widths of the tabs before `index`, each its text plus 12 pixels. A first caption 30
// wide gives (2, 2, 44, 20) and the second tab starts at 44; right to left in a control 289 wide,
// the first becomes (245, 2, 287, 20). An index past the last page gives the last tab.
TRect TPageControl::TabRect(int index) {
  // A throwaway bitmap supplies a canvas to measure on, since MouseDown needs the tabs outside any
  // painting.
  TBitmap measure(1, 1);
  TCanvas& c = measure.Canvas();
  c.Font.Assign(Font());
  int x = 2;
  TRect r{};
  for (int i = 0; i <= index && i < PageCount(); ++i) {
    TRect text = Rect(0, 0, 0, 0);
    c.DrawText(pages_[i]->Caption(), text, DT_CALCRECT | DT_SINGLELINE);
    r = Rect(x, 2, x + text.Width() + 12, kTabHeight + 2);
    x = r.right;
  }
  return RightToLeft(this) ? Mirrored(r, Width()) : r;
}

void TPageControl::Paint(TCanvas& canvas) {
  canvas.Font.Assign(Font());
  canvas.DrawEdge(Rect(0, kTabHeight + 2 - 2, Width(), Height()), EDGE_RAISED, BF_RECT | BF_SOFT);
  for (int i = 0; i < PageCount(); ++i) {
    TRect r = TabRect(i);
    bool active = pages_[i] == active_;
    // The active tab is drawn raised: (2, 2, 44, 20) grows to (0, 0, 46, 21). TabRect itself stays
    // unraised, so clicks are tested against the smaller area.
    if (active) r = Rect(r.left - 2, r.top - 2, r.right + 2, r.bottom + 1);
    canvas.Brush.Color = Color();
    canvas.FillRect(r);
    // No bottom edge, so the tab opens onto the page below it.
    canvas.DrawEdge(r, EDGE_RAISED, BF_LEFT | BF_TOP | BF_RIGHT | BF_SOFT);
    canvas.Brush.Style = TBrushStyle::bsClear;
    TRect t = r;
    canvas.DrawText(pages_[i]->Caption(), t, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    canvas.Brush.Style = TBrushStyle::bsSolid;
  }
}

void TPageControl::MouseDown(TMouseButton button, unsigned shift, int x, int y) {
  if (button == TMouseButton::mbLeft)
    for (int i = 0; i < PageCount(); ++i)
      if (TabRect(i).Contains({x, y})) SetActivePage(pages_[i]);
  // The inherited handling runs last, after the page switch and its OnChange.
  TCustomControl::MouseDown(button, shift, x, y);
}

// ---- TListView ---------------------------------------------------------------------------------

TListView::TListView(TComponent* owner) : TCustomControl(owner) {
  SetBounds(0, 0, 250, 150);
  SetColor(clWindow);
  SetTabStop(true);
}

TListItem* TListView::AddItem(const std::string& caption) {
  Items.push_back(std::make_unique<TListItem>());
  Items.back()->Caption = caption;
  Invalidate();
  // The list holds pointers to items, so the returned one stays valid while Items grows, until the
  // item is removed.
  return Items.back().get();
}

void TListView::Paint(TCanvas& canvas) {
  canvas.Font.Assign(Font());
  TRect inner = canvas.DrawEdge(Rect(0, 0, Width(), Height()), EDGE_SUNKEN, BF_RECT | BF_ADJUST);
  const bool rtl = RightToLeft(this);
  const int lineHeight = canvas.TextHeight("0") + 2;
  auto place = [&](TRect r) { return rtl ? Mirrored(r, Width()) : r; };
  int y = inner.top;
  // Without columns, or in another view style, each item is one full-width line showing only its
  // caption.
  bool report = ViewStyle == TViewStyle::vsReport && !Columns.empty();
  if (report) {
    int x = inner.left;
    for (const TListColumn& column : Columns) {
      TRect r = place(Rect(x, y, x + column.Width, y + lineHeight + 2));
      canvas.DrawEdge(r, EDGE_RAISED, BF_RECT | BF_SOFT | BF_MIDDLE);
      TRect t = r.Inflated(-4, 0);
      canvas.Brush.Style = TBrushStyle::bsClear;
      canvas.DrawText(column.Caption, t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | (rtl ? DT_RIGHT : DT_LEFT));
      canvas.Brush.Style = TBrushStyle::bsSolid;
      x += column.Width;
    }
    y += lineHeight + 2;
  }
  canvas.Brush.Style = TBrushStyle::bsClear;
  for (const auto& item : Items) {
    if (y >= inner.bottom) break;
    int x = inner.left;
    int columns = report ? static_cast<int>(Columns.size()) : 1;
    for (int c = 0; c < columns; ++c) {
      int width = report ? Columns[c].Width : inner.Width();
      // The text keeps 4 pixels free on both sides: with inner.left 2 and widths 50 and 80, the
      // second column's text runs from 56 to 128 before mirroring.
      TRect t = place(Rect(x + 4, y, x + width - 4, y + lineHeight));
      std::string text = c == 0 ? item->Caption : item->SubItems.Get(c - 1);
      canvas.DrawText(text, t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS | (rtl ? DT_RIGHT : DT_LEFT));
      x += width;
    }
    y += lineHeight;
  }
  canvas.Brush.Style = TBrushStyle::bsSolid;
}

// ---- TTreeNodes, TTreeView -----------------------------------------------------------------------

TTreeNode* TTreeNodes::AddChild(TTreeNode* parent, const std::string& text) {
  auto node = std::make_unique<TTreeNode>();
  node->Text = text;
  node->parent_ = parent;
  auto& list = parent ? parent->children_ : roots_;
  list.push_back(std::move(node));
  // The parent's list (or the roots) owns the node; the pointer returned lasts until that list
  // drops it, as Clear does.
  return list.back().get();
}

// Counts collapsed nodes too; the visiting order does not matter here, so children are pushed as
// they come.
int TTreeNodes::Count() const {
  int count = 0;
  std::vector<const TTreeNode*> stack;
  for (const auto& r : roots_) stack.push_back(r.get());
  while (!stack.empty()) {
    const TTreeNode* n = stack.back();
    stack.pop_back();
    ++count;
    for (int i = 0; i < n->Count(); ++i) stack.push_back(n->Item(i));
  }
  return count;
}

TTreeNode* TTreeNodes::Item(int index) const {
  // Depth first, in order.
  std::vector<TTreeNode*> stack;
  // Pushed in reverse so that the first is popped first. With roots A (children B, C) and D the
  // numbers are A 0, B 1, C 2, D 3. Expanded is not looked at, so a number is not a painted row;
  // one past the end gives null.
  for (auto it = roots_.rbegin(); it != roots_.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    TTreeNode* n = stack.back();
    stack.pop_back();
    if (index-- == 0) return n;
    for (int i = n->Count() - 1; i >= 0; --i) stack.push_back(n->Item(i));
  }
  return nullptr;
}

TTreeView::TTreeView(TComponent* owner) : TCustomControl(owner) {
  SetBounds(0, 0, 121, 97);
  SetColor(clWindow);
  SetTabStop(true);
}

void TTreeView::Paint(TCanvas& canvas) {
  canvas.Font.Assign(Font());
  TRect inner = canvas.DrawEdge(Rect(0, 0, Width(), Height()), EDGE_SUNKEN, BF_RECT | BF_ADJUST);
  const bool rtl = RightToLeft(this);
  // At least 16 pixels, which leaves room for the 9-pixel expand box.
  const int lineHeight = std::max(16, canvas.TextHeight("0") + 2);
  int y = inner.top;
  // The shown nodes: those whose ancestors are all expanded.
  std::vector<TTreeNode*> stack;
  for (auto it = Items.Roots().rbegin(); it != Items.Roots().rend(); ++it) stack.push_back(it->get());
  while (!stack.empty() && y < inner.bottom) {
    TTreeNode* n = stack.back();
    stack.pop_back();
    // With inner.left 2 and Indent 19, a child of a root has x = 23, its box from 27 to 36 and its
    // text from 42.
    int x = inner.left + 2 + n->Level() * Indent;
    if (n->Count() > 0) {
      // The expand box: a small square with a minus (or a plus when collapsed).
      TRect box = Rect(x + 4, y + lineHeight / 2 - 4, x + 13, y + lineHeight / 2 + 5);
      if (rtl) box = Mirrored(box, Width());
      canvas.Brush.Color = clGray;
      canvas.FrameRect(box);
      canvas.Pen.Color = clBlack;
      canvas.MoveTo(box.left + 2, box.top + 4);
      canvas.LineTo(box.right - 2, box.top + 4);
      if (!n->Expanded) {
        canvas.MoveTo(box.left + 4, box.top + 2);
        canvas.LineTo(box.left + 4, box.bottom - 2);
      }
    }
    TRect t = Rect(x + Indent, y, inner.right, y + lineHeight);
    if (rtl) t = Mirrored(t, Width());
    canvas.Brush.Style = TBrushStyle::bsClear;
    canvas.DrawText(n->Text, t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | (rtl ? DT_RIGHT : DT_LEFT));
    canvas.Brush.Style = TBrushStyle::bsSolid;
    canvas.Brush.Color = Color();
    y += lineHeight;
    // A collapsed node's children are never pushed, which leaves out its whole subtree.
    if (n->Expanded)
      for (int i = n->Count() - 1; i >= 0; --i) stack.push_back(n->Item(i));
  }
}

}  // namespace platform::forms
