// The commands of the main window: their rows, which ones a selection allows, and their
// handlers.
#include <memory>
#include <new>

#include "engine/batch/kvbatch_build.h"
#include "engine/kvapi.h"
#include "engine/kvengine.h"
#include "engine/kvpref.h"
#include "engine/kvreboot.h"
#include "engine/uibridge.h"
#include "ui/controls/message_catalogue.h"
#include "ui/controls/tb97_button.h"
#include "ui/controls/wizardbuttons.h"
#include "ui/main/bm_config.h"
#include "ui/main/bridge_forms.h"
#include "ui/main/diskmap.h"
#include "ui/main/dlg_clusters.h"
#include "ui/main/dlg_convert.h"
#include "ui/main/dlg_copy.h"
#include "ui/main/dlg_create.h"
#include "ui/main/dlg_info.h"
#include "ui/main/dlg_main.h"
#include "ui/main/dlg_main_art.h"
#include "ui/main/dlg_ops.h"
#include "ui/main/dlg_resize.h"
#include "ui/main/tools.h"
#include "ui/model/bridge_ui.h"
#include "ui/model/ci_commands.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"
#include "ui/wizards/analyze_wizard.h"
#include "ui/wizards/create_wizard.h"
#include "ui/wizards/newos_wizard.h"
#include "ui/wizards/rebalance_wizard.h"
#include "ui/wizards/reclaim_wizard.h"

namespace ui {

using namespace platform::forms;
using C = MainCommand;

namespace {

// Catalogue numbers.
constexpr int kMsgApplyNow = 587, kMsgApplyCaption = 761;
// The numbers ending in Now are the questions put before applying or discarding; those ending in
// Caption are the titles of the message boxes.
constexpr int kMsgDiscardNow = 609, kMsgDiscardCaption = 758;
constexpr int kMsgDeleteCaption = 187, kMsgDeleteText = 188;
// The hide item needs two captions for each state, one for the main menu and one for the popup
// menu. HideItemFor picks the pair that fits the block.
constexpr int kMsgHideMain = 798, kMsgHidePopup = 797, kMsgUnhideMain = 788, kMsgUnhidePopup = 787;
constexpr int kMsgNoHideMain = 795, kMsgNoHidePopup = 796;
constexpr int kMsgErrorCaption = 620;
constexpr uint32_t kPlainMessage = 0;

// The help requests of the Help menu: the finder on its contents tab, the index by a
// partial key.
constexpr int kHelpFinder = 15, kHelpPartialKey = 0x105;

// The apply ended with the model read again from the disks: what was pending is gone.
constexpr const char* kTextPendingDropped =
    "The changes could not all be applied. The disks were read again, so the changes that were "
    "still pending have been dropped.";

// The key must be an upper-case letter or a digit, since only there does the character code equal
// the Windows virtual key code.
constexpr TShortCut Ctrl(char key) { return scCtrl | static_cast<TShortCut>(key); }

using E = CommandEnable;
using M = CommandMenu;
using W = TdlgMain;

// One row per command, at the index given by its MainCommand value, because CommandRow looks rows
// up by that index. `enable` decides which method switches the command: kSelection rows go by
// `allows`, which must be set because it is called without a null test, kTool rows by the presence
// of the program, and kPending rows by whether changes are waiting. The kTool rows share one
// handler, which finds its row again from the menu item that was clicked.
constexpr MainCommandRow kRows[] = {
    {.command = C::kMoveResize, .name = "MoveResize", .menu = M::kOperations, .caption = "&Resize / Move...",
     .hint = "Resize and/or move the selected partition", .glyph = art::GlyphMoveResize,
     .toolHint = "Resize / Move partition", .handler = &W::mnuMoveResizeClick, .enable = E::kSelection,
     .allows = [](const TPartPanel& b) { return b.CanMove || b.CanResize; }},
    {.command = C::kCreate, .name = "Create", .menu = M::kOperations, .caption = "Crea&te...",
     .hint = "Create a new partition using the selected free space", .glyph = art::GlyphCreate,
     .toolHint = "Create partition", .handler = &W::mnuCreateClick, .enable = E::kSelection,
     .allows = [](const TPartPanel& b) { return b.CanCreate; }},
    {.command = C::kDelete, .name = "Delete", .menu = M::kOperations, .caption = "&Delete...",
     .hint = "Delete the selected partition", .glyph = art::GlyphDelete, .toolHint = "Delete partition",
     .handler = &W::mnuDeleteClick, .enable = E::kSelection, .allows = [](const TPartPanel& b) { return b.CanDelete; },
     .offUntilSelected = true},
    {.command = C::kLabel, .name = "Label", .menu = M::kOperations, .caption = "&Label...",
     .hint = "Create or change the selected partitions label", .glyph = art::GlyphLabel,
     .toolHint = "Set label for partition", .handler = &W::mnuLabelClick, .enable = E::kSelection,
     .allows = [](const TPartPanel& b) { return b.CanSetLabel; }},
    {.command = C::kFormat, .name = "Format", .menu = M::kOperations, .caption = "&Format...",
     .hint = "Format the selected partition", .glyph = art::GlyphFormat, .toolHint = "Format partition",
     .handler = &W::mnuFormatClick, .enable = E::kSelection, .allows = [](const TPartPanel& b) { return b.CanFormat; }},
    {.command = C::kCopy, .name = "Copy", .menu = M::kOperations, .caption = "Cop&y...",
     .hint = "Copy the selected partition to existing free space", .glyph = art::GlyphCopy,
     .toolHint = "Copy partition", .handler = &W::mnuCopyClick, .enable = E::kSelection,
     .allows = [](const TPartPanel& b) { return b.CanCopy; }},
    {.command = C::kCheck, .name = "Check", .menu = M::kOperations, .caption = "&Check...",
     .hint = "Check for errors on the selected partition", .glyph = art::GlyphCheck, .toolHint = "Check partition",
     .handler = &W::mnuCheckClick, .enable = E::kSelection, .allows = [](const TPartPanel& b) { return b.CanCheck; }},
    {.command = C::kInfo, .name = "Info", .menu = M::kOperations, .caption = "&Info...",
     .hint = "Get detailed information about the selected partition", .glyph = art::GlyphInfo,
     .toolHint = "Partition information", .handler = &W::mnuInfoClick, .enable = E::kSelection,
     .allows = [](const TPartPanel& b) { return b.CanCheckInfo; }},
    {.command = C::kScanDisk, .name = "ScanDisk", .menu = M::kOperations, .caption = "MS &ScanDisk",
     .hint = "Run the Microsoft ScanDisk program on the selected partition", .handler = &W::mnuScanDiskClick,
     .enable = E::kSelection, .allows = [](const TPartPanel& b) { return b.CanCheckNative; }},

    {.command = C::kCvtToFAT32, .name = "CvtToFAT32", .menu = M::kConvert, .caption = "Convert FAT to FAT&32",
     .hint = "Convert selected partition from FAT to FAT32", .handler = &W::mnuCvtToFAT32Click,
     .enable = E::kSelection, .allows = [](const TPartPanel& b) { return b.CanConvertFAT32; }},
    {.command = C::kCvtToHPFS, .name = "CvtToHPFS", .menu = M::kConvert, .caption = "Convert FAT to &HPFS",
     .hint = "Convert selected partition from FAT to HPFS", .handler = &W::mnuCvtToHPFSClick,
     .enable = E::kSelection, .allows = [](const TPartPanel& b) { return b.CanConvertHPFS; }},
    {.command = C::kCvtToNTFS, .name = "CvtToNTFS", .menu = M::kConvert, .caption = "Convert FAT to &NTFS",
     .hint = "Convert selected partition from FAT to NTFS", .popupCaption = "Convert FAT to NTFS",
     .handler = &W::mnuCvtToNTFSClick, .enable = E::kSelection,
     .allows = [](const TPartPanel& b) { return b.CanConvertNTFS; }},
    {.command = C::kCvtToFAT, .name = "CvtToFAT", .menu = M::kConvert, .caption = "Convert FAT32 to &FAT",
     .hint = "Convert selected partition from FAT32 to FAT", .handler = &W::mnuCvtToFATClick,
     .enable = E::kSelection, .allows = [](const TPartPanel& b) { return b.CanConvertFAT; }},

    {.command = C::kChgDriveLetter, .name = "ChgDriveLetter", .menu = M::kAdvanced,
     .caption = "&Change Drive Letter...", .hint = "Change the drive letter of the selected partition",
     .enable = E::kNever},
    {.command = C::kBadSectRetest, .name = "BadSectRetest", .menu = M::kAdvanced, .caption = "&Bad Sector Retest...",
     .hint = "Retest the selected partition for bad sectors", .handler = &W::mnuBadSectRetestClick,
     .enable = E::kSelection, .allows = [](const TPartPanel& b) { return b.CanRetestBadSects; }},
    {.command = C::kHidePart, .name = "HidePart", .menu = M::kAdvanced, .caption = "&Hide Partition",
     .hint = "Mark the selected partition as hidden so the OS will not see it", .handler = &W::mnuHidePartClick,
     .enable = E::kHideItem},
    // Served by the hide item when the block is hidden.
    {.command = C::kUnhidePart, .name = "UnhidePart", .hint = "Unhide the selected partition so the OS will see it",
     .handler = &W::mnuUnhidePartClick, .enable = E::kHideItem},
    {.command = C::kResizeRoot, .name = "ResizeRoot", .menu = M::kAdvanced, .caption = "Resize R&oot...",
     .hint = "Change the number of files that can be in the root of the selected partition",
     .handler = &W::mnuResizeRootClick, .enable = E::kSelection,
     .allows = [](const TPartPanel& b) { return b.CanResizeRoot; }},
    {.command = C::kSetActive, .name = "SetActive", .menu = M::kAdvanced, .caption = "&Set Active...",
     .hint = "Make the selected partition active", .handler = &W::mnuSetActiveClick, .enable = E::kSelection,
     .allows = [](const TPartPanel& b) { return b.CanSetActive; }},
    {.command = C::kClustAnalyzer, .name = "ClustAnalyzer", .menu = M::kAdvanced, .caption = "&Resize Clusters...",
     .hint = "Change the cluster size on the selected FAT partition",
     .popupHint = "Change the cluster size on the selected partition", .handler = &W::mnuClustAnalyzerClick,
     .enable = E::kSelection, .allows = [](const TPartPanel& b) { return b.CanResizeCluster; }},

    {.command = C::kApplyChanges, .name = "ApplyChanges", .menu = M::kGeneral, .caption = "&Apply Changes",
     .hint = "Apply the changes that are pending", .shortcut = Ctrl('A'), .glyph = art::GlyphApply,
     .toolHint = "Apply changes", .toolSeparator = "tbsepApply", .wizardPicture = art::WizardApplyPicture,
     .wizardLeft = 480, .wizardTop = 8, .wizardCaption = "Appl&y Changes", .handler = &W::mnuApplyChangesClick,
     .enable = E::kPending},
    {.command = C::kDiscardChanges, .name = "DiscardChanges", .menu = M::kGeneral, .caption = "&Discard Changes",
     .hint = "Throw away all of the pending changes", .shortcut = Ctrl('D'), .glyph = art::GlyphDiscard,
     .toolHint = "Discard changes", .handler = &W::mnuDiscardChangesClick, .enable = E::kPending},
    {.command = C::kModifyPrefs, .name = "ModifyPrefs", .menu = M::kGeneral, .separatorBefore = true,
     .caption = "&Preferences...", .hint = "Modify the preferences", .handler = &W::mnuModifyPrefsClick},
    {.command = C::kExit, .name = "Exit", .menu = M::kGeneral, .separatorBefore = true, .caption = "E&xit",
     .hint = "Exit Kelvane", .wizardPicture = art::WizardExitPicture, .wizardLeft = 480, .wizardTop = 108,
     .handler = &W::mnuExitClick},

    {.command = C::kTesselor, .name = "Tesselor", .menu = M::kTools, .caption = "&Tesselor",
     .hint = "Launch the Tesselor program", .handler = &W::mnuToolClick, .enable = E::kTool,
     .tool = Tool::Tesselor},
    {.command = C::kShiftwell, .name = "Shiftwell", .menu = M::kTools, .caption = "&Shiftwell",
     .hint = "Launch the Shiftwell program", .handler = &W::mnuToolClick, .enable = E::kTool,
     .tool = Tool::Shiftwell},
    {.command = C::kStarlume, .name = "Starlume", .menu = M::kTools, .caption = "&Starlume Configuration",
     .hint = "Launch the Starlume configuration program", .handler = &W::mnuToolClick, .enable = E::kTool,
     .tool = Tool::StarlumeConfig},
    {.command = C::kIBMBMConf, .name = "IBMBMConf", .menu = M::kTools, .caption = "&IBM Boot Manager Configuration",
     .hint = "Launch the IBM Boot Manager Configuration", .handler = &W::mnuIBMBMConfClick},
    {.command = C::kRescue, .name = "Rescue", .menu = M::kTools, .caption = "&Create Rescue Diskette",
     .hint = "Launch the program that creates a rescue diskette", .handler = &W::mnuToolClick, .enable = E::kTool,
     .tool = Tool::RescueDisk},

    {.command = C::kWizCreate, .name = "WizCreate", .menu = M::kWizards, .caption = "&Create new partition",
     .hint = "Run wizard to create a new partition", .wizardPicture = art::WizardCreatePicture, .wizardLeft = 12,
     .wizardTop = 8, .handler = &W::mnuWizCreateClick},
    {.command = C::kWizRebalance, .name = "WizRebalance", .menu = M::kWizards, .caption = "&Redistribute free space",
     .hint = "Run wizard to redistribute the free space that is spread across partitions",
     .wizardPicture = art::WizardRebalancePicture, .wizardLeft = 12, .wizardTop = 108,
     .handler = &W::mnuWizRebalanceClick},
    {.command = C::kWizPrepare, .name = "WizPrepare", .menu = M::kWizards,
     .caption = "&Prepare for new operating system",
     .hint = "Run wizard to create a partition for a new operating system",
     .wizardPicture = art::WizardPreparePicture, .wizardLeft = 232, .wizardTop = 58,
     .handler = &W::mnuWizPrepareClick},
    {.command = C::kWizAnalyze, .name = "WizAnalyze", .menu = M::kWizards, .caption = "&Analyze and recommend",
     .hint = "Run wizard to analyze your hard-drives and make recommendations",
     .wizardPicture = art::WizardAnalyzePicture, .wizardLeft = 12, .wizardTop = 58,
     .handler = &W::mnuWizAnalyzeClick},
    {.command = C::kWizReclaim, .name = "WizReclaim", .menu = M::kWizards, .caption = "Reclaim &wasted space",
     .hint = "Run wizard to reclaim space that is being wasted on your drives",
     .wizardPicture = art::WizardReclaimPicture, .wizardLeft = 232, .wizardTop = 8,
     .handler = &W::mnuWizReclaimClick},

    {.command = C::kContents, .name = "Contents", .menu = M::kHelp, .caption = "&Contents",
     .hint = "Show help contents", .handler = &W::mnuContentsClick},
    {.command = C::kIndex, .name = "Index", .menu = M::kHelp, .caption = "&Index", .hint = "Show help index",
     .handler = &W::mnuIndexClick},
    {.command = C::kAbout, .name = "About", .menu = M::kHelp, .separatorBefore = true, .caption = "&About",
     .hint = "Show the Kelvane version information", .handler = &W::mnuAboutClick},
};
// The order check below walks only the rows that exist, so a row missing at the end would pass it.
// This comparison of the sizes catches that case.
static_assert(std::size(kRows) == kMainCommandCount, "one row per command");

// Compares each row's index with the value of its command. Swapping the rows of kDelete and
// kLabel, or giving a command twice, stops the build here instead of running the wrong handler
// later.
constexpr bool RowsInCommandOrder() {
  for (size_t i = 0; i < std::size(kRows); ++i)
    if (static_cast<size_t>(kRows[i].command) != i) return false;
  return true;
}
static_assert(RowsInCommandOrder(), "the rows follow MainCommand's order");

}  // namespace

// The span refers to a constant table with static storage, so callers may keep it and the row
// references for as long as the program runs.
std::span<const MainCommandRow> CommandRows() { return kRows; }
// The index is not checked: the argument must be a real command, not a count or a cast from some
// other number.
const MainCommandRow& CommandRow(MainCommand command) { return kRows[static_cast<size_t>(command)]; }

// Asks each kSelection row about the block and returns the answers in table order, without
// touching a control. If only CanDelete is set, kDelete is paired with true and the other commands
// of the list with false. UpdateCommands applies the result to the window.
std::vector<std::pair<MainCommand, bool>> SelectionCommandStates(const TPartPanel& block) {
  std::vector<std::pair<MainCommand, bool>> states;
  for (const MainCommandRow& row : kRows)
    if (row.enable == CommandEnable::kSelection) states.emplace_back(row.command, row.allows(block));
  return states;
}

// Decides what the shared hide item does for this block. CanHide is tested first and so wins if
// both flags are set. When neither is set the item still gets a command and captions of its own,
// but is disabled.
HideItem HideItemFor(const TPartPanel& block) {
  if (block.CanHide) return {C::kHidePart, kMsgHideMain, kMsgHidePopup, true};
  if (block.CanUnhide) return {C::kUnhidePart, kMsgUnhideMain, kMsgUnhidePopup, true};
  return {C::kHidePart, kMsgNoHideMain, kMsgNoHidePopup, false};
}

// ---- HourGlass ----

HourGlass::HourGlass() {
  // The main form's cursor is set as well as the screen's. The form may not exist when this runs,
  // hence the null test here and again in the destructor.
  Application->SetScreenCursor(crHourGlass);
  if (g_pMainForm != nullptr) g_pMainForm->SetCursor(crHourGlass);
}

HourGlass::~HourGlass() {
  // The cursors go back to the default, not to a remembered value, so with two of these objects
  // alive the first one to end already brings back the normal cursor.
  Application->SetScreenCursor(crDefault);
  if (g_pMainForm != nullptr) g_pMainForm->SetCursor(crDefault);
}

// ---- Busy ----

TdlgMain::Busy::Busy(TdlgMain& window) : window_(window) { ++window_.busy_; }

// Handlers nest, for example when a dialog calls ApplyPending, so busy_ is a count and only the
// outermost object goes on past the first line. What was held back during the command is then
// caught up on: the read-only notice through its timer, or the close through the event loop. A
// waiting close takes precedence and the notice is then not started.
TdlgMain::Busy::~Busy() {
  if (--window_.busy_ > 0) return;
  if (window_.readOnlyNoticePending_ && !window_.closePending_) {
    // The read-only notice held back while the command's windows were open, from the loop.
    window_.tmrInitMsg->SetInterval(1);
    window_.tmrInitMsg->SetEnabled(true);
  }
  if (!window_.closePending_) return;
  // Cleared before the call is posted, so one request leads to one posted close.
  window_.closePending_ = false;
  // The close comes from the event loop, once the command's windows are gone.
  std::weak_ptr<bool> alive = window_.alive_;
  // The window may be destroyed before the posted call runs. The call therefore carries a weak
  // reference to the alive flag and uses the raw pointer only if the flag still exists and is
  // true.
  TdlgMain* window = &window_;
  if (TWidgetSet* ws = WidgetSet()) {
    ws->PostCall([window, alive] {
      if (auto a = alive.lock(); a && *a) window->Close();
    });
  }
}

// ---- enabling ----

void TdlgMain::EnableTools() {
  // The path is fetched once and used to look for each tool.
  const std::string program = kvProgramPath();
  for (const MainCommandRow& row : kRows)
    if (row.enable == CommandEnable::kTool) SetCommandEnabled(row.command, ToolExists(row.tool, program));
  // The second rescue item has no row of its own and copies the state of the one in the Tools
  // menu. It must come after the loop, which sets that state.
  mnuRescueGeneral->SetEnabled(MenuItem(C::kRescue)->Enabled());
}

// Switches all the controls that stand for one command together. Each lookup may give null, since
// many commands lack a toolbar button or a wizard picture, so each result is tested by itself.
void TdlgMain::SetCommandEnabled(MainCommand c, bool enabled) {
  if (TMenuItem* item = MenuItem(c)) item->SetEnabled(enabled);
  if (TMenuItem* item = PopupItem(c)) item->SetEnabled(enabled);
  if (TToolbarButton97* button = ToolButton(c)) button->SetEnabled(enabled);
  if (TWizardButtonBase* button = WizardPicture(c)) button->SetEnabled(enabled);
  if (TWizardButtonBase* button = WizardText(c)) button->SetEnabled(enabled);
}

// Brings the menus and buttons in line with the selected block. Without a block it returns at once
// and the controls keep their last state. The steps run in a single try block, so an exception
// skips the remaining ones, the submenus included.
void TdlgMain::UpdateCommands(TPartPanel* block) {
  if (block == nullptr) return;
  try {
    // This command depends on the disks rather than on the block, so it is shown or hidden by
    // asking the engine each time.
    MenuItem(C::kIBMBMConf)->SetVisible(enIsBootManagerPresent() == KV_OK);
    // Only the main menu item is compared, and the rest is assumed to match it; that saves
    // needless repainting. For this to hold, a selection command must be switched through
    // SetCommandEnabled and not on a single control.
    for (const auto& [command, enabled] : SelectionCommandStates(*block))
      if (MenuItem(command)->Enabled() != enabled) SetCommandEnabled(command, enabled);
    for (const MainCommandRow& row : kRows) {
      // Commands marked kNever are hidden, not greyed. In the table this is kChgDriveLetter, which
      // has no handler.
      if (row.enable != CommandEnable::kNever) continue;
      MenuItem(row.command)->SetVisible(false);
      PopupItem(row.command)->SetVisible(false);
    }
    const HideItem hide = HideItemFor(*block);
    // One menu item serves two commands, so the handler has to change along with the caption.
    // Otherwise an item reading as unhide could still start the hide dialog.
    const auto handler = Handler(hide.command);
    HideMenuItem()->SetCaption(MessageText(hide.mainCaption));
    HidePopupItem()->SetCaption(MessageText(hide.popupCaption));
    HideMenuItem()->SetEnabled(hide.enabled);
    HidePopupItem()->SetEnabled(hide.enabled);
    HideMenuItem()->OnClick = handler;
    HidePopupItem()->OnClick = handler;
    // The status bar says what the item does now.
    HideMenuItem()->Hint = CommandRow(hide.command).hint;
    HidePopupItem()->Hint = CommandRow(hide.command).hint;
    // Comes last because it reads the enabled and visible states that the steps above have just
    // set.
    UpdateSubMenus();
  } catch (...) {
    // Enabling never stops the window.
  }
}

// Greys a submenu when nothing in it can be used. An item counts only if it is both enabled and
// visible, so a hidden command cannot keep its submenu open.
void TdlgMain::UpdateSubMenus() {
  for (TMenuItem* sub : {mnuConvert, mnuAdvanced, popConvert, popAdvanced}) {
    bool any = false;
    for (TMenuItem* item : sub->ItemList()) any = any || (item->Enabled() && item->Visible());
    sub->SetEnabled(any);
  }
}

// Switches the apply and discard commands according to whether changes are waiting. Their wizard
// buttons are hidden as well as disabled when there are none; the null test is for a command
// without such buttons, like kDiscardChanges.
void TdlgMain::UpdatePendingCommands(bool pending) {
  for (const MainCommandRow& row : kRows) {
    if (row.enable != CommandEnable::kPending) continue;
    SetCommandEnabled(row.command, pending);
    for (TWizardButtonBase* b : {WizardPicture(row.command), WizardText(row.command)})
      if (b != nullptr) b->SetVisible(pending);
  }
}

// ---- the partition commands ----

void TdlgMain::ShowError(KVRET code) { kvUiBridge().ShowError(code, CI_ERROR_SEVERITY, 0, 0, 0); }

void TdlgMain::mnuMoveResizeClick(TObject*) {
  const model::VPartition* partition = selector_ != nullptr ? selector_->GetSelectedPartition() : nullptr;
  if (partition == nullptr) return;
  // The FAT class has a move and resize dialog of its own, and the other classes share the general
  // one. With nothing selected the method has returned already and no dialog opens.
  if (partition->GetFsClass() == model::CLASS_FAT) {
    RunDialog<TdlgMoveResizeFAT>();
  } else {
    RunDialog<TdlgMoveResize>();
  }
}

void TdlgMain::mnuDeleteClick(TObject*) {
  // Declared before the hourglass and the command, so it is destroyed after them: a close that was
  // waiting is posted only when both are gone.
  Busy busy(*this);
  HourGlass wait;
  // The non-throwing new turns a lack of memory into a null pointer, which the next line maps to
  // an error code, so it takes the same path as a command that reports an error itself. The
  // command stays owned here while RunDelete works with it.
  std::unique_ptr<CI_DELETE> command(new (std::nothrow) CI_DELETE(CI_TYPE_DELETE, &selection_));
  const KVRET error = command == nullptr ? detail::kDialogNotCreated : command->GetErrorCode();
  if (error != KV_OK) {
    ShowError(error);
    return;
  }
  RunDelete(*command);
}

// Asks for confirmation in the way that suits the partition's type, then runs the command and
// redraws the map. The command must have been created without error, as its partition and file
// system are used unchecked.
void TdlgMain::RunDelete(CI_DELETE& command) {
  const uint8_t type = command.GetPartition()->GetFileSystem()->GetType();
  bool confirmed = false;
  if (type == model::FST_NEW || type == model::FST_EXTENDED) {
    // A new or an extended partition gets a plain question instead of the dialog. Any answer other
    // than KV_OK counts as a refusal.
    confirmed = kvUiBridge().ConfirmOkCancel(kMsgDeleteCaption, kMsgDeleteText, kPlainMessage) == KV_OK;
  } else {
    // The other partitions are deleted through the delete dialog, where the label is
    // confirmed; the dialog does not own the command.
    TdlgDelete* dialog = nullptr;
    try {
      // An exception while the form is built becomes a null pointer and is reported below as a
      // dialog that was not created, instead of leaving the handler.
      dialog = NewForm<TdlgDelete>(this, static_cast<CI_DELETE*>(&command));
    } catch (const std::exception&) {
      dialog = nullptr;
    }
    // A dialog can exist and still carry an error from its set-up. It is then reported and never
    // shown, and the question counts as not confirmed.
    const KVRET error = dialog == nullptr ? detail::kDialogNotCreated : dialog->GetErrorCode();
    if (error != KV_OK) {
      ShowError(error);
    } else {
      confirmed = dialog->ShowModal() == mrOk;
    }
    // Freed only after the modal result has been read, and also when the dialog was never shown
    // because of an error.
    if (dialog != nullptr) dialog->Free();
  }
  if (!confirmed) return;
  const KVRET ret = command.ExecuteNow();
  if (ret != KV_OK) ShowError(ret);
  // The map is redrawn after a failure too, so that it shows the model as the command left it. A
  // refused delete has returned before this point.
  RefreshMap();
}

void TdlgMain::mnuCheckClick(TObject*) {
  Busy busy(*this);
  CI_CHECK command(CI_TYPE_CHECK, &selection_);
  // Without a valid command or a bridge to run it under, the click ends quietly and no message is
  // shown.
  if (command.GetErrorCode() != KV_OK || bridge_ == nullptr) return;
  RunUnderCheckBridge(&command, &bridge_->Port());
}

void TdlgMain::mnuCreateClick(TObject*) { RunDialog<TdlgCreatePart>(); }

void TdlgMain::mnuCopyClick(TObject*) { RunDialog<TdlgCopy>(); }

// The report changes nothing: the map stays as it is.
void TdlgMain::mnuInfoClick(TObject*) { ShowDialog<TdlgInfo>(false, DialogRefresh::kNever, {}); }

void TdlgMain::mnuScanDiskClick(TObject*) {
  Busy busy(*this);
  RunScanDisk(this, &selection_);
}

// One dialog serves these three conversions; the last argument tells it which file system to
// convert to.
void TdlgMain::mnuCvtToFAT32Click(TObject*) { RunDialog<TdlgConvert>(true, uint8_t{model::FST_FAT32}); }
void TdlgMain::mnuCvtToHPFSClick(TObject*) { RunDialog<TdlgConvert>(true, uint8_t{model::FST_HPFS}); }
void TdlgMain::mnuCvtToFATClick(TObject*) { RunDialog<TdlgConvert>(true, uint8_t{model::FST_FAT}); }

// A recorded conversion to NTFS is applied at once and the program ends, so that Windows
// finishes it.
void TdlgMain::mnuCvtToNTFSClick(TObject*) {
  Busy busy(*this);  // the close waits for the handler's end
  bool close = false;
  // `close` is filled from the dialog inside the callback, while the dialog still exists, and is
  // acted on only after ShowDialog has returned. The last argument lets the dialog apply the
  // pending changes itself; that call nests a second Busy inside this one.
  ShowDialog<TdlgCvtNTFS>(true, DialogRefresh::kOnOk, [&close](TdlgCvtNTFS& d) { close = d.CloseProgram(); },
                          std::function<bool()>([this] { return ApplyPending(); }));
  if (close) Close();
}

void TdlgMain::mnuUnhidePartClick(TObject*) { RunDialog<TdlgUnhide>(false); }

void TdlgMain::mnuToolClick(TObject* sender) {
  Busy busy(*this);  // the close after a launch waits for the handler's end
  for (const MainCommandRow& row : kRows) {
    // The row is found by comparing the sender with the main menu item of each tool, so a click
    // from a control that is none of these does nothing.
    if (row.enable != CommandEnable::kTool || sender != MenuItem(row.command)) continue;
    ToolContext context;
    // A plain pointer: the window keeps ownership of the engine. The two callbacks hold `this`, so
    // the context must not be used after the window is gone.
    context.engine = engine_.get();
    context.applyPending = [this] { return ApplyPending(); };
    context.closeMainWindow = [this] { Close(); };
    context.programPath = kvProgramPath();
    RunTool(context, row.tool);
    return;
  }
}

void TdlgMain::mnuLabelClick(TObject*) { RunDialog<TdlgLabel>(); }

// Unformatted partitions and free space are formatted at once; a formatted one is confirmed
// first.
void TdlgMain::mnuFormatClick(TObject*) {
  const model::VPartition* partition = selector_ != nullptr ? selector_->GetSelectedPartition() : nullptr;
  // Without a selector or a selection the class is 0, and the choice below is made from that value
  // without touching the partition.
  const int fsClass = partition != nullptr ? partition->GetFsClass() : 0;
  if (fsClass == model::CLASS_UNFORMATTED || fsClass == model::CLASS_FREE) {
    RunDialog<TdlgFormat>();
  } else {
    RunDialog<TdlgFormatConf>();
  }
}

void TdlgMain::mnuBadSectRetestClick(TObject*) { RunDialog<TdlgBSRetest>(); }
void TdlgMain::mnuHidePartClick(TObject*) { RunDialog<TdlgHide>(); }
void TdlgMain::mnuResizeRootClick(TObject*) { RunDialog<TdlgResizeRoot>(); }
void TdlgMain::mnuSetActiveClick(TObject*) { RunDialog<TdlgSetActive>(); }

void TdlgMain::mnuClustAnalyzerClick(TObject*) { RunDialog<TdlgClustAnalysis>(); }

// A wizard changes the disk model only; the map follows whatever it ends with.
void TdlgMain::mnuWizCreateClick(TObject*) { ShowDialog<TfrmCreate>(true, DialogRefresh::kAlways, {}); }
void TdlgMain::mnuWizRebalanceClick(TObject*) { ShowDialog<TfrmRebalance>(true, DialogRefresh::kAlways, {}); }
void TdlgMain::mnuWizPrepareClick(TObject*) { ShowDialog<TfrmNewOS>(true, DialogRefresh::kAlways, {}); }
void TdlgMain::mnuWizAnalyzeClick(TObject*) { ShowDialog<TfrmAnalyze>(true, DialogRefresh::kAlways, {}); }
void TdlgMain::mnuWizReclaimClick(TObject*) { ShowDialog<TfrmReclaim>(true, DialogRefresh::kAlways, {}); }

// The Boot Manager forms write to the disk at once: the map follows whatever they end with.
void TdlgMain::mnuIBMBMConfClick(TObject*) { ShowDialog<TfBmMain>(true, DialogRefresh::kAlways, {}); }

// ---- pending operations ----

void TdlgMain::mnuApplyChangesClick(TObject*) {
  if (Application->MessageBox(MessageText(kMsgApplyNow), MessageText(kMsgApplyCaption), MB_YESNO | MB_ICONQUESTION) ==
      IDYES)
    ApplyPending();
}

// Runs the pending operations as one batch and brings the window up to date. It returns true only
// if the run ended with KV_OK; without an engine it returns false at once. The menu command, the
// tools and the NTFS conversion all come through here, so the question to the user is left to the
// callers.
bool TdlgMain::ApplyPending() {
  if (engine_ == nullptr) return false;
  Busy busy(*this);
  // Has to be read before the run, since afterwards an empty list alone would not tell whether
  // there had been anything to apply.
  const bool hadPending = engine_->GetPendingCount() != 0;
  KVRET ret = KV_OK;
  {
    // The inner block destroys the batch before the window is closed or the selection is changed,
    // as the batch was given a pointer to that selection.
    CI_BATCH batch(CI_TYPE_BATCH, &selection_);
    ret = kvUiBridge().RunCommand(&batch);
  }
  // The batch was handed to the MS-DOS-mode run and the restart did not end the program (the
  // shortcut of Windows 95 leaves Windows by itself): the program ends, as Windows ends it.
  if (ret == KV_OK && kvIsRebooting()) {
    // Busy is still alive here. The method returns without redrawing the map, because the window
    // is about to go, and reports success to its caller.
    Close();
    return true;
  }
  // Whatever the result, an apply that ran rebuilt the model from the disks; one that was
  // declined, or failed before anything was written, left it as it was.
  const bool rebuilt = hadPending && engine_->GetPendingCount() == 0;
  // The count before and after tells what happened. Three pending and then none means the model
  // was rebuilt; three and still three means the apply was declined or failed early, and the map
  // is left alone. None before and none after does not count as rebuilt.
  if (rebuilt) ModelRebuilt();
  // The warning needs both conditions: a failure that left the pending changes in place has
  // dropped nothing. It appears after the map has been redrawn, so the user sees the real state
  // behind it.
  if (ret != KV_OK && rebuilt)
    Application->MessageBox(kTextPendingDropped, MessageText(kMsgErrorCaption), MB_OK | MB_ICONWARNING);
  return ret == KV_OK;
}

// Brings the selection, the map and the drive controls in line with a freshly read model. It uses
// the engine without a null test, so callers make sure that there is one.
void TdlgMain::ModelRebuilt() {
  const int drives = static_cast<int>(engine_->GetDriveCount());
  // The new model may have fewer drives. Drive numbers start at 0, so with two drives left a
  // selected drive 2 no longer exists and the selection falls back to drive 0.
  if (selection_.drive >= drives) selection_.drive = 0;
  // Reset even if the drive is still there, since an old partition number may now mean a different
  // partition. Both values must be settled before the map is redrawn.
  selection_.partition = 0;
  RefreshMap();
  // The check mark in the drive menu and the drive list are set from the selection, so that they
  // agree with the map if the drive had to change.
  TDiskMapView::CheckMenuItem(DiskMap->mnuDrives, selection_.drive);
  DiskMap->cbxDrives->SetItemIndex(selection_.drive);
}

void TdlgMain::mnuDiscardChangesClick(TObject*) {
  if (engine_ == nullptr) return;
  // Anything but a clear Yes, closing the box included, leaves the pending changes as they are.
  if (Application->MessageBox(MessageText(kMsgDiscardNow), MessageText(kMsgDiscardCaption),
                              MB_YESNO | MB_ICONQUESTION) != IDYES)
    return;
  Busy busy(*this);
  // The order matters: the pending changes are thrown away first, then the disks are read again,
  // and only then can ModelRebuilt check the selection against the new number of drives.
  engine_->Clear();
  engine_->ScanDisks(1);
  ModelRebuilt();
}

// ---- the program ----

void TdlgMain::mnuExitClick(TObject*) { Close(); }

void TdlgMain::mnuContentsClick(TObject*) { Application->HelpContext(kHelpFinder); }

void TdlgMain::mnuIndexClick(TObject*) { Application->HelpContext(kHelpPartialKey); }

}  // namespace ui
