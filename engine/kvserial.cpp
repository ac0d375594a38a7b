// Volume serial numbers.
#include "engine/fs_services.h"
#include "platform/clock.h"

uint32_t GenerateVolumeSerial() {
  static uint32_t counter = 0;
  const platform::LocalTime t = platform::NowLocalTime();
  uint32_t serial;
  do {
    ++counter;
    // Date in the high word, time of day in the low word, stirred with the call counter so
    // that two serials made in the same second differ.
    uint32_t date = static_cast<uint32_t>((t.year << 9) | (t.month << 5) | t.day);
    uint32_t time = static_cast<uint32_t>(t.hour * 3600 + t.minute * 60 + t.second);
    serial = ((date << 16) | (time & 0xFFFF)) + counter * 0x9E3779B1u;
  } while (serial == 0);
  return serial;
}
