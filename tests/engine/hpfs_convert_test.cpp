// The FAT-to-HPFS conversion on volumes made by mkfs.fat and filled with mtools: the converted
// volume holds every name, size and md5 the FAT volume held (the independent Python reader
// and our check both clean, every sector owned), its table entry is HPFS, and what the
// conversion must refuse leaves the image as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/hpfs/hpfs_convert.h"
#include "tests/engine/fatea_images.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/mbr_ondisk.h"
#include "engine/uibridge.h"
#include "platform/disk_faults.h"
#include "hpfs_convert_fixture.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_convert_test {

namespace {

using namespace hpfsconvert;
using fatfixture::VolumeSectors;

// The bytes of `count` sectors of the partition.
std::vector<uint8_t> Sectors(const std::string& image, uint32_t sector, uint32_t count) {
  std::vector<uint8_t> data(size_t{count} * HPFS_SECTOR_BYTES);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>((uint64_t{hpfstest::kStart} + sector) * HPFS_SECTOR_BYTES));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

// The directory entry of `name` in the root's top dirblock (a small root), empty when absent.
std::vector<uint8_t> RootEntry(const std::string& image, const std::string& name) {
  const std::vector<uint8_t> super = Sectors(image, HPFS_SUPER_SECTOR, 1);
  const std::vector<uint8_t> root = Sectors(image, GetLe32(&super[12]), 1);
  const std::vector<uint8_t> d =
      Sectors(image, GetLe32(&root[HPFS_FNODE_DIR_TOP_OFFSET]), HPFS_DIRBLOCK_SECTORS);
  for (uint32_t o = 20; o + 32 <= GetLe32(&d[4]); o += GetLe16(&d[o])) {
    const std::string entry(reinterpret_cast<const char*>(&d[o + 31]), d[o + 30]);
    if (entry == name) return std::vector<uint8_t>(d.begin() + o, d.begin() + o + GetLe16(&d[o]));
    if (GetLe16(&d[o]) == 0) break;
  }
  return {};
}

// The converted volume read by the reader (clean, the tree `before`) and our check (clean).
hpfstest::ReaderResult ExpectHpfsWithTree(const kvtest::TempDir& dir, const std::string& image,
                                          const std::vector<std::string>& before) {
  EXPECT_EQ(SfdiskType(image), "7");
  hpfstest::ReaderResult r = hpfstest::RunReader(dir, image);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReaderTree(r), before);
  const hpfstest::CheckResult c = hpfstest::Check(image);
  EXPECT_EQ(c.ret, KV_OK) << c.log;
  return r;
}

TEST(HpfsConvert, APopulatedFat16VolumeBecomesAnHpfsVolumeWithTheSameFiles) {
  kvtest::TempDir dir;
  FatDisk disk(dir, kFat16);
  FillMixed(disk, dir);
  disk.Place();
  ASSERT_EQ(disk.Fsck().exitCode, 0) << disk.Fsck().text;
  const std::vector<std::string> before = FatTree(disk, dir);

  ASSERT_EQ(Convert(disk.image()), KV_OK);

  const hpfstest::ReaderResult r = ExpectHpfsWithTree(dir, disk.image(), before);
  EXPECT_EQ(r.figures.at("label"), "MYLABEL");
  EXPECT_EQ(hpfstest::Figure(r, "runs_max"), 11u) << "the fragmented file keeps its pieces";
  EXPECT_EQ(hpfstest::Figure(r, "alloc_sectors"), 1u) << "more than 8 runs: one allocation sector";
  // The FAT attributes, and 0x40 for a name that is no 8.3 name.
  const struct {
    const char* name;
    uint8_t attributes;
  } attributes[] = {{"README.TXT", 0x21},  {"HIDDEN.TXT", 0x22}, {"SYSTEM.SYS", 0x24},
                    {"Docs", 0x10},        {"EMPTY.TXT", 0x20},  {"A long file name.data", 0x60},
                    {"Fragmented.bin", 0x60}};
  for (const auto& a : attributes) {
    const std::vector<uint8_t> e = RootEntry(disk.image(), a.name);
    ASSERT_FALSE(e.empty()) << a.name;
    EXPECT_EQ(e[3], a.attributes) << a.name;
  }
  EXPECT_TRUE(RootEntry(disk.image(), "MYLABEL").empty()) << "the label is no file";
}

TEST(HpfsConvert, EightThreeNamesAndTagsFollowTheirRules) {
  const struct {
    const char* name;
    bool valid;
  } names[] = {{"README.TXT", true},   {"readme.txt", true},    {"A", true},
               {"ABCDEFGH.IJK", true}, {"ABCDEFGHI", false},    {"A.BCDE", false},
               {".PROFILE", false},    {"A.B.C", false},        {"A B.C", true},
               {"A+B.C", false},       {"{X}~1.$$$", true},     {"A[1].TXT", false},
               {"\x7F", true},         {"\xE9T\xE9.TXT", true}, {"A;B", false}};
  for (const auto& n : names) EXPECT_EQ(hpfsIsValid83Name(n.name), n.valid) << n.name;

  const struct {
    const char* name;
    const char* tagged;   // null: 502
  } tags[] = {{"file.txt", "file!1.txt"},    {"file!1.txt", "file!2.txt"},
              {"file!9", "file!10"},         {"file!42.tar.gz", "file!43.tar.gz"},
              {"file!98.x", "file!99.x"},    {"file!99.x", nullptr},
              {"file!123", "file!123!1"},    {".profile", "!1.profile"},
              {"a!b", "a!b!1"}};
  for (const auto& t : tags) {
    char name[64];
    std::snprintf(name, sizeof name, "%s", t.name);
    const KVRET ret = hpfsTagName(name, sizeof name);
    if (t.tagged == nullptr) {
      EXPECT_EQ(ret, ERR_HPFS_NAME_EXISTS) << t.name;
    } else {
      EXPECT_EQ(ret, KV_OK) << t.name;
      EXPECT_STREQ(name, t.tagged);
    }
  }
}

// Long names whose characters have no OEM form all read the same ("_") to the walk: the
// first keeps the name, the next ones get tags; the 101st collision gives 502 with the FAT
// volume untouched.
TEST(HpfsConvert, NamesThatCollideAfterConversionGetTagsUntilTheHundredth) {
  for (const int copies : {3, 101}) {
    SCOPED_TRACE(copies);
    kvtest::TempDir dir;
    FatDisk disk(dir, kFat16);
    Sh("mkdir " + Q(dir / "same"));
    for (int i = 0; i < copies; ++i) {
      // Two characters of U+0080-U+009F, which the walk reads as "_" each.
      const std::u16string units = {static_cast<char16_t>(0x80 + i / 32),
                                    static_cast<char16_t>(0x80 + i % 32)};
      const std::string name = "x" + kvtest::Utf8(units) + ".txt";
      fatfixture::MakeHostFile(dir / ("same/" + name), 10 + i, i);
    }
    Sh(disk.Mtools("mmd") + " ::/Same");
    Sh("cd " + Q(dir / "same") + " && LC_ALL=C.UTF-8 " + disk.Mtools("mcopy") + " * ::/Same/");
    disk.Place();
    const std::vector<std::string> fat = FatTree(disk, dir);

    const KVRET ret = Convert(disk.image());
    if (copies > 100) {
      EXPECT_EQ(ret, ERR_HPFS_NAME_EXISTS);
      EXPECT_EQ(SfdiskType(disk.image()), "4");
      EXPECT_EQ(disk.Fsck().exitCode, 0) << disk.Fsck().text;
      EXPECT_EQ(FatTree(disk, dir), fat);
      continue;
    }
    ASSERT_EQ(ret, KV_OK);
    const hpfstest::ReaderResult r = hpfstest::RunReader(dir, disk.image());
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> names;
    for (const std::string& line : ReaderTree(r))
      if (line.rfind("F /Same/", 0) == 0) names.push_back(line.substr(8, line.find(' ', 8) - 8));
    EXPECT_EQ(names, (std::vector<std::string>{"x__!1.txt", "x__!2.txt", "x__.txt"}));
  }
}

// The EAs of the FAT volume's EA file move into the fnodes: short lists inside, a long value
// in sectors of its own, a list too long for the fnode outside it; the EA file itself
// becomes no file.
TEST(HpfsConvert, ExtendedAttributesMoveFromTheEaFileIntoTheFnodes) {
  using namespace fateaimages;
  kvtest::TempDir dir;
  const MkfsCase fat16{"FAT16", "-F 16 -s 1 -r 64", VolumeSectors(1), FAT_TYPE_16};
  FatDisk disk(dir, fat16);
  EaFileImage eas = UsualEas();
  std::vector<uint8_t> big;
  for (int i = 0; i < 6; ++i) {
    const auto e = Entry(0, ".BIG" + std::to_string(i), Typed(FAT_EAT_ASCII, std::string(120, 'a' + i)));
    big.insert(big.end(), e.begin(), e.end());
  }
  eas.records.insert(eas.records.begin() + 2, EaRecord{3, big, 2});
  { auto session = PlaceWithEaFile(disk, dir, eas.Build(), {1, 2, 3, 130}); }
  ASSERT_EQ(disk.Fsck().exitCode, 0) << disk.Fsck().text;
  const std::vector<std::string> before = FatTree(disk, dir);

  ASSERT_EQ(Convert(disk.image()), KV_OK);
  const hpfstest::ReaderResult r = hpfstest::RunReader(dir, disk.image());
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> expected;
  for (const std::string& line : before)
    if (line.rfind("F /EA ", 0) != 0) expected.push_back(line);
  EXPECT_EQ(expected.size() + 1, before.size()) << "mtools reads the EA file";
  EXPECT_EQ(ReaderTree(r), expected) << "the EA file is no file of the HPFS volume";
  const hpfstest::CheckResult c = hpfstest::Check(disk.image());
  EXPECT_EQ(c.ret, KV_OK) << c.log;
  hpfstest::ExpectFiguresOfReader(c, r);
  // 2 sectors of the long value, 2 of the long list.
  EXPECT_EQ(hpfstest::Figure(r, "ea_sectors"), 4u);

  // FILE1: the icon list inside the fnode, as the EA file had it.
  const std::vector<uint8_t> e1 = RootEntry(disk.image(), "FILE1.BIN");
  ASSERT_FALSE(e1.empty());
  const std::vector<uint8_t> f1 = Sectors(disk.image(), GetLe32(&e1[4]), 1);
  const std::vector<uint8_t>& icon = eas.records[1].list;
  ASSERT_EQ(GetLe16(&f1[52]), icon.size());
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), f1.begin() + 196));
  EXPECT_EQ(GetLe32(&e1[24]), icon.size()) << "the entry's EA size";
  EXPECT_EQ(e1[2] & 0x80, 0) << "no EA needed";
  // FILE0: a needed EA and a 704-byte value in a run of its own.
  const std::vector<uint8_t> e0 = RootEntry(disk.image(), "FILE0.BIN");
  ASSERT_FALSE(e0.empty());
  const std::vector<uint8_t> f0 = Sectors(disk.image(), GetLe32(&e0[4]), 1);
  EXPECT_EQ(e0[2] & 0x80, 0x80);
  EXPECT_EQ(GetLe32(&f0[164]), 1u);
  const uint32_t typeBytes = 5 + 5 + 14;
  const uint8_t* longName = &f0[196 + typeBytes];
  EXPECT_EQ(longName[0], 0x01) << "a value in one run";
  EXPECT_EQ(GetLe16(longName + 2), 8u);
  const std::vector<uint8_t> value = Typed(FAT_EAT_ASCII, std::string(700, 'x'));
  EXPECT_EQ(GetLe32(longName + 5 + 9), value.size());
  const std::vector<uint8_t> run = Sectors(disk.image(), GetLe32(longName + 5 + 9 + 4), 2);
  EXPECT_TRUE(std::equal(value.begin(), value.end(), run.begin()));
  // FILE2: the list outside the fnode.
  const std::vector<uint8_t> e2 = RootEntry(disk.image(), "FILE2.BIN");
  ASSERT_FALSE(e2.empty());
  const std::vector<uint8_t> f2 = Sectors(disk.image(), GetLe32(&e2[4]), 1);
  EXPECT_EQ(GetLe16(&f2[52]), 0u);
  EXPECT_EQ(GetLe32(&f2[44]), big.size());
  if (f2[54] == 0) {
    const std::vector<uint8_t> list = Sectors(disk.image(), GetLe32(&f2[48]), 2);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), list.begin()));
  }
}

// Directories whose entries fill many dirblocks: the top splits into a new top with two
// children, leaves split under it, and with names of 200 characters the new top fills and
// splits in turn; the reader finds every name in order and every dirblock owned.
TEST(HpfsConvert, FullDirblocksSplitAndEveryNameIsFoundAgain) {
  kvtest::TempDir dir;
  FatDisk disk(dir, kFat16);
  Sh("mkdir " + Q(dir / "many") + " " + Q(dir / "long"));
  for (int i = 0; i < 300; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "Entry number %03d of many.txt", (i * 7919) % 300);
    fatfixture::MakeHostFile(dir / ("many/" + std::string(name)), i % 5, i);
  }
  for (int i = 0; i < 150; ++i) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%03d ", (i * 31) % 150);
    fatfixture::MakeHostFile(dir / ("long/" + std::string(prefix) + std::string(196, 'n')), 1, i);
  }
  Sh(disk.Mtools("mmd") + " ::/Many ::/Long");
  Sh("cd " + Q(dir / "many") + " && " + disk.Mtools("mcopy") + " * ::/Many/");
  Sh("cd " + Q(dir / "long") + " && " + disk.Mtools("mcopy") + " * ::/Long/");
  disk.Place();
  const std::vector<std::string> before = FatTree(disk, dir);
  ASSERT_EQ(before.size(), 452u);

  ASSERT_EQ(Convert(disk.image()), KV_OK);
  const hpfstest::ReaderResult r = ExpectHpfsWithTree(dir, disk.image(), before);
  EXPECT_GT(hpfstest::Figure(r, "dirblocks"), 30u);
}

// What the conversion refuses it refuses before it writes anything.
TEST(HpfsConvert, RefusedVolumesStayAsTheyWere) {
  const MkfsCase fat32{"FAT32", "-F 32 -s 1", VolumeSectors(5), FAT_TYPE_32, false};
  const struct {
    const char* row;
    MkfsCase mkfs;
    bool stacker;
    bool lastSectorBad;
    bool nearlyFull;
    KVRET code;
  } rows[] = {
      {"compressed volume file", kFat16, true, false, false, ERR_HPFS_STACKER_VOLUME},
      {"FAT32", fat32, false, false, false, ERR_NOT_SUPPORTED_FOR_FS},
      {"unreadable last sector", kFat16, false, true, false, ERR_HPFS_RECORD_SECTOR},
      {"no room for the HPFS structures", kFat16, false, false, true, ERR_HPFS_NO_SPACE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    kvtest::TempDir dir;
    FatDisk disk(dir, row.mkfs);
    if (row.mkfs.mtoolsWrites)
      Sh(disk.Mtools("mcopy") + " " + Q(HostFile(dir, "a.bin", 9000, 1)) + " ::/A.BIN");
    if (row.stacker)
      Sh(disk.Mtools("mcopy") + " " + Q(HostFile(dir, "s.bin", 4000, 2)) + " ::/STACVOL.DSK");
    if (row.nearlyFull) {
      // All but 100 KB of the free space.
      std::string out;
      kvtest::Run(disk.Mtools("mdir") + " ::/ 2>&1", &out);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(out, m, std::regex("([0-9 ]+) bytes free"))) << out;
      std::string digits;
      for (char ch : m[1].str())
        if (ch != ' ') digits += ch;
      Sh(disk.Mtools("mcopy") + " " + Q(HostFile(dir, "f.bin", std::stoull(digits) - 100000, 3)) +
         " ::/FULL.BIN");
    }
    disk.Place();
    const std::string type = SfdiskType(disk.image());
    const std::string before = kvtest::Sha256(disk.image());
    const uint64_t last = uint64_t{fatfixture::kStart} + row.mkfs.sectors - 1;
    const Conversion c = ConvertLogged(disk.image(), [&](platform::Disk& d) {
      if (row.lastSectorBad) d.Faults().badRead[last] = platform::kErrorReadFault;
    });
    EXPECT_EQ(c.ret, row.code);
    EXPECT_EQ(kvtest::Sha256(disk.image()), before);
    EXPECT_EQ(SfdiskType(disk.image()), type);
  }
}

// Reads of a subdirectory fail once the walk that builds the tree has begun: the conversion
// stops with the read's error and the FAT volume is whole.
class FailReadsInTheWalk : public UIBRIDGE {
 public:
  FailReadsInTheWalk(platform::Disk* disk, uint64_t sector) : disk_(disk), sector_(sector) {}
  KVRET Progress(const PROGRESS_INFO* info, uint32_t) override {
    if (info->percent >= 30 && !armed_) {
      disk_->Faults().badRead[sector_] = platform::kErrorReadFault;
      armed_ = true;
    }
    return KV_OK;
  }
  bool armed() const { return armed_; }

 private:
  platform::Disk* disk_;
  uint64_t sector_;
  bool armed_ = false;
};

TEST(HpfsConvert, AReadErrorInTheWalkLeavesTheFatVolumeWhole) {
  kvtest::TempDir dir;
  FatDisk disk(dir, kFat16);
  FillMixed(disk, dir);
  disk.Place();
  const std::vector<std::string> before = FatTree(disk, dir);
  // "Docs", made first, has the first cluster.
  const uint32_t docs = disk.Fsck().firstDataSector;
  std::unique_ptr<FailReadsInTheWalk> bridge;
  std::unique_ptr<ScopedUiBridge> install;
  const Conversion c = ConvertLogged(disk.image(), [&](platform::Disk& d) {
    bridge = std::make_unique<FailReadsInTheWalk>(&d, uint64_t{fatfixture::kStart} + docs);
    install = std::make_unique<ScopedUiBridge>(bridge.get());
  });
  EXPECT_TRUE(bridge->armed());
  install.reset();
  EXPECT_NE(c.ret, KV_OK);
  EXPECT_FALSE(c.log.empty()) << "the HPFS structures were written into the free space";
  EXPECT_EQ(SfdiskType(disk.image()), "4");
  const fatimages::FsckFigures fsck = disk.Fsck();
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  EXPECT_EQ(FatTree(disk, dir), before);
}

// A FAT12 volume whose data area starts at sector 14: the clusters in sectors 0-19 are
// emptied first.
TEST(HpfsConvert, AFat12VolumeWhoseDataStartsBelowSector20Converts) {
  const MkfsCase fat12{"FAT12", "-F 12 -s 4 -f 1 -r 16 -a -R 1", VolumeSectors(1), FAT_TYPE_12};
  kvtest::TempDir dir;
  FatDisk disk(dir, fat12);
  Sh(disk.Mtools("mcopy") + " " + Q(HostFile(dir, "FIRST.BIN", 5000, 3)) + " ::/");
  Sh(disk.Mtools("mmd") + " ::/SUB");
  Sh(disk.Mtools("mcopy") + " " + Q(HostFile(dir, "NEXT.BIN", 20000, 4)) + " ::/SUB/");
  disk.Place();
  ASSERT_LT(disk.Fsck().firstDataSector, HPFS_FIXED_SECTORS);
  const std::vector<std::string> before = FatTree(disk, dir);
  ASSERT_EQ(Convert(disk.image()), KV_OK);
  ExpectHpfsWithTree(dir, disk.image(), before);
}

// A power loss after any prefix of the conversion's writes leaves a FAT volume with every
// file, a partition typed 0x3C whose progress record keeps the FAT boot bytes and names
// valid super and spare blocks, or the HPFS volume with every file.  Typed 0x3C, the next
// start of the engine finishes the conversion from the record: the HPFS volume with every
// file.
TEST(HpfsConvert, EveryWriteLogPrefixLeavesAFatAConvertingOrAnHpfsVolume) {
  const MkfsCase small{"FAT16 small", "-F 16 -s 1 -n MYLABEL", VolumeSectors(1), FAT_TYPE_16};
  kvtest::TempDir dir;
  FatDisk disk(dir, small);
  Sh(disk.Mtools("mmd") + " ::/Sub");
  Sh(disk.Mtools("mcopy") + " " + Q(HostFile(dir, "Long name one.bin", 7000, 1)) + " " +
     Q(HostFile(dir, "TWO.TXT", 300, 2)) + " ::/Sub/");
  Sh(disk.Mtools("mcopy") + " " + Q(HostFile(dir, "THREE.DAT", 40000, 3)) + " ::/");
  disk.Place();
  const std::vector<std::string> before = FatTree(disk, dir);
  const std::string pristine = dir / "pristine.img";
  EXPECT_TRUE(kvtest::CopySparse(disk.image(), pristine)) << disk.image();
  const std::vector<uint8_t> fatBoot = Sectors(disk.image(), 0, 1);
  const uint32_t last = small.sectors - 1;

  const Conversion c = ConvertLogged(disk.image());
  ASSERT_EQ(c.ret, KV_OK);
  size_t firstTableWrite = c.log.size();
  for (size_t i = 0; i < c.log.size() && firstTableWrite == c.log.size(); ++i)
    if (c.log[i].lba < fatfixture::kStart) firstTableWrite = i;
  ASSERT_LT(firstTableWrite, c.log.size());

  int fat = 0, converting = 0, hpfs = 0;
  // Nothing below writes to the disk image: each state is the last one and the next writes.
  fatfixture::PrefixPlayer player(disk, pristine, c.log);
  for (size_t n = 0; n <= c.log.size(); ++n) {
    // Before the switch-over only the free space changes: every 16th state is enough.
    if (n + 4 < firstTableWrite && n % 16 != 0) continue;
    SCOPED_TRACE(n);
    player.PlayTo(n);
    const std::string type = SfdiskType(disk.image());
    if (type == "4") {
      ++fat;
      const fatimages::FsckFigures f = disk.Fsck();
      EXPECT_EQ(f.exitCode, 0) << f.text;
      EXPECT_EQ(FatTree(disk, dir), before);
    } else if (type == "3c") {
      ++converting;
      const std::vector<uint8_t> record = Sectors(disk.image(), last, 1);
      EXPECT_EQ(GetLe32(&record[0]), HPFS_CONVERT_RECORD_MAGIC);
      // 1 only in the state between the type's write and the record's second write.
      EXPECT_LE(GetLe16(&record[HPFS_CONVERT_RECORD_TYPE_PENDING]), 1u);
      EXPECT_GE(GetLe16(&record[HPFS_CONVERT_RECORD_BLOCKS_PENDING]), 1u);
      EXPECT_TRUE(std::equal(fatBoot.begin() + 11, fatBoot.begin() + 62,
                             record.begin() + HPFS_CONVERT_RECORD_BOOT_BYTES));
      const std::vector<uint8_t> super =
          Sectors(disk.image(), GetLe32(&record[HPFS_CONVERT_RECORD_SUPER_COPY]), 1);
      std::vector<uint8_t> spare =
          Sectors(disk.image(), GetLe32(&record[HPFS_CONVERT_RECORD_SPARE_COPY]), 1);
      EXPECT_EQ(GetLe32(&super[0]), HPFS_SUPER_MAGIC1);
      EXPECT_EQ(GetLe32(&spare[0]), HPFS_SPARE_MAGIC1);
      EXPECT_EQ(GetLe32(&spare[40]), HpfsChecksum(super.data()));
      const uint32_t own = GetLe32(&spare[44]);
      PutLe32(&spare[44], 0);
      EXPECT_EQ(own, HpfsChecksum(spare.data()));
      const std::string started = dir / "started.img";
      EXPECT_TRUE(kvtest::CopySparse(disk.image(), started)) << disk.image();
      { hpfstest::EngineOnImage engine(started); }
      EXPECT_EQ(SfdiskType(started), "7");
      const hpfstest::ReaderResult r = hpfstest::RunReader(dir, started);
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(ReaderTree(r), before);
      EXPECT_EQ(hpfstest::Check(started).ret, KV_OK);
    } else {
      ++hpfs;
      EXPECT_EQ(type, "7");
      const hpfstest::ReaderResult r = hpfstest::RunReader(dir, disk.image());
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(ReaderTree(r), before);
    }
  }
  EXPECT_GT(fat, 0);
  EXPECT_GT(converting, 0);
  EXPECT_GT(hpfs, 0);
}

// Files whose clusters alternate with another file's, so that every cluster is a run of its
// own: 8 runs stay in the fnode, 9 take one allocation sector, 481 two levels, 28801 three.
TEST(HpfsConvert, ExtentTreesOfEveryDepthHoldEveryRun) {
  const MkfsCase fat16{"FAT16", "-F 16 -s 1", VolumeSectors(4), FAT_TYPE_16};
  const uint32_t counts[] = {8, 9, 481, 28801};
  kvtest::TempDir dir;
  FatDisk disk(dir, fat16);
  for (uint32_t n : counts) {
    const std::string frag = HostFile(dir, "FRAG" + std::to_string(n) + ".BIN", n * 512 - 100, n);
    const std::string fill = HostFile(dir, "FILL" + std::to_string(n) + ".BIN", n * 512, n + 1);
    Sh(disk.Mtools("mcopy") + " " + Q(frag) + " " + Q(fill) + " ::/");
  }
  disk.Place();
  {
    fatfixture::FatSession session(disk.image());
    ASSERT_EQ(session.openResult(), KV_OK);
    for (uint32_t n : counts) {
      FAT_FILE* frag = nullptr;
      FAT_FILE* fill = nullptr;
      ASSERT_EQ(session.volume().OpenFile(("\\FRAG" + std::to_string(n) + ".BIN").c_str(), &frag, 0),
                KV_OK);
      ASSERT_EQ(session.volume().OpenFile(("\\FILL" + std::to_string(n) + ".BIN").c_str(), &fill, 0),
                KV_OK);
      const uint32_t a = frag->entry.clusterLow.Get();
      ASSERT_EQ(fill->entry.clusterLow.Get(), a + n) << "the two files lie one after the other";
      for (uint32_t i = 0; i < 2 * n; ++i)
        session.vars().Set(a + i, i + 2 < 2 * n ? a + i + 2 : FAT_ENTRY_EOC);
      fill->entry.clusterLow.Set(static_cast<uint16_t>(a + 1));
      ASSERT_EQ(session.volume().WriteEntry(fill), KV_OK);
      session.volume().CloseFile(frag);
      session.volume().CloseFile(fill);
    }
    ASSERT_EQ(session.volume().WriteFat(0), KV_OK);
  }
  ASSERT_EQ(disk.Fsck().exitCode, 0) << disk.Fsck().text;
  const std::vector<std::string> before = FatTree(disk, dir);

  ASSERT_EQ(Convert(disk.image()), KV_OK);
  const hpfstest::ReaderResult r = ExpectHpfsWithTree(dir, disk.image(), before);
  EXPECT_EQ(hpfstest::Figure(r, "runs_max"), 28801u);
  // Each pair twice (both files alternate): 9 runs 1; 481 runs 13 leaves and their parent;
  // 28801 runs 721 leaves, 13 above them, 1 above those.
  EXPECT_EQ(hpfstest::Figure(r, "alloc_sectors"), 2 * (1u + 14u + 735u));
}

// `kvctl convert DISK START hpfs` on a machine whose Windows lives elsewhere, so that the
// volume (C:) can be locked: the partition it lists afterwards is HPFS with the same files.
TEST(HpfsConvert, KvctlConvertsToHpfs) {
  kvtest::TempDir dir;
  FatDisk disk(dir, kFat16);
  FillMixed(disk, dir);
  disk.Place();
  kvtest::WriteFileText(dir / "machine.ini",
                        "[machine]\nwindows_dir = W:\\WINDOWS\nsystem_dir = W:\\WINDOWS\\SYSTEM\n"
                        "[disk0]\npath = disk.img\n");
  const std::vector<std::string> before = FatTree(disk, dir);
  std::string out;
  EXPECT_EQ(kvtest::Run(Q(KVCTL_PATH) + " --machine " + Q(dir.path()) + " convert 0 " +
                            std::to_string(fatfixture::kStart) + " hpfs 2>&1",
                        &out),
            0)
      << out;
  EXPECT_NE(out.find("\"result\":0"), std::string::npos) << out;
  EXPECT_NE(out.find("\"class\":7"), std::string::npos) << out;
  ExpectHpfsWithTree(dir, disk.image(), before);
}

}  // namespace

}  // namespace hpfs_convert_test
