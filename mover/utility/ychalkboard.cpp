/*
 * Keeps a wizard's steps together with their pictures and heading, and paints them as a column.
 * The setters change this stored state and ask for a repaint; Paint then works the layout out
 * afresh. Steps refer to pictures by number and Paint does the lookup, so SetBitmap and InsertStep
 * may come in either order. current_ counts from 0, while the public step numbers start at 1.
 */
#include "mover/utility/ychalkboard.h"

#include <algorithm>

#include "mover/utility/yresources.h"

namespace utility {

using namespace platform::forms;

namespace {

constexpr int kMargin = 6;
constexpr int kStepGap = 10;
constexpr int kPictureRoom = 26;
constexpr int kLineHeight = 15;

}  // namespace

YChalkBoard::YChalkBoard(TComponent* owner) : TCustomControl(owner) {
  SetBounds(0, 0, 144, 276);
  SetColor(clBtnFace);
}

// The heading and the pictures go too, so whoever refills the board has to set them again along
// with the steps.
void YChalkBoard::RemoveAllSteps() {
  steps_.clear();
  pictures_.clear();
  headingText_.clear();
  heading_ = {};
  current_ = 0;
  Invalidate();
}

void YChalkBoard::SetHeading(const std::string& text, int pictureId, int width, int height, TColor color,
                             int value) {
  headingText_ = text;
  heading_ = {YLoadPicture(pictureId), width, height, color, value};
  Invalidate();
}

void YChalkBoard::SetBitmap(int index, int pictureId, int width, int height, TColor color, int value) {
  Picture picture{YLoadPicture(pictureId), width, height, color, value};
  // A number already in use gets the new picture in place, so the list holds one entry per number.
  for (auto& [i, p] : pictures_) {
    if (i == index) {
      p = picture;
      Invalidate();
      return;
    }
  }
  pictures_.emplace_back(index, picture);
  Invalidate();
}

void YChalkBoard::InsertStep(int step, int titleId, int flag, int noteId, int picture) {
  Step s{YLoadString(titleId), YLoadString(noteId), flag, picture};
  // A number past the end appends: with two steps, step 7 clamps to index 2. Steps behind the new
  // one move down and so change their number.
  const size_t at = static_cast<size_t>(std::clamp(step - 1, 0, StepCount()));
  steps_.insert(steps_.begin() + at, s);
  Invalidate();
}

void YChalkBoard::SetCurrentStep(int step) {
  // With no steps the upper bound below would be -1, under the lower one, which std::clamp does
  // not allow.
  if (steps_.empty()) return;
  current_ = std::clamp(step - 1, 0, StepCount() - 1);
  Invalidate();
}

void YChalkBoard::Increment() {
  // An empty list would make the remainder below divide by zero.
  if (steps_.empty()) return;
  current_ = (current_ + 1) % StepCount();
  Invalidate();
}

void YChalkBoard::Decrement() {
  // Unlike Increment this stops at the first step instead of wrapping.
  if (current_ > 0) --current_;
  Invalidate();
}

void YChalkBoard::Paint(TCanvas& canvas) {
  canvas.Brush.Color = Color();
  canvas.FillRect(Rect(0, 0, Width(), Height()));
  int y = 0;
  if (!heading_.bitmap.Empty()) {
    const TRect place = Bounds(0, 0, std::min(heading_.width, Width()), heading_.height);
    canvas.StretchDraw(place, heading_.bitmap);
    if (!headingText_.empty()) {
      canvas.Brush.Style = TBrushStyle::bsClear;
      canvas.Font.Assign(Font());
      canvas.Font.SetColor(clWhite);
      canvas.Font.SetStyle(fsBold);
      TRect text = place.Inflated(-kMargin, 0);
      canvas.DrawText(headingText_, text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
      canvas.Brush.Style = TBrushStyle::bsSolid;
    }
    y = heading_.height;
  }
  y += kStepGap;
  for (int i = 0; i < StepCount(); ++i) {
    const Step& step = steps_[i];
    // A hidden step takes no room but keeps its number: with step 2 hidden the list reads 1, 3.
    if (step.flag == 0) continue;
    const bool current = i == current_;
    const Picture* picture = nullptr;
    for (const auto& [index, p] : pictures_) {
      if (index == step.picture) picture = &p;
    }
    if (current && picture && !picture->bitmap.Empty()) {
      canvas.Draw(kMargin, y, picture->bitmap);
    }
    canvas.Brush.Style = TBrushStyle::bsClear;
    canvas.Font.Assign(Font());
    canvas.Font.SetStyle(fsBold);
    canvas.Font.SetColor(current ? (picture ? picture->color : clWindowText) : clGrayText);
    TRect title = Rect(kMargin + kPictureRoom, y, Width() - kMargin, y + kLineHeight);
    canvas.DrawText(std::to_string(i + 1) + ". " + step.title, title, DT_SINGLELINE | DT_NOPREFIX);
    canvas.Font.SetStyle(0);
    canvas.Font.SetColor(current ? clWindowText : clGrayText);
    TRect note = Rect(kMargin + kPictureRoom, y + kLineHeight, Width() - kMargin, y + 3 * kLineHeight);
    canvas.DrawText(step.note, note, DT_WORDBREAK | DT_NOPREFIX);
    canvas.Brush.Style = TBrushStyle::bsSolid;
    // One title line, two note lines and the gap make 3 * 15 + 10 = 55, so without a heading the
    // shown steps start at 10, 65, 120.
    y += 3 * kLineHeight + kStepGap;
  }
  // A line between the step list and the page.
  canvas.Pen.Color = clBtnShadow;
  canvas.MoveTo(Width() - 2, 0);
  canvas.LineTo(Width() - 2, Height());
  canvas.Pen.Color = clBtnHighlight;
  canvas.MoveTo(Width() - 1, 0);
  canvas.LineTo(Width() - 1, Height());
}

}  // namespace utility
