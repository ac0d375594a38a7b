// A machine for the command objects: one disk image partitioned by sfdisk, FAT16 volumes made
// by mkfs.fat and filled by mcopy, the disk model scanned over it, the main window's
// selection, and a bridge that runs the commands handed to it (as the main window's does) and
// answers questions from a script.  After Apply the image is read by outside tools: the table
// by `sfdisk -J`, each FAT volume by `fsck.fat -n`, its files' hashes and label by mtools.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/kvengine.h"
#include "platform/disk_driver.h"
#include "platform/machine.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/script_bridge.h"
#include "tests/support/test_machine.h"
#include "tests/support/test_support.h"
#include "ui/model/cibase.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"

namespace modeltest {

// Runs every command it is handed and records the call.
class CommandBridge : public kvtest::ScriptBridge {
 public:
  KVRET RunCommand(CIBASE* command) override {
    ScriptBridge::RunCommand(command);
    return command->Execute();
  }
};

// One partition of the image; with a label a FAT16 volume holding `fileKiB` of random files
// and `smallFiles` random files of `smallFileBytes` each, in folders ("" formats without a
// label).
struct CmdVolume {
  uint32_t start, size;
  const char* label = nullptr;
  uint32_t fileKiB = 0;
  const char* type = "6";
  const char* mkfsOptions = "";
  uint32_t smallFiles = 0;
  uint32_t smallFileBytes = 700;
};

class CommandMachine {
 public:
  CommandMachine(uint32_t cylinders, const std::vector<CmdVolume>& volumes, uint32_t heads = 255,
                 uint32_t sectorsPerTrack = 63)
      : heads_(heads), spt_(sectorsPerTrack), volumes_(volumes) {
    // Windows runs from a drive no partition has, so that every volume locks and Apply runs
    // at once.
    platform::Machine& m = machine_.machine();
    m.windowsDir = "W:\\WINDOWS";
    m.systemDir = "W:\\WINDOWS\\SYSTEM";
    std::filesystem::create_directories(machine_.Host("drive_w/WINDOWS/SYSTEM"));
    m.drives.push_back({'W', machine_.Host("drive_w"), platform::DriveType::Fixed});
    machine_.Install();
    image_ = dir_ / "disk.img";
    kvtest::MakeSparseImage(image_, uint64_t{cylinders} * heads * sectorsPerTrack);
    std::string table = "label: dos\n";
    for (const CmdVolume& v : volumes)
      table += "start=" + std::to_string(v.start) + ", size=" + std::to_string(v.size) + ", type=" + v.type + "\n";
    kvtest::Sfdisk(image_, table);
    if (heads != 255 || sectorsPerTrack != 63) PlaceholderChs();
    for (const CmdVolume& v : volumes) {
      if (v.label != nullptr) Format(v);
      hashes_.push_back(Files(v.start));
    }
    Start();
  }
  ~CommandMachine() { Stop(); }

  // `readOnly`: the partitioned disk refuses writes, as a machine's read_only disk does.
  void Start(bool readOnly = false) {
    std::vector<std::string> images{image_};
    images.insert(images.end(), more_.begin(), more_.end());
    platform::DiskDriver::Instance().SetDisks(kvtest::ImageDisks(images, heads_, spt_));
    platform::DiskDriver::Instance().Unit(0)->Faults().readOnly = readOnly;
    engine_ = std::make_unique<model::VEngine>();
    uint32_t status = 0;
    ASSERT_EQ(engine_->StartEngine(ARGS_SPLIT_REQUESTED, "kvtest", 0, nullptr, &status), KV_OK);
    ASSERT_EQ(engine_->ScanDisks(1), KV_OK);
    ASSERT_EQ(engine_->GetDriveCount(), images.size());
    selection_ = {engine_.get(), 0, 0};
  }
  void Stop() {
    if (engine_ == nullptr) return;
    engine_.reset();
    platform::DiskDriver::Instance().Clear();
  }

  // Adds a disk of `cylinders` with an empty DOS table behind the others and scans again.
  void AddBlankDisk(uint32_t cylinders) {
    Stop();
    more_.push_back(dir_ / ("disk" + std::to_string(more_.size() + 1) + ".img"));
    kvtest::MakeSparseImage(more_.back(), uint64_t{cylinders} * heads_ * spt_);
    kvtest::Sfdisk(more_.back(), "label: dos\n");
    Start();
  }

  model::VEngine& engine() { return *engine_; }
  model::VDrive& drive() { return *engine_->GetDrive(0); }
  CommandBridge& bridge() { return bridge_; }
  // The image of disk `disk` (0: the partitioned one).
  const std::string& image(size_t disk = 0) const { return disk == 0 ? image_ : more_[disk - 1]; }
  // The selection on the entry of the model's list that begins at `start`.
  CI_SELECTION* Select(uint32_t start) {
    selection_.partition = static_cast<int32_t>(IndexOf(start));
    return &selection_;
  }
  CI_SELECTION* selection() { return &selection_; }
  // The list index of the entry (partition or free space) beginning at `start`; -1 for none.
  int IndexOf(uint32_t start) {
    for (size_t i = 0; i < drive().GetPartitionCount(); ++i)
      if (drive().GetPartition(i)->GetStart() == start) return static_cast<int>(i);
    return -1;
  }
  model::VPartition* At(uint32_t start) {
    const int i = IndexOf(start);
    return i < 0 ? nullptr : drive().GetPartition(static_cast<size_t>(i));
  }
  // "start size type" of every partition of the model, as `sfdisk -J` will list them.
  std::string ModelTable() {
    std::ostringstream out;
    for (size_t i = 0; i < drive().GetPartitionCount(); ++i) {
      const model::VPartition* p = drive().GetPartition(i);
      if (!p->IsFree())
        out << p->GetStart() << " " << p->GetSize() << " " << std::hex << int{p->Entry().GetType()} << std::dec << "\n";
    }
    return out.str();
  }

  // Writes the pending operations to the image and stops the engine.
  void Apply() {
    ASSERT_EQ(engine_->CanCommitLive(), 1);
    ASSERT_EQ(engine_->ApplyChanges(), KV_OK);
    EXPECT_EQ(engine_->GetPendingCount(), 0);
    Stop();
  }

  // The image's table read by `sfdisk -J`, in the form of ModelTable.
  std::string Table() {
    std::string json;
    EXPECT_EQ(kvtest::Run("sfdisk -J " + kvtest::Quote(image_), &json), 0);
    std::ostringstream out;
    const auto field = [&](size_t from, const std::string& key) {
      size_t at = json.find("\"" + key + "\"", from) + key.size() + 2;
      at = json.find_first_not_of(": \"", at);
      return json.substr(at, json.find_first_of(",\"}", at) - at);
    };
    for (size_t at = json.find("\"node\""); at != std::string::npos; at = json.find("\"node\"", at + 1))
      out << field(at, "start") << " " << field(at, "size") << " " << field(at, "type") << "\n";
    return out.str();
  }
  // What `fsck.fat -n` says of the volume at `start` of `size` sectors; empty when clean.
  std::string Fsck(uint32_t start, uint32_t size, size_t disk = 0) {
    const std::string part = dir_ / "check.img";
    kvtest::CopySectors(image(disk), start, size, part, 0, true);
    std::string out;
    return kvtest::Run("fsck.fat -n " + kvtest::Quote(part) + " 2>&1", &out) == 0 ? "" : out;
  }
  // What fsck.fat -v -n counts in use in the volume at `start` of `size` sectors.
  kvtest::FatUse Use(uint32_t start, uint32_t size) {
    const std::string part = dir_ / "use.img";
    kvtest::CopySectors(image_, start, size, part, 0, true);
    return kvtest::FatUseOf(part);
  }
  // The SHA-256 of `count` sectors from `start`: a partition's bytes, to show they were left.
  std::string Hash(uint32_t start, uint32_t count, size_t disk = 0) {
    return kvtest::SectorsSha256(image(disk), start, count);
  }
  // Every file of the FAT volume at `start` with its hash, one line each.
  std::string Files(uint32_t start, size_t disk = 0) {
    const std::string out = dir_ / "files";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    kvtest::Run(Mtools("mcopy -s -n", start, disk) + " '::*' " + kvtest::Quote(out) + " 2>/dev/null");
    return kvtest::TreeSha256sums(out);
  }
  // The volume label mtools reads from the boot sector of the volume at `start`.
  std::string Label(uint32_t start) {
    std::string out;
    kvtest::Run(Mtools("mlabel -s", start) + " ::", &out);
    const size_t is = out.find(" is ");
    return is == std::string::npos ? "" : out.substr(is + 4, out.find_last_not_of("\n ") - is - 3);
  }
  // The files of volume `i` as they were made.
  const std::string& MadeFiles(size_t i) const { return hashes_[i]; }
  const CmdVolume& Made(size_t i) const { return volumes_[i]; }

  // Volume `i` now at `start` with `size` sectors: sound, and holding the files it was made
  // with.
  void ExpectKept(size_t i, uint32_t start, uint32_t size) {
    SCOPED_TRACE(volumes_[i].label);
    EXPECT_EQ(Fsck(start, size), "");
    EXPECT_EQ(Files(start), hashes_[i]);
    EXPECT_NE(hashes_[i], "") << "the volume was made with files";
  }

 private:
  std::string Mtools(const std::string& tool, uint32_t start, size_t disk = 0) const {
    return "MTOOLS_SKIP_CHECK=1 " + tool + " -i " + kvtest::Quote(image(disk)) + "@@" +
           std::to_string(uint64_t{start} * 512);
  }
  // sfdisk writes the CHS values of its own geometry; large-drive placeholders let the
  // engine take the true ones of the geometry it was given.
  void PlaceholderChs() {
    constexpr size_t kFirstEntry = 446, kEntrySize = 16, kBegin = 1, kType = 4, kEnd = 5;
    constexpr uint8_t kPlaceholder[3] = {0xFE, 0xFF, 0xFF};
    std::vector<uint8_t> mbr = kvtest::ReadFileRange(image_, 0, 512);
    for (size_t i = 0; i < 4; ++i) {
      uint8_t* entry = mbr.data() + kFirstEntry + i * kEntrySize;
      if (entry[kType] == 0) continue;
      std::copy(kPlaceholder, kPlaceholder + 3, entry + kBegin);
      std::copy(kPlaceholder, kPlaceholder + 3, entry + kEnd);
    }
    const std::string sector = dir_ / "mbr.bin";
    kvtest::WriteFileBytes(sector, mbr);
    kvtest::Run("dd if=" + kvtest::Quote(sector) + " of=" + kvtest::Quote(image_) + " conv=notrunc status=none");
  }
  void Format(const CmdVolume& v) {
    std::mt19937_64 random{std::random_device{}()};
    const std::string label = *v.label != '\0' ? "-n " + kvtest::Quote(v.label) : "";
    ASSERT_EQ(kvtest::Run("mkfs.fat -F 16 -i 1234ABCD " + label + " " + v.mkfsOptions + " -h " +
                          std::to_string(v.start) + " --offset " + std::to_string(v.start) + " " +
                          kvtest::Quote(image_) + " " + std::to_string(v.size / 2) + " >/dev/null 2>&1"),
              0);
    if (v.fileKiB == 0 && v.smallFiles == 0) return;
    const std::string src = dir_ / ("src" + std::to_string(v.start));
    std::filesystem::create_directories(src + "/SUB");
    // Random bytes written here: a process per file makes large volumes slow to fill.
    const auto randomFile = [&](const std::string& path, size_t size) {
      std::vector<uint8_t> bytes(size);
      for (size_t at = 0; at < bytes.size(); at += 8) {
        const uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, std::min<size_t>(8, bytes.size() - at));
      }
      kvtest::WriteFileBytes(path, bytes);
    };
    for (uint32_t i = 0, written = 0; written < v.fileKiB; ++i) {
      const uint32_t kib = std::min(v.fileKiB - written, 13 + (i * 97) % 300);
      randomFile(src + (i % 2 == 0 ? "/SUB/F" : "/F") + std::to_string(i) + ".BIN",
                 size_t{kib} * 1024 + i);
      written += kib;
    }
    // Sixteen folders share the small files, so that no folder grows beyond a few clusters.
    for (uint32_t i = 0; i < v.smallFiles; ++i) {
      const std::string folder = src + "/D" + std::to_string(i % 16);
      std::filesystem::create_directories(folder);
      randomFile(folder + "/S" + std::to_string(i) + ".TXT", v.smallFileBytes);
    }
    ASSERT_EQ(kvtest::Run(Mtools("mcopy -s", v.start) + " " + kvtest::Quote(src) + "/* ::"), 0);
    ASSERT_EQ(Fsck(v.start, v.size), "");
  }

  kvtest::DebugCapture quiet_;
  kvtest::TestMachine machine_;
  kvtest::TempDir dir_;
  CommandBridge bridge_;
  ScopedUiBridge install_{&bridge_};
  uint32_t heads_, spt_;
  std::vector<CmdVolume> volumes_;
  std::vector<std::string> hashes_;
  std::string image_;
  std::vector<std::string> more_;
  std::unique_ptr<model::VEngine> engine_;
  CI_SELECTION selection_;
};

}  // namespace modeltest
