// kvctl model: the user interface's disk model of the machine, drive by drive, with each
// partition's and free space's figures, texts and allowed operations.
#include "tests/tools/kvctl.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vengine.h"

namespace {

using namespace model;

// Adds the file system's fields to the JSON object the caller has open, so it neither begins nor
// ends that object itself. The FAT figures go into a nested "fat" object.
void PrintFileSystem(JsonWriter& json, const VFileSystem& fs) {
  json.Field("fsType", uint64_t{fs.GetType()})
      .Field("letter", std::string(1, fs.GetDriveLetter()))
      .Field("label", AnsiText(fs.GetLabelText()))
      .Field("usedSectors", uint64_t{fs.GetUsedSectors()})
      .Field("freeSectors", uint64_t{fs.GetFreeSectors()})
      .Field("serial", uint64_t{fs.GetSerialNumber()})
      .Field("checkFailed", fs.IsCheckFailed() != 0)
      .Field("capabilities", uint64_t{fs.GetCapabilities()});
  // The cast gives null for a file system that is not a VFatFileSystem; its record then has no
  // "fat" key at all, rather than one filled with zeros.
  const auto* fat = dynamic_cast<const VFatFileSystem*>(&fs);
  if (fat == nullptr) return;
  json.Key("fat")
      .BeginObject()
      .Field("kind", uint64_t{fat->GetFatKind()})
      .Field("sectorsPerCluster", uint64_t(fat->GetSectorsPerCluster()))
      .Field("clusterBytes", uint64_t{fat->GetClusterBytes()})
      .Field("rootEntries", uint64_t{fat->GetRootEntries()})
      .Field("rootEntriesInUse", uint64_t{fat->GetRootEntriesInUse()})
      .Field("reservedSectors", uint64_t{fat->GetReservedSectors()})
      .Field("fatCount", uint64_t{fat->GetFatCount()})
      .Field("firstDataSector", uint64_t(fat->GetFirstDataSector()))
      .Field("dataStart", uint64_t{fat->GetDataStart()})
      .EndObject();
}

// Writes one complete object for a partition or a stretch of free space. Both take the same path,
// so p must have a file system object even when it is free, because GetFileSystem() is
// dereferenced without a test. The gui supplies only display texts; the figures come from the
// partition. The cast to uint16_t keeps a negative slot short: -1 is written as 65535, not as a
// 64-bit value.
void PrintPartition(JsonWriter& json, QJ_GUI& gui, const VPartition& p) {
  json.BeginObject()
      .Field("start", uint64_t{p.GetStart()})
      .Field("size", uint64_t{p.GetSize()})
      .Field("free", p.IsFree())
      .Field("kind", uint64_t(p.GetKind()))
      .Field("slot", uint64_t(uint16_t(p.GetSlot())))
      .Field("type", uint64_t{p.Entry().GetType()})
      .Field("active", p.IsActive())
      .Field("hidden", p.IsHidden())
      .Field("onDisk", p.IsModelOnly() == 0)
      .Field("class", uint64_t(p.GetFsClass()))
      .Field("typeName", AnsiText(p.GetTypeName()))
      .Field("typeText", AnsiText(gui.GetTypeText(p, 1)))
      .Field("caption", AnsiText(gui.GetCaption(p)))
      .Field("mb", gui.FormatMB(QJ_GUI::SectorsToMB(p.GetSize()), 0))
      .Field("colour", uint64_t{QJ_GUI::GetPartitionColor(p.GetFsClass(), p.GetFileSystem()->GetType())})
      .Field("allowed", uint64_t{p.GetAllowed()})
      .Field("lowestStart", uint64_t{p.GetLowestStart(0)})
      .Field("highestEnd", uint64_t{p.GetHighestEnd(0)});
  // Must come before EndObject, as these fields belong to the partition's own object.
  PrintFileSystem(json, *p.GetFileSystem());
  json.EndObject();
}

// Scans the disks into a local model, then prints it drive by drive, with the partitions nested in
// each drive. An argument is refused through error, with KV_OK returned, before anything is
// scanned or written.
KVRET Model(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (!args.empty()) {
    error = "model takes no arguments";
    return KV_OK;
  }
  VEngine engine;  // the driver started the engine already
  QJ_GUI gui;
  // The code is kept, not acted on: after a failed scan the drives the model does hold are still
  // printed, and the command returns the failure at the end.
  KVRET ret = engine.ScanDisks(1);
  json.BeginArray("drives");
  for (size_t d = 0; d < engine.GetDriveCount(); ++d) {
    const VDrive& drive = *engine.GetDrive(d);
    json.BeginObject()
        .Field("index", uint64_t{drive.GetIndex()})
        .Field("totalSectors", uint64_t{drive.GetTotalSectors()})
        .Field("usableEnd", uint64_t{drive.GetUsableEnd()})
        .Field("below1024", uint64_t{drive.GetBelow1024()})
        .Field("readOnly", drive.IsReadOnly() != 0)
        .BeginArray("partitions");
    for (size_t i = 0; i < drive.GetPartitionCount(); ++i) PrintPartition(json, gui, *drive.GetPartition(i));
    // Closes the partitions array first and then the drive object, the reverse of the order in
    // which they were opened.
    json.EndArray().EndObject();
  }
  json.EndArray();
  return ret;
}

KVCTL_COMMAND("model", "model", Model);

}  // namespace
