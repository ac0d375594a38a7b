// The component runtime on the program's GUI thread: its apartment, with the calls that
// workers queue for it run from the form layer's event loop (modal loops included).
#pragma once

namespace utility {

// Enters the calling thread's apartment and installs the dispatcher hook; false when the
// apartment cannot be entered (nothing is left installed then).
bool YOleInitialize();
// Removes the hook and leaves the apartment.
void YOleUninitialize();

}  // namespace utility
