// machine.ini parsing, the machine folder, and the default machine.
#include "platform/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "platform/clock.h"
#include "platform/winerror.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace machine_test {

namespace {

using platform::DriveType;
using platform::Machine;
using platform::WindowsVersion;

// Relative paths in the texts are joined to this folder, so "disks/a.img" has to come back as
// "/machines/m/disks/a.img". No test here creates it; the expected results are worked out from the
// path text alone.
constexpr const char* kFolder = "/machines/m";
// Put into HOME by both table tests, so that the home folder cases give the same result whichever
// account runs them.
constexpr const char* kFakeHome = "/home/kvtester";

// ---------------------------------------------------------------------------------------
// Good texts

struct GoodCase {
  // Shown through SCOPED_TRACE, which is how a failure in the shared loop is tied to its case.
  const char* name;
  std::string text;
  // Runs after a successful parse and gets the filled machine. A failed ASSERT in it ends this
  // function but not the loop over the cases.
  std::function<void(const Machine&)> check;
};

// The table is a function-local static, built on the first call and returned by reference, so no
// strings or function objects are built at program start.
const std::vector<GoodCase>& GoodCases() {
  static const std::vector<GoodCase> cases = {
      {"empty text gives the default machine", "",
       [](const Machine& m) {
         // The folder comes from the caller's argument and not from the text, so it is set even
         // when the text is empty.
         EXPECT_EQ(m.folder, kFolder);
         EXPECT_EQ(m.windows, WindowsVersion::Win98);
         EXPECT_EQ(m.windowsDir, "C:\\WINDOWS");
         EXPECT_EQ(m.systemDir, "C:\\WINDOWS\\SYSTEM");
         EXPECT_EQ(m.memoryCapMiB, 64u);
         EXPECT_EQ(m.refusedLockLetters, "");
         EXPECT_TRUE(m.disks.empty());
         EXPECT_TRUE(m.drives.empty());
       }},
      {"every key, odd case and spacing, comments",
       "; a comment\n"
       "  # another comment\n"
       "\n"
       "[ Machine ]\n"
       "WINDOWS=95osr2\n"
       "\twindows_dir =  d:\\WIN95  \n"
       "System_Dir = D:\\WIN95\\SYSTEM\n"
       "memory_mb = 4096\n"
       "refuse_lock = d, E ,f\n"
       "[DISK0]\n"
       "path = disks/a.img\n"
       "geometry = 1024 / 16 / 63\n"
       "read_only = 1\n"
       "bad_read = 100, 200:23\n"
       "bad_write = 300:19\n"
       "transient = 400:3, 500:1:21\n"
       "power_loss_after = 0\n"
       "[disk1]\n"
       "Path = /dev/sdz\n"
       "geometry = 128/32\n"
       "read_only = 0\n"
       "[Drives]\n"
       "c = ../shared/./drive_c\n"
       "E = /srv/cd, CDROM\n"
       "a = floppy ,removable\n"
       "N = /net/share/, network\n"
       "D = drive_d, fixed\n",
       [](const Machine& m) {
         EXPECT_EQ(m.windows, WindowsVersion::Win95Osr2);
         // The text has "d:\WIN95" with blanks on both sides: the drive letter is raised to upper
         // case and the blanks are dropped.
         EXPECT_EQ(m.windowsDir, "D:\\WIN95");
         EXPECT_EQ(m.systemDir, "D:\\WIN95\\SYSTEM");
         EXPECT_EQ(m.memoryCapMiB, 4096u);
         // "d, E ,f" is packed into one string of capitals, with commas and blanks removed.
         EXPECT_EQ(m.refusedLockLetters, "DEF");
         // An ASSERT, because the lines below index the vector and must not run if it is shorter.
         ASSERT_EQ(m.disks.size(), 2u);
         const platform::MachineDisk& d0 = m.disks[0];
         EXPECT_EQ(d0.path, "/machines/m/disks/a.img");
         ASSERT_TRUE(d0.geometry.has_value());
         EXPECT_EQ(d0.geometry->cylinders, 1024u);
         EXPECT_EQ(d0.geometry->heads, 16u);
         EXPECT_EQ(d0.geometry->sectorsPerTrack, 63u);
         EXPECT_TRUE(d0.readOnly);
         // One read_only key sets two fields, the disk's own flag and the one in its fault plan. A
         // change that sets one without the other fails here.
         EXPECT_TRUE(d0.faults.readOnly);
         // An entry is a sector with an optional error code after a colon. Plain 100 takes the
         // default read fault, while 200:23 carries its own code, which is kErrorCrc.
         EXPECT_EQ(d0.faults.badRead,
                   (std::map<uint64_t, uint32_t>{{100, platform::kErrorReadFault},
                                                 {200, platform::kErrorCrc}}));
         EXPECT_EQ(d0.faults.badWrite,
                   (std::map<uint64_t, uint32_t>{{300, platform::kErrorWriteProtect}}));
         // A transient entry is sector:failures with an optional third field for the error. 400:3
         // fails three times with the default read fault; 500:1:21 fails once with the not-ready
         // error.
         ASSERT_EQ(d0.faults.transient.size(), 2u);
         EXPECT_EQ(d0.faults.transient.at(400).failures, 3u);
         EXPECT_EQ(d0.faults.transient.at(400).error, platform::kErrorReadFault);
         EXPECT_EQ(d0.faults.transient.at(500).failures, 1u);
         EXPECT_EQ(d0.faults.transient.at(500).error, platform::kErrorNotReady);
         // Zero is a real setting and differs from a missing key: here the optional holds 0, while
         // disk1, which lacks the key, must hold no value at all.
         EXPECT_EQ(d0.faults.powerLossAfterSectors, std::optional<uint64_t>(0));
         const platform::MachineDisk& d1 = m.disks[1];
         EXPECT_EQ(d1.path, "/dev/sdz");
         ASSERT_TRUE(d1.geometry.has_value());
         // With two fields the geometry is heads/sectors, so 128/32 gives 128 heads and 32 sectors
         // per track, and the cylinder count stays 0 to show that none was given.
         EXPECT_EQ(d1.geometry->cylinders, 0u);
         EXPECT_EQ(d1.geometry->heads, 128u);
         EXPECT_EQ(d1.geometry->sectorsPerTrack, 32u);
         EXPECT_FALSE(d1.readOnly);
         EXPECT_FALSE(d1.faults.readOnly);
         EXPECT_TRUE(d1.faults.badRead.empty());
         EXPECT_FALSE(d1.faults.powerLossAfterSectors.has_value());
         // Guards the loop below, which indexes m.drives by position in the want table.
         ASSERT_EQ(m.drives.size(), 5u);
         struct Want {
           char letter;
           const char* folder;
           DriveType type;
         };
         // The drives are expected in the order of the text, not by letter. "../shared/./drive_c"
         // is taken from /machines/m and tidied to /machines/shared/drive_c, the trailing slash of
         // "/net/share/" goes, and a drive without a type is Fixed.
         const Want want[] = {{'C', "/machines/shared/drive_c", DriveType::Fixed},
                              {'E', "/srv/cd", DriveType::CdRom},
                              {'A', "/machines/m/floppy", DriveType::Removable},
                              {'N', "/net/share", DriveType::Network},
                              {'D', "/machines/m/drive_d", DriveType::Fixed}};
         for (size_t i = 0; i < std::size(want); ++i) {
           EXPECT_EQ(m.drives[i].letter, want[i].letter) << i;
           EXPECT_EQ(m.drives[i].hostFolder, want[i].folder) << i;
           EXPECT_EQ(m.drives[i].type, want[i].type) << i;
         }
       }},
      {"windows 95", "[machine]\nwindows = 95\n",
       [](const Machine& m) { EXPECT_EQ(m.windows, WindowsVersion::Win95); }},
      {"windows NT in upper case", "[machine]\nwindows = NT\n",
       [](const Machine& m) { EXPECT_EQ(m.windows, WindowsVersion::WinNt); }},
      {"windows 98", "[machine]\nwindows = 98\n",
       [](const Machine& m) { EXPECT_EQ(m.windows, WindowsVersion::Win98); }},
      {"BOM, CRLF line ends and no final newline",
       "\xEF\xBB\xBF[machine]\r\nmemory_mb = 8\r\n\r\n[disk0]\r\npath = x.img",
       [](const Machine& m) {
         EXPECT_EQ(m.memoryCapMiB, 8u);
         ASSERT_EQ(m.disks.size(), 1u);
         // This value sits on the last line, which has no newline after it, so the end of the text
         // must close a line just as a line end does.
         EXPECT_EQ(m.disks[0].path, "/machines/m/x.img");
         EXPECT_FALSE(m.disks[0].geometry.has_value());
       }},
      {"fault codes default to read fault and write fault",
       "[disk0]\npath = a\nbad_read = 5\nbad_write = 7\ntransient = 9:2\n",
       [](const Machine& m) {
         ASSERT_EQ(m.disks.size(), 1u);
         const platform::FaultPlan& f = m.disks[0].faults;
         EXPECT_EQ(f.badRead.at(5), platform::kErrorReadFault);
         // The default depends on the key: bad_write falls back to the write fault, while bad_read
         // and transient fall back to the read fault.
         EXPECT_EQ(f.badWrite.at(7), platform::kErrorWriteFault);
         EXPECT_EQ(f.transient.at(9).failures, 2u);
         EXPECT_EQ(f.transient.at(9).error, platform::kErrorReadFault);
       }},
      {"largest geometry and sector numbers",
       "[disk0]\npath = a\ngeometry = 4294967295/255/63\n"
       "bad_read = 18446744073709551615:4294967295\npower_loss_after = 18446744073709551615\n",
       [](const Machine& m) {
         ASSERT_EQ(m.disks.size(), 1u);
         // The largest 32-bit value. One more, 4294967296, is in the table of bad texts and must
         // be refused.
         EXPECT_EQ(m.disks[0].geometry->cylinders, 4294967295u);
         EXPECT_EQ(m.disks[0].geometry->heads, 255u);
         EXPECT_EQ(m.disks[0].geometry->sectorsPerTrack, 63u);
         // The sector is a full 64-bit number and the error a full 32-bit one; at() throws if the
         // sector was cut to a smaller type and stored under another key.
         EXPECT_EQ(m.disks[0].faults.badRead.at(UINT64_MAX), UINT32_MAX);
         EXPECT_EQ(m.disks[0].faults.powerLossAfterSectors, std::optional<uint64_t>(UINT64_MAX));
       }},
      {"smallest geometry and memory", "[machine]\nmemory_mb = 1\n[disk0]\npath = a\ngeometry = 1/1/1\n",
       [](const Machine& m) {
         // The lower limit. The bad texts hold its neighbour 0, and also 4097, one above the 4096
         // accepted earlier in this table.
         EXPECT_EQ(m.memoryCapMiB, 1u);
         EXPECT_EQ(m.disks[0].geometry->cylinders, 1u);
         EXPECT_EQ(m.disks[0].geometry->heads, 1u);
         EXPECT_EQ(m.disks[0].geometry->sectorsPerTrack, 1u);
       }},
      {"sections in any order, [drives] first",
       "[drives]\nC = drive_c\n[disk0]\npath = a\n[machine]\nwindows = 95\n",
       [](const Machine& m) {
         // The machine section comes last here, so its keys must still take effect after disks and
         // drives have been read.
         EXPECT_EQ(m.windows, WindowsVersion::Win95);
         EXPECT_EQ(m.disks.size(), 1u);
         EXPECT_EQ(m.drives.size(), 1u);
       }},
      {"a folder inside the home folder is fine", std::string("[drives]\nC = ") + kFakeHome + "/c\n",
       [](const Machine& m) {
         ASSERT_EQ(m.drives.size(), 1u);
         // What is refused is the home folder itself. A folder below it passes, and the bad texts
         // have the matching refusals for the home folder with a trailing slash and with dots.
         EXPECT_EQ(m.drives[0].hostFolder, std::string(kFakeHome) + "/c");
       }},
  };
  return cases;
}

// Runs the whole table through one loop: parse, expect an empty error, then hand the machine to
// the case's own check.
TEST(ParseMachineIni, GoodTextsGiveTheirFields) {
  kvtest::ScopedEnv home("HOME", kFakeHome);
  for (const GoodCase& c : GoodCases()) {
    SCOPED_TRACE(c.name);
    // A new machine and error string for each case, so no field left over from an earlier text can
    // make a later check pass.
    Machine m;
    std::string error;
    // A refused text ends the whole test, since the check would then be looking at a machine that
    // was not filled.
    ASSERT_TRUE(platform::ParseMachineIni(c.text, kFolder, m, error)) << error;
    EXPECT_EQ(error, "");
    c.check(m);
  }
}

TEST(ParseMachineIni, RelativeMachineFolderIsMadeAbsolute) {
  Machine m;
  std::string error;
  ASSERT_TRUE(platform::ParseMachineIni("[disk0]\npath = d.img\n", "rel/m", m, error)) << error;
  // The expected paths are built from the working directory at run time, because the tests may be
  // started from anywhere.
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(m.folder, cwd + "/rel/m");
  EXPECT_EQ(m.disks[0].path, cwd + "/rel/m/d.img");
}

// ---------------------------------------------------------------------------------------
// Bad texts

struct BadCase {
  // Shown through SCOPED_TRACE beside a failure, as for the good cases.
  const char* name;
  std::string text;
  int line;              // the line the message must name
  const char* fragment;  // what the message must say
};

const std::vector<BadCase>& BadCases() {
  // Several cases come in pairs around a limit, such as 0 and 256 heads or 0 and 64 sectors per
  // track. The NUL case is joined from pieces, because a std::string made from a plain literal
  // would stop at the NUL byte.
  static const std::vector<BadCase> cases = {
      {"unknown section", "[machine]\n[extras]\n", 2, "unknown section [extras]"},
      {"unknown machine key", "[machine]\nwindows = 98\ncolour = red\n", 3, "unknown key 'colour'"},
      {"unknown disk key", "[disk0]\npath = a\nsize = 5\n", 3, "unknown key 'size' in [disk0]"},
      {"neither section nor key", "[machine]\nwindows 98\n", 2, "expected [section] or key = value"},
      {"section without closing bracket", "[machine\n", 1, "without closing"},
      {"empty section name", "; x\n[ ]\n", 2, "empty section name"},
      {"text after the bracket", "[machine] x\n", 1, "text after the section header"},
      {"missing key", "[machine]\n= 98\n", 2, "no key"},
      {"key before any section", "windows = 98\n[machine]\n", 1, "before any section"},
      {"duplicate key in another case", "[machine]\nwindows = 98\nWINDOWS = 95\n", 3,
       "duplicate key 'WINDOWS' (first on line 2)"},
      {"duplicate drive letter", "[drives]\nC = a\nc = b\n", 3, "duplicate key"},
      {"section twice", "[machine]\n[drives]\n[MACHINE]\n", 3, "appears twice"},
      {"empty value", "[disk0]\npath =\n", 2, "has no value"},
      {"bad windows", "[machine]\nwindows = 2000\n", 2, "bad windows '2000'"},
      {"bad windows_dir", "[machine]\nwindows_dir = WINDOWS\n", 2, "bad windows_dir"},
      {"windows_dir with slashes", "[machine]\nwindows_dir = C:/WINDOWS\n", 2, "bad windows_dir"},
      {"bad system_dir", "[machine]\nsystem_dir = 1:\\SYS\n", 2, "bad system_dir"},
      {"memory with unit", "[machine]\nmemory_mb = 64MB\n", 2, "bad number '64MB' for memory_mb"},
      {"memory zero", "[machine]\nmemory_mb = 0\n", 2, "bad number '0'"},
      {"memory too large", "[machine]\nmemory_mb = 4097\n", 2, "bad number '4097'"},
      {"memory negative", "[machine]\nmemory_mb = -1\n", 2, "bad number '-1'"},
      {"memory overflowing 64 bits", "[machine]\nmemory_mb = 99999999999999999999999\n", 2,
       "bad number"},
      {"refuse_lock bad letter", "[machine]\nrefuse_lock = D, 1\n", 2, "bad drive letter '1'"},
      {"refuse_lock empty item", "[machine]\nrefuse_lock = D,,E\n", 2, "bad drive letter ''"},
      {"refuse_lock letter twice", "[machine]\nrefuse_lock = D, d\n", 2, "lists D twice"},
      {"zero heads", "[disk0]\npath = a\ngeometry = 0/63\n", 3, "heads must be 1-255"},
      {"256 heads", "[disk0]\npath = a\ngeometry = 256/63\n", 3, "heads must be 1-255"},
      {"zero sectors per track", "[disk0]\npath = a\ngeometry = 255/0\n", 3,
       "sectors per track must be 1-63"},
      {"64 sectors per track", "[disk0]\npath = a\ngeometry = 255/64\n", 3,
       "sectors per track must be 1-63"},
      {"zero cylinders", "[disk0]\npath = a\ngeometry = 0/255/63\n", 3, "cylinders must be"},
      {"cylinders beyond 32 bits", "[disk0]\npath = a\ngeometry = 4294967296/255/63\n", 3,
       "cylinders must be"},
      {"geometry of one field", "[disk0]\npath = a\ngeometry = 255\n", 3, "(H/S or C/H/S)"},
      {"geometry of four fields", "[disk0]\npath = a\ngeometry = 1/2/3/4\n", 3, "(H/S or C/H/S)"},
      {"geometry not a number", "[disk0]\npath = a\ngeometry = x/63\n", 3, "heads must be"},
      {"read_only yes", "[disk0]\npath = a\nread_only = yes\n", 3, "bad read_only 'yes'"},
      {"bad_read not a number", "[disk0]\npath = a\nbad_read = 5, x\n", 3, "bad bad_read entry 'x'"},
      {"bad_read error zero", "[disk0]\npath = a\nbad_read = 5:0\n", 3, "bad bad_read entry '5:0'"},
      {"bad_read three fields", "[disk0]\npath = a\nbad_read = 5:1:2\n", 3, "bad bad_read entry"},
      {"bad_read empty item", "[disk0]\npath = a\nbad_read = 5,\n", 3, "bad bad_read entry ''"},
      {"bad_read sector twice", "[disk0]\npath = a\nbad_read = 5, 5:23\n", 3,
       "lists sector 5 twice"},
      {"bad_write negative", "[disk0]\npath = a\nbad_write = -5\n", 3, "bad bad_write entry"},
      {"transient without tries", "[disk0]\npath = a\ntransient = 5\n", 3,
       "bad transient entry '5'"},
      {"transient zero tries", "[disk0]\npath = a\ntransient = 5:0\n", 3, "bad transient entry"},
      {"transient error zero", "[disk0]\npath = a\ntransient = 5:1:0\n", 3, "bad transient entry"},
      {"transient sector twice", "[disk0]\npath = a\ntransient = 5:1, 5:2\n", 3, "twice"},
      {"power loss in exponent form", "[disk0]\npath = a\npower_loss_after = 1e3\n", 3,
       "bad number '1e3' for power_loss_after"},
      {"disk numbering gap", "[disk0]\npath = a\n[disk2]\npath = b\n", 3,
       "[disk2] where [disk1] is due"},
      {"disks not starting at 0", "[machine]\n[disk1]\npath = a\n", 2, "[disk0] is due"},
      {"disk number with leading zero", "[disk00]\npath = a\n", 1, "bad disk section"},
      {"disk number beyond the BIOS units", "[disk128]\npath = a\n", 1, "bad disk section"},
      {"disk without path before the next section", "[disk0]\nread_only = 1\n[drives]\n", 1,
       "[disk0] has no path"},
      {"last disk without path", "[disk0]\npath = a\n\n[disk1]\ngeometry = 16/63\n", 4,
       "[disk1] has no path"},
      {"drive letter digit", "[drives]\n1 = a\n", 2, "bad drive letter '1'"},
      {"drive letter with colon", "[drives]\nC: = a\n", 2, "bad drive letter 'C:'"},
      {"drive letter two letters", "[drives]\nCD = a\n", 2, "bad drive letter 'CD'"},
      {"drive folder root", "[drives]\nC = /\n", 2, "root folder"},
      {"drive folder root by dots", "[drives]\nC = /tmp/..\n", 2, "root folder"},
      {"drive folder root relative", "[drives]\nC = ../../..\n", 2, "root folder"},
      {"drive folder home", std::string("[drives]\nD = ") + kFakeHome + "/\n", 2, "home folder"},
      {"drive folder home by dots", std::string("[drives]\nD = ") + kFakeHome + "/x/..\n", 2,
       "home folder"},
      {"drive type unknown", "[drives]\nC = drive_c, floppy\n", 2, "bad drive type 'floppy'"},
      {"drive with three fields", "[drives]\nC = a, fixed, b\n", 2, "bad drive C:"},
      {"drive folder empty", "[drives]\nC = , cdrom\n", 2, "bad drive C:"},
      {"NUL byte", std::string("[machine]\nwindows = 9") + '\0' + "8\n", 2, "control character 0x00"},
      {"lone carriage return", "[machine]\nwindows = 9\r8\n", 2, "control character 0x0D"},
      {"long line", "[machine]\nwindows_dir = C:\\" + std::string(5000, 'W') + "\n", 2,
       "line longer than"},
      {"CRLF line numbers", "[machine]\r\n\r\nwindows = 3.1\r\n", 3, "bad windows '3.1'"},
      {"BOM does not shift line numbers", "\xEF\xBB\xBF[machine]\nfoo = 1\n", 2, "unknown key"},
      {"inline comment is part of the value", "[machine]\nwindows = 98 ; default\n", 2,
       "bad windows"},
  };
  return cases;
}

// Checks three things for each bad text: the message starts with the right line number, it names
// the fault, and the caller's machine is left as it was.
TEST(ParseMachineIni, BadTextsNameTheLineAndTheFault) {
  kvtest::ScopedEnv home("HOME", kFakeHome);
  for (const BadCase& c : BadCases()) {
    SCOPED_TRACE(c.name);
    Machine m;
    // A marker value. If the parser wrote into the output before it had accepted the whole text,
    // this would be overwritten.
    m.folder = "untouched";
    std::string error;
    // An EXPECT, so one text that is wrongly accepted does not hide the results of the cases after
    // it.
    EXPECT_FALSE(platform::ParseMachineIni(c.text, kFolder, m, error));
    std::string prefix = "machine.ini line " + std::to_string(c.line) + ": ";
    // rfind with start position 0 can match at the very beginning alone, which makes this a
    // "starts with" test.
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
    EXPECT_EQ(m.folder, "untouched") << "a failed parse must leave the output alone";
  }
}

// The text of the path, ending in "link", differs from HOME, ending in "home", so comparing
// strings is not enough to refuse it. The link has to be followed, which is why this test needs
// real folders on disk.
TEST(ParseMachineIni, DriveFolderThatLinksToHomeIsRefused) {
  kvtest::TempDir dir;
  std::filesystem::create_directory(dir / "home");
  std::filesystem::create_directory_symlink(dir / "home", dir / "link");
  kvtest::ScopedEnv home("HOME", (dir / "home").c_str());
  Machine m;
  std::string error;
  // The temporary folder serves as the machine folder, so the relative "link" in the text leads to
  // the symlink made above.
  EXPECT_FALSE(platform::ParseMachineIni("[drives]\nC = link\n", dir.path(), m, error));
  EXPECT_NE(error.find("machine.ini line 2: drive C: may not be the home folder"),
            std::string::npos)
      << error;
}

// ---------------------------------------------------------------------------------------
// Fuzz: no input crashes the parser, and what it accepts is well-formed.

const char kValidText[] =
    "\xEF\xBB\xBF; machine\r\n[machine]\nwindows = 95osr2\nwindows_dir = C:\\WIN\nmemory_mb = 32\n"
    "refuse_lock = D, E\n[disk0]\npath = disks/disk0.img\ngeometry = 100/16/63\nread_only = 0\n"
    "bad_read = 1, 2:23\nbad_write = 3:19\ntransient = 4:2:21\npower_loss_after = 10\n"
    "[disk1]\npath = /dev/null\n[drives]\nC = drive_c\nE = cd, cdrom\n";

// Holds the rules that any accepted text must meet, whatever its content. It returns void because
// the ASSERT macros need that, and they leave just this function; the caller has to look for the
// failure itself.
void CheckAccepted(const Machine& m) {
  for (const platform::MachineDisk& disk : m.disks) {
    ASSERT_FALSE(disk.path.empty());
    // Relative paths must have been joined to the machine folder by now, so what is left starts at
    // the root.
    ASSERT_EQ(disk.path[0], '/');
    // Geometry is optional. Cylinders are not checked, since 0 is a valid result there: it is what
    // a two-field geometry gives.
    if (disk.geometry) {
      ASSERT_GE(disk.geometry->heads, 1u);
      ASSERT_LE(disk.geometry->heads, 255u);
      ASSERT_GE(disk.geometry->sectorsPerTrack, 1u);
      ASSERT_LE(disk.geometry->sectorsPerTrack, 63u);
    }
  }
  for (const platform::DriveBinding& drive : m.drives) {
    ASSERT_GE(drive.letter, 'A');
    ASSERT_LE(drive.letter, 'Z');
    ASSERT_NE(drive.hostFolder, "/");
  }
  // An empty string is fine and skips the loop; it is also what the default machine has.
  for (char letter : m.refusedLockLetters) {
    ASSERT_GE(letter, 'A');
    ASSERT_LE(letter, 'Z');
  }
  ASSERT_GE(m.memoryCapMiB, 1u);
}

// Takes any bytes and lets the parser decide. Accepted text must pass CheckAccepted and refused
// text must give a message that names a line, so a caller needs no idea of which outcome is right.
void ParseAny(const std::string& text) {
  Machine m;
  std::string error;
  if (platform::ParseMachineIni(text, kFolder, m, error)) {
    // CheckAccepted's failures end that function alone, so this macro is needed to stop here and
    // print the text that caused them.
    ASSERT_NO_FATAL_FAILURE(CheckAccepted(m)) << text;
  } else {
    ASSERT_EQ(error.rfind("machine.ini line ", 0), 0u) << error;
  }
}

// The fuzz test below starts from this text. If it stopped being valid, the edits would start from
// a refused file and the later sections would hardly be reached.
TEST(ParseMachineIni, ValidFileParses) {
  Machine m;
  std::string error;
  ASSERT_TRUE(platform::ParseMachineIni(kValidText, kFolder, m, error)) << error;
  EXPECT_EQ(m.disks.size(), 2u);
  EXPECT_EQ(m.drives.size(), 2u);
}

// Four kinds of input go through ParseAny in turn: cut-off copies of the valid text, copies with
// small edits, pure noise, and two very long texts.
TEST(ParseMachineIni, SurvivesTruncatedMutatedAndRandomInput) {
  const std::string valid(kValidText);
  // Both ends are included: length 0 is the empty text and the last round is the full one. Cuts
  // also fall inside the byte order mark, keys and numbers.
  for (size_t length = 0; length <= valid.size(); ++length) {
    ASSERT_NO_FATAL_FAILURE(ParseAny(valid.substr(0, length)));
  }
  // A fixed seed gives the same run of engine values each time, so a failure can be repeated.
  std::mt19937 random(20240611);
  // The length 18 is given because the literal has a NUL in the middle; without it the string
  // would end there and lose the four high bytes. It must be changed along with the literal.
  const std::string alphabet = std::string("[]=;#,:/\\\n\r\t \0\xEF\xBB\xBF\xFF", 18) +
                               "diskmachinedrivespathgeometry0123456789-";
  // Gives an index from 0 to n - 1. n must be at least 1: with 0 the subtraction wraps round to
  // the largest size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  for (int round = 0; round < 3000; ++round) {
    std::string mutated = valid;
    // One to four edits per round, each applied to the result of the one before.
    for (size_t edits = 1 + pick(4); edits > 0; --edits) {
      size_t at = pick(mutated.size());
      switch (pick(3)) {
        case 0: mutated[at] = static_cast<char>(pick(256)); break;
        // Removes one to eight characters; erase stops at the end of the string when fewer are
        // left.
        case 1: mutated.erase(at, 1 + pick(8)); break;
        default: mutated.insert(at, 1, alphabet[pick(alphabet.size())]); break;
      }
      // An erase can take the last characters. The next edit would then call pick(0) and index far
      // outside the string, so one character is put back.
      if (mutated.empty()) mutated = "x";
    }
    ASSERT_NO_FATAL_FAILURE(ParseAny(mutated));
    // 0 to 399 bytes, so the empty text comes up here as well.
    std::string noise(pick(400), '\0');
    // Odd rounds draw from the alphabet, which gives text closer to real syntax; even rounds use
    // any byte value.
    for (char& c : noise) c = round % 2 ? alphabet[pick(alphabet.size())] : static_cast<char>(pick(256));
    ASSERT_NO_FATAL_FAILURE(ParseAny(noise));
  }
  // A single line of 1,048,576 characters, all of them opening brackets with no closing one.
  ASSERT_NO_FATAL_FAILURE(ParseAny(std::string(1 << 20, '[')));
  // The opposite extreme: over a million empty lines, which puts the load on the line handling and
  // not on line length.
  ASSERT_NO_FATAL_FAILURE(ParseAny(std::string(1 << 20, '\n')));
}

// ---------------------------------------------------------------------------------------
// The machine folder

TEST(MachineFolder, FollowsKvMachineThenXdgDataHomeThenHome) {
  const std::string cwd = std::filesystem::current_path().string();
  // Each row gives the three variables and the folder they must lead to. An empty KV_MACHINE
  // counts as unset, and a relative XDG_DATA_HOME is passed over, while a relative KV_MACHINE is
  // made absolute.
  struct Case {
    const char* name;
    const char* kvMachine;   // nullptr: unset
    const char* xdgDataHome;
    const char* home;
    std::string expected;
  } cases[] = {
      {"KV_MACHINE wins", "/srv/m", "/x/data", "/home/u", "/srv/m"},
      {"KV_MACHINE trailing slash dropped", "/srv/m/", nullptr, "/home/u", "/srv/m"},
      {"relative KV_MACHINE made absolute", "rel/m", nullptr, "/home/u", cwd + "/rel/m"},
      {"empty KV_MACHINE ignored", "", "/x/data", "/home/u", "/x/data/kelvane/machine"},
      {"XDG_DATA_HOME", nullptr, "/x/data/", "/home/u", "/x/data/kelvane/machine"},
      {"relative XDG_DATA_HOME ignored", nullptr, "rel", "/home/u",
       "/home/u/.local/share/kelvane/machine"},
      {"HOME", nullptr, nullptr, "/home/u", "/home/u/.local/share/kelvane/machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set or cleared for each row, so values from the environment of the
    // test run cannot decide the result.
    kvtest::ScopedEnv machine("KV_MACHINE", c.kvMachine);
    kvtest::ScopedEnv xdg("XDG_DATA_HOME", c.xdgDataHome);
    kvtest::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(platform::MachineFolder(), c.expected);
  }
}

// ---------------------------------------------------------------------------------------
// The default machine

constexpr uint64_t kDefaultImageBytes = 64ull * 1024 * 1024;
// Fits in 32 bits, so the disk signature can be compared with this value directly, with nothing
// cut off.
constexpr int64_t kFixedClock = 0x5EED1234;

// Pins the clock around each test, because a new disk image takes its signature from the clock.
// Without that the expected signature could not be known beforehand.
class DefaultMachine : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockOverride(kFixedClock); }
  // Takes the override away again, so that tests outside this fixture do not run on the fixed
  // time.
  void TearDown() override { platform::SetClockOverride(std::nullopt); }

  // Reads the four bytes at offset 440 with the lowest first: 34 12 ED 5E gives 0x5EED1234. The
  // last byte is cast before its shift, since a value of 0x80 or more moved up by 24 bits does not
  // fit in an int. The image must hold at least 444 bytes.
  static uint32_t DiskSignatureOf(const std::vector<uint8_t>& image) {
    return image[440] | image[441] << 8 | image[442] << 16 | static_cast<uint32_t>(image[443]) << 24;
  }

  // GoogleTest makes a new fixture object for each test, so each one starts with its own temporary
  // folder.
  kvtest::TempDir dir_;
};

// Looks at the created files first and then loads the folder, so the machine.ini that was written
// is also checked by reading it back.
TEST_F(DefaultMachine, HoldsABlankSparseDiskAndDriveC) {
  // Neither "a" nor "b" exists yet, so creation has to make the parent folders as well.
  const std::string folder = dir_ / "a/b/machine";
  std::string error;
  ASSERT_TRUE(platform::CreateDefaultMachine(folder, error)) << error;

  const std::string image = folder + "/disks/disk0.img";
  struct stat info {};
  ASSERT_EQ(stat(image.c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), kDefaultImageBytes);
  // st_blocks counts units of 512 bytes on Linux. The file is 64 MiB long but less than 1 MiB of
  // it may take up space on disk.
  EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, 1024u * 1024) << "the image is sparse";

  std::vector<uint8_t> bytes = kvtest::ReadFileRange(image, 0, 512);
  ASSERT_EQ(bytes.size(), 512u);
  // 55 AA in the last two bytes marks a valid boot sector on a PC disk.
  EXPECT_EQ(bytes[510], 0x55);
  EXPECT_EQ(bytes[511], 0xAA);
  EXPECT_EQ(DiskSignatureOf(bytes), static_cast<uint32_t>(kFixedClock));
  for (size_t i = 0; i < 512; ++i) {
    // Leaves out the signature at 440-443 and the 55 AA mark at 510-511, both checked above. The
    // rest must be zero, and that includes the partition table at 446-509.
    if ((i >= 440 && i < 444) || i >= 510) continue;
    ASSERT_EQ(bytes[i], 0) << "byte " << i << " of the boot sector (no partitions)";
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/drive_c"));

  Machine m;
  ASSERT_TRUE(platform::LoadMachine(folder, m, error)) << error;
  EXPECT_EQ(m.folder, folder);
  EXPECT_EQ(m.windows, WindowsVersion::Win98);
  ASSERT_EQ(m.disks.size(), 1u);
  EXPECT_EQ(m.disks[0].path, image);
  ASSERT_TRUE(m.disks[0].geometry.has_value());
  // No cylinder count is set for the default disk, just heads and sectors per track.
  EXPECT_EQ(m.disks[0].geometry->cylinders, 0u);
  EXPECT_EQ(m.disks[0].geometry->heads, 255u);
  EXPECT_EQ(m.disks[0].geometry->sectorsPerTrack, 63u);
  ASSERT_EQ(m.drives.size(), 1u);
  EXPECT_EQ(m.drives[0].letter, 'C');
  EXPECT_EQ(m.drives[0].hostFolder, folder + "/drive_c");
  EXPECT_EQ(m.drives[0].type, DriveType::Fixed);

  // Nothing but the three entries: no temporary file left behind.
  size_t entries = 0;
  // The iterator does not go into subfolders and leaves out "." and "..", so the three are disks,
  // drive_c and machine.ini.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 3u);
}

TEST_F(DefaultMachine, SignatureIsNeverZero) {
  // Both clocks are ones where a simple way of making the signature gives zero. Clock 0 does so
  // directly; in 0x100000001 the high and low 32-bit halves are both 1, so joining them by XOR
  // gives 0.
  for (int64_t clock : {int64_t{0}, int64_t{0x100000001}}) {
    SCOPED_TRACE(clock);
    // Replaces the time set in SetUp; TearDown still clears it.
    platform::SetClockOverride(clock);
    // A folder for each clock value, since CreateDefaultMachine refuses one that already has a
    // machine.ini.
    const std::string folder = dir_ / ("m" + std::to_string(clock));
    std::string error;
    ASSERT_TRUE(platform::CreateDefaultMachine(folder, error)) << error;
    EXPECT_NE(DiskSignatureOf(kvtest::ReadFileRange(folder + "/disks/disk0.img", 0, 512)), 0u);
  }
}

// The first load creates the machine because the folder is missing, and the second must just read
// it. Contents and modification time are both compared, so even a rewrite with the same bytes is
// noticed.
TEST_F(DefaultMachine, LoadingAgainChangesNothing) {
  const std::string folder = dir_ / "machine";
  Machine first;
  std::string error;
  ASSERT_TRUE(platform::LoadMachine(folder, first, error)) << error << " (folder did not exist)";
  const std::string ini = folder + "/machine.ini";
  const std::string image = folder + "/disks/disk0.img";
  std::string iniText = kvtest::ReadFileText(ini);
  std::string imageHash = kvtest::Sha256(image);
  struct stat before {};
  ASSERT_EQ(stat(image.c_str(), &before), 0);

  // Moves the clock on, so that an image made anew would get another signature and so another
  // hash. With the time unchanged it could come out identical.
  platform::SetClockOverride(kFixedClock + 1000);
  Machine second;
  ASSERT_TRUE(platform::LoadMachine(folder, second, error)) << error;
  EXPECT_EQ(kvtest::ReadFileText(ini), iniText);
  EXPECT_EQ(kvtest::Sha256(image), imageHash);
  struct stat after {};
  ASSERT_EQ(stat(image.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // The nanoseconds matter, because both loads can easily fall within the same second.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(second.disks.size(), first.disks.size());
}

// Covers the two files that may already be there. In both cases the call must fail, keep the
// existing file, and leave the other one uncreated.
TEST_F(DefaultMachine, CreationNeverReplacesFiles) {
  std::string error;
  // An existing machine.ini.
  const std::string withIni = dir_ / "with_ini";
  std::filesystem::create_directory(withIni);
  kvtest::WriteFileText(withIni + "/machine.ini", "[machine]\n");
  EXPECT_FALSE(platform::CreateDefaultMachine(withIni, error));
  EXPECT_NE(error.find("already has a machine.ini"), std::string::npos) << error;
  EXPECT_EQ(kvtest::ReadFileText(withIni + "/machine.ini"), "[machine]\n");
  // The refusal has to come before any disk is made, or the user's folder would gain an image that
  // its machine.ini does not mention.
  EXPECT_FALSE(std::filesystem::exists(withIni + "/disks/disk0.img"));

  // An existing image: kept as it is, and no machine.ini names it.
  const std::string withImage = dir_ / "with_image";
  std::filesystem::create_directories(withImage + "/disks");
  // Four bytes that are plainly no disk image, so any overwriting or resizing shows up in the
  // comparison below.
  kvtest::WriteFileText(withImage + "/disks/disk0.img", "mine");
  EXPECT_FALSE(platform::CreateDefaultMachine(withImage, error));
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  EXPECT_EQ(kvtest::ReadFileText(withImage + "/disks/disk0.img"), "mine");
  EXPECT_FALSE(std::filesystem::exists(withImage + "/machine.ini"));
}

// An existing folder without machine.ini is filled because it is the default one, named by
// KV_MACHINE. The first case of the next test has the same kind of folder, not the default, and
// must be refused.
TEST_F(DefaultMachine, ExistingDefaultFolderWithoutIniIsFilled) {
  const std::string folder = dir_ / "default";
  // Made beforehand on purpose: a missing folder would take the path already covered by
  // LoadingAgainChangesNothing.
  std::filesystem::create_directory(folder);
  kvtest::ScopedEnv machine("KV_MACHINE", folder.c_str());
  Machine m;
  std::string error;
  ASSERT_TRUE(platform::LoadMachine(platform::MachineFolder(), m, error)) << error;
  EXPECT_EQ(m.disks.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(folder + "/disks/disk0.img"));
}

TEST_F(DefaultMachine, OtherFoldersGiveClearErrors) {
  // Points the default at a folder that none of the cases uses. If a case's folder were the
  // default, the empty one would be filled and not refused.
  kvtest::ScopedEnv machine("KV_MACHINE", (dir_ / "the_default").c_str());
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* name;
    std::function<std::string()> make;   // makes the folder, returns it
    const char* fragment;
  } cases[] = {
      {"existing folder without machine.ini",
       [&] {
         std::filesystem::create_directory(dir_ / "empty");
         return dir_ / "empty";
       },
       "has no machine.ini"},
      {"machine.ini that is a folder",
       [&] {
         // Makes machine.ini itself a folder, so the name exists but cannot be read as a file.
         // This must not be reported as a missing machine.ini.
         std::filesystem::create_directories(dir_ / "ini_folder/machine.ini");
         return dir_ / "ini_folder";
       },
       "cannot read"},
      {"machine folder that is a file",
       [&] {
         kvtest::WriteFileText(dir_ / "plain_file", "x");
         return dir_ / "plain_file";
       },
       "is not a folder"},
      {"machine.ini with a fault",
       [&] {
         std::filesystem::create_directory(dir_ / "faulty");
         kvtest::WriteFileText(dir_ / "faulty/machine.ini", "[machine]\n\nwindows = 3.11\n");
         return dir_ / "faulty";
       },
       "machine.ini line 3: bad windows"},
      {"machine.ini too large",
       [&] {
         std::filesystem::create_directory(dir_ / "large");
         // 2 << 20 is 2,097,152 bytes. The error must be about the size of the file, not about
         // anything in its text.
         kvtest::WriteFileText(dir_ / "large/machine.ini", std::string(2 << 20, ';'));
         return dir_ / "large";
       },
       "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = c.make();
    Machine m;
    std::string error;
    EXPECT_FALSE(platform::LoadMachine(folder, m, error));
    EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
    // Also holds for the plain file, where a path below it counts as not existing and exists()
    // returns false without throwing.
    EXPECT_FALSE(std::filesystem::exists(folder + "/disks")) << "nothing created";
  }
  // The message cases must leave the working directory alone, since relative machine folders are
  // resolved against it.
  EXPECT_EQ(std::filesystem::current_path().string(), cwd);
}

// ---------------------------------------------------------------------------------------
// The current machine

TEST(CurrentMachine, IsTheDefaultUntilOneIsInstalled) {
  // Run in a fresh process, so that no other test has installed a machine yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The checks run in the child process, where a failed EXPECT would not count in the parent. So
  // the comparison is boiled down to one bool and passed back as the exit code, 0 for a full match
  // with a default-constructed Machine.
  EXPECT_EXIT(
      {
        const Machine& m = platform::CurrentMachine();
        Machine fresh;
        bool same = m.folder == fresh.folder && m.windows == fresh.windows &&
                    m.windowsDir == fresh.windowsDir && m.systemDir == fresh.systemDir &&
                    m.memoryCapMiB == fresh.memoryCapMiB &&
                    m.refusedLockLetters == fresh.refusedLockLetters && m.disks.empty() &&
                    m.drives.empty();
        std::exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CurrentMachine, ReturnsWhatWasInstalled) {
  // A copy, not a reference, because the installed machine is replaced below and the old values
  // are needed at the end.
  Machine previous = platform::CurrentMachine();
  Machine m;
  m.windows = WindowsVersion::Win95;
  m.memoryCapMiB = 12;
  m.refusedLockLetters = "D";
  platform::SetCurrentMachine(m);
  EXPECT_EQ(platform::CurrentMachine().windows, WindowsVersion::Win95);
  EXPECT_EQ(platform::CurrentMachine().memoryCapMiB, 12u);
  EXPECT_EQ(platform::CurrentMachine().refusedLockLetters, "D");
  platform::SetCurrentMachine(platform::CurrentMachine());   // installing itself is harmless
  EXPECT_EQ(platform::CurrentMachine().memoryCapMiB, 12u);
  // The current machine outlasts this test, so the earlier one is put back for those that follow.
  // The checks above are EXPECTs, so a failed one does not skip this line.
  platform::SetCurrentMachine(previous);
}

}  // namespace

}  // namespace machine_test
