// The drive-letter reference changer: the rules of each kind of file and of registry texts,
// the patterns of KVMAP.DAT, a whole scan and apply on a machine, progress and cancel.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/batch/drvlet.h"
#include "engine/batch/drvlet_rules.h"
#include "engine/uibridge.h"
#include "platform/registry.h"
#include "platform/shortcut.h"
#include "platform/winfile.h"
#include "support/letter_references.h"
#include "support/test_machine.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace drive_letters_change_test {

namespace {

namespace fs = std::filesystem;
using platform::Shortcut;
using namespace kvtest::letters;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// ---- The rules, on bytes in memory ---------------------------------------------------------

struct RuleCase {
  const char* what;
  const char* name;          // in upper case, as the scan gives it
  std::vector<uint8_t> bytes;
  const char* oldText;
  // This is what HoldsReference must say. It is kept apart from rewritten because the two can
  // disagree: setup information starting with HSP is not found, yet Rewrite changes it.
  bool holds;
  std::vector<uint8_t> rewritten;   // what Rewrite makes of it with the new letter E
  bool ofItsKind = true;            // false: the file is not what its name says
};

std::vector<RuleCase> RuleCases() {
  // The zero bytes make this no text file, though it ends in a real D:\DOS; the search must not
  // find it and Rewrite must leave it as it is.
  std::vector<uint8_t> binary = Bytes("MZ");
  binary.insert(binary.end(), {0, 0, 1});
  const std::vector<uint8_t> binaryTail = Bytes("D:\\DOS");
  binary.insert(binary.end(), binaryTail.begin(), binaryTail.end());

  std::vector<uint8_t> iniNul = Bytes("[x]\r\nCD=d:");
  iniNul.push_back(0);
  std::vector<uint8_t> iniNulDone = Bytes("[x]\r\nCD=e:");
  iniNulDone.push_back(0);

  // A shortcut whose only reference is a UTF-16 string: not listed.
  Shortcut wideOnly;
  wideOnly.workingDir = "D:\\GAMES";
  // A shortcut rewritten: its local path, its UTF-16 strings and its id list's drive.
  Shortcut after = GameShortcut();
  after.idListPath = "E:\\GAMES\\DOOM.EXE";
  after.localBasePath = "E:\\GAMES\\DOOM.EXE";
  after.workingDir = "E:\\GAMES";
  after.iconLocation = "e:\\games\\doom.ico";
  // ANSI strings: all rewritten by the 8-bit pass.
  Shortcut ansi = GameShortcut();
  ansi.unicode = false;
  Shortcut ansiAfter = after;
  ansiAfter.unicode = false;

  platform::ProgramGroup groupAfter = GamesGroup();
  groupAfter.items[0].command = "E:\\GAMES\\DOOM.EXE -warp 1";
  groupAfter.items[0].iconPath = "e:\\games\\doom.ico";
  groupAfter.items[0].workingDir = "E:\\GAMES";

  // A program information file made by hand: the program's path at offset 0x24, a section name at
  // 0x171 and zeros elsewhere. Exactly one byte may change, the drive letter at 0x24.
  std::vector<uint8_t> pif(0x171 + 0x20, 0);
  const std::string program = "D:\\GAMES\\DOOM.EXE";
  std::copy(program.begin(), program.end(), pif.begin() + 0x24);
  const std::string section = "MICROSOFT PIFEX";
  std::copy(section.begin(), section.end(), pif.begin() + 0x171);
  std::vector<uint8_t> pifAfter = pif;
  pifAfter[0x24] = 'E';

  // Some cases catch simple searches. In DD:\x the second D breaks the match begun at the first,
  // so the search must start again there, not behind it. In a REG file the old text D:\APPS may
  // meet one doubled backslash, but D:\X\Y with two is not found. In an INI file =D: counts
  // without a backslash only when a blank or a zero byte follows, so at the very end, with no next
  // byte, it does not.
  return {
      {"plain: both cases, each kept", "AUTOEXEC.BAT", Bytes("PATH D:\\DOS;d:\\bin\r\n"), "D:",
       true, Bytes("PATH E:\\DOS;e:\\bin\r\n")},
      {"plain: a mismatch goes on from the next byte", "A.BAT", Bytes("DD:\\x"), "D:\\", true,
       Bytes("DE:\\x")},
      {"plain: no reference", "A.BAT", Bytes("C:\\DOS D: D\\"), "D:\\", false,
       Bytes("C:\\DOS D: D\\")},
      {"plain: a text file with tabs, form feed, escape and end of file", "CONFIG.SYS",
       Bytes("DEVICE=D:\\X.SYS\t\f\x1B\x1A"), "D:", true, Bytes("DEVICE=E:\\X.SYS\t\f\x1B\x1A")},
      {"plain: a binary file is not text", "HIMEM.SYS", binary, "D:\\", false, binary, false},
      {"setup information starting with HSP never holds one", "SETUP.INF", Bytes("HSP D:\\"),
       "D:\\", false, Bytes("HSP E:\\")},
      {"other setup information does", "OEM.INF", Bytes("[x]\r\nD:\\"), "D:\\", true,
       Bytes("[x]\r\nE:\\")},
      {"REG: a doubled backslash matches, lower case kept", "APPS.REG",
       Bytes("\"P\"=\"d:\\\\apps\"\r\n\"Q\"=\"D:\\x\""), "D:\\", true,
       Bytes("\"P\"=\"e:\\\\apps\"\r\n\"Q\"=\"E:\\x\"")},
      {"REG: a doubled backslash inside the old text", "APPS.REG",
       Bytes("\"P\"=\"d:\\\\apps\\\\x\""), "D:\\APPS", true,
       Bytes("\"P\"=\"e:\\\\apps\\\\x\"")},
      {"REG: one doubled backslash per occurrence", "APPS.REG", Bytes("D:\\\\X\\\\Y"),
       "D:\\X\\Y", false, Bytes("D:\\\\X\\\\Y")},
      {"INI: =X: and a blank holds one when the old text does not", "SYSTEM.INI",
       Bytes("[x]\r\nCD=D: \r\n"), "D:\\", true, Bytes("[x]\r\nCD=E: \r\n")},
      {"INI: =x: and a zero byte", "SYSTEM.INI", iniNul, "D:\\", true, iniNulDone},
      {"INI: =X: at the very end does not", "SYSTEM.INI", Bytes("[x]\r\nCD=D:"), "D:\\", false,
       Bytes("[x]\r\nCD=D:")},
      {"INI: both rules rewrite", "WIN.INI", Bytes("load=D:\\CLOCK.EXE\r\ncd=d: \r\n"), "D:\\",
       true, Bytes("load=E:\\CLOCK.EXE\r\ncd=e: \r\n")},
      {"shortcut: UTF-16 alone is not found", "DOOM.LNK", ShortcutBytes(wideOnly), "D:\\", false,
       ShortcutBytes(wideOnly)},
      {"shortcut: path, UTF-16 strings and id list", "DOOM.LNK", ShortcutBytes(GameShortcut()),
       "D:\\", true, ShortcutBytes(after)},
      {"shortcut: ANSI strings", "DOOM.LNK", ShortcutBytes(ansi), "D:\\", true,
       ShortcutBytes(ansiAfter)},
      {"shortcut: a text file named .LNK is none", "NOTES.LNK", Bytes("D:\\"), "D:\\", false,
       Bytes("D:\\"), false},
      {"program group: rewritten and its checksum set", "GAMES.GRP", GroupBytes(GamesGroup()),
       "D:\\", true, GroupBytes(groupAfter)},
      {"program group: a text file named .GRP is none", "NOTES.GRP", Bytes("D:\\"), "D:\\",
       false, Bytes("D:\\"), false},
      {"program information file", "DOOM.PIF", pif, "D:\\", true, pifAfter},
  };
}

TEST(DriveLetterRules, EachKindOfFileIsFoundAndRewrittenByItsOwnRule) {
  for (const RuleCase& c : RuleCases()) {
    SCOPED_TRACE(c.what);
    const std::string old = drvlet::OldTextForRules(c.oldText);
    std::vector<uint8_t> bytes = c.bytes;
    drvlet::FileBytes found(bytes);
    EXPECT_EQ(drvlet::HoldsReference(found, c.name, old), c.holds);
    // Both views lie over the same array, which Rewrite changes in place; c.bytes keeps the
    // original. One letter replaces another, so the length must stay the same, also for shortcuts
    // and groups, where a shift would upset the offsets stored inside.
    drvlet::FileBytes changed(bytes);
    const drvlet::RewriteResult result = drvlet::Rewrite(changed, c.name, old, 'E');
    EXPECT_EQ(result.error, 0u);
    EXPECT_EQ(result.ofItsKind, c.ofItsKind);
    EXPECT_EQ(bytes.size(), c.bytes.size());
    EXPECT_EQ(Text(bytes), Text(c.rewritten));
  }
}

TEST(DriveLetterRules, ARewrittenProgramGroupIsReadBackWithItsWordsAddingUpToZero) {
  std::vector<uint8_t> bytes = GroupBytes(GamesGroup());
  drvlet::FileBytes file(bytes);
  drvlet::Rewrite(file, "GAMES.GRP", "D:\\", 'F');
  // The 16-bit words of a group file must add up to zero with overflow dropped, so a changed
  // letter alone would spoil the sum and the checksum has to be set again.
  EXPECT_EQ(WordSum(bytes), 0);
  platform::ProgramGroup back;
  ASSERT_EQ(platform::ParseProgramGroup(bytes.data(), bytes.size(), back), 0u);
  EXPECT_EQ(back.items[0].command, "F:\\GAMES\\DOOM.EXE -warp 1");
  EXPECT_EQ(back.items[1].command, "C:\\WINDOWS\\SOL.EXE");
}

// Files larger than the window, with occurrences across its edges, give through the file
// exactly what they give in memory.
TEST(DriveLetterRules, ReadingThroughTheWindowGivesWhatMemoryGives) {
  kvtest::TestMachine m;
  std::vector<uint8_t> text(3 * drvlet::kFileWindowSize + 77, 'x');
  for (size_t edge : {drvlet::kFileWindowSize - 1, 2 * drvlet::kFileWindowSize - 2,
                      2 * drvlet::kFileWindowSize + drvlet::kFileWindowBackMargin - 1,
                      text.size() - 3, size_t{0}}) {
    text[edge] = 'd';
    text[edge + 1] = ':';
    text[edge + 2] = '\\';
  }
  // A shortcut whose marker lies a window and more before its end.
  std::vector<uint8_t> link = ShortcutBytes(GameShortcut());
  // The four closing zero bytes are taken off and a block of two windows' size put in their place:
  // its size, low byte first and counting its own four bytes, then filler, then a new closing
  // zero. The filler is D, the first letter of the old text, so matches keep starting in it and
  // failing at the next byte.
  link.resize(link.size() - 4);
  const uint32_t block = 2 * drvlet::kFileWindowSize;
  for (int i = 0; i < 4; ++i) link.push_back(static_cast<uint8_t>(block >> (8 * i)));
  link.resize(link.size() + block - 4, 'D');
  link.insert(link.end(), {0, 0, 0, 0});

  for (const auto& [name, original] :
       std::vector<std::pair<std::string, std::vector<uint8_t>>>{{"BIG.BAT", text},
                                                                 {"BIG.LNK", link}}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> inMemory = original;
    drvlet::FileBytes memory(inMemory);
    const drvlet::RewriteResult expected = drvlet::Rewrite(memory, name, "D:\\", 'E');
    ASSERT_GT(expected.replaced, 3u);

    kvtest::WriteFileBytes(m.Host("drive_c/" + name), original);
    const std::string path = "C:\\" + name;
    platform::FileHandle file = platform::CreateFileA(
        path.c_str(), platform::kGenericRead | platform::kGenericWrite, platform::kOpenExisting);
    ASSERT_NE(file, platform::kInvalidHandleValue);
    // This view works through the file handle instead of an array. HoldsReference runs on it
    // first, so Rewrite must find its way back from wherever the search left the window.
    drvlet::FileBytes onDisk(file, original.size());
    EXPECT_TRUE(drvlet::HoldsReference(onDisk, name, "D:\\"));
    const drvlet::RewriteResult got = drvlet::Rewrite(onDisk, name, "D:\\", 'E');
    platform::CloseHandle(file);
    EXPECT_EQ(got.replaced, expected.replaced);
    EXPECT_EQ(got.error, 0u);
    EXPECT_TRUE(kvtest::ReadFileBytes(m.Host("drive_c/" + name)) == inMemory);
  }
}

TEST(DriveLetterRules, RegistryTextsByTheirRule) {
  struct Case {
    const char* text;
    bool holds;
    const char* rewritten;   // old letter D, new letter E
  };
  const std::vector<Case> cases = {
      {"D:", true, "E:"},
      {"d: and more", true, "e: and more"},
      {"D:x", false, "D:x"},
      {"XD:", false, "XD:"},
      {"XD:\\", true, "XE:\\"},
      {"C:\\DOS;d:\\Bin;D:\\X", true, "C:\\DOS;e:\\Bin;E:\\X"},
      {"D", false, "D"},
      {"", false, ""},
      {"C:\\D:\\", true, "C:\\E:\\"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(drvlet::TextHoldsReference(text.data(), text.size(), 'D'), c.holds) << c.text;
    // The letters are given in lower case here and in upper case to the search above, and the
    // result may not depend on it. Each place found keeps its own case: d:\Bin;D:\X gives
    // e:\Bin;E:\X.
    drvlet::RewriteText(text.data(), text.size(), 'd', 'e');
    EXPECT_EQ(text, c.rewritten);
  }
}

TEST(DriveLetterRules, PatternFileLines) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> patterns;
  };
  std::string many;
  for (int i = 0; i < 65; ++i) many += "p" + std::to_string(i) + "\n";
  std::vector<std::string> first64;
  for (int i = 0; i < 64; ++i) first64.push_back("p" + std::to_string(i));
  // A pattern is cut to 12 characters, here from 17, and ends at the first blank. The string with
  // the zero is given its length, 8, because the literal would otherwise stop at that zero; the
  // rest of that line is lost, but x on the next counts even without a line end. The 299 blanks
  // fill one read, so *.cfg arrives with the next and is taken as a line of its own.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"comments and blank lines", "// shortcuts\r\n\r\n   \t\n  //x\n*.lnk  trailing words\r\n",
       {"*.lnk"}},
      {"a pattern too long", "abcdefghijklmnopq\n", {"abcdefghijkl"}},
      {"leading blanks", " \t readme\n", {"readme"}},
      {"the 65th line is ignored", many, first64},
      {"end of file mark", "*.ini\n\x1A*.bat\n", {"*.ini"}},
      {"a zero ends the line", std::string("*.i\0ni\nx", 8), {"*.i", "x"}},
      {"a line longer than a read goes on as the next", std::string(299, ' ') + "*.cfg\n",
       {"*.cfg"}},
  };
  for (const Case& c : cases) EXPECT_EQ(drvlet::ParsePatterns(c.text), c.patterns) << c.what;
  EXPECT_TRUE(drvlet::NameMatchesPattern("DOOM.LNK", "*.lnk"));
  // A match may begin or end inside the name and ignores case: *.lnk is found in A.LNK.OLD, and
  // readme in OLDREADME.
  EXPECT_TRUE(drvlet::NameMatchesPattern("A.LNK.OLD", "*.lnk"));
  EXPECT_FALSE(drvlet::NameMatchesPattern("README.TXT", "*.lnk"));
  EXPECT_TRUE(drvlet::NameMatchesPattern("OLDREADME", "readme"));
}

// ---- The changer on a machine --------------------------------------------------------------

class RecordingBridge : public UIBRIDGE {
 public:
  // The call is recorded before the cancel is decided, so the report that cancels is in calls too.
  // Only reports of cancelPhase are counted, and while cancelAt is 0 the raised count does not
  // meet it, so nothing is cancelled.
  KVRET Progress(const PROGRESS_INFO* info, uint32_t phase) override {
    calls.emplace_back(phase, info->percent);
    if (phase == cancelPhase && ++seen == cancelAt) return ERR_CANCELLED;
    return KV_OK;
  }
  std::vector<uint32_t> Percents(uint32_t phase) const {
    std::vector<uint32_t> out;
    for (const auto& [p, percent] : calls)
      if (p == phase) out.push_back(percent);
    return out;
  }

  std::vector<std::pair<uint32_t, uint32_t>> calls;   // phase, percent
  uint32_t cancelPhase = 0;
  uint32_t cancelAt = 0;
  uint32_t seen = 0;
};

class Changer : public ::testing::Test {
 protected:
  void SetUp() override {
    m.machine().drives.push_back({'N', m.Host("net_n"), platform::DriveType::Network});
    m.machine().drives.push_back({'R', m.Host("cdrom_r"), platform::DriveType::CdRom});
    m.Install();
    // The cancel flag is global and outlives a changer, so a test that cancelled could otherwise
    // carry its cancel over into this one.
    SetChangeCancelled(false);
  }

  void File(const std::string& relative, const std::vector<uint8_t>& bytes) {
    fs::create_directories(fs::path(m.Host(relative)).parent_path());
    kvtest::WriteFileBytes(m.Host(relative), bytes);
  }
  void File(const std::string& relative, const std::string& text) { File(relative, Bytes(text)); }
  std::string Host(const std::string& relative) { return kvtest::ReadFileText(m.Host(relative)); }

  // A description starts with one byte: 1 for a file, 2 for a registry value and 3 for the
  // read-only file. The expected lists write it as a literal of its own, since in \x01C the
  // hexadecimal escape would take the C as a further digit.
  static std::vector<std::string> Descriptions(ChangeApp& app) {
    std::vector<std::string> out;
    for (ChangeItem* item = app.List().First(); item != nullptr; item = item->GetNext())
      out.push_back(item->Description());
    return out;
  }

  // The machine of the whole check: files of every kind on C: and D:, references on the
  // CD-ROM and network drives that must stay, and the registry.
  void MakeMachine() {
    File("drive_c/autoexec.bat", "@ECHO OFF\r\nPATH C:\\DOS;D:\\UTILS\r\nd:\\utils\\mouse\r\n");
    File("drive_c/WINDOWS/WIN.INI", "[windows]\r\nload=D:\\TOOLS\\CLOCK.EXE\r\n");
    File("drive_c/WINDOWS/LOCKED.INI", "[x]\r\ndir=D:\\LOCKED\r\n");
    File("drive_c/WINDOWS/APPS.REG", "REGEDIT4\r\n\r\n[HKEY_USERS\\x]\r\n\"P\"=\"d:\\\\apps\"\r\n");
    // OEM.INF and SETUP.INF hold the same reference; only the HSP at the start keeps the second
    // off the list. README.TXT is passed over because no built-in pattern takes its name, and
    // HIMEM.SYS because the zero byte makes it binary.
    File("drive_c/WINDOWS/OEM.INF", "[x]\r\nsource=D:\\DRIVERS\r\n");
    File("drive_c/WINDOWS/SETUP.INF", "HSP\r\nsource=D:\\DRIVERS\r\n");
    File("drive_c/WINDOWS/README.TXT", "see D:\\README\r\n");
    std::vector<uint8_t> himem = Bytes("MZ");
    himem.push_back(0);
    const std::vector<uint8_t> tail = Bytes("D:\\HIMEM");
    himem.insert(himem.end(), tail.begin(), tail.end());
    File("drive_c/WINDOWS/HIMEM.SYS", himem);
    File("drive_c/WINDOWS/DESKTOP/DOOM.LNK", ShortcutBytes(GameShortcut()));
    File("drive_c/WINDOWS/GAMES.GRP", GroupBytes(GamesGroup()));
    File("drive_d/GAMES/GAMES.BAT", "CD D:\\GAMES\r\n");
    File("net_n/NET.BAT", "D:\\X\r\n");
    File("cdrom_r/SETUP.BAT", "D:\\X\r\n");
    ASSERT_TRUE(platform::SetFileAttributesA("C:\\WINDOWS\\LOCKED.INI",
                                             platform::kFileAttributeReadOnly));
    kvtest::WriteFileText(m.Host("registry.reg"), kRegistryFixture);
  }

  kvtest::TestMachine m;
  RecordingBridge bridge;
  // Declared after bridge and so destroyed before it, which keeps the installed pointer from
  // outliving the bridge it points to.
  ScopedUiBridge install{&bridge};
};

TEST_F(Changer, ScanListsTheReferencesOfTheFixedDrivesAndTheRegistryAndApplyRewritesThem) {
  MakeMachine();
  // The first eleven names stand in the order of expected below, which is compared by index. The
  // group and the shortcut come last, at 11 and 12, because they are read back by their own
  // parsers. A new file has to go into both lists at the same place.
  const std::vector<std::string> filesToCompare = {
      "drive_c/autoexec.bat", "drive_c/WINDOWS/WIN.INI",      "drive_c/WINDOWS/LOCKED.INI",
      "drive_c/WINDOWS/APPS.REG", "drive_c/WINDOWS/OEM.INF", "drive_c/WINDOWS/SETUP.INF",
      "drive_c/WINDOWS/README.TXT", "drive_c/WINDOWS/HIMEM.SYS", "drive_d/GAMES/GAMES.BAT",
      "net_n/NET.BAT",            "cdrom_r/SETUP.BAT",          "drive_c/WINDOWS/GAMES.GRP",
      "drive_c/WINDOWS/DESKTOP/DOOM.LNK"};
  std::vector<std::string> before;
  for (const std::string& f : filesToCompare) before.push_back(Host(f));

  Tesselor changer("C:\\KELVANE", "D:", "E:");
  EXPECT_EQ(changer.App().CdRomLetter(), 'R');
  EXPECT_EQ(changer.App().SearchDrives(), "CD");
  ASSERT_EQ(changer.Scan(), KV_OK);
  // A folder's subfolders are searched before its own files: DESKTOP comes before the files of
  // WINDOWS, and those before AUTOEXEC.BAT in the root. Names come out in upper case, even for the
  // host's autoexec.bat. The value List of Multi stands twice, so one registry value can give more
  // than one item.
  EXPECT_EQ(Descriptions(changer.App()),
            (std::vector<std::string>{
                "\x01" "C:\\WINDOWS\\DESKTOP\\DOOM.LNK",
                "\x01" "C:\\WINDOWS\\APPS.REG",
                "\x01" "C:\\WINDOWS\\GAMES.GRP",
                "\x03" "C:\\WINDOWS\\LOCKED.INI",
                "\x01" "C:\\WINDOWS\\OEM.INF",
                "\x01" "C:\\WINDOWS\\WIN.INI",
                "\x01" "C:\\AUTOEXEC.BAT",
                "\x01" "D:\\GAMES\\GAMES.BAT",
                "\x02" "HKEY_LOCAL_MACHINE\\Software\\Kelvane - Value \"InstallDir\"",
                "\x02" "HKEY_LOCAL_MACHINE\\Software\\Kelvane - Value \"Cdrom\"",
                "\x02" "HKEY_LOCAL_MACHINE\\Software\\Multi - Value \"List\"",
                "\x02" "HKEY_LOCAL_MACHINE\\Software\\Multi - Value \"List\"",
                "\x02" "HKEY_USERS\\.Default\\Env - Value \"Path\"",
                "\x02" "Software\\App - Value \"LastDir\"",
                "\x02" "HKEY_CLASSES_ROOT\\txtfile\\shell\\open\\command - Value \"\"",
            }));
  EXPECT_EQ(changer.App().List().FileCount(), 8u);
  EXPECT_EQ(changer.App().List().RegistryCount(), 7u);
  // Files first (phase 2), then the registry (phase 1): every top-level key reported.
  ASSERT_FALSE(bridge.calls.empty());
  EXPECT_EQ(bridge.calls.front().first, kChangePhaseFiles);
  EXPECT_EQ(bridge.calls.back(), std::make_pair(kChangePhaseRegistry, 100u));
  EXPECT_EQ(bridge.Percents(kChangePhaseRegistry), (std::vector<uint32_t>{25, 50, 75, 100}));
  // Sorted and without equal neighbours means strictly rising: a percentage is reported only when
  // it has grown, however many files lie between two steps.
  const std::vector<uint32_t> files = bridge.Percents(kChangePhaseFiles);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  EXPECT_EQ(std::adjacent_find(files.begin(), files.end()), files.end());
  EXPECT_EQ(files.back(), 100u);

  bridge.calls.clear();
  // One failure does not stop the run. The read-only file gives the error that Apply returns,
  // while all 15 items, 8 files and 7 from the registry, still get their progress report.
  EXPECT_EQ(changer.Apply(), ERR_OS_BASE + platform::kErrorAccessDenied);
  EXPECT_EQ(changer.App().List().FailedCount(), 1u);
  const std::vector<uint32_t> apply = bridge.Percents(kChangePhaseApply);
  EXPECT_EQ(apply.size(), 15u);
  EXPECT_EQ(apply.back(), 100u);

  const std::vector<std::string> expected = {
      "@ECHO OFF\r\nPATH C:\\DOS;E:\\UTILS\r\ne:\\utils\\mouse\r\n",
      "[windows]\r\nload=E:\\TOOLS\\CLOCK.EXE\r\n",
      before[2],   // read-only: refused, reported, unchanged
      "REGEDIT4\r\n\r\n[HKEY_USERS\\x]\r\n\"P\"=\"e:\\\\apps\"\r\n",
      "[x]\r\nsource=E:\\DRIVERS\r\n",
      before[5], before[6], before[7],
      "CD E:\\GAMES\r\n",
      before[9], before[10]};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Host(filesToCompare[i]), expected[i]) << filesToCompare[i];
    EXPECT_EQ(Host(filesToCompare[i]).size(), before[i].size()) << filesToCompare[i];
  }

  const std::vector<uint8_t> group = kvtest::ReadFileBytes(m.Host("drive_c/WINDOWS/GAMES.GRP"));
  EXPECT_EQ(group.size(), before[11].size());
  EXPECT_EQ(WordSum(group), 0);
  platform::ProgramGroup readBack;
  ASSERT_EQ(platform::ReadProgramGroupFile("C:\\WINDOWS\\GAMES.GRP", readBack), 0u);
  EXPECT_EQ(readBack.items[0].command, "E:\\GAMES\\DOOM.EXE -warp 1");
  EXPECT_EQ(readBack.items[0].workingDir, "E:\\GAMES");

  const std::string link = m.Host("drive_c/WINDOWS/DESKTOP/DOOM.LNK");
  EXPECT_EQ(kvtest::ReadFileBytes(link).size(), before[12].size());
  Shortcut shortcut;
  ASSERT_EQ(platform::ReadShortcutFile("C:\\WINDOWS\\DESKTOP\\DOOM.LNK", shortcut), 0u);
  EXPECT_EQ(shortcut.idListPath, "E:\\GAMES\\DOOM.EXE");
  // An outside reader confirms the strings and the volume name, which the engine's own parser
  // could misread in the same way as it was written. Without the tool the test fails; it does not
  // skip the check.
  if (kvtest::Run("command -v lnkinfo >/dev/null") == 0) {
    std::string out;
    ASSERT_EQ(kvtest::Run("lnkinfo " + kvtest::Quote(link), &out), 0) << out;
    EXPECT_NE(out.find("Local path\t\t\t: E:\\GAMES\\DOOM.EXE"), std::string::npos) << out;
    EXPECT_NE(out.find("Working directory\t\t: E:\\GAMES"), std::string::npos) << out;
    EXPECT_NE(out.find("Icon location\t\t\t: e:\\games\\doom.ico"), std::string::npos) << out;
    EXPECT_NE(out.find("Volume name\t\t: E:\\"), std::string::npos) << out;
  } else {
    ADD_FAILURE() << "lnkinfo (liblnk-utils) is not installed";
  }

  std::string registry;
  ASSERT_EQ(platform::ExportRegistry(registry), 0u);
  EXPECT_EQ(registry, kRegistryAfter);

  // A second scan for the old letter finds only what could not be changed.
  Tesselor again("C:\\KELVANE", "D:", "E:");
  ASSERT_EQ(again.Scan(), KV_OK);
  EXPECT_EQ(Descriptions(again.App()),
            (std::vector<std::string>{"\x03" "C:\\WINDOWS\\LOCKED.INI"}));
}

TEST_F(Changer, ThePatternFileChoosesTheFilesLookedAt) {
  File("drive_c/WINDOWS/DESKTOP/DOOM.LNK", ShortcutBytes(GameShortcut()));
  File("drive_c/WINDOWS/README.TXT", "see D:\\README\r\n");
  File("drive_c/DOCS/oldreadme.doc", "see D:\\README\r\n");
  File("drive_c/WINDOWS/WIN.INI", "load=D:\\CLOCK.EXE\r\n");
  struct Case {
    const char* what;
    const char* kvmap;   // null: no KVMAP.DAT
    std::vector<std::string> listed;
  };
  // A missing KVMAP.DAT and an empty one are opposites: the first falls back on the built-in
  // patterns, the second leaves no pattern and so no file. With readme alone, the shortcut and
  // WIN.INI drop out and the two readme files come in.
  const std::vector<Case> cases = {
      {"missing: the built-in patterns", nullptr,
       {"C:\\WINDOWS\\DESKTOP\\DOOM.LNK", "C:\\WINDOWS\\WIN.INI"}},
      {"empty: no file at all", "", {}},
      {"readme only", "// names with README in them\r\nreadme\r\n",
       {"C:\\DOCS\\OLDREADME.DOC", "C:\\WINDOWS\\README.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed for each case, since the file of the case before would still choose the patterns.
    // Removing a file that is not there is no error.
    fs::remove(m.Host("drive_c/KELVANE/KVMAP.DAT"));
    if (c.kvmap != nullptr) File("drive_c/KELVANE/KVMAP.DAT", std::string(c.kvmap));
    Tesselor changer("C:\\KELVANE\\", "D:", "E:");
    changer.Scan();
    std::vector<std::string> listed;
    for (const std::string& d : Descriptions(changer.App())) listed.push_back(d.substr(1));
    EXPECT_EQ(listed, c.listed);
  }
}

TEST_F(Changer, CdRomAndNetworkDrivesAreNeverScannedEvenWhenListed) {
  File("net_n/NET.BAT", "D:\\X\r\n");
  File("cdrom_r/SETUP.BAT", "D:\\X\r\n");
  File("drive_d/A.BAT", "D:\\X\r\n");
  ChangeApp app("C:\\KELVANE");
  EXPECT_EQ(app.DriveType('r'), kDriveTypeCdRom);
  EXPECT_EQ(app.DriveType('N'), kDriveTypeRemote);
  EXPECT_EQ(app.DriveType('Q'), kDriveTypeNoRootDir);
  app.SetOldText("D:");
  // N: and R: are asked for by name here, yet the scan still leaves them out by their type, so D:
  // alone gives a file.
  app.SetSearchDrives("NRD");
  app.ScanFiles();
  EXPECT_EQ(Descriptions(app), std::vector<std::string>{"\x01" "D:\\A.BAT"});
}

TEST_F(Changer, CancelAtTheKthApplyReportStopsThereWithTheEarlierItemsChanged) {
  for (int i = 0; i < 5; ++i) File("drive_c/F" + std::to_string(i) + ".BAT", "D:\\X\r\n");
  Tesselor changer("C:\\KELVANE", "D:", "E:");
  ASSERT_EQ(changer.Scan(), KV_OK);
  ASSERT_EQ(changer.App().List().FileCount(), 5u);
  bridge.cancelPhase = kChangePhaseApply;
  // Five files make 20 percent each. The cancel comes with the second report, at 40, and F1.BAT is
  // already changed by then: an item is written first and reported afterwards, so files 0 and 1
  // are done and 2 to 4 are as they were.
  bridge.cancelAt = 2;
  EXPECT_EQ(changer.Apply(), ERR_CANCELLED);
  EXPECT_EQ(bridge.Percents(kChangePhaseApply), (std::vector<uint32_t>{20, 40}));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Host("drive_c/F" + std::to_string(i) + ".BAT"), i < 2 ? "E:\\X\r\n" : "D:\\X\r\n")
        << i;
  // The next apply starts clear and changes the rest.
  bridge.cancelPhase = 0;
  // The first two files no longer hold the old text, which must not count as a failure, and the
  // cancel of the run before must not carry over.
  EXPECT_EQ(changer.Apply(), KV_OK);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Host("drive_c/F" + std::to_string(i) + ".BAT"), "E:\\X\r\n");
}

TEST_F(Changer, CancelDuringTheRegistryScanKeepsWhatWasFound) {
  File("drive_c/A.BAT", "D:\\X\r\n");
  kvtest::WriteFileText(m.Host("registry.reg"),
                        "REGEDIT4\r\n"
                        "[HKEY_LOCAL_MACHINE\\K1]\r\n\"V\"=\"D:\\\\1\"\r\n"
                        "[HKEY_LOCAL_MACHINE\\K2]\r\n\"V\"=\"D:\\\\2\"\r\n"
                        "[HKEY_LOCAL_MACHINE\\K3]\r\n\"V\"=\"D:\\\\3\"\r\n");
  bridge.cancelPhase = kChangePhaseRegistry;
  // Three keys make steps of 33. The second report, at 66, cancels before K2 is added to the list,
  // so here the report comes ahead of the result, unlike in Apply. What was found in the files and
  // in K1 stays.
  bridge.cancelAt = 2;
  Tesselor changer("C:\\KELVANE", "D:", "E:");
  EXPECT_EQ(changer.Scan(), ERR_CANCELLED);
  EXPECT_EQ(Descriptions(changer.App()),
            (std::vector<std::string>{"\x01" "C:\\A.BAT",
                                      "\x02" "HKEY_LOCAL_MACHINE\\K1 - Value \"V\""}));
  EXPECT_EQ(bridge.Percents(kChangePhaseRegistry), (std::vector<uint32_t>{33, 66}));
}

TEST_F(Changer, CancelDuringTheFileScanStopsTheWholeScan) {
  for (int i = 0; i < 40; ++i) File("drive_c/F" + std::to_string(i) + ".BAT", "D:\\X\r\n");
  kvtest::WriteFileText(m.Host("registry.reg"),
                        "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\K1]\r\n\"V\"=\"D:\\\\1\"\r\n");
  bridge.cancelPhase = kChangePhaseFiles;
  // The very first file report cancels. A list of fewer than 40 files shows that the search really
  // stopped early, and the lack of registry reports that the second half of the scan was not
  // begun.
  bridge.cancelAt = 1;
  Tesselor changer("C:\\KELVANE", "D:", "E:");
  EXPECT_EQ(changer.Scan(), ERR_CANCELLED);
  EXPECT_EQ(changer.App().List().RegistryCount(), 0u);
  EXPECT_LT(changer.App().List().FileCount(), 40u);
  EXPECT_TRUE(bridge.Percents(kChangePhaseRegistry).empty());
}

TEST_F(Changer, WithNothingSelectedApplyChangesNothingAndReportsNothing) {
  File("drive_c/A.BAT", "D:\\X\r\n");
  kvtest::WriteFileText(m.Host("registry.reg"),
                        "REGEDIT4\r\n[HKEY_CURRENT_USER\\K]\r\n\"V\"=\"D:\\\\1\"\r\n");
  Tesselor changer("C:\\KELVANE", "D:", "E:");
  changer.Scan();
  ASSERT_EQ(changer.App().List().FileCount() + changer.App().List().RegistryCount(), 2u);
  // Found items start out selected, which the tests that apply straight after a scan rely on, so
  // both have to be switched off here.
  for (ChangeItem* item = changer.App().List().First(); item; item = item->GetNext())
    item->SetSelected(false);
  bridge.calls.clear();
  const std::string registry = kvtest::ReadFileText(m.Host("registry.reg"));
  EXPECT_EQ(changer.Apply(), KV_OK);
  EXPECT_TRUE(bridge.calls.empty());
  EXPECT_EQ(Host("drive_c/A.BAT"), "D:\\X\r\n");
  EXPECT_EQ(kvtest::ReadFileText(m.Host("registry.reg")), registry);
}

TEST_F(Changer, SelectionChoosesWhatIsChangedAndANewOldTextEmptiesTheList) {
  File("drive_c/A.BAT", "D:\\X\r\n");
  File("drive_c/B.BAT", "D:\\Y\r\n");
  Tesselor changer("C:\\KELVANE", "D:", "E:");
  changer.Scan();
  ChangeItem* first = changer.App().List().First();
  ASSERT_NE(first, nullptr);
  first->SetSelected(false);
  EXPECT_EQ(changer.Apply(), KV_OK);
  EXPECT_EQ(Host("drive_c/A.BAT"), "D:\\X\r\n");
  EXPECT_EQ(Host("drive_c/B.BAT"), "E:\\Y\r\n");
  // The listed items were found for D: and mean nothing for another old text, so setting one
  // empties the list. With no old text at all, FileHasReference answers 0 and Apply succeeds with
  // nothing to do.
  changer.App().SetOldText("C:");
  EXPECT_TRUE(changer.App().List().Empty());
  changer.App().SetOldText(nullptr);
  EXPECT_EQ(changer.App().FileHasReference("C:\\", "A.BAT"), 0);
  EXPECT_EQ(changer.Apply(), KV_OK);
}

}  // namespace

namespace {

TEST(KvctlLetters, RunsAScanAndAnApplyForEachPairOfLetters) {
  kvtest::TempDir machine;
  kvtest::WriteFileText(machine / "machine.ini",
                        "[machine]\nprogram_dir = C:\\KELVANE\n"
                        "[drives]\nC = drive_c\nD = drive_d\nR = cdrom_r, cdrom\n");
  fs::create_directories(machine / "drive_c/KELVANE");
  fs::create_directories(machine / "drive_d");
  fs::create_directories(machine / "cdrom_r");
  // With *.bat as the only pattern WIN.INI is not looked at, so its D:\CLOCK.EXE stays. The
  // patterns do not touch the registry, whose value is changed all the same.
  kvtest::WriteFileText(machine / "drive_c/KELVANE/KVMAP.DAT", "*.bat\n");
  kvtest::WriteFileText(machine / "drive_c/AUTOEXEC.BAT", "D:\\MOUSE\r\nE:\\X\r\n");
  kvtest::WriteFileText(machine / "drive_c/WIN.INI", "load=D:\\CLOCK.EXE\r\n");
  kvtest::WriteFileText(machine / "registry.reg",
                        "REGEDIT4\r\n[HKEY_CURRENT_USER\\App]\r\n\"Dir\"=\"d:\\\\app\"\r\n");
  std::string out;
  // D: becomes E: after E: became F:, as a batch file lists them.
  ASSERT_EQ(kvtest::Run(kvtest::Quote(KVCTL_PATH) + " --machine " + kvtest::Quote(machine.path()) +
                            " letters E: F: D: E: 2>/dev/null",
                        &out),
            0)
      << out;
  // AUTOEXEC.BAT stands in both passes, once for E:\X and once for D:\MOUSE; the registry value
  // refers to d: and so appears only in the second. Standard error is dropped by the command, so
  // this is the tool's whole standard output, with its line end.
  EXPECT_EQ(out,
            "{\"passes\":["
            "{\"old\":\"E:\",\"new\":\"F:\",\"scan\":0,\"items\":["
            "{\"kind\":1,\"text\":\"C:\\\\AUTOEXEC.BAT\",\"result\":0}],\"apply\":0},"
            "{\"old\":\"D:\",\"new\":\"E:\",\"scan\":0,\"items\":["
            "{\"kind\":1,\"text\":\"C:\\\\AUTOEXEC.BAT\",\"result\":0},"
            "{\"kind\":2,\"text\":\"App - Value \\\"Dir\\\"\",\"result\":0}],\"apply\":0}"
            "],\"result\":0,\"stopResult\":0}\n");
  // The order of the pairs matters: with D: to E: first, D:\MOUSE would become E:\MOUSE, and the
  // pass from E: to F: would then carry it on to F:\MOUSE.
  EXPECT_EQ(kvtest::ReadFileText(machine / "drive_c/AUTOEXEC.BAT"), "E:\\MOUSE\r\nF:\\X\r\n");
  EXPECT_EQ(kvtest::ReadFileText(machine / "drive_c/WIN.INI"), "load=D:\\CLOCK.EXE\r\n");
  EXPECT_NE(kvtest::ReadFileText(machine / "registry.reg").find("\"Dir\"=\"e:\\\\app\""),
            std::string::npos);
}

}  // namespace

}  // namespace drive_letters_change_test
