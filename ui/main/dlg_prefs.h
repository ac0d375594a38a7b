// The Preferences dialog: the two FAT options, the disks whose bad sectors are not tested and
// the disks treated as read-only, and whether the running Windows reads FAT32.
//
// The main window builds it once, fills both disk lists (one line per disk, "|" + the drive
// combo's text, the disk index as the value) and, before every showing, calls
// LoadFromPreferences.  A close after OK writes the controls back (SaveToPreferences: the
// record is written, a failed write is shown, and every partition's allowed operations are
// recomputed); Cancel, Escape and the close box leave the preferences as they were.  The
// preferences object belongs to the engine, never to the dialog.
#pragma once
#include "engine/kvcodes.h"
#include "platform/forms/all.h"
#include "ui/controls/lngform.h"
#include "ui/controls/valuelists.h"

class PREFERENCES;
struct CI_SELECTION;

namespace ui {

namespace pf = platform::forms;

// The preferences of the run: the installed UI bridge's, else the engine's of `selection`;
// null before the engine has started.
PREFERENCES* RunPreferences(const CI_SELECTION* selection);

class TdlgPrefs : public TlngForm {
  KV_FORMS_CLASS(TdlgPrefs, TlngForm)
 public:
  static constexpr int kHelpContext = 46;
  // The two columns of both lists: the check box, then the disk's text.  A mouse-down in the
  // check box column (left of the text) toggles the current line.
  static constexpr int kCheckLeft = 2;
  static constexpr int kTextLeft = 25;

  TdlgPrefs(pf::TComponent* owner, CI_SELECTION* selection);

  // 0: the dialog has no command to build.
  KVRET GetErrorCode() const { return KV_OK; }

  void LoadFromPreferences();
  void SaveToPreferences();
  // The main window's drive combo, repainted at every close (its read-only icons); may be null.
  void SetDriveCombo(pf::TControl* combo) { driveCombo_ = combo; }
  bool Cancelled() const { return cancelled_; }

  pf::TCheckBox* ckbxIgnoreOS2EAErrs;
  pf::TCheckBox* ckbxAllow64KClusters;
  pf::TLabel* lblSkipBS;
  TColChkList* cklbxSkipBS;
  pf::TLabel* lblReadOnly;
  TColChkList* cklbxReadOnly;
  pf::TLabel* lblFAT32Supported;
  pf::TLabel* lblFAT32SupportedVal;
  pf::TButton* btnOk;
  pf::TButton* btnCancel;
  pf::TButton* btnHelp;

  void FormCreate(pf::TObject* sender);
  void FormCloseQuery(pf::TObject* sender, bool& canClose);
  void btnOkClick(pf::TObject* sender);
  void btnCancelClick(pf::TObject* sender);
  void btnHelpClick(pf::TObject* sender);
  void cklbxSkipBSDblClick(pf::TObject* sender);
  void cklbxReadOnlyDblClick(pf::TObject* sender);
  void cklbxSkipBSMouseDown(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void cklbxReadOnlyMouseDown(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void cklbxSkipBSKeyDown(pf::TObject* sender, int& key, unsigned shift);
  void cklbxReadOnlyKeyDown(pf::TObject* sender, int& key, unsigned shift);

 private:
  PREFERENCES* Preferences() const { return RunPreferences(selection_); }
  size_t DiskCount() const;
  static void ToggleCurrent(TColChkList* list);
  static void MouseToggle(TColChkList* list, pf::TMouseButton button, int x);
  static void KeyToggle(TColChkList* list, int key);

  CI_SELECTION* selection_;
  pf::TControl* driveCombo_ = nullptr;
  bool cancelled_ = true;
};

}  // namespace ui
