#include "tessmain/tessmain_app.h"

#include <cstdio>
#include <string>
#include <vector>

#include "engine/kvos.h"
#include "platform/debug_output.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/forms/all.h"
#include "platform/forms/program_start.h"
#include "platform/launch.h"
#include "platform/machine.h"
#include "platform/stub.h"
#include "platform/winfile.h"
#include "tessmain/batch_mode.h"
#include "tessmain/frm_main.h"
#include "ui/controls/lngform.h"

namespace tessmain {

namespace pf = platform::forms;

namespace {

void Debug(const std::string& text) { platform::OutputDebugStringA(("tessmain: " + text + "\n").c_str()); }

// The machine, with this program's folder: the stub's that started it, else where its stub
// lies on the machine.
bool LoadTheMachine(platform::Machine& machine, std::string& error) {
  if (!platform::LoadMachine(platform::MachineFolder(), machine, error)) return false;
  if (!platform::AdoptLaunchModule(machine.programDir)) {
    for (const platform::ProjectProgram& program : platform::ProjectPrograms()) {
      if (std::string(program.name) != "tessmain") continue;
      const std::string stub = platform::ProgramStubPath(machine, program);
      machine.programDir = stub.substr(0, stub.rfind('\\'));
    }
    platform::SetModuleName(kModuleName);
  }
  // The mapper reads the disks only to know the drive letters: it never writes them.
  for (platform::MachineDisk& disk : machine.disks) {
    disk.readOnly = true;
    disk.faults.readOnly = true;
  }
  platform::SetCurrentMachine(machine);
  std::string diskError;
  if (!platform::DiskDriver::Instance().LoadMachineDisks(machine, diskError))
    Debug("the disks do not open (" + diskError + "): the letters are those of the bound folders");
  platform::ResetDriveMap();
  return true;
}

}  // namespace

int RunProgram(int argc, char** argv) {
  std::vector<std::string> arguments;
  if (!pf::StartProgram("tessmain", kProgramTitle, argc, argv, LoadTheMachine, arguments)) return 1;
  // The command line as the program's own start gets it: the words after the program's path.
  std::string commandLine;
  for (size_t i = 0; i < arguments.size(); ++i) commandLine += (i > 0 ? " " : "") + arguments[i];
  char module[platform::kMaxPath] = {};
  platform::GetModuleFileNameA(module, sizeof module);

  pf::Application->Dispatch([&] {
    pf::Application->Title = kProgramTitle;
    auto* wizard = pf::Application->CreateForm<TfrmMain>();
    // The wizard goes before the application: its pages are the application's too.
    struct FreeWizard {
      TfrmMain* wizard;
      ~FreeWizard() { wizard->Free(); }
    } freeWizard{wizard};
    if ((osGetVersionMask() & OS_NT_MASK) != 0) {
      pf::Application->MessageBox(ui::TlngForm::GetMessageText(kMsgNtRefused),
                                  ui::TlngForm::GetMessageText(kMsgErrorCaption), pf::MB_OK | pf::MB_ICONERROR);
      return;
    }
    if (RunBatchMode(module, commandLine) == 1) return;
    // The wizard runs as the main window, modally, so that a script can answer it.
    wizard->ShowModal();
  });
  return 0;
}

}  // namespace tessmain
