// Images: a picture drawn with one colour transparent, a picture tiled over a whole area
// (the textured backgrounds), and a button drawn entirely from three pictures.
#pragma once
#include "platform/forms/extctrls.h"

namespace ui {

namespace pf = platform::forms;

// An image whose pixels of TransparentColor show what lies below.
class TTransparentImage : public pf::TImage {
  KV_FORMS_CLASS(TTransparentImage, pf::TImage)
 public:
  explicit TTransparentImage(pf::TComponent* owner);
  pf::TColor TransparentColor() const { return transparentColor_; }
  void SetTransparentColor(pf::TColor c);
  // Draws the control-sized area of the picture from its origin at (x, y) of any canvas.
  void Draw(pf::TCanvas& target, int x, int y) const;
  void Paint(pf::TCanvas& canvas) override;
  bool Transparent() const override { return true; }

 private:
  pf::TColor transparentColor_ = pf::clBlack;
};

// Fills its whole area by repeating its bitmap from the top-left corner.
class TTileImage : public pf::TGraphicControl {
  KV_FORMS_CLASS(TTileImage, pf::TGraphicControl)
 public:
  explicit TTileImage(pf::TComponent* owner);
  const pf::TBitmap& Bitmap() const { return bitmap_; }
  void SetBitmap(const pf::TBitmap& b);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool v);
  bool Center() const { return center_; }
  void SetCenter(bool v);
  // The picture's canvas; none while the picture is empty.
  pf::TCanvas* GetCanvas();
  void PictureChanged();
  void Paint(pf::TCanvas& canvas) override;
  bool Transparent() const override { return !opaque_; }

 private:
  pf::TBitmap bitmap_;
  bool autoSize_ = false, center_ = false, opaque_ = false;
};

// A button drawn from three pictures: inactive (state 0), active (1, the mouse moved over it)
// and focus (2, it has the focus); white is transparent.
class TGraphicBtn : public pf::TPanel {
  KV_FORMS_CLASS(TGraphicBtn, pf::TPanel)
 public:
  explicit TGraphicBtn(pf::TComponent* owner);
  const pf::TBitmap& GetActiveGlyph() const { return active_->Picture; }
  const pf::TBitmap& GetInactiveGlyph() const { return inactive_->Picture; }
  const pf::TBitmap& GetFocusGlyph() const { return focus_->Picture; }
  // An empty picture is ignored.
  void SetActiveGlyph(const pf::TBitmap& b) { SetGlyph(active_, b); }
  void SetInactiveGlyph(const pf::TBitmap& b) { SetGlyph(inactive_, b); }
  void SetFocusGlyph(const pf::TBitmap& b) { SetGlyph(focus_, b); }
  int State() const { return state_; }

  void DoEnter() override;
  void DoExit() override;
  void MouseMove(unsigned shift, int x, int y) override;
  void MouseDown(pf::TMouseButton button, unsigned shift, int x, int y) override;
  void Paint(pf::TCanvas& canvas) override;
  bool Transparent() const override { return true; }

 private:
  void SetGlyph(pf::TImage* image, const pf::TBitmap& b);
  void SetState(int s);
  // Takes the size of the first glyph set: inactive, active, focus.
  void FitGlyph();
  pf::TImage *active_, *inactive_, *focus_;
  int state_ = 0;
};

}  // namespace ui
