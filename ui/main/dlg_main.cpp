/*
 * Builds the main window's controls from the command rows, starts the engine behind them and takes
 * both down again. The constructor makes the controls and hooks up the events; FormCreate then
 * runs CreateProgram and keeps its result in started_, which resizing and closing consult. The
 * Build methods store the items they make in arrays indexed by command, so later code finds them
 * without names. The selection is shared with the disk map and the selector, and its engine
 * pointer is set and cleared along with the engine. Closing is settled in FormCloseQuery, the
 * teardown in FormDestroy.
 */
#include "ui/main/dlg_main.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "engine/batch/kvbatch_build.h"
#include "engine/kvapi.h"
#include "engine/kvengine.h"
#include "engine/kverror.h"
#include "engine/kvpref.h"
#include "engine/kvreboot.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/forms/screen.h"
#include "platform/machine.h"
#include "ui/controls/message_catalogue.h"
#include "ui/controls/message_format.h"
#include "ui/controls/tb97_button.h"
#include "ui/controls/tb97_toolbar.h"
#include "ui/controls/wizardbuttons.h"
#include "ui/main/bridge_forms.h"
#include "ui/main/diskmap.h"
#include "ui/main/dlg_main_art.h"
#include "ui/main/dlg_splash.h"
#include "ui/model/bridge_text.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vengine.h"

namespace ui {

using namespace platform::forms;
using C = MainCommand;

TdlgMain* g_pMainForm = nullptr;

namespace {

// The text lives inside the function, so it is constructed at the first call, whichever of the
// setter and the getter comes first.
std::string& CommandLineText() {
  static std::string text;
  return text;
}

// Catalogue numbers.
constexpr int kMsgTitle = 612, kMsgApplicationTitle = 923;
constexpr int kMsgInitFailed = 631, kMsgError = 620;
constexpr int kMsgReadPrefsFailed = 770, kMsgReadPrefsCaption = 619;
constexpr int kMsgLetterConflict = 854, kMsgLetterConflictCaption = 46;
constexpr int kMsgChangesMade = 831, kMsgConfirm = 832;
constexpr int kMsgWarning = 901, kMsgRebootForLetters = 889;
constexpr uint32_t kWarningKind = 2;

// The window's design.
constexpr int kTopStripHeight = 2, kWizardBarHeight = 158, kStatusHeight = 19, kStatusSecondPanel = 265;
constexpr int kComboWidth = 146, kButtonWidth = 23, kButtonHeight = 22;
constexpr unsigned kHintHidePause = 65535;
constexpr unsigned kInitMessageDelay = 1500;
constexpr int kScreenMargin = 10;
constexpr const char* kFormFont = "MS Sans Serif";
constexpr int kFormFontHeight = -11;
constexpr const char* kHelpFileName = "/qj40.hlp";
constexpr const char* kDefaultModule = "KELVMAIN.EXE";

constexpr int kWizardPictureWidth = 44, kWizardPictureHeight = 36, kWizardTextGap = 4;

// Makes an item owned by `owner` and appends it to `parent`. An empty name leaves the item
// unnamed, which lets the many separators exist side by side without a name clash.
TMenuItem* NewItem(TComponent* owner, TMenuItem* parent, const std::string& name, const std::string& caption,
                   const std::string& hint = "") {
  auto* item = new TMenuItem(owner);
  if (!name.empty()) item->SetName(name);
  item->SetCaption(caption);
  item->Hint = hint;
  parent->Add(item);
  return item;
}

TMenuItem* Separator(TComponent* owner, TMenuItem* parent) { return NewItem(owner, parent, "", "-"); }

}  // namespace

void SetEngineCommandLine(std::string commandLine) { CommandLineText() = std::move(commandLine); }
const std::string& EngineCommandLine() { return CommandLineText(); }

// Returns the hook by reference so that a caller can assign another one. The default never
// returns; code that runs after a call must still cope with a replacement that does.
std::function<void(int)>& TdlgMain::ExitHook() {
  // The toolkit and the forms are alive here: the process ends without running the static
  // objects' destructors under them.
  static std::function<void(int)> hook = [](int code) {
    // _Exit does not promise to flush the C streams, so buffered output is written out first.
    std::fflush(nullptr);
    std::_Exit(code);
  };
  return hook;
}

// ---- construction ----

TdlgMain::TdlgMain(TComponent* owner) : TlngForm(owner) {
  g_pMainForm = this;
  SetName("dlgMain");
  SetCaption("Kelvane");
  Font().SetName(kFormFont);
  Font().SetHeight(kFormFontHeight);
  Position = TPosition::poScreenCenter;
  MinTrackWidth = kMinTrackWidth;
  MinTrackHeight = kMinTrackHeight;
  HelpContext = kHelpContext;
  // There is no engine until CreateProgram makes one; until then the selection says so with null.
  selection_.engine = nullptr;

  // Made before the menus and the toolbar, because BuildMenus adds its mnuDrives and mnuPartitions
  // and BuildToolbar takes over its cbxDrives.
  DiskMap = new TDiskMapView(this, &selection_);
  BuildMenus();
  SetClientSize(kClientWidth, kClientHeight);

  pnlTopStrip = new TPanel(this);
  pnlTopStrip->SetName("pnlTopStrip");
  pnlTopStrip->SetCaption("");
  pnlTopStrip->SetBevelOuter(TBevelCut::bvLowered);
  pnlTopStrip->SetParent(this);
  pnlTopStrip->SetBounds(0, 0, kClientWidth, kTopStripHeight);
  pnlTopStrip->SetAlign(TAlign::alTop);
  BuildToolbar();

  StatusBar1 = new TStatusBar(this);
  StatusBar1->SetName("StatusBar1");
  StatusBar1->SetParent(this);
  StatusBar1->SetBounds(0, kClientHeight - kStatusHeight, kClientWidth, kStatusHeight);
  StatusBar1->SetAlign(TAlign::alBottom);
  // The second panel has a fixed width of 265 and the first takes the rest. FormResize repeats
  // this sum whenever the window's width changes.
  StatusBar1->Panels = {TStatusPanel{"", Width() - kStatusSecondPanel}, TStatusPanel{"", kStatusSecondPanel}};
  dckBottom = new TDock97(this);
  dckBottom->SetName("dckBottom");
  dckBottom->SetPosition(TDockPosition::dpBottom);
  dckBottom->SetParent(this);

  pnlMain = new TPanel(this);
  pnlMain->SetName("pnlMain");
  pnlMain->SetCaption("");
  pnlMain->SetParent(this);
  pnlMain->SetAlign(TAlign::alClient);
  pnlMain->SetBevelOuter(TBevelCut::bvNone);
  pnlMain->SetBorderStyle(TBorderStyle::bsSingle);
  pnlMain->SetColor(clWhite);
  pnlWizardBar = new TPanel(this);
  pnlWizardBar->SetName("pnlWizardBar");
  pnlWizardBar->SetCaption("");
  pnlWizardBar->SetParent(pnlMain);
  pnlWizardBar->SetBounds(0, 0, kClientWidth, kWizardBarHeight);
  pnlWizardBar->SetAlign(TAlign::alBottom);
  pnlWizardBar->SetBevelOuter(TBevelCut::bvNone);
  pnlWizardBar->SetColor(clWhite);
  pnlMiddle = new TPanel(this);
  pnlMiddle->SetName("pnlMiddle");
  pnlMiddle->SetCaption("");
  pnlMiddle->SetParent(pnlMain);
  pnlMiddle->SetAlign(TAlign::alClient);
  pnlMiddle->SetBevelOuter(TBevelCut::bvNone);
  pnlMiddle->SetColor(clWhite);
  // BuildMenus has made the pop-up menu by now and the status bar exists, so the disk map gets
  // both before it builds its own controls.
  DiskMap->popPartition = popPartition;
  DiskMap->StatusBar = StatusBar1;
  DiskMap->Build(pnlMiddle);
  DiskMap->pnlDiskMapStrip->OnMouseDown = [this](TObject* s, TMouseButton b, unsigned shift, int x, int y) {
    pnlDiskMapStripMouseDown(s, b, shift, x, y);
  };
  DiskMap->OnUpdateCommands = [this](TPartPanel* block) { UpdateCommands(block); };
  DiskMap->OnPendingChanged = [this](bool pending) { UpdatePendingCommands(pending); };
  BuildWizardBar();

  tmrInitMsg = new TTimer(this);
  tmrInitMsg->SetName("tmrInitMsg");
  // Stays off until CreateProgram finds the first drive read-only; it then fires once after 1500
  // ms.
  tmrInitMsg->SetEnabled(false);
  tmrInitMsg->SetInterval(kInitMessageDelay);
  tmrInitMsg->OnTimer = [this](TObject* s) { tmrInitMsgTimer(s); };

  // Until a block is selected the commands are on, but for those that are off until then and
  // those this build has no dialog for.
  for (const MainCommandRow& row : CommandRows())
    SetCommandEnabled(row.command, row.enable != CommandEnable::kNever && !row.offUntilSelected);
  // Runs after the loop above, since it may change what the loop has just set. The sub-menus come
  // last because their state follows from that of their items.
  UpdatePendingCommands(false);
  UpdateSubMenus();

  // Hooked up at the end, when the controls the handlers use have been made.
  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnShow = [this](TObject* s) { FormShow(s); };
  OnCloseQuery = [this](TObject* s, bool& canClose) { FormCloseQuery(s, canClose); };
  OnDestroy = [this](TObject* s) { FormDestroy(s); };
  OnResize = [this](TObject* s) { FormResize(s); };
  // The application object is not owned by this window, so the destructor has to take this handler
  // out again.
  Application->OnHint = [this](TObject* s) { AppHint(s); };
}

// The flag is held by a shared pointer, so whoever keeps a copy of it can still ask, after the
// window is gone, whether it lives.
TdlgMain::~TdlgMain() {
  *alive_ = false;
  Application->OnHint = nullptr;
  // Cleared only while it still names this window; a newer main window keeps its entry.
  if (g_pMainForm == this) g_pMainForm = nullptr;
}

// Binds the row's member function to this window. A row without a handler gives an empty function,
// so the item's click does nothing.
std::function<void(TObject*)> TdlgMain::Handler(MainCommand c) {
  const auto method = CommandRow(c).handler;
  if (method == nullptr) return {};
  return [this, method](TObject* sender) { (this->*method)(sender); };
}

// Builds the main menu and the pop-up menu from the rows and records the items by command. The
// order of the calls is the order on the menu bar: General, the disk map's two menus, Operations,
// Tools, Wizards, Help.
void TdlgMain::BuildMenus() {
  MainMenu1 = new TMainMenu(this);
  MainMenu1->SetName("MainMenu1");
  TMenuItem* root = MainMenu1->Items();
  // The items of the commands of `menu`, in the rows' order.
  const auto fill = [this](TMenuItem* parent, CommandMenu menu, bool popup) {
    for (const MainCommandRow& row : CommandRows()) {
      if (row.menu != menu) continue;
      if (row.separatorBefore) Separator(this, parent);
      // The pop-up uses its own caption or hint where the row has one and otherwise falls back to
      // the main menu's.
      const char* caption = popup && row.popupCaption != nullptr ? row.popupCaption : row.caption;
      const char* hint = popup && row.popupHint != nullptr ? row.popupHint : row.hint;
      TMenuItem* item = NewItem(this, parent, (popup ? "pop" : "mnu") + std::string(row.name), caption, hint);
      // Only the main menu's item carries the shortcut, so a key does not belong to two items at
      // once.
      item->ShortCut = popup ? 0 : row.shortcut;
      item->OnClick = Handler(row.command);
      (popup ? popupItems_ : menuItems_)[Index(row.command)] = item;
    }
  };
  // A hidden item after the one of `command`.
  const auto hiddenAfter = [this](MainCommand command, const char* name, const char* caption, const char* hint) {
    // Looks the neighbour up in the array that `fill` writes, so the menu holding `command` must
    // be filled first. A neighbour at index 3 puts the hidden item at index 4.
    TMenuItem* before = MenuItem(command);
    auto* item = new TMenuItem(this);
    item->SetName(name);
    item->SetCaption(caption);
    item->Hint = hint;
    item->SetVisible(false);
    before->ParentItem()->Insert(before->ParentItem()->IndexOf(before) + 1, item);
    return item;
  };

  mnuGeneral = NewItem(this, root, "mnuGeneral", "&General");
  fill(mnuGeneral, CommandMenu::kGeneral, false);
  mnuRescueGeneral = hiddenAfter(C::kModifyPrefs, "mnuRescueGeneral", CommandRow(C::kRescue).caption,
                                 CommandRow(C::kRescue).hint);

  root->Add(DiskMap->mnuDrives);
  root->Add(DiskMap->mnuPartitions);

  popPartition = new TPopupMenu(this);
  popPartition->SetName("popPartition");
  mnuOperations = NewItem(this, root, "mnuOperations", "&Operations");
  // The first pass builds the Operations menu and the second its pop-up twin, with the same
  // structure. Names get the prefix "mnu" or "pop", which keeps the two sets apart.
  for (bool popup : {false, true}) {
    TMenuItem* parent = popup ? popPartition->Items() : mnuOperations;
    fill(parent, CommandMenu::kOperations, popup);
    Separator(this, parent);
    TMenuItem* convert = NewItem(this, parent, popup ? "popConvert" : "mnuConvert", "Con&vert");
    TMenuItem* credits = NewItem(this, convert, popup ? "popCredits" : "mnuCredits", "Credits");
    // Credits sits hidden at the top of both Convert menus; mnuCredits remembers the main menu's
    // one alone.
    credits->SetVisible(false);
    if (!popup) mnuCredits = credits;
    credits->OnClick = [this](TObject* sender) { mnuCreditsClick(sender); };
    fill(convert, CommandMenu::kConvert, popup);
    TMenuItem* advanced =
        NewItem(this, parent, popup ? "popAdvanced" : "mnuAdvanced", popup ? "&Advanced " : "&Advanced");
    fill(advanced, CommandMenu::kAdvanced, popup);
    (popup ? popConvert : mnuConvert) = convert;
    (popup ? popAdvanced : mnuAdvanced) = advanced;
  }

  mnuTools = NewItem(this, root, "mnuTools", "&Tools");
  fill(mnuTools, CommandMenu::kTools, false);
  mnuWizards = NewItem(this, root, "mnuWizards", "&Wizards");
  fill(mnuWizards, CommandMenu::kWizards, false);
  mnuHelp = NewItem(this, root, "mnuHelp", "&Help");
  fill(mnuHelp, CommandMenu::kHelp, false);
  mnuLanguage = hiddenAfter(C::kIndex, "mnuLanguage", "&Language", "");
  SetMenu(MainMenu1);
}

// Fills the toolbar in the order of the rows, with a button for each row that has a glyph. The bar
// is docked at the end, once its buttons and its dock handler are in place.
void TdlgMain::BuildToolbar() {
  dckTop = new TDock97(this);
  dckTop->SetName("dckTop");
  dckTop->SetParent(this);
  tlbrMain = new TToolbar97(this);
  tlbrMain->SetName("tlbrMain");
  tlbrMain->SetCaption("Main");
  tlbrMain->SetCloseButton(false);
  DiskMap->cbxDrives->SetBounds(0, 0, kComboWidth, 21);
  // The disk map keeps using this combo box; only its parent is the toolbar.
  DiskMap->cbxDrives->SetParent(tlbrMain);
  for (const MainCommandRow& row : CommandRows()) {
    if (row.glyph == nullptr) continue;
    if (row.toolSeparator != nullptr) {
      auto* separator = new TToolbarSep97(this);
      separator->SetName(row.toolSeparator);
      separator->SetParent(tlbrMain);
    }
    auto* button = new TToolbarButton97(this);
    button->SetName(std::string("tbtn") + row.name);
    button->SetBounds(0, 0, kButtonWidth, kButtonHeight);
    button->SetGlyph(row.glyph());
    button->SetHint(row.toolHint);
    button->SetShowHint(true);
    button->OnClick = Handler(row.command);
    button->SetParent(tlbrMain);
    // Kept by command, so that enabling a command can reach its button; commands without a glyph
    // stay null here.
    toolButtons_[Index(row.command)] = button;
  }
  tlbrMain->OnDockChanged = [this](TObject* s) { DiskMap->tlbrMainDockChanged(s); };
  tlbrMain->SetDockedTo(dckTop);
}

// Makes two linked buttons per row that has a wizard picture, the picture and the drawn caption to
// its right. Both get the same handler and hint, so a click on either runs the command.
void TdlgMain::BuildWizardBar() {
  // Column by column, each from the top.
  std::vector<const MainCommandRow*> rows;
  for (const MainCommandRow& row : CommandRows())
    if (row.wizardPicture != nullptr) rows.push_back(&row);
  // Sorts by the left edge first and the top edge second: a button at (10, 80) comes before one at
  // (150, 5). The buttons are therefore created down one column and then down the next.
  std::sort(rows.begin(), rows.end(), [](const MainCommandRow* a, const MainCommandRow* b) {
    return std::pair(a->wizardLeft, a->wizardTop) < std::pair(b->wizardLeft, b->wizardTop);
  });
  for (const MainCommandRow* row : rows) {
    const std::string caption = row->wizardCaption != nullptr ? row->wizardCaption : row->caption;
    auto* picture = new WizardButton(this);
    picture->SetName(std::string("wbtn") + row->name);
    picture->SetParent(pnlWizardBar);
    picture->SetBounds(row->wizardLeft, row->wizardTop, kWizardPictureWidth, kWizardPictureHeight);
    picture->SetBitmap(row->wizardPicture());
    picture->SetHint(row->hint);
    picture->SetShowHint(true);
    picture->OnClick = Handler(row->command);
    const TBitmap captionPicture = art::WizardCaption(caption);
    auto* text = new WizardTextButton(this);
    text->SetName(std::string("wtbtn") + row->name);
    text->SetParent(pnlWizardBar);
    // The caption starts 44 + 4 = 48 pixels right of the picture's left edge and is centred on its
    // height: a caption 14 high sits (36 - 14) / 2 = 11 below the picture's top.
    text->SetBounds(row->wizardLeft + kWizardPictureWidth + kWizardTextGap,
                    row->wizardTop + (kWizardPictureHeight - captionPicture.Height()) / 2, captionPicture.Width(),
                    captionPicture.Height());
    text->SetBitmap(captionPicture);
    text->SetCaption(caption);
    text->SetHint(row->hint);
    text->SetShowHint(true);
    text->OnClick = Handler(row->command);
    // The link is made in both directions, so each of the pair knows its partner.
    text->SetLinkedControl(picture);
    picture->SetLinkedControl(text);
    wizardPictures_[Index(row->command)] = picture;
    wizardTexts_[Index(row->command)] = text;
  }
}

// ---- creation ----

void TdlgMain::FormCreate(TObject*) { started_ = CreateProgram(); }

// Shows the message and ends the process with code 1. With a replaced hook it can return, so
// callers must follow it with their own failure return.
void TdlgMain::Fail(const std::string& text, const std::string& caption) {
  Application->MessageBox(text, caption, MB_OK);
  ExitHook()(1);
}

namespace {

// Opens the machine's disks for the engine; ERR_NO_DISK_ACCESS when one does not open (the
// reason goes to standard error and is the cause of the code).
KVRET OpenMachineDisks() {
  std::string error;
  platform::DiskDriver& driver = platform::DiskDriver::Instance();
  if (!driver.LoadMachineDisks(platform::CurrentMachine(), error)) {
    std::fprintf(stderr, "kelvmain: %s\n", error.c_str());
    // Stored with the code so that CreateProgram can fetch the reason through kvTakeErrorCause and
    // add it to the message.
    kvSetErrorCause(ERR_NO_DISK_ACCESS, error);
    return ERR_NO_DISK_ACCESS;
  }
  // A program that runs for hours keeps no log of its requests.
  for (uint32_t i = 0; i < driver.DiskCount(); ++i) driver.Unit(i)->SetLogging(false);
  platform::ResetDriveMap();
  return KV_OK;
}

}  // namespace

// Runs the start in a fixed order, each step using what the ones before it made. False leaves
// started_ false, so resizing does not touch the map and closing asks nothing.
bool TdlgMain::CreateProgram() {
  Application->HintHidePause = kHintHidePause;
  // The model is made before the disks are opened: the drive types it keeps are the system's
  // own (a network drive on a letter the disks then give to a partition is a conflict).
  engine_.reset(new (std::nothrow) model::VEngine());
  // May be null here, as the allocation above does not throw; once the disks are open that case
  // becomes ERR_NO_MEMORY.
  selection_.engine = engine_.get();
  SetCaption(MessageText(kMsgTitle));

  // The engine always gets a non-empty command line: without one from main() the module's default
  // name stands in.
  const std::string commandLine = EngineCommandLine().empty() ? kDefaultModule : EngineCommandLine();
  uint32_t status = 0;
  KVRET ret = OpenMachineDisks();
  if (ret == KV_OK)
    ret = engine_ == nullptr ? ERR_NO_MEMORY
                             : engine_->StartEngine(ARGS_SPLIT_REQUESTED, commandLine.c_str(), 0, nullptr, &status);
  if (ret != KV_OK) {
    // The message is put together from the "init failed" text, a colon, the error word and the
    // number, followed by the recorded cause of this code.
    Fail(model::WithCause(MessageText(kMsgInitFailed) + FormatMessage(": %s %lu.", {MessageText(kMsgError), ret}),
                          kvTakeErrorCause(ret)),
         MessageText(kMsgError));
    return false;
  }
  // Unlike the steps around it, this failure does not end the start: the person is told and the
  // program goes on with the preferences object as it stands.
  if (engine_->ReadPreferences() != KV_OK)
    Application->MessageBox(MessageText(kMsgReadPrefsFailed), MessageText(kMsgReadPrefsCaption), MB_OK);
  // Needs the engine's preferences, so it comes after they were read; it is also in place before
  // the disks are scanned.
  bridge_ = std::make_unique<InstalledMainBridge>(engine_->GetPreferences());
  // A move that a power loss interrupted was finished, undone or left alone by the engine's
  // start: the person hears of it once.
  for (int32_t i = 0; i < kvMoveResumeReportCount(); ++i) {
    const MOVE_RESUME_REPORT* r = kvMoveResumeReport(i);
    // A move that was undone counts as settled, just like a finished one, and gets the information
    // icon; other results get the warning.
    const bool done = r->result == KV_OK || r->result == MOVE_RESUME_UNDONE;
    Application->MessageBox(r->text, MessageText(kMsgTitle),
                            MB_OK | (done ? MB_ICONINFORMATION : MB_ICONWARNING));
  }
  // Whatever code the scan returns besides KV_OK, the start ends with the drive letter conflict
  // message.
  if (engine_->ScanDisks(1) != KV_OK) {
    Fail(MessageText(kMsgLetterConflict), MessageText(kMsgLetterConflictCaption));
    return false;
  }
  gui_ = std::make_unique<model::QJ_GUI>();
  // Made after the scan. It works on the window's own selection_, the same object the disk map was
  // given.
  selector_ = std::make_unique<CIBASE>(CI_TYPE_SELECTION, &selection_);
  CreatePreferencesDialog();
  FillDriveLists();
  RefreshMap();
  // A borrowed pointer: the engine owns the object, and FormDestroy drops this copy before the
  // engine goes.
  preferences_ = engine_->GetPreferences();
  // The item is there only on a machine where the boot manager is found.
  MenuItem(C::kIBMBMConf)->SetVisible(enIsBootManagerPresent() == KV_OK);
  EnableTools();
  // The count is tested first because a machine without drives has no drive 0 to ask.
  if (engine_->GetDriveCount() > 0 && engine_->GetDrive(0)->IsReadOnly() != 0) tmrInitMsg->SetEnabled(true);
  // With fewer than two drives there is nothing to choose between.
  if (engine_->GetDriveCount() < 2) DiskMap->mnuDrives->SetVisible(false);
  const TRect screen = GetWorkArea();
  // A window higher than the work area is cut to 10 pixels less than it: 480 high on a work area
  // of 460 becomes 450.
  if (screen.Height() < Height()) SetHeight(screen.Height() - kScreenMargin);
  // The one-pixel bitmap only lends a canvas for measuring the form's font. The "g" reaches below
  // the line and the "l" to the top, and 3 pixels of spacing are added to their height.
  TBitmap probe(1, 1);
  probe.Canvas().Font.Assign(Font());
  DiskMap->lbxPartList->SetItemHeight(probe.Canvas().TextHeight("gl") + 3);
  Application->Title = MessageText(kMsgApplicationTitle);
  Application->HelpFile = Application->ProgramFolder() + kHelpFileName;
  HelpContext = kHelpContext;
  return true;
}

void TdlgMain::FillDriveLists() {
  DiskMap->FillDriveLists();
  FillPreferencesLists();
}

void TdlgMain::RefreshMap() { DiskMap->RefreshMap(); }

// Takes the splash window away once the main window shows. The global is cleared before the splash
// is freed, so nobody finds a dead pointer there and a later show returns at once.
void TdlgMain::FormShow(TObject*) {
  if (g_pSplash == nullptr) return;
  TdlgSplash* splash = g_pSplash;
  g_pSplash = nullptr;
  splash->Hide();
  splash->Free();
}

void TdlgMain::FormResize(TObject*) {
  // Sizes also change before the model exists and during the teardown; started_ keeps the map from
  // being rebuilt then.
  if (started_) RefreshMap();
  if (StatusBar1 != nullptr && !StatusBar1->Panels.empty()) {
    StatusBar1->Panels[0].Width = Width() - kStatusSecondPanel;
    StatusBar1->Invalidate();
  }
}

void TdlgMain::AppHint(TObject*) {
  if (StatusBar1 != nullptr) StatusBar1->SetPanelText(0, Application->Hint());
}

void TdlgMain::tmrInitMsgTimer(TObject*) {
  // Switched off at once, so the notice comes a single time.
  tmrInitMsg->SetEnabled(false);
  tmrInitMsg->SetInterval(0);
  // Never over a dialog or wizard opened before the notice came (Busy shows it afterwards).
  readOnlyNoticePending_ = busy_ > 0;
  if (readOnlyNoticePending_) return;
  // The bridge exists only after the engine has started and is dropped together with it, so
  // testing the bridge also covers the engine pointer used here.
  if (bridge_ != nullptr) TDiskMapView::TellReadOnly(engine_->GetDrive(static_cast<size_t>(selection_.drive)));
}

// ---- closing ----

void TdlgMain::FormCloseQuery(TObject*, bool& canClose) {
  // Decides in three stages: a running command postpones the close, pending operations may be
  // applied, and a needed restart is confirmed. Setting canClose to false keeps the window open.
  canClose = true;
  if (busy_ > 0) {
    // A command is running in this window: the close comes when it has ended.
    canClose = false;
    closePending_ = true;
    return;
  }
  // No questions when a restart is already under way or when the start never finished.
  if (kvIsRebooting() || engine_ == nullptr || !started_) return;
  if (engine_->GetBuilder() != nullptr && engine_->GetBuilder()->HasOperations()) {
    // Cancel keeps the window open, Yes applies the operations first, and No goes straight on to
    // the restart check.
    const int answer = Application->MessageBox(MessageText(kMsgChangesMade), MessageText(kMsgConfirm),
                                               MB_YESNOCANCEL | MB_ICONQUESTION);
    if (answer == IDCANCEL) {
      canClose = false;
      return;
    }
    if (answer == IDYES) {
      // Taken before the operations run, because applying them can itself make a restart necessary
      // and the two cases part below.
      const bool restartBefore = engine_->RestartNeeded();
      // If applying does not end with OK, the window stays open.
      if (!ApplyPending()) {
        canClose = false;
        return;
      }
      // A restart that was already due before applying happens without a further question. One
      // that applying brought about is confirmed below.
      if (restartBefore) {
        enReboot("");
        return;
      }
    }
  }
  // Reached with nothing pending, after No, and after a successful Yes. Refusing the restart also
  // cancels the close.
  if (engine_->RestartNeeded()) {
    if (kvUiBridge().ConfirmOkCancel(kMsgWarning, kMsgRebootForLetters, kWarningKind) != KV_OK) {
      canClose = false;
      return;
    }
    enReboot("");
  }
}

void TdlgMain::FormDestroy(TObject*) {
  // Cleared first, so that a resize during the teardown no longer rebuilds the map from a model
  // that is going away.
  started_ = false;
  // The preferences dialog and the presentation object go while the engine is still there.
  DestroyPreferencesDialog();
  gui_.reset();
  // The engine's stop deletes its preferences object; this window only forgets it.
  preferences_ = nullptr;
  // The shared selection forgets the engine before it is deleted, so its users see null and not a
  // dangling pointer. The bridge and the selector outlast the engine's stop. After a failed start
  // some of these are empty, and resetting them does nothing.
  selection_.engine = nullptr;
  engine_.reset();
  bridge_.reset();
  selector_.reset();
}

}  // namespace ui
