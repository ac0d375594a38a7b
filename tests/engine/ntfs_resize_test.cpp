// NTFS volumes made by mkntfs and filled with ntfscp (their files lie above the cut), shrunk and
// grown in place inside an MBR disk image; checked with ntfsresize, ntfsfix, ntfsinfo, ntfscat,
// istat, sfdisk and the engine's own check.  Refusals leave the image as it was.
#include <gtest/gtest.h>

#include <string>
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

// Where $Bitmap's first run starts, as istat reads it.
std::string BitmapStart(const std::string& part) {
  const std::string out = IstatRuns(part, FRS_BITMAP);
  const size_t data = out.find("Type: $DATA");
  const std::string runs = data == std::string::npos ? "" : IstatAttributeRuns(out, data);
  return runs.substr(0, runs.find(':'));
}

uint64_t ClusterCount(const std::string& part) {
  return std::stoull(Field(Sh("ntfsinfo -m -f " + Q(part)), "Volume Size in Clusters"));
}

TEST(NtfsResize, ShrinksKeepEveryFileWithTheDataAboveTheCutMoved) {
  struct Case {
    const char* name;
    int mib;
    int cluster;
    uint32_t percent;
  };
  // Whole cylinders: 60 % of the 32 MiB volume is 3 of its 4.
  const Case cases[] = {{"512-byte clusters", 16, 512, 60},
                        {"1 KB clusters", 16, 1024, 60},
                        {"2 KB clusters, 32 MiB", 32, 2048, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    NtfsDisk disk(dir, "s", c.mib, c.cluster, FileOptions(), kDiskSectors);
    const uint32_t sectors = Cylinders(disk, c.percent);
    const std::string bitmapBefore = BitmapStart(disk.Part(kStart, dir / "before.vol"));
    ASSERT_EQ(Resize(disk, sectors), KV_OK);
    const std::string part = Extract(disk, sectors, dir / "after.vol");
    // The bitmap's first clusters lie below the cut: it is cut (or kept) in place.
    EXPECT_EQ(BitmapStart(part), bitmapBefore);
    Sh("ntfsresize --info -f " + Q(part));
    Sh("ntfsfix -n " + Q(part));
    EXPECT_EQ(ClusterCount(part), (sectors - 1) / (c.cluster / 512));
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
  };
  const Case cases[] = {{"plain", 0, 0}, {"tested, one bad sector", 1, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    NtfsDisk disk(dir, "g", 16, 512, FileOptions(), kDiskSectors);
    const uint32_t sectors = Cylinders(disk, 200);
    const uint64_t bad = c.badOffset == 0 ? 0 : kStart + disk.sectors() + c.badOffset;
    const std::string bitmapBefore = BitmapStart(disk.Part(kStart, dir / "before.vol"));
    ASSERT_EQ(Resize(disk, sectors, c.options, bad), KV_OK);
    const std::string part = Extract(disk, sectors, dir / "after.vol");
    // $Secure follows the bitmap: twice its clusters do not fit there, so it moves.
    EXPECT_NE(BitmapStart(part), bitmapBefore);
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

// Refusals write nothing: the image keeps its hash.
TEST(NtfsResize, RefusalsLeaveTheImageUnchanged) {
  enum Setup { NONE, CLEAR_FLAG, SET_FLAG, DIRTY };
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
    const std::string before = kvtest::Sha256(disk.image());
    const uint32_t sectors = c.percent == 100 ? disk.sectors() : Cylinders(disk, c.percent);
    KVRET ret;
    {
      auto engine = kvtest::ImageEngineSession(disk.image());
      KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
      ASSERT_NE(p, nullptr);
      if (c.setup == CLEAR_FLAG) p->flags &= ~AVAIL_RESIZE;
      if (c.setup == SET_FLAG) p->flags |= AVAIL_RESIZE;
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
