// The splash form shown while the main window is built (placeholder).
#pragma once
#include "platform/forms/all.h"
#include "ui/controls/lngform.h"

namespace ui {

namespace pf = platform::forms;

class TdlgSplash : public TlngForm {
  KV_FORMS_CLASS(TdlgSplash, TlngForm)
 public:
  explicit TdlgSplash(pf::TComponent* owner);
  ~TdlgSplash() override;
};

extern TdlgSplash* g_pSplash;

}  // namespace ui
