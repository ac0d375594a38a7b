// The boot after a restart: the default program end runs the registered boot program in a new
// process, waits for it and ends with the restart status; a test's hook replaces all of it.
// Whatever ends a process runs in a death test's child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/disk_driver.h"
#include "platform/restart.h"
#include "support/test_machine.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace restart_boot_test {

namespace {

using namespace platform;
namespace fs = std::filesystem;
using kvtest::ReadFileText;
using kvtest::WriteFileText;

// The links of a process's open files that name `path`.
int OpenCopies(pid_t process, const std::string& path) {
  int copies = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(process) + "/fd", ec)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError) == path) ++copies;
  }
  return copies;
}

class RestartBootDeathTest : public ::testing::Test {
 protected:
  std::string Host(const std::string& name) const { return m.Host(name); }
  kvtest::TestMachine m;
};

TEST_F(RestartBootDeathTest, ARebootRunsTheBootProgramInANewProcessAndWaitsForIt) {
  const std::string asker = Host("asker"), booter = Host("booter");
  EXPECT_EXIT(
      {
        WriteFileText(asker, std::to_string(getpid()));
        SetBootProgram([booter] {
          // Slow on purpose: the program must have waited for the boot when it has ended.
          usleep(300 * 1000);
          const bool recorded = fs::exists(RestartRecordPath());
          WriteFileText(booter, std::to_string(getpid()) + " " + std::to_string(getppid()) +
                                    " " + (recorded ? "recorded" : "unrecorded"));
          return 7;
        });
        ExitWindowsEx(kEwxReboot, 0);
      },
      ::testing::ExitedWithCode(kRestartExitStatus),
      "Restart: the boot in process [0-9]+ ended with status 7");

  const pid_t askerPid = std::stoi(ReadFileText(asker));
  std::istringstream boot(ReadFileText(booter));
  pid_t bootPid = 0, bootParent = 0;
  std::string recorded;
  boot >> bootPid >> bootParent >> recorded;
  EXPECT_NE(askerPid, getpid());
  EXPECT_GT(bootPid, 0);
  EXPECT_NE(bootPid, askerPid) << "the boot runs in a process of its own";
  EXPECT_EQ(bootParent, askerPid) << "started by the program that asked, which waited for it";
  EXPECT_EQ(recorded, "recorded") << "the request is recorded before the machine boots";
}

TEST_F(RestartBootDeathTest, TheProgramLetsGoOfItsDisksBeforeTheBootGoesOn) {
  const std::string image = Host("disk0.img"), seen = Host("seen");
  kvtest::MakeSparseImage(image, 2048);
  m.machine().disks.push_back(MachineDisk{image, std::nullopt, false, {}});
  m.Install();
  EXPECT_EXIT(
      {
        std::string error;
        if (!DiskDriver::Instance().LoadMachineDisks(m.machine(), error)) _exit(1);
        if (OpenCopies(getpid(), image) != 1) _exit(2);
        SetBootProgram([image, seen] {
          // The ended program holds the image no more; this copy still does, until the boot
          // program closes it.
          WriteFileText(seen, std::to_string(OpenCopies(getppid(), image)) + " " +
                                  std::to_string(OpenCopies(getpid(), image)) + " " +
                                  std::to_string(DiskDriver::Instance().DiskCount()));
          return 0;
        });
        ExitWindowsEx(kEwxReboot, 0);
      },
      ::testing::ExitedWithCode(kRestartExitStatus), "ended with status 0");
  EXPECT_EQ(ReadFileText(seen), "0 1 1");
}

TEST_F(RestartBootDeathTest, StreamsAreWrittenOnceNotOnceMoreByTheBoot) {
  const std::string log = Host("log");
  EXPECT_EXIT(
      {
        FILE* file = std::fopen(log.c_str(), "w");
        std::setvbuf(file, nullptr, _IOFBF, 4096);
        std::fputs("before the restart\n", file);   // still in the stream's buffer
        SetBootProgram([] { return 0; });
        ExitWindowsEx(kEwxReboot, 0);
      },
      ::testing::ExitedWithCode(kRestartExitStatus), "");
  EXPECT_EQ(ReadFileText(log), "before the restart\n");
}

TEST_F(RestartBootDeathTest, TheBootsEndIsReportedWhateverItWas) {
  struct Case {
    const char* name;
    std::function<int()> program;
    const char* outcome;
  };
  const Case cases[] = {
      {"an exception", []() -> int { throw std::runtime_error("boot"); },
       "ended with status 125"},
      {"a result beyond a status", [] { return 300; }, "ended with status 125"},
      {"a signal", []() -> int { std::raise(SIGTERM); return 0; }, "was ended by signal 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          SetBootProgram(c.program);
          ExitWindowsEx(kEwxReboot, 0);
        },
        ::testing::ExitedWithCode(kRestartExitStatus), c.outcome);
  }
}

TEST_F(RestartBootDeathTest, ARestartAskedDuringTheBootDoesNotBootAgain) {
  const std::string boots = Host("boots");
  EXPECT_EXIT(
      {
        SetBootProgram([boots] {
          WriteFileText(boots, ReadFileText(boots) + "boot\n");
          ExitWindowsEx(kEwxReboot, 0);   // ends this process with the restart status
          return 0;
        });
        ExitWindowsEx(kEwxReboot, 0);
      },
      ::testing::ExitedWithCode(kRestartExitStatus),
      "the boot in process [0-9]+ ended with status 86");
  EXPECT_EQ(ReadFileText(boots), "boot\n");
}

TEST_F(RestartBootDeathTest, OnlyARebootBootsTheMachine) {
  const std::string booted = Host("booted");
  for (uint32_t flags : {kEwxLogoff, kEwxShutdown, kEwxShutdown | kEwxPowerOff,
                         kEwxReboot | kEwxPowerOff}) {
    SCOPED_TRACE(flags);
    EXPECT_EXIT(
        {
          SetBootProgram([booted] {
            WriteFileText(booted, "booted");
            return 0;
          });
          ExitWindowsEx(flags, 0);
        },
        ::testing::ExitedWithCode(kRestartExitStatus), "");
    EXPECT_FALSE(fs::exists(booted));
  }
}

TEST(RestartBoot, AHookReplacesTheEndAndTheBoot) {
  kvtest::TestMachine m;
  const std::string booted = m.Host("booted");
  BootProgram before = SetBootProgram([booted] {
    WriteFileText(booted, "booted");
    return 0;
  });
  EXPECT_FALSE(before);
  std::vector<int> ends;
  SetProgramEndHook([&ends](int status) { ends.push_back(status); });

  EXPECT_TRUE(ExitWindowsEx(kEwxReboot, 0));
  EXPECT_EQ(ends, std::vector<int>{kRestartExitStatus});
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "nothing was forked";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(fs::exists(booted));

  SetProgramEndHook({});
  EXPECT_TRUE(SetBootProgram({})) << "the registered program is handed back";
}

}  // namespace

}  // namespace restart_boot_test
