// The Qt binding of the form layer: the only place that knows Qt widgets.
#pragma once
#include <memory>

#include "platform/forms/widgetset.h"

namespace platform::forms::qt {

// Starts Qt (a QApplication, the "Windows" style, the fixed colour scheme) and returns the
// widget set over it.
std::unique_ptr<TWidgetSet> CreateQtWidgetSet(int argc, char** argv);

}  // namespace platform::forms::qt
