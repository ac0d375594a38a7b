// What kvutil's benchmark programs share: the machine a run works on, with the module
// registered in it.
#pragma once
#include <cstdio>
#include <string>

#include "kvutil/kvutil.h"
#include "platform/machine.h"

namespace kvbench {

// Loads the machine folder, makes it the current machine, enters an apartment and registers
// the module (a host path) there; false with a message on standard error.
inline bool StartOnMachine(const std::string& folder, const std::string& module) {
  platform::Machine machine;
  std::string error;
  if (!platform::LoadMachine(folder, machine, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  platform::SetCurrentMachine(machine);
  com::CoInitialize(nullptr);
  void* reg = nullptr;
  if (com::FAILED(com::CoLoadModuleExport(module, "DllRegisterServer", &reg)) ||
      com::FAILED(reinterpret_cast<com::DllRegisterServerFn>(reg)())) {
    std::fprintf(stderr, "cannot register %s\n", module.c_str());
    return false;
  }
  return true;
}

}  // namespace kvbench
