// Window services for windows that float beside a form (the docking toolbars): notices of a
// form's window being shown, hidden, minimised or restored; activating and raising a form's
// window; a watch on every mouse press inside a form's window before its control gets it; the
// keyboard held by one control; the cancel-mode notice; and drop-down menus that swallow the
// press that closes them on their button.
#pragma once
#include <functional>

#include "platform/forms/types.h"

namespace platform::forms {

class TControl;
class TForm;
class TPopupMenu;

// ---- form window notices ----
// Listeners hear of every form whose window was shown, hidden, minimised or restored (the
// toolkit reports minimising and restoring; TForm::SetVisible reports showing and hiding).
int AddFormWindowListener(std::function<void(TForm* form)> listener);  // returns an id
void RemoveFormWindowListener(int id);
void NotifyFormWindowChanged(TForm* form);
// Whether a shown form's window is minimised (its WindowState, kept up by the toolkit).
bool FormWindowMinimized(const TForm* form);

// ---- activation ----
// Makes the form's window the active one.
void ActivateFormWindow(TForm* form);
// Puts the form's window above the others without activating it.
void RaiseFormWindow(TForm* form);
// Presses of the mouse inside `form`'s window (on any of its controls) do not activate it;
// `watch` hears of each press before the control under the mouse gets it.  An empty watch
// ends this.
void SetMouseActivateWatch(TForm* form, std::function<void()> watch);

// ---- keyboard ----
// While set, every key goes to `control` (a windowed control), wherever the focus is.
void SetKeyboardCapture(TControl* control, bool capture);

// ---- cancel mode ----
// Tells the control that holds the mouse (by capture, or by a left press not yet released)
// that its press or drag ends (TControl::CancelMode) and frees the mouse: sent when a modal
// form or a message box opens, when the application goes inactive and when another control
// takes the capture.
void SendCancelMode();

// ---- drop-down menus ----
// Shows `menu` with its top-left corner at (x, y), or its top-right corner there with
// `rightAligned`, and returns after the choice.  A mouse press that closes the menu inside
// `swallow` (screen coordinates: the button that opened it) goes nowhere else; any other
// press that closes it reaches the window under the mouse as usual.
void TrackDropdownMenu(TPopupMenu* menu, int x, int y, bool rightAligned, const TRect& swallow);

}  // namespace platform::forms
