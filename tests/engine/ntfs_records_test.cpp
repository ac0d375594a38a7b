// NTFS file records and attributes on one converted volume (made once, copied per test): the
// record table, record validation, attribute creation, residency, truncation, cluster
// placement and the refusal of compressed data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvlib2.h"
#include "ntfs_fixture.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_records_test {

namespace {

using namespace ntfstest;

class NtfsRecords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kvtest::TempDir;
    disk_ = new NtfsDisk(*dir_, "rec", 16, 512,
                         "--file big.bin=90000:3 --file small=100:2 --file sparse=1000:4 "
                         "--truncate sparse=300000");
    pristine_ = new std::string(*dir_ / "pristine.img");
    EXPECT_TRUE(kvtest::CopySparse(disk_->image(), *pristine_)) << disk_->image();
  }
  static void TearDownTestSuite() {
    delete disk_;
    delete pristine_;
    delete dir_;
  }
  void SetUp() override {
    EXPECT_TRUE(kvtest::CopySparse(*pristine_, disk_->image())) << *pristine_;
    session_ = std::make_unique<NtfsSession>(disk_->image());
    ASSERT_EQ(session_->Load(), KV_OK);
  }
  void TearDown() override { session_.reset(); }
  NTFS_VOLUME& v() { return session_->volume(); }

  // A new record in memory (not written) with a non-resident unnamed $DATA.
  void NewRecordWithData(NTFS_FRS** record, NTFS_ATTRIBUTE** data) {
    ASSERT_EQ(v().GetFrs(40, FRS_MODE_NEW, record), KV_OK);
    ASSERT_EQ((*record)->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr,
                                      NA_ANY_INSTANCE, 1, data),
              KV_OK);
  }

  static kvtest::TempDir* dir_;
  static NtfsDisk* disk_;
  static std::string* pristine_;
  std::unique_ptr<NtfsSession> session_;
};

kvtest::TempDir* NtfsRecords::dir_ = nullptr;
NtfsDisk* NtfsRecords::disk_ = nullptr;
std::string* NtfsRecords::pristine_ = nullptr;

TEST_F(NtfsRecords, TheTableSharesRecordsAndHoldsEight) {
  NTFS_FRS* a = nullptr;
  NTFS_FRS* b = nullptr;
  ASSERT_EQ(v().GetFrs(12, FRS_MODE_READ, &a), KV_OK);
  ASSERT_EQ(v().GetFrs(12, FRS_MODE_READ, &b), KV_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->refs_, 2u);
  ASSERT_EQ(v().ReleaseFrs(&b), KV_OK);
  EXPECT_EQ(a->tag_, 0x5F535246u);
  // Records 0 and 6 are held by the volume; 12 by this test: five more fit.
  std::vector<NTFS_FRS*> held;
  for (uint32_t n = 16; n < 21; ++n) {
    NTFS_FRS* r = nullptr;
    ASSERT_EQ(v().GetFrs(n, FRS_MODE_READ, &r), KV_OK) << n;
    held.push_back(r);
  }
  NTFS_FRS* ninth = nullptr;
  EXPECT_EQ(v().GetFrs(21, FRS_MODE_READ, &ninth), ERR_NTFS_RECORD_SLOTS);
  EXPECT_EQ(ninth, nullptr);
  ASSERT_EQ(v().ReleaseFrs(&held.back()), KV_OK);
  EXPECT_EQ(v().GetFrs(21, FRS_MODE_READ, &ninth), KV_OK);
  EXPECT_EQ(v().ReleaseFrs(&ninth), KV_OK);
  for (NTFS_FRS*& r : held) EXPECT_EQ(v().ReleaseFrs(&r), KV_OK);
  EXPECT_EQ(v().ReleaseFrs(&a), KV_OK);
  // A record not in use read in mode 3 has a buffer and no attributes.
  NTFS_FRS* unused = nullptr;
  ASSERT_EQ(v().GetFrs(30, FRS_MODE_READ, &unused), KV_OK);
  uint32_t at = 0;
  EXPECT_EQ(unused->FirstAttribute(&at), ERR_NTFS_NOT_LOADED);
  EXPECT_EQ(v().ReleaseFrs(&unused), KV_OK);
  NTFS_FRS* strict = nullptr;
  EXPECT_EQ(v().GetFrs(30, FRS_MODE_READ_IN_USE, &strict), ERR_NTFS_BAD_FILE_MAGIC);
}

TEST_F(NtfsRecords, ValidationRejectsBadLayouts) {
  NTFS_FRS* record = nullptr;
  ASSERT_EQ(v().GetFrs(40, FRS_MODE_NEW, &record), KV_OK);
  uint8_t* b = record->Buffer();
  EXPECT_EQ(NtfsGet16(b + FRS_FIRST_ATTRIBUTE), 48u);   // 42 + 2 x 3
  EXPECT_EQ(NtfsGet32(b + FRS_BYTES_IN_USE), 56u);
  EXPECT_EQ(FrsFirstAttributeOffset(9), 64u);           // a 4096-byte record
  const uint8_t value[16] = {1, 2, 3};
  uint32_t fn = 0, si = 0;
  ASSERT_EQ(record->AddResidentAttribute(ATTR_FILE_NAME, 0, nullptr, 16, value, &fn), KV_OK);
  ASSERT_EQ(record->AddResidentAttribute(ATTR_STANDARD_INFORMATION, 0, nullptr, 8, value, &si),
            KV_OK);
  fn = si + NtfsGet32(b + si + ATTR_LENGTH);   // kept in type order: moved up behind it
  EXPECT_EQ(NtfsGet32(b + fn), ATTR_FILE_NAME);
  ASSERT_EQ(record->Validate(b, false, false), KV_OK);
  std::vector<uint8_t> good(b, b + v().recordSize_);
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    KVRET code;
  };
  const Case cases[] = {
      {"types out of order", si + ATTR_TYPE, {0x40}, ERR_NTFS_OUT_OF_ORDER},
      {"instance not below the next", si + ATTR_INSTANCE, {2, 0}, ERR_NTFS_INSTANCE_TOO_LARGE},
      {"non-resident flag 2", si + ATTR_NON_RESIDENT, {2}, ERR_NTFS_BAD_RESIDENCY},
      {"array offset", FRS_USA_OFFSET, {48, 0}, ERR_NTFS_BAD_POSITION},
      {"bytes in use past the record", FRS_BYTES_IN_USE, {0x01, 0x08}, ERR_NTFS_BAD_POSITION},
      {"value offset", fn + ATTR_VALUE_OFFSET, {32, 0}, ERR_NTFS_BAD_POSITION},
      {"zero length", si + ATTR_LENGTH, {0, 0, 0, 0}, ERR_NTFS_BAD_POSITION},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + c.offset);
    EXPECT_EQ(record->Validate(bad.data(), false, false), c.code) << c.name;
  }
  // An attribute that does not fit leaves the record as it was.
  std::vector<uint8_t> big(v().recordSize_, 7);
  EXPECT_EQ(record->AddResidentAttribute(ATTR_DATA, 0, nullptr, 1000, big.data(), nullptr),
            ERR_NTFS_DATA_TOO_BIG);
  EXPECT_EQ(std::memcmp(b, good.data(), good.size()), 0);
  EXPECT_EQ(v().ReleaseFrs(&record), KV_OK);
}

TEST_F(NtfsRecords, ResidencyAndResidentWrites) {
  // "small" (record 65) has resident data.
  NTFS_FRS* record = nullptr;
  ASSERT_EQ(v().GetFrs(65, FRS_MODE_READ_IN_USE, &record), KV_OK);
  NTFS_ATTRIBUTE* data = nullptr;
  EXPECT_EQ(record->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr, NA_ANY_INSTANCE, 0,
                                 &data),
            ERR_NTFS_RESIDENT);
  ASSERT_EQ(record->GetAttribute(NA_MODE_EITHER, ATTR_DATA, 0, nullptr, NA_ANY_INSTANCE, 0, &data),
            KV_OK);
  uint32_t length = 0;
  ASSERT_NE(data->GetResidentValue(&length), nullptr);
  ASSERT_EQ(length, 100u);
  const uint8_t five[5] = {};
  EXPECT_EQ(data->Write(0, five, 5), ERR_BAD_ARGUMENT);
  std::vector<uint8_t> bytes(100);
  ASSERT_EQ(data->Read(0, bytes.data(), 100), KV_OK);
  EXPECT_EQ(data->Read(1, bytes.data(), 100), ERR_NTFS_END_OF_FILE);
  EXPECT_EQ(record->ReleaseAttribute(&data), KV_OK);
  EXPECT_EQ(v().ReleaseFrs(&record), KV_OK);
}

TEST_F(NtfsRecords, BootCopiesRestartPagesAndIndexBlocks) {
  // mkntfs keeps its copy in the last sector; a copy in the middle sector counts only when
  // $Boot ends there.
  EXPECT_EQ(v().lastCopy_, BOOT_COPY_IDENTICAL);
  EXPECT_EQ(v().centreCopy_, BOOT_COPY_ABSENT);
  const uint32_t sectors = session_->record()->sectorCount;
  uint8_t middle[NTFS_SECTOR];
  ASSERT_EQ(kvLogRead(v().Handle(), sectors / 2, middle, 1), KV_OK);
  ASSERT_EQ(kvLogWrite(v().Handle(), sectors / 2, v().boot_, 1), KV_OK);
  ASSERT_EQ(v().CheckBootCopies(sectors), KV_OK);
  EXPECT_EQ(v().centreCopy_, BOOT_COPY_IDENTICAL);
  // Loading again keeps the lock this volume holds.
  ASSERT_EQ(v().LoadVolume(0, false, true), KV_OK);
  EXPECT_EQ(v().centreCopy_, BOOT_COPY_ABSENT);
  ASSERT_EQ(kvLogWrite(v().Handle(), sectors / 2, middle, 1), KV_OK);

  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* log = nullptr;
  ASSERT_EQ(v().GetFrsAttribute(FRS_LOGFILE, ATTR_DATA, 0, nullptr, &record, &log), KV_OK);
  // mkntfs leaves the log empty: no restart page.  One written in its place reads back.
  std::vector<uint8_t> page(NTFS_RESTART_PAGE), saved(NTFS_RESTART_PAGE);
  EXPECT_EQ(log->ReadRestartPage(0, page.data()), ERR_NTFS_BAD_RESTART_MAGIC);
  ASSERT_EQ(log->Read(NTFS_RESTART_PAGE, saved.data(), NTFS_RESTART_PAGE), KV_OK);
  std::vector<uint8_t> made(NTFS_RESTART_PAGE, 0x5A);
  NtfsPut32(made.data(), NTFS_MAGIC_RSTR);
  NtfsPut16(made.data() + NTFS_MS_USA_OFFSET, NTFS_RSTR_USA);
  NtfsPut16(made.data() + NTFS_MS_USA_COUNT, NTFS_RESTART_PAGE / NTFS_SECTOR + 1);
  std::vector<uint8_t> written = made;
  NtfsFix(written.data(), NTFS_RSTR_USA, NTFS_RESTART_PAGE / NTFS_SECTOR + 1);
  ASSERT_EQ(log->Write(NTFS_RESTART_PAGE, written.data(), NTFS_RESTART_PAGE), KV_OK);
  ASSERT_EQ(log->ReadRestartPage(1, page.data()), KV_OK);
  page[NTFS_RSTR_USA] = made[NTFS_RSTR_USA];
  page[NTFS_RSTR_USA + 1] = made[NTFS_RSTR_USA + 1];
  EXPECT_EQ(page, made);
  written[3 * NTFS_SECTOR - 1] ^= 1;   // a torn page
  ASSERT_EQ(log->Write(NTFS_RESTART_PAGE, written.data(), NTFS_RESTART_PAGE), KV_OK);
  EXPECT_EQ(log->ReadRestartPage(1, page.data()), ERR_NTFS_BAD_USN);
  ASSERT_EQ(log->Write(NTFS_RESTART_PAGE, saved.data(), NTFS_RESTART_PAGE), KV_OK);
  EXPECT_EQ(v().ReleaseFrsAttribute(&record, &log), KV_OK);

  // The root directory's first index block: read, written back unchanged, read again.
  NTFS_ATTRIBUTE* index = nullptr;
  ASSERT_EQ(v().GetFrsAttribute(FRS_ROOT, ATTR_INDEX_ALLOCATION, 4, u"$I30", &record, &index),
            KV_OK);
  {
    const uint32_t size = 4096;
    std::vector<uint8_t> block(size), again(size);
    ASSERT_EQ(index->ReadIndexBlock(0, size, block.data()), KV_OK);
    ASSERT_EQ(index->WriteIndexBlock(size, index->IndexVcnToOffset(0), block.data()), KV_OK);
    ASSERT_EQ(index->ReadIndexBlock(0, size, again.data()), KV_OK);
    EXPECT_EQ(NtfsGet16(again.data() + NTFS_INDX_USA), NtfsGet16(block.data() + NTFS_INDX_USA));
    again[NTFS_INDX_USA] = block[NTFS_INDX_USA];
    again[NTFS_INDX_USA + 1] = block[NTFS_INDX_USA + 1];
    EXPECT_EQ(again, block);
    EXPECT_EQ(v().ReleaseFrsAttribute(&record, &index), KV_OK);
  }
  session_.reset();
  Sh("ntfsfix -n " + Q(disk_->Part()));
}

// Records damaged by the fixture script's edits are refused with their codes.
TEST_F(NtfsRecords, DamagedRecordsAreRefused) {
  struct Case {
    const char* command;
    std::string arguments;
    KVRET code;
  };
  const uint32_t total = static_cast<uint32_t>(v().totalClusters_);
  session_.reset();
  const Case cases[] = {
      {"poke", "64 48 40", ERR_NTFS_OUT_OF_ORDER},          // $STANDARD_INFORMATION as 0x40
      {"poke", "64 56 02", ERR_NTFS_BAD_RESIDENCY},         // a non-resident flag of 2
      {"poke", "64 40 0000", ERR_NTFS_INSTANCE_TOO_LARGE},  // next instance 0
      {"runs", "64 80 " + std::to_string(total - 10) + ":176", ERR_NTFS_CLUSTER_BEYOND_END},
      {"runs", "64 80 100:100", ERR_NTFS_TOO_FEW_CLUSTERS},  // fewer clusters than allocated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
    EXPECT_TRUE(kvtest::CopySparse(*pristine_, disk_->image())) << *pristine_;
    disk_->Edit(c.command, c.arguments);
    NtfsSession session(disk_->image());
    ASSERT_EQ(session.Load(), KV_OK);
    NTFS_FRS* record = nullptr;
    NTFS_ATTRIBUTE* data = nullptr;
    EXPECT_EQ(session.volume().GetFrsAttribute(64, ATTR_DATA, 0, nullptr, &record, &data), c.code);
    EXPECT_EQ(record, nullptr);
  }
}

// A volume loaded without the lock is read, never written.
TEST_F(NtfsRecords, WritersWantTheLock) {
  session_.reset();
  const std::string before = kvtest::Sha256(disk_->image());
  {
    auto engine = kvtest::ImageEngineSession(disk_->image());
    NTFS_VOLUME volume(kvtest::PartitionRecordAt(0, kStart));
    EXPECT_EQ(volume.Open(), ERR_LOCK_VIOLATION);
    ASSERT_EQ(volume.LoadVolume(0, false, false), KV_OK);
    NTFS_FRS* record = nullptr;
    NTFS_ATTRIBUTE* data = nullptr;
    ASSERT_EQ(volume.GetFrsAttribute(64, ATTR_DATA, 0, nullptr, &record, &data), KV_OK);
    uint8_t bytes[600] = {};
    EXPECT_EQ(data->Write(0, bytes, sizeof bytes), ERR_LOCK_VIOLATION);
    NtfsPut16(record->Buffer() + FRS_LINKS, 7);
    EXPECT_EQ(record->Write(), ERR_LOCK_VIOLATION);
    EXPECT_EQ(volume.ReleaseFrsAttribute(&record, &data), KV_OK);
    EXPECT_EQ(volume.WriteVolumeBitmap(), ERR_LOCK_VIOLATION);
    EXPECT_EQ(volume.SetSerialNumber(1234), ERR_LOCK_VIOLATION);
  }
  EXPECT_EQ(kvtest::Sha256(disk_->image()), before);
}

// Reads at any offset, across real and sparse runs, give what ntfscat gives.
TEST_F(NtfsRecords, ReadsMatchNtfscat) {
  const std::string copy = *dir_ / "sparse.out";
  Sh("ntfscat " + Q(disk_->Part()) + " sparse > " + Q(copy));
  const std::vector<uint8_t> expected = kvtest::ReadFileBytes(copy);
  ASSERT_EQ(expected.size(), 300000u);
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  ASSERT_EQ(v().GetFrsAttribute(66, ATTR_DATA, 0, nullptr, &record, &data), KV_OK);
  ASSERT_EQ(data->GetDataSize(), expected.size());
  for (const uint64_t offset : {0ull, 7ull, 999ull, 1023ull, 150007ull, 299000ull}) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(1001, expected.size() - offset));
    std::vector<uint8_t> got(count);
    ASSERT_EQ(data->Read(offset, got.data(), count), KV_OK) << offset;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + offset)) << offset;
  }
  EXPECT_EQ(v().ReleaseFrsAttribute(&record, &data), KV_OK);
}

TEST_F(NtfsRecords, CompressedOrEncryptedDataIsRefused) {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  ASSERT_EQ(v().GetFrsAttribute(64, ATTR_DATA, 0, nullptr, &record, &data), KV_OK);
  uint8_t bytes[64];
  ASSERT_EQ(data->Read(0, bytes, sizeof bytes), KV_OK);
  for (uint16_t flag : {ATTR_FLAG_COMPRESSED, ATTR_FLAG_ENCRYPTED}) {
    NtfsPut16(data->Record() + ATTR_FLAGS, flag);
    EXPECT_EQ(data->Read(0, bytes, sizeof bytes), ERR_NTFS_COMPRESSED);
    EXPECT_EQ(data->Write(0, bytes, sizeof bytes), ERR_NTFS_COMPRESSED);
  }
  NtfsPut16(data->Record() + ATTR_FLAGS, 0);
  EXPECT_EQ(v().ReleaseFrsAttribute(&record, &data), KV_OK);
}

TEST_F(NtfsRecords, TruncatingToZeroLeavesNoRuns) {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  NewRecordWithData(&record, &data);
  ASSERT_EQ(data->AppendRun(5000, 3), KV_OK);
  ASSERT_EQ(data->AppendRun(6000, 2), KV_OK);
  EXPECT_TRUE(v().volumeBitmap_->IsSet(6001));
  ASSERT_EQ(data->EncodeRuns(), KV_OK);
  EXPECT_EQ(NtfsGet64(data->Record() + ATTR_HIGHEST_VCN), 4u);
  ASSERT_EQ(data->Truncate(0), KV_OK);
  EXPECT_TRUE(v().volumeBitmap_->IsClear(5000));
  EXPECT_TRUE(v().volumeBitmap_->IsClear(6001));
  ASSERT_EQ(data->EncodeRuns(), KV_OK);
  const uint8_t* r = data->Record();
  EXPECT_EQ(NtfsGet64(r + ATTR_HIGHEST_VCN), ~uint64_t{0});
  EXPECT_EQ(r[NtfsGet16(r + ATTR_PAIRS_OFFSET)], 0);
  EXPECT_EQ(data->Runs(), nullptr);
  EXPECT_EQ(v().ReleaseFrsAttribute(&record, &data), KV_OK);
}

// Placement: the bitmap around two runs is made by hand.
TEST_F(NtfsRecords, FindClustersExamples) {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  NewRecordWithData(&record, &data);
  STATE_MAP& map = *v().volumeBitmap_;
  map.SetRange(1000, 100);
  ASSERT_EQ(data->AppendRun(1000, 2), KV_OK);
  ASSERT_EQ(data->AppendRun(1050, 2), KV_OK);
  map.ClearRange(1002, 4);   // 4 free after the run before
  map.ClearRange(1052, 6);   // 6 free after the last run
  NTFS_RUN* last = data->Runs()->next;
  NTFS_RUN* found = nullptr;
  ASSERT_EQ(data->FindClusters(10, last, false, &found), KV_OK);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->lcn, 1052u);
  EXPECT_EQ(found->length, 6u);
  ASSERT_NE(found->next, nullptr);
  EXPECT_EQ(found->next->lcn, 1002u);
  EXPECT_EQ(found->next->length, 4u);
  EXPECT_EQ(found->next->next, nullptr);
  NtfsFreeRuns(found);
  EXPECT_TRUE(map.IsClear(1052));   // returned unmarked
  // A free extent right after the last run large enough: the run grows in place.
  map.ClearRange(1052, 20);
  ASSERT_EQ(data->Extend(5), KV_OK);
  ASSERT_NE(data->Runs()->next, nullptr);
  EXPECT_EQ(data->Runs()->next->lcn, 1050u);
  EXPECT_EQ(data->Runs()->next->length, 7u);
  EXPECT_EQ(data->Runs()->next->next, nullptr);
  // The general search never hands out the middle cluster of the allocation area.
  const uint32_t middle = v().allocationLimit_ / 2;
  ASSERT_EQ(data->Truncate(0), KV_OK);
  map.SetRange(0, v().allocationLimit_);
  map.ClearRange(middle - 2, 5);
  ASSERT_EQ(data->FindClusters(4, nullptr, false, &found), KV_OK);
  uint32_t total = 0;
  for (NTFS_RUN* p = found; p != nullptr; p = p->next) {
    EXPECT_FALSE(middle >= p->lcn && middle < p->lcn + p->length);
    total += p->length;
  }
  EXPECT_EQ(total, 4u);
  NtfsFreeRuns(found);
  EXPECT_EQ(data->FindClusters(5, nullptr, false, &found), ERR_NTFS_PARTITION_FULL);
  // Regions are kept out of.
  map.ClearRange(middle + 10, 20);
  v().AddRegion(middle + 10, 10);
  ASSERT_EQ(data->FindClusters(10, nullptr, true, &found), KV_OK);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->lcn, middle + 20);
  NtfsFreeRuns(found);
  EXPECT_EQ(v().ReleaseFrsAttribute(&record, &data), KV_OK);
}

// Pieces put together from the free space around a run and from the general search: each free
// cluster is handed out once, whichever way it was found.  Free: [1002, 1004) after the run
// before, [1052, 1056) after this run (which is also the space before the run after it) and
// [2000, 2003) far off: 9 clusters.
TEST_F(NtfsRecords, FindClustersHandsOutEachFreeClusterOnce) {
  struct Case {
    uint32_t count;
    KVRET result;
  };
  // 7 and 9 take the space around the run whole, the general search the rest; 10 and 11 are
  // more than there is, however the pieces are counted.
  const Case cases[] = {{7, KV_OK}, {9, KV_OK}, {10, ERR_NTFS_PARTITION_FULL}, {11, ERR_NTFS_PARTITION_FULL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    NTFS_FRS* record = nullptr;
    NTFS_ATTRIBUTE* data = nullptr;
    NewRecordWithData(&record, &data);
    STATE_MAP& map = *v().volumeBitmap_;
    map.SetRange(0, v().allocationLimit_);
    ASSERT_EQ(data->AppendRun(1000, 2), KV_OK);
    ASSERT_EQ(data->AppendRun(1050, 2), KV_OK);
    ASSERT_EQ(data->AppendRun(1056, 2), KV_OK);
    map.ClearRange(1002, 2);
    map.ClearRange(1052, 4);
    map.ClearRange(2000, 3);
    NTFS_RUN* found = nullptr;
    EXPECT_EQ(data->FindClusters(c.count, data->Runs()->next, false, &found), c.result);
    std::vector<uint32_t> clusters;
    for (NTFS_RUN* p = found; p != nullptr; p = p->next)
      for (uint32_t i = 0; i < p->length; ++i) clusters.push_back(p->lcn + i);
    NtfsFreeRuns(found);
    if (c.result == KV_OK) EXPECT_EQ(clusters.size(), c.count);
    std::sort(clusters.begin(), clusters.end());
    EXPECT_EQ(std::adjacent_find(clusters.begin(), clusters.end()), clusters.end());
    for (uint32_t cluster : clusters) EXPECT_TRUE(map.IsClear(cluster)) << cluster;
    // What was free is free again.
    EXPECT_EQ(map.CountSet(1002, 1003, 1) + map.CountSet(1052, 1055, 1) + map.CountSet(2000, 2002, 1), 0u);
    EXPECT_EQ(v().ReleaseFrsAttribute(&record, &data), KV_OK);
  }
}

// Clusters a relocation copies away from stay in use until the record naming the new ones is
// written.
TEST_F(NtfsRecords, RelocatedClustersAreFreedOnlyAfterTheRecordIsWritten) {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  ASSERT_EQ(v().GetFrsAttribute(64, ATTR_DATA, 0, nullptr, &record, &data), KV_OK);
  const uint32_t lcn = data->Runs()->lcn;
  const uint32_t length = data->Runs()->length;
  std::vector<uint8_t> before(uint64_t{length} * v().clusterSize_);
  ASSERT_EQ(data->Read(0, before.data(), static_cast<uint32_t>(before.size())), KV_OK);
  v().AddRegion(lcn, length);
  ASSERT_EQ(data->RelocateRun(data->Runs(), 0), KV_OK);
  EXPECT_NE(data->Runs()->lcn, lcn);
  EXPECT_TRUE(v().volumeBitmap_->IsSet(lcn));   // not handed out yet
  NTFS_RUN* found = nullptr;
  ASSERT_EQ(data->FindClusters(1, data->Runs(), false, &found), KV_OK);
  EXPECT_FALSE(found->lcn >= lcn && found->lcn < lcn + length);
  NtfsFreeRuns(found);
  ASSERT_EQ(record->Write(), KV_OK);
  EXPECT_TRUE(v().volumeBitmap_->IsClear(lcn));
  std::vector<uint8_t> after(before.size());
  ASSERT_EQ(data->Read(0, after.data(), static_cast<uint32_t>(after.size())), KV_OK);
  EXPECT_EQ(after, before);
  EXPECT_EQ(v().ReleaseFrsAttribute(&record, &data), KV_OK);
}

// A new volume (as format starts it) is built in memory from the boot sector alone: record 0
// with one record's worth of $MFT, its bitmap and $Bitmap, version 1.2; nothing is written.
TEST_F(NtfsRecords, ANewVolumeIsBuiltInMemory) {
  const std::string before = kvtest::Sha256(disk_->image());
  ASSERT_EQ(v().LoadVolume(0, true, true), KV_OK);
  EXPECT_EQ(v().GetFrsCount(), 1u);
  EXPECT_EQ(v().volumeInformation_[VOLINFO_MAJOR], 1);
  EXPECT_EQ(v().volumeInformation_[VOLINFO_MINOR], 2);
  ASSERT_NE(v().mftData_, nullptr);
  ASSERT_NE(v().mftData_->Runs(), nullptr);
  EXPECT_EQ(v().mftData_->Runs()->lcn, NtfsGet64(v().boot_ + NTFS_BOOT_MFT_LCN));
  EXPECT_TRUE(v().frsBitmap_->IsSet(0));
  EXPECT_TRUE(v().volumeBitmap_->IsSet(v().mftData_->Runs()->lcn));
  EXPECT_EQ(v().freeClusters_, v().totalClusters_);
  uint32_t at = 0;
  EXPECT_EQ(v().mftRecord_->FirstAttribute(&at), KV_OK);
  EXPECT_EQ(NtfsGet32(v().mftRecord_->Buffer() + at), ATTR_STANDARD_INFORMATION);
  ASSERT_EQ(v().mftRecord_->Validate(v().mftRecord_->Buffer(), false, false), KV_OK);
  ASSERT_EQ(v().Close(), KV_OK);
  session_.reset();
  EXPECT_EQ(kvtest::Sha256(disk_->image()), before);
}

// Without a free extent large enough for the whole run, the part inside the region moves
// piece by piece into the holes there are.
TEST_F(NtfsRecords, RelocationInPiecesWhenNoExtentHoldsTheRun) {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  ASSERT_EQ(v().GetFrsAttribute(64, ATTR_DATA, 0, nullptr, &record, &data), KV_OK);
  const uint32_t lcn = data->Runs()->lcn;
  const uint32_t length = data->Runs()->length;
  ASSERT_EQ(data->Runs()->next, nullptr);
  std::vector<uint8_t> before(uint64_t{length} * v().clusterSize_);
  ASSERT_EQ(data->Read(0, before.data(), static_cast<uint32_t>(before.size())), KV_OK);
  // Free space: holes of 8 clusters every 16, from the middle of the volume up.
  STATE_MAP& map = *v().volumeBitmap_;
  const uint32_t total = static_cast<uint32_t>(v().totalClusters_);
  std::vector<uint8_t> saved(map.Bytes(), map.Bytes() + map.ByteCount());
  map.SetRange(0, total);
  for (uint32_t c = total / 2 + 16; c + 8 < total; c += 16) map.ClearRange(c, 8);
  // Only the run's second half lies in the region.
  v().AddRegion(lcn + length / 2, length - length / 2);
  ASSERT_EQ(data->RelocateRun(data->Runs(), 0), KV_OK);
  uint32_t clusters = 0;
  for (NTFS_RUN* r = data->Runs(); r != nullptr; r = r->next) {
    EXPECT_EQ(v().FindRegion(r->lcn, r->lcn + r->length), nullptr) << r->lcn;
    clusters += r->length;
  }
  EXPECT_EQ(clusters, length);
  EXPECT_EQ(data->Runs()->lcn, lcn);   // the part outside the region stays
  std::vector<uint8_t> after(before.size());
  ASSERT_EQ(data->Read(0, after.data(), static_cast<uint32_t>(after.size())), KV_OK);
  EXPECT_EQ(after, before);
  std::copy(saved.begin(), saved.end(), map.Bytes());
  // Nothing is written: the record on disk still names the old clusters.
  record->MarkChanged();
  EXPECT_EQ(v().ReleaseFrsAttribute(&record, &data), KV_OK);
}

}  // namespace

}  // namespace ntfs_records_test
