/*
 * Builds the two-drive machine in code, without a machine.ini, and makes it current until the
 * object is destroyed.
 */
#include "tests/support/test_machine.h"

#include <filesystem>

namespace kvtest {

TestMachine::TestMachine(platform::WindowsVersion windows, const std::string& programDir) {
  std::filesystem::create_directories(dir_ / "drive_c");
  std::filesystem::create_directories(dir_ / "drive_d");
  machine_.folder = dir_.path();
  machine_.windows = windows;
  machine_.programDir = programDir;
  machine_.drives = {{'C', dir_ / "drive_c", platform::DriveType::Fixed},
                     {'D', dir_ / "drive_d", platform::DriveType::Fixed}};
  // Comes last because the machine is handed over as filled in so far.
  Install();
}

// Runs before dir_ deletes the folder; a blank machine becomes current, not the one set before.
TestMachine::~TestMachine() { platform::SetCurrentMachine(platform::Machine{}); }

}  // namespace kvtest
