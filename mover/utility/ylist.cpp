/*
 * Draws a scrolling list of one-text rows with optional header, icons and check boxes, and handles
 * its mouse and keys. Clicks and keys end in SetSelectedItem, SetTop or SetLeft, which clamp their
 * values and ask for a repaint. The geometry helpers rest on Bars, which decides on the scroll
 * bars, and are shared by Paint and MouseDown so that hits match what is drawn. YCheckedListCtrl
 * adds the check states: CheckBoxPressed and ToggleKey flip a row's box, and Init has to run for
 * the boxes to show.
 */
#include "mover/utility/ylist.h"

#include <algorithm>

#include "platform/forms/paint_util.h"
#include "platform/forms/stdctrls.h"

namespace utility {

using namespace platform::forms;

namespace {

constexpr int kIconSize = 16;
constexpr int kRowHeight = kIconSize + 1;
constexpr int kTextGap = 3;
constexpr int kWheelStep = 120;
constexpr int kWheelRows = 3;
constexpr int kHorizontalStep = 20;

// A check box face: sunken white square, with a tick when checked.
void DrawCheckBox(TCanvas& canvas, const TRect& r, bool checked, bool enabled) {
  canvas.DrawEdge(r, EDGE_SUNKEN, BF_RECT);
  canvas.Brush.Color = enabled ? clWindow : clBtnFace;
  canvas.FillRect(r.Inflated(-2, -2));
  if (!checked) return;
  canvas.Pen.Color = enabled ? clWindowText : clGrayText;
  // Three strokes, one pixel lower each time, make the tick three pixels thick.
  for (int i = 0; i < 3; ++i) {
    canvas.MoveTo(r.left + 3, r.top + 5 + i);
    canvas.LineTo(r.left + 5, r.top + 7 + i);
    canvas.LineTo(r.left + 10, r.top + 2 + i);
  }
}

}  // namespace

YListCtrl::YListCtrl(TComponent* owner) : TCustomControl(owner) {
  SetBounds(0, 0, 200, 150);
  SetColor(clWindow);
  SetTabStop(true);
}

void YListCtrl::SetImageList(const TImageList* images) {
  images_ = images;
  Invalidate();
}

int YListCtrl::InsertColumn(const std::string& caption, TAlignment alignment, int width) {
  columns_.push_back({caption, alignment, std::max(0, width)});
  Invalidate();
  return static_cast<int>(columns_.size()) - 1;
}

int YListCtrl::GetColumnWidth(int column) const {
  return column >= 0 && column < ColumnCount() ? columns_[column].width : 0;
}

void YListCtrl::SetColumnWidth(int column, int width) {
  if (column < 0 || column >= ColumnCount()) return;
  columns_[column].width = std::max(0, width);
  // Narrower columns can leave the old offset past the end of the content; setting it again clamps
  // it.
  SetLeft(left_);
  Invalidate();
}

int YListCtrl::InsertItem(int row, const std::string& text, int image, uintptr_t data) {
  // A check state of 0 marks a row made while the list had no boxes; Init turns it into
  // kUnchecked.
  Row r{text, image, data, checkBoxes_ ? YCheckedListCtrl::kUnchecked : 0};
  // A row out of range, such as -1, appends.
  if (row < 0 || row > GetItemCount()) row = GetItemCount();
  rows_.insert(rows_.begin() + row, r);
  // Keeps the same item selected: with row 2 selected, an insert at 1 moves the selection to 3.
  // With no selection -1 stays, since row is at least 0 here.
  if (selected_ >= row) ++selected_;
  Invalidate();
  return row;
}

void YListCtrl::DeleteAllItems() {
  // Columns and their widths stay, so the list can be refilled at once.
  rows_.clear();
  selected_ = -1;
  top_ = 0;
  Invalidate();
}

std::string YListCtrl::GetItemText(int row) const {
  return row >= 0 && row < GetItemCount() ? rows_[row].text : std::string();
}

uintptr_t YListCtrl::GetItemData(int row) const { return row >= 0 && row < GetItemCount() ? rows_[row].data : 0; }

void YListCtrl::SetSelectedItem(int row) {
  // A row out of range clears the selection.
  selected_ = row >= 0 && row < GetItemCount() ? row : -1;
  if (selected_ >= 0) {
    // Scrolls just far enough. With 10 visible rows from top 0, selecting row 12 sets the top to
    // 3, so that 12 is the last one showing.
    if (selected_ < top_) SetTop(selected_);
    else if (selected_ >= top_ + VisibleRows()) SetTop(selected_ - VisibleRows() + 1);
  }
  Invalidate();
}

int YListCtrl::GetStringWidth(const std::string& text) const {
  TBitmap scratch(1, 1);
  TCanvas& canvas = scratch.Canvas();
  canvas.Font.Assign(Font());
  return canvas.TextWidth(text);
}

int YListCtrl::RowHeight() const { return kRowHeight; }

// With no columns there is no header, even when it is switched on.
int YListCtrl::HeaderHeight() const { return showHeader_ && !columns_.empty() ? RowHeight() + 2 : 0; }

int YListCtrl::ImagesWidth() const {
  return (checkBoxes_ ? kBoxSize + kTextGap : 0) + (images_ ? kIconSize + kTextGap : 0);
}

int YListCtrl::ContentWidth() const {
  // The 2 is the gap before the first box or icon; Paint and CheckBoxPressed use the same number.
  // Row texts add nothing here, so without columns a long text does not widen the scroll range.
  int width = 2 + ImagesWidth();
  for (const Column& c : columns_) width += c.width;
  return width;
}

int YListCtrl::VisibleRows() const {
  int room = Height() - 2 * kBorder - HeaderHeight() - (HasHorizontalBar() ? kScrollBarSize : 0);
  // Whole rows count, so one cut off at the bottom does not. At least 1 is returned, so that
  // paging still moves in a very low list.
  return std::max(1, room / RowHeight());
}

void YListCtrl::Bars(bool* vertical, bool* horizontal) const {
  // Worked out from the plain size of the control. Inside and VisibleRows ask for the bars
  // themselves, so using them here would recurse without end.
  const int height = Height() - 2 * kBorder - HeaderHeight(), width = Width() - 2 * kBorder;
  const int rows = GetItemCount() * RowHeight(), content = ContentWidth();
  *vertical = rows > height;
  *horizontal = content > width - (*vertical ? kScrollBarSize : 0);
  // The horizontal bar hides the last row: then the rows need the vertical one too.
  if (*horizontal && !*vertical) *vertical = rows > height - kScrollBarSize;
}

bool YListCtrl::HasVerticalBar() const {
  bool vertical = false, horizontal = false;
  Bars(&vertical, &horizontal);
  return vertical;
}

bool YListCtrl::HasHorizontalBar() const {
  bool vertical = false, horizontal = false;
  Bars(&vertical, &horizontal);
  return horizontal;
}

TRect YListCtrl::Inside() const {
  return Rect(kBorder, kBorder, Width() - kBorder - (HasVerticalBar() ? kScrollBarSize : 0),
              Height() - kBorder - (HasHorizontalBar() ? kScrollBarSize : 0));
}

void YListCtrl::SetTop(int top) {
  // With 30 rows and 10 visible the top goes no further than 20; a list that fits stays at 0.
  top_ = std::clamp(top, 0, std::max(0, GetItemCount() - VisibleRows()));
  Invalidate();
}

void YListCtrl::SetLeft(int left) {
  left_ = std::clamp(left, 0, std::max(0, ContentWidth() - Inside().Width()));
  Invalidate();
}

void YListCtrl::Paint(TCanvas& canvas) {
  canvas.Font.Assign(Font());
  canvas.DrawEdge(Rect(0, 0, Width(), Height()), EDGE_SUNKEN, BF_RECT);
  const TRect inside = Inside();
  if (HasVerticalBar()) {
    DrawScrollBar(canvas, Rect(inside.right, kBorder, inside.right + kScrollBarSize, inside.bottom), true, top_,
                  GetItemCount(), VisibleRows());
  }
  if (HasHorizontalBar()) {
    DrawScrollBar(canvas, Rect(kBorder, inside.bottom, inside.right, inside.bottom + kScrollBarSize), false,
                  left_, ContentWidth(), inside.Width());
  }
  // Set after the frame and the bars, which lie outside this area. It keeps scrolled texts and a
  // partly visible last row from running over them.
  canvas.SetClipRect(inside);
  canvas.Brush.Color = Enabled() ? Color() : clBtnFace;
  canvas.FillRect(inside);
  const int rowHeight = RowHeight();
  int y = inside.top;
  if (HeaderHeight() > 0) {
    int x = inside.left - left_;
    for (const Column& column : columns_) {
      // The first header cell also spans the boxes and icons, so that later columns start where
      // ContentWidth counts them.
      const int width = column.width + (&column == &columns_.front() ? 2 + ImagesWidth() : 0);
      const TRect r = Rect(x, y, x + width, y + HeaderHeight());
      canvas.Brush.Color = clBtnFace;
      canvas.FillRect(r);
      canvas.DrawEdge(r, EDGE_RAISED, BF_RECT | BF_SOFT);
      canvas.Brush.Style = TBrushStyle::bsClear;
      canvas.Font.SetColor(clBtnText);
      TRect t = r.Inflated(-4, 0);
      canvas.DrawText(column.caption, t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
      canvas.Brush.Style = TBrushStyle::bsSolid;
      x += width;
    }
    // The header goes on to the right edge.
    if (x < inside.right) {
      // Two pixels past the edge, where the clip hides the right side of the raised frame and the
      // header seems to run on.
      const TRect rest = Rect(x, y, inside.right + 2, y + HeaderHeight());
      canvas.Brush.Color = clBtnFace;
      canvas.FillRect(rest);
      canvas.DrawEdge(rest, EDGE_RAISED, BF_RECT | BF_SOFT);
    }
    y += HeaderHeight();
  }
  // The first column's width is its text's; the check box and the icon lie before it.
  const int firstWidth = columns_.empty() ? inside.Width() : columns_.front().width;
  // Runs until the bottom is passed, so a partly visible row is drawn too.
  for (int row = top_; row < GetItemCount() && y < inside.bottom; ++row, y += rowHeight) {
    const Row& r = rows_[row];
    int x = inside.left - left_ + 2;
    if (checkBoxes_) {
      DrawCheckBox(canvas, Bounds(x, y + (rowHeight - kBoxSize) / 2, kBoxSize, kBoxSize),
                   r.check == YCheckedListCtrl::kChecked, Enabled());
      x += kBoxSize + kTextGap;
    }
    // A row with a negative image leaves x alone, so its text starts where the icon would be.
    if (images_ && r.image >= 0) {
      images_->Draw(canvas, x, y + (rowHeight - kIconSize) / 2, r.image, Enabled());
      x += kIconSize + kTextGap;
    }
    const int textRight = inside.left - left_ + 2 + ImagesWidth() + firstWidth;
    // The highlight hugs the text: its width plus 2 pixels on either side, cut at the column's
    // end. The outer max keeps the width from going negative in a very narrow column.
    const TRect text = Rect(x, y, std::max(x, std::min(textRight, x + GetStringWidth(r.text) + 4)), y + rowHeight);
    const bool selected = row == selected_;
    if (selected) {
      canvas.Brush.Color = Focused() ? clHighlight : clBtnFace;
      canvas.FillRect(text);
    }
    canvas.Font.SetColor(!Enabled() ? clGrayText : selected && Focused() ? clHighlightText : clWindowText);
    canvas.Brush.Style = TBrushStyle::bsClear;
    TRect inner = text.Inflated(-2, 0);
    canvas.DrawText(r.text, inner, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    canvas.Brush.Style = TBrushStyle::bsSolid;
    if (selected && Focused()) canvas.DrawFocusRect(text);
  }
  canvas.ResetClip();
}

void YListCtrl::MouseDown(TMouseButton button, unsigned shift, int x, int y) {
  if (CanFocus() && !Focused()) SetFocus();
  const TRect inside = Inside();
  // The bars come first and return, so a press on them does not select a row.
  if (HasVerticalBar() && x >= inside.right && y < inside.bottom) {
    const TRect bar = Rect(inside.right, kBorder, inside.right + kScrollBarSize, inside.bottom);
    const int hit = ScrollBarHit(bar, true, top_, GetItemCount(), VisibleRows(), {x, y});
    // A hit of 1 or -1 moves by one row, 2 or -2 by a page; other results leave the top where it
    // is.
    SetTop(top_ + (hit == -1 ? -1 : hit == 1 ? 1 : hit == -2 ? -VisibleRows() : hit == 2 ? VisibleRows() : 0));
    return;
  }
  if (HasHorizontalBar() && y >= inside.bottom) {
    const TRect bar = Rect(kBorder, inside.bottom, inside.right, inside.bottom + kScrollBarSize);
    const int hit = ScrollBarHit(bar, false, left_, ContentWidth(), inside.Width(), {x, y});
    const int page = inside.Width();
    SetLeft(left_ + (hit == -1 ? -kHorizontalStep : hit == 1 ? kHorizontalStep : hit == -2 ? -page : hit == 2 ? page : 0));
    return;
  }
  if (button == TMouseButton::mbLeft && y >= inside.top + HeaderHeight()) {
    // Taken before SetSelectedItem, which may scroll. With top 3 and 40 pixels below the header,
    // 40 / 17 is 2, so row 5 is hit.
    const int row = top_ + (y - inside.top - HeaderHeight()) / RowHeight();
    if (row < GetItemCount()) {
      SetSelectedItem(row);
      // Adding left_ turns x into a content position, so the box is found at the same place
      // however far the list is scrolled sideways.
      CheckBoxPressed(row, x - inside.left + left_);
    }
  }
  TControl::MouseDown(button, shift, x, y);
}

void YListCtrl::MouseWheel(int delta, unsigned shift) {
  // Whole notches count: 120 gives one step of 20 pixels, or 3 rows below, and a positive delta
  // goes left or up.
  if (shift & ssShift) SetLeft(left_ - delta / kWheelStep * kHorizontalStep);
  else SetTop(top_ - delta / kWheelStep * kWheelRows);
}

bool YListCtrl::KeyDown(int& key, unsigned shift) {
  if (TWinControl::KeyDown(key, shift)) return true;
  const int last = GetItemCount() - 1;
  switch (key) {
    // With nothing selected, selected_ is -1, and both Up and Down land on row 0. An empty list
    // still consumes the key.
    case VK_UP: if (last >= 0) SetSelectedItem(std::max(0, selected_ - 1)); return true;
    case VK_DOWN: if (last >= 0) SetSelectedItem(std::min(last, selected_ + 1)); return true;
    case VK_HOME: if (last >= 0) SetSelectedItem(0); return true;
    case VK_END: if (last >= 0) SetSelectedItem(last); return true;
    case VK_LEFT: SetLeft(left_ - kHorizontalStep); return true;
    case VK_RIGHT: SetLeft(left_ + kHorizontalStep); return true;
    // Counts as handled when a box was flipped, so the key goes unhandled with no row selected.
    case VK_SPACE: return ToggleKey(selected_);
    default: return false;
  }
}

YCheckedListCtrl::YCheckedListCtrl(TComponent* owner) : YListCtrl(owner) {}

void YCheckedListCtrl::Init() {
  checkBoxes_ = true;
  showHeader_ = false;
  // Rows added before Init have no state yet and start out unchecked.
  for (Row& r : rows_) {
    if (r.check == 0) r.check = kUnchecked;
  }
  Invalidate();
}

int YCheckedListCtrl::InsertCheckedItem(const std::string& text, int image, uintptr_t data, int row) {
  const int at = InsertItem(row, text, image, data);
  // Set here as well, because InsertItem leaves 0 when Init has not run.
  rows_[at].check = kUnchecked;
  return at;
}

int YCheckedListCtrl::GetCheck(int row) const { return row >= 0 && row < GetItemCount() ? rows_[row].check : 0; }

void YCheckedListCtrl::SetCheck(int row, int state) {
  // States other than the two box values are ignored, so a row cannot be put back to 0.
  if (row < 0 || row >= GetItemCount() || (state != kChecked && state != kUnchecked)) return;
  rows_[row].check = state;
  Invalidate();
}

bool YCheckedListCtrl::CheckBoxPressed(int row, int x) {
  // The box begins 2 pixels in, as Paint draws it; presses on the icon or the text just select the
  // row.
  if (x < 2 || x >= 2 + kBoxSize) return false;
  return ToggleKey(row);
}

bool YCheckedListCtrl::ToggleKey(int row) {
  // A disabled list refuses the user's toggles, while SetCheck still works for code.
  if (row < 0 || row >= GetItemCount() || !Enabled()) return false;
  SetCheck(row, GetCheck(row) == kChecked ? kUnchecked : kChecked);
  return true;
}

}  // namespace utility
