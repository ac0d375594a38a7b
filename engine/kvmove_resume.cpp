// The engine start's part of the move journal (see engine/kvmove_journal.h): for every disk,
// before its tables are read, a journal found there puts the tables back (a move that had not
// passed its point of no return) or writes their final state (a move whose data had arrived);
// after they are read, a move past its point of no return is finished: the rest of its data is
// carried, its file system learns its new place, its entry takes its final bounds and type.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "engine/badsect.h"
#include "engine/fs_class.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvmove_internal.h"
#include "engine/kvmove_journal.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "engine/volume.h"

namespace {

// Sectors carried at a time while a move is finished (128 KiB).
constexpr uint32_t kWindowSectors = 256;

std::vector<MOVE_RESUME_REPORT> gReports;

// Journals of moves past their point of no return, waiting for their disk's tables.
struct Pending {
  KVDISK* disk;
  std::unique_ptr<MOVE_JOURNAL> journal;
  KVRET redoFailed = KV_OK;   // a volume's step whose writes could not be made, taken back
};
std::vector<Pending> gPending;

// Disks whose journal could not be acted on (damaged, or a sector that may hold it does not
// read): told once the tables are read, with the partitions it leaves marked.
struct Unusable {
  KVDISK* disk;
  KVRET code;           // ERR_MOVE_JOURNAL_DAMAGED or ERR_MOVE_JOURNAL_UNREADABLE
  uint32_t sector;      // the sector that does not read
};
std::vector<Unusable> gUnusable;

void Report(const KVDISK* disk, uint32_t first, uint32_t count, KVRET result, const char* format,
            ...) {
  MOVE_RESUME_REPORT r{};
  r.disk = disk->index;
  r.first = first;
  r.count = count;
  r.result = result;
  va_list args;
  va_start(args, format);
  std::vsnprintf(r.text, sizeof r.text, format, args);
  va_end(args);
  DPRINTF("kvMoveJournal: %s\n", r.text);
  gReports.push_back(r);
}

// Where a move's partition lay, in words: "the partition of 41 MB at sector 16065 of disk 1".
// "a partition", or "the extended partition" whose start alone moved.
const char* WhatMoved(const MOVE_JOURNAL& j) {
  return j.Plan().kind == MOVE_KIND_EXTENDED ? "the extended partition" : "a partition";
}

void ReportMismatch(const KVDISK* disk, const MOVE_JOURNAL& j) {
  Report(disk, j.SpanFirst(), j.SpanCount(), ERR_MOVE_JOURNAL_MISMATCH,
         "Disk %u holds the journal of an interrupted move of %s from sector %lu to sector %lu, "
         "but its partition table is no longer as the move left it. The move was not finished "
         "and nothing was changed.",
         disk->index + 1u, WhatMoved(j), static_cast<unsigned long>(j.Plan().source),
         static_cast<unsigned long>(j.Plan().destination));
}

void ReportFailed(const KVDISK* disk, const MOVE_JOURNAL& j, KVRET ret) {
  Report(disk, j.SpanFirst(), j.SpanCount(), ret,
         "The interrupted move of %s from sector %lu to sector %lu of disk %u could not be "
         "finished (error %lu); it is tried again at the next start.",
         WhatMoved(j), static_cast<unsigned long>(j.Plan().source),
         static_cast<unsigned long>(j.Plan().destination), disk->index + 1u,
         static_cast<unsigned long>(ret));
}

void ReportFinished(const KVDISK* disk, const MOVE_JOURNAL& j, uint32_t lost,
                    KVRET told = KV_OK) {
  const MOVE_PLAN& p = j.Plan();
  if (told != KV_OK) {
    Report(disk, p.destination, p.length, told,
           "The interrupted move of %s of %s MB from sector %lu to sector %lu of disk %u was "
           "finished, but its file system could not be told its new place (error %lu): check "
           "it.",
           WhatMoved(j), MegabyteText(p.length), static_cast<unsigned long>(p.source),
           static_cast<unsigned long>(p.destination), disk->index + 1u,
           static_cast<unsigned long>(told));
  } else if (lost == 0) {
    Report(disk, p.destination, p.length, KV_OK,
           "The interrupted move of %s of %s MB from sector %lu to sector %lu of disk %u was "
           "finished.",
           WhatMoved(j), MegabyteText(p.length), static_cast<unsigned long>(p.source),
           static_cast<unsigned long>(p.destination), disk->index + 1u);
  } else {
    Report(disk, p.destination, p.length, ERR_SECTORS_LOST,
           "The interrupted move of %s of %s MB from sector %lu to sector %lu of disk %u was "
           "finished, but %lu sectors could not be carried; their contents are lost.",
           WhatMoved(j), MegabyteText(p.length), static_cast<unsigned long>(p.source),
           static_cast<unsigned long>(p.destination), disk->index + 1u,
           static_cast<unsigned long>(lost));
  }
}

// The rest of the data, from the edge the journal names, every sector of it (which units the
// file system uses cannot be asked of a volume half in each place), through a handle on the
// marked entry that spans both places.  Sectors that cannot be read or written are counted.
KVRET CarryRest(MOVE_JOURNAL& j, KVPARTITION* span, uint32_t* lost) {
  const MOVE_PLAN& p = j.Plan();
  const bool down = (p.flags & MOVE_FLAG_DOWN) != 0;
  const uint32_t from = p.source - span->firstSector;
  const uint32_t to = p.destination - span->firstSector;
  KVHANDLE handle = 0;
  KVRET ret = kvLogOpen(span, &handle);
  if (ret != KV_OK) return ret;
  const uint32_t window = std::min(kWindowSectors, p.length);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t{window} * KV_SECTOR_SIZE]);
  if (buffer == nullptr) {
    kvLogClose(handle);
    return ERR_NO_MEMORY;
  }
  const uint32_t shift = down ? p.source - p.destination : p.destination - p.source;
  const uint32_t piece = std::max<uint32_t>(1, shift);
  uint32_t edge = j.Edge();
  while (ret == KV_OK && (down ? edge < p.length : edge > 0)) {
    const uint32_t n = std::min(window, down ? p.length - edge : edge);
    const uint32_t first = down ? edge : edge - n;
    uint32_t failed = 0;
    kvmove::ReadRetrying(handle, buffer.get(), from + first, n, &failed);
    *lost += failed;
    // The window is written in pieces from the end that cannot overwrite what it still needs,
    // the journal told before each as during the move itself.
    for (uint32_t done = 0; ret == KV_OK && done < n;) {
      const uint32_t m = std::min(piece, n - done);
      const uint32_t offset = down ? done : n - done - m;
      const uint32_t at = first + offset;
      ret = j.BeforeWrite(at, at + m, down ? at : at + m);
      if (ret == KV_OK) {
        kvmove::WriteRetrying(handle, buffer.get() + size_t{offset} * KV_SECTOR_SIZE, to + at,
                              m, &failed);
        *lost += failed;
      }
      done += m;
    }
    edge = down ? first + n : first;
  }
  kvLogClose(handle);
  return ret;
}

// The file system's own step at the new place, on a record that stands for it, locked as the
// move held it.
KVRET SettleAtNewPlace(MOVE_JOURNAL& j, KVPARTITION* span) {
  const MOVE_PLAN& p = j.Plan();
  KVPARTITION* place = nullptr;
  KVRET ret = SnapshotPartition(span, &place);
  if (ret != KV_OK) return ret;
  place->volume = nullptr;
  place->firstSector = p.destination;
  place->sectorCount = p.length;
  place->type = p.savedType;
  place->fsClass = p.savedClass;
  place->flags &= ~PART_MARKER_TYPE;
  place->saved = {p.destination, p.length, span->tableSector, span->entryIndex, p.savedType,
                  p.savedClass};
  place->flags &= ~PART_LOCKED;
  // Locked before the volume is made: a file system opened unlocked writes nothing.
  KVHANDLE handle = 0;
  ret = kvLogOpen(place, &handle);
  const bool opened = ret == KV_OK;
  if (ret == KV_OK) ret = kvLogLock(handle);
  const bool locked = ret == KV_OK;
  uint32_t flags = 0;
  VOLUME_BASE* volume = nullptr;
  if (ret == KV_OK) ret = kvCreateVolume(place, &flags, &volume);
  if (ret == KV_OK) {
    BAD_SECT_LIST bad;
    const bool known = j.BadSectors(&bad);
    const bool whole = (flags & VOLUME_FLAG_UNRECOGNISED) || p.savedClass == FS_UNFORMATTED;
    ret = kvmove::SettleVolume(volume, place, known ? &bad : nullptr, whole, p.length);
  }
  delete volume;
  volume = nullptr;
  if (locked) kvLogUnlock(handle, 0);
  if (opened) kvLogClose(handle);
  if (ret != KV_OK)
    DPRINTF("kvMoveJournal: the file system at sector %lu was not told its place (%lu)\n",
            static_cast<unsigned long>(p.destination), static_cast<unsigned long>(ret));
  FreeSnapshot(&place);
  return ret;
}

// The marked entry the journal names, as the tables were read.
KVPARTITION* MarkedEntry(KVDISK* disk, const MOVE_JOURNAL& j) {
  const bool logical = j.Plan().kind == MOVE_KIND_LOGICAL;
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (p->fsClass == FS_RECOVERY && p->firstSector == j.SpanFirst() &&
        p->sectorCount == j.SpanCount() && ((p->flags & PART_LOGICAL) != 0) == logical)
      return p;
  return nullptr;
}

// ---- A volume rewritten in place -------------------------------------------------------------

void ReportVolume(const KVDISK* disk, const MOVE_JOURNAL& j, KVRET result, const char* what) {
  const MOVE_PLAN& p = j.Plan();
  Report(disk, p.source, p.length, result,
         "The interrupted change of the partition of %s MB at sector %lu of disk %u %s",
         MegabyteText(p.length), static_cast<unsigned long>(p.source), disk->index + 1u, what);
}

void ReportVolumeFailed(const KVDISK* disk, const MOVE_JOURNAL& j, KVRET ret) {
  const MOVE_PLAN& p = j.Plan();
  Report(disk, p.source, p.length, ret,
         "The interrupted change of the partition of %s MB at sector %lu of disk %u could not "
         "be finished or undone (error %lu); it is tried again at the next start.",
         MegabyteText(p.length), static_cast<unsigned long>(p.source), disk->index + 1u,
         static_cast<unsigned long>(ret));
}

constexpr char kVolumeUndone[] =
    "had not yet changed the file system's structures. It was undone: the partition is as it "
    "was.";

// The partition a volume's step works on, as the tables were read.
KVPARTITION* VolumeOf(KVDISK* disk, const MOVE_JOURNAL& j) {
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (p->firstSector == j.Plan().source && p->fsClass != FS_FREE && p->fsClass != FS_EPBR &&
        p->fsClass != FS_EXTENDED)
      return p;
  return nullptr;
}

// A step that had not begun to commit its new layout (or whose writes could not all be made,
// `redoFailed`, and were taken back): its tables are back, and the file system makes good what
// its relocation left half done on the old volume (with the partition locked as the step held
// it); then the journal goes.  The file system is the one the step rewrote (a volume whose
// type byte names another class is rewritten all the same).
void UndoVolume(KVDISK* disk, MOVE_JOURNAL& j, KVRET redoFailed) {
  KVPARTITION* record = VolumeOf(disk, j);
  const FS_CLASS* row = record != nullptr ? FindFsClass(j.Plan().savedClass) : nullptr;
  KVRET settled = KV_OK;
  if (row != nullptr && row->settleInterrupted != nullptr) {
    KVHANDLE handle = 0;
    settled = kvLogOpen(record, &handle);
    const bool opened = settled == KV_OK;
    const bool locked = opened && !(record->flags & PART_LOCKED) && kvLogLock(handle) == KV_OK;
    if (settled == KV_OK) settled = row->settleInterrupted(record);
    if (locked) kvLogUnlock(handle, 0);
    if (opened) kvLogClose(handle);
  }
  KVRET ret = j.Clear();
  if (ret != KV_OK) {
    ReportVolumeFailed(disk, j, ret);
  } else if (settled != KV_OK) {
    DPRINTF("kvMoveJournal: the old volume was not made good (%lu)\n",
            static_cast<unsigned long>(settled));
    char what[120];
    std::snprintf(what, sizeof what,
                  "was undone, but its file system could not be made good (error %lu): check "
                  "it.", static_cast<unsigned long>(settled));
    ReportVolume(disk, j, settled, what);
  } else if (redoFailed != KV_OK) {
    char what[160];
    std::snprintf(what, sizeof what,
                  "could not be finished (error %lu). It was undone: the partition is as it "
                  "was.",
                  static_cast<unsigned long>(redoFailed));
    ReportVolume(disk, j, MOVE_RESUME_UNDONE, what);
  } else {
    ReportVolume(disk, j, MOVE_RESUME_UNDONE, kVolumeUndone);
  }
}

// A step found before the tables are read.  Writes that cannot all be made again (a sector
// that does not take a write, a scratch sector that does not read) are taken back, and the
// step is undone as one that had not begun them.
void VolumeBeforeTables(KVDISK* disk, std::unique_ptr<MOVE_JOURNAL> j) {
  KVRET redoFailed = KV_OK;
  if (j->Phase() == MOVE_PHASE_REDO) {
    KVRET ret = j->Redo();
    if (ret == KV_OK) {
      ret = j->Clear();
      if (ret != KV_OK) ReportVolumeFailed(disk, *j, ret);
      else ReportVolume(disk, *j, KV_OK, "was finished.");
      return;
    }
    if (j->UndoRedo() != KV_OK) {
      ReportVolumeFailed(disk, *j, ret);
      return;
    }
    redoFailed = ret;
  }
  KVRET ret = j->PutTablesBack();
  if (ret != KV_OK) {
    ReportVolumeFailed(disk, *j, ret);
    return;
  }
  gPending.push_back({disk, std::move(j), redoFailed});
}

void ReportUndone(const KVDISK* disk, const MOVE_JOURNAL& j) {
  const MOVE_PLAN& p = j.Plan();
  Report(disk, p.source, p.length, MOVE_RESUME_UNDONE,
         "The interrupted move of %s of %s MB from sector %lu to sector %lu of disk %u had not "
         "yet overwritten its old place. It was undone: the partition is where it was.",
         WhatMoved(j), MegabyteText(p.length), static_cast<unsigned long>(p.source),
         static_cast<unsigned long>(p.destination), disk->index + 1u);
}

// A journal whose operation was over (finished or undone) when the power went, in the middle
// of its clear: the clear is finished, and what the operation came to is told.
void Retired(KVDISK* disk, MOVE_JOURNAL& j) {
  const bool volume = j.Plan().kind == MOVE_KIND_VOLUME;
  // Before the clear: whether the tables hold what the operation's edits gave them.
  const bool undone = j.RetiredFrom() == MOVE_PHASE_PREPARED &&
                      (volume || j.Plan().kind != MOVE_KIND_EXTENDED || !j.TablesWritten());
  const KVRET ret = j.Clear();
  if (ret != KV_OK) {
    if (volume) ReportVolumeFailed(disk, j, ret);
    else ReportFailed(disk, j, ret);
  } else if (volume) {
    if (undone) ReportVolume(disk, j, MOVE_RESUME_UNDONE, kVolumeUndone);
    else ReportVolume(disk, j, KV_OK, "was finished.");
  } else if (undone) {
    ReportUndone(disk, j);
  } else {
    ReportFinished(disk, j, 0);
  }
}

// A move past its point of no return, finished.
void Finish(KVDISK* disk, MOVE_JOURNAL& j) {
  const MOVE_PLAN& p = j.Plan();
  KVPARTITION* span = MarkedEntry(disk, j);
  if (span == nullptr || p.kind == MOVE_KIND_EXTENDED) {
    ReportMismatch(disk, j);
    return;
  }
  uint32_t lost = 0;
  KVRET ret = CarryRest(j, span, &lost);
  if (ret != KV_OK) {
    ReportFailed(disk, j, ret);
    return;
  }
  const KVRET told = SettleAtNewPlace(j, span);

  // The record as the move itself left it: the real type kept under the marker flag.
  span->type = p.savedType;
  span->fsClass = p.savedClass;
  span->flags |= PART_MARKER_TYPE;
  span->saved = {p.source, p.length, span->tableSector, span->entryIndex, p.savedType,
                 p.savedClass};
  const bool down = (p.flags & MOVE_FLAG_DOWN) != 0;
  DropFreeRecords(disk);
  j.Stage();
  if (p.kind == MOVE_KIND_PRIMARY)
    ret = kvmove::SettlePrimary(span, p.destination, p.length, p.finalType);
  else
    ret = kvmove::SettleLogical(span, p.destination, p.length, down,
                                (p.flags & MOVE_FLAG_REPAIR_FIRST) != 0, p.finalType);
  if (ret == KV_OK) {
    ret = j.Commit(MOVE_PHASE_SETTLING);
  } else {
    j.Drop();
  }
  if (ret == KV_OK) ret = j.Clear();
  KVRET space = ComputeFreeSpace(disk);
  if (ret == KV_OK) ret = space;
  if (ret != KV_OK) {
    ReportFailed(disk, j, ret);
    return;
  }
  ReportFinished(disk, j, lost, told);
}

// One journal found before the tables are read.
void BeforeTables(KVDISK* disk, std::unique_ptr<MOVE_JOURNAL> j) {
  KVRET ret = KV_OK;
  if (j->Phase() == MOVE_PHASE_RETIRED) {
    Retired(disk, *j);
    return;
  }
  if (!j->TablesMatch()) {
    ReportMismatch(disk, *j);
    return;
  }
  if (j->Plan().kind == MOVE_KIND_VOLUME) {
    VolumeBeforeTables(disk, std::move(j));
    return;
  }
  const MOVE_PLAN& p = j->Plan();
  switch (j->Phase()) {
    case MOVE_PHASE_PREPARED:
      // A move of the extended start has nothing but its tables: once they are written it is
      // done, and only the journal was still to go.
      if (p.kind == MOVE_KIND_EXTENDED && j->TablesWritten()) {
        ret = j->Clear();
        if (ret != KV_OK) ReportFailed(disk, *j, ret);
        else ReportFinished(disk, *j, 0);
        return;
      }
      ret = j->RollBack();
      if (ret != KV_OK) ReportFailed(disk, *j, ret);
      else ReportUndone(disk, *j);
      return;
    case MOVE_PHASE_SETTLING:
      ret = j->Redo();
      if (ret == KV_OK) ret = j->Clear();
      if (ret != KV_OK) ReportFailed(disk, *j, ret);
      else ReportFinished(disk, *j, 0);
      return;
    default:
      gPending.push_back({disk, std::move(j)});
      return;
  }
}

}   // namespace

void kvMoveJournalBeforeTables(KVDISK* disk) {
  if (disk == nullptr) return;
  std::vector<std::unique_ptr<MOVE_JOURNAL>> found;
  uint32_t unreadable = 0;
  const KVRET ret = MOVE_JOURNAL::LoadAll(disk, &found, &unreadable);
  if (ret == ERR_MOVE_JOURNAL_DAMAGED || ret == ERR_MOVE_JOURNAL_UNREADABLE) {
    // Told with the partitions it leaves marked, once the tables are read.
    gUnusable.push_back({disk, ret, unreadable});
  }
  // Each on its own: while one journal is on a disk no other operation that keeps one begins
  // there, so that two are found only where a clear was cut short beside another's journal.
  for (std::unique_ptr<MOVE_JOURNAL>& j : found) BeforeTables(disk, std::move(j));
}

void kvMoveJournalAfterTables(KVDISK* disk) {
  for (auto it = gPending.begin(); it != gPending.end();) {
    if (it->disk != disk) {
      ++it;
      continue;
    }
    if (it->journal->Plan().kind == MOVE_KIND_VOLUME)
      UndoVolume(disk, *it->journal, it->redoFailed);
    else Finish(disk, *it->journal);
    it = gPending.erase(it);
  }
}

void kvMoveJournalReportMarked() {
  KVDISK* disk = nullptr;
  kvGetFirstDisk(&disk);
  for (; disk != nullptr; disk = disk->next) {
    const Unusable* unusable = nullptr;
    for (const Unusable& u : gUnusable)
      if (u.disk == disk) unusable = &u;
    bool told = false;
    for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
      if (p->type != MBR_TYPE_RECOVERY || p->fsClass == FS_FREE || p->fsClass == FS_EPBR) continue;
      // A partition a report of this start names already.
      const uint64_t end = uint64_t{p->firstSector} + p->sectorCount;
      if (std::any_of(gReports.begin(), gReports.end(), [&](const MOVE_RESUME_REPORT& r) {
            return r.disk == disk->index && r.first < end &&
                   uint64_t{r.first} + r.count > p->firstSector;
          }))
        continue;
      told = true;
      const char* size = MegabyteText(p->sectorCount);
      const unsigned long at = p->firstSector;
      if (unusable != nullptr && unusable->code == ERR_MOVE_JOURNAL_UNREADABLE) {
        Report(disk, p->firstSector, p->sectorCount, ERR_MOVE_JOURNAL_UNREADABLE,
               "The partition of %s MB at sector %lu of disk %u is marked as being changed "
               "(type 3C) by an operation that was interrupted, but sector %lu of its journal "
               "cannot be read. The operation was not finished and nothing was changed.",
               size, at, disk->index + 1u, static_cast<unsigned long>(unusable->sector));
      } else {
        Report(disk, p->firstSector, p->sectorCount, ERR_MOVE_JOURNAL_DAMAGED,
               "The partition of %s MB at sector %lu of disk %u is marked as being changed "
               "(type 3C) by an operation that was interrupted, but its journal is damaged or "
               "missing. The operation was not finished and nothing was changed.",
               size, at, disk->index + 1u);
      }
    }
    // A damaged journal with no partition left marked is still told.
    if (!told && unusable != nullptr && unusable->code == ERR_MOVE_JOURNAL_DAMAGED)
      Report(disk, 0, 0, unusable->code,
             "Disk %u holds the journal of an interrupted move, but the journal is damaged. "
             "The move was not finished and nothing was changed.",
             disk->index + 1u);
  }
  gUnusable.clear();
}

int32_t kvMoveResumeReportCount() { return static_cast<int32_t>(gReports.size()); }

const MOVE_RESUME_REPORT* kvMoveResumeReport(int32_t index) {
  if (index < 0 || index >= kvMoveResumeReportCount()) return nullptr;
  return &gReports[static_cast<size_t>(index)];
}

void kvForgetMoveResumeReports() {
  gReports.clear();
  gPending.clear();
  gUnusable.clear();
}
