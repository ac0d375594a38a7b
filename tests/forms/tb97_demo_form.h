// A form with docked and floating toolbars, for the render tool and the toolbar tests: a top
// dock with two rows of bars (the drive combo box, ten glyph buttons and a separator; then a
// bar with a drop-down button held pressed), a floating bar wrapped in two lines, and an empty
// bottom dock.
#pragma once
#include "platform/forms/all.h"
#include "ui/controls/tb97_toolbar.h"

namespace formstest {

using namespace platform::forms;

class TfrmToolbarDemo : public TForm {
  KV_FORMS_CLASS(TfrmToolbarDemo, TForm)
 public:
  explicit TfrmToolbarDemo(TComponent* owner);

  ui::TDock97 *dckTop, *dckBottom;
  ui::TToolbar97 *tbMain, *tbTools, *tbFloat;
  TComboBox* cbxDrive;
  ui::TToolbarSep97* sepMain;
  ui::TToolbarButton97* btnDropdown;
  TPopupMenu* popView;
  TPanel* pnlMap;

  // The form and its floating bars as they lie on the screen, on the desktop colour.
  void Snapshot(TBitmap& out);
};

// A form with a bar docked on each of its four sides (the left and right ones standing
// upright, with a drop-down button on the right one) and a floating bar beside it.
class TfrmToolbarSides : public TForm {
  KV_FORMS_CLASS(TfrmToolbarSides, TForm)
 public:
  explicit TfrmToolbarSides(TComponent* owner);

  ui::TDock97 *dckTop, *dckBottom, *dckLeft, *dckRight;
  ui::TToolbar97 *tbTop, *tbBottom, *tbLeft, *tbRight, *tbFloat;
  ui::TToolbarButton97* btnDropdown;
  TPopupMenu* popView;
};

}  // namespace formstest
