// Sector-level writers of the partition tables: single MBR or EPBR entries, whole EPBRs,
// EPBR links, type bytes and wiped sectors.  Entries carry the CHS values the BIOS expects
// (the placeholder 1023/heads-1/sectors per track from cylinder 1024 on, engine/kvchs.h).
#include <cstring>

#include "engine/kvchs.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "engine/kvtable_edit_internal.h"

using kvtable::EntryOf;
using kvtable::RecordEnd;
using kvtable::SectorBuffer;

namespace {

bool HasEntry(const KVPARTITION* p) {
  return p->entryIndex != NO_ENTRY && p->tableSector != NO_TABLE_SECTOR;
}

// Fills one entry for the sectors [first, last]; the relative start is the caller's.
KVRET FillEntry(const KVDISK* disk, MBR_ENTRY* e, uint32_t first, uint32_t last,
                uint8_t bootIndicator, uint8_t type, uint32_t relativeStart) {
  if (last < first || last - first == UINT32_MAX) return ERR_BAD_ARGUMENT;
  e->bootIndicator = bootIndicator;
  LbaToChsRec(disk, first, &e->beginHead, &e->beginSectorCyl, &e->beginCylLow);
  e->type = type;
  LbaToChsRec(disk, last, &e->endHead, &e->endSectorCyl, &e->endCylLow);
  SetEntryStart(*e, relativeStart);
  SetEntryCount(*e, last - first + 1);
  return KV_OK;
}

// The relative start of an entry for absolute sector `first` in table sector `tableSector`:
// absolute in the MBR; in an EPBR from the extended partition's start for a link, from the
// EPBR itself for anything else.
KVRET RelativeStart(const KVDISK* disk, uint32_t tableSector, bool link, uint32_t first,
                    uint32_t* relative) {
  if (tableSector == 0) {
    *relative = first;
    return KV_OK;
  }
  uint32_t base = tableSector;
  if (link) {
    if (disk->extended == nullptr) return ERR_NO_EXTENDED_RECORD;
    base = disk->extended->firstSector;
  }
  // An entry never points at or before its base: the chain must run forward.
  if (first <= base) return ERR_BAD_ARGUMENT;
  *relative = first - base;
  return KV_OK;
}

// A table sector is written between two barriers: an entry lands only after everything it
// points at (the volume it now covers, a marker type's data), and before every write that
// counts on it (the data a marked entry lets the engine overwrite, the real type written
// last).
KVRET WriteTableSector(KVDISK* disk, uint32_t sector, const void* bytes) {
  KVRET ret = kvPhysFlush(disk);
  if (ret == KV_OK) ret = kvPhysWrite(disk, sector, bytes, 1);
  if (ret == KV_OK) ret = kvPhysFlush(disk);
  return ret;
}

// Reads a table sector, lets `edit` change it, writes it back.
template <typename Edit>
KVRET RewriteSector(KVDISK* disk, uint32_t sector, Edit edit) {
  SectorBuffer buffer;
  if (!buffer.ok()) return ERR_NO_SECTOR_BUFFER;
  KVRET ret = kvPhysRead(disk, sector, buffer.get(), 1);
  if (ret == KV_OK) ret = edit(buffer.get());
  if (ret == KV_OK) ret = WriteTableSector(disk, sector, buffer.get());
  return ret;
}

// The type of the first link entry of a table sector (MBR_TYPE_EXTENDED when it has none): a
// link rewritten keeps the extended type another tool gave it.
uint8_t LinkTypeOf(uint8_t* sector) {
  for (unsigned i = 0; i < MBR_ENTRY_COUNT; ++i)
    if (IsExtendedType(EntryOf(sector, i)->type)) return EntryOf(sector, i)->type;
  return MBR_TYPE_EXTENDED;
}

// A new EPBR sector: the boot code (everything before the entries, the boot-menu bytes
// among it) of the EPBR at `codeSector` when that sector holds a table, else zeros; no
// entries; the signature.  An EPBR's boot code is the one thing a table edit has no reason to change.
KVRET StartEpbrSector(KVDISK* disk, uint32_t codeSector, uint8_t* sector) {
  std::memset(sector, 0, MBR_SECTOR_SIZE);
  if (codeSector != NO_TABLE_SECTOR) {
    KVRET ret = kvPhysRead(disk, codeSector, sector, 1);
    if (ret != KV_OK) return ret;
    if (GetLe16(sector + MBR_SIGNATURE_OFFSET) != MBR_SIGNATURE)
      std::memset(sector, 0, MBR_SECTOR_SIZE);
    std::memset(sector + MBR_TABLE_OFFSET, 0, MBR_SECTOR_SIZE - MBR_TABLE_OFFSET);
  }
  PutLe16(sector + MBR_SIGNATURE_OFFSET, MBR_SIGNATURE);
  return KV_OK;
}

// The sector already says what the boot-menu flag and name say (the name as the table reader
// takes it: trailing spaces and zeros cut).  Its bytes then stay as they are: they may be part
// of boot code that another program put there.
bool SameBootMenu(const uint8_t* sector, uint8_t flag, const char* name) {
  if (sector[MBR_BOOTMENU_FLAG_OFFSET] != flag) return false;
  // The name as the table reader keeps it: trailing blanks and NULs cut.  A name read from
  // this sector may hold a NUL inside; it is the same name, whatever follows the NUL.
  char stored[MBR_BOOTMENU_NAME_SIZE + 1] = {};
  std::memcpy(stored, sector + MBR_BOOTMENU_NAME_OFFSET, MBR_BOOTMENU_NAME_SIZE);
  for (size_t length = MBR_BOOTMENU_NAME_SIZE;
       length > 0 && (stored[length - 1] == ' ' || stored[length - 1] == '\0'); --length)
    stored[length - 1] = '\0';
  return std::strncmp(stored, name, MBR_BOOTMENU_NAME_SIZE + 1) == 0;
}

}  // namespace

KVRET kvWriteTableEntry(KVDISK* disk, uint32_t tableSector, uint8_t entryIndex,
                        uint32_t firstSector, uint32_t lastSector, uint8_t bootIndicator,
                        uint8_t type) {
  if (entryIndex == NO_ENTRY) return KV_OK;
  if (disk == nullptr || entryIndex >= MBR_ENTRY_COUNT || tableSector == NO_TABLE_SECTOR)
    return ERR_BAD_ARGUMENT;
  if (KVRET refused = kvtable::RefuseReadOnlyDisk(disk); refused != KV_OK) return refused;
  MBR_ENTRY entry{};
  if (type != MBR_TYPE_EMPTY) {
    uint32_t relative = 0;
    KVRET ret = RelativeStart(disk, tableSector, IsExtendedType(type), firstSector, &relative);
    if (ret == KV_OK)
      ret = FillEntry(disk, &entry, firstSector, lastSector, bootIndicator, type, relative);
    if (ret != KV_OK) return ret;
  }
  return RewriteSector(disk, tableSector, [&](uint8_t* sector) {
    std::memcpy(EntryOf(sector, entryIndex), &entry, sizeof entry);
    return KV_OK;
  });
}

namespace {

// A logical partition that got a new end: the record of the EPBR that holds it (which reaches
// to the end of its partition) follows, as a fresh reading of the first EPBR gives it, so that
// the free space and the room of the other logical partitions are computed from the new end.
// Nothing is written.
KVRET FollowWithEpbr(KVPARTITION* logical, uint32_t newEnd) {
  if (PartitionKind(logical) != FIND_LOGICAL) return KV_OK;
  KVPARTITION* own = FindLogicalEpbr(logical);
  if (own == nullptr || own->firstSector >= logical->firstSector || logical->tableSector != own->firstSector ||
      RecordEnd(own) <= logical->firstSector)
    return KV_OK;
  kvtable::SetRecordBounds(own, own->firstSector, newEnd - own->firstSector);
  return KV_OK;
}

}  // namespace

KVRET kvSetEntryBounds(KVPARTITION* record, uint32_t newFirst, uint32_t newEnd) {
  if (record == nullptr || record->disk == nullptr || newEnd <= newFirst)
    return ERR_BAD_ARGUMENT;
  KVDISK* disk = record->disk;
  if (KVRET refused = kvtable::RefuseReadOnlyDisk(disk); refused != KV_OK) return refused;
  if (HasEntry(record)) {
    if (record->entryIndex >= MBR_ENTRY_COUNT) return ERR_BAD_ARGUMENT;
    uint32_t relative = 0;
    KVRET ret = RelativeStart(disk, record->tableSector, record->fsClass == FS_EPBR, newFirst,
                              &relative);
    // The entry keeps what it says of the partition: its boot indicator, and the marker
    // type while an operation on the partition is unfinished.
    MBR_ENTRY entry{};
    const uint8_t boot = (record->flags & PART_ACTIVE) ? MBR_BOOT_ACTIVE : MBR_BOOT_INACTIVE;
    const uint8_t type = (record->flags & PART_MARKER_TYPE) ? MBR_TYPE_RECOVERY : record->type;
    if (ret == KV_OK) ret = FillEntry(disk, &entry, newFirst, newEnd - 1, boot, type, relative);
    if (ret == KV_OK) {
      ret = RewriteSector(disk, record->tableSector, [&](uint8_t* sector) {
        std::memcpy(EntryOf(sector, record->entryIndex), &entry, sizeof entry);
        return KV_OK;
      });
    }
    if (ret != KV_OK) return ret;
  }
  kvtable::SetRecordBounds(record, newFirst, newEnd - newFirst);
  return FollowWithEpbr(record, newEnd);
}

KVRET kvWriteEpbr(KVDISK* disk, uint32_t extendedStart, uint32_t epbrSector,
                  uint32_t logicalFirst, uint32_t logicalLast, uint8_t bootIndicator,
                  uint8_t type, uint32_t nextFirst, uint32_t nextLast, uint8_t bootMenuFlag,
                  const char* bootMenuName, uint32_t codeSector, uint8_t linkType) {
  if (!IsExtendedType(linkType)) linkType = MBR_TYPE_EXTENDED;
  if (disk == nullptr) return ERR_BAD_ARGUMENT;
  if (epbrSector < extendedStart) return ERR_EPBR_LINK_POSITION;
  // A link may point back towards the disk start (a chain whose links are not in disk order),
  // but never at its own EPBR or outside the extended partition.
  if (nextFirst != 0 && (nextFirst == epbrSector || nextFirst <= extendedStart))
    return ERR_EPBR_LINK_POSITION;
  if (logicalFirst != 0 && logicalFirst <= epbrSector) return ERR_BAD_ARGUMENT;
  SectorBuffer buffer;
  if (!buffer.ok()) return ERR_NO_SECTOR_BUFFER;
  uint8_t* sector = buffer.get();
  KVRET ret = StartEpbrSector(disk, codeSector, sector);
  if (ret != KV_OK) return ret;
  if (bootMenuName != nullptr && !SameBootMenu(sector, bootMenuFlag, bootMenuName)) {
    sector[MBR_BOOTMENU_FLAG_OFFSET] = bootMenuFlag;
    char* name = reinterpret_cast<char*>(sector + MBR_BOOTMENU_NAME_OFFSET);
    std::memset(name, ' ', MBR_BOOTMENU_NAME_SIZE);
    for (size_t i = 0; i < MBR_BOOTMENU_NAME_SIZE && bootMenuName[i] != '\0'; ++i)
      name[i] = bootMenuName[i];
  }
  unsigned slot = 0;
  if (logicalFirst != 0) {
    ret = FillEntry(disk, EntryOf(sector, slot++), logicalFirst, logicalLast, bootIndicator,
                    type, logicalFirst - epbrSector);
  }
  if (ret == KV_OK && nextFirst != 0) {
    ret = FillEntry(disk, EntryOf(sector, slot), nextFirst, nextLast, MBR_BOOT_INACTIVE,
                    linkType, nextFirst - extendedStart);
  }
  if (ret == KV_OK) ret = WriteTableSector(disk, epbrSector, sector);
  return ret;
}

KVRET kvWriteEpbrLink(KVPARTITION* link, uint32_t sector) {
  if (link == nullptr || link->disk == nullptr) return ERR_BAD_ARGUMENT;
  KVDISK* disk = link->disk;
  KVPARTITION* next = NextEpbrLink(link);
  if (next != nullptr && sector >= next->firstSector) return ERR_EPBR_LINK_POSITION;
  SectorBuffer buffer;
  if (!buffer.ok()) return ERR_NO_SECTOR_BUFFER;
  uint8_t* epbr = buffer.get();
  // The boot code of the EPBR that is the chain's first now.
  KVRET ret = StartEpbrSector(disk, link->firstSector, epbr);
  if (ret != KV_OK) return ret;
  // The link sits in the second entry, counted from `sector`: the start of the extended
  // partition whose first EPBR this becomes.
  constexpr unsigned kLinkSlot = 1;
  if (next != nullptr && next->sectorCount != 0) {
    ret = FillEntry(disk, EntryOf(epbr, kLinkSlot), next->firstSector,
                    static_cast<uint32_t>(RecordEnd(next) - 1), MBR_BOOT_INACTIVE,
                    IsExtendedType(next->type) ? next->type : MBR_TYPE_EXTENDED,
                    next->firstSector - sector);
  }
  if (ret == KV_OK) ret = WriteTableSector(disk, sector, epbr);
  if (ret == KV_OK && next != nullptr) {
    next->tableSector = sector;
    next->entryIndex = kLinkSlot;
  }
  return ret;
}

KVRET WipeSector(KVDISK* disk, uint32_t sector) {
  if (disk == nullptr) return ERR_BAD_ARGUMENT;
  SectorBuffer buffer;
  if (!buffer.ok()) return ERR_NO_SECTOR_BUFFER;
  std::memset(buffer.get(), WIPE_BYTE, MBR_SECTOR_SIZE);
  return WriteTableSector(disk, sector, buffer.get());
}

namespace {

// An empty entry has no bounds to keep: giving it a type would make a partition of whatever
// the zeros say.
KVRET RefuseEmptyEntry(const KVPARTITION* record, const MBR_ENTRY* e) {
  if (e->type != MBR_TYPE_EMPTY) return KV_OK;
  DPRINTF("kvSetPartitionType: entry %u of sector %lu is empty\n", record->entryIndex,
          static_cast<unsigned long>(record->tableSector));
  return ERR_BAD_ARGUMENT;
}

KVRET CheckTypeChange(const KVPARTITION* record, uint8_t type) {
  if (record == nullptr || record->disk == nullptr || type == MBR_TYPE_EMPTY ||
      record->fsClass == FS_FREE || record->fsClass == FS_BAD_TABLE)
    return ERR_BAD_ARGUMENT;
  if (KVRET refused = kvtable::RefuseReadOnlyDisk(record->disk); refused != KV_OK) return refused;
  if (HasEntry(record) && record->entryIndex >= MBR_ENTRY_COUNT) return ERR_BAD_ARGUMENT;
  return KV_OK;
}

// The record takes the type and class its entry now holds.
KVRET TakeType(KVPARTITION* record, uint8_t type, uint8_t fsClass) {
  if (type == MBR_TYPE_RECOVERY) {
    record->flags |= PART_MARKER_TYPE;
    return KV_OK;
  }
  record->type = type;
  record->fsClass = fsClass;
  record->flags &= ~PART_MARKER_TYPE;
  if (IsStrictType(type)) record->flags |= PART_STRICT_TYPE;
  else record->flags &= ~PART_STRICT_TYPE;
  kvCheckRestartNeeded(OSOP_TYPE_CHANGE, record);
  return KV_OK;
}

}  // namespace

KVRET kvSetPartitionType(KVPARTITION* record, uint8_t type, uint8_t fsClass) {
  if (KVRET ret = CheckTypeChange(record, type); ret != KV_OK) return ret;
  if (HasEntry(record)) {
    KVRET ret = RewriteSector(record->disk, record->tableSector, [&](uint8_t* sector) {
      MBR_ENTRY* e = EntryOf(sector, record->entryIndex);
      if (KVRET empty = RefuseEmptyEntry(record, e); empty != KV_OK) return empty;
      e->type = type;
      return KV_OK;
    });
    if (ret != KV_OK) return ret;
  }
  return TakeType(record, type, fsClass);
}

KVRET kvSetPartitionTypeIfChanged(KVPARTITION* record, uint8_t type, uint8_t fsClass) {
  if (KVRET ret = CheckTypeChange(record, type); ret != KV_OK) return ret;
  if (HasEntry(record)) {
    SectorBuffer buffer;
    if (!buffer.ok()) return ERR_NO_SECTOR_BUFFER;
    KVRET ret = kvPhysRead(record->disk, record->tableSector, buffer.get(), 1);
    const MBR_ENTRY* e = EntryOf(buffer.get(), record->entryIndex);
    if (ret == KV_OK) ret = RefuseEmptyEntry(record, e);
    if (ret != KV_OK) return ret;
    if (e->type != type) return kvSetPartitionType(record, type, fsClass);
  }
  return TakeType(record, type, fsClass);
}

namespace kvtable {

KVRET SetEpbrLink(KVDISK* disk, uint32_t epbrSector, uint32_t nextFirst, uint32_t nextLast,
                  uint8_t* entryUsed) {
  *entryUsed = NO_ENTRY;
  if (disk == nullptr) return ERR_BAD_ARGUMENT;
  if (nextFirst != 0 && nextFirst == epbrSector) return ERR_EPBR_LINK_POSITION;
  MBR_ENTRY link{};
  if (nextFirst != 0) {
    uint32_t relative = 0;
    KVRET ret = RelativeStart(disk, epbrSector, true, nextFirst, &relative);
    if (ret == KV_OK)
      ret = FillEntry(disk, &link, nextFirst, nextLast, MBR_BOOT_INACTIVE, MBR_TYPE_EXTENDED,
                      relative);
    if (ret != KV_OK) return ret;
  }
  uint8_t used = NO_ENTRY;
  KVRET ret = RewriteSector(disk, epbrSector, [&](uint8_t* sector) {
    link.type = LinkTypeOf(sector);
    for (unsigned i = 0; i < MBR_ENTRY_COUNT; ++i) {
      MBR_ENTRY* e = EntryOf(sector, i);
      if (IsExtendedType(e->type)) std::memset(e, 0, sizeof *e);
    }
    if (nextFirst != 0) {
      for (unsigned i = 0; i < MBR_ENTRY_COUNT && used == NO_ENTRY; ++i)
        if (EntryOf(sector, i)->type == MBR_TYPE_EMPTY) used = static_cast<uint8_t>(i);
      if (used == NO_ENTRY) return ERR_BAD_ARGUMENT;
      std::memcpy(EntryOf(sector, used), &link, sizeof link);
    }
    PutLe16(sector + MBR_SIGNATURE_OFFSET, MBR_SIGNATURE);
    return KV_OK;
  });
  if (ret == KV_OK) *entryUsed = used;
  return ret;
}

}  // namespace kvtable
