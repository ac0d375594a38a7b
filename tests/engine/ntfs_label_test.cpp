// NTFS labels and figures by partition record, compared with ntfslabel, ntfsinfo and ntfscat.
#include <gtest/gtest.h>

#include <string>

#include "engine/ntfs/ntfs_services.h"
#include "engine/kvapi.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/ntfs/ntfs_index.h"
#include "ntfs_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_label_test {

namespace {

using ntfstest::NtfsDisk;
using ntfstest::Q;
using ntfstest::Sh;

// Keeps only the low byte of each UTF-16 unit, so the result can be compared with the tools'
// output only for labels of plain ASCII, as all labels here are. The string must end in a zero
// unit.
std::string Narrow(const char16_t* s) {
  std::string out;
  while (*s != 0) out += static_cast<char>(*s++);
  return out;
}

// The label through the engine, set under a lock of the partition.
KVRET SetLabel(KVPARTITION* p, const std::u16string& label) {
  KVHANDLE handle = 0;
  // These checks are EXPECT because a gtest ASSERT needs a function that returns void. After a
  // failed open or lock the label call still runs, and its code goes back to the caller.
  EXPECT_EQ(kvLogOpen(p, &handle), KV_OK);
  EXPECT_EQ(kvLogLock(handle), KV_OK);
  const KVRET ret = ntfsSetVolumeLabel(p, label.c_str());
  kvLogUnlock(handle, 0);
  kvLogClose(handle);
  return ret;
}

// The cases run in turn on one image, so each label replaces the one before it; the empty case has
// to clear the 255 characters left by the second.
TEST(NtfsLabel, LabelsAgreeWithTheOutsideTools) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "label", 16, 512, "--file a.txt=10");
  const std::string label300(300, 'L');
  const std::u16string wide300(label300.begin(), label300.end());
  struct Case {
    const char* name;
    std::u16string label;
    std::string stored;
  } cases[] = {{"plain", u"Data Disk 2024", "Data Disk 2024"},
               {"300 characters keep 255", wide300, label300.substr(0, 255)},
               {"empty", u"", ""}};
  for (const Case& c : cases) {
    {
      // The session lives only in this block, so the engine has shut down before the outside tools
      // look at the volume.
      auto engine = kvtest::ImageEngineSession(disk.image());
      KVPARTITION* p = kvtest::PartitionRecordAt(0, ntfstest::kStart);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(SetLabel(p, c.label), KV_OK) << c.name;
      // Room for the longest label kept, 255 characters, and its terminating zero.
      char16_t read[256];
      ASSERT_EQ(ntfsGetVolumeLabel(p, read), KV_OK);
      EXPECT_EQ(Narrow(read), c.stored) << c.name;
    }
    const std::string part = disk.Part();
    std::string shown = Sh("ntfslabel -f " + Q(part));
    // ntfslabel ends its line with a newline. The test for empty output comes first because back()
    // on an empty string is undefined.
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    EXPECT_EQ(shown, c.stored) << c.name;
    // The field is compared only up to the first blank: "Data Disk 2024" is expected as "Data".
    // Without a blank, find gives npos and substr keeps the whole label.
    EXPECT_EQ(ntfstest::Field(Sh("ntfsinfo -m -f " + Q(part)), "Volume Name:"),
              c.stored.substr(0, c.stored.find(' ')))
        << c.name;
    Sh("ntfsfix -n " + Q(part));
  }
}

TEST(NtfsLabel, AFailedLoadIsReportedAndTheBufferLeftAlone) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "broken", 16, 512, "");
  // Zeroes the partition's first sector, its boot sector. Without conv=notrunc, dd would cut the
  // image off after that sector.
  Sh("dd if=/dev/zero of=" + Q(disk.image()) + " bs=512 seek=" +
     std::to_string(ntfstest::kStart) + " count=1 conv=notrunc status=none");
  auto engine = kvtest::ImageEngineSession(disk.image());
  KVPARTITION* p = kvtest::PartitionRecordAt(0, ntfstest::kStart);
  ASSERT_NE(p, nullptr);
  // A marker that must still be there after the failed call.
  char16_t label[256] = {u'k', u'e', u'e', u'p', 0};
  EXPECT_EQ(ntfsGetVolumeLabel(p, label), ERR_NTFS_BAD_BOOT);
  EXPECT_EQ(std::u16string(label), u"keep");
  PARTITION_INFO info{};
  EXPECT_EQ(GetNtfsInfo(p, &info), ERR_NTFS_BAD_BOOT);
  uint32_t free = 0;
  EXPECT_EQ(ntfsGetFreeSectors(p, &free), ERR_NTFS_BAD_BOOT);
}

TEST(NtfsLabel, FiguresAgreeWithNtfsinfo) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "figures", 64, 1024, "--file a.bin=300000 --file b.txt=20");
  const std::string part = disk.Part();
  const std::string info = Sh("ntfsinfo -m -f " + Q(part));
  const uint32_t freeClusters = std::stoul(ntfstest::Field(info, "Free Clusters:"));
  const uint32_t mftLcn = std::stoul(ntfstest::Field(info, "LCN of Data Attribute for FILE_MFT:"));
  // Attribute 0xB0 of record 0 is the $BITMAP of $MFT, with one bit for each file record, so the
  // set bits add up to the records in use.
  const uint32_t recordsInUse = std::stoul(Sh(
      "ntfscat -f -i 0 -a 0xB0 " + Q(part) +
      " | " + ntfstest::Python() + "-c \"import sys; print(sum(bin(b).count('1') for b in sys.stdin.buffer.read()))\""));
  auto engine = kvtest::ImageEngineSession(disk.image());
  KVPARTITION* p = kvtest::PartitionRecordAt(0, ntfstest::kStart);
  ASSERT_NE(p, nullptr);
  PARTITION_INFO pi{};
  ASSERT_EQ(GetNtfsInfo(p, &pi), KV_OK);
  EXPECT_EQ(pi.firstSector, ntfstest::kStart);
  EXPECT_EQ(pi.ntfs.sectorsPerCluster, 2u);
  EXPECT_EQ(pi.ntfs.bytesPerSector, 512u);
  EXPECT_EQ(pi.ntfs.fileRecordSize, 1024u);
  EXPECT_EQ(pi.ntfs.version, 0x300u);
  EXPECT_EQ(pi.ntfs.mftCluster, mftLcn);
  // ntfsinfo counts clusters and the engine sectors; at 1024 bytes a cluster is two sectors.
  EXPECT_EQ(pi.ntfs.freeSectors, freeClusters * 2);
  EXPECT_EQ(pi.ntfs.badSectors, 0u);
  // The partition's last sector holds the boot sector's copy and belongs to no cluster, hence the
  // one less.
  EXPECT_EQ(pi.ntfs.usedSectors + pi.ntfs.freeSectors, disk.sectors() - 1);
  uint32_t free = 0;
  // A starting value that the call must replace with the number of records in use, checked below.
  p->fileCount = 1;
  ASSERT_EQ(ntfsGetFreeSectors(p, &free), KV_OK);
  EXPECT_EQ(free, freeClusters * 2);
  EXPECT_EQ(p->fileCount, recordsInUse);
}

TEST(NtfsLabel, RecordNamesForTheUser) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "names", 16, 512, "--file BOOT.INI=40");
  auto engine = kvtest::ImageEngineSession(disk.image());
  KVPARTITION* p = kvtest::PartitionRecordAt(0, ntfstest::kStart);
  ASSERT_NE(p, nullptr);
  KVHANDLE handle = 0;
  ASSERT_EQ(kvLogOpen(p, &handle), KV_OK);
  ASSERT_EQ(kvLogLock(handle), KV_OK);
  char* name = nullptr;
  // Record 3 is $Volume on NTFS. The name comes back in memory that the caller releases with
  // kvFreeMemory, so it is compared before that.
  ASSERT_EQ(ntfsGetFrsFileName(p, 3, &name), KV_OK);
  EXPECT_STREQ(name, "$Volume");
  kvFreeMemory(&name);
  EXPECT_EQ(ntfsGetFrsFileName(p, 3, nullptr), ERR_BAD_ARGUMENT);
  kvLogUnlock(handle, 0);
  kvLogClose(handle);
}

}  // namespace

}  // namespace ntfs_label_test
