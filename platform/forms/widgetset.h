// The seam between the form layer and the toolkit.
//
// The form classes keep every property themselves and tell their handle what changed; the
// handle (one per control, made by the widget set) mirrors the control onto a toolkit widget
// and feeds user input back through the control's Do... entry points.  The only widget set
// is the Qt one (qt/), which the program's start hands to the application object
// (program_start.h); tests may install another.  The form classes never include qt/.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/forms/types.h"

namespace platform::forms {

class TBitmap;
class TControl;
class TForm;
class TMenuItem;
class TPopupMenu;
class TTimer;
struct TMessageBoxRequest;

// What changed on a control.
enum class TAspect { All, Bounds, Visible, Enabled, Text, Color, Font, Items, ItemIndex, Checked,
                     Value, Style, Menu, Hint, Cursor, Focus, Capture, ZOrder, Selection };

class TWidgetHandle {
 public:
  virtual ~TWidgetHandle() = default;
  virtual void Update(TAspect aspect) = 0;
  virtual void Invalidate() = 0;
  // Paints what is invalid now, without waiting for the event loop.
  virtual void PaintNow() = 0;
  virtual void SetFocus() = 0;
  virtual bool Focused() const = 0;
};

class TWidgetSet {
 public:
  virtual ~TWidgetSet() = default;
  virtual std::unique_ptr<TWidgetHandle> CreateHandle(TControl* control) = 0;
  // Waits for at least one event and handles every pending one.
  virtual void HandleMessage() = 0;
  // Handles every pending event without waiting.
  virtual void ProcessMessages() = 0;
  // Runs `call` after the pending events, from the event loop.
  virtual void PostCall(std::function<void()> call) = 0;
  virtual void StartTimer(TTimer* timer) = 0;
  virtual void StopTimer(TTimer* timer) = 0;
  virtual void PopupMenu(TPopupMenu* menu, int screenX, int screenY) = 0;
  virtual int ShowMessageBox(const TMessageBoxRequest& request) = 0;
  // Paints a control (with its children) into a bitmap of its size.
  virtual void Render(TControl* control, TBitmap& out) = 0;
  // The screen's cursor over every window (crDefault: each control's own).
  virtual void SetScreenCursor(int cursor) = 0;
  // The system's default beep.
  virtual void Beep() {}
};

// Makes a toolkit's widget set from the program's arguments, which the toolkit may take its
// own options out of (the table must live as long as the program).
using TWidgetSetMaker = std::unique_ptr<TWidgetSet> (*)(int argc, char** argv);

// The widget set in use; the Qt one unless a test installed another.
TWidgetSet* WidgetSet();
void SetWidgetSet(TWidgetSet* set);

}  // namespace platform::forms
