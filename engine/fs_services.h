// What the core and the file-system engines share beyond the rows: volume serial numbers and
// the conversions between DOS, Unix and NT times.  What one engine offers only its own files
// is declared in its folder (engine/<fs>/<fs>_services.h); the core reaches an engine through
// its row (engine/fs_class.h) alone.
#pragma once
#include <cstdint>

// A new volume serial number, (calls so far in this process) x (CurrentTimeSeconds + 1) in 32
// bits, so two serials of one second differ; never 0.
uint32_t GenerateVolumeSerial();
// Seconds since 1 January 1970 00:00 of a DOS date word (day, month, years since 1980) and
// time word (seconds / 2, minutes, hours), as local time.
uint32_t DosTimeToSeconds(uint16_t dosDate, uint16_t dosTime);
// The machine's present local time as DosTimeToSeconds counts it (two-second steps).
uint32_t CurrentTimeSeconds();

// NT time (100 ns units) of seconds since 1970-01-01: seconds x 10,000,000 + this constant.
constexpr uint64_t NT_TIME_UNIX_EPOCH = 0x019DB1DED538EF35ull;
constexpr uint64_t NT_TIME_UNITS_PER_SECOND = 10000000ull;
void UnixTimeToNtTime(uint32_t unixSeconds, uint64_t* ntTime);
