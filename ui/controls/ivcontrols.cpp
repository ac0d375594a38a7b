/*
 * Draws group boxes with an aligned caption, keeps a radio group's buttons in step with its text
 * lines, and switches list and combo boxes to right-to-left window styles. In the radio group, a
 * change of Items leads to UpdateButtons, which creates or frees buttons, reapplies the checked
 * index and lays the buttons out again. Clicks come back through ButtonClicked, while updating_
 * marks checks made by code so that they are not taken for clicks. Resizing and column changes go
 * straight to ArrangeButtons.
 */
#include "ui/controls/ivcontrols.h"

#include <algorithm>

#include "platform/forms/bidi.h"
#include "platform/forms/graphics.h"
#include "platform/forms/properties.h"

namespace ui {

using namespace platform::forms;

// ---- group box and radio group ----

void TIvCustomGroupBox::SetAlignment(TAlignment a) {
  if (a == alignment_) return;
  alignment_ = a;
  Invalidate();
}

TRect TIvCustomGroupBox::CaptionRect(TCanvas& canvas) const {
  if (Caption().empty()) return TRect{};
  canvas.Font.Assign(Font());
  int h = canvas.TextHeight("0");
  TRect r = Rect(8, 0, Width() - 16, h);
  // DT_CALCRECT only measures: it fits r to the caption and draws nothing. In a box 185 wide, a 40
  // pixel caption aligned right then spans 137 to 177.
  canvas.DrawText(Caption(), r, DT_CALCRECT | DT_SINGLELINE);
  int w = r.Width();
  switch (alignment_) {
    case TAlignment::taRightJustify: return Rect(Width() - 8 - w, 0, Width() - 8, h);
    case TAlignment::taCenter: {
      int left = (Width() - r.right - 16) / 2 + 8;
      return Rect(left, 0, left + w, h);
    }
    case TAlignment::taLeftJustify: break;
  }
  return Rect(8, 0, 8 + w, h);
}

void TIvCustomGroupBox::Paint(TCanvas& canvas) {
  canvas.Font.Assign(Font());
  int h = canvas.TextHeight("0");
  // The frame starts about half a text line down, so the caption sits across its top edge: with h
  // = 13 the top is 5.
  TRect frame = Rect(0, h / 2 - 1, Width(), Height());
  if (Ctl3D) {
    canvas.Brush.Color = clBtnHighlight;
    canvas.FrameRect(frame.Offset(1, 1));
    canvas.Brush.Color = clBtnShadow;
    canvas.FrameRect(Rect(frame.left, frame.top, frame.right - 1, frame.bottom - 1));
  } else {
    canvas.Brush.Color = clWindowFrame;
    canvas.FrameRect(frame);
  }
  if (Caption().empty()) return;
  TRect r = CaptionRect(canvas);
  canvas.Brush.Color = Color();
  canvas.FillRect(r);
  // CaptionRect assigns the box's font again, so a grey set before that call would be lost.
  if (!Enabled()) canvas.Font.SetColor(clGrayText);
  canvas.DrawText(Caption(), r, DT_SINGLELINE);
}

// ---- radio group ----

namespace {

// The lines of a radio group are a translatable text list, "Items".
void RegisterRadioGroupItems() {
  static const bool registered = [] {
    TPropertyInfo p;
    p.className = TIvCustomRadioGroup::StaticClassName();
    p.name = "Items";
    p.kind = TPropKind::Strings;
    p.strings = [](TObject* o) { return &static_cast<TIvCustomRadioGroup*>(o)->Items; };
    TPropertyRegistry::Instance().Register(std::move(p));
    return true;
  }();
  (void)registered;
}

}  // namespace

TIvCustomRadioGroup::TIvCustomRadioGroup(TComponent* owner) : TIvCustomGroupBox(owner) {
  RegisterRadioGroupItems();
  SetBounds(0, 0, 185, 105);
  Items.OnChange = [this] { UpdateButtons(); };
}

void TIvCustomRadioGroup::SetItemIndex(int index) {
  // An index without a line clears the choice: with three lines, 5 becomes -1 and each button is
  // unchecked.
  if (index < -1 || index >= Items.Count()) index = -1;
  itemIndex_ = index;
  updating_ = true;
  for (int i = 0; i < ButtonCount(); ++i) buttons_[i]->SetChecked(i == index);
  updating_ = false;
}

void TIvCustomRadioGroup::SetColumns(int columns) {
  columns = std::clamp(columns, 1, 16);
  if (columns == columns_) return;
  columns_ = columns;
  ArrangeButtons();
}

void TIvCustomRadioGroup::UpdateButtons() {
  int count = Items.Count();
  while (ButtonCount() > count) buttons_.back()->Free();  // Notification drops it
  while (ButtonCount() < count) {
    auto* button = new TRadioButton(this);
    button->SetParent(this);
    button->OnClick = [this, button](TObject*) { ButtonClicked(button); };
    buttons_.push_back(button);
  }
  for (int i = 0; i < count; ++i) buttons_[i]->SetCaption(Items[i]);
  // Shrinking from five lines to three with index 4 leaves nothing checked. SetItemIndex then
  // brings new buttons into the right state too.
  if (itemIndex_ >= count) itemIndex_ = -1;
  SetItemIndex(itemIndex_);
  ArrangeButtons();
}

// The buttons fill the area below the caption column by column, each column as wide as the
// others; spare height is shared out above and below.
void TIvCustomRadioGroup::ArrangeButtons() {
  // Without buttons perColumn would be 0, and the divisions by it below would fail.
  if (buttons_.empty()) return;
  TBitmap measure(1, 1);
  measure.Canvas().Font.Assign(Font());
  int fontHeight = measure.Canvas().TextHeight("0");
  int count = ButtonCount();
  // Rounded up, so five buttons in two columns make three rows: 0 to 2 stand in the first column,
  // 3 and 4 in the second.
  int perColumn = (count + columns_ - 1) / columns_;
  int width = (Width() - 10) / columns_;
  int spare = std::max(0, Height() - fontHeight - 5);
  int height = spare / perColumn;
  int top = fontHeight + 1 + (spare % perColumn) / 2;
  for (int i = 0; i < count; ++i)
    buttons_[i]->SetBounds((i / perColumn) * width + 8, (i % perColumn) * height + top, width, height);
}

void TIvCustomRadioGroup::ButtonClicked(TRadioButton* button) {
  if (updating_ || !button->Checked()) return;
  for (int i = 0; i < ButtonCount(); ++i)
    if (buttons_[i] == button && itemIndex_ != i) {
      // Stored before Click so that a handler asking for ItemIndex gets the new line. Clicking the
      // line already chosen does not get here.
      itemIndex_ = i;
      Click();
    }
}

void TIvCustomRadioGroup::Resize() {
  TIvCustomGroupBox::Resize();
  ArrangeButtons();
}

void TIvCustomRadioGroup::Notification(TComponent* component, TOperation operation) {
  TIvCustomGroupBox::Notification(component, operation);
  if (operation == TOperation::opRemove)
    buttons_.erase(std::remove(buttons_.begin(), buttons_.end(), component), buttons_.end());
}

// ---- list box and combo box ----

// The switch gives the window the styles of right-to-left reading: lines right-aligned, read
// right to left, the scroll bar on the left (the combo box's arrow too).
constexpr unsigned kBidiStyles = WS_EX_RIGHT | WS_EX_RTLREADING | WS_EX_LEFTSCROLLBAR;

void TIvCustomListBox::SetBidirectional(bool v) {
  if (v == bidirectional_) return;
  bidirectional_ = v;
  // Only the three reading-order bits change; the window's other extended styles stay as they are.
  SetExStyle(v ? ExStyle() | kBidiStyles : ExStyle() & ~kBidiStyles);
}

void TIvCustomComboBox::SetBidirectional(bool v) {
  if (v == bidirectional_) return;
  bidirectional_ = v;
  SetExStyle(v ? ExStyle() | kBidiStyles : ExStyle() & ~kBidiStyles);
}

}  // namespace ui
