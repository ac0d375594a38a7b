// The main window (placeholder: starts the engine and scans the disks, shows a blank window).
#pragma once
#include <memory>
#include <string>

#include "platform/forms/all.h"
#include "ui/controls/lngform.h"
#include "ui/model/cibase.h"

namespace model {
class VEngine;
}

namespace ui {

namespace pf = platform::forms;

// The engine's command line: set by main() before the main window is created.
void SetEngineCommandLine(std::string commandLine);
const std::string& EngineCommandLine();

class TdlgMain : public TlngForm {
  KV_FORMS_CLASS(TdlgMain, TlngForm)
 public:
  explicit TdlgMain(pf::TComponent* owner);
  ~TdlgMain() override;

  bool ApplyPending();
  void RefreshMap();

 private:
  void FormCreate(pf::TObject* sender);
  void FormShow(pf::TObject* sender);
  void FormDestroy(pf::TObject* sender);

  std::unique_ptr<model::VEngine> engine_;
  CI_SELECTION selection_;
};

extern TdlgMain* g_pMainForm;

}  // namespace ui
