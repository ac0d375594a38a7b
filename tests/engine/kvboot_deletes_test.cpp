// The boot-time delete list of the file-database module is carried out at the next start:
// listed files (by short path) and empty listed folders go, the list goes, and a folder that
// still holds something stays.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/batch/kvboot.h"
#include "support/test_machine.h"

// This file's names stay its own when test files are compiled together.
namespace kvboot_deletes_test {

namespace {

namespace fs = std::filesystem;

TEST(BootDeleteList, ListedFilesAndEmptyFoldersGoAndTheListWithThem) {
  kvtest::TestMachine machine;
  auto put = [&](const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(machine.Host(relative)).parent_path());
    kvtest::WriteFileText(machine.Host(relative), text);
  };
  put("drive_c/APP/LONG NAME.TXT", "x");
  put("drive_c/APP/SUB/A.DAT", "a");
  put("drive_c/KEEP/STAYS.TXT", "k");
  put("drive_c/PROGRA~1/KELVANE/KVInit.INI",
      "[rename]\r\nC:\\APP\\LONGNA~1.TXT=NUL\r\nC:\\APP\\SUB\\A.DAT=NUL\r\nC:\\GONE.TXT=NUL\r\n"
      "[Folder]\r\nC:\\APP=NUL\r\nC:\\APP\\SUB=NUL\r\nC:\\KEEP=NUL\r\n");
  EXPECT_EQ(CarryOutBootDeleteList(), 4);
  EXPECT_FALSE(fs::exists(machine.Host("drive_c/APP")));
  EXPECT_TRUE(fs::exists(machine.Host("drive_c/KEEP/STAYS.TXT")));
  EXPECT_FALSE(fs::exists(machine.Host("drive_c/PROGRA~1/KELVANE/KVInit.INI")));
  EXPECT_EQ(CarryOutBootDeleteList(), 0);
}

}  // namespace

}  // namespace kvboot_deletes_test
