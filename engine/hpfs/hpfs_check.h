// The HPFS check: the boot, super and spare blocks, the system structures, the whole
// directory tree with every fnode, dirblock, allocation tree and extended attribute, and the
// accounting of every sector of the volume.  The same tree walk, with the volume state's
// relocation mode set, is the engine of the shrink: it offers every structure to the steps of
// engine/hpfs/hpfs_relocate.h before it examines it and repairs back pointers instead of
// reporting them.  hpfsCheckFs itself is declared in engine/hpfs/hpfs_services.h.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

struct KVPARTITION;
struct FS_CHECK_INFO;

// "Fnode parent ptr is not correct"
constexpr KVRET ERR_HPFS_FNODE_PARENT = 1004;
// "Fnode is not dir, but should be!"
constexpr KVRET ERR_HPFS_NOT_DIR = 1005;
// "Dirblock is a node, not a leaf"
constexpr KVRET ERR_HPFS_DIR_TREE_NODE = 1006;
// "Dirblk sig or back ptrs not correct"
constexpr KVRET ERR_HPFS_DIRBLOCK = 1007;
// "Sector in alloc sect not correct"
constexpr KVRET ERR_HPFS_ALLOC_ORDER = 1009;
// "Number of sectors not equal to file size"
constexpr KVRET ERR_HPFS_FILE_SIZE = 1010;
// "Alloc sect signature or self ptr not correct"
constexpr KVRET ERR_HPFS_ALLOC_SECTOR = 1011;
// "SuperBlock not valid"
constexpr KVRET ERR_HPFS_SUPER = 1012;
// "SpareBlock not valid"
constexpr KVRET ERR_HPFS_SPARE = 1013;
// "System sector not marked unavailable"
constexpr KVRET ERR_HPFS_SYSTEM_FREE = 1015;
// "Sector read error in dir structure"
constexpr KVRET ERR_HPFS_DIR_READ = 1016;
// "Sector read error in system structure"
constexpr KVRET ERR_HPFS_SYSTEM_READ = 1017;
// "Root Fnode ptr invalid"
constexpr KVRET ERR_HPFS_ROOT = 1018;
// "Hot fixes active -- run CHKDSK from OS/2"
constexpr KVRET ERR_HPFS_HOTFIXES_ACTIVE = 1021;
// "OS/2 marked partition as corrupt!"
constexpr KVRET ERR_HPFS_MARKED_DAMAGED = 1022;
// "Too many hot fixes -- run CHKDSK from OS/2"
constexpr KVRET ERR_HPFS_TOO_MANY_HOTFIXES = 1023;
// "Hot-fix sectors not marked unavailable"
constexpr KVRET ERR_HPFS_HOTFIX_FREE = 1024;
// "Reserved dirblks not marked unavailable"
constexpr KVRET ERR_HPFS_SPARE_DIRBLOCK_FREE = 1025;
// "Error in code-page structure"
constexpr KVRET ERR_HPFS_CODE_PAGE = 1026;
// "Could not account for all sectors"
constexpr KVRET ERR_HPFS_UNACCOUNTED = 1027;
// "Counted more sectors than exist on partition!"
constexpr KVRET ERR_HPFS_OVERCOUNTED = 1028;
// "Alloc sector's parent ptr invalid"
constexpr KVRET ERR_HPFS_ALLOC_PARENT = 1030;
// "List of bad sectors is corrupted"
constexpr KVRET ERR_HPFS_BAD_LIST = 1034;
// "Storage block has wrong # of allocations"
constexpr KVRET ERR_HPFS_ALLOC_COUNT = 1036;
// "Dir entry is corrupt\n"
constexpr KVRET ERR_HPFS_DIR_ENTRY = 1037;
// "Error reading into DirBlk cache"
constexpr KVRET ERR_HPFS_DIR_CACHE = 1039;
// "Incorrect # of hotfix sects"
constexpr KVRET ERR_HPFS_HOTFIX_COUNT = 1042;
// "Invalid or unknown HPFS version"
constexpr KVRET ERR_HPFS_VERSION = 1047;

// hpfsCheckRun's flags: a "Dir:" line per directory, a line per entry, and the one the walk
// uses itself.  hpfsCheckFs runs with HPFS_CHECK_DEFAULT.
constexpr uint32_t HPFS_CHECK_LIST_DIRS = 0x01;
constexpr uint32_t HPFS_CHECK_LIST_ENTRIES = 0x04;
constexpr uint32_t HPFS_CHECK_WALK = 0x10;
constexpr uint32_t HPFS_CHECK_DEFAULT = 0x32;
// The walk rewrites the back pointers (parent fields, the special entries' fnodes) that name
// another place than the structure it came from, as the relocation does.
constexpr uint32_t HPFS_CHECK_REPAIR = 0x100;

// The figures of the last check (cleared at the start of each).  Sector counts are 512-byte
// sectors.
struct HPFS_CHECK_FIGURES {
  uint32_t serial;
  char label[12];
  uint32_t rootDirBlock;
  uint32_t totalSectors;
  uint32_t identifiedSectors;
  uint32_t systemSectors;
  uint32_t fileDataSectors;
  uint32_t files;
  uint64_t fileBytes;
  uint32_t dataAllocSectors;
  uint32_t dirBlockSectors;
  uint32_t directories;
  uint32_t bandSectors;
  uint32_t usedBandSectors;
  uint32_t eaSectors;
  uint32_t eaAllocSectors;
  uint64_t eaBytes;
  uint32_t badSectors;
  uint32_t freeSectors;
  uint32_t reserve;
  uint32_t codePageInfoSectors;
  uint32_t codePageDataSectors;
  // The progress counters (and the partition record's object count).
  uint32_t progressFiles;
  uint32_t progressDirectories;
};

const HPFS_CHECK_FIGURES& hpfsCheckFigures();

KVRET hpfsCheckRun(KVPARTITION* partition, uint32_t flags);
// The check as the engine core runs it (hpfsCheckFs): a finding (a code above 1000) is
// reported through the error manager with severity 128 and that report's result returned.
// With `offerFixes`, sectors that the bitmaps mark used and nothing owns (1027, when they
// are exactly what the accounting missed) are offered to be freed; once freed, the volume is
// checked again.
KVRET hpfsCheckAndReport(KVPARTITION* partition, FS_CHECK_INFO* info, bool offerFixes = false);
// After an operation that failed part way: the walk (rewriting back pointers) and, when what
// it found used without an owner is all the accounting missed, those sectors and dirblocks
// freed.  0 when the volume then accounts for every sector.
KVRET hpfsFreeUnowned(KVPARTITION* partition);
// The figures of the last check in the HPFS layout of the check information record.
void hpfsFillCheckInfo(FS_CHECK_INFO* info);
