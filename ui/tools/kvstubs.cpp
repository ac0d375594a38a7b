// kvstubs: installs the programs built onto a machine.
//
//   kvstubs [PROGRAM_FOLDER]
//
// For each program of the project found in PROGRAM_FOLDER (default: kvstubs's own folder),
// writes its stub (platform/stub.h) at its Windows path on the machine of KV_MACHINE (else the
// default machine, made first when it does not exist), with the program's modification time;
// then installs and registers the project's modules found there that the machine lacks
// (platform/com/project_modules.h: the file database of the application mover), as the
// product's installer does.  Prints one line per stub or module written; a failure is one line
// on standard error and status 1.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/demo_machine.h"
#include "platform/com/project_modules.h"
#include "platform/debug_output.h"
#include "platform/launch.h"
#include "platform/machine.h"
#include "platform/stub.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: kvstubs [PROGRAM_FOLDER]\n");
    return 1;
  }
  const std::string programs = argc == 2 ? argv[1] : platform::LaunchFolder();
  const std::string folder = platform::MachineFolder();
  // The engine's log of making the demo machine is not for the user.
  platform::SetDebugOutputSink([](std::string_view) {});
  std::string error;
  platform::Machine machine;
  std::error_code ec;
  const bool made = std::filesystem::exists(std::filesystem::path(folder) / "machine.ini", ec);
  if ((!made && !CreateDemoMachine(folder, error)) || !platform::LoadMachine(folder, machine, error)) {
    std::fprintf(stderr, "kvstubs: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> written;
  if (!platform::RefreshProgramStubs(machine, programs, written, error)) {
    std::fprintf(stderr, "kvstubs: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& name : written) {
    for (const platform::ProjectProgram& p : platform::ProjectPrograms())
      if (name == p.name) std::printf("%s: %s\n", name.c_str(), platform::ProgramStubPath(machine, p).c_str());
  }
  std::vector<std::string> installed;
  if (!com::InstallProjectModules(machine, programs, installed, error)) {
    std::fprintf(stderr, "kvstubs: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& path : installed) std::printf("installed and registered: %s\n", path.c_str());
  return 0;
}
