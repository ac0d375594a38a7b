// The FAT checks against the outside tools: volumes made by mkfs.fat and filled by mtools are
// clean to both checks; each corruption made here gives the code the check names for it, and
// fsck.fat -n sees the same damage; after fsck.fat has repaired it, both checks are clean
// again; the figures of the check are what fsck.fat -n -v and minfo report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/fat/fatcheck.h"
#include "engine/fat/fatea.h"
#include "engine/fatfile_fixture.h"
#include "engine/kvapi.h"
#include "platform/disk_backend.h"
#include "support/engine_fixture.h"
#include "support/script_bridge.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace fatcheck_interop_test {

namespace {

using fatfixture::FatDisk;
using fatfixture::kHeads;
using fatfixture::kSpt;
using fatfixture::kStart;
using fatfixture::MkfsCase;
using fatfixture::Q;
using fatfixture::Sh;
using fatfixture::VolumeSectors;

// ClusterBytesOf reads the -s value out of these options to size the files of the small tree, so a
// change here changes that tree as well as the volume.
const MkfsCase kFat12 = {"fat12", "-F 12 -s 4", VolumeSectors(1), FAT_TYPE_12};
// One sector per cluster lets so small a volume reach the cluster count its type needs: at least
// 4085 for FAT16 and 65525 for FAT32.
const MkfsCase kFat16 = {"fat16", "-F 16 -s 1 -r 64", VolumeSectors(1), FAT_TYPE_16};
const MkfsCase kFat32 = {"fat32", "-F 32 -s 1", VolumeSectors(5), FAT_TYPE_32};

// The engine on a disk image, with the record of the FAT partition; no volume attached.
class ImageEngine {
 public:
  explicit ImageEngine(const std::string& image)
      : engine_(kvtest::ImageEngineSession(image, kHeads, kSpt)),
        record_(kvtest::PartitionRecordAt(0, kStart)) {
    // A failed EXPECT does not leave the constructor, so the null test below has to guard the
    // letter call, and record() can return null after a failure.
    EXPECT_NE(record_, nullptr);
    // Not the Windows drive, so that the check gets its lock.
    if (record_ != nullptr) {
      EXPECT_EQ(SetPartitionLetter(record_, 'G'), KV_OK);
    }
  }
  KVPARTITION* record() const { return record_; }

 private:
  // Declared before record_ because members are initialised in this order: the session has to be
  // running before the record is looked up in it. The record is a plain pointer that this class
  // does not free.
  std::unique_ptr<kvtest::EngineSession> engine_;
  KVPARTITION* record_ = nullptr;
};

// What the two checks and fsck.fat say of a volume.
struct Verdict {
  KVRET volumeResult = 0;
  std::vector<std::string> findings;   // "501/128" for each error the volume check showed
  // On FAT32 this 0 and the empty error list stay as they are, because Check does not run
  // FatCheckVolume there. Tests that compare the result with KV_OK for all three types rely on
  // that.
  KVRET checkerResult = 0;
  std::vector<KVRET> checkerErrors;
  std::string fsck;
  int fsckStatus = 0;
  std::string log;                     // the engine's debug output of both checks
};

// Where an entry lies, and its chain.
struct Located {
  uint64_t entryOffset = 0;            // byte offset of the 32-byte entry in the disk image
  uint32_t start = 0;
  // Clusters in chain order, the start first. Empty when the file could not be opened or its start
  // is not a valid cluster, as for an empty file.
  std::vector<uint32_t> chain;
};

// A disk image with one FAT volume that tests damage and then check. The constructor fills the
// volume, places it on the disk and copies the geometry out of a short engine session. Later
// writes use that copy and go straight into the image file, so no engine code stands between a
// test and the bytes it wants. Check and Repair work on whatever the image holds at that moment.
class CheckDisk {
 public:
  CheckDisk(const MkfsCase& c, const std::function<void(CheckDisk&)>& fill) : mkfs_(c) {
    disk_ = std::make_unique<FatDisk>(dir_, c);
    // Runs before the geometry is known: fatCount_ is still 0, so SetFat would write nothing, and
    // clusterBytes() and firstFree() return 0. A fill may use mtools and the host directory;
    // corruptions have to wait until the constructor is done.
    fill(*this);
    disk_->Place();
    fatfixture::FatSession session(disk_->image());
    EXPECT_EQ(session.openResult(), KV_OK);
    if (session.openResult() != KV_OK) return;
    const FAT_VARS& v = session.vars();
    bytesPerSector_ = v.bytesPerSector;
    reserved_ = v.reservedSectors;
    sectorsPerFat_ = v.sectorsPerFat;
    fatCount_ = v.fatCount;
    fatType_ = v.fatType;
    clusterCount_ = v.clusterCount;
    clusterBytes_ = v.ClusterBytes();
    firstFree_ = v.FirstFreeCluster();
    firstData_ = v.FirstDataSector();
    sectorsPerCluster_ = v.sectorsPerCluster;
  }

  // mtools on the volume before it is placed.
  void Mtools(const std::string& command) {
    // Splits off the tool's name so that the image arguments can go between it and its own: "mmd
    // ::/DIR" becomes the prefix for mmd followed by " ::/DIR". The command needs at least one
    // space, since substr throws when find returns npos.
    const size_t space = command.find(' ');
    Sh(disk_->Mtools(command.substr(0, space)) + command.substr(space));
  }
  // The small tree of every table row: /DIR/THREE.BIN (three clusters), /DIR/EMPTY.TXT, the
  // directories /DIR/SUB/DEEP and "/A long file name.data" (one cluster).
  void FillSmallTree() { fatimages::FillVolume(disk_->volume(), ClusterBytesOf(mkfs_), dir_.path()); }
  // Works from the mkfs.fat options because the fill runs before clusterBytes_ is set. "-F 12 -s
  // 4" gives 4 * 512 = 2048; options without -s give 512.
  static uint32_t ClusterBytesOf(const MkfsCase& c) {
    std::smatch m;
    // The match keeps iterators into the searched string, so it has to be a named string that
    // lives until m[1] has been read.
    const std::string options = c.options;
    if (std::regex_search(options, m, std::regex(R"(-s (\d+))"))) return 512 * std::stoul(m[1].str());
    return 512;
  }

  // Finds the entry through the engine's own path lookup, so a corruption calls it while the path
  // can still be walked, before writing its damage. If the file cannot be opened, the result has
  // offset 0 and an empty chain, and the test has already failed.
  Located Locate(const char* path, uint8_t mask = 0) {
    Located l;
    fatfixture::FatSession session(disk_->image());
    FAT_VOLUME& volume = session.volume();
    FAT_FILE* f = nullptr;
    EXPECT_EQ(volume.OpenFile(path, &f, mask), KV_OK) << path;
    if (f == nullptr) return l;
    const FAT_VARS& v = session.vars();
    // A location with cluster 0 means the fixed root directory of FAT12 and FAT16, whose sectors
    // count from RootDirSector. In any other directory the sector counts from the start of the
    // cluster.
    const uint32_t sector = f->location.cluster == 0
                                ? v.RootDirSector() + f->location.sector
                                : v.ClusterToSector(f->location.cluster) + f->location.sector;
    // The partition start is in 512-byte sectors, while the sector within the volume is in the
    // volume's own sector size, so the two are scaled separately before the slot is added.
    l.entryOffset = uint64_t{kStart} * 512 + uint64_t{sector} * v.bytesPerSector +
                    f->location.slot * FAT_DIR_ENTRY_SIZE;
    l.start = FatEntryStartCluster(v, f->entry);
    // The walk ends at the first value that is not a cluster, such as an end mark. The size test
    // stops it on a chain that loops, after at most clusterCount + 1 entries.
    for (uint32_t c = l.start; v.IsCluster(c) && l.chain.size() <= v.clusterCount; c = v.Get(c))
      l.chain.push_back(c);
    volume.CloseFile(f);
    return l;
  }

  // Raw writes into the image.
  void Write(uint64_t offset, const void* data, size_t size) {
    // Mode r+b changes bytes in place: it neither truncates the image nor creates a missing one.
    // The ASSERT below leaves just this method, so a caller carries on after a failed open.
    FILE* f = std::fopen(disk_->image().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  std::vector<uint8_t> Read(uint64_t offset, size_t size) {
    return kvtest::ReadFileRange(disk_->image(), offset, size);
  }
  // FAT entry `cluster` := value in the copies of `copies` (bit per copy; 0: all).
  void SetFat(uint32_t cluster, uint32_t value, uint32_t copies = 0) {
    // Each copy is changed on its own, so a test can make them differ: copies = 0x2 writes the
    // second FAT alone. For FAT12 the shared byte is also read from the copy being written, which
    // keeps any difference already there.
    for (uint32_t copy = 0; copy < fatCount_; ++copy) {
      if (copies != 0 && !(copies & (1u << copy))) continue;
      const uint64_t fat = uint64_t{kStart} * 512 +
                           (uint64_t{reserved_} + uint64_t{copy} * sectorsPerFat_) * bytesPerSector_;
      if (fatType_ == FAT_TYPE_32) {
        // Entries are little-endian. A FAT32 entry holds 28 bits of cluster value, so the mask
        // writes the top four bits as zero.
        uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>((value >> 24) & 0x0F)};
        Write(fat + 4 * uint64_t{cluster}, b, 4);
      } else if (fatType_ == FAT_TYPE_16) {
        uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        Write(fat + 2 * uint64_t{cluster}, b, 2);
      } else {
        // FAT12 entries take one and a half bytes, so two neighbours share a byte. Cluster 4
        // starts at byte 6 and uses the low 12 bits of the word there; cluster 5 starts at byte 7
        // and uses the high 12 bits.
        const uint64_t at = fat + cluster * 3 / 2;
        std::vector<uint8_t> b = Read(at, 2);
        uint16_t w = static_cast<uint16_t>(b[0] | b[1] << 8);
        // The four bits of the neighbouring entry have to survive. With the word 0xABCD and the
        // value 0x123, an odd cluster gives 0x123D and an even one 0xA123.
        w = cluster % 2 ? static_cast<uint16_t>((w & 0x000F) | (value & 0xFFF) << 4)
                        : static_cast<uint16_t>((w & 0xF000) | (value & 0xFFF));
        b = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
        Write(at, b.data(), 2);
      }
    }
  }
  uint32_t Bad() const { return fatType_ == FAT_TYPE_32 ? 0x0FFFFFF7u : fatType_ == FAT_TYPE_16 ? 0xFFF7u : 0xFF7u; }
  // The end mark with every value bit set; the FAT format takes a range of values from ...F8 up as
  // the end of a chain.
  uint32_t End() const { return fatType_ == FAT_TYPE_32 ? 0x0FFFFFFFu : fatType_ == FAT_TYPE_16 ? 0xFFFFu : 0xFFFu; }
  // Reads the entry, lets the caller change fields, and writes all of it back, so untouched fields
  // keep their bytes. The checksum in the long-name slots covers the short name alone, so a new
  // start cluster or size does not detach the long name.
  void PatchEntry(uint64_t offset, const std::function<void(FAT_DIRENTRY&)>& change) {
    FAT_DIRENTRY e;
    const std::vector<uint8_t> raw = Read(offset, sizeof e);
    ASSERT_EQ(raw.size(), sizeof e);
    std::memcpy(&e, raw.data(), sizeof e);
    change(e);
    Write(offset, &e, sizeof e);
  }
  // The first slots of a directory cluster ("." is slot 0, ".." slot 1).
  uint64_t DirectorySlot(uint32_t cluster, uint32_t slot) const {
    // Data clusters are numbered from 2, hence cluster - 2: with four sectors per cluster, cluster
    // 5 begins 12 sectors after the first data sector. The chain is not followed, so the slot has
    // to lie within this one cluster.
    return uint64_t{kStart} * 512 +
           (uint64_t{firstData_} + uint64_t{cluster - 2} * sectorsPerCluster_) * bytesPerSector_ +
           slot * FAT_DIR_ENTRY_SIZE;
  }

  // Runs the volume check, then FatCheckVolume on FAT12 and FAT16, then fsck.fat. Each engine
  // check has its own session in its own scope, closed before the next tool opens the image. The
  // debug capture sits outside both scopes so that it covers both checks.
  Verdict Check(uint32_t checkerFlags = 0) {
    Verdict v;
    kvtest::DebugCapture log;
    {
      ImageEngine engine(disk_->image());
      kvtest::ScriptBridge bridge;
      ScopedUiBridge install(&bridge);
      v.volumeResult = enCheck(engine.record(), 0);
      for (const std::string& line : bridge.ErrorLines()) {
        std::smatch m;
        // Turns a bridge line beginning "error 501 sev 128" into "501/128", the form used in the
        // corruption table. Lines of any other shape are skipped.
        if (std::regex_search(line, m, std::regex(R"(^error (\d+) sev (\d+))")))
          v.findings.push_back(m[1].str() + "/" + m[2].str());
      }
    }
    if (fatType_ != FAT_TYPE_32) {
      ImageEngine engine(disk_->image());
      FAT_CHECK k{};
      FAT_CHECK_STATS s{};
      v.checkerResult = FatCheckVolume(engine.record(), &k, &s, checkerFlags, nullptr);
      // The error list is reached through functions that take no context, so it is copied right
      // after the call, before another check can run. The buffers are freed whatever the result
      // was.
      for (uint32_t i = 0; i < FatCheckErrorCount(); ++i) v.checkerErrors.push_back(FatCheckError(i));
      FatFreeCheckBuffers(&k);
    }
    const fatimages::FsckFigures f = disk_->Fsck();
    v.fsck = f.text;
    v.fsckStatus = f.exitCode;
    v.log = log.text();
    return v;
  }
  // fsck.fat -a on the partition: what it repairs goes back into the image.
  void Repair() {
    // fsck.fat expects the volume at the start of its file, so the partition is copied out,
    // repaired and copied back. Offsets and counts are in 512-byte blocks to match bs=512.
    const std::string part = dir_ / "repair.img";
    const std::string offset = std::to_string(kStart);
    const std::string count = std::to_string(mkfs_.sectors);
    Sh("dd if=" + Q(disk_->image()) + " of=" + Q(part) + " bs=512 skip=" + offset + " count=" +
       count + " status=none");
    std::string out;
    // The exit code is ignored on purpose: fsck.fat also returns non-zero when it has found errors
    // and corrected them. Callers judge the repair by running Check again.
    kvtest::Run("fsck.fat -a -w " + Q(part) + " 2>&1", &out);
    // Without conv=notrunc dd would cut the disk image off at the end of the partition.
    Sh("dd if=" + Q(part) + " of=" + Q(disk_->image()) + " bs=512 seek=" + offset +
       " conv=notrunc status=none");
  }

  const MkfsCase& mkfs() const { return mkfs_; }
  kvtest::TempDir& dir() { return dir_; }
  FatDisk& disk() { return *disk_; }
  uint32_t clusterCount() const { return clusterCount_; }
  uint32_t clusterBytes() const { return clusterBytes_; }
  uint32_t firstFree() const { return firstFree_; }
  uint8_t fatType() const { return fatType_; }

 private:
  // Declared first so that it is destroyed last: the disk image and the scratch files live in this
  // directory.
  kvtest::TempDir dir_;
  MkfsCase mkfs_;
  std::unique_ptr<FatDisk> disk_;
  uint32_t bytesPerSector_ = 512, reserved_ = 0, sectorsPerFat_ = 0, fatCount_ = 0;
  uint8_t fatType_ = 0;
  uint32_t clusterCount_ = 0, clusterBytes_ = 0, firstFree_ = 0, firstData_ = 0,
           sectorsPerCluster_ = 1;
};

// The failure text for a verdict. The log is cut to 4000 characters from the first "enCheck (",
// and is left empty when that text does not occur.
std::string Describe(const Verdict& v) {
  std::string s = "volume check " + std::to_string(v.volumeResult) + " [";
  for (const std::string& f : v.findings) s += f + " ";
  s += "] checker " + std::to_string(v.checkerResult) + " [";
  for (KVRET e : v.checkerErrors) s += std::to_string(e) + " ";
  // The checks' own lines of the log (the engine's start and stop are left out).
  std::string lines;
  size_t at = v.log.find("enCheck (");
  if (at != std::string::npos) lines = v.log.substr(at, 4000);
  return s + "]\nfsck.fat:\n" + v.fsck + "\nlog:\n" + lines;
}

// ---- No false findings -----------------------------------------------------------------------

struct CleanCase {
  const char* name;
  MkfsCase mkfs;
  std::function<void(CheckDisk&)> fill;
};

TEST(FatCheckInterop, VolumesMadeByMkfsAndMtoolsAreCleanToBothChecks) {
  auto nested = [](uint32_t depth) {
    // The depth is captured by value because this lambda outlives the call that made it.
    // Directories are listed parent first, as mmd needs them: depth 2 gives " ::/D0 ::/D0/D1".
    return [depth](CheckDisk& d) {
      std::string path = "::";
      std::string dirs;
      for (uint32_t i = 0; i < depth; ++i) {
        path += "/D" + std::to_string(i);
        dirs += " " + path;
      }
      d.Mtools("mmd" + dirs);
      fatfixture::MakeHostFile(d.dir() / "leaf.bin", 5000, 3);
      d.Mtools("mcopy " + Q(d.dir() / "leaf.bin") + " " + path + "/leaf.bin");
    };
  };
  // Names of 36 or 37 characters take three long-name slots plus the short entry. Forty files then
  // fill 160 slots, or 5120 bytes, so with 512-byte clusters the directory itself becomes a chain
  // of several clusters. The sizes run from 0 to 27300 bytes, so one file is empty.
  auto manyNames = [](CheckDisk& d) {
    std::string files;
    for (int i = 0; i < 40; ++i) {
      const std::string name = d.dir() / ("A rather long file name number " + std::to_string(i) + ".txt");
      fatfixture::MakeHostFile(name, static_cast<uint64_t>(i) * 700, i);
      files += " " + Q(name);
    }
    d.Mtools("mmd ::/Many\\ Names");
    d.Mtools("mcopy" + files + " ::/Many\\ Names/");
  };
  const CleanCase cases[] = {
      {"empty FAT12", kFat12, [](CheckDisk&) {}},
      {"empty FAT16", kFat16, [](CheckDisk&) {}},
      {"empty FAT32", kFat32, [](CheckDisk&) {}},
      {"small tree FAT12", kFat12, [](CheckDisk& d) { d.FillSmallTree(); }},
      {"small tree FAT16", kFat16, [](CheckDisk& d) { d.FillSmallTree(); }},
      {"small tree FAT32", kFat32, [](CheckDisk& d) { d.FillSmallTree(); }},
      {"long names FAT16", kFat16, manyNames},
      {"long names FAT32", kFat32, manyNames},
      {"30 nested directories FAT16", kFat16, nested(30)},
      {"30 nested directories FAT32", kFat32, nested(30)},
      {"empty files and a label FAT12", kFat12, [](CheckDisk& d) {
         // These entries own no clusters: an empty file has start cluster 0, and the label is a
         // directory entry of its own. Neither may be reported as a bad start.
         Sh(": > " + Q(d.dir() / "e1") + " && : > " + Q(d.dir() / "e2"));
         d.Mtools("mcopy " + Q(d.dir() / "e1") + " " + Q(d.dir() / "e2") + " ::/");
         d.Mtools("mlabel ::CLEANVOL");
       }},
  };
  for (const CleanCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckDisk disk(c.mkfs, c.fill);
    // The flag goes to FatCheckVolume alone, so it has no effect on the FAT32 cases.
    const Verdict v = disk.Check(FAT_CHECK_OS2_EAS);
    EXPECT_EQ(v.fsckStatus, 0) << v.fsck;
    EXPECT_EQ(v.volumeResult, KV_OK) << Describe(v);
    EXPECT_TRUE(v.findings.empty()) << Describe(v);
    EXPECT_EQ(v.checkerResult, KV_OK) << Describe(v);
    EXPECT_TRUE(v.checkerErrors.empty()) << Describe(v);
  }
}

// ---- Corruptions -----------------------------------------------------------------------------

struct CorruptionCase {
  const char* name;
  MkfsCase mkfs;
  std::function<void(CheckDisk&)> corrupt;
  KVRET volumeResult;
  std::vector<std::string> volumeFindings;   // the first findings, "code/severity"
  // On FAT12 and FAT16 a 0 demands that the checker reports nothing at all. On FAT32 the checker
  // does not run and the value is not looked at, which is why those rows hold 0.
  KVRET checkerError;                        // FAT12/16: among the checker's errors
  const char* fsckSays;                      // a regular expression in fsck.fat -n's report
  bool fsckRepairs = true;                   // fsck.fat -a leaves a sound volume
};

TEST(FatCheckInterop, EachCorruptionGivesItsCodeAndFsckSeesTheSameDamage) {
  // The one-cluster file starts at the last cluster of the three-cluster file: both claim it.
  auto crossLink = [](CheckDisk& d) {
    // Both files are located before anything is written, while the tree is still sound. Only the
    // directory entry changes, so the lone file's former cluster stays allocated with no owner;
    // the table therefore names just the first finding.
    const Located three = d.Locate("\\DIR\\THREE.BIN");
    const Located lone = d.Locate("\\A long file name.data");
    ASSERT_EQ(three.chain.size(), 3u);
    d.PatchEntry(lone.entryOffset, [&](FAT_DIRENTRY& e) {
      e.clusterLow.Set(static_cast<uint16_t>(three.chain[2]));
      e.clusterHigh.Set(d.fatType() == FAT_TYPE_32 ? static_cast<uint16_t>(three.chain[2] >> 16) : 0);
    });
  };
  // Two chains joined in the FAT: the one-cluster file's cluster links on into the other's.
  auto joined = [](CheckDisk& d) {
    const Located three = d.Locate("\\DIR\\THREE.BIN");
    const Located lone = d.Locate("\\A long file name.data");
    // The lone file's chain now has two clusters while its size still fits in one, which is why
    // fsck.fat is expected to report this damage as a wrong file size.
    d.SetFat(lone.chain.back(), three.chain[2]);
  };
  auto lostChain = [](CheckDisk& d) {
    // Links two free clusters into a chain that no entry points to. This relies on the cluster
    // after the first free one being free as well.
    d.SetFat(d.firstFree(), d.firstFree() + 1);
    d.SetFat(d.firstFree() + 1, d.End());
  };
  auto fileSize = [](uint32_t clusters) {
    return [clusters](CheckDisk& d) {
      const Located three = d.Locate("\\DIR\\THREE.BIN");
      // The size is 100 bytes short of the given number of clusters, so it needs exactly that
      // many, against the three in the chain. On FAT12 five clusters give 5 * 2048 - 100 = 10140
      // bytes; on FAT16 two give 924.
      d.PatchEntry(three.entryOffset,
                   [&](FAT_DIRENTRY& e) { e.size.Set(clusters * d.clusterBytes() - 100); });
    };
  };
  auto outside = [](CheckDisk& d) {
    const Located lone = d.Locate("\\A long file name.data");
    d.PatchEntry(lone.entryOffset, [&](FAT_DIRENTRY& e) {
      // Valid clusters run from 2 to clusterCount + 1, so this start lies nine past the last one.
      const uint32_t beyond = d.clusterCount() + 10;
      e.clusterLow.Set(static_cast<uint16_t>(beyond));
      if (d.fatType() == FAT_TYPE_32) e.clusterHigh.Set(static_cast<uint16_t>(beyond >> 16));
    });
  };
  // The second FAT alone marks the cluster as used. The first still says free, so the damage is a
  // difference between the copies and not a lost cluster in both.
  auto copiesDiffer = [](CheckDisk& d) { d.SetFat(d.firstFree(), d.End(), 0x2); };
  auto badInChain = [](CheckDisk& d) {
    const Located three = d.Locate("\\DIR\\THREE.BIN");
    // The middle cluster's own entry takes the bad mark: the first cluster still leads to it, and
    // the third is no longer reached.
    d.SetFat(three.chain[1], d.Bad());
  };
  auto brokenDot = [](uint32_t slot) {
    return [slot](CheckDisk& d) {
      const Located dir = d.Locate("\\DIR", FAT_ATTR_DIRECTORY);
      const Located sub = d.Locate("\\DIR\\SUB", FAT_ATTR_DIRECTORY);
      // Slot 0 should hold SUB's own start and slot 1 that of its parent DIR. The '.' case depends
      // on SUB not starting at DIR's start + 7, or the write would change nothing. The low half of
      // the cluster number is enough, as the rows that use this are FAT12 and FAT16.
      d.PatchEntry(d.DirectorySlot(sub.start, slot),
                   [&](FAT_DIRENTRY& e) { e.clusterLow.Set(static_cast<uint16_t>(dir.start + 7)); });
    };
  };
  const char* sizeMismatch = "File size is \\d+ bytes, cluster chain length is >? ?\\d+ bytes";
  const char* unused = "Reclaimed \\d+ unused clusters?";
  const char* badStart = "[Ii]nvalid start cluster|beyond|[Bb]ad cluster";
  const CorruptionCase cases[] = {
      {"a cluster claimed by two files FAT12", kFat12, crossLink, ERR_CROSS_LINKED, {"501/96"},
       ERR_CROSS_LINKED, "share clusters"},
      {"a cluster claimed by two files FAT32", kFat32, crossLink, ERR_CROSS_LINKED, {"501/96"}, 0,
       "share clusters"},
      // A critical finding that stays unfixed stops the check (7).
      {"two chains joined FAT16", kFat16, joined, ERR_CANCELLED, {"501/128"}, ERR_CROSS_LINKED,
       sizeMismatch},
      {"a lost chain FAT16", kFat16, lostChain, ERR_FAT_LOST_CLUSTERS, {"2005/96"},
       ERR_FAT_LOST_CLUSTERS, unused},
      {"a lost chain FAT32", kFat32, lostChain, ERR_FAT_LOST_CLUSTERS, {"2005/96"}, 0, unused},
      {"a file longer than its chain FAT12", kFat12, fileSize(5), ERR_FAT_SIZE_MISMATCH,
       {"2003/96"}, ERR_FAT_SIZE_MISMATCH, sizeMismatch},
      {"a file shorter than its chain FAT16", kFat16, fileSize(2), ERR_FAT_SIZE_MISMATCH,
       {"2003/96"}, ERR_FAT_SIZE_MISMATCH, sizeMismatch},
      {"a file shorter than its chain FAT32", kFat32, fileSize(1), ERR_FAT_SIZE_MISMATCH,
       {"2003/96"}, 0, sizeMismatch},
      {"an entry pointing outside the volume FAT16", kFat16, outside, ERR_FAT_INVALID_CLUSTER,
       {"2004/96"}, ERR_FAT_INVALID_CLUSTER, badStart},
      {"an entry pointing outside the volume FAT32", kFat32, outside, ERR_FAT_INVALID_CLUSTER,
       {"2004/96"}, 0, badStart},
      // Copies that differ are a warning: the check passes.
      {"FAT copies that differ FAT16", kFat16, copiesDiffer, KV_OK, {"2001/64"}, 0, "FATs differ"},
      {"FAT copies that differ FAT32", kFat32, copiesDiffer, KV_OK, {"2001/64"}, 0, "FATs differ"},
      // fsck.fat 4.2 stops on such a chain ("Internal error: next_cluster on bad cluster") and
      // cannot repair it.
      {"a bad cluster inside a chain FAT12", kFat12, badInChain, ERR_CANCELLED, {"2022/128"},
       ERR_FAT_BAD_IN_CHAIN, "bad cluster", false},
      {"a bad cluster inside a chain FAT32", kFat32, badInChain, ERR_CANCELLED, {"2022/128"}, 0,
       "bad cluster", false},
      // The volume check walks "." and ".." as the directory walk does: it does not look at them.
      {"a broken '.' FAT16", kFat16, brokenDot(0), KV_OK, {}, ERR_FAT_SUBDIR_CORRUPT, "'\\.'"},
      {"a broken '..' FAT12", kFat12, brokenDot(1), KV_OK, {}, ERR_FAT_SUBDIR_CORRUPT, "'\\.\\.'"},
  };
  for (const CorruptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckDisk disk(c.mkfs, [](CheckDisk& d) { d.FillSmallTree(); });
    // Each row damages a new disk, and does so after the constructor, because the corruptions need
    // the geometry and an intact tree to locate files in.
    c.corrupt(disk);
    const Verdict v = disk.Check();
    EXPECT_EQ(v.volumeResult, c.volumeResult) << Describe(v);
    // The loop below indexes the findings, so too few of them must stop here. The ASSERT ends the
    // whole test, and the remaining rows do not run.
    ASSERT_GE(v.findings.size(), c.volumeFindings.size()) << Describe(v);
    for (size_t i = 0; i < c.volumeFindings.size(); ++i)
      EXPECT_EQ(v.findings[i], c.volumeFindings[i]) << Describe(v);
    if (c.volumeFindings.empty()) {
      EXPECT_TRUE(v.findings.empty()) << Describe(v);
    }
    if (disk.fatType() != FAT_TYPE_32) {
      const bool noted = std::find(v.checkerErrors.begin(), v.checkerErrors.end(),
                                   c.checkerError) != v.checkerErrors.end();
      EXPECT_TRUE(c.checkerError == 0 ? v.checkerErrors.empty() : noted) << Describe(v);
      // The result and the error list have to agree: the checker fails exactly when the row
      // expects an error from it.
      EXPECT_EQ(v.checkerResult != KV_OK, c.checkerError != 0) << Describe(v);
    }
    EXPECT_NE(v.fsckStatus, 0) << Describe(v);
    EXPECT_TRUE(std::regex_search(v.fsck, std::regex(c.fsckSays))) << c.fsckSays << "\n" << Describe(v);

    // Once repaired, the volume is clean to both checks.
    if (!c.fsckRepairs) continue;
    disk.Repair();
    const Verdict after = disk.Check();
    EXPECT_EQ(after.fsckStatus, 0) << Describe(after);
    EXPECT_EQ(after.volumeResult, KV_OK) << Describe(after);
    EXPECT_TRUE(after.findings.empty()) << Describe(after);
    EXPECT_EQ(after.checkerResult, KV_OK) << Describe(after);
  }
}

// ---- Figures and kvctl -----------------------------------------------------------------------

uint64_t JsonNumber(const std::string& json, const std::string& key) {
  std::smatch m;
  // The quotes around the key keep "files" from matching inside "hiddenFiles". A missing key gives
  // the largest 64-bit value, which no expected figure equals, so the comparison fails instead of
  // passing on a 0.
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":(\\d+)"))) return ~uint64_t{0};
  return std::stoull(m[1].str());
}

TEST(FatCheckInterop, TheFiguresOfTheCheckAreWhatFsckAndMtoolsReport) {
  for (const MkfsCase& mkfs : {kFat12, kFat16, kFat32}) {
    SCOPED_TRACE(mkfs.name);
    // Files of known sizes, one of them hidden, and a hidden directory.
    const std::vector<uint64_t> sizes = {0, 1, 511, 512, 513, 4000, 9000};
    CheckDisk disk(mkfs, [&](CheckDisk& d) {
      d.Mtools("mmd ::/DIR ::/DIR/HIDE");
      std::string files;
      for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = d.dir() / ("F" + std::to_string(i) + ".BIN");
        fatfixture::MakeHostFile(name, sizes[i], static_cast<uint32_t>(i));
        files += " " + Q(name);
      }
      d.Mtools("mcopy" + files + " ::/DIR/");
      d.Mtools("mattrib +h ::/DIR/F1.BIN ::/DIR/HIDE");
    });
    std::string json;
    // The JSON is read from standard output, so messages on standard error are dropped to keep
    // them out of it. Exit code 0 stands for a check without findings.
    ASSERT_EQ(kvtest::Run(Q(KVCTL_PATH) + " --disk " + Q(disk.disk().image()) + " check 0 " +
                              std::to_string(kStart) + " 2>/dev/null",
                          &json),
              0)
        << json;
    EXPECT_NE(json.find("\"findings\":[],\"fixes\":[]"), std::string::npos) << json;
    const fatimages::FsckFigures fsck = disk.disk().Fsck();
    const uint32_t cluster = disk.clusterBytes();
    uint64_t fileBytes = 0, slack = 0;
    for (uint64_t size : sizes) {
      // Rounds up to whole clusters. With 512-byte clusters, 513 bytes take two, adding 1024 to
      // fileBytes and 511 to the slack; an empty file adds nothing to either.
      const uint64_t n = (size + cluster - 1) / cluster;
      fileBytes += n * cluster;
      slack += n * cluster - size;
    }
    // fsck.fat counts files and directories together, the FAT32 root not among them.
    const uint64_t rootDirectory = disk.fatType() == FAT_TYPE_32 ? 1 : 0;
    const std::regex filesLine(R"((\d+) files?, (\d+)/(\d+) clusters)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fsck.text, m, filesLine)) << fsck.text;
    EXPECT_EQ(JsonNumber(json, "files") + JsonNumber(json, "directories") - rootDirectory,
              std::stoull(m[1].str()));
    EXPECT_EQ(JsonNumber(json, "usedClusters"), std::stoull(m[2].str()));
    EXPECT_EQ(JsonNumber(json, "clusters"), std::stoull(m[3].str()));
    EXPECT_EQ(JsonNumber(json, "clusters"), fsck.clusters);
    EXPECT_EQ(JsonNumber(json, "allBytes"), uint64_t{fsck.clusters} * fsck.clusterBytes);
    EXPECT_EQ(JsonNumber(json, "files"), sizes.size());
    EXPECT_EQ(JsonNumber(json, "hiddenFiles"), 1u);
    // The two are DIR and HIDE; on FAT32 the check counts the root directory as well.
    EXPECT_EQ(JsonNumber(json, "directories"), 2 + rootDirectory);
    EXPECT_EQ(JsonNumber(json, "hiddenDirectories"), 1u);
    EXPECT_EQ(JsonNumber(json, "fileBytes"), fileBytes);
    EXPECT_EQ(JsonNumber(json, "slackBytes"), slack);
    EXPECT_EQ(JsonNumber(json, "badClusters"), 0u);

    // minfo's cluster and sector sizes; mdir's free bytes.
    std::string minfo, mdir;
    // The @@ suffix tells mtools at which byte of the image the volume starts, so both tools read
    // the partition in place.
    const std::string target = disk.disk().image() + "@@" + std::to_string(uint64_t{kStart} * 512);
    ASSERT_EQ(kvtest::Run("MTOOLS_SKIP_CHECK=1 minfo -i " + Q(target) + " :: 2>&1", &minfo), 0);
    ASSERT_EQ(kvtest::Run("MTOOLS_SKIP_CHECK=1 mdir -i " + Q(target) + " ::/DIR 2>&1", &mdir), 0);
    const uint32_t sectorsPerCluster = fatimages::Match(minfo, R"(cluster size: (\d+) sectors?)");
    const uint32_t sectorSize = fatimages::Match(minfo, R"(sector size: (\d+) bytes)");
    EXPECT_EQ(JsonNumber(json, "allBytes") / JsonNumber(json, "clusters"),
              uint64_t{sectorsPerCluster} * sectorSize);
    std::smatch free;
    ASSERT_TRUE(std::regex_search(mdir, free, std::regex(R"(([\d ]+) bytes free)"))) << mdir;
    std::string digits;
    // mdir prints the number in groups separated by spaces. Given "1 234 567", stoull would stop
    // after the 1, so the spaces are taken out first.
    for (char c : free[1].str())
      if (c != ' ') digits += c;
    EXPECT_EQ(JsonNumber(json, "freeBytes"), std::stoull(digits));
  }
}

TEST(FatCheckInterop, KvctlCheckPrintsEachFindingWithItsParameters) {
  CheckDisk disk(kFat16, [](CheckDisk& d) { d.FillSmallTree(); });
  // Marks one free cluster as a chain of its own, a lost chain of length one. firstFree() was read
  // before this write, so it still names that cluster when the expected parameter is built below.
  disk.SetFat(disk.firstFree(), disk.End());
  std::string json;
  EXPECT_EQ(kvtest::Run(Q(KVCTL_PATH) + " --disk " + Q(disk.disk().image()) + " check 0 " +
                            std::to_string(kStart) + " --fix 2>/dev/null",
                        &json),
            1)
      << json;
  // The fix list is empty even though --fix was given: the finding is reported, nothing is
  // repaired, and the command ends with 1.
  EXPECT_NE(json.find("\"findings\":[{\"code\":2005,\"severity\":96,\"params\":[" +
                      std::to_string(disk.firstFree()) + "]}],\"fixes\":[]"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"result\":2005"), std::string::npos) << json;
  EXPECT_NE(json.find("\"usedClusters\":"), std::string::npos) << "the figures of a check that ran to its end";
  std::string usage;
  // The start sector is left out, which is a usage error with exit code 2, distinct from the 1 of
  // a check with findings. Standard error is captured here so that a failure shows the message.
  EXPECT_EQ(kvtest::Run(Q(KVCTL_PATH) + " --disk " + Q(disk.disk().image()) + " check 0 2>&1", &usage), 2)
      << usage;
}

}  // namespace

}  // namespace fatcheck_interop_test
