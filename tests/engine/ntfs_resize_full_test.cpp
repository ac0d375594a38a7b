// Resizing an NTFS volume that is full to its last few clusters, at a start on a 1 MiB grid that
// is no cylinder boundary (the engine reads it with /IPE), holding a file so fragmented that its
// runs fill its base record and extension records its attribute list names; the first of those
// runs lie where a grow to the next cylinder end puts the middle cluster, which must be moved.
// Made by mkntfs and ntfs-3g's tools (the fixture script's --scatter and --fill, then its
// convert), judged by ntfsresize --info, ntfsfix -n, the engine's own check and every file's
// hash: the limits' minimum (the present size) writes nothing; the grow keeps every file; a
// grow without room for what it must move is refused before its first write; a grow that fails
// after its first write, at whatever step, is taken back whole; and a power loss anywhere in
// such a failing grow, taking back included, leaves every file whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "engine/kvmove.h"
#include "engine/ntfs/ntfsvol.h"
#include "ntfs_fixture.h"
#include "platform/disk_driver.h"
#include "prefix_replay.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_resize_full_test {

namespace {

using namespace ntfstest;

// 40 MiB of 4 KiB clusters at 701 MiB.
constexpr uint32_t kFirst = 1435648;
constexpr uint32_t kSectors = 81920;
constexpr uint32_t kSpc = 8;
// The cylinder end after the volume's: a grow to it puts the middle cluster at 5657.
constexpr uint32_t kGrown = 90527;
constexpr uint32_t kMiddle = kGrown / kSpc / 2;
constexpr uint32_t kDiskSectors = kFirst + kSectors + 3 * kCylinder;
constexpr size_t kSample = 120;
const std::string kMake = "make {vol} 40 4096 --sectors " + std::to_string(kSectors) +
                          " --file a.bin=4096:2 --file frag.bin=0:1 --scatter frag.bin=7 --fill 20";

class NtfsFullVolume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kvtest::TempDir;
    pristine_ = new std::string(*dir_ / "pristine.img");
    const std::string wrap =
        "wrap {vol} {img} " + std::to_string(kFirst) + " 7 " + std::to_string(kDiskSectors);
    FromScript(kMake + "\n" + wrap, {{"disk", *pristine_}}, [&](const std::string& folder) {
      const std::string vol = folder + "/volume", img = folder + "/disk";
      Sh(Python() + Q(kScript) + " make " + Q(vol) + kMake.substr(kMake.find(' ', 5)));
      Sh(Python() + Q(kScript) + " wrap " + Q(vol) + " " + Q(img) + " " + std::to_string(kFirst) +
         " 7 " + std::to_string(kDiskSectors));
    });
    pristinePart_ = new std::string(Part(*pristine_, kSectors, *dir_ / "pristine.vol"));
    files_ = new std::vector<std::string>;
    for (const std::string& line : Lines(Sh("ntfsls -f " + Q(*pristinePart_))))
      if (!line.empty() && line[0] != '$') files_->push_back(line);
    hashes_ = new std::string(Hashes(*pristinePart_));
  }
  static void TearDownTestSuite() {
    delete hashes_;
    delete files_;
    delete pristinePart_;
    delete pristine_;
    delete dir_;
  }
  void SetUp() override { EXPECT_TRUE(kvtest::CopySparse(*pristine_, Image())) << *pristine_; }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }
  static std::string Image() { return *dir_ / "disk.img"; }
  // `sectors` sectors of the partition of `image` in a file of their own.
  static std::string Part(const std::string& image, uint32_t sectors, const std::string& to) {
    std::remove(to.c_str());
    EXPECT_TRUE(kvtest::CopyRangeSparse(image, uint64_t{kFirst} * 512, uint64_t{sectors} * 512, to,
                                        0, true));
    return to;
  }
  // Every file's hash, as ntfs-3g reads it.
  static std::string Hashes(const std::string& part) {
    std::string out;
    for (const std::string& f : *files_)
      out += f + " " + resize::Hash("ntfscat -f " + Q(part) + " " + f);
    return out;
  }
  // The sectors of `image` that mean something to the volume, beside the partition table.
  static std::string Digest(const std::string& image) {
    return resize::DigestBesidesFreeClusters(image, *pristinePart_, kFirst, kGrown);
  }
  // The engine on the image, as kelvmain runs with /IPE.
  static std::unique_ptr<kvtest::EngineSession> Session(const std::string& image) {
    std::string error;
    auto backend = platform::OpenImageFile(image, false, error);
    EXPECT_NE(backend, nullptr) << error;
    auto session = std::make_unique<kvtest::EngineSession>(
        kvtest::OneDisk(std::make_unique<platform::Disk>(std::move(backend),
                                                         platform::DiskGeometry{0, 255, 63})),
        "/IPE");
    EXPECT_EQ(session->startResult(), KV_OK);
    return session;
  }
  // The partition at `sectors` accepted by the outside tools and the engine's check, with
  // every file whole.
  static void ExpectWhole(uint32_t sectors) {
    const std::string part = Part(Image(), sectors, *dir_ / "judged.vol");
    const std::string info = Sh("ntfsresize --info -f " + Q(part));
    EXPECT_EQ(info.find("referenced multiple times"), std::string::npos) << info;
    Sh("ntfsfix -n " + Q(part));
    EXPECT_EQ(Hashes(part), *hashes_);
    auto session = Session(Image());
    KVPARTITION* p = kvtest::PartitionRecordAt(0, kFirst);
    ASSERT_NE(p, nullptr);
    kvtest::DebugCapture log;
    EXPECT_EQ(ntfsCheckFs(p, nullptr, 1), KV_OK) << log.text();
  }
  // enResize to the size the limits take for `asked`; `*taken` is that size.
  // With `badSector`, that sector takes no write; `writes` and `ends` get the disk's write log
  // and where each write request ends in it.
  static KVRET Resize(uint32_t asked, uint32_t* taken, uint64_t badSector = 0,
                      std::vector<platform::WrittenSector>* writes = nullptr,
                      std::vector<size_t>* ends = nullptr) {
    auto session = Session(Image());
    KVPARTITION* p = kvtest::PartitionRecordAt(0, kFirst);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return ERR_BAD_ARGUMENT;
    PARTITION_LIMITS* raw = nullptr;
    KVRET ret = enGetResizeLimits(p, &raw, 0);
    std::unique_ptr<PARTITION_LIMITS> limits(raw);
    if (ret != KV_OK) return ret;
    EXPECT_EQ(limits->MinSize(), kSectors);
    *taken = limits->SetSize(asked);
    platform::Disk* d = session->driverDisk(0);
    d->ClearLogs();
    if (badSector != 0) d->Faults().badWrite[badSector] = platform::kErrorWriteFault;
    ret = enResize(p, limits.get(), 0);
    d->Faults().badWrite.clear();
    if (writes != nullptr) *writes = d->WriteLog();
    if (ends != nullptr) *ends = prefixtest::RequestEnds(*d);
    return ret;
  }

  static kvtest::TempDir* dir_;
  static std::string* pristine_;
  static std::string* pristinePart_;
  static std::vector<std::string>* files_;
  static std::string* hashes_;
};

kvtest::TempDir* NtfsFullVolume::dir_ = nullptr;
std::string* NtfsFullVolume::pristine_ = nullptr;
std::string* NtfsFullVolume::pristinePart_ = nullptr;
std::vector<std::string>* NtfsFullVolume::files_ = nullptr;
std::string* NtfsFullVolume::hashes_ = nullptr;

// The fixture is what it claims: a few clusters free, frag.bin's $DATA spread over records its
// attribute list names, and the cluster in the middle of the grown volume one of its first runs
// (in its base record), which no other file shares.
TEST_F(NtfsFullVolume, TheFixtureIsFullAndFragmented) {
  const std::string info = Sh("ntfsinfo -m -f " + Q(*pristinePart_));
  EXPECT_LT(std::stoul(Field(info, "Free Clusters")), 20u) << info;
  const std::string owner =
      Sh("ntfscluster -f -c " + std::to_string(kMiddle) + " " + Q(*pristinePart_));
  const size_t named = owner.find(" /frag.bin/$DATA");
  ASSERT_NE(named, std::string::npos) << owner;
  const std::string base =
      owner.substr(owner.rfind("Inode ", named) + 6, named - owner.rfind("Inode ", named) - 6);
  const std::string file = Sh("ntfsinfo -f -F frag.bin " + Q(*pristinePart_));
  EXPECT_NE(file.find("Dumping attribute $ATTRIBUTE_LIST"), std::string::npos);
  // The attribute list's lines of $DATA: the first segment in the base record, more elsewhere.
  std::vector<std::string> segments;
  for (const std::string& line :
       Lines(IstatRuns(*pristinePart_, static_cast<uint32_t>(std::stoul(base)))))
    if (line.rfind("Type: 128-", 0) == 0 && line.find("MFT Entry:") != std::string::npos)
      segments.push_back(line);
  ASSERT_GE(segments.size(), 2u);
  EXPECT_NE(segments[0].find("MFT Entry: " + base + " \tVCN: 0"), std::string::npos) << segments[0];
}

// The limits' minimum is the volume's own size, off the cylinder grid: taken as it is, it
// changes nothing and nothing is written.
TEST_F(NtfsFullVolume, TheMinimumTheLimitsOfferWritesNothing) {
  const std::string before = kvtest::ContentDigest(Image());
  uint32_t taken = 0;
  EXPECT_EQ(Resize(kSectors, &taken), ERR_NO_CHANGE);
  EXPECT_EQ(taken, kSectors);
  EXPECT_EQ(kvtest::ContentDigest(Image()), before);
}

// The grow to the next cylinder end moves frag.bin's run out of the new middle cluster: its
// first segment no longer fits its base record and takes over the runs of the next one.
TEST_F(NtfsFullVolume, AGrowToTheNextCylinderEndKeepsEveryFile) {
  uint32_t taken = 0;
  EXPECT_EQ(Resize(kGrown, &taken), KV_OK);
  EXPECT_EQ(taken, kGrown);
  EXPECT_EQ(resize::FirstTableEntry(Image()).count, kGrown);
  EXPECT_EQ(resize::FirstTableEntry(Image()).type, 0x07);
  ExpectWhole(kGrown);
}

// With every free cluster taken (marked used in $Bitmap), the run in the new middle cluster has
// nowhere to go: the grow is refused before anything is written.
TEST_F(NtfsFullVolume, AGrowWithoutRoomForWhatItMustMoveIsRefusedUnwritten) {
  const std::string part = Part(Image(), kSectors, *dir_ / "full.vol");
  const auto [lcn, length] = resize::BitmapRun(part);
  Sh(Python() +
     "-c '\nimport sys\nf = open(sys.argv[1], \"r+b\")\nn = int(sys.argv[3])\n"
     "f.seek(int(sys.argv[2]))\nbits = bytearray(f.read((n + 7) // 8))\n"
     "for c in range(n): bits[c // 8] |= 1 << c % 8\nf.seek(int(sys.argv[2]))\nf.write(bits)\n' " +
     Q(part) + " " + std::to_string(lcn * kSpc * 512) + " " + std::to_string(kSectors / kSpc - 1));
  EXPECT_TRUE(kvtest::CopyRangeSparse(part, 0, uint64_t{kSectors} * 512, Image(),
                                      uint64_t{kFirst} * 512, false));
  const std::string before = kvtest::ContentDigest(Image());
  KVRET ret;
  {
    auto session = Session(Image());
    KVPARTITION* p = kvtest::PartitionRecordAt(0, kFirst);
    ASSERT_NE(p, nullptr);
    kvtest::DebugCapture log;
    ret = ntfsResize(p, kGrown, 0);
    EXPECT_NE(log.text().find("used clusters to move, room for 0"), std::string::npos)
        << log.text();
  }
  EXPECT_EQ(ret, 511);
  EXPECT_EQ(kvtest::ContentDigest(Image()), before);
}

// A grow that meets an unwritable sector after its first write, at the first sector it writes
// in the volume, at one half-way and at the last (a copy of the boot sector): each time the
// grow is taken back whole, the entry as it was and the volume to every sector that means
// something to it.
TEST_F(NtfsFullVolume, AGrowThatFailsAfterItsFirstWriteIsTakenBackWhole) {
  const std::string was = Digest(Image());
  uint32_t taken = 0;
  std::vector<platform::WrittenSector> writes;
  ASSERT_EQ(Resize(kGrown, &taken, 0, &writes), KV_OK);
  std::vector<uint64_t> volume;   // the volume's sectors, in the order of the writes
  for (const platform::WrittenSector& w : writes)
    if (w.lba >= kFirst) volume.push_back(w.lba);
  ASSERT_GE(volume.size(), 3u);
  for (uint64_t bad : {volume.front(), volume[volume.size() / 2], volume.back()}) {
    SCOPED_TRACE("sector " + std::to_string(bad));
    EXPECT_TRUE(kvtest::CopySparse(*pristine_, Image())) << *pristine_;
    EXPECT_NE(Resize(kGrown, &taken, bad), KV_OK);
    EXPECT_EQ(resize::FirstTableEntry(Image()).count, kSectors);
    EXPECT_EQ(resize::FirstTableEntry(Image()).type, 0x07);
    EXPECT_EQ(Digest(Image()), was);
    ExpectWhole(kSectors);
  }
}

// The grow of the last test failing at its last write, with what its undo keeps past no memory
// or past 64 KiB (the file's writes gathered in memory a few at a time): in an unlinked file,
// and, where the folder for that file does not exist, in memory.  Each time the grow is taken
// back whole.
TEST_F(NtfsFullVolume, AGrowTakenBackFromItsUndoFileOrWithoutOneIsWhole) {
  const std::string was = Digest(Image());
  uint32_t taken = 0;
  std::vector<platform::WrittenSector> writes;
  ASSERT_EQ(Resize(kGrown, &taken, 0, &writes), KV_OK);
  std::vector<uint64_t> volume;
  for (const platform::WrittenSector& w : writes)
    if (w.lba >= kFirst) volume.push_back(w.lba);
  ASSERT_GE(volume.size(), 3u);
  struct Bound {
    ~Bound() {
      NTFS_VOLUME::undoMemory = NTFS_VOLUME::kUndoMemory;
      NTFS_VOLUME::undoFolder = nullptr;
    }
  } bound;
  const std::string missing = *dir_ / "missing";
  const struct {
    const std::string& folder;
    size_t memory;
  } cases[] = {{dir_->path(), 0}, {dir_->path(), 64 * 1024}, {missing, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + std::to_string(c.memory));
    NTFS_VOLUME::undoMemory = c.memory;
    NTFS_VOLUME::undoFolder = c.folder.c_str();
    EXPECT_TRUE(kvtest::CopySparse(*pristine_, Image())) << *pristine_;
    EXPECT_NE(Resize(kGrown, &taken, volume.back()), KV_OK);
    EXPECT_EQ(resize::FirstTableEntry(Image()).count, kSectors);
    EXPECT_EQ(resize::FirstTableEntry(Image()).type, 0x07);
    EXPECT_EQ(Digest(Image()), was);
    ExpectWhole(kSectors);
  }
}

// The failing grow of the last test (the last copy of the boot sector cannot be written) cut
// short by a power loss: the disk's write log, the taking back included, played onto the
// volume as it was, and a sample of the states it passes through read with the outside tools.
// Every file reads back whole at every point; whenever the entry shows the real type,
// ntfsresize and ntfsfix take the volume at the size the entry gives; at the end it is the
// volume it was.
TEST_F(NtfsFullVolume, APowerLossAnywhereInAFailingGrowLeavesEveryFileWhole) {
  uint32_t taken = 0;
  std::vector<platform::WrittenSector> writes;
  ASSERT_EQ(Resize(kGrown, &taken, 0, &writes), KV_OK);
  uint64_t last = 0;
  for (const platform::WrittenSector& w : writes)
    if (w.lba >= kFirst) last = w.lba;
  EXPECT_TRUE(kvtest::CopySparse(*pristine_, Image())) << *pristine_;
  std::vector<size_t> ends;
  EXPECT_NE(Resize(kGrown, &taken, last, &writes, &ends), KV_OK);
  ASSERT_FALSE(ends.empty());
  const std::vector<size_t> prefixes = prefixtest::EvenPrefixes(ends, writes.size(), kSample);
  prefixtest::Replay replay(*pristine_, kFirst, kGrown, writes, *dir_ / "work.vol");
  const std::vector<size_t> judged = replay.Distinct(prefixes);
  const prefixtest::Judged found = prefixtest::JudgeStates(
      replay, judged, writes.size(), 0x07, *dir_ / "part.vol",
      [&](const std::string& part) { ASSERT_EQ(Hashes(part), *hashes_); },
      [&](const std::string& part, bool) {
        Sh("ntfsresize --info -f " + Q(part));
        Sh("ntfsfix -n " + Q(part));
      });
  EXPECT_TRUE(found.markerSeen);
  EXPECT_GE(found.typedChecks, 2u);
  // The whole log leaves the volume it was.
  replay.PlayTo(writes.size());
  EXPECT_EQ(replay.EntryType(), 0x07);
  EXPECT_EQ(replay.EntrySectors(), kSectors);
  const std::string was = Part(*pristine_, kGrown, *dir_ / "was.vol");
  EXPECT_EQ(resize::DigestBesidesFreeClusters(replay.CopyOut(*dir_ / "end.vol", kGrown),
                                              *pristinePart_, 0, kGrown),
            resize::DigestBesidesFreeClusters(was, *pristinePart_, 0, kGrown));
  RecordProperty("prefixes", static_cast<int>(prefixes.size()));
  RecordProperty("states judged", static_cast<int>(judged.size()));
}

}   // namespace

}   // namespace ntfs_resize_full_test
