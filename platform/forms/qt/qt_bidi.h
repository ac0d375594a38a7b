// Private: right-to-left presentation of the toolkit's widgets (bidi.h).
#pragma once

class QMenuBar;
class QWidget;

namespace platform::forms {
class TControl;
class TMainMenu;
}  // namespace platform::forms

namespace platform::forms::qt {

// Lays a control's widget out right to left, and aligns its text, as its window styles say.
void ApplyBidi(QWidget* widget, TControl* control);
// The main menu runs from right to left when its first item carries MFT_RIGHTORDER.
void ApplyMenuBarBidi(QMenuBar* bar, const TMainMenu* menu);

}  // namespace platform::forms::qt
