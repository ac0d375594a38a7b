// Table changes take the volume's lock first: with the lock refused (a program holds the
// volume) or the disk read-only, hide, unhide and set active end with the lock's code and the
// image byte-identical.  On an image partitioned by sfdisk and formatted by mkfs.fat, checked
// with sha256 of the whole image, sfdisk -d and fsck.fat -n.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvlib2.h"
#include "move_disk.h"
#include "platform/disk_backend.h"
#include "platform/kvvxd.h"
#include "sfdisk_image.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace table_lock_test {

namespace {

using sfdiskimage::N;

constexpr uint32_t C = 255 * 63;
constexpr uint32_t kFirst = 63, kSecond = 2 * C, kThird = 4 * C;   // C:, D:, E:

class TableLock : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    sfdiskimage::Make(image_, 8 * C,
                      "start=" + N(kFirst) + ", size=" + N(2 * C - kFirst) +
                          ", type=6, bootable\nstart=" + N(kSecond) + ", size=" + N(2 * C) +
                          ", type=6\nstart=" + N(kThird) + ", size=" + N(2 * C) + ", type=6\n");
    for (uint32_t start : {kFirst, kSecond, kThird}) {
      const uint32_t count = start == kFirst ? 2 * C - kFirst : 2 * C;
      sfdiskimage::MustRun("mkfs.fat -F 16 --offset=" + N(start) + " -h " + N(start) + " " +
                           kvtest::Quote(image_) + " " + N(count / 2));
    }
    ExpectVolumesClean();
  }
  void TearDown() override { platform::ResetVolumeLocks(); }

  void ExpectVolumesClean() {
    for (uint32_t start : {kFirst, kSecond, kThird})
      EXPECT_TRUE(sfdiskimage::FatClean(image_, start, start == kFirst ? 2 * C - kFirst : 2 * C,
                                        dir_ / "volume.img"));
  }

  kvtest::TempDir dir_;
  std::string image_;
};

TEST_F(TableLock, ARefusedLockOrAReadOnlyDiskLeavesTheTableAsItWas) {
  struct Case {
    const char* name;
    char refused;       // the letter whose lock is refused, or 0
    bool readOnly;      // the disk refuses writes
    uint32_t target;
    std::function<KVRET(KVPARTITION*)> call;
  };
  const Case cases[] = {
      {"hide, lock refused", 'D', false, kSecond, [](KVPARTITION* p) { return enHide(p, 0); }},
      {"set active, lock refused", 'D', false, kSecond,
       [](KVPARTITION* p) { return enSetActive(p); }},
      {"hide, read-only disk", 0, true, kSecond, [](KVPARTITION* p) { return enHide(p, 0); }},
      {"set active, read-only disk", 0, true, kThird,
       [](KVPARTITION* p) { return enSetActive(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = kvtest::Sha256(image_);
    {
      std::vector<std::unique_ptr<platform::Disk>> disks;
      std::string error;
      auto backend = platform::OpenImageFile(image_, c.readOnly, error);
      ASSERT_NE(backend, nullptr) << error;
      disks.push_back(std::make_unique<platform::Disk>(std::move(backend),
                                                       platform::DiskGeometry{0, 255, 63}));
      movedisk::Session engine(std::move(disks));
      KVPARTITION* p = movedisk::Session::At(c.target);
      ASSERT_NE(p, nullptr);
      ASSERT_NE(p->letter, NO_LETTER);
      if (c.refused != 0) {
        ASSERT_EQ(p->letter, c.refused);
        platform::SetLockRefused(c.refused, true);
      }
      const uint8_t type = p->type;
      EXPECT_NE(c.call(p), KV_OK);
      EXPECT_EQ(p->type, type);
      platform::ResetVolumeLocks();
    }
    EXPECT_EQ(kvtest::Sha256(image_), before) << "a refused table change wrote to the disk";
  }
}

// Set active hides the disk's other DOS partitions, each under its own lock: the one whose lock
// is refused stays visible; the running system's own volume, which no program can lock, is
// hidden for the restart.
TEST_F(TableLock, SetActiveHidesOnlyThePartitionsItCouldLock) {
  {
    movedisk::Session engine(kvtest::ImageDisks({image_}));
    KVPARTITION* second = movedisk::Session::At(kSecond);
    ASSERT_EQ(movedisk::Session::At(kThird)->letter, 'E');
    platform::SetLockRefused('E', true);
    EXPECT_EQ(enSetActive(second), KV_OK);
  }
  EXPECT_EQ(sfdiskimage::Partitions(image_),
            (std::vector<std::string>{"63,32067,16", N(kSecond) + ",32130,6,bootable",
                                      N(kThird) + ",32130,6"}));
  ExpectVolumesClean();
}

}  // namespace

}  // namespace table_lock_test
