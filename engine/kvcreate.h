// The engine operations that decide a partition's type byte and size: create, format, resize,
// and the size limits a resize is chosen within.
//
//   enCreate          places a new partition into free space (on cylinder boundaries, around
//                     what is there) and formats it; a failed format removes it again, so
//                     the tables are as they were;
//   enFormat          writes a new file system and the type byte that matches it;
//   enResize          changes a partition's size (for FAT also its cluster size, root size or
//                     FAT type) as a limits object describes;
//   enGetResizeLimits makes that limits object.
//
// The type byte of a new or newly formatted partition depends on its file system, its size,
// whether it ends beyond the BIOS limit (the disk's sectors below cylinder 1024), whether it is
// logical and whether the disk shows a primary DOS partition already (a second one is hidden).
// The FAT type itself follows the one rule of engine/fat/kvfat.h.
//
// Options of all three (u32): bit 0 tests for bad sectors while formatting or resizing.
// The size limits of the classes without a resizer of their own (GetSizeLimits) and the type
// of an unformatted partition (UpdateUnformatted) live with the resize core, engine/kvmove.h.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvpart.h"

class PARTITION_LIMITS;

// ---- Options and progress ---------------------------------------------------------------------

constexpr uint32_t ENOPT_TEST_BAD_SECTORS = 0x0001;
// enGetResizeLimits: the FAT limits also carry the slack and directory bytes of every cluster
// size (the directory walk this needs takes time on a full volume).
constexpr uint32_t ENOPT_LIMITS_SLACK = 0x0002;

// Message-catalogue captions.
constexpr int32_t CAPTION_CONVERTING_PARTITION = 1022;   // "Converting partition"
constexpr int32_t CAPTION_CREATING_PARTITION = 1024;     // "Creating partition"
constexpr int32_t CAPTION_RESIZING_PARTITION = 1031;     // "Resizing partition"

// ---- Type-byte rules --------------------------------------------------------------------------

// The largest FAT12/16 partition an unformatted creation is typed for (beyond: FAT32's type):
// without and with the preference for 64 KB clusters.
constexpr uint32_t CREATE_FAT_SIZE_CAP = 4178367;
constexpr uint32_t CREATE_FAT_SIZE_CAP_64K = 8356159;

// The type byte enCreate writes for a new partition of `fsClass` (not extended) until its
// format writes the final one.  `beyondBios`: it ends beyond the BIOS limit; `hidden`: the
// disk shows a primary DOS partition already and the new one is primary.  An unformatted
// partition is typed for FAT, or for FAT32 above the FAT size cap; a class with
// FSC_CREATE_TYPED takes its own (TypeByteFor), any other FAT32's (IFS in the LBA form's place).
uint8_t CreateTypeByte(uint8_t fsClass, uint32_t sectors, bool beyondBios, bool logical,
                       bool hidden, bool allow64KClusters);

// ---- Operations -------------------------------------------------------------------------------

// Creates a partition of `fsClass` in the free region `freeSpace`: `count` sectors from
// `firstSector`, put on cylinder boundaries and kept clear of every partition.  Logical when
// the extended partition covers the first sector.  An extended partition (FS_EXTENDED) and an
// unformatted one (FS_UNFORMATTED) are only entered in the table; every other class is
// formatted (enFormat) with `label` (ANSI, null: none) and `options`.  `letter` is the letter
// the system will give it (announced, not set).  The free record is released on success.
KVRET enCreate(KVPARTITION* freeSpace, uint8_t fsClass, const char* label, uint32_t count,
               uint32_t firstSector, uint32_t options, char letter);
// Writes a new file system of `fsClass` and its type byte.  FAT and FAT32 are formatted here;
// HPFS, NTFS, ext2 and Linux swap through their engines (ERR_FS_NOT_SUPPORTED until they
// exist); any other class ERR_NOT_SUPPORTED_FOR_FS.  The partition's first sector is wiped
// before anything else.
KVRET enFormat(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options);
// Resizes the partition to the limits' new size (and new start, for an extended partition;
// FAT: cluster size, root entries and FAT type of a FAT_LIMITS).
KVRET enResize(KVPARTITION* partition, PARTITION_LIMITS* limits, uint32_t options);
// A new limits object for the partition (FAT_LIMITS for FAT and FAT32), owned by the caller.
// A volume whose own structures keep it from being resized (its row's resizeRefusal: ext2
// with resize_inode) gets none: that code.  A logical partition's limits reach into the free
// space after the extended partition, which grows with it.
KVRET enGetResizeLimits(KVPARTITION* partition, PARTITION_LIMITS** limits, uint32_t options);
