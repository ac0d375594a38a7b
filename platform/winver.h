// Stand-in for GetVersionExA: the Windows version the machine runs.
#pragma once
#include <cstdint>

#include "platform/machine.h"

namespace platform {

constexpr uint32_t kPlatformWin32s = 0;
constexpr uint32_t kPlatformWin32Windows = 1;  // Windows 95 and 98
constexpr uint32_t kPlatformWin32Nt = 2;

struct OsVersionInfo {
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;   // as Windows 9x reports it: major.minor in the high word
  uint32_t platformId;
  char csdVersion[128];
};

// Fills the record for the current machine's Windows version and returns true; a null
// record fails with kErrorInvalidParameter.
bool GetVersionExA(OsVersionInfo* info);
// The version record of a given Windows version.
OsVersionInfo VersionInfoOf(WindowsVersion version);

}  // namespace platform
