// The NTFS format: what a new volume looks like, and the codes the format gives.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

// Partitions smaller than this are not formatted (ERR_NTFS_TOO_SMALL).
constexpr uint32_t NTFS_MIN_FORMAT_SECTORS = 4096;
constexpr KVRET ERR_NTFS_TOO_SMALL = 1048;
// No clean place for $MFT or $MFTMirr near their candidates, or bad sectors under the boot
// area: "Too many bad clusters".
constexpr KVRET ERR_NTFS_TOO_MANY_BAD_CLUSTERS = 1506;

// Where the format looks for $MFT and $MFTMirr: the candidate (32, and the middle sector + 1,
// each rounded up to a cluster) and the clusters after it within this many sectors.
constexpr uint32_t NTFS_FORMAT_MFT_CANDIDATE = 32;
constexpr uint32_t NTFS_FORMAT_SEARCH_SECTORS = 200;

// The boot sector a new volume gets, without its figures: jump EB 5B 90, "NTFS    ", the boot
// program and 55 AA.  The program loads nothing: it says the disk is not a system disk, waits
// for a key and restarts.
void NtfsBootProgram(uint8_t* sector);
