// Stand-ins for GetLogicalDriveStringsA and GetDriveTypeA over the running machine's drive map.
#pragma once
#include <cstdint>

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

}  // namespace platform
