// The progress dialog: the window in which the main bridge runs the whole batch.  It runs the
// command the first time it is activated; the engine's progress and operation reports reach
// it through the bridge, which sets the gauges (SetTotal, SetStep), writes the operation
// label and memo, enables Cancel as the engine allows, and reads the cancel request.
//
// States: created (OK disabled, step rows hidden) -> running (inside the first activation)
// -> ended (overall gauge at 100: OK enabled, Cancel disabled, the form waits for OK) or
// failed / cancelled (closed with Cancel).  The window closes only through an enabled button.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "platform/forms/all.h"
#include "ui/controls/lngform.h"

class CIBASE;

namespace ui {

namespace pf = platform::forms;

// A gauge: a solid bar (navy on the window colour) with the percentage centred on it.
class TGauge : public pf::TProgressBar {
  KV_FORMS_CLASS(TGauge, pf::TProgressBar)
 public:
  explicit TGauge(pf::TComponent* owner) : pf::TProgressBar(owner) {}
  void Paint(pf::TCanvas& canvas) override;
};

// Switches a dialog without an owner form into the main form's language; a failure leaves
// the dialog as it is.
void FollowMainFormLanguage(TlngForm& form);

class TdlgProgress : public TlngForm {
  KV_FORMS_CLASS(TdlgProgress, TlngForm)
 public:
  static constexpr int kSteps = 4;

  // Builds the form without an owner for `command` (not owned; may be null).  Build it with
  // pf::NewForm<TdlgProgress>(nullptr, command).
  TdlgProgress(pf::TComponent* owner, CIBASE* command);

  pf::TLabel* lblOpLabel;
  pf::TMemo* mmoOperation;
  pf::TLabel* lblProgress;
  pf::TPanel* pnlTotal;
  TGauge* prgBarTotal;
  pf::TLabel *lblProgBar1, *lblProgBar2, *lblProgBar3, *lblProgBar4;
  pf::TPanel *pnlProgBar1, *pnlProgBar2, *pnlProgBar3, *pnlProgBar4;
  TGauge *prgBar1, *prgBar2, *prgBar3, *prgBar4;
  pf::TButton* btnOK;
  pf::TButton* btnCancel;

  // The overall gauge; it never goes back, and reaching 100 ends the run (OK enabled,
  // Cancel disabled, the application title set).
  void SetTotal(int percent);
  // Step row 1-4: caption id 0 hides the row, another id names the step (catalogue text);
  // the row's gauge takes `percent`.
  void SetStep(int row, int percent, int captionId);

  // Lets window messages run so that the buttons work while the engine works.  Cheap to call
  // often: the event loop is entered at most once per kPumpInterval of wall time.
  void ProcessMessages();
  static constexpr int kPumpIntervalMs = 20;

  // The user pressed Cancel; the bridge answers the engine's next cancellable report with 7.
  bool CancelRequested() const { return cancelled_ != 0; }
  // The command's result (0 until it ran).
  KVRET CommandResult() const { return result_; }
  CIBASE* Command() const { return command_; }
  // The caption id a step row shows now (0: hidden).
  int StepCaptionId(int row) const { return stepCaption_[row - 1]; }

  // Event handlers.
  void FormCreate(pf::TObject* sender);
  void FormActivate(pf::TObject* sender);
  void FormCloseQuery(pf::TObject* sender, bool& canClose);
  void btnOKClick(pf::TObject* sender);
  void btnCancelClick(pf::TObject* sender);

 private:
  // Modal result Cancel and a close request posted to the form.
  void CloseWithCancel();

  CIBASE* command_;
  int32_t stepCaption_[kSteps] = {};
  TGauge* stepBar_[kSteps] = {};
  pf::TPanel* stepPanel_[kSteps] = {};
  pf::TLabel* stepLabel_[kSteps] = {};
  uint8_t activated_ = 0;
  uint8_t cancelled_ = 0;
  KVRET result_ = KV_OK;
  int64_t lastPumpMs_ = -1;
};

}  // namespace ui
