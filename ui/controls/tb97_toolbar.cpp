/*
 * Turns a toolbar's controls into layout records, has the tb97 rules arrange them, and puts the
 * results back on the controls. The control order held here feeds both measuring and placing, so
 * the same layout code answers size questions without moving anything. While a floating bar is
 * resized, a sizing record holds the candidate sizes from start to end, and only an accepted
 * resize changes the wrap width.
 */
#include "ui/controls/tb97_toolbar.h"

#include <algorithm>

namespace ui {

using namespace platform::forms;

TCustomToolbar97::TCustomToolbar97(TComponent* owner) : TCustomToolWindow97(owner) {
  eightWaySizing_ = false;
  RelayoutNow();
}

// Negative widths count as 0, no wrapping. A docked bar only stores the width, since docked layout
// is not redone for it.
void TCustomToolbar97::SetFloatingWidth(int w) {
  floatingWidth_ = std::max(w, 0);
  if (!DockedTo()) RelayoutNow();
}

// Departed controls are found by comparing pointers alone, so a stale entry is never dereferenced.
// Survivors keep their order and newcomers go to the end.
const std::vector<TControl*>& TCustomToolbar97::OrderList() {
  const auto& now = Controls();
  std::erase_if(order_, [&now](TControl* c) { return std::find(now.begin(), now.end(), c) == now.end(); });
  for (TControl* c : now)
    if (std::find(order_.begin(), order_.end(), c) == order_.end()) order_.push_back(c);
  return order_;
}

void TCustomToolbar97::SortControlOrder() {
  // Must run first: the indexes returned below refer to order_ exactly as places was filled from
  // it.
  OrderList();
  std::vector<TRect> places;
  for (TControl* c : order_) places.push_back(c->BoundsRect());
  std::vector<TControl*> sorted;
  for (int i : tb97::ControlOrderByPlace(places, DockType() == tb97::kVertDock)) sorted.push_back(order_[i]);
  order_ = sorted;
}

// Fills `controls` in step with the result, so controls[i] belongs to items[i]; hidden controls
// are left out of both.
std::vector<tb97::LayoutItem> TCustomToolbar97::Items(int dockType, std::vector<TControl*>& controls) {
  (void)dockType;
  std::vector<tb97::LayoutItem> items;
  controls.clear();
  for (TControl* c : OrderList()) {
    if (!c->Visible()) continue;
    tb97::LayoutItem it;
    if (auto* sep = dynamic_cast<TToolbarSep97*>(c)) {
      it.separator = true;
      it.blank = sep->Blank();
      it.sizeHorz = sep->SizeHorz();
      it.sizeVert = sep->SizeVert();
    }
    it.width = c->Width();
    it.height = c->Height();
    items.push_back(it);
    controls.push_back(c);
  }
  return items;
}

int TCustomToolbar97::ComputeBarThickness(int dockType) {
  std::vector<TControl*> controls;
  return tb97::ToolbarThickness(Items(dockType, controls), dockType);
}

TSize TCustomToolbar97::LayoutControls(bool move, TDock97* wasDockedTo, TDock97* dockingTo) {
  (void)wasDockedTo;
  const int dockType = dockingTo ? dockingTo->DockType() : tb97::kFloating;
  std::vector<TControl*> controls;
  auto items = Items(dockType, controls);
  tb97::ToolbarLayoutInput in;
  in.newDockType = dockType;
  in.docked = dockingTo != nullptr;
  in.floatingWrapWidth = floatingWidth_;
  in.thickness = tb97::ToolbarThickness(items, dockType);
  // Centred on the row's thickness on the present dock (never thinner than the bar itself,
  // as before the dock's first arrangement with this bar).
  in.centreThickness = dockingTo && dockingTo == DockedTo()
                           ? std::max(in.thickness, dockingTo->RowThicknessOf(DockRow()))
                           : in.thickness;
  // Taken from the dock the bar is on now, not from dockingTo; 8 when it floats.
  in.emptyThickness = DockedTo() ? DockedTo()->RowThicknessOf(DockRow()) : 8;
  const auto r = tb97::LayoutToolbar(items, in, move);
  // A measuring call stops short of this, leaving the controls and the stored separator lines
  // untouched.
  if (move) {
    lineSeparators_ = r.lineSeparators;
    const TRect inner = InnerRectFor(dockingTo, {Width(), Height()});
    for (size_t i = 0; i < controls.size(); ++i) {
      const TRect b = items[i].bounds.Offset(inner.left, inner.top);
      controls[i]->SetBounds(b.left, b.top, b.Width(), b.Height());
    }
  }
  return r.clientSize;
}

void TCustomToolbar97::BeginUserResize(int hitCode) {
  const int saved = floatingWidth_;
  auto measure = [this](int wrap) {
    // LayoutControls reads its wrap width from this field, so each trial width passes through it;
    // the saved value is put back afterwards.
    floatingWidth_ = wrap;
    return LayoutControls(false, DockedTo(), nullptr);
  };
  sizing_ = tb97::BeginUserResize(hitCode, saved, {Width(), Height()}, NonClientSize(nullptr),
                                  ComputeBarThickness(tb97::kFloating), measure);
  floatingWidth_ = saved;
}

void TCustomToolbar97::TrackUserResize(TRect& newRect, const TRect& startRect, TPoint cursor) {
  if (sizing_) tb97::TrackUserResize(*sizing_, newRect, startRect, cursor, {Width(), Height()}, kFloatFrame.cx);
}

void TCustomToolbar97::EndUserResize(bool accept) {
  // The new width is only stored here; no relayout is started.
  if (accept && sizing_) floatingWidth_ = sizing_->wrapWidth;
  sizing_.reset();
}

void TCustomToolbar97::Paint(TCanvas& canvas) {
  TCustomToolWindow97::Paint(canvas);
  if (DockedTo()) return;
  const TRect inner = InnerRect();
  for (const auto& s : lineSeparators_) {
    if (s.blank) continue;
    canvas.Brush.Color = clBtnShadow;
    // The line is two pixels high, dark over light: with an offset of 10 the dark row is at
    // inner.top + 6 and the light one at + 7.
    canvas.FillRect(Rect(inner.left + 1, inner.top + s.offset - 4, inner.right - 1, inner.top + s.offset - 3));
    canvas.Brush.Color = clBtnHighlight;
    canvas.FillRect(Rect(inner.left + 1, inner.top + s.offset - 3, inner.right - 1, inner.top + s.offset - 2));
  }
}

}  // namespace ui
