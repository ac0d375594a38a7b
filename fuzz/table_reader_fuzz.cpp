// Fuzz target of the partition-table reader: the input is the start of a small disk (a few
// cylinders of 4 heads x 8 sectors, zeros after the input), on which the engine starts and
// stops, once without and once with "/IPE".  Whatever the bytes, the start ends with a code:
// no crash, no hang, no leak, no read beyond the disk.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "tests/engine/table_image.h"
#include "fuzz_target.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"

namespace {

constexpr uint32_t kHeads = 4;
constexpr uint32_t kSpt = 8;
constexpr uint32_t kCylinder = kHeads * kSpt;
constexpr uint64_t kMinCylinders = 4;
constexpr uint64_t kSpareCylinders = 2;   // beyond the input, so that entries can reach past it

std::unique_ptr<platform::Disk> DiskOf(const uint8_t* data, size_t size) {
  const uint64_t inputSectors = (size + platform::kSectorSize - 1) / platform::kSectorSize;
  uint64_t cylinders = (inputSectors + kCylinder - 1) / kCylinder + kSpareCylinders;
  if (cylinders < kMinCylinders) cylinders = kMinCylinders;
  std::unique_ptr<platform::DiskBackend> backend = platform::MakeMemoryDisk(cylinders * kCylinder);
  std::vector<uint8_t> padded(data, data + size);
  padded.resize(inputSectors * platform::kSectorSize);
  uint32_t error = 0;
  if (!padded.empty())
    backend->Write(0, static_cast<uint32_t>(inputSectors), padded.data(), error);
  return std::make_unique<platform::Disk>(std::move(backend),
                                          platform::DiskGeometry{0, kHeads, kSpt});
}

void StartAndStop(const uint8_t* data, size_t size, const char* commandLine) {
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(DiskOf(data, size));
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  uint32_t status = 0;
  enStartEngine(ARGS_SPLIT_REQUESTED, commandLine, 0, nullptr, &status);
  enStopEngine();
  platform::DiskDriver::Instance().Clear();
}

// Seeds: a sound table with a chain of logical partitions, one-track aligned; the same with
// formatted-looking first sectors; and the faults the reader must survive.
void WriteSeeds(const std::string& folder) {
  namespace ti = tableimage;
  constexpr uint64_t kSectors = 8 * kCylinder;
  std::vector<std::pair<std::string, ti::TableImage>> seeds;

  ti::TableImage sound(kSectors, kHeads, kSpt);
  sound.Primary(0, ti::kFat16, kSpt, kCylinder - kSpt, 0x80)
      .Primary(1, ti::kExtended, kCylinder, 4 * kCylinder)
      .Primary(2, ti::kLinux, 5 * kCylinder, kCylinder)
      .Logical(kCylinder, ti::kFat16, kCylinder + kSpt, kCylinder - kSpt)
      .Link(kCylinder, kCylinder, 2 * kCylinder, kCylinder)
      .Logical(2 * kCylinder, ti::kSwap, 2 * kCylinder + kSpt, kCylinder - kSpt)
      .Link(2 * kCylinder, kCylinder, 3 * kCylinder, 2 * kCylinder)
      .Logical(3 * kCylinder, ti::kLinux, 3 * kCylinder + kSpt, 2 * kCylinder - kSpt);
  seeds.emplace_back("sound", sound);

  ti::TableImage formatted = sound;
  ti::Sector boot{};
  const char oem[] = "MSWIN4.1";
  std::copy(oem, oem + 8, boot.begin() + 3);
  boot[12] = 2;      // 512 bytes per sector
  boot[38] = 0x29;   // extended boot signature, then serial and label
  const char label[] = "SEED LABEL ";
  std::copy(label, label + 11, boot.begin() + 43);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  formatted.WholeSector(kSpt, boot);
  const uint8_t ext2Magic[] = {0x53, 0xEF};
  formatted.Bytes(5 * kCylinder + 2, 56, ext2Magic, sizeof ext2Magic);
  formatted.Bytes(2 * kCylinder + kSpt + 7, 502, "SWAPSPACE2", 10);
  seeds.emplace_back("formatted", formatted);

  ti::TableImage selfLink(kSectors, kHeads, kSpt);
  selfLink.Primary(0, ti::kExtendedLba, kCylinder, 4 * kCylinder)
      .Logical(kCylinder, ti::kFat32Lba, kCylinder + kSpt, kCylinder - kSpt)
      .Link(kCylinder, kCylinder, kCylinder, kCylinder);
  seeds.emplace_back("self-link", selfLink);

  ti::TableImage twoExtended(kSectors, kHeads, kSpt);
  twoExtended.Primary(0, ti::kExtended, kCylinder, 2 * kCylinder)
      .Primary(1, ti::kExtended, 4 * kCylinder, 2 * kCylinder)
      .Logical(kCylinder, ti::kLinux, kCylinder + kSpt, kCylinder - kSpt)
      .Link(kCylinder, kCylinder, 7 * kCylinder, kCylinder)
      .Logical(4 * kCylinder, ti::kLinux, 4 * kCylinder + kSpt, kCylinder - kSpt);
  seeds.emplace_back("two-extended", twoExtended);

  // A chain whose first EPBR holds the partition that lies last and whose second link points
  // back towards the disk start.
  ti::TableImage outOfOrder(kSectors, kHeads, kSpt);
  outOfOrder.Primary(0, ti::kExtended, kCylinder, 4 * kCylinder)
      .Logical(kCylinder, ti::kLinux, 4 * kCylinder, kCylinder)
      .Link(kCylinder, kCylinder, 3 * kCylinder, kCylinder)
      .Logical(3 * kCylinder, ti::kLinux, 3 * kCylinder + kSpt, kCylinder - kSpt)
      .Link(3 * kCylinder, kCylinder, 2 * kCylinder, kCylinder)
      .Logical(2 * kCylinder, ti::kLinux, 2 * kCylinder + kSpt, kCylinder - kSpt);
  seeds.emplace_back("out-of-order-chain", outOfOrder);

  // No table: sector 0 is the boot sector of a FAT volume over the disk; and a table that
  // counts in 4096-byte sectors, with the boot sector of its partition at start x 8.
  ti::Sector fatVolume = boot;
  fatVolume[0] = 0xEB;
  fatVolume[1] = 0x3C;
  fatVolume[2] = 0x90;
  fatVolume[13] = 4;      // sectors per cluster
  fatVolume[14] = 1;      // reserved sectors
  fatVolume[16] = 2;      // FATs
  fatVolume[17] = 0x00;   // root entries: 512
  fatVolume[18] = 0x02;
  fatVolume[19] = static_cast<uint8_t>(kSectors);   // total sectors
  fatVolume[20] = static_cast<uint8_t>(kSectors >> 8);
  fatVolume[21] = 0xF8;   // media
  fatVolume[22] = 1;      // sectors per FAT
  ti::TableImage wholeVolume(kSectors, kHeads, kSpt);
  wholeVolume.WholeSector(0, fatVolume);
  seeds.emplace_back("whole-disk-volume", wholeVolume);

  ti::Sector fat4k = fatVolume;
  fat4k[11] = 0x00;       // 4096 bytes per sector
  fat4k[12] = 0x10;
  ti::TableImage table4k(kSectors, kHeads, kSpt);
  table4k.Primary(0, ti::kFat16, 4, 16).WholeSector(4 * 8, fat4k);
  seeds.emplace_back("4096-byte-sectors", table4k);

  for (const auto& [name, image] : seeds) {
    const std::vector<uint8_t> bytes = image.Flat(6 * kCylinder);
    kvfuzz::WriteSeed(folder, name, bytes);
  }
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  StartAndStop(data, size, "fuzz");
  StartAndStop(data, size, "fuzz /IPE");
  return 0;
}
