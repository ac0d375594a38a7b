#include "platform/clock.h"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>

namespace platform {

namespace {

constexpr const char* kClockVariable = "KV_CLOCK";
// The times the calendar conversion covers: 0001-01-01 00:00:00 to 9999-12-31 23:59:59 UTC.
// Earlier and later times are taken as the nearest end.
constexpr int64_t kEarliestTime = -62135596800;
constexpr int64_t kLatestTime = 253402300799;
constexpr int kTmYearBase = 1900;

std::mutex gClockMutex;
std::optional<int64_t> gOverride;

// KV_CLOCK: an optionally negative decimal number of seconds and nothing else (no plus
// sign, spaces or base prefix; a value beyond 64 bits is malformed too).
std::optional<int64_t> ClockFromEnvironment() {
  const char* text = std::getenv(kClockVariable);
  if (text == nullptr) return std::nullopt;
  std::string_view value(text);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

}  // namespace

int64_t NowUnixSeconds() {
  {
    std::lock_guard<std::mutex> lock(gClockMutex);
    if (gOverride) return *gOverride;
  }
  if (std::optional<int64_t> fixed = ClockFromEnvironment()) return *fixed;
  return static_cast<int64_t>(std::time(nullptr));
}

void SetClockOverride(std::optional<int64_t> unixSeconds) {
  std::lock_guard<std::mutex> lock(gClockMutex);
  gOverride = unixSeconds;
}

LocalTime ToLocalTime(int64_t unixSeconds) {
  int64_t clamped = unixSeconds < kEarliestTime ? kEarliestTime
                    : unixSeconds > kLatestTime ? kLatestTime
                                                : unixSeconds;
  time_t seconds = static_cast<time_t>(clamped);
  std::tm parts{};
  LocalTime local{};
  if (gmtime_r(&seconds, &parts) == nullptr) {
    return LocalTime{1970, 1, 1, 0, 0, 0, 4};   // not reached within the clamped range
  }
  local.year = parts.tm_year + kTmYearBase;
  local.month = parts.tm_mon + 1;
  local.day = parts.tm_mday;
  local.hour = parts.tm_hour;
  local.minute = parts.tm_min;
  local.second = parts.tm_sec;
  local.dayOfWeek = parts.tm_wday;
  return local;
}

LocalTime NowLocalTime() { return ToLocalTime(NowUnixSeconds()); }

}  // namespace platform
