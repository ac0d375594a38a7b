/*
 * Gives the mapper's labels their fixed rectangle and its forms their common dialog look.
 */
#include "tessmain/layout.h"

namespace tessmain {

using namespace platform::forms;

TLabel* PutLabel(TForm* form, const char* name, int left, int top, int width, int height, const std::string& text,
                 bool wrap) {
  TLabel* label = ui::MakeControl<TLabel>(form, form, name, left, top, width, height);
  // Auto-sizing goes off before the caption is set, so that a long text cannot pull the label out
  // of the given rectangle.
  label->SetAutoSize(false);
  label->SetWordWrap(wrap);
  label->SetCaption(text);
  return label;
}

void DialogFrame(TForm* form, const char* name, const std::string& caption, int width, int height) {
  form->SetName(name);
  form->SetCaption(caption);
  form->SetBorderStyle(TFormBorderStyle::bsDialog);
  form->BorderIcons = biSystemMenu;
  form->Position = TPosition::poScreenCenter;
  form->SetClientSize(width, height);
}

}  // namespace tessmain
