// What a move plans, and what it does when a step after its first write fails: a logical
// partition that another tool ended in the device's last cylinder, which the device holds only
// in part, moves down with its own size; a move whose final table write fails while its old
// place is still whole puts the old tables back itself, with no journal left for the next
// start.  On images laid out by sfdisk and filled by mkfs.fat and mtools, judged by sfdisk -d
// and --verify, fsck.fat -n and every file's hash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/enapi.h"
#include "engine/kvapi.h"
#include "engine/kvmove.h"
#include "engine/uibridge.h"
#include "outside_layouts.h"
#include "platform/winerror.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace move_plan_test {

namespace {

using outside::ContentDigest;
using outside::FileHashes;
using outside::FsckExit;
using outside::HashOf;
using outside::ImageSession;
using outside::MakeLayout;
using outside::Part;
using outside::SfdiskEntries;
using outside::StopEngine;
using outside::SfdiskVerify;

// 256 MiB: 32 whole cylinders of 255 x 63 sectors (514080) and 10208 sectors of a 33rd.
constexpr uint64_t kDiskSectors = 524288;


// A later start of the engine finds no move to finish or undo.
void NoMoveLeft(const std::string& image) {
  ImageSession session({image}, "/IPE");
  EXPECT_EQ(kvMoveResumeReportCount(), 0);
  StopEngine(session);
}

TEST(MovePlan, ALogicalPartitionEndingInThePartialLastCylinderMovesDownWithItsOwnSize) {
  // The last logical partition ends with the device, past its last whole cylinder; the room
  // before it was freed.  Moved down over part of its old place, it keeps its size.
  const std::vector<Part> parts = {
      {2048, 204800, 0x06, ""},
      {206848, 317440, 0x05, ""},
      {208896, 100000, 0x06, ""},
      {406851, 117437, 0x06, "fat16"},
  };
  kvtest::TempDir dir;
  const std::string image = MakeLayout(dir, "disk.img", kDiskSectors, parts, 3000000);
  const std::string files = FileHashes(dir, image, 406851);
  ASSERT_FALSE(files.empty());
  // The other partitions' sectors (the tables around them change).
  const std::string first = HashOf(image, 2048, 204800);
  const std::string second = HashOf(image, 208896, 100000);
  uint32_t now = 0;
  {
    ImageSession session({image}, "/IPE");
    KVPARTITION* p = ImageSession::At(406851);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(enMove(p, 326526, 0), KV_OK);
    now = p->firstSector;
    EXPECT_EQ(now, 326526u);
    EXPECT_EQ(p->sectorCount, 117437u);
    EXPECT_EQ(p->type, 0x06);
    StopEngine(session);
  }
  std::string report;
  EXPECT_EQ(SfdiskVerify(image, &report), 0) << report;
  const auto entries = SfdiskEntries(image);
  ASSERT_EQ(entries.count(now), 1u);
  EXPECT_EQ(entries.at(now).count, 117437u);
  EXPECT_EQ(entries.at(now).type, 0x06u);
  EXPECT_EQ(FsckExit(image, now, 117437, &report), 0) << report;
  EXPECT_EQ(FileHashes(dir, image, now), files);
  EXPECT_EQ(HashOf(image, 2048, 204800), first);
  EXPECT_EQ(HashOf(image, 208896, 100000), second);
  NoMoveLeft(image);
}

// Makes the sector that holds the moving partition's entry unwritable once its data is under
// way: the move's last table step fails.
class FailingEntryBridge : public UIBRIDGE {
 public:
  FailingEntryBridge(platform::Disk& disk, const KVPARTITION* record)
      : disk_(disk), record_(record) {}
  KVRET Progress(const PROGRESS_INFO* info, uint32_t flags) override {
    for (int32_t caption : info->subCaption)
      if (caption == CAPTION_MOVING_DATA && !armed_) {
        armed_ = true;
        sector_ = record_->tableSector;
        disk_.Faults().badWrite[sector_] = platform::kErrorWriteFault;
      }
    return UIBRIDGE::Progress(info, flags);
  }
  bool armed() const { return armed_; }
  uint32_t sector() const { return sector_; }

 private:
  platform::Disk& disk_;
  const KVPARTITION* record_;
  bool armed_ = false;
  uint32_t sector_ = 0;
};

TEST(MovePlan, AMoveWhoseLastTableWriteFailsBeforeItsOldPlaceIsWrittenPutsTheOldStateBack) {
  struct Case {
    const char* name;
    uint32_t wanted;
  };
  // Apart from the old place, and over part of it with the data all below the old start (so
  // that the old place is never written).
  const Case cases[] = {{"apart", 90000}, {"overlapping", 185000}};
  const std::vector<Part> parts = {
      {2048, 40000, 0x06, ""},
      {43008, 366592, 0x05, ""},
      {45056, 30000, 0x06, ""},
      {200000, 30000, 0x06, "fat16"},
  };
  kvtest::TempDir dir;
  const std::string pristine = MakeLayout(dir, "pristine.img", 409600, parts, 300000);
  const std::string files = FileHashes(dir, pristine, 200000);
  const std::string data = HashOf(pristine, 200000, 30000);
  const std::string image = dir / "disk.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
    const auto before = SfdiskEntries(image);
    {
      ImageSession session({image}, "/IPE");
      KVPARTITION* p = ImageSession::At(200000);
      ASSERT_NE(p, nullptr);
      FailingEntryBridge bridge(session.Disk(), p);
      KVRET ret;
      {
        ScopedUiBridge install(&bridge);
        ret = enMove(p, c.wanted, 0);
      }
      EXPECT_TRUE(bridge.armed());
      EXPECT_EQ(ret, ERR_WRITE_FAULT);
      session.Disk().Faults().badWrite.clear();
      EXPECT_EQ(p->firstSector, 200000u);
      EXPECT_EQ(p->sectorCount, 30000u);
      EXPECT_EQ(p->type, 0x06);
      EXPECT_EQ(p->flags & PART_MARKER_TYPE, 0u);
      StopEngine(session);
    }
    std::string report;
    EXPECT_EQ(SfdiskVerify(image, &report), 0) << report;
    const auto after = SfdiskEntries(image);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [start, e] : before) {
      ASSERT_EQ(after.count(start), 1u) << start;
      EXPECT_EQ(after.at(start).count, e.count) << start;
      EXPECT_EQ(after.at(start).type, e.type) << start;
    }
    EXPECT_EQ(HashOf(image, 200000, 30000), data);
    EXPECT_EQ(FsckExit(image, 200000, 30000, &report), 0) << report;
    EXPECT_EQ(FileHashes(dir, image, 200000), files);
    NoMoveLeft(image);
  }
}

}   // namespace

}   // namespace move_plan_test
