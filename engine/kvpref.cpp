// The preferences store: finding (or taking over) the preferences sector of track 0, the
// KVDATA.002 file of the machine folder, and the PREFERENCES object.
#include "engine/kvpref.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/kvargs.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/mbr_ondisk.h"
#include "engine/uibridge.h"
#include "platform/disk_driver.h"
#include "platform/machine.h"

PREFERENCES* kvPreferences = nullptr;

uint32_t kvPreferenceOverrides = 0;

namespace {

using SectorBytes = std::array<uint8_t, KV_SECTOR_SIZE>;

constexpr uint8_t GPT_PROTECTIVE_TYPE = 0xEE;
constexpr uint8_t EMPTY_ENTRY_TYPE = 0x00;

// A formatter's fill: the sector's number in its first and last u32, and from byte
// FILL_PATTERN_START on a repeated pattern of at most FILL_PATTERN_MAX bytes.
constexpr size_t FILL_NUMBER_OFFSET = 0;
constexpr size_t FILL_TRAILER_OFFSET = 508;
constexpr size_t FILL_PATTERN_START = 20;
constexpr size_t FILL_PATTERN_MAX = 20;
constexpr size_t FILL_BODY_START = 4;   // bytes 4-507 must match the next sector's

enum class Place { Unknown, File, Sector };

// The place chosen for this run.
struct PlaceState {
  Place kind = Place::Unknown;
  KVDISK* disk = nullptr;   // sector storage: the first disk when the place was chosen
  uint32_t sector = 0;
};
PlaceState gPlace;

bool HasMark(const uint8_t* sector) {
  return GetLe32(sector + PREFS_MARK_OLD_OFFSET) == PREFS_MARK_OLD ||
         GetLe32(sector + PREFS_MARK_NEW_OFFSET) == PREFS_MARK_NEW;
}

bool AllBytesEqual(const uint8_t* sector) {
  return std::all_of(sector, sector + KV_SECTOR_SIZE,
                     [first = sector[0]](uint8_t b) { return b == first; });
}

// The fill test on the sector alone: its number at both ends and the repeated pattern.  The
// trailing number is not part of the pattern, so the repeat is checked up to byte 507.
bool LooksLikeFill(const uint8_t* s, uint32_t sector) {
  if (GetLe32(s + FILL_NUMBER_OFFSET) != sector || GetLe32(s + FILL_TRAILER_OFFSET) != sector)
    return false;
  size_t length = 0;
  for (size_t d = 1; d <= FILL_PATTERN_MAX && length == 0; ++d)
    if (s[FILL_PATTERN_START + d] == s[FILL_PATTERN_START]) length = d;
  if (length == 0) return false;
  for (size_t i = FILL_PATTERN_START; i + length < FILL_TRAILER_OFFSET; ++i)
    if (s[i] != s[i + length]) return false;
  return true;
}

// Whether a sector that has been read may be taken over for the preferences.
bool MayTakeOver(KVDISK* disk, uint32_t sector, const uint8_t* s) {
  if (AllBytesEqual(s)) return true;
  if (!LooksLikeFill(s, sector)) return false;
  SectorBytes next{};
  if (kvPhysRead(disk, sector + 1, next.data(), 1) != KV_OK) return false;
  return std::equal(s + FILL_BODY_START, s + FILL_TRAILER_OFFSET, next.data() + FILL_BODY_START);
}

// Whether the first disk's track 0 may hold the preferences, and where the sectors that may
// be looked at end (the end of the track, or of a disk smaller than one).  See kvpref.h for
// the disks that keep their track 0 to themselves.  A track holds at most 63 sectors, so
// once no partition starts before sector 63 the whole track lies before every partition.
bool TrackZeroUsable(KVDISK* disk, uint32_t* trackEnd) {
  platform::Disk* device = platform::DiskDriver::Instance().Unit(disk->index);
  if (device == nullptr) return false;
  if (device->Backend().IsBlockDevice()) {
    DPRINTF("kvPrefs: the first disk is a block device; track 0 is left alone\n");
    return false;
  }
  SectorBytes mbr{};
  if (kvPhysRead(disk, 0, mbr.data(), 1) != KV_OK) {
    DPRINTF("kvPrefs: sector 0 of the first disk cannot be read; track 0 is left alone\n");
    return false;
  }
  if (GetLe16(mbr.data() + MBR_SIGNATURE_OFFSET) == MBR_SIGNATURE) {
    for (size_t i = 0; i < MBR_ENTRY_COUNT; ++i) {
      MBR_ENTRY entry{};
      std::memcpy(&entry, mbr.data() + MBR_TABLE_OFFSET + i * MBR_ENTRY_SIZE, sizeof entry);
      if (entry.type == EMPTY_ENTRY_TYPE) continue;
      if (entry.type == GPT_PROTECTIVE_TYPE) {
        DPRINTF("kvPrefs: the first disk holds a GPT; track 0 is left alone\n");
        return false;
      }
      if (EntryStart(entry) < PREFS_FIRST_SAFE_START) {
        DPRINTF("kvPrefs: a partition of the first disk starts at sector %lu; track 0 is left "
                "alone\n", static_cast<unsigned long>(EntryStart(entry)));
        return false;
      }
    }
  } else if (!AllBytesEqual(mbr.data())) {
    DPRINTF("kvPrefs: sector 0 of the first disk is no partition table; track 0 is left alone\n");
    return false;
  }
  *trackEnd = std::min<uint32_t>(disk->sectorsPerTrack, disk->totalSectors);
  return true;
}

// The scan order over sectors 1 to trackEnd - 1: from sector 10 to the end, then from 1.
uint32_t FirstScanSector(uint32_t trackEnd) {
  return PREFS_SCAN_START < trackEnd ? PREFS_SCAN_START : 1;
}
uint32_t NextScanSector(uint32_t sector, uint32_t trackEnd) {
  return sector + 1 < trackEnd ? sector + 1 : 1;
}

void UseFile() {
  gPlace = PlaceState{Place::File, nullptr, 0};
  DPRINTF("kvPrefs: preferences kept in %s of the machine folder\n", PREFS_FILE_NAME);
}

void UseSector(KVDISK* disk, uint32_t sector) {
  gPlace = PlaceState{Place::Sector, disk, sector};
  DPRINTF("kvPrefs: preferences kept in sector %lu of the first disk\n",
          static_cast<unsigned long>(sector));
}

// Chooses the place for this run: a marked sector of track 0, else a sector taken over,
// else the file.
void ChoosePlace() {
  KVDISK* disk = nullptr;
  kvGetFirstDisk(&disk);
  uint32_t trackEnd = 0;
  if (disk == nullptr || !TrackZeroUsable(disk, &trackEnd) || trackEnd < 2) {
    UseFile();
    return;
  }
  SectorBytes s{};
  const uint32_t sectors = trackEnd - 1;
  uint32_t sector = FirstScanSector(trackEnd);
  for (uint32_t n = 0; n < sectors; ++n, sector = NextScanSector(sector, trackEnd)) {
    if (kvPhysRead(disk, sector, s.data(), 1) == KV_OK && HasMark(s.data())) {
      UseSector(disk, sector);
      return;
    }
  }
  sector = FirstScanSector(trackEnd);
  for (uint32_t n = 0; n < sectors; ++n, sector = NextScanSector(sector, trackEnd)) {
    if (kvPhysRead(disk, sector, s.data(), 1) != KV_OK || !MayTakeOver(disk, sector, s.data()))
      continue;
    PutLe32(s.data() + PREFS_MARK_NEW_OFFSET, PREFS_MARK_NEW);
    std::memset(s.data() + PREFS_RECORD_OFFSET, 0, sizeof(PREFS_RECORD));
    if (kvPhysWrite(disk, sector, s.data(), 1) == KV_OK) {
      DPRINTF("kvPrefs: sector %lu of the first disk taken over\n",
              static_cast<unsigned long>(sector));
      UseSector(disk, sector);
    } else {
      DPRINTF("kvPrefs: sector %lu of the first disk cannot be written\n",
              static_cast<unsigned long>(sector));
      UseFile();
    }
    return;
  }
  UseFile();
}

// The place of this run, chosen on first use.  A sector place whose first disk is no longer
// the library's first disk belongs to an earlier run and is chosen again.
void EnsurePlace() {
  KVDISK* first = nullptr;
  kvGetFirstDisk(&first);
  if (gPlace.kind == Place::Sector && gPlace.disk != first) gPlace.kind = Place::Unknown;
  if (gPlace.kind == Place::Unknown) ChoosePlace();
}

// Reads the preferences sector.  When it no longer carries a mark (something has written
// over it since it was chosen), the record does not live there: the place is chosen again
// and, when that gives a sector, it is read instead.
KVRET ReadPlaceSector(SectorBytes& s) {
  for (int attempt = 0; attempt < 2 && gPlace.kind == Place::Sector; ++attempt) {
    KVRET ret = kvPhysRead(gPlace.disk, gPlace.sector, s.data(), 1);
    if (ret != KV_OK || HasMark(s.data())) return ret;
    DPRINTF("kvPrefs: sector %lu has lost its mark\n", static_cast<unsigned long>(gPlace.sector));
    if (attempt == 0) ChoosePlace();
    else UseFile();
  }
  return KV_OK;
}

std::string PreferencesFilePath() {
  const std::string& folder = platform::CurrentMachine().folder;
  return folder.empty() ? std::string() : folder + "/" + PREFS_FILE_NAME;
}

// The whole record from the file, or nothing (missing, unreadable or short file).
void ReadFileRecord(PREFS_RECORD* record) {
  const std::string path = PreferencesFilePath();
  if (path.empty()) return;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return;
  PREFS_RECORD stored{};
  if (std::fread(&stored, sizeof stored, 1, file) == 1) *record = stored;
  std::fclose(file);
}

bool OnFloppy(const char* programPath) {
  const char c = programPath != nullptr ? programPath[0] : '\0';
  return c == 'A' || c == 'a' || c == 'B' || c == 'b';
}

// The file lies in the machine folder, on no drive the system shows, so a quarantined
// partition never holds it and every write is really made.
KVRET WriteFileRecord(const char* programPath, const PREFS_RECORD* record) {
  const KVRET failure = OnFloppy(programPath) ? ERR_FLOPPY_WRITE_PROTECTED : ERR_READ_ONLY_MEDIA;
  const std::string path = PreferencesFilePath();
  if (path.empty()) {
    DPRINTF("kvWritePrefs: no machine folder for %s\n", PREFS_FILE_NAME);
    return failure;
  }
  FILE* file = std::fopen(path.c_str(), "r+b");
  if (file == nullptr) file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    DPRINTF("kvWritePrefs: cannot open %s\n", path.c_str());
    return failure;
  }
  const bool written = std::fwrite(record, sizeof *record, 1, file) == 1;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    DPRINTF("kvWritePrefs: cannot write %s\n", path.c_str());
    return failure;
  }
  return KV_OK;
}

void ApplyDefaults(PREFS_RECORD* record) {
  if (record->initialised == 0) {
    SetPrefsOptions(*record, PREFS_DEFAULT_OPTIONS);
    SetPrefsBadSectorTests(*record, PREFS_DEFAULT_BAD_SECTOR_TESTS);
  }
  record->initialised = 1;
}

bool HasProgramPath(const char* program) { return program != nullptr && program[0] != '\0'; }

}  // namespace

uint32_t PrefsOptions(const PREFS_RECORD& r) { return GetLe32(r.options); }
uint32_t PrefsBadSectorTests(const PREFS_RECORD& r) { return GetLe32(r.badSectorTests); }
uint32_t PrefsReadOnlyDisks(const PREFS_RECORD& r) { return GetLe32(r.readOnlyDisks); }
void SetPrefsOptions(PREFS_RECORD& r, uint32_t value) { PutLe32(r.options, value); }
void SetPrefsBadSectorTests(PREFS_RECORD& r, uint32_t value) { PutLe32(r.badSectorTests, value); }
void SetPrefsReadOnlyDisks(PREFS_RECORD& r, uint32_t value) { PutLe32(r.readOnlyDisks, value); }

void kvForgetPreferencePlace() { gPlace = PlaceState{}; }

KVRET kvReadPrefs(const char* programPath, PREFS_RECORD* record) {
  (void)programPath;   // the file lies in the machine folder, not beside the program
  if (record == nullptr) return ERR_INVALID_PARAMETER;
  record->initialised = 0;
  EnsurePlace();
  KVRET ret = KV_OK;
  if (gPlace.kind == Place::Sector) {
    SectorBytes s{};
    ret = ReadPlaceSector(s);
    if (ret == KV_OK && gPlace.kind == Place::Sector)
      std::memcpy(record, s.data() + PREFS_RECORD_OFFSET, sizeof *record);
  }
  if (gPlace.kind == Place::File) ReadFileRecord(record);
  ApplyDefaults(record);
  return ret;
}

KVRET kvWritePrefs(const char* programPath, const PREFS_RECORD* record) {
  if (record == nullptr) return ERR_INVALID_PARAMETER;
  EnsurePlace();
  if (gPlace.kind == Place::Sector) {
    SectorBytes s{};
    KVRET ret = ReadPlaceSector(s);
    if (ret != KV_OK) return ret;
    if (gPlace.kind == Place::Sector) {
      std::memcpy(s.data() + PREFS_RECORD_OFFSET, record, sizeof *record);
      return kvPhysWrite(gPlace.disk, gPlace.sector, s.data(), 1);
    }
  }
  return WriteFileRecord(programPath, record);
}

KVRET enReadPreferences(PREFS_RECORD* record) {
  DPRINTF("\nenReadPreferences ...");
  const char* program = kvProgramPath();
  KVRET ret = record != nullptr && HasProgramPath(program) ? kvReadPrefs(program, record)
                                                           : ERR_INVALID_PARAMETER;
  DPRINTF("\nenReadPreferences complete (kvRet == %lu)", static_cast<unsigned long>(ret));
  return ret;
}

KVRET enWritePreferences(const PREFS_RECORD* record) {
  DPRINTF("\nenWritePreferences ...");
  const char* program = kvProgramPath();
  KVRET ret = record != nullptr && HasProgramPath(program) ? kvWritePrefs(program, record)
                                                           : ERR_INVALID_PARAMETER;
  DPRINTF("\nenWritePreferences complete (kvRet == %lu)", static_cast<unsigned long>(ret));
  return ret;
}

PREFERENCES::PREFERENCES() : record_{} {
  SetPrefsOptions(record_, PREFS_DEFAULT_OPTIONS);
  SetPrefsBadSectorTests(record_, PREFS_DEFAULT_BAD_SECTOR_TESTS);
  SetPrefsReadOnlyDisks(record_, PREFS_DEFAULT_READ_ONLY_DISKS);
}

bool PREFERENCES::IgnoreOs2EaErrors() const {
  return (PrefsOptions(record_) & PREFS_OPTION_IGNORE_OS2_EA_ERRORS) != 0;
}

void PREFERENCES::SetIgnoreOs2EaErrors(bool ignore) {
  uint32_t options = PrefsOptions(record_) & ~PREFS_OPTION_IGNORE_OS2_EA_ERRORS;
  SetPrefsOptions(record_, ignore ? options | PREFS_OPTION_IGNORE_OS2_EA_ERRORS : options);
}

bool PREFERENCES::CheckBadSectors(uint32_t disk) const {
  if (kvPreferenceOverrides & PREF_OVERRIDE_BAD_SECTOR_TEST) return true;
  if (kvPreferenceOverrides & PREF_OVERRIDE_NO_BAD_SECTOR_TEST) return false;
  if (disk >= PREFS_MASK_BITS) return true;
  return (PrefsBadSectorTests(record_) >> disk & 1u) != 0;
}

void PREFERENCES::SetCheckBadSectors(uint32_t disk, bool check) {
  if (disk >= PREFS_MASK_BITS) return;
  const uint32_t bit = 1u << disk;
  const uint32_t mask = PrefsBadSectorTests(record_);
  SetPrefsBadSectorTests(record_, check ? mask | bit : mask & ~bit);
}

bool PREFERENCES::IsDriveReadOnly(uint32_t disk) const {
  if (disk >= PREFS_MASK_BITS) return true;
  return (PrefsReadOnlyDisks(record_) >> disk & 1u) != 0;
}

uint32_t PREFERENCES::SetDriveReadOnly(uint32_t disk, bool readOnly) {
  if (disk >= PREFS_MASK_BITS) return 1;
  const uint32_t bit = 1u << disk;
  const uint32_t mask = PrefsReadOnlyDisks(record_);
  SetPrefsReadOnlyDisks(record_, readOnly ? mask | bit : mask & ~bit);
  return 0;
}

bool FatAllow64KClusters() {
  const PREFERENCES* preferences = kvUiBridge().Preferences();
  if (preferences == nullptr) preferences = kvPreferences;
  return preferences != nullptr && preferences->Allow64KClusters();
}
