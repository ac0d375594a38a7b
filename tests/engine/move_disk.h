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

// ---- The test disk of the move tests ---------------------------------------------------------
//
//   A    primary              [63, 2C)
//   P    primary              [6C, 10C)
//   E    extended             [14C, 30C)
//   L1   logical, first EPBR  [14C + 63, 18C)
//   L2   logical              [22C + 63, 25C)
//   free [2C, 6C), [10C, 14C), [18C, 22C), [25C, 30C), [30C, 40C)
// Every partition is of a type the engine has no file system for, and holds the pattern.
constexpr uint32_t kCylinders = 40;
constexpr uint32_t kAStart = kSpt, kACount = 2 * C - kSpt;
constexpr uint32_t kPStart = 6 * C, kPCount = 4 * C;
constexpr uint32_t kEStart = 14 * C, kECount = 16 * C;
constexpr uint32_t kL1Start = 14 * C + kSpt, kL1Count = 4 * C - kSpt;
constexpr uint32_t kL2Epbr = 22 * C;
constexpr uint32_t kL2Start = 22 * C + kSpt, kL2Count = 3 * C - kSpt;

inline tableimage::TableImage TestTable() {
  tableimage::TableImage t(uint64_t{kCylinders} * C, kHeads, kSpt);
  t.Primary(0, kUnknownType, kAStart, kACount)
      .Primary(1, kUnknownType, kPStart, kPCount)
      .Primary(2, 0x05, kEStart, kECount)
      .Logical(kEStart, kUnknownType, kL1Start, kL1Count)
      .Link(kEStart, kEStart, kL2Epbr, kL2Start + kL2Count - kL2Epbr)
      .Logical(kL2Epbr, kUnknownType, kL2Start, kL2Count);
  return t;
}

inline const std::vector<Region> kFilled = {{kAStart, kACount},
                                            {kPStart, kPCount},
                                            {kL1Start, kL1Count},
                                            {kL2Start, kL2Count}};

// The filled regions but the one that starts at `start`.
inline std::vector<Region> FilledBut(uint32_t start) {
  std::vector<Region> others;
  for (const Region& r : kFilled)
    if (r.start != start) others.push_back(r);
  return others;
}
inline std::unique_ptr<platform::Disk> TestDisk() { return PatternDisk(TestTable(), kFilled); }

// What the partition tables say: every entry of the MBR and of the extended chain.
struct Listed {
  uint8_t type;
  uint32_t start;
  uint32_t count;
};
struct Tables {
  bool readable = true;
  bool extendedMarked = false;   // the extended partition's entry holds the marker type
  uint32_t extendedStart = 0;
  std::vector<Listed> entries;   // primary and logical partitions, in chain order
};

// Reads the tables as a restart would.  An MBR entry of the marker type that starts at
// `markedExtendedStart` is the extended partition under the marker: it is listed as a
// partition of type 0x3C and its chain is not followed.
inline Tables ReadTables(platform::Disk& disk, uint32_t markedExtendedStart) {
  Tables t;
  auto unreadable = [] {
    Tables u;
    u.readable = false;
    return u;
  };
  uint8_t sector[512];
  uint32_t error = 0;
  if (!disk.Read(0, 1, sector, error)) return unreadable();
  uint32_t extended = 0, extendedEnd = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = sector + 446 + 16 * i;
    const uint8_t type = e[4];
    if (type == 0) continue;
    if (type == 0x05 || type == 0x0F) {
      extended = GetLe32(e + 8);
      extendedEnd = extended + GetLe32(e + 12);
    } else {
      t.entries.push_back({type, GetLe32(e + 8), GetLe32(e + 12)});
      if (type == kMarkerType && GetLe32(e + 8) == markedExtendedStart) t.extendedMarked = true;
    }
  }
  t.extendedStart = extended;
  for (uint32_t epbr = extended, steps = 0; epbr != 0; ++steps) {
    if (steps > 16 || epbr < extended || epbr >= extendedEnd ||
        !disk.Read(epbr, 1, sector, error) || sector[510] != 0x55 || sector[511] != 0xAA)
      return unreadable();
    uint32_t next = 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t* e = sector + 446 + 16 * i;
      if (e[4] == 0) continue;
      if (e[4] == 0x05 || e[4] == 0x0F) next = extended + GetLe32(e + 8);
      else t.entries.push_back({e[4], epbr + GetLe32(e + 8), GetLe32(e + 12)});
    }
    if (next != 0 && next <= epbr) return unreadable();
    epbr = next;
  }
  return t;
}

}  // namespace movedisk
