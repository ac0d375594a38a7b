// The information command on volumes made at test time: the disk usage, cluster size and
// cluster-waste figures of FAT12, FAT16 and FAT32 volumes filled by mcopy against fsck.fat and
// minfo, an NTFS volume against ntfscluster, an HPFS volume against the test reader, an ext2
// volume and a free space (no usage figures, no statistics), a partition the model changed
// (its place from the model, nothing read from the disk), and the failures: no selection, an
// unreadable boot sector, a walk that meets an unreadable directory or cross-linked files, a
// walk the user cancels.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine/hpfs_fixture.h"
#include "engine/kvengine.h"
#include "engine/volume.h"
#include "engine/ntfs/ntfs_check.h"
#include "tests/engine/ntfs_fixture.h"
#include "platform/disk_driver.h"
#include "platform/winerror.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/image_cache.h"
#include "tests/support/script_bridge.h"
#include "tests/support/test_support.h"
#include "ui/model/ci_info.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"

// This file's names stay its own when test files are compiled together.
namespace ci_info_test {

namespace {

using kvtest::Quote;
using model::QJ_GUI;

constexpr uint32_t C = 255 * 63;
const char* const kMtools = "MTOOLS_SKIP_CHECK=1 ";

// The number the first group of `pattern` catches in a tool's output.
uint64_t Figure(const std::string& text, const std::string& pattern, int base = 10) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "no '" << pattern << "' in:\n" << text;
    return 0;
  }
  return std::stoull(m[1].str(), nullptr, base);
}

// A tool's output; a failing tool fails the test.
std::string Tool(const std::string& command) { return ntfstest::Sh(command); }

// One volume of the test disk: where it lies, how it is made, the files mcopy puts in it.
struct Volume {
  const char* name;
  uint32_t start, count;
  uint8_t type;
  const char* mkfs;             // mkfs.fat options; null for ext2
  std::vector<uint32_t> files;  // sizes of the files in the root; one more in SUB/
  uint32_t dataPercent, slackPercent;
  uint32_t badClusters;  // marked in the FATs of a FAT16 volume, from cluster kFirstBad
  uint32_t badPercent;
};

constexpr uint32_t kSubFileSize = 6;  // "small\n"
constexpr uint32_t kFirstBad = 3000;

// Marks clusters of a FAT16 volume bad in every FAT, as a surface scan leaves them.
void MarkBadClusters(const std::string& part, uint32_t count) {
  const std::vector<uint8_t> boot = kvtest::ReadFileRange(part, 0, 512);
  ASSERT_EQ(boot.size(), 512u);
  const uint32_t reserved = boot[14] | boot[15] << 8, fats = boot[16], perFat = boot[22] | boot[23] << 8;
  std::fstream file(part, std::ios::in | std::ios::out | std::ios::binary);
  for (uint32_t fat = 0; fat < fats; ++fat)
    for (uint32_t cluster = kFirstBad; cluster < kFirstBad + count; ++cluster) {
      file.seekp(static_cast<std::streamoff>((reserved + fat * perFat) * 512 + cluster * 2));
      file.write("\xF7\xFF", 2);
    }
  ASSERT_TRUE(file.good());
}

const std::vector<Volume>& Volumes() {
  // The FAT12 volume's small files in 4 KB clusters waste about half of what they take; on
  // the others the waste stays below the 0.05 MB that a percentage counts.  The FAT16 volume's
  // 64 bad clusters are 0.8 % of it.
  static const std::vector<Volume> volumes = {
      {"FAT12", 63, C - 63, 0x01, "-F 12 -s 8 -i 0000BEEF",
       {60000, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100}, 49, 51, 0, 0},
      {"FAT16", C, 2 * C, 0x06, "-F 16 -s 4 -i 1A2B3C4D", {7000, 14000, 21000, 70000}, 100, 0, 64, 1},
      {"FAT32", 3 * C, 5 * C, 0x0C, "-F 32 -s 1 -i 00C0FFEE", {7000, 14000, 21000, 28000, 512}, 100, 0, 0, 0},
      {"ext2", 8 * C, 4 * C, 0x83, nullptr, {}, 0, 0, 0, 0},
  };
  return volumes;
}

// A disk of 16 cylinders with the volumes above and free space after them; each volume is
// also kept as a file of its own for the outside tools.
class InfoDisk {
 public:
  InfoDisk() : image_(dir_ / "disk.img") {
    kvtest::MakeSparseImage(image_, 16 * C);
    std::string script = "label: dos\n";
    for (const Volume& v : Volumes()) {
      char type[8];
      std::snprintf(type, sizeof type, "%x", v.type);
      script += "start=" + std::to_string(v.start) + ", size=" + std::to_string(v.count) + ", type=" + type + "\n";
    }
    kvtest::Sfdisk(image_, script);
    for (const Volume& v : Volumes()) Make(v);
  }
  const std::string& image() const { return image_; }
  std::string Part(const Volume& v) const { return dir_ / (std::string(v.name) + ".part"); }

 private:
  void Make(const Volume& v) {
    const std::string part = Part(v);
    kvtest::MakeSparseImage(part, v.count);
    if (v.mkfs == nullptr) {
      Tool("mke2fs -q -F -t ext2 -E root_owner=0:0 " + Quote(part));
    } else {
      Tool(std::string("mkfs.fat ") + v.mkfs + " -h " + std::to_string(v.start) + " " + Quote(part));
      const std::string src = dir_ / (std::string(v.name) + ".files");
      Tool("mkdir -p " + Quote(src + "/SUB") + " && printf 'small\\n' > " + Quote(src + "/SUB/S.TXT"));
      for (size_t i = 0; i < v.files.size(); ++i)
        EXPECT_TRUE(kvtest::WriteRandomFile(src + "/F" + std::to_string(i) + ".BIN", v.files[i]))
            << src;
      Tool(std::string(kMtools) + "mcopy -s -i " + Quote(part) + " " + Quote(src) + "/* ::/");
      if (v.badClusters != 0) MarkBadClusters(part, v.badClusters);
    }
    Tool("dd if=" + Quote(part) + " of=" + Quote(image_) + " bs=512 seek=" + std::to_string(v.start) +
         " conv=notrunc,sparse status=none");
  }

  kvtest::TempDir dir_;
  std::string image_;
};

// The disk model started and scanned on an image.
class Model {
 public:
  explicit Model(const std::string& image) {
    platform::DiskDriver::Instance().SetDisks(kvtest::ImageDisks({image}));
    uint32_t status = 0;
    EXPECT_EQ(engine_.StartEngine(ARGS_SPLIT_REQUESTED, "kvtest", 0, nullptr, &status), KV_OK);
    EXPECT_EQ(engine_.ScanDisks(1), KV_OK);
  }
  ~Model() { platform::DiskDriver::Instance().Clear(); }

  // The selection of the partition (or free space) that starts at `start`.
  CI_SELECTION At(uint32_t start) {
    model::VDrive* drive = engine_.GetDrive(0);
    for (size_t i = 0; drive != nullptr && i < drive->GetPartitionCount(); ++i)
      if (drive->GetPartition(i)->GetStart() == start) return {&engine_, 0, static_cast<int32_t>(i)};
    ADD_FAILURE() << "nothing starts at " << start;
    return {&engine_, 0, 999};
  }
  platform::Disk& disk() { return *platform::DiskDriver::Instance().Unit(0); }

 private:
  kvtest::DebugCapture quiet_;
  model::VEngine engine_;
};

// The command's walk with `bridge` as the engine's UI bridge, as the report runs it.
KVRET RunUnder(UIBRIDGE& bridge, CI_INFO* info) {
  ScopedUiBridge install(&bridge);
  return info->Run();
}

uint64_t RoundUp(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

TEST(InfoCommand, FatFiguresAgreeWithFsckAndMinfo) {
  InfoDisk disk;
  const std::string hash = kvtest::Sha256(disk.image());
  Model model(disk.image());
  QJ_GUI gui;
  for (const Volume& v : Volumes()) {
    if (v.mkfs == nullptr) continue;
    SCOPED_TRACE(v.name);
    const std::string fsck = Tool("fsck.fat -n -v " + Quote(disk.Part(v)));
    const std::string minfo = Tool(std::string(kMtools) + "minfo -i " + Quote(disk.Part(v)) + " ::");
    const uint64_t clusterBytes = Figure(fsck, R"((\d+) bytes per cluster)");
    const uint64_t clusters = Figure(fsck, R"((\d+) data clusters)");
    const uint64_t usedClusters = Figure(fsck, R"(files?, (\d+)/\d+ clusters)");  // bad ones too
    const uint64_t total = Figure(fsck, R"((\d+) sectors total)");
    const uint64_t freeSectors = (clusters - usedClusters) * clusterBytes / 512;
    const uint64_t badSectors = v.badClusters * clusterBytes / 512;

    CI_SELECTION selection = model.At(v.start);
    CI_INFO info(CI_TYPE_INFO, &selection);
    ASSERT_EQ(info.GetErrorCode(), KV_OK);
    ASSERT_TRUE(info.HasInfo());
    EXPECT_EQ(info.GetKind(), INFO_KIND_FAT);
    EXPECT_EQ(info.GetFsType(), v.type == 0x0C ? model::FST_FAT32 : model::FST_FAT);
    EXPECT_EQ(info.GetSerialNumber(), Figure(minfo, R"(serial number: ([0-9A-F]+))", 16));
    EXPECT_EQ(info.GetTypeText(), gui.GetTypeText(*info.GetPartition(), 0));
    EXPECT_EQ(info.GetInfo().firstSector, v.start);
    EXPECT_EQ(info.GetInfo().sectorCount, v.count);

    // Disk usage.
    EXPECT_EQ(info.GetTotalBytes(), total * 512);
    EXPECT_EQ(info.GetFreeBytes(), freeSectors * 512);
    EXPECT_EQ(info.GetBadBytes(), badSectors * 512);
    EXPECT_EQ(info.GetUsedBytes(), (total - freeSectors - badSectors) * 512);
    EXPECT_EQ(info.GetTotalMB(), QJ_GUI::SectorsToMB(static_cast<uint32_t>(total)));
    EXPECT_EQ(info.GetFreeMB(), QJ_GUI::SectorsToMB(static_cast<uint32_t>(freeSectors)));
    EXPECT_EQ(info.GetBadMB(), QJ_GUI::SectorsToMB(static_cast<uint32_t>(badSectors)));
    EXPECT_EQ(info.GetFreePercent() + info.GetUsedPercent() + info.GetBadPercent(), 100u);
    EXPECT_NEAR(info.GetFreePercent(), 100.0 * freeSectors / total, 1.0);
    EXPECT_EQ(info.GetBadPercent(), v.badPercent);

    // The cluster size as minfo gives it: bytes for one sector, else KB.
    const uint64_t spc = Figure(minfo, R"(cluster size: (\d+) sectors)");
    EXPECT_EQ(info.GetClusterSizeShown(), spc == 1 ? 512u : spc / 2);
    EXPECT_FALSE(info.HasStatistics());
    EXPECT_EQ(info.GetDataBytes(), 0u);

    // The walk: the files mcopy wrote, their slack, and the clusters fsck.fat counts.
    kvtest::ScriptBridge bridge;
    ASSERT_EQ(RunUnder(bridge, &info), KV_OK);
    EXPECT_TRUE(bridge.ErrorLines().empty()) << bridge.ErrorLines()[0];
    ASSERT_TRUE(info.HasStatistics());
    std::vector<uint32_t> sizes = v.files;
    sizes.push_back(kSubFileSize);
    uint64_t fileBytes = 0, dataInFiles = 0;
    for (uint32_t size : sizes) {
      fileBytes += RoundUp(size, clusterBytes);
      dataInFiles += size;
    }
    // SUB, and the root of FAT32.
    const uint64_t directoryBytes = (usedClusters - v.badClusters) * clusterBytes - fileBytes;
    const FS_CHECK_FAT& stats = info.GetStatistics().fat;
    EXPECT_EQ(stats.files, sizes.size());
    EXPECT_EQ(stats.fileBytes.Get(), fileBytes);
    EXPECT_EQ(stats.directoryBytes.Get(), directoryBytes);
    EXPECT_EQ(info.GetSlackBytes(), fileBytes - dataInFiles);
    EXPECT_EQ(info.GetDataBytes(), dataInFiles + directoryBytes);
    EXPECT_EQ(info.GetUsedClusterBytes(), usedClusters * clusterBytes);
    EXPECT_DOUBLE_EQ(info.GetDataMB(), static_cast<double>(dataInFiles + directoryBytes) / 1048576);
    EXPECT_DOUBLE_EQ(info.GetSlackMB(), static_cast<double>(fileBytes - dataInFiles) / 1048576);
    EXPECT_DOUBLE_EQ(info.GetUsedClusterMB(), static_cast<double>(usedClusters * clusterBytes) / 1048576);
    EXPECT_EQ(info.GetDataPercent(), v.dataPercent);
    EXPECT_EQ(info.GetSlackPercent(), v.slackPercent);
    // Basic figures unchanged by the walk.
    EXPECT_EQ(info.GetFreeBytes(), freeSectors * 512);
  }
  EXPECT_EQ(kvtest::Sha256(disk.image()), hash) << "the walks of sound volumes write nothing";
}

TEST(InfoCommand, KindsWithoutUsageFiguresShowThePlaceAlone) {
  InfoDisk disk;
  const Volume& ext2 = Volumes()[3];
  const std::string dumpe2fs = Tool("dumpe2fs -h " + Quote(disk.Part(ext2)));
  const uint64_t blockSectors = Figure(dumpe2fs, R"(Block size:\s+(\d+))") / 512;
  Model model(disk.image());
  const struct {
    const char* name;
    uint32_t start, count;
    uint8_t kind;
  } cases[] = {
      {"ext2", ext2.start, ext2.count, INFO_KIND_EXT2},
      {"free space", 12 * C, 4 * C, INFO_KIND_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CI_SELECTION selection = model.At(c.start);
    CI_INFO info(CI_TYPE_INFO, &selection);
    ASSERT_EQ(info.GetErrorCode(), KV_OK);
    ASSERT_TRUE(info.HasInfo());
    EXPECT_EQ(info.GetKind(), c.kind);
    const PARTITION_INFO& record = info.GetInfo();
    EXPECT_EQ(record.firstSector, c.start);
    EXPECT_EQ(record.sectorCount, c.count);
    EXPECT_EQ(record.lastSector, c.start + c.count - 1);
    EXPECT_EQ(record.beginCylinder, c.start / C);
    EXPECT_EQ(record.endCylinder, (c.start + c.count - 1) / C);
    EXPECT_EQ(record.diskHeads, 255);
    EXPECT_EQ(record.diskSectorsPerTrack, 63);
    EXPECT_EQ(info.GetTotalBytes() + info.GetUsedBytes() + info.GetFreeBytes(), 0u);
    EXPECT_EQ(info.GetFreePercent() + info.GetUsedPercent(), 0u);
    EXPECT_EQ(info.GetClusterSizeShown(), 0u);
    kvtest::ScriptBridge bridge;
    EXPECT_EQ(RunUnder(bridge, &info), KV_OK);
    EXPECT_FALSE(info.HasStatistics());
    EXPECT_TRUE(bridge.Events().empty()) << "no walk: " << bridge.Lines()[0];
  }
  // The ext2 record carries the file system's own figures as dumpe2fs gives them.
  CI_SELECTION selection = model.At(ext2.start);
  CI_INFO info(CI_TYPE_INFO, &selection);
  const uint64_t usedBlocks =
      Figure(dumpe2fs, R"(Block count:\s+(\d+))") - Figure(dumpe2fs, R"(Free blocks:\s+(\d+))");
  EXPECT_EQ(info.GetInfo().ext2.usedSectors, usedBlocks * blockSectors);
  EXPECT_EQ(info.GetInfo().ext2.sectorsPerBlock, blockSectors);
}

TEST(InfoCommand, NtfsFiguresAgreeWithNtfscluster) {
  kvtest::TempDir dir;
  kvtest::DebugCapture quiet;
  ntfstest::NtfsDisk ntfs(dir, "ntfs", uint64_t{40} << 20, ntfstest::NtfsDisk::FormattedByEngine{});
  const std::string part = ntfs.Part();
  const std::string cluster = Tool("ntfscluster -f --info " + Quote(part));
  const uint64_t freeBytes = Figure(cluster, R"(bytes of free space\s*:\s*(\d+))");
  const uint64_t spc = Figure(cluster, R"(sectors per cluster\s*:\s*(\d+))");
  const uint64_t volumeBytes = Figure(cluster, R"(bytes per volume\s*:\s*(\d+))");

  Model model(ntfs.image());
  CI_SELECTION selection = model.At(ntfstest::kStart);
  CI_INFO info(CI_TYPE_INFO, &selection);
  ASSERT_EQ(info.GetErrorCode(), KV_OK);
  EXPECT_EQ(info.GetKind(), INFO_KIND_NTFS);
  EXPECT_EQ(info.GetFsType(), model::FST_NTFS);
  EXPECT_EQ(info.GetTotalBytes(), volumeBytes);
  EXPECT_EQ(info.GetFreeBytes(), freeBytes);
  EXPECT_EQ(info.GetBadBytes(), 0u);
  EXPECT_EQ(info.GetUsedBytes(), volumeBytes - freeBytes);
  EXPECT_EQ(info.GetFreePercent() + info.GetUsedPercent(), 100u);
  EXPECT_GT(info.GetFreePercent(), 80u);
  EXPECT_EQ(info.GetClusterSizeShown(), spc * 512 >= 1024 ? spc / 2 : spc * 512);

  kvtest::ScriptBridge bridge;
  bridge.SetDefaultAnswer(KVFIX_NONE);
  EXPECT_EQ(RunUnder(bridge, &info), KV_OK) << (bridge.ErrorLines().empty() ? "" : bridge.ErrorLines()[0]);
  ASSERT_TRUE(info.HasStatistics());
  FS_CHECK_NTFS walk;
  std::memcpy(&walk, &info.GetStatistics(), sizeof walk);
  EXPECT_EQ(walk.freeBytes.Get(), freeBytes);
  EXPECT_EQ(info.GetDataBytes() + info.GetSlackBytes(), 0u) << "cluster waste is for FAT alone";
}

TEST(InfoCommand, HpfsUsageAgreesWithTheIndependentReader) {
  kvtest::TempDir dir;
  kvtest::DebugCapture quiet;
  const uint32_t sectors = 2 * C - hpfstest::kStart;
  const std::string image = hpfstest::PartitionImage(dir, sectors, "7", C);
  {
    hpfstest::EngineOnImage engine(image);
    ASSERT_EQ(hpfstest::FormatLocked(engine.record(), "data"), KV_OK);
  }
  const hpfstest::ReaderResult reader = hpfstest::RunReader(dir, image);
  ASSERT_EQ(reader.status, 0) << reader.output;
  const uint64_t total = std::stoull(reader.figures.at("sectors"));
  // The engine keeps a reserve of the free sectors out of what it offers.
  const uint64_t free = std::stoull(reader.figures.at("free")) - HpfsReservedSectors(sectors);

  Model model(image);
  CI_SELECTION selection = model.At(hpfstest::kStart);
  CI_INFO info(CI_TYPE_INFO, &selection);
  ASSERT_EQ(info.GetErrorCode(), KV_OK);
  EXPECT_EQ(info.GetKind(), INFO_KIND_HPFS);
  EXPECT_EQ(info.GetFsType(), model::FST_HPFS);
  EXPECT_EQ(info.GetSerialNumber(), std::stoul(reader.figures.at("serial"), nullptr, 16));
  EXPECT_EQ(info.GetTotalBytes(), total * 512);
  EXPECT_EQ(info.GetFreeBytes(), free * 512);
  EXPECT_EQ(info.GetUsedBytes(), (total - free) * 512);
  EXPECT_EQ(info.GetBadBytes(), 0u);
  EXPECT_EQ(info.GetFreePercent() + info.GetUsedPercent(), 100u);
  EXPECT_EQ(info.GetClusterSizeShown(), 0u);
  kvtest::ScriptBridge bridge;
  EXPECT_EQ(RunUnder(bridge, &info), KV_OK);
  EXPECT_TRUE(info.HasStatistics());
  EXPECT_EQ(info.GetDataBytes() + info.GetSlackBytes(), 0u) << "cluster waste is for FAT alone";
}

TEST(InfoCommand, APartitionTheModelChangedShowsItsPlaceAndReadsNothing) {
  InfoDisk disk;
  const Volume& fat16 = Volumes()[1];
  Model model(disk.image());
  CI_SELECTION selection = model.At(fat16.start);
  CI_INFO before(CI_TYPE_INFO, &selection);
  ASSERT_EQ(before.GetKind(), INFO_KIND_FAT);

  // Formatted as FAT32 in the model: the volume on the disk is not the one the model shows.
  ASSERT_EQ(before.GetPartition()->Format(model::FST_FAT32, "NEW", 3, 0), KV_OK);
  model.disk().ClearLogs();
  CI_INFO after(CI_TYPE_INFO, &selection);
  ASSERT_EQ(after.GetErrorCode(), KV_OK);
  ASSERT_TRUE(after.HasInfo());
  EXPECT_EQ(after.GetKind(), INFO_KIND_NONE);
  EXPECT_EQ(after.GetFsType(), model::FST_FAT32);
  const PARTITION_INFO& was = before.GetInfo();
  const PARTITION_INFO& is = after.GetInfo();
  EXPECT_EQ(std::memcmp(&is, &was, offsetof(PARTITION_INFO, kindWord)), 0) << "the same place";
  EXPECT_EQ(is.fat.totalSectors, 0u);
  EXPECT_EQ(after.GetTotalBytes() + after.GetClusterSizeShown(), 0u);
  EXPECT_EQ(after.Run(), KV_OK);
  EXPECT_FALSE(after.HasStatistics());
  EXPECT_TRUE(model.disk().RequestLog().empty());
}

// How one run of the command ends: the code of its construction and of its walk, and the
// first finding the walk showed through the bridge (0 for none).
struct Outcome {
  KVRET construction, walk;
  bool info, statistics;
  KVRET shown;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{" << o.construction << ", " << o.walk << ", info " << o.info << ", statistics " << o.statistics
            << ", shown " << o.shown << "}";
}

KVRET FirstShown(const kvtest::ScriptBridge& bridge) {
  for (const kvtest::BridgeEvent& e : bridge.Events())
    if (e.call == kvtest::BridgeCall::ShowError || e.call == kvtest::BridgeCall::AskFix) return e.code;
  return 0;
}

// A copy of the image in which the FAT16 volume's second file starts at the first file's
// cluster: two files cross-linked.
std::string CrossLinked(const kvtest::TempDir& dir, const std::string& image, uint64_t rootSector) {
  const std::string copy = dir / "crosslinked.img";
  EXPECT_TRUE(kvtest::CopySparse(image, copy)) << image;
  constexpr size_t kEntry = 32, kStartCluster = 26;
  std::vector<uint8_t> root = kvtest::ReadFileRange(copy, rootSector * 512, 32 * 512);
  auto entryOf = [&](const char* name) {
    for (size_t at = 0; at + kEntry <= root.size(); at += kEntry)
      if (std::memcmp(&root[at], name, 11) == 0) return at;
    ADD_FAILURE() << name << " not in the root";
    return size_t{0};
  };
  const size_t first = entryOf("F0      BIN"), second = entryOf("F1      BIN");
  std::memcpy(&root[second + kStartCluster], &root[first + kStartCluster], 2);
  std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(rootSector * 512));
  file.write(reinterpret_cast<const char*>(root.data()), static_cast<std::streamsize>(root.size()));
  EXPECT_TRUE(file.good());
  return copy;
}

TEST(InfoCommand, FailuresGiveTheirCodeAndKeepWhatWasRead) {
  InfoDisk disk;
  const Volume& fat16 = Volumes()[1];
  const std::string fsck = Tool("fsck.fat -n -v " + Quote(disk.Part(fat16)));
  const uint64_t rootSector = fat16.start + Figure(fsck, R"(Root directory starts at byte \d+ \(sector (\d+)\))");
  kvtest::TempDir dir;
  enum Fault { kNoSelection, kBootSector, kRootDirectory, kCancel, kCrossLink };
  const struct {
    const char* name;
    Fault fault;
    Outcome outcome;
  } cases[] = {
      {"no selection", kNoSelection, {CI_ERR_NO_SELECTION, KV_OK, false, false, 0}},
      {"boot sector unreadable", kBootSector, {ERR_READ_FAULT, KV_OK, false, false, 0}},
      {"root directory unreadable", kRootDirectory, {KV_OK, ERR_READ_FAULT, true, false, 0}},
      {"walk cancelled", kCancel, {KV_OK, ERR_CANCELLED, true, false, 0}},
      {"two files cross-linked, fix declined", kCrossLink, {KV_OK, ERR_CROSS_LINKED, true, false, ERR_CROSS_LINKED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model(c.fault == kCrossLink ? CrossLinked(dir, disk.image(), rootSector) : disk.image());
    CI_SELECTION selection = model.At(fat16.start);
    if (c.fault == kNoSelection) selection.partition = 99;
    if (c.fault == kBootSector) model.disk().Faults().badRead[fat16.start] = platform::kErrorCrc;
    CI_INFO info(CI_TYPE_INFO, &selection);
    const uint64_t freeBytes = info.GetFreeBytes();
    if (c.fault == kRootDirectory)
      for (uint64_t s = rootSector; s < rootSector + 32; ++s) model.disk().Faults().badRead[s] = platform::kErrorCrc;
    kvtest::ScriptBridge bridge;
    bridge.SetDefaultAnswer(KVFIX_NONE);
    // The first call opens the walk's progress; the user's cancel is seen at the next.
    if (c.fault == kCancel) bridge.CancelAtCancellableCall(2);
    Outcome got{info.GetErrorCode(), 0, info.HasInfo(), false, 0};
    got.walk = RunUnder(bridge, &info);
    got.statistics = info.HasStatistics();
    got.shown = FirstShown(bridge);
    EXPECT_EQ(got, c.outcome);
    // A failed walk leaves the usage as the record gave it and shows no cluster waste.
    EXPECT_EQ(info.GetFreeBytes(), freeBytes);
    EXPECT_EQ(info.GetDataBytes() + info.GetSlackBytes() + info.GetUsedClusterBytes(), 0u);
    EXPECT_EQ(info.GetStatistics().fat.files, 0u) << "what the failed walk gathered is not kept";
  }
}

}  // namespace

}  // namespace ci_info_test
