/*
 * Builds the dialogs that confirm converting or unhiding a partition, along with the caption, type
 * and size texts shown in operation dialogs. The constructors lay out their controls first;
 * TdlgConvert and TdlgUnhide then make their command and leave an error code behind if that fails,
 * while TdlgCvtNTFS makes its command when Yes is clicked. The commit runs in the OK or Yes
 * handler. For NTFS, mrOk alone does not say that the conversion was applied, so the opener has to
 * read CloseProgram() too.
 */
#include "ui/main/dlg_convert.h"

#include <utility>

#include "engine/batch/kvbatch_build.h"
#include "engine/uibridge.h"
#include "ui/controls/message_format.h"
#include "ui/main/dlg_layout.h"
#include "ui/model/ci_commands.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"

namespace ui {

using namespace platform::forms;

namespace {

constexpr int kMsgSelectedPartition = 128;  // "Selected partition: %s"
constexpr int kMsgApplyFirst = 760, kMsgApplyNow = 613;

constexpr int kMargin = 8, kButtonWidth = 75, kButtonHeight = 25, kButtonGap = 8;

// What the dialog shows for one target.
struct ConvertTarget {
  uint8_t type;
  int caption, warning, bootable;  // catalogue numbers (0: empty)
  int helpContext;
};
// The NTFS row is there for its help topic, 100: with caption 0 the TdlgConvert constructor leaves
// its texts alone. The FAT row has no bootable number, so that dialog shows caption 605, warning
// 803 and an empty second memo.
constexpr ConvertTarget kTargets[] = {
    {model::FST_HPFS, 607, 790, 630, 99},
    {model::FST_FAT32, 606, 791, 757, 98},
    {model::FST_FAT, 605, 803, 0, 101},
    {model::FST_NTFS, 0, 0, 0, TdlgCvtNTFS::kHelpContext},
};

// Null for a type without a row, so callers test the result before reading a number from it.
const ConvertTarget* TargetOf(uint8_t type) {
  for (const ConvertTarget& t : kTargets)
    if (t.type == type) return &t;
  return nullptr;
}

// The caption through the main window's presentation object, or one of our own while there
// is none.
template <class F>
std::string WithGui(F&& f) {
  // `own` is gone once this function returns, so `f` must hand back a text that does not refer to
  // it; the callers build a std::string inside their lambda.
  if (model::QJ_GUI* gui = model::QJ_GUI::Instance()) return f(*gui);
  model::QJ_GUI own;
  return f(own);
}

// Three buttons from the right edge of the client area, in the order given (left to right).
void PlaceButtons(TForm* form, std::initializer_list<TButton*> buttons) {
  const int top = form->ClientHeight() - kMargin - kButtonHeight;
  // One gap is added back because nothing follows the last button. Three buttons in a client width
  // of 406 give 406 - 8 - 3 * 83 + 8 = 157: they start at 157, 240 and 323, and the last ends at
  // 398, one margin from the edge.
  int left = form->ClientWidth() - kMargin - static_cast<int>(buttons.size()) * (kButtonWidth + kButtonGap) + kButtonGap;
  for (TButton* b : buttons) {
    b->SetBounds(left, top, kButtonWidth, kButtonHeight);
    left += kButtonWidth + kButtonGap;
  }
}

// A borderless read-only memo in the form's colour passes for a label but can hold several lines;
// without a tab stop the keyboard stays with the buttons. Its width comes from the client area, so
// the form must have its size before this is called.
TMemo* PlainMemo(TForm* form, const char* name, int top, int height) {
  auto* memo = MakeControl<TMemo>(form, form, name, kMargin, top, form->ClientWidth() - 2 * kMargin, height);
  memo->SetBorderStyle(TBorderStyle::bsNone);
  memo->SetColor(clBtnFace);
  memo->SetReadOnly(true);
  memo->SetTabStop(false);
  return memo;
}

// The position 0, 0 is provisional: PlaceButtons sets the real one.
TButton* Button(TForm* form, const char* name, const char* caption) {
  auto* b = MakeControl<TButton>(form, form, name, 0, 0, kButtonWidth, kButtonHeight);
  b->SetCaption(caption);
  return b;
}

// OK, Cancel (the cancel button) and Help along the bottom, wired with the form's events to
// the dialog's handlers.
template <class D>
void OkCancelHelp(D* d) {
  d->btnOK = Button(d, "btnOK", "&OK");
  d->btnCancel = Button(d, "btnCancel", "&Cancel");
  d->btnCancel->Cancel = true;
  d->btnHelp = Button(d, "btnHelp", "&Help");
  PlaceButtons(d, {d->btnOK, d->btnCancel, d->btnHelp});
  // The handlers keep the plain form pointer, so they must not outlive the dialog. They call its
  // methods by name, which is why D needs public members with exactly these names.
  d->btnOK->OnClick = [d](TObject* s) { d->btnOKClick(s); };
  d->btnCancel->OnClick = [d](TObject* s) { d->btnCancelClick(s); };
  d->btnHelp->OnClick = [d](TObject* s) { d->btnHelpClick(s); };
  d->OnCreate = [d](TObject* s) { d->FormCreate(s); };
  d->OnDestroy = [d](TObject* s) { d->FormDestroy(s); };
}

// The number of operations the engine has recorded.
int RecordedOperations(const CI_SELECTION* selection) {
  // Having no builder counts as no operations, so a count taken before a commit can be compared
  // with one taken after it even if the builder appears in between.
  if (selection == nullptr || selection->engine == nullptr || selection->engine->GetBuilder() == nullptr) return 0;
  return selection->engine->GetBuilder()->GetOperationCount();
}

}  // namespace

std::string PartitionCaption(const model::VPartition* partition) {
  if (partition == nullptr) return "";
  return WithGui([&](model::QJ_GUI& gui) { return std::string(gui.GetCaption(*partition)); });
}

std::string EscapedPartitionCaption(const model::VPartition* partition) {
  if (partition == nullptr) return "";
  return WithGui([&](model::QJ_GUI& gui) { return std::string(gui.EscapeAmpersands(gui.GetCaption(*partition))); });
}

std::string PartitionTypeText(const model::VPartition& partition) {
  return WithGui([&](model::QJ_GUI& gui) { return std::string(gui.GetTypeText(partition, 1)); });
}

std::string MbText(double mb, bool thousands) {
  return WithGui([&](model::QJ_GUI& gui) { return std::string(gui.FormatMB(mb, thousands ? 1 : 0)); });
}

// ---- TdlgConvert ------------------------------------------------------------------------------

int TdlgConvert::HelpContextOf(uint8_t target) {
  // NTFS gets an answer here as well, although its row holds no texts: FAT32 gives 98, NTFS 100,
  // an unlisted type 0.
  const ConvertTarget* t = TargetOf(target);
  return t != nullptr ? t->helpContext : 0;
}

TdlgConvert::TdlgConvert(TComponent* owner, CI_SELECTION* selection, uint8_t target) : TlngForm(owner) {
  DialogFrame(this, "dlgConvert", "Convert Partition to HPFS", kClientWidth, kClientHeight);

  lblPartID = MakeControl<TLabel>(this, this, "lblPartID", kMargin + 4, 12, kClientWidth - 2 * kMargin - 8, 13);
  mmoWarning = PlainMemo(this, "mmoWarning", 36, 70);
  mmoBootable = PlainMemo(this, "mmoBootable", 112, 58);
  lblQuestion = MakeControl<TLabel>(this, this, "lblQuestion", kMargin + 4, 182, 250, 13);
  lblQuestion->SetCaption("Continue with the conversion?");
  OkCancelHelp(this);
  // Enter cancels: only a click on OK converts.
  btnCancel->SetDefault(true);

  // The controls exist by now, so a failure leaves a complete form with its general texts; the
  // opener reads the error from GetErrorCode() and frees the form without showing it.
  if (!MakeCommand(target, CI_TYPE_CONVERT, selection)) return;
  lblPartID->SetCaption(
      FormatMessage(GetMessageText(kMsgSelectedPartition), {EscapedPartitionCaption(command_->GetPartition())}));
  HelpContext = HelpContextOf(target);
  if (const ConvertTarget* t = TargetOf(target); t != nullptr && t->caption != 0) {
    SetCaption(GetMessageText(t->caption));
    mmoWarning->Lines.Clear();
    mmoWarning->Lines.Add(GetMessageText(t->warning));
    mmoBootable->Lines.Clear();
    if (t->bootable != 0) mmoBootable->Lines.Add(GetMessageText(t->bootable));
  }
}

// Defined here because the header merely declares CI_CONVERT, and destroying the unique_ptr needs
// the complete class.
TdlgConvert::~TdlgConvert() = default;

void TdlgConvert::FormCreate(TObject*) { Application->SetScreenCursor(crDefault); }

// Command() is null from here on, a state btnOKClick checks for.
void TdlgConvert::FormDestroy(TObject*) { command_.reset(); }

void TdlgConvert::btnOKClick(TObject*) {
  Application->SetScreenCursor(crHourGlass);
  Application->ProcessMessages();
  if (command_ == nullptr) {
    SetModalResult(mrCancel);
  } else {
    // The main window repaints before the long operation.
    Hide();
    Application->ProcessMessages();
    const KVRET ret = command_->Commit();
    // The error is shown here, so on mrCancel the opener has nothing left to report and just skips
    // its refresh.
    if (ret != KV_OK) kvUiBridge().ShowError(ret, CI_ERROR_SEVERITY, 0, 0, 0);
    SetModalResult(ret != KV_OK ? mrCancel : mrOk);
  }
  Application->SetScreenCursor(crDefault);
}

void TdlgConvert::btnCancelClick(TObject*) { SetModalResult(mrCancel); }

void TdlgConvert::btnHelpClick(TObject*) { Application->HelpContext(HelpContext); }

// ---- TdlgCvtNTFS ------------------------------------------------------------------------------

TdlgCvtNTFS::TdlgCvtNTFS(TComponent* owner, CI_SELECTION* selection, std::function<bool()> applyPending)
    : TOpDialog(owner, "dlgCvtNTFS", "Convert Partition to NTFS", kClientWidth, kClientHeight, kHelpContext),
      selection_(selection),
      applyPending_(std::move(applyPending)) {
  mmoMessage = PlainMemo(this, "mmoMessage", 10, 82);
  mmoMessage->Lines.SetText(
      "Kelvane must apply all of the pending changes and exit before the partition is converted.  "
      "CONVERT.EXE will then convert the partition in a console window; it must finish before "
      "Kelvane is started again.");
  mmoWarning = PlainMemo(this, "mmoWarning", 96, 46);
  mmoWarning->Lines.SetText(
      "Warning: NTFS partitions are only visible from WindowsNT; they cannot be accessed from DOS, Windows 3.1, "
      "Windows95, or Windows98.");
  lblApply = MakeControl<TLabel>(this, this, "lblApply", kMargin + 4, 148, 250, 13);
  lblApply->SetCaption("Do you want to Apply Changes now?");
  // These are second names for the base's buttons, not new ones: a click on Yes arrives as an OK
  // click, which the btnOKClick override passes to btnYesClick. The default moves to No, so Enter
  // declines.
  btnYes = btnOK;
  btnYes->SetName("btnYes");
  btnYes->SetCaption("&Yes");
  btnYes->SetDefault(false);
  btnNo = btnCancel;
  btnNo->SetName("btnNo");
  btnNo->SetCaption("&No");
  btnNo->SetDefault(true);
  PlaceButtons(this, {btnYes, btnNo, btnHelp});

  // Operations that need an MS-DOS-mode restart go first; the conversion waits for the next
  // start.
  if (selection_ != nullptr && selection_->engine != nullptr && selection_->engine->CanCommitLive() == 0) {
    applyFirst_ = true;
    mmoMessage->Lines.Clear();
    mmoMessage->Lines.Add(GetMessageText(kMsgApplyFirst));
    mmoMessage->Lines.Add(" ");
    mmoMessage->Lines.Add(GetMessageText(kMsgApplyNow));
  }
}

// Yes either applies the pending operations alone (applyFirst_) or records the conversion and then
// applies everything. closeProgram_ is cleared first and becomes true solely at the end of the
// second path.
void TdlgCvtNTFS::btnYesClick(TObject*) {
  closeProgram_ = false;
  if (applyFirst_) {
    if (applyPending_) applyPending_();
    SetModalResult(mrOk);
    return;
  }
  // The count must be taken before the commit, because KV_OK alone does not prove that something
  // was recorded. With 3 operations before, 3 afterwards means nothing to apply and ends in
  // mrCancel; 4 goes on to applying.
  const int before = RecordedOperations(selection_);
  CI_CONVERT convert(model::FST_NTFS, CI_TYPE_CONVERT, selection_);
  const KVRET ret = convert.Commit();
  if (ret != KV_OK) {
    kvUiBridge().ShowError(ret, CI_ERROR_SEVERITY, 0, 0, 0);
    SetModalResult(mrCancel);
    return;
  }
  // The bridge reported a failed conversion itself; nothing was recorded, nothing is applied.
  if (RecordedOperations(selection_) == before) {
    SetModalResult(mrCancel);
    return;
  }
  // A missing callback counts as an apply that failed. The result is mrOk either way, since the
  // conversion is recorded by now; CloseProgram() carries the difference.
  closeProgram_ = applyPending_ && applyPending_();
  SetModalResult(mrOk);
}

// ---- TdlgUnhide -------------------------------------------------------------------------------

TdlgUnhide::TdlgUnhide(TComponent* owner, CI_SELECTION* selection)
    : TOpDialog(owner, "dlgUnhide", "Unhide Partition", kClientWidth, kClientHeight, kHelpContext) {
  lblWarning1 = MakeControl<TLabel>(this, this, "lblWarning1", 16, 16, 300, 13);
  lblWarning1->SetCaption("Making this partition visible may cause drive letters ");
  lblWarning2 = MakeControl<TLabel>(this, this, "lblWarning2", 16, 32, 300, 13);
  lblWarning2->SetCaption("to change.");
  lblQuestion = MakeControl<TLabel>(this, this, "lblQuestion", 16, 72, 300, 13);
  lblQuestion->SetCaption("Are you sure you want to unhide this partition?");
  PlaceButtons(this, {btnOK, btnCancel, btnHelp});

  // On failure command_ is null again and errorCode_ holds the reason, which btnOKClick would hand
  // to Finish in place of a commit result.
  if (!MakeCommand(command_, CI_TYPE_UNHIDE, selection)) return;
  SetCaption(Caption() + " - " + PartitionCaption(command_->GetPartition()));
}

// Here for the same reason as ~TdlgConvert: CI_UNHIDE is incomplete in the header.
TdlgUnhide::~TdlgUnhide() = default;

// Only 0 is success: 1 (no partition, or not supported) is an error like any other.
void TdlgUnhide::btnOKClick(TObject*) { Finish(command_ != nullptr ? command_->Commit() : errorCode_); }

}  // namespace ui
