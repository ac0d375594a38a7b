// Fuzz target of the HPFS check over small populated volumes: the input is a list of sectors
// of the partition, each a u16 sector number (modulo the partition's size) and its 512 bytes;
// the sectors not listed are zero.  The seeds are volumes the engine formatted and the Python
// writer populated (directories, files cut in runs, allocation sectors, EAs), so mutations
// land in dirblocks, fnodes, allocation sectors and EA lists.  The check runs as the core calls
// it and once more with its listing lines.
// Whatever the bytes: no crash, no hang, no leak, no write, no read outside the partition.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_check.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "tests/engine/table_image.h"
#include "fuzz_target.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"

namespace {

constexpr uint32_t kHeads = 16;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kCylinder = kHeads * kSpt;
constexpr uint32_t kCylinders = 3;
constexpr uint32_t kPartitionStart = kSpt;
constexpr uint32_t kPartitionSectors = (kCylinders - 1) * kCylinder - kSpt;
constexpr uint8_t kHpfsType = 0x07;
constexpr size_t kRecordBytes = 2 + platform::kSectorSize;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "hpfs_check_fuzz: %s\n", what);
  std::abort();
}

std::unique_ptr<platform::Disk> DiskOf(const std::vector<uint8_t>& partition) {
  tableimage::TableImage image(uint64_t{kCylinders} * kCylinder, kHeads, kSpt);
  image.Primary(0, kHpfsType, kPartitionStart, kPartitionSectors);
  std::vector<uint8_t> bytes = image.Flat(uint64_t{kCylinders} * kCylinder);
  std::memcpy(bytes.data() + size_t{kPartitionStart} * platform::kSectorSize, partition.data(),
              partition.size());
  return std::make_unique<platform::Disk>(platform::MakeMemoryDisk(std::move(bytes)),
                                          platform::DiskGeometry{0, kHeads, kSpt});
}

// The partition's bytes the input lists.
std::vector<uint8_t> Decode(const uint8_t* data, size_t size) {
  std::vector<uint8_t> partition(size_t{kPartitionSectors} * platform::kSectorSize, 0);
  for (size_t at = 0; at + kRecordBytes <= size; at += kRecordBytes) {
    const uint32_t sector = (data[at] | data[at + 1] << 8) % kPartitionSectors;
    std::memcpy(&partition[size_t{sector} * platform::kSectorSize], data + at + 2,
                platform::kSectorSize);
  }
  return partition;
}

// The engine on a disk holding `partition`; `visit` runs on the HPFS partition's record.
template <typename Visit>
void OnDisk(const std::vector<uint8_t>& partition, Visit visit) {
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(DiskOf(partition));
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  uint32_t status = 0;
  if (enStartEngine(ARGS_SPLIT_REQUESTED, "fuzz", 0, nullptr, &status) == KV_OK) {
    KVDISK* disk = GetDiskByIndex(0);
    KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr;
    while (p != nullptr && p->firstSector != kPartitionStart) p = p->next;
    platform::DiskDriver::Instance().Unit(0)->ClearLogs();
    if (p != nullptr && p->volume == nullptr) visit(disk, p);
  }
  enStopEngine();
  platform::DiskDriver::Instance().Clear();
}

void Check(const uint8_t* data, size_t size) {
  OnDisk(Decode(data, size), [](KVDISK*, KVPARTITION* p) {
    FS_CHECK_INFO info{};
    hpfsCheckFs(p, &info);
    hpfsCheckRun(p, HPFS_CHECK_LIST_DIRS | HPFS_CHECK_LIST_ENTRIES);
    hpfsReleaseVolume();
    platform::Disk* unit = platform::DiskDriver::Instance().Unit(0);
    if (!unit->WriteLog().empty()) Fail("the check wrote to the disk");
    for (const platform::DiskRequest& r : unit->RequestLog())
      if (r.lba < kPartitionStart || r.lba + r.count > uint64_t{kPartitionStart} + kPartitionSectors)
        Fail("the check read outside the partition");
  });
}

// ---- Seeds ---------------------------------------------------------------------------------

void WriteSeeds(const std::string& folder) {
  std::vector<uint8_t> formatted(size_t{kPartitionSectors} * platform::kSectorSize);
  bool made = false;
  OnDisk(std::vector<uint8_t>(formatted.size(), 0), [&](KVDISK* disk, KVPARTITION* p) {
    made = enFormat(p, FS_HPFS, "seed", 0) == KV_OK &&
           kvPhysRead(disk, kPartitionStart, formatted.data(), kPartitionSectors) == KV_OK;
  });
  if (!made) return;
  const char* fills[] = {
      "--fanout 2 --files 3 --size 100 --fragment 3",
      "--fanout 1,1 --files 2 --size 600 --fragment 2",
  };
  int n = 0;
  for (const char* fill : fills) {
    const std::string image = folder + "/volume.tmp";
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(formatted.data()),
               static_cast<std::streamsize>(formatted.size()));
    const std::string tool = "python3 " KV_SOURCE_DIR "/tests/tools/hpfs_corrupt.py ";
    const std::string command = tool + "populate '" + image + "' " + fill + " >/dev/null && " +
                                tool + "add-eas '" + image + "' --count 3 >/dev/null";
    if (std::system(command.c_str()) != 0) continue;
    std::ifstream in(image, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::remove(image.c_str());
    // Only the sectors that hold something.
    std::vector<uint8_t> seed;
    for (uint32_t s = 0; s < kPartitionSectors; ++s) {
      const uint8_t* sector = &bytes[size_t{s} * platform::kSectorSize];
      bool zero = true;
      for (size_t i = 0; i < platform::kSectorSize && zero; ++i) zero = sector[i] == 0;
      if (zero) continue;
      seed.push_back(static_cast<uint8_t>(s));
      seed.push_back(static_cast<uint8_t>(s >> 8));
      seed.insert(seed.end(), sector, sector + platform::kSectorSize);
    }
    kvfuzz::WriteSeed(folder, "populated" + std::to_string(n++), seed);
  }
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  Check(data, size);
  return 0;
}
