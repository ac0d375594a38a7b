// kelvmain: the partition manager.
//
//   kelvmain [engine switches]
//
// Runs on the machine named by KV_MACHINE, else on the default machine (made on first use as
// the demo).  The start, in order:
//   - the start every program makes (platform/forms/program_start.h): the machine loaded, the
//     application object, the script's answers (a machine that does not load: its message,
//     exit 1);
//   - on a Windows NT machine the refusal box, and the end (exit 0);
//   - one kelvmain per machine: the machine's instance lock is taken; when another kelvmain
//     holds it, that one is asked through the instance socket to show and activate its main
//     window, and this start ends (exit 0);
//   - on the default machine the project's modules built beside the program (the application
//     mover's file database) are installed and registered when the machine lacks them, as the
//     installer does (a machine made by an earlier version gets them here);
//   - the splash, then the main window, whose creation starts the engine with the command line
//     made here (the program's Windows path, then the arguments without Qt's own options),
//     then, on a machine without the program's folder (machine.ini program_dir), where no change
//     that needs a restart could be applied, one box that says so with the command that makes
//     it, and the message loop until the main window closes.
// SIGTERM, SIGHUP and SIGINT (Ctrl+C) close the main window as its system menu would; an
// engine operation under way first stops where it can, or runs to its end past a move's point
// of no return; a second signal ends the program at once.
// The engine's debug output goes to standard error only with its switch (/DBG); without it
// standard output and error carry real errors alone.
//
// KV_UI_SCRIPT and KV_UI_LOG answer message boxes and modal forms from a script
// (platform/forms/script_answers.h), for whole-process tests.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/demo_machine.h"
#include "engine/kvengine.h"
#include "engine/kvos.h"
#include "platform/com/project_modules.h"
#include "platform/debug_output.h"
#include "platform/drive_map.h"
#include "platform/forms/all.h"
#include "platform/forms/program_start.h"
#include "platform/forms/winhooks.h"
#include "platform/instance_lock.h"
#include "platform/instance_socket.h"
#include "platform/launch.h"
#include "platform/machine.h"
#include "platform/stop_signals.h"
#include "platform/winfile.h"
#include "ui/main/dlg_main.h"
#include "ui/main/dlg_splash.h"
#include "ui/model/bridge_ui.h"

namespace {

namespace pf = platform::forms;

constexpr const char* kModuleName = "KELVMAIN.EXE";
constexpr const char* kDebugSwitch = "DBG";
constexpr int kMsgNtRefused = 913;
constexpr int kMsgError = 907;
// How long a second start tries to reach the running one (which answers once its main window
// is up, within a poll interval: the time is for a start that is still on its way, or a busy
// machine).
constexpr int kActivationTimeoutMs = 5000;
// How often the running one looks for activation requests and termination signals.
constexpr unsigned kPollIntervalMs = 100;

// A stop signal closes the main window once (platform/stop_signals.h: an engine operation
// under way stops where it can, or runs to its end past a move's point of no return).
bool g_closingForSignal = false;

void Debug(const std::string& text) { platform::OutputDebugStringA(("kelvmain: " + text + "\n").c_str()); }

std::string Catalogue(int id) { return QJCPPB_UIBRIDGE::GetMessageString(id); }

// Whether the arguments carry the engine's debug switch ("/DBG", "/DBG=FILE", "-dbg": the
// engine's rule, a prefix without regard to case).
bool DebugSwitchGiven(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const char* arg = argv[i];
    if ((arg[0] == '/' || arg[0] == '-') && strncasecmp(arg + 1, kDebugSwitch, std::strlen(kDebugSwitch)) == 0)
      return true;
  }
  return false;
}

// Loads the machine; the default one is made as the demo on first use (by whichever start
// comes first, when two come at once).
bool LoadTheMachine(platform::Machine& machine, std::string& error) {
  const std::string folder = platform::MachineFolder();
  const char* named = std::getenv("KV_MACHINE");
  const std::filesystem::path ini = std::filesystem::path(folder) / "machine.ini";
  std::error_code ec;
  if ((named == nullptr || *named == '\0') && !folder.empty() && !std::filesystem::exists(ini, ec) &&
      !CreateDemoMachine(folder, error) && !std::filesystem::exists(ini, ec))
    return false;
  return pf::LoadProgramMachine(machine, error);
}

// The command that installs the programs on the machine (ui/tools/kvstubs.cpp).
std::string InstallCommand(const platform::Machine& machine) {
  return "KV_MACHINE='" + machine.folder + "' '" + platform::LaunchFolder() + "/kvstubs'";
}

// What the machine lacks for the program's folder, or "" when the folder is there.
std::string ProgramFolderProblem(const platform::Machine& machine) {
  const std::string& folder = machine.programDir;
  const uint32_t attributes = platform::GetFileAttributesA(folder.c_str());
  if (attributes != platform::kInvalidFileAttributes && (attributes & platform::kFileAttributeDirectory)) return "";
  const std::string intro = "This machine has no program folder " + folder +
                            " (program_dir in machine.ini), so changes that need a restart "
                            "(those of the drive Windows runs from) cannot be applied.\n\n";
  const char letter = folder.empty() ? '?' : folder[0];
  const std::optional<platform::MappedDrive> drive = platform::FindMappedDrive(letter);
  if (!drive || drive->hostFolder.empty()) {
    return intro + "Drive " + std::string(1, letter) + ": has no folder on this machine: bind it to one in the [drives] " +
           "section of machine.ini (" + std::string(1, letter) + " = drive_" +
           std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(letter)))) +
           "), then install the programs there with:\n\n" + InstallCommand(machine);
  }
  return intro + "To install the programs there, run:\n\n" + InstallCommand(machine);
}

// The modules of the default machine (see the top of this file).
void InstallModules(const platform::Machine& machine) {
  const char* named = std::getenv("KV_MACHINE");
  if (named != nullptr && *named != '\0') return;
  std::vector<std::string> installed;
  std::string error;
  if (!com::InstallProjectModules(machine, platform::LaunchFolder(), installed, error))
    Debug("the modules could not be installed: " + error);
  for (const std::string& path : installed) Debug("installed and registered " + path);
}

// The engine's command line: the program's Windows path, then the arguments Qt left.
std::string EngineCommandLine(const platform::Machine& machine,
                              const std::vector<std::string>& arguments) {
  std::string module = machine.programDir;
  if (module.empty() || module.back() != '\\') module += '\\';
  module += kModuleName;
  std::vector<const char*> args{module.c_str()};
  for (const std::string& argument : arguments) args.push_back(argument.c_str());
  return kvJoinArgs(static_cast<int>(args.size()), args.data());
}

// Shows the main window above the others and activates it, when a second start asks.
void ActivateMainWindow() {
  ui::TdlgMain* main = ui::g_pMainForm;
  if (main == nullptr || !main->Visible()) {
    Debug("activation requested before the main window is shown");
    return;
  }
  Debug("activation requested by another start: main window shown and activated");
  main->Show();
  pf::ActivateFormWindow(main);
}

// Serves the instance socket and termination signals from the message loop.
void WatchFromTheLoop(platform::InstanceListener* listener) {
  auto* timer = new pf::TTimer(pf::Application);
  timer->SetInterval(kPollIntervalMs);
  timer->OnTimer = [listener](pf::TObject*) {
    if (listener != nullptr && listener->Poll() > 0) ActivateMainWindow();
    if (platform::StopRequested() != 0 && !g_closingForSignal) {
      g_closingForSignal = true;
      Debug("termination signal: closing the main window");
      if (ui::g_pMainForm != nullptr) ui::g_pMainForm->Close();
      else pf::Application->Terminate();
    }
  };
}

// The machine's instance lock and socket: held until the application object has ended, so that
// a program waiting for the lock (the tool launcher) starts only after the main window is gone.
struct Instance {
  std::unique_ptr<platform::InstanceLock> lock;
  std::unique_ptr<platform::InstanceListener> listener;
};

int Run(int argc, char** argv, Instance& instance) {
  // The debug output is the debugger's: without the switch it goes nowhere, and the terminal
  // shows real errors only.
  if (!DebugSwitchGiven(argc, argv)) platform::SetDebugOutputSink({});
  std::vector<std::string> arguments;
  if (!pf::StartProgram("kelvmain", Catalogue(kMsgError), argc, argv, LoadTheMachine, arguments))
    return 1;
  const platform::Machine machine = platform::CurrentMachine();
  std::string error;

  if ((osGetVersionMask() & OS_NT_MASK) != 0) {
    pf::Application->MessageBox(Catalogue(kMsgNtRefused), Catalogue(kMsgError), pf::MB_OK | pf::MB_ICONERROR);
    return 0;
  }

  // Before the lock is taken: a stop signal that comes as soon as the machine is held ends
  // the program through the main loop, not by the signal's default action.
  platform::InstallStopSignals();
  instance.lock = std::make_unique<platform::InstanceLock>(machine.folder);
  const platform::InstanceLock& lock = *instance.lock;
  if (!lock.Held() && lock.Error() != 0) {
    error = "cannot lock " + platform::InstanceLockPath(machine.folder) + ": " + std::strerror(lock.Error());
    std::fprintf(stderr, "kelvmain: %s\n", error.c_str());
    pf::Application->MessageBox(error, Catalogue(kMsgError), pf::MB_OK | pf::MB_ICONERROR);
    return 1;
  }
  if (!lock.Held()) {
    bool taken = platform::RequestActivation(machine.folder, kActivationTimeoutMs);
    Debug(taken ? "already running on this machine: asked it to show its main window"
                : "already running on this machine, which did not answer");
    return 0;
  }
  instance.listener = std::make_unique<platform::InstanceListener>(machine.folder);
  platform::InstanceListener& listener = *instance.listener;
  if (!listener.Listening())
    Debug(std::string("no instance socket: ") + std::strerror(listener.Error()));

  InstallModules(machine);

  ui::SetEngineCommandLine(EngineCommandLine(machine, arguments));

  try {
    ui::g_pSplash = pf::NewForm<ui::TdlgSplash>(pf::Application);
    ui::g_pSplash->Show();
    pf::Application->ProcessMessages();
    pf::Application->Title = "Kelvane";
    WatchFromTheLoop(listener.Listening() ? &listener : nullptr);
    pf::Application->CreateForm<ui::TdlgMain>();
    // The machine started: what it lacks for applying changes is told once.
    if (const std::string problem = ProgramFolderProblem(machine); !problem.empty())
      pf::Application->MessageBox(problem, "Kelvane", pf::MB_OK | pf::MB_ICONWARNING);
    pf::Application->Run();
  } catch (const pf::EFormError& e) {
    pf::Application->HandleException(e);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Instance instance;
  int code = Run(argc, argv, instance);
  platform::forms::Application->Finalize();
  return code;
}
