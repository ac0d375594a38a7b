// A machine for the command objects: one disk image of 100 cylinders partitioned by sfdisk
// (the slotList of letter_machine.h), FAT16 volumes made by mkfs.fat and filled by mcopy, Windows
// on a drive no partition has (so every volume locks and Apply runs at once), the disk model
// scanned over it and the main window's selection.  After Apply the outside tools judge:
// the table as `sfdisk -J` reads it, `fsck.fat -n` of a volume, the files and their hashes.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvengine.h"
#include "tests/model/letter_machine.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/restart.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/image_cache.h"
#include "tests/support/script_bridge.h"
#include "tests/support/test_machine.h"
#include "tests/support/test_support.h"
#include "ui/model/cibase.h"
#include "ui/model/vengine.h"

namespace modeltest {

// The bridge of the main window as far as the commands see it: a command handed over is
// executed at once and its error shown (a cancel is not).
class RunningBridge : public kvtest::ScriptBridge {
 public:
  KVRET RunCommand(CIBASE* command) override {
    ScriptBridge::RunCommand(command);
    const KVRET ret = command->Execute();
    if (ret != KV_OK && ret != ERR_CANCELLED) ShowError(ret, CI_ERROR_SEVERITY, 0, 0, 0);
    return ret;
  }
};

class CiMachine {
 public:
  // Volumes with a FAT16 label get `files` random files of a few KiB each; `prepare` may
  // change the image before the model is made.
  explicit CiMachine(const std::vector<Slot>& slotList, int files = 6,
                     const std::function<void(const std::string& image)>& prepare = nullptr)
      : slots_(slotList) {
    platform::Machine& m = machine_.machine();
    m.windowsDir = "W:\\WINDOWS";
    m.systemDir = "W:\\WINDOWS\\SYSTEM";
    std::filesystem::create_directories(machine_.Host("drive_w/WINDOWS/SYSTEM"));
    m.drives.push_back({'W', machine_.Host("drive_w"), platform::DriveType::Fixed});
    machine_.Install();
    // A restart the program asks for is counted instead of ending the test.
    platform::SetProgramEndHook([this](int) { ++restarts_; });
    image_ = dir_ / "disk.img";
    // The same table, volumes and files are made once per build and copied.
    std::string key = "ci_machine 1\n" + SfdiskScript(slotList) + "files=" + std::to_string(files) + "\n";
    for (const Slot& s : slotList) key += std::string(s.fat16Label != nullptr ? s.fat16Label : "-") + "\n";
    kvtest::FromImageCache(key, {{"disk.img", image_}},
                           [&](const std::string& folder) { Make(slotList, files, folder + "/disk.img"); });
    if (prepare) prepare(image_);
    Start();
  }
  ~CiMachine() {
    Stop();
    platform::SetProgramEndHook({});
  }

  static uint32_t StartOf(const Slot& s) { return s.cylinder * kCyl + (s.cylinder == 0 || s.logical ? 63 : 0); }
  static uint32_t SizeOf(const Slot& s) { return (s.cylinder + s.cylinders) * kCyl - StartOf(s); }

  // The model over the image as it is now.
  void Start() {
    platform::DiskDriver::Instance().SetDisks(kvtest::ImageDisks({image_}));
    platform::ResetDriveMap();
    engine_ = std::make_unique<model::VEngine>();
    uint32_t status = 0;
    ASSERT_EQ(engine_->StartEngine(ARGS_SPLIT_REQUESTED, "kvtest", 0, nullptr, &status), KV_OK);
    ASSERT_EQ(engine_->ScanDisks(1), KV_OK);
    selection_.engine = engine_.get();
    selection_.drive = 0;
    selection_.partition = 0;
  }
  void Stop() {
    engine_.reset();
    platform::DiskDriver::Instance().Clear();
    platform::ResetDriveMap();
  }

  model::VEngine& engine() { return *engine_; }
  model::VDrive& drive() { return *engine_->GetDrive(0); }
  CI_SELECTION* selection() { return &selection_; }
  const std::string& image() const { return image_; }
  RunningBridge& bridge() { return bridge_; }
  int restarts() const { return restarts_; }

  // Selects the entry (partition or free space) that begins at `start`; false when none.
  bool Select(uint32_t start) {
    for (size_t i = 0; i < drive().GetPartitionCount(); ++i)
      if (drive().GetPartition(i)->GetStart() == start && drive().GetPartition(i)->GetKind() != model::KIND_EXTENDED) {
        selection_.partition = static_cast<int32_t>(i);
        return true;
      }
    return false;
  }
  model::VPartition* Selected() { return drive().GetPartition(static_cast<size_t>(selection_.partition)); }

  // "start size type[ *]" of every entry of the model's table, extended included.
  std::string ModelTable() {
    std::string out;
    for (size_t i = 0; i < drive().GetPartitionCount(); ++i) {
      const model::VPartition* p = drive().GetPartition(i);
      if (p->IsFree()) continue;
      char line[64];
      snprintf(line, sizeof line, "%u %u %x%s\n", p->GetStart(), p->GetSize(), p->Entry().GetType(),
               p->IsActive() ? " *" : "");
      out += line;
    }
    return out;
  }
  // The same as `sfdisk -J` reads the image, in start order.
  std::string DiskTable() const {
    std::string out;
    kvtest::Run("sfdisk -J " + kvtest::Quote(image_) +
                    " | " + kvtest::Python3() + " -c 'import json,sys\n"
                    "for p in sorted(json.load(sys.stdin)[\"partitiontable\"][\"partitions\"], key=lambda p: p[\"start\"]):\n"
                    "  print(p[\"start\"], p[\"size\"], p[\"type\"] + (\" *\" if p.get(\"bootable\") else \"\"))'",
                &out);
    return out;
  }
  // The output of `fsck.fat -n` on the volume at `start` when it finds something, else "".
  std::string FsckFat(uint32_t start, uint32_t count) const {
    const std::string volume = dir_ / "volume.img";
    kvtest::CopySectors(image_, start, count, volume, 0, true);
    std::string out;
    return kvtest::Run("fsck.fat -n " + kvtest::Quote(volume) + " 2>&1", &out) == 0 ? "" : out;
  }
  // "hash  ./path" of every file of the FAT volume at `start`, sorted.
  std::string Hashes(uint32_t start) const {
    const std::string out = dir_ / "files";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    kvtest::Run(std::string(kMtools) + "mcopy -s -n -i " + Mount(image_, start) + " '::*' " + kvtest::Quote(out) + " 2>/dev/null");
    return kvtest::TreeSha256sums(out, true);
  }
  // A fresh model over the disk as it is now (after Apply).
  void Rescan() {
    Stop();
    Start();
  }

  static constexpr const char* kMtools = "MTOOLS_SKIP_CHECK=1 ";

 private:
  // The image made from nothing: sfdisk's table, mkfs.fat's volumes, mcopy's files.
  void Make(const std::vector<Slot>& slotList, int files, const std::string& image) const {
    kvtest::MakeSparseImage(image, 100 * kCyl);
    kvtest::Sfdisk(image, SfdiskScript(slotList));
    EbrsOneTrackBefore(image);
    for (const Slot& s : slotList) {
      if (s.fat16Label == nullptr) continue;
      const uint32_t start = StartOf(s);
      EXPECT_EQ(kvtest::Run("mkfs.fat -F 16 -i 1234ABCD -n " + std::string(s.fat16Label) + " --offset " +
                            std::to_string(start) + " " + kvtest::Quote(image) + " " +
                            std::to_string(SizeOf(s) / 2) + " >/dev/null 2>&1"), 0);
      const std::string src = dir_ / ("src" + std::to_string(start));
      std::filesystem::create_directories(src + "/SUB");
      for (int i = 0; i < files; ++i)
        EXPECT_TRUE(kvtest::WriteRandomFile(
            src + (i % 2 != 0 ? "/SUB/F" : "/F") + std::to_string(i) + ".BIN", (5 + 7 * i) * 1024));
      EXPECT_EQ(kvtest::Run(std::string(kMtools) + "mcopy -s -i " + Mount(image, start) + " " + kvtest::Quote(src) + "/* ::"),
                0);
    }
  }
  static std::string Mount(const std::string& image, uint32_t start) {
    return kvtest::Quote(image) + "@@" + std::to_string(uint64_t{start} * 512);
  }

  kvtest::DebugCapture quiet_;
  kvtest::TempDir dir_;
  kvtest::TestMachine machine_;
  std::vector<Slot> slots_;
  std::string image_;
  std::unique_ptr<model::VEngine> engine_;
  CI_SELECTION selection_;
  RunningBridge bridge_;
  ScopedUiBridge install_{&bridge_};
  int restarts_ = 0;
};

}  // namespace modeltest
