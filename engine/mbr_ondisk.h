// The PC partition table as it lies on disk: MBR and EPBR sectors and their entries.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/byteorder.h"


constexpr size_t MBR_SECTOR_SIZE = 512;
constexpr size_t MBR_BOOTMENU_FLAG_OFFSET = 394;   // EPBR: boot-menu flag
constexpr size_t MBR_BOOTMENU_NAME_OFFSET = 395;   // EPBR: 8-character boot-menu name
constexpr size_t MBR_BOOTMENU_NAME_SIZE = 8;
constexpr size_t MBR_DISK_SIGNATURE_OFFSET = 440;
constexpr size_t MBR_TABLE_OFFSET = 446;
constexpr size_t MBR_ENTRY_COUNT = 4;
constexpr size_t MBR_ENTRY_SIZE = 16;
constexpr size_t MBR_SIGNATURE_OFFSET = 510;
constexpr uint16_t MBR_SIGNATURE = 0xAA55;         // bytes 0x55 0xAA
constexpr uint16_t MBR_NO_SIGNATURE = 0xF6F6;      // preset before a read
constexpr uint8_t MBR_BOOT_ACTIVE = 0x80;
constexpr uint8_t MBR_BOOT_INACTIVE = 0x00;
constexpr uint8_t WIPE_BYTE = 0xF6;

// One 16-byte entry.  CHS triples: head, sector | cylinder bits 8-9 << 6, cylinder bits 0-7.
#pragma pack(push, 1)
struct MBR_ENTRY {
  /*00*/ uint8_t bootIndicator;
  /*01*/ uint8_t beginHead;
  /*02*/ uint8_t beginSectorCyl;
  /*03*/ uint8_t beginCylLow;
  /*04*/ uint8_t type;
  /*05*/ uint8_t endHead;
  /*06*/ uint8_t endSectorCyl;
  /*07*/ uint8_t endCylLow;
  /*08*/ uint8_t relativeStart[4];
  /*0C*/ uint8_t sectorCount[4];
};
#pragma pack(pop)
static_assert(sizeof(MBR_ENTRY) == MBR_ENTRY_SIZE);
static_assert(offsetof(MBR_ENTRY, type) == 0x04);
static_assert(offsetof(MBR_ENTRY, relativeStart) == 0x08);
static_assert(offsetof(MBR_ENTRY, sectorCount) == 0x0C);

inline uint32_t EntryStart(const MBR_ENTRY& e) { return GetLe32(e.relativeStart); }
inline uint32_t EntryCount(const MBR_ENTRY& e) { return GetLe32(e.sectorCount); }
inline void SetEntryStart(MBR_ENTRY& e, uint32_t v) { PutLe32(e.relativeStart, v); }
inline void SetEntryCount(MBR_ENTRY& e, uint32_t v) { PutLe32(e.sectorCount, v); }

// A decoded CHS triple.
struct CHS {
  uint32_t cylinder;
  uint32_t head;
  uint32_t sector;
};

constexpr uint32_t CHS_MAX_CYLINDER = 1023;       // the largest cylinder a triple holds
constexpr uint32_t CHS_CYLINDER_LIMIT = 1024;
