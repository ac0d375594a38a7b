// Operations on volumes made by other tools that the engine must either carry out or refuse
// with the reason the person needs, writing nothing: a dirty NTFS volume, an NTFS volume of a
// version the engine does not write, NTFS volumes of 4096-byte sectors (offered nothing that
// would fail), the files of an NTFS volume on a read-only disk (read without a write), and a
// Linux swap partition asked to become active.  The volumes are made by mkntfs (and the 3.0
// conversion of the fixture script), ntfsfix, mkswap and sfdisk; every refusal leaves the
// image byte-identical.
#include <gtest/gtest.h>

#include <string>

#include "engine/kvapi.h"
#include "engine/kvavail.h"
#include "engine/kvlimits.h"
#include "engine/ntfs/ntfs_check.h"
#include "ntfs_fixture.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace offered_operations_test {

namespace {

using namespace ntfstest;

constexpr uint32_t kDiskSectors = 4 * kCylinder;

std::string Kvctl(const std::string& arguments) {
  std::string out;
  kvtest::Run(Q(KVCTL_PATH) + " " + arguments + " 2>/dev/null", &out);
  return out;
}

// One NTFS volume (3.0, a file a.txt) made once; each test works on a copy of its disk.
class OfferedOperations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    made_ = new kvtest::TempDir;
    disk_ = new NtfsDisk(*made_, "n", 16, 512, " --file a.txt=5000:3", kDiskSectors);
  }
  static void TearDownTestSuite() {
    delete disk_;
    delete made_;
  }
  // A copy of the volume's disk image in the test's own folder.
  std::string CopyOfDisk() const {
    const std::string image = dir_ / "disk.img";
    EXPECT_TRUE(kvtest::CopySparse(disk_->image(), image)) << disk_->image();
    return image;
  }

  static kvtest::TempDir* made_;
  static NtfsDisk* disk_;
  kvtest::TempDir dir_;
};

kvtest::TempDir* OfferedOperations::made_ = nullptr;
NtfsDisk* OfferedOperations::disk_ = nullptr;

// A dirty volume (its flag set by ntfsfix, as it leaves every volume it touches) is not
// shrunk or moved: the person hears 1516 "Partition improperly dismounted", not only that
// there were too many errors, and the image stays as it was.
TEST_F(OfferedOperations, ADirtyNtfsVolumeIsRefusedWithItsReason) {
  const std::string image = CopyOfDisk();
  const std::string part = dir_ / "part.vol";
  Sh("dd if=" + Q(image) + " of=" + Q(part) + " bs=512 skip=" + std::to_string(kStart) + " count=" +
     std::to_string(disk_->sectors()) + " status=none && ntfsfix " + Q(part) + " > /dev/null && dd if=" +
     Q(part) + " of=" + Q(image) + " bs=512 seek=" + std::to_string(kStart) + " conv=notrunc status=none");
  ASSERT_NE(Sh("ntfsinfo -m -f " + Q(part)).find("Volume Flags: 0x0001"), std::string::npos);
  const std::string before = kvtest::Sha256(image);
  struct Case {
    const char* name;
    KVRET (*run)(KVPARTITION*);
  };
  const Case cases[] = {
      {"shrink", [](KVPARTITION* p) {
         PARTITION_LIMITS* limits = nullptr;
         KVRET ret = enGetResizeLimits(p, &limits, 0);
         if (ret != KV_OK) return ret;
         limits->SetSize(kCylinder - kStart);
         ret = enResize(p, limits, 0);
         delete limits;
         return ret;
       }},
      {"move", [](KVPARTITION* p) { return enMove(p, kStart + kCylinder, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto engine = kvtest::ImageEngineSession(image);
      KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(c.run(p), ERR_NTFS_DIRTY);
    }
    EXPECT_EQ(kvtest::Sha256(image), before);
  }
}

// enResize on a volume of NTFS 3.1 (as mkntfs writes it) shows why it stops, as move and
// check do: 1501 "Wrong version of NTFS".
TEST_F(OfferedOperations, AResizeOfNtfs31ShowsTheWrongVersion) {
  const std::string image = dir_ / "v31.img";
  const std::string volume = dir_ / "v31.vol";
  const uint32_t sectors = 2 * kCylinder - kStart;
  kvtest::MakeSparseImage(image, kDiskSectors);
  kvtest::Sfdisk(image, "start=63, size=" + std::to_string(sectors) + ", type=7\n");
  kvtest::MakeSparseImage(volume, sectors);
  Sh("mkntfs -F -q -Q -c 512 -s 512 -p 63 -H 255 -S 63 " + Q(volume) + " > /dev/null && dd if=" + Q(volume) +
     " of=" + Q(image) + " bs=512 seek=63 conv=notrunc,sparse status=none");
  const std::string before = kvtest::Sha256(image);
  const std::string out =
      Kvctl("--disk " + Q(image) + " enResize 0 " + std::to_string(kStart) + " " +
            std::to_string(kCylinder - kStart));
  EXPECT_NE(out.find("\"errors\":[{\"code\":1501"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"result\":0,"), std::string::npos) << out;
  EXPECT_EQ(kvtest::Sha256(image), before);
}

// The NTFS engine reads 512-byte sectors only: an NTFS volume of 4096-byte sectors, on a disk
// whose table counts in them (shown with /IPE) or in 512-byte units, is offered nothing that
// reads it (information, check, move, resize, label, copy).  What the table alone does stays.
TEST_F(OfferedOperations, AnNtfsVolumeOf4096ByteSectorsIsOfferedNothingThatReadsIt) {
  constexpr uint32_t kReading = AVAIL_INFO | AVAIL_CHECK | AVAIL_MOVE | AVAIL_RESIZE |
                                AVAIL_LABEL | AVAIL_COPY;
  struct Case {
    const char* name;
    const char* table;    // in the table's units
    uint32_t start;       // of the partition, in 512-byte sectors
    uint32_t sectors;     // of the volume, in 512-byte sectors
    const char* switches;
  };
  const Case cases[] = {
      {"a 4Kn disk", "start=256, size=4096, type=7", 2048, 32768, "/IPE"},
      {"a disk of 512-byte sectors", "start=63, size=32067, type=7", 63, 32067, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir_ / "disk4k.img";
    const std::string volume = dir_ / "volume4k.img";
    std::remove(image.c_str());
    kvtest::MakeSparseImage(image, 8 * kCylinder);
    kvtest::Sfdisk(image, std::string(c.table) + "\n");
    kvtest::MakeSparseImage(volume, c.sectors);
    Sh("mkntfs -F -q -Q -s 4096 -c 4096 -p 0 -H 0 -S 0 " + Q(volume) + " > /dev/null");
    Sh("dd if=" + Q(volume) + " of=" + Q(image) + " bs=512 seek=" + std::to_string(c.start) +
       " conv=notrunc,sparse status=none");
    auto engine = std::make_unique<kvtest::EngineSession>(kvtest::ImageDisks({image}), c.switches);
    ASSERT_EQ(engine->startResult(), KV_OK);
    KVPARTITION* p = kvtest::PartitionRecordAt(0, c.start);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->fsClass, FS_NTFS);
    EXPECT_EQ(p->bytesPerSector, 4096);
    EXPECT_EQ(p->flags & kReading, 0u) << std::hex << p->flags;
  }
}

// The files of an NTFS volume on a read-only disk are listed and read: reading takes no lock,
// whose proof would be a write.  The image stays as it was.
TEST_F(OfferedOperations, TheFilesOfAnNtfsVolumeOnAReadOnlyDiskAreRead) {
  const std::string image = CopyOfDisk();
  const std::string machine = dir_ / "machine";
  Sh("mkdir -p " + Q(machine));
  kvtest::WriteFileText(machine + "/machine.ini",
                        "[machine]\nwindows = 98\n[disk0]\npath = " + image + "\nread_only = 1\n");
  const std::string before = kvtest::Sha256(image);
  const std::string at = " 0 " + std::to_string(kStart);
  const std::string listed = Kvctl("--machine " + Q(machine) + " ls" + at);
  EXPECT_NE(listed.find("\"name\":\"a.txt\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"result\":0,"), std::string::npos) << listed;
  const std::string copy = dir_ / "a.txt";
  const std::string got = Kvctl("--machine " + Q(machine) + " get" + at + " a.txt " + Q(copy));
  EXPECT_NE(got.find("\"result\":0,"), std::string::npos) << got;
  EXPECT_EQ(resize::Hash("cat " + Q(copy)),
            resize::Hash("ntfscat -f " + Q(disk_->Part(kStart, dir_ / "part.vol")) + " a.txt"));
  EXPECT_EQ(kvtest::Sha256(image), before);
}

// A Linux swap partition is never made active (nothing boots from it): enSetActive refuses it
// with 2 "This operation is illegal" instead of answering 0 with nothing done, and the table
// stays as it was.
TEST_F(OfferedOperations, ASwapPartitionIsNeverMadeActiveAndSaysSo) {
  const std::string image = dir_ / "swapdisk.img";
  kvtest::MakeSparseImage(image, kDiskSectors);
  kvtest::Sfdisk(image, "start=63, size=" + std::to_string(kCylinder - kStart) + ", type=82\n");
  const std::string swap = dir_ / "swap.img";
  kvtest::MakeSparseImage(swap, kCylinder - kStart);
  Sh("mkswap " + Q(swap) + " > /dev/null");
  Sh("dd if=" + Q(swap) + " of=" + Q(image) + " bs=512 seek=63 conv=notrunc,sparse status=none");
  const std::string before = kvtest::Sha256(image);
  {
    auto engine = kvtest::ImageEngineSession(image);
    KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->fsClass, FS_LINUX_SWAP);
    EXPECT_EQ(p->flags & AVAIL_ACTIVATE, 0u);
    EXPECT_EQ(enSetActive(p), ERR_ILLEGAL_OPERATION);
  }
  EXPECT_EQ(kvtest::Sha256(image), before);
}

}  // namespace

}  // namespace offered_operations_test
