// Growing and shrinking an HPFS volume in place at its end (hpfsResize is declared in
// engine/hpfs/hpfs_services.h).
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"

struct KVPARTITION;

// "Could not shrink partition"
constexpr KVRET ERR_HPFS_CANNOT_SHRINK = 1033;
// "Parent of dirblk is not fnode"
constexpr KVRET ERR_HPFS_DIRBLK_PARENT = 1043;
// "The new size lies below the sectors the HPFS volume uses"
constexpr KVRET ERR_HPFS_SHRINK_BELOW_USED = 714;
// The grow's resize record in the new last sector: the partition's type byte (10) and class
// (11), its own sector, the old volume size, the new partition size, the boot sector's bytes
// 11-61 as they were, the partition's old size and the spare block's hot-fix fields after the
// grow.
constexpr uint32_t HPFS_RESIZE_MAGIC = 0x2A201A4C;
constexpr uint32_t HPFS_RESIZE_KIND = 3;
constexpr uint32_t HPFS_RESIZE_RECORD_TYPE = 10;
constexpr uint32_t HPFS_RESIZE_RECORD_CLASS = 11;
constexpr uint32_t HPFS_RESIZE_RECORD_SELF = 12;
constexpr uint32_t HPFS_RESIZE_RECORD_OLD_SECTORS = 16;
constexpr uint32_t HPFS_RESIZE_RECORD_NEW_SIZE = 20;
constexpr uint32_t HPFS_RESIZE_RECORD_BOOT_BYTES = 24;
constexpr uint32_t HPFS_RESIZE_BOOT_FIRST = 11;
constexpr uint32_t HPFS_RESIZE_BOOT_COUNT = 51;
constexpr uint32_t HPFS_RESIZE_RECORD_OLD_SIZE = 76;
constexpr uint32_t HPFS_RESIZE_RECORD_HOTFIX_LIST = 80;
constexpr uint32_t HPFS_RESIZE_RECORD_HOTFIX_MAX = 84;
constexpr uint32_t HPFS_RESIZE_RECORD_HOTFIX_IN_USE = 88;
// The partition type while a volume is rewritten, and its file-system class.
constexpr uint8_t HPFS_BUSY_TYPE = 0x3C;
constexpr uint8_t HPFS_BUSY_CLASS = 14;
// Option bit 0: surface-test the added sectors.
constexpr uint32_t HPFS_RESIZE_TEST = 0x01;

KVRET hpfsGrow(KVPARTITION* partition, uint32_t newSectors, uint32_t options,
               uint32_t* restart);
KVRET hpfsShrink(KVPARTITION* partition, uint32_t newSectors, uint32_t* restart);
// The loaded volume's hot-fix list brought to the maximum its size gives: the new list (its
// replacement sectors kept as far as they fit, new ones taken), the spare block naming it,
// then the old places freed.
KVRET hpfsFitHotFixList(KVHANDLE handle);
