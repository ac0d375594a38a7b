// The splash form: shown while the main window is being built, destroyed when the main window
// is first shown.  Its picture is the product picture (ui/main/dlg_main_art.h).
#pragma once
#include "platform/forms/all.h"
#include "ui/controls/lngform.h"

namespace ui {

namespace pf = platform::forms;

class TdlgSplash : public TlngForm {
  KV_FORMS_CLASS(TdlgSplash, TlngForm)
 public:
  static constexpr int kClientWidth = 522, kClientHeight = 335;
  static constexpr int kPictureHeight = 318, kNoticeHeight = 20;

  explicit TdlgSplash(pf::TComponent* owner);
  ~TdlgSplash() override;

  pf::TImage* imgSplash;
  pf::TImage* imgSplash2;
  pf::TPanel* pnlNotice;

  void FormCreate(pf::TObject* sender);
};

// The splash form while it exists; null before it is made and after it is gone.
extern TdlgSplash* g_pSplash;

}  // namespace ui
