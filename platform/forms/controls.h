// Controls: the visual components.
//
// A control has absolute geometry (Left, Top, Width, Height in its parent's client area) and
// is placed only by its Align: never by toolkit layouts or size hints, so the pixel sizes
// written in the forms hold.  TWinControl holds child controls; TGraphicControl and
// TCustomControl paint themselves on a Canvas (Paint); every control can be rendered to a
// bitmap (render.h).
//
// Events are named as the programs name them (OnClick, OnMouseDown, OnEnter, OnResize ...);
// they fire only for user actions and explicit calls, never while a component is destroyed.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/component.h"
#include "platform/forms/graphics.h"
#include "platform/forms/widgetset.h"

namespace platform::forms {

class TWinControl;
class TPopupMenu;
class TForm;

// Cursor numbers of the platform's form library.
using TCursor = int;
inline constexpr TCursor crDefault = 0, crArrow = -2, crCross = -3, crIBeam = -4,
                         crSizeNESW = -6, crSizeNS = -7, crSizeNWSE = -8, crSizeWE = -9,
                         crHourGlass = -11, crDrag = -12, crNo = -18, crAppStart = -19, crHSplit = -14,
                         crVSplit = -15, crHandPoint = -21, crSizeAll = -22;

class TControl : public TComponent {
  KV_FORMS_CLASS(TControl, TComponent)
 public:
  explicit TControl(TComponent* owner);
  ~TControl() override;

  // ---- geometry ----
  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
  virtual void SetBounds(int left, int top, int width, int height);
  TRect BoundsRect() const { return Bounds(left_, top_, width_, height_); }
  // The client area, in the control's own coordinates.
  virtual TRect ClientRect() const { return Rect(0, 0, width_, height_); }
  int ClientWidth() const { return ClientRect().Width(); }
  int ClientHeight() const { return ClientRect().Height(); }
  virtual void SetClientSize(int width, int height);
  TPoint ClientToScreen(TPoint p) const;
  TPoint ScreenToClient(TPoint p) const;

  TAlign Align() const { return align_; }
  void SetAlign(TAlign a);

  TWinControl* Parent() const { return parent_; }
  virtual void SetParent(TWinControl* parent);
  // The form this control lies on (itself for a form).
  TForm* ParentForm() const;

  // ---- state ----
  bool Visible() const { return visible_; }
  virtual void SetVisible(bool v);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  // Visible and every parent up to the form visible.
  bool Showing() const;
  bool Enabled() const { return enabled_; }
  virtual void SetEnabled(bool v);

  // Caption and Text are the same string, as in the platform's library.
  const std::string& Caption() const { return text_; }
  void SetCaption(const std::string& s) { SetText(s); }
  const std::string& Text() const { return text_; }
  virtual void SetText(const std::string& s);

  TColor Color() const { return color_; }
  void SetColor(TColor c);
  bool ParentColor() const { return parentColor_; }
  void SetParentColor(bool v);
  TFont& Font() { return font_; }
  const TFont& Font() const { return font_; }
  bool ParentFont() const { return parentFont_; }
  void SetParentFont(bool v);

  // "short|long": the short part shows as the tool tip, the long part goes to the
  // application's Hint (status bars) while the mouse is over the control.
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& h);
  // Whether the tool tip shows; with ParentShowHint (the default) the parent's setting counts.
  bool ShowHint() const;
  void SetShowHint(bool v);
  bool ParentShowHint() const { return parentShowHint_; }
  void SetParentShowHint(bool v);

  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor c);
  TPopupMenu* PopupMenu() const { return popupMenu_; }
  void SetPopupMenu(TPopupMenu* m);
  int HelpContext = 0;

  // Mouse capture: while set, every mouse event goes to this control.
  bool MouseCapture() const { return capture_; }
  void SetMouseCapture(bool v);

  // ---- painting ----
  // Invalidate asks for a paint from the event loop; Update paints what is invalid at once;
  // Repaint and Refresh do both.
  void Invalidate();
  void Update();
  void Repaint() { Invalidate(); Update(); }
  void Refresh() { Repaint(); }
  void BringToFront();
  void SendToBack();

  // ---- events ----
  TNotifyEvent OnClick, OnDblClick, OnResize;
  TMouseEvent OnMouseDown, OnMouseUp;
  TMouseMoveEvent OnMouseMove;
  TNotifyEvent OnMouseEnter, OnMouseLeave;

  // ---- entry points of the widget set (user input) and of the programs ----
  virtual void Click();
  virtual void DblClick();
  virtual void MouseDown(TMouseButton button, unsigned shift, int x, int y);
  virtual void MouseMove(unsigned shift, int x, int y);
  virtual void MouseUp(TMouseButton button, unsigned shift, int x, int y);
  virtual void MouseEnter();
  virtual void MouseLeave();
  virtual void MouseWheel(int delta, unsigned shift) { (void)delta; (void)shift; }
  // A custom-painted control draws itself here, in client coordinates; the canvas arrives
  // filled with the control's colour (unless the control is transparent).
  virtual void Paint(TCanvas& canvas) { (void)canvas; }
  // Whether Paint draws the control (else the toolkit's own widget does).
  virtual bool CustomPainted() const { return false; }
  // Whether the parent shows through where Paint leaves the canvas alone.
  virtual bool Transparent() const { return false; }
  // Whether a left press and release inside a painted control is a click (OnClick); controls
  // that make their own clicks (lists, up-down arrows, headers) say no.
  virtual bool ClicksOnRelease() const { return true; }
  // Alt + `key` that no label of the form used: a control whose caption marks `key` acts on
  // it and says true (picture buttons click themselves).
  virtual bool DialogChar(int key) { (void)key; return false; }
  // The platform's cancel-mode notice (winhooks.h, SendCancelMode): a press or drag this
  // control tracks ends without its effect.
  virtual void CancelMode() {}

  TWidgetHandle* Handle() const { return handle_.get(); }
  bool HandleAllocated() const { return handle_ != nullptr; }
  // Creates the toolkit widget of this control (and of its children) when the widget set is
  // running and the parent has one.
  virtual void HandleNeeded();
  void DestroyHandle();
  void BeforeDestruction() override;

 protected:
  void Changed(TAspect aspect);
  virtual void Resize();
  virtual void ParentFontChanged();
  virtual void ParentColorChanged();
  void HintSettingChanged();
  // Copies the parent's font without clearing ParentFont.
  void TakeParentFont(const TFont& font);
  void Notification(TComponent* component, TOperation operation) override;

  std::unique_ptr<TWidgetHandle> handle_;

 private:
  friend class TWinControl;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  TAlign align_ = TAlign::alNone;
  TWinControl* parent_ = nullptr;
  bool visible_ = true, enabled_ = true;
  std::string text_;
  TColor color_ = clBtnFace;
  bool parentColor_ = false;
  TFont font_;
  bool parentFont_ = true;
  std::string hint_;
  bool showHint_ = false;
  bool parentShowHint_ = true;
  TCursor cursor_ = crDefault;
  TPopupMenu* popupMenu_ = nullptr;
  bool capture_ = false;
};

// The short part of a hint ("short|long": before the bar) and the long part (after it; the
// whole hint when it has no bar).
std::string GetShortHint(const std::string& hint);
std::string GetLongHint(const std::string& hint);

// A control with a window of its own: holds children, takes the focus, gets keys.
class TWinControl : public TControl {
  KV_FORMS_CLASS(TWinControl, TControl)
 public:
  explicit TWinControl(TComponent* owner);
  ~TWinControl() override;

  const std::vector<TControl*>& Controls() const { return controls_; }
  int ControlCount() const { return static_cast<int>(controls_.size()); }

  // Lays the aligned children out over the client area (align.h); runs by itself after
  // every change of size, alignment or visibility.
  void Realign();
  void DisableAlign() { ++alignDisabled_; }
  void EnableAlign();
  TRect AlignRect() const;  // the client area less BorderWidth and the bevels
  int BorderWidth() const { return borderWidth_; }
  void SetBorderWidth(int w);

  // Place in the Tab order among the siblings (lower first); -1 keeps the creation order.
  int TabOrder = -1;
  bool TabStop() const { return tabStop_; }
  void SetTabStop(bool v) {
    if (v == tabStop_) return;
    tabStop_ = v;
    Changed(TAspect::Focus);
  }
  virtual bool CanFocus() const;
  bool Focused() const;
  virtual void SetFocus();

  TNotifyEvent OnEnter, OnExit;
  TKeyEvent OnKeyDown, OnKeyUp;
  TKeyPressEvent OnKeyPress;

  // Entry points of the widget set.
  virtual void DoEnter();
  virtual void DoExit();
  virtual bool KeyDown(int& key, unsigned shift);   // true when handled
  virtual void KeyUp(int& key, unsigned shift);
  virtual void KeyPress(char& key);

  void HandleNeeded() override;
  void SetBounds(int left, int top, int width, int height) override;

  // The platform's window styles of the bidirectional presentation (bidi.h); a change
  // repaints the control and updates its toolkit widget.
  unsigned WindowStyle() const { return windowStyle_; }
  void SetWindowStyle(unsigned style);
  unsigned ExStyle() const { return exStyle_; }
  void SetExStyle(unsigned style);

 protected:
  void Resize() override;
  void ParentFontChanged() override;
  void ParentColorChanged() override;
  // Extra insets of AlignRect (left, top, right, bottom): panels add their bevels, group
  // boxes their caption.
  virtual TRect AlignInsets() const { return {}; }

 private:
  friend class TControl;
  void InsertControl(TControl* c);
  void RemoveControl(TControl* c);
  std::vector<TControl*> controls_;
  int alignDisabled_ = 0;
  bool aligning_ = false;
  int borderWidth_ = 0;
  bool tabStop_ = false;
  unsigned windowStyle_ = 0, exStyle_ = 0;
};

// A control without a window of its own that paints itself (labels, bevels, images).
class TGraphicControl : public TControl {
  KV_FORMS_CLASS(TGraphicControl, TControl)
 public:
  using TControl::TControl;
  bool CustomPainted() const override { return true; }
};

// A windowed control that paints itself.
class TCustomControl : public TWinControl {
  KV_FORMS_CLASS(TCustomControl, TWinControl)
 public:
  using TWinControl::TWinControl;
  bool CustomPainted() const override { return true; }
};

// A plain surface for owner drawing: its OnPaint draws on Canvas().
class TPaintBox : public TGraphicControl {
  KV_FORMS_CLASS(TPaintBox, TGraphicControl)
 public:
  explicit TPaintBox(TComponent* owner);
  std::function<void(TObject* sender, TCanvas& canvas)> OnPaint;
  void Paint(TCanvas& canvas) override;
  bool Transparent() const override { return true; }
};

}  // namespace platform::forms
