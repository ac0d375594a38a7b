// The NTFS volume, its records, attributes and run lists: codec tables, then volumes made by
// mkntfs and converted to the offset-42 / version 3.0 record layout by the fixture script,
// compared with ntfsinfo, istat, ntfscat, ntfsfix and ntfsresize.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/ntfs/ntfsvol.h"
#include "engine/badsect.h"
#include "engine/kvlib2.h"
#include "engine/state_map.h"
#include "platform/disk_driver.h"
#include "ntfs_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_volume_test {

namespace {

using namespace ntfstest;

// ---- Codec tables ------------------------------------------------------------------------------

TEST(NtfsCodec, FixupRoundTripAndBadUsn) {
  std::vector<uint8_t> record(1024, 0xA5);
  NtfsPut16(record.data() + 42, 7);
  NtfsFix(record.data(), 42, 3);
  EXPECT_EQ(NtfsGet16(record.data() + 510), 8);
  EXPECT_EQ(NtfsGet16(record.data() + 1022), 8);
  EXPECT_EQ(NtfsUnfix(record.data(), 1024, 42, 3), KV_OK);
  EXPECT_EQ(NtfsGet16(record.data() + 510), 0xA5A5);
  NtfsFix(record.data(), 42, 3);
  record[1022] ^= 1;
  EXPECT_EQ(NtfsUnfix(record.data(), 1024, 42, 3), ERR_NTFS_BAD_USN);
}

struct PairCase {
  uint32_t lcn;
  uint32_t length;
  int64_t previous;
  std::vector<uint8_t> bytes;
};

TEST(NtfsCodec, MappingPairsBothWays) {
  const PairCase cases[] = {
      {LCN_SPARSE, 5, 100, {0x01, 0x05}},                   // sparse: no delta bytes
      {LCN_NEGATIVE, 3, 0, {0x11, 0x03, 0xFF}},             // LCN -1
      {200, 128, 0, {0x22, 0x80, 0x00, 0xC8, 0x00}},        // 128 and 200 take two bytes
      {100, 1, 100, {0x11, 0x01, 0x00}},                    // a zero delta in one byte
      {50, 2, 100, {0x11, 0x02, 0xCE}},                     // a negative delta
  };
  for (const PairCase& c : cases) {
    uint8_t out[16] = {};
    int64_t previous = c.previous;
    const uint32_t n = NtfsEncodePair(c.lcn, c.length, &previous, out, sizeof out);
    ASSERT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.lcn;
    std::vector<uint8_t> in = c.bytes;
    in.push_back(0);
    const uint8_t* pos = in.data();
    int64_t lcn = c.previous;
    uint32_t runLcn = 0, length = 0, delta = 0;
    bool done = false;
    ASSERT_EQ(NtfsNextPair(&pos, in.data() + in.size(), &lcn, &runLcn, &length, &delta, &done),
              KV_OK);
    EXPECT_EQ(runLcn, c.lcn);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(NtfsNextPair(&pos, in.data() + in.size(), &lcn, &runLcn, &length, &delta, &done),
              KV_OK);
    EXPECT_TRUE(done);
  }
  // A pair cut short, and an LCN beyond 32 bits.
  const uint8_t shortPair[] = {0x22, 0x80};
  const uint8_t* pos = shortPair;
  int64_t lcn = 0;
  uint32_t runLcn = 0, length = 0, delta = 0;
  bool done = false;
  EXPECT_EQ(NtfsNextPair(&pos, shortPair + 2, &lcn, &runLcn, &length, &delta, &done),
            ERR_NTFS_LIST_TOO_LONG);
  const uint8_t huge[] = {0x51, 0x01, 0, 0, 0, 0, 0x01, 0};
  pos = huge;
  EXPECT_EQ(NtfsNextPair(&pos, huge + sizeof huge, &lcn, &runLcn, &length, &delta, &done),
            ERR_NTFS_CLUSTER_TOO_LARGE);
}

TEST(NtfsCodec, IntersectStopsWhenTheOtherListEnds) {
  NTFS_RUN a2{nullptr, nullptr, 15, 4};
  NTFS_RUN a1{&a2, nullptr, 0, 11};
  NTFS_RUN b1{nullptr, nullptr, 5, 16};
  NTFS_RUNLIST mine, other;
  ASSERT_EQ(mine.InitFrom(&a1), KV_OK);
  ASSERT_EQ(other.InitFrom(&b1), KV_OK);
  std::unique_ptr<NTFS_RUNLIST> common(mine.Intersect(&other));
  ASSERT_NE(common, nullptr);
  ASSERT_NE(common->Head(), nullptr);
  EXPECT_EQ(common->Head()->lcn, 5u);
  EXPECT_EQ(common->Head()->length, 6u);
  EXPECT_EQ(common->Head()->next, nullptr);
}

// ---- Volumes on disk images ---------------------------------------------------------------------

struct Geometry {
  int mib;
  int cluster;
};

class NtfsConverted : public ::testing::TestWithParam<Geometry> {};

TEST_P(NtfsConverted, FiguresAndRecordsMatchTheOutsideTools) {
  kvtest::TempDir dir;
  const Geometry g = GetParam();
  NtfsDisk disk(dir, "v", g.mib, g.cluster,
                "--file big.txt=70000:3 --file small=100:2 --file sparse=1000:4 "
                "--truncate sparse=300000 --file fa=1000:5 --fallocate fa=200000");
  const std::string info = Sh("ntfsinfo -m " + Q(disk.Part()));
  NtfsSession session(disk.image());
  ASSERT_EQ(session.Load(), KV_OK);
  NTFS_VOLUME& v = session.volume();
  EXPECT_EQ(std::to_string(v.totalClusters_), Field(info, "Volume Size in Clusters"));
  EXPECT_EQ(std::to_string(v.clusterSize_), Field(info, "Cluster Size"));
  EXPECT_EQ(std::to_string(NtfsGet64(v.boot_ + NTFS_BOOT_MFT_LCN)),
            Field(info, "LCN of Data Attribute for FILE_MFT"));
  EXPECT_EQ(std::to_string(v.freeClusters_), Field(info, "Free Clusters"));
  // Every in-use base record's attributes and runs as istat lists them.
  const std::string part = disk.Part();
  for (uint32_t n = 0; n < v.GetFrsCount(); ++n) {
    NTFS_FRS* record = nullptr;
    if (v.GetFrs(n, FRS_MODE_READ | FRS_MODE_EXTENSION_OK, &record) != KV_OK) continue;
    if (!(record->Flags() & NF_IN_USE) || (record->Flags() & NF_EXTENSION)) {
      v.ReleaseFrs(&record);
      continue;
    }
    const std::string out = IstatRuns(part, n);
    // ntfsinfo dumps the record's attributes in record order.
    std::string dumped, walked;
    {
      std::string info;
      kvtest::Run("ntfsinfo -i " + std::to_string(n) + " " + Q(part) + " 2>/dev/null", &info);
      const std::string key = "Dumping attribute ";
      for (size_t p = info.find(key); p != std::string::npos; p = info.find(key, p + 1)) {
        const size_t open = info.find("(0x", p);
        dumped += info.substr(open + 1, info.find(')', open) - open - 1) + " ";
      }
    }
    uint32_t at = 0;
    KVRET walk = record->FirstAttribute(&at);
    while (walk == KV_OK) {
      const uint8_t* a = record->Buffer() + at;
      char type[16];
      std::snprintf(type, sizeof type, "0x%x ", NtfsGet32(a));
      walked += type;
      const std::string id = "(" + std::to_string(NtfsGet32(a)) + "-" +
                             std::to_string(NtfsGet16(a + ATTR_INSTANCE)) + ")";
      const size_t line = out.find(id);
      EXPECT_NE(line, std::string::npos) << "record " << n << " " << id << "\n" << out;
      if (line != std::string::npos && a[ATTR_NON_RESIDENT] && NtfsGet64(a + ATTR_LOWEST_VCN) == 0) {
        NTFS_ATTRIBUTE* attribute = nullptr;
        ASSERT_EQ(record->GetAttributeForRecord(a, &attribute), KV_OK) << n << id;
        // istat lists the runs up to the data size, and none for an attribute without
        // clusters.
        std::string runs;
        uint32_t left = v.ClustersForBytes(attribute->GetDataSize());
        bool real = false;
        for (NTFS_RUN* r = attribute->Runs(); r != nullptr && left > 0; r = r->next) {
          const uint32_t length = r->length < left ? r->length : left;
          left -= length;
          real = real || IsRealLcn(r->lcn);
          runs += (IsRealLcn(r->lcn) ? std::to_string(r->lcn) : std::string("X")) + ":" +
                  std::to_string(length) + " ";
        }
        if (!real) runs.clear();
        ASSERT_EQ(record->ReleaseAttribute(&attribute), KV_OK);
        EXPECT_EQ(runs, IstatAttributeRuns(out, line)) << "record " << n << " " << id;
      }
      walk = record->NextAttribute(&at);
    }
    EXPECT_EQ(walk, ERR_NTFS_ATTRIBUTE_MISSING);
    if (!(record->Flags() & NF_LIST)) {
      EXPECT_EQ(walked, dumped) << "record " << n;
    }
    EXPECT_EQ(v.ReleaseFrs(&record), KV_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, NtfsConverted,
                         ::testing::Values(Geometry{16, 512}, Geometry{64, 1024},
                                           Geometry{256, 4096}, Geometry{64, 8192}));

TEST(NtfsVolume, RawMkntfsImageIsRefusedUnchanged) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "raw", 16, 512, "--raw");
  const std::string before = kvtest::Sha256(disk.image());
  {
    NtfsSession session(disk.image());
    EXPECT_EQ(session.Load(), ERR_NTFS_WRONG_VERSION);
  }
  EXPECT_EQ(kvtest::Sha256(disk.image()), before);
}

struct BootCase {
  size_t offset;
  std::vector<uint8_t> bytes;
  KVRET code;
};

TEST(NtfsVolume, BootSectorEdgeCases) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "b", 16, 512, "");
  const std::vector<uint8_t> original = kvtest::ReadFileRange(disk.image(), uint64_t{kStart} * 512, 512);
  const BootCase cases[] = {
      {0, {0xE8}, ERR_NTFS_BAD_BOOT},
      {3, {'N', 'T', 'F', 'X'}, ERR_NTFS_BAD_BOOT},
      {13, {3}, ERR_NTFS_CLUSTER_SIZE},
      {11, {0x00, 0x04}, ERR_NTFS_CLUSTER_SIZE},   // 1024-byte sectors
      {64, {0xF3}, ERR_NTFS_RECORD_SIZE},
      {64, {5}, ERR_NTFS_RECORD_SIZE},
      {40, {0, 0, 0, 0, 1, 0, 0, 0}, ERR_NTFS_CLUSTER_TOO_LARGE},   // 2^32 sectors
      {64, {0xF6}, KV_OK},
  };
  for (const BootCase& c : cases) {
    std::vector<uint8_t> boot = original;
    std::copy(c.bytes.begin(), c.bytes.end(), boot.begin() + c.offset);
    {
      FILE* f = std::fopen(disk.image().c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      std::fseek(f, long(kStart) * 512, SEEK_SET);
      std::fwrite(boot.data(), 1, boot.size(), f);
      std::fclose(f);
    }
    const std::string before = kvtest::Sha256(disk.image());
    {
      NtfsSession session(disk.image());
      EXPECT_EQ(session.Load(), c.code) << "offset " << c.offset;
    }
    EXPECT_EQ(kvtest::Sha256(disk.image()), before) << "offset " << c.offset;
  }
}

TEST(NtfsVolume, CacheEvictsTheSlotUsedLongestAgo) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "c", 16, 512, "");
  NtfsSession session(disk.image());
  ASSERT_EQ(session.Load(), KV_OK);
  NTFS_VOLUME& v = session.volume();
  uint8_t* data = nullptr;
  uint32_t slots[17];
  for (uint32_t c = 0; c < 17; ++c) ASSERT_EQ(v.LoadCluster(1000 + c, true, &data, &slots[c]), KV_OK);
  EXPECT_EQ(slots[16], slots[0]);   // the 17th cluster takes the oldest slot
  uint32_t again = 0;
  ASSERT_EQ(v.LoadCluster(1016, true, &data, &again), KV_OK);
  EXPECT_EQ(again, slots[16]);      // a hit
  ASSERT_EQ(v.LoadCluster(1001, true, &data, &again), KV_OK);
  EXPECT_EQ(again, slots[1]);       // still cached
}

TEST(NtfsVolume, RegionsMergeAndStopAtSixtyFour) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "r", 16, 512, "");
  NtfsSession session(disk.image());
  ASSERT_EQ(session.Load(), KV_OK);
  NTFS_VOLUME& v = session.volume();
  v.AddRegion(100, 10);
  v.AddRegion(90, 10);   // ends where the region starts: merged
  ASSERT_EQ(v.RegionCount(), 1u);
  EXPECT_EQ(v.Regions()[0].first, 90u);
  EXPECT_EQ(v.Regions()[0].count, 20u);
  v.AddRegion(110, 5);   // starts where it ends
  EXPECT_EQ(v.Regions()[0].count, 25u);
  v.ResetRegions();
  for (uint32_t i = 0; i < 64; ++i) v.AddRegion(1000 + 10 * i, 5);
  ASSERT_EQ(v.RegionCount(), 64u);
  v.AddRegion(5, 2);
  EXPECT_EQ(v.RegionCount(), 64u);
  EXPECT_EQ(v.Regions()[0].first, 1000u);
  EXPECT_EQ(v.FindRegion(LCN_SPARSE, LCN_SPARSE), nullptr);
  EXPECT_NE(v.FindRegion(1002, 1003), nullptr);
}

TEST(NtfsVolume, AllocateFrsGrowsTheFileTableByEight) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "g", 16, 512, "");
  NtfsSession session(disk.image());
  ASSERT_EQ(session.Load(), KV_OK);
  NTFS_VOLUME& v = session.volume();
  const uint32_t count = v.GetFrsCount();
  // Every record in use: the next one comes from a grown table.
  for (uint32_t n = 0; n < count; ++n) v.frsBitmap_->Set(n);
  uint32_t number = 0;
  ASSERT_EQ(v.AllocateFrs(&number), KV_OK);
  EXPECT_EQ(number, count);
  EXPECT_EQ(v.GetFrsCount(), (count + 8 + 7) / 8 * 8);
  for (uint32_t n = count + 1; n < v.GetFrsCount(); ++n) v.frsBitmap_->Clear(n);
  ASSERT_EQ(v.WriteMftBitmap(), KV_OK);
  ASSERT_EQ(v.WriteVolumeBitmap(), KV_OK);
  ASSERT_EQ(v.UpdateMftMirror(), KV_OK);
  ASSERT_EQ(v.Close(), KV_OK);
  const std::string info = Sh("ntfsinfo -i 0 " + Q(disk.Part()));
  const size_t data = info.find("$DATA (0x80)");
  ASSERT_NE(data, std::string::npos) << info;
  EXPECT_EQ(Field(info.substr(data), "Data size:"), std::to_string(v.recordSize_ * ((count + 15) / 8 * 8)));
  ExpectToolsAccept(disk);
}

// A file grown over hundreds of small free holes gets an attribute list and extension records;
// the outside tools read it back.
TEST(NtfsVolume, FragmentedGrowthSpillsIntoExtensionRecords) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "f", 16, 512, "--file grow=2000:9 --fragment 400");
  std::vector<uint8_t> expected;
  {
    NtfsSession session(disk.image());
    ASSERT_EQ(session.Load(), KV_OK);
    NTFS_VOLUME& v = session.volume();
    // The volume's free space from its start is cut into two-cluster holes; fill the free
    // space after them so that growth has to use the holes.
    uint32_t grow = 0;
    std::string out = Sh("ntfsinfo -F /grow " + Q(disk.Part()));
    grow = static_cast<uint32_t>(std::stoul(out.substr(out.find("Dumping Inode") + 14)));
    NTFS_FRS* record = nullptr;
    NTFS_ATTRIBUTE* data = nullptr;
    ASSERT_EQ(v.GetFrsAttribute(grow, ATTR_DATA, 0, nullptr, &record, &data), KV_OK);
    ASSERT_TRUE(data->Flags() & NA_NON_RESIDENT);
    // Take the two-cluster holes one by one, each as two runs in reverse order, so that no
    // run continues the one before it.
    uint32_t added = 0;
    for (uint32_t c = 1; c + 2 < v.totalClusters_; ++c) {
      if (v.volumeBitmap_->IsSet(c - 1) && v.volumeBitmap_->IsClear(c) &&
          v.volumeBitmap_->IsClear(c + 1) && v.volumeBitmap_->IsSet(c + 2)) {
        ASSERT_EQ(data->AppendRun(c + 1, 1), KV_OK);
        ASSERT_EQ(data->AppendRun(c, 1), KV_OK);
        added += 2;
      }
    }
    ASSERT_GE(added, 300u);
    const uint32_t clusters = data->RunClusters();
    expected.resize(uint64_t{clusters} * v.clusterSize_);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>('a' + i * 7 % 26);
    ASSERT_EQ(data->SetSizes(expected.size(), uint64_t{clusters} * v.clusterSize_, -1, true, false),
              KV_OK);
    ASSERT_EQ(record->Write(), KV_OK);
    ASSERT_EQ(data->Write(0, expected.data(), static_cast<uint32_t>(expected.size())), KV_OK);
    ASSERT_EQ(v.ReleaseFrsAttribute(&record, &data), KV_OK);
    ASSERT_EQ(v.WriteVolumeBitmap(), KV_OK);
    ASSERT_EQ(v.WriteMftBitmap(), KV_OK);
    ASSERT_EQ(v.UpdateMftMirror(), KV_OK);
  }
  ExpectToolsAccept(disk);
  const std::string info = Sh("ntfsinfo -F /grow " + Q(disk.Part()));
  EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;
  const std::string copy = dir / "grow.out";
  Sh("ntfscat " + Q(disk.Part()) + " grow > " + Q(copy));
  EXPECT_EQ(kvtest::ReadFileBytes(copy), expected);
}

// A file's clusters thinned to every second one leave single-cluster holes; with the large
// free extents reserved as regions, $MFT grows into the holes, its runs spill from record 0
// into extension records named in a new attribute list, and the thinned file gets one too.
TEST(NtfsVolume, MftGrownIntoHolesSpillsIntoExtensionRecords) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "h", 16, 512, "--file fill=409600:7");
  std::vector<uint8_t> expected;
  uint32_t grownTo = 0;
  {
    NtfsSession session(disk.image());
    ASSERT_EQ(session.Load(), KV_OK);
    NTFS_VOLUME& v = session.volume();
    NTFS_FRS* record = nullptr;
    NTFS_ATTRIBUTE* data = nullptr;
    ASSERT_EQ(v.GetFrsAttribute(64, ATTR_DATA, 0, nullptr, &record, &data), KV_OK);
    std::vector<uint32_t> clusters;
    for (NTFS_RUN* r = data->Runs(); r != nullptr; r = r->next)
      for (uint32_t i = 0; i < r->length; ++i) clusters.push_back(r->lcn + i);
    ASSERT_EQ(clusters.size(), 800u);
    ASSERT_EQ(data->Truncate(0), KV_OK);
    for (size_t i = 0; i < clusters.size(); i += 2) ASSERT_EQ(data->AppendRun(clusters[i], 1), KV_OK);
    expected.resize(400 * v.clusterSize_);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>('A' + i * 11 % 26);
    ASSERT_EQ(data->SetSizes(expected.size(), expected.size(), -1, true, false), KV_OK);
    ASSERT_EQ(data->Write(0, expected.data(), static_cast<uint32_t>(expected.size())), KV_OK);
    ASSERT_EQ(record->Write(), KV_OK);
    EXPECT_TRUE(record->Flags() & NF_LIST);
    ASSERT_EQ(v.ReleaseFrsAttribute(&record, &data), KV_OK);
    // Every free extent longer than one cluster is reserved.
    for (uint32_t c = 0; c < v.totalClusters_;) {
      const uint32_t first = v.volumeBitmap_->FindNextClear(c);
      if (first == STATE_MAP_NO_POSITION || first >= v.totalClusters_) break;
      uint32_t end = v.volumeBitmap_->FindNextSet(first);
      if (end == STATE_MAP_NO_POSITION || end > v.totalClusters_) end = static_cast<uint32_t>(v.totalClusters_);
      if (end - first > 1) v.AddRegion(first, end - first);
      c = end;
    }
    ASSERT_LT(v.RegionCount(), 64u);
    const uint32_t count = v.GetFrsCount();
    ASSERT_EQ(v.GrowMft(160), KV_OK);
    grownTo = v.GetFrsCount();
    EXPECT_EQ(grownTo, (count + 160 + 7) / 8 * 8);
    EXPECT_TRUE(v.mftRecord_->Flags() & NF_LIST);
    uint32_t runs = 0;
    for (NTFS_RUN* r = v.mftData_->Runs(); r != nullptr; r = r->next) ++runs;
    EXPECT_GT(runs, 300u);
    ASSERT_EQ(v.WriteMftBitmap(), KV_OK);
    ASSERT_EQ(v.WriteVolumeBitmap(), KV_OK);
    ASSERT_EQ(v.UpdateMftMirror(), KV_OK);
  }
  ExpectToolsAccept(disk);
  const std::string mft = Sh("ntfsinfo -i 0 " + Q(disk.Part()));
  EXPECT_NE(mft.find("$ATTRIBUTE_LIST"), std::string::npos) << mft;
  const std::string copy = dir / "fill.out";
  Sh("ntfscat " + Q(disk.Part()) + " fill > " + Q(copy));
  EXPECT_EQ(kvtest::ReadFileBytes(copy), expected);
  // The volume loads again through its grown $MFT.
  NtfsSession again(disk.image());
  ASSERT_EQ(again.Load(), KV_OK);
  EXPECT_EQ(again.volume().GetFrsCount(), grownTo);

  // Records read ahead over those runs (a record may lie across two of them) read as each
  // record read alone does, in order and back again; a write forgets what was read ahead.
  NTFS_VOLUME& v = again.volume();
  const auto readAll = [&](bool backwards) {
    std::vector<std::pair<KVRET, std::vector<uint8_t>>> all(grownTo);
    for (uint32_t i = 0; i < grownTo; ++i) {
      const uint32_t n = backwards ? grownTo - 1 - i : i;
      all[n].second.resize(v.recordSize_);
      all[n].first = v.ReadFrs(n, all[n].second.data(), false);
    }
    return all;
  };
  const auto alone = readAll(false);
  v.SetRecordReadAhead(true);
  EXPECT_TRUE(readAll(false) == alone);
  EXPECT_TRUE(readAll(true) == alone);
  std::vector<uint8_t> record(v.recordSize_);
  ASSERT_EQ(v.ReadFrs(63, record.data(), false), KV_OK);
  ASSERT_EQ(v.ReadFrs(64, record.data(), true), KV_OK);
  // A byte past the record's used bytes, away from the update sequence's sector ends.
  uint32_t spare = NtfsGet32(record.data() + FRS_BYTES_IN_USE) + 4;
  if (spare % NTFS_SECTOR >= NTFS_SECTOR - 2) spare += 4;
  ASSERT_LT(spare, v.recordSize_ - 2);
  record[spare] ^= 0x5A;
  ASSERT_EQ(v.WriteFrs(nullptr, 64, record.data()), KV_OK);
  std::vector<uint8_t> again64(v.recordSize_);
  ASSERT_EQ(v.ReadFrs(64, again64.data(), true), KV_OK);
  EXPECT_EQ(again64, record);
}

// Records read ahead stay in memory across writes that miss their sectors (a relocation
// copies data and writes the bitmap between the records it reads); a record rewritten through
// the volume reads back as written without a disk read; a write over the window's sectors
// forgets it.
TEST(NtfsVolume, RecordsReadAheadOutliveWritesThatMissThem) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "ahead", 16, 512, resize::FileOptions());
  NtfsSession session(disk.image());
  ASSERT_EQ(session.Load(), KV_OK);
  NTFS_VOLUME& v = session.volume();
  platform::Disk* d = platform::DiskDriver::Instance().Unit(0);
  ASSERT_NE(d, nullptr);
  const auto diskReads = [&] {
    size_t n = 0;
    for (const platform::DiskRequest& r : d->RequestLog())
      n += r.op == platform::DiskRequest::Op::Read ? 1 : 0;
    return n;
  };
  std::vector<uint8_t> record(v.recordSize_);
  v.SetRecordReadAhead(true);
  ASSERT_EQ(v.ReadFrs(1, record.data(), false), KV_OK);
  ASSERT_EQ(v.ReadFrs(2, record.data(), false), KV_OK);
  const uint32_t free = v.volumeBitmap_->FindNextClear(v.totalClusters_ / 2);
  ASSERT_LT(free, v.totalClusters_);
  std::vector<uint8_t> zeros(v.clusterSize_);
  ASSERT_EQ(v.WriteSectors(free * v.sectorsPerCluster_, zeros.data(), v.sectorsPerCluster_),
            KV_OK);
  d->ClearLogs();
  ASSERT_EQ(v.ReadFrs(3, record.data(), true), KV_OK);
  EXPECT_EQ(diskReads(), 0u) << "a write elsewhere forgot the window";

  // A byte past the record's used bytes, away from the update sequence's sector ends.
  uint32_t spare = NtfsGet32(record.data() + FRS_BYTES_IN_USE) + 4;
  if (spare % NTFS_SECTOR >= NTFS_SECTOR - 2) spare += 4;
  ASSERT_LT(spare, v.recordSize_ - 2);
  record[spare] ^= 0x5A;
  ASSERT_EQ(v.WriteFrs(nullptr, 3, record.data()), KV_OK);
  d->ClearLogs();
  std::vector<uint8_t> again(v.recordSize_);
  ASSERT_EQ(v.ReadFrs(3, again.data(), true), KV_OK);
  EXPECT_EQ(again, record);
  ASSERT_EQ(v.ReadFrs(4, again.data(), true), KV_OK);
  EXPECT_EQ(diskReads(), 0u) << "a record written forgot the window";

  // Record 5's last sector rewritten past the volume's records: read from the disk again.
  uint32_t lcn = 0, within = 0;
  ASSERT_EQ(v.mftData_->LocateByte(uint64_t{5} * v.recordSize_ + v.recordSize_ - NTFS_SECTOR,
                                   &lcn, &within),
            KV_OK);
  const uint32_t sector = lcn * v.sectorsPerCluster_ + within / NTFS_SECTOR;
  std::vector<uint8_t> raw(NTFS_SECTOR);
  ASSERT_EQ(v.ReadSectors(sector, raw.data(), 1), KV_OK);
  raw[NTFS_SECTOR / 2] ^= 0xA5;
  ASSERT_EQ(v.WriteSectors(sector, raw.data(), 1), KV_OK);
  d->ClearLogs();
  ASSERT_EQ(v.ReadFrs(5, again.data(), false), KV_OK);
  EXPECT_GT(diskReads(), 0u);
  std::vector<uint8_t> alone(v.recordSize_);
  v.SetRecordReadAhead(false);
  ASSERT_EQ(v.ReadFrs(5, alone.data(), false), KV_OK);
  EXPECT_EQ(again, alone);
}

// Records written between two barriers that share a cluster keep it for the undo once: what
// the undo holds follows the clusters a batch writes, not its records; and the undo still
// gives back every byte.
TEST(NtfsVolume, ABatchOfRecordsKeepsEachClusterForTheUndoOnce) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "undo", 16, 4096, "");
  const std::string before = resize::Hash("cat " + Q(disk.image()));
  {
    NtfsSession session(disk.image());
    ASSERT_EQ(session.Load(), KV_OK);
    NTFS_VOLUME& v = session.volume();
    ASSERT_EQ(v.recordSize_ * 4, v.clusterSize_);
    ASSERT_EQ(v.KeepUndo(v.totalClusters_), KV_OK);
    ASSERT_EQ(v.HoldRecordWrites(16), KV_OK);
    // Records 4 to 11: the second and third clusters of $MFT, each record's log sequence
    // number one higher.
    std::vector<uint8_t> record(v.recordSize_);
    for (uint32_t n = 4; n < 12; ++n) {
      ASSERT_EQ(v.ReadFrs(n, record.data(), true), KV_OK) << n;
      NtfsPut64(record.data() + 8, NtfsGet64(record.data() + 8) + 1);
      ASSERT_EQ(v.WriteFrs(nullptr, n, record.data()), KV_OK) << n;
    }
    platform::Disk* d = platform::DiskDriver::Instance().Unit(0);
    ASSERT_NE(d, nullptr);
    d->ClearLogs();
    ASSERT_EQ(v.CommitHeldRecords(false), KV_OK);
    v.EndHeldRecords();
    // One kept write per place written (the two clusters of records take four writes each).
    std::set<std::pair<uint64_t, uint32_t>> places;
    size_t writes = 0;
    for (const platform::DiskRequest& r : d->RequestLog()) {
      if (r.op != platform::DiskRequest::Op::Write) continue;
      places.insert({r.lba, r.count});
      ++writes;
    }
    EXPECT_GE(writes, 8u);
    EXPECT_EQ(v.UndoCount(), places.size());
    EXPECT_EQ(v.Undo(), KV_OK);
  }
  EXPECT_EQ(resize::Hash("cat " + Q(disk.image())), before);
}

// What the undo keeps past its memory goes to an unlinked file of the folder, and so does its
// copy of the volume bitmap; where no file can be made there, both stay in memory.  Either way
// a write to a cluster that was free is not kept, and the undo gives back every byte: of writes
// of one sector to several clusters, a stretch whose writes may reach the disk in any order
// (one place written twice), writes kept and then forgotten (they rewrote what was there), and
// a taking back of the last writes only before the rest.
TEST(NtfsVolume, TheUndoPastItsMemoryStillGivesBackEveryByte) {
  struct Case {
    const char* name;
    bool folderMade;   // the folder for the file exists
  };
  const Case cases[] = {{"file", true}, {"no file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    NtfsDisk disk(dir, "spill", 16, 4096, "--file a.bin=200000:3 --file b.bin=90000:5");
    const std::string before = resize::Hash("cat " + Q(disk.image()));
    const std::string folder = c.folderMade ? dir.path() : dir / "missing";
    struct Bound {
      ~Bound() {
        NTFS_VOLUME::undoMemory = NTFS_VOLUME::kUndoMemory;
        NTFS_VOLUME::undoFolder = nullptr;
      }
    } bound;
    NTFS_VOLUME::undoFolder = folder.c_str();
    size_t kept = 0;
    {
      NtfsSession session(disk.image());
      ASSERT_EQ(session.Load(), KV_OK);
      NTFS_VOLUME& v = session.volume();
      const uint32_t spc = v.sectorsPerCluster_;
      NTFS_VOLUME::undoMemory = 3 * v.clusterSize_;
      ASSERT_GT(v.volumeBitmap_->WordCount() * sizeof(uint32_t), NTFS_VOLUME::undoMemory / 32);
      // Used clusters to write over.
      std::vector<uint32_t> used;
      for (uint32_t cl = 1; cl < v.totalClusters_ && used.size() < 40; ++cl)
        if (v.volumeBitmap_->IsSet(cl)) used.push_back(cl);
      ASSERT_EQ(used.size(), 40u);
      ASSERT_EQ(v.KeepUndo(v.totalClusters_), KV_OK);
      uint8_t fill = 1;
      const auto write = [&](uint32_t sector, uint32_t count) {
        std::vector<uint8_t> bytes(size_t{count} * NTFS_SECTOR, fill++);
        ASSERT_EQ(v.WriteSectors(sector, bytes.data(), count), KV_OK);
        kept += bytes.size();
      };
      for (size_t i = 0; i < 20; ++i) write(used[i] * spc + i % spc, i % 3 == 0 ? spc : 1);
      v.UnorderedWrites(true);
      write(used[20] * spc, 2 * spc);
      write(used[20] * spc + 1, 1);
      kept -= NTFS_SECTOR;
      write(used[23] * spc, spc);
      v.UnorderedWrites(false);
      // Writes kept, then forgotten: they wrote what was there.
      const size_t mark = v.UndoCount();
      for (size_t i = 24; i < 28; ++i) {
        std::vector<uint8_t> same(v.clusterSize_);
        ASSERT_EQ(v.ReadSectors(used[i] * spc, same.data(), spc), KV_OK);
        ASSERT_EQ(v.WriteSectors(used[i] * spc, same.data(), spc), KV_OK);
      }
      v.ForgetUndoAfter(mark);
      const size_t half = v.UndoCount();
      for (size_t i = 28; i < 40; ++i) write(used[i] * spc, i % 2 == 0 ? spc : 3);
      // Free clusters at both ends of the bitmap: written, not kept.
      const size_t count = v.UndoCount();
      const uint32_t clusters = static_cast<uint32_t>(v.totalClusters_);
      for (uint32_t from : {1u, clusters - clusters / 3}) {
        const uint32_t free = v.volumeBitmap_->FindNextClear(from);
        ASSERT_LT(free, v.totalClusters_);
        std::vector<uint8_t> zeros(v.clusterSize_);
        ASSERT_EQ(v.WriteSectors(free * spc, zeros.data(), spc), KV_OK);
      }
      EXPECT_EQ(v.UndoCount(), count);
      if (c.folderMade) {
        EXPECT_LE(v.UndoBytesInMemory(), NTFS_VOLUME::undoMemory);
      } else {
        EXPECT_EQ(v.UndoBytesInMemory(), kept);
      }
      EXPECT_EQ(v.UndoAfter(half), KV_OK);
      EXPECT_EQ(v.UndoCount(), half);
      EXPECT_EQ(v.Undo(), KV_OK);
    }
    EXPECT_EQ(resize::Hash("cat " + Q(disk.image())), before);
  }
}

TEST(NtfsVolume, BadSectorsEndInBadAndAreUsed) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "bad", 16, 512, "");
  uint32_t freeCluster = 0;
  {
    NtfsSession session(disk.image());
    ASSERT_EQ(session.Load(), KV_OK);
    NTFS_VOLUME& v = session.volume();
    freeCluster = v.volumeBitmap_->FindNextClear(20000);
    BAD_SECT_LIST list;
    ASSERT_EQ(list.Add(freeCluster * v.sectorsPerCluster_ + kStart), KV_OK);
    ASSERT_EQ(v.ReplaceBadSectors(&list), KV_OK);
    EXPECT_TRUE(v.volumeBitmap_->IsSet(freeCluster));
    uint64_t bad = 0;
    ASSERT_EQ(v.GetBadClusterCount(&bad), KV_OK);
    EXPECT_EQ(bad, 1u);
  }
  ExpectToolsAccept(disk);
  const std::string out = IstatRuns(disk.Part(), 8);
  EXPECT_NE(out.find("Starting address: " + std::to_string(freeCluster) + ", length: 1"),
            std::string::npos)
      << out;
}

}  // namespace

}  // namespace ntfs_volume_test
