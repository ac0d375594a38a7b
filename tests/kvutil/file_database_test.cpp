// The file database on a machine with drives C: and D:: its records after an update and after
// a second one that follows changes, refused drives, cancelling, shortcut targets, look-ups by
// path and the changes a move makes.
#include "kvutil/file_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "kvutil_fixture.h"
#include "platform/com/com.h"
#include "platform/registry.h"
#include "platform/shortcut.h"

// This file's names stay its own when test files are compiled together.
namespace file_database_test {

namespace {

using namespace kvutil;
using com::S_OK;
namespace fs = std::filesystem;

// Each test gets its own machine with the same small set of files, and a database that has been
// created but not yet filled. Tests call Update themselves, often after adding more files.
class FileDataBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(com::CoInitialize(nullptr), S_OK);
    // The sizes differ from file to file, so a record that picked up another file's data shows in
    // the compared lines.
    File("drive_c/WINDOWS/WIN.INI", 10);
    File("drive_c/WINDOWS/NOTEPAD.EXE", 5);
    File("drive_c/APP/APP.EXE", 100);
    File("drive_c/APP/README.TXT", 7);
    File("drive_c/APP/DATA/SAVE.DAT", 3);
    File("drive_c/EMPTY.LNK", 0);
    File("drive_c/SETUP.STF", 4);
    File("drive_d/GAMES/APP.EXE", 50);
    File("drive_d/NOTES.TXT", 1);
    // A link to a parent folder.
    fs::create_directory_symlink("..", machine_.Host("drive_c/APP/LOOP"));
    // Editor.lnk names both a program and a document in its arguments, while App.lnk names a
    // program alone. Together with the empty EMPTY.LNK they cover the ways a target is or is not
    // found.
    Link("C:\\Editor.lnk", "C:\\WINDOWS\\NOTEPAD.EXE", "C:\\APP\\README.TXT");
    Link("C:\\App.lnk", "C:\\APP\\APP.EXE", "");
    void* object = nullptr;
    ASSERT_EQ(CreateFileDataBase(IID_IKVFileDataBase, &object), S_OK);
    // The factory hands back an interface pointer as void*, so it must first be turned back into
    // that interface and only then into the class. Casting straight to the class would skip any
    // pointer adjustment between the two.
    database_ = static_cast<KVFileDataBase*>(static_cast<IKVFileDataBase*>(object));
    ASSERT_EQ(database_->InitNew(), S_OK);
  }
  void TearDown() override {
    // The database is released while COM is still initialised, in the reverse order of SetUp.
    database_->Release();
    com::CoUninitialize();
  }

  // Parent folders are made as needed. Tests also call this on an existing file to give it a new
  // size.
  void File(const std::string& relative, size_t size) {
    fs::create_directories(fs::path(machine_.Host(relative)).parent_path());
    kvtest::WriteFileText(machine_.Host(relative), std::string(size, 'x'));
  }
  void Link(const char* path, const char* target, const char* arguments) {
    platform::Shortcut link;
    link.idListPath = target;
    link.localBasePath = target;
    if (*arguments) link.arguments = arguments;
    // The assertion leaves this helper alone, not the calling test, although gtest still marks the
    // test as failed.
    ASSERT_EQ(platform::WriteShortcutFile(path, link), 0u);
  }
  // A full update is a walk of the drives followed by the resolving of shortcuts. The second part
  // is skipped unless the walk succeeded, so a cancelled walk returns its own result and leaves
  // the targets as they were.
  LONG Update(kvtest::RecordingSite& site) {
    LONG result = database_->Walk(0, &site);
    if (result == kResultSuccess) result = database_->ResolveShortcuts(0, &site, false);
    return result;
  }
  std::string Text(const _tagAtom& atom) {
    std::string text;
    EXPECT_TRUE(database_->AtomText(atom, text));
    return text;
  }
  // Directories are stored without a trailing backslash, a drive's root as "C:", so the separator
  // has to be added here to get C:\SETUP.STF.
  std::string PathOf(const _tagFileRecord& record) {
    std::string directory = Text(record.directory);
    return directory + (directory.size() == 2 ? "\\" : "\\") + Text(record.name);
  }
  // Every file record as "PATH SIZE MARK", sorted; checks that each lies in its directory's
  // file list and each name list is non-empty.
  std::vector<std::string> Records() {
    std::vector<std::string> lines;
    std::map<KVHANDLE, std::string> listed;   // record -> directory that lists it
    // The first pass notes which directory lists each file. It must finish before the second pass
    // over the names, which checks every record against those notes.
    database_->DirectoryTree()->InOrder(
        [&](KVHANDLE node) {
          KVHANDLE record = database_->DirectoryTree()->Data(node);
          EXPECT_NE(record, 0u) << "a directory node without its record";
          _tagDirRecord directory{};
          if (!database_->CopyDirRecord(record, directory)) return;
          _tagAtom key{};
          database_->DirectoryTree()->Key(node, key);
          auto files = database_->DirectoryFiles(directory);
          for (KVHANDLE n = files->Head(); n; n = files->Next(n)) {
            listed[files->Item(n)] = Text(key);
          }
        },
        [] { return true; });
    database_->NameTree()->InOrder(
        [&](KVHANDLE node) {
          auto files = database_->FilesNamed(node);
          EXPECT_NE(files->Head(), 0u) << "a name node without files";
          for (KVHANDLE n = files->Head(); n; n = files->Next(n)) {
            _tagFileRecord record{};
            // Inside the lambda this assertion ends the visit to the current node only; the
            // traversal still goes on to the others.
            ASSERT_TRUE(database_->CopyFileRecord(files->Item(n), record));
            EXPECT_EQ(record.hNameNode, node);
            // The walk clears this flag on files it finds and the purge removes the rest, so after
            // a complete update no record may still carry it.
            EXPECT_EQ(record.dwFlags & kFileUnseen, 0u);
            // A record that no directory lists gets an empty string from the map here and so fails
            // the comparison.
            EXPECT_EQ(listed[files->Item(n)], Text(record.directory));
            // The last number is the low byte of the flags, which the expected lists spell out in
            // decimal, such as 32 for an .INI file.
            lines.push_back(PathOf(record) + " " + std::to_string(record.dwSize) + " " +
                            std::to_string(record.dwFlags & 0xFF));
          }
        },
        [] { return true; });
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::vector<std::string> Directories() {
    std::vector<std::string> paths;
    database_->DirectoryTree()->InOrder(
        [&](KVHANDLE node) {
          _tagAtom key{};
          database_->DirectoryTree()->Key(node, key);
          paths.push_back(Text(key));
        },
        [] { return true; });
    // Sorting makes the comparison independent of the order in which the tree holds its keys.
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  // The answers tell the failures apart: "(none)" when the path has no record, an empty string
  // when the record has no resolved target, and "(bad)" when it claims a target whose handle leads
  // to no record.
  std::string TargetOf(const char* path) {
    _tagFileRecord record{};
    if (!database_->CopyFileRecord(database_->FindFile(path), record)) return "(none)";
    if (!(record.dwFlags & kFileTargetResolved)) return "";
    _tagFileRecord target{};
    if (!database_->CopyFileRecord(record.hTarget, target)) return "(bad)";
    return PathOf(target);
  }

  // The machine is a member, so its drives exist before SetUp writes to them and outlast the
  // release of the database in TearDown.
  kvtest::TestMachine machine_;
  KVFileDataBase* database_ = nullptr;
};

// The list is in the order that Records() sorts into: "C:\APP.LNK" comes before "C:\APP\APP.EXE"
// because a dot sorts before a backslash. Shortcuts with content carry mark 16, but the empty one
// carries 0. The LOOP link does not appear, since the walk does not enter it.
const std::vector<std::string> kFirstRecords = {
    "C:\\APP.LNK " + std::to_string(0) + " 16",   // size filled in by the test
    "C:\\APP\\APP.EXE 100 0",
    "C:\\APP\\DATA\\SAVE.DAT 3 0",
    "C:\\APP\\README.TXT 7 0",
    "C:\\EDITOR.LNK 0 16",
    "C:\\EMPTY.LNK 0 0",
    "C:\\SETUP.STF 4 128",
    "C:\\WINDOWS\\NOTEPAD.EXE 5 0",
    "C:\\WINDOWS\\WIN.INI 10 32",
    "D:\\GAMES\\APP.EXE 50 0",
    "D:\\NOTES.TXT 1 0",
};

// The expected records, with the sizes of the two shortcut files as written.
std::vector<std::string> WithLinkSizes(std::vector<std::string> lines, kvtest::TestMachine& m) {
  for (std::string& line : lines) {
    for (const char* name : {"App.lnk", "Editor.lnk"}) {
      std::string upper = name;
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      // The trailing space in the prefix makes the whole path match, so only the line of that very
      // shortcut is rewritten.
      if (line.rfind("C:\\" + upper + " ", 0) == 0) {
        // The size depends on how the shortcut was written, so it is read from the host file,
        // whose name keeps its mixed case, while the record's path is in upper case.
        line = "C:\\" + upper + " " + std::to_string(fs::file_size(m.Host(std::string("drive_c/") + name))) +
               " 16";
      }
    }
  }
  return lines;
}

TEST_F(FileDataBase, UpdateRecordsEqualTheFoldersAndStatusFollowsTheWalk) {
  kvtest::RecordingSite site;
  ASSERT_EQ(Update(site), kResultSuccess);
  EXPECT_EQ(Records(), WithLinkSizes(kFirstRecords, machine_));
  EXPECT_EQ(Directories(), (std::vector<std::string>{"C:", "C:\\APP", "C:\\APP\\DATA",
                                                     "C:\\WINDOWS", "D:", "D:\\GAMES"}));
  // A folder is reported on entering it, and its parent is reported again on coming back, which is
  // why C:\APP stands on both sides of C:\APP\DATA. A "3" line opens each drive; "5" and "6"
  // follow once both drives are done.
  EXPECT_EQ(site.statuses,
            (std::vector<std::string>{"3 C:", "1 C:", "1 C:\\APP", "1 C:\\APP\\DATA", "1 C:\\APP",
                                      "1 C:", "1 C:\\WINDOWS", "1 C:", "3 D:", "1 D:",
                                      "1 D:\\GAMES", "1 D:", "5", "6"}));
  // The site is asked about both drives by their root path with the backslash, whereas the
  // statuses name them without it.
  EXPECT_EQ(site.queries, (std::vector<std::string>{"1 C:\\ 3", "1 D:\\ 3"}));
  EXPECT_TRUE(site.results.empty());
}

TEST_F(FileDataBase, SecondUpdateFollowsDeletesGrowthAndNewFolders) {
  kvtest::RecordingSite site;
  ASSERT_EQ(Update(site), kResultSuccess);
  // The handle is kept across the second update to show that a changed file updates its record in
  // place rather than getting a new one.
  KVHANDLE grown = database_->FindFile("D:\\NOTES.TXT");
  fs::remove(machine_.Host("drive_c/APP/README.TXT"));
  fs::remove_all(machine_.Host("drive_c/APP/DATA"));
  File("drive_d/NOTES.TXT", 4000);
  File("drive_d/NEW/FRESH.INI", 2);
  ASSERT_EQ(Update(site), kResultSuccess);
  std::vector<std::string> expected = WithLinkSizes(kFirstRecords, machine_);
  std::erase(expected, "C:\\APP\\README.TXT 7 0");
  std::erase(expected, "C:\\APP\\DATA\\SAVE.DAT 3 0");
  // Only the size differs for the grown file; its mark stays 0. The new .INI file below arrives
  // with mark 32, like WIN.INI.
  std::replace(expected.begin(), expected.end(), std::string("D:\\NOTES.TXT 1 0"),
               std::string("D:\\NOTES.TXT 4000 0"));
  expected.push_back("D:\\NEW\\FRESH.INI 2 32");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Records(), expected);
  EXPECT_EQ(Directories(), (std::vector<std::string>{"C:", "C:\\APP", "C:\\WINDOWS", "D:",
                                                     "D:\\GAMES", "D:\\NEW"}));
  // The grown file kept its record; the vanished names lost their nodes.
  EXPECT_EQ(database_->FindFile("D:\\NOTES.TXT"), grown);
  _tagAtom atom{};
  // The text is still known as an atom after its file has gone. What must vanish is the node in
  // the name tree, so the atom is looked up first and then used as the key.
  ASSERT_EQ(database_->Atoms()->Find("README.TXT", &atom), S_OK);
  EXPECT_EQ(database_->NameTree()->Find(atom), 0u);
  // The editor's document is gone: its shortcut now points at the editor.
  EXPECT_EQ(TargetOf("C:\\Editor.lnk"), "C:\\WINDOWS\\NOTEPAD.EXE");
}

TEST_F(FileDataBase, RefusedDriveIsNotWalkedAndItsRecordsGo) {
  kvtest::RecordingSite site;
  ASSERT_EQ(Update(site), kResultSuccess);
  // The same database is updated a second time, now with a site that turns D: down. Its records
  // were made by the first update, so their absence shows that a refused drive is purged like one
  // whose files have vanished.
  kvtest::RecordingSite refusing;
  refusing.refusedDrives = {"D:\\"};
  ASSERT_EQ(Update(refusing), kResultSuccess);
  EXPECT_EQ(std::count(refusing.statuses.begin(), refusing.statuses.end(), "3 D:"), 0);
  // No status may mention the drive at all, neither its start nor any folder on it.
  for (const std::string& status : refusing.statuses) EXPECT_EQ(status.find("D:"), std::string::npos);
  for (const std::string& line : Records()) EXPECT_EQ(line.rfind("D:", 0), std::string::npos);
  EXPECT_EQ(database_->FindFile("D:\\NOTES.TXT"), 0u);
}

TEST_F(FileDataBase, CancelledUpdateReturns3AndPurgesNothing) {
  kvtest::RecordingSite site;
  ASSERT_EQ(Update(site), kResultSuccess);
  fs::remove(machine_.Host("drive_d/NOTES.TXT"));
  // The file is already gone from the disk, but FindFile answers from the records, which still
  // hold it until an update purges them.
  KVHANDLE notes = database_->FindFile("D:\\NOTES.TXT");
  kvtest::RecordingSite cancelling;
  // The site stops the walk while it is still on C:, so D: is never opened and the purge,
  // announced by "5", is never reached.
  cancelling.continueUntil = 3;
  EXPECT_EQ(Update(cancelling), kResultCancelled);
  EXPECT_EQ(std::count(cancelling.statuses.begin(), cancelling.statuses.end(), "5"), 0);
  EXPECT_EQ(std::count(cancelling.statuses.begin(), cancelling.statuses.end(), "3 D:"), 0);
  // Not purged: the record is still there, marked unseen.
  _tagFileRecord record{};
  ASSERT_TRUE(database_->CopyFileRecord(notes, record));
  // The cancelled walk had marked the record unseen but never came to D: to clear the mark or to
  // purge. Records() would fail in this state, so the record is checked directly.
  EXPECT_NE(record.dwFlags & kFileUnseen, 0u);
}

TEST_F(FileDataBase, ShortcutTargetsFromArgumentsAndPathsWithProgressPerName) {
  kvtest::RecordingSite site;
  ASSERT_EQ(Update(site), kResultSuccess);
  EXPECT_EQ(TargetOf("C:\\Editor.lnk"), "C:\\APP\\README.TXT");   // the document, not the editor
  // The shortcut was written as App.lnk and is looked up in upper case. It has no arguments, so
  // its target comes from the path in the link itself.
  EXPECT_EQ(TargetOf("C:\\APP.LNK"), "C:\\APP\\APP.EXE");
  EXPECT_EQ(TargetOf("C:\\EMPTY.LNK"), "");
  // Progress counts names, not files: the two APP.EXE files share one name node and so make one
  // step. The calls run from 0 to names - 1, with the total passed each time.
  LONG names = static_cast<LONG>(database_->NameTree()->Count(database_->NameTree()->Root()));
  ASSERT_EQ(site.progress.size(), static_cast<size_t>(names));
  for (LONG i = 0; i < names; ++i) EXPECT_EQ(site.progress[i], std::make_pair(i, names));
}

TEST_F(FileDataBase, FindFileTakesShortFormsAndAnyCase) {
  // The file must exist before the update, since look-ups are answered from what the walk
  // recorded.
  File("drive_c/Program Files/Long Name.txt", 1);
  kvtest::RecordingSite site;
  ASSERT_EQ(Update(site), kResultSuccess);
  KVHANDLE record = database_->FindFile("C:\\Program Files\\Long Name.txt");
  ASSERT_NE(record, 0u);
  EXPECT_EQ(database_->FindFile("c:\\program files\\LONG NAME.TXT"), record);
  // Both the folder and the file are given in their short forms, and the answer must be the very
  // record that the long path gives.
  EXPECT_EQ(database_->FindFile("C:\\PROGRA~1\\LONGNA~1.TXT"), record);
  // The folder part resolves here and only the file is missing; in the next line it is the folder
  // that is unknown. Both give 0, as does an empty path.
  EXPECT_EQ(database_->FindFile("C:\\PROGRA~1\\MISSING.TXT"), 0u);
  EXPECT_EQ(database_->FindFile("C:\\NOWHERE\\LONGNA~1.TXT"), 0u);
  EXPECT_EQ(database_->FindFile(""), 0u);
}

TEST_F(FileDataBase, NamesTooLongForAPathAreSkipped) {
  // With a folder name of 200, the second file comes to 3 + 9 + 200 + 61 = 273 characters, over
  // the limit of 260, while the first stays at 253. The update still succeeds and skips just that
  // file.
  std::string deep = "drive_c/APP/DATA/" + std::string(200, 'D');
  File(deep + "/" + std::string(40, 'F'), 1);   // fits: 3 + 9 + 200 + 41 < 260
  File(deep + "/" + std::string(60, 'G'), 1);   // does not
  kvtest::RecordingSite site;
  ASSERT_EQ(Update(site), kResultSuccess);
  std::vector<std::string> records = Records();
  // A run of 40 equal letters is searched for, because a single F or G also occurs in ordinary
  // paths such as D:\GAMES.
  auto has = [&](char c) {
    return std::any_of(records.begin(), records.end(),
                       [&](const std::string& line) { return line.find(std::string(40, c)) != std::string::npos; });
  };
  EXPECT_TRUE(has('F'));
  EXPECT_FALSE(has('G'));
}

// The walk sees a drive as its listings show it: host names in any case, a file link inside the
// drive as a file, no folder entered through a link (inside the drive or out of it), stored
// attributes; and a second walk revives the records of names that differ only in case in the
// order their name's list holds them.
TEST_F(FileDataBase, WalkTakesTheDriveAsItsListingsShowIt) {
  File("drive_c/Mixed/Deep/Note.txt", 2);
  File("drive_c/Twins/a.txt", 9);
  File("drive_c/Twins/A.TXT", 5);
  // Three links are made: a folder link to the other drive, one within C:, and a file link. The
  // two folder links must leave no trace in the expected records or directories, while the file
  // link appears with the 7 bytes of the file it points to.
  fs::create_directory_symlink(machine_.Host("drive_d/GAMES"), machine_.Host("drive_c/OUT"));
  fs::create_directory_symlink("APP", machine_.Host("drive_c/INSIDE"));
  fs::create_symlink("APP/README.TXT", machine_.Host("drive_c/LINKED.TXT"));
  // The attribute is set through an upper-case path although the host file is in mixed case, and
  // it is later read from the record found through a lower-case path.
  ASSERT_TRUE(platform::SetFileAttributesA("C:\\MIXED\\DEEP\\NOTE.TXT",
                                           platform::kFileAttributeHidden));
  kvtest::RecordingSite site;
  ASSERT_EQ(Update(site), kResultSuccess);
  std::vector<std::string> expected = WithLinkSizes(kFirstRecords, machine_);
  for (const char* line : {"C:\\LINKED.TXT 7 0", "C:\\MIXED\\DEEP\\NOTE.TXT 2 0",
                           "C:\\TWINS\\A.TXT 5 0", "C:\\TWINS\\A.TXT 9 0"}) {
    expected.push_back(line);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Records(), expected);
  EXPECT_EQ(Directories(),
            (std::vector<std::string>{"C:", "C:\\APP", "C:\\APP\\DATA", "C:\\MIXED",
                                      "C:\\MIXED\\DEEP", "C:\\TWINS", "C:\\WINDOWS", "D:",
                                      "D:\\GAMES"}));
  _tagFileRecord note{};
  ASSERT_TRUE(database_->CopyFileRecord(database_->FindFile("c:\\mixed\\deep\\note.txt"), note));
  EXPECT_EQ(note.dwAttributes, platform::kFileAttributeHidden);

  // The twins: the upper-case one lists first and revives the head of the name's list, the
  // record the lower-case one made; each record takes the size of the file that revived it.
  _tagAtom atom{};
  ASSERT_EQ(database_->Atoms()->Find("A.TXT", &atom), S_OK);
  // The list is fetched afresh on every call, so the same lambda shows it before and after the
  // second update. Its order matters and is therefore not sorted.
  auto twins = [&] {
    std::vector<std::pair<KVHANDLE, uint32_t>> found;
    auto files = database_->FilesNamed(database_->NameTree()->Find(atom));
    for (KVHANDLE n = files->Head(); n; n = files->Next(n)) {
      _tagFileRecord record{};
      EXPECT_TRUE(database_->CopyFileRecord(files->Item(n), record));
      found.push_back({files->Item(n), record.dwSize});
    }
    return found;
  };
  std::vector<std::pair<KVHANDLE, uint32_t>> first = twins();
  ASSERT_EQ(first.size(), 2u);
  // After the first walk the head of the list has size 9, from a.txt, although A.TXT was met
  // first; a newly made record evidently goes in front of the older one.
  EXPECT_EQ(first[0].second, 9u);
  EXPECT_EQ(first[1].second, 5u);
  ASSERT_EQ(Update(site), kResultSuccess);
  EXPECT_EQ(Records(), expected);
  // The same two handles stand in the same order, but their sizes have swapped: the head record is
  // now revived by A.TXT with 5 bytes and the second by a.txt with 9. Records() cannot show this,
  // since its sorted lines are equal both times.
  EXPECT_EQ(twins(), (std::vector<std::pair<KVHANDLE, uint32_t>>{{first[0].first, 5u},
                                                                 {first[1].first, 9u}}));
}

TEST_F(FileDataBase, MoveChangesKeepRecordsAndListsConsistent) {
  kvtest::RecordingSite site;
  ASSERT_EQ(Update(site), kResultSuccess);
  _tagAtom atom{};
  ASSERT_EQ(database_->Atoms()->Find("C:\\APP", &atom), S_OK);
  KVHANDLE appNode = database_->DirectoryTree()->Find(atom);
  KVHANDLE appRecord = database_->DirectoryTree()->Data(appNode);
  std::vector<std::string> before = Records();
  // A directory already recorded keeps its record and its files.
  database_->AddDirectory("C:\\APP");
  EXPECT_EQ(database_->DirectoryTree()->Data(appNode), appRecord);
  EXPECT_EQ(Records(), before);
  // The parent D:\MOVED is not recorded yet either. The new directory must still hang below D: in
  // the tree, which the ancestor check shows.
  database_->AddDirectory("D:\\MOVED\\APP");
  ASSERT_EQ(database_->Atoms()->Find("D:\\MOVED\\APP", &atom), S_OK);
  KVHANDLE moved = database_->DirectoryTree()->Find(atom);
  ASSERT_NE(moved, 0u);
  ASSERT_EQ(database_->Atoms()->Find("D:", &atom), S_OK);
  EXPECT_TRUE(database_->IsAncestor(database_->DirectoryTree()->Find(atom), moved));
  // A directory does not count as its own ancestor.
  EXPECT_FALSE(database_->IsAncestor(moved, moved));

  // A move is told to the database as forgetting the old path and adding the new one, without
  // walking the disk.
  database_->ForgetFile("C:\\APP\\APP.EXE");
  platform::Win32FindData data{};
  // Only the size is filled in; the rest of the find data stays zero.
  data.sizeLow = 100;
  database_->AddFile("D:\\MOVED\\APP\\APP.EXE", data);
  EXPECT_NE(database_->FindFile("D:\\MOVED\\APP\\APP.EXE"), 0u);
  // The target is cleared while mark 16 stays on the shortcut, since the final comparison still
  // expects its line unchanged.
  database_->ClearTarget("C:\\APP.LNK");
  EXPECT_EQ(TargetOf("C:\\APP.LNK"), "");
  database_->ForgetDirectory("D:\\MOVED\\APP");   // has a file: stays
  EXPECT_NE(database_->DirectoryTree()->Data(moved), 0u);
  database_->ForgetFile("D:\\MOVED\\APP\\APP.EXE");
  database_->ForgetDirectory("D:\\MOVED\\APP");
  // Forgetting empties the node but leaves it in the tree, so its handle can still be read here
  // and gives 0.
  EXPECT_EQ(database_->DirectoryTree()->Data(moved), 0u);
  // Records() expects every directory node to have a record, so the emptied nodes must be purged
  // before it is called. Files are purged first and directories after them.
  ASSERT_EQ(database_->PurgeFiles(0, nullptr), kResultSuccess);
  ASSERT_EQ(database_->PurgeDirectories(0, nullptr), kResultSuccess);
  std::vector<std::string> after = Records();
  // The moved file was added and then forgotten again, so compared with the start only the
  // original APP.EXE is missing. The APP.EXE on D: keeps its line, although it shares the name.
  std::erase(before, "C:\\APP\\APP.EXE 100 0");
  EXPECT_EQ(after, before);
}

// The length passed for the value includes the terminating zero, as REG_SZ data requires. A key
// that is not there yet is created.
void SetMachineText(const char* key, const char* name, const char* value) {
  platform::HKEY handle;
  ASSERT_EQ(platform::RegCreateKeyExA(platform::HKEY_LOCAL_MACHINE, key, platform::kKeyAllAccess,
                                      &handle, nullptr),
            0u);
  platform::RegSetValueExA(handle, name, platform::REG_SZ,
                           reinterpret_cast<const uint8_t*>(value),
                           static_cast<uint32_t>(std::strlen(value) + 1));
  platform::RegCloseKey(handle);
}

TEST(FileDataBaseInitNew, NotesTheSystemFoldersTheRegistryNames) {
  kvtest::TestMachine machine;
  struct Case {
    bool registry;
    const char* programFiles;   // upper-cased, or "" when not noted
    const char* boot;
  } cases[] = {{true, "C:\\PROGRAM FILES", "C:"}, {false, "", ""}};
  // The cases run in order on one machine: the first writes the keys, and the second deletes the
  // whole Software branch before a new database reads it.
  for (const Case& c : cases) {
    if (c.registry) {
      SetMachineText("Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir",
                     "C:\\Program Files");
      SetMachineText("Software\\Microsoft\\Windows\\CurrentVersion\\Setup", "BootDir", "C:\\");
    } else {
      platform::RegDeleteKeyA(platform::HKEY_LOCAL_MACHINE, "Software");
    }
    void* object = nullptr;
    ASSERT_EQ(CreateFileDataBase(IID_IKVFileDataBase, &object), S_OK);
    auto* database = static_cast<KVFileDataBase*>(static_cast<IKVFileDataBase*>(object));
    ASSERT_EQ(database->InitNew(), S_OK);
    auto text = [&](const _tagAtom& atom) {
      std::string t;
      // An atom with both fields zero is one that was never set, so its text is not asked for and
      // counts as empty.
      if (atom.dwCrc != 0 || atom.nIndex != 0) database->AtomText(atom, t);
      return t;
    };
    // The Windows folder is found in both cases, so it does not depend on the keys under Software.
    EXPECT_EQ(text(database->windowsFolder), "C:\\WINDOWS");
    EXPECT_EQ(text(database->programFilesFolder), c.programFiles);
    // The registry holds "C:\" and the database keeps "C:", the same form that the directory tree
    // uses for a drive's root.
    EXPECT_EQ(text(database->bootFolder), c.boot);
    EXPECT_EQ(text(database->moduleFolder), "");   // this program is no module on the machine
    database->Release();
  }
}

// The character before the drive letter decides where the path ends. After a quote it runs to the
// next quote, so spaces stay in it; after a space it ends at the next space, and after a comma at
// the next comma. At the very start of the text a comma ends it and a space does not: "c:\app\a
// b.txt,x" gives C:\APP\A B.TXT. The result is in upper case, and a colon counts only after a
// letter, so "1:\x" and ":start" give no path.
TEST(ExtractDrivePath, DelimiterFollowsWhatPrecedesTheLetter) {
  struct Case {
    const char* arguments;
    const char* path;   // null: none
  } cases[] = {
      {"C:\\APP\\README.TXT", "C:\\APP\\README.TXT"},
      {"c:\\app\\a b.txt,x", "C:\\APP\\A B.TXT"},
      {"/e,d:\\docs\\x.doc,more", "D:\\DOCS\\X.DOC"},
      {"\"C:\\My Files\\a.txt\" /p", "C:\\MY FILES\\A.TXT"},
      {"-open C:\\A.TXT -now", "C:\\A.TXT"},
      {"no drive here", nullptr},
      {":start", nullptr},
      {"1:\\x", nullptr},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(ExtractDrivePath(c.arguments, path), c.path != nullptr) << c.arguments;
    // The text is compared only when a path is expected; after a failed search nothing is asserted
    // about what the string holds.
    if (c.path) {
      EXPECT_EQ(path, c.path) << c.arguments;
    }
  }
}

}  // namespace

}  // namespace file_database_test
