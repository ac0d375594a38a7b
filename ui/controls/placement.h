// Placing a control of a form built in code: created with its owner, named, on its parent, at
// its bounds.
#pragma once
#include "platform/forms/controls.h"

namespace ui {

// A control named `name`, owned by `owner`, on `parent` at the given bounds.
template <class C>
C* MakeControl(platform::forms::TComponent* owner, platform::forms::TWinControl* parent, const char* name, int left,
               int top, int width, int height) {
  C* c = new C(owner);
  c->SetName(name);
  c->SetParent(parent);
  c->SetBounds(left, top, width, height);
  return c;
}

}  // namespace ui
