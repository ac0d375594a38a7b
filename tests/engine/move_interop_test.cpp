// Moves and copies against outside tools, on images partitioned by sfdisk: ext2 file systems
// (mke2fs) and random data in partitions of a type the engine has no file system for, moved
// with "MUP" up and down, overlapping and apart, primary, logical and the extended partition
// itself, checked with e2fsck, hashes, sfdisk -d and mmls; FAT16 and FAT32 volumes filled with
// mcopy, moved and copied within a disk and onto another, checked with fsck.fat and mcopy; FAT
// volumes under disk faults; the type switch at cylinder 1024; the NAVSYS clean-up; and the
// same operations through kvctl.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/ext2/ext2vol.h"
#include "engine/kvapi.h"
#include "engine/kvlib2.h"
#include "engine/kvmove.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "engine/uibridge.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "platform/memory_status.h"
#include "platform/winerror.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/image_cache.h"
#include "tests/support/script_bridge.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace move_interop_test {

namespace {

using kvtest::Quote;
using kvtest::TempDir;

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t C = kHeads * kSpt;   // one cylinder: 16065 sectors
constexpr uint8_t kUnknownType = 0xDA;
const char* const kMtools = "MTOOLS_SKIP_CHECK=1 ";

std::string N(uint64_t v) { return std::to_string(v); }

void MustRun(const std::string& command) {
  std::string out;
  ASSERT_EQ(kvtest::Run(command + " 2>&1", &out), 0) << command << "\n" << out;
}

// ---- Images ----------------------------------------------------------------------------------

// A partition to put into an image: its place and type, and what it holds.
struct Planned {
  uint32_t start, count;
  uint8_t type;
  std::string content;   // "" empty, "ext2", "ext4", "random", "fat12", "fat16", "fat32"
  bool bootable = false;
  bool logical = false;
};

// The files that go into ext2 and FAT volumes: a few sizes, a subdirectory, random bytes.
void MakeSourceTree(const std::string& dir) {
  MustRun("mkdir -p " + Quote(dir + "/SUB/DEEP") + " && head -c 1500000 /dev/urandom > " +
          Quote(dir + "/BIG.BIN") + " && head -c 70000 /dev/urandom > " +
          Quote(dir + "/SUB/MID.BIN") + " && head -c 333 /dev/urandom > " +
          Quote(dir + "/SUB/DEEP/SMALL.TXT") + " && : > " + Quote(dir + "/EMPTY.TXT"));
}

// Formats `content` on a file of its own and copies it into the image at the partition's start.
void Fill(const TempDir& dir, const std::string& image, const Planned& p, const std::string& tree) {
  if (p.content.empty()) return;
  const std::string file = dir / ("part" + N(p.start) + ".img");
  kvtest::MakeSparseImage(file, p.count);
  if (p.content == "random") {
    MustRun("head -c " + N(uint64_t{p.count} * 512) + " /dev/urandom > " + Quote(file));
  } else if (p.content == "ext2") {
    MustRun("mke2fs -q -F -t ext2 -b 1024 -d " + Quote(tree) + " " + Quote(file));
  } else if (p.content == "ext4") {
    MustRun("mke2fs -q -F -t ext4 -b 1024 -d " + Quote(tree) + " " + Quote(file));
  } else {
    const std::string bits = p.content.substr(3);
    const std::string cluster = bits == "16" ? " -s 4" : bits == "32" ? " -s 1" : "";
    MustRun("mkfs.fat -F " + bits + cluster + " -h " + N(p.start) + " " + Quote(file));
    if (bits != "12")
      MustRun(std::string(kMtools) + "mcopy -s -i " + Quote(file) + " " + Quote(tree) + "/* ::/");
  }
  kvtest::CopySectors(file, 0, std::filesystem::file_size(file) / 512, image, p.start);
}

// An image of `cylinders` cylinders partitioned by sfdisk (the extended partition given as a
// Planned partition of type 5; logical ones after it) and filled.
std::string MakeImage(const TempDir& dir, const std::string& name, uint32_t cylinders,
                      const std::vector<Planned>& parts) {
  const std::string image = dir / name;
  kvtest::MakeSparseImage(image, uint64_t{cylinders} * C);
  std::string script;
  for (const Planned& p : parts) {
    char line[128];
    std::snprintf(line, sizeof line, "start=%u, size=%u, type=%x%s\n", p.start, p.count, p.type,
                  p.bootable ? ", bootable" : "");
    script += line;
  }
  kvtest::Sfdisk(image, script);
  const std::string tree = dir / "tree";
  if (kvtest::Run("test -d " + Quote(tree)) != 0) MakeSourceTree(tree);
  for (const Planned& p : parts) Fill(dir, image, p, tree);
  return image;
}

// The sectors [start, start + count) of an image as a file of their own.
std::string Extract(const std::string& image, uint32_t start, uint32_t count,
                    const std::string& to) {
  kvtest::CopySectors(image, start, count, to, 0, true);
  return to;
}

std::string HashOf(const std::string& image, uint32_t start, uint32_t count) {
  return kvtest::SectorsSha256(image, start, count);
}

// ---- What the outside tools say ------------------------------------------------------------

struct Listed {
  uint32_t start, count;
  unsigned type;
  bool bootable;
};

// sfdisk -d: every entry, by its start.
std::map<uint32_t, Listed> SfdiskDump(const std::string& image) {
  std::string out;
  EXPECT_EQ(kvtest::Run("sfdisk -d " + Quote(image) + " 2>&1", &out), 0) << out;
  std::map<uint32_t, Listed> entries;
  static const std::regex line(
      R"re(start=\s*(\d+),\s*size=\s*(\d+),\s*type=([0-9a-fA-F]+)(,\s*bootable)?)re");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    const uint32_t start = static_cast<uint32_t>(std::stoul((*it)[1]));
    entries[start] = {start, static_cast<uint32_t>(std::stoul((*it)[2])),
                      static_cast<unsigned>(std::stoul((*it)[3], nullptr, 16)), (*it)[4].matched};
  }
  return entries;
}

// mmls: the partitions it finds (not the tables, not unallocated space), by their start, and
// the sectors that hold tables.
struct Mmls {
  std::map<uint32_t, uint32_t> partitions;   // start -> count
  std::vector<uint32_t> tables;
};

Mmls ReadMmls(const std::string& image) {
  std::string out;
  EXPECT_EQ(kvtest::Run("mmls -t dos " + Quote(image) + " 2>&1", &out), 0) << out;
  Mmls m;
  static const std::regex line(R"re(\d+:\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(.*))re");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    const std::string slot = (*it)[1];
    const uint32_t start = static_cast<uint32_t>(std::stoul((*it)[2]));
    const uint32_t count = static_cast<uint32_t>(std::stoul((*it)[4]));
    const std::string what = (*it)[5];
    if (what.find("Table") != std::string::npos) m.tables.push_back(start);
    else if (slot != "Meta" && slot.find("---") == std::string::npos) m.partitions[start] = count;
  }
  return m;
}

// e2fsck -fn of an extracted file system: 0 when it is clean.
int E2fsck(const std::string& file) {
  std::string out;
  return kvtest::Run("e2fsck -fn " + Quote(file) + " 2>&1", &out);
}

struct FatCheck {
  int exitCode;
  uint32_t hiddenSectors;
  std::string text;
};

FatCheck Fsck(const std::string& file) {
  FatCheck f{};
  f.exitCode = kvtest::Run("fsck.fat -n -v " + Quote(file) + " 2>&1", &f.text);
  std::smatch m;
  if (std::regex_search(f.text, m, std::regex(R"((\d+) hidden sectors?)")))
    f.hiddenSectors = static_cast<uint32_t>(std::stoul(m[1]));
  return f;
}

// mcopy -s of the whole volume is the tree it was filled with.
bool SameTree(const TempDir& dir, const std::string& volume, const std::string& name) {
  const std::string out = dir / name;
  std::string text;
  kvtest::Run("rm -rf " + Quote(out) + " && mkdir -p " + Quote(out) + " && " + kMtools +
                  "mcopy -s -i " + Quote(volume) + " ::/ " + Quote(out) + " 2>&1",
              &text);
  return kvtest::Run("diff -r " + Quote(dir / "tree") + " " + Quote(out) + " >/dev/null 2>&1") == 0;
}

std::string Serial(const std::string& volume) {
  std::string out;
  kvtest::Run(std::string(kMtools) + "minfo -i " + Quote(volume) + " :: 2>/dev/null", &out);
  std::smatch m;
  return std::regex_search(out, m, std::regex(R"(serial number: (\w+))")) ? m[1].str() : "";
}

// The first sector where two images differ outside [from, to) and outside the listed sectors.
std::optional<uint64_t> DifferenceOutside(const std::string& a, const std::string& b,
                                          uint64_t from, uint64_t to,
                                          const std::vector<uint32_t>& tables) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> ca(kChunk), cb(kChunk);
  for (uint64_t offset = 0;; offset += kChunk) {
    fa.read(ca.data(), kChunk);
    fb.read(cb.data(), kChunk);
    const size_t n = static_cast<size_t>(fa.gcount());
    if (n == 0) return std::nullopt;
    if (std::memcmp(ca.data(), cb.data(), n) == 0) continue;
    for (size_t s = 0; s < n / 512; ++s) {
      const uint64_t sector = offset / 512 + s;
      if ((sector >= from && sector < to) ||
          std::find(tables.begin(), tables.end(), sector) != tables.end())
        continue;
      if (std::memcmp(ca.data() + s * 512, cb.data() + s * 512, 512) != 0) return sector;
    }
  }
}

// ---- The engine on images ----------------------------------------------------------------------

class ImageSession {
 public:
  explicit ImageSession(const std::vector<std::string>& images, const std::string& switches = "") {
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
    session_ = std::make_unique<kvtest::EngineSession>(kvtest::ImageDisks(images, kHeads, kSpt), switches);
    EXPECT_EQ(session_->startResult(), KV_OK);
  }
  ~ImageSession() {
    session_.reset();
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
  }
  static KVPARTITION* At(uint32_t start, int disk = 0) {
    for (KVPARTITION* p = GetDiskByIndex(disk)->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == start && p->fsClass != FS_FREE && p->fsClass != FS_EPBR) return p;
    return nullptr;
  }
  static KVPARTITION* FreeAt(uint32_t start, int disk = 0) {
    for (KVPARTITION* p = GetDiskByIndex(disk)->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == start && p->fsClass == FS_FREE) return p;
    return nullptr;
  }
  platform::Disk& Disk(uint32_t index = 0) { return *session_->driverDisk(index); }

 private:
  std::unique_ptr<kvtest::EngineSession> session_;
};

// ---- Partitions of a type the engine has no file system for -----------------------------------
//
//   C:  FAT12                 [63, C)
//   P                         [5C, 8C)
//   E   extended              [12C, 24C)
//   L1  logical, first EPBR   [12C + 63, 15C)
//   L2  logical               [17C + 63, 19C)
// with free space between them and up to 28C.
constexpr uint32_t kPStart = 5 * C, kPCount = 3 * C;
constexpr uint32_t kEStart = 12 * C, kECount = 12 * C;
constexpr uint32_t kL1Start = 12 * C + kSpt, kL1Count = 3 * C - kSpt;
constexpr uint32_t kL2Start = 17 * C + kSpt, kL2Count = 2 * C - kSpt;

std::vector<Planned> UnknownLayout(const std::string& content) {
  return {{kSpt, C - kSpt, 0x01, "fat12"},
          {kPStart, kPCount, kUnknownType, content},
          {kEStart, kECount, 0x05, ""},
          {kL1Start, kL1Count, kUnknownType, content, false, true},
          {kL2Start, kL2Count, kUnknownType, content, false, true}};
}

struct UnknownMoveCase {
  const char* name;
  uint32_t start, count;   // the partition moved
  uint32_t newStart;
  uint32_t landsAt;        // where it starts afterwards
};

TEST(MoveInterop, Ext2AndRandomDataMoveUpAndDownOverlappingAndApartAndStayIntact) {
  const UnknownMoveCase cases[] = {
      {"primary up, apart", kPStart, kPCount, 8 * C, 8 * C},
      {"primary up, overlapping", kPStart, kPCount, 6 * C, 6 * C},
      {"primary down, overlapping", kPStart, kPCount, 4 * C, 4 * C},
      {"primary down, apart", kPStart, kPCount, C, C},
      {"first logical up, overlapping", kL1Start, kL1Count, 13 * C + kSpt, 13 * C + kSpt},
      {"first logical below the extended start", kL1Start, kL1Count, 10 * C + kSpt,
       10 * C + kSpt},
      {"second logical down, overlapping", kL2Start, kL2Count, 16 * C + kSpt, 16 * C + kSpt},
      {"second logical up, apart", kL2Start, kL2Count, 21 * C + kSpt, 21 * C + kSpt},
  };
  for (const char* content : {"ext2", "random"}) {
    TempDir dir;
    const std::string pristine = MakeImage(dir, "pristine.img", 28, UnknownLayout(content));
    for (const UnknownMoveCase& c : cases) {
      SCOPED_TRACE(std::string(content) + ": " + c.name);
      const std::string image = dir / "disk.img";
      EXPECT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
      const std::string hash = HashOf(image, c.start, c.count);
      const Mmls before = ReadMmls(image);
      {
        ImageSession session({image}, "/MUP");
        ASSERT_EQ(enMove(ImageSession::At(c.start), c.newStart, 0), KV_OK);
      }
      // The data at its new place, whole; the file system clean there.
      EXPECT_EQ(HashOf(image, c.landsAt, c.count), hash);
      if (std::string(content) == "ext2") {
        EXPECT_EQ(E2fsck(Extract(image, c.landsAt, c.count, dir / "moved.img")), 0);
      }
      // sfdisk sees the new start with the original type; mmls the whole chain.
      const std::map<uint32_t, Listed> dump = SfdiskDump(image);
      ASSERT_EQ(dump.count(c.landsAt), 1u);
      EXPECT_EQ(dump.at(c.landsAt).type, kUnknownType);
      EXPECT_EQ(dump.at(c.landsAt).count, c.count);
      const Mmls after = ReadMmls(image);
      EXPECT_EQ(after.partitions.size(), before.partitions.size());
      EXPECT_EQ(after.partitions.count(c.landsAt), 1u);
      // Outside the old and new places only table sectors changed.
      std::vector<uint32_t> tables = before.tables;
      tables.insert(tables.end(), after.tables.begin(), after.tables.end());
      const uint32_t low = std::min(c.start, c.landsAt);
      const uint32_t high = std::max(c.start, c.landsAt) + c.count;
      EXPECT_EQ(DifferenceOutside(pristine, image, low, high, tables), std::nullopt);
    }
  }
}

TEST(MoveInterop, TheExtendedPartitionsStartMovesWithItsChainIntact) {
  TempDir dir;
  const std::string image = MakeImage(dir, "disk.img", 28, UnknownLayout("random"));
  const std::string l1 = HashOf(image, kL1Start, kL1Count);
  const std::string l2 = HashOf(image, kL2Start, kL2Count);
  {
    ImageSession session({image}, "/MUP");
    ASSERT_EQ(enMove(ImageSession::At(kEStart), 9 * C, 0), KV_OK);
    EXPECT_EQ(SfdiskDump(image).at(9 * C).count, kECount + 3 * C);
    // Up again it stops a cylinder before the EPBR of its first logical partition, and then
    // cannot move up at all.
    ASSERT_EQ(enMove(ImageSession::At(9 * C), 14 * C, 0), KV_OK);
    EXPECT_EQ(enMove(ImageSession::At(11 * C), 13 * C, 0), ERR_NO_CHANGE);
  }
  const std::map<uint32_t, Listed> dump = SfdiskDump(image);
  ASSERT_EQ(dump.count(11 * C), 1u);
  EXPECT_EQ(dump.at(11 * C).type, 0x05u);
  EXPECT_EQ(dump.at(11 * C).count, kECount + C);
  const Mmls m = ReadMmls(image);
  EXPECT_EQ(m.partitions.count(kL1Start), 1u);
  EXPECT_EQ(m.partitions.count(kL2Start), 1u);
  EXPECT_EQ(HashOf(image, kL1Start, kL1Count), l1);
  EXPECT_EQ(HashOf(image, kL2Start, kL2Count), l2);
}

TEST(MoveInterop, Ext2AndRandomDataCopiedOntoAnotherDiskArriveWhole) {
  for (const char* content : {"ext2", "random"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    const std::string image = MakeImage(dir, "disk.img", 28, UnknownLayout(content));
    const std::string other = MakeImage(dir, "other.img", 12, {});
    const std::string hash = HashOf(image, kPStart, kPCount);
    const std::string source = kvtest::Sha256(image);
    {
      ImageSession session({image, other}, "/MUP");
      ASSERT_EQ(enCopyPartition(ImageSession::At(kPStart), ImageSession::FreeAt(kSpt, 1),
                                2 * C - kSpt, 0, 'G'),
                KV_OK);
    }
    EXPECT_EQ(HashOf(other, 2 * C, kPCount), hash);
    if (std::string(content) == "ext2") {
      EXPECT_EQ(E2fsck(Extract(other, 2 * C, kPCount, dir / "copy.img")), 0);
    }
    // The source's slot (the second), its type; the source disk only had its lock proved.
    const std::map<uint32_t, Listed> dump = SfdiskDump(other);
    ASSERT_EQ(dump.count(2 * C), 1u);
    EXPECT_EQ(dump.at(2 * C).type, kUnknownType);
    std::string out;
    kvtest::Run("sfdisk -d " + Quote(other), &out);
    EXPECT_NE(out.find("other.img2 : start=       32130"), std::string::npos) << out;
    EXPECT_EQ(kvtest::Sha256(image), source);
  }
}

// An incompatible feature (ext4's extents) stops everything; compatible ones stop nothing.
TEST(MoveInterop, AnExt2VolumeTheEngineDoesNotUnderstandIsNotMoved) {
  TempDir dir;
  std::vector<Planned> layout = UnknownLayout("ext4");
  layout[1].type = 0x83;
  const std::string image = MakeImage(dir, "disk.img", 28, layout);
  const std::string before = kvtest::Sha256(image);
  {
    ImageSession session({image});
    ASSERT_EQ(ImageSession::At(kPStart)->fsClass, FS_EXT2);
    EXPECT_EQ(enMove(ImageSession::At(kPStart), 8 * C, 0), ERR_EXT2_UNSUPPORTED_FEATURE);
  }
  EXPECT_EQ(kvtest::Sha256(image), before);
}

// ---- FAT ---------------------------------------------------------------------------------------
//
//   C:   FAT12            [63, C)
//   F16  FAT16, 4 K       [C, 4C)
//   F32  FAT32, 512 bytes [8C, 13C)   bootable
// free [4C, 8C) and [13C, 24C).
constexpr uint32_t kF16Start = C, kF16Count = 3 * C;
constexpr uint32_t kF32Start = 8 * C, kF32Count = 5 * C;

std::vector<Planned> FatLayout() {
  return {{kSpt, C - kSpt, 0x01, "fat12"},
          {kF16Start, kF16Count, 0x06, "fat16"},
          {kF32Start, kF32Count, 0x0B, "fat32", true}};
}

struct FatMoveCase {
  const char* name;
  uint32_t start, count, newStart;
};

TEST(MoveInterop, FatVolumesFilledWithMcopyMoveAndFsckAndMcopyFindThemWhole) {
  const FatMoveCase cases[] = {
      {"FAT16 up, overlapping", kF16Start, kF16Count, 2 * C},
      {"FAT16 up, apart", kF16Start, kF16Count, 4 * C},
      {"FAT32 down, overlapping", kF32Start, kF32Count, 6 * C},
      {"FAT32 up, overlapping", kF32Start, kF32Count, 10 * C},
      {"FAT32 up, apart", kF32Start, kF32Count, 13 * C},
  };
  TempDir dir;
  const std::string pristine = MakeImage(dir, "pristine.img", 24, FatLayout());
  for (const FatMoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "disk.img";
    EXPECT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
    const std::string serial = Serial(Extract(image, c.start, c.count, dir / "before.img"));
    {
      ImageSession session({image});
      ASSERT_EQ(enMove(ImageSession::At(c.start), c.newStart, 0), KV_OK);
    }
    const std::string moved = Extract(image, c.newStart, c.count, dir / "moved.img");
    const FatCheck fsck = Fsck(moved);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
    EXPECT_EQ(fsck.hiddenSectors, c.newStart);
    EXPECT_TRUE(SameTree(dir, moved, "out"));
    EXPECT_EQ(Serial(moved), serial);
    EXPECT_EQ(SfdiskDump(image).count(c.newStart), 1u);
  }
}

TEST(MoveInterop, FatCopiesOnTheSameDiskAndOnAnotherGetANewSerialTheirSlotAndTheActiveRules) {
  TempDir dir;
  const std::string image = MakeImage(dir, "disk.img", 24, FatLayout());
  const std::string empty = MakeImage(dir, "empty.img", 12, {});
  const std::string busy =
      MakeImage(dir, "busy.img", 12, {{kSpt, C - kSpt, kUnknownType, "", true}});
  const std::string serial16 = Serial(Extract(image, kF16Start, kF16Count, dir / "s16.img"));
  const std::string serial32 = Serial(Extract(image, kF32Start, kF32Count, dir / "s32.img"));
  {
    ImageSession session({image, empty, busy}, "/MUP");
    // On the same disk: the visible FAT volumes there make the copy hidden.
    ASSERT_EQ(enCopyPartition(ImageSession::At(kF16Start), ImageSession::FreeAt(13 * C), 0, 0,
                              'G'),
              KV_OK);
    // The active FAT32 volume onto a disk without an active partition, and onto one with.
    ASSERT_EQ(enCopyPartition(ImageSession::At(kF32Start), ImageSession::FreeAt(kSpt, 1),
                              C - kSpt, 0, 'H'),
              KV_OK);
    ASSERT_EQ(enCopyPartition(ImageSession::At(kF32Start), ImageSession::FreeAt(C, 2), 0, 0, 'I'),
              KV_OK);
  }
  struct Copy {
    std::string image;
    uint32_t start, count;
    unsigned type;
    bool bootable;
    std::string sourceSerial;
  };
  const Copy copies[] = {
      {image, 13 * C, kF16Count, 0x16, false, serial16},
      {empty, C, kF32Count, 0x0B, true, serial32},
      {busy, C, kF32Count, 0x0B, false, serial32},
  };
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.image + " at " + N(c.start));
    const std::map<uint32_t, Listed> dump = SfdiskDump(c.image);
    ASSERT_EQ(dump.count(c.start), 1u);
    EXPECT_EQ(dump.at(c.start).type, c.type);
    EXPECT_EQ(dump.at(c.start).bootable, c.bootable);
    const std::string copy = Extract(c.image, c.start, c.count, dir / "copy.img");
    const FatCheck fsck = Fsck(copy);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
    EXPECT_EQ(fsck.hiddenSectors, c.start);
    EXPECT_TRUE(SameTree(dir, copy, "out"));
    EXPECT_NE(Serial(copy), c.sourceSerial);
    EXPECT_NE(Serial(copy), "");
  }
  // The FAT32 copy asked for its source's slot (the third) on the empty disk.
  std::string out;
  kvtest::Run("sfdisk -d " + Quote(empty), &out);
  EXPECT_NE(out.find("empty.img3 : start=       16065"), std::string::npos) << out;
  // The sources are untouched.
  EXPECT_EQ(Serial(Extract(image, kF16Start, kF16Count, dir / "s16.img")), serial16);
  EXPECT_TRUE(SameTree(dir, dir / "s16.img", "out"));
}

TEST(MoveInterop, AFatVolumeTheCheckFindsDamagedIsNotMoved) {
  TempDir dir;
  const std::string image = MakeImage(dir, "disk.img", 24, FatLayout());
  // A lost chain: the last cluster of FAT16 marked as the end of a chain in both FATs.
  const std::string part = dir / ("part" + N(kF16Start) + ".img");
  const std::vector<uint8_t> boot = kvtest::ReadFileRange(part, 0, 512);
  const uint32_t reserved = boot[0x0E] | boot[0x0F] << 8;
  const uint32_t perFat = boot[0x16] | boot[0x17] << 8;
  const uint32_t entry = 2 * 10000;   // cluster 10000's entry, a free one near the end
  for (uint32_t fat = 0; fat < 2; ++fat) {
    const uint64_t at = uint64_t{kF16Start + reserved + fat * perFat} * 512 + entry;
    MustRun("printf '\\377\\377' | dd of=" + Quote(image) + " bs=1 seek=" + N(at) +
            " conv=notrunc status=none");
  }
  ASSERT_NE(Fsck(Extract(image, kF16Start, kF16Count, dir / "damaged.img")).exitCode, 0);
  const std::string before = kvtest::Sha256(image);
  {
    ImageSession session({image});
    // The lost chain is a finding of severity 96; the move lets one stop it.
    EXPECT_EQ(enMove(ImageSession::At(kF16Start), 2 * C, 0), ERR_TOO_MANY_ERRORS);
  }
  EXPECT_EQ(kvtest::Sha256(image), before);
}

// The first data sector of a FAT volume, as fsck.fat reports it.
uint32_t FirstDataSector(const std::string& volume) {
  std::smatch m;
  const std::string text = Fsck(volume).text;
  EXPECT_TRUE(
      std::regex_search(text, m, std::regex(R"(Data area starts at byte \d+ \(sector (\d+)\))")));
  return m.empty() ? 0 : static_cast<uint32_t>(std::stoul(m[1]));
}

TEST(MoveInterop, AFatMovePastSectorsItCannotReadReportsThemAndRetriesTransientOnes) {
  TempDir dir;
  const std::string image = MakeImage(dir, "disk.img", 24, FatLayout());
  // FAT16 moved up by one cylinder, from the top down, in batches of 128 sectors: its first
  // write reaches the old place, so every batch after the first is read past the point of no
  // return.  BIG.BIN lies at the start of the data area, carried last.
  const uint32_t data = FirstDataSector(dir / ("part" + N(kF16Start) + ".img"));
  const uint32_t bad = kF16Start + data + 8;
  const uint32_t flaky = kF16Start + data + 40;
  {
    ImageSession session({image});
    session.Disk().Faults().badRead[bad] = platform::kErrorReadFault;
    session.Disk().Faults().transient[flaky] = platform::TransientFault{5, platform::kErrorCrc};
    kvtest::ScriptBridge bridge;
    ScopedUiBridge install(&bridge);
    platform::SetMemoryStatusOverride(platform::MemoryStatus{0, 0, 0, 0});
    EXPECT_EQ(enMove(ImageSession::At(kF16Start), 2 * C, 0), ERR_SECTORS_LOST);
    platform::SetMemoryStatusOverride(std::nullopt);
    EXPECT_EQ(bridge.ErrorLines(), (std::vector<std::string>{"error 127 sev 96 n=1 p1=1 p2=0"}));
  }
  // The volume is at its new place with its real type; only BIG.BIN lost one sector.
  EXPECT_EQ(SfdiskDump(image).at(2 * C).type, 0x06u);
  const std::string moved = Extract(image, 2 * C, kF16Count, dir / "moved.img");
  EXPECT_EQ(Fsck(moved).exitCode, 0);
  const std::string out = dir / "out";
  MustRun("rm -rf " + Quote(out) + " && mkdir " + Quote(out) + " && " + kMtools + "mcopy -s -i " +
          Quote(moved) + " ::/ " + Quote(out));
  EXPECT_EQ(
      kvtest::Run("cmp -s " + Quote(dir / "tree/SUB/MID.BIN") + " " + Quote(out + "/SUB/MID.BIN")),
      0);
  std::string differ;
  kvtest::Run("cmp -l " + Quote(dir / "tree/BIG.BIN") + " " + Quote(out + "/BIG.BIN") + " | wc -l",
      &differ);
  EXPECT_GT(std::stoul(differ), 0u);
  EXPECT_LE(std::stoul(differ), 512u);
}

TEST(MoveInterop, ABadSectorInTheNewPlaceOfAFatVolumeIsMarkedWithTheDataMovedAside) {
  TempDir dir;
  const std::string pristine = MakeImage(dir, "pristine.img", 24, FatLayout());
  const uint32_t data = FirstDataSector(dir / ("part" + N(kF16Start) + ".img"));
  struct Case {
    const char* name;
    uint32_t bad;   // relative to the new start
    KVRET result;
  };
  // FAT16 moved apart to 4C: its files lie at the start of the data area, its end is free.
  const Case cases[] = {
      {"under free clusters", kF16Count - 100, KV_OK},
      {"under a file", data + 2, KV_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "disk.img";
    EXPECT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
    PARTITION_INFO_ANSWER info{};
    {
      ImageSession session({image});
      session.Disk().Faults().badRead[4 * C + c.bad] = platform::kErrorCrc;
      EXPECT_EQ(enMove(ImageSession::At(kF16Start), 4 * C, MOVE_OPT_TEST_BAD_SECTORS), c.result);
      if (c.result == KV_OK) {
        session.Disk().Faults().badRead.clear();
        ASSERT_EQ(enInfo(ImageSession::At(4 * C), &info), KV_OK);
      }
    }
    if (c.result != KV_OK) {
      // The table went back; only the free space the data was going to may differ.
      EXPECT_EQ(SfdiskDump(image).count(kF16Start), 1u);
      EXPECT_EQ(DifferenceOutside(pristine, image, 4 * C, 7 * C, {}), std::nullopt);
      continue;
    }
    // One cluster of four sectors is marked bad; checkers accept the volume, the files are whole.
    EXPECT_EQ(info.info.fat.badSectors, 4u);
    const std::string moved = Extract(image, 4 * C, kF16Count, dir / "moved.img");
    const FatCheck fsck = Fsck(moved);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
    EXPECT_TRUE(SameTree(dir, moved, "out"));
  }
}

TEST(MoveInterop, AFat16TypeFollowsWhereTheVolumeEndsAndALogicalOneTakesItsChsForm) {
  TempDir dir;
  constexpr uint32_t kStart = 1019 * C;
  constexpr uint32_t kExtended = 100 * C;
  constexpr uint32_t kLogical = 100 * C + kSpt;
  const std::string image = MakeImage(dir, "big.img", 1100,
                                      {{kSpt, C - kSpt, 0x01, "fat12"},
                                       {kStart, 3 * C, 0x06, "fat16"},
                                       {kExtended, 10 * C, 0x05, ""},
                                       {kLogical, 3 * C - kSpt, 0x0E, "fat16", false, true}});
  {
    ImageSession session({image});
    // Ending beyond cylinder 1024, a primary volume takes the LBA type; back below, the CHS
    // one.  A logical volume takes the CHS type wherever it goes.
    ASSERT_EQ(enMove(ImageSession::At(kStart), 1022 * C, 0), KV_OK);
    EXPECT_EQ(SfdiskDump(image).at(1022 * C).type, 0x0Eu);
    ASSERT_EQ(enMove(ImageSession::At(1022 * C), kStart, 0), KV_OK);
    EXPECT_EQ(SfdiskDump(image).at(kStart).type, 0x06u);
    ASSERT_EQ(enMove(ImageSession::At(kLogical), kLogical + 2 * C, 0), KV_OK);
    EXPECT_EQ(SfdiskDump(image).at(kLogical + 2 * C).type, 0x06u);
  }
  EXPECT_EQ(Fsck(Extract(image, kStart, 3 * C, dir / "moved.img")).exitCode, 0);
  EXPECT_EQ(Fsck(Extract(image, kLogical + 2 * C, 3 * C - kSpt, dir / "logical.img")).exitCode, 0);
}

TEST(MoveInterop, NavsysFilesOfThePrimaryFatVolumesOfTheFirstDiskAreDeleted) {
  TempDir dir;
  const std::string image = MakeImage(dir, "disk.img", 24, FatLayout());
  const std::string part = dir / "f16.img";
  Extract(image, kF16Start, kF16Count, part);
  MustRun(std::string(kMtools) + "mmd -i " + Quote(part) + " ::/NCDTREE");
  for (const char* name : {"NAVSYS01.DAT", "NAVSYS.DAT", "NAVSYS02.TXT", "OTHER.DAT"})
    MustRun("echo x > " + Quote(dir / name) + " && " + kMtools + "mcopy -i " + Quote(part) + " " +
            Quote(dir / name) + " ::/NCDTREE/");
  kvtest::CopySectors(part, 0, kF16Count, image, kF16Start);
  {
    ImageSession session({image});
    EXPECT_EQ(RemoveNavsysFiles(), KV_OK);
    // Nothing left to do, and a volume without \NCDTREE: silently done.
    EXPECT_EQ(RemoveNavsysFiles(), KV_OK);
  }
  std::string listing;
  kvtest::Run(std::string(kMtools) + "mdir -b -i " +
          Quote(Extract(image, kF16Start, kF16Count, part)) + " ::/NCDTREE",
      &listing);
  EXPECT_EQ(listing.find("NAVSYS01.DAT"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("NAVSYS.DAT"), std::string::npos) << listing;
  EXPECT_NE(listing.find("NAVSYS02.TXT"), std::string::npos) << listing;
  EXPECT_NE(listing.find("OTHER.DAT"), std::string::npos) << listing;
  EXPECT_EQ(Fsck(part).exitCode, 0);
}

TEST(MoveInterop, KvctlMovesAndCopiesByName) {
  TempDir dir;
  const std::string image = MakeImage(dir, "disk.img", 24, FatLayout());
  const std::string kvctl = Quote(KVCTL_PATH) + " --disk " + Quote(image);
  std::string out;
  EXPECT_EQ(kvtest::Run(kvctl + " move 0 " + N(kF16Start) + " " + N(2 * C) + " 2>/dev/null", &out),
            0)
      << out;
  EXPECT_NE(out.find("\"partition\":{\"start\":" + N(2 * C) + ",\"count\":" + N(kF16Count) +
                     ",\"type\":6}"),
            std::string::npos)
      << out;
  EXPECT_EQ(
      kvtest::Run(kvctl + " copy 0 " + N(2 * C) + " 0 " + N(13 * C) + " 2>/dev/null", &out), 0)
      << out;
  EXPECT_NE(out.find("\"result\":0"), std::string::npos) << out;
  EXPECT_EQ(
      kvtest::Run(kvctl + " move 0 " + N(2 * C) + " " + N(0xF0000001u) + " 2>/dev/null", &out),
      1);
  EXPECT_NE(out.find("\"result\":4"), std::string::npos) << out;
  for (uint32_t start : {2 * C, 13 * C}) {
    const std::string part = Extract(image, start, kF16Count, dir / "part.img");
    EXPECT_EQ(Fsck(part).exitCode, 0);
    EXPECT_TRUE(SameTree(dir, part, "out"));
  }
}

}  // namespace

}  // namespace move_interop_test
