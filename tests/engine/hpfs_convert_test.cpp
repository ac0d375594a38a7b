// The FAT-to-HPFS conversion on volumes made by mkfs.fat and filled with mtools: the converted
// volume holds every name, size and md5 the FAT volume held (the independent Python reader
// and our check both clean, every sector owned), its table entry is HPFS, and what the
// conversion must refuse leaves the image as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/hpfs/hpfs_convert.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "hpfs_convert_fixture.h"

namespace {

using namespace hpfsconvert;
using fatfixture::VolumeSectors;

const MkfsCase kFat16{"FAT16", "-F 16 -s 4 -n MYLABEL", VolumeSectors(3), FAT_TYPE_16};

// Long and 8.3 names, an empty file, nested directories, attributes, and a file whose
// clusters lie in 11 pieces (written into the holes of deleted files).
void FillMixed(const FatDisk& disk, const kvtest::TempDir& dir) {
  Sh(disk.Mtools("mmd") + " ::/Docs ::/Docs/Nested ::/Docs/Nested/Deeper ::/EMPTYDIR");
  const struct {
    const char* name;
    uint64_t bytes;
  } files[] = {{"README.TXT", 1000},         {"A long file name.data", 5000},
               {"EMPTY.TXT", 0},             {"Docs/Report 2024.doc", 20000},
               {"Docs/Nested/X.BIN", 8192},  {"Docs/Nested/Deeper/DEEP.TXT", 100},
               {"HIDDEN.TXT", 700},          {"SYSTEM.SYS", 3000}};
  uint32_t seed = 1;
  for (const auto& f : files)
    Sh(disk.Mtools("mcopy") + " " + Q(HostFile(dir, "host.bin", f.bytes, seed++)) + " " +
       Q(std::string("::/") + f.name));
  Sh(disk.Mtools("mattrib") + " +r ::/README.TXT");
  Sh(disk.Mtools("mattrib") + " +h ::/HIDDEN.TXT");
  Sh(disk.Mtools("mattrib") + " +s ::/SYSTEM.SYS");
  for (int i = 0; i < 20; ++i)
    Sh(disk.Mtools("mcopy") + " " + Q(HostFile(dir, "host.bin", 2 * 2048, 100 + i)) +
       " ::/GAP" + std::to_string(i) + ".BIN");
  for (int i = 0; i < 20; i += 2) Sh(disk.Mtools("mdel") + " ::/GAP" + std::to_string(i) + ".BIN");
  Sh(disk.Mtools("mcopy") + " " + Q(HostFile(dir, "host.bin", 30 * 2048 + 77, 7)) +
     " ::/Fragmented.bin");
}

TEST(HpfsConvert, APopulatedFat16VolumeBecomesAnHpfsVolumeWithTheSameFiles) {
  kvtest::TempDir dir;
  FatDisk disk(dir, kFat16);
  FillMixed(disk, dir);
  disk.Place();
  ASSERT_EQ(disk.Fsck().exitCode, 0) << disk.Fsck().text;
  const std::vector<std::string> before = FatTree(disk, dir);

  ASSERT_EQ(Convert(disk.image()), KV_OK);

  EXPECT_EQ(SfdiskType(disk.image()), "7");
  const hpfstest::ReaderResult r = hpfstest::RunReader(dir, disk.image());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReaderTree(r), before);
  EXPECT_EQ(r.figures.at("label"), "MYLABEL");
  EXPECT_EQ(hpfstest::Figure(r, "runs_max"), 11u) << "the fragmented file keeps its pieces";
  EXPECT_EQ(hpfstest::Figure(r, "alloc_sectors"), 1u) << "more than 8 runs: one allocation sector";
  const hpfstest::CheckResult c = hpfstest::Check(disk.image());
  EXPECT_EQ(c.ret, KV_OK) << c.log;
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

}  // namespace
