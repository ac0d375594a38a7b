// NTFS resizes that stop: refusals decided before anything is written (the image keeps its
// hash), a shrink and a grow that fail once the volume has begun to change (the volume keeps
// its old size and every file), and the progress levels with the cancel they offer.  The
// volumes are made by mkntfs and filled with ntfscp inside an MBR disk image; checked with
// ntfsresize, ntfsfix, ntfscluster, istat and sfdisk.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/ntfs/ntfs_services.h"
#include "engine/kvpart.h"
#include "engine/uibridge.h"
#include "ntfs_fixture.h"
#include "platform/disk_driver.h"
#include "platform/winerror.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_resize_failure_test {

namespace {

using namespace ntfstest;
using namespace ntfstest::resize;

// A used cluster that no file owns lies above the cut: the relocation pass moves every file,
// then finds it still there (728).  The shrink is taken back whole: the table entry as it was
// with the real type, every sector that means something to the volume as it was (the files
// back where they were, "$Bad" over every old cluster), and ntfsresize finds the same one fault
// as before.
TEST(NtfsResize, AShrinkThatFailsAfterTheRelocationKeepsTheOldSize) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "f", 64, 1024, High(), kDiskSectors);
  const std::string damaged = disk.Part();
  Sh(ntfstest::Python() + Q(kCorrupt) + " lost " + Q(damaged) + " 8");
  disk.PutPart(damaged);
  const std::string before = Accounting(damaged);
  ASSERT_NE(before.find("Totally 8 cluster accounting mismatches"), std::string::npos) << before;
  const uint64_t clusters = ClusterCount(damaged);
  const uint32_t sectors = Cylinders(disk, 60);
  const std::string was = DigestBesidesFreeClusters(disk.image(), damaged, kStart, disk.sectors());

  kvtest::DebugCapture log;
  EXPECT_EQ(Resize(disk, sectors), ERR_NTFS_LEFT_IN_REGION);
  // It did move files before it failed.
  EXPECT_NE(log.text().find("writes taken back"), std::string::npos);
  ExpectEntry(disk, disk.sectors(), "7");
  EXPECT_EQ(DigestBesidesFreeClusters(disk.image(), damaged, kStart, disk.sectors()), was);
  const std::string part = disk.Part();
  Sh("ntfsfix -n " + Q(part));
  EXPECT_EQ(Accounting(part), before);
  EXPECT_EQ(ClusterCount(part), clusters);
  ExpectFilesKept(part);
  const std::string bad = IstatRuns(part, FRS_BADCLUS);
  EXPECT_NE(bad.find("Name: $Bad   Non-Resident   size: " + std::to_string(clusters * 1024)),
            std::string::npos)
      << bad;
}

// A used cluster that no file owns lies in the new middle cluster, which the centre copy
// keeps free: the grow fails after the table entry took the new size (728).  The grow is taken
// back whole: the entry its old size and type again, every sector that means something to the
// volume as it was ("$Bad" over the old clusters only, every file whole), and ntfsresize finds
// the same one fault as before.
TEST(NtfsResize, AGrowThatFailsAfterTheTableChangeKeepsTheOldSize) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "g", 16, 512, FileOptions(), kDiskSectors);
  const uint32_t sectors = Cylinders(disk, 150);
  const uint32_t middle = sectors / 2;   // 512-byte clusters
  const uint64_t clusters = ClusterCount(disk.Part());
  ASSERT_LT(middle, clusters);
  ASSERT_NE(Sh("ntfscluster -f -c " + std::to_string(middle) + " " + Q(disk.Part())).find("no inode found"),
            std::string::npos);
  disk.MarkClusterUsed(middle);
  const std::string before = Accounting(disk.Part());
  ASSERT_NE(before.find("Totally 1 cluster accounting mismatches"), std::string::npos) << before;
  const std::string pristine = disk.Part(kStart, dir / "pristine.vol");
  const std::string was = DigestBesidesFreeClusters(disk.image(), pristine, kStart, sectors);

  EXPECT_EQ(Resize(disk, sectors), ERR_NTFS_LEFT_IN_REGION);
  ExpectEntry(disk, disk.sectors(), "7");
  EXPECT_EQ(DigestBesidesFreeClusters(disk.image(), pristine, kStart, sectors), was);
  const std::string part = disk.Part();
  Sh("ntfsfix -n " + Q(part));
  EXPECT_EQ(Accounting(part), before);
  EXPECT_EQ(ClusterCount(part), clusters);
  ExpectFilesKept(part);
  const std::string bad = IstatRuns(part, FRS_BADCLUS);
  EXPECT_NE(bad.find("Name: $Bad   Non-Resident   size: " + std::to_string(clusters * 512)), std::string::npos)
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
      Sh(ntfstest::Python() + Q(kCorrupt) + " restart " + Q(part) + " 3 0");
      disk.PutPart(part);
    }
    const std::string before = kvtest::ContentDigest(disk.image());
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
    EXPECT_EQ(kvtest::ContentDigest(disk.image()), before);
  }
}

// Records the captions of the progress reports in the order they first show, and cancels
// every report from the one that carries `cancelFrom` on (0: never; -1: from the first).
class ProgressBridge : public UIBRIDGE {
 public:
  explicit ProgressBridge(int32_t cancelFrom) : cancelFrom_(cancelFrom) {}
  KVRET Progress(const PROGRESS_INFO* info, uint32_t flags) override {
    const int32_t caption = info->subCaption[0];
    if (caption != 0 && (captions.empty() || captions.back() != caption)) captions.push_back(caption);
    if (caption == kChanging || caption == kClearing || caption == kWriting)
      cancelOfferedWhileChanging = cancelOfferedWhileChanging || (flags & PROGRESS_FLAG_CAN_CANCEL);
    cancelling_ = cancelling_ || cancelFrom_ == -1 || (cancelFrom_ != 0 && caption == cancelFrom_);
    return cancelling_ ? ERR_CANCELLED : KV_OK;
  }
  static constexpr int32_t kReading = 1037, kTesting = 1005, kClearing = 1012, kChanging = 1004,
                           kWriting = 1039;
  std::vector<int32_t> captions;
  bool cancelOfferedWhileChanging = false;

 private:
  int32_t cancelFrom_;
  bool cancelling_ = false;
};

// The levels a resize goes through; cancelling works while the volume is only read, and is
// no longer offered once it changes.
TEST(NtfsResize, ProgressCaptionsAndCancelling) {
  using B = ProgressBridge;
  struct Case {
    const char* name;
    uint32_t percent;
    uint32_t options;
    int32_t cancelFrom;
    KVRET result;
    std::vector<int32_t> captions;
  };
  const Case cases[] = {
      {"shrink", 60, 0, 0, KV_OK, {B::kReading, B::kClearing, B::kWriting}},
      {"grow with the surface test", 200, 1, 0, KV_OK, {B::kReading, B::kTesting, B::kChanging, B::kWriting}},
      {"shrink cancelled while reading", 60, 0, -1, ERR_CANCELLED, {B::kReading}},
      {"shrink cancelled while changing", 60, 0, B::kClearing, KV_OK, {B::kReading, B::kClearing, B::kWriting}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    NtfsDisk disk(dir, "p", 16, 512, FileOptions(), kDiskSectors);
    const std::string before = kvtest::ContentDigest(disk.image());
    const uint32_t sectors = Cylinders(disk, c.percent);
    B bridge(c.cancelFrom);
    {
      ScopedUiBridge install(&bridge);
      EXPECT_EQ(Resize(disk, sectors, c.options), c.result);
    }
    EXPECT_EQ(bridge.captions, c.captions);
    EXPECT_FALSE(bridge.cancelOfferedWhileChanging);
    if (c.result != KV_OK) {
      EXPECT_EQ(kvtest::ContentDigest(disk.image()), before);
    } else {
      ExpectEntry(disk, sectors, "7");
      Sh("ntfsresize --info -f " + Q(Extract(disk, sectors, dir / "after.vol")));
    }
  }
}

uint64_t BootTotalSectors(const std::string& image) {
  const std::vector<uint8_t> boot = kvtest::ReadFileRange(image, uint64_t{kStart} * 512, 512);
  uint64_t total = 0;
  for (int i = 7; i >= 0; --i) total = total << 8 | boot[40 + i];
  return total;
}

// The first sector of each write request of a shrink that succeeds.
std::vector<uint64_t> ShrinkWrites(const std::string& image, uint32_t newSectors) {
  std::vector<uint64_t> firsts;
  auto engine = kvtest::ImageEngineSession(image);
  platform::Disk* d = engine->driverDisk(0);
  KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return firsts;
  d->ClearLogs();
  EXPECT_EQ(ntfsResize(p, newSectors, 0), KV_OK);
  for (const platform::DiskRequest& r : d->RequestLog())
    if (r.op == platform::DiskRequest::Op::Write) firsts.push_back(r.lba);
  return firsts;
}

// Puts back every sector of `image` that a write request of `log` asked for, from `pristine`.
void PutBack(const std::string& pristine, const std::string& image,
             const std::vector<platform::DiskRequest>& log) {
  std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(out.good()) << image;
  for (const platform::DiskRequest& r : log) {
    if (r.op != platform::DiskRequest::Op::Write) continue;
    const std::vector<uint8_t> bytes = kvtest::ReadFileRange(pristine, r.lba * 512, size_t{r.count} * 512);
    out.seekp(static_cast<std::streamoff>(r.lba * 512));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_TRUE(out.good()) << image;
}

// A shrink that meets an unwritable sector: each write of a shrink that succeeds is made to
// fail in turn (a bad sector where it begins).  Every write from the table change on is
// tried, and an even sample of those before it.  The shrink fails, and the table entry and
// the boot sector name the same size, both the old one or both the new one; the entry has
// its real type, ntfsfix and ntfsresize accept the volume at that size and every file reads
// back whole.
TEST(NtfsResize, AShrinkThatMeetsAnUnwritableSectorKeepsTheEntryAndTheBootSectorInStep) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "w", 32, 512, " --file a.bin=300000:2 --file b.txt=5000:3", kDiskSectors);
  const uint32_t oldSectors = disk.sectors();
  const uint64_t oldTotal = BootTotalSectors(disk.image());
  // $MFTMirr, in the middle of the volume, stays where it is.
  const uint32_t newSectors = Cylinders(disk, 75);
  // One look at a volume of `sectors` sectors: ntfsfix, ntfsresize's cluster accounting (no
  // cluster a file names is free), then the hash of each file.
  auto judge = [&](uint32_t sectors) {
    const std::string part = dir / "part.vol";
    return Sh("dd if=" + Q(disk.image()) + " of=" + Q(part) + " bs=1M iflag=skip_bytes,count_bytes skip=" +
              std::to_string(uint64_t{kStart} * 512) + " count=" + std::to_string(uint64_t{sectors} * 512) +
              " conv=sparse status=none && { ntfsfix -n " + Q(part) + " > " + Q(part + ".log") +
              " || { cat " + Q(part + ".log") + "; false; }; } && { ntfsresize --info -f " + Q(part) +
              " > " + Q(part + ".log") + " || { cat " + Q(part + ".log") + "; false; }; } && ntfscat -f " + Q(part) +
              " a.bin | sha256sum && ntfscat -f " + Q(part) + " b.txt | sha256sum");
  };
  const std::string files = judge(oldSectors);
  const std::string pristine = dir / "pristine.img";
  EXPECT_TRUE(kvtest::CopySparse(disk.image(), pristine)) << disk.image();
  const std::vector<uint64_t> writes = ShrinkWrites(disk.image(), newSectors);
  const uint64_t newTotal = BootTotalSectors(disk.image());
  ASSERT_LT(newTotal, oldTotal);
  ASSERT_EQ(FirstTableEntry(disk.image()).count, newSectors);
  EXPECT_EQ(judge(newSectors), files);
  EXPECT_TRUE(kvtest::CopySparse(pristine, disk.image())) << pristine;
  // The last two writes of the table sector give the entry its new size and its real type.
  std::vector<size_t> tableWrites;
  for (size_t k = 0; k < writes.size(); ++k)
    if (writes[k] == 0) tableWrites.push_back(k);
  ASSERT_GE(tableWrites.size(), 3u);
  const size_t tableChange = tableWrites[tableWrites.size() - 2];
  std::vector<size_t> tried;
  const size_t step = tableChange / 8 + 1;
  for (size_t k = 0; k < tableChange; k += step) tried.push_back(k);
  for (size_t k = tableChange; k < writes.size(); ++k) tried.push_back(k);

  size_t backToOld = 0;
  for (size_t k : tried) {
    SCOPED_TRACE("write " + std::to_string(k + 1) + " of " + std::to_string(writes.size()) + ", sector " +
                 std::to_string(writes[k]));
    std::vector<platform::DiskRequest> log;
    {
      auto engine = kvtest::ImageEngineSession(disk.image());
      engine->driverDisk(0)->Faults().badWrite[writes[k]] = platform::kErrorWriteFault;
      KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
      ASSERT_NE(p, nullptr);
      const KVRET result = ntfsResize(p, newSectors, 0);
      // A header slot of the step record (in the gap before the partition) that takes no
      // write leaves the other slot to take the headers: the shrink goes through.
      if (writes[k] >= kStart) EXPECT_NE(result, KV_OK);
      log = engine->driverDisk(0)->RequestLog();
    }
    const TableEntry entry = FirstTableEntry(disk.image());
    const uint64_t total = BootTotalSectors(disk.image());
    EXPECT_EQ(entry.type, 0x07);
    if (entry.count == oldSectors) {
      EXPECT_EQ(total, oldTotal);
      ++backToOld;
    } else {
      EXPECT_EQ(entry.count, newSectors);
      EXPECT_EQ(total, newTotal);
    }
    EXPECT_EQ(judge(entry.count), files);
    PutBack(pristine, disk.image(), log);
  }
  RecordProperty("writes", static_cast<int>(writes.size()));
  RecordProperty("tried", static_cast<int>(tried.size()));
  EXPECT_GT(backToOld, 0u);
}

}  // namespace

}  // namespace ntfs_resize_failure_test
