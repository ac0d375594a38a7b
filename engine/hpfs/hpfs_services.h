// The HPFS engine's operations that its row and its own files call (and the tests).
#pragma once
#include <cstdint>

#include "engine/fs_services.h"
#include "engine/kvcodes.h"

struct KVPARTITION;
struct PARTITION_INFO;
struct FS_CHECK_INFO;
class PROGRESS;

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
// The position part and the HPFS part of the information record; hpfsLoadVolume's code.
KVRET GetHpfsInfo(KVPARTITION* partition, PARTITION_INFO* info);

// The figures of the HPFS volume state that the HPFS part of the information record (enInfo)
// is made of (GetHpfsInfo).
struct HPFS_INFO_FIGURES {
  uint16_t functionalVersion;
  uint32_t sectorCount;              // the super block's
  uint32_t badSectorCount;           // the super block's
  uint32_t freeSectors;              // the partition record's free count
  uint32_t lastCheckTime;            // seconds since 1970, UTC; 0: never
  uint32_t lastOptimisationTime;
  uint32_t dirBandSectors;
  uint32_t dirBandStart;
  uint32_t dirBandEnd;
  const uint8_t* dirBandBitmap;      // a set bit is a free directory block
  uint8_t spareFlags;                // bit 0 dirty, bits 2 and 3 reported
  uint32_t hotFixesUsed;
  uint32_t hotFixesMax;
  uint32_t spareDirBlocksFree;
  uint32_t spareDirBlocks;
};
// The HPFS part of the record from the figures.
void FillHpfsFigures(const HPFS_INFO_FIGURES& figures, PARTITION_INFO* info);
