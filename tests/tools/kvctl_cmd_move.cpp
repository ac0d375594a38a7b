// kvctl move and copy: a partition moved to a new start or copied into free space through the
// engine API (enMove, enCopyPartition), with the errors the engine reported to the user.
//
//   move DISK START NEWSTART [OPTIONS]
//   copy DISK START FREEDISK FREESTART [OFFSET [OPTIONS]]
//
// START names the partition that begins there; FREESTART the free region that begins there.
// OPTIONS: 1 tests the new place for bad sectors first; the copy's 0x1000, 0x2000, 0x4000 and
// 0x8000 as kvCopyPartition takes them.
//
//   {"errors":[{"code":127,"params":[3]}],"partition":{"start":...,"count":...,"type":...},
//    "partitions":[...],"result":127,"stopResult":0}
//
// These commands carry whole partitions: the disks keep no sector contents in their write
// logs and empty their logs as the operation goes (unless a power-loss hook counts on them),
// so that large images move in little memory.
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvlib2.h"
#include "engine/kvmove.h"
#include "engine/uibridge.h"
#include "platform/disk_driver.h"
#include "tests/tools/kvctl.h"
#include "tests/tools/kvctl_records.h"

namespace {

// Answers as the base bridge does, records the errors, and empties the disks' logs at every
// progress report.
class MoveBridge : public ErrorRecordingBridge {
 public:
  KVRET Progress(const PROGRESS_INFO* info, uint32_t flags) override {
    DropDiskLogs();
    return UIBRIDGE::Progress(info, flags);
  }

  static void DropDiskLogs() {
    platform::DiskDriver& driver = platform::DiskDriver::Instance();
    for (uint32_t i = 0; i < driver.DiskCount(); ++i) {
      platform::Disk* disk = driver.Unit(i);
      disk->KeepWriteData(false);
      // A power-loss or signal hook counts the sectors written since the logs were last
      // emptied.
      if (!disk->Faults().powerLossAfterSectors && disk->Faults().signals.empty())
        disk->ClearLogs();
    }
  }

};

bool ParseAll(const std::vector<std::string>& args, std::vector<uint32_t>& numbers,
              std::string& error) {
  for (const std::string& a : args) {
    uint32_t v = 0;
    if (!ParseKvctlNumber(a, v)) {
      error = "'" + a + "' is not a number";
      return false;
    }
    numbers.push_back(v);
  }
  return true;
}

KVPARTITION* FindRecord(uint32_t diskIndex, uint32_t start, bool freeSpace) {
  KVDISK* disk = GetDiskByIndex(static_cast<int>(diskIndex));
  if (disk == nullptr) return nullptr;
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    if (p->firstSector != start || (p->fsClass == FS_FREE) != freeSpace) continue;
    if (!freeSpace && p->fsClass == FS_EPBR) continue;   // the extended partition, not its link
    return p;
  }
  return nullptr;
}

template <typename Operation>
KVRET RunOperation(JsonWriter& json, KVPARTITION* record, Operation operation) {
  MoveBridge bridge;
  MoveBridge::DropDiskLogs();
  KVRET ret;
  {
    ScopedUiBridge install(&bridge);
    ret = operation();
  }
  bridge.WriteErrors(json);
  if (record != nullptr) {
    json.Key("partition")
        .BeginObject()
        .Field("start", uint64_t{record->firstSector})
        .Field("count", uint64_t{record->sectorCount})
        .Field("type", uint64_t{record->type})
        .EndObject();
  }
  WriteRecords(json, nullptr);
  return ret;
}

KVRET Move(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  std::vector<uint32_t> n;
  if (args.size() < 3 || args.size() > 4) {
    error = "usage: move DISK START NEWSTART [OPTIONS]";
    return KV_OK;
  }
  if (!ParseAll(args, n, error)) return KV_OK;
  KVPARTITION* record = FindRecord(n[0], n[1], false);
  if (record == nullptr) {
    json.Field("error", "no partition starts there");
    return ERR_BAD_ARGUMENT;
  }
  const uint32_t options = n.size() > 3 ? n[3] : 0;
  return RunOperation(json, record, [&] { return enMove(record, n[2], options); });
}

KVRET Copy(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  std::vector<uint32_t> n;
  if (args.size() < 4 || args.size() > 6) {
    error = "usage: copy DISK START FREEDISK FREESTART [OFFSET [OPTIONS]]";
    return KV_OK;
  }
  if (!ParseAll(args, n, error)) return KV_OK;
  KVPARTITION* source = FindRecord(n[0], n[1], false);
  KVPARTITION* freeSpace = FindRecord(n[2], n[3], true);
  if (source == nullptr || freeSpace == nullptr) {
    json.Field("error", source == nullptr ? "no partition starts there"
                                          : "no free space starts there");
    return ERR_BAD_ARGUMENT;
  }
  const uint32_t offset = n.size() > 4 ? n[4] : 0;
  const uint32_t options = n.size() > 5 ? n[5] : 0;
  return RunOperation(json, nullptr, [&] {
    return enCopyPartition(source, freeSpace, offset, options, NO_LETTER);
  });
}

KVCTL_COMMAND("move", "move DISK START NEWSTART [OPTIONS]", Move);
KVCTL_COMMAND("copy", "copy DISK START FREEDISK FREESTART [OFFSET [OPTIONS]]", Copy);

}  // namespace
