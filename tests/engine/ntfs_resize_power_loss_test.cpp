// NTFS shrinks and grows cut short by a power loss: each runs once on a disk in memory with its
// write log, and the log is played onto the disk as it was up to sampled prefixes (every write
// of the tables and of the journal among them), and again with the writes between two barriers
// kept in random subsets, as a disk may keep them, and with the next start cut short in turn.
// The engine starts on each result as the machine's next start would; after it the partition
// holds the old volume at its old size or the new one at its new size, under its real type,
// which ntfsfix -n, ntfsresize --info and our own check pass and whose files ntfscat reads as
// they were written.  The volume is made by mkntfs and ntfs-3g's tools, its files written past
// the end a shrink cuts off.  Each row's states are judged in slices, a ctest entry each (see
// move_replay.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvlimits.h"
#include "engine/kvmove_journal.h"
#include "move_replay.h"
#include "ntfs_fixture.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_resize_power_loss_test {

namespace {

using kvtest::Quote;
using movereplay::Image;
using movereplay::Writes;
using ntfstest::kCylinder;
using ntfstest::kStart;

constexpr uint32_t kVolumeMib = 64;
constexpr uint32_t kClusterBytes = 1024;
constexpr uint32_t kDiskSectors = 17 * kCylinder;
// Prefixes sampled evenly over each log, besides those at the writes of the tables and of the
// journal; states with the writes of one stretch between barriers kept in part; prefixes of the
// writes of a start that makes good a resize cut short, in each phase of its journal.
constexpr size_t kSampled = 160;
constexpr size_t kReordered = 80;
constexpr size_t kDuringTheStart = 12;
// The ctest entries each row's states are shared out among.
constexpr uint32_t kSlices = 4;

// The files, written past the first 51 MiB of the volume: "name=size:seed".
const std::vector<std::string> kFiles = {"a.bin=300000:2", "b.txt=5000:3",  "c.bin=1200000:4",
                                         "d.txt=700:5",    "e.bin=90000:6", "f.bin=2500:7",
                                         "g.bin=40000:8",  "h.txt=1:9"};

std::string Name(const std::string& file) { return file.substr(0, file.find('=')); }

// The outside tools on a volume file, in one shell under one time limit (a tool that hangs cuts
// the verdict short): ntfsfix -n's and ntfsresize --info's exit status, then every file as
// ntfscat reads it, with its digest.
std::string Verdict(const std::string& file) {
  const kvtest::TempDir out;
  std::string script =
      "ntfsfix -n \"$f\" >/dev/null 2>&1; echo \"ntfsfix $?\"; "
      "ntfsresize --info -f \"$f\" >/dev/null 2>&1; echo \"ntfsresize $?\"";
  for (const std::string& f : kFiles)
    script += "; ntfscat -f \"$f\" " + Name(f) + " >\"$d/" + Name(f) + "\" 2>/dev/null";
  std::string verdict;
  kvtest::Run("f=" + Quote(file) + " d=" + Quote(out.path()) + " timeout 120 sh -c " +
                  Quote(script),
              &verdict);
  return verdict + movereplay::FileDigests(out.path());
}

// What the outside tools say of a volume file, for the failure messages.
std::string Report(const std::string& file) {
  std::string out;
  kvtest::Run("(ntfsfix -n " + Quote(file) + "; ntfsresize --info -f " + Quote(file) +
                  ") 2>&1 | grep -v '^ *$' | tail -25",
              &out);
  return out;
}

// The disk: the volume as the one primary partition, from sector 63, room after it to grow.
struct Disk {
  kvtest::TempDir dir;
  Image image;
  std::string verdict;   // of the volume as made
  uint32_t sectors = 0;
};

const Disk& TheDisk() {
  static const Disk* disk = [] {
    auto* d = new Disk;
    ntfstest::NtfsDisk made(d->dir, "p", kVolumeMib, kClusterBytes,
                            ntfstest::NtfsDisk::PlacedHigh{{"44M", "7M"}, kFiles}, kDiskSectors);
    d->sectors = made.sectors();
    d->verdict = Verdict(made.Part(kStart, d->dir / "base.vol"));
    EXPECT_EQ(d->verdict.rfind("ntfsfix 0\nntfsresize 0\n", 0), 0u) << d->verdict;
    d->image.bytes = std::make_shared<const std::vector<uint8_t>>(
        kvtest::ReadFileRange(made.image(), 0, size_t{kDiskSectors} * 512));
    d->image.heads = 255;
    d->image.spt = 63;
    return d;
  }();
  return *disk;
}

// The resize of the partition to `newSectors` through the limits.
KVRET Resize(KVPARTITION* p, uint32_t newSectors) {
  PARTITION_LIMITS* raw = nullptr;
  EXPECT_EQ(enGetResizeLimits(p, &raw, 0), KV_OK);
  std::unique_ptr<PARTITION_LIMITS> limits(raw);
  if (limits == nullptr) return ERR_BAD_ARGUMENT;
  EXPECT_EQ(limits->SetSize(newSectors), newSectors);
  return enResize(p, limits.get(), 0);
}

// The volume size its boot sector names.
uint64_t BootTotal(const uint8_t* boot) {
  uint64_t total = 0;
  for (int i = 7; i >= 0; --i) total = total << 8 | boot[40 + i];
  return total;
}

class ResizeReplay : public movereplay::StepReplay {
 public:
  ResizeReplay(const Disk& disk, uint32_t newSectors)
      : StepReplay(disk.image, kStart,
                   [newSectors](KVPARTITION* p) { return Resize(p, newSectors); }),
        disk_(disk),
        newSectors_(newSectors),
        volumes_(disk.image, kStart, disk.dir / "state.vol", Verdict) {
    oldTotal_ = BootTotal(movereplay::SectorAt(disk_.image, nullptr, Writes(), kStart));
    newTotal_ = BootTotal(movereplay::SectorAt(disk_.image, nullptr, logged_.written, kStart));
    newVerdict_ = volumes_.Of(nullptr, logged_.written, newSectors_);
  }
  const std::string& newVerdict() const { return newVerdict_; }
  bool Changed() const { return oldTotal_ != newTotal_; }
  const movereplay::VolumeVerdicts& volumes() const { return volumes_; }

 private:
  // After the engine's start on the disk `state`: the partition is the old volume or the new
  // one, whole, under its real type, which our own check passes too.
  movereplay::Outcome JudgeStarted(const Writes& state, movereplay::AfterStart& after) override {
    const movedisk::Listed& entry = *after.entry;
    const Writes& own = after.own();
    const uint64_t total = BootTotal(movereplay::SectorAt(disk_.image, &state, own, kStart));
    const bool isNew = total == newTotal_ && entry.count == newSectors_;
    const bool isOld = total == oldTotal_ && entry.count == disk_.sectors;
    const std::string verdict = volumes_.Of(&state, own, entry.count);
    KVRET checked = KV_OK;
    {
      kvtest::DebugCapture quiet;
      movedisk::Session session(std::move(after.disk), "");
      KVPARTITION* p = movedisk::Session::At(kStart);
      checked = p != nullptr ? enCheck(p, 0) : ERR_BAD_ARGUMENT;
      session.Stop();
    }
    const bool whole = entry.type == 0x07 && (isOld || isNew) && checked == KV_OK &&
                       verdict == (isNew ? newVerdict_ : disk_.verdict);
    if (!whole) {
      ADD_FAILURE() << "after the next start: type " << std::hex << int{entry.type} << std::dec
                    << ", " << entry.count << " sectors, the boot sector names " << total
                    << (isOld   ? " (the old volume)"
                        : isNew ? " (the new volume)"
                                : "")
                    << ", our check " << checked << "\n"
                    << verdict << Report(volumes_.File(&state, own, entry.count));
      return movereplay::Outcome::kUnwhole;
    }
    return isNew ? movereplay::Outcome::kNew : movereplay::Outcome::kOld;
  }

  const Disk& disk_;
  uint32_t newSectors_;
  movereplay::VolumeVerdicts volumes_;
  uint64_t oldTotal_ = 0, newTotal_ = 0;
  std::string newVerdict_;
};

struct Row {
  const char* name;
  uint32_t cylinders;   // the partition's end after the resize, in cylinders
};

// The volume ends at cylinder 8: a shrink to 5 cuts its last three cylinders (every file lies
// in them); one to 3 cuts off $MFTMirr too (mkntfs puts it in the middle of the volume), which
// the boot sectors then name at its new place; the grow doubles it.
const Row kRows[] = {{"shrink", 5}, {"shrink_past_the_mirror", 3}, {"grow", 16}};

class NtfsResizePowerLoss
    : public ::testing::TestWithParam<std::tuple<Row, movereplay::Slice>> {};

TEST_P(NtfsResizePowerLoss, EveryPrefixLeavesTheOldVolumeOrTheNewOneWhole) {
  const auto& [row, slice] = GetParam();
  const Disk& disk = TheDisk();
  if (HasFatalFailure()) return;
  ResizeReplay replay(disk, row.cylinders * kCylinder - kStart);
  ASSERT_EQ(replay.logged().result, KV_OK);
  ASSERT_TRUE(replay.Changed());
  // The whole resize: the same files, the checkers pass.
  ASSERT_EQ(replay.newVerdict(), disk.verdict) << "the resize itself";
  const movereplay::StepStates states = replay.States(slice);
  const movereplay::Tally prefixes = states.EveryPrefix(kSampled, replay.Judging());
  const movereplay::Tally reordered = states.Reordered(kReordered, replay.Judging());
  const movereplay::Tally restarted = states.DuringTheStart(kDuringTheStart, replay.Judging());
  std::printf(
      "NTFS %-22s %s: writes %zu barriers %zu | prefixes %zu of %zu: old %zu new %zu unwhole "
      "%zu | reordered %zu of %zu: old %zu new %zu unwhole %zu | during the next start %zu of "
      "%zu: old %zu new %zu unwhole %zu | volumes read by the tools %zu of %zu\n",
      row.name, movereplay::SliceName(slice).c_str(), replay.logged().writes.size(),
      replay.logged().flushes.size(), prefixes.judged, prefixes.total, prefixes.olds,
      prefixes.news, prefixes.unwhole, reordered.judged, reordered.total, reordered.olds,
      reordered.news, reordered.unwhole, restarted.judged, restarted.total, restarted.olds,
      restarted.news, restarted.unwhole, replay.volumes().judged(), replay.volumes().asked());
  // A log of fewer sectors is judged at every prefix.
  EXPECT_GE(prefixes.total, std::min<size_t>(150, replay.logged().writes.size() + 1));
  // Nothing written is the old volume, every write the new one.
  if (prefixes.none) EXPECT_EQ(*prefixes.none, movereplay::Outcome::kOld);
  if (prefixes.all) EXPECT_EQ(*prefixes.all, movereplay::Outcome::kNew);
  RecordProperty("prefixes", static_cast<int>(prefixes.judged));
  RecordProperty("unwhole",
                 static_cast<int>(prefixes.unwhole + reordered.unwhole + restarted.unwhole));
}

INSTANTIATE_TEST_SUITE_P(Rows, NtfsResizePowerLoss,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::ValuesIn(movereplay::Slices(kSlices))),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  movereplay::SliceName(std::get<1>(info.param));
                         });

}   // namespace

}   // namespace ntfs_resize_power_loss_test
