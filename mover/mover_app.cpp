#include "mover/mover_app.h"

#include "kvutil/kvutil.h"
#include "mover/drive_select.h"
#include "mover/mover_wizard.h"
#include "mover/scanned_drives.h"
#include "mover/utility/yfunctions.h"
#include "mover/utility/yole.h"
#include "mover/utility/ywizard.h"
#include "mover/varnolde/ids.h"
#include "platform/forms/all.h"
#include "platform/launch.h"
#include "platform/machine.h"
#include "platform/winfile.h"

namespace mover {

namespace pf = platform::forms;

namespace {

// The caption of the one box shown without resources: the program's name.
constexpr const char* kProgramName = "Mover";
constexpr uint32_t kModulePathSize = 260;

// The drive and folder of the program's own path ("C:\PROGRA~1\SHFTWL32\").
std::string ProgramFolder() {
  char module[kModulePathSize] = {};
  platform::GetModuleFileNameA(module, sizeof module);
  std::string drive, directory;
  utility::SSplitPath(module, &drive, &directory, nullptr, nullptr);
  return drive + directory;
}

}  // namespace

MoverSwitches ParseSwitches(const std::vector<std::string>& arguments) {
  MoverSwitches switches;
  for (const std::string& argument : arguments) {
    if (argument.size() < 2 || argument[0] != '-') continue;
    switch (argument[1]) {
      case 'D':
      case 'd':
        switches.dryRun = true;
        break;
      case 'O':
      case 'o':
        switches.drivesOnly = true;
        break;
      default:
        break;
    }
  }
  return switches;
}

MoverApp& TheApp() {
  static MoverApp app;
  return app;
}

int AppMessageBox(const std::string& text, unsigned flags, int helpTopic) {
  MoverApp& app = TheApp();
  const int saved = app.HelpContext();
  if (helpTopic != 0) app.SetHelpContext(helpTopic);
  const int answer = pf::Application->MessageBox(text, utility::YLoadString(res::kStrTitle), flags);
  app.SetHelpContext(saved);
  return answer;
}

void MoverApp::ShowHelp() const {
  pf::Application->HelpFile = helpFile_;
  pf::Application->HelpContext(helpContext_);
}

bool MoverApp::InitInstance(const std::vector<std::string>& arguments) {
  // 1. The resource library.
  resources_ = utility::YLoadLibrary(kResourceLibrary);
  if (!resources_) {
    pf::Application->MessageBox(kCantLoadResources, kProgramName, pf::MB_OK);
    return false;
  }
  utility::YSetResourceHandle(resources_);
  // 2. The title.
  pf::Application->Title = utility::YLoadString(res::kStrTitle);
  // 3. One instance, and the component runtime on this thread.
  if (utility::IsAlreadyRunning(res::kStrTitle)) return false;
  if (!utility::YOleInitialize()) return false;
  oleStarted_ = true;
  // 4. The help file beside the program; the help buttons show the current topic.
  helpFile_ = ProgramFolder() + kHelpFileName;
  utility::YSetHelpHandler([this] { ShowHelp(); });
  // 5. The switches.
  switches_ = ParseSwitches(arguments);
  // 6. Only the drive dialog.
  if (switches_.drivesOnly) {
    auto* dialog = pf::NewForm<DriveSelectDialog>(nullptr);
    dialog->DoModal();
    dialog->Free();
    return false;
  }
  // 7. The file database.
  kvutil::IKVFileDataBase* database = nullptr;
  if (com::FAILED(com::CoCreateInstance(kvutil::CLSID_KVFileDataBase, nullptr, com::CLSCTX_INPROC,
                                        kvutil::IID_IKVFileDataBase, reinterpret_cast<void**>(&database))) ||
      !database) {
    // What installs it on this machine (ui/tools/kvstubs.cpp, beside this program).
    const std::string install =
        "KV_MACHINE='" + platform::CurrentMachine().folder + "' '" + platform::LaunchFolder() + "/kvstubs'";
    AppMessageBox(utility::YFormatString(res::kStrNoDatabaseClass, {install}), pf::MB_OK, res::kStrNoDatabaseClass);
    return false;
  }
  if (com::FAILED(database->InitNew())) {
    AppMessageBox(utility::YLoadString(res::kStrDatabaseInitFailed), pf::MB_OK, res::kStrDatabaseInitFailed);
    database->Release();
    return false;
  }
  // 8. The wizard, with the scanned drives.
  ScannedDrivesSetting setting;
  setting.Load();
  auto* wizard = new MoverWizard(database, setting.Get(), res::kStrTitle, switches_.dryRun, nullptr, 0);
  wizard->AfterConstruction();
  wizard->DoModal();
  // 9. The end.
  wizard->Free();
  database->Release();
  return false;
}

int MoverApp::ExitInstance() {
  utility::YSetHelpHandler({});
  if (oleStarted_) utility::YOleUninitialize();
  oleStarted_ = false;
  if (resources_) utility::YFreeLibrary(resources_);
  resources_ = nullptr;
  return 0;
}

}  // namespace mover
