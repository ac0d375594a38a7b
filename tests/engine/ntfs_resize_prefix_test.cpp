// An NTFS shrink and grow cut short by a power loss: the disk's write log of each is played
// onto a copy of the image as it was, and an even sample of at least 150 of the states it
// passes through (prefixes of the log, cut anywhere, mid-request too) is read with the outside
// tools.  Every file reads back whole through ntfs-3g's library (ntfscat) at every point; the
// writes before the entry takes the marker type change nothing; whenever the entry shows the
// real type, ntfsresize and ntfsfix take the volume at the size the entry gives.  Also: the
// shrink writes only the sectors of the volume bitmap that changed as it moves file after file.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/ntfs/ntfs_services.h"
#include "engine/kvpart.h"
#include "ntfs_fixture.h"
#include "platform/disk_driver.h"
#include "prefix_replay.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_resize_prefix_test {

namespace {

using namespace ntfstest;

// Room for the grow to twice the volume's 8 cylinders.
constexpr uint32_t kDiskSectors = 17 * kCylinder;
constexpr uint32_t kVolumeMib = 64;
constexpr uint32_t kClusterBytes = 1024;
constexpr size_t kSample = 150;
const std::vector<std::string> kFiles = {"a.bin=300000:2", "b.txt=5000:3", "c.bin=1200000:4"};

// A resize's write log and where each of its write requests ends in it.
struct Logged {
  std::vector<platform::WrittenSector> sectors;
  std::vector<size_t> ends;
};

// The volume with its files written high, made once; the hashes of the files.
class NtfsResizePrefix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kvtest::TempDir;
    disk_ = new NtfsDisk(*dir_, "p", kVolumeMib, kClusterBytes,
                         NtfsDisk::PlacedHigh{{"44M", "7M"}, kFiles}, kDiskSectors);
    hashes_ = new std::vector<std::string>;
    for (const std::string& file : kFiles) {
      const size_t eq = file.find('='), colon = file.find(':');
      hashes_->push_back(resize::Hash(ntfstest::Python() + Q(kScript) + " payload " +
                                      file.substr(eq + 1, colon - eq - 1) + " " + file.substr(colon + 1)));
    }
    EXPECT_TRUE(kvtest::CopySparse(disk_->image(), Pristine())) << disk_->image();
  }
  static void TearDownTestSuite() {
    delete hashes_;
    delete disk_;
    delete dir_;
  }
  static std::string Pristine() { return *dir_ / "pristine.img"; }
  // The partition of the pristine image in a file of its own.
  static std::string PristinePart(const std::string& name) {
    EXPECT_TRUE(kvtest::CopySparse(Pristine(), disk_->image())) << Pristine();
    return disk_->Part(kStart, *dir_ / name);
  }

  // The resize from the pristine image to `newSectors`, logged; the image is left resized.
  static Logged LoggedResize(uint32_t newSectors) {
    EXPECT_TRUE(kvtest::CopySparse(Pristine(), disk_->image())) << Pristine();
    Logged logged;
    auto engine = kvtest::ImageEngineSession(disk_->image());
    platform::Disk* disk = engine->driverDisk(0);
    KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return logged;
    disk->ClearLogs();
    EXPECT_EQ(ntfsResize(p, newSectors, 0), KV_OK);
    logged.sectors = disk->WriteLog();
    logged.ends = prefixtest::RequestEnds(*disk);
    EXPECT_EQ(logged.ends.empty() ? 0 : logged.ends.back(), logged.sectors.size());
    return logged;
  }

  // Every sampled state of the resize to `cylinders` cylinders, judged by the outside tools.
  void PowerLossAnywhere(uint32_t cylinders) {
    const uint32_t newSectors = cylinders * kCylinder - kStart;
    const std::string pristineHash = kvtest::Sha256(PristinePart("pristine.vol"));
    const Logged logged = LoggedResize(newSectors);
    ASSERT_FALSE(logged.ends.empty());
    EXPECT_EQ(resize::FirstTableEntry(disk_->image()).type, 0x07);
    EXPECT_EQ(resize::FirstTableEntry(disk_->image()).count, newSectors);

    const std::vector<size_t> prefixes = prefixtest::EvenPrefixes(logged.ends, logged.sectors.size(), kSample);
    // A log shorter than the sample is judged whole.
    EXPECT_GE(prefixes.size(), std::min(kSample, logged.sectors.size() + 1));
    prefixtest::Replay replay(Pristine(), kStart, std::max(newSectors, disk_->sectors()), logged.sectors,
                              *dir_ / "work.vol");
    const std::vector<size_t> judged = replay.Distinct(prefixes);
    const prefixtest::Judged found = prefixtest::JudgeStates(
        replay, judged, logged.sectors.size(), 0x07, *dir_ / "part.vol",
        [&](const std::string& part) {
          for (size_t i = 0; i < kFiles.size(); ++i)
            ASSERT_EQ(resize::Hash("ntfscat -f " + Q(part) + " " +
                                   kFiles[i].substr(0, kFiles[i].find('='))),
                      (*hashes_)[i])
                << kFiles[i];
        },
        [&](const std::string& part, bool markerSeen) {
          // Nothing changes before the marker.
          if (!markerSeen) {
            EXPECT_EQ(kvtest::Sha256(replay.CopyOut(*dir_ / "before.vol", disk_->sectors())),
                      pristineHash);
          }
          Sh("ntfsresize --info -f " + Q(part));
          Sh("ntfsfix -n " + Q(part));
        });
    EXPECT_TRUE(found.markerSeen);
    EXPECT_GE(found.typedChecks, 2u);
    RecordProperty("prefixes", static_cast<int>(prefixes.size()));
    RecordProperty("states judged", static_cast<int>(judged.size()));
  }

  static kvtest::TempDir* dir_;
  static NtfsDisk* disk_;
  static std::vector<std::string>* hashes_;
};

kvtest::TempDir* NtfsResizePrefix::dir_ = nullptr;
NtfsDisk* NtfsResizePrefix::disk_ = nullptr;
std::vector<std::string>* NtfsResizePrefix::hashes_ = nullptr;

// The volume is 8 cylinders: 60 % is 5 of them, and its files lie above the cut.
TEST_F(NtfsResizePrefix, EveryFileSurvivesAPowerLossAnywhereInAShrink) {
  const std::string owners =
      Sh("ntfscluster -f -c " + std::to_string((5 * kCylinder - kStart) / 2) + "-" +
         std::to_string(disk_->sectors() / 2 - 1) + " " + Q(PristinePart("owners.vol")));
  for (const std::string& file : kFiles)
    EXPECT_NE(owners.find("/" + file.substr(0, file.find('='))), std::string::npos) << owners;
  PowerLossAnywhere(5);
}

TEST_F(NtfsResizePrefix, EveryFileSurvivesAPowerLossAnywhereInAGrow) { PowerLossAnywhere(16); }

// File after file, the shrink marks the clusters it takes and frees in the sectors of $Bitmap
// that hold their bits: the bitmap is written whole only where nothing is known (the first
// write) and when it takes its new size (the last), never once per file.
TEST_F(NtfsResizePrefix, AShrinkRewritesOnlyTheBitmapSectorsThatChanged) {
  const std::string before = PristinePart("bitmap.vol");
  const auto [lcn, clusters] = resize::BitmapRun(before);
  const uint64_t spc = kClusterBytes / 512;
  const uint64_t first = kStart + lcn * spc, end = first + clusters * spc;
  const Logged logged = LoggedResize(5 * kCylinder - kStart);
  std::vector<uint8_t> now = kvtest::ReadFileRange(Pristine(), first * 512, (end - first) * 512);
  size_t written = 0, unchanged = 0;
  for (const platform::WrittenSector& w : logged.sectors) {
    if (w.lba < first || w.lba >= end) continue;
    uint8_t* at = now.data() + (w.lba - first) * 512;
    ++written;
    if (std::equal(w.data.begin(), w.data.end(), at)) ++unchanged;
    std::copy(w.data.begin(), w.data.end(), at);
  }
  const size_t sectors = (end - first);
  EXPECT_GT(written, 0u);
  EXPECT_LE(unchanged, 2 * sectors) << written << " bitmap sectors written";
  RecordProperty("bitmap sectors written", static_cast<int>(written));
  RecordProperty("of them unchanged", static_cast<int>(unchanged));
}

}  // namespace

}  // namespace ntfs_resize_prefix_test
