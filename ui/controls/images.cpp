/*
 * Implements three picture controls: one that leaves out a colour, one that tiles a bitmap, and a
 * button drawn from glyphs. The tile sends bitmap and setting changes through PictureChanged,
 * which updates its size and opacity before repainting. The button keeps its pictures in hidden
 * child images, and its mouse and focus handlers only move state_, from which Paint picks the
 * glyph.
 */
#include "ui/controls/images.h"

#include <algorithm>

namespace ui {

using namespace platform::forms;

// ---- TTransparentImage ----

TTransparentImage::TTransparentImage(TComponent* owner) : TImage(owner) {}

void TTransparentImage::SetTransparentColor(TColor c) {
  transparentColor_ = c;
  Invalidate();
}

void TTransparentImage::Draw(TCanvas& target, int x, int y) const {
  // A picture smaller than the control draws only what it has.
  int w = std::min(Width(), Picture.Width()), h = std::min(Height(), Picture.Height());
  if (w <= 0 || h <= 0) return;
  target.BrushCopy(Bounds(x, y, w, h), Picture, Rect(0, 0, w, h), transparentColor_);
}

void TTransparentImage::Paint(TCanvas& canvas) { Draw(canvas, 0, 0); }

// ---- TTileImage ----

TTileImage::TTileImage(TComponent* owner) : TGraphicControl(owner) {
  SetBounds(0, 0, 105, 105);
  bitmap_.OnChange = [this] { PictureChanged(); };
}

void TTileImage::SetBitmap(const TBitmap& b) {
  bitmap_ = b;
  // Set again after the assignment, so the handler in place is this control's own whatever the
  // copy did to it.
  bitmap_.OnChange = [this] { PictureChanged(); };
  PictureChanged();
}

void TTileImage::SetAutoSize(bool v) {
  autoSize_ = v;
  PictureChanged();
}

void TTileImage::SetCenter(bool v) {
  if (v == center_) return;
  center_ = v;
  PictureChanged();
}

TCanvas* TTileImage::GetCanvas() { return bitmap_.Empty() ? nullptr : &bitmap_.Canvas(); }

void TTileImage::PictureChanged() {
  // The size is adjusted first because the opacity test below compares the bitmap with the
  // control's size.
  if (autoSize_ && !bitmap_.Empty()) SetBounds(Left(), Top(), bitmap_.Width(), bitmap_.Height());
  // Counts as opaque only when a single tile covers the whole control; Transparent() reports the
  // opposite.
  opaque_ = !bitmap_.Empty() && bitmap_.Width() >= Width() && bitmap_.Height() >= Height();
  Invalidate();
}

void TTileImage::Paint(TCanvas& canvas) {
  int w = bitmap_.Width(), h = bitmap_.Height();
  if (w <= 0 || h <= 0) return;
  // Tiles start at every multiple of the bitmap's size, and the last may reach past the edge: a
  // width of 105 with a 50-pixel bitmap gives 0, 50 and 100.
  for (int y = 0; y < Height(); y += h)
    for (int x = 0; x < Width(); x += w) canvas.CopyRect(Bounds(x, y, w, h), bitmap_, Rect(0, 0, w, h));
}

// ---- TGraphicBtn ----

TGraphicBtn::TGraphicBtn(TComponent* owner) : TPanel(owner) {
  // The images are only stores for the glyphs: they stay invisible, Paint draws their pictures,
  // and this button owns them.
  for (TImage** image : {&active_, &inactive_, &focus_}) {
    *image = new TImage(this);
    (*image)->SetVisible(false);
    (*image)->SetParent(this);
  }
  SetBevelOuter(TBevelCut::bvNone);
  SetTabStop(true);
}

void TGraphicBtn::SetGlyph(TImage* image, const TBitmap& b) {
  if (b.Empty()) return;
  image->Picture = b;
  image->SetBounds(0, 0, b.Width(), b.Height());
  FitGlyph();
  Invalidate();
}

// The first glyph present, in the order listed, sets the button's size, and the loop stops there.
// An active glyph set first gives its size until an inactive one arrives.
void TGraphicBtn::FitGlyph() {
  for (TImage* image : {inactive_, active_, focus_}) {
    if (image->Picture.Empty()) continue;
    if (Width() != image->Picture.Width() || Height() != image->Picture.Height())
      SetBounds(Left(), Top(), image->Picture.Width(), image->Picture.Height());
    return;
  }
}

void TGraphicBtn::SetState(int s) {
  if (s == state_) return;
  state_ = s;
  // The area behind the button is the parent's: it repaints with the button.
  if (Parent()) Parent()->Invalidate();
  Invalidate();
}

void TGraphicBtn::MouseMove(unsigned shift, int x, int y) {
  // Only the inactive state reacts to the mouse, so moving over a focused button does not replace
  // the focus picture.
  if (state_ == 0) SetState(1);
  TPanel::MouseMove(shift, x, y);
}

void TGraphicBtn::DoEnter() {
  if (!active_->Picture.Empty() && state_ != 2) SetState(2);
  TPanel::DoEnter();
}

// Losing the focus returns to state 0, also from the mouse-over state, provided there is an
// inactive picture to draw.
void TGraphicBtn::DoExit() {
  if (!inactive_->Picture.Empty() && state_ != 0) SetState(0);
  TPanel::DoExit();
}

void TGraphicBtn::MouseDown(TMouseButton button, unsigned shift, int x, int y) {
  // A click takes the focus before the inherited handling runs.
  if (!Focused() && CanFocus()) SetFocus();
  TPanel::MouseDown(button, shift, x, y);
}

void TGraphicBtn::Paint(TCanvas& canvas) {
  const TBitmap& glyph = state_ == 1 ? active_->Picture : state_ == 2 ? focus_->Picture : inactive_->Picture;
  if (glyph.Empty()) return;
  canvas.BrushCopy(Bounds(0, 0, glyph.Width(), glyph.Height()), glyph, Rect(0, 0, glyph.Width(), glyph.Height()), clWhite);
}

}  // namespace ui
