/*
 * Paints a set of simple controls and handles the mouse for those that react to it. The setters
 * defined here bring a value into range, store it and call Invalidate, and Paint later draws from
 * the stored fields. Mouse handlers translate coordinates into calls to the same setters, so
 * dragging and program code obey the same limits. TTimer draws nothing: it starts and stops a
 * timer in the widget set, which calls back into Timer.
 */
#include "platform/forms/extctrls.h"

#include <algorithm>

#include "platform/forms/application.h"
#include "platform/forms/paint_util.h"

namespace platform::forms {

namespace {
// Light falls from the upper left, so a lowered edge is dark on top and a raised one is light. Any
// cut other than bvLowered gets the raised colours, which is why callers rule out bvNone first.
void BevelColors(TBevelCut cut, TColor& top, TColor& bottom) {
  top = cut == TBevelCut::bvLowered ? clBtnShadow : clBtnHighlight;
  bottom = cut == TBevelCut::bvLowered ? clBtnHighlight : clBtnShadow;
}
}  // namespace

// ---- TPanel ---------------------------------------------------------------------------------

TPanel::TPanel(TComponent* owner) : TCustomControl(owner) { SetBounds(0, 0, 185, 41); }

// Border and bevel thickness on each side, which must agree with what Paint draws. A 3-D single
// border with both bevels at width 1 gives 2 + 1 + 1 = 4; the default panel has only its outer
// bevel and gives 1.
TRect TPanel::AlignInsets() const {
  int inset = borderStyle_ == TBorderStyle::bsSingle ? (Ctl3D ? 2 : 1) : 0;
  if (bevelOuter_ != TBevelCut::bvNone) inset += bevelWidth_;
  if (bevelInner_ != TBevelCut::bvNone) inset += bevelWidth_;
  return Rect(inset, inset, inset, inset);
}

// Works from the outside in: border, outer bevel, a band of BorderWidth in the panel's own colour,
// inner bevel, then the fill and the caption. The rectangle r carries what is left from one step
// to the next, so the order decides the layout.
void TPanel::Paint(TCanvas& canvas) {
  TRect r = Rect(0, 0, Width(), Height());
  if (borderStyle_ == TBorderStyle::bsSingle) {
    if (Ctl3D) {
      r = canvas.DrawEdge(r, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
    } else {
      canvas.Brush.Color = clWindowFrame;
      canvas.FrameRect(r);
      // FrameRect leaves r as it was, so the one-pixel line is taken off by hand; the 3-D branch
      // gets the reduced rectangle back through BF_ADJUST.
      r = r.Inflated(-1, -1);
    }
  }
  TColor top, bottom;
  if (bevelOuter_ != TBevelCut::bvNone) {
    BevelColors(bevelOuter_, top, bottom);
    canvas.Frame3D(r, top, bottom, bevelWidth_);
  }
  canvas.Frame3D(r, Color(), Color(), BorderWidth());
  if (bevelInner_ != TBevelCut::bvNone) {
    BevelColors(bevelInner_, top, bottom);
    canvas.Frame3D(r, top, bottom, bevelWidth_);
  }
  canvas.Brush.Color = Color();
  canvas.FillRect(r);
  if (!Caption().empty()) {
    canvas.Font.Assign(Font());
    canvas.Brush.Style = TBrushStyle::bsClear;
    unsigned align = alignment_ == TAlignment::taCenter ? DT_CENTER
                     : alignment_ == TAlignment::taRightJustify ? DT_RIGHT : DT_LEFT;
    canvas.DrawText(Caption(), r, DT_EXPANDTABS | DT_VCENTER | DT_SINGLELINE | align);
  }
}

// ---- TBevel ---------------------------------------------------------------------------------

TBevel::TBevel(TComponent* owner) : TGraphicControl(owner) { SetBounds(0, 0, 50, 50); }

// c1 is the upper or left colour and c2 the lower or right one. The line shapes put the two side
// by side to look engraved or embossed, and bsSpacer takes up room without drawing.
void TBevel::Paint(TCanvas& canvas) {
  TColor c1 = Style == TBevelStyle::bsLowered ? clBtnShadow : clBtnHighlight;
  TColor c2 = Style == TBevelStyle::bsLowered ? clBtnHighlight : clBtnShadow;
  int w = Width(), h = Height();
  auto line = [&](TColor c, int x0, int y0, int x1, int y1) {
    canvas.Pen.Color = c;
    canvas.MoveTo(x0, y0);
    canvas.LineTo(x1, y1);
  };
  TRect r;
  switch (Shape) {
    case TBevelShape::bsBox:
      r = Rect(0, 0, w, h);
      canvas.Frame3D(r, c1, c2, 1);
      break;
    case TBevelShape::bsFrame:
      // Two outlines one pixel apart form the etched frame. With w = 50 the c2 outline spans 1 to
      // 49 and the c1 outline 0 to 48; c1 is drawn second so that it wins where they cross.
      r = Rect(1, 1, w, h);
      canvas.Frame3D(r, c2, c2, 1);
      r = Rect(0, 0, w - 1, h - 1);
      canvas.Frame3D(r, c1, c1, 1);
      break;
    case TBevelShape::bsTopLine: line(c1, 0, 0, w, 0); line(c2, 0, 1, w, 1); break;
    case TBevelShape::bsBottomLine: line(c1, 0, h - 2, w, h - 2); line(c2, 0, h - 1, w, h - 1); break;
    case TBevelShape::bsLeftLine: line(c1, 0, 0, 0, h); line(c2, 1, 0, 1, h); break;
    case TBevelShape::bsRightLine: line(c1, w - 2, 0, w - 2, h); line(c2, w - 1, 0, w - 1, h); break;
    case TBevelShape::bsSpacer: break;
  }
}

// ---- TImage, TShape -------------------------------------------------------------------------

TImage::TImage(TComponent* owner) : TGraphicControl(owner) { SetBounds(0, 0, 105, 105); }

// Stretch takes precedence: it fills the client area and ignores Center and the control's
// transparency setting.
void TImage::Paint(TCanvas& canvas) {
  if (Picture.Empty()) return;
  if (Stretch) {
    canvas.StretchDraw(ClientRect(), Picture);
    return;
  }
  // A centred picture larger than the control gets a negative offset, so its middle shows: width
  // 105 with a picture of 205 gives x = -50.
  int x = Center ? (Width() - Picture.Width()) / 2 : 0;
  int y = Center ? (Height() - Picture.Height()) / 2 : 0;
  // The control's transparency is merged with the picture's own in a copy, so painting never
  // alters Picture.
  TBitmap copy = Picture;
  copy.Transparent = transparent_ || Picture.Transparent;
  canvas.Draw(x, y, copy);
}

TShape::TShape(TComponent* owner) : TGraphicControl(owner) { SetBounds(0, 0, 65, 65); }

void TShape::Paint(TCanvas& canvas) {
  canvas.Pen = Pen;
  canvas.Brush = Brush;
  int w = Width(), h = Height(), x = 0, y = 0;
  // The equal-sided shapes use the shorter side and are centred in the rest: a 65 by 41 control
  // gives s = 41, x = 12, y = 0.
  if (Shape == TShapeType::stSquare || Shape == TShapeType::stCircle || Shape == TShapeType::stRoundSquare) {
    int s = std::min(w, h);
    x = (w - s) / 2;
    y = (h - s) / 2;
    w = h = s;
  }
  if (Shape == TShapeType::stEllipse || Shape == TShapeType::stCircle) canvas.Ellipse(x, y, x + w, y + h);
  else canvas.Rectangle(x, y, x + w, y + h);
}

// ---- TTimer ---------------------------------------------------------------------------------

TTimer::TTimer(TComponent* owner) : TComponent(owner) {}

// Stops a started timer so that the widget set does not call Timer on a destroyed object.
TTimer::~TTimer() {
  if (running_ && WidgetSet()) WidgetSet()->StopTimer(this);
}

void TTimer::SetEnabled(bool v) {
  enabled_ = v;
  Update();
}

void TTimer::SetInterval(unsigned ms) {
  interval_ = ms;
  Update();
}

// Brings the widget set's timer in line with the fields. running_ records that StartTimer was
// called, while enabled_ is only the wish. A running timer is stopped before it is started again,
// so a new interval takes effect; without a widget set the fields just keep their values.
void TTimer::Update() {
  if (!WidgetSet()) return;
  if (running_) WidgetSet()->StopTimer(this);
  running_ = enabled_ && interval_ > 0 && !Destroying();
  if (running_) WidgetSet()->StartTimer(this);
}

// The running_ test drops a tick that arrives after the timer was stopped.
void TTimer::Timer() {
  if (running_ && OnTimer && !Destroying()) Application->Dispatch([&] { OnTimer(this); });
}

// ---- TScrollBox -----------------------------------------------------------------------------

TScrollBox::TScrollBox(TComponent* owner) : TCustomControl(owner) { SetBounds(0, 0, 185, 41); }

// The 4 is the two-pixel sunken edge on both sides, so 185 by 41 without a bar leaves 181 by 37.
// HasHorzBar measures Width() itself because asking for the client area would lead back here.
TRect TScrollBox::ClientRect() const {
  return Rect(0, 0, std::max(0, Width() - 4), std::max(0, Height() - 4 - (HasHorzBar() ? kScrollBarSize : 0)));
}

void TScrollBox::SetHorzRange(int r) {
  horzRange_ = std::max(0, r);
  // Applies the position again, since a smaller range lowers its limit. With a client width of
  // 181, a range cut from 400 to 300 moves the limit from 219 to 119.
  SetHorzPosition(horzPos_);
  Invalidate();
}

void TScrollBox::SetHorzPosition(int p) {
  // The inner max keeps the upper limit at 0 when the content is narrower than the box, as
  // std::clamp needs ordered limits.
  p = std::clamp(p, 0, std::max(0, horzRange_ - ClientWidth()));
  if (p == horzPos_) return;
  horzPos_ = p;
  Changed(TAspect::Value);  // the widget set moves the children by the position
  Invalidate();
}

void TScrollBox::Paint(TCanvas& canvas) {
  canvas.DrawEdge(Rect(0, 0, Width(), Height()), EDGE_SUNKEN, BF_RECT);
  if (HasHorzBar())
    DrawScrollBar(canvas, Rect(2, Height() - 2 - kScrollBarSize, Width() - 2, Height() - 2), false, horzPos_,
                  horzRange_, ClientWidth());
}

void TScrollBox::MouseDown(TMouseButton button, unsigned shift, int x, int y) {
  // The same rectangle as in Paint; the two must change together or presses will miss the drawn
  // bar.
  TRect bar = Rect(2, Height() - 2 - kScrollBarSize, Width() - 2, Height() - 2);
  if (HasHorzBar() && bar.Contains({x, y})) {
    int hit = ScrollBarHit(bar, false, horzPos_, horzRange_, ClientWidth(), {x, y});
    // The sign of the hit gives the direction: 1 moves by 8 pixels, 2 by a whole client width, and
    // other values leave the position alone. SetHorzPosition cuts off a step past either end.
    int step = hit == -1 ? -8 : hit == 1 ? 8 : hit == -2 ? -ClientWidth() : hit == 2 ? ClientWidth() : 0;
    SetHorzPosition(horzPos_ + step);
    return;
  }
  TControl::MouseDown(button, shift, x, y);
}

// ---- TProgressBar ---------------------------------------------------------------------------

TProgressBar::TProgressBar(TComponent* owner) : TGraphicControl(owner) { SetBounds(0, 0, 150, 16); }

// Both limits are stored before the position is clamped to them. A maximum below the minimum is
// raised to it, so SetRange(10, 5) becomes 10 to 10 and Paint draws no blocks.
void TProgressBar::SetRange(int min, int max) {
  min_ = min;
  max_ = std::max(min, max);
  SetPosition(pos_);
  Invalidate();
}

void TProgressBar::SetPosition(int p) {
  p = std::clamp(p, min_, max_);
  if (p == pos_) return;
  pos_ = p;
  Invalidate();
}

void TProgressBar::Paint(TCanvas& canvas) {
  TRect r = canvas.DrawEdge(Rect(0, 0, Width(), Height()), BDR_SUNKENOUTER, BF_RECT | BF_ADJUST);
  canvas.Brush.Color = clBtnFace;
  canvas.FillRect(r);
  r = r.Inflated(-1, -1);
  // Also keeps the division below from dividing by zero on an empty range.
  if (max_ <= min_ || r.IsEmpty()) return;
  // Blocks of the highlight colour, each two thirds as wide as high, two pixels apart.
  int filled = static_cast<int>(static_cast<int64_t>(r.Width()) * (pos_ - min_) / (max_ - min_));
  // With an inner area of 146 by 12 at 50 of 0 to 100, filled is 73 and block is 8, so blocks
  // start at offsets 0, 10 and so on to 70. The last is drawn whole, past 73, and is cut only at
  // the right edge. The minimum of 2 keeps very low bars advancing.
  int block = std::max(2, r.Height() * 2 / 3);
  canvas.Brush.Color = clHighlight;
  for (int x = r.left; x < r.left + filled; x += block + 2)
    canvas.FillRect(Rect(x, r.top, std::min(x + block, r.right), r.bottom));
}

// ---- TUpDown --------------------------------------------------------------------------------

TUpDown::TUpDown(TComponent* owner) : TCustomControl(owner) { SetBounds(0, 0, 16, 24); }

// Has no early return for an unchanged value, so the Associate's text is rewritten on each call.
// Min must not exceed Max, as std::clamp requires.
void TUpDown::SetPosition(int p) {
  p = std::clamp(p, Min, Max);
  pos_ = p;
  if (Associate) Associate->SetText(std::to_string(p));
  Invalidate();
}

// OnChanging can veto the step by clearing allow. OnClick follows each permitted step, even one
// that leaves the position at its limit.
void TUpDown::Step(TUDBtnType button) {
  bool allow = true;
  if (OnChanging) OnChanging(this, allow);
  if (!allow) return;
  int p = pos_ + (button == TUDBtnType::btNext ? Increment : -Increment);
  // Wrapping goes to the opposite limit and drops the excess: 98 + 5 with limits 0 to 100 gives 0,
  // not 3. Without Wrap it stays at 100.
  if (p > Max) p = Wrap ? Min : Max;
  if (p < Min) p = Wrap ? Max : Min;
  SetPosition(p);
  if (OnClick) OnClick(this, button);
}

void TUpDown::Paint(TCanvas& canvas) {
  // With an odd height the extra pixel goes to the lower button; MouseDown splits at the same
  // point.
  int half = Height() / 2;
  TRect up = Rect(0, 0, Width(), half), down = Rect(0, half, Width(), Height());
  DrawButtonFace(canvas, up, pressed_ == 1);
  DrawButtonFace(canvas, down, pressed_ == 2);
  // The comparisons count as 0 or 1, moving the arrow one pixel right and down while its button is
  // pressed.
  DrawArrow(canvas, up.Offset(pressed_ == 1, pressed_ == 1), TArrowDir::Up, Enabled());
  DrawArrow(canvas, down.Offset(pressed_ == 2, pressed_ == 2), TArrowDir::Down, Enabled());
}

void TUpDown::MouseDown(TMouseButton button, unsigned shift, int x, int y) {
  if (button == TMouseButton::mbLeft && Enabled()) {
    pressed_ = y < Height() / 2 ? 1 : 2;
    Step(pressed_ == 1 ? TUDBtnType::btNext : TUDBtnType::btPrev);
    Invalidate();
  }
  TControl::MouseDown(button, shift, x, y);
}

void TUpDown::MouseUp(TMouseButton button, unsigned shift, int x, int y) {
  pressed_ = 0;
  Invalidate();
  TControl::MouseUp(button, shift, x, y);
}

// ---- THeaderControl -------------------------------------------------------------------------

THeaderControl::THeaderControl(TComponent* owner) : TCustomControl(owner) {
  SetBounds(0, 0, 200, 17);
  SetAlign(TAlign::alTop);
}

// An index equal to the section count gives the right end of the last section, which MouseDown
// relies on when it asks for i + 1.
int THeaderControl::SectionLeft(int index) const {
  int x = 0;
  for (int i = 0; i < index && i < static_cast<int>(Sections.size()); ++i) x += Sections[i].Width;
  return x;
}

void THeaderControl::ResizeSection(int index, int width) {
  if (index < 0 || index >= static_cast<int>(Sections.size())) return;
  THeaderSection& s = Sections[index];
  // The inner max keeps the limits ordered; if MaxWidth is below MinWidth, MinWidth wins.
  width = std::clamp(width, s.MinWidth, std::max(s.MinWidth, s.MaxWidth));
  // Returning here means a drag held against a limit does not fire OnSectionResize again and
  // again.
  if (width == s.Width) return;
  s.Width = width;
  Invalidate();
  if (OnSectionResize) OnSectionResize(this, s);
}

void THeaderControl::Paint(TCanvas& canvas) {
  canvas.Font.Assign(Font());
  int x = 0;
  for (const THeaderSection& s : Sections) {
    TRect r = Rect(x, 0, x + s.Width, Height());
    canvas.DrawEdge(r, EDGE_RAISED, BF_RECT | BF_SOFT | BF_MIDDLE);
    TRect t = r.Inflated(-6, 0);
    unsigned align = s.Alignment == TAlignment::taCenter ? DT_CENTER
                     : s.Alignment == TAlignment::taRightJustify ? DT_RIGHT : DT_LEFT;
    canvas.Brush.Style = TBrushStyle::bsClear;
    canvas.DrawText(s.Text, t, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX | align);
    canvas.Brush.Style = TBrushStyle::bsSolid;
    x += s.Width;
    if (x >= Width()) break;
  }
  // Covers the space right of the last section with an empty header; its right border lies two
  // pixels outside the control and so stays hidden.
  if (x < Width()) canvas.DrawEdge(Rect(x, 0, Width() + 2, Height()), EDGE_RAISED, BF_RECT | BF_SOFT | BF_MIDDLE);
}

void THeaderControl::MouseDown(TMouseButton button, unsigned shift, int x, int y) {
  if (button == TMouseButton::mbLeft) {
    for (int i = 0; i < static_cast<int>(Sections.size()); ++i) {
      int edge = SectionLeft(i + 1);
      // Edges are tested before clicks, with three pixels of tolerance on both sides. With two
      // sections of 50, a press at 52 drags the first one and a press at 54 clicks the second.
      // Where edges lie close together, the leftmost match is taken.
      if (x >= edge - 3 && x <= edge + 3) {
        dragging_ = i;
        dragStartX_ = x;
        dragStartWidth_ = Sections[i].Width;
        SetMouseCapture(true);
        return;
      }
    }
    for (int i = 0; i < static_cast<int>(Sections.size()); ++i)
      if (x >= SectionLeft(i) && x < SectionLeft(i + 1) && Sections[i].AllowClick && OnSectionClick)
        OnSectionClick(this, Sections[i]);
  }
  TControl::MouseDown(button, shift, x, y);
}

void THeaderControl::MouseMove(unsigned shift, int x, int y) {
  // The width is worked out from the start of the drag, not from the last move, so clamping adds
  // no drift: width 50 pressed at 52 and moved to 72 gives 70.
  if (dragging_ >= 0) ResizeSection(dragging_, dragStartWidth_ + x - dragStartX_);
  TControl::MouseMove(shift, x, y);
}

void THeaderControl::MouseUp(TMouseButton button, unsigned shift, int x, int y) {
  if (dragging_ >= 0) {
    dragging_ = -1;
    SetMouseCapture(false);
  }
  TControl::MouseUp(button, shift, x, y);
}

// ---- TStatusBar -----------------------------------------------------------------------------

TStatusBar::TStatusBar(TComponent* owner) : TCustomControl(owner) {
  SetBounds(0, 0, 200, 19);
  SetAlign(TAlign::alBottom);
}

void TStatusBar::SetPanelText(int index, const std::string& text) {
  if (index < 0 || index >= static_cast<int>(Panels.size()) || Panels[index].Text == text) return;
  Panels[index].Text = text;
  Invalidate();
}

void TStatusBar::Paint(TCanvas& canvas) {
  canvas.Font.Assign(Font());
  canvas.Brush.Style = TBrushStyle::bsClear;
  auto panel = [&](TRect r, const std::string& text, TAlignment a, TBevelCut bevel) {
    if (bevel != TBevelCut::bvNone)
      canvas.DrawEdge(r, bevel == TBevelCut::bvLowered ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT);
    TRect t = r.Inflated(-2, -1);
    unsigned align = a == TAlignment::taCenter ? DT_CENTER : a == TAlignment::taRightJustify ? DT_RIGHT : DT_LEFT;
    canvas.DrawText(text, t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS | align);
  };
  // An empty panel list falls back to the simple text as well.
  if (SimplePanel || Panels.empty()) {
    panel(Rect(0, 2, Width(), Height()), SimpleText, TAlignment::taLeftJustify, TBevelCut::bvLowered);
    return;
  }
  int x = 0;
  for (size_t i = 0; i < Panels.size(); ++i) {
    // The last panel runs to the right edge whatever its Width, and the others are cut there. In a
    // bar of 200, two panels of 50 cover 0 to 50 and 52 to 200.
    int right = i + 1 == Panels.size() ? Width() : std::min(Width(), x + Panels[i].Width);
    panel(Rect(x, 2, right, Height()), Panels[i].Text, Panels[i].Alignment, Panels[i].Bevel);
    x = right + 2;
    if (x >= Width()) break;
  }
}

}  // namespace platform::forms
