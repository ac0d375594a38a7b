// The OS/2 extended-attribute file: lookup and reading, the check with a table of damaged
// files, the FAT checker's EA map, padding before the cluster size grows and compaction after
// it changed.  The EA file is built here, copied onto a volume made by mkfs.fat with mtools and
// renamed in place to its real name "EA DATA  SF".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/fat/fatcheck.h"
#include "engine/fat/fatconvert.h"
#include "engine/fat/fatea.h"
#include "tests/engine/fat_resize_fixture.h"
#include "tests/engine/fatea_images.h"
#include "tests/engine/fatfile_fixture.h"
#include "engine/kvapi.h"
#include "platform/disk_backend.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace fatea_test {

namespace {

using namespace fateaimages;
using fatfixture::FatDisk;
using fatfixture::FatSession;
using fatfixture::MkfsCase;
using fatfixture::Q;
using fatfixture::Sh;
using fatfixture::VolumeSectors;

const MkfsCase kFat16 = {"fat16", "-F 16 -s 1 -r 64", VolumeSectors(1), FAT_TYPE_16};

// The engine on a disk image and the record of its FAT partition, no volume attached.
class ImageEngine {
 public:
  explicit ImageEngine(const std::string& image) {
    std::string error;
    auto backend = platform::OpenImageFile(image, false, error);
    EXPECT_NE(backend, nullptr) << error;
    engine_ = std::make_unique<kvtest::EngineSession>(kvtest::OneDisk(std::make_unique<platform::Disk>(
        std::move(backend), platform::DiskGeometry{0, fatfixture::kHeads, fatfixture::kSpt})));
    KVDISK* disk = GetDiskByIndex(0);
    for (KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr; p != nullptr; p = p->next)
      if (p->firstSector == fatfixture::kStart && p->fsClass != FS_FREE) record_ = p;
    EXPECT_NE(record_, nullptr);
  }
  KVPARTITION* record() const { return record_; }

 private:
  std::unique_ptr<kvtest::EngineSession> engine_;
  KVPARTITION* record_ = nullptr;
};

class FatEaTest : public ::testing::Test {
 public:
  // A FAT16 volume with the EA file and files that carry the given handles.
  void Make(const std::vector<uint8_t>& eaFile, const std::vector<uint32_t>& handles,
            const MkfsCase& mkfs = kFat16) {
    disk_ = std::make_unique<FatDisk>(dir_, mkfs);
    session_ = fateaimages::PlaceWithEaFile(*disk_, dir_, eaFile, handles);
  }
  void TearDown() override { session_.reset(); }
  void TestBody() override {}
  FAT_VOLUME& V() { return session_->volume(); }
  // Runs `body` on a fixture of its own (for the rows of a table).
  static void Run(const std::function<void(FatEaTest&)>& body) {
    FatEaTest t;
    body(t);
    t.TearDown();
  }

  // The FAT checker with the OS/2 EA check: its result and error list.
  std::vector<KVRET> CheckerErrors(KVRET* result) {
    FAT_CHECK k{};
    FAT_CHECK_STATS s{};
    *result = FatCheckVolume(session_->record(), &k, &s, FAT_CHECK_OS2_EAS, nullptr);
    stats_ = s;
    std::vector<KVRET> errors;
    for (uint32_t i = 0; i < FatCheckErrorCount(); ++i) errors.push_back(FatCheckError(i));
    FatFreeCheckBuffers(&k);
    return errors;
  }

  kvtest::TempDir dir_;
  std::unique_ptr<FatDisk> disk_;
  std::unique_ptr<FatSession> session_;
  FAT_CHECK_STATS stats_{};
};

// ---- Lookup, reading, loading ------------------------------------------------------------------

TEST_F(FatEaTest, HandlesFindTheirRecordsAndFreeOrDistantHandlesCarryNone) {
  const EaFileImage image = UsualEas();
  Make(image.Build(), {1, 2, 130});
  FAT_EA_FILE file;
  ASSERT_EQ(file.Open(&V()), KV_OK);
  EXPECT_EQ(file.HeaderClusters(), 2u);
  EXPECT_EQ(file.Slots(), 256u);
  uint32_t offset = 0;
  EXPECT_EQ(file.IndexLookup(1, &offset), KV_OK);
  EXPECT_EQ(offset, 2u);
  EXPECT_EQ(file.IndexLookup(2, &offset), KV_OK);
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(file.IndexLookup(3, &offset), ERR_FAT_EA_FREE_HANDLE);
  EXPECT_EQ(file.IndexLookup(130, &offset), KV_OK);
  EXPECT_EQ(offset, 5u);
  EXPECT_EQ(file.IndexLookup(256, &offset), ERR_FAT_EA_BEYOND_INDEX);
  EXPECT_EQ(file.Allocation(1), 2u);
  EXPECT_EQ(file.Allocation(2), 1u);
  EXPECT_EQ(file.Allocation(130), 1u) << "the last used slot runs to the end word";

  // A record over two clusters comes back whole.
  std::vector<uint8_t> buffer(FAT_EA_BUFFER_SIZE);
  ASSERT_EQ(file.ReadEa(1, buffer.data(), FAT_EA_BUFFER_SIZE), KV_OK);
  const std::vector<uint8_t>& list = image.records[0].list;
  EXPECT_EQ(std::memcmp(buffer.data() + FAT_EA_RECORD_LIST_OFFSET, list.data(), list.size()), 0);

  file.Close();   // before its volume goes
  FAT_EA busy;
  EXPECT_EQ(busy.Open(session_->record()), ERR_VOLUME_IN_USE) << "the record has its volume";
  busy.Close();
  session_.reset();
  ImageEngine engine(disk_->image());
  FAT_EA e;
  ASSERT_EQ(e.Open(engine.record()), KV_OK);
  {
    EXPECT_EQ(e.LoadEas(0), KV_OK);
    EXPECT_FALSE(e.Loaded()) << "handle 0 is no EAs";
    EXPECT_EQ(e.LoadEas(3), KV_OK) << "a free handle carries no EAs";
    EXPECT_FALSE(e.Loaded());
    EXPECT_EQ(e.LoadEas(5000), KV_OK) << "a handle beyond the index carries no EAs";
    EXPECT_FALSE(e.Loaded());
    EXPECT_EQ(e.LoadEas(2), KV_OK);
    EXPECT_TRUE(e.Loaded());
    EXPECT_EQ(std::memcmp(e.Buffer() + FAT_EA_RECORD_LIST_OFFSET, image.records[1].list.data(),
                          image.records[1].list.size()),
              0);
    EXPECT_EQ(e.LoadedList(nullptr, nullptr), ERR_BAD_ARGUMENT) << "nowhere to put the list";
    const uint8_t* loaded = nullptr;
    uint32_t loadedBytes = 0;
    ASSERT_EQ(e.LoadedList(&loaded, &loadedBytes), KV_OK);
    EXPECT_EQ(loaded, e.Buffer() + FAT_EA_RECORD_LIST_OFFSET);
    EXPECT_EQ(loadedBytes, image.records[1].list.size()) << "the list the record's size gives";
    char name[4] = "x";
    EXPECT_EQ(e.GetLongName(name), KV_OK);
    EXPECT_STREQ(name, "");
  }
}

// ---- The check ---------------------------------------------------------------------------------

TEST_F(FatEaTest, ASoundEaFileIsCleanToEveryCheckAndItsEasAreCounted) {
  Make(UsualEas().Build(), {1, 2, 130});
  EXPECT_EQ(CheckEaFile(&V()), KV_OK);
  KVRET result = 0;
  EXPECT_TRUE(CheckerErrors(&result).empty());
  EXPECT_EQ(result, KV_OK);
  EXPECT_EQ(stats_.filesWithEas, 3);
  EXPECT_EQ(stats_.eaFileBytes, 6u * 512);
  ASSERT_EQ(V().Check(), KV_OK);
  FS_CHECK_INFO info{};
  V().GetCheckInfo(&info);
  EXPECT_EQ(info.fat.filesWithEas, 3u);
  EXPECT_EQ(info.fat.eaFileBytes, 6u * 512);
  EXPECT_EQ(info.fat.hiddenFiles, 1u) << "the EA file itself";
}

struct DamageCase {
  const char* name;
  std::function<std::vector<uint8_t>()> file;
  const char* finding;   // the log line of the check
  KVRET checkerFirst = ERR_FAT_EA_CORRUPT;   // the FAT checker's first error
};

// A byte image of the usual file changed by `change`.
std::function<std::vector<uint8_t>()> Changed(std::function<void(std::vector<uint8_t>&)> change) {
  return [change] {
    std::vector<uint8_t> b = UsualEas().Build();
    change(b);
    return b;
  };
}
// The usual file with handle 130's list replaced.
std::function<std::vector<uint8_t>()> WithList(std::vector<uint8_t> list) {
  return [list] {
    EaFileImage f = UsualEas();
    f.records[2].list = list;
    return f.Build();
  };
}

TEST(FatEaCheck, EachDamageOfTheEaFileIsFoundAndNamed) {
  constexpr size_t kIndex = FAT_EA_HEADER_SIZE;
  constexpr size_t kRecord2 = 4 * 512;   // handle 2's record (after the header, index, handle 1)
  std::vector<uint8_t> mvst = {0xDE, 0xFF, 0, 0, 2, 0, 0xFD, 0xFF, 3, 0, 'a', 'b', 'c', 40, 0, 'x'};
  std::vector<uint8_t> badType = {0xDE, 0xFF, 0, 0, 1, 0, 0x00, 0xFF, 1, 0, 'a'};
  std::vector<uint8_t> deep;
  for (int i = 0; i < 22; ++i) deep.insert(deep.end(), {0xDF, 0xFF, 0, 0, 1, 0});
  deep.insert(deep.end(), {0xFD, 0xFF, 1, 0, 'z'});
  const DamageCase cases[] = {
      // The checker's EA map cannot be read: every handle is then unknown to it.
      {"header signature", Changed([](auto& b) { b[1] = 'X'; }), "EA Signature invalid",
       ERR_FAT_EA_FILE_INVALID},
      {"bases that decrease", Changed([](auto& b) { Put16(b, FAT_EA_BASE_TABLE_OFFSET + 2, 1); }),
       "Invalid EA header (values decreased)"},
      {"first slot of a block", Changed([&](auto& b) { Put16(b, kIndex, 5); }),
       "Invalid EA page (first entry is not 0xFFFF)"},
      {"slots that decrease", Changed([&](auto& b) { Put16(b, kIndex + 2, 3); }),
       "Invalid EA page (values decreased)"},
      {"record signature", Changed([](auto& b) { b[kRecord2] = 'X'; }), "EAFATHEAD Signature invalid"},
      {"a record larger than its allocation",
       Changed([](auto& b) { Put32(b, kRecord2 + FAT_EA_RECORD_LIST_SIZE_OFFSET, 600); }),
       "EA Allocation too small for contained EA"},
      {"an attribute stored elsewhere",
       Changed([](auto& b) { b[kRecord2 + FAT_EA_RECORD_LIST_OFFSET] = 0x01; }),
       "EA Stored externally"},
      {"a list size that cuts an entry",
       Changed([](auto& b) { Put32(b, kRecord2 + FAT_EA_RECORD_LIST_SIZE_OFFSET, 10); }),
       "EA Size field too small"},
      {"a record past the end of the file", Changed([&](auto& b) { Put16(b, kIndex + 4, 40); }),
       "EA record beyond the end of the EA file"},
      {"an item longer than its value", WithList(Entry(0, ".LIST", mvst)), "EA MVST Attribute size exceeded"},
      {"an unknown type in a list", WithList(Entry(0, ".LIST", badType)), "EA Contains invalid EA type"},
      {"values nested too deep", WithList(Entry(0, ".DEEP", deep)), "EA Recursion level exceeded"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    FatEaTest::Run([&](FatEaTest& t) {
      t.Make(c.file(), {1, 2, 130});
      kvtest::DebugCapture log;
      EXPECT_EQ(CheckEaFile(&t.V()), ERR_FAT_EA_CORRUPT);
      EXPECT_NE(log.text().find(std::string(c.finding) + "\r\n"), std::string::npos) << log.text();
      // The volume check reports it as an error of its own.
      EXPECT_EQ(t.V().Check(), ERR_FAT_EA_CORRUPT);
      KVRET result = 0;
      const std::vector<KVRET> errors = t.CheckerErrors(&result);
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.front(), c.checkerFirst);
      EXPECT_EQ(errors.back(), ERR_FAT_EA_CORRUPT);
      EXPECT_EQ(result, c.checkerFirst);
    });
  }
}

TEST_F(FatEaTest, TheCheckerMatchesEveryEntrysHandleAgainstTheIndex) {
  // Handle 7 is free in the index; nobody refers to handle 130.
  Make(UsualEas().Build(), {1, 2, 7});
  KVRET result = 0;
  const std::vector<KVRET> errors = CheckerErrors(&result);
  EXPECT_EQ(errors, (std::vector<KVRET>{ERR_FAT_EA_INVALID, ERR_FAT_EA_ORPHANED}));
  EXPECT_EQ(result, ERR_FAT_EA_INVALID);
  EXPECT_EQ(CheckEaFile(&V()), KV_OK) << "the file itself is sound";
}

TEST_F(FatEaTest, AnEaFileWithoutItsSignatureStopsTheEaMap) {
  std::vector<uint8_t> b = UsualEas().Build();
  b[0] = 'X';
  Make(b, {1});
  KVRET result = 0;
  const std::vector<KVRET> errors = CheckerErrors(&result);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], ERR_FAT_EA_FILE_INVALID);
}

// ---- Padding and compaction ------------------------------------------------------------------

// The records of a file as its chain holds them, cluster `scale` x (base + slot) of the chain,
// read through the file's header and index as they are on disk (the layout may be ahead of
// the volume's cluster size).
std::vector<std::vector<uint8_t>> RecordsOnDisk(FAT_VOLUME& v, const std::vector<uint32_t>& handles,
                                                uint32_t scale, uint32_t bytes) {
  FAT_FILE* f = nullptr;
  EXPECT_EQ(v.OpenFile(FAT_EA_FILE_PATH, &f, 0), KV_OK);
  std::vector<std::vector<uint8_t>> out;
  if (f == nullptr) return out;
  std::vector<uint8_t> file(f->entry.size.Get());
  EXPECT_EQ(v.ReadFile(f, file.data(), static_cast<uint32_t>(file.size()), nullptr), KV_OK);
  v.CloseFile(f);
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(file[at] | file[at + 1] << 8); };
  for (uint32_t h : handles) {
    const uint32_t base = u16(FAT_EA_BASE_TABLE_OFFSET + 2 * (h / FAT_EA_SLOTS_PER_BLOCK));
    const size_t at = size_t{scale} * (base + u16(FAT_EA_HEADER_SIZE + 2 * h)) * 512;
    out.emplace_back(file.begin() + static_cast<long>(std::min(at, file.size())),
                     file.begin() + static_cast<long>(std::min(at + bytes, file.size())));
  }
  return out;
}

TEST_F(FatEaTest, DoublingTheClusterSizePadsEveryAllocationToAnEvenCount) {
  Make(UsualEas().Build(), {1, 2, 130});
  const std::vector<uint32_t> handles = {1, 2, 130};
  const auto before = RecordsOnDisk(V(), handles, 1, 100);
  ASSERT_EQ(V().PadEaFileForClusterSize(nullptr, 2), KV_OK);
  // Offsets now count pairs of the old clusters: header and index 1; handle 1 (two old
  // clusters) at slot 0, handle 2 (padded to two) at slot 1; block 1 from 3; the end at 4.
  FAT_FILE* f = nullptr;
  ASSERT_EQ(V().OpenFile(FAT_EA_FILE_PATH, &f, 0), KV_OK);
  std::vector<uint8_t> head(1024);
  ASSERT_EQ(V().ReadFile(f, head.data(), 1024, nullptr), KV_OK);
  EXPECT_EQ(f->entry.size.Get(), 8u * 512);
  V().CloseFile(f);
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(head[at] | head[at + 1] << 8); };
  EXPECT_EQ(u16(FAT_EA_BASE_TABLE_OFFSET), 1u);
  EXPECT_EQ(u16(FAT_EA_BASE_TABLE_OFFSET + 2), 3u);
  EXPECT_EQ(u16(FAT_EA_BASE_TABLE_OFFSET + 2 * FAT_EA_END_ENTRY), 4u);
  EXPECT_EQ(u16(FAT_EA_HEADER_SIZE + 2), 0u);
  EXPECT_EQ(u16(FAT_EA_HEADER_SIZE + 4), 1u);
  EXPECT_EQ(u16(FAT_EA_HEADER_SIZE + 2 * 130), 0u);
  EXPECT_EQ(RecordsOnDisk(V(), handles, 2, 100), before);
  const fatimages::FsckFigures fsck = disk_->Fsck();
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
}

TEST_F(FatEaTest, HalvingTheClusterSizeDoublesEveryOffset) {
  const MkfsCase twoSectors = {"fat16-2", "-F 16 -s 2 -r 64", VolumeSectors(2), FAT_TYPE_16};
  EaFileImage image = UsualEas();
  image.kCluster = 1024;
  Make(image.Build(), {1, 2, 130}, twoSectors);
  const std::vector<uint32_t> handles = {1, 2, 130};
  const auto before = RecordsOnDisk(V(), handles, 2, 100);
  ASSERT_EQ(V().PadEaFileForClusterSize(nullptr, 1), KV_OK);
  FAT_EA_FILE f;
  ASSERT_EQ(f.Open(&V()), KV_OK);
  EXPECT_EQ(f.HeaderClusters(), 4u);
  EXPECT_EQ(f.Offset(1), 4u);
  EXPECT_EQ(f.Offset(2), 8u);
  EXPECT_EQ(f.Offset(130), 10u);
  EXPECT_EQ(f.Base(FAT_EA_END_ENTRY), 12u);
  f.Close();
  EXPECT_EQ(RecordsOnDisk(V(), handles, 1, 100), before);
}

TEST_F(FatEaTest, CompactionFreesWhatARecordDoesNotNeed) {
  EaFileImage image = UsualEas();
  image.records[1].clusters = 3;   // handle 2 needs one
  Make(image.Build(), {1, 2, 130});
  const std::vector<uint32_t> handles = {1, 2, 130};
  const auto before = RecordsOnDisk(V(), handles, 1, 200);
  const uint32_t freeBefore = V().Vars()->CountFreeClusters();
  ASSERT_EQ(V().CompactEaFile(nullptr), KV_OK);
  EXPECT_EQ(V().Vars()->CountFreeClusters(), freeBefore + 2);
  FAT_EA_FILE f;
  ASSERT_EQ(f.Open(&V()), KV_OK);
  EXPECT_EQ(f.Offset(130), 5u) << "moved down by the two clusters freed";
  EXPECT_EQ(f.Base(1), 5u);
  EXPECT_EQ(f.Base(FAT_EA_END_ENTRY), 6u);
  EXPECT_EQ(f.ChainLength(), 6u);
  EXPECT_EQ(f.File()->entry.size.Get(), 6u * 512);
  f.Close();
  EXPECT_EQ(RecordsOnDisk(V(), handles, 1, 200), before);
  EXPECT_EQ(CheckEaFile(&V()), KV_OK);
  const fatimages::FsckFigures fsck = disk_->Fsck();
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
}

// A cluster-size change of the whole volume works on a copy of the EA file and leaves the
// adjusted copy under the real name: every record reads as before, the check finds nothing,
// and no entry of the temporary name stays behind.
TEST_F(FatEaTest, AClusterSizeChangeCarriesTheEaFileAlong) {
  Make(UsualEas().Build(), {1, 2, 130});
  const std::vector<uint32_t> handles = {1, 2, 130};
  const auto before = RecordsOnDisk(V(), handles, 1, 100);
  session_.reset();
  ASSERT_EQ(fatresize::Resize(disk_->image(), {kFat16.sectors, 1024}), KV_OK);
  session_ = std::make_unique<FatSession>(disk_->image());
  ASSERT_EQ(session_->openResult(), KV_OK);
  ASSERT_EQ(V().Vars()->sectorsPerCluster, 2u);
  EXPECT_EQ(RecordsOnDisk(V(), handles, 2, 100), before);
  EXPECT_EQ(CheckEaFile(&V()), KV_OK);
  FAT_FILE* f = nullptr;
  EXPECT_EQ(V().OpenFile(FAT_EA_TEMP_PATH, &f, 0), ERR_FAT_NOT_FOUND);
  V().CloseFile(f);
  const fatimages::FsckFigures fsck = disk_->Fsck();
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
}

}  // namespace

}  // namespace fatea_test
