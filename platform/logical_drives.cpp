#include "platform/logical_drives.h"

#include <cstring>
#include <string>

#include "platform/drive_map.h"

namespace platform {

uint32_t GetLogicalDriveStringsA(uint32_t size, char* buffer) {
  std::string text;
  for (const MappedDrive& drive : CurrentDriveMap().drives) {
    text += drive.letter;
    text += ":\\";
    text += '\0';
  }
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

}  // namespace platform
