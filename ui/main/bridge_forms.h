// The dialog port of the GUI bridges over the real windows: message boxes through the
// application's message-box service, the batch progress dialog, the check results dialog and
// the two fix questions.  Thin: every decision is the bridges' (ui/model/bridge_ui.h).
#pragma once
#include <string>
#include <vector>

#include "platform/forms/all.h"
#include "ui/model/bridge_port.h"
#include "ui/model/bridge_ui.h"

namespace ui {

class TdlgProgress;
class TdlgChkProg;

class FormsBridgePort : public model::BridgePort {
 public:
  model::BoxAnswer ShowBox(const std::string& caption, const std::string& text,
                           model::BoxIcon icon, model::BoxButtons buttons) override;
  model::DialogEnd RunProgressDialog(CIBASE* command, model::ProgressView** view) override;
  model::DialogEnd RunCheckDialog(CIBASE* command, model::CheckView** view) override;
  model::LostClustersAnswer AskLostClusters() override;
  model::CrossLinkAnswer AskCrossLinked(const std::vector<model::CrossLinkRow>& rows) override;

  // The dialog open now, null when none.
  TdlgProgress* OpenProgressDialog() const { return progress_; }
  TdlgChkProg* OpenCheckDialog() const { return check_; }
  // The lost-clusters or cross-linked files question open now.
  platform::forms::TForm* OpenQuestion() const { return question_; }

 private:
  TdlgProgress* progress_ = nullptr;
  TdlgChkProg* check_ = nullptr;
  platform::forms::TForm* question_ = nullptr;
};

// The main window's bridge over the real windows, installed as the engine's global bridge for
// the life of the object; the bridge installed before is put back at the end.
class InstalledMainBridge {
 public:
  explicit InstalledMainBridge(PREFERENCES* preferences)
      : bridge_(preferences, &port_), install_(&bridge_) {}
  QJCPPB_UIBRIDGE& Bridge() { return bridge_; }
  FormsBridgePort& Port() { return port_; }

 private:
  FormsBridgePort port_;
  QJCPPB_UIBRIDGE bridge_;
  ScopedUiBridge install_;
};

// The status label, bar and Cancel button of a dialog that gathers figures (the information
// dialog), as the information bridge drives them.
class FormsGaugeView : public model::GaugeView {
 public:
  // `cancelled` (may be null) is the dialog's cancel flag.
  FormsGaugeView(platform::forms::TLabel* status, platform::forms::TProgressBar* bar,
                 platform::forms::TButton* cancel, const bool* cancelled)
      : status_(status), bar_(bar), cancel_(cancel), cancelled_(cancelled) {}

  void ProcessMessages() override;
  bool CancelRequested() const override { return cancelled_ != nullptr && *cancelled_; }
  void EnableCancel(bool enabled) override { cancel_->SetEnabled(enabled); }
  void SetCancelCaption(const std::string& caption) override { cancel_->SetCaption(caption); }
  void SetBar(int percent) override { bar_->SetPosition(percent); }
  void ShowBar(bool visible) override { bar_->SetVisible(visible); }
  void ShowStatus(bool visible) override { status_->SetVisible(visible); }

 private:
  platform::forms::TLabel* status_;
  platform::forms::TProgressBar* bar_;
  platform::forms::TButton* cancel_;
  const bool* cancelled_;
};

}  // namespace ui
