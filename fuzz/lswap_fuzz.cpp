// Fuzz target of the Linux swap volume's reading of page 0.  The input is the first page of a
// swap partition (zeros after it): the engine starts on a small disk holding the partition,
// checks it, reads its figures and its used map.  Nothing may be written to the disk, and the
// figures stay inside the partition.
// Whatever the bytes: no crash, no hang, no leak, no write.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/ext2/lswap.h"
#include "engine/ext2/lswap_ondisk.h"
#include "engine/fs_services.h"
#include "engine/kvapi.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/state_map.h"
#include "engine/table_image.h"
#include "platform/debug_output.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "fuzz_seeds.h"

namespace {

constexpr uint32_t kHeads = 16;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kCylinder = kHeads * kSpt;
constexpr uint32_t kCylinders = 3;
constexpr uint32_t kPartitionStart = kSpt;
constexpr uint32_t kPartitionSectors = (kCylinders - 1) * kCylinder - kSpt;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "lswap_fuzz: %s\n", what);
  std::abort();
}

std::unique_ptr<platform::Disk> DiskOf(const uint8_t* data, size_t size) {
  tableimage::TableImage image(uint64_t{kCylinders} * kCylinder, kHeads, kSpt);
  image.Primary(0, tableimage::kSwap, kPartitionStart, kPartitionSectors);
  std::vector<uint8_t> bytes = image.Flat(uint64_t{kCylinders} * kCylinder);
  std::memcpy(bytes.data() + size_t{kPartitionStart} * platform::kSectorSize, data,
              std::min<size_t>(size, LSWAP_PAGE_BYTES));
  return std::make_unique<platform::Disk>(platform::MakeMemoryDisk(std::move(bytes)),
                                          platform::DiskGeometry{0, kHeads, kSpt});
}

void Volume(const uint8_t* data, size_t size) {
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(DiskOf(data, size));
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  uint32_t status = 0;
  if (enStartEngine(ARGS_SPLIT_REQUESTED, "fuzz", 0, nullptr, &status) == KV_OK) {
    KVDISK* disk = GetDiskByIndex(0);
    KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr;
    while (p != nullptr && p->firstSector != kPartitionStart) p = p->next;
    if (p != nullptr && p->volume == nullptr) {
      PARTITION_INFO info{};
      if (lswapCheckFs(p, &info) == KV_OK) {
        if (info.swap.badSectors > p->sectorCount) Fail("more bad sectors than the partition");
        if (info.swap.freeSectors > p->sectorCount) Fail("more free sectors than the partition");
      }
      GetLswapInfo(p, &info);
      LSWAP_VOLUME* volume = new LSWAP_VOLUME(p);
      if (volume->Open() == KV_OK) {
        STATE_MAP* map = nullptr;
        uint32_t unit = 0;
        uint32_t units = 0;
        if (volume->GetUsedMap(&map, &unit, &units, 0, nullptr) == KV_OK &&
            uint64_t{unit} * units > p->sectorCount)
          Fail("a used map past the partition");
      }
      delete volume;
    }
    if (!platform::DiskDriver::Instance().Unit(0)->WriteLog().empty())
      Fail("reading a swap volume wrote to the disk");
  }
  enStopEngine();
  platform::DiskDriver::Instance().Clear();
}

void WriteSeeds(const std::string& folder) {
  std::vector<uint8_t> v0(LSWAP_PAGE_BYTES, 0xFF);
  v0[0] = 0xFE;
  std::memcpy(v0.data() + LSWAP_SIGNATURE_OFFSET, LSWAP_SIGNATURE_V0, LSWAP_SIGNATURE_SIZE);
  kvfuzz::WriteSeed(folder, "v0", v0.data(), v0.size());
  std::vector<uint8_t> v1(LSWAP_PAGE_BYTES, 0);
  v1[LSWAP_V1_HEADER_OFFSET] = 1;        // version
  v1[LSWAP_V1_HEADER_OFFSET + 4] = 100;  // last page
  std::memcpy(v1.data() + LSWAP_SIGNATURE_OFFSET, LSWAP_SIGNATURE_V1, LSWAP_SIGNATURE_SIZE);
  kvfuzz::WriteSeed(folder, "v1", v1.data(), v1.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kvfuzz::WriteSeedsWhenAsked(WriteSeeds);
  platform::SetDebugOutputSink({});   // the log of every start would drown the fuzzer
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Volume(data, size);
  return 0;
}
