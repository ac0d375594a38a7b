// The HPFS row's own entries (engine/hpfs/hpfs_class.cpp).
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

struct KVPARTITION;
struct FS_CHECK_INFO;
class VOLUME_BASE;

// The free sectors of the band bitmaps less the volume's reserve; the file count from the
// directory band when the record has none better than 1.
KVRET HpfsFreeSectors(KVPARTITION* partition, uint32_t* freeSectors);
// kvSetVolumeLabel: the ANSI label as at most 11 OEM characters in the boot sector.
KVRET SetHpfsLabel(KVPARTITION* partition, const char* label);
// hpfsCheckAndReport (the check runs with or without the lock).
KVRET CheckHpfs(KVPARTITION* partition, VOLUME_BASE* volume, FS_CHECK_INFO* info,
                uint32_t unlocked, bool offerFixes);
// hpfsFormat with the ANSI label as OEM characters, then the IFS type (hidden when it was).
KVRET FormatHpfs(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                 VOLUME_BASE** made);
// hpfsResize.
KVRET ResizeHpfs(KVPARTITION* partition, uint32_t sectors, uint32_t options);
// The sectors a fresh volume takes (the row's estimateUsed).
uint64_t EstimateHpfsUsed(uint32_t sectors, uint32_t fileCount);
// Under an IFS type, a first sector without the boot signature begins an HPFS volume when the
// super block is there.
bool ProbeUnsignedHpfs(const KVPARTITION* partition, const uint8_t* first);
// Engine start, after a shrink cut short before its switch to the smaller volume: the old
// volume's super and spare blocks, back pointers and bitmaps made good (hpfs_settle.cpp).
KVRET HpfsSettleInterrupted(KVPARTITION* partition);
