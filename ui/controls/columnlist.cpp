/*
 * Draws list rows as columns cut from one '|'-separated text and keeps an int value beside each
 * row. The texts live in Items and the values in records_, and the valuelines helpers work on
 * both, so rows that carry a value are added through Add or Insert. DrawItem asks LineEnabled for
 * the colour and GetColStringFromStr for each field. The setters only store a setting and
 * invalidate the list.
 */
#include "ui/controls/columnlist.h"

namespace ui {

using namespace platform::forms;

TColumnList::TColumnList(TComponent* owner) : TCustomListBox(owner) { SetStyle(TListBoxStyle::lbOwnerDrawFixed); }

void TColumnList::SetAllowDisabledLines(bool v) { allowDisabled_ = v; Invalidate(); }
void TColumnList::SetShowColLines(bool v) { showColLines_ = v; Invalidate(); }
void TColumnList::SetClipText(bool v) { clipText_ = v; Invalidate(); }
void TColumnList::SetDisColor(TColor c) { disabledColor_ = c; Invalidate(); }
// Columns count from 1 and the array from 0, so n must be 1 to kColumns; it is not checked here.
void TColumnList::SetPos(int n, int x) { pos_[n - 1] = x; Invalidate(); }
void TColumnList::SetAlign(int n, TColListAlign a) { align_[n - 1] = a; Invalidate(); }

int TColumnList::Add(const std::string& text, int value) { return valuelines::Add(Items, records_, text, value); }
void TColumnList::Insert(int index, const std::string& text, int value) {
  valuelines::Insert(Items, records_, index, text, value);
}

int TColumnList::GetVal(int index) const {
  // The row is tested first, because a missing record on a valid row must read 0 and not -1.
  if (valuelines::Resolve(index, ItemIndex(), Items.Count()) < 0) return -1;
  const TStrListItem* r = valuelines::Record(Items, index, ItemIndex());
  return r ? r->value : 0;
}

std::string TColumnList::GetStr(int index) const { return valuelines::Str(Items, index, ItemIndex()); }

// Looks at the record itself, since GetVal returns 0 both for a stored 0 and for no record, and a
// row without one counts as enabled.
bool TColumnList::LineEnabled(int index) const {
  const TStrListItem* r = valuelines::Record(Items, index, ItemIndex());
  return !r || r->value != 0;
}

std::string TColumnList::GetColStringFromStr(const std::string& text, int n) {
  std::string rest = text;
  if (rest.empty()) return rest;
  // A closing bar lets the last field end like the others. For "A||C", field 2 is the empty text
  // between the bars and field 3 is "C".
  if (rest.back() != '|') rest += '|';
  std::string field;
  for (int i = 1; i <= n; ++i) {
    if (rest.empty()) return std::string();
    // The previous round left its closing bar at the front; only that one is removed, so an empty
    // field keeps its place.
    if (i > 1 && rest[0] == '|') rest.erase(0, 1);
    size_t bar = rest.find('|');
    field = rest.substr(0, bar);
    if (bar == std::string::npos) rest.clear();
    else rest.erase(0, bar);
  }
  return field;
}

void TColumnList::DrawItem(int index, const TRect& rect, unsigned state) {
  if (OnPreDrawItem) OnPreDrawItem(this, index, rect, state);
  TCanvas& c = *Canvas();
  c.FillRect(rect);
  std::string text = Items.Get(index);
  TColor savedColor = c.Font.Color();
  bool greyed = allowDisabled_ && !LineEnabled(index);
  if (greyed) c.Font.SetColor(disabledColor_);
  int textHeight = c.TextHeight("abcghi");
  c.Pen.Color = c.Font.Color();
  for (int k = 1; k <= kColumns; ++k) {
    int x = pos_[k - 1];
    bool nextUsed = k < kColumns && pos_[k] != -1;
    // A column without a position is still drawn when the next one has one; its text then starts
    // from x = -1.
    if (x == -1 && !nextUsed) continue;
    if (showColLines_) {
      c.MoveTo(x, rect.top);
      c.LineTo(x, rect.bottom);
    }
    // A row with fewer fields than columns draws the missing ones empty.
    std::string s = GetColStringFromStr(text, k);
    int y = rect.top + (rect.Height() - textHeight) / 2;
    int right = 0;
    // A column ends one pixel before the next position, or at the list's width if the next is
    // unused: with positions 0 and 100, column 1 ends at 99. A column starting beyond the width
    // keeps 0 and is skipped.
    if (x < Width()) right = nextUsed ? pos_[k] - 1 : Width();
    if (right == 0) continue;
    int tx = align_[k - 1] == TColListAlign::claRight ? right - 3 - c.TextWidth(s) : x + 7;
    if (clipText_) c.TextRect(Rect(x + 1, rect.top, right, rect.bottom), tx, y, s);
    else c.TextOut(tx, y, s);
  }
  // The canvas is shared by the rows, so the grey must not carry over to the next one.
  if (greyed) c.Font.SetColor(savedColor);
  if (OnDrawItem) OnDrawItem(this, index, rect, state);
}

}  // namespace ui
