// The batch mode: the reader of the TESSELOR lines, the device letters, and the decisions of
// RunBatchMode (wizard, error box, confirmation, the file remembered).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapper_fixture.h"
#include "platform/registry.h"
#include "tessmain/batch_mode.h"

// This file's names stay its own when test files are compiled together.
namespace batch_reader_test {

namespace {

using namespace mappertest;
using tessmain::TessmaprBatchExec;

// The list as "DE3 FG5 ".
std::string Mappings(const TessmaprBatchExec& exec) {
  std::string out;
  // Follows the list from its head, so the text shows the order of the mappings as well as their
  // content; the drive type is printed as its number, and an empty list gives "".
  for (const tessmain::KVBatchTessmapr* t = exec.Head(); t != nullptr; t = t->next)
    out += std::string(1, t->oldLetter) + t->newLetter + std::to_string(t->driveType) + " ";
  return out;
}

class BatchReader : public MapperMachine {};

TEST_F(BatchReader, LinesAndTheirCodes) {
  // One removable and one CD-ROM drive, so that a '?' line of type 2 resolves to R and one of type
  // 5 to S.
  AddDrive('R', "removable_r", platform::DriveType::Removable);
  AddDrive('S', "cdrom_s", platform::DriveType::CdRom);
  const std::string snapshot = "DISK_CONFIG_CHECK Drv:0, OStrt:63, ONum:2048, OParTyp:6, OFSTyp:1\r\n\r\n";
  // "TESSELOR x" is 10 bytes and these 1014 make 1024, one more than the longest line the reader
  // accepts; CR LF is not counted.
  const std::string longWord(1023 - 9, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    KVRET result;
    std::string mappings;
  };
  // A reading that fails keeps the mappings of the lines before the bad one, hence "DE3 " beside
  // some error codes. 65539 is 65536 + 3: cut to 16 bits it would pass for type 3, so the range
  // has to be checked before the value is narrowed. "DISK_CONFIG_CHECK " is 18 bytes, so 1005 more
  // make 1023, which reads, and 1006 make 1024, which fails although the line is no TESSELOR line.
  const std::vector<Case> cases = {
      {"a tagged file: mappings in file order, devices take the letters found now",
       kProcessed + kHeader + snapshot + "\r\n" + Tesselor('D', 'E', 3) + Tesselor('E', 'F', 3) +
           Tesselor('G', '?', 5) + Tesselor('H', '?', 2),
       KV_OK, "DE3 EF3 GS5 HR2 "},
      {"the keyword in lower case is ignored", "tesselor ODrvLetter:D, NDrvLetter:E, DrvType:3\r\n", KV_OK, ""},
      {"equal letters are skipped", Tesselor('D', 'D', 3) + Tesselor('S', '?', 5) + Tesselor('D', 'e', 3), KV_OK,
       "DE3 "},
      {"keys in another order", "TESSELOR DrvType:3, NDrvLetter:E, ODrvLetter:d\r\n", KV_OK, "DE3 "},
      {"a missing key", Tesselor('D', 'E', 3) + "TESSELOR ODrvLetter:D, DrvType:3\r\n", ERR_BATCH_PARSE_TESSELOR,
       "DE3 "},
      {"an old letter that is no letter", "TESSELOR ODrvLetter:*, NDrvLetter:E, DrvType:3\r\n",
       ERR_BATCH_PARSE_TESSELOR, ""},
      {"a new drive letter that is no letter", "TESSELOR ODrvLetter:D, NDrvLetter:?, DrvType:3\r\n",
       ERR_BATCH_PARSE_TESSELOR, ""},
      {"a type beyond 16 bits", "TESSELOR ODrvLetter:D, NDrvLetter:E, DrvType:65539\r\n", ERR_BATCH_PARSE_TESSELOR,
       ""},
      {"a lone CR at the end", Tesselor('D', 'E', 3) + "\r", ERR_BATCH_UNKNOWN, "DE3 "},
      {"a CR without LF", "TESSELOR ODrvLetter:D, NDrvLetter:E, DrvType:3\rTESSELOR", ERR_BATCH_UNKNOWN, ""},
      {"a last line without CR LF", Tesselor('D', 'E', 3) + "TESSELOR ODrvLetter:F, NDrvLetter:G, DrvType:3",
       KV_OK, "DE3 FG3 "},
      {"a line of 1023 bytes", "DISK_CONFIG_CHECK " + std::string(1005, 'y') + "\r\n" + Tesselor('D', 'E', 3),
       KV_OK, "DE3 "},
      {"a line of 1024 bytes", "TESSELOR x" + longWord + "\r\n" + Tesselor('D', 'E', 3), ERR_BATCH_PARSE_TESSELOR,
       ""},
      {"any line of 1024 bytes", "DISK_CONFIG_CHECK " + std::string(1006, 'y') + "\r\n", ERR_BATCH_PARSE_TESSELOR,
       ""},
      {"an empty file", "", KV_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBatch(c.bytes);
    // A new object for each case, so no mapping is left from the one before. The scan comes before
    // the reading because a '?' line takes its letter from what the scan found.
    TessmaprBatchExec exec;
    EXPECT_EQ(exec.FindDeviceLetters(), 1);
    EXPECT_EQ(exec.ReadBatchFile(GetBatchFileName()), c.result);
    EXPECT_EQ(Mappings(exec), c.mappings);
  }
  TessmaprBatchExec exec;
  EXPECT_EQ(exec.ReadBatchFile("C:\\WINDOWS\\SYSTEM\\NONE.KVB"), ERR_BATCH_NOT_FOUND);
}

TEST_F(BatchReader, DeviceLinesWithoutSuchADriveAreSkipped) {
  // The machine has just its fixed drives C: and D: here, so neither '?' line finds a letter; both
  // are dropped without an error and the line after them is still read.
  WriteBatch(Tesselor('E', '?', 5) + Tesselor('F', '?', 2) + Tesselor('D', 'E', 3));
  TessmaprBatchExec exec;
  // Finding no device still gives 1; the scan gives 0 when it meets a second drive of a kind, as
  // the next test shows. A letter of 0 means that there is no such drive.
  EXPECT_EQ(exec.FindDeviceLetters(), 1);
  EXPECT_EQ(exec.RemovableLetter(), 0);
  EXPECT_EQ(exec.CdRomLetter(), 0);
  EXPECT_EQ(exec.ReadBatchFile(GetBatchFileName()), KV_OK);
  EXPECT_EQ(Mappings(exec), "DE3 ");
}

TEST_F(BatchReader, TheDeviceScanStopsAtTheSecondDriveOfAKind) {
  struct Case {
    const char* what;
    std::vector<std::pair<char, platform::DriveType>> drives;
    int result;
    char removable, cdRom;
  };
  using T = platform::DriveType;
  // The drives are met in letter order, and the first letter of a kind is kept even when the
  // result is 0. With E: and F: removable the scan ends at F:, so the CD-ROM drive G: is not
  // reached and its letter stays 0; with E: removable and G: and H: CD-ROM it ends at H:, when
  // both letters are already known.
  const std::vector<Case> cases = {
      {"one of each", {{'E', T::CdRom}, {'F', T::Removable}}, 1, 'F', 'E'},
      {"two removable drives before the CD-ROM", {{'E', T::Removable}, {'F', T::Removable}, {'G', T::CdRom}}, 0, 'E',
       0},
      {"two CD-ROM drives after a removable one", {{'E', T::Removable}, {'G', T::CdRom}, {'H', T::CdRom}}, 0, 'E',
       'G'},
      {"network drives do not count", {{'E', T::Network}, {'F', T::Network}}, 1, 0, 0},
  };
  const std::vector<platform::DriveBinding> fixed = m.machine().drives;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Back to C: and D:, or the drives of the case before would count too; AddDrive installs the
    // machine again after each drive it adds.
    m.machine().drives = fixed;
    for (const auto& [letter, type] : c.drives) AddDrive(letter, std::string("drive_") + letter, type);
    TessmaprBatchExec exec;
    EXPECT_EQ(exec.FindDeviceLetters(), c.result);
    EXPECT_EQ(exec.RemovableLetter(), c.removable);
    EXPECT_EQ(exec.CdRomLetter(), c.cdRom);
  }
}

class BatchRun : public MapperMachine {
 protected:
  void SetUp() override {
    // Names both C: and D:, so a test can see which mappings ran and in what order.
    File("drive_c/AUTOEXEC.BAT", "PATH C:\\DOS;D:\\UTILS\r\n");
    kvtest::WriteFileText(m.Host("registry.reg"),
                          "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\App]\r\n\"Dir\"=\"D:\\\\APP\"\r\n\r\n");
  }
  // Looks for the key alone: it tells that some batch file was remembered, not which one. Opening
  // for reading does not create the key, so asking leaves the answer as it was.
  bool Remembered() {
    platform::HKEY key = 0;
    if (platform::RegOpenKeyExA(platform::HKEY_LOCAL_MACHINE, tessmain::kLastBatchKey, 0, platform::kKeyRead, &key) !=
        0)
      return false;
    platform::RegCloseKey(key);
    return true;
  }
  const std::string mapping = Tesselor('D', 'E', 3);
  const std::string changed = "PATH C:\\DOS;E:\\UTILS\r\n";
  const std::string unchanged = "PATH C:\\DOS;D:\\UTILS\r\n";
  // The start of the log line of the confirmation; a test appends the result, 1 for OK or 2 for
  // Cancel.
  static constexpr const char* kConfirm = "form ConfirmMappingsForm \"Confirm New Drive Mappings\" -> ";
};

TEST_F(BatchRun, TheSwitchIsFoundAnywhereInAnyCaseAndOnlyAnExecutedFileIsCarriedOut) {
  struct Case {
    const char* what;
    std::string commandLine;
    std::string batch;
    int handled;
  };
  // The cases share one machine, so the one that is carried out has to stay last: after it
  // AUTOEXEC.BAT names E: and the key exists, and a later case expecting no change would fail. An
  // empty `batch` stands for no file at all.
  const std::vector<Case> cases = {
      {"no switch", "/BATCH FILE", kProcessed + mapping, 0},
      {"the file missing", "/BATCHFILE", "", 0},
      {"not tagged", "/batchfile", kHeader + mapping, 0},
      {"tagged with an error", "/BatchFile", "BATCH_FILE_PROCESSED Error 631 executing operation 1 of 1\r\n" + mapping,
       0},
      {"the switch inside a word, in lower case", "C:\\X.EXE x/batchfiley", kProcessed + mapping, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(BatchHost());
    if (!c.batch.empty()) WriteBatch(c.batch);
    ScriptedAnswers answers("form ok\n");
    EXPECT_EQ(tessmain::RunBatchMode("C:\\PROGRA~1\\utility\\win9x\\TESSMAIN.EXE", c.commandLine), c.handled);
    // Where the batch is not handled, the scripted OK goes unused and the log stays empty, which
    // shows that the confirmation was not even opened.
    EXPECT_EQ(answers.Log(), c.handled ? std::string(kConfirm) + "1\n" : "");
    EXPECT_EQ(Host("drive_c/AUTOEXEC.BAT"), c.handled ? changed : unchanged);
    EXPECT_EQ(Remembered(), c.handled == 1);
  }
}

TEST_F(BatchRun, CancelInTheConfirmationStartsTheWizardAndChangesNothing) {
  WriteBatch(kProcessed + kHeader + mapping);
  ScriptedAnswers answers("form cancel\n");
  // Cancel gives 0, the same result as when there is no batch to carry out, and the file is not
  // remembered.
  EXPECT_EQ(tessmain::RunBatchMode("", "/BATCHFILE"), 0);
  EXPECT_EQ(answers.Log(), std::string(kConfirm) + "2\n");
  EXPECT_EQ(Host("drive_c/AUTOEXEC.BAT"), unchanged);
  EXPECT_FALSE(Remembered());
}

TEST_F(BatchRun, AFileCarriedOutIsNotCarriedOutAgain) {
  // The order matters: D: to E: runs first, then C: to D:, giving D:\DOS and E:\UTILS. The other
  // way round both would end on E:. A second run would also do harm, turning the new D:\DOS into
  // E:\DOS, which is why a file carried out must be remembered.
  WriteBatch(kProcessed + kHeader + Tesselor('D', 'E', 3) + Tesselor('C', 'D', 3));
  {
    // Two answers are ready, so a second confirmation would be answered and would show in the log;
    // the single line expected below proves that none was opened.
    ScriptedAnswers answers("form ok\nform ok\n");
    EXPECT_EQ(tessmain::RunBatchMode("", "/BATCHFILE"), 1);
    EXPECT_EQ(Host("drive_c/AUTOEXEC.BAT"), "PATH D:\\DOS;E:\\UTILS\r\n");
    // The same file again: the wizard, and the references stay where they are.
    EXPECT_EQ(tessmain::RunBatchMode("", "/BATCHFILE"), 0);
    EXPECT_EQ(answers.Log(), std::string(kConfirm) + "1\n");
    EXPECT_EQ(Host("drive_c/AUTOEXEC.BAT"), "PATH D:\\DOS;E:\\UTILS\r\n");
  }
  // Another file (one byte more) is carried out.
  WriteBatch(kProcessed + kHeader + Tesselor('E', 'F', 3) + "\r\n");
  // This mapping works on what the first file left: E:\UTILS becomes F:\UTILS, while D:\DOS is not
  // touched.
  ScriptedAnswers answers("form ok\n");
  EXPECT_EQ(tessmain::RunBatchMode("", "/BATCHFILE"), 1);
  EXPECT_EQ(Host("drive_c/AUTOEXEC.BAT"), "PATH D:\\DOS;F:\\UTILS\r\n");
}

TEST_F(BatchRun, AFileThatDoesNotReadIsSaidOnceAndNothingRuns) {
  struct Case {
    const char* what;
    std::string tail;
    const char* text;
  };
  // Each tail follows a good mapping, which must not run either: the whole file is read before the
  // first reference is changed. The 1100 bytes fail for their length, so they give the parse error
  // and not the unknown operation.
  const std::vector<Case> cases = {
      {"a lone CR", "\r", "Unknown batch operation"},
      {"a TESSELOR line without its type", "TESSELOR ODrvLetter:C, NDrvLetter:D\r\n",
       "Error trying to parse Tesselor command"},
      {"a line too long", std::string(1100, 'x') + "\r\n", "Error trying to parse Tesselor command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBatch(kProcessed + kHeader + mapping + c.tail);
    ScriptedAnswers answers("box ok\n");
    // 1 means that the batch mode has dealt with the start, not that it succeeded: after the error
    // box the wizard is not wanted.
    EXPECT_EQ(tessmain::RunBatchMode("", "/BATCHFILE"), 1);
    // The box names the file and its line: the tag, the header and its empty line, the
    // mapping, then the line that does not read.
    EXPECT_EQ(answers.Log(), "box \"Error\" \"C:\\\\WINDOWS\\\\SYSTEM\\\\KV_QJ40.KVB, line 5: " +
                                 std::string(c.text) + "\" flags=0x10 -> 1\n");
    EXPECT_EQ(Host("drive_c/AUTOEXEC.BAT"), unchanged);
    EXPECT_FALSE(Remembered());
  }
}

TEST_F(BatchRun, TheConfirmationListsTheMappingsInTheOrderTheyRun) {
  AddDrive('S', "cdrom_s", platform::DriveType::CdRom);
  // F: is freed before D: moves onto it. In the other order a reference to D: would become F: and
  // then S:.
  WriteBatch(kProcessed + kHeader + Tesselor('F', '?', 5) + Tesselor('D', 'F', 3));
  TessmaprBatchExec exec;
  exec.FindDeviceLetters();
  ASSERT_EQ(exec.ReadBatchFile(GetBatchFileName()), KV_OK);
  std::vector<std::string> lines;
  // Numbers count the mappings from 1 in list order; they are not line numbers of the batch file.
  int number = 1;
  for (const tessmain::KVBatchTessmapr* t = exec.Head(); t != nullptr; t = t->next)
    lines.push_back(tessmain::MappingLine(number++, *t));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "1)  Search for references to: F: and replace them with: S:  (CD-ROM drive)",
                       "2)  Search for references to: D: and replace them with: F:  (Local drive)"}));
  // A mapping made by hand covers the removable drive, which this machine does not have.
  EXPECT_EQ(tessmain::MappingLine(3, tessmain::KVBatchTessmapr('G', 'R', 2)),
            "3)  Search for references to: G: and replace them with: R:  (Removable drive)");
}

}  // namespace

}  // namespace batch_reader_test
