// The step record of a volume rewritten in place (see engine/kvmove_journal.h): the header
// that opens the step, the capture of the writes that commit its new layout into scratch
// sectors, the list of those writes, and their making where they belong, at the end of the
// step or at the next start.
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/kvmem.h"
#include "engine/kvmove_journal.h"
#include "platform/byteorder.h"

namespace {

using SectorBytes = std::array<uint8_t, KV_SECTOR_SIZE>;

constexpr uint32_t kRedoOffset = 2;       // the area sector that names the list
constexpr uint32_t kReplaySectors = 128;  // sectors made at a time

// The CRC-32 of the CRC-32s of some sectors' contents.
uint32_t CrcOfCrcs(const uint32_t* crcs, uint32_t count) {
  uint32_t crc = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t le[4];
    PutLe32(le, crcs[i]);
    crc = kvCrc32(le, sizeof le, crc);
  }
  return crc;
}

}  // namespace

KVRET MOVE_JOURNAL::Begin() {
  if (!placed_) return KV_OK;
  phase_ = MOVE_PHASE_PREPARED;
  return WriteHeader();
}

KVRET MOVE_JOURNAL::BeginVolume(const KVPARTITION& partition, uint32_t span, uint8_t fsClass) {
  MOVE_PLAN plan{};
  plan.kind = MOVE_KIND_VOLUME;
  plan.source = partition.firstSector;
  plan.destination = partition.firstSector;
  plan.length = partition.sectorCount;
  plan.savedType = partition.type;
  plan.savedClass = fsClass;
  plan.finalType = partition.type;
  if (!Place(plan, partition.firstSector)) {
    if (refusal_ != KV_OK) return refusal_;
    DPRINTF(
        "kvMoveJournal: no room for the step record of the partition at sector %lu; a "
        "power loss would leave its volume half changed\n",
        static_cast<unsigned long>(partition.firstSector));
    return KV_OK;
  }
  SetSpan(partition.firstSector, span);
  return Begin();
}

// ---- The disk beneath the capture ------------------------------------------------------------

KVRET MOVE_JOURNAL::RawRead(uint32_t sector, uint8_t* data, uint32_t count) const {
  KV_WRITE_CAPTURE* installed = kvSetWriteCapture(disk_, nullptr);
  KVRET ret = kvPhysRead(disk_, sector, data, count);
  kvSetWriteCapture(disk_, installed);
  return ret;
}

KVRET MOVE_JOURNAL::RawWrite(uint32_t sector, const uint8_t* data, uint32_t count) const {
  KV_WRITE_CAPTURE* installed = kvSetWriteCapture(disk_, nullptr);
  KVRET ret = kvPhysWrite(disk_, sector, data, count);
  kvSetWriteCapture(disk_, installed);
  return ret;
}

// ---- Capturing -----------------------------------------------------------------------------------

void MOVE_JOURNAL::BeginRedo(std::vector<ScratchRun> scratch, uint32_t volumeFirst,
                             uint32_t volumeEnd) {
  if (!placed_ || redo_) return;
  scratch_ = std::move(scratch);
  std::sort(scratch_.begin(), scratch_.end(),
            [](const ScratchRun& a, const ScratchRun& b) { return a.first < b.first; });
  scratchRun_ = 0;
  scratchNext_ = scratch_.empty() ? 0 : scratch_.front().first;
  volumeFirst_ = volumeFirst;
  volumeEnd_ = volumeEnd;
  redoSectors_.clear();
  latest_.clear();
  redoError_ = KV_OK;
  barrierDue_ = false;
  windowStart_ = 0;
  redoWritten_ = false;
  redo_ = true;
  previousCapture_ = kvSetWriteCapture(disk_, this);
}

void MOVE_JOURNAL::Barrier() {
  if (!redo_) return;
  barrierDue_ = true;
  windowStart_ = redoSectors_.size();
}

void MOVE_JOURNAL::DropRedo() {
  if (!redo_) return;
  kvSetWriteCapture(disk_, previousCapture_);
  previousCapture_ = nullptr;
  redo_ = false;
  redoSectors_.clear();
  latest_.clear();
}

bool MOVE_JOURNAL::InScratch(uint32_t sector) const {
  auto it = std::upper_bound(scratch_.begin(), scratch_.end(), sector,
                             [](uint32_t s, const ScratchRun& r) { return s < r.first; });
  return it != scratch_.begin() && sector < std::prev(it)->end;
}

bool MOVE_JOURNAL::NextScratch(uint32_t* sector) {
  while (scratchRun_ < scratch_.size()) {
    const ScratchRun& r = scratch_[scratchRun_];
    if (scratchNext_ < r.first) scratchNext_ = r.first;
    if (scratchNext_ < r.end) {
      *sector = scratchNext_++;
      return true;
    }
    ++scratchRun_;
  }
  return false;
}

KVRET MOVE_JOURNAL::CaptureRedo(uint32_t sector, const uint8_t* data, uint32_t count) {
  if (redoError_ != KV_OK) return redoError_;
  // New sectors go to the scratch in runs, written at once.
  uint32_t runFrom = 0, runCount = 0;
  const uint8_t* runData = nullptr;
  auto flushRun = [&]() {
    KVRET ret = runCount != 0 ? RawWrite(runFrom, runData, runCount) : KV_OK;
    runCount = 0;
    return ret;
  };
  KVRET ret = KV_OK;
  for (uint32_t i = 0; ret == KV_OK && i < count; ++i) {
    const uint32_t target = sector + i;
    const uint8_t* bytes = data + size_t{i} * KV_SECTOR_SIZE;
    if (InScratch(target)) {
      DPRINTF("kvMoveJournal: a write of the step lands on its scratch sector %lu\n",
              static_cast<unsigned long>(target));
      ret = ERR_MOVE_JOURNAL_NO_ROOM;
      break;
    }
    const bool table = target < volumeFirst_ || target >= volumeEnd_;
    const uint32_t crc = kvCrc32(bytes, KV_SECTOR_SIZE);
    auto known = latest_.find(target);
    // A sector of the volume written again between the same two barriers keeps its place in
    // the list: only its last contents count (the disk could have made them in any order).
    // Written again after a barrier, or a table sector at every write, it is listed again, so
    // that the list passes through the states the step passed through.
    if (!table && known != latest_.end() && known->second >= windowStart_) {
      ret = flushRun();
      RedoSector& r = redoSectors_[known->second];
      if (ret == KV_OK) ret = RawWrite(r.from, bytes, 1);
      r.crc = crc;
      continue;
    }
    uint32_t from = 0;
    if (!NextScratch(&from)) {
      DPRINTF("kvMoveJournal: the step's %lu scratch sectors are all taken\n",
              static_cast<unsigned long>(redoSectors_.size()));
      ret = ERR_MOVE_JOURNAL_NO_ROOM;
      break;
    }
    if (runCount != 0 && from != runFrom + runCount) ret = flushRun();
    if (runCount == 0) {
      runFrom = from;
      runData = bytes;
    }
    ++runCount;
    latest_[target] = redoSectors_.size();
    redoSectors_.push_back({target, from, crc, table, barrierDue_});
    barrierDue_ = false;
  }
  if (ret == KV_OK) ret = flushRun();
  if (ret != KV_OK) redoError_ = ret;
  return ret;
}

// ---- The list and its writes ---------------------------------------------------------------------

KVRET MOVE_JOURNAL::WriteRedoList() {
  // Extents: captured sectors that follow each other at both ends, of one kind.
  std::vector<MOVE_JOURNAL_EXTENT> extents;
  std::vector<uint32_t> crcs;
  auto close = [&](size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) crcs.push_back(redoSectors_[i].crc);
    MOVE_JOURNAL_EXTENT e{};
    const RedoSector& r = redoSectors_[first];
    PutLe32(e.target, r.target);
    PutLe32(e.from, r.from);
    PutLe32(e.count, static_cast<uint32_t>(end - first) |
                         (r.table ? MOVE_JOURNAL_EXTENT_TABLE : 0) |
                         (r.barrier ? MOVE_JOURNAL_EXTENT_BARRIER : 0));
    PutLe32(e.crc, CrcOfCrcs(crcs.data() + crcs.size() - (end - first),
                             static_cast<uint32_t>(end - first)));
    extents.push_back(e);
  };
  size_t first = 0;
  for (size_t i = 1; i <= redoSectors_.size(); ++i) {
    if (i < redoSectors_.size()) {
      const RedoSector& a = redoSectors_[i - 1];
      const RedoSector& b = redoSectors_[i];
      if (b.target == a.target + 1 && b.from == a.from + 1 && b.table == a.table && !b.barrier &&
          i - first < kReplaySectors)
        continue;
    }
    if (first < redoSectors_.size()) close(first, i);
    first = i;
  }
  MOVE_JOURNAL_REDO redo{};
  uint32_t listFirst = 0, listSectors = 0, listCrc = 0;
  KVRET ret = WriteExtentList(extents, &listFirst, &listSectors, &listCrc);
  if (ret != KV_OK) return ret;
  PutLe32(redo.count, static_cast<uint32_t>(extents.size()));
  PutLe32(redo.listFirst, listFirst);
  PutLe32(redo.listSectors, listSectors);
  PutLe32(redo.listCrc, listCrc);
  // What the writes overwrite, where the scratch has room for it, and the tables phase
  // PREPARED names (tables_ still holds them), for the way back.
  std::vector<MOVE_JOURNAL_EXTENT> undo;
  ret = WriteUndoImages(&undo);
  if (ret == KV_OK) ret = WriteExtentList(undo, &listFirst, &listSectors, &listCrc);
  if (ret == ERR_MOVE_JOURNAL_NO_ROOM) {
    DPRINTF(
        "kvMoveJournal: no room in scratch for what the step's writes overwrite; a write "
        "that fails leaves them to the next start\n");
  } else if (ret != KV_OK) {
    return ret;
  } else {
    redo.undoKept = 1;
    PutLe32(redo.undoCount, static_cast<uint32_t>(undo.size()));
    PutLe32(redo.undoFirst, listFirst);
    PutLe32(redo.undoSectors, listSectors);
    PutLe32(redo.undoCrc, listCrc);
    redo.preparedTableCount = static_cast<uint8_t>(tables_.size());
    redo.preparedStepCount = static_cast<uint8_t>(steps_.size());
    for (size_t i = 0; i < tables_.size(); ++i) {
      PutLe32(redo.preparedTables[i].sector, tables_[i].sector);
      PutLe32(redo.preparedTables[i].beforeCrc, tables_[i].beforeCrc);
      PutLe32(redo.preparedTables[i].afterCrc, tables_[i].afterCrc);
    }
    for (size_t i = 0; i < steps_.size(); ++i) redo.preparedSteps[i] = steps_[i];
  }
  PutLe32(redo.checksum, kvCrc32(reinterpret_cast<const uint8_t*>(&redo), sizeof redo));
  return WriteSector(kRedoOffset, reinterpret_cast<const uint8_t*>(&redo));
}

// A list of extents in scratch sectors that follow each other.
KVRET MOVE_JOURNAL::WriteExtentList(const std::vector<MOVE_JOURNAL_EXTENT>& extents,
                                    uint32_t* first, uint32_t* sectors, uint32_t* crc) {
  const uint32_t count = static_cast<uint32_t>(
      (extents.size() + MOVE_JOURNAL_EXTENTS_PER_SECTOR - 1) / MOVE_JOURNAL_EXTENTS_PER_SECTOR);
  std::vector<uint8_t> list(size_t{std::max<uint32_t>(count, 1)} * KV_SECTOR_SIZE, 0);
  std::memcpy(list.data(), extents.data(), extents.size() * sizeof(MOVE_JOURNAL_EXTENT));
  uint32_t listFirst = 0;
  uint32_t got = 0;
  for (uint32_t s = 0; got < count;) {
    if (!NextScratch(&s)) return ERR_MOVE_JOURNAL_NO_ROOM;
    if (got == 0 || s != listFirst + got) {
      listFirst = s;
      got = 0;
    }
    ++got;
  }
  KVRET ret = count != 0 ? RawWrite(listFirst, list.data(), count) : KV_OK;
  if (ret != KV_OK) return ret;
  *first = listFirst;
  *sectors = count;
  *crc = kvCrc32(list.data(), size_t{count} * KV_SECTOR_SIZE);
  return KV_OK;
}

// What each target of the step's writes holds before the first of them, copied to scratch:
// every sector of the volume whose last write changes it, every table sector.  A target that
// does not read is left out (what it held is lost already).
KVRET MOVE_JOURNAL::WriteUndoImages(std::vector<MOVE_JOURNAL_EXTENT>* extents) {
  std::vector<const RedoSector*> firsts;
  std::vector<uint32_t> tables;
  for (const RedoSector& r : redoSectors_) {
    if (r.table) {
      if (std::find(tables.begin(), tables.end(), r.target) != tables.end()) continue;
      tables.push_back(r.target);
    }
    firsts.push_back(&r);
  }
  std::vector<uint8_t> before(size_t{kReplaySectors} * KV_SECTOR_SIZE);
  // The extent being gathered: its sectors' contents and their checksums.
  std::vector<uint8_t> data;
  std::vector<uint32_t> crcs;
  MOVE_JOURNAL_EXTENT open{};
  uint32_t openCount = 0;
  bool openTable = false;
  auto close = [&]() {
    if (openCount == 0) return KV_OK;
    const KVRET ret = RawWrite(GetLe32(open.from), data.data(), openCount);
    PutLe32(open.count, openCount | (openTable ? MOVE_JOURNAL_EXTENT_TABLE : 0));
    PutLe32(open.crc, CrcOfCrcs(crcs.data(), openCount));
    extents->push_back(open);
    data.clear();
    crcs.clear();
    openCount = 0;
    return ret;
  };
  uint32_t unreadable = 0;
  KVRET ret = KV_OK;
  for (size_t i = 0; ret == KV_OK && i < firsts.size();) {
    // A run of targets that follow each other, of one kind.
    size_t end = i + 1;
    while (end < firsts.size() && end - i < kReplaySectors &&
           firsts[end]->target == firsts[end - 1]->target + 1 &&
           firsts[end]->table == firsts[i]->table)
      ++end;
    const uint32_t n = static_cast<uint32_t>(end - i);
    std::vector<bool> read(n, true);
    if (RawRead(firsts[i]->target, before.data(), n) != KV_OK)
      for (uint32_t k = 0; k < n; ++k)
        read[k] =
            RawRead(firsts[i]->target + k, before.data() + size_t{k} * KV_SECTOR_SIZE, 1) == KV_OK;
    for (uint32_t k = 0; ret == KV_OK && k < n; ++k) {
      const RedoSector& r = *firsts[i + k];
      const uint8_t* bytes = before.data() + size_t{k} * KV_SECTOR_SIZE;
      if (!read[k]) {
        ++unreadable;
        continue;
      }
      const uint32_t crc = kvCrc32(bytes, KV_SECTOR_SIZE);
      if (!r.table && crc == r.crc) continue;
      uint32_t from = 0;
      if (!NextScratch(&from)) {
        ret = ERR_MOVE_JOURNAL_NO_ROOM;
        break;
      }
      const bool follows = openCount != 0 && openTable == r.table &&
                           r.target == GetLe32(open.target) + openCount &&
                           from == GetLe32(open.from) + openCount && openCount < kReplaySectors;
      if (!follows) {
        ret = close();
        PutLe32(open.target, r.target);
        PutLe32(open.from, from);
        openTable = r.table;
      }
      data.insert(data.end(), bytes, bytes + KV_SECTOR_SIZE);
      crcs.push_back(crc);
      ++openCount;
    }
    i = end;
  }
  if (ret == KV_OK) ret = close();
  if (unreadable != 0)
    DPRINTF(
        "kvMoveJournal: %lu sectors the step writes do not read; what they held is not "
        "kept\n",
        static_cast<unsigned long>(unreadable));
  return ret;
}

KVRET MOVE_JOURNAL::ReadRedoSector(MOVE_JOURNAL_REDO* redo) const {
  KVRET ret = RawRead(areaFirst_ + kRedoOffset, reinterpret_cast<uint8_t*>(redo), 1);
  if (ret != KV_OK) return ret;
  const uint32_t stored = GetLe32(redo->checksum);
  PutLe32(redo->checksum, 0);
  const bool holds = kvCrc32(reinterpret_cast<const uint8_t*>(redo), sizeof *redo) == stored;
  PutLe32(redo->checksum, stored);
  return holds ? KV_OK : ERR_MOVE_JOURNAL_DAMAGED;
}

KVRET MOVE_JOURNAL::ReadExtentList(uint32_t first, uint32_t sectors, uint32_t count, uint32_t crc,
                                   std::vector<MOVE_JOURNAL_EXTENT>* extents) const {
  if (uint64_t{sectors} * MOVE_JOURNAL_EXTENTS_PER_SECTOR < count ||
      sectors > (count + MOVE_JOURNAL_EXTENTS_PER_SECTOR - 1) / MOVE_JOURNAL_EXTENTS_PER_SECTOR)
    return ERR_MOVE_JOURNAL_DAMAGED;
  std::vector<uint8_t> list(size_t{sectors} * KV_SECTOR_SIZE);
  KVRET ret = sectors != 0 ? RawRead(first, list.data(), sectors) : KV_OK;
  if (ret != KV_OK) return ret;
  if (kvCrc32(list.data(), list.size()) != crc) return ERR_MOVE_JOURNAL_DAMAGED;
  extents->resize(count);
  std::memcpy(extents->data(), list.data(), size_t{count} * sizeof(MOVE_JOURNAL_EXTENT));
  return KV_OK;
}

// The sector that names the list holds the byte it held before the journal: the journal was
// being cleared when the power went (its writes all made), by a clear that took the area
// before the header.
bool MOVE_JOURNAL::RedoSectorCleared() const {
  SectorBytes bytes{};
  if (RawRead(areaFirst_ + kRedoOffset, bytes.data(), 1) != KV_OK) return false;
  return std::all_of(bytes.begin(), bytes.end(),
                     [this](uint8_t b) { return b == fill_[kRedoOffset]; });
}

KVRET MOVE_JOURNAL::EndRedo() {
  if (!redo_) return KV_OK;
  kvSetWriteCapture(disk_, previousCapture_);
  previousCapture_ = nullptr;
  redo_ = false;
  KVRET ret = redoError_;
  // Nothing to make: the step is over.
  if (ret == KV_OK && redoSectors_.empty()) return Clear();

  // The tables the writes pass through: what each holds now, what it ends with, and every
  // state on the way, so that the next start knows them as the step's.
  std::vector<Table> tables;
  std::vector<MOVE_JOURNAL_STEP> steps;
  for (size_t i = 0; ret == KV_OK && i < redoSectors_.size(); ++i) {
    const RedoSector& r = redoSectors_[i];
    if (!r.table) continue;
    auto it = std::find_if(tables.begin(), tables.end(),
                           [&](const Table& t) { return t.sector == r.target; });
    if (it == tables.end()) {
      SectorBytes now{};
      ret = RawRead(r.target, now.data(), 1);
      tables.push_back({r.target, kvCrc32(now.data(), KV_SECTOR_SIZE), r.crc, {}});
      continue;
    }
    MOVE_JOURNAL_STEP step{};
    PutLe32(step.sector, r.target);
    PutLe32(step.crc, it->afterCrc);
    steps.push_back(step);
    it->afterCrc = r.crc;
  }
  if (ret == KV_OK &&
      (tables.size() > MOVE_JOURNAL_TABLE_SLOTS || steps.size() > MOVE_JOURNAL_STEP_SLOTS))
    ret = ERR_MOVE_JOURNAL_NO_ROOM;
  if (ret == KV_OK) ret = WriteRedoList();
  redoSectors_.clear();
  latest_.clear();
  if (ret != KV_OK) {
    DPRINTF("kvMoveJournal: the step's writes were not captured whole (%lu); none was made\n",
            static_cast<unsigned long>(ret));
    return ret;
  }
  const uint8_t previousPhase = phase_;
  preparedTables_ = tables_;
  preparedSteps_ = steps_;
  tables_ = std::move(tables);
  steps_ = std::move(steps);
  phase_ = MOVE_PHASE_REDO;
  // The scratch sectors and the list are on stable storage before the header names them.
  ret = WriteHeader();
  if (ret != KV_OK) {
    phase_ = previousPhase;
    tables_ = preparedTables_;
    steps_ = preparedSteps_;
    return ret;
  }
  ret = ReplayRedoList();
  redoWritten_ = ret == KV_OK;
  if (ret == KV_OK) ret = Clear();
  return ret;
}

KVRET MOVE_JOURNAL::ReturnToPrepared() {
  if (!placed_ || phase_ != MOVE_PHASE_REDO) return KV_OK;
  std::vector<Table> redoTables = std::move(tables_);
  std::vector<MOVE_JOURNAL_STEP> redoSteps = std::move(steps_);
  tables_ = preparedTables_;
  steps_ = preparedSteps_;
  phase_ = MOVE_PHASE_PREPARED;
  // What the step put back is on stable storage before the header stops naming the writes
  // (the header's own barriers).
  KVRET ret = WriteHeader();
  if (ret != KV_OK) {
    phase_ = MOVE_PHASE_REDO;
    tables_ = std::move(redoTables);
    steps_ = std::move(redoSteps);
  }
  return ret;
}

// Every write of the list where it belongs, in order, with a barrier wherever a table write
// follows a write of the volume or the other way round (the marker type lands before the
// volume changes, the real type after), and wherever the step itself asked for one.
KVRET MOVE_JOURNAL::ReplayRedoList() {
  MOVE_JOURNAL_REDO redo{};
  KVRET ret = ReadRedoSector(&redo);
  if (ret == ERR_MOVE_JOURNAL_DAMAGED && RedoSectorCleared() && TablesWritten()) {
    DPRINTF("kvMoveJournal: the step's writes were made and its journal was being cleared\n");
    return KV_OK;
  }
  std::vector<MOVE_JOURNAL_EXTENT> list;
  if (ret == KV_OK)
    ret = ReadExtentList(GetLe32(redo.listFirst), GetLe32(redo.listSectors), GetLe32(redo.count),
                         GetLe32(redo.listCrc), &list);
  if (ret != KV_OK) {
    DPRINTF("kvMoveJournal: the list of the step's writes does not read (%lu)\n",
            static_cast<unsigned long>(ret));
    return ret;
  }
  const uint32_t count = static_cast<uint32_t>(list.size());
  std::vector<uint8_t> data(size_t{kReplaySectors} * KV_SECTOR_SIZE);
  std::vector<uint32_t> crcs(kReplaySectors);
  int lastTable = -1;
  for (uint32_t k = 0; ret == KV_OK && k < count; ++k) {
    const MOVE_JOURNAL_EXTENT& e = list[k];
    const uint32_t raw = GetLe32(e.count);
    const int table = (raw & MOVE_JOURNAL_EXTENT_TABLE) ? 1 : 0;
    const bool barrier = (raw & MOVE_JOURNAL_EXTENT_BARRIER) != 0;
    const uint32_t n = raw & ~(MOVE_JOURNAL_EXTENT_TABLE | MOVE_JOURNAL_EXTENT_BARRIER);
    if (n == 0 || n > kReplaySectors) return ERR_MOVE_JOURNAL_DAMAGED;
    ret = RawRead(GetLe32(e.from), data.data(), n);
    if (ret != KV_OK) return ret;
    for (uint32_t i = 0; i < n; ++i)
      crcs[i] = kvCrc32(data.data() + size_t{i} * KV_SECTOR_SIZE, KV_SECTOR_SIZE);
    if (CrcOfCrcs(crcs.data(), n) != GetLe32(e.crc)) {
      DPRINTF("kvMoveJournal: the scratch sectors of write %lu of the step are damaged\n",
              static_cast<unsigned long>(k));
      return ERR_MOVE_JOURNAL_DAMAGED;
    }
    if (lastTable >= 0 && (lastTable != table || barrier)) ret = kvPhysFlush(disk_);
    lastTable = table;
    if (ret == KV_OK) ret = RawWrite(GetLe32(e.target), data.data(), n);
  }
  if (ret == KV_OK) ret = kvPhysFlush(disk_);
  return ret;
}

KVRET MOVE_JOURNAL::UndoRedo() {
  if (!placed_ || phase_ != MOVE_PHASE_REDO) return KV_OK;
  MOVE_JOURNAL_REDO redo{};
  KVRET ret = ReadRedoSector(&redo);
  if (ret == KV_OK && (redo.undoKept != 1 || redo.preparedTableCount > MOVE_JOURNAL_TABLE_SLOTS ||
                       redo.preparedStepCount > MOVE_JOURNAL_STEP_SLOTS))
    ret = ERR_MOVE_JOURNAL_NO_ROOM;
  std::vector<MOVE_JOURNAL_EXTENT> undo;
  if (ret == KV_OK)
    ret = ReadExtentList(GetLe32(redo.undoFirst), GetLe32(redo.undoSectors),
                         GetLe32(redo.undoCount), GetLe32(redo.undoCrc), &undo);
  std::vector<uint8_t> before(size_t{kReplaySectors} * KV_SECTOR_SIZE);
  std::vector<uint8_t> now(size_t{kReplaySectors} * KV_SECTOR_SIZE);
  std::vector<uint32_t> crcs(kReplaySectors);
  auto same = [&](uint32_t i) {
    return std::memcmp(before.data() + size_t{i} * KV_SECTOR_SIZE,
                       now.data() + size_t{i} * KV_SECTOR_SIZE, KV_SECTOR_SIZE) == 0;
  };
  // The last write first: the volume's sectors, then the tables' (their first writes came
  // before the volume's), a barrier between.
  int lastTable = -1;
  for (size_t k = undo.size(); ret == KV_OK && k-- > 0;) {
    const MOVE_JOURNAL_EXTENT& e = undo[k];
    const uint32_t raw = GetLe32(e.count);
    const int table = (raw & MOVE_JOURNAL_EXTENT_TABLE) ? 1 : 0;
    const uint32_t n = raw & ~(MOVE_JOURNAL_EXTENT_TABLE | MOVE_JOURNAL_EXTENT_BARRIER);
    const uint32_t target = GetLe32(e.target);
    if (n == 0 || n > kReplaySectors) {
      ret = ERR_MOVE_JOURNAL_DAMAGED;
      break;
    }
    ret = RawRead(GetLe32(e.from), before.data(), n);
    if (ret != KV_OK) break;
    for (uint32_t i = 0; i < n; ++i)
      crcs[i] = kvCrc32(before.data() + size_t{i} * KV_SECTOR_SIZE, KV_SECTOR_SIZE);
    if (CrcOfCrcs(crcs.data(), n) != GetLe32(e.crc)) {
      ret = ERR_MOVE_JOURNAL_DAMAGED;
      break;
    }
    if (lastTable >= 0 && lastTable != table) ret = kvPhysFlush(disk_);
    lastTable = table;
    // Only what differs is written: a sector that refused the step's write holds its old
    // contents still, and may refuse this one too.
    const bool known = RawRead(target, now.data(), n) == KV_OK;
    for (uint32_t i = 0; ret == KV_OK && i < n;) {
      if (known && same(i)) {
        ++i;
        continue;
      }
      uint32_t j = i + 1;
      while (j < n && !(known && same(j))) ++j;
      ret = RawWrite(target + i, before.data() + size_t{i} * KV_SECTOR_SIZE, j - i);
      i = j;
    }
  }
  if (ret == KV_OK) ret = kvPhysFlush(disk_);
  if (ret != KV_OK) {
    DPRINTF(
        "kvMoveJournal: the step's writes were not taken back (%lu); the journal still "
        "names them\n",
        static_cast<unsigned long>(ret));
    return ret;
  }
  preparedTables_.clear();
  for (uint32_t i = 0; i < redo.preparedTableCount; ++i)
    preparedTables_.push_back({GetLe32(redo.preparedTables[i].sector),
                               GetLe32(redo.preparedTables[i].beforeCrc),
                               GetLe32(redo.preparedTables[i].afterCrc),
                               {}});
  preparedSteps_.assign(redo.preparedSteps, redo.preparedSteps + redo.preparedStepCount);
  DPRINTF("kvMoveJournal: the step's writes were taken back; the old volume stands\n");
  return ReturnToPrepared();
}
