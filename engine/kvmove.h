// Moving, copying and resizing partitions, for every file system at once.
//
//   kvMove           a primary, logical or extended partition to a new first sector;
//   kvCopyPartition  a partition into free space, on the same or another disk;
//   kvResize         a partition whose file system has no resizer of its own (unformatted,
//                    extended) or whose engine resizes it;
//   kvCopyVolumeData the core both share: it asks the volume which units are in use and
//                    carries only those, tests the new place for bad sectors first, and knows
//                    the point after which the old place is partly overwritten.
//
// Safety rules of a move:
//   - mark, work, unmark: the entry holds the marker type 0x3C from before the first table
//     change until every sector has arrived; the real type is written last.  An interrupted
//     move leaves a partition of type 0x3C, never a wrong file system under a real type;
//   - before the point of no return every failure (and a cancel) rolls the tables back to
//     the saved position and type: the old place is untouched.  So does a failure of the last
//     table steps when the carry never wrote to the old place;
//   - after it the operation runs to its end: every sector that cannot be read or written is
//     logged and counted, and the result is ERR_SECTORS_LOST with the count reported to the
//     user, never success;
//   - overlapping areas are worked from the end that cannot overwrite unread data, in batches
//     that never overwrite their own source, so that at every moment each unit is intact in
//     its old or its new place;
//   - a move whose areas overlap keeps a journal on its disk (engine/kvmove_journal.h): after
//     a power loss the next engine start undoes it (before the point of no return) or
//     finishes it (after);
//   - a stop signal (platform/stop_signals.h) is a cancel before the point of no return and
//     waits for the end of the move after it.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"
#include "engine/kvlimits.h"
#include "engine/kvpart.h"

class STATE_MAP;

// ---- Move state, carry flags, modes and options ----------------------------------------------

// Shared between the move steps and kvCopyVolumeData.
constexpr int32_t MOVE_STATE_SETTLED = 1;      // no entry touched yet, or the data has arrived
constexpr int32_t MOVE_STATE_ROLL_BACK = 4;    // tables changed, the old data still intact

// Carry flags of kvCopyVolumeData.
constexpr uint32_t CARRY_UNRECOGNISED = 0x01;  // every sector is carried
constexpr uint32_t CARRY_UP = 0x02;            // the destination starts at or after the source
constexpr uint32_t CARRY_DOWN = 0x04;          // it starts before the source, or a copy
constexpr uint32_t CARRY_OVERLAP = 0x08;       // the two areas overlap

constexpr uint32_t COPY_MODE_MOVE = 16;
constexpr uint32_t COPY_MODE_COPY = 32;

// Options of kvMove, kvCopyPartition and kvCopyVolumeData.
constexpr uint32_t MOVE_OPT_TEST_BAD_SECTORS = 0x0001;   // test the new place first
constexpr uint32_t COPY_OPT_KEEP_SIZE = 0x1000;          // the copy keeps the size it was made with
constexpr uint32_t COPY_OPT_SOURCE_CHECKED = 0x2000;     // no check of a consistent source
constexpr uint32_t COPY_OPT_NO_CHECK = 0x4000;           // no check of the copy
constexpr uint32_t COPY_OPT_NO_BOOT_REFERENCES = 0x8000; // no boot-reference update

// The type an unfinished move leaves in the entry, and its class.
constexpr uint8_t MOVE_MARKER_TYPE = 0x3C;
constexpr uint8_t MOVE_MARKER_CLASS = FS_RECOVERY;

// A new start above this one comes from a caller's arithmetic gone wrong.
constexpr uint32_t MOVE_LARGEST_START = 0xF0000000u;

// Tries of one sector after a transfer failed.
constexpr uint32_t RETRY_TRIES_PER_SECTOR = 10;
// The copy buffer: 80 % of the optimal working memory, kept within these bounds.  Sectors go
// through the host's page cache, and a buffer that stays within the processor's cache carries
// them fastest: a 1 GiB move took half as long again with 64 MiB as with 4 MiB.
constexpr uint64_t COPY_BUFFER_MIN_BYTES = 64 * 1024;
constexpr uint64_t COPY_BUFFER_MAX_BYTES = 4 * 1024 * 1024;

// ---- Operations --------------------------------------------------------------------------------

// Copies the six current position values of the record into its saved position.
void kvSavePosition(KVPARTITION* record);

// Moves the partition so that it starts at (about) `newFirstSector`: the start keeps the
// partition's place within a cylinder and stays within the room enGetMoveInfo reports.
// ERR_BAD_ARGUMENT for a start above MOVE_LARGEST_START; ERR_NO_CHANGE when the start does
// not change; the lock's code when the partition cannot be locked.
KVRET kvMove(KVPARTITION* record, uint32_t newFirstSector, uint32_t options);

// Copies the partition into the free region `freeSpace`, `offset` sectors into it.  The copy's
// entry holds the marker type until its data is complete; a copy that fails is deleted again.
// ERR_SECOND_EXTENDED, ERR_COPY_NO_ROOM, ERR_COPY_NOT_CREATED.
KVRET kvCopyPartition(KVPARTITION* source, KVPARTITION* freeSpace, uint32_t offset,
                      uint32_t options);

// Resizes a partition to (about) `newCount` sectors.  ERR_LOCK_VIOLATION when the caller holds
// no lock on it; ERR_NOT_SUPPORTED_FOR_FS for FAT and FAT32 (their own resize does that).
// `changed` (may be null) is set to 0.
KVRET kvResize(KVPARTITION* record, uint32_t newCount, uint32_t options, uint32_t* changed);

// Carries the used units of `source` to the same offsets in `destination`.  The sizes are the
// records' saved counts.  `state` goes to MOVE_STATE_ROLL_BACK at once and back to
// MOVE_STATE_SETTLED at the point of no return or when the data has arrived.
KVRET kvCopyVolumeData(KVPARTITION* destination, KVPARTITION* source, int32_t* state,
                       uint32_t options, uint32_t mode);

// The file-system check before (and after) a move: 0 and the record marked consistent, or
// the check's code; ERR_NOT_SUPPORTED_FOR_FS when the file system is not understood (the record
// is marked all the same).  A file system whose check is not built yet is carried unchecked
// (logged; 0, and the record is not marked).
KVRET kvCheckBeforeMove(KVPARTITION* record);

// Reads (writes) `count` file-system sectors from `first` through the handle; when the whole
// transfer fails, every sector is done alone, each tried up to RETRY_TRIES_PER_SECTOR times,
// the buffer advancing by `bytesPerSector`.  The result is the first failure (0 when every
// sector was done); `failedSectors` (may be null) gets the count of sectors that stayed failed.
KVRET kvReadRetry(KVHANDLE handle, void* buffer, uint32_t first, uint32_t count,
                  uint32_t bytesPerSector, uint32_t* failedSectors);
KVRET kvWriteRetry(KVHANDLE handle, const void* buffer, uint32_t first, uint32_t count,
                   uint32_t bytesPerSector, uint32_t* failedSectors);

// The next batch of used units.  Forward (the usual order): from `position` on, the units up to
// and including the `bufferUnits`-th used one, never reaching `upperBound`.  Backward (moving up
// over an overlap, CARRY_UP | CARRY_OVERLAP): the highest used unit below `upperBound` (the
// previous batch's first unit) and what lies within `bufferUnits` below it, so that the batch
// spans at most that many units.  Returns the batch's first unit and its span in `*count` (from
// the first to the last used unit); `*count` is 0 when no used unit is left.
uint32_t kvNextUsedBatch(uint32_t upperBound, uint32_t carryFlags, const STATE_MAP* used,
                         uint32_t unitCount, uint32_t bufferUnits, uint32_t position,
                         uint32_t* count);

// The copy buffer in units of `unitBytes`: 80 % of `optimalMemory`, at least
// COPY_BUFFER_MIN_BYTES and at most COPY_BUFFER_MAX_BYTES worth, never more than `unitCount`
// and never more than `distanceUnits` (0: no such limit); never 0 while any unit is asked for.
uint32_t kvCopyBufferUnits(uint64_t optimalMemory, uint32_t unitBytes, uint32_t unitCount,
                           uint32_t distanceUnits);

// Writes a new serial number into the copy's boot sector and its backup (where the class's row
// finds one) through the handle, where the row's putSerial puts it: FAT12/16 and HPFS at
// offset 39, FAT32 at 67, NTFS at 72 with 0 at 76.  A class without the entry (ext2) keeps
// its own: nothing is written.
KVRET kvWriteCopySerial(KVHANDLE handle, uint32_t serial, uint8_t fsClass, uint32_t count);

// Deletes \NCDTREE\NAVSYS??.DAT on every primary FAT volume of the first disk (the rows'
// afterFirstDiskChange); the first error on `changed` (on every volume when null); failures on
// the others are logged and passed by.
KVRET RemoveNavsysFiles(const KVPARTITION* changed = nullptr);

// An unformatted partition resized through its table entry (its row's FS_CLASS::resize):
// refused when it was formatted since the engine started; its type follows the size.
KVRET ResizeUnformatted(KVPARTITION* record, uint32_t count, uint32_t options);

// An unformatted partition's type byte follows its size and place (other classes: 0 at once).
KVRET UpdateUnformatted(KVPARTITION* record);

namespace kvmove {

// Resets the error manager the way every step of a move, a copy and a resize starts it.
KVRET ResetErrors();

}  // namespace kvmove
