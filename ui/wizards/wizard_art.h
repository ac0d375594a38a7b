// The wizards' pictures, drawn by code: the paper texture behind the frame and its pages, and
// the side picture of the create wizard.
#pragma once
#include "platform/forms/graphics.h"

namespace ui::art {

// The side picture's size: the frame's picture box.
inline constexpr int kWizardPictureWidth = 136, kWizardPictureHeight = 265;

// A tile of the light texture the frame and its pages are filled with.
platform::forms::TBitmap WizardTexture();
// The create wizard's side picture: a disk on which a new partition is being laid out.
platform::forms::TBitmap CreateWizardPicture();

}  // namespace ui::art
