// Private: the Qt handles of the controls.
#pragma once
#include <QCursor>
#include <memory>
#include <vector>

#include "platform/forms/controls.h"

class QMenu;
class QWidget;

namespace platform::forms {
class TMenuItem;
}

namespace platform::forms::qt {

std::unique_ptr<TWidgetHandle> MakeHandle(TControl* control);
// The widget of a control with a handle (the whole window for a form); null without one.
QWidget* WidgetOf(const TControl* control);
QCursor ToQCursor(int cursor);
void FillMenu(QMenu* menu, const std::vector<TMenuItem*>& items);
// Paints a custom-painted control into a bitmap of its size, as its widget shows it.
void PaintControl(TControl* control, TBitmap& bmp, bool transparentBackground);

}  // namespace platform::forms::qt
