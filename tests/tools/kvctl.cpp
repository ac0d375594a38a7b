// kvctl: the test driver.  Starts the engine on a machine or on disk images, runs one
// command and prints its result as JSON on standard output.
//
//   kvctl [--machine DIR] [--disk PATH[:HEADS/SPT]]... [--switches "..."] [--verbose]
//         COMMAND [ARGUMENT]...
//
// Commands:
//   kvctl help lists the commands and their arguments (each in its own kvctl_cmd_*.cpp).
//
// Exit status: 0 when the command succeeded, 1 when the engine returned an error (the JSON
// still says which), 2 for a usage or machine error (message on standard error).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/demo_machine.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "platform/debug_output.h"
#include "platform/disk_driver.h"
#include "platform/machine.h"
#include "tests/tools/kvctl.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitEngineError = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::string machineFolder;
  std::vector<std::string> disks;
  std::string switches;
  bool verbose = false;
  std::string command;
  std::vector<std::string> arguments;
};

int Usage(const char* message) {
  fprintf(stderr, "kvctl: %s\n", message);
  fprintf(stderr,
          "usage: kvctl [--machine DIR] [--disk PATH[:HEADS/SPT]]... [--switches \"...\"] "
          "[--verbose] COMMAND [ARGUMENT]...\ncommands:\n");
  for (const KvctlCommand& c : KvctlCommands()) fprintf(stderr, "  %s\n", c.usage);
  return kExitUsage;
}

bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!o.command.empty()) {
      o.arguments.push_back(arg);
      continue;
    }
    auto next = [&](std::string& into) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      into = argv[++i];
      return true;
    };
    if (arg == "--machine") {
      if (!next(o.machineFolder)) return false;
    } else if (arg == "--disk") {
      std::string disk;
      if (!next(disk)) return false;
      o.disks.push_back(disk);
    } else if (arg == "--switches") {
      if (!next(o.switches)) return false;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else {
      o.command = arg;
    }
  }
  if (o.command.empty()) error = "no command given";
  return error.empty();
}

// "--disk PATH[:HEADS/SPT]": a disk given directly, with an optional apparent geometry.
bool ParseDiskOption(const std::string& option, platform::MachineDisk& disk, std::string& error) {
  std::string path = option;
  size_t colon = option.rfind(':');
  if (colon != std::string::npos && option.find('/', colon) != std::string::npos) {
    std::string geometry = option.substr(colon + 1);
    unsigned heads = 0, spt = 0;
    char extra = 0;
    if (sscanf(geometry.c_str(), "%u/%u%c", &heads, &spt, &extra) != 2 || heads == 0 ||
        heads > 256 || spt == 0 || spt > 63) {
      error = "bad geometry '" + geometry + "' (HEADS/SPT, 1-256 and 1-63)";
      return false;
    }
    disk.geometry = platform::DiskGeometry{0, heads, spt};
    path = option.substr(0, colon);
  }
  if (path.empty()) {
    error = "empty disk path";
    return false;
  }
  char* absolute = realpath(path.c_str(), nullptr);
  disk.path = absolute != nullptr ? absolute : path;
  free(absolute);
  return true;
}

bool SetUpMachine(const Options& o, std::string& error) {
  platform::Machine machine;
  if (o.disks.empty()) {
    std::string folder = o.machineFolder.empty() ? platform::MachineFolder() : o.machineFolder;
    // The default machine is made on first use as the demo, by the engine itself.
    std::error_code ec;
    if (o.machineFolder.empty() && !folder.empty() &&
        !std::filesystem::exists(std::filesystem::path(folder) / "machine.ini", ec) &&
        !CreateDemoMachine(folder, error))
      return false;
    if (!platform::LoadMachine(folder, machine, error)) return false;
  } else {
    if (!o.machineFolder.empty()) {
      error = "--machine and --disk exclude each other";
      return false;
    }
    for (const std::string& option : o.disks) {
      platform::MachineDisk disk;
      if (!ParseDiskOption(option, disk, error)) return false;
      machine.disks.push_back(disk);
    }
  }
  platform::SetCurrentMachine(machine);
  platform::DiskDriver& driver = platform::DiskDriver::Instance();
  if (!driver.LoadMachineDisks(machine, error)) return false;
  // kvctl reads no request or write log; kept, they would grow with every sector it moves.
  for (uint32_t i = 0; i < driver.DiskCount(); ++i) driver.Unit(i)->SetLogging(false);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) return Usage(error.c_str());
  if (options.command == "help") return Usage("commands and their arguments");
  const KvctlCommand* command = nullptr;
  for (const KvctlCommand& c : KvctlCommands())
    if (options.command == c.name) command = &c;
  if (command == nullptr) return Usage(("unknown command " + options.command).c_str());

  // JSON goes to the real standard output; the engine's debug echo goes to standard error.
  FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  if (out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    fprintf(stderr, "kvctl: cannot set up output\n");
    return kExitUsage;
  }
  if (!options.verbose) platform::SetDebugOutputSink({});

  if (!SetUpMachine(options, error)) {
    fprintf(stderr, "kvctl: %s\n", error.c_str());
    return kExitUsage;
  }

  std::string commandLine = "kvctl";
  if (!options.switches.empty()) commandLine += " " + options.switches;
  uint32_t status = 0;
  JsonWriter json;
  json.BeginObject();
  KVRET ret = enStartEngine(ARGS_SPLIT_REQUESTED, commandLine.c_str(), 0, nullptr, &status);
  std::string usageError;
  if (ret == KV_OK) ret = command->run(json, options.arguments, usageError);
  KVRET stop = enStopEngine();
  if (!usageError.empty()) {
    fclose(out);
    return Usage((options.command + ": " + usageError).c_str());
  }
  json.Field("result", uint64_t{ret}).Field("stopResult", uint64_t{stop}).EndObject();
  fprintf(out, "%s\n", json.Text().c_str());
  fclose(out);
  return ret == KV_OK ? kExitOk : kExitEngineError;
}
