// The engine API proper: the en* operations through which the batch executor applies every
// change and the disk model asks every question, with the records they answer in.  The
// engine's own files include this; the windows include engine/kvapi.h, which brings along
// what its callers need beside it.
//
// Common frame of an operation:
//   - a line "\nenX (...) ..." on entry and "\nenX complete (kvRet == %lu)" at every exit after
//     the first checks (engine/kvmem.h, DPRINTF);
//   - partitions are reached through a handle (kvLogOpen), and an operation that writes inside
//     the volume locks it (kvLogLock) first; a refused lock ends it with the lock's code (the
//     check goes on without the lock after a warning).  Hide and set active rewrite only table
//     entries, which lie outside every volume, and take no lock.  Every path that opened a
//     handle unlocks and closes it;
//   - long operations run under a cancellable PROGRESS level and finish it on success;
//   - checks reset the error manager to list limit 100, 30 errors and threshold 96;
//   - after a change: the used and free sectors of an understood file system are read again,
//     the availability flags recomputed, and for a primary partition of the first disk the
//     NAVSYS files are deleted (that result becomes the operation's);
//   - results are engine codes: 0, 1 not supported for this file system, 3 out of memory,
//     7 cancelled, or a code of the layers below.
//
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kverror.h"
#include "engine/kvpart.h"

class FAT_VOLUME;
class PROGRESS;
class VOLUME_BASE;

// Message-catalogue caption of the move's progress sub-bar: "Moving partition".
constexpr int32_t CAPTION_MOVING_PARTITION = 1030;
// ... and of moving the data inside a volume (or a partition's sectors): "Moving data".
constexpr int32_t CAPTION_MOVING_DATA = 1019;

// Limits the checks give the error manager.
constexpr uint32_t CHECK_ERROR_LIST_LIMIT = 100;
constexpr uint32_t CHECK_ERROR_COUNT_LIMIT = 30;
constexpr uint32_t CHECK_ERROR_THRESHOLD = SEVERITY_ERROR;

// ---- The information record ----------------------------------------------------------------

// File-system kinds of the information answer.
constexpr uint8_t INFO_KIND_NONE = 0;
constexpr uint8_t INFO_KIND_FAT = 1;     // FAT12, FAT16 and FAT32
constexpr uint8_t INFO_KIND_HPFS = 2;
constexpr uint8_t INFO_KIND_NTFS = 3;
constexpr uint8_t INFO_KIND_EXT2 = 4;
constexpr uint8_t INFO_KIND_SWAP = 5;

// The FAT part, from the volume's FAT_VARS.  Sector figures are file-system sectors.
struct PARTITION_INFO_FAT {
  /*00*/ uint32_t usedSectors;          // total - free - bad
  /*04*/ uint32_t freeSectors;          // free clusters x sectors per cluster
  /*08*/ uint32_t badSectors;           // bad clusters x sectors per cluster
  /*0C*/ uint32_t totalSectors;         // of the file system
  /*10*/ uint16_t bytesPerSector;
  /*12*/ uint8_t sectorsPerCluster;
  /*13*/ uint8_t fatCount;
  /*14*/ uint16_t sectorsPerFat;        // low half
  /*16*/ uint16_t rootEntries;
  /*18*/ uint16_t rootSectors;          // root entries x 32 bytes in whole sectors
  /*1A*/ uint16_t reservedSectors;      // low half
  /*1C*/ uint32_t firstRootSector;
  /*20*/ uint32_t firstDataSector;
};
static_assert(sizeof(PARTITION_INFO_FAT) == 36);
static_assert(offsetof(PARTITION_INFO_FAT, bytesPerSector) == 0x10);
static_assert(offsetof(PARTITION_INFO_FAT, sectorsPerCluster) == 0x12);
static_assert(offsetof(PARTITION_INFO_FAT, sectorsPerFat) == 0x14);
static_assert(offsetof(PARTITION_INFO_FAT, firstRootSector) == 0x1C);
static_assert(offsetof(PARTITION_INFO_FAT, firstDataSector) == 0x20);

// A moment as the disk model shows it, from the UTC time; all zero for a stored time of 0.
struct KV_TIME_RECORD {
  /*00*/ uint8_t yearsSince1970;
  /*01*/ uint8_t month;                 // 0-11
  /*02*/ uint8_t day;                   // 1-31
  /*03*/ uint8_t hour;
  /*04*/ uint8_t minute;
  /*05*/ uint8_t second;
  /*06*/ uint8_t zero[2];
};
static_assert(sizeof(KV_TIME_RECORD) == 8);

// HPFS flags of the information record.
constexpr uint32_t HPFS_INFO_DIRTY = 2;
constexpr uint32_t HPFS_INFO_SPARE_BIT3 = 4;
constexpr uint32_t HPFS_INFO_SPARE_BIT2 = 8;
constexpr uint32_t HPFS_INFO_CLEAN = 16;

// The HPFS part, from the volume state hpfsLoadVolume leaves.
struct PARTITION_INFO_HPFS {
  /*00*/ uint32_t usedSectors;          // total - bad - free
  /*04*/ uint32_t freeSectors;
  /*08*/ uint32_t badSectors;
  /*0C*/ uint32_t totalSectors;
  /*10*/ uint32_t flags;                // HPFS_INFO_*
  /*14*/ KV_TIME_RECORD lastCheck;
  /*1C*/ KV_TIME_RECORD lastOptimisation;
  /*24*/ uint32_t dirBandStart;
  /*28*/ uint32_t dirBandEnd;
  /*2C*/ uint32_t freeDirBlocks;
  /*30*/ uint32_t dirBlocks;
  /*34*/ uint32_t spareDirBlocksUsed;
  /*38*/ uint32_t spareDirBlocks;
  /*3C*/ uint32_t hotFixesUsed;
  /*40*/ uint32_t hotFixesMax;
};
static_assert(sizeof(PARTITION_INFO_HPFS) == 68);
static_assert(offsetof(PARTITION_INFO_HPFS, lastCheck) == 0x14);
static_assert(offsetof(PARTITION_INFO_HPFS, dirBandStart) == 0x24);
static_assert(offsetof(PARTITION_INFO_HPFS, hotFixesMax) == 0x40);

// The NTFS part (GetNtfsInfo).
struct PARTITION_INFO_NTFS {
  /*00*/ uint32_t bytesPerSector;
  /*04*/ uint32_t sectorsPerCluster;
  /*08*/ uint32_t fileRecordSize;
  /*0C*/ uint32_t version;              // major << 8 | minor
  /*10*/ uint32_t mftCluster;
  /*14*/ uint32_t usedSectors;
  /*18*/ uint32_t badSectors;
  /*1C*/ uint32_t freeSectors;
};
static_assert(sizeof(PARTITION_INFO_NTFS) == 32);

// The ext2 part (GetExt2Info).
struct PARTITION_INFO_EXT2 {
  /*00*/ uint32_t revision;
  /*04*/ uint32_t usedSectors;
  /*08*/ uint32_t freeSectors;
  /*0C*/ uint32_t badBlockSectors;
  /*10*/ uint32_t sectorsPerBlock;
};
static_assert(sizeof(PARTITION_INFO_EXT2) == 20);

// The Linux swap part (GetLswapInfo).
struct PARTITION_INFO_SWAP {
  /*00*/ uint32_t usedSectors;
  /*04*/ uint32_t freeSectors;
  /*08*/ uint32_t badSectors;
  /*0C*/ uint32_t totalSectors;
  /*10*/ uint32_t pages;
  /*14*/ uint32_t badPages;
};
static_assert(sizeof(PARTITION_INFO_SWAP) == 24);

// The information record: the position part, then the part of the file system.
struct PARTITION_INFO {
  /*00*/ uint32_t firstSector;
  /*04*/ uint32_t lastSector;           // first + count - 1
  /*08*/ uint16_t beginCylinder;        // LbaToChs: the placeholder from cylinder 1024 on
  /*0A*/ uint16_t beginHead;
  /*0C*/ uint16_t beginSector;
  /*0E*/ uint16_t endCylinder;
  /*10*/ uint16_t endHead;
  /*12*/ uint16_t endSector;
  /*14*/ uint32_t sectorCount;
  /*18*/ uint16_t diskCylinders;
  /*1A*/ uint16_t diskHeads;
  /*1C*/ uint16_t diskSectorsPerTrack;
  /*1E*/ uint16_t kindWord;             // FAT: the type byte; HPFS: the functional version
  /*20*/ union {
    PARTITION_INFO_FAT fat;
    PARTITION_INFO_HPFS hpfs;
    PARTITION_INFO_NTFS ntfs;
    PARTITION_INFO_EXT2 ext2;
    PARTITION_INFO_SWAP swap;
  };
};
static_assert(sizeof(PARTITION_INFO) == 100);
static_assert(offsetof(PARTITION_INFO, beginCylinder) == 0x08);
static_assert(offsetof(PARTITION_INFO, endCylinder) == 0x0E);
static_assert(offsetof(PARTITION_INFO, sectorCount) == 0x14);
static_assert(offsetof(PARTITION_INFO, diskCylinders) == 0x18);
static_assert(offsetof(PARTITION_INFO, kindWord) == 0x1E);
static_assert(offsetof(PARTITION_INFO, fat) == 0x20);

// The answer of enInfo.
struct PARTITION_INFO_ANSWER {
  /*00*/ uint8_t kind;                  // INFO_KIND_*
  /*01*/ uint8_t filled;                // 1: the file-system part is filled
  /*04*/ PARTITION_INFO info;
};
static_assert(sizeof(PARTITION_INFO_ANSWER) == 104);
static_assert(offsetof(PARTITION_INFO_ANSWER, info) == 0x04);

// ---- The check record ----------------------------------------------------------------------

// A 64-bit byte figure of the check record, low word first.
struct FS_CHECK_BYTES {
  uint32_t low;
  uint32_t high;
  uint64_t Get() const { return uint64_t{high} << 32 | low; }
  void Set(uint64_t value) {
    low = static_cast<uint32_t>(value);
    high = static_cast<uint32_t>(value >> 32);
  }
};
static_assert(sizeof(FS_CHECK_BYTES) == 8);

// The FAT layout of the check record (FAT_VOLUME::GetCheckInfo fills it).
struct FS_CHECK_FAT {
  /*00*/ FS_CHECK_BYTES fileBytes;
  /*08*/ FS_CHECK_BYTES directoryBytes;
  /*10*/ FS_CHECK_BYTES slackBytes;
  /*18*/ FS_CHECK_BYTES usedBytes;
  /*20*/ FS_CHECK_BYTES freeBytes;
  /*28*/ FS_CHECK_BYTES badBytes;
  /*30*/ FS_CHECK_BYTES allBytes;
  /*38*/ uint32_t usedClusters;         // bad included
  /*3C*/ uint32_t freeClusters;
  /*40*/ uint32_t badClusters;
  /*44*/ uint32_t clusters;
  /*48*/ uint32_t files;
  /*4C*/ uint32_t hiddenFiles;
  /*50*/ uint32_t directories;
  /*54*/ uint32_t hiddenDirectories;
  /*58*/ uint32_t eaFileBytes;
  /*5C*/ uint32_t filesWithEas;
  /*60*/ uint32_t directoriesWithEas;
  /*64*/ uint32_t longNameBytes;
  /*68*/ uint32_t longNameEntries;
  /*6C*/ uint32_t reserved;
};
static_assert(sizeof(FS_CHECK_FAT) == 112);
static_assert(offsetof(FS_CHECK_FAT, usedClusters) == 0x38);
static_assert(offsetof(FS_CHECK_FAT, reserved) == 0x6C);

// The figures of a check; each file system's checker fills its own layout and leaves the rest
// as the caller prepared it.
constexpr size_t FS_CHECK_INFO_WORDS = 31;
struct FS_CHECK_INFO {
  union {
    FS_CHECK_FAT fat;
    uint32_t words[FS_CHECK_INFO_WORDS];
  };
};
static_assert(sizeof(FS_CHECK_INFO) == 124);

// The answer of enInfoCheck (the disk model's 128-byte statistics record): the kind of the
// file system (INFO_KIND_*), then its figures.
// The NTFS layout of the check record (the first 104 bytes of FS_CHECK_INFO).
struct FS_CHECK_NTFS {
  /*00*/ FS_CHECK_BYTES fileBytes;        // file clusters x cluster bytes - slack
  /*08*/ uint32_t slackBytes;
  /*0C*/ uint32_t zero;
  /*10*/ FS_CHECK_BYTES directoryBytes;
  /*18*/ FS_CHECK_BYTES systemBytes;
  /*20*/ FS_CHECK_BYTES usedBytes;
  /*28*/ FS_CHECK_BYTES freeBytes;
  /*30*/ FS_CHECK_BYTES badBytes;
  /*38*/ FS_CHECK_BYTES totalBytes;
  /*40*/ uint32_t fileClusters;
  /*44*/ uint32_t directoryClusters;
  /*48*/ uint32_t systemClusters;
  /*4C*/ uint32_t usedClusters;
  /*50*/ uint32_t freeClusters;
  /*54*/ uint32_t badClusters;
  /*58*/ uint32_t totalClusters;
  /*5C*/ uint32_t userFiles;
  /*60*/ uint32_t systemRecords;      // in use, base records, other than 5 and 11
  /*64*/ uint32_t directories;
};
static_assert(sizeof(FS_CHECK_NTFS) == 104);
static_assert(offsetof(FS_CHECK_NTFS, slackBytes) == 0x08);
static_assert(offsetof(FS_CHECK_NTFS, directoryBytes) == 0x10);
static_assert(offsetof(FS_CHECK_NTFS, systemBytes) == 0x18);
static_assert(offsetof(FS_CHECK_NTFS, usedBytes) == 0x20);
static_assert(offsetof(FS_CHECK_NTFS, freeBytes) == 0x28);
static_assert(offsetof(FS_CHECK_NTFS, badBytes) == 0x30);
static_assert(offsetof(FS_CHECK_NTFS, totalBytes) == 0x38);
static_assert(offsetof(FS_CHECK_NTFS, fileClusters) == 0x40);
static_assert(offsetof(FS_CHECK_NTFS, usedClusters) == 0x4C);
static_assert(offsetof(FS_CHECK_NTFS, totalClusters) == 0x58);
static_assert(offsetof(FS_CHECK_NTFS, userFiles) == 0x5C);
static_assert(offsetof(FS_CHECK_NTFS, directories) == 0x64);
static_assert(sizeof(FS_CHECK_NTFS) <= sizeof(FS_CHECK_INFO));

struct CHECK_ANSWER {
  /*00*/ uint32_t kind;
  /*04*/ FS_CHECK_INFO info;
};
static_assert(sizeof(CHECK_ANSWER) == 128);
static_assert(offsetof(CHECK_ANSWER, info) == 0x04);

// ---- Move information and the conversion target --------------------------------------------

struct MOVE_INFO {
  uint32_t left;     // sectors the partition can move towards the disk start
  uint32_t count;    // its sector count
  uint32_t right;    // sectors it can move towards the disk end
};

// What enConvert converts into, byte-packed as the batch file gives it.
#pragma pack(push, 1)
struct CONVERT_TARGET {
  /*00*/ uint8_t fsClass;               // FS_HPFS
  /*01*/ uint32_t reserved;             // 0
};
#pragma pack(pop)
static_assert(sizeof(CONVERT_TARGET) == 5);
static_assert(offsetof(CONVERT_TARGET, reserved) == 0x01);

// How a conversion is recorded in the batch and carried out.
enum class CONVERSION_KIND : uint8_t {
  kFatType,     // a resize that keeps the size (the batch's FAT adjust, with the target's FAT
                // type `fatType`); enConvert makes it through enResize
  kInPlace,     // the batch's convert record; enConvert makes it through the target's row
  kAfterExit,   // the batch's convert record, handed to the system's own converter with the
                // drive after the program has ended; enConvert has no work for it
};
// One conversion in place that this system carries out: a volume of class `from` becomes one
// of class `to` where it lies.  `convert` is enConvert's work for it (null for kAfterExit).
// The engine, the batch and the disk model know no other conversion: this table
// (engine/kvapi_convert.cpp) is the only list of them.
struct FS_CONVERSION {
  uint8_t from;
  uint8_t to;
  CONVERSION_KIND kind;
  uint8_t fatType;   // kFatType: the FAT type (FAT_TYPE_*) of `to`; else 0
  KVRET (*convert)(KVPARTITION* partition, PROGRESS* level, CONVERT_TARGET* target);
};
// The conversion from class `from` to class `to`, or null when there is none.
const FS_CONVERSION* enFindConversion(uint8_t from, uint8_t to);
// The kFatType conversion out of class `from` into the FAT type `fatType` (a FAT adjust's),
// or null.
const FS_CONVERSION* enFindFatTypeConversion(uint8_t from, uint8_t fatType);
// Whether recording the conversion tests the volume's lock (all but kAfterExit: the system's
// converter takes the drive as it is after the program has ended).
bool enConversionLocksVolume(const FS_CONVERSION* conversion);

// ---- Size rules of the classes --------------------------------------------------------------

// The reserve a resize of a volume of the class leaves above its `used` sectors (GetSizeLimits),
// by its row: a sixteenth of them, no more than the `free` sectors nor the row's sectors a file,
// at least the row's floor; `plan`: the disk model's plans, which keep the row's plan floor.
// 0 when the class keeps no reserve.
uint32_t enReserveSectors(uint8_t fsClass, uint32_t used, uint32_t free, uint32_t fileCount,
                          bool plan);
// The smallest unformatted partition of the type byte, before its alignment: 1000 sectors
// under the IFS type (visible or hidden), which a fresh HPFS or NTFS volume needs; 0 (the
// first aligned size) for every other type.
uint32_t enUnformattedMinimum(uint8_t type);

// ---- Operations ----------------------------------------------------------------------------

// kvGetFirstDisk; no log lines.
KVRET enGetFirstDisk(KVDISK** first);

// Opens a handle and, when the lock succeeds, unlocks at once, so that the system drops its
// cached view of the volume.  Inside an operation that holds the lock already the lock gives
// ERR_ALREADY_LOCKED and nothing else happens.  The lock's code; callers ignore it.
KVRET FlushOSCache(KVPARTITION* partition);

// Every operation here that changes a partition (check, conversion, move, delete, set active,
// hide, retest, label, copy; create, format and resize in engine/kvcreate.h) refuses, before
// it reads or writes anything, a partition of the marker type (ERR_PARTITION_MARKED: only the
// engine's start finishes or undoes the operation that left it so) and, but for a check and
// a copy's source, one on a disk the engine does not write (ERR_DRIVE_READ_ONLY).  Delete,
// set active, hide, format and create also refuse what the availability flags do not offer
// (ERR_NOT_OFFERED, or a code that names the cause); the others refuse for themselves what
// they cannot do.

// The file-system check of the record.  A volume that cannot be locked is reported as
// ERR_CHECK_NOT_LOCKED (severity 64); when the error manager lets it go on, the check runs
// without the lock.  The availability flags are recomputed on success.
KVRET enCheck(KVPARTITION* partition, uint32_t ignored);
// The dispatcher of the checks: sets the record's consistent flag whenever the result is 0,
// and for classes without a check (which answer 1).  `volume` is the operation's volume of the
// record's class (a resize checks the volume it resizes), or null: the check reads the
// partition by itself; `unlocked` is set when the caller holds no lock.
KVRET kvCheckFs(KVPARTITION* partition, VOLUME_BASE* volume, uint32_t unlocked);
// The check with figures: the kind into answer->kind, the checker's figures into answer->info.
KVRET enInfoCheck(KVPARTITION* partition, CHECK_ANSWER* answer);

// The conversion of enFindConversion with its work: FAT12/16 to FAT32 and back, FAT12/16 to
// HPFS; 1 for any other pair (and for one without work, kAfterExit).
KVRET enConvert(KVPARTITION* partition, CONVERT_TARGET* target);

// The position part of the record (no log lines, no failure).
void FillPositionInfo(const KVPARTITION* partition, PARTITION_INFO* info);
// The information answer, by the record's class.  Classes without figures, and partitions
// that end beyond the disk's total sectors, get the position part alone (kind 0, filled 0).
KVRET enInfo(KVPARTITION* partition, PARTITION_INFO_ANSWER* answer);

// Seconds since 1970 as a time record; 0 gives all zero.
void MakeTimeRecord(uint32_t unixSeconds, KV_TIME_RECORD* record);

// Moves the partition to a new first sector (options: bit 0 tests the new place for bad
// sectors).
KVRET enMove(KVPARTITION* partition, uint32_t newFirstSector, uint32_t options);
// How far the partition can move each way; 0.
KVRET enGetMoveInfo(KVPARTITION* partition, MOVE_INFO* info);

// Deletes the partition: proves that no program holds the volume (a lock, given back at once),
// then removes its table entry.  The record is released; the free space of its disk and the
// availability flags of all disks are recomputed.  The first failing code, else the NAVSYS
// clean-up's.
KVRET enDelete(KVPARTITION* partition);
// Makes the primary partition the active one of its disk (when it offers activation), hides
// the disk's other visible primary partitions when it is a DOS, Windows or OS/2 one, unhides
// it, and on the first disk marks the restart needed.  The active partition stays as it is;
// any other that does not offer activation is refused (ERR_ACTIVE_NOT_PRIMARY, ERR_TABLE_BAD,
// ERR_ILLEGAL_OPERATION for a class nothing boots from).
KVRET enSetActive(KVPARTITION* partition);
// Hides a partition that offers hide, else unhides one that offers unhide to the visible type
// of its own family (UnhiddenType); the second argument is not looked at.  A type without a
// hidden form is refused with ERR_NO_HIDDEN_TYPE.
KVRET enHide(KVPARTITION* partition, uint32_t ignored);

// FAT and FAT32: retests the clusters marked bad and keeps the mark only on those still bad.
KVRET enRetestBadSectors(KVPARTITION* partition);

// Sets the volume label (ANSI; null or empty: none) with the partition locked.
KVRET enLabel(KVPARTITION* partition, const char* label);
// The label writer by file system; the caller holds the lock.  1 for classes without a label.
KVRET kvSetVolumeLabel(KVPARTITION* partition, const char* label);

// Copies the partition into the free region (offset and options are the copy core's), the
// copy getting the drive letter.
KVRET enCopyPartition(KVPARTITION* source, KVPARTITION* freeSpace, uint32_t offset,
                      uint32_t options, char letter);

// The text after the first ':' of a revision keyword ("$Revision: 1.4 $" gives " 1.4 "),
// ended at the next '$'; empty without a ':'.  At most size - 1 characters; no log lines.
void GetRevisionNumber(const char* keyword, char* buffer, size_t size);

// ---- FAT figures for the disk model ---------------------------------------------------------

// The FAT types, as a FAT volume's description has them.
constexpr uint8_t FAT_TYPE_12 = 1;
constexpr uint8_t FAT_TYPE_16 = 2;
constexpr uint8_t FAT_TYPE_32 = 3;

// Where a FAT file system's parts lie (sectors from its start).
struct FAT_LAYOUT {
  uint32_t totalSectors;        // what the boot sector must claim
  uint32_t sectorsPerFat;
  uint32_t rootEntries;
  uint32_t rootSectors;
  uint32_t firstDataSector;
  uint32_t dataSectors;
  uint32_t sectorsPerCluster;
  uint32_t clusterCount;
  uint32_t reservedSectors;
};

// The layout the engine gives a new or resized FAT file system of 512-byte sectors whose
// clusters are counted from its data area's start.  No log lines, no failure.
void enFatLayout(uint32_t reservedSectors, uint32_t totalSectors, uint32_t sectorsPerCluster,
                 uint32_t fatCount, uint32_t rootEntries, bool fat32, FAT_LAYOUT* layout);

// A FAT volume's figures, as its boot sector gives them.
struct FAT_FIGURES {
  uint8_t fatType;              // FAT_TYPE_*
  uint32_t bytesPerSector;
  uint32_t sectorsPerCluster;
  uint32_t rootEntries;         // 0 on FAT32
  uint32_t reservedSectors;
  uint32_t fatCount;
  uint32_t sectorsPerFat;
  uint32_t rootEntriesInUse;    // left as the caller set it when the root cannot be read
};
// The figures of the record's FAT volume: of the volume the record holds while its FAT is
// loaded, else of one opened for the call.  No log lines.  0, ERR_NO_MEMORY or the open's
// code.
KVRET enFatFigures(KVPARTITION* partition, FAT_FIGURES* figures);

// The size tables of the record's FAT volume: for each cluster size the sizes it can take as
// FAT12/16 and as FAT32 and the clusters its data needs; with `slack`, the slack and directory
// bytes too.  The volume is opened and closed for the call.  0, ERR_NO_MEMORY or the
// measure's code.
struct FAT_SIZE_TABLES;
KVRET enFatSizeTables(KVPARTITION* partition, bool slack, FAT_SIZE_TABLES* tables);

// ---- Figures by file-system class ------------------------------------------------------------

// Fills the record's free and used sectors (and, for some file systems, its file count) from
// its file system.  ERR_UNKNOWN_FS for a class without one (the record is left as it was);
// any code above 499 also marks the record unreadable with 0 free and every sector used.
KVRET kvGetPartitionUsage(KVPARTITION* partition);


// The sectors a freshly formatted volume of the class and size takes with that many files
// (its default cluster or block size): 0, or ERR_NOT_SUPPORTED_FOR_FS for a class the engine
// makes no estimate for.  ext2 answers 0xFFFFFFFF when no layout fits.  No log lines.
KVRET enEstimateUsedSectors(uint8_t fsClass, uint32_t sectors, uint32_t fileCount,
                            uint64_t* used);

// The name of a file the check reported by its NTFS file record number, in memory the caller
// frees with kvFreeMemory.  0, or the lookup's code.
KVRET ntfsGetFrsFileName(KVPARTITION* partition, uint32_t record, char** name);

// ---- The Boot Manager (engine/batch/enbtman.h) --------------------------------------------

// Its preferences: how long the menu waits and how it shows.
struct BOOTMAN_PREFS {
  uint8_t indefinite;     // 1: waits until a choice is made (seconds then reads 999)
  uint16_t seconds;
  uint8_t mode;           // the menu mode byte
};

// 0 when a Boot Manager is installed, 1 when not.
KVRET enIsBootManagerPresent();
// Puts the partition on the menu under the name (ANSI; its first 8 characters).
KVRET enAddToBootManager(KVPARTITION* partition, const char* name);
// Takes the partition off the menu.
KVRET enRemoveFromBootManager(KVPARTITION* partition);
// Makes the partition's menu entry the default one.
KVRET enSetBootManagerDefault(KVPARTITION* partition);
KVRET enGetBootManagerPrefs(BOOTMAN_PREFS* prefs);
KVRET enSetBootManagerPrefs(const BOOTMAN_PREFS* prefs);

// The sectors a save of the whole menu may write, as they were before it: the preferences, the
// menu table and the EPBR of every logical partition among those given.  A save that fails
// half-way puts them back, so the menu on disk stays as it was.
class BOOTMAN_SECTORS;
// Reads them into *saved (null on failure).  729 without a Boot Manager; a read error; 3.
KVRET enReadBootManagerSectors(KVPARTITION* const* partitions, size_t count, BOOTMAN_SECTORS** saved);
// Writes back every saved sector that no longer holds what was read; every one is tried, the
// first error is the result.
KVRET enRestoreBootManagerSectors(const BOOTMAN_SECTORS* saved);
void enFreeBootManagerSectors(BOOTMAN_SECTORS* saved);
