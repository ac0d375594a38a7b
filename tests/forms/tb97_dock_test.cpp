// Docks and toolbars on a form: arrangement on the dock, floating and docking again under
// simulated mouse drags, Ctrl and Escape during a drag, double clicks, the close button,
// sizing a floating toolbar, keeping it on a shrunken screen, and the failures.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include "platform/forms/all.h"
#include "platform/forms/qt/qt_handles.h"
#include "platform/forms/screen.h"
#include "platform/forms/winhooks.h"
#include "ui/controls/tb97_toolbar.h"

// This file's names stay its own when test files are compiled together.
namespace tb97_dock_test {

namespace {

using namespace platform::forms;
using namespace ui;

// Every test starts with a borderless form at the screen origin, so form and screen coordinates
// agree and drag targets can be read as places on the form. Bar a has three buttons at the left of
// the top dock, bar b has two at position 200 in the same row, and the bottom dock is empty. The
// fixed work area keeps results independent of the real screen.
struct DockFixture : ::testing::Test {
  void SetUp() override {
    // Floating bars hide by default while the application is inactive, so it has to be active
    // first.
    Application->SetActive(true);
    SetWorkAreaOverride(Rect(0, 0, 1024, 768));
    form = NewForm<TForm>(nullptr);
    form->SetBorderStyle(TFormBorderStyle::bsNone);
    form->SetBounds(0, 0, 600, 400);
    top = new TDock97(form);
    top->SetParent(form);
    bottom = new TDock97(form);
    bottom->SetPosition(TDockPosition::dpBottom);
    bottom->SetParent(form);
    a = MakeBar(3);
    b = MakeBar(2);
    a->SetDockedTo(top);
    b->SetDockPos(200);
    b->SetDockedTo(top);
  }
  // Freeing the form also frees the docks and bars it owns. The work area override is global and
  // must be lifted for later tests.
  void TearDown() override {
    form->Free();
    SetWorkAreaOverride(std::nullopt);
  }
  // Returns a bar that is laid out but not yet docked; the form owns it and its buttons.
  TToolbar97* MakeBar(int buttons) {
    auto* t = new TToolbar97(form);
    t->SetCaption("Bar");
    for (int i = 0; i < buttons; ++i) (new TToolbarButton97(form))->SetParent(t);
    t->RelayoutNow();
    return t;
  }
  // A drag of `bar` from `press` (the bar's coordinates) to the screen point `to`.
  void Drag(TCustomToolWindow97* bar, TPoint press, TPoint to, unsigned shift = 0, bool release = true) {
    bar->MouseDown(TMouseButton::mbLeft, shift, press.x, press.y);
    // Mouse handlers take the bar's own coordinates, so the screen target is reduced by the bar's
    // origin. One origin serves both the move and the release, because only the outline moves
    // during a drag. With release false the drag stays open for the test to finish or cancel.
    const TPoint origin = bar->ClientToScreen({0, 0});
    bar->MouseMove(shift, to.x - origin.x, to.y - origin.y);
    if (release) bar->MouseUp(TMouseButton::mbLeft, shift, to.x - origin.x, to.y - origin.y);
  }
  TForm* form = nullptr;
  TDock97 *top = nullptr, *bottom = nullptr;
  TToolbar97 *a = nullptr, *b = nullptr;
};

TEST_F(DockFixture, BarsDockedInARow) {
  // Three 23 x 22 buttons, the 2-pixel border and the 9-pixel grip.
  EXPECT_EQ(a->BoundsRect(), Bounds(0, 0, 69 + 4 + 9, 26));
  EXPECT_EQ(b->BoundsRect(), Bounds(200, 0, 46 + 4 + 9, 26));
  EXPECT_EQ(top->Height(), 26);
  EXPECT_EQ(bottom->Height(), 0);
  // The first button starts after the 9-pixel grip and the 2-pixel border, at 11.
  EXPECT_EQ(a->Controls()[0]->BoundsRect(), Bounds(11, 2, 23, 22));
  b->SetDockRow(1);
  EXPECT_EQ(top->Height(), 52);
  EXPECT_EQ(b->BoundsRect(), Bounds(200, 26, 59, 26));
  // An empty dock normally collapses to height 0; with FixAlign it keeps one pixel.
  bottom->SetFixAlign(true);
  EXPECT_EQ(bottom->Height(), 1);
}

TEST_F(DockFixture, FloatAndDockAgainByDragging) {
  std::vector<std::string> log;
  a->OnDockChanged = [&](TObject*) { log.push_back(a->DockedTo() ? "docked" : "floating"); };
  // Off every dock: the floating outline follows the grab point, then the bar floats there.
  Drag(a, {5, 5}, {300, 200}, 0, false);
  EXPECT_TRUE(a->Dragging());
  // The outline's thickness tells which drop is pending: the floating frame's width for floating,
  // 1 for docking.
  EXPECT_EQ(a->Outline().Thickness(), TCustomToolWindow97::kFloatFrame.cx);
  const TRect outline = a->Outline().Rect();
  // The bar is still docked at the origin here, so the screen point can be passed unchanged as bar
  // coordinates.
  a->MouseUp(TMouseButton::mbLeft, 0, 300, 200);
  EXPECT_FALSE(a->Dragging());
  EXPECT_FALSE(a->Outline().Visible());
  ASSERT_EQ(a->DockedTo(), nullptr);
  EXPECT_EQ(a->Parent(), a->FloatParent());
  EXPECT_EQ(a->FloatParent()->Left(), outline.left);
  EXPECT_EQ(a->FloatParent()->Top(), outline.top);
  // 4 + 69 + 4 + 8 is 85, against 82 when docked with a grip.
  EXPECT_EQ(a->Width(), 4 + 69 + 4 + 8);  // the floating margins and frame
  EXPECT_EQ(top->Bars().size(), 1u);
  // Back onto the top dock by the caption, into a new row below row 0.
  Drag(a, {20, 8}, {100, 27});
  ASSERT_EQ(a->DockedTo(), top);
  EXPECT_EQ(a->DockRow(), 1);
  EXPECT_EQ(top->Height(), 52);
  EXPECT_EQ(log, (std::vector<std::string>{"floating", "docked"}));
  // Into row 0 beside b.
  Drag(a, {5, 5}, {20, 10});
  EXPECT_EQ(a->DockRow(), 0);
  EXPECT_EQ(top->Height(), 26);
}

// The point (100, 10) lies over the top dock, so without Ctrl the drag would offer docking there.
// The modifier is read again on each move, and the last move before the release decides the drop.
TEST_F(DockFixture, CtrlShowsOnlyTheFloatingOutline) {
  Drag(a, {5, 5}, {100, 10}, ssCtrl, false);
  EXPECT_EQ(a->Outline().Thickness(), TCustomToolWindow97::kFloatFrame.cx);
  a->MouseMove(0, 100, 10);  // Ctrl released: the docking outline at once
  EXPECT_EQ(a->Outline().Thickness(), 1);
  a->MouseUp(TMouseButton::mbLeft, 0, 100, 10);
  EXPECT_EQ(a->DockedTo(), top);
}

// Both ways of cancelling use a target far from the docks, where a completed drop would float the
// bar. Unchanged bounds therefore prove that nothing was dropped.
TEST_F(DockFixture, EscapeOrASecondPressLeavesTheBar) {
  const TRect before = a->BoundsRect();
  Drag(a, {5, 5}, {300, 300}, 0, false);
  int escape = 27;
  EXPECT_TRUE(a->KeyDown(escape, 0));
  EXPECT_FALSE(a->Dragging());
  EXPECT_FALSE(a->Outline().Visible());
  EXPECT_EQ(a->DockedTo(), top);
  Drag(a, {5, 5}, {300, 300}, 0, false);
  a->MouseDown(TMouseButton::mbLeft, 0, 300, 300);
  EXPECT_FALSE(a->Dragging());
  a->MouseUp(TMouseButton::mbLeft, 0, 300, 300);
  EXPECT_EQ(a->DockedTo(), top);
  EXPECT_EQ(a->BoundsRect(), before);
}

// The drop point is inside the top dock, so the refusal alone makes the bar float.
TEST_F(DockFixture, RequestDockCanRefuse) {
  top->OnRequestDock = [](TObject*, TCustomToolWindow97*, bool& accept) { accept = false; };
  Drag(b, {5, 5}, {100, 10});
  EXPECT_EQ(b->DockedTo(), nullptr);
}

// A double click switches between docked and floating, but the way back needs a default dock.
TEST_F(DockFixture, DoubleClicks) {
  a->DblClick();
  EXPECT_EQ(a->DockedTo(), nullptr);
  a->DblClick();  // no default dock: stays floating
  EXPECT_EQ(a->DockedTo(), nullptr);
  a->SetDefaultDock(top);
  a->DblClick();
  EXPECT_EQ(a->DockedTo(), top);
  EXPECT_EQ(a->DockRow(), 0);
  EXPECT_EQ(a->DockPos(), 0);  // in front of every bar of row 0
}

TEST_F(DockFixture, CloseButton) {
  int closed = 0;
  a->OnClose = [&](TObject*) { ++closed; };
  a->SetDockedTo(nullptr);
  // The square is worked out after the bar floats, because it depends on the floating size.
  const TRect sq = tb97::CloseButtonRect({a->Width(), a->Height()}, TCustomToolWindow97::kFloatFrame,
                                         TCustomToolWindow97::kCaptionHeight);
  const TPoint in{sq.left + 3, sq.top + 3};
  a->MouseDown(TMouseButton::mbLeft, 0, in.x, in.y);
  EXPECT_TRUE(a->ClosePressed());
  // Leaving the square with the button held releases its pressed look, and only a release inside
  // it closes the bar.
  a->MouseMove(0, 2, 40);
  EXPECT_FALSE(a->ClosePressed());
  a->MouseUp(TMouseButton::mbLeft, 0, 2, 40);  // released outside: nothing
  EXPECT_TRUE(a->Visible());
  a->MouseDown(TMouseButton::mbLeft, 0, in.x, in.y);
  a->MouseUp(TMouseButton::mbLeft, 0, in.x, in.y);
  EXPECT_FALSE(a->Visible());
  // Closing hides the bar and the window that carries it, and OnClose is called once for the two
  // presses.
  EXPECT_FALSE(a->FloatParent()->Visible());
  EXPECT_EQ(closed, 1);
}

TEST_F(DockFixture, SizingSnapsToWrappedLayouts) {
  auto* f = MakeBar(4);
  f->SetDockedTo(nullptr);
  EXPECT_EQ(f->Width(), 4 + 92 + 4 + 8);
  const int y = 30;
  // The last pixel column belongs to the right frame, so a press there starts sizing instead of a
  // drag.
  const int right = f->Width() - 1;
  f->MouseDown(TMouseButton::mbLeft, 0, right, y);
  ASSERT_TRUE(f->Sizing());
  f->MouseMove(0, right - 6, y);  // within the snapping distance: nothing changes
  EXPECT_EQ(f->Outline().Rect().Width(), f->Width());
  // 108 - 30 leaves 78, or 62 without the frame and margins: room for two buttons (46) but not
  // three (69). The outline snaps to the two-button width, 62.
  f->MouseMove(0, right - 30, y);  // two buttons a line
  EXPECT_EQ(f->Outline().Rect().Width(), 4 + 46 + 4 + 8);
  f->MouseUp(TMouseButton::mbLeft, 0, right - 30, y);
  // FloatingWidth leaves out the 8 pixels of frame, so 54 here matches a bar width of 62.
  EXPECT_EQ(f->FloatingWidth(), 54);
  EXPECT_EQ(f->Width(), 62);
  EXPECT_EQ(f->Height(), 2 + 44 + 1 + 8 + 15);
  // The third button opens the second line: frame 4, caption 15, margin 2 and a first line of 22
  // put it at 43.
  EXPECT_EQ(f->Controls()[2]->Top(), 4 + 15 + 2 + 22);
}

// The bar is 85 pixels wide, so at 900 it fits a 1024-pixel screen. On one of 800 pixels, showing
// it again pulls its left edge back to 715, and the top is limited in the same way.
TEST_F(DockFixture, FloatingBarStaysOnAShrunkenScreen) {
  a->SetFloatingPosition({900, 700});
  a->SetDockedTo(nullptr);
  EXPECT_EQ(a->FloatParent()->Left(), 900);
  a->Hide();
  SetWorkAreaOverride(Rect(0, 0, 800, 600));
  a->Show();
  EXPECT_EQ(a->FloatParent()->Left(), 800 - a->Width());
  EXPECT_EQ(a->FloatParent()->Top(), 600 - a->Height());
}

// A change of the application's active state reaches floating bars by itself. A changed
// HideWhenInactive is followed here by UpdateVisibility, after which the bar stays visible with an
// inactive caption.
TEST_F(DockFixture, InactiveApplicationHidesFloatingBars) {
  a->SetDockedTo(nullptr);
  form->Show();
  a->UpdateVisibility();
  EXPECT_TRUE(a->FloatParent()->Visible());
  Application->SetActive(false);
  EXPECT_FALSE(a->FloatParent()->Visible());
  a->HideWhenInactive = false;
  a->UpdateVisibility();
  EXPECT_TRUE(a->FloatParent()->Visible());
  EXPECT_TRUE(a->InactiveCaption());
  Application->SetActive(true);
  EXPECT_FALSE(a->InactiveCaption());
}

TEST_F(DockFixture, FloatingBarsFollowTheFormWindow) {
  a->SetDockedTo(nullptr);
  EXPECT_FALSE(a->FloatParent()->Visible());  // the form is not shown yet
  form->Show();
  Application->ProcessMessages();
  EXPECT_TRUE(a->FloatParent()->Visible());
  // The window is minimised through Qt, from outside the form, so messages must be processed
  // before the form's state and the bar can follow.
  QWidget* window = qt::WidgetOf(form);
  window->showMinimized();
  Application->ProcessMessages();
  EXPECT_EQ(form->WindowState, TWindowState::wsMinimized);
  EXPECT_TRUE(a->Hidden());
  EXPECT_FALSE(a->FloatParent()->Visible());
  window->showNormal();
  Application->ProcessMessages();
  EXPECT_TRUE(a->FloatParent()->Visible());
  form->Hide();
  EXPECT_FALSE(a->FloatParent()->Visible());
  form->Show();
  EXPECT_TRUE(a->FloatParent()->Visible());
  // A bar closed by its user stays hidden when the form comes back.
  a->Hide();
  form->Hide();
  form->Show();
  EXPECT_FALSE(a->FloatParent()->Visible());
}

// A modal box, a modal form or the application going inactive ends a drag without a drop,
// and the release that follows does nothing.
TEST_F(DockFixture, CancelModeEndsADrag) {
  // Scripted boxes answer MessageBox without a real window and record each request.
  auto boxes = std::make_shared<TScriptedMessageBoxes>();
  Application->SetMessageBoxService(boxes);
  const std::function<void()> cancels[] = {
      [] { Application->MessageBox("Disk error", "Error"); },
      [] { Application->SetActive(false); },
      [] { SendCancelMode(); },
  };
  const TRect before = a->BoundsRect();
  for (const auto& cancel : cancels) {
    Drag(a, {5, 5}, {300, 300}, 0, false);
    ASSERT_TRUE(a->Dragging());
    cancel();
    EXPECT_FALSE(a->Dragging());
    EXPECT_FALSE(a->Outline().Visible());
    EXPECT_FALSE(a->MouseCapture());
    // The bar would float if this late release still counted as a drop.
    a->MouseUp(TMouseButton::mbLeft, 0, 300, 300);
    EXPECT_EQ(a->DockedTo(), top);
    EXPECT_EQ(a->BoundsRect(), before);
    // One of the cancels deactivates the application, so it is made active again before the next
    // drag.
    Application->SetActive(true);
  }
  // Only the first cancel shows a message box.
  EXPECT_EQ(boxes->Requests.size(), 1u);
  // Another control taking the mouse ends the drag too.
  Drag(a, {5, 5}, {300, 300}, 0, false);
  b->SetMouseCapture(true);
  EXPECT_FALSE(a->Dragging());
  b->SetMouseCapture(false);
  Application->SetMessageBoxService(nullptr);
}

TEST_F(DockFixture, AClickOnAFloatingBarKeepsTheParentFormActive) {
  a->SetDockedTo(nullptr);
  form->Show();
  auto* other = NewForm<TForm>(nullptr);
  other->SetBounds(700, 0, 200, 100);
  // Real Qt press and release events go to the button's widget, so the activation path is tested
  // and not just the bar's mouse handlers. The messages handled afterwards let any activation
  // change settle.
  auto press = [&] {
    QWidget* w = qt::WidgetOf(a->Controls()[0]);
    ASSERT_NE(w, nullptr);
    QPointF at(3, 3);
    QMouseEvent e(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent r(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
    QApplication::sendEvent(w, &r);
    for (int i = 0; i < 5; ++i) Application->ProcessMessages();
  };
  struct Case {
    bool activateParent;
    bool formActive;
  } cases[] = {{true, true}, {false, false}};
  // The other form is made active before each press, so an active parent form afterwards can only
  // come from the click.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.activateParent);
    a->ActivateParent = c.activateParent;
    other->Show();
    ActivateFormWindow(other);
    for (int i = 0; i < 5; ++i) Application->ProcessMessages();
    ASSERT_TRUE(other->Active());
    press();
    EXPECT_EQ(form->Active(), c.formActive);
    // The floating window itself stays inactive in both cases.
    EXPECT_FALSE(a->FloatParent()->Active());
    other->Hide();
  }
  other->Free();
}

TEST_F(DockFixture, DropdownMenusOpenBesideTheButton) {
  auto* left = new TDock97(form);
  left->SetPosition(TDockPosition::dpLeft);
  left->SetParent(form);
  auto* right = new TDock97(form);
  right->SetPosition(TDockPosition::dpRight);
  right->SetParent(form);
  auto* menu = new TPopupMenu(form);
  auto* button = static_cast<TToolbarButton97*>(a->Controls()[1]);
  button->SetDropdownMenu(menu);
  std::vector<TDropdownPlace> places;
  // The tracker records the requested place instead of opening a menu, which would otherwise wait
  // for the user. It belongs to a shared instance, so it is cleared at the end.
  TDropdownList::Instance().Tracker = [&](TPopupMenu*, const TDropdownPlace& p) { places.push_back(p); };
  struct Case {
    const char* name;
    TDock97* dock;
    TPoint corner;  // in the button's coordinates
    bool rightAligned;
  };
  // Corners refer to a 23 x 22 button: (0, 22) is its bottom left and (23, 0) its top right. On
  // the right dock the menu is right-aligned at the button's top left, so it extends away from the
  // form's edge.
  const Case cases[] = {{"top dock: below", top, {0, 22}, false},
                        {"left dock: to the right", left, {23, 0}, false},
                        {"right dock: to the left", right, {0, 0}, true},
                        {"floating: below", nullptr, {0, 22}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a->SetDockedTo(c.dock);
    places.clear();
    button->MouseDown(TMouseButton::mbLeft, 0, 5, 5);
    button->MouseUp(TMouseButton::mbLeft, 0, 5, 5);
    ASSERT_EQ(places.size(), 1u);
    // Docking moves the button, so the expected point is computed after SetDockedTo for each case.
    EXPECT_EQ((TPoint{places[0].x, places[0].y}), button->ClientToScreen(c.corner));
    EXPECT_EQ(places[0].rightAligned, c.rightAligned);
    const TPoint origin = button->ClientToScreen({0, 0});
    EXPECT_EQ(places[0].button, Bounds(origin.x, origin.y, 23, 22));
  }
  TDropdownList::Instance().Tracker = nullptr;
}

TEST_F(DockFixture, EmptyToolbarAndOnePixelWindows) {
  auto* e = new TToolbar97(form);
  e->SetDockedTo(bottom);
  // With no controls an 8 x 8 area stands in: the border and grip make it 21 wide, the border
  // alone 12 high. Floating, the same 8 plus margins of 8 and a frame of 8 gives 24.
  EXPECT_EQ(e->Width(), 8 + 4 + 9);
  EXPECT_EQ(e->Height(), 8 + 4);
  EXPECT_EQ(bottom->Height(), 12);
  e->SetDockedTo(nullptr);
  EXPECT_EQ(e->Width(), 16 + 8);
  // A drag of a window 1 pixel wide and high does not divide by zero.
  e->SetBounds(0, 0, 1, 1);
  Drag(e, {0, 0}, {400, 300});
  EXPECT_EQ(e->DockedTo(), nullptr);
}

TEST_F(DockFixture, BackgroundRunsOnThroughTheBars) {
  const TColor c[4] = {clRed, clLime, clBlue, clYellow};
  TBitmap bg(4, 1);
  for (int i = 0; i < 4; ++i) bg.SetPixel(i, 0, c[i]);
  // 201 is no multiple of the four-pixel tile, which shows where the tiling starts. Column 2 of
  // the bar must be colour (201 + 2) % 4 = 3; tiling begun at the bar's own edge would give colour
  // 2. At 200 both would agree.
  b->SetDockPos(201);
  top->SetBackground(bg);
  TBitmap dock, bar;
  RenderControl(top, dock);
  RenderControl(b, bar);
  EXPECT_EQ(dock.GetPixel(150, 5), c[150 % 4]);
  EXPECT_EQ(bar.GetPixel(2, 5), c[(201 + 2) % 4]);   // the grip's side columns show the tiles
  EXPECT_EQ(bar.GetPixel(1, 5), ColorToRGB(clBtnFace));  // the second ring in Color
  top->SetBackgroundTransparent(true);  // red, the bottom-left pixel's colour, shows Color
  RenderControl(top, dock);
  EXPECT_EQ(dock.GetPixel(148, 5), ColorToRGB(clBtnFace));
  top->SetColor(clAqua);  // the transparent pixels follow the dock's colour
  // 148 % 4 is 0, the transparent red, so the dock's colour shows there; its neighbour 149 is
  // colour 1 and stays as drawn.
  RenderControl(top, dock);
  EXPECT_EQ(dock.GetPixel(148, 5), ColorToRGB(clAqua));
  EXPECT_EQ(dock.GetPixel(149, 5), c[1]);
  top->SetColor(clBtnFace);
  // With the background kept off the bars, the grip's side column falls back to the plain colour.
  top->SetBackgroundOnToolbars(false);
  RenderControl(b, bar);
  EXPECT_EQ(bar.GetPixel(2, 5), ColorToRGB(clBtnFace));
}

TEST_F(DockFixture, DeactivatedFloatingBarGivesTheFocusBack) {
  auto* first = new TEdit(form);
  first->SetParent(form);
  auto* second = new TEdit(form);
  second->SetParent(form);
  a->SetDockedTo(nullptr);
  a->FloatParent()->Activate();
  a->FloatParent()->Deactivate();  // nothing focused yet: the first control with a tab stop
  EXPECT_EQ(form->ActiveControl(), first);
  // Focus changes are reported directly, so the test does not depend on a real window having the
  // focus.
  Application->NotifyFocusChanged(second);
  Application->NotifyFocusChanged(a->FloatParent());  // a floating window's own: not recorded
  EXPECT_EQ(a->LastFocused(), second);
  a->FloatParent()->Activate();
  a->FloatParent()->Deactivate();
  EXPECT_EQ(form->ActiveControl(), second);
  // Deleting the remembered control must clear the record, or the next deactivation would focus a
  // destroyed object.
  delete second;
  EXPECT_EQ(a->LastFocused(), nullptr);
}

TEST_F(DockFixture, Failures) {
  // Passes only when the call throws an EFormError with exactly this text; a call that returns
  // normally is reported as a failure too.
  auto expectError = [](const std::function<void()>& f, const char* text) {
    try {
      f();
      ADD_FAILURE() << "no failure: " << text;
    } catch (const EFormError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  // A plain component is a valid owner in general but is not a form, which is what both
  // constructors check.
  auto* owner = new TComponent(nullptr);
  expectError([&] { new TDock97(owner); }, "TDock97 must be owned by a form");
  expectError([&] { new TToolbar97(owner); }, "Tool windows must be owned by a form");
  delete owner;
  expectError([&] { top->SetPosition(TDockPosition::dpLeft); },
              "Cannot change Position of a TDock97 if it already contains controls");
  expectError([&] { top->Hide(); }, "Cannot hide a TDock97");
  auto* d = new TDock97(form);
  expectError([&] { d->SetParent(a); }, "A TDock97 control cannot be placed inside a tool window or another TDock97");
  auto* panel = new TPanel(form);
  panel->SetParent(form);
  expectError([&] { a->SetParent(panel); }, "A tool window can only be placed on a TDock97 or directly on the form");
  // The refused move left the bar on its dock.
  EXPECT_EQ(a->DockedTo(), top);
  a->SetParent(form);  // the form means floating
  EXPECT_EQ(a->DockedTo(), nullptr);
  EXPECT_EQ(a->Parent(), a->FloatParent());
}

// A form whose code gives its toolbar's controls their places after putting them on it:
// once the form is complete the toolbar lays them out in the order of those places.
class TfrmPlacedBar : public TForm {
 public:
  // The places are set after docking and deliberately out of creation order: 60, 100 and 20 sort
  // to buttons 2, 0 and 1.
  explicit TfrmPlacedBar(TComponent* owner) : TForm(owner) {
    dock = new TDock97(this);
    dock->SetParent(this);
    bar = new TToolbar97(this);
    for (int i = 0; i < 3; ++i) {
      buttons[i] = new TToolbarButton97(this);
      buttons[i]->SetParent(bar);
    }
    bar->SetDockedTo(dock);
    const int lefts[3] = {60, 100, 20};
    for (int i = 0; i < 3; ++i) buttons[i]->SetLeft(lefts[i]);
  }
  TDock97* dock;
  TToolbar97* bar;
  TToolbarButton97* buttons[3];
};

TEST(ToolbarLoading, ControlsTakeTheOrderOfTheirPlaces) {
  auto* form = NewForm<TfrmPlacedBar>(nullptr);
  const std::vector<TControl*> expected = {form->buttons[2], form->buttons[0], form->buttons[1]};
  EXPECT_EQ(form->bar->OrderList(), expected);
  // The given places decide only the order. The layout then packs the buttons from 11, after the
  // grip and border, in steps of 23.
  EXPECT_EQ(form->buttons[2]->Left(), 11);
  EXPECT_EQ(form->buttons[0]->Left(), 11 + 23);
  EXPECT_EQ(form->buttons[1]->Left(), 11 + 46);
  form->Free();
}

}  // namespace

}  // namespace tb97_dock_test
