// How the main window starts the programs beside it (the tools, ScanDisk): a new process,
// shown normally, that the caller may wait for (ui/main/dlg_launchwait.h).
#pragma once
#include <cstdint>
#include <string>

#include "platform/restart.h"

namespace ui {

constexpr int kMsgLaunchError = 581;        // "Error #%lu launching program"

// CreateProcessA creation flags of a launch: default error mode, normal priority.
constexpr uint32_t kLaunchCreationFlags = 0x04000020;
constexpr uint32_t kStartfUseShowWindow = 0x00000001;
constexpr uint16_t kSwShow = 5;

// Starts the command line as a new process, shown normally, without waiting.  With
// `process` the caller gets the process record and closes its handle
// (platform::CloseProcessHandle); without, the handle is closed here.  True when it started;
// the last error otherwise.
bool LaunchProgram(const std::string& commandLine, platform::ProcessInformation* process = nullptr);

}  // namespace ui
