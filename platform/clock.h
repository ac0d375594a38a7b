// The machine's clock.  Injectable, so that files and images written in tests are byte-stable.
#pragma once
#include <cstdint>
#include <optional>

namespace platform {

struct LocalTime {
  int year, month, day;        // month 1-12, day 1-31
  int hour, minute, second;
  int dayOfWeek;               // 0 = Sunday
};

// Seconds since 1970-01-01 00:00 UTC.  The environment variable KV_CLOCK (decimal seconds)
// fixes the clock for a whole program; SetClockOverride fixes it from a test.
int64_t NowUnixSeconds();
void SetClockOverride(std::optional<int64_t> unixSeconds);

// The machine's local time.  The stand-in machine keeps its clock in UTC.
LocalTime ToLocalTime(int64_t unixSeconds);
LocalTime NowLocalTime();

}  // namespace platform
