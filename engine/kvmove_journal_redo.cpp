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
  // The list, in scratch sectors that follow each other.
  const uint32_t listSectors = static_cast<uint32_t>(
      (extents.size() + MOVE_JOURNAL_EXTENTS_PER_SECTOR - 1) / MOVE_JOURNAL_EXTENTS_PER_SECTOR);
  std::vector<uint8_t> list(size_t{std::max<uint32_t>(listSectors, 1)} * KV_SECTOR_SIZE, 0);
  std::memcpy(list.data(), extents.data(), extents.size() * sizeof(MOVE_JOURNAL_EXTENT));
  uint32_t listFirst = 0;
  uint32_t got = 0;
  for (uint32_t s = 0; got < listSectors;) {
    if (!NextScratch(&s)) return ERR_MOVE_JOURNAL_NO_ROOM;
    if (got == 0 || s != listFirst + got) {
      listFirst = s;
      got = 0;
    }
    ++got;
  }
  KVRET ret = listSectors != 0 ? RawWrite(listFirst, list.data(), listSectors) : KV_OK;
  if (ret != KV_OK) return ret;
  MOVE_JOURNAL_REDO redo{};
  PutLe32(redo.count, static_cast<uint32_t>(extents.size()));
  PutLe32(redo.listFirst, listFirst);
  PutLe32(redo.listSectors, listSectors);
  PutLe32(redo.listCrc, kvCrc32(list.data(), size_t{listSectors} * KV_SECTOR_SIZE));
  PutLe32(redo.checksum, kvCrc32(reinterpret_cast<const uint8_t*>(&redo), sizeof redo));
  return WriteSector(kRedoOffset, reinterpret_cast<const uint8_t*>(&redo));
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
  KVRET ret = RawRead(areaFirst_ + kRedoOffset, reinterpret_cast<uint8_t*>(&redo), 1);
  if (ret != KV_OK) return ret;
  const uint32_t stored = GetLe32(redo.checksum);
  PutLe32(redo.checksum, 0);
  const uint32_t count = GetLe32(redo.count);
  const uint32_t listSectors = GetLe32(redo.listSectors);
  if (kvCrc32(reinterpret_cast<const uint8_t*>(&redo), sizeof redo) != stored ||
      uint64_t{listSectors} * MOVE_JOURNAL_EXTENTS_PER_SECTOR < count ||
      listSectors > (count + MOVE_JOURNAL_EXTENTS_PER_SECTOR - 1) / MOVE_JOURNAL_EXTENTS_PER_SECTOR) {
    DPRINTF("kvMoveJournal: the list of the step's writes is damaged\n");
    return ERR_MOVE_JOURNAL_DAMAGED;
  }
  std::vector<uint8_t> list(size_t{listSectors} * KV_SECTOR_SIZE);
  if (listSectors != 0) ret = RawRead(GetLe32(redo.listFirst), list.data(), listSectors);
  if (ret != KV_OK) return ret;
  if (kvCrc32(list.data(), list.size()) != GetLe32(redo.listCrc)) {
    DPRINTF("kvMoveJournal: the list of the step's writes is damaged\n");
    return ERR_MOVE_JOURNAL_DAMAGED;
  }
  std::vector<uint8_t> data(size_t{kReplaySectors} * KV_SECTOR_SIZE);
  std::vector<uint32_t> crcs(kReplaySectors);
  int lastTable = -1;
  for (uint32_t k = 0; ret == KV_OK && k < count; ++k) {
    MOVE_JOURNAL_EXTENT e;
    std::memcpy(&e, list.data() + size_t{k} * sizeof e, sizeof e);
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
