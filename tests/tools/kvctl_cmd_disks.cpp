// kvctl disks: one object per BIOS disk.  "writable" says whether the driver lets the disk be
// written; when it does not, "readOnlyReason" says why (a machine's read_only disk has none).
#include "engine/kvlib2.h"
#include "platform/disk_driver.h"
#include "tests/tools/kvctl.h"

namespace {

// Walks the engine's linked list of disks and writes one JSON object for each, joining the
// engine's geometry and flags with the write state of the driver's device of the same index. An
// argument is reported through error while the return value stays KV_OK.
KVRET Disks(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (!args.empty()) {
    error = "disks takes no arguments";
    return KV_OK;
  }
  json.BeginArray("disks");
  // Starts at null, so the loop writes an empty array if the call sets no disk.
  KVDISK* disk = nullptr;
  kvGetFirstDisk(&disk);
  for (; disk != nullptr; disk = disk->next) {
    json.BeginObject()
        .Field("unit", uint64_t{disk->index} | KV_FIRST_BIOS_UNIT)
        .Field("index", uint64_t{disk->index})
        .Field("cylinders", uint64_t{disk->cylinders})
        .Field("heads", uint64_t{disk->heads})
        .Field("sectorsPerTrack", uint64_t{disk->sectorsPerTrack})
        .Field("totalSectors", uint64_t{disk->totalSectors})
        .Field("usableSectors", uint64_t{disk->usableSectors})
        .Field("sectorsBelow1024", uint64_t{disk->sectorsBelow1024})
        .Field("extendedBios", (disk->flags & DISK_EXTENDED_BIOS) != 0)
        .Field("tooLarge", (disk->flags & DISK_TOO_LARGE) != 0)
        .Field("signature", uint64_t{disk->signature});
    // The pointer may be null: such a disk is still listed, as not writable and without a reason.
    platform::Disk* device = platform::DiskDriver::Instance().Unit(disk->index);
    // The null test must come first, since the later terms dereference device. The disk's readOnly
    // fault makes this false even when the backend itself is writable.
    const bool writable =
        device != nullptr && device->Backend().Writable() && !device->Faults().readOnly;
    json.Field("writable", writable);
    if (device != nullptr && !device->Backend().ReadOnlyReason().empty())
      json.Field("readOnlyReason", device->Backend().ReadOnlyReason());
    json.EndObject();
  }
  json.EndArray();
  return KV_OK;
}

KVCTL_COMMAND("disks", "disks", Disks);

}  // namespace
