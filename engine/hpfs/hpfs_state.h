// The loaded HPFS volume: copies of the boot, super and spare blocks, the band bitmaps in
// memory with a dirty flag per band, the directory-band bitmap, and the sector allocator with
// its search positions.  One volume is loaded at a time (the engine is single-threaded); every
// operation that reaches the disk takes the partition handle.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/kvcodes.h"
#include "engine/kvlib2.h"

struct KVPARTITION;

// "Boot sector information not correct"
constexpr KVRET ERR_HPFS_BOOT_SECTOR = 102;
// "Error trying to init HPFS partition"
constexpr KVRET ERR_HPFS_INIT = 1003;
// "Bitmap sectors not marked unavailable"
constexpr KVRET ERR_HPFS_NOT_MARKED_USED = 1019;
// "Error writing bitmap to disk"
constexpr KVRET ERR_HPFS_BITMAP_WRITE = 1029;
// "SuperBlk.ulSectsOnVol > Bs.bsHugeSects"
constexpr KVRET ERR_HPFS_SUPER_TOO_BIG = 1041;
// "Number of sectors in allocation cannot be 0"
constexpr KVRET ERR_HPFS_ZERO_ALLOCATION = 1044;
// "Cannot allocate sector on disk"
constexpr KVRET ERR_HPFS_CANNOT_ALLOCATE = 1046;
// "Partition is too small; can not format"
constexpr KVRET ERR_HPFS_TOO_SMALL = 1048;
// "Can not format -- bad system area"
constexpr KVRET ERR_HPFS_BAD_SYSTEM_AREA = 1049;
// "Not enough free space in partition"
constexpr KVRET ERR_HPFS_NO_SPACE = 2008;
// "Value specified not within the valid range"
constexpr KVRET ERR_HPFS_OUT_OF_RANGE = 967;

// hpfsAllocSectors' flags.
constexpr uint32_t HPFS_ALLOC_FORWARD = 0x01;
constexpr uint32_t HPFS_ALLOC_BACKWARD = 0x02;
constexpr uint32_t HPFS_ALLOC_CONTIGUOUS = 0x04;
constexpr uint32_t HPFS_ALLOC_ALIGN4 = 0x08;
constexpr uint32_t HPFS_ALLOC_MARK = 0x10;
constexpr uint32_t HPFS_ALLOC_DIRECTIONS = HPFS_ALLOC_FORWARD | HPFS_ALLOC_BACKWARD;
// A run of `count` free sectors (flags above) into `*firstSector`; ERR_HPFS_NO_SPACE.
KVRET hpfsAllocSectors(uint32_t* firstSector, uint32_t count, uint32_t flags);
// hpfsAllocNear without a hint.
constexpr uint32_t HPFS_NO_HINT = 0xFFFFFFFF;

// Relocation: ranges to vacate and the free-run table.
constexpr uint32_t HPFS_MAX_VACATE_RANGES = 40;
constexpr uint32_t HPFS_FREE_RUNS = 30;

struct HPFS_STATE {
  uint8_t boot[HPFS_SECTOR_BYTES];
  uint8_t super[HPFS_SECTOR_BYTES];
  uint8_t spare[HPFS_SECTOR_BYTES];
  uint32_t bandCount;
  std::vector<uint32_t> bitmapTable;    // first sector of each band's bitmap, then 0
  std::vector<uint8_t> bandBitmap;      // bandCount x 2048 bytes, set = free
  std::vector<uint8_t> bandDirty;       // one per band
  std::vector<uint8_t> dirBitmap;       // 2048 bytes, one bit per dirblock of the band
  uint8_t dirDirty[HPFS_DIRBAND_BITMAP_SECTORS];
  // Allocator positions: forward, backward, limit (no run ends above it), fnode position.
  uint32_t forward;
  uint32_t backward;
  uint32_t limit;
  uint32_t fnodePosition;
  // Check figures the load fills from the boot sector.
  uint32_t serial;
  char label[HPFS_LABEL_CHARS + 1];
  // Set by the shrink around its walk: the check offers every structure to the relocation
  // steps (engine/hpfs/hpfs_relocate.h) before it examines it.
  bool relocationMode;
  // Ranges to vacate (first and last sector each), the search limit (0: the volume's end;
  // nothing at or above it is handed out) and the free-run table: (length, first sector),
  // longest first.  An exhausted table is replaced by a scan of the band bitmap from
  // freeRunScan (a byte index).
  uint32_t vacate[HPFS_MAX_VACATE_RANGES][2];
  uint32_t vacateCount;
  uint32_t searchLimit;
  uint32_t freeRuns[HPFS_FREE_RUNS][2];
  bool freeRunsExhausted;
  uint32_t freeRunScan;

  HPFS_SUPER_BLOCK& Super() { return *reinterpret_cast<HPFS_SUPER_BLOCK*>(super); }
  HPFS_SPARE_BLOCK& Spare() { return *reinterpret_cast<HPFS_SPARE_BLOCK*>(spare); }
  HPFS_BOOT_SECTOR_DISK& Boot() { return *reinterpret_cast<HPFS_BOOT_SECTOR_DISK*>(boot); }
  uint32_t SectorsOnVol() const;
  bool Loaded() const { return !bandBitmap.empty(); }
};

// The engine's one volume state.
extern HPFS_STATE g_hpfsState;

// Clears the block copies, the band count and the allocator (the bitmaps stay).
void hpfsResetState();
// Frees the band bitmaps, the table, the directory-band bitmap and the dirty flags.
void hpfsReleaseVolume();
// Gives the state empty bitmaps for a volume of `sectors` (every bit used, no band dirty).
KVRET hpfsAllocateBitmaps(uint32_t sectors);

KVRET hpfsMarkFree(KVHANDLE handle, uint32_t first, uint32_t count);
void hpfsMarkUsed(uint32_t first, uint32_t count);
KVRET hpfsFreeDirBlock(KVHANDLE handle, uint32_t sector, uint32_t count);
KVRET hpfsFlushBitmaps(KVHANDLE handle);
KVRET hpfsCheckUsed(uint32_t first, uint32_t count);
KVRET hpfsWriteSuperAndSpare(KVHANDLE handle);
// Stores the two checksums in the spare copy (the super block's, then the spare block's own).
void hpfsSetChecksums(uint8_t* super, uint8_t* spare);
KVRET hpfsAllocNear(uint32_t hint, uint32_t* first, uint32_t count, uint32_t flags);
void hpfsSetAllocHint(uint32_t sector, uint32_t direction);
void hpfsSetAllocLimit(uint32_t limit);
uint32_t hpfsGetAllocLimit();
void hpfsResetAllocator(uint32_t sectors);
void hpfsResetBitmapTail(uint32_t sectors);
// Whether sector `s` is free in the loaded band bitmaps (bits past the bitmaps are used).
bool hpfsIsFree(uint32_t s);
