// What kvutil's benchmark programs share: the machine a run works on, with the module
// registered in it.
#pragma once
#include <cstdio>
#include <string>

#include "kvutil/kvutil.h"
#include "platform/machine.h"

namespace kvbench {

// Loads the machine folder, makes it the current machine and enters an apartment; with
// `registerModule`, registers the module (a host path) there (a machine made by the benchmark
// has it registered already).  False with a message on standard error.
inline bool StartOnMachine(const std::string& folder, const std::string& module,
                           bool registerModule = true) {
  platform::Machine machine;
  std::string error;
  if (!platform::LoadMachine(folder, machine, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  platform::SetCurrentMachine(machine);
  com::CoInitialize(nullptr);
  if (!registerModule) return true;
  void* reg = nullptr;
  if (com::FAILED(com::CoLoadModuleExport(module, "DllRegisterServer", &reg)) ||
      com::FAILED(reinterpret_cast<com::DllRegisterServerFn>(reg)())) {
    std::fprintf(stderr, "cannot register %s\n", module.c_str());
    return false;
  }
  return true;
}

// Registers the module in a machine folder, for the runs that follow; false with a message.
inline bool RegisterOnMachine(const std::string& folder, const std::string& module) {
  if (!StartOnMachine(folder, module)) return false;
  com::CoUninitialize();
  return true;
}

// Leaves the apartment once the module's worker has let go of everything (at most 10 s).
inline void EndOnMachine(const std::string& module) {
  void* canUnload = nullptr;
  if (com::SUCCEEDED(com::CoLoadModuleExport(module, "DllCanUnloadNow", &canUnload))) {
    auto ready = reinterpret_cast<com::DllCanUnloadNowFn>(canUnload);
    com::CoPumpUntil([ready] { return ready() == com::S_OK; }, 10000);
  }
  com::CoUninitialize();
}

// A site that answers yes to everything and keeps the result of the last Done.
class BenchSite : public kvutil::IKVFileDataBaseSite {
 public:
  com::HRESULT QueryInterface(const com::IID& iid, void** object) override {
    *object = nullptr;
    if (!(iid == com::IID_IUnknown) && !(iid == kvutil::IID_IKVFileDataBaseSite)) {
      return com::E_NOINTERFACE;
    }
    *object = static_cast<IKVFileDataBaseSite*>(this);
    return com::S_OK;
  }
  com::ULONG AddRef() override { return 2; }
  com::ULONG Release() override { return 1; }
  com::HRESULT Progress(com::Cookie, com::LONG, com::LONG) override { return com::S_OK; }
  com::HRESULT QueryContinue(com::Cookie) override { return 1; }
  com::HRESULT Status(com::Cookie, short, const char*) override { return com::S_OK; }
  com::HRESULT Query(com::Cookie, short, const char*, com::LONG) override { return com::S_OK; }
  com::HRESULT BeforeAction(com::Cookie, kvutil::_tagAction*) override { return com::S_OK; }
  com::HRESULT Done(com::Cookie, com::LONG value) override {
    result = value;
    done = true;
    return com::S_OK;
  }
  // Waits for the Done of the call just made; its result.
  com::LONG Wait() {
    while (!done) com::CoPumpCalls(1000);
    done = false;
    return result;
  }
  com::LONG result = -1;
  bool done = false;
};

}  // namespace kvbench
