// kvtoolrec: a tool for the launch tests.  Started through a stub, it appends what it was
// started with to <machine>/toolrec.txt, one "key=value" line each:
//   pid, args (the count), arg (each argument), machine (KV_MACHINE), module (the module path
//   it took on, GetModuleFileNameA), lockfree (1 when kelvmain's instance lock was free)
// and "end" last.  KVTOOLREC_MS (milliseconds) keeps it running that long first;
// KVTOOLREC_EXIT is its exit status (default 0).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/launch.h"
#include "platform/machine.h"
#include "platform/winfile.h"

int main(int argc, char** argv) {
  const char* folder = std::getenv("KV_MACHINE");
  if (folder == nullptr) return 2;
  const bool lockFree = platform::InstanceLockFree(folder);
  platform::Machine machine;
  std::string error;
  if (!platform::LoadMachine(folder, machine, error)) return 3;
  platform::AdoptLaunchModule(machine.programDir);
  platform::SetCurrentMachine(machine);
  char module[260] = {};
  platform::GetModuleFileNameA(module, sizeof module);
  if (const char* ms = std::getenv("KVTOOLREC_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  std::ofstream out(std::string(folder) + "/toolrec.txt", std::ios::app);
  out << "pid=" << getpid() << "\nargs=" << argc - 1 << "\n";
  for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
  out << "machine=" << folder << "\nmodule=" << module << "\nlockfree=" << (lockFree ? 1 : 0)
      << "\nend\n";
  out.close();
  const char* status = std::getenv("KVTOOLREC_EXIT");
  return status != nullptr ? std::atoi(status) : 0;
}
