// The file-system class of a partition record: its type byte, and a look at its first
// sectors (the boot sector, or the signature a row probes for), and the row's reading of the
// boot sector for label, serial and sector size.
#include "engine/fs_class.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"
#include "engine/mbr_types.h"

namespace {

// FAT32 keeps a backup of its boot sector here, read when the first sector cannot be.
constexpr uint32_t FAT32_BACKUP_BOOT_SECTOR = 6;

constexpr uint8_t kFat32Types[] = {MBR_TYPE_FAT32, MBR_TYPE_FAT32X, MBR_TYPE_HIDDEN_FAT32,
                                   MBR_TYPE_HIDDEN_FAT32X};

bool IsFat32Type(uint8_t type) {
  for (uint8_t t : kFat32Types)
    if (t == type) return true;
  return false;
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
  probe.namedClass = FsClassClaimingBootSector(sector);
  record->fsClass = FsClassOfType(record->type, probe);
  if (record->fsClass == FS_UNFORMATTED) {
    record->usedSectors = 0;
    record->freeSectors = record->sectorCount;
    return;
  }
  const FS_CLASS* row = FindFsClass(record->fsClass);
  if (row != nullptr && row->takeBootSector != nullptr) row->takeBootSector(record, sector);
}

// A type that names its class only with the class's own signature: the row's probe looks.
void ProbeSignature(KVPARTITION* record, uint8_t signatureClass, FS_PROBE& probe,
                    uint8_t* sector) {
  const FS_CLASS* row = FindFsClass(signatureClass);
  bool found = false;
  if (row != nullptr && row->probeSignature != nullptr &&
      row->probeSignature(record, sector, &found) != KV_OK)
    record->flags |= PART_UNREADABLE;
  if (found) probe.signatureClass = signatureClass;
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

  uint8_t signatureClass = FS_UNKNOWN;
  const TYPE_PROBE kind = ProbeOfType(record->type, &signatureClass);
  if (kind == TYPE_PROBE::kNone) {
    record->fsClass = FsClassOfType(record->type, probe);
    if (record->fsClass == FS_EXTENDED && record->disk->extended == nullptr)
      record->disk->extended = record;
    return KV_OK;
  }
  uint8_t* sector = kvGetSectorBuffer();
  if (sector == nullptr) return ERR_NO_SECTOR_BUFFER;
  if (kind == TYPE_PROBE::kBootSector) ProbeBootSector(record, probe, sector);
  else ProbeSignature(record, signatureClass, probe, sector);
  kvFreeSectorBuffer(&sector);
  return KV_OK;
}

KVRET kvCheckUnformatted(KVPARTITION* record) {
  if (record == nullptr || record->disk == nullptr) return ERR_BAD_ARGUMENT;
  uint8_t* sector = kvGetSectorBuffer();
  if (sector == nullptr) return ERR_NO_SECTOR_BUFFER;
  KVRET ret = kvReadPartitionSector(record, 0, sector);
  if (ret == KV_OK && BeginsVolume(record, sector)) ret = ERR_FORMATTED_SINCE_START;
  // A volume whose signature marks it under any type (ext2's superblock) is no unformatted
  // space either.
  if (ret == KV_OK && FsClassesFindSignature(record, sector)) ret = ERR_FORMATTED_SINCE_START;
  kvFreeSectorBuffer(&sector);
  return ret;
}
