// The machine's start after a restart, in the new process the platform makes for it.
#include <string>

#include "engine/batch/kvboot.h"
#include "engine/kvengine.h"
#include "engine/kvfile.h"
#include "engine/kvmem.h"
#include "engine/kvreboot.h"
#include "platform/debug_output.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "platform/restart.h"

namespace {

// One line on what the boot did.
std::string DescribeBoot(const BootReport& report, KVRET ret) {
  std::string line = "Boot after restart: ";
  if (report.dosStage) {
    line += "the MS-DOS stage ran " + report.batchFile + " (code " + std::to_string(ret) + "), " +
            std::to_string(report.restored.size()) + " files put back";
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

// Appends a line to the debug log the ended program had open.  The file code's own trace
// goes nowhere meanwhile: the line is the log's last word.
void AppendToDebugLog(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  platform::DebugSink sink = platform::SetDebugOutputSink({});
  if (FILE_BASE* file = kvFileOpen(path.c_str(), FILE_APPEND | FILE_TEXT, nullptr)) {
    const std::string text = "\n" + line + "\n";
    uint32_t written = 0;
    kvFileWrite(file, text.data(), static_cast<uint32_t>(text.size()), &written);
    kvFileClose(file);
    delete file;
  }
  platform::SetDebugOutputSink(std::move(sink));
}

}  // namespace

int BootAfterRestart() {
  const char* openLog = kvDebugLogPath();
  const std::string debugLog = openLog != nullptr ? openLog : "";
  // The ended program's engine, then what the platform kept for it.  The disks are opened
  // again by the boot itself.
  enStopEngine();
  platform::DiskDriver::Instance().Clear();
  platform::ResetVolumeLocks();
  platform::ResetDriveMap();
  platform::SetWindowsRunning(true);
  kvSetRebooting(false);

  BootReport report;
  const KVRET ret = BootMachine(report);
  const std::string outcome = DescribeBoot(report, ret);
  DPRINTF("\n%s", outcome.c_str());
  AppendToDebugLog(debugLog, outcome);
  return ret == KV_OK ? 0 : 1;
}

void RegisterBootAfterRestart() { platform::SetBootProgram(BootAfterRestart); }
