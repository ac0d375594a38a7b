// The batch executor end to end: a batch built with the builder's Add members on a disk image
// partitioned by sfdisk, formatted by mkfs.fat and filled by mtools, written to the batch file,
// then read back and run as `kvctl apply` runs it.  The outside tools judge the disk
// afterwards: sfdisk -d the table, fsck.fat -n and mlabel each volume, mcopy the files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch_machine.h"
#include "engine/batch/kvbatch_build.h"
#include "engine/batch/kvbatch_exec.h"
#include "tests/engine/fat_images.h"
#include "engine/kvcreate.h"
#include "engine/kvlib2.h"
#include "tests/support/test_machine.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace batch_e2e_test {

namespace {

using kvtest::Quote;

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t C = kHeads * kSpt;   // one cylinder
constexpr const char* kMtools = "MTOOLS_SKIP_CHECK=1 ";

// One primary FAT16 partition the fixture makes: its table entry and its mkfs.fat volume.
struct Part {
  uint32_t start;
  uint32_t count;
  const char* label;
  const char* mkfs = "";     // more mkfs.fat options
  bool active = false;
};

// What `kvctl apply` reports of a run.
struct ApplyResult {
  KVRET read = 0;
  KVRET result = 0;
  int tagged = 0;
  std::string tag;
};

class BatchEndToEnd : public batchmachine::BatchImageTest {
 protected:
  // A sparse image of `cylinders` cylinders with the partitions, each formatted in place.
  void Make(uint32_t cylinders, const std::vector<Part>& parts) {
    kvtest::MakeSparseImage(image_, uint64_t{cylinders} * C);
    std::string script;
    for (const Part& p : parts)
      script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.count) +
                ", type=6" + (p.active ? ", bootable" : "") + "\n";
    kvtest::Sfdisk(image_, script);
    for (const Part& p : parts) {
      std::string out;
      ASSERT_EQ(kvtest::Run("mkfs.fat --invariant -F 16 -n " + std::string(p.label) + " " +
                                p.mkfs + " -h " + std::to_string(p.start) + " --offset=" +
                                std::to_string(p.start) + " " + Quote(image_) + " " +
                                std::to_string(p.count / 2) + " 2>&1",
                            &out),
                0)
          << out;
    }
  }

  // The record that begins at `start`: a partition, or with `free` the free space there.
  KVPARTITION* At(uint32_t start, bool free = false) {
    for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == start && (p->fsClass == FS_FREE) == free) return p;
    ADD_FAILURE() << "no record at " << start;
    return nullptr;
  }
  UniqueIDParams Id(uint32_t start, bool free = false) {
    KVPARTITION* p = At(start, free);
    return p != nullptr ? BatchIdentityOf(0, p) : UniqueIDParams{};
  }

  static ApplyResult Apply(const std::string& path) {
    ApplyResult r;
    KVBatchMgrExec exec;
    r.read = exec.ReadBatchList(path.c_str());
    if (r.read == KV_OK) r.result = exec.ExecuteList();
    r.tagged = exec.IsBatchFileTagged(r.tag);
    return r;
  }

  // The table as sfdisk -d gives it, one "N start=S, size=Z, type=T[, bootable]" line per
  // entry, N the entry's slot.
  std::string Table() {
    std::string out;
    kvtest::Run("sfdisk -d " + Quote(image_) +
                    " 2>/dev/null | grep start= | sed -e 's/^.*img\\([0-9]*\\) : /\\1 /' "
                    "-e 's/= */=/g'",
                &out);
    return out;
  }
  std::string Mtools(const std::string& command, uint32_t start) {
    return kMtools + command + " -i " + Quote(image_ + "@@" + std::to_string(uint64_t{start} * 512));
  }
  // The volume label mlabel reads, trailing blanks cut.
  std::string Label(uint32_t start) {
    std::string out;
    kvtest::Run(Mtools("mlabel", start) + " -s :: 2>&1", &out);
    const std::string key = "Volume label is ";
    const size_t at = out.find(key);
    if (at == std::string::npos) return "(" + out + ")";
    std::string label = out.substr(at + key.size());
    while (!label.empty() && (label.back() == ' ' || label.back() == '\n')) label.pop_back();
    return label;
  }
  // fsck.fat -n of the partition: empty when it exits 0, else what it printed.
  std::string Fsck(uint32_t start, uint32_t count) {
    figures_ = fatimages::Fsck(image_, uint64_t{start} * 512, uint64_t{count} * 512);
    return figures_.exitCode == 0 ? "" : figures_.text;
  }
  // "sha256  ./path" lines of every file under a host folder, sorted.
  std::string Hashes(const std::string& folder) { return kvtest::TreeSha256sums(folder, true); }

  fatimages::FsckFigures figures_;   // of the last Fsck
};

// The disk of the whole-batch run, 56 cylinders:
//   SYSTEM   [63, 2C)     active, C:; hidden by the set-active (the first disk's active
//                         partition is never hidden by itself)
//   DATA     [2C, 40C)    about 300 MiB with files; relabelled, grown to [2C, 48C) as FAT32
//                         of 4 KB clusters (more than 65536 of them), then made active, which
//                         hides the other visible primary partitions
//   SCRATCH  [48C, 50C)   hidden, then deleted
//   free     [50C, 56C)   a new primary partition [50C, 54C) is created and formatted
constexpr uint32_t kSystem = kSpt;
constexpr uint32_t kData = 2 * C;
constexpr uint32_t kDataCount = 38 * C;
constexpr uint32_t kGrownCount = 46 * C;
constexpr uint32_t kScratch = 48 * C;
constexpr uint32_t kNew = 50 * C;
constexpr uint32_t kNewCount = 4 * C;
constexpr uint32_t kFat32Cluster = 4096;

TEST_F(BatchEndToEnd, CreateFormatLabelConvertHideSetActiveAndDeleteRunAsOneBatch) {
  ASSERT_NO_FATAL_FAILURE(Make(56, {{kSystem, 2 * C - kSystem, "SYSTEM", "", true},
                                    {kData, kDataCount, "DATA"},
                                    {kScratch, 2 * C, "SCRATCH"}}));
  // Files with long names, in the root and two directories down, one of many clusters.
  const std::string files = dir_ / "files";
  ASSERT_EQ(kvtest::Run("mkdir -p " + Quote(files + "/Long folder name/Second level") +
                        " && head -c 3000000 /dev/urandom > " + Quote(files + "/Big file.bin") +
                        " && head -c 700 /dev/urandom > " + Quote(files + "/SHORT.TXT") +
                        " && head -c 9000 /dev/urandom > " +
                        Quote(files + "/Long folder name/A report with a long name.doc") +
                        " && : > " + Quote(files + "/Long folder name/Second level/empty file") +
                        " && head -c 40000 /dev/urandom > " +
                        Quote(files + "/Long folder name/Second level/photo 0001.jpeg")), 0);
  std::string out;
  ASSERT_EQ(kvtest::Run(Mtools("mcopy", kData) + " -s " + Quote(files) + "/* :: 2>&1", &out), 0)
      << out;

  Start();
  KVBatchMgrBuild build;
  // The new partition as the disk model shows it once created: typed for FAT and hidden,
  // since the disk shows a primary DOS partition already.
  const uint8_t newType = CreateTypeByte(FS_UNFORMATTED, kNewCount, false, false, true, false);
  ASSERT_EQ(build.AddCreate(Id(kNew, true), kNew, kNewCount, BATCH_CLASS_PRIMARY, newType,
                            FS_UNFORMATTED, NO_LETTER, ""), 1);
  UniqueIDParams created;
  created.OParClas = BATCH_CLASS_PRIMARY;
  created.OStrt = kNew;
  created.OEnd = kNew + kNewCount;
  created.OParTyp = newType;
  created.OFSTyp = FS_UNFORMATTED;
  ASSERT_EQ(build.AddFormat(created, FS_FAT, "FRESH", NO_LETTER), 1);
  ASSERT_EQ(build.AddSetVolLabel(Id(kData), "CONVERTED"), 1);
  ASSERT_EQ(build.AddFATAdjust(Id(kData), kData, kGrownCount, kFat32Cluster, BATCH_FAT32, 0), 1);
  ASSERT_EQ(build.AddHide(Id(kScratch)), 1);
  UniqueIDParams converted = Id(kData);   // as the FAT32 partition the adjust leaves
  converted.OEnd = kData + kGrownCount;
  converted.OParTyp = 0x0B;
  converted.OFSTyp = FS_FAT32;
  converted.OLab = "CONVERTED";
  ASSERT_EQ(build.AddSetActive(converted), 1);
  UniqueIDParams scratch = Id(kScratch);   // the hide hid it
  scratch.OParTyp = 0x16;
  ASSERT_EQ(build.AddDelete(scratch), 1);
  ASSERT_NO_FATAL_FAILURE(Write(build));
  const std::string written = kvtest::ReadFileText(batch_);

  const ApplyResult r = Apply(batch_);
  Stop();
  EXPECT_EQ(r.read, KV_OK);
  EXPECT_EQ(r.result, KV_OK);
  EXPECT_EQ(r.tagged, 1);
  EXPECT_EQ(r.tag, "");
  EXPECT_EQ(kvtest::ReadFileText(batch_), "BATCH_FILE_PROCESSED \r\n" + written);

  EXPECT_EQ(Table(), "1 start=" + std::to_string(kSystem) + ", size=" +
                         std::to_string(2 * C - kSystem) + ", type=16\n"
                         "2 start=" + std::to_string(kData) + ", size=" +
                         std::to_string(kGrownCount) + ", type=b, bootable\n"
                         "4 start=" + std::to_string(kNew) + ", size=" +
                         std::to_string(kNewCount) + ", type=14\n");
  EXPECT_EQ(Fsck(kSystem, 2 * C - kSystem), "");
  EXPECT_EQ(Fsck(kData, kGrownCount), "");
  // FAT32 of 4 KB clusters, more of them than FAT16 can count.
  EXPECT_EQ(figures_.fatBits, 32u);
  EXPECT_EQ(figures_.clusterBytes, kFat32Cluster);
  EXPECT_GE(figures_.clusters, 65537u);
  EXPECT_EQ(Fsck(kNew, kNewCount), "");
  EXPECT_EQ(Label(kSystem), "SYSTEM");
  EXPECT_EQ(Label(kData), "CONVERTED");
  EXPECT_EQ(Label(kNew), "FRESH");

  // Every file of the converted volume is whole; beside them lies the FAT16 boot sector the
  // conversion keeps for the way back.
  const std::string back = dir_ / "back";
  ASSERT_EQ(kvtest::Run("mkdir " + Quote(back) + " && " + Mtools("mcopy", kData) + " -s -n '::*' " +
                        Quote(back) + " 2>&1", &out), 0) << out;
  EXPECT_EQ(kvtest::Run("rm " + Quote(back + "/BOOTSECT.F16")), 0);
  EXPECT_EQ(Hashes(back), Hashes(files));
}

// The batch file on D:, a partition of a machine that binds only C: to a host folder: the
// file is read and tagged through the engine's own FAT file access, whichever way the run
// ends.  With one-sector clusters and the file padded with empty lines to just short of a
// cluster's end, the tag line grows the file into a cluster more.
constexpr uint32_t kBatchDrive = 2 * C;
constexpr uint32_t kSpare = 4 * C;
constexpr uint32_t kMachineCylinders = 6;
constexpr size_t kSectorBytes = 512;
constexpr size_t kPadTo = kSectorBytes - 17;   // the tag line is longer than 17 bytes

// What goes wrong between writing the batch and running it.
enum class Upset { None, TableChanged, DeleteFails };

struct EngineFileCase {
  const char* name;
  Upset upset;
  const char* tag;
  bool relabelled;    // the first operation, the label of D:, ran
  bool spareGone;     // the second, the delete of E:, ran
};

void PrintTo(const EngineFileCase& c, std::ostream* os) { *os << c.name; }

class BatchOnEngineFile : public BatchEndToEnd,
                          public ::testing::WithParamInterface<EngineFileCase> {
 protected:
  // The hash of the disk outside the batch file's partition.
  std::string OutsideBatchDrive() {
    std::string out;
    kvtest::Run("(dd if=" + Quote(image_) + " bs=512 count=" + std::to_string(kBatchDrive) +
                    " status=none; dd if=" + Quote(image_) + " bs=512 skip=" +
                    std::to_string(kBatchDrive + 2 * C) + " status=none) | sha256sum",
                &out);
    return out;
  }
};

TEST_P(BatchOnEngineFile, TheTagLineGoesInFrontOfTheFileInPlace) {
  const EngineFileCase& c = GetParam();
  kvtest::TestMachine machine;
  machine.machine().drives.resize(1);   // C: keeps its folder, D: has none
  machine.Install();
  ASSERT_NO_FATAL_FAILURE(Make(kMachineCylinders, {{kSystem, 2 * C - kSystem, "SYSTEM", "", true},
                                                   {kBatchDrive, 2 * C, "BATCHES", "-s 1"},
                                                   {kSpare, 2 * C, "SPARE"}}));
  Start();
  ASSERT_EQ(At(kBatchDrive)->letter, 'D');
  KVBatchMgrBuild build;
  // The batch relabels the partition that holds it, then deletes E:.
  ASSERT_EQ(build.AddSetVolLabel(Id(kBatchDrive), "TAGGED"), 1);
  UniqueIDParams spare = Id(kSpare);
  if (c.upset == Upset::DeleteFails) spare.OEnd -= C;   // the model saw it a cylinder shorter
  ASSERT_EQ(build.AddDelete(spare), 1);
  ASSERT_NO_FATAL_FAILURE(Write(build));
  Stop();
  std::string text = kvtest::ReadFileText(batch_);
  while (text.size() % kSectorBytes < kPadTo) text += "\r\n";
  kvtest::WriteFileText(batch_, text);
  std::string out;
  ASSERT_EQ(kvtest::Run(Mtools("mcopy", kBatchDrive) + " " + Quote(batch_) + " ::KV_QJ40.KVB 2>&1",
                        &out), 0) << out;
  if (c.upset == Upset::TableChanged)
    kvtest::Sfdisk(image_, "start=" + std::to_string(kSystem) + ", size=" +
                               std::to_string(2 * C - kSystem) + ", type=6, bootable\nstart=" +
                               std::to_string(kBatchDrive) + ", size=" + std::to_string(2 * C) +
                               ", type=6\nstart=" + std::to_string(kSpare) + ", size=" +
                               std::to_string(C) + ", type=6\n");
  const std::string table = Table();
  const std::string outside = OutsideBatchDrive();

  Start();
  const ApplyResult r = Apply("D:\\KV_QJ40.KVB");
  Stop();
  EXPECT_EQ(r.tagged, 1);
  EXPECT_EQ(r.tag, c.tag);
  EXPECT_EQ(kvtest::Run(Mtools("mtype", kBatchDrive) + " ::KV_QJ40.KVB", &out), 0);
  EXPECT_EQ(out, std::string("BATCH_FILE_PROCESSED ") + c.tag + "\r\n" + text);
  EXPECT_EQ(Fsck(kBatchDrive, 2 * C), "");
  EXPECT_EQ(Label(kBatchDrive), c.relabelled ? "TAGGED" : "BATCHES");
  if (c.spareGone) {
    const std::string spareLine = "3 start=" + std::to_string(kSpare);
    EXPECT_EQ(Table(), table.substr(0, table.find(spareLine)));
  } else {
    EXPECT_EQ(Table(), table);
  }
  if (c.upset == Upset::TableChanged) {
    EXPECT_EQ(OutsideBatchDrive(), outside);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BatchOnEngineFile,
    ::testing::Values(
        EngineFileCase{"Completes", Upset::None, "", true, true},
        EngineFileCase{"TableChangedSinceWriting", Upset::TableChanged,
                       "Error 625 reading the batch file.", false, false},
        EngineFileCase{"OperationFails", Upset::DeleteFails,
                       "Error 632 executing operation 2 of 2", true, false}),
    [](const ::testing::TestParamInfo<EngineFileCase>& info) { return info.param.name; });

}  // namespace

}  // namespace batch_e2e_test
