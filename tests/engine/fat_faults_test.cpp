// FAT volumes made by mkfs.fat and filled with mtools in ways the other tests do not: an
// unusual media byte, a layout change that turns FAT12 into FAT16 or FAT32 into FAT16.  After
// each operation fsck.fat -n finds nothing, minfo reads the volume, every file reads the same
// bytes and sfdisk shows the partition's size.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/fat_resize_fixture.h"
#include "engine/fatfile_fixture.h"
#include "engine/fat/fatcheck.h"
#include "engine/format_tools.h"
#include "engine/kvpart.h"

// This file's names stay its own when test files are compiled together.
namespace fat_faults_test {

namespace {

using fatfixture::FatDisk;
using fatfixture::kStart;
using fatfixture::MakeHostFile;
using fatfixture::Q;
using fatfixture::Sh;
using fatfixture::VolumeSectors;
using fatimages::MkfsCase;

// Offsets are bytes from the start of the image, 64 bits wide. A short read sets the stream's fail
// bit and is reported here. The vector still has its full length, with zeros where nothing was
// read, so callers index it without a size check.
std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t count) {
  std::vector<uint8_t> bytes(count);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  EXPECT_TRUE(in.good()) << path;
  return bytes;
}

// Entries 0 and 1 of every FAT of the partition, as raw little-endian values of `bits` bits.
std::vector<std::pair<uint32_t, uint32_t>> ReservedEntries(const std::string& image,
                                                           uint32_t bits) {
  // The boot sector lies at kStart in 512-byte units whatever sector size the volume has. The
  // volume's own sector size comes from bytes 11 and 12 and is used further down.
  const uint64_t base = uint64_t{kStart} * 512;
  const std::vector<uint8_t> boot = ReadBytes(image, base, 512);
  const uint32_t bps = boot[11] | boot[12] << 8;
  const uint32_t reserved = boot[14] | boot[15] << 8;
  const uint32_t fats = boot[16];
  // A zero in the 16-bit field at 22 marks FAT32, whose FAT size is the 32-bit field at 36. The
  // top byte is widened before its shift because a promoted int would move bits into the sign.
  uint32_t perFat = boot[22] | boot[23] << 8;
  if (perFat == 0) perFat = boot[36] | boot[37] << 8 | boot[38] << 16 | uint32_t{boot[39]} << 24;
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t f = 0; f < fats; ++f) {
    // FAT f begins after the reserved sectors and f whole FATs, counted in the volume's own
    // sectors. Eight bytes hold entries 0 and 1 even at 32 bits each.
    const std::vector<uint8_t> b =
        ReadBytes(image, base + (uint64_t{reserved} + uint64_t{f} * perFat) * bps, 8);
    uint32_t e0 = 0;
    uint32_t e1 = 0;
    if (bits == 12) {
      // Two 12-bit entries share three bytes: F8 FF FF gives 0xFFFFF8, so entry 0 is its low half
      // 0xFF8 and entry 1 its high half 0xFFF.
      const uint32_t three = b[0] | b[1] << 8 | b[2] << 16;
      e0 = three & 0xFFF;
      e1 = three >> 12;
    } else if (bits == 16) {
      e0 = b[0] | b[1] << 8;
      e1 = b[2] | b[3] << 8;
    } else {
      e0 = b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
      e1 = b[4] | b[5] << 8 | b[6] << 16 | uint32_t{b[7]} << 24;
    }
    out.emplace_back(e0, e1);
  }
  return out;
}

// A few files and a directory, from the host.
void FillSome(FatDisk& disk, const kvtest::TempDir& dir) {
  // The sizes mix a partly filled last cluster (50003 bytes take 25 clusters of 2K, the last one
  // not full) with a file of exactly 4096 bytes. Both callers run this before Place().
  const std::string host = dir / "host";
  Sh("mkdir -p " + Q(host + "/Sub dir/inner"));
  MakeHostFile(host + "/Sub dir/inner/data.bin", 50000 + 3, 1);
  MakeHostFile(host + "/a long name file.txt", 12345, 2);
  MakeHostFile(host + "/ROOT.DAT", 4096, 3);
  Sh(disk.Mtools("mcopy") + " -s -Q " + Q(host) + "/* ::/");
}

// Three independent readers must agree: fsck.fat on the exact byte range of the partition, minfo,
// and sfdisk. The partition entry is looked up by its start sector, so a partition that moved
// fails here as well as one of the wrong size.
void ExpectCleanVolume(const FatDisk& disk, uint32_t sectors, uint32_t fatBits) {
  const auto fsck =
      fatimages::Fsck(disk.image(), uint64_t{kStart} * 512, uint64_t{sectors} * 512);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  EXPECT_EQ(fsck.fatBits, fatBits) << fsck.text;
  std::string minfo;
  EXPECT_EQ(kvtest::Run(disk.Mtools("minfo") + " :: 2>&1", &minfo), 0) << minfo;
  EXPECT_EQ(formattools::SfdiskEntries(disk.image()).at(kStart).size, sectors);
}

// ---- Entries 0 and 1 of every FAT written --------------------------------------------------

struct ReservedCase {
  const char* name;
  MkfsCase mkfs;
  // Target size in sectors, bytes per cluster and FAT type, in that order.
  fatresize::Request request;
  uint32_t fatBits;        // the width afterwards
  uint32_t entry0;         // what every FAT must hold afterwards
  uint32_t entry1;
};

class FatReservedEntries : public ::testing::TestWithParam<ReservedCase> {};

// Reads the entries straight from the image after the resize, so the result does not depend on the
// engine's own view. The files' contents are compared as well, since a FAT with correct reserved
// entries could still hold wrong chains.
TEST_P(FatReservedEntries, AreTheMediaByteAndTheEndMarkOfTheNewWidth) {
  const ReservedCase& c = GetParam();
  kvtest::TempDir dir;
  FatDisk disk(dir, c.mkfs);
  FillSome(disk, dir);
  disk.Place();
  // Taken from the placed partition before the resize, as the reference for the comparison at the
  // end.
  const auto contents = fatfixture::Contents(disk, dir);
  ASSERT_EQ(fatresize::Resize(disk.image(), c.request), KV_OK);
  ExpectCleanVolume(disk, c.request.sectors, c.fatBits);
  for (const auto& [e0, e1] : ReservedEntries(disk.image(), c.fatBits)) {
    EXPECT_EQ(e0, c.entry0);
    // The top four bits of a 32-bit entry are reserved, so they are masked off. For the 16-bit
    // cases the mask changes nothing: 0xFFFF stays 0xFFFF.
    EXPECT_EQ(e1 & 0x0FFFFFFFu, c.entry1);
  }
  EXPECT_TRUE(fatfixture::Contents(disk, dir) == contents) << "a file reads differently";
}

// Both volumes are made with media byte 0xF0, yet entry 0 must end as 0xFFF8: the FATs written by
// the resize carry 0xF8 in the low byte. In the second case, going from 4096-byte to 2048-byte
// clusters about doubles their number, which takes it past the FAT12 limit at an unchanged volume
// size.
INSTANTIATE_TEST_SUITE_P(
    Widths, FatReservedEntries,
    ::testing::Values(
        ReservedCase{"Fat32ToFat16",
                     {"FAT32", "-F 32 -s 4 -M 0xF0", VolumeSectors(40), FAT_TYPE_32},
                     {VolumeSectors(40), 16384, FAT_TYPE_16},
                     16, 0xFFF8, 0xFFFF},
        ReservedCase{"Fat12SmallerClustersMakeFat16",
                     {"FAT12", "-F 12 -s 8 -M 0xF0", VolumeSectors(2), FAT_TYPE_12},
                     {VolumeSectors(2), 2048, FAT_TYPE_16},
                     16, 0xFFF8, 0xFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A cleared label -------------------------------------------------------------------------

// The boot sector's field says "NO NAME": fsck.fat takes a blank field for a damaged label.

struct LabelCase {
  const char* name;
  MkfsCase mkfs;
  // 43 on FAT16 and 71 on FAT32, whose boot sector has 28 more bytes of fields ahead of it.
  uint32_t labelOffset;   // of the boot sector's label field
};

class FatClearedLabel : public ::testing::TestWithParam<LabelCase> {};

// The label is kept in two places, the boot sector and a root directory entry, so the test reads
// both from the image: the raw 11 bytes for the first, mlabel for the second. The engine's own
// record has to show an empty string, not the filler text.
TEST_P(FatClearedLabel, LeavesNoNameInTheBootSectorAndNoEntry) {
  const LabelCase& c = GetParam();
  kvtest::TempDir dir;
  FatDisk disk(dir, c.mkfs);
  disk.Place();
  {
    // The old label must be seen first, otherwise the test could pass on a volume that had none.
    // The session ends with this block, before the image is read from outside.
    fatfixture::FatSession session(disk.image());
    ASSERT_EQ(session.openResult(), KV_OK);
    ASSERT_STREQ(session.record()->label, "OLDLABEL");
    EXPECT_EQ(session.volume().SetVolumeLabel(""), KV_OK);
    EXPECT_STREQ(session.record()->label, "");
  }
  const std::vector<uint8_t> field =
      ReadBytes(disk.image(), uint64_t{kStart} * 512 + c.labelOffset, 11);
  // The field has a fixed width: seven characters and four blanks make 11.
  EXPECT_EQ(std::string(field.begin(), field.end()), "NO NAME    ");
  std::string out;
  EXPECT_EQ(kvtest::Run(disk.Mtools("mlabel") + " -s :: 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("has no label"), std::string::npos) << out;
  // The cases are FAT16 and FAT32; a FAT12 case would need a width of its own here.
  ExpectCleanVolume(disk, c.mkfs.sectors, c.mkfs.fatType == FAT_TYPE_32 ? 32 : 16);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, FatClearedLabel,
    ::testing::Values(
        LabelCase{"Fat16", {"FAT16", "-F 16 -n OLDLABEL", VolumeSectors(3), FAT_TYPE_16}, 43},
        LabelCase{"Fat32", {"FAT32", "-F 32 -n OLDLABEL", VolumeSectors(40), FAT_TYPE_32}, 71}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A deep tree --------------------------------------------------------------------------------

TEST(FatDeepTree, FiveHundredLevelsCheckCleanAsFsckFindsThem) {
  // A directory nested 500 deep strains a walk that recurses or keeps a fixed-size path. The
  // engine's check must reach the bottom and agree with fsck.fat, and the hash of the image before
  // and after shows that checking writes nothing.
  kvtest::TempDir dir;
  FatDisk disk(dir, {"FAT16", "-F 16 -s 4", VolumeSectors(9), FAT_TYPE_16});
  std::string path = dir / "host";
  // Each pass adds one level, so mcopy later gets the single top directory D and takes the whole
  // tree with it.
  for (int i = 0; i < 500; ++i) path += "/D";
  Sh("mkdir -p " + Q(path));
  MakeHostFile(path + "/BOTTOM.BIN", 5000, 9);
  Sh(disk.Mtools("mcopy") + " -s -Q " + Q(dir / "host/D") + " ::/");
  disk.Place();
  ASSERT_EQ(disk.Fsck().exitCode, 0);
  const std::string before = kvtest::Sha256(disk.image());
  {
    fatfixture::FatSession session(disk.image());
    ASSERT_EQ(session.openResult(), KV_OK);
    // Starts as false, so a check that returns KV_OK without reporting that it finished still
    // fails the test.
    bool complete = false;
    EXPECT_EQ(session.volume().Check(&complete), KV_OK);
    EXPECT_TRUE(complete);
  }
  EXPECT_EQ(kvtest::Sha256(disk.image()), before);
}

// ---- The clean-up of the anti-virus marker files ---------------------------------------------

// A second primary partition holds a FAT32 file system larger than the partition, which the
// engine cannot open: the resize of the first one still succeeds and says so.
TEST(FatNavsysCleanup, AVolumeTheOperationDidNotTouchDoesNotFailIt) {
  kvtest::TempDir dir;
  const uint32_t sectors = VolumeSectors(9);
  FatDisk disk(dir, {"FAT16", "-F 16 -s 4", sectors, FAT_TYPE_16});
  FillSome(disk, dir);
  disk.Place();
  // The first sector after the first partition; the two lie back to back, so the first one can
  // only be made smaller.
  const uint32_t otherStart = sectors + kStart;
  const uint32_t otherSectors = 20 * fatfixture::kCylinder;
  Sh("truncate -s " + std::to_string((uint64_t{otherStart} + otherSectors) * 512) + " " +
     Q(disk.image()));
  const std::string other = dir / "other.img";
  // The file system is made for 28 cylinders, but the dd below copies 20. Its boot sector
  // therefore states a volume that runs 8 cylinders past the end of its partition.
  fatimages::MakeVolume(other, {"FAT32", "-F 32 -s 1", otherSectors + 8 * fatfixture::kCylinder,
                                FAT_TYPE_32});
  Sh("dd if=" + Q(other) + " of=" + Q(disk.image()) + " bs=512 seek=" +
     std::to_string(otherStart) + " count=" + std::to_string(otherSectors) +
     " conv=notrunc,sparse status=none");
  Sh("echo 'start=" + std::to_string(otherStart) + ", size=" + std::to_string(otherSectors) +
     ", type=c' | sfdisk -q --append " + Q(disk.image()) + " 2>&1");
  const auto contents = fatfixture::Contents(disk, dir);
  const uint32_t target = VolumeSectors(8);
  // Only the size is given. The volume shrinks by one cylinder and must still be FAT16 afterwards.
  EXPECT_EQ(fatresize::Resize(disk.image(), {target}), KV_OK);
  ExpectCleanVolume(disk, target, 16);
  EXPECT_TRUE(fatfixture::Contents(disk, dir) == contents) << "a file reads differently";
}

// ---- Boot-sector fields that contradict the FAT type -----------------------------------------

struct BootFieldCase {
  const char* name;
  MkfsCase mkfs;
  uint32_t offset;          // of the 16-bit field changed
  uint16_t value;
};

// enLabel on the partition, as the boot-time program runs it (C: can be locked).
KVRET LabelThroughApi(const std::string& image, const char* label) {
  // Declared first and therefore destroyed last: the engine session below starts, runs enLabel and
  // ends while it is alive.
  const fatresize::WithoutWindows bootTime;
  std::string error;
  auto backend = platform::OpenImageFile(image, false, error);
  EXPECT_NE(backend, nullptr) << error;
  kvtest::EngineSession engine(kvtest::OneDisk(std::make_unique<platform::Disk>(
      std::move(backend), platform::DiskGeometry{0, fatfixture::kHeads, fatfixture::kSpt})));
  KVDISK* disk = GetDiskByIndex(0);
  // Free areas are in the same list as partitions, so the class is tested besides the start
  // sector. If nothing matches, the test fails and the returned code differs from the one the
  // caller expects.
  for (KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr; p != nullptr; p = p->next)
    if (p->firstSector == kStart && p->fsClass != FS_FREE) return enLabel(p, label);
  ADD_FAILURE() << "no partition at the volume's start";
  return ERR_BAD_ARGUMENT;
}

class FatContradictingBootSector : public ::testing::TestWithParam<BootFieldCase> {};

// One field is overwritten and the volume is then opened in two ways, directly and through
// enLabel. Both must give the same error, and the hash taken after the change shows that neither
// wrote to the image.
TEST_P(FatContradictingBootSector, IsRefusedAndNothingIsWritten) {
  const BootFieldCase& c = GetParam();
  kvtest::TempDir dir;
  FatDisk disk(dir, c.mkfs);
  disk.Place();
  // Low byte first, as on disk: 0xFFF0 becomes F0 FF.
  const std::vector<uint8_t> bytes = {static_cast<uint8_t>(c.value & 0xFF),
                                      static_cast<uint8_t>(c.value >> 8)};
  {
    // Opened for reading and writing so that the image is not truncated. The block closes the
    // stream, which flushes it before the bytes are read back.
    std::fstream out(disk.image(), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(uint64_t{kStart} * 512 + c.offset));
    out.write(reinterpret_cast<const char*>(bytes.data()), 2);
    ASSERT_TRUE(out.good());
  }
  ASSERT_EQ(ReadBytes(disk.image(), uint64_t{kStart} * 512 + c.offset, 2), bytes);
  const std::string before = kvtest::Sha256(disk.image());
  {
    fatfixture::FatSession session(disk.image());
    EXPECT_EQ(session.openResult(), ERR_FAT_BOOT_SECTOR);
  }
  EXPECT_EQ(LabelThroughApi(disk.image(), "NEWLABEL"), ERR_FAT_BOOT_SECTOR);
  EXPECT_EQ(kvtest::Sha256(disk.image()), before);
}

// Offset 17 is the number of root directory entries. It has to be zero on FAT32, whose root is a
// cluster chain, and nonzero on FAT16, whose root is a fixed area; the cases break one rule or the
// other.
INSTANTIATE_TEST_SUITE_P(
    Fields, FatContradictingBootSector,
    ::testing::Values(
        BootFieldCase{"Fat32WithRootEntries",
                      {"FAT32", "-F 32 -s 1", VolumeSectors(40), FAT_TYPE_32}, 17, 0xFFFF},
        BootFieldCase{"Fat32WithRootEntriesF0",
                      {"FAT32", "-F 32 -s 1", VolumeSectors(40), FAT_TYPE_32}, 17, 0xFFF0},
        BootFieldCase{"Fat16WithoutRoot",
                      {"FAT16", "-F 16 -s 4", VolumeSectors(9), FAT_TYPE_16}, 17, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- "." and ".." known by their place ---------------------------------------------------------

// The first cluster of directory `path` and the start clusters of its first two slots.
struct DotSlots {
  uint32_t start = 0;
  uint32_t dot = 0;
  uint32_t dotDot = 0;
};

// The engine is used to find the directory, but the two slots are read raw, so "." and ".." are
// seen as they are on disk. If the directory cannot be opened, the result stays all zero.
DotSlots ReadDotSlots(const std::string& image, const char* path) {
  DotSlots out;
  fatfixture::FatSession session(image);
  EXPECT_EQ(session.openResult(), KV_OK);
  FAT_FILE* file = nullptr;
  EXPECT_EQ(session.volume().OpenFile(path, &file, FAT_ATTR_DIRECTORY), KV_OK);
  if (file == nullptr) return out;
  out.start = FatEntryStartCluster(session.vars(), file->entry);
  session.volume().CloseFile(file);
  const uint64_t at =
      (uint64_t{kStart} + session.vars().ClusterToSector(out.start)) * 512;
  const std::vector<uint8_t> slots = ReadBytes(image, at, 64);
  // Bytes 26 and 27 of a 32-byte slot are the low half of its start cluster, which is the whole
  // number on the FAT16 volume used here.
  out.dot = slots[26] | slots[27] << 8;
  out.dotDot = slots[32 + 26] | slots[32 + 27] << 8;
  return out;
}

// The filler takes the low clusters while the directories are made, so they land behind it: 60 MiB
// are 30720 clusters of 2K. Deleting it leaves free space in front, and the shrink has to move the
// directories there.
TEST(FatDotEntries, AreFoundByTheirPlaceWhenTheDirectoryMoves) {
  kvtest::TempDir dir;
  FatDisk disk(dir, {"FAT16", "-F 16 -s 4", VolumeSectors(9), FAT_TYPE_16});
  Sh("truncate -s " + std::to_string(60u << 20) + " " + Q(dir / "FILLER.BIN"));
  Sh(disk.Mtools("mcopy") + " " + Q(dir / "FILLER.BIN") + " ::/");
  Sh(disk.Mtools("mmd") + " ::/OUTER ::/OUTER/INNER");
  MakeHostFile(dir / "inner.bin", 9000, 7);
  Sh(disk.Mtools("mcopy") + " " + Q(dir / "inner.bin") + " ::/OUTER/INNER/");
  Sh(disk.Mtools("mdel") + " ::/FILLER.BIN");
  disk.Place();
  const DotSlots before = ReadDotSlots(disk.image(), "\\OUTER\\INNER");
  ASSERT_EQ(before.dot, before.start);
  // The "." of INNER gets an attribute byte of all ones.
  {
    fatfixture::FatSession session(disk.image());
    ASSERT_EQ(session.openResult(), KV_OK);
    // Offset 11 is the attribute byte of the first slot. With all bits set it looks like a
    // long-name, label and directory entry at once, so code that goes by attributes would pass
    // over it and leave the old cluster number in place.
    const uint64_t at =
        (uint64_t{kStart} + session.vars().ClusterToSector(before.start)) * 512 + 11;
    std::fstream out(disk.image(), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(at));
    out.put(static_cast<char>(0xFF));
    ASSERT_TRUE(out.good());
  }
  const auto contents = fatfixture::Contents(disk, dir);
  const uint32_t target = VolumeSectors(6);
  ASSERT_EQ(fatresize::Resize(disk.image(), {target}), KV_OK);
  const DotSlots after = ReadDotSlots(disk.image(), "\\OUTER\\INNER");
  const DotSlots outer = ReadDotSlots(disk.image(), "\\OUTER");
  // Without a move the checks on "." would hold even if nothing had been updated.
  EXPECT_NE(after.start, before.start) << "the directory was to move";
  EXPECT_EQ(after.dot, after.start);
  // ".." of INNER has to follow OUTER, which may have moved too.
  EXPECT_EQ(after.dotDot, outer.start);
  EXPECT_EQ(outer.dot, outer.start);
  EXPECT_TRUE(fatfixture::Contents(disk, dir) == contents) << "a file reads differently";
  EXPECT_EQ(formattools::SfdiskEntries(disk.image()).at(kStart).size, target);
}

// ---- A hidden FAT32 --------------------------------------------------------------------------

TEST(FatHiddenFat32, OffersNoRootSizeChange) {
  // 1b and 1c are the hidden forms of the FAT32 partition types b and c. The volume stays the
  // same; the type byte in the partition table is changed before the engine reads it.
  for (const char* type : {"1b", "1c"}) {
    SCOPED_TRACE(type);
    kvtest::TempDir dir;
    FatDisk disk(dir, {"FAT32", "-F 32 -s 1", VolumeSectors(40), FAT_TYPE_32});
    disk.Place();
    Sh("sfdisk -q --part-type " + Q(disk.image()) + " 1 " + type + " 2>&1");
    fatfixture::FatSession session(disk.image());
    ASSERT_NE(session.record(), nullptr);
    // The root of a FAT32 volume is a cluster chain without a fixed size. The cluster-size flag is
    // tested too, so that a record with no flags at all does not pass.
    EXPECT_EQ(session.record()->flags & AVAIL_ROOT_SIZE, 0u);
    EXPECT_NE(session.record()->flags & AVAIL_CLUSTER_SIZE, 0u);
  }
}

}  // namespace

}  // namespace fat_faults_test
