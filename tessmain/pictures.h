// The mapper's own pictures, drawn by code: the small pictures of its lists (a check box
// checked and unchecked, a file, a registry value; 16 x 16 on white, white being their
// transparent colour) and the wizard's side picture.
#pragma once
#include "platform/forms/graphics.h"

namespace tessmain::art {

inline constexpr int kSmallPictureSize = 16;

platform::forms::TBitmap CheckPicture(bool checked);
platform::forms::TBitmap FilePicture();
platform::forms::TBitmap RegistryPicture();
// The side picture of the wizard (136 x 265): a drive whose letter moves on to the next one.
platform::forms::TBitmap WizardPicture();

}  // namespace tessmain::art
