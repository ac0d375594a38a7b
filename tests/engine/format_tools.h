// What the create, format and demo-machine tests share: the engine on one image file, and
// what the outside tools (sfdisk, fsck.fat, blkid, minfo, mdir) say about a partition of it.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/kvlib2.h"
#include "engine/kvos.h"
#include "engine/kvpart.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"

namespace formattools {

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kCylinder = kHeads * kSpt;   // 16065 sectors
constexpr uint32_t kSector = 512;
constexpr const char* kMtools = "MTOOLS_SKIP_CHECK=1 ";

// The engine on one image (255 heads, 63 sectors per track), with the drive map and the
// volume locks taken afresh.  Windows runs from a drive that is no partition of the image, so
// every partition can be locked (C: included).  The write log keeps no sector contents (large
// formats).
class ImageSession {
 public:
  explicit ImageSession(const std::string& image, const std::string& switches = "")
      : savedMachine_(platform::CurrentMachine()) {
    platform::Machine machine = savedMachine_;
    machine.windowsDir = "W:\\WINDOWS";
    machine.systemDir = "W:\\WINDOWS\\SYSTEM";
    platform::SetCurrentMachine(machine);
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
    std::string error;
    auto backend = platform::OpenImageFile(image, false, error);
    EXPECT_NE(backend, nullptr) << error;
    std::vector<std::unique_ptr<platform::Disk>> disks;
    disks.push_back(std::make_unique<platform::Disk>(std::move(backend),
                                                     platform::DiskGeometry{0, kHeads, kSpt}));
    disks.back()->KeepWriteData(false);
    session_ = std::make_unique<kvtest::EngineSession>(std::move(disks), switches);
    EXPECT_EQ(session_->startResult(), KV_OK);
    kvClearRestartNeeded();
  }
  ~ImageSession() {
    session_.reset();
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
    platform::SetCurrentMachine(savedMachine_);
  }
  KVDISK* Disk() { return GetDiskByIndex(0); }
  // What the engine logged since the session started.
  const std::string& Log() const { return log_.text(); }
  platform::Disk& DriverDisk() { return *session_->driverDisk(0); }
  // The record that starts there: a partition (not an EPBR link), or free space.
  KVPARTITION* At(uint32_t start, bool freeSpace = false) {
    for (KVPARTITION* p = Disk()->firstPartition; p != nullptr; p = p->next) {
      if (p->firstSector != start || p->fsClass == FS_EPBR) continue;
      if ((p->fsClass == FS_FREE) == freeSpace) return p;
    }
    return nullptr;
  }
  // The free region that holds the sector.
  KVPARTITION* FreeHolding(uint32_t sector) {
    for (KVPARTITION* p = Disk()->firstPartition; p != nullptr; p = p->next)
      if (p->fsClass == FS_FREE && sector >= p->firstSector &&
          sector - p->firstSector < p->sectorCount)
        return p;
    return nullptr;
  }

 private:
  platform::Machine savedMachine_;
  kvtest::DebugCapture log_;
  std::unique_ptr<kvtest::EngineSession> session_;
};

// A sparse image of whole cylinders, at least `sectors` long, with an empty table.
inline void MakeDisk(const std::string& path, uint64_t sectors) {
  const uint64_t cylinders = (sectors + kCylinder - 1) / kCylinder;
  kvtest::MakeSparseImage(path, cylinders * kCylinder);
  kvtest::Sfdisk(path, "");
}

// sfdisk -d: the type byte of every entry by its start, and the whole dump.
struct SfdiskEntry {
  uint32_t size;
  unsigned type;
  bool operator==(const SfdiskEntry& o) const { return size == o.size && type == o.type; }
};
inline std::map<uint32_t, SfdiskEntry> SfdiskEntries(const std::string& image,
                                                     std::string* dump = nullptr) {
  std::string out;
  EXPECT_EQ(kvtest::Run("sfdisk -d " + kvtest::Quote(image) + " 2>&1", &out), 0) << out;
  if (dump != nullptr) *dump = out;
  std::map<uint32_t, SfdiskEntry> entries;
  static const std::regex line(R"re(start=\s*(\d+),\s*size=\s*(\d+),\s*type=([0-9a-fA-F]+))re");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    entries[static_cast<uint32_t>(std::stoul((*it)[1]))] = {
        static_cast<uint32_t>(std::stoul((*it)[2])),
        static_cast<unsigned>(std::stoul((*it)[3], nullptr, 16))};
  return entries;
}

// Copies sectors [first, first + count) of an image into a file of their own, carrying only
// the parts that hold data (a 64 GiB partition copies in a moment).
inline void ExtractPartition(const std::string& image, uint64_t first, uint64_t count,
                             const std::string& out) {
  kvtest::CopySectors(image, first, count, out, 0, true);
  std::filesystem::resize_file(out, count * kSector);
}

// blkid's low-level probe of the partition at `first`: TYPE, LABEL, UUID, VERSION, ...
inline std::map<std::string, std::string> Blkid(const std::string& image, uint64_t first) {
  std::string out;
  EXPECT_EQ(kvtest::Run("blkid -p -o export -O " + std::to_string(first * kSector) + " " +
                            kvtest::Quote(image) + " 2>&1",
                        &out),
            0)
      << out;
  std::map<std::string, std::string> values;
  static const std::regex line(R"(([A-Z_]+)=(.*))");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    // The export form escapes blanks and the like with a backslash.
    std::string value;
    const std::string raw = (*it)[2];
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    values[(*it)[1]] = value;
  }
  return values;
}

// A mtools command on the partition at `first`.
inline std::string Mtools(const std::string& command, const std::string& image, uint64_t first) {
  return std::string(kMtools) + command + " -i " + kvtest::Quote(image) + "@@" +
         std::to_string(first * kSector);
}

// The serial as blkid shows it: "ABCD-1234".
inline std::string SerialText(uint32_t serial) {
  char text[10];
  std::snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
  return text;
}

}  // namespace formattools
