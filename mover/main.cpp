// mover: the application mover.
//
//   mover [-D] [-O]
//
// Runs on the machine named by KV_MACHINE, else on the default machine.  -D (either case)
// goes through the move without changing anything; -O shows only the drive dialog.  Its
// resource library varnolde.so lies beside it.  KV_UI_SCRIPT and KV_UI_LOG answer message
// boxes and modal forms from a script (platform/forms/script_answers.h), for whole-process
// tests.
#include <cstdio>
#include <string>
#include <vector>

#include "mover/mover_app.h"
#include "platform/forms/all.h"
#include "platform/forms/script_answers.h"
#include "platform/launch.h"
#include "platform/machine.h"

namespace pf = platform::forms;

int main(int argc, char** argv) {
  platform::Machine machine;
  std::string error;
  const bool loaded = platform::LoadMachine(platform::MachineFolder(), machine, error);
  // Started through a program stub: the stub's Windows path is this program's.
  if (loaded) {
    platform::AdoptLaunchModule(machine.programDir);
    platform::SetCurrentMachine(machine);
  }
  // Qt takes its own options out of the arguments and keeps the table for its whole life.
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  args.push_back(nullptr);
  pf::Application->Initialize(argc, args.data());
  int code = 0;
  std::string scriptError;
  if (!pf::InstallScriptAnswersFromEnvironment(scriptError)) {
    std::fprintf(stderr, "mover: %s\n", scriptError.c_str());
    code = 1;
  } else if (!loaded) {
    std::fprintf(stderr, "mover: %s\n", error.c_str());
    pf::Application->MessageBox(error, "Mover", pf::MB_OK | pf::MB_ICONERROR);
    code = 1;
  } else {
    std::vector<std::string> arguments;
    for (size_t i = 1; i < args.size() && args[i] != nullptr; ++i) arguments.emplace_back(args[i]);
    mover::MoverApp& app = mover::TheApp();
    app.InitInstance(arguments);
    app.ExitInstance();
  }
  pf::Application->Finalize();
  return code;
}
