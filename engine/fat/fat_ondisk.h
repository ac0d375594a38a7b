// FAT12/16/32 as it lies on disk: boot sector (with the FAT32 extension), FSInfo sector,
// directory entry and long-name slot, and the named values the engine reads and writes.
// Records and constants only; the code that reads them lives in engine/fat.
//
// Every multi-byte field is little-endian and most are unaligned, so fields are byte arrays
// behind FAT_LE16 / FAT_LE32 (the byte-order layer's LE16 / LE32) and are read and written
// through their accessors only.  Records
// are copied in and out of sector buffers with memcpy (no pointer casts into a buffer).
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/dos_boot.h"
#include "platform/byteorder.h"

// ---- Little-endian fields ------------------------------------------------------------------

// The byte-order layer's fields (platform/byteorder.h).
using FAT_LE16 = LE16;
using FAT_LE32 = LE32;

// ---- Sizes and limits ----------------------------------------------------------------------

constexpr uint32_t FAT_BOOT_SECTOR_SIZE = 512;     // the part of sector 0 that holds the record
constexpr uint32_t FAT_MIN_SECTOR_SIZE = DOS_MIN_SECTOR_SIZE;
constexpr uint32_t FAT_MAX_SECTOR_SIZE = DOS_MAX_SECTOR_SIZE;
constexpr uint32_t FAT_MAX_SECTORS_PER_CLUSTER = DOS_MAX_SECTORS_PER_CLUSTER;
constexpr uint32_t FAT_DIR_ENTRY_SIZE = 32;
constexpr uint32_t FAT_NAME_SIZE = 8;
constexpr uint32_t FAT_EXT_SIZE = 3;
constexpr uint32_t FAT_NAME83_SIZE = FAT_NAME_SIZE + FAT_EXT_SIZE;   // 11
constexpr uint32_t FAT_LABEL_SIZE = DOS_LABEL_SIZE;
constexpr uint32_t FAT_OEM_NAME_SIZE = DOS_OEM_NAME_SIZE;
constexpr uint32_t FAT_FS_TYPE_SIZE = DOS_FS_TYPE_SIZE;

// Cluster counts that decide the width of the FAT: below 4085 clusters FAT12, below 65525
// FAT16 (for a boot sector of the FAT12/16 form).  A boot sector of the FAT32 form is FAT32
// whatever its count.
constexpr uint32_t FAT12_CLUSTER_LIMIT = 4085;
constexpr uint32_t FAT16_CLUSTER_LIMIT = 65525;

// ---- Boot sector ---------------------------------------------------------------------------

// The BIOS parameter block shared by all three widths (bytes 0x00-0x23), and the FAT12/16
// boot sector: the DOS boot sector (engine/dos_boot.h).
using FAT_BPB = DOS_BPB;
using FAT_BOOT16 = DOS_BOOT_SECTOR;
static_assert(sizeof(FAT_BOOT16) == FAT_BOOT_SECTOR_SIZE);

// The FAT32 boot sector: the DOS boot sector's FAT32 form (engine/dos_boot.h).
using FAT_BOOT32 = DOS_BOOT_SECTOR32;

// Byte offsets of the fields that code outside the records patches in a sector image (the
// saved boot-sector files, the hidden-sectors rewrite).
constexpr size_t FAT_BOOT_BYTES_PER_SECTOR_OFFSET = offsetof(FAT_BPB, bytesPerSector);
constexpr size_t FAT_BOOT_HIDDEN_SECTORS_OFFSET = offsetof(FAT_BPB, hiddenSectors);
constexpr size_t FAT16_BOOT_LABEL_OFFSET = offsetof(FAT_BOOT16, label);     // 43
constexpr size_t FAT32_BOOT_LABEL_OFFSET = offsetof(FAT_BOOT32, label);     // 71
constexpr size_t FAT16_BOOT_SERIAL_OFFSET = offsetof(FAT_BOOT16, serial);   // 39
constexpr size_t FAT32_BOOT_SERIAL_OFFSET = offsetof(FAT_BOOT32, serial);   // 67

constexpr uint16_t FAT_BOOT_SIGNATURE = 0xAA55;           // bytes 0x55 0xAA at 0x1FE
constexpr uint32_t FAT32_BOOT_SIGNATURE = 0xAA550000u;    // bytes 00 00 55 AA at 0x1FC
constexpr uint8_t FAT_EXT_BOOT_SIGNATURE = 0x29;
constexpr uint8_t FAT_MEDIA_FIXED_DISK = 0xF8;
constexpr uint8_t FAT_DRIVE_FIXED_DISK = 0x80;
constexpr uint8_t FAT_NEVER_WRITTEN_BYTE = 0xF6;          // the fill of a sector never written

// The jump at the start of the boot sector: a short jump over the parameter block, then NOP.
// A jump is valid when it is EB xx 90 or a near jump E9 xx xx.
constexpr uint8_t FAT_JUMP_SHORT = 0xEB;
constexpr uint8_t FAT_JUMP_NEAR = 0xE9;
constexpr uint8_t FAT_JUMP_NOP = 0x90;
constexpr uint8_t FAT16_JUMP_TARGET = 0x3C;   // EB 3C 90: over the FAT12/16 parameter block
constexpr uint8_t FAT32_JUMP_TARGET = 0x58;   // EB 58 90: over the FAT32 parameter block

// The label field of a volume without a label.
constexpr char FAT_NO_NAME_LABEL[] = "NO NAME    ";
static_assert(sizeof(FAT_NO_NAME_LABEL) == FAT_LABEL_SIZE + 1);

constexpr char FAT16_OEM_NAME[] = "MSWIN4.0";
constexpr char FAT32_OEM_NAME[] = "MSWIN4.1";
constexpr char FAT12_FS_TYPE[] = "FAT12   ";
constexpr char FAT16_FS_TYPE[] = "FAT16   ";
constexpr char FAT32_FS_TYPE[] = "FAT32   ";
static_assert(sizeof(FAT16_OEM_NAME) == FAT_OEM_NAME_SIZE + 1);
static_assert(sizeof(FAT12_FS_TYPE) == FAT_FS_TYPE_SIZE + 1);

// FAT32 extended flags.
constexpr uint16_t FAT32_FLAG_ONE_ACTIVE = 0x0080;        // only the FAT of bits 0-3 is in use
constexpr uint16_t FAT32_FLAG_ACTIVE_MASK = 0x000F;
constexpr uint16_t FAT32_FLAGS_KEPT = 0xFF70;             // bits kept as read on a rewrite
constexpr uint16_t FAT32_DEFAULT_FSINFO_SECTOR = 1;
constexpr uint16_t FAT32_DEFAULT_BACKUP_BOOT_SECTOR = 6;
constexpr uint32_t FAT32_MIN_RESERVED_SECTORS = 32;

// ---- FSInfo sector (FAT32) -----------------------------------------------------------------

#pragma pack(push, 1)
struct FAT_FSINFO {
  /*000*/ FAT_LE32 leadSignature;        // FAT_FSINFO_LEAD_SIGNATURE "RRaA"
  /*004*/ uint8_t reserved1[480];
  /*1E4*/ FAT_LE32 structSignature;      // FAT_FSINFO_STRUCT_SIGNATURE "rrAa"
  /*1E8*/ FAT_LE32 freeCount;            // FAT_FSINFO_UNKNOWN when not known
  /*1EC*/ FAT_LE32 nextFree;             // FAT_FSINFO_UNKNOWN when not known
  /*1F0*/ uint8_t reserved2[12];
  /*1FC*/ FAT_LE32 trailSignature;       // FAT32_BOOT_SIGNATURE
};
#pragma pack(pop)
static_assert(sizeof(FAT_FSINFO) == 512);
static_assert(offsetof(FAT_FSINFO, leadSignature) == 0x000);
static_assert(offsetof(FAT_FSINFO, structSignature) == 0x1E4);
static_assert(offsetof(FAT_FSINFO, freeCount) == 0x1E8);
static_assert(offsetof(FAT_FSINFO, nextFree) == 0x1EC);
static_assert(offsetof(FAT_FSINFO, trailSignature) == 0x1FC);

constexpr uint32_t FAT_FSINFO_LEAD_SIGNATURE = 0x41615252u;
constexpr uint32_t FAT_FSINFO_STRUCT_SIGNATURE = 0x61417272u;
constexpr uint32_t FAT_FSINFO_UNKNOWN = 0xFFFFFFFFu;

// ---- Directory entry -----------------------------------------------------------------------

#pragma pack(push, 1)
struct FAT_DIRENTRY {
  /*00*/ char name[FAT_NAME_SIZE];       // blank-padded upper case; [0] also marks free/deleted
  /*08*/ char ext[FAT_EXT_SIZE];
  /*0B*/ uint8_t attribute;
  /*0C*/ uint8_t ntReserved;
  /*0D*/ uint8_t createTimeTenth;
  /*0E*/ FAT_LE16 createTime;
  /*10*/ FAT_LE16 createDate;
  /*12*/ FAT_LE16 accessDate;
  /*14*/ FAT_LE16 clusterHigh;           // FAT32: high word of the start; FAT12/16: OS/2 EA handle
  /*16*/ FAT_LE16 time;
  /*18*/ FAT_LE16 date;
  /*1A*/ FAT_LE16 clusterLow;
  /*1C*/ FAT_LE32 size;
};
#pragma pack(pop)
static_assert(sizeof(FAT_DIRENTRY) == FAT_DIR_ENTRY_SIZE);
static_assert(offsetof(FAT_DIRENTRY, name) == 0x00);
static_assert(offsetof(FAT_DIRENTRY, ext) == 0x08);
static_assert(offsetof(FAT_DIRENTRY, attribute) == 0x0B);
static_assert(offsetof(FAT_DIRENTRY, ntReserved) == 0x0C);
static_assert(offsetof(FAT_DIRENTRY, createTimeTenth) == 0x0D);
static_assert(offsetof(FAT_DIRENTRY, createTime) == 0x0E);
static_assert(offsetof(FAT_DIRENTRY, createDate) == 0x10);
static_assert(offsetof(FAT_DIRENTRY, accessDate) == 0x12);
static_assert(offsetof(FAT_DIRENTRY, clusterHigh) == 0x14);
static_assert(offsetof(FAT_DIRENTRY, time) == 0x16);
static_assert(offsetof(FAT_DIRENTRY, date) == 0x18);
static_assert(offsetof(FAT_DIRENTRY, clusterLow) == 0x1A);
static_assert(offsetof(FAT_DIRENTRY, size) == 0x1C);

// First byte of a slot.
constexpr uint8_t FAT_DIR_END = 0x00;         // this slot and every later one are free
constexpr uint8_t FAT_DIR_DELETED = 0xE5;
constexpr uint8_t FAT_DIR_KANJI_E5 = 0x05;    // a name whose first character really is 0xE5
constexpr char FAT_DOT = '.';

// Attribute bits.
constexpr uint8_t FAT_ATTR_READ_ONLY = 0x01;
constexpr uint8_t FAT_ATTR_HIDDEN = 0x02;
constexpr uint8_t FAT_ATTR_SYSTEM = 0x04;
constexpr uint8_t FAT_ATTR_VOLUME = 0x08;
constexpr uint8_t FAT_ATTR_DIRECTORY = 0x10;
constexpr uint8_t FAT_ATTR_ARCHIVE = 0x20;
constexpr uint8_t FAT_ATTR_LONG_NAME = 0x0F;  // all four low bits: a long-name slot
constexpr uint8_t FAT_ATTR_LONG_NAME_MASK = 0x0F;
// A volume-label entry carries 0x08, with the archive bit 0x28.
constexpr uint8_t FAT_ATTR_VOLUME_ARCHIVE = FAT_ATTR_VOLUME | FAT_ATTR_ARCHIVE;

// ---- Long-name slot ------------------------------------------------------------------------

#pragma pack(push, 1)
struct FAT_LFN_SLOT {
  /*00*/ uint8_t order;                  // sequence number, FAT_LFN_LAST on the last slot
  /*01*/ uint8_t name1[10];              // five UTF-16 units
  /*0B*/ uint8_t attribute;              // FAT_ATTR_LONG_NAME
  /*0C*/ uint8_t type;                   // 0
  /*0D*/ uint8_t checksum;               // of the 11-byte short name
  /*0E*/ uint8_t name2[12];              // six UTF-16 units
  /*1A*/ FAT_LE16 firstCluster;          // always 0
  /*1C*/ uint8_t name3[4];               // two UTF-16 units
};
#pragma pack(pop)
static_assert(sizeof(FAT_LFN_SLOT) == FAT_DIR_ENTRY_SIZE);
static_assert(offsetof(FAT_LFN_SLOT, order) == 0x00);
static_assert(offsetof(FAT_LFN_SLOT, name1) == 0x01);
static_assert(offsetof(FAT_LFN_SLOT, attribute) == 0x0B);
static_assert(offsetof(FAT_LFN_SLOT, type) == 0x0C);
static_assert(offsetof(FAT_LFN_SLOT, checksum) == 0x0D);
static_assert(offsetof(FAT_LFN_SLOT, name2) == 0x0E);
static_assert(offsetof(FAT_LFN_SLOT, firstCluster) == 0x1A);
static_assert(offsetof(FAT_LFN_SLOT, name3) == 0x1C);

constexpr uint8_t FAT_LFN_LAST = 0x40;
constexpr uint8_t FAT_LFN_ORDER_MASK = 0x1F;
constexpr uint32_t FAT_LFN_UNITS_PER_SLOT = 13;

// ---- FAT entries on disk -------------------------------------------------------------------

constexpr uint32_t FAT12_ENTRY_MASK = 0x00000FFFu;
constexpr uint32_t FAT16_ENTRY_MASK = 0x0000FFFFu;
constexpr uint32_t FAT32_ENTRY_MASK = 0x0FFFFFFFu;     // the top four bits are not the entry's
constexpr uint32_t FAT12_BAD = 0xFF7;
constexpr uint32_t FAT16_BAD = 0xFFF7;
constexpr uint32_t FAT32_BAD = 0x0FFFFFF7u;
