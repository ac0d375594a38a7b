// The IBM Boot Manager configuration forms: the boot menu with its names and default entry,
// the startup delay and the advanced-menu option (TfBmMain), the partitions that may be added
// (TfBmAddPt) and an entry's name (TfBmProp).
//
// The menu lives in the lists until "Save/Exit", which writes the whole of it at once through
// the engine's Boot Manager API: all or nothing, the sectors it writes are read first and put
// back when a step fails.  Adding and deleting change the partition records' boot-menu flags
// and capability bits in memory, so the main window's commands follow; Cancel (and a save that
// wrote nothing) puts them back as they were at opening.
//
//   auto* dlg = NewForm<TfBmMain>(owner, &selection);
//   if (dlg->GetErrorCode() != 0) report it and do not show the form;
//   else dlg->ShowModal();
//   dlg->Free();   // then the main window refreshes its map, whatever the result
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "platform/forms/all.h"
#include "ui/controls/columnlist.h"
#include "ui/controls/lngform.h"
#include "ui/main/dlg_command.h"
#include "ui/model/cibase.h"

namespace ui {

// One line of a menu list: the menu name, whether it is the default entry, and the partition
// record it names (the engine's, not owned).  The lists own their lines' items.
class MENU_ITEM : public platform::forms::TObject {
 public:
  MENU_ITEM(const std::string& name, KVPARTITION* partition) : name(name), partition(partition) {}
  // A copy of the other item's name and partition; the default flag is the caller's to set.
  explicit MENU_ITEM(const MENU_ITEM* other) : name(other->name), partition(other->partition) {}
  ~MENU_ITEM() override = default;

  std::string name;
  int defaultFlag = 0;   // 1: the default entry
  KVPARTITION* partition;
};

class TfBmAddPt;
class TfBmProp;
// The Add and Properties forms while they exist; TfBmMain's destruction deletes any still open.
extern TfBmAddPt* g_pBmAddPt;
extern TfBmProp* g_pBmProp;

class TfBmMain : public TlngForm, public CommandDialogError {
  KV_FORMS_CLASS(TfBmMain, TlngForm)
 public:
  static constexpr int kHelpContext = 109;

  TfBmMain(platform::forms::TComponent* owner, CI_SELECTION* selection);
  ~TfBmMain() override;
  // Deletes the Add and Properties forms still open and the lists' items.
  void BeforeDestruction() override;

  // GetErrorCode(): 729 without a Boot Manager, 3 out of memory.
  // The item of line `index` of a menu list; null outside it.
  static MENU_ITEM* Item(const TColumnList* list, int index);

  platform::forms::THeaderControl* hdrctrlMenuHeader;
  TColumnList* clstMenu;
  TColumnList* clstOriginalMenu;   // never shown: the menu as it was on disk
  platform::forms::TRadioButton* rbtnNone;
  platform::forms::TRadioButton* rbtnIndefinite;
  platform::forms::TRadioButton* rbtnTimed;
  platform::forms::TEdit* ebxDelaySec;
  platform::forms::TLabel* lblSeconds;
  platform::forms::TCheckBox* chkAdvanced;
  platform::forms::TButton* btnAdd;
  platform::forms::TButton* btnDelete;
  platform::forms::TButton* btnProp;
  platform::forms::TButton* btnDefault;
  platform::forms::TButton* btnSaveExit;
  platform::forms::TButton* btnCancel;
  platform::forms::TButton* btnHelp;

  void btnSaveExitClick(platform::forms::TObject* sender);
  void btnCancelClick(platform::forms::TObject* sender);
  void btnAddClick(platform::forms::TObject* sender);
  void btnDeleteClick(platform::forms::TObject* sender);
  void btnDefaultClick(platform::forms::TObject* sender);
  void btnPropClick(platform::forms::TObject* sender);
  void rbtnNoneClick(platform::forms::TObject* sender);
  void rbtnIndefiniteClick(platform::forms::TObject* sender);
  void rbtnTimedClick(platform::forms::TObject* sender);
  void hdrctrlMenuHeaderSectionResize(platform::forms::THeaderControl* header,
                                      platform::forms::THeaderSection& section);
  void btnHelpClick(platform::forms::TObject* sender);

 private:
  // What Add, Delete and a save change in a partition record.
  struct RecordState {
    KVPARTITION* record;
    char bootMenuName[KV_BOOT_NAME_SIZE];
    uint8_t bootMenuFlag;
    uint32_t bootMenuFlags;
  };

  void LoadMenu();
  void LoadPreferences();
  BOOTMAN_PREFS PreferencesFromControls() const;
  void EnableDelay(bool enabled);
  // A disk the save would write is read-only in the preferences.
  bool WritesReadOnlyDisk() const;
  // Writes the whole menu; the catalogue number of the step that failed, 0 when all went.
  int WriteMenu(const BOOTMAN_PREFS& prefs);
  void ShowSaveFailure(int textId, bool restored);
  void RestoreRecords();
  void FormClose(platform::forms::TObject* sender, platform::forms::TCloseAction& action);

  std::vector<RecordState> records_;   // every record as it was at opening
  bool written_ = false;               // the save went to the disk (or put it back itself)
};

// The partitions that may go on the menu; OK closes with the chosen line.
class TfBmAddPt : public TlngForm {
  KV_FORMS_CLASS(TfBmAddPt, TlngForm)
 public:
  static constexpr int kHelpContext = 207;

  explicit TfBmAddPt(platform::forms::TComponent* owner);
  ~TfBmAddPt() override;
  void BeforeDestruction() override;

  // The chosen candidate; null without one.
  MENU_ITEM* Selected() const;

  platform::forms::THeaderControl* hdrctrlAddOS;
  TColumnList* clstAddPt;
  platform::forms::TButton* btnOk;
  platform::forms::TButton* btnCancel;
  platform::forms::TButton* btnHelp;

  void FormActivate(platform::forms::TObject* sender);
  void btnOkClick(platform::forms::TObject* sender);
  void btnCancelClick(platform::forms::TObject* sender);
  void hdrctrlAddOSSectionResize(platform::forms::THeaderControl* header,
                                 platform::forms::THeaderSection& section);
  void btnHelpClick(platform::forms::TObject* sender);

 private:
  void ClearList();
};

// The name of one menu entry; OK stores the typed name in the item handed over.
class TfBmProp : public TlngForm {
  KV_FORMS_CLASS(TfBmProp, TlngForm)
 public:
  static constexpr int kHelpContext = 208;
  static constexpr int kNameLength = 8;

  TfBmProp(platform::forms::TComponent* owner, MENU_ITEM* item);
  ~TfBmProp() override;

  platform::forms::TPageControl* pgcProp;
  platform::forms::TTabSheet* tbsGeneral;
  platform::forms::TLabel* lblOldName;
  platform::forms::TEdit* ebxName;
  platform::forms::TLabel* lblVolName;
  platform::forms::TLabel* lblPartType;
  platform::forms::TLabel* lblPrimaryYN;
  platform::forms::TButton* btnOK;
  platform::forms::TButton* btnCancel;
  platform::forms::TButton* btnHelp;

  void FormActivate(platform::forms::TObject* sender);
  void btnOKClick(platform::forms::TObject* sender);
  void btnCancelClick(platform::forms::TObject* sender);
  void ebxNameExit(platform::forms::TObject* sender);
  void btnHelpClick(platform::forms::TObject* sender);

 private:
  MENU_ITEM* item_;
};

}  // namespace ui
