/*
 * Drives toolbar buttons from mouse input to painting. MouseMove makes one button the hot one and
 * starts a shared polling timer; MouseDown records the press, MouseUp toggles a grouped button and
 * calls Click, and Click runs the click event or opens the menu through the shared menu list.
 * These steps change state_ and the flags beside it, from which Paint derives the look. The timer,
 * the hot-button pointer and the stay-down pattern are shared between buttons, and the last button
 * destroyed releases them. Separators paint a line and hand mouse input on to their toolbar.
 */
#include "ui/controls/tb97_button.h"

#include <algorithm>

#include "platform/forms/screen.h"
#include "platform/forms/winhooks.h"

namespace ui {

using namespace platform::forms;

// ---- TDropdownList ----------------------------------------------------------------------

TDropdownList::TDropdownList() : TComponent(nullptr) {}
// Withdraws the requests made in AddMenu, so that a menu deleted later does not notify a list that
// is gone.
TDropdownList::~TDropdownList() {
  for (TPopupMenu* m : menus_) RemoveFreeNotification(m);
}

TDropdownList& TDropdownList::Instance() {
  static TDropdownList* list = new TDropdownList;  // lives to the end of the program
  return *list;
}

// Null and menus already listed are ignored, so several buttons can share one menu and it still
// appears once.
void TDropdownList::AddMenu(TPopupMenu* menu) {
  if (!menu || std::find(menus_.begin(), menus_.end(), menu) != menus_.end()) return;
  menus_.push_back(menu);
  FreeNotification(menu);
}

// OnPopup runs before the menu is shown, so its handler can still change the items; it runs with a
// replaced Tracker too.
void TDropdownList::Track(TPopupMenu* menu, const TDropdownPlace& place) {
  if (menu->OnPopup) menu->OnPopup(menu);
  if (Tracker)
    Tracker(menu, place);
  else
    TrackDropdownMenu(menu, place.x, place.y, place.rightAligned, place.button);
}

void TDropdownList::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // Only addresses are compared; the component is on its way out and is not looked into.
  if (operation == TOperation::opRemove)
    std::erase_if(menus_, [component](TPopupMenu* m) { return static_cast<TComponent*>(m) == component; });
}

// ---- TToolbarButton97 -------------------------------------------------------------------

namespace {

// Width of the arrow part of a combo button. Resizing, hit testing and painting all use it, so the
// drawn part and the part that reacts stay the same.
constexpr int kArrowPart = 11;
int g_liveButtons = 0;
// Counts buttons for the application's activation listener: the first button adds it, the last
// removes it. g_liveButtons does the same for the pattern and the timer.
int g_hookedButtons = 0;
int g_activeListener = 0;
// The one button that is hot, or null. It is set in MouseMove together with starting the hover
// timer, and cleared in DoMouseLeave and the destructor together with stopping it.
TToolbarButton97* g_buttonUnderMouse = nullptr;
TTimer* g_hoverTimer = nullptr;
std::unique_ptr<TBitmap> g_downPattern;

// The 8 x 8 pattern of a stay-down button: face, with the pixels whose x and y have the same
// parity in the highlight colour.
const TBitmap& DownPattern() {
  if (!g_downPattern) {
    g_downPattern = std::make_unique<TBitmap>(8, 8, ColorToRGB(clBtnFace));
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        if ((x & 1) == (y & 1)) g_downPattern->SetPixel(x, y, ColorToRGB(clBtnHighlight));
  }
  return *g_downPattern;
}

}  // namespace

// Callbacks for the shared timer and the activation listener; a friend of the button, because they
// call its private methods.
struct ButtonHooks {
  // Polls the real cursor position, so a button loses its hot look even when no mouse message
  // tells it that the cursor has gone.
  static void HoverTick() {
    if (g_buttonUnderMouse && !g_buttonUnderMouse->CursorOver()) g_buttonUnderMouse->DoMouseLeave();
  }
  // When the program loses activation the hot button drops its border, unless it is set to keep
  // it.
  static void ApplicationActive(bool active) {
    if (!active && g_buttonUnderMouse && !g_buttonUnderMouse->ShowBorderWhenInactive)
      g_buttonUnderMouse->DoMouseLeave();
  }
};

TTimer* TToolbarButton97::HoverTimer() { return g_hoverTimer; }
TToolbarButton97* TToolbarButton97::ButtonUnderMouse() { return g_buttonUnderMouse; }

TToolbarButton97::TToolbarButton97(TComponent* owner) : TGraphicControl(owner) {
  SetBounds(0, 0, 23, 22);
  ++g_liveButtons;
  if (g_hookedButtons++ == 0) g_activeListener = Application->AddActiveListener(ButtonHooks::ApplicationActive);
  if (!g_hoverTimer) {
    g_hoverTimer = new TTimer(nullptr);
    g_hoverTimer->SetEnabled(false);
    g_hoverTimer->SetInterval(125);
    g_hoverTimer->OnTimer = [](TObject*) { ButtonHooks::HoverTick(); };
  }
}

TToolbarButton97::~TToolbarButton97() {
  // The shared pointer must not outlive the button: the next timer tick or mouse move would call
  // through it.
  if (g_buttonUnderMouse == this) {
    g_buttonUnderMouse = nullptr;
    g_hoverTimer->SetEnabled(false);
  }
  if (--g_hookedButtons == 0) Application->RemoveActiveListener(g_activeListener);
  if (--g_liveButtons == 0) {
    g_downPattern.reset();
    delete g_hoverTimer;
    // Null makes the constructor build a new timer if buttons are created again later.
    g_hoverTimer = nullptr;
  }
}

void TToolbarButton97::SetState(TButtonState97 s) {
  if (s == state_) return;
  state_ = s;
  Changed();
}

void TToolbarButton97::SetAllowAllUp(bool v) {
  allowAllUp_ = v;
  NotifyGroup();
}

void TToolbarButton97::SetGroupIndex(int v) {
  groupIndex_ = v;
  NotifyGroup();
}

void TToolbarButton97::SetDown(bool v) {
  // A button outside a group cannot stay down. Within a group, a down button cannot be raised here
  // unless allowAllUp_ is set; it goes up when another one goes down.
  if (groupIndex_ == 0) v = false;
  if (v == down_ || (down_ && !allowAllUp_)) return;
  down_ = v;
  // A disabled button keeps bsDisabled and changes only down_; SetEnabled later derives the state
  // from it.
  if (Enabled()) state_ = v ? TButtonState97::bsExclusive : TButtonState97::bsUp;
  Changed();
  if (v) NotifyGroup();
}

// Tells the buttons on the same parent about this one. Group 0 means no group, and buttons on
// another parent are not reached even with an equal index.
void TToolbarButton97::NotifyGroup() {
  if (groupIndex_ == 0 || !Parent()) return;
  for (TControl* c : Parent()->Controls())
    if (auto* b = dynamic_cast<TToolbarButton97*>(c)) b->GroupNotice(groupIndex_, this);
}

// Keeps at most one button of the group down and copies the sender's allowAllUp_, so the group
// shares that setting. down_ is cleared directly because SetDown would refuse to raise the button
// while allowAllUp_ is false.
void TToolbarButton97::GroupNotice(int groupIndex, TToolbarButton97* sender) {
  if (sender == this || groupIndex != groupIndex_) return;
  if (sender->down_ && down_) {
    down_ = false;
    if (Enabled()) state_ = TButtonState97::bsUp;
    Changed();
  }
  allowAllUp_ = sender->allowAllUp_;
}

void TToolbarButton97::SetDisplayMode(TButtonDisplayMode v) {
  if (v != displayMode_) displayMode_ = v, Changed();
}

void TToolbarButton97::SetDropdownMenu(TPopupMenu* m) {
  if (m == dropdownMenu_) return;
  if (dropdownMenu_) RemoveFreeNotification(dropdownMenu_);
  dropdownMenu_ = m;
  if (m) {
    FreeNotification(m);
    TDropdownList::Instance().AddMenu(m);
  }
  if (dropdownArrow_) Changed();
}

void TToolbarButton97::SetDropdownArrow(bool v) {
  if (v != dropdownArrow_) dropdownArrow_ = v, Changed();
}

void TToolbarButton97::SetDropdownCombo(bool v) {
  if (v == dropdownCombo_) return;
  dropdownCombo_ = v;
  // The width grows or shrinks by the arrow part, so the main part keeps its size: 23 becomes 34
  // and goes back to 23. Widths below 12 would shrink to 0 or less and become 1 instead. While the
  // form is loading, the width is left alone.
  if (!(ComponentState() & csLoading)) SetWidth(v ? Width() + kArrowPart : (Width() < 12 ? 1 : Width() - kArrowPart));
  Changed();
}

void TToolbarButton97::SetFlat(bool v) { flat_ = v, Changed(); }
void TToolbarButton97::SetOpaque(bool v) { opaque_ = v, Changed(); }
void TToolbarButton97::SetNoBorder(bool v) { noBorder_ = v, Changed(); }

void TToolbarButton97::SetGlyph(const TBitmap& b) {
  glyph_.SetPicture(b);
  glyph_.SetNumGlyphs(NumGlyphsOfPicture(b.Width(), b.Height(), glyph_.NumGlyphs()));
  Changed();
}

void TToolbarButton97::SetGlyphMask(const TBitmap& b) {
  glyph_.SetMask(b);
  Changed();
}

void TToolbarButton97::SetNumGlyphs(int n) {
  const int before = glyph_.NumGlyphs();
  glyph_.SetNumGlyphs(n);
  // Compares the count the glyph reports, not n, so a call that leaves the count as it was causes
  // no repaint.
  if (glyph_.NumGlyphs() != before) Changed();
}

void TToolbarButton97::SetOldDisabledStyle(bool v) {
  glyph_.SetOldDisabledStyle(v);
  Changed();
}

void TToolbarButton97::SetLayout(TButtonLayout v) {
  if (v != layout_) layout_ = v, Changed();
}
void TToolbarButton97::SetMargin(int v) {
  // -1 is the lowest value taken and stands for no fixed margin; anything smaller is ignored.
  if (v >= -1 && v != margin_) margin_ = v, Changed();
}
void TToolbarButton97::SetSpacing(int v) {
  if (v != spacing_) spacing_ = v, Changed();
}
void TToolbarButton97::SetWordWrap(bool v) {
  if (v != wordWrap_) wordWrap_ = v, Changed();
}

void TToolbarButton97::SetEnabled(bool v) {
  TGraphicControl::SetEnabled(v);
  if (!v) {
    // Disabling also drops a press in progress, so the later release does not click.
    mouseIsDown_ = false;
    state_ = TButtonState97::bsDisabled;
  } else if (state_ == TButtonState97::bsDisabled) {
    state_ = down_ ? TButtonState97::bsExclusive : TButtonState97::bsUp;
  }
  glyph_.Image(state_);
  Changed();
}

void TToolbarButton97::Notification(TComponent* component, TOperation operation) {
  TGraphicControl::Notification(component, operation);
  if (operation == TOperation::opRemove && component == dropdownMenu_) {
    // The menu is being deleted; without this, the next press would open it through a dangling
    // pointer.
    dropdownMenu_ = nullptr;
    Changed();
  }
}

// ---- mouse ----

bool TToolbarButton97::Inside(int x, int y) const {
  // The arrow part does not count as inside: a combo button 34 wide with a menu accepts x from 0
  // to 22.
  const int w = Width() - (dropdownCombo_ && dropdownMenu_ ? kArrowPart : 0);
  return x >= 0 && x < w && y >= 0 && y < Height();
}

// Unlike Inside, this covers the arrow part too and asks for the current cursor position instead
// of using event coordinates. A button that is not showing counts as left.
bool TToolbarButton97::CursorOver() const {
  if (!Showing()) return false;
  const TPoint p = ScreenToClient(GetCursorPos());
  return p.x >= 0 && p.x < Width() && p.y >= 0 && p.y < Height();
}

void TToolbarButton97::DoMouseEnter() {
  if (!Enabled() || mouseInControl_) return;
  mouseInControl_ = true;
  // Only an up button turns hot; a pressed or stay-down one keeps its state and just gets
  // mouseInControl_.
  if (state_ == TButtonState97::bsUp) state_ = TButtonState97::bsHot;
  Changed();
  if (OnMouseEnter) OnMouseEnter(this);
}

void TToolbarButton97::DoMouseLeave() {
  // A held button does not count as left, so dragging off it keeps the press; callers that end a
  // press clear mouseIsDown_ first. During Click, inClick_ keeps the pressed look while the cursor
  // is away, for example over the open menu.
  if (!Enabled() || !mouseInControl_ || mouseIsDown_) return;
  if (state_ == TButtonState97::bsHot || (state_ == TButtonState97::bsDown && !inClick_))
    state_ = TButtonState97::bsUp;
  mouseInControl_ = false;
  Changed();
  if (g_buttonUnderMouse == this) {
    g_buttonUnderMouse = nullptr;
    g_hoverTimer->SetEnabled(false);
  }
  if (OnMouseExit) OnMouseExit(this);
}

// Only the hint is handled here; the hot state starts in MouseMove, which also checks whether the
// program is active.
void TToolbarButton97::MouseEnter() {
  if (!Hint().empty()) Application->SetHint(GetLongHint(Hint()));
}

void TToolbarButton97::MouseLeave() {
  if (!Hint().empty()) Application->SetHint("");
  DoMouseLeave();
}

void TToolbarButton97::MouseMove(unsigned shift, int x, int y) {
  if (g_buttonUnderMouse != this) {
    // The previous hot button is left first, since the pointer can hold only one.
    if (g_buttonUnderMouse) g_buttonUnderMouse->DoMouseLeave();
    if (ShowBorderWhenInactive || Application->Active()) {
      g_buttonUnderMouse = this;
      g_hoverTimer->SetEnabled(true);
      DoMouseEnter();
    }
  }
  if (mouseIsDown_) {
    // While held, the button follows the cursor: it looks up outside and pressed inside, and
    // coming back restarts a repeat timer that RepeatTick had stopped. A stay-down button looks
    // down throughout.
    lastInside_ = Inside(x, y);
    if (lastInside_ && repeatTimer_ && Repeating && !repeatTimer_->Enabled()) repeatTimer_->SetEnabled(true);
    SetState(down_ ? TButtonState97::bsExclusive : lastInside_ ? TButtonState97::bsDown : TButtonState97::bsUp);
  }
  TGraphicControl::MouseMove(shift, x, y);
}

void TToolbarButton97::MouseDown(TMouseButton button, unsigned shift, int x, int y) {
  if (!Enabled()) {
    TGraphicControl::MouseDown(button, shift, x, y);
    return;
  }
  if (button != TMouseButton::mbLeft) {
    DoMouseEnter();
    TGraphicControl::MouseDown(button, shift, x, y);
    return;
  }
  DoMouseEnter();
  // Without a combo, a press anywhere opens the menu; with one, only the last 11 pixels do, so x
  // of 23 or more at width 34. Click and Paint read this flag, so it is set before both.
  pressOnArrow_ = dropdownMenu_ && (!dropdownCombo_ || x >= Width() - kArrowPart);
  if (state_ == TButtonState97::bsUp || state_ == TButtonState97::bsHot) {
    state_ = TButtonState97::bsDown;
    Changed();
  } else if (down_ && allowAllUp_) {
    Changed();
  }
  // A press that opens the menu is not tracked, so its release does nothing further in MouseUp.
  if (!pressOnArrow_) {
    mouseIsDown_ = true;
    lastInside_ = true;
  }
  TGraphicControl::MouseDown(button, shift, x, y);
  if (pressOnArrow_) {
    Click();
  } else if (Repeating) {
    // Calls the inherited click directly, so the button stays in its pressed state between
    // repeats. The first click comes on the press, not on the release.
    TControl::Click();
    // The click may have ended the press (a message box takes the mouse): no repeating then.
    if (Destroying() || !mouseIsDown_) {
      pressOnArrow_ = false;
      return;
    }
    if (!repeatTimer_) {
      repeatTimer_ = new TTimer(this);
      repeatTimer_->OnTimer = [this](TObject*) { RepeatTick(); };
    }
    repeatTimer_->SetInterval(RepeatDelay);
    repeatTimer_->SetEnabled(true);
  }
  pressOnArrow_ = false;
}

void TToolbarButton97::RepeatTick() {
  // The first tick comes after RepeatDelay, later ones after RepeatInterval: with the defaults,
  // clicks fall at about 0, 400, 500 and 600 ms.
  repeatTimer_->SetInterval(RepeatInterval);
  if (Repeating && mouseIsDown_ && lastInside_) {
    TControl::Click();
  } else {
    repeatTimer_->SetEnabled(false);
  }
}

void TToolbarButton97::MouseUp(TMouseButton button, unsigned shift, int x, int y) {
  if (repeatTimer_) repeatTimer_->SetEnabled(false);
  if (button == TMouseButton::mbRight) {
    // Cleared before DoMouseLeave, which does nothing while a press is tracked.
    mouseIsDown_ = false;
    DoMouseLeave();
  }
  TGraphicControl::MouseUp(button, shift, x, y);
  if (button != TMouseButton::mbLeft || !mouseIsDown_) return;
  mouseIsDown_ = false;
  const bool inside = Inside(x, y);
  // The toggle comes before Click, so the click event already sees the new Down value. Released
  // outside, a down button just returns to its stay-down look.
  if (groupIndex_ != 0) {
    if (inside)
      SetDown(!down_);
    else if (down_)
      SetState(TButtonState97::bsExclusive);
  }
  // A repeating button has already clicked while held, so its release adds no further click.
  if (inside && !Repeating) {
    Click();
    return;
  }
  if (state_ == TButtonState97::bsDown) SetState(TButtonState97::bsUp);
  if (inside) {
    DoMouseEnter();
  } else {
    DoMouseLeave();
  }
}

void TToolbarButton97::DblClick() {
  if (down_) TGraphicControl::DblClick();
}

void TToolbarButton97::CancelMode() {
  if (repeatTimer_) repeatTimer_->SetEnabled(false);
  if (mouseIsDown_) {
    // The press must end before DoMouseLeave, which would otherwise return early and leave the
    // button hot.
    mouseIsDown_ = false;
    SetState(down_ ? TButtonState97::bsExclusive : TButtonState97::bsUp);
  }
  DoMouseLeave();
}

bool TToolbarButton97::DialogChar(int key) {
  if (!Enabled() || !Visible() || !IsAccel(key, Caption())) return false;
  Click();
  return true;
}

// Reached from MouseDown for menus, from MouseUp and from the accelerator key. It does not toggle
// a grouped button; MouseUp does that. Called without an arrow press, a combo button runs its
// event rather than its menu.
void TToolbarButton97::Click() {
  if (!Enabled()) return;
  inClick_ = true;
  if (state_ == TButtonState97::bsUp || state_ == TButtonState97::bsHot) SetState(TButtonState97::bsDown);
  if (!dropdownMenu_ || (dropdownCombo_ && !pressOnArrow_)) {
    // The form's modal result is set before the event runs, so a handler can still change it.
    if (TForm* f = ParentForm(); f && ModalResult != mrNone) f->SetModalResult(ModalResult);
    TControl::Click();
  } else {
    // The menu needs the mouse for itself, so capture is given up before it opens.
    SetMouseCapture(false);
    auto* site = dynamic_cast<TToolbarSite*>(Parent());
    const bool vertical = site && site->SiteDockType() == 2, right = vertical && site->SiteOnRightDock();
    // Below the button; on a left dock right of it, on a right dock left of it.
    TDropdownPlace place;
    // For a 23 x 22 button at screen position (100, 50), the menu opens at (100, 72) normally and
    // at (123, 50) on a left dock; on a right dock its top-right corner goes to (100, 50).
    const TPoint at = ClientToScreen(vertical ? TPoint{right ? 0 : Width(), 0} : TPoint{0, Height()});
    place.x = at.x, place.y = at.y;
    place.rightAligned = right;
    const TPoint origin = ClientToScreen({0, 0});
    place.button = Bounds(origin.x, origin.y, Width(), Height());
    dropdownMenu_->PopupComponent = this;
    TDropdownList::Instance().Track(dropdownMenu_, place);
  }
  inClick_ = false;
  if (Destroying()) return;
  // Only the temporary pressed state is undone; a stay-down or disabled state, perhaps set by the
  // handler, remains.
  if (state_ == TButtonState97::bsDown) state_ = TButtonState97::bsUp;
  Changed();
  if (CursorOver()) DoMouseEnter(); else DoMouseLeave();
}

// ---- painting ----

void TToolbarButton97::Paint(TCanvas& canvas) {
  const int w = Width(), h = Height();
  TButtonState97 st = state_;
  if (!Enabled()) st = TButtonState97::bsDisabled;
  const bool down = st == TButtonState97::bsDown || st == TButtonState97::bsExclusive;
  const bool combo = dropdownCombo_ && dropdownMenu_;
  const bool arrowPressed = combo && pressOnArrow_;
  TRect main = Rect(0, 0, combo ? w - kArrowPart : w, h);
  // A flat button's border depends on mouseInControl_, not on bsHot, so it stays while the cursor
  // rests on a button that a click has put back to bsUp.
  const bool border =
      !noBorder_ && (!flat_ || down || (mouseInControl_ && st != TButtonState97::bsDisabled));
  auto edge = [&](TRect r, bool pressed) {
    if (flat_)
      canvas.DrawEdge(r, pressed ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT);
    else
      canvas.DrawEdge(r, pressed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT | BF_SOFT | BF_MIDDLE);
  };
  if (border) {
    // The two parts of a combo button sink separately: an arrow press leaves the main part raised
    // and its content unshifted.
    edge(main, down && !arrowPressed);
    if (combo) edge(Rect(w - kArrowPart, 0, w, h), arrowPressed);
  }
  TRect content = noBorder_ ? main : main.Inflated(flat_ ? -1 : -2, flat_ ? -1 : -2);
  int offset = 0;
  if (down && !arrowPressed) {
    offset = 1;
    // A flat stay-down button loses the pattern while the mouse is over it, which sets it apart
    // from its resting look.
    if (st == TButtonState97::bsExclusive && (!flat_ || !mouseInControl_)) {
      canvas.Brush.Bitmap = &DownPattern();
      canvas.FillRect(content);
      // The brush only points to the shared pattern, so the pointer is taken out again before
      // other fills.
      canvas.Brush.Bitmap = nullptr;
    }
  }

  // Glyph, caption and arrow.
  const bool drawGlyph = displayMode_ != TButtonDisplayMode::dmTextOnly;
  const bool drawText = displayMode_ != TButtonDisplayMode::dmGlyphOnly && !Caption().empty();
  const bool smallArrow = dropdownArrow_ && !dropdownCombo_ && dropdownMenu_;
  TButtonContentInput in;
  in.client = {content.Width(), content.Height()};
  in.glyph = drawGlyph ? glyph_.CellSize() : TSize{};
  in.arrow = smallArrow ? TSize{9, 3} : TSize{};
  in.layout = layout_;
  in.margin = margin_;
  in.spacing = spacing_;
  canvas.Font.Assign(Font());
  canvas.Brush.Style = TBrushStyle::bsClear;
  unsigned flags = DT_CENTER | DT_VCENTER | (wordWrap_ ? DT_WORDBREAK : DT_SINGLELINE);
  if (drawText) {
    const bool side = layout_ == TButtonLayout::blGlyphLeft || layout_ == TButtonLayout::blGlyphRight;
    int avail = in.client.cx - (side ? in.arrow.cx : 0);
    // Wrapped text has to be measured at its final width. With 60 pixels inside, a 16-pixel glyph
    // beside the text, a 9-pixel arrow, spacing 4 and margin -1: 60 - 9 = 51, minus 16 + 4 is 31,
    // minus 2 * 4 leaves 23.
    if (wordWrap_) {
      const int spacing = spacing_ == -1 ? 4 : spacing_;
      if (side && in.glyph.cx > 0) avail -= in.glyph.cx + spacing;
      avail -= 2 * (margin_ != -1 ? margin_ : (spacing_ != -1 ? spacing_ : 4));
    }
    TRect m = Rect(0, 0, std::max(avail, 0), 0);
    canvas.DrawText(Caption(), m, flags | DT_CALCRECT);
    in.text = {m.Width(), m.Height()};
  }
  const TButtonContent c = LayoutButtonContent(in);
  const TPoint o{content.left + offset, content.top + offset};
  if (in.glyph.cx > 0) {
    TButtonState97 imageState = st;
    // The hot picture is the fifth one; with fewer, a hot button shows its up picture.
    if (st == TButtonState97::bsHot && glyph_.NumGlyphs() < 5) imageState = TButtonState97::bsUp;
    if (const TGlyphImage* img = glyph_.Image(imageState)) img->Draw(canvas, o.x + c.glyph.x, o.y + c.glyph.y);
  }
  if (drawText) {
    TRect r = c.text.Offset(o.x, o.y);
    // Disabled text looks engraved: a highlight copy one pixel right and down, then the
    // shadow-coloured text over it.
    if (st == TButtonState97::bsDisabled) {
      TRect r1 = r.Offset(1, 1);
      canvas.Font.SetColor(clBtnHighlight);
      canvas.DrawText(Caption(), r1, flags);
      canvas.Font.SetColor(clBtnShadow);
    }
    canvas.DrawText(Caption(), r, flags);
  }
  const bool enabled = st != TButtonState97::bsDisabled;
  if (smallArrow) DrawDropdownArrow(canvas, o.x + c.arrow.x, o.y + c.arrow.y, enabled, Font().Color());
  if (combo) DrawDropdownArrow(canvas, w - 13, h / 2 - 1, enabled, Font().Color());
  canvas.Brush.Style = TBrushStyle::bsSolid;
}

// ---- TToolbarSep97 ----------------------------------------------------------------------

TToolbarSep97::TToolbarSep97(TComponent* owner) : TGraphicControl(owner) { SetBounds(0, 0, 6, 6); }

// Null without a parent or when the parent is no toolbar; callers check for it.
TToolbarSite* TToolbarSep97::Site() const { return dynamic_cast<TToolbarSite*>(Parent()); }

void TToolbarSep97::SetParent(TWinControl* parent) {
  // A null parent passes, so a separator can be taken off its toolbar.
  if (parent && !dynamic_cast<TToolbarSite*>(parent))
    throw EFormError("TToolbarSep97 can only be placed on a TToolbar97");
  TGraphicControl::SetParent(parent);
}

void TToolbarSep97::SetBlank(bool v) {
  if (v == blank_) return;
  blank_ = v;
  Invalidate();
}

void TToolbarSep97::SetSizeHorz(int v) {
  v = std::max(v, 1);
  if (v == sizeHorz_) return;
  sizeHorz_ = v;
  // The separator does not resize itself; the toolbar lays out its controls again.
  if (auto* s = Site()) s->SiteRelayout();
}

void TToolbarSep97::SetSizeVert(int v) {
  v = std::max(v, 1);
  if (v == sizeVert_) return;
  sizeVert_ = v;
  if (auto* s = Site()) s->SiteRelayout();
}

void TToolbarSep97::Paint(TCanvas& canvas) {
  TToolbarSite* site = Site();
  if (!site || blank_) return;
  const int w = Width(), h = Height();
  auto line = [&canvas](TRect r, TColor c) {
    canvas.Brush.Color = c;
    canvas.FillRect(r);
  };
  // On a left or right dock the line runs across, otherwise down. At the default width of 6, the
  // shadow falls on column 2 and the highlight on column 3.
  if (site->SiteDockType() == 2) {
    line(Rect(0, h / 2 - 1, w, h / 2), clBtnShadow);
    line(Rect(0, h / 2, w, h / 2 + 1), clBtnHighlight);
  } else {
    line(Rect(w / 2 - 1, 0, w / 2, h), clBtnShadow);
    line(Rect(w / 2, 0, w / 2 + 1, h), clBtnHighlight);
  }
}

void TToolbarSep97::MouseDown(TMouseButton button, unsigned shift, int x, int y) {
  // Coordinates become the toolbar's own: x = 2 on a separator whose Left is 50 arrives as 52.
  if (button == TMouseButton::mbLeft && Parent()) Parent()->MouseDown(button, shift, x + Left(), y + Top());
}
void TToolbarSep97::MouseMove(unsigned shift, int x, int y) {
  if (Parent()) Parent()->MouseMove(shift, x + Left(), y + Top());
}
void TToolbarSep97::MouseUp(TMouseButton button, unsigned shift, int x, int y) {
  if (Parent()) Parent()->MouseUp(button, shift, x + Left(), y + Top());
}

}  // namespace ui
