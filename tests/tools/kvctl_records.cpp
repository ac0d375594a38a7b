#include "tools/kvctl_records.h"

#include <cstring>
#include <string>

#include "engine/kvlib2.h"

namespace {

const char* KindOf(const KVPARTITION* p) {
  switch (p->fsClass) {
    case FS_BAD_TABLE: return "bad";
    case FS_FREE: return "free";
    case FS_EPBR: return "epbr";
    case FS_EXTENDED: return "extended";
    default: return (p->flags & PART_LOGICAL) ? "logical" : "primary";
  }
}

void WriteDisk(JsonWriter& json, const KVDISK* disk) {
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    const uint64_t start = p->firstSector;
    const uint64_t end = p->sectorCount != 0 ? start + p->sectorCount - 1 : start;
    json.BeginObject()
        .Field("disk", uint64_t{disk->index})
        .Field("start", start)
        .Field("count", uint64_t{p->sectorCount})
        .Field("end", end)
        .Field("type", uint64_t{p->type})
        .Field("class", uint64_t{p->fsClass})
        .Field("kind", KindOf(p))
        .Field("letter", std::string(1, p->letter))
        .Field("label", std::string(p->label, strnlen(p->label, KV_LABEL_SIZE)))
        .Field("flags", uint64_t{p->flags})
        .Field("tableSector", uint64_t{p->tableSector})
        .Field("entryIndex", uint64_t{p->entryIndex})
        .Field("serial", uint64_t{p->serial})
        .Field("room", uint64_t{p->room})
        .EndObject();
  }
}

}  // namespace

void WriteRecords(JsonWriter& json, const KVDISK* disk) {
  json.BeginArray("partitions");
  if (disk != nullptr) {
    WriteDisk(json, disk);
  } else {
    KVDISK* each = nullptr;
    kvGetFirstDisk(&each);
    for (; each != nullptr; each = each->next) WriteDisk(json, each);
  }
  json.EndArray();
}
