/*
 * Two forms are built entirely in their constructors, so a caller gets finished bars, menus and
 * docks without showing anything. The form owns what is created here, while parenting decides
 * where a control sits: docks on the form, buttons and separators on a bar. Bars are filled first
 * and then given a dock, or nullptr to float. Snapshot reads the finished demo form and its
 * floating bar back as one picture in screen coordinates.
 */
#include "tests/forms/tb97_demo_form.h"

#include <algorithm>

#include "ui/controls/tb97_xpm.h"

namespace art {
#include "ui/controls/art/glyph_apply.xpm"
#include "ui/controls/art/glyph_delete.xpm"
#include "ui/controls/art/glyph_disk.xpm"
#include "ui/controls/art/glyph_info.xpm"
#include "ui/controls/art/glyph_new.xpm"
#include "ui/controls/art/glyph_props.xpm"
#include "ui/controls/art/glyph_undo.xpm"
}  // namespace art

namespace formstest {

using namespace ui;

namespace {
const char* const* const kGlyphs[] = {art::glyph_disk, art::glyph_new,  art::glyph_delete, art::glyph_props,
                                      art::glyph_undo, art::glyph_apply, art::glyph_info};

// The glyph index wraps at the seven pictures, so 7 gives the disk again; it must not be negative.
// The form owns the button and the bar only hosts it.
TToolbarButton97* AddButton(TForm* form, TToolbar97* bar, int glyph, const char* hint) {
  auto* b = new TToolbarButton97(form);
  b->SetGlyph(BitmapFromXpm(kGlyphs[glyph % 7]));
  b->SetHint(hint);
  b->SetParent(bar);
  return b;
}
}  // namespace

TfrmToolbarDemo::TfrmToolbarDemo(TComponent* owner) : TForm(owner) {
  SetCaption("Toolbars");
  SetBounds(40, 40, 600, 300);
  dckTop = new TDock97(this);
  dckTop->SetParent(this);
  dckBottom = new TDock97(this);
  dckBottom->SetPosition(TDockPosition::dpBottom);
  dckBottom->SetParent(this);
  pnlMap = new TPanel(this);
  pnlMap->SetParent(this);
  pnlMap->SetAlign(TAlign::alClient);
  pnlMap->SetCaption("");

  tbMain = new TToolbar97(this);
  tbMain->SetCaption("Main");
  tbMain->SetCloseButton(false);
  cbxDrive = new TComboBox(this);
  cbxDrive->SetBounds(0, 0, 146, 21);
  cbxDrive->Items.Add("Disk 1 (1 GB)");
  cbxDrive->SetItemIndex(0);
  cbxDrive->SetParent(tbMain);
  sepMain = new TToolbarSep97(this);
  sepMain->SetParent(tbMain);
  static const char* const kHints[] = {"Disk", "New", "Delete", "Properties", "Undo",
                                       "Apply", "Info", "Disk", "New", "Info"};
  for (int i = 0; i < 10; ++i) AddButton(this, tbMain, i, kHints[i]);
  tbMain->SetDockedTo(dckTop);

  popView = new TPopupMenu(this);
  auto* item = new TMenuItem(this);
  item->SetCaption("Details");
  popView->Items()->Add(item);
  tbTools = new TToolbar97(this);
  tbTools->SetCaption("Tools");
  AddButton(this, tbTools, 4, "Undo");
  btnDropdown = AddButton(this, tbTools, 6, "View");
  btnDropdown->SetDropdownMenu(popView);
  btnDropdown->SetDropdownCombo(true);
  (new TToolbarSep97(this))->SetParent(tbTools);
  AddButton(this, tbTools, 5, "Apply");
  // The row is chosen before docking, so the bar goes below the main bar instead of beside it.
  tbTools->SetDockRow(1);
  tbTools->SetDockedTo(dckTop);
  // The drop-down button's main part held pressed, as while the mouse button is down on it.
  btnDropdown->MouseMove(0, 5, 5);
  // No MouseUp follows, so the button stays down until a caller sends one.
  btnDropdown->MouseDown(TMouseButton::mbLeft, 0, 5, 5);

  tbFloat = new TToolbar97(this);
  tbFloat->SetCaption("Floating bar");
  for (int i = 0; i < 6; ++i) AddButton(this, tbFloat, i + 1, "Tool");
  // Two margins of 4 and three 23-pixel buttons make 77, so the six buttons wrap after the third.
  tbFloat->SetFloatingWidth(4 + 3 * 23 + 4);
  tbFloat->SetFloatingPosition({Left() + Width() + 20, Top() + 40});
  tbFloat->SetDockedTo(nullptr);
}

TfrmToolbarSides::TfrmToolbarSides(TComponent* owner) : TForm(owner) {
  SetCaption("Toolbars on every side");
  SetBounds(40, 40, 520, 330);
  // The position is set while the dock is still empty, because a dock refuses a new position once
  // it holds controls.
  auto dock = [this](TDockPosition p) {
    auto* d = new TDock97(this);
    d->SetPosition(p);
    d->SetParent(this);
    return d;
  };
  dckTop = dock(TDockPosition::dpTop);
  dckBottom = dock(TDockPosition::dpBottom);
  dckLeft = dock(TDockPosition::dpLeft);
  dckRight = dock(TDockPosition::dpRight);
  auto* map = new TPanel(this);
  map->SetParent(this);
  map->SetAlign(TAlign::alClient);
  map->SetCaption("");
  // The separator goes in just before the third button: four buttons become two, a separator and
  // two. The caption also serves as each button's hint.
  auto bar = [this](const char* caption, int first, int count, TDock97* on) {
    auto* t = new TToolbar97(this);
    t->SetCaption(caption);
    for (int i = 0; i < count; ++i) {
      if (i == 2) (new TToolbarSep97(this))->SetParent(t);
      AddButton(this, t, first + i, caption);
    }
    t->SetDockedTo(on);
    return t;
  };
  tbTop = bar("Top", 0, 5, dckTop);
  tbBottom = bar("Bottom", 2, 4, dckBottom);
  tbLeft = bar("Left", 1, 4, dckLeft);
  tbRight = bar("Right", 3, 3, dckRight);
  popView = new TPopupMenu(this);
  for (const char* text : {"&Details", "&Large icons", "&Small icons"}) {
    auto* item = new TMenuItem(this);
    item->SetCaption(text);
    popView->Items()->Add(item);
  }
  // The right bar's separator precedes its third button, so the last control is a button and the
  // cast holds.
  btnDropdown = static_cast<TToolbarButton97*>(tbRight->Controls().back());
  btnDropdown->SetDropdownMenu(popView);
  // The menu arrives after the bar was docked, so the layout is run again with it in place.
  tbRight->RelayoutNow();
  tbFloat = bar("Floating bar", 4, 4, nullptr);
  tbFloat->SetFloatingWidth(4 + 2 * 23 + 4);
  tbFloat->SetFloatingPosition({Left() + Width() + 20, Top() + 60});
  tbFloat->SetDockedTo(nullptr);
}

// The picture covers both windows plus 20 pixels on each side. Subtracting its left and top turns
// screen positions into picture positions: with the form leftmost at 40, left is 20 and the form
// is drawn at x 20. The floating bar's place comes from its FloatParent, so the bar must be
// floating.
void TfrmToolbarDemo::Snapshot(TBitmap& out) {
  TBitmap formPicture, floatPicture;
  RenderForm(this, formPicture);
  RenderControl(tbFloat, floatPicture);
  const TPoint fp{tbFloat->FloatParent()->Left(), tbFloat->FloatParent()->Top()};
  const int left = std::min(Left(), fp.x) - 20, top = std::min(Top(), fp.y) - 20;
  const int right = std::max(Left() + formPicture.Width(), fp.x + floatPicture.Width()) + 20;
  const int bottom = std::max(Top() + formPicture.Height(), fp.y + floatPicture.Height()) + 20;
  out = TBitmap(right - left, bottom - top, ColorToRGB(clBackground));
  out.Canvas().Draw(Left() - left, Top() - top, formPicture);
  out.Canvas().Draw(fp.x - left, fp.y - top, floatPicture);
}

}  // namespace formstest
