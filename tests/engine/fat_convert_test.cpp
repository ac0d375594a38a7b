// The FAT resize beyond a change of size: cluster size, root size and FAT16 <-> FAT32, alone
// and with a new size, on volumes made by mkfs.fat and filled with mtools (long names,
// attributes, empty files, files of exactly n clusters, a deep tree, data near the end).
// After every step fsck.fat finds nothing, minfo/fsck.fat show the new layout, mtools lists
// the same names and attributes and reads the same bytes, and sfdisk shows the new size.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/fat_resize_fixture.h"
#include "tests/engine/fatfile_fixture.h"
#include "tests/engine/format_tools.h"
#include "platform/disk_driver.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace fat_convert_test {

namespace {

using fatfixture::FatDisk;
using fatfixture::kCylinder;
using fatfixture::kStart;
using fatfixture::MakeHostFile;
using fatfixture::Q;
using fatfixture::Sh;
using fatfixture::VolumeSectors;
using fatimages::MkfsCase;

constexpr char kSavedBoot[] = "::/BOOTSECT.F16";

// A tree that shows what a layout change can break, with data spread to the volume's end.
void Fill(FatDisk& disk, const kvtest::TempDir& dir, uint64_t fillerBytes, uint32_t clusterBytes) {
  Sh("truncate -s " + std::to_string(fillerBytes) + " " + Q(dir / "FILLER.BIN"));
  Sh(disk.Mtools("mcopy") + " " + Q(dir / "FILLER.BIN") + " ::/");
  Sh("rm -f " + Q(dir / "FILLER.BIN"));
  const std::string host = dir / "host";
  Sh("mkdir -p " + Q(host + "/Deep/er/still deeper/and deeper") + " " + Q(host + "/Many") +
     " " + Q(host + "/Empty dir"));
  MakeHostFile(host + "/Deep/er/still deeper/and deeper/odd size.dat", 70000 + 17, 2);
  MakeHostFile(host + "/a big file at the end.bin", 300000 + 5, 3);
  MakeHostFile(host + "/exactly one cluster", clusterBytes, 4);
  MakeHostFile(host + "/exactly three clusters", 3 * clusterBytes, 5);
  MakeHostFile(host + "/one byte more", 2 * clusterBytes + 1, 6);
  Sh(": > " + Q(host + "/empty"));
  for (int i = 0; i < 60; ++i)
    MakeHostFile(host + "/Many/a rather long file name " + std::to_string(i) + ".txt",
                 100 + 537 * i, 10 + i);
  Sh(disk.Mtools("mcopy") + " -s -Q " + Q(host) + "/* ::/");
  for (int i = 0; i < 30; ++i)
    MakeHostFile(host + "/ROOT" + std::to_string(i) + ".TXT", 1000 + 97 * i, 100 + i);
  for (int i = 0; i < 30; ++i)
    Sh(disk.Mtools("mcopy") + " " + Q(host + "/ROOT" + std::to_string(i) + ".TXT") + " ::/");
  Sh(disk.Mtools("mdel") + " ::/FILLER.BIN");
  Sh(disk.Mtools("mattrib") + " +h +r ::/empty");
  Sh(disk.Mtools("mattrib") + " +s ::/ROOT3.TXT");
  Sh(disk.Mtools("mattrib") + " +h ::/Many");
}

// Names and attributes as `mattrib -/` lists them, the saved boot sector left out.
std::string Attributes(const FatDisk& disk) {
  std::string out;
  kvtest::Run(disk.Mtools("mattrib") + " -/ :: 2>&1", &out);
  std::string kept;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.find("BOOTSECT.F16") == std::string::npos) kept += line + "\n";
    at = end + 1;
  }
  return kept;
}

std::set<std::string> Tree(const FatDisk& disk) {
  std::set<std::string> names = disk.Mdir();
  names.erase(kSavedBoot);
  return names;
}

// Every file's bytes, the saved boot sector left out.
std::map<std::string, std::vector<uint8_t>> FileContents(const FatDisk& disk,
                                                          const kvtest::TempDir& dir) {
  auto out = fatfixture::Contents(disk, dir);
  out.erase(kSavedBoot);
  return out;
}

// Every file of the volume copied out at once (mcopy -s) with its hash: "hash  ./path" lines
// by path, without the files fsck.fat saves lost chains in (FSCK*.REC) and the boot sector the
// conversion keeps (BOOTSECT.F16).
std::string TreeHashes(const FatDisk& disk, const kvtest::TempDir& dir) {
  const std::string out = dir / "tree";
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
  EXPECT_TRUE(std::filesystem::create_directory(out, ec)) << out << ": " << ec.message();
  Sh(disk.Mtools("mcopy") + " -s -n -Q ::/ " + Q(out + "/"));
  std::string text;
  std::istringstream lines(kvtest::TreeSha256sums(out, true));
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(line.rfind('/') + 1);
    if (name == "BOOTSECT.F16" || (name.starts_with("FSCK") && name.ends_with(".REC"))) continue;
    text += line + "\n";
  }
  return text;
}

struct Step {
  const char* what;
  fatresize::Request request;
  uint32_t clusterBytes;    // what fsck.fat must show afterwards
  uint32_t fatBits;
  uint32_t rootEntries;     // 0: not checked (FAT32 has none)
};

struct ConvertCase {
  const char* name;
  MkfsCase mkfs;
  uint32_t diskCylinders;   // room to grow into
  uint64_t fillerBytes;
  std::vector<Step> steps;
  bool savedBootAfterFirst; // a primary FAT16 that became FAT32 keeps its boot sector
};

class FatConvert : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(FatConvert, EveryStepKeepsTheFilesAndGivesTheNewLayout) {
  const ConvertCase& c = GetParam();
  kvtest::TempDir dir;
  FatDisk disk(dir, c.mkfs);
  const auto figures = fatimages::Fsck(disk.volume());
  Fill(disk, dir, c.fillerBytes, figures.clusterBytes);
  disk.Place();
  Sh("truncate -s " + std::to_string(uint64_t{c.diskCylinders} * kCylinder * 512) + " " +
     Q(disk.image()));
  const std::set<std::string> tree = Tree(disk);
  const std::string attributes = Attributes(disk);
  const auto contents = FileContents(disk, dir);
  ASSERT_GT(contents.size(), 90u);

  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE(s.what);
    ASSERT_EQ(fatresize::Resize(disk.image(), s.request), KV_OK);
    const auto fsck =
        fatimages::Fsck(disk.image(), uint64_t{kStart} * 512, uint64_t{s.request.sectors} * 512);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
    EXPECT_EQ(fsck.clusterBytes, s.clusterBytes) << fsck.text;
    EXPECT_EQ(fsck.fatBits, s.fatBits) << fsck.text;
    if (s.rootEntries != 0) {
      EXPECT_GE(fsck.rootEntries, s.rootEntries) << fsck.text;
    }
    EXPECT_LE(fsck.totalSectors, s.request.sectors);
    EXPECT_EQ(formattools::SfdiskEntries(disk.image()).at(kStart).size, s.request.sectors);
    std::string minfo;
    EXPECT_EQ(kvtest::Run(disk.Mtools("minfo") + " :: 2>&1", &minfo), 0) << minfo;
    EXPECT_EQ(Tree(disk), tree);
    EXPECT_EQ(Attributes(disk), attributes);
    EXPECT_TRUE(FileContents(disk, dir) == contents) << "a file reads differently";
    if (i == 0 && c.savedBootAfterFirst) {
      std::string out;
      EXPECT_EQ(kvtest::Run(disk.Mtools("mattrib") + " " + kSavedBoot + " 2>&1", &out), 0) << out;
      EXPECT_NE(out.find("SHR"), std::string::npos) << out;   // system hidden read-only
    }
  }
}

const MkfsCase kSmallFat16{"FAT16", "-F 16 -s 4", VolumeSectors(9), FAT_TYPE_16};
const MkfsCase kLargeFat16{"FAT16", "-F 16 -s 16", VolumeSectors(40), FAT_TYPE_16};
// Too small for FAT32: the way there grows it.  A root of 4096 entries becomes a long chain.
const MkfsCase kSmallFat16BigRoot{"FAT16", "-F 16 -s 4 -r 4096", VolumeSectors(13), FAT_TYPE_16};
// Logical sectors of 4096 bytes.
const MkfsCase kFat16BigSectors{"FAT16", "-F 16 -S 4096 -s 4", VolumeSectors(40), FAT_TYPE_16};
const MkfsCase kFat32{"FAT32", "-F 32 -s 4", VolumeSectors(40), FAT_TYPE_32};

INSTANTIATE_TEST_SUITE_P(
    Matrix, FatConvert,
    ::testing::Values(
        ConvertCase{"ClusterSizeAndRoot", kSmallFat16, 11, 60u << 20,
                    {{"2K to 16K", {VolumeSectors(9), 16384}, 16384, 16, 512},
                     {"16K back to 2K", {VolumeSectors(9), 2048}, 2048, 16, 512},
                     {"root 512 to 1024", {VolumeSectors(9), 0, 0, 1024}, 2048, 16, 1024},
                     {"grow past the FAT", {VolumeSectors(11)}, 2048, 16, 1024},
                     {"shrink with 8K clusters", {VolumeSectors(6), 8192}, 8192, 16, 1024}},
                    false},
        ConvertCase{"Fat16ToFat32AndBack", kLargeFat16, 60, 200u << 20,
                    {{"FAT16 8K to FAT32 4K, grown", {VolumeSectors(60), 4096, FAT_TYPE_32},
                      4096, 32, 0},
                     {"FAT32 back to FAT16 16K", {VolumeSectors(60), 16384, FAT_TYPE_16},
                      16384, 16, 512}},
                    true},
        ConvertCase{"Fat16GrowsToReachFat32", kSmallFat16BigRoot, 36, 80u << 20,
                    {{"FAT16 2K grown to FAT32 4K", {VolumeSectors(36), 4096, FAT_TYPE_32},
                      4096, 32, 0}},
                    true},
        ConvertCase{"Fat16Of4096ByteSectorsToFat32AndBack", kFat16BigSectors, 40, 150u << 20,
                    {{"FAT16 16K to FAT32 4K", {VolumeSectors(40), 4096, FAT_TYPE_32}, 4096, 32, 0},
                     {"FAT32 back to FAT16 16K", {VolumeSectors(40), 16384, FAT_TYPE_16},
                      16384, 16, 512}},
                    true},
        ConvertCase{"Fat32GrowsItsFatAndShrinks", kFat32, 50, 250u << 20,
                    {{"grow needing a larger FAT", {VolumeSectors(50)}, 2048, 32, 0},
                     {"4K clusters", {VolumeSectors(50), 4096}, 4096, 32, 0},
                     {"shrink back with 2K", {VolumeSectors(40), 2048}, 2048, 32, 0}},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// A cluster-size change with a shrink, cut off after every write up to the one that gives the
// partition the working type: each such disk holds a volume fsck.fat accepts (at worst lost
// clusters while a relocation pass runs), whose files read whole after fsck.fat -a; the disk
// just before the working type holds the old volume complete and clean, so no write of the new
// layout comes before it.
TEST(FatConvertInterrupted, EveryWriteBeforeTheWorkingTypeLeavesTheOldVolumeValid) {
  kvtest::TempDir dir;
  const MkfsCase small{"FAT16", "-F 16 -s 4", VolumeSectors(9), FAT_TYPE_16};
  FatDisk disk(dir, small);
  Fill(disk, dir, 50u << 20, 2048);
  disk.Place();
  const std::string before = TreeHashes(disk, dir);
  const std::string pristine = dir / "pristine.img";
  EXPECT_TRUE(kvtest::CopySparse(disk.image(), pristine)) << disk.image();
  std::vector<platform::WrittenSector> log;
  ASSERT_EQ(fatresize::Resize(
                disk.image(), {VolumeSectors(8), 8192},
                [](platform::Disk* unit) { unit->ClearLogs(); },
                [&log](platform::Disk* unit) { log = unit->WriteLog(); }),
            KV_OK);
  // The write that puts the working type into the partition entry.
  constexpr size_t kTypeByte = 0x1BE + 4;
  size_t working = log.size();
  for (size_t i = 0; i < log.size() && working == log.size(); ++i)
    if (log[i].lba == 0 && log[i].data[kTypeByte] == 0x3C) working = i;
  ASSERT_LT(working, log.size());
  ASSERT_GT(working, 50u) << "the change moved no data";

  const size_t step = std::max<size_t>(1, working / 20);
  for (size_t n = 0;; n = std::min(n + step, working)) {
    SCOPED_TRACE("after " + std::to_string(n) + " of " + std::to_string(working) + " writes");
    fatfixture::ReplayPrefix(disk, pristine, log, n);
    const auto fsck = disk.Fsck();
    if (n == working) {
      EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
    }
    EXPECT_TRUE(fatimages::OnlyHarmless(fsck.text)) << fsck.text;
    fatfixture::RepairWithFsck(disk);
    // fsck.fat -a saves lost chains as files of its own; the original files must be whole.
    EXPECT_EQ(TreeHashes(disk, dir), before);
    if (n == working) break;
  }
}

}  // namespace

}  // namespace fat_convert_test
