// The standard controls: string lists, labels, buttons, check boxes, radio buttons, edits,
// memos, list boxes (standard and owner-drawn), combo boxes and group boxes, with the property
// names the programs use (Caption, Text, Items, ItemIndex, Checked, ModalResult, Default,
// Cancel ...).
#pragma once
#include <string>
#include <vector>

#include "platform/forms/controls.h"

namespace platform::forms {

// An ordered list of texts, each with an object pointer the list does not own.
class TStrings {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& operator[](int i) const { return items_.at(i).text; }
  std::string Get(int i) const { return i >= 0 && i < Count() ? items_[i].text : std::string(); }
  void Put(int i, const std::string& s);
  TObject* Objects(int i) const { return i >= 0 && i < Count() ? items_[i].object : nullptr; }
  void PutObject(int i, TObject* o);
  // Returns the new line's index (its sorted place when Sorted).
  int Add(const std::string& s) { return AddObject(s, nullptr); }
  int AddObject(const std::string& s, TObject* o);
  void Insert(int i, const std::string& s) { InsertObject(i, s, nullptr); }
  void InsertObject(int i, const std::string& s, TObject* o);
  void Delete(int i);
  void Clear();
  int IndexOf(const std::string& s) const;  // case-insensitive, -1 when absent
  // Lines joined with CR LF; setting splits at CR LF, LF or CR.
  std::string Text() const;
  void SetText(const std::string& text);
  void Assign(const TStrings& other);
  void BeginUpdate() { ++updating_; }
  void EndUpdate();
  bool Sorted() const { return sorted_; }
  void SetSorted(bool v);
  std::vector<std::string> Lines() const;

  std::function<void()> OnChange;

 private:
  void Changed();
  struct Item {
    std::string text;
    TObject* object = nullptr;
  };
  std::vector<Item> items_;
  int updating_ = 0;
  bool sorted_ = false;
};

enum class TTextLayout { tlTop, tlCenter, tlBottom };

class TLabel : public TGraphicControl {
  KV_FORMS_CLASS(TLabel, TGraphicControl)
 public:
  explicit TLabel(TComponent* owner);
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment a) { alignment_ = a; Invalidate(); }
  TTextLayout Layout() const { return layout_; }
  void SetLayout(TTextLayout l) { layout_ = l; Invalidate(); }
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool v) { wordWrap_ = v; AdjustBounds(); Invalidate(); }
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool v) { autoSize_ = v; AdjustBounds(); }
  void SetTransparent(bool v) { transparent_ = v; Invalidate(); }
  bool Transparent() const override { return transparent_; }
  bool ShowAccelChar = true;
  // The control that takes the focus on the label's accelerator key.
  TWinControl* FocusControl = nullptr;

  void SetText(const std::string& s) override;
  void Paint(TCanvas& canvas) override;
  // Resizes to the text when AutoSize is set (keeping the edge given by Alignment).
  void AdjustBounds();

 protected:
  void ParentFontChanged() override { AdjustBounds(); }

 private:
  TAlignment alignment_ = TAlignment::taLeftJustify;
  TTextLayout layout_ = TTextLayout::tlTop;
  bool wordWrap_ = false, autoSize_ = true, transparent_ = false;
};

class TButton : public TWinControl {
  KV_FORMS_CLASS(TButton, TWinControl)
 public:
  explicit TButton(TComponent* owner);
  // Enter anywhere on the form clicks the Default button, Escape the Cancel button.
  bool Default() const { return default_; }
  void SetDefault(bool v) { default_ = v; Changed(TAspect::Style); }
  bool Cancel = false;
  // Given to the parent form when clicked; a non-zero result ends a modal form.
  TModalResult ModalResult = mrNone;
  void Click() override;

 private:
  bool default_ = false;
};

enum class TBitBtnKind { bkCustom, bkOK, bkCancel, bkHelp, bkYes, bkNo, bkClose, bkAbort, bkRetry,
                         bkIgnore, bkAll };

// A push button with a picture beside its caption.
class TBitBtn : public TButton {
  KV_FORMS_CLASS(TBitBtn, TButton)
 public:
  using TButton::TButton;
  TBitmap Glyph;
  int NumGlyphs = 1;
  TBitBtnKind Kind() const { return kind_; }
  // Sets the caption, modal result, Default / Cancel of the standard kinds.
  void SetKind(TBitBtnKind k);

 private:
  TBitBtnKind kind_ = TBitBtnKind::bkCustom;
};

enum class TCheckBoxState { cbUnchecked, cbChecked, cbGrayed };

class TCheckBox : public TWinControl {
  KV_FORMS_CLASS(TCheckBox, TWinControl)
 public:
  explicit TCheckBox(TComponent* owner);
  bool Checked() const { return state_ == TCheckBoxState::cbChecked; }
  // A change fires OnClick, as a click would.
  void SetChecked(bool v) { SetState(v ? TCheckBoxState::cbChecked : TCheckBoxState::cbUnchecked); }
  TCheckBoxState State() const { return state_; }
  void SetState(TCheckBoxState s);
  bool AllowGrayed = false;
  TAlignment Alignment = TAlignment::taRightJustify;  // text right of the box
  // The user's click: cycles through the states.
  void Toggle();

 private:
  TCheckBoxState state_ = TCheckBoxState::cbUnchecked;
};

// Radio buttons with the same parent exclude each other.  As on Windows, the arrow keys move
// the check within the group (Down and Right to the next button in Tab order, Up and Left to
// the one before, round the ends, past buttons that are hidden or disabled), and Tab leaves
// the group: only its checked button is a tab stop.
class TRadioButton : public TWinControl {
  KV_FORMS_CLASS(TRadioButton, TWinControl)
 public:
  explicit TRadioButton(TComponent* owner);
  bool Checked() const { return checked_; }
  // Checking unchecks the siblings and fires OnClick; a checked button is the group's tab
  // stop, its siblings are not.
  void SetChecked(bool v);
  TAlignment Alignment = TAlignment::taRightJustify;
  // The arrows: the next or previous button of the group is checked and takes the focus.
  bool KeyDown(int& key, unsigned shift) override;

 private:
  bool checked_ = false;
};

class TCustomEdit : public TWinControl {
  KV_FORMS_CLASS(TCustomEdit, TWinControl)
 public:
  explicit TCustomEdit(TComponent* owner);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool v) { readOnly_ = v; Changed(TAspect::Style); }
  TBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TBorderStyle b) { borderStyle_ = b; Changed(TAspect::Style); }
  int MaxLength = 0;  // 0: no limit
  TNotifyEvent OnChange;
  // The widget set reports the user's edits here.
  virtual void UserChangedText(const std::string& text);
  void SetText(const std::string& s) override;

  // The selection: its first character and its length; with none, the caret and 0.  A new
  // text puts the caret after its end.
  int SelStart() const { return selStart_; }
  int SelLength() const { return selLength_; }
  void SetSelStart(int start);   // the caret there, nothing selected
  void SetSelLength(int length);
  void SelectAll();
  // The widget set reports the user's selection and caret here.
  void UserSelected(int start, int length);

 private:
  void ClampSelection();
  int selStart_ = 0, selLength_ = 0;
  bool readOnly_ = false;
  TBorderStyle borderStyle_ = TBorderStyle::bsSingle;
};

class TEdit : public TCustomEdit {
  KV_FORMS_CLASS(TEdit, TCustomEdit)
 public:
  explicit TEdit(TComponent* owner);
  char PasswordChar = 0;
  bool AutoSelect = true;
};

enum class TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

class TMemo : public TCustomEdit {
  KV_FORMS_CLASS(TMemo, TCustomEdit)
 public:
  explicit TMemo(TComponent* owner);
  // The lines; Text is the lines joined with CR LF.
  TStrings Lines;
  TScrollStyle ScrollBars = TScrollStyle::ssNone;
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool v) { wordWrap_ = v; Changed(TAspect::Style); }
  TAlignment Alignment = TAlignment::taLeftJustify;
  void UserChangedText(const std::string& text) override;

 private:
  bool wordWrap_ = true;
  bool syncing_ = false;
};

// Owner-draw state of one line.
enum TOwnerDrawState : unsigned { odSelected = 1, odGrayed = 2, odDisabled = 4, odChecked = 8,
                                  odFocused = 16 };
using TDrawItemEvent = std::function<void(TWinControl* control, int index, const TRect& rect, unsigned state)>;

enum class TListBoxStyle { lbStandard, lbOwnerDrawFixed };

// A list box drawn by the form layer itself: standard lines, or owner-drawn ones through
// DrawItem / OnDrawItem on Canvas().  The vertical scroll bar appears when the lines do not fit.
class TCustomListBox : public TCustomControl {
  KV_FORMS_CLASS(TCustomListBox, TCustomControl)
 public:
  explicit TCustomListBox(TComponent* owner);
  TStrings Items;
  int ItemIndex() const { return itemIndex_; }
  void SetItemIndex(int i);
  int TopIndex() const { return topIndex_; }
  void SetTopIndex(int i);
  int ItemHeight() const { return itemHeight_; }
  void SetItemHeight(int h);
  TListBoxStyle Style() const { return style_; }
  void SetStyle(TListBoxStyle s) { style_ = s; Invalidate(); }
  bool Sorted() const { return Items.Sorted(); }
  void SetSorted(bool v) { Items.SetSorted(v); }
  TBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TBorderStyle b) { borderStyle_ = b; Invalidate(); }
  int ItemAtPos(TPoint p, bool existing) const;
  // The line's rectangle in client coordinates; it starts left of the client area by the
  // horizontal scroll.
  TRect ItemRect(int index) const;
  int VisibleLines() const;
  // The width of the lines' contents (the horizontal extent): when it is wider than the
  // lines, a horizontal scroll bar at the bottom moves them.  0: none.
  int ScrollWidth() const { return scrollWidth_; }
  void SetScrollWidth(int width);
  // How far the lines are scrolled to the left, in pixels.
  int LeftOffset() const { return leftOffset_; }
  void SetLeftOffset(int offset);
  // The canvas of the current paint (valid inside DrawItem / OnDrawItem).
  TCanvas* Canvas() const { return canvas_; }
  TDrawItemEvent OnDrawItem;

  TRect ClientRect() const override;
  bool ClicksOnRelease() const override { return false; }
  void Paint(TCanvas& canvas) override;
  // Draws one line: OnDrawItem when set for an owner-drawn list, else the line's text.
  virtual void DrawItem(int index, const TRect& rect, unsigned state);
  void MouseDown(TMouseButton button, unsigned shift, int x, int y) override;
  void MouseWheel(int delta, unsigned shift) override;
  bool KeyDown(int& key, unsigned shift) override;

 private:
  // Which scroll bars the list shows (each may make room for the other).
  void ScrollBars(bool& vertical, bool& horizontal) const;
  bool HasScrollBar() const;
  bool HasHorizontalScrollBar() const;
  TRect ScrollBarRect() const;
  TRect HorizontalScrollBarRect() const;
  int BorderWidth() const { return borderStyle_ == TBorderStyle::bsSingle ? 2 : 0; }
  // Where the lines start: after the border, and after a scroll bar on the left.
  int ClientLeft() const;
  void MakeVisible(int index);
  int itemIndex_ = -1, topIndex_ = 0, itemHeight_ = 13;
  int scrollWidth_ = 0, leftOffset_ = 0;
  TListBoxStyle style_ = TListBoxStyle::lbStandard;
  TBorderStyle borderStyle_ = TBorderStyle::bsSingle;
  TCanvas* canvas_ = nullptr;
};

class TListBox : public TCustomListBox {
  KV_FORMS_CLASS(TListBox, TCustomListBox)
 public:
  using TCustomListBox::TCustomListBox;
};

enum class TComboBoxStyle { csDropDown, csSimple, csDropDownList, csOwnerDrawFixed };

class TCustomComboBox : public TWinControl {
  KV_FORMS_CLASS(TCustomComboBox, TWinControl)
 public:
  explicit TCustomComboBox(TComponent* owner);
  TStrings Items;
  int ItemIndex() const { return itemIndex_; }
  // Selects a line (and shows its text); -1 clears.  Does not fire OnChange.
  void SetItemIndex(int i);
  TComboBoxStyle Style() const { return style_; }
  void SetStyle(TComboBoxStyle s) { style_ = s; Changed(TAspect::Style); }
  int ItemHeight() const { return itemHeight_; }
  void SetItemHeight(int h) { itemHeight_ = h; Changed(TAspect::Style); }
  int DropDownCount = 8;
  bool Sorted() const { return Items.Sorted(); }
  void SetSorted(bool v) { Items.SetSorted(v); }
  TNotifyEvent OnChange;
  TDrawItemEvent OnDrawItem;
  // The canvas of the current owner-draw call.
  TCanvas* Canvas() const { return canvas_; }

  // Entry points of the widget set: the user picked a line or typed a text.
  void UserSelected(int index);
  void UserChangedText(const std::string& text);
  // Draws one line of an owner-drawn combo box on `canvas`.
  virtual void DrawItem(TCanvas& canvas, int index, const TRect& rect, unsigned state);

 private:
  int itemIndex_ = -1;
  TComboBoxStyle style_ = TComboBoxStyle::csDropDown;
  int itemHeight_ = 13;
  TCanvas* canvas_ = nullptr;
};

class TComboBox : public TCustomComboBox {
  KV_FORMS_CLASS(TComboBox, TCustomComboBox)
 public:
  using TCustomComboBox::TCustomComboBox;
};

// A frame with a caption that groups controls (radio buttons in it exclude each other).
class TGroupBox : public TCustomControl {
  KV_FORMS_CLASS(TGroupBox, TCustomControl)
 public:
  explicit TGroupBox(TComponent* owner);
  void Paint(TCanvas& canvas) override;

 protected:
  // Inside the frame and below the caption.
  TRect AlignInsets() const override;
};

// The platform's key codes used by the layer.
inline constexpr int VK_BACK = 8, VK_TAB = 9, VK_RETURN = 13, VK_SHIFT = 16, VK_CONTROL = 17,
                     VK_ESCAPE = 27, VK_SPACE = 32,
                     VK_PRIOR = 33, VK_NEXT = 34, VK_END = 35, VK_HOME = 36, VK_LEFT = 37,
                     VK_UP = 38, VK_RIGHT = 39, VK_DOWN = 40, VK_DELETE = 46, VK_F1 = 112;

}  // namespace platform::forms
