// Memory disks for the move and copy tests: small hand-made tables whose partitions hold a
// pattern that names the sector it was written to, and the engine started on them.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/kvlib2.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "tests/support/engine_fixture.h"
#include "table_image.h"

namespace movedisk {

// A small geometry, so that cylinders are quick to carry: 16 heads of 63 sectors.
constexpr uint32_t kHeads = 16;
constexpr uint32_t kSpt = 63;
constexpr uint32_t C = kHeads * kSpt;   // 1008 sectors
// A type the engine has no file system for (non-file-system data).
constexpr uint8_t kUnknownType = 0xDA;
constexpr uint8_t kMarkerType = 0x3C;

using Sector = std::array<uint8_t, 512>;

// The pattern written at `sector`: every 8 bytes hold the sector number and their own offset,
// mixed, so that a sector carried to a wrong place or a wrong offset is told apart.
inline Sector PatternSector(uint64_t sector) {
  Sector s;
  for (uint32_t i = 0; i < 512 / 8; ++i) {
    uint64_t v = (sector << 8 | i) * 0x9E3779B97F4A7C15ull;
    v ^= v >> 29;
    std::memcpy(s.data() + 8 * i, &v, 8);
  }
  return s;
}

// A region of the disk filled with the pattern.
struct Region {
  uint32_t start;
  uint32_t count;
};

inline std::unique_ptr<platform::Disk> PatternDisk(const tableimage::TableImage& table,
                                                   const std::vector<Region>& filled) {
  std::unique_ptr<platform::Disk> disk = table.MemoryDisk();
  std::vector<uint8_t> chunk;
  for (const Region& r : filled) {
    for (uint32_t done = 0; done < r.count;) {
      const uint32_t n = std::min<uint32_t>(r.count - done, 2048);
      chunk.resize(size_t{n} * 512);
      for (uint32_t i = 0; i < n; ++i) {
        Sector s = PatternSector(r.start + done + i);
        std::memcpy(chunk.data() + size_t{i} * 512, s.data(), 512);
      }
      uint32_t error = 0;
      EXPECT_TRUE(disk->Write(r.start + done, n, chunk.data(), error));
      done += n;
    }
  }
  disk->ClearLogs();
  return disk;
}

// The engine on memory disks, with the drive map and the volume locks taken afresh.
class Session {
 public:
  explicit Session(std::vector<std::unique_ptr<platform::Disk>> disks,
                   const std::string& switches = "/MUP") {
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
    session_ = std::make_unique<kvtest::EngineSession>(std::move(disks), switches);
    EXPECT_EQ(session_->startResult(), KV_OK);
    kvClearRestartNeeded();
  }
  explicit Session(std::unique_ptr<platform::Disk> disk, const std::string& switches = "/MUP")
      : Session(kvtest::OneDisk(std::move(disk)), switches) {}
  ~Session() {
    session_.reset();
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
  }

  platform::Disk& Disk(uint32_t index = 0) { return *session_->driverDisk(index); }
  KVRET Stop() { return session_->Stop(); }

  // The partition (not free space, not an EPBR link) of a disk that starts at `start`.
  static KVPARTITION* At(uint32_t start, int disk = 0) {
    for (KVPARTITION* p = GetDiskByIndex(disk)->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == start && p->fsClass != FS_FREE && p->fsClass != FS_EPBR) return p;
    return nullptr;
  }
  static KVPARTITION* FreeAt(uint32_t start, int disk = 0) {
    for (KVPARTITION* p = GetDiskByIndex(disk)->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == start && p->fsClass == FS_FREE) return p;
    return nullptr;
  }

 private:
  std::unique_ptr<kvtest::EngineSession> session_;
};

// The sectors [start, start + count) of the disk hold the pattern written at `from`.
inline ::testing::AssertionResult Holds(platform::Disk& disk, uint32_t start, uint32_t count,
                                        uint32_t from) {
  std::vector<uint8_t> chunk;
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min<uint32_t>(count - done, 2048);
    chunk.resize(size_t{n} * 512);
    uint32_t error = 0;
    if (!disk.Read(start + done, n, chunk.data(), error))
      return ::testing::AssertionFailure() << "sector " << start + done << " does not read";
    for (uint32_t i = 0; i < n; ++i) {
      const Sector expected = PatternSector(from + done + i);
      if (std::memcmp(chunk.data() + size_t{i} * 512, expected.data(), 512) != 0)
        return ::testing::AssertionFailure()
               << "sector " << start + done + i << " does not hold what sector " << from + done + i
               << " held";
    }
    done += n;
  }
  return ::testing::AssertionSuccess();
}

// One entry of a table sector as the disk holds it.
inline MBR_ENTRY EntryOnDisk(platform::Disk& disk, uint64_t table, unsigned index) {
  uint8_t sector[MBR_SECTOR_SIZE] = {};
  uint32_t error = 0;
  EXPECT_TRUE(disk.Read(table, 1, sector, error));
  MBR_ENTRY entry{};
  std::memcpy(&entry, sector + MBR_TABLE_OFFSET + MBR_ENTRY_SIZE * index, sizeof entry);
  return entry;
}

}  // namespace movedisk
