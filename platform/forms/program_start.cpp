#include "platform/forms/program_start.h"

#include <cstdio>

#include "platform/forms/application.h"
#include "platform/forms/qt/qt_widgetset.h"
#include "platform/forms/script_answers.h"
#include "platform/launch.h"
#include "platform/machine.h"

namespace platform::forms {

void InitializeApplication(int argc, char** argv) {
  Application->Initialize(qt::CreateQtWidgetSet, argc, argv);
}

bool LoadProgramMachine(Machine& machine, std::string& error) {
  if (!LoadMachine(MachineFolder(), machine, error)) return false;
  // Started through a program stub: the stub's Windows path is this program's.
  AdoptLaunchModule(machine.programDir);
  return true;
}

bool StartProgram(const char* name, const std::string& errorCaption, int argc, char** argv,
                  const TMachineLoader& load, std::vector<std::string>& arguments) {
  Machine machine;
  std::string error;
  const bool loaded = load ? load(machine, error) : LoadProgramMachine(machine, error);
  // The toolkit takes its own options out of the arguments and keeps the table for its whole
  // life; the copy ends with a null.
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  args.push_back(nullptr);
  InitializeApplication(argc, args.data());
  std::string scriptError;
  if (!InstallScriptAnswersFromEnvironment(scriptError)) {
    std::fprintf(stderr, "%s: %s\n", name, scriptError.c_str());
    return false;
  }
  if (!loaded) {
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    Application->MessageBox(error, errorCaption, MB_OK | MB_ICONERROR);
    return false;
  }
  SetCurrentMachine(machine);
  arguments.clear();
  for (size_t i = 1; i < args.size() && args[i] != nullptr; ++i) arguments.emplace_back(args[i]);
  return true;
}

}  // namespace platform::forms
