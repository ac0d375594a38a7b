// Helpers shared by the table editor's files (kvlookup.cpp, kvtable_write.cpp,
// kvtable_edit.cpp, kvfree.cpp); not part of the engine's interface.
#pragma once
#include <cstdint>

#include "engine/kvmem.h"
#include "engine/kvpart.h"
#include "engine/mbr_ondisk.h"
#include "engine/mbr_types.h"

namespace kvtable {

// A disk the engine does not write (DISK_READ_ONLY): every table edit is refused before it
// reads or writes anything, also one that would only change the records.
inline KVRET RefuseReadOnlyDisk(const KVDISK* disk) {
  if (disk == nullptr || !(disk->flags & (DISK_READ_ONLY | DISK_WRITE_PROTECTED))) return KV_OK;
  DPRINTF("Table edit refused: disk %u is read-only for the engine\n", disk->index);
  return ERR_DRIVE_READ_ONLY;
}

// One sector buffer from the engine's memory, released when the object goes.
class SectorBuffer {
 public:
  SectorBuffer() : data_(kvGetSectorBuffer()) {}
  ~SectorBuffer() {
    if (data_ != nullptr) kvFreeSectorBuffer(&data_);
  }
  SectorBuffer(const SectorBuffer&) = delete;
  SectorBuffer& operator=(const SectorBuffer&) = delete;
  uint8_t* get() const { return data_; }
  bool ok() const { return data_ != nullptr; }

 private:
  uint8_t* data_;
};

// The first sector after the record, in 64 bits so that a record at the top of the
// 32-bit range never wraps to 0.
inline uint64_t RecordEnd(const KVPARTITION* p) {
  return uint64_t{p->firstSector} + p->sectorCount;
}

inline uint32_t CylinderSize(const KVDISK* disk) {
  return static_cast<uint32_t>(disk->heads) * disk->sectorsPerTrack;
}

// Sectors of the whole geometry: cylinders x heads x sectors per track.
inline uint64_t GeometryEnd(const KVDISK* disk) {
  return uint64_t{disk->cylinders} * disk->heads * disk->sectorsPerTrack;
}

inline MBR_ENTRY* EntryOf(uint8_t* sector, unsigned index) {
  return reinterpret_cast<MBR_ENTRY*>(sector + MBR_TABLE_OFFSET + index * MBR_ENTRY_SIZE);
}

// Moves a record whose first sector changed to its place in the disk's sorted list, with
// the reader's rule for equal first sectors: the MBR's extended entry first, then an EPBR
// link, then the rest in the order they were placed.
void RepositionRecord(KVPARTITION* record);

// Sets the first sector and count of a record and what follows from them.
void SetRecordBounds(KVPARTITION* record, uint32_t firstSector, uint32_t count);

// Rewrites the link of the EPBR at `epbrSector`: every link entry (type 0x05 or 0x0F) is
// cleared and, when nextFirst is not 0, a link to [nextFirst, nextLast] is written into the
// first entry that holds no logical partition.  The logical entry and the rest of the sector
// stay.  `entryUsed` receives the entry of the new link (NO_ENTRY when none was written).
KVRET SetEpbrLink(KVDISK* disk, uint32_t epbrSector, uint32_t nextFirst, uint32_t nextLast,
                  uint8_t* entryUsed);

}  // namespace kvtable
