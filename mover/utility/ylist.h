// List controls painted by the form layer: rows of text with an optional icon, one selected
// row, a header of columns in report lists, vertical and horizontal scrolling.
//
//   YReportListCtrl   the report list: columns with captions, one text per row
// The first column's width is that of its texts: a row's check box and icon lie before it.
//
//   YCheckedListCtrl  rows with a check box each (states 2 unchecked and 3 checked, the
//                     system's state-image numbers), an icon and a data value; one column
//                     without header; a click on the box or Space toggles it
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/forms/controls.h"
#include "platform/forms/graphics.h"
#include "platform/forms/types.h"

namespace utility {

class YListCtrl : public platform::forms::TCustomControl {
  KV_FORMS_CLASS(YListCtrl, platform::forms::TCustomControl)
 public:
  explicit YListCtrl(platform::forms::TComponent* owner);

  void SetImageList(const platform::forms::TImageList* images);
  // Adds a column (at the end); returns its index.
  int InsertColumn(const std::string& caption, platform::forms::TAlignment alignment, int width);
  int ColumnCount() const { return static_cast<int>(columns_.size()); }
  int GetColumnWidth(int column) const;
  void SetColumnWidth(int column, int width);

  // Adds a row before `row` (at the end when out of range); returns its index.
  int InsertItem(int row, const std::string& text, int image = -1, uintptr_t data = 0);
  void DeleteAllItems();
  int GetItemCount() const { return static_cast<int>(rows_.size()); }
  std::string GetItemText(int row) const;
  uintptr_t GetItemData(int row) const;

  // The scroll bars the list shows: each one takes room the other may then need.
  bool HasVerticalBar() const;
  bool HasHorizontalBar() const;

  int GetSelectedItem() const { return selected_; }
  void SetSelectedItem(int row);
  int TopIndex() const { return top_; }
  int HorizontalOffset() const { return left_; }

  // The width of a text in the control's font (the system's string width).
  int GetStringWidth(const std::string& text) const;

  bool ClicksOnRelease() const override { return false; }
  void Paint(platform::forms::TCanvas& canvas) override;
  void MouseDown(platform::forms::TMouseButton button, unsigned shift, int x, int y) override;
  void MouseWheel(int delta, unsigned shift) override;
  bool KeyDown(int& key, unsigned shift) override;

 protected:
  struct Row {
    std::string text;
    int image = -1;
    uintptr_t data = 0;
    int check = 0;   // 0: no box
  };
  struct Column {
    std::string caption;
    platform::forms::TAlignment alignment = platform::forms::TAlignment::taLeftJustify;
    int width = 0;
  };
  // Whether the header row shows; a list with check boxes draws a box in front of each row.
  bool showHeader_ = true;
  bool checkBoxes_ = false;
  std::vector<Row> rows_;
  // A press on the row's check box (x in row coordinates, scrolled); true when taken.
  virtual bool CheckBoxPressed(int row, int x) { (void)row; (void)x; return false; }
  virtual bool ToggleKey(int row) { (void)row; return false; }
  static constexpr int kBoxSize = 13;

 private:
  static constexpr int kBorder = 2;
  int RowHeight() const;
  int HeaderHeight() const;
  int ContentWidth() const;
  int ImagesWidth() const;
  int VisibleRows() const;
  // Both bars at once: the vertical one when the rows do not fit the height the horizontal one
  // leaves, the horizontal one when the content does not fit the width the vertical one leaves.
  void Bars(bool* vertical, bool* horizontal) const;
  platform::forms::TRect Inside() const;
  void SetTop(int top);
  void SetLeft(int left);

  const platform::forms::TImageList* images_ = nullptr;
  std::vector<Column> columns_;
  int selected_ = -1;
  int top_ = 0, left_ = 0;
};

class YReportListCtrl : public YListCtrl {
  KV_FORMS_CLASS(YReportListCtrl, YListCtrl)
 public:
  explicit YReportListCtrl(platform::forms::TComponent* owner) : YListCtrl(owner) {}
};

class YCheckedListCtrl : public YListCtrl {
  KV_FORMS_CLASS(YCheckedListCtrl, YListCtrl)
 public:
  static constexpr int kUnchecked = 2;
  static constexpr int kChecked = 3;

  explicit YCheckedListCtrl(platform::forms::TComponent* owner);
  // Makes the list a checked list: check boxes, no header.
  void Init();
  // Adds a row with its text, icon and data value, unchecked; returns its index.
  int InsertCheckedItem(const std::string& text, int image, uintptr_t data, int row);
  // The row's check state (kUnchecked or kChecked; 0 for no such row).
  int GetCheck(int row) const;
  void SetCheck(int row, int state);

 protected:
  bool CheckBoxPressed(int row, int x) override;
  bool ToggleKey(int row) override;
};

}  // namespace utility
