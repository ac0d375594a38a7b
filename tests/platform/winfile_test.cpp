// The Win32-style file calls over the machine's drive table.
#include "platform/winfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/drive_map.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "tests/support/test_machine.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace winfile_test {

namespace {

namespace fs = std::filesystem;
using namespace platform;

constexpr int64_t kClock = 946729805;   // 2000-01-01 12:30:05 UTC
// A file time counts 100-nanosecond steps from 1601, so the Unix seconds are moved by the
// 11644473600 seconds between 1601 and 1970 and then multiplied by ten million: 946729805 becomes
// 125912034050000000. The unsigned 64-bit literals keep the product from being computed in a
// narrower type.
constexpr uint64_t kClockFileTime = (kClock + 11644473600ull) * 10000000ull;

// "aaaaaaaaa\" n times: a long path of short components.
std::string RepeatedFolders(int n) {
  // Every component has nine letters, well under the limit for a single name, so a path built here
  // can fail on its total length alone. With n = 26 and "C:\" in front it has 3 + 26 * 10 = 263
  // bytes.
  std::string path;
  for (int i = 0; i < n; ++i) path += "aaaaaaaaa\\";
  return path;
}

// Canonical form of a host path whose last components may not exist yet.
std::string Canonical(const std::string& path) { return fs::weakly_canonical(path).string(); }

// Gives the tests two views of the same folders. HostFile, HostFolder and HostLink build things
// directly on the host, so they can make names and links that the layer would refuse; Put, Get and
// Listing go through the calls under test. A test usually prepares on one side and checks on the
// other.
class WinFile : public ::testing::Test {
 protected:
  // The clock is pinned so that times stamped by the layer can be compared exactly with
  // kClockFileTime.
  void SetUp() override { SetClockOverride(kClock); }
  // The override outlives the fixture object, so it is taken back here; otherwise tests that run
  // later in the same process would still see the pinned time.
  void TearDown() override { SetClockOverride(std::nullopt); }

  void HostFile(const std::string& relative, const std::string& text = "") {
    // Parent folders are made first, so a test can name a deep file in one step. The spelling
    // reaches the host unchanged, which the tests on upper and lower case rely on.
    fs::create_directories(fs::path(m.Host(relative)).parent_path());
    kvtest::WriteFileText(m.Host(relative), text);
  }
  void HostFolder(const std::string& relative) { fs::create_directories(m.Host(relative)); }
  void HostLink(const std::string& relative, const std::string& target) {
    // The target is stored as written and need not exist. A relative target is therefore resolved
    // from the folder that holds the link, and a dangling link can be made on purpose. The link's
    // own folder has to be there already.
    fs::create_symlink(target, m.Host(relative));
  }

  // Writes a whole file through the layer.
  static bool Put(const char* path, const std::string& text, uint32_t creation = kCreateAlways) {
    // When the open fails, nothing else is called before the return, so the caller can still read
    // the open's error with GetLastError. With kOpenExisting the old content is not cut, so a
    // shorter text would leave the old tail in place.
    FileHandle h = CreateFileA(path, kGenericWrite, creation);
    if (h == kInvalidHandleValue) return false;
    uint32_t done = 0;
    bool ok = WriteFile(h, text.data(), static_cast<uint32_t>(text.size()), &done);
    // CloseHandle stands first in the condition so that the handle is closed even when the write
    // failed. A short write counts as a failure too, through the comparison of done with the size.
    return CloseHandle(h) && ok && done == text.size();
  }
  // Reads a whole file through the layer.
  static std::string Get(const char* path) {
    FileHandle h = CreateFileA(path, kGenericRead, kOpenExisting);
    // A marker text instead of an empty string keeps a failed open apart from a file that is
    // really empty.
    if (h == kInvalidHandleValue) return "<cannot open>";
    std::string text;
    // A small odd size makes longer texts need several reads, so the file pointer has to advance
    // properly between them. A text of 12 bytes takes reads of 7 and 5 bytes, then one of 0 that
    // ends the loop.
    char chunk[7];   // odd-sized pieces
    uint32_t done = 0;
    while (ReadFile(h, chunk, sizeof chunk, &done) && done > 0) text.append(chunk, done);
    CloseHandle(h);
    return text;
  }
  static std::vector<std::string> Listing(const char* pattern) {
    std::vector<std::string> names;
    Win32FindData data{};
    FileHandle find = FindFirstFileA(pattern, &data);
    // No match and a refused folder both come back as an empty vector; a caller who needs to tell
    // them apart has to look at GetLastError.
    if (find == kInvalidHandleValue) return names;
    // FindFirstFileA has already filled in the first entry, so it is stored before FindNextFileA
    // is asked for another.
    do names.push_back(data.fileName);
    while (FindNextFileA(find, &data));
    // The loop ends on a false result whatever its cause, so the error is checked to make sure
    // that the listing ran to its end. It must be read before FindClose, which could change it.
    EXPECT_EQ(GetLastError(), kErrorNoMoreFiles);
    EXPECT_TRUE(FindClose(find));
    return names;
  }

  kvtest::TestMachine m;
};

// ---------------------------------------------------------------------------------------
// Path mapping

TEST_F(WinFile, PathsMapThroughTheDriveTable) {
  HostFile("drive_c/Config.sys", "config");
  HostFile("drive_c/WINDOWS/System/x.dll");
  HostFolder("drive_d/Data");
  // Two names that differ only in case let the table below test the choice between them.
  // "readme.txt" finds its exact spelling, while "ReadMe.Txt" matches neither exactly and gets
  // README.TXT, because 'R' comes before 'r' in byte order.
  HostFile("drive_d/README.TXT");
  HostFile("drive_d/readme.txt");
  HostFile("drive_d/data.txt");
  HostLink("drive_c/link_in", "WINDOWS");
  HostLink("drive_c/link_out", "/etc");
  // The target is a real folder of the same machine but belongs to drive D, so reaching it through
  // C: has to be refused just like a link to /etc.
  HostLink("drive_c/to_d", m.Host("drive_d"));
  HostLink("drive_c/dangling", "nowhere");
  // The target text climbs out of the drive folder and comes back into it. The link is accepted,
  // so what counts is where it ends and not the ".." in its text.
  HostLink("drive_c/link_up", "../drive_c/WINDOWS");

  struct Case {
    const char* name;
    std::string path;
    uint32_t error;
    // Null in the rows that fail, where no host path is compared.
    const char* host;   // under the machine folder
  };
  // The rows with "..", taken together, show that climbing stops at the drive root:
  // "C:\..\..\..\etc\passwd" is treated as "C:\etc\passwd", and that fails because drive_c has no
  // etc folder. In the row for a new name the folder DATA is matched to the existing Data, while
  // the missing last component keeps the spelling it was given.
  const Case cases[] = {
      {"exact spelling", "C:\\Config.sys", 0, "drive_c/Config.sys"},
      {"other case and both separators", "c:/CONFIG.SYS", 0, "drive_c/Config.sys"},
      {"each component without regard to case", "C:\\windows\\SYSTEM\\X.DLL", 0,
       "drive_c/WINDOWS/System/x.dll"},
      {"trailing dots and blanks dropped", "C:\\Config.sys. .", 0, "drive_c/Config.sys"},
      {"dot and doubled separators", "C:\\.\\WINDOWS\\\\System\\.\\x.dll", 0,
       "drive_c/WINDOWS/System/x.dll"},
      {"dot-dot inside the drive", "C:\\WINDOWS\\System\\..\\..\\Config.sys", 0,
       "drive_c/Config.sys"},
      {"dot-dot stops at the drive root", "C:\\..\\..\\..\\Config.sys", 0, "drive_c/Config.sys"},
      {"dot-dot never reaches the host", "C:\\..\\..\\..\\etc\\passwd", kErrorPathNotFound, nullptr},
      {"exact spelling wins over other cases", "D:\\readme.txt", 0, "drive_d/readme.txt"},
      {"first in byte order among other cases", "D:\\ReadMe.Txt", 0, "drive_d/README.TXT"},
      {"new name kept as given", "D:\\DATA\\New File.TXT", 0, "drive_d/Data/New File.TXT"},
      {"drive root", "d:\\", 0, "drive_d"},
      {"missing folder", "C:\\Missing\\new.txt", kErrorPathNotFound, nullptr},
      {"file used as a folder", "C:\\Config.sys\\x", kErrorPathNotFound, nullptr},
      {"letter without a binding", "Q:\\x", kErrorPathNotFound, nullptr},
      {"no drive letter", "WINDOWS\\x", kErrorPathNotFound, nullptr},
      {"relative to a drive", "C:Config.sys", kErrorPathNotFound, nullptr},
      {"forbidden character", "C:\\a|b", kErrorInvalidName, nullptr},
      {"the attribute store is unreachable", std::string("C:\\") + kAttributeStoreName,
       kErrorInvalidName, nullptr},
      {"component longer than 255", "C:\\" + std::string(256, 'a'), kErrorFilenameExcedRange,
       nullptr},
      {"path of MAX_PATH bytes", "C:\\" + RepeatedFolders(26), kErrorFilenameExcedRange, nullptr},
      {"link that stays on the drive", "C:\\link_in\\System\\x.dll", 0,
       "drive_c/WINDOWS/System/x.dll"},
      {"link through .. that stays on the drive", "C:\\link_up\\System\\x.dll", 0,
       "drive_c/WINDOWS/System/x.dll"},
      {"link out of the drive", "C:\\link_out\\passwd", kErrorAccessDenied, nullptr},
      {"link into another drive's folder", "C:\\to_d\\data.txt", kErrorAccessDenied, nullptr},
      {"link to nothing", "C:\\dangling", kErrorAccessDenied, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host;
    EXPECT_EQ(HostPathOf(c.path.c_str(), host), c.error);
    if (c.host != nullptr) {
      // Both sides have to be resolved paths. The machine folder may itself be reached through a
      // link on the host, and a plain text comparison would then fail although the place is the
      // same.
      EXPECT_EQ(host, Canonical(m.Host(c.host)));
    }
    // The calls on names give the same verdict.
    uint32_t attributes = GetFileAttributesA(c.path.c_str());
    // The attribute call is checked just for the failing rows. A path that maps well may still
    // name a file that does not exist, as "D:\DATA\New File.TXT" does, so success here would be
    // the wrong thing to expect.
    if (c.error != 0) {
      EXPECT_EQ(attributes, kInvalidFileAttributes);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

TEST_F(WinFile, LinksOutOfTheDriveAreNeitherWrittenThroughNorListed) {
  kvtest::TempDir outside;
  // Opening a dangling link for creation on the host would make its target. That is why the test
  // looks for target.txt in the outside folder afterwards, and does not stop at the error code.
  HostLink("drive_c/out_file", outside / "target.txt");   // a link to a file not there yet
  HostLink("drive_c/out_dir", outside.path());
  EXPECT_FALSE(Put("C:\\out_file", "x"));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_FALSE(Put("C:\\out_dir\\new.txt", "x"));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_FALSE(fs::exists(outside / "target.txt"));
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  // The two links are the only things put on drive C here, so leaving them out makes the listing
  // empty.
  EXPECT_TRUE(Listing("C:\\*").empty());
}

TEST_F(WinFile, DriveFoldersNeverTheHostRootOrHome) {
  kvtest::TempDir home;
  // HOME points to a temporary folder for this test, so the rows for the home folder don't touch
  // the real one, and a file wrongly created there would be found by the last check.
  kvtest::ScopedEnv fakeHome("HOME", home.path().c_str());
  // The folder has to exist for "sub/.." to resolve on the host. The row that uses it spells the
  // home folder differently, so comparing the bare text with HOME would not recognise it.
  fs::create_directories(home / "sub");
  struct Case {
    const char* name;
    std::string folder;
  };
  const Case cases[] = {{"host root", "/"}, {"home folder", home.path()},
                        {"home folder through ..", home / "sub/.."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.machine().drives.push_back({'E', c.folder, DriveType::Fixed});
    // Install comes after the change to the drive list and before the first use of E:, so that the
    // calls below see the drive of this row.
    m.Install();
    EXPECT_EQ(GetFileAttributesA("E:\\"), kInvalidFileAttributes);
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    EXPECT_EQ(CreateFileA("E:\\x.txt", kGenericWrite, kCreateAlways), kInvalidHandleValue);
    // Taken off again so that the next row adds the single entry for E and is not tested against a
    // leftover one.
    m.machine().drives.pop_back();
  }
  EXPECT_FALSE(fs::exists(home / "x.txt"));
}

// ---------------------------------------------------------------------------------------
// Opening, reading and writing

TEST_F(WinFile, CreationDispositions) {
  struct Case {
    const char* name;
    bool exists;
    uint32_t access;
    uint32_t creation;
    bool opens;
    // Checked after successes too: creating over an existing file with kCreateAlways, or opening
    // one with kOpenAlways, gives a valid handle and still reports kErrorAlreadyExists. A caller
    // can learn from this whether the file was there before.
    uint32_t lastError;
    const char* contentAfter;   // null: the file does not exist afterwards
  };
  const uint32_t rw = kGenericRead | kGenericWrite;
  // The rows try five dispositions with and without a file where that matters; 6 is none of them
  // and must be refused without touching the old content. Truncating with read access alone is an
  // invalid parameter, not a denied access.
  const Case cases[] = {
      {"create new over a file", true, rw, kCreateNew, false, kErrorFileExists, "old"},
      {"create new", false, rw, kCreateNew, true, 0, ""},
      {"create always over a file empties it", true, rw, kCreateAlways, true, kErrorAlreadyExists, ""},
      {"create always", false, kGenericWrite, kCreateAlways, true, 0, ""},
      {"open existing without a file", false, kGenericRead, kOpenExisting, false, kErrorFileNotFound,
       nullptr},
      {"open existing", true, kGenericRead, kOpenExisting, true, 0, "old"},
      {"open always over a file keeps it", true, rw, kOpenAlways, true, kErrorAlreadyExists, "old"},
      {"open always creates", false, rw, kOpenAlways, true, 0, ""},
      {"truncate existing", true, kGenericWrite, kTruncateExisting, true, 0, ""},
      {"truncate existing without a file", false, kGenericWrite, kTruncateExisting, false,
       kErrorFileNotFound, nullptr},
      {"truncate existing needs write access", true, kGenericRead, kTruncateExisting, false,
       kErrorInvalidParameter, "old"},
      {"unknown disposition", true, rw, 6, false, kErrorInvalidParameter, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty drive folder, so a file left by the row before cannot decide
    // the outcome.
    fs::remove_all(m.Host("drive_c"));
    fs::create_directories(m.Host("drive_c"));
    if (c.exists) HostFile("drive_c/file.txt", "old");
    // A value that no row expects is planted first. The rows that expect 0 thus prove that a
    // successful open resets the last error and does not just leave it alone.
    SetLastError(12345);
    // The name is given in capitals while the prepared file is file.txt, so the rows with an
    // existing file also depend on the match without regard to case.
    FileHandle h = CreateFileA("C:\\FILE.TXT", c.access, c.creation);
    EXPECT_EQ(h != kInvalidHandleValue, c.opens);
    EXPECT_EQ(GetLastError(), c.lastError);
    if (h != kInvalidHandleValue) {
      EXPECT_TRUE(CloseHandle(h));
    }
    if (c.contentAfter == nullptr) {
      EXPECT_FALSE(fs::exists(m.Host("drive_c/file.txt")));
    } else {
      EXPECT_EQ(kvtest::ReadFileText(m.Host("drive_c/file.txt")), c.contentAfter);
    }
  }
  // A created file keeps the name as given.
  ASSERT_TRUE(Put("C:\\Mixed Case.Txt", "x", kCreateNew));
  EXPECT_TRUE(fs::exists(m.Host("drive_c/Mixed Case.Txt")));
  // A folder is not a file.
  HostFolder("drive_c/folder");
  EXPECT_EQ(CreateFileA("C:\\folder", kGenericRead, kOpenExisting), kInvalidHandleValue);
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
}

TEST_F(WinFile, ReadWriteSeekAndSize) {
  FileHandle h = CreateFileA("D:\\data.bin", kGenericRead | kGenericWrite, kCreateNew);
  ASSERT_NE(h, kInvalidHandleValue);
  uint32_t done = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &done));
  EXPECT_EQ(done, 11u);
  EXPECT_EQ(GetFileSize(h, nullptr), 11u);

  // After the write the pointer stands at 11, the end of the file, so it has to be moved back
  // before anything can be read. From 6 there are 5 bytes left, fewer than the 16 asked for, and
  // done reports the 5.
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, kFileBegin), 6u);
  char text[16] = {};
  ASSERT_TRUE(ReadFile(h, text, sizeof text, &done));
  EXPECT_EQ(std::string(text, done), "world");
  // The end of the file is a successful read of zero bytes, not an error. The loop in Get depends
  // on this to stop.
  ASSERT_TRUE(ReadFile(h, text, sizeof text, &done));
  EXPECT_EQ(done, 0u) << "at the end a read gives nothing";

  // The moves can be followed on the 11 bytes: 5 back from the end is 6, 2 back from there is 4,
  // and 5 back from 4 would be -1, which is refused.
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, kFileEnd), 6u);
  EXPECT_EQ(SetFilePointer(h, -2, nullptr, kFileCurrent), 4u);
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, kFileCurrent), kInvalidSetFilePointer);
  EXPECT_EQ(GetLastError(), kErrorNegativeSeek);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, kFileCurrent), 4u) << "a failed move leaves the pointer";
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 3), kInvalidSetFilePointer);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);

  // 64-bit positions: high word in and out.
  int32_t high = 1;
  // The position is 1 * 4 GiB + 16; the low word is returned and the high word goes back through
  // the pointer. The low word of a valid position may equal the failure value, so callers have to
  // consult GetLastError, and the error left by the bad call above must be cleared on success.
  EXPECT_EQ(SetFilePointer(h, 16, &high, kFileBegin), 16u);
  EXPECT_EQ(GetLastError(), kErrorSuccess);
  EXPECT_EQ(high, 1);
  high = -1;   // -4 GiB + 0x10 from 4 GiB + 0x10 is 0x20
  EXPECT_EQ(SetFilePointer(h, 0x10, &high, kFileCurrent), 0x20u);
  EXPECT_EQ(high, 0);
  uint32_t sizeHigh = 99;
  // The pointer has been beyond 4 GiB, but moving it does not lengthen the file; the size is still
  // the 11 bytes written. The 99 put into sizeHigh beforehand shows that the zero is really
  // stored.
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 11u);
  EXPECT_EQ(sizeHigh, 0u);
  EXPECT_TRUE(CloseHandle(h));

  // Access is what the open asked for.
  h = CreateFileA("D:\\data.bin", kGenericRead, kOpenExisting);
  EXPECT_FALSE(WriteFile(h, "x", 1, &done));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  CloseHandle(h);
  h = CreateFileA("D:\\data.bin", kGenericWrite, kOpenExisting);
  EXPECT_FALSE(ReadFile(h, text, 1, &done));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  CloseHandle(h);

  // A closed handle is gone.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  // The variable still holds the number of the closed handle, so these calls test that a stale
  // value is recognised.
  EXPECT_FALSE(ReadFile(h, text, 1, &done));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_EQ(GetFileSize(h, nullptr), kInvalidFileSize);
  // Read from the host at the very end, this shows that neither the far pointer moves nor the
  // refused write changed the file.
  EXPECT_EQ(kvtest::ReadFileText(m.Host("drive_d/data.bin")), "hello world");
}

// ---------------------------------------------------------------------------------------
// Attributes

TEST_F(WinFile, ReadOnlyIsTheHostWriteBitAndTheLayerEnforcesIt) {
  struct Case {
    const char* name;
    // The call is stored and runs later in the loop, after ro.txt has been set up anew for its
    // row.
    std::function<bool()> call;
    uint32_t error;   // 0: allowed
  };
  // kCreateAlways is refused even with read access alone, since it would empty the file. Renaming
  // is allowed, as it leaves the content alone; its row moves the file away and back so that the
  // checks after the call find ro.txt in its place.
  const Case cases[] = {
      {"open for writing", [] { return CreateFileA("C:\\ro.txt", kGenericWrite, kOpenExisting) != kInvalidHandleValue; },
       kErrorAccessDenied},
      {"open always for writing", [] { return CreateFileA("C:\\ro.txt", kGenericWrite, kOpenAlways) != kInvalidHandleValue; },
       kErrorAccessDenied},
      {"create always", [] { return CreateFileA("C:\\ro.txt", kGenericRead, kCreateAlways) != kInvalidHandleValue; },
       kErrorAccessDenied},
      {"truncate", [] { return CreateFileA("C:\\ro.txt", kGenericWrite, kTruncateExisting) != kInvalidHandleValue; },
       kErrorAccessDenied},
      {"delete", [] { return DeleteFileA("C:\\ro.txt"); }, kErrorAccessDenied},
      {"copy onto it", [] { return CopyFileA("C:\\other.txt", "C:\\ro.txt", false); }, kErrorAccessDenied},
      {"open for reading", [] {
         FileHandle h = CreateFileA("C:\\ro.txt", kGenericRead, kOpenExisting);
         return h != kInvalidHandleValue && CloseHandle(h);
       }, 0},
      {"rename", [] { return MoveFileA("C:\\ro.txt", "C:\\renamed.txt") && MoveFileA("C:\\renamed.txt", "C:\\ro.txt"); },
       0},
  };
  HostFile("drive_c/other.txt", "other");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before left the file without its write bits, so the owner's bit is put back first;
    // otherwise writing it anew from the host could fail.
    if (fs::exists(m.Host("drive_c/ro.txt"))) {
      fs::permissions(m.Host("drive_c/ro.txt"), fs::perms::owner_write, fs::perm_options::add);
    }
    HostFile("drive_c/ro.txt", "keep");
    ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", kFileAttributeReadOnly));
    struct stat info {};
    ASSERT_EQ(stat(m.Host("drive_c/ro.txt").c_str(), &info), 0);
    // The write bits of owner, group and others are all gone, not just the owner's.
    EXPECT_EQ(info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH), 0u);
    // Exactly the one bit: setting attributes replaces the whole set, so the archive bit that a
    // new file has by default is gone as well.
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), kFileAttributeReadOnly);
    SetLastError(0);
    EXPECT_EQ(c.call(), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    // Checked for every row. The refused calls must not have emptied the file before they failed,
    // and the allowed ones don't change it.
    EXPECT_EQ(kvtest::ReadFileText(m.Host("drive_c/ro.txt")), "keep");
  }
  // Clearing it gives the owner write back.
  ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", kFileAttributeNormal));
  // kOpenExisting overwrites from the start without cutting, and "changed" is longer than "keep",
  // so nothing of the old text can remain.
  EXPECT_TRUE(Put("C:\\ro.txt", "changed", kOpenExisting));
  EXPECT_EQ(kvtest::ReadFileText(m.Host("drive_c/ro.txt")), "changed");
  // A file the host made without its write bit is read-only too.
  HostFile("drive_c/hostro.txt", "x");
  // Taking away all bits and then adding the owner's read bit leaves mode 0400 whatever the umask
  // was. No attributes were stored for this file, so it shows the default archive bit beside
  // read-only.
  fs::permissions(m.Host("drive_c/hostro.txt"), fs::perms::all, fs::perm_options::remove);
  fs::permissions(m.Host("drive_c/hostro.txt"), fs::perms::owner_read, fs::perm_options::add);
  EXPECT_EQ(GetFileAttributesA("C:\\hostro.txt"), kFileAttributeReadOnly | kFileAttributeArchive);
  EXPECT_FALSE(DeleteFileA("C:\\hostro.txt"));
}

TEST_F(WinFile, HiddenSystemAndArchiveSurviveBesideTheFile) {
  const std::string store = m.Host(std::string("drive_c/") + kAttributeStoreName);
  // Defaults: files archive, folders nothing, no store.
  HostFile("drive_c/host.txt");
  ASSERT_TRUE(Put("C:\\IO.SYS", "io", kCreateNew));
  ASSERT_TRUE(CreateDirectoryA("C:\\Folder"));
  EXPECT_EQ(GetFileAttributesA("C:\\host.txt"), kFileAttributeArchive);
  EXPECT_EQ(GetFileAttributesA("C:\\IO.SYS"), kFileAttributeArchive);
  EXPECT_EQ(GetFileAttributesA("C:\\Folder"), kFileAttributeDirectory);
  EXPECT_FALSE(fs::exists(store));

  // Set bits are kept in the folder's store, one line per entry.
  ASSERT_TRUE(SetFileAttributesA("C:\\io.sys", kFileAttributeHidden | kFileAttributeSystem));
  // Having no attributes differs from having none stored: without a line a file counts as archive.
  // So the store needs an explicit "-" line for host.txt.
  ASSERT_TRUE(SetFileAttributesA("C:\\host.txt", kFileAttributeNormal));
  ASSERT_TRUE(SetFileAttributesA("C:\\folder", kFileAttributeReadOnly | kFileAttributeHidden));
  EXPECT_EQ(GetFileAttributesA("C:\\IO.SYS"), kFileAttributeHidden | kFileAttributeSystem);
  EXPECT_EQ(GetFileAttributesA("C:\\host.txt"), kFileAttributeNormal);
  EXPECT_EQ(GetFileAttributesA("C:\\Folder"),
            kFileAttributeDirectory | kFileAttributeReadOnly | kFileAttributeHidden);
  // Lines follow the byte order of the names on the disk, capitals before small letters, and use
  // the disk's spelling although the calls above said io.sys and folder. The text is compared
  // whole, so a change of the format or the order shows up here.
  EXPECT_EQ(kvtest::ReadFileText(store),
            "; attributes kept beside the files of this folder (platform/winfile.h)\n"
            "RH\tFolder\n"
            "HS\tIO.SYS\n"
            "-\thost.txt\n");

  // A read-only folder still takes new files (as on Windows) but is not removed.
  ASSERT_TRUE(Put("C:\\Folder\\inside.txt", "x", kCreateNew));
  // The folder is emptied first, so the refusal that follows comes from its read-only bit and not
  // from its contents.
  ASSERT_TRUE(DeleteFileA("C:\\Folder\\inside.txt"));
  EXPECT_FALSE(RemoveDirectoryA("C:\\Folder"));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);

  // Writing sets archive again; the other bits stay.
  ASSERT_TRUE(Put("C:\\IO.SYS", "new", kOpenExisting));
  EXPECT_EQ(GetFileAttributesA("C:\\IO.SYS"),
            kFileAttributeHidden | kFileAttributeSystem | kFileAttributeArchive);

  // Renaming carries them, to another folder and to another drive.
  ASSERT_TRUE(MoveFileA("C:\\IO.SYS", "C:\\Folder\\Moved.sys"));
  EXPECT_EQ(GetFileAttributesA("C:\\Folder\\Moved.sys"),
            kFileAttributeHidden | kFileAttributeSystem | kFileAttributeArchive);
  ASSERT_TRUE(MoveFileA("C:\\Folder\\Moved.sys", "D:\\Moved.sys"));
  EXPECT_EQ(GetFileAttributesA("D:\\Moved.sys"),
            kFileAttributeHidden | kFileAttributeSystem | kFileAttributeArchive);
  EXPECT_EQ(kvtest::ReadFileText(m.Host("drive_d/Moved.sys")), "new");
  // The line for IO.SYS left the store of the old folder together with the file. Left behind, it
  // would give its bits to the next file created under that name.
  EXPECT_EQ(kvtest::ReadFileText(store),
            "; attributes kept beside the files of this folder (platform/winfile.h)\n"
            "RH\tFolder\n"
            "-\thost.txt\n");

  // A copy has the same bits and archive.
  ASSERT_TRUE(SetFileAttributesA("D:\\Moved.sys", kFileAttributeHidden));
  ASSERT_TRUE(CopyFileA("D:\\Moved.sys", "D:\\Copy.sys", true));
  // The source has the hidden bit alone, so the archive bit must have been added by the copying.
  EXPECT_EQ(GetFileAttributesA("D:\\Copy.sys"), kFileAttributeHidden | kFileAttributeArchive);

  // A deleted file's line goes; a file made again under its name starts afresh.
  ASSERT_TRUE(DeleteFileA("D:\\Moved.sys"));
  // The old Moved.sys was hidden. If its line had survived the deletion, the new file would come
  // up hidden too, and the check below would fail.
  ASSERT_TRUE(Put("D:\\Moved.sys", "again", kCreateNew));
  EXPECT_EQ(GetFileAttributesA("D:\\Moved.sys"), kFileAttributeArchive);
  // Attributes asked for at creation.
  FileHandle h = CreateFileA("D:\\Hidden.dat", kGenericWrite, kCreateNew,
                             kFileAttributeHidden | kFileAttributeReadOnly);
  ASSERT_NE(h, kInvalidHandleValue);
  // The read-only bit asked for at creation must not block the handle that created the file, or no
  // content could be given to a read-only file this way.
  EXPECT_TRUE(WriteFile(h, "x", 1, nullptr)) << "read-only applies to later opens";
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesA("D:\\Hidden.dat"),
            kFileAttributeHidden | kFileAttributeReadOnly | kFileAttributeArchive);
}

// ---------------------------------------------------------------------------------------
// Listings and short names

TEST_F(WinFile, ListingsAreSortedAndShowOnlyWhatAPathCanReach) {
  HostFile("drive_c/Dir/b.txt", "bb");
  HostFile("drive_c/Dir/A.TXT", "a");
  HostFile("drive_c/Dir/c");
  HostFile("drive_c/Dir/Zeta Long Name.text");
  HostFolder("drive_c/Dir/sub");
  // These names can be made on the host but not reached by a path: the colon is a forbidden
  // character, and a trailing dot is dropped when a path is mapped. A listing that showed them
  // would offer names that cannot be opened.
  HostFile("drive_c/Dir/bad:name");
  HostFile("drive_c/Dir/trailing.");
  HostLink("drive_c/Dir/out", "/etc");
  HostLink("drive_c/Dir/in", "sub");
  // With a store in the folder, the listing also has to leave the store itself out. The hidden bit
  // does not remove c from the result; it is just reported with the entry.
  ASSERT_TRUE(SetFileAttributesA("C:\\Dir\\c", kFileAttributeHidden));   // makes a store
  ASSERT_TRUE(Put("C:\\Dir\\new.dat", "1234", kCreateNew));

  // The order ignores case: in plain byte order "Zeta Long Name.text" would come before "b.txt".
  // The link in, which stays on the drive, is listed under its own name.
  EXPECT_EQ(Listing("C:\\DIR\\*"),
            (std::vector<std::string>{"A.TXT", "b.txt", "c", "in", "new.dat", "sub",
                                      "Zeta Long Name.text"}));
  // "*.*" also has to match names without a dot, such as c and sub.
  EXPECT_EQ(Listing("C:\\Dir\\*.*"), Listing("C:\\Dir\\*"));
  EXPECT_EQ(Listing("c:/dir/*.TXT"), (std::vector<std::string>{"A.TXT", "b.txt"}));
  EXPECT_EQ(Listing("C:\\Dir\\?.txt"), (std::vector<std::string>{"A.TXT", "b.txt"}));
  EXPECT_EQ(Listing("C:\\Dir\\*e*"), (std::vector<std::string>{"new.dat", "Zeta Long Name.text"}));
  EXPECT_EQ(Listing("C:\\Dir\\B.TXT"), (std::vector<std::string>{"b.txt"}));

  Win32FindData data{};
  FileHandle find = FindFirstFileA("C:\\Dir\\new.dat", &data);
  ASSERT_NE(find, kInvalidHandleValue);
  EXPECT_EQ(data.attributes, kFileAttributeArchive);
  EXPECT_EQ(data.sizeLow, 4u);
  EXPECT_EQ(data.sizeHigh, 0u);
  EXPECT_EQ(data.lastWriteTime, kClockFileTime) << "written through the layer: the machine clock";
  EXPECT_STREQ(data.alternateFileName, "");
  EXPECT_FALSE(FindNextFileA(find, &data));
  EXPECT_EQ(GetLastError(), kErrorNoMoreFiles);
  FindClose(find);

  find = FindFirstFileA("C:\\Dir\\Zeta*", &data);
  // The blanks are dropped, the first six letters are kept and numbered, and the extension is cut
  // to three: "Zeta Long Name.text" gives ZETALO, ~1 and TEX. A name that already fits, like
  // new.dat above, has an empty alternate name.
  EXPECT_STREQ(data.alternateFileName, "ZETALO~1.TEX");
  FindClose(find);
  find = FindFirstFileA("C:\\Dir\\s*", &data);
  EXPECT_EQ(data.attributes, kFileAttributeDirectory);
  EXPECT_EQ(data.sizeLow, 0u);
  FindClose(find);
  find = FindFirstFileA("C:\\Dir\\c", &data);
  EXPECT_EQ(data.attributes, kFileAttributeHidden);
  FindClose(find);

  struct Failure {
    const char* pattern;
    uint32_t error;
  };
  // The error tells where the search failed: a good folder without a match is "file not found",
  // and so is a path that ends in a separator. A missing folder, or a file used as one, is "path
  // not found", and a link out of the drive is denied.
  const Failure failures[] = {{"C:\\Dir\\*.none", kErrorFileNotFound},
                              {"C:\\Dir\\", kErrorFileNotFound},
                              {"C:\\Missing\\*", kErrorPathNotFound},
                              {"C:\\Dir\\b.txt\\*", kErrorPathNotFound},
                              {"C:\\Dir\\out\\*", kErrorAccessDenied}};
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.pattern);
    EXPECT_EQ(FindFirstFileA(f.pattern, &data), kInvalidHandleValue);
    EXPECT_EQ(GetLastError(), f.error);
  }
  // The failed searches above did not assign to find, so it still holds the search closed before
  // them, and its use has to be refused.
  EXPECT_FALSE(FindNextFileA(find, &data));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST_F(WinFile, ShortPathNames) {
  HostFolder("drive_c/Program Files/Kelvane");
  HostFile("drive_c/Config.sys");
  // Made before Program Data, yet numbered after it: aliases follow the sorted listing and not the
  // order of creation. The file PROGRA~1 already uses the first number, so Program Data gets ~2
  // and Program Files ~3.
  HostFolder("drive_d/Names/Program Files");
  HostFolder("drive_d/Names/Program Data");
  HostFile("drive_d/Names/PROGRA~1");
  HostFile("drive_d/Names/My.Long.Document.html");
  HostFile("drive_d/Names/a b.txt");
  HostFile("drive_d/Names/.profile");
  HostFile("drive_d/Names/[x]+y.txt");
  HostFile("drive_d/Names/readme");

  struct Case {
    const char* name;
    const char* path;
    const char* shortPath;   // null: fails with `error`
    uint32_t error;
  };
  // The part after the last dot is the extension, so "My.Long.Document.html" becomes MYLONG~1.HTM.
  // A leading dot starts no extension: ".profile" gives PROFIL~1. A name that had to lose or
  // change a character is numbered even when the rest is short, as AB~1.TXT shows.
  const Case cases[] = {
      {"long folder names, trailing separator kept", "C:\\Program Files\\Kelvane\\",
       "C:\\PROGRA~1\\KELVANE\\", 0},
      {"an 8.3 name is upper-cased", "c:\\config.sys", "C:\\CONFIG.SYS", 0},
      {"dot-dot resolved", "C:\\Program Files\\..\\Config.sys", "C:\\CONFIG.SYS", 0},
      {"root", "c:\\", "C:\\", 0},
      {"an alias taken by an 8.3 name is skipped", "D:\\Names\\Program Data", "D:\\NAMES\\PROGRA~2", 0},
      {"numbered in listing order", "D:\\Names\\Program Files", "D:\\NAMES\\PROGRA~3", 0},
      {"8.3 name kept", "D:\\Names\\progra~1", "D:\\NAMES\\PROGRA~1", 0},
      {"inner dots dropped, extension cut to 3", "D:\\Names\\My.Long.Document.html",
       "D:\\NAMES\\MYLONG~1.HTM", 0},
      {"blank dropped", "D:\\Names\\a b.txt", "D:\\NAMES\\AB~1.TXT", 0},
      {"leading dot", "D:\\Names\\.profile", "D:\\NAMES\\PROFIL~1", 0},
      {"+ [ ] become _", "D:\\Names\\[x]+y.txt", "D:\\NAMES\\_X__Y~1.TXT", 0},
      {"no extension", "D:\\Names\\README", "D:\\NAMES\\README", 0},
      {"missing file", "C:\\Missing", nullptr, kErrorFileNotFound},
      {"missing folder", "C:\\Missing\\x", nullptr, kErrorPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[kMaxPath] = {};
    uint32_t length = GetShortPathNameA(c.path, buffer, sizeof buffer);
    if (c.shortPath == nullptr) {
      EXPECT_EQ(length, 0u);
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      EXPECT_STREQ(buffer, c.shortPath);
      // On success the length leaves out the closing zero, unlike the size returned for a buffer
      // that is too small.
      EXPECT_EQ(length, std::strlen(c.shortPath));
    }
  }
  // The listing's alternate names are the same aliases.
  Win32FindData data{};
  FileHandle find = FindFirstFileA("D:\\Names\\Program F*", &data);
  EXPECT_STREQ(data.alternateFileName, "PROGRA~3");
  FindClose(find);
  // Too small a buffer: the size needed, zero included, and nothing copied.
  char small[8] = "unset";
  // "C:\PROGRA~1" has 11 characters, and with its closing zero 12. Passing no buffer at all gives
  // the same number, so a caller can ask for the size first.
  EXPECT_EQ(GetShortPathNameA("C:\\Program Files", small, sizeof small), 12u);
  EXPECT_STREQ(small, "unset");
  EXPECT_EQ(GetShortPathNameA("C:\\Program Files", nullptr, 0), 12u);
}

TEST_F(WinFile, ProgramAndSystemFolderComeFromMachineIni) {
  Machine parsed;
  std::string error;
  ASSERT_TRUE(ParseMachineIni("[machine]\nprogram_dir = d:\\Apps\\Kelvane\nsystem_dir = C:\\WIN98\\SYS\n",
                              m.folder(), parsed, error))
      << error;
  // A program folder needs a drive letter; the message has to name the key so that the bad line
  // can be found.
  EXPECT_FALSE(ParseMachineIni("[machine]\nprogram_dir = Apps\n", m.folder(), parsed, error));
  EXPECT_NE(error.find("bad program_dir"), std::string::npos) << error;
  ASSERT_TRUE(ParseMachineIni("[machine]\nprogram_dir = d:\\Apps\\Kelvane\nsystem_dir = C:\\WIN98\\SYS\n",
                              m.folder(), parsed, error));
  // The calls below take their folders from the current machine, so the parsed one has to be made
  // current first.
  SetCurrentMachine(parsed);

  char buffer[kMaxPath] = {};
  uint32_t length = GetModuleFileNameA(buffer, sizeof buffer);
  EXPECT_EQ(length, std::strlen(buffer));
  // The host program's own name, upper case, with the Windows extension.
  std::string host = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  host += ".EXE";
  EXPECT_EQ(std::string(buffer), "D:\\Apps\\Kelvane\\" + host) << "named after the host program";
  SetModuleName("KELVMAIN.EXE");
  // The folder with its separator has 16 characters and the name 12, which makes 28 without the
  // closing zero.
  EXPECT_EQ(GetModuleFileNameA(buffer, sizeof buffer), 28u);
  EXPECT_STREQ(buffer, "D:\\Apps\\Kelvane\\KELVMAIN.EXE");
  char small[8];
  // A short buffer gets a cut text: 7 characters and the zero fill the 8 bytes, and the return
  // value is the buffer size.
  EXPECT_EQ(GetModuleFileNameA(small, sizeof small), 8u);
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  EXPECT_STREQ(small, "D:\\Apps");
  // The name set above must not stay in force, since the last check of this test expects the name
  // taken from the host program again.
  SetModuleName("");

  EXPECT_EQ(GetSystemDirectoryA(buffer, sizeof buffer), 12u);
  EXPECT_STREQ(buffer, "C:\\WIN98\\SYS");
  // Here a short buffer is answered with the size needed, 12 characters plus the zero, unlike
  // GetModuleFileNameA, which returns the size of the buffer.
  EXPECT_EQ(GetSystemDirectoryA(small, sizeof small), 13u);
  // The Windows folder does not follow system_dir: the system folder was moved to C:\WIN98\SYS,
  // and this one is still C:\WINDOWS.
  EXPECT_EQ(GetWindowsDirectoryA(buffer, sizeof buffer), 10u);
  EXPECT_STREQ(buffer, "C:\\WINDOWS");

  SetCurrentMachine(Machine{});
  GetModuleFileNameA(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), "C:\\PROGRA~1\\KELVANE\\" + host) << "the default program folder";
}

// ---------------------------------------------------------------------------------------
// The calls on names

TEST_F(WinFile, CallsOnNamesAndTheirErrors) {
  HostFile("drive_c/file.txt", "text");
  HostFile("drive_c/other.txt", "other");
  HostFile("drive_c/Full/inside.txt");
  HostFolder("drive_c/Empty");
  // The colon keeps this file out of the layer's listings, so the folder looks empty through them.
  // Removing it must still be refused, or a file that the user cannot see would be lost.
  HostFile("drive_c/HostOnly/x:y");
  HostFolder("drive_c/StaleStore");
  // The store describes a file that does not exist. It is the only thing in the folder, and it
  // must not keep the folder from being removed.
  HostFile(std::string("drive_c/StaleStore/") + kAttributeStoreName, "H\tghost\n");

  struct Case {
    const char* name;
    std::function<bool()> call;
    uint32_t error;   // 0: succeeds
  };
  // The rows share one tree and run in order, without a reset between them. C:\Empty is tested as
  // existing before it is removed, and the change of case comes last, since earlier rows still use
  // file.txt. That last row must not take the file itself for an existing target.
  const Case cases[] = {
      {"create an existing folder", [] { return CreateDirectoryA("C:\\EMPTY"); }, kErrorAlreadyExists},
      {"create the root", [] { return CreateDirectoryA("C:\\"); }, kErrorAlreadyExists},
      {"create in a missing folder", [] { return CreateDirectoryA("C:\\No\\New"); }, kErrorPathNotFound},
      {"remove a folder with files", [] { return RemoveDirectoryA("C:\\Full"); }, kErrorDirNotEmpty},
      {"remove a folder with host-only names", [] { return RemoveDirectoryA("C:\\HostOnly"); },
       kErrorDirNotEmpty},
      {"remove a file as a folder", [] { return RemoveDirectoryA("C:\\file.txt"); }, kErrorDirectory},
      {"remove a missing folder", [] { return RemoveDirectoryA("C:\\Nothing"); }, kErrorFileNotFound},
      {"remove the root", [] { return RemoveDirectoryA("C:\\"); }, kErrorAccessDenied},
      {"remove a folder with only a stale store", [] { return RemoveDirectoryA("C:\\StaleStore"); }, 0},
      {"remove an empty folder", [] { return RemoveDirectoryA("c:\\empty"); }, 0},
      {"delete a folder as a file", [] { return DeleteFileA("C:\\Full"); }, kErrorAccessDenied},
      {"delete a missing file", [] { return DeleteFileA("C:\\nothing.txt"); }, kErrorFileNotFound},
      {"move onto an existing file", [] { return MoveFileA("C:\\file.txt", "C:\\OTHER.TXT"); },
       kErrorAlreadyExists},
      {"move a missing file", [] { return MoveFileA("C:\\nothing.txt", "C:\\x.txt"); }, kErrorFileNotFound},
      {"move a folder to another drive", [] { return MoveFileA("C:\\Full", "D:\\Full"); },
       kErrorNotSameDevice},
      {"copy without replacing", [] { return CopyFileA("C:\\file.txt", "C:\\other.txt", true); },
       kErrorFileExists},
      {"copy onto itself", [] { return CopyFileA("C:\\file.txt", "c:\\FILE.TXT", false); },
       kErrorSharingViolation},
      {"copy a folder", [] { return CopyFileA("C:\\Full", "C:\\Copy", false); }, kErrorAccessDenied},
      {"change only the case of a name", [] { return MoveFileA("C:\\file.txt", "C:\\FILE.TXT"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(c.call(), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(m.Host("drive_c/StaleStore")));
  EXPECT_FALSE(fs::exists(m.Host("drive_c/Empty")));
  // Both spellings are checked on the host, because through the layer either one would find the
  // file.
  EXPECT_TRUE(fs::exists(m.Host("drive_c/FILE.TXT")));
  EXPECT_FALSE(fs::exists(m.Host("drive_c/file.txt")));

  // Copies replace and keep the time of their source; moves across drives copy and delete.
  struct stat before {};
  ASSERT_EQ(stat(m.Host("drive_c/other.txt").c_str(), &before), 0);
  ASSERT_TRUE(CopyFileA("C:\\other.txt", "C:\\FILE.TXT", false));
  EXPECT_EQ(kvtest::ReadFileText(m.Host("drive_c/FILE.TXT")), "other");
  struct stat copied {};
  ASSERT_EQ(stat(m.Host("drive_c/FILE.TXT").c_str(), &copied), 0);
  // The times are compared in whole seconds; the fraction is not checked.
  EXPECT_EQ(copied.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_TRUE(MoveFileA("C:\\FILE.TXT", "D:\\moved.txt"));
  EXPECT_EQ(kvtest::ReadFileText(m.Host("drive_d/moved.txt")), "other");
  EXPECT_FALSE(fs::exists(m.Host("drive_c/FILE.TXT")));
  // Nothing half-made is left behind.
  EXPECT_EQ(Listing("C:\\*"), (std::vector<std::string>{"Full", "HostOnly", "other.txt"}));
}

// A file replaced whole keeps its name and its attributes (archive set) and takes the clock's
// time; through a link of the drive its target is replaced; a missing file is made; a host
// path keeps its permission bits.  A read-only file and a folder are refused and stay as they
// were.  No new file is left beside them.
TEST_F(WinFile, ReplacingAFileWhole) {
  // The old text is longer than the new one, so a plain overwrite that did not cut the file would
  // leave a tail behind and be noticed.
  HostFile("drive_c/BOOT.INI", "an old text, longer than the new one");
  ASSERT_TRUE(SetFileAttributesA("C:\\BOOT.INI", kFileAttributeHidden | kFileAttributeSystem));
  HostFile("drive_c/target.txt", "old");
  HostLink("drive_c/link.txt", "target.txt");
  HostFile("drive_c/locked.txt", "locked");
  ASSERT_TRUE(SetFileAttributesA("C:\\locked.txt", kFileAttributeReadOnly));
  HostFolder("drive_c/Folder");
  // This file lies directly in the machine folder, beside the drive folders, and is later passed
  // by its host path and not by a drive letter.
  HostFile("host.txt", "old");
  ASSERT_EQ(chmod(m.Host("host.txt").c_str(), 0640), 0);

  EXPECT_TRUE(ReplaceFileContents("C:\\boot.ini", "new", 3));
  EXPECT_EQ(Get("C:\\BOOT.INI"), "new");
  // Hidden and system were set without archive, so the archive bit must come from the replacement.
  EXPECT_EQ(GetFileAttributesA("C:\\BOOT.INI"), kFileAttributeHidden | kFileAttributeSystem | kFileAttributeArchive);
  Win32FindData data{};
  const FileHandle find = FindFirstFileA("C:\\BOOT.INI", &data);
  ASSERT_NE(find, kInvalidHandleValue);
  FindClose(find);
  EXPECT_EQ(data.lastWriteTime, kClockFileTime);
  EXPECT_STREQ(data.fileName, "BOOT.INI");

  EXPECT_TRUE(ReplaceFileContents("C:\\link.txt", "via the link", 12));
  // The link has to remain a link. Putting the new file in its place would leave target.txt with
  // the old text.
  EXPECT_TRUE(fs::is_symlink(m.Host("drive_c/link.txt")));
  EXPECT_EQ(kvtest::ReadFileText(m.Host("drive_c/target.txt")), "via the link");

  EXPECT_TRUE(ReplaceFileContents("C:\\Folder\\NEW.TXT", "", 0));
  EXPECT_EQ(Get("C:\\Folder\\NEW.TXT"), "");
  EXPECT_EQ(GetFileAttributesA("C:\\Folder\\NEW.TXT"), kFileAttributeArchive);

  EXPECT_TRUE(ReplaceFileContents(m.Host("host.txt").c_str(), "new", 3));
  EXPECT_EQ(kvtest::ReadFileText(m.Host("host.txt")), "new");
  struct stat info {};
  ASSERT_EQ(stat(m.Host("host.txt").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and keeps the permission bits, which can then
  // be compared with the 0640 set above.
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  EXPECT_FALSE(ReplaceFileContents("C:\\locked.txt", "new", 3));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_EQ(Get("C:\\locked.txt"), "locked");
  EXPECT_FALSE(ReplaceFileContents("C:\\Folder", "new", 3));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_FALSE(ReplaceFileContents("C:\\NOWHERE\\NEW.TXT", "new", 3));
  EXPECT_EQ(GetLastError(), kErrorPathNotFound);

  // The search runs on the host over the whole machine folder, after the refused calls as well as
  // the successful ones. Names with a colon don't appear in the layer's own listings, so Listing
  // could not find such a leftover.
  for (const auto& entry : fs::recursive_directory_iterator(m.folder()))
    EXPECT_EQ(entry.path().filename().string().find(".kv:new."), std::string::npos) << entry.path();
}

TEST_F(WinFile, CdRomDrivesTakeNoChange) {
  HostFile("cdrom/SETUP.EXE", "setup");
  // The folder was filled from the host beforehand, since nothing can be written to this drive
  // through the layer.
  m.machine().drives.push_back({'E', m.Host("cdrom"), DriveType::CdRom});
  m.Install();
  EXPECT_EQ(Get("E:\\setup.exe"), "setup");
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  // The copy reads from the same drive, which is allowed, so its refusal comes from the target.
  // Each of these calls has to report write protection and not a plain denied access.
  const Case cases[] = {
      {"open for writing", [] { return CreateFileA("E:\\SETUP.EXE", kGenericWrite, kOpenExisting) != kInvalidHandleValue; }},
      {"create", [] { return CreateFileA("E:\\NEW.TXT", kGenericWrite, kCreateNew) != kInvalidHandleValue; }},
      {"delete", [] { return DeleteFileA("E:\\SETUP.EXE"); }},
      {"make a folder", [] { return CreateDirectoryA("E:\\DIR"); }},
      {"set attributes", [] { return SetFileAttributesA("E:\\SETUP.EXE", kFileAttributeHidden); }},
      {"copy onto it", [] { return CopyFileA("E:\\SETUP.EXE", "E:\\COPY.EXE", true); }},
      {"replace its contents", [] { return ReplaceFileContents("E:\\SETUP.EXE", "new", 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), kErrorWriteProtect);
  }
  // SETUP.EXE is still there and the new names tried above, NEW.TXT, DIR and COPY.EXE, are not, so
  // the refused calls left nothing behind.
  EXPECT_EQ(Listing("E:\\*"), (std::vector<std::string>{"SETUP.EXE"}));
}

}  // namespace

}  // namespace winfile_test
