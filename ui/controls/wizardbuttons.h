// Wizard buttons: the large picture buttons of the main window (WizardButton) and their
// caption pictures (WizardTextButton).  A button shows a subdued picture while the mouse is
// elsewhere and its full picture while the mouse is over it or over its partner, moves the
// picture by one pixel while pressed, and can act in a group, carry a drop-down menu and
// answer its caption's accelerator.
//
// The subdued picture is made from the full one when no NoFocusBitmap is given: every pixel
// that is not the background (the top-left pixel's colour) becomes white, button highlight,
// button shadow or black by the sum of its red, green and blue values and the thresholds of
// the shading type.
#pragma once
#include <string>

#include "platform/forms/controls.h"
#include "platform/forms/menus.h"

namespace ui {

namespace pf = platform::forms;

enum WizardButtonOption : unsigned { boMonoDisplay = 1, boIconOnly = 2, boPopupMark = 4, boShowBevel = 8 };
using WizardButtonOptions = unsigned;  // a set of WizardButtonOption
enum class WizardButtonShadingType { stLight, stMedium, stDark };
enum class WizardButtonLayout { blBitmapTop, blBitmapBottom, blBitmapLeft, blBitmapRight };
enum class WizardButtonBevelStyle { bsLowered, bsRaised };
// The caption buttons have the same sets.
using WizardTextButtonOptions = WizardButtonOptions;
using WizardTextButtonShadingType = WizardButtonShadingType;
using WizardTextButtonLayout = WizardButtonLayout;

// The subdued picture of `picture` for a shading type.
pf::TBitmap MakeSubduedBitmap(const pf::TBitmap& picture, WizardButtonShadingType shading);
// A caption without its accelerator marks: "&" goes, "&&" becomes "&", a final "&" stays.
std::string StripAccelChars(const std::string& caption);

// The body both button classes share.
class TWizardButtonBase : public pf::TGraphicControl {
  KV_FORMS_CLASS(TWizardButtonBase, pf::TGraphicControl)
 public:
  explicit TWizardButtonBase(pf::TComponent* owner);
  ~TWizardButtonBase() override;

  const pf::TBitmap& Bitmap() const { return bitmap_; }
  void SetBitmap(const pf::TBitmap& b);
  const pf::TBitmap& NoFocusBitmap() const { return noFocus_; }
  void SetNoFocusBitmap(const pf::TBitmap& b);
  const pf::TBitmap& DisabledBitmap() const { return disabled_; }
  void SetDisabledBitmap(const pf::TBitmap& b);
  // The generated subdued picture (empty while NoFocusBitmap is set or Bitmap is empty).
  const pf::TBitmap& IBitmap() const { return subdued_; }
  WizardButtonOptions Options() const { return options_; }
  void SetOptions(WizardButtonOptions o);
  WizardButtonShadingType ShadingType() const { return shading_; }
  void SetShadingType(WizardButtonShadingType s);
  pf::TColor TransparentColor() const { return transparentColor_; }
  void SetTransparentColor(pf::TColor c) { if (c != transparentColor_) { transparentColor_ = c; Invalidate(); } }
  pf::TControl* LinkedControl() const { return linked_; }
  void SetLinkedControl(pf::TControl* c);
  bool Down() const { return down_; }
  void SetDown(bool v);
  int GroupIndex() const { return groupIndex_; }
  void SetGroupIndex(int i);
  bool AllowAllUp() const { return allowAllUp_; }
  void SetAllowAllUp(bool v);
  pf::TPopupMenu* DropDownMenu() const { return dropDown_; }
  void SetDropDownMenu(pf::TPopupMenu* m);
  void SetEnabled(bool v) override;
  void SetText(const std::string& s) override;

  // Stored; the drawing does not use them.
  pf::TAlignment Alignment = pf::TAlignment::taCenter;
  WizardButtonBevelStyle BevelStyle = WizardButtonBevelStyle::bsRaised;
  WizardButtonLayout Layout = WizardButtonLayout::blBitmapTop;
  bool ShowDownPattern = true;
  pf::TColor UnselectedFontColor = pf::clWindowText;
  bool WordWrap = false;

  // The mouse came over the button, left it.
  pf::TNotifyEvent OnEnter, OnExit;

  bool Pressed() const { return pressed_; }
  bool MouseInside() const { return mouseInside_; }
  // Hot: the full picture shows.
  virtual bool Hot() const { return mouseInside_; }
  // The accelerator of the caption: a press and a release as by the mouse.  True when used.
  bool DialogChar(int key) override;

  void Paint(pf::TCanvas& canvas) override;
  bool Transparent() const override { return true; }
  bool ClicksOnRelease() const override { return false; }
  void MouseDown(pf::TMouseButton button, unsigned shift, int x, int y) override;
  void MouseUp(pf::TMouseButton button, unsigned shift, int x, int y) override;
  void MouseEnter() override;
  void MouseLeave() override;

 protected:
  void Notification(pf::TComponent* component, TOperation operation) override;
  // The buttons of this one's group: same class, same parent, same non-zero index.
  template <class F>
  void ForGroup(F f);
  void MakeSubdued();
  bool hovering_ = false;  // the mouse really lies over the button (enter / leave)
  bool mouseInside_ = false;

 private:
  void RaiseOthers();
  void LeftPress();
  void LeftRelease(bool inside);
  pf::TBitmap bitmap_, noFocus_, disabled_, subdued_;
  WizardButtonOptions options_ = boMonoDisplay | boPopupMark | boShowBevel;
  WizardButtonShadingType shading_ = WizardButtonShadingType::stMedium;
  pf::TColor transparentColor_ = pf::clWhite;
  pf::TControl* linked_ = nullptr;
  pf::TPopupMenu* dropDown_ = nullptr;
  bool down_ = false, allowAllUp_ = false, pressed_ = false;
  int groupIndex_ = 0;
};

class WizardButton : public TWizardButtonBase {
  KV_FORMS_CLASS(WizardButton, TWizardButtonBase)
 public:
  using TWizardButtonBase::TWizardButtonBase;
  bool LitByPartner() const { return litByPartner_; }
  // The caption partner's hover lights the picture.
  void SetLitByPartner(bool v);
  bool Hot() const override { return mouseInside_ || litByPartner_; }
  void MouseEnter() override;

 private:
  bool litByPartner_ = false;
};

// The caption picture: its own hover lights its WizardButton partner, not itself.
class WizardTextButton : public TWizardButtonBase {
  KV_FORMS_CLASS(WizardTextButton, TWizardButtonBase)
 public:
  using TWizardButtonBase::TWizardButtonBase;
  void MouseEnter() override;
  void MouseLeave() override;
};

}  // namespace ui
