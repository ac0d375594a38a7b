/*
 * Answers which Windows version the simulated machine runs. GetVersionExA takes the version from
 * the current machine, and VersionInfoOf looks it up in a constant table and packs the row into
 * the record callers receive.
 */
#include "platform/winver.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/machine.h"
#include "platform/winerror.h"

namespace platform {

namespace {

struct VersionRecord {
  WindowsVersion version;
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platformId;
  std::string_view csdVersion;   // " B" marks the OEM Service Release 2 of Windows 95
};

constexpr VersionRecord kVersions[] = {
    {WindowsVersion::Win95, 4, 0, 950, kPlatformWin32Windows, ""},
    {WindowsVersion::Win95Osr2, 4, 0, 1111, kPlatformWin32Windows, " B"},
    {WindowsVersion::Win98, 4, 10, 1998, kPlatformWin32Windows, ""},
    {WindowsVersion::WinNt, 4, 0, 1381, kPlatformWin32Nt, ""},
};

constexpr uint32_t kBuildMask = 0xFFFF;
constexpr unsigned kBuildVersionShift = 16;   // Windows 9x: major.minor in the high word
constexpr unsigned kMajorShift = 8;

}  // namespace

OsVersionInfo VersionInfoOf(WindowsVersion version) {
  // Also the answer for a version without a row. The index depends on the order of the table, so a
  // row inserted above must move it.
  const VersionRecord* record = &kVersions[2];   // Windows 98, the machine's default
  for (const VersionRecord& candidate : kVersions) {
    if (candidate.version == version) record = &candidate;
  }
  OsVersionInfo info{};
  info.majorVersion = record->major;
  info.minorVersion = record->minor;
  info.platformId = record->platformId;
  info.buildNumber = record->build & kBuildMask;
  if (record->platformId == kPlatformWin32Windows) {
    // Windows 98 gives (4 << 8 | 10) << 16 | 1998, which is 0x040A07CE. Windows NT keeps the plain
    // build number, 1381.
    info.buildNumber |= ((record->major << kMajorShift) | record->minor) << kBuildVersionShift;
  }
  static_assert(sizeof info.csdVersion > 2, "room for the service string");
  // The record was zeroed above and at most 127 characters are copied, so the text always ends in
  // a null.
  std::memcpy(info.csdVersion, record->csdVersion.data(),
              std::min(record->csdVersion.size(), sizeof info.csdVersion - 1));
  return info;
}

bool GetVersionExA(OsVersionInfo* info) {
  if (info == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *info = VersionInfoOf(CurrentMachine().windows);
  return true;
}

}  // namespace platform
