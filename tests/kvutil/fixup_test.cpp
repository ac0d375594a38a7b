// Path substitution and the fix-ups of text, INI, PIF files and the registry.
#include "kvutil/fixup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/registry.h"
#include "support/test_machine.h"

// This file's names stay its own when test files are compiled together.
namespace fixup_test {

namespace {

using namespace kvutil;
namespace fs = std::filesystem;

// Checks how old folder paths are replaced by new ones, first in plain strings and then in files
// and registry keys of a test machine. Each test turns short literal records into a substitution
// array with Fill, runs one KVFixUp entry point and compares the whole result. The string cases
// settle the matching rules that the later tests build on. The fixture tests lay input down
// through host paths such as drive_c/A.BAT, while the code under test is given the Windows form
// C:\A.BAT of the same file.
struct Record {
  const char* oldLong;
  const char* newLong;
  const char* oldShort = "";
  const char* newShort = "";
};

// The memset comes first because the uppercase loops copy no terminator: they rely on the zeros
// already behind the last letter. A failed ASSERT in here leaves only Fill, so the calling test
// would still go on.
void Fill(PathSubstitutionArray& array, std::initializer_list<Record> records) {
  ASSERT_TRUE(array.SetSize(records.size()));
  size_t i = 0;
  for (const Record& r : records) {
    PathSubstitution& s = array[i++];
    std::memset(&s, 0, sizeof s);
    std::strcpy(s.oldLong, r.oldLong);
    std::strcpy(s.newLong, r.newLong);
    std::strcpy(s.oldShort, r.oldShort);
    std::strcpy(s.newShort, r.newShort);
    for (size_t k = 0; r.oldLong[k]; ++k) s.oldLongUpper[k] = char(std::toupper(r.oldLong[k]));
    for (size_t k = 0; r.oldShort[k]; ++k) s.oldShortUpper[k] = char(std::toupper(r.oldShort[k]));
  }
}

TEST(Substitute, MatchesWholeComponentsWithoutCaseShortFormFirst) {
  // Declared before the table because the last case keeps only its c_str() pointer. That case
  // turns 9 characters of input into 200 + 1 + 200 = 401.
  const std::string longNew(200, 'N');
  struct Case {
    const char* name;
    std::initializer_list<Record> records;
    std::string text;
    std::string expected;   // empty: nothing replaced
  } cases[] = {
      {"case is ignored, the rest keeps its own", {{"C:\\APP", "D:\\NEW"}},
       "c:\\app\\x.exe,C:\\App", "D:\\NEW\\x.exe,D:\\NEW"},
      {"a longer name is not the folder", {{"C:\\APP", "D:\\NEW"}}, "C:\\APPLE\\Y.EXE", ""},
      {"component ends", {{"C:\\APP", "D:\\NEW"}}, "\"C:\\APP\";C:\\APP/x C:\\APP\r\n",
       "\"D:\\NEW\";D:\\NEW/x D:\\NEW\r\n"},
      {"the short form wins and the long one is then not tried",
       {{"C:\\Program Files\\Tool", "D:\\Dest", "C:\\PROGRA~1\\TOOL", "D:\\DEST"}},
       "C:\\progra~1\\tool\\A.EXE C:\\Program Files\\Tool", "D:\\DEST\\A.EXE C:\\Program Files\\Tool"},
      {"records apply in order", {{"C:\\A", "C:\\B"}, {"C:\\B", "C:\\C"}}, "C:\\A", "C:\\C"},
      {"output grows past three times the input", {{"C:\\A", longNew.c_str()}},
       "C:\\A;C:\\A", longNew + ";" + longNew},
  };
  for (const Case& c : cases) {
    PathSubstitutionArray array;
    Fill(array, c.records);
    // Preset so that a case without a match shows that Substitute still writes the input text to
    // the output.
    std::string output = "unchanged";
    int replaced = KVFixUp::Substitute(c.text, array, output);
    // The result is a flag and not a count: the first case replaces two paths, the chained one
    // applies two records, and both expect 1.
    EXPECT_EQ(replaced, c.expected.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(output, c.expected.empty() ? c.text : c.expected) << c.name;
  }
  // With no records the output is not even assigned, unlike a failed match, so the preset text has
  // to survive.
  PathSubstitutionArray empty;
  std::string output = "kept";
  EXPECT_EQ(KVFixUp::Substitute("C:\\APP", empty, output), 0);
  EXPECT_EQ(output, "kept");
}

class FixUps : public ::testing::Test {
 protected:
  // Creates the parent folders first, so that a nested path such as drive_c/WINDOWS/PIF/TOOL.PIF
  // needs no other setup.
  void Put(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(machine_.Host(relative)).parent_path());
    kvtest::WriteFileText(machine_.Host(relative), text);
  }
  std::string Get(const std::string& relative) { return kvtest::ReadFileText(machine_.Host(relative)); }
  kvtest::TestMachine machine_;
};

TEST_F(FixUps, TextFilesAreSubstitutedOverTheirWholeLength) {
  PathSubstitutionArray array;
  Fill(array, {{"C:\\APP", "D:\\NEW"}});
  // The length is spelled out because a string built from the bare literal would end at the
  // embedded zero, after 14 of the 25 characters. The second path lies behind that zero, so it
  // changes only if the file is handled by its size.
  const std::string text("SET A=C:\\APP\\X\0C:\\APP\\Y\r\n", 25);
  Put("drive_c/A.BAT", text);
  Put("drive_c/B.BAT", "nothing here");
  Put("drive_c/EMPTY.BAT", "");
  KVFixUp::FixTextFile("C:\\A.BAT", array);
  KVFixUp::FixTextFile("C:\\B.BAT", array);
  KVFixUp::FixTextFile("C:\\EMPTY.BAT", array);
  // No such file was put there; the call just has to return.
  KVFixUp::FixTextFile("C:\\MISSING.BAT", array);
  EXPECT_EQ(Get("drive_c/A.BAT"), std::string("SET A=D:\\NEW\\X\0D:\\NEW\\Y\r\n", 25));
  EXPECT_EQ(Get("drive_c/B.BAT"), "nothing here");
  EXPECT_EQ(Get("drive_c/EMPTY.BAT"), "");
}

TEST_F(FixUps, IniValuesChangeKeysHoldingColonsAndBackslashesStay) {
  PathSubstitutionArray array;
  Fill(array, {{"C:\\APP", "D:\\NEW"}});
  Put("drive_c/APP.INI",
      "; C:\\APP in a comment\n[Files]\nC:\\APP\\X.DOC=C:\\APP\\X.EXE\ntime: 12:00=C:\\APP\n"
      "other=C:\\APPLE\n[More]\nDir = c:\\app\\data\n");
  // Only the part after the equals sign is substituted, so a key that is itself a path stays and
  // "time: 12:00" is not split at its colons. The rewrite also turns LF into CRLF and drops the
  // blanks around the sign: "Dir = c:\app\data" becomes "Dir=D:\NEW\data".
  KVFixUp::FixIniFile("C:\\APP.INI", nullptr, nullptr, nullptr, array);
  EXPECT_EQ(Get("drive_c/APP.INI"),
            "; C:\\APP in a comment\r\n[Files]\r\nC:\\APP\\X.DOC=D:\\NEW\\X.EXE\r\n"
            "time: 12:00=D:\\NEW\r\nother=C:\\APPLE\r\n[More]\r\nDir=D:\\NEW\\data\r\n");
}

TEST_F(FixUps, PifFieldsTakeTheNewPathItsShortFormOrStay) {
  // A destination whose long path does not fit a field but whose short form does.
  const std::string deep = "D:\\A rather long folder name\\and another long one\\Tool Folder";
  // The short form belongs to a folder that exists. With TOOL.EXE the long path takes 70
  // characters and the short one 38. The "missing" subfolder is not created, so that case has no
  // short form to fall back on and must leave the field as it was.
  fs::create_directories(machine_.Host("drive_d/A rather long folder name/and another long one/"
                                       "Tool Folder"));
  kvtest::WriteFileText(machine_.Host("drive_d/A rather long folder name/and another long one/"
                                      "Tool Folder/TOOL.EXE"), "MZ");
  struct Case {
    const char* name;
    std::string newPath;
    const char* field;
    std::string expected;
    PifFix outcome;
  } cases[] = {
      {"fits", "D:\\DEST", "C:\\APP\\TOOL.EXE", "D:\\DEST\\TOOL.EXE", PifFix::Changed},
      {"short form", deep, "C:\\APP\\TOOL.EXE", "D:\\ARATHE~1\\ANDANO~1\\TOOLFO~1\\TOOL.EXE",
       PifFix::Changed},
      {"fits in no form", deep + "\\missing", "C:\\APP\\TOOL.EXE", "C:\\APP\\TOOL.EXE",
       PifFix::NotFixed},
      {"other path", "D:\\DEST", "C:\\APPLE\\TOOL.EXE", "C:\\APPLE\\TOOL.EXE", PifFix::Unchanged},
  };
  for (const Case& c : cases) {
    PathSubstitutionArray array;
    Fill(array, {{"C:\\APP", c.newPath.c_str()}});
    // All other fields start empty, so the outcome depends on the program field alone.
    uint8_t header[kPifHeaderSize] = {};
    std::strcpy(reinterpret_cast<char*>(header + kPifProgramOffset), c.field);
    EXPECT_EQ(KVFixUp::FixPifHeader(header, array), c.outcome) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header + kPifProgramOffset)), c.expected)
        << c.name;
    EXPECT_EQ(header[kPifProgramOffset + kPifFieldSize - 1], 0) << c.name;
  }
  // A field without a terminating zero is read within its bytes only.
  PathSubstitutionArray array;
  Fill(array, {{"C:\\APP", "D:\\N"}});
  uint8_t header[kPifHeaderSize];
  // No zero is left anywhere in the header, so a read that looked for one would run off the array.
  // The directory field begins with C:\APP but goes on with x, which makes it a longer name and no
  // match.
  std::memset(header, 'x', sizeof header);
  std::memcpy(header + kPifDirectoryOffset, "C:\\APP", 6);
  EXPECT_EQ(KVFixUp::FixPifHeader(header, array), PifFix::Unchanged);
  // And through a file shorter than the header.
  Put("drive_c/WINDOWS/PIF/TOOL.PIF", std::string(kPifProgramOffset, '\0') + "C:\\APP\\TOOL.EXE");
  // The file ends right after the 15 characters of the path. The fix-up has to extend it to a full
  // header, and the bytes after the new path must be zero for the string comparison below to hold.
  KVFixUp::FixPifFile("C:\\WINDOWS\\PIF\\TOOL.PIF", array);
  std::string pif = Get("drive_c/WINDOWS/PIF/TOOL.PIF");
  ASSERT_EQ(pif.size(), kPifHeaderSize);
  EXPECT_STREQ(pif.c_str() + kPifProgramOffset, "D:\\N\\TOOL.EXE");
}

TEST_F(FixUps, RegistryValuesAndNamesMoveOtherTypesStay) {
  using namespace platform;
  ASSERT_EQ(ImportRegistry("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tool]\n"
                           "\"Path\"=\"C:\\\\APP\\\\TOOL.EXE\"\n"
                           "\"C:\\\\APP\\\\DOC.TXT\"=\"data\"\n"
                           "\"Count\"=dword:00000002\n"
                           "\"Expand\"=hex(2):43,3a,5c,41,50,50,00\n"
                           "\"Decoy\"=\"C:\\\\APPLE\"\n\n"
                           "[HKEY_CURRENT_USER\\Software\\Tool\\Sub]\n@=\"c:\\\\app\"\n"),
            0u);
  PathSubstitutionArray array;
  Fill(array, {{"C:\\APP", "D:\\NEW"}});
  // Started at the root key with no subkey, the walk has to reach Tool and the Sub key below it.
  KVFixUp::FixRegistry(HKEY_CURRENT_USER, nullptr, array, nullptr);
  std::string text;
  ASSERT_EQ(ExportRegistry(text), 0u);
  // Lets the expected text be written with plain line feeds.
  std::erase(text, '\r');
  // The value whose name held the path is expected last, behind Decoy, although it was imported
  // second. The dword and hex(2) values must come back unchanged.
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Tool]\n"
                      "\"Path\"=\"D:\\\\NEW\\\\TOOL.EXE\"\n"
                      "\"Count\"=dword:00000002\n"
                      "\"Expand\"=hex(2):43,3a,5c,41,50,50,00\n"
                      "\"Decoy\"=\"C:\\\\APPLE\"\n"
                      "\"D:\\\\NEW\\\\DOC.TXT\"=\"data\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Tool\\Sub]\n@=\"D:\\\\NEW\"\n"),
            std::string::npos)
      << text;
}

}  // namespace

}  // namespace fixup_test
