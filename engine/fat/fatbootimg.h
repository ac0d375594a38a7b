// Boot sectors this engine writes when a volume changes its FAT type: a FAT16 boot sector for
// a FAT32 volume that becomes FAT16, and the three-sector boot area (boot sector, FSInfo,
// second boot-program sector) of a FAT16 volume that becomes FAT32.  Their boot programs load
// nothing: they show "Invalid system disk" / "Disk I/O error" and "Replace the disk, and then
// press any key", wait for a key and restart.  The BPB fields are left for
// FAT_VOLUME::FillBootSector, the FSInfo counts for FAT_VOLUME::WriteBootSector.
#pragma once
#include <cstdint>

constexpr uint32_t FAT_BOOT_IMAGE_SECTOR_BYTES = 512;
constexpr uint32_t FAT32_BOOT_AREA_SECTORS = 3;

// OEM names of the two images.
constexpr char FAT16_BOOT_IMAGE_OEM[] = "MSWIN4.0";
constexpr char FAT32_BOOT_IMAGE_OEM[] = "MSWIN4.1";

// 512 bytes: jump EB 3C 90, the OEM name, an empty BPB, the boot program, 55 AA.
void FatBuiltInFat16BootSector(uint8_t* sector);
// 3 x 512 bytes: sector 0 (jump EB 58 90, OEM name, empty BPB, boot program, 55 AA), sector 1
// an FSInfo sector (signatures, counts unknown), sector 2 the second part of the boot program
// (signed 55 AA).
void FatBuiltInFat32BootArea(uint8_t* sectors);
