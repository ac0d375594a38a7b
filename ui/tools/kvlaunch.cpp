// kvlaunch: starts a tool once kelvmain has let go of the machine.
//
//   kvlaunch TOOL KELVMAIN
//
// TOOL and KELVMAIN are Windows paths on the machine of KV_MACHINE (else the default machine):
// the tool to start and the kelvmain that asked for it.  kvlaunch waits until kelvmain's
// instance lock on the machine is free (platform/instance_lock.h; polled, at most
// kLockWaitSeconds), then starts TOOL through the launch stand-in (platform/restart.h) and
// ends at once, with status 0.  Any failure is one line on the debug output and status 1.
#include <chrono>
#include <string>
#include <thread>

#include "platform/debug_output.h"
#include "platform/instance_lock.h"
#include "platform/launch.h"
#include "platform/machine.h"
#include "platform/restart.h"
#include "platform/winerror.h"

namespace {

constexpr int kLockWaitSeconds = 30;
constexpr int kPollMilliseconds = 100;
constexpr int kFailed = 1;

int Fail(const std::string& why) {
  platform::OutputDebugStringA(("kvlaunch: " + why + "\n").c_str());
  return kFailed;
}

// The tool's command line: its path, quoted when it holds a blank.
std::string CommandLineOf(const std::string& tool) {
  return tool.find_first_of(" \t") == std::string::npos ? tool : "\"" + tool + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: kvlaunch TOOL KELVMAIN");
  const std::string tool = argv[1];
  platform::Machine machine;
  std::string error;
  if (!platform::LoadMachine(platform::MachineFolder(), machine, error)) return Fail(error);
  platform::AdoptLaunchModule(machine.programDir);
  platform::SetCurrentMachine(machine);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
  while (!platform::InstanceLockFree(machine.folder)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(std::string(argv[2]) + " still holds the machine after " +
                  std::to_string(kLockWaitSeconds) + " s; " + tool + " not started");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
  }

  platform::StartupInfo startup{sizeof(platform::StartupInfo), 0, 0};
  platform::ProcessInformation process{};
  const std::string line = CommandLineOf(tool);
  if (!platform::CreateProcessA(nullptr, line.c_str(), 0, nullptr, &startup, &process)) {
    return Fail("cannot start " + tool + " (error " + std::to_string(platform::GetLastError()) + ")");
  }
  // The tool goes on alone: whoever outlives it reaps it.
  if (process.process != 0) platform::CloseProcessHandle(process.process);
  return 0;
}
