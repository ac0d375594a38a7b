// Fuzz target of the Linux swap volume's reading of page 0.  The input is the first page of a
// swap partition, of any page size up to 64 KiB (zeros after it): the engine starts on a small disk holding the partition,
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
#include "engine/ext2/ext2_services.h"
#include "engine/kvapi.h"
#include "engine/state_map.h"
#include "fuzz_disk.h"
#include "fuzz_target.h"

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

void Volume(const uint8_t* data, size_t size) {
  const kvfuzz::PartitionDisk d{kHeads, kSpt, kCylinders, tableimage::kSwap, kPartitionStart,
                                kPartitionSectors};
  kvfuzz::OnPartition(d, data, size, LSWAP_MAX_PAGE_BYTES, "lswap_fuzz: reading a swap volume wrote to the disk",
                      [](KVPARTITION* p) {
                        PARTITION_INFO info{};
                        if (lswapCheckFs(p, &info) == KV_OK) {
                          if (info.swap.badSectors > p->sectorCount)
                            Fail("more bad sectors than the partition");
                          if (info.swap.freeSectors > p->sectorCount)
                            Fail("more free sectors than the partition");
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
                      });
}

void WriteSeeds(const std::string& folder) {
  std::vector<uint8_t> v0(LSWAP_PAGE_BYTES, 0xFF);
  v0[0] = 0xFE;
  std::memcpy(v0.data() + LSWAP_SIGNATURE_OFFSET, LSWAP_SIGNATURE_V0, LSWAP_SIGNATURE_SIZE);
  kvfuzz::WriteSeed(folder, "v0", v0);
  std::vector<uint8_t> v1(LSWAP_PAGE_BYTES, 0);
  v1[LSWAP_V1_HEADER_OFFSET] = 1;        // version
  v1[LSWAP_V1_HEADER_OFFSET + 4] = 100;  // last page
  std::memcpy(v1.data() + LSWAP_SIGNATURE_OFFSET, LSWAP_SIGNATURE_V1, LSWAP_SIGNATURE_SIZE);
  kvfuzz::WriteSeed(folder, "v1", v1);
  // A 64 KiB first page, its header big-endian.
  std::vector<uint8_t> large(LSWAP_MAX_PAGE_BYTES, 0);
  large[LSWAP_V1_HEADER_OFFSET + 3] = 1;   // version
  large[LSWAP_V1_HEADER_OFFSET + 7] = 12;  // last page
  std::memcpy(large.data() + LSWAP_MAX_PAGE_BYTES - LSWAP_SIGNATURE_SIZE, LSWAP_SIGNATURE_V1,
              LSWAP_SIGNATURE_SIZE);
  kvfuzz::WriteSeed(folder, "v1-64k", large);
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  Volume(data, size);
  return 0;
}
