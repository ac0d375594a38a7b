// The wizards' plans end to end: disk images partitioned by sfdisk, FAT16 volumes made by
// mkfs.fat and filled by mcopy; the redistribution and a create that has to shrink a
// partition are planned, previewed and applied (VEngine::ApplyChanges); afterwards the
// partition table read by `sfdisk -J` is the preview, every FAT volume passes
// `fsck.fat -n`, and every file has the hash it had.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/kvengine.h"
#include "platform/clock.h"
#include "platform/disk_driver.h"
#include "platform/machine.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/script_bridge.h"
#include "tests/support/test_machine.h"
#include "tests/support/test_support.h"
#include "ui/model/vengine.h"
#include "ui/model/vlayout.h"

// This file's names stay its own when test files are compiled together.
namespace plan_apply_test {

namespace {

using namespace model;
using kvtest::Quote;

// The geometry sfdisk assumes for an image file.
constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t CY = kHeads * kSpt;
constexpr const char* kMtools = "MTOOLS_SKIP_CHECK=1 ";

struct Volume {
  uint32_t start, size;
  const char* label;
  uint32_t fillKiB;  // random files written into it
  uint32_t smallFiles = 0;  // and this many files of 700 bytes, in folders
  uint32_t clusterSectors = 4;
  uint32_t fatBits = 16;
};

class PlanApply : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows runs from a drive no partition has, so that every volume locks and Apply
    // runs at once.
    platform::Machine& m = machine_.machine();
    m.windowsDir = "W:\\WINDOWS";
    m.systemDir = "W:\\WINDOWS\\SYSTEM";
    std::filesystem::create_directories(machine_.Host("drive_w/WINDOWS/SYSTEM"));
    m.drives.push_back({'W', machine_.Host("drive_w"), platform::DriveType::Fixed});
    machine_.Install();
    image_ = dir_ / "disk.img";
  }
  void TearDown() override { Stop(); }

  // The image: the table (sfdisk lines), FAT16 volumes with 2 KiB clusters, their files.
  void MakeImage(uint32_t cylinders, const std::string& table, const std::vector<Volume>& volumes) {
    kvtest::MakeSparseImage(image_, uint64_t{cylinders} * CY);
    kvtest::Sfdisk(image_, "label: dos\n" + table);
    for (const Volume& v : volumes) {
      const std::string part = dir_ / "part.img";
      ASSERT_EQ(
          kvtest::Run("rm -f " + Quote(part) + " && mkfs.fat -F " + std::to_string(v.fatBits) +
                      " -s " + std::to_string(v.clusterSectors) + " -i 1234ABCD -n " + v.label +
                      " -h " + std::to_string(v.start) + " -C " + Quote(part) + " " +
                      std::to_string(v.size / 2) + " >/dev/null 2>&1"),
          0);
      kvtest::CopySectors(part, 0, v.size, image_, v.start, false);
      // Files of a few sizes, some in a folder.
      const std::string src = dir_ / ("src" + std::to_string(v.start));
      std::filesystem::create_directories(src + "/SUB");
      uint32_t written = 0;
      for (int i = 0; written < v.fillKiB; ++i) {
        const uint32_t kib = 37 + (i * 211) % 700;
        const std::string name = src + (i % 3 == 0 ? "/SUB/F" : "/F") + std::to_string(i) + ".BIN";
        ASSERT_TRUE(kvtest::WriteRandomFile(name, uint64_t{kib} * 1024)) << name;
        written += kib;
      }
      if (v.smallFiles > 0) {
        // Sixteen folders of 700-byte files named as split names its pieces (Saaa.TXT,
        // Saab.TXT...).
        const uint32_t perFolder = (v.smallFiles + 15) / 16;
        for (int d = 0; d < 16; ++d) {
          const std::string folder = src + "/D" + std::to_string(d);
          std::filesystem::create_directories(folder);
          for (uint32_t k = 0; k < perFolder; ++k) {
            const char suffix[] = {char('a' + k / 676 % 26), char('a' + k / 26 % 26),
                                   char('a' + k % 26), 0};
            ASSERT_TRUE(kvtest::WriteRandomFile(folder + "/S" + suffix + ".TXT", 700)) << folder;
          }
        }
        written += 1;
      }
      if (written > 0) {
        ASSERT_EQ(kvtest::Run(std::string(kMtools) + "mcopy -s -i " + Quote(image_) + "@@" +
                              std::to_string(uint64_t{v.start} * 512) + " " + Quote(src) + "/* ::"), 0);
      }
      volumes_.push_back(v);
      hashes_.push_back(Files(v.start));
      ASSERT_EQ(Fsck(v.start), "") << v.label;
    }
  }

  void Start() {
    platform::DiskDriver::Instance().SetDisks(kvtest::ImageDisks({image_}, kHeads, kSpt));
    engine_ = std::make_unique<VEngine>();
    uint32_t status = 0;
    ASSERT_EQ(engine_->StartEngine(ARGS_SPLIT_REQUESTED, "kvtest", 0, nullptr, &status), KV_OK);
    ASSERT_EQ(engine_->ScanDisks(1), KV_OK);
    ASSERT_EQ(engine_->GetDriveCount(), 1u);
  }
  void Stop() {
    if (engine_ == nullptr) return;
    engine_.reset();
    platform::DiskDriver::Instance().Clear();
  }
  VDrive* Drive() { return engine_->GetDrive(0); }
  void Apply() {
    kvtest::ScriptBridge bridge;
    ScopedUiBridge install(&bridge);
    ASSERT_EQ(engine_->CanCommitLive(), 1);
    ASSERT_EQ(engine_->ApplyChanges(), KV_OK);
    EXPECT_EQ(engine_->GetPendingCount(), 0);
  }

  // "start size" of each partition of a preview, extended included.
  static std::string Table(const VLayoutNode* chain) {
    std::ostringstream out;
    for (const VLayoutNode* n = chain; n != nullptr; n = n->next)
      if (!n->IsFree()) out << n->start << " " << n->size << "\n";
    return out.str();
  }
  // The same from `sfdisk -J`.
  std::string SfdiskTable() {
    std::string json;
    EXPECT_EQ(kvtest::Run("sfdisk -J " + Quote(image_), &json), 0);
    std::ostringstream out;
    const auto number = [&](size_t from, const char* key) {
      const size_t at = json.find(key, from);
      size_t v = at + std::string(key).size();
      while (v < json.size() && (json[v] == ' ' || json[v] == ':')) ++v;
      return json.substr(v, json.find_first_not_of("0123456789", v) - v);
    };
    for (size_t at = json.find("\"node\""); at != std::string::npos; at = json.find("\"node\"", at + 1))
      out << number(at, "\"start\"") << " " << number(at, "\"size\"") << "\n";
    return out.str();
  }
  std::string Fsck(uint32_t start) {
    std::string out;
    const std::string part = dir_ / "check.img";
    kvtest::CopySectors(image_, start, SizeAt(start), part, 0, true);
    if (kvtest::Run("fsck.fat -n " + Quote(part) + " 2>&1", &out) != 0) return out;
    return "";
  }
  // The size of the partition at `start` in the image's table.
  uint32_t SizeAt(uint32_t start) {
    std::istringstream lines(SfdiskTable());
    uint32_t s = 0, n = 0;
    while (lines >> s >> n)
      if (s == start) return n;
    return 0;
  }
  // Every file of the FAT volume at `start` with its hash.
  std::string Files(uint32_t start) {
    const std::string out = dir_ / "files";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    kvtest::Run(std::string(kMtools) + "mcopy -s -n -i " + Quote(image_) + "@@" + std::to_string(uint64_t{start} * 512) +
                " '::*' " + Quote(out) + " 2>/dev/null");
    return kvtest::TreeSha256sums(out);
  }
  // The volume labelled `label` now starts at...
  uint32_t StartOf(const char* label) {
    for (size_t i = 0; i < Drive()->GetPartitionCount(); ++i) {
      const VPartition* p = Drive()->GetPartition(i);
      if (!p->IsFree() && p->GetFileSystem()->GetLabelText() == label) return p->GetStart();
    }
    ADD_FAILURE() << "no volume " << label;
    return 0;
  }
  // Every volume sound and holding its files, wherever it went.
  void ExpectVolumesKept() {
    Start();
    std::vector<uint32_t> starts;
    for (const Volume& v : volumes_) starts.push_back(StartOf(v.label));
    Stop();
    for (size_t i = 0; i < volumes_.size(); ++i) {
      SCOPED_TRACE(volumes_[i].label);
      EXPECT_EQ(Fsck(starts[i]), "");
      EXPECT_EQ(Files(starts[i]), hashes_[i]);
      EXPECT_FALSE(hashes_[i].empty() && volumes_[i].fillKiB > 0);
    }
  }

  kvtest::TestMachine machine_;
  kvtest::TempDir dir_;
  std::string image_;
  std::unique_ptr<VEngine> engine_;
  std::vector<Volume> volumes_;
  std::vector<std::string> hashes_;
};

TEST_F(PlanApply, TheRedistributionIsAppliedAsPreviewedAndTheVolumesKeepTheirFiles) {
  // A full volume, a nearly empty one, free space at the end.
  const Volume full{kSpt, 5 * CY - kSpt, "FULL", 30000};
  const Volume empty{5 * CY, 8 * CY, "EMPTY", 1500, 200};
  ASSERT_NO_FATAL_FAILURE(MakeImage(20,
                                    "start=" + std::to_string(full.start) + ", size=" + std::to_string(full.size) +
                                        ", type=6\nstart=" + std::to_string(empty.start) +
                                        ", size=" + std::to_string(empty.size) + ", type=6\n",
                                    {full, empty}));
  ASSERT_NO_FATAL_FAILURE(Start());
  int level = 0;
  ASSERT_EQ(Drive()->AnalyzeBalance(&level), 1);
  EXPECT_EQ(level, 3);
  VLayoutNode* plan = nullptr;
  int status = -1;
  ASSERT_EQ(Drive()->PlanRebalance(&plan, &status), 1);
  EXPECT_EQ(status, 0);
  const std::string preview = Table(plan);
  VDrive::FreeLayout(plan);
  ASSERT_NE(preview, SfdiskTable()) << "the plan changes something";

  ASSERT_EQ(Drive()->Rebalance(), 1) << Drive()->GetPlanError();
  ASSERT_GT(engine_->GetBuilder()->GetOperationCount(), 0);
  ASSERT_NO_FATAL_FAILURE(Apply());
  Stop();
  EXPECT_EQ(SfdiskTable(), preview);
  ExpectVolumesKept();
}

// A full FAT16 C: before a nearly empty FAT32 logical D: with a little free space at the end:
// C: receives its share, which the extended partition's start and D: make room for, and no
// free space is left inside the extended partition or at the end.  Both with the cluster
// size mkfs.fat gives such a C: and with clusters that reach 1 GiB without a change.
// A row per cluster size of C:, a ctest entry each.
class PlanApplyFullPrimary : public PlanApply, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PlanApplyFullPrimary, GrowsIntoTheExtendedPartitionAndNoFreeSpaceIsLeft) {
  const uint32_t clusterSectors = GetParam();
  const Volume c{kSpt, 32 * CY - kSpt, "WINDOWS", 238 * 1024, 0, clusterSectors};
  const Volume d{32 * CY + kSpt, 90 * CY - kSpt, "DATA", 70 * 1024, 0, 8, 32};
  ASSERT_NO_FATAL_FAILURE(MakeImage(
      130,
      "start=" + std::to_string(c.start) + ", size=" + std::to_string(c.size) +
          ", type=6\nstart=" + std::to_string(32 * CY) + ", size=" + std::to_string(90 * CY) +
          ", type=5\nstart=" + std::to_string(d.start) + ", size=" + std::to_string(d.size) +
          ", type=b\n",
      {c, d}));
  ASSERT_NO_FATAL_FAILURE(Start());
  VLayoutNode* plan = nullptr;
  int status = -1;
  ASSERT_EQ(Drive()->PlanRebalance(&plan, &status), 1);
  EXPECT_EQ(status, 0);
  const std::string preview = Table(plan);
  uint32_t grownC = 0, stranded = 0;
  for (const VLayoutNode* n = plan; n != nullptr; n = n->next) {
    if (n->IsFree() && n->size >= CY) stranded += n->size;
    if (n->start == c.start) grownC = n->size;
  }
  VDrive::FreeLayout(plan);
  // C: needs 1.2 x 238 MiB; its share of what D: and the free space can spare is about 300
  // MiB more than it has.
  EXPECT_GT(grownC, c.size + 250 * 2048) << preview;
  EXPECT_EQ(stranded, 0u) << preview;

  ASSERT_EQ(Drive()->Rebalance(), 1) << Drive()->GetPlanError();
  ASSERT_NO_FATAL_FAILURE(Apply());
  Stop();
  EXPECT_EQ(SfdiskTable(), preview);
  ExpectVolumesKept();
}

INSTANTIATE_TEST_SUITE_P(ClusterSectors, PlanApplyFullPrimary, ::testing::Values(8u, 32u),
                         [](const auto& info) { return std::to_string(info.param); });

TEST_F(PlanApply, ACreateThatShrinksAndMovesPartitionsIsAppliedAsPreviewed) {
  // No free space: the room comes from the nearly empty first volume, the full one behind it
  // moves down, and the new partition goes last, in an extended partition made for it.
  const Volume big{kSpt, 14 * CY - kSpt, "BIG", 3000};
  const Volume full{14 * CY, 6 * CY, "FULL", 36000};
  ASSERT_NO_FATAL_FAILURE(MakeImage(20,
                                    "start=" + std::to_string(big.start) + ", size=" + std::to_string(big.size) +
                                        ", type=6\nstart=" + std::to_string(full.start) + ", size=" +
                                        std::to_string(full.size) + ", type=6\n",
                                    {big, full}));
  ASSERT_NO_FATAL_FAILURE(Start());
  uint32_t lo = 0, hi = 0, proposed = 0;
  ASSERT_EQ(Drive()->GetNewPartitionRange(0, 0, FST_FAT, 0, &lo, &hi, &proposed), 1);
  EXPECT_GT(hi, 5 * CY);
  const uint32_t size = 5 * CY;
  ASSERT_GE(size, lo);
  VLayoutNode* plan = nullptr;
  ASSERT_EQ(Drive()->PreviewNewPartition(0, 0, FST_FAT, 0, size, "NEW", &plan), 1);
  const std::string preview = Table(plan);
  VDrive::FreeLayout(plan);

  ASSERT_EQ(Drive()->CreateNewPartition(0, 0, FST_FAT, 0, size, "NEW"), 1) << Drive()->GetPlanError();
  EXPECT_NE(StartOf("FULL"), full.start) << "the full volume moves";
  ASSERT_NO_FATAL_FAILURE(Apply());
  Stop();
  EXPECT_EQ(SfdiskTable(), preview);
  ExpectVolumesKept();
  // The new volume is a sound, empty FAT volume.
  ASSERT_NO_FATAL_FAILURE(Start());
  const uint32_t created = StartOf("NEW");
  Stop();
  EXPECT_EQ(Fsck(created), "");
}

TEST_F(PlanApply, ReclaimingFatSlackHalvesTheClustersAndFillsTheSpaceWon) {
  // Over 0x100000 sectors with 16 KiB clusters and many small files: 8 KiB clusters waste
  // less, and the volume must come down to what 8 KiB clusters can address.
  const Volume wasteful{kSpt, 66 * CY - kSpt, "WASTEFUL", 2000, 1300, 32};
  ASSERT_NO_FATAL_FAILURE(MakeImage(80,
                                    "start=" + std::to_string(wasteful.start) + ", size=" +
                                        std::to_string(wasteful.size) + ", type=6\n",
                                    {wasteful}));
  ASSERT_NO_FATAL_FAILURE(Start());
  const uint32_t reclaimable = Drive()->GetReclaimableSpace();
  EXPECT_GT(reclaimable, 0u);
  ASSERT_EQ(Drive()->ReclaimSpace(), KV_OK);
  const std::string expected = [&] {
    std::ostringstream out;
    for (size_t i = 0; i < Drive()->GetPartitionCount(); ++i) {
      const VPartition* p = Drive()->GetPartition(i);
      if (!p->IsFree()) out << p->GetStart() << " " << p->GetSize() << "\n";
    }
    return out.str();
  }();
  EXPECT_LT(Drive()->GetPartition(0)->GetSize(), wasteful.size);
  ASSERT_NO_FATAL_FAILURE(Apply());
  Stop();
  EXPECT_EQ(SfdiskTable(), expected);
  ExpectVolumesKept();
}

// Halving the clusters frees what the wizard's estimate says, and makes a new partition only
// where the halved clusters cannot address the whole partition, of the size foreseen.  Judged
// by fsck.fat -v -n (the sectors in use before and after) and sfdisk -J.
TEST_F(PlanApply, ReclaimingFatSlackFreesWhatTheEstimateSaysAndMakesThePartitionItForesees) {
  const struct {
    const char* name;
    uint32_t cylinders;
    Volume volume;
    bool partitionMade;
  } cases[] = {
      // 16 KiB clusters address all of it: the table stays as it is.
      {"1 GiB with 32 KiB clusters",
       130,
       {kSpt, 130 * CY - kSpt, "WASTEFUL", 20000, 3000, 64},
       false},
      // Free space the disk had before is no space won: no partition is made in it.
      {"1 GiB with 32 KiB clusters, free space behind it",
       140,
       {kSpt, 130 * CY - kSpt, "WASTEFUL", 20000, 3000, 64},
       false},
      // Over 0x100000 sectors with 16 KiB clusters: 8 KiB clusters address only 512 MiB.
      {"520 MiB with 16 KiB clusters",
       80,
       {kSpt, 66 * CY - kSpt, "WASTEFUL", 2000, 1300, 32},
       true},
  };
  const auto use = [&](uint32_t start) {
    const std::string part = dir_ / "use.img";
    kvtest::CopySectors(image_, start, SizeAt(start), part, 0, true);
    return kvtest::FatUseOf(part);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    volumes_.clear();
    hashes_.clear();
    ASSERT_NO_FATAL_FAILURE(MakeImage(c.cylinders,
                                      "start=" + std::to_string(c.volume.start) +
                                          ", size=" + std::to_string(c.volume.size) + ", type=6\n",
                                      {c.volume}));
    const kvtest::FatUse before = use(c.volume.start);
    const std::string tableBefore = SfdiskTable();
    ASSERT_NO_FATAL_FAILURE(Start());
    uint32_t newPartition = 0;
    const uint32_t reclaimable = Drive()->GetReclaimableSpace(&newPartition);
    EXPECT_GT(reclaimable, 0u);
    EXPECT_EQ(newPartition != 0, c.partitionMade) << newPartition;
    ASSERT_EQ(Drive()->ReclaimSpace(), KV_OK);
    ASSERT_NO_FATAL_FAILURE(Apply());
    Stop();
    const kvtest::FatUse after = use(c.volume.start);
    EXPECT_EQ(after.clusterSectors * 2, before.clusterSectors);
    // The sectors in use went down by the estimate, give or take the system area's rounding.
    EXPECT_NEAR(static_cast<double>(before.usedSectors - after.usedSectors), reclaimable, 64.0)
        << before.usedSectors << " -> " << after.usedSectors;
    std::istringstream table(SfdiskTable());
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    for (uint32_t start = 0, size = 0; table >> start >> size;) entries.emplace_back(start, size);
    if (c.partitionMade) {
      ASSERT_EQ(entries.size(), 3u) << SfdiskTable();   // the volume, the extended one, the new one
      EXPECT_NEAR(static_cast<double>(entries.back().second), newPartition, CY)
          << "the size foreseen";
      EXPECT_EQ(Fsck(entries.back().first), "");
    } else {
      EXPECT_EQ(SfdiskTable(), tableBefore);
    }
    ExpectVolumesKept();
  }
}

}  // namespace

}  // namespace plan_apply_test
