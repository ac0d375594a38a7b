// Preferences: the user's engine preferences, kept in a 16-byte record that outlives a
// reinstall of the program, and the overrides the command line gives.
//
// Where the record lives (chosen once per run, on the first read or write):
//   - in a spare sector of the first disk's first track (never sector 0).  A sector is the
//     preferences sector when it carries one of the two marks below; the record lies at
//     PREFS_RECORD_OFFSET.  When no sector is marked, the first sector that may be taken
//     over (all its bytes equal, or a formatter's fill pattern, see kvpref.cpp) gets the mark
//     PREFS_MARK_NEW and an empty record;
//   - otherwise in the file KVDATA.002 of the machine folder (CurrentMachine().folder, the
//     host folder that stands for the PC), read and written byte for byte.  On this platform
//     the machine folder takes the place of the program's folder: argument 0 of the command
//     line is the host program's name, not a path on the machine, and the machine folder
//     exists whether or not a drive is bound to C:.  Without a machine folder (disks given
//     one by one) there is no file: reads give the defaults, writes fail.  The file lies on
//     no drive the system shows, so a quarantined partition never holds a write of it back.
// A first disk gets no track-0 sector taken over when a sector there that looks unused may
// belong to something else:
//   - the disk is a host block device;
//   - its MBR holds a GPT protective (0xEE) entry, or a partition that starts before
//     sector 63 (PREFS_FIRST_SAFE_START);
//   - its sector 0 is neither a partition table (no 0xAA55) nor blank (all bytes equal): a
//     file system or loader may start there;
//   - sector 0 cannot be read.
// Such a disk keeps its track 0 untouched, marked or not, and the file is used.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/kvcodes.h"

// Overrides of the per-disk bad-sector-test preference ("NBS" and "CBS").
constexpr uint32_t PREF_OVERRIDE_NO_BAD_SECTOR_TEST = 0x04;
constexpr uint32_t PREF_OVERRIDE_BAD_SECTOR_TEST = 0x08;
extern uint32_t kvPreferenceOverrides;

// The record, stored as it is (little-endian fields).
#pragma pack(push, 1)
struct PREFS_RECORD {
  /*00*/ uint8_t initialised;        // 1 once the defaults have been applied
  /*01*/ uint8_t unused[3];
  /*04*/ uint8_t options[4];         // PREFS_OPTION_*
  /*08*/ uint8_t badSectorTests[4];  // bit n: test disk n for bad sectors
  /*0C*/ uint8_t readOnlyDisks[4];   // bit n: disk n is read-only
};
#pragma pack(pop)
static_assert(sizeof(PREFS_RECORD) == 16);
static_assert(offsetof(PREFS_RECORD, initialised) == 0x00);
static_assert(offsetof(PREFS_RECORD, options) == 0x04);
static_assert(offsetof(PREFS_RECORD, badSectorTests) == 0x08);
static_assert(offsetof(PREFS_RECORD, readOnlyDisks) == 0x0C);

constexpr uint32_t PREFS_OPTION_IGNORE_OS2_EA_ERRORS = 0x02;
constexpr uint32_t PREFS_DEFAULT_OPTIONS = 0x04;
constexpr uint32_t PREFS_DEFAULT_BAD_SECTOR_TESTS = 0xFFFFFFFFu;
constexpr uint32_t PREFS_DEFAULT_READ_ONLY_DISKS = 0;
constexpr uint32_t PREFS_MASK_BITS = 32;   // disks 0-31 have a bit in each mask

uint32_t PrefsOptions(const PREFS_RECORD& r);
uint32_t PrefsBadSectorTests(const PREFS_RECORD& r);
uint32_t PrefsReadOnlyDisks(const PREFS_RECORD& r);
void SetPrefsOptions(PREFS_RECORD& r, uint32_t value);
void SetPrefsBadSectorTests(PREFS_RECORD& r, uint32_t value);
void SetPrefsReadOnlyDisks(PREFS_RECORD& r, uint32_t value);

// The preferences sector of track 0.
constexpr size_t PREFS_MARK_OLD_OFFSET = 0x18C;    // 396
constexpr uint32_t PREFS_MARK_OLD = 0x94028FC2u;
constexpr size_t PREFS_MARK_NEW_OFFSET = 0x190;    // 400; written when a sector is taken over
constexpr uint32_t PREFS_MARK_NEW = 0x17C49628u;
constexpr size_t PREFS_RECORD_OFFSET = 0x198;      // 408
constexpr uint32_t PREFS_SCAN_START = 10;          // the track scan starts here, then wraps to 1
constexpr uint32_t PREFS_FIRST_SAFE_START = 63;    // partitions before this rule out the track

constexpr const char* PREFS_FILE_NAME = "KVDATA.002";

// Engine calls.  enReadPreferences: ERR_INVALID_PARAMETER without a record or without a
// program path (argument 0), else kvReadPrefs.  enWritePreferences likewise with kvWritePrefs.
KVRET enReadPreferences(PREFS_RECORD* record);
KVRET enWritePreferences(const PREFS_RECORD* record);

// Reads the record: 0, or the error of the sector read.  The record always leaves with its
// initialised byte set and, when it was not set in what was read, the defaults applied; a
// missing (or shorter) file leaves the rest of the record as it came.
KVRET kvReadPrefs(const char* programPath, PREFS_RECORD* record);
// Writes the record: 0; the sector's read or write error; for the file
// ERR_FLOPPY_WRITE_PROTECTED when the program path lies on A: or B:, else
// ERR_READ_ONLY_MEDIA (also when there is no machine folder).
KVRET kvWritePrefs(const char* programPath, const PREFS_RECORD* record);

// Forgets the place chosen for this run, so that the next read or write chooses again
// (engine stop; tests).
void kvForgetPreferencePlace();

// The preferences of the run: the record, and the 64K-cluster choice, which is not stored.
class PREFERENCES {
 public:
  PREFERENCES();

  KVRET Read() { return enReadPreferences(&record_); }
  KVRET Write() { return enWritePreferences(&record_); }
  const PREFS_RECORD& Record() const { return record_; }

  bool IgnoreOs2EaErrors() const;
  void SetIgnoreOs2EaErrors(bool ignore);

  // Raises the FAT size cap from 4,178,367 to 8,356,159 sectors.
  bool Allow64KClusters() const { return allow64KClusters_ != 0; }
  void SetAllow64KClusters(bool allow) { allow64KClusters_ = allow ? 1 : 0; }

  // "CBS" answers yes and "NBS" no for every disk; otherwise bit n of the mask.  A disk
  // beyond the mask (32 and above) is tested.
  bool CheckBadSectors(uint32_t disk) const;
  // Sets or clears bit n; a disk beyond the mask is left alone.
  void SetCheckBadSectors(uint32_t disk, bool check);

  // Disks beyond the mask count as read-only.
  bool IsDriveReadOnly(uint32_t disk) const;
  // Sets or clears bit n: 0, or 1 for a disk beyond the mask (nothing set).
  uint32_t SetDriveReadOnly(uint32_t disk, bool readOnly);

  bool AllowFat32() const { return true; }

 private:
  PREFS_RECORD record_;
  uint8_t allow64KClusters_ = 0;
};

// The preferences of the running engine (made at engine start, freed at its stop); null
// before the start and when no memory was left for it.
extern PREFERENCES* kvPreferences;

// The preference "Allow 64K FAT Clusters for Windows NT" of the run: that of the preferences the
// UI bridge carries (as the FAT limits read it), else the engine's own.
bool FatAllow64KClusters();
