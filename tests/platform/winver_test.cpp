// The Windows version the machine reports.
#include "platform/winver.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/machine.h"
#include "platform/winerror.h"

// This file's names stay its own when test files are compiled together.
namespace winver_test {

namespace {

using platform::WindowsVersion;

struct VersionCase {
  const char* name;
  WindowsVersion version;
  uint32_t major, minor, build, platformId;
  uint32_t buildNumber;   // the whole field, as that Windows reports it
  const char* csd;
};

const VersionCase kCases[] = {
    {"Windows 95", WindowsVersion::Win95, 4, 0, 950, platform::kPlatformWin32Windows, 0x040003B6, ""},
    {"Windows 95 OSR2", WindowsVersion::Win95Osr2, 4, 0, 1111, platform::kPlatformWin32Windows,
     0x04000457, " B"},
    {"Windows 98", WindowsVersion::Win98, 4, 10, 1998, platform::kPlatformWin32Windows, 0x040A07CE,
     ""},
    {"Windows NT 4.0", WindowsVersion::WinNt, 4, 0, 1381, platform::kPlatformWin32Nt, 1381, ""},
};

void ExpectRecord(const platform::OsVersionInfo& info, const VersionCase& c) {
  EXPECT_EQ(info.majorVersion, c.major);
  EXPECT_EQ(info.minorVersion, c.minor);
  EXPECT_EQ(info.platformId, c.platformId);
  EXPECT_EQ(info.buildNumber, c.buildNumber);
  EXPECT_EQ(info.buildNumber & 0xFFFF, c.build);
  EXPECT_STREQ(info.csdVersion, c.csd);
  // The rest of the string field is zero, as a freshly filled record would be.
  for (size_t i = std::strlen(c.csd); i < sizeof info.csdVersion; ++i) {
    ASSERT_EQ(info.csdVersion[i], '\0') << i;
  }
}

TEST(VersionInfoOf, ReportsEachWindowsAsItDid) {
  for (const VersionCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectRecord(platform::VersionInfoOf(c.version), c);
  }
}

TEST(GetVersionExA, FollowsTheCurrentMachine) {
  platform::Machine previous = platform::CurrentMachine();
  for (const VersionCase& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::Machine m;
    m.windows = c.version;
    platform::SetCurrentMachine(m);
    platform::OsVersionInfo info;
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_TRUE(platform::GetVersionExA(&info));
    ExpectRecord(info, c);
  }
  platform::SetCurrentMachine(previous);
}

TEST(GetVersionExA, NullRecordFailsWithInvalidParameter) {
  platform::SetLastError(platform::kErrorSuccess);
  EXPECT_FALSE(platform::GetVersionExA(nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
}

}  // namespace

}  // namespace winver_test
