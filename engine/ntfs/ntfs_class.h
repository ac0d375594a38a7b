// The NTFS row's own entries (engine/ntfs/ntfs_class.cpp).
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

struct KVPARTITION;
struct FS_CHECK_INFO;
class VOLUME_BASE;

// ntfsCheckFs (its findings are fixed through their own questions).
KVRET CheckNtfs(KVPARTITION* partition, VOLUME_BASE* volume, FS_CHECK_INFO* info,
                uint32_t unlocked, bool offerFixes);
// The volume name as ANSI text.
KVRET ReadNtfsLabel(KVPARTITION* partition, char* label);
// kvSetVolumeLabel: the ANSI label as UTF-16 in $Volume.
KVRET SetNtfsLabel(KVPARTITION* partition, const char* label);
// ntfsFormat with the ANSI label as UTF-16, then the IFS type (hidden when it was).
KVRET FormatNtfs(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                 VOLUME_BASE** made);
// A partition too small for NTFS (ERR_NTFS_TOO_SMALL).
KVRET ValidateNtfsFormat(const KVPARTITION* partition, uint8_t fsClass);
// The NTFS engine reads volumes of 512-byte sectors only.
bool NtfsReadsVolume(const KVPARTITION* partition);
// The NTFS format's refusals after its surface test: it wrote nothing.
bool NtfsRefusedBeforeWriting(KVRET ret);
// The format failures that leave the partition as it was: the engine's refusals and those.
bool NtfsFormatRefusedUnwritten(KVRET ret);
// The sectors a fresh volume takes (the row's estimateUsed).
uint64_t EstimateNtfsUsed(uint32_t sectors, uint32_t fileCount);
// An NTFS boot sector without the boot signature begins a volume under any type but FAT32's
// (as signed ones are taken).
bool ProbeUnsignedNtfs(const KVPARTITION* partition, const uint8_t* first);
// Engine start, after a resize cut short before its new size was committed: the old volume
// loses the clusters its relocation left marked without an owner (engine/ntfs/ntfs_settle.cpp).
KVRET NtfsSettleInterrupted(KVPARTITION* partition);
