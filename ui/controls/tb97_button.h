// Toolbar buttons, separators and the list of drop-down menus.
//
// TToolbarButton97 is a windowless push button for toolbars: flat by default (a border only
// while the mouse is over it, or while it is pressed or down), a toggle within a group, a
// repeating click while held, a drop-down menu from the whole button or from an 11-pixel arrow
// part, and a glyph with up to five pictures (up, disabled, down, stay-down, hot); a missing
// disabled picture is generated from the up picture.  TToolbarSep97 is the gap with an etched
// line between groups of buttons on a toolbar.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "platform/forms/all.h"
#include "ui/controls/tb97_glyph.h"

namespace ui {

using platform::forms::TComponent;
using platform::forms::TMouseButton;
using platform::forms::TNotifyEvent;
using platform::forms::TPopupMenu;

// What a separator or a button asks of the toolbar it sits on.
class TToolbarSite {
 public:
  virtual ~TToolbarSite() = default;
  // 0 floating, 1 on a top or bottom dock, 2 on a left or right dock.
  virtual int SiteDockType() const = 0;
  // Whether the toolbar sits on a right dock (drop-down menus open to the left there).
  virtual bool SiteOnRightDock() const { return false; }
  virtual void SiteRelayout() = 0;
};

// Where a drop-down menu opens: its top-left corner at (x, y), or its top-right corner with
// rightAligned; `button` is the button's place on the screen, where a press that closes the
// menu is swallowed (so that it does not open the menu again).
struct TDropdownPlace {
  int x = 0, y = 0;
  bool rightAligned = false;
  platform::forms::TRect button;
};

// The menus shown by toolbar buttons.  Menus join when a button takes them and leave when
// they are deleted.  Track shows a menu and returns after the choice; tests replace it.
class TDropdownList : public TComponent {
  KV_FORMS_CLASS(TDropdownList, TComponent)
 public:
  TDropdownList();
  ~TDropdownList() override;
  static TDropdownList& Instance();

  void AddMenu(TPopupMenu* menu);
  const std::vector<TPopupMenu*>& Menus() const { return menus_; }
  void Track(TPopupMenu* menu, const TDropdownPlace& place);
  std::function<void(TPopupMenu* menu, const TDropdownPlace& place)> Tracker;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  std::vector<TPopupMenu*> menus_;
};

class TToolbarButton97 : public platform::forms::TGraphicControl {
  KV_FORMS_CLASS(TToolbarButton97, platform::forms::TGraphicControl)
 public:
  explicit TToolbarButton97(TComponent* owner);
  ~TToolbarButton97() override;

  bool AllowAllUp() const { return allowAllUp_; }
  void SetAllowAllUp(bool v);
  int GroupIndex() const { return groupIndex_; }
  void SetGroupIndex(int v);
  bool Down() const { return down_; }
  void SetDown(bool v);
  TButtonDisplayMode DisplayMode() const { return displayMode_; }
  void SetDisplayMode(TButtonDisplayMode v);
  TPopupMenu* DropdownMenu() const { return dropdownMenu_; }
  void SetDropdownMenu(TPopupMenu* m);
  bool DropdownArrow() const { return dropdownArrow_; }
  void SetDropdownArrow(bool v);
  bool DropdownCombo() const { return dropdownCombo_; }
  void SetDropdownCombo(bool v);
  bool Flat() const { return flat_; }
  void SetFlat(bool v);
  bool Opaque() const { return opaque_; }
  void SetOpaque(bool v);
  bool NoBorder() const { return noBorder_; }
  void SetNoBorder(bool v);
  const TBitmap& Glyph() const { return glyph_.Picture(); }
  void SetGlyph(const TBitmap& b);
  const TBitmap& GlyphMask() const { return glyph_.Mask(); }
  void SetGlyphMask(const TBitmap& b);
  int NumGlyphs() const { return glyph_.NumGlyphs(); }
  void SetNumGlyphs(int n);
  bool OldDisabledStyle() const { return glyph_.OldDisabledStyle(); }
  void SetOldDisabledStyle(bool v);
  TButtonLayout Layout() const { return layout_; }
  void SetLayout(TButtonLayout v);
  int Margin() const { return margin_; }
  void SetMargin(int v);
  int Spacing() const { return spacing_; }
  void SetSpacing(int v);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool v);
  bool Repeating = false;
  int RepeatDelay = 400;
  int RepeatInterval = 100;
  bool ShowBorderWhenInactive = false;
  platform::forms::TModalResult ModalResult = platform::forms::mrNone;
  TNotifyEvent OnMouseExit;

  TButtonState97 State() const { return state_; }
  bool MouseInControl() const { return mouseInControl_; }
  // The repeat timer (made on the first repeating press) and the shared hover timer.
  platform::forms::TTimer* RepeatTimer() const { return repeatTimer_; }
  static platform::forms::TTimer* HoverTimer();
  static TToolbarButton97* ButtonUnderMouse();

  void SetEnabled(bool v) override;
  void Paint(TCanvas& canvas) override;
  bool Transparent() const override { return flat_ && !opaque_; }
  bool ClicksOnRelease() const override { return false; }
  void MouseDown(TMouseButton button, unsigned shift, int x, int y) override;
  void MouseMove(unsigned shift, int x, int y) override;
  void MouseUp(TMouseButton button, unsigned shift, int x, int y) override;
  void MouseEnter() override;
  void MouseLeave() override;
  void DblClick() override;
  // Performs a click: the click event, or the drop-down menu.
  void Click() override;
  // Ends the hot state and a tracked press (the platform's cancel-mode notice).
  void CancelMode() override;
  // The accelerator character of the caption clicks an enabled, visible button.
  bool DialogChar(int key) override;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend struct ButtonHooks;
  void DoMouseEnter();
  void DoMouseLeave();
  void NotifyGroup();
  void GroupNotice(int groupIndex, TToolbarButton97* sender);
  void SetState(TButtonState97 s);
  bool Inside(int x, int y) const;
  bool CursorOver() const;
  void RepeatTick();
  void Changed() { Invalidate(); }

  TButtonGlyph glyph_;
  TButtonState97 state_ = TButtonState97::bsUp;
  bool allowAllUp_ = false, down_ = false, dropdownArrow_ = true, dropdownCombo_ = false, flat_ = true,
       opaque_ = true, noBorder_ = false, wordWrap_ = false;
  int groupIndex_ = 0, margin_ = -1, spacing_ = 4;
  TButtonDisplayMode displayMode_ = TButtonDisplayMode::dmBoth;
  TButtonLayout layout_ = TButtonLayout::blGlyphLeft;
  TPopupMenu* dropdownMenu_ = nullptr;
  bool mouseInControl_ = false, mouseIsDown_ = false, pressOnArrow_ = false, inClick_ = false,
       lastInside_ = false;
  platform::forms::TTimer* repeatTimer_ = nullptr;
};

class TToolbarSep97 : public platform::forms::TGraphicControl {
  KV_FORMS_CLASS(TToolbarSep97, platform::forms::TGraphicControl)
 public:
  explicit TToolbarSep97(TComponent* owner);
  bool Blank() const { return blank_; }
  void SetBlank(bool v);
  int SizeHorz() const { return sizeHorz_; }
  void SetSizeHorz(int v);
  int SizeVert() const { return sizeVert_; }
  void SetSizeVert(int v);

  // Fails with "TToolbarSep97 can only be placed on a TToolbar97" on anything but a toolbar.
  void SetParent(platform::forms::TWinControl* parent) override;
  void Paint(TCanvas& canvas) override;
  bool Transparent() const override { return true; }
  bool ClicksOnRelease() const override { return false; }
  // A left press goes on to the toolbar, so that the toolbar can be dragged by it.
  void MouseDown(TMouseButton button, unsigned shift, int x, int y) override;
  void MouseMove(unsigned shift, int x, int y) override;
  void MouseUp(TMouseButton button, unsigned shift, int x, int y) override;

 private:
  TToolbarSite* Site() const;
  bool blank_ = false;
  int sizeHorz_ = 6, sizeVert_ = 6;
};

}  // namespace ui
