// The FAT rows' own entries (engine/fat/fat_class.cpp), the type byte a FAT format writes and
// the hook of the FAT resize.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

struct KVPARTITION;
struct FS_CHECK_INFO;
class VOLUME_BASE;
class PARTITION_LIMITS;
struct FS_NEW_FILE;
class CONVERT_SOURCE;
class FAT_LIMITS;
class FAT_VOLUME;
struct PARTITION_INFO;

// The position part and the FAT part of the information record (the row's info); ERR_NO_MEMORY,
// or the code of the volume's open.
KVRET GetFatInfo(KVPARTITION* partition, PARTITION_INFO* info);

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
// enResize's FAT and FAT32: `volume` (the operation's FAT_VOLUME, opened here when it is not
// yet) takes the size, cluster size, root size and FAT type of `limits` (a FAT_LIMITS; any
// other: ERR_BAD_ARGUMENT) through the installed FAT resizer (SetFatResizer).
KVRET ResizeFatToLimits(KVPARTITION* partition, VOLUME_BASE* volume, PARTITION_LIMITS* limits,
                        uint32_t options);
// enGetResizeLimits's FAT and FAT32: a new FAT_LIMITS measured on the volume (with `slack`,
// the slack figures of every cluster size too), or null and the failure.
KVRET MakeFatLimits(KVPARTITION* partition, bool slack, PARTITION_LIMITS** limits);
KVRET RetestFatBadSectors(KVPARTITION* partition);
// A FAT boot sector whose signature was never written still begins a volume.
bool ProbeUnsignedFat(const KVPARTITION* partition, const uint8_t* first);
// The demonstration machine's files: folders and files created and written in order, the
// paths as ANSI text (a FAT volume keeps short names only).
KVRET CreateFatFiles(KVPARTITION* partition, const FS_NEW_FILE* files, uint32_t count);
// The conversion's reader of a FAT12/16 volume (engine/fat/fat_convert_source.cpp).
CONVERT_SOURCE* MakeFatConvertSource(KVPARTITION* partition);
// The NAVSYS clean-up of one primary FAT volume of the first disk after a change there (the
// row's afterFirstDiskChange): its \NCDTREE\NAVSYS??.DAT files are deleted.
KVRET RemoveNavsysOnVolume(KVPARTITION* partition);
// Engine start, after a resize or conversion was cut short before it began to commit its new
// layout (engine/fat/fatsettle.cpp): the old volume's chains that nothing names are given back,
// its "." and ".." entries name their folders, and every FAT copy is written from the first.
KVRET FatSettleInterrupted(KVPARTITION* partition);

// The final type byte of a FAT or FAT32 format, from what the format built: its FAT type
// (FAT_TYPE_*) and file-system sectors.  An LBA type the partition had (0x0E, 0x0C and their
// hidden forms) survives where the CHS form would follow; the hidden form is kept.
uint8_t FormatFatTypeByte(uint8_t fatType, uint32_t fsSectors, bool beyondBios, bool logical,
                          uint8_t oldType);

// What enResize calls to resize an open FAT volume as the limits say.
using FAT_RESIZER = KVRET (*)(FAT_VOLUME* volume, FAT_LIMITS* limits, uint32_t options);
// Installs the resizer enResize uses (null: the built-in one) and returns the one before.
// Tests drive the retries of enResize with resizers of their own.
FAT_RESIZER SetFatResizer(FAT_RESIZER resizer);
