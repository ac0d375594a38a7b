// The main window's and the splash form's pictures, drawn by code: the toolbar glyphs, the
// wizard bar's pictures and caption pictures, and the product picture of the splash.
#pragma once
#include <string>

#include "platform/forms/graphics.h"
#include "ui/main/dlg_main.h"

namespace ui::art {

// The 16 x 16 glyph of a toolbar command (fuchsia is transparent); empty for other commands.
platform::forms::TBitmap ToolGlyph(MainCommand command);
// The 40 x 32 picture of a wizard bar command on white (white is transparent).
platform::forms::TBitmap WizardPicture(MainCommand command);
// A caption picture: the text (its '&' marks taken out, the accelerator underlined) in navy on
// white.
platform::forms::TBitmap WizardCaption(const std::string& caption);
// The product picture of the splash form, `width` x `height`.
platform::forms::TBitmap SplashPicture(int width, int height);

}  // namespace ui::art
