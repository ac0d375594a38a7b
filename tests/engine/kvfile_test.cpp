// File access on partitions: which kind of file kvFileOpen makes, host files on the machine's
// drives and on host paths (modes, codes, text mode, attributes), engine files on FAT and
// NTFS partitions, and the debug log written through them.
#include "engine/kvfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "platform/disk_backend.h"
#include "platform/drive_map.h"
#include "platform/machine.h"
#include "platform/winfile.h"
#include "support/engine_fixture.h"
#include "support/test_machine.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace kvfile_test {

namespace {

using kvtest::DebugCapture;
using kvtest::EngineSession;
using kvtest::TempDir;

// 255 heads of 63 sectors make 16065 sectors. The disks built for the engine file tests are two of
// these long.
constexpr uint32_t kCylinder = 255 * 63;
// The partition begins at byte 63 * 512 = 32256. FatImage writes the same 63 as plain text in its
// sfdisk and dd commands, so the two must change together.
constexpr uint32_t kFatStart = 63;
// 16065 - 63 = 16002 sectors, so the partition ends exactly at the end of the first cylinder.
constexpr uint32_t kFatSectors = kCylinder - kFatStart;
constexpr int32_t kReadBinary = FILE_READ | FILE_BINARY;            // 513
constexpr int32_t kReadWriteBinary = FILE_READ_WRITE | FILE_BINARY; // 514

// The test machine (C: and D: bound to host folders) with the drive map taken afresh.
class FileMachine {
 public:
  // The body runs after machine_ is built, so the drive map is dropped with the test machine
  // already in place. The destructor drops it again so that no letter of this machine reaches the
  // next test.
  FileMachine() { platform::ResetDriveMap(); }
  ~FileMachine() { platform::ResetDriveMap(); }
  std::string Host(const std::string& relative) const { return machine_.Host(relative); }
  kvtest::TestMachine& machine() { return machine_; }

 private:
  kvtest::TestMachine machine_;
};

// Builds a record that belongs to no disk, enough for code that looks only at its fields. Any
// class other than NTFS and FAT32 gets type 0x06, ext2 and 0 included. PART_VALID is always set,
// and the fields not named here are zero.
KVPARTITION Record(uint8_t fsClass, char letter, uint32_t flags = 0) {
  KVPARTITION record{};
  record.type = fsClass == FS_NTFS ? 0x07 : fsClass == FS_FAT32 ? 0x0B : 0x06;
  record.fsClass = fsClass;
  record.letter = letter;
  record.flags = PART_VALID | flags;
  record.tableSector = NO_TABLE_SECTOR;
  return record;
}

// Tells the concrete class by dynamic_cast, as kvFileOpen gives back only the base pointer. A null
// pointer has its own word, so that a table row can expect that no object was made.
const char* KindOf(FILE_BASE* file) {
  if (file == nullptr) return "none";
  if (dynamic_cast<DOS_FILE*>(file) != nullptr) return "DOS_FILE";
  if (dynamic_cast<KVFAT_FILE*>(file) != nullptr) return "KVFAT_FILE";
  if (dynamic_cast<KVNTFS_FILE*>(file) != nullptr) return "KVNTFS_FILE";
  return "other";
}

// Takes ownership of the object, so a test that stops at an ASSERT still destroys it. A null
// result stays null, and callers must check for it before use.
std::unique_ptr<FILE_BASE> Open(const char* path, int32_t flags, KVPARTITION* record = nullptr) {
  return std::unique_ptr<FILE_BASE>(kvFileOpen(path, flags, record));
}

// Makes a single read of at most count bytes and cuts the text to what arrived. An empty string
// therefore means that a successful read gave nothing, as at the end of the file.
std::string ReadAll(FILE_BASE* file, uint32_t count = 4096) {
  std::string text(count, '\0');
  uint32_t done = 0;
  EXPECT_EQ(kvFileRead(file, text.data(), count, &done), KV_OK);
  text.resize(done);
  return text;
}

// The code is handed back for the caller to judge. The count is checked only on success, where it
// must equal the length of the caller's text, not the number of bytes that reach the disk.
KVRET WriteText(FILE_BASE* file, const std::string& text) {
  uint32_t done = 0;
  KVRET ret = kvFileWrite(file, text.data(), static_cast<uint32_t>(text.size()), &done);
  if (ret == KV_OK) {
    EXPECT_EQ(done, text.size());
  }
  return ret;
}

// The two places a host file lies: a path of the machine's drive C: and a plain host path.
struct PathKind {
  const char* name;
  bool onDrive;
};
// The text mode test picks these by index, 0 for the drive and 1 for the host path, so their order
// matters.
constexpr PathKind kPathKinds[] = {{"drive path", true}, {"host path", false}};

// A path of the kind for a file named `name`, and the host file it stands for.
struct HostFileName {
  std::string path;
  std::string host;
};
// For "A.TXT" the drive kind gives the path C:\A.TXT and the host file drive_c/A.TXT, while for a
// host path the two are the same string. A backslash in the name is not turned into a slash, so
// host names a real file only for names without folders.
HostFileName NameFor(const PathKind& kind, const FileMachine& machine, const TempDir& dir,
                     const std::string& name) {
  if (kind.onDrive) return {"C:\\" + name, machine.Host("drive_c/" + name)};
  return {dir / name, dir / name};
}

// ---------------------------------------------------------------------------------------------
// Choosing the kind of file.

TEST(FileOpen, ChoosesTheFileKindAndBuildsTheFullPath) {
  FileMachine machine;
  const uint32_t known = PART_LETTER_KNOWN;
  // With hasRecord false the partition passed is null and the class, letter and record flags play
  // no part. Rows that expect "none" leave fullPath and libraryLine null, because the loop goes on
  // to the next row before it uses them.
  struct Case {
    const char* name;
    bool hasRecord;
    uint8_t fsClass;
    char letter;
    uint32_t recordFlags;
    int32_t flags;
    const char* path;
    const char* kind;
    const char* fullPath;
    const char* libraryLine;
  } const cases[] = {
      {"no record: a host file", false, 0, 0, 0, 0, "/tmp/engine.log", "DOS_FILE",
       "/tmp/engine.log", "Using standard file I/O library (fopen)"},
      {"a letter the system shows with a host folder", true, FS_FAT, 'C', known, 0,
       "\\BOOT.INI", "DOS_FILE", "C:\\BOOT.INI", "Using standard file I/O library (fopen)"},
      {"a path without its first backslash", true, FS_FAT, 'C', known, 0, "BOOT.INI",
       "DOS_FILE", "C:\\BOOT.INI", "(fopen)"},
      {"a path that has a colon is kept", true, FS_FAT, 'C', known, 0, "D:\\BOOT.INI",
       "DOS_FILE", "D:\\BOOT.INI", "(fopen)"},
      {"NTFS with a host folder goes through the system", true, FS_NTFS, 'D', known, 0,
       "\\BOOT.INI", "DOS_FILE", "D:\\BOOT.INI", "(fopen)"},
      {"the system's files refused", true, FS_FAT, 'C', known, FILE_NO_OS, "\\BOOT.INI",
       "KVFAT_FILE", "C:\\BOOT.INI", "Using Orvanta FAT file I/O library"},
      {"a quarantined partition", true, FS_FAT, 'C', known | PART_QUARANTINED, 0,
       "\\BOOT.INI", "KVFAT_FILE", "C:\\BOOT.INI", "Using Orvanta FAT file I/O library"},
      {"a letter the system did not report", true, FS_FAT, 'C', 0, 0, "\\BOOT.INI",
       "KVFAT_FILE", "C:\\BOOT.INI", "Orvanta FAT"},
      {"a letter without a host folder", true, FS_FAT, 'E', known, 0, "\\BOOT.INI",
       "KVFAT_FILE", "E:\\BOOT.INI", "Orvanta FAT"},
      {"FAT without a letter", true, FS_FAT, NO_LETTER, 0, 0, "\\BOOT.INI", "KVFAT_FILE",
       "\\BOOT.INI", "Orvanta FAT"},
      {"NTFS without a letter", true, FS_NTFS, NO_LETTER, 0, 0, "\\BOOT.INI", "KVNTFS_FILE",
       "\\BOOT.INI", "Using Orvanta NTFS file I/O library"},
      {"FAT32 without a letter", true, FS_FAT32, NO_LETTER, 0, 0, "\\BOOT.INI", "none",
       nullptr, nullptr},
      {"ext2 without a letter", true, FS_EXT2, NO_LETTER, 0, 0, "\\BOOT.INI", "none",
       nullptr, nullptr},
      {"no record and the system's files refused", false, 0, 0, 0, FILE_NO_OS, "/tmp/x",
       "none", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    KVPARTITION record = Record(c.fsClass, c.letter, c.recordFlags);
    KVPARTITION* p = c.hasRecord ? &record : nullptr;
    DebugCapture log;
    // FILE_NO_OPEN gives the object back unopened, so none of these paths has to exist and the
    // table tests the choice alone.
    auto file = Open(c.path, c.flags | FILE_NO_OPEN | kReadBinary, p);
    EXPECT_STREQ(KindOf(file.get()), c.kind) << c.name;
    // This line is logged before the choice is made, so it is expected even for the rows that end
    // with no object.
    EXPECT_NE(log.text().find(std::string("kvFileOpen: Attempting to initialize file object for "
                                          "file ") + c.path + ".\n"),
              std::string::npos)
        << c.name;
    if (file == nullptr) continue;
    // Path keeps what the caller passed and FullPath adds the letter: "BOOT.INI" on C: stays
    // "BOOT.INI" in the first and becomes "C:\BOOT.INI" in the second. Without a letter both are
    // the same.
    EXPECT_STREQ(file->Path(), c.path) << c.name;
    EXPECT_STREQ(file->FullPath(), c.fullPath) << c.name;
    EXPECT_EQ(file->Partition(), p) << c.name;
    EXPECT_NE(log.text().find(c.libraryLine), std::string::npos) << c.name << log.text();
    EXPECT_NE(log.text().find("kvFileOpen: Initing file object (kvRet == 0)\n"),
              std::string::npos)
        << c.name;
  }
}

// The description of the partition is logged even though the call then fails on the null path.
// Record gives a FAT partition type 0x06, which shows in the log as 6.
TEST(FileOpen, LogsTheRecordAndGivesNothingForANullPath) {
  KVPARTITION record = Record(FS_FAT, 'E', PART_LETTER_KNOWN);
  DebugCapture log;
  EXPECT_EQ(kvFileOpen(nullptr, kReadBinary, &record), nullptr);
  EXPECT_NE(log.text().find("kvFileOpen: Partition type: 6, FS type: 1, DriveLetter: E.\n"),
            std::string::npos)
      << log.text();
}

// ---------------------------------------------------------------------------------------------
// Host files.

TEST(HostFile, ALetteredPartitionWithAHostFolderIsReachedThroughItsFolder) {
  FileMachine machine;
  KVPARTITION record = Record(FS_FAT, 'C', PART_LETTER_KNOWN);
  const std::string text = "[boot loader]\r\ntimeout=30\r\n";
  {
    DebugCapture log;
    // FILE_NEW fails on a file that exists, so this also relies on the test machine starting
    // without a BOOT.INI.
    auto file = Open("\\BOOT.INI", FILE_NEW | FILE_BINARY, &record);
    ASSERT_NE(file, nullptr);
    EXPECT_NE(log.text().find("kvFileOpen: Opened file C:\\BOOT.INI.\n"), std::string::npos);
    EXPECT_EQ(file->ModeWord(), FILE_MODEWORD_BINARY);
    EXPECT_EQ(WriteText(file.get(), text), KV_OK);
    // Closing does not destroy the object, which file still owns until the end of the block. The
    // host file is compared only after both have happened.
    EXPECT_EQ(kvFileClose(file.get()), KV_OK);
  }
  EXPECT_EQ(kvtest::ReadFileText(machine.Host("drive_c/BOOT.INI")), text);

  auto file = Open("\\BOOT.INI", kReadBinary, &record);
  ASSERT_NE(file, nullptr);
  uint64_t size = 0;
  EXPECT_EQ(kvFileSize(file.get(), &size), KV_OK);
  EXPECT_EQ(size, text.size());
  // A read past the end is no error: it gives the shorter count.
  EXPECT_EQ(ReadAll(file.get(), 100), text);
  // The first read took all 27 bytes, so this one starts at the end of the file. It must still
  // succeed, with a count of 0.
  EXPECT_EQ(ReadAll(file.get(), 100), "");
  EXPECT_EQ(kvFileClose(file.get()), KV_OK);
}

TEST(HostFile, ModesCreateAppendAndChangeInPlaceOnEitherKindOfPath) {
  FileMachine machine;
  TempDir dir;
  for (const PathKind& kind : kPathKinds) {
    const HostFileName name = NameFor(kind, machine, dir, "MODES.TXT");
    // The old text is longer than what is written next. If FILE_CREATE did not empty the file, its
    // tail would show after "one".
    kvtest::WriteFileText(name.host, "old contents that must go");

    auto file = Open(name.path.c_str(), FILE_CREATE | FILE_BINARY);
    ASSERT_NE(file, nullptr) << kind.name;
    EXPECT_EQ(WriteText(file.get(), "one"), KV_OK) << kind.name;
    EXPECT_EQ(kvFileClose(file.get()), KV_OK);
    EXPECT_EQ(kvtest::ReadFileText(name.host), "one") << kind.name;

    // Appending writes at the end wherever the position was put.
    file = Open(name.path.c_str(), FILE_APPEND | FILE_BINARY);
    ASSERT_NE(file, nullptr) << kind.name;
    // The seek to 0 succeeds but does not decide where the write lands. If it did, "two" would
    // replace "one" instead of following it.
    EXPECT_EQ(kvFileSeek(file.get(), 0, 0, FILE_SEEK_START), KV_OK);
    EXPECT_EQ(WriteText(file.get(), "two"), KV_OK) << kind.name;
    EXPECT_EQ(kvFileClose(file.get()), KV_OK);
    EXPECT_EQ(kvtest::ReadFileText(name.host), "onetwo") << kind.name;

    file = Open(name.path.c_str(), kReadWriteBinary);
    ASSERT_NE(file, nullptr) << kind.name;
    EXPECT_EQ(kvFileSeek(file.get(), 3, 0, FILE_SEEK_START), KV_OK);
    EXPECT_EQ(WriteText(file.get(), "TWO"), KV_OK) << kind.name;
    // The offset comes as a low and a high half that together form a signed 64-bit number, here
    // -2. The write of "TWO" at 3 left the position at 6, so this moves it to 4.
    EXPECT_EQ(kvFileSeek(file.get(), 0xFFFFFFFEu, 0xFFFFFFFFu, FILE_SEEK_CURRENT), KV_OK);
    uint64_t position = 0;
    EXPECT_EQ(file->Tell(&position), KV_OK);
    EXPECT_EQ(position, 4u) << kind.name;
    // Size leaves the position where it was.
    uint64_t size = 0;
    EXPECT_EQ(kvFileSize(file.get(), &size), KV_OK);
    EXPECT_EQ(size, 6u) << kind.name;
    // Reading on from 4 in "oneTWO" gives "WO". Had the size call left the position at the end,
    // the result would be empty.
    EXPECT_EQ(ReadAll(file.get()), "WO") << kind.name;
    EXPECT_EQ(kvFileSetSize(file.get(), 1), KV_OK);   // changes nothing
    EXPECT_EQ(kvFileClose(file.get()), KV_OK);
    EXPECT_EQ(kvtest::ReadFileText(name.host), "oneTWO") << kind.name;

    // From the end, and beyond it: a seek past the end is handed on.
    file = Open(name.path.c_str(), kReadBinary);
    ASSERT_NE(file, nullptr) << kind.name;
    // The two halves make -3, counted from the end: 6 - 3 = 3, where "TWO" begins.
    EXPECT_EQ(kvFileSeek(file.get(), 0xFFFFFFFDu, 0xFFFFFFFFu, FILE_SEEK_END), KV_OK);
    EXPECT_EQ(ReadAll(file.get()), "TWO") << kind.name;
    // 100 lies far past the 6 bytes of the file. The seek succeeds, the position is reported as
    // asked, and the read that follows gives nothing without an error.
    EXPECT_EQ(kvFileSeek(file.get(), 100, 0, FILE_SEEK_START), KV_OK);
    EXPECT_EQ(file->Tell(&position), KV_OK);
    EXPECT_EQ(position, 100u) << kind.name;
    EXPECT_EQ(ReadAll(file.get()), "") << kind.name;
    EXPECT_EQ(kvFileClose(file.get()), KV_OK);
  }
}

TEST(HostFile, SizeLogsItsSteps) {
  TempDir dir;
  kvtest::WriteFileText(dir / "size.txt", "12345");
  auto file = Open((dir / "size.txt").c_str(), kReadBinary);
  ASSERT_NE(file, nullptr);
  // The capture starts after the file is open, so the log holds only the lines of the size call
  // and can be compared as a whole.
  DebugCapture log;
  uint64_t size = 0;
  EXPECT_EQ(kvFileSize(file.get(), &size), KV_OK);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(log.text(), "DOS_FILE::Size: Starting\nDOS_FILE::Size: (kvRet == 0)\n");
}

// Every code of the host files, on both kinds of path; a file that was there is never
// changed by a failing call.
TEST(HostFile, FailuresGiveTheirCodesAndLeaveTheFileAlone) {
  // Open tests the opening itself. Write, Read and the two seeks need an open that succeeds first,
  // and the attribute calls work from the path without using the file object.
  enum class Op { Open, Write, Read, SeekBeforeStart, SeekUnknownOrigin, GetAttributes,
                  SetAttributes };
  enum class Before { Missing, Existing, ReadOnly, NoFolder };
  struct Case {
    const char* name;
    Before before;
    int32_t flags;
    Op op;
    KVRET expected;
    bool driveOnly;   // read-only is kept by the drive layer (tests run as root)
  } const cases[] = {
      {"read of a missing file", Before::Missing, kReadBinary, Op::Open, ERR_FILE_OPEN, false},
      {"read-write of a missing file", Before::Missing, kReadWriteBinary, Op::Open,
       ERR_FILE_OPEN, false},
      {"append to a missing file", Before::Missing, FILE_APPEND, Op::Open, ERR_FILE_OPEN,
       false},
      {"new over an existing file", Before::Existing, FILE_NEW, Op::Open, ERR_FILE_EXISTS,
       false},
      {"create in a missing folder", Before::NoFolder, FILE_CREATE, Op::Open,
       ERR_FILE_OPEN_CREATE, false},
      {"new in a missing folder", Before::NoFolder, FILE_NEW, Op::Open, ERR_FILE_OPEN_CREATE,
       false},
      {"append to a read-only file", Before::ReadOnly, FILE_APPEND, Op::Open,
       ERR_FILE_OPEN_CREATE, true},
      {"read-write of a read-only file", Before::ReadOnly, FILE_READ_WRITE, Op::Open,
       ERR_FILE_OPEN, true},
      {"create over a read-only file", Before::ReadOnly, FILE_CREATE, Op::Open,
       ERR_FILE_OPEN_CREATE, true},
      {"an unknown mode", Before::Existing, 3, Op::Open, ERR_BAD_ARGUMENT, false},
      {"text and untranslated together", Before::Existing, FILE_READ | FILE_TEXT | FILE_BINARY,
       Op::Open, ERR_BAD_ARGUMENT, false},
      {"a write to a file opened to read", Before::Existing, kReadBinary, Op::Write,
       ERR_FILE_WRITE, false},
      {"a read from a file opened to append", Before::Existing, FILE_APPEND, Op::Read,
       ERR_FILE_READ, false},
      {"a seek before the start", Before::Existing, kReadBinary, Op::SeekBeforeStart,
       ERR_FILE_SEEK, false},
      {"a seek from an unknown origin", Before::Existing, kReadBinary, Op::SeekUnknownOrigin,
       ERR_BAD_ARGUMENT, false},
      {"the attributes of a missing file", Before::Missing, 0, Op::GetAttributes,
       ERR_FILE_GET_ATTRIBUTES, false},
      {"attributes set on a missing file", Before::Missing, 0, Op::SetAttributes,
       ERR_FILE_SET_ATTRIBUTES, false},
  };
  const std::string kept = "contents that stay";
  for (const PathKind& kind : kPathKinds) {
    for (const Case& c : cases) {
      if (c.driveOnly && !kind.onDrive) continue;
      // Each case gets a new machine and folder, so a file or a read-only mark left by one case
      // cannot change the next.
      FileMachine machine;
      TempDir dir;
      HostFileName name = NameFor(kind, machine, dir, "F.TXT");
      if (c.before == Before::NoFolder) name = NameFor(kind, machine, dir, "NODIR\\F.TXT");
      // In a host path a backslash is an ordinary character, so NODIR\F.TXT would be a file name
      // in a folder that exists and creating it would succeed. A slash is needed to name a folder
      // that is really missing.
      if (c.before == Before::NoFolder && !kind.onDrive) name.path = dir / "nodir/f.txt";
      if (c.before == Before::Existing || c.before == Before::ReadOnly)
        kvtest::WriteFileText(name.host, kept);
      // The mark is set after the contents are written, and through the drive path, because the
      // drive layer is what keeps it.
      if (c.before == Before::ReadOnly) {
        ASSERT_TRUE(platform::SetFileAttributesA(name.path.c_str(),
                                                 platform::kFileAttributeReadOnly));
      }
      const std::string what = std::string(kind.name) + ": " + c.name;

      // kvFileOpen gives only null when opening fails. Building the object unopened lets the test
      // call Open itself and see the code.
      auto file = Open(name.path.c_str(), c.flags | FILE_NO_OPEN);
      ASSERT_NE(file, nullptr) << what;
      KVRET ret = KV_OK;
      uint32_t attributes = 0;
      char buffer[8] = "written";
      uint32_t done = 0;
      switch (c.op) {
        case Op::Open:
          ret = file->Open();
          break;
        case Op::Write:
          ASSERT_EQ(file->Open(), KV_OK) << what;
          ret = kvFileWrite(file.get(), buffer, 7, &done);
          break;
        case Op::Read:
          ASSERT_EQ(file->Open(), KV_OK) << what;
          // A count other than 0 goes in, so the check after the switch shows that the failing
          // read cleared it. The operations that take no count leave done at its starting 0 and
          // pass the same check.
          done = 99;
          ret = kvFileRead(file.get(), buffer, 7, &done);
          break;
        case Op::SeekBeforeStart:
          ASSERT_EQ(file->Open(), KV_OK) << what;
          // Both halves all ones make -1, a position before the first byte when counted from the
          // start.
          ret = kvFileSeek(file.get(), 0xFFFFFFFFu, 0xFFFFFFFFu, FILE_SEEK_START);
          break;
        case Op::SeekUnknownOrigin:
          ASSERT_EQ(file->Open(), KV_OK) << what;
          ret = kvFileSeek(file.get(), 0, 0, 0x8000);
          break;
        case Op::GetAttributes:
          ret = kvFileGetAttributes(name.path.c_str(), &attributes, nullptr);
          break;
        case Op::SetAttributes:
          ret = kvFileSetAttributes(name.path.c_str(), platform::kFileAttributeHidden, nullptr);
          break;
      }
      EXPECT_EQ(ret, c.expected) << what;
      EXPECT_EQ(done, 0u) << what;
      // The object is destroyed before the host file is compared, so that anything its end does to
      // the contents would show as well.
      file.reset();
      if (c.before == Before::Existing || c.before == Before::ReadOnly) {
        EXPECT_EQ(kvtest::ReadFileText(name.host), kept) << what;
      }
    }
  }
}

TEST(HostFile, TextModeTranslatesOnTheMachinesDrivesOnly) {
  FileMachine machine;
  TempDir dir;
  struct Case {
    const char* name;
    bool onDrive;
    int32_t mode;
    const char* onDisk;
  } const cases[] = {
      {"drive, text", true, FILE_TEXT, "a\r\nb\r\n"},
      {"drive, untranslated", true, FILE_BINARY, "a\nb\n"},
      {"drive, neither flag", true, 0, "a\nb\n"},
      {"host path, text", false, FILE_TEXT, "a\nb\n"},
  };
  for (const Case& c : cases) {
    // Each case on the same kind of path uses the same T.TXT, which works because FILE_CREATE
    // empties it at the next open.
    const HostFileName name = NameFor(kPathKinds[c.onDrive ? 0 : 1], machine, dir, "T.TXT");
    auto file = Open(name.path.c_str(), FILE_CREATE | c.mode);
    ASSERT_NE(file, nullptr) << c.name;
    // With neither flag given the file counts as untranslated, the same as with FILE_BINARY.
    EXPECT_EQ(file->ModeWord(), c.mode == FILE_TEXT ? FILE_MODEWORD_TEXT : FILE_MODEWORD_BINARY);
    // In the drive's text case these 4 characters become 6 bytes on disk, since each line feed
    // gains a carriage return. WriteText still expects a count of 4, the characters taken from the
    // caller.
    EXPECT_EQ(WriteText(file.get(), "a\nb\n"), KV_OK) << c.name;
    EXPECT_EQ(kvFileClose(file.get()), KV_OK);
    EXPECT_EQ(kvtest::ReadFileText(name.host), c.onDisk) << c.name;
    // Reading in the same mode takes out whatever the writing put in, so each case must give back
    // the text that was written.
    file = Open(name.path.c_str(), FILE_READ | c.mode);
    ASSERT_NE(file, nullptr) << c.name;
    EXPECT_EQ(ReadAll(file.get()), "a\nb\n") << c.name;
  }
}

TEST(HostFile, TextReadsJoinCarriageReturnAndLineFeedAndStopAtCtrlZ) {
  FileMachine machine;
  // 511 letters and the carriage return fill bytes 0 to 511, and the line feed is the first byte
  // of the next chunk. The reader has to look across that border before it can decide whether the
  // pair is joined.
  const std::string longLine(511, 'x');   // puts CR LF across the reader's 512-byte chunks
  struct Case {
    const char* name;
    std::string onDisk;
    std::string text;
    // Counted in bytes on disk, not in characters delivered. The long line gives 511 + 2 + 1 = 514
    // though the text has 513 characters. With Ctrl-Z at offset 4 the position stays at 4, on the
    // mark itself.
    uint64_t positionAfter;
  } const cases[] = {
      {"CR LF", "a\r\nb", "a\nb", 4},
      {"a lone CR stays", "a\rb", "a\rb", 3},
      {"CR at the end of the file", "a\r", "a\r", 2},
      {"CR LF across two chunks", longLine + "\r\nb", longLine + "\nb", 514},
      {"Ctrl-Z ends the text", "x\r\ny\x1Az", "x\ny", 4},
  };
  for (const Case& c : cases) {
    kvtest::WriteFileText(machine.Host("drive_c/T.TXT"), c.onDisk);
    auto file = Open("C:\\T.TXT", FILE_READ | FILE_TEXT);
    ASSERT_NE(file, nullptr) << c.name;
    EXPECT_EQ(ReadAll(file.get()), c.text) << c.name;
    uint64_t position = 0;
    EXPECT_EQ(file->Tell(&position), KV_OK);
    EXPECT_EQ(position, c.positionAfter) << c.name;
    // A second read stays empty. In the Ctrl-Z case it meets the mark again, so the z behind it is
    // never delivered.
    EXPECT_EQ(ReadAll(file.get()), "") << c.name;
  }
}

TEST(HostFile, AttributesOfDriveFilesAndHostFiles) {
  FileMachine machine;
  TempDir dir;
  kvtest::WriteFileText(machine.Host("drive_c/A.TXT"), "a");
  // Kept in a variable because the table below stores only its c_str(), which must stay valid for
  // the whole loop.
  const std::string hostFile = dir / "a.txt";
  kvtest::WriteFileText(hostFile, "a");
  KVPARTITION record = Record(FS_FAT, 'C', PART_LETTER_KNOWN);
  struct Case {
    const char* name;
    const char* path;
    KVPARTITION* record;
    // The two files differ at both ends. A new drive file starts with the archive attribute and
    // keeps both attributes set on it, while a host file starts as normal and loses the hidden
    // one.
    uint32_t before, set, after;
  } const cases[] = {
      {"a drive file, through its partition", "\\A.TXT", &record,
       platform::kFileAttributeArchive,
       platform::kFileAttributeReadOnly | platform::kFileAttributeHidden,
       platform::kFileAttributeReadOnly | platform::kFileAttributeHidden},
      {"a host file", hostFile.c_str(), nullptr, platform::kFileAttributeNormal,
       platform::kFileAttributeReadOnly | platform::kFileAttributeHidden,
       platform::kFileAttributeReadOnly},
  };
  for (const Case& c : cases) {
    uint32_t attributes = 0;
    EXPECT_EQ(kvFileGetAttributes(c.path, &attributes, c.record), KV_OK) << c.name;
    EXPECT_EQ(attributes, c.before) << c.name;
    EXPECT_EQ(kvFileSetAttributes(c.path, c.set, c.record), KV_OK) << c.name;
    EXPECT_EQ(kvFileGetAttributes(c.path, &attributes, c.record), KV_OK) << c.name;
    EXPECT_EQ(attributes, c.after) << c.name;
    // Setting the normal attribute clears the others, read-only included. The archive attribute
    // the drive file started with does not come back.
    EXPECT_EQ(kvFileSetAttributes(c.path, platform::kFileAttributeNormal, c.record), KV_OK);
    EXPECT_EQ(kvFileGetAttributes(c.path, &attributes, c.record), KV_OK) << c.name;
    EXPECT_EQ(attributes, platform::kFileAttributeNormal) << c.name;
  }
}

// There is no engine or disk here, so the calls must be answered from the record alone. FAT
// without a letter reports success and does nothing, while FAT32 without a letter has no kind of
// file to ask and gets the failure code.
TEST(FileAttributes, EngineFilesKeepNoneAndPartitionsWithoutFileAccessFail) {
  KVPARTITION fat = Record(FS_FAT, NO_LETTER);
  KVPARTITION fat32 = Record(FS_FAT32, NO_LETTER);
  // A pattern that no call here should produce. Finding it unchanged shows that the successful
  // call stored nothing in the result.
  uint32_t attributes = 0xA5A5A5A5u;
  EXPECT_EQ(kvFileGetAttributes("\\BOOT.INI", &attributes, &fat), KV_OK);
  EXPECT_EQ(attributes, 0xA5A5A5A5u);
  EXPECT_EQ(kvFileSetAttributes("\\BOOT.INI", 0, &fat), KV_OK);
  EXPECT_EQ(fat.flags & PART_LOCKED, 0u);
  EXPECT_EQ(kvFileGetAttributes("\\BOOT.INI", &attributes, &fat32), ERR_FILE_GET_ATTRIBUTES);
  EXPECT_EQ(kvFileSetAttributes("\\BOOT.INI", 0, &fat32), ERR_FILE_SET_ATTRIBUTES);
}

TEST(FileWrappers, RefuseNullArgumentsAndClearTheCounts) {
  TempDir dir;
  kvtest::WriteFileText(dir / "w.txt", "w");
  auto file = Open((dir / "w.txt").c_str(), kReadWriteBinary);
  ASSERT_NE(file, nullptr);
  // A plain pointer for the calls in the table. The object still belongs to file, so it must not
  // be deleted through this one.
  FILE_BASE* open = file.get();
  char buffer[4] = {};
  uint32_t count = 7;
  uint64_t size = 7;
  struct Case {
    const char* name;
    // The calls capture count and size by reference, so each one sees the 7 that the loop puts
    // back before it.
    std::function<KVRET()> call;
    bool clearsCount;
    bool clearsSize;
  } const cases[] = {
      {"close of null", [] { return kvFileClose(nullptr); }, false, false},
      {"read from null", [&] { return kvFileRead(nullptr, buffer, 1, &count); }, true, false},
      {"read into null", [&] { return kvFileRead(open, nullptr, 1, &count); }, true, false},
      {"read without a count", [&] { return kvFileRead(open, buffer, 1, nullptr); }, false,
       false},
      {"write to null", [&] { return kvFileWrite(nullptr, buffer, 1, &count); }, true, false},
      {"write from null", [&] { return kvFileWrite(open, nullptr, 1, &count); }, true, false},
      {"seek of null", [] { return kvFileSeek(nullptr, 0, 0, FILE_SEEK_START); }, false, false},
      {"size of null", [&] { return kvFileSize(nullptr, &size); }, false, true},
      {"size without a result", [&] { return kvFileSize(open, nullptr); }, false, false},
      {"set size of null", [] { return kvFileSetSize(nullptr, 0); }, false, false},
      {"attributes without a result",
       [] { return kvFileGetAttributes("/x", nullptr, nullptr); }, false, false},
  };
  for (const Case& c : cases) {
    count = 7;
    size = 7;
    EXPECT_EQ(c.call(), ERR_BAD_ARGUMENT) << c.name;
    // 7 turning into 0 shows that the count was cleared although the call was refused. Where no
    // count was passed, it has to remain 7.
    EXPECT_EQ(count, c.clearsCount ? 0u : 7u) << c.name;
    EXPECT_EQ(size, c.clearsSize ? 0u : 7u) << c.name;
  }
  EXPECT_EQ(kvtest::ReadFileText(dir / "w.txt"), "w");
  // A closed file refuses everything but a new open.
  EXPECT_EQ(kvFileClose(open), KV_OK);
  // Closing is not repeatable: the second call finds the file already closed and is refused like
  // any other use.
  EXPECT_EQ(kvFileClose(open), ERR_BAD_ARGUMENT);
  EXPECT_EQ(kvFileRead(open, buffer, 1, &count), ERR_BAD_ARGUMENT);
  // The object still knows its path and mode, so it opens again without new arguments, and the
  // read that follows starts at the first byte.
  EXPECT_EQ(open->Open(), KV_OK);
  EXPECT_EQ(ReadAll(open), "w");
}

TEST(ProgramFile, DrivePathsOpenTheHostFileTheyStandFor) {
  FileMachine machine;
  TempDir dir;
  for (const PathKind& kind : kPathKinds) {
    const HostFileName name = NameFor(kind, machine, dir, "KVBAT.KVB");
    FILE* stream = osFileOpen(name.path.c_str(), "wb");
    ASSERT_NE(stream, nullptr) << kind.name;
    EXPECT_EQ(osFileWrite(stream, "batch\r\n", 7), 7u);
    // The stream may hold the bytes in its buffer until it is closed, so the host file is compared
    // only afterwards.
    EXPECT_EQ(osFileClose(stream), 0);
    EXPECT_EQ(kvtest::ReadFileText(name.host), "batch\r\n") << kind.name;
    stream = osFileOpen(name.path.c_str(), "rb");
    ASSERT_NE(stream, nullptr) << kind.name;
    char buffer[16] = {};
    // The request is for 16 bytes and the file has 7, so the short count is the expected result.
    EXPECT_EQ(osFileRead(stream, buffer, sizeof buffer), 7u) << kind.name;
    EXPECT_EQ(osFileClose(stream), 0);
  }
  EXPECT_EQ(osFileOpen("Q:\\NO.KVB", "rb"), nullptr);   // a letter with no folder
}

// ---------------------------------------------------------------------------------------------
// Engine files.

// A machine whose only bound letter is D: (where Windows runs), so that the FAT partition's
// letter C: has no host folder.
class EngineMachine {
 public:
  // The drive map is reset after the new machine is set, so that letters are looked up on this
  // machine and not on an earlier one. dir_ is a member and already exists here, which makes its
  // path usable.
  EngineMachine() {
    platform::Machine machine;
    machine.folder = dir_.path();
    machine.windowsDir = "D:\\WINDOWS";
    machine.drives = {{'D', dir_.path(), platform::DriveType::Fixed}};
    platform::SetCurrentMachine(machine);
    platform::ResetDriveMap();
  }
  // An empty machine is put back before dir_ is destroyed, so the current machine does not go on
  // naming a folder of this fixture.
  ~EngineMachine() {
    platform::ResetDriveMap();
    platform::SetCurrentMachine(platform::Machine{});
  }

 private:
  TempDir dir_;
};

// Needs a started engine, since the record goes on its disk 0. The class is set by hand because
// the memory disk has no file system to tell it from. A null from AddPartition is passed on, and
// callers check it.
KVPARTITION* AddRecord(uint8_t type, uint8_t fsClass) {
  KVPARTITION* p = kvtest::AddPartition(GetDiskByIndex(0), kFatStart, kFatSectors, type);
  if (p != nullptr) p->fsClass = fsClass;
  return p;
}

TEST(EngineFile, NtfsWithoutAVolumeFailsWithItsCodeAndLeavesThePartitionUnlocked) {
  EngineMachine machine;
  EngineSession engine(kvtest::OneDisk(kvtest::MemoryDisk(2 * kCylinder)));
  ASSERT_EQ(engine.startResult(), KV_OK);
  KVPARTITION* p = AddRecord(0x07, FS_NTFS);
  ASSERT_NE(p, nullptr);

  DebugCapture log;
  // Opening directly gives only null, so the code is read from the log here. The second half of
  // the test opens the unopened object itself to get the same 1500 as a return value.
  EXPECT_EQ(kvFileOpen("\\BOOT.INI", kReadWriteBinary, p), nullptr);
  EXPECT_NE(log.text().find("kvFileOpen: Failure opening file \\BOOT.INI.  Error 1500\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(p->flags & PART_LOCKED, 0u);

  auto file = Open("\\BOOT.INI", kReadWriteBinary | FILE_NO_OPEN, p);
  ASSERT_STREQ(KindOf(file.get()), "KVNTFS_FILE");
  EXPECT_EQ(file->Open(), 1500) << "no NTFS boot sector";
  char byte = 0;
  uint32_t done = 0;
  // After a failed open the object counts as closed, so reading and closing are both refused as
  // bad arguments.
  EXPECT_EQ(kvFileRead(file.get(), &byte, 1, &done), ERR_BAD_ARGUMENT);
  EXPECT_EQ(kvFileClose(file.get()), ERR_BAD_ARGUMENT);
  EXPECT_EQ(p->flags & PART_LOCKED, 0u);
  // Every partition handle was given back.
  KVHANDLE handles[KV_MAX_HANDLES];
  // Takes all KV_MAX_HANDLES handles at once. If one of the failed opens above had kept its
  // handle, the last of these calls would find none free.
  for (KVHANDLE& h : handles) ASSERT_EQ(kvLogOpen(p, &h), KV_OK);
  for (KVHANDLE h : handles) kvLogClose(h);
}

TEST(EngineFile, APartitionSomeoneElseLockedFailsWith29AndStaysLocked) {
  EngineMachine machine;
  EngineSession engine(kvtest::OneDisk(kvtest::MemoryDisk(2 * kCylinder)));
  ASSERT_EQ(engine.startResult(), KV_OK);
  KVPARTITION* p = AddRecord(0x06, FS_FAT);
  ASSERT_NE(p, nullptr);
  KVHANDLE theirs = 0;
  ASSERT_EQ(kvLogOpen(p, &theirs), KV_OK);
  ASSERT_EQ(kvLogLock(theirs), KV_OK);

  // Opening only to read needs the lock just as writing does, so both modes must fail while the
  // other handle holds it.
  for (int32_t flags : {kReadBinary, kReadWriteBinary}) {
    auto file = Open("\\BOOT.INI", flags | FILE_NO_OPEN, p);
    ASSERT_STREQ(KindOf(file.get()), "KVFAT_FILE");
    EXPECT_EQ(file->Open(), ERR_ALREADY_LOCKED);
    file.reset();
    // The lock belongs to the other handle. Neither the failed open nor the destruction of the
    // file object may release it.
    EXPECT_NE(p->flags & PART_LOCKED, 0u);
  }
  EXPECT_EQ(kvLogUnlock(theirs, 0), KV_OK);
  kvLogClose(theirs);
}

// The record has no disk behind it and no engine runs, so the refusal has to come from the flags
// alone. The three values are text alone, text with untranslated, and the unknown mode 3.
TEST(EngineFile, TextModeAndUnknownModesAreRefusedBeforeThePartitionIsTouched) {
  KVPARTITION record = Record(FS_FAT, NO_LETTER);
  for (int32_t flags : {FILE_READ | FILE_TEXT, FILE_READ_WRITE | FILE_TEXT | FILE_BINARY, 3}) {
    auto file = Open("\\BOOT.INI", flags | FILE_NO_OPEN, &record);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Open(), ERR_BAD_ARGUMENT) << flags;
    EXPECT_EQ(record.flags & PART_LOCKED, 0u);
  }
}

// A disk image with one FAT16 partition at sector 63 holding BOOT.INI.
std::string FatImage(const TempDir& dir, const std::string& bootIni) {
  const std::string image = dir / "disk.img";
  const std::string part = dir / "part.img";
  kvtest::MakeSparseImage(image, 2 * kCylinder);
  kvtest::Sfdisk(image, "start=63, size=" + std::to_string(kFatSectors) + ", type=6\n");
  kvtest::MakeSparseImage(part, kFatSectors);
  kvtest::WriteFileText(dir / "BOOT.INI", bootIni);
  std::string out;
  // FAT16 needs at least 4085 clusters. With 4 sectors each, 16002 sectors would give about 4000,
  // too few, so one sector per cluster is asked for.
  EXPECT_EQ(kvtest::Run("mkfs.fat -F 16 -s 1 " + kvtest::Quote(part) + " 2>&1", &out), 0) << out;
  EXPECT_EQ(kvtest::Run("MTOOLS_SKIP_CHECK=1 mcopy -i " + kvtest::Quote(part) + " " +
                            kvtest::Quote(dir / "BOOT.INI") + " ::BOOT.INI 2>&1",
                        &out),
            0)
      << out;
  // seek=63 places the copy at the partition's first sector and leaves the partition table in
  // sector 0. Without conv=notrunc, dd would cut the image off at the end of the partition, at
  // half its length.
  EXPECT_EQ(kvtest::Run("dd if=" + kvtest::Quote(part) + " of=" + kvtest::Quote(image) +
                            " bs=512 seek=63 conv=notrunc status=none 2>&1",
                        &out),
            0)
      << out;
  return image;
}

// Reads the file with mtools, so the engine's writing is checked by a program that shares no code
// with it. The number after @@ is the partition's offset in bytes, 32256.
std::string FatFileText(const std::string& image, const std::string& name) {
  std::string out;
  EXPECT_EQ(kvtest::Run("MTOOLS_SKIP_CHECK=1 mtype -i " + kvtest::Quote(image) + "@@" +
                            std::to_string(kFatStart * 512) + " ::" + name + " 2>&1",
                        &out),
            0)
      << out;
  return out;
}

TEST(EngineFile, AFatPartitionWithoutAHostFolderIsReadAndWrittenThroughTheEngine) {
  EngineMachine machine;
  TempDir dir;
  const std::string bootIni = "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\r\n";
  const std::string image = FatImage(dir, bootIni);
  {
    std::vector<std::unique_ptr<platform::Disk>> disks;
    std::string error;
    disks.push_back(std::make_unique<platform::Disk>(platform::OpenImageFile(image, false, error),
                                                     platform::DiskGeometry{}));
    EngineSession engine(std::move(disks));
    ASSERT_EQ(engine.startResult(), KV_OK);
    KVPARTITION* p = FindPartitionByLetter('C');
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->fsClass, FS_FAT);
    // The letter is known, but this machine binds only D:. That combination is what sends the open
    // to the engine's own FAT code instead of a host file.
    ASSERT_NE(p->flags & PART_LETTER_KNOWN, 0u);

    DebugCapture log;
    auto file = Open("\\BOOT.INI", kReadWriteBinary, p);
    ASSERT_STREQ(KindOf(file.get()), "KVFAT_FILE") << log.text();
    EXPECT_NE(log.text().find("kvFileOpen: Opened file C:\\BOOT.INI.\n"), std::string::npos);
    EXPECT_EQ(file->ModeWord(), FILE_MODEWORD_ENGINE_WRITE);
    EXPECT_NE(p->flags & PART_LOCKED, 0u);   // held from Open to Close

    uint64_t size = 0;
    EXPECT_EQ(kvFileSize(file.get(), &size), KV_OK);
    EXPECT_EQ(size, bootIni.size());
    // Asks for exactly the file's length, which also leaves the position at the end for the check
    // that follows.
    EXPECT_EQ(ReadAll(file.get(), static_cast<uint32_t>(bootIni.size())), bootIni);
    uint64_t position = 0;
    EXPECT_EQ(file->Tell(&position), KV_OK);
    EXPECT_EQ(position, bootIni.size());
    // Only seeks from the start.
    EXPECT_EQ(kvFileSeek(file.get(), 0, 0, FILE_SEEK_END), ERR_NOT_SUPPORTED_FOR_FS);
    EXPECT_EQ(kvFileSeek(file.get(), 1, 0, FILE_SEEK_START), KV_OK);
    // Four letters replace four at offset 1, just behind the bracket, so "[boot loader]" becomes
    // "[BOOT loader]" and the length stays the same.
    EXPECT_EQ(WriteText(file.get(), "BOOT"), KV_OK);
    EXPECT_EQ(kvFileClose(file.get()), KV_OK);
    EXPECT_EQ(p->flags & PART_LOCKED, 0u);
    file.reset();

    // Every mode opens an existing file only; a missing one is not created.
    for (int32_t flags : {kReadBinary, FILE_NEW, FILE_CREATE}) {
      // Each round expects the same message, so the log is emptied first. Otherwise the line from
      // the round before would satisfy the check.
      log.clear();
      EXPECT_EQ(kvFileOpen("\\MISSING.TXT", flags, p), nullptr) << flags;
      EXPECT_NE(log.text().find("kvFileOpen: Failure opening file C:\\MISSING.TXT.  Error 302\n"),
                std::string::npos)
          << log.text();
      EXPECT_EQ(p->flags & PART_LOCKED, 0u);
    }
  }
  // By now the engine and its disks are gone, so the image is examined after everything has been
  // written and released.
  std::string expected = bootIni;
  expected.replace(1, 4, "BOOT");
  EXPECT_EQ(FatFileText(image, "BOOT.INI"), expected);
  std::string out;
  // mdir ends with an error status when the name is not found, so a result other than 0 proves
  // that no mode left an entry behind.
  EXPECT_NE(kvtest::Run("MTOOLS_SKIP_CHECK=1 mdir -i " + kvtest::Quote(image) + "@@" +
                            std::to_string(kFatStart * 512) + " ::MISSING.TXT 2>&1",
                        &out),
            0)
      << out;
}

// ---------------------------------------------------------------------------------------------
// The debug log.

TEST(DebugLogFile, OnADriveItIsATextFileEmptiedAtStart) {
  FileMachine machine;
  kvtest::WriteFileText(machine.Host("drive_c/KV.LOG"), "old contents that must go\n");
  {
    DebugCapture capture;
    // The engine lives only in this block. Its end writes the stop message to the log, so the host
    // file is read after the block.
    EngineSession engine(kvtest::OneDisk(kvtest::MemoryDisk(16065)), "/DBG=C:\\KV.LOG");
    ASSERT_EQ(engine.startResult(), KV_OK);
    EXPECT_STREQ(kvDebugLogPath(), "C:\\KV.LOG");
  }
  const std::string text = kvtest::ReadFileText(machine.Host("drive_c/KV.LOG"));
  EXPECT_EQ(text.find("old contents"), std::string::npos);
  EXPECT_NE(text.find("\r\nenStartEngine complete (kvRet == 0)"), std::string::npos);
  EXPECT_NE(text.find("\r\nenStopEngine complete (kvRet == 0)"), std::string::npos);
  // Looks at each line feed in the log and wants a carriage return before it. The test for at > 0
  // comes first so that a line feed at the very start fails the check instead of reading before
  // the text.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "a bare line feed at " << at;
  }
}

TEST(DebugLogFile, AWriteFailureIsOnlyANoticeOnStandardOutput) {
  DebugCapture capture;
  testing::internal::CaptureStdout();
  KVRET start = KV_OK;
  {
    // /dev/full can be opened, but writes to it fail for lack of space. That separates a failing
    // write from a log that cannot be opened.
    EngineSession engine(kvtest::OneDisk(kvtest::MemoryDisk(16065)), "/DBG=/dev/full");
    start = engine.startResult();
  }
  // The capture covers both start and stop, since the engine's block has ended. It is taken back
  // before the checks, so that their own messages reach the real output.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(start, KV_OK);
  EXPECT_NE(out.find("\nDPRINTF: kvFileWrite error writing debug output to file."),
            std::string::npos);
  // The last message of the engine still reaches standard output, so the failing log stopped
  // neither the engine nor its other messages.
  EXPECT_NE(out.find("\nenStopEngine complete (kvRet == 0)"), std::string::npos);
}

}  // namespace

}  // namespace kvfile_test
