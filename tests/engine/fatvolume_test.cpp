// The FAT volume: FAT partitions made by mkfs.fat opened through the engine, their figures
// against fsck.fat, labels against mlabel and blkid, boot sectors and FAT copies written back,
// bad clusters, used-space maps, hidden sectors, saved boot sectors and partition types.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/badsect.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "engine/kvavail.h"
#include "engine/kvlib2.h"
#include "engine/state_map.h"
#include "engine/volume.h"
#include "fat_images.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace fatvolume_test {

namespace {

using fatimages::FsckFigures;
using fatimages::MkfsCase;
using kvtest::EngineSession;
using kvtest::Quote;
using kvtest::TempDir;

// The geometry Start passes to platform::Disk. The sfdisk scripts repeat its products as plain
// numbers (48132 is 3 * C - 63, 48195 is 3 * C, 112455 is 7 * C), so a change here has to be
// carried into those strings as well.
constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t C = kHeads * kSpt;   // 16065 sectors per cylinder
constexpr uint32_t kStart = kSpt;       // the first partition starts one track in

// An image partitioned by sfdisk whose partitions are formatted by mkfs.fat in a file of their
// own and copied in, then opened by the engine.
class FatDisk {
 public:
  // Call order matters: FillWith, then Format for a partition, then Start, and At, Disk, Extract
  // and Mtools afterwards. Format writes straight into the image file, so it belongs before the
  // engine opens that file. The cylinder count must leave room for the partitions in the script.
  FatDisk(uint32_t cylinders, const std::string& script) : path_(dir_ / "disk.img") {
    kvtest::MakeSparseImage(path_, uint64_t{cylinders} * C);
    kvtest::Sfdisk(path_, script);
  }
  // Builds the file system in part.img, which is exactly count sectors long, so mkfs.fat sees the
  // size of the partition and not of the disk. first is where the result lands in disk.img and
  // should match a start in the script. part.img is reused by the next Format.
  void Format(uint32_t first, uint32_t count, const std::string& options) {
    const std::string part = dir_ / "part.img";
    kvtest::MakeSparseImage(part, count);
    std::string out;
    // --invariant makes mkfs.fat use fixed values where it would take the time or a random number,
    // so runs can be compared. A failed ASSERT leaves Format alone, not the calling test: the copy
    // is skipped and the caller goes on.
    ASSERT_EQ(kvtest::Run("mkfs.fat --invariant " + options + " " + Quote(part) + " 2>&1", &out), 0)
        << options << out;
    Fill(part);
    CopyIn(part, first);
  }
  // Runs an mtools command on the partition image before it is copied in.
  void FillWith(const std::string& commands) { fill_ = commands; }
  // Hands the image to a new engine session as its single disk, which is why the other methods ask
  // for disk 0. The image must be partitioned and formatted by now, since the tests look at the
  // records this start produces.
  void Start() {
    std::string error;
    auto backend = platform::OpenImageFile(path_, false, error);
    ASSERT_NE(backend, nullptr) << error;
    std::vector<std::unique_ptr<platform::Disk>> disks;
    disks.push_back(std::make_unique<platform::Disk>(std::move(backend),
                                                     platform::DiskGeometry{0, kHeads, kSpt}));
    session_ = std::make_unique<EngineSession>(std::move(disks));
    ASSERT_EQ(session_->startResult(), KV_OK);
  }
  // Finds the record starting at an absolute sector, or null. By default the record must also have
  // been recognised as FAT, which makes a null result mean that the engine did not accept the file
  // system; pass false for a partition that was never formatted.
  KVPARTITION* At(uint32_t first, bool fatOnly = true) {
    for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == first &&
          (!fatOnly || p->fsClass == FS_FAT || p->fsClass == FS_FAT32))
        return p;
    return nullptr;
  }
  // The driver's disk behind the session, used to inject read faults and to inspect the request
  // and write logs. Valid after Start.
  platform::Disk& Disk() { return *session_->driverDisk(0); }
  // The partition as a file of its own, for the outside tools.
  std::string Extract(const KVPARTITION* p) {
    // The name is the same for every call, so a later Extract replaces the file an earlier one
    // returned. Changes made through the engine after the copy do not show in it; extract again to
    // see them.
    const std::string out = dir_ / "extract.img";
    kvtest::CopySectors(path_, p->firstSector, p->sectorCount, out, 0, true);
    return out;
  }
  std::string Mtools(const std::string& command, const KVPARTITION* p) {
    // mtools takes a byte offset after "@@", so the partition is read in place: sector 63 gives 63
    // * 512 = 32256. The product is taken in 64 bits because 32 would wrap from sector 8388608 on.
    return "MTOOLS_SKIP_CHECK=1 " + command + " -i " + Quote(path_) + "@@" +
           std::to_string(uint64_t{p->firstSector} * 512);
  }
  // sector512 is an absolute position in the image in units of 512 bytes, even for a volume with
  // 4096-byte sectors; callers scale the volume's own sector numbers first. The bytes come from
  // the image file and not through the engine.
  std::vector<uint8_t> Bytes(uint64_t sector512, size_t bytes) {
    return kvtest::ReadFileRange(path_, sector512 * 512, bytes);
  }
  const TempDir& Dir() const { return dir_; }
  const std::string& Path() const { return path_; }

 private:
  void Fill(const std::string& part) {
    // No commands means an empty file system. fill_ is kept between Format calls, so a test that
    // wants a second partition left empty has to reset it with FillWith("").
    if (fill_.empty()) return;
    std::string out;
    std::string commands = fill_;
    // Each pass replaces one placeholder by the quoted path of part.img; the loop ends because
    // that path does not contain the placeholder itself. The commands run inside the temporary
    // directory, so the files they create go there.
    for (size_t at; (at = commands.find("@IMG@")) != std::string::npos;)
      commands.replace(at, 5, Quote(part));
    ASSERT_EQ(kvtest::Run("cd " + Quote(dir_.path()) + " && " + commands + " 2>&1", &out), 0)
        << out;
  }
  void CopyIn(const std::string& part, uint32_t first) {
    kvtest::CopySectors(part, 0, std::filesystem::file_size(part) / 512, path_, first);
  }

  // Declared first on purpose: path_ is built from it in the constructor, and as members are
  // destroyed in reverse order the session goes before the directory that holds its image.
  TempDir dir_;
  std::string path_;
  std::string fill_;
  std::unique_ptr<EngineSession> session_;
};

// An opened volume of a record, deleted with the object.
struct OpenVolume {
  // Open's outcome is kept instead of checked, as a constructor cannot return it; a test asserts
  // result is KV_OK before it touches Vars().
  explicit OpenVolume(KVPARTITION* p) : volume(new FAT_VOLUME(p)) { result = volume->Open(); }
  // A test that closes the volume early deletes the pointer and sets it to null, which turns this
  // delete into a no-op. Without the null the object would be deleted twice.
  ~OpenVolume() { delete volume; }
  FAT_VOLUME* operator->() { return volume; }
  FAT_VOLUME* volume;
  KVRET result;
};

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // Trailing blanks are gone by now, so a string of nothing but spaces is already empty and takes
  // the npos branch.
  const size_t first = s.find_first_not_of(' ');
  return first == std::string::npos ? "" : s.substr(first);
}

std::string MlabelShow(FatDisk& disk, const KVPARTITION* p) {
  std::string out;
  // The exit status is ignored and stderr is merged in, so an mlabel error turns up as text in the
  // caller's comparison.
  kvtest::Run(disk.Mtools("mlabel", p) + " -s 2>&1", &out);
  return Trimmed(out);
}

std::string BlkidValue(const std::string& file, const std::string& tag) {
  std::string out;
  // -p makes blkid probe the file directly instead of answering from its cache, which matters
  // because the same extract file is rewritten between calls. A tag that is not there yields an
  // empty string.
  kvtest::Run("blkid -p -s " + tag + " -o value " + Quote(file) + " 2>/dev/null", &out);
  return Trimmed(out);
}

// ---- Volumes of every kind -------------------------------------------------------------------

const MkfsCase kVolumes[] = {
    {"fat12", "-F 12 -s 8 -n TWELVE", C - kStart, FAT_TYPE_12},
    {"fat16", "-F 16 -s 4", 3 * C - kStart, FAT_TYPE_16},
    {"fat16_1fat_root1024", "-F 16 -s 2 -f 1 -r 1024 -n ONEFAT", 3 * C - kStart, FAT_TYPE_16},
    {"fat16_4096_bytes", "-F 16 -S 4096 -s 1 -n BIGSECTORS", 6 * C - kStart, FAT_TYPE_16},
    {"fat32", "-F 32 -s 1 -n THIRTYTWO", 6 * C - kStart, FAT_TYPE_32},
    {"fat32_1fat_4096_bytes", "-F 32 -f 1 -S 4096 -s 1", 40 * C - kStart, FAT_TYPE_32},
};

class FatVolumeKinds : public ::testing::TestWithParam<MkfsCase> {
 protected:
  void SetUp() override {
    const MkfsCase& c = GetParam();
    const char* type = c.fatType == FAT_TYPE_12 ? "1" : c.fatType == FAT_TYPE_16 ? "6" : "c";
    // A size of n * C - 63 gives n + 1 cylinders, one spare after the partition: for 3 * C - 63
    // the division yields 2, plus 2 makes 4, and the partition ends at 3 * C.
    disk_ = std::make_unique<FatDisk>(c.sectors / C + 2,
                                      "start=" + std::to_string(kStart) + ", size=" +
                                          std::to_string(c.sectors) + ", type=" + type + "\n");
    // One directory and one file spanning several clusters, so the used-cluster counts cover real
    // chains: with 4096-byte clusters 70000 bytes take 18.
    disk_->FillWith("head -c 70000 /dev/urandom > f.bin && MTOOLS_SKIP_CHECK=1 mmd -i @IMG@ ::/D && "
                    "MTOOLS_SKIP_CHECK=1 mcopy -i @IMG@ f.bin ::/D/");
    disk_->Format(kStart, c.sectors, c.options);
    disk_->Start();
    p_ = disk_->At(kStart);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use p_ without
    // checking it.
    ASSERT_NE(p_, nullptr);
  }
  std::unique_ptr<FatDisk> disk_;
  KVPARTITION* p_ = nullptr;
};

TEST_P(FatVolumeKinds, OpensWithTheFiguresOfFsckAndTheLabelOfMlabelAndBlkid) {
  // fsck.fat serves as the independent reference: the engine's figures are compared with what it
  // reports for the same sectors, so a misreading of the boot sector shows as a difference between
  // the two.
  const FsckFigures f = fatimages::Fsck(disk_->Extract(p_));
  ASSERT_EQ(f.exitCode, 0) << f.text;
  OpenVolume v(p_);
  ASSERT_EQ(v.result, KV_OK);
  const FAT_VARS& vars = *v->Vars();
  EXPECT_EQ(vars.fatType, GetParam().fatType);
  EXPECT_EQ(vars.bytesPerSector, f.bytesPerSector);
  EXPECT_EQ(vars.ClusterBytes(), f.clusterBytes);
  EXPECT_EQ(vars.fatCount, f.fatCount);
  EXPECT_EQ(vars.sectorsPerFat, f.sectorsPerFat);
  EXPECT_EQ(vars.FirstDataSector(), f.firstDataSector);
  EXPECT_EQ(vars.clusterCount, f.clusters);
  EXPECT_EQ(vars.totalSectors, f.totalSectors);
  EXPECT_EQ(vars.CountUsedClusters(), f.usedClusters);

  // Free sectors of the usage count, in 512-byte sectors.
  const uint32_t scale = vars.bytesPerSector / 512;
  // Whatever is neither system area nor a used cluster is free, including a tail too short for a
  // cluster. The sum is in the volume's sectors and scaled last, by 8 for 4096-byte sectors.
  const uint32_t expectedFree =
      (f.totalSectors - (f.usedClusters * (f.clusterBytes / f.bytesPerSector) + f.firstDataSector)) *
      scale;
  char label[VOLUME_LABEL_BUFFER];
  ASSERT_EQ(v->GetVolumeLabel(label), KV_OK);
  // The usage below is asked for through the partition record, with no volume left open on it. The
  // null stops OpenVolume's destructor from deleting again.
  delete v.volume;
  v.volume = nullptr;
  ASSERT_EQ(kvGetPartitionUsage(p_), KV_OK);
  EXPECT_EQ(p_->freeSectors, expectedFree);
  // Used is the rest of the partition, not of the volume. 96327 sectors are no multiple of 8, so
  // with 4096-byte sectors the few left over at the end land on the used side.
  EXPECT_EQ(p_->usedSectors, p_->sectorCount - expectedFree);

  const std::string mlabel = MlabelShow(*disk_, p_);
  const std::string blkid = BlkidValue(disk_->Extract(p_), "LABEL");
  // Two of the volumes are made without -n and take this branch; there the engine must report an
  // empty string, not the filler text a boot sector can hold.
  if (label[0] == '\0') {
    EXPECT_EQ(mlabel, "Volume has no label");
    EXPECT_EQ(blkid, "");
  } else {
    EXPECT_EQ(Trimmed(mlabel), "Volume label is " + std::string(label));
    EXPECT_EQ(blkid, label);
  }
  char again[VOLUME_LABEL_BUFFER];
  // The look-up that takes just the record must agree with the one on an opened volume.
  ASSERT_EQ(FatGetVolumeLabel(p_, again), KV_OK);
  EXPECT_STREQ(again, label);
}

TEST_P(FatVolumeKinds, ABootSectorWrittenByUsPassesFsckAndLabelsAgreeWithMlabelAndBlkid) {
  {
    OpenVolume v(p_);
    ASSERT_EQ(v.result, KV_OK);
    ASSERT_EQ(v->SetSerialNumber(0x1234ABCD), KV_OK);
    // Eleven characters, the full width of a label field, in mixed case: the checks below expect
    // it in upper case, in the record as well as on disk.
    ASSERT_EQ(v->SetVolumeLabel("New Label12"), KV_OK);
    EXPECT_STREQ(p_->label, "NEW LABEL12");
  }
  std::string part = disk_->Extract(p_);
  FsckFigures f = fatimages::Fsck(part);
  EXPECT_EQ(f.exitCode, 0) << f.text;
  // Looked for in the text besides the exit code, as this is the message for a FAT32 volume whose
  // two boot sectors were not both updated.
  EXPECT_EQ(f.text.find("differences between boot sector and its backup"), std::string::npos)
      << f.text;
  EXPECT_EQ(BlkidValue(part, "UUID"), "1234-ABCD");
  EXPECT_EQ(BlkidValue(part, "LABEL"), "NEW LABEL12");
  // A label is stored twice. LABEL_FATBOOT is the copy in the boot sector, while LABEL above comes
  // from the entry in the root directory, so the pair shows that both were written.
  EXPECT_EQ(BlkidValue(part, "LABEL_FATBOOT"), "NEW LABEL12");
  EXPECT_EQ(MlabelShow(*disk_, p_), "Volume label is NEW LABEL12");
  std::string listing;
  // A recursive listing, to prove that the directories can still be walked after the label entry
  // was added to the root.
  EXPECT_EQ(kvtest::Run(disk_->Mtools("mdir", p_) + " -/ -b :: 2>&1", &listing), 0) << listing;

  {
    OpenVolume v(p_);
    ASSERT_EQ(v.result, KV_OK);
    char label[VOLUME_LABEL_BUFFER];
    ASSERT_EQ(v->GetVolumeLabel(label), KV_OK);
    EXPECT_STREQ(label, "NEW LABEL12");
    ASSERT_EQ(v->SetVolumeLabel(""), KV_OK);
    ASSERT_EQ(v->GetVolumeLabel(label), KV_OK);
    EXPECT_STREQ(label, "");
    // Clearing again, with no label entry left, succeeds.
    ASSERT_EQ(v->SetVolumeLabel(""), KV_OK);
    // Characters no short-name entry may hold are refused before anything is written.
    for (const char* bad : {"NEW,ONE", "A*B", "A.B", "A:B", "A+B", "A[1]", "A\x01B"}) {
      EXPECT_EQ(v->SetVolumeLabel(bad), ERR_BAD_ARGUMENT) << bad;
    }
    // After the refusals the label is still the empty one set above, so none of the rejected names
    // got through in part.
    ASSERT_EQ(v->GetVolumeLabel(label), KV_OK);
    EXPECT_STREQ(label, "");
  }
  part = disk_->Extract(p_);
  f = fatimages::Fsck(part);
  EXPECT_EQ(f.exitCode, 0) << f.text;
  EXPECT_EQ(f.text.find("differences between boot sector and its backup"), std::string::npos)
      << f.text;
  EXPECT_EQ(BlkidValue(part, "LABEL"), "");
  EXPECT_EQ(MlabelShow(*disk_, p_), "Volume has no label");
  EXPECT_EQ(kvtest::Run(disk_->Mtools("mdir", p_) + " -/ -b :: 2>&1", &listing), 0) << listing;
}

TEST_P(FatVolumeKinds, FatWritesKeepFsckCleanAndTheFsInfoCountsRight) {
  // Declared outside the block so that the count taken in memory outlives the volume and can be
  // compared with the FSInfo sectors on disk.
  uint32_t free = 0;
  {
    OpenVolume v(p_);
    ASSERT_EQ(v.result, KV_OK);
    FAT_VARS& vars = *v->Vars();
    // Three free clusters near the end become bad.
    BAD_SECT_LIST bad;
    const uint32_t scale = vars.SectorScale();
    for (uint32_t c = vars.LastCluster() - 2; c <= vars.LastCluster(); ++c)
      ASSERT_EQ(bad.Add(vars.ClusterToSector(c) * scale), KV_OK);
    ASSERT_EQ(v->AddBadSectors(&bad), KV_OK);
    ASSERT_EQ(v->WriteFat(0), KV_OK);
    free = vars.CountFreeClusters();
  }
  const FsckFigures f = fatimages::Fsck(disk_->Extract(p_));
  EXPECT_EQ(f.exitCode, 0) << f.text;
  EXPECT_EQ(f.text.find("Free cluster summary wrong"), std::string::npos) << f.text;
  // A fresh volume, so the marks counted here come from the FAT on disk and not from the memory of
  // the one that set them.
  OpenVolume v(p_);
  ASSERT_EQ(v.result, KV_OK);
  EXPECT_EQ(v->Vars()->CountBadClusters(), 3u);
  BAD_SECT_LIST listed;
  ASSERT_EQ(v->GetBadSectors(&listed), KV_OK);
  // The list names every 512-byte sector of a bad cluster, not just the one that was added: 3 * 8
  // * 1 = 24 for the FAT12 case and 3 * 1 * 8 = 24 with 4096-byte sectors.
  EXPECT_EQ(static_cast<uint32_t>(listed.Count()),
            3u * v->Vars()->sectorsPerCluster * v->Vars()->SectorScale());
  if (v->Vars()->fatType == FAT_TYPE_32) {
    // Both FSInfo copies carry the count.
    const uint32_t bps = v->Vars()->bytesPerSector;
    // FSInfo sits in sector 1 and its copy in sector 7, right after the backup boot sector in 6.
    // These are volume sectors: with 4096 bytes each, sector 7 starts 56 sectors of 512 bytes into
    // the partition.
    for (uint32_t at : {1u, 7u}) {
      const std::vector<uint8_t> info = disk_->Bytes(p_->firstSector + at * (bps / 512), 512);
      FAT_FSINFO fi;
      std::memcpy(&fi, info.data(), sizeof fi);
      EXPECT_EQ(fi.freeCount.Get(), free) << "FSInfo copy at " << at;
      EXPECT_EQ(fi.nextFree.Get(), v->Vars()->FirstFreeCluster()) << "FSInfo copy at " << at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fat, FatVolumeKinds, ::testing::ValuesIn(kVolumes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- FAT copies written by changed sectors -------------------------------------------------

class ThreeFats : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three copies make it possible to tell "every copy" from "the copy asked for", which the
    // usual two would show less clearly.
    disk_.Format(kStart, 3 * C - kStart, "-F 16 -s 4 -f 3");
    disk_.Start();
    p_ = disk_.At(kStart);
    ASSERT_NE(p_, nullptr);
  }
  // The LBA of sector k of FAT copy i.
  uint64_t FatSector(const FAT_VARS& v, uint32_t i, uint32_t k) {
    // Needs no scaling because this volume has 512-byte sectors, so its sector numbers are disk
    // sectors once the partition start is added.
    return p_->firstSector + v.reservedSectors + i * v.sectorsPerFat + k;
  }
  FatDisk disk_{4, "start=63, size=48132, type=6\n"};
  KVPARTITION* p_ = nullptr;
};

TEST_F(ThreeFats, OnlyTheChangedSectorOfEachCopyIsWritten) {
  OpenVolume v(p_);
  ASSERT_EQ(v.result, KV_OK);
  FAT_VARS& vars = *v->Vars();
  ASSERT_EQ(v->WriteFat(0), KV_OK);   // copies 1 and 2 were never read: written whole once
  disk_.Disk().ClearLogs();
  // Cluster 1000 lives in FAT sector 1000 * 2 / 512 = 3 of each copy.
  vars.Set(1000, FAT_ENTRY_BAD);
  ASSERT_EQ(v->WriteFat(0), KV_OK);
  std::vector<uint64_t> written;
  for (const platform::WrittenSector& w : disk_.Disk().WriteLog()) written.push_back(w.lba);
  // The whole log is compared, so an extra sector or another order of the copies fails too.
  EXPECT_EQ(written, (std::vector<uint64_t>{FatSector(vars, 0, 3), FatSector(vars, 1, 3),
                                            FatSector(vars, 2, 3)}));
  disk_.Disk().ClearLogs();
  ASSERT_EQ(v->WriteFat(0), KV_OK);
  EXPECT_TRUE(disk_.Disk().WriteLog().empty()) << "an unchanged FAT was written";
}

TEST_F(ThreeFats, CopyTwoRewritesOnlyTheThirdFat) {
  OpenVolume v(p_);
  ASSERT_EQ(v.result, KV_OK);
  FAT_VARS& vars = *v->Vars();
  const size_t fatBytes = size_t{vars.sectorsPerFat} * 512;
  std::vector<std::vector<uint8_t>> before;
  // The tables are saved before the change in memory, so that each copy can be compared with its
  // own earlier state.
  for (uint32_t i = 0; i < 3; ++i) before.push_back(disk_.Bytes(FatSector(vars, i, 0), fatBytes));
  vars.Set(1000, FAT_ENTRY_BAD);
  // The argument picks the copy counted from 0, so 2 is the third FAT. It is 0 that writes every
  // copy, as the test above shows.
  ASSERT_EQ(v->WriteFat(2), KV_OK);
  EXPECT_TRUE(disk_.Bytes(FatSector(vars, 0, 0), fatBytes) == before[0]);
  EXPECT_TRUE(disk_.Bytes(FatSector(vars, 1, 0), fatBytes) == before[1]);
  const std::vector<uint8_t> third = disk_.Bytes(FatSector(vars, 2, 0), fatBytes);
  EXPECT_FALSE(third == before[2]);
  // Entry 1000 of a 16-bit FAT lies at byte 1000 * 2 = 2000, and the bad mark FFF7 is stored low
  // byte first.
  EXPECT_EQ(third[2000], 0xF7);
  EXPECT_EQ(third[2001], 0xFF);
}

// ---- Boot sectors without a valid jump -------------------------------------------------------

struct JumpCase {
  const char* name;
  const char* options;
  uint32_t sectors;
  const char* type;
  // The expected second byte of the boot sector, between the jump opcode and the NOP.
  uint8_t target;
};

TEST(FatBootSector, ASectorWithoutAValidJumpGetsTheJumpOfItsWidth) {
  const JumpCase cases[] = {
      {"FAT16", "-F 16 -s 4", 3 * C - kStart, "6", FAT16_JUMP_TARGET},
      {"FAT32", "-F 32 -s 1", 6 * C - kStart, "c", FAT32_JUMP_TARGET},
  };
  for (const JumpCase& c : cases) {
    FatDisk disk(c.sectors / C + 2, "start=63, size=" + std::to_string(c.sectors) +
                                        ", type=" + c.type + "\n");
    disk.Format(kStart, c.sectors, c.options);
    // A sector never written with a jump: F6 bytes, as a blank disk holds.
    kvtest::Run("printf '\\366\\366\\366' | dd of=" + Quote(disk.Path()) +
                " bs=1 seek=" + std::to_string(kStart * 512) + " conv=notrunc status=none");
    disk.Start();
    KVPARTITION* p = disk.At(kStart);
    ASSERT_NE(p, nullptr) << c.name;
    OpenVolume v(p);
    ASSERT_EQ(v.result, KV_OK) << c.name;
    // Opening succeeds despite the missing jump; it is the write that puts a proper one in place.
    ASSERT_EQ(v->WriteBootSector(), KV_OK) << c.name;
    const std::vector<uint8_t> boot = disk.Bytes(kStart, 3);
    EXPECT_EQ(boot, (std::vector<uint8_t>{FAT_JUMP_SHORT, c.target, FAT_JUMP_NOP})) << c.name;
    const FsckFigures f = fatimages::Fsck(disk.Extract(p));
    EXPECT_EQ(f.exitCode, 0) << c.name << f.text;
  }
}

// ---- Hidden sectors and the saved boot sectors -------------------------------------------

TEST(FatHiddenSectors, APrimaryGetsItsStartALogicalItsTrackAndSavedBootSectorsFollow) {
  // A primary at 63 and a logical one at 48258, one track behind the start of the extended
  // partition at 48195. The logical one ends at 48258 + 48132 = 96390.
  FatDisk disk(10, "start=63, size=48132, type=6\nstart=48195, size=112455, type=5\n"
                   "start=48258, size=48132, type=6\n");
  // A saved boot sector: the volume's own, with nothing of the partition in it yet.
  disk.FillWith("dd if=@IMG@ of=bootsect.dos bs=512 count=1 status=none && "
                "printf '\\0\\0\\0\\0' | dd of=bootsect.dos bs=1 seek=28 conv=notrunc "
                "status=none && MTOOLS_SKIP_CHECK=1 mcopy -i @IMG@ bootsect.dos ::/");
  disk.Format(63, 48132, "-F 16 -s 4");
  disk.Format(48258, 48132, "-F 16 -s 4");
  disk.Start();
  struct Case {
    uint32_t first;
    uint32_t hidden;
  };
  // The logical volume is the telling case: its value is the 63 sectors from its own partition
  // table, where the absolute start would give 48258.
  for (const Case& c : {Case{63, 63}, Case{48258, kSpt}}) {
    KVPARTITION* p = disk.At(c.first);
    ASSERT_NE(p, nullptr);
    OpenVolume v(p);
    ASSERT_EQ(v.result, KV_OK);
    ASSERT_EQ(v->SetHiddenSectors(), KV_OK);
    FAT_BPB bpb;
    std::vector<uint8_t> boot = disk.Bytes(c.first, 512);
    std::memcpy(&bpb, boot.data(), sizeof bpb);
    EXPECT_EQ(bpb.hiddenSectors.Get(), c.hidden) << c.first;
    std::string saved;
    // Reads the four bytes at offset 28 of the saved file, the hidden-sectors field of a boot
    // sector. The fill commands zeroed them, so 63 here means that SetHiddenSectors rewrote the
    // file's contents.
    ASSERT_EQ(kvtest::Run(disk.Mtools("mtype", p) + " ::/BOOTSECT.DOS | od -An -tu4 -j28 -N4",
                          &saved),
              0);
    EXPECT_EQ(std::stoul(saved), c.hidden) << c.first;
  }
}

TEST(FatHiddenSectors, OnFat32BothBootSectorsChangeAndSavedBootSectorsStayAsTheyAre) {
  FatDisk disk(8, "start=63, size=96327, type=c\n");
  disk.FillWith("head -c 512 /dev/zero > bootsect.dos && MTOOLS_SKIP_CHECK=1 mcopy -i @IMG@ "
                "bootsect.dos ::/");
  disk.Format(63, 96327, "-F 32 -s 1");
  disk.Start();
  KVPARTITION* p = disk.At(63);
  ASSERT_NE(p, nullptr);
  OpenVolume v(p);
  ASSERT_EQ(v.result, KV_OK);
  ASSERT_EQ(v->SetHiddenSectors(), KV_OK);
  // Sector 0 is the boot sector and sector 6 its backup.
  for (uint32_t at : {0u, 6u}) {
    FAT_BPB bpb;
    // The temporary vector lives until the end of the full expression, so its data is still valid
    // while memcpy runs.
    std::memcpy(&bpb, disk.Bytes(63 + at, 512).data(), sizeof bpb);
    EXPECT_EQ(bpb.hiddenSectors.Get(), 63u) << "boot sector at " << at;
  }
  std::string bytes;
  std::string nonZero;
  kvtest::Run(disk.Mtools("mtype", p) + " ::/BOOTSECT.DOS | wc -c", &bytes);
  // tr drops the zero bytes, so the count is of changed ones. Together with the length of 512 it
  // shows that the file is still the block of zeros it was made as.
  kvtest::Run(disk.Mtools("mtype", p) + " ::/BOOTSECT.DOS | tr -d '\\000' | wc -c", &nonZero);
  EXPECT_EQ(std::stoul(bytes), 512u);
  EXPECT_EQ(std::stoul(nonZero), 0u);
}

// ---- Bad clusters and used-space maps --------------------------------------------------------

class SixteenSectorClusters : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_.FillWith("head -c 1000 /dev/urandom > small.bin && head -c 20000 /dev/urandom > "
                   "big.bin && MTOOLS_SKIP_CHECK=1 mmd -i @IMG@ ::/DIR && MTOOLS_SKIP_CHECK=1 "
                   "mcopy -i @IMG@ small.bin big.bin ::/DIR/");
    // No -F here: mkfs.fat picks the FAT width itself, and the tests rely just on the 16 sectors
    // (8192 bytes) per cluster.
    disk_.Format(kStart, 3 * C - kStart, "-s 16");
    disk_.Start();
    p_ = disk_.At(kStart);
    ASSERT_NE(p_, nullptr);
    // The second partition is never formatted, so it has to be looked up without the FAT
    // condition. It is 63 sectors larger than the first, so a copy of the volume fits.
    target_ = disk_.At(3 * C, false);
  }
  // Gives the first cluster from the directory entry, for files and directories alike. A path that
  // will not open records a failure and returns 0, which is no data cluster, as these start at 2.
  // EXPECT is used because ASSERT needs a function returning void.
  uint32_t StartOf(FAT_VOLUME* v, const char* path) {
    FAT_FILE* file = nullptr;
    EXPECT_EQ(v->OpenFile(path, &file, 0), KV_OK) << path;
    if (file == nullptr) return 0;
    const uint32_t start = FatEntryStartCluster(*v->Vars(), file->entry);
    v->CloseFile(file);
    return start;
  }
  FatDisk disk_{8, "start=63, size=48132, type=6\nstart=48195, size=48195, type=6\n"};
  KVPARTITION* p_ = nullptr;
  KVPARTITION* target_ = nullptr;
};

TEST_F(SixteenSectorClusters, TheUsedMapTakesDirectoriesWholeAndFilesAsFarAsTheirSize) {
  OpenVolume v(p_);
  ASSERT_EQ(v.result, KV_OK);
  const FAT_VARS& vars = *v->Vars();
  const uint32_t small = StartOf(v.volume, "\\DIR\\SMALL.BIN");
  const uint32_t big = StartOf(v.volume, "\\DIR\\BIG.BIN");
  const uint32_t dir = StartOf(v.volume, "\\DIR");
  STATE_MAP* map = nullptr;
  uint32_t unit = 0;
  uint32_t count = 0;
  uint32_t extra = 0;
  ASSERT_EQ(v->GetUsedMap(&map, &unit, &count, 0, &extra), KV_OK);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(unit, 1u);
  EXPECT_EQ(count, vars.totalSectors);
  EXPECT_EQ(extra, count);
  // The sixteen sectors of a cluster as a string of 0 and 1, so that a mismatch shows at once
  // where the map stops.
  const auto setIn = [&](uint32_t cluster) {
    std::string bits;
    for (uint32_t i = 0; i < 16; ++i) bits += map->IsSet(vars.ClusterToSector(cluster) + i) ? '1' : '0';
    return bits;
  };
  EXPECT_EQ(setIn(dir), std::string(16, '1'));
  EXPECT_EQ(setIn(small), "1100000000000000");   // 1000 bytes: two sectors
  // 20000 bytes: a whole cluster (8192 bytes), another, then 8 sectors of the third.
  EXPECT_EQ(setIn(big), std::string(16, '1'));
  EXPECT_EQ(setIn(vars.Get(big)), std::string(16, '1'));
  EXPECT_EQ(setIn(vars.Get(vars.Get(big))), "1111111100000000");
  EXPECT_EQ(map->CountSet(0, vars.FirstDataSector() - 1, ~0u), vars.FirstDataSector());
  // Both ends of the range are inclusive. The sum is the system area, the directory (16), the
  // small file (2) and the big one (16 + 16 + 8 = 40); anything else marked would break it.
  EXPECT_EQ(map->CountSet(0, count - 1, ~0u), vars.FirstDataSector() + 16 + 2 + 16 + 16 + 8);
}

TEST_F(SixteenSectorClusters, BadSectorsAreRefusedInTheSystemAreaAndUnderDataAndMarkedElsewhere) {
  OpenVolume v(p_);
  ASSERT_EQ(v.result, KV_OK);
  FAT_VARS& vars = *v->Vars();
  const uint32_t small = StartOf(v.volume, "\\DIR\\SMALL.BIN");
  const uint32_t freeCluster = vars.LastCluster() - 1;
  struct Case {
    const char* name;
    uint32_t sector;
    KVRET expected;
  };
  // Sectors here are relative to the volume. Sector 5 of the small file's cluster is past its 1000
  // bytes and still refused: the cluster counts as a whole. The last case depends on the one
  // before it and shows that marking twice is no error.
  const Case cases[] = {
      {"the FAT", vars.reservedSectors + 1, ERR_FAT_BAD_SYSTEM_AREA},
      {"a cluster with data", vars.ClusterToSector(small) + 5, ERR_FAT_DATA_IN_BAD},
      {"a free cluster", vars.ClusterToSector(freeCluster) + 3, KV_OK},
      {"the same cluster again", vars.ClusterToSector(freeCluster), KV_OK},
  };
  for (const Case& c : cases) {
    BAD_SECT_LIST list;
    ASSERT_EQ(list.Add(c.sector), KV_OK);
    EXPECT_EQ(v->MarkBadClusters(nullptr, &list), c.expected) << c.name;
  }
  EXPECT_EQ(vars.Get(freeCluster), FAT_ENTRY_BAD);
  // The refused cases left no mark, and the cluster marked twice counts once.
  EXPECT_EQ(vars.CountBadClusters(), 1u);

  // A retest list of absolute sectors replaces every mark and reaches the disk.
  BAD_SECT_LIST retest;
  const uint32_t other = vars.LastCluster() - 5;
  ASSERT_EQ(retest.Add(p_->firstSector + vars.ClusterToSector(other) + 1), KV_OK);
  // Unlike MarkBadClusters, which refuses such sectors, ReplaceBadSectors passes over them and
  // still returns KV_OK.
  ASSERT_EQ(retest.Add(p_->firstSector + vars.ClusterToSector(small)), KV_OK);   // data: stays
  ASSERT_EQ(retest.Add(p_->firstSector + 1), KV_OK);                            // system area
  ASSERT_EQ(v->ReplaceBadSectors(&retest), KV_OK);
  delete v.volume;
  v.volume = nullptr;
  OpenVolume again(p_);
  ASSERT_EQ(again.result, KV_OK);
  EXPECT_EQ(again->Vars()->Get(other), FAT_ENTRY_BAD);
  // The earlier mark is gone since its cluster was not on the new list: the list replaces the
  // marks and does not add to them.
  EXPECT_EQ(again->Vars()->Get(freeCluster), FAT_ENTRY_FREE);
  EXPECT_NE(again->Vars()->Get(small), FAT_ENTRY_BAD);
  EXPECT_EQ(again->Vars()->CountBadClusters(), 1u);
}

TEST_F(SixteenSectorClusters, ARetestReadsEveryBadClusterAndListsTheSectorsThatStillFail) {
  OpenVolume v(p_);
  ASSERT_EQ(v.result, KV_OK);
  FAT_VARS& vars = *v->Vars();
  const uint32_t first = vars.LastCluster() - 4;
  const uint32_t second = vars.LastCluster() - 1;
  BAD_SECT_LIST marks;
  ASSERT_EQ(marks.Add(vars.ClusterToSector(first)), KV_OK);
  ASSERT_EQ(marks.Add(vars.ClusterToSector(second)), KV_OK);
  ASSERT_EQ(v->AddBadSectors(&marks), KV_OK);
  // One sector of the second bad cluster still fails; the first has healed.
  const uint32_t failing = vars.ClusterToSector(second) + 9;
  // Faults are keyed by the sector of the disk, so the partition start is added; the list that
  // comes back is relative to the volume again.
  disk_.Disk().Faults().badRead[p_->firstSector + failing] = platform::kErrorReadFault;
  disk_.Disk().ClearLogs();
  BAD_SECT_LIST found;
  ASSERT_EQ(v->RetestBadClusters(&found), KV_OK);
  ASSERT_EQ(found.Count(), 1);
  EXPECT_EQ(found[0], failing);
  // Both clusters were read, and nothing else.
  uint64_t read = 0;
  for (const platform::DiskRequest& r : disk_.Disk().RequestLog()) {
    EXPECT_EQ(r.op, platform::DiskRequest::Op::Read);
    // Unsigned, so a request in front of the partition wraps to a huge number and fails the range
    // check as well.
    const uint64_t at = r.lba - p_->firstSector;
    EXPECT_TRUE((at >= vars.ClusterToSector(first) && at < vars.ClusterToSector(first) + 16) ||
                (at >= vars.ClusterToSector(second) && at < vars.ClusterToSector(second) + 16))
        << at;
    if (r.ok) read += r.count;
  }
  // Two clusters are 32 sectors. The failing one is not counted, so 31 also shows that its 15
  // neighbours were still read and that no good sector was read twice.
  EXPECT_EQ(read, 31u);
}

TEST_F(SixteenSectorClusters, BadTargetSectorsMarkTheirClustersMovingDataAside) {
  ASSERT_NE(target_, nullptr);
  OpenVolume v(p_);
  ASSERT_EQ(v.result, KV_OK);
  FAT_VARS& vars = *v->Vars();
  const uint32_t small = StartOf(v.volume, "\\DIR\\SMALL.BIN");
  const uint32_t freeCluster = vars.LastCluster() - 3;
  struct Case {
    const char* name;
    uint32_t offset;   // from the target's start
    KVRET expected;
  };
  const Case cases[] = {
      {"under a free cluster", vars.ClusterToSector(freeCluster) + 2, KV_OK},
      {"in the system area", 2, ERR_FAT_BAD_SYSTEM_AREA},
      {"under data", vars.ClusterToSector(small), KV_OK},
  };
  for (const Case& c : cases) {
    BAD_SECT_LIST bad;
    // The list holds absolute disk sectors. A volume copied to the target keeps its layout, so
    // sector n from the target's start is judged by what the volume has at its own sector n.
    ASSERT_EQ(bad.Add(target_->firstSector + c.offset), KV_OK);
    STATE_MAP* map = nullptr;
    uint32_t unit = 0;
    uint32_t count = 0;
    EXPECT_EQ(v->GetUsedMapForTarget(&map, &bad, target_, &unit, &count), c.expected) << c.name;
    // A refusal must leave the pointer null, so a caller cannot take a half-made map for a result.
    EXPECT_EQ(map != nullptr, c.expected == KV_OK) << c.name;
  }
  EXPECT_EQ(vars.Get(freeCluster), FAT_ENTRY_BAD);
  // The file's first cluster went elsewhere before its old place was marked.
  EXPECT_EQ(vars.Get(small), FAT_ENTRY_BAD);
  // Following the directory entry again proves that it was updated along with the FAT; otherwise
  // the file would start in a cluster now marked bad.
  EXPECT_NE(StartOf(v.volume, "\\DIR\\SMALL.BIN"), small);
}

// ---- Partition types -----------------------------------------------------------------------

struct TypeCase {
  const char* name;
  const char* options;
  uint32_t first;
  uint32_t sectors;
  // The type given to sfdisk; mostly a wrong one for the volume, so that SetFinalType has
  // something to correct.
  uint8_t initialType;
  uint8_t finalType;
};

TEST(FatPartitionType, TheFinalTypeFollowsTheFatTypeSizeAndPosition) {
  // The limit of 32 MB is 65536 sectors: 3 * C - 63 is 48132 and stays below, 6 * C - 63 is 96327
  // and lies above. From cylinder 1100 the LBA types 0E and 0C are expected, nearer the start
  // their plain counterparts.
  const TypeCase cases[] = {
      {"FAT12", "-F 12 -s 8", 63, C - 63, 0x06, 0x01},
      {"FAT16 below 32 MB", "-F 16 -s 4", 63, 3 * C - 63, 0x0E, 0x04},
      {"FAT16 of 32 MB and more", "-F 16 -s 4", 63, 6 * C - 63, 0x0E, 0x06},
      {"a hidden FAT16 stays hidden", "-F 16 -s 4", 63, 6 * C - 63, 0x16, 0x16},
      {"FAT32", "-F 32 -s 1", 63, 6 * C - 63, 0x0C, 0x0B},
      // Few clusters, but FAT32 by its boot sector: never typed as FAT16.
      {"small FAT32", "-F 32 -s 1", 63, 3 * C - 63, 0x06, 0x0B},
      {"FAT16 beyond cylinder 1024", "-F 16 -s 4", 1100 * C, 6 * C, 0x06, 0x0E},
      {"FAT32 beyond cylinder 1024", "-F 32 -s 1", 1100 * C, 6 * C, 0x0B, 0x0C},
  };
  for (const TypeCase& c : cases) {
    char script[128];
    std::snprintf(script, sizeof script, "start=%u, size=%u, type=%x\n", c.first, c.sectors,
                  c.initialType);
    FatDisk disk(c.first / C + c.sectors / C + 2, script);
    disk.Format(c.first, c.sectors, c.options);
    disk.Start();
    KVPARTITION* p = disk.At(c.first);
    ASSERT_NE(p, nullptr) << c.name;
    OpenVolume v(p);
    ASSERT_EQ(v.result, KV_OK) << c.name;
    ASSERT_EQ(v->SetWorkingType(), KV_OK) << c.name;
    // The partition table starts at byte 446 and the type is byte 4 of an entry, so this is the
    // type of the first partition. The working type has to reach the disk itself, not just the
    // record.
    EXPECT_EQ(disk.Bytes(0, 512)[446 + 4], FAT_WORKING_TYPE) << c.name;
    ASSERT_EQ(v->SetFinalType(), KV_OK) << c.name;
    EXPECT_EQ(p->type, c.finalType) << c.name;
    // The class has to follow the type: a small FAT32 volume that began as type 06 must end up in
    // the FAT32 class.
    EXPECT_EQ(p->fsClass, c.finalType == 0x0B || c.finalType == 0x0C ? FS_FAT32 : FS_FAT)
        << c.name;
    EXPECT_EQ(disk.Bytes(0, 512)[446 + 4], c.finalType) << c.name;
  }
}

// ---- Look-ups of a partition and the resize offer ------------------------------------------

TEST(FatLookups, TheStackerFileAndTheLabelAreFoundFromTheBootSectorAlone) {
  FatDisk disk(5, "start=63, size=48132, type=6\nstart=48195, size=16065, type=1\n");
  disk.FillWith("head -c 100 /dev/zero > STACVOL.DSK && MTOOLS_SKIP_CHECK=1 mcopy -i @IMG@ "
                "STACVOL.DSK ::/");
  disk.Format(63, 48132, "-F 16 -s 4 -n STACKED");
  // The commands would otherwise run again for the second partition and give it the Stacker file
  // too.
  disk.FillWith("");
  disk.Format(48195, 16065, "-F 12 -s 8");
  disk.Start();
  // Starts as neither 0 nor 1, so a call that returned KV_OK without storing an answer would be
  // noticed.
  uint32_t found = 2;
  ASSERT_EQ(FatIsStackerVolume(disk.At(63), &found), KV_OK);
  EXPECT_EQ(found, 1u);
  ASSERT_EQ(FatIsStackerVolume(disk.At(48195), &found), KV_OK);
  EXPECT_EQ(found, 0u);
  char label[VOLUME_LABEL_BUFFER];
  ASSERT_EQ(FatGetVolumeLabel(disk.At(63), label), KV_OK);
  EXPECT_STREQ(label, "STACKED");
  ASSERT_EQ(FatGetVolumeLabel(disk.At(48195), label), KV_OK);
  EXPECT_STREQ(label, "");   // "NO NAME" is no label
}

// The start counts the clusters in use from the FAT on disk a piece at a time (96 KiB) instead
// of decoding it: entries on both sides of every piece boundary and the last cluster must
// count, on every width, as the decoded FAT counts them (bad clusters count as in use).
TEST(FatUsageCount, TheCountReadPieceByPieceFromDiskAgreesWithTheDecodedFat) {
  struct Case {
    const char* name;
    const char* options;
    uint32_t cylinders;
  };
  const Case cases[] = {
      {"fat12", "-F 12 -s 8", 1},
      {"fat16 over two pieces", "-F 16 -s 2", 7},
      {"fat32 over five pieces", "-F 32 -s 1", 8},
      {"fat32 4096-byte sectors", "-F 32 -S 4096 -s 1", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t sectors = c.cylinders * C - kStart;
    // Type c is used for every width here, so the width the test works with comes from the opened
    // volume and not from the partition table.
    FatDisk disk(c.cylinders + 1, "start=63, size=" + std::to_string(sectors) + ", type=c\n");
    disk.Format(kStart, sectors, c.options);
    disk.Start();
    KVPARTITION* p = disk.At(kStart);
    ASSERT_NE(p, nullptr);
    {
      OpenVolume v(p);
      ASSERT_EQ(v.result, KV_OK);
      FAT_VARS& vars = *v->Vars();
      const uint32_t bits = vars.fatType == FAT_TYPE_12 ? 12 : vars.fatType == FAT_TYPE_16 ? 16 : 32;
      // Entries per piece: 65536 at 12 bits, 49152 at 16 and 24576 at 32. The division is exact,
      // and as 98304 is a multiple of 3 no 12-bit entry straddles two pieces.
      const uint32_t perPiece = 98304 * 8 / bits;
      for (uint32_t k = 1; k * perPiece <= vars.LastCluster(); ++k) {
        // The last entry of one piece and the first of the next, so an error of one at a boundary
        // changes the count. The FAT12 volume has too few clusters to reach a boundary and is
        // covered by the entries set after the loop.
        vars.Set(k * perPiece - 1, FAT_ENTRY_EOC);
        vars.Set(k * perPiece, FAT_ENTRY_BAD);
      }
      vars.Set(vars.LastCluster(), FAT_ENTRY_EOC);
      // A short chain in the middle of a piece. It starts at 3, since on FAT32 mkfs.fat puts the
      // root directory in cluster 2.
      vars.Set(3, 4);
      vars.Set(4, FAT_ENTRY_EOC);
      ASSERT_EQ(v->WriteFat(0), KV_OK);
    }
    OpenVolume decoded(p);
    ASSERT_EQ(decoded.result, KV_OK);
    const uint32_t expected = decoded->Vars()->CountUsedClusters();
    uint32_t fromMemory = 0;
    // The same call on a volume whose FAT is already decoded must give the same number.
    ASSERT_EQ(decoded->CountUsedClustersOnDisk(&fromMemory), KV_OK);
    EXPECT_EQ(fromMemory, expected);
    delete decoded.volume;
    decoded.volume = nullptr;

    FAT_VOLUME bootOnly(p);
    // Reads the boot sector without Open, so the figures are known but no FAT is loaded. The check
    // on entries makes sure of that, or the count below would not prove anything about reading
    // from disk.
    ASSERT_EQ(bootOnly.ReadBootSector(nullptr), KV_OK);
    ASSERT_EQ(bootOnly.Vars()->entries, nullptr);
    uint32_t fromDisk = 0;
    ASSERT_EQ(bootOnly.CountUsedClustersOnDisk(&fromDisk), KV_OK);
    EXPECT_EQ(fromDisk, expected);
    EXPECT_EQ(bootOnly.Vars()->entries, nullptr) << "the count decodes nothing";
  }
}

TEST(FatResizeOffer, AFatVolumeOffersResizeOnlyWhenItsRoomExceedsWhatItUsesByACylinder) {
  // An empty volume, and one filled to within less than a cylinder of its end, each followed
  // at once by another partition so that its room is its own size.
  FatDisk disk(9, "start=63, size=48132, type=6\nstart=48195, size=48195, type=6\n"
                  "start=96390, size=16065, type=6\n");
  disk.Format(63, 48132, "-F 16 -s 4");
  // Set after the first Format so that just the second partition is filled. The file takes 9766
  // clusters of 4 sectors, 39064 of 48195, which leaves at most 9131, less than the 16065 of a
  // cylinder.
  disk.FillWith("head -c 20000000 /dev/zero > full.bin && MTOOLS_SKIP_CHECK=1 mcopy -i @IMG@ "
                "full.bin ::/");
  disk.Format(48195, 48195, "-F 16 -s 4");
  disk.Start();
  // The flags are worked out by this call from the state of the disk, so it has to come before
  // they are read.
  ASSERT_EQ(UpdateAllPartitionFlags(), KV_OK);
  EXPECT_NE(disk.At(63)->flags & AVAIL_RESIZE, 0u);
  EXPECT_EQ(disk.At(48195)->flags & AVAIL_RESIZE, 0u);
}

}  // namespace

}  // namespace fatvolume_test
