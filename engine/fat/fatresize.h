// The size-only FAT resize: a FAT12/16/32 volume shrinks or grows in place, keeping its cluster
// size, FAT type, root size, reserved sectors, FAT size and so its data start.  Cluster size,
// root size and type changes, a move of the start and a FAT that has to grow are refused
// (nothing written).
#pragma once
#include <cstdint>

#include "engine/fat/kvfat.h"

class FAT_LIMITS;

// The FAT would have to grow (or the data start move) for the new size: not done in place yet.
// "The FAT would have to grow for the new size, which the resize in place does not do"
constexpr KVRET ERR_FAT_RESIZE_NEEDS_NEW_FAT = 2030;
// The new cluster count contradicts the FAT type (FAT12 < 4085 <= FAT16 < 65525 <= FAT32).
// "The new size gives a cluster count that the FAT type does not allow"
constexpr KVRET ERR_FAT_RESIZE_TYPE_RULE = 2031;

// Resizes the open volume of `limits`' record to limits->NewSize() (512-byte sectors).
//   Shrink: used clusters past the new last cluster are moved out first (the volume stays
//   valid if that fails); then working type 0x3C, the FAT (every copy), the boot sector
//   (FAT32: backup and FSInfo too), the partition entry, and the final type last.
//   Grow: working type, partition entry, FAT, boot sector, final type.
// ERR_FS_NOT_SUPPORTED for any change other than the size (or a requested surface test of
// the added area), ERR_FAT_RESIZE_NEEDS_NEW_FAT, ERR_FAT_RESIZE_TYPE_RULE, ERR_BAD_ARGUMENT,
// and the codes of the relocation and of the writes.  Refusals write nothing.
KVRET FatResizeSize(FAT_VOLUME* volume, FAT_LIMITS* limits, uint32_t options);
