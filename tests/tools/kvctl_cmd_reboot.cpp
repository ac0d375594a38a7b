// kvctl reboot [BATCH [LOGNAME]]: asks for a restart through the engine's own restart path,
// with no program-end hook of kvctl's, so that the platform ends kvctl and boots the machine
// again in a new process (platform/restart.h): kvctl then ends with status 86
// (platform::kRestartExitStatus) once the machine has booted, and prints no result.
//
//   reboot              enReboot; the NRB switch (--switches /NRB) makes it do nothing
//   reboot BATCH [LOG]  kvBootAndProcessBatch: hands the batch file to the boot-time program
//                       (Windows 98: the configuration files, then a restart; Windows 95: the
//                       MS-DOS-mode shortcut is started, which ends nothing)
//
// When kvctl goes on (nothing asked for a restart, or the request could not be recorded):
//   {"rebooting":false, "result":0, ...}
// rebooting: the engine's rebooting flag (kvreboot.h).
#include "engine/kvreboot.h"
#include "tests/tools/kvctl.h"

namespace {

KVRET Reboot(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (args.size() > 2) {
    error = "reboot takes an optional batch file and log file name";
    return KV_OK;
  }
  KVRET ret = args.empty() ? enReboot(nullptr)
                           : kvBootAndProcessBatch(args[0].c_str(),
                                                   args.size() > 1 ? args[1].c_str() : nullptr);
  json.Field("rebooting", kvIsRebooting());
  return ret;
}

KVCTL_COMMAND("reboot", "reboot [BATCH [LOGNAME]]", Reboot);

}  // namespace
