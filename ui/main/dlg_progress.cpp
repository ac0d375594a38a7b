/*
 * Runs one command behind a modal progress form and shows how far it has come. The first
 * activation calls the command's Execute directly, so the form stays responsive only through the
 * message pumping done in SetTotal and SetStep, which share one time stamp to limit how often it
 * happens. The enabled state of the two buttons doubles as the state of the run: Cancel is enabled
 * while it goes on, OK once the total reaches 100, and the close query derives the modal result
 * from them.
 */
#include "ui/main/dlg_progress.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "engine/uibridge.h"
#include "ui/controls/ivtranslator.h"
#include "ui/main/dlg_layout.h"
#include "ui/model/cibase.h"

namespace ui {

using namespace platform::forms;

namespace {

// Catalogue ids of the texts the dialog shows at run time.
constexpr int kMsgProgressNoCommand = 995;
constexpr int kMsgProgressOther = 994;
constexpr int kMsgEntireBatchProcess = 976;
constexpr int kMsgApplicationTitle = 987;

// The caption by the command's type code.
int CaptionIdOfType(uint8_t type) {
  // Types 16 and 17 share a caption. A type not listed, such as 3, gets the general text
  // kMsgProgressOther.
  static constexpr struct {
    uint8_t type;
    int id;
  } kCaptions[] = {{1, 986},  {2, 985},  {5, 972},  {6, 973},  {7, 977},  {10, 998},
                   {14, 970}, {15, 956}, {16, 975}, {17, 975}, {18, 997}, {CI_TYPE_BATCH, 957}};
  for (const auto& c : kCaptions)
    if (c.type == type) return c.id;
  return kMsgProgressOther;
}

// Layout (client 418 x 302).
constexpr int kMargin = 8, kWide = 402;
constexpr int kTotalTop = 108, kGaugeHeight = 18;
// Step rows start at 142, 167, 192 and 217, so the last one, 20 high, ends at 237, clear of the
// buttons at 268.
constexpr int kFirstStepTop = 142, kStepPitch = 25;
constexpr int kStepLabelWidth = 150, kStepGaugeLeft = 160;
constexpr int kButtonTop = 268, kButtonWidth = 75, kButtonHeight = 25;

}  // namespace

// A steady clock is used because only differences count here, and a change of the system time must
// not stall or flood the pump.
int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A negative stamp means no pump yet, so the first call is due at once. With a stamp of 1000 and
// an interval of 100, a call at 1099 returns false and leaves the stamp, while one at 1100 returns
// true and moves it.
bool PumpDue(int64_t& lastPumpMs, int intervalMs) {
  int64_t now = MonotonicMs();
  if (lastPumpMs >= 0 && now - lastPumpMs < intervalMs) return false;
  lastPumpMs = now;
  return true;
}

// Draws the gauge from its range. With a range of 0 to 200, position 50 and a width of 400, the
// text is "25%" and 100 pixels are filled. An empty range gives 0% and no fill instead of a
// division by zero.
void TGauge::Paint(TCanvas& canvas) {
  TRect r = Rect(0, 0, Width(), Height());
  canvas.Brush.Color = clWindow;
  canvas.FillRect(r);
  int span = Max() - Min();
  int percent = span > 0 ? (Position() - Min()) * 100 / span : 0;
  // Widened to 64 bits because the pixel width times the position could overflow an int.
  int filled = span > 0 ? static_cast<int>(static_cast<int64_t>(r.Width()) * (Position() - Min()) / span) : 0;
  TRect done = Rect(r.left, r.top, r.left + filled, r.bottom);
  canvas.Brush.Color = clNavy;
  canvas.FillRect(done);
  // The percentage: navy over the empty part, white over the filled part.
  std::string text = std::to_string(percent) + "%";
  TSize size = canvas.TextExtent(text);
  int x = (r.Width() - size.cx) / 2, y = (r.Height() - size.cy) / 2;
  // A clear brush keeps the text from painting a background over the bar. Both calls below use the
  // same x and y but clip to different rectangles, so a digit crossing the edge of the fill
  // changes colour partway.
  canvas.Brush.Style = TBrushStyle::bsClear;
  canvas.Font.SetColor(clNavy);
  canvas.TextRect(Rect(filled, r.top, r.right, r.bottom), x, y, text);
  canvas.Font.SetColor(clWhite);
  canvas.TextRect(done, x, y, text);
}

void FollowMainFormLanguage(TlngForm& form) {
  try {
    auto* main = dynamic_cast<TlngForm*>(Application->MainForm());
    // The cast gives null when there is no main form or it is not a TlngForm, and the language
    // then stays as it is.
    if (main && main != &form && form.Translator()) form.Translator()->SetLanguageIndex(main->LanguageIndex());
  } catch (...) {
    // The dialog keeps its language.
  }
}

// Creates every control up front, with all step rows hidden and OK disabled; SetStep and SetTotal
// reveal them as the run reports.
TdlgProgress::TdlgProgress(TComponent* owner, CIBASE* command) : TlngForm(owner), command_(command) {
  SetName("dlgProgress");
  SetCaption("Progress");
  SetBorderStyle(TFormBorderStyle::bsDialog);
  Position = TPosition::poScreenCenter;
  SetClientSize(418, 302);

  lblOpLabel = MakeControl<TLabel>(this, this, "lblOpLabel", kMargin, 8, 200, 13);
  lblOpLabel->SetCaption("Current operation");
  mmoOperation = MakeControl<TMemo>(this, this, "mmoOperation", kMargin, 24, kWide, 62);
  mmoOperation->SetReadOnly(true);
  mmoOperation->SetTabStop(false);
  lblProgress = MakeControl<TLabel>(this, this, "lblProgress", kMargin, kTotalTop - 17, 200, 13);
  lblProgress->SetCaption("Entire Process");
  pnlTotal = MakeControl<TPanel>(this, this, "pnlTotal", kMargin, kTotalTop, kWide, kGaugeHeight + 4);
  pnlTotal->SetBevelOuter(TBevelCut::bvLowered);
  pnlTotal->SetCaption("");
  prgBarTotal = MakeControl<TGauge>(this, pnlTotal, "prgBarTotal", 0, 0, kWide - 4, kGaugeHeight);
  prgBarTotal->SetAlign(TAlign::alClient);

  // Addresses of the named fields, so that one loop can fill them; the last loop then stores the
  // controls by row for SetStep.
  TLabel** labels[kSteps] = {&lblProgBar1, &lblProgBar2, &lblProgBar3, &lblProgBar4};
  TPanel** panels[kSteps] = {&pnlProgBar1, &pnlProgBar2, &pnlProgBar3, &pnlProgBar4};
  TGauge** gauges[kSteps] = {&prgBar1, &prgBar2, &prgBar3, &prgBar4};
  for (int i = 0; i < kSteps; ++i) {
    std::string n = std::to_string(i + 1);
    int top = kFirstStepTop + i * kStepPitch;
    *labels[i] = MakeControl<TLabel>(this, this, ("lblProgBar" + n).c_str(), kMargin, top + 3, kStepLabelWidth, 13);
    (*labels[i])->SetCaption("Entire Process");
    *panels[i] = MakeControl<TPanel>(this, this, ("pnlProgBar" + n).c_str(), kStepGaugeLeft, top,
                                     kWide + kMargin - kStepGaugeLeft, kGaugeHeight + 2);
    (*panels[i])->SetBevelOuter(TBevelCut::bvLowered);
    (*panels[i])->SetCaption("");
    *gauges[i] = MakeControl<TGauge>(this, *panels[i], ("prgBar" + n).c_str(), 0, 0, 10, 10);
    (*gauges[i])->SetAlign(TAlign::alClient);
  }

  // Laid out from the right edge: OK starts at 252, Cancel at 335, with 8 pixels between and after
  // them.
  btnOK = MakeControl<TButton>(this, this, "btnOK", 418 - 2 * (kButtonWidth + kMargin), kButtonTop, kButtonWidth,
                               kButtonHeight);
  btnOK->SetCaption("&OK");
  btnOK->SetDefault(true);
  btnCancel = MakeControl<TButton>(this, this, "btnCancel", 418 - kButtonWidth - kMargin, kButtonTop, kButtonWidth,
                                   kButtonHeight);
  btnCancel->SetCaption("&Cancel");
  btnCancel->Cancel = true;

  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnActivate = [this](TObject* s) { FormActivate(s); };
  OnCloseQuery = [this](TObject* s, bool& canClose) { FormCloseQuery(s, canClose); };
  btnOK->OnClick = [this](TObject* s) { btnOKClick(s); };
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };

  prgBarTotal->SetPosition(0);
  btnOK->SetEnabled(false);
  for (int i = 0; i < kSteps; ++i) {
    stepBar_[i] = *gauges[i];
    stepPanel_[i] = *panels[i];
    stepLabel_[i] = *labels[i];
    stepPanel_[i]->Hide();
    stepLabel_[i]->Hide();
    // 0 marks a row with no caption, so the first nonzero caption id counts as a change and shows
    // the row.
    stepCaption_[i] = 0;
  }
}

void TdlgProgress::FormCreate(TObject*) {
  FollowMainFormLanguage(*this);
  if (!command_) {
    SetCaption(GetMessageText(kMsgProgressNoCommand));
    return;
  }
  SetCaption(GetMessageText(CaptionIdOfType(command_->GetTypeCode())));
  if (command_->GetTypeCode() == CI_TYPE_BATCH) lblProgress->SetCaption(GetMessageText(kMsgEntireBatchProcess));
}

// Messages are pumped first so that the form is painted before Execute takes over the thread. The
// activated_ test has to follow the pump: an activation handled inside it would run the command,
// and the outer call must then not run it again.
void TdlgProgress::FormActivate(TObject*) {
  Application->ProcessMessages();
  if (activated_) return;
  activated_ = 1;
  result_ = command_ ? command_->Execute() : KV_OK;
  // A cancelled run is not reported as an error, since the user asked for it.
  if (result_ != KV_OK && result_ != ERR_CANCELLED) {
    kvUiBridge().ShowError(result_, CI_ERROR_SEVERITY, 0, 0, 0);
    // A failure can come after the total has reached 100, when Cancel is already disabled.
    // Enabling it makes the close query give mrCancel rather than mrOk.
    btnCancel->SetEnabled(true);
    CloseWithCancel();
    return;
  }
  if (cancelled_) {
    CloseWithCancel();
  } else if (!btnOK->Enabled()) {
    // The engine succeeded without a last report of 100: the run is over all the same, and
    // OK must be the way out.
    SetTotal(100);
  }
}

void TdlgProgress::CloseWithCancel() {
  SetModalResult(mrCancel);
  // Wakes the modal loop so that it sees the result.
  if (WidgetSet()) WidgetSet()->PostCall([] {});
}

// Keeps the window alive during a run without pumping on every report. A pump made by SetTotal
// also counts towards the interval.
void TdlgProgress::ProcessMessages() {
  if (PumpDue(lastPumpMs_, kPumpIntervalMs)) Application->ProcessMessages();
}

void TdlgProgress::SetTotal(int percent) {
  // Until the first progress the whole form is repainted, so that it shows at once; at most
  // once per pump interval, so that a long first step stays cheap.
  if (prgBarTotal->Position() == 0 && PumpDue(lastPumpMs_, kPumpIntervalMs)) {
    Repaint();
    Application->ProcessMessages();
  }
  int shown = prgBarTotal->Position();
  // The total only moves forward: after 40, a report of 30 changes nothing.
  if (shown < percent && shown < 100) {
    prgBarTotal->SetPosition(percent);
    prgBarTotal->Repaint();
  }
  // Reached once per run, as OK is enabled inside. OK must be enabled before it is given the
  // focus, and disabling Cancel turns a later close into mrOk.
  if (prgBarTotal->Position() == 100 && !btnOK->Enabled()) {
    Application->Title = GetMessageText(kMsgApplicationTitle);
    btnOK->SetEnabled(true);
    btnCancel->SetEnabled(false);
    SetActiveControl(btnOK);
  }
}

// Rows count from 1, and a row outside the range is ignored. A caption id of 0 hides the row; a
// new id sets the text and shows it, while a repeated id only moves the bar and skips the
// catalogue lookup.
void TdlgProgress::SetStep(int row, int percent, int captionId) {
  if (row < 1 || row > kSteps) return;
  int i = row - 1;
  if (captionId == 0) {
    if (stepPanel_[i]->Visible()) {
      stepPanel_[i]->Hide();
      stepLabel_[i]->Hide();
      // Forgetting the caption lets the same id show the row again later.
      stepCaption_[i] = 0;
    }
  } else if (captionId != stepCaption_[i]) {
    stepLabel_[i]->SetCaption(GetMessageText(captionId));
    stepPanel_[i]->Show();
    stepLabel_[i]->Show();
    stepCaption_[i] = captionId;
  }
  stepBar_[i]->SetPosition(percent);
  ProcessMessages();
}

void TdlgProgress::btnOKClick(TObject*) { SetModalResult(mrOk); }

// The flag is read by FormActivate once Execute has returned, which then closes the dialog with
// mrCancel again.
void TdlgProgress::btnCancelClick(TObject*) {
  SetModalResult(mrCancel);
  cancelled_ = 1;
}

// Cancel is tested first, so it decides when both buttons are enabled, as after a failure past
// 100. With both disabled the form refuses to close.
void TdlgProgress::FormCloseQuery(TObject*, bool& canClose) {
  if (btnCancel->Enabled()) {
    SetModalResult(mrCancel);
  } else if (btnOK->Enabled()) {
    SetModalResult(mrOk);
  } else {
    canClose = false;
  }
}

}  // namespace ui
