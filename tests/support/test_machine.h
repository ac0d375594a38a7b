// A tiny machine for tests: a temporary machine folder with drive_c/ and drive_d/ bound to
// C: and D:, installed as the current machine while the object lives.
#pragma once
#include <string>

#include "platform/machine.h"
#include "tests/support/test_support.h"

namespace kvtest {

class TestMachine {
 public:
  explicit TestMachine(platform::WindowsVersion windows = platform::WindowsVersion::Win98,
                       const std::string& programDir = "C:\\PROGRA~1\\KELVANE");
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::string& folder() const { return dir_.path(); }
  // The host path under the machine folder ("drive_c/CONFIG.SYS").
  std::string Host(const std::string& relative) const { return dir_ / relative; }
  platform::Machine& machine() { return machine_; }
  // Installs the machine again after a change to machine().
  void Install() { platform::SetCurrentMachine(machine_); }

 private:
  TempDir dir_;
  platform::Machine machine_;
};

}  // namespace kvtest
