// The batch file: golden lines of every operation kind written by the builder, read back into
// the same records, and malformed files rejected with their codes.
#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/batch/kvbatch_build.h"
#include "engine/batch/kvbatch_exec.h"
#include "platform/clock.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace batch_file_test {

namespace {

// Every golden file in this suite starts with a header that prints this moment, so the value and
// the date in kHeader have to change together.
constexpr int64_t kClock = 1797062598;   // 2026-12-12 08:03:18 UTC

// Binary mode keeps each CR LF pair as it is on disk, since the tests compare whole files byte for
// byte. A file that can't be opened reads as an empty string.
std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the caller opens the file again.
void WriteHost(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The partition most golden lines are about. OEnd is the first sector after the partition, not its
// last one: the partition here is 20480 - 63 = 20417 sectors long.
UniqueIDParams Identity(const std::string& label = "DATA", char letter = 'D') {
  UniqueIDParams id;
  id.Drv = 0;
  id.OParClas = BATCH_CLASS_PRIMARY;
  id.OStrt = 63;
  id.OEnd = 20480;
  id.OParTyp = 6;
  id.OFSTyp = 1;
  id.OLab = label;
  id.ODrvLetter = letter;
  return id;
}

// The text Identity() must produce with its default arguments, so a change to either one needs the
// same change in the other. The label stands last, behind its byte count. It has to be defined
// above kLines, whose initializers read it when the program starts.
const std::string kCommon =
    "Drv:0, OParClas:1, OStrt:63, OEnd:20480, OParTyp:6, OFSTyp:1, ODrvLetter:D, OLabTyp:0, "
    "OLabSiz:4, OLab:DATA";

// One builder call and the exact line it must write, CR LF included. The same line is also what
// the parsed record must write again, so each entry tests the writer and the parser at once.
struct LineCase {
  const char* name;
  std::function<void(KVBatchMgrBuild&)> add;
  std::string line;
};

// The number arguments differ between Add calls. AddCopy takes the end sector and writes it
// unchanged, while AddCreate, AddAdjust and AddFATAdjust take a sector count and write start plus
// count: 126 and 10000 give NEnd:10126. Labels with commas and colons are there because those
// characters also separate keys; only the size in front of the label tells where it ends.
const LineCase kLines[] = {
    {"copy", [](KVBatchMgrBuild& b) { b.AddCopy(Identity(), 1, 2048, 22528, 'E'); },
     "COPY " + kCommon + ", DstDrv:1, DstStrt:2048, DstEnd:22528, DrvLetter:E\r\n"},
    {"create",
     [](KVBatchMgrBuild& b) {
       // A create is identified by the free space it goes into, so the class, type and file system
       // are those of a free record, and the missing letter is written as an asterisk. The new
       // partition's 4096 sectors from 2048 give NEnd:6144.
       UniqueIDParams free = Identity("", NO_LETTER);
       free.OParClas = BATCH_CLASS_FREE;
       free.OParTyp = 0;
       free.OFSTyp = FS_FREE;
       b.AddCreate(free, 2048, 4096, BATCH_CLASS_LOGICAL, 6, 1, 'F', "NEW,VOL");
     },
     "CREATE Drv:0, OParClas:3, OStrt:63, OEnd:20480, OParTyp:0, OFSTyp:3, ODrvLetter:*, "
     "OLabTyp:0, OLabSiz:0, OLab:, NStrt:2048, NEnd:6144, NParClas:4, NParTyp:6, NFSTyp:1, "
     "DrvLetter:F, NLabTyp:0, NLabSiz:7, NLab:NEW,VOL\r\n"},
    {"delete", [](KVBatchMgrBuild& b) { b.AddDelete(Identity()); }, "DELETE " + kCommon + "\r\n"},
    {"format", [](KVBatchMgrBuild& b) { b.AddFormat(Identity(), 13, "BIG", 'D'); },
     "FORMAT " + kCommon + ", NFSTyp:13, NLabTyp:0, NLabSiz:3, NLab:BIG, DrvLetter:D\r\n"},
    {"label", [](KVBatchMgrBuild& b) { b.AddSetVolLabel(Identity(), "A,B:C"); },
     "LABEL " + kCommon + ", NLabTyp:0, NLabSiz:5, NLab:A,B:C\r\n"},
    {"adjust", [](KVBatchMgrBuild& b) { b.AddAdjust(Identity(), 126, 10000); },
     "ADJUST " + kCommon + ", NStrt:126, NEnd:10126\r\n"},
    {"adjust fat", [](KVBatchMgrBuild& b) { b.AddFATAdjust(Identity(), 63, 40000, 4096, 3, 0); },
     "ADJUST_FAT " + kCommon + ", NStrt:63, NEnd:40063, FATClSiz:4096, FATTyp:3, FATRootCap:0\r\n"},
    {"retest", [](KVBatchMgrBuild& b) { b.AddBadSectorRetest(Identity()); },
     "BADSECTOR_RETEST " + kCommon + "\r\n"},
    {"hide", [](KVBatchMgrBuild& b) { b.AddHide(Identity()); }, "HIDE " + kCommon + "\r\n"},
    {"unhide", [](KVBatchMgrBuild& b) { b.AddUnHide(Identity(), 'G'); },
     "UNHIDE " + kCommon + ", DrvLetter:G\r\n"},
    {"change letter", [](KVBatchMgrBuild& b) { b.AddChangeDriveLetter(Identity(), 'H'); },
     "CHANGE_DRIVELETTER " + kCommon + ", DrvLetter:H\r\n"},
    {"set active", [](KVBatchMgrBuild& b) { b.AddSetActive(Identity()); },
     "SET_ACTIVE " + kCommon + "\r\n"},
    {"convert", [](KVBatchMgrBuild& b) { b.AddConvertTo(Identity(), 7); },
     "CONVERT " + kCommon + ", NFSTyp:7\r\n"},
    {"label with commas and colons",
     [](KVBatchMgrBuild& b) { b.AddDelete(Identity("a,:b,", NO_LETTER)); },
     "DELETE Drv:0, OParClas:1, OStrt:63, OEnd:20480, OParTyp:6, OFSTyp:1, ODrvLetter:*, "
     "OLabTyp:0, OLabSiz:5, OLab:a,:b,\r\n"},
};

// The header line and the blank line after it. The tests add another CR LF before the operations
// and one after them, which is where the sections of the file are divided.
const std::string kHeader = "KelvaneBatch Version:4.0    FileCreated: 12/12/26 08:03:18\r\n\r\n";

// Works on files and buffers only and opens no disk image, which is why parsing here has to run
// with the snapshot comparison off.
class BatchFile : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockOverride(kClock); }
  // The override is set through a free function and outlives the fixture object, so it must be
  // dropped here or later tests in the same program would run with the fixed time.
  void TearDown() override { platform::SetClockOverride(std::nullopt); }
  std::string Path() const { return dir_ / "KV_QJ40.KVB"; }

  // Parses the file with the snapshot comparison off and writes the records back.
  std::string ReadAndRewrite(KVRET& ret) {
    KVBatchMgrExec exec;
    exec.SetSnapshotCheck(false);
    const std::string bytes = ReadHost(Path());
    // The parse result goes back through ret instead of being asserted here, so the caller can
    // check the records and the code separately. Callers must read ret after this call, in a later
    // statement.
    ret = exec.ParseBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const std::string again = dir_ / "again";
    FILE* f = std::fopen(again.c_str(), "wb");
    // Operations are written first and letter remappings after them, with no header or blank
    // lines. Expected strings therefore consist of the operation lines followed directly by the
    // TESSELOR lines.
    for (const KVBatchOperation* op = exec.FirstOperation(); op != nullptr; op = op->next)
      EXPECT_EQ(op->Write(f, 1), KV_OK);
    for (const KVBatchTesselor* t = exec.FirstTesselor(); t != nullptr; t = t->next)
      EXPECT_EQ(t->Write(f, 1), KV_OK);
    // Closing flushes the buffered output; reading the file back before this could miss lines.
    std::fclose(f);
    return ReadHost(again);
  }

  kvtest::TempDir dir_;
};

TEST_F(BatchFile, EveryOperationKindWritesItsGoldenLineAndReadsBackToTheSameRecord) {
  for (const LineCase& c : kLines) {
    SCOPED_TRACE(c.name);
    KVBatchMgrBuild build;
    c.add(build);
    ASSERT_EQ(build.WriteBatchFile(Path().c_str()), KV_OK);
    // Writing the file also empties the builder's operation list, so a second write from the same
    // builder would not repeat these operations.
    EXPECT_EQ(build.GetOperationCount(), 0);
    // The whole file is compared, and each case writes to the same path, so this also shows that a
    // write replaces the previous file instead of adding to it.
    EXPECT_EQ(ReadHost(Path()), kHeader + "\r\n" + c.line + "\r\n");
    KVRET ret = 1;
    EXPECT_EQ(ReadAndRewrite(ret), c.line);
    EXPECT_EQ(ret, KV_OK);
  }
}

// Operations must come out in the order they were added, because each one may depend on what those
// before it did to the disk. Only the letter remappings are reordered.
TEST_F(BatchFile, AllKindsWithSnapshotAndLetterLinesRoundTrip) {
  KVBatchMgrBuild build;
  std::string lines;
  for (const LineCase& c : kLines) {
    c.add(build);
    lines += c.line;
  }
  build.AddTesselor('D', 'E', 3);
  build.AddTesselor('E', 'F', 5);   // chained: goes first
  EXPECT_EQ(build.HasOperations(), 1);
  ASSERT_EQ(build.WriteBatchFile(Path().c_str()), KV_OK);
  const std::string letters =
      "TESSELOR ODrvLetter:E, NDrvLetter:F, DrvType:5\r\n"
      "TESSELOR ODrvLetter:D, NDrvLetter:E, DrvType:3\r\n";
  EXPECT_EQ(ReadHost(Path()), kHeader + "\r\n" + lines + "\r\n" + letters);
  KVRET ret = 1;
  EXPECT_EQ(ReadAndRewrite(ret), lines + letters);
  EXPECT_EQ(ret, KV_OK);
}

// Run one after the other, C to D and then D to C would bring every reference back to C. With Z as
// a stopover, C's references wait at Z, D's move to C, and those at Z then go on to D.
TEST_F(BatchFile, LetterSwapGoesThroughAFreeLetter) {
  KVBatchMgrBuild build;
  build.AddTesselor('C', 'D', 3);
  build.AddTesselor('D', 'C', 3);
  // Letter remappings are kept in a list of their own and do not count as operations.
  EXPECT_EQ(build.HasOperations(), 0);
  std::string order;
  for (const KVBatchTesselor* t = build.FirstTesselor(); t != nullptr; t = t->next)
    order += std::string(1, t->oldLetter) + t->newLetter + " ";
  EXPECT_EQ(order, "CZ DC ZD ");
}

// Whatever order the remappings are recorded in, running the written list one remapping after
// the other (each moves every reference of its old letter to its new one) takes every
// reference to the letter it belongs to, and nothing else moves.  "written" is the list for
// the recording order given; every other recording order is checked by running its list.
TEST_F(BatchFile, RemappingsAreWrittenInAnOrderThatTakesEveryReferenceWhereItBelongs) {
  // A remapping must run before the one that moves references onto its old letter, or the two
  // groups merge. A chain thus runs from its far end, and a cycle needs a free letter to break it.
  // The three-cycle D to E, E to F, F to D becomes DZ FD EF ZE. With two cycles, the second one
  // uses Y, as Z serves the first.
  struct Case {
    const char* what;
    std::string pairs;      // old and new letter of each remapping
    std::string firstOrder; // the list written for the recording order given
  };
  const std::vector<Case> cases = {
      {"a chain", "DEFGEF", "FG EF DE "},
      {"a chain recorded head first", "EFDE", "EF DE "},
      {"a three-link chain", "DEEFFG", "FG EF DE "},
      {"a swap", "CDDC", "CZ DC ZD "},
      {"a three-cycle", "DEEFFD", "DZ FD EF ZE "},
      {"a swap beside a chain", "DEEDFGGH", "GH FG DZ ED ZE "},
      {"two swaps", "DEEDFGGF", "DZ ED ZE FY GF YG "},
      {"independent", "DHEJ", "DH EJ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<char, char>> pairs;
    for (size_t i = 0; i + 1 < c.pairs.size(); i += 2) pairs.emplace_back(c.pairs[i], c.pairs[i + 1]);
    // next_permutation reaches every order only when it starts from the ascending one. Starting
    // there also makes the first pass use the recording order given in the case.
    std::vector<size_t> order(pairs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    bool first = true;
    do {
      KVBatchMgrBuild build;
      for (size_t i : order) ASSERT_EQ(build.AddTesselor(pairs[i].first, pairs[i].second, 3), 1);
      std::string written;
      for (const KVBatchTesselor* t = build.FirstTesselor(); t != nullptr; t = t->next)
        written += std::string(1, t->oldLetter) + t->newLetter + " ";
      // Other recording orders may give a different list that is just as right, for example by
      // opening a cycle at another letter, so they are judged only by the result of running them.
      if (first) {
        EXPECT_EQ(written, c.firstOrder);
      }
      first = false;
      // One reference per letter C-Z, moved by the list in its order; the free letters a
      // cycle goes through name no drive, so references to them are none of ours.
      for (char letter = 'C'; letter <= 'Z'; ++letter) {
        // In the plain swap Z is in the written list but not in the pairs. A reference to it would
        // end at D and fail the check, though no drive has that letter.
        if (written.find(letter) != std::string::npos && c.pairs.find(letter) == std::string::npos) continue;
        // A letter that no remapping names belongs where it is, so the check also catches a list
        // that moves a bystander.
        char at = letter, belongs = letter;
        for (const auto& [from, to] : pairs)
          if (from == letter) belongs = to;
        // The position carries over from one remapping to the next, so a reference may move more
        // than once: in the swap, one to C goes to Z and then to D.
        for (const KVBatchTesselor* t = build.FirstTesselor(); t != nullptr; t = t->next)
          if (t->oldLetter == at) at = t->newLetter;
        EXPECT_EQ(at, belongs) << "reference to " << letter << ": after " << written;
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// The question mark stands for no letter. If D to E ran first, D's references would arrive at E
// and then be sent on to the question mark with those of the CD-ROM. F to D comes last for the
// same reason, once D is vacated.
TEST_F(BatchFile, ARemappingWithoutALetterOfItsOwnRunsBeforeTheOneThatTakesItsLetter) {
  KVBatchMgrBuild build;
  build.AddTesselor('E', '?', 5);   // the CD-ROM
  build.AddTesselor('D', 'E', 3);
  build.AddTesselor('F', 'D', 3);
  std::string written;
  for (const KVBatchTesselor* t = build.FirstTesselor(); t != nullptr; t = t->next)
    written += std::string(1, t->oldLetter) + t->newLetter + std::to_string(t->kind) + " ";
  EXPECT_EQ(written, "E?5 DE3 FD3 ");
  build.FreeLists();
  EXPECT_EQ(build.FirstTesselor(), nullptr);
  build.AddTesselor('D', 'E', 3);
  EXPECT_EQ(build.FirstTesselor()->next, nullptr) << "nothing of the freed list is left";
}

// The four lines before HIDE are accepted but leave no operation or remapping, so only HIDE is
// written back, with its keys in the usual order. The sections need no blank lines between them,
// and the header's date need not match the clock.
TEST_F(BatchFile, LinesReadInAnyKeyOrderAndWithoutTheLastLineEnd) {
  WriteHost(Path(),
            "KelvaneBatch Version:4.0    FileCreated: 01/01/99 00:00:00\r\n\r\n"
            "REBOOT_NEEDED\r\n"
            "WINDOWS_DIR WinDir:C:\\WINDOWS\r\n"
            "NEW_WINDOWS_PARTITION WinDrv:0, WinStartSect:63, WinNumSects:100\r\n"
            "TSCHECK DrvLetterList:CDE\r\n"
            "HIDE OFSTyp:1, Drv:0, OParClas:1, OStrt:63, OEnd:20480, OParTyp:6, "
            "ODrvLetter:D, OLabTyp:0, OLabSiz:4, OLab:DATA");
  KVRET ret = 1;
  EXPECT_EQ(ReadAndRewrite(ret), "HIDE " + kCommon + "\r\n");
  EXPECT_EQ(ret, KV_OK);
}

// None of the inputs has a header, so the parser must take a file that begins directly with a
// command. Several commands share a code: UNHIDE reports the one of HIDE, while TSCHECK and
// WINDOWS_DIR report the one of TESSELOR.
TEST_F(BatchFile, MalformedFilesAreRejectedWithTheirCodes) {
  const std::string op = "DELETE " + kCommon;
  // The numeric cases sit just past the limit: 65536 for a 16-bit disk number and 4294967296 for a
  // 32-bit sector. An end equal to the start is an empty range and is refused too. A label size of
  // 9 with four bytes left must stop the parser before it reads beyond the buffer.
  struct Case {
    const char* name;
    // A std::string, with its size passed on to the parser, because one case holds a zero byte
    // that would cut a C string short.
    std::string bytes;
    KVRET code;
  } cases[] = {
      {"CR without LF", op + "\rX", ERR_BATCH_UNKNOWN},
      {"CR at the end", op + "\r", ERR_BATCH_UNKNOWN},
      {"unknown word", "FROBNICATE x\r\n", ERR_BATCH_UNKNOWN},
      {"RESIZE is shown only", "RESIZE " + kCommon + "\r\n", ERR_BATCH_UNKNOWN},
      {"RESIZE_ROOT", "RESIZE_ROOT " + kCommon + "\r\n", ERR_BATCH_UNKNOWN},
      {"INVALID", "INVALID\r\n", ERR_BATCH_UNKNOWN},
      {"lowercase keyword", "delete " + kCommon + "\r\n", ERR_BATCH_UNKNOWN},
      {"line longer than the buffer", "DELETE " + std::string(2000, 'x') + "\r\n",
       ERR_BATCH_UNKNOWN},
      {"tagged", "BATCH_FILE_PROCESSED \r\n" + op + "\r\n", ERR_BATCH_PROCESSED},
      {"tagged with a message", "BATCH_FILE_PROCESSED Error 631 executing operation 2 of 3\r\n",
       ERR_BATCH_PROCESSED},
      {"snapshot key missing", "DISK_CONFIG_CHECK Drv:0, OStrt:63, ONum:5, OParTyp:6\r\n",
       ERR_BATCH_PARSE_DISK_CONFIG},
      {"snapshot number with a letter",
       "DISK_CONFIG_CHECK Drv:0, OStrt:6x3, ONum:5, OParTyp:6, OFSTyp:1\r\n",
       ERR_BATCH_PARSE_DISK_CONFIG},
      {"disk number beyond 16 bits",
       "DISK_CONFIG_CHECK Drv:65536, OStrt:63, ONum:5, OParTyp:6, OFSTyp:1\r\n",
       ERR_BATCH_PARSE_DISK_CONFIG},
      {"number beyond 32 bits", "DELETE Drv:0, OParClas:1, OStrt:4294967296, OEnd:5, "
       "OParTyp:6, OFSTyp:1, ODrvLetter:D, OLabTyp:0, OLabSiz:0, OLab:\r\n",
       ERR_BATCH_PARSE_DELETE},
      {"empty number", "DELETE Drv:, OParClas:1, OStrt:1, OEnd:5, OParTyp:6, OFSTyp:1, "
       "ODrvLetter:D, OLabTyp:0, OLabSiz:0, OLab:\r\n", ERR_BATCH_PARSE_DELETE},
      {"label shorter than its size", "DELETE Drv:0, OParClas:1, OStrt:63, OEnd:20480, "
       "OParTyp:6, OFSTyp:1, ODrvLetter:D, OLabTyp:0, OLabSiz:9, OLab:DATA",
       ERR_BATCH_PARSE_DELETE},
      {"end before start", "HIDE Drv:0, OParClas:1, OStrt:63, OEnd:63, OParTyp:6, OFSTyp:1, "
       "ODrvLetter:D, OLabTyp:0, OLabSiz:0, OLab:\r\n", ERR_BATCH_PARSE_HIDE},
      {"create cut short", "CREATE " + kCommon + ", NStrt:2048, NEnd:6144, NParClas:4",
       ERR_BATCH_PARSE_CREATE},
      {"adjust without its end", "ADJUST " + kCommon + ", NStrt:126\r\n", ERR_BATCH_PARSE_ADJUST},
      {"fat adjust without type", "ADJUST_FAT " + kCommon + ", NStrt:63, NEnd:99, FATClSiz:4\r\n",
       ERR_BATCH_PARSE_FAT_ADJUST},
      {"label line cut", "LABEL " + kCommon + ", NLabTyp:0, NLabSiz:5, NLab:AB",
       ERR_BATCH_PARSE_LABEL},
      {"unhide without letter", "UNHIDE " + kCommon + "\r\n", ERR_BATCH_PARSE_HIDE},
      {"set active cut", "SET_ACTIVE Drv:0, OParClas:1\r\n", ERR_BATCH_PARSE_SET_ACTIVE},
      {"format without letter",
       "FORMAT " + kCommon + ", NFSTyp:1, NLabTyp:0, NLabSiz:0, NLab:\r\n",
       ERR_BATCH_PARSE_FORMAT},
      {"copy without target", "COPY " + kCommon + ", DstDrv:1\r\n", ERR_BATCH_PARSE_COPY},
      {"convert non-digit", "CONVERT " + kCommon + ", NFSTyp:7a\r\n", ERR_BATCH_PARSE_CONVERT},
      {"retest cut", "BADSECTOR_RETEST Drv:0\r\n", ERR_BATCH_PARSE_RETEST},
      {"change letter empty", "CHANGE_DRIVELETTER " + kCommon + ", DrvLetter:\r\n",
       ERR_BATCH_PARSE_CHANGE_LETTER},
      {"letter that is a control byte",
       "UNHIDE " + kCommon + ", DrvLetter:" + std::string(1, '\0') + "\r\n", ERR_BATCH_PARSE_HIDE},
      {"tesselor without kind", "TESSELOR ODrvLetter:D, NDrvLetter:E\r\n",
       ERR_BATCH_PARSE_TESSELOR},
      {"tscheck without list", "TSCHECK\r\n", ERR_BATCH_PARSE_TESSELOR},
      {"windows dir without key", "WINDOWS_DIR C:\\WINDOWS\r\n", ERR_BATCH_PARSE_TESSELOR},
      {"new windows partition cut", "NEW_WINDOWS_PARTITION WinDrv:0\r\n",
       ERR_BATCH_PARSE_DISK_CONFIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new executor for each case, so nothing parsed earlier can influence the next result.
    KVBatchMgrExec exec;
    exec.SetSnapshotCheck(false);
    EXPECT_EQ(exec.ParseBuffer(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
              c.code);
  }
}

// A null message gives the bare tag with its trailing space, the same line a batch that ran to its
// end receives. The limit covers the message alone, without the tag or the line end, so the
// longest line is 21 + 79 + 2 = 102 bytes.
TEST_F(BatchFile, TagLineCutsTheMessageTo79Characters) {
  EXPECT_EQ(BatchTagLine(nullptr), "BATCH_FILE_PROCESSED \r\n");
  const std::string longText(120, 'm');
  EXPECT_EQ(BatchTagLine(longText.c_str()), "BATCH_FILE_PROCESSED " + std::string(79, 'm') + "\r\n");
}

// The codes are given as plain numbers because the tag line shows them to the user that way. An
// already processed file has no text in this table, so callers must expect a null pointer.
TEST_F(BatchFile, ErrorTextsOfTheBatchRange) {
  EXPECT_STREQ(BatchErrorText(625), "Can't execute any operation: disk configuration has changed "
                                    "since batch file was created");
  EXPECT_STREQ(BatchErrorText(623), "Error trying to parse a batch ChangeDriveLetter command");
  EXPECT_EQ(BatchErrorText(ERR_BATCH_PROCESSED), nullptr);
}

}  // namespace

}  // namespace batch_file_test
