// The HPFS engine's entries, answering "not supported" until the engine is built.
#include "engine/fs_services.h"

namespace {
constexpr uint32_t kSectorsPerBand = 16384;
constexpr uint32_t kBitmapSectorsPerBand = 4;
constexpr uint32_t kFixedStructureSectors = 20;
constexpr uint32_t kBitsPerByte = 8;
}  // namespace

KVRET hpfsLoadVolume(KVPARTITION*) { return ERR_FS_NOT_SUPPORTED; }
uint32_t hpfsCountFreeSectors(uint32_t, uint32_t) { return 0; }
uint32_t HpfsEstimateFileCount() { return 0; }
KVRET hpfsCheckFs(KVPARTITION*, FS_CHECK_INFO*) { return ERR_FS_NOT_SUPPORTED; }
KVRET hpfsFormat(KVPARTITION*, const char*, uint32_t) { return ERR_FS_NOT_SUPPORTED; }
KVRET hpfsResize(KVPARTITION*, uint32_t, uint32_t, uint32_t*) { return ERR_FS_NOT_SUPPORTED; }
KVRET hpfsConvertFromFat(KVPARTITION*, PROGRESS*, void*) { return ERR_FS_NOT_SUPPORTED; }
KVRET hpfsConvertEntry(uint32_t, FAT_CHECK*, const char*, void*, uint32_t* writeBack) {
  if (writeBack != nullptr) *writeBack = 0;
  return ERR_FS_NOT_SUPPORTED;
}
KVRET hpfsGetConvertEaState(FAT_EA** ea, uint32_t* options) {
  if (ea != nullptr) *ea = nullptr;
  if (options != nullptr) *options = 0;
  return ERR_FS_NOT_SUPPORTED;
}
KVRET hpfsAllocSectors(uint32_t* firstSector, uint32_t, uint32_t) {
  if (firstSector != nullptr) *firstSector = 0;
  return ERR_FS_NOT_SUPPORTED;
}

uint32_t CountSetBits(const uint8_t* bitmap, uint32_t firstBit, uint32_t bitCount) {
  if (bitmap == nullptr) return 0;
  uint32_t count = 0;
  for (uint64_t bit = firstBit; bit < uint64_t{firstBit} + bitCount; ++bit)
    count += (bitmap[bit / kBitsPerByte] >> (bit % kBitsPerByte)) & 1u;
  return count;
}

uint32_t hpfsEstimateUsedSectors(uint32_t sectors, uint32_t fileCount) {
  uint64_t bands = (uint64_t{sectors} + kSectorsPerBand - 1) / kSectorsPerBand;
  return static_cast<uint32_t>(kBitmapSectorsPerBand * bands + fileCount + kFixedStructureSectors);
}
