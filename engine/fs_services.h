// What the engine core asks of the NTFS, HPFS, ext2 and Linux swap engines.  Each engine
// implements its own functions; until an engine exists its entries answer
// ERR_FS_NOT_SUPPORTED and change nothing.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

struct KVPARTITION;
struct PARTITION_INFO;
struct FS_CHECK_INFO;
class PROGRESS;

// NTFS.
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
void UnixTimeToNtTime(uint32_t unixSeconds, uint64_t* ntTime);

// HPFS.
KVRET hpfsLoadVolume(KVPARTITION* partition);
uint32_t hpfsCountFreeSectors(uint32_t firstSector, uint32_t count);
uint32_t HpfsEstimateFileCount();
uint32_t CountSetBits(const uint8_t* bitmap, uint32_t firstBit, uint32_t bitCount);
KVRET hpfsCheckFs(KVPARTITION* partition, FS_CHECK_INFO* info);
KVRET hpfsFormat(KVPARTITION* partition, const char* label11, uint32_t badSectorTest);
KVRET hpfsResize(KVPARTITION* partition, uint32_t newSectors, uint32_t options,
                 uint32_t* changed);
KVRET hpfsConvertFromFat(KVPARTITION* partition, PROGRESS* level, void* target);
uint32_t hpfsEstimateUsedSectors(uint32_t sectors, uint32_t fileCount);

// ext2.
KVRET ext2GetVolumeLabel(KVPARTITION* partition, char* label17);
KVRET ext2SetVolumeLabel(KVPARTITION* partition, const char* label);
KVRET ext2CheckFs(KVPARTITION* partition, FS_CHECK_INFO* info);
KVRET GetExt2Info(KVPARTITION* partition, PARTITION_INFO* info);
KVRET ext2Format(KVPARTITION* partition, const char* label, uint32_t badSectorTest);
KVRET ext2Resize(KVPARTITION* partition, uint32_t newSectors, uint32_t options);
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

// Shared: a new volume serial number, (calls so far in this process) x (CurrentTimeSeconds
// + 1) in 32 bits, so two serials of one second differ; never 0.
uint32_t GenerateVolumeSerial();
// Seconds since 1 January 1970 00:00 of a DOS date word (day, month, years since 1980) and
// time word (seconds / 2, minutes, hours), as local time.
uint32_t DosTimeToSeconds(uint16_t dosDate, uint16_t dosTime);
// The machine's present local time as DosTimeToSeconds counts it (two-second steps).
uint32_t CurrentTimeSeconds();
