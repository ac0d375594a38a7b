// The FAT checks.
//
// 1. The FAT volume check (fatvolcheck.cpp): FAT_VOLUME::Check verifies a FAT12/16/32 volume
//    before the engine changes it and gathers the figures of the information check.  It
//    compares the FAT copies, validates every FAT entry, walks the directory tree checking
//    each file's chain against its size, finds lost chains and, unless the preference "Ignore
//    OS/2 EA Errors on FAT" is on, checks the OS/2 extended-attribute file.  Nothing is
//    repaired: each finding goes to the error manager with a severity (64 FAT copies differ,
//    128 cross-links and bad clusters inside chains, 96 the rest) and a debug line.  The
//    engine API's check and information operations and the check before a move call it;
//    FAT_VOLUME::GetCheckInfo turns its counters into the FAT layout of FS_CHECK_INFO.
//
// 2. The FAT checker (fatcheck*.cpp): FatCheckVolume, a self-contained consistency checker
//    for FAT12 and FAT16 volumes in the manner of a DOS check-disk program, with its own
//    context (FAT_CHECK, a 16-bit copy of the FAT) and figures (FAT_CHECK_STATS).  Its
//    directory walk doubles as the enumeration that drives the FAT-to-HPFS conversion: with
//    a callback, every entry and its full path go to the callback instead of the chain checks.
//
// Results.  A check whose result gates a write must never call a damaged volume sound, so
// both checks answer 0 only when they found nothing of severity Error or above: a check that
// ran to its end with findings answers the code of its first such finding (the findings
// themselves are in the error manager, the checker's error list and the log).  Warnings (FAT
// copies that differ, an odd cluster or sector size) never make the result nonzero.
#pragma once
#include <cstdint>

#include "engine/fat/fat_ondisk.h"
#include "engine/fat/kvfat.h"
#include "engine/kvcodes.h"

struct FS_CHECK_INFO;
struct KVPARTITION;

// ---- Codes ---------------------------------------------------------------------------------

constexpr KVRET ERR_FAT_SUBDIR_CORRUPT = 500;      // "." / ".." missing or wrong
// The path of an entry does not fit the walk's path buffer, or the tree nests deeper than the
// walk's frames ("Path was invalid").
constexpr KVRET ERR_FAT_PATH_LIMIT = 505;
constexpr KVRET ERR_FAT_EA_INVALID = 1000;         // an EA handle not in the EA file
constexpr KVRET ERR_FAT_EA_FILE_INVALID = 1001;    // "EA DATA. SF" without "ED"
constexpr KVRET ERR_FAT_EA_ORPHANED = 1002;        // a record no entry refers to
constexpr KVRET ERR_FAT_COPIES_DIFFER = 2001;
constexpr KVRET ERR_FAT_INVALID_ENTRIES = 2002;
constexpr KVRET ERR_FAT_SIZE_MISMATCH = 2003;
constexpr KVRET ERR_FAT_LOST_CLUSTERS = 2005;
constexpr KVRET ERR_FAT_CLUSTER_TOO_LARGE = 2007;  // cluster bytes above FAT_CHECK_MAX_CLUSTER_BYTES
constexpr KVRET ERR_FAT_VOL_AND_DIR = 2011;
constexpr KVRET ERR_FAT_TOO_BIG_FOR_PARTITION = 2012;
constexpr KVRET ERR_FAT_BAD_GEOMETRY = 2013;
constexpr KVRET ERR_FAT_BAD_IN_CHAIN = 2022;       // a chain runs into a bad cluster

// Message-catalogue caption of the checks' progress sub-bar: "Checking current integrity".
constexpr int32_t CAPTION_CHECKING_INTEGRITY = 1006;

// ---- The FAT volume check ------------------------------------------------------------------

// FAT_VOLUME::Check (declared with the volume).  Closes and reopens the volume (boot sector, FAT),
// then checks as above under a cancellable progress level.  0 when nothing of severity Error or
// above was found; the error manager's stopping code (983, 7); the code of the first such finding
// when the check ran to its end; a disk error, ERR_NO_MEMORY, or 7 (cancelled).  The volume is left
// open with its FAT decoded and its directory table built.  A finding of 2003 (size and
// chain differ) is reported only when the partition record is locked.  `complete` (may be
// null) tells whether the check ran to its end, so that its figures are whole.
// With `offerFixes` (the check the user runs to repair, on a partition the engine holds
// locked), two findings come with a fix offered through the UI bridge: a FAT copy that differs
// (2001) takes the active FAT, and a lost chain (2005) is given back to the free clusters (the
// FAT written once, after the search).  A fixed finding does not count against the check.
// This is what an interrupted relocation leaves, so that it can be repaired without an outside
// tool.

// ---- The FAT checker -----------------------------------------------------------------------

constexpr uint32_t FAT_CHECK_SEEN_MAP_BYTES = 8192;    // one bit per cluster number
constexpr uint32_t FAT_CHECK_EA_MAP_BYTES = 3840;      // one bit per EA handle below 30720
constexpr uint32_t FAT_CHECK_EA_HANDLES = FAT_CHECK_EA_MAP_BYTES * 8;
constexpr uint32_t FAT_CHECK_MAX_CLUSTER_BYTES = 32768;
constexpr uint32_t FAT_CHECK_MAX_ERRORS = 30;
constexpr uint32_t FAT_CHECK_FRAMES = 35;              // the root's and 34 below it
constexpr uint32_t FAT_CHECK_PATH_SIZE = 600;          // bytes of a full path, with its NUL
constexpr uint32_t FAT_CHECK_MAX_DIR_ENTRIES = 65536;  // a directory is read this far at most
constexpr uint16_t FAT_CHECK_BAD = 0xFFF7;             // the FAT copy's values (FAT16 form)
constexpr uint16_t FAT_CHECK_EOC = 0xFFF8;
constexpr uint16_t FAT_CHECK_FIRST_RESERVED_12 = 0xFF7;   // FAT12 values from here are markers

// Flags of FatCheckVolume.
constexpr uint32_t FAT_CHECK_LOG_PATHS = 0x1;
constexpr uint32_t FAT_CHECK_STOP_AT_FIRST = 0x2;
constexpr uint32_t FAT_CHECK_LOG_ENTRIES = 0x4;
constexpr uint32_t FAT_CHECK_KEEP_BUFFERS = 0x100;
constexpr uint32_t FAT_CHECK_ENUMERATE = 0x200;      // with a callback: no chain checks
constexpr uint32_t FAT_CHECK_WALK_ONLY = 0x400;
constexpr uint32_t FAT_CHECK_CONTEXT_LOADED = 0x800; // implies FAT_CHECK_KEEP_BUFFERS
constexpr uint32_t FAT_CHECK_OS2_EAS = 0x4000;
constexpr uint32_t FAT_CHECK_CALLBACK_MODE_2 = 0x10000;

// The checker's own view of the volume; the caller zeroes it and owns it.
#pragma pack(push, 1)
struct FAT_CHECK {
  uint8_t* seenMap;            // FAT_CHECK_SEEN_MAP_BYTES, bit i % 8 of byte i / 8
  uint8_t* eaMap;              // FAT_CHECK_EA_MAP_BYTES: set = handle in use and not yet met
  uint16_t* fat;               // highestCluster + 1 values, FAT16 form
  uint8_t boot[FAT_BOOT_SECTOR_SIZE];
  uint8_t clusterMask;         // sectors per cluster - 1
  uint8_t clusterShift;        // log2 of sectors per cluster
  uint8_t fatType;             // 12 or 16
  uint8_t longNames;           // 1 once a valid long name was seen
  uint32_t firstRootSector;
  uint32_t firstDataSector;
  uint16_t highestCluster;     // data clusters + 1
  uint16_t clusterBytes;
};
#pragma pack(pop)

// The checker's figures.
#pragma pack(push, 1)
struct FAT_CHECK_STATS {
  int32_t directorySectors;
  int32_t directoryClusters;
  int32_t fileBytes;
  int32_t fileSectors;         // each size taken up to whole sectors
  int32_t fileClusters;
  int32_t dataClusters;        // highest cluster number - 1
  int32_t badClusters;
  int32_t usedClusters;
  int32_t directories;
  int32_t hiddenDirectories;
  int32_t directoriesWithEas;
  int32_t files;               // not hidden
  int32_t filesWithEas;
  int32_t validLongNames;
  int32_t longNameEntries;
  uint32_t eaFileBytes;
  int32_t hiddenFiles;
  int32_t bytesPerSector;
  int32_t bytesPerCluster;
  uint32_t sectorsPerCluster;
  int32_t progressCountdown;       // starts at 5
  int32_t progressCountdownLong;   // starts at 450
};
#pragma pack(pop)

// The callback of the enumeration: (partition handle, context, full path, directory entry,
// the directory's write-back flag).  A nonzero result stops the walk and is returned.
using FAT_CHECK_CALLBACK = KVRET (*)(uint32_t handle, FAT_CHECK* check, const char* path,
                                     void* entry, uint32_t* writeBack);
struct FAT_EA;

// The check (flags above).  0, or the stopping code: the first noted error with
// FAT_CHECK_STOP_AT_FIRST, the 30th otherwise; the first noted error when the walk ran to its
// end with errors; a callback's code; ERR_FAT_PATH_LIMIT; 3; a read or handle code; 2012,
// 2013, 2007 from the boot sector; 7 when the user cancels.  The record loses its unreadable
// flag after a clean check (and gets files + directories as its file count); a check that
// stopped (other than by a cancel) marks it unreadable.  With `entryEas`, the callback of an
// enumeration finds each entry's extended attributes loaded into it (FAT_EA::LoadEas) before
// it is called.
KVRET FatCheckVolume(KVPARTITION* partition, FAT_CHECK* check, FAT_CHECK_STATS* stats,
                     uint32_t flags, FAT_CHECK_CALLBACK callback, FAT_EA* entryEas = nullptr);
// Frees the seen map, the EA map and the FAT copy and clears the pointers.
void FatFreeCheckBuffers(FAT_CHECK* check);
// Logs "\nError #%lu (%lu sects)\n" with the code and the sectors in files, for a nonzero code.
void FatPrintCheckError(KVRET code, const FAT_CHECK_STATS* stats);
// Reads and checks the boot sector into the (zeroed) context.  0, 2012, 2013, 2007, a read
// code.
KVRET FatReadCheckBootSector(KVPARTITION* partition, FAT_CHECK* check);
// Reads the first FAT through an open partition handle into the context's 16-bit copy (a
// FAT12 FAT widened), replacing the copy it held; the boot sector must be read already.  0,
// ERR_BAD_ARGUMENT, ERR_NO_MEMORY, a read code.
KVRET FatReadCheckFat(uint32_t handle, FAT_CHECK* check);
// Two 12-bit values from every 3 bytes; markers (0xFF7 and above) become 0xFFF7 and above.
void FatUnpackFat12(uint16_t* target, const uint8_t* packed, uint32_t entries);
// The checksum of an 11-byte short name that its long-name entries carry.
uint8_t VfatChecksum(const uint8_t name[FAT_NAME83_SIZE]);

// The error list of the last check: up to FAT_CHECK_MAX_ERRORS codes, program-wide.
uint32_t FatCheckErrorCount();
KVRET FatCheckError(uint32_t index);
