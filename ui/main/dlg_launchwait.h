// The small form that starts a program and waits, modally, until it ends (MS ScanDisk): it
// starts the command line when it is created, polls the process every 250 ms and closes
// itself once the exit code is anything but still-active (259).  A start that fails is shown
// as "Error #<n> launching program" (581) in a plain message box and the form closes.
//
// States: created (process started, or the error shown) -> waiting (modal, polling) ->
// closed (the process ended, or the start failed) -> destroyed by the caller.
#pragma once
#include <cstdint>
#include <string>

#include "platform/forms/all.h"
#include "ui/controls/lngform.h"

namespace ui {

namespace pf = platform::forms;

// A 32 x 32 hourglass, drawn.
class TWaitIcon : public pf::TGraphicControl {
  KV_FORMS_CLASS(TWaitIcon, pf::TGraphicControl)
 public:
  explicit TWaitIcon(pf::TComponent* owner) : pf::TGraphicControl(owner) {}
  void Paint(pf::TCanvas& canvas) override;
};

class TdlgLaunchWait : public TlngForm {
  KV_FORMS_CLASS(TdlgLaunchWait, TlngForm)
 public:
  static constexpr size_t kMaxText = 260;
  static constexpr unsigned kPollMs = 250;
  // The answer of a hit test: always the client area, so the form is neither moved nor sized
  // with the mouse.
  static constexpr int kHtClient = 1;

  // Build with pf::NewForm<TdlgLaunchWait>(owner, name, commandLine).
  TdlgLaunchWait(pf::TComponent* owner, const std::string& programName, const std::string& commandLine);
  ~TdlgLaunchWait() override;

  TWaitIcon* imgIcon;
  pf::TLabel* lblWaiting;
  pf::TTimer* Timer1;

  void FormCreate(pf::TObject* sender);
  void Timer1Timer(pf::TObject* sender);
  void Paint(pf::TCanvas& canvas) override;
  int HitTest(int x, int y) const;

  bool Started() const { return started_; }
  uint32_t ProcessHandle() const { return process_; }
  uint32_t LastExitCode() const { return exitCode_; }
  const std::string& CommandLine() const { return commandLine_; }

 private:
  void CentreContents();

  std::string commandLine_;
  std::string programName_;
  uint32_t process_ = 0;
  bool started_ = false;
  uint32_t exitCode_ = 0;
};

}  // namespace ui
