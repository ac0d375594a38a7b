// The tables as a step found them, put back after its failure (see TABLE_BACKUP, kvtable.h).
#include <cstring>

#include "engine/kvlib2.h"
#include "engine/kvtable.h"

// Save copies the bounds of every record that is not free space, and the bytes of each table
// sector those records name; Restore puts both back. The bounds are kept beside pointers to the
// live records, so these must still exist when Restore runs.
KVRET TABLE_BACKUP::Save(KVDISK* disk) {
  disk_ = nullptr;
  bounds_.clear();
  sectors_.clear();
  if (disk == nullptr) return ERR_BAD_ARGUMENT;
  hadFree_ = (disk->flags & DISK_FREE_SPACE_CURRENT) != 0;
  for (KVPARTITION* r = disk->firstPartition; r != nullptr; r = r->next) {
    hadFree_ = hadFree_ || r->fsClass == FS_FREE;
    if (r->fsClass == FS_FREE) continue;
    bounds_.push_back({r, r->firstSector, r->sectorCount});
    if (r->tableSector == NO_TABLE_SECTOR) continue;
    bool known = false;
    // Records can share a table sector, as the entries of one MBR do; it is read and kept once.
    for (const Sector& t : sectors_) known = known || t.sector == r->tableSector;
    if (known) continue;
    sectors_.push_back({r->tableSector, std::vector<uint8_t>(KV_SECTOR_SIZE)});
    const KVRET ret = kvPhysRead(disk, r->tableSector, sectors_.back().bytes.data(), 1);
    if (ret != KV_OK) return ret;
  }
  // Set only after every read succeeded: after a failed Save, Restore changes nothing and returns
  // KV_OK.
  disk_ = disk;
  return KV_OK;
}

KVRET TABLE_BACKUP::Restore() const {
  if (disk_ == nullptr) return KV_OK;
  bool moved = false;
  for (const Bounds& b : bounds_) {
    moved = moved || b.record->firstSector != b.first || b.record->sectorCount != b.count;
    b.record->firstSector = b.first;
    b.record->sectorCount = b.count;
  }
  KVRET first = KV_OK;
  uint8_t now[KV_SECTOR_SIZE];
  for (const Sector& t : sectors_) {
    KVRET ret = kvPhysRead(disk_, t.sector, now, 1);
    if (ret == KV_OK && std::memcmp(now, t.bytes.data(), sizeof now) != 0)
      ret = kvPhysWrite(disk_, t.sector, t.bytes.data(), 1);
    // A failure does not stop the loop, so the remaining sectors are still put back.
    if (first == KV_OK) first = ret;
  }
  const KVRET flushed = kvPhysFlush(disk_);
  if (first == KV_OK) first = flushed;
  // The free space follows the bounds.
  const KVRET free = moved && hadFree_ ? ComputeFreeSpace(disk_) : KV_OK;
  return first != KV_OK ? first : free;
}
