// The relocation of clusters out of the volume's reserved regions, used by the resize.
#pragma once
#include <cstdint>

#include "engine/ntfs/ntfsvol.h"

class PROGRESS;

// Moves every run of every file that touches a reserved region; the progress (may be null)
// goes from `firstPercent` to `lastPercent`.  A record whose runs moved is written after the
// volume bitmap that marks its new clusters.  With `holdSystem`, the records $MFTMirr copies
// ($MFT's and $MFTMirr's own among them, whose places the boot sectors name) stay held when
// they moved, their data copied: NtfsRelocateFinish writes them, with the volume bitmap that
// marks their new clusters.
KVRET NtfsRelocatePass(NTFS_VOLUME* volume, PROGRESS* progress, uint32_t firstPercent,
                       uint32_t lastPercent, bool holdSystem = false);
KVRET NtfsRelocateFinish(NTFS_VOLUME* volume);
// Moves the runs of one non-resident attribute that touch a reserved region; `*moved` tells
// whether any did.
KVRET NtfsRelocateAttribute(NTFS_ATTRIBUTE* attribute, bool* moved);
