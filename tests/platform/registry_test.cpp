// The registry store: values of each type in the REGEDIT4 file, order, case, handles, bad
// files and interrupted writes.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_machine.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace registry_test {

namespace {

using namespace platform;

// Drives the registry store through its Win32-style calls and compares the results with the text
// of registry.reg in the test machine's folder. Most tests create a key, set values through its
// handle, then read them back by handle, by enumeration or from the file itself. Successful
// changes are in the file as soon as the call returns, so a test can inspect it or swap in another
// one between calls. Parsing, export and import are also tested directly on text. The last test
// runs with no machine folder at all.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
// A string value's data: the text and its zero.
std::vector<uint8_t> Sz(const std::string& text) {
  std::vector<uint8_t> data = Bytes(text);
  // The zero is part of the stored data, so Sz("") is one byte long and differs from a value with
  // no data.
  data.push_back(0);
  return data;
}

// GoogleTest builds a new fixture for each test, so m, and the store file in its folder, belong to
// one test alone.
class Registry : public ::testing::Test {
 protected:
  // The switch is not part of the fixture. TearDown runs even after a fatal assertion, so a test
  // that stops halfway cannot make the next one's writes fail.
  void TearDown() override { SetRegistryFailBeforeRename(false); }

  std::string File() const { return kvtest::ReadFileText(m.Host("registry.reg")); }
  void WriteFile(const std::string& text) {
    // As another process would: a new file renamed into place.
    kvtest::WriteFileText(m.Host("other.tmp"), text);
    // The rename swaps the file in one step, so a reader finds either the whole old text or the
    // whole new one.
    std::filesystem::rename(m.Host("other.tmp"), m.Host("registry.reg"));
  }
  // Missing parents are created on the way: "Software\\Kelvane" also makes Software. A failure is
  // recorded without ending the test, and the caller has to close the handle.
  HKEY Create(HKEY root, const char* path) {
    HKEY key = 0;
    EXPECT_EQ(RegCreateKeyExA(root, path, kKeyAllAccess, &key, nullptr), kErrorSuccess) << path;
    return key;
  }
  static void Set(HKEY key, const char* name, uint32_t type, const std::vector<uint8_t>& data) {
    EXPECT_EQ(RegSetValueExA(key, name, type, data.data(), static_cast<uint32_t>(data.size())),
              kErrorSuccess)
        << name;
  }
  static std::vector<uint8_t> Get(HKEY key, const char* name, uint32_t* type = nullptr) {
    uint32_t size = 0;
    if (RegQueryValueExA(key, name, type, nullptr, &size) != kErrorSuccess) return Bytes("<none>");
    std::vector<uint8_t> data(size);
    EXPECT_EQ(RegQueryValueExA(key, name, type, data.data(), &size), kErrorSuccess);
    return data;
  }
  static std::vector<std::string> Subkeys(HKEY key) {
    std::vector<std::string> names;
    char name[300];
    for (uint32_t i = 0;; ++i) {
      // The size goes in as the buffer's room and comes back as the name's length, so it has to be
      // set again for each name.
      uint32_t size = sizeof name;
      // Any error ends the list, not just the one for no more items. An empty result alone
      // therefore does not tell an empty key from a failed call.
      if (RegEnumKeyExA(key, i, name, &size) != kErrorSuccess) break;
      names.push_back(name);
    }
    return names;
  }
  static std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    char name[300];
    for (uint32_t i = 0;; ++i) {
      uint32_t size = sizeof name;
      if (RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr) != kErrorSuccess) break;
      names.push_back(name);
    }
    return names;
  }

  kvtest::TestMachine m;
};

struct ValueCase {
  const char* name;
  uint32_t type;
  std::vector<uint8_t> data;
  const char* line;   // how the file holds it
};

TEST_F(Registry, EachTypeOfValueIsWrittenInItsFormAndReadBackTheSame) {
  // The form depends on the data as well as the type. Four bytes of REG_DWORD are read low byte
  // first, so 1F 00 00 80 becomes dword:8000001f, while three bytes fall back to hex(4). A string
  // is quoted only if it ends in its zero and holds no control character; otherwise it becomes
  // hex(1). REG_BINARY is plain hex, and the unnamed value is written as @.
  const std::vector<ValueCase> cases = {
      {"Path", REG_SZ, Sz("C:\\PROGRA~1\\\"Q\""), "\"Path\"=\"C:\\\\PROGRA~1\\\\\\\"Q\\\"\""},
      {"", REG_SZ, Sz("default"), "@=\"default\""},
      {"Empty", REG_SZ, Sz(""), "\"Empty\"=\"\""},
      {"Expand", REG_EXPAND_SZ, Sz("%windir%"), "\"Expand\"=hex(2):25,77,69,6e,64,69,72,25,00"},
      {"Multi", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}, "\"Multi\"=hex(7):61,00,62,00,00"},
      {"Count", REG_DWORD, {0x1F, 0, 0, 0x80}, "\"Count\"=dword:8000001f"},
      {"Bytes", REG_BINARY, {0x01, 0xFF}, "\"Bytes\"=hex:01,ff"},
      {"NoBytes", REG_BINARY, {}, "\"NoBytes\"=hex:"},
      {"Nothing", REG_NONE, {}, "\"Nothing\"=hex(0):"},
      {"Short", REG_DWORD, {1, 2, 3}, "\"Short\"=hex(4):01,02,03"},
      {"Tab", REG_SZ, Sz("a\tb"), "\"Tab\"=hex(1):61,09,62,00"},
      {"Unended", REG_SZ, Bytes("ab"), "\"Unended\"=hex(1):61,62"},
      {"Big", 0x2A, {7}, "\"Big\"=hex(2a):07"},
  };
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Kelvane");
  for (const ValueCase& c : cases) Set(key, c.name, c.type, c.data);
  RegCloseKey(key);

  // The parent gets a section of its own though it has no values. Values follow in the order they
  // were set, which is why the table can be joined line by line, and a blank line closes each
  // section.
  std::string expected = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n\r\n"
                         "[HKEY_LOCAL_MACHINE\\Software\\Kelvane]\r\n";
  for (const ValueCase& c : cases) expected += std::string(c.line) + "\r\n";
  expected += "\r\n";
  EXPECT_EQ(File(), expected);

  // Read back by a store that never saw the calls: the file alone.
  const std::string text = File();
  std::filesystem::remove(m.Host("registry.reg"));
  WriteFile(text);
  HKEY again = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kelvane", 0, kKeyRead, &again), 0u);
  for (const ValueCase& c : cases) {
    // 99 is none of the types in the table, so a call that left the type unwritten would show.
    uint32_t type = 99;
    EXPECT_EQ(Get(again, c.name, &type), c.data) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  RegCloseKey(again);
}

TEST_F(Registry, LongByteListsGoOnToIndentedLinesAndReadBack) {
  // A hundred bytes take 299 characters as a comma-separated list, enough to force several
  // continuation lines.
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  HKEY key = Create(HKEY_CURRENT_USER, "Long");
  Set(key, "Data", REG_BINARY, data);
  const std::string text = File();
  EXPECT_NE(text.find(",\\\r\n  "), std::string::npos) << text;
  // Measures each line without its CRLF; the + 2 steps over those two characters to the next line.
  for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
  RegistryTree tree;
  ASSERT_EQ(ParseRegistryText(text, tree, nullptr), 0u);
  // Index 2 is HKEY_CURRENT_USER: the roots stand in the order local machine, users, current user,
  // classes root.
  EXPECT_EQ(tree.roots[2].subkeys.at(0)->values.at(0).data, data);
  RegCloseKey(key);
}

TEST_F(Registry, SubkeysListInNameOrderAndValuesInTheOrderFirstSet) {
  HKEY key = Create(HKEY_USERS, ".Default");
  for (const char* name : {"zeta", "Alpha", "beta", "Beta2", "_under"}) RegCloseKey(Create(key, name));
  Set(key, "second", REG_SZ, Sz("2"));
  Set(key, "First", REG_SZ, Sz("1"));
  Set(key, "SECOND", REG_SZ, Sz("again"));   // replaces the value in its place, name as made
  // "_under" comes last because names compare as if in upper case: '_' is 0x5F, after 'Z' at 0x5A
  // but before 'a' at 0x61. Comparing in lower case would put it first.
  EXPECT_EQ(Subkeys(key), (std::vector<std::string>{"Alpha", "beta", "Beta2", "zeta", "_under"}));
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"second", "First"}));
  EXPECT_EQ(Get(key, "Second"), Sz("again"));
  RegCloseKey(key);
}

TEST_F(Registry, NamesAreFoundWithoutRegardToCaseAndKeepTheirCase) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Kelvane");
  Set(key, "InstallDir", REG_SZ, Sz("C:\\K"));
  RegCloseKey(key);
  uint32_t disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\kelvane", kKeyAllAccess, &key,
                            &disposition),
            0u);
  EXPECT_EQ(disposition, kRegOpenedExistingKey);
  EXPECT_EQ(Get(key, "INSTALLDIR"), Sz("C:\\K"));
  RegCloseKey(key);
  // Opening the key as "SOFTWARE" neither added a second key nor changed the spelling it was
  // created with.
  EXPECT_EQ(Subkeys(HKEY_LOCAL_MACHINE), std::vector<std::string>{"Software"});
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software", 0, kKeyRead, &key), 0u);
  EXPECT_EQ(Subkeys(key), std::vector<std::string>{"Kelvane"});
  RegCloseKey(key);
}

TEST_F(Registry, TheFourRootsAreIndependent) {
  const HKEY roots[] = {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT};
  for (size_t i = 0; i < 4; ++i) {
    HKEY key = Create(roots[i], "Same");
    // Each root stores its own index. If two roots shared a tree, the later write would replace
    // the earlier one and the read loop would find the wrong number.
    Set(key, "Root", REG_DWORD, {static_cast<uint8_t>(i), 0, 0, 0});
    RegCloseKey(key);
  }
  for (size_t i = 0; i < 4; ++i) {
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyExA(roots[i], "Same", 0, kKeyRead, &key), 0u);
    EXPECT_EQ(Get(key, "Root"), (std::vector<uint8_t>{static_cast<uint8_t>(i), 0, 0, 0}));
    RegCloseKey(key);
  }
  EXPECT_EQ(File(),
            "REGEDIT4\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Same]\r\n\"Root\"=dword:00000000\r\n\r\n"
            "[HKEY_USERS\\Same]\r\n\"Root\"=dword:00000001\r\n\r\n"
            "[HKEY_CURRENT_USER\\Same]\r\n\"Root\"=dword:00000002\r\n\r\n"
            "[HKEY_CLASSES_ROOT\\Same]\r\n\"Root\"=dword:00000003\r\n\r\n");
}

TEST_F(Registry, CallsFailAsTheWin32CallsDo) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "A\\B");
  Set(key, "V", REG_SZ, Sz("0123456789"));
  HKEY out = 0;
  struct Case {
    const char* what;
    uint32_t result;
    uint32_t expected;
  };
  // Four bytes are too few for "V", which holds ten digits and a zero. The failed query must
  // report those 11 bytes in size, which is checked after the table.
  uint8_t small[4];
  uint32_t size = sizeof small;
  char name[2];
  uint32_t nameSize = sizeof name;
  HKEY readOnly = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A\\B", 0, kKeyRead, &readOnly), 0u);
  // The calls run here, while the list is built, and a braced list is evaluated from first to
  // last. The order matters because several entries share size and nameSize.
  const std::vector<Case> cases = {
      {"missing key", RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A\\C", 0, kKeyRead, &out), kErrorFileNotFound},
      {"leading backslash", RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\A", 0, kKeyRead, &out), kErrorBadPathname},
      {"doubled backslash", RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A\\\\B", kKeyAllAccess, &out, nullptr), kErrorBadPathname},
      {"unknown handle", RegOpenKeyExA(0x12345, "A", 0, kKeyRead, &out), kErrorInvalidHandle},
      {"missing value", RegQueryValueExA(key, "W", nullptr, small, &size), kErrorFileNotFound},
      {"small data buffer", RegQueryValueExA(key, "V", nullptr, small, &size), kErrorMoreData},
      {"small name buffer", RegEnumKeyExA(HKEY_LOCAL_MACHINE, 0, name, &nameSize), kErrorSuccess},
      {"past the last subkey", RegEnumKeyExA(HKEY_LOCAL_MACHINE, 1, name, &nameSize), kErrorNoMoreItems},
      {"set through a read handle", RegSetValueExA(readOnly, "V", REG_SZ, small, 0), kErrorAccessDenied},
      {"delete through a read handle", RegDeleteValueA(readOnly, "V"), kErrorAccessDenied},
      {"name with a control character", RegSetValueExA(key, "a\nb", REG_SZ, small, 0), kErrorInvalidParameter},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(size, 11u);   // the size the data needs
  // One byte would hold "A" but not its zero. The two bytes given in the table were just enough.
  nameSize = 1;
  EXPECT_EQ(RegEnumKeyExA(HKEY_LOCAL_MACHINE, 0, name, &nameSize), kErrorMoreData);

  // A handle outlives its key only to say so.
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "a"), 0u);
  EXPECT_EQ(RegQueryValueExA(key, "V", nullptr, nullptr, &size), kErrorKeyDeleted);
  EXPECT_EQ(Subkeys(HKEY_LOCAL_MACHINE), std::vector<std::string>{});
  RegCloseKey(key);
  RegCloseKey(readOnly);
  // The first close released the handle even though its key was already gone, so a second close
  // finds nothing.
  EXPECT_EQ(RegCloseKey(key), kErrorInvalidHandle);
}

TEST_F(Registry, AnotherProcessChangeIsSeenAtTheNextCall) {
  HKEY key = Create(HKEY_CURRENT_USER, "Shared");
  Set(key, "V", REG_SZ, Sz("mine"));
  WriteFile("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Shared]\r\n\"V\"=\"theirs\"\r\n");
  // The handle was opened before the file was replaced and is not reopened: it has to lead to the
  // same key in the new contents.
  EXPECT_EQ(Get(key, "V"), Sz("theirs"));
  RegCloseKey(key);
}

TEST_F(Registry, AWriteStoppedBeforeTheRenameLeavesTheOldFile) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software");
  Set(key, "V", REG_SZ, Sz("old"));
  const std::string before = File();
  SetRegistryFailBeforeRename(true);
  const std::vector<uint8_t> data = Sz("new");
  // The length 4 is "new" with its zero. One call replaces a value and the next adds one, so both
  // kinds of change meet the failure.
  EXPECT_EQ(RegSetValueExA(key, "V", REG_SZ, data.data(), 4), kErrorCantWrite);
  EXPECT_EQ(RegSetValueExA(key, "W", REG_SZ, data.data(), 4), kErrorCantWrite);
  EXPECT_EQ(File(), before);
  // The new text is written in full to registry.reg.new, and only the rename over the real file is
  // held back.
  EXPECT_NE(kvtest::ReadFileText(m.Host("registry.reg.new")).find("\"new\""), std::string::npos);
  // The failed change must not linger in memory either, or this read would return data that the
  // file does not hold.
  EXPECT_EQ(Get(key, "V"), Sz("old"));
  EXPECT_EQ(Get(key, "W"), Bytes("<none>"));
  SetRegistryFailBeforeRename(false);
  // The same handle works again once the switch is off, and the leftover registry.reg.new does not
  // get in the way.
  Set(key, "V", REG_SZ, data);
  EXPECT_EQ(Get(key, "V"), Sz("new"));
  RegCloseKey(key);
}

TEST_F(Registry, ABadFileFailsEveryCallWithItsLineAndIsNeverOverwritten) {
  struct Case {
    const char* text;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"", "line 1: the first line is not REGEDIT4"},
      {"Windows Registry Editor Version 5.00\r\n", "line 1: the first line is not REGEDIT4"},
      {"REGEDIT4\n\"V\"=\"x\"\n", "line 2: a value before any key"},
      {"REGEDIT4\n[HKEY_NOWHERE\\A]\n", "line 2: unknown root 'HKEY_NOWHERE'"},
      {"REGEDIT4\n[HKEY_USERS\\A\\\\B]\n", "line 2: bad key name"},
      {"REGEDIT4\n[HKEY_USERS\\A\n", "line 2: a key line does not end in ']'"},
      {"REGEDIT4\n[HKEY_USERS\\A]\n\"V\"=\"a\\n\"\n", "line 3: bad string value"},
      {"REGEDIT4\n[HKEY_USERS\\A]\n\"V\"=\"open\n", "line 3: bad string value"},
      {"REGEDIT4\n[HKEY_USERS\\A]\n\"V\"=dword:123456789\n", "line 3: bad dword value"},
      {"REGEDIT4\n[HKEY_USERS\\A]\n\"V\"=hex:1,2\n", "line 3: bad byte"},
      {"REGEDIT4\n[HKEY_USERS\\A]\n\"V\"=hex:01;02\n", "line 3: bad byte list"},
      {"REGEDIT4\n[HKEY_USERS\\A]\n\"V\"=hex:01,\n", "line 3: byte list ends in ','"},
      {"REGEDIT4\n[HKEY_USERS\\A]\n\"V\"=hex:01,\\\n", "line 3: the byte list goes on past the end"},
      {"REGEDIT4\n[HKEY_USERS\\A]\n\"V\"=hex:01,\\\n02\n", "line 4: bad continuation line"},
      {"REGEDIT4\n[HKEY_USERS\\A]\n\"V\"=hex():01\n", "line 3: bad value type"},
      {"REGEDIT4\n[HKEY_USERS\\A]\n\"V\"\n", "line 3: no '=' after the value name"},
      {"REGEDIT4\n[HKEY_USERS\\A]\n\"V\"=-\n", "line 3: unknown kind of value"},
  };
  for (const Case& c : cases) {
    RegistryTree tree;
    std::string problem;
    EXPECT_EQ(ParseRegistryText(c.text, tree, &problem), kErrorRegistryCorrupt) << c.text;
    EXPECT_EQ(problem, std::string("registry.reg ") + c.problem) << c.text;
  }

  WriteFile(cases[6].text);
  HKEY key = 0;
  EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, "A", 0, kKeyRead, &key), kErrorRegistryCorrupt);
  EXPECT_EQ(RegCreateKeyExA(HKEY_USERS, "B", kKeyAllAccess, &key, nullptr), kErrorRegistryCorrupt);
  uint32_t count = 0;
  EXPECT_EQ(RegQueryInfoKeyA(HKEY_USERS, &count, nullptr, nullptr, nullptr, nullptr),
            kErrorRegistryCorrupt);
  // The refused create must not have written the store back, since that would wipe out the text
  // somebody could still repair.
  EXPECT_EQ(File(), cases[6].text);
}

TEST_F(Registry, ExportGivesTheStoreTextAndImportReplacesEverything) {
  HKEY key = Create(HKEY_CLASSES_ROOT, ".txt");
  Set(key, "", REG_SZ, Sz("txtfile"));
  RegCloseKey(key);
  std::string text;
  ASSERT_EQ(ExportRegistry(text), 0u);
  EXPECT_EQ(text, File());
  // The import is given bare LF line ends, yet the file comes out with CRLF and blank lines: the
  // text is parsed and written anew, not copied.
  ASSERT_EQ(ImportRegistry("REGEDIT4\n[HKEY_USERS\\Only]\n"), 0u);
  EXPECT_EQ(File(), "REGEDIT4\r\n\r\n[HKEY_USERS\\Only]\r\n\r\n");
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT), std::vector<std::string>{});
}

TEST(RegistryWithoutFolder, IsEmptyAndTakesNoChange) {
  // A default Machine names no folder, so the store has no file. Reading then finds an empty
  // registry, while creating a key fails because there is nowhere to write it.
  SetCurrentMachine(Machine{});
  HKEY key = 0;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "X", kKeyAllAccess, &key, nullptr), kErrorCantWrite);
  // Starting from 7 shows that the zero comes from the call.
  uint32_t count = 7;
  EXPECT_EQ(RegQueryInfoKeyA(HKEY_LOCAL_MACHINE, &count, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(count, 0u);
}

}  // namespace

}  // namespace registry_test
