// The main window's and the splash form's pictures, drawn by code: the toolbar glyphs, the
// wizard bar's pictures and caption pictures, and the product picture of the splash.
#pragma once
#include <string>

#include "platform/forms/graphics.h"

namespace ui::art {

using platform::forms::TBitmap;

// The 16 x 16 glyphs of the toolbar's commands (fuchsia is transparent).
TBitmap GlyphMoveResize();
TBitmap GlyphCreate();
TBitmap GlyphDelete();
TBitmap GlyphLabel();
TBitmap GlyphFormat();
TBitmap GlyphCopy();
TBitmap GlyphCheck();
TBitmap GlyphInfo();
TBitmap GlyphApply();
TBitmap GlyphDiscard();
// The 40 x 32 pictures of the wizard bar's commands on white (white is transparent).
TBitmap WizardCreatePicture();
TBitmap WizardAnalyzePicture();
TBitmap WizardRebalancePicture();
TBitmap WizardReclaimPicture();
TBitmap WizardPreparePicture();
TBitmap WizardApplyPicture();
TBitmap WizardExitPicture();
// A caption picture: the text (its '&' marks taken out, the accelerator underlined) in navy on
// white.
TBitmap WizardCaption(const std::string& caption);
// The product picture of the splash form, `width` x `height`.
TBitmap SplashPicture(int width, int height);

}  // namespace ui::art
