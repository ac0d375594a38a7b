// More controls: panels, bevels, images, shapes, timers, scroll boxes, progress bars,
// up-down arrows, header controls and status bars.  All are painted by the form layer.
#pragma once
#include <string>
#include <vector>

#include "platform/forms/controls.h"

namespace platform::forms {

class TPanel : public TCustomControl {
  KV_FORMS_CLASS(TPanel, TCustomControl)
 public:
  explicit TPanel(TComponent* owner);
  TBevelCut BevelOuter() const { return bevelOuter_; }
  void SetBevelOuter(TBevelCut b) { bevelOuter_ = b; Realign(); Invalidate(); }
  TBevelCut BevelInner() const { return bevelInner_; }
  void SetBevelInner(TBevelCut b) { bevelInner_ = b; Realign(); Invalidate(); }
  int BevelWidth() const { return bevelWidth_; }
  void SetBevelWidth(int w) { bevelWidth_ = std::max(1, w); Realign(); Invalidate(); }
  TBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TBorderStyle b) { borderStyle_ = b; Realign(); Invalidate(); }
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment a) { alignment_ = a; Invalidate(); }
  // Windows 95 "3-D" look of the single border (sunken two-pixel edge); flat black otherwise.
  bool Ctl3D = true;
  void Paint(TCanvas& canvas) override;

 protected:
  TRect AlignInsets() const override;

 private:
  TBevelCut bevelOuter_ = TBevelCut::bvRaised, bevelInner_ = TBevelCut::bvNone;
  int bevelWidth_ = 1;
  TBorderStyle borderStyle_ = TBorderStyle::bsNone;
  TAlignment alignment_ = TAlignment::taCenter;
};

enum class TBevelShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine, bsSpacer };
enum class TBevelStyle { bsLowered, bsRaised };

class TBevel : public TGraphicControl {
  KV_FORMS_CLASS(TBevel, TGraphicControl)
 public:
  explicit TBevel(TComponent* owner);
  TBevelShape Shape = TBevelShape::bsBox;
  TBevelStyle Style = TBevelStyle::bsLowered;
  void Paint(TCanvas& canvas) override;
  bool Transparent() const override { return true; }
};

class TImage : public TGraphicControl {
  KV_FORMS_CLASS(TImage, TGraphicControl)
 public:
  explicit TImage(TComponent* owner);
  TBitmap Picture;  // call Invalidate after changing it
  bool Stretch = false;
  bool Center = false;
  bool AutoSize = false;
  void SetTransparent(bool v) { transparent_ = v; Invalidate(); }
  bool Transparent() const override { return transparent_; }
  void Paint(TCanvas& canvas) override;

 private:
  bool transparent_ = false;
};

enum class TShapeType { stRectangle, stSquare, stRoundRect, stRoundSquare, stEllipse, stCircle };

class TShape : public TGraphicControl {
  KV_FORMS_CLASS(TShape, TGraphicControl)
 public:
  explicit TShape(TComponent* owner);
  TShapeType Shape = TShapeType::stRectangle;
  TPen Pen;
  TBrush Brush;
  void Paint(TCanvas& canvas) override;
  bool Transparent() const override { return true; }
};

// A timer: OnTimer every Interval milliseconds while Enabled (and the event loop runs).
class TTimer : public TComponent {
  KV_FORMS_CLASS(TTimer, TComponent)
 public:
  explicit TTimer(TComponent* owner);
  ~TTimer() override;
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v);
  unsigned Interval() const { return interval_; }
  void SetInterval(unsigned ms);  // 0 stops the timer
  TNotifyEvent OnTimer;
  // Called by the widget set.
  void Timer();

 private:
  void Update();
  bool enabled_ = true;
  unsigned interval_ = 1000;
  bool running_ = false;
};

// A sunken box whose children can be scrolled sideways (HorzRange wider than the box shows
// a horizontal scroll bar).
class TScrollBox : public TCustomControl {
  KV_FORMS_CLASS(TScrollBox, TCustomControl)
 public:
  explicit TScrollBox(TComponent* owner);
  int HorzRange() const { return horzRange_; }
  void SetHorzRange(int r);
  int HorzPosition() const { return horzPos_; }
  void SetHorzPosition(int p);
  TRect ClientRect() const override;
  void Paint(TCanvas& canvas) override;
  void MouseDown(TMouseButton button, unsigned shift, int x, int y) override;

 private:
  bool HasHorzBar() const { return horzRange_ > Width() - 4; }
  int horzRange_ = 0, horzPos_ = 0;
};

class TProgressBar : public TGraphicControl {
  KV_FORMS_CLASS(TProgressBar, TGraphicControl)
 public:
  explicit TProgressBar(TComponent* owner);
  int Min() const { return min_; }
  int Max() const { return max_; }
  int Position() const { return pos_; }
  void SetRange(int min, int max);
  void SetPosition(int p);
  void Paint(TCanvas& canvas) override;

 private:
  int min_ = 0, max_ = 100, pos_ = 0;
};

enum class TUDBtnType { btNext, btPrev };

// Two arrow buttons that step Position within Min..Max; with an Associate edit, its text
// follows the position.
class TUpDown : public TCustomControl {
  KV_FORMS_CLASS(TUpDown, TCustomControl)
 public:
  explicit TUpDown(TComponent* owner);
  int Min = 0, Max = 100, Increment = 1;
  bool Wrap = false;
  int Position() const { return pos_; }
  void SetPosition(int p);
  TWinControl* Associate = nullptr;
  std::function<void(TObject* sender, TUDBtnType button)> OnClick;
  std::function<void(TObject* sender, bool& allowChange)> OnChanging;
  // One step as by a press on the upper (btNext) or lower (btPrev) arrow.
  void Step(TUDBtnType button);
  bool ClicksOnRelease() const override { return false; }
  void Paint(TCanvas& canvas) override;
  void MouseDown(TMouseButton button, unsigned shift, int x, int y) override;
  void MouseUp(TMouseButton button, unsigned shift, int x, int y) override;

 private:
  int pos_ = 0;
  int pressed_ = 0;  // 1 upper, 2 lower
};

struct THeaderSection {
  std::string Text;
  int Width = 50;
  int MinWidth = 0, MaxWidth = 10000;
  TAlignment Alignment = TAlignment::taLeftJustify;
  bool AllowClick = true;
};

// Column headers whose right edges the user drags to resize the sections.
class THeaderControl : public TCustomControl {
  KV_FORMS_CLASS(THeaderControl, TCustomControl)
 public:
  explicit THeaderControl(TComponent* owner);
  std::vector<THeaderSection> Sections;  // call Invalidate after changing them
  int SectionLeft(int index) const;      // sum of the widths before it
  std::function<void(THeaderControl* header, THeaderSection& section)> OnSectionResize;
  std::function<void(THeaderControl* header, THeaderSection& section)> OnSectionClick;
  // Sets a section's width (within its limits) as the user's drag does, firing OnSectionResize.
  void ResizeSection(int index, int width);
  bool ClicksOnRelease() const override { return false; }
  void Paint(TCanvas& canvas) override;
  void MouseDown(TMouseButton button, unsigned shift, int x, int y) override;
  void MouseMove(unsigned shift, int x, int y) override;
  void MouseUp(TMouseButton button, unsigned shift, int x, int y) override;

 private:
  int dragging_ = -1, dragStartX_ = 0, dragStartWidth_ = 0;
};

struct TStatusPanel {
  std::string Text;
  int Width = 50;
  TAlignment Alignment = TAlignment::taLeftJustify;
  TBevelCut Bevel = TBevelCut::bvLowered;
};

class TStatusBar : public TCustomControl {
  KV_FORMS_CLASS(TStatusBar, TCustomControl)
 public:
  explicit TStatusBar(TComponent* owner);
  std::vector<TStatusPanel> Panels;  // call Invalidate after changing them
  bool SimplePanel = false;
  std::string SimpleText;
  void SetPanelText(int index, const std::string& text);
  void Paint(TCanvas& canvas) override;
};

}  // namespace platform::forms
