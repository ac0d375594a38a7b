// The barriers of an NTFS shrink and grow that move files: the disk may put the writes between
// two flushes on stable storage in any order, so the write log must show a flush after the
// data a record now names (and the bitmap sectors that mark those clusters used) and before
// that record's write, and a flush after a record stops naming a cluster and before anything
// is written into that cluster.  The files are many, so the flushes must come per batch of
// them, not per file.  And a power loss that keeps the later writes between two flushes and
// loses the earlier ones leaves every file whole.
//
// The log is judged against the image as it was: every write that lands in $MFT (at its place
// before the resize) makes the record it touches read again, and the clusters its non-resident
// attributes name are compared with those it named before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/ntfs/ntfs_services.h"
#include "engine/kvpart.h"
#include "engine/ntfs/ntfsvol.h"
#include "ntfs_fixture.h"
#include "platform/disk_driver.h"
#include "platform/winerror.h"
#include "prefix_replay.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_resize_barrier_test {

namespace {

using namespace ntfstest;

constexpr uint32_t kDiskSectors = 17 * kCylinder;
constexpr uint32_t kVolumeMib = 64;
constexpr uint32_t kClusterBytes = 1024;
constexpr uint32_t kSmallFiles = 40;
constexpr uint32_t kData = 0x80;

std::vector<std::string> Files() {
  std::vector<std::string> files = {"a.bin=300000:2", "b.txt=5000:3", "c.bin=1200000:4"};
  for (uint32_t i = 0; i < kSmallFiles; ++i)
    files.push_back("s" + std::to_string(i) + ".bin=" + std::to_string(3000 + 700 * i) + ":" +
                    std::to_string(10 + i));
  return files;
}

using Clusters = std::set<uint64_t>;

// A run of clusters of a non-resident attribute (mapping pairs), decoded; false when they do
// not parse.
bool DecodeRuns(const uint8_t* p, const uint8_t* end, Clusters* into) {
  int64_t lcn = 0;
  while (p < end && *p != 0) {
    const uint32_t lengthBytes = *p & 0x0F, offsetBytes = *p >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 ||
        p + 1 + lengthBytes + offsetBytes > end)
      return false;
    uint64_t length = 0;
    for (uint32_t i = 0; i < lengthBytes; ++i) length |= uint64_t{p[1 + i]} << (8 * i);
    if (offsetBytes != 0) {
      int64_t delta = 0;
      for (uint32_t i = 0; i < offsetBytes; ++i)
        delta |= int64_t{p[1 + lengthBytes + i]} << (8 * i);
      if (p[lengthBytes + offsetBytes] & 0x80) delta -= int64_t{1} << (8 * offsetBytes);
      lcn += delta;
      for (uint64_t c = 0; c < length; ++c) into->insert(static_cast<uint64_t>(lcn) + c);
    }
    p += 1 + lengthBytes + offsetBytes;
  }
  return true;
}

// The clusters a file record's non-resident attributes (of `onlyType` when not 0) name; false
// when the record is torn (its update sequence does not match) or not a record.
bool RecordClusters(std::vector<uint8_t> record, Clusters* clusters, uint32_t onlyType = 0) {
  if (record.size() < 1024 || std::memcmp(record.data(), "FILE", 4) != 0) return false;
  const uint32_t usa = NtfsGet16(&record[4]), count = NtfsGet16(&record[6]);
  if (usa + 2 * count > record.size() || count * 512 < record.size() + 512) return false;
  for (uint32_t s = 1; s < count; ++s) {
    uint8_t* tail = &record[s * 512 - 2];
    if (NtfsGet16(tail) != NtfsGet16(&record[usa])) return false;
    std::memcpy(tail, &record[usa + 2 * s], 2);
  }
  if (!(NtfsGet16(&record[22]) & 1)) return true;   // not in use: names nothing
  for (uint32_t at = NtfsGet16(&record[20]); at + 16 <= record.size();) {
    const uint8_t* a = &record[at];
    const uint32_t type = NtfsGet32(a), length = NtfsGet32(a + 4);
    if (type == 0xFFFFFFFFu) return true;
    if (length < 16 || at + length > record.size()) return false;
    const bool wanted = a[8] != 0 && (onlyType == 0 || type == onlyType);
    if (wanted && !DecodeRuns(a + NtfsGet16(a + 32), a + length, clusters)) return false;
    at += length;
  }
  return true;
}

struct Finding {
  size_t recordWrites = 0;   // writes of records that name moved clusters
  size_t reused = 0;         // writes into clusters a record had stopped naming
  std::vector<std::string> faults;
};

// The pristine partition and a resize's logs, judged.
class Judge {
 public:
  explicit Judge(const std::string& part) : part_(part) {
    const std::vector<uint8_t> boot = kvtest::ReadFileRange(part, 0, 512);
    spc_ = boot[13];
    const int8_t perRecord = static_cast<int8_t>(boot[0x40]);
    recordSectors_ = perRecord > 0 ? perRecord * spc_ : (1u << -perRecord) / 512;
    const uint64_t mftLcn = NtfsGet64(&boot[0x30]);
    Clusters mft;
    EXPECT_TRUE(RecordClusters(Read(mftLcn * spc_, recordSectors_), &mft, kData));
    // The record numbers in $MFT's order (its clusters ascending is enough: it is one run here).
    for (uint64_t c : mft) mftSectors_.push_back(c * spc_);
    Clusters bitmap;
    EXPECT_TRUE(RecordClusters(Read(Sector(6), recordSectors_), &bitmap, kData));
    bitmapClusters_.assign(bitmap.begin(), bitmap.end());
    EXPECT_FALSE(bitmapClusters_.empty());
  }

  // The clusters some record names that the volume bitmap marks free (at most `limit`).
  std::vector<uint64_t> NamedButFree(size_t limit = 10) const {
    std::vector<uint64_t> out;
    const size_t records = mftSectors_.size() * spc_ / recordSectors_;
    for (uint64_t r = 0; r < records && out.size() < limit; ++r) {
      Clusters named;
      if (!RecordClusters(Read(Sector(r), recordSectors_), &named)) continue;
      for (uint64_t c : named) {
        const uint64_t sector = BitmapSector(c);
        const std::vector<uint8_t> bits = Read(sector, 1);
        if (sector != 0 && !(bits[c / 8 % 512] >> (c % 8) & 1) && out.size() < limit)
          out.push_back(c);
      }
    }
    return out;
  }

  // Whether a partition sector lies in $MFT where it was before the resize.
  bool InMft(uint64_t sector) const {
    uint64_t record = 0;
    return RecordOf(sector, &record);
  }

  Finding Check(const std::vector<platform::WrittenSector>& log,
                const std::vector<uint64_t>& flushes) {
    Finding out;
    std::map<uint64_t, Clusters> named;     // record number -> the clusters it names now
    std::map<uint64_t, size_t> lastWrite;   // partition sector -> the last write into it
    std::map<uint64_t, size_t> freedAt;     // cluster -> the record write that stopped naming it
    auto barrier = [&](size_t from, size_t to) {
      return std::any_of(flushes.begin(), flushes.end(),
                         [&](uint64_t f) { return f >= from && f <= to; });
    };
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].lba < kStart) continue;
      const uint64_t sector = log[i].lba - kStart;
      const uint64_t cluster = sector / spc_;
      overlay_[sector] = log[i].data;
      const auto freed = freedAt.find(cluster);
      out.reused += freed != freedAt.end() ? 1 : 0;
      if (freed != freedAt.end() && !barrier(freed->second + 1, i))
        out.faults.push_back("write " + std::to_string(i) + " into cluster " +
                             std::to_string(cluster) + " freed by the record write " +
                             std::to_string(freed->second) + " without a barrier between");
      uint64_t record = 0;
      if (RecordOf(sector, &record)) {
        const uint64_t first = Sector(record);
        Clusters now;
        if (RecordClusters(Read(first, recordSectors_), &now)) {
          if (named.count(record) == 0)
            RecordClusters(Pristine(first, recordSectors_), &named[record]);
          const Clusters& before = named[record];
          // The write of the record began with the first of the writes into it just before.
          size_t start = i;
          while (start > 0 && log[start - 1].lba >= kStart + first &&
                 log[start - 1].lba < kStart + first + recordSectors_)
            --start;
          bool moved = false;
          for (uint64_t c : now) {
            if (before.count(c) != 0) continue;
            moved = true;
            for (uint64_t at : {c * spc_, BitmapSector(c)}) {
              for (uint64_t s = at; s < at + (at == c * spc_ ? spc_ : 1); ++s) {
                const auto w = lastWrite.find(s);
                if (w != lastWrite.end() && !barrier(w->second + 1, start))
                  out.faults.push_back("record " + std::to_string(record) + " written at " +
                                       std::to_string(start) + " names cluster " +
                                       std::to_string(c) + " whose sector " + std::to_string(s) +
                                       " was written at " + std::to_string(w->second) +
                                       " without a barrier between");
              }
            }
          }
          for (uint64_t c : before)
            if (now.count(c) == 0) freedAt[c] = i;
          for (uint64_t c : now) freedAt.erase(c);
          out.recordWrites += moved ? 1 : 0;
          named[record] = now;
        }
      }
      lastWrite[sector] = i;
    }
    return out;
  }

 private:
  std::vector<uint8_t> Pristine(uint64_t sector, uint32_t count) const {
    return kvtest::ReadFileRange(part_, sector * 512, size_t{count} * 512);
  }
  std::vector<uint8_t> Read(uint64_t sector, uint32_t count) const {
    std::vector<uint8_t> bytes = Pristine(sector, count);
    for (uint32_t s = 0; s < count; ++s) {
      const auto o = overlay_.find(sector + s);
      if (o != overlay_.end())
        std::copy(o->second.begin(), o->second.end(), bytes.begin() + s * 512);
    }
    return bytes;
  }
  // The record a partition sector of the old $MFT holds.
  bool RecordOf(uint64_t sector, uint64_t* record) const {
    for (size_t i = 0; i < mftSectors_.size(); ++i)
      if (sector >= mftSectors_[i] && sector < mftSectors_[i] + spc_) {
        *record = (i * spc_ + sector - mftSectors_[i]) / recordSectors_;
        return true;
      }
    return false;
  }
  uint64_t Sector(uint64_t record) const {
    const uint64_t offset = record * recordSectors_;
    return mftSectors_[offset / spc_] + offset % spc_;
  }
  // The sector of $Bitmap (at its place before the resize) that holds cluster `c`'s bit.
  uint64_t BitmapSector(uint64_t c) const {
    const uint64_t byte = c / 8;
    const uint64_t index = byte / (spc_ * 512);
    if (index >= bitmapClusters_.size()) return 0;
    return bitmapClusters_[index] * spc_ + byte % (spc_ * 512) / 512;
  }

  std::string part_;
  uint32_t spc_ = 1;
  uint32_t recordSectors_ = 2;
  std::vector<uint64_t> mftSectors_;   // the first sector of each cluster of $MFT
  std::vector<uint64_t> bitmapClusters_;
  std::map<uint64_t, std::vector<uint8_t>> overlay_;
};

class NtfsResizeBarrier : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kvtest::TempDir;
    disk_ = new NtfsDisk(*dir_, "b", kVolumeMib, kClusterBytes,
                         NtfsDisk::PlacedHigh{{"38M", "5M"}, Files()}, kDiskSectors);
    EXPECT_TRUE(kvtest::CopySparse(disk_->image(), Pristine())) << disk_->image();
  }
  static void TearDownTestSuite() {
    delete disk_;
    delete dir_;
  }
  static std::string Pristine() { return *dir_ / "pristine.img"; }

  // The resize of the pristine image to `cylinders`, with its write and flush logs.
  static void LoggedResize(uint32_t cylinders, std::vector<platform::WrittenSector>* log,
                           std::vector<uint64_t>* flushes) {
    EXPECT_TRUE(kvtest::CopySparse(Pristine(), disk_->image())) << Pristine();
    auto engine = kvtest::ImageEngineSession(disk_->image());
    platform::Disk* disk = engine->driverDisk(0);
    KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
    ASSERT_NE(p, nullptr);
    disk->ClearLogs();
    ASSERT_EQ(ntfsResize(p, cylinders * kCylinder - kStart, 0), KV_OK);
    *log = disk->WriteLog();
    *flushes = disk->FlushLog();
  }

  static kvtest::TempDir* dir_;
  static NtfsDisk* disk_;
};

kvtest::TempDir* NtfsResizeBarrier::dir_ = nullptr;
NtfsDisk* NtfsResizeBarrier::disk_ = nullptr;

TEST_F(NtfsResizeBarrier, MovedFilesAreOrderedByBarriersInBatches) {
  const struct {
    const char* name;
    uint32_t cylinders;
    size_t movedAtLeast;   // records written with moved clusters
  } kCases[] = {{"shrink", 5, kSmallFiles}, {"grow", 16, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(kvtest::CopySparse(Pristine(), disk_->image())) << Pristine();
    const std::string part = disk_->Part(kStart, *dir_ / "pristine.vol");
    std::vector<platform::WrittenSector> log;
    std::vector<uint64_t> flushes;
    LoggedResize(c.cylinders, &log, &flushes);
    if (HasFatalFailure()) return;
    Judge judge(part);
    const Finding found = judge.Check(log, flushes);
    for (size_t i = 0; i < found.faults.size() && i < 10; ++i) ADD_FAILURE() << found.faults[i];
    EXPECT_TRUE(found.faults.empty()) << found.faults.size() << " faults";
    EXPECT_GE(found.recordWrites, c.movedAtLeast);
    // Batches: far fewer barriers than moved files (beside the step record's own: its headers,
    // its table edits, the making of the new size's writes and its clearing).
    constexpr size_t kStepRecordBarriers = 10;
    EXPECT_LE(flushes.size(), kStepRecordBarriers + 8u + found.recordWrites / 8)
        << found.recordWrites << " records moved";
    RecordProperty(std::string(c.name) + " records moved", static_cast<int>(found.recordWrites));
    RecordProperty(std::string(c.name) + " flushes", static_cast<int>(flushes.size()));
    RecordProperty(std::string(c.name) + " sectors written into freed clusters",
                   static_cast<int>(found.reused));
    const std::string after =
        resize::Extract(*disk_, c.cylinders * kCylinder - kStart, *dir_ / "after.vol");
    resize::ExpectFilesKept(after);
    Sh("ntfsfix -n " + Q(after));
  }
}

// A power loss that keeps the later writes between two barriers and loses the earlier ones
// (the first half of each stretch between flushes): every file still reads back whole.
TEST_F(NtfsResizeBarrier, FilesSurviveTheLossOfEarlierWritesBetweenBarriers) {
  std::vector<std::string> files;
  std::vector<std::string> hashes;
  const std::vector<std::string> all = Files();
  for (size_t i = 0; i < all.size(); i += i < 3 ? 1 : 4) {
    const std::string& file = all[i];
    const size_t eq = file.find('='), colon = file.find(':');
    files.push_back(file.substr(0, eq));
    hashes.push_back(resize::Hash(Python() + Q(kScript) + " payload " +
                                  file.substr(eq + 1, colon - eq - 1) + " " +
                                  file.substr(colon + 1)));
  }
  const uint32_t newSectors = 5 * kCylinder - kStart;
  std::vector<platform::WrittenSector> log;
  std::vector<uint64_t> flushes;
  LoggedResize(5, &log, &flushes);
  if (HasFatalFailure()) return;
  size_t judged = 0;
  for (size_t k = 0, from = 0; k <= flushes.size(); ++k) {
    const size_t to = k < flushes.size() ? flushes[k] : log.size();
    const size_t lost = (to - from) / 2;
    if (lost != 0) {
      SCOPED_TRACE("writes " + std::to_string(from) + " to " + std::to_string(from + lost - 1) +
                   " of " + std::to_string(log.size()) + " lost, the next " +
                   std::to_string(to - from - lost) + " kept");
      std::vector<platform::WrittenSector> kept(log.begin(), log.begin() + from);
      kept.insert(kept.end(), log.begin() + from + lost, log.begin() + to);
      prefixtest::Replay replay(Pristine(), kStart, std::max(newSectors, disk_->sectors()), kept,
                                *dir_ / "work.vol");
      replay.PlayTo(kept.size());
      const std::string part = replay.CopyOut(*dir_ / "part.vol", replay.EntrySectors());
      for (size_t i = 0; i < files.size(); ++i)
        ASSERT_EQ(resize::Hash("ntfscat -f " + Q(part) + " " + files[i]), hashes[i]) << files[i];
      ++judged;
    }
    from = to;
  }
  EXPECT_GE(judged, 3u);
  RecordProperty("states judged", static_cast<int>(judged));
}

// A shrink whose record writes fail, one write into $MFT at a time (the first and the last of
// a successful shrink's, and one between): the shrink stops and the volume keeps its old size
// with every file whole, and no cluster a record on disk names is left free in the bitmap,
// whichever records of the batch had reached the disk.
TEST_F(NtfsResizeBarrier, AShrinkWhoseRecordWriteFailsLeavesNoNamedClusterFree) {
  const std::string part = disk_->Part(kStart, *dir_ / "pristine.vol");
  std::vector<platform::WrittenSector> log;
  std::vector<uint64_t> flushes;
  LoggedResize(5, &log, &flushes);
  if (HasFatalFailure()) return;
  Judge judge(part);
  std::vector<uint64_t> mftWrites;
  for (const platform::WrittenSector& w : log)
    if (w.lba >= kStart && judge.InMft(w.lba - kStart)) mftWrites.push_back(w.lba);
  ASSERT_GE(mftWrites.size(), 3u);
  for (uint64_t lba : {mftWrites.front(), mftWrites[mftWrites.size() / 2], mftWrites.back()}) {
    SCOPED_TRACE("sector " + std::to_string(lba));
    EXPECT_TRUE(kvtest::CopySparse(Pristine(), disk_->image())) << Pristine();
    {
      auto engine = kvtest::ImageEngineSession(disk_->image());
      engine->driverDisk(0)->Faults().badWrite[lba] = platform::kErrorWriteFault;
      KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
      ASSERT_NE(p, nullptr);
      EXPECT_NE(ntfsResize(p, 5 * kCylinder - kStart, 0), KV_OK);
    }
    const std::string after = resize::Extract(*disk_, disk_->sectors(), *dir_ / "after.vol");
    // Clusters copied for records that never reached the disk may stay marked: space a check
    // gives back, not data.
    const std::vector<uint64_t> free = Judge(after).NamedButFree();
    EXPECT_TRUE(free.empty()) << "cluster " << (free.empty() ? 0 : free[0]) << " named but free, of "
                              << free.size() << " at least";
    Sh("ntfsfix -n " + Q(after));
    resize::ExpectFilesKept(after);
  }
}

// The volume's held record writes, bounded: nothing reaches the disk before the commit, a read
// of a held record sees what was written, a record more than the room sends those held out
// first, and each commit puts its records between two barriers.
TEST_F(NtfsResizeBarrier, HeldRecordWritesGoOutBetweenBarriers) {
  EXPECT_TRUE(kvtest::CopySparse(Pristine(), disk_->image())) << Pristine();
  auto engine = kvtest::ImageEngineSession(disk_->image());
  platform::Disk* disk = engine->driverDisk(0);
  KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
  ASSERT_NE(p, nullptr);
  NTFS_VOLUME volume(p);
  ASSERT_EQ(volume.Lock(), KV_OK);
  ASSERT_EQ(volume.Open(), KV_OK);
  ASSERT_EQ(volume.WriteVolumeBitmapChanges(), KV_OK);   // the first write is the whole bitmap
  disk->ClearLogs();
  ASSERT_EQ(volume.HoldRecordWrites(2), KV_OK);
  // A byte of each record's $STANDARD_INFORMATION value (its creation time) changes.
  auto touch = [&](uint32_t number, uint8_t value) {
    NTFS_FRS* record = nullptr;
    ASSERT_EQ(volume.GetFrs(number, FRS_MODE_READ_IN_USE, &record), KV_OK);
    uint8_t* first = record->Buffer() + NtfsGet16(record->Buffer() + 20);
    first[NtfsGet16(first + 20)] = value;
    EXPECT_EQ(record->Write(), KV_OK);
    volume.ReleaseFrs(&record);
  };
  const uint32_t kFirst = 64;
  touch(kFirst, 0x5A);
  touch(kFirst + 1, 0x5B);
  touch(kFirst, 0x5C);   // again: still two held
  EXPECT_TRUE(disk->WriteLog().empty());
  EXPECT_TRUE(disk->FlushLog().empty());
  NTFS_FRS* again = nullptr;
  ASSERT_EQ(volume.GetFrs(kFirst, FRS_MODE_READ_IN_USE, &again), KV_OK);
  const uint8_t* first = again->Buffer() + NtfsGet16(again->Buffer() + 20);
  EXPECT_EQ(first[NtfsGet16(first + 20)], 0x5C);
  volume.ReleaseFrs(&again);
  touch(kFirst + 2, 0x5D);   // no room: the two go out
  ASSERT_EQ(disk->FlushLog().size(), 2u);
  const size_t written = disk->WriteLog().size();
  EXPECT_GT(disk->FlushLog()[1], disk->FlushLog()[0]);
  EXPECT_EQ(disk->FlushLog()[1], written);
  // Nothing written since the last barrier: the record goes out after it, and one follows.
  ASSERT_EQ(volume.CommitHeldRecords(true), KV_OK);
  EXPECT_GT(disk->WriteLog().size(), written);
  ASSERT_EQ(disk->FlushLog().size(), 3u);
  EXPECT_EQ(disk->FlushLog()[2], disk->WriteLog().size());
  volume.EndHeldRecords();
}

}   // namespace

}   // namespace ntfs_resize_barrier_test
