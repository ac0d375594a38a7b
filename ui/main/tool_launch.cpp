/*
 * Starts a command line as a new process and settles who closes its handle: the caller when it
 * passes a record, otherwise this function.
 */
#include "ui/main/tool_launch.h"

#include "platform/launch.h"

namespace ui {

bool LaunchProgram(const std::string& commandLine, platform::ProcessInformation* process) {
  platform::StartupInfo startup{sizeof(platform::StartupInfo), kStartfUseShowWindow, kSwShow};
  platform::ProcessInformation started{};
  // On failure the caller's record is left untouched.
  if (!platform::CreateProcessA(nullptr, commandLine.c_str(), kLaunchCreationFlags, nullptr, &startup, &started))
    return false;
  if (process != nullptr) {
    *process = started;
  } else if (started.process != 0) {
    platform::CloseProcessHandle(started.process);
  }
  return true;
}

}  // namespace ui
