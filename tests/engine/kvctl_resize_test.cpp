// kvctl resize and convert end to end, and enConvert between FAT16 and FAT32, on machines
// whose one disk holds a FAT volume made by mkfs.fat and filled with mtools: bad arguments, a
// shrink that fsck.fat and sfdisk find right, cluster-size and type changes, and which pairs
// of classes enConvert takes to the resize.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/fat/kvfat.h"
#include "tests/engine/fatfile_fixture.h"
#include "tests/engine/format_tools.h"
#include "engine/kvcodes.h"

// This file's names stay its own when test files are compiled together.
namespace kvctl_resize_test {

namespace {

using fatfixture::FatDisk;
using fatfixture::kStart;
using fatfixture::Q;
using fatfixture::Sh;
using fatimages::MkfsCase;

const MkfsCase kFat16{"FAT16", "-F 16 -s 4", fatfixture::VolumeSectors(4), FAT_TYPE_16};
// Large enough for FAT32 clusters of 4 KB.
const MkfsCase kLargeFat16{"large FAT16", "-F 16 -s 16", fatfixture::VolumeSectors(40),
                           FAT_TYPE_16};
// Small enough for FAT16 clusters of 4 KB.
const MkfsCase kFat32{"FAT32", "-F 32 -s 4", fatfixture::VolumeSectors(20), FAT_TYPE_32};

const std::string kStartText = std::to_string(kStart);

// What the volume holds.
enum class Content {
  Empty,
  Tree,             // directories, a deep path, an empty file, a long name, a file of 300 KB
  TreeNearTheEnd,   // the same behind 20 MB that were filled and freed again
};

// The files whose bytes are compared.
const char* const kFiles[] = {"/BIG.BIN", "/DIR/three.bin", "/A long file name.data"};

// A machine of its own whose Windows lives elsewhere, so that the volume (C:) can be locked;
// its one disk holds the volume.
class Machine {
 public:
  Machine(const MkfsCase& c, Content content) : disk_(dir_, c) {
    DiskFaults("");
    const std::string filler = dir_ / "FILLER.BIN";
    if (content == Content::TreeNearTheEnd) {
      Sh("truncate -s 20M " + Q(filler));
      Sh(disk_.Mtools("mcopy") + " " + Q(filler) + " ::/");
    }
    if (content != Content::Empty) {
      constexpr uint32_t kUnitBytes = 4096;   // the file of three units
      fatimages::FillVolume(disk_.volume(), kUnitBytes, dir_.path());
      fatfixture::MakeHostFile(dir_ / "BIG.BIN", 300000 + 5, 3);
      Sh(disk_.Mtools("mcopy") + " " + Q(dir_ / "BIG.BIN") + " ::/");
    }
    if (content == Content::TreeNearTheEnd) Sh(disk_.Mtools("mdel") + " ::/FILLER.BIN");
    disk_.Place();
  }
  // machine.ini, with the fault lines of its disk (power_loss_after = ...).
  void DiskFaults(const std::string& lines) const {
    kvtest::WriteFileText(dir_ / "machine.ini",
                          "[machine]\nwindows_dir = W:\\WINDOWS\nsystem_dir = W:\\WINDOWS\\SYSTEM\n"
                          "[disk0]\npath = disk.img\n" + lines);
  }
  // kvctl on the machine: its exit status, with standard output and error in `out`.
  int Kvctl(const std::string& arguments, std::string* out) const {
    return kvtest::Run(Q(KVCTL_PATH) + " --machine " + Q(dir_.path()) + " " + arguments + " 2>&1",
                       out);
  }
  // The bytes of the files of kFiles.
  std::vector<std::vector<uint8_t>> Files() const {
    std::vector<std::vector<uint8_t>> bytes;
    for (const char* path : kFiles) bytes.push_back(disk_.Read(path, dir_));
    return bytes;
  }
  FatDisk& disk() { return disk_; }

 private:
  kvtest::TempDir dir_;
  FatDisk disk_;
};

// The highest cluster of a file's chain, as mshowfat lists it ("::/BIG.BIN <2055-2201>").
uint32_t LastClusterOf(const FatDisk& disk, const std::string& path) {
  std::string out;
  EXPECT_EQ(kvtest::Run(disk.Mtools("mshowfat") + " " + Q(path) + " 2>&1", &out), 0) << out;
  uint32_t last = 0;
  static const std::regex number(R"(\d+)");
  const std::string chain = out.substr(std::min(out.find('<'), out.size()));
  for (std::sregex_iterator it(chain.begin(), chain.end(), number), end; it != end; ++it)
    last = std::max(last, static_cast<uint32_t>(std::stoul(it->str())));
  return last;
}

// What minfo says of the volume: sectors per cluster and the FAT type of its boot sector.
struct Minfo {
  uint32_t clusterSectors = 0;
  std::string type;   // "FAT16" or "FAT32"
};
Minfo MinfoOf(const FatDisk& disk) {
  std::string out;
  EXPECT_EQ(kvtest::Run(disk.Mtools("minfo") + " :: 2>&1", &out), 0) << out;
  Minfo m;
  m.clusterSectors = fatimages::Match(out, R"(cluster size: (\d+) sectors)");
  std::smatch type;
  if (std::regex_search(out, type, std::regex(R"re(disk type="(FAT1[26]|FAT32))re")))
    m.type = type[1];
  return m;
}

// A field of kvctl's JSON, as text.
std::string Field(const std::string& json, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + name + "\":([0-9a-z]+)"))) return "";
  return m[1];
}

// ---- Arguments -------------------------------------------------------------------------------

TEST(KvctlResize, BadArgumentsAndRefusedValuesStopBeforeTheDiskIsTouched) {
  Machine machine(kFat16, Content::Empty);
  const std::string hash = kvtest::Sha256(machine.disk().image());
  struct Case {
    const char* name;
    std::string arguments;
    int exitCode;
    std::string message;
  };
  const Case cases[] = {
      {"no place", "resize", 2, "usage: resize DISK START"},
      {"nothing asked for", "resize 0 " + kStartText, 2, "nothing to change"},
      {"an option without its value", "resize 0 " + kStartText + " --size", 2,
       "--size needs a value"},
      {"a size that is no number", "resize 0 " + kStartText + " --size ten", 2,
       "'ten' is not a number"},
      {"an unknown type", "resize 0 " + kStartText + " --type fat12", 2, "fat16 or fat32"},
      {"an unknown option", "resize 0 " + kStartText + " --frobnicate", 2,
       "unknown option --frobnicate"},
      {"a third place argument", "resize 0 " + kStartText + " 5 --size 1", 2,
       "usage: resize DISK START"},
      {"convert without a type", "convert 0 " + kStartText, 2, "usage: convert DISK START"},
      {"convert to an unknown type", "convert 0 " + kStartText + " ntfs", 2, "fat16 or fat32"},
      {"no such disk", "resize 7 " + kStartText + " --size 1", 1, "\"error\":\"no such disk\""},
      {"no partition there", "resize 0 12345 --size 1", 1, "no partition starts there"},
      {"a cluster size no volume has", "resize 0 " + kStartText + " --cluster 3000", 1,
       "\"error\":\"cluster size 3000 not taken (2048)\""},
      {"a size far beyond the disk", "resize 0 " + kStartText + " --size 4000000000", 1,
       "\"error\":\"size 4000000000 not taken ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(machine.Kvctl(c.arguments, &out), c.exitCode) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  EXPECT_EQ(kvtest::Sha256(machine.disk().image()), hash);
}

// ---- A size-only shrink ------------------------------------------------------------------------

TEST(KvctlResize, ShrinksPastTheDataKeepingEveryFile) {
  Machine machine(kFat16, Content::TreeNearTheEnd);
  FatDisk& disk = machine.disk();
  const auto tree = disk.Mdir();
  const auto files = machine.Files();
  const uint32_t smaller = fatfixture::VolumeSectors(2);
  ASSERT_GT(LastClusterOf(disk, "::/BIG.BIN"), smaller / 4) << "the data lies past the end";

  std::string out;
  ASSERT_EQ(machine.Kvctl("resize 0 " + kStartText + " --size " + std::to_string(smaller), &out), 0)
      << out;
  EXPECT_EQ(Field(out, "size"), std::to_string(smaller)) << out;
  const auto fsck = fatimages::Fsck(disk.image(), uint64_t{kStart} * 512, uint64_t{smaller} * 512);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  EXPECT_LE(fsck.totalSectors, smaller) << fsck.text;
  EXPECT_EQ(formattools::SfdiskEntries(disk.image()).at(kStart),
            (formattools::SfdiskEntry{smaller, 0x04}));
  EXPECT_EQ(disk.Mdir(), tree);
  EXPECT_TRUE(machine.Files() == files) << "a file reads differently";
}

// ---- Cluster-size and type changes -------------------------------------------------------------

// Runs kvctl --verbose with the arguments; `*out` gets what it printed.  The change must go
// through and leave a volume of the wanted type that the outside tools accept.
void ExpectChanged(Machine& machine, const std::string& arguments, const std::string& wantType,
                   std::string* out) {
  FatDisk& disk = machine.disk();
  const auto tree = disk.Mdir();
  const auto files = machine.Files();
  const int status = machine.Kvctl("--verbose " + arguments, out);
  ASSERT_EQ(status, 0) << *out;
  const auto fsck = disk.Fsck();
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  const Minfo info = MinfoOf(disk);
  EXPECT_EQ(info.type, wantType);
  // resize and convert print the cluster size the limits chose.
  const std::string clusterBytes = Field(*out, "clusterSize");
  if (!clusterBytes.empty()) {
    EXPECT_EQ(info.clusterSectors * 512, std::stoul(clusterBytes)) << "as the limits chose";
  }
  EXPECT_EQ(disk.Mdir(), tree);
  EXPECT_TRUE(machine.Files() == files) << "a file reads differently";
}

struct ChangeCase {
  const char* name;
  MkfsCase mkfs;
  std::string arguments;   // after "DISK START"
  const char* type;        // what minfo must show afterwards
};

TEST(KvctlResize, ClusterAndTypeChangesGoThroughOrAreRefusedUntilSupported) {
  const ChangeCase cases[] = {
      {"2 KB clusters become 4 KB", kFat16, "resize 0 " + kStartText + " --cluster 4096",
       "FAT16"},
      {"FAT16 converted to FAT32", kLargeFat16, "convert 0 " + kStartText + " fat32", "FAT32"},
      {"FAT32 becomes FAT16 of 16 KB clusters", kFat32,
       "resize 0 " + kStartText + " --type fat16 --cluster 16384", "FAT16"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine(c.mkfs, Content::Tree);
    std::string out;
    ExpectChanged(machine, c.arguments, c.type, &out);
  }
}

// A conversion whose machine loses its power part-way (its disk keeps the first sectors the
// conversion writes and loses the rest): the next run of kvctl finds the volume as it was or
// converted, says which once, and fsck.fat and mtools find every file; the run after that says
// nothing.
TEST(KvctlResize, AConversionCutShortByAPowerLossIsUndoneOrFinishedAtTheNextRun) {
  uint32_t undone = 0, finished = 0;
  // The conversion writes some 3,000 sectors, the last thousand of them its new layout's.
  for (const uint32_t after : {300u, 1500u, 2500u, 3000u, 5000u}) {
    SCOPED_TRACE("power lost after " + std::to_string(after) + " sectors");
    Machine machine(kLargeFat16, Content::Tree);
    FatDisk& disk = machine.disk();
    auto tree = disk.Mdir();
    const auto files = machine.Files();
    machine.DiskFaults("power_loss_after = " + std::to_string(after) + "\n");
    std::string out;
    machine.Kvctl("convert 0 " + kStartText + " fat32", &out);   // it may never learn of it
    machine.DiskFaults("");
    ASSERT_EQ(machine.Kvctl("list", &out), 0) << out;
    const bool wasUndone = out.find("It was undone") != std::string::npos;
    const bool wasFinished = out.find(" was finished.") != std::string::npos;
    EXPECT_FALSE(wasUndone && wasFinished) << out;
    undone += wasUndone;
    finished += wasFinished;
    const auto fsck = disk.Fsck();
    EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
    const std::string type = MinfoOf(disk).type;
    EXPECT_TRUE(type == "FAT16" || type == "FAT32") << type;
    auto now = disk.Mdir();
    now.erase("::/BOOTSECT.F16");
    EXPECT_EQ(now, tree);
    EXPECT_TRUE(machine.Files() == files) << "a file reads differently";
    ASSERT_EQ(machine.Kvctl("list", &out), 0) << out;
    EXPECT_EQ(out.find("interrupted"), std::string::npos) << out;
  }
  EXPECT_GT(undone, 0u);
  EXPECT_GT(finished, 0u);
}

// ---- enConvert ----------------------------------------------------------------------------------

struct RouteCase {
  const char* name;
  MkfsCase mkfs;
  uint8_t targetClass;
  const char* type;   // the FAT type a conversion makes; null: no conversion, code 1
};

TEST(EnConvert, OnlyTheOtherFatTypeGoesToTheResizeAndOtherPairsAreRefused) {
  const RouteCase cases[] = {
      {"FAT16 to FAT32", kLargeFat16, FS_FAT32, "FAT32"},
      {"FAT32 to FAT16", kFat32, FS_FAT, "FAT16"},
      {"FAT16 to FAT16", kFat16, FS_FAT, nullptr},
      {"FAT32 to FAT32", kFat32, FS_FAT32, nullptr},
      {"FAT16 to NTFS", kFat16, FS_NTFS, nullptr},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine(c.mkfs, Content::Tree);
    const std::string arguments =
        "enConvert 0 " + kStartText + " " + std::to_string(c.targetClass);
    if (c.type != nullptr) {
      std::string out;
      ExpectChanged(machine, arguments, c.type, &out);
      // The resize logs its frame: the conversion went its way.
      EXPECT_NE(out.find("\nenResize ("), std::string::npos);
      continue;
    }
    const std::string hash = kvtest::Sha256(machine.disk().image());
    std::string out;
    EXPECT_EQ(machine.Kvctl("--verbose " + arguments, &out), 1) << out;
    EXPECT_EQ(Field(out, "result"), std::to_string(ERR_NOT_SUPPORTED_FOR_FS)) << out;
    EXPECT_EQ(out.find("\nenResize ("), std::string::npos) << "no resize for " << c.name;
    EXPECT_EQ(kvtest::Sha256(machine.disk().image()), hash);
  }
}

}  // namespace

}  // namespace kvctl_resize_test
