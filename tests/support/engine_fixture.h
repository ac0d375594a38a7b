// Starting the engine in a test: on in-memory disks or images, with captured debug output.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"
#include "engine/kvpart.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"

namespace kvtest {

// Captures everything the engine prints to the debugger output while it lives.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  const std::string& text() const { return *text_; }
  void clear() { text_->clear(); }

 private:
  std::shared_ptr<std::string> text_;
};

// Installs the disks as the machine's BIOS disks and starts the engine with the given
// switches ("/IEB /DBG"); stops it when the object goes.
class EngineSession {
 public:
  explicit EngineSession(std::vector<std::unique_ptr<platform::Disk>> disks,
                         const std::string& switches = "",
                         const std::string& program = "kvtest");
  ~EngineSession();
  KVRET startResult() const { return start_; }
  KVRET Stop();
  platform::Disk* driverDisk(uint32_t index) { return platform::DiskDriver::Instance().Unit(index); }

 private:
  KVRET start_ = 0;
  bool running_ = false;
};

// A memory disk of `sectors` sectors with the given apparent geometry.
std::unique_ptr<platform::Disk> MemoryDisk(uint64_t sectors, uint32_t heads = 255,
                                           uint32_t sectorsPerTrack = 63);
std::vector<std::unique_ptr<platform::Disk>> OneDisk(std::unique_ptr<platform::Disk> disk);

// Adds a hand-made partition record to a disk's list (released by the library's close).
KVPARTITION* AddPartition(KVDISK* disk, uint32_t firstSector, uint32_t sectorCount,
                          uint8_t type = 0x06, char letter = NO_LETTER);

// Disk images, writable, as disks of the given apparent geometry that keep no copy of the
// sectors written to them; an image that does not open fails the test.
inline std::vector<std::unique_ptr<platform::Disk>> ImageDisks(const std::vector<std::string>& images,
                                                               uint32_t heads = 255,
                                                               uint32_t sectorsPerTrack = 63) {
  std::vector<std::unique_ptr<platform::Disk>> disks;
  for (const std::string& image : images) {
    std::string error;
    auto backend = platform::OpenImageFile(image, false, error);
    EXPECT_NE(backend, nullptr) << error;
    disks.push_back(std::make_unique<platform::Disk>(std::move(backend),
                                                     platform::DiskGeometry{0, heads, sectorsPerTrack}));
    disks.back()->KeepWriteData(false);
  }
  return disks;
}

// The engine on one writable disk image of the given apparent geometry; an image that does
// not open or an engine that does not start fails the test.
inline std::unique_ptr<EngineSession> ImageEngineSession(const std::string& image, uint32_t heads = 255,
                                                         uint32_t sectorsPerTrack = 63) {
  std::string error;
  auto backend = platform::OpenImageFile(image, false, error);
  EXPECT_NE(backend, nullptr) << error;
  auto session = std::make_unique<EngineSession>(OneDisk(std::make_unique<platform::Disk>(
      std::move(backend), platform::DiskGeometry{0, heads, sectorsPerTrack})));
  EXPECT_EQ(session->startResult(), KV_OK);
  return session;
}

// The record of the partition (not free space) that begins at `firstSector` on the engine's
// disk `index`, the last one there in the disk's list; nullptr when there is none.
inline KVPARTITION* PartitionRecordAt(int index, uint32_t firstSector) {
  KVDISK* disk = GetDiskByIndex(index);
  KVPARTITION* record = nullptr;
  for (KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr; p != nullptr; p = p->next)
    if (p->firstSector == firstSector && p->fsClass != FS_FREE) record = p;
  return record;
}

}  // namespace kvtest
