// Images, the graphic button, the wizard buttons and the gallery of the own controls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <QTimer>
#include <filesystem>

#include "forms/controls_gallery.h"
#include "forms/controls_test_util.h"
#include "ui/controls/images.h"
#include "ui/controls/wizardbuttons.h"

// This file's names stay its own when test files are compiled together.
namespace controls_images_test {

namespace {

using namespace formstest;
using namespace ui;

// A picture w x h in `color` with a `key` pixel at (at, at).
TBitmap Picture(int w, int h, TColor color, TColor key = clWhite, int at = 1) {
  TBitmap b(w, h, color);
  // The pixel must lie inside the picture, so w and h have to be greater than `at`.
  b.SetPixel(at, at, key);
  return b;
}

// The picture has one red pixel at its origin, so red on the form marks where each tile begins.
TEST(TileImage, TilesFromTheTopLeftAndCutsAtTheEdge) {
  auto* form = NewForm<TForm>(nullptr);
  form->SetColor(clSilver);
  auto* tile = new TTileImage(form);
  EXPECT_EQ(tile->Width(), 105);
  EXPECT_EQ(tile->Height(), 105);
  tile->SetParent(form);
  tile->SetBounds(0, 0, 250, 40);
  TBitmap pic(100, 30, clBlue);
  pic.SetPixel(0, 0, clRed);
  tile->SetBitmap(pic);
  TBitmap b = Shot(form);
  // Tiles are 100 x 30 on a 250 x 40 control, so they begin at x 0, 100 and 200 and at y 0 and 30.
  // The third column and the second row are cut off.
  for (int x : {0, 100, 200}) {
    EXPECT_EQ(b.GetPixel(x, 0), Rgb(clRed)) << x;
    EXPECT_EQ(b.GetPixel(x, 30), Rgb(clRed)) << x << " second row";
  }
  // The control's last pixel falls on (49, 9) of the cut tile, which is plain blue.
  EXPECT_EQ(b.GetPixel(249, 39), Rgb(clBlue));
  EXPECT_TRUE(tile->Transparent()) << "a picture smaller than the control leaves it see-through";
  // AutoSize shrinks the control to its picture. That leaves no uncovered area, so the control
  // stops being see-through.
  tile->SetAutoSize(true);
  EXPECT_EQ(tile->Width(), 100);
  EXPECT_EQ(tile->Height(), 30);
  EXPECT_FALSE(tile->Transparent());
  ASSERT_NE(tile->GetCanvas(), nullptr);
  tile->SetBitmap(TBitmap());
  // The canvas belongs to the picture, so without one callers get null and have to check for it.
  EXPECT_EQ(tile->GetCanvas(), nullptr);
  TBitmap empty = Shot(form);
  EXPECT_EQ(empty.GetPixel(5, 5), Rgb(clSilver)) << "an empty picture draws nothing";
  form->Free();
}

TEST(TransparentImage, LeavesItsTransparentColourOutAndDrawsOnlyItsArea) {
  TTransparentImage image(nullptr);
  image.SetBounds(0, 0, 8, 8);
  image.Picture = Picture(4, 4, clBlue, clFuchsia);
  image.SetTransparentColor(clFuchsia);
  TBitmap target(12, 12, clYellow);
  // Drawn at (2, 2), the picture covers 2 to 5 in both directions, and its fuchsia pixel at (1, 1)
  // lands on (3, 3).
  image.Draw(target.Canvas(), 2, 2);
  EXPECT_EQ(target.GetPixel(2, 2), Rgb(clBlue));
  EXPECT_EQ(target.GetPixel(3, 3), Rgb(clYellow)) << "transparent pixel";
  EXPECT_EQ(target.GetPixel(5, 5), Rgb(clBlue));
  EXPECT_EQ(target.GetPixel(6, 6), Rgb(clYellow)) << "beyond the picture";
  // A picture larger than the control: only the control's area.
  image.Picture = Picture(20, 20, clBlue, clFuchsia);
  TBitmap big(30, 30, clYellow);
  image.Draw(big.Canvas(), 0, 0);
  // The control is 8 x 8, so 7 is the last pixel drawn although the picture goes on to 19.
  EXPECT_EQ(big.GetPixel(7, 7), Rgb(clBlue));
  EXPECT_EQ(big.GetPixel(8, 8), Rgb(clYellow));
}

TEST(GraphicBtn, StatesPickTheirGlyphAndWhiteIsTransparent) {
  auto* form = NewForm<TForm>(nullptr);
  form->SetColor(clYellow);
  auto* btn = new TGraphicBtn(form);
  btn->SetParent(form);
  EXPECT_EQ(Shot(form).GetPixel(3, 3), Rgb(clYellow)) << "without glyphs it draws nothing";
  btn->SetInactiveGlyph(Picture(10, 10, clGray));
  btn->SetActiveGlyph(Picture(12, 12, clGreen));
  btn->SetFocusGlyph(Picture(12, 12, clNavy));
  // An empty glyph must not replace the one already set; the green pixel read after MouseMove
  // below depends on that.
  btn->SetActiveGlyph(TBitmap());  // ignored
  EXPECT_EQ(btn->Width(), 10) << "the first glyph's size";
  EXPECT_EQ(Shot(form).GetPixel(3, 3), Rgb(clGray));
  // Picture() puts its white key pixel at (1, 1), so the yellow form has to show through there.
  EXPECT_EQ(Shot(form).GetPixel(1, 1), Rgb(clYellow)) << "white shows the background";
  btn->MouseMove(0, 2, 2);
  EXPECT_EQ(btn->State(), 1);
  EXPECT_EQ(Shot(form).GetPixel(3, 3), Rgb(clGreen));
  btn->DoEnter();
  EXPECT_EQ(btn->State(), 2);
  EXPECT_EQ(Shot(form).GetPixel(3, 3), Rgb(clNavy));
  btn->MouseMove(0, 2, 2);
  EXPECT_EQ(btn->State(), 2) << "moving over a focused button keeps it focused";
  // Losing the focus goes straight back to the normal state, even though the last mouse movement
  // was over the button.
  btn->DoExit();
  EXPECT_EQ(btn->State(), 0);
  form->Free();
}

// Each pixel is judged by the sum of its red, green and blue. The expected colours stand in the
// order 600, 400, 200, 30: the pixel of 200, for instance, becomes highlight in the light shading
// and shadow in the other two, while 30 is black in all three. The samples lie apart, so the exact
// limits between the steps are not pinned down here.
TEST(WizardButton, TheSubduedPictureFollowsTheThresholds) {
  // The background (top-left) is white; the other pixels sum to 600, 400, 200 and 30.
  TBitmap pic(5, 1, clWhite);
  pic.SetPixel(1, 0, RGB(200, 200, 200));  // 600
  pic.SetPixel(2, 0, RGB(200, 100, 100));  // 400
  pic.SetPixel(3, 0, RGB(100, 50, 50));    // 200
  pic.SetPixel(4, 0, RGB(10, 10, 10));     // 30
  struct {
    WizardButtonShadingType type;
    TColor expected[4];
  } cases[] = {
      {WizardButtonShadingType::stLight, {clWhite, clWhite, clBtnHighlight, clBlack}},
      {WizardButtonShadingType::stMedium, {clWhite, clBtnHighlight, clBtnShadow, clBlack}},
      {WizardButtonShadingType::stDark, {clWhite, clWhite, clBtnShadow, clBlack}},
  };
  for (auto& c : cases) {
    TBitmap s = MakeSubduedBitmap(pic, c.type);
    EXPECT_EQ(s.GetPixel(0, 0), Rgb(clWhite)) << "the background stays";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.GetPixel(i + 1, 0), Rgb(c.expected[i])) << static_cast<int>(c.type) << " " << i;
  }
  EXPECT_EQ(StripAccelChars("&Create"), "Create");
  // A doubled ampersand stands for a literal one, and a single one at the end marks no letter, so
  // it stays.
  EXPECT_EQ(StripAccelChars("R&&D"), "R&D");
  EXPECT_EQ(StripAccelChars("End&"), "End&");
}

// A form with a picture button (60 x 44, picture 20 x 20 in maroon, drawn at (20, 12), whose
// top-left pixel is white: the background of the subdued picture and transparent) and its
// caption partner below it.
struct WizardFixture {
  WizardFixture() {
    form = NewForm<TForm>(nullptr);
    form->SetColor(clYellow);
    button = new WizardButton(form);
    button->SetParent(form);
    button->SetBounds(0, 0, 60, 44);
    // The key pixel goes to (0, 0) here, since the top-left pixel decides the background. Centring
    // gives (60 - 20) / 2 = 20 and (44 - 20) / 2 = 12.
    button->SetBitmap(Picture(20, 20, clMaroon, clWhite, 0));
    button->SetCaption("&Create");
    caption = new WizardTextButton(form);
    caption->SetParent(form);
    caption->SetBounds(0, 50, 60, 16);
    caption->SetBitmap(Picture(20, 10, clBlue));
    button->SetLinkedControl(caption);
    caption->SetLinkedControl(button);
    // The handler holds `this`, so a fixture must stay where it was built and not be copied.
    button->OnClick = [this](TObject*) { ++clicks; };
    // Shown away from the cursor, and whatever hover showing gave is undone.
    form->SetBounds(300, 300, 200, 120);
    form->Show();
    // Showing the form can queue mouse events; they have to be delivered before the two MouseLeave
    // calls, or a late one could light the button again.
    Application->ProcessMessages();
    button->MouseLeave();
    caption->MouseLeave();
  }
  // The button and the caption are owned by the form and go with it.
  ~WizardFixture() { form->Free(); }
  // Renders the form afresh on each call, so a reading always reflects the current state. The
  // default point is pixel (2, 2) of the picture, clear of the white key pixel.
  TColor At(int x = 22, int y = 14) { return Shot(form).GetPixel(x, y); }
  TForm* form;
  WizardButton* button;
  WizardTextButton* caption;
  int clicks = 0;
};

TEST(WizardButton, HoverLightsThePictureAndThePartnerKeepsItLit) {
  WizardFixture f;
  EXPECT_EQ(f.button->Width(), 60);
  EXPECT_EQ(f.At(), Rgb(clBtnShadow)) << "idle: the subdued picture (maroon sums 128 -> shadow)";
  EXPECT_EQ(f.At(20, 12), Rgb(clYellow)) << "the white key pixel is transparent";
  f.button->MouseEnter();
  EXPECT_EQ(f.At(), Rgb(clMaroon));
  // Onto the caption: leave the picture, enter the caption.
  f.button->MouseLeave();
  f.caption->MouseEnter();
  // LitByPartner tells the two reasons for being lit apart: it holds while the mouse is on the
  // caption, and is false again once the mouse is back on the picture itself.
  EXPECT_TRUE(f.button->LitByPartner());
  EXPECT_EQ(f.At(), Rgb(clMaroon));
  // Back onto the picture: still lit.
  f.caption->MouseLeave();
  f.button->MouseEnter();
  EXPECT_EQ(f.At(), Rgb(clMaroon));
  EXPECT_FALSE(f.button->LitByPartner());
  f.button->MouseLeave();
  EXPECT_EQ(f.At(), Rgb(clBtnShadow)) << "leaving both darkens it";
  // Without mono display the full picture always shows.
  f.button->SetOptions(boPopupMark);
  EXPECT_EQ(f.At(), Rgb(clMaroon));
}

TEST(WizardButton, PressMovesThePictureAndReleaseInsideClicksOnce) {
  WizardFixture f;
  f.button->MouseEnter();
  f.button->MouseDown(TMouseButton::mbLeft, 0, 10, 10);
  EXPECT_TRUE(f.button->Pressed());
  // At rest the picture covers x 20 to 39 and y 12 to 31. Pressed, it covers 21 to 40 and 13 to
  // 32, so (40, 32) is newly covered and (20, 13) is uncovered.
  EXPECT_EQ(f.At(40, 32), Rgb(clMaroon)) << "moved by one pixel";
  EXPECT_EQ(f.At(20, 13), Rgb(clYellow));
  f.button->MouseUp(TMouseButton::mbLeft, 0, 10, 10);
  EXPECT_EQ(f.clicks, 1);
  EXPECT_FALSE(f.button->Pressed());
  EXPECT_EQ(f.At(40, 32), Rgb(clYellow));
  // The mouse is still inside after the click, so the picture goes back to its place but stays
  // lit.
  EXPECT_EQ(f.At(), Rgb(clMaroon));
}

// The button covers x 0 to 59 and y 0 to 43, so -1, 60 and 44 are the first positions beyond its
// edges.
TEST(WizardButton, ReleaseOutsideAfterAPressInsideDoesNotClick) {
  struct {
    int x, y;
  } outside[] = {{-1, 10}, {60, 10}, {10, 44}, {200, 200}};
  for (auto& p : outside) {
    WizardFixture f;
    f.button->MouseEnter();
    f.button->MouseDown(TMouseButton::mbLeft, 0, 10, 10);
    f.button->MouseUp(TMouseButton::mbLeft, 0, p.x, p.y);
    EXPECT_EQ(f.clicks, 0) << p.x << "," << p.y;
    EXPECT_FALSE(f.button->Pressed());
    // A release outside also ends the hover, without a separate MouseLeave.
    EXPECT_FALSE(f.button->MouseInside());
  }
}

TEST(WizardButton, AcceleratorClicksDisabledButtonsDoNothing) {
  WizardFixture f;
  EXPECT_FALSE(f.button->DialogChar('X'));
  // Sent to the form and not to the button, so this also covers the way a key takes from the form
  // to its controls.
  EXPECT_TRUE(f.form->DialogKey('C', ssAlt)) << "Alt + the caption's accelerator";
  EXPECT_EQ(f.clicks, 1);
  // A click by keyboard must not leave the button looking hovered or pressed, as no mouse event
  // would follow to undo it.
  EXPECT_FALSE(f.button->MouseInside()) << "the mouse is not over it";
  EXPECT_FALSE(f.button->Pressed());
  f.button->SetEnabled(false);
  EXPECT_FALSE(f.button->DialogChar('c'));
  f.button->MouseDown(TMouseButton::mbLeft, 0, 10, 10);
  f.button->MouseUp(TMouseButton::mbLeft, 0, 10, 10);
  EXPECT_EQ(f.clicks, 1);
}

// Pressing the button opens the menu at once and is over when the menu closes, so the release that
// follows has nothing left to click.
TEST(WizardButton, ADropDownMenuOpensInsteadOfAClick) {
  WizardFixture f;
  auto* menu = new TPopupMenu(f.form);
  int popups = 0;
  menu->OnPopup = [&](TObject*) {
    ++popups;
    EXPECT_TRUE(f.button->Pressed()) << "pressed while the menu is open";
    // The user closes the menu without a choice.
    QTimer::singleShot(0, [] {
      if (QWidget* open = QApplication::activePopupWidget()) open->close();
    });
  };
  f.button->SetDropDownMenu(menu);
  f.button->MouseEnter();
  f.button->MouseDown(TMouseButton::mbLeft, 0, 10, 10);
  EXPECT_EQ(popups, 1);
  EXPECT_FALSE(f.button->Pressed());
  // The button is already up again, so this late release must not count as a click.
  f.button->MouseUp(TMouseButton::mbLeft, 0, 10, 10);
  EXPECT_EQ(f.clicks, 0);
  // Freed before the form that owns it, so the button is still alive to be asked about its menu.
  menu->Free();
  EXPECT_EQ(f.button->DropDownMenu(), nullptr) << "a freed menu is forgotten";
}

TEST(WizardButton, IconOnlyMakesTheCaptionTheHintAndAFreedPartnerIsForgotten) {
  WizardFixture f;
  f.button->SetOptions(boMonoDisplay | boIconOnly);
  // The hint is the caption without its accelerator mark, and it has to follow later caption
  // changes as well.
  EXPECT_EQ(f.button->Hint(), "Create");
  EXPECT_TRUE(f.button->ShowHint());
  f.button->SetCaption("&Apply");
  EXPECT_EQ(f.button->Hint(), "Apply");
  f.button->SetOptions(boMonoDisplay);
  EXPECT_EQ(f.button->Hint(), "");
  EXPECT_FALSE(f.button->ShowHint());
  f.caption->Free();
  EXPECT_EQ(f.button->LinkedControl(), nullptr);
}

// A group consists of buttons with the same index and the same class under one parent. The caption
// button shares index 1 but not the class, so it is neither raised nor changed by the other two.
TEST(WizardButton, GroupsKeepOneButtonDown) {
  WizardFixture f;
  auto* other = new WizardButton(f.form);
  other->SetParent(f.form);
  auto* text = new WizardTextButton(f.form);  // another class: not in the group
  text->SetParent(f.form);
  // The list names the base class because its pointers are of two different types.
  for (TWizardButtonBase* b : std::initializer_list<TWizardButtonBase*>{f.button, other, text}) b->SetGroupIndex(1);
  other->SetDown(true);
  text->SetDown(true);
  f.button->SetAllowAllUp(true);
  // The option was set on one button and must spread to the rest of its group.
  EXPECT_TRUE(other->AllowAllUp());
  EXPECT_FALSE(text->AllowAllUp());
  f.button->MouseEnter();
  f.button->MouseDown(TMouseButton::mbLeft, 0, 5, 5);
  f.button->MouseUp(TMouseButton::mbLeft, 0, 5, 5);
  EXPECT_TRUE(f.button->Down());
  // Clicking one button down raises the one that was down before it.
  EXPECT_FALSE(other->Down());
  EXPECT_TRUE(text->Down());
  // The second click hits a button that is already down; it can come up only because the group
  // allows all of its buttons to be up.
  f.button->MouseDown(TMouseButton::mbLeft, 0, 5, 5);
  f.button->MouseUp(TMouseButton::mbLeft, 0, 5, 5);
  EXPECT_FALSE(f.button->Down()) << "AllowAllUp raises a down button";
  f.button->SetDown(true);
  f.button->SetEnabled(false);
  EXPECT_TRUE(f.button->Down()) << "disabling keeps a group button down";
  other->SetGroupIndex(0);
  other->SetEnabled(false);
  EXPECT_FALSE(other->Down());
}

TEST(ControlsGallery, RendersEveryControlToPng) {
  auto* form = NewForm<TfrmControlsGallery>(nullptr);
  TBitmap shot;
  // The picture includes the window frame, so positions in the client area have to be shifted by
  // the frame's insets.
  RenderForm(form, shot);
  TRect frame = form->FrameInsets();
  // Turns a point inside a control into a pixel of the picture: through screen coordinates to the
  // form's client area, then past the frame. Pixel (5, 5) of the first legend, which sits at (500,
  // 240), is client point (505, 245) plus the left and top insets.
  auto at = [&](TControl* c, int x, int y) {
    TPoint p = c->ClientToScreen({x, y});
    TPoint origin = form->ClientToScreen({0, 0});
    return shot.GetPixel(frame.left + p.x - origin.x, frame.top + p.y - origin.y);
  };
  // The loop starts after fsFAT, whose block the gallery shows selected. The point (20, 5) lies
  // near the top edge, above the centred caption, so no text gets in the way.
  for (int k = fsNTFS; k < kFSTypeCount; ++k)
    EXPECT_EQ(at(form->blocks[k], 20, 5), Rgb(PartPanelColor(static_cast<TFSType>(k)))) << k;
  EXPECT_EQ(at(form->legends[0], 5, 5), Rgb(clRed));
  std::string path = ::testing::TempDir() + "controls.png";
  EXPECT_TRUE(RenderToPng(form, path));
  // A coarse check that the file holds a real picture; the colours were already checked on the
  // bitmap above.
  EXPECT_GT(std::filesystem::file_size(path), 5000u);
  form->Free();
}

}  // namespace

}  // namespace controls_images_test
