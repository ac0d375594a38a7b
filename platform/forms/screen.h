// The screen as the windows see it: the mouse cursor's position and the work area (the
// desktop less panels), read afresh at every call.  Tests may put both where they like.
#pragma once
#include <optional>

#include "platform/forms/types.h"

namespace platform::forms {

TPoint GetCursorPos();
// The work area of the primary screen; the whole screen when it cannot be read.
TRect GetWorkArea();

// Test seams: a fixed cursor position or work area (nullopt: the real one again).
void SetCursorPosOverride(std::optional<TPoint> p);
void SetWorkAreaOverride(std::optional<TRect> r);

}  // namespace platform::forms
