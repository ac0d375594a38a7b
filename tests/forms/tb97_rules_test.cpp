// The dock and toolbar rules as tables: arrangement, rows under a drop, docking zones and the
// drag outline, keeping windows on the screen, the floating frame's hit test, the toolbar's
// lines and the snapping of a floating toolbar's size.
#include <gtest/gtest.h>

#include "ui/controls/tb97_rules.h"

// This file's names stay its own when test files are compiled together.
namespace tb97_rules_test {

namespace {

using namespace ui::tb97;
using platform::forms::Bounds;
using platform::forms::Rect;

// The arrangement tests build their docks from these. The default thickness of 22 shows up as a
// row of 26 in the expected bounds, because ArrangeBars adds 4 pixels to the thickest bar of a
// row.
DockBar Bar(int row, int pos, int length, int thickness = 22, bool fullSize = false) {
  DockBar b;
  b.row = row, b.pos = pos, b.length = length, b.thickness = thickness, b.fullSize = fullSize;
  return b;
}

// ArrangeBars writes the bounds into the bars it is given and returns the dock's total thickness.
// Results are compared by the caller's index, so a bar that sorts behind another still keeps its
// place in the vector.
TEST(DockArrange, TableOfArrangements) {
  struct Case {
    const char* name;
    std::vector<DockBar> bars;
    int clientLength;
    bool vertical, limitToOneRow;
    std::vector<TRect> expected;
    int thickness;
  };
  // The overlong row, traced: 40-wide bars at 30 and 80 in a dock 100 long. The second would end
  // at 120, so it goes back to 60. The first would then overlap it, so it goes back to 10. In the
  // next case the same push puts the first 60-wide bar at -20; raising it to 0 moves the second to
  // 60, and the row runs past the dock's end. Thicknesses add up the rows: 22 + 4 and 8 + 4 give
  // 38.
  const Case cases[] = {
      {"rows 0 and 5 become rows 0 and 1", {Bar(0, 0, 50), Bar(5, 0, 40)}, 500, false, false,
       {Bounds(0, 0, 50, 26), Bounds(0, 26, 40, 26)}, 52},
      {"overlapping positions are laid end to end by position", {Bar(0, 20, 30), Bar(0, 0, 50)}, 500, false, false,
       {Bounds(50, 0, 30, 26), Bounds(0, 0, 50, 26)}, 26},
      {"a row too long is pushed back from the far edge", {Bar(0, 30, 40), Bar(0, 80, 40)}, 100, false, false,
       {Bounds(10, 0, 40, 26), Bounds(60, 0, 40, 26)}, 26},
      {"negative positions are raised to 0", {Bar(0, 0, 60), Bar(0, 60, 60)}, 100, false, false,
       {Bounds(0, 0, 60, 26), Bounds(60, 0, 60, 26)}, 26},
      {"a full-size bar takes a row of its own and the whole length",
       {Bar(0, 0, 50), Bar(0, 100, 30, 22, true)}, 300, false, false, {Bounds(0, 26, 50, 26), Bounds(0, 0, 300, 26)},
       52},
      {"row thickness is the thickest bar, at least 8", {Bar(0, 0, 50, 22), Bar(1, 0, 50, 5)}, 300, false, false,
       {Bounds(0, 0, 50, 26), Bounds(0, 26, 50, 12)}, 38},
      {"one row only", {Bar(0, 0, 50), Bar(3, 10, 50)}, 300, false, true,
       {Bounds(0, 0, 50, 26), Bounds(50, 0, 50, 26)}, 26},
      {"vertical dock turns the bounds", {Bar(0, 5, 60, 23), Bar(1, 0, 40, 23)}, 300, true, false,
       {Bounds(0, 5, 27, 60), Bounds(27, 0, 27, 40)}, 54},
  };
  for (const auto& c : cases) {
    // The table is const and ArrangeBars changes its argument, so each case works on a copy.
    auto bars = c.bars;
    const auto a = ArrangeBars(bars, c.clientLength, c.vertical, c.limitToOneRow, false, false);
    // A count mismatch has to stop the test here, because the loop below indexes the expected
    // bounds by bar.
    ASSERT_EQ(bars.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < bars.size(); ++i) EXPECT_EQ(bars[i].bounds, c.expected[i]) << c.name << " bar " << i;
    EXPECT_EQ(a.clientThickness, c.thickness) << c.name;
  }
}

TEST(DockArrange, EmptyDockThicknessAndSortedOrder) {
  std::vector<DockBar> none;
  // With no bars there is no row to give a thickness. The dock is then 0 thick, 1 with the fifth
  // argument set and 9 with the sixth set, so these two switches alone decide the result.
  EXPECT_EQ(ArrangeBars(none, 100, false, false, false, false).clientThickness, 0);
  EXPECT_EQ(ArrangeBars(none, 100, false, false, true, false).clientThickness, 1);
  EXPECT_EQ(ArrangeBars(none, 100, false, false, false, true).clientThickness, 9);
  std::vector<DockBar> bars = {Bar(1, 0, 10), Bar(0, 40, 10), Bar(0, 5, 10)};
  const auto a = ArrangeBars(bars, 100, false, false, false, false);
  // The order holds indices into the caller's vector, by row and then by position. Bar 2 (row 0,
  // position 5) comes first, then bar 1 (row 0, position 40), then bar 0 (row 1).
  EXPECT_EQ(a.order, (std::vector<int>{2, 1, 0}));
  // These are the bare bar thicknesses, without the 4 pixels that ArrangeBars adds to a row's
  // bounds. RowAtPosition takes its rows in the same form.
  EXPECT_EQ(a.rowThickness, (std::vector<int>{22, 22}));
  EXPECT_EQ(bars[1].pos, 40);
}

// The flag is true in a band around the start of a row, from 4 pixels before it to 5 after. Row 1
// starts at 26, so 22 to 31 give {1, true} and 32 to 47 give {1, false}. Past the last row the
// answer is the index one beyond it, however far away the offset is, and negative offsets count as
// row 0.
TEST(DockRows, RowAtPositionBands) {
  const std::vector<int> rows = {22, 22};  // rows start at 0, 26, 52
  const struct {
    int offset;
    RowHit hit;
  } cases[] = {{-3, {0, true}}, {0, {0, true}},   {5, {0, true}},   {6, {0, false}},  {21, {0, false}},
               {22, {1, true}}, {31, {1, true}},  {32, {1, false}}, {47, {1, false}}, {48, {2, true}},
               {57, {2, true}}, {58, {2, false}}, {1000, {2, false}}};
  for (const auto& c : cases) EXPECT_EQ(RowAtPosition(rows, c.offset), c.hit) << c.offset;
  // An empty dock behaves as if row 0 started at 0: offset 3 lies in the band around that start
  // and offset 10 is past it.
  EXPECT_EQ(RowAtPosition({}, 3), (RowHit{0, true}));
  EXPECT_EQ(RowAtPosition({}, 10), (RowHit{0, false}));
}

TEST(DockDrag, OutlineKeepsTheGrabPoint) {
  // The second point is the window's size less one, so a 50 x 30 window has an extent of 49 x 29.
  // The grab point is measured from the window's corner.
  const Grab grab{{10, 5}, {49, 29}};
  EXPECT_EQ(PlaceOutline({100, 100}, {50, 30}, grab), Bounds(90, 95, 50, 30));
  // The outline is twice as wide as the window grabbed, so the grab point moves with it: 10 out of
  // 49 becomes about 20 out of 100, and the left edge lands at 80. The height is unchanged, so the
  // top stays at 95.
  EXPECT_EQ(PlaceOutline({100, 100}, {100, 30}, grab), Bounds(80, 95, 100, 30));
  // A window one pixel wide or high has no extent to scale by.
  EXPECT_EQ(PlaceOutline({100, 100}, {50, 30}, Grab{{0, 0}, {0, 0}}), Bounds(100, 100, 50, 30));
}

// The cases sit in pairs on either side of a limit. A dock starting at x = 100 accepts a cursor at
// 68 but not at 67, and one starting at y = 100 accepts 80 but not 79. There is no slack past the
// bottom, where the edge itself is already outside. A vertical dock refuses a cursor 10 pixels
// above its top, although a horizontal one would accept it.
TEST(DockDrag, ZoneTest) {
  const Grab top{{0, 0}, {100, 20}};
  const struct {
    const char* name;
    TRect dock;
    bool vertical;
    TPoint p;
    Grab grab;
    bool in;
  } cases[] = {
      {"inside a dock", Rect(0, 0, 500, 30), false, {10, 10}, top, true},
      {"32 pixels of slack before the left", Rect(100, 0, 500, 30), false, {68, 10}, top, true},
      {"more than 32 before the left", Rect(100, 0, 500, 30), false, {67, 10}, top, false},
      {"20 pixels of slack above", Rect(0, 100, 500, 130), false, {10, 80}, top, true},
      {"more than 20 above", Rect(0, 100, 500, 130), false, {10, 79}, top, false},
      {"below the bottom", Rect(0, 100, 500, 130), false, {10, 130}, top, false},
      {"an empty dock widens by 1 pixel", Rect(0, 100, 500, 100), false, {10, 100}, top, true},
      {"an empty dock, 2 pixels below", Rect(0, 100, 500, 100), false, {10, 102}, top, false},
      {"vertical dock: the cursor must lie within its height", Rect(0, 50, 30, 300), true, {10, 40}, top, false},
      {"vertical dock inside", Rect(0, 50, 30, 300), true, {10, 60}, top, true},
      {"a 1-pixel window", Rect(0, 0, 500, 30), false, {10, 10}, Grab{{0, 0}, {0, 0}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InDockZone(c.dock, c.vertical, c.p, {100, 26}, c.grab), c.in) << c.name;
}

// The outline is moved without changing its size. At the top the limit is -13: the frame of 3 and
// the caption of 14 then end at y = 4, so a strip of the caption can still be grabbed. On the
// other sides 7 pixels stay inside, hence a left edge of at most 793, a top of at most 593 and a
// right edge of at least 7.
TEST(DockDrag, FloatingOutlineStaysNearTheWorkArea) {
  const TRect work = Rect(0, 0, 800, 600);
  const struct {
    TRect outline, expected;
  } cases[] = {
      {Rect(100, -500, 200, -400), Rect(100, -13, 200, 87)},  // caption stays in reach
      {Rect(100, 900, 200, 1000), Rect(100, 593, 200, 693)},
      {Rect(2000, 100, 2100, 200), Rect(793, 100, 893, 200)},
      {Rect(-300, 100, -200, 200), Rect(-93, 100, 7, 200)},
      {Rect(100, 100, 200, 200), Rect(100, 100, 200, 200)},
      {Rect(100, -20, 200, 80), Rect(100, -13, 200, 87)},
  };
  for (const auto& c : cases) EXPECT_EQ(KeepOutlineNearWorkArea(c.outline, work, {3, 3}, 14), c.expected);
}

// With the flag set, a window that still shows in part is left where it is, as in the first row.
// Without it, the window is pushed fully inside. A window larger than the area cannot fit, so the
// right and bottom edges are dealt with first and the left and top corrected last: 1000 wide would
// start at -200 and ends up at 0.
TEST(DockKeepOnScreen, Table) {
  const TRect w = Rect(0, 0, 800, 600);
  const struct {
    TRect r;
    bool onlyIfFullyOff;
    TRect expected;
  } cases[] = {
      {Rect(-50, 10, 50, 60), true, Rect(-50, 10, 50, 60)},
      {Rect(-50, 10, 50, 60), false, Rect(0, 10, 100, 60)},
      {Rect(900, 700, 1000, 800), true, Rect(700, 500, 800, 600)},
      {Rect(0, 0, 1000, 700), false, Rect(0, 0, 1000, 700)},  // left and top win
      {Rect(300, -90, 400, -10), true, Rect(300, 0, 400, 80)},
  };
  for (const auto& c : cases) EXPECT_EQ(KeepOnScreen(c.r, w, c.onlyIfFullyOff), c.expected);
}

TEST(ToolWindowFrame, ClientRectangles) {
  // The border takes 2 pixels on each side and the grip 9 more at the left, so the client area
  // starts at 11. In a vertical dock the grip lies along the top instead.
  EXPECT_EQ(DockedClientRect({100, 26}, false, true), Rect(11, 2, 98, 24));
  EXPECT_EQ(DockedClientRect({26, 100}, true, true), Rect(2, 11, 24, 98));
  EXPECT_EQ(DockedClientRect({100, 26}, false, false), Rect(2, 2, 98, 24));
  // A window smaller than its own border and grip must not produce a negative width.
  EXPECT_FALSE(DockedClientRect({1, 1}, false, true).Width() < 0);
  EXPECT_EQ(FloatingClientRect({100, 50}, {3, 3}, 14), Rect(3, 17, 97, 47));
  // The caption rectangle is 13 high, one pixel less than the caption height of 14. With the last
  // argument false it stops at 84, exactly where the 13-pixel-wide close button begins.
  EXPECT_EQ(CaptionRect({100, 50}, {3, 3}, 14, true), Rect(3, 3, 97, 16));
  EXPECT_EQ(CaptionRect({100, 50}, {3, 3}, 14, false), Rect(3, 3, 84, 16));
  EXPECT_EQ(CloseButtonRect({100, 50}, {3, 3}, 14), Rect(84, 3, 97, 16));
}

// A library answer of HTCLIENT is kept even over the frame, while 0 and 13 are worked out again
// from the point. The right and bottom bands begin one pixel inside the 3-pixel frame, at 96 and
// 46. In four-way sizing the top wins at a corner, so {1, 1} is HTTOP. In eight-way sizing the
// corners reach further along the edges, so {10, 1} is already HTTOPLEFT. The caption counts as
// HTCLIENT, except over a close button.
TEST(ToolWindowFrame, FloatingHitTest) {
  const struct {
    TPoint p;
    int library;
    bool closeButton, eightWay;
    int expected;
  } cases[] = {
      {{90, 5}, 0, true, false, HTCLOSE},       {{90, 5}, 0, false, false, HTCLIENT},
      {{50, 5}, 0, true, false, HTCLIENT},      {{50, 1}, 0, true, false, HTTOP},
      {{50, 48}, 0, true, false, HTBOTTOM},     {{50, 46}, 0, true, false, HTBOTTOM},
      {{50, 45}, 0, true, false, HTNOWHERE},    {{1, 25}, 0, true, false, HTLEFT},
      {{96, 25}, 0, true, false, HTRIGHT},      {{95, 25}, 13, true, false, HTNOWHERE},
      {{1, 25}, HTCLIENT, true, false, HTCLIENT}, {{1, 1}, 0, true, false, HTTOP},
      {{1, 5}, 0, true, true, HTTOPLEFT},       {{1, 40}, 0, true, true, HTBOTTOMLEFT},
      {{1, 25}, 0, true, true, HTLEFT},         {{10, 1}, 0, true, true, HTTOPLEFT},
      {{50, 1}, 0, true, true, HTTOP},          {{98, 48}, 0, true, true, HTBOTTOMRIGHT},
      {{90, 48}, 0, true, true, HTBOTTOMRIGHT}, {{50, 48}, 0, true, true, HTBOTTOM},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FloatingHitTest({100, 50}, {3, 3}, 14, c.p, c.library, c.closeButton, true, c.eightWay), c.expected)
        << c.p.x << "," << c.p.y << " eight-way " << c.eightWay;
  // With the seventh argument false, the frame gives no sizing code, even where the library itself
  // answered HTLEFT.
  EXPECT_EQ(FloatingHitTest({100, 50}, {3, 3}, 14, {1, 25}, HTLEFT, true, false, false), HTNOWHERE);
}

LayoutItem Ctl(int w, int h) {
  LayoutItem it;
  it.width = w, it.height = h;
  return it;
}
// No size is set here, because the layout gives a separator its extent: 6 along the line and the
// line's thickness across it, or 0 along the line when it ends one.
LayoutItem Sep(bool blank = false) {
  LayoutItem it;
  it.separator = true, it.blank = blank;
  return it;
}
std::vector<LayoutItem> Buttons(int n) { return std::vector<LayoutItem>(n, Ctl(23, 22)); }
std::vector<LayoutItem> Join(std::vector<LayoutItem> a, const std::vector<LayoutItem>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A wrap width of 0 means one unbroken line. The thickness goes in twice, and the last value of 8
// stands where the docked cases pass the thickness of their row.
ToolbarLayoutInput Floating(int wrap, int t = 22) { return {kFloating, false, wrap, t, t, 8}; }

// The length is 146 for the wide control, 6 for the separator and 10 x 23 for the buttons, 382 in
// all. The wrap width of 200 passed in has no effect on a docked bar.
TEST(ToolbarLayout, MainToolbarDockedIsOneLine) {
  auto items = Join({Ctl(146, 21), Sep()}, Buttons(10));
  const auto r = LayoutToolbar(items, {kHorzDock, true, 200, ToolbarThickness(items, kHorzDock), 22, 8}, true);
  EXPECT_EQ(r.clientSize, (TSize{382, 22}));
  EXPECT_EQ(items[0].bounds, Bounds(0, 0, 146, 21));
  EXPECT_EQ(items[1].bounds, Bounds(146, 0, 6, 22));
  EXPECT_EQ(items[11].bounds, Bounds(359, 0, 23, 22));
  EXPECT_TRUE(r.lineSeparators.empty());
  // The docked window: 2-pixel border on every side and the 9-pixel grip.
  const TRect client = DockedClientRect({382 + 4 + 9, 22 + 4}, false, true);
  EXPECT_EQ(client.Width(), 382);
  EXPECT_EQ(client.Height(), 22);
}

TEST(ToolbarLayout, FloatingTable) {
  struct Case {
    const char* name;
    std::vector<LayoutItem> items;
    ToolbarLayoutInput in;
    TSize client;
    std::vector<TRect> bounds;
    std::vector<LineSeparator> lines;
  };
  // A floating bar keeps margins of 4 left and right, 2 above and 1 below, so one line of 22 is 25
  // high. At a wrap of 80 three buttons fit, 4 + 69 + 4 = 77 wide. A line ended by a separator is
  // followed by a gap of 6, which puts the next line at 2 + 22 + 6 = 30, the position recorded in
  // the line separator. An empty bar counts as 8 x 8 plus the margins, or takes the row's
  // thickness when docked.
  const Case cases[] = {
      {"wrap width 0 lays everything on one line", Join(Join(Buttons(2), {Sep()}), Buttons(2)), Floating(0),
       {4 + 98 + 4, 25},
       {Bounds(4, 2, 23, 22), Bounds(27, 2, 23, 22), Bounds(50, 2, 6, 22), Bounds(56, 2, 23, 22),
        Bounds(79, 2, 23, 22)},
       {}},
      {"a separator ending a line becomes 0 wide and draws its line in the gap",
       Join(Join(Buttons(3), {Sep()}), Buttons(3)), Floating(80), {77, 30 + 22 + 1},
       {Bounds(4, 2, 23, 22), Bounds(27, 2, 23, 22), Bounds(50, 2, 23, 22), Bounds(73, 2, 0, 22),
        Bounds(4, 30, 23, 22), Bounds(27, 30, 23, 22), Bounds(50, 30, 23, 22)},
       {{30, false}}},
      {"a blank separator ends a line without a line", Join(Join(Buttons(3), {Sep(true)}), Buttons(1)), Floating(80),
       {77, 53},
       {Bounds(4, 2, 23, 22), Bounds(27, 2, 23, 22), Bounds(50, 2, 23, 22), Bounds(73, 2, 0, 22),
        Bounds(4, 30, 23, 22)},
       {{30, true}}},
      {"a wrap narrower than a control still gives it a line; breaks inside a group leave no gap", Buttons(3),
       Floating(10), {31, 69}, {Bounds(4, 2, 23, 22), Bounds(4, 24, 23, 22), Bounds(4, 46, 23, 22)}, {}},
      {"controls of different heights are centred on the tallest", {Ctl(23, 22), Ctl(30, 16)}, Floating(0),
       {61, 25}, {Bounds(4, 2, 23, 22), Bounds(27, 5, 30, 16)}, {}},
      {"a vertical dock centres on the widest", {Ctl(23, 22), Ctl(17, 16), Sep()},
       {kVertDock, true, 0, 23, 23, 8}, {23, 44}, {Bounds(0, 0, 23, 22), Bounds(3, 22, 17, 16), Bounds(0, 38, 23, 6)},
       {}},
      {"no controls, floating", {}, Floating(0, 8), {16, 11}, {}, {}},
      {"no controls, docked in a row 22 thick", {}, {kHorzDock, true, 0, 8, 8, 22}, {8, 22}, {}, {}},
      {"no controls, vertical dock", {}, {kVertDock, true, 0, 8, 8, 22}, {22, 8}, {}, {}},
  };
  for (const auto& c : cases) {
    auto items = c.items;
    const auto r = LayoutToolbar(items, c.in, true);
    EXPECT_EQ(r.clientSize, c.client) << c.name;
    ASSERT_EQ(items.size(), c.bounds.size()) << c.name;
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].bounds, c.bounds[i]) << c.name << " item " << i;
    EXPECT_EQ(r.lineSeparators, c.lines) << c.name;
    // Measuring gives the same size as moving.
    auto again = c.items;
    EXPECT_EQ(LayoutToolbar(again, c.in, false).clientSize, c.client) << c.name;
  }
  // The position fills the low bits and the blank flag is bit 16: 30 is 0x1E, plus 0x10000.
  EXPECT_EQ((LineSeparator{30, true}).Packed(), 0x1001Eu);
}

// The thickness is the largest height in a horizontal dock and the largest width in a vertical
// one, and never less than 8. This is why the 146-wide control makes a vertical dock so thick.
TEST(ToolbarLayout, ThicknessIgnoresSeparators) {
  EXPECT_EQ(ToolbarThickness({}, kFloating), 8);
  EXPECT_EQ(ToolbarThickness({Ctl(5, 4), Sep()}, kHorzDock), 8);
  EXPECT_EQ(ToolbarThickness({Ctl(23, 22), Ctl(146, 21)}, kHorzDock), 22);
  EXPECT_EQ(ToolbarThickness({Ctl(23, 22), Ctl(146, 21)}, kVertDock), 146);
}

// Four 23 x 22 buttons in a floating toolbar with a 3-pixel frame and a 14-pixel caption.
SizingRecord FourButtons(int hitCode, TSize current) {
  // Each call lays out fresh buttons and only measures them, so trying many wrap widths leaves
  // nothing behind from one to the next.
  auto measure = [](int wrap) {
    auto items = Buttons(4);
    return LayoutToolbar(items, Floating(wrap), false).clientSize;
  };
  // The {6, 20} turns client sizes into window sizes: two frames of 3 across, two frames and the
  // caption of 14 down. One line of four buttons is 100 x 25 inside and so 106 x 45 outside, the
  // current size the tests pass.
  return BeginUserResize(hitCode, 0, current, {6, 20}, 22, measure);
}

TEST(ToolbarSizing, CandidateSizesAndSnapDistance) {
  const auto byWidth = FourButtons(HTRIGHT, {106, 45});
  // Two buttons per line give 54 x 47 inside and 60 x 67 outside; one per line gives 37 x 111.
  // Three per line would be 83 x 67, as high as two per line but wider, so it is not a candidate.
  // Sizing by height lists the same sizes from the lowest up.
  EXPECT_EQ(byWidth.sizes, (std::vector<TSize>{{106, 45}, {60, 67}, {37, 111}}));
  EXPECT_EQ(byWidth.snapDistance, 12);
  const auto byHeight = FourButtons(HTBOTTOM, {106, 45});
  EXPECT_EQ(byHeight.sizes, (std::vector<TSize>{{37, 111}, {60, 67}, {106, 45}}));

  // Layouts closer than the snapping distance shrink it.
  auto measure = [](int x) -> TSize {
    if (x == 0) return {50, 10};
    if (x >= 47) return {47, 20};
    if (x >= 44) return {44, 30};
    return {40, 40};
  };
  // The distance ends up one less than the gap to the nearest neighbour. From 47 wide the
  // neighbours are 50 and 44, so 3 - 1 = 2; by height they are 10 away, giving 9. A current size
  // that matches no layout, such as 41 wide, leaves the distance at 12.
  EXPECT_EQ(BeginUserResize(HTRIGHT, 0, {47, 20}, {0, 0}, 22, measure).snapDistance, 2);
  EXPECT_EQ(BeginUserResize(HTBOTTOM, 0, {47, 20}, {0, 0}, 22, measure).snapDistance, 9);
  EXPECT_EQ(BeginUserResize(HTRIGHT, 0, {40, 40}, {0, 0}, 22, measure).snapDistance, 3);
  EXPECT_EQ(BeginUserResize(HTRIGHT, 0, {41, 40}, {0, 0}, 22, measure).snapDistance, 12);
}

TEST(ToolbarSizing, TrackSnapsFromLayoutToLayout) {
  // The record is carried from step to step, as in a real drag, while the start rectangle and its
  // size stay those from when the drag began.
  auto rec = FourButtons(HTRIGHT, {106, 45});
  const TRect start = Bounds(100, 100, 106, 45);
  const struct {
    int cursorX;
    TRect rect;
    int wrap;
  } steps[] = {
      {100, start, 0},                          // within the snapping distance: nothing changes
      {90, Bounds(100, 100, 60, 67), 54},       // crossing it jumps to the next wrapped layout
      {40, Bounds(100, 100, 37, 111), 31},
      {10, Bounds(100, 100, 37, 111), 31},      // never narrower than the narrowest layout
      {150, start, 0},                          // growing past the widest gives the widest
  };
  for (const auto& s : steps) {
    TRect r;
    TrackUserResize(rec, r, start, {s.cursorX, 20}, {106, 45}, 3);
    EXPECT_EQ(r, s.rect) << s.cursorX;
    // The wrap width is the client width of the layout chosen: 60 - 6 = 54 and 37 - 6 = 31. The
    // one-line layout is stored as 0, not as its width.
    EXPECT_EQ(rec.wrapWidth, s.wrap) << s.cursorX;
  }
  // Sizing from the left edge moves the left edge.
  auto left = FourButtons(HTLEFT, {106, 45});
  TRect r;
  TrackUserResize(left, r, start, {16, 20}, {106, 45}, 3);
  // The right edge stays at 206 while the left one moves to 146, which leaves the 60 wide layout.
  // Its height still grows downwards from 100.
  EXPECT_EQ(r, Rect(146, 100, 206, 167));
  // Sizing from the bottom by heights.
  auto bottom = FourButtons(HTBOTTOM, {106, 45});
  TrackUserResize(bottom, r, start, {20, 70}, {106, 45}, 3);
  EXPECT_EQ(r, Bounds(100, 100, 37, 111));
  TrackUserResize(bottom, r, start, {20, 40}, {106, 45}, 3);  // back within the snapping distance
  EXPECT_EQ(r, start);
}

// The result lists indices in reading order. Lines cannot be told apart by equal tops alone: a
// separator at top 0 and buttons at top 2 belong to one line, because centring shifts them. A
// separator of width 0 still closes its line before the next one starts.
TEST(ToolbarOrder, ControlsReadLineByLine) {
  const struct {
    const char* name;
    std::vector<TRect> bounds;
    bool vertical;
    std::vector<int> order;
  } cases[] = {
      {"one docked line, by left", {Bounds(60, 2, 23, 22), Bounds(100, 2, 23, 22), Bounds(20, 2, 23, 22)}, false,
       {2, 0, 1}},
      {"centred controls of other heights share the line",
       {Bounds(150, 2, 23, 22), Bounds(0, 2, 146, 21), Bounds(146, 0, 6, 24)}, false, {1, 2, 0}},
      {"a wrapped floating bar, line after line",
       {Bounds(4, 2, 23, 22), Bounds(27, 2, 23, 22), Bounds(50, 2, 0, 22), Bounds(4, 30, 23, 22),
        Bounds(27, 30, 23, 22)},
       false, {0, 1, 2, 3, 4}},
      {"a vertical dock, by top", {Bounds(2, 40, 22, 23), Bounds(2, 11, 22, 23), Bounds(0, 34, 24, 6)}, true,
       {1, 2, 0}},
      {"equal places keep their order", {Bounds(0, 0, 10, 10), Bounds(0, 0, 10, 10)}, false, {0, 1}},
      {"no controls", {}, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ControlOrderByPlace(c.bounds, c.vertical), c.order) << c.name;
}

}  // namespace

}  // namespace tb97_rules_test
