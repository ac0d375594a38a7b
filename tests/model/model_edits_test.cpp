// Every edit of the disk model on a scanned disk image, with the questions answered by a
// script, then the batch file the builder writes compared with its golden file
// (tests/model/golden/; KV_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/batch/kvbatch_build.h"
#include "engine/batch/kvbatch_exec.h"
#include "engine/kvengine.h"
#include "platform/clock.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/script_bridge.h"
#include "tests/support/test_machine.h"
#include "tests/support/test_support.h"
#include "ui/model/vengine.h"
#include "ui/model/vlimits.h"

// This file's names stay its own when test files are compiled together.
namespace model_edits_test {

namespace {

using namespace model;
constexpr uint32_t C = 255 * 63;
constexpr int64_t kClock = 946684800 + 3600;   // the header's date and time, fixed

// 400 cylinders:
//   FAT16 "OLD"         63 .. 10C   (C:)
//   free primary        10C .. 15C
//   ext2, hidden 0x93   15C .. 25C
//   extended            25C .. 300C
//     FAT16 "LOGICAL"   25C+63 .. 65C   (D:)
//     free logical      65C .. 300C
//   free primary        300C .. 400C
std::string MakeMachineImage(const kvtest::TempDir& dir) {
  const std::string image = dir / "disk.img";
  kvtest::MakeSparseImage(image, 400 * C);
  kvtest::Sfdisk(image, "label: dos\n"
                        "start=63, size=" + std::to_string(10 * C - 63) + ", type=6\n"
                        "start=" + std::to_string(15 * C) + ", size=" + std::to_string(10 * C) + ", type=93\n"
                        "start=" + std::to_string(25 * C) + ", size=" + std::to_string(275 * C) + ", type=5\n"
                        "start=" + std::to_string(25 * C + 63) + ", size=" + std::to_string(40 * C - 63) + ", type=6\n");
  const auto fat = [&](uint64_t start, uint64_t size, const char* label) {
    return kvtest::Run("mkfs.fat -F 16 -i 12345678 -n " + std::string(label) + " --offset " + std::to_string(start) +
                       " " + kvtest::Quote(image) + " " + std::to_string(size / 2) + " >/dev/null 2>&1");
  };
  if (fat(63, 10 * C - 63, "OLD") != 0 || fat(25 * C + 63, 40 * C - 63, "LOGICAL") != 0) return "";
  // The ext2 file system goes into a file of its own, then into its place in the image.
  const std::string ext2 = dir / "ext2.img";
  kvtest::MakeSparseImage(ext2, 10 * C);
  if (kvtest::Run("mke2fs -q -F -t ext2 -E root_owner=0:0 -U 11111111-2222-3333-4444-555555555555 " +
                  kvtest::Quote(ext2) + " >/dev/null 2>&1") != 0 ||
      kvtest::Run("dd if=" + kvtest::Quote(ext2) + " of=" + kvtest::Quote(image) + " bs=512 seek=" +
                  std::to_string(15 * C) + " conv=notrunc,sparse status=none") != 0)
    return "";
  return image;
}

// The machine, the image and a started, scanned model.
class ModelEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows runs from a drive no partition has, so that every volume locks.
    machine_.machine().windowsDir = "Q:\\WINDOWS";
    machine_.Install();
    platform::SetClockOverride(kClock);
  }
  // The model of `image` (the machine image when none is given).
  void Start(std::string image = "") {
    image_ = image.empty() ? MakeMachineImage(dir_) : image;
    ASSERT_FALSE(image_.empty());
    platform::DiskDriver::Instance().SetDisks(kvtest::ImageDisks({image_}));
    engine_ = std::make_unique<VEngine>();
    uint32_t status = 0;
    ASSERT_EQ(engine_->StartEngine(ARGS_SPLIT_REQUESTED, "kvtest", 0, nullptr, &status), KV_OK);
    ASSERT_EQ(engine_->ScanDisks(1), KV_OK);
  }
  void TearDown() override {
    engine_.reset();
    platform::DiskDriver::Instance().Clear();
    platform::SetClockOverride(std::nullopt);
  }

  VDrive* Drive() { return engine_->GetDrive(0); }
  // The partition (or free space) that starts at `start`.
  VPartition* At(uint32_t start) {
    for (size_t i = 0; i < Drive()->GetPartitionCount(); ++i)
      if (Drive()->GetPartition(i)->GetStart() == start) return Drive()->GetPartition(i);
    ADD_FAILURE() << "nothing starts at " << start;
    return nullptr;
  }
  std::unique_ptr<VLimits> Limits(VPartition* p, int32_t mode) {
    std::unique_ptr<VLimits> limits;
    EXPECT_EQ(p->NewLimits(mode, &limits), KV_OK);
    return limits;
  }
  KVBatchMgrBuild* Builder() { return engine_->GetBuilder(); }
  // A FAT logical partition of 20 cylinders at the start of the machine image's logical free
  // space, as E:.
  KVRET CreateLogicalFat(const char* label) {
    auto plan = Limits(At(65 * C), LIMITS_CREATE);
    plan->SetType(FST_FAT, 0);
    plan->SetSize(20 * C, 0);
    EXPECT_EQ(plan->SetLabel(label, 0, 0), KV_OK);
    plan->SetLetterIndex('E' - 'A');
    return Drive()->CreatePartition(At(65 * C), plan.get());
  }

  // Writes the batch with the snapshot of the disks and compares it with the golden file.
  void ExpectGolden(const std::string& name) {
    ASSERT_EQ(Builder()->AddDiskConfigChecks(), KV_OK);
    const std::string written = dir_ / "KV_QJ40.KVB";
    ASSERT_EQ(Builder()->WriteBatchFile(written.c_str()), KV_OK);
    const std::string golden = std::string(KV_SOURCE_DIR) + "/tests/model/golden/" + name;
    const char* update = std::getenv("KV_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") kvtest::WriteFileText(golden, kvtest::ReadFileText(written));
    EXPECT_EQ(kvtest::ReadFileText(written), kvtest::ReadFileText(golden)) << "golden file " << golden;
  }

  // The model's partitions as "start size type active" lines.
  std::string ModelTable() {
    std::string out;
    for (size_t i = 0; i < Drive()->GetPartitionCount(); ++i) {
      const VPartition* p = Drive()->GetPartition(i);
      if (p->IsFree()) continue;
      char line[80];
      std::snprintf(line, sizeof line, "%u %u %x%s\n", p->GetStart(), p->GetSize(), p->Entry().GetType(),
                    p->IsActive() ? " *" : "");
      out += line;
    }
    return out;
  }
  // The image's partitions, as sfdisk reads them, in the same form.
  std::string ImageTable() {
    std::string dump;
    EXPECT_EQ(kvtest::Run("sfdisk -d " + kvtest::Quote(image_) + " 2>/dev/null", &dump), 0);
    std::string out;
    size_t pos = 0;
    while ((pos = dump.find("start=", pos)) != std::string::npos) {
      const size_t eol = dump.find('\n', pos);
      const std::string line = dump.substr(pos, eol - pos);
      unsigned start = 0, size = 0, type = 0;
      std::sscanf(line.c_str(), "start= %u, size= %u, type=%x", &start, &size, &type);
      char text[80];
      std::snprintf(text, sizeof text, "%u %u %x%s\n", start, size, type,
                    line.find("bootable") != std::string::npos ? " *" : "");
      out += text;
      pos = eol;
    }
    return out;
  }
  // Runs the written batch on the image: the disks then hold what the model showed.
  void ExpectExecutedAsModelled() {
    const std::string expected = ModelTable();
    const std::string written = dir_ / "KV_QJ40.KVB";
    KVBatchMgrExec exec;
    ASSERT_EQ(exec.ReadBatchList(written.c_str()), KV_OK);
    EXPECT_EQ(exec.ExecuteList(), KV_OK);
    engine_.reset();
    platform::DiskDriver::Instance().Clear();
    EXPECT_EQ(ImageTable(), expected);
  }

  kvtest::TestMachine machine_;
  kvtest::TempDir dir_;
  std::string image_;
  std::unique_ptr<VEngine> engine_;
};

TEST_F(ModelEdits, EveryEditOfTheModelIsWrittenAsItsGoldenBatch) {
  ASSERT_NO_FATAL_FAILURE(Start());
  kvtest::ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  VPartition* p1 = At(63);
  VPartition* p2 = At(15 * C);
  VPartition* l1 = At(25 * C + 63);
  ASSERT_EQ(p1->GetFileSystem()->GetType(), FST_FAT);
  ASSERT_EQ(p2->Entry().GetType(), 0x93);
  ASSERT_EQ(l1->GetKind(), KIND_LOGICAL);

  // Label; two moves (one ADJUST_FAT at the final place), then a resize.
  ASSERT_EQ(p1->GetFileSystem()->SetVolumeLabel("system files", 12, 0), KV_OK);
  for (uint32_t offset : {2 * C, 4 * C}) {
    auto move = Limits(p1, LIMITS_CHANGE);
    move->SetStartOffset(offset);
    ASSERT_EQ(move->GetStart(), offset + 63);
    ASSERT_EQ(p1->ApplyLimits(move.get(), 1), KV_OK);
  }
  auto grow = Limits(p1, LIMITS_CHANGE);
  grow->SetEnd(15 * C, 1);
  ASSERT_EQ(grow->GetEnd(), 15 * C);
  ASSERT_EQ(p1->ApplyLimits(grow.get(), 1), KV_OK);

  // Unhide of the second primary asks first; 0x93 comes back as 0x83, which has no hidden
  // form: hiding it again records nothing.
  bridge.Answer(UI_ANSWER_YES);
  ASSERT_EQ(p2->Unhide(1), KV_OK);
  EXPECT_EQ(p2->Entry().GetType(), 0x83);
  ASSERT_EQ(p2->Hide(1), KV_OK);
  EXPECT_EQ(p2->Entry().GetType(), 0x83);

  // A create and the delete of the same partition cancel.
  const int before = Builder()->GetOperationCount();
  ASSERT_EQ(CreateLogicalFat("new"), KV_OK);
  VPartition* created = At(65 * C + 63);
  EXPECT_EQ(created->GetFileSystem()->GetLabelText(), "NEW");
  ASSERT_EQ(Drive()->DeletePartition(created, 1), KV_OK);
  EXPECT_EQ(Builder()->GetOperationCount(), before);

  auto ext2 = Limits(At(65 * C), LIMITS_CREATE);
  ext2->SetType(FST_EXT2, 0);
  ext2->SetSize(40 * C, 0);
  ASSERT_EQ(Drive()->CreatePartition(At(65 * C), ext2.get()), KV_OK);

  // FAT to FAT32 (an ADJUST_FAT), retest, format, hide.
  ASSERT_EQ(l1->Convert(FST_FAT32), KV_OK);
  EXPECT_EQ(l1->GetFileSystem()->GetType(), FST_FAT32);
  EXPECT_EQ(l1->Entry().GetType(), 0x0B);
  ASSERT_EQ(l1->GetFileSystem()->RetestBadSectors(), KV_OK);
  ASSERT_EQ(p2->Format(FST_SWAP, "", 0, 0), KV_OK);
  EXPECT_EQ(p2->Entry().GetType(), 0x82);
  ASSERT_EQ(l1->Hide(1), KV_OK);
  EXPECT_EQ(l1->Entry().GetType(), 0x1B);

  // The copy of the visible FAT primary is hidden; FAT to HPFS; set active; delete.
  ASSERT_EQ(Drive()->CopyPartition(p1, At(300 * C)), KV_OK);
  VPartition* copy = At(300 * C);
  EXPECT_EQ(copy->Entry().GetType(), 0x16);
  EXPECT_EQ(copy->GetSize(), 11 * C);
  const auto* copyFs = dynamic_cast<const VFatFileSystem*>(copy->GetFileSystem());
  const auto* sourceFs = dynamic_cast<const VFatFileSystem*>(p1->GetFileSystem());
  ASSERT_NE(copyFs, nullptr);
  ASSERT_NE(sourceFs, nullptr);
  EXPECT_EQ(copyFs->GetUsedSectors(), sourceFs->GetUsedSectors());
  EXPECT_EQ(copyFs->GetFreeSectors(), copy->GetSize() - sourceFs->GetUsedSectors());
  EXPECT_EQ(copyFs->GetClusterBytes(), sourceFs->GetClusterBytes());
  EXPECT_EQ(copyFs->GetDataStart(), sourceFs->GetDataStart());
  ASSERT_EQ(p1->Convert(FST_HPFS), KV_OK);
  ASSERT_EQ(copy->SetActive(1), KV_OK);
  EXPECT_EQ(copy->Entry().GetType(), 0x06);
  EXPECT_TRUE(copy->IsActive());
  EXPECT_EQ(p1->Entry().GetType(), 0x17);
  ASSERT_EQ(Drive()->DeletePartition(p2, 1), KV_OK);

  ASSERT_EQ(bridge.Count(kvtest::BridgeCall::ConfirmYesNo), 1u);
  EXPECT_EQ(bridge.EventsOf(kvtest::BridgeCall::ConfirmYesNo)[0].textId, 841);
  ExpectGolden("every_edit.kvb");
}

// A file put on the FAT volume at `start` and read back from it: its bytes, empty when the
// volume does not give it.
std::string PutFile(const std::string& image, uint32_t start, const std::string& host, const std::string& name) {
  return kvtest::Run("mcopy -o -i " + kvtest::Quote(image) + "@@" + std::to_string(uint64_t{start} * 512) + " " +
                     kvtest::Quote(host) + " ::" + name) == 0
             ? kvtest::ReadFileText(host)
             : "";
}
std::string GetFile(const kvtest::TempDir& dir, const std::string& image, uint32_t start, const std::string& name) {
  const std::string out = dir / ("out-" + name);
  if (kvtest::Run("mcopy -o -i " + kvtest::Quote(image) + "@@" + std::to_string(uint64_t{start} * 512) + " ::" +
                  name + " " + kvtest::Quote(out) + " 2>/dev/null") != 0)
    return "";
  return kvtest::ReadFileText(out);
}
// fsck.fat -n on the volume at `start`, copied out of the image.
int CheckFat(const kvtest::TempDir& dir, const std::string& image, uint32_t start, uint32_t count) {
  const std::string volume = dir / "volume.img";
  kvtest::Run("dd if=" + kvtest::Quote(image) + " of=" + kvtest::Quote(volume) + " bs=512 skip=" +
              std::to_string(start) + " count=" + std::to_string(count) + " conv=sparse status=none");
  return kvtest::Run("fsck.fat -n " + kvtest::Quote(volume) + " >/dev/null 2>&1");
}

TEST_F(ModelEdits, TheWrittenBatchLeavesTheDisksAsTheModelShowedThem) {
  ASSERT_NO_FATAL_FAILURE(Start());
  kvtest::ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  bridge.SetDefaultAnswer(UI_ANSWER_YES);
  // Files on both FAT volumes, to be found again after the moves and the conversion.
  kvtest::WriteFileText(dir_ / "a.txt", std::string(70000, 'a') + "end of a");
  kvtest::WriteFileText(dir_ / "b.txt", std::string(5000, 'b') + "end of b");
  const std::string a = PutFile(image_, 63, dir_ / "a.txt", "A.TXT");
  const std::string b = PutFile(image_, 25 * C + 63, dir_ / "b.txt", "B.TXT");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  engine_->Clear();
  ASSERT_EQ(engine_->ScanDisks(1), KV_OK);

  VPartition* p1 = At(63);
  VPartition* p2 = At(15 * C);
  VPartition* l1 = At(25 * C + 63);
  ASSERT_EQ(p1->GetFileSystem()->SetVolumeLabel("boot", 4, 0), KV_OK);
  for (uint32_t offset : {C, 3 * C}) {
    auto move = Limits(p1, LIMITS_CHANGE);
    move->SetStartOffset(offset);
    ASSERT_EQ(p1->ApplyLimits(move.get(), 1), KV_OK);
  }
  auto grow = Limits(p1, LIMITS_CHANGE);
  grow->SetEnd(15 * C, 1);
  ASSERT_EQ(p1->ApplyLimits(grow.get(), 1), KV_OK);
  ASSERT_EQ(p2->Unhide(1), KV_OK);
  ASSERT_EQ(CreateLogicalFat("fresh"), KV_OK);
  ASSERT_EQ(l1->Convert(FST_FAT32), KV_OK);
  ASSERT_EQ(l1->Hide(1), KV_OK);
  ASSERT_EQ(Drive()->DeletePartition(p2, 1), KV_OK);
  ASSERT_EQ(p1->SetActive(1), KV_OK);
  EXPECT_EQ(Builder()->IsRebootNeeded(), 0);
  ExpectGolden("executed_edits.kvb");
  ExpectExecutedAsModelled();

  EXPECT_EQ(GetFile(dir_, image_, 3 * C + 63, "A.TXT"), a);
  EXPECT_EQ(GetFile(dir_, image_, 25 * C + 63, "B.TXT"), b);
  EXPECT_EQ(CheckFat(dir_, image_, 3 * C + 63, 12 * C - 63), 0);
  EXPECT_EQ(CheckFat(dir_, image_, 25 * C + 63, 40 * C - 63), 0);
  EXPECT_EQ(CheckFat(dir_, image_, 65 * C + 63, 20 * C - 63), 0);
}

// An image with only a partition table (and the partitions of `script`), `cylinders` long.
std::string TableOnlyImage(const kvtest::TempDir& dir, uint32_t cylinders, const std::string& script = "") {
  const std::string image = dir / "table.img";
  kvtest::MakeSparseImage(image, uint64_t{cylinders} * C);
  kvtest::Sfdisk(image, "label: dos\n" + script);
  return image;
}

std::vector<int> OperationTypes(const KVBatchMgrBuild& builder) {
  std::vector<int> types;
  for (const KVBatchOperation* op = builder.FirstOperation(); op != nullptr; op = op->next)
    types.push_back(op->GetType());
  return types;
}

struct Region {
  uint32_t start, size;
  uint8_t type;
  bool operator==(const Region&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Region& r) {
  return os << "{" << r.start << ", " << r.size << ", 0x" << std::hex << int(r.type) << std::dec << "}";
}
std::vector<Region> Layout(const VDrive& drive) {
  std::vector<Region> out;
  for (size_t i = 0; i < drive.GetPartitionCount(); ++i)
    out.push_back({drive.GetPartition(i)->GetStart(), drive.GetPartition(i)->GetSize(),
                   drive.GetPartition(i)->Entry().GetType()});
  return out;
}

TEST_F(ModelEdits, ALogicalPartitionOnADiskWithoutExtendedCreatesTheExtendedFirst) {
  ASSERT_NO_FATAL_FAILURE(Start(TableOnlyImage(dir_, 100)));
  auto plan = Limits(At(63), LIMITS_CREATE);
  plan->SetType(FST_FAT, 0);
  plan->SetKind(KIND_LOGICAL);
  plan->SetSize(10 * C, 0);
  EXPECT_EQ(plan->GetWarning(), WARN_EXTENDED_CREATED);
  ASSERT_EQ(Drive()->CreatePartition(At(63), plan.get()), KV_OK);
  EXPECT_EQ(OperationTypes(*Builder()), (std::vector<int>{BATCH_CREATE, BATCH_CREATE}));
  const VPartition* ext = Drive()->FindExtended();
  ASSERT_NE(ext, nullptr);
  VPartition* logical = At(ext->GetStart() + 63);
  EXPECT_EQ(logical->GetKind(), KIND_LOGICAL);
  EXPECT_LE(logical->GetEnd(), ext->GetEnd());
  EXPECT_EQ(ext->GetEnd() % C, 0u);
  // Each delete takes its own CREATE back, the logical partition's first.
  ASSERT_EQ(Drive()->DeletePartition(logical, 1), KV_OK);
  EXPECT_EQ(OperationTypes(*Builder()), (std::vector<int>{BATCH_CREATE}));
  ASSERT_EQ(Drive()->DeletePartition(Drive()->FindExtended(), 1), KV_OK);
  EXPECT_TRUE(OperationTypes(*Builder()).empty());
  EXPECT_EQ(Layout(*Drive()), (std::vector<Region>{{63, 100 * C - 63, 0}}));
}

TEST_F(ModelEdits, GrowingAPrimaryOverTheEmptyExtendedPartitionDeletesIt) {
  ASSERT_NO_FATAL_FAILURE(Start(TableOnlyImage(
      dir_, 100, "start=" + std::to_string(10 * C) + ", size=" + std::to_string(10 * C) + ", type=5\n")));
  auto plan = Limits(At(63), LIMITS_CREATE);
  plan->SetType(FST_FAT, 0);
  plan->SetSize(5 * C - 63, 0);
  ASSERT_EQ(Drive()->CreatePartition(At(63), plan.get()), KV_OK);
  auto grow = Limits(At(63), LIMITS_CHANGE);
  grow->SetEnd(25 * C, 1);
  EXPECT_EQ(grow->GetWarning(), WARN_EXTENDED_DELETED);
  ASSERT_EQ(At(63)->ApplyLimits(grow.get(), 1), KV_OK);
  EXPECT_EQ(Drive()->FindExtended(), nullptr);
  EXPECT_EQ(OperationTypes(*Builder()), (std::vector<int>{BATCH_CREATE, BATCH_DELETE, BATCH_ADJUST_FAT}));
  EXPECT_EQ(Layout(*Drive()), (std::vector<Region>{{63, 25 * C - 63, 0x06}, {25 * C, 75 * C, 0}}));
}

TEST_F(ModelEdits, ALogicalPlanPastTheExtendedPartitionWidensItFirst) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto plan = Limits(At(300 * C), LIMITS_CREATE);
  plan->SetType(FST_FAT, 0);
  plan->SetKind(KIND_LOGICAL);
  plan->SetSize(10 * C - 63, 0);
  EXPECT_EQ(plan->GetWarning(), WARN_EXTENDED_RESIZED_LOGICAL);
  ASSERT_EQ(Drive()->CreatePartition(At(300 * C), plan.get()), KV_OK);
  EXPECT_EQ(OperationTypes(*Builder()), (std::vector<int>{BATCH_ADJUST, BATCH_CREATE}));
  const auto* adjust = dynamic_cast<const KVBatchAdjust*>(Builder()->FirstOperation());
  ASSERT_NE(adjust, nullptr);
  EXPECT_EQ(adjust->Identity().OStrt, 25 * C);
  EXPECT_EQ(adjust->NEnd, 310 * C);
  EXPECT_EQ(Drive()->FindExtended()->GetEnd(), 310 * C);
  EXPECT_EQ(At(300 * C + 63)->GetKind(), KIND_LOGICAL);
}

TEST_F(ModelEdits, TheTypeByteFollowsSizeAndTheBootLimit) {
  ASSERT_NO_FATAL_FAILURE(Start(TableOnlyImage(dir_, 1100)));
  const struct {
    const char* name;
    uint8_t type;
    uint32_t startCylinder, cylinders;
    uint8_t byte;
  } cases[] = {
      {"FAT16 ending beyond cylinder 1024", FST_FAT, 1000, 30, 0x0E},
      {"FAT16 ending below it", FST_FAT, 1000, 20, 0x06},
      {"FAT16 below 0x10000 sectors beyond it", FST_FAT, 1020, 4, 0x04},
      {"FAT32 ending beyond cylinder 1024", FST_FAT32, 1000, 60, 0x0C},
      {"FAT32 ending below it", FST_FAT32, 900, 60, 0x0B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VPartition* free = At(63);
    auto plan = Limits(free, LIMITS_CREATE);
    plan->SetType(c.type, 0);
    plan->SetStart(c.startCylinder * C, 0);
    plan->SetSize(c.cylinders * C, 0);
    ASSERT_EQ(plan->GetStart(), c.startCylinder * C);
    ASSERT_EQ(Drive()->CreatePartition(free, plan.get()), KV_OK);
    VPartition* made = At(c.startCylinder * C);
    EXPECT_EQ(made->Entry().GetType(), c.byte);
    ASSERT_EQ(Drive()->DeletePartition(made, 1), KV_OK);
    EXPECT_TRUE(OperationTypes(*Builder()).empty());
  }
  // Shrunk below the boot limit, the big FAT16 returns to 0x06.
  auto plan = Limits(At(63), LIMITS_CREATE);
  plan->SetType(FST_FAT, 0);
  plan->SetStart(1000 * C, 0);
  plan->SetSize(30 * C, 0);
  ASSERT_EQ(Drive()->CreatePartition(At(63), plan.get()), KV_OK);
  VPartition* made = At(1000 * C);
  ASSERT_EQ(made->Entry().GetType(), 0x0E);
  auto shrink = Limits(made, LIMITS_CHANGE);
  shrink->SetEnd(1020 * C, 1);
  ASSERT_EQ(made->ApplyLimits(shrink.get(), 1), KV_OK);
  EXPECT_EQ(made->Entry().GetType(), 0x06);
}

// A move or resize shows the type byte the engine then writes, also where the CHS and the LBA
// forms part: an extended partition of fewer than 0x10000 sectors that ends beyond cylinder
// 1024 (the windows took its size into account), a small FAT16B volume moved there (the
// engine gives it the LBA form by its end alone) and a hidden FAT32 volume moved there.
TEST_F(ModelEdits, TheTypeByteOfAMovedOrResizedPartitionIsTheOneTheEngineWrites) {
  const struct {
    const char* name;
    uint32_t startCylinder, cylinders;
    const char* type;
    const char* mkfs;          // formats the partition (null: nothing to format)
    uint32_t newStartCylinder;   // the move's, or 0 for a resize
    uint32_t newEndCylinder;     // the resize's
    uint8_t byte;                // the type the model shows and the disk holds after it
  } cases[] = {
      {"extended grown past the boot limit", 1021, 3, "5", nullptr, 0, 1025, 0x0F},
      {"small FAT16B moved past it", 1017, 3, "6", "mkfs.fat -F 16", 1022, 0, 0x0E},
      {"hidden FAT32 moved past it", 980, 40, "1b", "mkfs.fat -F 32 -s 8", 990, 0, 0x1C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t start = c.startCylinder * C, size = c.cylinders * C;
    const std::string image = TableOnlyImage(
        dir_, 1100,
        "start=" + std::to_string(start) + ", size=" + std::to_string(size) + ", type=" + c.type + "\n");
    if (c.mkfs != nullptr)
      ASSERT_EQ(kvtest::Run(std::string(c.mkfs) + " --offset " + std::to_string(start) + " " +
                            kvtest::Quote(image) + " " + std::to_string(size / 2) + " >/dev/null 2>&1"),
                0);
    ASSERT_NO_FATAL_FAILURE(Start(image));
    kvtest::ScriptBridge bridge;
    ScopedUiBridge install(&bridge);
    bridge.SetDefaultAnswer(UI_ANSWER_YES);
    VPartition* p = At(start);
    ASSERT_NE(p, nullptr);
    auto edit = Limits(p, LIMITS_CHANGE);
    if (c.newStartCylinder != 0) {
      edit->SetStart(c.newStartCylinder * C, 0);
      ASSERT_EQ(edit->GetStart(), c.newStartCylinder * C);
      ASSERT_EQ(edit->GetSize(), size);
    } else {
      edit->SetEnd(c.newEndCylinder * C, 1);
      ASSERT_EQ(edit->GetEnd(), c.newEndCylinder * C);
    }
    ASSERT_EQ(p->ApplyLimits(edit.get(), 1), KV_OK);
    EXPECT_EQ(p->Entry().GetType(), c.byte);
    ASSERT_EQ(Builder()->AddDiskConfigChecks(), KV_OK);
    ASSERT_EQ(Builder()->WriteBatchFile((dir_ / "KV_QJ40.KVB").c_str()), KV_OK);
    ExpectExecutedAsModelled();
  }
}

// Windows runs from C:, whose volume never locks: a lock test that runs asks for the restart.
// Every refused or cancelled edit must leave neither an operation nor that request behind.
TEST_F(ModelEdits, RefusedAndCancelledEditsLeaveNothingBehind) {
  machine_.machine().windowsDir = "C:\\WINDOWS";
  machine_.Install();
  ASSERT_NO_FATAL_FAILURE(Start());
  kvtest::ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  VPartition* p1 = At(63);
  VPartition* l1 = At(25 * C + 63);
  // The model only: p1 becomes the first disk's active partition, the Linux one 0x83.
  ASSERT_EQ(p1->SetActive(0), KV_OK);
  ASSERT_EQ(At(15 * C)->Unhide(0), KV_OK);
  ASSERT_EQ(At(15 * C)->Entry().GetType(), 0x83);
  const struct {
    const char* name;
    std::function<KVRET()> edit;
    KVRET code;
  } cases[] = {
      {"delete of the active partition cancelled",
       [&] {
         bridge.Answer(UI_ANSWER_NO);
         return Drive()->DeletePartition(p1, 1);
       },
       KV_OK},
      {"copy into a free space too small", [&] { return Drive()->CopyPartition(p1, At(10 * C)); }, ERR_COPY_NO_ROOM},
      {"create over a partition", [&] {
         auto plan = Limits(At(10 * C), LIMITS_CREATE);
         return Drive()->CreatePartition(p1, plan.get());
       }, ERR_CREATE_NOT_FREE_SPACE},
      {"a second extended partition", [&] {
         auto plan = Limits(At(10 * C), LIMITS_CREATE);
         plan->SetType(FST_EXTENDED, 0);
         return Drive()->CreatePartition(At(10 * C), plan.get());
       }, ERR_SECOND_EXTENDED},
      {"hide of a type without a hidden form", [&] { return At(15 * C)->Hide(1); }, KV_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Region> before = Layout(*Drive());
    EXPECT_EQ(c.edit(), c.code);
    EXPECT_EQ(Builder()->GetOperationCount(), 0);
    EXPECT_EQ(Builder()->IsRebootNeeded(), 0);
    EXPECT_EQ(Layout(*Drive()), before);
  }
  // A FAT volume that can no longer be measured refuses the edits that need its ranges.
  ASSERT_EQ(kvtest::Run("dd if=/dev/zero of=" + kvtest::Quote(image_) + " bs=512 seek=63 count=1 conv=notrunc status=none"), 0);
  const std::vector<Region> before = Layout(*Drive());
  EXPECT_NE(Drive()->CopyPartition(p1, At(300 * C)), KV_OK);
  EXPECT_NE(p1->Convert(FST_FAT32), KV_OK);
  EXPECT_EQ(Layout(*Drive()), before);
  EXPECT_EQ(Builder()->GetOperationCount(), 0);
  EXPECT_EQ(Builder()->IsRebootNeeded(), 0);
  // An edit that goes through runs the lock test.
  ASSERT_EQ(l1->GetFileSystem()->SetVolumeLabel("x", 1, 0), KV_OK);
  ASSERT_EQ(p1->GetFileSystem()->SetVolumeLabel("x", 1, 0), KV_OK);
  EXPECT_EQ(Builder()->IsRebootNeeded(), 1);
}

// A conversion the engine does not make is refused and leaves the model and the batch as they
// were: FAT to FAT, FAT32 to FAT32, NTFS to FAT32, ext2 to FAT32 and the like.
TEST_F(ModelEdits, OnlyTheEnginesConversionsAreRecorded) {
  ASSERT_NO_FATAL_FAILURE(Start());
  kvtest::ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  auto ntfs = Limits(At(300 * C), LIMITS_CREATE);
  ntfs->SetType(FST_NTFS, 0);
  ntfs->SetSize(40 * C, 0);
  ASSERT_EQ(Drive()->CreatePartition(At(300 * C), ntfs.get()), KV_OK);
  ASSERT_EQ(At(25 * C + 63)->Convert(FST_FAT32), KV_OK);
  // FAT at 63, a foreign type (the hidden ext2) at 15C, FAT32 at 25C + 63, NTFS at 300C.
  const struct {
    uint32_t start;
    uint8_t from, to;
  } refused[] = {
      {63, FST_FAT, FST_FAT},          {63, FST_FAT, FST_EXT2},         {63, FST_FAT, FST_SWAP},
      {25 * C + 63, FST_FAT32, FST_FAT32}, {25 * C + 63, FST_FAT32, FST_HPFS},
      {25 * C + 63, FST_FAT32, FST_NTFS},  {300 * C, FST_NTFS, FST_FAT32}, {300 * C, FST_NTFS, FST_FAT},
      {300 * C, FST_NTFS, FST_NTFS},   {15 * C, FST_OTHER, FST_FAT32},  {15 * C, FST_OTHER, FST_HPFS},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE("type " + std::to_string(c.from) + " to " + std::to_string(c.to));
    ASSERT_EQ(At(c.start)->GetFileSystem()->GetType(), c.from);
    const std::vector<Region> before = Layout(*Drive());
    const int operations = Builder()->GetOperationCount();
    EXPECT_EQ(At(c.start)->Convert(c.to), ERR_NOT_SUPPORTED_FOR_FS);
    EXPECT_EQ(At(c.start)->GetFileSystem()->GetType(), c.from);
    EXPECT_EQ(Layout(*Drive()), before);
    EXPECT_EQ(Builder()->GetOperationCount(), operations);
  }
}

// A FAT32 volume of 40 cylinders at sector 63 whose root holds 600 files.
std::string Fat32RootImage(const kvtest::TempDir& dir) {
  const std::string image = dir / "fat32.img";
  kvtest::MakeSparseImage(image, 100 * C);
  kvtest::Sfdisk(image, "label: dos\nstart=63, size=" + std::to_string(40 * C - 63) + ", type=b\n");
  if (kvtest::Run("mkfs.fat -F 32 --offset 63 " + kvtest::Quote(image) + " " + std::to_string((40 * C - 63) / 2) +
                  " >/dev/null 2>&1") != 0)
    return "";
  const std::string files = dir / "files";
  std::string make = "mkdir -p " + kvtest::Quote(files) + " && cd " + kvtest::Quote(files) +
                     " && for i in $(seq 1 600); do echo $i > F$i.TXT; done";
  if (kvtest::Run(make) != 0) return "";
  if (kvtest::Run("mcopy -i " + kvtest::Quote(image) + "@@" + std::to_string(63 * 512) + " " + kvtest::Quote(files) +
                  "/* ::/ >/dev/null 2>&1") != 0)
    return "";
  return image;
}

TEST_F(ModelEdits, FatSizesRefuseWhatTheVolumeCannotBecome) {
  ASSERT_NO_FATAL_FAILURE(Start(Fat32RootImage(dir_)));
  VPartition* p = At(63);
  auto* fat = dynamic_cast<VFatFileSystem*>(p->GetFileSystem());
  ASSERT_NE(fat, nullptr);
  ASSERT_EQ(fat->GetType(), FST_FAT32);
  ASSERT_EQ(fat->GetRootEntriesInUse(), 600u);
  const uint32_t used = fat->GetUsedSectors();
  // 600 root entries do not fit the 512 of a FAT root: nothing changes, nothing is recorded.
  EXPECT_EQ(p->Convert(FST_FAT), ERR_ROOT_TOO_SMALL);
  EXPECT_EQ(fat, p->GetFileSystem());
  EXPECT_EQ(fat->GetType(), FST_FAT32);
  EXPECT_EQ(p->Entry().GetType(), 0x0B);
  EXPECT_EQ(Builder()->GetOperationCount(), 0);
  // A FAT volume becomes FAT or FAT32, nothing else.
  std::unique_ptr<VLimits> plan;
  ASSERT_EQ(p->NewLimits(LIMITS_CHANGE, &plan), KV_OK);
  plan->SetType(FST_NTFS, 0);
  EXPECT_EQ(fat->Resize(plan.get(), p->GetSize()), ERR_FAT_TYPE_CHANGE);
  EXPECT_EQ(fat->GetUsedSectors(), used);
  // A shrink keeps the clusters in use and moves the data area's start with the FATs.
  ASSERT_EQ(p->NewLimits(LIMITS_CHANGE, &plan), KV_OK);
  plan->SetEnd(35 * C, 1);
  ASSERT_EQ(plan->GetEnd(), 35 * C);
  ASSERT_EQ(p->ApplyLimits(plan.get(), 1), KV_OK);
  EXPECT_EQ(fat->GetFreeSectors(), p->GetSize() - fat->GetUsedSectors());
  EXPECT_LE(fat->GetUsedSectors(), used);
  EXPECT_GT(fat->GetUsedSectors(), static_cast<uint32_t>(fat->GetFirstDataSector()));
  EXPECT_EQ(OperationTypes(*Builder()), (std::vector<int>{BATCH_ADJUST_FAT}));
}

TEST_F(ModelEdits, HidingALogicalPartitionOnTheBootMenuAsksFirst) {
  const struct {
    KVRET answer;
    uint8_t type;
    std::vector<int> recorded;
  } cases[] = {{UI_ANSWER_NO, 0x06, {}}, {UI_ANSWER_YES, 0x16, {BATCH_HIDE}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_NO_FATAL_FAILURE(Start());
    kvtest::ScriptBridge bridge;
    ScopedUiBridge install(&bridge);
    VPartition* l1 = At(25 * C + 63);
    l1->GetRecord()->bootMenuFlag = 1;  // as the table reader marks a logical partition on the menu
    bridge.Answer(c.answer);
    ASSERT_EQ(l1->Hide(1), KV_OK);
    ASSERT_EQ(bridge.Count(kvtest::BridgeCall::ConfirmYesNo), 1u);
    EXPECT_EQ(bridge.EventsOf(kvtest::BridgeCall::ConfirmYesNo)[0].textId, 840);
    EXPECT_EQ(l1->Entry().GetType(), c.type);
    EXPECT_EQ(OperationTypes(*Builder()), c.recorded);
    engine_.reset();
  }
}

}  // namespace

}  // namespace model_edits_test
