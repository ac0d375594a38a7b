// kvctl boot: starts the machine again as after a restart (engine/batch/kvboot.h) and shows
// what the start did.  The boot-time program is a program of its own, so kvctl's engine is
// stopped for the boot and started again after it.
//
//   {"restartRecorded":true, "dosStage":true, "batchFile":"C:\\...\\KV_QJ40.KVB",
//    "logFile":"", "engineStart":0, "batchResult":0,
//    "restored":["C:\\Config.sys","C:\\Autoexec.bat"], "removed":[], "parameterFileDeleted":true,
//    "runOnce":[{"name":"Letters","command":"...","started":true,"error":0}], "result":0, ...}
//
// result is the batch's code when the MS-DOS stage ran, else 0.
#include <cstdint>

#include "engine/batch/kvboot.h"
#include "engine/kvengine.h"
#include "platform/disk_driver.h"
#include "tests/tools/kvctl.h"

namespace {

KVRET Boot(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (!args.empty()) {
    error = "boot takes no arguments";
    return KV_OK;
  }
  enStopEngine();
  // The boot opens the machine's disks itself: a block device is opened exclusively.
  platform::DiskDriver::Instance().Clear();
  BootReport report;
  KVRET ret = BootMachine(report);
  uint32_t status = 0;
  KVRET restart = enStartEngine(ARGS_SPLIT_REQUESTED, "kvctl", 0, nullptr, &status);

  json.Field("restartRecorded", report.restartRecorded).Field("dosStage", report.dosStage);
  if (report.dosStage) {
    json.Field("batchFile", AnsiText(report.batchFile))
        .Field("logFile", AnsiText(report.logFile))
        .Field("engineStart", uint64_t{report.engineStart})
        .Field("batchResult", uint64_t{report.batchResult});
    json.BeginArray("restored");
    for (const std::string& file : report.restored) json.Value(AnsiText(file));
    json.EndArray();
    json.BeginArray("removed");
    for (const std::string& file : report.removed) json.Value(AnsiText(file));
    json.EndArray();
    json.Field("parameterFileDeleted", report.parameterFileDeleted);
    json.BeginArray("resumed");
    for (const std::string& text : report.resumed) json.Value(text);
    json.EndArray();
  }
  json.BeginArray("runOnce");
  for (const BootRunOnceEntry& entry : report.runOnce) {
    json.BeginObject()
        .Field("name", AnsiText(entry.name))
        .Field("command", AnsiText(entry.command))
        .Field("started", entry.started)
        .Field("error", uint64_t{entry.error})
        .EndObject();
  }
  json.EndArray();
  return ret != KV_OK ? ret : restart;
}

KVCTL_COMMAND("boot", "boot", Boot);

}  // namespace
