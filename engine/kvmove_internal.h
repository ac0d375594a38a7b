// What the move, copy and resize files share; not part of the engine's interface.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"
#include "engine/kvpart.h"

class BAD_SECT_LIST;
class MOVE_JOURNAL;
class VOLUME_BASE;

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

// Sectors through a partition handle, each that fails tried again alone up to
// RETRY_TRIES_PER_SECTOR times; `failed` gets how many stayed failed (read as zeros).  The
// first failure, or 0.
KVRET ReadRetrying(KVHANDLE handle, uint8_t* buffer, uint32_t first, uint32_t count,
                   uint32_t* failed);
KVRET WriteRetrying(KVHANDLE handle, const uint8_t* buffer, uint32_t first, uint32_t count,
                    uint32_t* failed);

// kvCopyVolumeData for a move that keeps a journal (null: none).  `overwroteSource` (may be
// null) tells whether the old place was written to: until then it holds the volume whole.
KVRET CopyVolumeData(KVPARTITION* destination, KVPARTITION* source, int32_t* state,
                     uint32_t options, uint32_t mode, MOVE_JOURNAL* journal,
                     bool* overwroteSource = nullptr);

// The file system's own step once its data has arrived: the volume belongs to `destination`,
// takes the bad sectors of the list (absolute; null: its marks are left as they are) and,
// unless its contents are carried whole, writes its position (`size` sectors) into its boot
// sector.
KVRET SettleVolume(VOLUME_BASE* volume, KVPARTITION* destination, BAD_SECT_LIST* bad,
                   bool whole, uint32_t size);

// The table steps that end a move once its data lies at the new place, under the marker
// type: the entry takes its final bounds (and, for a logical partition moving up, its new
// EPBR; the chain's first EPBR is mended when asked), then the real type.  `record` is the
// moving partition as the carry left it (marker flag set, saved position filled).
KVRET SettlePrimary(KVPARTITION* record, uint32_t first, uint32_t size, uint8_t finalType);
KVRET SettleLogical(KVPARTITION* record, uint32_t first, uint32_t size, bool down,
                    bool repairFirst, uint8_t finalType);

}  // namespace kvmove
