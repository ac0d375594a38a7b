// Moving partitions: the start a partition can take, and the steps that move a primary, a
// logical or the extended partition.
//
// Phases of a primary or logical move (entry = the partition's table entry):
//   1. check    the file system is checked where it is (unless known consistent);
//   2. mark     the entry takes the marker type 0x3C;
//   3. span     the entry covers the old and the new place together;
//   4. carry    kvCopyVolumeData carries the used units (point of no return inside);
//   5. settle   the entry takes its final bounds, then the real type, last of all;
//   6. verify   the file system is checked at its new place.
// A failure before the data has passed the point of no return rolls 3 and 2 back, in that
// order, so that the real type returns only over the old, intact place; so does a failure of
// step 5 when the carry never wrote to the old place.  The journal stays for a power loss only.
// What step 5 asks of the tables (the entry within the partition's room) is asked in step 1.
#include "engine/kvmove.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvavail.h"
#include "engine/kverror.h"
#include "engine/kvmem.h"
#include "engine/kvmove_internal.h"
#include "engine/kvmove_journal.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "engine/progress.h"

namespace kvmove {

// The error manager of a move lets one finding stop it.
constexpr uint32_t kErrorListLimit = 100;
constexpr uint32_t kErrorCountLimit = 1;

KVRET ResetErrors() {
  if (kvErrorMgr == nullptr) return KV_OK;
  return kvErrorMgr->Reset(kErrorListLimit, kErrorCountLimit, SEVERITY_ERROR);
}

bool EndsBeyondBios(const KVDISK* disk, uint32_t first, uint32_t count) {
  return uint64_t{first} + count > disk->sectorsBelow1024;
}

}  // namespace kvmove

namespace {

using kvmove::EndOf;

// The file-system classes whose checks run before a move.
bool CheckedBeforeMove(uint8_t fsClass) { return FsClassHas(fsClass, FSC_FILE_SYSTEM); }

// A snapshot copy of a record, released when the object goes; its attached volume is not the
// record's.
class Snapshot {
 public:
  Snapshot() = default;
  ~Snapshot() {
    if (copy_ != nullptr) FreeSnapshot(&copy_);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  KVRET Take(const KVPARTITION* record) {
    if (copy_ != nullptr) FreeSnapshot(&copy_);
    KVRET ret = SnapshotPartition(record, &copy_);
    if (ret == KV_OK) copy_->volume = nullptr;
    return ret;
  }
  KVPARTITION* get() const { return copy_; }

 private:
  KVPARTITION* copy_ = nullptr;
};

// The table sectors a move may write, and where the records said the partitions and links
// were, as they were before it.  The table editor writes each entry afresh (its CHS values
// computed, the boot code of a new EPBR empty) and puts a logical partition's EPBR one track
// before it; a move that is refused or rolled back puts every one of these sectors back byte
// for byte, and the records with them, so that a refusal leaves the disk as it found it.
class TableJournal {
 public:
  explicit TableJournal(KVDISK* disk) : disk_(disk) {}
  // Keeps sector 0, every EPBR of the chain and the sectors named, and the place of every
  // record.
  void SaveTables(std::initializer_list<uint32_t> more) {
    Save(0);
    for (KVPARTITION* p = disk_->firstPartition; p != nullptr; p = p->next) {
      if (p->fsClass == FS_EPBR || p->fsClass == FS_EXTENDED) Save(p->firstSector);
      if (p->fsClass != FS_FREE)
        places_.push_back({p, p->firstSector, p->sectorCount, p->tableSector, p->entryIndex});
    }
    for (uint32_t sector : more) Save(sector);
  }
  void Restore() {
    uint8_t now[KV_SECTOR_SIZE];
    for (const Saved& s : saved_) {
      if (kvPhysRead(disk_, s.sector, now, 1) == KV_OK &&
          std::memcmp(now, s.bytes, KV_SECTOR_SIZE) == 0)
        continue;
      if (kvPhysWrite(disk_, s.sector, s.bytes, 1) != KV_OK)
        DPRINTF("kvMove: table sector %lu could not be put back\n",
                static_cast<unsigned long>(s.sector));
    }
    // Records the operation made or dropped meanwhile are not among them.
    for (KVPARTITION* p = disk_->firstPartition; p != nullptr; p = p->next) {
      for (const Place& place : places_) {
        if (place.record != p) continue;
        p->firstSector = place.firstSector;
        p->sectorCount = place.sectorCount;
        p->tableSector = place.tableSector;
        p->entryIndex = place.entryIndex;
      }
    }
  }

 private:
  struct Saved {
    uint32_t sector;
    uint8_t bytes[KV_SECTOR_SIZE];
  };
  struct Place {
    KVPARTITION* record;
    uint32_t firstSector, sectorCount, tableSector;
    uint8_t entryIndex;
  };
  void Save(uint32_t sector) {
    if (sector >= kvDiskDeviceSectors(disk_)) return;
    for (const Saved& s : saved_)
      if (s.sector == sector) return;
    Saved s{};
    s.sector = sector;
    if (kvPhysRead(disk_, sector, s.bytes, 1) == KV_OK) saved_.push_back(s);
  }
  KVDISK* disk_;
  std::vector<Saved> saved_;
  std::vector<Place> places_;
};

// The size of a logical partition's entry while the move runs.  The entry holds the marker
// type, and the partition keeps its size: the whole-cylinder rule of a FAT type's resize has
// nothing to say here (a partition made by another tool need not end on a cylinder).
KVRET SetMovingSize(KVPARTITION* record, uint32_t count) {
  const uint8_t type = record->type;
  record->type = MOVE_MARKER_TYPE;
  KVRET ret = kvSetPartitionSize(record, count);
  record->type = type;
  return ret;
}

KVRET SetMarker(KVPARTITION* record) {
  return kvSetPartitionType(record, MOVE_MARKER_TYPE, MOVE_MARKER_CLASS);
}

// kvMoveLogical writes the type saved before the operation into the new EPBR; while data is
// on its way that has to be the marker.
KVRET MoveLogicalEntry(KVPARTITION* record, uint32_t first, uint32_t count) {
  const uint8_t saved = record->saved.type;
  record->saved.type = MOVE_MARKER_TYPE;
  KVRET ret = kvMoveLogical(record, first, count);
  record->saved.type = saved;
  return ret;
}

// The check at the end of a move: a file system the engine does not understand has nothing to
// check there.
KVRET CheckAtNewPlace(KVPARTITION* record) {
  kvmove::ResetErrors();
  KVRET ret = kvCheckBeforeMove(record);
  return ret == ERR_NOT_SUPPORTED_FOR_FS ? KV_OK : ret;
}

// Steps 1 of every move: the error manager, the check where it is needed, and the window of
// the data.  The record loses its consistent flag.
KVRET CheckBeforeMoving(KVPARTITION* record, PROGRESS& level, int32_t* state) {
  kvmove::ResetErrors();
  KVRET ret = KV_OK;
  if (CheckedBeforeMove(record->fsClass) && !(record->flags & PART_CONSISTENT)) {
    level.SetRange(0, kvmove::kCheckWindowEnd);
    ret = kvCheckBeforeMove(record);
    level.SetRange(kvmove::kDataWindowStart, kvmove::kDataWindowEnd);
  } else {
    level.SetRange(0, kvmove::kDataWindowEnd);
  }
  record->flags &= ~PART_CONSISTENT;
  *state = MOVE_STATE_SETTLED;
  return ret;
}

// The EPBR link or logical record that starts at the sector, or null.
KVPARTITION* ChainRecordAt(KVDISK* disk, uint32_t sector) {
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    const int kind = PartitionKind(p);
    if (p->firstSector == sector && (kind == FIND_EPBR_LINK || kind == FIND_LOGICAL)) return p;
  }
  return nullptr;
}

// The extended partition starts at `first`, its end staying.  No data moves: a new first EPBR
// is written (unless one lies there), the entry changes under the marker type, and the links,
// which count from the extended start, are written again.
KVRET MoveExtended(KVPARTITION* extended, uint32_t first, TableJournal* journal) {
  KVDISK* disk = extended->disk;
  const uint64_t end = EndOf(extended);
  if (uint64_t{first} + disk->sectorsPerTrack > end) return ERR_BAD_ARGUMENT;
  const bool hadFree = (disk->flags & DISK_FREE_SPACE_CURRENT) != 0;
  DropFreeRecords(disk);
  const uint8_t type = extended->type;

  KVRET ret = SetMarker(extended);
  if (ret == KV_OK) ret = DropTrailingEpbrLink(extended);
  // Moving up, nothing of the chain may lie below the new start.
  for (const KVPARTITION* p = extended->next; ret == KV_OK && p != nullptr &&
                                              (p->flags & PART_LOGICAL) && p->firstSector < first;
       p = p->next) {
    DPRINTF("kvMoveExtended: %s lies before sector %lu\n", kvDescribePartition(p),
            static_cast<unsigned long>(first));
    ret = ERR_BAD_ARGUMENT;
  }
  bool wrote = false;
  if (ret == KV_OK) {
    KVPARTITION* at = ChainRecordAt(disk, first);
    if (at == nullptr) {
      ret = kvWriteEpbrLink(extended, first);
      wrote = ret == KV_OK;
    } else if (at->fsClass == FS_EPBR) {
      // The EPBR there becomes the chain's first: the MBR entry points at it.
      at->tableSector = NO_TABLE_SECTOR;
      at->entryIndex = NO_ENTRY;
    }
  }
  if (ret != KV_OK) {
    // The entry still has its old bounds: it may show its real type again.
    kvSetPartitionType(extended, type, FS_EXTENDED);
    if (journal != nullptr) journal->Restore();
    if (hadFree) ComputeFreeSpace(disk);
    return ret;
  }
  ret = kvSetEntryBounds(extended, first, static_cast<uint32_t>(end));
  for (KVPARTITION* p = extended->next; ret == KV_OK && p != nullptr && (p->flags & PART_LOGICAL);
       p = p->next) {
    if (p->tableSector != NO_TABLE_SECTOR && p->entryIndex != NO_ENTRY)
      ret = kvSetEntryBounds(p, p->firstSector, static_cast<uint32_t>(EndOf(p)));
  }
  if (ret == KV_OK) {
    const bool beyond = kvmove::EndsBeyondBios(disk, first, static_cast<uint32_t>(end - first));
    ret = kvSetPartitionType(extended, TypeByteInForm(MBR_TYPE_EXTENDED, {beyond, true}),
                             FS_EXTENDED);
  }
  if (ret == KV_OK && wrote) ret = AddFirstEpbrRecord(extended);
  if (hadFree) {
    KVRET space = ComputeFreeSpace(disk);
    if (ret == KV_OK) ret = space;
  }
  return ret;
}

// The journal's description of a move of `record` to `first`.
MOVE_PLAN PlanOf(const KVPARTITION* record, uint8_t kind, uint32_t first, uint8_t finalType,
                 bool repairFirst) {
  MOVE_PLAN plan{};
  plan.kind = kind;
  plan.source = record->saved.firstSector;
  plan.destination = first;
  plan.length = record->saved.sectorCount;
  plan.flags = static_cast<uint8_t>((first < plan.source ? MOVE_FLAG_DOWN : 0) |
                                    (repairFirst ? MOVE_FLAG_REPAIR_FIRST : 0));
  plan.savedType = record->saved.type;
  plan.savedClass = record->saved.fsClass;
  plan.finalType = finalType;
  return plan;
}

// The places [old, old + size) and [first, first + size) share sectors.
bool Overlap(uint32_t old, uint32_t first, uint32_t size) {
  return uint64_t{first} < uint64_t{old} + size && uint64_t{old} < uint64_t{first} + size;
}

// The partition, `size` sectors from `first`, ends within its room: before what follows it,
// and before the device's last whole cylinder unless it reaches into the part of that
// cylinder the device has and reads.  Moving up, the entry that spans both places ends there
// too.  The room counts from where the move found the partition.
bool FitsRoom(const KVPARTITION* record, uint32_t first, uint32_t size) {
  if (record->room == 0) return true;
  return uint64_t{first} + size <= uint64_t{record->firstSector} + record->room;
}

// Whether a move whose final tables could not be written can still be undone: its data left
// the old place untouched.  It then goes back as a move that failed before its data did.
bool KeptWhole(bool overwrote, KVRET settle) {
  if (overwrote) return false;
  DPRINTF("kvMove: the final tables were not written (%lu); the move is undone\n",
          static_cast<unsigned long>(settle));
  return true;
}

// Ends the staging of the table edits that come before the data: the journal, then the
// edits, go to the disk; or, when an edit failed, nothing does.
KVRET CommitEdits(MOVE_JOURNAL& journal, KVRET edits, uint8_t phase) {
  if (!journal.Active()) return edits;
  if (edits != KV_OK) {
    journal.Drop();
    return edits;
  }
  return journal.Commit(phase);
}

// The roll-back of a move that did not pass its point of no return.  `edits` put the records
// back; with a journal they are staged and dropped, and the journal's images put the table
// sectors back (a power loss on the way leaves the journal to finish it); the table journal
// then puts back whatever else the operation wrote.
template <typename Edits>
void RollBackTables(MOVE_JOURNAL& journal, TableJournal* tables, Edits edits) {
  const bool journaled = journal.Active();
  if (journaled) journal.Stage();
  edits();
  if (journaled) {
    journal.Drop();
    KVRET ret = journal.RollBack();
    if (ret != KV_OK)
      DPRINTF("kvMove: the tables were not put back from the move journal (%lu)\n",
              static_cast<unsigned long>(ret));
  }
  if (tables != nullptr) tables->Restore();
}

// The steps that end a move once its data has arrived, staged under the journal when there
// is one; the journal leaves the disk when they are written.
template <typename Edits>
KVRET SettleTables(MOVE_JOURNAL& journal, Edits edits) {
  const bool journaled = journal.Active();
  if (journaled) journal.Stage();
  KVRET ret = edits();
  if (!journaled) return ret;
  ret = CommitEdits(journal, ret, MOVE_PHASE_SETTLING);
  if (ret != KV_OK) {
    // The tables still say what they said while the data moved: the next start finishes it.
    DPRINTF("kvMove: the final tables were not written (%lu)\n", static_cast<unsigned long>(ret));
    return ret;
  }
  KVRET cleared = journal.Clear();
  if (cleared != KV_OK)
    DPRINTF("kvMove: the move journal was not cleared (%lu)\n", static_cast<unsigned long>(cleared));
  return KV_OK;
}

KVRET MovePrimary(KVPARTITION* record, uint32_t first, int32_t* state, uint32_t options,
                  TableJournal* tables) {
  KVDISK* disk = record->disk;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  KVRET ret = CheckBeforeMoving(record, level, state);
  if (ret != KV_OK) return ret;
  const uint32_t old = record->saved.firstSector;
  const uint32_t size = record->saved.sectorCount;
  const KVPARTITION* extended = disk->extended;
  if (extended != nullptr && first < EndOf(extended) &&
      uint64_t{first} + size > extended->firstSector) {
    DPRINTF("kvMovePrimary: the new place overlaps the extended partition\n");
    return ERR_NOT_SUPPORTED_FOR_FS;
  }
  if (!FitsRoom(record, first, size)) {
    DPRINTF("kvMovePrimary: %s cannot start at %lu: it would end beyond the room it has\n",
            kvDescribePartition(record), static_cast<unsigned long>(first));
    return ERR_OVERLAP;
  }
  const uint8_t finalType =
      TypeByteInForm(record->saved.type, TYPE_PLACE{kvmove::EndsBeyondBios(disk, first, size), true});

  MOVE_JOURNAL journal(disk);
  const bool up = first > old;
  const bool journaled = Overlap(old, first, size) &&
                         journal.Place(PlanOf(record, MOVE_KIND_PRIMARY, first, finalType, false),
                                       std::min(first, old));
  if (journal.Refusal() != KV_OK) return journal.Refusal();
  DropFreeRecords(disk);
  *state = MOVE_STATE_ROLL_BACK;
  Snapshot snapshot;
  if (journaled) {
    journal.SetSpan(std::min(first, old), size + (up ? first - old : old - first));
    journal.Stage();
  }
  ret = SetMarker(record);
  if (ret == KV_OK) ret = snapshot.Take(record);
  // The entry spans both places.
  if (ret == KV_OK) ret = up ? kvSetEntryBounds(record, old, first + size)
                             : kvSetEntryBounds(record, first, old + size);
  ret = CommitEdits(journal, ret, MOVE_PHASE_PREPARED);
  bool carried = false;   // the data lives at the new place (or is past the point of no return)
  bool overwrote = false;   // the old place has been written to
  if (ret == KV_OK && up) {
    // The data goes from the record (the old place) to the snapshot (the new one).
    snapshot.get()->firstSector = first;
    snapshot.get()->sectorCount = size;
    ret = kvmove::CopyVolumeData(snapshot.get(), record, state, options, COPY_MODE_MOVE, &journal,
                                 &overwrote);
    carried = *state == MOVE_STATE_SETTLED;
  } else if (ret == KV_OK) {
    ret = kvmove::CopyVolumeData(record, snapshot.get(), state, options, COPY_MODE_MOVE, &journal,
                                 &overwrote);
    carried = *state == MOVE_STATE_SETTLED;
  }

  if (carried) {
    // The data lives at the new place: the bounds follow, then the real type.  The move runs
    // to its end: a cancel (or a stop signal) no longer stops its last steps.
    level.DisableCancel();
    KVRET settle = SettleTables(
        journal, [&] { return kvmove::SettlePrimary(record, first, size, finalType); });
    carried = settle == KV_OK || !KeptWhole(overwrote, settle);
    if (ret == KV_OK || !carried) ret = settle;
  }
  if (carried) {
    level.SetRange(kvmove::kFinalWindowStart, kvmove::kFull);
    KVRET check = CheckAtNewPlace(record);
    if (ret == KV_OK) ret = check;
    level.Finish();   // the move is done: a cancel now has nothing to stop
  } else if (record->flags & PART_MARKER_TYPE) {
    DPRINTF("kvMovePrimary: rolled back (%lu)\n", static_cast<unsigned long>(ret));
    RollBackTables(journal, tables, [&] {
      kvSetEntryBounds(record, old, old + size);
      kvSetPartitionType(record, record->saved.type, record->saved.fsClass);
    });
  } else {
    RollBackTables(journal, nullptr, [] {});
  }
  KVRET space = ComputeFreeSpace(disk);
  return ret != KV_OK ? ret : space;
}

// What the table edits of a logical move will ask of the new place, asked before anything is
// written: a move whose entry could not be set at the end is refused while the data is where
// it always was.  The new EPBR goes one track before the new start; with the entry, it may
// cover only the partition's own EPBR and old place and free space.
KVRET CheckLogicalPlace(KVPARTITION* record, uint32_t first, uint32_t size) {
  KVDISK* disk = record->disk;
  const KVPARTITION* extended = disk->extended;
  const uint32_t track = disk->sectorsPerTrack;
  const uint32_t old = record->firstSector;
  const KVPARTITION* own = FindLogicalEpbr(record);
  const KVPARTITION* next = NextEpbrLink(record);
  // Moving down, the entry first spans the new start and the old end.
  const uint64_t end = std::max(uint64_t{first} + size, EndOf(record));
  // Below the extended start, the extended partition moves first; past its end, it grows
  // with the entry (within the partition's room, asked below).
  const uint64_t lowest = first < old ? uint64_t{track} : uint64_t{extended->firstSector} + track;
  // A partition held by the chain's first EPBR but lying elsewhere moves by its entry alone:
  // no EPBR goes in front of it.
  const bool detached = own != nullptr && IsDetachedFirstEpbr(own, record);
  const uint64_t from = detached ? first : first - track;
  const char* why = nullptr;
  if (own == nullptr) why = "its EPBR is not in the chain";
  else if (first < lowest || (end > EndOf(extended) && record->room == 0))
    why = "it would leave the extended partition";
  else if (detached && first < EndOf(own)) why = "it would cover the first EPBR";
  // The next EPBR of the chain bounds it only where it lies further up the disk.
  else if (next != nullptr && next->firstSector > old && end > next->firstSector)
    why = "it would reach the next EPBR";
  for (const KVPARTITION* p = disk->firstPartition; why == nullptr && p != nullptr; p = p->next) {
    if (p == record || p == own || p->sectorCount == 0) continue;
    if ((PartitionKind(p) & (FIND_EPBR_LINK | FIND_LOGICAL)) == 0) continue;
    if (p->firstSector < end && EndOf(p) > from) why = "its EPBR would cover another";
  }
  if (why == nullptr && !FitsRoom(record, first, size)) why = "it would end beyond the room it has";
  if (why == nullptr) return KV_OK;
  DPRINTF("kvMoveLogicalPartition: %s cannot start at %lu: %s\n", kvDescribePartition(record),
          static_cast<unsigned long>(first), why);
  return ERR_OVERLAP;
}

// The chain's first EPBR again, after the logical partition that held it moved away (or came
// back): it keeps only a link to the next EPBR.
KVRET RepairFirstEpbr(KVPARTITION* extended, KVPARTITION* record) {
  KVRET ret = DropTrailingEpbrLink(extended);
  const KVPARTITION* own = FindLogicalEpbr(record);
  if (ret == KV_OK && own != nullptr && extended->firstSector < own->firstSector) {
    ret = kvWriteEpbrLink(extended, extended->firstSector);
    if (ret == KV_OK) ret = AddFirstEpbrRecord(extended);
  }
  return ret;
}

}  // namespace

namespace kvmove {

KVRET SettlePrimary(KVPARTITION* record, uint32_t first, uint32_t size, uint8_t finalType) {
  KVRET ret = kvSetEntryBounds(record, first, first + size);
  if (ret == KV_OK) ret = kvSetPartitionType(record, finalType, record->saved.fsClass);
  return ret;
}

KVRET SettleLogical(KVPARTITION* record, uint32_t first, uint32_t size, bool down,
                    bool repairFirst, uint8_t finalType) {
  KVRET ret = down ? SetMovingSize(record, size) : MoveLogicalEntry(record, first, size);
  if (ret == KV_OK && repairFirst) ret = RepairFirstEpbr(record->disk->extended, record);
  if (ret == KV_OK) ret = kvSetPartitionType(record, finalType, record->saved.fsClass);
  return ret;
}

}  // namespace kvmove

namespace {

KVRET MoveLogicalPartition(KVPARTITION* record, uint32_t first, int32_t* state,
                           uint32_t options, TableJournal* tables) {
  KVDISK* disk = record->disk;
  KVPARTITION* extended = disk->extended;
  const uint32_t track = disk->sectorsPerTrack;
  if (extended == nullptr || first < track) return ERR_BAD_ARGUMENT;
  const uint32_t old = record->saved.firstSector;
  const uint32_t size = record->saved.sectorCount;
  const uint64_t oldEnd = uint64_t{old} + size;
  const uint32_t epbr = first - track;   // where the new EPBR goes
  // Whether the partition's EPBR is the chain's first (the chain's order, not the disk's).
  const KVPARTITION* ownEpbr = FindLogicalEpbr(record);
  const bool firstOfChain = ownEpbr != nullptr && ownEpbr->tableSector == NO_TABLE_SECTOR;
  const uint32_t extendedStart = extended->firstSector;
  KVRET ret = CheckLogicalPlace(record, first, size);
  if (ret != KV_OK) return ret;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  ret = CheckBeforeMoving(record, level, state);
  if (ret != KV_OK) return ret;

  const bool down = first < old;
  // Moving down, the chain's first EPBR is mended when the new EPBR lies at or before it;
  // moving up, when the partition's EPBR was the chain's first.
  const bool repairFirst = down ? epbr <= extended->firstSector : firstOfChain;
  const uint8_t finalType = TypeByteInForm(record->saved.type, TYPE_PLACE{false, false});
  MOVE_JOURNAL journal(disk);
  const bool journaled =
      Overlap(old, first, size) &&
      journal.Place(PlanOf(record, MOVE_KIND_LOGICAL, first, finalType, repairFirst),
                    std::min(epbr, old));
  if (journal.Refusal() != KV_OK) return journal.Refusal();
  DropFreeRecords(disk);
  Snapshot snapshot;
  if (journaled) {
    journal.SetSpan(std::min(first, old), size + (down ? old - first : first - old));
    journal.Stage();
  }
  bool moved = false;        // the entry lives in the new EPBR
  bool spanned = false;      // the entry spans both places (moving up)
  bool firstDropped = false; // the chain's first EPBR lost its trailing link
  if (down) {
    if (epbr < extended->firstSector) ret = MoveExtended(extended, epbr, nullptr);
    if (ret == KV_OK && repairFirst) {
      ret = DropTrailingEpbrLink(extended);
      firstDropped = true;
    }
    if (ret == KV_OK) {
      *state = MOVE_STATE_ROLL_BACK;
      ret = SetMarker(record);
    }
    if (ret == KV_OK) ret = snapshot.Take(record);
    if (ret == KV_OK) ret = MoveLogicalEntry(record, first, static_cast<uint32_t>(oldEnd - first));
    moved = ret == KV_OK;
  } else {
    *state = MOVE_STATE_ROLL_BACK;
    ret = SetMarker(record);
    if (ret == KV_OK) ret = SetMovingSize(record, first + size - old);
    spanned = ret == KV_OK;
    if (ret == KV_OK) ret = snapshot.Take(record);
  }
  ret = CommitEdits(journal, ret, MOVE_PHASE_PREPARED);
  bool carried = false;  // the data lives at the new place (or is past the point of no return)
  bool overwrote = false;   // the old place has been written to
  if (ret == KV_OK && down) {
    ret = kvmove::CopyVolumeData(record, snapshot.get(), state, options, COPY_MODE_MOVE, &journal,
                                 &overwrote);
    carried = *state == MOVE_STATE_SETTLED;
  } else if (ret == KV_OK) {
    // The record stands for the new place while the data goes there.
    record->firstSector = first;
    record->sectorCount = size;
    ret = kvmove::CopyVolumeData(record, snapshot.get(), state, options, COPY_MODE_MOVE, &journal,
                                 &overwrote);
    carried = *state == MOVE_STATE_SETTLED;
    record->firstSector = old;
    record->sectorCount = first + size - old;
  }

  if (carried) {
    level.DisableCancel();   // the move runs to its end
    KVRET settle = SettleTables(journal, [&] {
      return kvmove::SettleLogical(record, first, size, down, repairFirst, finalType);
    });
    carried = settle == KV_OK || !KeptWhole(overwrote, settle);
    if (ret == KV_OK || !carried) ret = settle;
  }
  if (carried) {
    level.SetRange(kvmove::kFinalWindowStart, kvmove::kFull);
    KVRET check = CheckAtNewPlace(record);
    if (ret == KV_OK) ret = check;
    level.Finish();
  } else {
    DPRINTF("kvMoveLogicalPartition: rolled back (%lu)\n", static_cast<unsigned long>(ret));
    RollBackTables(journal, tables, [&] {
      if (moved) MoveLogicalEntry(record, old, size);
      if (spanned) SetMovingSize(record, size);
      if (firstDropped && firstOfChain) RepairFirstEpbr(extended, record);
      if (record->flags & PART_MARKER_TYPE)
        kvSetPartitionType(record, record->saved.type, record->saved.fsClass);
      if (extended->firstSector < extendedStart) MoveExtended(extended, extendedStart, nullptr);
    });
  }
  KVRET space = ComputeFreeSpace(disk);
  return ret != KV_OK ? ret : space;
}

// The extended partition's start moved on its own: its table edits are written under a
// journal, so that a power loss among them leaves tables that the next start puts back.
KVRET MoveExtendedStart(KVPARTITION* extended, uint32_t first, TableJournal* tables) {
  const uint32_t old = extended->firstSector;
  MOVE_JOURNAL journal(extended->disk);
  if (journal.Place(PlanOf(extended, MOVE_KIND_EXTENDED, first, extended->type, false),
                    std::min(first, old)))
    journal.Stage();
  else if (journal.Refusal() != KV_OK) return journal.Refusal();
  KVRET ret = CommitEdits(journal, MoveExtended(extended, first, tables), MOVE_PHASE_PREPARED);
  if (ret == KV_OK) {
    KVRET cleared = journal.Clear();
    if (cleared != KV_OK)
      DPRINTF("kvMoveExtended: the move journal was not cleared (%lu)\n",
              static_cast<unsigned long>(cleared));
  } else if (extended->firstSector != old) {
    RollBackTables(journal, tables, [&] { MoveExtended(extended, old, nullptr); });
  } else {
    RollBackTables(journal, nullptr, [] {});
  }
  return ret;
}

// The start the partition takes for the wanted one: its place within a cylinder kept, inside
// the room enGetMoveInfo reports.  False when that is where it starts now.
bool ChooseStart(KVPARTITION* record, uint32_t wanted, uint32_t* start) {
  MOVE_INFO room{};
  enGetMoveInfo(record, &room);
  const uint64_t old = record->firstSector;
  const uint32_t cylinder = record->cylinderSize;
  const uint32_t base = record->firstAlignedSize;
  uint64_t chosen = wanted;
  if (wanted < old) {
    const uint64_t lowest = old - (room.left < old ? room.left : old);
    chosen = AlignEndToUnit(base, cylinder, wanted, ALIGN_DOWN);
    if (cylinder == 0) chosen = chosen < lowest ? lowest : chosen;
    while (cylinder != 0 && chosen < lowest) chosen += cylinder;
    if (chosen >= old) return false;
  } else {
    const uint64_t highest = old + room.right;
    chosen = AlignEndToUnit(base, cylinder, wanted, ALIGN_UP);
    if (cylinder == 0) chosen = chosen > highest ? highest : chosen;
    while (cylinder != 0 && chosen > highest && chosen >= cylinder) chosen -= cylinder;
    if (chosen <= old || chosen > highest) return false;
  }
  *start = static_cast<uint32_t>(chosen);
  return true;
}

}  // namespace

void kvSavePosition(KVPARTITION* record) {
  if (record == nullptr) return;
  record->saved.firstSector = record->firstSector;
  record->saved.sectorCount = record->sectorCount;
  record->saved.tableSector = record->tableSector;
  record->saved.entryIndex = record->entryIndex;
  record->saved.type = record->type;
  record->saved.fsClass = record->fsClass;
}

KVRET kvMove(KVPARTITION* record, uint32_t newFirstSector, uint32_t options) {
  if (record == nullptr || record->disk == nullptr) return ERR_BAD_ARGUMENT;
  if (newFirstSector > MOVE_LARGEST_START) {
    // Never taken as sector 0: a start that cannot be meant is refused.
    DPRINTF("GUI error, kvMove( pi, %lu)\n", static_cast<unsigned long>(newFirstSector));
    return ERR_BAD_ARGUMENT;
  }
  const int kind = PartitionKind(record);
  if (kind == FIND_FREE || kind == FIND_EPBR_LINK || record->fsClass == FS_BAD_TABLE)
    return ERR_BAD_ARGUMENT;
  KVDISK* disk = record->disk;
  kvSavePosition(record);
  if (!(disk->flags & DISK_FREE_SPACE_CURRENT)) {
    KVRET ret = ComputeFreeSpace(disk);
    if (ret != KV_OK) return ret;
  }
  const uint32_t old = record->firstSector;
  uint32_t first = newFirstSector;
  if (newFirstSector == old || !ChooseStart(record, newFirstSector, &first)) {
    DPRINTF("kvMove: ulStartSect == pi->StartSect\n");
    return ERR_NO_CHANGE;
  }
  DPRINTF("kvMove: %s from %lu to %lu\n", kvDescribePartition(record),
          static_cast<unsigned long>(old), static_cast<unsigned long>(first));

  KVHANDLE handle = 0;
  KVRET ret = kvLogOpen(record, &handle);
  if (ret != KV_OK) return ret;
  bool lockedHere = false;
  if (!(record->flags & PART_LOCKED)) {
    ret = kvLogLock(handle);
    lockedHere = ret == KV_OK;
  }
  if (ret == KV_OK && !(record->flags & PART_LOCKED)) ret = ERR_LOCK_VIOLATION;

  int32_t state = MOVE_STATE_SETTLED;
  TableJournal journal(disk);
  if (ret == KV_OK) {
    const uint32_t track = disk->sectorsPerTrack;
    const uint32_t old = record->firstSector;
    journal.SaveTables({first, first >= track ? first - track : first, old >= track ? old - track : old});
    if (record->fsClass == FS_EXTENDED) ret = MoveExtendedStart(record, first, &journal);
    else if (kind == FIND_LOGICAL) ret = MoveLogicalPartition(record, first, &state, options, &journal);
    else ret = MovePrimary(record, first, &state, options, &journal);
  }
  if (ret == KV_OK) {
    if (record->fsClass == FS_UNFORMATTED) ret = UpdateUnformatted(record);
    KVRET notify = osNotifyPartitionChange(kvmove::kOsOpMove, record, nullptr, old, first);
    if (ret == KV_OK) ret = notify;
  }
  if (lockedHere) {
    kvCheckRestartNeeded(kvmove::kOsOpMove, record);
    KVRET unlock = kvLogUnlock(handle, 0);
    if (ret == KV_OK) ret = unlock;
  }
  kvLogClose(handle);
  UpdateAllPartitionFlags();
  return ret;
}
