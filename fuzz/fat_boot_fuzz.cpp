// Fuzz target of the FAT description and the FAT volume's readers.  The input is the start of
// a FAT partition: its first 512 bytes are the boot sector, the rest whatever follows (FATs,
// root directory, data), zeros after it.
//   1. The description alone: the boot sector parsed, the input after it decoded as a FAT,
//      encoded again and decoded once more (the entries must come back), and the searches,
//      counts and the layout computation run over what was read.
//   2. The volume: the engine starts on a small disk holding the partition, opens it as a FAT
//      volume and reads its label, root, bad clusters, used map and directory tree.  Nothing
//      may be written to the disk.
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

#include "engine/badsect.h"
#include "engine/fat/kvfat.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/state_map.h"
#include "tests/engine/table_image.h"
#include "fuzz_disk.h"
#include "fuzz_target.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"

namespace {

constexpr uint32_t kHeads = 16;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kCylinder = kHeads * kSpt;
constexpr uint32_t kCylinders = 5;
constexpr uint32_t kPartitionStart = kSpt;
constexpr uint32_t kPartitionSectors = (kCylinders - 1) * kCylinder - kSpt;
// The description alone decodes FATs of at most this many entries (the memory a fuzzer may
// spend); the volume is bounded by the partition's size anyway.
constexpr uint64_t kMaxEntries = 1u << 22;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fat_boot_fuzz: %s\n", what);
  std::abort();
}

// ---- 1. The description alone --------------------------------------------------------------

void Description(const uint8_t* data, size_t size) {
  std::vector<uint8_t> boot(FAT_BOOT_SECTOR_SIZE, 0);
  std::memcpy(boot.data(), data, std::min<size_t>(size, boot.size()));
  FAT_VARS v;
  if (v.ParseBootSector(boot.data()) != KV_OK) return;
  if (uint64_t{v.clusterCount} + 2 > kMaxEntries) return;
  // Figures that every later step relies on.
  if (v.FirstDataSector() >= v.totalSectors) Fail("data area outside the total");
  if (v.clusterCount == 0 || v.LastCluster() < 2) Fail("no clusters");

  const size_t rest = size > FAT_BOOT_SECTOR_SIZE ? size - FAT_BOOT_SECTOR_SIZE : 0;
  uint8_t* raw = nullptr;
  if (rest > 0) {
    if (kvGetMemory(static_cast<int32_t>(rest), &raw) != KV_OK) return;
    std::memcpy(raw, data + FAT_BOOT_SECTOR_SIZE, rest);
  }
  if (v.DecodeFat(raw, static_cast<uint32_t>(rest), v.clusterCount + 2, v.fatType) != KV_OK)
    return;
  const uint32_t bytes = v.EncodedFatSize();
  if (bytes == 0 || bytes > (64u << 20)) return;
  std::vector<uint8_t> encoded(bytes);
  if (v.EncodeFat(encoded.data()) != KV_OK) Fail("encode failed");

  // Decoding what was encoded gives the same entries (a placeholder value read from the disk
  // goes back free).
  FAT_VARS again;
  std::memcpy(boot.data(), data, std::min<size_t>(size, boot.size()));
  if (again.ParseBootSector(boot.data()) != KV_OK) Fail("a second parse failed");
  uint8_t* copy = nullptr;
  if (kvGetMemory(static_cast<int32_t>(bytes), &copy) != KV_OK) return;
  std::memcpy(copy, encoded.data(), bytes);
  if (again.DecodeFat(copy, bytes, again.clusterCount + 2, again.fatType) != KV_OK) return;
  // Entries 0 and 1 go out from the media byte and the shutdown bits, whatever was read.
  for (uint32_t i = FAT_FIRST_CLUSTER; i < v.entryCount; ++i) {
    const uint32_t first = v.entries[i];
    const uint32_t expected = first == FAT_ENTRY_RESERVED ? FAT_ENTRY_FREE : first;
    if (again.entries[i] != expected) Fail("decode(encode(decode)) differs");
  }
  // What the encoder wrote it writes again, entries 0 and 1 included.
  std::vector<uint8_t> reencoded(bytes);
  if (again.EncodedFatSize() != bytes || again.EncodeFat(reencoded.data()) != KV_OK)
    Fail("a second encode failed");
  if (reencoded != encoded) Fail("encode(decode(encode)) differs");

  // Searches, counts and chains over whatever was read.
  const uint32_t last = v.LastCluster();
  if (v.CountUsedClusters() + v.CountFreeClusters() != v.clusterCount) Fail("counts disagree");
  const uint32_t found = v.FindFreeCluster(data[0] % (last + 2));
  if (found != 0 && (found < 2 || found > last || v.Get(found) != FAT_ENTRY_FREE))
    Fail("a free cluster that is not free");
  v.ReserveFreeRange(2, last);
  if (v.FirstFreeCluster() != 0) Fail("a free cluster inside a reserved range");
  v.ReleaseReservedRange(2, last);
  if (v.BuildPredecessorTable() == KV_OK) {
    for (uint32_t c = 2; c <= last && c < 4096; ++c) {
      const uint32_t p = v.FindPredecessor(c);
      if (p != 0 && v.Get(p) != c) Fail("a predecessor that does not link");
    }
  }
  const uint32_t sector = v.ClusterToSector(last);
  if (v.SectorToCluster(sector) != last) Fail("cluster and sector disagree");

  FAT_LAYOUT layout;
  FatComputeLayout(v.reservedSectors, v.bytesPerSector, v.totalSectors, v.sectorsPerCluster,
                   data[1], v.fatCount, v.rootEntries, v.fatType == FAT_TYPE_32, &layout);
  if (layout.clusterCount > 0 && layout.totalSectors > v.totalSectors)
    Fail("a layout larger than its total");
}

// ---- 2. The volume -------------------------------------------------------------------------

void Volume(const uint8_t* data, size_t size) {
  const kvfuzz::PartitionDisk d{kHeads, kSpt, kCylinders, tableimage::kFat16, kPartitionStart,
                                kPartitionSectors};
  const size_t room = size_t{kPartitionSectors} * platform::kSectorSize;
  kvfuzz::OnPartition(d, data, size, room, "fat_boot_fuzz: reading a FAT volume wrote to the disk",
                      [](KVPARTITION* p) {
                        FAT_VOLUME* volume = new FAT_VOLUME(p);
                        if (volume->Open() == KV_OK) {
                          char label[VOLUME_LABEL_BUFFER];
                          volume->GetVolumeLabel(label);
                          if (std::memchr(label, '\0', sizeof label) == nullptr)
                            Fail("an unterminated label");
                          uint32_t count = 0;
                          volume->CountRootEntries(&count);
                          BAD_SECT_LIST bad;
                          volume->GetBadSectors(&bad);
                          STATE_MAP* map = nullptr;
                          uint32_t unit = 0;
                          uint32_t units = 0;
                          volume->GetUsedMap(&map, &unit, &units, 0, nullptr);
                          volume->BuildDirectoryTable();
                          uint32_t stacker = 0;
                          volume->FindStackerFile(&stacker);
                        }
                        delete volume;
                      });
}

// ---- Seeds ---------------------------------------------------------------------------------

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Entry(std::vector<uint8_t>& b, size_t at, const char* name11, uint8_t attribute,
           uint32_t cluster, uint32_t size) {
  std::memcpy(b.data() + at, name11, 11);
  b[at + 11] = attribute;
  Put16(b, at + 20, static_cast<uint16_t>(cluster >> 16));
  Put16(b, at + 26, static_cast<uint16_t>(cluster));
  Put32(b, at + 28, size);
}

// A small volume: label, a directory with a file of two clusters, a file in the root.
std::vector<uint8_t> Seed(bool fat32) {
  const uint32_t spc = 4;
  const uint32_t reserved = fat32 ? 32 : 1;
  const uint32_t spf = fat32 ? 8 : 4;
  const uint32_t rootEntries = fat32 ? 0 : 64;
  const uint32_t rootSectors = rootEntries * 32 / 512;
  const uint32_t firstData = reserved + 2 * spf + rootSectors;
  const uint32_t total = 3000;
  std::vector<uint8_t> b(size_t{firstData + 6 * spc} * 512, 0);
  b[0] = 0xEB; b[1] = fat32 ? 0x58 : 0x3C; b[2] = 0x90;
  std::memcpy(&b[3], "MSWIN4.1", 8);
  Put16(b, 11, 512);
  b[13] = spc;
  Put16(b, 14, static_cast<uint16_t>(reserved));
  b[16] = 2;
  Put16(b, 17, static_cast<uint16_t>(rootEntries));
  b[21] = 0xF8;
  Put32(b, 32, total);
  const auto cluster = [&](uint32_t c) { return size_t{firstData + (c - 2) * spc} * 512; };
  size_t root;
  if (fat32) {
    Put32(b, 36, spf);
    Put32(b, 44, 2);
    Put16(b, 48, 1);
    Put16(b, 50, 6);
    b[66] = 0x29;
    std::memcpy(&b[71], "SEED LABEL ", 11);
    Put32(b, 508, 0xAA550000u);
    root = cluster(2);
  } else {
    Put16(b, 22, static_cast<uint16_t>(spf));
    b[38] = 0x29;
    std::memcpy(&b[43], "SEED LABEL ", 11);
    b[510] = 0x55;
    b[511] = 0xAA;
    root = size_t{reserved + 2 * spf} * 512;
  }
  // FAT: root chain (FAT32) 2, directory 3, file 4 -> 5, root file 6, cluster 7 bad.
  const size_t fat = size_t{reserved} * 512;
  const uint32_t width = fat32 ? 4 : 2;
  const auto set = [&](uint32_t i, uint32_t v) {
    if (fat32) Put32(b, fat + i * width, v); else Put16(b, fat + i * width, static_cast<uint16_t>(v));
  };
  set(0, fat32 ? 0x0FFFFFF8 : 0xFFF8);
  set(1, fat32 ? 0x0FFFFFFF : 0xFFFF);
  set(2, fat32 ? 0x0FFFFFFF : 0);
  set(3, fat32 ? 0x0FFFFFFF : 0xFFFF);
  set(4, 5);
  set(5, fat32 ? 0x0FFFFFFF : 0xFFFF);
  set(6, fat32 ? 0x0FFFFFFF : 0xFFFF);
  set(7, fat32 ? 0x0FFFFFF7 : 0xFFF7);
  Entry(b, root, "SEED LABEL ", 0x08, 0, 0);
  Entry(b, root + 32, "DIR        ", 0x10, 3, 0);
  Entry(b, root + 64, "ROOT    TXT", 0x20, 6, 100);
  const size_t dir = cluster(3);
  Entry(b, dir, ".          ", 0x10, 3, 0);
  Entry(b, dir + 32, "..         ", 0x10, 0, 0);
  Entry(b, dir + 64, "FILE    BIN", 0x20, 4, 3000);
  return b;
}

void WriteSeeds(const std::string& folder) {
  for (bool fat32 : {false, true}) {
    const std::vector<uint8_t> bytes = Seed(fat32);
    kvfuzz::WriteSeed(folder, fat32 ? "fat32" : "fat16", bytes);
  }
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  Description(data, size);
  Volume(data, size);
  return 0;
}
