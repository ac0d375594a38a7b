// kvctl create / delete / setsize / settype / movelogical: the table editor's functions
// called directly, for tests (the engine API comes later).  Each prints the engine's result
// and then the disk's records as they stand after the change.
//
//   create DISK TYPE START COUNT [SLOT]   kvCreatePartition; "created" gives the new record
//   delete DISK START                     kvDeletePartition, free space dropped and recomputed
//   setsize DISK START COUNT              kvSetPartitionSize
//   settype DISK START TYPE               kvSetPartitionType, then the class from the new type
//   movelogical DISK START NEWSTART       kvMoveLogical: the entries only, no data is copied;
//                                         the first EPBR is repaired as a move does it
//
// START names the record that begins there (not free space; the extended partition before
// its first EPBR).
#include "engine/kvlib2.h"
#include "engine/kvtable.h"
#include "tests/tools/kvctl.h"
#include "tests/tools/kvctl_records.h"

namespace {

struct Target {
  KVDISK* disk = nullptr;
  KVPARTITION* record = nullptr;
};

bool ParseNumbers(const std::vector<std::string>& args, size_t required, size_t optional,
                  uint32_t* values, const char* usage, std::string& error) {
  if (args.size() < required || args.size() > required + optional) {
    error = std::string("usage: ") + usage;
    return false;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (!ParseKvctlNumber(args[i], values[i])) {
      error = "'" + args[i] + "' is not a number";
      return false;
    }
  }
  return true;
}

bool FitsByte(uint32_t value, const char* what, std::string& error) {
  if (value <= UINT8_MAX) return true;
  error = std::string(what) + " must be 0-255";
  return false;
}

// The disk, and the record that starts at `start` when asked for; a miss is reported in the
// JSON and gives 4.
KVRET FindTarget(JsonWriter& json, uint32_t diskIndex, const uint32_t* start, Target& t) {
  t.disk = GetDiskByIndex(static_cast<int>(diskIndex));
  if (t.disk == nullptr) {
    json.Field("error", "no such disk");
    return ERR_BAD_ARGUMENT;
  }
  if (start == nullptr) return KV_OK;
  for (KVPARTITION* p = t.disk->firstPartition; p != nullptr && t.record == nullptr; p = p->next)
    if (p->firstSector == *start && p->fsClass != FS_FREE) t.record = p;
  if (t.record != nullptr) return KV_OK;
  json.Field("error", "no partition starts there");
  return ERR_BAD_ARGUMENT;
}

KVRET Finish(JsonWriter& json, const KVDISK* disk, KVRET ret) {
  if (disk != nullptr) WriteRecords(json, disk);
  return ret;
}

KVRET Create(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  uint32_t v[5] = {0, 0, 0, 0, 0};
  if (!ParseNumbers(args, 4, 1, v, "create DISK TYPE START COUNT [SLOT]", error) ||
      !FitsByte(v[1], "TYPE", error) || !FitsByte(v[4], "SLOT", error))
    return KV_OK;
  Target t;
  KVRET ret = FindTarget(json, v[0], nullptr, t);
  if (ret != KV_OK) return ret;
  KVPARTITION* created = nullptr;
  ret = kvCreatePartition(t.disk, static_cast<uint8_t>(v[1]), v[2], v[3],
                          static_cast<uint8_t>(v[4]), &created);
  if (ret == KV_OK && created != nullptr) {
    json.Key("created")
        .BeginObject()
        .Field("start", uint64_t{created->firstSector})
        .Field("count", uint64_t{created->sectorCount})
        .Field("tableSector", uint64_t{created->tableSector})
        .Field("entryIndex", uint64_t{created->entryIndex})
        .EndObject();
  }
  return Finish(json, t.disk, ret);
}

KVRET Delete(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  uint32_t v[2] = {0, 0};
  if (!ParseNumbers(args, 2, 0, v, "delete DISK START", error)) return KV_OK;
  Target t;
  KVRET ret = FindTarget(json, v[0], &v[1], t);
  if (ret != KV_OK) return Finish(json, t.disk, ret);
  // As a delete operation does it: the free space around the partition is rebuilt.
  DropFreeRecords(t.disk);
  ret = kvDeletePartition(t.record);
  KVRET freeRet = ComputeFreeSpace(t.disk);
  return Finish(json, t.disk, ret != KV_OK ? ret : freeRet);
}

KVRET SetSize(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  uint32_t v[3] = {0, 0, 0};
  if (!ParseNumbers(args, 3, 0, v, "setsize DISK START COUNT", error)) return KV_OK;
  Target t;
  KVRET ret = FindTarget(json, v[0], &v[1], t);
  if (ret == KV_OK) ret = kvSetPartitionSize(t.record, v[2]);
  return Finish(json, t.disk, ret);
}

KVRET SetType(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  uint32_t v[3] = {0, 0, 0};
  if (!ParseNumbers(args, 3, 0, v, "settype DISK START TYPE", error) ||
      !FitsByte(v[2], "TYPE", error))
    return KV_OK;
  Target t;
  KVRET ret = FindTarget(json, v[0], &v[1], t);
  if (ret == KV_OK)
    ret = kvSetPartitionType(t.record, static_cast<uint8_t>(v[2]), t.record->fsClass);
  // The class follows from the new type and what the partition holds.
  if (ret == KV_OK && !(t.record->flags & PART_MARKER_TYPE)) ret = ClassifyPartition(t.record);
  return Finish(json, t.disk, ret);
}

KVRET MoveLogical(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  uint32_t v[3] = {0, 0, 0};
  if (!ParseNumbers(args, 3, 0, v, "movelogical DISK START NEWSTART", error)) return KV_OK;
  Target t;
  KVRET ret = FindTarget(json, v[0], &v[1], t);
  if (ret != KV_OK) return Finish(json, t.disk, ret);
  KVDISK* disk = t.disk;
  KVPARTITION* record = t.record;
  KVPARTITION* ext = disk->extended;
  const uint32_t spt = disk->sectorsPerTrack;
  if (ext == nullptr || !IsLogicalPartition(record) || v[2] < spt)
    return Finish(json, disk, ERR_BAD_ARGUMENT);
  DropFreeRecords(disk);
  record->saved.type = record->type;  // what the position save of a move keeps
  // A new EPBR at the extended start replaces the empty first EPBR there.
  if (v[2] - spt <= ext->firstSector) ret = DropTrailingEpbrLink(ext);
  if (ret == KV_OK) ret = kvMoveLogical(record, v[2], record->sectorCount);
  // With no logical partition before it, the moved partition's EPBR is no longer the first
  // one: a first EPBR that links to it goes back to the extended start.
  if (ret == KV_OK && LogicalAfterLink(ext->next) == record) {
    ret = DropTrailingEpbrLink(ext);
    if (ret == KV_OK && ext->firstSector < record->tableSector) {
      ret = kvWriteEpbrLink(ext, ext->firstSector);
      if (ret == KV_OK)
        ret = kvAddPartitionRecord(disk, 0, nullptr, 0, ext->firstSector, spt, 0x05,
                                   NO_TABLE_SECTOR, NO_ENTRY, nullptr);
    }
  }
  KVRET freeRet = ComputeFreeSpace(disk);
  return Finish(json, disk, ret != KV_OK ? ret : freeRet);
}

KVCTL_COMMAND("create", "create DISK TYPE START COUNT [SLOT]", Create);
KVCTL_COMMAND("delete", "delete DISK START", Delete);
KVCTL_COMMAND("setsize", "setsize DISK START COUNT", SetSize);
KVCTL_COMMAND("settype", "settype DISK START TYPE", SetType);
KVCTL_COMMAND("movelogical", "movelogical DISK START NEWSTART", MoveLogical);

}  // namespace
