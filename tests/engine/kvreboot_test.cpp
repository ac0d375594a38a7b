// Restart and the MS-DOS-mode hand-off, against expected machine folders.
#include "engine/kvreboot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "platform/clock.h"
#include "platform/restart.h"
#include "platform/winfile.h"
#include "support/engine_fixture.h"
#include "support/test_machine.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace kvreboot_test {

namespace {

namespace fs = std::filesystem;
using platform::WindowsVersion;

constexpr int64_t kClock = 946729805;      // 2000-01-01 12:30:05 UTC: the machine's clock
constexpr int64_t kOldTime = 883612800;    // 1998-01-01: files that were there before
const std::string kFixtures = std::string(KV_SOURCE_DIR) + "/tests/fixtures/handoff";

// Every file under a folder, by path relative to it.
std::map<std::string, std::string> FilesUnder(const std::string& folder) {
  // Sorted by path, so two trees compare equal whatever order the directory gives. Only regular
  // files are listed: an empty folder leaves no trace, and a test may create folders and still
  // expect an empty result.
  std::map<std::string, std::string> files;
  // The iterator would throw on a missing folder; here that counts as a tree without files.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = kvtest::ReadFileText(entry.path());
    }
  }
  return files;
}

// Bytes with CR, LF and Ctrl-Z made visible, for failure messages.
std::string Visible(const std::string& bytes) {
  std::string text;
  for (char c : bytes) {
    if (c == '\r') text += "<CR>";
    else if (c == '\n') text += "<LF>\n";
    else if (c == 0x1A) text += "<^Z>";
    else text += c;
  }
  return text;
}

void SetTime(const std::string& path, int64_t seconds) {
  // Sets access and modification time alike, with no fraction, so TimeOf can compare whole
  // seconds.
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

int64_t TimeOf(const std::string& path) {
  // Zeroed first, so a file that cannot be examined reads as time 0, which matches neither kClock
  // nor kOldTime.
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mtim.tv_sec;
}

class HandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClockOverride(kClock);
    // Catches the end of the program: a restart request adds its exit status to ends, and the test
    // process goes on to make its checks.
    platform::SetProgramEndHook([this](int status) { ends.push_back(status); });
  }
  void TearDown() override {
    // The hook holds a pointer to this fixture object, so it must be gone before the object is
    // destroyed.
    platform::SetProgramEndHook({});
    platform::SetClockOverride(std::nullopt);
    kvSetRebooting(false);
  }

  // A machine of the given version and program folder, with the files of a fixture tree.
  std::unique_ptr<kvtest::TestMachine> Machine(WindowsVersion windows, const std::string& programDir,
                                               const std::string& before = "") {
    // Made on the heap so that it can be returned and live for one case of a loop.
    auto machine = std::make_unique<kvtest::TestMachine>(windows, programDir);
    if (!before.empty()) {
      fs::copy(before, machine->folder(), fs::copy_options::recursive);
      // Copied files carry the time of the copy. Setting them all to the old time lets a test tell
      // the files the hand-off wrote from those it left alone.
      for (const auto& [relative, bytes] : FilesUnder(machine->folder())) {
        SetTime(machine->Host(relative), kOldTime);
      }
    }
    return machine;
  }

  std::vector<int> ends;
};

// ---------------------------------------------------------------------------------------
// The expected machine folders

struct GoldenCase {
  // Names a folder under the fixtures with two trees: before, which is copied into the machine,
  // and after, which the machine must match.
  const char* fixture;
  WindowsVersion windows;
  const char* programDir;
  const char* batchFile;
  // Given both as an empty string and as null, since the call accepts either for no log file.
  const char* logFile;
  const char* log;                          // the debug output, whole
  const char* standardError;
  std::vector<const char*> stampedFiles;    // Windows paths the hand-off wrote
  bool restarts;
};

// On Windows 98 the hand-off renews the start-up files and restarts; on Windows 95 and OSR2 it
// launches the PIF shortcut and the program does not end. The start-up files stay on C even when
// the program folder is on D. Where there was no file to move aside, the .wos file is itself new
// and so is listed as stamped.
const GoldenCase kGoldenCases[] = {
    {"win98_program_on_c", WindowsVersion::Win98, "C:\\Program Files\\Kelvane",
     "C:\\PROGRA~1\\KELVANE\\BATCH.KVB", "",
     "\nkvBootAndProcessBatch ...\nkvGetLaunchPath == C:\\Program Files\\Kelvane\\\nkvReboot ...",
     "Rebooting to Run AutoExec.bat for Windows 98\n",
     {"C:\\Program Files\\Kelvane\\kvBat.kvb", "C:\\Config.sys", "C:\\Autoexec.bat"}, true},
    {"win98_without_config", WindowsVersion::Win98, "C:\\PROGRA~1\\KELVANE",
     "D:\\WORK\\PENDING.KVB", nullptr,
     "\nkvBootAndProcessBatch ...\nkvGetLaunchPath == C:\\PROGRA~1\\KELVANE\\\nkvReboot ...",
     "Rebooting to Run AutoExec.bat for Windows 98\n",
     {"C:\\PROGRA~1\\KELVANE\\kvBat.kvb", "C:\\Config.sys", "C:\\Config.wos", "C:\\Autoexec.bat",
      "C:\\Autoexec.wos"},
     true},
    {"win98_program_on_d", WindowsVersion::Win98, "D:\\Utils\\Kelvane Tools",
     "D:\\Utils\\Kelvane Tools\\batch.kvb", "",
     "\nkvBootAndProcessBatch ...\nkvGetLaunchPath == D:\\Utils\\Kelvane Tools\\\nkvReboot ...",
     "Rebooting to Run AutoExec.bat for Windows 98\n",
     {"D:\\Utils\\Kelvane Tools\\kvBat.kvb", "C:\\Config.sys", "C:\\Autoexec.bat"}, true},
    {"win95_with_config", WindowsVersion::Win95, "C:\\PROGRA~1\\KELVANE",
     "C:\\PROGRA~1\\KELVANE\\BATCH.KVB", "",
     "\nkvBootAndProcessBatch ...\nkvGetLaunchPath == C:\\PROGRA~1\\KELVANE\\"
     "Launching C:\\PROGRA~1\\KELVANE\\QJ40DOS.PIF\n",
     "", {"C:\\PROGRA~1\\KELVANE\\kvBat.kvb"}, false},
    {"win95osr2_without_config", WindowsVersion::Win95Osr2, "D:\\KELVANE", "D:\\KELVANE\\BATCH.KVB",
     nullptr,
     "\nkvBootAndProcessBatch ...\nkvGetLaunchPath == D:\\KELVANE\\Launching D:\\KELVANE\\QJ40DOS.PIF\n",
     "", {"D:\\KELVANE\\kvBat.kvb"}, false},
};

TEST_F(HandOff, WritesTheExpectedMachineFolder) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.fixture);
    // One fixture object serves all the cases, so statuses from the case before must go.
    ends.clear();
    const std::string fixture = kFixtures + "/" + c.fixture;
    auto m = Machine(c.windows, c.programDir, fixture + "/before");
    // Begins after the machine is set up, so the whole captured text belongs to the hand-off and
    // can be compared exactly.
    kvtest::DebugCapture debug;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kvBootAndProcessBatch(c.batchFile, c.logFile), KV_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.standardError);
    EXPECT_EQ(debug.text(), c.log);
    EXPECT_EQ(ends, c.restarts ? std::vector<int>{platform::kRestartExitStatus} : std::vector<int>{});
    EXPECT_FALSE(kvIsRebooting()) << "only enReboot sets the flag";

    // The whole machine folder, byte for byte: nothing more, nothing less.
    std::map<std::string, std::string> expected = FilesUnder(fixture + "/after");
    std::map<std::string, std::string> actual = FilesUnder(m->folder());
    std::vector<std::string> expectedNames, actualNames;
    for (const auto& file : expected) expectedNames.push_back(file.first);
    for (const auto& file : actual) actualNames.push_back(file.first);
    // Names are compared first, so a file too many or too few is reported as a short list and not
    // as a dump of contents.
    EXPECT_EQ(actualNames, expectedNames);
    for (const auto& [name, bytes] : expected) {
      auto found = actual.find(name);
      // A missing file has already failed the comparison of names.
      if (found != actual.end()) {
        EXPECT_EQ(found->second, bytes) << name << " is\n" << Visible(found->second)
                                        << "\nand should be\n" << Visible(bytes);
      }
    }

    // What the hand-off wrote carries the machine's clock; the rest keeps its time (a file
    // moved aside as .wos too).
    std::vector<std::string> stamped;
    for (const char* path : c.stampedFiles) {
      std::string host;
      // Turns a Windows path, which may use short names such as PROGRA~1, into the real file on
      // the host, so it can be matched with the names found in the folder.
      ASSERT_EQ(platform::HostPathOf(path, host), 0u) << path;
      // canonical resolves links in the machine folder, so the relative path also comes out right
      // when the temporary folder is reached through a link.
      stamped.push_back(fs::relative(host, fs::canonical(m->folder())).string());
    }
    for (const auto& [name, bytes] : actual) {
      // The restart record is not among the stamped Windows paths, so its time is left out; its
      // contents were compared above.
      if (name == platform::kRestartRecordName) continue;
      bool isStamped = std::find(stamped.begin(), stamped.end(), name) != stamped.end();
      EXPECT_EQ(TimeOf(m->Host(name)), isStamped ? kClock : kOldTime) << name;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Edge cases

TEST_F(HandOff, DebugLogFileIsNamedInTheParameterFile) {
  auto m = Machine(WindowsVersion::Win95, "C:\\KV");
  fs::create_directories(m->Host("drive_c/KV"));
  // The shortcut must exist, or the launch ends in ERR_CANNOT_CREATE_PROCESS, as another test
  // below shows.
  kvtest::WriteFileText(m->Host("drive_c/KV/QJ40DOS.PIF"), "pif");
  const std::string logPath = m->Host("debug.log");
  kvEnableDebugMessages(("/DBG=" + logPath).c_str());
  KVRET ret = kvBootAndProcessBatch("C:\\KV\\B.KVB", "");
  // Turned off before the checks, so that a failure cannot leave messages going to a file in this
  // machine's folder.
  kvDisableDebugMessages();
  EXPECT_EQ(ret, KV_OK);
  // The DbgFile line is there only while debug messages go to a file; the other parameter files
  // end after LogFile.
  EXPECT_EQ(kvtest::ReadFileText(m->Host("drive_c/KV/kvBat.kvb")),
            "BatchFile=\"C:\\KV\\B.KVB\"\r\nLogFile=\"\"\r\nDbgFile=\"" + logPath + "\"\r\n");
}

TEST_F(HandOff, MissingBatchFile) {
  auto m = Machine(WindowsVersion::Win98, "C:\\KV");
  fs::create_directories(m->Host("drive_c/KV"));
  kvtest::DebugCapture debug;
  // The en call refuses a missing name before it logs anything. The kv call below it logs first
  // and returns a different error, so the two layers can be told apart.
  EXPECT_EQ(enBootAndProcessBatch(nullptr, ""), ERR_BAD_ARGUMENT);
  EXPECT_EQ(enBootAndProcessBatch("", ""), ERR_BAD_ARGUMENT);
  EXPECT_EQ(debug.text(), "");
  EXPECT_EQ(kvBootAndProcessBatch(nullptr, ""), ERR_CANNOT_OPEN_SCRIPT);
  EXPECT_EQ(debug.text(), "\nkvBootAndProcessBatch ...\nError no batch file name\n");
  // The program folder exists, but only files are listed, so empty means that nothing was written.
  EXPECT_TRUE(FilesUnder(m->folder()).empty());
  EXPECT_TRUE(ends.empty());
}

TEST_F(HandOff, UnwritableParameterFileStopsBeforeAnyChange) {
  struct Case {
    const char* name;
    const char* programDir;
  };
  const Case cases[] = {{"program folder missing", "C:\\NOWHERE"},
                        {"parameter file read-only", "C:\\KV"},
                        {"program folder on a drive without files", "Q:\\KV"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Machine(WindowsVersion::Win98, c.programDir);
    // All cases get the same folder C:\KV with its read-only file; only the program folder
    // differs. Just the second case meets that file, while the other two fail because their own
    // folder is not there.
    fs::create_directories(m->Host("drive_c/KV"));
    kvtest::WriteFileText(m->Host("drive_c/KV/kvBat.kvb"), "old");
    // Has to follow the write, since the file could not be filled once it is read-only.
    ASSERT_TRUE(platform::SetFileAttributesA(
        "C:\\KV\\kvBat.kvb", platform::kFileAttributeReadOnly | platform::kFileAttributeArchive));
    kvtest::WriteFileText(m->Host("drive_c/Config.sys"), "FILES=40\r\n");
    kvtest::DebugCapture debug;
    EXPECT_EQ(kvBootAndProcessBatch("C:\\KV\\B.KVB", ""), ERR_CANNOT_OPEN_SCRIPT);
    EXPECT_EQ(debug.text(), "\nkvBootAndProcessBatch ...\nCan't open batch file for writing.\n");
    // The parameter file comes first in the hand-off, so when it fails Config.sys must be as it
    // was, with no .wos copy and no restart record beside it.
    EXPECT_EQ(FilesUnder(m->folder()),
              (std::map<std::string, std::string>{{"drive_c/Config.sys", "FILES=40\r\n"},
                                                  {"drive_c/KV/kvBat.kvb", "old"}}));
  }
  // Checked once after the loop, as ends collects over all three cases.
  EXPECT_TRUE(ends.empty());
}

TEST_F(HandOff, ShortcutThatCannotStart) {
  auto m = Machine(WindowsVersion::Win95, "C:\\KV");
  fs::create_directories(m->Host("drive_c/KV"));
  kvtest::DebugCapture debug;
  EXPECT_EQ(kvBootAndProcessBatch("C:\\KV\\B.KVB", nullptr), ERR_CANNOT_CREATE_PROCESS);
  // No shortcut was put in the folder, so the launch fails with Windows error 2, file not found.
  EXPECT_EQ(debug.text(),
            "\nkvBootAndProcessBatch ...\nkvGetLaunchPath == C:\\KV\\"
            "Launching C:\\KV\\QJ40DOS.PIF\nError # 2  Can't create process\n");
  EXPECT_FALSE(fs::exists(m->Host(platform::kRestartRecordName)));
}

TEST_F(HandOff, AutoexecThatCannotBeRenewedEndsWithoutRestart) {
  auto m = Machine(WindowsVersion::Win98, "C:\\KV");
  fs::create_directories(m->Host("drive_c/KV"));
  kvtest::WriteFileText(m->Host("drive_c/Autoexec.bat"), "PROMPT $P$G\r\n");
  // With a .wos file already there, the old Autoexec.bat cannot simply be renamed to that name.
  kvtest::WriteFileText(m->Host("drive_c/Autoexec.wos"), "kept\r\n");
  // Neither can be deleted nor replaced, so the new Autoexec.bat cannot be made.
  ASSERT_TRUE(platform::SetFileAttributesA("C:\\Autoexec.bat", platform::kFileAttributeReadOnly));
  ASSERT_TRUE(platform::SetFileAttributesA("C:\\Autoexec.wos", platform::kFileAttributeReadOnly));
  // The result is KV_OK even though no restart follows; the missing program end and restart record
  // are what show it.
  EXPECT_EQ(kvBootAndProcessBatch("C:\\KV\\B.KVB", nullptr), KV_OK);
  EXPECT_TRUE(ends.empty());
  EXPECT_FALSE(fs::exists(m->Host(platform::kRestartRecordName)));
  EXPECT_EQ(kvtest::ReadFileText(m->Host("drive_c/Autoexec.bat")), "PROMPT $P$G\r\n");
  EXPECT_EQ(kvtest::ReadFileText(m->Host("drive_c/Autoexec.wos")), "kept\r\n");
  // There was no Config.sys to begin with, so the new one holds only the added lines. In the
  // driver test below the same lines follow the old FILES=40.
  EXPECT_EQ(kvtest::ReadFileText(m->Host("drive_c/Config.sys")), "\r\nDOS=SINGLE\r\n")
      << "Config.sys is renewed before";
}

TEST_F(HandOff, LaunchPath) {
  struct Case {
    const char* programDir;
    const char* launchPath;
  };
  // A backslash is added only where the folder lacks one, so a drive root does not end in two.
  const Case cases[] = {{"C:\\PROGRA~1\\KELVANE", "C:\\PROGRA~1\\KELVANE\\"},
                        {"D:\\Tools\\", "D:\\Tools\\"},
                        {"C:\\", "C:\\"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.programDir);
    auto m = Machine(WindowsVersion::Win98, c.programDir);
    kvtest::DebugCapture debug;
    char buffer[platform::kMaxPath] = "unset";
    // The length leaves out the closing zero: 3 for the root of C.
    EXPECT_EQ(kvGetLaunchPath(buffer, sizeof buffer), std::strlen(c.launchPath));
    EXPECT_STREQ(buffer, c.launchPath);
    // The message has no line break at its end, which is why Launching follows directly after the
    // path in the logs above.
    EXPECT_EQ(debug.text(), std::string("\nkvGetLaunchPath == ") + c.launchPath);
  }
}

// ---------------------------------------------------------------------------------------
// Restart

TEST_F(HandOff, NoRebootSwitchLeavesEverythingAsItWas) {
  auto m = Machine(WindowsVersion::Win98, "C:\\KV");
  kvtest::DebugCapture debug;
  // The /NRB switch makes enReboot stop after its own log line: it prints nothing, sets no flag
  // and asks for no restart, yet still returns KV_OK.
  kvtest::EngineSession engine(kvtest::OneDisk(kvtest::MemoryDisk(16065)), "/NRB");
  // Starting the engine may write messages of its own, which would spoil the exact comparison
  // below.
  debug.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(enReboot("Restarting\n"), KV_OK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(debug.text(), "\nenReboot ...");
  EXPECT_FALSE(kvIsRebooting());
  EXPECT_TRUE(ends.empty());
  EXPECT_FALSE(fs::exists(m->Host(platform::kRestartRecordName)));
}

TEST_F(HandOff, RebootSetsTheFlagAndRequestsTheRestart) {
  auto m = Machine(WindowsVersion::Win98, "C:\\KV");
  kvtest::DebugCapture debug;
  kvtest::EngineSession engine(kvtest::OneDisk(kvtest::MemoryDisk(16065)));
  debug.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(enReboot("Restarting\n"), KV_OK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Restarting\n");
  // The second line comes from kvReboot, which the /NRB case never reaches.
  EXPECT_EQ(debug.text(), "\nenReboot ...\nkvReboot ...");
  EXPECT_TRUE(kvIsRebooting());
  EXPECT_EQ(ends, std::vector<int>{platform::kRestartExitStatus});
  EXPECT_EQ(kvtest::ReadFileText(m->Host(platform::kRestartRecordName)),
            "[restart]\naction = reboot\nflags = 0x00000002\n");
  // Cleared here to check that the library bit goes too; TearDown would clear it only after the
  // test.
  kvSetRebooting(false);
  EXPECT_FALSE(kvIsRebooting());
  EXPECT_EQ(kvLibFlags & LIB_REBOOTING, 0u);
}

// ---------------------------------------------------------------------------------------
// The test driver

TEST(HandOffDriver, KvctlShowsWhatTheHandOffWrote) {
  // The tool runs as its own process, which the clock override and the end hook of this one cannot
  // reach. This is therefore a plain TEST, and the time goes in through KV_CLOCK.
  kvtest::TempDir machine;
  const std::string image = machine / "disk0.img";
  kvtest::MakeSparseImage(image, 8 * 16065);
  // The partition ends at 63 + 64197 = 64260, which is 4 whole cylinders of the 8 in the image.
  kvtest::Sfdisk(image, "start=63, size=64197, type=6\n");
  fs::create_directories(machine / "drive_c/KV");
  fs::create_directories(machine / "drive_d");
  kvtest::WriteFileText(machine / "drive_c/KV/QJ40DBT.EXE", "boot");
  kvtest::WriteFileText(machine / "drive_c/CONFIG.SYS", "FILES=40\r\n");
  kvtest::WriteFileText(machine / "machine.ini",
                        "[machine]\nwindows = 98\nprogram_dir = C:\\KV\n"
                        "[disk0]\npath = disk0.img\n"
                        "[drives]\nC = drive_c\nD = drive_d\n");
  std::string out;
  // Single quotes keep the shell from eating the backslashes. Standard error is dropped, so out
  // holds only the JSON.
  int status = kvtest::Run("KV_CLOCK=946729805 " + kvtest::Quote(KVCTL_PATH) + " --machine " +
                               kvtest::Quote(machine.path()) +
                               " restart-files 'C:\\KV\\B.KVB' '' 2>/dev/null",
                           &out);
  EXPECT_EQ(status, 0) << out;
  // Names are listed in their exact case, so moving CONFIG.SYS aside and writing Config.sys shows
  // as one file deleted and two created. Autoexec.wos is empty because there was no Autoexec.bat.
  // The restart status 86 is reported in programEnds, while the tool itself exits with 0.
  EXPECT_EQ(out,
            "{\"files\":["
            "{\"path\":\"C:\\\\Autoexec.bat\",\"change\":\"created\","
            "\"text\":\"@ECHO OFF\\r\\n\\r\\nCD C:\\\\KV\\r\\nCALL QJ40DBT.EXE\\r\\n\"},"
            "{\"path\":\"C:\\\\Autoexec.wos\",\"change\":\"created\",\"text\":\"\"},"
            "{\"path\":\"C:\\\\CONFIG.SYS\",\"change\":\"deleted\"},"
            "{\"path\":\"C:\\\\Config.sys\",\"change\":\"created\","
            "\"text\":\"FILES=40\\r\\n\\r\\nDOS=SINGLE\\r\\n\"},"
            "{\"path\":\"C:\\\\Config.wos\",\"change\":\"created\",\"text\":\"FILES=40\\r\\n\"},"
            "{\"path\":\"C:\\\\KV\\\\kvBat.kvb\",\"change\":\"created\","
            "\"text\":\"BatchFile=\\\"C:\\\\KV\\\\B.KVB\\\"\\r\\nLogFile=\\\"\\\"\\r\\n\"}],"
            "\"requests\":[{\"kind\":\"restart\",\"action\":\"reboot\",\"flags\":2}],"
            "\"programEnds\":[86],\"result\":0,\"stopResult\":0}\n");
  // The record stays in the machine folder after the tool has ended, with the same flags that the
  // JSON reports as 2.
  EXPECT_EQ(kvtest::ReadFileText(machine / "restart.requested"),
            "[restart]\naction = reboot\nflags = 0x00000002\n");
}

}  // namespace

}  // namespace kvreboot_test
