#include "ui/controls/wizardbuttons.h"

#include "platform/forms/application.h"
#include "platform/forms/forms.h"

namespace ui {

using namespace platform::forms;

TBitmap MakeSubduedBitmap(const TBitmap& picture, WizardButtonShadingType shading) {
  struct Thresholds {
    int a, b, c;
  };
  static const Thresholds kThresholds[3] = {{205, 127, 68}, {553, 231, 57}, {335, 274, 175}};
  const Thresholds& t = kThresholds[static_cast<int>(shading)];
  TBitmap out(picture);
  if (out.Empty()) return out;
  TColor background = out.GetPixel(0, 0);
  for (int y = 0; y < out.Height(); ++y)
    for (int x = 0; x < out.Width(); ++x) {
      TColor c = out.GetPixel(x, y);
      if (c == background) continue;
      int sum = GetRValue(c) + GetGValue(c) + GetBValue(c);
      out.SetPixel(x, y, sum > t.a ? clWhite : sum > t.b ? clBtnHighlight : sum > t.c ? clBtnShadow : clBlack);
    }
  return out;
}

std::string StripAccelChars(const std::string& caption) {
  std::string out;
  for (size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == '&' && i + 1 < caption.size()) {
      ++i;  // "&x" keeps x, "&&" keeps one '&'
    }
    out += caption[i];
  }
  return out;
}

TWizardButtonBase::TWizardButtonBase(TComponent* owner) : TGraphicControl(owner) { SetBounds(0, 0, 50, 40); }

TWizardButtonBase::~TWizardButtonBase() = default;

void TWizardButtonBase::MakeSubdued() {
  subdued_ = !bitmap_.Empty() && noFocus_.Empty() ? MakeSubduedBitmap(bitmap_, shading_) : TBitmap();
}

void TWizardButtonBase::SetBitmap(const TBitmap& b) {
  bitmap_ = b;
  MakeSubdued();
  Invalidate();
}

void TWizardButtonBase::SetNoFocusBitmap(const TBitmap& b) {
  noFocus_ = b;
  MakeSubdued();
  Invalidate();
}

void TWizardButtonBase::SetDisabledBitmap(const TBitmap& b) {
  disabled_ = b;
  if (!Enabled()) Invalidate();
}

void TWizardButtonBase::SetShadingType(WizardButtonShadingType s) {
  if (s == shading_) return;
  shading_ = s;
  MakeSubdued();
  Invalidate();
}

void TWizardButtonBase::SetOptions(WizardButtonOptions o) {
  options_ = o;
  std::string plain = StripAccelChars(Caption());
  if (o & boIconOnly) {
    if (Hint().empty()) SetHint(plain);
    SetShowHint(true);
  } else {
    if (Hint() == plain) SetHint("");
    SetShowHint(false);
  }
  Invalidate();
}

void TWizardButtonBase::SetText(const std::string& s) {
  TGraphicControl::SetText(s);
  if (options_ & boIconOnly) SetHint(StripAccelChars(s));
  else Invalidate();
}

void TWizardButtonBase::SetLinkedControl(TControl* c) {
  if (linked_) RemoveFreeNotification(linked_);
  linked_ = c;
  if (linked_) FreeNotification(linked_);
}

void TWizardButtonBase::SetDropDownMenu(TPopupMenu* m) {
  if (dropDown_) RemoveFreeNotification(dropDown_);
  dropDown_ = m;
  if (dropDown_) FreeNotification(dropDown_);
  if (options_ & boPopupMark) Invalidate();
}

void TWizardButtonBase::Notification(TComponent* component, TOperation operation) {
  TGraphicControl::Notification(component, operation);
  if (operation != TOperation::opRemove) return;
  if (component == linked_) linked_ = nullptr;
  if (component == dropDown_) dropDown_ = nullptr;
}

template <class F>
void TWizardButtonBase::ForGroup(F f) {
  if (groupIndex_ == 0 || !Parent()) return;
  for (TControl* c : Parent()->Controls()) {
    auto* b = dynamic_cast<TWizardButtonBase*>(c);
    if (b && b != this && b->groupIndex_ == groupIndex_ && SameClassName(b->ClassName(), ClassName())) f(b);
  }
}

void TWizardButtonBase::RaiseOthers() {
  ForGroup([](TWizardButtonBase* b) {
    if (b->down_) {
      b->down_ = false;
      b->Invalidate();
    }
  });
}

void TWizardButtonBase::SetDown(bool v) {
  if (v == down_ || groupIndex_ == 0) return;
  down_ = v;
  Invalidate();
  if (v) RaiseOthers();
}

void TWizardButtonBase::SetGroupIndex(int i) {
  if (i == groupIndex_) return;
  groupIndex_ = i;
  if (i == 0 && down_) {
    down_ = false;
    Invalidate();
  }
}

void TWizardButtonBase::SetAllowAllUp(bool v) {
  allowAllUp_ = v;
  ForGroup([v](TWizardButtonBase* b) { b->allowAllUp_ = v; });
}

void TWizardButtonBase::SetEnabled(bool v) {
  if (v == Enabled()) return;
  TGraphicControl::SetEnabled(v);
  if (groupIndex_ == 0) down_ = false;
  pressed_ = false;
  mouseInside_ = false;
  Invalidate();
}

void TWizardButtonBase::Paint(TCanvas& canvas) {
  bool subdued = !Hot() && (options_ & boMonoDisplay);
  const TBitmap& picture = !subdued ? bitmap_ : noFocus_.Empty() ? subdued_ : noFocus_;
  if (picture.Empty()) return;
  int x = picture.Width() < Width() ? (Width() - picture.Width()) / 2 : 0;
  int y = picture.Height() < Height() ? (Height() - picture.Height()) / 2 : 0;
  if (pressed_) {
    ++x;
    ++y;
  }
  canvas.BrushCopy(Bounds(x, y, picture.Width(), picture.Height()), picture,
                   Rect(0, 0, picture.Width(), picture.Height()), transparentColor_);
}

void TWizardButtonBase::LeftPress() {
  if (TForm* f = ParentForm(); f && !f->Active()) f->BringToFront();
  if (!Enabled() || !Visible()) return;
  pressed_ = true;
  mouseInside_ = true;
  Repaint();
  if (dropDown_) {
    TPoint at = ClientToScreen({0, Height()});
    dropDown_->PopupComponent = this;
    dropDown_->Popup(at.x, at.y);
    SetMouseCapture(false);
    if (!hovering_) mouseInside_ = false;
    pressed_ = false;
    Repaint();
  } else {
    SetMouseCapture(true);
  }
}

void TWizardButtonBase::LeftRelease(bool inside) {
  if (!Enabled() || !Visible() || !pressed_) return;
  pressed_ = false;
  // A release outside the button is no click, however the button came to count as hot.
  if (!inside) mouseInside_ = false;
  if (mouseInside_ && groupIndex_ != 0) {
    if (down_) {
      if (allowAllUp_) down_ = false;
    } else {
      RaiseOthers();
      down_ = true;
    }
  }
  SetMouseCapture(false);
  if (mouseInside_) {
    if (!hovering_) mouseInside_ = false;
    Repaint();
    if (!dropDown_) Click();
  } else {
    Repaint();
  }
}

void TWizardButtonBase::MouseDown(TMouseButton button, unsigned shift, int x, int y) {
  TGraphicControl::MouseDown(button, shift, x, y);
  if (button == TMouseButton::mbLeft) LeftPress();
}

void TWizardButtonBase::MouseUp(TMouseButton button, unsigned shift, int x, int y) {
  TGraphicControl::MouseUp(button, shift, x, y);
  if (button == TMouseButton::mbLeft) {
    LeftRelease(x >= 0 && y >= 0 && x < Width() && y < Height());
  } else if (button == TMouseButton::mbRight) {
    TForm* f = ParentForm();
    if (PopupMenu() || (f && f->PopupMenu())) {
      SetMouseCapture(false);
      if (!hovering_) mouseInside_ = false;
      pressed_ = false;
      Repaint();
    }
  }
}

void TWizardButtonBase::MouseEnter() {
  hovering_ = true;
  mouseInside_ = true;
  if (!down_ && Enabled()) Invalidate();
  TGraphicControl::MouseEnter();
  if (OnEnter) OnEnter(this);
}

void TWizardButtonBase::MouseLeave() {
  hovering_ = false;
  mouseInside_ = false;
  // Moving onto the partner lights this button again through the partner's enter.
  if (!down_ && Enabled()) Invalidate();
  TGraphicControl::MouseLeave();
  if (OnExit) OnExit(this);
}

bool TWizardButtonBase::DialogChar(int key) {
  if (!IsAccel(key, Caption()) || !Enabled() || !Visible()) return false;
  mouseInside_ = true;
  pressed_ = false;
  Repaint();
  Application->ProcessMessages();
  LeftPress();
  Application->ProcessMessages();
  LeftRelease(true);
  Application->ProcessMessages();
  if (!hovering_) {
    mouseInside_ = false;
    Repaint();
  }
  return true;
}

// ---- WizardButton ----

void WizardButton::SetLitByPartner(bool v) {
  if (v == litByPartner_) return;
  litByPartner_ = v;
  if (Enabled() && !mouseInside_) Invalidate();
}

void WizardButton::MouseEnter() {
  if (litByPartner_) {
    // Already lit: the partner handed the hover over.
    litByPartner_ = false;
    hovering_ = true;
    mouseInside_ = true;
    TGraphicControl::MouseEnter();
    if (OnEnter) OnEnter(this);
    return;
  }
  TWizardButtonBase::MouseEnter();
}

// ---- WizardTextButton ----

void WizardTextButton::MouseEnter() {
  hovering_ = true;
  if (auto* partner = dynamic_cast<WizardButton*>(LinkedControl())) partner->SetLitByPartner(true);
  TGraphicControl::MouseEnter();
  if (OnEnter) OnEnter(this);
}

void WizardTextButton::MouseLeave() {
  hovering_ = false;
  if (auto* partner = dynamic_cast<WizardButton*>(LinkedControl())) partner->SetLitByPartner(false);
  TGraphicControl::MouseLeave();
  if (OnExit) OnExit(this);
}

}  // namespace ui
