// Power loss replayed in memory: a disk image shared by many disks, each of which keeps only
// the sectors written to it; the write log of an operation played onto such a disk up to any
// prefix; and the engine started on the result, as the machine's next start would.
//
// What it costs: a state is cheap to make (memory) and to start the engine on; the outside
// tools that judge its volume are what take the time.  So VolumeVerdicts writes a state's
// volume into one file in place (only the sectors that differ from the state before) and runs
// the tools once per distinct volume; and a test whose states take more than about half a
// minute to judge is declared a test per Slice (`TestWithParam<std::tuple<Row, Slice>>` over
// `Combine(ValuesIn(rows), ValuesIn(Slices(n)))`, its name ending in SliceName, the states
// handed out by StepStates::Only or Slice::Holds): the ctest listing makes each slice an entry
// of its own, and the slices together judge every state the test would judge whole.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/kvmove.h"
#include "engine/kvmove_journal.h"
#include "move_disk.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "platform/memory_status.h"
#include "platform/winerror.h"
#include "tests/support/image_cache.h"
#include "tests/support/test_support.h"

namespace movereplay {

using Sector = std::array<uint8_t, 512>;
using Log = std::vector<platform::WrittenSector>;

// The sectors written over an image: a slot per written sector, found through an index of
// the image's sectors (cheap to copy, unlike a tree of sectors).
class Writes {
 public:
  Writes() = default;
  Writes(Writes&&) = default;
  Writes& operator=(Writes&& other) {
    Release();
    pages_ = std::move(other.pages_);
    chunks_ = std::move(other.chunks_);
    lbas_ = std::move(other.lbas_);
    return *this;
  }
  ~Writes() { Release(); }
  void Put(uint64_t lba, const uint8_t* data) {
    int32_t& index = Index(lba);
    if (index < 0) {
      const size_t slot = lbas_.size();
      if (slot % kChunk == 0) chunks_.push_back(TakeChunk());
      index = static_cast<int32_t>(slot);
      lbas_.push_back(lba);
    }
    std::memcpy(Slot(static_cast<uint32_t>(index)), data, 512);
  }
  // The sector as written, or null.
  const uint8_t* Get(uint64_t lba) const {
    const size_t page = lba / kPage;
    if (page >= pages_.size() || pages_[page] == nullptr) return nullptr;
    const int32_t index = pages_[page][lba % kPage];
    return index >= 0 ? Slot(static_cast<uint32_t>(index)) : nullptr;
  }
  // Every written sector, in the order of its first write.
  const std::vector<uint64_t>& Lbas() const { return lbas_; }

 private:
  static constexpr size_t kChunk = 256;   // sectors of data in one piece of memory
  static constexpr size_t kPage = 4096;   // sectors of the index in one piece
  using Chunk = std::unique_ptr<uint8_t[]>;
  // Chunks go back to a pool when their writes go: thousands of starts reuse the same memory.
  static std::vector<Chunk>& Pool() {
    static std::vector<Chunk> pool;
    return pool;
  }
  static Chunk TakeChunk() {
    if (Pool().empty()) return std::make_unique_for_overwrite<uint8_t[]>(kChunk * 512);
    Chunk c = std::move(Pool().back());
    Pool().pop_back();
    return c;
  }
  void Release() {
    for (Chunk& c : chunks_)
      if (c != nullptr) Pool().push_back(std::move(c));
    chunks_.clear();
  }
  // The index entry of a sector, -1 while it is not written; pages come as they are needed.
  int32_t& Index(uint64_t lba) {
    const size_t page = lba / kPage;
    if (page >= pages_.size()) pages_.resize(page + 1);
    if (pages_[page] == nullptr) {
      pages_[page] = std::make_unique_for_overwrite<int32_t[]>(kPage);
      std::memset(pages_[page].get(), 0xFF, kPage * sizeof(int32_t));
    }
    return pages_[page][lba % kPage];
  }
  uint8_t* Slot(uint32_t slot) const {
    return chunks_[slot / kChunk].get() + size_t{slot % kChunk} * 512;
  }
  std::vector<std::unique_ptr<int32_t[]>> pages_;
  std::vector<Chunk> chunks_;
  std::vector<uint64_t> lbas_;
};

// A disk image in memory and the apparent geometry of its disk.
struct Image {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  uint32_t heads = 16, spt = 63;
  uint64_t Sectors() const { return bytes->size() / 512; }
};

// Everything a disk holds, as a shared image of its geometry.
inline Image ImageOf(platform::Disk& disk) {
  std::vector<uint8_t> bytes(disk.SectorCount() * 512);
  for (uint64_t s = 0; s < disk.SectorCount(); s += 2048) {
    uint32_t error = 0;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(2048, disk.SectorCount() - s));
    EXPECT_TRUE(disk.Read(s, n, bytes.data() + s * 512, error));
  }
  Image image;
  image.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  image.heads = disk.Geometry().heads;
  image.spt = disk.Geometry().sectorsPerTrack;
  return image;
}

// The move tests' disk (movedisk::TestDisk), whose partitions hold a pattern, read once.
inline const Image& PatternImage() {
  static const Image image = ImageOf(*movedisk::TestDisk());
  return image;
}

// Reads the shared image, with the writes of a prefix (`below`, not owned, may be null) laid
// over it; what is written to it stays its own.
class OverlayBackend : public platform::DiskBackend {
 public:
  OverlayBackend(std::shared_ptr<const std::vector<uint8_t>> base, const Writes* below, Writes own)
      : base_(std::move(base)), below_(below), writes_(std::move(own)) {}
  uint64_t SectorCount() const override { return base_->size() / 512; }
  bool Writable() const override { return true; }
  bool Read(uint64_t lba, uint32_t count, void* buffer, uint32_t& error) override {
    if (!platform::CheckTransfer(lba, count, buffer, SectorCount(), error)) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    std::memcpy(out, base_->data() + lba * 512, size_t{count} * 512);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* w = writes_.Get(lba + i);
      if (w == nullptr && below_ != nullptr) w = below_->Get(lba + i);
      if (w != nullptr) std::memcpy(out + size_t{i} * 512, w, 512);
    }
    return true;
  }
  bool Write(uint64_t lba, uint32_t count, const void* buffer, uint32_t& error) override {
    if (!platform::CheckTransfer(lba, count, buffer, SectorCount(), error)) return false;
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) writes_.Put(lba + i, in + size_t{i} * 512);
    return true;
  }
  std::string Describe() const override { return "overlay"; }
  Writes& written() { return writes_; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> base_;
  const Writes* below_;
  Writes writes_;
};

// A disk of the image with `below` (may be null) and then `own` laid over it.
inline std::unique_ptr<platform::Disk> DiskOf(const Image& image, const Writes* below,
                                              Writes own) {
  return std::make_unique<platform::Disk>(
      std::make_unique<OverlayBackend>(image.bytes, below, std::move(own)),
      platform::DiskGeometry{0, image.heads, image.spt});
}

// The writes a disk made by DiskOf keeps of its own.
inline Writes& WritesOf(platform::Disk& disk) {
  return const_cast<OverlayBackend&>(static_cast<const OverlayBackend&>(disk.Backend())).written();
}

// The little-endian number of `bytes` bytes (at most 8) at `p`.
inline uint64_t LittleEndian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// One sector of the image with writes laid over it (`below` may be null).
inline const uint8_t* SectorAt(const Image& image, const Writes* below, const Writes& own,
                               uint64_t lba) {
  const uint8_t* w = own.Get(lba);
  if (w == nullptr && below != nullptr) w = below->Get(lba);
  return w != nullptr ? w : image.bytes->data() + lba * 512;
}

// The disk after the first `n` writes of a log.
inline Writes Prefix(const Log& log, size_t n) {
  Writes writes;
  for (size_t i = 0; i < n; ++i) writes.Put(log[i].lba, log[i].data.data());
  return writes;
}

// The whole disk as bytes.
inline std::vector<uint8_t> BytesOf(const Image& image, const Writes* below, const Writes& own) {
  std::vector<uint8_t> bytes(*image.bytes);
  if (below != nullptr)
    for (uint64_t lba : below->Lbas()) std::memcpy(bytes.data() + lba * 512, below->Get(lba), 512);
  for (uint64_t lba : own.Lbas()) std::memcpy(bytes.data() + lba * 512, own.Get(lba), 512);
  return bytes;
}

// The prefixes worth looking at: every one when there are at most `samples` + 1, else an even
// sample of `samples`, and every prefix that ends just before or just after a write the
// caller calls interesting (the tables, the journal), and the whole log.
inline std::vector<size_t> Prefixes(const Log& log, size_t samples,
                                    const std::function<bool(uint64_t)>& interesting) {
  std::vector<bool> take(log.size() + 1, false);
  if (log.size() <= samples) {
    take.assign(log.size() + 1, true);
  } else {
    for (size_t i = 0; i < samples; ++i) take[i * log.size() / (samples - 1)] = true;
  }
  take[log.size()] = true;
  for (size_t i = 0; i < log.size(); ++i)
    if (interesting(log[i].lba)) take[i] = take[i + 1] = true;
  std::vector<size_t> out;
  for (size_t n = 0; n <= log.size(); ++n)
    if (take[n]) out.push_back(n);
  return out;
}

// What an engine start on a disk made of the image and a prefix's writes left behind.
struct Started {
  Writes writes;                           // the start's own writes, over the prefix's
  Log log;                                 // the same, in order (when asked for)
  std::vector<MOVE_RESUME_REPORT> reports;
};

inline Started StartOn(const Image& image, const Writes* below,
                       const std::string& switches = "/MUP", bool keepLog = false) {
  Started out;
  kvtest::DebugCapture quiet;
  {
    auto disk = DiskOf(image, below, Writes());
    disk->SetLogging(keepLog);
    movedisk::Session session(std::move(disk), switches);
    platform::Disk& d = session.Disk();
    for (int32_t i = 0; i < kvMoveResumeReportCount(); ++i)
      out.reports.push_back(*kvMoveResumeReport(i));
    session.Stop();
    out.log = d.WriteLog();
    out.writes = std::move(WritesOf(d));
  }
  return out;
}

// Whether the first `n` writes of the log leave a move journal header on the disk.
inline bool JournalAfter(const Log& log, size_t n) {
  std::map<uint64_t, bool> header;
  for (size_t i = 0; i < n; ++i)
    if (log[i].lba >= 1 && log[i].lba < 2048)
      header[log[i].lba] = std::memcmp(log[i].data.data(), MOVE_JOURNAL_MAGIC,
                                       sizeof MOVE_JOURNAL_MAGIC) == 0;
  for (const auto& [lba, is] : header)
    if (is) return true;
  return false;
}

// Whether the sectors [1, 2048) of the disk hold no move journal header.
inline bool NoJournal(const Image& image, const Writes* below, const Writes& own) {
  for (uint64_t s = 1; s < 2048 && s < image.Sectors(); ++s)
    if (std::memcmp(SectorAt(image, below, own, s), MOVE_JOURNAL_MAGIC,
                    sizeof MOVE_JOURNAL_MAGIC) == 0)
      return false;
  return true;
}

// The journal area is any sector below 2048 that is not sector 0.
inline bool InJournalGap(uint64_t lba) { return lba >= 1 && lba < 2048; }

// ---- Power loss at every prefix of a move ----------------------------------------------------

// A move to replay: the record that moves and the start asked for, the copy buffer, and
// where its data is and goes.
struct MoveCase {
  const char* name;
  uint32_t start, newStart;
  bool smallBuffer;     // 64 KiB (the least there is) instead of 4 MiB
  uint32_t old, size, now;
};

// The outside judgement of a volume: a file holding its sectors, and the start it lies at.
using VolumeJudge = std::function<void(const std::string& file, uint32_t start)>;

// The move's write log on a disk of the image.
inline Log LoggedMove(const Image& image, const MoveCase& c, const std::string& switches) {
  if (c.smallBuffer) platform::SetMemoryStatusOverride(platform::MemoryStatus{0, 0, 0, 0});
  Log log;
  {
    movedisk::Session session(DiskOf(image, nullptr, Writes()), switches);
    session.Disk().ClearLogs();
    EXPECT_EQ(kvMove(movedisk::Session::At(c.start), c.newStart, 0), KV_OK);
    log = session.Disk().WriteLog();
    session.Stop();
  }
  platform::SetMemoryStatusOverride(std::nullopt);
  return log;
}

// The sectors [first, first + count) of a disk as a file.
inline void DumpSectors(const Image& image, const Writes* below, const Writes& own, uint32_t first,
                        uint32_t count, const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr) << file;
  for (uint32_t i = 0; i < count; ++i)
    ASSERT_EQ(std::fwrite(SectorAt(image, below, own, uint64_t{first} + i), 512, 1, f), 1u);
  std::fclose(f);
}

// The phase of the move journal the latest writes of the journal's sectors hold (by sector),
// 0 for none.
inline uint8_t PhaseOf(const std::map<uint64_t, const uint8_t*>& gap) {
  uint8_t phase = 0;
  uint32_t sequence = 0;
  for (const auto& [lba, bytes] : gap) {
    if (std::memcmp(bytes, MOVE_JOURNAL_MAGIC, sizeof MOVE_JOURNAL_MAGIC) != 0) continue;
    const auto* h = reinterpret_cast<const MOVE_JOURNAL_HEADER*>(bytes);
    if (phase == 0 || GetLe32(h->sequence) > sequence) {
      phase = h->phase;
      sequence = GetLe32(h->sequence);
    }
  }
  return phase;
}

// The phase of the move journal the first `n` writes of a log leave on the disk, 0 for none.
inline uint8_t PhaseAfter(const Log& log, size_t n) {
  std::map<uint64_t, const uint8_t*> gap;
  for (size_t i = 0; i < n; ++i)
    if (InJournalGap(log[i].lba)) gap[log[i].lba] = log[i].data.data();
  return PhaseOf(gap);
}

// PhaseAfter of every prefix of a log, in one pass: element n is PhaseAfter(log, n).
inline std::vector<uint8_t> PhasesAfter(const Log& log) {
  std::vector<uint8_t> phases(log.size() + 1, 0);
  std::map<uint64_t, const uint8_t*> gap;
  uint8_t now = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (InJournalGap(log[i].lba)) {
      gap[log[i].lba] = log[i].data.data();
      now = PhaseOf(gap);
    }
    phases[i + 1] = now;
  }
  return phases;
}

// A move replayed: its write log on the image, and what every start after a power loss is
// to find.
class MoveReplay {
 public:
  MoveReplay(const Image& image, const MoveCase& c, std::vector<movedisk::Region> others,
             std::string switches)
      : image_(image), c_(c), others_(std::move(others)), switches_(std::move(switches)) {
    log_ = LoggedMove(image_, c_, switches_);
    auto disk = DiskOf(image_, nullptr, Writes());
    for (const movedisk::Listed& e : movedisk::ReadTables(*disk, 0).entries)
      if (e.start == c_.old && e.count == c_.size) realType_ = e.type;
    complete_ = Prefix(log_, log_.size());
    // What the whole move carried into the new place as it was (the file system's own step
    // there rewrites a few sectors, boot sector and bad-sector records, with what it likes:
    // the outside judge looks at those), and when it first overwrote the old place.
    point_ = log_.size();
    for (size_t i = 0; i < log_.size(); ++i) {
      const uint64_t lba = log_[i].lba;
      if (lba < c_.now || lba >= uint64_t{c_.now} + c_.size) continue;
      const uint32_t at = static_cast<uint32_t>(lba - c_.now);
      if (std::memcmp(SectorAt(image_, nullptr, complete_, lba),
                      image_.bytes->data() + (uint64_t{c_.old} + at) * 512, 512) == 0)
        written_.push_back(at);
      if (point_ == log_.size() && lba >= c_.old && lba < uint64_t{c_.old} + c_.size &&
          std::memcmp(log_[i].data.data(), image_.bytes->data() + lba * 512, 512) != 0)
        point_ = i;
    }
    std::sort(written_.begin(), written_.end());
    written_.erase(std::unique(written_.begin(), written_.end()), written_.end());
  }
  const Log& log() const { return log_; }
  size_t point() const { return point_; }

  // The move itself: its entry known, its old place overwritten at some write.
  ::testing::AssertionResult Usable() const {
    if (log_.empty()) return ::testing::AssertionFailure() << "the move wrote nothing";
    if (realType_ == 0) return ::testing::AssertionFailure() << "the partition is not in the tables";
    if (point_ == log_.size())
      return ::testing::AssertionFailure() << "the move never overwrote its old place";
    return ::testing::AssertionSuccess();
  }

  // What a start on the disk `below` left (its writes in `s`): the partition at its old or
  // new place (`moved`), whole (at the new place: every sector the whole move carried there
  // as it was), nothing else changed, no journal, and `reports` reports (finished or
  // undone).  `mayBeOld`: the old place had not been overwritten.
  void Judge(const Writes& below, Started& s, bool mayBeOld, size_t reports,
             std::optional<bool>* moved) {
    auto disk = DiskOf(image_, &below, std::move(s.writes));
    const Writes& writes = WritesOf(*disk);
    const movedisk::Tables t = movedisk::ReadTables(*disk, 0);
    ASSERT_TRUE(t.readable);
    for (const movedisk::Listed& e : t.entries) {
      ASSERT_NE(e.type, movedisk::kMarkerType) << "a marked entry at " << e.start;
      if (e.start == c_.old && e.count == c_.size) *moved = false;
      else if (e.start == c_.now && e.count == c_.size) *moved = true;
      if (e.start == c_.old || e.start == c_.now) {
        ASSERT_EQ(e.type, realType_);
      }
    }
    ASSERT_TRUE(moved->has_value()) << "the moving partition is not in the tables";
    if (**moved) {
      for (uint32_t at : written_)
        ASSERT_EQ(std::memcmp(SectorAt(image_, &below, writes, uint64_t{c_.now} + at),
                              SectorAt(image_, nullptr, complete_, uint64_t{c_.now} + at), 512),
                  0)
            << "sector " << at << " of the new place is not what the move carries there";
    } else {
      ASSERT_TRUE(mayBeOld) << "undone after its old place was overwritten";
      for (uint32_t at = 0; at < c_.size; ++at)
        ASSERT_EQ(std::memcmp(SectorAt(image_, &below, writes, uint64_t{c_.old} + at),
                              image_.bytes->data() + (uint64_t{c_.old} + at) * 512, 512),
                  0)
            << "sector " << at << " of the old place changed";
    }
    for (const movedisk::Region& r : others_)
      for (uint32_t at = 0; at < r.count; ++at)
        ASSERT_EQ(std::memcmp(SectorAt(image_, &below, writes, uint64_t{r.start} + at),
                              image_.bytes->data() + (uint64_t{r.start} + at) * 512, 512),
                  0)
            << "sector " << r.start + at << " of another partition changed";
    ASSERT_TRUE(NoJournal(image_, &below, writes));
    ASSERT_EQ(s.reports.size(), reports);
    for (const MOVE_RESUME_REPORT& r : s.reports)
      ASSERT_EQ(r.result, **moved ? KV_OK : MOVE_RESUME_UNDONE) << r.text;
    s.writes = std::move(WritesOf(*disk));
  }

  // Plays the log onto the image up to every sampled prefix and starts the engine on each
  // result, as the next start after a power loss there; the start must leave what Judge
  // asks, with one report exactly when a journal was there.  The whole move's result, and an
  // even sample of `judged` resumed ones, go to `judge` too (`scratch` is a file to use).
  void CheckEveryPrefix(const VolumeJudge& judge, size_t judged, const std::string& scratch) {
    ASSERT_TRUE(Usable());
    if (judge) {
      SCOPED_TRACE("the whole move");
      DumpSectors(image_, nullptr, complete_, c_.now, c_.size, scratch);
      judge(scratch, c_.now);
    }
    // The table sectors (the MBR, the EPBRs at cylinder starts) and the journal's.
    const uint32_t cylinder = image_.heads * image_.spt;
    const std::vector<size_t> prefixes = Prefixes(log_, 200, [cylinder](uint64_t lba) {
      return lba % cylinder == 0 || InJournalGap(lba);
    });
    ASSERT_GE(prefixes.size(), std::min<size_t>(200, log_.size() + 1));
    const size_t judgeEvery = judged == 0 ? 0 : std::max<size_t>(1, prefixes.size() / judged);
    uint32_t atOld = 0, atNew = 0;
    Writes running;   // the disk after `applied` writes
    size_t applied = 0;
    for (size_t k = 0; k < prefixes.size(); ++k) {
      const size_t n = prefixes[k];
      SCOPED_TRACE("power lost after " + std::to_string(n) + " of " +
                   std::to_string(log_.size()) + " sectors");
      for (; applied < n; ++applied) running.Put(log_[applied].lba, log_[applied].data.data());
      Started s = StartOn(image_, &running, switches_);
      std::optional<bool> moved;
      Judge(running, s, n <= point_, JournalAfter(log_, n) ? 1 : 0, &moved);
      if (HasFatalFailure()) return;
      if (judge && judgeEvery != 0 && k % judgeEvery == judgeEvery / 2) {
        const uint32_t place = *moved ? c_.now : c_.old;
        DumpSectors(image_, &running, s.writes, place, c_.size, scratch);
        judge(scratch, place);
      }
      (*moved ? atNew : atOld) += 1;
    }
    EXPECT_GT(atOld, 0u);
    EXPECT_GT(atNew, 0u);
    ::testing::Test::RecordProperty(std::string(c_.name) + " writes",
                                    static_cast<int>(log_.size()));
  }

  // A power loss in the middle of the start that finishes (or undoes) the move: for the
  // prefix `n` of the move, the first start's own writes are played up to every sampled
  // prefix, and a second start must leave what the first would have.
  void CheckPowerLossDuringTheStart(size_t n, size_t samples) {
    SCOPED_TRACE("power lost after " + std::to_string(n) + " of " + std::to_string(log_.size()) +
                 " sectors of the move");
    Writes before = Prefix(log_, n);
    Started first = StartOn(image_, &before, switches_, true);
    const Log resume = first.log;
    ASSERT_FALSE(resume.empty()) << "the start wrote nothing";
    std::optional<bool> expected;
    Judge(before, first, n <= point_, 1, &expected);
    if (HasFatalFailure()) return;
    const std::vector<size_t> prefixes =
        Prefixes(resume, samples, [](uint64_t lba) { return lba == 0 || InJournalGap(lba); });
    size_t applied = 0;
    for (size_t m : prefixes) {
      SCOPED_TRACE("and after " + std::to_string(m) + " of the " + std::to_string(resume.size()) +
                   " sectors of the start that finishes it");
      for (; applied < m; ++applied) before.Put(resume[applied].lba, resume[applied].data.data());
      const bool journal = !NoJournal(image_, &before, Writes());
      Started s = StartOn(image_, &before, switches_);
      std::optional<bool> moved;
      Judge(before, s, !*expected, journal ? 1 : 0, &moved);
      if (HasFatalFailure()) return;
      ASSERT_EQ(*moved, *expected);
    }
  }

 private:
  static bool HasFatalFailure() { return ::testing::Test::HasFatalFailure(); }

  const Image& image_;
  MoveCase c_;
  std::vector<movedisk::Region> others_;
  std::string switches_;
  Log log_;
  uint8_t realType_ = 0;
  Writes complete_;
  std::vector<uint32_t> written_;
  size_t point_ = 0;
};

// ---- Power loss in an operation that rewrites a volume in place ------------------------------

// What the engine's start left of a disk state: the disk (the state, the start's writes over
// it) and the table entry that starts at `start`, if any.
struct AfterStart {
  std::unique_ptr<platform::Disk> disk;
  std::optional<movedisk::Listed> entry;
  bool readable = false;   // the tables read
  Writes& own() const { return WritesOf(*disk); }
};

inline AfterStart StartAndRead(const Image& image, const Writes& state, uint32_t start,
                               const std::string& switches = "") {
  AfterStart out;
  Started s = StartOn(image, &state, switches);
  out.disk = DiskOf(image, &state, std::move(s.writes));
  const movedisk::Tables t = movedisk::ReadTables(*out.disk, 0);
  out.readable = t.readable;
  for (const movedisk::Listed& e : t.entries)
    if (e.start == start) out.entry = e;
  return out;
}

// An operation on the partition that starts at `start` of a disk of the image, with its write
// and barrier logs and what it left written.
struct Logged {
  Log writes;
  std::vector<uint64_t> flushes;
  KVRET result = KV_OK;
  Writes written;
};

inline Logged LoggedOperation(const Image& image, uint32_t start,
                              const std::function<KVRET(KVPARTITION*)>& operation) {
  Logged out;
  kvtest::DebugCapture quiet;
  movedisk::Session session(DiskOf(image, nullptr, Writes()), "");
  KVPARTITION* p = movedisk::Session::At(start);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return out;
  session.Disk().ClearLogs();
  out.result = operation(p);
  out.writes = session.Disk().WriteLog();
  out.flushes = session.Disk().FlushLog();
  session.Stop();
  out.written = std::move(WritesOf(session.Disk()));
  return out;
}

// The volume of a disk state as a file of `count` sectors: a copy of the volume as it was made
// (`base`, sparse), with the sectors from `first` on of `below` (may be null) and then `own`
// written over it.
inline void DumpVolume(const std::string& base, const Writes* below, const Writes& own,
                       uint32_t first, uint32_t count, const std::string& file) {
  ASSERT_TRUE(kvtest::CopySparse(base, file)) << base;
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(uint64_t{count} * 512)), 0);
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << file;
  auto put = [&](const Writes& w) {
    for (uint64_t lba : w.Lbas())
      if (lba >= first && lba < uint64_t{first} + count)
        ASSERT_EQ(::pwrite(fd, w.Get(lba), 512, static_cast<off_t>((lba - first) * 512)), 512);
  };
  if (below != nullptr) put(*below);
  put(own);
  ::close(fd);
}

// The volume of disk states as a file for the outside tools, and what they say of it.  The
// file is written from the image in memory: whole the first time (runs of zeros left holes),
// then only where the state differs from the one written before.  The tools run once per
// distinct volume: a state whose volume is the same to the byte as one judged before (many
// come back to the old volume or to the new one after the start) gets that one's verdict,
// which the tools, reading the same bytes, would give again; so does one that differs only in
// sectors the tools do not read (`Unread`: space the volume's own structures mark unused).
class VolumeVerdicts {
 public:
  using Verdict = std::function<std::string(const std::string& file)>;
  // Of a disk state: which sectors the tools never read (the volume's own structures, which
  // two states that agree elsewhere share, mark them unused), or null for none.
  using Unread = std::function<std::function<bool(uint64_t lba)>(const Writes* below,
                                                                 const Writes& own)>;
  // The volume starts at sector `first` of the image's disk; `file` is the file to use.
  VolumeVerdicts(const Image& image, uint32_t first, std::string file, Verdict verdict,
                 Unread unread = nullptr)
      : image_(image), first_(first), file_(std::move(file)), verdict_(std::move(verdict)),
        unread_(std::move(unread)) {}
  VolumeVerdicts(const VolumeVerdicts&) = delete;
  VolumeVerdicts& operator=(const VolumeVerdicts&) = delete;
  ~VolumeVerdicts() {
    if (fd_ >= 0) ::close(fd_);
  }

  // What the tools say of the volume of `count` sectors of the disk state (`below` may be null).
  const std::string& Of(const Writes* below, const Writes& own, uint32_t count) {
    ++asked_;
    std::vector<uint64_t> changed = Changed(below, own, count);
    std::string key(reinterpret_cast<const char*>(&count), sizeof count);
    // Sectors the tools do not read leave the key: states that differ only there (an
    // operation's copies into space the volume does not use) get one verdict.
    const std::function<bool(uint64_t)> unread =
        unread_ ? unread_(below, own) : std::function<bool(uint64_t)>();
    for (uint64_t lba : changed) {
      if (unread && unread(lba)) continue;
      const uint64_t hash = std::hash<std::string_view>{}(std::string_view(
          reinterpret_cast<const char*>(SectorAt(image_, below, own, lba)), 512));
      key.append(reinterpret_cast<const char*>(&lba), sizeof lba);
      key.append(reinterpret_cast<const char*>(&hash), sizeof hash);
    }
    auto it = known_.find(key);
    if (it != known_.end()) return it->second;
    Put(below, own, count, changed);
    struct stat before = {};
    ::fstat(fd_, &before);
    std::string verdict = verdict_(file_);
    // A tool that wrote to the file (none should) leaves it to be written whole next time.
    struct stat after = {};
    if (::fstat(fd_, &after) != 0 || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || after.st_size != before.st_size)
      Reset();
    return known_.emplace(std::move(key), std::move(verdict)).first->second;
  }
  // The file, holding the volume of `count` sectors of the disk state (for a failure's report).
  const std::string& File(const Writes* below, const Writes& own, uint32_t count) {
    Put(below, own, count, Changed(below, own, count));
    return file_;
  }
  size_t asked() const { return asked_; }          // verdicts asked for
  size_t judged() const { return known_.size(); }  // of them, volumes the tools read

 private:
  // The image's sector, zeros past its end (where an entry may claim a volume goes on).
  const uint8_t* ImageSector(uint64_t lba) const {
    static const Sector zero{};
    return lba < image_.Sectors() ? image_.bytes->data() + lba * 512 : zero.data();
  }
  // The sectors of the volume in which the state differs from the image, in order.
  std::vector<uint64_t> Changed(const Writes* below, const Writes& own, uint32_t count) const {
    std::vector<uint64_t> lbas;
    auto from = [&](const Writes& w) {
      for (uint64_t lba : w.Lbas())
        if (lba >= first_ && lba < uint64_t{first_} + count &&
            std::memcmp(SectorAt(image_, below, own, lba), ImageSector(lba), 512) != 0)
          lbas.push_back(lba);
    };
    if (below != nullptr) from(*below);
    from(own);
    std::sort(lbas.begin(), lbas.end());
    lbas.erase(std::unique(lbas.begin(), lbas.end()), lbas.end());
    return lbas;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    length_ = 0;
    dirty_.clear();
  }
  // Writes the state into the file: the sectors the last state changed back as the image has
  // them, the length, then this state's changed sectors.
  void Put(const Writes* below, const Writes& own, uint32_t count,
           const std::vector<uint64_t>& changed) {
    if (fd_ < 0) fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd_, 0) << file_;
    auto put = [&](uint64_t lba, const uint8_t* data) {
      ASSERT_EQ(::pwrite(fd_, data, 512, static_cast<off_t>((lba - first_) * 512)), 512) << file_;
    };
    for (uint64_t lba : dirty_)
      if (lba < uint64_t{first_} + std::min(length_, count)) put(lba, ImageSector(lba));
    if (count != length_) ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(uint64_t{count} * 512)), 0);
    // Sectors the file grew by: the image's, runs of zeros left as holes.
    constexpr uint32_t kRun = 2048;
    const uint64_t inImage = image_.Sectors() > first_ ? image_.Sectors() - first_ : 0;
    for (uint64_t at = length_; at < std::min<uint64_t>(count, inImage); at += kRun) {
      const uint64_t n = std::min<uint64_t>({kRun, count - at, inImage - at});
      const uint8_t* data = ImageSector(first_ + at);
      static const std::vector<uint8_t> zeros(kRun * 512);
      if (std::memcmp(data, zeros.data(), n * 512) == 0) continue;
      ASSERT_EQ(::pwrite(fd_, data, n * 512, static_cast<off_t>(at * 512)),
                static_cast<ssize_t>(n * 512));
    }
    length_ = count;
    for (uint64_t lba : changed) put(lba, SectorAt(image_, below, own, lba));
    dirty_ = changed;
  }

  const Image& image_;
  const uint32_t first_;
  const std::string file_;
  const Verdict verdict_;
  const Unread unread_;
  int fd_ = -1;
  uint32_t length_ = 0;            // sectors in the file
  std::vector<uint64_t> dirty_;    // sectors of the file that differ from the image
  std::unordered_map<std::string, std::string> known_;   // verdicts by the volume's changes
  size_t asked_ = 0;
};

// The files under `folder` (an outside tool copied them out of a volume), but those named
// `skip`: a "<digest> <bytes> <path>" line each, sorted.  Read here rather than by a tool per
// file: the verdicts run once per volume judged.
inline std::string FileDigests(const std::string& folder, const std::string& skip = "") {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() == skip) continue;
    // One buffer for every file of every call: its room, once grown, is reused.
    static std::string bytes;
    bytes.clear();
    const int fd = ::open(it->path().c_str(), O_RDONLY);
    if (fd >= 0) {
      struct stat st = {};
      if (::fstat(fd, &st) == 0) bytes.reserve(static_cast<size_t>(st.st_size));
      char chunk[1 << 16];
      for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, static_cast<size_t>(got));
      ::close(fd);
    }
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx",
                  static_cast<unsigned long long>(std::hash<std::string>{}(bytes)));
    lines.push_back(std::string(digest) + " " + std::to_string(bytes.size()) + " " +
                    std::filesystem::relative(it->path(), folder).string());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// ---- Slices: a test's states shared out among ctest entries ---------------------------------
//
// A test that judges more states than one ctest entry should carry (about half a minute on an
// idle two-core machine) is declared once per slice: its parameter carries a Slice, its name ends
// in SliceName (`<row>_slice_<i>_of_<n>`), and the ctest listing gives each such test an entry
// of its own (tests/gtest_suites_list.cmake).  The states of each kind are numbered as they
// are made, and slice i of n judges those whose number is i modulo n: the slices of a test
// together judge exactly the states it judges unsliced, each every n-th, so dear and cheap
// states spread evenly.  Every slice makes every state (cheap, in memory); only the judging is
// shared out.  Run without a filter, the program runs every slice.
struct Slice {
  uint32_t index = 0, count = 1;
  bool Holds(size_t state) const { return state % count == index; }
};

// Every slice of `count`, for ::testing::ValuesIn.
inline std::vector<Slice> Slices(uint32_t count) {
  std::vector<Slice> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back({i, count});
  return out;
}

// "slice_<i>_of_<n>" (counted from 1), the end of a sliced test's name.
inline std::string SliceName(const Slice& slice) {
  return "slice_" + std::to_string(slice.index + 1) + "_of_" + std::to_string(slice.count);
}

// What the judged states came to, and the count of each; `total` counts the states of every
// slice, `judged` this slice's.
enum class Outcome { kOld, kNew, kUnwhole };
struct Tally {
  size_t total = 0, judged = 0, olds = 0, news = 0, unwhole = 0;
  // Of every prefix: the state with no write and the one with every write, when judged here.
  std::optional<Outcome> none, all;
  void Add(Outcome o) {
    ++judged;
    (o == Outcome::kOld ? olds : o == Outcome::kNew ? news : unwhole) += 1;
  }
};

// The disk states a power loss may leave of an operation's write log, each handed to a judge
// with what it is: every sampled prefix (and every one at a write below `firstVolumeSector`:
// the tables and the journal); a stretch of writes between two barriers reached the disk in a
// random subset of it; the start after a power loss, cut short in turn in each phase of the
// journal.
using StateJudge = std::function<Outcome(const Writes& state, const std::string& what)>;

class StepStates {
 public:
  StepStates(const Image& image, const Log& log, const std::vector<uint64_t>& flushes,
             uint32_t firstVolumeSector, std::string switches = "")
      : image_(image),
        log_(log),
        flushes_(flushes),
        first_(firstVolumeSector),
        switches_(std::move(switches)) {}

  // Only the states of `slice` go to the judge; the tallies still count every state.
  StepStates& Only(Slice slice) {
    slice_ = slice;
    return *this;
  }

  Tally EveryPrefix(size_t samples, const StateJudge& judge) const {
    Tally tally;
    const std::vector<size_t> prefixes =
        Prefixes(log_, samples, [this](uint64_t lba) { return lba < first_; });
    Writes running;
    size_t applied = 0;
    for (size_t n : prefixes) {
      if (!slice_.Holds(tally.total++)) continue;
      for (; applied < n; ++applied) running.Put(log_[applied].lba, log_[applied].data.data());
      const Outcome o = judge(running, "power lost after " + std::to_string(n) + " of " +
                                           std::to_string(log_.size()) + " sectors");
      tally.Add(o);
      if (n == 0) tally.none = o;
      if (n == log_.size()) tally.all = o;
    }
    return tally;
  }

  // Every prefix of [first, end) writes.
  Tally EveryPrefixIn(size_t first, size_t end, const StateJudge& judge) const {
    Tally tally;
    Writes running = Prefix(log_, first);
    for (size_t n = first; n < end && n <= log_.size(); ++n) {
      if (n > first) running.Put(log_[n - 1].lba, log_[n - 1].data.data());
      tally.Add(judge(running, "power lost after " + std::to_string(n) + " of " +
                                   std::to_string(log_.size()) + " sectors"));
    }
    return tally;
  }

  // The start that makes good an operation cut short in either phase (the old volume's
  // relocation given back, the new layout's writes made again), itself cut short.
  Tally DuringTheStart(size_t samples, const StateJudge& judge) const {
    Tally tally;
    const std::vector<uint8_t> phases = PhasesAfter(log_);
    for (uint8_t phase : {MOVE_PHASE_PREPARED, MOVE_PHASE_REDO}) {
      std::vector<size_t> in;
      for (size_t n = 0; n <= log_.size(); ++n)
        if (phases[n] == phase) in.push_back(n);
      EXPECT_FALSE(in.empty()) << "no prefix in phase " << int{phase};
      if (in.empty()) continue;
      const size_t n = in[in.size() / 2];
      Writes state = Prefix(log_, n);
      const Log resume = StartOn(image_, &state, switches_, true).log;
      EXPECT_FALSE(resume.empty()) << "the start after " << n << " writes wrote nothing";
      const std::vector<size_t> prefixes =
          Prefixes(resume, samples, [this](uint64_t lba) { return lba < first_; });
      size_t applied = 0;
      for (size_t m : prefixes) {
        if (!slice_.Holds(tally.total++)) continue;
        for (; applied < m; ++applied) state.Put(resume[applied].lba, resume[applied].data.data());
        tally.Add(judge(state, "power lost after " + std::to_string(n) + " of " +
                                   std::to_string(log_.size()) + " sectors, and after " +
                                   std::to_string(m) + " of the " + std::to_string(resume.size()) +
                                   " of the start after"));
      }
    }
    return tally;
  }

  // `count` states in which a stretch of writes between two barriers reached the disk in part:
  // every write before the stretch, and a random subset of its own.  Stretches evenly over the
  // operation, and the last ones (the commit's) a few times each.
  Tally Reordered(size_t count, const StateJudge& judge) const {
    Tally tally;
    const std::vector<std::pair<size_t, size_t>> stretches = Stretches();
    if (stretches.empty()) return tally;
    std::mt19937 random(7);
    const size_t tail = std::min<size_t>(stretches.size(), 4);
    const size_t even = count - std::min(count / 4, tail * 8);
    for (size_t k = 0; k < count; ++k) {
      const size_t at =
          k < even ? k * stretches.size() / even : stretches.size() - 1 - (k - even) % tail;
      const auto [first, end] = stretches[at];
      std::vector<size_t> kept;   // drawn for every state, so that each slice draws the same
      for (size_t i = first; i < end; ++i)
        if (random() % 2 == 0) kept.push_back(i);
      if (!slice_.Holds(tally.total++)) continue;
      Writes state = Prefix(log_, first);
      for (size_t i : kept) state.Put(log_[i].lba, log_[i].data.data());
      tally.Add(judge(state, "writes " + std::to_string(first) + "-" + std::to_string(end) +
                                 " of " + std::to_string(log_.size()) + ", " +
                                 std::to_string(kept.size()) + " of them kept"));
    }
    return tally;
  }

  // The stretches of the log that hold more than one write: [first, end) between two barriers
  // (the log's end closes the last).
  std::vector<std::pair<size_t, size_t>> Stretches() const {
    std::vector<std::pair<size_t, size_t>> stretches;
    size_t from = 0;
    std::vector<uint64_t> barriers = flushes_;
    barriers.push_back(log_.size());
    for (uint64_t b : barriers) {
      if (b > from + 1) stretches.emplace_back(from, static_cast<size_t>(b));
      from = std::max<size_t>(from, b);
    }
    return stretches;
  }

  // The states a disk that reorders the writes between two barriers may leave, stretch by
  // stretch: every write before the stretch on the disk, and each sector the stretch writes
  // holding what it held before the stretch or any one of the versions the stretch gave it.
  // A stretch with at most `perStretch` such states (besides the one before it) gets every one;
  // a larger one `perStretch` of them, taken in turn from: one sector at its last version and
  // every other as it was; every sector at its last version but one as it was; each earlier
  // version of a sector written more than once, the others at their last version, then as
  // they were; each sector as it was or at its last version at random; any version at random.
  // Only the stretches whose index in Stretches() leaves `slice` over `slices` (a share of
  // the operation per test).
  Tally EveryOrder(size_t perStretch, const StateJudge& judge, size_t slice = 0,
                   size_t slices = 1) const {
    Tally tally;
    const std::vector<std::pair<size_t, size_t>> stretches = Stretches();
    Writes state;   // every write before the stretch
    size_t applied = 0;
    for (size_t at = slice; at < stretches.size(); at += std::max<size_t>(slices, 1)) {
      const auto [first, end] = stretches[at];
      for (; applied < first; ++applied) state.Put(log_[applied].lba, log_[applied].data.data());
      StretchStates stretch(log_, first, end);
      std::vector<Sector> before(stretch.lbas.size());
      for (size_t i = 0; i < stretch.lbas.size(); ++i)
        std::memcpy(before[i].data(), SectorAt(image_, nullptr, state, stretch.lbas[i]), 512);
      for (const std::vector<uint32_t>& choice : stretch.Choose(perStretch)) {
        for (size_t i = 0; i < choice.size(); ++i)
          if (choice[i] != 0) state.Put(stretch.lbas[i], log_[stretch.versions[i][choice[i] - 1]].data.data());
        tally.Add(judge(state, stretch.Describe(choice, log_.size())));
        for (size_t i = 0; i < choice.size(); ++i)
          if (choice[i] != 0) state.Put(stretch.lbas[i], before[i].data());
      }
    }
    return tally;
  }

 private:
  // The sectors one stretch writes and the states it may leave of them: for each sector
  // (in the order of its first write) 0 for what it held before, or the number of one of its
  // versions (1 the first).
  struct StretchStates {
    size_t first, end;
    std::vector<uint64_t> lbas;
    std::vector<std::vector<size_t>> versions;   // the log's index of each version

    StretchStates(const Log& log, size_t from, size_t to) : first(from), end(to) {
      std::map<uint64_t, size_t> slot;
      for (size_t i = from; i < to; ++i) {
        const auto [it, added] = slot.emplace(log[i].lba, lbas.size());
        if (added) {
          lbas.push_back(log[i].lba);
          versions.emplace_back();
        }
        versions[it->second].push_back(i);
      }
    }
    uint32_t Last(size_t i) const { return static_cast<uint32_t>(versions[i].size()); }

    std::vector<std::vector<uint32_t>> Choose(size_t count) const {
      const size_t k = lbas.size();
      std::vector<std::vector<uint32_t>> out;
      // Every state, when there are few: the choices counted through in mixed radix.
      uint64_t product = 1;
      for (size_t i = 0; i < k && product <= count + 1; ++i) product *= Last(i) + 1;
      if (product <= count + 1) {
        std::vector<uint32_t> c(k, 0);
        for (;;) {
          size_t i = 0;
          while (i < k && c[i] == Last(i)) c[i++] = 0;
          if (i == k) break;
          ++c[i];
          out.push_back(c);
        }
        return out;
      }
      std::mt19937 random(static_cast<uint32_t>(first * 7919 + end));
      // The sectors in an order that spreads the first few over the stretch.
      std::vector<size_t> spread(k);
      for (size_t i = 0; i < k; ++i) spread[i] = i;
      std::shuffle(spread.begin(), spread.end(), random);
      std::vector<std::pair<size_t, uint32_t>> earlier;   // (sector, version) not its last
      for (size_t i : spread)
        for (uint32_t v = 1; v < Last(i); ++v) earlier.emplace_back(i, v);
      const std::vector<uint32_t> none(k, 0);
      std::vector<uint32_t> last(k);
      for (size_t i = 0; i < k; ++i) last[i] = Last(i);
      size_t alone = 0, allBut = 0, earlierNew = 0, earlierOld = 0;
      std::set<std::vector<uint32_t>> seen;
      auto take = [&](std::vector<uint32_t> c) {
        if (out.size() < count && c != none && seen.insert(c).second) out.push_back(std::move(c));
      };
      for (size_t round = 0; out.size() < count && round < 4 * count + 16; ++round) {
        if (alone < k) {
          std::vector<uint32_t> c = none;
          c[spread[alone]] = last[spread[alone]];
          ++alone;
          take(std::move(c));
        }
        if (allBut < k) {
          std::vector<uint32_t> c = last;
          c[spread[allBut++]] = 0;
          take(std::move(c));
        }
        if (earlierNew < earlier.size()) {
          std::vector<uint32_t> c = last;
          c[earlier[earlierNew].first] = earlier[earlierNew].second;
          ++earlierNew;
          take(std::move(c));
        }
        if (earlierOld < earlier.size()) {
          std::vector<uint32_t> c = none;
          c[earlier[earlierOld].first] = earlier[earlierOld].second;
          ++earlierOld;
          take(std::move(c));
        }
        std::vector<uint32_t> oldOrLast(k), any(k);
        for (size_t i = 0; i < k; ++i) {
          oldOrLast[i] = random() % 2 == 0 ? 0 : last[i];
          any[i] = static_cast<uint32_t>(random() % (last[i] + 1));
        }
        take(std::move(oldOrLast));
        take(std::move(any));
      }
      return out;
    }

    // What a state holds, for the failure messages: the sectors as they were before the
    // stretch, and those at a version before their last.
    std::string Describe(const std::vector<uint32_t>& c, size_t writes) const {
      std::string olds, earlier;
      size_t oldCount = 0, earlierCount = 0;
      for (size_t i = 0; i < c.size(); ++i) {
        if (c[i] == 0 && ++oldCount <= 24) olds += " " + std::to_string(lbas[i]);
        if (c[i] != 0 && c[i] < Last(i) && ++earlierCount <= 24)
          earlier += " " + std::to_string(lbas[i]) + " (" + std::to_string(c[i]) + " of " +
                     std::to_string(Last(i)) + ")";
      }
      auto more = [](size_t n) { return n > 24 ? " and " + std::to_string(n - 24) + " more" : ""; };
      return "the writes " + std::to_string(first) + "-" + std::to_string(end) + " of " +
             std::to_string(writes) + " between two barriers (" + std::to_string(lbas.size()) +
             " sectors) reached the disk in part: " + std::to_string(oldCount) +
             " sectors as they were before them" + (oldCount != 0 ? ":" + olds : "") +
             more(oldCount) + "; " + std::to_string(earlierCount) +
             " at an earlier version" + (earlierCount != 0 ? ":" + earlier : "") +
             more(earlierCount) + "; the others at their last";
    }
  };
  const Image& image_;
  const Log& log_;
  const std::vector<uint64_t>& flushes_;
  uint32_t first_;
  std::string switches_;
  Slice slice_;
};

// Prints what a share of the states of EveryOrder came to (`what` names the operation) and
// records it as the test's properties.
inline void ReportShare(const std::string& what, const Logged& logged, const StepStates& states,
                        size_t share, size_t shares, const Tally& t) {
  // The sectors a stretch writes more than once (each counted once a stretch).
  size_t rewritten = 0;
  for (const auto& [first, end] : states.Stretches()) {
    std::map<uint64_t, size_t> times;
    for (size_t i = first; i < end; ++i)
      if (++times[logged.writes[i].lba] == 2) ++rewritten;
  }
  std::printf("%-40s writes %zu barriers %zu, stretches %zu (share %zu of %zu), sectors written "
              "again within one %zu | states %zu: old %zu new %zu unwhole %zu\n",
              what.c_str(), logged.writes.size(), logged.flushes.size(), states.Stretches().size(),
              share + 1, shares, rewritten, t.judged, t.olds, t.news, t.unwhole);
  EXPECT_GT(t.judged, 0u);
  ::testing::Test::RecordProperty("states", static_cast<int>(t.judged));
  ::testing::Test::RecordProperty("unwhole", static_cast<int>(t.unwhole));
}

// Tests of one check shared out: `shares` tests `test`, each in a suite of its own named
// `suite` and its number from 1 (ctest runs each suite in a process of its own), the k-th
// calling `run(k)` (k from 0).  Called before the tests run (a namespace-scope initializer).
inline bool RegisterShares(const std::string& suite, const std::string& test, size_t shares,
                           const std::function<void(size_t)>& run, const char* file, int line) {
  class Share : public ::testing::Test {
   public:
    Share(std::function<void(size_t)> run, size_t share) : run_(std::move(run)), share_(share) {}
    void TestBody() override { run_(share_); }

   private:
    std::function<void(size_t)> run_;
    size_t share_;
  };
  for (size_t k = 0; k < shares; ++k)
    ::testing::RegisterTest((suite + "_" + std::to_string(k + 1)).c_str(), test.c_str(), nullptr,
                            nullptr, file, line,
                            [run, k]() -> ::testing::Test* { return new Share(run, k); });
  return true;
}

// An operation on the partition at `start`, logged once, and the states a power loss may leave
// of it; a subclass judges each after the engine's start (its partition's entry found).
class StepReplay {
 public:
  virtual ~StepReplay() = default;
  const Logged& logged() const { return logged_; }
  // The states a power loss may leave of it, those of `slice` to be judged.
  StepStates States(Slice slice = {}) const {
    StepStates states(image_, logged_.writes, logged_.flushes, start_);
    states.Only(slice);
    return states;
  }
  StateJudge Judging() {
    return [this](const Writes& state, const std::string& what) {
      SCOPED_TRACE(what);
      AfterStart after = StartAndRead(image_, state, start_);
      if (!after.entry) {
        ADD_FAILURE() << (after.readable ? "the partition is gone" : "the tables do not read");
        return Outcome::kUnwhole;
      }
      return JudgeStarted(state, after);
    };
  }

 protected:
  StepReplay(const Image& image, uint32_t start,
             const std::function<KVRET(KVPARTITION*)>& operation)
      : image_(image), start_(start), logged_(LoggedOperation(image, start, operation)) {}
  virtual Outcome JudgeStarted(const Writes& state, AfterStart& after) = 0;
  const Image& image_;
  const uint32_t start_;
  const Logged logged_;
};

// A disk left by a power loss in the middle of a replayed move, past its point of no return.
inline Writes PowerLostPastThePoint(const MoveReplay& replay) {
  const Log& log = replay.log();
  const std::vector<uint8_t> phases = PhasesAfter(log);
  size_t n = (replay.point() + log.size()) / 2;
  while (n > 0 && phases[n] != MOVE_PHASE_CARRYING) --n;
  EXPECT_EQ(phases[n], MOVE_PHASE_CARRYING);
  return Prefix(log, n);
}

}  // namespace movereplay
