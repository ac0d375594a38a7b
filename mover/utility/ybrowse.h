// The shell's folder browser: a modal dialog with the machine's drives and their folders.
#pragma once
#include <string>

#include "platform/forms/controls.h"

namespace utility {

// Shows the browser with `title` above the tree and `current` selected when it names an
// existing folder; true with the chosen folder's path when the user pressed OK on a folder.
bool DisplayBrowseForFolder(platform::forms::TWinControl* owner, const std::string& title,
                            const std::string& current, std::string& chosen);

}  // namespace utility
