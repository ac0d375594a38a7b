// The toolbar demo form: two rows of bars on the top dock, a floating bar in two lines and a
// pressed drop-down button, written to a PNG for a person to look at (KV_TB97_PNG, else
// tb97-demo.png here).  Under a real X server (tb97_xvfb_drag.sh sets KV_TB97_XDOTOOL) one bar
// is dragged off its dock by xdotool.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "forms/tb97_demo_form.h"

// This file's names stay its own when test files are compiled together.
namespace tb97_demo_test {

namespace {

using namespace platform::forms;
using namespace formstest;

TEST(ToolbarDemo, TwoRowsAFloatingBarAndAPressedDropdown) {
  Application->SetActive(true);
  auto* form = NewForm<TfrmToolbarDemo>(nullptr);
  EXPECT_EQ(form->dckTop->RowThickness().size(), 2u);
  EXPECT_EQ(form->tbMain->Height(), 22 + 4);
  EXPECT_EQ(form->tbMain->Width(), 146 + 6 + 10 * 23 + 4 + 9);
  EXPECT_EQ(form->dckTop->Height(), 2 * 26);
  EXPECT_EQ(form->tbTools->Top(), 26);
  EXPECT_EQ(form->tbFloat->DockedTo(), nullptr);
  EXPECT_EQ(form->tbFloat->LineSeparators().size(), 0u);
  EXPECT_EQ(form->tbFloat->Height(), 2 + 2 * 22 + 1 + 2 * 4 + 15);
  EXPECT_EQ(form->btnDropdown->State(), ui::TButtonState97::bsDown);
  TBitmap shot;
  form->Snapshot(shot);
  const char* env = std::getenv("KV_TB97_PNG");
  const std::string path = env && *env ? env : "tb97-demo.png";
  EXPECT_TRUE(shot.SaveToFile(path)) << path;
  form->Free();
}

// Real input under an X server: the demo form shown, xdotool driving the mouse and keys.
struct RealInput : ::testing::Test {
  void SetUp() override {
    if (!std::getenv("KV_TB97_XDOTOOL")) GTEST_SKIP() << "needs an X server and xdotool (tb97_xvfb_drag.sh)";
    Application->SetActive(true);
    form = NewForm<TfrmToolbarDemo>(nullptr);
    form->btnDropdown->MouseUp(TMouseButton::mbLeft, 0, 5, 5);
    form->Show();
    Pump(400);
  }
  void TearDown() override {
    if (form) form->Free();
  }
  static std::string At(TPoint p) { return " mousemove " + std::to_string(p.x) + " " + std::to_string(p.y); }
  // Runs xdotool with `steps` in the background, half a second from now.
  static void Xdo(const std::string& steps) {
    const std::string cmd = "(sleep 0.5; xdotool" + steps + ") >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Handles events until `done` holds or `ms` have passed.
  static void Pump(int ms, const std::function<bool()>& done = [] { return false; }) {
    for (int i = 0; i < ms / 20 && !done(); ++i) {
      Application->ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  TfrmToolbarDemo* form = nullptr;
};

// The mouse pressed on the second bar's grip, moved far below the docks and released there
// makes the bar float.
TEST_F(RealInput, DragOffTheDock) {
  const TPoint grip = form->tbTools->ClientToScreen({5, 10});
  Xdo(At(grip) + " mousedown 1 sleep 0.2" + At({grip.x + 20, grip.y + 20}) + " sleep 0.2" +
      At({grip.x + 60, grip.y + 200}) + " sleep 0.2 mouseup 1");
  Pump(6000, [&] { return form->tbTools->DockedTo() == nullptr; });
  EXPECT_EQ(form->tbTools->DockedTo(), nullptr);
  EXPECT_EQ(form->dckTop->RowThickness().size(), 1u);
}

// Escape during the drag ends it (the bar holds the keyboard, wherever the focus is); the
// release far away then does nothing.
TEST_F(RealInput, EscapeEndsTheDrag) {
  const TRect before = form->tbTools->BoundsRect();
  const TPoint grip = form->tbTools->ClientToScreen({5, 10});
  bool sawDrag = false;
  Xdo(At(grip) + " mousedown 1 sleep 0.2" + At({grip.x + 60, grip.y + 200}) + " sleep 0.3 key Escape sleep 0.2" +
      At({grip.x + 80, grip.y + 220}) + " sleep 0.2 mouseup 1");
  Pump(6000, [&] {
    sawDrag = sawDrag || form->tbTools->Dragging();
    return sawDrag && !form->tbTools->Dragging();
  });
  EXPECT_TRUE(sawDrag);
  EXPECT_FALSE(form->tbTools->Dragging());
  Pump(800);
  EXPECT_EQ(form->tbTools->DockedTo(), form->dckTop);
  EXPECT_EQ(form->tbTools->BoundsRect(), before);
  EXPECT_FALSE(form->tbTools->Outline().Visible());
}

// A click on the drop-down button while its menu is open closes the menu without opening it
// again; a click on another button closes it and reaches that button.
TEST_F(RealInput, ClicksThatCloseTheMenu) {
  int popups = 0, applies = 0;
  form->popView->OnPopup = [&](TObject*) { ++popups; };
  auto* apply = static_cast<ui::TToolbarButton97*>(form->tbTools->Controls().back());
  apply->OnClick = [&](TObject*) { ++applies; };
  const TPoint arrow = form->btnDropdown->ClientToScreen({form->btnDropdown->Width() - 5, 10});
  const TPoint other = apply->ClientToScreen({10, 10});
  Xdo(At(arrow) + " click 1 sleep 0.5 click 1 sleep 0.5 click 1 sleep 0.5" + At(other) + " click 1");
  Pump(6000, [&] { return applies > 0; });
  Pump(400);
  EXPECT_EQ(popups, 2);
  EXPECT_EQ(applies, 1);
}

}  // namespace

namespace {

using namespace platform::forms;
using namespace formstest;

TEST(ToolbarSides, BarsStandUprightOnTheSideDocks) {
  auto* form = NewForm<TfrmToolbarSides>(nullptr);
  // Four buttons and a separator stand one above the other on the left: the grip on top.
  EXPECT_EQ(form->tbLeft->Width(), 22 + 4 + 1);  // the widest button's width, the border
  EXPECT_EQ(form->tbLeft->Height(), 4 * 22 + 6 + 4 + 9);
  EXPECT_EQ(form->dckLeft->Width(), form->tbLeft->Width());
  const TControl* first = form->tbLeft->Controls()[0];
  const TControl* second = form->tbLeft->Controls()[1];
  EXPECT_EQ(first->Left(), second->Left());
  EXPECT_EQ(second->Top(), first->Top() + 22);
  EXPECT_EQ(form->dckRight->Left() + form->dckRight->Width(), form->ClientWidth());
  EXPECT_EQ(form->dckBottom->Top() + form->dckBottom->Height(), form->ClientHeight());
  EXPECT_EQ(form->tbFloat->DockedTo(), nullptr);
  form->Free();
}

// Under an X server: the form shown with its floating bar and the right bar's drop-down menu
// open, the screen written to a PNG for a person to look at (KV_TB97_SIDES_PNG).
TEST(ToolbarSides, PictureWithAMenuOpen) {
  const char* path = std::getenv("KV_TB97_SIDES_PNG");
  if (!std::getenv("KV_TB97_XDOTOOL") || !path) GTEST_SKIP() << "needs an X server (tb97_xvfb_drag.sh)";
  Application->SetActive(true);
  auto* form = NewForm<TfrmToolbarSides>(nullptr);
  form->Show();
  for (int i = 0; i < 20; ++i) {
    Application->ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool saved = false, popupSeen = false;
  QTimer::singleShot(600, [&] {
    QWidget* popup = QApplication::activePopupWidget();
    popupSeen = popup != nullptr;
    saved = QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 760, 420).save(QString::fromUtf8(path));
    if (popup) popup->close();
  });
  form->btnDropdown->MouseMove(0, 5, 5);
  form->btnDropdown->MouseDown(TMouseButton::mbLeft, 0, 5, 5);  // opens the menu and returns when it closes
  EXPECT_TRUE(popupSeen);
  EXPECT_TRUE(saved) << path;
  form->Free();
}

}  // namespace

}  // namespace tb97_demo_test
