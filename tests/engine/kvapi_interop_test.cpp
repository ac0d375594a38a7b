// The engine API against outside tools, on images partitioned by sfdisk and formatted by
// mkfs.fat, with files written by mcopy: hide, unhide, set active and delete as `sfdisk -d`
// sees them, labels as `mlabel -s` sees them, the information record of FAT12, FAT16 and
// FAT32 volumes as `fsck.fat -n -v` and `minfo` report them, the bad-cluster retest, the check
// of a volume that cannot be locked, and the same operations through kvctl.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvlib2.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "engine/uibridge.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "platform/winerror.h"
#include "support/engine_fixture.h"
#include "support/script_bridge.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace kvapi_interop_test {

namespace {

using kvtest::EngineSession;
using kvtest::Quote;
using kvtest::Run;
using kvtest::ScriptBridge;
using kvtest::TempDir;

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
// With 255 heads and 63 sectors per track, every partition below starts on a cylinder boundary or
// exactly one track after one. The same two figures go into the DiskGeometry given to the engine,
// so both must change together.
constexpr uint32_t C = kHeads * kSpt;   // one cylinder: 16065 sectors
constexpr uint32_t kSector = 512;
constexpr uint32_t kCylinders = 16;

// Where the partitions of the test disk lie.
constexpr uint32_t kBootStart = kSpt;            // C:, FAT16, active
// 16065, the sector right after the boot volume, which covers 63 to 16064. This partition ends at
// 48194 and kBigStart is 48195, so it has no room on either side, and the move information case at
// the end expects left 0 and right 0.
constexpr uint32_t kDataStart = C;               // E:, FAT16 with 4-sector clusters
constexpr uint32_t kBigStart = 3 * C;            // F:, FAT32
constexpr uint32_t kExtendedStart = 8 * C;
// One track into the extended partition, because the first sector of that partition holds its own
// partition table: 8 * 16065 + 63 = 128583.
constexpr uint32_t kLogicalStart = 8 * C + kSpt; // D:, FAT12 in the extended partition

// Set in front of a single mtools command, so it holds for that command alone. It turns off the
// checks by which mtools would refuse a volume whose geometry looks odd to it. The trailing blank
// separates it from the command name.
const char* const kMtools = "MTOOLS_SKIP_CHECK=1 ";

// ---- The test disk ---------------------------------------------------------------------------

struct Volume {
  // Both in sectors. The start also serves as the key for Find, as the hidden-sector count given
  // to mkfs.fat and as the seek position in the image.
  uint32_t start, count;
  std::string mkfs;
  std::string part;      // the formatted volume as a file of its own
};

// Partitions an image with sfdisk, formats each volume on a file of its own (kept for the
// outside tools), writes files into some with mcopy, and copies them into the image.
class TestDisk {
 public:
  TestDisk() : image_(dir_ / "disk.img") {
    kvtest::MakeSparseImage(image_, uint64_t{kCylinders} * C);
    const std::string logical = std::to_string(C - kSpt);
    // The first four lines fill the four primary slots, the extended partition among them, so the
    // fifth can only become a logical partition inside it. The boot volume and the logical one
    // share a size, 16065 - 63 = 16002 sectors.
    kvtest::Sfdisk(image_, "start=63, size=" + logical + ", type=6, bootable\n" +
                               "start=" + std::to_string(kDataStart) + ", size=" +
                               std::to_string(2 * C) + ", type=6\n" +
                               "start=" + std::to_string(kBigStart) + ", size=" +
                               std::to_string(5 * C) + ", type=c\n" +
                               "start=" + std::to_string(kExtendedStart) + ", size=" +
                               std::to_string(4 * C) + ", type=5\n" +
                               "start=" + std::to_string(kLogicalStart) + ", size=" + logical +
                               ", type=1\n");
    // The cluster size must give a cluster count that fits the FAT type, since the type is defined
    // by that count: 16002 sectors at 8 per cluster give about 2000 (FAT12, below 4085), 32130 at
    // 4 give about 8000 (FAT16), and 80325 at 1 give about 79000 (FAT32, above 65524). Check these
    // counts again before changing a size or a cluster size.
    volumes_ = {
        {kBootStart, C - kSpt, "mkfs.fat -F 16 -s 1 -n BOOT", ""},
        {kDataStart, 2 * C, "mkfs.fat -F 16 -s 4 -n DATA", ""},
        {kBigStart, 5 * C, "mkfs.fat -F 32 -s 1 -n BIG", ""},
        {kLogicalStart, C - kSpt, "mkfs.fat -F 12 -s 8 -n SMALL", ""},
    };
    // The order matters: Format sets `part`, AddFiles writes into that file, and Splice copies the
    // finished file into the image. Files added after Splice would be seen by the outside tools
    // but not by the engine. The steps are void helpers because ASSERT_EQ cannot be used in a
    // constructor, and a failed one ends only its own helper.
    for (Volume& v : volumes_) Format(v);
    AddFiles(Find(kDataStart), 3);
    AddFiles(Find(kBigStart), 5);
    AddFiles(Find(kLogicalStart), 2);
    for (const Volume& v : volumes_) Splice(v);
  }

  const std::string& image() const { return image_; }
  const Volume& Find(uint32_t start) const {
    for (const Volume& v : volumes_)
      if (v.start == start) return v;
    // An unknown start fails the test but still has to return a reference, so the first volume
    // stands in. That needs volumes_ to be filled already.
    ADD_FAILURE() << "no volume at " << start;
    return volumes_[0];
  }
  const TempDir& dir() const { return dir_; }

 private:
  void Format(Volume& v) {
    v.part = dir_ / ("part" + std::to_string(v.start) + ".img");
    kvtest::MakeSparseImage(v.part, v.count);
    std::string out;
    // -h stores the partition's start as the hidden-sector count. mkfs.fat sees only a separate
    // file that begins at sector 0 and could not know where the volume will lie on the disk.
    ASSERT_EQ(Run(v.mkfs + " -h " + std::to_string(v.start) + " " + Quote(v.part) + " 2>&1",
                  &out),
              0)
        << out;
  }
  // Files of a few sizes and a directory, so that used and free space are not trivial.
  void AddFiles(const Volume& v, int count) {
    const std::string source = dir_ / "files";
    std::string out;
    // The source directory is emptied first, so files made for the previous volume are not copied
    // again. The sizes are multiples of 7000 bytes: with count 3 they are 7000, 14000 and 21000,
    // which take 4 + 7 + 11 clusters of 2048 bytes on the FAT16 data volume. The wildcard stands
    // outside the quotes so that the shell expands it.
    ASSERT_EQ(Run("rm -rf " + Quote(source) + " && mkdir -p " + Quote(source + "/SUB") +
                      " && for i in $(seq 1 " + std::to_string(count) + "); do head -c $((i * 7000)) "
                      "/dev/zero | tr '\\0' x > " + Quote(source) + "/F$i.TXT; done && echo small > " +
                      Quote(source + "/SUB/S.TXT") + " && " + kMtools + "mcopy -s -i " +
                      Quote(v.part) + " " + Quote(source) + "/* ::/ 2>&1",
                  &out),
              0)
        << out;
  }
  void Splice(const Volume& v) {
    std::string out;
    // With bs=512 the seek count is the start sector itself. Without conv=notrunc dd would cut the
    // image off behind this volume and lose the ones after it. The part file stays as it is, so
    // later changes by the engine show in the image only.
    ASSERT_EQ(Run("dd if=" + Quote(v.part) + " of=" + Quote(image_) + " bs=512 seek=" +
                      std::to_string(v.start) + " conv=notrunc status=none 2>&1",
                  &out),
              0)
        << out;
  }

  // Must stay declared before image_, whose initializer builds a path from it. Members are also
  // destroyed in reverse order, so the directory goes last.
  TempDir dir_;
  std::string image_;
  std::vector<Volume> volumes_;
};

// The engine on the image (255 heads, 63 sectors per track), with the drive map and the locks
// taken afresh: C: the boot volume, D: the logical FAT12, E: and F: the other primaries.
class ImageSession {
 public:
  explicit ImageSession(const std::string& image) {
    // Locks and drive map are process-wide and outlive a session, so they are reset before the
    // engine starts. Otherwise a lock or letter from an earlier test could change the result of
    // this one.
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
    std::string error;
    auto backend = platform::OpenImageFile(image, false, error);
    EXPECT_NE(backend, nullptr) << error;
    std::vector<std::unique_ptr<platform::Disk>> disks;
    disks.push_back(std::make_unique<platform::Disk>(std::move(backend),
                                                     platform::DiskGeometry{0, kHeads, kSpt}));
    session_ = std::make_unique<EngineSession>(std::move(disks));
    EXPECT_EQ(session_->startResult(), KV_OK);
    // Clears whatever the start itself may have set, so that a later kvIsRestartNeeded answers for
    // the test's own calls.
    kvClearRestartNeeded();
  }
  ~ImageSession() {
    // The engine ends first, so the locks and the drive map are not reset underneath a running
    // session.
    session_.reset();
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
  }
  KVPARTITION* At(uint32_t start) {
    // Free areas and FS_EPBR entries are in the same list and are passed over, so a start found
    // only on one of those gives null, as after a delete. The record belongs to the engine, and
    // the table test looks it up anew for each operation.
    for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == start && p->fsClass != FS_FREE && p->fsClass != FS_EPBR) return p;
    return nullptr;
  }
  platform::Disk& Disk() { return *session_->driverDisk(0); }

 private:
  std::unique_ptr<EngineSession> session_;
};

// ---- What the outside tools say ----------------------------------------------------------------

struct Listed {
  unsigned type;
  bool bootable;
  // Needed by EXPECT_EQ. The start is not compared because it is the key of the map that holds
  // these entries.
  bool operator==(const Listed& o) const { return type == o.type && bootable == o.bootable; }
};

// sfdisk -d: every entry by its start.
std::map<uint32_t, Listed> SfdiskDump(const std::string& image) {
  std::string out;
  EXPECT_EQ(Run("sfdisk -d " + Quote(image) + " 2>&1", &out), 0) << out;
  std::map<uint32_t, Listed> entries;
  // Group 1 is the start, group 2 the type in hex and group 3 is there only for a bootable entry.
  // "start= 63, size= 16002, type=6, bootable" becomes key 63 with {0x06, true}. Header lines do
  // not match and drop out.
  static const std::regex line(R"re(start=\s*(\d+),\s*size=\s*\d+,\s*type=([0-9a-fA-F]+)(,\s*bootable)?)re");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    entries[static_cast<uint32_t>(std::stoul((*it)[1]))] = {
        static_cast<unsigned>(std::stoul((*it)[2], nullptr, 16)), (*it)[3].matched};
  return entries;
}

std::string Mlabel(const std::string& image, uint32_t start) {
  std::string out;
  // "@@" followed by a byte offset makes mtools read a volume inside the image; sector 16065 gives
  // 8225280. The exit status is not looked at: an error message is returned as the text and then
  // fails the caller's comparison.
  Run(std::string(kMtools) + "mlabel -s -i " + Quote(image) + "@@" +
          std::to_string(uint64_t{start} * kSector) + " :: 2>&1",
      &out);
  const size_t first = out.find_first_not_of(" \n");
  const size_t last = out.find_last_not_of(" \n");
  return first == std::string::npos ? "" : out.substr(first, last - first + 1);
}

// The first number after `label` in the text (regex-escaped by the caller).
uint64_t Figure(const std::string& text, const std::string& pattern) {
  std::smatch m;
  // The figure is capture group 1 of the first match, so each pattern needs exactly that group
  // around its number. Without a match the test fails but goes on with 0, which lets the other
  // figures still be compared.
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "no '" << pattern << "' in:\n" << text;
    return 0;
  }
  return std::stoull(m[1]);
}

// What fsck.fat -n -v and minfo report of a volume, in the record's terms.
struct ToolFigures {
  // Sector positions count from the start of the volume, since the tools read it as a file of its
  // own.
  uint64_t bytesPerSector, sectorsPerCluster, reserved, fats, sectorsPerFat, rootEntries;
  uint64_t firstRootSector, firstDataSector, totalSectors, clusters, usedClusters;
};

ToolFigures ReadTools(const std::string& part) {
  std::string fsck, minfo;
  // -n keeps fsck.fat from writing to the file, and status 0 is required, so the figures come from
  // a volume in which it found no errors.
  EXPECT_EQ(Run("fsck.fat -n -v " + Quote(part) + " 2>&1", &fsck), 0) << fsck;
  EXPECT_EQ(Run(std::string(kMtools) + "minfo -i " + Quote(part) + " :: 2>&1", &minfo), 0)
      << minfo;
  ToolFigures f{};
  f.bytesPerSector = Figure(minfo, R"(sector size: (\d+) bytes)");
  f.sectorsPerCluster = Figure(minfo, R"(cluster size: (\d+) sectors)");
  f.reserved = Figure(minfo, R"(reserved \(boot\) sectors: (\d+))");
  f.fats = Figure(minfo, R"(fats: (\d+))");
  f.sectorsPerFat = Figure(fsck, R"(bytes per FAT \(= (\d+) sectors\))");
  f.rootEntries = Figure(minfo, R"(max available root directory slots: (\d+))");
  f.firstDataSector = Figure(fsck, R"(Data area starts at byte \d+ \(sector (\d+)\))");
  // On FAT32 the root directory is a cluster chain and its sector has to be worked out. Cluster
  // numbers begin at 2, so root cluster 2 gives the first data sector itself and root cluster 3
  // lies one cluster further on. FAT12 and FAT16 have a fixed root area, for which fsck.fat prints
  // the sector.
  if (fsck.find("Root directory start at cluster") != std::string::npos) {
    const uint64_t rootCluster = Figure(fsck, R"(Root directory start at cluster (\d+))");
    f.firstRootSector = f.firstDataSector + (rootCluster - 2) * f.sectorsPerCluster;
  } else {
    f.firstRootSector = Figure(fsck, R"(Root directory starts at byte \d+ \(sector (\d+)\))");
  }
  f.totalSectors = Figure(fsck, R"((\d+) sectors total)");
  f.clusters = Figure(fsck, R"((\d+) data clusters)");
  // Takes the number before the slash, so "5 files, 24/7999 clusters" gives 24. On FAT32 it
  // includes the cluster of the root directory.
  f.usedClusters = Figure(fsck, R"(files?, (\d+)/\d+ clusters)");
  return f;
}

// ---- Table changes -------------------------------------------------------------------------------

TEST(ApiInterop, HideUnhideActivateAndDeleteAsSfdiskSeesThem) {
  TestDisk disk;
  ImageSession api(disk.image());
  ASSERT_EQ(api.At(kDataStart)->letter, 'E');

  // Making E: active hides the boot volume and FAT32 (the logical FAT12 is no primary) and
  // needs a restart.
  ASSERT_EQ(enSetActive(api.At(kDataStart)), KV_OK);
  EXPECT_TRUE(kvIsRestartNeeded());
  std::map<uint32_t, Listed> dump = SfdiskDump(disk.image());
  // The hidden form of a type is the visible one plus 0x10: 0x06 becomes 0x16 and, for the FAT32
  // volume, 0x0c becomes 0x1c. The bootable mark has moved from here to the data volume.
  EXPECT_EQ(dump[kBootStart], (Listed{0x16, false}));
  EXPECT_EQ(dump[kDataStart], (Listed{0x06, true}));
  EXPECT_EQ(dump[kBigStart], (Listed{0x1c, false}));
  EXPECT_EQ(dump[kExtendedStart], (Listed{0x05, false}));
  EXPECT_EQ(dump[kLogicalStart], (Listed{0x01, false}));

  // Unhiding gives each its own visible type back; hiding again the hidden one.
  ASSERT_EQ(enHide(api.At(kBootStart), 0), KV_OK);
  ASSERT_EQ(enHide(api.At(kBigStart), 0), KV_OK);
  dump = SfdiskDump(disk.image());
  EXPECT_EQ(dump[kBootStart], (Listed{0x06, false}));
  EXPECT_EQ(dump[kBigStart], (Listed{0x0c, false}));
  // The same call with the same argument as four lines up has the opposite effect: enHide turns
  // the present state around, so its result depends on what was done before.
  ASSERT_EQ(enHide(api.At(kBigStart), 0), KV_OK);
  EXPECT_EQ(SfdiskDump(disk.image())[kBigStart], (Listed{0x1c, false}));

  // The logical FAT12 goes; the extended partition stays, empty.
  ASSERT_EQ(enDelete(api.At(kLogicalStart)), KV_OK);
  dump = SfdiskDump(disk.image());
  // Asked with count and before any [] on this dump, because [] would insert the missing entry and
  // falsify both this check and the size below. The four that remain are three primaries and the
  // extended partition.
  EXPECT_EQ(dump.count(kLogicalStart), 0u);
  EXPECT_EQ(dump[kExtendedStart], (Listed{0x05, false}));
  EXPECT_EQ(dump.size(), 4u);

  // A fresh start of the engine reads back what was written.
  ImageSession again(disk.image());
  // The new session has reset the shared locks and drive map, and At reads the engine's global
  // disk list, so `api` is not used from here on.
  EXPECT_EQ(again.At(kBigStart)->type, 0x1c);
  EXPECT_NE(again.At(kDataStart)->flags & PART_ACTIVE, 0u);
  EXPECT_EQ(again.At(kLogicalStart), nullptr);
}

// ---- Labels ------------------------------------------------------------------------------------

struct LabelCase {
  const char* name;
  uint32_t start;
  const char* label;          // null: none
  KVRET result;
  const char* mlabel;         // what mlabel -s says afterwards
};

TEST(ApiInterop, LabelsAsMlabelSeesThem) {
  const LabelCase cases[] = {
      {"FAT16", kDataStart, "ARCHIVE", KV_OK, "Volume label is ARCHIVE"},
      {"FAT16, all eleven characters", kDataStart, "ELEVENCHARS", KV_OK,
       "Volume label is ELEVENCHARS"},
      {"FAT16, no label", kDataStart, nullptr, KV_OK, "Volume has no label"},
      {"FAT16, an empty label is none", kDataStart, "", KV_OK, "Volume has no label"},
      {"FAT32", kBigStart, "PHOTOS", KV_OK, "Volume label is PHOTOS"},
      {"logical FAT12", kLogicalStart, "TINY", KV_OK, "Volume label is TINY"},
      {"the Windows volume cannot be locked", kBootStart, "OTHER", ERR_CANNOT_LOCK,
       "Volume label is BOOT"},
  };
  // One disk serves all cases, so the labels build up and the order counts. "No label" follows two
  // cases that set one and so shows that a label is really removed; BOOT in the last case is still
  // the name given by mkfs.fat.
  TestDisk disk;
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.name);
    ImageSession api(disk.image());
    KVPARTITION* p = api.At(c.start);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(enLabel(p, c.label), c.result);
    EXPECT_EQ(Mlabel(disk.image(), c.start), c.mlabel);
    if (c.result == KV_OK) {
      EXPECT_STREQ(p->label, c.label != nullptr ? c.label : "");
    }
    // Checked after a refused call too, so the error path must not leave a lock behind either.
    EXPECT_FALSE(platform::IsVolumeLocked(p->letter)) << "the lock is given back";
  }
}

// ---- The information record ------------------------------------------------------------------

TEST(ApiInterop, FatInformationAgreesWithFsckAndMinfo) {
  TestDisk disk;
  ImageSession api(disk.image());
  const struct {
    const char* name;
    uint32_t start;
  } cases[] = {{"FAT12", kLogicalStart}, {"FAT16", kDataStart}, {"FAT32", kBigStart}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tools read the separate part file while the engine reads the image. The two agree
    // because Splice copied one into the other and nothing in this test writes to either.
    const ToolFigures tools = ReadTools(disk.Find(c.start).part);
    KVPARTITION* p = api.At(c.start);
    ASSERT_NE(p, nullptr);
    PARTITION_INFO_ANSWER answer{};
    ASSERT_EQ(enInfo(p, &answer), KV_OK);
    EXPECT_EQ(answer.kind, INFO_KIND_FAT);
    EXPECT_EQ(answer.filled, 1);
    const PARTITION_INFO_FAT& f = answer.info.fat;
    EXPECT_EQ(answer.info.kindWord, p->type);
    EXPECT_EQ(f.bytesPerSector, tools.bytesPerSector);
    EXPECT_EQ(f.sectorsPerCluster, tools.sectorsPerCluster);
    EXPECT_EQ(f.reservedSectors, tools.reserved);
    EXPECT_EQ(f.fatCount, tools.fats);
    EXPECT_EQ(f.sectorsPerFat, tools.sectorsPerFat);
    EXPECT_EQ(f.rootEntries, tools.rootEntries);
    // Rounded up to whole sectors at 32 bytes an entry: 512 entries give 32 sectors. FAT32 has 0
    // entries and gives (0 + 511) / 512 = 0.
    EXPECT_EQ(f.rootSectors, (tools.rootEntries * 32 + 511) / 512);
    EXPECT_EQ(f.firstRootSector, tools.firstRootSector);
    EXPECT_EQ(f.firstDataSector, tools.firstDataSector);
    EXPECT_EQ(f.totalSectors, tools.totalSectors);
    // The division drops a remainder too small for a whole cluster, as the cluster count of
    // fsck.fat does.
    EXPECT_EQ((f.totalSectors - f.firstDataSector) / f.sectorsPerCluster, tools.clusters);
    EXPECT_EQ(f.freeSectors, (tools.clusters - tools.usedClusters) * tools.sectorsPerCluster);
    EXPECT_EQ(f.badSectors, 0u);
    // Used means everything that is not free: the boot area, the FATs and the root directory as
    // well as the file clusters. There are no bad sectors here that would have to be told apart.
    EXPECT_EQ(f.usedSectors, tools.totalSectors - f.freeSectors);
    // More than one, because an empty FAT32 volume already uses a cluster for its root directory.
    EXPECT_GT(tools.usedClusters, 1u) << "the volume holds files";
  }
}

// ---- Retest ------------------------------------------------------------------------------------

TEST(ApiInterop, RetestKeepsTheMarkOnlyWhereTheSectorsStillFail) {
  TestDisk disk;
  const ToolFigures tools = ReadTools(disk.Find(kDataStart).part);
  // Both lie far behind the few clusters that AddFiles fills at the front of the volume and below
  // the roughly 8000 it has. They are therefore free, the marks break no file's chain, and 0 is
  // the right entry once a mark is lifted.
  const uint32_t stillBad = 900, goodAgain = 1800;
  const uint64_t fatBytes = tools.sectorsPerFat * kSector;
  // Byte offset in the whole image: partition start, reserved sectors, the FATs before this copy,
  // then 2 bytes per FAT16 entry. Cluster 900 is thus 1800 bytes into its FAT.
  auto entryOffset = [&](uint32_t copy, uint32_t cluster) {
    return uint64_t{kDataStart} * kSector + tools.reserved * kSector + copy * fatBytes +
           cluster * 2;
  };
  // Both clusters marked bad in both FATs.
  {
    std::FILE* f = std::fopen(disk.image().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // 0xFFF7, the FAT16 mark for a bad cluster, low byte first.
    const uint8_t bad[2] = {0xF7, 0xFF};
    for (uint32_t copy = 0; copy < tools.fats; ++copy)
      for (uint32_t cluster : {stillBad, goodAgain}) {
        std::fseek(f, static_cast<long>(entryOffset(copy, cluster)), SEEK_SET);
        std::fwrite(bad, 1, sizeof bad, f);
      }
    // Closing flushes the marks to the image before the engine opens it below.
    std::fclose(f);
  }
  ImageSession api(disk.image());
  // Cluster 900 begins 898 * 4 = 3592 sectors into the data area, and the + 1 picks its second
  // sector. One failing sector out of four must be enough to keep the whole cluster marked.
  const uint64_t failing =
      kDataStart + tools.firstDataSector + uint64_t{stillBad - 2} * tools.sectorsPerCluster + 1;
  // Faults are keyed by the sector on the disk, not in the volume, which is why the partition
  // start is part of the sum.
  api.Disk().Faults().badRead[failing] = platform::kErrorCrc;
  KVPARTITION* data = api.At(kDataStart);
  ASSERT_EQ(enRetestBadSectors(data), KV_OK);

  for (uint32_t copy = 0; copy < tools.fats; ++copy) {
    EXPECT_EQ(kvtest::ReadFileRange(disk.image(), entryOffset(copy, stillBad), 2),
              (std::vector<uint8_t>{0xF7, 0xFF}))
        << "FAT " << copy;
    EXPECT_EQ(kvtest::ReadFileRange(disk.image(), entryOffset(copy, goodAgain), 2),
              (std::vector<uint8_t>{0x00, 0x00}))
        << "FAT " << copy;
  }
  PARTITION_INFO_ANSWER answer{};
  ASSERT_EQ(enInfo(data, &answer), KV_OK);
  // Counted by the cluster: 4 sectors, although only one of them fails.
  EXPECT_EQ(answer.info.fat.badSectors, tools.sectorsPerCluster);
}

// ---- A volume that cannot be locked ------------------------------------------------------------

TEST(ApiInterop, TheWindowsVolumeIsCheckedAfterTheLockWarningAndTheEngineGoesOn) {
  TestDisk disk;
  ImageSession api(disk.image());
  KVPARTITION* boot = api.At(kBootStart);
  ASSERT_EQ(boot->letter, 'C');
  // The bridge and the log capture have to be in place before enCheck, because the lines examined
  // below are produced during that call.
  ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  kvtest::DebugCapture log;
  // The FAT volume check finds the sound volume clean.
  EXPECT_EQ(enCheck(boot, 0), KV_OK);
  // Must stop the test when there is no line, since the next statement reads element 0.
  ASSERT_FALSE(bridge.ErrorLines().empty());
  EXPECT_EQ(bridge.ErrorLines()[0], "error 993 sev 64 n=0 p1=0 p2=0");
  EXPECT_NE(log.text().find("\nkvCheckFs (C:)  ..."), std::string::npos);
  EXPECT_EQ(boot->flags & PART_LOCKED, 0u);
  EXPECT_EQ(enLabel(api.At(kDataStart), "AFTER"), KV_OK);
  EXPECT_EQ(Mlabel(disk.image(), kDataStart), "Volume label is AFTER");
}

// ---- Through kvctl -----------------------------------------------------------------------------

struct KvctlCase {
  const char* name;
  std::string arguments;
  int exitStatus;
  // Each piece is searched for on its own, so their order and what stands between them do not
  // matter.
  std::vector<std::string> json;    // pieces the output holds
};

TEST(ApiInterop, KvctlRunsTheOperationsByName) {
  TestDisk disk;
  const ToolFigures big = ReadTools(disk.Find(kBigStart).part);
  auto n = [](uint64_t v) { return std::to_string(v); };
  // Each case is a process of its own on the same image, so changes carry over to the next.
  // Setting F: active hides C: and E:, and the move information is then asked of the hidden E:.
  // Sector 12345 lies inside the boot partition, which begins at 63, so it shows that only an
  // exact start is accepted.
  const KvctlCase cases[] = {
      {"info", "info 0 " + n(kBigStart), 0,
       {"\"answer\":{\"kind\":1,\"filled\":1,", "\"sectorsPerCluster\":" + n(big.sectorsPerCluster),
        "\"firstDataSector\":" + n(big.firstDataSector),
        "\"freeSectors\":" + n((big.clusters - big.usedClusters) * big.sectorsPerCluster)}},
      {"check of the Windows volume", "enCheck 0 " + n(kBootStart), 0,
       {"\"messages\":[{\"call\":\"error\",\"code\":993,\"severity\":64,\"params\":[]}]",
        "\"result\":0"}},
      {"label", "enLabel 0 " + n(kBigStart) + " KVCTL", 0,
       {"\"label\":\"KVCTL\"", "\"result\":0"}},
      {"set active", "enSetActive 0 " + n(kBigStart), 0,
       {"\"restartNeeded\":true", "\"result\":0"}},
      {"move information", "enGetMoveInfo 0 " + n(kDataStart), 0,
       {"\"moveInfo\":{\"left\":0,\"count\":" + n(2 * C) + ",\"right\":0}"}},
      {"a start where no partition begins", "enHide 0 12345", 1,
       {"\"error\":\"no partition starts there\"", "\"result\":4"}},
  };
  for (const KvctlCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // Error output is dropped, so the pieces have to be found in standard output alone.
    EXPECT_EQ(kvtest::Run(Quote(KVCTL_PATH) + " --disk " + Quote(disk.image()) + " " + c.arguments +
                      " 2>/dev/null",
                  &out),
              c.exitStatus)
        << out;
    for (const std::string& piece : c.json)
      EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n" << out;
  }
  EXPECT_EQ(Mlabel(disk.image(), kBigStart), "Volume label is KVCTL");
  const std::map<uint32_t, Listed> dump = SfdiskDump(disk.image());
  // Checks the sum of all the runs. The refused enHide has left no trace: C: is hidden by the
  // activation alone. Here at() throws on a missing entry, where [] would insert one.
  EXPECT_EQ(dump.at(kBigStart), (Listed{0x0c, true}));
  EXPECT_EQ(dump.at(kBootStart), (Listed{0x16, false}));
  EXPECT_EQ(dump.at(kDataStart), (Listed{0x16, false}));
}

}  // namespace

}  // namespace kvapi_interop_test
