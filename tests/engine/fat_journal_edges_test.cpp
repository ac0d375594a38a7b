// The edges of a FAT resize's journal, on disks in memory made from volumes that mkfs.fat made
// and mtools filled: the power lost while the journal is cleared, and a second resize after
// the start that follows; and a sector that does not take the writes of the new layout, or a
// scratch copy of them that does not read, in the resize itself or at the next start.  Each
// outcome is judged by fsck.fat -n and every file's hash: the old volume or the new one whole,
// under a real type, with no journal left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "engine/kvmove_journal.h"
#include "move_replay.h"
#include "outside_layouts.h"
#include "platform/winerror.h"
#include "table_image.h"
#include "tests/support/test_support.h"
#include "ui/model/engine_errors.h"

// This file's names stay its own when test files are compiled together.
namespace fat_journal_edges_test {

namespace {

using kvtest::Quote;
using movedisk::C;
using movereplay::Image;
using movereplay::Log;
using movereplay::Writes;
using outside::MustRun;
using outside::N;

// The volume is the second primary partition, from cylinder 1; the first is drive C:.
constexpr uint32_t kStart = C;

// A volume of `cylinders` on a disk of `diskCylinders`, with files at its start and near its
// end; what fsck.fat -n and the files' hashes say of it as made.
struct Volume {
  kvtest::TempDir dir;
  Image image;
  std::string base;   // the volume as made, a file of its own
  std::string verdict;
  uint32_t sectors = 0;
};

// fsck.fat -n's exit status, then every file with its hash (the FAT16 boot sector a volume
// keeps on its way to FAT32 is the conversion's own file, and left out).
std::string Verdict(const kvtest::TempDir& dir, const std::string& file, uint32_t sectors) {
  std::string verdict = "checker " + N(outside::FsckExit(file, 0, sectors)) + "\n";
  std::string hashes = outside::FileHashes(dir, file, 0);
  for (size_t at = 0; at < hashes.size();) {
    const size_t end = std::min(hashes.find('\n', at), hashes.size());
    const std::string line = hashes.substr(at, end - at);
    if (line.find("BOOTSECT.F16") == std::string::npos) verdict += line + "\n";
    at = end + 1;
  }
  return verdict;
}

std::unique_ptr<Volume> MakeVolume(const std::string& mkfs, uint32_t cylinders,
                                   uint32_t diskCylinders) {
  auto v = std::make_unique<Volume>();
  v->sectors = cylinders * C;
  const bool fat32 = mkfs.find("-F 32") != std::string::npos;
  tableimage::TableImage t(uint64_t{diskCylinders} * C, movedisk::kHeads, movedisk::kSpt);
  t.Primary(0, 0x01, movedisk::kSpt, C - movedisk::kSpt)
      .Primary(1, fat32 ? 0x0B : 0x06, kStart, v->sectors);
  const std::string image = v->dir / "disk.img";
  t.WriteTo(image);
  outside::PutSystemDrive(v->dir, image, movedisk::kSpt, C);
  v->base = v->dir / "volume.img";
  kvtest::MakeSparseImage(v->base, v->sectors);
  MustRun("mkfs.fat " + mkfs + " -h " + N(kStart) + " " + Quote(v->base) + " >/dev/null");
  const std::string m = "MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(v->base) + " ";
  const std::string tree = v->dir / "tree";
  std::filesystem::create_directories(tree + "/SUB/DEEP");
  for (int i = 1; i <= 30; ++i)
    EXPECT_TRUE(kvtest::WriteRandomFile(tree + "/SUB/file number " + N(i) + ".txt", i * 917))
        << tree;
  EXPECT_TRUE(kvtest::WriteRandomFile(tree + "/SUB/DEEP/BIG.BIN", 200003)) << tree;
  MustRun(m + "-s " + Quote(tree) + "/* ::/");
  // A filler, files after it, then the filler goes: data near the end of the volume.
  MustRun("truncate -s " + N(uint64_t{v->sectors} * 512 * 6 / 10) + " " +
          Quote(v->dir / "FILLER.BIN") + " && " + m + Quote(v->dir / "FILLER.BIN") + " ::/");
  EXPECT_TRUE(kvtest::WriteRandomFile(v->dir / "TAIL.BIN", 300007));
  MustRun(m + Quote(v->dir / "TAIL.BIN") + " ::/");
  MustRun("MTOOLS_SKIP_CHECK=1 mdel -i " + Quote(v->base) + " ::/FILLER.BIN");
  v->verdict = Verdict(v->dir, v->base, v->sectors);
  EXPECT_EQ(v->verdict.rfind("checker 0\n", 0), 0u) << v->verdict;
  EXPECT_NE(v->verdict.find("TAIL.BIN"), std::string::npos) << v->verdict;
  kvtest::CopySectors(v->base, 0, v->sectors, image, kStart, false);
  v->image.bytes = std::make_shared<const std::vector<uint8_t>>(
      kvtest::ReadFileRange(image, 0, size_t{diskCylinders} * C * 512));
  std::remove(image.c_str());
  return v;
}

// One resize: the size, cluster size (0 kept) and FAT type (0 kept) it asks for.
struct Request {
  uint32_t cylinders;
  uint32_t clusterBytes;
  uint8_t fatType;
};

KVRET Resize(KVPARTITION* p, const Request& r) {
  PARTITION_LIMITS* raw = nullptr;
  EXPECT_EQ(enGetResizeLimits(p, &raw, 0), KV_OK);
  std::unique_ptr<FAT_LIMITS> limits(dynamic_cast<FAT_LIMITS*>(raw));
  if (limits == nullptr) return ERR_BAD_ARGUMENT;
  limits->SetNewStartSize(kStart, r.cylinders * C);
  limits->SetNewFatParams(r.clusterBytes != 0 ? r.clusterBytes : limits->CurrentClusterSize(),
                          r.fatType != 0 ? r.fatType : limits->InitialFatType(),
                          limits->OriginalRootEntries());
  return enResize(p, limits.get(), 0);
}

// The resize on a disk of the image with `below` (may be null) laid over it and the faults:
// its result, its write log and what it left written.
struct Resized {
  KVRET result = KV_OK;
  Log log;
  Writes written;
};
Resized ResizeOn(const Image& image, const Writes* below, const Request& r,
                 const platform::FaultPlan& faults = {}) {
  Resized out;
  kvtest::DebugCapture quiet;
  auto disk = movereplay::DiskOf(image, below, Writes());
  disk->Faults() = faults;
  movedisk::Session session(std::move(disk), "");
  KVPARTITION* p = movedisk::Session::At(kStart);
  EXPECT_NE(p, nullptr);
  session.Disk().ClearLogs();
  out.result = p != nullptr ? Resize(p, r) : ERR_BAD_ARGUMENT;
  out.log = session.Disk().WriteLog();
  session.Stop();
  out.written = std::move(movereplay::WritesOf(session.Disk()));
  return out;
}

// Both writes over the image, one disk state.
Writes Merged(const Writes* below, const Writes& own) {
  Writes out;
  if (below != nullptr)
    for (uint64_t lba : below->Lbas()) out.Put(lba, below->Get(lba));
  for (uint64_t lba : own.Lbas()) out.Put(lba, own.Get(lba));
  return out;
}

// What the engine's start on a disk state did and left: its reports, and the state with its
// writes.
struct Started {
  std::vector<MOVE_RESUME_REPORT> reports;
  Writes state;
};
Started StartOn(const Image& image, const Writes& state, const platform::FaultPlan& faults = {}) {
  Started out;
  kvtest::DebugCapture quiet;
  auto disk = movereplay::DiskOf(image, &state, Writes());
  disk->Faults() = faults;
  movedisk::Session session(std::move(disk), "");
  for (int32_t i = 0; i < kvMoveResumeReportCount(); ++i)
    out.reports.push_back(*kvMoveResumeReport(i));
  session.Stop();
  out.state = Merged(&state, movereplay::WritesOf(session.Disk()));
  return out;
}

// Whether a FAT boot sector describes FAT32 (no 16-bit FAT size).
bool BootIsFat32(const uint8_t* boot) { return GetLe16(boot + 22) == 0; }

// The partition on a disk state: at its old size or at a new one of `sizes`, under a real type
// that names its volume's FAT width, the volume passing fsck.fat -n with every file as it was
// made, and no journal left on the disk.
::testing::AssertionResult Whole(const Volume& v, const Writes& state,
                                 const std::vector<uint32_t>& sizes) {
  auto disk = movereplay::DiskOf(v.image, &state, Writes());
  const movedisk::Tables t = movedisk::ReadTables(*disk, 0);
  std::optional<movedisk::Listed> entry;
  for (const movedisk::Listed& e : t.entries)
    if (e.start == kStart) entry = e;
  if (!entry) return ::testing::AssertionFailure() << "no entry at sector " << kStart;
  const uint8_t* boot = movereplay::SectorAt(v.image, nullptr, state, kStart);
  const bool typeFat32 = entry->type == 0x0B || entry->type == 0x0C;
  const bool typeFat16 =
      entry->type == 0x01 || entry->type == 0x04 || entry->type == 0x06 || entry->type == 0x0E;
  if (!(typeFat32 ? BootIsFat32(boot) : typeFat16 && !BootIsFat32(boot)))
    return ::testing::AssertionFailure()
           << "type " << N(entry->type) << " over a volume of FAT" << (BootIsFat32(boot) ? 32 : 16);
  if (std::find(sizes.begin(), sizes.end(), entry->count) == sizes.end())
    return ::testing::AssertionFailure() << "the entry has " << entry->count << " sectors";
  if (!movereplay::NoJournal(v.image, nullptr, state))
    return ::testing::AssertionFailure() << "a journal is left on the disk";
  const std::string file = v.dir / "state.img";
  movereplay::DumpVolume(v.base, nullptr, state, kStart, entry->count, file);
  const std::string verdict = Verdict(v.dir, file, entry->count);
  if (verdict != v.verdict) {
    std::string report;
    outside::FsckExit(file, 0, entry->count, &report);
    return ::testing::AssertionFailure() << "the volume of " << entry->count << " sectors:\n"
                                         << report.substr(0, 1500) << verdict.substr(0, 1500);
  }
  return ::testing::AssertionSuccess();
}

// The size of the partition's entry on a disk state.
uint32_t SizeOn(const Volume& v, const Writes& state) {
  auto disk = movereplay::DiskOf(v.image, &state, Writes());
  for (const movedisk::Listed& e : movedisk::ReadTables(*disk, 0).entries)
    if (e.start == kStart) return e.count;
  return 0;
}

// Every report of a start says its operation was finished or undone.
::testing::AssertionResult AllDone(const Started& s) {
  for (const MOVE_RESUME_REPORT& r : s.reports)
    if (r.result != KV_OK && r.result != MOVE_RESUME_UNDONE)
      return ::testing::AssertionFailure() << "result " << r.result << ": " << r.text;
  return ::testing::AssertionSuccess();
}

// Where the journal's headers of a write log change phase: the first write of a header of
// phase REDO, and the first of phase RETIRED after it (the log's end when there is none).
struct Phases {
  size_t redo = SIZE_MAX;
  size_t retired = SIZE_MAX;
};
Phases PhasesOf(const Log& log) {
  Phases out;
  for (size_t i = 0; i < log.size(); ++i) {
    if (!movereplay::InJournalGap(log[i].lba) ||
        std::memcmp(log[i].data.data(), MOVE_JOURNAL_MAGIC, sizeof MOVE_JOURNAL_MAGIC) != 0)
      continue;
    const uint8_t phase = reinterpret_cast<const MOVE_JOURNAL_HEADER*>(log[i].data.data())->phase;
    if (phase == MOVE_PHASE_REDO && out.redo == SIZE_MAX) out.redo = i;
    if (phase == MOVE_PHASE_RETIRED && out.redo != SIZE_MAX && out.retired == SIZE_MAX)
      out.retired = i;
  }
  if (out.retired == SIZE_MAX) out.retired = log.size();
  return out;
}

// ---- The power lost while the journal is cleared, and a second resize after --------------

// A FAT32 volume a little larger than the fewest 4 KB clusters FAT32 takes, grown twice.
constexpr uint32_t kCylinders = 540;
constexpr Request kFirstGrow{600, 0, 0}, kSecondGrow{660, 0, 0};

struct FirstGrow {
  std::unique_ptr<Volume> volume;
  Resized grow;
  size_t clearFrom = 0;   // the first write of the journal's clear (at the latest)
};
FirstGrow GrowOnce() {
  FirstGrow g;
  g.volume = MakeVolume("-F 32 -s 8", kCylinders, kSecondGrow.cylinders + 2);
  g.grow = ResizeOn(g.volume->image, nullptr, kFirstGrow);
  EXPECT_EQ(g.grow.result, KV_OK);
  EXPECT_TRUE(Whole(*g.volume, g.grow.written, {kFirstGrow.cylinders * C}));
  // The clear writes the header slots, the sector that names the list and a table image.
  const size_t size = g.grow.log.size();
  g.clearFrom = std::min(PhasesOf(g.grow.log).retired, size - std::min<size_t>(size, 4));
  return g;
}

// A FAT32 grow whose last writes (the clear of its journal, whatever their order) are cut
// short: every start leaves the new volume whole and the disk without a journal, told at most
// once; a second start finds nothing.
TEST(FatJournalClearCutShort, LeavesTheNewVolumeAndNoJournal) {
  const FirstGrow g = GrowOnce();
  if (HasFailure()) return;
  const Log& log = g.grow.log;
  for (size_t n = g.clearFrom; n < log.size(); ++n) {
    SCOPED_TRACE("cut short after " + N(n) + " of " + N(log.size()) + " writes");
    const Started s = StartOn(g.volume->image, movereplay::Prefix(log, n));
    EXPECT_TRUE(AllDone(s));
    EXPECT_LE(s.reports.size(), 1u);
    ASSERT_TRUE(Whole(*g.volume, s.state, {kFirstGrow.cylinders * C}));
    const Started again = StartOn(g.volume->image, s.state);
    EXPECT_TRUE(again.reports.empty()) << again.reports[0].text;
  }
  std::printf("first grow: cut short after each of its last %zu writes, the new volume whole\n",
              log.size() - g.clearFrom);
}

// A disk whose journal a clear that took the area before the header slots left behind: the
// grow's new volume whole, the area's other sectors back as they were, and its header of phase
// REDO still in its slot (alone, or with the header before it in the other slot).  The start
// sees the step's writes all made, says it was finished and leaves no journal; a second start
// finds nothing; and a second grow then goes through.
TEST(FatJournalLeftByAClearOfTheAreaFirst, CountsAsFinished) {
  const FirstGrow g = GrowOnce();
  if (HasFailure()) return;
  const Volume& v = *g.volume;
  const Log& log = g.grow.log;
  const size_t redo = PhasesOf(log).redo;
  ASSERT_LT(redo, log.size());
  const uint64_t slot = log[redo].lba;
  // The last header written to the other slot before it.
  std::optional<size_t> before;
  for (size_t i = 0; i < redo; ++i)
    if ((log[i].lba == slot + 1 || log[i].lba + 1 == slot) &&
        std::memcmp(log[i].data.data(), MOVE_JOURNAL_MAGIC, sizeof MOVE_JOURNAL_MAGIC) == 0)
      before = i;
  ASSERT_TRUE(before.has_value());
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "both header slots left" : "the REDO header alone left");
    Writes state = Merged(&g.grow.written, Writes());
    state.Put(slot, log[redo].data.data());
    if (both) state.Put(log[*before].lba, log[*before].data.data());
    ASSERT_FALSE(movereplay::NoJournal(v.image, nullptr, state));
    const Started s = StartOn(v.image, state);
    ASSERT_EQ(s.reports.size(), 1u);
    EXPECT_EQ(s.reports[0].result, KV_OK) << s.reports[0].text;
    ASSERT_TRUE(Whole(v, s.state, {kFirstGrow.cylinders * C}));
    const Started again = StartOn(v.image, s.state);
    EXPECT_TRUE(again.reports.empty()) << again.reports[0].text;
    const Resized regrow = ResizeOn(v.image, &s.state, kSecondGrow);
    ASSERT_EQ(regrow.result, KV_OK);
    ASSERT_TRUE(Whole(v, Merged(&s.state, regrow.written), {kSecondGrow.cylinders * C}));
  }
}

// The first grow cut short one write before its end, the engine started on it, then a second
// grow cut short anywhere in the writes of its new layout and its clear: every start leaves
// the volume whole at one of the two sizes, under a real type, without a journal, and a second
// start finds nothing.
TEST(FatJournalAfterAClearCutShort, ASecondResizeCutShortLeavesAWholeVolume) {
  const FirstGrow g = GrowOnce();
  if (HasFailure()) return;
  const Volume& v = *g.volume;
  const Writes after =
      StartOn(v.image, movereplay::Prefix(g.grow.log, g.grow.log.size() - 1)).state;
  const Resized regrow = ResizeOn(v.image, &after, kSecondGrow);
  ASSERT_EQ(regrow.result, KV_OK);
  const Phases phases = PhasesOf(regrow.log);
  ASSERT_LT(phases.redo, phases.retired);
  const std::vector<uint32_t> sizes = {kFirstGrow.cylinders * C, kSecondGrow.cylinders * C};
  const size_t step = std::max<size_t>(1, (phases.retired - phases.redo) / 12);
  size_t olds = 0, news = 0;
  for (size_t n = phases.redo; n <= regrow.log.size(); n += n < phases.retired ? step : 1) {
    SCOPED_TRACE("the second grow cut short after " + N(n) + " of " + N(regrow.log.size()) +
                 " writes");
    const Started s = StartOn(v.image, Merged(&after, movereplay::Prefix(regrow.log, n)));
    EXPECT_TRUE(AllDone(s));
    ASSERT_TRUE(Whole(v, s.state, sizes));
    const Started again = StartOn(v.image, s.state);
    EXPECT_TRUE(again.reports.empty()) << again.reports[0].text;
    (SizeOn(v, s.state) == kSecondGrow.cylinders * C ? news : olds) += 1;
  }
  std::printf("second grow: %zu states at the first grow's size, %zu at its own\n", olds, news);
  EXPECT_GT(news, 0u);
}

// A journal the start cannot act on (its header's checksum fails) stays on the disk, told at
// every start: a resize beside it is refused with the code that says why, and the volume is
// as it was.
TEST(FatJournalPending, AResizeBesideAJournalThatStaysIsRefused) {
  std::unique_ptr<Volume> v = MakeVolume("-F 16 -s 4", 40, 42);
  if (HasFatalFailure()) return;
  Writes state;
  movereplay::Sector damaged{};
  std::memcpy(damaged.data(), MOVE_JOURNAL_MAGIC, sizeof MOVE_JOURNAL_MAGIC);
  damaged[sizeof MOVE_JOURNAL_MAGIC] = 0x5A;
  state.Put(movedisk::kSpt - MOVE_JOURNAL_AREA_SECTORS, damaged.data());
  const Started s = StartOn(v->image, state);
  ASSERT_EQ(s.reports.size(), 1u);
  EXPECT_EQ(s.reports[0].result, ERR_MOVE_JOURNAL_DAMAGED) << s.reports[0].text;
  const Resized refused = ResizeOn(v->image, &s.state, {40, 8192, 0});
  EXPECT_EQ(refused.result, ERR_MOVE_JOURNAL_PENDING);
  // (The lock proves the tables' sector and the boot sector writable by writing them back.)
  size_t changed = 0;
  for (uint64_t lba : refused.written.Lbas())
    changed += std::memcmp(refused.written.Get(lba),
                           movereplay::SectorAt(v->image, nullptr, s.state, lba), 512) != 0;
  EXPECT_EQ(changed, 0u);
}

// ---- A sector that does not take the new layout's writes, or a scratch copy that does not
// read ------------------------------------------------------------------------------------------

struct Row {
  const char* name;
  const char* mkfs;
  uint32_t cylinders;
  Request request;
};

// Where a fault is put, from the resize without faults.
enum class Where {
  kNewFat,    // a sector of the new FAT the writes of the new layout change
  kData,      // a sector of the new data area they change
  kTable,     // the MBR
  kScratch,   // the scratch copy of a write to the new FAT
};
const char* NameOf(Where w) {
  switch (w) {
    case Where::kNewFat: return "new FAT";
    case Where::kData: return "data sector";
    case Where::kTable: return "table sector";
    default: return "scratch copy";
  }
}

// The resize without faults, and the sectors its faults go to.
struct Clean {
  Resized run;
  Phases phases;
  uint32_t fatFirst = 0, fatEnd = 0, dataFirst = 0;   // of the new layout, absolute
  std::vector<MOVE_JOURNAL_EXTENT> list;              // the writes of the new layout
};

Clean CleanResize(const Volume& v, const Request& r) {
  Clean c;
  c.run = ResizeOn(v.image, nullptr, r);
  EXPECT_EQ(c.run.result, KV_OK);
  c.phases = PhasesOf(c.run.log);
  EXPECT_LT(c.phases.redo, c.phases.retired);
  const uint8_t* boot = movereplay::SectorAt(v.image, nullptr, c.run.written, kStart);
  const uint32_t perFat = BootIsFat32(boot) ? GetLe32(boot + 36) : GetLe16(boot + 22);
  c.fatFirst = kStart + GetLe16(boot + 14);
  c.fatEnd = c.fatFirst + boot[16] * perFat;
  c.dataFirst = c.fatEnd + GetLe16(boot + 17) * 32 / 512;
  // The list of writes: named by the sector after the header slots, as last written before
  // the header of phase REDO.
  const Log& log = c.run.log;
  if (c.phases.redo >= log.size()) return c;
  const auto* header = reinterpret_cast<const MOVE_JOURNAL_HEADER*>(log[c.phases.redo].data.data());
  const uint64_t named = GetLe32(header->areaFirst) + 2;
  const MOVE_JOURNAL_REDO* redo = nullptr;
  for (size_t i = 0; i < c.phases.redo; ++i)
    if (log[i].lba == named) redo = reinterpret_cast<const MOVE_JOURNAL_REDO*>(log[i].data.data());
  EXPECT_NE(redo, nullptr);
  if (redo == nullptr) return c;
  std::vector<uint8_t> bytes(size_t{GetLe32(redo->listSectors)} * 512);
  for (size_t i = 0; i < c.phases.redo; ++i)
    for (uint32_t k = 0; k < GetLe32(redo->listSectors); ++k)
      if (log[i].lba == GetLe32(redo->listFirst) + k)
        std::memcpy(bytes.data() + size_t{k} * 512, log[i].data.data(), 512);
  c.list.resize(GetLe32(redo->count));
  std::memcpy(c.list.data(), bytes.data(), c.list.size() * sizeof(MOVE_JOURNAL_EXTENT));
  return c;
}

// The sector a fault goes to: a target of the new layout's writes (made after the write
// `from` of the log, so that a power loss there leaves it to the next start), or the scratch
// sector that holds one of them.  A sector of the volume is one that nothing before them
// writes where there is one (the relocation's faults are not these tests'); a data sector the
// relocation wrote too where there is none (a FAT32 grow rewrites only what it moved).
std::optional<uint64_t> FaultSector(const Volume& v, const Clean& c, Where where, size_t from) {
  const Log& log = c.run.log;
  Writes before;
  for (size_t i = 0; i < c.phases.redo; ++i) before.Put(log[i].lba, log[i].data.data());
  std::vector<uint64_t> targets, rewritten;
  for (size_t i = std::max(from, c.phases.redo + 1); i < c.phases.retired; ++i) {
    const uint64_t lba = log[i].lba;
    // Only a write that changes the sector counts.
    if (std::memcmp(log[i].data.data(), movereplay::SectorAt(v.image, nullptr, Writes(), lba),
                    512) == 0)
      continue;
    const bool wanted = where == Where::kTable  ? lba == 0
                        : where == Where::kData ? lba >= c.dataFirst
                                                : lba >= c.fatFirst && lba < c.fatEnd;
    if (wanted) (lba != 0 && before.Get(lba) != nullptr ? rewritten : targets).push_back(lba);
  }
  if (targets.empty() && where == Where::kData) targets = rewritten;
  if (targets.empty()) return std::nullopt;
  const uint64_t target = targets[targets.size() / 2];
  if (where != Where::kScratch) return target;
  for (const MOVE_JOURNAL_EXTENT& e : c.list) {
    const uint32_t n =
        GetLe32(e.count) & ~(MOVE_JOURNAL_EXTENT_TABLE | MOVE_JOURNAL_EXTENT_BARRIER);
    if (target >= GetLe32(e.target) && target < GetLe32(e.target) + n)
      return GetLe32(e.from) + (target - GetLe32(e.target));
  }
  return std::nullopt;
}

platform::FaultPlan FaultAt(Where where, uint64_t sector) {
  platform::FaultPlan f;
  if (where == Where::kScratch) f.badRead[sector] = platform::kErrorReadFault;
  else f.badWrite[sector] = platform::kErrorWriteFault;
  return f;
}

class FatRedoFaults : public ::testing::TestWithParam<Row> {};

// The fault in the resize itself: it fails with a code the windows have a text for, and
// leaves the old volume whole, under its real type, without a journal; so does the next
// start with the sector still bad.  The power lost among the new layout's writes and the
// fault at the next start: the start undoes the resize and says so.
TEST_P(FatRedoFaults, LeaveTheOldVolumeWholeInTheResizeAndAtTheNextStart) {
  const Row& row = GetParam();
  std::unique_ptr<Volume> v =
      MakeVolume(row.mkfs, row.cylinders, std::max(row.cylinders, row.request.cylinders) + 2);
  if (HasFatalFailure()) return;
  const Clean clean = CleanResize(*v, row.request);
  ASSERT_LT(clean.phases.redo, clean.phases.retired);
  const std::vector<uint32_t> sizes = {row.cylinders * C, row.request.cylinders * C};
  ASSERT_TRUE(Whole(*v, clean.run.written, {row.request.cylinders * C}));
  for (const Where where : {Where::kNewFat, Where::kData, Where::kTable, Where::kScratch}) {
    const std::optional<uint64_t> sector = FaultSector(*v, clean, where, 0);
    if (!sector) {
      ASSERT_NE(where, Where::kNewFat) << "the new layout writes no FAT sector";
      ASSERT_NE(where, Where::kScratch) << "no scratch copy of the new FAT";
      continue;
    }
    SCOPED_TRACE(std::string(NameOf(where)) + " " + N(*sector) + " faulty in the resize");
    const platform::FaultPlan faults = FaultAt(where, *sector);
    const Resized run = ResizeOn(v->image, nullptr, row.request, faults);
    ASSERT_NE(run.result, KV_OK);
    EXPECT_STRNE(model::GetErrorText(model::ToEngineCode(run.result)), "") << run.result;
    ASSERT_TRUE(Whole(*v, run.written, {row.cylinders * C}));
    const Started s = StartOn(v->image, run.written, faults);
    EXPECT_TRUE(s.reports.empty()) << s.reports[0].text;
    ASSERT_TRUE(Whole(*v, s.state, {row.cylinders * C}));
    std::printf("%-16s %-12s at %-7lu: result %lu, the old volume whole\n", row.name, NameOf(where),
                static_cast<unsigned long>(*sector), static_cast<unsigned long>(run.result));
  }
  // Cut short just after the header of phase REDO, and halfway through the new layout's
  // writes; at the next start a sector those still to be made go to, or a scratch copy, is
  // bad.
  for (const size_t n : {clean.phases.redo + 1, (clean.phases.redo + clean.phases.retired) / 2}) {
    const Writes state = movereplay::Prefix(clean.run.log, n);
    for (const Where where : {Where::kNewFat, Where::kData, Where::kScratch}) {
      const std::optional<uint64_t> sector = FaultSector(*v, clean, where, n);
      if (!sector) {
        ASSERT_EQ(where, Where::kData) << NameOf(where);
        continue;
      }
      SCOPED_TRACE(std::string(NameOf(where)) + " " + N(*sector) +
                   " faulty at the start after a power loss at write " + N(n) + " of " +
                   N(clean.run.log.size()));
      const platform::FaultPlan faults = FaultAt(where, *sector);
      const Started s = StartOn(v->image, state, faults);
      ASSERT_EQ(s.reports.size(), 1u);
      EXPECT_EQ(s.reports[0].result, MOVE_RESUME_UNDONE) << s.reports[0].text;
      EXPECT_NE(std::string(s.reports[0].text).find("could not be finished"), std::string::npos)
          << s.reports[0].text;
      ASSERT_TRUE(Whole(*v, s.state, {row.cylinders * C}));
      const Started again = StartOn(v->image, s.state, faults);
      EXPECT_TRUE(again.reports.empty()) << again.reports[0].text;
      std::printf("%-16s %-12s at %-7lu bad at the start after write %zu of %zu: undone\n",
                  row.name, NameOf(where), static_cast<unsigned long>(*sector), n,
                  clean.run.log.size());
    }
  }
}

// FAT32 volumes hold a little more than the fewest clusters FAT32 takes, of the smallest size
// the limits offer FAT32 (4 KB).
const Row kGrow[] = {{"FAT32 grow", "-F 32 -s 8", 540, {600, 0, 0}}};
const Row kToFat32[] = {{"FAT16 to FAT32", "-F 16 -s 16", 540, {540, 4096, FAT_TYPE_32}}};
const Row kToFat16[] = {{"FAT32 to FAT16", "-F 32 -s 8", 540, {540, 8192, FAT_TYPE_16}}};
const Row kClusters[] = {{"FAT16 clusters", "-F 16 -s 4", 40, {40, 8192, 0}}};
INSTANTIATE_TEST_SUITE_P(Grow, FatRedoFaults, ::testing::ValuesIn(kGrow));
INSTANTIATE_TEST_SUITE_P(ToFat32, FatRedoFaults, ::testing::ValuesIn(kToFat32));
INSTANTIATE_TEST_SUITE_P(ToFat16, FatRedoFaults, ::testing::ValuesIn(kToFat16));
INSTANTIATE_TEST_SUITE_P(Clusters, FatRedoFaults, ::testing::ValuesIn(kClusters));

}   // namespace

}   // namespace fat_journal_edges_test
