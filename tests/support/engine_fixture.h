// Starting the engine in a test: on in-memory disks or images, with captured debug output.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvcodes.h"
#include "engine/kvpart.h"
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

}  // namespace kvtest
