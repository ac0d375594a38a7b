// The profile-file calls: only '=' splits a line, names compared without case, other lines
// and comments kept, CR LF written, lists cut as Windows cuts them, and the kept parse
// following changes of the file.
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_machine.h"

// This file's names stay its own when test files are compiled together.
namespace profile_test {

namespace {

using namespace platform;

// The calls return a list as strings that each end in a NUL, with an empty string after the last.
// Stepping by length plus one reaches the next item, and an empty list gives no items.
std::vector<std::string> List(const char* buffer) {
  std::vector<std::string> items;
  for (const char* item = buffer; *item; item += items.back().size() + 1) items.push_back(item);
  return items;
}

class Profile : public ::testing::Test {
 protected:
  void Write(const std::string& text) { kvtest::WriteFileText(machine_.Host("drive_c/TOOL.INI"), text); }
  std::string Read() { return kvtest::ReadFileText(machine_.Host("drive_c/TOOL.INI")); }
  // The default "(none)" comes back for a missing section or key, so a test can tell that from a
  // key with an empty value.
  std::string Value(const char* section, const char* key) {
    char buffer[300] = {};
    GetPrivateProfileStringA(section, key, "(none)", buffer, sizeof buffer, kPath);
    return buffer;
  }
  static constexpr const char* kPath = "C:\\TOOL.INI";
  kvtest::TestMachine machine_;
};

TEST_F(Profile, OnlyEqualsSplitsAndNamesIgnoreCase) {
  Write("; a comment\n[Paths]\nC:\\APPS\\TOOL\\X.DOC = C:\\APPS\\TOOL\n"
        "time: 12:00=noon\nno separator here\n[other]\nkey = \"quoted\"\n");
  // The key "time: 12:00" holds colons, so asking for "time" must find nothing. The quotes around
  // the value of "key" are dropped on reading.
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"paths", "c:\\apps\\tool\\x.doc", "C:\\APPS\\TOOL"},
      {"PATHS", "time: 12:00", "noon"},
      {"Paths", "time", "(none)"},
      {"Other", "KEY", "quoted"},
      {"missing", "key", "(none)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Value(c.section, c.key), c.value) << c.key;
  char buffer[200] = {};
  GetPrivateProfileSectionNamesA(buffer, sizeof buffer, kPath);
  EXPECT_EQ(List(buffer), (std::vector<std::string>{"Paths", "other"}));
  // A section's lines come back with the spaces around '=' removed, and the line without '=' is
  // listed too.
  GetPrivateProfileSectionA("paths", buffer, sizeof buffer, kPath);
  EXPECT_EQ(List(buffer), (std::vector<std::string>{"C:\\APPS\\TOOL\\X.DOC=C:\\APPS\\TOOL",
                                                    "time: 12:00=noon", "no separator here"}));
  // A null key asks for the section's key names, so the line without '=' is missing here.
  GetPrivateProfileStringA("paths", nullptr, "", buffer, sizeof buffer, kPath);
  EXPECT_EQ(List(buffer), (std::vector<std::string>{"C:\\APPS\\TOOL\\X.DOC", "time: 12:00"}));
}

TEST_F(Profile, WritesChangeOneLineKeepTheRestAndEndLinesWithCrLf) {
  Write("; keep me\n[Paths]\nHome=C:\\OLD\n\n# odd line\n[Other]\na=1\n");
  // The key is found without regard to case and keeps the file's spelling: Home, not HOME.
  ASSERT_TRUE(WritePrivateProfileStringA("paths", "HOME", "D:\\NEW", kPath));
  // The new key goes right after Home, before the blank line and the odd line that also belong to
  // [Paths].
  ASSERT_TRUE(WritePrivateProfileStringA("Paths", "Extra:1", "x", kPath));
  ASSERT_TRUE(WritePrivateProfileStringA("New", "k", "v", kPath));
  // A null value removes the key's line but leaves the [Other] header.
  ASSERT_TRUE(WritePrivateProfileStringA("Other", "a", nullptr, kPath));
  EXPECT_EQ(Read(),
            "; keep me\r\n[Paths]\r\nHome=D:\\NEW\r\nExtra:1=x\r\n\r\n# odd line\r\n[Other]\r\n"
            "\r\n[New]\r\nk=v\r\n");
  // A null key removes the whole section, header and trailing blank line included, so [New]
  // follows the odd line directly.
  ASSERT_TRUE(WritePrivateProfileStringA("Other", nullptr, nullptr, kPath));
  EXPECT_EQ(Read(), "; keep me\r\n[Paths]\r\nHome=D:\\NEW\r\nExtra:1=x\r\n\r\n# odd line\r\n"
                    "[New]\r\nk=v\r\n");
  // A file made by a write.
  ASSERT_TRUE(WritePrivateProfileStringA("rename", "C:\\A.TXT", "NUL", "C:\\NEW.INI"));
  EXPECT_EQ(kvtest::ReadFileText(machine_.Host("drive_c/NEW.INI")), "[rename]\r\nC:\\A.TXT=NUL\r\n");
}

TEST_F(Profile, ListsAndStringsAreCutToTheBuffer) {
  Write("[Alpha]\nk=0123456789\n[Beta]\n[Gamma]\n");
  char buffer[10];
  std::memset(buffer, 'x', sizeof buffer);
  // A cut list still ends in two NULs: of 10 bytes, 8 hold "Alpha", its NUL and "Be", and those 8
  // are the count returned.
  EXPECT_EQ(GetPrivateProfileSectionNamesA(buffer, 10, kPath), 8u);
  EXPECT_EQ(std::string(buffer, 10), std::string("Alpha\0Be\0\0", 10));
  // A single string needs only one NUL, so a buffer of 5 holds 4 characters.
  EXPECT_EQ(GetPrivateProfileStringA("alpha", "k", "", buffer, 5, kPath), 4u);
  EXPECT_STREQ(buffer, "0123");
}

TEST_F(Profile, KeptParseFollowsTheFileAndOddTextReadsWithoutHarm) {
  Write("[s]\nk=1\n");
  EXPECT_EQ(Value("s", "k"), "1");
  Write("[s]\nk=22\n");   // another length: a different file to the layer
  EXPECT_EQ(Value("s", "k"), "22");
  // The length is given because the text holds NUL bytes, where a plain C string would end.
  const std::string odd("[\0]\r\r\n=\n[s\nk\0=3\n", 16);
  ProfileText parsed = ParseProfileText(odd);
  EXPECT_EQ(parsed.lines.size(), 5u);
  // The header "[s" lacks its closing bracket and still opens section s.
  EXPECT_EQ(FindProfileSection(parsed, "s"), 3);
}

}  // namespace

}  // namespace profile_test
