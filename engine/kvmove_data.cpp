// The copy core of moves and copies: the used units of a volume carried to a new place through
// one buffer, with the bad-sector test of the new place, the point of no return and the
// retries.
//
// Direction.  Units are carried to the same offset in the destination.  Two areas that
// overlap are worked from the end that cannot overwrite data not yet read:
//
//   moving down (destination first):      moving up (source first):
//     D |=========|                          S |=========|
//     S       |=========|                    D       |=========|
//       ---> batches forward                   <--- batches from the top down
//
// A batch is read whole before any of it is written.  Inside a batch the runs are written in
// increasing order.  Moving down, a write covers source units below it, which were written
// already; moving up, a batch spans at most the distance between the areas, so its writes
// land on units of earlier batches.  Either way every unit is intact on the disk, in its old
// or its new place, at every moment, and the old place is overwritten only from the first
// write that reaches it: the point of no return.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/badsect.h"
#include "engine/enapi.h"
#include "engine/kverror.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvmove_internal.h"
#include "engine/kvmove_journal.h"
#include "engine/kvos.h"
#include "engine/progress.h"
#include "engine/state_map.h"
#include "engine/volume.h"

namespace {

constexpr int32_t kCaptionCheckingBadSectors = 1005;    // "Checking for bad sectors"
constexpr int32_t kCaptionVerifyingDestination = 1038;  // "Verifying destination"
constexpr int32_t kCaptionCopyingData = 1013;           // "Copying data"
// The copy buffer takes this share (in tenths) of the optimal working memory.
constexpr uint64_t kBufferTenths = 8;
constexpr uint64_t kTenths = 10;
// An unrecognised file system cannot step round a bad sector: the first ends the move.
constexpr uint32_t kBadSectorBudgetUnrecognised = 1;

// One transfer of `count` sectors; when it fails, every sector alone, up to
// RETRY_TRIES_PER_SECTOR times each.  `onFailed` (sector, its place in the buffer, code) hears
// of every sector that stayed failed.  The first failure, or 0.
template <typename Op, typename OnFailed>
KVRET TransferWithRetries(Op op, uint8_t* buffer, uint32_t first, uint32_t count,
                          uint32_t bytesPerSector, uint32_t* failedSectors, OnFailed onFailed) {
  if (failedSectors != nullptr) *failedSectors = 0;
  if (count == 0 || op(first, buffer, count) == KV_OK) return KV_OK;
  KVRET firstFailure = KV_OK;
  uint32_t failures = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* at = buffer + size_t{i} * bytesPerSector;
    KVRET ret = KV_OK;
    for (uint32_t tries = 0; tries < RETRY_TRIES_PER_SECTOR; ++tries) {
      ret = op(first + i, at, 1);
      if (ret == KV_OK) break;
    }
    if (ret == KV_OK) continue;
    ++failures;
    if (firstFailure == KV_OK) firstFailure = ret;
    onFailed(first + i, at, ret);
  }
  if (failedSectors != nullptr) *failedSectors = failures;
  return firstFailure;
}

// Calls fn(unit, units, bufferUnit) for every run of used units in [first, first + span), in
// increasing order, each at most COPY_MAX_TRANSFER_UNITS long, packed into the buffer.  Stops
// at fn's first failure and returns it.
template <typename Fn>
KVRET ForEachRun(const STATE_MAP& used, uint32_t first, uint32_t span, Fn fn) {
  const uint64_t end = uint64_t{first} + span;
  uint32_t packed = 0;
  uint64_t at = used.FindNextSet(first);
  while (at < end) {
    uint64_t runEnd = used.FindNextClear(static_cast<uint32_t>(at));
    if (runEnd > end) runEnd = end;   // also STATE_MAP_NO_POSITION
    while (at < runEnd) {
      const uint32_t units =
          static_cast<uint32_t>(std::min<uint64_t>(runEnd - at, COPY_MAX_TRANSFER_UNITS));
      KVRET ret = fn(static_cast<uint32_t>(at), units, packed);
      if (ret != KV_OK) return ret;
      at += units;
      packed += units;
    }
    if (runEnd >= end) break;
    at = used.FindNextSet(static_cast<uint32_t>(runEnd));
  }
  return KV_OK;
}

// One run of used units in a batch: its first unit, its length and its place in the buffer.
struct UsedRun {
  uint32_t unit, units, packed;
};

// One run of kvCopyVolumeData: everything it holds is released when it goes.
class Carrier {
 public:
  Carrier(KVPARTITION* destination, KVPARTITION* source, uint32_t options, uint32_t mode,
          MOVE_JOURNAL* journal)
      : d_(destination), s_(source), options_(options), mode_(mode), journal_(journal) {}
  ~Carrier();
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;

  KVRET Run(int32_t* state);
  // The old place has been written to (the point of no return was passed).
  bool OverwroteSource() const { return pastPoint_; }

 private:
  KVRET Open();
  void ChooseDirection();
  uint64_t Work() const;
  KVRET TestNewPlace(PROGRESS& level);
  void UnionRegion(KVPARTITION** through, uint64_t* first, uint64_t* count) const;
  KVRET TestRegion(KVPARTITION* through, uint64_t first, uint64_t count, bool writing,
                   uint32_t budget);
  KVRET MapUsedUnits();
  KVRET AllocateBuffer();
  KVRET CarryBatches(int32_t* state);
  KVRET ReadRun(uint32_t unit, uint32_t units, uint32_t packed);
  KVRET WriteRun(const UsedRun& run, int32_t* state);
  KVRET WritePiece(uint32_t first, uint32_t sectors, const uint8_t* from, int32_t* state);
  KVRET Advance(uint64_t sectors);
  KVRET PassPointOfNoReturn(int32_t* state, uint32_t edge);
  bool Journaled() const { return journal_ != nullptr && journal_->Active(); }
  uint32_t Shift() const {
    return d_->firstSector > s_->firstSector ? d_->firstSector - s_->firstSector
                                             : s_->firstSector - d_->firstSector;
  }
  KVRET Settle();
  void NoteLost(const char* what, uint32_t offset, uint32_t sector, KVRET code);
  void ReportLostData();

  bool Overlapping() const { return (flags_ & CARRY_OVERLAP) != 0; }
  bool Backward() const {
    return (flags_ & (CARRY_UP | CARRY_OVERLAP)) == (CARRY_UP | CARRY_OVERLAP);
  }
  uint32_t UnitBytes() const { return unitSectors_ * KV_SECTOR_SIZE; }
  uint64_t SourceEnd() const { return uint64_t{s_->firstSector} + size_; }
  uint64_t DestinationEnd() const { return uint64_t{d_->firstSector} + size_; }

  KVPARTITION* d_;
  KVPARTITION* s_;
  uint32_t options_;
  uint32_t mode_;
  MOVE_JOURNAL* journal_;             // of an overlapping move, or null
  uint32_t size_ = 0;                 // the sectors of the saved size
  uint32_t flags_ = 0;                // CARRY_*
  KVHANDLE destination_ = 0;
  bool destinationOpen_ = false;
  VOLUME_BASE* volume_ = nullptr;     // of the source; reads go through its handle
  BAD_SECT_LIST bad_;                 // absolute sectors
  STATE_MAP* used_ = nullptr;         // owned by the volume
  uint32_t unitSectors_ = 1;
  uint32_t unitCount_ = 0;
  uint8_t* buffer_ = nullptr;
  uint32_t bufferUnits_ = 0;
  PROGRESS* copyLevel_ = nullptr;
  bool pastPoint_ = false;            // the old place is being overwritten
  uint32_t lost_ = 0;                 // sectors that could not be carried
  std::vector<uint32_t> lostSectors_; // which, relative to the volume
  uint64_t work_ = 1;
  uint64_t done_ = 0;
  uint32_t lastPercent_ = 0;
};

Carrier::~Carrier() {
  if (buffer_ != nullptr) kvFreeMemory(&buffer_);
  if (destinationOpen_) kvLogClose(destination_);
  // The map belongs to the volume; the volume detaches itself from whichever record it has.
  delete volume_;
}

KVRET Carrier::Open() {
  size_ = s_->saved.sectorCount;
  if (size_ == 0) return ERR_BAD_ARGUMENT;
  KVRET ret = kvLogOpen(d_, &destination_);
  if (ret != KV_OK) return ret;
  destinationOpen_ = true;
  uint32_t volumeFlags = 0;
  ret = kvCreateVolume(s_, &volumeFlags, &volume_);
  if (ret != KV_OK) return ret;
  // A partition the engine takes for unformatted may hold anything the engine does not know:
  // it is carried whole, as an unrecognised one is, and nothing in it is rewritten.
  if ((volumeFlags & VOLUME_FLAG_UNRECOGNISED) || s_->fsClass == FS_UNFORMATTED)
    flags_ |= CARRY_UNRECOGNISED;
  return KV_OK;
}

void Carrier::ChooseDirection() {
  if (mode_ == COPY_MODE_COPY) {
    flags_ = (flags_ & CARRY_UNRECOGNISED) | CARRY_DOWN;
    return;
  }
  const uint32_t s = s_->firstSector;
  const uint32_t d = d_->firstSector;
  if (d >= s) {
    flags_ |= CARRY_UP;
    if (d < SourceEnd()) flags_ |= CARRY_OVERLAP;
  } else {
    flags_ |= CARRY_DOWN;
    if (s < DestinationEnd()) flags_ |= CARRY_OVERLAP;
  }
}

// Reading and writing count once each.
uint64_t Carrier::Work() const {
  uint64_t carried = s_->usedSectors;
  if (flags_ & CARRY_UNRECOGNISED) carried = size_;
  return 2 * std::max<uint64_t>(carried, 1);
}

// The region of the read test of a file system the engine cannot step round: both areas (the
// record that starts first spans both while a move is under way).  `through` is the record
// whose handle reads it, `first` relative to that record.
void Carrier::UnionRegion(KVPARTITION** through, uint64_t* first, uint64_t* count) const {
  *through = d_;
  *first = 0;
  *count = size_;
  if (!Overlapping()) return;
  const uint64_t low = std::min<uint64_t>(d_->firstSector, s_->firstSector);
  const uint64_t high = std::max(SourceEnd(), DestinationEnd());
  KVPARTITION* lower = d_->firstSector == low ? d_ : s_;
  if (kvmove::EndOf(lower) < high) return;
  *through = lower;
  *count = high - low;
}

// One surface test of `count` sectors from `first` of the record; what it finds goes into the
// list as absolute sectors.
KVRET Carrier::TestRegion(KVPARTITION* through, uint64_t first, uint64_t count, bool writing,
                          uint32_t budget) {
  KVHANDLE handle = 0;
  KVRET ret = kvLogOpen(through, &handle);
  if (ret != KV_OK) return ret;
  const int32_t firstBad = bad_.Count();
  const int32_t caption = (options_ & MOVE_OPT_TEST_BAD_SECTORS) ? kCaptionCheckingBadSectors
                                                                 : kCaptionVerifyingDestination;
  const uint32_t from = static_cast<uint32_t>(first);
  const uint32_t n = static_cast<uint32_t>(count);
  ret = writing ? bad_.TestSectorsWriting(handle, from, n, caption, budget)
                : bad_.TestSectors(handle, from, n, caption, budget);
  kvLogClose(handle);
  for (int32_t i = firstBad; i < bad_.Count(); ++i) {
    bad_.Sectors()[i] += through->firstSector;
    DPRINTF("Bad physical sector # %ld\n", static_cast<long>(bad_[i]));
  }
  return ret;
}

// The new place is tested before anything is carried.  A file system the engine cannot step
// round has both areas read first (the first bad sector ends the move).  With the test asked
// for, every sector of the new place is read and written back with its own content, the part
// that overlaps the old place included: a sector there that cannot be written would otherwise
// be met only after the point of no return.
KVRET Carrier::TestNewPlace(PROGRESS& level) {
  const bool unrecognised = (flags_ & CARRY_UNRECOGNISED) != 0;
  const bool asked = (options_ & MOVE_OPT_TEST_BAD_SECTORS) != 0;
  if (!asked && !unrecognised) return KV_OK;
  const uint32_t budget = unrecognised ? kBadSectorBudgetUnrecognised : BAD_SECTOR_NO_LIMIT;

  KVPARTITION* through = d_;
  uint64_t first = 0, count = 0;
  if (unrecognised) UnionRegion(&through, &first, &count);
  const uint64_t tested = count + (asked ? size_ : 0);
  const uint64_t work = Work();
  const uint32_t share = static_cast<uint32_t>(tested * kvmove::kFull / (tested + work));
  KVRET ret = KV_OK;
  if (unrecognised) {
    level.SetRange(0, static_cast<uint32_t>(count * kvmove::kFull / (tested + work)));
    ret = TestRegion(through, first, count, false, budget);
  }
  if (ret == KV_OK && asked) {
    level.SetRange(static_cast<uint32_t>(count * kvmove::kFull / (tested + work)), share);
    ret = TestRegion(d_, 0, size_, true, budget);
  }
  level.SetRange(share, kvmove::kFull);
  return ret;
}

KVRET Carrier::MapUsedUnits() {
  KVRET ret = volume_->GetUsedMapForTarget(&used_, &bad_, d_, &unitSectors_, &unitCount_);
  if (ret != KV_OK) return ret;
  if (used_ == nullptr || unitSectors_ == 0) return ERR_INTERNAL;
  // Nothing is carried past the end of the area.
  if (uint64_t{unitCount_} * unitSectors_ > size_) unitCount_ = size_ / unitSectors_;
  return KV_OK;
}

KVRET Carrier::AllocateBuffer() {
  uint32_t distance = 0;
  if (Backward()) {
    distance = (d_->firstSector - s_->firstSector) / unitSectors_;
    if (distance == 0) distance = 1;
  }
  bufferUnits_ = kvCopyBufferUnits(kvQueryCoreOpt(), UnitBytes(), unitCount_, distance);
  if (bufferUnits_ == 0) return KV_OK;   // nothing to carry
  const uint64_t bytes = uint64_t{bufferUnits_} * UnitBytes();
  if (bytes > static_cast<uint64_t>(INT32_MAX)) return ERR_NO_MEMORY;
  return kvGetMemory(static_cast<int32_t>(bytes), &buffer_) == KV_OK ? KV_OK : ERR_NO_MEMORY;
}

void Carrier::NoteLost(const char* what, uint32_t offset, uint32_t sector, KVRET code) {
  ++lost_;
  if (std::find(lostSectors_.begin(), lostSectors_.end(), offset) == lostSectors_.end())
    lostSectors_.push_back(offset);
  DPRINTF("kvCopyVolumeData: sector %lu could not be %s (%lu); its contents are lost\n",
          static_cast<unsigned long>(sector), what, static_cast<unsigned long>(code));
}

// The user is told how many sectors were lost and which files and folders held them, where
// the file system can say: one error, the count its printf parameter and each path a text
// parameter.  The error manager's own verdict changes nothing here.
void Carrier::ReportLostData() {
  auto* error = new (std::nothrow) KVLOGERROR(ERR_SECTORS_LOST, SEVERITY_ERROR, lost_);
  // Without the error (no memory for it) the files are still named in the log.
  if (!lostSectors_.empty()) {
    KVRET ret = volume_->NameLostData(lostSectors_.data(),
                                      static_cast<int32_t>(lostSectors_.size()), error);
    DPRINTF("kvCopyVolumeData: %lu files and folders lost data (%lu)\n",
            static_cast<unsigned long>(kvErrorTexts(error).size()),
            static_cast<unsigned long>(ret));
  }
  KVERROR* reported = error;
  if (kvErrorMgr != nullptr && reported != nullptr) kvErrorMgr->AddError(&reported, nullptr);
  delete reported;
}

KVRET Carrier::Advance(uint64_t sectors) {
  done_ += sectors;
  const uint32_t percent = static_cast<uint32_t>(std::min<uint64_t>(done_ * 100 / work_, 100));
  if (percent == lastPercent_) return KV_OK;
  lastPercent_ = percent;
  KVRET ret = copyLevel_->Update(percent, 0);
  // Past the point of no return nothing stops the operation.
  return pastPoint_ ? KV_OK : ret;
}

KVRET Carrier::ReadRun(uint32_t unit, uint32_t units, uint32_t packed) {
  const uint32_t first = unit * unitSectors_;
  uint8_t* at = buffer_ + size_t{packed} * UnitBytes();
  const KVHANDLE handle = volume_->Handle();
  auto read = [handle](uint32_t s, uint8_t* b, uint32_t n) { return kvLogRead(handle, s, b, n); };
  KVRET ret = TransferWithRetries(
      read, at, first, units * unitSectors_, KV_SECTOR_SIZE, nullptr,
      [this](uint32_t sector, uint8_t* place, KVRET code) {
        // What cannot be read is carried as zeros, never as what the buffer held before.
        std::memset(place, 0, KV_SECTOR_SIZE);
        if (pastPoint_) NoteLost("read", sector, s_->firstSector + sector, code);
      });
  if (ret != KV_OK && !pastPoint_) return ret;
  return Advance(uint64_t{units} * unitSectors_);
}

// A journal that cannot say the move is past the point stops it there: the old place is still
// whole and the tables go back.
KVRET Carrier::PassPointOfNoReturn(int32_t* state, uint32_t edge) {
  if (Journaled()) {
    KVRET ret = journal_->PassPoint(edge, &bad_);
    if (ret != KV_OK) {
      DPRINTF("kvCopyVolumeData: the move journal could not be written (%lu); the move stops "
              "before its old place is overwritten\n", static_cast<unsigned long>(ret));
      return ret;
    }
  }
  pastPoint_ = true;
  *state = MOVE_STATE_SETTLED;
  DPRINTF("kvCopyVolumeData: point of no return; the old place is being overwritten\n");
  copyLevel_->DisableCancel();
  return KV_OK;
}

// The sectors [first, first + sectors) of the volume, from the buffer.  Before the point of
// no return the first write that reaches the old place passes it; after it the journal of an
// overlapping move hears of the write before it is made.
KVRET Carrier::WritePiece(uint32_t first, uint32_t sectors, const uint8_t* from, int32_t* state) {
  // Everything below the piece (worked forward) or above it (from the top down) has arrived.
  const uint32_t edge = Backward() ? first + sectors : first;
  if (Overlapping() && !pastPoint_) {
    const uint64_t to = uint64_t{d_->firstSector} + first;
    if (to < SourceEnd() && to + sectors > s_->firstSector) {
      KVRET ret = PassPointOfNoReturn(state, edge);
      if (ret != KV_OK) return ret;
    }
  }
  if (pastPoint_ && Journaled()) {
    // A journal that cannot be brought up to date stops the data where its header says it
    // is: the next start carries the rest.
    KVRET ret = journal_->BeforeWrite(first, first + sectors, edge);
    if (ret != KV_OK) {
      DPRINTF("kvCopyVolumeData: the move journal could not be written (%lu); the next start "
              "finishes the move\n", static_cast<unsigned long>(ret));
      return ret;
    }
  }
  const KVHANDLE handle = destination_;
  auto write = [handle](uint32_t s, uint8_t* b, uint32_t n) { return kvLogWrite(handle, s, b, n); };
  KVRET ret = TransferWithRetries(
      write, const_cast<uint8_t*>(from), first, sectors, KV_SECTOR_SIZE, nullptr,
      [this](uint32_t sector, uint8_t*, KVRET code) {
        if (pastPoint_) NoteLost("written", sector, d_->firstSector + sector, code);
      });
  if (ret != KV_OK && !pastPoint_) return ret;
  return Advance(sectors);
}

// A run is written from the end that cannot overwrite what has not arrived: from its start,
// or from its end when the area is worked from the top down.  With a journal, in pieces no
// longer than the distance between the places, so that the journal can always name an edge
// beyond which every source sector is still whole.
KVRET Carrier::WriteRun(const UsedRun& run, int32_t* state) {
  const uint32_t first = run.unit * unitSectors_;
  const uint32_t sectors = run.units * unitSectors_;
  const uint8_t* at = buffer_ + size_t{run.packed} * UnitBytes();
  const uint32_t piece = Journaled() ? std::max<uint32_t>(Shift(), 1) : sectors;
  const bool backward = Backward();
  for (uint32_t done = 0; done < sectors;) {
    const uint32_t n = std::min(piece, sectors - done);
    const uint32_t offset = backward ? sectors - done - n : done;
    KVRET ret = WritePiece(first + offset, n, at + size_t{offset} * KV_SECTOR_SIZE, state);
    if (ret != KV_OK) return ret;
    done += n;
  }
  return KV_OK;
}

KVRET Carrier::CarryBatches(int32_t* state) {
  if (bufferUnits_ == 0) return KV_OK;
  const bool backward = Backward();
  uint32_t upper = unitCount_;
  uint32_t position = 0;
  std::vector<UsedRun> runs;
  for (;;) {
    uint32_t span = 0;
    const uint32_t first =
        kvNextUsedBatch(upper, flags_, used_, unitCount_, bufferUnits_, position, &span);
    if (span == 0) return KV_OK;
    runs.clear();
    KVRET ret = ForEachRun(*used_, first, span,
                           [this, &runs](uint32_t unit, uint32_t units, uint32_t packed) {
                             runs.push_back({unit, units, packed});
                             return ReadRun(unit, units, packed);
                           });
    // The batch is whole in the buffer: its runs go out in the carry's own direction.
    for (size_t i = 0; ret == KV_OK && i < runs.size(); ++i)
      ret = WriteRun(runs[backward ? runs.size() - 1 - i : i], state);
    if (ret != KV_OK) return ret;
    if (backward) upper = first;
    else position = first + span;
  }
}

// The volume now belongs to the new place: its bad sectors are those of the new place, and its
// boot sector says where it starts.  Contents the engine cannot interpret arrive byte for byte:
// no field of theirs is rewritten.
KVRET Carrier::Settle() {
  return kvmove::SettleVolume(volume_, d_, &bad_, (flags_ & CARRY_UNRECOGNISED) != 0, size_);
}

KVRET Carrier::Run(int32_t* state) {
  *state = MOVE_STATE_ROLL_BACK;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  KVRET ret = Open();
  if (ret != KV_OK) return ret;
  ChooseDirection();
  work_ = Work();
  DPRINTF("kvCopyVolumeData: %lu sectors from %lu to %lu, carry flags %lu\n",
          static_cast<unsigned long>(size_), static_cast<unsigned long>(s_->firstSector),
          static_cast<unsigned long>(d_->firstSector), static_cast<unsigned long>(flags_));

  ret = TestNewPlace(level);
  if (ret == KV_OK) ret = MapUsedUnits();
  if (ret == KV_OK) ret = AllocateBuffer();
  if (ret != KV_OK) return ret;

  PROGRESS copyLevel(PROGRESS_CAN_CANCEL);
  copyLevel.SetSubBar(mode_ == COPY_MODE_COPY ? kCaptionCopyingData : CAPTION_MOVING_DATA);
  copyLevel_ = &copyLevel;
  ret = CarryBatches(state);
  copyLevel_ = nullptr;
  if (ret != KV_OK) return ret;

  ret = Settle();
  // Until the old place has been written to, a failure here still leaves it whole.
  if (ret != KV_OK && !pastPoint_) return ret;
  *state = MOVE_STATE_SETTLED;
  copyLevel.Finish();
  level.Finish();
  kvCheckRestartNeeded(kvmove::kOsOpMove, s_);
  if (ret != KV_OK)
    DPRINTF("kvCopyVolumeData: the volume at its new place could not be updated (%lu)\n",
            static_cast<unsigned long>(ret));
  if (lost_ != 0) {
    DPRINTF("kvCopyVolumeData: %lu sectors could not be carried\n",
            static_cast<unsigned long>(lost_));
    ReportLostData();
    return ERR_SECTORS_LOST;
  }
  return ret;
}

}  // namespace

void kvLogLostData(KVERROR* report, const char* path, bool folder) {
  if (folder)
    DPRINTF("Lost data: the folder %s (its entries, and with them everything in it)\n", path);
  else DPRINTF("Lost data: the file %s\n", path);
  if (report != nullptr) report->AddText(folder ? LOST_DATA_FOLDER : LOST_DATA_FILE, path);
}

KVRET kvReadRetry(KVHANDLE handle, void* buffer, uint32_t first, uint32_t count,
                  uint32_t bytesPerSector, uint32_t* failedSectors) {
  if (buffer == nullptr || bytesPerSector == 0) return ERR_BAD_ARGUMENT;
  auto read = [handle](uint32_t s, uint8_t* b, uint32_t n) {
    return kvLogReadFs(handle, s, b, n);
  };
  return TransferWithRetries(read, static_cast<uint8_t*>(buffer), first, count, bytesPerSector,
                             failedSectors, [](uint32_t sector, uint8_t*, KVRET code) {
                               DPRINTF("kvReadRetry: sector %lu failed (%lu)\n",
                                       static_cast<unsigned long>(sector),
                                       static_cast<unsigned long>(code));
                             });
}

KVRET kvWriteRetry(KVHANDLE handle, const void* buffer, uint32_t first, uint32_t count,
                   uint32_t bytesPerSector, uint32_t* failedSectors) {
  if (buffer == nullptr || bytesPerSector == 0) return ERR_BAD_ARGUMENT;
  auto write = [handle](uint32_t s, uint8_t* b, uint32_t n) {
    return kvLogWriteFs(handle, s, b, n);
  };
  return TransferWithRetries(write, static_cast<uint8_t*>(const_cast<void*>(buffer)), first, count,
                             bytesPerSector, failedSectors,
                             [](uint32_t sector, uint8_t*, KVRET code) {
                               DPRINTF("kvWriteRetry: sector %lu failed (%lu)\n",
                                       static_cast<unsigned long>(sector),
                                       static_cast<unsigned long>(code));
                             });
}

uint32_t kvNextUsedBatch(uint32_t upperBound, uint32_t carryFlags, const STATE_MAP* used,
                         uint32_t unitCount, uint32_t bufferUnits, uint32_t position,
                         uint32_t* count) {
  if (count == nullptr) return unitCount;
  *count = 0;
  const uint32_t limit = std::min(upperBound, unitCount);
  if (used == nullptr || bufferUnits == 0 || limit == 0) return unitCount;

  if ((carryFlags & (CARRY_UP | CARRY_OVERLAP)) == (CARRY_UP | CARRY_OVERLAP)) {
    const uint32_t last = used->FindPrevSet(limit);
    if (last == STATE_MAP_NO_POSITION || last >= limit) return unitCount;
    const uint32_t floor = last + 1 > bufferUnits ? last + 1 - bufferUnits : 0;
    const uint32_t first = used->FindNextSet(floor);   // at most `last`
    *count = last + 1 - first;
    return first;
  }

  const uint32_t first = used->FindNextSet(position);
  if (first == STATE_MAP_NO_POSITION || first >= limit) return unitCount;
  uint32_t at = first;
  uint32_t end = first;
  uint32_t taken = 0;
  while (taken < bufferUnits) {
    uint32_t runEnd = used->FindNextClear(at);
    if (runEnd > limit) runEnd = limit;   // also STATE_MAP_NO_POSITION
    const uint32_t units = std::min(runEnd - at, bufferUnits - taken);
    taken += units;
    end = at + units;
    if (taken == bufferUnits || end >= limit) break;
    const uint32_t next = used->FindNextSet(end);
    if (next == STATE_MAP_NO_POSITION || next >= limit) break;
    at = next;
  }
  *count = end - first;
  return first;
}

uint32_t kvCopyBufferUnits(uint64_t optimalMemory, uint32_t unitBytes, uint32_t unitCount,
                           uint32_t distanceUnits) {
  if (unitCount == 0 || unitBytes == 0) return 0;
  uint64_t bytes = optimalMemory * kBufferTenths / kTenths;
  bytes = std::clamp<uint64_t>(bytes, COPY_BUFFER_MIN_BYTES, COPY_BUFFER_MAX_BYTES);
  uint64_t units = std::max<uint64_t>(bytes / unitBytes, 1);
  units = std::min<uint64_t>(units, unitCount);
  if (distanceUnits != 0) units = std::min<uint64_t>(units, distanceUnits);
  return static_cast<uint32_t>(units);
}

KVRET kvCopyVolumeData(KVPARTITION* destination, KVPARTITION* source, int32_t* state,
                       uint32_t options, uint32_t mode) {
  return kvmove::CopyVolumeData(destination, source, state, options, mode, nullptr);
}

namespace kvmove {

KVRET ReadRetrying(KVHANDLE handle, uint8_t* buffer, uint32_t first, uint32_t count,
                   uint32_t* failed) {
  auto read = [handle](uint32_t s, uint8_t* b, uint32_t n) { return kvLogRead(handle, s, b, n); };
  return TransferWithRetries(read, buffer, first, count, KV_SECTOR_SIZE, failed,
                             [](uint32_t, uint8_t* place, KVRET) {
                               std::memset(place, 0, KV_SECTOR_SIZE);
                             });
}

KVRET WriteRetrying(KVHANDLE handle, const uint8_t* buffer, uint32_t first, uint32_t count,
                    uint32_t* failed) {
  auto write = [handle](uint32_t s, uint8_t* b, uint32_t n) { return kvLogWrite(handle, s, b, n); };
  return TransferWithRetries(write, const_cast<uint8_t*>(buffer), first, count, KV_SECTOR_SIZE,
                             failed, [](uint32_t, uint8_t*, KVRET) {});
}

KVRET SettleVolume(VOLUME_BASE* volume, KVPARTITION* destination, BAD_SECT_LIST* bad,
                   bool whole, uint32_t size) {
  KVRET ret = volume->Attach(destination);
  if (ret == KV_OK && bad != nullptr) ret = volume->ReplaceBadSectors(bad);
  if (ret == KV_OK && !whole) {
    // The destination may span the old place too while a move is under way.
    const uint32_t count = destination->sectorCount;
    destination->sectorCount = size;
    ret = volume->SetHiddenSectors();
    destination->sectorCount = count;
  }
  return ret;
}

KVRET CopyVolumeData(KVPARTITION* destination, KVPARTITION* source, int32_t* state,
                     uint32_t options, uint32_t mode, MOVE_JOURNAL* journal,
                     bool* overwroteSource) {
  if (overwroteSource != nullptr) *overwroteSource = false;
  if (destination == nullptr || source == nullptr || state == nullptr ||
      destination->disk == nullptr || source->disk == nullptr)
    return ERR_BAD_ARGUMENT;
  Carrier carrier(destination, source, options, mode, journal);
  KVRET ret = carrier.Run(state);
  if (overwroteSource != nullptr) *overwroteSource = carrier.OverwroteSource();
  return ret;
}

}  // namespace kvmove
