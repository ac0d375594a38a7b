// The disk of the volume fuzz targets: one memory disk with one primary partition whose first
// bytes are the input, the engine started on it, the partition's record handed to the target,
// and the check that reading wrote nothing.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "tests/engine/table_image.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"

namespace kvfuzz {

struct PartitionDisk {
  uint32_t heads;
  uint32_t sectorsPerTrack;
  uint32_t cylinders;
  uint8_t type;
  uint32_t start;
  uint32_t sectors;
};

// Runs `visit(record)` on the partition of a disk made after `d` with the input (at most
// `room` bytes of it) at the partition's start; aborts with `what` when anything was written.
template <typename Visit>
void OnPartition(const PartitionDisk& d, const uint8_t* data, size_t size, size_t room,
                 const char* what, Visit visit) {
  const uint64_t total = uint64_t{d.cylinders} * d.heads * d.sectorsPerTrack;
  tableimage::TableImage image(total, d.heads, d.sectorsPerTrack);
  image.Primary(0, d.type, d.start, d.sectors);
  std::vector<uint8_t> bytes = image.Flat(total);
  std::memcpy(bytes.data() + size_t{d.start} * platform::kSectorSize, data, std::min(size, room));
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(std::make_unique<platform::Disk>(
      platform::MakeMemoryDisk(std::move(bytes)),
      platform::DiskGeometry{0, d.heads, d.sectorsPerTrack}));
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  uint32_t status = 0;
  if (enStartEngine(ARGS_SPLIT_REQUESTED, "fuzz", 0, nullptr, &status) == KV_OK) {
    KVDISK* disk = GetDiskByIndex(0);
    KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr;
    while (p != nullptr && p->firstSector != d.start) p = p->next;
    if (p != nullptr && p->volume == nullptr) visit(p);
    if (!platform::DiskDriver::Instance().Unit(0)->WriteLog().empty()) {
      std::fprintf(stderr, "%s\n", what);
      std::abort();
    }
  }
  enStopEngine();
  platform::DiskDriver::Instance().Clear();
}

}  // namespace kvfuzz
