/*
 * Builds the two windows of the batch mode in code, with positions in pixels and texts from the
 * message catalogue. The progress window is only set up here; whoever runs a mapping fills its
 * lines and moves its bar. The confirmation window is shown modally, and the result set on its
 * buttons decides whether the mappings run.
 */
#include "tessmain/batch_forms.h"

#include "tessmain/layout.h"

namespace tessmain {

using namespace platform::forms;
using ui::TlngForm;

namespace {

// Catalogue ids of the windows' texts.
constexpr int kMsgProgressCancel = 268, kMsgProgressCaption = 269, kMsgProgressDrives = 270,
              kMsgProgressStatus = 271, kMsgProgressTitle = 272;
constexpr int kMsgConfirmOk = 279, kMsgConfirmCancel = 280, kMsgConfirmCaption = 281,
              kMsgConfirmTitle = 282, kMsgConfirmText = 283;

// Shared by both windows; each constructor derives its inner width from kMargin, so 360 leaves 336
// for the controls.
constexpr int kMargin = 12, kButtonWidth = 75, kButtonHeight = 25;

void Bold(TLabel* label) { label->Font().SetStyle(fsBold); }

}  // namespace

TfrmCommandLineProgress::TfrmCommandLineProgress(TComponent* owner) : TlngForm(owner) {
  constexpr int kWidth = 360, kHeight = 140, kInner = kWidth - 2 * kMargin;
  DialogFrame(this, "frmCommandLineProgress", GetMessageText(kMsgProgressCaption), kWidth, kHeight);
  BorderIcons = 0;
  lblTitle = PutLabel(this, "lblTitle", kMargin, kMargin, kInner, 16, GetMessageText(kMsgProgressTitle));
  Bold(lblTitle);
  lblDrives = PutLabel(this, "lblDrives", kMargin, 40, kInner, 13, GetMessageText(kMsgProgressDrives));
  lblStatus = PutLabel(this, "lblStatus", kMargin, 60, kInner, 13, GetMessageText(kMsgProgressStatus));
  barProgress = ui::MakeControl<TProgressBar>(this, this, "barProgress", kMargin, 84, kInner, 16);
  // With this range a bar position is a percentage.
  barProgress->SetRange(0, 100);
  btnCancel = ui::MakeControl<TButton>(this, this, "btnCancel", (kWidth - kButtonWidth) / 2, 106, kButtonWidth, kButtonHeight);
  btnCancel->SetCaption(GetMessageText(kMsgProgressCancel));
  btnCancel->SetVisible(false);
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };
}

// Records the click and nothing more: the window stays open and no work is stopped here.
void TfrmCommandLineProgress::btnCancelClick(TObject*) { btnCancel->Tag = 1; }

TConfirmMappingsForm::TConfirmMappingsForm(TComponent* owner) : TlngForm(owner) {
  constexpr int kWidth = 480, kHeight = 250, kInner = kWidth - 2 * kMargin;
  DialogFrame(this, "ConfirmMappingsForm", GetMessageText(kMsgConfirmCaption), kWidth, kHeight);
  Label1 = PutLabel(this, "Label1", kMargin, kMargin, kInner, 16, GetMessageText(kMsgConfirmTitle));
  Bold(Label1);
  Label2 = PutLabel(this, "Label2", kMargin, 36, kInner, 40, GetMessageText(kMsgConfirmText), true);
  lbxMappings = ui::MakeControl<TListBox>(this, this, "lbxMappings", kMargin, 82, kInner, 118);
  // 250 - 12 - 25 puts the buttons at 213. The list ends at 82 + 118 = 200, so a taller list would
  // need a taller window.
  const int buttonTop = kHeight - kMargin - kButtonHeight;
  // The buttons stand 4 pixels to either side of the middle: the first runs from 161 to 236, the
  // second starts at 244.
  Button1 = ui::MakeControl<TButton>(this, this, "Button1", kWidth / 2 - kButtonWidth - 4, buttonTop, kButtonWidth, kButtonHeight);
  Button1->SetCaption(GetMessageText(kMsgConfirmOk));
  // The modal result ends ShowModal and comes back through ConfirmMappings; RunBatchMode goes on
  // only with mrOk.
  Button1->ModalResult = mrOk;
  Button1->SetDefault(true);
  Button2 = ui::MakeControl<TButton>(this, this, "Button2", kWidth / 2 + 4, buttonTop, kButtonWidth, kButtonHeight);
  Button2->SetCaption(GetMessageText(kMsgConfirmCancel));
  Button2->ModalResult = mrCancel;
  Button2->Cancel = true;
}

}  // namespace tessmain
