// The main window's preferences, About and credits commands.
#include "ui/controls/valuelists.h"
#include "ui/main/diskmap.h"
#include "ui/main/dlg_about.h"
#include "ui/main/dlg_main.h"
#include "ui/main/dlg_prefs.h"

namespace ui {

using namespace platform::forms;

namespace {
TAboutBox* g_pAboutBox = nullptr;

// What the credits gesture says before it shows the hidden item.
constexpr const char* kCreditsNotice = "You found the credits: see the Convert menu.";
}  // namespace

void TdlgMain::CreatePreferencesDialog() {
  dlgPrefs_ = NewForm<TdlgPrefs>(this, &selection_);
  dlgPrefs_->SetDriveCombo(DiskMap->cbxDrives);
}

void TdlgMain::DestroyPreferencesDialog() {
  if (dlgPrefs_ == nullptr) return;
  TdlgPrefs* prefs = dlgPrefs_;
  dlgPrefs_ = nullptr;
  prefs->Free();
}

void TdlgMain::FillPreferencesLists() {
  if (dlgPrefs_ == nullptr) return;
  dlgPrefs_->cklbxSkipBS->Items.Clear();
  dlgPrefs_->cklbxReadOnly->Items.Clear();
  for (int i = 0; i < DiskMap->cbxDrives->Items.Count(); ++i) {
    const std::string line = "|" + DiskMap->cbxDrives->Items.Get(i);
    dlgPrefs_->cklbxSkipBS->Add(line, i);
    dlgPrefs_->cklbxReadOnly->Add(line, i);
  }
}

void TdlgMain::mnuModifyPrefsClick(TObject*) {
  if (dlgPrefs_ == nullptr) return;
  Busy busy(*this);
  dlgPrefs_->LoadFromPreferences();
  if (dlgPrefs_->ShowModal() != mrOk) return;
  RefreshMap();
  DiskMap->cbxDrives->Invalidate();
}

void TdlgMain::mnuAboutClick(TObject*) {
  Busy busy(*this);
  g_pAboutBox = NewForm<TAboutBox>(this);
  g_pAboutBox->ShowModal();
  TAboutBox* box = g_pAboutBox;
  g_pAboutBox = nullptr;
  box->Free();
}

// Shift and Ctrl held on the strip above the map show the credits item of the Convert menu.
void TdlgMain::pnlDiskMapStripMouseDown(TObject*, TMouseButton, unsigned shift, int, int) {
  if ((shift & (ssShift | ssCtrl)) != (ssShift | ssCtrl)) return;
  Application->MessageBox(kCreditsNotice, Caption(), MB_OK | MB_ICONEXCLAMATION);
  mnuCredits->SetVisible(true);
}

void TdlgMain::mnuCreditsClick(TObject*) {
  Busy busy(*this);
  auto* credits = NewForm<TdlgCredits>(Application);
  credits->ShowModal();
  credits->Free();
}

}  // namespace ui
