/*
 * Answers drive queries from the machine's drive map, looked up anew on each call. Free space
 * comes from the host file system under the drive's folder, unless SetDriveFreeBytes has stored a
 * figure for that letter. Those figures are shared by all threads behind g_freeLock.
 */
#include "platform/logical_drives.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/drive_map.h"
#include "platform/winerror.h"

namespace platform {

uint32_t GetLogicalDriveStringsA(uint32_t size, char* buffer) {
  std::string text;
  for (const MappedDrive& drive : CurrentDriveMap().drives) {
    text += drive.letter;
    text += ":\\";
    text += '\0';
  }
  // Drives C and D make 8 bytes of text, so 9 are needed and 8 are returned.
  uint32_t needed = static_cast<uint32_t>(text.size()) + 1;
  if (!buffer || size < needed) return needed;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  return needed - 1;
}

uint32_t GetDriveTypeA(const char* root) {
  if (!root || !root[0] || root[1] != ':') return DRIVE_NO_ROOT_DIR;
  std::optional<MappedDrive> drive = FindMappedDrive(root[0]);
  if (!drive) return DRIVE_NO_ROOT_DIR;
  switch (drive->type) {
    case DriveType::Fixed: return DRIVE_FIXED;
    case DriveType::Removable: return DRIVE_REMOVABLE;
    case DriveType::CdRom: return DRIVE_CDROM;
    case DriveType::Network: return DRIVE_REMOTE;
  }
  return DRIVE_UNKNOWN;
}

namespace {

std::mutex g_freeLock;
std::map<char, uint64_t> g_freeBytes;

constexpr uint64_t kClusterBytes = uint64_t{kFreeSpaceBytesPerSector} * kFreeSpaceSectorsPerCluster;

// Rounds down to whole clusters of 4096 bytes, so 10000 bytes give 2. Without the limit, 16 TiB
// would wrap to 0 in 32 bits.
uint32_t Clusters(uint64_t bytes) {
  return static_cast<uint32_t>(std::min<uint64_t>(bytes / kClusterBytes, UINT32_MAX));
}

}  // namespace

bool GetDiskFreeSpaceA(const char* root, uint32_t* sectorsPerCluster, uint32_t* bytesPerSector,
                       uint32_t* freeClusters, uint32_t* totalClusters) {
  std::optional<MappedDrive> drive;
  // The tests run left to right and stop at the first mismatch, so a short string is not read past
  // its end. A path below the root is refused.
  if (root && root[0] && root[1] == ':' && (root[2] == '\0' || ((root[2] == '\\' || root[2] == '/') && !root[3]))) {
    drive = FindMappedDrive(root[0]);
  }
  if (!drive) {
    SetLastError(kErrorInvalidDrive);
    return false;
  }
  struct statvfs info {};
  if (drive->hostFolder.empty() || statvfs(drive->hostFolder.c_str(), &info) != 0) {
    SetLastError(kErrorNotReady);
    return false;
  }
  // f_bavail leaves out the blocks reserved for the superuser.
  uint64_t freeBytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  const uint64_t totalBytes = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
  {
    std::lock_guard<std::mutex> hold(g_freeLock);
    const auto found = g_freeBytes.find(static_cast<char>(std::toupper(static_cast<unsigned char>(root[0]))));
    if (found != g_freeBytes.end()) freeBytes = found->second;
  }
  if (sectorsPerCluster) *sectorsPerCluster = kFreeSpaceSectorsPerCluster;
  if (bytesPerSector) *bytesPerSector = kFreeSpaceBytesPerSector;
  if (freeClusters) *freeClusters = Clusters(freeBytes);
  // A stored free figure may exceed the real size; the total then rises to match, so free never
  // exceeds total.
  if (totalClusters) *totalClusters = Clusters(std::max(totalBytes, freeBytes));
  return true;
}

void SetDriveFreeBytes(char letter, std::optional<uint64_t> bytes) {
  std::lock_guard<std::mutex> hold(g_freeLock);
  const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (bytes) g_freeBytes[key] = *bytes;
  else g_freeBytes.erase(key);
}

}  // namespace platform
