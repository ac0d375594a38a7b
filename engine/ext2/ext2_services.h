// The ext2 and Linux swap engines' operations that their rows and their own files call (and
// the tests).
#pragma once
#include <cstdint>

#include "engine/fs_services.h"
#include "engine/kvcodes.h"

struct KVPARTITION;
struct PARTITION_INFO;
struct FS_CHECK_INFO;

// ext2.
KVRET ext2GetVolumeLabel(KVPARTITION* partition, char* label17);
KVRET ext2SetVolumeLabel(KVPARTITION* partition, const char* label);
KVRET ext2CheckFs(KVPARTITION* partition, FS_CHECK_INFO* info);
KVRET GetExt2Info(KVPARTITION* partition, PARTITION_INFO* info);
KVRET ext2Format(KVPARTITION* partition, const char* label, uint32_t badSectorTest);
KVRET ext2Resize(KVPARTITION* partition, uint32_t newSectors, uint32_t options);
// Whether the volume's features keep the resize from being done: 0, ERR_EXT2_RESIZE_INODE
// (the resize_inode feature), ERR_EXT2_UNSUPPORTED_FEATURE (another feature whose structures
// the resize does not keep right), or the error of reading the superblock.
KVRET ext2ResizeRefusal(const KVPARTITION* partition);
KVRET ext2GetFreeSectors(KVPARTITION* partition, uint32_t* freeSectors);
// Sectors a freshly formatted ext2 file system occupies, in the low 32 bits; 0xFFFFFFFF
// when no layout fits.
uint64_t ext2EstimateUsedSectors(uint32_t sectors, uint32_t sectorsPerBlock,
                                 uint32_t fileCount);

// Linux swap.
KVRET lswapCheckFs(KVPARTITION* partition, PARTITION_INFO* info);
KVRET GetLswapInfo(KVPARTITION* partition, PARTITION_INFO* info);
KVRET lswapFormat(KVPARTITION* partition, uint32_t reserved, uint32_t badSectorTest);
KVRET lswapResize(KVPARTITION* partition, uint32_t newSectors, uint32_t options);
KVRET lswapGetFreeSectors(KVPARTITION* partition, uint32_t* freeSectors);
// The area's page bits end its size at 261504 sectors: true for the old layout (and for what
// cannot be read); a new-layout header counts its pages in 32 bits.
bool lswapHasPageMap(KVPARTITION* partition);
