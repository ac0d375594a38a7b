// Runs a dialog modally and acts on it from the event loop once it is shown, as a user would:
// the act is posted, so that handlers that let pending messages run (and hide the dialog)
// return into the modal loop as a click does.
#pragma once
#include <functional>

#include "platform/forms/all.h"
#include "platform/forms/widgetset.h"

namespace kvtest {

// The modal result.  The act runs once, at the first activation (the toolkit may report more).
inline int RunModal(platform::forms::TForm* dlg, const std::function<void()>& act) {
  bool posted = false;
  dlg->OnActivate = [&](platform::forms::TObject*) {
    if (posted) return;
    posted = true;
    platform::forms::WidgetSet()->PostCall(act);
  };
  const int result = dlg->ShowModal();
  dlg->OnActivate = nullptr;
  return result;
}

}  // namespace kvtest
