#include "ui/main/dlg_prefs.h"

#include "engine/kvpref.h"
#include "engine/uibridge.h"
#include "ui/main/dlg_layout.h"
#include "ui/model/cibase.h"
#include "ui/model/vengine.h"

namespace ui {

using namespace platform::forms;

namespace {

// Message catalogue ids for the FAT32 answer, passed to GetMessageText on each load.
constexpr int kTextYes = 953;
constexpr int kTextNo = 952;

// Column 0 holds the check box and column 1 the text, matching the kTextLeft limit that
// MouseToggle tests. The height of 84 has room for five lines of 16. The list is returned without
// lines, and loading or saving skips disks that have none.
TColChkList* MakeDiskList(TdlgPrefs* form, const char* name, int left) {
  auto* list = MakeControl<TColChkList>(form, form, name, left, 80, 177, 84);
  list->SetItemHeight(16);
  list->SetPos(1, TdlgPrefs::kCheckLeft);
  list->SetPos(2, TdlgPrefs::kTextLeft);
  list->SetChkCol(0);
  return list;
}

}  // namespace

// The two lists sit side by side: 16 + 177 ends at 193, the second starts at 203 and ends at 380,
// leaving the same margin of 16 on the right of the 396 wide form.
TdlgPrefs::TdlgPrefs(TComponent* owner, CI_SELECTION* selection) : TlngForm(owner), selection_(selection) {
  DialogFrame(this, "dlgPrefs", "Kelvane Preferences", 396, 215);

  ckbxIgnoreOS2EAErrs = MakeControl<TCheckBox>(this, this, "ckbxIgnoreOS2EAErrs", 16, 12, 300, 17);
  ckbxIgnoreOS2EAErrs->SetCaption("Ignore OS/2 EA Errors on FAT");
  ckbxIgnoreOS2EAErrs->TabOrder = 0;
  ckbxAllow64KClusters = MakeControl<TCheckBox>(this, this, "ckbxAllow64KClusters", 16, 34, 300, 17);
  ckbxAllow64KClusters->SetCaption("Allow 64K FAT Clusters for Windows NT");
  ckbxAllow64KClusters->TabOrder = 1;

  lblSkipBS = MakeControl<TLabel>(this, this, "lblSkipBS", 16, 62, 177, 13);
  lblSkipBS->SetCaption("Skip bad sector checks");
  cklbxSkipBS = MakeDiskList(this, "cklbxSkipBS", 16);
  cklbxSkipBS->TabOrder = 2;
  lblSkipBS->FocusControl = cklbxSkipBS;
  lblReadOnly = MakeControl<TLabel>(this, this, "lblReadOnly", 203, 62, 177, 13);
  lblReadOnly->SetCaption("Set as Read-Only for Kelvane");
  cklbxReadOnly = MakeDiskList(this, "cklbxReadOnly", 203);
  cklbxReadOnly->TabOrder = 3;
  lblReadOnly->FocusControl = cklbxReadOnly;
  cklbxSkipBS->OnDblClick = [this](TObject* s) { cklbxSkipBSDblClick(s); };
  cklbxReadOnly->OnDblClick = [this](TObject* s) { cklbxReadOnlyDblClick(s); };
  cklbxSkipBS->OnMouseDown = [this](TObject* s, TMouseButton b, unsigned sh, int x, int y) {
    cklbxSkipBSMouseDown(s, b, sh, x, y);
  };
  cklbxReadOnly->OnMouseDown = [this](TObject* s, TMouseButton b, unsigned sh, int x, int y) {
    cklbxReadOnlyMouseDown(s, b, sh, x, y);
  };
  cklbxSkipBS->OnKeyDown = [this](TObject* s, int& key, unsigned sh) { cklbxSkipBSKeyDown(s, key, sh); };
  cklbxReadOnly->OnKeyDown = [this](TObject* s, int& key, unsigned sh) { cklbxReadOnlyKeyDown(s, key, sh); };

  lblFAT32Supported = MakeControl<TLabel>(this, this, "lblFAT32Supported", 16, 170, 124, 13);
  lblFAT32Supported->SetCaption("System supports FAT32:");
  lblFAT32SupportedVal = MakeControl<TLabel>(this, this, "lblFAT32SupportedVal", 144, 170, 40, 13);
  // Placeholder until LoadFromPreferences puts the real answer here.
  lblFAT32SupportedVal->SetCaption("No");

  btnOk = MakeControl<TButton>(this, this, "btnOk", 147, 186, 75, 25);
  btnOk->SetCaption("&OK");
  btnOk->SetDefault(true);
  btnOk->TabOrder = 4;
  btnOk->OnClick = [this](TObject* s) { btnOkClick(s); };
  btnCancel = MakeControl<TButton>(this, this, "btnCancel", 230, 186, 75, 25);
  btnCancel->SetCaption("&Cancel");
  // Escape acts as a click on this button, so it leaves cancelled_ at true and nothing is saved.
  btnCancel->Cancel = true;
  btnCancel->TabOrder = 5;
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };
  btnHelp = MakeControl<TButton>(this, this, "btnHelp", 313, 186, 75, 25);
  btnHelp->SetCaption("&Help");
  btnHelp->TabOrder = 6;
  btnHelp->OnClick = [this](TObject* s) { btnHelpClick(s); };

  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnCloseQuery = [this](TObject* s, bool& canClose) { FormCloseQuery(s, canClose); };
}

// The engine is asked only when the bridge has no preferences. A null result is a normal outcome
// that callers must test; loading and saving both return early on it.
PREFERENCES* RunPreferences(const CI_SELECTION* selection) {
  if (PREFERENCES* p = kvUiBridge().Preferences(); p != nullptr) return p;
  return selection != nullptr && selection->engine != nullptr ? selection->engine->GetPreferences() : nullptr;
}

// Without a selection or an engine the count is 0, so the loops over the disks do nothing.
size_t TdlgPrefs::DiskCount() const {
  return selection_ != nullptr && selection_->engine != nullptr ? selection_->engine->GetDriveCount() : 0;
}

// The FAT32 line is set before the preferences are tested for null, so it is right even when there
// are none to load. It says yes only if the query succeeds and also reports a nonzero flag.
void TdlgPrefs::LoadFromPreferences() {
  int fat32 = 0;
  const bool supported = selection_ != nullptr && selection_->engine != nullptr &&
                         selection_->engine->IsFat32Supported(&fat32) == KV_OK && fat32 != 0;
  lblFAT32SupportedVal->SetCaption(GetMessageText(supported ? kTextYes : kTextNo));
  PREFERENCES* prefs = Preferences();
  if (prefs == nullptr) return;
  ckbxIgnoreOS2EAErrs->SetChecked(prefs->IgnoreOs2EaErrors());
  ckbxAllow64KClusters->SetChecked(prefs->Allow64KClusters());
  const size_t disks = DiskCount();
  for (size_t i = 0; i < disks; ++i) {
    const int line = static_cast<int>(i);
    const uint32_t disk = static_cast<uint32_t>(i);
    // The sense is inverted here: the preference says "check", the box says "skip", so a disk that
    // is checked for bad sectors shows an empty box. The save inverts it back. The line test
    // covers a list shorter than the drive count: with 3 drives and 2 lines, disk 2 is left alone.
    if (line < cklbxSkipBS->Items.Count()) cklbxSkipBS->SetChecked(!prefs->CheckBadSectors(disk), line);
    if (line < cklbxReadOnly->Items.Count()) cklbxReadOnly->SetChecked(prefs->IsDriveReadOnly(disk), line);
  }
}

// Reads the controls as they stand, so LoadFromPreferences must have run before the showing;
// otherwise stale boxes would overwrite the stored choices.
void TdlgPrefs::SaveToPreferences() {
  PREFERENCES* prefs = Preferences();
  if (prefs == nullptr) return;
  prefs->SetIgnoreOs2EaErrors(ckbxIgnoreOS2EAErrs->Checked());
  prefs->SetAllow64KClusters(ckbxAllow64KClusters->Checked());
  const size_t disks = DiskCount();
  for (size_t i = 0; i < disks; ++i) {
    const int line = static_cast<int>(i);
    const uint32_t disk = static_cast<uint32_t>(i);
    if (line < cklbxSkipBS->Items.Count()) prefs->SetCheckBadSectors(disk, !cklbxSkipBS->IsChecked(line));
    if (line < cklbxReadOnly->Items.Count()) prefs->SetDriveReadOnly(disk, cklbxReadOnly->IsChecked(line));
  }
  // The choices stay in force for this run even when the record cannot be written; the user
  // is told that they will not outlive it.
  const KVRET written = prefs->Write();
  if (written != KV_OK) kvUiBridge().ShowError(written, CI_ERROR_SEVERITY, 0, 0, 0);
  // Runs after a failed write too, because the setters above have already changed the settings in
  // memory.
  if (selection_ != nullptr && selection_->engine != nullptr) selection_->engine->UpdateAllowedOps();
}

void TdlgPrefs::FormCreate(TObject*) { HelpContext = kHelpContext; }

// Leaves canClose alone, so a failed save does not hold the dialog open. Setting cancelled_ back
// to true matters because the same form is shown again: without it, a later Cancel would save
// after an earlier OK.
void TdlgPrefs::FormCloseQuery(TObject*, bool&) {
  if (!cancelled_) SaveToPreferences();
  if (driveCombo_ != nullptr) driveCombo_->Repaint();
  cancelled_ = true;
}

// The flag must be cleared before the dialog closes, since the close query reads it to decide on
// saving.
void TdlgPrefs::btnOkClick(TObject*) {
  cancelled_ = false;
  SetModalResult(mrOk);
}

void TdlgPrefs::btnCancelClick(TObject*) { SetModalResult(mrCancel); }

void TdlgPrefs::btnHelpClick(TObject*) { Application->HelpContext(kHelpContext); }

// The index is tested at both ends because an empty list, or one with no current line, has nothing
// to toggle.
void TdlgPrefs::ToggleCurrent(TColChkList* list) {
  const int line = list->ItemIndex();
  if (line >= 0 && line < list->Items.Count()) list->SetChecked(!list->IsChecked(line), line);
}

// Only x is tested, against the left edge of the text: a left press at 10 toggles, one at 25 does
// not. The line comes from the list's current index, not from the mouse position.
void TdlgPrefs::MouseToggle(TColChkList* list, TMouseButton button, int x) {
  if (button == TMouseButton::mbLeft && x < kTextLeft) ToggleCurrent(list);
}

void TdlgPrefs::KeyToggle(TColChkList* list, int key) {
  if (key == VK_SPACE) ToggleCurrent(list);
}

// A double click toggles whatever column it lands in, as no position is tested here.
void TdlgPrefs::cklbxSkipBSDblClick(TObject*) { ToggleCurrent(cklbxSkipBS); }
void TdlgPrefs::cklbxReadOnlyDblClick(TObject*) { ToggleCurrent(cklbxReadOnly); }
void TdlgPrefs::cklbxSkipBSMouseDown(TObject*, TMouseButton button, unsigned, int x, int) {
  MouseToggle(cklbxSkipBS, button, x);
}
void TdlgPrefs::cklbxReadOnlyMouseDown(TObject*, TMouseButton button, unsigned, int x, int) {
  MouseToggle(cklbxReadOnly, button, x);
}
void TdlgPrefs::cklbxSkipBSKeyDown(TObject*, int& key, unsigned) { KeyToggle(cklbxSkipBS, key); }
void TdlgPrefs::cklbxReadOnlyKeyDown(TObject*, int& key, unsigned) { KeyToggle(cklbxReadOnly, key); }

}  // namespace ui
