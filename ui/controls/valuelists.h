// Value lists: list controls that carry an int with every line, so that a dialog shows a text
// and reads back the value behind it (a partition type, a drive number, a cluster size).
//
//   TComboBoxInt, TListBoxInt   a combo box and a list box with an int per line
//   TColChkList                 an owner-drawn list box whose lines are split at '|' into up to
//                               nine positioned columns, one of which can carry a check box;
//                               lines can be checked and disabled one by one
//   TDoubleEdit                 an edit box that accepts only a floating-point number
//
// Every operation that takes a line index accepts kCurrentLine (-10): the list's current line
// at the time of the call.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/stdctrls.h"

namespace ui {

namespace pf = platform::forms;

inline constexpr int kCurrentLine = -10;

// GetPos1 .. GetPos9, SetPos1 .. SetPos9, GetAlign1 .. GetAlign9, SetAlign1 .. SetAlign9 of the
// column lists, over their GetPos (n), SetPos (n, x), GetAlign (n), SetAlign (n, a).
#define KV_COLUMN_ACCESSORS(N, AlignT)                          \
  int GetPos##N() const { return GetPos(N); }                   \
  void SetPos##N(int x) { SetPos(N, x); }                       \
  AlignT GetAlign##N() const { return GetAlign(N); }            \
  void SetAlign##N(AlignT a) { SetAlign(N, a); }
#define KV_NINE_COLUMN_ACCESSORS(AlignT)                                                 \
  KV_COLUMN_ACCESSORS(1, AlignT) KV_COLUMN_ACCESSORS(2, AlignT) KV_COLUMN_ACCESSORS(3, AlignT) \
  KV_COLUMN_ACCESSORS(4, AlignT) KV_COLUMN_ACCESSORS(5, AlignT) KV_COLUMN_ACCESSORS(6, AlignT) \
  KV_COLUMN_ACCESSORS(7, AlignT) KV_COLUMN_ACCESSORS(8, AlignT) KV_COLUMN_ACCESSORS(9, AlignT)

// The record kept with a line.  The list owns the records; they live as long as the list, so
// a line moved by sorting or a line deleted through Items never leaves a dangling record.
struct TStrListItem : pf::TObject {
  bool checked = false;
  bool enabled = true;
  int value = 0;
  double fvalue = 0.0;
};

// The records of one list.
class TLineRecords {
 public:
  TStrListItem* Make(int value);

 private:
  std::vector<std::unique_ptr<TStrListItem>> records_;
};

// Add / Insert / GetVal / GetStr over a list's lines and current line, shared by the lists.
namespace valuelines {
int Resolve(int index, int itemIndex, int count);  // -1 when outside
int Add(pf::TStrings& items, TLineRecords& records, const std::string& text, int value);
void Insert(pf::TStrings& items, TLineRecords& records, int index, const std::string& text, int value);
TStrListItem* Record(const pf::TStrings& items, int index, int itemIndex);
std::string Str(const pf::TStrings& items, int index, int itemIndex);
}  // namespace valuelines

// A toolkit list (combo box or list box) with an int per line.
template <class List>
class TIntList : public List {
 public:
  using List::List;
  int Add(const std::string& text, int value) { return valuelines::Add(this->Items, records_, text, value); }
  void Insert(int index, const std::string& text, int value) {
    valuelines::Insert(this->Items, records_, index, text, value);
  }
  // -1 / "" outside the list.
  int GetVal(int index) const {
    const TStrListItem* r = valuelines::Record(this->Items, index, this->ItemIndex());
    return r ? r->value : -1;
  }
  std::string GetStr(int index) const { return valuelines::Str(this->Items, index, this->ItemIndex()); }

 private:
  TLineRecords records_;
};

class TComboBoxInt : public TIntList<pf::TComboBox> {
  KV_FORMS_CLASS(TComboBoxInt, pf::TComboBox)
 public:
  using TIntList<pf::TComboBox>::TIntList;
};

class TListBoxInt : public TIntList<pf::TListBox> {
  KV_FORMS_CLASS(TListBoxInt, pf::TListBox)
 public:
  using TIntList<pf::TListBox>::TIntList;
};

enum class TColChkListAlign { ckaLeft = 0, ckaRight = 1 };

class TColChkList : public pf::TCustomListBox {
  KV_FORMS_CLASS(TColChkList, pf::TCustomListBox)
 public:
  static constexpr int kColumns = 9;
  explicit TColChkList(pf::TComponent* owner);

  int Add(const std::string& text, int value);
  void Insert(int index, const std::string& text, int value);
  int GetVal(int index) const;          // -1 outside or without a record
  std::string GetStr(int index) const;  // "" outside
  bool IsChecked(int index) const;      // false outside or without a record
  bool IsEnabled(int index) const;      // true outside or without a record
  // Store the flag and repaint the line (an empty line's rectangle too when outside).
  void SetChecked(bool checked, int index);
  using pf::TCustomListBox::SetEnabled;  // the whole list's, beside a line's
  void SetEnabled(bool enabled, int index);
  void SetFVal(double value, int index);
  double GetFVal(int index) const;  // 0.0 outside or without a record

  // Column n (1-based) of a line text; beyond the last column, the last column again.
  static std::string GetColStringFromStr(const std::string& text, int n);

  // Column positions (x in pixels inside a line; -1 hides the column) and alignments, n 1..9.
  int GetPos(int n) const { return pos_[n - 1]; }
  void SetPos(int n, int x);
  TColChkListAlign GetAlign(int n) const { return align_[n - 1]; }
  void SetAlign(int n, TColChkListAlign a);
  KV_NINE_COLUMN_ACCESSORS(TColChkListAlign)
  // The 0-based column whose position carries a check box; -1 none.
  int GetChkCol() const { return checkBoxCol_; }
  void SetChkCol(int col);
  // The rectangle of the first check box the list drew (all 0 until then); forms compare a
  // click's x with its left and right.
  pf::TRect CheckBoxRect;

  void DrawItem(int index, const pf::TRect& rect, unsigned state) override;

 private:
  TStrListItem* Record(int index) const;
  void InvalidateLine(int index);
  TLineRecords records_;
  int pos_[kColumns] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  TColChkListAlign align_[kColumns] = {};
  int checkBoxCol_ = -1;
};

// Says that the text of a number field is no number ("Value entered is not a valid number",
// an error box) and gives the field the focus back.
void SayNotANumber(pf::TWinControl* field);

// An edit box for a floating-point number: leaving it with anything else shows "Value entered
// is not a valid number" and keeps the focus.
class TDoubleEdit : public pf::TEdit {
  KV_FORMS_CLASS(TDoubleEdit, pf::TEdit)
 public:
  using pf::TEdit::TEdit;
  // Whether `text` is a number with a point as decimal separator (surrounding blanks allowed).
  static bool IsNumber(const std::string& text);
  void DoExit() override;
  bool KeyDown(int& key, unsigned shift) override;

 private:
  // The leave check: false (after the error box, focus back) when the text is no number.
  bool CheckValue();
};

}  // namespace ui
