// Partition type bytes of MBR and EPBR entries that the engine acts on.  The names follow the
// engine's own type names (engine/kvpart_types.cpp); types that only have a display name are
// listed there, not here.
#pragma once
#include <cstdint>

constexpr uint8_t MBR_TYPE_EMPTY = 0x00;
constexpr uint8_t MBR_TYPE_FAT12 = 0x01;
constexpr uint8_t MBR_TYPE_XENIX = 0x02;
constexpr uint8_t MBR_TYPE_XENIX2 = 0x03;
constexpr uint8_t MBR_TYPE_FAT16 = 0x04;          // FAT16 below 32 MB
constexpr uint8_t MBR_TYPE_EXTENDED = 0x05;
constexpr uint8_t MBR_TYPE_FAT16B = 0x06;         // FAT16 of 32 MB and more
constexpr uint8_t MBR_TYPE_IFS = 0x07;            // HPFS or NTFS, told apart by the boot sector
constexpr uint8_t MBR_TYPE_BOOT_MANAGER = 0x0A;
constexpr uint8_t MBR_TYPE_FAT32 = 0x0B;
constexpr uint8_t MBR_TYPE_FAT32X = 0x0C;         // FAT32, LBA addressing
constexpr uint8_t MBR_TYPE_FAT16X = 0x0E;         // FAT16B, LBA addressing
constexpr uint8_t MBR_TYPE_EXTENDEDX = 0x0F;      // extended, LBA addressing
constexpr uint8_t MBR_TYPE_EXTENDED_LINUX = 0x85; // extended, as Linux tools write it

// The highest type byte of the low range: an unrecognised type up to here has class 0,
// an unrecognised type above it has its own value as class.
constexpr uint8_t MBR_TYPE_LOW_RANGE_END = 0x10;

// Hiding a FAT, FAT32 or IFS partition sets this bit in its type byte.
constexpr uint8_t MBR_TYPE_HIDDEN_BIT = 0x10;
constexpr uint8_t MBR_TYPE_HIDDEN_FAT12 = MBR_TYPE_FAT12 | MBR_TYPE_HIDDEN_BIT;    // 0x11
constexpr uint8_t MBR_TYPE_HIDDEN_FAT16 = MBR_TYPE_FAT16 | MBR_TYPE_HIDDEN_BIT;    // 0x14
constexpr uint8_t MBR_TYPE_HIDDEN_FAT16B = MBR_TYPE_FAT16B | MBR_TYPE_HIDDEN_BIT;  // 0x16
constexpr uint8_t MBR_TYPE_HIDDEN_IFS = MBR_TYPE_IFS | MBR_TYPE_HIDDEN_BIT;        // 0x17
constexpr uint8_t MBR_TYPE_HIDDEN_FAT32 = MBR_TYPE_FAT32 | MBR_TYPE_HIDDEN_BIT;    // 0x1B
constexpr uint8_t MBR_TYPE_HIDDEN_FAT32X = MBR_TYPE_FAT32X | MBR_TYPE_HIDDEN_BIT;  // 0x1C
constexpr uint8_t MBR_TYPE_HIDDEN_FAT16X = MBR_TYPE_FAT16X | MBR_TYPE_HIDDEN_BIT;  // 0x1E

// Written into the table entry while an operation on the partition is unfinished.
constexpr uint8_t MBR_TYPE_RECOVERY = 0x3C;

constexpr uint8_t MBR_TYPE_NETWARE_51 = 0x51;     // listed as "Disk Manager", holds NetWare
constexpr uint8_t MBR_TYPE_NETWARE_286 = 0x64;
constexpr uint8_t MBR_TYPE_NETWARE = 0x65;

constexpr uint8_t MBR_TYPE_OLD_MINIX = 0x80;
constexpr uint8_t MBR_TYPE_MINIX_LINUX = 0x81;
constexpr uint8_t MBR_TYPE_LINUX_SWAP = 0x82;
constexpr uint8_t MBR_TYPE_LINUX = 0x83;
constexpr uint8_t MBR_TYPE_HIDDEN_DRIVE_C = 0x84;  // a hidden drive C:
constexpr uint8_t MBR_TYPE_AMOEBA = 0x93;          // also used for hidden Linux partitions

constexpr uint8_t MBR_TYPE_XENIX_BBT = 0xFF;
