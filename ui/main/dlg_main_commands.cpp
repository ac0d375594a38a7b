// The commands of the main window: which ones a selection allows, which ones this build
// carries out, and their handlers.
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
constexpr int kMsgDiscardNow = 609, kMsgDiscardCaption = 758;
constexpr int kMsgDeleteCaption = 187, kMsgDeleteText = 188;
constexpr int kMsgHideMain = 798, kMsgHidePopup = 797, kMsgUnhideMain = 788, kMsgUnhidePopup = 787;
constexpr int kMsgNoHideMain = 795, kMsgNoHidePopup = 796;
constexpr int kMsgErrorCaption = 620;
constexpr uint32_t kPlainMessage = 0;

// The help requests of the Help menu: the finder on its contents tab, the index by a
// partial key.
constexpr int kHelpFinder = 15, kHelpPartialKey = 0x105;

// The Tools menu's items and the programs they start.
constexpr std::pair<MainCommand, Tool> kToolCommands[] = {{C::kTesselor, Tool::Tesselor},
                                                          {C::kShiftwell, Tool::Shiftwell},
                                                          {C::kStarlume, Tool::StarlumeConfig},
                                                          {C::kRescue, Tool::RescueDisk}};

// The apply ended with the model read again from the disks: what was pending is gone.
constexpr const char* kTextPendingDropped =
    "The changes could not all be applied. The disks were read again, so the changes that were "
    "still pending have been dropped.";

}  // namespace

bool CommandWired(MainCommand command) {
  switch (command) {
    case C::kMoveResize:
    case C::kCheck:
    case C::kApplyChanges:
    case C::kDiscardChanges:
    case C::kExit:
    case C::kIBMBMConf:
    case C::kCreate:
    case C::kCopy:
    case C::kInfo:
    case C::kScanDisk:
    case C::kCvtToFAT32:
    case C::kCvtToHPFS:
    case C::kCvtToNTFS:
    case C::kCvtToFAT:
    case C::kUnhidePart:
    case C::kDelete:
    case C::kLabel:
    case C::kFormat:
    case C::kBadSectRetest:
    case C::kHidePart:
    case C::kResizeRoot:
    case C::kSetActive:
    case C::kClustAnalyzer:
    case C::kTesselor:
    case C::kShiftwell:
    case C::kStarlume:
    case C::kRescue:
    case C::kContents:
    case C::kIndex:
    case C::kWizCreate:
    case C::kWizRebalance:
    case C::kWizPrepare:
    case C::kWizAnalyze:
    case C::kWizReclaim:
      return true;
    case C::kModifyPrefs:
    case C::kAbout:
      return true;
    default:
      return false;
  }
}

std::vector<std::pair<MainCommand, bool>> SelectionCommandStates(const TPartPanel& b) {
  return {{C::kCheck, b.CanCheck},
          {C::kScanDisk, b.CanCheckNative},
          {C::kInfo, b.CanCheckInfo},
          {C::kCvtToHPFS, b.CanConvertHPFS},
          {C::kCvtToNTFS, b.CanConvertNTFS},
          {C::kCvtToFAT32, b.CanConvertFAT32},
          {C::kCvtToFAT, b.CanConvertFAT},
          {C::kCopy, b.CanCopy},
          {C::kCreate, b.CanCreate},
          {C::kDelete, b.CanDelete},
          {C::kFormat, b.CanFormat},
          {C::kMoveResize, b.CanMove || b.CanResize},
          {C::kResizeRoot, b.CanResizeRoot},
          {C::kClustAnalyzer, b.CanResizeCluster},
          {C::kBadSectRetest, b.CanRetestBadSects},
          {C::kSetActive, b.CanSetActive},
          {C::kLabel, b.CanSetLabel}};
}

HideItem HideItemFor(const TPartPanel& block) {
  if (block.CanHide) return {C::kHidePart, kMsgHideMain, kMsgHidePopup, true};
  if (block.CanUnhide) return {C::kUnhidePart, kMsgUnhideMain, kMsgUnhidePopup, true};
  return {C::kHidePart, kMsgNoHideMain, kMsgNoHidePopup, false};
}

// ---- HourGlass ----

HourGlass::HourGlass() {
  Application->SetScreenCursor(crHourGlass);
  if (g_pMainForm != nullptr) g_pMainForm->SetCursor(crHourGlass);
}

HourGlass::~HourGlass() {
  Application->SetScreenCursor(crDefault);
  if (g_pMainForm != nullptr) g_pMainForm->SetCursor(crDefault);
}

// ---- Busy ----

TdlgMain::Busy::Busy(TdlgMain& window) : window_(window) { ++window_.busy_; }

TdlgMain::Busy::~Busy() {
  if (--window_.busy_ > 0 || !window_.closePending_) return;
  window_.closePending_ = false;
  // The close comes from the event loop, once the command's windows are gone.
  std::weak_ptr<bool> alive = window_.alive_;
  TdlgMain* window = &window_;
  if (TWidgetSet* ws = WidgetSet()) {
    ws->PostCall([window, alive] {
      if (auto a = alive.lock(); a && *a) window->Close();
    });
  }
}

// ---- enabling ----

void TdlgMain::EnableTools() {
  const std::string program = kvProgramPath();
  for (const auto& [command, tool] : kToolCommands) SetCommandEnabled(command, ToolExists(tool, program));
  mnuRescueGeneral->SetEnabled(MenuItem(C::kRescue)->Enabled());
}

void TdlgMain::SetCommandEnabled(MainCommand c, bool enabled) {
  if (TMenuItem* item = MenuItem(c)) item->SetEnabled(enabled);
  if (TMenuItem* item = PopupItem(c)) item->SetEnabled(enabled);
  if (TToolbarButton97* button = ToolButton(c)) button->SetEnabled(enabled);
  if (TWizardButtonBase* button = WizardPicture(c)) button->SetEnabled(enabled);
  if (TWizardButtonBase* button = WizardText(c)) button->SetEnabled(enabled);
}

void TdlgMain::UpdateCommands(TPartPanel* block) {
  if (block == nullptr) return;
  try {
    MenuItem(C::kIBMBMConf)->SetVisible(enIsBootManagerPresent() == KV_OK);
    for (const auto& [command, allowed] : SelectionCommandStates(*block)) {
      const bool enabled = allowed && CommandWired(command);
      if (MenuItem(command)->Enabled() != enabled) SetCommandEnabled(command, enabled);
    }
    MenuItem(C::kChgDriveLetter)->SetVisible(false);
    PopupItem(C::kChgDriveLetter)->SetVisible(false);
    const HideItem hide = HideItemFor(*block);
    const bool enabled = hide.enabled && CommandWired(hide.command);
    const auto handler = hide.command == C::kUnhidePart ? Handler(C::kUnhidePart) : Handler(C::kHidePart);
    HideMenuItem()->SetCaption(MessageText(hide.mainCaption));
    HidePopupItem()->SetCaption(MessageText(hide.popupCaption));
    HideMenuItem()->SetEnabled(enabled);
    HidePopupItem()->SetEnabled(enabled);
    HideMenuItem()->OnClick = handler;
    HidePopupItem()->OnClick = handler;
    UpdateSubMenus();
  } catch (...) {
    // Enabling never stops the window.
  }
}

void TdlgMain::UpdateSubMenus() {
  for (TMenuItem* sub : {mnuConvert, mnuAdvanced, popConvert, popAdvanced}) {
    bool any = false;
    for (TMenuItem* item : sub->ItemList()) any = any || (item->Enabled() && item->Visible());
    sub->SetEnabled(any);
  }
}

void TdlgMain::UpdatePendingCommands(bool pending) {
  for (MainCommand c : {C::kApplyChanges, C::kDiscardChanges}) SetCommandEnabled(c, pending && CommandWired(c));
  for (TWizardButtonBase* b : {WizardPicture(C::kApplyChanges), WizardText(C::kApplyChanges)})
    if (b != nullptr) b->SetVisible(pending);
}

// ---- the partition commands ----

void TdlgMain::ShowError(KVRET code) { kvUiBridge().ShowError(code, CI_ERROR_SEVERITY, 0, 0, 0); }

void TdlgMain::mnuMoveResizeClick(TObject*) {
  const model::VPartition* partition = selector_ != nullptr ? selector_->GetSelectedPartition() : nullptr;
  if (partition == nullptr) return;
  if (partition->GetFsClass() == model::CLASS_FAT) {
    RunDialog<TdlgMoveResizeFAT>();
  } else {
    RunDialog<TdlgMoveResize>();
  }
}

void TdlgMain::mnuDeleteClick(TObject*) {
  Busy busy(*this);
  HourGlass wait;
  std::unique_ptr<CI_DELETE> command(new (std::nothrow) CI_DELETE(CI_TYPE_DELETE, &selection_));
  const KVRET error = command == nullptr ? detail::kDialogNotCreated : command->GetErrorCode();
  if (error != KV_OK) {
    ShowError(error);
    return;
  }
  RunDelete(*command);
}

void TdlgMain::RunDelete(CI_DELETE& command) {
  const uint8_t type = command.GetPartition()->GetFileSystem()->GetType();
  bool confirmed = false;
  if (type == model::FST_NEW || type == model::FST_EXTENDED) {
    confirmed = kvUiBridge().ConfirmOkCancel(kMsgDeleteCaption, kMsgDeleteText, kPlainMessage) == KV_OK;
  } else {
    // The other partitions are deleted through the delete dialog, where the label is
    // confirmed; the dialog does not own the command.
    TdlgDelete* dialog = nullptr;
    try {
      dialog = NewForm<TdlgDelete>(this, static_cast<CI_DELETE*>(&command));
    } catch (const std::exception&) {
      dialog = nullptr;
    }
    const KVRET error = dialog == nullptr ? detail::kDialogNotCreated : dialog->GetErrorCode();
    if (error != KV_OK) {
      ShowError(error);
    } else {
      confirmed = dialog->ShowModal() == mrOk;
    }
    if (dialog != nullptr) dialog->Free();
  }
  if (!confirmed) return;
  const KVRET ret = command.ExecuteNow();
  if (ret != KV_OK) ShowError(ret);
  RefreshMap();
}

void TdlgMain::mnuCheckClick(TObject*) {
  Busy busy(*this);
  CI_CHECK command(CI_TYPE_CHECK, &selection_);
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

void TdlgMain::mnuCvtToFAT32Click(TObject*) { RunDialog<TdlgConvert>(true, uint8_t{model::FST_FAT32}); }
void TdlgMain::mnuCvtToHPFSClick(TObject*) { RunDialog<TdlgConvert>(true, uint8_t{model::FST_HPFS}); }
void TdlgMain::mnuCvtToFATClick(TObject*) { RunDialog<TdlgConvert>(true, uint8_t{model::FST_FAT}); }

// A recorded conversion to NTFS is applied at once and the program ends, so that Windows
// finishes it.
void TdlgMain::mnuCvtToNTFSClick(TObject*) {
  Busy busy(*this);  // the close waits for the handler's end
  bool close = false;
  ShowDialog<TdlgCvtNTFS>(true, DialogRefresh::kOnOk, [&close](TdlgCvtNTFS& d) { close = d.CloseProgram(); },
                          std::function<bool()>([this] { return ApplyPending(); }));
  if (close) Close();
}

void TdlgMain::mnuUnhidePartClick(TObject*) { RunDialog<TdlgUnhide>(false); }

void TdlgMain::mnuToolClick(TObject* sender) {
  Busy busy(*this);  // the close after a launch waits for the handler's end
  for (const auto& [command, tool] : kToolCommands) {
    if (sender != MenuItem(command)) continue;
    ToolContext context;
    context.engine = engine_.get();
    context.applyPending = [this] { return ApplyPending(); };
    context.closeMainWindow = [this] { Close(); };
    context.programPath = kvProgramPath();
    RunTool(context, tool);
    return;
  }
}

void TdlgMain::mnuLabelClick(TObject*) { RunDialog<TdlgLabel>(); }

// Unformatted partitions and free space are formatted at once; a formatted one is confirmed
// first.
void TdlgMain::mnuFormatClick(TObject*) {
  const model::VPartition* partition = selector_ != nullptr ? selector_->GetSelectedPartition() : nullptr;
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

bool TdlgMain::ApplyPending() {
  if (engine_ == nullptr) return false;
  Busy busy(*this);
  const bool hadPending = engine_->GetPendingCount() != 0;
  KVRET ret = KV_OK;
  {
    CI_BATCH batch(CI_TYPE_BATCH, &selection_);
    ret = kvUiBridge().RunCommand(&batch);
  }
  // The batch was handed to the MS-DOS-mode run and the restart did not end the program (the
  // shortcut of Windows 95 leaves Windows by itself): the program ends, as Windows ends it.
  if (ret == KV_OK && kvIsRebooting()) {
    Close();
    return true;
  }
  // Whatever the result, an apply that ran rebuilt the model from the disks; one that was
  // declined, or failed before anything was written, left it as it was.
  const bool rebuilt = hadPending && engine_->GetPendingCount() == 0;
  if (rebuilt) ModelRebuilt();
  if (ret != KV_OK && rebuilt)
    Application->MessageBox(kTextPendingDropped, MessageText(kMsgErrorCaption), MB_OK | MB_ICONWARNING);
  return ret == KV_OK;
}

void TdlgMain::ModelRebuilt() {
  const int drives = static_cast<int>(engine_->GetDriveCount());
  if (selection_.drive >= drives) selection_.drive = 0;
  selection_.partition = 0;
  RefreshMap();
  TDiskMapView::CheckMenuItem(DiskMap->mnuDrives, selection_.drive);
  DiskMap->cbxDrives->SetItemIndex(selection_.drive);
}

void TdlgMain::mnuDiscardChangesClick(TObject*) {
  if (engine_ == nullptr) return;
  if (Application->MessageBox(MessageText(kMsgDiscardNow), MessageText(kMsgDiscardCaption),
                              MB_YESNO | MB_ICONQUESTION) != IDYES)
    return;
  Busy busy(*this);
  engine_->Clear();
  engine_->ScanDisks(1);
  ModelRebuilt();
}

// ---- the program ----

void TdlgMain::mnuExitClick(TObject*) { Close(); }

void TdlgMain::mnuContentsClick(TObject*) { Application->HelpContext(kHelpFinder); }

void TdlgMain::mnuIndexClick(TObject*) { Application->HelpContext(kHelpPartialKey); }

}  // namespace ui
