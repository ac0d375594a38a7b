// A file whose name, like part of its data, lies in extension records that its attribute list
// names, as ntfs-3g writes a heavily fragmented file: the NTFS check finds nothing wrong with
// it, the volume moves and shrinks with every file intact, and deleting the file frees its
// extension records.  The volume is made by mkntfs and ntfs-3g's tools (the fixture script's
// --scatter) and judged by ntfsfix, ntfscat, ntfsls and the engine's own check.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/kvapi.h"
#include "engine/kvlimits.h"
#include "engine/ntfs/ntfs_index.h"
#include "engine/ntfs/ntfs_resize.h"
#include "ntfs_fixture.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_extension_test {

namespace {

using namespace ntfstest;

constexpr uint32_t kDiskSectors = 6 * kCylinder;
const char* const kFiles[] = {"a.txt", "frag.bin"};

class NtfsExtension : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kvtest::TempDir;
    disk_ = new NtfsDisk(*dir_, "x", 16, 512,
                         " --file a.txt=5000:3 --file frag.bin=0:1 --scatter frag.bin=7"
                         " --stream frag.bin:s1=4000:9",
                         kDiskSectors);
    pristine_ = new std::string((*dir_) / "pristine.img");
    EXPECT_TRUE(kvtest::CopySparse(disk_->image(), *pristine_)) << disk_->image();
    files_ = new std::string(Files(disk_->Part(kStart, (*dir_) / "before.vol")));
  }
  static void TearDownTestSuite() {
    delete files_;
    delete pristine_;
    delete disk_;
    delete dir_;
  }
  void SetUp() override {
    EXPECT_TRUE(kvtest::CopySparse(*pristine_, disk_->image())) << *pristine_;
  }

  // The hashes of the files as ntfs-3g reads them.
  static std::string Files(const std::string& part) {
    std::string out;
    for (const char* file : kFiles) out += resize::Hash("ntfscat -f " + Q(part) + " " + file);
    return out + resize::Hash("ntfscat -f -a 0x80 -n s1 " + Q(part) + " frag.bin");
  }
  // The partition at `start` of `sectors` in a file of its own, accepted by ntfsfix.
  static std::string Judged(uint32_t start, uint32_t sectors) {
    const std::string part = (*dir_) / "after.vol";
    std::remove(part.c_str());
    EXPECT_TRUE(kvtest::CopyRangeSparse(disk_->image(), uint64_t{start} * 512, uint64_t{sectors} * 512,
                                        part, 0, true));
    Sh("ntfsfix -n " + Q(part));
    return part;
  }
  // The engine's check of the partition at `start`, read only.
  static KVRET Check(uint32_t start) {
    auto engine = kvtest::ImageEngineSession(disk_->image());
    KVPARTITION* p = kvtest::PartitionRecordAt(0, start);
    return p == nullptr ? ERR_BAD_ARGUMENT : ntfsCheckFs(p, nullptr, 1);
  }

  static kvtest::TempDir* dir_;
  static NtfsDisk* disk_;
  static std::string* pristine_;
  static std::string* files_;
};

kvtest::TempDir* NtfsExtension::dir_ = nullptr;
NtfsDisk* NtfsExtension::disk_ = nullptr;
std::string* NtfsExtension::pristine_ = nullptr;
std::string* NtfsExtension::files_ = nullptr;

// The fixture is what it claims: frag.bin's $FILE_NAME lies in another record than its base
// record (beside its stream "s1"), and its $DATA spans two records.  ntfsfix accepts the volume and the engine's check
// finds nothing that matters (1635 before: "Missing internal file name").
TEST_F(NtfsExtension, TheCheckFindsTheNameInTheExtensionRecord) {
  const std::string info = Sh("ntfsinfo -f -F frag.bin " + Q(disk_->Part(kStart, (*dir_) / "info.vol")));
  const std::string base = Field(info, "Dumping Inode");
  ASSERT_FALSE(base.empty()) << info;
  const size_t name = info.find("Dumping attribute $FILE_NAME (0x30) from mft record ");
  ASSERT_NE(name, std::string::npos) << info;
  EXPECT_NE(Field(info.substr(name), "from mft record"), base) << info;
  EXPECT_NE(info.find("Dumping attribute $ATTRIBUTE_LIST"), std::string::npos);
  Judged(kStart, disk_->sectors());
  kvtest::DebugCapture log;
  EXPECT_EQ(Check(kStart), KV_OK) << log.text();
  EXPECT_EQ(log.text().find("1635"), std::string::npos);
}

// The volume moves one cylinder up and shrinks to half its size through the engine's entries;
// each time ntfsfix accepts it, the files read back whole and the check stays clean.
TEST_F(NtfsExtension, TheVolumeMovesAndShrinks) {
  const uint32_t moved = kStart + kCylinder;
  {
    auto engine = kvtest::ImageEngineSession(disk_->image());
    KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(enMove(p, moved, 0), KV_OK);
  }
  EXPECT_EQ(Files(Judged(moved, disk_->sectors())), *files_);
  EXPECT_EQ(Check(moved), KV_OK);

  const uint32_t half = kCylinder - kStart;
  EXPECT_TRUE(kvtest::CopySparse(*pristine_, disk_->image())) << *pristine_;
  {
    auto engine = kvtest::ImageEngineSession(disk_->image());
    KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
    ASSERT_NE(p, nullptr);
    PARTITION_LIMITS* limits = nullptr;
    ASSERT_EQ(enGetResizeLimits(p, &limits, 0), KV_OK);
    std::unique_ptr<PARTITION_LIMITS> held(limits);
    limits->SetSize(half);
    ASSERT_EQ(limits->NewSize(), half);
    ASSERT_EQ(enResize(p, limits, 0), KV_OK);
  }
  resize::ExpectEntry(*disk_, half, "7");
  EXPECT_EQ(Files(Judged(kStart, half)), *files_);
  EXPECT_EQ(Check(kStart), KV_OK);
}

// The stream "s1" begins in the extension record that also holds the file's name: moving its
// clusters rewrites its runs there and keeps the name beside them.
TEST_F(NtfsExtension, RunsRewrittenInAnExtensionRecordKeepTheOtherAttributesThere) {
  uint32_t first = 0, record = 0;
  {
    NtfsSession session(disk_->image());
    ASSERT_EQ(session.Load(), KV_OK);
    NTFS_VOLUME& v = session.volume();
    uint32_t directory = 0;
    ASSERT_EQ(v.ResolvePath("\\frag.bin", &record, &directory), KV_OK);
    NTFS_FRS* file = nullptr;
    NTFS_ATTRIBUTE* stream = nullptr;
    ASSERT_EQ(v.GetFrs(record, FRS_MODE_READ_IN_USE, &file), KV_OK);
    ASSERT_EQ(file->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_DATA, 2, u"s1", NA_ANY_INSTANCE, 0, &stream),
              KV_OK);
    ASSERT_NE(stream->Runs(), nullptr);
    first = stream->Runs()->lcn;
    v.AddRegion(first, stream->Runs()->length);
    file->ReleaseAttribute(&stream);
    v.ReleaseFrs(&file);
    ASSERT_EQ(NtfsRelocatePass(&v, nullptr, 0, 100), KV_OK);
  }
  const std::string part = Judged(kStart, disk_->sectors());
  EXPECT_EQ(Files(part), *files_);
  const std::string runs = IstatRuns(part, record);
  const size_t at = runs.find("Name: s1");
  ASSERT_NE(at, std::string::npos) << runs;
  EXPECT_EQ(IstatAttributeRuns(runs, at).find(std::to_string(first) + ":"), std::string::npos) << runs;
  EXPECT_EQ(Check(kStart), KV_OK);
}

// The clusters of the runs in the base record move far away: their pairs no longer fit there,
// the first segment moves to an extension record of its own, where it has room for the runs of
// the later segment too.  That segment goes: no cluster is named twice (ntfsresize), the list
// is whole (the check, ntfsfix) and the files read back as they were.
TEST_F(NtfsExtension, AFirstSegmentThatTakesOverTheLaterOnesLeavesNoneBehind) {
  {
    NtfsSession session(disk_->image());
    ASSERT_EQ(session.Load(), KV_OK);
    NTFS_VOLUME& v = session.volume();
    uint32_t record = 0, directory = 0;
    ASSERT_EQ(v.ResolvePath("\\frag.bin", &record, &directory), KV_OK);
    NTFS_FRS* file = nullptr;
    NTFS_ATTRIBUTE* data = nullptr;
    ASSERT_EQ(v.GetFrsAttribute(record, ATTR_DATA, 0, nullptr, &file, &data), KV_OK);
    // Every run of the first 40 clusters of the file, wherever it lies, is to move.
    uint32_t vcn = 0;
    for (NTFS_RUN* r = data->Runs(); r != nullptr && vcn < 40; vcn += r->length, r = r->next)
      if (IsRealLcn(r->lcn)) v.AddRegion(r->lcn, r->length);
    v.ReleaseFrsAttribute(&file, &data);
    ASSERT_EQ(NtfsRelocatePass(&v, nullptr, 0, 100), KV_OK);
  }
  const std::string part = Judged(kStart, disk_->sectors());
  const std::string info = Sh("ntfsresize --info -f " + Q(part));
  EXPECT_EQ(info.find("referenced multiple times"), std::string::npos) << info;
  EXPECT_EQ(Files(part), *files_);
  kvtest::DebugCapture log;
  EXPECT_EQ(Check(kStart), KV_OK) << log.text();
}

// Deleting the file removes its name from the root and frees its base and extension records:
// ntfsfix accepts the volume, ntfs-3g no longer lists it, the other file is whole and the
// check finds no record left in use without its base.
TEST_F(NtfsExtension, DeletingTheFileFreesItsExtensionRecords) {
  {
    NtfsSession session(disk_->image());
    ASSERT_EQ(session.Load(), KV_OK);
    uint32_t record = 0, directory = 0;
    ASSERT_EQ(session.volume().ResolvePath("\\frag.bin", &record, &directory), KV_OK);
    ASSERT_EQ(DeleteFrsFromIndexes(&session.volume(), record), KV_OK);
    ASSERT_EQ(NtfsDeleteFrs(&session.volume(), record), KV_OK);
  }
  const std::string part = Judged(kStart, disk_->sectors());
  EXPECT_EQ(Sh("ntfsls -f " + Q(part)).find("frag.bin"), std::string::npos);
  EXPECT_EQ(resize::Hash("ntfscat -f " + Q(part) + " a.txt"),
            files_->substr(0, files_->find('\n') + 1));
  kvtest::DebugCapture log;
  EXPECT_EQ(Check(kStart), KV_OK) << log.text();
}

}  // namespace

}  // namespace ntfs_extension_test
