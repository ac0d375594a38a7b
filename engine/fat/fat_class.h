// The FAT rows' own entries (engine/fat/fat_class.cpp).
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

struct KVPARTITION;
struct FS_CHECK_INFO;
class VOLUME_BASE;

// kvSetVolumeLabel: the ANSI label as at most 11 OEM characters in the boot sector.
KVRET SetFatLabel(KVPARTITION* partition, const char* label);
// The boot sector's label, trailing spaces cut, as ANSI text.
KVRET ReadFatLabel(KVPARTITION* partition, char* label);
// kvCheckFs and enInfoCheck: the check of `volume` (the operation's FAT_VOLUME; null: one of
// its own), and its figures into `info` (may be null) when it ran to its end, with findings
// or without.  The check runs with or without the lock.
KVRET CheckFat(KVPARTITION* partition, VOLUME_BASE* volume, FS_CHECK_INFO* info,
               uint32_t unlocked, bool offerFixes);
// The check before a move: a FAT_VOLUME made, opened and checked.
KVRET CheckFatPartition(KVPARTITION* partition);
// enFormat's FAT and FAT32: the volume formatted, then the type byte its FAT type and size
// ask for and the class.  The FAT_VOLUME is left in `*made`.
KVRET FormatFat(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                VOLUME_BASE** made);
// The availability of FAT and FAT32: the root directory's size can change on FAT12/16
// volumes of small clusters.  False when no sector buffer can be had.
bool AddFatBits(const KVPARTITION* partition, uint32_t* bits);
KVRET RetestFatBadSectors(KVPARTITION* partition);
