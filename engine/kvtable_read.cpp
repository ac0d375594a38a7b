// Reading one disk's partition tables into partition records: the MBR, the chain of EPBRs,
// the record list and its order, the bad-table record.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "engine/dos_boot.h"
#include "engine/kvavail.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "platform/kvvxd.h"

namespace {

constexpr uint64_t kSectorLimit = uint64_t{1} << 32;   // what 32-bit sector numbers reach
constexpr uint32_t kMaxCylinderCount = 0xFFFF;         // the disk record's 16-bit count
constexpr uint32_t kTenthsPerMegabyte = 10;
constexpr uint64_t kSectorsPerMegabyte = 2048;

// The disk record of a disk index.  The disk chain skips units that could not be used, so
// the chain position is not always the index.
KVDISK* DiskOfIndex(int diskIndex) {
  KVDISK* disk = nullptr;
  kvGetFirstDisk(&disk);
  for (int n = 0; disk != nullptr && n < KV_MAX_DISKS; disk = disk->next, ++n)
    if (disk->index == diskIndex) return disk;
  return nullptr;
}

uint32_t CylinderSize(const KVDISK* disk) {
  return uint32_t{disk->heads} * disk->sectorsPerTrack;
}

// Cylinders x heads x sectors per track, within 32 bits.
uint32_t GeometrySectors(const KVDISK* disk) {
  const uint64_t sectors = uint64_t{disk->cylinders} * CylinderSize(disk);
  return static_cast<uint32_t>(sectors < kSectorLimit ? sectors : kSectorLimit - 1);
}

// At an equal first sector: the MBR's extended entry first, then an EPBR link, then the rest.
int OrderAtEqualStart(const KVPARTITION* record) {
  if (!IsExtendedType(record->type)) return 2;
  return record->tableSector == 0 ? 0 : 1;
}

void InsertRecord(KVDISK* disk, KVPARTITION* record) {
  KVPARTITION** link = &disk->firstPartition;
  while (*link != nullptr) {
    const KVPARTITION* here = *link;
    if (here->firstSector > record->firstSector) break;
    if (here->firstSector == record->firstSector &&
        OrderAtEqualStart(record) < OrderAtEqualStart(here))
      break;
    link = &(*link)->next;
  }
  record->next = *link;
  *link = record;
  // With two extended entries (allowed by "IPE") the first one stays the disk's.
  if (OrderAtEqualStart(record) == 0 && disk->extended == nullptr) disk->extended = record;
}

// A partition that ends beyond the disk's cylinders: the disk has more cylinders than the
// operating system reported, or at least its total grows to cover the partition.  The
// cylinders grow only when the last sector of the partition's last cylinder is on the device
// and reads: a cylinder that is not there whole would offer free space past the disk's end.
void GrowDisk(KVDISK* disk, uint64_t end) {
  const uint32_t cylinderSize = CylinderSize(disk);
  if (cylinderSize == 0 || end == 0) return;
  const uint64_t c = (end - 1) / cylinderSize;   // the cylinder of the last sector
  const uint64_t grown = (c + 1) * cylinderSize;
  if (c + 1 > kMaxCylinderCount || grown >= kSectorLimit) {
    DPRINTF("Warning: Disk %u not grown: cylinder %llu lies beyond what the engine addresses.\n",
            disk->index, static_cast<unsigned long long>(c));
    return;
  }
  if (c > 0 && (c < CHS_CYLINDER_LIMIT || (disk->flags & DISK_EXTENDED_BIOS)) &&
      grown <= kvDiskDeviceSectors(disk) &&
      TestReadSector(disk, static_cast<uint32_t>(grown - 1)) == KV_OK) {
    disk->cylinders = static_cast<uint16_t>(c + 1);
    disk->usableSectors = static_cast<uint32_t>(grown);
    DPRINTF("Warning: The OS reported too few cylinders.  %u cylinders are present.\n",
            static_cast<unsigned>(c + 1));
    DPRINTF("----Disk %d changed to %u Cylinders\n", disk->index, static_cast<unsigned>(c + 1));
  }
  disk->totalSectors = static_cast<uint32_t>(grown);
}

// Copies the boot-menu name: 8 characters, trailing spaces cut.
void CopyBootMenuName(char* to, const char* from) {
  std::memcpy(to, from, MBR_BOOTMENU_NAME_SIZE);
  to[MBR_BOOTMENU_NAME_SIZE] = '\0';
  for (int i = MBR_BOOTMENU_NAME_SIZE - 1; i >= 0 && (to[i] == ' ' || to[i] == '\0'); --i)
    to[i] = '\0';
}

// An extended entry names the next EPBR of the chain: it must lie after the table that names
// it and, in an EPBR, inside the extended partition.  A chain can then neither loop nor leave.
// With "IPE" a link back towards the disk start is followed (other tools write such chains;
// the reader keeps every EPBR it has seen so that the chain cannot loop).
KVRET CheckChainTarget(const KVDISK* disk, uint64_t from, uint64_t to, bool ignoreErrors) {
  const std::string table = from == 0 ? "the MBR" : "the EPBR at sector " + std::to_string(from);
  const auto note = [&](const std::string& why) {
    kvNoteTableError(disk, ERR_CHAIN_INCOMPATIBLE, table, "its extended entry " + why);
  };
  if (to < from) {
    DPRINTF("Error #%u: Logical Drive chain extends toward start of drive.\n",
            ERR_CHAIN_INCOMPATIBLE);
    if (!ignoreErrors) {
      note("points back to sector " + std::to_string(to));
      return ERR_CHAIN_INCOMPATIBLE;
    }
  }
  if (to == from) {
    DPRINTF("Error #%u: Logical drive chain link from sector %llu to sector %llu does not "
            "point forward.\n",
            ERR_CHAIN_INCOMPATIBLE, static_cast<unsigned long long>(from),
            static_cast<unsigned long long>(to));
    note("points to the table itself");
    return ERR_CHAIN_INCOMPATIBLE;
  }
  const KVPARTITION* extended = disk->extended;
  bool seen = from != 0 && extended != nullptr && to == extended->firstSector;
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr && !seen; p = p->next)
    seen = from != 0 && p->fsClass == FS_EPBR && p->firstSector == to;
  if (seen) {
    DPRINTF("Error #%u: Logical drive chain returns to the EPBR at sector %llu.\n",
            ERR_CHAIN_INCOMPATIBLE, static_cast<unsigned long long>(to));
    note("returns to the EPBR at sector " + std::to_string(to));
    return ERR_CHAIN_INCOMPATIBLE;
  }
  const uint64_t extendedEnd =
      extended != nullptr ? uint64_t{extended->firstSector} + extended->sectorCount : 0;
  if (from != 0 && extended != nullptr && (to < extended->firstSector || to >= extendedEnd)) {
    DPRINTF("Error #%u: Logical drive chain link from sector %llu to sector %llu leaves the "
            "extended partition.\n",
            ERR_CHAIN_INCOMPATIBLE, static_cast<unsigned long long>(from),
            static_cast<unsigned long long>(to));
    note("points to sector " + std::to_string(to) + ", outside the extended partition");
    return ERR_CHAIN_INCOMPATIBLE;
  }
  return KV_OK;
}

bool OutOfMemory(KVRET ret) { return ret == ERR_NO_MEMORY || ret == ERR_NO_SECTOR_BUFFER; }

// ---- Disks that are not what their MBR seems to say ----

constexpr uint32_t kUnitsPer4kSector = 4096 / KV_SECTOR_SIZE;
constexpr uint32_t k4kSectorSize = 4096;
constexpr uint8_t kJumpShort = 0xEB, kJumpNear = 0xE9, kNop = 0x90;
constexpr uint8_t kMediaLowest = 0xF8, kMediaOther = 0xF0;
constexpr size_t kFat32SectorsPerFatOffset = 0x24;
constexpr size_t kOemNameOffset = 3;
constexpr size_t kBytesPerSectorOffset = 11;
constexpr uint32_t kMaxFatCount = 2;
constexpr char kNtfsOemName[] = "NTFS    ";

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// What a FAT boot sector says of its volume; false when the sector is not one: a jump, a
// sector size of 512 to 4096 bytes, clusters of a power of two sectors, reserved sectors, one
// or two FATs of some size, a media byte, a total, the signature.
bool FatBootSector(const uint8_t* sector, uint32_t* bytesPerSector, uint64_t* totalUnits,
                   bool* fat32) {
  const auto* bpb = reinterpret_cast<const DOS_BPB*>(sector);
  const bool jump = (bpb->jump[0] == kJumpShort && bpb->jump[2] == kNop) ||
                    bpb->jump[0] == kJumpNear;
  const uint32_t bps = bpb->bytesPerSector.Get();
  const uint32_t total =
      bpb->totalSectors16.Get() != 0 ? bpb->totalSectors16.Get() : bpb->totalSectors32.Get();
  const uint32_t perFat = bpb->sectorsPerFat16.Get() != 0
                              ? bpb->sectorsPerFat16.Get()
                              : GetLe32(sector + kFat32SectorsPerFatOffset);
  if (!jump || GetLe16(sector + MBR_SIGNATURE_OFFSET) != MBR_SIGNATURE ||
      !IsPowerOfTwo(bps) || bps < DOS_MIN_SECTOR_SIZE || bps > DOS_MAX_SECTOR_SIZE ||
      !IsPowerOfTwo(bpb->sectorsPerCluster) ||
      bpb->sectorsPerCluster > DOS_MAX_SECTORS_PER_CLUSTER || bpb->reservedSectors.Get() == 0 ||
      bpb->fatCount == 0 || bpb->fatCount > kMaxFatCount || perFat == 0 || total == 0 ||
      (bpb->media != kMediaOther && bpb->media < kMediaLowest))
    return false;
  *bytesPerSector = bps;
  *totalUnits = uint64_t{total} * (bps / KV_SECTOR_SIZE);
  *fat32 = bpb->sectorsPerFat16.Get() == 0;
  return true;
}

// The sector size a boot sector names (FAT or NTFS), or 0 when the sector is neither.
uint32_t BootSectorSize(const uint8_t* sector) {
  uint32_t bps = 0;
  uint64_t total = 0;
  bool fat32 = false;
  if (FatBootSector(sector, &bps, &total, &fat32)) return bps;
  if (std::memcmp(sector + kOemNameOffset, kNtfsOemName, sizeof kNtfsOemName - 1) == 0 &&
      GetLe16(sector + MBR_SIGNATURE_OFFSET) == MBR_SIGNATURE)
    return GetLe16(sector + kBytesPerSectorOffset);
  return 0;
}

// Reads one sector on the device into `buffer`; false when it lies beyond it or does not read.
bool ReadRaw(KVDISK* disk, uint64_t sector, uint8_t* buffer) {
  return sector < kvDiskDeviceSectors(disk) &&
         kvPhysRead(disk, static_cast<uint32_t>(sector), buffer, 1) == KV_OK;
}

// An entry that can describe a partition: a boot indicator of 0 or 0x80 and some sectors.
bool PlausibleEntry(const MBR_ENTRY& e) {
  return e.type != MBR_TYPE_EMPTY && EntryCount(e) != 0 &&
         (e.bootIndicator == MBR_BOOT_INACTIVE || e.bootIndicator == MBR_BOOT_ACTIVE);
}

bool AnyPlausibleEntry(const TABLE_SECTOR& mbr) {
  for (const MBR_ENTRY& e : mbr.entries)
    if (PlausibleEntry(e)) return true;
  return false;
}

// The file-system type text of a FAT boot sector ("FAT12   ", "FAT16   ", "FAT     " at 0x36;
// "FAT32   " at 0x52 for FAT32).
bool HasFatTypeText(const uint8_t* sector, bool fat32) {
  static constexpr char kFat[] = "FAT";
  static constexpr char kFat32TypeText[] = "FAT32   ";
  if (fat32)
    return std::memcmp(sector + offsetof(DOS_BOOT_SECTOR32, fsType), kFat32TypeText,
                       DOS_FS_TYPE_SIZE) == 0;
  return std::memcmp(sector + offsetof(DOS_BOOT_SECTOR, fsType), kFat, sizeof kFat - 1) == 0;
}

// Entries that cannot be a table beside the FAT volume sector 0 starts: one of them lies over
// that volume (over sector 0 itself, its FATs or its data).  Boot code may hold anything at
// 0x1BE, and sector 0 of a partitioned disk is not a FAT boot sector that names its own type
// and a volume the disk holds.
bool EntriesOverlapVolume(const TABLE_SECTOR& mbr, const uint8_t* sector0, bool fat32,
                          uint64_t units, uint64_t onDisk) {
  if (!HasFatTypeText(sector0, fat32) || units > onDisk) return false;
  for (const MBR_ENTRY& e : mbr.entries)
    if (PlausibleEntry(e) && EntryStart(e) < units) return true;
  return false;
}

// A disk formatted whole, without a table: sector 0 is a FAT boot sector, and what would be
// the table holds nothing that describes a partition (boot code or zeros), or entries that
// lie over the volume itself.  Shown as one volume over the disk, whatever "IPE" says; the
// engine writes nothing on it.
KVRET ReadWholeDiskVolume(KVDISK* disk, const TABLE_SECTOR& mbr, const uint8_t* sector0,
                          bool* found) {
  *found = false;
  uint32_t bps = 0;
  uint64_t units = 0;
  bool fat32 = false;
  if (!FatBootSector(sector0, &bps, &units, &fat32)) return KV_OK;
  const uint64_t onDisk = kvDiskDeviceSectors(disk);
  if (AnyPlausibleEntry(mbr) && !EntriesOverlapVolume(mbr, sector0, fat32, units, onDisk))
    return KV_OK;
  *found = true;
  if (units > onDisk) units = onDisk;
  DPRINTF("Info: No partition table present on this drive; sector 0 is the boot sector of a "
          "FAT volume of %llu sectors.  Nothing on this drive is changed.\n",
          static_cast<unsigned long long>(units));
  disk->flags |= DISK_WHOLE_VOLUME | DISK_READ_ONLY;
  // A primary record without an entry of its own.
  return kvAddPartitionRecord(disk, 0, nullptr, MBR_BOOT_INACTIVE, 0,
                              static_cast<uint32_t>(units),
                              fat32 ? MBR_TYPE_FAT32 : MBR_TYPE_FAT16B, 0, NO_ENTRY, nullptr);
}

// A 4Kn disk: its MBR counts in 4096-byte sectors.  Seen from a partition whose boot sector
// lies at its start x 8 and names 4096 bytes per sector, while at its start read in 512-byte
// sectors there is no boot sector of 512-byte sectors.
KVRET CheckTableUnits(KVDISK* disk, const TABLE_SECTOR& mbr) {
  uint8_t* sector = kvGetSectorBuffer();
  if (sector == nullptr) return ERR_NO_SECTOR_BUFFER;
  const uint64_t onDisk = kvDiskDeviceSectors(disk);
  bool counts4k = false;
  for (const MBR_ENTRY& e : mbr.entries) {
    if (counts4k || e.type == MBR_TYPE_EMPTY || IsExtendedType(e.type) || EntryCount(e) == 0)
      continue;
    const uint64_t start = EntryStart(e);
    const uint64_t end4k = (start + EntryCount(e)) * kUnitsPer4kSector;
    if (end4k > onDisk) continue;
    if (!ReadRaw(disk, start * kUnitsPer4kSector, sector) ||
        BootSectorSize(sector) != k4kSectorSize)
      continue;
    counts4k = !ReadRaw(disk, start, sector) || BootSectorSize(sector) != KV_SECTOR_SIZE;
  }
  kvFreeSectorBuffer(&sector);
  if (counts4k) {
    DPRINTF("Info: The partition table of disk %d counts in 4096-byte sectors (a 4Kn disk).  "
            "The engine works on 512-byte sectors: nothing on this drive is changed.\n",
            disk->index);
    disk->flags |= DISK_TABLE_4K | DISK_READ_ONLY;
  }
  return KV_OK;
}

// The entries of one table sector, in order.  *next is the first link entry's absolute
// sector, when there is one.
KVRET ReadEntries(KVDISK* disk, TABLE_SECTOR* table, uint32_t tableSector, bool ignoreErrors,
                  std::optional<uint64_t>* next) {
  next->reset();
  for (size_t i = 0; i < MBR_ENTRY_COUNT; ++i) {
    if (table->entries[i].type == MBR_TYPE_EMPTY) continue;
    KVRET ret = ReadTableEntry(table, disk->index, tableSector, static_cast<int>(i), ignoreErrors);
    if (ret != KV_OK) return ret;
    if (disk->flags & DISK_BAD_TABLE) return KV_OK;
    const MBR_ENTRY& entry = table->entries[i];   // left out: empty; else its start is absolute
    if (!IsExtendedType(entry.type)) continue;
    if (next->has_value()) {
      DPRINTF(tableSector == 0 ? "Error #%u: Partition table contains two extended partitions.\n"
                               : "Error #%u: Partition table contains two EPBR chains.\n",
              ERR_TABLE_BAD);
      if (!ignoreErrors)
        kvNoteTableError(disk, ERR_TABLE_BAD,
                         kvTableEntryName(tableSector, static_cast<int>(i), EntryStart(entry), EntryCount(entry)),
                         "a second extended entry in the same table");
      if (!ignoreErrors) return ERR_TABLE_BAD;
      continue;   // the first one stays the chain's
    }
    *next = EntryStart(entry);
  }
  return KV_OK;
}

// Follows the EPBR chain from the extended partition's first sector.  Every link was checked
// to point forward inside the extended partition; the chain's length has its own bound.
KVRET ReadEpbrChain(KVDISK* disk, bool ignoreErrors) {
  const KVPARTITION* extended = disk->extended;
  std::optional<uint64_t> epbr;
  if (extended->sectorCount != 0) epbr = extended->firstSector;
  for (int links = 0; epbr.has_value(); ++links) {
    if (links >= MAX_EPBR_CHAIN) {
      DPRINTF("Error #%u: Logical drive chain has more than %d links.\n",
              ERR_CHAIN_INCOMPATIBLE, MAX_EPBR_CHAIN);
      if (!ignoreErrors)
        kvNoteTableError(disk, ERR_CHAIN_INCOMPATIBLE, "the chain of EPBRs",
                         "has more than " + std::to_string(MAX_EPBR_CHAIN) + " links");
      return KV_OK;   // the chain ends here
    }
    const uint32_t sector = static_cast<uint32_t>(*epbr);
    if (sector >= kvDiskDeviceSectors(disk)) {
      DPRINTF("Warning: Logical drive chain points beyond the end of the disk.\n");
      return KV_OK;
    }
    TABLE_SECTOR table;
    KVRET ret = ReadTableSector(disk, sector, &table);
    if (ret != KV_OK) {
      if (OutOfMemory(ret) || !ignoreErrors || ret == ERR_READ_FAULT) return ret;
      return KV_OK;   // the chain ends here
    }
    if (table.signature != MBR_SIGNATURE) {
      DPRINTF("Warning: Logical drive chain points to sector without partition table.\n");
      return KV_OK;
    }
    ret = ReadEntries(disk, &table, sector, ignoreErrors, &epbr);
    if (ret != KV_OK || (disk->flags & DISK_BAD_TABLE)) return ret;
  }
  return KV_OK;
}

}  // namespace

uint64_t kvDiskDeviceSectors(const KVDISK* disk) {
  if (disk == nullptr) return 0;
  platform::VxdGeometryRequest g{};
  g.unit = disk->index | KV_FIRST_BIOS_UNIT;
  if (!platform::KvVxdDeviceIoControl(platform::kVxdGetGeometry, &g, sizeof g)) return 0;
  const uint64_t sectors = uint64_t{g.actualHighSectors} << 32 | g.actualLowSectors;
  return sectors < kSectorLimit ? sectors : kSectorLimit;
}

KVRET ReadTableSector(KVDISK* disk, uint32_t sector, TABLE_SECTOR* out) {
  if (disk == nullptr || out == nullptr) return ERR_BAD_ARGUMENT;
  std::memset(out, 0, sizeof *out);
  out->signature = MBR_NO_SIGNATURE;
  uint8_t* buffer = kvGetSectorBuffer();
  if (buffer == nullptr) return ERR_NO_SECTOR_BUFFER;
  // A sector that does not arrive must not be taken for a table.
  PutLe16(buffer + MBR_SIGNATURE_OFFSET, MBR_NO_SIGNATURE);
  KVRET ret = kvPhysRead(disk, sector, buffer, 1);
  if (ret == KV_OK) {
    out->bootMenuFlag = buffer[MBR_BOOTMENU_FLAG_OFFSET];
    std::memcpy(out->bootMenuName, buffer + MBR_BOOTMENU_NAME_OFFSET, MBR_BOOTMENU_NAME_SIZE);
    std::memcpy(out->entries, buffer + MBR_TABLE_OFFSET, sizeof out->entries);
    out->signature = GetLe16(buffer + MBR_SIGNATURE_OFFSET);
    if (sector == 0) disk->signature = GetLe32(buffer + MBR_DISK_SIGNATURE_OFFSET);
  }
  kvFreeSectorBuffer(&buffer);
  return ret;
}

KVRET ReadPartitionTables(KVDISK* disk, bool ignoreErrors) {
  if (disk == nullptr) return ERR_BAD_ARGUMENT;
  kvForgetTableErrors(disk);
  TABLE_SECTOR mbr;
  KVRET ret = ReadTableSector(disk, 0, &mbr);
  if (OutOfMemory(ret)) return ret;
  if (ret != KV_OK) {
    DPRINTF("LibOpenDisk: Error %u reading MBR\n", ret);
    if (!ignoreErrors)
      kvNoteTableError(disk, ERR_MBR_UNREADABLE, "the MBR (sector 0)", "cannot be read (error " + std::to_string(ret) + ")");
    ret = BadMbr(disk, ERR_MBR_UNREADABLE, ignoreErrors);
  } else if (mbr.signature != MBR_SIGNATURE) {
    DPRINTF("Info: No partition table present on this drive.\n");
    ret = AddFreeRecord(0, GeometrySectors(disk), disk, 0);
  } else {
    bool wholeVolume = false;
    uint8_t* sector0 = kvGetSectorBuffer();
    ret = sector0 == nullptr ? ERR_NO_SECTOR_BUFFER : kvPhysRead(disk, 0, sector0, 1);
    if (ret == KV_OK) ret = ReadWholeDiskVolume(disk, mbr, sector0, &wholeVolume);
    if (sector0 != nullptr) kvFreeSectorBuffer(&sector0);
    if (ret == KV_OK && wholeVolume) return ReportPartitionTable(disk, true);
    if (ret == KV_OK) ret = CheckTableUnits(disk, mbr);
    if (ret != KV_OK) return ret;
    std::optional<uint64_t> chainStart;
    ret = ReadEntries(disk, &mbr, 0, ignoreErrors, &chainStart);
    if (ret == KV_OK && !(disk->flags & DISK_BAD_TABLE) && disk->extended != nullptr)
      ret = ReadEpbrChain(disk, ignoreErrors);
  }
  if (ret != KV_OK) return ret;

  ret = CheckDiskTables(disk->index, ignoreErrors);
  if (ret == KV_OK && !(disk->flags & DISK_BAD_TABLE)) ret = ComputeFreeSpace(disk);
  return ret;
}

KVRET ReadTableEntry(TABLE_SECTOR* table, int diskIndex, uint32_t tableSector, int entryIndex,
                     bool ignoreErrors) {
  KVDISK* disk = DiskOfIndex(diskIndex);
  if (table == nullptr || disk == nullptr || entryIndex < 0 ||
      entryIndex >= static_cast<int>(MBR_ENTRY_COUNT))
    return ERR_BAD_ARGUMENT;
  MBR_ENTRY& entry = table->entries[entryIndex];
  uint8_t bootMenuFlag = 0;
  const char* bootMenuName = nullptr;

  // Every value is bounded in 64 bits before it becomes a sector number.
  uint64_t base = 0;
  if (tableSector != 0) {
    if (IsExtendedType(entry.type)) {
      if (disk->extended == nullptr) return ERR_NO_EXTENDED_RECORD;
      base = disk->extended->firstSector;
    } else {
      base = tableSector;
      bootMenuFlag = table->bootMenuFlag;
      bootMenuName = table->bootMenuName;
    }
  }
  // A table of 4096-byte sectors gives eight 512-byte sectors for each of its own.
  const uint64_t unit = (disk->flags & DISK_TABLE_4K) ? kUnitsPer4kSector : 1;
  const uint64_t start = base + EntryStart(entry) * unit;
  const uint64_t count = EntryCount(entry) * unit;
  const uint64_t end = start + count;
  const uint64_t onDisk = kvDiskDeviceSectors(disk);
  if (end > onDisk && (!ignoreErrors || end > kSectorLimit)) {
    DPRINTF("Error #%u: Partition ends after end of disk.\n  Sectors %llu to %llu do not lie on "
            "the disk's %llu sectors; the entry is left out.\n",
            ERR_ENDS_AFTER_DISK, static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(end), static_cast<unsigned long long>(onDisk));
    if (!ignoreErrors)
      kvNoteTableError(disk, ERR_ENDS_AFTER_DISK, kvTableEntryName(tableSector, entryIndex, start, count),
                       "ends after the end of the disk, which holds " + std::to_string(onDisk) + " sectors");
    entry.type = MBR_TYPE_EMPTY;   // nothing follows from an entry that was left out
    return KV_OK;
  }
  if (end > onDisk) {
    // With "IPE" the entry stays: the disk is taken as large as the entry needs, and nothing
    // is ever placed over its sectors.
    DPRINTF("Error #%u: Partition ends after end of disk.\n  Sectors %llu to %llu do not lie on "
            "the disk's %llu sectors; the entry stays.\n",
            ERR_ENDS_AFTER_DISK, static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(end), static_cast<unsigned long long>(onDisk));
  }
  if (IsExtendedType(entry.type) && CheckChainTarget(disk, tableSector, start, ignoreErrors) != KV_OK) {
    entry.type = MBR_TYPE_EMPTY;   // the chain is not followed there
    return KV_OK;
  }
  SetEntryStart(entry, static_cast<uint32_t>(start));

  KVPARTITION* record = nullptr;
  KVRET ret = kvAddPartitionRecord(disk, bootMenuFlag, bootMenuName, entry.bootIndicator,
                                   static_cast<uint32_t>(start), static_cast<uint32_t>(count),
                                   entry.type,
                                   tableSector, static_cast<uint8_t>(entryIndex), &record);
  if (ret != KV_OK) return OutOfMemory(ret) ? ret : BadMbr(disk, ret, ignoreErrors);
  // What is wrong with the entry is noted; the reading goes on to the end of the tables.
  CheckTableEntry(disk, &entry, record, ignoreErrors);
  return KV_OK;
}

KVRET kvAddPartitionRecord(KVDISK* disk, uint8_t bootMenuFlag, const char* bootMenuName,
                           uint8_t active, uint32_t firstSector, uint32_t count, uint8_t type,
                           uint32_t tableSector, uint8_t entryIndex, KVPARTITION** record) {
  if (record != nullptr) *record = nullptr;
  if (disk == nullptr) return ERR_BAD_ARGUMENT;
  KVPARTITION* p = nullptr;
  KVRET ret = kvGetMemory(static_cast<int32_t>(sizeof(KVPARTITION)), &p);
  if (ret != KV_OK) return ret;
  std::memset(p, 0, sizeof *p);

  const uint64_t end = uint64_t{firstSector} + count;
  const uint32_t cylinderSize = CylinderSize(disk);
  p->disk = disk;
  p->flags = PART_VALID;
  if (active != 0) p->flags |= PART_ACTIVE;
  if (tableSector != 0) p->flags |= PART_LOGICAL;
  if (end > disk->sectorsBelow1024) p->flags |= PART_BEYOND_BIOS;
  p->firstSector = firstSector;
  p->sectorCount = count;
  p->usedSectors = count;
  p->room = count;
  p->fileCount = 1;
  p->cylinderSize = cylinderSize;
  p->firstAlignedSize = cylinderSize != 0 ? cylinderSize - firstSector % cylinderSize : 0;
  p->tableSector = tableSector;
  p->entryIndex = entryIndex;
  p->type = type;
  p->fsClass = FS_UNKNOWN;
  p->letter = NO_LETTER;
  if (bootMenuName != nullptr) CopyBootMenuName(p->bootMenuName, bootMenuName);
  p->bootMenuFlag = bootMenuFlag;
  p->bytesPerSector = KV_SECTOR_SIZE;
  p->sectorsPerFsSector = 1;

  if (type != MBR_TYPE_EMPTY) {
    if (end > disk->totalSectors) GrowDisk(disk, end);
    ret = ClassifyPartition(p);
    if (ret != KV_OK) {
      kvFreeMemory(&p);
      return ret;
    }
    UpdatePartitionFlags(p);
  }
  InsertRecord(disk, p);
  if (record != nullptr) *record = p;
  return KV_OK;
}

KVRET BadMbr(KVDISK* disk, KVRET error, bool ignoreErrors) {
  if (error == KV_OK || ignoreErrors) return KV_OK;
  if (disk == nullptr) return error;
  DPRINTF("BadMbr: Drive %d, Partition table error #%lu.\n", disk->index,
          static_cast<unsigned long>(error));
  kvFreePartitionList(disk);
  disk->flags |= DISK_BAD_TABLE;
  disk->flags &= ~DISK_FREE_SPACE_CURRENT;
  KVPARTITION* p = nullptr;
  if (kvGetMemory(static_cast<int32_t>(sizeof(KVPARTITION)), &p) != KV_OK) return error;
  std::memset(p, 0, sizeof *p);
  // Not valid: no handle is ever opened on a bad table.
  p->disk = disk;
  p->fsClass = FS_BAD_TABLE;
  p->firstSector = 0;
  p->sectorCount = GeometrySectors(disk);
  p->usedSectors = p->sectorCount;
  p->room = p->sectorCount;
  p->fileCount = 1;
  p->cylinderSize = CylinderSize(disk);
  p->firstAlignedSize = p->cylinderSize;
  p->tableSector = error;
  p->entryIndex = NO_ENTRY;
  p->letter = NO_LETTER;
  p->bytesPerSector = KV_SECTOR_SIZE;
  p->sectorsPerFsSector = 1;
  disk->firstPartition = p;
  return KV_OK;
}

KVRET CheckDiskTables(int diskIndex, bool ignoreErrors) {
  KVDISK* disk = DiskOfIndex(diskIndex);
  if (disk == nullptr) return ERR_BAD_ARGUMENT;
  if (disk->flags & DISK_BAD_TABLE) return KV_OK;

  if (disk->extended != nullptr) {
    KVRET ret = AddFirstEpbrRecord(disk->extended);
    if (ret != KV_OK) return ret;
  }
  // Every error of the tables, the report's among them, has been noted: the first one found
  // is the table's.
  ReportPartitionTable(disk, ignoreErrors);
  return BadMbr(disk, ignoreErrors ? KV_OK : kvFirstTableError(disk), ignoreErrors);
}

KVRET AddFirstEpbrRecord(KVPARTITION* extended) {
  if (extended == nullptr || extended->disk == nullptr) return ERR_BAD_ARGUMENT;
  KVDISK* disk = extended->disk;
  // The first EPBR has no entry of its own: its record reaches to the end of the logical
  // partition it holds when that partition follows it directly, or is one track long.  A
  // first EPBR whose partition lies elsewhere (further up the extended partition) must not
  // cover the links and partitions in between.
  uint64_t count = disk->sectorsPerTrack;
  const KVPARTITION* next = extended->next;
  if (next != nullptr && PartitionKind(next) == FIND_LOGICAL &&
      next->tableSector == extended->firstSector && next->firstSector >= extended->firstSector)
    count = uint64_t{next->firstSector} + next->sectorCount - extended->firstSector;
  return kvAddPartitionRecord(disk, 0, nullptr, MBR_BOOT_INACTIVE, extended->firstSector,
                              static_cast<uint32_t>(count), MBR_TYPE_EXTENDED, NO_TABLE_SECTOR,
                              NO_ENTRY, nullptr);
}

const char* MegabyteText(uint64_t sectors) {
  static char text[32];
  const uint64_t tenths = (sectors * kTenthsPerMegabyte + kSectorsPerMegabyte / 2) /
                          kSectorsPerMegabyte;
  std::snprintf(text, sizeof text, "%llu.%llu",
                static_cast<unsigned long long>(tenths / kTenthsPerMegabyte),
                static_cast<unsigned long long>(tenths % kTenthsPerMegabyte));
  return text;
}
