// The main window of the partition manager.  Its creation builds the program in a fixed
// order: the disk model root (which starts the engine over the machine's disks), the
// preferences, the UI bridge, the scan of the disks, the presentation object, the selection
// and the preferences dialog; then the drive lists and the disk map.  Its menus, pop-up menu,
// toolbar and wizard bar call one handler per command; a closing window asks about pending
// operations and about a restart.
//
// Each command is one row (MainCommandRow below; the rows: dlg_main_commands.cpp): its items,
// handler and enable rule.  Which commands a selected block allows is a plain function of the
// rows (SelectionCommandStates).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/kvcodes.h"
#include "platform/forms/all.h"
#include "ui/controls/lngform.h"
#include "ui/controls/partpanel.h"
#include "ui/main/dlg_command.h"
#include "ui/main/tools.h"
#include "ui/model/cibase.h"

class PREFERENCES;
class UIBRIDGE;
class CI_DELETE;

namespace model {
class QJ_GUI;
class VEngine;
}  // namespace model

namespace ui {

class InstalledMainBridge;
class TDiskMapView;
class TDock97;
class TToolbar97;
class TToolbarButton97;
class TWizardButtonBase;
class TdlgPrefs;

// The engine's command line (module path and switches), set by main() before the main window
// is created.
void SetEngineCommandLine(std::string commandLine);
const std::string& EngineCommandLine();

// Every command of the main window's menus, pop-up menu, toolbar and wizard bar.
enum class MainCommand : uint8_t {
  kMoveResize, kCreate, kDelete, kLabel, kFormat, kCopy, kCheck, kInfo, kScanDisk,
  kCvtToFAT32, kCvtToHPFS, kCvtToNTFS, kCvtToFAT,
  kChgDriveLetter, kBadSectRetest, kHidePart, kUnhidePart, kResizeRoot, kSetActive, kClustAnalyzer,
  kApplyChanges, kDiscardChanges, kModifyPrefs, kExit,
  kTesselor, kShiftwell, kStarlume, kIBMBMConf, kRescue,
  kWizCreate, kWizRebalance, kWizPrepare, kWizAnalyze, kWizReclaim,
  kContents, kIndex, kAbout,
  kCount
};
inline constexpr size_t kMainCommandCount = static_cast<size_t>(MainCommand::kCount);

// The partition commands a selected block allows, by its capability flags, in the order the
// window writes them (the hide and unhide pair is HideItemFor's).
std::vector<std::pair<MainCommand, bool>> SelectionCommandStates(const TPartPanel& block);

// The one hide/unhide item of each menu: hide, unhide, or a disabled hide.
struct HideItem {
  MainCommand command;
  int mainCaption, popupCaption;  // catalogue numbers
  bool enabled;
};
HideItem HideItemFor(const TPartPanel& block);

// The wait cursor while it lives: the screen's and the main window's.
class HourGlass {
 public:
  HourGlass();
  ~HourGlass();
  HourGlass(const HourGlass&) = delete;
  HourGlass& operator=(const HourGlass&) = delete;
};

class TdlgMain : public TlngForm {
  KV_FORMS_CLASS(TdlgMain, TlngForm)
 public:
  // The window cannot be made smaller (the frame included).
  static constexpr int kMinTrackWidth = 636, kMinTrackHeight = 450;
  static constexpr int kClientWidth = 632, kClientHeight = 442;
  static constexpr const char* kWindowClassName = "KVKelvane";
  static constexpr int kHelpContext = 1;

  explicit TdlgMain(pf::TComponent* owner);
  ~TdlgMain() override;

  // Ends the process after a failed start (exit code 1).  Tests replace it; when the
  // replacement returns, the creation stops where it failed.
  static std::function<void(int code)>& ExitHook();
  // Whether FormCreate ran to its end.
  bool Started() const { return started_; }

  // ---- controls ----
  pf::TMainMenu* MainMenu1 = nullptr;
  pf::TPopupMenu* popPartition = nullptr;
  pf::TMenuItem *mnuGeneral = nullptr, *mnuOperations = nullptr, *mnuTools = nullptr, *mnuWizards = nullptr,
                *mnuHelp = nullptr;
  pf::TMenuItem *mnuConvert = nullptr, *mnuAdvanced = nullptr, *popConvert = nullptr, *popAdvanced = nullptr;
  pf::TMenuItem *mnuCredits = nullptr, *mnuRescueGeneral = nullptr, *mnuLanguage = nullptr;
  pf::TPanel* pnlTopStrip = nullptr;
  TDock97* dckTop = nullptr;
  TDock97* dckBottom = nullptr;
  TToolbar97* tlbrMain = nullptr;
  pf::TPanel* pnlMain = nullptr;
  pf::TPanel* pnlMiddle = nullptr;
  pf::TPanel* pnlWizardBar = nullptr;
  pf::TStatusBar* StatusBar1 = nullptr;
  pf::TTimer* tmrInitMsg = nullptr;
  TDiskMapView* DiskMap = nullptr;

  // The items of a command: main menu, pop-up twin, toolbar button, wizard picture and text
  // buttons (null where the command has none).
  pf::TMenuItem* MenuItem(MainCommand c) const { return menuItems_[Index(c)]; }
  pf::TMenuItem* PopupItem(MainCommand c) const { return popupItems_[Index(c)]; }
  TToolbarButton97* ToolButton(MainCommand c) const { return toolButtons_[Index(c)]; }
  TWizardButtonBase* WizardPicture(MainCommand c) const { return wizardPictures_[Index(c)]; }
  TWizardButtonBase* WizardText(MainCommand c) const { return wizardTexts_[Index(c)]; }
  // The hide/unhide item of the main menu and of the pop-up.
  pf::TMenuItem* HideMenuItem() const { return MenuItem(MainCommand::kHidePart); }
  pf::TMenuItem* HidePopupItem() const { return PopupItem(MainCommand::kHidePart); }

  // ---- the program's objects ----
  model::VEngine* Engine() const { return engine_.get(); }
  CI_SELECTION* Selection() { return &selection_; }
  PREFERENCES* Preferences() const { return preferences_; }
  InstalledMainBridge* MainBridge() const { return bridge_.get(); }
  TdlgPrefs* PreferencesDialog() const { return dlgPrefs_; }

  // Applies every pending operation under the progress dialog; true when it ended with OK.
  // Map, list, count and selection follow the rebuilt model afterwards.
  bool ApplyPending();
  // Rebuilds map, list, Partitions menu and pending count from the disk model.
  void RefreshMap();
  // Enables the partition commands for the selected block.
  void UpdateCommands(TPartPanel* block);
  // Enables the Tools menu's items by whether their programs exist.
  void EnableTools();
  // Shows or hides Apply and Discard by the pending operations.
  void UpdatePendingCommands(bool pending);

  // The dialog pattern: hourglass, build the dialog for the selection, show its construction
  // error (991 when it could not be built) or show it modally; OK refreshes the map.
  // `extra` follows the selection among the dialog's constructor arguments.
  template <class D, class... A>
  void RunDialog(bool hourglass = true, A&&... extra) {
    ShowDialog<D>(hourglass, DialogRefresh::kOnOk, {}, std::forward<A>(extra)...);
  }

  // ---- event handlers ----
  void FormCreate(pf::TObject* sender);
  void FormShow(pf::TObject* sender);
  void FormCloseQuery(pf::TObject* sender, bool& canClose);
  void FormDestroy(pf::TObject* sender);
  void FormResize(pf::TObject* sender);
  void tmrInitMsgTimer(pf::TObject* sender);
  void AppHint(pf::TObject* sender);

  void mnuMoveResizeClick(pf::TObject* sender);
  void mnuCreateClick(pf::TObject* sender);
  void mnuDeleteClick(pf::TObject* sender);
  void mnuLabelClick(pf::TObject* sender);
  void mnuFormatClick(pf::TObject* sender);
  void mnuCopyClick(pf::TObject* sender);
  void mnuCheckClick(pf::TObject* sender);
  void mnuInfoClick(pf::TObject* sender);
  void mnuScanDiskClick(pf::TObject* sender);
  void mnuCvtToFAT32Click(pf::TObject* sender);
  void mnuCvtToHPFSClick(pf::TObject* sender);
  void mnuCvtToNTFSClick(pf::TObject* sender);
  void mnuCvtToFATClick(pf::TObject* sender);
  void mnuBadSectRetestClick(pf::TObject* sender);
  void mnuHidePartClick(pf::TObject* sender);
  void mnuUnhidePartClick(pf::TObject* sender);
  void mnuResizeRootClick(pf::TObject* sender);
  void mnuSetActiveClick(pf::TObject* sender);
  void mnuClustAnalyzerClick(pf::TObject* sender);
  void mnuApplyChangesClick(pf::TObject* sender);
  void mnuDiscardChangesClick(pf::TObject* sender);
  void mnuModifyPrefsClick(pf::TObject* sender);
  void mnuExitClick(pf::TObject* sender);
  void mnuToolClick(pf::TObject* sender);
  void mnuIBMBMConfClick(pf::TObject* sender);
  void mnuWizCreateClick(pf::TObject* sender);
  void mnuWizRebalanceClick(pf::TObject* sender);
  void mnuWizPrepareClick(pf::TObject* sender);
  void mnuWizAnalyzeClick(pf::TObject* sender);
  void mnuWizReclaimClick(pf::TObject* sender);
  void mnuContentsClick(pf::TObject* sender);
  void mnuIndexClick(pf::TObject* sender);
  void mnuAboutClick(pf::TObject* sender);
  void mnuCreditsClick(pf::TObject* sender);
  void pnlDiskMapStripMouseDown(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);

  // Whether the preferences dialog and the About box are part of this build.

 private:
  static size_t Index(MainCommand c) { return static_cast<size_t>(c); }
  // Keeps a close that arrives while a command runs for the command's end.
  class Busy;
  friend class Busy;

  void BuildMenus();
  void BuildToolbar();
  void BuildWizardBar();
  // The handler of a command.
  std::function<void(pf::TObject*)> Handler(MainCommand c);
  // Enables or disables every item of a command.
  void SetCommandEnabled(MainCommand c, bool enabled);
  // The sub-menus are enabled while one of their items is enabled and visible.
  void UpdateSubMenus();
  // The steps of FormCreate; false when the start failed (and the exit hook returned).
  bool CreateProgram();
  bool StartEngine();
  void Fail(const std::string& text, const std::string& caption);
  void FillDriveLists();
  // After the model was rebuilt: the first segment of the same disk, everything refreshed.
  void ModelRebuilt();
  void ShowError(KVRET code);
  // The preferences dialog and the About box (dlg_main_prefs.cpp).
  void CreatePreferencesDialog();
  void DestroyPreferencesDialog();
  void FillPreferencesLists();
  void RunDelete(CI_DELETE& command);
  // The dialog pattern; with `alwaysRefresh` the map is refreshed whatever the result.
  enum class DialogRefresh { kOnOk, kAlways, kNever };
  // The dialog pattern; `after` (may be empty) sees the dialog once it was shown.
  template <class D, class... A>
  void ShowDialog(bool hourglass, DialogRefresh refresh, const std::function<void(D&)>& after, A&&... extra);

  std::array<pf::TMenuItem*, kMainCommandCount> menuItems_{};
  std::array<pf::TMenuItem*, kMainCommandCount> popupItems_{};
  std::array<TToolbarButton97*, kMainCommandCount> toolButtons_{};
  std::array<TWizardButtonBase*, kMainCommandCount> wizardPictures_{};
  std::array<TWizardButtonBase*, kMainCommandCount> wizardTexts_{};

  CI_SELECTION selection_;
  std::unique_ptr<CIBASE> selector_;
  std::unique_ptr<model::VEngine> engine_;
  std::unique_ptr<InstalledMainBridge> bridge_;
  std::unique_ptr<model::QJ_GUI> gui_;
  PREFERENCES* preferences_ = nullptr;  // the engine's; deleted by the engine's stop
  TdlgPrefs* dlgPrefs_ = nullptr;
  bool started_ = false;
  int busy_ = 0;
  bool closePending_ = false;
  // The read-only notice came while a dialog or wizard was open: it shows once that is gone.
  bool readOnlyNoticePending_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Counts a running command; a close asked for meanwhile comes when the last one ends.
class TdlgMain::Busy {
 public:
  explicit Busy(TdlgMain& window);
  ~Busy();
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  TdlgMain& window_;
};

// The main window once the application made it; null before and after.
extern TdlgMain* g_pMainForm;

// ---- the dialog pattern ----

namespace detail {
template <class D>
KVRET DialogError(const D& dialog) {
  if constexpr (std::is_base_of_v<CommandDialogError, D>) {
    return dialog.GetErrorCode();
  } else {
    return KV_OK;  // a wizard: nothing refuses it at construction
  }
}
// The code shown when a dialog cannot be built.
inline constexpr KVRET kDialogNotCreated = 991;
}  // namespace detail

template <class D, class... A>
void TdlgMain::ShowDialog(bool hourglass, DialogRefresh refresh, const std::function<void(D&)>& after,
                          A&&... extra) {
  Busy busy(*this);
  std::unique_ptr<HourGlass> wait = hourglass ? std::make_unique<HourGlass>() : nullptr;
  D* dialog = nullptr;
  try {
    dialog = pf::NewForm<D>(this, &selection_, std::forward<A>(extra)...);
  } catch (const std::exception&) {
    dialog = nullptr;
  }
  const KVRET error = dialog == nullptr ? detail::kDialogNotCreated : detail::DialogError(*dialog);
  if (error != KV_OK) {
    ShowError(error);
  } else {
    wait.reset();
    const bool ok = dialog->ShowModal() == pf::mrOk;
    if (refresh == DialogRefresh::kAlways || (ok && refresh == DialogRefresh::kOnOk)) RefreshMap();
    if (after) after(*dialog);
  }
  if (dialog != nullptr) dialog->Free();
}

// ---- The commands' rows ----------------------------------------------------------------------
//
// The main window's commands, one row each: where its items sit, their texts and pictures, its
// handler and when it is enabled.  The window builds its menus, pop-up menu, toolbar and wizard
// bar from the rows and enables the items by them; a new command is its MainCommand value and
// its row in dlg_main_commands.cpp, with its handler.

// The menu a command's item sits in; the items of the operations and their two sub-menus have
// twins in the pop-up menu.
enum class CommandMenu : uint8_t { kNone, kGeneral, kOperations, kConvert, kAdvanced, kTools, kWizards, kHelp };

// When a command's items are enabled.
enum class CommandEnable : uint8_t {
  kAlways,
  kNever,      // this build has no dialog for it: its items stay off and hidden
  kSelection,  // by the selected block (`allows`)
  kHideItem,   // the hide/unhide item: HideItemFor decides
  kPending,    // while operations are pending (its wizard bar items are shown only then)
  kTool,       // while the program of `tool` exists
};

struct MainCommandRow {
  MainCommand command;
  const char* name;  // of its items, without their prefix ("mnu", "pop", "tbtn", "wbtn", "wtbtn")

  // ---- its menu item ----
  CommandMenu menu = CommandMenu::kNone;
  bool separatorBefore = false;
  const char* caption = "";
  const char* hint = "";
  pf::TShortCut shortcut = 0;  // of the main menu's item
  // The pop-up twin's caption and hint where they differ (null: the menu item's).
  const char* popupCaption = nullptr;
  const char* popupHint = nullptr;

  // ---- its toolbar button (a glyph makes one) ----
  pf::TBitmap (*glyph)() = nullptr;
  const char* toolHint = "";
  const char* toolSeparator = nullptr;  // the name of a separator before the button

  // ---- its wizard bar picture and caption buttons (a picture makes them; left to right,
  // top to bottom) ----
  pf::TBitmap (*wizardPicture)() = nullptr;
  int wizardLeft = 0, wizardTop = 0;
  const char* wizardCaption = nullptr;  // null: the menu item's

  void (TdlgMain::*handler)(pf::TObject*) = nullptr;
  CommandEnable enable = CommandEnable::kAlways;
  bool (*allows)(const TPartPanel& block) = nullptr;  // kSelection
  bool offUntilSelected = false;                       // kSelection: off before a block is selected
  Tool tool = Tool::Tesselor;                          // kTool
};

// Every command's row, in the order of MainCommand.
std::span<const MainCommandRow> CommandRows();
const MainCommandRow& CommandRow(MainCommand command);

}  // namespace ui
