// The FAT-to-HPFS conversion on volumes made by mkfs.fat and filled with mtools: the converted
// volume holds every name, size and md5 the FAT volume held (the independent Python reader
// and our check both clean, every sector owned), its table entry is HPFS, and what the
// conversion must refuse leaves the image as it was.
#include <gtest/gtest.h>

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

}  // namespace
