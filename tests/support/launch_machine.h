// A machine folder for the launch tests: machine.ini (Windows 98, the program folder given),
// C: bound to drive_c/, installed as the current machine while the object lives; the stubs
// of the project's programs are written on demand.  The programs the stubs start are those
// built at the top of the build folder (kvlaunch, scandskw, the recording tool kvtoolrec),
// which becomes the launch folder.
#pragma once
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/launch.h"
#include "platform/machine.h"
#include "platform/stub.h"
#include "platform/winfile.h"
#include "tests/support/test_support.h"

namespace kvtest {

// Writes a stub naming `name` at `windowsPath` on the current machine, with its folders.
inline void WriteStubAt(const std::string& windowsPath, const std::string& name) {
  const std::string folder = windowsPath.substr(0, windowsPath.rfind('\\'));
  for (size_t at = folder.find('\\', 3);; at = folder.find('\\', at + 1)) {
    std::string host;
    platform::HostPathOf(folder.substr(0, at).c_str(), host);
    std::filesystem::create_directories(host);
    if (at == std::string::npos) break;
  }
  std::string host;
  ASSERT_EQ(platform::HostPathOf(windowsPath.c_str(), host), 0u) << windowsPath;
  WriteFileText(host, name + "\n");
}

class LaunchMachine {
 public:
  explicit LaunchMachine(const std::string& programDir = "C:\\PROGRA~1\\KELVANE",
                         const std::string& extraMachineLines = "") {
    std::filesystem::create_directories(dir_ / "drive_c/WINDOWS/SYSTEM");
    WriteFileText(dir_ / "machine.ini", "[machine]\nwindows = 98\nprogram_dir = " + programDir + "\n" +
                                            extraMachineLines + "[drives]\nC = drive_c\n");
    std::string error;
    EXPECT_TRUE(platform::LoadMachine(dir_.path(), machine_, error)) << error;
    platform::SetCurrentMachine(machine_);
    platform::SetLaunchFolder(KV_PROGRAM_DIR);
  }
  ~LaunchMachine() {
    platform::SetLaunchFolder("");
    platform::SetCurrentMachine(platform::Machine{});
  }

  const std::string& folder() const { return dir_.path(); }
  std::string Host(const std::string& relative) const { return dir_ / relative; }
  platform::Machine& machine() { return machine_; }

  // A stub at `windowsPath` naming the program `name`.
  void Stub(const std::string& windowsPath, const std::string& name) { WriteStubAt(windowsPath, name); }
  // What the recording tool wrote; empty until it ends.
  std::string Record() const {
    const std::string path = dir_ / "toolrec.txt";
    return std::filesystem::exists(path) ? ReadFileText(path) : std::string();
  }
  // Waits until the recording tool has written its record (at most `seconds`).
  std::string WaitForRecord(int seconds = 20) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string text;
    while ((text = Record()).find("end\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return text;
  }

 private:
  TempDir dir_;
  platform::Machine machine_;
};

// The value of `key` in a tool record ("module" gives the first module=... line's value).
inline std::string RecordValue(const std::string& record, const std::string& key) {
  const size_t at = record.find(key + "=");
  if (at == std::string::npos) return std::string();
  const size_t begin = at + key.size() + 1;
  return record.substr(begin, record.find('\n', begin) - begin);
}

// Whether the process is gone altogether (neither running nor a zombie).
inline bool ProcessGone(pid_t pid) {
  return kill(pid, 0) != 0 && !std::filesystem::exists("/proc/" + std::to_string(pid));
}

}  // namespace kvtest
