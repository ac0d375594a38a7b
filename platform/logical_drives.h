// Stand-ins for GetLogicalDriveStringsA, GetDriveTypeA and GetDiskFreeSpaceA over the running
// machine's drive map.
#pragma once
#include <cstdint>
#include <optional>

namespace platform {

// Drive types GetDriveTypeA gives.
constexpr uint32_t DRIVE_UNKNOWN = 0;
constexpr uint32_t DRIVE_NO_ROOT_DIR = 1;
constexpr uint32_t DRIVE_REMOVABLE = 2;
constexpr uint32_t DRIVE_FIXED = 3;
constexpr uint32_t DRIVE_REMOTE = 4;
constexpr uint32_t DRIVE_CDROM = 5;

// "C:\", zero, "D:\", zero, ..., zero: the roots of the drive map in letter order.  Returns
// the length without the last zero; when the buffer is too small (or null) the size needed
// with it, and nothing is copied.
uint32_t GetLogicalDriveStringsA(uint32_t size, char* buffer);
// The type of the drive whose root is given ("C:\" or "C:"); DRIVE_NO_ROOT_DIR when the
// letter has no drive.
uint32_t GetDriveTypeA(const char* root);

// The geometry and free space of a drive whose root is given ("C:\" or "C:"): 512-byte sectors
// in clusters of kFreeSpaceSectorsPerCluster, the free and total clusters of the file system
// that holds the drive's folder (at most 2^32 - 1 each).  False with the last error: a root
// that names no drive of the map gives kErrorInvalidDrive, a drive without a folder (or whose
// folder is missing) kErrorNotReady.
constexpr uint32_t kFreeSpaceBytesPerSector = 512;
constexpr uint32_t kFreeSpaceSectorsPerCluster = 8;
bool GetDiskFreeSpaceA(const char* root, uint32_t* sectorsPerCluster, uint32_t* bytesPerSector,
                       uint32_t* freeClusters, uint32_t* totalClusters);
// Test hook: the free bytes the drive of `letter` reports (rounded down to whole clusters) in
// place of its folder's file system; nullopt gives the real figure back.
void SetDriveFreeBytes(char letter, std::optional<uint64_t> bytes);

}  // namespace platform
