// Toolbar buttons and separators: glyph counts, content layout, generated disabled pictures,
// hover, press, groups, repeating, drop-down menus and the border as painted.
#include <gtest/gtest.h>

#include <memory>

#include "platform/forms/all.h"
#include "platform/forms/screen.h"
#include "platform/forms/winhooks.h"
#include "ui/controls/tb97_button.h"

// This file's names stay its own when test files are compiled together.
namespace tb97_button_test {

namespace {

using namespace platform::forms;
using namespace ui;
using S = TButtonState97;

TEST(ToolbarGlyph, PictureCounts) {
  const struct {
    int w, h, before, expected;
  } cases[] = {{64, 16, 1, 4}, {96, 16, 3, 1}, {50, 16, 4, 4}, {16, 16, 3, 1},
               {80, 16, 1, 5}, {16, 0, 2, 2},  {0, 0, 2, 2}};
  for (const auto& c : cases) EXPECT_EQ(NumGlyphsOfPicture(c.w, c.h, c.before), c.expected) << c.w << "x" << c.h;

  auto* form = NewForm<TForm>(nullptr);
  auto* b = new TToolbarButton97(form);
  b->SetParent(form);
  b->SetGlyph(TBitmap(64, 16));
  EXPECT_EQ(b->NumGlyphs(), 4);
  b->SetGlyph(TBitmap(50, 16));
  EXPECT_EQ(b->NumGlyphs(), 4);
  b->SetGlyph(TBitmap(16, 0));  // an empty picture: no division, nothing drawn
  TBitmap out;
  RenderControl(b, out);
  EXPECT_EQ(out.Width(), 23);
  b->SetNumGlyphs(9);
  EXPECT_EQ(b->NumGlyphs(), 5);
  b->SetNumGlyphs(0);
  EXPECT_EQ(b->NumGlyphs(), 1);
  form->Free();
}

TEST(ToolbarGlyph, ContentLayout) {
  using L = TButtonLayout;
  const struct {
    const char* name;
    TButtonContentInput in;
    TPoint glyph;
    TPoint text;
    TPoint arrow;
  } cases[] = {
      {"glyph alone is centred", {{21, 20}, {16, 16}, {}, {}, L::blGlyphLeft, -1, 4}, {3, 2}, {19, 10}, {19, 10}},
      {"glyph and text", {{60, 20}, {16, 16}, {30, 13}, {}, L::blGlyphLeft, -1, 4}, {5, 2}, {25, 4}, {55, 10}},
      {"evenly spread", {{60, 20}, {16, 16}, {30, 13}, {}, L::blGlyphLeft, -1, -1}, {4, 2}, {24, 4}, {54, 10}},
      {"glyph right", {{60, 20}, {16, 16}, {30, 13}, {}, L::blGlyphRight, 2, 4}, {42, 2}, {8, 4}, {58, 10}},
      {"glyph top", {{40, 40}, {16, 16}, {20, 13}, {}, L::blGlyphTop, -1, 4}, {12, 4}, {10, 24}, {28, 12}},
      {"glyph bottom", {{40, 40}, {16, 16}, {20, 13}, {}, L::blGlyphBottom, 3, 4}, {12, 21}, {10, 4}, {28, 29}},
      {"top without a glyph counts as left", {{40, 20}, {}, {20, 13}, {}, L::blGlyphTop, -1, 4}, {10, 10}, {10, 4},
       {30, 10}},
      {"glyph with the small arrow", {{21, 20}, {8, 8}, {}, {9, 3}, L::blGlyphLeft, -1, 4}, {2, 6}, {10, 10}, {10, 8}},
  };
  for (const auto& c : cases) {
    const auto r = LayoutButtonContent(c.in);
    EXPECT_EQ(r.glyph, c.glyph) << c.name;
    EXPECT_EQ((TPoint{r.text.left, r.text.top}), c.text) << c.name;
    EXPECT_EQ(r.arrow, c.arrow) << c.name;
  }
}

// A 4 x 4 picture on a fuchsia ground: black at (1,1), white at (2,2), silver at (3,0),
// yellow at (0,2), dark grey at (2,1).
TBitmap SmallPicture() {
  TBitmap b(4, 4, clFuchsia);
  b.SetPixel(1, 1, clBlack);
  b.SetPixel(2, 2, clWhite);
  b.SetPixel(3, 0, clSilver);
  b.SetPixel(0, 2, clYellow);
  b.SetPixel(2, 1, RGB(64, 64, 64));
  return b;
}

TEST(ToolbarGlyph, GeneratedDisabledPicture) {
  const TColor hi = ColorToRGB(clBtnHighlight), sh = ColorToRGB(clBtnShadow);
  TButtonGlyph g;
  g.SetPicture(SmallPicture());
  const TGlyphImage* img = g.Image(S::bsDisabled);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->bitmap.Width(), 5);
  EXPECT_EQ(img->bitmap.Height(), 5);
  EXPECT_EQ(img->bitmap.GetPixel(1, 1), sh);   // the shape in shadow
  EXPECT_EQ(img->bitmap.GetPixel(3, 2), hi);   // dark grey (2,1) shows its highlight at (3,2)
  EXPECT_EQ(img->bitmap.GetPixel(0, 2), sh);   // yellow belongs to the new-style shape
  EXPECT_TRUE(img->IsTransparent(2, 2) == false);  // highlight of (1,1)
  EXPECT_EQ(img->bitmap.GetPixel(2, 2), hi);
  EXPECT_TRUE(img->IsTransparent(3, 0));       // silver is not part of it
  EXPECT_TRUE(img->IsTransparent(0, 0));       // nor the transparent colour

  g.SetOldDisabledStyle(true);
  img = g.Image(S::bsDisabled);
  EXPECT_EQ(img->bitmap.GetPixel(1, 1), sh);
  EXPECT_TRUE(img->IsTransparent(0, 2));       // only dark pixels in the old style
  EXPECT_FALSE(img->IsTransparent(2, 1));

  // The up picture keeps its colours; the transparent colour is left out.
  const TGlyphImage* up = g.Image(S::bsUp);
  EXPECT_EQ(up->bitmap.Width(), 4);
  EXPECT_EQ(up->bitmap.GetPixel(0, 2), clYellow);
  EXPECT_TRUE(up->IsTransparent(0, 0));
}

TEST(ToolbarGlyph, DisabledCellRecoloured) {
  TBitmap pic(8, 4, clFuchsia);  // two pictures: the second is the disabled one
  pic.SetPixel(5, 1, clWhite);
  pic.SetPixel(6, 1, RGB(128, 128, 128));
  pic.SetPixel(7, 1, clBlack);
  TButtonGlyph g;
  g.SetPicture(pic);
  g.SetNumGlyphs(2);
  const TGlyphImage* img = g.Image(S::bsDisabled);
  EXPECT_EQ(img->bitmap.Width(), 5);
  EXPECT_EQ(img->bitmap.GetPixel(1, 1), ColorToRGB(clBtnHighlight));
  EXPECT_EQ(img->bitmap.GetPixel(2, 1), ColorToRGB(clBtnShadow));
  EXPECT_EQ(img->bitmap.GetPixel(3, 1), clBlack);
  EXPECT_TRUE(img->IsTransparent(4, 1));
  // A state without a cell of its own uses the first.
  EXPECT_EQ(g.Image(S::bsHot)->bitmap.Width(), 4);
}

struct ButtonFixture : ::testing::Test {
  void SetUp() override {
    Application->SetActive(true);
    form = NewForm<TForm>(nullptr);
    form->SetBounds(0, 0, 300, 100);
    for (int i = 0; i < 3; ++i) {
      auto* b = new TToolbarButton97(form);
      b->SetParent(form);
      b->SetLeft(i * 23);
      b->OnClick = [this, i](TObject*) { clicks.push_back(i); };
      buttons.push_back(b);
    }
  }
  void TearDown() override {
    form->Free();
    SetCursorPosOverride(std::nullopt);
    TDropdownList::Instance().Tracker = nullptr;
  }
  void Press(TToolbarButton97* b, int x = 5, int y = 5) { b->MouseDown(TMouseButton::mbLeft, 0, x, y); }
  void Release(TToolbarButton97* b, int x = 5, int y = 5) { b->MouseUp(TMouseButton::mbLeft, 0, x, y); }
  void ClickOn(TToolbarButton97* b) {
    b->MouseMove(0, 5, 5);
    Press(b);
    Release(b);
  }
  TForm* form = nullptr;
  std::vector<TToolbarButton97*> buttons;
  std::vector<int> clicks;
};

TEST_F(ButtonFixture, FlatBorderFollowsTheMouse) {
  auto* a = buttons[0];
  auto* b = buttons[1];
  EXPECT_EQ(a->Width(), 23);
  EXPECT_EQ(a->Height(), 22);
  const TColor face = ColorToRGB(clBtnFace);
  TBitmap out;
  RenderControl(a, out);
  EXPECT_EQ(out.GetPixel(0, 0), face);  // no border until the mouse enters
  a->MouseMove(0, 3, 3);
  EXPECT_EQ(a->State(), S::bsHot);
  EXPECT_EQ(TToolbarButton97::ButtonUnderMouse(), a);
  EXPECT_TRUE(TToolbarButton97::HoverTimer()->Enabled());
  EXPECT_EQ(TToolbarButton97::HoverTimer()->Interval(), 125u);
  RenderControl(a, out);
  EXPECT_EQ(out.GetPixel(0, 0), ColorToRGB(clBtnHighlight));
  EXPECT_EQ(out.GetPixel(22, 21), ColorToRGB(clBtnShadow));
  // Onto the next button: the border moves at once.
  b->MouseMove(0, 3, 3);
  EXPECT_EQ(a->State(), S::bsUp);
  EXPECT_EQ(b->State(), S::bsHot);
  // Leaving the toolbar quickly: the next tick of the hover timer ends the hot state.
  SetCursorPosOverride(TPoint{5000, 5000});
  TToolbarButton97::HoverTimer()->Timer();
  EXPECT_EQ(b->State(), S::bsUp);
  EXPECT_FALSE(b->MouseInControl());
  EXPECT_FALSE(TToolbarButton97::HoverTimer()->Enabled());
}

TEST_F(ButtonFixture, InactiveApplicationEndsTheHotState) {
  auto* a = buttons[0];
  a->MouseMove(0, 3, 3);
  Application->SetActive(false);
  EXPECT_EQ(a->State(), S::bsUp);
  buttons[1]->MouseMove(0, 3, 3);  // inactive: no hot border
  EXPECT_EQ(buttons[1]->State(), S::bsUp);
  buttons[2]->ShowBorderWhenInactive = true;
  buttons[2]->MouseMove(0, 3, 3);
  EXPECT_EQ(buttons[2]->State(), S::bsHot);
  Application->SetActive(true);
  Application->SetActive(false);
  EXPECT_EQ(buttons[2]->State(), S::bsHot);
  Application->SetActive(true);
}

TEST_F(ButtonFixture, PressMoveOffAndBack) {
  auto* a = buttons[0];
  a->MouseMove(0, 5, 5);
  Press(a);
  EXPECT_EQ(a->State(), S::bsDown);
  a->MouseMove(0, 40, 5);
  EXPECT_EQ(a->State(), S::bsUp);
  a->MouseMove(0, 5, 5);
  EXPECT_EQ(a->State(), S::bsDown);
  a->MouseMove(0, 40, 5);
  Release(a, 40, 5);
  EXPECT_TRUE(clicks.empty());
  ClickOn(a);
  EXPECT_EQ(clicks, std::vector<int>{0});
}

TEST_F(ButtonFixture, Groups) {
  for (auto* b : buttons) b->SetGroupIndex(1);
  ClickOn(buttons[0]);
  EXPECT_TRUE(buttons[0]->Down());
  EXPECT_EQ(buttons[0]->State(), S::bsExclusive);
  ClickOn(buttons[1]);
  EXPECT_FALSE(buttons[0]->Down());
  EXPECT_TRUE(buttons[1]->Down());
  ClickOn(buttons[1]);  // without AllowAllUp a down button stays down
  EXPECT_TRUE(buttons[1]->Down());
  buttons[2]->SetAllowAllUp(true);  // the whole group takes it over
  EXPECT_TRUE(buttons[0]->AllowAllUp());
  ClickOn(buttons[1]);
  EXPECT_FALSE(buttons[1]->Down());
  // Down without a group index is never set.
  buttons[0]->SetGroupIndex(0);
  buttons[0]->SetDown(true);
  EXPECT_FALSE(buttons[0]->Down());
  // Released outside: a down group button stays down.
  buttons[2]->SetDown(true);
  Press(buttons[2]);
  Release(buttons[2], 100, 100);
  EXPECT_TRUE(buttons[2]->Down());
  EXPECT_EQ(buttons[2]->State(), S::bsExclusive);
}

TEST_F(ButtonFixture, RepeatingClicks) {
  auto* a = buttons[0];
  a->Repeating = true;
  a->MouseMove(0, 5, 5);
  Press(a);
  EXPECT_EQ(clicks.size(), 1u);  // at the press
  ASSERT_NE(a->RepeatTimer(), nullptr);
  EXPECT_EQ(a->RepeatTimer()->Interval(), 400u);
  a->RepeatTimer()->Timer();
  EXPECT_EQ(clicks.size(), 2u);
  EXPECT_EQ(a->RepeatTimer()->Interval(), 100u);
  a->RepeatTimer()->Timer();
  EXPECT_EQ(clicks.size(), 3u);
  a->MouseMove(0, 60, 5);  // off the button: no more clicks, the timer stops
  a->RepeatTimer()->Timer();
  EXPECT_EQ(clicks.size(), 3u);
  EXPECT_FALSE(a->RepeatTimer()->Enabled());
  a->MouseMove(0, 5, 5);  // back on: it starts again
  EXPECT_TRUE(a->RepeatTimer()->Enabled());
  a->RepeatTimer()->Timer();
  EXPECT_EQ(clicks.size(), 4u);
  Release(a);
  EXPECT_FALSE(a->RepeatTimer()->Enabled());
  EXPECT_EQ(clicks.size(), 4u);  // a repeating button does not click again at the release
}

// A repeating button whose click opens a message box stops repeating and lets go of the
// press: the box gets the mouse, and nothing clicks behind it.
TEST_F(ButtonFixture, AMessageBoxEndsTheRepeatingPress) {
  auto boxes = std::make_shared<TScriptedMessageBoxes>();
  Application->SetMessageBoxService(boxes);
  auto* a = buttons[0];
  a->Repeating = true;
  a->OnClick = [&](TObject*) {
    clicks.push_back(0);
    Application->MessageBox("Cannot do that", "Error");
  };
  a->MouseMove(0, 5, 5);
  Press(a);
  EXPECT_EQ(clicks.size(), 1u);
  EXPECT_TRUE(a->RepeatTimer() == nullptr || !a->RepeatTimer()->Enabled());
  EXPECT_EQ(a->State(), S::bsUp);
  Release(a);
  EXPECT_EQ(clicks.size(), 1u);
  EXPECT_EQ(boxes->Requests.size(), 1u);
  Application->SetMessageBoxService(nullptr);
}

TEST_F(ButtonFixture, CancelModeLeavesADownGroupButtonDown) {
  auto* a = buttons[0];
  a->SetGroupIndex(1);
  a->SetDown(true);
  a->MouseMove(0, 5, 5);
  Press(a);
  SendCancelMode();
  EXPECT_EQ(a->State(), S::bsExclusive);
  Release(a);
  EXPECT_TRUE(a->Down());
  EXPECT_TRUE(clicks.empty());
}

TEST_F(ButtonFixture, AcceleratorCharacterClicks) {
  auto* a = buttons[0];
  a->SetCaption("&Go");
  struct Case {
    const char* name;
    bool enabled, visible;
    int key;
    size_t clicks;
  } cases[] = {{"Alt+G", true, true, 'G', 1}, {"another key", true, true, 'H', 0},
               {"disabled", false, true, 'G', 0}, {"hidden", true, false, 'G', 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clicks.clear();
    a->SetEnabled(c.enabled);
    a->SetVisible(c.visible);
    EXPECT_EQ(form->DialogKey(c.key, ssAlt), c.clicks > 0);
    EXPECT_EQ(clicks.size(), c.clicks);
  }
}

TEST_F(ButtonFixture, DropdownMenus) {
  auto* menu = new TPopupMenu(form);
  std::vector<TPopupMenu*> shown;
  TDropdownList::Instance().Tracker = [&](TPopupMenu* m, const TDropdownPlace&) { shown.push_back(m); };
  auto* a = buttons[0];
  a->SetDropdownMenu(menu);
  EXPECT_EQ(TDropdownList::Instance().Menus().back(), menu);
  a->MouseMove(0, 5, 5);
  Press(a);  // the whole button opens the menu at the press
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(menu->PopupComponent, a);
  EXPECT_TRUE(clicks.empty());
  Release(a);
  EXPECT_EQ(shown.size(), 1u);

  auto* c = buttons[1];
  c->SetDropdownMenu(menu);
  c->SetDropdownCombo(true);
  EXPECT_EQ(c->Width(), 34);
  c->MouseMove(0, 5, 5);
  Press(c, 5, 5);  // the main part is a plain button
  Release(c, 5, 5);
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(clicks, std::vector<int>{1});
  Press(c, 30, 5);  // only the 11-pixel arrow part opens the menu
  EXPECT_EQ(shown.size(), 2u);
  Release(c, 30, 5);
  c->SetDropdownCombo(false);
  EXPECT_EQ(c->Width(), 23);
  // A deleted menu leaves the button and the list.
  delete menu;
  EXPECT_EQ(a->DropdownMenu(), nullptr);
  EXPECT_TRUE(TDropdownList::Instance().Menus().empty());
}

TEST_F(ButtonFixture, DisabledButtonShowsTheEmbossedGlyph) {
  auto* a = buttons[0];
  TBitmap pic(16, 16, clFuchsia);
  for (int i = 4; i < 12; ++i) pic.SetPixel(i, 8, clBlack);
  a->SetGlyph(pic);
  a->SetEnabled(false);
  EXPECT_EQ(a->State(), S::bsDisabled);
  a->MouseMove(0, 5, 5);
  EXPECT_EQ(a->State(), S::bsDisabled);
  TBitmap out;
  RenderControl(a, out);
  // The 16 x 16 glyph is centred in the 21 x 20 content rectangle at (1 + 3, 1 + 2).
  EXPECT_EQ(out.GetPixel(4 + 4, 3 + 8), ColorToRGB(clBtnShadow));
  EXPECT_EQ(out.GetPixel(4 + 12, 3 + 9), ColorToRGB(clBtnHighlight));
  a->SetEnabled(true);
  EXPECT_EQ(a->State(), S::bsUp);
  RenderControl(a, out);
  EXPECT_EQ(out.GetPixel(4 + 4, 3 + 8), clBlack);
}

TEST(ToolbarSeparator, OnlyOnAToolbar) {
  auto* form = NewForm<TForm>(nullptr);
  auto* s = new TToolbarSep97(form);
  try {
    s->SetParent(form);
    ADD_FAILURE() << "placed on a form";
  } catch (const EFormError& e) {
    EXPECT_STREQ(e.what(), "TToolbarSep97 can only be placed on a TToolbar97");
  }
  EXPECT_EQ(s->Parent(), nullptr);
  s->SetSizeHorz(0);
  EXPECT_EQ(s->SizeHorz(), 1);
  form->Free();
}

}  // namespace

}  // namespace tb97_button_test
