// Restart and launch requests: recorded in the machine folder, never carried out.
#include "platform/restart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/winerror.h"
#include "platform/winfile.h"
#include "support/test_machine.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace restart_test {

namespace {

using namespace platform;

// Sends restart and launch requests to ExitWindowsEx and CreateProcessA and checks what they leave
// in the record file of a test machine's folder, both as raw text and as parsed by
// ReadRecordedRequests. The fixture installs a program-end hook that collects statuses, so a
// granted restart returns to the test instead of ending the process. The death test uses no
// fixture and so sees what happens without a hook. Refused requests must leave neither a record
// nor a status.
class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds a pointer to this fixture, so it must not stay installed after the test.
    SetProgramEndHook([this](int status) { ends.push_back(status); });
  }
  // An empty hook restores the state that the death test depends on.
  void TearDown() override { SetProgramEndHook({}); }
  // Reads the file afresh on each call, so the text covers every request recorded so far.
  std::string Record() const { return kvtest::ReadFileText(m.Host(kRestartRecordName)); }

  kvtest::TestMachine m;
  // One status for each time the hook ran, in order; empty means that nothing tried to end the
  // program.
  std::vector<int> ends;
};

TEST_F(Restart, EachRequestIsAppendedAndEndsTheProgram) {
  struct Case {
    uint32_t flags;
    const char* action;
  };
  // The force flag leaves the action word at "reboot" and shows only in the flags, while power-off
  // added to shutdown changes the word to "poweroff".
  const Case cases[] = {{kEwxLogoff, "logoff"},
                        {kEwxShutdown, "shutdown"},
                        {kEwxReboot, "reboot"},
                        {kEwxReboot | kEwxForce, "reboot"},
                        {kEwxShutdown | kEwxPowerOff, "poweroff"}};
  // Grows with each case and is compared once after the loop, which proves that later requests
  // append rather than overwrite.
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_TRUE(ExitWindowsEx(c.flags, 0));
    char flags[16];
    snprintf(flags, sizeof flags, "0x%08X", c.flags);
    expected += std::string("[restart]\naction = ") + c.action + "\nflags = " + flags + "\n";
  }
  EXPECT_EQ(Record(), expected);
  EXPECT_EQ(ends, std::vector<int>(std::size(cases), kRestartExitStatus));

  std::vector<RecordedRequest> requests;
  std::string error;
  ASSERT_TRUE(ReadRecordedRequests(requests, error)) << error;
  ASSERT_EQ(requests.size(), std::size(cases));
  // Index 3 is the forced reboot, where the flags hold more than the action word tells.
  EXPECT_EQ(requests[3].kind, "restart");
  EXPECT_EQ(requests[3].action, "reboot");
  EXPECT_EQ(requests[3].flags, kEwxReboot | kEwxForce);
}

TEST_F(Restart, RefusedRequestsRecordNothingAndLetTheProgramGoOn) {
  EXPECT_FALSE(ExitWindowsEx(0x10, 0));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  // A machine without a folder has nowhere to record.
  SetCurrentMachine(Machine{});
  EXPECT_FALSE(ExitWindowsEx(kEwxReboot, 0));
  EXPECT_EQ(GetLastError(), kErrorPathNotFound);
  m.Install();
  EXPECT_TRUE(ends.empty());
  // The file must not exist at all; a refusal may not even leave an empty one.
  EXPECT_FALSE(std::filesystem::exists(m.Host(kRestartRecordName)));
}

TEST(RestartDeathTest, WithoutAHookTheProgramEndsWithTheRestartStatus) {
  kvtest::TestMachine m;
  // EXPECT_EXIT runs the call in a child process, so the parent survives to read the file the
  // child wrote.
  EXPECT_EXIT(ExitWindowsEx(kEwxReboot, 0), ::testing::ExitedWithCode(kRestartExitStatus), "");
  // The child recorded the request in the machine folder before it ended.
  EXPECT_EQ(kvtest::ReadFileText(m.Host(kRestartRecordName)),
            "[restart]\naction = reboot\nflags = 0x00000002\n");
}

TEST_F(Restart, LaunchesAreRecordedForExistingProgramsOnly) {
  std::filesystem::create_directories(m.Host("drive_c/PROGRA~1/KELVANE"));
  kvtest::WriteFileText(m.Host("drive_c/PROGRA~1/KELVANE/QJ40DOS.PIF"), "pif");
  StartupInfo startup{};
  ProcessInformation process{};
  // The lower-case path finds the upper-case file, yet the record keeps the spelling of the
  // caller.
  ASSERT_TRUE(CreateProcessA("c:\\progra~1\\kelvane\\qj40dos.pif", nullptr, kDetachedProcess,
                             nullptr, &startup, &process));
  EXPECT_EQ(process.processId, 1u);
  // With no program name, the program is the quoted first word of the command line. The record
  // drops its quotes in "program", keeps them in "command" and writes the tab as a blank.
  ASSERT_TRUE(CreateProcessA(nullptr, "\"C:\\PROGRA~1\\KELVANE\\QJ40DOS.PIF\" /X\t/Y", 0,
                             "C:\\", &startup, &process));
  EXPECT_EQ(process.processId, 2u);
  EXPECT_EQ(Record(),
            "[launch]\nprogram = c:\\progra~1\\kelvane\\qj40dos.pif\nflags = 0x00000008\n"
            "[launch]\nprogram = C:\\PROGRA~1\\KELVANE\\QJ40DOS.PIF\n"
            "command = \"C:\\PROGRA~1\\KELVANE\\QJ40DOS.PIF\" /X /Y\ndirectory = C:\\\n"
            "flags = 0x00000000\n");
  EXPECT_TRUE(ends.empty()) << "a launch does not end the program";

  struct Failure {
    const char* name;
    const char* program;
    // Chooses the start-up argument: true passes the structure, false passes null.
    bool records;
    uint32_t error;
  };
  const Failure failures[] = {
      {"missing program", "C:\\PROGRA~1\\KELVANE\\NONE.PIF", true, kErrorFileNotFound},
      {"missing folder", "C:\\NONE\\QJ40DOS.PIF", true, kErrorPathNotFound},
      {"a folder", "C:\\PROGRA~1", true, kErrorAccessDenied},
      {"no start-up record", "C:\\PROGRA~1\\KELVANE\\QJ40DOS.PIF", false, kErrorInvalidParameter},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(CreateProcessA(f.program, nullptr, 0, nullptr, f.records ? &startup : nullptr,
                                &process));
    EXPECT_EQ(GetLastError(), f.error);
  }
  std::vector<RecordedRequest> requests;
  std::string error;
  ASSERT_TRUE(ReadRecordedRequests(requests, error)) << error;
  ASSERT_EQ(requests.size(), 2u) << "failed launches record nothing";
  EXPECT_EQ(requests[1].kind, "launch");
  EXPECT_EQ(requests[1].program, "C:\\PROGRA~1\\KELVANE\\QJ40DOS.PIF");
  EXPECT_EQ(requests[1].commandLine, "\"C:\\PROGRA~1\\KELVANE\\QJ40DOS.PIF\" /X /Y");
  EXPECT_EQ(requests[1].directory, "C:\\");
  EXPECT_EQ(requests[0].flags, kDetachedProcess);
}

TEST_F(Restart, ABrokenRecordIsReportedWithItsLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[restart]\nflags = 0xZZ\n", "restart.requested line 2: bad flags '0xZZ'"},
      {"[reboot]\n", "restart.requested line 1: unknown request [reboot]"},
      {"flags = 2\n", "restart.requested line 1: key before any request"},
      {"[launch]\ncolour = red\n", "restart.requested line 2: unknown key 'colour'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kvtest::WriteFileText(m.Host(kRestartRecordName), c.text);
    std::vector<RecordedRequest> requests;
    std::string error;
    EXPECT_FALSE(ReadRecordedRequests(requests, error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace

}  // namespace restart_test
