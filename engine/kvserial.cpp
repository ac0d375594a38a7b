// Volume serial numbers and DOS, Unix and NT time conversion.
#include "engine/fs_services.h"
#include "engine/kvos.h"

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kSecondsPerYear = 365 * kSecondsPerDay;
// Three days before 1 January 1980, so that the leap-day term below (which counts two days
// too many) lands on 315532800 for that day.
constexpr uint32_t kEpochOffset = 315273600;
constexpr uint32_t kDosYearBase = 1980;
constexpr uint32_t kLeapDayBias = 11;

// Days before the first of each month (1-12) in a year without 29 February.
constexpr uint32_t kDaysBeforeMonth[13] = {0,   0,   31,  59,  90,  120, 151,
                                           181, 212, 243, 273, 304, 334};

bool IsLeapYear(uint32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint32_t SerialCounter = 0;   // calls of GenerateVolumeSerial in this process

}  // namespace

uint32_t DosTimeToSeconds(uint16_t dosDate, uint16_t dosTime) {
  const uint32_t day = dosDate & 0x1F;
  uint32_t month = (dosDate >> 5) & 0x0F;
  const uint32_t years = dosDate >> 9;
  const uint32_t hours = dosTime >> 11;
  const uint32_t minutes = (dosTime >> 5) & 0x3F;
  const uint32_t twoSeconds = dosTime & 0x1F;
  if (month > 12) month = 0;   // not a month: counted as none, never read past the table
  uint32_t seconds = (kDaysBeforeMonth[month] + day) * kSecondsPerDay + years * kSecondsPerYear +
                     hours * 3600 + minutes * 60 + twoSeconds * 2 + kEpochOffset +
                     ((years + kLeapDayBias) / 4) * kSecondsPerDay;
  if (month > 2 && IsLeapYear(kDosYearBase + years)) seconds += kSecondsPerDay;
  return seconds;
}

uint32_t CurrentTimeSeconds() {
  KV_DOSDATE date{};
  KV_DOSTIME time{};
  kvGetDosDate(&date);
  kvGetDosTime(&time);
  const uint32_t years = date.year >= kDosYearBase ? date.year - kDosYearBase : 0;
  const uint16_t dosDate = static_cast<uint16_t>((years << 9) | (date.month << 5) | date.day);
  const uint16_t dosTime =
      static_cast<uint16_t>((time.hour << 11) | (time.minute << 5) | (time.second / 2));
  return DosTimeToSeconds(dosDate, dosTime);
}

uint32_t GenerateVolumeSerial() {
  ++SerialCounter;
  const uint32_t serial = SerialCounter * (CurrentTimeSeconds() + 1);
  return serial != 0 ? serial : CurrentTimeSeconds();
}

void UnixTimeToNtTime(uint32_t unixSeconds, uint64_t* ntTime) {
  if (ntTime != nullptr)
    *ntTime = uint64_t{unixSeconds} * NT_TIME_UNITS_PER_SECOND + NT_TIME_UNIX_EPOCH;
}
