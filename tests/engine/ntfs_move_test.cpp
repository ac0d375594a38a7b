// NTFS volumes moved and copied through the core (which carries the used clusters the volume
// maps), and a relocation of clusters out of a region replayed at every write-log prefix;
// checked with ntfscmp, ntfsfix, ntfsresize, istat and icat.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvmove.h"
#include "ntfs_fixture.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "platform/winerror.h"
#include "prefix_replay.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_move_test {

namespace {

using namespace ntfstest;

constexpr uint32_t kDiskSectors = 8 * kCylinder;
constexpr uint32_t kNewStart = 3 * kCylinder + kStart;   // a move keeps the head alignment
const char* const kFiles = "--file big.bin=90000:3 --file small.txt=700:2 --file mid=20000:5";

class ImageSession {
 public:
  explicit ImageSession(const std::string& image) {
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
    session_ = std::make_unique<kvtest::EngineSession>(kvtest::ImageDisks({image}));
    EXPECT_EQ(session_->startResult(), KV_OK);
  }
  ~ImageSession() {
    session_.reset();
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
  }
  static KVPARTITION* At(uint32_t start, bool free = false) {
    for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == start && (p->fsClass == FS_FREE) == free && p->fsClass != FS_EPBR)
        return p;
    return nullptr;
  }
  platform::Disk& Disk() { return *session_->driverDisk(0); }

 private:
  std::unique_ptr<kvtest::EngineSession> session_;
};

std::vector<uint8_t> Sector(const std::string& image, uint64_t sector) {
  return kvtest::ReadFileRange(image, sector * 512, 512);
}

TEST(NtfsMove, MovedAndCopiedVolumesCompareEqualWithTheirBootSectorsUpdated) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "m", 16, 512, kFiles, kDiskSectors);
  const std::string original = disk.Part(kStart, dir / "original.vol");
  {
    ImageSession session(disk.image());
    ASSERT_NE(ImageSession::At(kStart), nullptr);
    ASSERT_EQ(enMove(ImageSession::At(kStart), kNewStart, 0), KV_OK);
  }
  const std::string moved = disk.Part(kNewStart, dir / "moved.vol");
  Sh("ntfscmp " + Q(original) + " " + Q(moved));
  Sh("ntfsfix -n " + Q(moved));
  Sh("ntfsresize --info -f " + Q(moved));
  // The hidden sectors name the new start in the boot sector and in its copy at the end.
  const uint64_t last = kNewStart + disk.sectors() - 1;
  EXPECT_EQ(NtfsGet32(Sector(disk.image(), kNewStart).data() + NTFS_BOOT_HIDDEN_SECTORS), kNewStart);
  EXPECT_EQ(NtfsGet32(Sector(disk.image(), last).data() + NTFS_BOOT_HIDDEN_SECTORS), kNewStart);

  // A copy back into the free space at the start gets a serial of its own, in both copies.
  {
    ImageSession session(disk.image());
    ASSERT_NE(ImageSession::At(kStart, true), nullptr);
    ASSERT_EQ(enCopyPartition(ImageSession::At(kNewStart), ImageSession::At(kStart, true), 0, 0, 0),
              KV_OK);
  }
  KVPARTITION* copy = nullptr;
  const std::string copied = disk.Part(kStart, dir / "copy.vol");
  Sh("ntfscmp " + Q(original) + " " + Q(copied));
  const uint64_t copySerial = NtfsGet64(Sector(disk.image(), kStart).data() + NTFS_BOOT_SERIAL);
  EXPECT_NE(copySerial, NtfsGet64(Sector(disk.image(), kNewStart).data() + NTFS_BOOT_SERIAL));
  EXPECT_EQ(copySerial,
            NtfsGet64(Sector(disk.image(), kStart + disk.sectors() - 1).data() + NTFS_BOOT_SERIAL));
  (void)copy;
}

TEST(NtfsMove, BadTargetSectorsUnderUsedAndFreeClusters) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "b", 16, 512, kFiles, kDiskSectors);
  const std::string pristine = dir / "pristine.img";
  EXPECT_TRUE(kvtest::CopySparse(disk.image(), pristine)) << disk.image();
  const std::string original = disk.Part(kStart, dir / "original.vol");
  uint32_t mftSector = 0, freeSector = 0;
  {
    NtfsSession probe(disk.image());
    ASSERT_EQ(probe.Load(), KV_OK);
    NTFS_VOLUME& v = probe.volume();
    mftSector = static_cast<uint32_t>(NtfsGet64(v.boot_ + NTFS_BOOT_MFT_LCN)) * v.sectorsPerCluster_;
    freeSector = v.volumeBitmap_->FindNextClear(static_cast<uint32_t>(v.totalClusters_ * 3 / 4)) *
                 v.sectorsPerCluster_;
  }
  struct Case {
    const char* name;
    uint32_t bad;   // relative to the new start
    KVRET result;
  };
  const Case cases[] = {{"under $MFT", mftSector, ERR_BAD_SECTOR_IN_AREA}, {"in free space", freeSector, KV_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(kvtest::CopySparse(pristine, disk.image())) << pristine;
    {
      ImageSession session(disk.image());
      session.Disk().Faults().badRead[kNewStart + c.bad] = platform::kErrorCrc;
      EXPECT_EQ(enMove(ImageSession::At(kStart), kNewStart, MOVE_OPT_TEST_BAD_SECTORS), c.result);
    }
    if (c.result != KV_OK) {
      // Nothing of the volume changed.
      EXPECT_EQ(kvtest::Sha256(disk.Part(kStart, dir / "after.vol")), kvtest::Sha256(original));
      continue;
    }
    const std::string moved = disk.Part(kNewStart, dir / "moved.vol");
    const std::string runs = IstatRuns(moved, FRS_BADCLUS);
    EXPECT_NE(runs.find("Starting address: " + std::to_string(c.bad) + ", length: 1"),
              std::string::npos)
        << runs;
    Sh("ntfsresize --info -f --bad-sectors " + Q(moved));
    Sh("ntfsfix -n " + Q(moved));
  }
}

// The sha256 of each file as icat reads it.
std::map<uint32_t, std::string> FileHashes(const std::string& part, const std::vector<uint32_t>& records) {
  std::map<uint32_t, std::string> out;
  for (uint32_t n : records)
    out[n] = kvtest::OutputSha256("icat " + Q(part) + " " + std::to_string(n)) + "  -\n";
  return out;
}

// Clusters of a file moved out of a region: whatever prefix of the writes reached the disk,
// every file reads the same and $Bitmap holds at most clusters no file uses.
TEST(NtfsMove, RelocationOutOfARegionIsSafeAtEveryWritePrefix) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "r", 16, 512, kFiles);
  const std::string pristine = dir / "pristine.img";
  EXPECT_TRUE(kvtest::CopySparse(disk.image(), pristine)) << disk.image();
  const std::vector<uint32_t> files = {64, 65, 66};
  const std::map<uint32_t, std::string> before = FileHashes(disk.Part(), files);
  std::vector<platform::WrittenSector> log;
  {
    ImageSession session(disk.image());
    KVPARTITION* record = ImageSession::At(kStart);
    ASSERT_NE(record, nullptr);
    NTFS_VOLUME v(record);
    ASSERT_EQ(v.Lock(), KV_OK);
    ASSERT_EQ(v.Open(), KV_OK);
    NTFS_FRS* frs = nullptr;
    NTFS_ATTRIBUTE* data = nullptr;
    ASSERT_EQ(v.GetFrsAttribute(66, ATTR_DATA, 0, nullptr, &frs, &data), KV_OK);
    NTFS_RUN* run = data->Runs();
    ASSERT_NE(run, nullptr);
    // The region covers the file's clusters: they have to leave it.
    v.AddRegion(run->lcn, run->length);
    session.Disk().KeepWriteData(true);
    session.Disk().ClearLogs();
    ASSERT_EQ(data->RelocateRun(run, 0), KV_OK);
    EXPECT_EQ(v.FindRegion(data->Runs()->lcn, data->Runs()->lcn + data->Runs()->length), nullptr);
    // The new clusters are marked first, the record then names them, and only then are the
    // old ones given up.
    ASSERT_EQ(v.WriteVolumeBitmap(), KV_OK);
    ASSERT_EQ(frs->Write(), KV_OK);
    EXPECT_FALSE(v.RegionsHoldUsedClusters());
    ASSERT_EQ(v.WriteVolumeBitmap(), KV_OK);
    ASSERT_EQ(v.ReleaseFrsAttribute(&frs, &data), KV_OK);
    ASSERT_EQ(v.Close(), KV_OK);
    log = session.Disk().WriteLog();
  }
  ASSERT_FALSE(log.empty());
  const std::string after = disk.Part();
  EXPECT_EQ(FileHashes(after, files), before);
  // Every prefix, played in turn onto a copy of the partition; of prefixes that leave the same
  // bytes, one is judged for all.
  prefixtest::Replay replay(pristine, kStart, disk.sectors(), log, dir / "work.vol");
  const std::vector<size_t> prefixes = prefixtest::EveryPrefix(log.size());
  const std::vector<size_t> judged = replay.Distinct(prefixes, false);
  RecordProperty("prefixes", static_cast<int>(prefixes.size()));
  RecordProperty("states judged", static_cast<int>(judged.size()));
  for (size_t prefix : judged) {
    SCOPED_TRACE("prefix " + std::to_string(prefix));
    replay.PlayTo(prefix);
    const std::string& part = replay.work();
    EXPECT_EQ(FileHashes(part, files), before);
    std::string report;
    kvtest::Run("ntfsresize --info -f " + Q(part) + " 2>&1", &report);
    for (const char* bad : {"missing", "multi", "outside", "beyond"})
      EXPECT_EQ(report.find(bad), std::string::npos) << report;
  }
}

}  // namespace

}  // namespace ntfs_move_test
