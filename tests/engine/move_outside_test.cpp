// Moves, copies and formats on images laid out by other tools: logical partitions 1 MiB
// aligned whose sizes are no whole number of cylinders, logical partitions packed one sector
// after their EPBR, several logical moves in one run; and refused operations, which leave the
// image byte for byte as it was.  Checked with sfdisk -d and --verify, fsck.fat -n, hashes of
// the partitions an operation does not name and mtools hashes of the files of those it does.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvmove.h"
#include "engine/kvtable.h"
#include "fat_images.h"
#include "outside_layouts.h"
#include "platform/winerror.h"
#include "tests/support/image_cache.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace move_outside_test {

namespace {

using outside::ContentDigest;
using outside::FileHashes;
using outside::FsckExit;
using outside::HashOf;
using outside::ImageSession;
using outside::ResizeFat;
using outside::MakeLayout;
using outside::Part;
using outside::SfdiskEntries;
using outside::SfdiskVerify;
using outside::StopEngine;

// 1 MiB aligned (as sfdisk and parted lay out a disk), logical partitions of 30000 sectors with
// room between them.
const std::vector<Part> kAligned = {
    {2048, 40000, 0x06, ""},
    {43008, 366592, 0x05, ""},
    {45056, 30000, 0x06, "fat16"},
    {120000, 30000, 0x06, "fat16"},
    {200000, 30000, 0x06, "fat16"},
};
constexpr uint64_t kAlignedSectors = 409600;

// The tightest legal packing: every logical partition one sector after its EPBR, the next
// EPBR right after it; room at the end of the extended partition.
const std::vector<Part> kTight = {
    {63, 16002, 0x06, ""},
    {16065, 250000, 0x05, ""},
    {16066, 20000, 0x06, "fat16"},
    {36067, 20000, 0x06, "fat16"},
    {56068, 20000, 0x06, "fat16"},
};
constexpr uint64_t kTightSectors = 307200;

// The FAT partitions of a layout.
std::vector<Part> Volumes(const std::vector<Part>& parts) {
  std::vector<Part> out;
  for (const Part& p : parts)
    if (p.content.rfind("fat", 0) == 0) out.push_back(p);
  return out;
}


struct Step {
  uint32_t start, wanted;
};

struct LayoutCase {
  const char* name;
  const std::vector<Part>* parts;
  uint64_t sectors;
  std::vector<Step> steps;   // moves in one run of the engine, one after the other
};

TEST(MoveOutside, LogicalMovesOnOutsideLayoutsEndWithThePlannedEntryAndEveryFile) {
  const LayoutCase cases[] = {
      {"1 MiB aligned, down, apart", &kAligned, kAlignedSectors, {{120000, 90000}}},
      {"1 MiB aligned, down, overlapping", &kAligned, kAlignedSectors, {{200000, 185000}}},
      {"1 MiB aligned, up, apart", &kAligned, kAlignedSectors, {{120000, 160000}}},
      {"1 MiB aligned, three to the right", &kAligned, kAlignedSectors,
       {{200000, 300000}, {120000, 230000}, {45056, 80000}}},
      {"packed, three to the right", &kTight, kTightSectors,
       {{56068, 56068 + 3 * 16065}, {36067, 36067 + 2 * 16065}, {16066, 16066 + 16065}}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = MakeLayout(dir, "disk.img", c.sectors, *c.parts);
    std::map<uint32_t, std::string> files;   // by start, before
    for (const Part& p : Volumes(*c.parts)) files[p.start] = FileHashes(dir, image, p.start);

    std::map<uint32_t, uint32_t> now;   // old start -> new start
    {
      ImageSession session({image}, "/IPE");
      for (const Step& s : c.steps) {
        KVPARTITION* p = ImageSession::At(s.start);
        ASSERT_NE(p, nullptr) << s.start;
        ASSERT_EQ(enMove(p, s.wanted, 0), KV_OK) << s.start;
        EXPECT_NE(p->firstSector, s.start);
        now[s.start] = p->firstSector;
      }
      StopEngine(session);
    }
    std::string report;
    EXPECT_EQ(SfdiskVerify(image, &report), 0) << report;
    const auto entries = SfdiskEntries(image);
    for (const Part& p : Volumes(*c.parts)) {
      const uint32_t start = now.count(p.start) ? now[p.start] : p.start;
      SCOPED_TRACE("partition first at " + std::to_string(p.start) + ", now at " +
                   std::to_string(start));
      ASSERT_EQ(entries.count(start), 1u);
      EXPECT_EQ(entries.at(start).count, p.count);
      EXPECT_EQ(entries.at(start).type, p.type);
      EXPECT_EQ(FsckExit(image, start, p.count, &report), 0) << report;
      EXPECT_EQ(FileHashes(dir, image, start), files[p.start]);
    }
  }
}

TEST(MoveOutside, ALogicalMovePastTheExtendedEndTakesTheExtendedPartitionWithIt) {
  // The packed layout in a smaller extended partition: the last logical partition goes where it
  // is asked to, its end past the extended partition's, which grows to hold it.
  std::vector<Part> parts = kTight;
  parts[1].count = 120000;
  kvtest::TempDir dir;
  const std::string image = MakeLayout(dir, "disk.img", kTightSectors, parts);
  const std::string files = FileHashes(dir, image, 56068);
  uint32_t now = 0;
  {
    ImageSession session({image}, "/IPE");
    KVPARTITION* p = ImageSession::At(56068);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(enMove(p, 110000, 0), KV_OK);
    now = p->firstSector;
    StopEngine(session);
  }
  ASSERT_GT(now + 20000, 16065u + 120000);
  std::string report;
  EXPECT_EQ(SfdiskVerify(image, &report), 0) << report;
  const auto entries = SfdiskEntries(image);
  ASSERT_EQ(entries.count(now), 1u);
  EXPECT_EQ(entries.at(now).count, 20000u);
  ASSERT_EQ(entries.count(16065), 1u);
  EXPECT_GE(16065 + entries.at(16065).count, now + 20000);
  EXPECT_EQ(FsckExit(image, now, 20000, &report), 0) << report;
  EXPECT_EQ(FileHashes(dir, image, now), files);
}

// ---- Refusals ------------------------------------------------------------------------------

TEST(MoveOutside, ALogicalMoveRolledBackLeavesEveryTableSectorAsTheOtherToolWroteIt) {
  // Data of a kind the engine does not know: a bad sector in the new place ends the move after
  // the tables have been changed; the roll-back puts them back byte for byte, and the same
  // partition then moves in the same run.
  const std::vector<Part> parts = {
      {2048, 40000, 0x06, ""},
      {43008, 366592, 0x05, ""},
      {45056, 30000, 0xDA, "random"},
      {120000, 30000, 0xDA, "random"},
  };
  kvtest::TempDir dir;
  const std::string pristine = MakeLayout(dir, "pristine.img", kAlignedSectors, parts);
  const std::string before = ContentDigest(pristine);
  const std::string data = HashOf(pristine, 120000, 30000);
  const std::string neighbour = HashOf(pristine, 45056, 30000);
  const std::string image = dir / "disk.img";
  for (uint32_t wanted : {90000u, 200000u}) {
    SCOPED_TRACE(wanted);
    ASSERT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
    uint32_t now = 0;
    {
      ImageSession session({image}, "/IPE /MUP");
      session.Disk().Faults().badRead[wanted + 10000] = platform::kErrorCrc;
      EXPECT_EQ(enMove(ImageSession::At(120000), wanted, 0), ERR_TOO_MANY_BAD_SECTORS);
      session.Disk().Faults().badRead.clear();
      EXPECT_EQ(ContentDigest(image), before);
      KVPARTITION* p = ImageSession::At(120000);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->type, 0xDA);
      ASSERT_EQ(enMove(p, wanted, 0), KV_OK);
      now = p->firstSector;
      StopEngine(session);
    }
    std::string report;
    EXPECT_EQ(SfdiskVerify(image, &report), 0) << report;
    const auto entries = SfdiskEntries(image);
    ASSERT_EQ(entries.count(now), 1u);
    EXPECT_EQ(entries.at(now).count, 30000u);
    EXPECT_EQ(HashOf(image, now, 30000), data);
    EXPECT_EQ(HashOf(image, 45056, 30000), neighbour);
  }
}

TEST(MoveOutside, ARefusedFormatLeavesTheOldFileSystem) {
  struct Case {
    const char* name;
    uint32_t count;
    const char* content;
    uint8_t fsClass;
    KVRET expected;
  };
  // 4.2 million sectors need 64 KB clusters as FAT16, which the preferences do not allow; 20000 sectors are
  // too few clusters for FAT32; 4095 sectors are too few for NTFS.
  const Case cases[] = {
      {"FAT16 too large", 4200000, "fat32", FS_FAT, 727},
      {"FAT32 too small", 20000, "fat16", FS_FAT32, 0},
      {"NTFS too small", 4095, "fat12", FS_NTFS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    // The first primary partition is the system's drive C:, which Windows keeps locked.
    const std::vector<Part> parts = {{2048, 2048, 0x06, ""}, {4096, c.count, 0x0C, c.content}};
    const std::string image = MakeLayout(dir, "disk.img", uint64_t{c.count} + 6144, parts, 300000);
    const std::string before = ContentDigest(image);
    const std::string files = FileHashes(dir, image, 4096);
    ASSERT_FALSE(files.empty());
    {
      ImageSession session({image}, "/IPE");
      const KVRET ret = enFormat(ImageSession::At(4096), c.fsClass, "NEW", 0);
      EXPECT_NE(ret, KV_OK);
      if (c.expected != 0) {
        EXPECT_EQ(ret, c.expected);
      }
      StopEngine(session);
    }
    EXPECT_EQ(ContentDigest(image), before);
    EXPECT_EQ(FileHashes(dir, image, 4096), files);
  }
}

TEST(MoveOutside, ACopyRefusedForItsSourceLeavesTheFreeSpaceAsItWas) {
  const std::vector<Part> parts = {{2048, 40000, 0xDA, "random"}};
  kvtest::TempDir dir;
  const std::string image = MakeLayout(dir, "disk.img", 204800, parts);
  kvtest::Run("printf 'x%.0s' $(seq 1 4096) | dd of=" + kvtest::Quote(image) +
              " bs=512 seek=48195 conv=notrunc status=none");
  const std::string before = ContentDigest(image);
  {
    ImageSession session({image}, "/IPE");
    KVPARTITION* free = nullptr;
    for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
      if (p->fsClass == FS_FREE && p->firstSector > 2048) free = p;
    ASSERT_NE(free, nullptr);
    EXPECT_EQ(enCopyPartition(ImageSession::At(2048), free, 0, 0, '*'), ERR_NOT_SUPPORTED_FOR_FS);
    StopEngine(session);
  }
  EXPECT_EQ(ContentDigest(image), before);
}


// ---- Volumes the engine did not recognise ------------------------------------------------

// Clears bytes 0x1FE-0x1FF of the boot sector at `start`: a FAT volume without its signature,
// which fsck.fat and mtools take as it is.
void DropSignature(const std::string& image, uint32_t start) {
  outside::MustRun("printf '\\0\\0' | dd of=" + kvtest::Quote(image) + " bs=1 seek=" +
                   std::to_string(uint64_t{start} * 512 + 510) + " conv=notrunc status=none");
}

TEST(MoveOutside, AFatVolumeWithoutItsSignatureIsMovedAndResizedAsFatAndUnknownDataMovesWhole) {
  const std::vector<Part> parts = {
      {2048, 2048, 0x06, ""},
      {4096, 300000, 0x0B, "fat32"},
      {305152, 309248, 0x05, ""},
      {307200, 100000, 0x06, "fat16"},
      {409600, 100000, 0x06, "random"},   // a FAT type over data that is no FAT volume
  };
  kvtest::TempDir dir;
  const std::string image = MakeLayout(dir, "disk.img", 614400, parts);
  DropSignature(image, 4096);
  DropSignature(image, 307200);
  std::string report;
  ASSERT_EQ(FsckExit(image, 4096, 300000, &report), 0) << report;
  ASSERT_EQ(FsckExit(image, 307200, 100000, &report), 0) << report;
  const std::string fat32Files = FileHashes(dir, image, 4096);
  const std::string fat16Files = FileHashes(dir, image, 307200);
  ASSERT_FALSE(fat32Files.empty());
  ASSERT_FALSE(fat16Files.empty());
  const std::string unknown = HashOf(image, 409600, 100000);

  uint32_t fat16Start = 0, fat16Count = 0, unknownStart = 0;
  {
    ImageSession session({image}, "/IPE");
    KVPARTITION* fat32 = ImageSession::At(4096);
    KVPARTITION* fat16 = ImageSession::At(307200);
    KVPARTITION* other = ImageSession::At(409600);
    ASSERT_NE(fat32, nullptr);
    ASSERT_NE(fat16, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(fat32->fsClass, FS_FAT32);
    EXPECT_EQ(fat16->fsClass, FS_FAT);
    EXPECT_EQ(other->fsClass, FS_UNFORMATTED);
    // The unknown data moves up by one cylinder, overlapping its old place.
    ASSERT_EQ(enMove(other, 409600 + 16065, 0), KV_OK);
    unknownStart = other->firstSector;
    ASSERT_EQ(enMove(fat16, 340000, 0), KV_OK);
    fat16Start = fat16->firstSector;
    ASSERT_EQ(ResizeFat(fat16, 80000), KV_OK);
    fat16Count = fat16->sectorCount;
    EXPECT_LT(fat16Count, 100000u);
    EXPECT_EQ(fat32->type, 0x0B);
    StopEngine(session);
  }
  EXPECT_EQ(SfdiskVerify(image, &report), 0) << report;
  const auto entries = SfdiskEntries(image);
  ASSERT_EQ(entries.count(4096), 1u);
  EXPECT_EQ(entries.at(4096).type, 0x0Bu);
  EXPECT_EQ(entries.at(4096).count, 300000u);
  ASSERT_EQ(entries.count(fat16Start), 1u);
  EXPECT_EQ(entries.at(fat16Start).count, fat16Count);
  EXPECT_EQ(FsckExit(image, fat16Start, fat16Count, &report), 0) << report;
  EXPECT_EQ(FileHashes(dir, image, fat16Start), fat16Files);
  EXPECT_EQ(FileHashes(dir, image, 4096), fat32Files);
  ASSERT_EQ(entries.count(unknownStart), 1u);
  EXPECT_EQ(HashOf(image, unknownStart, 100000), unknown);
}

// ---- Shapes of other tools' tables and boot sectors ----------------------------------------

// Writes `byte` at `offset` of the image.
void PutByte(const std::string& image, uint64_t offset, uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\%03o", byte);
  outside::MustRun("printf '" + std::string(text) + "' | dd of=" + kvtest::Quote(image) +
                   " bs=1 seek=" + std::to_string(offset) + " conv=notrunc status=none");
}

// The type of the link entry that leads to the EPBR of the logical partition at `start`,
// following the chain from the extended partition's first EPBR; 0 when none does.
uint8_t LinkTypeTo(const std::string& image, uint32_t extended, uint32_t start) {
  uint32_t epbr = extended;
  uint8_t linkType = 0;
  for (int links = 0; links < 64; ++links) {
    const std::vector<uint8_t> sector = kvtest::ReadFileRange(image, uint64_t{epbr} * 512, 512);
    const uint8_t* logical = sector.data() + 446;
    const uint32_t first = epbr + (logical[8] | logical[9] << 8 | logical[10] << 16 |
                                   static_cast<uint32_t>(logical[11]) << 24);
    if (logical[4] != 0 && first == start) return linkType;
    const uint8_t* link = logical + 16;
    if (link[4] == 0) return 0;
    linkType = link[4];
    epbr = extended + (link[8] | link[9] << 8 | link[10] << 16 |
                       static_cast<uint32_t>(link[11]) << 24);
  }
  return 0;
}

// The first EPBR's link typed 0x85, as Linux tools may write it: the engine follows the chain
// through it, and a move of the logical partition before the link or of the one it leads to
// keeps every entry of the tables, every file, and the link's type.
TEST(MoveOutside, ALinkTypedLinuxExtendedKeepsItsTypeAndEveryEntry) {
  constexpr uint32_t kExtended = 43008;
  constexpr uint32_t kLedTo = 120000;   // the logical partition behind the 0x85 link
  struct Case {
    const char* name;
    uint32_t start, wanted;
  };
  const Case cases[] = {
      {"the logical partition before the link", 45056, 60000},
      {"the logical partition the link leads to", kLedTo, 90000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = MakeLayout(dir, "disk.img", kAlignedSectors, kAligned, 200000);
    PutByte(image, uint64_t{kExtended} * 512 + 446 + 16 + 4, 0x85);
    ASSERT_EQ(LinkTypeTo(image, kExtended, kLedTo), 0x85);
    const auto before = SfdiskEntries(image);
    ASSERT_EQ(before.size(), kAligned.size());
    std::map<uint32_t, std::string> files;
    for (const Part& p : Volumes(kAligned)) files[p.start] = FileHashes(dir, image, p.start);

    uint32_t moved = 0;
    {
      ImageSession session({image}, "/IPE");
      for (const Part& p : Volumes(kAligned)) ASSERT_NE(ImageSession::At(p.start), nullptr);
      KVPARTITION* p = ImageSession::At(c.start);
      ASSERT_EQ(enMove(p, c.wanted, 0), KV_OK);
      moved = p->firstSector;
      EXPECT_NE(moved, c.start);
      StopEngine(session);
    }
    std::string report;
    EXPECT_EQ(SfdiskVerify(image, &report), 0) << report;
    const auto entries = SfdiskEntries(image);
    EXPECT_EQ(entries.size(), before.size());
    for (const Part& p : Volumes(kAligned)) {
      const uint32_t start = p.start == c.start ? moved : p.start;
      SCOPED_TRACE("partition first at " + std::to_string(p.start));
      ASSERT_EQ(entries.count(start), 1u);
      EXPECT_EQ(entries.at(start).count, p.count);
      EXPECT_EQ(entries.at(start).type, p.type);
      EXPECT_EQ(FsckExit(image, start, p.count, &report), 0) << report;
      EXPECT_EQ(FileHashes(dir, image, start), files[p.start]);
    }
    EXPECT_EQ(LinkTypeTo(image, kExtended, c.start == kLedTo ? moved : kLedTo), 0x85);
  }
}

// The files of the FAT volume at [start, start + count) as mtools reads them from a copy whose
// media byte is a fixed disk's (mtools takes no volume of media byte 0).
std::string FileHashesOfCopy(const kvtest::TempDir& dir, const std::string& image,
                             uint32_t start, uint32_t count) {
  const std::string copy = dir / "copy.img";
  kvtest::CopySectors(image, start, count, copy, 0, true);
  PutByte(copy, 21, 0xF8);
  return FileHashes(dir, copy, 0);
}

// A FAT16 volume whose parameter block holds media byte 0 (its FAT's first entry F8 FF), which
// fsck.fat takes: moved or shrunk, its FAT still begins with a media descriptor.
TEST(MoveOutside, AFatVolumeWithMediaByteZeroKeepsAFatTheCheckersTake) {
  constexpr uint32_t kStart = 4096;
  constexpr uint32_t kCount = 100000;
  const std::vector<Part> parts = {
      {2048, 2048, 0x06, ""},
      {kStart, kCount, 0x06, "fat16"},
  };
  struct Case {
    const char* name;
    uint32_t moveTo;   // 0: resized instead
    uint32_t size;
  };
  const Case cases[] = {
      {"moved", 200000, kCount},
      {"shrunk", 0, 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = MakeLayout(dir, "disk.img", 409600, parts);
    PutByte(image, uint64_t{kStart} * 512 + 21, 0);
    std::string report;
    ASSERT_EQ(FsckExit(image, kStart, kCount, &report), 0) << report;
    const std::string files = FileHashesOfCopy(dir, image, kStart, kCount);
    ASSERT_FALSE(files.empty());
    uint32_t start = 0, count = 0;
    {
      ImageSession session({image}, "/IPE");
      KVPARTITION* p = ImageSession::At(kStart);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p->fsClass, FS_FAT);
      ASSERT_EQ(c.moveTo != 0 ? enMove(p, c.moveTo, 0) : ResizeFat(p, c.size), KV_OK);
      start = p->firstSector;
      count = p->sectorCount;
      StopEngine(session);
    }
    EXPECT_EQ(c.moveTo != 0, start != kStart);
    EXPECT_EQ(c.moveTo != 0, count == kCount);
    EXPECT_EQ(FsckExit(image, start, count, &report), 0) << report;
    EXPECT_EQ(FileHashesOfCopy(dir, image, start, count), files);
  }
}

// ---- Unwritable sectors after the point of no return -------------------------------------

// The first sector (partition-relative) of cluster `cluster` of the FAT volume at `start`.
uint32_t ClusterSector(const std::string& image, uint32_t start, uint32_t count, uint32_t cluster) {
  const fatimages::FsckFigures f =
      fatimages::Fsck(image, uint64_t{start} * 512, uint64_t{count} * 512);
  return f.firstDataSector + (cluster - 2) * (f.clusterBytes / 512);
}

// The clusters of a file or folder, as mshowfat lists them ("<2> <242-244>").
std::vector<uint32_t> ClustersOf(const std::string& image, uint32_t start,
                                 const std::string& path) {
  std::string out;
  kvtest::Run("MTOOLS_SKIP_CHECK=1 mshowfat -i " +
                  kvtest::Quote(image + "@@" + std::to_string(uint64_t{start} * 512)) + " " +
                  kvtest::Quote("::" + path),
              &out);
  std::vector<uint32_t> clusters;
  for (size_t at = out.find('<'); at != std::string::npos; at = out.find('<', at + 1)) {
    const uint32_t first = static_cast<uint32_t>(std::stoul(out.substr(at + 1)));
    const size_t dash = out.find('-', at), close = out.find('>', at);
    const uint32_t last =
        dash < close ? static_cast<uint32_t>(std::stoul(out.substr(dash + 1))) : first;
    for (uint32_t c = first; c <= last; ++c) clusters.push_back(c);
  }
  EXPECT_FALSE(clusters.empty()) << out;
  return clusters;
}

uint32_t FirstSectorOf(const std::string& image, uint32_t start, uint32_t count,
                       const std::string& path) {
  return ClusterSector(image, start, count, ClustersOf(image, start, path).at(0));
}

// The lines of a listing of "path hash" lines whose path does not hold `lost`.
std::vector<std::string> LinesWithout(const std::string& text, const std::string& lost) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (lost.empty() || line.find(lost) == std::string::npos) lines.push_back(line);
  return lines;
}

// A FAT16 volume moved by a cylinder, up or down, over most of its old place, with one sector
// of the new place that cannot be written where the old place was: written after the point of
// no return.  A folder of 21 files whose second cluster lies after other files' data is what one
// lost sector would cost most.  The move proves the sectors of the volume's own structures there
// writable before it passes the point: a folder's cluster moves aside and everything arrives;
// the FATs or the fixed root refuse the move with the disk as it was; a file's data is named as
// lost, and only that file differs.  With the destination test, everything is found before
// anything moves.
TEST(MoveOutside, AnUnwritableSectorOverTheOldPlaceHurtsAtMostTheFileThatOwnsIt) {
  constexpr uint32_t kCylinder = 16065, kStart = 2 * kCylinder, kCount = 100000;
  const std::vector<Part> parts = {{63, 16002, 0x06, ""}, {kStart, kCount, 0x06, "fat16"}};
  kvtest::TempDir dir;
  const std::string pristine = MakeLayout(dir, "pristine.img", 200000, parts);
  const std::string at = kvtest::Quote(pristine + "@@" + std::to_string(uint64_t{kStart} * 512));
  auto copy = [&](const std::string& file, const std::string& to) {
    outside::MustRun("MTOOLS_SKIP_CHECK=1 mcopy -i " + at + " " + kvtest::Quote(file) + " " + to);
  };
  outside::MustRun("MTOOLS_SKIP_CHECK=1 mmd -i " + at + " ::/FRAG");
  for (int i = 1; i <= 21; ++i) {
    const std::string file = dir / ("file number " + std::to_string(i) + ".dat");
    const std::string pad = dir / ("PAD" + std::to_string(i) + ".BIN");
    // Halfway, 12 MB of data: the folder's second cluster lies far into the volume.
    const uint32_t padBytes = i == 11 ? 12000000 : 5000;
    ASSERT_TRUE(kvtest::WriteRandomFile(file, i * 1500)) << file;
    ASSERT_TRUE(kvtest::WriteRandomFile(pad, padBytes)) << pad;
    copy(file, "::/FRAG/");
    copy(pad, "::/");
  }
  const std::string before = ContentDigest(pristine);
  const std::string files = FileHashes(dir, pristine, kStart);
  const std::vector<uint32_t> frag = ClustersOf(pristine, kStart, "/FRAG");
  ASSERT_GE(frag.size(), 2u);
  ASSERT_GT(frag[1], frag[0] + 1);   // the folder's clusters lie apart
  const uint32_t folder = ClusterSector(pristine, kStart, kCount, frag[1]) + 1;
  const uint32_t big = FirstSectorOf(pristine, kStart, kCount, "/PAD11.BIN") + 20000;
  const uint32_t data = FirstSectorOf(pristine, kStart, kCount, "/DATA.BIN") + 3;
  const uint32_t root =
      fatimages::Fsck(pristine, uint64_t{kStart} * 512, uint64_t{kCount} * 512).rootSector;
  constexpr uint32_t kUp = kStart + kCylinder, kDown = kStart - kCylinder;

  struct Case {
    const char* name;
    uint32_t to;
    uint32_t offset;   // of the unwritable sector, in the volume
    uint32_t options;
    KVRET result;
    const char* lost;   // the file named as lost ("": none)
  };
  const Case cases[] = {
      {"up, a folder's second cluster", kUp, folder, 0, KV_OK, ""},
      {"down, a folder's second cluster", kDown, folder, 0, KV_OK, ""},
      {"up, a folder's first cluster", kUp, FirstSectorOf(pristine, kStart, kCount, "/SUB"), 0,
       KV_OK, ""},
      {"up, a file's data", kUp, data, 0, ERR_SECTORS_LOST, "DATA.BIN"},
      {"down, a file's data", kDown, big, 0, ERR_SECTORS_LOST, "PAD11.BIN"},
      {"up, the first FAT", kUp, 1, 0, ERR_FAT_BAD_SYSTEM_AREA, ""},
      {"up, the fixed root", kUp, root, 0, ERR_FAT_BAD_SYSTEM_AREA, ""},
      {"up, a file's data, the destination tested", kUp, data, MOVE_OPT_TEST_BAD_SECTORS, KV_OK,
       ""},
  };
  const std::string image = dir / "disk.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the old place was.
    ASSERT_GE(c.to + c.offset, kStart);
    ASSERT_LT(c.to + c.offset, kStart + kCount);
    ASSERT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
    kvtest::DebugCapture log;
    KVRET ret;
    uint32_t now = 0;
    {
      ImageSession session({image}, "/IPE");
      session.Disk().Faults().badWrite[c.to + c.offset] = platform::kErrorWriteFault;
      KVPARTITION* p = ImageSession::At(kStart);
      ASSERT_NE(p, nullptr);
      ret = enMove(p, c.to, c.options);
      now = p->firstSector;
      session.Disk().Faults().badWrite.clear();
      StopEngine(session);
    }
    EXPECT_EQ(ret, c.result);
    EXPECT_EQ(log.text().find("Lost data: the folder"), std::string::npos) << log.text();
    if (c.result == ERR_FAT_BAD_SYSTEM_AREA) {
      EXPECT_EQ(ContentDigest(image), before);
      continue;
    }
    EXPECT_EQ(now, c.to);
    std::string report;
    EXPECT_EQ(FsckExit(image, now, kCount, &report), 0) << report;
    const std::string lost = c.lost;
    if (!lost.empty())
      EXPECT_NE(log.text().find("Lost data: the file \\" + lost + "\n"), std::string::npos)
          << log.text();
    else
      EXPECT_EQ(log.text().find("Lost data:"), std::string::npos) << log.text();
    const std::string arrived = FileHashes(dir, image, now);
    EXPECT_EQ(LinesWithout(arrived, lost), LinesWithout(files, lost));
    if (!lost.empty()) EXPECT_NE(arrived, files);
  }
}

}  // namespace

}  // namespace move_outside_test
