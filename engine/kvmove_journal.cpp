// The move journal (see engine/kvmove_journal.h): its area, its header slots, the staging of
// table edits, and the roll-back and redo of the tables.  The start-up resume is in
// engine/kvmove_resume.cpp.
#include "engine/kvmove_journal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>

#include "engine/badsect.h"
#include "engine/kvmem.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"

namespace {

using SectorBytes = std::array<uint8_t, KV_SECTOR_SIZE>;

constexpr uint32_t kHeaderSlots = 2;
constexpr uint32_t kBadSectorOffset = 2;
constexpr uint32_t kBeforeImages = 3;
constexpr uint32_t kAfterImages = kBeforeImages + MOVE_JOURNAL_TABLE_SLOTS;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint32_t SectorCrc(const uint8_t* bytes) { return kvCrc32(bytes, KV_SECTOR_SIZE); }

// A sector that holds one byte value throughout.
bool SingleByte(const uint8_t* s) {
  return std::all_of(s, s + KV_SECTOR_SIZE, [first = s[0]](uint8_t b) { return b == first; });
}

// Where the journal may lie: below this sector.  The lowest start of any entry of the MBR
// (every logical partition lies inside the extended one), and never past the device.
uint32_t GapEnd(KVDISK* disk, const uint8_t* mbr) {
  uint64_t end = std::min<uint64_t>(MOVE_JOURNAL_SCAN_END, kvDiskDeviceSectors(disk));
  if (GetLe16(mbr + MBR_SIGNATURE_OFFSET) != MBR_SIGNATURE) return 0;
  for (uint32_t i = 0; i < MBR_ENTRY_COUNT; ++i) {
    MBR_ENTRY e{};
    std::memcpy(&e, mbr + MBR_TABLE_OFFSET + i * MBR_ENTRY_SIZE, sizeof e);
    if (e.type != 0 && EntryCount(e) != 0) end = std::min<uint64_t>(end, EntryStart(e));
  }
  return static_cast<uint32_t>(end);
}

// The sectors [1, end) of the disk, read at once (at most a MiB), or one at a time when that
// fails: `bad` lists those that do not read (their bytes are zero).
bool ReadGap(KVDISK* disk, uint32_t end, std::vector<uint8_t>* bytes, std::vector<uint32_t>* bad) {
  bad->clear();
  if (end <= 1) return false;
  bytes->assign(size_t{end - 1} * KV_SECTOR_SIZE, 0);
  if (kvPhysRead(disk, 1, bytes->data(), end - 1) == KV_OK) return true;
  for (uint32_t s = 1; s < end; ++s) {
    uint8_t* at = bytes->data() + size_t{s - 1} * KV_SECTOR_SIZE;
    if (kvPhysRead(disk, s, at, 1) == KV_OK) continue;
    std::memset(at, 0, KV_SECTOR_SIZE);
    bad->push_back(s);
  }
  DPRINTF("kvMoveJournal: %lu sectors before sector %lu of disk %u do not read\n",
          static_cast<unsigned long>(bad->size()), static_cast<unsigned long>(end), disk->index);
  return true;
}

// A header sector of the gap that passes its checksum, names an area it lies in (as one of
// its two slots) that fits the gap, and is of this version.
bool HeaderHolds(const uint8_t* sector, uint32_t at, uint32_t end) {
  MOVE_JOURNAL_HEADER copy;
  std::memcpy(&copy, sector, sizeof copy);
  if (std::memcmp(copy.magic, MOVE_JOURNAL_MAGIC, sizeof copy.magic) != 0) return false;
  const uint32_t stored = GetLe32(copy.checksum);
  PutLe32(copy.checksum, 0);
  const uint32_t area = GetLe32(copy.areaFirst);
  return kvCrc32(reinterpret_cast<const uint8_t*>(&copy), sizeof copy) == stored &&
         GetLe32(copy.version) == MOVE_JOURNAL_VERSION && (at == area || at == area + 1) &&
         uint64_t{area} + MOVE_JOURNAL_AREA_SECTORS <= end;
}

}  // namespace

uint32_t kvCrc32(const uint8_t* data, size_t bytes, uint32_t crc) {
  crc = ~crc;
  for (size_t i = 0; i < bytes; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

MOVE_JOURNAL::~MOVE_JOURNAL() {
  if (staging_) Drop();
  DropRedo();
}

// ---- The area ----------------------------------------------------------------------------------

bool MOVE_JOURNAL::Place(const MOVE_PLAN& plan, uint32_t lowest) {
  plan_ = plan;
  placed_ = false;
  refusal_ = KV_OK;
  SectorBytes mbr{};
  if (kvPhysRead(disk_, 0, mbr.data(), 1) != KV_OK) {
    DPRINTF("kvMoveJournal: sector 0 of disk %u does not read; the move has no journal\n",
            disk_->index);
    return false;
  }
  // The whole gap is read, wherever the area may go: a journal anywhere in it is one the start
  // has not resolved, and nothing that keeps a journal begins beside it.
  const uint32_t gapEnd = GapEnd(disk_, mbr.data());
  std::vector<uint8_t> gap;
  std::vector<uint32_t> bad;
  const bool read = ReadGap(disk_, gapEnd, &gap, &bad);
  for (uint32_t s = 1; read && s < gapEnd; ++s) {
    if (std::memcmp(gap.data() + size_t{s - 1} * KV_SECTOR_SIZE, MOVE_JOURNAL_MAGIC,
                    sizeof MOVE_JOURNAL_MAGIC) != 0)
      continue;
    DPRINTF(
        "kvMoveJournal: sector %lu of disk %u holds the journal of an operation not yet "
        "finished or undone; nothing that keeps a journal begins there\n",
        static_cast<unsigned long>(s), disk_->index);
    refusal_ = ERR_MOVE_JOURNAL_PENDING;
    return false;
  }
  uint32_t end = std::min(gapEnd, lowest);
  for (const KVPARTITION* p = disk_->firstPartition; p != nullptr; p = p->next)
    if (p->fsClass != FS_FREE && p->sectorCount != 0) end = std::min(end, p->firstSector);
  if (end < 1 + MOVE_JOURNAL_AREA_SECTORS || !read) {
    DPRINTF("kvMoveJournal: no room for a move journal before sector %lu of disk %u; the move "
            "has none\n", static_cast<unsigned long>(end), disk_->index);
    return false;
  }
  // The highest run of unused sectors, from the top of the gap down.
  uint32_t run = 0;
  for (uint32_t s = end - 1; s >= 1; --s) {
    const bool readable = std::find(bad.begin(), bad.end(), s) == bad.end();
    run = readable && SingleByte(gap.data() + size_t{s - 1} * KV_SECTOR_SIZE) ? run + 1 : 0;
    if (run < MOVE_JOURNAL_AREA_SECTORS) continue;
    areaFirst_ = s;
    for (uint32_t i = 0; i < MOVE_JOURNAL_AREA_SECTORS; ++i)
      fill_[i] = gap[size_t{s - 1 + i} * KV_SECTOR_SIZE];
    placed_ = true;
    written_ = false;
    oneSlot_ = false;
    retired_ = false;
    phase_ = 0;
    slot_ = 0;
    sequence_ = 0;
    tables_.clear();
    steps_.clear();
    edge_ = (plan_.flags & MOVE_FLAG_DOWN) ? 0 : plan_.length;
    DPRINTF("kvMoveJournal: the move's journal goes to sectors %lu-%lu of disk %u\n",
            static_cast<unsigned long>(s),
            static_cast<unsigned long>(s + MOVE_JOURNAL_AREA_SECTORS - 1), disk_->index);
    return true;
  }
  DPRINTF("kvMoveJournal: no %lu unused sectors before sector %lu of disk %u; the move has no "
          "journal\n", static_cast<unsigned long>(MOVE_JOURNAL_AREA_SECTORS),
          static_cast<unsigned long>(end), disk_->index);
  return false;
}

KVRET MOVE_JOURNAL::WriteSector(uint32_t areaOffset, const uint8_t* bytes) {
  return kvPhysWrite(disk_, areaFirst_ + areaOffset, bytes, 1);
}

void MOVE_JOURNAL::FillHeader(MOVE_JOURNAL_HEADER* h) const {
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->magic, MOVE_JOURNAL_MAGIC, sizeof h->magic);
  PutLe32(h->version, MOVE_JOURNAL_VERSION);
  PutLe32(h->sequence, sequence_);
  PutLe32(h->areaFirst, areaFirst_);
  h->phase = phase_;
  h->kind = plan_.kind;
  h->flags = static_cast<uint8_t>(plan_.flags | (badKnown_ ? MOVE_FLAG_BAD_KNOWN : 0) |
                                  (oneSlot_ ? MOVE_FLAG_ONE_SLOT : 0));
  h->tableCount = static_cast<uint8_t>(tables_.size());
  PutLe32(h->source, plan_.source);
  PutLe32(h->destination, plan_.destination);
  PutLe32(h->length, plan_.length);
  PutLe32(h->edge, edge_);
  PutLe32(h->spanFirst, spanFirst_);
  PutLe32(h->spanCount, spanCount_);
  h->savedType = plan_.savedType;
  h->savedClass = plan_.savedClass;
  h->finalType = plan_.finalType;
  h->retiredFrom = retiredFrom_;
  h->stepCount = static_cast<uint8_t>(steps_.size());
  std::memcpy(h->fill, fill_, sizeof h->fill);
  for (size_t i = 0; i < tables_.size(); ++i) {
    PutLe32(h->tables[i].sector, tables_[i].sector);
    PutLe32(h->tables[i].beforeCrc, tables_[i].beforeCrc);
    PutLe32(h->tables[i].afterCrc, tables_[i].afterCrc);
  }
  for (size_t i = 0; i < steps_.size(); ++i) h->steps[i] = steps_[i];
  PutLe32(h->checksum, kvCrc32(reinterpret_cast<const uint8_t*>(h), sizeof *h));
}

// Between two barriers: what the header claims (images, bad sectors, carried data) is on
// stable storage before it, and it is there before any write that relies on it (the tables'
// edits, the source sectors it lets the data overwrite, the next header in the other slot).
// A header that does not read back as written counts as not written.  A slot that does not
// take it leaves the other slot to take this header and every one after it (the header says
// so, and that the other slot is to be left alone): the other slot holds the header before,
// whose place it then takes.  A failed barrier stops at once: earlier writes may be lost.
KVRET MOVE_JOURNAL::WriteHeader() {
  KVRET ret = kvPhysFlush(disk_);
  if (ret != KV_OK) return ret;
  ++sequence_;
  MOVE_JOURNAL_HEADER h;
  FillHeader(&h);
  bool barrierFailed = false;
  ret = WriteHeaderTo(slot_, h, &barrierFailed);
  if (ret != KV_OK && !barrierFailed && !oneSlot_) {
    DPRINTF("kvMoveJournal: header slot %lu of disk %u does not take a header (%lu); the "
            "other one takes them\n", static_cast<unsigned long>(areaFirst_ + slot_), disk_->index,
            static_cast<unsigned long>(ret));
    oneSlot_ = true;
    slot_ = (slot_ + 1) % kHeaderSlots;
    FillHeader(&h);
    ret = WriteHeaderTo(slot_, h, &barrierFailed);
  }
  if (ret != KV_OK) {
    DPRINTF("kvMoveJournal: no header slot of disk %u takes the journal's header (%lu)\n",
            disk_->index, static_cast<unsigned long>(ret));
    return ret;
  }
  lastSlot_ = slot_;
  if (!oneSlot_) slot_ = (slot_ + 1) % kHeaderSlots;
  written_ = true;
  return KV_OK;
}

// One slot: the header written, a barrier, and the slot read back.
KVRET MOVE_JOURNAL::WriteHeaderTo(uint32_t slot, const MOVE_JOURNAL_HEADER& h,
                                  bool* barrierFailed) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&h);
  KVRET ret = WriteSector(slot, bytes);
  if (ret != KV_OK) return ret;
  ret = kvPhysFlush(disk_);
  if (ret != KV_OK) {
    *barrierFailed = true;
    return ret;
  }
  SectorBytes back{};
  ret = RawRead(areaFirst_ + slot, back.data(), 1);
  if (ret != KV_OK) return ret;
  return std::memcmp(back.data(), bytes, KV_SECTOR_SIZE) == 0 ? KV_OK : ERR_WRITE_FAULT;
}

bool MOVE_JOURNAL::ReadHeader(const MOVE_JOURNAL_HEADER& h) {
  const bool volume = h.kind == MOVE_KIND_VOLUME;
  const uint8_t ended = h.phase == MOVE_PHASE_RETIRED ? h.retiredFrom : h.phase;
  const bool phaseKnown = volume ? ended == MOVE_PHASE_PREPARED || ended == MOVE_PHASE_REDO
                                 : ended >= MOVE_PHASE_PREPARED && ended <= MOVE_PHASE_SETTLING;
  if (h.tableCount > MOVE_JOURNAL_TABLE_SLOTS || h.stepCount > MOVE_JOURNAL_STEP_SLOTS ||
      !phaseKnown || h.kind < MOVE_KIND_PRIMARY || h.kind > MOVE_KIND_VOLUME ||
      GetLe32(h.length) == 0)
    return false;
  sequence_ = GetLe32(h.sequence);
  areaFirst_ = GetLe32(h.areaFirst);
  phase_ = h.phase;
  retired_ = h.phase == MOVE_PHASE_RETIRED;
  retiredFrom_ = retired_ ? h.retiredFrom : 0;
  plan_.kind = h.kind;
  plan_.flags = h.flags & ~(MOVE_FLAG_BAD_KNOWN | MOVE_FLAG_ONE_SLOT);
  badKnown_ = (h.flags & MOVE_FLAG_BAD_KNOWN) != 0;
  oneSlot_ = (h.flags & MOVE_FLAG_ONE_SLOT) != 0;
  plan_.source = GetLe32(h.source);
  plan_.destination = GetLe32(h.destination);
  plan_.length = GetLe32(h.length);
  plan_.savedType = h.savedType;
  plan_.savedClass = h.savedClass;
  plan_.finalType = h.finalType;
  edge_ = GetLe32(h.edge);
  if (edge_ > plan_.length) return false;
  spanFirst_ = GetLe32(h.spanFirst);
  spanCount_ = GetLe32(h.spanCount);
  std::memcpy(fill_, h.fill, sizeof fill_);
  tables_.clear();
  for (uint32_t i = 0; i < h.tableCount; ++i)
    tables_.push_back({GetLe32(h.tables[i].sector), GetLe32(h.tables[i].beforeCrc),
                       GetLe32(h.tables[i].afterCrc), {}});
  steps_.assign(h.steps, h.steps + h.stepCount);
  return true;
}

// ---- Staging -----------------------------------------------------------------------------------

void MOVE_JOURNAL::Stage() {
  if (staging_) return;
  staged_.clear();
  staging_ = true;
  previousCapture_ = kvSetWriteCapture(disk_, this);
}

void MOVE_JOURNAL::Drop() {
  if (!staging_) return;
  kvSetWriteCapture(disk_, previousCapture_);
  previousCapture_ = nullptr;
  staging_ = false;
  staged_.clear();
}

KVRET MOVE_JOURNAL::Write(uint32_t sector, const uint8_t* data, uint32_t count) {
  if (redo_) return CaptureRedo(sector, data, count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* at = data + size_t{i} * KV_SECTOR_SIZE;
    staged_.push_back({sector + i, std::vector<uint8_t>(at, at + KV_SECTOR_SIZE)});
  }
  return KV_OK;
}

void MOVE_JOURNAL::Overlay(uint32_t sector, uint8_t* data, uint32_t count) const {
  if (redo_) {
    for (uint32_t i = 0; i < count; ++i) {
      auto known = latest_.find(sector + i);
      if (known == latest_.end()) continue;
      const KVRET ret =
          RawRead(redoSectors_[known->second].from, data + size_t{i} * KV_SECTOR_SIZE, 1);
      if (ret != KV_OK && redoError_ == KV_OK) redoError_ = ret;
    }
    return;
  }
  for (const Staged& w : staged_)
    if (w.sector >= sector && w.sector - sector < count)
      std::memcpy(data + size_t{w.sector - sector} * KV_SECTOR_SIZE, w.bytes.data(),
                  KV_SECTOR_SIZE);
}

KVRET MOVE_JOURNAL::Replay(const std::vector<Staged>& writes) {
  for (const Staged& w : writes) {
    KVRET ret = kvPhysWrite(disk_, w.sector, w.bytes.data(), 1);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

KVRET MOVE_JOURNAL::Commit(uint8_t phase) {
  if (!staging_) return KV_OK;
  std::vector<Staged> writes = std::move(staged_);
  Drop();
  if (stuck_ != KV_OK) return stuck_;
  if (writes.empty()) return KV_OK;

  // The sectors in the order of their last write, each with what it held and will hold, and
  // the states on the way.
  std::vector<Table> tables;
  std::vector<MOVE_JOURNAL_STEP> steps;
  for (size_t i = 0; i < writes.size(); ++i) {
    const Staged& w = writes[i];
    bool last = true;
    for (size_t j = i + 1; j < writes.size() && last; ++j) last = writes[j].sector != w.sector;
    const uint32_t crc = SectorCrc(w.bytes.data());
    if (!last) {
      MOVE_JOURNAL_STEP step{};
      PutLe32(step.sector, w.sector);
      PutLe32(step.crc, crc);
      if (std::none_of(steps.begin(), steps.end(), [&](const MOVE_JOURNAL_STEP& s) {
            return std::memcmp(&s, &step, sizeof s) == 0;
          }))
        steps.push_back(step);
      continue;
    }
    SectorBytes before{};
    KVRET ret = kvPhysRead(disk_, w.sector, before.data(), 1);
    if (ret != KV_OK) return ret;
    Table t{w.sector, SectorCrc(before.data()), crc, {}};
    t.image = phase == MOVE_PHASE_PREPARED ? std::vector<uint8_t>(before.begin(), before.end())
                                           : w.bytes;
    tables.push_back(std::move(t));
  }
  if (!placed_ || tables.size() > MOVE_JOURNAL_TABLE_SLOTS ||
      steps.size() > MOVE_JOURNAL_STEP_SLOTS) {
    if (placed_)
      DPRINTF("kvMoveJournal: %lu table sectors in %lu states do not fit the journal; written "
              "without it\n", static_cast<unsigned long>(tables.size()),
              static_cast<unsigned long>(steps.size()));
    return Replay(writes);
  }

  const uint8_t previousPhase = phase_;
  const std::vector<Table> previousTables = tables_;
  const std::vector<MOVE_JOURNAL_STEP> previousSteps = steps_;
  if (phase == MOVE_PHASE_PREPARED && written_ && phase_ == MOVE_PHASE_PREPARED) {
    // A later staging before the point of no return: the tables it changes join those of the
    // journal, each keeping what it held first.
    MergeTables(std::move(tables), std::move(steps));
    if (tables_.size() > MOVE_JOURNAL_TABLE_SLOTS || steps_.size() > MOVE_JOURNAL_STEP_SLOTS) {
      DPRINTF("kvMoveJournal: %lu table sectors in %lu states do not fit the journal\n",
              static_cast<unsigned long>(tables_.size()),
              static_cast<unsigned long>(steps_.size()));
      tables_ = previousTables;
      steps_ = previousSteps;
      return ERR_MOVE_JOURNAL_NO_ROOM;
    }
  } else {
    tables_ = std::move(tables);
    steps_ = std::move(steps);
  }
  phase_ = phase;
  KVRET ret = KV_OK;
  const uint32_t region = phase == MOVE_PHASE_PREPARED ? kBeforeImages : kAfterImages;
  if (phase == MOVE_PHASE_PREPARED) {
    // The header first: a header whose images are not all there yet is one whose tables
    // are all still as they were, which is told by their checksums; images never written
    // without a header would be left in the area for good.
    ret = WriteHeader();
    for (size_t i = 0; ret == KV_OK && i < tables_.size(); ++i)
      ret = WriteSector(region + static_cast<uint32_t>(i), tables_[i].image.data());
  } else {
    // The header that counts now names other images: these go first.
    for (size_t i = 0; ret == KV_OK && i < tables_.size(); ++i)
      ret = WriteSector(region + static_cast<uint32_t>(i), tables_[i].image.data());
    if (ret == KV_OK) ret = WriteHeader();
  }
  if (ret != KV_OK) {
    phase_ = previousPhase;
    tables_ = previousTables;
    steps_ = previousSteps;
    return ret;
  }
  // The images are on stable storage before the first table sector changes, and the table
  // sectors (a marked entry, or the final type) before the writes that follow the commit.
  ret = kvPhysFlush(disk_);
  if (ret == KV_OK) ret = Replay(writes);
  if (ret == KV_OK) ret = kvPhysFlush(disk_);
  return ret;
}

void MOVE_JOURNAL::MergeTables(std::vector<Table> tables, std::vector<MOVE_JOURNAL_STEP> steps) {
  auto addStep = [this](uint32_t sector, uint32_t crc) {
    MOVE_JOURNAL_STEP step{};
    PutLe32(step.sector, sector);
    PutLe32(step.crc, crc);
    if (std::none_of(steps_.begin(), steps_.end(), [&](const MOVE_JOURNAL_STEP& s) {
          return std::memcmp(&s, &step, sizeof s) == 0;
        }))
      steps_.push_back(step);
  };
  for (Table& t : tables) {
    auto it = std::find_if(tables_.begin(), tables_.end(),
                           [&](const Table& known) { return known.sector == t.sector; });
    if (it == tables_.end()) {
      tables_.push_back(std::move(t));
      continue;
    }
    // What it held between the two stagings is a state on the way.
    addStep(t.sector, it->afterCrc);
    it->afterCrc = t.afterCrc;
  }
  for (const MOVE_JOURNAL_STEP& step : steps) addStep(GetLe32(step.sector), GetLe32(step.crc));
}

// ---- Data ---------------------------------------------------------------------------------------

void MOVE_JOURNAL::SetSpan(uint32_t first, uint32_t count) {
  spanFirst_ = first;
  spanCount_ = count;
}

KVRET MOVE_JOURNAL::PassPoint(uint32_t edge, const BAD_SECT_LIST* bad) {
  if (!placed_ || !written_) return KV_OK;
  badKnown_ = bad != nullptr && bad->Count() <= static_cast<int32_t>(MOVE_JOURNAL_BAD_SLOTS);
  if (bad != nullptr && !badKnown_)
    DPRINTF("kvMoveJournal: %ld bad sectors are more than the journal keeps\n",
            static_cast<long>(bad->Count()));
  if (badKnown_) {
    MOVE_JOURNAL_BAD_SECTORS list{};
    PutLe32(list.count, static_cast<uint32_t>(bad->Count()));
    for (int32_t i = 0; i < bad->Count(); ++i) PutLe32(list.sectors[i], (*bad)[i]);
    PutLe32(list.checksum, kvCrc32(reinterpret_cast<const uint8_t*>(&list), sizeof list));
    KVRET ret = WriteSector(kBadSectorOffset, reinterpret_cast<const uint8_t*>(&list));
    if (ret != KV_OK) return ret;
  }
  const uint8_t previousPhase = phase_;
  const uint32_t previousEdge = edge_;
  phase_ = MOVE_PHASE_CARRYING;
  edge_ = edge;
  KVRET ret = WriteHeader();
  if (ret != KV_OK) {
    // The header on the disk still says the old place is whole.
    phase_ = previousPhase;
    edge_ = previousEdge;
  }
  return ret;
}

KVRET MOVE_JOURNAL::BeforeWrite(uint32_t first, uint32_t end, uint32_t edge) {
  if (stuck_ != KV_OK) return stuck_;
  if (!placed_ || phase_ != MOVE_PHASE_CARRYING) return KV_OK;
  const uint32_t shift = plan_.source > plan_.destination ? plan_.source - plan_.destination
                                                          : plan_.destination - plan_.source;
  bool update;
  if (plan_.flags & MOVE_FLAG_DOWN) {
    // A write at offset x lands on the source sector x - shift.
    update = uint64_t{end} > uint64_t{edge_} + shift;
  } else {
    // A write at offset x lands on the source sector x + shift.
    update = uint64_t{first} + shift < edge_;
  }
  if (!update || edge == edge_) return KV_OK;
  const uint32_t previousEdge = edge_;
  edge_ = edge;
  KVRET ret = WriteHeader();
  if (ret != KV_OK) {
    // The header on the disk names the edge before: it must stay so, and nothing may replace
    // or clear it, until the next start carries the rest from there.
    edge_ = previousEdge;
    stuck_ = ret;
  }
  return ret;
}

// ---- Ending --------------------------------------------------------------------------------------

KVRET MOVE_JOURNAL::WriteImages(bool restore) {
  // Restoring: the images of phase PREPARED, last-written sector first.  Redoing: those of
  // phase SETTLING in their order.  A sector that already holds what it is to hold is left.
  const uint32_t region = restore ? kBeforeImages : kAfterImages;
  for (size_t n = 0; n < tables_.size(); ++n) {
    const size_t i = restore ? tables_.size() - 1 - n : n;
    const Table& t = tables_[i];
    const uint32_t wanted = restore ? t.beforeCrc : t.afterCrc;
    SectorBytes now{};
    KVRET ret = kvPhysRead(disk_, t.sector, now.data(), 1);
    if (ret != KV_OK) return ret;
    if (SectorCrc(now.data()) == wanted) continue;
    SectorBytes image{};
    if (t.image.size() == KV_SECTOR_SIZE) {
      std::memcpy(image.data(), t.image.data(), KV_SECTOR_SIZE);
    } else {
      ret = kvPhysRead(disk_, areaFirst_ + region + static_cast<uint32_t>(i), image.data(), 1);
      if (ret != KV_OK) return ret;
    }
    if (SectorCrc(image.data()) != wanted) {
      DPRINTF("kvMoveJournal: the image of table sector %lu is damaged\n",
              static_cast<unsigned long>(t.sector));
      return ERR_MOVE_JOURNAL_DAMAGED;
    }
    ret = kvPhysWrite(disk_, t.sector, image.data(), 1);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

KVRET MOVE_JOURNAL::RollBack() {
  KVRET ret = PutTablesBack();
  if (ret == KV_OK) ret = Clear();
  return ret;
}

KVRET MOVE_JOURNAL::PutTablesBack() {
  Drop();
  DropRedo();
  if (stuck_ != KV_OK) return stuck_;
  if (!placed_) return KV_OK;
  return written_ && phase_ == MOVE_PHASE_PREPARED ? WriteImages(true) : KV_OK;
}

KVRET MOVE_JOURNAL::Redo() {
  if (phase_ == MOVE_PHASE_REDO) return ReplayRedoList();
  if (phase_ != MOVE_PHASE_SETTLING) return KV_OK;
  return WriteImages(false);
}

// The header that says the operation is over, in the slot the next header would take: from
// here it counts, and nothing of the area is read as a live journal again.  What the journal
// knew in memory stays as it was (the phase a failed clear leaves to its caller).
KVRET MOVE_JOURNAL::Retire() {
  const uint8_t phase = phase_;
  retiredFrom_ = phase;
  phase_ = MOVE_PHASE_RETIRED;
  KVRET ret = WriteHeader();
  phase_ = phase;
  if (ret == KV_OK) retired_ = true;
  else retiredFrom_ = 0;
  return ret;
}

KVRET MOVE_JOURNAL::Clear() {
  Drop();
  if (stuck_ != KV_OK) return stuck_;
  if (!placed_) return KV_OK;
  if (!written_) {
    placed_ = false;
    return KV_OK;
  }
  // The tables and data the journal stands for are on stable storage before it retires (the
  // header's own barriers), and the retired header before anything else of the area goes; the
  // retired header goes last, once the rest is gone.  A sector that holds its byte already is
  // left (a slot that never took a header may not take a write either).
  KVRET ret = retired_ ? KV_OK : Retire();
  if (ret != KV_OK) return ret;
  std::vector<uint8_t> area(size_t{MOVE_JOURNAL_AREA_SECTORS} * KV_SECTOR_SIZE);
  const bool known = RawRead(areaFirst_, area.data(), MOVE_JOURNAL_AREA_SECTORS) == KV_OK;
  auto restore = [&](uint32_t offset) {
    SectorBytes bytes;
    bytes.fill(fill_[offset]);
    if (known && std::memcmp(area.data() + size_t{offset} * KV_SECTOR_SIZE, bytes.data(),
                             KV_SECTOR_SIZE) == 0)
      return KV_OK;
    return WriteSector(offset, bytes.data());
  };
  for (uint32_t offset = 0; ret == KV_OK && offset < MOVE_JOURNAL_AREA_SECTORS; ++offset) {
    // With one slot, the other is one that does not take a write.
    if (offset == lastSlot_ || (offset < kHeaderSlots && oneSlot_)) continue;
    ret = restore(offset);
  }
  if (ret == KV_OK) ret = kvPhysFlush(disk_);
  if (ret == KV_OK) ret = restore(lastSlot_);
  if (ret == KV_OK) ret = kvPhysFlush(disk_);
  if (ret != KV_OK) return ret;
  placed_ = false;
  written_ = false;
  retired_ = false;
  return KV_OK;
}

// ---- Reading it back ----------------------------------------------------------------------------

KVRET MOVE_JOURNAL::LoadAll(KVDISK* disk, std::vector<std::unique_ptr<MOVE_JOURNAL>>* found,
                            uint32_t* unreadable) {
  found->clear();
  *unreadable = 0;
  SectorBytes mbr{};
  if (kvPhysRead(disk, 0, mbr.data(), 1) != KV_OK) return KV_OK;
  const uint32_t end = GapEnd(disk, mbr.data());
  std::vector<uint8_t> gap;
  std::vector<uint32_t> bad;
  if (end < 2 || !ReadGap(disk, end, &gap, &bad)) return KV_OK;
  auto at = [&](uint32_t s) { return gap.data() + size_t{s - 1} * KV_SECTOR_SIZE; };
  auto sequence = [&](uint32_t s) {
    return GetLe32(reinterpret_cast<const MOVE_JOURNAL_HEADER*>(at(s))->sequence);
  };
  // Each area's header that counts (the higher sequence of its two slots), by area.
  std::map<uint32_t, uint32_t, std::greater<>> best;
  std::vector<uint32_t> magic;
  for (uint32_t s = 1; s < end; ++s) {
    if (std::memcmp(at(s), MOVE_JOURNAL_MAGIC, sizeof MOVE_JOURNAL_MAGIC) != 0) continue;
    magic.push_back(s);
    if (!HeaderHolds(at(s), s, end)) continue;
    const uint32_t area = GetLe32(reinterpret_cast<const MOVE_JOURNAL_HEADER*>(at(s))->areaFirst);
    auto it = best.find(area);
    if (it == best.end() || sequence(s) > sequence(it->second)) best[area] = s;
  }
  KVRET status = KV_OK;
  // A header that no journal's slot explains: a journal whose checksum fails.
  for (uint32_t s : magic)
    if (best.find(s) == best.end() && best.find(s - 1) == best.end()) {
      DPRINTF(
          "kvMoveJournal: sector %lu of disk %u holds a move journal whose checksum "
          "fails\n",
          static_cast<unsigned long>(s), disk->index);
      status = ERR_MOVE_JOURNAL_DAMAGED;
    }
  for (const auto& [area, bestAt] : best) {
    const auto* h = reinterpret_cast<const MOVE_JOURNAL_HEADER*>(at(bestAt));
    // The other slot may hold a later header, unless this one says that slot takes none.
    const uint32_t other = bestAt == area ? area + 1 : area;
    if (std::find(bad.begin(), bad.end(), other) != bad.end() && !(h->flags & MOVE_FLAG_ONE_SLOT)) {
      DPRINTF("kvMoveJournal: header slot %lu of disk %u does not read\n",
              static_cast<unsigned long>(other), disk->index);
      if (status == KV_OK) {
        status = ERR_MOVE_JOURNAL_UNREADABLE;
        *unreadable = other;
      }
      continue;
    }
    auto j = std::make_unique<MOVE_JOURNAL>(disk);
    if (!j->ReadHeader(*h)) {
      DPRINTF("kvMoveJournal: the move journal at sector %lu of disk %u describes no move\n",
              static_cast<unsigned long>(area), disk->index);
      status = ERR_MOVE_JOURNAL_DAMAGED;
      continue;
    }
    j->placed_ = true;
    j->written_ = true;
    j->lastSlot_ = bestAt - area;
    // The next header goes to the other slot (with one slot, to this one).
    j->slot_ = (j->lastSlot_ + (j->oneSlot_ ? 0 : 1)) % kHeaderSlots;
    DPRINTF(
        "kvMoveJournal: disk %u holds at sector %lu the journal of a move from %lu to %lu "
        "(%lu sectors), phase %u\n",
        disk->index, static_cast<unsigned long>(area), static_cast<unsigned long>(j->plan_.source),
        static_cast<unsigned long>(j->plan_.destination),
        static_cast<unsigned long>(j->plan_.length), static_cast<unsigned>(j->phase_));
    found->push_back(std::move(j));
  }
  if (status == KV_OK && found->empty() && !bad.empty()) {
    // Whether a header lay there is not known.
    *unreadable = bad.front();
    status = ERR_MOVE_JOURNAL_UNREADABLE;
  }
  return status;
}

bool MOVE_JOURNAL::TablesMatch() {
  for (const Table& t : tables_) {
    // A table sector of the old chain may lie where the data goes; what it holds there is
    // the data's (a roll-back gives it its table back).
    if (t.sector >= plan_.destination && t.sector - plan_.destination < plan_.length &&
        plan_.kind != MOVE_KIND_EXTENDED && plan_.kind != MOVE_KIND_VOLUME)
      continue;
    SectorBytes now{};
    if (kvPhysRead(disk_, t.sector, now.data(), 1) != KV_OK) return false;
    const uint32_t crc = SectorCrc(now.data());
    bool known = crc == t.afterCrc;
    if (phase_ != MOVE_PHASE_CARRYING) {
      known = known || crc == t.beforeCrc;
      for (const MOVE_JOURNAL_STEP& s : steps_)
        known = known || (GetLe32(s.sector) == t.sector && GetLe32(s.crc) == crc);
    }
    if (!known) {
      DPRINTF("kvMoveJournal: table sector %lu of disk %u is not as the move left it\n",
              static_cast<unsigned long>(t.sector), disk_->index);
      return false;
    }
  }
  return true;
}

bool MOVE_JOURNAL::TablesWritten() {
  for (const Table& t : tables_) {
    SectorBytes now{};
    if (kvPhysRead(disk_, t.sector, now.data(), 1) != KV_OK || SectorCrc(now.data()) != t.afterCrc)
      return false;
  }
  return true;
}

bool MOVE_JOURNAL::BadSectors(BAD_SECT_LIST* into) {
  if (!badKnown_ || into == nullptr) return false;
  MOVE_JOURNAL_BAD_SECTORS list{};
  if (kvPhysRead(disk_, areaFirst_ + kBadSectorOffset, &list, 1) != KV_OK) return false;
  const uint32_t stored = GetLe32(list.checksum);
  PutLe32(list.checksum, 0);
  const uint32_t count = GetLe32(list.count);
  if (kvCrc32(reinterpret_cast<const uint8_t*>(&list), sizeof list) != stored ||
      count > MOVE_JOURNAL_BAD_SLOTS)
    return false;
  for (uint32_t i = 0; i < count; ++i)
    if (into->Add(GetLe32(list.sectors[i])) != KV_OK) return false;
  return true;
}
