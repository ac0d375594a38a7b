// The DOS boot sector as it lies on disk: the BIOS parameter block every volume a DOS-family
// system boots from starts with (bytes 0x00-0x23), and the sector of its extended form
// (drive, serial, label, file-system name, boot program, signature), which FAT12/16 and HPFS
// volumes share, its FAT32 form (the block extended by the FAT32 fields) and its NTFS form
// (the block, most of it zero, followed by NTFS's 64-bit fields).  Records and constants only,
// fields through the byte-order layer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/byteorder.h"

constexpr uint32_t DOS_BOOT_SECTOR_BYTES = 512;
constexpr uint32_t DOS_OEM_NAME_SIZE = 8;
constexpr uint32_t DOS_LABEL_SIZE = 11;
constexpr uint32_t DOS_FS_TYPE_SIZE = 8;
// The sector sizes and cluster sizes a parameter block may give.
constexpr uint32_t DOS_MIN_SECTOR_SIZE = 512;
constexpr uint32_t DOS_MAX_SECTOR_SIZE = 4096;
constexpr uint32_t DOS_MAX_SECTORS_PER_CLUSTER = 128;

// The BIOS parameter block (bytes 0x00-0x23).
struct DOS_BPB {
  /*000*/ uint8_t jump[3];
  /*003*/ char oemName[DOS_OEM_NAME_SIZE];
  /*00B*/ LE16 bytesPerSector;
  /*00D*/ uint8_t sectorsPerCluster;
  /*00E*/ LE16 reservedSectors;
  /*010*/ uint8_t fatCount;
  /*011*/ LE16 rootEntries;          // 0 on FAT32
  /*013*/ LE16 totalSectors16;       // 0: the 32-bit total at 0x20
  /*015*/ uint8_t media;
  /*016*/ LE16 sectorsPerFat16;      // 0: the FAT32 form
  /*018*/ LE16 sectorsPerTrack;
  /*01A*/ LE16 heads;
  /*01C*/ LE32 hiddenSectors;
  /*020*/ LE32 totalSectors32;
};
static_assert(sizeof(DOS_BPB) == 0x24);
static_assert(offsetof(DOS_BPB, jump) == 0x00);
static_assert(offsetof(DOS_BPB, oemName) == 0x03);
static_assert(offsetof(DOS_BPB, bytesPerSector) == 0x0B);
static_assert(offsetof(DOS_BPB, sectorsPerCluster) == 0x0D);
static_assert(offsetof(DOS_BPB, reservedSectors) == 0x0E);
static_assert(offsetof(DOS_BPB, fatCount) == 0x10);
static_assert(offsetof(DOS_BPB, rootEntries) == 0x11);
static_assert(offsetof(DOS_BPB, totalSectors16) == 0x13);
static_assert(offsetof(DOS_BPB, media) == 0x15);
static_assert(offsetof(DOS_BPB, sectorsPerFat16) == 0x16);
static_assert(offsetof(DOS_BPB, sectorsPerTrack) == 0x18);
static_assert(offsetof(DOS_BPB, heads) == 0x1A);
static_assert(offsetof(DOS_BPB, hiddenSectors) == 0x1C);
static_assert(offsetof(DOS_BPB, totalSectors32) == 0x20);

// The boot sector of the extended form.
struct DOS_BOOT_SECTOR {
  /*000*/ DOS_BPB bpb;
  /*024*/ uint8_t driveNumber;
  /*025*/ uint8_t reserved;
  /*026*/ uint8_t extSignature;      // 0x29 (0x28 on some HPFS volumes): serial and label are set
  /*027*/ LE32 serial;
  /*02B*/ char label[DOS_LABEL_SIZE];
  /*036*/ char fsType[DOS_FS_TYPE_SIZE];
  /*03E*/ uint8_t bootCode[448];
  /*1FE*/ LE16 signature;            // 55 AA
};
static_assert(sizeof(DOS_BOOT_SECTOR) == DOS_BOOT_SECTOR_BYTES);
static_assert(offsetof(DOS_BOOT_SECTOR, driveNumber) == 0x24);
static_assert(offsetof(DOS_BOOT_SECTOR, reserved) == 0x25);
static_assert(offsetof(DOS_BOOT_SECTOR, extSignature) == 0x26);
static_assert(offsetof(DOS_BOOT_SECTOR, serial) == 0x27);
static_assert(offsetof(DOS_BOOT_SECTOR, label) == 0x2B);
static_assert(offsetof(DOS_BOOT_SECTOR, fsType) == 0x36);
static_assert(offsetof(DOS_BOOT_SECTOR, bootCode) == 0x3E);
static_assert(offsetof(DOS_BOOT_SECTOR, signature) == 0x1FE);

// The FAT32 form: the parameter block extended by the FAT32 fields, then the extended fields.
#pragma pack(push, 1)
struct DOS_BOOT_SECTOR32 {
  /*000*/ DOS_BPB bpb;
  /*024*/ LE32 sectorsPerFat32;
  /*028*/ LE16 extFlags;             // FAT32_FLAG_ONE_ACTIVE | active FAT index
  /*02A*/ LE16 version;              // must be 0
  /*02C*/ LE32 rootCluster;
  /*030*/ LE16 fsInfoSector;
  /*032*/ LE16 backupBootSector;
  /*034*/ uint8_t reserved[12];
  /*040*/ uint8_t driveNumber;
  /*041*/ uint8_t reserved2;
  /*042*/ uint8_t extSignature;
  /*043*/ LE32 serial;
  /*047*/ char label[DOS_LABEL_SIZE];
  /*052*/ char fsType[DOS_FS_TYPE_SIZE];
  /*05A*/ uint8_t bootCode[418];
  /*1FC*/ LE32 signature32;          // 00 00 55 AA
};
#pragma pack(pop)
static_assert(sizeof(DOS_BOOT_SECTOR32) == DOS_BOOT_SECTOR_BYTES);
static_assert(offsetof(DOS_BOOT_SECTOR32, sectorsPerFat32) == 0x24);
static_assert(offsetof(DOS_BOOT_SECTOR32, extFlags) == 0x28);
static_assert(offsetof(DOS_BOOT_SECTOR32, version) == 0x2A);
static_assert(offsetof(DOS_BOOT_SECTOR32, rootCluster) == 0x2C);
static_assert(offsetof(DOS_BOOT_SECTOR32, fsInfoSector) == 0x30);
static_assert(offsetof(DOS_BOOT_SECTOR32, backupBootSector) == 0x32);
static_assert(offsetof(DOS_BOOT_SECTOR32, reserved) == 0x34);
static_assert(offsetof(DOS_BOOT_SECTOR32, driveNumber) == 0x40);
static_assert(offsetof(DOS_BOOT_SECTOR32, reserved2) == 0x41);
static_assert(offsetof(DOS_BOOT_SECTOR32, extSignature) == 0x42);
static_assert(offsetof(DOS_BOOT_SECTOR32, serial) == 0x43);
static_assert(offsetof(DOS_BOOT_SECTOR32, label) == 0x47);
static_assert(offsetof(DOS_BOOT_SECTOR32, fsType) == 0x52);
static_assert(offsetof(DOS_BOOT_SECTOR32, bootCode) == 0x5A);
static_assert(offsetof(DOS_BOOT_SECTOR32, signature32) == 0x1FC);

// The NTFS form: the parameter block (its FAT fields zero) and NTFS's own fields.
struct DOS_BOOT_SECTOR_NTFS {
  /*000*/ DOS_BPB bpb;
  /*024*/ uint8_t driveNumber;
  /*025*/ uint8_t reserved;
  /*026*/ uint8_t extSignature;           // 0x80
  /*027*/ uint8_t reserved2;
  /*028*/ LE64 totalSectors;
  /*030*/ LE64 mftLcn;
  /*038*/ LE64 mftMirrorLcn;
  /*040*/ uint8_t clustersPerRecord;      // negative: 2^-n bytes
  /*041*/ uint8_t reserved3[3];
  /*044*/ uint8_t clustersPerIndexBlock;  // the same
  /*045*/ uint8_t reserved4[3];
  /*048*/ LE64 serial;
  /*050*/ LE32 checksum;
  /*054*/ uint8_t bootCode[426];
  /*1FE*/ LE16 signature;                 // 55 AA
};
static_assert(sizeof(DOS_BOOT_SECTOR_NTFS) == DOS_BOOT_SECTOR_BYTES);
static_assert(offsetof(DOS_BOOT_SECTOR_NTFS, driveNumber) == 0x24);
static_assert(offsetof(DOS_BOOT_SECTOR_NTFS, extSignature) == 0x26);
static_assert(offsetof(DOS_BOOT_SECTOR_NTFS, totalSectors) == 0x28);
static_assert(offsetof(DOS_BOOT_SECTOR_NTFS, mftLcn) == 0x30);
static_assert(offsetof(DOS_BOOT_SECTOR_NTFS, mftMirrorLcn) == 0x38);
static_assert(offsetof(DOS_BOOT_SECTOR_NTFS, clustersPerRecord) == 0x40);
static_assert(offsetof(DOS_BOOT_SECTOR_NTFS, clustersPerIndexBlock) == 0x44);
static_assert(offsetof(DOS_BOOT_SECTOR_NTFS, serial) == 0x48);
static_assert(offsetof(DOS_BOOT_SECTOR_NTFS, checksum) == 0x50);
static_assert(offsetof(DOS_BOOT_SECTOR_NTFS, bootCode) == 0x54);
static_assert(offsetof(DOS_BOOT_SECTOR_NTFS, signature) == 0x1FE);
