/*
 * Holds the pending size and position of a partition in one resize command and keeps the bar, the
 * three MB edits and the warning memo in step with it. Mouse handlers turn track pixels into
 * sectors or megabytes, the edits are parsed when they lose the focus, and the up-downs step the
 * command; UpdateFromCommand then reads back what the command made of it. Mouse input leaves the
 * bar where the pointer put it, while typed and stepped input also places it anew. Construction
 * has a fixed order: controls, command, then SetUp, which runs only without an error. The
 * updating_ flag stops a bar placed from the command from being sent back as a new size, and
 * nothing is committed before OK.
 */
#include "ui/main/dlg_resize.h"

#include <string>

#include "engine/kvpref.h"
#include "engine/uibridge.h"
#include "ui/controls/ivlocale.h"
#include "ui/main/dlg_layout.h"
#include "ui/model/bridge_ui.h"
#include "ui/model/ci_resize.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vengine.h"
#include "ui/model/vpartition.h"

namespace ui {

using namespace platform::forms;
using model::BarPart;
using model::BarPlace;
using model::QJ_GUI;

namespace {

constexpr int kMsgMinMB = 821;  // " MB"
constexpr int kMsgMaxMB = 820;  // " MB"
// The file system class that switches on the extended behaviour: the bar's body cannot be dragged,
// and the inner block stays at a fixed place on the track.
constexpr uint8_t kClassExtended = 8;

constexpr int kMargin = 8, kButtonWidth = 75, kButtonHeight = 25;
// The bar: drag areas of 10 pixels inside a bevel of 1.
constexpr int kDragAreaWidth = 10, kBarBevel = 1;
// The track sits centred in its background panel: 427 - 2 * 8 = 411 pixels hold 6 + 399 + 6
// across, and 32 + 14 = 46 pixels hold 7 + 32 + 7 down.
constexpr int kTrackWidth = 399, kTrackHeight = 32;
constexpr int kEditLeft = 122, kEditWidth = 90, kEditHeight = 21, kSpinWidth = 16;
constexpr int kRowTop = 66, kRowStep = 28;
constexpr TColor kInnerBlockColor = 0x00C000;
// The up-downs start at 0 with equal room both ways. Their position is never read here; the click
// handlers use only the direction.
constexpr int kSpinRange = 32000;

// The cluster sizes of the FAT family by bit of the command's mask.
constexpr struct {
  const char* text;
  int bytes;
} kClusterSizes[] = {{"512", 512},     {"1 K", 1024},   {"2 K", 2048},   {"4 K", 4096},
                     {"8 K", 8192},    {"16 K", 16384}, {"32 K", 32768}, {"64 K (NT)", 65536}};
// The last index of kClusterSizes, where entry n stands for 512 << n bytes: bit 3 gives 4096, bit
// 7 gives 65536. It ends the loop in FillClusterSizes and marks the one size that also needs the
// user's preference.
constexpr int kBit64K = 7;

}  // namespace

// Delegates with no extra height. After a failed command the controls exist but track_ and limits_
// stay at their defaults, so the caller must check ErrorCode() first.
TdlgMoveResize::TdlgMoveResize(TComponent* owner, CI_SELECTION* selection, TCursor dragCursor)
    : TdlgMoveResize(owner, selection, dragCursor, 0) {
  if (errorCode_ == KV_OK) SetUp();
}

// Leaves SetUp to the constructor that called it. SetUp calls the virtual FillClusterSizes and
// UpdateFromCommand, and while this base constructor runs those calls would reach the base
// versions, leaving a derived form's own controls unfilled.
TdlgMoveResize::TdlgMoveResize(TComponent* owner, CI_SELECTION* selection, TCursor dragCursor, int extraHeight)
    : TlngForm(owner), dragCursor_(dragCursor) {
  BuildControls(extraHeight);
  MakeCommand(CI_TYPE_RESIZE, selection);
}

// Defined here, where ci_resize.h has made CI_RESIZE complete; the dialog's header only
// forward-declares it.
TdlgMoveResize::~TdlgMoveResize() = default;

// Creates and wires the whole form without touching the command, so it also works when the command
// cannot be built. Parents are created before their children, and the handlers are attached last,
// so the first layout raises no events into a half-built form.
void TdlgMoveResize::BuildControls(int extraHeight) {
  SetName("dlgMoveResize");
  SetCaption("Resize / Move Partition");
  SetBorderStyle(TFormBorderStyle::bsDialog);
  Position = TPosition::poScreenCenter;
  const int height = kClientHeight + extraHeight;
  SetClientSize(kClientWidth, height);

  pnlResizeBarBkgnd = MakeControl<TPanel>(this, this, "pnlResizeBarBkgnd", kMargin, kMargin, kClientWidth - 2 * kMargin,
                                          kTrackHeight + 14);
  pnlResizeBarBkgnd->SetBevelOuter(TBevelCut::bvLowered);
  pnlResizeBarBkgnd->SetCaption("");
  pnlResizeBarDkBkgnd = MakeControl<TPanel>(this, pnlResizeBarBkgnd, "pnlResizeBarDkBkgnd", 6, 7, kTrackWidth,
                                            kTrackHeight);
  pnlResizeBarDkBkgnd->SetBevelOuter(TBevelCut::bvNone);
  pnlResizeBarDkBkgnd->SetColor(clBtnShadow);
  pnlResizeBarDkBkgnd->SetCaption("");
  pnlSpaceBefore = MakeControl<TPanel>(this, pnlResizeBarDkBkgnd, "pnlSpaceBefore", 0, 0, 0, kTrackHeight);
  pnlSpaceAfter = MakeControl<TPanel>(this, pnlResizeBarDkBkgnd, "pnlSpaceAfter", kTrackWidth, 0, 0, kTrackHeight);
  for (TPanel* space : {pnlSpaceBefore, pnlSpaceAfter}) {
    space->SetBevelOuter(TBevelCut::bvLowered);
    space->SetColor(clBtnShadow);
    space->SetCaption("");
  }
  pnlResizeBar = MakeControl<TPanel>(this, pnlResizeBarDkBkgnd, "pnlResizeBar", 0, 0, kTrackWidth - 2, kTrackHeight);
  pnlResizeBar->SetBevelOuter(TBevelCut::bvRaised);
  pnlResizeBar->SetBevelWidth(kBarBevel);
  pnlResizeBar->SetCaption("");
  // The height left inside the bevels, 32 - 2 = 30. The 12 pixel handles start at 30 / 2 - 6 = 9,
  // which centres them, and take 6 of the 10 pixels of a drag area.
  const int inner = kTrackHeight - 2 * kBarBevel;
  pnlDragAreaL = MakeControl<TPanel>(this, pnlResizeBar, "pnlDragAreaL", kBarBevel, kBarBevel, kDragAreaWidth, inner);
  // Left 0 is provisional: LayoutBar moves this area to the bar's right end whenever the bar is
  // placed.
  pnlDragAreaR = MakeControl<TPanel>(this, pnlResizeBar, "pnlDragAreaR", 0, kBarBevel, kDragAreaWidth, inner);
  pnlDragHandleL = MakeControl<TPanel>(this, pnlDragAreaL, "pnlDragHandleL", 2, inner / 2 - 6, 6, 12);
  pnlDragHandleR = MakeControl<TPanel>(this, pnlDragAreaR, "pnlDragHandleR", 2, inner / 2 - 6, 6, 12);
  for (TPanel* p : {pnlDragAreaL, pnlDragAreaR}) {
    p->SetBevelOuter(TBevelCut::bvNone);
    p->SetColor(clBlack);
    p->SetCaption("");
    p->SetCursor(crSizeWE);
  }
  for (TPanel* p : {pnlDragHandleL, pnlDragHandleR}) {
    p->SetCaption("");
    p->SetCursor(crSizeWE);
  }
  // Starts at 1 + 10 + 1 = 12, just past the left drag area, with no width until ReadLimits knows
  // the minimum size.
  pnlMinSize = MakeControl<TPanel>(this, pnlResizeBar, "pnlMinSize", kBarBevel + kDragAreaWidth + 1, kBarBevel, 0,
                                   inner);
  pnlMinSize->SetBevelOuter(TBevelCut::bvNone);
  pnlMinSize->SetCaption("");

  // One table row for each MB value. The fields are addresses of the member pointers, so the loop
  // below creates the controls and fills the members in one pass.
  struct Row {
    TLabel** label;
    const char* labelName;
    const char* text;
    TEdit** edit;
    const char* editName;
    TUpDown** spin;
    const char* spinName;
    TEdit** hidden;
    const char* hiddenName;
  } rows[] = {
      {&lblFreeSpaceBef, "lblFreeSpaceBef", "Free Space &Before:", &edtFreeSpaceBef, "edtFreeSpaceBef",
       &spnFreeSpaceBef, "spnFreeSpaceBef", &edtHidSB, "edtHidSB"},
      {&lblNewSize, "lblNewSize", "New &Size:", &edtNewSize, "edtNewSize", &spnSize, "spnSize", &edtHidSize,
       "edtHidSize"},
      {&lblFreeSpaceAf, "lblFreeSpaceAf", "Free Space &After:", &edtFreeSpaceAf, "edtFreeSpaceAf", &spnFreeSpaceAf,
       "spnFreeSpaceAf", &edtHidSA, "edtHidSA"},
  };
  int top = kRowTop;
  for (const Row& r : rows) {
    *r.label = MakeControl<TLabel>(this, this, r.labelName, kMargin + 4, top + 4, kEditLeft - kMargin - 8, 13);
    (*r.label)->SetCaption(r.text);
    *r.edit = MakeControl<TEdit>(this, this, r.editName, kEditLeft, top, kEditWidth, kEditHeight);
    (*r.label)->FocusControl = *r.edit;
    *r.hidden = MakeControl<TEdit>(this, this, r.hiddenName, 0, 0, 10, kEditHeight);
    (*r.hidden)->SetVisible(false);
    *r.spin = MakeControl<TUpDown>(this, this, r.spinName, kEditLeft + kEditWidth, top, kSpinWidth, kEditHeight);
    (*r.spin)->Min = -kSpinRange;
    (*r.spin)->Max = kSpinRange;
    (*r.spin)->Associate = *r.hidden;
    (*r.spin)->SetPosition(0);
    top += kRowStep;
  }
  const int valueLeft = 330, captionLeft = 244;
  lblMinSize = MakeControl<TLabel>(this, this, "lblMinSize", captionLeft, kRowTop + 4, 84, 13);
  lblMinSize->SetCaption("Minimum Size:");
  lblMinSizeVal = MakeControl<TLabel>(this, this, "lblMinSizeVal", valueLeft, kRowTop + 4, 89, 13);
  lblMaxSize = MakeControl<TLabel>(this, this, "lblMaxSize", captionLeft, kRowTop + kRowStep + 4, 84, 13);
  lblMaxSize->SetCaption("Maximum Size:");
  lblMaxSizeVal = MakeControl<TLabel>(this, this, "lblMaxSizeVal", valueLeft, kRowTop + kRowStep + 4, 89, 13);
  for (TLabel* l : {lblMinSizeVal, lblMaxSizeVal}) l->SetAlignment(TAlignment::taRightJustify);

  // The extra height goes above the memo and leaves its size alone. At 271 pixels the buttons
  // start at 238 and the memo at 150, giving 238 - 8 - 150 = 80; at 289 they start at 256 and 168,
  // again 80.
  const int buttonTop = height - kMargin - kButtonHeight;
  const int memoTop = kRowTop + 3 * kRowStep + extraHeight;
  mmoMessage = MakeControl<TMemo>(this, this, "mmoMessage", kMargin, memoTop, kClientWidth - 2 * kMargin,
                                  buttonTop - kMargin - memoTop);
  mmoMessage->SetReadOnly(true);
  mmoMessage->SetTabStop(false);
  mmoMessage->SetColor(clBtnFace);

  btnHelp = MakeControl<TButton>(this, this, "btnHelp", kClientWidth - kMargin - kButtonWidth, buttonTop,
                                 kButtonWidth, kButtonHeight);
  btnHelp->SetCaption("&Help");
  btnCancel = MakeControl<TButton>(this, this, "btnCancel", kClientWidth - 2 * (kMargin + kButtonWidth), buttonTop,
                                   kButtonWidth, kButtonHeight);
  btnCancel->SetCaption("Cancel");
  btnCancel->Cancel = true;
  btnOK = MakeControl<TButton>(this, this, "btnOK", kClientWidth - 3 * (kMargin + kButtonWidth), buttonTop,
                               kButtonWidth, kButtonHeight);
  btnOK->SetCaption("OK");
  btnOK->SetDefault(true);

  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnDestroy = [this](TObject* s) { FormDestroy(s); };
  OnMouseMove = [this](TObject* s, unsigned sh, int x, int y) { FormMouseMove(s, sh, x, y); };
  for (TControl* c : {static_cast<TControl*>(pnlResizeBarBkgnd), static_cast<TControl*>(pnlResizeBarDkBkgnd)})
    c->OnMouseMove = [this](TObject* s, unsigned sh, int x, int y) { FormMouseMove(s, sh, x, y); };
  WireDrag({pnlDragAreaL, pnlDragHandleL}, &TdlgMoveResize::pnlDragHandleLMouseDown,
           &TdlgMoveResize::pnlDragHandleLMouseMove, &TdlgMoveResize::pnlDragHandleLMouseUp);
  WireDrag({pnlDragAreaR, pnlDragHandleR}, &TdlgMoveResize::pnlDragHandleRMouseDown,
           &TdlgMoveResize::pnlDragHandleRMouseMove, &TdlgMoveResize::pnlDragHandleRMouseUp);
  // The inner block covers part of the bar and receives the mouse itself, so it needs the same
  // handlers as the body; otherwise a drag begun on it would do nothing.
  WireDrag({pnlResizeBar, pnlMinSize}, &TdlgMoveResize::pnlResizeBarMouseDown, &TdlgMoveResize::pnlResizeBarMouseMove,
           &TdlgMoveResize::pnlResizeBarMouseUp);
  pnlSpaceBefore->OnMouseDown = [this](TObject* s, TMouseButton b, unsigned sh, int x, int y) {
    pnlSpaceBeforeMouseDown(s, b, sh, x, y);
  };
  pnlSpaceAfter->OnMouseDown = [this](TObject* s, TMouseButton b, unsigned sh, int x, int y) {
    pnlSpaceAfterMouseDown(s, b, sh, x, y);
  };
  for (TPanel* p : {pnlSpaceBefore, pnlSpaceAfter})
    p->OnMouseMove = [this](TObject* s, unsigned sh, int x, int y) { FormMouseMove(s, sh, x, y); };
  // This event is how a new width reaches the command when the right edge is dragged or the space
  // after the bar is clicked.
  pnlResizeBar->OnResize = [this](TObject* s) { pnlResizeBarResize(s); };
  edtNewSize->OnExit = [this](TObject* s) { edtNewSizeExit(s); };
  edtFreeSpaceBef->OnExit = [this](TObject* s) { edtFreeSpaceBefExit(s); };
  edtFreeSpaceAf->OnExit = [this](TObject* s) { edtFreeSpaceAfExit(s); };
  for (TEdit* e : {edtNewSize, edtFreeSpaceBef, edtFreeSpaceAf}) {
    e->OnKeyDown = [this](TObject* s, int& k, unsigned sh) { edtArrowKeyDown(s, k, sh); };
    e->OnKeyUp = [this](TObject* s, int& k, unsigned sh) { edtArrowKeyUp(s, k, sh); };
  }
  // The hidden partners step their up-down with the arrow keys.
  const std::pair<TEdit*, TUpDown*> partners[] = {
      {edtHidSize, spnSize}, {edtHidSB, spnFreeSpaceBef}, {edtHidSA, spnFreeSpaceAf}};
  // The lambda copies the up-down's pointer, because the partner table is a local that is gone
  // when the first key arrives.
  for (const auto& partner : partners)
    partner.first->OnKeyDown = [spin = partner.second](TObject*, int& k, unsigned) {
      if (k == VK_UP) spin->Step(TUDBtnType::btNext);
      if (k == VK_DOWN) spin->Step(TUDBtnType::btPrev);
    };
  spnSize->OnClick = [this](TObject* s, TUDBtnType b) { spnSizeClick(s, b); };
  spnFreeSpaceBef->OnClick = [this](TObject* s, TUDBtnType b) { spnFreeSpaceBefClick(s, b); };
  spnFreeSpaceAf->OnClick = [this](TObject* s, TUDBtnType b) { spnFreeSpaceAfClick(s, b); };
  btnOK->OnClick = [this](TObject* s) { btnOKClick(s); };
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };
  btnHelp->OnClick = [this](TObject* s) { btnHelpClick(s); };
}

// A handle lies on top of its drag area, so both must answer alike. The handlers are kept as
// member pointers and get the real sender, which TrackX needs to convert the coordinates.
void TdlgMoveResize::WireDrag(std::initializer_list<TControl*> controls, MouseHandler down, MoveHandler move,
                              MouseHandler up) {
  for (TControl* c : controls) {
    c->OnMouseDown = [this, down](TObject* s, TMouseButton b, unsigned sh, int x, int y) { (this->*down)(s, b, sh, x, y); };
    c->OnMouseMove = [this, move](TObject* s, unsigned sh, int x, int y) { (this->*move)(s, sh, x, y); };
    c->OnMouseUp = [this, up](TObject* s, TMouseButton b, unsigned sh, int x, int y) { (this->*up)(s, b, sh, x, y); };
  }
}

// The order matters: track_ comes from the finished controls, extended_ must be known before
// ReadLimits builds the limits, and the cluster list must be filled before UpdateFromCommand
// selects a line in it.
void TdlgMoveResize::SetUp() {
  pnlMinSize->SetColor(kInnerBlockColor);
  // The second value is the width that the drag areas and bevels take from the bar: (10 + 1) * 2 +
  // 2 = 24 pixels. The span stays 0 until ReadLimits asks the command for it.
  track_ = {pnlResizeBarDkBkgnd->Width(), (pnlDragAreaL->Width() + pnlResizeBar->BevelWidth()) * 2 + 2, 0};
  if (QJ_GUI* gui = QJ_GUI::Instance(); gui != nullptr && command_->GetPartition() != nullptr)
    SetCaption(Caption() + " - " + gui->GetCaption(*command_->GetPartition()));
  extended_ = command_->GetFsClass() == kClassExtended;
  ReadLimits();
  pnlResizeBar->SetCursor(dragCursor_);
  pnlMinSize->SetCursor(dragCursor_);
  FillClusterSizes();
  UpdateFromCommand(true);
}

// Must run again whenever the command's limits change, and before the bar is placed, since the
// drag, click and placement calculations all use limits_.
void TdlgMoveResize::ReadLimits() {
  lblMinSizeVal->SetCaption(Mb(command_->GetMinSizeMB()) + GetMessageText(kMsgMinMB));
  lblMaxSizeVal->SetCaption(Mb(command_->GetMaxSizeMB()) + GetMessageText(kMsgMaxMB));
  command_->GetSizes(nullptr, &minimum_, &maximum_);
  track_.span = command_->GetTotalSpan();
  limits_ = model::MakeResizeLimits(track_, minimum_, maximum_, extended_, command_->GetLargestMove(),
                                    command_->GetEndRange());
  // The block shows how far the bar can shrink. With minPixels 100 it is 100 - 24 = 76 wide, so a
  // bar at its minimum has 12 pixels on either side of it; a minimum below 24 pixels gives width
  // 0.
  pnlMinSize->SetBounds(pnlMinSize->Left(), pnlMinSize->Top(), std::max(0, limits_.minPixels - track_.h),
                        pnlMinSize->Height());
}

// Uses the same two separators as ReadMb, so a value the dialog has written can be read back under
// the same locale settings.
std::string TdlgMoveResize::Mb(double mb) const {
  const TIvFormatSettings& f = FormatSettings();
  return model::FormatMbText(mb, f.ThousandSeparator, f.DecimalSeparator);
}

BarPlace TdlgMoveResize::Bar() const { return {pnlResizeBar->Left(), pnlResizeBar->Width()}; }

void TdlgMoveResize::FormCreate(TObject*) {
  Application->SetScreenCursor(crDefault);
  HelpContext = kHelpContext;
}

// Drops the command while the controls may still raise events, which is why the handlers test
// command_ for null.
void TdlgMoveResize::FormDestroy(TObject*) { command_.reset(); }

// The one place where the command's state flows back to the screen. The command may have limited
// or aligned what it was given, so the values are read anew instead of showing the input. Texts
// are written only when they differ, which leaves an unchanged edit or memo undisturbed.
void TdlgMoveResize::UpdateFromCommand(bool reposition) {
  if (command_ == nullptr) return;
  const std::pair<TEdit*, double> values[] = {{edtNewSize, command_->GetSizeMB()},
                                              {edtFreeSpaceAf, command_->GetFreeAfterMB()},
                                              {edtFreeSpaceBef, command_->GetFreeBeforeMB()}};
  for (const auto& [edit, mb] : values) {
    const std::string text = Mb(mb);
    if (edit->Text() != text) edit->SetText(text);
  }
  const uint32_t warning = command_->GetWarning();
  const std::string message = warning != 0 ? QJCPPB_UIBRIDGE::GetMessageString(static_cast<int32_t>(warning)) : "";
  std::string shown;
  // Rebuilds the memo's text with the line breaks of a message so that the two can be compared as
  // a whole; warning 0 compares as an empty text and clears the memo.
  for (int i = 0; i < mmoMessage->Lines.Count(); ++i) shown += (i > 0 ? "\r\n" : "") + mmoMessage->Lines.Get(i);
  if (shown != message) mmoMessage->Lines.SetText(message);

  const uint32_t color = QJ_GUI::GetPartitionColor(command_->GetFsClass(), command_->GetFsType());
  for (TPanel* p : {pnlResizeBar, pnlDragHandleL, pnlDragHandleR}) p->SetColor(static_cast<TColor>(color));
  // A negative result means there is no darker shade; the block then keeps its present colour, at
  // first the green set in SetUp.
  if (const int64_t shade = model::DarkerShade(color); shade >= 0) pnlMinSize->SetColor(static_cast<TColor>(shade));

  // Placing the bar must not count as user input. Pixels are coarse: a span of 4000 MB over 399
  // pixels puts about 10 MB on each, so a size computed back from the bar would overwrite the
  // exact one.
  if (reposition) {
    updating_ = true;
    uint32_t size = 0;
    command_->GetSizes(&size, nullptr, nullptr);
    SetBar(model::PlaceBar(track_, limits_, size, minimum_, maximum_, command_->GetFreeBefore(),
                           command_->GetFreeBeforeMB() == 0, command_->GetFreeAfterMB() == 0),
           true);
    updating_ = false;
  }
}

// Saves and restores updating_ so that a call made during an update does not end the suppression
// early. LayoutBar is called directly as well, because the left edge can change without the width,
// and the extended inner block depends on it.
void TdlgMoveResize::SetBar(BarPlace bar, bool detached) {
  const bool wasUpdating = updating_;
  updating_ = wasUpdating || detached;
  pnlResizeBar->SetBounds(bar.left, 0, bar.width, kTrackHeight);
  updating_ = wasUpdating;
  LayoutBar();
  pnlSpaceBefore->SetBounds(0, 0, bar.left, kTrackHeight);
  // Two pixels of track stay visible beside the bar. With Right() at 250 the panel is 399 - 250 -
  // 2 = 147 wide and starts at 252; a bar that reaches the end gives width 0, not a negative one.
  const int after = std::max(0, track_.T - bar.Right() - 2);
  pnlSpaceAfter->SetBounds(track_.T - after, 0, after, kTrackHeight);
  pnlResizeBarDkBkgnd->Invalidate();
}

void TdlgMoveResize::LayoutBar() {
  const int width = pnlResizeBar->Width();
  pnlDragAreaR->SetBounds(std::max(0, width - kBarBevel - kDragAreaWidth), kBarBevel, kDragAreaWidth,
                          pnlDragAreaR->Height());
  // The anchor is a track position, while the block's left is relative to the bar. Subtracting the
  // bar's left holds the block still while the edge moves: anchor 120 gives 20 with the bar at
  // 100, and 30 with it at 90.
  if (extended_)
    pnlMinSize->SetBounds(limits_.anchor - pnlResizeBar->Left(), kBarBevel, pnlMinSize->Width(),
                          pnlMinSize->Height());
}

// Adds up the left offsets from the control to the track. For x 3 on the left handle with the bar
// at 100 this is 3 + 2 + 1 + 100 = 106. Drags need this because the control moves with the bar, so
// its own x would shift under a resting pointer.
int TdlgMoveResize::TrackX(TControl* control, int x) const {
  for (TControl* c = control; c != nullptr && c != pnlResizeBarDkBkgnd; c = c->Parent()) x += c->Left();
  return x;
}

// Without a command or a usable track drag_ stays idle, so the move handlers can use the command
// without testing it again. The bar's starting place is kept because each move is calculated from
// it and the total distance, which keeps rounding and clamping from adding up.
void TdlgMoveResize::StartDrag(Drag drag, TObject* sender, int x) {
  if (command_ == nullptr || !track_.Usable()) return;
  drag_ = drag;
  dragStartX_ = lastX_ = TrackX(dynamic_cast<TControl*>(sender), x);
  dragStart_ = Bar();
}

// Elsewhere ToSectors gets whole bar widths, which include the 24 pixels of track_.h, so that
// amount is added to a plain distance: left 50 is passed as 74. Left 0 skips the conversion and
// gives exactly no free space. The bar is not placed again, as that could pull it away from the
// pointer.
void TdlgMoveResize::LeftEdgeMoved(int left) {
  command_->SetFreeBeforeMB(left == 0 ? 0.0 : QJ_GUI::SectorsToMB(track_.ToSectors(left + track_.h)));
  UpdateFromCommand(false);
}

// Converts y to the bar's coordinates and x to the track's, then sets the cursor for the whole
// application. It runs on each move over the bar, also during a drag, before the handler decides
// whether there is anything to drag.
void TdlgMoveResize::PointerOverBar(TObject* sender, BarPart part, int x, int y) {
  TControl* control = dynamic_cast<TControl*>(sender);
  int barY = y;
  for (TControl* c = control; c != nullptr && c != pnlResizeBar; c = c->Parent()) barY += c->Top();
  const model::BarCursor cursor = model::CursorOverBar(track_, limits_, Bar(), part, TrackX(control, x), barY,
                                                       pnlResizeBar->Height(), drag_ != Drag::kIdle);
  inZone_ = cursor != model::BarCursor::kArrow;
  switch (cursor) {
    case model::BarCursor::kArrow: Application->SetScreenCursor(crArrow); break;
    case model::BarCursor::kSizeWE: Application->SetScreenCursor(crSizeWE); break;
    case model::BarCursor::kDrag: Application->SetScreenCursor(dragCursor_); break;
  }
}

void TdlgMoveResize::pnlDragHandleLMouseDown(TObject* sender, TMouseButton button, unsigned, int x, int) {
  if (button == TMouseButton::mbLeft) StartDrag(Drag::kLeft, sender, x);
}

void TdlgMoveResize::pnlDragHandleLMouseMove(TObject* sender, unsigned, int x, int y) {
  PointerOverBar(sender, BarPart::kLeftArea, x, y);
  if (drag_ != Drag::kLeft) return;
  const BarPlace before = Bar();
  const BarPlace bar = model::DragLeftEdge(track_, limits_, dragStart_, TrackX(dynamic_cast<TControl*>(sender), x) -
                                                                            dragStartX_);
  // Only the start changes: the bar's resize event stays out of it.
  SetBar(bar, true);
  if (bar.left != before.left) LeftEdgeMoved(bar.left);
}

void TdlgMoveResize::pnlDragHandleLMouseUp(TObject*, TMouseButton, unsigned, int, int) { drag_ = Drag::kIdle; }

void TdlgMoveResize::pnlDragHandleRMouseDown(TObject* sender, TMouseButton button, unsigned, int x, int) {
  if (button == TMouseButton::mbLeft) StartDrag(Drag::kRight, sender, x);
}

void TdlgMoveResize::pnlDragHandleRMouseMove(TObject* sender, unsigned, int x, int y) {
  PointerOverBar(sender, BarPart::kRightArea, x, y);
  if (drag_ != Drag::kRight) return;
  const int trackX = TrackX(dynamic_cast<TControl*>(sender), x);
  // A move event without horizontal movement is dropped. StartDrag sets lastX_ too, so a press
  // without movement leaves the size as it was.
  if (trackX == lastX_) return;
  lastX_ = trackX;
  // Not detached: the changed width raises the resize event, and pnlResizeBarResize passes the
  // size to the command.
  SetBar(model::DragRightEdge(track_, limits_, dragStart_, trackX - dragStartX_), false);
}

void TdlgMoveResize::pnlDragHandleRMouseUp(TObject*, TMouseButton, unsigned, int, int) { drag_ = Drag::kIdle; }

void TdlgMoveResize::pnlResizeBarMouseDown(TObject* sender, TMouseButton button, unsigned, int x, int) {
  // An extended partition can be changed only at its edges, so a press on its body starts no drag.
  if (button == TMouseButton::mbLeft && !extended_) StartDrag(Drag::kBody, sender, x);
}

void TdlgMoveResize::pnlResizeBarMouseMove(TObject* sender, unsigned, int x, int y) {
  PointerOverBar(sender, BarPart::kBody, x, y);
  if (drag_ != Drag::kBody) return;
  const BarPlace before = Bar();
  const BarPlace bar =
      model::DragBody(track_, limits_, dragStart_, TrackX(dynamic_cast<TControl*>(sender), x) - dragStartX_);
  // Detached because a body drag is a move: the command gets the new start through MoveToMB and
  // must not receive a size from the pixels.
  SetBar(bar, true);
  if (bar.left == before.left) return;
  command_->MoveToMB(QJ_GUI::SectorsToMB(track_.ToSectors(bar.left + track_.h)));
  UpdateFromCommand(false);
}

void TdlgMoveResize::pnlResizeBarMouseUp(TObject*, TMouseButton, unsigned, int, int) { drag_ = Drag::kIdle; }

void TdlgMoveResize::pnlSpaceBeforeMouseDown(TObject* sender, TMouseButton button, unsigned, int x, int) {
  if (button != TMouseButton::mbLeft || command_ == nullptr || !track_.Usable()) return;
  // The right edge stays: the command gets the new start with its end kept, as a drag of
  // the left edge gives it (a new size alone would keep the start instead).
  const BarPlace bar = model::ClickBefore(track_, limits_, Bar(), TrackX(dynamic_cast<TControl*>(sender), x));
  SetBar(bar, true);
  LeftEdgeMoved(bar.left);
}

void TdlgMoveResize::pnlSpaceAfterMouseDown(TObject* sender, TMouseButton button, unsigned, int x, int) {
  if (button != TMouseButton::mbLeft || command_ == nullptr || !track_.Usable()) return;
  // The resize event carries the new size to the command here, as in a drag of the right edge.
  SetBar(model::ClickAfter(track_, limits_, Bar(), TrackX(dynamic_cast<TControl*>(sender), x)), false);
}

// The layout must follow each change of width, even those not meant for the command. The counter
// is raised before the other tests, so the first event counts even when it comes from a detached
// placement, and it never sets a size.
void TdlgMoveResize::pnlResizeBarResize(TObject*) {
  LayoutBar();
  if (++resizeCount_ == 1 || updating_ || command_ == nullptr || !track_.Usable()) return;
  command_->SetSize(track_.ToSectors(pnlResizeBar->Width()));
  UpdateFromCommand(false);
}

// Also serves the panels around the bar. The cursor was set for the whole application, so it would
// keep its sizing shape after leaving the bar if nothing reset it here.
void TdlgMoveResize::FormMouseMove(TObject*, unsigned, int, int) {
  inZone_ = false;
  Application->SetScreenCursor(crArrow);
}

bool TdlgMoveResize::ReadMb(const TEdit* edit, double* mb) const {
  const TIvFormatSettings& f = FormatSettings();
  return model::ParseMbText(edit->Text(), f.ThousandSeparator, f.DecimalSeparator, mb);
}

// Shared by the three exit handlers, which differ only in the edit and the setter. The final
// refresh replaces the typed text with the value the command accepted and moves the bar to match.
void TdlgMoveResize::TypedValue(TEdit* edit, void (CI_RESIZE::*set)(double)) {
  if (command_ == nullptr) return;
  double mb = 0;
  // A text that is no number is said, never put back in silence: the edit keeps it and the
  // focus.
  if (!ReadMb(edit, &mb)) return SayNotANumber(edit);
  (command_.get()->*set)(mb);
  UpdateFromCommand(true);
}

void TdlgMoveResize::edtNewSizeExit(TObject*) { TypedValue(edtNewSize, &CI_RESIZE::SetSizeMB); }
void TdlgMoveResize::edtFreeSpaceBefExit(TObject*) { TypedValue(edtFreeSpaceBef, &CI_RESIZE::SetFreeBeforeMB); }
void TdlgMoveResize::edtFreeSpaceAfExit(TObject*) { TypedValue(edtFreeSpaceAf, &CI_RESIZE::SetFreeAfterMB); }

namespace {
// The hidden partner of one of the three edits.
TEdit* PartnerOf(TObject* sender, const std::pair<TEdit*, TEdit*> (&pairs)[3]) {
  for (const auto& [edit, hidden] : pairs)
    if (sender == edit) return hidden;
  // Another sender has no partner; the key handlers then pass nothing on but still consume the
  // key.
  return nullptr;
}
}  // namespace

// Sends Up and Down to the hidden partner, whose handler steps the up-down, so keys and spin
// buttons share one path. Clearing the key afterwards marks it as handled; other keys stay with
// the edit.
void TdlgMoveResize::edtArrowKeyDown(TObject* sender, int& key, unsigned shift) {
  if (key != VK_UP && key != VK_DOWN) return;
  const std::pair<TEdit*, TEdit*> pairs[] = {
      {edtNewSize, edtHidSize}, {edtFreeSpaceBef, edtHidSB}, {edtFreeSpaceAf, edtHidSA}};
  if (TEdit* hidden = PartnerOf(sender, pairs)) hidden->KeyDown(key, shift);
  key = 0;
}

void TdlgMoveResize::edtArrowKeyUp(TObject* sender, int& key, unsigned shift) {
  if (key != VK_UP && key != VK_DOWN) return;
  const std::pair<TEdit*, TEdit*> pairs[] = {
      {edtNewSize, edtHidSize}, {edtFreeSpaceBef, edtHidSB}, {edtFreeSpaceAf, edtHidSA}};
  if (TEdit* hidden = PartnerOf(sender, pairs)) hidden->KeyUp(key, shift);
  key = 0;
}

void TdlgMoveResize::spnSizeClick(TObject*, TUDBtnType button) {
  if (command_ == nullptr) return;
  const double size = command_->GetSizeMB();
  // Tested against the limits first, so at the maximum Up changes nothing, and at the minimum Down
  // changes nothing.
  if (button == TUDBtnType::btNext && size < command_->GetMaxSizeMB()) command_->IncSize();
  if (button == TUDBtnType::btPrev && command_->GetMinSizeMB() < size) command_->DecSize();
  UpdateFromCommand(true);
}

// Space before can grow only if something gives way: free space after, or a size above the
// minimum. With size and minimum both 500 MB and nothing after, Up is ignored; with 20 MB after,
// it is passed on.
void TdlgMoveResize::spnFreeSpaceBefClick(TObject*, TUDBtnType button) {
  if (command_ == nullptr) return;
  const bool shrinkable = command_->GetSizeMB() > command_->GetMinSizeMB();
  if (button == TUDBtnType::btNext && (command_->GetFreeAfterMB() != 0 || shrinkable)) command_->IncFreeBefore();
  if (button == TUDBtnType::btPrev && command_->GetFreeBeforeMB() > 0) command_->DecFreeBefore();
  UpdateFromCommand(true);
}

// The mirror of spnFreeSpaceBefClick: space after grows at the cost of the space before or of the
// size, and shrinks only while there is some.
void TdlgMoveResize::spnFreeSpaceAfClick(TObject*, TUDBtnType button) {
  if (command_ == nullptr) return;
  const bool shrinkable = command_->GetSizeMB() > command_->GetMinSizeMB();
  if (button == TUDBtnType::btNext && (command_->GetFreeBeforeMB() != 0 || shrinkable)) command_->IncFreeAfter();
  if (button == TUDBtnType::btPrev && command_->GetFreeAfterMB() > 0) command_->DecFreeAfter();
  UpdateFromCommand(true);
}

void TdlgMoveResize::btnOKClick(TObject*) {
  if (command_ == nullptr) {
    SetModalResult(mrCancel);
    return;
  }
  // A value typed but not yet taken (the edit still has the focus) counts; a text that is no
  // number keeps the dialog open.
  TWinControl* pending = ActiveControl();
  double mb = 0;
  for (TEdit* edit : {edtNewSize, edtFreeSpaceBef, edtFreeSpaceAf})
    if (pending == edit && !ReadMb(edit, &mb)) return SayNotANumber(edit);
  // The pending edit was noted before this, since moving the focus changes ActiveControl. The exit
  // handlers are then called directly, so the value is taken even if the button cannot get the
  // focus.
  if (btnOK->CanFocus()) btnOK->SetFocus();
  if (pending == edtNewSize) edtNewSizeExit(pending);
  if (pending == edtFreeSpaceBef) edtFreeSpaceBefExit(pending);
  if (pending == edtFreeSpaceAf) edtFreeSpaceAfExit(pending);
  const KVRET result = command_->Commit();
  // A failed commit is reported and closes the dialog with Cancel, so the caller sees mrOk only
  // when the command was committed.
  if (result != KV_OK) {
    kvUiBridge().ShowError(result, CI_ERROR_SEVERITY, 0, 0, 0);
    SetModalResult(mrCancel);
    return;
  }
  SetModalResult(mrOk);
}

void TdlgMoveResize::btnCancelClick(TObject*) { SetModalResult(mrCancel); }

void TdlgMoveResize::btnHelpClick(TObject*) { Application->HelpContext(HelpContext); }

// ---- TdlgMoveResizeFAT ----------------------------------------------------------------------

TdlgMoveResizeFAT::TdlgMoveResizeFAT(TComponent* owner, CI_SELECTION* selection, TCursor dragCursor)
    : TdlgMoveResize(owner, selection, dragCursor, kClientHeightFat - kClientHeight) {
  SetName("dlgMoveResizeFAT");
  const int top = kRowTop + 3 * kRowStep - 2;
  lblClustSize = MakeControl<TLabel>(this, this, "lblClustSize", kMargin + 4, top + 4, kEditLeft - kMargin - 8, 13);
  lblClustSize->SetCaption("&Cluster Size:");
  cbxClustSize = MakeControl<TComboBoxInt>(this, this, "cbxClustSize", kEditLeft, top, kEditWidth + kSpinWidth, 21);
  cbxClustSize->SetStyle(TComboBoxStyle::csDropDownList);
  lblClustSize->FocusControl = cbxClustSize;
  cbxClustSize->OnChange = [this](TObject* s) { cbxClustSizeChange(s); };
  // Runs once the combo box exists. By now the object is a TdlgMoveResizeFAT, so SetUp reaches the
  // overrides below.
  if (ErrorCode() == KV_OK) SetUp();
}

// Lists the sizes whose bit is set in the command's mask: mask 0x1C has bits 2, 3 and 4 and gives
// 2 K, 4 K and 8 K.
void TdlgMoveResizeFAT::FillClusterSizes() {
  cbxClustSize->Items.Clear();
  const uint32_t mask = Command()->GetClusterSizeMask();
  const CI_SELECTION* selection = Command()->GetSelection();
  const PREFERENCES* preferences =
      selection != nullptr && selection->engine != nullptr ? selection->engine->GetPreferences() : nullptr;
  for (int bit = 0; bit <= kBit64K; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    // Without a selection, an engine or its preferences, permission counts as not given and 64 K
    // is left out.
    if (bit == kBit64K && (preferences == nullptr || !preferences->Allow64KClusters())) continue;
    cbxClustSize->Add(kClusterSizes[bit].text, kClusterSizes[bit].bytes);
  }
}

// Because this is virtual, each refresh from a base handler updates the cluster size as well. If
// no line holds the command's size, for instance a 64 K size that was not listed, the selection
// stays as it was.
void TdlgMoveResizeFAT::UpdateFromCommand(bool reposition) {
  TdlgMoveResize::UpdateFromCommand(reposition);
  if (Command() == nullptr) return;
  const int current = static_cast<int>(Command()->GetClusterSize());
  if (cbxClustSize->GetVal(kCurrentLine) == current) return;
  for (int i = 0; i < cbxClustSize->Items.Count(); ++i)
    if (cbxClustSize->GetVal(i) == current) cbxClustSize->SetItemIndex(i);
}

void TdlgMoveResizeFAT::cbxClustSizeChange(TObject*) {
  if (Command() == nullptr || cbxClustSize->ItemIndex() < 0) return;
  Command()->SetClusterSize(static_cast<uint32_t>(cbxClustSize->GetVal(kCurrentLine)));
  // Another cluster size moves the smallest and largest size.
  ReadLimits();
  // Comes after ReadLimits because the bar is placed with limits_; the old limits would put it in
  // the wrong place for the new cluster size.
  UpdateFromCommand(true);
}

}  // namespace ui
