// Partition tables: reading and checking them into partition records, editing them, and the
// free space between partitions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/kvcodes.h"
#include "engine/kvpart.h"
#include "engine/mbr_ondisk.h"

// A table sector as the reader keeps it.
struct TABLE_SECTOR {
  uint8_t bootMenuFlag;                          // byte 394
  char bootMenuName[MBR_BOOTMENU_NAME_SIZE];     // bytes 395-402
  MBR_ENTRY entries[MBR_ENTRY_COUNT];            // from byte 446
  uint16_t signature;                            // byte 510
};

// Longest EPBR chain followed: a chain longer than this is a table error (a loop).
constexpr int MAX_EPBR_CHAIN = 128;

// ---- Reading and checks ----
KVRET ReadPartitionTables(KVDISK* disk, bool ignoreErrors);   // one disk, inside LibOpenDisk
KVRET ReadTableSector(KVDISK* disk, uint32_t sector, TABLE_SECTOR* out);
KVRET ReadTableEntry(TABLE_SECTOR* table, int diskIndex, uint32_t tableSector, int entryIndex,
                     bool ignoreErrors);
KVRET kvAddPartitionRecord(KVDISK* disk, uint8_t bootMenuFlag, const char* bootMenuName,
                           uint8_t active, uint32_t firstSector, uint32_t count, uint8_t type,
                           uint32_t tableSector, uint8_t entryIndex, KVPARTITION** record);
KVRET CheckTableEntry(KVDISK* disk, MBR_ENTRY* entry, KVPARTITION* record, bool ignoreErrors);
KVRET ReportPartitionTable(KVDISK* disk, bool ignoreErrors);
KVRET BadMbr(KVDISK* disk, KVRET error, bool ignoreErrors);
KVRET ClassifyPartition(KVPARTITION* record);
KVRET CheckDiskTables(int diskIndex, bool ignoreErrors);
// Adds the record of the extended partition's first EPBR (no entry of its own).
KVRET AddFirstEpbrRecord(KVPARTITION* extended);
KVRET kvCheckUnformatted(KVPARTITION* record);
// One error found in a disk's tables: its code, the entry or table it is in (as
// kvTableEntryName gives it) and what is wrong with it.
struct TABLE_ERROR {
  KVRET code;
  std::string what;
  std::string why;
};
// Why the tables of a disk were found bad (DISK_BAD_TABLE): every error found while they were
// read, in the order found; the tables are read to their end, so that every damaged entry is
// there, not only the first.  Empty when the disk's tables are not bad.
std::vector<TABLE_ERROR> kvTableErrors(const KVDISK* disk);
// The same as text, a line each: "Error #113: MBR entry 2, sectors 16065 to 32129: overlaps the
// partition before it, which ends at sector 32129".
std::string kvTableErrorCause(const KVDISK* disk);
// For the readers and checks: one error of the disk; the errors of a disk are dropped when its
// tables are read again.  The first one noted is the table's error (the bad-table record's).
void kvNoteTableError(const KVDISK* disk, KVRET code, const std::string& what, const std::string& why);
void kvForgetTableErrors(const KVDISK* disk);
KVRET kvFirstTableError(const KVDISK* disk);
// "MBR entry 2, sectors 16065 to 32129", "entry 1 of the EPBR at sector 16065, sectors ...".
std::string kvTableEntryName(uint32_t tableSector, int entryIndex, uint64_t start, uint64_t count);
// The same for a partition record ("the EPBR at sector S" for an EPBR without an entry).
std::string kvRecordName(const KVPARTITION* record);
// Size in megabytes with one decimal, "12.3", in a static buffer.
const char* MegabyteText(uint64_t sectors);
// The sectors that lie on the disk as its driver reports them (at most 2^32): no table
// value leads to a read beyond them.
uint64_t kvDiskDeviceSectors(const KVDISK* disk);
// Reads sector `offset` of the partition.  A sector outside the partition or beyond the disk
// is never asked for: it counts as a failed read (ERR_INTERNAL).
KVRET kvReadPartitionSector(const KVPARTITION* record, uint32_t offset, uint8_t* buffer);

// ---- Lookups and alignment ----
constexpr int FIND_PRIMARY = 1;
constexpr int FIND_EXTENDED = 2;
constexpr int FIND_EPBR_LINK = 4;
constexpr int FIND_LOGICAL = 8;
constexpr int FIND_FREE = 16;
// Added to a mask: the first record of a kind in the mask, wherever it lies.
constexpr int FIND_NO_RANGE = INT32_MIN;
// The kind of a record: one of the FIND_ bits above.
int PartitionKind(const KVPARTITION* record);
KVPARTITION* FindPartition(KVPARTITION* first, uint32_t from, uint32_t to, int mask);
uint8_t FindFreeMbrSlot(KVDISK* disk, uint8_t wanted);
constexpr int ALIGN_UP = 0;
constexpr int ALIGN_DOWN = 1;
constexpr int ALIGN_NEAREST = 2;
uint32_t AlignToUnit(uint32_t base, uint32_t unit, uint32_t value, int mode);
uint32_t AlignEndToUnit(uint32_t base, uint32_t unit, uint32_t value, int mode);
KVPARTITION* FindLogicalEpbr(KVPARTITION* record);
KVPARTITION* NextEpbrLink(KVPARTITION* record);
KVPARTITION* LogicalAfterLink(KVPARTITION* record);
KVPARTITION* NextNonLogical(KVPARTITION* record);
bool IsEmptyEpbrLink(const KVPARTITION* record);
// The chain's first EPBR `own` (at the extended start, no entry of its own) holds `logical`,
// which does not follow it on the disk: other tools put that partition anywhere in the
// extended partition.  Such a partition moves and resizes by its entry alone; the EPBR and
// its record (one track) stay.
bool IsDetachedFirstEpbr(const KVPARTITION* own, const KVPARTITION* logical);

// ---- Writers ----
KVRET kvWriteTableEntry(KVDISK* disk, uint32_t tableSector, uint8_t entryIndex,
                        uint32_t firstSector, uint32_t lastSector, uint8_t bootIndicator,
                        uint8_t type);
KVRET kvSetEntryBounds(KVPARTITION* record, uint32_t newFirst, uint32_t newEnd);
KVRET kvWriteEpbr(KVDISK* disk, uint32_t extendedStart, uint32_t epbrSector,
                  uint32_t logicalFirst, uint32_t logicalLast, uint8_t bootIndicator,
                  uint8_t type, uint32_t nextFirst, uint32_t nextLast, uint8_t bootMenuFlag,
                  const char* bootMenuName, uint32_t codeSector = NO_TABLE_SECTOR,
                  uint8_t linkType = 0);
// kvWriteEpbr keeps the boot code of the EPBR at codeSector (the one the new EPBR replaces);
// kvWriteEpbrLink keeps that of the chain's present first EPBR.  A link keeps the extended
// type its entry has (kvWriteEpbr: `linkType`, 0x05 when it is none).
KVRET kvWriteEpbrLink(KVPARTITION* link, uint32_t sector);
KVRET WipeSector(KVDISK* disk, uint32_t sector);
KVRET kvSetPartitionType(KVPARTITION* record, uint8_t type, uint8_t fsClass);
// kvSetPartitionType for a caller whose writes around the entry need no barrier of the
// entry's: an entry that holds the type already is not written (the record still takes the
// type and class).
KVRET kvSetPartitionTypeIfChanged(KVPARTITION* record, uint8_t type, uint8_t fsClass);
KVRET kvSetPartitionSize(KVPARTITION* record, uint32_t newCount);
// A logical partition that is to end at `newEnd`, past the end of the extended partition: the
// extended partition's entry grows to end there first, so that the chain never reaches beyond
// it.  Nothing is written for any other record or end.
KVRET kvGrowExtendedFor(KVPARTITION* record, uint32_t newEnd);
KVRET kvMoveLogical(KVPARTITION* record, uint32_t newFirst, uint32_t count);
KVRET kvCreatePartition(KVDISK* disk, uint8_t type, uint32_t firstSector, uint32_t count,
                        uint8_t wantedSlot, KVPARTITION** created);
KVRET kvDeletePartition(KVPARTITION* record);

// ---- Free space and the record list ----
KVRET AddFreeRecord(uint32_t firstSector, uint32_t count, KVDISK* disk, int logical);
KVRET ComputeFreeSpace(KVDISK* disk);
void DropFreeRecords(KVDISK* disk);
KVRET RemovePartitionRecord(KVPARTITION* record);
KVRET SnapshotPartition(const KVPARTITION* record, KVPARTITION** copy);
KVRET FreeSnapshot(KVPARTITION** copy);
KVRET DropTrailingEpbrLink(KVPARTITION* record);

// The table sectors of a disk and the bounds of its records as a step that rewrites a volume
// found them, for a failure after the step's switch changed the entry: Restore gives every
// record its bounds back (the free space records follow), writes every table sector that no
// longer holds what it held, then a barrier; the first failure.
class TABLE_BACKUP {
 public:
  KVRET Save(KVDISK* disk);
  KVRET Restore() const;

 private:
  struct Bounds {
    KVPARTITION* record;
    uint32_t first, count;
  };
  struct Sector {
    uint32_t sector;
    std::vector<uint8_t> bytes;
  };
  KVDISK* disk_ = nullptr;
  bool hadFree_ = false;   // the disk had its free space as records
  std::vector<Bounds> bounds_;
  std::vector<Sector> sectors_;
};

// The built-in master boot record (boot program, empty table, signature).
extern const uint8_t kMbrBootProgram[MBR_SECTOR_SIZE];
