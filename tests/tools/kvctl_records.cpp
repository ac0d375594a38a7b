/*
 * Writes the engine's partition records, check figures, resize limits and shown errors as JSON.
 * The functions add their keys to whatever object the caller has open in the JsonWriter, and close
 * each array or object they open themselves. A command that changes one record finds it with
 * FindRecordAt, which walks the same linked partition list that WriteRecords prints, and ends with
 * FinishWithRecords to show the result. ErrorRecordingBridge gathers errors while the engine runs
 * and writes them only when WriteErrors is called.
 */
#include "tests/tools/kvctl_records.h"

#include <cstring>
#include <string>

#include "engine/kvapi.h"
#include "engine/kvlib2.h"
#include "engine/kvlimits.h"
#include "engine/kvmove_journal.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"

namespace {

// The class is looked at before the flags, so PART_LOGICAL matters only for classes without a case
// here: free space that carries the flag is still "free".
const char* KindOf(const KVPARTITION* p) {
  switch (p->fsClass) {
    case FS_BAD_TABLE: return "bad";
    case FS_FREE: return "free";
    case FS_EPBR: return "epbr";
    case FS_EXTENDED: return "extended";
    default: return (p->flags & PART_LOGICAL) ? "logical" : "primary";
  }
}

struct AvailabilityName {
  uint32_t bit;
  const char* name;
};

// The availability bits in bit order, as "available" lists them.
constexpr AvailabilityName kAvailabilityNames[] = {
    {AVAIL_LABEL, "label"},
    {AVAIL_COPY, "copy"},
    {AVAIL_HIDE, "hide"},
    {AVAIL_UNHIDE, "unhide"},
    {AVAIL_RETEST, "retest"},
    {AVAIL_ACTIVATE, "activate"},
    {AVAIL_CLUSTER_SIZE, "clusterSize"},
    {AVAIL_ROOT_SIZE, "rootSize"},
    {AVAIL_FORMAT, "format"},
    {AVAIL_DELETE, "delete"},
    {AVAIL_CREATE, "create"},
    {AVAIL_RESIZE, "resize"},
    {AVAIL_MOVE, "move"},
    {AVAIL_CHECK, "check"},
    {AVAIL_INFO, "info"},
};

// Bits of `flags` that the name table lacks are skipped, and a record with no availability bit
// gives an empty array, not a missing key.
void WriteAvailable(JsonWriter& json, uint32_t flags) {
  json.BeginArray("available");
  for (const AvailabilityName& a : kAvailabilityNames)
    if (flags & a.bit) json.Value(a.name);
  json.EndArray();
}

// Every error found in a bad disk's tables: the entry (or table) and why.
void WriteTableErrors(JsonWriter& json, const KVDISK* disk) {
  json.BeginArray("tableErrors");
  for (const TABLE_ERROR& e : kvTableErrors(disk))
    json.BeginObject().Field("code", uint64_t{e.code}).Field("entry", e.what).Field("reason", e.why).EndObject();
  json.EndArray();
}

// Writes bare objects with no key of their own, so an array must be open; WriteRecords opens it.
void WriteDisk(JsonWriter& json, const KVDISK* disk) {
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    // The sum for `end` is done in 64 bits, so a record at the top of the 32-bit sector range does
    // not wrap. Start 63 with 16002 sectors ends at 16064; with 0 sectors it ends at 63, where the
    // plain formula would give 62.
    const uint64_t start = p->firstSector;
    const uint64_t end = p->sectorCount != 0 ? start + p->sectorCount - 1 : start;
    // strnlen bounds the label by its field size, so a label that fills the field with no
    // terminating zero is not read past its end.
    json.BeginObject()
        .Field("disk", uint64_t{disk->index})
        .Field("start", start)
        .Field("count", uint64_t{p->sectorCount})
        .Field("end", end)
        .Field("type", uint64_t{p->type})
        .Field("class", uint64_t{p->fsClass})
        .Field("kind", KindOf(p))
        .Field("letter", std::string(1, p->letter))
        .Field("label", AnsiText(std::string(p->label, strnlen(p->label, KV_LABEL_SIZE))))
        .Field("flags", uint64_t{p->flags});
    WriteAvailable(json, p->flags);
    json.Field("tableSector", uint64_t{p->tableSector})
        .Field("entryIndex", uint64_t{p->entryIndex})
        .Field("serial", uint64_t{p->serial})
        .Field("room", uint64_t{p->room});
    // The errors are asked for by disk, not by record, so writing them for other records would
    // repeat the same list.
    if (p->fsClass == FS_BAD_TABLE) WriteTableErrors(json, disk);
    json.EndObject();
  }
}

}  // namespace

void WriteRecords(JsonWriter& json, const KVDISK* disk) {
  json.BeginArray("partitions");
  if (disk != nullptr) {
    WriteDisk(json, disk);
  } else {
    // `each` starts as null, so if no disk is set here the loop writes nothing and "partitions" is
    // an empty array.
    KVDISK* each = nullptr;
    kvGetFirstDisk(&each);
    for (; each != nullptr; each = each->next) WriteDisk(json, each);
  }
  json.EndArray();
}

void WriteResumeReports(JsonWriter& json) {
  if (kvMoveResumeReportCount() == 0) return;
  json.BeginArray("resumed");
  for (int32_t i = 0; i < kvMoveResumeReportCount(); ++i) {
    const MOVE_RESUME_REPORT* r = kvMoveResumeReport(i);
    json.BeginObject()
        .Field("disk", uint64_t{r->disk})
        .Field("start", uint64_t{r->first})
        .Field("count", uint64_t{r->count})
        .Field("result", uint64_t{r->result})
        .Field("text", std::string(r->text))
        .EndObject();
  }
  json.EndArray();
}

// `kind` chooses how `info` is read: as named FAT figures, or for any other kind as its raw words
// in array order. "kind" is written first in both cases, since the words mean nothing without it.
void WriteCheckAnswer(JsonWriter& json, const CHECK_ANSWER& a) {
  json.Key("answer").BeginObject().Field("kind", uint64_t{a.kind});
  if (a.kind == INFO_KIND_FAT) {
    const FS_CHECK_FAT& f = a.info.fat;
    json.Key("fat")
        .BeginObject()
        .Field("fileBytes", f.fileBytes.Get())
        .Field("directoryBytes", f.directoryBytes.Get())
        .Field("slackBytes", f.slackBytes.Get())
        .Field("usedBytes", f.usedBytes.Get())
        .Field("freeBytes", f.freeBytes.Get())
        .Field("badBytes", f.badBytes.Get())
        .Field("allBytes", f.allBytes.Get())
        .Field("usedClusters", uint64_t{f.usedClusters})
        .Field("freeClusters", uint64_t{f.freeClusters})
        .Field("badClusters", uint64_t{f.badClusters})
        .Field("clusters", uint64_t{f.clusters})
        .Field("files", uint64_t{f.files})
        .Field("hiddenFiles", uint64_t{f.hiddenFiles})
        .Field("directories", uint64_t{f.directories})
        .Field("hiddenDirectories", uint64_t{f.hiddenDirectories})
        .Field("eaFileBytes", uint64_t{f.eaFileBytes})
        .Field("filesWithEas", uint64_t{f.filesWithEas})
        .Field("directoriesWithEas", uint64_t{f.directoriesWithEas})
        .Field("longNameBytes", uint64_t{f.longNameBytes})
        .Field("longNameEntries", uint64_t{f.longNameEntries})
        .EndObject();
  } else {
    json.BeginArray("words");
    for (uint32_t w : a.info.words) json.Value(uint64_t{w});
    json.EndArray();
  }
  json.EndObject();
}

// The pointer returned is a node of the disk's own list, not a copy, so it must not be freed and
// is good only as long as that list stands. On a miss the caller gets null with "error" already
// written and should not write that key again.
KVPARTITION* FindRecordAt(JsonWriter& json, KVDISK* disk, uint32_t start, bool freeSpace) {
  if (disk == nullptr) {
    json.Field("error", "no such disk");
    return nullptr;
  }
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    if (p->firstSector != start || p->fsClass == FS_EPBR) continue;
    // Both sides are yes-or-no values, so a record of the wrong sort is passed over and the search
    // goes on: with `freeSpace` false, free space at `start` is no match.
    if ((p->fsClass == FS_FREE) == freeSpace) return p;
  }
  json.Field("error", freeSpace ? "no free space starts there" : "no partition starts there");
  return nullptr;
}

KVRET FinishWithRecords(JsonWriter& json, const KVDISK* disk, KVRET ret) {
  json.Field("restartNeeded", kvIsRestartNeeded());
  // The test matters because WriteRecords takes null to mean every disk; here null means no
  // records at all.
  if (disk != nullptr) WriteRecords(json, disk);
  return ret;
}

void WriteLimits(JsonWriter& json, const PARTITION_LIMITS& l) {
  json.Key("limits")
      .BeginObject()
      .Field("minSize", uint64_t{l.MinSize()})
      .Field("maxSize", uint64_t{l.MaxSize()})
      .Field("size", uint64_t{l.NewSize()})
      .Field("start", uint64_t{l.NewStart()})
      .Field("lowestStart", uint64_t{l.LowestStart()})
      .Field("highestStart", uint64_t{l.HighestStart()});
  // The cast gives null for limits that are not FAT limits, and the object then ends after the six
  // common fields.
  if (const FAT_LIMITS* f = dynamic_cast<const FAT_LIMITS*>(&l)) {
    json.Field("fatType", uint64_t{f->FatType()})
        .Field("clusterSize", uint64_t{f->ClusterSize()})
        .Field("rootEntries", uint64_t{f->RootEntries()})
        .Field("canBeFat16", f->CanBeFat16())
        .Field("canBeFat32", f->CanBeFat32());
  }
  json.EndObject();
}

// Stores the error with its own copy of the texts before passing the call on, so the base bridge
// still decides the answer the engine gets.
KVRET ErrorRecordingBridge::ShowError(KVRET code, uint32_t severity, uint32_t paramCount,
                                      uint32_t param1, uint32_t param2) {
  Reported e{code, {}, kvErrorTexts(ReportedError())};
  // A count of 0 keeps no parameter, 1 keeps the first, and 2 or more keeps both, so an unused
  // argument never shows up in "params".
  if (paramCount >= 1) e.params.push_back(param1);
  if (paramCount >= 2) e.params.push_back(param2);
  errors_.push_back(e);
  return UIBRIDGE::ShowError(code, severity, paramCount, param1, param2);
}

void WriteErrorTexts(JsonWriter& json, const std::vector<KVERROR_TEXT>& texts) {
  if (texts.empty()) return;
  json.BeginArray("texts");
  for (const KVERROR_TEXT& t : texts)
    json.BeginObject()
        .Field("value", uint64_t{t.value})
        .Field("text", AnsiText(t.text))
        .EndObject();
  json.EndArray();
}

// Writes the errors in the order they were shown and does not clear them, so a second call writes
// the same list again. "params" is present even when empty, while "texts" is left out.
void ErrorRecordingBridge::WriteErrors(JsonWriter& json) const {
  json.BeginArray("errors");
  for (const Reported& e : errors_) {
    json.BeginObject().Field("code", uint64_t{e.code});
    json.BeginArray("params");
    for (uint32_t p : e.params) json.Value(uint64_t{p});
    json.EndArray();
    WriteErrorTexts(json, e.texts);
    json.EndObject();
  }
  json.EndArray();
}
