// The boot after a restart: the default program end executes the registered boot command in
// place of the program, which owns nothing of the program's but the files kept for it; a
// test's hook replaces all of it.  Whatever ends a process runs in a death test's child; the
// boot commands are shell lines that write what they find.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/disk_driver.h"
#include "platform/restart.h"
#include "platform/winfile.h"
#include "tests/support/test_machine.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace restart_boot_test {

namespace {

using namespace platform;
namespace fs = std::filesystem;
using kvtest::ReadFileText;
using kvtest::WriteFileText;

// A boot command that runs `line` in the shell.
BootCommand Shell(const std::string& line) { return BootCommand{"/bin/sh", {"-c", line}}; }

class RestartBootDeathTest : public ::testing::Test {
 protected:
  std::string Host(const std::string& name) const { return m.Host(name); }
  kvtest::TestMachine m;
};

TEST_F(RestartBootDeathTest, ARebootExecutesTheBootCommandInPlaceOfTheProgram) {
  const std::string asker = Host("asker"), booter = Host("booter");
  EXPECT_EXIT(
      {
        WriteFileText(asker, std::to_string(getpid()));
        SetBootCommand(Shell("[ -f '" + RestartRecordPath() + "' ] && r=recorded || r=unrecorded; echo $$ $r "
                             "\"$KV_MACHINE\" \"$KV_MODULE\" > '" + booter + "'; exit 86"));
        ExitWindowsEx(kEwxReboot, 0);
      },
      ::testing::ExitedWithCode(kRestartExitStatus), "Restart: the machine boots: /bin/sh");

  std::istringstream boot(ReadFileText(booter));
  std::string bootPid, recorded, machine, module;
  boot >> bootPid >> recorded >> machine >> module;
  EXPECT_EQ(bootPid, ReadFileText(asker)) << "the same process: nothing of the program waits";
  EXPECT_EQ(recorded, "recorded") << "the request is recorded before the machine boots";
  EXPECT_EQ(machine, m.folder());
  char path[kMaxPath] = {};
  GetModuleFileNameA(path, sizeof path);
  EXPECT_EQ(module, path) << "the boot finds the program's folder";
}

TEST_F(RestartBootDeathTest, TheBootOwnsNoFileOfTheProgramButTheKeptOnes) {
  const std::string image = Host("disk0.img"), other = Host("other"), kept = Host("kept");
  const std::string seen = Host("seen");
  kvtest::MakeSparseImage(image, 2048);
  WriteFileText(other, "");
  WriteFileText(kept, "");
  m.machine().disks.push_back(MachineDisk{image, std::nullopt, false, {}});
  m.Install();
  EXPECT_EXIT(
      {
        std::string error;
        if (!DiskDriver::Instance().LoadMachineDisks(m.machine(), error)) _exit(1);
        if (open(other.c_str(), O_RDONLY) < 0) _exit(2);   // inheritable, as the display's may be
        const int keptFd = open(kept.c_str(), O_RDONLY | O_CLOEXEC);
        if (keptFd < 0) _exit(3);
        KeepOpenThroughBoot(keptFd, true);
        SetBootCommand(Shell("for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + seen + "'; exit 86"));
        ExitWindowsEx(kEwxReboot, 0);
      },
      ::testing::ExitedWithCode(kRestartExitStatus), "");
  const std::string files = ReadFileText(seen);
  EXPECT_EQ(files.find(image), std::string::npos) << files;
  EXPECT_EQ(files.find(other), std::string::npos) << files;
  EXPECT_NE(files.find(kept), std::string::npos) << files;
}

TEST_F(RestartBootDeathTest, StreamsAreWrittenOnceAndSignalsComeBack) {
  const std::string log = Host("log"), status = Host("status");
  EXPECT_EXIT(
      {
        FILE* file = std::fopen(log.c_str(), "w");
        std::setvbuf(file, nullptr, _IOFBF, 4096);
        std::fputs("before the restart\n", file);   // still in the stream's buffer
        // What a program in the middle of a move holds off, and what a GUI ignores.
        sigset_t deferred;
        sigemptyset(&deferred);
        sigaddset(&deferred, SIGTERM);
        sigprocmask(SIG_BLOCK, &deferred, nullptr);
        signal(SIGPIPE, SIG_IGN);
        // Read by the boot's own shell, with builtins only: a reader the shell forks would see
        // the shell's mask while it waits for its child (it blocks every signal then), not the
        // mask the boot was given.
        SetBootCommand(Shell("while read -r line; do case $line in SigBlk:*|SigIgn:*) printf '%s\\n' \"$line\";; "
                             "esac; done < /proc/self/status > '" + status + "'; exit 86"));
        ExitWindowsEx(kEwxReboot, 0);
      },
      ::testing::ExitedWithCode(kRestartExitStatus), "");
  EXPECT_EQ(ReadFileText(log), "before the restart\n");
  // The C library keeps the signals between 31 and SIGRTMIN for itself: no program sets them,
  // so only the others are judged.
  uint64_t blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(ReadFileText(status).c_str(), "SigBlk:\t%" SCNx64 "\nSigIgn:\t%" SCNx64, &blocked,
                        &ignored),
            2);
  uint64_t reserved = 0;
  for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= uint64_t{1} << (sig - 1);
  EXPECT_EQ(blocked & ~reserved, 0u) << "SIGTERM ends the boot as it ends any program";
  EXPECT_EQ(ignored & ~reserved, 0u) << "SIGTERM ends the boot as it ends any program";
}

// When the machine cannot boot, the program ends as after any restart and says why.
TEST_F(RestartBootDeathTest, ABootThatCannotStartLeavesTheRecordAndSaysWhy) {
  EXPECT_EXIT(
      {
        SetBootCommand(BootCommand{"/nonexistent/kvboot", {}});
        ExitWindowsEx(kEwxReboot, 0);
      },
      ::testing::ExitedWithCode(kRestartExitStatus),
      "Restart: the machine was not booted: /nonexistent/kvboot: No such file or directory");
  EXPECT_TRUE(fs::exists(RestartRecordPath()));
}

TEST_F(RestartBootDeathTest, ARestartAskedDuringTheBootDoesNotBootAgain) {
  const std::string booted = Host("booted");
  EXPECT_EXIT(
      {
        SetBootCommand(Shell("echo booted > '" + booted + "'"));
        SetBootProcess();
        ExitWindowsEx(kEwxReboot, 0);
      },
      ::testing::ExitedWithCode(kRestartExitStatus), "");
  EXPECT_FALSE(fs::exists(booted));
}

TEST_F(RestartBootDeathTest, OnlyARebootBootsTheMachine) {
  const std::string booted = Host("booted");
  for (uint32_t flags : {kEwxLogoff, kEwxShutdown, kEwxShutdown | kEwxPowerOff,
                         kEwxReboot | kEwxPowerOff}) {
    SCOPED_TRACE(flags);
    EXPECT_EXIT(
        {
          SetBootCommand(Shell("echo booted > '" + booted + "'"));
          ExitWindowsEx(flags, 0);
        },
        ::testing::ExitedWithCode(kRestartExitStatus), "");
    EXPECT_FALSE(fs::exists(booted));
  }
}

TEST(RestartBoot, AHookReplacesTheEndAndTheBoot) {
  kvtest::TestMachine m;
  const std::string booted = m.Host("booted");
  BootCommand before = SetBootCommand(Shell("echo booted > '" + booted + "'"));
  EXPECT_TRUE(before.program.empty());
  std::vector<int> ends;
  SetProgramEndHook([&ends](int status) { ends.push_back(status); });

  EXPECT_TRUE(ExitWindowsEx(kEwxReboot, 0));
  EXPECT_EQ(ends, std::vector<int>{kRestartExitStatus});
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "nothing was started";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(fs::exists(booted));

  SetProgramEndHook({});
  EXPECT_EQ(SetBootCommand({}).program, "/bin/sh") << "the registered command is handed back";
}

}  // namespace

}  // namespace restart_boot_test
