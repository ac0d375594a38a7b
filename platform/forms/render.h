// Rendering controls and whole windows to bitmaps and PNG files, so that a person (or a test)
// can look at them.  A form is drawn with its window frame: border, caption bar with the
// caption buttons, menu bar and client area, as the platform draws an active window.
#pragma once
#include <string>

#include "platform/forms/controls.h"

namespace platform::forms {

class TForm;

// The control as it shows (its children included).  A form is shown first if needed (without
// running its modal loop) and its pending events are handled.
void RenderControl(TControl* control, TBitmap& out);
// A form with its frame: Width x Height pixels.
void RenderForm(TForm* form, TBitmap& out);
// RenderForm / RenderControl into a PNG file; false when the file cannot be written.
bool RenderToPng(TControl* control, const std::string& path);

}  // namespace platform::forms
