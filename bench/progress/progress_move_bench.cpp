// One partition move through the engine, with or without the progress dialog receiving every
// progress report, timed from the move's start to its end:
//
//   kvprogressbench IMAGE START NEWSTART plain|dialog|dialog-every-call
//
//   plain              a bridge that only counts the reports (the engine alone)
//   dialog             the modal progress dialog runs the move; every report drives it as the
//                      main bridge does, letting window messages run through the dialog
//   dialog-every-call  the same, but the event loop runs at every report (twice, as the
//                      bridge's two message pumps would without the dialog's throttle)
//
// Prints one line: "MODE seconds S reports N pumps P result R".  The partition that starts
// at START is moved to NEWSTART with the engine's switch for partitions of unknown type.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/kvapi.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/uibridge.h"
#include "tests/main/progress_driver.h"
#include "tests/main/scripted_command.h"
#include "platform/debug_output.h"
#include "platform/disk_driver.h"
#include "platform/forms/all.h"
#include "platform/forms/program_start.h"
#include "platform/machine.h"

using namespace platform::forms;

namespace {

class BenchBridge : public UIBRIDGE {
 public:
  ui::TdlgProgress* dlg = nullptr;
  bool everyCall = false;
  long reports = 0, pumps = 0;

  KVRET Progress(const PROGRESS_INFO* info, uint32_t flags) override {
    ++reports;
    if (!dlg) return UIBRIDGE::Progress(info, flags);
    return kvtest::DriveProgressDialog(*dlg, *info, flags, [this] {
      if (everyCall) {
        ++pumps;
        Application->ProcessMessages();
      } else {
        dlg->ProcessMessages();
      }
    });
  }
};

KVPARTITION* PartitionAt(uint32_t start) {
  KVDISK* disk = GetDiskByIndex(0);
  for (KVPARTITION* p = disk ? disk->firstPartition : nullptr; p != nullptr; p = p->next)
    if (p->firstSector == start && p->fsClass != FS_FREE && p->fsClass != FS_EPBR) return p;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s IMAGE START NEWSTART plain|dialog|dialog-every-call\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[4];
  const uint32_t start = std::strtoul(argv[2], nullptr, 0), newStart = std::strtoul(argv[3], nullptr, 0);

  platform::SetDebugOutputSink({});
  platform::Machine machine;
  platform::MachineDisk disk;
  disk.path = argv[1];
  machine.disks.push_back(disk);
  platform::SetCurrentMachine(machine);
  std::string error;
  platform::DiskDriver& driver = platform::DiskDriver::Instance();
  if (!driver.LoadMachineDisks(machine, error)) {
    std::fprintf(stderr, "kvprogressbench: %s\n", error.c_str());
    return 1;
  }
  driver.Unit(0)->SetLogging(false);
  uint32_t status = 0;
  if (enStartEngine(ARGS_SPLIT_REQUESTED, "kvprogressbench /MUP", 0, nullptr, &status) != KV_OK) return 1;
  KVPARTITION* partition = PartitionAt(start);
  if (!partition) {
    std::fprintf(stderr, "kvprogressbench: no partition starts at %u\n", start);
    return 1;
  }

  InitializeApplication();
  BenchBridge bridge;
  bridge.everyCall = mode == "dialog-every-call";
  ScopedUiBridge install(&bridge);
  double seconds = 0;
  KVRET result = KV_OK;
  auto timedMove = [&] {
    auto t0 = std::chrono::steady_clock::now();
    result = enMove(partition, newStart, 0);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return result;
  };
  if (mode == "plain") {
    timedMove();
  } else {
    ui::TdlgProgress* dlg = nullptr;
    kvtest::ScriptedCommand batch(CI_TYPE_BATCH, [&] {
      KVRET r = timedMove();
      WidgetSet()->PostCall([&] { dlg->btnOK->Click(); });
      return r;
    });
    dlg = NewForm<ui::TdlgProgress>(nullptr, &batch);
    bridge.dlg = dlg;
    dlg->ShowModal();
    bridge.dlg = nullptr;
    dlg->Free();
  }
  enStopEngine();
  Application->Finalize();
  std::printf("%s seconds %.3f reports %ld pumps %ld result %u\n", mode.c_str(), seconds, bridge.reports,
              bridge.pumps, result);
  return result == KV_OK ? 0 : 1;
}
