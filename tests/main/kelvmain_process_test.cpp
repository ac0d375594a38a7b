// kelvmain as a whole process: started on a machine, offscreen, its message boxes and modal
// forms answered (and logged) through KV_UI_SCRIPT and KV_UI_LOG.  Every run ends cleanly
// under the sanitizers (leaks inside outside libraries aside: tests/forms/lsan.supp); their
// reports would show on standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/instance_socket.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace kelvmain_process_test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kTimedOut = -1;
// A start (or an end) under the sanitizers takes a few seconds on an idle machine; the limit is
// for a machine many times slower, and costs nothing when the process is quicker.
constexpr milliseconds kStartLimit{120000};

// One kelvmain process with its standard error in a file.
class Kelvmain {
 public:
  Kelvmain(const std::string& machine, const std::string& dir, const std::string& name,
           const std::vector<std::string>& args = {})
      : errPath_(dir + "/" + name + ".err"), outPath_(dir + "/" + name + ".out"), logPath_(dir + "/" + name + ".log") {
    const std::string script = dir + "/" + name + ".script";
    if (!std::ifstream(script)) kvtest::WriteFileText(script, "");
    std::vector<std::string> argv{KELVMAIN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ != 0) return;
    // No machine named: the default one, in a data folder of the test's own.
    if (machine.empty()) {
      unsetenv("KV_MACHINE");
      setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    } else {
      setenv("KV_MACHINE", machine.c_str(), 1);
    }
    setenv("KV_UI_SCRIPT", script.c_str(), 1);
    setenv("KV_UI_LOG", logPath_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("LSAN_OPTIONS", (std::string("suppressions=") + KV_SOURCE_DIR + "/tests/forms/lsan.supp").c_str(), 1);
    // Qt's own note on a missing runtime folder is not the program's output.
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    if (!freopen(errPath_.c_str(), "w", stderr) || !freopen(outPath_.c_str(), "w", stdout)) _exit(127);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    _exit(127);
  }
  ~Kelvmain() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or kTimedOut when the process still runs after `limit`.
  int Wait(milliseconds limit = kStartLimit) {
    auto end = Clock::now() + limit;
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= end) return kTimedOut;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  bool running() const { return pid_ > 0; }

  std::string Err() const { return kvtest::ReadFileText(errPath_); }
  std::string Out() const { return kvtest::ReadFileText(outPath_); }
  std::string Log() const { return std::ifstream(logPath_) ? kvtest::ReadFileText(logPath_) : ""; }
  void ExpectNoSanitizerReport() const {
    EXPECT_EQ(Err().find("Sanitizer"), std::string::npos) << Err();
    EXPECT_EQ(Err().find("runtime error"), std::string::npos) << Err();
  }

 private:
  pid_t pid_ = 0;
  std::string errPath_, outPath_, logPath_;
};

// Waits until some process holds the machine's instance lock.
bool WaitForLock(const std::string& machine) {
  auto end = Clock::now() + kStartLimit;
  while (platform::InstanceLockFree(machine)) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

class KelvmainProcess : public ::testing::Test {
 protected:
  // A machine of one 64 MiB disk: a FAT16 primary partition (C:) over the first three
  // cylinders; `extra` is added to machine.ini.
  std::string MakeMachine(const std::string& name, const std::string& extra = "") {
    const std::string folder = dir_ / name;
    kvtest::Run("mkdir -p " + kvtest::Quote(folder + "/disks"));
    const std::string image = folder + "/disks/disk0.img";
    kvtest::MakeSparseImage(image, 131072);
    kvtest::Sfdisk(image, "start=63, size=48132, type=6, bootable\n");
    EXPECT_EQ(kvtest::Run("mkfs.fat -F 16 -h 63 --offset 63 " + kvtest::Quote(image) + " 24066 >/dev/null 2>&1"), 0);
    // With the program's folder, whose absence the start would tell.
    kvtest::Run("mkdir -p " + kvtest::Quote(folder + "/drive_c/PROGRA~1/KELVANE"));
    const std::string drives = extra.find("[drives]") == std::string::npos ? "[drives]\nC = drive_c\n" : "";
    kvtest::WriteFileText(folder + "/machine.ini", "[machine]\n[disk0]\npath = disks/disk0.img\n" + extra + drives);
    return folder;
  }
  void Script(const std::string& name, const std::string& text) { kvtest::WriteFileText(dir_ / (name + ".script"), text); }

  kvtest::TempDir dir_;
};

TEST_F(KelvmainProcess, AWindowsNtMachineGetsTheRefusalBoxOnly) {
  const std::string machine = dir_ / "nt";
  kvtest::Run("mkdir -p " + kvtest::Quote(machine));
  kvtest::WriteFileText(machine + "/machine.ini", "[machine]\nwindows = nt\n");
  Kelvmain k(machine, dir_.path(), "nt");
  EXPECT_EQ(k.Wait(), 0);
  EXPECT_EQ(k.Log(),
            "box \"Error\" \"This version of Kelvane is built for Windows 95/98 and cannot run in "
            "Windows NT.\\n\" flags=0x10 -> 1 (default)\n");
  EXPECT_TRUE(platform::InstanceLockFree(machine)) << "nothing else is created, not even the lock file";
  EXPECT_FALSE(std::ifstream(platform::InstanceLockPath(machine)));
  k.ExpectNoSanitizerReport();
}

// Start-up failures: the box that says why, and exit 1.
TEST_F(KelvmainProcess, StartFailuresShowTheirBoxAndExitWithOne) {
  struct Case {
    const char* name;
    std::string extra;   // added to a good machine.ini
    const char* box;     // the one box logged
  } cases[] = {
      {"bad_ini", "[machine]\n", "box \"Error\" \"machine DIR: machine.ini line 4: section [machine] appears twice\" flags=0x10"},
      {"no_image", "[disk1]\npath = disks/missing.img\n",
       "box \"Error\" \"Init failed: Error 40.\\n[disk1] disk 'DIR/disks/missing.img': cannot open: No such file "
       "or directory\" flags=0x0"},
      {"network_c", "[drives]\nC = net, network\n",
       "box \"Drive Letter Conflict Detected.\" \"One or more of your partition's drive letters conflicts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string machine = MakeMachine(c.name, c.extra);
    kvtest::Run("mkdir -p " + kvtest::Quote(machine + "/net"));
    Kelvmain k(machine, dir_.path(), c.name);
    EXPECT_EQ(k.Wait(), 1);
    std::string box = c.box;
    if (size_t at = box.find("DIR"); at != std::string::npos) box.replace(at, 3, machine);
    const std::string log = k.Log();
    EXPECT_EQ(log.rfind(box, 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    k.ExpectNoSanitizerReport();
  }
}

TEST_F(KelvmainProcess, ASecondStartShowsTheFirstAndEnds) {
  const std::string machine = MakeMachine("m");
  // Qt's own options stay with Qt; an argument holding a blank reaches the engine quoted.
  Kelvmain first(machine, dir_.path(), "first", {"-platform", "offscreen", "/DBG", "/X=a b"});
  ASSERT_TRUE(WaitForLock(machine)) << first.Err();
  // Its main window is up once it answers a request of its own.
  ASSERT_TRUE(platform::RequestActivation(machine, static_cast<int>(kStartLimit.count()))) << first.Err();

  // The first runs until it is told to end: a second that ends at all did not wait for it.
  Kelvmain second(machine, dir_.path(), "second", {"/DBG"});
  EXPECT_EQ(second.Wait(), 0) << second.Err();
  EXPECT_FALSE(platform::InstanceLockFree(machine)) << "the first still runs";
  EXPECT_EQ(second.Log(), "") << "the second start shows nothing";
  EXPECT_NE(second.Err().find("asked it to show its main window"), std::string::npos) << second.Err();
  second.ExpectNoSanitizerReport();

  // The lock is let go only after the main window is gone: a program waiting for it finds
  // the engine stopped.
  first.Signal(SIGTERM);
  auto end = Clock::now() + kStartLimit;
  while (!platform::InstanceLockFree(machine) && Clock::now() < end) {  // no pause: the gap is short
  }
  EXPECT_NE(first.Err().find("enStopEngine complete"), std::string::npos) << first.Err();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_NE(first.Err().find("kelvmain: activation requested"), std::string::npos) << first.Err();
  EXPECT_NE(first.Err().find("enStartEngine (command line: C:\\PROGRA~1\\KELVANE\\KELVMAIN.EXE /DBG \"/X=a b\")"),
            std::string::npos) << first.Err();
  first.ExpectNoSanitizerReport();
  EXPECT_TRUE(platform::InstanceLockFree(machine));
}

// A move a power loss interrupted (kvctl on the machine, its disk losing power) is finished
// by kelvmain's start, which says so in one message box; the next start says nothing.
TEST_F(KelvmainProcess, AnInterruptedMoveIsFinishedAtTheStartAndTheBoxSaysSoOnce) {
  const std::string machine = dir_ / "m";
  kvtest::Run("mkdir -p " + kvtest::Quote(machine + "/disks"));
  const std::string image = machine + "/disks/disk0.img";
  kvtest::MakeSparseImage(image, 131072);
  kvtest::Sfdisk(image, "start=63, size=16002, type=6, bootable\nstart=16065, size=32130, type=6\n");
  const std::string data = dir_ / "data.bin";
  ASSERT_EQ(kvtest::Run("mkfs.fat -F 16 -s 2 -h 63 --offset 63 " + kvtest::Quote(image) +
                        " 8001 >/dev/null 2>&1 && mkfs.fat -F 16 -s 1 -h 16065 --offset 16065 " +
                        kvtest::Quote(image) + " 16065 >/dev/null 2>&1 && head -c 3000000 "
                        "/dev/urandom > " + kvtest::Quote(data) + " && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                        kvtest::Quote(image + "@@" + std::to_string(16065 * 512)) + " " +
                        kvtest::Quote(data) + " ::/"),
            0);
  kvtest::Run("mkdir -p " + kvtest::Quote(machine + "/drive_c/PROGRA~1/KELVANE"));
  const std::string ini = "[machine]\n[drives]\nC = drive_c\n[disk0]\npath = disks/disk0.img\n";
  kvtest::WriteFileText(machine + "/machine.ini", ini + "power_loss_after = 3000\n");
  kvtest::Run(kvtest::Quote(KVCTL_PATH) + " --machine " + kvtest::Quote(machine) +
              " move 0 16065 32130 >/dev/null 2>&1");
  kvtest::WriteFileText(machine + "/machine.ini", ini);

  Script("first", "box ok\n");
  Kelvmain first(machine, dir_.path(), "first", {"-platform", "offscreen"});
  ASSERT_TRUE(WaitForLock(machine)) << first.Err();
  auto end = Clock::now() + kStartLimit;
  while (first.Log().find("box ") == std::string::npos && Clock::now() < end)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_NE(first.Log().find("The interrupted move of a partition of 15.7 MB from sector 16065 "
                             "to sector 32130 of disk 1 was finished."),
            std::string::npos)
      << first.Log();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  first.ExpectNoSanitizerReport();

  Kelvmain next(machine, dir_.path(), "next", {"-platform", "offscreen", "/DBG"});
  ASSERT_TRUE(WaitForLock(machine)) << next.Err();
  end = Clock::now() + kStartLimit;
  while (next.Err().find("enStartEngine complete") == std::string::npos && Clock::now() < end)
    std::this_thread::sleep_for(milliseconds(50));
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_EQ(next.Log(), "") << "the second start shows nothing";
  std::string out;
  EXPECT_EQ(kvtest::Run("dd if=" + kvtest::Quote(image) + " bs=512 skip=32130 count=32130 "
                        "status=none > " + kvtest::Quote(dir_ / "d.img") + " && fsck.fat -n " +
                        kvtest::Quote(dir_ / "d.img") + " 2>&1", &out),
            0)
      << out;
}

// The engine's trace is the debugger's: without /DBG a start and an end print nothing.
TEST_F(KelvmainProcess, WithoutTheDebugSwitchNothingIsPrinted) {
  const std::string machine = MakeMachine("m");
  Kelvmain k(machine, dir_.path(), "quiet");
  ASSERT_TRUE(WaitForLock(machine)) << k.Err();
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0);
  EXPECT_EQ(k.Err(), "");
  EXPECT_EQ(k.Out(), "");
}

// A disk the machine marks read_only: the start says so, in the engine's words and naming the
// disk, and the image is never written, not even the preferences sector.
TEST_F(KelvmainProcess, AReadOnlyDiskIsToldAtStartAndNeverWritten) {
  const std::string machine = MakeMachine("ro", "read_only = 1\n");
  const std::string image = machine + "/disks/disk0.img";
  const std::string before = kvtest::Sha256(image);
  Kelvmain k(machine, dir_.path(), "ro");
  ASSERT_TRUE(WaitForLock(machine)) << k.Err();
  const auto end = Clock::now() + kStartLimit;
  while (k.Log().empty() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(k.Log(),
            "box \"Read Only drive\" \"Drive set to READ only so it can not be changed\\nDisk 1 refuses every "
            "write.\" flags=0x40 -> 1 (default)\n");
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0);
  EXPECT_EQ(k.Err(), "");
  EXPECT_EQ(kvtest::Sha256(image), before);
}

// Waits until the log of `k` holds a box; the log.
std::string WaitForBox(const Kelvmain& k) {
  const auto end = Clock::now() + kStartLimit;
  while (k.Log().find("box ") == std::string::npos && Clock::now() < end) std::this_thread::sleep_for(milliseconds(50));
  return k.Log();
}

// A machine made by hand without the program's folder is told so at the start, once, with
// the command that installs the programs; the start goes on.
TEST_F(KelvmainProcess, AMachineWithoutTheProgramFolderIsToldWhatToRun) {
  struct Case {
    const char* name;
    const char* programDir;   // null: the default
    const char* lacks;
  };
  const Case cases[] = {
      {"folder missing", nullptr, "no program folder C:\\\\PROGRA~1\\\\KELVANE (program_dir in machine.ini)"},
      {"program_dir names a missing folder", "C:\\NOWHERE", "no program folder C:\\\\NOWHERE"},
      {"program_dir on a drive without a folder", "Q:\\KV",
       "Drive Q: has no folder on this machine: bind it to one in the [drives] section of machine.ini (Q = drive_q)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string machine = MakeMachine(c.name, "");
    std::filesystem::remove_all(machine + "/drive_c/PROGRA~1");
    if (c.programDir)
      kvtest::WriteFileText(machine + "/machine.ini", "[machine]\nprogram_dir = " + std::string(c.programDir) +
                                                          "\n[drives]\nC = drive_c\n[disk0]\npath = disks/disk0.img\n");
    Kelvmain k(machine, dir_.path(), c.name);
    ASSERT_TRUE(WaitForLock(machine)) << k.Err();
    const std::string log = WaitForBox(k);
    EXPECT_NE(log.find(c.lacks), std::string::npos) << log;
    EXPECT_NE(log.find("KV_MACHINE='" + machine + "' '" + std::filesystem::path(KELVMAIN_PATH).parent_path().string() +
                       "/kvstubs'\" flags=0x30"),
              std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one box: " << log;
    k.Signal(SIGTERM);
    EXPECT_EQ(k.Wait(), 0);
    k.ExpectNoSanitizerReport();
  }
}

// The default machine has the file database installed and registered from its first start; a
// default machine made without it (by an earlier version) gets it at its next start.
TEST_F(KelvmainProcess, TheDefaultMachineHasTheFileDatabaseRegistered) {
  const std::string machine = dir_ / "data/kelvane/machine";
  const std::string module = machine + "/drive_c/PROGRA~1/KELVANE/KVUTIL.DLL";
  const std::string built = (std::filesystem::path(KELVMAIN_PATH).parent_path() / "libkvutil.so").string();
  for (const char* start : {"first", "older"}) {
    SCOPED_TRACE(start);
    if (std::string(start) == "older") {
      std::filesystem::remove(module);
      std::filesystem::remove(machine + "/registry.reg");
    }
    Kelvmain k("", dir_.path(), start);
    ASSERT_TRUE(WaitForLock(machine)) << k.Err();
    k.Signal(SIGTERM);
    EXPECT_EQ(k.Wait(), 0);
    EXPECT_EQ(k.Log(), "") << "nothing to tell";
    ASSERT_TRUE(std::filesystem::exists(module));
    EXPECT_EQ(kvtest::Sha256(module), kvtest::Sha256(built));
    std::string registry = kvtest::ReadFileText(machine + "/registry.reg");
    registry.erase(std::remove(registry.begin(), registry.end(), '\r'), registry.end());
    EXPECT_NE(registry.find("[HKEY_CLASSES_ROOT\\CLSID\\{7BAB0958-AA95-11D0-BF5B-444553540000}\\InprocServer32]\n"
                            "@=\"C:\\\\PROGRA~1\\\\KELVANE\\\\KVUTIL.DLL\""),
              std::string::npos)
        << registry;
    EXPECT_NE(registry.find("[HKEY_CLASSES_ROOT\\Orvanta.FileDataBase.1\\CLSID]"), std::string::npos) << registry;
  }
}

TEST_F(KelvmainProcess, AStartAfterAKilledOneRuns) {
  const std::string machine = MakeMachine("m");
  Kelvmain killed(machine, dir_.path(), "killed");
  ASSERT_TRUE(WaitForLock(machine)) << killed.Err();
  killed.Signal(SIGKILL);
  EXPECT_EQ(killed.Wait(), 128 + SIGKILL);

  Kelvmain next(machine, dir_.path(), "next");
  ASSERT_TRUE(WaitForLock(machine)) << next.Err();
  EXPECT_TRUE(platform::RequestActivation(machine, static_cast<int>(kStartLimit.count())))
      << "the new one listens";
  EXPECT_EQ(next.Wait(milliseconds(200)), kTimedOut) << "it runs on: " << next.Err();
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(), 0);
  next.ExpectNoSanitizerReport();
}

}  // namespace

}  // namespace kelvmain_process_test
