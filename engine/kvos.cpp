// The Windows 9x services of the engine: system version, native partition types, drive-map
// information, partition-size notices, the restart rules and DOS date and time.
#include "engine/boot_services.h"
#include "engine/kvos.h"

#include <cstring>

#include "engine/fs_class.h"
#include "engine/fs_services.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/mbr_types.h"
#include "platform/clock.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"

namespace {

// Windows versions in the version record.
constexpr uint32_t kWin9xMajor = 4;
constexpr uint32_t kNt3Major = 3;
// Windows 9x also reports major version 4, so this number means NT 4 only after the platform has
// been checked.
constexpr uint32_t kNt4Major = 4;
constexpr uint32_t kNt5Major = 5;
constexpr unsigned char kOsr2ServiceLetter = 'B';   // " B": OEM Service Release 2

// DOS versions: the minor number counts hundredths (3.30 is 3, 30; 7.10 is 7, 10).
constexpr uint32_t kDos3 = 3;
constexpr uint32_t kDos4 = 4;
constexpr uint32_t kDos5 = 5;
constexpr uint32_t kDos7 = 7;
constexpr uint32_t kDos33Minor = 30;
constexpr uint32_t kDos71Minor = 10;

// The systems that read each FAT type natively.
constexpr uint32_t kReadsFat12And16 = OS_DOS_30_32 | OS_DOS_33 | OS_DOS_4 | OS_DOS_5 |
                                      OS_DOS_OTHER | OS_DOS_70 | OS_DOS_71 | OS_WIN95 |
                                      OS_WIN95_OSR2 | OS_WIN98;
// The DOS 3 versions are taken out, so a type added to this group is not offered to them.
constexpr uint32_t kReadsFat16B = kReadsFat12And16 & ~(OS_DOS_30_32 | OS_DOS_33);
constexpr uint32_t kReadsFat32 = OS_DOS_71 | OS_WIN95_OSR2 | OS_WIN98;
constexpr uint32_t kReadsFat16Lba = OS_DOS_OTHER | OS_DOS_70 | OS_DOS_71 | OS_WIN95 |
                                    OS_WIN95_OSR2 | OS_WIN98;
constexpr uint32_t kWin95Osr2Or98 = OS_WIN95_OSR2 | OS_WIN98;

// DOS IOCTL 440Dh through VWIN32.
constexpr uint32_t kLowHalfMask = 0xFFFFFFFFu;
constexpr int kHighHalfShift = 32;
constexpr uint8_t kInt13HardDisk = 0x80;
// Strips the hard-disk bit to leave a zero-based disk number: 0x81 becomes 1.
constexpr uint8_t kInt13UnitMask = 0x7F;
constexpr char kFirstDriveLetter = 'A';

// DOS date and time words, and the distance of the 1601 and 1970 epochs.
constexpr int kDosEpochYear = 1980;
// The year field has seven bits, so 1980 + 127 is the last year it can hold.
constexpr int kDosLastYear = 2107;
constexpr int kDosYearShift = 9;
constexpr int kDosMonthShift = 5;
constexpr uint16_t kDosDayMask = 0x1F;
constexpr uint16_t kDosMonthMask = 0x0F;
constexpr int kDosHourShift = 11;
constexpr int kDosMinuteShift = 5;
constexpr uint16_t kDosMinuteMask = 0x3F;
constexpr uint16_t kDosSecondsMask = 0x1F;
constexpr int kDosSecondsUnit = 2;
constexpr uint64_t kNtTicksPerSecond = 10000000;

// Anything but an upper-case letter, including zero, counts as having no drive letter.
bool HasLetter(const KVPARTITION* p) { return p->letter >= 'A' && p->letter <= 'Z'; }

// FAT32 types are left out on purpose of the test: kvCheckRestartNeeded accepts them only for
// systems that read FAT32.
bool IsFatType(uint8_t type) {
  return type == MBR_TYPE_FAT12 || type == MBR_TYPE_FAT16 || type == MBR_TYPE_FAT16B ||
         type == MBR_TYPE_FAT16X;
}

bool IsFat32Type(uint8_t type) { return type == MBR_TYPE_FAT32 || type == MBR_TYPE_FAT32X; }

// Minor numbers are hundredths, so 3.20 arrives as 20 and gives OS_DOS_30_32, while 3.31 gives
// OS_DOS_33. Major versions without a case, such as 6, share OS_DOS_OTHER.
uint32_t DosVersionMask(uint32_t major, uint32_t minor) {
  switch (major) {
    case kDos3: return minor < kDos33Minor ? OS_DOS_30_32 : OS_DOS_33;
    case kDos4: return OS_DOS_4;
    case kDos5: return OS_DOS_5;
    case kDos7: return minor < kDos71Minor ? OS_DOS_70 : OS_DOS_71;
    default: return OS_DOS_OTHER;
  }
}

// The letter may stand first or after one leading character: " B" passes on its second character,
// " A" and "" do not. The second character is looked at only when the first is not the terminator,
// so an empty text is not read past its end.
bool IsOsr2ServiceText(const char* csd) {
  const auto first = static_cast<unsigned char>(csd[0]);
  if (first >= kOsr2ServiceLetter) return true;
  return first != '\0' && static_cast<unsigned char>(csd[1]) >= kOsr2ServiceLetter;
}

// The restart path of NotifyPartitionSize: the system keeps the old parameters until Windows
// starts again.
void TakeRestartPath(uint32_t* needsRestart) {
  // Passing 0 leaves the decision to kvSetRestartNeeded, which skips the library flag on NT; the
  // caller's own flag below is set on any system.
  kvSetRestartNeeded(0);
  if (needsRestart != nullptr) *needsRestart = 1;
}

// FileTimeToDosDateTime over the machine's local time; false for a year a DOS date cannot
// hold.
bool NtTimeToDosDateTime(uint64_t ntTime, uint16_t* dosDate, uint16_t* dosTime) {
  // Undone with the engine's own 1970 constant, so a second converts back to itself.
  uint64_t epoch = 0;
  UnixTimeToNtTime(0, &epoch);
  // The larger value always comes first in the unsigned subtraction. Times before 1970 are rounded
  // down, not toward zero: half a second before the epoch is (5000000 + 9999999) / 10000000 = 1,
  // so -1.
  const int64_t unixSeconds =
      ntTime >= epoch ? static_cast<int64_t>((ntTime - epoch) / kNtTicksPerSecond)
                      : -static_cast<int64_t>((epoch - ntTime + kNtTicksPerSecond - 1) /
                                              kNtTicksPerSecond);
  const platform::LocalTime t = platform::ToLocalTime(unixSeconds);
  // Checked before packing, because an earlier year would make the shifted value negative and a
  // later one would overflow the word; the outputs stay untouched. 15 March 2024 packs as 44 << 9
  // | 3 << 5 | 15 = 0x586F.
  if (t.year < kDosEpochYear || t.year > kDosLastYear) return false;
  *dosDate = static_cast<uint16_t>((t.year - kDosEpochYear) << kDosYearShift |
                                   t.month << kDosMonthShift | t.day);
  *dosTime = static_cast<uint16_t>(t.hour << kDosHourShift | t.minute << kDosMinuteShift |
                                   t.second / kDosSecondsUnit);
  return true;
}

// Seconds since 1970 to the local DOS date and time words, as the engine's stamps take them.
bool UnixTimeToDosWords(uint32_t unixSeconds, uint16_t* dosDate, uint16_t* dosTime) {
  // Times in 1970 to 1979 make the conversion fail, since a DOS date starts at 1980. The largest
  // 32-bit value falls in 2106, so the upper year limit is not reached from here.
  uint64_t ntTime = 0;
  UnixTimeToNtTime(unixSeconds, &ntTime);
  // The machine's clock runs in UTC, so the local file time is the file time itself.
  return NtTimeToDosDateTime(ntTime, dosDate, dosTime);
}

}  // namespace

// Gives the mask for one system, or 0 for a Windows version it does not know. The DOS numbers
// count only when the platform is neither Windows 9x nor NT.
uint32_t osVersionMaskOf(const platform::OsVersionInfo& version, uint32_t dosMajor,
                         uint32_t dosMinor) {
  if (version.platformId == platform::kPlatformWin32Windows) {
    if (version.majorVersion != kWin9xMajor) return 0;
    // Any nonzero minor version counts as Windows 98, so 4.10 and 4.90 give the same mask.
    if (version.minorVersion != 0) return OS_WIN98;
    return IsOsr2ServiceText(version.csdVersion) ? OS_WIN95_OSR2 : OS_WIN95;
  }
  if (version.platformId == platform::kPlatformWin32Nt) {
    switch (version.majorVersion) {
      case kNt3Major: return OS_NT3;
      case kNt4Major: return OS_NT4;
      case kNt5Major: return OS_NT5;
      default: return 0;
    }
  }
  return DosVersionMask(dosMajor, dosMinor);
}

// A result of 0 means that the system is unknown. Callers then see a system that reads no
// partition type and is not NT, so restart requests are still recorded.
uint32_t osGetVersionMask() {
  platform::OsVersionInfo version{};
  if (!platform::GetVersionExA(&version)) return 0;
  if (version.platformId != platform::kPlatformWin32Windows &&
      version.platformId != platform::kPlatformWin32Nt) {
    // No DOS runs below this platform, so no DOS version can be read.
    DPRINTF("osGetVersionMask: platform %u has no DOS version\n", version.platformId);
    return 0;
  }
  // The platform was checked above, so the zero DOS version passed here is not used.
  return osVersionMaskOf(version, 0, 0);
}

bool osIsWindowsNt(uint32_t versionMask) {
  return (versionMask & (OS_NT3 | OS_NT4 | OS_NT5)) != 0;
}

// Collects the systems that read the type, then tests whether the given one is among them:
// MBR_TYPE_FAT32 gives 0 for OS_WIN95 and 1 for OS_WIN95_OSR2. The file system class matters for
// MBR_TYPE_IFS alone, and a type without a case gives 0.
uint32_t osSupportsPartitionTypeOn(uint32_t versionMask, uint8_t type, uint8_t fsClass) {
  uint32_t readers = 0;
  switch (type) {
    case MBR_TYPE_FAT12:
    case MBR_TYPE_FAT16: readers = kReadsFat12And16; break;
    case MBR_TYPE_FAT16B: readers = kReadsFat16B; break;
    case MBR_TYPE_FAT32:
    case MBR_TYPE_FAT32X: readers = kReadsFat32; break;
    case MBR_TYPE_FAT16X: readers = kReadsFat16Lba; break;
    case MBR_TYPE_IFS: readers = FsClassHas(fsClass, FSC_OS2_IFS) ? OS_READS_IFS : 0; break;
    default: break;
  }
  return (versionMask & readers) != 0 ? 1 : 0;
}

uint32_t osSupportsPartitionType(uint8_t type, uint8_t fsClass) {
  return osSupportsPartitionTypeOn(osGetVersionMask(), type, fsClass);
}

// The drive number is one-based, 1 being A:. Both outputs are optional and are set to their "none"
// values first, so a caller must test those values even after KV_OK.
KVRET osGetDriveMapInfo(uint32_t drive, uint8_t* int13Unit, uint32_t* partitionStart) {
  if (int13Unit != nullptr) *int13Unit = OS_NO_INT13_UNIT;
  if (partitionStart != nullptr) *partitionStart = OS_NO_SECTOR;

  platform::DriveMapInfo info{};
  info.allocationLength = platform::kDriveMapInfoSize;
  platform::DiocRegisters regs{};
  regs.eax = platform::kDosIoctlBlockDevice;
  regs.ebx = drive;
  regs.ecx = platform::kGetDriveMapInfo;
  // Carry is set before the call, so a request that nobody handles reads as a failure and not as
  // an empty success.
  regs.flags = platform::kCarryFlag;
  // Two checks are needed: the device call itself can fail, or it can go through while the DOS
  // function reports an error in the carry flag.
  if (!platform::Vwin32DeviceIoControl(platform::kVwin32DiocDosIoctl, &regs, &info) ||
      (regs.flags & platform::kCarryFlag))
    return OS_DRIVE_MAP_FAILED;

  const uint32_t low = static_cast<uint32_t>(info.partitionStartRba & kLowHalfMask);
  const uint32_t high = static_cast<uint32_t>(info.partitionStartRba >> kHighHalfShift);
  DPRINTF("%c: ucFlags = 0x%02X %s,%s,%s,%s,%s", static_cast<char>(kFirstDriveLetter + drive - 1),
          info.flags, (info.flags & platform::kDriveMapLogical) ? "Log" : "",
          (info.flags & platform::kDriveMapPhysical) ? "Phy" : "",
          (info.flags & platform::kDriveMapProtModeOnly) ? "ProtOnly" : "",
          (info.flags & platform::kDriveMapEjectable) ? "Eject" : "",
          (info.flags & platform::kDriveMapNotify) ? "Notify" : "");
  DPRINTF(" ucInt13Unit = 0x%02X Child drives = 0x%08lX\n", info.int13Unit,
          static_cast<unsigned long>(info.associatedDriveMap));
  DPRINTF("  ulPartitionStartRBA Low = %lu High = %lu\n", static_cast<unsigned long>(low),
          static_cast<unsigned long>(high));
  // The outputs are filled only for a hard disk whose start fits in 32 bits. Unit 0x80 with start
  // 63 gives 0 and 63; a floppy unit, or a start with a nonzero high half, leaves the "none"
  // values and still returns KV_OK.
  if (info.int13Unit != platform::kNoInt13Unit && (info.int13Unit & kInt13HardDisk) &&
      high == 0) {
    if (int13Unit != nullptr) *int13Unit = info.int13Unit & kInt13UnitMask;
    if (partitionStart != nullptr) *partitionStart = low;
  }
  return KV_OK;
}

// No letter is ever reported as taken by the system.
uint32_t osGetUsedLetterMask() { return 0; }

// Windows 9x is told a FAT partition's new size through its device parameters.  This
// platform's system shows an image's partitions only through the engine, so there is nothing
// to tell it; a block device's partitions are also seen by the host's kernel, which is asked
// to read the table again.
KVRET NotifyPartitionSize(KVPARTITION* partition, const uint8_t* /*bootSector*/,
                          uint32_t* needsRestart, uint32_t startChanged) {
  // Returns without touching needsRestart, so the caller's value stands for a partition that has
  // no letter.
  if (partition == nullptr || !HasLetter(partition)) return KV_OK;
  // Restart is assumed from here on, and only the success branch at the end takes it back. A
  // letter not marked PART_LETTER_KNOWN leaves with 1 but without the library flag being set.
  if (needsRestart != nullptr) *needsRestart = 1;
  if (!(partition->flags & PART_LETTER_KNOWN)) return KV_OK;

  const uint32_t diskIndex = partition->disk != nullptr ? partition->disk->index : 0;
  // The reread comes before the test of startChanged, since a kernel that keeps the old table
  // needs the restart whether or not the start moved.
  const platform::TableReread reread = platform::RereadPartitionTable(diskIndex);
  if (reread == platform::TableReread::Busy) {
    DPRINTF("NotifyPartitionSize: the kernel holds disk %u busy and keeps its old table\n",
            diskIndex);
    TakeRestartPath(needsRestart);
  } else if (reread == platform::TableReread::Failed) {
    DPRINTF("NotifyPartitionSize: the kernel could not read the table of disk %u again\n",
            diskIndex);
    TakeRestartPath(needsRestart);
  } else if (startChanged) {
    // The system found the drive at its old first sector; it finds the new one at its next
    // start.
    DPRINTF("NotifyPartitionSize: %c: starts at a new sector; restart needed\n",
            partition->letter);
    TakeRestartPath(needsRestart);
  } else {
    DPRINTF("NotifyPartitionSize: Success\n");
    if (needsRestart != nullptr) *needsRestart = 0;
  }
  return KV_OK;
}

// First gives notice of the new size, then has the boot loader's start updated. An error in the
// first step returns before the loader is touched.
KVRET osNotifyPartitionChange(uint32_t operation, KVPARTITION* partition,
                              uint32_t* needsRestart, uint32_t oldFirstSector,
                              uint32_t newFirstSector) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  // Starts as 1 so that the error returns below report a restart; the notice or the missing letter
  // can clear it later.
  uint32_t restart = 1;
  // With OS_NO_SECTOR as the new start there is no sector to read and no size to announce, so a
  // lettered partition keeps restart at 1.
  if (newFirstSector != OS_NO_SECTOR) {
    uint8_t* sector = kvGetSectorBuffer();
    if (sector == nullptr) return ERR_NO_MEMORY;
    KVRET ret = KV_OK;
    // An unformatted partition has no boot sector worth reading, so zeros stand in for it.
    if (partition->fsClass == FS_UNFORMATTED) {
      std::memset(sector, 0, KV_SECTOR_SIZE);
    } else {
      KVHANDLE handle = 0;
      ret = kvLogOpen(partition, &handle);
      if (ret == KV_OK) {
        // The handle is closed whatever the read returns; ret keeps the read's result for the
        // check below.
        ret = kvLogRead(handle, 0, sector, 1);
        kvLogClose(handle);
      }
    }
    if (ret == KV_OK)
      NotifyPartitionSize(partition, sector, &restart, oldFirstSector != newFirstSector);
    // Freed before ret is tested, so the error return does not leak the buffer.
    kvFreeSectorBuffer(&sector);
    if (ret != KV_OK) {
      if (needsRestart != nullptr) *needsRestart = restart;
      return ret;
    }
  }
  KVRET ret = UpdateBootLoaderStart(operation, partition, oldFirstSector, newFirstSector);
  if (ret != KV_OK) {
    if (needsRestart != nullptr) *needsRestart = restart;
    return ret;
  }
  // Without a letter the system has no drive to refresh, which also overrides the 1 that
  // NotifyPartitionSize left untouched.
  if (!HasLetter(partition)) restart = 0;
  if (needsRestart != nullptr) *needsRestart = restart;
  return KV_OK;
}

// Accepts the notice and does nothing, so callers can treat creation like the other notified
// operations.
KVRET osNotifyCreate(const KVPARTITION* /*partition*/, uint8_t /*fsClass*/, char /*letter*/) {
  return KV_OK;
}

KVRET osNotifyDelete(const KVPARTITION* /*snapshot*/) { return KV_OK; }

bool kvIsRestartNeeded() { return (kvLibFlags & LIB_RESTART_NEEDED) != 0; }

// Clears one bit and keeps the rest, because kvLibFlags holds other library flags too.
void kvClearRestartNeeded() { kvLibFlags &= ~LIB_RESTART_NEEDED; }

// On NT the flag is set only with RESTART_FORCE. An unknown system, with mask 0, is treated like
// Windows 9x and sets it.
void kvSetRestartNeeded(uint32_t force) {
  if ((force & RESTART_FORCE) || !osIsWindowsNt(osGetVersionMask()))
    kvLibFlags |= LIB_RESTART_NEEDED;
}

// Looks at the partition's current letter and type, so the outcome depends on whether it is called
// before or after these change. NT systems leave early, which means the unforced request at the
// end does take effect.
void kvCheckRestartNeeded(uint32_t kind, const KVPARTITION* partition) {
  const uint32_t mask = osGetVersionMask();
  if (partition == nullptr || osIsWindowsNt(mask)) return;
  const bool letter = HasLetter(partition);
  const uint8_t type = partition->type;
  bool needed = false;
  switch (kind) {
    // These operations disturb a drive the system already shows, so the letter alone decides and
    // the type is not looked at.
    case OSOP_COPY:
    case OSOP_DELETE:
    case OSOP_HIDE:
      needed = letter;
      break;
    case OSOP_CREATE:
    case OSOP_UNHIDE:
    case OSOP_TYPE_CHANGE: {
      // A partition without a letter needs a restart when the system could show it as a new drive.
      // An unlettered FAT32 partition gives true on OS_WIN98 and false on OS_WIN95, while
      // unlettered FAT16 gives true on both.
      const bool readsFat32 = (mask & kWin95Osr2Or98) != 0;
      if (letter)
        needed = !IsFatType(type) && readsFat32 && !IsFat32Type(type);
      else
        needed = IsFatType(type) || (readsFat32 && IsFat32Type(type));
      break;
    }
    default:
      break;
  }
  if (!needed) return;
  DPRINTF("kvCheckRestartNeeded: operation %u on %s needs a restart\n", kind,
          kvDescribePartition(partition));
  kvSetRestartNeeded(0);
}

KVRET kvGetDosDate(KV_DOSDATE* date) {
  if (date == nullptr) return ERR_BAD_ARGUMENT;
  // One clock reading fills all the fields, so they agree with each other. kvGetDosTime takes its
  // own reading, so a date and time fetched as a pair can fall on either side of midnight.
  const platform::LocalTime now = platform::NowLocalTime();
  date->day = static_cast<uint8_t>(now.day);
  date->month = static_cast<uint8_t>(now.month);
  date->year = static_cast<uint16_t>(now.year);
  date->dayOfWeek = static_cast<uint16_t>(now.dayOfWeek);
  return KV_OK;
}

KVRET kvGetDosTime(KV_DOSTIME* time) {
  if (time == nullptr) return ERR_BAD_ARGUMENT;
  const platform::LocalTime now = platform::NowLocalTime();
  time->hour = static_cast<uint8_t>(now.hour);
  time->minute = static_cast<uint8_t>(now.minute);
  time->second = static_cast<uint8_t>(now.second);
  time->hundredths = 0;   // the machine's clock counts whole seconds
  return KV_OK;
}

KVRET kvTimeToDosDate(uint32_t unixSeconds, KV_DOSDATE* date) {
  uint16_t dosDate = 0;
  uint16_t dosTime = 0;
  // Zero seconds counts as "no time" and is refused. The checks run left to right, and the output
  // is written only after all of them pass.
  if (unixSeconds == 0 || date == nullptr || !UnixTimeToDosWords(unixSeconds, &dosDate, &dosTime))
    return ERR_BAD_ARGUMENT;
  // For 0x586F the low five bits give day 15, and shifting by 5 and masking gives month 3.
  date->day = static_cast<uint8_t>(dosDate & kDosDayMask);
  date->month = static_cast<uint8_t>((dosDate >> kDosMonthShift) & kDosMonthMask);
  date->year = static_cast<uint16_t>(dosDate >> kDosYearShift);
  // The DOS date word carries no weekday, so 0 here does not mean Sunday.
  date->dayOfWeek = 0;
  return KV_OK;
}

KVRET kvTimeToDosTime(uint32_t unixSeconds, KV_DOSTIME* time) {
  uint16_t dosDate = 0;
  uint16_t dosTime = 0;
  if (unixSeconds == 0 || time == nullptr || !UnixTimeToDosWords(unixSeconds, &dosDate, &dosTime))
    return ERR_BAD_ARGUMENT;
  // The hour fills the top five bits, so it needs no mask after the shift: 0x6DAF gives 13, and
  // the minute field below gives 45.
  time->hour = static_cast<uint8_t>(dosTime >> kDosHourShift);
  time->minute = static_cast<uint8_t>((dosTime >> kDosMinuteShift) & kDosMinuteMask);
  // The word counts two-second steps, so odd seconds are rounded down: 31 is stored as 15 and
  // comes back as 30.
  time->second = static_cast<uint8_t>((dosTime & kDosSecondsMask) * kDosSecondsUnit);
  time->hundredths = 0;
  return KV_OK;
}
