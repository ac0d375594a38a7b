// Test fixtures for the ext2 engine: volumes made by mke2fs from a directory tree and placed
// as the one Linux partition of a disk image, the outside tools that look at the partition
// afterwards, and the engine session on the image.
#pragma once
#include <ext2fs/ext2fs.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/ext2/ext2io.h"
#include "engine/ext2/ext2vol.h"
#include "engine/ext2/ext2_services.h"
#include "engine/kverror.h"
#include "engine/kvlib2.h"
#include "engine/uibridge.h"
#include "platform/disk_driver.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/script_bridge.h"
#include "tests/support/test_support.h"

namespace ext2test {

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kStart = kSpt;          // the partition's first sector
constexpr uint32_t kVolumeSectors = 16384; // 8 MiB

inline std::string Q(const std::string& s) { return kvtest::Quote(s); }

inline void Sh(const std::string& command) {
  std::string out;
  ASSERT_EQ(kvtest::Run(command + " 2>&1", &out), 0) << command << "\n" << out;
}

inline std::string Text(size_t bytes, uint32_t seed) {
  std::string text;
  uint32_t x = seed * 2654435761u + 1;
  while (text.size() < bytes) {
    x = x * 1103515245u + 12345u;
    text += static_cast<char>('a' + (x >> 16) % 26);
    if (text.size() % 61 == 0) text.back() = '\n';
  }
  return text;
}

// The tree the volumes are made from: a multi-block file (past the direct blocks of a 1 KiB
// volume), a file in a subdirectory, /etc/fstab as a symbolic link, a link to a directory and
// an empty file.
inline void MakeTree(const std::string& root) {
  Sh("mkdir -p " + Q(root + "/etc") + " " + Q(root + "/sub"));
  kvtest::WriteFileText(root + "/etc/fstab.real", "/dev/hda2 / ext2 defaults 1 1\n");
  kvtest::WriteFileText(root + "/etc/lilo.conf", Text(3000, 7));
  kvtest::WriteFileText(root + "/big.bin", Text(70000, 3));
  kvtest::WriteFileText(root + "/sub/a.txt", "a file in a subdirectory\n");
  kvtest::WriteFileText(root + "/empty", "");
  Sh("ln -s fstab.real " + Q(root + "/etc/fstab"));
  Sh("ln -s sub " + Q(root + "/lnk"));
}

// A volume made by `mke2fs <options> -d tree`, placed from kStart on a disk image as a
// partition of type 83 that may reach `extraSectors` past the volume.
class Ext2Disk {
 public:
  Ext2Disk(const kvtest::TempDir& dir, const std::string& options,
           uint32_t volumeSectors = kVolumeSectors, uint32_t extraSectors = 0,
           const std::string& badBlocksFile = "",
           const std::function<void(const std::string&)>& makeTree = MakeTree)
      : dir_(dir), volumeSectors_(volumeSectors), partitionSectors_(volumeSectors + extraSectors) {
    const std::string root = dir / "tree";
    makeTree(root);
    const std::string volume = dir / "volume.img";
    kvtest::MakeSparseImage(volume, volumeSectors);
    Sh("mke2fs -q -F " + options + (badBlocksFile.empty() ? "" : " -l " + Q(badBlocksFile)) +
       " -d " + Q(root) + " " + Q(volume));
    image_ = dir / "disk.img";
    kvtest::MakeSparseImage(image_, uint64_t{kStart} + partitionSectors_);
    kvtest::Sfdisk(image_, "start=" + std::to_string(kStart) + ", size=" +
                               std::to_string(partitionSectors_) + ", type=83\n");
    kvtest::CopySectors(volume, 0, volumeSectors, image_, kStart);
  }
  // The partition as it is in the image now, in a file of its own for the outside tools.
  std::string Part() const {
    const std::string part = dir_ / "part.img";
    std::remove(part.c_str());
    kvtest::CopySectors(image_, kStart, volumeSectors_, part, 0, true);
    return part;
  }
  std::string Debugfs(const std::string& request) const {
    std::string out;
    EXPECT_EQ(kvtest::Run("debugfs -R " + Q(request) + " " + Q(Part()) + " 2>/dev/null", &out), 0)
        << request;
    return out;
  }
  // e2fsck -fn's exit status and report.
  int Fsck(std::string* out) const {
    return kvtest::Run("e2fsck -fn " + Q(Part()) + " 2>&1", out);
  }
  std::string Dumpe2fs(const std::string& options) const {
    std::string out;
    EXPECT_EQ(kvtest::Run("dumpe2fs " + options + " " + Q(Part()) + " 2>/dev/null", &out), 0);
    return out;
  }
  std::string Hash() const { return kvtest::Sha256(image_); }
  const std::string& image() const { return image_; }

 private:
  const kvtest::TempDir& dir_;
  uint32_t volumeSectors_;
  uint32_t partitionSectors_;
  std::string image_;
};

// The engine on the disk image and an ext2 volume of its Linux partition (not opened yet).
class Ext2Session {
 public:
  explicit Ext2Session(const std::string& image)
      : engine_(kvtest::ImageEngineSession(image, kHeads, kSpt)),
        record_(kvtest::PartitionRecordAt(0, kStart)) {
    EXPECT_NE(record_, nullptr);
    if (record_ == nullptr) return;
    EXPECT_EQ(record_->fsClass, FS_EXT2);
    volume_ = std::make_unique<EXT2_VOLUME>(record_);
  }
  ~Ext2Session() {
    volume_.reset();   // before the engine frees the record it is attached to
    engine_.reset();
  }
  EXT2_VOLUME& volume() { return *volume_; }
  KVPARTITION* record() const { return record_; }
  platform::Disk& disk() { return *engine_->driverDisk(0); }

 private:
  std::unique_ptr<kvtest::EngineSession> engine_;
  KVPARTITION* record_ = nullptr;
  std::unique_ptr<EXT2_VOLUME> volume_;
};

// The understood volume: revision 1 with only the features the engine knows.
inline const std::string kUnderstood = "-t ext2 -O ^resize_inode,^dir_index,^ext_attr";

// A channel of the engine's I/O manager open on an 8 MiB volume of 1 KiB blocks, with its reads
// and writes by block, the disk's request count and what the image holds.
class Ext2ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<Ext2Disk>(dir_, kUnderstood + " -b 1024");
    session_ = std::make_unique<Ext2Session>(disk_->image());
    Ext2IoAttachVolume(&session_->volume());
    Ext2IoDeviceName(&session_->volume(), name_, sizeof name_);
    ASSERT_EQ(Ext2IoManager()->open(name_, IO_FLAG_RW, &channel_), 0);
    ASSERT_NE(channel_, nullptr);
    ASSERT_EQ(channel_->manager->set_blksize(channel_, 1024), 0);
  }
  void TearDown() override {
    if (channel_ != nullptr) {
      EXPECT_EQ(channel_->manager->close(channel_), 0);
    }
    Ext2IoForgetVolume(&session_->volume());
    session_.reset();
  }
  errcode_t Read(unsigned long long block, int count, void* data) {
    return channel_->manager->read_blk64(channel_, block, count, data);
  }
  errcode_t Write(unsigned long long block, int count, const void* data) {
    return channel_->manager->write_blk64(channel_, block, count, data);
  }
  errcode_t Write(unsigned long long block, int count, const std::vector<uint8_t>& data) {
    return Write(block, count, data.data());
  }
  size_t Requests() { return session_->disk().RequestLog().size(); }
  std::vector<uint8_t> OnDisk(uint64_t block, size_t bytes) {
    return kvtest::ReadFileRange(disk_->image(), (kStart + block * 2) * 512, bytes);
  }

  kvtest::TempDir dir_;
  std::unique_ptr<Ext2Disk> disk_;
  std::unique_ptr<Ext2Session> session_;
  char name_[EXT2_IO_NAME_SIZE] = {};
  io_channel channel_ = nullptr;
};

}  // namespace ext2test

namespace ext2test {

// The tree of the checker's and resizer's volumes: folders eight deep, 300 small files, a
// 300 KB file with a symbolic and a hard link to it.
inline void MakeWideTree(const std::string& root) {
  Sh("mkdir -p " + Q(root + "/d1/d2/d3/d4/d5/d6/d7/d8") + " " + Q(root + "/many"));
  kvtest::WriteFileText(root + "/d1/d2/d3/d4/d5/d6/d7/d8/deep.txt", "deep down\n");
  for (int i = 0; i < 300; ++i)
    kvtest::WriteFileText(root + "/many/f" + std::to_string(i), Text(100 + i * 7, i));
  kvtest::WriteFileText(root + "/big300k", Text(300 * 1024, 99));
  Sh("ln -s big300k " + Q(root + "/link"));
  Sh("ln " + Q(root + "/big300k") + " " + Q(root + "/hard"));
}

// The engine on an image, with the record of its Linux partition and no volume attached.
class EngineOnImage {
 public:
  explicit EngineOnImage(const std::string& image, uint32_t start = kStart)
      : engine_(kvtest::ImageEngineSession(image, kHeads, kSpt)),
        record_(kvtest::PartitionRecordAt(0, start)) {
    EXPECT_NE(record_, nullptr);
  }
  KVPARTITION* record() const { return record_; }
  platform::Disk& disk() { return *engine_->driverDisk(0); }

 private:
  std::unique_ptr<kvtest::EngineSession> engine_;
  KVPARTITION* record_ = nullptr;
};

// What ext2CheckFs said of an image's Linux partition.
struct CheckRun {
  KVRET result = 0;
  std::vector<std::string> errors;   // the findings shown or offered for a fix
  std::vector<std::string> fixes;    // the bridge's fix results
};

// ext2CheckFs with a scripted bridge; every fix it offers is applied, or declined with
// `declineFixes`; `cancelAt` cancels at that cancellable progress call (0: never).
inline CheckRun RunCheck(const std::string& image, uint32_t cancelAt = 0,
                         bool declineFixes = false) {
  CheckRun run;
  EngineOnImage engine(image);
  kvtest::ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  if (declineFixes) bridge.SetDefaultAnswer(KVFIX_NONE);
  if (cancelAt != 0) bridge.CancelAtCancellableCall(cancelAt);
  run.result = ext2CheckFs(engine.record(), nullptr);
  for (const std::string& line : bridge.ErrorLines())
    (line.rfind("fixresult", 0) == 0 ? run.fixes : run.errors).push_back(line);
  return run;
}

// Lines as one text, for failure messages.
inline std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// A disk image with one blank partition of `sectors` from kStart, of the given type.
inline std::string BlankPartitionImage(const kvtest::TempDir& dir, uint32_t sectors,
                                       const std::string& type, uint32_t extra = 0) {
  const std::string image = dir / "disk.img";
  kvtest::MakeSparseImage(image, uint64_t{kStart} + sectors + extra);
  kvtest::Sfdisk(image, "start=" + std::to_string(kStart) + ", size=" + std::to_string(sectors) +
                            ", type=" + type + "\n");
  return image;
}

// The partition's sectors of the image in a file of their own.
inline std::string ExtractPart(const kvtest::TempDir& dir, const std::string& image,
                               uint32_t sectors) {
  const std::string part = dir / "part.img";
  std::remove(part.c_str());
  kvtest::CopySectors(image, kStart, sectors, part, 0, true);
  return part;
}

// The Linux partition of an image as the e2fsprogs tools open it where it lies (their I/O
// layer's offset option): no copy of a large partition is made.
inline std::string InPlace(const std::string& image) {
  return image + "?offset=" + std::to_string(uint64_t{kStart} * 512);
}

// An outside tool's output (and its status in `*status` when given).
inline std::string Tool(const std::string& command, int* status = nullptr) {
  std::string out;
  const int s = kvtest::Run(command + " 2>/dev/null", &out);
  if (status != nullptr) *status = s;
  return out;
}

// Writes a partition file made by Ext2Disk::Part (and changed) back into the image.
inline void PutPart(const std::string& image, const std::string& part) {
  kvtest::CopySectors(part, 0, std::filesystem::file_size(part) / 512, image, kStart);
}

}  // namespace ext2test
