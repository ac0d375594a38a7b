// Partition availability flags: the operations the engine allows on each partition record
// now, kept in the high half of the record's flag word (AVAIL_* in engine/kvpart.h).  They
// are recomputed after a table is read, after every change of a partition and at engine
// initialisation, and the engine operations consult them (set active, hide and unhide,
// create, the NTFS resize).
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvpart.h"

// The "MUP" switch was given: every file-system class counts as understood.
bool kvMupOption();

// The engine can read and rewrite the file system of the class (FAT, FAT32, NTFS, HPFS, ext2,
// Linux swap, unformatted), or "MUP" was given.
bool IsFsUnderstood(uint8_t fsClass);
// A partition of the class is never made active: containers, free space, a bad table,
// NetWare, and the classes whose rows say nothing boots from them (swap).
bool IsNeverActiveClass(uint8_t fsClass);

// Recomputes the record's availability flags and its beyond-BIOS-limit flag; 0
// (ERR_BAD_ARGUMENT for a record without a disk).  The record need not be in its disk's list
// yet (the table reader computes a new record's flags before it inserts it).
KVRET UpdatePartitionFlags(KVPARTITION* record);
// Every record of the disk; every record of every disk.
KVRET UpdateDiskPartitionFlags(KVDISK* disk);
KVRET UpdateAllPartitionFlags();

// The number of records, over all disks, that can take part in a copy with the given one: for
// free space the partitions that can be copied into it, for a partition the free regions it
// can be copied into; none for an extended partition or an EPBR link.
KVRET MarkCopyCandidates(const KVPARTITION* record, uint32_t* count);

// A copy of the partition fits into the free region, with the track an EPBR or the first
// track of the disk takes and, between disks or between primary and logical space, the
// rounding of the copy up to the region's cylinder boundaries.
bool CopyFitsInto(const KVPARTITION* partition, const KVPARTITION* freeRegion);
