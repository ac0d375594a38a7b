// Fuzz target of the HPFS engine's reading of a volume: boot sector, super and spare blocks,
// bitmap list, band bitmaps, directory-band bitmap and bad-block chain.  The input is the
// first sectors of an HPFS partition (zeros after them): the engine starts on a small disk
// holding the partition, loads the volume state, counts its free sectors, and opens the
// volume object with its used map and bad-sector list.  Nothing may be written to the disk and
// the used map stays inside the partition.
// Whatever the bytes: no crash, no hang, no leak, no write.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/badsect.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/hpfs/hpfs_volume.h"
#include "engine/mbr_ondisk.h"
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
constexpr uint32_t kInputSectors = 64;
constexpr uint8_t kTypeIfs = 0x07;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "hpfs_volume_fuzz: %s\n", what);
  std::abort();
}

void Volume(const uint8_t* data, size_t size) {
  const kvfuzz::PartitionDisk d{kHeads, kSpt, kCylinders, kTypeIfs, kPartitionStart,
                                kPartitionSectors};
  kvfuzz::OnPartition(
      d, data, size, kInputSectors * HPFS_SECTOR_BYTES,
      "hpfs_volume_fuzz: reading an HPFS volume wrote to the disk", [](KVPARTITION* p) {
        if (hpfsLoadVolume(p) == KV_OK) {
          if (hpfsCountFreeSectors(0, p->sectorCount) > p->sectorCount)
            Fail("more free sectors than the partition");
          HpfsEstimateFileCount();
        }
        hpfsReleaseVolume();
        HPFS_VOLUME* volume = new HPFS_VOLUME(p);
        if (volume->Open() == KV_OK) {
          STATE_MAP* map = nullptr;
          uint32_t unit = 0;
          uint32_t units = 0;
          if (volume->GetUsedMap(&map, &unit, &units, 0, nullptr) == KV_OK &&
              uint64_t{unit} * units > p->sectorCount)
            Fail("a used map past the partition");
          BAD_SECT_LIST bad;
          volume->GetBadSectors(&bad);
          char label[VOLUME_LABEL_BUFFER];
          volume->GetVolumeLabel(label);
          if (std::strlen(label) >= VOLUME_LABEL_BUFFER) Fail("a label past its buffer");
        }
        delete volume;
      });
}

void WriteSeeds(const std::string& folder) {
  // A small sound volume: bitmap list at 20, band bitmap at 24, directory band bitmap at 28,
  // bad-block list at 32.
  const uint32_t sectors = kPartitionSectors & ~3u;
  std::vector<uint8_t> v(kInputSectors * HPFS_SECTOR_BYTES, 0);
  uint8_t* boot = v.data();
  boot[38] = HPFS_BOOT_SIGNATURE;
  std::memcpy(boot + 54, HPFS_BOOT_FS_NAME, 8);
  PutLe32(boot + 32, kPartitionSectors);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  uint8_t* super = v.data() + HPFS_SUPER_SECTOR * HPFS_SECTOR_BYTES;
  PutLe32(super, HPFS_SUPER_MAGIC1);
  PutLe32(super + 4, HPFS_SUPER_MAGIC2);
  super[8] = HPFS_VERSION;
  super[9] = HPFS_FUNC_VERSION_SMALL;
  PutLe32(super + 16, sectors);
  PutLe32(super + 24, 20);
  PutLe32(super + 32, 32);
  PutLe32(super + 60, 28);
  uint8_t* spare = v.data() + HPFS_SPARE_SECTOR * HPFS_SECTOR_BYTES;
  PutLe32(spare, HPFS_SPARE_MAGIC1);
  PutLe32(spare + 4, HPFS_SPARE_MAGIC2);
  PutLe32(v.data() + 20 * HPFS_SECTOR_BYTES, 24);
  std::memset(v.data() + 24 * HPFS_SECTOR_BYTES + 5, 0xFF, sectors / 8 - 5);
  kvfuzz::WriteSeed(folder, "small", v);
  // The same with two bad sectors listed.
  PutLe32(super + 20, 2);
  PutLe32(v.data() + 32 * HPFS_SECTOR_BYTES + 4, 100);
  PutLe32(v.data() + 32 * HPFS_SECTOR_BYTES + 8, 101);
  kvfuzz::WriteSeed(folder, "bad", v);
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  Volume(data, size);
  return 0;
}
