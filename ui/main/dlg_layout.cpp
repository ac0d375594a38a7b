// Small helpers the dialogs of the main program share.
#include "ui/main/dlg_layout.h"

namespace ui {

using platform::forms::TForm;
using platform::forms::TFormBorderStyle;
using platform::forms::TPosition;

void DialogFrame(TForm* form, const char* name, const char* caption, int width, int height) {
  form->SetName(name);
  form->SetCaption(caption);
  form->SetBorderStyle(TFormBorderStyle::bsDialog);
  form->BorderIcons = platform::forms::biSystemMenu;
  form->Position = TPosition::poScreenCenter;
  form->SetClientSize(width, height);
}

}  // namespace ui
