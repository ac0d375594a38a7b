// NTFS volumes made by mkntfs and filled with ntfscp (their files lie above the cut), shrunk and
// grown in place inside an MBR disk image; checked with ntfsresize, ntfsfix, ntfsinfo, ntfscat,
// istat, sfdisk and the engine's own check.  Refusals leave the image as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/fs_services.h"
#include "engine/kvpart.h"
#include "engine/ntfs/ntfs_check.h"
#include "ntfs_fixture.h"
#include "platform/disk_driver.h"
#include "platform/winerror.h"

namespace {

using namespace ntfstest;

constexpr uint32_t kDiskSectors = 8 * kCylinder;
const std::string kCorrupt = std::string(KV_SOURCE_DIR) + "/tests/tools/ntfs_corrupt.py";
struct File {
  const char* name;
  uint32_t size;
  uint32_t seed;
};
const File kFiles[] = {{"a.bin", 300000, 2}, {"b.txt", 5000, 3}, {"c.bin", 1200000, 4}};

std::string FileOptions() {
  std::string out;
  for (const File& f : kFiles)
    out += std::string(" --file ") + f.name + "=" + std::to_string(f.size) + ":" + std::to_string(f.seed);
  return out;
}

// The files of a 64 MiB volume with 1 KB clusters, written in its last 2 MiB.
NtfsDisk::PlacedHigh High() {
  NtfsDisk::PlacedHigh layout{{"44M", "7M"}, {}};
  for (const File& f : kFiles)
    layout.files.push_back(std::string(f.name) + "=" + std::to_string(f.size) + ":" + std::to_string(f.seed));
  return layout;
}

// The first `sectors` sectors of the partition in a file of their own.
std::string Extract(const NtfsDisk& disk, uint32_t sectors, const std::string& to) {
  std::remove(to.c_str());
  Sh("dd if=" + Q(disk.image()) + " of=" + Q(to) + " bs=512 skip=" + std::to_string(kStart) +
     " count=" + std::to_string(sectors) + " conv=sparse status=none");
  return to;
}

std::string Hash(const std::string& command) {
  std::string out;
  kvtest::Run(command + " | sha256sum", &out);
  return out;
}

void ExpectFilesKept(const std::string& part) {
  for (const File& f : kFiles) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Hash("ntfscat -f " + Q(part) + " " + f.name),
              Hash("python3 " + Q(kScript) + " payload " + std::to_string(f.size) + " " +
                   std::to_string(f.seed)));
  }
}

// The size and type sfdisk reads from the table.
void ExpectEntry(const NtfsDisk& disk, uint32_t sectors, const char* type) {
  const std::string json = Sh("sfdisk -J " + Q(disk.image()));
  EXPECT_NE(json.find("\"size\": " + std::to_string(sectors)), std::string::npos) << json;
  EXPECT_NE(json.find(std::string("\"type\": \"") + type + "\""), std::string::npos) << json;
}

// The partition's size scaled by `percent`, rounded down to whole cylinders.
uint32_t Cylinders(const NtfsDisk& disk, uint32_t percent) {
  const uint32_t cylinders = (disk.sectors() + kStart) / kCylinder * percent / 100;
  return cylinders * kCylinder - kStart;
}

KVRET Resize(const NtfsDisk& disk, uint32_t sectors, uint32_t options = 0,
             uint64_t badSector = 0) {
  auto engine = kvtest::ImageEngineSession(disk.image());
  KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return ERR_BAD_ARGUMENT;
  if (badSector != 0) engine->driverDisk(0)->Faults().badRead[badSector] = platform::kErrorCrc;
  return ntfsResize(p, sectors, options);
}

KVRET CheckOurs(const NtfsDisk& disk) {
  auto engine = kvtest::ImageEngineSession(disk.image());
  KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
  return p == nullptr ? ERR_BAD_ARGUMENT : ntfsCheckFs(p, nullptr, 1);
}

// $Bitmap's first run as istat reads it: its first cluster and its length.
std::pair<uint64_t, uint64_t> BitmapRun(const std::string& part) {
  const std::string out = IstatRuns(part, FRS_BITMAP);
  const size_t data = out.find("Type: $DATA");
  const std::string runs = data == std::string::npos ? "" : IstatAttributeRuns(out, data);
  const size_t colon = runs.find(':');
  if (colon == std::string::npos) return {0, 0};
  return {std::stoull(runs.substr(0, colon)), std::stoull(runs.substr(colon + 1))};
}

uint64_t ClusterCount(const std::string& part) {
  return std::stoull(Field(Sh("ntfsinfo -m -f " + Q(part)), "Volume Size in Clusters"));
}

// The bitmap's plan shows in its first run: cut in place (2), moved (3) or kept (0).
TEST(NtfsResize, ShrinksKeepEveryFileWithTheDataAboveTheCutMoved) {
  enum Layout { FILES_MIDDLE, FILES_HIGH, BITMAP_HIGH };
  struct Case {
    const char* name;
    int mib;
    int cluster;
    Layout layout;
    int plan;
  };
  // Whole cylinders: 60 % of the 32 MiB volume is 3 of its 4.
  const Case cases[] = {{"512-byte clusters", 16, 512, FILES_MIDDLE, 2},
                        {"1 KB clusters", 16, 1024, FILES_MIDDLE, 2},
                        {"2 KB clusters, 32 MiB", 32, 2048, FILES_MIDDLE, 0},
                        {"bitmap above the cut", 16, 512, BITMAP_HIGH, 3},
                        {"files written high, 64 MiB", 64, 1024, FILES_HIGH, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    std::unique_ptr<NtfsDisk> made;
    if (c.layout == FILES_HIGH) {
      made = std::make_unique<NtfsDisk>(dir, "s", c.mib, c.cluster, High(), kDiskSectors);
    } else {
      made = std::make_unique<NtfsDisk>(dir, "s", c.mib, c.cluster, FileOptions(), kDiskSectors);
    }
    const NtfsDisk& disk = *made;
    const uint32_t sectors = Cylinders(disk, 60);
    const uint32_t spc = c.cluster / 512;
    if (c.layout == BITMAP_HIGH) {
      disk.MoveBitmapTo(disk.sectors() / spc - 64);
      ExpectToolsAccept(disk);
    }
    const std::string before = disk.Part(kStart, dir / "before.vol");
    // Some data lies above the cut.
    const std::string owners = Sh("ntfscluster -f -c " + std::to_string(sectors / spc) + "-" +
                                  std::to_string(disk.sectors() / spc - 1) + " " + Q(before));
    EXPECT_EQ(owners.find("no inode found"), std::string::npos) << owners;
    const auto bitmapBefore = BitmapRun(before);
    ASSERT_EQ(Resize(disk, sectors), KV_OK);
    const std::string part = Extract(disk, sectors, dir / "after.vol");
    const auto bitmapAfter = BitmapRun(part);
    switch (c.plan) {
      case 0: EXPECT_EQ(bitmapAfter, bitmapBefore); break;
      case 2:
        EXPECT_EQ(bitmapAfter.first, bitmapBefore.first);
        EXPECT_LT(bitmapAfter.second, bitmapBefore.second);
        break;
      default:
        EXPECT_NE(bitmapAfter.first, bitmapBefore.first);
        EXPECT_LT(bitmapAfter.first, sectors / spc);
    }
    Sh("ntfsresize --info -f " + Q(part));
    Sh("ntfsfix -n " + Q(part));
    EXPECT_EQ(ClusterCount(part), (sectors - 1) / spc);
    ExpectFilesKept(part);
    ExpectEntry(disk, sectors, "7");
    EXPECT_EQ(CheckOurs(disk), KV_OK);
  }
}

TEST(NtfsResize, GrowsWithAndWithoutBadSectorsInTheAddedArea) {
  struct Case {
    const char* name;
    uint32_t options;
    uint32_t badOffset;   // from the old end, 0 for none
    bool freeAfterBitmap;
  };
  // As mkntfs leaves it, $Secure follows the bitmap: twice its clusters do not fit there, so
  // it moves (plan 3).  Moved first to free space, it grows in place (plan 1).
  const Case cases[] = {{"plain", 0, 0, false},
                        {"tested, one bad sector", 1, 1000, false},
                        {"in place", 0, 0, true},
                        {"in place, tested, one bad sector", 1, 3001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    NtfsDisk disk(dir, "g", 16, 512, FileOptions(), kDiskSectors);
    if (c.freeAfterBitmap) disk.MoveBitmapTo(disk.sectors() / 4);
    const uint32_t sectors = Cylinders(disk, 200);
    const uint64_t bad = c.badOffset == 0 ? 0 : kStart + disk.sectors() + c.badOffset;
    const auto bitmapBefore = BitmapRun(disk.Part(kStart, dir / "before.vol"));
    ASSERT_EQ(Resize(disk, sectors, c.options, bad), KV_OK);
    const std::string part = Extract(disk, sectors, dir / "after.vol");
    const auto bitmapAfter = BitmapRun(part);
    if (c.freeAfterBitmap) {
      EXPECT_EQ(bitmapAfter.first, bitmapBefore.first);
      EXPECT_GT(bitmapAfter.second, bitmapBefore.second);
    } else {
      EXPECT_NE(bitmapAfter.first, bitmapBefore.first);
    }
    Sh("ntfsresize --info -f --bad-sectors " + Q(part));
    Sh("ntfsfix -n " + Q(part));
    EXPECT_EQ(ClusterCount(part), sectors - 1);
    ExpectFilesKept(part);
    ExpectEntry(disk, sectors, "7");
    if (c.badOffset != 0) {
      const std::string runs = IstatRuns(part, FRS_BADCLUS);
      EXPECT_NE(runs.find("Starting address: " + std::to_string(disk.sectors() + c.badOffset) +
                          ", length: 1"),
                std::string::npos)
          << runs;
    }
    EXPECT_EQ(CheckOurs(disk), KV_OK);
  }
}

// A used cluster that no file owns lies above the cut: the relocation pass moves every file,
// then finds it still there (728).  The volume keeps its old size: "$Bad" over every old
// cluster, the table entry as it was with the real type, every file whole where it now lies,
// and ntfsresize finds the same one fault as before.
TEST(NtfsResize, AShrinkThatFailsAfterTheRelocationKeepsTheOldSize) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "f", 64, 1024, High(), kDiskSectors);
  const std::string damaged = disk.Part();
  Sh("python3 " + Q(kCorrupt) + " lost " + Q(damaged) + " 8");
  Sh("dd if=" + Q(damaged) + " of=" + Q(disk.image()) + " bs=512 seek=" + std::to_string(kStart) +
     " conv=notrunc status=none");
  auto accounting = [](const std::string& part) {
    std::string out;
    kvtest::Run("ntfsresize --info -f " + Q(part) + " 2>&1 | grep -i 'accounting'", &out);
    return out;
  };
  const std::string before = accounting(damaged);
  ASSERT_NE(before.find("Totally 8 cluster accounting mismatches"), std::string::npos) << before;
  const uint64_t clusters = ClusterCount(damaged);
  const uint32_t sectors = Cylinders(disk, 60);

  EXPECT_EQ(Resize(disk, sectors), ERR_NTFS_LEFT_IN_REGION);
  ExpectEntry(disk, disk.sectors(), "7");
  const std::string part = disk.Part();
  Sh("ntfsfix -n " + Q(part));
  EXPECT_EQ(accounting(part), before);
  EXPECT_EQ(ClusterCount(part), clusters);
  ExpectFilesKept(part);
  // The files did move: nothing above the cut belongs to one.
  EXPECT_NE(Sh("ntfscluster -f -c " + std::to_string(sectors / 2) + "-" + std::to_string(clusters - 1) +
               " " + Q(part))
                .find("no inode found"),
            std::string::npos);
  const std::string bad = IstatRuns(part, FRS_BADCLUS);
  EXPECT_NE(bad.find("Name: $Bad   Non-Resident   size: " + std::to_string(clusters * 1024)),
            std::string::npos)
      << bad;
}

// Refusals write nothing: the image keeps its hash.
TEST(NtfsResize, RefusalsLeaveTheImageUnchanged) {
  enum Setup { NONE, CLEAR_FLAG, SET_FLAG, DIRTY, LOG_DIRTY, TABLE_WRITE_FAULT };
  struct Case {
    const char* name;
    const char* extra;
    Setup setup;
    uint32_t percent;
    KVRET result;
  };
  const Case cases[] = {
      {"too little free space left", " --file d.bin=3500000:5", NONE, 50, 506},
      {"resize not available", "", CLEAR_FLAG, 50, 1650},
      {"same cluster count", "", NONE, 100, KV_OK},
      {"version 3.1", " --raw", SET_FLAG, 50, ERR_NTFS_WRONG_VERSION},
      {"dirty", "", DIRTY, 50, ERR_NTFS_DIRTY},
      {"the log says improperly dismounted", "", LOG_DIRTY, 50, ERR_NTFS_DIRTY},
      // Percent 0: the size that leaves 2047 free clusters after the cut.
      {"2047 free clusters after the cut", "", NONE, 0, 506},
      // The table sector takes no write: the marker type already fails.
      {"grow, the table sector cannot be written", "", TABLE_WRITE_FAULT, 200, ~KVRET{0}},
      // Beyond the end of the disk: the table refuses the new size before the volume changes.
      {"grow the table refuses", "", NONE, 500, ~KVRET{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    NtfsDisk disk(dir, "r", 16, 512, FileOptions() + c.extra, kDiskSectors);
    if (c.setup == DIRTY) {
      NtfsSession session(disk.image());
      ASSERT_EQ(session.Load(), KV_OK);
      NTFS_FRS* record = nullptr;
      NTFS_ATTRIBUTE* info = nullptr;
      ASSERT_EQ(session.volume().GetFrsAttribute(FRS_VOLUME, ATTR_VOLUME_INFORMATION, 0, nullptr,
                                                 &record, &info),
                KV_OK);
      uint32_t length = 0;
      uint8_t* value = info->GetResidentValue(&length);
      ASSERT_NE(value, nullptr);
      value[VOLINFO_FLAGS] |= 1;
      info->MarkModified();
      ASSERT_EQ(record->Write(), KV_OK);
      session.volume().ReleaseFrsAttribute(&record, &info);
      ASSERT_EQ(session.volume().Close(), KV_OK);
    }
    if (c.setup == LOG_DIRTY) {
      const std::string part = disk.Part();
      Sh("python3 " + Q(kCorrupt) + " restart " + Q(part) + " 3 0");
      Sh("dd if=" + Q(part) + " of=" + Q(disk.image()) + " bs=512 seek=" + std::to_string(kStart) +
         " conv=notrunc status=none");
    }
    const std::string before = kvtest::Sha256(disk.image());
    uint32_t sectors = c.percent == 100 ? disk.sectors() : Cylinders(disk, c.percent);
    if (c.percent == 0) {
      // 512-byte clusters and a last-sector boot copy: C1 = sectors - 1.
      const std::string info = Sh("ntfsinfo -m -f " + Q(disk.Part()));
      const uint32_t total = static_cast<uint32_t>(std::stoul(Field(info, "Volume Size in Clusters")));
      const uint32_t free = static_cast<uint32_t>(std::stoul(Field(info, "Free Clusters")));
      sectors = total - free + 2047 + 1;
    }
    KVRET ret;
    {
      auto engine = kvtest::ImageEngineSession(disk.image());
      KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
      ASSERT_NE(p, nullptr);
      if (c.setup == CLEAR_FLAG) p->flags &= ~AVAIL_RESIZE;
      if (c.setup == SET_FLAG) p->flags |= AVAIL_RESIZE;
      if (c.setup == TABLE_WRITE_FAULT)
        engine->driverDisk(0)->Faults().badWrite[0] = platform::kErrorWriteProtect;
      ret = ntfsResize(p, sectors, 0);
    }
    if (c.result == ~KVRET{0}) EXPECT_NE(ret, KV_OK);
    else EXPECT_EQ(ret, c.result);
    EXPECT_EQ(kvtest::Sha256(disk.image()), before);
  }
}

// kvctl resize through enResize (which checks the volume before and after): a machine whose one
// disk holds the volume, shrunk and grown again.
TEST(NtfsResize, KvctlResizesAnNtfsPartitionBothWays) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "disk", 16, 512, FileOptions(), kDiskSectors);   // makes disk.img
  kvtest::WriteFileText(dir / "machine.ini",
                        "[machine]\nwindows_dir = W:\\WINDOWS\nsystem_dir = W:\\WINDOWS\\SYSTEM\n"
                        "[disk0]\npath = disk.img\n");
  for (uint32_t percent : {50u, 200u}) {
    SCOPED_TRACE(percent);
    const uint32_t sectors = Cylinders(disk, percent);
    std::string out;
    EXPECT_EQ(kvtest::Run(Q(KVCTL_PATH) + " --machine " + Q(dir.path()) + " resize 0 " +
                              std::to_string(kStart) + " --size " + std::to_string(sectors) + " 2>&1",
                          &out),
              0)
        << out;
    const std::string part = Extract(disk, sectors, dir / "after.vol");
    Sh("ntfsresize --info -f " + Q(part));
    Sh("ntfsfix -n " + Q(part));
    ExpectFilesKept(part);
    ExpectEntry(disk, sectors, "7");
  }
}

// A volume of our own format keeps its centre boot copy: after each resize the copy lies in
// the new middle cluster, as the last cluster of $Boot.
TEST(NtfsResize, OwnFormatKeepsItsCentreCopyInTheNewMiddle) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "c", uint64_t{32} << 20, NtfsDisk::FormattedByEngine{});
  for (uint32_t percent : {50u, 100u}) {
    SCOPED_TRACE(percent);
    const uint32_t sectors = Cylinders(disk, percent);
    ASSERT_EQ(Resize(disk, sectors), KV_OK);
    const std::string part = Extract(disk, sectors, dir / "after.vol");
    Sh("ntfsresize --info -f " + Q(part));
    Sh("ntfsfix -n " + Q(part));
    const std::vector<uint8_t> first = kvtest::ReadFileRange(part, 0, 512);
    EXPECT_EQ(kvtest::ReadFileRange(part, uint64_t{sectors / 2} * 512, 512), first);
    const uint32_t spc = first[13];
    const std::string runs = IstatRuns(part, FRS_BOOT);
    EXPECT_NE(runs.find("Starting address: " + std::to_string(sectors / spc / 2) + ", length: 1"),
              std::string::npos)
        << runs;
    EXPECT_EQ(CheckOurs(disk), KV_OK);
  }
}

}  // namespace
