// Volume serial numbers and the DOS date and time conversion, on a fixed clock (the stand-in
// machine keeps its clock in UTC).
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/fs_services.h"
#include "platform/clock.h"

// This file's names stay its own when test files are compiled together.
namespace serial_test {

namespace {

constexpr uint16_t DosDate(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr uint16_t DosTime(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

TEST(DosTime, SecondsSince1970) {
  struct Case {
    const char* name;
    uint16_t date, time;
    uint32_t seconds;
  };
  const Case cases[] = {
      {"1 January 1980", DosDate(1980, 1, 1), 0, 315532800},
      {"1 March 2000 counts 29 February", DosDate(2000, 3, 1), 0, 951868800},
      {"1 March 1999 counts no 29 February", DosDate(1999, 3, 1), 0, 920246400},
      {"28 February 2000, 23:59:58", DosDate(2000, 2, 28), DosTime(23, 59, 58), 951782398},
      {"31 December 2099, 12:34:56", DosDate(2099, 12, 31), DosTime(12, 34, 56), 4102403696},
  };
  for (const Case& c : cases) EXPECT_EQ(DosTimeToSeconds(c.date, c.time), c.seconds) << c.name;
}

constexpr int64_t kNow = 951868800 + 3;   // 1 March 2000 00:00:03
constexpr uint32_t kNowSeconds = 951868802;   // DOS times count in steps of two seconds

TEST(DosTime, TheCurrentTimeComesFromTheClock) {
  platform::SetClockOverride(kNow);
  EXPECT_EQ(CurrentTimeSeconds(), kNowSeconds);
  platform::SetClockOverride(std::nullopt);
}

TEST(VolumeSerial, TheFirstOfAProcessIsTPlusOneAndTheNextOnesMultiplyIt) {
  // A fresh process, so that no serial was made before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::SetClockOverride(kNow);
        const uint32_t first = GenerateVolumeSerial();
        const uint32_t second = GenerateVolumeSerial();
        const bool ok = first == kNowSeconds + 1 && second == 2 * (kNowSeconds + 1) &&
                        first != second;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace serial_test
