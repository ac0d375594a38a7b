// The building steps of the HPFS format, on the loaded volume state and the sector cache.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"

class BAD_SECT_LIST;
struct KVPARTITION;

// The smallest volume the format makes.
constexpr uint32_t HPFS_MIN_FORMAT_SECTORS = 400;

// The jump, the boot program (which loads nothing and says so) and the 55 AA of a boot sector.
void HpfsBootProgram(uint8_t* sector);
// The root fnode (first sector of `buffer`) and its top dirblock, written through the cache.
KVRET hpfsWriteRoot(uint8_t* buffer, uint32_t dirblock);
// The 7 loader sectors (zeros) and the boot sector; `label` is OEM text (at most 11).
KVRET hpfsWriteBootSector(KVPARTITION* partition, KVHANDLE handle, const char* label);
// The boot sector of that write, in the state's boot copy, written nowhere.
void hpfsBuildBootSector(KVPARTITION* partition, const char* label);
// A boot sector with the jump, the name, the boot program and its bytes 11-61 (the BIOS
// parameters, serial, label and file-system name) from `bpb`.
constexpr uint32_t HPFS_BOOT_BPB_FIRST = 11;
constexpr uint32_t HPFS_BOOT_BPB_BYTES = 51;
void HpfsBootSectorOf(uint8_t* sector, const uint8_t* bpb);
void hpfsSetSignatures();
KVRET hpfsWriteCodePages(uint8_t* buffer, uint32_t direction);
KVRET hpfsBuildHotFixList(uint8_t* buffer);
KVRET hpfsWriteUserTable(uint8_t* buffer, uint32_t hint, uint32_t flags);
KVRET hpfsAddBadSectorList(KVHANDLE handle, const BAD_SECT_LIST* list);
void hpfsUpdatePartitionLabel(KVPARTITION* partition, const uint8_t* boot);
