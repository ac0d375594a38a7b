// The partition block, the page host, the pie chart and the legend box.
#include <gtest/gtest.h>

#include "forms/controls_test_util.h"
#include "ui/controls/formpanel.h"
#include "ui/controls/partpanel.h"
#include "ui/controls/piechart.h"

// This file's names stay its own when test files are compiled together.
namespace controls_blocks_test {

namespace {

using namespace formstest;
using namespace ui;

// The panel colour is compared after Rgb() on both sides, because fsNone uses a system colour that
// must be resolved first. The caption colour is compared unresolved, so a block has to store that
// very constant.
TEST(PartPanel, EachKindHasItsColourAndCaptionColour) {
  struct {
    TFSType kind;
    TColor panel, font;
  } cases[] = {{fsFAT, 0x00FF00, clBlack},  {fsNTFS, 0xFF00FF, clBlack},        {fsHPFS, 0xFF0000, clWhite},
               {fsFAT32, 0x808000, clWhite}, {fsLinux, 0x800080, clWhite},      {fsLSwap, 0x000080, clWhite},
               {fsExtended, 0xFFFF00, clWhite}, {fsFree, 0x808080, clWhite},    {fsUnformatted, 0xFFFFFF, clBlack},
               {fsOther, 0x00FFFF, clBlack}, {fsNone, Rgb(clBtnFace), clBlack}};
  for (auto& c : cases) {
    TPartPanel block(nullptr);
    block.SetBounds(0, 0, 40, 30);
    block.SetFSType(c.kind);
    EXPECT_EQ(Rgb(block.Color()), c.panel) << c.kind;
    EXPECT_EQ(block.Font().Color(), c.font) << c.kind;
    // The point (20, 15) is the middle of the 40 x 30 block, clear of border and bevel, so it
    // shows the face as painted and not just the stored property.
    EXPECT_EQ(Shot(&block).GetPixel(20, 15), c.panel) << c.kind;
  }
}

TEST(PartPanel, ANewBlockIsGreyRaisedAndUnselected) {
  TPartPanel block(nullptr);
  EXPECT_EQ(block.FSType(), fsFree);
  EXPECT_EQ(block.Color(), 0x808080u);
  EXPECT_EQ(block.Font().Color(), clWhite);
  EXPECT_FALSE(block.IsSelected());
  EXPECT_EQ(block.Align(), TAlign::alLeft);
  EXPECT_EQ(block.BorderStyle(), TBorderStyle::bsSingle);
  EXPECT_EQ(block.BevelOuter(), TBevelCut::bvRaised);
  EXPECT_FALSE(block.CanResize || block.CanConvertFAT || block.BMCanRemove);
  EXPECT_EQ(block.OwnerByte, 0);
  // Each capability is switched on separately, and CanMove must stay off, so setting one flag may
  // not drag a neighbouring one along.
  block.SetCanCopy(true);
  block.SetBMCanAdd(true);
  EXPECT_TRUE(block.CanCopy && block.BMCanAdd);
  EXPECT_FALSE(block.CanMove);
}

TEST(PartPanel, SelectionLowersTheBevelAndFiresOnSelectOncePerChange) {
  TPartPanel block(nullptr);
  block.SetBounds(0, 0, 40, 30);
  int selects = 0;
  block.OnSelect = [&](TObject* sender) {
    EXPECT_EQ(sender, &block);
    ++selects;
  };
  // Unselected, the outermost pixel is the border and the bevel starts one pixel further in, which
  // is why (0, 0) and (1, 1) differ here.
  TBitmap before = Shot(&block);
  EXPECT_EQ(before.GetPixel(0, 0), Rgb(clWindowFrame)) << "single flat border";
  EXPECT_EQ(before.GetPixel(1, 1), Rgb(clBtnHighlight)) << "raised bevel";
  block.SetIsSelected(true);
  // The repeated call changes nothing, so it must not fire OnSelect again and the count stays at
  // 1.
  block.SetIsSelected(true);
  EXPECT_EQ(selects, 1);
  EXPECT_EQ(block.BevelWidth(), 2);
  TBitmap selected = Shot(&block);
  EXPECT_EQ(selected.GetPixel(0, 0), Rgb(clBtnShadow)) << "lowered two-pixel bevel, no border";
  EXPECT_EQ(selected.GetPixel(1, 1), Rgb(clBtnShadow));
  // This is the bottom-right corner of the 40 x 30 block. A lowered bevel is dark at the top left
  // and light at the bottom right, the reverse of the raised one.
  EXPECT_EQ(selected.GetPixel(39, 29), Rgb(clBtnHighlight));
  block.SetIsSelected(false);
  EXPECT_EQ(selects, 1) << "deselecting fires nothing";
  EXPECT_EQ(block.BevelWidth(), 1);
  EXPECT_EQ(block.BorderStyle(), TBorderStyle::bsSingle);
}

// Follows two pages through one panel: showing, replacing, showing again, clearing and freeing.
// The pages are created without an owner, so the test frees them itself, while the panel belongs
// to the host.
TEST(FormPanel, PagesSwapAndTakeThePanelsColour) {
  auto* host = NewForm<TForm>(nullptr);
  auto* hostMenu = new TMainMenu(host);
  host->SetMenu(hostMenu);
  auto* panel = new TFormPanel(host);
  panel->SetParent(host);
  panel->SetBounds(0, 0, 200, 100);
  panel->SetColor(clYellow);
  auto* first = NewForm<TForm>(nullptr);
  auto* second = NewForm<TForm>(nullptr);
  auto* pageMenu = new TMainMenu(second);
  second->SetMenu(pageMenu);
  panel->SetNewForm(first);
  EXPECT_TRUE(first->Visible());
  EXPECT_EQ(first->Parent(), panel);
  EXPECT_EQ(first->BorderStyle(), TFormBorderStyle::bsNone);
  EXPECT_EQ(first->Align(), TAlign::alClient);
  EXPECT_EQ(first->Color(), clYellow);
  // The second page has a menu of its own, so the switch has to go off before it is shown for the
  // missing merge to mean anything.
  panel->MergeMenus = false;
  panel->SetNewForm(second);
  EXPECT_EQ(hostMenu->MergedMenu(), nullptr) << "no merge while MergeMenus is off";
  EXPECT_FALSE(first->Visible()) << "the previous page is hidden, not freed";
  panel->SetColor(clAqua);
  panel->MergeMenus = true;
  // The page is already current, yet this call still has work to do: with MergeMenus now on, it
  // must bring the page's menu into the host's.
  panel->SetNewForm(second);
  EXPECT_TRUE(second->Visible()) << "showing the current page again keeps it";
  EXPECT_EQ(second->Color(), clAqua);
  EXPECT_EQ(hostMenu->MergedMenu(), pageMenu);
  panel->ClearForm();
  EXPECT_EQ(panel->CurrentForm(), nullptr);
  EXPECT_TRUE(second->Visible()) << "clearing does not hide the page";
  // A page freed by its creator is forgotten by the panel.
  panel->SetNewForm(first);
  // The page is current when it dies, so the panel must drop its pointer or CurrentForm would
  // return a freed form.
  first->Free();
  EXPECT_EQ(panel->CurrentForm(), nullptr);
  second->Free();
  host->Free();
}

// With DestroyForms on, the panel gets rid of a page once another replaces it. The release may
// wait for the message queue, so ProcessMessages runs before each check.
TEST(FormPanel, DestroyFormsReleasesThePreviousPage) {
  auto* panel = new TFormPanel(nullptr);
  panel->SetDestroyForms(true);
  auto* first = NewForm<TForm>(nullptr);
  bool destroyed = false;
  first->OnDestroy = [&](TObject*) { destroyed = true; };
  panel->SetNewForm(first);
  // Here the old page and the new page are the same form, so releasing the previous one without
  // comparing them would destroy the page on show.
  panel->SetNewForm(first);
  Application->ProcessMessages();
  EXPECT_FALSE(destroyed) << "the current page is never released";
  panel->SetNewForm(NewForm<TForm>(nullptr));
  Application->ProcessMessages();
  EXPECT_TRUE(destroyed);
  panel->ClearForm();
  Application->ProcessMessages();
  panel->Free();
}

// The three lists run in parallel, with index 0 standing for slice 1.
struct PieCase {
  std::vector<uint32_t> values;
  std::vector<int> percents, degrees;
};

// Degrees come from the rounded percentages, not from the values. In the second row each third
// gives 33 percent, the first slice takes the spare one and gets 34, then 33 * 3.6 = 118.8 is cut
// to 118 and the first slice takes 360 - 2 * 118 = 124. In the first row 6 percent gives 21
// degrees and 7 gives 25, leaving 360 - 6 * 21 - 25 = 209 for the largest. An all-zero row has no
// rest to hand out and stays at zero.
TEST(PieChart, PercentsAndDegreesAddUpWithTheLargestSliceTakingTheRest) {
  const PieCase cases[] = {
      {{57, 6, 6, 6, 6, 6, 6, 7}, {57, 6, 6, 6, 6, 6, 6, 7}, {209, 21, 21, 21, 21, 21, 21, 25}},
      {{1, 1, 1, 0, 0, 0, 0, 0}, {34, 33, 33, 0, 0, 0, 0, 0}, {124, 118, 118, 0, 0, 0, 0, 0}},
      {{0, 5, 0, 0, 0, 0, 0, 0}, {0, 100, 0, 0, 0, 0, 0, 0}, {0, 360, 0, 0, 0, 0, 0, 0}},
      {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      // Values near the 32-bit limit add up beyond it.
      {{0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0}, {50, 50, 0, 0, 0, 0, 0, 0}, {180, 180, 0, 0, 0, 0, 0, 0}},
  };
  for (const PieCase& c : cases) {
    TPieChart pie(nullptr);
    for (int n = 1; n <= 8; ++n) pie.SetValue(n, c.values[n - 1]);
    std::vector<int> percents, degrees;
    // Whole lists are compared afterwards, so Slices() must also yield exactly eight entries in
    // slice order, empty ones included.
    for (const PIE_SLICE& s : pie.Slices()) {
      percents.push_back(s.percent);
      degrees.push_back(s.degrees);
    }
    EXPECT_EQ(percents, c.percents) << c.values[0];
    EXPECT_EQ(degrees, c.degrees) << c.values[0];
  }
}

TEST(PieChart, SlicesShowTheirFaceAndSideColours) {
  TPieChart pie(nullptr);
  pie.SetBounds(0, 0, 400, 200);
  pie.SetBevelOuter(TBevelCut::bvNone);
  for (int n = 1; n <= 8; ++n) pie.SetValue(n, n <= 2 ? 1 : 0);  // two halves
  pie.SetColor1(pieRed);
  pie.SetColor2(pieBlue);
  TBitmap b = Shot(&pie);
  // Centre (200, 100), radii 100 and 50, depth 22: the upper half is slice 1's face, the
  // lower half slice 2's face, the front wall below it slice 2's side.
  EXPECT_EQ(b.GetPixel(200, 75), Rgb(PieFaceColor(pieRed)));
  EXPECT_EQ(b.GetPixel(200, 125), Rgb(PieFaceColor(pieBlue)));
  // The lower face ends at y 150 and the wall reaches 22 pixels further, to about 172, so 160 lies
  // on the wall.
  EXPECT_EQ(b.GetPixel(200, 160), Rgb(PieSideColor(pieBlue)));
  EXPECT_EQ(b.GetPixel(5, 5), Rgb(clBtnFace));
  // The ellipse's leftmost point is x = 200 - 100 = 100, and y 110 is within the wall's depth
  // below the centre line, where the outline runs straight down.
  EXPECT_EQ(b.GetPixel(100, 110), Rgb(clBlack)) << "left outline";
}

TEST(PieChart, NarrowChartsAreShallowAndAllZeroDrawsOnlyTheBackground) {
  TPieChart pie(nullptr);
  pie.SetBounds(0, 0, 200, 100);
  pie.SetBevelOuter(TBevelCut::bvNone);
  for (int n = 1; n <= 8; ++n) pie.SetValue(n, n == 1 ? 1 : 0);
  TBitmap b = Shot(&pie);
  // Centre (100, 50), ry 25: the face ends at y 75, the 11-pixel side below it.
  EXPECT_EQ(b.GetPixel(100, 80), Rgb(PieSideColor(pieLime)));
  // The wall ends near 75 + 11 = 86, so y 90 is background again; with the wide chart's depth of
  // 22 it would still be wall.
  EXPECT_EQ(b.GetPixel(100, 90), Rgb(clBtnFace));
  pie.SetValue(1, 0);
  TBitmap empty = Shot(&pie);
  // Sampling every third pixel is enough to catch a stray outline or face, and ASSERT stops at the
  // first wrong one instead of reporting thousands.
  for (int y = 0; y < 100; y += 3)
    for (int x = 0; x < 200; x += 3) ASSERT_EQ(empty.GetPixel(x, y), Rgb(clBtnFace)) << x << "," << y;
}

// Two one-pixel rings surround the fill: pixels 0 and 15 belong to the outer ring, 1 and 14 to the
// inner, and the legend's own colour runs from 2 to 13.
TEST(LegendPanel, ASunkenBoxInItsColour) {
  TLegendPanel legend(nullptr);
  legend.SetBounds(0, 0, 16, 16);
  legend.SetColor(clRed);
  TBitmap b = Shot(&legend);
  EXPECT_EQ(b.GetPixel(0, 0), Rgb(clBtnShadow));
  EXPECT_EQ(b.GetPixel(15, 15), Rgb(clBtnHighlight));
  EXPECT_EQ(b.GetPixel(1, 1), Rgb(clWindowFrame));
  EXPECT_EQ(b.GetPixel(14, 14), Rgb(clBtnFace));
  EXPECT_EQ(b.GetPixel(2, 2), Rgb(clRed));
  EXPECT_EQ(b.GetPixel(13, 13), Rgb(clRed));
}

}  // namespace

}  // namespace controls_blocks_test
