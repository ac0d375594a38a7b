// kvctl: the test driver.  Starts the engine on a machine or on disk images, runs one
// command and prints its result as JSON (UTF-8) on standard output.
//
//   kvctl [--machine DIR] [--disk PATH[:HEADS/SPT]]... [--switches "..."] [--verbose]
//         COMMAND [ARGUMENT]...
//   kvctl help | --help
//
// --disk PATH:HEADS/SPT gives an image its apparent geometry (heads 1-255, sectors per track
// 1-63, decimal).  A PATH whose last ':' is not followed by such a pair, or that names an
// existing file as it stands, is a path, colons and all.
//
// On a machine (--machine, or the default machine) kvctl holds the machine's kelvmain lock
// (platform/instance_lock.h) for its whole run, as kelvmain does: while a kelvmain or another
// kvctl runs on the machine it is refused.  Every disk image is locked as it is opened
// (platform/disk_lock.h): an image another program changes is refused.
//
// Commands:
//   kvctl help lists the commands and their arguments (each in its own kvctl_cmd_*.cpp).
//   Numbers in arguments are decimal, or hexadecimal after "0x".
//
// The result object ends with "result" (the engine code; with "resultText", the engine's
// text of the code, when it is not 0) and "stopResult" (likewise "stopResultText").
//
// A restart that a command asks for ends kvctl by executing it again as the boot program:
//   kvctl --after-restart [--verbose] [--debug-log PATH]     (engine/batch/kvboot.h)
//
// Exit status: 0 when the command succeeded, 1 when the engine returned an error (the JSON
// still says which), 2 for a usage or machine error (message on standard error), 3 when the
// result could not be written to standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/batch/kvboot.h"
#include "engine/demo_machine.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvmove_journal.h"
#include "platform/debug_output.h"
#include "platform/disk_driver.h"
#include "platform/disk_lock.h"
#include "platform/instance_lock.h"
#include "platform/machine.h"
#include "platform/stop_signals.h"
#include "ui/model/boot_console.h"
#include "tools/kvctl.h"
#include "tools/kvctl_records.h"
#include "ui/model/engine_errors.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitEngineError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutput = 3;

// The geometry of "--disk PATH:HEADS/SPT".
constexpr unsigned kMaxHeads = 255;
constexpr unsigned kMaxSectorsPerTrack = 63;

struct Options {
  std::string machineFolder;
  std::vector<std::string> disks;
  std::string switches;
  bool verbose = false;
  bool help = false;
  std::string command;
  std::vector<std::string> arguments;
};

void PrintUsage(FILE* stream) {
  fprintf(stream,
          "usage: kvctl [--machine DIR] [--disk PATH[:HEADS/SPT]]... [--switches \"...\"] "
          "[--verbose] COMMAND [ARGUMENT]...\ncommands:\n");
  for (const KvctlCommand& c : KvctlCommands()) fprintf(stream, "  %s\n", c.usage);
}

int Usage(const char* message) {
  fprintf(stderr, "kvctl: %s\n", message);
  PrintUsage(stderr);
  return kExitUsage;
}

// Finishes standard output (or the stream given): a write that failed, also one the buffer
// held until now, ends kvctl with kExitOutput.
int Finish(FILE* out, int status) {
  const bool written = fflush(out) == 0 && !ferror(out);
  const int why = errno;
  const bool closed = fclose(out) == 0;
  if (written && closed) return status;
  fprintf(stderr, "kvctl: cannot write the result to standard output: %s\n",
          std::strerror(written ? errno : why));
  return kExitOutput;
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
    } else if (arg == "--help" || arg == "-h") {
      o.help = true;
      return true;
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

// A decimal number of at most three digits within [1, most].
bool ParseGeometryNumber(const std::string& text, unsigned most, unsigned& value) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = static_cast<unsigned>(std::stoul(text));
  return value >= 1 && value <= most;
}

bool IsExistingFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// "--disk PATH[:HEADS/SPT]": a disk given directly, with an optional apparent geometry.  The
// text after the last ':' is a geometry when it is two decimal numbers around one '/' and the
// whole text names no existing file; anything else is part of the path.
bool ParseDiskOption(const std::string& option, platform::MachineDisk& disk, std::string& error) {
  std::string path = option;
  const size_t colon = option.rfind(':');
  const std::string suffix = colon == std::string::npos ? std::string() : option.substr(colon + 1);
  const size_t slash = suffix.find('/');
  const bool geometryForm =
      slash != std::string::npos && slash > 0 && slash + 1 < suffix.size() &&
      suffix.find_first_not_of("0123456789/") == std::string::npos &&
      suffix.find('/', slash + 1) == std::string::npos;
  if (geometryForm && !IsExistingFile(option)) {
    unsigned heads = 0, spt = 0;
    if (!ParseGeometryNumber(suffix.substr(0, slash), kMaxHeads, heads) ||
        !ParseGeometryNumber(suffix.substr(slash + 1), kMaxSectorsPerTrack, spt)) {
      error = "bad geometry '" + suffix + "' (HEADS/SPT, heads 1-" + std::to_string(kMaxHeads) +
              " and sectors per track 1-" + std::to_string(kMaxSectorsPerTrack) + ")";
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

// The machine's kelvmain lock, taken for kvctl's run; null with a message when another
// program holds it or it cannot be taken.
std::unique_ptr<platform::InstanceLock> LockMachine(const std::string& folder, std::string& error) {
  auto lock = std::make_unique<platform::InstanceLock>(folder);
  if (lock->Held()) return lock;
  const std::string path = platform::InstanceLockPath(folder);
  if (lock->Error() != 0) {
    error = "cannot lock " + path + ": " + std::strerror(lock->Error());
    return nullptr;
  }
  std::string holders;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    holders = platform::DescribeLockHolders(fd);
    close(fd);
  }
  error = "machine " + folder + " is in use by another program (" +
          (holders.empty() ? path + " is locked" : path + ": " + holders) +
          "); kvctl runs on a machine only while no kelvmain or other kvctl does";
  return nullptr;
}

bool SetUpMachine(const Options& o, std::unique_ptr<platform::InstanceLock>& machineLock,
                  std::string& error) {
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
    machineLock = LockMachine(machine.folder, error);
    if (!machineLock) return false;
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

// The engine's text of a code, for the result object: the text the windows show; for a code
// without one, what kind of code it is.
std::string ResultText(KVRET code) {
  std::string text = model::GetErrorText(model::ToEngineCode(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!text.empty()) return AnsiText(text);
  if (code >= ERR_OS_BASE) return "Windows or DOS error " + std::to_string(code - ERR_OS_BASE);
  return "engine error " + std::to_string(code) + " (no text)";
}

}  // namespace

int main(int argc, char** argv) {
  // The machine's boot after a restart asked for by a command: kvctl is the boot program
  // (engine/batch/kvboot.h), the engine's default one not being beside it.
  if (argc > 1 && std::string(argv[1]) == kBootAfterRestartOption)
    return model::BootProgramMain(argc, argv, stdout);
  std::error_code selfError;
  SetBootProgram(std::filesystem::read_symlink("/proc/self/exe", selfError).string());

  // A first SIGINT, SIGTERM or SIGHUP stops the command where it can stop with nothing
  // half-written, and kvctl ends after printing what it did; a second ends it at once.
  platform::InstallStopSignals();
  Options options;
  std::string error;
  const bool parsed = ParseOptions(argc, argv, options, error);
  if (options.help || (parsed && options.command == "help")) {
    PrintUsage(stdout);
    return Finish(stdout, kExitOk);
  }
  if (!parsed) return Usage(error.c_str());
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

  std::unique_ptr<platform::InstanceLock> machineLock;
  if (!SetUpMachine(options, machineLock, error)) {
    fprintf(stderr, "kvctl: %s\n", error.c_str());
    fclose(out);
    return kExitUsage;
  }

  std::string commandLine = "kvctl";
  if (!options.switches.empty()) commandLine += " " + options.switches;
  uint32_t status = 0;
  JsonWriter json;
  json.BeginObject();
  KVRET ret = enStartEngine(ARGS_SPLIT_REQUESTED, commandLine.c_str(), 0, nullptr, &status);
  // What the start did with a move a power loss interrupted, told once: here and in the JSON.
  for (int32_t i = 0; i < kvMoveResumeReportCount(); ++i)
    fprintf(stderr, "kvctl: %s\n", kvMoveResumeReport(i)->text);
  WriteResumeReports(json);
  std::string usageError;
  if (ret == KV_OK && platform::StopRequested() != 0) ret = ERR_CANCELLED;
  if (ret == KV_OK) ret = command->run(json, options.arguments, usageError);
  KVRET stop = enStopEngine();
  if (!usageError.empty()) {
    fclose(out);
    return Usage((options.command + ": " + usageError).c_str());
  }
  json.Field("result", uint64_t{ret});
  if (ret != KV_OK) json.Field("resultText", ResultText(ret));
  json.Field("stopResult", uint64_t{stop});
  if (stop != KV_OK) json.Field("stopResultText", ResultText(stop));
  json.EndObject();
  fprintf(out, "%s\n", json.Text().c_str());
  const int exitStatus = Finish(out, ret == KV_OK ? kExitOk : kExitEngineError);
  platform::EndForStopSignal();
  return exitStatus;
}
