// kvregsvr: registers (or with -u unregisters) an in-process server module in a machine.
//
//   kvregsvr [-u] MODULE
//
// The machine is $KV_MACHINE (or the default machine).  MODULE is a Windows path on one of its
// drives ("C:\PROGRA~1\KELVANE\KVUTIL.DLL"), which is what the registry then names, or an
// absolute host path.  Prints the module's result and exits 0 when it succeeded.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/com.h"
#include "platform/machine.h"

int main(int argc, char** argv) {
  bool unregister = false;
  const char* module = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0 || std::strcmp(argv[i], "/u") == 0) {
      unregister = true;
    } else if (!module) {
      module = argv[i];
    } else {
      module = nullptr;
      break;
    }
  }
  if (!module) {
    std::fprintf(stderr, "usage: kvregsvr [-u] MODULE\n");
    return 2;
  }
  platform::Machine machine;
  std::string error;
  if (!platform::LoadMachine(platform::MachineFolder(), machine, error)) {
    std::fprintf(stderr, "kvregsvr: %s\n", error.c_str());
    return 2;
  }
  platform::SetCurrentMachine(machine);
  const char* exportName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  const com::HRESULT hr = com::CoRegisterModule(module, unregister);
  std::printf("%s %s: 0x%08X\n", exportName, module, static_cast<unsigned>(hr));
  return com::SUCCEEDED(hr) ? 0 : 1;
}
