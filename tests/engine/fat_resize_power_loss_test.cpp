// FAT resizes and conversions cut short by a power loss: each operation runs once on a disk in
// memory with its write log, and the log is played onto the disk as it was up to sampled
// prefixes (every write of the tables and of the journal among them), and again with the
// writes between two barriers kept in random subsets, as a disk may keep them.  The engine
// starts on each result as the machine's next start would; after it the partition holds the
// old volume at its old size or the new one at its new size, under its real type, which
// fsck.fat -n passes and whose files read as they were written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "engine/kvmove_journal.h"
#include "move_replay.h"
#include "outside_layouts.h"
#include "table_image.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace fat_resize_power_loss_test {

namespace {

using movedisk::C;   // 16 heads of 63 sectors
using movedisk::kSpt;
using movereplay::Image;
using movereplay::Log;
using movereplay::Writes;
using outside::MustRun;
using outside::N;
using kvtest::Quote;

// The resized volume is the second primary partition, from cylinder 1; the first is drive C:.
constexpr uint32_t kStart = C;
// Prefixes sampled evenly over each log, besides those at the writes of the tables and of
// the journal; states with the writes of one stretch between barriers kept in part.
constexpr size_t kSampled = 160;
constexpr size_t kReordered = 80;
// Prefixes of the writes of a start that makes good a step cut short, in each phase.
constexpr size_t kDuringTheStart = 16;

// One shell run on a volume file: fsck.fat -n's exit status ("checker 0"), then every file as
// mtools reads it, with its hash, sorted.  The boot sector a FAT16 volume keeps on its way to
// FAT32 is the operation's own file and is left out.
std::string Verdict(const std::string& file) {
  std::string out;
  kvtest::Run("f=" + Quote(file) +
                  "; d=$(mktemp -d); timeout 8 fsck.fat -n \"$f\" >/dev/null 2>&1; echo \"checker $?\"; "
                  "MTOOLS_SKIP_CHECK=1 timeout 8 mcopy -s -n -i \"$f\" ::/ \"$d\" >/dev/null 2>&1 && "
                  "(cd \"$d\" && find . -type f ! -name BOOTSECT.F16 -exec sha256sum {} + | "
                  "sort); rm -rf \"$d\"",
              &out);
  return out;
}

// What fsck.fat -n says of a volume file, for the failure messages.
std::string FsckReport(const std::string& file) {
  std::string out;
  kvtest::Run("timeout 8 fsck.fat -n " + Quote(file) + " 2>&1 | head -20", &out);
  return out;
}

// One operation of the table.
struct Row {
  const char* name;
  const char* mkfs;        // mkfs.fat options
  uint32_t cylinders;      // the partition's size before
  uint32_t newCylinders;   // and after
  uint32_t clusterBytes;   // 0: kept
  uint8_t fatType;         // 0: kept
  uint32_t tailPercent;    // where the last files go, in percent of the volume
};

// The disk of one row: drive C:, then the volume filled with files at its start, in its
// middle and near its end.
struct RowDisk {
  kvtest::TempDir dir;
  Image image;
  std::string verdict;     // of the volume as made
  std::string base;        // the volume as made, in a file of its own
  uint8_t type = 0;
};

RowDisk* MakeDisk(const Row& row) {
  auto* d = new RowDisk;
  const uint32_t count = row.cylinders * C;
  const uint32_t diskCylinders = std::max(row.cylinders, row.newCylinders) + 2;
  const bool fat32 = std::string(row.mkfs).find("-F 32") != std::string::npos;
  d->type = fat32 ? 0x0B : 0x06;
  tableimage::TableImage t(uint64_t{diskCylinders} * C, movedisk::kHeads, kSpt);
  t.Primary(0, 0x01, kSpt, C - kSpt).Primary(1, d->type, kStart, count);
  const std::string image = d->dir / "disk.img";
  t.WriteTo(image);
  outside::PutSystemDrive(d->dir, image, kSpt, C);

  const std::string volume = d->dir / "volume.img";
  kvtest::MakeSparseImage(volume, count);
  MustRun("mkfs.fat " + std::string(row.mkfs) + " -h " + N(kStart) + " " + Quote(volume) +
          " >/dev/null");
  const std::string m = "MTOOLS_SKIP_CHECK=1 ";
  const std::string tree = d->dir / "tree";
  // At the start: a tree of folders and files of odd sizes.
  MustRun("mkdir -p " + Quote(tree + "/FIRST/DEEP/ER") + " " + Quote(tree + "/MANY"));
  MustRun("for i in $(seq 1 40); do head -c $((i * 613)) /dev/urandom > " + Quote(tree) +
          "/MANY/\"a long file name $i.txt\"; done; head -c 70017 /dev/urandom > " +
          Quote(tree + "/FIRST/DEEP/ER/ODD.BIN") + "; head -c 300005 /dev/urandom > " +
          Quote(tree + "/FIRST/BIG.BIN") + "; : > " + Quote(tree + "/EMPTY.TXT"));
  MustRun(m + "mcopy -s -i " + Quote(volume) + " " + Quote(tree) + "/* ::/");
  for (int i = 0; i < 24; ++i)
    MustRun("head -c " + N(1000 + 97 * i) + " /dev/urandom > " + Quote(d->dir / "r.txt") + " && " +
            m + "mcopy -i " + Quote(volume) + " " + Quote(d->dir / "r.txt") + " ::/ROOT" + N(i) +
            ".TXT");
  // A filler, then files after it, then the filler goes: data in the middle and near the end.
  const uint64_t fill = uint64_t{count} * 512 * row.tailPercent / 100;
  MustRun("truncate -s " + N(fill) + " " + Quote(d->dir / "FILLER.BIN") + " && " + m +
          "mcopy -i " + Quote(volume) + " " + Quote(d->dir / "FILLER.BIN") + " ::/");
  MustRun("mkdir -p " + Quote(tree + "2/LATE") + " && head -c 900001 /dev/urandom > " +
          Quote(tree + "2/LATE/TAIL.BIN") + " && head -c 5000 /dev/urandom > " +
          Quote(tree + "2/LAST.TXT"));
  MustRun(m + "mcopy -s -i " + Quote(volume) + " " + Quote(tree + "2") + "/* ::/");
  MustRun(m + "mdel -i " + Quote(volume) + " ::/FILLER.BIN");
  MustRun("fallocate --dig-holes " + Quote(volume));
  d->verdict = Verdict(volume);
  EXPECT_EQ(d->verdict.rfind("checker 0\n", 0), 0u) << d->verdict;
  EXPECT_NE(d->verdict.find("TAIL.BIN"), std::string::npos) << d->verdict;
  kvtest::CopySectors(volume, 0, count, image, kStart, false);
  d->image.bytes = std::make_shared<const std::vector<uint8_t>>(
      kvtest::ReadFileRange(image, 0, size_t{diskCylinders} * C * 512));
  d->image.heads = movedisk::kHeads;
  d->image.spt = kSpt;
  std::remove(image.c_str());
  d->base = volume;
  return d;
}

// The resize of the row on a disk of the image, with its write and barrier logs.
struct Logged {
  Log writes;
  std::vector<uint64_t> flushes;
  KVRET result = KV_OK;
  Writes written;
};

Logged LoggedResize(const Image& image, const Row& row) {
  Logged out;
  kvtest::DebugCapture quiet;
  movedisk::Session session(movereplay::DiskOf(image, nullptr, Writes()), "");
  KVPARTITION* p = movedisk::Session::At(kStart);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return out;
  PARTITION_LIMITS* raw = nullptr;
  EXPECT_EQ(enGetResizeLimits(p, &raw, 0), KV_OK);
  std::unique_ptr<FAT_LIMITS> limits(dynamic_cast<FAT_LIMITS*>(raw));
  EXPECT_NE(limits, nullptr);
  if (limits == nullptr) return out;
  limits->SetNewStartSize(kStart, row.newCylinders * C);
  limits->SetNewFatParams(row.clusterBytes != 0 ? row.clusterBytes : limits->CurrentClusterSize(),
                          row.fatType != 0 ? row.fatType : limits->InitialFatType(),
                          limits->OriginalRootEntries());
  session.Disk().ClearLogs();
  out.result = enResize(p, limits.get(), 0);
  out.writes = session.Disk().WriteLog();
  out.flushes = session.Disk().FlushLog();
  session.Stop();
  out.written = std::move(movereplay::WritesOf(session.Disk()));
  return out;
}

// The volume of a disk state as a file: a copy of the volume as it was made (sparse), with the
// sectors that differ from it, of `below` and then `own`, written over it.
void DumpVolume(const std::string& base, const Writes* below, const Writes& own, uint32_t first,
                uint32_t count, const std::string& file) {
  ASSERT_EQ(kvtest::Run("cp --sparse=always " + Quote(base) + " " + Quote(file)), 0);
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
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(uint64_t{count} * 512)), 0);
}

// What of the volume's boot sector tells its layout: the parameter block from bytes per sector
// to FAT32's sectors per FAT (a relocation moves the FAT32 root, which comes after).
std::vector<uint8_t> Layout(const uint8_t* boot) { return {boot + 11, boot + 40}; }

// What the states of one row came to.
struct Tally {
  size_t judged = 0, olds = 0, news = 0, unwhole = 0;
};

class RowReplay {
 public:
  RowReplay(const Row& row, const RowDisk& disk) : row_(row), disk_(disk) {
    logged_ = LoggedResize(disk_.image, row_);
    const uint8_t* boot = movereplay::SectorAt(disk_.image, nullptr, Writes(), kStart);
    oldLayout_ = Layout(boot);
    newLayout_ = Layout(movereplay::SectorAt(disk_.image, nullptr, logged_.written, kStart));
    // The whole operation's result.
    const std::string file = disk_.dir / "whole.img";
    DumpVolume(disk_.base, nullptr, logged_.written, kStart, row_.newCylinders * C,
                            file);
    newVerdict_ = Verdict(file);
  }
  const Logged& logged() const { return logged_; }
  const std::string& newVerdict() const { return newVerdict_; }
  bool Changed() const { return oldLayout_ != newLayout_; }

  // The engine started on the disk `state`: the partition is the old volume or the new one,
  // whole, under its real type.
  void Judge(const Writes& state, const std::string& what, Tally* tally) {
    SCOPED_TRACE(what);
    movereplay::Started s = movereplay::StartOn(disk_.image, &state, "");
    auto disk = movereplay::DiskOf(disk_.image, &state, std::move(s.writes));
    const Writes& own = movereplay::WritesOf(*disk);
    const movedisk::Tables t = movedisk::ReadTables(*disk, 0);
    ++tally->judged;
    ASSERT_TRUE(t.readable);
    const movedisk::Listed* entry = nullptr;
    for (const movedisk::Listed& e : t.entries)
      if (e.start == kStart) entry = &e;
    ASSERT_NE(entry, nullptr) << "the partition is gone";
    const std::vector<uint8_t> layout =
        Layout(movereplay::SectorAt(disk_.image, &state, own, kStart));
    const bool isNew = layout == newLayout_ && (layout != oldLayout_ ||
                                                entry->count == row_.newCylinders * C);
    const uint32_t count = isNew ? row_.newCylinders * C : row_.cylinders * C;
    const std::string file = disk_.dir / "state.img";
    DumpVolume(disk_.base, &state, own, kStart, entry->count, file);
    const std::string verdict = Verdict(file);
    const bool whole = entry->type != movedisk::kMarkerType &&
                       (layout == oldLayout_ || layout == newLayout_) && entry->count == count &&
                       verdict == (isNew ? newVerdict_ : disk_.verdict);
    if (!whole) {
      ++tally->unwhole;
      ADD_FAILURE() << "after the next start: type " << std::hex << int{entry->type} << std::dec
                    << ", " << entry->count << " sectors, "
                    << (layout == oldLayout_   ? "the old layout"
                        : layout == newLayout_ ? "the new layout"
                                               : "neither layout")
                    << "\n"
                    << FsckReport(file) << (verdict.size() < 2000 ? verdict : "");
      return;
    }
    (isNew ? tally->news : tally->olds) += 1;
  }

  // Every sampled prefix, and every one at a write of the tables or of the journal.
  Tally EveryPrefix() {
    Tally tally;
    const Log& log = logged_.writes;
    const std::vector<size_t> prefixes = movereplay::Prefixes(
        log, kSampled, [](uint64_t lba) { return lba < kStart; });
    Writes running;
    size_t applied = 0;
    for (size_t n : prefixes) {
      for (; applied < n; ++applied) running.Put(log[applied].lba, log[applied].data.data());
      Judge(running, "power lost after " + N(n) + " of " + N(log.size()) + " sectors", &tally);
    }
    return tally;
  }

  // A power loss while the next start makes good a step cut short in either phase (the old
  // volume's relocation given back, the new layout's writes made again): the start after it
  // leaves the old volume or the new one whole all the same.
  Tally DuringTheStart(size_t samples) {
    Tally tally;
    const Log& log = logged_.writes;
    for (uint8_t phase : {MOVE_PHASE_PREPARED, MOVE_PHASE_REDO}) {
      std::vector<size_t> in;
      for (size_t n = 0; n <= log.size(); ++n)
        if (movereplay::PhaseAfter(log, n) == phase) in.push_back(n);
      EXPECT_FALSE(in.empty()) << "no prefix in phase " << int{phase};
      if (in.empty()) continue;
      const size_t n = in[in.size() / 2];
      Writes state = movereplay::Prefix(log, n);
      const Log resume = movereplay::StartOn(disk_.image, &state, "", true).log;
      EXPECT_FALSE(resume.empty()) << "the start after " << n << " writes wrote nothing";
      const std::vector<size_t> prefixes = movereplay::Prefixes(
          resume, samples, [](uint64_t lba) { return lba < kStart; });
      size_t applied = 0;
      for (size_t m : prefixes) {
        for (; applied < m; ++applied) state.Put(resume[applied].lba, resume[applied].data.data());
        Judge(state, "power lost after " + N(n) + " of " + N(log.size()) + " sectors, and after " +
                         N(m) + " of the " + N(resume.size()) + " of the start after",
              &tally);
      }
    }
    return tally;
  }

  // States in which a stretch of writes between two barriers reached the disk in part: every
  // write before the stretch, and a random subset of its own.
  Tally Reordered(size_t count) {
    Tally tally;
    const Log& log = logged_.writes;
    std::vector<std::pair<size_t, size_t>> stretches;
    size_t from = 0;
    std::vector<uint64_t> barriers = logged_.flushes;
    barriers.push_back(log.size());
    for (uint64_t b : barriers) {
      if (b > from + 1) stretches.emplace_back(from, static_cast<size_t>(b));
      from = std::max<size_t>(from, b);
    }
    if (stretches.empty()) return tally;
    std::mt19937 random(7);
    // Stretches evenly over the operation, and the last ones (the commit's) a few times each.
    const size_t tail = std::min<size_t>(stretches.size(), 4);
    const size_t even = count - std::min(count / 4, tail * 8);
    for (size_t k = 0; k < count; ++k) {
      const size_t at = k < even ? k * stretches.size() / even
                                 : stretches.size() - 1 - (k - even) % tail;
      const auto [first, end] = stretches[at];
      Writes state = movereplay::Prefix(log, first);
      size_t kept = 0;
      for (size_t i = first; i < end; ++i)
        if (random() % 2 == 0) {
          state.Put(log[i].lba, log[i].data.data());
          ++kept;
        }
      Judge(state, "writes " + N(first) + "-" + N(end) + " of " + N(log.size()) + ", " +
                       N(kept) + " of them kept",
            &tally);
    }
    return tally;
  }

 private:
  const Row& row_;
  const RowDisk& disk_;
  Logged logged_;
  std::vector<uint8_t> oldLayout_, newLayout_;
  std::string newVerdict_;
};

// FAT32 volumes hold a little more than the fewest clusters FAT32 takes, of the smallest size
// the limits offer FAT32 (4 KB).
const Row kRows[] = {
    {"FAT32 grow", "-F 32 -s 8", 540, 600, 0, 0, 55},
    {"FAT16 to FAT32", "-F 16 -s 16", 540, 540, 4096, FAT_TYPE_32, 55},
    {"FAT32 to FAT16", "-F 32 -s 8", 540, 540, 8192, FAT_TYPE_16, 55},
    {"FAT16 cluster size", "-F 16 -s 4", 40, 40, 8192, 0, 55},
    {"FAT32 shrink", "-F 32 -s 8", 600, 540, 0, 0, 91},
};

class FatResizePowerLoss : public ::testing::TestWithParam<Row> {};

TEST_P(FatResizePowerLoss, EveryPrefixLeavesTheOldVolumeOrTheNewOneWhole) {
  const Row& row = GetParam();
  std::unique_ptr<RowDisk> disk(MakeDisk(row));
  if (HasFatalFailure()) return;
  RowReplay replay(row, *disk);
  ASSERT_EQ(replay.logged().result, KV_OK);
  ASSERT_EQ(replay.newVerdict(), disk->verdict) << "the operation itself";
  ASSERT_TRUE(replay.Changed());
  const Tally prefixes = replay.EveryPrefix();
  const Tally reordered = replay.Reordered(kReordered);
  const Tally restarted = replay.DuringTheStart(kDuringTheStart);
  std::printf("%-20s writes %zu barriers %zu | prefixes %zu: old %zu new %zu unwhole %zu | "
              "reordered %zu: old %zu new %zu unwhole %zu\n",
              row.name, replay.logged().writes.size(), replay.logged().flushes.size(),
              prefixes.judged, prefixes.olds, prefixes.news, prefixes.unwhole, reordered.judged,
              reordered.olds, reordered.news, reordered.unwhole);
  std::printf("%-20s during the next start %zu: old %zu new %zu unwhole %zu\n", row.name,
              restarted.judged, restarted.olds, restarted.news, restarted.unwhole);
  EXPECT_GE(prefixes.judged, 150u);
  EXPECT_GT(prefixes.olds, 0u);
  EXPECT_GT(prefixes.news, 0u);
  RecordProperty("prefixes", static_cast<int>(prefixes.judged));
  RecordProperty("unwhole",
                 static_cast<int>(prefixes.unwhole + reordered.unwhole + restarted.unwhole));
}

INSTANTIATE_TEST_SUITE_P(Rows, FatResizePowerLoss, ::testing::ValuesIn(kRows),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace

}  // namespace fat_resize_power_loss_test
