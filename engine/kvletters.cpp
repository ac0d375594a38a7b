// Drive letters of the partitions, as the operating system reports them, and the partition
// that holds the Windows directory.
#include <cstdint>

#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvos.h"
#include "platform/drive_map.h"

namespace {

constexpr uint32_t kDriveC = 3;    // drive numbers count from A: = 1
constexpr uint32_t kDriveZ = 26;
constexpr char kFirstDriveLetter = 'A';
constexpr uint32_t kWindowsDirSize = 260;   // MAX_PATH

KVDISK* DiskOfUnit(uint32_t index) {
  KVDISK* disk = nullptr;
  kvGetFirstDisk(&disk);
  for (int n = 0; disk != nullptr && n < KV_MAX_DISKS; disk = disk->next, ++n)
    if (disk->index == index) return disk;
  return nullptr;
}

}  // namespace

KVRET DriveLetters() {
  DPRINTF("DriveLetters: Query NT for Drive Letters\n");
  KVRET last = KV_OK;
  bool assigned = false;
  for (uint32_t drive = kDriveC; drive <= kDriveZ; ++drive) {
    uint8_t unit = OS_NO_INT13_UNIT;
    uint32_t start = OS_NO_SECTOR;
    last = osGetDriveMapInfo(drive, &unit, &start);
    if (last != KV_OK || unit == OS_NO_INT13_UNIT) continue;
    KVDISK* disk = DiskOfUnit(unit);
    if (disk == nullptr) continue;
    for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
      if (p->firstSector != start) continue;
      SetPartitionLetter(p, static_cast<char>(kFirstDriveLetter + drive - 1));
      assigned = true;
      break;
    }
  }
  if (assigned) return KV_OK;
  // A machine whose partitions Windows gives no letter (none of a type it reads, or no disks)
  // still opens: the engine reaches those partitions through its own file-system code.
  DPRINTF("DriveLetters: no partition has a drive letter (last query %lu); going on\n",
          static_cast<unsigned long>(last));
  return KV_OK;
}

KVRET SetWindowsPartition() {
  char windowsDir[kWindowsDirSize] = {};
  const uint32_t length = platform::GetWindowsDirectoryA(windowsDir, sizeof windowsDir);
  KVPARTITION* p = nullptr;
  if (length != 0 && length < sizeof windowsDir) p = FindPartitionByLetter(windowsDir[0]);
  if (p == nullptr) {
    DPRINTF("\nSetWindowsPartition error (pi not found)");
    // Windows may run from a drive that is no partition of these disks (a folder of the
    // host); the open goes on without a Windows partition.
    DPRINTF("\nSetWindowsPartition: no partition holds %s; going on", windowsDir);
    return KV_OK;
  }
  p->flags |= PART_WINDOWS;
  DPRINTF(" (pi == %0X)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
  return KV_OK;
}
