// What the move, copy and resize files share; not part of the engine's interface.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvpart.h"

namespace kvmove {

// The operation kind a move reports to kvCheckRestartNeeded and osNotifyPartitionChange.
constexpr uint32_t kOsOpMove = 10;

// Progress windows of a move (percent of its bar).
constexpr uint32_t kCheckWindowEnd = 4;
constexpr uint32_t kDataWindowStart = 5;
constexpr uint32_t kDataWindowEnd = 95;
constexpr uint32_t kFinalWindowStart = 96;
constexpr uint32_t kFull = 100;

// The first sector after the record, in 64 bits.
inline uint64_t EndOf(const KVPARTITION* p) { return uint64_t{p->firstSector} + p->sectorCount; }

// The partition [first, first + count) ends beyond the sectors the BIOS reaches.
bool EndsBeyondBios(const KVDISK* disk, uint32_t first, uint32_t count);

}  // namespace kvmove
