// Building the mapper's windows: a label of catalogue text and the dialog frame (controls are
// placed with ui::MakeControl).
#pragma once
#include <string>

#include "platform/forms/all.h"
#include "ui/controls/placement.h"

namespace tessmain {

// A label holding `text`, wrapped within its width when `wrap`.
platform::forms::TLabel* PutLabel(platform::forms::TForm* form, const char* name, int left, int top, int width,
                                  int height, const std::string& text, bool wrap = false);

// A dialog-bordered window with the system menu only, centred on the screen.
void DialogFrame(platform::forms::TForm* form, const char* name, const std::string& caption, int width,
                 int height);

}  // namespace tessmain
