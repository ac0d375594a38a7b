// The NTFS engine's operations that its row and its own files call (and the tests).
#pragma once
#include <cstdint>

#include "engine/fs_services.h"
#include "engine/kvcodes.h"

struct KVPARTITION;
struct PARTITION_INFO;
struct FS_CHECK_INFO;

// Whether a partition's first sector is an NTFS boot sector by its own fields: a jump, the
// name "NTFS    " and a parameter block NTFS can have, whatever its last two bytes hold.
bool ntfsIsBootSector(const uint8_t* sector);
KVRET ntfsGetFreeSectors(KVPARTITION* partition, uint32_t* freeSectors);
KVRET ntfsGetVolumeLabel(KVPARTITION* partition, char16_t* label512);
KVRET ntfsSetVolumeLabel(KVPARTITION* partition, const char16_t* label);
KVRET ntfsCheckFs(KVPARTITION* partition, FS_CHECK_INFO* info, uint32_t unlocked);
KVRET GetNtfsInfo(KVPARTITION* partition, PARTITION_INFO* info);
KVRET ntfsFormat(KVPARTITION* partition, const char16_t* label, uint32_t badSectorTest);
KVRET ntfsResize(KVPARTITION* partition, uint32_t newSectors, uint32_t options);
// Sectors a freshly formatted NTFS volume occupies (no failure value).
uint32_t ntfsEstimateUsedSectors(uint32_t sectors, uint32_t sectorsPerCluster,
                                 uint32_t fileCount);
