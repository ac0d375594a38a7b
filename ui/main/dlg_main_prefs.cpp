// The main window's preferences and About commands.  The preferences dialog and the About box
// are built in their own files; a build without them keeps both items disabled.
#include "ui/main/dlg_main.h"

#if __has_include("ui/main/dlg_prefs.h")
#include "ui/controls/valuelists.h"
#include "ui/main/diskmap.h"
#include "ui/main/dlg_prefs.h"
#define KV_MAIN_HAS_PREFS 1
#else
#define KV_MAIN_HAS_PREFS 0
#endif
#if __has_include("ui/main/dlg_about.h")
#include "ui/main/dlg_about.h"
#define KV_MAIN_HAS_ABOUT 1
#else
#define KV_MAIN_HAS_ABOUT 0
#endif

namespace ui {

using namespace platform::forms;

bool TdlgMain::PreferencesWired() { return KV_MAIN_HAS_PREFS != 0; }
bool TdlgMain::AboutWired() { return KV_MAIN_HAS_ABOUT != 0; }

#if KV_MAIN_HAS_PREFS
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
#else
void TdlgMain::CreatePreferencesDialog() {}
void TdlgMain::DestroyPreferencesDialog() {}
void TdlgMain::FillPreferencesLists() {}
void TdlgMain::mnuModifyPrefsClick(TObject*) {}
#endif

#if KV_MAIN_HAS_ABOUT
namespace {
TAboutBox* g_pAboutBox = nullptr;
}

void TdlgMain::mnuAboutClick(TObject*) {
  Busy busy(*this);
  g_pAboutBox = NewForm<TAboutBox>(this);
  g_pAboutBox->ShowModal();
  TAboutBox* box = g_pAboutBox;
  g_pAboutBox = nullptr;
  box->Free();
}
#else
void TdlgMain::mnuAboutClick(TObject*) {}
#endif

}  // namespace ui
