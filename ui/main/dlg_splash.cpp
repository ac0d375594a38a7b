/*
 * Builds the splash form in code: two images of one product picture with a one-line notice panel
 * at the bottom. The constructor lays everything out and hooks OnCreate, whose handler hides the
 * second image, so the first is the one left showing. The destructor clears the global pointer
 * that kelvmain.cpp sets.
 */
#include "ui/main/dlg_splash.h"

#include "ui/main/dlg_main_art.h"

namespace ui {

using namespace platform::forms;

TdlgSplash* g_pSplash = nullptr;

TdlgSplash::TdlgSplash(TComponent* owner) : TlngForm(owner) {
  SetName("dlgSplash");
  SetBorderStyle(TFormBorderStyle::bsNone);
  BorderIcons = 0;
  Position = TPosition::poScreenCenter;
  SetColor(clBtnFace);
  SetClientSize(kClientWidth, kClientHeight);
  const TBitmap picture = art::SplashPicture(kClientWidth, kPictureHeight);
  const auto image = [this, &picture](const char* name) {
    auto* i = new TImage(this);
    i->SetName(name);
    i->SetParent(this);
    i->SetBounds(0, 0, kClientWidth, kPictureHeight);
    i->SetAlign(TAlign::alTop);
    i->AutoSize = true;
    i->Picture = picture;
    return i;
  };
  imgSplash = image("imgSplash");
  imgSplash2 = image("imgSplash2");
  pnlNotice = new TPanel(this);
  pnlNotice->SetName("pnlNotice");
  pnlNotice->SetParent(this);
  // The bounds start at 335 - 20 = 315, 3 pixels above the end of the 318-high picture.
  pnlNotice->SetBounds(0, kClientHeight - kNoticeHeight, kClientWidth, kNoticeHeight);
  pnlNotice->SetAlign(TAlign::alBottom);
  pnlNotice->SetBevelOuter(TBevelCut::bvNone);
  pnlNotice->SetBorderStyle(TBorderStyle::bsSingle);
  pnlNotice->Ctl3D = false;
  pnlNotice->SetColor(clWhite);
  pnlNotice->SetAlignment(TAlignment::taCenter);
  pnlNotice->SetCaption("We recommend closing all other applications while running Kelvane.");
  OnCreate = [this](TObject* s) { FormCreate(s); };
}

TdlgSplash::~TdlgSplash() {
  // Compared first, so that destroying another splash would leave a pointer to the current one
  // alone.
  if (g_pSplash == this) g_pSplash = nullptr;
}

void TdlgSplash::FormCreate(TObject*) { imgSplash2->Hide(); }

}  // namespace ui
