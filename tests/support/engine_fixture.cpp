/*
 * Sets up what an engine test needs: captured debug output, in-memory disks, a running engine and
 * hand-made partition records. A session hands its disks to the shared disk driver before starting
 * the engine, and on destruction stops the engine before clearing that driver.
 */
#include "tests/support/engine_fixture.h"

#include <cstring>

#include "engine/kvengine.h"
#include "engine/kvmem.h"
#include "platform/debug_output.h"

namespace kvtest {

DebugCapture::DebugCapture() : text_(std::make_shared<std::string>()) {
  // The sink holds its own reference to the string, not to this object, so the text outlives
  // whichever of the two goes first.
  auto text = text_;
  platform::SetDebugOutputSink([text](std::string_view piece) { text->append(piece); });
}

DebugCapture::~DebugCapture() { platform::ResetDebugOutputSink(); }

EngineSession::EngineSession(std::vector<std::unique_ptr<platform::Disk>> disks,
                             const std::string& switches, const std::string& program) {
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  std::string line = program;
  if (!switches.empty()) line += " " + switches;
  uint32_t status = 0;
  start_ = enStartEngine(ARGS_SPLIT_REQUESTED, line.c_str(), 0, nullptr, &status);
  // Set even when the start failed, so enStopEngine still runs; callers check startResult().
  running_ = true;
}

EngineSession::~EngineSession() {
  Stop();
  platform::DiskDriver::Instance().Clear();
}

KVRET EngineSession::Stop() {
  if (!running_) return KV_OK;
  // Cleared first, so the destructor after an explicit Stop() does not stop the engine twice.
  running_ = false;
  return enStopEngine();
}

std::unique_ptr<platform::Disk> MemoryDisk(uint64_t sectors, uint32_t heads,
                                           uint32_t sectorsPerTrack) {
  return std::make_unique<platform::Disk>(platform::MakeMemoryDisk(sectors),
                                          platform::DiskGeometry{0, heads, sectorsPerTrack});
}

std::vector<std::unique_ptr<platform::Disk>> OneDisk(std::unique_ptr<platform::Disk> disk) {
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(std::move(disk));
  return disks;
}

KVPARTITION* AddPartition(KVDISK* disk, uint32_t firstSector, uint32_t sectorCount,
                          uint8_t type, char letter) {
  KVPARTITION* p = nullptr;
  if (kvGetMemory(static_cast<int32_t>(sizeof(KVPARTITION)), &p) != KV_OK) return nullptr;
  std::memset(p, 0, sizeof *p);
  p->disk = disk;
  p->flags = PART_VALID;
  p->firstSector = firstSector;
  p->sectorCount = sectorCount;
  p->type = type;
  p->letter = letter;
  p->tableSector = 0;
  p->entryIndex = 0;
  p->bytesPerSector = 512;
  p->sectorsPerFsSector = 1;
  p->fileCount = 1;
  // Keeps the list ordered by firstSector: adding 2048 to 63, 2048, 4096 puts the new record
  // before the existing 2048.
  KVPARTITION** link = &disk->firstPartition;
  while (*link != nullptr && (*link)->firstSector < firstSector) link = &(*link)->next;
  p->next = *link;
  *link = p;
  return p;
}

}  // namespace kvtest
