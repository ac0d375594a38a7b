/*
 * Starts a program from a modal form and watches it by timer. The constructor builds the controls
 * and hooks up the events; FormCreate then launches the command line and keeps the process handle,
 * which Timer1Timer polls and the destructor closes. The started_ flag ties the launch to the
 * drawing: Paint hides the form while it is false.
 */
#include "ui/main/dlg_launchwait.h"

#include <algorithm>

#include "platform/launch.h"
#include "platform/winerror.h"
#include "ui/controls/message_format.h"
#include "ui/main/dlg_layout.h"
#include "ui/main/tool_launch.h"

namespace ui {

using namespace platform::forms;

namespace {

// Layout (client 427 x 273): the icon above the label, kIconGap between them.
constexpr int kClientWidth = 427, kClientHeight = 273;
constexpr int kIconTop = 96, kIconSize = 32, kIconGap = 16;
constexpr int kLabelHeight = 13;
constexpr const char* kWaitingCaption = "Waiting for %s to close. . .";

}  // namespace

void TWaitIcon::Paint(TCanvas& canvas) {
  // An hourglass: two frames, two glass halves, the sand below.
  const int w = Width(), h = Height();
  canvas.Brush.Color = clMaroon;
  canvas.FillRect(Rect(4, 0, w - 4, 3));
  canvas.FillRect(Rect(4, h - 3, w - 4, h));
  canvas.Pen.Color = clBlack;
  canvas.Brush.Color = clWhite;
  // In a 32 x 32 control the glass runs (7,3), (24,3), (17,16), (24,28), (7,28), (14,16): the
  // waist is 3 pixels wide at half height.
  canvas.Polygon({{7, 3}, {w - 8, 3}, {w / 2 + 1, h / 2}, {w - 8, h - 4}, {7, h - 4}, {w / 2 - 2, h / 2}});
  canvas.Brush.Color = clOlive;
  canvas.Polygon({{w / 2 - 6, h - 4}, {w / 2 + 5, h - 4}, {w / 2, h - 10}});
  canvas.Polygon({{11, 7}, {w - 12, 7}, {w / 2, h / 2 - 2}});
}

TdlgLaunchWait::TdlgLaunchWait(TComponent* owner, const std::string& programName, const std::string& commandLine)
    : TlngForm(owner),
      commandLine_(commandLine.substr(0, kMaxText - 1)),
      programName_(programName.substr(0, kMaxText - 1)) {
  SetName("dlgLaunchWait");
  SetCaption("");
  SetBorderStyle(TFormBorderStyle::bsDialog);
  BorderIcons = 0;
  SetClientSize(kClientWidth, kClientHeight);
  // Centred by (427 - 32) / 2 = 197; the label below starts at 96 + 32 + 16 = 144. CentreContents
  // replaces these places at the first paint after a start.
  imgIcon = MakeControl<TWaitIcon>(this, this, "imgIcon", (kClientWidth - kIconSize) / 2, kIconTop, kIconSize, kIconSize);
  lblWaiting = MakeControl<TLabel>(this, this, "lblWaiting", 0, kIconTop + kIconSize + kIconGap, kClientWidth, kLabelHeight);
  lblWaiting->SetAlignment(TAlignment::taCenter);
  lblWaiting->SetCaption(kWaitingCaption);
  Timer1 = new TTimer(this);
  Timer1->SetName("Timer1");
  Timer1->SetInterval(kPollMs);
  Timer1->OnTimer = [this](TObject* s) { Timer1Timer(s); };
  OnCreate = [this](TObject* s) { FormCreate(s); };
}

TdlgLaunchWait::~TdlgLaunchWait() {
  if (process_ != 0) platform::CloseProcessHandle(process_);
}

void TdlgLaunchWait::FormCreate(TObject*) {
  // The form covers its owner exactly and takes over its caption. An owner that is no control
  // leaves the designed size and the empty caption.
  if (auto* owner = dynamic_cast<TControl*>(Owner())) {
    SetCaption(owner->Caption());
    SetBounds(owner->Left(), owner->Top(), owner->Width(), owner->Height());
  }
  platform::ProcessInformation process{};
  if (LaunchProgram(commandLine_, &process)) {
    process_ = process.process;
    started_ = true;
    // The label's own caption is the pattern, so its %s is there to be filled just once.
    lblWaiting->SetCaption(FormatMessage(lblWaiting->Caption(), {programName_.c_str()}));
    return;
  }
  // Read straight after the failed launch, before another system call can replace the error code.
  const uint32_t error = platform::GetLastError();
  Hide();
  Application->MessageBox(FormatMessage(GetMessageText(kMsgLaunchError), {error}), "");
  Close();
}

// The exit code starts at 0, so a tick without a process closes the form too.
void TdlgLaunchWait::Timer1Timer(TObject*) {
  if (process_ != 0) platform::GetExitCodeProcess(process_, &exitCode_);
  if (exitCode_ != platform::kStillActive) {
    // Stopped before the close, so no further tick asks for a second one.
    Timer1->SetEnabled(false);
    Close();
  }
}

void TdlgLaunchWait::CentreContents() {
  const int cw = ClientWidth(), ch = ClientHeight();
  // At a client height of 273 and a label height of 13 the label goes to 130 and the icon to 130 -
  // 16 - 32 = 82. In a very low form the icon stops at 0.
  const int labelTop = (ch - lblWaiting->Height()) / 2;
  lblWaiting->SetBounds(0, labelTop, cw, lblWaiting->Height());
  imgIcon->SetBounds((cw - imgIcon->Width()) / 2, std::max(0, labelTop - kIconGap - imgIcon->Height()),
                     imgIcon->Width(), imgIcon->Height());
}

void TdlgLaunchWait::Paint(TCanvas& canvas) {
  if (!started_) {
    Hide();
    return;
  }
  CentreContents();
  TlngForm::Paint(canvas);
}

int TdlgLaunchWait::HitTest(int, int) const { return kHtClient; }

}  // namespace ui
