// Disk and partition records: how the engine describes every hard disk and every region of
// a disk (partition, extended partition, EPBR link, free space, unreadable table).
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

class VOLUME_BASE;
struct KVPARTITION;

constexpr int KV_MAX_DISKS = 32;
constexpr uint8_t KV_FIRST_BIOS_UNIT = 0x80;

// Disk flags.
constexpr uint32_t DISK_FREE_SPACE_CURRENT = 0x02;
constexpr uint32_t DISK_BAD_TABLE = 0x04;
constexpr uint32_t DISK_EXTENDED_BIOS = 0x08;
// The disk holds 2^32 sectors or more: only what 32-bit sector numbers reach is offered,
// and nothing on it is written.
constexpr uint32_t DISK_TOO_LARGE = 0x10;
// The engine writes nothing on the disk (kvPhysWrite refuses with ERR_DRIVE_READ_ONLY): its
// table counts in 4096-byte sectors, or it has no table and one volume covers it.
constexpr uint32_t DISK_READ_ONLY = 0x20;
// Its MBR counts in 4096-byte sectors (a 4Kn disk): the records give the sectors as 512-byte
// units, eight for each sector of the table.
constexpr uint32_t DISK_TABLE_4K = 0x40;
// No partition table: sector 0 is the boot sector of one FAT volume that covers the disk.
constexpr uint32_t DISK_WHOLE_VOLUME = 0x80;
// The disk refuses every write (a read-only machine disk, image or device): its records offer
// information only, as on DISK_READ_ONLY, and the engine writes nothing on it; its layout,
// free space included, is shown as it is.
constexpr uint32_t DISK_WRITE_PROTECTED = 0x100;

struct KVDISK {
  KVPARTITION* firstPartition;    // sorted by first sector
  KVDISK* next;                   // the next present disk in unit order
  uint32_t flags;
  uint16_t index;                 // 0-31: BIOS unit - 0x80
  uint16_t cylinders;
  uint16_t heads;
  uint16_t sectorsPerTrack;
  KVPARTITION* extended;          // the extended partition's record, or null
  uint32_t sectorsBelow1024;      // heads * sectors per track * 1024
  uint32_t usableSectors;
  uint32_t totalSectors;
  uint32_t signature;             // the u32 at offset 440 of the MBR
};

// Partition flags, bits 0-15.
constexpr uint32_t PART_VALID = 0x0001;
constexpr uint32_t PART_ACTIVE = 0x0002;
constexpr uint32_t PART_LOGICAL = 0x0004;
constexpr uint32_t PART_UNREADABLE = 0x0008;
constexpr uint32_t PART_CONSISTENT = 0x0010;
constexpr uint32_t PART_COPY = 0x0020;
constexpr uint32_t PART_WINDOWS = 0x0040;
constexpr uint32_t PART_LOCKED = 0x0080;
constexpr uint32_t PART_MARKER_TYPE = 0x0100;
constexpr uint32_t PART_QUARANTINED = 0x0200;
constexpr uint32_t PART_BEYOND_BIOS = 0x0400;
constexpr uint32_t PART_LETTER_KNOWN = 0x0800;
constexpr uint32_t PART_STRICT_TYPE = 0x1000;

// Availability flags, bits 16-31.
constexpr uint32_t AVAIL_LABEL = 1u << 16;
constexpr uint32_t AVAIL_COPY = 1u << 17;
constexpr uint32_t AVAIL_HIDE = 1u << 18;
constexpr uint32_t AVAIL_UNHIDE = 1u << 19;
constexpr uint32_t AVAIL_RETEST = 1u << 20;
constexpr uint32_t AVAIL_ACTIVATE = 1u << 21;
constexpr uint32_t AVAIL_CLUSTER_SIZE = 1u << 22;
constexpr uint32_t AVAIL_ROOT_SIZE = 1u << 23;
constexpr uint32_t AVAIL_FORMAT = 1u << 24;
constexpr uint32_t AVAIL_DELETE = 1u << 25;
constexpr uint32_t AVAIL_CREATE = 1u << 26;
constexpr uint32_t AVAIL_RESIZE = 1u << 27;
constexpr uint32_t AVAIL_MOVE = 1u << 29;
constexpr uint32_t AVAIL_CHECK = 1u << 30;
constexpr uint32_t AVAIL_INFO = 1u << 31;
constexpr uint32_t AVAIL_MASK = 0xFFFF0000u;

// Boot-menu flags.
constexpr uint32_t BOOTMENU_DEFAULT = 0x01;
constexpr uint32_t BOOTMENU_LISTED = 0x02;

// File-system classes.
constexpr uint8_t FS_UNKNOWN = 0;
constexpr uint8_t FS_FAT = 1;
constexpr uint8_t FS_XENIX = 2;
constexpr uint8_t FS_FREE = 3;
constexpr uint8_t FS_NTFS = 4;
constexpr uint8_t FS_EXTENDED = 5;
constexpr uint8_t FS_EPBR = 6;
constexpr uint8_t FS_HPFS = 7;
constexpr uint8_t FS_BAD_TABLE = 8;
constexpr uint8_t FS_EXT2 = 9;
constexpr uint8_t FS_BOOT_MANAGER = 10;
constexpr uint8_t FS_LINUX_OTHER = 11;
constexpr uint8_t FS_LINUX_SWAP = 12;
constexpr uint8_t FS_FAT32 = 13;
constexpr uint8_t FS_RECOVERY = 14;
constexpr uint8_t FS_NETWARE = 15;
constexpr uint8_t FS_UNFORMATTED = 16;

constexpr uint32_t NO_TABLE_SECTOR = 0xFFFFFFFFu;
constexpr uint8_t NO_ENTRY = 255;
constexpr char NO_LETTER = '*';
constexpr int KV_LABEL_SIZE = 256;
constexpr int KV_BOOT_NAME_SIZE = 9;

struct KVSAVED_POSITION {
  uint32_t firstSector;
  uint32_t sectorCount;
  uint32_t tableSector;
  uint8_t entryIndex;
  uint8_t type;
  uint8_t fsClass;
};

struct KVPARTITION {
  KVPARTITION* next;
  KVDISK* disk;
  uint32_t flags;
  uint32_t bootMenuFlags;
  uint32_t firstSector;
  uint32_t sectorCount;
  uint32_t usedSectors;
  uint32_t freeSectors;
  uint32_t fileCount;             // 1 until known
  uint32_t room;
  uint32_t firstAlignedSize;
  uint32_t cylinderSize;
  uint32_t tableSector;           // MBR/EPBR holding the entry; NO_TABLE_SECTOR; or table error
  uint8_t entryIndex;             // 0-3, NO_ENTRY
  uint8_t type;
  uint8_t fsClass;
  char letter;                    // upper case or NO_LETTER
  uint32_t serial;
  char label[KV_LABEL_SIZE];      // ANSI
  char bootMenuName[KV_BOOT_NAME_SIZE];
  uint8_t bootMenuFlag;           // for logical partitions: byte 394 of the EPBR
  uint16_t bytesPerSector;
  int16_t sectorsPerFsSector;     // bytes per sector / 512, 0 when not a multiple
  KVSAVED_POSITION saved;
  VOLUME_BASE* volume;            // the volume object attached to the record, or null
};

// Type names, classes and hidden types: the one table of them is engine/kvpart_types.cpp,
// which the disk model asks too.
const char* enGetTypeName(const KVPARTITION* partition);
// The type name; for a type without a name, "Type %02X" when bit 0 of flags is set
// (in a static buffer), else "".
const char* GetTypeName(const KVPARTITION* partition, uint32_t flags);
constexpr uint32_t TYPENAME_FALLBACK = 0x01;
// The disk model's names (its windows' lists): a few type bytes have names of their own there
// (0x86, 0x87, 0xC6, 0xC7 "NT Stripe/Vol Set", 0x93 "Hidden Linux Ext2"), and the fallback is
// "Type %02x".
constexpr uint32_t TYPENAME_MODEL = 0x02;
// The name of a type byte under a class: the class decides first (free space, NTFS, EPBR,
// HPFS, ext2 and Linux swap, the hidden form when the type has bit 0x10), then the type byte;
// flags as GetTypeName's.
const char* TypeNameOf(uint8_t fsClass, uint8_t type, uint32_t flags);

// What the table reader learnt of a partition's first sectors, for its class.
struct FS_PROBE {
  bool inEpbr;              // the entry lies in an EPBR (an extended type there is a link)
  bool bootSignature;       // the first sector begins a volume (0xAA55, or a row's probe)
  uint8_t namedClass;       // the class a boot sector names by its own fields (NTFS), or 0
  uint8_t signatureClass;   // the class whose own signature the partition carries, or 0
};
uint8_t FsClassOfType(uint8_t type, const FS_PROBE& probe);
// What the table reader looks at for the class of a type byte: the boot sector, or the
// signature of the class in `*signatureClass` (its row's probeSignature), or nothing.
enum class TYPE_PROBE : uint8_t { kNone, kBootSector, kSignature };
TYPE_PROBE ProbeOfType(uint8_t type, uint8_t* signatureClass);

// Where a partition lies, for its type byte.
struct TYPE_PLACE {
  bool beyondBios;   // it ends beyond the BIOS limit (the disk's sectors below cylinder 1024)
  bool primary;      // its entry is in the MBR
};
// The type byte of a partition of `fsClass` with `sectors` sectors at `place`, not hidden
// (MakeHiddenType gives the hidden one): by the class's size rows, in the LBA form for a
// primary partition of 65536 sectors or more that ends beyond the BIOS limit (an extended
// partition: whenever it ends there).  FS_UNFORMATTED: what an unformatted partition is typed by
// its size.  A file system's class above 16 (one with a row) is its own type byte.  0 when the
// class has no type byte of its own.
uint8_t TypeByteFor(uint8_t fsClass, uint32_t sectors, TYPE_PLACE place);
// A partition's type byte after it is moved or its extent changed to `place`: a type that has a
// CHS and an LBA form (FAT16, FAT32, extended, and the hidden FAT16 and FAT32 forms) takes the
// LBA form where a primary partition ends beyond the BIOS limit, whatever its size (a volume
// keeps the type byte it was given, only its form follows the place), and the CHS form
// elsewhere; the extended partition's form follows its end alone.  Other types stay.
uint8_t TypeByteInForm(uint8_t type, TYPE_PLACE place);
// Size thresholds of the type bytes, in sectors: FAT12's below, a small FAT16's below, and the
// LBA form from.
constexpr uint32_t TYPE_FAT12_BELOW = 32768;
constexpr uint32_t TYPE_SMALL_FAT16_BELOW = 65536;
constexpr uint32_t TYPE_LBA_FROM = 65536;

// The extended types: the extended partition in the MBR, a link in an EPBR (0x05, 0x0F and
// Linux's 0x85).
bool IsExtendedType(uint8_t type);
bool IsHiddenType(uint8_t type);
uint8_t MakeHiddenType(uint8_t type, bool hidden);
// The visible type of a hidden one: the inverse of MakeHiddenType for the hidden FAT, FAT32
// and IFS types; a hidden drive C: (0x84) becomes 0x04 and a hidden Linux partition (0x93)
// 0x83.  Every other type is returned unchanged.
uint8_t UnhiddenType(uint8_t type);
KVRET PreserveHiddenType(const KVPARTITION* partition, uint8_t* type);
bool IsLogicalPartition(const KVPARTITION* partition);
KVRET SetPartitionLetter(KVPARTITION* partition, char letter);
// The partition on any disk whose drive letter is the letter upper-cased; null when none.
KVPARTITION* FindPartitionByLetter(char letter);
// The same search over the disk chain that starts at first.
KVPARTITION* FindPartitionByLetterIn(KVDISK* first, char letter);
// The strict types, whose CHS alignment faults count as table errors.
bool IsStrictType(uint8_t type);
