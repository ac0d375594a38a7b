// Growing and shrinking an HPFS volume in place at its end (hpfsResize is declared in
// engine/fs_services.h).
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

struct KVPARTITION;

// "Could not shrink partition"
constexpr KVRET ERR_HPFS_CANNOT_SHRINK = 1033;
// "Parent of dirblk is not fnode"
constexpr KVRET ERR_HPFS_DIRBLK_PARENT = 1043;
// The new size lies below the volume's used sectors.
constexpr KVRET ERR_HPFS_SHRINK_BELOW_USED = 714;
// The grow's resize record in the new last sector.
constexpr uint32_t HPFS_RESIZE_MAGIC = 0x2A201A4C;
constexpr uint32_t HPFS_RESIZE_KIND = 3;
// The partition type while a volume is rewritten, and its file-system class.
constexpr uint8_t HPFS_BUSY_TYPE = 0x3C;
constexpr uint8_t HPFS_BUSY_CLASS = 14;
// Option bit 0: surface-test the added sectors.
constexpr uint32_t HPFS_RESIZE_TEST = 0x01;

KVRET hpfsGrow(KVPARTITION* partition, uint32_t newSectors, uint32_t options,
               uint32_t* restart);
KVRET hpfsShrink(KVPARTITION* partition, uint32_t newSectors, uint32_t* restart);
