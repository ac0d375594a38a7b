// kvboot: boots the machine, as the PC starts again after a restart.
//
//   kvboot [--after-restart] [--verbose] [--debug-log PATH]
//
// Runs on the machine of KV_MACHINE (else the default machine).  When a batch was handed off
// to the boot-time program (the MS-DOS-mode restart of kelvmain's Apply), its MS-DOS stage
// runs the batch with its progress on standard output, puts the hand-off back, and then
// Windows starts: the run-once entries are started.  The last line says what the boot did.
// After a restart the platform executes it in place of the program that asked for one
// (platform/restart.h), with --after-restart; the options are those of engine/batch/kvboot.h.
//
// Without --after-restart it is a start of its own: the machine's MS-DOS-mode shortcut
// (QJ40DOS.PIF, the road of Windows 95, which leaves Windows by itself), or a boot on demand.
// It first waits until kelvmain has let go of the machine, as Windows closes its programs
// before it leaves for MS-DOS (at most kLockWaitSeconds), and holds the machine's instance
// lock while it boots.
//
// Exit status: after a restart the ended program's (86); else 0 when the batch (if any) ran
// through, 1 when it failed, 2 when the machine does not load, an option is unknown or the
// machine stays held.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/batch/kvboot.h"
#include "platform/instance_lock.h"
#include "platform/machine.h"
#include "ui/model/boot_console.h"

namespace {

constexpr int kLockWaitSeconds = 60;
constexpr int kPollMilliseconds = 100;

bool AfterRestart(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], kBootAfterRestartOption) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<platform::InstanceLock> lock;
  if (!AfterRestart(argc, argv)) {
    const std::string folder = platform::MachineFolder();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
    while (!(lock = std::make_unique<platform::InstanceLock>(folder))->Held()) {
      if (lock->Error() != 0 || std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "kvboot: the machine %s is still held by a program; nothing booted\n",
                     folder.c_str());
        return 2;
      }
      lock.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
    }
  }
  return model::BootProgramMain(argc, argv, stdout);
}
