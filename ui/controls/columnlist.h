// The column list: an owner-drawn list box whose rows are texts with up to nine columns
// separated by '|', drawn at pixel positions set on the list (usually following a header),
// each column left- or right-aligned.  Every row carries an int; with AllowDisabledLines a row
// whose value is 0 is drawn greyed.
#pragma once
#include <string>

#include "platform/forms/stdctrls.h"
#include "ui/controls/valuelists.h"

namespace ui {

enum class TColListAlign { claLeft = 0, claRight = 1 };

class TColumnList : public pf::TCustomListBox {
  KV_FORMS_CLASS(TColumnList, pf::TCustomListBox)
 public:
  static constexpr int kColumns = 9;
  explicit TColumnList(pf::TComponent* owner);

  // Called before a row is drawn.
  pf::TDrawItemEvent OnPreDrawItem;

  bool AllowDisabledLines() const { return allowDisabled_; }
  void SetAllowDisabledLines(bool v);
  bool ShowColLines() const { return showColLines_; }
  void SetShowColLines(bool v);
  bool ClipTextToCols() const { return clipText_; }
  void SetClipText(bool v);
  pf::TColor DisabledColor() const { return disabledColor_; }
  void SetDisColor(pf::TColor c);
  // Left pixel edge of column n (1..9); -1 = not used.
  int GetPos(int n) const { return pos_[n - 1]; }
  void SetPos(int n, int x);
  TColListAlign GetAlign(int n) const { return align_[n - 1]; }
  void SetAlign(int n, TColListAlign a);
  KV_NINE_COLUMN_ACCESSORS(TColListAlign)

  int Add(const std::string& text, int value);
  void Insert(int index, const std::string& text, int value);
  // kCurrentLine (-10) is the current row; -1 / "" outside; a row without a value reads 0.
  int GetVal(int index) const;
  std::string GetStr(int index) const;
  // False only for a row with the value 0.
  bool LineEnabled(int index) const;

  // Field n (1-based) of a '|'-separated text; the empty text past the last field.
  static std::string GetColStringFromStr(const std::string& text, int n);

  void DrawItem(int index, const pf::TRect& rect, unsigned state) override;

 private:
  TLineRecords records_;
  int pos_[kColumns] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  TColListAlign align_[kColumns] = {};
  bool allowDisabled_ = false, showColLines_ = false, clipText_ = false;
  pf::TColor disabledColor_ = pf::clWindowText;
};

}  // namespace ui
