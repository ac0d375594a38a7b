/*
 * Runs a check command while its dialog is open and lists what it finds, and provides two dialogs
 * that ask how to fix an error. The first FormActivate calls the command's Execute, which holds
 * that handler until the check ends; ProcessMessages keeps the window responsive meanwhile.
 * WaitForFix runs a nested message loop until a button handler changes fixState_, and MarkFixed
 * then writes the outcome into the row fixRow_ names. Cancelling is recorded in cancelled_. Code
 * that handles messages or posts calls holds a weak pointer to alive_, since the form may be
 * destroyed in between.
 */
#include "ui/main/dlg_check.h"

#include <algorithm>
#include <string>

#include "engine/uibridge.h"
#include "ui/main/dlg_layout.h"
#include "ui/main/dlg_progress.h"
#include "ui/model/cibase.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vpartition.h"

namespace ui {

using namespace platform::forms;

namespace {

// Catalogue ids of the texts the check dialog shows at run time.
constexpr int kMsgChecking = 50;
// FormActivate picks between these two for the closing line, by whether the list was still empty
// when the check ended.
constexpr int kMsgCompleteNoErrors = 57;
constexpr int kMsgComplete = 58;
constexpr int kMsgFixNo = 60;
constexpr int kMsgSelectFix = 62;
constexpr int kMsgFixYes = 65;

// Columns count from 1: severity, fixed, number, description, as in the row "Info||0|lbxErrs".
constexpr int kDescriptionColumn = 4;
// What the scroll box's frame takes from its width.
constexpr int kScrollBoxFrame = 4;
// Room kept after the end of the longest description.
constexpr int kRangeSlack = 12;
constexpr int kHeaderHeight = 17;

constexpr int kMargin = 8, kButtonWidth = 75, kButtonHeight = 25;

}  // namespace

// ---- TdlgChkProg ----------------------------------------------------------------------------

TdlgChkProg::TdlgChkProg(TComponent* owner, CIBASE* command) : TlngForm(owner), command_(command) {
  SetName("dlgChkProg");
  SetCaption("Check Partition Results");
  SetBorderStyle(TFormBorderStyle::bsDialog);
  Position = TPosition::poScreenCenter;
  SetClientSize(503, 275);
  HelpContext = kHelpContext;

  sbxErrList = MakeControl<TScrollBox>(this, this, "sbxErrList", kMargin, kMargin, 503 - 2 * kMargin, 190);
  sbxErrList->SetColor(clWindow);
  sbxErrList->SetHorzRange(457);
  hdrErrList = MakeControl<THeaderControl>(this, sbxErrList, "hdrErrList", 0, 0, 483, kHeaderHeight);
  hdrErrList->SetAlign(TAlign::alNone);  // as wide as the scroll range, not the box
  // The first section is wide enough for its title in this system's dialog font; the
  // columns start one pixel left of their sections.
  hdrErrList->Sections = {{"Severity", 58}, {"Fixed", 40}, {"Number", 50}, {"Description", 10000}};
  // The header and the list are both children of the scroll box, so they scroll sideways together
  // and the titles stay above their columns.
  lbxErrs = MakeControl<TColumnList>(this, sbxErrList, "lbxErrs", 0, kHeaderHeight, 483, 186 - kHeaderHeight);
  lbxErrs->SetStyle(TListBoxStyle::lbOwnerDrawFixed);
  lbxErrs->SetItemHeight(16);
  lbxErrs->SetClipText(true);
  const int positions[] = {2, 57, 97, 147, 1000};
  for (int n = 1; n <= 5; ++n) lbxErrs->SetPos(n, positions[n - 1]);
  // A design-time row, removed when the form is created.
  lbxErrs->Add("Info||0|lbxErrs", 0);

  lblStatus = MakeControl<TLabel>(this, this, "lblStatus", kMargin, 206, 300, 13);
  lblStatus->SetCaption("Checking");
  progBar = MakeControl<TProgressBar>(this, this, "progBar", kMargin, 222, 503 - 2 * kMargin, 16);
  progBar->SetRange(0, 100);

  // With these sizes the row's top is 275 - 8 - 25 = 242, and the buttons go from right to left at
  // 420, 337 and 254, each one a button and a margin further.
  int buttonTop = 275 - kMargin - kButtonHeight;
  btnHelp = MakeControl<TButton>(this, this, "btnHelp", 503 - kMargin - kButtonWidth, buttonTop, kButtonWidth,
                                 kButtonHeight);
  btnHelp->SetCaption("&Help");
  btnCancel = MakeControl<TButton>(this, this, "btnCancel", 503 - 2 * (kMargin + kButtonWidth), buttonTop,
                                   kButtonWidth, kButtonHeight);
  btnCancel->SetCaption("&Cancel");
  // Cancel takes both Enter and Esc, so a stray Enter during a check does not accept a fix.
  btnCancel->SetDefault(true);
  btnCancel->Cancel = true;
  btnFix = MakeControl<TButton>(this, this, "btnFix", 503 - 3 * (kMargin + kButtonWidth), buttonTop, kButtonWidth,
                                kButtonHeight);
  btnFix->SetCaption("&Fix");

  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnActivate = [this](TObject* s) { FormActivate(s); };
  OnCloseQuery = [this](TObject* s, bool& canClose) { FormCloseQuery(s, canClose); };
  OnDestroy = [this](TObject* s) { FormDestroy(s); };
  btnFix->OnClick = [this](TObject* s) { btnFixClick(s); };
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };
  btnHelp->OnClick = [this](TObject* s) { btnHelpClick(s); };
  lbxErrs->OnPreDrawItem = [this](TWinControl* c, int i, const TRect& r, unsigned st) {
    lbxErrsPreDrawItem(c, i, r, st);
  };
  hdrErrList->OnSectionResize = [this](THeaderControl* h, THeaderSection& s) { hdrErrListSectionResize(h, s); };

  progBar->SetPosition(0);
  // Fix is enabled by WaitForFix alone, for as long as a question is open.
  btnFix->SetEnabled(false);
}

void TdlgChkProg::FormCreate(TObject*) {
  FollowMainFormLanguage(*this);
  // The row must go before the check starts, because FormActivate takes an empty list to mean that
  // nothing was found.
  lbxErrs->Items.Clear();
  // Starts with a range equal to the visible width, 487 - 4 = 483, so nothing scrolls sideways
  // until a long description is painted.
  sbxErrList->SetHorzRange(sbxErrList->Width() - kScrollBoxFrame);
  FitListToRange();
  HelpContext = kHelpContext;
}

// Tells pending posted calls and a waiting WaitForFix that the form is going away, even while
// alive_ itself still exists.
void TdlgChkProg::FormDestroy(TObject*) { *alive_ = false; }

void TdlgChkProg::FormActivate(TObject*) {
  Application->ProcessMessages();
  // Tested after the messages are handled, because they may bring another activation that runs the
  // check first. The flag is set before Execute for the same reason: the check handles messages
  // too, and a second activation must not start a second check.
  if (activated_) return;
  activated_ = 1;
  model::QJ_GUI* gui = model::QJ_GUI::Instance();
  if (command_ && command_->GetPartition() && gui)
    SetCaption(Caption() + " - " + gui->GetCaption(*command_->GetPartition()));
  result_ = command_ ? command_->Execute() : KV_OK;
  // A cancelled check is the user's own choice and is not reported as an error.
  if (result_ != KV_OK && result_ != ERR_CANCELLED) kvUiBridge().ShowError(result_, CI_ERROR_SEVERITY, 0, 0, 0);
  // Must be read before the closing line is added, since that line makes the list non-empty.
  bool empty = lbxErrs->Items.Count() == 0;
  lbxErrs->Add(GetMessageText(empty ? kMsgCompleteNoErrors : kMsgComplete), 0);
  // The check is over: Cancel (Close) is the way out, even when the engine stopped before
  // its last progress report left it enabled.
  btnCancel->SetEnabled(true);
  if (cancelled_) {
    SetModalResult(mrCancel);
    // The posted call does nothing itself; it puts an event in the queue so that the event loop
    // turns once more and can notice the modal result.
    if (WidgetSet()) WidgetSet()->PostCall([] {});
  }
}

void TdlgChkProg::ProcessMessages() {
  // PumpDue limits how often messages are handled, so that frequent calls do not slow the check.
  if (PumpDue(lastPumpMs_, kPumpIntervalMs)) Application->ProcessMessages();
}

// Blocks until the user answers; returns 1 for Fix, and 0 for a refusal, a closed window, program
// end or a destroyed form. If the modal result is already set on entry, the first pass declines at
// once without handling a message.
int TdlgChkProg::WaitForFix() {
  bool cancelWasEnabled = btnCancel->Enabled();
  btnFix->SetEnabled(true);
  btnCancel->SetEnabled(true);
  fixState_ = kFixWaiting;
  progBar->Hide();
  lblStatus->SetCaption(GetMessageText(kMsgSelectFix));
  // Held in a local variable because the members cannot be read once the form is gone.
  std::weak_ptr<bool> alive = alive_;
  while (fixState_ == kFixWaiting) {
    if (Application->Terminated()) {
      fixState_ = kFixDeclined;
      break;
    }
    // The window's close box while a fix waits: no fix, and the check stops at its next
    // cancellable report.
    if (ModalResult() != mrNone) {
      fixState_ = kFixDeclined;
      cancelled_ = 1;
      break;
    }
    Application->HandleMessage();
    // Has to come right after the message is handled and before the loop condition reads
    // fixState_: the message may have destroyed the form. On this path no member is touched again.
    if (alive.expired() || !*alive.lock()) return 0;
  }
  bool pressed = fixState_ == kFixPressed;
  fixState_ = kFixIdle;
  // Restores the earlier state, except that after a cancellation the button stays enabled;
  // FormCloseQuery refuses to close while it is disabled.
  btnCancel->SetEnabled(cancelWasEnabled || cancelled_);
  btnFix->SetEnabled(false);
  progBar->Show();
  lblStatus->SetCaption(GetMessageText(kMsgChecking));
  return pressed ? 1 : 0;
}

// Writes the outcome of a fix into row fixRow_ and then forgets the row. If the index no longer
// names a row, nothing is marked.
void TdlgChkProg::MarkFixed(uint32_t fixed) {
  if (fixRow_ < 0 || fixRow_ >= lbxErrs->Items.Count()) {
    fixRow_ = -1;
    return;
  }
  std::string text = lbxErrs->GetStr(fixRow_);
  int value = lbxErrs->GetVal(fixRow_);
  size_t bar = text.find('|');
  std::string mark = GetMessageText(fixed ? kMsgFixYes : kMsgFixNo);
  if (bar == std::string::npos) text += "|" + mark;
  else text.insert(bar + 1, mark);
  int selected = lbxErrs->ItemIndex();
  lbxErrs->Items.Delete(fixRow_);
  lbxErrs->Insert(fixRow_, text, value);
  // Replacing the row means deleting it, so its selection is set again if it was the selected one.
  if (selected == fixRow_) lbxErrs->SetItemIndex(selected);
  fixRow_ = -1;
}

void TdlgChkProg::btnFixClick(TObject*) { fixState_ = kFixPressed; }

// During a fix question the button means no to that fix and the check goes on. At other times it
// sets the modal result and records the cancellation.
void TdlgChkProg::btnCancelClick(TObject*) {
  if (fixState_ == kFixWaiting) {
    fixState_ = kFixDeclined;
    return;
  }
  SetModalResult(mrCancel);
  cancelled_ = 1;
}

void TdlgChkProg::btnHelpClick(TObject*) { Application->HelpContext(kHelpContext); }

void TdlgChkProg::FormCloseQuery(TObject*, bool& canClose) {
  // The state of Cancel decides whether the window may close. The modal result set here is what
  // WaitForFix looks for when the close box is used during a question.
  canClose = btnCancel->Enabled();
  if (canClose) SetModalResult(mrCancel);
}

// Widens the scroll range as longer descriptions come up for painting. Rows are measured when
// drawn, and widestRow_ just grows, so a shorter row returns early.
void TdlgChkProg::lbxErrsPreDrawItem(TWinControl*, int index, const TRect&, unsigned) {
  TBitmap measure(1, 1);
  // The one-pixel bitmap is there for its canvas, which measures text in the form's font without
  // touching the list being painted.
  measure.Canvas().Font = Font();
  std::string description = TColumnList::GetColStringFromStr(lbxErrs->Items.Get(index), kDescriptionColumn);
  int width = measure.Canvas().TextWidth(description) + lbxErrs->GetPos(kDescriptionColumn);
  if (width <= widestRow_) return;
  widestRow_ = width;
  if (sbxErrList->Width() - kScrollBoxFrame < widestRow_) {
    // A 400-pixel description starting at 147 ends at 547; the box shows 487 - 4 = 483, so the
    // range becomes 547 + 12 = 559. A row ending at 480 fits and changes nothing.
    sbxErrList->SetHorzRange(widestRow_ + kRangeSlack);
    // The list is being painted: it is resized from the event loop.
    std::weak_ptr<bool> alive = alive_;
    if (WidgetSet())
      WidgetSet()->PostCall([this, alive] {
        if (auto a = alive.lock(); a && *a) FitListToRange();
      });
  }
}

void TdlgChkProg::hdrErrListSectionResize(THeaderControl* header, THeaderSection&) {
  int count = std::min<int>(static_cast<int>(header->Sections.size()), TColumnList::kColumns);
  // Header sections count from 0 and list columns from 1. The starting widths 58, 40 and 50 put
  // the later sections at 58, 98 and 148, hence columns at 57, 97 and 147, as the constructor sets
  // them.
  for (int i = 0; i < count; ++i) lbxErrs->SetPos(i + 1, header->SectionLeft(i) - (i > 0 ? 1 : 0));
  lbxErrs->Invalidate();
}

void TdlgChkProg::FitListToRange() {
  // Takes the larger of the two widths, so the list fills the box even when the range is narrower.
  // The height below the header is kept from going negative in a very low box.
  int width = std::max(sbxErrList->HorzRange(), sbxErrList->ClientWidth());
  int height = sbxErrList->ClientHeight();
  hdrErrList->SetBounds(0, 0, width, kHeaderHeight);
  lbxErrs->SetBounds(0, kHeaderHeight, width, std::max(0, height - kHeaderHeight));
}

// ---- TdlgErrLstClust ------------------------------------------------------------------------

namespace {

// The Fix / Ignore pair of the two fix questions, centred at the bottom of a form.
template <class Form>
void MakeFixButtons(Form* form, int clientWidth, int clientHeight) {
  // For the 291 by 162 form this gives top 129 and left (291 - 150 - 8) / 2 = 66, with the second
  // button at 149. Form must offer btnOK, btnCancel and both click handlers under these names.
  int top = clientHeight - kMargin - kButtonHeight;
  int left = (clientWidth - 2 * kButtonWidth - kMargin) / 2;
  form->btnOK = MakeControl<TButton>(form, form, "btnOK", left, top, kButtonWidth, kButtonHeight);
  form->btnOK->SetCaption("&Fix");
  form->btnOK->SetDefault(true);
  form->btnCancel =
      MakeControl<TButton>(form, form, "btnCancel", left + kButtonWidth + kMargin, top, kButtonWidth, kButtonHeight);
  form->btnCancel->SetCaption("&Ignore");
  // Esc means Ignore, while Enter means Fix.
  form->btnCancel->Cancel = true;
  form->btnOK->OnClick = [form](TObject* s) { form->btnOKClick(s); };
  form->btnCancel->OnClick = [form](TObject* s) { form->btnCancelClick(s); };
}

}  // namespace

// The answer comes in two parts: the modal result tells Fix from Ignore, and the radio buttons
// tell what to do with the clusters. The click handlers set just the first part.
TdlgErrLstClust::TdlgErrLstClust(TComponent* owner) : TlngForm(owner) {
  SetName("dlgErrLstClust");
  SetCaption("Error - Lost clusters");
  SetBorderStyle(TFormBorderStyle::bsDialog);
  Position = TPosition::poScreenCenter;
  SetClientSize(291, 162);
  lblHeader = MakeControl<TLabel>(this, this, "lblHeader", 12, 12, 267, 13);
  lblHeader->SetCaption("Lost clusters were found on the drive");
  rbtnSave = MakeControl<TRadioButton>(this, this, "rbtnSave", 24, 40, 255, 17);
  rbtnSave->SetCaption("&Save lost clusters to a file");
  rbtnDelete = MakeControl<TRadioButton>(this, this, "rbtnDelete", 24, 64, 255, 17);
  rbtnDelete->SetCaption("&Delete lost clusters");
  lblCancelNote = MakeControl<TLabel>(this, this, "lblCancelNote", 12, 96, 267, 13);
  lblCancelNote->SetCaption(" ");
  MakeFixButtons(this, 291, 162);
}

void TdlgErrLstClust::btnOKClick(TObject*) { SetModalResult(mrOk); }
void TdlgErrLstClust::btnCancelClick(TObject*) { SetModalResult(mrCancel); }

// ---- TdlgErrCrssLnk -------------------------------------------------------------------------

TdlgErrCrssLnk::TdlgErrCrssLnk(TComponent* owner) : TlngForm(owner) {
  SetName("dlgErrCrssLnk");
  SetCaption("Error - Cross-linked files");
  SetBorderStyle(TFormBorderStyle::bsDialog);
  Position = TPosition::poScreenCenter;
  SetClientSize(438, 298);
  lblHeader = MakeControl<TLabel>(this, this, "lblHeader", kMargin, kMargin, 422, 13);
  lblHeader->SetCaption("The following files or folders are cross-linked:");
  // The list is created without entries; the files have to be added before the dialog is shown, as
  // the third option refers to the selected one.
  lbxFiles = MakeControl<TListBoxInt>(this, this, "lbxFiles", kMargin, 26, 422, 82);
  mmoExplanation = MakeControl<TMemo>(this, this, "mmoExplanation", kMargin, 116, 422, 72);
  // Without border, in the form's colour, read-only and skipped by Tab, the memo looks like a
  // label but still wraps its long text.
  mmoExplanation->SetBorderStyle(TBorderStyle::bsNone);
  mmoExplanation->SetColor(clBtnFace);
  mmoExplanation->SetReadOnly(true);
  mmoExplanation->SetTabStop(false);
  mmoExplanation->Lines.Add(
      "A crosslink occurs when two or more files use the same cluster (area of a disk) at the same time.  "
      "Except in unusual circumstances, the data in the crosslinked clusters(s) is correct for only one of the "
      "files.");
  mmoExplanation->Lines.Add("");
  mmoExplanation->Lines.Add("");
  rbtnSaveAll = MakeControl<TRadioButton>(this, this, "rbtnSaveAll", 16, 190, 414, 17);
  rbtnSaveAll->SetCaption("&Give each file a separate copy of the shared cluster(s).");
  rbtnDeleteAll = MakeControl<TRadioButton>(this, this, "rbtnDeleteAll", 16, 210, 414, 17);
  rbtnDeleteAll->SetCaption("&Delete all affected files.");
  rbtnSaveOne = MakeControl<TRadioButton>(this, this, "rbtnSaveOne", 16, 230, 414, 17);
  rbtnSaveOne->SetCaption("&Keep selected file and delete others");
  lblCancelNote = MakeControl<TLabel>(this, this, "lblCancelNote", kMargin, 252, 422, 13);
  lblCancelNote->SetCaption(" ");
  MakeFixButtons(this, 438, 298);
}

// Sets the result without looking at the radio buttons or the file selection; reading them is left
// to the code that showed the dialog.
void TdlgErrCrssLnk::btnOKClick(TObject*) { SetModalResult(mrOk); }
void TdlgErrCrssLnk::btnCancelClick(TObject*) { SetModalResult(mrCancel); }

}  // namespace ui
