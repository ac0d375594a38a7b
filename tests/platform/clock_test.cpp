// The machine's clock: override, KV_CLOCK, and the calendar in UTC.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace clock_test {

namespace {

// KV_CLOCK is read afresh on each call: once the override is cleared the variable counts again,
// and its later change to -86400 shows at once. That last value, one day before the epoch, also
// proves that a leading minus is accepted.
TEST(Clock, OverrideBeatsKvClockWhichBeatsTheHostClock) {
  kvtest::ScopedEnv clock("KV_CLOCK", "1000000000");
  EXPECT_EQ(platform::NowUnixSeconds(), 1000000000);
  platform::SetClockOverride(42);
  EXPECT_EQ(platform::NowUnixSeconds(), 42);
  platform::SetClockOverride(std::nullopt);
  EXPECT_EQ(platform::NowUnixSeconds(), 1000000000);
  kvtest::ScopedEnv negative("KV_CLOCK", "-86400");
  EXPECT_EQ(platform::NowUnixSeconds(), -86400);
}

TEST(Clock, MalformedKvClockIsIgnored) {
  // Only an optional minus followed by digits counts, with no blanks, plus sign, exponent or hex.
  // The last value is all digits but exceeds the int64_t maximum of 9223372036854775807.
  for (const char* value : {"", "-", "abc", "12x", " 5", "5 ", "+5", "1e9", "0x10", "--5",
                            "99999999999999999999"}) {
    SCOPED_TRACE(value);
    kvtest::ScopedEnv clock("KV_CLOCK", value);
    // Host readings on both sides of the call keep the check valid when a second ticks over in
    // between.
    int64_t before = std::time(nullptr);
    int64_t now = platform::NowUnixSeconds();
    int64_t after = std::time(nullptr);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
  }
}

struct CalendarCase {
  int64_t seconds;
  platform::LocalTime expected;   // year, month, day, hour, minute, second, day of week
};

// Days of the week count from Sunday as 0. Second -1 must round down to the previous day,
// 2147483648 is one past the signed 32-bit range, and 2100 has no 29 February.
const CalendarCase kCalendar[] = {
    {0, {1970, 1, 1, 0, 0, 0, 4}},
    {-1, {1969, 12, 31, 23, 59, 59, 3}},
    {951782400, {2000, 2, 29, 0, 0, 0, 2}},
    {1700000000, {2023, 11, 14, 22, 13, 20, 2}},
    {2147483648, {2038, 1, 19, 3, 14, 8, 2}},
    {4107542399, {2100, 2, 28, 23, 59, 59, 0}},
    {253402300799, {9999, 12, 31, 23, 59, 59, 5}},
    {INT64_MAX, {9999, 12, 31, 23, 59, 59, 5}},      // taken as the latest time
    {INT64_MIN, {1, 1, 1, 0, 0, 0, 1}},               // taken as the earliest time
};

TEST(ToLocalTime, GivesTheUtcCalendar) {
  for (const CalendarCase& c : kCalendar) {
    SCOPED_TRACE(c.seconds);
    platform::LocalTime t = platform::ToLocalTime(c.seconds);
    EXPECT_EQ(t.year, c.expected.year);
    EXPECT_EQ(t.month, c.expected.month);
    EXPECT_EQ(t.day, c.expected.day);
    EXPECT_EQ(t.hour, c.expected.hour);
    EXPECT_EQ(t.minute, c.expected.minute);
    EXPECT_EQ(t.second, c.expected.second);
    EXPECT_EQ(t.dayOfWeek, c.expected.dayOfWeek);
  }
}

TEST(ToLocalTime, IgnoresTheHostTimeZone) {
  kvtest::ScopedEnv zone("TZ", "America/New_York");
  // The C library takes up the changed TZ here. New York time would give 19:00 on 31 December
  // 1969, so the year and the hour would both be wrong.
  tzset();
  platform::LocalTime t = platform::ToLocalTime(0);
  EXPECT_EQ(t.year, 1970);
  EXPECT_EQ(t.hour, 0);
}

TEST(NowLocalTime, UsesTheOverride) {
  platform::SetClockOverride(951782400);
  platform::LocalTime t = platform::NowLocalTime();
  // The override outlives the test body unless it is cleared.
  platform::SetClockOverride(std::nullopt);
  EXPECT_EQ(t.year, 2000);
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 29);
}

}  // namespace

}  // namespace clock_test
