#include "ui/main/dlg_main.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "engine/batch/kvbatch_build.h"
#include "engine/kvapi.h"
#include "engine/kvengine.h"
#include "engine/kvmove_journal.h"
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
constexpr int kMsgReadOnlyCaption = 856, kMsgReadOnlyText = 855;
constexpr uint32_t kWarningKind = 2, kInformationKind = 1;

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

constexpr TShortCut Ctrl(char key) { return scCtrl | static_cast<TShortCut>(key); }

// One item of the main menu (and, for the operations, of the pop-up menu).
struct MenuEntry {
  MainCommand command;
  const char* name;  // without its "mnu" or "pop" prefix
  const char* caption;
  const char* hint;
  TShortCut shortcut = 0;
};

const MenuEntry kGeneralItems[] = {
    {C::kApplyChanges, "ApplyChanges", "&Apply Changes", "Apply the changes that are pending", Ctrl('A')},
    {C::kDiscardChanges, "DiscardChanges", "&Discard Changes", "Throw away all of the pending changes", Ctrl('D')},
};

const MenuEntry kOperationItems[] = {
    {C::kMoveResize, "MoveResize", "&Resize / Move...", "Resize and/or move the selected partition"},
    {C::kCreate, "Create", "Crea&te...", "Create a new partition using the selected free space"},
    {C::kDelete, "Delete", "&Delete...", "Delete the selected partition"},
    {C::kLabel, "Label", "&Label...", "Create or change the selected partitions label"},
    {C::kFormat, "Format", "&Format...", "Format the selected partition"},
    {C::kCopy, "Copy", "Cop&y...", "Copy the selected partition to existing free space"},
    {C::kCheck, "Check", "&Check...", "Check for errors on the selected partition"},
    {C::kInfo, "Info", "&Info...", "Get detailed information about the selected partition"},
    {C::kScanDisk, "ScanDisk", "MS &ScanDisk", "Run the Microsoft ScanDisk program on the selected partition"},
};

const MenuEntry kConvertItems[] = {
    {C::kCvtToFAT32, "CvtToFAT32", "Convert FAT to FAT&32", "Convert selected partition from FAT to FAT32"},
    {C::kCvtToHPFS, "CvtToHPFS", "Convert FAT to &HPFS", "Convert selected partition from FAT to HPFS"},
    {C::kCvtToNTFS, "CvtToNTFS", "Convert FAT to &NTFS", "Convert selected partition from FAT to NTFS"},
    {C::kCvtToFAT, "CvtToFAT", "Convert FAT32 to &FAT", "Convert selected partition from FAT32 to FAT"},
};

const MenuEntry kAdvancedItems[] = {
    {C::kChgDriveLetter, "ChgDriveLetter", "&Change Drive Letter...",
     "Change the drive letter of the selected partition"},
    {C::kBadSectRetest, "BadSectRetest", "&Bad Sector Retest...", "Retest the selected partition for bad sectors"},
    {C::kHidePart, "HidePart", "&Hide Partition", "Mark the selected partition as hidden so the OS will not see it"},
    {C::kResizeRoot, "ResizeRoot", "Resize R&oot...",
     "Change the number of files that can be in the root of the selected partition"},
    {C::kSetActive, "SetActive", "&Set Active...", "Make the selected partition active"},
    {C::kClustAnalyzer, "ClustAnalyzer", "&Resize Clusters...",
     "Change the cluster size on the selected FAT partition"},
};

const MenuEntry kToolItems[] = {
    {C::kTesselor, "Tesselor", "&Tesselor", "Launch the Tesselor program"},
    {C::kShiftwell, "Shiftwell", "&Shiftwell", "Launch the Shiftwell program"},
    {C::kStarlume, "Starlume", "&Starlume Configuration", "Launch the Starlume configuration program"},
    {C::kIBMBMConf, "IBMBMConf", "&IBM Boot Manager Configuration", "Launch the IBM Boot Manager Configuration"},
    {C::kRescue, "Rescue", "&Create Rescue Diskette", "Launch the program that creates a rescue diskette"},
};

const MenuEntry kWizardItems[] = {
    {C::kWizCreate, "WizCreate", "&Create new partition", "Run wizard to create a new partition"},
    {C::kWizRebalance, "WizRebalance", "&Redistribute free space",
     "Run wizard to redistribute the free space that is spread across partitions"},
    {C::kWizPrepare, "WizPrepare", "&Prepare for new operating system",
     "Run wizard to create a partition for a new operating system"},
    {C::kWizAnalyze, "WizAnalyze", "&Analyze and recommend",
     "Run wizard to analyze your hard-drives and make recommendations"},
    {C::kWizReclaim, "WizReclaim", "Reclaim &wasted space",
     "Run wizard to reclaim space that is being wasted on your drives"},
};

// The toolbar after the drive combo box; kCount stands for the separator.
const struct {
  MainCommand command;
  const char* name;
  const char* hint;
} kToolButtons[] = {
    {C::kMoveResize, "tbtnMoveResize", "Resize / Move partition"},
    {C::kCreate, "tbtnCreate", "Create partition"},
    {C::kDelete, "tbtnDelete", "Delete partition"},
    {C::kLabel, "tbtnLabel", "Set label for partition"},
    {C::kFormat, "tbtnFormat", "Format partition"},
    {C::kCopy, "tbtnCopy", "Copy partition"},
    {C::kCheck, "tbtnCheck", "Check partition"},
    {C::kInfo, "tbtnInfo", "Partition information"},
    {C::kCount, "tbsepApply", ""},
    {C::kApplyChanges, "tbtnApplyChanges", "Apply changes"},
    {C::kDiscardChanges, "tbtnDiscardChanges", "Discard changes"},
};

// The wizard bar: picture and caption buttons in three columns.
const struct {
  MainCommand command;
  const char* name;
  const char* caption;
  const char* hint;
  int left, top;
} kWizardButtons[] = {
    {C::kWizCreate, "WizCreate", "&Create new partition", "Run wizard to create a new partition", 12, 8},
    {C::kWizAnalyze, "WizAnalyze", "&Analyze and recommend",
     "Run wizard to analyze your hard-drives and make recommendations", 12, 58},
    {C::kWizRebalance, "WizRebalance", "&Redistribute free space",
     "Run wizard to redistribute the free space that is spread across partitions", 12, 108},
    {C::kWizReclaim, "WizReclaim", "Reclaim &wasted space",
     "Run wizard to reclaim space that is being wasted on your drives", 232, 8},
    {C::kWizPrepare, "WizPrepare", "&Prepare for new operating system",
     "Run wizard to create a partition for a new operating system", 232, 58},
    {C::kApplyChanges, "ApplyChanges", "Appl&y Changes", "Apply the changes that are pending", 480, 8},
    {C::kExit, "Exit", "E&xit", "Exit Kelvane", 480, 108},
};
constexpr int kWizardPictureWidth = 44, kWizardPictureHeight = 36, kWizardTextGap = 4;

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

std::function<void(int)>& TdlgMain::ExitHook() {
  // The toolkit and the forms are alive here: the process ends without running the static
  // objects' destructors under them.
  static std::function<void(int)> hook = [](int code) {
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
  selection_.engine = nullptr;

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
  tmrInitMsg->SetEnabled(false);
  tmrInitMsg->SetInterval(kInitMessageDelay);
  tmrInitMsg->OnTimer = [this](TObject* s) { tmrInitMsgTimer(s); };

  // Until a block is selected, no partition command is enabled; the others follow CommandWired.
  for (size_t i = 0; i < kMainCommandCount; ++i) {
    const auto c = static_cast<MainCommand>(i);
    SetCommandEnabled(c, CommandWired(c) && c != C::kDelete);
  }
  UpdatePendingCommands(false);
  UpdateSubMenus();

  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnShow = [this](TObject* s) { FormShow(s); };
  OnCloseQuery = [this](TObject* s, bool& canClose) { FormCloseQuery(s, canClose); };
  OnDestroy = [this](TObject* s) { FormDestroy(s); };
  OnResize = [this](TObject* s) { FormResize(s); };
  Application->OnHint = [this](TObject* s) { AppHint(s); };
}

TdlgMain::~TdlgMain() {
  *alive_ = false;
  Application->OnHint = nullptr;
  if (g_pMainForm == this) g_pMainForm = nullptr;
}

std::function<void(TObject*)> TdlgMain::Handler(MainCommand c) {
  using Method = void (TdlgMain::*)(TObject*);
  Method method = nullptr;
  switch (c) {
    case C::kMoveResize:
      method = &TdlgMain::mnuMoveResizeClick;
      break;
    case C::kCreate:
      method = &TdlgMain::mnuCreateClick;
      break;
    case C::kDelete:
      method = &TdlgMain::mnuDeleteClick;
      break;
    case C::kLabel:
      method = &TdlgMain::mnuLabelClick;
      break;
    case C::kFormat:
      method = &TdlgMain::mnuFormatClick;
      break;
    case C::kCopy:
      method = &TdlgMain::mnuCopyClick;
      break;
    case C::kCheck:
      method = &TdlgMain::mnuCheckClick;
      break;
    case C::kInfo:
      method = &TdlgMain::mnuInfoClick;
      break;
    case C::kScanDisk:
      method = &TdlgMain::mnuScanDiskClick;
      break;
    case C::kCvtToFAT32:
      method = &TdlgMain::mnuCvtToFAT32Click;
      break;
    case C::kCvtToHPFS:
      method = &TdlgMain::mnuCvtToHPFSClick;
      break;
    case C::kCvtToNTFS:
      method = &TdlgMain::mnuCvtToNTFSClick;
      break;
    case C::kCvtToFAT:
      method = &TdlgMain::mnuCvtToFATClick;
      break;
    case C::kBadSectRetest:
      method = &TdlgMain::mnuBadSectRetestClick;
      break;
    case C::kHidePart:
      method = &TdlgMain::mnuHidePartClick;
      break;
    case C::kUnhidePart:
      method = &TdlgMain::mnuUnhidePartClick;
      break;
    case C::kResizeRoot:
      method = &TdlgMain::mnuResizeRootClick;
      break;
    case C::kSetActive:
      method = &TdlgMain::mnuSetActiveClick;
      break;
    case C::kClustAnalyzer:
      method = &TdlgMain::mnuClustAnalyzerClick;
      break;
    case C::kApplyChanges:
      method = &TdlgMain::mnuApplyChangesClick;
      break;
    case C::kDiscardChanges:
      method = &TdlgMain::mnuDiscardChangesClick;
      break;
    case C::kModifyPrefs:
      method = &TdlgMain::mnuModifyPrefsClick;
      break;
    case C::kExit:
      method = &TdlgMain::mnuExitClick;
      break;
    case C::kTesselor:
    case C::kShiftwell:
    case C::kStarlume:
    case C::kRescue:
      method = &TdlgMain::mnuToolClick;
      break;
    case C::kIBMBMConf:
      method = &TdlgMain::mnuIBMBMConfClick;
      break;
    case C::kWizCreate:
      method = &TdlgMain::mnuWizCreateClick;
      break;
    case C::kWizRebalance:
      method = &TdlgMain::mnuWizRebalanceClick;
      break;
    case C::kWizPrepare:
      method = &TdlgMain::mnuWizPrepareClick;
      break;
    case C::kWizAnalyze:
      method = &TdlgMain::mnuWizAnalyzeClick;
      break;
    case C::kWizReclaim:
      method = &TdlgMain::mnuWizReclaimClick;
      break;
    case C::kContents:
      method = &TdlgMain::mnuContentsClick;
      break;
    case C::kIndex:
      method = &TdlgMain::mnuIndexClick;
      break;
    case C::kAbout:
      method = &TdlgMain::mnuAboutClick;
      break;
    default:
      return {};
  }
  return [this, method](TObject* sender) { (this->*method)(sender); };
}

void TdlgMain::BuildMenus() {
  MainMenu1 = new TMainMenu(this);
  MainMenu1->SetName("MainMenu1");
  TMenuItem* root = MainMenu1->Items();
  const auto add = [this](TMenuItem* parent, const MenuEntry& entry, bool popup) {
    TMenuItem* item = NewItem(this, parent, (popup ? "pop" : "mnu") + std::string(entry.name), entry.caption, entry.hint);
    item->ShortCut = popup ? 0 : entry.shortcut;
    item->OnClick = Handler(entry.command);
    (popup ? popupItems_ : menuItems_)[Index(entry.command)] = item;
    return item;
  };

  mnuGeneral = NewItem(this, root, "mnuGeneral", "&General");
  for (const MenuEntry& s : kGeneralItems) add(mnuGeneral, s, false);
  Separator(this, mnuGeneral);
  add(mnuGeneral, {C::kModifyPrefs, "ModifyPrefs", "&Preferences...", "Modify the preferences"}, false);
  mnuRescueGeneral = NewItem(this, mnuGeneral, "mnuRescueGeneral", "&Create Rescue Diskette",
                             "Launch the program that creates a rescue diskette");
  mnuRescueGeneral->SetVisible(false);
  Separator(this, mnuGeneral);
  add(mnuGeneral, {C::kExit, "Exit", "E&xit", "Exit Kelvane"}, false);

  root->Add(DiskMap->mnuDrives);
  root->Add(DiskMap->mnuPartitions);

  popPartition = new TPopupMenu(this);
  popPartition->SetName("popPartition");
  mnuOperations = NewItem(this, root, "mnuOperations", "&Operations");
  for (bool popup : {false, true}) {
    TMenuItem* parent = popup ? popPartition->Items() : mnuOperations;
    for (const MenuEntry& s : kOperationItems) add(parent, s, popup);
    Separator(this, parent);
    TMenuItem* convert = NewItem(this, parent, popup ? "popConvert" : "mnuConvert", "Con&vert");
    TMenuItem* credits = NewItem(this, convert, popup ? "popCredits" : "mnuCredits", "Credits");
    credits->SetVisible(false);
    if (!popup) mnuCredits = credits;
    credits->OnClick = [this](TObject* sender) { mnuCreditsClick(sender); };
    for (const MenuEntry& s : kConvertItems) add(convert, s, popup);
    TMenuItem* advanced =
        NewItem(this, parent, popup ? "popAdvanced" : "mnuAdvanced", popup ? "&Advanced " : "&Advanced");
    for (const MenuEntry& s : kAdvancedItems) add(advanced, s, popup);
    (popup ? popConvert : mnuConvert) = convert;
    (popup ? popAdvanced : mnuAdvanced) = advanced;
  }
  PopupItem(C::kCvtToNTFS)->SetCaption("Convert FAT to NTFS");
  PopupItem(C::kClustAnalyzer)->Hint = "Change the cluster size on the selected partition";

  mnuTools = NewItem(this, root, "mnuTools", "&Tools");
  for (const MenuEntry& s : kToolItems) add(mnuTools, s, false);
  mnuWizards = NewItem(this, root, "mnuWizards", "&Wizards");
  for (const MenuEntry& s : kWizardItems) add(mnuWizards, s, false);
  mnuHelp = NewItem(this, root, "mnuHelp", "&Help");
  add(mnuHelp, {C::kContents, "Contents", "&Contents", "Show help contents"}, false);
  add(mnuHelp, {C::kIndex, "Index", "&Index", "Show help index"}, false);
  mnuLanguage = NewItem(this, mnuHelp, "mnuLanguage", "&Language");
  mnuLanguage->SetVisible(false);
  Separator(this, mnuHelp);
  add(mnuHelp, {C::kAbout, "About", "&About", "Show the Kelvane version information"}, false);
  SetMenu(MainMenu1);
}

void TdlgMain::BuildToolbar() {
  dckTop = new TDock97(this);
  dckTop->SetName("dckTop");
  dckTop->SetParent(this);
  tlbrMain = new TToolbar97(this);
  tlbrMain->SetName("tlbrMain");
  tlbrMain->SetCaption("Main");
  tlbrMain->SetCloseButton(false);
  DiskMap->cbxDrives->SetBounds(0, 0, kComboWidth, 21);
  DiskMap->cbxDrives->SetParent(tlbrMain);
  for (const auto& entry : kToolButtons) {
    if (entry.command == C::kCount) {
      auto* separator = new TToolbarSep97(this);
      separator->SetName(entry.name);
      separator->SetParent(tlbrMain);
      continue;
    }
    auto* button = new TToolbarButton97(this);
    button->SetName(entry.name);
    button->SetBounds(0, 0, kButtonWidth, kButtonHeight);
    button->SetGlyph(art::ToolGlyph(entry.command));
    button->SetHint(entry.hint);
    button->SetShowHint(true);
    button->OnClick = Handler(entry.command);
    button->SetParent(tlbrMain);
    toolButtons_[Index(entry.command)] = button;
  }
  tlbrMain->OnDockChanged = [this](TObject* s) { DiskMap->tlbrMainDockChanged(s); };
  tlbrMain->SetDockedTo(dckTop);
}

void TdlgMain::BuildWizardBar() {
  for (const auto& entry : kWizardButtons) {
    auto* picture = new WizardButton(this);
    picture->SetName(std::string("wbtn") + entry.name);
    picture->SetParent(pnlWizardBar);
    picture->SetBounds(entry.left, entry.top, kWizardPictureWidth, kWizardPictureHeight);
    picture->SetBitmap(art::WizardPicture(entry.command));
    picture->SetHint(entry.hint);
    picture->SetShowHint(true);
    picture->OnClick = Handler(entry.command);
    const TBitmap captionPicture = art::WizardCaption(entry.caption);
    auto* text = new WizardTextButton(this);
    text->SetName(std::string("wtbtn") + entry.name);
    text->SetParent(pnlWizardBar);
    text->SetBounds(entry.left + kWizardPictureWidth + kWizardTextGap,
                    entry.top + (kWizardPictureHeight - captionPicture.Height()) / 2, captionPicture.Width(),
                    captionPicture.Height());
    text->SetBitmap(captionPicture);
    text->SetCaption(entry.caption);
    text->SetHint(entry.hint);
    text->SetShowHint(true);
    text->OnClick = Handler(entry.command);
    text->SetLinkedControl(picture);
    picture->SetLinkedControl(text);
    wizardPictures_[Index(entry.command)] = picture;
    wizardTexts_[Index(entry.command)] = text;
  }
}

// ---- creation ----

void TdlgMain::FormCreate(TObject*) { started_ = CreateProgram(); }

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
    kvSetErrorCause(ERR_NO_DISK_ACCESS, error);
    return ERR_NO_DISK_ACCESS;
  }
  // A program that runs for hours keeps no log of its requests.
  for (uint32_t i = 0; i < driver.DiskCount(); ++i) driver.Unit(i)->SetLogging(false);
  platform::ResetDriveMap();
  return KV_OK;
}

}  // namespace

bool TdlgMain::CreateProgram() {
  Application->HintHidePause = kHintHidePause;
  // The model is made before the disks are opened: the drive types it keeps are the system's
  // own (a network drive on a letter the disks then give to a partition is a conflict).
  engine_.reset(new (std::nothrow) model::VEngine());
  selection_.engine = engine_.get();
  SetCaption(MessageText(kMsgTitle));

  const std::string commandLine = EngineCommandLine().empty() ? kDefaultModule : EngineCommandLine();
  uint32_t status = 0;
  KVRET ret = OpenMachineDisks();
  if (ret == KV_OK)
    ret = engine_ == nullptr ? ERR_NO_MEMORY
                             : engine_->StartEngine(ARGS_SPLIT_REQUESTED, commandLine.c_str(), 0, nullptr, &status);
  if (ret != KV_OK) {
    Fail(model::WithCause(MessageText(kMsgInitFailed) + FormatMessage(": %s %lu.", {MessageText(kMsgError), ret}),
                          kvTakeErrorCause(ret)),
         MessageText(kMsgError));
    return false;
  }
  if (engine_->ReadPreferences() != KV_OK)
    Application->MessageBox(MessageText(kMsgReadPrefsFailed), MessageText(kMsgReadPrefsCaption), MB_OK);
  bridge_ = std::make_unique<InstalledMainBridge>(engine_->GetPreferences());
  // A move that a power loss interrupted was finished, undone or left alone by the engine's
  // start: the person hears of it once.
  for (int32_t i = 0; i < kvMoveResumeReportCount(); ++i) {
    const MOVE_RESUME_REPORT* r = kvMoveResumeReport(i);
    const bool done = r->result == KV_OK || r->result == MOVE_RESUME_UNDONE;
    Application->MessageBox(r->text, MessageText(kMsgTitle),
                            MB_OK | (done ? MB_ICONINFORMATION : MB_ICONWARNING));
  }
  if (engine_->ScanDisks(1) != KV_OK) {
    Fail(MessageText(kMsgLetterConflict), MessageText(kMsgLetterConflictCaption));
    return false;
  }
  gui_ = std::make_unique<model::QJ_GUI>();
  selector_ = std::make_unique<CIBASE>(CI_TYPE_SELECTION, &selection_);
  CreatePreferencesDialog();
  FillDriveLists();
  RefreshMap();
  preferences_ = engine_->GetPreferences();
  MenuItem(C::kIBMBMConf)->SetVisible(enIsBootManagerPresent() == KV_OK);
  EnableTools();
  if (engine_->GetDriveCount() > 0 && engine_->GetDrive(0)->IsReadOnly() != 0) tmrInitMsg->SetEnabled(true);
  if (engine_->GetDriveCount() < 2) DiskMap->mnuDrives->SetVisible(false);
  const TRect screen = GetWorkArea();
  if (screen.Height() < Height()) SetHeight(screen.Height() - kScreenMargin);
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

void TdlgMain::FormShow(TObject*) {
  if (g_pSplash == nullptr) return;
  TdlgSplash* splash = g_pSplash;
  g_pSplash = nullptr;
  splash->Hide();
  splash->Free();
}

void TdlgMain::FormResize(TObject*) {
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
  tmrInitMsg->SetEnabled(false);
  tmrInitMsg->SetInterval(0);
  if (bridge_ != nullptr) TDiskMapView::TellReadOnly(engine_->GetDrive(static_cast<size_t>(selection_.drive)));
}

// ---- closing ----

void TdlgMain::FormCloseQuery(TObject*, bool& canClose) {
  canClose = true;
  if (busy_ > 0) {
    // A command is running in this window: the close comes when it has ended.
    canClose = false;
    closePending_ = true;
    return;
  }
  if (kvIsRebooting() || engine_ == nullptr || !started_) return;
  if (engine_->GetBuilder() != nullptr && engine_->GetBuilder()->HasOperations()) {
    const int answer = Application->MessageBox(MessageText(kMsgChangesMade), MessageText(kMsgConfirm),
                                               MB_YESNOCANCEL | MB_ICONQUESTION);
    if (answer == IDCANCEL) {
      canClose = false;
      return;
    }
    if (answer == IDYES) {
      const bool restartBefore = engine_->RestartNeeded();
      if (!ApplyPending()) {
        canClose = false;
        return;
      }
      if (restartBefore) {
        enReboot("");
        return;
      }
    }
  }
  if (engine_->RestartNeeded()) {
    if (kvUiBridge().ConfirmOkCancel(kMsgWarning, kMsgRebootForLetters, kWarningKind) != KV_OK) {
      canClose = false;
      return;
    }
    enReboot("");
  }
}

void TdlgMain::FormDestroy(TObject*) {
  started_ = false;
  DestroyPreferencesDialog();
  gui_.reset();
  // The engine's stop deletes its preferences object; this window only forgets it.
  preferences_ = nullptr;
  selection_.engine = nullptr;
  engine_.reset();
  bridge_.reset();
  selector_.reset();
}

}  // namespace ui
