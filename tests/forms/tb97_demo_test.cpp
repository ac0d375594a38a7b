// The toolbar demo form: two rows of bars on the top dock, a floating bar in two lines and a
// pressed drop-down button, written to a PNG for a person to look at (KV_TB97_PNG, else
// tb97-demo.png here).  Under a real X server (tb97_xvfb_drag.sh sets KV_TB97_XDOTOOL) one bar
// is dragged off its dock by xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "forms/tb97_demo_form.h"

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

// A real drag: the mouse pressed on the second bar's grip, moved far below the docks and
// released there makes the bar float.
TEST(ToolbarDemo, RealDragWithXdotool) {
  if (!std::getenv("KV_TB97_XDOTOOL")) GTEST_SKIP() << "needs an X server and xdotool (tb97_xvfb_drag.sh)";
  Application->SetActive(true);
  auto* form = NewForm<TfrmToolbarDemo>(nullptr);
  form->btnDropdown->MouseUp(TMouseButton::mbLeft, 0, 5, 5);
  form->Show();
  for (int i = 0; i < 20; ++i) Application->ProcessMessages();
  const TPoint grip = form->tbTools->ClientToScreen({5, 10});
  const int x = grip.x, y = grip.y;
  const std::string cmd = "(sleep 0.5; xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                          " mousedown 1 sleep 0.2 mousemove " + std::to_string(x + 20) + " " + std::to_string(y + 20) +
                          " sleep 0.2 mousemove " + std::to_string(x + 60) + " " + std::to_string(y + 200) +
                          " sleep 0.2 mouseup 1) >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (int i = 0; i < 300 && form->tbTools->DockedTo(); ++i) {
    Application->ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(form->tbTools->DockedTo(), nullptr);
  EXPECT_EQ(form->dckTop->RowThickness().size(), 1u);
  form->Free();
}

}  // namespace
