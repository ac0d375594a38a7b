// Preferences: the record kept on disk, and the overrides the command line gives.
#pragma once
#include <cstdint>

class PREFERENCES;

// Overrides of the per-disk bad-sector-test preference ("NBS" and "CBS").
constexpr uint32_t PREF_OVERRIDE_NO_BAD_SECTOR_TEST = 0x04;
constexpr uint32_t PREF_OVERRIDE_BAD_SECTOR_TEST = 0x08;
extern uint32_t kvPreferenceOverrides;
