// The ext2 and Linux swap rows' own entries (engine/ext2/ext2_class.cpp).
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

struct KVPARTITION;
struct FS_CHECK_INFO;
class VOLUME_BASE;
struct FS_TEXT_REWRITE;

// The superblock's volume name as ANSI text.
KVRET ReadExt2Label(KVPARTITION* partition, char* label);
// kvSetVolumeLabel: the ANSI label as at most 16 bytes in the superblock.
KVRET SetExt2Label(KVPARTITION* partition, const char* label);
// ext2CheckFs (the check runs with or without the lock).
KVRET CheckExt2(KVPARTITION* partition, VOLUME_BASE* volume, FS_CHECK_INFO* info,
                uint32_t unlocked, bool offerFixes);
// ext2Format with the ANSI label as bytes, then the Linux type.
KVRET FormatExt2(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                 VOLUME_BASE** made);
// lswapCheckFs (no figures).
// The sectors a fresh volume takes (the row's estimateUsed).
uint64_t EstimateExt2Used(uint32_t sectors, uint32_t fileCount);
uint64_t EstimateLswapUsed(uint32_t sectors, uint32_t fileCount);
KVRET CheckLswap(KVPARTITION* partition, VOLUME_BASE* volume, FS_CHECK_INFO* info,
                 uint32_t unlocked, bool offerFixes);
// lswapFormat (a swap area has no label), then the swap type.
KVRET FormatLswap(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                  VOLUME_BASE** made);
// The Linux types name ext2 when the superblock at byte 1024 carries its magic, into `*found`
// (the other file systems found there, older ext, MINIX, are only named in the log); the
// read's failure.
KVRET ProbeExt2Superblock(const KVPARTITION* partition, uint8_t* sector, bool* found);
// The swap type names Linux swap when the area's first page ends in a swap signature (version
// 0 or 1; the new layout also at the end of a larger page), into `*signature`; 0.
KVRET ProbeSwapSignature(const KVPARTITION* partition, uint8_t* sector, bool* signature);
// The text files of an ext2 volume rewritten (the row's rewriteTextFiles: /etc/fstab and
// /etc/lilo.conf after partitions were renumbered).
KVRET RewriteExt2TextFiles(KVPARTITION* partition, const char* const* paths, uint32_t count,
                           const FS_TEXT_REWRITE& rewrite);
// The swap row's size rule (FS_CLASS::sizeLimits): at least its used sectors, and at most
// 261504 sectors (aligned) where the old layout's page bits end the area.
KVRET SwapSizeLimits(KVPARTITION* record, uint32_t* low, uint32_t* high);
