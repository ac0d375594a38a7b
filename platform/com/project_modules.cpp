/*
 * Offers each project module built beside the programs to CoInstallModule, under its Windows path
 * in the machine's program folder.
 */
#include "platform/com/project_modules.h"

#include <sys/stat.h>

#include "platform/com/com.h"
#include "platform/stub.h"

namespace com {

const std::vector<ProjectModule>& ProjectModules() {
  static const std::vector<ProjectModule> modules = {
      {"libkvutil.so", "KVUTIL.DLL", "Orvanta.FileDataBase"},
  };
  return modules;
}

std::string ProjectModulePath(const platform::Machine& machine, const ProjectModule& module) {
  std::string folder = machine.programDir;
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return platform::NormalWindowsPath(folder + module.below);
}

bool InstallProjectModules(const platform::Machine& machine, const std::string& programFolder,
                           std::vector<std::string>& installed, std::string& error) {
  installed.clear();
  error.clear();
  // Put back after the loop, which therefore leaves by break and not by return.
  const platform::Machine saved = platform::CurrentMachine();
  platform::SetCurrentMachine(machine);
  bool ok = true;
  for (const ProjectModule& module : ProjectModules()) {
    const std::string source = programFolder + "/" + module.hostName;
    struct stat st {};
    if (stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string target = ProjectModulePath(machine, module);
    const HRESULT hr = CoInstallModule(source, target, module.progId, error);
    if (FAILED(hr)) {
      ok = false;
      break;
    }
    // Other success codes are not failures, but their module is not listed as installed.
    if (hr == S_OK) installed.push_back(target);
  }
  platform::SetCurrentMachine(saved);
  return ok;
}

}  // namespace com
