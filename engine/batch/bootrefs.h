// Boot references: the partition numbers BOOT.INI, /etc/fstab, /etc/lilo.conf and LILO's
// kernel parameters name, renumbered when a partition is created or deleted, and LILO's sector
// addresses, moved with the data they point at.  The entries are declared in
// engine/boot_services.h; what is here are the steps, for the tests.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvpart.h"


// Codes.
constexpr KVRET ERR_LILO_LIST = 10;            // a LILO address list that does not hold the record
constexpr KVRET ERR_BOOTINI_READ = 305;        // \BOOT.INI could not be read, or is empty
constexpr KVRET ERR_BOOTINI_TOO_LARGE = 330;   // \BOOT.INI of 4 GiB or more

// ---- LILO's records as they lie on disk ----
//
// A sector address is 5 bytes: the sector (bits 0-5) and cylinder bits 8-9 (bits 6-7), the
// cylinder bits 0-7, the device, the head, and the sector count (0 ends a list).  In the linear
// form (device bit 6) bytes 0, 1 and 3 are bits 0-7, 8-15 and 16-23 of the sector number.
constexpr size_t LILO_ADDRESS_SIZE = 5;
constexpr size_t LILO_ADDR_SECTOR = 0;
constexpr size_t LILO_ADDR_CYLINDER = 1;
constexpr size_t LILO_ADDR_DEVICE = 2;
constexpr size_t LILO_ADDR_HEAD = 3;
constexpr size_t LILO_ADDR_COUNT = 4;
constexpr uint8_t LILO_DEVICE_HARD_DISK = 0x80;
constexpr uint8_t LILO_DEVICE_LINEAR = 0x40;
constexpr uint8_t LILO_DEVICE_UNIT_MASK = 0x3F;
constexpr uint8_t LILO_DRIVE_MASK = 0x7F;           // a disk's number as a moved drive
constexpr uint32_t LILO_LINEAR_MASK = 0xFFFFFF;

// The first sector of a partition LILO was installed on.
constexpr size_t LILO_SIGNATURE_OFFSET = 2;             // "LILO"
constexpr char LILO_SIGNATURE[] = "LILO";
constexpr size_t LILO_SIGNATURE_SIZE = 4;
constexpr size_t LILO_STAGE_OFFSET = 6;
constexpr uint8_t LILO_FIRST_STAGE = 1;
constexpr size_t LILO_TABLE_ADDRESSES_OFFSET = 20;      // the descriptor table's two addresses
constexpr int LILO_TABLE_ADDRESS_COUNT = 2;
constexpr size_t LILO_SINGLE_ADDRESS_OFFSET = 30;       // one address
constexpr size_t LILO_INDEX_ADDRESS_OFFSET = 38;        // a sector of LILO_INDEX_ADDRESSES
constexpr int LILO_INDEX_ADDRESSES = 20;
constexpr size_t LILO_STAGE_ADDRESSES_OFFSET = 43;      // ten addresses
constexpr int LILO_STAGE_ADDRESS_COUNT = 10;

// The descriptor table: two sectors, a checksum word, then the descriptors.
constexpr size_t LILO_SECTOR_SIZE = 512;
constexpr uint32_t LILO_TABLE_SECTORS = 2;
constexpr size_t LILO_TABLE_SIZE = LILO_TABLE_SECTORS * LILO_SECTOR_SIZE;
constexpr uint16_t LILO_CHECKSUM_SEED = 0xABCD;
constexpr size_t LILO_DESCRIPTORS_OFFSET = 2;
constexpr size_t LILO_DESCRIPTOR_SIZE = 52;
constexpr int LILO_MAX_DESCRIPTORS = 20;
constexpr size_t LILO_DESC_NAME = 0;                    // 16 bytes, empty: end of the table
constexpr size_t LILO_DESC_INITRD_SIZE = 32;            // u32
constexpr size_t LILO_DESC_INITRD_ADDRESS = 36;
constexpr size_t LILO_DESC_IMAGE_ADDRESS = 41;          // the image's first map sector

// A map sector: addresses of data sectors, and for an image's chain a link at the end.
constexpr int LILO_MAP_ADDRESSES = 101;
constexpr size_t LILO_MAP_LINK_OFFSET = 505;
// The first map sector of an image: address 1 is the kernel-parameter sector, address 2 a
// sector whose word at LILO_ROOT_WORD_OFFSET is the root device.
constexpr size_t LILO_MAP_PARAMETERS_ADDRESS = 5;
constexpr size_t LILO_MAP_ROOT_WORD_ADDRESS = 10;
constexpr size_t LILO_ROOT_WORD_OFFSET = 508;
// Longest map chain followed: a longer one is taken for a loop (ERR_LILO_LIST).
constexpr int LILO_MAX_MAP_CHAIN = 4096;

// ---- Partition numbers ----

// The number Windows NT's ARC paths give the partition ("partition(M)").
uint32_t NtPartitionNumber(const KVPARTITION* partition);
// The number of the partition's Linux device: its MBR slot + 1 for a primary, 5 + the logical
// partitions before it for a logical one.
uint32_t LinuxPartitionNumber(const KVPARTITION* partition);
// The Linux device-number base of disk 0-3 (0x300, 0x340, 0x1600, 0x1640).
uint16_t LinuxDeviceBase(uint32_t disk);

// ---- The steps ----

// \BOOT.INI of every partition whose class keeps one (FSC_BOOT_INI: FAT, FAT32, NTFS) on
// every disk.
KVRET UpdateBootIni(uint32_t kind, KVPARTITION* partition);
// The text of a BOOT.INI with the ARC paths of `disk` renumbered for the change (`kind`) of
// partition(`number`), and the default following its entry: *result gets the new text in the
// engine's memory (freed with kvFreeMemory), *resultLength its length.
KVRET RenumberBootIniText(const char* text, size_t length, uint32_t kind, uint32_t disk,
                          uint32_t number, char** result, size_t* resultLength);
// LILO's records and the Linux files of every partition, for a logical partition's change.
KVRET UpdateLinuxPartitionRefs(uint32_t kind, KVPARTITION* partition);
// The text of an fstab or lilo.conf with the devices "/dev/hdX<n>" of `disk` renumbered,
// into `out` of at least RenumberedDevicesSize(length) bytes.
size_t RenumberedDevicesSize(size_t length);
KVRET RenumberDeviceText(const char* text, size_t length, uint32_t kind, uint32_t disk,
                         uint32_t number, char* out, size_t outSize, size_t* outLength);
// The root devices of every image LILO's first sector `sector0` (of `partition`) describes.
KVRET UpdateLiloRootReferences(KVPARTITION* partition, const uint8_t* sector0, uint32_t disk,
                               uint32_t number, uint32_t kind);
// Whether a partition's first sector carries LILO.
bool IsLiloSector(const uint8_t* sector0);
