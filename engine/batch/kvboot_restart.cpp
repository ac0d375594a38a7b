// The boot program: the machine's start after a restart, in the program the platform executes
// in place of the one that asked for it, or on demand.
#include <mutex>
#include <string>

#include "engine/batch/kvboot.h"
#include "engine/kvfile.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/uibridge.h"
#include "platform/debug_output.h"
#include "platform/kvvxd.h"
#include "platform/launch.h"
#include "platform/machine.h"
#include "platform/restart.h"

namespace {

constexpr const char* kVerboseOption = "--verbose";
constexpr const char* kDebugLogOption = "--debug-log";
constexpr int kBootFailed = 1;
constexpr int kNoMachine = 2;

// Guards gBootProgram, which SetBootProgram writes and RegisterBootAfterRestart copies.
std::mutex gBootProgramMutex;
std::string gBootProgram;   // empty: kKvBootProgram in the launch folder

// Appends a line to the debug log the ended program had open.  The file code's own trace
// goes nowhere meanwhile: the line is the log's last word.
void AppendToDebugLog(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  // The empty sink silences the trace of the file calls below. The old sink is kept and put back
  // at the end, even when the log could not be opened.
  platform::DebugSink sink = platform::SetDebugOutputSink({});
  if (FILE_BASE* file = kvFileOpen(path.c_str(), FILE_APPEND | FILE_TEXT, nullptr)) {
    const std::string text = "\n" + line + "\n";
    uint32_t written = 0;
    kvFileWrite(file, text.data(), static_cast<uint32_t>(text.size()), &written);
    kvFileClose(file);
    // kvFileClose ends the file but leaves the object to the caller, so it is deleted here.
    delete file;
  }
  platform::SetDebugOutputSink(std::move(sink));
}

}  // namespace

// Builds the one-line outcome that RunBoot prints and logs. The engine code appears only when the
// DOS stage ran. Without it, two run-once entries of which one started give "Boot after restart:
// no batch was handed off; 1 of 2 run-once entries started".
std::string DescribeBoot(const BootReport& report, KVRET ret) {
  std::string line = "Boot after restart: ";
  if (report.dosStage) {
    line += "the MS-DOS stage ran " + report.batchFile + " (code " + std::to_string(ret) + "), " +
            std::to_string(report.restored.size()) + " files put back";
    if (!report.removed.empty())
      line += ", " + std::to_string(report.removed.size()) + " made by the hand-off removed";
    if (!report.parameterFileDeleted) line += ", the parameter file stayed";
  } else {
    line += "no batch was handed off";
  }
  size_t started = 0;
  for (const BootRunOnceEntry& entry : report.runOnce) started += entry.started ? 1 : 0;
  line += "; " + std::to_string(started) + " of " + std::to_string(report.runOnce.size()) +
          " run-once entries started";
  return line;
}

void SetBootProgram(const std::string& hostPath) {
  std::lock_guard<std::mutex> lock(gBootProgramMutex);
  gBootProgram = hostPath;
}

void RegisterBootAfterRestart() {
  platform::BootCommand command;
  {
    std::lock_guard<std::mutex> lock(gBootProgramMutex);
    command.program = gBootProgram;
  }
  if (command.program.empty()) command.program = platform::LaunchFolder() + "/" + kKvBootProgram;
  // These arguments must stay in step with ParseBootOptions, which reads them back in the new
  // program and rejects what it does not know.
  command.arguments.push_back(kBootAfterRestartOption);
  if (kvLibFlags & LIB_DEBUG_ECHO) command.arguments.push_back(kVerboseOption);
  if (const char* log = kvDebugLogPath()) {
    command.arguments.push_back(kDebugLogOption);
    command.arguments.push_back(log);
  }
  platform::SetBootCommand(std::move(command));
}

bool ParseBootOptions(int argc, char** argv, BootOptions& options, std::string& error) {
  options = BootOptions{};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == kBootAfterRestartOption) {
      options.afterRestart = true;
    } else if (arg == kVerboseOption) {
      options.verbose = true;
    } else if (arg == kDebugLogOption && i + 1 < argc) {
      options.debugLog = argv[++i];
    } else {
      // A "--debug-log" that comes last, with no path after it, also ends here. The options read
      // before the bad argument stay set.
      error = "unknown argument '" + arg + "'";
      return false;
    }
  }
  return true;
}

int RunBoot(const BootOptions& options, UIBRIDGE* bridge, BootReport& report, std::string& outcome,
            std::string& error) {
  platform::SetBootProcess();
  if (!options.verbose) platform::SetDebugOutputSink({});
  report = BootReport{};
  outcome.clear();
  platform::Machine machine;
  // On failure the report and the outcome are already empty, nothing is logged, and kNoMachine is
  // returned even after a restart.
  if (!platform::LoadMachine(platform::MachineFolder(), machine, error)) return kNoMachine;
  // The hand-off lies in the folder of the program that made it.
  platform::AdoptLaunchModule(machine.programDir);
  platform::SetCurrentMachine(machine);
  platform::SetWindowsRunning(true);

  KVRET ret = KV_OK;
  {
    // The bridge is installed for BootMachine only; the block ends before the outcome is described
    // and logged.
    ScopedUiBridge installed(bridge);
    ret = BootMachine(report);
  }
  outcome = DescribeBoot(report, ret);
  DPRINTF("\n%s", outcome.c_str());
  AppendToDebugLog(options.debugLog, outcome);
  // After a restart the exit status says only that the restart took place; a failed boot then
  // shows in the outcome, not in the status. Run on demand, the program returns 0 or kBootFailed.
  if (options.afterRestart) return platform::kRestartExitStatus;
  return ret == KV_OK ? 0 : kBootFailed;
}
