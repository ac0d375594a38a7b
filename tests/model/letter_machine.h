// A machine for the drive-letter tests: disks partitioned by sfdisk (255 heads, 63 sectors per
// track, 100 cylinders each), a Windows version, extra drives of the machine, and the disk
// model scanned over them with its batch builder.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvengine.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "support/engine_fixture.h"
#include "support/test_machine.h"
#include "support/test_support.h"
#include "ui/model/vengine.h"

namespace modeltest {

constexpr uint32_t kCyl = 255 * 63;

// One partition-table entry: its first cylinder and size in cylinders (a logical one begins a
// track into its first cylinder, a primary at cylinder 0 one track into the disk).
struct Slot {
  uint32_t cylinder;
  uint32_t cylinders;
  const char* type;   // sfdisk's type: "6", "b", "5", "7", "16" ...
  bool active = false;
  bool logical = false;
  const char* fat16Label = nullptr;   // formatted FAT16 by mkfs.fat with this label
};

inline std::string SfdiskScript(const std::vector<Slot>& slotList) {
  std::string script = "label: dos\n";
  for (const Slot& s : slotList) {
    const uint32_t start = s.cylinder * kCyl + (s.cylinder == 0 || s.logical ? 63 : 0);
    const uint32_t size = (s.cylinder + s.cylinders) * kCyl - start;
    script += "start=" + std::to_string(start) + ", size=" + std::to_string(size) + ", type=" + s.type +
              (s.active ? ", bootable" : "") + "\n";
  }
  return script;
}

// sfdisk puts each extended boot record after the first one sector before its logical
// partition; DOS tools put it one track before, as the engine expects.  Moves them there.
inline void EbrsOneTrackBefore(const std::string& image) {
  std::fstream disk(image, std::ios::in | std::ios::out | std::ios::binary);
  auto read = [&](uint64_t sector) {
    std::vector<uint8_t> b(512);
    disk.seekg(static_cast<std::streamoff>(sector * 512));
    disk.read(reinterpret_cast<char*>(b.data()), 512);
    return b;
  };
  auto write = [&](uint64_t sector, const std::vector<uint8_t>& b) {
    disk.seekp(static_cast<std::streamoff>(sector * 512));
    disk.write(reinterpret_cast<const char*>(b.data()), 512);
  };
  auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
  };
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  constexpr size_t kFirst = 446, kSecond = 462, kStart = 8, kCount = 12;
  const std::vector<uint8_t> mbr = read(0);
  uint32_t extended = 0;
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t type = mbr[kFirst + i * 16 + 4];
    if (type == 0x05 || type == 0x0F) extended = u32(mbr, kFirst + i * 16 + kStart);
  }
  uint64_t at = extended;
  std::vector<uint8_t> ebr = extended != 0 ? read(at) : std::vector<uint8_t>{};
  for (int guard = 0; extended != 0 && guard < 64 && u32(ebr, kSecond + kStart) != 0; ++guard) {
    const uint64_t nextAt = uint64_t{extended} + u32(ebr, kSecond + kStart);
    std::vector<uint8_t> next = read(nextAt);
    const uint64_t logical = nextAt + u32(next, kFirst + kStart);
    const uint64_t moved = logical - 63;
    put32(next, kFirst + kStart, 63);
    put32(ebr, kSecond + kStart, static_cast<uint32_t>(moved - extended));
    const uint64_t cylinder = moved / kCyl;   // the link's start in CHS
    ebr[kSecond + 1] = static_cast<uint8_t>(moved / 63 % 255);
    ebr[kSecond + 2] = static_cast<uint8_t>((moved % 63 + 1) | ((cylinder >> 2) & 0xC0));
    ebr[kSecond + 3] = static_cast<uint8_t>(cylinder & 0xFF);
    put32(ebr, kSecond + kCount, static_cast<uint32_t>(logical + u32(next, kFirst + kCount) - moved));
    write(at, ebr);
    if (moved != nextAt) write(nextAt, std::vector<uint8_t>(512, 0));
    write(moved, next);
    at = moved;
    ebr = next;
  }
}

class LetterMachine {
 public:
  // `early`: the model is made before the disks appear (the drive types it keeps are those
  // of a machine without them).  `damage` may change each image before the engine starts.
  LetterMachine(platform::WindowsVersion windows, const std::vector<std::vector<Slot>>& disks,
                const std::vector<platform::DriveBinding>& drives = {}, bool early = false,
                const std::function<void(size_t disk, const std::string& image)>& damage = {})
      : machine_(windows) {
    // A binding of C: or D: takes the place of the test machine's own.
    auto& bound = machine_.machine().drives;
    for (const platform::DriveBinding& d : drives) {
      auto same = std::find_if(bound.begin(), bound.end(),
                               [&](const platform::DriveBinding& b) { return b.letter == d.letter; });
      if (same != bound.end()) {
        *same = d;
      } else {
        bound.push_back(d);
      }
    }
    machine_.Install();
    platform::ResetDriveMap();
    for (size_t i = 0; i < disks.size(); ++i) {
      images_.push_back(dir_ / ("disk" + std::to_string(i) + ".img"));
      kvtest::MakeSparseImage(images_.back(), 100 * kCyl);
      kvtest::Sfdisk(images_.back(), SfdiskScript(disks[i]));
      EbrsOneTrackBefore(images_.back());
      for (const Slot& s : disks[i]) {
        if (s.fat16Label == nullptr) continue;
        const uint32_t start = s.cylinder * kCyl + (s.cylinder == 0 || s.logical ? 63 : 0);
        const uint32_t size = (s.cylinder + s.cylinders) * kCyl - start;
        EXPECT_EQ(kvtest::Run("mkfs.fat -F 16 -n " + kvtest::Quote(s.fat16Label) + " --offset " +
                              std::to_string(start) + " " + kvtest::Quote(images_.back()) + " " +
                              std::to_string(size / 2) + " >/dev/null 2>&1"), 0);
      }
      if (damage) damage(i, images_.back());
    }
    if (early) engine_ = std::make_unique<model::VEngine>();
    platform::DiskDriver::Instance().SetDisks(kvtest::ImageDisks(images_));
    platform::ResetDriveMap();
    if (!early) engine_ = std::make_unique<model::VEngine>();
    uint32_t status = 0;
    started_ = engine_->StartEngine(ARGS_SPLIT_REQUESTED, "kvtest", 0, nullptr, &status);
  }
  ~LetterMachine() {
    engine_.reset();
    platform::DiskDriver::Instance().Clear();
    platform::ResetDriveMap();
  }

  KVRET started() const { return started_; }
  model::VEngine& engine() { return *engine_; }
  kvtest::TestMachine& machine() { return machine_; }
  // The image files of the disks, in disk order.
  const std::vector<std::string>& images() const { return images_; }

  // The non-free partitions of the model in model order.
  std::vector<model::VPartition*> Partitions() const {
    std::vector<model::VPartition*> out;
    for (model::VPartition* p = engine_->FirstPartition(); p != nullptr; p = engine_->NextPartition(p))
      if (!p->IsFree()) out.push_back(p);
    return out;
  }
  // Their current letters, one character each ("CE*D").
  std::string Letters() const {
    std::string out;
    for (const model::VPartition* p : Partitions()) out += p->GetFileSystem()->GetDriveLetter();
    return out;
  }
  std::string InitialLetters() const {
    std::string out;
    for (const model::VPartition* p : Partitions()) out += p->GetFileSystem()->GetInitialLetter();
    return out;
  }
  // The free space that begins in cylinder `cylinder`.
  model::VPartition* FreeAt(uint32_t cylinder) const {
    for (model::VPartition* p = engine_->FirstPartition(); p != nullptr; p = engine_->NextPartition(p))
      if (p->IsFree() && p->GetStart() / kCyl == cylinder) return p;
    return nullptr;
  }

 private:
  kvtest::TempDir dir_;
  kvtest::TestMachine machine_;
  std::vector<std::string> images_;
  std::unique_ptr<model::VEngine> engine_;
  KVRET started_ = 0;
};

}  // namespace modeltest
