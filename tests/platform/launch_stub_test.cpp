// The launch stand-in with program stubs: Windows command-line words, what a stub is, what a
// launch of a stub starts (through a test starter, and for real: the recording tool kvtoolrec
// and the launcher kvlaunch built beside the programs), the process handle, and the stubs a
// machine gets.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/demo_machine.h"
#include "platform/instance_lock.h"
#include "platform/launch.h"
#include "platform/restart.h"
#include "platform/stub.h"
#include "platform/winerror.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/launch_machine.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace launch_stub_test {

namespace {

using namespace platform;
using Words = std::vector<std::string>;

// Quotes group text and are dropped, and they may open in the middle of a word. Backslashes are
// ordinary characters unless a quote follows: then each pair gives one backslash, and an odd one
// left over makes the quote literal. Three backslashes and a quote therefore give one backslash
// and a quote.
TEST(WindowsCommandLine, SplitsAsTheWindowsRuntimeDoes) {
  struct Case {
    const char* line;
    Words words;
  };
  // An empty line has no words, while a pair of quotes is one empty word. A quoted folder ending
  // in a backslash is the trap: the backslash escapes the closing quote, so the quote becomes part
  // of the word. An unclosed quote runs to the end of the line.
  const Case cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {"\"C:\\Program Files\\X.EXE\" D:", {"C:\\Program Files\\X.EXE", "D:"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"\"a \"\"b\"\" c\"", {"a \"b\" c"}},
      {"a\\\\b", {"a\\\\b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"C:\\DIR\\ \"C:\\A B\\\"", {"C:\\DIR\\", "C:\\A B\""}},
      {"\"open", {"open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitWindowsCommandLine(c.line), c.words);
  }
  size_t rest = 0;
  EXPECT_EQ(ProgramWord("  \"C:\\A B\\K.EXE\" x y", &rest), "C:\\A B\\K.EXE");
  // Counted from the start of the whole line: two blanks, the opening quote, twelve characters and
  // the closing quote make 16. The blank before the arguments is not skipped.
  EXPECT_EQ(rest, 16u);
}

// Bounds what a stub can name: one line with a bare name of lower-case letters, digits, '-' or
// '_', ended by LF, CR LF or nothing. Paths, arguments, a second line, capitals and over-long
// names make the file no stub at all.
TEST(ProgramStub, IsOneLineNamingABareProgram) {
  kvtest::TempDir dir;
  struct Case {
    const char* text;
    const char* name;   // null: no stub
  };
  const Case cases[] = {
      {"kvlaunch\n", "kvlaunch"},
      {"kvlaunch", "kvlaunch"},
      {"scandskw\r\n", "scandskw"},
      {"kv_tool-2\n", "kv_tool-2"},
      {"", nullptr},
      {"\n", nullptr},
      {"/bin/sh\n", nullptr},
      {"../kvlaunch\n", nullptr},
      {"sh -c id\n", nullptr},
      {"kvlaunch\nkvlaunch\n", nullptr},
      {"KVLAUNCH\n", nullptr},
      {"MZ\x90", nullptr},
      {"abcdefghijabcdefghijabcdefghijabc\n", nullptr},   // 33 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kvtest::WriteFileText(dir / "STUB.EXE", c.text);
    // Fresh for each case, so a name left by the previous one cannot satisfy the check.
    std::string name;
    EXPECT_EQ(ReadProgramStub(dir / "STUB.EXE", name), c.name != nullptr);
    if (c.name != nullptr) {
      EXPECT_EQ(name, c.name);
    }
  }
  std::string name;
  EXPECT_FALSE(ReadProgramStub(dir / "NONE.EXE", name));
  EXPECT_FALSE(ReadProgramStub(dir.path(), name)) << "a folder";
}

// Replaces the step that starts host programs with one that only notes the request, so these tests
// see what would be started without running it. Setting startError makes the next starts fail with
// that code.
class StubLaunch : public ::testing::Test {
 protected:
  StubLaunch() {
    SetProcessStarter([this](const HostLaunch& launch, uint32_t& error) -> pid_t {
      launches.push_back(launch);
      error = startError;
      // A pid of 0 stands for a start that succeeded without a host process, and -1 for a failure
      // whose code is in error.
      return startError == kErrorSuccess ? 0 : -1;
    });
  }
  // The starter captures this fixture, so it has to be removed before the fixture's members are
  // destroyed.
  ~StubLaunch() override { SetProcessStarter(nullptr); }
  bool Launch(const char* application, const char* line, ProcessInformation& process) {
    StartupInfo startup{sizeof(StartupInfo), 0, 0};
    return CreateProcessA(application, line, 0, nullptr, &startup, &process);
  }
  // Counts the launches written down for the machine. This record is separate from the launches
  // vector: a launch can be recorded without any host program being started.
  size_t Recorded() {
    std::vector<RecordedRequest> requests;
    std::string error;
    EXPECT_TRUE(ReadRecordedRequests(requests, error)) << error;
    return requests.size();
  }

  kvtest::LaunchMachine m{"C:\\Program Files\\Kelvane"};
  std::vector<HostLaunch> launches;
  uint32_t startError = kErrorSuccess;
};

TEST_F(StubLaunch, AStubStartsItsProgramFromTheLaunchFolderWithTheWordsAfterItsOwn) {
  ASSERT_NO_FATAL_FAILURE(m.Stub("C:\\Program Files\\utility\\KVLAUNCH.EXE", "kvlaunch"));
  ProcessInformation process{};
  // No extension: .EXE is looked for; the case of the name does not matter.
  ASSERT_TRUE(Launch(nullptr,
                     "\"C:\\Program Files\\Kelvane\\..\\utility\\kvlaunch\" "
                     "\"C:\\Program Files\\utility\\win9x\\tessmain.exe\" \"C:\\Program Files\\Kelvane\\KELVMAIN.EXE\"",
                     process))
      << GetLastError();
  ASSERT_EQ(launches.size(), 1u);
  const HostLaunch& l = launches[0];
  EXPECT_EQ(l.program, std::string(KV_PROGRAM_DIR) + "/kvlaunch");
  // The first word names the stub itself and is left out. The other words arrive without their
  // quotes and are still machine paths, not host paths.
  EXPECT_EQ(l.arguments, (Words{"C:\\Program Files\\utility\\win9x\\tessmain.exe",
                                "C:\\Program Files\\Kelvane\\KELVMAIN.EXE"}));
  EXPECT_EQ(l.machineFolder, m.folder());
  // The '..' is folded away and the missing extension is added, while the name keeps the case in
  // which it was typed and not that of the file.
  EXPECT_EQ(l.modulePath, "C:\\Program Files\\utility\\kvlaunch.EXE");
  EXPECT_NE(process.process, 0u);
  uint32_t code = 1;
  EXPECT_TRUE(GetExitCodeProcess(process.process, &code));
  EXPECT_EQ(code, 0u) << "a start without a host process reads as ended";
  EXPECT_TRUE(CloseProcessHandle(process.process));
  // Closing ends the life of the handle even though no host process stood behind it.
  EXPECT_FALSE(GetExitCodeProcess(process.process, &code));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_EQ(Recorded(), 1u) << "the launch is recorded as before";
}

// Tells three outcomes apart. A valid stub is recorded and started; a file that is no stub, or
// names no program of the project, is recorded and the launch succeeds, but nothing starts on the
// host; a stub of a known program that is missing from the program folder fails the launch.
TEST_F(StubLaunch, OnlyAProgramOfTheProjectsFolderIsEverStarted) {
  struct Case {
    const char* name;
    const char* file;        // the file at C:\TOOLS\T.EXE
    bool launched;           // CreateProcessA succeeds
    uint32_t error;
    bool started;
    size_t recorded;         // records after the launch
  };
  const Case cases[] = {
      {"a stub of a program built here", "kvtoolrec\n", true, 0, true, 1},
      {"a name of no program here", "notbuilt\n", true, 0, false, 1},
      {"a host command", "/bin/sh\n", true, 0, false, 1},
      {"a path out of the folder", "../../bin/sh\n", true, 0, false, 1},
      {"a command line", "sh -c touch\n", true, 0, false, 1},
      {"a program file of the machine", "MZ\x90\x00", true, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launches.clear();
    // Removes the records of the previous case, so that each case expects a count of its own.
    std::filesystem::remove(m.Host("restart.requested"));
    std::filesystem::create_directories(m.Host("drive_c/TOOLS"));
    kvtest::WriteFileText(m.Host("drive_c/TOOLS/T.EXE"), c.file);
    ProcessInformation process{};
    EXPECT_EQ(Launch(nullptr, "C:\\TOOLS\\T.EXE /X", process), c.launched);
    if (!c.launched) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(launches.size(), c.started ? 1u : 0u);
    EXPECT_EQ(Recorded(), c.recorded);
    if (process.process != 0) CloseProcessHandle(process.process);
  }
  // A stub of one of the project's programs that was not built fails the launch.
  ProcessInformation process{};
  // Looks for one known program that is missing from the program folder and checks just that one.
  // If they are all built, the loop ends without a check.
  for (const ProjectProgram& p : ProjectPrograms()) {
    if (std::filesystem::exists(std::string(KV_PROGRAM_DIR) + "/" + p.name)) continue;
    SCOPED_TRACE(p.name);
    kvtest::WriteFileText(m.Host("drive_c/TOOLS/T.EXE"), std::string(p.name) + "\n");
    EXPECT_FALSE(Launch("C:\\TOOLS\\T.EXE", nullptr, process));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    break;
  }
  // A missing stub starts nothing.
  launches.clear();
  EXPECT_FALSE(Launch("C:\\TOOLS\\NONE.EXE", nullptr, process));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_TRUE(launches.empty());
  // A start that fails is the launch's error.
  startError = kErrorAccessDenied;
  kvtest::WriteFileText(m.Host("drive_c/TOOLS/T.EXE"), "kvtoolrec\n");
  EXPECT_FALSE(Launch("C:\\TOOLS\\T.EXE", nullptr, process));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
}

// Uses no test starter, so a real child process runs. It covers both ways the child gets reaped:
// when a caller sees it end through the handle, and by itself when the handle was closed first.
TEST(HostStart, TheHandleReadsStillActiveUntilTheProgramEndsAndNoChildIsLeft) {
  kvtest::LaunchMachine m("C:\\My Programs\\Kelvane");
  ASSERT_NO_FATAL_FAILURE(m.Stub("C:\\My Programs\\Tools\\REC.EXE", "kvtoolrec"));
  // The child inherits these variables. It has to run long enough for the first GetExitCodeProcess
  // to find it still active, and 7 is an exit code that cannot be confused with a default of 0 or
  // with kStillActive.
  setenv("KVTOOLREC_MS", "600", 1);
  setenv("KVTOOLREC_EXIT", "7", 1);
  StartupInfo startup{sizeof(StartupInfo), 0, 0};
  ProcessInformation process{};
  ASSERT_TRUE(CreateProcessA(nullptr, "\"C:\\My Programs\\Tools\\REC.EXE\" \"a b\" c\\\"d", 0x04000020, nullptr,
                             &startup, &process))
      << GetLastError();
  uint32_t code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.process, &code));
  EXPECT_EQ(code, kStillActive);
  const std::string record = m.WaitForRecord();
  // The deadline turns a program that does not end into a failed check of the exit code, where the
  // test would otherwise hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (GetExitCodeProcess(process.process, &code) && code == kStillActive &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(kvtest::RecordValue(record, "pid"), std::to_string(process.processId));
  EXPECT_EQ(kvtest::RecordValue(record, "args"), "2");
  // The first argument keeps its blank and the second its literal quote, so the words reach the
  // program as they were split, with no host shell changing them.
  EXPECT_NE(record.find("arg=a b\narg=c\"d\n"), std::string::npos) << record;
  EXPECT_EQ(kvtest::RecordValue(record, "machine"), m.folder());
  EXPECT_EQ(kvtest::RecordValue(record, "module"), "C:\\My Programs\\Tools\\REC.EXE");
  // Checked before the handle is closed, which shows that the GetExitCodeProcess call that saw the
  // end also collected the child.
  EXPECT_TRUE(kvtest::ProcessGone(static_cast<pid_t>(process.processId))) << "reaped when seen to end";
  EXPECT_TRUE(CloseProcessHandle(process.process));

  // A handle closed while its program runs: the program is reaped when it ends.
  std::filesystem::remove(m.Host("toolrec.txt"));
  setenv("KVTOOLREC_MS", "300", 1);
  ASSERT_TRUE(CreateProcessA("C:\\My Programs\\Tools\\REC.EXE", nullptr, 0, nullptr, &startup, &process));
  EXPECT_TRUE(CloseProcessHandle(process.process));
  m.WaitForRecord();
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!kvtest::ProcessGone(static_cast<pid_t>(process.processId)) && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(kvtest::ProcessGone(static_cast<pid_t>(process.processId)));
  // The environment belongs to the whole test process, so the variables would otherwise reach
  // programs started by later tests.
  unsetenv("KVTOOLREC_MS");
  unsetenv("KVTOOLREC_EXIT");
}

TEST(Kvlaunch, StartsTheToolOnlyOnceKelvmainsLockIsFree) {
  kvtest::LaunchMachine m("C:\\Program Files\\Kelvane");
  ASSERT_NO_FATAL_FAILURE(m.Stub("C:\\Program Files\\utility\\win9x\\TESSMAIN.EXE", "kvtoolrec"));
  ASSERT_NO_FATAL_FAILURE(m.Stub("C:\\Program Files\\utility\\KVLAUNCH.EXE", "kvlaunch"));
  // The test process plays kelvmain by holding the machine's lock. kvlaunch runs as a process of
  // its own, so the lock has to work between processes.
  auto lock = std::make_unique<InstanceLock>(m.folder());
  ASSERT_TRUE(lock->Held());
  StartupInfo startup{sizeof(StartupInfo), 0, 0};
  ProcessInformation process{};
  ASSERT_TRUE(CreateProcessA(nullptr,
                             "\"C:\\Program Files\\Kelvane\\..\\utility\\kvlaunch\" "
                             "\"C:\\Program Files\\Kelvane\\..\\utility\\win9x\\tessmain.exe\" "
                             "\"C:\\Program Files\\Kelvane\\KELVMAIN.EXE\"",
                             0x04000020, nullptr, &startup, &process))
      << GetLastError();
  // Gives kvlaunch time to start the tool too early if it did not wait. After the pause it must
  // still be running and the tool must have left no record.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  uint32_t code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.process, &code));
  EXPECT_EQ(code, kStillActive) << "kvlaunch waits for the lock";
  EXPECT_EQ(m.Record(), "") << "the tool does not start while kelvmain holds the machine";
  // Releasing the lock is the event kvlaunch waits for. The tool then reports lockfree as 1, so
  // the lock was already free when it ran.
  lock.reset();
  const std::string record = m.WaitForRecord();
  EXPECT_EQ(kvtest::RecordValue(record, "lockfree"), "1");
  // kvlaunch uses up both of its words, the tool and kelvmain's path, and starts the tool without
  // arguments.
  EXPECT_EQ(kvtest::RecordValue(record, "args"), "0");
  EXPECT_EQ(kvtest::RecordValue(record, "machine"), m.folder());
  EXPECT_EQ(kvtest::RecordValue(record, "module"), "C:\\Program Files\\utility\\win9x\\tessmain.exe");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (GetExitCodeProcess(process.process, &code) && code == kStillActive &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(code, 0u);
  CloseProcessHandle(process.process);
}

TEST(Kvlaunch, AFailureIsOneDebugLineAndStatusOne) {
  kvtest::LaunchMachine m;
  struct Case {
    const char* name;
    std::string args;
    bool locked;   // kelvmain never lets go of the machine
    const char* says;
  };
  // The arguments are in single quotes because they pass through a host shell, which would
  // otherwise act on the backslashes. The last case really waits out the 30 seconds named in its
  // message.
  const Case cases[] = {
      {"a missing tool", "'C:\\NONE\\TOOL.EXE' 'C:\\PROGRA~1\\KELVANE\\KELVMAIN.EXE'", false,
       "cannot start C:\\NONE\\TOOL.EXE (error 3)"},
      {"one argument", "'C:\\NONE\\TOOL.EXE'", false, "usage: kvlaunch TOOL KELVMAIN"},
      {"kelvmain stays", "'C:\\NONE\\TOOL.EXE' 'C:\\PROGRA~1\\KELVANE\\KELVMAIN.EXE'", true,
       "C:\\PROGRA~1\\KELVANE\\KELVMAIN.EXE still holds the machine after 30 s; C:\\NONE\\TOOL.EXE not started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<InstanceLock> lock;
    if (c.locked) lock = std::make_unique<InstanceLock>(m.folder());
    std::string out;
    // The machine folder is handed over in KV_MACHINE. Error output is joined to standard output,
    // so the comparison below also proves that nothing but the one line was printed.
    const int status = kvtest::Run("KV_MACHINE=" + kvtest::Quote(m.folder()) + " " + std::string(KV_PROGRAM_DIR) + "/kvlaunch " + c.args +
                                       " 2>&1",
                                   &out);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, std::string("kvlaunch: ") + c.says + "\n");
  }
}

TEST(ProgramStubs, AMachineGetsTheStubsOfTheProgramsBuiltWithTheirTimes) {
  kvtest::LaunchMachine m("C:\\Program Files\\Kelvane");
  kvtest::TempDir built;
  // Covers the choices in one folder: two programs that get stubs, scandskw whose place is already
  // taken, and a file that is no program of the project. tessmain is left out, so no folder may be
  // made for it.
  for (const char* name : {"kelvmain", "kvlaunch", "scandskw", "other"}) kvtest::WriteFileText(built / name, name);
  // The first entry is the access time and the second the modification time, which is the one a
  // stub copies from its program.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, (built / "kvlaunch").c_str(), times, 0);
  // A file of the machine's own is never replaced.
  std::filesystem::create_directories(m.Host("drive_c/WINDOWS"));
  kvtest::WriteFileText(m.Host("drive_c/WINDOWS/SCANDSKW.EXE"), "MZ real program");
  std::vector<std::string> written;
  std::string error;
  ASSERT_TRUE(RefreshProgramStubs(m.machine(), built.path(), written, error)) << error;
  // Lists just the stubs really written: scandskw is absent because a file that is no stub stands
  // in its place.
  EXPECT_EQ(written, (Words{"kelvmain", "kvlaunch"}));
  struct Expect {
    const char* host;
    const char* text;
  };
  for (const Expect& e : {Expect{"drive_c/Program Files/Kelvane/KELVMAIN.EXE", "kelvmain\n"},
                          Expect{"drive_c/Program Files/utility/KVLAUNCH.EXE", "kvlaunch\n"},
                          Expect{"drive_c/WINDOWS/SCANDSKW.EXE", "MZ real program"}}) {
    SCOPED_TRACE(e.host);
    EXPECT_EQ(kvtest::ReadFileText(m.Host(e.host)), e.text);
  }
  struct stat st {};
  ASSERT_EQ(stat(m.Host("drive_c/Program Files/utility/KVLAUNCH.EXE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_FALSE(std::filesystem::exists(m.Host("drive_c/Program Files/utility/win9x")))
      << "tessmain was not built";
  // A stub already there follows its program.
  times[1].tv_sec = 1100000000;
  utimensat(AT_FDCWD, (built / "kvlaunch").c_str(), times, 0);
  ASSERT_TRUE(RefreshProgramStubs(m.machine(), built.path(), written, error)) << error;
  ASSERT_EQ(stat(m.Host("drive_c/Program Files/utility/KVLAUNCH.EXE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
}

TEST(ProgramStubs, TheDemoMachineGetsThemWhenMade) {
  kvtest::TempDir built, dir;
  for (const char* name : {"kelvmain", "scandskw"}) kvtest::WriteFileText(built / name, name);
  // Must come before the machine is made, since CreateDemoMachine takes no program folder and
  // finds the programs through this setting. It holds for the whole process and is therefore
  // changed back straight afterwards.
  SetLaunchFolder(built.path());
  std::string error;
  {
    // The braces limit the capture of debug output to the making of the machine.
    kvtest::DebugCapture quiet;
    ASSERT_TRUE(CreateDemoMachine(dir / "machine", error)) << error;
  }
  SetLaunchFolder("");
  // The demo machine uses short folder names, so the stub is found under PROGRA~1 and not under
  // Program Files.
  EXPECT_EQ(kvtest::ReadFileText(dir / "machine/drive_c/PROGRA~1/KELVANE/KELVMAIN.EXE"), "kelvmain\n");
  EXPECT_EQ(kvtest::ReadFileText(dir / "machine/drive_c/WINDOWS/SCANDSKW.EXE"), "scandskw\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "machine/drive_c/PROGRA~1/utility")) << "kvlaunch was not built";
}

}  // namespace

}  // namespace launch_stub_test
