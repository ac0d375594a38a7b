// The NTFS format through enFormat, checked with the outside tools (ntfsinfo, ntfsfix,
// ntfsresize, ntfs-3g.probe, ntfsls, fsstat) and the engine's own figures: sizes from the
// smallest to 4 KiB clusters, the refusals, and the places of $MFT around bad sectors.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/ntfs/ntfs_services.h"
#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/ntfs/ntfs_format.h"
#include "engine/ntfs/ntfs_index.h"
#include "platform/disk_driver.h"
#include "ntfs_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_format_test {

namespace {

using ntfstest::Q;
using ntfstest::Sh;

// A disk geometry and a partition that ends on one of its cylinders.
struct Disk {
  uint32_t heads;
  uint32_t sectorsPerTrack;
  uint32_t start;
  uint32_t sectors;
};

// The CHS bytes of a sector (head, sector and the cylinder's high bits, cylinder).
void PutChs(uint8_t* at, const Disk& d, uint32_t lba) {
  const uint32_t cylinder = lba / (d.heads * d.sectorsPerTrack);
  at[0] = static_cast<uint8_t>(lba / d.sectorsPerTrack % d.heads);
  at[1] = static_cast<uint8_t>((lba % d.sectorsPerTrack + 1) | ((cylinder >> 2) & 0xC0));
  at[2] = static_cast<uint8_t>(cylinder);
}

// A sparse disk image of two more cylinders, with one partition of type 7 in its MBR.
std::string PartitionImage(const kvtest::TempDir& dir, const Disk& d) {
  const std::string image = dir / "disk.img";
  const uint32_t cylinder = d.heads * d.sectorsPerTrack;
  kvtest::MakeSparseImage(image, uint64_t{d.start} + d.sectors + 2 * cylinder);
  uint8_t mbr[512] = {};
  uint8_t* e = mbr + 446;
  PutChs(e + 1, d, d.start);
  e[4] = 0x07;
  PutChs(e + 5, d, d.start + d.sectors - 1);
  NtfsPut32(e + 8, d.start);
  NtfsPut32(e + 12, d.sectors);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.write(reinterpret_cast<const char*>(mbr), sizeof mbr);
  return image;
}

// The partition in a file of its own for the outside tools.
std::string PartFile(const kvtest::TempDir& dir, const std::string& image, const Disk& d) {
  const std::string part = dir / "part.vol";
  std::remove(part.c_str());
  EXPECT_TRUE(kvtest::CopyRangeSparse(image, uint64_t{d.start} * 512, uint64_t{d.sectors} * 512, part, 0, true));
  return part;
}

// The engine on the image and the record of its partition.
struct Session {
  Session(const std::string& image, const Disk& d)
      : engine(kvtest::ImageEngineSession(image, d.heads, d.sectorsPerTrack)),
        record(kvtest::PartitionRecordAt(0, d.start)) {}
  std::unique_ptr<kvtest::EngineSession> engine;
  KVPARTITION* record;
};

// 64 heads of 32 sectors: 4096 sectors are two cylinders.
constexpr uint32_t kSmallHeads = 64;
constexpr uint32_t kSmallSpt = 32;
constexpr uint32_t kSmallCylinder = kSmallHeads * kSmallSpt;
// The usual geometry: partitions from the first track, ending on a cylinder near a size.
Disk LargeDisk(uint64_t bytes) {
  const uint32_t sectors = static_cast<uint32_t>(bytes / 512);
  return Disk{255, 63, 63, (sectors + 63) / ntfstest::kCylinder * ntfstest::kCylinder - 63};
}

std::string Tool(const std::string& command, int* status) {
  std::string out;
  *status = kvtest::Run(command + " 2>&1", &out);
  return out;
}

TEST(NtfsFormat, SizesGiveVolumesTheOutsideToolsAccept) {
  struct Case {
    const char* name;
    Disk disk;
    uint32_t clusterBytes;
    uint32_t recordBytes;
  };
  const Case cases[] = {
      {"smallest", {kSmallHeads, kSmallSpt, kSmallCylinder, NTFS_MIN_FORMAT_SECTORS}, 512, 1024},
      {"64 MiB", {kSmallHeads, kSmallSpt, kSmallCylinder, 64u << 11}, 512, 1024},
      {"1.5 GiB", LargeDisk(3ull << 29), 2048, 2048},
      {"3 GiB, resident root", LargeDisk(3ull << 30), 4096, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = PartitionImage(dir, c.disk);
    uint32_t freeSectors = 0;
    {
      Session s(image, c.disk);
      KVPARTITION* p = s.record;
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(enFormat(p, FS_NTFS, "Fresh Volume", 0), KV_OK);
      EXPECT_EQ(p->fsClass, FS_NTFS);
      EXPECT_EQ(ntfsGetFreeSectors(p, &freeSectors), KV_OK);
    }
    const std::string part = PartFile(dir, image, c.disk);
    int status = 0;
    const std::string info = Tool("ntfsinfo -m -f " + Q(part), &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_EQ(ntfstest::Field(info, "Volume Version:"), "1.2") << info;
    EXPECT_EQ(ntfstest::Field(info, "Cluster Size:"), std::to_string(c.clusterBytes)) << info;
    EXPECT_EQ(ntfstest::Field(info, "MFT Record Size:"), std::to_string(c.recordBytes)) << info;
    EXPECT_NE(info.find("Volume Name: Fresh Volume\n"), std::string::npos) << info;
    const std::string freeClusters = ntfstest::Field(info, "Free Clusters:");
    EXPECT_EQ(std::to_string(freeSectors / (c.clusterBytes / 512)), freeClusters) << info;
    for (const std::string command : {"ntfsfix -n ", "ntfsresize --info -f "}) {
      const std::string out = Tool(command + Q(part), &status);
      EXPECT_EQ(status, 0) << command << "\n" << out;
    }
    const std::string probe = Tool("ntfs-3g.probe --readwrite " + Q(part), &status);
    EXPECT_EQ(status, 0) << probe;
    const std::string list = Tool("ntfsls -a -s -f " + Q(part), &status);
    EXPECT_EQ(status, 0) << list;
    for (const char* name : {"$AttrDef", "$BadClus", "$Bitmap", "$Boot", "$LogFile", "$MFT",
                             "$MFTMirr", "$Quota", "$UpCase", "$Volume"})
      EXPECT_NE(list.find(std::string(name) + "\n"), std::string::npos) << name << "\n" << list;
    const std::string stat = Tool("fsstat " + Q(part), &status);
    EXPECT_EQ(status, 0) << stat;
    EXPECT_NE(stat.find("Volume Name: Fresh Volume"), std::string::npos) << stat;
    EXPECT_NE(stat.find("Version: Windows NT"), std::string::npos) << stat;
  }
}

// 65 heads of 63 sectors: 4095 sectors are one cylinder.
constexpr Disk kTooSmall = {65, 63, 65 * 63, NTFS_MIN_FORMAT_SECTORS - 1};
constexpr Disk kSmall = {kSmallHeads, kSmallSpt, kSmallCylinder, 64u << 11};

TEST(NtfsFormat, RefusalsLeaveTheImageAsItWas) {
  struct Case {
    const char* name;
    Disk disk;
    std::vector<uint32_t> bad;   // sectors of the partition that do not read
    uint32_t options;
    KVRET expected;
  };
  std::vector<uint32_t> scattered;   // 60 bad clusters: "$Bad" would need 121 runs
  for (uint32_t s = 1000; s <= 60000; s += 1000) scattered.push_back(s);
  std::vector<uint32_t> everyCandidate;
  for (uint32_t s = NTFS_FORMAT_MFT_CANDIDATE; s < NTFS_FORMAT_MFT_CANDIDATE + NTFS_FORMAT_SEARCH_SECTORS; s += 2)
    everyCandidate.push_back(s);
  std::vector<uint32_t> everyMirrorCandidate;
  for (uint32_t s = kSmall.sectors / 2 + 1; s < kSmall.sectors / 2 + 1 + NTFS_FORMAT_SEARCH_SECTORS; s += 7)
    everyMirrorCandidate.push_back(s);
  const Case cases[] = {
      {"4095 sectors", kTooSmall, {}, 0, ERR_NTFS_TOO_SMALL},
      {"bad sectors over every $MFT candidate", kSmall, everyCandidate, 0,
       ERR_NTFS_TOO_MANY_BAD_CLUSTERS},
      {"bad sectors over every mirror candidate", kSmall, everyMirrorCandidate, 0,
       ERR_NTFS_TOO_MANY_BAD_CLUSTERS},
      {"a bad sector under $Boot", kSmall, {5}, ENOPT_TEST_BAD_SECTORS,
       ERR_NTFS_TOO_MANY_BAD_CLUSTERS},
      {"more bad clusters than $BadClus holds", kSmall, scattered, ENOPT_TEST_BAD_SECTORS,
       ERR_TOO_MANY_BAD_SECTORS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = PartitionImage(dir, c.disk);
    // An old boot sector that must survive the refusal.
    std::vector<uint8_t> old(512, 0x5A);
    {
      std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff{c.disk.start} * 512);
      f.write(reinterpret_cast<const char*>(old.data()), 512);
    }
    const std::string before = kvtest::Sha256(image);
    {
      Session s(image, c.disk);
      ASSERT_NE(s.record, nullptr);
      for (uint32_t sector : c.bad)
        s.engine->driverDisk(0)->Faults().badRead[c.disk.start + sector] = platform::kErrorReadFault;
      EXPECT_EQ(enFormat(s.record, FS_NTFS, "Refused", c.options), c.expected);
      s.engine->driverDisk(0)->Faults().badRead.clear();
    }
    EXPECT_EQ(kvtest::Sha256(image), before);
  }
}

// The format asks for the lock and a free record before it writes.
TEST(NtfsFormat, AnUnlockedOrAttachedPartitionIsRefusedBeforeAnyWrite) {
  kvtest::TempDir dir;
  const std::string image = PartitionImage(dir, kSmall);
  const std::string before = kvtest::Sha256(image);
  {
    Session s(image, kSmall);
    ASSERT_NE(s.record, nullptr);
    EXPECT_EQ(ntfsFormat(s.record, nullptr, 0), ERR_LOCK_VIOLATION);
    NTFS_VOLUME attached(s.record);
    ASSERT_EQ(attached.Lock(), KV_OK);
    EXPECT_EQ(ntfsFormat(s.record, nullptr, 0), ERR_VOLUME_IN_USE);
  }
  EXPECT_EQ(kvtest::Sha256(image), before);
}

// A bad sector under a candidate moves $MFT (or its mirror) to the next clean cluster; the
// bad cluster is listed in $BadClus and owned by nothing else.
TEST(NtfsFormat, ABadSectorAtACandidateMovesItOn) {
  struct Case {
    const char* name;
    uint32_t bad;
    uint32_t mftCluster;
    uint32_t mirrorCluster;
  };
  const uint32_t mirror = kSmall.sectors / 2 + 1;
  const Case cases[] = {
      {"at sector 32", NTFS_FORMAT_MFT_CANDIDATE, NTFS_FORMAT_MFT_CANDIDATE + 1, mirror},
      {"in the second sector of record 0", NTFS_FORMAT_MFT_CANDIDATE + 1,
       NTFS_FORMAT_MFT_CANDIDATE + 2, mirror},
      {"under the mirror's last record", mirror + 7, NTFS_FORMAT_MFT_CANDIDATE, mirror + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = PartitionImage(dir, kSmall);
    {
      Session s(image, kSmall);
      ASSERT_NE(s.record, nullptr);
      s.engine->driverDisk(0)->Faults().badRead[kSmall.start + c.bad] = platform::kErrorReadFault;
      ASSERT_EQ(enFormat(s.record, FS_NTFS, nullptr, 0), KV_OK);
      s.engine->driverDisk(0)->Faults().badRead.clear();
    }
    const std::string part = PartFile(dir, image, kSmall);
    int status = 0;
    const std::string info = Tool("ntfsinfo -m -f " + Q(part), &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_EQ(ntfstest::Field(info, "LCN of Data Attribute for FILE_MFT:"), std::to_string(c.mftCluster)) << info;
    EXPECT_EQ(ntfstest::Field(info, "LCN of Data Attribute for File_MFTMirr:"), std::to_string(c.mirrorCluster)) << info;
    EXPECT_EQ(ntfstest::Field(info, "Volume Name:"), "") << info;
    const std::string bad = Tool("ntfsresize --info -f --bad-sectors " + Q(part), &status);
    EXPECT_EQ(status, 0) << bad;
    EXPECT_NE(bad.find("has at least 1 bad sector"), std::string::npos) << bad;
    const std::string fix = Tool("ntfsfix -n " + Q(part), &status);
    EXPECT_EQ(status, 0) << fix;
  }
}

}  // namespace

}  // namespace ntfs_format_test
