// FAT volumes for the file and directory tests: a volume made by mkfs.fat and filled with
// mtools in a file of its own, then placed as the one partition of a disk image (16 heads,
// 63 sectors per track, from sector 63) on which the engine runs; mtools and fsck.fat look at
// the partition in the image afterwards.  The disk has 255 heads and 63 sectors per track, as
// sfdisk assumes for an image file.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "engine/kvlib2.h"
#include "engine/kvname.h"
#include "tests/engine/fat_images.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/image_cache.h"
#include "tests/support/test_support.h"
#include "tests/support/utf8.h"

namespace fatfixture {

using fatimages::MkfsCase;

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kCylinder = kHeads * kSpt;
constexpr uint32_t kStart = kSpt;   // the partition's first sector

// Volumes whose size ends the partition on a cylinder boundary.
constexpr uint32_t VolumeSectors(uint32_t cylinders) { return cylinders * kCylinder - kStart; }

inline std::string Q(const std::string& s) { return kvtest::Quote(s); }

// Runs a command; fails the test with its output when it does not exit 0.
inline void Sh(const std::string& command) {
  std::string out;
  ASSERT_EQ(kvtest::Run(command + " 2>&1", &out), 0) << command << "\n" << out;
}

// A file of `bytes` bytes of a fixed pseudo-random pattern (so a failure is reproducible).
inline void MakeHostFile(const std::string& path, uint64_t bytes, uint32_t seed) {
  std::vector<uint8_t> data(bytes);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  kvtest::WriteFileBytes(path, data);
}

// The volume in its own file, and the disk it is placed on.
class FatDisk {
 public:
  FatDisk(const kvtest::TempDir& dir, const MkfsCase& c) : case_(c) {
    volume_ = dir / "volume.img";
    image_ = dir / "disk.img";
    fatimages::MakeVolume(volume_, c, "-h " + std::to_string(kStart));
  }
  // mtools on the volume file (before Place) or on the partition of the disk (after).
  std::string Mtools(const std::string& command) const {
    const std::string target =
        placed_ ? image_ + "@@" + std::to_string(uint64_t{kStart} * 512) : volume_;
    return "MTOOLS_SKIP_CHECK=1 " + command + " -i " + Q(target);
  }
  // Puts the volume on the disk: an MBR with one partition, the volume from kStart.
  void Place() {
    kvtest::MakeSparseImage(image_, uint64_t{kStart} + case_.sectors);
    kvtest::Sfdisk(image_, "start=" + std::to_string(kStart) + ", size=" +
                               std::to_string(case_.sectors) + ", type=" + TypeText() + "\n");
    kvtest::CopySectors(volume_, 0, case_.sectors, image_, kStart);
    placed_ = true;
  }
  fatimages::FsckFigures Fsck() const {
    return fatimages::Fsck(image_, uint64_t{kStart} * 512, uint64_t{case_.sectors} * 512);
  }
  // What `mdir -/ -b` lists: "::/DIR/" for directories, "::/DIR/FILE" for files.
  std::set<std::string> Mdir() const {
    std::string out;
    const int status = kvtest::Run(Mtools("mdir") + " -/ -b :: 2>&1", &out);
    std::set<std::string> names;
    // An empty root is "not found" to mdir.
    if (status != 0 && out.find("\"::\" not found") != std::string::npos) return names;
    EXPECT_EQ(status, 0) << out;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(at, end - at);
      if (!line.empty()) names.insert(line);
      at = end + 1;
    }
    return names;
  }
  // The bytes of a file as mtools reads them.
  std::vector<uint8_t> Read(const std::string& path, const kvtest::TempDir& dir) const {
    const std::string out = dir / "mcopy.out";
    std::remove(out.c_str());
    // mtools takes "[" as the start of a wildcard class: "[[]" is the character itself.
    std::string pattern;
    for (char c : path) pattern += c == '[' ? std::string("[[]") : std::string(1, c);
    std::string text;
    EXPECT_EQ(kvtest::Run(Mtools("mcopy") + " -n " + Q("::" + pattern) + " " + Q(out) + " 2>&1",
                          &text),
              0)
        << path << ": " << text;
    return kvtest::ReadFileBytes(out);
  }
  const std::string& image() const { return image_; }
  const std::string& volume() const { return volume_; }
  const MkfsCase& mkfs() const { return case_; }

 private:
  std::string TypeText() const {
    if (case_.fatType == FAT_TYPE_32) return "c";
    if (case_.fatType == FAT_TYPE_12) return "1";
    return case_.sectors < 65536 ? "4" : "6";
  }
  MkfsCase case_;
  std::string volume_;
  std::string image_;
  bool placed_ = false;
};

// The whole tree of the volume copied out by one `mcopy -s` (hidden and system files too) into
// a fresh folder of `dir`, whose path it returns: "::/A/B" is "<folder>/A/B".
inline std::string CopyTree(const FatDisk& disk, const kvtest::TempDir& dir) {
  const std::string tree = dir / "copied by mcopy";
  std::filesystem::remove_all(tree);
  std::filesystem::create_directory(tree);
  std::string text;
  EXPECT_EQ(kvtest::Run(disk.Mtools("mcopy") + " -s -n ::/ " + Q(tree + "/") + " 2>&1", &text), 0)
      << text;
  return tree;
}

// Whether the file "::/..." `name` of a tree that CopyTree made holds `bytes`.
inline bool TreeFileHolds(const std::string& tree, const std::string& name,
                          const std::vector<uint8_t>& bytes) {
  const std::string path = tree + "/" + name.substr(3);
  return std::filesystem::is_regular_file(path) && kvtest::ReadFileBytes(path) == bytes;
}

// Every file's bytes as mtools reads them, by the names of `mdir -/ -b`.
inline std::map<std::string, std::vector<uint8_t>> Contents(const FatDisk& disk,
                                                             const kvtest::TempDir& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  const std::set<std::string> names = disk.Mdir();
  const std::string tree = CopyTree(disk, dir);
  for (const std::string& name : names)
    if (name.back() != '/') out[name] = kvtest::ReadFileBytes(tree + "/" + name.substr(3));
  return out;
}

// The disk image put back to `pristine`, then the first `sectors` sectors of a write log
// replayed onto it: the disk as a power loss at that point leaves it.
inline void ReplayPrefix(const FatDisk& disk, const std::string& pristine,
                         const std::vector<platform::WrittenSector>& log, size_t sectors) {
  EXPECT_TRUE(kvtest::CopySparse(pristine, disk.image())) << pristine;
  std::string error;
  auto backend = platform::OpenImageFile(disk.image(), false, error);
  ASSERT_NE(backend, nullptr) << error;
  ASSERT_TRUE(platform::ReplayWriteLog(log, sectors, *backend, error)) << error;
}

// The write log played onto the disk image a prefix at a time, for checks that leave the
// image as they found it: from the pristine copy, each PlayTo writes only the sectors the last
// one had not (a prefix never goes back).
class PrefixPlayer {
 public:
  PrefixPlayer(const FatDisk& disk, const std::string& pristine,
               const std::vector<platform::WrittenSector>& log)
      : disk_(disk), log_(log) {
    EXPECT_TRUE(kvtest::CopySparse(pristine, disk.image())) << pristine;
  }
  void PlayTo(size_t sectors) {
    ASSERT_GE(sectors, played_) << "a prefix shorter than the last";
    ASSERT_LE(sectors, log_.size());
    std::string error;
    auto backend = platform::OpenImageFile(disk_.image(), false, error);
    ASSERT_NE(backend, nullptr) << error;
    for (; played_ < sectors; ++played_) {
      const platform::WrittenSector& w = log_[played_];
      ASSERT_EQ(w.data.size(), 512u) << "log entry " << played_;
      uint32_t code = 0;
      ASSERT_TRUE(backend->Write(w.lba, 1, w.data.data(), code))
          << "sector " << w.lba << ": error " << code;
    }
  }

 private:
  const FatDisk& disk_;
  const std::vector<platform::WrittenSector>& log_;
  size_t played_ = 0;
};

// fsck.fat -a on the copy of the partition the last Fsck() made, and the repaired copy back
// into the disk image.
inline void RepairWithFsck(const FatDisk& disk) {
  const std::string part = disk.image() + ".part";
  kvtest::Run("fsck.fat -a " + Q(part) + " >/dev/null 2>&1");
  kvtest::CopySectors(part, 0, disk.mkfs().sectors, disk.image(), kStart);
}

// The engine on the disk image, and the FAT volume of its partition, open.
class FatSession {
 public:
  explicit FatSession(const std::string& image) {
    std::string error;
    auto backend = platform::OpenImageFile(image, false, error);
    EXPECT_NE(backend, nullptr) << error;
    engine_ = std::make_unique<kvtest::EngineSession>(kvtest::OneDisk(
        std::make_unique<platform::Disk>(std::move(backend), platform::DiskGeometry{0, kHeads, kSpt})));
    EXPECT_EQ(engine_->startResult(), KV_OK);
    KVDISK* disk = GetDiskByIndex(0);
    for (KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr; p != nullptr; p = p->next)
      if (p->firstSector == kStart && p->fsClass != FS_FREE) record_ = p;
    EXPECT_NE(record_, nullptr);
    if (record_ == nullptr) return;
    volume_ = std::make_unique<FAT_VOLUME>(record_);
    openResult_ = volume_->Open();
  }
  ~FatSession() {
    volume_.reset();   // before the engine frees the record it is attached to
    engine_.reset();
  }
  FAT_VOLUME& volume() { return *volume_; }
  FAT_VARS& vars() { return *volume_->Vars(); }
  KVRET openResult() const { return openResult_; }
  KVPARTITION* record() const { return record_; }

 private:
  std::unique_ptr<kvtest::EngineSession> engine_;
  KVPARTITION* record_ = nullptr;
  std::unique_ptr<FAT_VOLUME> volume_;
  KVRET openResult_ = ERR_FAT_NOT_LOADED;
};

using kvtest::Utf8;

// Our walk in mdir's form, with each file's entry.
struct WalkedEntry {
  std::string path;            // "::/DIR/FILE" (long names, "/"-separated)
  std::string enginePath;      // "\DIR\FILE" in OEM bytes, for OpenFile
  FAT_DIRENTRY entry;
};

class ListingVisitor : public FAT_NAMED_VISITOR {
 public:
  KVRET OnNamedEntry(const FAT_DIR_MARKER&, const std::u16string& directory,
                     const std::u16string& name, FAT_DIRENTRY* entry, bool*) override {
    if (entry->attribute & FAT_ATTR_VOLUME) return KV_OK;
    std::u16string full = directory.empty() ? name : directory + u"\\" + name;
    WalkedEntry w;
    w.entry = *entry;
    std::string path = "::/" + Utf8(full);
    for (char& c : path)
      if (c == '\\') c = '/';
    if (entry->attribute & FAT_ATTR_DIRECTORY) path += "/";
    w.path = path;
    char oem[1024] = {};
    ConvertName(NAME_OEM, oem, NAME_UTF16, full.c_str(), sizeof oem - 1);
    w.enginePath = std::string("\\") + oem;
    entries.push_back(w);
    return KV_OK;
  }
  std::vector<WalkedEntry> entries;
};

}  // namespace fatfixture
