#include "ui/main/dlg_splash.h"

namespace ui {

TdlgSplash* g_pSplash = nullptr;

TdlgSplash::TdlgSplash(pf::TComponent* owner) : TlngForm(owner) {
  SetName("dlgSplash");
  SetBorderStyle(pf::TFormBorderStyle::bsNone);
  SetClientSize(522, 335);
  Position = pf::TPosition::poScreenCenter;
}

TdlgSplash::~TdlgSplash() {
  if (g_pSplash == this) g_pSplash = nullptr;
}

}  // namespace ui
