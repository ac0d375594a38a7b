#include "ui/main/dlg_main.h"

#include <cstdio>
#include <cstdlib>

#include "engine/kvengine.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "ui/main/dlg_splash.h"
#include "ui/model/vengine.h"

namespace ui {

TdlgMain* g_pMainForm = nullptr;

namespace {
// Opens the machine's disks for the engine; ERR_NO_DISK_ACCESS when one does not open.
KVRET OpenMachineDisks() {
  std::string error;
  platform::DiskDriver& driver = platform::DiskDriver::Instance();
  if (!driver.LoadMachineDisks(platform::CurrentMachine(), error)) {
    std::fprintf(stderr, "kelvmain: %s\n", error.c_str());
    return ERR_NO_DISK_ACCESS;
  }
  for (uint32_t i = 0; i < driver.DiskCount(); ++i) driver.Unit(i)->SetLogging(false);
  platform::ResetDriveMap();
  return KV_OK;
}

std::string& CommandLine() {
  static std::string line;
  return line;
}
}  // namespace

void SetEngineCommandLine(std::string commandLine) { CommandLine() = std::move(commandLine); }
const std::string& EngineCommandLine() { return CommandLine(); }

TdlgMain::TdlgMain(pf::TComponent* owner) : TlngForm(owner) {
  SetName("dlgMain");
  SetCaption("Kelvane");
  SetBounds(0, 0, 636, 450);
  OnCreate = [this](pf::TObject* s) { FormCreate(s); };
  OnShow = [this](pf::TObject* s) { FormShow(s); };
  OnDestroy = [this](pf::TObject* s) { FormDestroy(s); };
  g_pMainForm = this;
}

TdlgMain::~TdlgMain() {
  if (g_pMainForm == this) g_pMainForm = nullptr;
}

void TdlgMain::FormCreate(pf::TObject*) {
  engine_ = std::make_unique<model::VEngine>();
  SetCaption(GetMessageText(612));
  uint32_t status = 0;
  KVRET ret = OpenMachineDisks();
  if (ret == KV_OK) ret = engine_->StartEngine(ARGS_SPLIT_REQUESTED, EngineCommandLine().c_str(), 0, nullptr,
                                   &status);
  if (ret != KV_OK) {
    char text[256];
    std::snprintf(text, sizeof text, "%s: %s %lu.", GetMessageText(631).c_str(),
                  GetMessageText(620).c_str(), static_cast<unsigned long>(ret));
    pf::Application->MessageBox(text, GetMessageText(620), pf::MB_OK);
    std::exit(1);
  }
  if (engine_->ScanDisks(1) != KV_OK) {
    pf::Application->MessageBox(GetMessageText(854), GetMessageText(46), pf::MB_OK);
    std::exit(1);
  }
  selection_.engine = engine_.get();
  pf::Application->Title = GetMessageText(923);
}

void TdlgMain::FormShow(pf::TObject*) {
  if (g_pSplash == nullptr) return;
  g_pSplash->Hide();
  g_pSplash->Free();
  g_pSplash = nullptr;
}

void TdlgMain::FormDestroy(pf::TObject*) { engine_.reset(); }

bool TdlgMain::ApplyPending() { return engine_ != nullptr && engine_->ApplyChanges() == KV_OK; }

void TdlgMain::RefreshMap() {}

}  // namespace ui
