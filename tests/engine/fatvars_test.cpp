// The FAT description: boot sectors read into figures, FATs decoded and encoded for every
// width, free-space searches, and the layout of new file systems.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fat/kvfat.h"
#include "engine/kvmem.h"
#include "fat_images.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace fatvars_test {

namespace {

using fatimages::FsckFigures;
using fatimages::MkfsCase;

// The FAT bytes of a description as the engine's memory layer hands them to DecodeFat.
uint8_t* RawFat(const std::vector<uint8_t>& bytes) {
  // The block comes from kvGetMemory and its callers pass it straight to DecodeFat; no test frees
  // or reads it afterwards. The checks are EXPECT because gtest's ASSERT macros return without a
  // value and cannot be used in a function that returns one.
  uint8_t* raw = nullptr;
  EXPECT_EQ(kvGetMemory(static_cast<int32_t>(bytes.size()), &raw), KV_OK);
  std::memcpy(raw, bytes.data(), bytes.size());
  return raw;
}

std::vector<uint8_t> Encode(const FAT_VARS& v) {
  // The encoded size can exceed the FAT's size on disk, so tests that compare with raw bytes first
  // cut the result to the length of those bytes.
  std::vector<uint8_t> out(v.EncodedFatSize());
  EXPECT_EQ(v.EncodeFat(out.data()), KV_OK);
  return out;
}

// ---- Volumes made by mkfs.fat --------------------------------------------------------------

const MkfsCase kMkfsCases[] = {
    {"fat12_1fat_s1_root64", "-F 12 -f 1 -s 1 -r 64", 2048, FAT_TYPE_12},
    {"fat12_2fats_s4", "-F 12 -f 2 -s 4", 8192, FAT_TYPE_12},
    {"fat12_4096_bytes", "-F 12 -S 4096 -s 1", 16384, FAT_TYPE_12},
    {"fat16_2fats_s4", "-F 16 -s 4", 40960, FAT_TYPE_16},
    {"fat16_1fat_s1_root1024", "-F 16 -f 1 -s 1 -r 1024", 32768, FAT_TYPE_16},
    {"fat16_4096_bytes", "-F 16 -S 4096 -s 1", 131072, FAT_TYPE_16},
    {"fat16_s64", "-F 16 -s 64 -r 256", 1048576, FAT_TYPE_16},
    {"fat32_s1", "-F 32 -s 1", 81920, FAT_TYPE_32},
    {"fat32_1fat_s8", "-F 32 -f 1 -s 8", 614400, FAT_TYPE_32},
    {"fat32_4096_bytes", "-F 32 -S 4096 -s 1", 614400, FAT_TYPE_32},
    // Fewer clusters than FAT32 should have: still FAT32 by the form of its boot sector.
    {"fat32_small", "-F 32 -s 1", 40960, FAT_TYPE_32, false},
};

class MkfsVolume : public ::testing::TestWithParam<MkfsCase> {};

// Two outside judges are used: fsck's figures for the boot sector, and the image's own bytes for
// the FAT. The volume is filled before fsck runs, so the used-cluster count and the round trip
// cover real chains where the case allows writing.
TEST_P(MkfsVolume, FiguresEqualFsckAndTheFatRoundTripsByteForByte) {
  const MkfsCase& c = GetParam();
  kvtest::TempDir dir;
  const std::string image = dir / "vol.img";
  fatimages::MakeVolume(image, c);
  const std::vector<uint8_t> boot = kvtest::ReadFileRange(image, 0, FAT_BOOT_SECTOR_SIZE);
  ASSERT_EQ(boot.size(), FAT_BOOT_SECTOR_SIZE);
  // FillVolume needs the cluster size, so the boot sector is parsed once before any file exists.
  // The figures under test come from a second, fresh description.
  FAT_VARS probe;
  ASSERT_EQ(probe.ParseBootSector(boot.data()), KV_OK);
  if (c.mtoolsWrites) fatimages::FillVolume(image, probe.ClusterBytes(), dir.path());
  const FsckFigures f = fatimages::Fsck(image);
  // A volume that fsck rejects would make every comparison below meaningless, so the test ends
  // here and prints fsck's output.
  ASSERT_EQ(f.exitCode, 0) << f.text;

  FAT_VARS v;
  ASSERT_EQ(v.ParseBootSector(boot.data()), KV_OK);
  EXPECT_EQ(v.fatType, c.fatType);
  EXPECT_EQ(v.bytesPerSector, f.bytesPerSector);
  EXPECT_EQ(v.ClusterBytes(), f.clusterBytes);
  EXPECT_EQ(v.reservedSectors, f.reservedSectors);
  EXPECT_EQ(v.fatCount, f.fatCount);
  EXPECT_EQ(f.fatBits, v.fatType == FAT_TYPE_12 ? 12u : v.fatType == FAT_TYPE_16 ? 16u : 32u);
  EXPECT_EQ(v.sectorsPerFat, f.sectorsPerFat);
  // A FAT32 root directory is a cluster chain and its sector follows from the root cluster. The
  // other widths have a fixed root area with its own entry count and start sector.
  if (v.fatType == FAT_TYPE_32) {
    EXPECT_EQ(v.rootCluster, f.rootCluster);
    EXPECT_EQ(v.RootDirSector(), v.ClusterToSector(f.rootCluster));
  } else {
    EXPECT_EQ(v.rootEntries, f.rootEntries);
    EXPECT_EQ(v.RootDirSector(), f.rootSector);
  }
  EXPECT_EQ(v.FirstDataSector(), f.firstDataSector);
  EXPECT_EQ(v.clusterCount, f.clusters);
  EXPECT_EQ(v.hiddenSectors, f.hiddenSectors);
  EXPECT_EQ(v.totalSectors, f.totalSectors);

  const uint64_t fatBytes = uint64_t{v.sectorsPerFat} * v.bytesPerSector;
  // The first FAT begins right after the reserved sectors; only this copy is read, even when the
  // volume has two.
  const std::vector<uint8_t> disk =
      kvtest::ReadFileRange(image, uint64_t{v.reservedSectors} * v.bytesPerSector, fatBytes);
  ASSERT_EQ(disk.size(), fatBytes);
  // Clusters are numbered from 2, so a FAT describes clusterCount + 2 entries, with entries 0 and
  // 1 reserved.
  ASSERT_EQ(v.DecodeFat(RawFat(disk), static_cast<uint32_t>(disk.size()),
                        v.clusterCount + 2, v.fatType),
            KV_OK);
  EXPECT_EQ(v.CountUsedClusters(), f.usedClusters);
  EXPECT_EQ(v.CountFreeClusters() + v.CountUsedClusters(), v.clusterCount);
  std::vector<uint8_t> encoded = Encode(v);
  ASSERT_GE(encoded.size(), disk.size());
  encoded.resize(disk.size());
  // The comparison runs to the end of the FAT's last sector, so bytes after the last cluster's
  // entry must also come back as they were on disk.
  EXPECT_TRUE(encoded == disk) << "encode(decode(FAT)) differs from the FAT on disk";
}

// The case name becomes part of the test name, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fat, MkfsVolume, ::testing::ValuesIn(kMkfsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The FAT type rule ---------------------------------------------------------------------

// A boot sector of the given form whose data area holds exactly `clusters` clusters.
struct BootFields {
  // Tests fill this structure with designated initializers, which C++ requires in declaration
  // order; moving a field breaks those that name it together with a neighbour.
  uint16_t bytesPerSector = 512;
  uint8_t sectorsPerCluster = 1;
  uint16_t reserved = 1;
  uint8_t fats = 1;
  uint16_t rootEntries = 16;
  // 256 sectors of 512 bytes hold 65536 entries of 16 bits, so with the defaults the FAT's size
  // never limits a case of up to 65534 clusters.
  uint32_t sectorsPerFat = 256;
  bool fat32Form = false;
  uint32_t clusters = 1000;
};

// The total is worked out backwards from the wanted cluster count, so a parser that subtracts the
// system area gets that count back. With the defaults it is 1 + 256 + 1 + 1000 = 1258 sectors, and
// the data area starts at sector 258.
std::vector<uint8_t> MakeBoot(const BootFields& s) {
  std::vector<uint8_t> sector(FAT_BOOT_SECTOR_SIZE, 0);
  FAT_BOOT32 b{};
  b.bpb.jump[0] = FAT_JUMP_SHORT;
  b.bpb.jump[1] = s.fat32Form ? FAT32_JUMP_TARGET : FAT16_JUMP_TARGET;
  b.bpb.jump[2] = FAT_JUMP_NOP;
  b.bpb.bytesPerSector.Set(s.bytesPerSector);
  b.bpb.sectorsPerCluster = s.sectorsPerCluster;
  b.bpb.reservedSectors.Set(s.reserved);
  b.bpb.fatCount = s.fats;
  b.bpb.rootEntries.Set(s.fat32Form ? 0 : s.rootEntries);
  // Root entries take 32 bytes each, rounded up to whole sectors: 16 entries fill one 512-byte
  // sector, 128 fill one of 4096 bytes. A FAT32 form has no fixed root area.
  const uint32_t rootSectors =
      s.fat32Form ? 0 : (s.rootEntries * 32u + s.bytesPerSector - 1) / s.bytesPerSector;
  const uint32_t total =
      s.reserved + s.fats * s.sectorsPerFat + rootSectors + s.clusters * s.sectorsPerCluster;
  // The 16-bit total stays 0, which makes the parser use this 32-bit one.
  b.bpb.totalSectors32.Set(total);
  if (s.fat32Form) {
    b.sectorsPerFat32.Set(s.sectorsPerFat);
    b.rootCluster.Set(2);
    b.fsInfoSector.Set(1);
    b.backupBootSector.Set(6);
    b.signature32.Set(FAT32_BOOT_SIGNATURE);
  } else {
    b.bpb.sectorsPerFat16.Set(static_cast<uint16_t>(s.sectorsPerFat));
    // These two bytes lie outside the part copied below for this form, so they go straight into
    // the sector; the FAT32 form carries its signature inside the structure.
    sector[510] = 0x55;
    sector[511] = 0xAA;
  }
  // Copying only the BPB for the non-FAT32 form leaves the 55 AA stored above in place.
  std::memcpy(sector.data(), &b, s.fat32Form ? sizeof b : sizeof b.bpb);
  return sector;
}

struct TypeCase {
  const char* name;
  BootFields fields;
  uint8_t type;
};

// Each boundary is tested from both sides: 4084 and 4085 clusters for FAT12 and FAT16. The FAT32
// form stays FAT32 with 1000 clusters, a count that would mean FAT12 in the other form.
TEST(FatTypeRule, TheClusterCountDecidesFat12AndFat16AndTheBootSectorFormDecidesFat32) {
  const TypeCase cases[] = {
      {"4084 clusters are FAT12", {.clusters = 4084}, FAT_TYPE_12},
      {"4085 clusters are FAT16", {.clusters = 4085}, FAT_TYPE_16},
      {"65524 clusters are FAT16", {.clusters = 65524}, FAT_TYPE_16},
      // A FAT whose 13 sectors would once have made it FAT16.
      {"a FAT12 with a roomy FAT", {.sectorsPerFat = 13, .clusters = 2000}, FAT_TYPE_12},
      // 4096-byte sectors: 5000 FAT16 entries fit in 3 sectors, which once meant FAT12.
      {"a FAT16 of 4096-byte sectors with 3 sectors per FAT",
       {.bytesPerSector = 4096, .rootEntries = 128, .sectorsPerFat = 3, .clusters = 5000},
       FAT_TYPE_16},
      {"4084 clusters of 4096-byte sectors are FAT12",
       {.bytesPerSector = 4096, .rootEntries = 128, .sectorsPerFat = 2, .clusters = 4084},
       FAT_TYPE_12},
      {"a FAT32 form of 1000 clusters",
       {.reserved = 32, .sectorsPerFat = 8, .fat32Form = true, .clusters = 1000},
       FAT_TYPE_32},
      {"a FAT32 form of 65525 clusters",
       {.reserved = 32, .sectorsPerFat = 513, .fat32Form = true, .clusters = 65525},
       FAT_TYPE_32},
  };
  for (const TypeCase& c : cases) {
    FAT_VARS v;
    const std::vector<uint8_t> boot = MakeBoot(c.fields);
    ASSERT_EQ(v.ParseBootSector(boot.data()), KV_OK) << c.name;
    // The count is checked along with the type because a FAT too small for its clusters would cut
    // the count, and the type would then be judged on another number than the case names.
    EXPECT_EQ(v.clusterCount, c.fields.clusters) << c.name;
    EXPECT_EQ(v.fatType, c.type) << c.name;
  }
}

// The default FAT has room for 65534 clusters, so the cut from 65525 to 65524 comes from the
// type's limit and not from the FAT's size. The total shrinks with it, to 258 + 65524 = 65782
// sectors.
TEST(FatTypeRule, AFat16FormNeverHoldsMoreClustersThanTheFat16WidthAllows) {
  FAT_VARS v;
  const std::vector<uint8_t> boot = MakeBoot({.clusters = 65525});
  ASSERT_EQ(v.ParseBootSector(boot.data()), KV_OK);
  EXPECT_EQ(v.fatType, FAT_TYPE_16);
  EXPECT_EQ(v.clusterCount, 65524u);
  EXPECT_EQ(v.totalSectors, v.FirstDataSector() + 65524u);
}

// ---- Boot sectors checked before use -------------------------------------------------------

struct BootFault {
  // Printed when a case fails, as the loop runs all cases in one test.
  const char* name;
  BootFields fields;
  size_t offset;      // a byte changed after the sector is made
  uint8_t value;
  KVRET expected;
};

TEST(ParseBootSector, RefusesWhatCannotBeFollowedAndAcceptsEachSignatureForm) {
  // Each fault changes one byte of a sector that is otherwise consistent. Offset 11 is the low
  // byte of the sector size, so 0x01 turns 512 into 513. At offset 40, 0x83 turns mirroring off
  // and names FAT 3 as the active one, while the volume has only FAT 0.
  const BootFault cases[] = {
      {"FAT16 without 55 AA", {}, 510, 0x00, ERR_FAT_BOOT_SECTOR},
      {"FAT16 with non-zero bytes at 508 parses", {}, 508, 0x12, KV_OK},
      {"FAT32 needs zeros at 508", {.reserved = 32, .sectorsPerFat = 8, .fat32Form = true},
       508, 0x12, ERR_FAT_BOOT_SECTOR},
      {"a sector size that is no power of two", {}, 11, 0x01, ERR_FAT_BOOT_SECTOR},
      {"no sectors per cluster", {}, 13, 0x00, ERR_FAT_BOOT_SECTOR},
      {"three sectors per cluster", {}, 13, 0x03, ERR_FAT_BOOT_SECTOR},
      {"no FAT", {}, 16, 0x00, ERR_FAT_BOOT_SECTOR},
      {"no reserved sector", {}, 14, 0x00, ERR_FAT_BOOT_SECTOR},
      {"FAT32 root cluster 1", {.reserved = 32, .sectorsPerFat = 8, .fat32Form = true}, 44,
       0x01, ERR_FAT_BOOT_SECTOR},
      {"FAT32 root cluster 0", {.reserved = 32, .sectorsPerFat = 8, .fat32Form = true}, 44,
       0x00, ERR_FAT_BOOT_SECTOR},
      {"FAT32 version 1", {.reserved = 32, .sectorsPerFat = 8, .fat32Form = true}, 42, 0x01,
       ERR_FAT_VERSION},
      {"FAT32 one active FAT past the last", {.reserved = 32, .sectorsPerFat = 8, .fat32Form = true},
       40, 0x83, ERR_FAT_BOOT_SECTOR},
  };
  for (const BootFault& c : cases) {
    std::vector<uint8_t> boot = MakeBoot(c.fields);
    boot[c.offset] = c.value;
    FAT_VARS v;
    EXPECT_EQ(v.ParseBootSector(boot.data()), c.expected) << c.name;
  }
  // A total that ends inside the FATs.
  std::vector<uint8_t> boot = MakeBoot({});
  FAT_BPB bpb;
  std::memcpy(&bpb, boot.data(), sizeof bpb);
  // The only FAT fills sectors 1 to 256, so a volume of 100 sectors ends inside it and has no room
  // for a root directory or data.
  bpb.totalSectors32.Set(100);
  std::memcpy(boot.data(), &bpb, sizeof bpb);
  FAT_VARS v;
  EXPECT_EQ(v.ParseBootSector(boot.data()), ERR_FAT_BOOT_SECTOR);
}

TEST(ParseBootSector, ATotalBeyondWhatTheFatAddressesIsCutAndA16BitTotalWins) {
  // 2 sectors of FAT16 hold 512 entries: 510 clusters, whatever the total says.
  std::vector<uint8_t> boot = MakeBoot({.sectorsPerFat = 2, .clusters = 5000});
  FAT_VARS v;
  ASSERT_EQ(v.ParseBootSector(boot.data()), KV_OK);
  // The limit is that of 16-bit entries: 1024 bytes / 2 = 512, less the two reserved ones. Read as
  // 12-bit entries the same bytes would hold 682.
  EXPECT_EQ(v.clusterCount, 510u);
  EXPECT_EQ(v.totalSectors, v.FirstDataSector() + 510u);
  EXPECT_EQ(v.fatType, FAT_TYPE_12);   // 510 clusters: FAT12 by count; the FAT holds them

  // The 16-bit total is used when it is not 0.
  boot = MakeBoot({.clusters = 3000});
  FAT_BPB bpb;
  std::memcpy(&bpb, boot.data(), sizeof bpb);
  // The 32-bit total was 258 + 3000 = 3258, so the 16-bit one becomes 2258 and leaves 2000
  // clusters. The 32-bit field then gets a far larger number, so using it by mistake could not
  // give 2000.
  bpb.totalSectors16.Set(static_cast<uint16_t>(bpb.totalSectors32.Get() - 1000));
  bpb.totalSectors32.Set(0x00FFFFFF);
  std::memcpy(boot.data(), &bpb, sizeof bpb);
  // The description still holds the figures of the first sector, so this also shows that a second
  // parse replaces them.
  ASSERT_EQ(v.ParseBootSector(boot.data()), KV_OK);
  EXPECT_EQ(v.clusterCount, 2000u);
}

// ---- Entries in memory -------------------------------------------------------------------

// A description of `clusters` clusters and the given width, with its FAT decoded from `raw`.
void Decode(FAT_VARS& v, uint8_t type, uint32_t clusters, const std::vector<uint8_t>& raw) {
  // The geometry is set by hand, without a boot sector, so a test can pair any width with any
  // cluster count, including pairs the type rule would not choose.
  v.fatType = type;
  v.bytesPerSector = 512;
  v.sectorsPerCluster = 1;
  v.clusterCount = clusters;
  v.sectorsPerFat = static_cast<uint32_t>((raw.size() + 511) / 512);
  // A failed ASSERT leaves only this helper, not the test that called it. The byte count may be
  // smaller than the entries need: a FAT32 of 300 clusters takes 1208 bytes, yet decoding it from
  // 1024 must succeed.
  ASSERT_EQ(v.DecodeFat(RawFat(raw), static_cast<uint32_t>(raw.size()), clusters + 2, type),
            KV_OK);
}

struct MarkerCase {
  uint8_t type;
  // The value as the FAT stores it in its own width; the next field is what Get returns after
  // decoding.
  uint32_t raw;
  uint32_t memory;
};

// Bad and end marks get one 32-bit form for all widths, while 0xFF6 and 0xFFF6, just below the
// marks, stay plain numbers. FAT32 ignores the top four bits when reading, so 0xF0000005 reads as
// 5, but encoding must put those bits back.
TEST(FatEntries, MarkersAreWidenedOnDecodeAndComeBackAsTheyWereRead) {
  const MarkerCase cases[] = {
      {FAT_TYPE_12, 0xFF7, FAT_ENTRY_BAD},      {FAT_TYPE_12, 0xFF8, 0xFFFFFFF8},
      {FAT_TYPE_12, 0xFFF, 0xFFFFFFFF},         {FAT_TYPE_12, 0xFF6, 0xFF6},
      {FAT_TYPE_16, 0xFFF7, FAT_ENTRY_BAD},     {FAT_TYPE_16, 0xFFFF, 0xFFFFFFFF},
      {FAT_TYPE_16, 0xFFF6, 0xFFF6},            {FAT_TYPE_32, 0x0FFFFFF7, FAT_ENTRY_BAD},
      {FAT_TYPE_32, 0x0FFFFFF8, 0xFFFFFFF8},    {FAT_TYPE_32, 0xF0000005, 5},
      {FAT_TYPE_32, 0x1FFFFFF8, 0xFFFFFFF8},    {FAT_TYPE_32, 0x3FFFFFF7, FAT_ENTRY_BAD},
  };
  for (const MarkerCase& c : cases) {
    // Entry 3 (odd, so FAT12 packs it in the high bits) and entry 4 (even) hold the value.
    FAT_VARS v;
    std::vector<uint8_t> raw(512, 0);
    // Entries 0 and 1 as every FAT the engine writes holds them (media byte 0xF8).
    const std::vector<uint8_t> reserved =
        c.type == FAT_TYPE_12   ? std::vector<uint8_t>{0xF8, 0xFF, 0xFF}
        : c.type == FAT_TYPE_16 ? std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF}
                                : std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    // Encoding rebuilds entries 0 and 1 from the media byte and the width. Left as zeros they
    // would come back changed and fail the comparison of the whole sector.
    std::copy(reserved.begin(), reserved.end(), raw.begin());
    for (uint32_t i : {3u, 4u}) {
      if (c.type == FAT_TYPE_12) {
        // Two FAT12 entries share three bytes. Entry 3 starts at byte 4 and entry 4 at byte 6;
        // both are edited through a 16-bit little-endian word.
        const uint32_t at = i * 3 / 2;
        uint32_t w = raw[at] | raw[at + 1] << 8;
        // An odd entry takes the upper 12 bits and an even one the lower 12; the other four bits
        // belong to a neighbour and are kept. 0xFF7 gives bytes 70 FF for entry 3 and F7 0F for
        // entry 4.
        w = (i & 1) ? (w & 0xF) | c.raw << 4 : (w & 0xF000) | c.raw;
        raw[at] = static_cast<uint8_t>(w);
        raw[at + 1] = static_cast<uint8_t>(w >> 8);
      } else {
        const uint32_t width = c.type == FAT_TYPE_16 ? 2 : 4;
        for (uint32_t k = 0; k < width; ++k) raw[i * width + k] = static_cast<uint8_t>(c.raw >> (8 * k));
      }
    }
    Decode(v, c.type, 100, raw);
    EXPECT_EQ(v.Get(3), c.memory) << std::hex << c.raw;
    EXPECT_EQ(v.Get(4), c.memory) << std::hex << c.raw;
    std::vector<uint8_t> back = Encode(v);
    back.resize(raw.size());
    EXPECT_TRUE(back == raw) << "type " << int(c.type) << " raw " << std::hex << c.raw;
  }
}

// Entries 0 and 1 come out of the media byte and the width, whatever was read; entry 1 keeps
// the shutdown bits of an end mark.
TEST(FatEntries, EntriesZeroAndOneAreTheMediaByteAndTheEndMarkOfTheWidth) {
  struct Case {
    uint8_t type;
    uint32_t entry0, entry1;       // as read
    uint8_t media;
    uint32_t out0, out1;           // as written
  };
  // An end mark with a cleared shutdown bit, such as 0x7FFF, survives. An entry 1 of 0 is no end
  // mark, so the full mark of the width replaces it.
  const Case cases[] = {
      {FAT_TYPE_16, 0x0FF0, 0xFFFF, 0xF8, 0xFFF8, 0xFFFF},           // a FAT12 value carried over
      {FAT_TYPE_16, 0xFFF0, 0x7FFF, 0xF8, 0xFFF8, 0x7FFF},           // not shut down cleanly
      {FAT_TYPE_16, 0xFFF8, 0xBFFF, 0xF0, 0xFFF0, 0xBFFF},           // a hard error
      {FAT_TYPE_16, 0, 0, 0xF8, 0xFFF8, 0xFFFF},                     // never written
      {FAT_TYPE_32, 0x0FFFFFF0, 0x07FFFFFF, 0xF8, 0x0FFFFFF8, 0x07FFFFFF},
      {FAT_TYPE_32, 0, 0x0FFFFFFF, 0xF8, 0x0FFFFFF8, 0x0FFFFFFF},
  };
  for (const Case& c : cases) {
    const uint32_t width = c.type == FAT_TYPE_32 ? 4 : 2;
    std::vector<uint8_t> raw(512, 0);
    for (uint32_t k = 0; k < width; ++k) {
      raw[k] = static_cast<uint8_t>(c.entry0 >> (8 * k));
      raw[width + k] = static_cast<uint8_t>(c.entry1 >> (8 * k));
    }
    FAT_VARS v;
    Decode(v, c.type, 100, raw);
    // Set after decoding because encoding takes the media byte from the description, not from
    // entry 0 as read: 0xFFF8 with media 0xF0 is written as 0xFFF0.
    v.media = c.media;
    const std::vector<uint8_t> out = Encode(v);
    uint32_t out0 = 0;
    uint32_t out1 = 0;
    for (uint32_t k = 0; k < width; ++k) {
      out0 |= uint32_t{out[k]} << (8 * k);
      out1 |= uint32_t{out[width + k]} << (8 * k);
    }
    EXPECT_EQ(out0, c.out0) << std::hex << c.entry0;
    EXPECT_EQ(out1, c.out1) << std::hex << c.entry1;
  }
}

// A search may move freeHint but must change no entry, neither the reserved ones nor the cluster
// it finds. Entry 1 is compared in memory and the FAT is compared in its encoded form.
TEST(FatEntries, TheFreeSearchHintStaysInMemoryAndEntryOneIsWrittenAsRead) {
  for (uint8_t type : {FAT_TYPE_12, FAT_TYPE_16, FAT_TYPE_32}) {
    FAT_VARS v;
    // Entries 0 and 1 as mkfs.fat writes them, then clusters 2..9 in use, 10.. free.
    std::vector<uint8_t> raw(1024, 0);
    const uint32_t width = type == FAT_TYPE_32 ? 4 : 2;
    if (type == FAT_TYPE_12) {
      raw[0] = 0xF8; raw[1] = 0xFF; raw[2] = 0xFF;   // entries 0 and 1
    } else {
      const uint32_t e0 = type == FAT_TYPE_16 ? 0xFFF8 : 0x0FFFFFF8;
      // The top bit of the end mark is clear here, so a search that rewrote entry 1 with a plain
      // end mark would show.
      const uint32_t e1 = type == FAT_TYPE_16 ? 0x7FFF : 0x07FFFFFF;   // a "clean" flag
      for (uint32_t k = 0; k < width; ++k) {
        raw[k] = static_cast<uint8_t>(e0 >> (8 * k));
        raw[width + k] = static_cast<uint8_t>(e1 >> (8 * k));
      }
    }
    Decode(v, type, 300, raw);
    for (uint32_t c = 2; c < 10; ++c) v.Set(c, FAT_ENTRY_EOC);
    const std::vector<uint8_t> before = Encode(v);

    const uint32_t entryOne = v.Get(1);
    EXPECT_EQ(v.FindFreeCluster(2), 10u);
    // The hint is the cluster after the one found. FindFreeCluster only reports cluster 10; the
    // caller must Set it to claim it.
    EXPECT_EQ(v.freeHint, 11u);
    EXPECT_EQ(v.Get(1), entryOne) << "type " << int(type);
    EXPECT_TRUE(Encode(v) == before) << "a search changed the FAT on disk, type " << int(type);
  }
}

// Reserved is a state in memory only. Allocation and CountFreeClusters treat such a cluster as
// taken, while CountFreeOnDisk and the encoder treat it as free.
TEST(FatEntries, ClustersKeptOutOfAllocationAreFreeOnDisk) {
  FAT_VARS v;
  Decode(v, FAT_TYPE_16, 200, std::vector<uint8_t>(512, 0));
  v.Set(0, 0xFFFFFFF8);
  v.Set(1, 0xFFFFFFFF);
  v.Set(20, 21);
  v.Set(21, FAT_ENTRY_EOC);
  const std::vector<uint8_t> before = Encode(v);
  // With 200 clusters the last is 201. Only free clusters get the placeholder, so 20 and 21 keep
  // their chain and 200 - 2 = 198 are reserved.
  v.ReserveFreeRange(0, 1000);   // clamped to 2 .. last
  EXPECT_EQ(v.Get(2), FAT_ENTRY_RESERVED);
  EXPECT_EQ(v.Get(20), 21u);
  // 0 means that no cluster is free; it cannot be mistaken for a result because clusters start at
  // 2.
  EXPECT_EQ(v.FindFreeCluster(2), 0u);
  EXPECT_EQ(v.CountFreeClusters(), 0u);
  EXPECT_EQ(v.CountFreeOnDisk(), 198u);
  EXPECT_TRUE(Encode(v) == before) << "a placeholder reached the disk";
  // Both ends of the range are included. The chain at 20 and 21 lies inside it and must not be
  // freed, hence 198 and not 200.
  v.ReleaseReservedRange(2, 201);
  EXPECT_EQ(v.CountFreeClusters(), 198u);
  EXPECT_EQ(v.Get(1), 0xFFFFFFFFu);
}

TEST(FatEntries, FindFreeClusterWrapsToTheLowestFreeCluster) {
  FAT_VARS v;
  Decode(v, FAT_TYPE_16, 50, std::vector<uint8_t>(512, 0));
  for (uint32_t c = 2; c <= v.LastCluster(); ++c) v.Set(c, FAT_ENTRY_EOC);
  v.Set(7, 0);
  v.Set(30, 0);
  // Clusters 31 to 51 are in use, so the search goes on from cluster 2 and stops at 7. A start
  // past the last cluster, such as 1000 below, gives the same result.
  EXPECT_EQ(v.FindFreeCluster(31), 7u);
  EXPECT_EQ(v.freeHint, 8u);
  EXPECT_EQ(v.FindFreeCluster(8), 30u);
  EXPECT_EQ(v.FindFreeCluster(1000), 7u);
  EXPECT_EQ(v.FirstFreeCluster(), 7u);
  v.Set(7, FAT_ENTRY_BAD);
  // Any value but 0 makes a cluster unavailable, even 1, which is no valid link.
  v.Set(30, 1);
  EXPECT_EQ(v.FindFreeCluster(2), 0u);
  EXPECT_EQ(v.CountBadClusters(), 1u);
  // The range includes both ends and the bad cluster 7 counts as used, so clusters 2 to 10 give 9.
  EXPECT_EQ(v.CountUsedInRange(2, 10), 9u);
}

TEST(FatEntries, PredecessorsAgreeWithAndWithoutTheTable) {
  FAT_VARS v;
  Decode(v, FAT_TYPE_32, 100, std::vector<uint8_t>(512, 0));
  // 5 -> 6 -> 40 -> 9 -> end; 70 -> 71 -> end; a link past the FAT is ignored.
  v.Set(5, 6); v.Set(6, 40); v.Set(40, 9); v.Set(9, FAT_ENTRY_EOC);
  v.Set(70, 71); v.Set(71, FAT_ENTRY_EOC);
  v.Set(80, 5000);
  // These answers are taken before the table exists, so they come from a scan of the FAT and serve
  // as the reference for the table's answers.
  std::vector<uint32_t> scanned;
  for (uint32_t c = 2; c <= v.LastCluster(); ++c) scanned.push_back(v.FindPredecessor(c));
  ASSERT_EQ(v.BuildPredecessorTable(), KV_OK);
  for (uint32_t c = 2; c <= v.LastCluster(); ++c)
    EXPECT_EQ(v.FindPredecessor(c), scanned[c - 2]) << c;
  EXPECT_EQ(v.FindPredecessor(40), 6u);
  EXPECT_EQ(v.FindPredecessor(6), 5u);
  EXPECT_EQ(v.FindPredecessor(5), 0u);
  // Cluster 80 does link to 5000, but that number is past the last cluster, 101, so the answer is
  // 0, the same as for the head of a chain.
  EXPECT_EQ(v.FindPredecessor(5000), 0u);
  v.FreePredecessorTable();
  // Once the table is gone, lookups must fall back to scanning and still be right.
  EXPECT_EQ(v.FindPredecessor(9), 40u);
}

// While changes are tracked, each Set notes the FAT sectors it touches (both of a FAT12 entry
// that straddles two), keeps the free count and the first free cluster, and one sector (or a
// run of them) encodes as the whole FAT encodes it; a change of what shapes the encoding voids
// the tracking.
TEST(FatEntries, TrackedChangesNameEveryChangedSectorAndKeepTheFreeFigures) {
  struct Case {
    uint8_t type;
    uint32_t clusters;
  };
  for (const Case& c : {Case{FAT_TYPE_12, 4000}, Case{FAT_TYPE_16, 9000}, Case{FAT_TYPE_32, 70000}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    FAT_VARS v;
    const uint32_t bits = c.type == FAT_TYPE_12 ? 12 : c.type == FAT_TYPE_16 ? 16 : 32;
    // Rounded up to whole sectors: 12 for the FAT12 case, 36 for FAT16 and 547 for FAT32.
    const uint32_t sectors = (uint64_t{c.clusters + 2} * bits / 8 + 511) / 512;
    Decode(v, c.type, c.clusters, std::vector<uint8_t>(size_t{sectors} * 512, 0));
    v.sectorsPerFat = sectors;
    // The chain is built before tracking starts, so it belongs to the starting state that the kept
    // counts and the list of touched sectors are measured from.
    for (uint32_t k = 2; k < 600; ++k) v.Set(k, k + 1);
    v.Set(600, FAT_ENTRY_EOC);
    ASSERT_EQ(v.StartChangeTracking(), KV_OK);
    ASSERT_TRUE(v.TrackingValid());
    const std::vector<uint8_t> before = Encode(v);
    // 341 is the FAT12 entry whose bytes 511 and 512 straddle sectors 0 and 1.
    uint32_t seed = 7;
    std::vector<uint32_t> changed = {341, 2, v.LastCluster()};
    for (int i = 0; i < 200; ++i) {
      seed = seed * 1103515245u + 12345u;
      // A fixed seed makes each run repeat the same changes. The result lies between 2 and the
      // last cluster, and a cluster may come up more than once, so the kept counts must also
      // survive repeated changes.
      changed.push_back(2 + seed % c.clusters);
    }
    for (size_t i = 0; i < changed.size(); ++i) {
      const uint32_t values[] = {FAT_ENTRY_FREE, FAT_ENTRY_RESERVED, FAT_ENTRY_BAD, FAT_ENTRY_EOC, 77};
      v.Set(changed[i], values[i % 5]);
    }
    const std::vector<uint8_t> after = Encode(v);
    std::vector<uint32_t> touched(sectors);
    uint32_t count = 0;
    // The caller provides room for every sector of the FAT. The list must come back in rising
    // order, since binary_search below relies on it, and taking it empties it: the FAT12 check
    // further down expects only the sectors of its own change.
    v.TakeTouchedSectors(touched.data(), &count);
    touched.resize(count);
    std::vector<uint8_t> one(512);
    // Runs of sectors encode as the whole FAT does, wherever they start and end.
    for (const uint32_t run : {1u, 3u, 7u}) {
      for (uint32_t k = 0; k < sectors; k += run) {
        // The last run may be shorter: 12 sectors in runs of 7 give 7 and then 5.
        const uint32_t n = std::min(run, sectors - k);
        // The filler makes a byte that the encoder leaves unwritten show up as a difference.
        std::vector<uint8_t> piece(size_t{n} * 512, 0xA5);
        v.EncodeFatSectors(k, n, piece.data());
        EXPECT_TRUE(std::equal(piece.begin(), piece.end(), after.begin() + size_t{k} * 512))
            << "sectors " << k << " + " << n;
      }
    }
    for (uint32_t k = 0; k < sectors; ++k) {
      v.EncodeFatSector(k, one.data());
      EXPECT_TRUE(std::equal(one.begin(), one.end(), after.begin() + size_t{k} * 512)) << "sector " << k;
      const bool differs = !std::equal(before.begin() + size_t{k} * 512,
                                       before.begin() + size_t{k + 1} * 512, after.begin() + size_t{k} * 512);
      // The check goes one way only. A listed sector may turn out unchanged, as when a free
      // cluster becomes reserved, but a changed sector missing from the list would never reach the
      // disk.
      if (differs) {
        EXPECT_TRUE(std::binary_search(touched.begin(), touched.end(), k)) << "untold sector " << k;
      }
    }
    if (c.type == FAT_TYPE_12) {
      // Entry 341 is odd and starts in the middle of byte 511: its low digit C goes into that byte
      // and AB into byte 512, the first of sector 1.
      v.Set(341, 0xABC);
      std::vector<uint32_t> straddled(sectors);
      v.TakeTouchedSectors(straddled.data(), &count);
      straddled.resize(count);
      EXPECT_EQ(straddled, (std::vector<uint32_t>{0, 1}));
    }
    // The figures are read while tracking keeps them and again after it stops. A change that Set
    // failed to account for would make the two differ.
    const uint32_t keptFree = v.CountFreeOnDisk();
    const uint32_t keptFirst = v.FirstFreeCluster();
    const uint32_t keptUsed = v.CountUsedClusters();
    const uint32_t keptFreeInMemory = v.CountFreeClusters();
    v.StopChangeTracking();
    EXPECT_EQ(keptFree, v.CountFreeOnDisk());
    EXPECT_EQ(keptFirst, v.FirstFreeCluster());
    EXPECT_EQ(keptUsed, v.CountUsedClusters());
    EXPECT_EQ(keptFreeInMemory, v.CountFreeClusters());
    ASSERT_EQ(v.StartChangeTracking(), KV_OK);
    v.media = 0xF0;
    EXPECT_FALSE(v.TrackingValid()) << "the media byte shapes entry 0";
  }
}

// ---- Layouts of new file systems ---------------------------------------------------------

// Entries a FAT of the description's size holds for its width.
uint64_t FatEntriesHeld(const FAT_VARS& v) {
  // Only whole entries count: 512 bytes hold 341 entries of 12 bits, with half a byte left over.
  const uint64_t bytes = uint64_t{v.sectorsPerFat} * v.bytesPerSector;
  return v.fatType == FAT_TYPE_12 ? bytes * 2 / 3 : v.fatType == FAT_TYPE_16 ? bytes / 2 : bytes / 4;
}

// The sweep checks three things for each volume built: it agrees with FatComputeLayout, its
// cluster count fits both its type and its FAT, and a boot sector made from its figures parses
// back to the same type and count. Combinations that cannot work may be refused, but only with the
// listed errors.
TEST(FatLayout, NoBuiltVolumeContradictsItsTypeOrClaimsMoreClustersThanItsFatHolds) {
  int built = 0;
  for (bool fat32 : {false, true}) {
    for (uint32_t c : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u}) {
      for (uint32_t b : {512u, 4096u}) {
        // T grows by a quarter each step, 4000, 5017, 6288 and so on, with the added 17 keeping
        // the sizes from being round.
        for (uint32_t T = 4000; T < 9000000; T = T * 5 / 4 + 17) {
          for (uint32_t F : {1u, 2u, 3u}) {
            FAT_VARS v;
            const KVRET ret = v.Build(1, b, T, c, 63, F, 512, fat32);
            if (ret != KV_OK) {
              EXPECT_TRUE(ret == ERR_FAT_INVALID_PARAMS || ret == ERR_FAT_TOO_MANY_CLUSTERS ||
                          ret == ERR_FAT_ROOT_TOO_LARGE)
                  << ret;
              continue;
            }
            ++built;
            const std::string what = "fat32=" + std::to_string(fat32) + " c=" + std::to_string(c) +
                                     " b=" + std::to_string(b) + " T=" + std::to_string(T) +
                                     " F=" + std::to_string(F);
            FAT_LAYOUT layout;
            FatComputeLayout(1, b, T, c, 63, F, 512, fat32, &layout);
            EXPECT_EQ(v.totalSectors, layout.totalSectors) << what;
            // A volume may use fewer sectors than it was offered, because clusters beyond the
            // type's limit are given up.
            EXPECT_LE(v.totalSectors, T) << what;
            EXPECT_EQ(v.clusterCount, layout.clusterCount) << what;
            EXPECT_EQ(v.FirstDataSector(), layout.firstDataSector) << what;
            EXPECT_LE(uint64_t{v.clusterCount} + 2, FatEntriesHeld(v)) << what;
            if (fat32) {
              EXPECT_EQ(v.fatType, FAT_TYPE_32) << what;
              EXPECT_GE(v.clusterCount, FAT16_CLUSTER_LIMIT) << what;
            } else if (v.fatType == FAT_TYPE_12) {
              EXPECT_LT(v.clusterCount, FAT12_CLUSTER_LIMIT) << what;
            } else {
              EXPECT_GE(v.clusterCount, FAT12_CLUSTER_LIMIT) << what;
              EXPECT_LT(v.clusterCount, FAT16_CLUSTER_LIMIT) << what;
              EXPECT_LE(v.sectorsPerFat, 0xFFFFu) << what;   // the 16-bit field holds it
            }
            // The boot sector read back gives the same description.
            if (!fat32 && v.sectorsPerFat > 0xFFFF) continue;
            BootFields fields{.bytesPerSector = static_cast<uint16_t>(b),
                          .sectorsPerCluster = static_cast<uint8_t>(c),
                          .reserved = static_cast<uint16_t>(v.reservedSectors),
                          .fats = static_cast<uint8_t>(F),
                          .rootEntries = v.rootEntries,
                          .sectorsPerFat = v.sectorsPerFat,
                          .fat32Form = fat32,
                          .clusters = v.clusterCount};
            FAT_VARS read;
            std::vector<uint8_t> boot = MakeBoot(fields);
            ASSERT_EQ(read.ParseBootSector(boot.data()), KV_OK) << what;
            EXPECT_EQ(read.fatType, v.fatType) << what;
            EXPECT_EQ(read.clusterCount, v.clusterCount) << what;
          }
        }
      }
    }
  }
  // Refused combinations skip the checks, so without this a Build that refused everything would
  // pass.
  EXPECT_GT(built, 1000);
}

TEST(FatLayout, ClustersBeyondTheFatMoveTheDataAreaInsteadOfGrowingTheFatPast255Sectors) {
  FAT_LAYOUT l;
  FatComputeLayout(1, 512, 100000, 1, 0, 2, 512, false, &l);
  // 255 sectors of 512 bytes hold 65280 entries of 16 bits; less the two reserved ones that leaves
  // 65278 clusters. The sectors beyond them stay outside the volume.
  EXPECT_EQ(l.sectorsPerFat, 255u);
  EXPECT_EQ(l.clusterCount, 65278u);
  EXPECT_LE(l.rootSectors, 64u);
  EXPECT_EQ(l.firstDataSector, l.reservedSectors + l.rootSectors + 2 * l.sectorsPerFat);
  EXPECT_EQ(l.totalSectors, l.firstDataSector + l.clusterCount);
  EXPECT_LT(l.totalSectors, 100000u);
}

TEST(FatLayout, SixtyFourKilobyteClustersGiveALargeRootGapToTheFats) {
  // 70000 clusters' worth of sectors is more than the 65278 clusters the layout settles on, so
  // there are spare sectors to enlarge the root area with.
  const uint32_t T = 128 * 70000;
  for (uint32_t F : {1u, 2u, 3u}) {
    FAT_LAYOUT l;
    FatComputeLayout(1, 512, T, 128, 0, F, 512, false, &l);
    EXPECT_GE(l.rootSectors, 95u) << F;
    // The allowed size is 95 to 95 + F sectors, so the bound loosens with the number of FATs.
    EXPECT_LT(l.rootSectors, 96u + F) << F;
    if (F == 2) {
      EXPECT_TRUE(l.rootSectors == 96 || l.rootSectors == 95) << l.rootSectors;
    }
    // The entry count must fill the enlarged area: a 512-byte sector holds 16 entries of 32 bytes,
    // so 96 sectors give 1536.
    EXPECT_EQ(l.rootEntries, l.rootSectors * 16) << F;
    EXPECT_EQ(l.clusterCount, 65278u) << F;
    EXPECT_EQ(l.totalSectors, l.reservedSectors + l.rootSectors + F * l.sectorsPerFat +
                                  l.clusterCount * 128)
        << F;
    // The system area keeps its size: the FATs never push the volume past its sectors.
    EXPECT_LE(l.totalSectors, T) << F;
  }
}

TEST(FatLayout, BuildRefusesCountsOutsideTheirTypeAndRootsAbove1536Entries) {
  FAT_VARS v;
  // 4000 sectors of 1-sector clusters: a FAT12 of fewer than 4085 clusters.
  EXPECT_EQ(v.Build(1, 512, 4000, 1, 0, 2, 512, false), KV_OK);
  EXPECT_EQ(v.fatType, FAT_TYPE_12);
  // Too few clusters for FAT32.
  EXPECT_EQ(v.Build(32, 512, 60000, 1, 0, 2, 0, true), ERR_FAT_INVALID_PARAMS);
  // Too few for any FAT12 (below 256 clusters).
  EXPECT_EQ(v.Build(1, 512, 200, 1, 0, 2, 512, false), ERR_FAT_INVALID_PARAMS);
  EXPECT_EQ(v.Build(1, 4096, 200000, 4, 0, 2, 2048, false), ERR_FAT_ROOT_TOO_LARGE);
  // FatSectorsForClusters follows the same rule.
  EXPECT_EQ(FatSectorsForClusters(4084, 512, false), 12u);
  // One cluster more changes the width and so the size: 4086 entries of 12 bits take 6129 bytes,
  // or 12 sectors, while 4087 of 16 bits take 8174 bytes, or 16 sectors.
  EXPECT_EQ(FatSectorsForClusters(4085, 512, false), 16u);
  // The pad is what must be added to the second number to make its distance from the first a
  // multiple of the third: 100 + 3 - 63 = 40. It also works when the second is smaller, as in the
  // last check, where 63 + 5 is 32 below 100.
  EXPECT_EQ(FatAlignPad(63, 100, 8), 3u);
  EXPECT_EQ(FatAlignPad(63, 103, 8), 0u);
  EXPECT_EQ(FatAlignPad(100, 63, 8), 5u);
}

}  // namespace

}  // namespace fatvars_test
