/*
 * Holds the state of visual controls and passes changes on to the toolkit widget, to aligned
 * siblings and to children that inherit font, colour or hint settings. Setters store the new value
 * first and then call Changed, which does nothing until HandleNeeded has made a widget. A new size
 * runs from SetBounds through Resize to Realign, which places the children by their own SetBounds.
 * User input arrives through methods such as MouseDown and KeyDown, which fire the event handlers.
 */
#include "platform/forms/controls.h"

#include <algorithm>

#include "platform/forms/align.h"
#include "platform/forms/application.h"
#include "platform/forms/forms.h"
#include "platform/forms/menus.h"
#include "platform/forms/winhooks.h"

namespace platform::forms {

// Only the first bar splits: "Open|a|b" gives "Open" here and "a|b" as the long part, while
// "Open|" gives an empty long part.
std::string GetShortHint(const std::string& hint) {
  size_t bar = hint.find('|');
  return bar == std::string::npos ? hint : hint.substr(0, bar);
}

std::string GetLongHint(const std::string& hint) {
  size_t bar = hint.find('|');
  return bar == std::string::npos ? hint : hint.substr(bar + 1);
}

// ---- TControl -------------------------------------------------------------------------------

namespace {
// The control that holds the mouse: by capture, or by a left press not yet released.
TControl* g_mouseHolder = nullptr;
}  // namespace

TControl::TControl(TComponent* owner) : TComponent(owner) {
  // Programs edit the font in place through Font(), so this callback is how the control learns of
  // it; such an edit ends the following of the parent's font.
  font_.OnChange = [this] {
    parentFont_ = false;
    ParentFontChanged();
    Changed(TAspect::Font);
  };
}

// The callback is set aside during Assign, because a change reported through it would clear
// parentFont_ and the control would stop following its parent.
void TControl::TakeParentFont(const TFont& font) {
  auto onChange = std::move(font_.OnChange);
  font_.OnChange = nullptr;
  font_.Assign(font);
  font_.OnChange = std::move(onChange);
  Changed(TAspect::Font);
  ParentFontChanged();
}

TControl::~TControl() {
  SetState(csDestroying);
  if (g_mouseHolder == this) g_mouseHolder = nullptr;
  DestroyHandle();
  if (parent_) parent_->RemoveControl(this);
}

void TControl::Changed(TAspect aspect) {
  if (handle_ && !Destroying()) handle_->Update(aspect);
}

void TControl::SetBounds(int left, int top, int width, int height) {
  width = std::max(0, width);
  height = std::max(0, height);
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  bool resized = width != width_ || height != height_;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  Changed(TAspect::Bounds);
  // An aligned control moved by hand is put back in place by its parent; the aligning_ test skips
  // this when the parent's own Realign is the caller.
  if (parent_ && align_ != TAlign::alNone && !parent_->aligning_) parent_->Realign();
  if (resized) Resize();
}

void TControl::SetClientSize(int width, int height) {
  TRect c = ClientRect();
  // The difference between outer and client size is kept: a control 200 wide with a client width
  // of 190, asked for 300, becomes 200 + 300 - 190 = 310 wide.
  SetBounds(left_, top_, width_ + width - c.Width(), height_ + height - c.Height());
}

void TControl::Resize() {
  if (OnResize && !Destroying()) Application->Dispatch([&] { OnResize(this); });
}

TPoint TControl::ClientToScreen(TPoint p) const {
  // Offsets add up to the outermost parent. With client areas starting at 0, a button at Left 10
  // on a panel at Left 20, on a top-level form at Left 100 with a left frame inset of 4, maps x 0
  // to 134.
  for (const TControl* c = this; c; c = c->parent_) {
    TRect cr = c->ClientRect();
    p.x += c->left_ + cr.left;
    p.y += c->top_ + cr.top;
    // A form's client area lies inside its frame (a window of its own) or below its menu bar
    // (a form placed on another control shows no frame).
    if (auto* form = dynamic_cast<const TForm*>(c)) {
      const TRect frame = form->FrameInsets();
      const int menu = form->Menu() ? kMenuBarHeight : 0;
      p.x += c->parent_ ? 0 : frame.left;
      p.y += c->parent_ ? menu : frame.top;
    }
  }
  return p;
}

TPoint TControl::ScreenToClient(TPoint p) const {
  // The mapping is a pure shift, so one mapped point is enough: with the origin at 134, screen x
  // 140 is client x 6.
  TPoint o = ClientToScreen({0, 0});
  return {p.x - o.x, p.y - o.y};
}

void TControl::SetAlign(TAlign a) {
  if (a == align_) return;
  align_ = a;
  if (parent_) parent_->Realign();
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent == this) throw EFormError("A control cannot have itself as its parent");
  if (parent_) parent_->RemoveControl(this);
  // The widget is made anew below only if the new parent already has one; otherwise it waits for
  // that parent's HandleNeeded.
  DestroyHandle();
  if (parent) {
    parent->InsertControl(this);
    if (parentFont_) TakeParentFont(parent->font_);
    if (parentColor_) color_ = parent->color_;
    if (parent->HandleAllocated()) HandleNeeded();
  }
}

TForm* TControl::ParentForm() const {
  const TControl* c = this;
  while (c->parent_) c = c->parent_;
  // The walk ends at the outermost control, so a form placed on another form yields the outer one,
  // and the result is null when the top is no form.
  return dynamic_cast<TForm*>(const_cast<TControl*>(c));
}

void TControl::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  Changed(TAspect::Visible);
  if (parent_ && align_ != TAlign::alNone) parent_->Realign();
}

bool TControl::Showing() const {
  for (const TControl* c = this; c; c = c->parent_)
    if (!c->visible_) return false;
  return true;
}

void TControl::SetEnabled(bool v) {
  if (v == enabled_) return;
  enabled_ = v;
  Changed(TAspect::Enabled);
}

void TControl::SetText(const std::string& s) {
  if (s == text_) return;
  text_ = s;
  Changed(TAspect::Text);
}

void TControl::SetColor(TColor c) {
  // Even an equal colour makes the control stop following its parent; the early return only skips
  // the updates.
  parentColor_ = false;
  if (c == color_) return;
  color_ = c;
  Changed(TAspect::Color);
  ParentColorChanged();
}

void TControl::SetParentColor(bool v) {
  parentColor_ = v;
  if (v && parent_ && color_ != parent_->color_) {
    color_ = parent_->color_;
    Changed(TAspect::Color);
    ParentColorChanged();
  }
}

void TControl::SetParentFont(bool v) {
  if (v && parent_) TakeParentFont(parent_->font_);
  parentFont_ = v;
}

void TControl::ParentFontChanged() {}
void TControl::ParentColorChanged() {}

void TControl::SetHint(const std::string& h) {
  if (h == hint_) return;
  hint_ = h;
  Changed(TAspect::Hint);
}

// Climbs through the controls that follow their parent and takes the setting of the first that
// does not, or of the topmost control.
bool TControl::ShowHint() const { return parentShowHint_ && parent_ ? parent_->ShowHint() : showHint_; }

void TControl::SetShowHint(bool v) {
  showHint_ = v;
  parentShowHint_ = false;
  HintSettingChanged();
}

void TControl::SetParentShowHint(bool v) {
  parentShowHint_ = v;
  HintSettingChanged();
}

void TControl::HintSettingChanged() {
  Changed(TAspect::Hint);
  if (auto* w = dynamic_cast<TWinControl*>(this))
    for (TControl* c : w->controls_)
      if (c->parentShowHint_) c->HintSettingChanged();
}

void TControl::SetCursor(TCursor c) {
  cursor_ = c;
  Changed(TAspect::Cursor);
}

void TControl::SetPopupMenu(TPopupMenu* m) {
  if (popupMenu_) RemoveFreeNotification(popupMenu_);
  popupMenu_ = m;
  if (m) FreeNotification(m);
}

void TControl::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && component == popupMenu_) popupMenu_ = nullptr;
}

void SendCancelMode() {
  TControl* c = g_mouseHolder;
  if (!c) return;
  // Cleared before CancelMode runs, so a nested SendCancelMode finds no holder and returns.
  // CancelMode may release the capture itself, hence the check after it.
  g_mouseHolder = nullptr;
  c->CancelMode();
  if (c->MouseCapture()) c->SetMouseCapture(false);
}

void TControl::SetMouseCapture(bool v) {
  if (v == capture_) return;
  if (v && g_mouseHolder && g_mouseHolder != this) SendCancelMode();
  capture_ = v;
  if (v) g_mouseHolder = this;
  else if (g_mouseHolder == this) g_mouseHolder = nullptr;
  Changed(TAspect::Capture);
}

void TControl::Invalidate() {
  if (handle_ && !Destroying()) handle_->Invalidate();
}

void TControl::Update() {
  if (handle_ && !Destroying()) handle_->PaintNow();
}

void TControl::BringToFront() {
  if (!parent_) return;
  auto& list = parent_->controls_;
  // The last entry is the front and the first the back. The find cannot miss, since InsertControl
  // and RemoveControl change parent_ and controls_ together.
  list.erase(std::find(list.begin(), list.end(), this));
  list.push_back(this);
  Changed(TAspect::ZOrder);
}

void TControl::SendToBack() {
  if (!parent_) return;
  auto& list = parent_->controls_;
  list.erase(std::find(list.begin(), list.end(), this));
  list.insert(list.begin(), this);
  Changed(TAspect::ZOrder);
}

void TControl::Click() {
  if (OnClick && enabled_) OnClick(this);
}

void TControl::DblClick() {
  if (OnDblClick) OnDblClick(this);
}

void TControl::MouseDown(TMouseButton button, unsigned shift, int x, int y) {
  if (button == TMouseButton::mbLeft && !capture_) {
    // A holder left over from a press whose release never came is replaced, but one with real
    // capture keeps the mouse.
    if (g_mouseHolder && g_mouseHolder != this && !g_mouseHolder->MouseCapture()) g_mouseHolder = nullptr;
    if (!g_mouseHolder) g_mouseHolder = this;
  }
  if (OnMouseDown) OnMouseDown(this, button, shift, x, y);
}

void TControl::MouseMove(unsigned shift, int x, int y) {
  if (OnMouseMove) OnMouseMove(this, shift, x, y);
}

void TControl::MouseUp(TMouseButton button, unsigned shift, int x, int y) {
  if (button == TMouseButton::mbLeft && g_mouseHolder == this && !capture_) g_mouseHolder = nullptr;
  if (OnMouseUp) OnMouseUp(this, button, shift, x, y);
  if (button == TMouseButton::mbRight && popupMenu_ && popupMenu_->AutoPopup) {
    TPoint p = ClientToScreen({x, y});
    popupMenu_->PopupComponent = this;
    popupMenu_->Popup(p.x, p.y);
  }
}

void TControl::MouseEnter() {
  if (!hint_.empty()) Application->SetHint(GetLongHint(hint_));
  if (OnMouseEnter) OnMouseEnter(this);
}

void TControl::MouseLeave() {
  if (!hint_.empty()) Application->SetHint("");
  if (OnMouseLeave) OnMouseLeave(this);
}

void TControl::HandleNeeded() {
  // Without a widget set or a parent widget the control stays a plain object, and a later
  // HandleNeeded on the parent reaches it.
  if (handle_ || Destroying() || !WidgetSet()) return;
  if (parent_ && !parent_->HandleAllocated()) return;
  handle_ = WidgetSet()->CreateHandle(this);
}

void TControl::DestroyHandle() {
  // Children's widgets go before the parent's.
  if (auto* w = dynamic_cast<TWinControl*>(this))
    for (TControl* c : w->controls_) c->DestroyHandle();
  handle_.reset();
}

void TControl::BeforeDestruction() {
  // The object is still whole here, so the cast to TWinControl in DestroyHandle works and the
  // children's widgets go too; from ~TControl the same cast gives null.
  DestroyHandle();
  TComponent::BeforeDestruction();
}

// ---- TWinControl ----------------------------------------------------------------------------

TWinControl::TWinControl(TComponent* owner) : TControl(owner) {}

TWinControl::~TWinControl() {
  // The bit stops RemoveControl from realigning as children leave; each child's ~TControl takes it
  // off controls_, which ends the loop.
  SetState(csDestroying);
  // Children still here (owned elsewhere) go with their parent, first their widgets.
  while (!controls_.empty()) controls_.back()->Free();
}

void TWinControl::InsertControl(TControl* c) {
  controls_.push_back(c);
  c->parent_ = this;
  if (c->align_ != TAlign::alNone) Realign();
}

void TWinControl::RemoveControl(TControl* c) {
  auto it = std::find(controls_.begin(), controls_.end(), c);
  if (it == controls_.end()) return;
  controls_.erase(it);
  c->parent_ = nullptr;
  if (!Destroying() && c->align_ != TAlign::alNone) Realign();
}

void TWinControl::SetBorderWidth(int w) {
  borderWidth_ = std::max(0, w);
  Realign();
  Invalidate();
}

void TWinControl::SetWindowStyle(unsigned style) {
  if (style == windowStyle_) return;
  windowStyle_ = style;
  Changed(TAspect::Style);
  Invalidate();
}

void TWinControl::SetExStyle(unsigned style) {
  if (style == exStyle_) return;
  exStyle_ = style;
  Changed(TAspect::Style);
  Invalidate();
}

TRect TWinControl::AlignRect() const {
  // Child positions count from the client corner, hence the final shift. A client area from 2 to
  // 102 with border 3 and inset 1 gives 6 to 98, shifted to 4 to 96.
  TRect c = ClientRect();
  TRect in = AlignInsets();
  return Rect(c.left + borderWidth_ + in.left, c.top + borderWidth_ + in.top, c.right - borderWidth_ - in.right,
              c.bottom - borderWidth_ - in.bottom)
      .Offset(-c.left, -c.top);
}

void TWinControl::EnableAlign() {
  // Calls nest: after two DisableAlign calls only the second EnableAlign realigns, and a surplus
  // call does nothing.
  if (alignDisabled_ > 0 && --alignDisabled_ == 0) Realign();
}

void TWinControl::Realign() {
  if (alignDisabled_ > 0 || aligning_ || Destroying()) return;
  std::vector<TAlignItem> items;
  items.reserve(controls_.size());
  for (TControl* c : controls_) items.push_back({c->align_, c->BoundsRect(), c->visible_});
  // Positions are computed from one snapshot before any control moves. The result is read by
  // index, so it must hold one rectangle per control, in the order of controls_.
  std::vector<TRect> placed = AlignControls(AlignRect(), items);
  aligning_ = true;
  for (size_t i = 0; i < controls_.size(); ++i) {
    const TRect& r = placed[i];
    controls_[i]->SetBounds(r.left, r.top, r.Width(), r.Height());
  }
  aligning_ = false;
}

void TWinControl::SetBounds(int left, int top, int width, int height) {
  TControl::SetBounds(left, top, width, height);
}

void TWinControl::Resize() {
  // Children are placed first, so an OnResize handler sees them in their new positions.
  Realign();
  TControl::Resize();
}

void TWinControl::ParentFontChanged() {
  for (TControl* c : controls_)
    if (c->parentFont_) c->TakeParentFont(font_);
}

void TWinControl::ParentColorChanged() {
  for (TControl* c : controls_)
    if (c->parentColor_) {
      // Written directly because SetColor would clear parentColor_. The recursion stops at
      // children with a colour of their own.
      c->color_ = Color();
      c->Changed(TAspect::Color);
      c->ParentColorChanged();
    }
}

bool TWinControl::CanFocus() const {
  for (const TControl* c = this; c; c = c->Parent())
    if (!c->Visible() || !c->Enabled()) return false;
  return true;
}

bool TWinControl::Focused() const { return handle_ && handle_->Focused(); }

void TWinControl::SetFocus() {
  if (!CanFocus()) throw EFormError("Cannot focus a disabled or invisible window");
  if (TForm* f = ParentForm()) f->SetActiveControl(this);
  if (handle_) handle_->SetFocus();
}

void TWinControl::DoEnter() {
  if (OnEnter && !Destroying()) OnEnter(this);
}

void TWinControl::DoExit() {
  if (OnExit && !Destroying()) OnExit(this);
}

bool TWinControl::KeyDown(int& key, unsigned shift) {
  if (OnKeyDown) OnKeyDown(this, key, shift);
  return key == 0;
}

void TWinControl::KeyUp(int& key, unsigned shift) {
  if (OnKeyUp) OnKeyUp(this, key, shift);
}

void TWinControl::KeyPress(char& key) {
  if (OnKeyPress) OnKeyPress(this, key);
}

void TWinControl::HandleNeeded() {
  // An existing widget does not end the work, since children may still lack theirs. The parent's
  // widget comes first because a child's HandleNeeded gives up without it.
  if (!handle_) TControl::HandleNeeded();
  if (!handle_) return;
  for (TControl* c : controls_) c->HandleNeeded();
  Changed(TAspect::Focus);  // the children's tab order
}

// ---- TPaintBox ------------------------------------------------------------------------------

TPaintBox::TPaintBox(TComponent* owner) : TGraphicControl(owner) { SetBounds(0, 0, 105, 105); }

void TPaintBox::Paint(TCanvas& canvas) {
  // Without a handler nothing is drawn, and the parent shows through because Transparent says yes.
  if (OnPaint) OnPaint(this, canvas);
}

}  // namespace platform::forms
