#include "mover/utility/yole.h"

#include "platform/com/com.h"
#include "platform/forms/widgetset.h"

namespace utility {

namespace {

// Called from the thread that queued a call: the event loop drains the queue soon.
void DrainFromTheEventLoop(void*) {
  if (platform::forms::TWidgetSet* set = platform::forms::WidgetSet()) {
    set->PostCall([] { com::CoDrainCallQueue(); });
  }
}

}  // namespace

bool YOleInitialize() {
  if (com::FAILED(com::CoInitialize(nullptr))) return false;
  if (com::FAILED(com::CoInstallDispatcherHook(DrainFromTheEventLoop, nullptr))) {
    com::CoUninitialize();
    return false;
  }
  return true;
}

void YOleUninitialize() {
  com::CoInstallDispatcherHook(nullptr, nullptr);
  com::CoUninitialize();
}

}  // namespace utility
