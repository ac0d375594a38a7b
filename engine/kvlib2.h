// The disk library: BIOS disks, absolute sectors, partition handles and volume locks.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvpart.h"

// kvLibFlags bits.
constexpr uint32_t LIB_OPEN = 0x001;
constexpr uint32_t LIB_RESTART_NEEDED = 0x002;
constexpr uint32_t LIB_IGNORE_PART_ERRORS = 0x004;   // "IPE"
constexpr uint32_t LIB_DEBUG_ECHO = 0x008;           // "DBG"
constexpr uint32_t LIB_IGNORE_EXT_BIOS = 0x020;      // "IEB"
constexpr uint32_t LIB_USE_EXT_BIOS = 0x040;         // "UEB"
constexpr uint32_t LIB_MUP = 0x080;                  // "MUP"
constexpr uint32_t LIB_REBOOTING = 0x100;

extern uint32_t kvLibFlags;

constexpr int KV_MAX_HANDLES = 8;
constexpr uint32_t KV_SECTOR_SIZE = 512;
constexpr uint32_t KV_MAX_REQUEST_SECTORS = 10000;

using KVHANDLE = uint32_t;

// Library.
KVRET kvLibOpen();
KVRET kvLibClose();
KVRET LibOpenDisk();
KVRET kvGetFirstDisk(KVDISK** disk);
KVDISK* GetDiskByIndex(int n);
KVRET oserr2kverr(uint32_t windowsError);

// Absolute sectors.
KVRET kvPhysRead(KVDISK* disk, uint32_t sector, void* buffer, uint32_t count);
KVRET kvPhysWrite(KVDISK* disk, uint32_t sector, const void* buffer, uint32_t count);
// Writes asked of the disk driver since the process began, on any disk: what was read before
// is known to be unchanged while this stays the same.
uint64_t kvPhysWriteCount();
// A barrier: every sector written to the disk so far reaches stable storage before any later
// write, so that a power loss cannot keep a later write and lose an earlier one.  Asked
// wherever a write depends on an earlier one having landed; a disk not written since its
// last flush costs nothing.  A failure (ERR_WRITE_FAULT, ...) means earlier writes may be
// lost: the operation must stop with it.
KVRET kvPhysFlush(KVDISK* disk);
// The barrier on every disk written since its last flush; the first failure.
KVRET kvPhysFlushAll();
KVRET TestReadSector(KVDISK* disk, uint32_t sector);

// A write capture: while one is installed for a disk, kvPhysWrite on that disk hands the
// sectors to it instead of the driver, and kvPhysRead of that disk sees them over what the
// disk holds.  A move stages its table edits so, and writes them itself (engine/kvmove_journal.h).
// The refusals of a read-only disk still come first.
class KV_WRITE_CAPTURE {
 public:
  virtual ~KV_WRITE_CAPTURE() = default;
  virtual KVRET Write(uint32_t sector, const uint8_t* data, uint32_t count) = 0;
  // Lays the captured sectors over `count` sectors read from `sector`.
  virtual void Overlay(uint32_t sector, uint8_t* data, uint32_t count) const = 0;
  // A barrier (kvPhysFlush) asked for while the capture is installed: the writes captured
  // before it are to reach the disk before those captured after it.
  virtual void Barrier() {}
};
// Installs `capture` for `disk` (null: none); returns the one it replaces.
KV_WRITE_CAPTURE* kvSetWriteCapture(KVDISK* disk, KV_WRITE_CAPTURE* capture);
// Told of every write through a handle of one partition (kvLogWrite, kvLogWriteFs) before it
// is made, its sectors relative to the partition: an error stops the write.
class KV_WRITE_WATCH {
 public:
  virtual ~KV_WRITE_WATCH() = default;
  virtual KVRET BeforeWrite(uint32_t sector, uint32_t count) = 0;
};
// Installs `watch` for `partition` (null: none); returns the one it replaces.
KV_WRITE_WATCH* kvSetWriteWatch(KVPARTITION* partition, KV_WRITE_WATCH* watch);

// Partition handles: sectors relative to the partition's first sector.
KVRET kvLogOpen(KVPARTITION* partition, KVHANDLE* handle);
KVRET kvLogClose(KVHANDLE handle);
KVRET kvLogGetPartition(KVHANDLE handle, KVPARTITION** partition);
KVRET kvLogRead(KVHANDLE handle, uint32_t sector, void* buffer, uint32_t count);
KVRET kvLogWrite(KVHANDLE handle, uint32_t sector, const void* buffer, uint32_t count);
KVRET kvLogReadFs(KVHANDLE handle, uint32_t sector, void* buffer, uint32_t count);
KVRET kvLogWriteFs(KVHANDLE handle, uint32_t sector, const void* buffer, uint32_t count);
// The barrier (kvPhysFlush) on the disk of the handle's partition.
KVRET kvLogFlush(KVHANDLE handle);
KVRET kvLogLock(KVHANDLE handle);
KVRET kvLogUnlock(KVHANDLE handle, uint32_t quarantine);
constexpr uint32_t UNLOCK_QUARANTINE = 0x01;

// Drive letters and the Windows partition.
KVRET DriveLetters();
KVRET SetWindowsPartition();

// Closes every partition handle (library close).
void kvLogCloseAll();
// Releases every partition record of a disk.
void kvFreePartitionList(KVDISK* disk);
// Sets or clears a geometry override the way "/USG=d,c,h,s" gives it; used by the open.
struct KV_GEOMETRY_OVERRIDE {
  uint32_t cylinders, heads, sectorsPerTrack;
};
// Reads the first "/USG=" argument for disk index i: 1 when it applies, 0 when it does not,
// and -1 when it applies but its numbers are unusable (zero, too large or malformed).
int kvParseGeometryOverride(const char* argument, int diskIndex, KV_GEOMETRY_OVERRIDE* out);
