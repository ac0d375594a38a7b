// The demo machine, made from nothing in a temporary folder by the engine alone, as the
// outside tools and the platform see it: a table sfdisk verifies, two FAT volumes fsck.fat
// finds clean with the labels blkid shows, the demo files mdir lists with their text, and
// drive letters that give C: the host folder with the Windows directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/demo_machine.h"
#include "fat_images.h"
#include "format_tools.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/machine.h"

// This file's names stay its own when test files are compiled together.
namespace demo_machine_test {

namespace {

using formattools::kCylinder;
using formattools::kSpt;
namespace fs = std::filesystem;

// Where the demo's partitions lie: C: from the first track, the extended partition after it,
// its logical FAT32 one track in.
constexpr uint32_t kFat16Start = kSpt;
constexpr uint32_t kExtendedStart = DEMO_FAT16_CYLINDERS * kCylinder;
constexpr uint32_t kFat32Start = kExtendedStart + kSpt;

// The demo's file paths on a volume as mdir -/ -b prints them ("::/DOCS/README.TXT", folders
// with a trailing "/").
std::set<std::string> DemoPaths(uint32_t volume) {
  std::set<std::string> paths;
  for (uint32_t i = 0; i < DEMO_FILE_COUNT; ++i) {
    if (DEMO_FILES[i].volume != volume) continue;
    std::string path = "::" + std::string(DEMO_FILES[i].path);
    for (char& c : path)
      if (c == '\\') c = '/';
    if (DEMO_FILES[i].text == nullptr) path += "/";
    paths.insert(path);
  }
  return paths;
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class DemoMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "home/kelvane/machine";
    std::string error;
    {
      kvtest::DebugCapture quiet;
      ASSERT_TRUE(CreateDemoMachine(folder_, error)) << error << "\n" << quiet.text();
    }
    platform::Machine machine;
    ASSERT_TRUE(platform::LoadMachine(folder_, machine, error)) << error;
    ASSERT_EQ(machine.disks.size(), 1u);
    image_ = machine.disks[0].path;
  }

  kvtest::TempDir dir_;
  std::string folder_;
  std::string image_;
};

TEST_F(DemoMachine, TheTableHoldsFat16AndALogicalFat32AndSfdiskVerifiesIt) {
  std::string out;
  EXPECT_EQ(kvtest::Run("sfdisk --verify " + kvtest::Quote(image_) + " 2>&1", &out), 0) << out;
  const auto entries = formattools::SfdiskEntries(image_, &out);
  ASSERT_EQ(entries.size(), 3u) << out;
  EXPECT_EQ(entries.at(kFat16Start).type, 0x06u);
  EXPECT_EQ(entries.at(kExtendedStart).type, 0x05u);
  EXPECT_EQ(entries.at(kFat32Start).type, 0x0Bu);
  EXPECT_NE(out.find("type=6, bootable"), std::string::npos) << "C: is active\n" << out;

  // The image has the demo's size and costs only what was written.
  struct stat info {};
  ASSERT_EQ(stat(image_.c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), DEMO_DISK_BYTES);
  EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, 8u * 1024 * 1024);
}

TEST_F(DemoMachine, BothVolumesAreCleanFatOfTheirTypeWithTheirLabels) {
  struct Volume {
    uint32_t start;
    uint32_t fatBits;
    const char* label;
  };
  const auto entries = formattools::SfdiskEntries(image_);
  for (const Volume& v : {Volume{kFat16Start, 16, DEMO_FAT16_LABEL},
                          Volume{kFat32Start, 32, DEMO_FAT32_LABEL}}) {
    SCOPED_TRACE(v.label);
    const std::string part = dir_ / "part.img";
    formattools::ExtractPartition(image_, v.start, entries.at(v.start).size, part);
    const fatimages::FsckFigures fsck = fatimages::Fsck(part);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
    EXPECT_EQ(fsck.fatBits, v.fatBits) << fsck.text;
    auto blkid = formattools::Blkid(image_, v.start);
    EXPECT_EQ(blkid["TYPE"], "vfat");
    EXPECT_EQ(blkid["LABEL"], v.label);
  }
}

TEST_F(DemoMachine, MdirListsTheDemoFilesWithTheirText) {
  for (uint32_t volume : {0u, 1u}) {
    SCOPED_TRACE(volume);
    const uint32_t start = volume == 0 ? kFat16Start : kFat32Start;
    std::string out;
    ASSERT_EQ(kvtest::Run(formattools::Mtools("mdir", image_, start) + " -/ -b :: 2>&1", &out), 0)
        << out;
    EXPECT_EQ(Lines(out), DemoPaths(volume)) << out;
  }
  for (uint32_t i = 0; i < DEMO_FILE_COUNT; ++i) {
    const DEMO_FILE& f = DEMO_FILES[i];
    if (f.text == nullptr) continue;
    std::string path = "::" + std::string(f.path);
    for (char& c : path)
      if (c == '\\') c = '/';
    std::string text;
    ASSERT_EQ(kvtest::Run(formattools::Mtools("mtype", image_,
                                              f.volume == 0 ? kFat16Start : kFat32Start) +
                              " " + kvtest::Quote(path) + " 2>&1",
                          &text),
              0)
        << path << ": " << text;
    EXPECT_EQ(text, f.text) << path;
  }
}

TEST_F(DemoMachine, CIsTheFat16WithTheWindowsFoldersAndDIsTheFat32) {
  EXPECT_TRUE(fs::is_directory(folder_ + "/drive_c/WINDOWS/SYSTEM"));
  EXPECT_TRUE(fs::is_directory(folder_ + "/drive_c/PROGRA~1/KELVANE"));
  platform::Machine machine;
  std::string error;
  ASSERT_TRUE(platform::LoadMachine(folder_, machine, error)) << error;
  EXPECT_EQ(machine.windowsDir, "C:\\WINDOWS");
  EXPECT_EQ(machine.systemDir, "C:\\WINDOWS\\SYSTEM");

  auto backend = platform::OpenImageFile(image_, true, error);
  ASSERT_NE(backend, nullptr) << error;
  platform::Disk disk(std::move(backend), platform::DiskGeometry{});
  const platform::DriveMap map = platform::ComputeDriveMap(machine, {&disk});
  const platform::MappedDrive* c = map.Find('C');
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, platform::MappedDriveKind::Partition);
  EXPECT_EQ(c->firstSector, kFat16Start);
  EXPECT_EQ(c->hostFolder, folder_ + "/drive_c");
  const platform::MappedDrive* d = map.Find('D');
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->firstSector, kFat32Start);
  EXPECT_TRUE(d->logical);
  // What Windows shows of D: is its host folder, with the demo's files of the FAT32 volume;
  // C:'s holds the installed application beside the Windows folders.
  EXPECT_EQ(d->hostFolder, folder_ + "/drive_d");
  for (uint32_t i = 0; i < DEMO_FILE_COUNT; ++i) {
    const DEMO_FILE& f = DEMO_FILES[i];
    std::string path = folder_ + (f.volume == 0 ? "/drive_c" : "/drive_d") + f.path;
    for (char& ch : path)
      if (ch == '\\') ch = '/';
    if (f.text != nullptr) EXPECT_EQ(kvtest::ReadFileText(path), f.text) << path;
  }
  EXPECT_TRUE(fs::is_regular_file(folder_ + "/drive_c/PROGRA~1/LEDGER/LEDGER.EXE"));
  EXPECT_TRUE(fs::is_regular_file(folder_ + "/drive_c/WINDOWS/Start Menu/Programs/Ledger.lnk"));
}

TEST_F(DemoMachine, IsMadeOnceAndNeverOverAnExistingMachine) {
  const std::string ini = kvtest::ReadFileText(folder_ + "/machine.ini");
  struct stat before {};
  ASSERT_EQ(stat(image_.c_str(), &before), 0);
  std::string error;
  EXPECT_FALSE(CreateDemoMachine(folder_, error));
  EXPECT_NE(error.find("already has a machine.ini"), std::string::npos) << error;
  EXPECT_EQ(kvtest::ReadFileText(folder_ + "/machine.ini"), ini);
  struct stat after {};
  ASSERT_EQ(stat(image_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Nothing is left beside the machine folder: the work folder went into it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path(folder_).parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace

}  // namespace demo_machine_test
