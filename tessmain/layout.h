// Building the mapper's windows: a named control on its parent at fixed bounds, a label of
// catalogue text, and the dialog frame.
#pragma once
#include <string>

#include "platform/forms/all.h"

namespace tessmain {

template <class C>
C* Put(platform::forms::TComponent* owner, platform::forms::TWinControl* parent, const char* name, int left,
       int top, int width, int height) {
  C* c = new C(owner);
  c->SetName(name);
  c->SetParent(parent);
  c->SetBounds(left, top, width, height);
  return c;
}

// A label holding `text`, wrapped within its width when `wrap`.
platform::forms::TLabel* PutLabel(platform::forms::TForm* form, const char* name, int left, int top, int width,
                                  int height, const std::string& text, bool wrap = false);

// A dialog-bordered window with the system menu only, centred on the screen.
void DialogFrame(platform::forms::TForm* form, const char* name, const std::string& caption, int width,
                 int height);

}  // namespace tessmain
