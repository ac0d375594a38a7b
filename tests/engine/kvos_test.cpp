// The engine's Windows 9x services: the version mask, native partition types, restart rules,
// drive-map information and drive letters, partition-size notices, DOS date and time.
#include "engine/kvos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "platform/clock.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "platform/machine.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace kvos_test {

namespace {

using kvtest::AddPartition;
using kvtest::DebugCapture;
using kvtest::EngineSession;
using platform::WindowsVersion;

constexpr WindowsVersion kWin95 = WindowsVersion::Win95;
constexpr WindowsVersion kOsr2 = WindowsVersion::Win95Osr2;
constexpr WindowsVersion kWin98 = WindowsVersion::Win98;
constexpr WindowsVersion kNt = WindowsVersion::WinNt;

// Installs a machine for the life of the object (and forgets the drive map and the
// restart-needed flag on both ends).
class ScopedMachine {
 public:
  // The machine in force is copied into previous_ in the initialiser list, before the body
  // installs the new one; in the other order the destructor would put back the wrong machine. The
  // drive map and the restart flag are cleared after the switch, so nothing worked out for the old
  // machine carries over.
  explicit ScopedMachine(const platform::Machine& machine) : previous_(platform::CurrentMachine()) {
    platform::SetCurrentMachine(machine);
    platform::ResetDriveMap();
    kvClearRestartNeeded();
  }
  // Delegates to the constructor above, so both ways of making the object share one set-up. The
  // temporary from Make lives until that constructor returns.
  explicit ScopedMachine(WindowsVersion version, const char* windowsDir = "C:\\WINDOWS")
      : ScopedMachine(Make(version, windowsDir)) {}
  // Also clears the shared disk driver, because some tests hand it disks without an engine
  // session. Only the machine is put back: disks that were in the driver before this scope do not
  // return. A session declared after this object is destroyed before it, so it still shuts down
  // under the same machine.
  ~ScopedMachine() {
    platform::DiskDriver::Instance().Clear();
    platform::ResetDriveMap();
    kvClearRestartNeeded();
    platform::SetCurrentMachine(previous_);
  }
  static platform::Machine Make(WindowsVersion version, const char* windowsDir) {
    platform::Machine machine;
    machine.windows = version;
    machine.windowsDir = windowsDir;
    return machine;
  }

 private:
  platform::Machine previous_;
};

// The record starts zeroed, so its disk pointer is null and its sectors are 0. That is enough for
// the restart rules, which are tested on type and letter; a test that needs a place on a disk
// fills in disk, firstSector and sectorCount itself.
KVPARTITION Record(uint8_t type, char letter, uint32_t flags = PART_VALID) {
  KVPARTITION record{};
  record.type = type;
  record.letter = letter;
  record.flags = flags;
  record.tableSector = NO_TABLE_SECTOR;
  return record;
}

// ---------------------------------------------------------------------------------------------
// Version mask.

TEST(VersionMask, ComesFromTheMachinesWindowsValue) {
  const struct {
    const char* value;
    uint32_t mask;
  } cases[] = {{"95", OS_WIN95}, {"95osr2", OS_WIN95_OSR2}, {"98", OS_WIN98}, {"nt", OS_NT4}};
  for (const auto& c : cases) {
    // The machine goes through the ini parser instead of being filled in by hand, so each case
    // covers the whole way from the text of the windows key to the mask.
    platform::Machine machine;
    std::string error;
    ASSERT_TRUE(platform::ParseMachineIni(std::string("[machine]\nwindows = ") + c.value + "\n",
                                          "/tmp", machine, error))
        << error;
    ScopedMachine scoped(machine);
    EXPECT_EQ(osGetVersionMask(), c.mask) << c.value;
    // Both sides are true or false values: the NT test must say yes for the nt row and no for the
    // three Windows 9x rows.
    EXPECT_EQ(osIsWindowsNt(osGetVersionMask()), c.mask == OS_NT4) << c.value;
  }
}

// osVersionMaskOf works on the values it is given, so no machine is installed here. This lets the
// table reach DOS and NT versions that the machine's windows value cannot name in the test above.
TEST(VersionMask, ReadsTheVersionRecordAndTheDosVersion) {
  struct Case {
    const char* name;
    uint32_t platformId, major, minor;
    const char* csd;
    // The DOS minor version counts in hundredths, so 3.2 is written as 3 and 20, and 3.3 as 3 and
    // 30. The rows for platforms 1 and 2 leave both numbers at 0.
    uint32_t dosMajor, dosMinor;
    // A mask of 0 stands for a version the engine does not know, such as major 5 on the 9x
    // platform or major 6 on NT.
    uint32_t mask;
  } const cases[] = {
      {"Windows 98", 1, 4, 10, "", 0, 0, OS_WIN98},
      {"a later 4.x is Windows 98 too", 1, 4, 90, "", 0, 0, OS_WIN98},
      {"Windows 95", 1, 4, 0, "", 0, 0, OS_WIN95},
      {"service text A is still Windows 95", 1, 4, 0, " A", 0, 0, OS_WIN95},
      {"service text B in second place is OSR2", 1, 4, 0, " B", 0, 0, OS_WIN95_OSR2},
      {"service text C in first place is OSR2", 1, 4, 0, "C", 0, 0, OS_WIN95_OSR2},
      {"Windows 9x platform, major 5", 1, 5, 0, "", 0, 0, 0},
      {"NT 3", 2, 3, 51, "", 0, 0, OS_NT3},
      {"NT 4", 2, 4, 0, "Service Pack 6", 0, 0, OS_NT4},
      {"NT 5", 2, 5, 0, "", 0, 0, OS_NT5},
      {"NT 6", 2, 6, 0, "", 0, 0, 0},
      {"DOS 3.0", 0, 3, 10, "", 3, 0, OS_DOS_30_32},
      {"DOS 3.2", 0, 3, 10, "", 3, 20, OS_DOS_30_32},
      {"DOS 3.3", 0, 3, 10, "", 3, 30, OS_DOS_33},
      {"DOS 4", 0, 3, 10, "", 4, 0, OS_DOS_4},
      {"DOS 5", 0, 3, 10, "", 5, 0, OS_DOS_5},
      {"DOS 6.22", 0, 3, 10, "", 6, 22, OS_DOS_OTHER},
      {"DOS 7.0", 0, 3, 10, "", 7, 0, OS_DOS_70},
      {"DOS 7.1", 0, 3, 10, "", 7, 10, OS_DOS_71},
      {"DOS 8", 0, 3, 10, "", 8, 0, OS_DOS_OTHER},
  };
  for (const Case& c : cases) {
    platform::OsVersionInfo info{};
    info.platformId = c.platformId;
    info.majorVersion = c.major;
    info.minorVersion = c.minor;
    // The record was zeroed and the copy stops one byte short of the array, so the text ends in a
    // zero even if it fills the space.
    std::strncpy(info.csdVersion, c.csd, sizeof info.csdVersion - 1);
    EXPECT_EQ(osVersionMaskOf(info, c.dosMajor, c.dosMinor), c.mask) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Native partition types.

TEST(SupportedTypes, EachVersionReadsItsFatTypes) {
  struct Case {
    uint8_t type;
    // The class is given apart from the type because one type can hold several file systems: 0x07
    // appears once as NTFS and once as HPFS.
    uint8_t fsClass;
    bool win95, osr2, win98, nt;
  } const cases[] = {
      {0x01, FS_FAT, true, true, true, false},   {0x04, FS_FAT, true, true, true, false},
      {0x06, FS_FAT, true, true, true, false},   {0x0E, FS_FAT, true, true, true, false},
      {0x0B, FS_FAT32, false, true, true, false}, {0x0C, FS_FAT32, false, true, true, false},
      {0x07, FS_NTFS, false, false, false, false}, {0x07, FS_HPFS, false, false, false, false},
      {0x16, FS_FAT, false, false, false, false}, {0x1B, FS_FAT32, false, false, false, false},
      {0x05, FS_EXTENDED, false, false, false, false}, {0x83, FS_EXT2, false, false, false, false},
  };
  // Each version is paired with a small function that picks its column from a row, so one loop can
  // check all four columns. The lambdas capture nothing, which is what lets them convert to plain
  // function pointers.
  const std::pair<WindowsVersion, bool (*)(const Case&)> versions[] = {
      {kWin95, [](const Case& c) { return c.win95; }},
      {kOsr2, [](const Case& c) { return c.osr2; }},
      {kWin98, [](const Case& c) { return c.win98; }},
      {kNt, [](const Case& c) { return c.nt; }},
  };
  for (const auto& [version, expected] : versions) {
    ScopedMachine machine(version);
    for (const Case& c : cases) {
      // The answer is compared with exactly 1 or 0, so another non-zero value would fail here.
      EXPECT_EQ(osSupportsPartitionType(c.type, c.fsClass), expected(c) ? 1u : 0u)
          << "type " << int(c.type) << " class " << int(c.fsClass) << " version "
          << int(version);
    }
  }
}

// The mask is passed in directly, so DOS kinds and the IFS bit can be tried without a machine. The
// last row shows that an NT mask reads no FAT through this function, in line with the nt column of
// the table above.
TEST(SupportedTypes, DosKindsAndTheIfsBit) {
  struct Case {
    const char* name;
    uint32_t mask;
    uint8_t type, fsClass;
    uint32_t expected;
  } const cases[] = {
      {"FAT12 on DOS 3.0", OS_DOS_30_32, 0x01, FS_FAT, 1},
      {"FAT16B not on DOS 3.3", OS_DOS_33, 0x06, FS_FAT, 0},
      {"FAT16B on DOS 4", OS_DOS_4, 0x06, FS_FAT, 1},
      {"FAT16X not on DOS 5", OS_DOS_5, 0x0E, FS_FAT, 0},
      {"FAT16X on another DOS", OS_DOS_OTHER, 0x0E, FS_FAT, 1},
      {"FAT32 not on DOS 7.0", OS_DOS_70, 0x0B, FS_FAT32, 0},
      {"FAT32 on DOS 7.1", OS_DOS_71, 0x0C, FS_FAT32, 1},
      {"HPFS with the IFS bit", OS_READS_IFS, 0x07, FS_HPFS, 1},
      {"NTFS with the IFS bit", OS_READS_IFS, 0x07, FS_NTFS, 0},
      {"FAT on an NT mask", OS_NT4, 0x06, FS_FAT, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(osSupportsPartitionTypeOn(c.mask, c.type, c.fsClass), c.expected) << c.name;
}

// The engine's view of what Windows reads and the letters the machine gives must agree, or a
// partition would have a letter that the engine thinks the system cannot read.
TEST(SupportedTypes, AgreeWithTheTypesTheDriveMapLetters) {
  for (WindowsVersion version : {kWin95, kOsr2, kWin98}) {
    ScopedMachine machine(version);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int type = 0; type <= 0xFF; ++type) {
      const auto t = static_cast<uint8_t>(type);
      // The expected value takes no notice of the class, so the three classes must give the same
      // answer for a type. On Windows 98, for example, type 0x0B must count as readable even when
      // it comes with FS_FAT.
      for (uint8_t fsClass : {FS_FAT, FS_HPFS, FS_NTFS}) {
        EXPECT_EQ(osSupportsPartitionType(t, fsClass) != 0,
                  platform::WindowsMountsPartitionType(version, t))
            << "type " << type << " version " << int(version);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Restart rules.

struct RestartRow {
  const char* name;
  // Each kind is tried with each type of the row, so 3 kinds and 4 types make 12 checks per
  // version.
  std::vector<uint32_t> kinds;
  std::vector<uint8_t> types;
  // True gives the record the letter D, false gives it NO_LETTER. The rules are tested only for
  // having a letter, not for which one it is.
  bool letter;
  std::vector<WindowsVersion> restartOn;   // the versions on which a restart is needed
};

const std::vector<uint8_t> kFatTypes = {0x01, 0x04, 0x06, 0x0E};
const std::vector<uint8_t> kFat32Types = {0x0B, 0x0C};
// These are types outside the two FAT lists: 0x16 and 0x1B are the hidden forms of 0x06 and 0x0B,
// 0x05 is an extended partition and 0x00 an empty entry.
const std::vector<uint8_t> kOtherTypes = {0x83, 0x16, 0x1B, 0x07, 0x05, 0x00};
const std::vector<uint8_t> kAllTypes = {0x01, 0x06, 0x0B, 0x0C, 0x83, 0x16, 0x07};
const std::vector<uint32_t> kCopyDeleteHide = {OSOP_COPY, OSOP_DELETE, OSOP_HIDE};
const std::vector<uint32_t> kCreateUnhideType = {OSOP_CREATE, OSOP_UNHIDE, OSOP_TYPE_CHANGE};
// Operation numbers that must not ask for a restart, whatever the type and with or without a
// letter.
const std::vector<uint32_t> kOtherKinds = {0, 1, 5, 6, 7, 8, 9, 10, 14, 17, 19, 20, 101};

// Windows 95 parts from the other two versions in two of the create, unhide and type-change rows.
// Creating type 0x0B without a letter, for instance, needs no restart on Windows 95, which cannot
// read FAT32, but does on OSR2 and Windows 98, which would give it a letter.
const RestartRow kRestartRows[] = {
    {"copy, delete, hide of a lettered partition", kCopyDeleteHide, kAllTypes, true,
     {kWin95, kOsr2, kWin98}},
    {"copy, delete, hide of a partition without a letter", kCopyDeleteHide, kAllTypes, false, {}},
    {"create, unhide, type change: lettered FAT", kCreateUnhideType, kFatTypes, true, {}},
    {"create, unhide, type change: lettered FAT32", kCreateUnhideType, kFat32Types, true, {}},
    {"create, unhide, type change: lettered, another type", kCreateUnhideType, kOtherTypes, true,
     {kOsr2, kWin98}},
    {"create, unhide, type change: FAT without a letter", kCreateUnhideType, kFatTypes, false,
     {kWin95, kOsr2, kWin98}},
    {"create, unhide, type change: FAT32 without a letter", kCreateUnhideType, kFat32Types, false,
     {kOsr2, kWin98}},
    {"create, unhide, type change: another type without a letter", kCreateUnhideType,
     kOtherTypes, false, {}},
    {"other operations, lettered", kOtherKinds, kAllTypes, true, {}},
    {"other operations without a letter", kOtherKinds, kAllTypes, false, {}},
};

TEST(RestartRules, PerVersionKindTypeAndLetter) {
  for (WindowsVersion version : {kWin95, kOsr2, kWin98}) {
    ScopedMachine machine(version);
    for (const RestartRow& row : kRestartRows) {
      const bool expected = std::find(row.restartOn.begin(), row.restartOn.end(), version) !=
                            row.restartOn.end();
      for (uint32_t kind : row.kinds) {
        for (uint8_t type : row.types) {
          KVPARTITION p = Record(type, row.letter ? 'D' : NO_LETTER);
          // The check reports through the library-wide flag, which stays set until it is cleared.
          // Without this line the first combination that needs a restart would make the later ones
          // look the same.
          kvClearRestartNeeded();
          kvCheckRestartNeeded(kind, &p);
          EXPECT_EQ(kvIsRestartNeeded(), expected)
              << row.name << ": version " << int(version) << ", kind " << kind << ", type "
              << int(type);
        }
      }
    }
  }
}

TEST(RestartRules, WindowsNtNeedsNoneUnlessForced) {
  ScopedMachine machine(kNt);
  for (uint32_t kind : {OSOP_COPY, OSOP_CREATE, OSOP_DELETE, OSOP_HIDE, OSOP_TYPE_CHANGE}) {
    for (char letter : {'D', NO_LETTER}) {
      KVPARTITION p = Record(0x06, letter);
      // The flag is not cleared between rounds: it has to stay off throughout, so one wrong round
      // would show at once.
      kvCheckRestartNeeded(kind, &p);
      EXPECT_FALSE(kvIsRestartNeeded()) << kind << " " << letter;
    }
  }
  // On NT a plain request is ignored and only RESTART_FORCE sets the flag. The same call with 0
  // does set it on Windows 98, as the next test shows.
  kvSetRestartNeeded(0);
  EXPECT_FALSE(kvIsRestartNeeded());
  kvSetRestartNeeded(RESTART_FORCE);
  EXPECT_TRUE(kvIsRestartNeeded());
  kvClearRestartNeeded();
  EXPECT_FALSE(kvIsRestartNeeded());
  // Reads the bit itself, so kvIsRestartNeeded and kvLibFlags are shown to agree.
  EXPECT_EQ(kvLibFlags & LIB_RESTART_NEEDED, 0u);
}

TEST(RestartRules, TheFlagIsTheLibraryFlagsRestartBitAlone) {
  ScopedMachine machine(kWin98);
  // A second bit is switched on first, so the test can tell setting or clearing one bit from
  // overwriting the whole word.
  kvLibFlags |= LIB_DEBUG_ECHO;
  kvSetRestartNeeded(0);
  EXPECT_EQ(kvLibFlags & (LIB_RESTART_NEEDED | LIB_DEBUG_ECHO), LIB_RESTART_NEEDED | LIB_DEBUG_ECHO);
  kvClearRestartNeeded();
  EXPECT_EQ(kvLibFlags & (LIB_RESTART_NEEDED | LIB_DEBUG_ECHO), LIB_DEBUG_ECHO);
  // ScopedMachine clears only the restart flag, so the echo bit must be switched off by hand or it
  // would stay on for later tests.
  kvLibFlags &= ~LIB_DEBUG_ECHO;
}

// ---------------------------------------------------------------------------------------------
// Disks for the drive-letter tests: images partitioned by sfdisk.

struct ImageDisk {
  std::string path;
  // Owned here until a test moves it out into the list it gives to EngineSession.
  std::unique_ptr<platform::Disk> disk;
};

// The table is written by the sfdisk tool, not by the engine or by this file, so the drive map is
// tested against an independent writer. The image must exist at full size before sfdisk runs,
// since the partitions have to fit in it.
ImageDisk SfdiskImage(const kvtest::TempDir& dir, const std::string& name, uint64_t sectors,
                      const std::string& script) {
  ImageDisk out;
  out.path = dir / name;
  kvtest::MakeSparseImage(out.path, sectors);
  kvtest::Sfdisk(out.path, script);
  std::string error;
  auto backend = platform::OpenImageFile(out.path, false, error);
  // EXPECT is used because ASSERT returns without a value, which a function that returns an
  // ImageDisk does not allow.
  EXPECT_NE(backend, nullptr) << error;
  out.disk = std::make_unique<platform::Disk>(std::move(backend), platform::DiskGeometry{});
  return out;
}

// Sectors in one cylinder of 255 heads with 63 sectors each. The common size 16002 is this less
// 63, so a partition at sector 63 ends exactly with the first cylinder.
constexpr uint64_t kCyl = 16065;

// Disk 0: FAT16B, Linux, and an extended partition with a FAT16X logical; disk 1: FAT32.
const char kDisk0Script[] =
    "start=63, size=16002, type=6\n"
    "start=16065, size=16065, type=83\n"
    "start=32130, size=32130, type=5\n"
    "start=32193, size=16002, type=e\n";
const char kDisk1Script[] = "start=63, size=16002, type=b\n";

// The partition records of those disks, as the table reader gives them.
struct Records {
  // The records hang in the partition lists of the two disks; this struct only points at them.
  // Freeing a list makes its pointers here useless.
  KVPARTITION* fat16;
  KVPARTITION* linuxPart;
  KVPARTITION* extended;
  KVPARTITION* logical;
  KVPARTITION* fat32;
};

// Swaps the records the engine read at start for hand-made ones, so the letter tests begin from a
// known state. All pointers taken from the old lists are dead afterwards.
Records ReplaceRecords() {
  KVDISK* d0 = GetDiskByIndex(0);
  KVDISK* d1 = GetDiskByIndex(1);
  Records r{};
  // With a disk missing the result holds only null pointers. fat32 is filled in last, so a caller
  // that finds it non-null knows that both disks were there.
  if (d0 == nullptr || d1 == nullptr) return r;
  kvFreePartitionList(d0);
  kvFreePartitionList(d1);
  r.fat16 = AddPartition(d0, 63, 16002, 0x06);
  r.linuxPart = AddPartition(d0, kCyl, kCyl, 0x83);
  r.extended = AddPartition(d0, 2 * kCyl, 2 * kCyl, 0x05);
  r.extended->fsClass = FS_EXTENDED;
  // The logical partition starts 63 sectors into the extended one, at 2 * 16065 + 63 = 32193, as
  // in the sfdisk script. Letters are matched by start sector, so the two must agree.
  r.logical = AddPartition(d0, 2 * kCyl + 63, 16002, 0x0E);
  r.logical->flags |= PART_LOGICAL;
  r.fat32 = AddPartition(d1, 63, 16002, 0x0B);
  return r;
}

TEST(DriveLetters, GoToTheRecordsThatStartWhereTheSystemSays) {
  kvtest::TempDir dir;
  struct Case {
    const char* name;
    WindowsVersion version;
    const char* windowsDir;
    // Letters go to the primary partitions of all disks first, then to logical ones. Windows 98
    // thus gives C to the FAT16 primary, D to the FAT32 primary on disk 1 and E to the logical.
    // Windows 95 passes over FAT32, so the logical moves up to D. The second row also writes its
    // folder in lower case.
    char fat16, linuxPart, extended, logical, fat32;
    char windows;   // the letter of the record that gets the Windows flag
  } const cases[] = {
      {"Windows 98", kWin98, "D:\\WINDOWS", 'C', NO_LETTER, NO_LETTER, 'E', 'D', 'D'},
      {"Windows 95 gives FAT32 no letter", kWin95, "d:\\win", 'C', NO_LETTER, NO_LETTER, 'D',
       NO_LETTER, 'D'},
  };
  for (const Case& c : cases) {
    // The machine comes before the disks and the session, because the letters depend on the
    // Windows version in force when the drive map is built.
    ScopedMachine machine(c.version, c.windowsDir);
    std::vector<std::unique_ptr<platform::Disk>> disks;
    disks.push_back(SfdiskImage(dir, "d0.img", 5 * kCyl, kDisk0Script).disk);
    disks.push_back(SfdiskImage(dir, "d1.img", 2 * kCyl, kDisk1Script).disk);
    EngineSession engine(std::move(disks));
    ASSERT_EQ(engine.startResult(), KV_OK) << c.name;
    Records r = ReplaceRecords();
    ASSERT_NE(r.fat32, nullptr) << c.name;

    DebugCapture log;
    EXPECT_EQ(DriveLetters(), KV_OK) << c.name;
    const std::pair<KVPARTITION*, char> expected[] = {
        {r.fat16, c.fat16}, {r.linuxPart, c.linuxPart}, {r.extended, c.extended},
        {r.logical, c.logical}, {r.fat32, c.fat32}};
    for (auto [p, letter] : expected) {
      EXPECT_EQ(p->letter, letter) << c.name << " record at " << p->firstSector;
      // The flag must go with the letter in both directions: set on a lettered record, clear on
      // one without.
      EXPECT_EQ((p->flags & PART_LETTER_KNOWN) != 0, letter != NO_LETTER) << c.name;
    }
    // The text stops before the child-drive mask because the letters on disk 0 differ between the
    // two cases: C and E on Windows 98, C and D on Windows 95.
    EXPECT_NE(log.text().find("C: ucFlags = 0x01 Log,,,, ucInt13Unit = 0x80 Child drives = "),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("  ulPartitionStartRBA Low = 63 High = 0\n"), std::string::npos);

    EXPECT_EQ(SetWindowsPartition(), KV_OK) << c.name;
    for (auto [p, letter] : expected) {
      // Exactly the record with the Windows letter may carry the flag. In the second case that is
      // the logical partition, not the FAT32 one, although both cases name drive D.
      EXPECT_EQ((p->flags & PART_WINDOWS) != 0, letter == c.windows && letter != NO_LETTER)
          << c.name << " record at " << p->firstSector;
    }
    EXPECT_NE(log.text().find(" (pi == "), std::string::npos) << c.name;

    // Windows holds the volume it runs from: the engine cannot lock it, but locks the others.
    KVPARTITION* windows = FindPartitionByLetter(c.windows);
    ASSERT_NE(windows, nullptr) << c.name;
    // This expected is a new variable, the result of the lock, and hides the list of letters
    // above. Opening must work for both volumes; only the lock tells them apart.
    for (auto [p, expected] : {std::pair{windows, ERR_CANNOT_LOCK}, std::pair{r.fat16, KV_OK}}) {
      KVHANDLE h = 0;
      ASSERT_EQ(kvLogOpen(p, &h), KV_OK);
      EXPECT_EQ(kvLogLock(h), expected) << c.name << " " << p->letter;
      // Only a lock that was granted is given back, while the handle is closed in either case.
      if (expected == KV_OK) {
        EXPECT_EQ(kvLogUnlock(h, 0), KV_OK);
      }
      kvLogClose(h);
    }
    // ScopedMachine does not touch the volume locks, so they are reset here before the next case
    // opens its disks.
    platform::ResetVolumeLocks();
  }
}

// Deliberately not an error on this platform (under Windows 9x the open fails with 986 or
// 255): a machine may run Windows from a host folder, or have disks that Windows gives no
// letter.
TEST(DriveLetters, AMachineWithoutLettersStillOpens) {
  kvtest::TempDir dir;
  ScopedMachine machine(kWin95, "C:\\WINDOWS");
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(SfdiskImage(dir, "linux.img", 3 * kCyl, "start=63, size=16002, type=83\n").disk);
  // Capturing begins before the engine starts and is cleared right after, so the searches below
  // see only what the later calls write.
  DebugCapture log;
  EngineSession engine(std::move(disks));
  EXPECT_EQ(engine.startResult(), KV_OK);
  log.clear();
  KVDISK* d0 = GetDiskByIndex(0);
  ASSERT_NE(d0, nullptr);
  kvFreePartitionList(d0);
  KVPARTITION* p = AddPartition(d0, 63, 16002, 0x83);
  EXPECT_EQ(DriveLetters(), KV_OK);
  EXPECT_EQ(p->letter, NO_LETTER);
  EXPECT_NE(log.text().find("DriveLetters: Query NT for Drive Letters\n"), std::string::npos);
  EXPECT_NE(log.text().find("DriveLetters: no partition has a drive letter (last query 255)"),
            std::string::npos)
      << log.text();
  // A Windows folder whose drive has no partition record is no failure: the call succeeds, flags
  // nothing and only leaves a line in the log.
  EXPECT_EQ(SetWindowsPartition(), KV_OK);
  EXPECT_EQ(p->flags & PART_WINDOWS, 0u);
  EXPECT_NE(log.text().find("\nSetWindowsPartition error (pi not found)"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Drive-map information.

void PutLe32(uint8_t* p, uint32_t v) {
  // Lowest byte first, as partition tables store numbers: 0xFFF00000 becomes 00 00 F0 FF.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes one partition-table sector with a data entry and an optional link entry. The numbers go
// in as given, so the caller must make them relative: a logical partition counts from its own
// table sector, a link from the start of the whole extended partition.
void WriteTable(platform::Disk& disk, uint64_t lba, uint8_t type, uint32_t start, uint32_t count,
                uint8_t linkType = 0, uint32_t linkStart = 0, uint32_t linkCount = 0) {
  std::vector<uint8_t> sector(512, 0);
  // The four 16-byte entries begin at 0x1BE. Within an entry the type is at byte 4, the start at 8
  // and the count at 12; the second entry follows 16 bytes later. With the default arguments it
  // stays all zero, which means unused.
  uint8_t* e = sector.data() + 0x1BE;
  e[4] = type;
  PutLe32(e + 8, start);
  PutLe32(e + 12, count);
  e[16 + 4] = linkType;
  PutLe32(e + 16 + 8, linkStart);
  PutLe32(e + 16 + 12, linkCount);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  uint32_t error = 0;
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(disk.Write(lba, 1, sector.data(), error));
}

TEST(DriveMapInfo, GivesTheUnitAndStartOfPartitionsBelowTwoToThe32) {
  // The lambda runs on the spot, so the machine already has its CD-ROM folder when ScopedMachine
  // installs it.
  ScopedMachine scoped([] {
    platform::Machine m = ScopedMachine::Make(kWin98, "C:\\WINDOWS");
    m.drives = {{'R', "/m/cd", platform::DriveType::CdRom}};
    return m;
  }());
  // Disk 0: FAT16B at 63.  Disk 1: an extended partition near 2^32 whose first logical FAT16B
  // starts past 2^32 and whose second starts below it.
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(std::make_unique<platform::Disk>(platform::MakeMemoryDisk(uint64_t{1} << 20),
                                                   platform::DiskGeometry{}));
  // 2^33 sectors, so that a partition starting past 2^32 still lies on the disk.
  disks.push_back(std::make_unique<platform::Disk>(platform::MakeMemoryDisk(uint64_t{1} << 33),
                                                   platform::DiskGeometry{}));
  const uint32_t ext = 0xFFF00000u;
  WriteTable(*disks[0], 0, 0x06, 63, 16002);
  WriteTable(*disks[1], 0, 0x06, 63, 16002, 0x05, ext, 0x40000000u);
  // The first logical starts at 0xFFF00000 + 0x00200000 = 0x100100000, which is 2^32 + 1048576;
  // the log shows it as High 1 and Low 1048576. The link leads to a second table at ext + 0x1000.
  WriteTable(*disks[1], ext, 0x06, 0x00200000u, 1000, 0x05, 0x1000, 0x1000);
  WriteTable(*disks[1], uint64_t{ext} + 0x1000, 0x06, 63, 1000);
  // No engine session is used: the queries go to the driver's disks directly. The list is moved
  // away here, and ScopedMachine clears the driver at the end.
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  // C: disk 0; D: disk 1 primary; E: the logical past 2^32; F: the logical below it.

  struct Case {
    const char* name;
    // Drives count from 1 for A, so 3 is C and 18 is R. The child-drive mask in the log counts
    // from bit 0 for A: D, E and F give 0x08 + 0x10 + 0x20 = 0x38.
    uint32_t drive;
    KVRET ret;
    // The disk number without the 0x80 that the log shows: 0x81 there is unit 1 here. A start that
    // does not fit in 32 bits yields OS_NO_INT13_UNIT and OS_NO_SECTOR with KV_OK, rather than a
    // cut-off sector number.
    uint8_t unit;
    uint32_t start;
    const char* line;   // a log line the query writes; null: none
  } const cases[] = {
      {"partition of disk 0", 3, KV_OK, 0, 63,
       "C: ucFlags = 0x01 Log,,,, ucInt13Unit = 0x80 Child drives = 0x00000004\n"
       "  ulPartitionStartRBA Low = 63 High = 0\n"},
      {"partition of disk 1", 4, KV_OK, 1, 63,
       "D: ucFlags = 0x01 Log,,,, ucInt13Unit = 0x81 Child drives = 0x00000038\n"},
      {"partition past 2^32", 5, KV_OK, OS_NO_INT13_UNIT, OS_NO_SECTOR,
       "  ulPartitionStartRBA Low = 1048576 High = 1\n"},
      {"logical partition below 2^32", 6, KV_OK, 1, ext + 0x1000 + 63, nullptr},
      {"CD-ROM folder", 18, KV_OK, OS_NO_INT13_UNIT, OS_NO_SECTOR,
       "R: ucFlags = 0x09 Log,,,Eject, ucInt13Unit = 0xFF Child drives = 0x00020000\n"},
      {"letter without a drive", 7, OS_DRIVE_MAP_FAILED, OS_NO_INT13_UNIT, OS_NO_SECTOR, nullptr},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    // Both outputs begin with a value no row expects, so the checks prove that the call writes
    // them even when it fails.
    uint8_t unit = 0x55;
    uint32_t start = 0x55;
    EXPECT_EQ(osGetDriveMapInfo(c.drive, &unit, &start), c.ret) << c.name;
    EXPECT_EQ(unit, c.unit) << c.name;
    EXPECT_EQ(start, c.start) << c.name;
    if (c.line != nullptr) {
      EXPECT_NE(log.text().find(c.line), std::string::npos) << c.name << "\n" << log.text();
    }
    if (c.ret != KV_OK) {
      EXPECT_EQ(log.text(), "") << c.name;
    }
  }
  EXPECT_EQ(osGetUsedLetterMask(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Partition-size notices.

TEST(NotifyPartitionSize, OnAnImageTheSystemTakesTheSizeUnlessTheStartMoved) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk0.img";
  kvtest::MakeSparseImage(image, 2 * kCyl);
  struct Case {
    const char* name;
    WindowsVersion version;
    char letter;
    bool reported;
    uint32_t startChanged;
    // A 7 afterwards means the call left the value alone, which is what happens for a partition
    // without a letter.
    uint32_t needsRestart;   // what the out value holds afterwards (preset 7)
    // The out value and the library flag are separate answers. An unreported letter gives 1 in the
    // first but leaves the flag off, and on NT a moved start does the same.
    bool flag;
    bool success;            // "NotifyPartitionSize: Success" logged
  } const cases[] = {
      {"no letter: nothing to tell", kWin98, NO_LETTER, false, 0, 7, false, false},
      {"no letter, start moved", kWin98, NO_LETTER, false, 1, 7, false, false},
      {"a letter the system did not report", kWin98, 'E', false, 0, 1, false, false},
      {"a reported letter", kWin98, 'C', true, 0, 0, false, true},
      {"a reported letter on Windows 95", kWin95, 'C', true, 0, 0, false, true},
      {"a reported letter whose start moved", kWin98, 'C', true, 1, 1, true, false},
      {"a moved start on NT sets no flag", kNt, 'C', true, 1, 1, false, false},
  };
  for (const Case& c : cases) {
    platform::Machine m = ScopedMachine::Make(c.version, "C:\\WINDOWS");
    m.disks.push_back({image, std::nullopt, false, {}});
    ScopedMachine scoped(m);
    std::string error;
    // The disks are loaded after the machine is installed, and ScopedMachine's destructor takes
    // them out of the driver again before the next case.
    ASSERT_TRUE(platform::DiskDriver::Instance().LoadMachineDisks(m, error)) << error;
    KVDISK disk{};
    // PART_LETTER_KNOWN marks a letter that came from the system; without it the record has a
    // letter the system did not report.
    KVPARTITION p = Record(0x06, c.letter, PART_VALID | (c.reported ? PART_LETTER_KNOWN : 0));
    p.disk = &disk;
    p.firstSector = 63;
    p.sectorCount = 16002;
    std::vector<uint8_t> boot(512, 0);
    uint32_t needsRestart = 7;
    DebugCapture log;
    EXPECT_EQ(NotifyPartitionSize(&p, boot.data(), &needsRestart, c.startChanged), KV_OK) << c.name;
    EXPECT_EQ(needsRestart, c.needsRestart) << c.name;
    EXPECT_EQ(kvIsRestartNeeded(), c.flag) << c.name;
    EXPECT_EQ(log.text().find("NotifyPartitionSize: Success\n") != std::string::npos, c.success)
        << c.name << "\n" << log.text();
  }
}

TEST(NotifyPartitionChange, ReadsTheNewBootSectorAndAnnounces) {
  struct Case {
    const char* name;
    char letter;
    uint8_t fsClass;
    uint32_t oldFirst, newFirst;
    bool badFirstSector;
    KVRET ret;
    // Unlike NotifyPartitionSize, this call writes the out value even without a letter: 0 replaces
    // the preset 7.
    uint32_t needsRestart;
    bool flag;
    // The unformatted row also plants a read fault. If the sector were read after all, the result
    // would be ERR_READ_FAULT instead of KV_OK.
    bool readsFirstSector;
  } const cases[] = {
      {"no letter", NO_LETTER, FS_FAT, 63, 63, false, KV_OK, 0, false, true},
      {"no letter, moved", NO_LETTER, FS_FAT, 100, 63, false, KV_OK, 0, false, true},
      {"reported letter", 'C', FS_FAT, 63, 63, false, KV_OK, 0, false, true},
      {"reported letter, moved", 'C', FS_FAT, 100, 63, false, KV_OK, 1, true, true},
      {"unformatted: no sector read", 'C', FS_UNFORMATTED, 63, 63, true, KV_OK, 0, false, false},
      {"unreadable first sector", 'C', FS_FAT, 63, 63, true, ERR_READ_FAULT, 1, false, true},
      {"no new start given", 'C', FS_FAT, 63, OS_NO_SECTOR, false, KV_OK, 1, false, false},
      {"no new start, no letter", NO_LETTER, FS_FAT, 63, OS_NO_SECTOR, false, KV_OK, 0, false, false},
  };
  for (const Case& c : cases) {
    ScopedMachine scoped(kWin98);
    EngineSession engine(kvtest::OneDisk(kvtest::MemoryDisk(2 * kCyl)));
    ASSERT_EQ(engine.startResult(), KV_OK);
    KVPARTITION* p = AddPartition(GetDiskByIndex(0), 63, 16002, 0x06, c.letter);
    p->fsClass = c.fsClass;
    if (c.letter != NO_LETTER) p->flags |= PART_LETTER_KNOWN;
    // Planted after the session has started, so that only the notice can run into it.
    if (c.badFirstSector) engine.driverDisk(0)->Faults().badRead[63] = platform::kErrorReadFault;
    // The start of the engine reads the disk too; without this its requests would count as reads
    // by the notice.
    engine.driverDisk(0)->ClearLogs();
    kvClearRestartNeeded();
    uint32_t needsRestart = 7;
    EXPECT_EQ(osNotifyPartitionChange(OSOP_CREATE, p, &needsRestart, c.oldFirst, c.newFirst), c.ret)
        << c.name;
    EXPECT_EQ(needsRestart, c.needsRestart) << c.name;
    EXPECT_EQ(kvIsRestartNeeded(), c.flag) << c.name;
    bool read = false;
    for (const auto& request : engine.driverDisk(0)->RequestLog())
      read |= request.op == platform::DiskRequest::Op::Read && request.lba == 63;
    EXPECT_EQ(read, c.readsFirstSector) << c.name;
    // Without an out value the call still works.
    EXPECT_EQ(osNotifyPartitionChange(OSOP_CREATE, p, nullptr, c.oldFirst, c.newFirst), c.ret)
        << c.name;
    kvClearRestartNeeded();
  }
}

// ---------------------------------------------------------------------------------------------
// DOS date and time.

class DosClock : public ::testing::Test {
 protected:
  // Runs after a failed test as well, so a fixed clock cannot leak into other tests.
  void TearDown() override { platform::SetClockOverride(std::nullopt); }
};

TEST_F(DosClock, TodayComesFromTheMachineClock) {
  platform::SetClockOverride(1797062598);   // Saturday 2026-12-12 08:03:18 UTC
  KV_DOSDATE date{};
  KV_DOSTIME time{};
  time.hundredths = 99;
  EXPECT_EQ(kvGetDosDate(&date), KV_OK);
  EXPECT_EQ(kvGetDosTime(&time), KV_OK);
  EXPECT_EQ(date.day, 12);
  EXPECT_EQ(date.month, 12);
  EXPECT_EQ(date.year, 2026);
  // Days count from 0 for Sunday, so Saturday is 6.
  EXPECT_EQ(date.dayOfWeek, 6);
  EXPECT_EQ(time.hour, 8);
  EXPECT_EQ(time.minute, 3);
  EXPECT_EQ(time.second, 18);
  EXPECT_EQ(time.hundredths, 0);
}

TEST_F(DosClock, SecondsSince1970BecomeDosFields) {
  // DOS time begins in 1980 and counts seconds in steps of two. 951868799 is 2000-02-29 23:59:59,
  // which becomes year 20 and second 58. Anything before 315532800, the start of 1980, is refused.
  struct Case {
    const char* name;
    uint32_t seconds;
    KVRET ret;
    uint8_t day, month;
    uint16_t yearsSince1980;
    uint8_t hour, minute, second;
  } const cases[] = {
      {"the first DOS second", 315532800, KV_OK, 1, 1, 0, 0, 0, 0},
      {"a leap day, odd seconds rounded down", 951868799, KV_OK, 29, 2, 20, 23, 59, 58},
      {"an afternoon in 2099", 4102407461u, KV_OK, 31, 12, 119, 13, 37, 40},
      {"the last 32-bit second", 0xFFFFFFFFu, KV_OK, 7, 2, 126, 6, 28, 14},
      {"the second before DOS time", 315532799, ERR_BAD_ARGUMENT, 0, 0, 0, 0, 0, 0},
      {"one second after 1970", 1, ERR_BAD_ARGUMENT, 0, 0, 0, 0, 0, 0},
      {"zero", 0, ERR_BAD_ARGUMENT, 0, 0, 0, 0, 0, 0},
  };
  platform::SetClockOverride(1797062598);   // the clock plays no part in a conversion
  for (const Case& c : cases) {
    KV_DOSDATE date{};
    KV_DOSTIME time{};
    // Odd presets, so the zero checks below prove that the conversion writes these two fields.
    date.dayOfWeek = 0x5555;
    time.hundredths = 0x55;
    EXPECT_EQ(kvTimeToDosDate(c.seconds, &date), c.ret) << c.name;
    EXPECT_EQ(kvTimeToDosTime(c.seconds, &time), c.ret) << c.name;
    // The fields of a refused time are not checked; the zeros in those rows only fill the table.
    if (c.ret != KV_OK) continue;
    EXPECT_EQ(date.day, c.day) << c.name;
    EXPECT_EQ(date.month, c.month) << c.name;
    // Here the field counts from 1980, while kvGetDosDate puts the full year, such as 2026, in the
    // same field.
    EXPECT_EQ(date.year, c.yearsSince1980) << c.name;
    EXPECT_EQ(date.dayOfWeek, 0) << c.name;
    EXPECT_EQ(time.hour, c.hour) << c.name;
    EXPECT_EQ(time.minute, c.minute) << c.name;
    EXPECT_EQ(time.second, c.second) << c.name;
    EXPECT_EQ(time.hundredths, 0) << c.name;
  }
  // The time itself is valid, as the first row shows, so the refusal can only come from the null
  // pointer.
  EXPECT_EQ(kvTimeToDosDate(315532800, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(kvTimeToDosTime(315532800, nullptr), ERR_BAD_ARGUMENT);
}

}  // namespace

}  // namespace kvos_test
