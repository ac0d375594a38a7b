// The graphical program's UI bridges over the dialog port.
#include "ui/model/bridge_ui.h"

#include <vector>

#include "engine/kvapi.h"
#include "engine/kverror.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvcodes.h"
#include "ui/model/bridge_text.h"
#include "ui/model/cibase.h"
#include "ui/model/engine_errors.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

using model::BoxAnswer;
using model::BoxButtons;
using model::BoxIcon;
using model::DialogEnd;

namespace {

// Message catalogue numbers.
constexpr int32_t kCheckClose = 1133;
// Caption that the Cancel button takes at 100 percent in the information dialog, where the button
// then serves to close it.
constexpr int32_t kInfoClose = 1132;

// The caption of the fix question, a fixed text.
constexpr const char* kFixCaption = "Error";

// Fix codes of the two fix questions.
constexpr int32_t kFixDeleteAll = 2;
// These values are returned from AskFix to the engine, so they are part of its interface and
// cannot be renumbered here alone.
constexpr int32_t kFixSeparateCopies = 3;
constexpr int32_t kFixKeepSelected = KVFIX_PICK_ITEM;
constexpr int32_t kFixSaveLost = 5;
constexpr int32_t kFixDeleteLost = 6;

// AskFix compares the finding's code with this to choose the lost-clusters question over the plain
// Yes/No box.
constexpr KVRET kLostClusters = 1609;
constexpr int kLastPercent = 100;
constexpr int kStepRows = PROGRESS_SUB_BARS;

bool CanCancel(uint32_t flags) { return (flags & PROGRESS_FLAG_CAN_CANCEL) != 0; }
bool HasGauges(uint32_t flags) { return (flags & PROGRESS_FLAG_GAUGES) != 0; }

// The icon of message type 0-3; false for any other type.
bool IconOf(uint32_t type, BoxIcon* icon) {
  // Leaves *icon unset for an unknown type, so callers must test the result before they use it.
  switch (type) {
    case UI_MESSAGE_PLAIN: *icon = BoxIcon::kNone; return true;
    case UI_MESSAGE_INFORMATION: *icon = BoxIcon::kInformation; return true;
    case UI_MESSAGE_WARNING: *icon = BoxIcon::kWarning; return true;
    case UI_MESSAGE_QUESTION: *icon = BoxIcon::kQuestion; return true;
    default: return false;
  }
}

// The status label, bar and Cancel button of the check and information dialogs.  `reveal`
// shows label and bar first (the information dialog starts with them hidden).
KVRET GaugeProgress(model::GaugeView& view, const PROGRESS_INFO* info, uint32_t flags,
                    int32_t closeCaption, bool reveal) {
  if (reveal) {
    view.ShowStatus(true);
    view.ShowBar(true);
  }
  // Messages are pumped before the first test so that a Cancel pressed since the last report is
  // seen before the view is changed.
  view.ProcessMessages();
  if (!view.CancelRequested()) {
    view.EnableCancel(CanCancel(flags));
    if (HasGauges(flags) && info != nullptr) view.SetBar(info->percent);
    // The finish is recognised by the percentage alone, even without the gauge flag. Cancel is
    // enabled again whatever the flags say, because it is now the way to close the dialog.
    if (info != nullptr && info->percent == kLastPercent) {
      view.SetCancelCaption(model::BridgeMessage(closeCaption));
      view.EnableCancel(true);
      view.SetBar(kLastPercent);
      view.ShowBar(false);
      view.ShowStatus(false);
    }
    // The second pump lets the changes be handled and catches a press made in the meantime.
    view.ProcessMessages();
    if (!view.CancelRequested()) return KV_OK;
  }
  // A press during a step that cannot be cancelled is not passed on: the engine gets KV_OK and
  // continues.
  return CanCancel(flags) ? ERR_CANCELLED : KV_OK;
}

}  // namespace

// ---- The main bridge --------------------------------------------------------------------------

namespace {

// The pending operations were discarded: the space a cluster-size change would have recovered
// is not reported for a later batch.  (A batch under way clears it itself once it has
// reported.)
void ForgetFreedSpaceReport() {
  // Looks up the installed bridge at the time of the call. The cast gives null for a bridge of
  // another kind, and a bridge with a current command is left alone.
  if (auto* bridge = dynamic_cast<QJCPPB_UIBRIDGE*>(kvInstalledUiBridge());
      bridge != nullptr && bridge->GetCurrentCommand() == nullptr)
    bridge->SetReportFreedSpace(0);
}

}  // namespace

QJCPPB_UIBRIDGE::QJCPPB_UIBRIDGE(PREFERENCES* preferences, model::BridgePort* port)
    : UIBRIDGE(preferences), port_(port) {
  // The handler is a plain function that holds no bridge, so building the check and information
  // bridges, which also run this constructor, merely sets the same function again.
  model::SetPendingDiscardedHandler(ForgetFreedSpaceReport);
}

QJCPPB_UIBRIDGE::~QJCPPB_UIBRIDGE() = default;

std::string QJCPPB_UIBRIDGE::GetMessageString(int32_t id) { return model::BridgeMessage(id); }

std::string QJCPPB_UIBRIDGE::GetErrorText(KVRET code) {
  return model::GetErrorText(model::ToEngineCode(code));
}

std::string QJCPPB_UIBRIDGE::FileSystemName(int fsClass) { return model::FileSystemName(fsClass); }

std::string QJCPPB_UIBRIDGE::PartitionClassName(int partitionClass) {
  return model::PartitionClassName(partitionClass);
}

std::string QJCPPB_UIBRIDGE::Message(KVRET code, uint32_t paramCount, uint32_t param1,
                                     uint32_t param2) {
  return model::FormatEngineError(code, paramCount, param1, param2);
}

KVRET QJCPPB_UIBRIDGE::MessageBox(int32_t titleId, int32_t textId, uint32_t type) {
  BoxIcon icon;
  // A type without an icon shows no box, yet the engine is told that all went well.
  if (!IconOf(type, &icon)) return KV_OK;
  port_->ShowBox(GetMessageString(titleId), GetMessageString(textId), icon, BoxButtons::kOk);
  return KV_OK;
}

KVRET QJCPPB_UIBRIDGE::ConfirmOkCancel(int32_t titleId, int32_t textId, uint32_t type) {
  BoxIcon icon;
  // No question can be shown for an unknown type, so the answer is the cautious No.
  if (!IconOf(type, &icon)) return UI_ANSWER_NO;
  const BoxAnswer answer = port_->ShowBox(GetMessageString(titleId), GetMessageString(textId),
                                          icon, BoxButtons::kOkCancel);
  return answer == BoxAnswer::kOk ? UI_ANSWER_YES : UI_ANSWER_NO;
}

// The engine's default answer is ignored here: the user's click decides, and an unknown type
// counts as No.
KVRET QJCPPB_UIBRIDGE::ConfirmYesNo(int32_t titleId, int32_t textId, KVRET, uint32_t type) {
  BoxIcon icon;
  if (!IconOf(type, &icon)) return UI_ANSWER_NO;
  const BoxAnswer answer = port_->ShowBox(GetMessageString(titleId), GetMessageString(textId),
                                          icon, BoxButtons::kYesNo);
  return answer == BoxAnswer::kYes ? UI_ANSWER_YES : UI_ANSWER_NO;
}

// Two ways to run: a command other than a batch executes at once and has its failure shown here,
// while a batch runs inside the progress dialog. During that dialog progress_ and current_ are
// set, and Progress and DescribeOperation work through them.
KVRET QJCPPB_UIBRIDGE::RunCommand(CIBASE* command) {
  if (command == nullptr) return KV_OK;
  if (command->GetTypeCode() != CI_TYPE_BATCH) {
    const KVRET result = command->Execute();
    // A cancelled command is the user's own choice and gets no error box, but its code is still
    // returned.
    if (result != KV_OK && result != ERR_CANCELLED)
      ShowError(result, SEVERITY_ERROR, 0, 0, 0);
    return result;
  }
  // Set before the dialog opens, because AskCrossLinked and the discard handler read it while the
  // batch runs.
  current_ = command;
  usedBefore_ = 0;
  probe_ = FreedSpaceProbe{};
  const model::VPartition* partition = command->GetPartition();
  const CI_SELECTION* selection = command->GetSelection();
  // The figure before the run is taken only if a report was asked for and the partition has a file
  // system; otherwise the probe stays invalid and the batch ends with the plain success line.
  if (reportFreed_ != 0 && partition != nullptr && partition->GetFileSystem() != nullptr) {
    usedBefore_ = partition->GetFileSystem()->GetUsedSectors();
    model::VEngine* engine = selection != nullptr ? selection->engine : nullptr;
    for (size_t i = 0; engine != nullptr && i < engine->GetDriveCount(); ++i) {
      if (engine->GetDrive(i) == partition->GetDrive()) {
        // Remembers the drive's position, the start sector and the scan count instead of the
        // partition object, so that UsedSectorsNow can find the partition again after a rescan.
        probe_ = FreedSpaceProbe{true, engine, i, partition->GetStart(), engine->GetScanCount()};
        break;
      }
    }
  }
  const DialogEnd end = port_->RunProgressDialog(command, &progress_);
  // The view is valid only while its dialog is open, so the pointer is dropped; later Progress
  // calls then return without touching it.
  progress_ = nullptr;
  current_ = nullptr;
  probe_ = FreedSpaceProbe{};
  // The batch has run: its recovered space was reported, a later one reports none.
  reportFreed_ = 0;
  // A dialog that could not be shown counts as cancelled too, since only kOk gives KV_OK.
  return end == DialogEnd::kOk ? KV_OK : ERR_CANCELLED;
}

// Reads the used sectors after the batch from one of two places, chosen by the scan count. False
// means no figure could be had, and *used is then left alone.
bool QJCPPB_UIBRIDGE::UsedSectorsNow(const FreedSpaceProbe& probe, uint32_t* used) {
  // The drive count is checked again because it may differ from the one at the start of the run.
  if (!probe.valid || probe.engine == nullptr || probe.drive >= probe.engine->GetDriveCount())
    return false;
  const model::VDrive* drive = probe.engine->GetDrive(probe.drive);
  // With no scan since the start, the model still describes the disk as it was before the batch,
  // so the figure is read from the engine's own partition list.
  if (drive != nullptr && probe.engine->GetScanCount() == probe.scan) {
    KVDISK* disk = GetDiskByIndex(drive->GetIndex());
    for (KVPARTITION* r = disk != nullptr ? disk->firstPartition : nullptr; r != nullptr; r = r->next) {
      // Free space is skipped so that only a real partition with the remembered first sector
      // matches.
      if (r->firstSector != probe.start || r->fsClass == FS_FREE) continue;
      if (kvGetPartitionUsage(r) != KV_OK) return false;
      *used = r->usedSectors;
      return true;
    }
    // No match in the engine's list ends the search; the model is not consulted, as its figure
    // would be the old one.
    return false;
  }
  // After a rescan the model's figures are new, so the partition is found there by the same start
  // sector.
  for (size_t i = 0; drive != nullptr && i < drive->GetPartitionCount(); ++i) {
    const model::VPartition* p = drive->GetPartition(i);
    if (p != nullptr && !p->IsFree() && p->GetStart() == probe.start && p->GetFileSystem() != nullptr) {
      *used = p->GetFileSystem()->GetUsedSectors();
      return true;
    }
  }
  return false;
}

KVRET QJCPPB_UIBRIDGE::Cancelled(uint32_t flags) const {
  return CanCancel(flags) ? ERR_CANCELLED : KV_OK;
}

// Updates the dialog on each report and finishes it at 100 percent. Cancel is looked at after
// every pump of messages, and its effect on the engine depends on the flags of the current step,
// not on those of an earlier one.
KVRET QJCPPB_UIBRIDGE::Progress(const PROGRESS_INFO* info, uint32_t flags) {
  if (progress_ == nullptr) return KV_OK;
  model::ProgressView& view = *progress_;
  view.ProcessMessages();
  if (view.CancelRequested()) return Cancelled(flags);
  view.EnableCancel(CanCancel(flags));
  if (HasGauges(flags) && info != nullptr) {
    view.SetTotal(info->percent);
    // The view numbers its rows from 1, the engine's arrays from 0.
    for (int i = 0; i < kStepRows; ++i) view.SetStep(i + 1, info->subPercent[i], info->subCaption[i]);
  }
  view.ProcessMessages();
  if (view.CancelRequested()) return Cancelled(flags);
  // Everything below belongs to the end of the batch and runs only for a report of exactly 100
  // percent.
  if (info == nullptr || info->percent != kLastPercent) return KV_OK;

  // Both buttons are off while the final state is put in place. SetTotal(100) below turns OK on
  // again, so it has to come after this call.
  view.EnableOk(false);
  view.EnableCancel(false);
  view.SetTotal(kLastPercent);
  // Caption 0 hides the row. This must come before ShowResultLine, which makes the second row's
  // label visible again for the closing text.
  for (int i = 0; i < kStepRows; ++i) view.SetStep(i + 1, 0, 0);
  uint64_t freed = 0;
  uint32_t usedNow = 0;
  // The usage is read again only if a report is due. A drop from 5000 to 4600 sectors gives 400,
  // reported as 204800 bytes; equal or higher use leaves 0 and so the plain success line.
  if (reportFreed_ != 0 && UsedSectorsNow(probe_, &usedNow) && usedNow < usedBefore_)
    freed = usedBefore_ - usedNow;
  view.ShowResultLine(model::BatchResultLine(freed, model::QJ_GUI::ThousandsSeparator()));
  view.ProcessMessages();
  return view.CancelRequested() ? Cancelled(flags) : KV_OK;
}

KVRET QJCPPB_UIBRIDGE::DescribeOperation(const BATCH_OP_DESC* operation) {
  if (progress_ == nullptr || operation == nullptr) return KV_OK;
  const std::string header = model::OperationHeader(*operation);
  // At the end of the batch uiType is 0, and the empty description makes the view clear its memo.
  const std::string description =
      operation->uiType != 0 ? model::OperationDescription(*operation) : std::string();
  progress_->ShowOperation(header, description);
  progress_->ProcessMessages();
  return KV_OK;
}

// Builds one box from up to three parts: the finding, the names of lost files and the cause. The
// severity sets caption, icon and wording together through IsWarningSeverity, so they cannot
// disagree.
KVRET QJCPPB_UIBRIDGE::ShowError(KVRET code, uint32_t severity, uint32_t paramCount,
                                 uint32_t param1, uint32_t param2) {
  const std::string message = Message(code, paramCount, param1, param2);
  std::string text = model::FindingBoxText(severity, code, message);
  // A move that lost data names the files whose data it was, for the user to restore them.
  if (code == ERR_SECTORS_LOST)
    text = model::WithCause(text, model::LostDataLines(kvErrorTexts(ReportedError())));
  const bool warning = model::IsWarningSeverity(severity);
  port_->ShowBox(model::FindingCaption(severity), model::WithCause(text, kvTakeErrorCause(code)),
                 warning ? BoxIcon::kWarning : BoxIcon::kError, BoxButtons::kOk);
  return KV_OK;
}

int32_t QJCPPB_UIBRIDGE::AskCrossLinked(const uint32_t* items, uint32_t itemCount,
                                        uint32_t* value) {
  // The names come from the engine record of the partition selected now.
  KVPARTITION* record = nullptr;
  if (current_ != nullptr) {
    const model::VPartition* selected = current_->GetSelectedPartition();
    if (selected != nullptr) record = selected->GetRecord();
  }
  std::vector<model::CrossLinkRow> rows;
  // A null list gives no rows, whatever the count says.
  for (uint32_t i = 0; items != nullptr && i < itemCount; ++i) {
    char* name = nullptr;
    // Without a selected partition or a readable name the row still appears, identified by its
    // record number alone.
    const bool named = record != nullptr && ntfsGetFrsFileName(record, items[i], &name) == KV_OK &&
                       name != nullptr;
    rows.push_back({model::CrossLinkRowText(items[i], named ? name : nullptr), items[i]});
    // The row holds its own copy of the text by now, so the engine's buffer can be released. This
    // is done whenever a buffer was handed out, even if the lookup reported a failure.
    if (name != nullptr) kvFreeMemory(&name);
  }
  const model::CrossLinkAnswer answer = port_->AskCrossLinked(rows);
  using Choice = model::CrossLinkAnswer::Choice;
  switch (answer.choice) {
    case Choice::kSeparateCopies: return kFixSeparateCopies;
    case Choice::kDeleteAll: return kFixDeleteAll;
    case Choice::kKeepSelected:
      // Keeping "the selected file" needs a selected file.
      if (answer.selectedRow < 0 || static_cast<size_t>(answer.selectedRow) >= rows.size())
        return KVFIX_NONE;
      // The engine wants the record number, not the row: for items 40 and 57, choosing row 1
      // stores 57. The other choices leave *value untouched.
      if (value != nullptr) *value = rows[static_cast<size_t>(answer.selectedRow)].value;
      return kFixKeepSelected;
    default: return KVFIX_NONE;
  }
}

int32_t QJCPPB_UIBRIDGE::AskLostClusters() {
  switch (port_->AskLostClusters()) {
    case model::LostClustersAnswer::kSave: return kFixSaveLost;
    case model::LostClustersAnswer::kDelete: return kFixDeleteLost;
    // Ignoring the clusters and closing the question without a choice both mean no fix.
    default: return KVFIX_NONE;
  }
}

int32_t QJCPPB_UIBRIDGE::AskFix(KVRET code, uint32_t, uint32_t paramCount, uint32_t param1,
                                uint32_t param2, const uint32_t* items, uint32_t itemCount,
                                uint32_t* value) {
  // These two findings have several possible repairs, so they get their own questions before the
  // general Yes/No box, which can only say whether to apply the fix.
  if (code == ERR_CROSS_LINKED) return AskCrossLinked(items, itemCount, value);
  if (code == kLostClusters) return AskLostClusters();
  const std::string message = Message(code, paramCount, param1, param2);
  const BoxAnswer answer = port_->ShowBox(kFixCaption, model::FixQuestionText(code, message),
                                          BoxIcon::kError, BoxButtons::kYesNo);
  return answer == BoxAnswer::kNo ? KVFIX_NONE : KVFIX_APPLY;
}

// A message box has nowhere to note the result; the check bridge overrides this to fill in its
// Fixed column.
void QJCPPB_UIBRIDGE::FixResult(KVRET, uint32_t) {}

// ---- The check bridge -------------------------------------------------------------------------

QJCPPB_CHKBRIDGE::QJCPPB_CHKBRIDGE(PREFERENCES* preferences, model::BridgePort* port)
    : QJCPPB_UIBRIDGE(preferences, port) {}

QJCPPB_CHKBRIDGE::~QJCPPB_CHKBRIDGE() = default;

KVRET QJCPPB_CHKBRIDGE::Progress(const PROGRESS_INFO* info, uint32_t flags) {
  // Without an open check dialog there is nothing to update, and the engine is told to go on.
  if (check_ == nullptr) return KV_OK;
  return GaugeProgress(*check_, info, flags, kCheckClose, /*reveal=*/false);
}

// Every command, batch or not, runs through the check dialog here. The port fills check_ while the
// dialog is open, which switches ShowError, AskFix and FixResult from boxes to rows.
KVRET QJCPPB_CHKBRIDGE::RunCommand(CIBASE* command) {
  if (command == nullptr) return KV_OK;
  current_ = command;
  const DialogEnd end = port_->RunCheckDialog(command, &check_);
  check_ = nullptr;
  current_ = nullptr;
  // A dialog that could not be made ran nothing.
  return end == DialogEnd::kCancel ? ERR_CANCELLED : KV_OK;
}

KVRET QJCPPB_CHKBRIDGE::ShowError(KVRET code, uint32_t severity, uint32_t paramCount,
                                  uint32_t param1, uint32_t param2) {
  // Outside the dialog's lifetime the finding goes to the main bridge's message box.
  if (check_ == nullptr) return QJCPPB_UIBRIDGE::ShowError(code, severity, paramCount, param1, param2);
  check_->AddRow(model::CheckRowText(severity, false, code, Message(code, paramCount, param1, param2)),
                 code);
  return KV_OK;
}

// Adds the finding as a row, waits for the user to press Fix or Cancel, and returns the fix code.
// The engine's later FixResult call writes Yes or No into that same row.
int32_t QJCPPB_CHKBRIDGE::AskFix(KVRET code, uint32_t severity, uint32_t paramCount,
                                 uint32_t param1, uint32_t param2, const uint32_t* items,
                                 uint32_t itemCount, uint32_t* value) {
  if (check_ == nullptr)
    return QJCPPB_UIBRIDGE::AskFix(code, severity, paramCount, param1, param2, items, itemCount, value);
  const int row = check_->AddRow(
      model::CheckRowText(severity, true, code, Message(code, paramCount, param1, param2)), code);
  // Must be set before the wait, since MarkFixed writes to whichever row was named last.
  check_->SetFixRow(row);
  if (check_->WaitForFix() != 1) return KVFIX_NONE;
  // Pressing Fix only says that a repair is wanted; for these two codes the main bridge's question
  // then decides which one.
  if (code == ERR_CROSS_LINKED || code == kLostClusters)
    return QJCPPB_UIBRIDGE::AskFix(code, severity, paramCount, param1, param2, items, itemCount, value);
  return KVFIX_APPLY;
}

void QJCPPB_CHKBRIDGE::FixResult(KVRET, uint32_t fixed) {
  // Any nonzero result is reduced to 1, since the view knows only 1 for Yes and 0 for No.
  if (check_ != nullptr) check_->MarkFixed(fixed != 0 ? 1 : 0);
}

KVRET RunUnderCheckBridge(CIBASE* command, model::BridgePort* port) {
  // The preferences are taken from the bridge in use now, before the new one is installed.
  QJCPPB_CHKBRIDGE check(kvUiBridge().Preferences(), port);
  // Declared after the bridge, so it is destroyed first and the installation ends while the bridge
  // still exists.
  ScopedUiBridge install(&check);
  return check.RunCommand(command);
}

// ---- The information bridge -------------------------------------------------------------------

QJCPPB_INFBRIDGE::QJCPPB_INFBRIDGE(PREFERENCES* preferences, model::BridgePort* port)
    : QJCPPB_UIBRIDGE(preferences, port) {}

QJCPPB_INFBRIDGE::~QJCPPB_INFBRIDGE() = default;

KVRET QJCPPB_INFBRIDGE::Progress(const PROGRESS_INFO* info, uint32_t flags) {
  if (info_ == nullptr) return KV_OK;
  // Label and bar start hidden in this dialog, so each report shows them first; the one at 100
  // percent hides them again.
  return GaugeProgress(*info_, info, flags, kInfoClose, /*reveal=*/true);
}

// Does nothing: RunUnderInfoBridge calls Execute on the command itself, with a view the caller has
// already opened.
KVRET QJCPPB_INFBRIDGE::RunCommand(CIBASE*) { return KV_OK; }

KVRET RunUnderInfoBridge(CIBASE* command, model::BridgePort* port, model::InfoView* view) {
  if (command == nullptr) return KV_OK;
  QJCPPB_INFBRIDGE info(kvUiBridge().Preferences(), port);
  // The view is set before the bridge is installed, so the first progress report already finds it.
  // With a null view the command still runs, and Progress just returns KV_OK.
  info.SetInfoView(view);
  ScopedUiBridge install(&info);
  return command->Execute();
}
