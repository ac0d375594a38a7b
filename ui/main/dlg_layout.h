// Small helpers the dialogs of the main program share.
#pragma once
#include <cstdint>
#include <string>

#include "platform/forms/controls.h"
#include "platform/forms/forms.h"
#include "platform/forms/stdctrls.h"
#include "ui/controls/placement.h"

namespace ui {

// The frame of a dialog: its name and caption, a dialog border with the system menu only,
// centred on the screen, and its client size.
void DialogFrame(platform::forms::TForm* form, const char* name, const char* caption, int width, int height);

// The text `edit` would hold after `key` is typed: the selection replaced by it, or the key
// inserted at the caret.
std::string ProspectiveText(const platform::forms::TCustomEdit& edit, char key);

// Milliseconds of a steady clock.
int64_t MonotonicMs();
// Whether the event loop is due again (at most once per `intervalMs`); records the time.
bool PumpDue(int64_t& lastPumpMs, int intervalMs);

}  // namespace ui
