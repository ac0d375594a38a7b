// Value lists, the column list and the number edit: the current-line rule, column texts,
// per-line records and the pixels of columns, check boxes and disabled lines.
#include <gtest/gtest.h>

#include "forms/controls_test_util.h"
#include "ui/controls/columnlist.h"
#include "ui/controls/valuelists.h"

// This file's names stay its own when test files are compiled together.
namespace controls_valuelists_test {

namespace {

using namespace formstest;
using namespace ui;

// Runs the same steps on whatever list type it is given. Pass a new, empty list with no line
// selected: the first two checks expect no current line, and the first Add is expected to return
// 0.
template <class List>
void CheckCurrentLineRule(List& list) {
  EXPECT_EQ(list.GetVal(kCurrentLine), -1) << "no current line";
  EXPECT_EQ(list.GetStr(kCurrentLine), "");
  EXPECT_EQ(list.Add("first", 10), 0);
  EXPECT_EQ(list.Add("second", 20), 1);
  // Inserting at 0 pushes the earlier lines down together with their values, which gives 5, 10,
  // 20. Index 3 is then one past the end.
  list.Insert(0, "zero", 5);
  EXPECT_EQ(list.GetVal(0), 5);
  EXPECT_EQ(list.GetVal(2), 20);
  EXPECT_EQ(list.GetVal(3), -1);
  EXPECT_EQ(list.GetVal(-1), -1);
  EXPECT_EQ(list.GetStr(3), "");
  EXPECT_EQ(list.GetVal(kCurrentLine), -1);
  list.SetItemIndex(1);
  EXPECT_EQ(list.GetVal(kCurrentLine), 10);
  EXPECT_EQ(list.GetStr(kCurrentLine), "first");
  // Sorting moves the value with its line.
  list.SetSorted(true);
  // Add returns the sorted place, 0, and not the end. The order is now "a line", "first",
  // "second", "zero" with the values 99, 10, 20, 5.
  EXPECT_EQ(list.Add("a line", 99), 0);
  EXPECT_EQ(list.GetVal(0), 99);
  EXPECT_EQ(list.GetStr(1), "first");
  EXPECT_EQ(list.GetVal(1), 10);
  EXPECT_EQ(list.GetVal(3), 5) << "zero";
}

TEST(ValueLists, MinusTenIsTheCurrentLineInEveryList) {
  TComboBoxInt combo(nullptr);
  CheckCurrentLineRule(combo);
  TListBoxInt list(nullptr);
  CheckCurrentLineRule(list);
  TColChkList checks(nullptr);
  CheckCurrentLineRule(checks);
  TColumnList columns(nullptr);
  CheckCurrentLineRule(columns);
}

// Column numbers count from 1. A trailing separator opens one more, empty column, so "a|b|" does
// have a third column and both lists give the empty text. "a|b" has two, and at column 3 the lists
// part: "b" from one, nothing from the other.
TEST(ValueLists, ColumnTextsFollowEachListsOwnRule) {
  struct Case {
    const char* text;
    int n;
    const char* chk;  // TColChkList: past the last column, the last column again
    const char* col;  // TColumnList: past the last field, the empty text
  } cases[] = {
      {"a|b", 1, "a", "a"},         {"a|b", 2, "b", "b"},          {"a|b", 3, "b", ""},
      {"C:|FAT|2047", 2, "FAT", "FAT"}, {"|x", 1, "", ""},         {"|x", 2, "x", "x"},
      {"", 1, "", ""},              {"Info|||Check Complete", 2, "", ""},
      {"Info|||Check Complete", 4, "Check Complete", "Check Complete"},
      {"a|b|", 3, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TColChkList::GetColStringFromStr(c.text, c.n), c.chk) << c.text << " " << c.n;
    EXPECT_EQ(TColumnList::GetColStringFromStr(c.text, c.n), c.col) << c.text << " " << c.n;
  }
}

TEST(ValueLists, CheckListRecordsAndTheirDefaultsOutsideTheList) {
  TColChkList list(nullptr);
  list.Add("C:|FAT", 1);
  list.Items.Add("no record");
  EXPECT_FALSE(list.IsChecked(0));
  EXPECT_TRUE(list.IsEnabled(0));
  list.SetChecked(true, 0);
  list.SetEnabled(false, 0);
  list.SetFVal(2.5, 0);
  EXPECT_TRUE(list.IsChecked(0));
  EXPECT_FALSE(list.IsEnabled(0));
  EXPECT_EQ(list.GetFVal(0), 2.5);
  // These are a line without a record, an index past the end, and the current line while none is
  // selected. The setters write the opposite of the defaults, so a stored value would show in the
  // checks.
  for (int index : {1, 7, kCurrentLine}) {
    list.SetChecked(true, index);  // changes nothing
    list.SetEnabled(false, index);
    list.SetFVal(9.0, index);
    EXPECT_FALSE(list.IsChecked(index)) << index;
    EXPECT_TRUE(list.IsEnabled(index)) << index;
    EXPECT_EQ(list.GetFVal(index), 0.0) << index;
    EXPECT_EQ(list.GetVal(index), -1) << index;
  }
}

// A check list 220 x 32 without a frame: two lines of 16 pixels, text columns at 4 and (right
// aligned) 120, the check box in the third column at 150.
struct CheckListFixture {
  CheckListFixture() : list(nullptr) {
    list.SetBorderStyle(TBorderStyle::bsNone);
    list.SetBounds(0, 0, 220, 32);
    list.SetColor(clWindow);
    list.SetItemHeight(16);
    list.SetPos(1, 4);
    list.SetPos(2, 120);
    list.SetAlign(2, TColChkListAlign::ckaRight);
    list.SetPos(3, 150);
    // SetPos counts columns from 1 and SetChkCol from 0, so 2 here means the column placed at 150
    // by SetPos(3, 150).
    list.SetChkCol(2);
    list.Add("C:|2047|", 0);
    list.Add("D:|8189|", 1);
  }
  TColChkList list;
};

TEST(ValueLists, CheckListDrawsTicksBoxesAndDisabledLines) {
  CheckListFixture f;
  f.list.SetChecked(true, 0);
  f.list.SetChecked(true, 1);
  f.list.SetEnabled(false, 1);
  TBitmap b = Shot(&f.list);
  // The box is 12 pixels square and centred in the 16-pixel line: (16 - 12) / 2 = 2 from the top.
  // Both lines are drawn, yet CheckBoxRect still holds the first one's rectangle.
  EXPECT_EQ(f.list.CheckBoxRect, Rect(150, 2, 162, 14)) << "the first box drawn";
  for (int line = 0; line < 2; ++line) {
    int top = line * 16 + 2;
    bool enabled = line == 0;
    EXPECT_EQ(b.GetPixel(150, top), Rgb(clBtnShadow)) << "outer edge, top-left";
    EXPECT_EQ(b.GetPixel(161, top + 11), Rgb(clBtnHighlight)) << "outer edge, bottom-right";
    EXPECT_EQ(b.GetPixel(151, top + 1), Rgb(clBlack)) << "inner edge, top-left";
    EXPECT_EQ(b.GetPixel(159, top + 9), Rgb(enabled ? clWindow : clBtnFace)) << "inside";
    TColor tick = enabled ? clBlack : clBtnShadow;
    // Strokes three pixels long from box.top + 3, 4, 5, 4, 3, 2, 1 at x = left + 1 .. + 7.
    const int kTop[7] = {3, 4, 5, 4, 3, 2, 1};
    // The offset + 1 reads the middle of a stroke and + 3 the row just below it: stroke 2 covers
    // top + 5 to top + 7, and the reads are at + 6 and + 8. Stroke 0 gets no check below because x
    // = 151 is the column of the box's black inner edge.
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(b.GetPixel(151 + i, top + kTop[i] + 1), Rgb(tick)) << line << " stroke " << i;
      if (i > 0) {
        EXPECT_NE(b.GetPixel(151 + i, top + kTop[i] + 3), Rgb(tick)) << line << " stroke end " << i;
      }
    }
    // The right-aligned column ends at x 120; the texts show in black or the shadow colour.
    TColor text = enabled ? clBlack : clBtnShadow;
    // The search stops before the box at 150 but goes 20 pixels past 120, so text running over the
    // column's edge would be found.
    auto right = ColumnsOf(b, text, line * 16, line * 16 + 16, 60, 140);
    EXPECT_GE(right.second, 115) << line;
    EXPECT_LT(right.second, 120) << line;
    EXPECT_GE(ColumnsOf(b, text, line * 16, line * 16 + 16, 0, 40).first, 4) << line;
  }
}

TEST(ValueLists, AnUncheckedDisabledBoxIsFilledWithTheButtonFace) {
  CheckListFixture f;
  f.list.SetEnabled(false, 0);
  TBitmap b = Shot(&f.list);
  // (154, 7) is the middle of the tick's fourth stroke, so the face colour there also shows that
  // no tick is drawn.
  EXPECT_EQ(b.GetPixel(154, 7), Rgb(clBtnFace));
  EXPECT_EQ(b.GetPixel(154, 16 + 7), Rgb(clWindow));
  EXPECT_EQ(ColumnsOf(b, clBlack, 0, 16, 0, 140).first, -1) << "no black text on the disabled line";
}

// A column list 200 x 32 without a frame, columns at 2 and 49 (and 300, beyond the width).
struct ColumnListFixture {
  ColumnListFixture() : list(nullptr) {
    list.SetBorderStyle(TBorderStyle::bsNone);
    list.SetBounds(0, 0, 200, 32);
    list.SetColor(clWindow);
    list.SetItemHeight(16);
    list.SetPos(1, 2);
    list.SetPos(2, 49);
    list.SetDisColor(clRed);
  }
  TColumnList list;
};

// GetVal gives 0 both for a row without a value and for a row that stores 0. LineEnabled tells
// them apart, so a disabled row can't be recognised by GetVal alone.
TEST(ColumnList, RowsWithoutAValueCountAsEnabledAndReadZero) {
  TColumnList list(nullptr);
  list.Items.Add("plain");
  list.Add("zero", 0);
  list.Add("five", 5);
  EXPECT_EQ(list.GetVal(0), 0);
  EXPECT_TRUE(list.LineEnabled(0));
  EXPECT_FALSE(list.LineEnabled(1));
  EXPECT_TRUE(list.LineEnabled(2));
  EXPECT_EQ(list.GetVal(3), -1);
}

TEST(ColumnList, AZeroRowIsGreyedOnlyWithAllowDisabledLines) {
  for (bool allow : {false, true}) {
    ColumnListFixture f;
    f.list.SetAllowDisabledLines(allow);
    f.list.Add("zero|0", 0);
    TBitmap b = Shot(&f.list);
    EXPECT_EQ(ColumnsOf(b, clRed, 0, 16, 0, 200).first >= 0, allow);
    EXPECT_EQ(ColumnsOf(b, clBlack, 0, 16, 0, 200).first >= 0, !allow);
  }
}

TEST(ColumnList, ColumnsStartSevenPixelsInAndClipAtTheNextColumn) {
  for (bool clip : {false, true}) {
    ColumnListFixture f;
    f.list.SetClipText(clip);
    f.list.SetShowColLines(true);
    f.list.SetPos(3, 300);  // beyond the width: no text
    f.list.Add("WWWWWWWWWWWWWWW|b", 1);
    f.list.Add("short", 2);  // fewer fields than columns: the others empty
    TBitmap b = Shot(&f.list);
    // Columns 3 to 47 leave out the column lines at 2 and 49, which are black as well. The text is
    // expected at 2 + 7 = 9.
    auto first = ColumnsOf(b, clBlack, 0, 16, 3, 48);
    EXPECT_EQ(first.first, 9) << "left-aligned text starts at the position + 7";
    EXPECT_EQ(b.GetPixel(2, 5), Rgb(clBlack)) << "column line";
    EXPECT_EQ(b.GetPixel(49, 5), Rgb(clBlack)) << "column line";
    // Between the clip edge (48) and the second column's text (56) only the clipped text runs.
    bool spill = ColumnsOf(b, clBlack, 0, 16, 50, 56).first >= 0;
    EXPECT_EQ(spill, !clip);
  }
}

TEST(ColumnList, RightAlignedColumnsEndThreePixelsBeforeTheEdge) {
  ColumnListFixture f;
  f.list.SetAlign(2, TColListAlign::claRight);
  f.list.Add("a|1234", 1);
  TBitmap b = Shot(&f.list);
  auto r = ColumnsOf(b, clBlack, 0, 16, 50, 200);
  // The last column ends at the list's width, so the text stays below 200 - 3 = 197. The lower
  // limit allows up to three blank pixels after the last digit.
  EXPECT_LT(r.second, 197);
  EXPECT_GE(r.second, 193);
}

TEST(DoubleEdit, LeavingWithoutANumberShowsTheErrorAndKeepsTheFocus) {
  struct {
    const char* text;
    bool number;
  } cases[] = {{"1.5", true}, {" 2047 ", true}, {"-3e2", true}, {"1,5", false}, {"", false}, {"abc", false}, {"1.5x", false}};
  for (auto& c : cases) EXPECT_EQ(TDoubleEdit::IsNumber(c.text), c.number) << c.text;

  ScriptedBoxes boxes;
  auto* form = NewForm<TForm>(nullptr);
  auto* edit = new TDoubleEdit(form);
  edit->SetParent(form);
  form->Show();
  Application->ProcessMessages();
  int exits = 0;
  edit->OnExit = [&](TObject*) { ++exits; };
  edit->SetText("1,5");
  // DoExit is called directly instead of moving the focus. With "1,5" it asks for the error box
  // and holds back OnExit, so exits stays 0 until the text is a number.
  edit->DoExit();
  ASSERT_EQ(boxes.boxes->Requests.size(), 1u);
  EXPECT_EQ(boxes.boxes->Requests[0].text, "Value entered is not a valid number");
  EXPECT_EQ(boxes.boxes->Requests[0].caption, "Error");
  EXPECT_TRUE(boxes.boxes->Requests[0].flags & MB_ICONERROR);
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(form->ActiveControl(), edit) << "the focus goes back to the box";
  int enter = VK_RETURN;
  edit->KeyDown(enter, 0);
  EXPECT_EQ(boxes.boxes->Requests.size(), 2u) << "Enter runs the same check";
  edit->SetText("1.5");
  edit->DoExit();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(boxes.boxes->Requests.size(), 2u);
  form->Free();
}

}  // namespace

}  // namespace controls_valuelists_test
