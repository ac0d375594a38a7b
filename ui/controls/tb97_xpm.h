// Pictures written as XPM text (the toolbar glyphs under ui/controls/art/), read into bitmaps.
// Only what the glyphs use: one character a pixel, colours as #RRGGBB or None.
#pragma once
#include "platform/forms/graphics.h"

namespace ui {

// `None` pixels take `none`.  A malformed picture gives an empty bitmap.
platform::forms::TBitmap BitmapFromXpm(const char* const* xpm, platform::forms::TColor none = 0xFF00FF);

}  // namespace ui
