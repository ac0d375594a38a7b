// Docks and dockable tool windows.
//
// A dock (TDock97) is a strip along one edge of a form holding rows of tool windows.  A tool
// window (TCustomToolWindow97) is dragged by its grip, its caption or any empty spot of it:
// along its row, into another row, onto another dock, or off every dock, where it floats in a
// bare window of its own (TFloatParent) with a frame, caption and close button of its own
// drawing.  The rules (rows, zones, outline, hit test) are the plain functions of
// tb97_rules.h; the drag, sizing and close-button loops are state machines fed by the mouse.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "platform/forms/all.h"
#include "platform/forms/overlay.h"
#include "ui/controls/tb97_rules.h"

namespace ui {

using platform::forms::TBitmap;
using platform::forms::TCanvas;
using platform::forms::TComponent;
using platform::forms::TMouseButton;
using platform::forms::TNotifyEvent;
using platform::forms::TPoint;
using platform::forms::TRect;
using platform::forms::TSize;

class TCustomToolWindow97;

enum class TDockPosition { dpTop, dpBottom, dpLeft, dpRight };
enum TDockBoundLine : unsigned { blTop = 1, blBottom = 2, blLeft = 4, blRight = 8 };
// A set of dock positions: bit (1 << position).
using TDockableTo = unsigned;
inline constexpr TDockableTo kAllDockPositions = 0xF;
inline constexpr TDockableTo DockBit(TDockPosition p) { return 1u << static_cast<unsigned>(p); }

using TInsertRemoveEvent = std::function<void(platform::forms::TObject* sender, bool inserting, TCustomToolWindow97* bar)>;
using TRequestDockEvent = std::function<void(platform::forms::TObject* sender, TCustomToolWindow97* bar, bool& accept)>;

class TDock97 : public platform::forms::TCustomControl {
  KV_FORMS_CLASS(TDock97, platform::forms::TCustomControl)
 public:
  // Fails with "TDock97 must be owned by a form" for any other owner.
  explicit TDock97(TComponent* owner);
  ~TDock97() override;

  TDockPosition Position() const { return position_; }
  void SetPosition(TDockPosition p);
  bool AllowDrag() const { return allowDrag_; }
  void SetAllowDrag(bool v);
  unsigned BoundLines() const { return boundLines_; }
  void SetBoundLines(unsigned v);
  bool FixAlign() const { return fixAlign_; }
  void SetFixAlign(bool v);
  bool LimitToOneRow = false;
  // A picture tiled behind the bars (and inside them with BackgroundOnToolbars); with
  // BackgroundTransparent its bottom-left pixel's colour shows the dock's Color.
  const TBitmap& Background() const { return background_; }
  void SetBackground(const TBitmap& b);
  bool BackgroundOnToolbars() const { return backgroundOnToolbars_; }
  void SetBackgroundOnToolbars(bool v);
  bool BackgroundTransparent() const { return backgroundTransparent_; }
  void SetBackgroundTransparent(bool v);
  bool ShowsBackgroundOnBars() const { return !background_.Empty() && backgroundOnToolbars_; }
  // Tiles the background over `area` of `canvas`, the tiles starting at `origin`.
  void DrawBackground(TCanvas& canvas, const TRect& area, TPoint origin);
  TInsertRemoveEvent OnInsertRemoveBar;
  TRequestDockEvent OnRequestDock;

  bool Vertical() const { return position_ == TDockPosition::dpLeft || position_ == TDockPosition::dpRight; }
  int DockType() const { return Vertical() ? tb97::kVertDock : tb97::kHorzDock; }
  // The bars taking part in the layout, sorted by row and position after each arrangement.
  const std::vector<TCustomToolWindow97*>& Bars() const { return bars_; }
  const std::vector<int>& RowThickness() const { return rowThickness_; }
  int RowThicknessOf(int row) const;
  void ArrangeBars();
  tb97::RowHit RowAtPosition(int offset) const { return tb97::RowAtPosition(rowThickness_, offset); }
  void UpdateBarList(bool insert, TCustomToolWindow97* bar, bool visible);
  void DisableArrange() { ++disableArrange_; }
  void EnableArrange() { --disableArrange_; }

  // The area inside the bound lines (which count only for a dock at least 2 x 2).
  TRect DockClientRect() const;
  void SetParent(platform::forms::TWinControl* parent) override;
  void SetVisible(bool v) override;
  void Paint(TCanvas& canvas) override;
  void Loaded() override { ArrangeBars(); }

 protected:
  void Resize() override;

 private:
  void SetThickness(int clientThickness);
  void BackgroundChanged();
  TBitmap background_;
  std::unique_ptr<TBitmap> transparentCopy_;
  platform::forms::TColor transparentColor_ = 0;
  bool backgroundOnToolbars_ = true, backgroundTransparent_ = false;
  TDockPosition position_ = TDockPosition::dpTop;
  bool allowDrag_ = true, fixAlign_ = false, arranging_ = false;
  unsigned boundLines_ = 0;
  int disableArrange_ = 0;
  std::vector<TCustomToolWindow97*> bars_;
  std::vector<int> rowThickness_;
};

// The bare window a floating tool window lives in, owned by the tool window's form.
class TFloatParent : public platform::forms::TForm {
  KV_FORMS_CLASS(TFloatParent, platform::forms::TForm)
 public:
  explicit TFloatParent(TComponent* owner);
};

class TCustomToolWindow97 : public platform::forms::TCustomControl {
  KV_FORMS_CLASS(TCustomToolWindow97, platform::forms::TCustomControl)
  friend class TDock97;

 public:
  // Fails with "Tool windows must be owned by a form" for any other owner.
  explicit TCustomToolWindow97(TComponent* owner);
  ~TCustomToolWindow97() override;

  TDock97* DockedTo() const { return dockedTo_; }
  void SetDockedTo(TDock97* dock);
  int DockRow() const { return dockRow_; }
  void SetDockRow(int v);
  int DockPos() const { return dockPos_; }
  void SetDockPos(int v);
  TDockableTo DockableTo = kAllDockPositions;
  TDock97* DefaultDock() const { return defaultDock_; }
  void SetDefaultDock(TDock97* d);
  bool FullSize() const { return fullSize_; }
  void SetFullSize(bool v);
  bool DragHandle() const { return dragHandle_; }
  void SetDragHandle(bool v);
  bool CloseButton() const { return closeButton_; }
  void SetCloseButton(bool v);
  bool HideWhenInactive = true;
  bool ActivateParent = true;
  TNotifyEvent OnClose, OnDockChanging, OnDockChanged, OnRecreating, OnRecreated, OnVisibleChanged;

  TFloatParent* FloatParent() const { return floatParent_; }
  platform::forms::TForm* OwnerForm() const { return ownerForm_; }
  bool Docked() const { return dockedTo_ != nullptr; }
  TPoint FloatingPosition() const { return floatingPos_; }
  void SetFloatingPosition(TPoint p);
  int DockType() const { return dockedTo_ ? dockedTo_->DockType() : tb97::kFloating; }
  // The floating frame and caption heights; the size of a window around a client size.
  static constexpr TSize kFloatFrame{4, 4};
  static constexpr int kCaptionHeight = 15;
  TSize NonClientSize(TDock97* dock) const;
  // The window's outline placement under the cursor during a drag (none while idle).
  const platform::forms::TOverlayOutline& Outline() const { return outline_; }
  bool Dragging() const { return loop_ == Loop::Drag; }
  bool Sizing() const { return loop_ == Loop::Size; }
  bool Hidden() const { return hidden_; }
  bool InactiveCaption() const { return inactiveCaption_; }
  bool ClosePressed() const { return closePressed_; }

  // ---- layout, supplied by the toolbar ----
  virtual int ComputeBarThickness(int dockType) = 0;
  virtual TSize MinimumClientSize() { return {0, 0}; }
  virtual TSize LayoutControls(bool move, TDock97* wasDockedTo, TDock97* dockingTo) = 0;
  virtual void SortControlOrder() {}
  virtual void BeginUserResize(int hitCode) { (void)hitCode; }
  virtual void TrackUserResize(TRect& newRect, const TRect& startRect, TPoint cursor) {
    (void)newRect, (void)startRect, (void)cursor;
  }
  virtual void EndUserResize(bool accept) { (void)accept; }

  // mode 0 measures, 1 also moves the controls, 2 also resizes the window.
  TSize Relayout(int mode, TDock97* wasDockedTo, TDock97* dockingTo);
  void RelayoutNow() { Relayout(2, dockedTo_, dockedTo_); }
  void KeepOnScreen(bool onlyIfFullyOff);
  // Shows or hides the floating window by the visibility rules (application active).
  void UpdateVisibility();
  // The owner form's control that last had the focus (none after it is deleted); it gets the
  // form's active control back when the floating window is deactivated.
  platform::forms::TWinControl* LastFocused() const { return lastFocused_; }
  void FloatingDeactivated();

  // The area inside the frame (and grip, or caption), in the window's coordinates; the
  // child controls are placed inside it.
  TRect InnerRect() const { return InnerRectFor(dockedTo_, {Width(), Height()}); }
  TRect InnerRectFor(TDock97* dock, TSize size) const;
  void SetParent(platform::forms::TWinControl* parent) override;
  void SetVisible(bool v) override;
  void Paint(TCanvas& canvas) override;
  // The form is complete: a floating window is brought onto the screen, the controls take
  // the order of the places the form gave them, and the window is laid out.
  void Loaded() override;
  void MouseDown(TMouseButton button, unsigned shift, int x, int y) override;
  void MouseMove(unsigned shift, int x, int y) override;
  void MouseUp(TMouseButton button, unsigned shift, int x, int y) override;
  void DblClick() override;
  bool KeyDown(int& key, unsigned shift) override;
  void KeyUp(int& key, unsigned shift) override;
  bool ClicksOnRelease() const override { return false; }
  // Ends a running loop without a drop (Escape, loss of the capture).
  void CancelLoop();
  void CancelMode() override { CancelLoop(); }
  // A mouse press anywhere in the floating window: it comes to the top, and with
  // ActivateParent the parent form is (again) the active window.
  void MouseActivate();

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  int disableArrange_ = 0;
  bool eightWaySizing_ = true;
  int internalBounds_ = 0;

 private:
  enum class Loop { None, Drag, Size, Close };
  void SetParentRaw(platform::forms::TWinControl* parent);
  bool FormHidden() const;
  void Capture(bool on);
  bool LoopKey(int key, bool down);
  void StartDrag(TPoint pressWindow);
  void DragStep(TPoint screen, unsigned shift);
  void EndDrag(bool drop);
  void StartSizing(int hitCode, TPoint screen);
  void SizeStep(TPoint screen);
  void EndSizing(bool accept);
  TRect ScreenBounds() const;
  int HitTest(TPoint p) const;

  TDock97* dockedTo_ = nullptr;
  TDock97* defaultDock_ = nullptr;
  int dockRow_ = 0, dockPos_ = -1;
  bool fullSize_ = false, dragHandle_ = true, closeButton_ = true;
  TFloatParent* floatParent_ = nullptr;
  platform::forms::TForm* ownerForm_ = nullptr;
  TPoint floatingPos_{100, 100};
  bool hidden_ = false, inactiveCaption_ = false, closePressed_ = false;
  int hideWhileMoving_ = 0;
  int activeListener_ = 0, focusListener_ = 0, formListener_ = 0;
  platform::forms::TWinControl* lastFocused_ = nullptr;

  // The running loop.
  Loop loop_ = Loop::None;
  platform::forms::TOverlayOutline outline_;
  tb97::Grab grab_;
  bool noDocking_ = false;
  TSize floatSize_;
  std::vector<std::pair<TDock97*, TSize>> dockSizes_;
  TDock97* target_ = nullptr;
  TRect outlineRect_;
  int sizeCode_ = 0;
  TPoint sizeStart_;
  TRect sizeStartRect_, sizeRect_;
};

}  // namespace ui
