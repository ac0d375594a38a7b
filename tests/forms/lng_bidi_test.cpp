// Right-to-left presentation through the translator: window styles, menu bits, the
// bidirectional list and combo boxes down to their toolkit widgets, radio groups, and the
// common controls (pages, list views, tree views) translated and mirrored, there and back.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QWidget>

#include "forms/bidi_demo_form.h"
#include "forms/lng_files.h"
#include "platform/forms/all.h"
#include "platform/forms/paint_util.h"
#include "platform/forms/qt/qt_handles.h"
#include "ui/controls/ivcontrols.h"
#include "ui/controls/ivtranslator.h"
#include "ui/controls/lngform.h"

// This file's names stay its own when test files are compiled together.
namespace lng_bidi_test {

namespace {

using namespace platform::forms;
using formstest::TfrmBidi;
using lngtest::TempFolder;

// Each test gets a form of its own over a fresh set of tables. The tests share one piece of state
// outside the fixture, the folder name behind TlngForm::TableFolder(), which SetUp fills and
// TearDown empties.
class Bidi : public testing::Test {
 protected:
  void SetUp() override {
    // The tables are on disk and the folder is set before NewForm runs, so the form can find them
    // as early as its construction.
    formstest::WriteBidiTables(folder.Path(""));
    ui::TlngForm::TableFolder() = folder.Path("");
    // TableFolder() hands out a reference, so this shortens the stored name itself by its last
    // character. The name must not be empty here.
    ui::TlngForm::TableFolder().pop_back();
    form = NewForm<TfrmBidi>(Application);
    form->Dictionary()->Options = 0;  // the Hebrew code page is not the machine's
  }
  void TearDown() override {
    form->Free();
    // The name outlives the form and the fixture. Left in place, it would point a later test at
    // this test's folder.
    ui::TlngForm::TableFolder().clear();
  }
  TempFolder folder;
  TfrmBidi* form = nullptr;
};

// The three bits 0x1000, 0x2000 and 0x4000 together give 0x7000. The tests compare for equality,
// so a control that sets just one or two of them fails.
constexpr unsigned kRtlEx = WS_EX_RIGHT | WS_EX_RTLREADING | WS_EX_LEFTSCROLLBAR;

TEST_F(Bidi, StylesAndMenuBitsFollowTheLanguageThereAndBack) {
  struct Case {
    const char* what;
    // A function rather than a value, because the bits must be read anew after each language
    // switch.
    std::function<unsigned()> bits;
    // The whole value expected in language 2. In language 1 the same reading must be 0, so it may
    // hold no bits beyond those of direction.
    unsigned rtl;
  };
  const Case cases[] = {
      {"check box extended styles", [&] { return form->check->ExStyle(); }, kRtlEx},
      {"check box styles", [&] { return form->check->WindowStyle(); }, BS_LEFTTEXT | BS_RIGHT},
      {"edit styles", [&] { return form->edit->WindowStyle(); }, ES_RIGHT},
      {"combo box extended styles", [&] { return form->combo->ExStyle(); }, kRtlEx},
      {"list box extended styles", [&] { return form->list->ExStyle(); }, kRtlEx},
      {"page control extended styles", [&] { return form->pages->ExStyle(); }, kRtlEx},
      {"first menu item", [&] { return form->fileItem->TypeFlags(); }, MFT_RIGHTORDER | MFT_RIGHTJUSTIFY},
  };
  // The second round trip catches bits that are toggled or piled up rather than set, which a
  // single switch there and back could miss.
  for (int language : {2, 1, 2, 1}) {
    form->Translator()->SetLanguageIndex(language);
    for (const Case& c : cases) EXPECT_EQ(c.bits(), language == 2 ? c.rtl : 0u) << c.what << " in " << language;
    EXPECT_EQ(form->combo->Bidirectional(), language == 2);
    // The check box goes the opposite way from the edit: its resting alignment is right, and
    // reading right to left turns it to left.
    EXPECT_EQ(form->check->Alignment, language == 2 ? TAlignment::taLeftJustify : TAlignment::taRightJustify);
  }
}

TEST_F(Bidi, ToolkitWidgetsAndMenuBarReadRightToLeft) {
  form->Show();
  // The queued messages of showing the form are handled before its toolkit widgets are looked up.
  Application->ProcessMessages();
  auto* combo = qobject_cast<QComboBox*>(qt::WidgetOf(form->combo));
  auto* edit = qobject_cast<QLineEdit*>(qt::WidgetOf(form->edit));
  QWidget* check = qt::WidgetOf(form->check);
  QMenuBar* bar = qt::WidgetOf(form)->findChild<QMenuBar*>();
  // qobject_cast gives null for a widget of another class and findChild gives null when there is
  // no menu bar. The loop below dereferences all four, so the test has to stop here.
  ASSERT_TRUE(combo && edit && check && bar);
  for (int language : {2, 1}) {
    form->Translator()->SetLanguageIndex(language);
    Application->ProcessMessages();
    Qt::LayoutDirection d = language == 2 ? Qt::RightToLeft : Qt::LeftToRight;
    EXPECT_EQ(combo->layoutDirection(), d) << "the arrow and the lines of the combo box";
    EXPECT_EQ(edit->layoutDirection(), d);
    // alignment() also carries the vertical flags. The mask leaves just the horizontal part to
    // compare.
    EXPECT_EQ(edit->alignment() & Qt::AlignHorizontal_Mask, language == 2 ? Qt::AlignRight : Qt::AlignLeft);
    EXPECT_EQ(check->layoutDirection(), d) << "the box right of its text";
    EXPECT_EQ(bar->layoutDirection(), d) << "the menu runs from the right";
  }
  form->Hide();
}

// Lines right-aligned, the scroll bar on the left: a press there scrolls, a press on a line
// selects it.
TEST_F(Bidi, BidirectionalListBoxHasItsScrollBarOnTheLeft) {
  form->Translator()->SetLanguageIndex(2);
  ui::TIvListBox* list = form->list;
  // The press is 8 pixels from the left edge and 8 from the bottom. It must move the top line from
  // 0 to 1 and leave the selection at -1, since it does not land on a line.
  list->MouseDown(TMouseButton::mbLeft, 0, 8, list->Height() - 8);  // the lower arrow
  EXPECT_EQ(list->ItemIndex(), -1);
  EXPECT_EQ(list->TopIndex(), 1);
  // y is 19: 2 pixels above the lines, one line of 13, and 4 pixels into the next. That is the
  // second visible line, and with TopIndex 1 it holds item 2.
  list->MouseDown(TMouseButton::mbLeft, 0, list->Width() - 10, 2 + 13 + 4);
  EXPECT_EQ(list->ItemIndex(), 2);
  TBitmap bmp;
  RenderControl(list, bmp);
  // Looks for a pure black pixel in rows 2 to 14, the first visible line, with x1 itself left out.
  // The selected item is on the line below, so its highlight does not disturb the search.
  auto darkIn = [&](int x0, int x1) {
    for (int y = 2; y < 15; ++y)
      for (int x = x0; x < x1; ++x)
        if (bmp.Canvas().GetPixel(x, y) == clBlack) return true;
    return false;
  };
  EXPECT_TRUE(darkIn(list->Width() - 40, list->Width() - 2)) << "the text of the first line stands right";
  // The range starts one pixel past the scroll bar, whose own dark pixels would otherwise count as
  // text.
  EXPECT_FALSE(darkIn(2 + kScrollBarSize + 1, list->Width() - 50));
}

TEST_F(Bidi, RadioGroupTranslatesItsItemsAndKeepsTheChoice) {
  ui::TIvRadioGroup* g = form->radios;
  ASSERT_EQ(g->ButtonCount(), 3);
  EXPECT_EQ(g->Buttons(0)->Left(), 8);
  // The left edge is 8 + 75 = 83. Three buttons in two columns fill the first column with 0 and 1,
  // so button 2 opens the second.
  EXPECT_EQ(g->Buttons(2)->Left(), 8 + (160 - 10) / 2) << "two columns, two buttons in the first";
  const int left = g->Buttons(2)->Left();
  int clicks = 0;
  // Counts from before the first switch, so that an event raised by translating the items would
  // show in the total.
  g->OnClick = [&](TObject*) { ++clicks; };
  form->Translator()->SetLanguageIndex(2);
  EXPECT_EQ(g->Items[1], "\xD7\x92\xD7\x93\xD7\x95\xD7\x9C");
  EXPECT_EQ(g->Buttons(1)->Caption(), g->Items[1]);
  // Translation replaces the texts of the items, yet the chosen index and the checked button must
  // survive it.
  EXPECT_EQ(g->ItemIndex(), 1);
  EXPECT_TRUE(g->Buttons(1)->Checked());
  EXPECT_EQ(g->Alignment(), TAlignment::taRightJustify);
  // Mirroring keeps the distance to the edge and changes the side: what was the gap on the left
  // becomes the gap on the right.
  EXPECT_EQ(g->Buttons(2)->Left(), g->ClientWidth() - g->Buttons(2)->Width() - left) << "mirrored in the group";
  form->Translator()->SetLanguageIndex(1);
  EXPECT_EQ(g->Items[1], "Large");
  EXPECT_EQ(g->Buttons(1)->Caption(), "Large");
  EXPECT_EQ(g->Buttons(2)->Left(), left);
  g->Buttons(2)->SetChecked(true);  // as a click does
  EXPECT_EQ(g->ItemIndex(), 2);
  EXPECT_FALSE(g->Buttons(1)->Checked());
  // Two language switches and one choice give a single event, the one from the choice.
  EXPECT_EQ(clicks, 1);
  // The deleted item is the chosen one, so its button goes and no choice is left, rather than the
  // choice moving to a neighbour.
  g->Items.Delete(2);
  EXPECT_EQ(g->ButtonCount(), 2);
  EXPECT_EQ(g->ItemIndex(), -1);
}

TEST_F(Bidi, PagesListViewsAndTreeViewsTranslateAndMirrorOnce) {
  // The positions are taken before the first switch. They serve both as input to the mirror
  // formula and as the values to return to at the end.
  const int okLeft = form->okButton->Left();
  const int viewLeft = form->view->Left();
  const int sheetWidth = form->details->ClientWidth();
  EXPECT_EQ(sheetWidth, form->general->ClientWidth()) << "every sheet has the display area's width";
  form->Translator()->SetLanguageIndex(2);
  EXPECT_EQ(form->general->Caption(), "He-general");
  EXPECT_EQ(form->view->Columns[0].Caption, "He-name");
  EXPECT_EQ(form->view->Items[0]->Caption, "He-disk 1");
  EXPECT_EQ(form->view->Items[0]->SubItems[0], "\xD7\x92\xD7\x93\xD7\x95\xD7\x9C");
  EXPECT_EQ(form->tree->Items.Item(0)->Text, "He-disk 1");
  EXPECT_EQ(form->tree->Items.Item(2)->Text, "He-partitions");
  // 75 is the button's width. Mirroring twice would give sheetWidth - 75 - (sheetWidth - 75 -
  // okLeft) = okLeft, the old place again, so this line also catches a page that is handled twice.
  EXPECT_EQ(form->okButton->Left(), sheetWidth - 75 - okLeft) << "the hidden page's button, mirrored once";
  EXPECT_EQ(form->view->Left(), sheetWidth - 200 - viewLeft);
  EXPECT_GT(form->pages->TabRect(0).left, form->pages->TabRect(1).left) << "tabs run from the right";
  form->Translator()->SetLanguageIndex(1);
  EXPECT_EQ(form->details->Caption(), "Details");
  EXPECT_EQ(form->view->Items[0]->SubItems[0], "Large");
  EXPECT_EQ(form->tree->Items.Item(1)->Text, "Primary");
  // The way back must restore the exact pixel, or controls would drift a little with every switch.
  EXPECT_EQ(form->okButton->Left(), okLeft);
  EXPECT_EQ(form->view->Left(), viewLeft);
  EXPECT_LT(form->pages->TabRect(0).left, form->pages->TabRect(1).left);
}

}  // namespace

namespace {

// The field of a combo box without an edit (and its lines) stands right while it reads right
// to left.
TEST(BidiComboBox, DrawsItsLinesFromTheRight) {
  ui::TIvComboBox combo(nullptr);
  combo.Items.Add("Large");
  for (bool bidi : {false, true}) {
    combo.SetBidirectional(bidi);
    TBitmap bmp(100, 17, clWindow);
    bmp.Canvas().Font.Assign(combo.Font());
    bmp.Canvas().Brush.Color = clWindow;
    // The item is drawn straight onto a bitmap, so the combo box needs neither a parent nor a
    // window. The bitmap takes the combo box's font and background first.
    combo.DrawItem(bmp.Canvas(), 0, Rect(0, 0, 100, 17), 0);
    // Becomes the leftmost column that holds a black pixel, or stays -1 if there is none. The
    // outer loop ends once it is set.
    int first = -1;
    for (int x = 0; x < 100 && first < 0; ++x)
      for (int y = 0; y < 17; ++y)
        if (bmp.Canvas().GetPixel(x, y) == clBlack) first = x;
    // The short text fits in half of the 100 pixels, so its first column tells the side: past 50
    // when it stands right, before that when it stands left.
    EXPECT_EQ(first > 50, bidi) << "first text pixel at " << first;
  }
}

}  // namespace

}  // namespace lng_bidi_test
