// What an interrupted HPFS grow or FAT-to-HPFS conversion leaves, finished at the engine's
// next start.  Both keep their partition typed 0x3C with a record in its last sector (signature
// 0x2A201A4C) while a volume on it is incomplete: a grow's resize record (kind 3) names the old
// and new sizes and what the spare block must say after its switch; a conversion's progress
// record (kind 1) names the copies of the new super and spare blocks and holds the new boot
// sector's parameters.  From those the volume is brought to one whole state and the real type
// written: the grown volume (its super block names the new size) or the old one back at its
// old size, and the converted volume.
#pragma once
#include "engine/kvcodes.h"

struct KVPARTITION;

// One partition: nothing unless it is typed 0x3C with one of the two records in its last
// sector.  0 when the volume is whole again (or there was nothing to do); the disk's code, or
// ERR_HPFS_INIT when the record and the volume fit neither state, with the partition left as
// it was.
KVRET hpfsFinishInterrupted(KVPARTITION* partition);

// Every partition of every disk that can be written; called by the engine's start once the
// tables are read, before the usage of the volumes is counted.
void hpfsFinishInterruptedAll();
