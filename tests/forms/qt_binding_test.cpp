// The Qt binding: real mouse events on the widgets reach the controls once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <vector>

#include "tests/forms/demo_form.h"
#include "platform/forms/qt/qt_handles.h"
#include "platform/forms/render.h"

// This file's names stay its own when test files are compiled together.
namespace qt_binding_test {

namespace {

using namespace platform::forms;
using formstest::TfrmDemo;

void ClickAt(TControl* control, int x, int y) {
  QWidget* w = qt::WidgetOf(control);
  ASSERT_NE(w, nullptr);
  QPointF at(x, y);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

TEST(QtBinding, AClickOnAPaintedControlFiresOnClickOnce) {
  auto* form = NewForm<TfrmDemo>(nullptr);
  form->Show();
  Application->ProcessMessages();
  int panelClicks = 0, listClicks = 0, downs = 0;
  form->pnlRaised->OnClick = [&](TObject*) { ++panelClicks; };
  form->pnlRaised->OnMouseDown = [&](TObject*, TMouseButton, unsigned, int, int) { ++downs; };
  form->lbxPlain->OnClick = [&](TObject*) { ++listClicks; };
  ClickAt(form->pnlRaised, 10, 10);
  ClickAt(form->lbxPlain, 10, 2 + 13 * 3 + 4);  // the fourth line
  EXPECT_EQ(panelClicks, 1);
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(listClicks, 1);
  EXPECT_EQ(form->lbxPlain->ItemIndex(), 3);
  form->Free();
}

TEST(QtBinding, AClickHandlerMayReleaseItsForm) {
  auto* form = NewForm<TfrmDemo>(nullptr);
  form->Show();
  Application->ProcessMessages();
  bool destroyed = false;
  form->OnDestroy = [&](TObject*) { destroyed = true; };
  form->pnlRaised->OnClick = [form](TObject*) { form->Release(); };
  ClickAt(form->pnlRaised, 5, 5);
  EXPECT_FALSE(destroyed);
  Application->ProcessMessages();
  EXPECT_TRUE(destroyed);
}

}  // namespace

namespace {

TEST(QtBinding, TheWindowFollowsTheFormsCaptionAndClientSize) {
  auto* form = NewForm<formstest::TfrmDemo>(nullptr);
  form->Show();
  Application->ProcessMessages();
  QWidget* w = qt::WidgetOf(form);
  EXPECT_EQ(w->windowTitle(), QString("Form layer demo"));
  form->SetCaption("Renamed");
  EXPECT_EQ(w->windowTitle(), QString("Renamed"));
  EXPECT_EQ(w->width(), form->ClientWidth());
  EXPECT_EQ(w->height(), form->ClientHeight() + kMenuBarHeight);
  form->Free();
}

}  // namespace

namespace {

TEST(QtBinding, WithKeyPreviewTheFormSeesAControlsKeysFirst) {
  auto* form = NewForm<formstest::TfrmDemo>(nullptr);
  form->Show();
  Application->ProcessMessages();
  std::vector<std::string> order;
  form->KeyPreview = true;
  form->OnKeyDown = [&](TObject*, int& key, unsigned) {
    order.push_back("form");
    if (key == VK_DOWN) key = 0;  // swallowed
  };
  form->lbxPlain->OnKeyDown = [&](TObject*, int&, unsigned) { order.push_back("list"); };
  form->lbxPlain->SetItemIndex(0);
  QWidget* w = qt::WidgetOf(form->lbxPlain);
  for (int qtKey : {Qt::Key_Up, Qt::Key_Down}) {
    QKeyEvent press(QEvent::KeyPress, qtKey, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"form", "list", "form"}));
  EXPECT_EQ(form->lbxPlain->ItemIndex(), 0) << "the swallowed Down did not move the selection";
  form->Free();
}

}  // namespace

namespace {

// The arrow keys on a radio button move the check within its group, round the ends and past a
// disabled button, as on Windows; the unchecked buttons are no tab stops, so Tab leaves the
// group.
TEST(QtBinding, TheArrowKeysMoveTheCheckWithinARadioGroup) {
  auto* form = NewForm<formstest::TfrmDemo>(nullptr);
  auto* disabled = new TRadioButton(form);
  disabled->SetParent(form->grpKind);
  disabled->SetBounds(100, 18, 90, 17);
  disabled->SetEnabled(false);
  auto* extended = new TRadioButton(form);
  extended->SetParent(form->grpKind);
  extended->SetBounds(100, 38, 90, 17);
  form->Show();
  Application->ProcessMessages();
  std::vector<TRadioButton*> clicked;
  for (TRadioButton* r : {form->rbtnPrimary, form->rbtnLogical, disabled, extended})
    r->OnClick = [&clicked, r](TObject*) { clicked.push_back(r); };
  const auto press = [](TControl* control, int qtKey) {
    QKeyEvent event(QEvent::KeyPress, qtKey, Qt::NoModifier);
    QApplication::sendEvent(qt::WidgetOf(control), &event);
  };
  const auto checked = [&] {
    for (TRadioButton* r : {form->rbtnPrimary, form->rbtnLogical, disabled, extended})
      if (r->Checked()) return r;
    return static_cast<TRadioButton*>(nullptr);
  };
  ASSERT_EQ(checked(), form->rbtnPrimary);
  const struct {
    int key;
    TRadioButton* then;
  } steps[] = {{Qt::Key_Down, form->rbtnLogical},
               {Qt::Key_Down, extended},
               {Qt::Key_Right, form->rbtnPrimary},
               {Qt::Key_Up, extended},
               {Qt::Key_Left, form->rbtnLogical}};
  for (const auto& step : steps) {
    press(checked(), step.key);
    EXPECT_EQ(checked(), step.then);
    ASSERT_FALSE(clicked.empty());
    EXPECT_EQ(clicked.back(), step.then) << "the check fires OnClick";
    for (TRadioButton* r : {form->rbtnPrimary, form->rbtnLogical, disabled, extended}) {
      EXPECT_EQ(r->TabStop(), r == step.then);
      EXPECT_EQ((qt::WidgetOf(r)->focusPolicy() & Qt::TabFocus) != 0, r == step.then)
          << "Tab stops at the check only";
    }
  }
  form->Free();
}

// A hint's carriage returns break its lines in the tooltip, as they do in a Windows hint.
TEST(QtBinding, AHintsCarriageReturnsBreakItsLines) {
  auto* form = NewForm<formstest::TfrmDemo>(nullptr);
  form->Show();
  Application->ProcessMessages();
  form->pnlRaised->SetHint("Label: DATA\rType: FAT\r\nSize: 100 MB");
  form->pnlRaised->SetShowHint(true);
  EXPECT_EQ(qt::WidgetOf(form->pnlRaised)->toolTip(),
            QString("Label: DATA\nType: FAT\nSize: 100 MB"));
  form->Free();
}

// A picture over the whole client area made first, then two panels: both show above it, the
// last one made too.
TEST(QtBinding, ControlsMadeLaterLieAboveTheEarlierOnes) {
  auto* form = new TForm(nullptr);
  form->SetClientSize(120, 60);
  auto* picture = new TImage(form);
  picture->SetParent(form);
  picture->SetAlign(TAlign::alClient);
  picture->Picture = TBitmap(120, 60, clYellow);
  std::vector<TPanel*> panels;
  for (int i = 0; i < 2; ++i) {
    auto* p = new TPanel(form);
    p->SetParent(form);
    p->SetBounds(10 + 50 * i, 10, 40, 40);
    p->SetBevelOuter(TBevelCut::bvNone);
    p->SetColor(clBlue);
    panels.push_back(p);
  }
  TBitmap shot;
  RenderControl(form, shot);
  for (TPanel* p : panels) EXPECT_EQ(shot.GetPixel(p->Left() + 20, p->Top() + 20), ColorToRGB(clBlue)) << p->Left();
  EXPECT_EQ(shot.GetPixel(5, 5), ColorToRGB(clYellow));
  form->Free();
}

}  // namespace

}  // namespace qt_binding_test
