/*
 * Lays out, paints and drags docks and the tool windows that sit on them or float. A dock keeps a
 * list of its visible bars, hands plain records of them to tb97::ArrangeBars and writes rows,
 * positions and bounds back. A tool window's dockedTo_ follows its parent and is null while it
 * floats. A left press starts a drag, sizing or close loop; moves change just an outline or the
 * button's look, and the release commits the result. Layout steps can trigger one another, so
 * disableArrange_ in both classes and arranging_ in the dock hold them back until parent and size
 * are settled.
 */
#include "ui/controls/tb97_dock.h"

#include <algorithm>

#include "platform/forms/screen.h"
#include "platform/forms/winhooks.h"

namespace ui {

using namespace platform::forms;

// ---- TDock97 ----------------------------------------------------------------------------

TDock97::TDock97(TComponent* owner) : TCustomControl(owner) {
  if (!dynamic_cast<TForm*>(owner)) throw EFormError("TDock97 must be owned by a form");
  SetAlign(TAlign::alTop);
  SetBounds(0, 0, 100, 0);
  ArrangeBars();
}

// Marks the dock before its members go, so that a tool window destroyed later sees Destroying()
// and leaves the bar list alone.
TDock97::~TDock97() { SetState(csDestroying); }

void TDock97::SetPosition(TDockPosition p) {
  // A hidden tool window still counts here: it has left bars_ but remains a child control.
  if (ControlCount() > 0) throw EFormError("Cannot change Position of a TDock97 if it already contains controls");
  position_ = p;
  // Indexed by the value of TDockPosition, so both must keep the order top, bottom, left, right.
  static const TAlign kAlign[] = {TAlign::alTop, TAlign::alBottom, TAlign::alLeft, TAlign::alRight};
  SetAlign(kAlign[static_cast<int>(p)]);
  ArrangeBars();
}

void TDock97::SetAllowDrag(bool v) {
  allowDrag_ = v;
  // The grip takes room only on a dock that allows dragging, so the bars' sizes change and must be
  // settled before the rows are arranged.
  for (auto* b : bars_) b->RelayoutNow();
  ArrangeBars();
  Invalidate();
}

void TDock97::SetBoundLines(unsigned v) {
  boundLines_ = v;
  ArrangeBars();
  Invalidate();
}

void TDock97::SetFixAlign(bool v) {
  fixAlign_ = v;
  ArrangeBars();
}

void TDock97::SetParent(TWinControl* parent) {
  // A null parent fails both casts and passes, so a dock can still be taken off its parent.
  if (dynamic_cast<TDock97*>(parent) || dynamic_cast<TCustomToolWindow97*>(parent))
    throw EFormError("A TDock97 control cannot be placed inside a tool window or another TDock97");
  TCustomControl::SetParent(parent);
}

void TDock97::SetVisible(bool v) {
  if (!v) throw EFormError("Cannot hide a TDock97");
  TCustomControl::SetVisible(v);
}

// Takes one pixel off for each bound line. A dock 100 x 30 with blTop and blBottom gives 0, 1,
// 100, 29, which leaves 28 for the bars.
TRect TDock97::DockClientRect() const {
  TRect r = Rect(0, 0, Width(), Height());
  if (Width() < 2 || Height() < 2) return r;
  if (boundLines_ & blTop) ++r.top;
  if (boundLines_ & blBottom) --r.bottom;
  if (boundLines_ & blLeft) ++r.left;
  if (boundLines_ & blRight) --r.right;
  return r;
}

// A row that does not exist yet counts as 8 thick; Relayout takes this as the least client
// thickness of a window in that row.
int TDock97::RowThicknessOf(int row) const {
  return row >= 0 && row < static_cast<int>(rowThickness_.size()) ? rowThickness_[row] : 8;
}

void TDock97::Resize() {
  ArrangeBars();
  TCustomControl::Resize();
}

// Turns the thickness the rows need into the dock's outer size by adding what the bound lines take
// now: rows of 26 with two lines give 28.
void TDock97::SetThickness(int clientThickness) {
  const TRect c = DockClientRect();
  const int lines = Vertical() ? Width() - c.Width() : Height() - c.Height();
  int total = clientThickness + lines;
  // Bound lines count only on a dock at least 2 x 2.
  if (total < 2) total = clientThickness;
  // Just the direction across the dock is set, and only on a difference, so an unchanged layout
  // causes no resize.
  if (Vertical()) {
    if (Width() != total) SetWidth(total);
  } else if (Height() != total) {
    SetHeight(total);
  }
}

// Copies the bars into records, lets the rules place them, then writes the results back. The rules
// may change a bar's row and position, so dockRow_ and dockPos_ can differ afterwards from what
// was set.
void TDock97::ArrangeBars() {
  // SetThickness below can lead back here through Resize; arranging_ stops that second run.
  if (disableArrange_ > 0 || arranging_ || Destroying()) return;
  arranging_ = true;
  const bool vertical = Vertical();
  const TRect c = DockClientRect();
  std::vector<tb97::DockBar> rows;
  for (auto* b : bars_) {
    tb97::DockBar d;
    d.row = b->dockRow_, d.pos = b->dockPos_, d.fullSize = b->fullSize_;
    d.length = vertical ? b->Height() : b->Width();
    d.thickness = b->ComputeBarThickness(DockType());
    rows.push_back(d);
  }
  const auto a = tb97::ArrangeBars(rows, vertical ? c.Height() : c.Width(), vertical, LimitToOneRow, fixAlign_,
                                   false);
  rowThickness_ = a.rowThickness;
  for (size_t i = 0; i < bars_.size(); ++i) {
    auto* b = bars_[i];
    b->dockRow_ = rows[i].row;
    b->dockPos_ = rows[i].pos;
    // The rules place bars relative to the area inside the bound lines; the offset turns this into
    // the dock's coordinates.
    const TRect r = rows[i].bounds.Offset(c.left, c.top);
    // Stays above zero while the dock itself sets the bounds, so derived classes can tell this
    // from a change made outside.
    ++b->internalBounds_;
    b->SetBounds(r.left, r.top, r.Width(), r.Height());
    --b->internalBounds_;
  }
  // The list is reordered only now, because rows[i] and bars_[i] match by index up to here. The
  // order holds old indices: 2, 0, 1 puts the former third bar first.
  std::vector<TCustomToolWindow97*> sorted;
  for (int i : a.order) sorted.push_back(bars_[i]);
  bars_ = sorted;
  SetThickness(a.clientThickness);
  arranging_ = false;
}

// Takes the bar out first and then appends it if it is inserted and visible, so a bar is never
// listed twice. Removing a bar that was not listed, or inserting a hidden one, ends without an
// arrangement or an event.
void TDock97::UpdateBarList(bool insert, TCustomToolWindow97* bar, bool visible) {
  const auto at = std::find(bars_.begin(), bars_.end(), bar);
  const bool was = at != bars_.end();
  if (was) bars_.erase(at);
  bool changed = was;
  if (insert) {
    changed = visible;
    if (visible) bars_.push_back(bar);
  }
  if (!changed || Destroying()) return;
  ArrangeBars();
  // Comes after the arrangement, since the window's thickness depends on the row thickness just
  // worked out. During SetDockedTo both calls return at once, and the layout follows there.
  if (insert) bar->RelayoutNow();
  if (OnInsertRemoveBar) OnInsertRemoveBar(this, insert, bar);
}

void TDock97::SetBackground(const TBitmap& b) {
  background_ = b;
  BackgroundChanged();
}

void TDock97::SetBackgroundOnToolbars(bool v) {
  backgroundOnToolbars_ = v;
  BackgroundChanged();
}

void TDock97::SetBackgroundTransparent(bool v) {
  backgroundTransparent_ = v;
  // Without a picture the flag changes nothing on screen, and a later SetBackground drops the copy
  // anyway.
  if (!background_.Empty()) BackgroundChanged();
}

// Bars may tile the dock's picture themselves, so they are repainted along with the dock.
void TDock97::BackgroundChanged() {
  transparentCopy_.reset();
  Invalidate();
  for (auto* b : bars_) b->Invalidate();
}

// Both `area` and `origin` are in the canvas's own coordinates; the origin may lie outside the
// area, as it does when a bar draws its part of the pattern.
void TDock97::DrawBackground(TCanvas& canvas, const TRect& area, TPoint origin) {
  if (background_.Empty()) return;
  const TBitmap* tile = &background_;
  if (backgroundTransparent_) {
    // Built once per change of the picture: the bottom-left pixel's colour becomes Color.
    const TColor face = ColorToRGB(Color());
    if (!transparentCopy_ || transparentColor_ != face) {  // made again when Color changed
      transparentCopy_ = std::make_unique<TBitmap>(background_);
      transparentColor_ = face;
      const TColor key = background_.GetPixel(0, background_.Height() - 1);
      for (int y = 0; y < background_.Height(); ++y)
        for (int x = 0; x < background_.Width(); ++x)
          if (background_.GetPixel(x, y) == key) transparentCopy_->SetPixel(x, y, face);
    }
    tile = transparentCopy_.get();
  }
  // Division in C++ rounds towards zero, so first() steps back one tile for a negative remainder.
  // With from 0, o 5 and size 8, -5 / 8 is 0 with remainder -5, which gives 5 - 8 = -3 and not 5.
  const int tw = tile->Width(), th = tile->Height();
  // The first tile at or before the area's top-left corner.
  auto first = [](int from, int o, int size) { return o + ((from - o) / size - ((from - o) % size < 0 ? 1 : 0)) * size; };
  // The first and last tiles usually reach past the area, so drawing is clipped to it; the clip
  // must be dropped again because callers go on to draw edges.
  canvas.SetClipRect(area);
  for (int y = first(area.top, origin.y, th); y < area.bottom; y += th)
    for (int x = first(area.left, origin.x, tw); x < area.right; x += tw) canvas.Draw(x, y, *tile);
  canvas.ResetClip();
}

void TDock97::Paint(TCanvas& canvas) {
  const int w = Width(), h = Height();
  const TRect c = DockClientRect();
  DrawBackground(canvas, c, {c.left, c.top});
  // Keeps to the same limit as DockClientRect: below 2 x 2 no room was set aside for lines.
  if (w < 2 || h < 2) return;
  auto line = [&canvas](TRect r, TColor c) {
    canvas.Brush.Color = c;
    canvas.FillRect(r);
  };
  if (boundLines_ & blTop) line(Rect(0, 0, w, 1), clBtnShadow);
  if (boundLines_ & blLeft) line(Rect(0, 0, 1, h), clBtnShadow);
  // Drawn after the shadow lines, so the highlight takes the corners that the lines share.
  if (boundLines_ & blBottom) line(Rect(0, h - 1, w, h), clBtnHighlight);
  if (boundLines_ & blRight) line(Rect(w - 1, 0, w, h), clBtnHighlight);
}

// ---- TFloatParent -----------------------------------------------------------------------

TFloatParent::TFloatParent(TComponent* owner) : TForm(owner) {
  SetBorderStyle(TFormBorderStyle::bsNone);
  // Starts hidden; UpdateVisibility shows the window once its tool window floats and may be seen.
  TControl::SetVisible(false);
}

// ---- TCustomToolWindow97 ----------------------------------------------------------------

namespace {
constexpr int kGrip = tb97::kGripSize;
}

TCustomToolWindow97::TCustomToolWindow97(TComponent* owner) : TCustomControl(owner) {
  ownerForm_ = dynamic_cast<TForm*>(owner);
  if (!ownerForm_) throw EFormError("Tool windows must be owned by a form");
  // The owner form owns this window and may delete it first, so the notification asked for below
  // is what lets Notification clear the pointer.
  floatParent_ = new TFloatParent(ownerForm_);
  floatParent_->AfterConstruction();
  FreeNotification(floatParent_);
  // This and the listeners below capture `this`; their numbers are kept so that the destructor can
  // remove them.
  activeListener_ = Application->AddActiveListener([this](bool) { UpdateVisibility(); });
  focusListener_ = Application->AddFocusListener([this](TWinControl* w) {
    // The owner form's own controls only, not those on floating windows.
    if (!w || w == ownerForm_ || w->ParentForm() != ownerForm_ || w == lastFocused_) return;
    // Just one control is watched at a time, so the old one is let go before the new one is
    // recorded.
    if (lastFocused_) RemoveFreeNotification(lastFocused_);
    lastFocused_ = w;
    FreeNotification(w);
  });
  floatParent_->OnDeactivate = [this](TObject*) { FloatingDeactivated(); };
  // Shown, hidden, minimised or restored: the owner form, or the main form that stands for
  // the application's window.
  formListener_ = AddFormWindowListener([this](TForm* f) {
    if (f == ownerForm_ || f == Application->MainForm()) UpdateVisibility();
  });
  SetMouseActivateWatch(floatParent_, [this] { MouseActivate(); });
  // Starts out floating. SetParentRaw asks for no layout on this path, which matters because
  // LayoutControls is still pure virtual while this constructor runs.
  SetParentRaw(floatParent_);
}

TCustomToolWindow97::~TCustomToolWindow97() {
  // The listeners go first, so that nothing below can call back into a window that is half
  // destroyed.
  Application->RemoveActiveListener(activeListener_);
  Application->RemoveFocusListener(focusListener_);
  RemoveFormWindowListener(formListener_);
  if (floatParent_) SetMouseActivateWatch(floatParent_, {});
  if (loop_ != Loop::None) {
    outline_.Hide();
    SetKeyboardCapture(this, false);
  }
  // A dock that is itself being destroyed no longer has a list to update.
  if (dockedTo_ && !dockedTo_->Destroying()) dockedTo_->UpdateBarList(false, this, false);
  dockedTo_ = nullptr;
  // Hidden but not deleted, since it belongs to the owner form.
  if (floatParent_ && !floatParent_->Destroying()) floatParent_->Hide();
}

void TCustomToolWindow97::Notification(TComponent* component, TOperation operation) {
  TCustomControl::Notification(component, operation);
  if (operation != TOperation::opRemove) return;
  if (component == floatParent_) {
    // The watch is removed while the pointer is still valid; its callback holds `this`.
    SetMouseActivateWatch(floatParent_, {});
    floatParent_ = nullptr;
  }
  if (component == defaultDock_) defaultDock_ = nullptr;
  if (component == lastFocused_) lastFocused_ = nullptr;
}

namespace {
// The first control in `parent`'s order with a tab stop that can take the focus, outside
// tool windows.
TWinControl* FirstTabStop(TWinControl* parent) {
  for (TControl* c : parent->Controls()) {
    auto* w = dynamic_cast<TWinControl*>(c);
    // A hidden or disabled container rules out everything inside it, and a nested tool window is
    // skipped whole.
    if (!w || dynamic_cast<TCustomToolWindow97*>(w) || !w->Visible() || !w->Enabled()) continue;
    // Goes depth first: a container with its own tab stop wins over its children, and null means
    // that nothing suitable was found.
    if (w->TabStop()) return w;
    if (TWinControl* inner = FirstTabStop(w)) return inner;
  }
  return nullptr;
}
}  // namespace

void TCustomToolWindow97::MouseActivate() {
  if (dockedTo_ || !floatParent_ || Destroying()) return;
  // The floating window comes to the top without taking the activation; the parent form
  // keeps it, or gets it back.
  RaiseFormWindow(floatParent_);
  if (ActivateParent && !floatParent_->Active() && ownerForm_)
    ActivateFormWindow(ownerForm_);
}

// Tries the last focused control, then the form's first tab stop, and falls back to the floating
// window itself.
void TCustomToolWindow97::FloatingDeactivated() {
  TWinControl* target = lastFocused_ ? lastFocused_ : FirstTabStop(ownerForm_);
  ownerForm_->SetActiveControl(target ? target : floatParent_);
}

void TCustomToolWindow97::SetDefaultDock(TDock97* d) {
  // Letting go first also covers setting the same dock again: the watch is dropped and then asked
  // for anew.
  if (defaultDock_) RemoveFreeNotification(defaultDock_);
  defaultDock_ = d;
  if (d) FreeNotification(d);
}

// While floating, the row is just stored for the next docking. While docked, the arrangement may
// move the window to another row than the one given.
void TCustomToolWindow97::SetDockRow(int v) {
  dockRow_ = v;
  if (dockedTo_) dockedTo_->ArrangeBars();
}

void TCustomToolWindow97::SetDockPos(int v) {
  dockPos_ = v;
  if (dockedTo_) dockedTo_->ArrangeBars();
}

void TCustomToolWindow97::SetFullSize(bool v) {
  fullSize_ = v;
  // A full-size window takes the dock's whole length, so its size is settled before the rows are
  // arranged around it.
  RelayoutNow();
  if (dockedTo_) dockedTo_->ArrangeBars();
}

void TCustomToolWindow97::SetDragHandle(bool v) {
  dragHandle_ = v;
  RelayoutNow();
  Invalidate();
}

void TCustomToolWindow97::SetCloseButton(bool v) {
  closeButton_ = v;
  Invalidate();
}

// While docked, the point is only remembered, and SetDockedTo(nullptr) uses it later.
void TCustomToolWindow97::SetFloatingPosition(TPoint p) {
  floatingPos_ = p;
  if (!dockedTo_ && floatParent_) floatParent_->SetBounds(p.x, p.y, Width(), Height());
}

// What the window adds around its client area. Floating, this is 8 x 23 (two frames of 4 and the
// caption of 15), so a client of 100 x 20 needs 108 x 43. Docked, the grip adds to the length
// along the dock.
TSize TCustomToolWindow97::NonClientSize(TDock97* dock) const {
  if (!dock) return {2 * kFloatFrame.cx, 2 * kFloatFrame.cy + kCaptionHeight};
  const int grip = dock->AllowDrag() && dragHandle_ ? kGrip : 0;
  return dock->Vertical() ? TSize{4, 4 + grip} : TSize{4 + grip, 4};
}

// Uses the same grip condition as NonClientSize; the two must be changed together, or the controls
// no longer fit the frame.
TRect TCustomToolWindow97::InnerRectFor(TDock97* dock, TSize size) const {
  if (!dock) return tb97::FloatingClientRect(size, kFloatFrame, kCaptionHeight);
  return tb97::DockedClientRect(size, dock->Vertical(), dock->AllowDrag() && dragHandle_);
}

void TCustomToolWindow97::SetParent(TWinControl* parent) {
  TWinControl* p = parent;
  // Placing the window on its form means floating, so the floating window stands in as parent.
  // Null passes too.
  if (p == ownerForm_) p = floatParent_;
  if (p && p != floatParent_ && !dynamic_cast<TDock97*>(p))
    throw EFormError("A tool window can only be placed on a TDock97 or directly on the form");
  SetParentRaw(p);
}

// The one place where dockedTo_ and the dock's bar list follow the parent. The old dock drops the
// bar while dockedTo_ still names it, and the new one takes it in only after the parent has really
// changed.
void TCustomToolWindow97::SetParentRaw(TWinControl* parent) {
  if (parent == Parent()) return;
  if (OnRecreating && !Destroying()) OnRecreating(this);
  if (dockedTo_) dockedTo_->UpdateBarList(false, this, false);
  dockedTo_ = dynamic_cast<TDock97*>(parent);
  try {
    TCustomControl::SetParent(parent);
  } catch (...) {
    // The parent change failed, so the field is read back from the parent actually in force.
    dockedTo_ = dynamic_cast<TDock97*>(Parent());
    throw;
  }
  if (dockedTo_) dockedTo_->UpdateBarList(true, this, Visible() || hideWhileMoving_ > 0);
  if (OnRecreated && !Destroying()) OnRecreated(this);
}

// Moves the window to dock `v`, or floats it for null. Arranging is held off on the dock until the
// parent and size are right, then done once. Passing the present dock is allowed: no dock change
// is reported, but the window is laid out again, which EndDrag needs after it has changed the row.
void TCustomToolWindow97::SetDockedTo(TDock97* v) {
  TDock97* old = dockedTo_;
  if (v != old && OnDockChanging) OnDockChanging(this);
  ++internalBounds_;
  if (v) v->DisableArrange();
  try {
    if (v) {
      // The controls are moved for the new place first, while the old dock is still known as the
      // starting point.
      if (Parent()) Relayout(1, old, v);
      if (Parent() != v) {
        // Keeps the layout that UpdateBarList asks for from running in the middle of the parent
        // change; RelayoutNow follows below.
        ++disableArrange_;
        SetParentRaw(v);
        --disableArrange_;
      }
      RelayoutNow();
      // A newly docked window waits just outside the dock's top-left corner until ArrangeBars
      // gives it its place.
      if (v != old) SetBounds(-Width(), -Height(), Width(), Height());
    } else {
      if (Parent()) Relayout(1, old, nullptr);
      ++disableArrange_;
      if (Parent() != floatParent_) SetParentRaw(floatParent_);
      // A floating window fills its parent from 0, 0; the parent carries the screen position, and
      // both must have the same size.
      SetBounds(0, 0, Width(), Height());
      if (floatParent_) floatParent_->SetBounds(floatingPos_.x, floatingPos_.y, Width(), Height());
      KeepOnScreen(true);
      --disableArrange_;
      RelayoutNow();
    }
  } catch (...) {
    if (v) v->EnableArrange();
    --internalBounds_;
    throw;
  }
  if (v) v->EnableArrange();
  --internalBounds_;
  // Must follow EnableArrange, or the call would return without doing anything.
  if (v) v->ArrangeBars();
  UpdateVisibility();
  if (v != old && OnDockChanged) OnDockChanged(this);
}

// Returns the client size LayoutControls reports, in mode 2 after stretching it to the dock. While
// layout is held off, or without a parent, the result is an empty size and nothing moves.
TSize TCustomToolWindow97::Relayout(int mode, TDock97* wasDockedTo, TDock97* dockingTo) {
  if (disableArrange_ > 0 || Destroying() || !Parent()) return {};
  // Layout requests made while the controls move end at the check above.
  ++disableArrange_;
  TSize size = LayoutControls(mode != 0, wasDockedTo, dockingTo);
  if (mode == 2) {
    if (dockingTo) {
      const int t = dockingTo->RowThicknessOf(dockRow_);
      const TSize nc = NonClientSize(dockingTo);
      const TRect dc = dockingTo->DockClientRect();
      if (!dockingTo->Vertical()) {
        size.cy = std::max(size.cy, t);
        // Fills the dock exactly: on a dock 400 wide without a grip the client becomes 396, and
        // the 4 added below make 400 again.
        if (fullSize_) size.cx = dc.Width() - nc.cx;
      } else {
        size.cx = std::max(size.cx, t);
        if (fullSize_) size.cy = dc.Height() - nc.cy;
      }
    }
    const TSize nc = NonClientSize(dockingTo);
    // Keeps both sides at 1 or more. A full-size window on a dock of width 0 would otherwise come
    // out at 0.
    const int w = std::max(size.cx + nc.cx, 1), h = std::max(size.cy + nc.cy, 1);
    if (w != Width() || h != Height()) {
      ++internalBounds_;
      SetBounds(Left(), Top(), w, h);
      // The floating window has to follow the new size, as it shows no more than its own bounds
      // allow.
      if (!dockingTo && floatParent_ && Parent() == floatParent_)
        floatParent_->SetBounds(floatParent_->Left(), floatParent_->Top(), w, h);
      --internalBounds_;
    }
  }
  --disableArrange_;
  return size;
}

void TCustomToolWindow97::KeepOnScreen(bool onlyIfFullyOff) {
  if (dockedTo_ || !floatParent_) return;
  const TRect r = Bounds(floatParent_->Left(), floatParent_->Top(), Width(), Height());
  const TRect k = tb97::KeepOnScreen(r, GetWorkArea(), onlyIfFullyOff);
  // Stored even when nothing moves, so the remembered position stays that of the window on screen.
  floatingPos_ = {k.left, k.top};
  if (k != r || floatParent_->Width() != Width() || floatParent_->Height() != Height())
    floatParent_->SetBounds(k.left, k.top, Width(), Height());
}

bool TCustomToolWindow97::FormHidden() const {
  // The main form stands for the application's window: minimised, every form counts hidden.
  return !ownerForm_ || !ownerForm_->Visible() || FormWindowMinimized(ownerForm_) ||
         FormWindowMinimized(Application->MainForm());
}

void TCustomToolWindow97::Loaded() {
  KeepOnScreen(false);
  // Has to run before the layout, which moves the controls away from the places the form gave
  // them.
  SortControlOrder();
  RelayoutNow();
  if (dockedTo_) dockedTo_->ArrangeBars();
}

void TCustomToolWindow97::UpdateVisibility() {
  if (Destroying()) return;
  const bool active = Application->Active();
  const bool wasHidden = hidden_, wasInactive = inactiveCaption_;
  // Concerns floating windows only. When the application loses the activation, a window with
  // HideWhenInactive is hidden; one without it stays and gets an inactive caption.
  hidden_ = !dockedTo_ && (FormHidden() || (HideWhenInactive && !active));
  inactiveCaption_ = !dockedTo_ && !HideWhenInactive && !active;
  if (!floatParent_ || floatParent_->Destroying()) return;
  const bool show = !dockedTo_ && Visible() && !hidden_;
  if (!dockedTo_ && Visible()) KeepOnScreen(true);  // the work area is read again at each show
  if (floatParent_->Visible() != show) floatParent_->SetVisible(show);
  if (wasHidden != hidden_ || wasInactive != inactiveCaption_) Invalidate();
}

void TCustomToolWindow97::SetVisible(bool v) {
  if (v == Visible()) return;
  // Runs before the base call, so Visible() still has the old value and `v` is passed instead. A
  // hidden bar leaves the dock's list but keeps its parent, row and position for when it is shown
  // again.
  if (dockedTo_ && hideWhileMoving_ == 0) dockedTo_->UpdateBarList(v, this, v);
  TCustomControl::SetVisible(v);
  UpdateVisibility();
  if (hideWhileMoving_ == 0 && OnVisibleChanged) OnVisibleChanged(this);
}

// ---- painting ----

void TCustomToolWindow97::Paint(TCanvas& canvas) {
  const int w = Width(), h = Height();
  if (dockedTo_) {
    if (dockedTo_->ShowsBackgroundOnBars()) {
      // Tiled with the origin moved by the bar's place, so that the dock's pattern runs on.
      const TRect dc = dockedTo_->DockClientRect();
      // With the dock's client area at 0, 1 and the bar at 30, 1, the origin is -30, 0.
      dockedTo_->DrawBackground(canvas, Rect(1, 1, w - 1, h - 1), {dc.left - Left(), dc.top - Top()});
      canvas.Brush.Color = Color();
      // Covers the outermost ring of the tiles, so that the raised edge stands on plain colour.
      canvas.FrameRect(Rect(1, 1, w - 1, h - 1));
    }
    canvas.DrawEdge(Rect(0, 0, w, h), BDR_RAISEDINNER, BF_RECT);
    if (dockedTo_->AllowDrag() && dragHandle_) {
      const TRect c = InnerRect();
      const bool vert = dockedTo_->Vertical();
      // Two strips, each three pixels wide, side by side at 4 to 6 and 7 to 9. They run down the
      // left end on a horizontal dock and across the top on a vertical one.
      for (int s : {4, 7}) {
        const TRect strip = vert ? Rect(2, s, c.right, s + 3) : Rect(s, 2, s + 3, c.bottom);
        canvas.DrawEdge(strip, BDR_RAISEDINNER, BF_RECT);
        if (vert)
          canvas.SetPixel(c.right - 1, s, clBtnHighlight);
        else
          canvas.SetPixel(s, c.bottom - 1, clBtnHighlight);
      }
    }
    return;
  }
  // Floating: a raised frame, face-coloured inside, the caption and the close button.
  TRect frame = Rect(0, 0, w, h);
  canvas.DrawEdge(frame, EDGE_RAISED, BF_RECT);
  const TRect cap = tb97::CaptionRect({w, h}, kFloatFrame, kCaptionHeight, true);
  const TRect closeSq = tb97::CloseButtonRect({w, h}, kFloatFrame, kCaptionHeight);
  const TColor capColor = inactiveCaption_ ? clInactiveCaption : clActiveCaption;
  canvas.Brush.Color = capColor;
  canvas.FillRect(cap);
  TRect text = cap;
  if (closeButton_) text.right = closeSq.left;
  text.left += 2;
  text.right -= 1;
  canvas.Font.SetName("MS Sans Serif");
  canvas.Font.SetHeight(-11);
  canvas.Font.SetStyle(fsBold);
  canvas.Font.SetColor(inactiveCaption_ ? clInactiveCaptionText : clCaptionText);
  // The text must not paint over the caption colour; the solid style is set again below for the
  // fills.
  canvas.Brush.Style = TBrushStyle::bsClear;
  // A caption too wide gets "..." and loses characters before it until it fits.
  std::string s = Caption();
  if (canvas.TextWidth(s) > text.Width() && !s.empty()) {
    std::string base = s;
    s = base + "...";
    while (canvas.TextWidth(s) > text.Width() && base.size() > 1) {
      base.pop_back();
      s = base + "...";
      // Stops at one character and the dots, even if that is still too wide.
      if (s.size() <= 4) break;
    }
  }
  canvas.DrawText(s, text, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  canvas.Brush.Style = TBrushStyle::bsSolid;
  canvas.Brush.Color = clBtnFace;
  canvas.FillRect(Rect(cap.left, cap.bottom, cap.right, cap.bottom + 1));
  if (closeButton_) {
    const TRect b = closeSq.Inflated(-1, -1);
    canvas.Brush.Color = clBtnFace;
    canvas.FillRect(b);
    canvas.DrawEdge(b, closePressed_ ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    // The cross, one pixel lower and to the right while pressed.
    const int d = closePressed_ ? 1 : 0;
    // Each stroke is two pixels wide. A button face of 12 x 12 gives n = 6: rows 3 to 8 and
    // columns 3 to 9. A face of 6 or less on its shorter side gets no cross.
    const int x0 = b.left + 3 + d, y0 = b.top + 3 + d, n = std::min(b.Width(), b.Height()) - 6;
    for (int i = 0; i < n; ++i) {
      canvas.SetPixel(x0 + i, y0 + i, clBlack);
      canvas.SetPixel(x0 + i + 1, y0 + i, clBlack);
      canvas.SetPixel(x0 + n - 1 - i, y0 + i, clBlack);
      canvas.SetPixel(x0 + n - i, y0 + i, clBlack);
    }
  }
}

// ---- the loops ----

TRect TCustomToolWindow97::ScreenBounds() const {
  const TPoint p = ClientToScreen({0, 0});
  return Bounds(p.x, p.y, Width(), Height());
}

int TCustomToolWindow97::HitTest(TPoint p) const {
  // Gives the rules a default answer for points that are not on the caption, button or border.
  const int library = InnerRect().Contains(p) ? tb97::HTCLIENT : tb97::HTNOWHERE;
  return tb97::FloatingHitTest({Width(), Height()}, kFloatFrame, kCaptionHeight, p, library, closeButton_, true,
                               eightWaySizing_);
}

// Picks the loop for a left press: close button, border or, anywhere else, a drag. A docked window
// can only be dragged, and only if its dock allows it.
void TCustomToolWindow97::MouseDown(TMouseButton button, unsigned shift, int x, int y) {
  TCustomControl::MouseDown(button, shift, x, y);
  if (loop_ != Loop::None) {
    // A left press while a loop runs means its release was missed or another click came in
    // between, so the loop is given up.
    if (button == TMouseButton::mbLeft) CancelLoop();
    return;
  }
  // The second press of a double click is left to DblClick.
  if (button != TMouseButton::mbLeft || (shift & ssDouble)) return;
  const TPoint screen = ClientToScreen({x, y});
  if (!dockedTo_) {
    const int code = HitTest({x, y});
    if (code == tb97::HTCLOSE) {
      loop_ = Loop::Close;
      closePressed_ = true;
      Capture(true);
      Invalidate();
      return;
    }
    if (code >= tb97::HTLEFT && code <= tb97::HTBOTTOMRIGHT) {
      StartSizing(code, screen);
      return;
    }
  } else if (!dockedTo_->AllowDrag()) {
    return;
  }
  noDocking_ = shift & ssCtrl;
  StartDrag({x, y});
  // Shows the outline at once, before the mouse has moved.
  DragStep(screen, shift);
}

void TCustomToolWindow97::MouseMove(unsigned shift, int x, int y) {
  TCustomControl::MouseMove(shift, x, y);
  const TPoint screen = ClientToScreen({x, y});
  switch (loop_) {
    case Loop::Drag: DragStep(screen, shift); break;
    case Loop::Size: SizeStep(screen); break;
    case Loop::Close: {
      // The button springs back while the cursor is off it, and MouseUp closes the window only if
      // it is still pressed.
      const bool in = tb97::CloseButtonRect({Width(), Height()}, kFloatFrame, kCaptionHeight).Contains({x, y});
      if (in != closePressed_) {
        closePressed_ = in;
        Invalidate();
      }
      break;
    }
    case Loop::None: break;
  }
}

void TCustomToolWindow97::MouseUp(TMouseButton button, unsigned shift, int x, int y) {
  TCustomControl::MouseUp(button, shift, x, y);
  if (button != TMouseButton::mbLeft) return;
  switch (loop_) {
    case Loop::Drag: EndDrag(true); break;
    case Loop::Size: EndSizing(true); break;
    case Loop::Close: {
      const bool click = closePressed_;
      // The loop is ended before SetVisible and OnClose, so that handlers find the window idle.
      loop_ = Loop::None;
      closePressed_ = false;
      Capture(false);
      Invalidate();
      if (click) {
        SetVisible(false);
        if (OnClose) OnClose(this);
      }
      break;
    }
    case Loop::None: break;
  }
}

void TCustomToolWindow97::Capture(bool on) {
  SetMouseCapture(on);
  SetKeyboardCapture(this, on);
}

// Returns true if a running loop has used the key, which keeps it from the base class. Escape is
// also swallowed in the close loop, but does not end it.
bool TCustomToolWindow97::LoopKey(int key, bool down) {
  if (loop_ == Loop::None) return false;
  // Escape ends a drag or a sizing; Ctrl switches docking off and on at once; every other
  // key is swallowed while a loop runs.
  if (key == VK_ESCAPE && loop_ != Loop::Close) {
    CancelLoop();
  } else if (key == VK_CONTROL && loop_ == Loop::Drag && down != noDocking_) {
    // Comparing with noDocking_ drops the repeats of a held Ctrl key. The cursor is read afresh
    // because no mouse move comes with the key.
    DragStep(GetCursorPos(), down ? unsigned(ssCtrl) : 0u);
  }
  return true;
}

bool TCustomToolWindow97::KeyDown(int& key, unsigned shift) {
  if (LoopKey(key, true)) return true;
  return TCustomControl::KeyDown(key, shift);
}

void TCustomToolWindow97::KeyUp(int& key, unsigned shift) {
  if (!LoopKey(key, false)) TCustomControl::KeyUp(key, shift);
}

void TCustomToolWindow97::CancelLoop() {
  switch (loop_) {
    case Loop::Drag: EndDrag(false); break;
    case Loop::Size: EndSizing(false); break;
    case Loop::Close:
      loop_ = Loop::None;
      closePressed_ = false;
      Capture(false);
      Invalidate();
      break;
    case Loop::None: break;
  }
}

// Switches between docked and floating. The default dock is used whatever DockableTo says, and
// without one a floating window stays where it is.
void TCustomToolWindow97::DblClick() {
  TCustomControl::DblClick();
  if (loop_ != Loop::None) CancelLoop();
  if (dockedTo_) {
    SetDockedTo(nullptr);
  } else if (defaultDock_) {
    dockRow_ = 0;
    dockPos_ = -8;
    SetDockedTo(defaultDock_);
  }
}

// Measures the window once for floating and once for each dock of the form; DragStep then just
// looks the sizes up. The measuring uses mode 0, so no control moves.
void TCustomToolWindow97::StartDrag(TPoint press) {
  grab_.g = press;
  grab_.o = {Width() - 1, Height() - 1};
  const TSize floatClient = Relayout(0, dockedTo_, nullptr);
  const TSize nc = NonClientSize(nullptr);
  floatSize_ = {floatClient.cx + nc.cx, floatClient.cy + nc.cy};
  dockSizes_.clear();
  for (TComponent* c : ownerForm_->Components()) {
    auto* dock = dynamic_cast<TDock97*>(c);
    if (!dock) continue;
    // On its present dock the window keeps the size it has, including any stretching to the row or
    // to full size.
    TSize s = dock == dockedTo_ ? TSize{InnerRect().Width(), InnerRect().Height()} : Relayout(0, dockedTo_, dock);
    // Looks at dragHandle_ alone, since DragStep passes over docks that do not allow dragging.
    const int along = 4 + (dragHandle_ ? kGrip : 0);
    s = dock->Vertical() ? TSize{s.cx + 4, s.cy + along} : TSize{s.cx + along, s.cy + 4};
    dockSizes_.emplace_back(dock, s);
  }
  target_ = nullptr;
  loop_ = Loop::Drag;
  Capture(true);
}

// Chooses the drop target anew at each step: docks are tried by position in the order of kOrder,
// and the first that lies in reach and accepts wins. No target means floating.
void TCustomToolWindow97::DragStep(TPoint p, unsigned shift) {
  noDocking_ = shift & ssCtrl;
  target_ = nullptr;
  TSize size = floatSize_;
  if (!noDocking_) {
    static const TDockPosition kOrder[] = {TDockPosition::dpTop, TDockPosition::dpBottom, TDockPosition::dpLeft,
                                           TDockPosition::dpRight};
    for (TDockPosition pos : kOrder) {
      if (!(DockableTo & DockBit(pos)) || target_) continue;
      for (auto& [dock, dockSize] : dockSizes_) {
        if (dock->Position() != pos || !dock->AllowDrag()) continue;
        const TRect c = dock->DockClientRect();
        const TPoint o = dock->ClientToScreen({0, 0});
        if (!tb97::InDockZone(c.Offset(o.x, o.y), dock->Vertical(), p, dockSize, grab_)) continue;
        bool accept = true;
        if (dock->OnRequestDock) dock->OnRequestDock(dock, this, accept);
        // A refusal does not end the search; the next dock may still accept.
        if (!accept) continue;
        target_ = dock;
        size = dockSize;
        break;
      }
    }
  }
  const TRect work = GetWorkArea();
  if (!target_) {
    // Right and bottom are exclusive: in an area from 0 to 1920 a cursor at 1925 counts as 1919.
    // The inner max keeps the upper limit from falling below the lower one, which std::clamp
    // requires.
    p.x = std::clamp(p.x, work.left, std::max(work.left, work.right - 1));
    p.y = std::clamp(p.y, work.top, std::max(work.top, work.bottom - 1));
  }
  TRect r = tb97::PlaceOutline(p, size, grab_);
  if (!target_) r = tb97::KeepOutlineNearWorkArea(r, work, kFloatFrame, kCaptionHeight);
  outlineRect_ = r;
  // A thin outline tells the user that the window would dock; the frame's thickness means it would
  // float.
  outline_.Show(r, target_ ? 1 : kFloatFrame.cx);
}

// The drag has only shown an outline, so cancelling needs nothing more than ending the loop.
void TCustomToolWindow97::EndDrag(bool drop) {
  Capture(false);
  outline_.Hide();
  loop_ = Loop::None;
  if (!drop) return;
  if (target_) {
    TDock97* dock = target_;
    const TRect c = dock->DockClientRect();
    const TPoint o = dock->ClientToScreen({c.left, c.top});
    // From screen coordinates to those inside the dock's bound lines, which the row thicknesses
    // are counted from.
    const TRect r = outlineRect_.Offset(-o.x, -o.y);
    const bool vert = dock->Vertical();
    // The middle of the outline decides the row: from 20 to 46 the offset is 33.
    const auto hit = dock->RowAtPosition(vert ? (r.left + r.right) / 2 : (r.top + r.bottom) / 2);
    int row = hit.row;
    // Makes room for a new row by moving the rows from `at` on one further: rows 0, 1, 2 opened at
    // 1 become 0, 2, 3. It writes the fields directly, as SetDockRow would rearrange the dock
    // after each bar.
    auto openRow = [&](int at) {
      for (auto* b : dock->Bars())
        if (b != this && b->dockRow_ >= at) ++b->dockRow_;
    };
    if (hit.newRow) {
      openRow(row);
    } else if (fullSize_) {
      bool others = false;
      for (auto* b : dock->Bars())
        if (b != this && b->dockRow_ == row) others = true;
      if (others) openRow(++row);
    }
    dockRow_ = row;
    dockPos_ = vert ? r.top : r.left;
  } else {
    floatingPos_ = {outlineRect_.left, outlineRect_.top};
    if (!dockedTo_ && floatParent_) floatParent_->SetBounds(floatingPos_.x, floatingPos_.y, Width(), Height());
  }
  // Does the arranging for the row and position set above; a null target makes the window float.
  SetDockedTo(target_);
  KeepOnScreen(true);
}

void TCustomToolWindow97::StartSizing(int code, TPoint screen) {
  sizeCode_ = code;
  BeginUserResize(code);
  sizeStart_ = screen;
  sizeStartRect_ = sizeRect_ = ScreenBounds();
  outline_.Show(sizeRect_, kFloatFrame.cx);
  loop_ = Loop::Size;
  Capture(true);
}

// Starts from the original rectangle and the whole distance moved, so limits applied in one step
// do not add up in the next.
void TCustomToolWindow97::SizeStep(TPoint p) {
  TRect r = sizeStartRect_;
  const int dx = p.x - sizeStart_.x, dy = p.y - sizeStart_.y;
  const int c = sizeCode_;
  // The codes are those of the Windows hit test, 10 to 17; a corner belongs to two sides, so 13
  // moves both left and top.
  const bool moveLeft = c == 10 || c == 13 || c == 16, moveRight = c == 11 || c == 14 || c == 17;
  const bool moveTop = c == 12 || c == 13 || c == 14, moveBottom = c == 15 || c == 16 || c == 17;
  if (moveLeft) r.left += dx;
  if (moveRight) r.right += dx;
  if (moveTop) r.top += dy;
  if (moveBottom) r.bottom += dy;
  const TSize minClient = MinimumClientSize(), nc = NonClientSize(nullptr);
  const int minW = minClient.cx + nc.cx, minH = minClient.cy + nc.cy;
  // Only the dragged side gives way. With a minimum width of 50 and a window from 100 to 200,
  // dragging the left side by 80 asks for 180 and gets 150.
  if (r.Width() < minW) (moveLeft ? r.left = r.right - minW : r.right = r.left + minW);
  if (r.Height() < minH) (moveTop ? r.top = r.bottom - minH : r.bottom = r.top + minH);
  // The derived class may change the rectangle, for instance to sizes its controls can fill; its
  // result is taken without another check against the minimum.
  TrackUserResize(r, sizeStartRect_, {p.x - sizeStartRect_.left, p.y - sizeStartRect_.top});
  sizeRect_ = r;
  outline_.Show(r, kFloatFrame.cx);
}

// The derived class hears of the end in either case, before any bounds change.
void TCustomToolWindow97::EndSizing(bool accept) {
  Capture(false);
  outline_.Hide();
  loop_ = Loop::None;
  EndUserResize(accept);
  if (!accept) return;
  // Holds off layout until the window and its parent have the same new size.
  ++disableArrange_;
  floatingPos_ = {sizeRect_.left, sizeRect_.top};
  SetBounds(0, 0, sizeRect_.Width(), sizeRect_.Height());
  if (floatParent_) floatParent_->SetBounds(sizeRect_.left, sizeRect_.top, sizeRect_.Width(), sizeRect_.Height());
  --disableArrange_;
  // Fits the window to its controls, so the final size can differ from the last outline.
  RelayoutNow();
  KeepOnScreen(true);
}

}  // namespace ui
