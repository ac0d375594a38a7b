// Availability flags: what the engine offers for each partition record, on images made with
// sfdisk and formatted with mkfs.fat, mke2fs and mkswap; whether a copy fits a free region;
// and the type a hidden partition unhides to.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/kvavail.h"
#include "engine/kvlib2.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace availability_test {

namespace {

using kvtest::EngineSession;
using kvtest::Quote;
using kvtest::TempDir;

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t C = kHeads * kSpt;   // one cylinder: 16065 sectors

// ---- Names of the bits, for readable expectations. ----

struct BitName {
  uint32_t bit;
  const char* name;
};

constexpr BitName kBitNames[] = {
    {AVAIL_LABEL, "label"},   {AVAIL_COPY, "copy"},         {AVAIL_HIDE, "hide"},
    {AVAIL_UNHIDE, "unhide"}, {AVAIL_RETEST, "retest"},     {AVAIL_ACTIVATE, "activate"},
    {AVAIL_CLUSTER_SIZE, "cluster"},                        {AVAIL_ROOT_SIZE, "root"},
    {AVAIL_FORMAT, "format"}, {AVAIL_DELETE, "delete"},     {AVAIL_CREATE, "create"},
    {AVAIL_RESIZE, "resize"}, {AVAIL_MOVE, "move"},         {AVAIL_CHECK, "check"},
    {AVAIL_INFO, "info"},
};

std::string Names(uint32_t flags) {
  std::string text;
  for (const BitName& b : kBitNames) {
    if (!(flags & b.bit)) continue;
    if (!text.empty()) text += ' ';
    text += b.name;
  }
  return text;
}

// What a record offers.  The resize bit of a FAT or FAT32 record is decided from the FAT
// volume's figures, which the engine does not have yet; it is left out here.
std::string Offered(const KVPARTITION* p) {
  uint32_t flags = p->flags & AVAIL_MASK;
  if (p->fsClass == FS_FAT || p->fsClass == FS_FAT32) flags &= ~AVAIL_RESIZE;
  return Names(flags);
}

// ---- Images. ----

// An image of whole cylinders, partitioned by sfdisk.
struct Image {
  Image(const TempDir& dir, const std::string& name, uint32_t cylinders, const std::string& script)
      : path(dir / name) {
    kvtest::MakeSparseImage(path, uint64_t{cylinders} * C);
    kvtest::Sfdisk(path, script);
  }
  // Formats [start, start + count) with a tool that takes the target file last, on a file of
  // its own copied in with dd.
  void Format(const TempDir& dir, uint32_t start, uint32_t count, const std::string& command) {
    const std::string part = dir / "part.img";
    kvtest::MakeSparseImage(part, count);
    std::string out;
    ASSERT_EQ(kvtest::Run(command + " " + Quote(part) + " 2>&1", &out), 0) << command << out;
    ASSERT_EQ(kvtest::Run("dd if=" + Quote(part) + " of=" + Quote(path) + " bs=512 seek=" +
                              std::to_string(start) + " conv=notrunc status=none 2>&1",
                          &out),
              0)
        << out;
    std::remove(part.c_str());
  }
  std::string path;
};

// Starts the engine on the images (255 heads, 63 sectors per track), and recomputes every
// record's flags as engine initialisation does once the free space is known.
std::unique_ptr<EngineSession> Start(const std::vector<const Image*>& images,
                                     const std::string& switches = "",
                                     bool updateAll = true) {
  std::vector<std::unique_ptr<platform::Disk>> disks;
  for (const Image* image : images) {
    std::string error;
    auto backend = platform::OpenImageFile(image->path, false, error);
    EXPECT_NE(backend, nullptr) << error;
    disks.push_back(std::make_unique<platform::Disk>(std::move(backend),
                                                     platform::DiskGeometry{0, kHeads, kSpt}));
  }
  auto session = std::make_unique<EngineSession>(std::move(disks), switches);
  EXPECT_EQ(session->startResult(), KV_OK);
  if (updateAll) {
    EXPECT_EQ(UpdateAllPartitionFlags(), KV_OK);
  }
  return session;
}

// The record of a disk that starts at `start` and is of one of the kinds.
KVPARTITION* At(int diskIndex, uint32_t start, int kinds = ~0) {
  KVDISK* disk = GetDiskByIndex(diskIndex);
  if (disk == nullptr) return nullptr;
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (p->firstSector == start && (PartitionKind(p) & kinds)) return p;
  return nullptr;
}

struct Offer {
  const char* what;
  int disk;
  uint32_t start;
  int kinds;
  const char* expected;
};

void ExpectOffers(const std::vector<Offer>& offers) {
  for (const Offer& o : offers) {
    const KVPARTITION* p = At(o.disk, o.start, o.kinds);
    ASSERT_NE(p, nullptr) << o.what;
    EXPECT_EQ(Offered(p), o.expected) << o.what;
  }
}

constexpr int kAny = ~0;

// ---- Fixture images. ----

// A disk whose MBR is full: an active FAT16 partition (one sector per cluster), FAT32, an
// unformatted FAT16 entry, and an extended partition holding a hidden FAT12 partition (64
// sectors per cluster), a hidden Linux partition, ext2, Linux swap, a member of a
// fault-tolerant set and a type of no known system; free space inside the extended partition
// after them, and outside it up to the end of the disk.
std::string FullMbrScript() {
  auto at = [](uint32_t cylinder, uint32_t offset = 0) {
    return std::to_string(cylinder * C + offset);
  };
  const std::string logical = std::to_string(C - kSpt);
  return "start=63, size=" + logical + ", type=6, bootable\n" +
         "start=" + at(1) + ", size=" + at(5) + ", type=c\n" +
         "start=" + at(6) + ", size=" + at(1) + ", type=6\n" +
         "start=" + at(7) + ", size=" + at(13) + ", type=5\n" +
         "start=" + at(7, kSpt) + ", size=" + logical + ", type=16\n" +
         "start=" + at(8, kSpt) + ", size=" + logical + ", type=93\n" +
         "start=" + at(9, kSpt) + ", size=" + logical + ", type=83\n" +
         "start=" + at(10, kSpt) + ", size=" + logical + ", type=82\n" +
         "start=" + at(11, kSpt) + ", size=" + logical + ", type=87\n" +
         "start=" + at(12, kSpt) + ", size=" + logical + ", type=12\n";
}

TEST(Availability, EachRecordOffersWhatItsClassTypeAndPlaceAllow) {
  TempDir dir;
  Image image(dir, "full.img", 40, FullMbrScript());
  image.Format(dir, kSpt, C - kSpt, "mkfs.fat -F 16 -s 1");
  image.Format(dir, C, 5 * C, "mkfs.fat -F 32 -s 1");
  image.Format(dir, 7 * C + kSpt, C - kSpt, "mkfs.fat -F 12 -s 64");
  image.Format(dir, 9 * C + kSpt, C - kSpt, "mke2fs -q -t ext2");
  image.Format(dir, 10 * C + kSpt, C - kSpt, "mkswap");
  auto engine = Start({&image});

  ExpectOffers({
      // The boot partition stays visible; nothing sits before it and FAT32 follows it.
      {"active FAT16 of the first disk", 0, kSpt, kAny,
       "label copy retest cluster root format delete check info"},
      // A FAT32 type never offers a root-directory resize.
      {"FAT32", 0, C, kAny, "label copy hide retest activate cluster format delete check info"},
      // One cylinder is all its limits allow, and the extended partition follows it.
      {"unformatted FAT16 entry", 0, 6 * C, kAny, "hide activate format delete info"},
      // Holds logical partitions: cannot be deleted; a logical partition at its start keeps
      // it from moving; free space behind it lets it change size.
      {"extended", 0, 7 * C, FIND_EXTENDED, "resize info"},
      {"first EPBR link", 0, 7 * C, FIND_EPBR_LINK, "format delete info"},
      // 64 sectors per cluster: no root-directory resize.  The hidden type offers unhide.
      {"hidden FAT12", 0, 7 * C + kSpt, kAny,
       "label copy unhide retest cluster format delete move check info"},
      {"hidden Linux (0x93)", 0, 8 * C + kSpt, kAny, "unhide format delete info"},
      // mke2fs's default ext2 has resize_inode, which its resize does not keep right.
      {"ext2", 0, 9 * C + kSpt, kAny, "label copy format delete move check info"},
      {"Linux swap", 0, 10 * C + kSpt, kAny, "copy format delete resize move check info"},
      {"fault-tolerant set member (0x87)", 0, 11 * C + kSpt, kAny, "delete info"},
      {"type of no known system (0x12)", 0, 12 * C + kSpt, kAny, "format delete info"},
      // Inside the extended partition a copy finds room although the MBR holds four entries;
      // outside it there is no slot for a new entry.
      {"free space in the extended partition", 0, 13 * C, FIND_FREE, "copy create info"},
      {"free space after the extended partition", 0, 20 * C, FIND_FREE, "info"},
  });
}

TEST(Availability, TheActivePartitionOfTheFirstDiskAloneCannotBeHidden) {
  TempDir dir;
  const std::string twoFat = "start=63, size=16002, type=6, bootable\n"
                             "start=16065, size=16065, type=6\n";
  Image first(dir, "first.img", 10, twoFat);
  Image second(dir, "second.img", 10, twoFat);
  for (Image* image : {&first, &second}) {
    image->Format(dir, kSpt, C - kSpt, "mkfs.fat -F 16 -s 1");
    image->Format(dir, C, C, "mkfs.fat -F 16 -s 1");
  }
  auto engine = Start({&first, &second});

  const struct {
    const char* what;
    int disk;
    uint32_t start;
    bool hide, activate;
  } cases[] = {
      {"active FAT16 of the first disk", 0, kSpt, false, false},
      {"inactive FAT16 of the first disk", 0, C, true, true},
      {"active FAT16 of the second disk", 1, kSpt, true, false},
      {"inactive FAT16 of the second disk", 1, C, true, true},
  };
  for (const auto& c : cases) {
    const KVPARTITION* p = At(c.disk, c.start);
    ASSERT_NE(p, nullptr) << c.what;
    EXPECT_EQ((p->flags & AVAIL_HIDE) != 0, c.hide) << c.what;
    EXPECT_EQ((p->flags & AVAIL_ACTIVATE) != 0, c.activate) << c.what;
    EXPECT_EQ(p->flags & AVAIL_UNHIDE, 0u) << c.what;
  }
}

TEST(Availability, AnExtendedPartitionIsDeletedOnlyWhenEmptyAndResizedUnlessStuck) {
  const struct {
    const char* what;
    std::string script;
    const char* expected;
  } cases[] = {
      {"with a logical partition and free space after it",
       "start=16065, size=160650, type=5\nstart=16128, size=16002, type=83\n", "resize info"},
      // Nothing after its first EPBR: it can also move right.
      {"empty", "start=16065, size=160650, type=5\n", "delete resize move info"},
      // A primary partition right after it, and a logical partition up to its end: it can
      // neither grow nor shrink.
      {"filled by a logical partition, a primary partition after it",
       "start=16065, size=32130, type=5\nstart=48195, size=16065, type=83\n"
       "start=16128, size=32067, type=83\n",
       "info"},
      {"free space at its end, a primary partition after it",
       "start=16065, size=32130, type=5\nstart=48195, size=16065, type=83\n"
       "start=16128, size=16002, type=83\n",
       "resize info"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Image image(dir, "disk.img", 20, c.script);
    auto engine = Start({&image});
    ExpectOffers({{c.what, 0, C, FIND_EXTENDED, c.expected}});
  }
}

// Every other class asks its size limits: less than a cylinder between them leaves the bit
// only to a partition that can grow.
TEST(Availability, AResizeNeedsACylinderBetweenTheLimitsOrRoomAfterThePartition) {
  const struct {
    const char* what;
    std::string script;
    bool resize;
  } cases[] = {
      {"one cylinder, a primary partition right after it",
       "start=16065, size=16065, type=6\nstart=32130, size=16065, type=83\n", false},
      {"three cylinders, a primary partition right after it: it can shrink",
       "start=16065, size=48195, type=6\nstart=64260, size=16065, type=83\n", true},
      {"one cylinder, free space after it",
       "start=16065, size=16065, type=6\nstart=64260, size=16065, type=83\n", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Image image(dir, "disk.img", 20, c.script);
    auto engine = Start({&image});
    const KVPARTITION* p = At(0, C, FIND_PRIMARY);
    ASSERT_NE(p, nullptr) << c.what;
    ASSERT_EQ(p->fsClass, FS_UNFORMATTED) << c.what;
    EXPECT_EQ((p->flags & AVAIL_RESIZE) != 0, c.resize) << c.what;
  }
}

TEST(Availability, APartitionMovesWhenATrackBeforeItOrTheSectorAfterItIsFree) {
  // Unformatted FAT16 entries on a disk of 20 cylinders: they offer move, resize and format
  // wherever they lie, so the move bit shows the room around them alone.
  TempDir dir;
  Image image(dir, "disk.img", 20,
              "start=63, size=16002, type=6\nstart=16065, size=16065, type=6\n"
              "start=289170, size=16065, type=6\nstart=305235, size=16065, type=6\n");
  auto engine = Start({&image});
  const struct {
    const char* what;
    uint32_t start;
    bool move;
  } cases[] = {
      {"in the first track's cylinder, a partition after it", kSpt, false},
      {"a partition before it, free space after it", C, true},
      {"free space before it", 18 * C, true},
      {"a partition before it, the end of the disk after it", 19 * C, false},
  };
  for (const auto& c : cases) {
    const KVPARTITION* p = At(0, c.start);
    ASSERT_NE(p, nullptr) << c.what;
    ASSERT_EQ(p->fsClass, FS_UNFORMATTED) << c.what;
    EXPECT_EQ((p->flags & AVAIL_MOVE) != 0, c.move) << c.what;
  }
}

TEST(Availability, NothingIsFormattedOrChainedBeyondTheUsableSectors) {
  // 1100 cylinders; with "IEB" the engine uses only the first 1024.
  TempDir dir;
  Image image(dir, "large.img", 1100,
              "start=63, size=16002, type=83\n"
              "start=16065, size=" + std::to_string(1049 * C) + ", type=5\n"
              "start=16128, size=16002, type=83\n"
              "start=" + std::to_string(1050 * C) + ", size=" + std::to_string(10 * C) +
                  ", type=83\n");
  auto engine = Start({&image}, "/IEB");
  ASSERT_EQ(GetDiskByIndex(0)->usableSectors, 1024 * C);

  ExpectOffers({
      {"Linux below the limit", 0, kSpt, kAny, "activate format delete info"},
      // Its EPBR chain reaches beyond the limit: the chain cannot be rewritten.
      {"logical in an extended partition that crosses the limit", 0, C + kSpt, kAny,
       "format info"},
      {"Linux beyond the limit", 0, 1050 * C, kAny, "activate delete info"},
  });
  EXPECT_EQ(At(0, kSpt)->flags & PART_BEYOND_BIOS, 0u);
  EXPECT_NE(At(0, 1050 * C)->flags & PART_BEYOND_BIOS, 0u);
}

TEST(Availability, MupMakesEveryClassMovableExceptFaultTolerantSetMembers) {
  const struct {
    const char* switches;
    uint32_t start;
    bool move;
  } cases[] = {
      {"", C, false},           // XENIX
      {"/MUP", C, true},        // XENIX
      {"/MUP", 3 * C, false},   // 0x87
  };
  TempDir dir;
  Image image(dir, "disk.img", 10,
              "start=16065, size=16065, type=2\nstart=48195, size=16065, type=87\n");
  for (const auto& c : cases) {
    auto engine = Start({&image}, c.switches);
    const KVPARTITION* p = At(0, c.start);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((p->flags & AVAIL_MOVE) != 0, c.move) << c.switches << " at " << c.start;
    EXPECT_EQ(p->flags & AVAIL_FORMAT, c.start == C ? AVAIL_FORMAT : 0u) << c.start;
  }
}

TEST(Availability, TheReaderAndTheEditorLeaveFlagsOnEveryRecordTheyMake) {
  TempDir dir;
  Image image(dir, "disk.img", 20, "start=63, size=16002, type=83\n");
  auto engine = Start({&image}, "", /*updateAll=*/false);
  KVDISK* disk = GetDiskByIndex(0);
  ASSERT_NE(disk, nullptr);

  KVPARTITION* created = nullptr;
  ASSERT_EQ(kvCreatePartition(disk, MBR_TYPE_LINUX, 2 * C, 3 * C, 1, &created), KV_OK);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(Offered(created), "activate format delete info");
  int records = 0;
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next, ++records)
    EXPECT_NE(p->flags & AVAIL_INFO, 0u) << p->firstSector;
  EXPECT_EQ(records, 4);   // the two partitions and the free space after each
  EXPECT_EQ(Offered(At(0, 5 * C, FIND_FREE)), "create info");
}

// ---- Whether a copy fits: hand-made records. ----

struct HandDisk {
  KVDISK disk{};
  KVPARTITION extended{};
  HandDisk() {
    disk.heads = kHeads;
    disk.sectorsPerTrack = kSpt;
    disk.extended = &extended;
    extended.disk = &disk;
    extended.fsClass = FS_EXTENDED;
    extended.firstSector = 10 * C;
    extended.sectorCount = 10 * C;
  }
};

KVPARTITION Region(HandDisk& d, uint32_t first, uint32_t count, bool logical, uint8_t fsClass) {
  KVPARTITION p{};
  p.disk = &d.disk;
  p.firstSector = first;
  p.sectorCount = count;
  p.cylinderSize = C;
  p.firstAlignedSize = C - first % C;
  p.fsClass = fsClass;
  p.flags = PART_VALID | (logical ? PART_LOGICAL : 0);
  return p;
}

TEST(Availability, ACopyFitsWhenTheRegionHoldsItWithItsTracksAndAlignment) {
  HandDisk one, two;
  const struct {
    const char* what;
    HandDisk* sourceDisk;
    uint32_t sourceCount;
    bool sourceLogical;
    uint32_t freeFirst, freeCount;
    bool freeLogical;
    bool fits;
  } cases[] = {
      {"same size, same disk and kind", &one, 2 * C, false, 2 * C, 2 * C, false, true},
      {"one sector too large", &one, 2 * C + 1, false, 2 * C, 2 * C, false, false},
      {"logical region one track into the extended partition", &one, C - kSpt, true,
       10 * C + kSpt, C - kSpt, true, true},
      // Elsewhere in the extended partition the region gives a track to the new EPBR, and that
      // track stays reserved: the copy must leave two tracks.
      {"logical region at a boundary, two tracks left", &one, C - 2 * kSpt, true, 12 * C, C,
       true, true},
      {"logical region at a boundary, less than two tracks left", &one, C - 2 * kSpt + 1, true,
       12 * C, C, true, false},
      // On another disk the copy grows to the region's next cylinder boundary.
      {"another disk, rounded up to a boundary", &two, C - kSpt, false, 2 * C, C, false, true},
      {"another disk, no room for the rounding", &two, C - kSpt, false, 2 * C, C - 1, false,
       false},
      // A primary partition copied into logical space grows the same way.
      {"primary into logical space, room for the rounding", &one, C - 100, false,
       10 * C + kSpt, C - kSpt, true, true},
      {"primary into logical space, no room for the rounding", &one, C - 100, false,
       10 * C + kSpt, C - kSpt - 1, true, false},
      // A region from sector 0 loses the MBR's track, kept in reserve as well.
      {"region in the first track", &one, C - 2 * kSpt, false, 0, C, false, true},
      {"region in the first track, too little left", &one, C - 2 * kSpt + 1, false, 0, C, false,
       false},
  };
  for (const auto& c : cases) {
    KVPARTITION source = Region(*c.sourceDisk, 5 * C, c.sourceCount, c.sourceLogical, FS_FAT);
    KVPARTITION region = Region(one, c.freeFirst, c.freeCount, c.freeLogical, FS_FREE);
    EXPECT_EQ(CopyFitsInto(&source, &region), c.fits) << c.what;
  }
}

// ---- Unhiding. ----

TEST(UnhiddenType, EveryHiddenTypeUnhidesToItsOwnSystem) {
  const struct {
    uint8_t type, unhidden;
  } cases[] = {
      {0x11, 0x01}, {0x14, 0x04}, {0x16, 0x06}, {0x17, 0x07}, {0x1B, 0x0B},
      {0x1C, 0x0C}, {0x1E, 0x0E},
      {0x84, 0x04},   // a hidden drive C:
      {0x93, 0x83},   // a hidden Linux partition, not XENIX2
      {0x83, 0x83}, {0x06, 0x06}, {0x05, 0x05}, {0x12, 0x12}, {0x15, 0x15}, {0x94, 0x94},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UnhiddenType(c.type), c.unhidden) << std::hex << int{c.type};

  for (int type = 0; type <= 0xFF; ++type) {
    const uint8_t t = static_cast<uint8_t>(type);
    EXPECT_EQ(UnhiddenType(t) != t, IsHiddenType(t)) << std::hex << type;
    const uint8_t hidden = MakeHiddenType(t, true);
    if (hidden != t) {
      EXPECT_EQ(UnhiddenType(hidden), t) << std::hex << type;
    }
  }
}

// ---- The test driver shows the flags. ----

TEST(Availability, KvctlListNamesTheOfferedOperations) {
  TempDir dir;
  Image image(dir, "disk.img", 10, "start=63, size=16002, type=83\n");
  std::string out;
  ASSERT_EQ(kvtest::Run(Quote(KVCTL_PATH) + " --disk " + Quote(image.path) + " list 2>&1", &out),
            0)
      << out;
  EXPECT_NE(out.find("\"kind\":\"primary\",\"letter\":\"*\",\"label\":\"\",\"flags\":" +
                     std::to_string(PART_VALID | AVAIL_ACTIVATE | AVAIL_FORMAT | AVAIL_DELETE |
                                    AVAIL_INFO) +
                     ",\"available\":[\"activate\",\"format\",\"delete\",\"info\"]"),
            std::string::npos)
      << out;
}

}  // namespace

}  // namespace availability_test
