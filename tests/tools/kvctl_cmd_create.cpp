// kvctl enCreate / enFormat / enResize / enGetResizeLimits: the engine's create, format and
// resize operations with their arguments.  Each prints the engine's result, whether a restart
// is needed, and the disk's records as they stand afterwards.
//
//   enCreate DISK FREESTART CLASS COUNT [FIRST [OPTIONS [LABEL [LETTER]]]]
//                                  (also: mkpart) in the free region that starts at FREESTART;
//                                  FIRST defaults to FREESTART; "created" names the new record
//   enFormat DISK START CLASS [OPTIONS [LABEL]]       (also: format)
//   enResize DISK START SIZE [NEWSTART [OPTIONS]]     the limits of enGetResizeLimits, set to
//                                  SIZE (clamped and put on the cylinder grid) and NEWSTART;
//                                  "errors" the engine showed ({"code", "params"})
//   enGetResizeLimits DISK START [OPTIONS]            "limits": the range and the present values
//
// CLASS is the engine's file-system class (1 FAT, 13 FAT32, 16 unformatted, 5 extended, ...);
// OPTIONS bit 0 tests for bad sectors.  A LABEL of "-" is none; LETTER defaults to '*'.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/kvcreate.h"
#include "engine/kvlib2.h"
#include "engine/kvlimits.h"
#include "engine/kvtable.h"
#include "tests/tools/kvctl.h"
#include "tests/tools/kvctl_records.h"

namespace {

constexpr const char kNoLabel[] = "-";

struct Parsed {
  std::vector<uint32_t> numbers;
  std::string label;
  bool hasLabel = false;
  char letter = NO_LETTER;
};

// `numeric` arguments are numbers (`optional` of them may be left out); the argument at
// `labelAt` (when present) is the label and the one after it the letter.
bool Parse(const std::vector<std::string>& args, size_t numeric, size_t optional, size_t labelAt,
           bool letter, const char* usage, Parsed& out, std::string& error) {
  const size_t most = labelAt != SIZE_MAX ? labelAt + 1 + (letter ? 1 : 0) : numeric;
  if (args.size() < numeric - optional || args.size() > most) {
    error = std::string("usage: ") + usage;
    return false;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == labelAt) {
      out.hasLabel = args[i] != kNoLabel;
      if (out.hasLabel) out.label = AnsiFromUtf8(args[i]);   // the engine's code page
      continue;
    }
    if (labelAt != SIZE_MAX && i == labelAt + 1) {
      if (args[i].size() != 1) {
        error = "LETTER is one character";
        return false;
      }
      out.letter = args[i][0];
      continue;
    }
    uint32_t v = 0;
    if (!ParseKvctlNumber(args[i], v)) {
      error = "'" + args[i] + "' is not a number";
      return false;
    }
    out.numbers.push_back(v);
  }
  return true;
}

bool FitsByte(uint32_t value, const char* what, std::string& error) {
  if (value <= UINT8_MAX) return true;
  error = std::string(what) + " must be 0-255";
  return false;
}

using Starts = std::set<std::pair<uint32_t, uint8_t>>;

Starts PartitionStarts(const KVDISK* disk) {
  Starts starts;
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (p->fsClass != FS_FREE && p->fsClass != FS_EPBR) starts.insert({p->firstSector, p->fsClass});
  return starts;
}

KVRET Create(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  const char* usage = "enCreate DISK FREESTART CLASS COUNT [FIRST [OPTIONS [LABEL [LETTER]]]]";
  Parsed a;
  if (!Parse(args, 6, 2, 6, true, usage, a, error) || !FitsByte(a.numbers[2], "CLASS", error))
    return KV_OK;
  KVDISK* disk = GetDiskByIndex(static_cast<int>(a.numbers[0]));
  KVPARTITION* freeSpace = FindRecordAt(json, disk, a.numbers[1], true);
  if (freeSpace == nullptr) return FinishWithRecords(json, disk, ERR_BAD_ARGUMENT);
  const uint32_t first = a.numbers.size() > 4 ? a.numbers[4] : a.numbers[1];
  const uint32_t options = a.numbers.size() > 5 ? a.numbers[5] : 0;
  const Starts before = PartitionStarts(disk);
  KVRET ret = enCreate(freeSpace, static_cast<uint8_t>(a.numbers[2]),
                       a.hasLabel ? a.label.c_str() : nullptr, a.numbers[3], first, options,
                       a.letter);
  for (const KVPARTITION* p = disk->firstPartition; ret == KV_OK && p != nullptr; p = p->next) {
    if (p->fsClass == FS_FREE || p->fsClass == FS_EPBR) continue;
    if (before.count({p->firstSector, p->fsClass}) != 0) continue;
    json.Key("created")
        .BeginObject()
        .Field("start", uint64_t{p->firstSector})
        .Field("count", uint64_t{p->sectorCount})
        .Field("type", uint64_t{p->type})
        .Field("class", uint64_t{p->fsClass})
        .EndObject();
    break;
  }
  return FinishWithRecords(json, disk, ret);
}

KVRET Format(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Parsed a;
  if (!Parse(args, 4, 1, 4, false, "enFormat DISK START CLASS [OPTIONS [LABEL]]", a, error) ||
      !FitsByte(a.numbers[2], "CLASS", error))
    return KV_OK;
  KVDISK* disk = GetDiskByIndex(static_cast<int>(a.numbers[0]));
  KVPARTITION* record = FindRecordAt(json, disk, a.numbers[1], false);
  if (record == nullptr) return FinishWithRecords(json, disk, ERR_BAD_ARGUMENT);
  const uint32_t options = a.numbers.size() > 3 ? a.numbers[3] : 0;
  KVRET ret = enFormat(record, static_cast<uint8_t>(a.numbers[2]),
                       a.hasLabel ? a.label.c_str() : nullptr, options);
  return FinishWithRecords(json, disk, ret);
}

KVRET GetLimits(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Parsed a;
  if (!Parse(args, 3, 1, SIZE_MAX, false, "enGetResizeLimits DISK START [OPTIONS]", a, error))
    return KV_OK;
  KVDISK* disk = GetDiskByIndex(static_cast<int>(a.numbers[0]));
  KVPARTITION* record = FindRecordAt(json, disk, a.numbers[1], false);
  if (record == nullptr) return FinishWithRecords(json, disk, ERR_BAD_ARGUMENT);
  PARTITION_LIMITS* raw = nullptr;
  KVRET ret = enGetResizeLimits(record, &raw, a.numbers.size() > 2 ? a.numbers[2] : 0);
  std::unique_ptr<PARTITION_LIMITS> limits(raw);
  if (limits != nullptr) WriteLimits(json, *limits);
  return FinishWithRecords(json, disk, ret);
}

KVRET Resize(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Parsed a;
  if (!Parse(args, 5, 2, SIZE_MAX, false, "enResize DISK START SIZE [NEWSTART [OPTIONS]]", a,
             error))
    return KV_OK;
  KVDISK* disk = GetDiskByIndex(static_cast<int>(a.numbers[0]));
  KVPARTITION* record = FindRecordAt(json, disk, a.numbers[1], false);
  if (record == nullptr) return FinishWithRecords(json, disk, ERR_BAD_ARGUMENT);
  PARTITION_LIMITS* raw = nullptr;
  KVRET ret = enGetResizeLimits(record, &raw, 0);
  std::unique_ptr<PARTITION_LIMITS> limits(raw);
  if (ret == KV_OK) {
    limits->SetSize(a.numbers[2]);
    if (a.numbers.size() > 3) {
      limits->FreeMode();
      limits->SetNewStartSize(a.numbers[3], limits->NewSize());
    }
    WriteLimits(json, *limits);
    ErrorRecordingBridge bridge;
    {
      ScopedUiBridge install(&bridge);
      ret = enResize(record, limits.get(), a.numbers.size() > 4 ? a.numbers[4] : 0);
    }
    bridge.WriteErrors(json);
  }
  return FinishWithRecords(json, disk, ret);
}

}  // namespace

KVCTL_COMMAND("enCreate", "enCreate DISK FREESTART CLASS COUNT [FIRST [OPTIONS [LABEL [LETTER]]]]",
              Create);
KVCTL_COMMAND("mkpart", "mkpart DISK FREESTART CLASS COUNT [FIRST [OPTIONS [LABEL [LETTER]]]]",
              Create);
KVCTL_COMMAND("enFormat", "enFormat DISK START CLASS [OPTIONS [LABEL]]", Format);
KVCTL_COMMAND("format", "format DISK START CLASS [OPTIONS [LABEL]]", Format);
KVCTL_COMMAND("enResize", "enResize DISK START SIZE [NEWSTART [OPTIONS]]", Resize);
KVCTL_COMMAND("enGetResizeLimits", "enGetResizeLimits DISK START [OPTIONS]", GetLimits);
