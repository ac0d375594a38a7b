// The Qt binding: real mouse events on the widgets reach the controls once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/forms/demo_form.h"
#include "tests/forms/mnemonic_check.h"
#include "platform/forms/qt/qt_handles.h"
#include "platform/forms/render.h"

// This file's names stay its own when test files are compiled together.
namespace qt_binding_test {

namespace {

using namespace platform::forms;
using formstest::TfrmDemo;

// Sends a left press and then its release straight to the control's own widget. sendEvent delivers
// at once, so the handlers have run by the time this returns, and no hit test picks the target: x
// and y count from that widget's corner. The ASSERT leaves only this helper, so after a missing
// widget the calling test still goes on to its own checks.
void ClickAt(TControl* control, int x, int y) {
  QWidget* w = qt::WidgetOf(control);
  ASSERT_NE(w, nullptr);
  QPointF at(x, y);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  // The last button argument is the state after the event: the press lists the left button as
  // held, the release lists none.
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

TEST(QtBinding, AClickOnAPaintedControlFiresOnClickOnce) {
  auto* form = NewForm<TfrmDemo>(nullptr);
  form->Show();
  Application->ProcessMessages();
  // The handlers below hold these counters by reference, so the form has to be freed before the
  // test's locals go.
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
  // The panel whose handler this is belongs to the form, and its mouse event is still being
  // handled here. Release therefore only asks for the end, where an immediate Free would destroy
  // objects still in use up the call stack.
  form->pnlRaised->OnClick = [form](TObject*) { form->Release(); };
  ClickAt(form->pnlRaised, 5, 5);
  // Still alive straight after the click; the next ProcessMessages carries out the release. That
  // is also why this test ends without a Free.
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
  // No messages are processed after SetCaption, so the title has to change within the call itself.
  EXPECT_EQ(w->windowTitle(), QString("Renamed"));
  EXPECT_EQ(w->width(), form->ClientWidth());
  // The form's client height leaves out the menu bar, while the widget's height includes it.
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
  // The key comes by reference: setting it to 0 here stops both the list's OnKeyDown and the
  // list's own handling of the key.
  form->OnKeyDown = [&](TObject*, int& key, unsigned) {
    order.push_back("form");
    if (key == VK_DOWN) key = 0;  // swallowed
  };
  form->lbxPlain->OnKeyDown = [&](TObject*, int&, unsigned) { order.push_back("list"); };
  // From the first line Up has nowhere to go, so index 0 at the end depends on Down alone, which
  // would otherwise have moved it to 1.
  form->lbxPlain->SetItemIndex(0);
  QWidget* w = qt::WidgetOf(form->lbxPlain);
  for (int qtKey : {Qt::Key_Up, Qt::Key_Down}) {
    QKeyEvent press(QEvent::KeyPress, qtKey, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
  }
  // Up gives "form" then "list"; Down gives only the second "form", because it was swallowed.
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
  // These two join the group after the form's own buttons, so the order is Primary, Logical,
  // disabled, extended, with the disabled one in the middle to be stepped over.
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
  // Gives the first checked button in group order, or null when none is checked.
  const auto checked = [&] {
    for (TRadioButton* r : {form->rbtnPrimary, form->rbtnLogical, disabled, extended})
      if (r->Checked()) return r;
    return static_cast<TRadioButton*>(nullptr);
  };
  ASSERT_EQ(checked(), form->rbtnPrimary);
  // Each step starts from the check the one before left. Down from Logical skips the disabled
  // button to extended, Right wraps from there to Primary, Up wraps back to extended, and Left
  // skips the disabled one again to Logical.
  const struct {
    int key;
    TRadioButton* then;
  } steps[] = {{Qt::Key_Down, form->rbtnLogical},
               {Qt::Key_Down, extended},
               {Qt::Key_Right, form->rbtnPrimary},
               {Qt::Key_Up, extended},
               {Qt::Key_Left, form->rbtnLogical}};
  for (const auto& step : steps) {
    // The event is sent to a widget directly, not through the focus, so the checked button has to
    // be looked up anew for each key.
    press(checked(), step.key);
    EXPECT_EQ(checked(), step.then);
    // An ASSERT, since back() on an empty vector is undefined.
    ASSERT_FALSE(clicked.empty());
    EXPECT_EQ(clicked.back(), step.then) << "the check fires OnClick";
    for (TRadioButton* r : {form->rbtnPrimary, form->rbtnLogical, disabled, extended}) {
      // Checked on both sides: the control's own property and the focus policy that Qt goes by
      // when Tab is pressed.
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
  // Holds both kinds of break: a lone \r becomes one \n, and \r\n also becomes one, not two.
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
    // The panels span x 10 to 50 and 60 to 100, so their centres, sampled below, are at x 30 and
    // 80, y 30.
    p->SetBounds(10 + 50 * i, 10, 40, 40);
    p->SetBevelOuter(TBevelCut::bvNone);
    p->SetColor(clBlue);
    panels.push_back(p);
  }
  TBitmap shot;
  RenderControl(form, shot);
  for (TPanel* p : panels) EXPECT_EQ(shot.GetPixel(p->Left() + 20, p->Top() + 20), ColorToRGB(clBlue)) << p->Left();
  // A point outside both panels: it proves the picture was painted, without which blue panels
  // would say nothing about the stacking.
  EXPECT_EQ(shot.GetPixel(5, 5), ColorToRGB(clYellow));
  form->Free();
}


// Alt and a letter, pressed in a text field, is the window's mnemonic and never a character:
// a label's accelerator moves the focus to its FocusControl (the field's text selected), a
// label without one to the next control after it, two labels of one letter in turn; one that
// nothing takes, or whose control cannot take the focus, only beeps.
TEST(QtBinding, AltAndALetterFocusesTheLabelsControlAndNeverTypes) {
  auto* form = NewForm<TForm>(nullptr);
  form->SetClientSize(300, 220);
  // The current row's y. Only edit moves it on, so a label has to be made before its field to
  // share the row; that order also makes edtSize the next control after "&Size:".
  int top = 4;
  const auto label = [&](const char* caption) {
    auto* l = new TLabel(form);
    l->SetParent(form);
    l->SetBounds(4, top, 60, 13);
    l->SetCaption(caption);
    return l;
  };
  const auto edit = [&](const char* name, const char* text) {
    auto* e = new TEdit(form);
    e->SetName(name);
    e->SetParent(form);
    e->SetBounds(70, top, 100, 21);
    e->SetText(text);
    top += 26;
    return e;
  };
  TLabel* lblName = label("&Name:");
  TEdit* edtName = edit("edtName", "DATA");
  lblName->FocusControl = edtName;
  label("&Size:");  // no FocusControl: the next control after it
  TEdit* edtSize = edit("edtSize", "100.0");
  TLabel* lblFirst = label("&Type:");
  TEdit* edtFirst = edit("edtFirst", "FAT");
  lblFirst->FocusControl = edtFirst;
  TLabel* lblSecond = label("&Tag:");
  TEdit* edtSecond = edit("edtSecond", "none");
  lblSecond->FocusControl = edtSecond;
  TLabel* lblOff = label("&Off:");
  TEdit* edtOff = edit("edtOff", "off");
  edtOff->SetEnabled(false);
  lblOff->FocusControl = edtOff;
  auto* memo = new TMemo(form);
  memo->SetName("mmoNotes");
  memo->SetParent(form);
  memo->SetBounds(4, top, 200, 40);
  memo->Lines.SetText("notes");
  form->Show();
  Application->ProcessMessages();
  int beeps = 0;
  // Counts beeps in a local held by reference, so the service is taken out again before the test
  // ends.
  Application->SetBeepService([&](unsigned) { ++beeps; });

  const struct {
    const char* name;
    TWinControl* from;
    int key;
    TWinControl* focused;
    bool beep;
  } cases[] = {
      {"a label's FocusControl", memo, 'N', edtName, false},
      {"the same from a field", edtSize, 'N', edtName, false},
      {"no FocusControl: the control after the label", memo, 'S', edtSize, false},
      {"two labels of one letter: the first", memo, 'T', edtFirst, false},
      {"two labels of one letter: then the second", edtFirst, 'T', edtSecond, false},
      {"two labels of one letter: round to the first", edtSecond, 'T', edtFirst, false},
      {"a letter no control shows", edtName, 'Q', edtName, true},
      {"a control that cannot take the focus", edtSize, 'O', edtSize, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The focus is set before the count is cleared, so only what the Alt key causes is counted and
    // no case depends on where the last one left the focus.
    c.from->SetFocus();
    beeps = 0;
    std::vector<std::string> before;
    // Every field is compared, not just the one with the focus, as a stray character could land in
    // the field the focus moved to.
    for (TWinControl* w : std::initializer_list<TWinControl*>{edtName, edtSize, edtFirst, edtSecond, edtOff, memo})
      before.push_back(w->Text());
    formstest::PressAlt(c.from, c.key);
    EXPECT_EQ(form->ActiveControl(), c.focused) << form->ActiveControl()->Name();
    EXPECT_EQ(beeps, c.beep ? 1 : 0);
    std::vector<std::string> after;
    for (TWinControl* w : std::initializer_list<TWinControl*>{edtName, edtSize, edtFirst, edtSecond, edtOff, memo})
      after.push_back(w->Text());
    EXPECT_EQ(after, before) << "no character reached a field";
    // Only where the focus really moved to an edit; in the two beeping cases it stays put, and
    // nothing is claimed about the selection.
    if (auto* e = dynamic_cast<TEdit*>(c.focused); e && c.focused != c.from) {
      EXPECT_EQ(e->SelStart(), 0);
      EXPECT_EQ(e->SelLength(), static_cast<int>(e->Text().size())) << "the field's text is selected";
    }
  }
  Application->SetBeepService(nullptr);
  form->Free();
}
}  // namespace

}  // namespace qt_binding_test
