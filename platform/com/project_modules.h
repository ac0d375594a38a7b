// The project's in-process server modules, and their installation on a machine.
//
//   kvutil  <program_dir>\KVUTIL.DLL   the file database of the application mover
//
// A module is the shared library built beside the programs (libkvutil.so), copied to its
// Windows path on the machine and registered there, as the product's installer does.
#pragma once
#include <string>
#include <vector>

#include "platform/machine.h"

namespace com {

struct ProjectModule {
  const char* hostName;    // the built library in the programs' folder
  const char* below;       // its file name in the machine's program folder
  const char* progId;      // a class it registers
};
const std::vector<ProjectModule>& ProjectModules();

// The Windows path of a module on `machine`.
std::string ProjectModulePath(const platform::Machine& machine, const ProjectModule& module);

// Installs every module found in `programFolder` (a host folder) on `machine` (made the current
// machine meanwhile) that is not installed and registered there yet (CoInstallModule); a module
// not built is left out.  The Windows paths of those installed go to `installed`.  False with
// a message when one cannot be installed.
bool InstallProjectModules(const platform::Machine& machine, const std::string& programFolder,
                           std::vector<std::string>& installed, std::string& error);

}  // namespace com
