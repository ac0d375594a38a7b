// The NTFS engine's entries, answering "not supported" until the engine is built.
#include "engine/fs_services.h"

namespace {
constexpr uint32_t kUnknownEstimate = 0xFFFFFFFFu;
// Seconds from 1601-01-01 to 1970-01-01, and NT time units (100 ns) per second.
constexpr uint64_t kEpochDistanceSeconds = 11644473600ull;
constexpr uint64_t kNtUnitsPerSecond = 10000000ull;
}  // namespace

KVRET ntfsGetFreeSectors(KVPARTITION*, uint32_t*) { return ERR_FS_NOT_SUPPORTED; }
KVRET ntfsGetVolumeLabel(KVPARTITION*, char16_t*) { return ERR_FS_NOT_SUPPORTED; }
KVRET ntfsSetVolumeLabel(KVPARTITION*, const char16_t*) { return ERR_FS_NOT_SUPPORTED; }
KVRET ntfsCheckFs(KVPARTITION*, FS_CHECK_INFO*, uint32_t) { return ERR_FS_NOT_SUPPORTED; }
KVRET GetNtfsInfo(KVPARTITION*, PARTITION_INFO*) { return ERR_FS_NOT_SUPPORTED; }
KVRET ntfsFormat(KVPARTITION*, const char16_t*, uint32_t) { return ERR_FS_NOT_SUPPORTED; }
KVRET ntfsResize(KVPARTITION*, uint32_t, uint32_t) { return ERR_FS_NOT_SUPPORTED; }
uint32_t ntfsEstimateUsedSectors(uint32_t, uint32_t, uint32_t) { return kUnknownEstimate; }
KVRET ntfsGetFrsFileName(KVPARTITION*, uint32_t, char** name) {
  if (name != nullptr) *name = nullptr;
  return ERR_FS_NOT_SUPPORTED;
}

void UnixTimeToNtTime(uint32_t unixSeconds, uint64_t* ntTime) {
  if (ntTime != nullptr) *ntTime = (uint64_t{unixSeconds} + kEpochDistanceSeconds) * kNtUnitsPerSecond;
}
