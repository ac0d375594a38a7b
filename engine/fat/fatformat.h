// FAT format: a new, empty FAT12, FAT16 or FAT32 file system over a locked partition, with
// the default cluster size for the partition's size.
//
// What a format writes, in order (nothing before the reserved sectors, so a failure in the
// choices, the layout or the surface test leaves the old file system as it was):
//   1. the reserved sectors after the boot sector (FAT32: 0xAA55-signed sectors 1-5, the rest
//      zero);
//   2. an empty root: the fixed root zeroed (FAT12/16), or its first cluster (FAT32);
//   3. every FAT copy, empty but for entries 0 and 1 (and bad clusters the test found);
//   4. the working partition type (the caller writes the final type and class);
//   5. the boot sector (on FAT32 also its backup and both FSInfo copies), then the label.
// The FAT type follows the one rule of engine/fat/kvfat.h: FAT_VARS::Build refuses a layout
// whose cluster count contradicts its type, so no format writes one.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvpart.h"
#include "engine/progress.h"

class FAT_VOLUME;

// "The partition is too large for the chosen FAT kind": beyond the last row of the cluster-
// size table (or in the 64 KB row without the preference that allows it).
constexpr KVRET ERR_FAT_PARTITION_TOO_LARGE = 727;

// The fixed choices of a new FAT file system.
constexpr uint32_t FAT_FORMAT_BYTES_PER_SECTOR = 512;
constexpr uint32_t FAT_FORMAT_RESERVED_SECTORS = 1;   // the layout raises FAT32's to 32
constexpr uint32_t FAT_FORMAT_FAT_COUNT = 2;
constexpr uint32_t FAT_FORMAT_ROOT_ENTRIES = 512;     // FAT12/16; FAT32 has a root cluster
// Reserved sectors after the boot sector that carry the boot signature (sectors 1-5).
constexpr uint32_t FAT_FORMAT_SIGNED_RESERVED_LAST = 5;

// Message-catalogue captions of the format's progress levels.
constexpr int32_t CAPTION_VERIFYING_DESTINATION = 1038;  // "Verifying destination"

// One row of a cluster-size table: partitions of up to `maxSectors` sectors get
// `sectorsPerCluster`.
struct FAT_CLUSTER_ROW {
  uint32_t maxSectors;
  uint32_t sectorsPerCluster;
};

// FAT12/16 by the partition's sector count.  The last row (64 KB clusters) needs the
// preference "Allow 64K FAT Clusters for Windows NT".
constexpr FAT_CLUSTER_ROW FAT16_CLUSTER_TABLE[] = {
    {32737, 8},   {260096, 4},   {522240, 8},    {1046528, 16},
    {2095104, 32}, {4192256, 64}, {8386560, 128},
};
constexpr uint32_t FAT16_64K_CLUSTER_SECTORS = 128;
// FAT32 by the partition's sector count.
constexpr FAT_CLUSTER_ROW FAT32_CLUSTER_TABLE[] = {
    {16775168, 8},
    {33552384, 16},
    {67106816, 32},
    {134215680, 64},
};

// FAT_VOLUME::DefaultFat16ClusterSize / DefaultFat32ClusterSize: the default sectors per
// cluster of a FAT12/16 (FAT32) file system on a partition of
// `sectors` sectors; ERR_FAT_PARTITION_TOO_LARGE beyond the table (FAT12/16: also for the 64 KB
// row when `allow64K` is false).

// FAT_VOLUME::Format.  Formats the volume's partition: class FS_FAT32 gives FAT32, any other class
// FAT12/16 (the cluster count decides which).  The volume must be made on the partition record,
// which must be locked (PART_LOCKED); it need not be open, and whatever it held is replaced.
// `label` is the label in OEM characters (null or empty: none).  With `fullTest` set the whole
// partition is surface-tested first and the clusters of bad sectors are marked in the new FAT.  The
// 64 KB preference is read from the engine's preferences.
//
// The partition's type is written with class FS_FAT (the caller writes the final type and
// class).  The system is told about the new boot sector, except when a FAT32 partition becomes
// FAT12/16: then a restart is asked for.  Last, the new system area is read back; a sector that
// cannot be read there gives ERR_FAT_BAD_SYSTEM_AREA.
//
// 0 with the volume holding the new description, its FAT in memory; else ERR_FAT_PARTITION_
// TOO_LARGE, the layout's ERR_FAT_TOO_MANY_CLUSTERS / ERR_FAT_ROOT_TOO_LARGE /
// ERR_FAT_INVALID_PARAMS, ERR_LOCK_VIOLATION, ERR_FAT_BAD_SYSTEM_AREA, ERR_TOO_MANY_BAD_SECTORS,
// ERR_CANCELLED, ERR_NO_MEMORY or a disk error, and the volume closed.

// What a format of the partition as `fsClass` would refuse, asked before anything is written:
// the cluster size for its size and kind, and a layout whose cluster count fits the kind
// (a FAT12/16 format that would need FAT32 gives ERR_FAT_INVALID_PARAMS).  0 when it can be
// formatted.
KVRET FatFormatValidate(const KVPARTITION* partition, uint8_t fsClass);
