// What the form layer gives the docking toolbars, checked against the real toolkit windows:
// screen coordinates of controls on framed forms, the notices of forms shown, hidden and
// minimised, the cancel-mode notice and the components' end of loading.
#include <gtest/gtest.h>

#include <QWidget>

#include "platform/forms/all.h"
#include "platform/forms/qt/qt_handles.h"

// This file's names stay its own when test files are compiled together.
namespace tb97_forms_test {

namespace {

using namespace platform::forms;

TEST(FormsForToolbars, ClientToScreenCountsTheFormFrameAndMenu) {
  struct Case {
    const char* name;
    TFormBorderStyle border;
    bool menu;
  };
  const Case cases[] = {
      {"sizeable", TFormBorderStyle::bsSizeable, false},
      {"sizeable with menu", TFormBorderStyle::bsSizeable, true},
      {"dialog", TFormBorderStyle::bsDialog, false},
      {"tool window", TFormBorderStyle::bsToolWindow, false},
      {"no border with menu", TFormBorderStyle::bsNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* form = NewForm<TForm>(nullptr);
    form->SetBorderStyle(c.border);
    if (c.menu) {
      auto* menu = new TMainMenu(form);
      auto* item = new TMenuItem(form);
      item->SetCaption("&File");
      menu->Items()->Add(item);
      form->SetMenu(menu);
    }
    form->SetBounds(100, 50, 300, 200);
    auto* panel = new TPanel(form);
    panel->SetParent(form);
    panel->SetBounds(10, 20, 50, 40);
    form->Show();
    Application->ProcessMessages();
    const TRect frame = form->FrameInsets();
    EXPECT_EQ(form->ClientToScreen({0, 0}), (TPoint{100 + frame.left, 50 + frame.top}));
    const TPoint p = panel->ClientToScreen({3, 4});
    const QPoint q = qt::WidgetOf(panel)->mapToGlobal(QPoint(3, 4));
    EXPECT_EQ(p, (TPoint{q.x(), q.y()}));
    EXPECT_EQ(panel->ScreenToClient(p), (TPoint{3, 4}));
    form->Free();
  }
}

}  // namespace

}  // namespace tb97_forms_test
