/*
 * Implements the string list and the standard controls: labels, buttons, check boxes, radio
 * buttons, edits, list boxes, combo boxes and group boxes. The controls hold the state and
 * announce changes through Changed or Invalidate, while Paint methods draw those that paint
 * themselves. Memo, list box and combo box hook OnChange of their string list, so editing the list
 * updates the control. Methods named User... take in what the user did, and the plain setters
 * serve program code. Indexes and selections are brought back into range whenever the data under
 * them shrinks.
 */
#include "platform/forms/stdctrls.h"

#include <algorithm>
#include <strings.h>
#include <utility>
#include <vector>

#include "platform/forms/application.h"
#include "platform/forms/bidi.h"
#include "platform/forms/forms.h"
#include "platform/forms/paint_util.h"

namespace platform::forms {

// ---- TStrings -------------------------------------------------------------------------------

void TStrings::Changed() {
  // Stays silent while an update is open, so a batch of edits leads to a single OnChange from
  // EndUpdate.
  if (updating_ == 0 && OnChange) OnChange();
}

void TStrings::EndUpdate() {
  // Only the outermost EndUpdate notifies: after two BeginUpdate calls the first EndUpdate just
  // lowers the count. A surplus call does nothing.
  if (updating_ > 0 && --updating_ == 0) Changed();
}

void TStrings::Put(int i, const std::string& s) {
  if (i < 0 || i >= Count()) throw EFormError("List index out of bounds (" + std::to_string(i) + ")");
  items_[i].text = s;
  Changed();
}

void TStrings::PutObject(int i, TObject* o) {
  if (i < 0 || i >= Count()) throw EFormError("List index out of bounds (" + std::to_string(i) + ")");
  // Raises no OnChange, unlike Put, because the text is unchanged.
  items_[i].object = o;
}

int TStrings::AddObject(const std::string& s, TObject* o) {
  int at = Count();
  if (sorted_) {
    // Finds the first item greater than the new text, ignoring case, so equal texts keep the order
    // they were added in. Adding "b" to "a", "B", "c" gives index 2. Callers must use the returned
    // index, which need not be the end.
    auto pos = std::upper_bound(items_.begin(), items_.end(), s, [](const std::string& a, const Item& b) {
      return strcasecmp(a.c_str(), b.text.c_str()) < 0;
    });
    at = static_cast<int>(pos - items_.begin());
  }
  items_.insert(items_.begin() + at, Item{s, o});
  Changed();
  return at;
}

void TStrings::InsertObject(int i, const std::string& s, TObject* o) {
  // Count() itself is allowed here and appends, whereas Put and Delete need an existing item.
  if (i < 0 || i > Count()) throw EFormError("List index out of bounds (" + std::to_string(i) + ")");
  items_.insert(items_.begin() + i, Item{s, o});
  Changed();
}

void TStrings::Delete(int i) {
  if (i < 0 || i >= Count()) throw EFormError("List index out of bounds (" + std::to_string(i) + ")");
  items_.erase(items_.begin() + i);
  Changed();
}

void TStrings::Clear() {
  if (items_.empty()) return;
  items_.clear();
  Changed();
}

int TStrings::IndexOf(const std::string& s) const {
  // Compares without regard to case and returns the first match, or -1. TCustomComboBox relies on
  // this to match typed text.
  for (int i = 0; i < Count(); ++i)
    if (strcasecmp(items_[i].text.c_str(), s.c_str()) == 0) return i;
  return -1;
}

std::string TStrings::Text() const {
  std::string out;
  // The last line gets a line break as well: "a", "b" gives "a\r\nb\r\n", and an empty list gives
  // an empty string. TMemo cuts that final break off again.
  for (const Item& it : items_) out += it.text + "\r\n";
  return out;
}

void TStrings::SetText(const std::string& text) {
  // The items are written directly, and the update bracket turns the whole replacement into one
  // notification.
  BeginUpdate();
  items_.clear();
  size_t i = 0;
  while (i < text.size()) {
    // Accepts CR, LF or CRLF as a line break. "a\r\n\r\nb" gives "a", "" and "b"; a break at the
    // very end adds no empty line.
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string::npos) {
      items_.push_back({text.substr(i), nullptr});
      break;
    }
    items_.push_back({text.substr(i, end - i), nullptr});
    i = end + 1;
    if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
  EndUpdate();
}

void TStrings::Assign(const TStrings& other) {
  if (&other == this) return;
  items_ = other.items_;
  // The list keeps its own sorted_ setting, so lines taken from an unsorted list are put in order
  // here.
  if (sorted_) SetSorted(true);
  Changed();
}

void TStrings::SetSorted(bool v) {
  sorted_ = v;
  // Switching sorting off leaves the present order as it is and notifies nobody.
  if (!v) return;
  std::stable_sort(items_.begin(), items_.end(),
                   [](const Item& a, const Item& b) { return strcasecmp(a.text.c_str(), b.text.c_str()) < 0; });
  Changed();
}

std::vector<std::string> TStrings::Lines() const {
  std::vector<std::string> out;
  for (const Item& it : items_) out.push_back(it.text);
  return out;
}

// ---- TLabel ---------------------------------------------------------------------------------

TLabel::TLabel(TComponent* owner) : TGraphicControl(owner) {
  SetBounds(0, 0, 65, 17);
  SetParentColor(true);
}

void TLabel::SetText(const std::string& s) {
  TControl::SetText(s);
  // Follows the text change because AdjustBounds measures the current caption.
  AdjustBounds();
  Invalidate();
}

namespace {
// Measuring and painting share these flags, so that the computed size fits the way the text is
// drawn.
unsigned LabelFlags(const TLabel& l) {
  unsigned f = l.WordWrap() ? DT_WORDBREAK : 0;
  if (!l.ShowAccelChar) f |= DT_NOPREFIX;
  if (l.Alignment() == TAlignment::taCenter) f |= DT_CENTER;
  else if (l.Alignment() == TAlignment::taRightJustify) f |= DT_RIGHT;
  return f | DT_EXPANDTABS;
}
}  // namespace

void TLabel::AdjustBounds() {
  if (!autoSize_ || !WidgetSet() || Destroying()) return;
  TBitmap scratch;
  TCanvas c(&scratch);
  c.Font.Assign(Font());
  // A wrapping label keeps its width and grows in height. Otherwise the width starts at 0 and
  // DT_CALCRECT widens the rectangle to the text.
  TRect r = Rect(0, 0, wordWrap_ ? Width() : 0, 0);
  // A space stands in for an empty caption, so the label keeps the height of one line.
  std::string text = Caption().empty() ? " " : Caption();
  c.DrawText(text, r, LabelFlags(*this) | DT_CALCRECT);
  int left = Left();
  // Keeps the right edge or the middle in place as the width changes. Going from 65 to 40 pixels
  // moves a right-justified label 25 to the right and a centred one 12.
  if (!wordWrap_ && alignment_ == TAlignment::taRightJustify) left += Width() - r.Width();
  if (!wordWrap_ && alignment_ == TAlignment::taCenter) left += (Width() - r.Width()) / 2;
  SetBounds(left, Top(), wordWrap_ ? Width() : r.Width(), r.Height());
}

void TLabel::Paint(TCanvas& canvas) {
  TRect r = ClientRect();
  canvas.Font.Assign(Font());
  if (!Enabled()) canvas.Font.SetColor(clGrayText);
  unsigned flags = LabelFlags(*this);
  if (layout_ != TTextLayout::tlTop) {
    // Measures in a separate rectangle because DT_CALCRECT overwrites the one it is given. For a
    // height of 50 and text of 20, dy is 30: centred text starts at 15, bottom text at 30.
    TRect calc = Rect(0, 0, r.Width(), 0);
    canvas.DrawText(Caption(), calc, flags | DT_CALCRECT);
    int dy = r.Height() - calc.Height();
    r.top += layout_ == TTextLayout::tlCenter ? dy / 2 : dy;
  }
  canvas.DrawText(Caption(), r, flags);
}

// ---- TButton, TBitBtn -----------------------------------------------------------------------

TButton::TButton(TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 75, 25);
  SetTabStop(true);
}

void TButton::Click() {
  if (!Enabled()) return;
  // Set before TControl::Click, so that code run by the click finds the result in place and can
  // still change it.
  if (TForm* f = ParentForm()) f->SetModalResult(ModalResult);
  TControl::Click();
}

void TBitBtn::SetKind(TBitBtnKind k) {
  kind_ = k;
  struct Row {
    TBitBtnKind kind;
    const char* caption;
    TModalResult result;
  };
  static const Row kRows[] = {
      {TBitBtnKind::bkOK, "OK", mrOk},           {TBitBtnKind::bkCancel, "Cancel", mrCancel},
      {TBitBtnKind::bkHelp, "&Help", mrNone},     {TBitBtnKind::bkYes, "&Yes", mrYes},
      {TBitBtnKind::bkNo, "&No", mrNo},           {TBitBtnKind::bkClose, "&Close", mrNone},
      {TBitBtnKind::bkAbort, "Abort", mrAbort},   {TBitBtnKind::bkRetry, "&Retry", mrRetry},
      {TBitBtnKind::bkIgnore, "&Ignore", mrIgnore}, {TBitBtnKind::bkAll, "&All", mrAll},
  };
  // A kind without a row in the table keeps its present caption and ModalResult.
  for (const Row& r : kRows)
    if (r.kind == k) {
      SetCaption(r.caption);
      ModalResult = r.result;
    }
  if (k == TBitBtnKind::bkOK || k == TBitBtnKind::bkYes) SetDefault(true);
  if (k == TBitBtnKind::bkCancel || k == TBitBtnKind::bkNo) Cancel = true;
}

// ---- TCheckBox, TRadioButton ----------------------------------------------------------------

TCheckBox::TCheckBox(TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 97, 17);
  SetTabStop(true);
}

void TCheckBox::SetState(TCheckBoxState s) {
  // Returning on an unchanged state avoids a second click and ends the chain when a handler sets
  // the same state again.
  if (s == state_) return;
  state_ = s;
  Changed(TAspect::Checked);
  // Setting the state from code also counts as a click. It comes last, so handlers already see the
  // new state; a control being destroyed raises none.
  if (!Destroying()) TControl::Click();
}

void TCheckBox::Toggle() {
  switch (state_) {
    // With AllowGrayed the cycle is unchecked, grayed, checked, unchecked; without it the grayed
    // step is left out.
    case TCheckBoxState::cbUnchecked: SetState(AllowGrayed ? TCheckBoxState::cbGrayed : TCheckBoxState::cbChecked); break;
    case TCheckBoxState::cbGrayed: SetState(TCheckBoxState::cbChecked); break;
    case TCheckBoxState::cbChecked: SetState(TCheckBoxState::cbUnchecked); break;
  }
}

TRadioButton::TRadioButton(TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 113, 17);
}

void TRadioButton::SetChecked(bool v) {
  if (v == checked_) return;
  checked_ = v;
  // Tab comes to a group of buttons at its checked one; the arrows go to the others.
  SetTabStop(v);
  Changed(TAspect::Checked);
  // Unchecking ends here. This also stops the recursion, since the loop below calls
  // SetChecked(false) on the siblings.
  if (!v) return;
  if (Parent())
    for (TControl* c : Parent()->Controls())
      if (auto* r = dynamic_cast<TRadioButton*>(c); r && r != this) {
        r->SetChecked(false);
        // Needed besides SetChecked(false), which returns early for a button that is already
        // unchecked and would leave its tab stop alone.
        r->SetTabStop(false);
      }
  // Clicks only after the siblings are cleared, so that a handler finds one checked button in the
  // group.
  if (!Destroying()) TControl::Click();
}

bool TRadioButton::KeyDown(int& key, unsigned shift) {
  if (TWinControl::KeyDown(key, shift)) return true;
  const bool forward = key == VK_DOWN || key == VK_RIGHT;
  if ((!forward && key != VK_UP && key != VK_LEFT) || Parent() == nullptr) return false;
  // The group in Tab order (creation order for -1).
  std::vector<std::pair<int, TRadioButton*>> order;
  int index = 0;
  for (TControl* c : Parent()->Controls()) {
    if (auto* r = dynamic_cast<TRadioButton*>(c))
      order.push_back({r->TabOrder >= 0 ? r->TabOrder : 100000 + index, r});
    ++index;
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto self =
      std::find_if(order.begin(), order.end(), [&](const auto& o) { return o.second == this; });
  if (self == order.end()) return false;
  const size_t count = order.size(), at = static_cast<size_t>(self - order.begin());
  for (size_t step = 1; step < count; ++step) {
    // Wraps round at both ends. Adding count before subtracting keeps the unsigned value from
    // going below zero: from place 0 of 3, one step back is (0 + 3 - 1) % 3 = 2.
    TRadioButton* next = order[forward ? (at + step) % count : (at + count - step) % count].second;
    // Hidden and disabled buttons are passed over. If no other button qualifies, focus and check
    // stay where they are.
    if (!next->Visible() || !next->Enabled()) continue;
    next->SetFocus();
    next->SetChecked(true);
    break;
  }
  // Marks the arrow key as used, even when no other button could take the focus.
  key = 0;
  return true;
}

// ---- TCustomEdit, TEdit, TMemo --------------------------------------------------------------

TCustomEdit::TCustomEdit(TComponent* owner) : TWinControl(owner) {
  SetTabStop(true);
  SetColor(clWindow);
}

void TCustomEdit::SetText(const std::string& s) {
  // Setting the same text leaves the caret alone and raises no OnChange, which also ends loops
  // between handlers that set each other's text.
  if (s == Text()) return;
  TControl::SetText(s);
  // The caret goes behind the last byte of the new text, before OnChange runs.
  selStart_ = static_cast<int>(s.size());
  selLength_ = 0;
  if (OnChange && !Destroying()) OnChange(this);
}

void TCustomEdit::ClampSelection() {
  const int size = static_cast<int>(Text().size());
  // The start is limited first because the room for the length depends on it. With 10 bytes of
  // text, start 8 and length 5 become 8 and 2.
  selStart_ = std::clamp(selStart_, 0, size);
  selLength_ = std::clamp(selLength_, 0, size - selStart_);
}

void TCustomEdit::SetSelStart(int start) {
  selStart_ = start;
  // Moving the start drops the selection, so callers set the start first and the length after it.
  selLength_ = 0;
  ClampSelection();
  Changed(TAspect::Selection);
}

void TCustomEdit::SetSelLength(int length) {
  selLength_ = length;
  ClampSelection();
  Changed(TAspect::Selection);
}

void TCustomEdit::SelectAll() {
  selStart_ = 0;
  selLength_ = static_cast<int>(Text().size());
  Changed(TAspect::Selection);
}

void TCustomEdit::UserSelected(int start, int length) {
  // Raises no Changed(TAspect::Selection), unlike the setters above.
  selStart_ = start;
  selLength_ = length;
  ClampSelection();
}

void TCustomEdit::UserChangedText(const std::string& text) {
  // MaxLength counts bytes, and 0 means no limit.
  std::string t = MaxLength > 0 && text.size() > static_cast<size_t>(MaxLength) ? text.substr(0, MaxLength) : text;
  // The caret is the widget set's to report.
  const int start = selStart_, length = selLength_;
  TCustomEdit::SetText(t);
  UserSelected(start, length);
}

TEdit::TEdit(TComponent* owner) : TCustomEdit(owner) { SetBounds(0, 0, 121, 21); }

TMemo::TMemo(TComponent* owner) : TCustomEdit(owner) {
  SetBounds(0, 0, 185, 89);
  // Carries changes made through Lines into the edit's text. The opposite direction is
  // UserChangedText, and syncing_ keeps the two from triggering each other.
  Lines.OnChange = [this] {
    if (syncing_) return;
    std::string t = Lines.Text();
    // The size check covers an empty list, whose text has no final line break to remove.
    if (t.size() >= 2) t.resize(t.size() - 2);  // no line break after the last line
    syncing_ = true;
    TCustomEdit::SetText(t);
    syncing_ = false;
  };
}

void TMemo::UserChangedText(const std::string& text) {
  // Without the flag, Lines.OnChange would write the rebuilt text back while the user types: "a\n"
  // would come back as "a" and the new line would be lost.
  syncing_ = true;
  Lines.SetText(text);
  syncing_ = false;
  TCustomEdit::UserChangedText(text);
}

// ---- TCustomListBox -------------------------------------------------------------------------

TCustomListBox::TCustomListBox(TComponent* owner) : TCustomControl(owner) {
  SetBounds(0, 0, 121, 97);
  SetColor(clWindow);
  SetTabStop(true);
  // A shorter list can leave both indexes out of range: a selection past the end is dropped, and
  // SetTopIndex clamps the scroll position again.
  Items.OnChange = [this] {
    if (itemIndex_ >= Items.Count()) itemIndex_ = -1;
    SetTopIndex(topIndex_);
    Invalidate();
  };
}

TRect TCustomListBox::ClientRect() const {
  bool vertical = false, horizontal = false;
  ScrollBars(vertical, horizontal);
  // Takes the border and the visible scroll bars off the size, keeps it from going negative and
  // moves the result to origin 0, 0. Where that origin lies in the control is up to ClientLeft and
  // the border.
  TRect r = Rect(0, 0, Width(), Height()).Inflated(-BorderWidth(), -BorderWidth());
  if (vertical) r.right -= kScrollBarSize;
  if (horizontal) r.bottom -= kScrollBarSize;
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r.Offset(-r.left, -r.top);
}

int TCustomListBox::VisibleLines() const {
  int inner = Height() - 2 * BorderWidth() - (HasHorizontalScrollBar() ? kScrollBarSize : 0);
  // Counts whole lines only: 93 pixels at 16 a line give 5. The minimum of 1 keeps paging and
  // MakeVisible working in a very low box.
  return std::max(1, inner / std::max(1, itemHeight_));
}

void TCustomListBox::ScrollBars(bool& vertical, bool& horizontal) const {
  // Works from the outer size, because ClientRect and VisibleLines themselves depend on this
  // method and would recurse.
  const int width = Width() - 2 * BorderWidth(), height = Height() - 2 * BorderWidth();
  auto lines = [this](int inner) { return std::max(1, inner / std::max(1, itemHeight_)); };
  vertical = Items.Count() > lines(height);
  horizontal = scrollWidth_ > width - (vertical ? kScrollBarSize : 0);
  // A horizontal bar takes height and can make the vertical one necessary. Five lines of 16 fit in
  // 93 pixels, but with a 16-pixel bar only 77 remain, room for four.
  if (horizontal && !vertical) vertical = Items.Count() > lines(height - kScrollBarSize);
}

bool TCustomListBox::HasScrollBar() const {
  bool vertical = false, horizontal = false;
  ScrollBars(vertical, horizontal);
  return vertical;
}

bool TCustomListBox::HasHorizontalScrollBar() const {
  bool vertical = false, horizontal = false;
  ScrollBars(vertical, horizontal);
  return horizontal;
}

TRect TCustomListBox::ScrollBarRect() const {
  const int b = BorderWidth();
  // Ends above the horizontal bar, if there is one. The rectangle is in control coordinates and is
  // computed even when no bar shows, so callers ask HasScrollBar first.
  const int bottom = Height() - b - (HasHorizontalScrollBar() ? kScrollBarSize : 0);
  if (ExStyle() & WS_EX_LEFTSCROLLBAR) return Rect(b, b, b + kScrollBarSize, bottom);
  return Rect(Width() - b - kScrollBarSize, b, Width() - b, bottom);
}

TRect TCustomListBox::HorizontalScrollBarRect() const {
  const int b = BorderWidth();
  const int vertical = HasScrollBar() ? kScrollBarSize : 0;
  const bool leftBar = (ExStyle() & WS_EX_LEFTSCROLLBAR) != 0;
  // Leaves out the corner on the side where the vertical bar stands.
  return Rect(b + (leftBar ? vertical : 0), Height() - b - kScrollBarSize, Width() - b - (leftBar ? 0 : vertical),
              Height() - b);
}

void TCustomListBox::SetScrollWidth(int width) {
  scrollWidth_ = std::max(0, width);
  // Applies the old offset again so that it is clamped to the new width.
  SetLeftOffset(leftOffset_);
  Invalidate();
}

void TCustomListBox::SetLeftOffset(int offset) {
  // The largest offset shows the right end of the content: a scroll width of 300 in a client width
  // of 100 allows 0 to 200.
  offset = std::clamp(offset, 0, std::max(0, scrollWidth_ - ClientWidth()));
  if (offset == leftOffset_) return;
  leftOffset_ = offset;
  Invalidate();
}

int TCustomListBox::ClientLeft() const {
  int b = borderStyle_ == TBorderStyle::bsSingle ? 2 : 0;
  return b + ((ExStyle() & WS_EX_LEFTSCROLLBAR) && HasScrollBar() ? kScrollBarSize : 0);
}

void TCustomListBox::SetItemIndex(int i) {
  // An index out of range clears the selection instead of throwing. No click is raised here; the
  // mouse and key handlers do that themselves.
  if (i < -1 || i >= Items.Count()) i = -1;
  if (i == itemIndex_) return;
  itemIndex_ = i;
  if (i >= 0) MakeVisible(i);
  Invalidate();
}

void TCustomListBox::SetTopIndex(int i) {
  // Keeps the last page full: 20 items with 5 visible lines allow a top index of 15 at most.
  int maxTop = std::max(0, Items.Count() - VisibleLines());
  i = std::clamp(i, 0, maxTop);
  if (i == topIndex_) return;
  topIndex_ = i;
  Invalidate();
}

void TCustomListBox::SetItemHeight(int h) {
  // At least 1, because ItemAtPos divides by it.
  itemHeight_ = std::max(1, h);
  Invalidate();
}

void TCustomListBox::MakeVisible(int index) {
  if (index < topIndex_) SetTopIndex(index);
  else if (index >= topIndex_ + VisibleLines()) SetTopIndex(index - VisibleLines() + 1);
}

TRect TCustomListBox::ItemRect(int index) const {
  int y = (index - topIndex_) * itemHeight_;
  return Rect(-leftOffset_, y, ClientWidth(), y + itemHeight_);
}

int TCustomListBox::ItemAtPos(TPoint p, bool existing) const {
  // With existing set, a point off the items gives -1. Otherwise the result serves as an insertion
  // position: 0 above the list, Count() below the last item.
  if (p.y < 0) return existing ? -1 : 0;
  int i = topIndex_ + p.y / itemHeight_;
  if (i >= Items.Count()) return existing ? -1 : Items.Count();
  return i;
}

void TCustomListBox::Paint(TCanvas& canvas) {
  // The canvas covers the whole control; lines are drawn in client coordinates.
  int b = borderStyle_ == TBorderStyle::bsSingle ? 2 : 0;
  if (b) canvas.DrawEdge(Rect(0, 0, Width(), Height()), EDGE_SUNKEN, BF_RECT);
  if (HasScrollBar()) DrawScrollBar(canvas, ScrollBarRect(), true, topIndex_, Items.Count(), VisibleLines());
  if (HasHorizontalScrollBar())
    DrawScrollBar(canvas, HorizontalScrollBarRect(), false, leftOffset_, scrollWidth_, ClientWidth());
  TPoint saved = canvas.Origin();
  // Border and bars are drawn in control coordinates; from here on the origin is that of the
  // client area, which ItemRect and ClientRect assume.
  canvas.SetOrigin({saved.x + ClientLeft(), saved.y + b});
  canvas.SetClipRect(ClientRect());
  canvas.Brush.Color = Color();
  canvas.FillRect(ClientRect());
  // DrawItem draws through this pointer, which is valid only while the lines are being painted and
  // is cleared afterwards.
  canvas_ = &canvas;
  // Goes on while a line's top lies inside the client area, so a last line that fits only in part
  // is drawn as well.
  for (int i = topIndex_; i < Items.Count() && (i - topIndex_) * itemHeight_ < ClientHeight(); ++i) {
    unsigned state = 0;
    if (i == itemIndex_) state |= odSelected;
    if (i == itemIndex_ && Focused()) state |= odFocused;
    if (!Enabled()) state |= odDisabled;
    // Font and brush are set afresh for each line because an OnDrawItem handler may have changed
    // them for the line before.
    canvas.Font.Assign(Font());
    canvas.Brush.Style = TBrushStyle::bsSolid;
    canvas.Brush.Bitmap = nullptr;
    if (state & odSelected) {
      canvas.Brush.Color = clHighlight;
      canvas.Font.SetColor(clHighlightText);
    } else {
      canvas.Brush.Color = Color();
    }
    TRect r = ItemRect(i);
    DrawItem(i, r, state);
    // Drawn after DrawItem, whose background fill would otherwise cover it.
    if (state & odFocused) canvas.DrawFocusRect(r);
  }
  canvas_ = nullptr;
  canvas.ResetClip();
  canvas.SetOrigin(saved);
}

void TCustomListBox::DrawItem(int index, const TRect& rect, unsigned state) {
  // A handler takes over the whole line, background included, but only when the style is not
  // lbStandard.
  if (style_ != TListBoxStyle::lbStandard && OnDrawItem) {
    OnDrawItem(this, index, rect, state);
    return;
  }
  canvas_->FillRect(rect);
  const std::string& text = Items[index];
  if (ExStyle() & WS_EX_RIGHT)
    canvas_->TextOut(rect.right - 2 - canvas_->TextWidth(text), rect.top, text);
  else
    canvas_->TextOut(rect.left + 2, rect.top, text);
}

void TCustomListBox::MouseDown(TMouseButton button, unsigned shift, int x, int y) {
  // Clicks on a scroll bar are handled first and return, so they neither move the focus nor change
  // the selection.
  if (HasScrollBar() && ScrollBarRect().Contains({x, y})) {
    int hit = ScrollBarHit(ScrollBarRect(), true, topIndex_, Items.Count(), VisibleLines(), {x, y});
    // A hit of -1 or 1 moves one line, -2 or 2 a page, and other values leave the position alone.
    SetTopIndex(topIndex_ + (hit == -1 ? -1 : hit == 1 ? 1 : hit == -2 ? -VisibleLines() : hit == 2 ? VisibleLines() : 0));
    return;
  }
  if (HasHorizontalScrollBar() && HorizontalScrollBarRect().Contains({x, y})) {
    constexpr int kLineStep = 8;
    int hit = ScrollBarHit(HorizontalScrollBarRect(), false, leftOffset_, scrollWidth_, ClientWidth(), {x, y});
    SetLeftOffset(leftOffset_ + (hit == -1 ? -kLineStep : hit == 1 ? kLineStep : hit == -2 ? -ClientWidth()
                                                                                 : hit == 2 ? ClientWidth() : 0));
    return;
  }
  int b = borderStyle_ == TBorderStyle::bsSingle ? 2 : 0;
  if (CanFocus() && !Focused()) SetFocus();
  if (button == TMouseButton::mbLeft) {
    // Converts from control to client coordinates. Empty space gives -1, which keeps the selection
    // and raises no click.
    int i = ItemAtPos({x - ClientLeft(), y - b}, true);
    if (i >= 0) {
      SetItemIndex(i);
      TControl::Click();
    }
  }
  TControl::MouseDown(button, shift, x, y);
}

// A delta of 120 scrolls three lines up, -240 six lines down; SetTopIndex stops at the ends.
void TCustomListBox::MouseWheel(int delta, unsigned) { SetTopIndex(topIndex_ - delta / 120 * 3); }

bool TCustomListBox::KeyDown(int& key, unsigned shift) {
  if (TWinControl::KeyDown(key, shift)) return true;
  int target = itemIndex_;
  switch (key) {
    case VK_UP: target = std::max(0, itemIndex_ - 1); break;
    case VK_DOWN: target = std::min(Items.Count() - 1, itemIndex_ + 1); break;
    case VK_HOME: target = 0; break;
    case VK_END: target = Items.Count() - 1; break;
    // A page is one line less than fits, so one line stays in view as a landmark: from 10 with 5
    // visible lines, Page Down goes to 14.
    case VK_PRIOR: target = std::max(0, itemIndex_ - VisibleLines() + 1); break;
    case VK_NEXT: target = std::min(Items.Count() - 1, itemIndex_ + VisibleLines() - 1); break;
    default: return false;
  }
  if (target != itemIndex_ && target >= 0) {
    SetItemIndex(target);
    TControl::Click();
  }
  // The key counts as used even when the selection is already at the end and nothing moves.
  return true;
}

// ---- TCustomComboBox ------------------------------------------------------------------------

TCustomComboBox::TCustomComboBox(TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 145, 21);
  SetColor(clWindow);
  SetTabStop(true);
  Items.OnChange = [this] {
    if (itemIndex_ >= Items.Count()) itemIndex_ = -1;
    Changed(TAspect::Items);
  };
}

void TCustomComboBox::SetItemIndex(int i) {
  if (i < -1 || i >= Items.Count()) i = -1;
  itemIndex_ = i;
  // The text follows the selection and is emptied for -1. OnChange stays silent here; UserSelected
  // raises it for choices made by the user.
  TControl::SetText(i >= 0 ? Items[i] : std::string());
  Changed(TAspect::ItemIndex);
}

void TCustomComboBox::UserSelected(int index) {
  // Choosing the current item again raises neither OnChange nor a click.
  if (index == itemIndex_) return;
  SetItemIndex(index);
  if (OnChange) OnChange(this);
  TControl::Click();
}

void TCustomComboBox::UserChangedText(const std::string& text) {
  if (text == Text()) return;
  TControl::SetText(text);
  // The typed text stays as it is while the index follows it, ignoring case: typing "red" selects
  // an item "Red". Without a match the index is -1.
  itemIndex_ = Items.IndexOf(text);
  if (OnChange) OnChange(this);
}

void TCustomComboBox::DrawItem(TCanvas& canvas, int index, const TRect& rect, unsigned state) {
  // Set only for the length of this call, so that an OnDrawItem handler has a canvas to draw on.
  canvas_ = &canvas;
  if (OnDrawItem) {
    OnDrawItem(this, index, rect, state);
  } else {
    canvas.FillRect(rect);
    // An index outside the list, such as -1 for no selection, draws just the background.
    if (index >= 0 && index < Items.Count()) {
      const std::string& text = Items[index];
      int y = rect.top + (rect.Height() - canvas.TextHeight(text)) / 2;
      if (ExStyle() & WS_EX_RIGHT)
        canvas.TextOut(rect.right - 2 - canvas.TextWidth(text), y, text);
      else
        canvas.TextOut(rect.left + 2, y, text);
    }
  }
  canvas_ = nullptr;
}

// ---- TGroupBox ------------------------------------------------------------------------------

TGroupBox::TGroupBox(TComponent* owner) : TCustomControl(owner) { SetBounds(0, 0, 185, 105); }

TRect TGroupBox::AlignInsets() const {
  // Without a widget set the text cannot be measured, so the font height stands in: a height of
  // -11 gives 11.
  int h = -Font().Height();
  if (WidgetSet()) {
    TBitmap scratch;
    TCanvas c(&scratch);
    c.Font.Assign(Font());
    h = c.TextHeight("0");
  }
  // Four separate margins rather than a rectangle: the top one leaves room for the caption, the
  // others for the frame.
  return Rect(2, h, 2, 2);
}

void TGroupBox::Paint(TCanvas& canvas) {
  canvas.Font.Assign(Font());
  int h = canvas.TextHeight("0");
  // An etched frame from half the caption's height down, the caption over it at x = 8.
  canvas.DrawEdge(Rect(0, h / 2, Width(), Height()), EDGE_ETCHED, BF_RECT);
  if (!Caption().empty()) {
    TRect r = Rect(8, 0, Width() - 8, h);
    canvas.DrawText(Caption(), r, DT_CALCRECT | DT_SINGLELINE);
    // Filling one pixel more on each side breaks the frame line around the caption. The fill
    // starts at 7, and the shift by 1 below puts the text back at 8.
    r = r.Inflated(1, 0);
    canvas.Brush.Color = Color();
    canvas.FillRect(r);
    if (!Enabled()) canvas.Font.SetColor(clGrayText);
    TRect t = r.Offset(1, 0);
    canvas.DrawText(Caption(), t, DT_SINGLELINE);
  }
}

}  // namespace platform::forms
