// The file-system class of a partition record: its type byte, and a look at its first
// sectors (boot sector, ext2 superblock, the rows' probes) for label, serial and sector size.
#include <cstddef>
#include <cstring>

#include "engine/dos_boot.h"
#include "engine/fs_class.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"

namespace {

// Boot sector fields (engine/dos_boot.h).
constexpr size_t BOOT_OEM_NAME_OFFSET = offsetof(DOS_BPB, oemName);
constexpr size_t BOOT_BYTES_PER_SECTOR_OFFSET = offsetof(DOS_BPB, bytesPerSector);
constexpr size_t BOOT_SMALL_SECTORS_OFFSET = offsetof(DOS_BPB, totalSectors16);   // 0 on NTFS
constexpr size_t BOOT_LARGE_SECTORS_OFFSET = offsetof(DOS_BPB, totalSectors32);   // 0 on NTFS
// FAT12/16 and HPFS: 0x28 or 0x29.
constexpr size_t BOOT_EXT_SIGNATURE_OFFSET = offsetof(DOS_BOOT_SECTOR, extSignature);
constexpr size_t BOOT_SERIAL_OFFSET = offsetof(DOS_BOOT_SECTOR, serial);
constexpr size_t BOOT_LABEL_OFFSET = offsetof(DOS_BOOT_SECTOR, label);
constexpr size_t BOOT32_SERIAL_OFFSET = offsetof(DOS_BOOT_SECTOR32, serial);
constexpr size_t BOOT32_LABEL_OFFSET = offsetof(DOS_BOOT_SECTOR32, label);
constexpr size_t NTFS_SERIAL_OFFSET = offsetof(DOS_BOOT_SECTOR_NTFS, serial);
constexpr size_t BOOT_LABEL_SIZE = DOS_LABEL_SIZE;
constexpr uint8_t BOOT_EXT_SIGNATURE_OLD = 0x28;
constexpr uint8_t BOOT_EXT_SIGNATURE = 0x29;
constexpr char NTFS_OEM_NAME[] = "NTFS    ";
constexpr size_t NTFS_OEM_NAME_SIZE = sizeof NTFS_OEM_NAME - 1;
constexpr uint32_t FAT32_BACKUP_BOOT_SECTOR = 6;

// The ext2 superblock lies at byte 1024 of the partition.
constexpr uint32_t EXT2_SUPERBLOCK_SECTOR = 2;
constexpr size_t EXT2_MAGIC_OFFSET = 56;
constexpr size_t MINIX_MAGIC_OFFSET = 16;
constexpr uint16_t EXT2_MAGIC = 0xEF53;
constexpr uint16_t EXT2_OLD_MAGIC = 0xEF51;
constexpr uint16_t EXT_MAGIC = 0x137D;
constexpr uint16_t MINIX_MAGIC = 0x137F;
constexpr uint16_t MINIX_MAGIC_30 = 0x138F;
constexpr uint16_t MINIX2_MAGIC = 0x2468;

enum class Probe : uint8_t { kNone, kBootSector, kSuperBlock, kSwap };

struct ProbeRow {
  uint8_t type;
  Probe probe;
};

// The types whose first sectors are looked at.
constexpr ProbeRow kProbes[] = {
    {MBR_TYPE_FAT12, Probe::kBootSector},         {MBR_TYPE_FAT16, Probe::kBootSector},
    {MBR_TYPE_FAT16B, Probe::kBootSector},        {MBR_TYPE_FAT16X, Probe::kBootSector},
    {MBR_TYPE_HIDDEN_FAT12, Probe::kBootSector},  {MBR_TYPE_HIDDEN_FAT16, Probe::kBootSector},
    {MBR_TYPE_HIDDEN_FAT16B, Probe::kBootSector}, {MBR_TYPE_HIDDEN_FAT16X, Probe::kBootSector},
    {MBR_TYPE_FAT32, Probe::kBootSector},         {MBR_TYPE_FAT32X, Probe::kBootSector},
    {MBR_TYPE_HIDDEN_FAT32, Probe::kBootSector},  {MBR_TYPE_HIDDEN_FAT32X, Probe::kBootSector},
    {MBR_TYPE_IFS, Probe::kBootSector},           {MBR_TYPE_HIDDEN_IFS, Probe::kBootSector},
    {MBR_TYPE_OLD_MINIX, Probe::kSuperBlock},     {MBR_TYPE_MINIX_LINUX, Probe::kSuperBlock},
    {MBR_TYPE_LINUX, Probe::kSuperBlock},         {MBR_TYPE_LINUX_SWAP, Probe::kSwap},
};

constexpr uint8_t kFat32Types[] = {MBR_TYPE_FAT32, MBR_TYPE_FAT32X, MBR_TYPE_HIDDEN_FAT32,
                                   MBR_TYPE_HIDDEN_FAT32X};

Probe ProbeOf(uint8_t type) {
  for (const ProbeRow& row : kProbes)
    if (row.type == type) return row.probe;
  return Probe::kNone;
}

bool IsFat32Type(uint8_t type) {
  for (uint8_t t : kFat32Types)
    if (t == type) return true;
  return false;
}


// The 11-character label of a boot sector: trailing spaces cut, OEM characters as ANSI.
void LabelFromBootSector(const uint8_t* field, char* label) {
  char oem[BOOT_LABEL_SIZE + 1] = {};
  size_t length = BOOT_LABEL_SIZE;
  while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\0')) --length;
  std::memcpy(oem, field, length);
  ConvertName(NAME_ANSI, label, NAME_OEM, oem, KV_LABEL_SIZE);
  label[KV_LABEL_SIZE - 1] = '\0';
}

// Whether the first sector begins a volume: the boot signature, or a row's probe of a first
// sector without it (FsClassesProbeUnsigned).  Other tools and the systems that read these
// volumes take them without the signature, and so does the engine: such a volume is resized
// by its own engine, never as unformatted space.
bool BeginsVolume(const KVPARTITION* record, const uint8_t* sector) {
  return GetLe16(sector + MBR_SIGNATURE_OFFSET) == MBR_SIGNATURE ||
         FsClassesProbeUnsigned(record, sector);
}

void ProbeBootSector(KVPARTITION* record, FS_PROBE& probe, uint8_t* sector) {
  KVRET ret = kvReadPartitionSector(record, 0, sector);
  if (ret != KV_OK && IsFat32Type(record->type))
    ret = kvReadPartitionSector(record, FAT32_BACKUP_BOOT_SECTOR, sector);
  if (ret != KV_OK) {
    record->flags |= PART_UNREADABLE;
    record->fsClass = FsClassOfType(record->type, probe);   // the class of the type alone
    return;
  }
  probe.bootSignature = BeginsVolume(record, sector);
  probe.ntfsOemName =
      std::memcmp(sector + BOOT_OEM_NAME_OFFSET, NTFS_OEM_NAME, NTFS_OEM_NAME_SIZE) == 0 &&
      GetLe16(sector + BOOT_SMALL_SECTORS_OFFSET) == 0 &&
      GetLe32(sector + BOOT_LARGE_SECTORS_OFFSET) == 0;
  record->fsClass = FsClassOfType(record->type, probe);
  if (record->fsClass == FS_UNFORMATTED) {
    record->usedSectors = 0;
    record->freeSectors = record->sectorCount;
    return;
  }
  if (record->fsClass == FS_NTFS) {
    record->serial = GetLe32(sector + NTFS_SERIAL_OFFSET);
  } else if (IsFat32Type(record->type)) {
    LabelFromBootSector(sector + BOOT32_LABEL_OFFSET, record->label);
    record->serial = GetLe32(sector + BOOT32_SERIAL_OFFSET);
  } else if (sector[BOOT_EXT_SIGNATURE_OFFSET] == BOOT_EXT_SIGNATURE ||
             sector[BOOT_EXT_SIGNATURE_OFFSET] == BOOT_EXT_SIGNATURE_OLD) {
    LabelFromBootSector(sector + BOOT_LABEL_OFFSET, record->label);
    record->serial = GetLe32(sector + BOOT_SERIAL_OFFSET);
  }
  if (record->fsClass == FS_FAT || record->fsClass == FS_FAT32 || record->fsClass == FS_NTFS) {
    const uint16_t bytesPerSector = GetLe16(sector + BOOT_BYTES_PER_SECTOR_OFFSET);
    record->bytesPerSector = bytesPerSector;
    record->sectorsPerFsSector = static_cast<int16_t>(
        bytesPerSector % KV_SECTOR_SIZE == 0 ? bytesPerSector / KV_SECTOR_SIZE : 0);
  }
}

// CheckSuperBlock: only the ext2 magic changes the class; the others are only named.
void CheckSuperBlock(KVPARTITION* record, FS_PROBE& probe, uint8_t* sector) {
  if (kvReadPartitionSector(record, EXT2_SUPERBLOCK_SECTOR, sector) != KV_OK) {
    record->flags |= PART_UNREADABLE;
    record->fsClass = FsClassOfType(record->type, probe);
    return;
  }
  const uint16_t magic = GetLe16(sector + EXT2_MAGIC_OFFSET);
  const uint16_t minix = GetLe16(sector + MINIX_MAGIC_OFFSET);
  if (magic == EXT2_MAGIC) {
    DPRINTF("CheckSuperBlock: ext2 fs\n");
    probe.ext2Superblock = true;
  } else if (magic == EXT2_OLD_MAGIC) {
    DPRINTF("CheckSuperBlock: ext2 fs (pre 02b)\n");
  } else if (magic == EXT_MAGIC) {
    DPRINTF("CheckSuperBlock: ext fs\n");
  } else if (minix == MINIX_MAGIC) {
    DPRINTF("CheckSuperBlock: orig minix fs\n");
  } else if (minix == MINIX_MAGIC_30) {
    DPRINTF("CheckSuperBlock: minix (30) fs\n");
  } else if (minix == MINIX2_MAGIC) {
    DPRINTF("CheckSuperBlock: minix V2 fs\n");
  }
  record->fsClass = FsClassOfType(record->type, probe);
}

// The swap type names Linux swap only with the signature its row probes for.
void ProbeSwap(KVPARTITION* record, FS_PROBE& probe, uint8_t* sector) {
  const FS_CLASS* row = FindFsClass(FS_LINUX_SWAP);
  probe.swapSignature = row != nullptr && row->probeSignature != nullptr &&
                        row->probeSignature(record, sector);
  record->fsClass = FsClassOfType(record->type, probe);
}

}  // namespace

KVRET kvReadPartitionSector(const KVPARTITION* record, uint32_t offset, uint8_t* buffer) {
  const uint64_t sector = uint64_t{record->firstSector} + offset;
  if (offset >= record->sectorCount || sector >= kvDiskDeviceSectors(record->disk))
    return ERR_INTERNAL;
  return kvPhysRead(record->disk, static_cast<uint32_t>(sector), buffer, 1);
}

KVRET ClassifyPartition(KVPARTITION* record) {
  if (record == nullptr || record->disk == nullptr) return ERR_BAD_ARGUMENT;
  if (record->fsClass == FS_FREE) return KV_OK;
  FS_PROBE probe{};
  probe.inEpbr = record->tableSector != 0;
  probe.bootSignature = true;   // until a boot sector says otherwise

  const Probe kind = ProbeOf(record->type);
  if (kind == Probe::kNone) {
    record->fsClass = FsClassOfType(record->type, probe);
    if (record->fsClass == FS_EXTENDED && record->disk->extended == nullptr)
      record->disk->extended = record;
    return KV_OK;
  }
  uint8_t* sector = kvGetSectorBuffer();
  if (sector == nullptr) return ERR_NO_SECTOR_BUFFER;
  switch (kind) {
    case Probe::kBootSector: ProbeBootSector(record, probe, sector); break;
    case Probe::kSuperBlock: CheckSuperBlock(record, probe, sector); break;
    case Probe::kSwap: ProbeSwap(record, probe, sector); break;
    case Probe::kNone: break;
  }
  kvFreeSectorBuffer(&sector);
  return KV_OK;
}

KVRET kvCheckUnformatted(KVPARTITION* record) {
  if (record == nullptr || record->disk == nullptr) return ERR_BAD_ARGUMENT;
  uint8_t* sector = kvGetSectorBuffer();
  if (sector == nullptr) return ERR_NO_SECTOR_BUFFER;
  KVRET ret = kvReadPartitionSector(record, 0, sector);
  if (ret == KV_OK && BeginsVolume(record, sector)) ret = ERR_FORMATTED_SINCE_START;
  // An ext2 volume under a type that is not Linux's is no unformatted space either.
  if (ret == KV_OK && kvReadPartitionSector(record, EXT2_SUPERBLOCK_SECTOR, sector) == KV_OK &&
      GetLe16(sector + EXT2_MAGIC_OFFSET) == EXT2_MAGIC)
    ret = ERR_FORMATTED_SINCE_START;
  kvFreeSectorBuffer(&sector);
  return ret;
}
