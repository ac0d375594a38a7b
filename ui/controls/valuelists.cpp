/*
 * Keeps a record beside each line added with a value, attached as the line's object, and reads
 * values and flags back through it. Every lookup first resolves the index, so the current-line
 * marker and out-of-range indexes are handled in one place. The column list draws its lines from
 * the '|'-separated text plus those records. The number field checks its text on leaving and on
 * Return, and takes the focus back when the check fails.
 */
#include "ui/controls/valuelists.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/forms/application.h"
#include "platform/forms/forms.h"

namespace ui {

using namespace platform::forms;

// Records are allocated one by one, so the pointers handed to the lines stay valid when the vector
// grows. None is removed before the list goes.
TStrListItem* TLineRecords::Make(int value) {
  records_.push_back(std::make_unique<TStrListItem>());
  records_.back()->value = value;
  return records_.back().get();
}

namespace valuelines {

// With no current line, an itemIndex of -1 fails the range test like any other outside index.
int Resolve(int index, int itemIndex, int count) {
  if (index == kCurrentLine) index = itemIndex;
  return index >= 0 && index < count ? index : -1;
}

int Add(TStrings& items, TLineRecords& records, const std::string& text, int value) {
  return items.AddObject(text, records.Make(value));
}

void Insert(TStrings& items, TLineRecords& records, int index, const std::string& text, int value) {
  items.InsertObject(index, text, records.Make(value));
}

// The cast relies on every object in the list being a TStrListItem. A line without an object gives
// null, which callers must expect.
TStrListItem* Record(const TStrings& items, int index, int itemIndex) {
  int i = Resolve(index, itemIndex, items.Count());
  return i < 0 ? nullptr : static_cast<TStrListItem*>(items.Objects(i));
}

std::string Str(const TStrings& items, int index, int itemIndex) {
  int i = Resolve(index, itemIndex, items.Count());
  return i < 0 ? std::string() : items[i];
}

}  // namespace valuelines

namespace {
// A stored value of -1 cannot be told from a missing record.
int ValueOf(const TStrListItem* r) { return r ? r->value : -1; }
}  // namespace

// ---- TColChkList ----

TColChkList::TColChkList(TComponent* owner) : TCustomListBox(owner) { SetStyle(TListBoxStyle::lbOwnerDrawFixed); }

int TColChkList::Add(const std::string& text, int value) { return valuelines::Add(Items, records_, text, value); }
void TColChkList::Insert(int index, const std::string& text, int value) {
  valuelines::Insert(Items, records_, index, text, value);
}
TStrListItem* TColChkList::Record(int index) const { return valuelines::Record(Items, index, ItemIndex()); }
int TColChkList::GetVal(int index) const { return ValueOf(Record(index)); }
std::string TColChkList::GetStr(int index) const { return valuelines::Str(Items, index, ItemIndex()); }
bool TColChkList::IsChecked(int index) const { return Record(index) && Record(index)->checked; }
bool TColChkList::IsEnabled(int index) const { return !Record(index) || Record(index)->enabled; }
double TColChkList::GetFVal(int index) const { return Record(index) ? Record(index)->fvalue : 0.0; }

void TColChkList::SetFVal(double value, int index) {
  if (TStrListItem* r = Record(index)) r->fvalue = value;
}

void TColChkList::SetChecked(bool checked, int index) {
  if (TStrListItem* r = Record(index)) r->checked = checked;
  InvalidateLine(index);
}

void TColChkList::SetEnabled(bool enabled, int index) {
  if (TStrListItem* r = Record(index)) r->enabled = enabled;
  InvalidateLine(index);
}

// The form layer repaints a control as a whole; the line's rectangle is what changed.
void TColChkList::InvalidateLine(int) { Invalidate(); }

// n is 1-based and used unchecked as an index, so it must be 1 to 9.
void TColChkList::SetPos(int n, int x) {
  pos_[n - 1] = x;
  Invalidate();
}

void TColChkList::SetAlign(int n, TColChkListAlign a) {
  align_[n - 1] = a;
  Invalidate();
}

// Unlike the n of SetPos and SetAlign, col is 0-based: 0 means the column that SetPos(1, x)
// places.
void TColChkList::SetChkCol(int col) {
  checkBoxCol_ = col;
  Invalidate();
}

// For "a||b", pass 1 takes "a" and leaves "||b"; pass 2 drops one bar and takes an empty piece;
// pass 3 drops the next and takes "b". The bar is dropped only from pass 2 on, so a text that
// starts with a bar has an empty first column.
std::string TColChkList::GetColStringFromStr(const std::string& text, int n) {
  // The last column has no bar after it and stays in the rest, so a column number beyond it
  // takes the last column again.
  std::string rest = text, piece;
  for (int i = 1; i <= n; ++i) {
    if (i > 1 && !rest.empty() && rest[0] == '|') rest.erase(0, 1);
    size_t bar = rest.find('|');
    piece = rest.substr(0, bar);
    if (bar != std::string::npos) rest.erase(0, bar);
  }
  return piece;
}

// Column positions are used as x directly, without adding rect.left. The background is filled
// first, and OnDrawItem runs last, so a handler can draw over the finished line.
void TColChkList::DrawItem(int index, const TRect& rect, unsigned state) {
  TCanvas& c = *Canvas();
  c.FillRect(rect);
  std::string text = Items.Get(index);
  bool enabled = IsEnabled(index);
  if (!enabled) c.Font.SetColor(clBtnShadow);
  int textHeight = c.TextHeight("abcghi");
  for (int n = 1; n <= kColumns; ++n) {
    if (pos_[n - 1] == -1) continue;
    std::string piece = GetColStringFromStr(text, n);
    int y = rect.top + (rect.Height() - textHeight) / 2;
    int x = pos_[n - 1];
    // For a right-aligned column the position is the right edge of the text.
    if (align_[n - 1] == TColChkListAlign::ckaRight) x -= c.TextWidth(piece);
    c.TextOut(x, y, piece);
  }
  if (checkBoxCol_ != -1 && checkBoxCol_ < kColumns) {
    TRect box;
    box.left = pos_[checkBoxCol_];
    box.top = rect.top + 2;
    box.right = box.left + 12;
    box.bottom = rect.top + 14;
    // Kept from the first box drawn; later lines differ only in top and bottom, while left and
    // right are what forms compare.
    if (CheckBoxRect.left == 0 && CheckBoxRect.right == 0) CheckBoxRect = box;
    TRect inside = c.DrawEdge(box, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
    c.Brush.Color = enabled ? clWindow : clBtnFace;
    c.FillRect(inside);
    if (IsChecked(index)) {
      // Top of each of seven short vertical strokes, one pixel apart: they go down to the third,
      // then climb to the last, forming the tick.
      static const int kTickTop[7] = {3, 4, 5, 4, 3, 2, 1};
      c.Pen.Color = enabled ? clBlack : clBtnShadow;
      for (int i = 0; i < 7; ++i) {
        c.MoveTo(box.left + 1 + i, box.top + kTickTop[i]);
        c.LineTo(box.left + 1 + i, box.top + kTickTop[i] + 3);
      }
    }
  }
  if (OnDrawItem) OnDrawItem(this, index, rect, state);
}

// ---- TDoubleEdit ----

bool TDoubleEdit::IsNumber(const std::string& text) {
  size_t b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
  if (b == std::string::npos) return false;
  std::string s = text.substr(b, e - b + 1);
  // Keeps out forms that strtod would take, such as "inf", "nan" and hexadecimal.
  for (char ch : s)
    if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '+' || ch == 'e' || ch == 'E'))
      return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old value would reject a good
  // number.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // The whole text must be consumed: "1.5-" stops after "1.5" and fails, and "1e999" fails as out
  // of range.
  return end == s.c_str() + s.size() && errno == 0 && std::isfinite(v);
}

void SayNotANumber(TWinControl* field) {
  Application->MessageBox("Value entered is not a valid number", "Error", MB_OK | MB_ICONERROR);
  if (field->CanFocus()) field->SetFocus();
}

bool TDoubleEdit::CheckValue() {
  if (IsNumber(Text())) return true;
  SayNotANumber(this);
  return false;
}

// The inherited exit runs only for a valid number. An empty field is not a number, so it cannot be
// left either.
void TDoubleEdit::DoExit() {
  if (CheckValue()) TEdit::DoExit();
}

bool TDoubleEdit::KeyDown(int& key, unsigned shift) {
  if (key == VK_RETURN) {
    // The result is not needed: the box has been shown if the text was bad, and the focus stays
    // here and the key goes on to TEdit either way.
    CheckValue();
    if (CanFocus()) SetFocus();
  }
  return TEdit::KeyDown(key, shift);
}

}  // namespace ui
