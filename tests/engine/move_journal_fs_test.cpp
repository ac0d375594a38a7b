// Overlapping moves of FAT, ext2 and NTFS volumes made by the outside tools (and of an HPFS
// volume of our own format), cut short by a power loss after every sampled write and finished
// or undone at the next engine start (see move_replay.h); the whole move's result and a sample
// of the resumed ones are judged by fsck.fat -n, e2fsck -fn, ntfsfix -n or the HPFS reader and
// by the hashes of every file.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ext2_fixture.h"
#include "hpfs_fixture.h"
#include "hpfs_relocate_fixture.h"
#include "move_replay.h"
#include "ntfs_fixture.h"
#include "outside_layouts.h"
#include "tests/support/test_support.h"
#include "table_image.h"
#include "engine/mbr_ondisk.h"

// This file's names stay its own when test files are compiled together.
namespace move_journal_fs_test {

namespace {

using movedisk::C;   // 16 heads of 63 sectors
using movedisk::kSpt;
using movedisk::kUnknownType;
using movedisk::Region;
using movereplay::Image;
using movereplay::MoveCase;
using outside::MustRun;
using outside::N;
using kvtest::Quote;

// Resumed results judged by the outside tools, besides the whole move's.
constexpr size_t kJudged = 4;

// ---- The disk of FAT and ext2 volumes --------------------------------------------------------
//
//        primary, FAT12            [63, C)      drive C:, which the running system keeps
//   FP   primary, FAT12            [3C, 7C)
//   XP   primary, ext2             [10C, 14C)
//   E    extended                  [16C, 28C)
//   FL   logical, FAT12            [16C + 63, 20C)
//   XL   logical, ext2             [22C + 63, 26C)
constexpr uint32_t kCylinders = 28;
constexpr uint32_t kFpStart = 3 * C, kFpCount = 4 * C;
constexpr uint32_t kXpStart = 10 * C, kXpCount = 4 * C;
constexpr uint32_t kEStart = 16 * C, kECount = 12 * C;
constexpr uint32_t kFlStart = 16 * C + kSpt, kFlCount = 4 * C - kSpt;
constexpr uint32_t kXlEpbr = 22 * C;
constexpr uint32_t kXlStart = 22 * C + kSpt, kXlCount = 4 * C - kSpt;

const std::vector<Region> kVolumes = {
    {kFpStart, kFpCount}, {kXpStart, kXpCount}, {kFlStart, kFlCount}, {kXlStart, kXlCount}};

std::vector<Region> AllBut(uint32_t start) {
  std::vector<Region> others;
  for (const Region& r : kVolumes)
    if (r.start != start) others.push_back(r);
  return others;
}

// One shell run on a volume file (few forks: the test process is large): the outside
// checker's exit status on the first line ("checker 0"), then the hashes of the volume's files
// as `list` prints them.  A `list` that copies the files into the folder "$d" and ends by
// printing "tree" has their hashes taken here.
std::string Verdict(const std::string& checker, const std::string& list, const std::string& file) {
  kvtest::TempDir d;
  std::string out;
  kvtest::Run("f=" + Quote(file) + "; d=" + Quote(d.path()) + "; " + checker +
                  " \"$f\" >/dev/null 2>&1; echo \"checker $?\"; " + list,
              &out);
  const std::string tree = "tree\n";
  if (out.ends_with(tree))
    out.replace(out.size() - tree.size(), tree.size(), kvtest::TreeSha256sums(d.path()));
  return out;
}

// The files of a FAT volume as mtools reads them, and of an ext2 volume as debugfs does:
// "hash  ./path" lines, sorted.
const char* const kFatList =
    "MTOOLS_SKIP_CHECK=1 mcopy -s -n -i \"$f\" ::/ \"$d\" >/dev/null 2>&1 && echo tree";
const char* const kExt2List = "debugfs -R \"rdump / $d\" \"$f\" >/dev/null 2>&1 && echo tree";

// The disk, built once: the table, then each volume made on a file of its own and put in.
struct FsDisk {
  kvtest::TempDir dir;
  Image image;
  std::map<uint32_t, std::string> verdicts;   // what Verdict says of each volume, by start
};

const FsDisk& Disk() {
  static const FsDisk* disk = [] {
    auto* d = new FsDisk;
    tableimage::TableImage t(uint64_t{kCylinders} * C, movedisk::kHeads, kSpt);
    t.Primary(0, 0x01, kSpt, C - kSpt)
        .Primary(1, 0x06, kFpStart, kFpCount)
        .Primary(2, 0x83, kXpStart, kXpCount)
        .Primary(3, 0x05, kEStart, kECount)
        .Logical(kEStart, 0x06, kFlStart, kFlCount)
        .Link(kEStart, kEStart, kXlEpbr, kXlStart + kXlCount - kXlEpbr)
        .Logical(kXlEpbr, 0x83, kXlStart, kXlCount);
    const std::string image = d->dir / "disk.img";
    t.WriteTo(image);
    outside::PutSystemDrive(d->dir, image, kSpt, C);
    const std::string tree = d->dir / "tree";
    MustRun("mkdir -p " + Quote(tree + "/SUB/DEEP") + " && head -c 900000 /dev/urandom > " +
            Quote(tree + "/DATA.BIN") + " && head -c 90000 /dev/urandom > " +
            Quote(tree + "/SUB/MID.BIN") + " && head -c 333 /dev/urandom > " +
            Quote(tree + "/SUB/DEEP/SMALL.TXT"));
    for (const Region& r : kVolumes) {
      const bool fat = r.start == kFpStart || r.start == kFlStart;
      const std::string volume = d->dir / ("v" + N(r.start) + ".img");
      kvtest::MakeSparseImage(volume, r.count);
      if (fat) {
        const uint32_t hidden = r.start == kFlStart ? kSpt : r.start;
        MustRun("mkfs.fat -F 12 -s 1 -h " + N(hidden) + " " + Quote(volume) + " >/dev/null");
        MustRun("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + Quote(volume) + " " + Quote(tree) + "/* ::/");
        d->verdicts[r.start] = Verdict("fsck.fat -n", kFatList, volume);
      } else {
        MustRun("mke2fs -q -F " + ext2test::kUnderstood + " -b 1024 -d " + Quote(tree) + " " +
                Quote(volume));
        d->verdicts[r.start] = Verdict("e2fsck -fn", kExt2List, volume);
      }
      // The checker passes and every file is listed.
      EXPECT_EQ(d->verdicts[r.start].rfind("checker 0\n", 0), 0u) << d->verdicts[r.start];
      EXPECT_NE(d->verdicts[r.start].find("DATA.BIN"), std::string::npos) << d->verdicts[r.start];
      kvtest::CopySectors(volume, 0, r.count, image, r.start, false);
    }
    d->image.bytes = std::make_shared<const std::vector<uint8_t>>(
        kvtest::ReadFileRange(image, 0, size_t{kCylinders} * C * 512));
    d->image.heads = movedisk::kHeads;
    d->image.spt = kSpt;
    return d;
  }();
  return *disk;
}

// The checker passes on the moved volume and its files are those of the volume made.
movereplay::VolumeJudge FatJudge(uint32_t original) {
  return [original](const std::string& file, uint32_t) {
    EXPECT_EQ(Verdict("fsck.fat -n", kFatList, file), Disk().verdicts.at(original));
  };
}

movereplay::VolumeJudge Ext2Judge(uint32_t original) {
  return [original](const std::string& file, uint32_t) {
    EXPECT_EQ(Verdict("e2fsck -fn", kExt2List, file), Disk().verdicts.at(original));
  };
}

void Check(const MoveCase& c, const movereplay::VolumeJudge& judge) {
  SCOPED_TRACE(c.name);
  movereplay::MoveReplay(Disk().image, c, AllBut(c.old), "")
      .CheckEveryPrefix(judge, kJudged, Disk().dir / "judged.img");
}

TEST(MoveJournalFs, AFatPrimaryMovedUpIsFinishedOrUndoneAfterAPowerLossAtEveryPrefix) {
  Check({"FAT primary up, distance below a buffer", kFpStart, kFpStart + C, false, kFpStart,
         kFpCount, kFpStart + C},
        FatJudge(kFpStart));
}

TEST(MoveJournalFs, AFatLogicalMovedUpIsFinishedOrUndoneAfterAPowerLossAtEveryPrefix) {
  Check({"FAT logical up, distance above a buffer", kFlStart, kFlStart + C, true, kFlStart,
         kFlCount, kFlStart + C},
        FatJudge(kFlStart));
}

TEST(MoveJournalFs, Ext2VolumesMovedDownAreFinishedOrUndoneAfterAPowerLossAtEveryPrefix) {
  Check({"ext2 primary down, distance above a buffer", kXpStart, kXpStart - C, true, kXpStart,
         kXpCount, kXpStart - C},
        Ext2Judge(kXpStart));
  Check({"ext2 logical down, distance below a buffer", kXlStart, kXlStart - C, false, kXlStart,
         kXlCount, kXlStart - C},
        Ext2Judge(kXlStart));
}

// A machine folder with the disk as it was built, for the test driver.
struct Machine {
  kvtest::TempDir folder;
  const std::string image = folder / "disk.img";
  Machine() { kvtest::WriteFileBytes(image, *Disk().image.bytes); }
  // machine.ini: the disk, and `faults` (its fault lines).
  void Ini(const std::string& faults) const {
    kvtest::WriteFileText(folder / "machine.ini",
                          "[disk0]\npath = disk.img\ngeometry = 16/63\n" + faults);
  }
  std::string Kvctl() const { return Quote(KVCTL_PATH) + " --machine " + Quote(folder.path()); }
};

// The test driver on a machine whose disk loses its power in the middle of a move: the next
// run finishes it and says so once, on standard error and in its JSON; the run after says
// nothing; the volume is whole at its new place.
TEST(MoveJournalFs, TheTestDriverFinishesAMoveItsPowerLossInterruptedAndSaysSoOnce) {
  const Machine machine;
  const std::string& image = machine.image;
  // Half the volume's data: past the point of no return.
  machine.Ini("power_loss_after = 600\n");
  const std::string kvctl = machine.Kvctl();
  // The move never learns of the loss; its check at the end reads what did not arrive.
  std::string out;
  kvtest::Run(kvctl + " move 0 " + N(kFpStart) + " " + N(kFpStart + C) + " 2>&1", &out);
  machine.Ini("");
  ASSERT_EQ(kvtest::Run(kvctl + " list 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("kvctl: The interrupted move of a partition of 2.0 MB from sector " +
                     N(kFpStart) + " to sector " + N(kFpStart + C) + " of disk 1 was finished."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"resumed\":[{\"disk\":0,\"start\":" + N(kFpStart + C) + ",\"count\":" +
                     N(kFpCount) + ",\"result\":0,"),
            std::string::npos)
      << out;
  ASSERT_EQ(kvtest::Run(kvctl + " list 2>&1", &out), 0) << out;
  EXPECT_EQ(out.find("resumed"), std::string::npos) << out;
  EXPECT_EQ(out.find("interrupted"), std::string::npos) << out;
  const std::string volume = machine.folder / "volume.img";
  kvtest::CopySectors(image, kFpStart + C, kFpCount, volume, 0, true);
  EXPECT_EQ(Verdict("fsck.fat -n", kFatList, volume), Disk().verdicts.at(kFpStart));
}

// ---- Signals -------------------------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP during a move through the test driver, sent by the disk when it
// has written a given number of sectors: before the move's point of no return the move stops
// at its next progress call and rolls back (nothing changed but free space the data was going
// to); after it the move runs to its end and the driver then ends with the signal; a second
// signal ends it at once, and the next run finishes the move.
TEST(MoveSignals, ASignalBeforeThePointOfNoReturnStopsTheMoveAndOneAfterItIsDeferredToItsEnd) {
  // Down: the first cylinder of data goes to free space before the old place is reached.
  const MoveCase c = {"FAT primary down", kFpStart, kFpStart - C, false, kFpStart, kFpCount,
                      kFpStart - C};
  movereplay::MoveReplay replay(Disk().image, c, AllBut(c.old), "");
  ASSERT_TRUE(replay.Usable());
  // The sectors written before the point of no return, and in all.
  const size_t point = replay.point(), all = replay.log().size();
  ASSERT_GT(point, 100u) << "no data is carried before the point of no return";
  struct Case {
    const char* name;
    std::string signals;   // signal_after
    const char* status;    // kvctl's exit status, as the shell gives it
    const char* result;    // the JSON's result ("": no JSON, the process ended at once)
    bool moved;            // where the volume is after the next run
  };
  const Case cases[] = {
      {"SIGINT before anything of the move", "1:INT", "130", "\"result\":7", false},
      {"SIGTERM with data under way before the point of no return",
       N(point - 20) + ":TERM", "143", "\"result\":7", false},
      {"SIGINT after the point of no return", N((point + all) / 2) + ":INT", "130",
       "\"result\":0", true},
      {"SIGHUP after the point of no return", N(point + 5) + ":HUP", "129", "\"result\":0",
       true},
      {"two SIGINTs after the point of no return", N((point + all) / 2) + ":INT, " +
       N((point + all) / 2 + 30) + ":INT", "130", "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Machine machine;
    const std::string& image = machine.image;
    machine.Ini("signal_after = " + k.signals + "\n");
    const std::string kvctl = machine.Kvctl();
    std::string out;
    kvtest::Run(kvctl + " move 0 " + N(c.start) + " " + N(c.newStart) + " 2>/dev/null; echo \"exit $?\"",
                &out);
    EXPECT_NE(out.find(std::string("exit ") + k.status + "\n"), std::string::npos) << out;
    if (*k.result != '\0') {
      EXPECT_NE(out.find(k.result), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("\"result\""), std::string::npos) << out;
    }
    if (!k.moved) {
      // Nothing changed but the free space below the partition the data was going to.
      const std::vector<uint8_t> after = kvtest::ReadFileRange(image, 0, Disk().image.bytes->size());
      ASSERT_EQ(after.size(), Disk().image.bytes->size());
      for (uint64_t s = 0; s < after.size() / 512; ++s) {
        if (s >= c.now && s < c.old) continue;
        ASSERT_EQ(std::memcmp(after.data() + s * 512, Disk().image.bytes->data() + s * 512, 512), 0)
            << "sector " << s << " changed";
      }
    }
    // The next run finds the move done, or finishes it.
    machine.Ini("");
    ASSERT_EQ(kvtest::Run(kvctl + " list 2>/dev/null", &out), 0) << out;
    const uint32_t place = k.moved ? c.now : c.old;
    EXPECT_NE(out.find("{\"disk\":0,\"start\":" + N(place) + ",\"count\":" + N(c.size) +
                       ",\"end\":" + N(place + c.size - 1) + ",\"type\":6,"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("\"type\":60"), std::string::npos) << out;
    const std::string volume = machine.folder / "volume.img";
    kvtest::CopySectors(image, place, c.size, volume, 0, true);
    EXPECT_EQ(Verdict("fsck.fat -n", kFatList, volume), Disk().verdicts.at(kFpStart));
  }
}

// ---- NTFS volumes ----------------------------------------------------------------------------

// A volume of 512-byte clusters made by mkntfs (and the fixture script) with three files, on a
// disk of 12 cylinders of its own:
//   primary        the one partition                           [C, 9C)
//   logical        the second of the chain: a small logical of  [4C + 63, 12C)
//                  no file system in [2C + 63, 3C), then it
constexpr uint32_t kNtStart = C, kNtCount = 8 * C;
constexpr uint32_t kNtExtended = 2 * C, kNtFirstLogical = 2 * C + kSpt;
constexpr uint32_t kNtEpbr = 4 * C, kNtLogicalStart = 4 * C + kSpt, kNtLogicalCount = 8 * C - kSpt;
constexpr const char* kNtfsFiles[][3] = {
    {"big.bin", "200000", "3"}, {"small.txt", "700", "2"}, {"mid", "20000", "5"}};

struct NtfsDisk {
  kvtest::TempDir dir;
  Image image;
};

const NtfsDisk& Ntfs(bool logical) {
  auto make = [](bool logical) {
    auto* n = new NtfsDisk;
    const uint32_t start = logical ? kNtLogicalStart : kNtStart;
    const uint32_t count = logical ? kNtLogicalCount : kNtCount;
    std::string files;
    for (const auto& f : kNtfsFiles) files += std::string(" --file ") + f[0] + "=" + f[1] + ":" + f[2];
    const std::string volume = n->dir / "ntfs.vol";
    ntfstest::MakeVolume(volume, "4 512 --sectors " + N(count) + files);
    tableimage::TableImage t(uint64_t{12} * C, movedisk::kHeads, kSpt);
    if (logical) {
      t.Primary(0, 0x05, kNtExtended, 10 * C)
          .Logical(kNtExtended, kUnknownType, kNtFirstLogical, C - kSpt)
          .Link(kNtExtended, kNtExtended, kNtEpbr, 8 * C)
          .Logical(kNtEpbr, 0x07, start, count);
    } else {
      t.Primary(0, 0x07, start, count);
    }
    const std::string image = n->dir / "disk.img";
    t.WriteTo(image);
    kvtest::CopySectors(volume, 0, count, image, start, false);
    std::vector<uint8_t> bytes = kvtest::ReadFileRange(image, 0, size_t{12} * C * 512);
    // The boot sector and its copy in the volume's last sector name where it starts (a
    // logical volume: from its table sector).
    for (uint64_t sector : {uint64_t{start}, uint64_t{start} + count - 1})
      PutLe32(bytes.data() + sector * 512 + 0x1C, logical ? kSpt : start);
    n->image.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    n->image.heads = movedisk::kHeads;
    n->image.spt = kSpt;
    return n;
  };
  static const NtfsDisk* primary = nullptr;
  static const NtfsDisk* chained = nullptr;
  const NtfsDisk*& disk = logical ? chained : primary;
  if (disk == nullptr) disk = make(logical);
  return *disk;
}

// The files as ntfscat reads them: a hash line each.
std::string NtfsList() {
  std::string list = "true";
  for (const auto& f : kNtfsFiles)
    list += std::string("; ntfscat -f \"$f\" ") + f[0] + " | sha256sum";
  return list;
}

void NtfsJudge(const std::string& file, uint32_t) {
  // What the files hold: the payloads the fixture script wrote.
  static const std::string expected = [] {
    std::string text = "checker 0\n";
    for (const auto& f : kNtfsFiles)
      text += ntfstest::resize::Hash(ntfstest::Python() + Quote(ntfstest::kScript) + " payload " + f[1] +
                                     " " + f[2]);
    return text;
  }();
  EXPECT_EQ(Verdict("ntfsfix -n", NtfsList(), file), expected);
}

TEST(MoveJournalFs, AnNtfsVolumeMovedUpIsFinishedOrUndoneAfterAPowerLossAtEveryPrefix) {
  const MoveCase c = {"NTFS primary up, distance above a buffer", kNtStart, kNtStart + C, true,
                      kNtStart, kNtCount, kNtStart + C};
  movereplay::MoveReplay(Ntfs(false).image, c, {}, "")
      .CheckEveryPrefix(NtfsJudge, kJudged, Ntfs(false).dir / "judged.img");
}

TEST(MoveJournalFs, AnNtfsLogicalMovedDownIsFinishedOrUndoneAfterAPowerLossAtEveryPrefix) {
  const MoveCase c = {"NTFS logical down, distance below a buffer", kNtLogicalStart,
                      kNtLogicalStart - C, false, kNtLogicalStart, kNtLogicalCount,
                      kNtLogicalStart - C};
  movereplay::MoveReplay(Ntfs(true).image, c, {{kNtFirstLogical, C - kSpt}}, "")
      .CheckEveryPrefix(NtfsJudge, kJudged, Ntfs(true).dir / "judged.img");
}

// ---- An HPFS volume --------------------------------------------------------------------------

// A volume formatted by the engine with files placed by the test, the one partition of a disk
// of 255 heads: [63, 3 cylinders), moved up a cylinder (more than a copy buffer).
struct HpfsDisk {
  kvtest::TempDir dir;
  Image image;
  std::vector<std::string> tree;   // what the reader lists of the volume made
};

constexpr uint32_t kHpCylinder = hpfstest::kHeads * hpfstest::kSpt;
constexpr uint32_t kHpCount = 3 * kHpCylinder - hpfstest::kStart;

const HpfsDisk& Hpfs() {
  static const HpfsDisk* hpfs = [] {
    auto* h = new HpfsDisk;
    const std::string image = hpfstest::PartitionImage(h->dir, kHpCount, "07", kHpCylinder);
    {
      hpfstest::EngineOnImage engine(image);
      EXPECT_EQ(hpfstest::FormatLocked(engine.record(), "journal"), KV_OK);
      hpfsreloc::VolumeLayout layout;
      layout.files = {{"A.DAT", 3000, {{3100, 120}}}, {"B.DAT", 3004, {{20000, 300}}}};
      layout.dirs = {{"SUB", 3008, 3012, {{"C.DAT", 3016, {{40000, 900}}}}}};
      hpfsreloc::BuildVolume(engine.record(), layout);
    }
    const hpfstest::ReaderResult r = hpfstest::RunReader(h->dir, image);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.tree.size(), 4u) << r.output;
    h->tree = r.tree;
    h->image.bytes = std::make_shared<const std::vector<uint8_t>>(
        kvtest::ReadFileRange(image, 0, size_t{4} * kHpCylinder * 512));
    h->image.heads = hpfstest::kHeads;
    h->image.spt = hpfstest::kSpt;
    return h;
  }();
  return *hpfs;
}

TEST(MoveJournalFs, AnHpfsVolumeMovedUpIsFinishedOrUndoneAfterAPowerLossAtEveryPrefix) {
  const MoveCase c = {"HPFS primary up, distance above a buffer", hpfstest::kStart,
                      hpfstest::kStart + kHpCylinder, false, hpfstest::kStart, kHpCount,
                      hpfstest::kStart + kHpCylinder};
  auto judge = [](const std::string& file, uint32_t) {
    const hpfstest::ReaderResult r = hpfstest::RunReader(Hpfs().dir, file, 0);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.tree, Hpfs().tree) << r.output;
  };
  movereplay::MoveReplay(Hpfs().image, c, {}, "")
      .CheckEveryPrefix(judge, kJudged, Hpfs().dir / "judged.img");
}

}  // namespace

}  // namespace move_journal_fs_test
