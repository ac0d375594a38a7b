// The conversion of a FAT12/16 partition into an HPFS volume in place.  File data stays in its
// clusters, which become HPFS extents; the HPFS structures are built in the FAT's free space
// while the partition is still a whole FAT volume; the source's walk (engine/convert_source.h,
// which the FAT row hands out) calls hpfsConvertEntry for every entry to build the HPFS tree.
// Only the switch-over at the end writes over the FAT side, with the partition typed 0x3C and
// a progress record in its last sector meanwhile.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"

class CONVERT_SOURCE;
struct CONVERT_ENTRY;
struct KVPARTITION;

// "Stac volume detected -- delete Stac volume before converting!"
constexpr KVRET ERR_HPFS_STACKER_VOLUME = 1045;
// "Could not create KV sector (bad sector)"
constexpr KVRET ERR_HPFS_RECORD_SECTOR = 103;
// "Name already exists in directory"
constexpr KVRET ERR_HPFS_NAME_EXISTS = 502;
// "Path was not found"
constexpr KVRET ERR_HPFS_PATH_NOT_FOUND = 503;
// Running past the used part of a dirblock.
constexpr KVRET ERR_HPFS_DIRBLOCK_END = 504;
// "Path was invalid"
constexpr KVRET ERR_HPFS_PATH_INVALID = 505;
// "Directory block is corrupt"
constexpr KVRET ERR_HPFS_DIRBLOCK_CORRUPT = 1038;

// The progress record in the partition's last sector.
constexpr uint32_t HPFS_CONVERT_RECORD_MAGIC = 0x2A201A4C;
constexpr uint32_t HPFS_CONVERT_RECORD_VERSION = 1;
constexpr uint32_t HPFS_CONVERT_RECORD_TYPE_PENDING = 8;    // u16: 1 until the type is 0x3C
constexpr uint32_t HPFS_CONVERT_RECORD_BLOCKS_PENDING = 10; // u16: 2 until boot/super/spare
constexpr uint32_t HPFS_CONVERT_RECORD_RESERVED = 16;       // u32: FAT reserved sectors
constexpr uint32_t HPFS_CONVERT_RECORD_ROOT = 20;           // u32: FAT root directory sector
constexpr uint32_t HPFS_CONVERT_RECORD_SUPER_COPY = 24;
constexpr uint32_t HPFS_CONVERT_RECORD_SPARE_COPY = 28;
constexpr uint32_t HPFS_CONVERT_RECORD_OLD_TYPE = 32;
constexpr uint32_t HPFS_CONVERT_RECORD_BOOT_BYTES = 33;     // the FAT boot sector's bytes 11-61
constexpr uint32_t HPFS_CONVERT_BOOT_FIRST = 11;
constexpr uint32_t HPFS_CONVERT_BOOT_COUNT = 51;
constexpr uint32_t HPFS_CONVERT_RECORD_HPFS_BOOT = 84;      // the new boot sector's bytes 11-61
constexpr uint16_t HPFS_CONVERT_RECORD_TAG = 0x564B;        // 'K', 'V' at 510

// The conversion's working state, shared by the driver and the entry callback.
constexpr uint32_t HPFS_CONVERT_PATH_BYTES = 301;
struct HPFS_CONVERSION {
  CONVERT_SOURCE* source;   // the volume being converted (its map, its EAs)
  uint32_t options;
  char drive[16];
  KVHANDLE handle;
  uint32_t firstDataSector;
  uint32_t sectorsPerCluster;
  // The current directory: its path ("" for the root), fnode and top dirblock.
  bool haveCurrent;
  char currentPath[HPFS_CONVERT_PATH_BYTES];
  uint32_t currentFnode;
  uint32_t currentTop;
  // The next dirblock of the directory band to hand out.
  uint32_t nextBandBlock;
};
extern HPFS_CONVERSION g_hpfsConversion;

// hpfsConvertFromFat (engine/hpfs/hpfs_services.h) takes the CONVERT_TARGET as its request: byte 0
// the class (only HPFS; 507 otherwise, as for a source whose row has no makeConvertSource),
// byte 1 the options.  The conversion proper; `needed` gets the sectors the estimate asked
// for.
KVRET hpfsRunConversion(KVPARTITION* partition, CONVERT_SOURCE* source, uint32_t* needed,
                        const uint8_t* request);
// The last writes of the switch-over, also made by the engine's start when the conversion
// was interrupted: the super and spare blocks (their checksums set), sectors 1-15 and 18-19
// zeroed (the loader and the rest of the FAT's first sectors), the boot sector last.
KVRET hpfsWriteSwitchBlocks(KVHANDLE handle, uint8_t* super, uint8_t* spare, const uint8_t* boot);
// The callback the conversion gives the source's walk: one live directory entry becomes an
// fnode and an HPFS directory entry.
KVRET hpfsConvertEntry(const CONVERT_ENTRY& entry);
// The entry's extended attributes (`list`, as the source reads them) written into its fnode
// (512 bytes at `fnodeSector`), with the HPFS directory entry's EA size and needed-EA flag:
// values above 128 bytes and a list that does not fit the fnode go to sectors of the HPFS
// volume (written through `hpfsHandle`), several runs described by an allocation sector.
// ERR_BAD_ARGUMENT for no fnode or entry; ERR_HPFS_NO_SPACE (2008), 1000 (more runs than a
// list holds), ERR_FAT_EA_CORRUPT (an entry past the list's end), write errors.
KVRET hpfsStoreEas(const uint8_t* list, uint32_t listBytes, uint8_t* fnode, uint32_t fnodeSector,
                   uint8_t* directoryEntry, uint32_t hpfsHandle);
// Whether `name` is a valid 8.3 name (characters 128-255 count as valid).
bool hpfsIsValid83Name(const char* name);
// The name with its "!n" tag raised (see hpfsConvertEntry); 502 past 99.
KVRET hpfsTagName(char* name, uint32_t size);
