// What the engine asks of the running Windows 9x system and tells it: the system version and
// the partition types it reads, drive letters, new partition sizes, the restart-needed flag,
// and the DOS date and time stamps of the file-system engines.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvpart.h"
#include "platform/winver.h"

// System version mask (osGetVersionMask).  One bit per system; the low byte is the DOS kinds,
// the second byte Windows 9x, bits 16-23 Windows NT.
constexpr uint32_t OS_DOS_30_32 = 0x0001;     // DOS 3.0-3.2
constexpr uint32_t OS_DOS_33 = 0x0002;        // DOS 3.3 and later 3.x
constexpr uint32_t OS_DOS_4 = 0x0004;
constexpr uint32_t OS_DOS_5 = 0x0008;
constexpr uint32_t OS_DOS_OTHER = 0x0010;     // any other DOS version
constexpr uint32_t OS_DOS_70 = 0x0020;
constexpr uint32_t OS_DOS_71 = 0x0040;        // 7.1 and later 7.x
constexpr uint32_t OS_WIN95 = 0x0100;
constexpr uint32_t OS_WIN95_OSR2 = 0x0200;
constexpr uint32_t OS_WIN98 = 0x0400;
constexpr uint32_t OS_NT3 = 0x10000;
constexpr uint32_t OS_NT4 = 0x20000;
constexpr uint32_t OS_NT5 = 0x40000;
constexpr uint32_t OS_DOS_MASK = 0x000000FF;
constexpr uint32_t OS_WIN9X_MASK = 0x0000FF00;
constexpr uint32_t OS_NT_MASK = 0x00FF0000;
// The system reads type 0x07 natively (never one of the systems above).
constexpr uint32_t OS_READS_IFS = 1u << 24;

uint32_t osGetVersionMask();
// The mask of a version record, with the DOS version (major, minor) below it for a platform
// that is neither Windows 9x nor NT.
uint32_t osVersionMaskOf(const platform::OsVersionInfo& version, uint32_t dosMajor,
                         uint32_t dosMinor);
bool osIsWindowsNt(uint32_t versionMask);

// 1 when the running system uses the type natively, else 0.  The class matters only for
// type 0x07.
uint32_t osSupportsPartitionType(uint8_t type, uint8_t fsClass);
uint32_t osSupportsPartitionTypeOn(uint32_t versionMask, uint8_t type, uint8_t fsClass);

// The published drive-map record of DOS IOCTL 440Dh, CX = 086Fh (see platform/kvvxd.h).
// drive: 1 = A:.  int13Unit becomes the disk index (the BIOS unit AND 7Fh) and partitionStart
// the partition's first sector, when the drive is a partition of a BIOS hard disk below
// sector 2^32; else they are 0xFF and 0xFFFFFFFF.  255 when the request fails, else 0.
constexpr uint8_t OS_NO_INT13_UNIT = 0xFF;
constexpr uint32_t OS_NO_SECTOR = 0xFFFFFFFFu;
KVRET osGetDriveMapInfo(uint32_t drive, uint8_t* int13Unit, uint32_t* partitionStart);
// "The system could not tell which disk and partition hold the drive"
constexpr KVRET OS_DRIVE_MAP_FAILED = 255;

// Drive letters the system holds apart from the engine's partitions; 0 on this platform.
uint32_t osGetUsedLetterMask();

// Tells the system a FAT partition's new boot-sector parameters.  needsRestart becomes 1 when
// the partition has a drive letter, and 0 again when the system took the new parameters.
// Never fails: every failure turns into a needed restart.  Returns 0.
KVRET NotifyPartitionSize(KVPARTITION* partition, const uint8_t* bootSector,
                          uint32_t* needsRestart, uint32_t startChanged);

// After a partition changed: reads its first sector (unless unformatted) and announces its
// size.  needsRestart may be null.  newFirstSector OS_NO_SECTOR: nothing is announced.
KVRET osNotifyPartitionChange(uint32_t operation, KVPARTITION* partition,
                              uint32_t* needsRestart, uint32_t oldFirstSector,
                              uint32_t newFirstSector);

// Notices without effect on this platform; 0.
KVRET osNotifyCreate(const KVPARTITION* partition, uint8_t fsClass, char letter);
KVRET osNotifyDelete(const KVPARTITION* snapshot);

// The restart-needed flag (bit LIB_RESTART_NEEDED of kvLibFlags).
bool kvIsRestartNeeded();
void kvClearRestartNeeded();
// Sets the flag; on Windows NT only when bit 0 of force is set.
constexpr uint32_t RESTART_FORCE = 0x01;
void kvSetRestartNeeded(uint32_t force);

// Operation kinds of kvCheckRestartNeeded: the batch operation codes, and a type change.
constexpr uint32_t OSOP_COPY = 2;
constexpr uint32_t OSOP_CREATE = 3;
constexpr uint32_t OSOP_DELETE = 4;
constexpr uint32_t OSOP_HIDE = 15;
constexpr uint32_t OSOP_UNHIDE = 16;
constexpr uint32_t OSOP_TYPE_CHANGE = 100;
// Sets the flag when the operation on the partition leaves the running system needing a
// restart; never on Windows NT.
void kvCheckRestartNeeded(uint32_t kind, const KVPARTITION* partition);

// DOS date and time records.  kvGetDosDate gives the full year and the day of the week;
// kvTimeToDosDate gives the years since 1980 (the DOS date's own field) and 0.
struct KV_DOSDATE {
  uint8_t day;          // 1-31
  uint8_t month;        // 1-12
  uint16_t year;
  uint16_t dayOfWeek;   // 0 = Sunday
};
struct KV_DOSTIME {
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t hundredths;
};
static_assert(sizeof(KV_DOSDATE) == 6);
static_assert(sizeof(KV_DOSTIME) == 4);

KVRET kvGetDosDate(KV_DOSDATE* date);
KVRET kvGetDosTime(KV_DOSTIME* time);
// Seconds since 1970 to the local DOS date or time; 4 for a zero time, no record, or a time
// before 1980, which a DOS date cannot hold.
KVRET kvTimeToDosDate(uint32_t unixSeconds, KV_DOSDATE* date);
KVRET kvTimeToDosTime(uint32_t unixSeconds, KV_DOSTIME* time);
