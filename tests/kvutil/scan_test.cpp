// The scan for a move: files left out of the application's folders, folders that nest, the
// shortcuts into the application and the order of the emitted actions.
#include <gtest/gtest.h>

#include <algorithm>

#include "move_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace scan_test {

namespace {

using namespace kvutil;

class MoveScan : public kvtest::MoveMachine {
 protected:
  // The folders the scan settled on: the sources of its registry actions.
  std::vector<std::string> Folders(IKVActionList* list) {
    // Cutting "4 " from "4 |C:\A|" leaves "|C:\A|": an empty path, the source folder and the part
    // below the destination. Sorting frees the tests from the order in which the scan emits the
    // folders.
    std::vector<std::string> folders;
    for (const std::string& line : Lines(list)) {
      if (line.rfind("4 ", 0) == 0) folders.push_back(line.substr(2));
    }
    std::sort(folders.begin(), folders.end());
    return folders;
  }
};

TEST_F(MoveScan, SystemFoldersRootsAndTheModuleFolderAreLeftOut) {
  Put("drive_c/WINDOWS/W.EXE", "w");
  Put("drive_c/WINDOWS/SYSTEM/S.EXE", "s");
  Put("drive_c/Program Files/P.EXE", "p");
  Put("drive_c/Program Files/KELVANE/K.EXE", "k");
  Put("drive_c/Program Files/KELVANE/SUB/K2.EXE", "k");
  Put("drive_c/ROOT.EXE", "r");
  // The database learns of files only by walking the drives, so this must come after the last Put.
  Fill();
  // The files directly in the Windows, system and Program Files folders give status 22 and the
  // file in the root gives 21. The module's folder gives 23, also for a folder below it, although
  // it lies inside Program Files. The statuses name the paths in upper case.
  struct Case {
    const char* path;
    const char* status;
  } cases[] = {
      {"C:\\WINDOWS\\W.EXE", "22 C:\\WINDOWS\\W.EXE"},
      {"C:\\WINDOWS\\SYSTEM\\S.EXE", "22 C:\\WINDOWS\\SYSTEM\\S.EXE"},
      {"C:\\Program Files\\P.EXE", "22 C:\\PROGRAM FILES\\P.EXE"},
      {"C:\\Program Files\\KELVANE\\K.EXE", "23 C:\\PROGRAM FILES\\KELVANE\\K.EXE"},
      {"C:\\Program Files\\KELVANE\\SUB\\K2.EXE", "23 C:\\PROGRAM FILES\\KELVANE\\SUB\\K2.EXE"},
      {"C:\\ROOT.EXE", "21 C:\\ROOT.EXE"},
  };
  for (const Case& c : cases) {
    kvtest::RecordingSite site;
    Ref<IKVActionList> list(NewList());
    // A file left out is reported through the site, and with nothing else given the scan ends with
    // an empty list.
    EXPECT_EQ(Scan({c.path}, list.get(), &site), kResultNothingToMove) << c.path;
    EXPECT_NE(std::find(site.statuses.begin(), site.statuses.end(), c.status), site.statuses.end())
        << c.path;
    EXPECT_TRUE(Lines(list.get()).empty());
  }
}

TEST_F(MoveScan, FoldersStayASetOfMaximalFolders) {
  for (const char* file : {"drive_c/A/F.EXE", "drive_c/A/B/F.EXE", "drive_c/A/C/F.EXE",
                           "drive_c/A/B/D/F.EXE", "drive_c/X/F.EXE", "drive_d/Y/F.EXE"}) {
    Put(file, "x");
  }
  Fill();
  // A folder inside another chosen folder is dropped, whichever was given first. In the fifth row
  // B\D and C are chosen, then B takes the place of B\D while C stays. A single folder maps
  // straight onto the destination, so its last field is empty; with two, each keeps its own name,
  // as in \B and \C.
  struct Case {
    std::vector<const char*> given;
    std::vector<std::string> folders;   // "FROM|TO" of the registry actions
  } cases[] = {
      {{"C:\\A\\B\\F.EXE", "C:\\A\\F.EXE"}, {"|C:\\A|"}},
      {{"C:\\A\\F.EXE", "C:\\A\\B\\F.EXE"}, {"|C:\\A|"}},
      {{"C:\\A\\B\\F.EXE", "C:\\A\\C\\F.EXE"}, {"|C:\\A\\B|\\B", "|C:\\A\\C|\\C"}},
      {{"C:\\A\\B\\D\\F.EXE", "C:\\A\\C\\F.EXE", "C:\\A\\F.EXE"}, {"|C:\\A|"}},
      {{"C:\\A\\B\\D\\F.EXE", "C:\\A\\C\\F.EXE", "C:\\A\\B\\F.EXE"},
       {"|C:\\A\\B|\\B", "|C:\\A\\C|\\C"}},
      {{"C:\\X\\F.EXE", "D:\\Y\\F.EXE"}, {"|C:\\X|\\X", "|D:\\Y|\\Y"}},
  };
  for (const Case& c : cases) {
    Ref<IKVActionList> list(NewList());
    EXPECT_EQ(Scan(c.given, list.get()), kResultSuccess) << c.given[0];
    EXPECT_EQ(Folders(list.get()), c.folders) << c.given[0];
  }
  // Two folders: a move keeps the folder's own name below the destination.
  Ref<IKVActionList> list(NewList());
  ASSERT_EQ(Scan({"C:\\X\\F.EXE", "D:\\Y\\F.EXE"}, list.get()), kResultSuccess);
  std::vector<std::string> lines = Lines(list.get());
  // The kept name also shows in the copies: F.EXE of C:\X goes to \X\F.EXE, so it cannot meet the
  // F.EXE of D:\Y.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1 |C:\\X\\F.EXE|\\X\\F.EXE"), lines.end());
}

TEST_F(MoveScan, AShortcutGivesTheFolderItsFilesAndTheActionsInRunningOrder) {
  Put("drive_c/APPS/TOOL/TOOL.EXE", "MZ");
  Put("drive_c/APPS/TOOL/TOOL.INI", "[x]\r\n");
  Put("drive_c/APPS/TOOL/DATA/D.TXT", "d");
  Put("drive_c/WINDOWS/WIN.INI", "[w]\r\n");
  Put("drive_c/WINDOWS/SYSTEM.INI", "[s]\r\n");
  Put("drive_c/AUTOEXEC.BAT", "@ECHO OFF\r\n");
  Put("drive_c/OTHER/O.EXE", "o");
  Link("C:\\WINDOWS\\START.LNK", "C:\\APPS\\TOOL\\TOOL.EXE");
  Link("C:\\DOC.LNK", "C:\\APPS\\TOOL\\DATA\\D.TXT");   // into a folder file
  // This shortcut leads to another folder, so it must not appear among the actions.
  Link("C:\\OTHER.LNK", "C:\\OTHER\\O.EXE");
  Fill();
  kvtest::RecordingSite site;
  Ref<IKVActionList> list(NewList());
  // Only START.LNK is given. Its target names the folder to move, and DOC.LNK is picked up because
  // its target lies in that folder too.
  ASSERT_EQ(Scan({"C:\\WINDOWS\\START.LNK"}, list.get(), &site), kResultSuccess);
  EXPECT_NE(std::find(site.statuses.begin(), site.statuses.end(), "9 C:\\APPS\\TOOL"),
            site.statuses.end());
  // Destination folders come first, parent before child, and source folders go last, child before
  // parent, since a folder can only be removed once it is empty. TOOL.INI is fixed before it is
  // copied, so the copy carries the new paths. Empty path and destination fields stand for the
  // destination folder, which is known only when the move runs.
  EXPECT_EQ(Lines(list.get()),
            (std::vector<std::string>{
                "5 ||",
                "5 \\DATA||",
                "7 C:\\AUTOEXEC.BAT|C:\\APPS\\TOOL|",
                "7 C:\\WINDOWS\\SYSTEM.INI|C:\\APPS\\TOOL|",
                "6 C:\\WINDOWS\\WIN.INI|C:\\APPS\\TOOL|",
                "6 C:\\APPS\\TOOL\\TOOL.INI|C:\\APPS\\TOOL|",
                "8 |C:\\APPS\\TOOL|",
                "4 |C:\\APPS\\TOOL|",
                "1 |C:\\APPS\\TOOL\\TOOL.INI|\\TOOL.INI",
                "1 |C:\\APPS\\TOOL\\DATA\\D.TXT|\\DATA\\D.TXT",
                "1 |C:\\APPS\\TOOL\\TOOL.EXE|\\TOOL.EXE",
                "3 C:\\WINDOWS\\START.LNK|C:\\APPS\\TOOL|",
                "3 C:\\DOC.LNK|C:\\APPS\\TOOL|",
                "2 C:\\APPS\\TOOL\\DATA||",
                "2 C:\\APPS\\TOOL||",
            }));
}

TEST_F(MoveScan, FilesTheDatabaseDoesNotHoldEndTheScan) {
  Put("drive_c/APP/A.EXE", "a");
  Fill();
  Put("drive_c/APP/NEW.EXE", "n");   // made after the update
  // NEW.EXE is on the disk but not in the database, which gives its own result. A file found in
  // neither place, and a folder given instead of a file, both leave nothing to move.
  struct Case {
    const char* path;
    LONG result;
  } cases[] = {{"C:\\APP\\NEW.EXE", kResultUnknownDrive},
               {"C:\\APP\\MISSING.EXE", kResultNothingToMove},
               {"C:\\APP", kResultNothingToMove}};
  for (const Case& c : cases) {
    Ref<IKVActionList> list(NewList());
    EXPECT_EQ(Scan({c.path}, list.get()), c.result) << c.path;
  }
}

}  // namespace

}  // namespace scan_test
