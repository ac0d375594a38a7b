// The string table.  "%1", "%2" and "%3" stand for the texts a string is formatted with.
#include <algorithm>
#include <iterator>

#include "mover/varnolde/ids.h"
#include "mover/varnolde/varnolde.h"

namespace {

// Holds the program's texts as pairs of id and text in one constant table, and hands them out by
// id through VarnoldeString. A request walks the table from the top and gets the text of the first
// row with that id, or null. Texts come back raw: filling in the numbered markers is left to the
// caller. Nothing here changes at run time, so lookups need no set-up and no order of calls. A new
// text needs an id in ids.h and a row here.
struct StringEntry {
  // Must be unique, as a later row with the same id would never be found. Some ids are computed,
  // so their numbers can't be moved freely. A viewer row is 1300 + 2 * (code - 1), plus one for
  // results: code 3 gives 1304, "Update the shortcut", and 1305, "Updated the shortcut". A
  // database result is 1400 plus the result: 10 gives 1410, the full destination drive.
  int id;
  // A string literal, which lasts as long as the program. The compiler joins adjacent literals
  // without a gap, so each piece of a long text needs its own space at the break. An ampersand
  // marks the access key of a button. Spaces and line breaks at the ends count too: kStrScanning
  // ends in a space and kStrMoveThere begins with two line breaks, so that each can be joined to
  // another text.
  const char* text;
};

// In id order.
constexpr StringEntry kStrings[] = {
    {res::kStrStartMenu, "Start Menu"},
    {res::kStrDesktop, "Desktop"},
    {res::kStrDrives, "Drives"},
    {res::kStrCommonStartMenu, "Start Menu (All Users)"},
    {res::kStrCommonDesktop, "Desktop (All Users)"},
    {res::kStrTopItem, "Where to look"},
    {res::kStrPickApplication, "Choose a program file, a program folder or a shortcut"},
    {res::kStrScanning, "Looking for the files of "},
    {res::kStrBrowseTitle, "Choose the folder to move the application to"},
    {res::kStrMoveButton, "&Move >"},
    {res::kStrSameFolder,
     "The application is already in this folder. Choose another folder to move it to."},
    {res::kStrMoveThere, "\n\nDo you want to move the application there?"},
    {res::kStrCreateFolder, "The folder %1 does not exist. It will be created."},
    {res::kStrCreateFolderTitle, "Create Folder"},
    {res::kStrDriveRoot,
     "The destination is the root folder of a drive: the application's files will lie "
     "directly in it, beside the drive's other files.\n\nDo you want to go on?"},
    {res::kStrSeveralFolders, "(the application's files lie in more than one folder)"},
    {res::kStrFolderExists, "The folder %1 already exists. The application's files will be "
                            "put into it, beside what it holds."},
    {res::kStrSpaceNeeded, "Space the move needs on the destination drive: %1"},
    {res::kStrSpaceMoved, "Size of the files moved: %1"},
    {res::kStrLowSpace,
     "The destination drive may not have enough free space for the application.\n\n"
     "Do you want to move it anyway?"},
    {res::kStrNotReady, "The destination drive is not ready. Choose another destination."},
    {res::kStrScanNotStarted, "The search for the application's files could not be started."},
    {res::kStrMoveNotStarted, "The move could not be started."},
    {res::kStrNoDatabaseClass,
     "The file database (KVUTIL.DLL) is not installed on this computer, so no application can "
     "be moved. To install it, run:\n\n%1"},
    {res::kStrDatabaseInitFailed, "The file database could not be set up. There may not be "
                                  "enough memory."},
    {res::kStrInsideFolder,
     "The destination lies inside the application's folder: the application cannot be moved "
     "into itself. Choose a folder outside it."},
    {res::kStrHoldsFolder,
     "The destination holds the application's folder: its files would be mixed with the "
     "folders around it. Choose a folder outside it, or a new folder."},
    {res::kStrNotPutBack, "These changes could not be put back:"},
    {res::kStrCopyStays, "A copy of %1 stays at %2"},
    {1300, "Move %1 to %2"},
    {1301, "Moved %1 to %2"},
    {1302, "Remove the folder %1"},
    {1303, "Removed the folder %1"},
    {1304, "Update the shortcut %1 from %2 to %3"},
    {1305, "Updated the shortcut %1 from %2 to %3"},
    {1306, "Update the registry from %1 to %2"},
    {1307, "Updated the registry from %1 to %2"},
    {1308, "Create the folder %1"},
    {1309, "Created the folder %1"},
    {1310, "Update %1 from %2 to %3"},
    {1311, "Updated %1 from %2 to %3"},
    {1312, "Update the INI and PIF files of the Windows folder from %1 to %2"},
    {1313, "Updated the INI and PIF files of the Windows folder from %1 to %2"},
    {res::kStrRowOther, "(nothing to do)"},
    {res::kStrExamining, "Examining the application's files..."},
    {res::kStrGathering, "Finding the application's folders..."},
    {res::kStrSearchingShortcuts, "Looking for shortcuts to the application..."},
    {res::kStrListing, "Listing what is to be done..."},
    {res::kStrPurging, "Forgetting files that no longer exist..."},
    {res::kStrResolving, "Reading the targets of shortcuts..."},
    {res::kStrWindowsIni, "Updating the settings files of the Windows folder..."},
    {res::kStrRegistry, "Updating the registry..."},
    {res::kStrMovingFile, "Moving %1"},
    {res::kStrRemovingFolder, "Removing the folder %1"},
    {res::kStrFixingShortcut, "Updating the shortcut %1"},
    {res::kStrFixingRegistry, "Updating the registry"},
    {res::kStrFixingWindowsFiles, "Updating the settings and PIF files of the Windows folder"},
    {res::kStrCreatingFolder, "Creating the folder %1"},
    {res::kStrFixingIni, "Updating %1"},
    {res::kStrFixingText, "Updating %1"},
    {res::kStrStep1, "Choose"},
    {res::kStrStep2, "Move"},
    {res::kStrStep3, "Done"},
    {res::kStrStep1Note, "the application"},
    {res::kStrStep2Note, "it to its new folder"},
    {res::kStrStep3Note, "see what was done"},
    {res::kStrDriveNotScanned,
     "Shiftwell does not keep track of the files on the destination drive, so references "
     "to the application from that drive will not be updated.\n\nDo you want to move it "
     "there anyway?"},
    {res::kStrLeftOutSystem, "%1 lies in the Windows folder or the Program Files folder. It "
                             "stays where it is."},
    {res::kStrLeftOutModule, "%1 belongs to Shiftwell itself. It stays where it is."},
    {res::kStrLeftOutRoot, "%1 lies in the root folder of a drive, or on a drive whose files "
                           "are not kept track of. It stays where it is."},
    {res::kStrDatabaseResult + 0, "The operation was completed."},
    {res::kStrDatabaseResult + 1,
     "The file database could not read back what it stored, or a list of actions could not "
     "be read or written. The operation was stopped."},
    {res::kStrDatabaseResult + 2, "The file database has not been set up."},
    {res::kStrDatabaseResult + 3, "The operation was cancelled."},
    {res::kStrDatabaseResult + 4, "The file database was given nobody to report to."},
    {res::kStrDatabaseResult + 5,
     "There is not enough memory for the file database, or no list of actions was given."},
    {res::kStrDatabaseResult + 6, "A file of the application lies on a network path, which "
                                  "the file database does not cover."},
    {res::kStrDatabaseResult + 7,
     "A file of the application lies on a drive that the file database does not cover. "
     "Choose the drive with the Drives button and try again."},
    {res::kStrDatabaseResult + 8,
     "A file of the application lies on a drive that the file database does not cover. "
     "Choose the drive with the Drives button and try again."},
    {res::kStrDatabaseResult + 9, "Nothing of the application can be moved."},
    {res::kStrDatabaseResult + 10,
     "The destination drive is full. The move was stopped, and the application's files and "
     "every reference to them were put back where they were."},
    {res::kStrDatabaseResult + 11,
     "A file or folder could not be made at the destination. The move was stopped, and the "
     "application's files and every reference to them were put back where they were."},
    {res::kStrDatabaseResult + 16,
     "The application was moved, but some of its old files or folders are in use and will "
     "be removed when Windows starts again. Restart Windows to complete the move."},
    {res::kStrDatabaseResultOther, "The file database reported an unknown error."},
    {res::kStrBack, "< &Back"},
    {res::kStrNext, "&Next >"},
    {res::kStrCancel, "Cancel"},
    {res::kStrHelp, "&Help"},
    {res::kStrClose, "Close"},
    {res::kStrAbout, "&About..."},
    {res::kStrUpdating, "Bringing the file database up to date..."},
    {res::kStrTitle, "Shiftwell"},
};

}  // namespace

// C linkage keeps the exported name free of C++ mangling. The result points into the constant
// table: callers must not free or change it, and have to expect null for an id without a row.
extern "C" const char* VarnoldeString(int id) {
  // Serves both as the limit of the search and as the mark for "not found". It is taken from the
  // array itself, so added rows are covered without a count to maintain.
  const auto* end = std::end(kStrings);
  // A linear search, so a row out of id order is still found; a binary search would make that
  // order a requirement. With a duplicate id the earlier row wins.
  const auto* found = std::find_if(std::begin(kStrings), end,
                                   [id](const StringEntry& e) { return e.id == id; });
  // The test has to come first, because end lies past the last row and must not be read. Gaps in
  // the numbering end up here: 1412, for a database result of 12, has no row and gives null. The
  // general text kStrDatabaseResultOther (1499) is not put in its place; a caller that wants it
  // has to ask for that id.
  return found == end ? nullptr : found->text;
}
