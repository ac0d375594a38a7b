// The disk library: open, the BIOS disks and their geometry, close.
#include "engine/kvlib2.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "engine/kvargs.h"
#include "engine/kverror.h"
#include "engine/kvmem.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"
#include "engine/move_resume.h"
#include "platform/disk_driver.h"
#include "platform/kvvxd.h"
#include "platform/winerror.h"
#include "platform/winver.h"

// Opens and closes the disk library. kvLibOpen turns command-line switches into kvLibFlags, checks
// the operating system and has LibOpenDisk build the list of disks: geometry, signature, partition
// tables, then drive letters. Disk records live in a fixed array and are chained from gFirstDisk,
// while partition records hang off each disk and are freed by kvFreePartitionList. The switches
// must be read before the disks, since they decide BIOS mode and the handling of table errors.
// kvLibClose flushes and tears this down, unless a restart is pending, in which case disks and
// handles stay.
uint32_t kvLibFlags = 0;

namespace {

// Records are reused by each open, and the slot number is the unit number. The linked list leaves
// out unusable units, so list position and slot can differ.
KVDISK gDisks[KV_MAX_DISKS];
KVDISK* gFirstDisk = nullptr;

constexpr uint32_t kMaxBiosCylinders = 1024;
constexpr uint32_t kMaxBiosHeads = 256;
constexpr uint32_t kMaxBiosSectorsPerTrack = 64;
constexpr uint32_t kMaxCylinders = 0xFFFF;       // the record's 16-bit cylinder count
constexpr uint32_t kMaxHeads = 256;
constexpr uint32_t kMaxSectorsPerTrack = 63;
constexpr uint64_t kSectorLimit = uint64_t{1} << 32;
constexpr const char kGeometrySwitch[] = "/USG=";
// The terminating zero is not counted, so the comparison covers five characters and the values
// start right after the equals sign.
constexpr size_t kGeometrySwitchLength = sizeof kGeometrySwitch - 1;

void LogGeometry(const platform::VxdGeometryRequest& g) {
  DPRINTF("\n Drive Info for Drive    0x%04x\n\n", g.unit);
  DPRINTF(" Actual Low sectors      0x%08x\n", g.actualLowSectors);
  DPRINTF(" Actual High sectors     0x%08x\n", g.actualHighSectors);
  DPRINTF(" Actual Block size       0x%08x\n", g.actualBlockSize);
  DPRINTF(" Actual Heads            0x%08x\n", g.actualHeads);
  DPRINTF(" Actual Cylinders        0x%08x\n", g.actualCylinders);
  DPRINTF(" Actual Sectors/Track    0x%08x\n", g.actualSectorsPerTrack);
  DPRINTF(" BIOS Low sectors        0x%08x\n", g.biosLowSectors);
  DPRINTF(" BIOS High sectors       0x%08x\n", g.biosHighSectors);
  DPRINTF(" BIOS Block size         0x%08x\n", g.biosBlockSize);
  DPRINTF(" BIOS Heads              0x%08x\n", g.biosHeads);
  DPRINTF(" BIOS Cylinders          0x%08x\n", g.biosCylinders);
  DPRINTF(" BIOS Sectors/Track      0x%08x\n", g.biosSectorsPerTrack);
  DPRINTF("\n\n");
}

// The first "/USG=" argument of the command line, or null.
const char* FirstGeometryOverride() {
  for (int32_t i = 1; i < kvArgs.count && kvArgs.table != nullptr; ++i) {
    const char* arg = kvArgs.table[i];
    if (arg != nullptr && strncasecmp(arg, kGeometrySwitch, kGeometrySwitchLength) == 0)
      return arg;
  }
  return nullptr;
}

// Moves p past the digits and leaves it on the first other character for the caller to check.
// Signs and spaces are refused, and value is written only on success.
bool ParseDecimal(const char*& p, uint32_t* value) {
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the number is.
    if (v > UINT32_MAX) return false;
    ++p;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// Reads the switch "PAM": a number of bytes to take from the heap and keep.
void ReservePamMemory() {
  char* value = nullptr;
  kvFindSwitch("PAM", &value, true);
  if (value == nullptr) return;
  // strtoull reports overflow through errno but does not clear it on success, so an old error
  // would otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts decimal, 0x and leading-zero octal: "0x10000" and "65536" both ask for 65536
  // bytes. The test below refuses a value with no digits, trailing text or a size beyond the
  // signed 32-bit argument of kvGetMemory.
  unsigned long long bytes = std::strtoull(value, &end, 0);
  void* block = nullptr;
  KVRET ret = ERR_BAD_ARGUMENT;
  if (errno == 0 && end != value && *end == '\0' && bytes <= INT32_MAX)
    ret = kvGetMemory(static_cast<int32_t>(bytes), &block);
  if (ret != KV_OK) {
    DPRINTF("kvLibOpen: /PAM failed %lu\n", static_cast<unsigned long>(ret));
  } else {
    DPRINTF("kvLibOpen: /PAM success. kvQueryCoreAvail = %lu\n",
            static_cast<unsigned long>(kvQueryCoreAvail()));
  }
  // The block is kept for the life of the process, as the switch asks.
}

void ReadSwitchFlags() {
  struct SwitchFlag {
    const char* name;
    uint32_t flag;
  };
  static constexpr SwitchFlag kSwitches[] = {
      {"IPE", LIB_IGNORE_PART_ERRORS}, {"DBG", LIB_DEBUG_ECHO}, {"IEB", LIB_IGNORE_EXT_BIOS},
      {"UEB", LIB_USE_EXT_BIOS},       {"MUP", LIB_MUP}};
  // A switch can only set its bit here; an absent one clears nothing, so kvLibOpen clears the bits
  // it wants fresh beforehand.
  for (const SwitchFlag& s : kSwitches) {
    char* found = nullptr;
    kvFindSwitch(s.name, &found, false);
    if (found != nullptr) kvLibFlags |= s.flag;
  }
}

// Absent ends the scan of units, Unusable skips one unit and lets the scan go on, and Present adds
// the disk to the list.
enum class UnitState { Absent, Unusable, Present };

// Fills disk record i from the driver's geometry.
UnitState ReadDiskGeometry(int i, KVDISK* disk) {
  platform::VxdGeometryRequest g{};
  g.unit = static_cast<uint32_t>(i) | KV_FIRST_BIOS_UNIT;
  if (!platform::KvVxdDeviceIoControl(platform::kVxdGetGeometry, &g, sizeof g))
    return UnitState::Absent;
  LogGeometry(g);

  uint32_t heads = g.biosHeads;
  uint32_t sectorsPerTrack = g.biosSectorsPerTrack;
  uint32_t cylinders = g.biosCylinders;
  const uint64_t actual = uint64_t{g.actualHighSectors} << 32 | g.actualLowSectors;
  // Both values are divisors below, so zero must be turned away here, before the record has been
  // changed.
  if (heads == 0 || sectorsPerTrack == 0 || heads > kMaxHeads ||
      sectorsPerTrack > kMaxSectorsPerTrack) {
    DPRINTF("LibOpenDisk: disk %d reports %u heads and %u sectors per track; not usable\n", i,
            heads, sectorsPerTrack);
    return UnitState::Unusable;
  }
  if (const platform::Disk* unit = platform::DiskDriver::Instance().Unit(static_cast<uint32_t>(i));
      unit != nullptr && !unit->Writable()) {
    DPRINTF("LibOpenDisk: disk %d refuses writes; nothing on it is changed\n", i);
    disk->flags |= DISK_WRITE_PROTECTED;
  }
  if (actual >= kSectorLimit) {
    DPRINTF("LibOpenDisk: disk %d holds %llu sectors; only the first 2^32 are offered and "
            "nothing is written\n",
            i, static_cast<unsigned long long>(actual));
    disk->flags |= DISK_TOO_LARGE;
  }
  // Cylinders implied by the real capacity. Example: 20,000,000 sectors with 255 heads and 63
  // sectors per track give 1244 whole cylinders; that exceeds 1024, so the extended BIOS is chosen
  // unless a switch decides otherwise.
  uint64_t n = actual / heads / sectorsPerTrack;
  DPRINTF("LibOpenDisk: BIOS Ex\n");

  // "IEB" is tested first and wins when both switches are given. Either one bypasses the geometry
  // test.
  if (kvLibFlags & LIB_IGNORE_EXT_BIOS) {
    DPRINTF("LibOpenDisk: /IEB (Ignore Extended BIOS)\n");
  } else if (kvLibFlags & LIB_USE_EXT_BIOS) {
    disk->flags |= DISK_EXTENDED_BIOS;
    DPRINTF("LibOpenDisk: /UEB (Use Extended BIOS)\n");
  } else if (n > kMaxBiosCylinders || heads > kMaxBiosHeads ||
             sectorsPerTrack > kMaxBiosSectorsPerTrack) {
    disk->flags |= DISK_EXTENDED_BIOS;
    DPRINTF("LibOpenDisk: Disk Geometry requires extended BIOS support\n");
  } else {
    DPRINTF("LibOpenDisk: Extended BIOS calls not used\n");
  }
  // A larger capacity raises the BIOS cylinder count, but a smaller one does not lower it here;
  // the fit check further down does that.
  if (n > cylinders) cylinders = static_cast<uint32_t>(n < kMaxCylinders ? n : kMaxCylinders);

  // The override comes after the extended BIOS choice, which therefore rests on the reported
  // geometry and not on these values.
  KV_GEOMETRY_OVERRIDE usg{};
  int applies = kvParseGeometryOverride(FirstGeometryOverride(), i, &usg);
  if (applies > 0) {
    cylinders = usg.cylinders;
    heads = usg.heads;
    sectorsPerTrack = usg.sectorsPerTrack;
  } else if (applies < 0) {
    DPRINTF("LibOpenDisk: /USG= for disk %d ignored: cylinders, heads and sectors per track "
            "must be 1-65535, 1-256 and 1-63\n",
            i + 1);
  }

  // Never offer more cylinders than the disk holds, nor more than 32-bit sector numbers reach.
  const uint64_t cylinderSize = uint64_t{heads} * sectorsPerTrack;
  // For a disk of 2^32 sectors or more the limit is 2^32 - 1, so that the total below still fits
  // its 32-bit field.
  const uint64_t reachable = actual < kSectorLimit ? actual : kSectorLimit - 1;
  if (cylinders > kMaxCylinders) cylinders = kMaxCylinders;
  // Example: an override of 2000 cylinders, 16 heads and 63 sectors needs 2,016,000 sectors; on a
  // disk of 1,000,000 it is cut to 992 cylinders, or 999,936 sectors. Rounding down leaves any
  // partial last cylinder out of totalSectors.
  if (uint64_t{cylinders} * cylinderSize > reachable) {
    uint32_t fits = static_cast<uint32_t>(reachable / cylinderSize);
    DPRINTF("LibOpenDisk: disk %d: %u cylinders do not fit its %llu sectors; %u used\n", i,
            cylinders, static_cast<unsigned long long>(actual), fits);
    cylinders = fits;
  }

  disk->index = static_cast<uint16_t>(i);
  disk->cylinders = static_cast<uint16_t>(cylinders);
  disk->heads = static_cast<uint16_t>(heads);
  disk->sectorsPerTrack = static_cast<uint16_t>(sectorsPerTrack);
  const uint64_t below1024 = cylinderSize * kMaxBiosCylinders;
  disk->sectorsBelow1024 = static_cast<uint32_t>(below1024 < kSectorLimit ? below1024
                                                                          : kSectorLimit - 1);
  disk->totalSectors = static_cast<uint32_t>(uint64_t{cylinders} * cylinderSize);
  // Without the extended BIOS only the first 1024 cylinders are usable. With 1244 cylinders of
  // 16,065 sectors, totalSectors is 19,984,860 but usableSectors drops to 16,450,560.
  disk->usableSectors = disk->totalSectors;
  if (!(disk->flags & DISK_EXTENDED_BIOS) && disk->usableSectors > disk->sectorsBelow1024)
    disk->usableSectors = disk->sectorsBelow1024;
  return UnitState::Present;
}

void LogDiskHeader(const KVDISK* disk) {
  DPRINTF("\n==============================================================\n");
  DPRINTF("Disk %u:  %u Cylinders, %u Heads, %u Sectors/Track.\n", disk->index, disk->cylinders,
          disk->heads, disk->sectorsPerTrack);
  DPRINTF("====================== Partition Tables ======================\n");
  DPRINTF("Partition      ----Begin----    ------End-----   Start     Num\n");
  DPRINTF("Sector  # Boot Cyl Head Sect FS  Cyl Head Sect    Sect   Sects\n");
  DPRINTF("------- - ---- --- ---- ---- -- ---- ---- ---- ------- -------\n");
}

// Works on a disk whose geometry is already filled in. Failure is not reported: without a buffer
// or a good read, the signature keeps the value from the record's reset.
void ReadDiskSignature(KVDISK* disk) {
  uint8_t* mbr = kvGetSectorBuffer();
  if (mbr == nullptr) return;
  if (kvPhysRead(disk, 0, mbr, 1) == KV_OK)
    disk->signature = GetLe32(mbr + MBR_DISK_SIGNATURE_OFFSET);
  kvFreeSectorBuffer(&mbr);
}

}  // namespace

// Returns 1 when the override is for this disk and valid, 0 when it is absent or names another
// disk, and -1 when it names this disk but is malformed or out of range. The output is written
// only for 1. For example, "/USG=1,1024,255,63" gives 1 for diskIndex 0 and 0 for diskIndex 1.
int kvParseGeometryOverride(const char* argument, int diskIndex, KV_GEOMETRY_OVERRIDE* out) {
  // "/USG=d,c,h,s": d is one digit, 1 = the first disk; only "/" introduces it.
  if (argument == nullptr || out == nullptr) return 0;
  if (strncasecmp(argument, kGeometrySwitch, kGeometrySwitchLength) != 0) return 0;
  const char* p = argument + kGeometrySwitchLength;
  if (p[0] != '0' + diskIndex + 1 || p[1] != ',') return 0;
  p += 2;
  uint32_t values[3];
  for (int k = 0; k < 3; ++k) {
    if (!ParseDecimal(p, &values[k])) return -1;
    // A comma must follow the first two numbers and is stepped over; after the third, the string
    // has to end.
    if (k < 2 && *p++ != ',') return -1;
  }
  if (*p != '\0') return -1;
  if (values[0] == 0 || values[0] > kMaxCylinders || values[1] == 0 || values[1] > kMaxHeads ||
      values[2] == 0 || values[2] > kMaxSectorsPerTrack)
    return -1;
  *out = {values[0], values[1], values[2]};
  return 1;
}

// The link is read before the record is freed, as it cannot be read afterwards. The disk record
// itself stays, ready for reuse, and an empty list is fine.
void kvFreePartitionList(KVDISK* disk) {
  KVPARTITION* p = disk->firstPartition;
  while (p != nullptr) {
    KVPARTITION* next = p->next;
    kvFreeMemory(&p);
    p = next;
  }
  disk->firstPartition = nullptr;
  disk->extended = nullptr;
}

KVRET kvGetFirstDisk(KVDISK** disk) {
  if (disk != nullptr) *disk = gFirstDisk;
  return KV_OK;
}

// Here n is a position in the list, not the unit number. If unit 1 was unusable, GetDiskByIndex(1)
// returns the disk whose index is 2. A negative n or one past the end gives null.
KVDISK* GetDiskByIndex(int n) {
  KVDISK* disk = gFirstDisk;
  for (int i = 0; i < n && disk != nullptr; ++i) disk = disk->next;
  return n < 0 ? nullptr : disk;
}

KVRET LibOpenDisk() {
  DPRINTF("\nLibOpenDisk ...");
  KVRET ret = KV_OK;
  KVDISK* previous = nullptr;
  gFirstDisk = nullptr;
  for (int i = 0; i < KV_MAX_DISKS; ++i) {
    KVDISK* disk = &gDisks[i];
    // The old list must go before the reset on the next line, which would drop the last pointer to
    // it.
    kvFreePartitionList(disk);
    *disk = KVDISK{};
    UnitState state = ReadDiskGeometry(i, disk);
    if (state == UnitState::Absent) break;
    if (state == UnitState::Unusable) {
      *disk = KVDISK{};
      continue;
    }
    // The disk joins the list before its tables are read, so a table error that ends the loop
    // still leaves it reachable from gFirstDisk.
    if (previous != nullptr) previous->next = disk;
    else gFirstDisk = disk;
    previous = disk;

    ReadDiskSignature(disk);
    LogDiskHeader(disk);
    // A move that a power loss interrupted: the tables as it left them go back, or forward.
    kvMoveJournalBeforeTables(disk);
    // The disk's tables become its partition records, checked, with their free space.
    ret = ReadPartitionTables(disk, (kvLibFlags & LIB_IGNORE_PART_ERRORS) != 0);
    if (ret != KV_OK) break;
    // And what of it was past its point of no return is finished.
    kvMoveJournalAfterTables(disk);
  }
  // Letters are matched to partition records, so all disks must be read first; SetWindowsPartition
  // then searches by letter and so has to come after DriveLetters.
  if (ret == KV_OK) ret = DriveLetters();
  if (ret == KV_OK) ret = SetWindowsPartition();
  DPRINTF("\nLibOpenDisk complete (kvRet == %lu)", static_cast<unsigned long>(ret));
  return ret;
}

// Each step relies on those before it: flags are cleared before the switches set them, and memory
// is opened before the reserve and the disks allocate. LIB_OPEN is set last, after every step has
// succeeded.
KVRET kvLibOpen() {
  DPRINTF("\nkvLibOpen ...");
  // A fresh open starts from the switches of this start alone, with no handle left open.
  kvLibFlags &= ~(LIB_IGNORE_PART_ERRORS | LIB_IGNORE_EXT_BIOS | LIB_USE_EXT_BIOS | LIB_MUP |
                  LIB_RESTART_NEEDED);
  kvLogCloseAll();
  ReadSwitchFlags();
  KVRET created = kvCreateErrorManager();
  if (created != KV_OK) return created;
  kvForgetMoveResumeReports();

  platform::OsVersionInfo version{};
  bool known = platform::GetVersionExA(&version);
  // On the Windows 95 family the high word of the build number repeats the version, so only the
  // low word is logged.
  DPRINTF("kvlib: OS Win32 %u.%u.%u Platform=%u\n", version.majorVersion,
          version.minorVersion, version.buildNumber & 0xFFFF, version.platformId);
  // Platform kPlatformWin32Windows is the Windows 95 family; NT-based systems are turned away
  // before any disk is read.
  if (!known || version.platformId != platform::kPlatformWin32Windows) return ERR_UNSUPPORTED_OS;

  // The disk driver and VWIN32 are the machine's stand-ins: always present.  The working
  // directory is left as it is; the machine folder holds the engine's files.
  DPRINTF("kvLibOpen: CreateFile Succeeded\n");
  LibOpenMem();
  ReservePamMemory();
  KVRET ret = LibOpenDisk();
  if (ret != KV_OK) return ret;
  kvLibFlags |= LIB_OPEN;
  DPRINTF("\nkvLibOpen complete (kvRet == %lu)", static_cast<unsigned long>(KV_OK));
  return KV_OK;
}

// A pending restart takes precedence in the result: ERR_MUST_REBOOT replaces any other code.
// Otherwise a LibCloseMem error comes before a flush error, and neither stops the rest of the
// teardown.
KVRET kvLibClose() {
  DPRINTF("\nkvLibClose ...");
  // What the engine wrote is on stable storage before it lets the disks go (a restart's
  // boot-time program, or another program, comes next).
  const KVRET flushed = kvPhysFlushAll();
  kvLibFlags &= ~LIB_OPEN;
  const bool restart = (kvLibFlags & LIB_RESTART_NEEDED) != 0;
  if (!restart) kvLogCloseAll();
  DPRINTF("kvLibClose: CloseHandle for VWIN32.vxd succeeded\n");
  DPRINTF("kvLibClose: CloseHandle for KVVxD.vxd succeeded\n");
  KVRET ret = LibCloseMem();
  kvDestroyErrorManager();
  // The lists are freed in every slot of the array, not just along the chain, and gFirstDisk is
  // cleared so that later lookups find no disks.
  if (!restart) {
    for (KVDISK& disk : gDisks) kvFreePartitionList(&disk);
    gFirstDisk = nullptr;
  }
  if (ret == KV_OK) ret = flushed;
  if (restart) ret = ERR_MUST_REBOOT;
  DPRINTF("\nkvLibClose complete (kvRet == %lu)", static_cast<unsigned long>(ret));
  return ret;
}
