// An NTFS shrink and grow cut short by a power loss: the disk's write log of each is played
// onto a copy of the image as it was, one write request at a time, and every state it passes
// through is read with the outside tools.  Every file reads back whole (icat on the image as it
// stands) at every point; the writes before the entry takes the marker type change nothing;
// whenever the entry shows the real type, ntfsresize and ntfsfix take the volume at the size
// the entry gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fs_services.h"
#include "engine/kvpart.h"
#include "ntfs_fixture.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_resize_prefix_test {

namespace {

using namespace ntfstest;

// Room for the grow to twice the volume's 8 cylinders.
constexpr uint32_t kDiskSectors = 17 * kCylinder;
const std::vector<std::string> kFiles = {"a.bin=300000:2", "b.txt=5000:3", "c.bin=1200000:4"};

// A resize's written sectors and, for each write request, the log's length after it.
struct Logged {
  std::vector<platform::WrittenSector> sectors;
  std::vector<size_t> ends;
};

Logged LoggedResize(const std::string& image, uint32_t newSectors) {
  Logged logged;
  auto engine = kvtest::ImageEngineSession(image);
  platform::Disk* disk = engine->driverDisk(0);
  KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return logged;
  disk->ClearLogs();
  EXPECT_EQ(ntfsResize(p, newSectors, 0), KV_OK);
  logged.sectors = disk->WriteLog();
  size_t end = 0;
  for (const platform::DiskRequest& r : disk->RequestLog())
    if (r.op == platform::DiskRequest::Op::Write && r.ok) logged.ends.push_back(end += r.count);
  EXPECT_EQ(end, logged.sectors.size());
  return logged;
}

TEST(NtfsResizePrefix, EveryFileSurvivesAPowerLossAtEveryWrite) {
  struct Case {
    const char* name;
    uint32_t cylinders;
  };
  // The volume is 8 cylinders: 60 % is 5 of them; the grow doubles it.
  const Case cases[] = {{"shrink to 60 %", 5}, {"grow to twice the size", 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    NtfsDisk disk(dir, "p", 64, 1024, NtfsDisk::PlacedHigh{{"44M", "7M"}, kFiles}, kDiskSectors);
    const uint32_t newSectors = c.cylinders * kCylinder - kStart;
    std::vector<std::string> inodes, hashes;
    for (const std::string& file : kFiles) {
      const size_t eq = file.find('='), colon = file.find(':');
      inodes.push_back(NtfsDisk::Inode(dir / "p.vol", file.substr(0, eq)));
      hashes.push_back(resize::Hash("python3 " + Q(kScript) + " payload " + file.substr(eq + 1, colon - eq - 1) +
                            " " + file.substr(colon + 1)));
    }
    if (c.cylinders < 8) {
      // The files lie above the cut.
      const std::string owners = Sh("ntfscluster -f -c " + std::to_string(newSectors / 2) + "-" +
                                    std::to_string(disk.sectors() / 2 - 1) + " " + Q(dir / "p.vol"));
      for (const std::string& file : kFiles)
        EXPECT_NE(owners.find("/" + file.substr(0, file.find('='))), std::string::npos) << owners;
    }
    const std::string pristine = dir / "pristine.img";
    Sh("cp --sparse=always " + Q(disk.image()) + " " + Q(pristine));
    const Logged logged = LoggedResize(disk.image(), newSectors);
    ASSERT_FALSE(logged.ends.empty());
    EXPECT_EQ(resize::FirstTableEntry(disk.image()).type, 0x07);
    EXPECT_EQ(resize::FirstTableEntry(disk.image()).count, newSectors);

    const std::string pristineHash = kvtest::Sha256(pristine);
    const std::string work = dir / "work.img";
    Sh("cp --sparse=always " + Q(pristine) + " " + Q(work));
    std::string error;
    auto target = platform::OpenImageFile(work, false, error);
    ASSERT_NE(target, nullptr) << error;
    size_t done = 0, typedChecks = 0;
    bool markerSeen = false;
    std::vector<size_t> ends = {0};
    ends.insert(ends.end(), logged.ends.begin(), logged.ends.end());
    for (size_t end : ends) {
      const std::vector<platform::WrittenSector> slice(logged.sectors.begin() + done,
                                                       logged.sectors.begin() + end);
      ASSERT_TRUE(platform::ReplayWriteLog(slice, slice.size(), *target, error)) << error;
      done = end;
      SCOPED_TRACE("power lost after " + std::to_string(end) + " of " +
                   std::to_string(logged.sectors.size()) + " sectors");
      for (size_t i = 0; i < kFiles.size(); ++i)
        ASSERT_EQ(resize::Hash("icat -f ntfs -o " + std::to_string(kStart) + " " + Q(work) + " " + inodes[i]),
                  hashes[i])
            << kFiles[i];
      const resize::TableEntry entry = resize::FirstTableEntry(work);
      markerSeen = markerSeen || entry.type == 0x3C;
      if (entry.type == 0x3C) continue;
      ASSERT_EQ(entry.type, 0x07);
      // Nothing changes before the marker.
      if (!markerSeen) {
        EXPECT_EQ(kvtest::Sha256(work), pristineHash);
      }
      const std::string part = dir / "part.vol";
      std::remove(part.c_str());
      Sh("dd if=" + Q(work) + " of=" + Q(part) + " bs=512 skip=" + std::to_string(kStart) +
         " count=" + std::to_string(entry.count) + " conv=sparse status=none");
      Sh("ntfsresize --info -f " + Q(part));
      Sh("ntfsfix -n " + Q(part));
      ++typedChecks;
    }
    EXPECT_TRUE(markerSeen);
    EXPECT_GE(typedChecks, 2u);
    RecordProperty(std::string(c.name) + " prefixes", static_cast<int>(ends.size()));
  }
}

}  // namespace

}  // namespace ntfs_resize_prefix_test
