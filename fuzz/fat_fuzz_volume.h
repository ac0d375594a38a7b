// The small FAT volumes of the FAT fuzz targets: a sound boot sector on a one-partition disk,
// with the FAT and the directory area taken from the input, and the seeds both targets share.
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/fat/fat_ondisk.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "tests/engine/table_image.h"
#include "platform/disk_driver.h"

namespace fatfuzz {

constexpr uint32_t kHeads = 16;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kCylinder = kHeads * kSpt;
constexpr uint32_t kStart = kSpt;
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kRootEntries = 64;
constexpr uint8_t kMedia = 0xF8;

// One volume kind: its layout in sectors of 512 bytes.
struct Layout {
  uint8_t fatType;
  uint8_t partitionType;
  uint32_t cylinders;        // the disk; the partition fills it from kStart
  uint32_t reserved;
  uint32_t sectorsPerFat;
  uint32_t rootEntries;
  uint32_t Total() const { return cylinders * kCylinder - kStart; }
  uint32_t FatStart(uint32_t copy) const { return reserved + copy * sectorsPerFat; }
  uint32_t DirectoryStart() const { return reserved + 2 * sectorsPerFat; }
};

inline const Layout kLayouts[] = {
    {FAT_TYPE_12, 0x01, 1, 1, 3, kRootEntries},
    {FAT_TYPE_16, 0x04, 5, 1, 20, kRootEntries},
    {FAT_TYPE_32, 0x0C, 1, 8, 8, 0},
};

inline tableimage::Sector BootSector(const Layout& l) {
  tableimage::Sector sector{};
  FAT_BPB bpb = {};
  bpb.jump[0] = FAT_JUMP_SHORT;
  bpb.jump[1] = l.fatType == FAT_TYPE_32 ? FAT32_JUMP_TARGET : FAT16_JUMP_TARGET;
  bpb.jump[2] = FAT_JUMP_NOP;
  std::memcpy(bpb.oemName, "FUZZFAT ", FAT_OEM_NAME_SIZE);
  bpb.bytesPerSector.Set(kSectorBytes);
  bpb.sectorsPerCluster = 1;
  bpb.reservedSectors.Set(static_cast<uint16_t>(l.reserved));
  bpb.fatCount = 2;
  bpb.rootEntries.Set(static_cast<uint16_t>(l.rootEntries));
  bpb.totalSectors16.Set(static_cast<uint16_t>(l.Total()));
  bpb.media = kMedia;
  bpb.sectorsPerTrack.Set(kSpt);
  bpb.heads.Set(kHeads);
  bpb.hiddenSectors.Set(kStart);
  if (l.fatType == FAT_TYPE_32) {
    FAT_BOOT32 boot = {};
    boot.bpb = bpb;
    boot.bpb.totalSectors16.Set(0);
    boot.bpb.totalSectors32.Set(l.Total());
    boot.sectorsPerFat32.Set(l.sectorsPerFat);
    boot.rootCluster.Set(FAT_FIRST_CLUSTER);
    boot.fsInfoSector.Set(FAT32_DEFAULT_FSINFO_SECTOR);
    boot.backupBootSector.Set(FAT32_DEFAULT_BACKUP_BOOT_SECTOR);
    boot.extSignature = FAT_EXT_BOOT_SIGNATURE;
    boot.signature32.Set(FAT32_BOOT_SIGNATURE);
    std::memcpy(sector.data(), &boot, sizeof boot);
  } else {
    FAT_BOOT16 boot = {};
    boot.bpb = bpb;
    boot.bpb.sectorsPerFat16.Set(static_cast<uint16_t>(l.sectorsPerFat));
    boot.extSignature = FAT_EXT_BOOT_SIGNATURE;
    boot.signature.Set(FAT_BOOT_SIGNATURE);
    std::memcpy(sector.data(), &boot, sizeof boot);
  }
  return sector;
}

// The disk: a table with one partition, the boot sector (and FSInfo), the input's FAT in each
// copy and its directory bytes from the directory start on.
inline std::unique_ptr<platform::Disk> DiskOf(const Layout& l, const uint8_t* data, size_t size,
                                              uint32_t differ = 0) {
  tableimage::TableImage image(uint64_t{l.cylinders} * kCylinder, kHeads, kSpt);
  image.Primary(0, l.partitionType, kStart, l.Total());
  image.WholeSector(kStart, BootSector(l));
  if (l.fatType == FAT_TYPE_32) {
    FAT_FSINFO info = {};
    info.leadSignature.Set(FAT_FSINFO_LEAD_SIGNATURE);
    info.structSignature.Set(FAT_FSINFO_STRUCT_SIGNATURE);
    info.freeCount.Set(FAT_FSINFO_UNKNOWN);
    info.nextFree.Set(FAT_FSINFO_UNKNOWN);
    info.trailSignature.Set(FAT32_BOOT_SIGNATURE);
    image.Bytes(kStart + 1, 0, &info, sizeof info);
  }
  const size_t fatBytes = size_t{l.sectorsPerFat} * kSectorBytes;
  const size_t fatTaken = std::min(size, fatBytes);
  std::vector<uint8_t> fat(fatBytes, 0);
  std::memcpy(fat.data(), data, fatTaken);
  for (uint32_t copy = 0; copy < 2; ++copy) {
    // The second copy may differ in one byte.
    if (copy == 1 && differ != 0) fat[differ % fatBytes] ^= 0xA5;
    for (uint32_t s = 0; s < l.sectorsPerFat; ++s)
      image.Bytes(kStart + l.FatStart(copy) + s, 0, fat.data() + s * kSectorBytes, kSectorBytes);
  }
  const uint8_t* rest = data + fatTaken;
  size_t left = size - fatTaken;
  for (uint32_t s = l.DirectoryStart(); left > 0 && s < l.Total(); ++s) {
    const size_t n = std::min<size_t>(left, kSectorBytes);
    image.Bytes(kStart + s, 0, rest, n);
    rest += n;
    left -= n;
  }
  return image.MemoryDisk();
}

struct SeedBuilder {
  explicit SeedBuilder(uint32_t kind) : layout(kLayouts[kind]) {
    bytes.assign(1 + size_t{layout.sectorsPerFat} * kSectorBytes, 0);
    bytes[0] = static_cast<uint8_t>(kind);
    SetFat(0, 0xFFFFFF00u | kMedia);
    SetFat(1, FAT_ENTRY_EOC);
  }
  void SetFat(uint32_t cluster, uint32_t value) {
    uint8_t* fat = bytes.data() + 1;
    if (layout.fatType == FAT_TYPE_12) {
      uint8_t* p = fat + cluster * 3 / 2;
      const uint16_t v = static_cast<uint16_t>(value & FAT12_ENTRY_MASK);
      uint16_t word = static_cast<uint16_t>(p[0] | p[1] << 8);
      word = cluster & 1 ? static_cast<uint16_t>((word & 0x000F) | v << 4)
                         : static_cast<uint16_t>((word & 0xF000) | v);
      p[0] = static_cast<uint8_t>(word);
      p[1] = static_cast<uint8_t>(word >> 8);
    } else if (layout.fatType == FAT_TYPE_16) {
      fat[cluster * 2] = static_cast<uint8_t>(value);
      fat[cluster * 2 + 1] = static_cast<uint8_t>(value >> 8);
    } else {
      for (int i = 0; i < 4; ++i) fat[cluster * 4 + i] = static_cast<uint8_t>((value & FAT32_ENTRY_MASK) >> (8 * i));
    }
  }
  // The byte offset in the input of a directory slot: in the fixed root (cluster 0) or in a
  // data cluster.
  size_t Slot(uint32_t cluster, uint32_t slot) {
    const uint32_t rootSectors = layout.rootEntries * FAT_DIR_ENTRY_SIZE / kSectorBytes;
    const size_t sector = cluster == 0 ? 0 : rootSectors + (cluster - FAT_FIRST_CLUSTER);
    const size_t offset = 1 + size_t{layout.sectorsPerFat} * kSectorBytes +
                          sector * kSectorBytes + slot * FAT_DIR_ENTRY_SIZE;
    if (bytes.size() < offset + kSectorBytes) bytes.resize(offset + kSectorBytes, 0);
    return offset;
  }
  void Entry(uint32_t cluster, uint32_t slot, const char* name, uint8_t attribute, uint32_t start,
             uint32_t size) {
    FAT_DIRENTRY e = {};
    std::memcpy(e.name, name, FAT_NAME83_SIZE);
    e.attribute = attribute;
    e.clusterLow.Set(static_cast<uint16_t>(start));
    if (layout.fatType == FAT_TYPE_32) e.clusterHigh.Set(static_cast<uint16_t>(start >> 16));
    e.size.Set(size);
    const size_t at = Slot(cluster, slot);
    std::memcpy(bytes.data() + at, &e, sizeof e);
  }
  // A one-slot long name "Long dir" for the short name that follows it.
  void LongName(uint32_t cluster, uint32_t slot, const char* shortName) {
    FAT_LFN_SLOT s = {};
    s.order = 1 | FAT_LFN_LAST;
    s.attribute = FAT_ATTR_LONG_NAME;
    s.checksum = VfatChecksum(shortName);
    const char16_t text[13] = u"Long dir";
    uint8_t units[26];
    for (int i = 0; i < 13; ++i) {
      const char16_t u = i <= 8 ? text[i] : 0xFFFF;
      units[2 * i] = static_cast<uint8_t>(u);
      units[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    std::memcpy(s.name1, units, 10);
    std::memcpy(s.name2, units + 10, 12);
    std::memcpy(s.name3, units + 22, 4);
    const size_t at = Slot(cluster, slot);
    std::memcpy(bytes.data() + at, &s, sizeof s);
  }
  Layout layout;
  std::vector<uint8_t> bytes;
};

// A root (the fixed one, or cluster 2 on FAT32) holding a long-named directory and a file of
// three clusters; the directory holding "." , ".." and a file of one cluster.
inline std::vector<uint8_t> SoundSeed(uint32_t kind) {
  SeedBuilder b(kind);
  const bool fat32 = b.layout.fatType == FAT_TYPE_32;
  const uint32_t root = fat32 ? FAT_FIRST_CLUSTER : 0;
  const uint32_t first = fat32 ? 3 : 2;   // the first cluster free for the tree
  if (fat32) b.SetFat(root, FAT_ENTRY_EOC);
  b.LongName(root, 0, "LONGDIR    ");
  b.Entry(root, 1, "LONGDIR    ", FAT_ATTR_DIRECTORY, first, 0);
  b.Entry(root, 2, "FILE    TXT", FAT_ATTR_ARCHIVE, first + 1, 3 * kSectorBytes - 7);
  b.Entry(root, 3, "VOLUME     ", FAT_ATTR_VOLUME, 0, 0);
  b.SetFat(first, FAT_ENTRY_EOC);
  b.SetFat(first + 1, first + 2);
  b.SetFat(first + 2, first + 3);
  b.SetFat(first + 3, FAT_ENTRY_EOC);
  b.Entry(first, 0, ".          ", FAT_ATTR_DIRECTORY, first, 0);
  b.Entry(first, 1, "..         ", FAT_ATTR_DIRECTORY, 0, 0);
  b.Entry(first, 2, "INNER   BIN", FAT_ATTR_ARCHIVE, first + 4, 100);
  b.SetFat(first + 4, FAT_ENTRY_EOC);
  b.Slot(first + 4, 0);
  return b.bytes;
}

// The same with a loop: the directory's entry for itself as a subdirectory, and a chain that
// links back to its start.
inline std::vector<uint8_t> LoopSeed(uint32_t kind) {
  std::vector<uint8_t> bytes = SoundSeed(kind);
  SeedBuilder b(kind);
  b.bytes = bytes;
  const uint32_t first = b.layout.fatType == FAT_TYPE_32 ? 3 : 2;
  b.Entry(first, 3, "SELF       ", FAT_ATTR_DIRECTORY, first, 0);
  b.SetFat(first + 3, first + 1);
  b.SetFat(first, first);
  return b.bytes;
}

// Writes one seed input into the seed folder, named after the seed and the volume kind.
inline void WriteSeedFile(const std::string& folder, const char* name, uint32_t kind,
                          const std::vector<uint8_t>& bytes) {
  std::ofstream(folder + "/" + name + "-" + std::to_string(kind), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fatfuzz
