// The utility library's functions, the resource strings, the registry key, the switches and
// the site that hands the database's calls to the callback of each cookie.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>

#include "kvutil/file_database.h"
#include "mover/mover_app.h"
#include "mover/utility/yfunctions.h"
#include "mover/utility/yregistry.h"
#include "mover/utility/yresources.h"
#include "mover/utility/ysite.h"
#include "mover/utility/ywizard.h"
#include "mover/varnolde/ids.h"
#include "mover_fixture.h"
#include "platform/winfile.h"

// This file's names stay its own when test files are compiled together.
namespace utility_test {

namespace {

namespace pf = platform::forms;

using namespace utility;
namespace fs = std::filesystem;

TEST(MoverUtility, SplitPathCutsDriveDirectoryNameAndExtension) {
  struct Case {
    const char* path;
    const char* drive;
    const char* directory;
    const char* name;
    const char* extension;
  };
  const Case cases[] = {
      {"C:\\APPS\\TOOL\\TOOL.EXE", "C:", "\\APPS\\TOOL\\", "TOOL", ".EXE"},
      {"C:\\", "C:", "\\", "", ""},
      {"C:", "C:", "", "", ""},
      {"D:\\DEST", "D:", "\\", "DEST", ""},
      {"D:\\DEST\\", "D:", "\\DEST\\", "", ""},
      {"C:\\DIR.X\\NAME", "C:", "\\DIR.X\\", "NAME", ""},
      {"archive.tar.gz", "", "", "archive.tar", ".gz"},
      {"\\\\server\\share\\dir\\a.txt", "\\\\server\\share", "\\dir\\", "a", ".txt"},
      {"\\\\server\\share", "\\\\server\\share", "", "", ""},
      {"C:/apps/tool.exe", "C:", "/apps/", "tool", ".exe"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand, so that a part which SSplitPath leaves untouched fails where an empty
    // string is expected.
    std::string drive = "x", directory = "x", name = "x", extension = "x";
    SSplitPath(c.path, &drive, &directory, &name, &extension);
    EXPECT_EQ(drive, c.drive) << c.path;
    EXPECT_EQ(directory, c.directory) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(extension, c.extension) << c.path;
  }
}

// Either kind of separator counts, also mixed, but the pair must stand at the very start: the
// doubled one in C:\\x does not make a UNC path.
TEST(MoverUtility, UncPathsStartWithTwoSeparators) {
  const std::pair<const char*, bool> cases[] = {
      {"\\\\server\\share", true}, {"//server/share", true}, {"\\/x", true}, {"\\dir", false},
      {"C:\\", false},             {"", false},               {"\\", false},   {"C:\\\\x", false},
  };
  for (const auto& [path, unc] : cases) EXPECT_EQ(IsUNCPath(path), unc) << path;
}

TEST(MoverUtility, CompactPathKeepsTheRootAndTheNameAsLongAsTheyFit) {
  // Measures one unit for each character, so the widths below are plain character counts and need
  // no font.
  const auto characters = [](const std::string& text) { return static_cast<int>(text.size()); };
  const std::string tool = "C:\\APPS\\TOOL\\TOOL.EXE";   // 21 characters
  // Shortening goes in stages: leading folders give way to dots first, then the root goes, then
  // the dots before the name, and at last the name itself is cut. At 20 the result
  // C:\...\TOOL\TOOL.EXE is exactly 20 long; at 18 TOOL no longer fits, which leaves 15
  // characters. At width 2 the three dots come back although they are wider, so a caller can't
  // rely on the result fitting at very small widths.
  const std::pair<int, const char*> cases[] = {
      {40, "C:\\APPS\\TOOL\\TOOL.EXE"}, {21, "C:\\APPS\\TOOL\\TOOL.EXE"}, {20, "C:\\...\\TOOL\\TOOL.EXE"},
      {18, "C:\\...\\TOOL.EXE"},        {12, "...\\TOOL.EXE"},          {8, "TOOL.EXE"},
      {7, "TOOL..."},                   {4, "T..."},                    {2, "..."},
  };
  for (const auto& [width, expected] : cases) EXPECT_EQ(CompactPath(tool, width, characters), expected) << width;
  // The server and share stay together as the root. The result is exactly 27 characters; keeping
  // \tool as well would take 32.
  EXPECT_EQ(CompactPath("\\\\server\\share\\apps\\tool\\file.txt", 27, characters),
            "\\\\server\\share\\...\\file.txt");
}

TEST(MoverUtility, FitFilePathToWindowFitsTheEditsWidth) {
  auto* form = new pf::TForm(nullptr);
  auto* edit = new pf::TEdit(form);
  edit->SetParent(form);
  edit->SetBounds(0, 0, 120, 21);
  // The bitmap is there only for its canvas: with the edit's font it measures the fitted text
  // independently of the function under test.
  pf::TBitmap scratch(1, 1);
  scratch.Canvas().Font.Assign(edit->Font());
  const std::string longPath = "C:\\WINDOWS\\Start Menu\\Programs\\Accessories\\System Tools\\Tool.lnk";
  const std::string fitted = FitFilePathToWindow(edit, longPath);
  // The limit is the client width, the room inside the edit, and not the 120 given to its bounds.
  EXPECT_LE(scratch.Canvas().TextWidth(fitted), edit->ClientWidth());
  EXPECT_EQ(fitted.substr(0, 6), "C:\\...") << fitted;
  EXPECT_EQ(fitted.substr(fitted.size() - 8), "Tool.lnk") << fitted;
  EXPECT_EQ(FitFilePathToWindow(edit, "C:\\APPS"), "C:\\APPS");
  form->Free();
}

TEST(MoverUtility, DiskSizesShowThreeDigitsCutNotRounded) {
  // The pairs sit on both sides of each change of format. 10239 bytes are 9.999 KB and show as
  // 9.99, where rounding would give 10.0; 1048575 bytes stay at 1023 KB and do not become 1024 KB.
  // Whole numbers from 1000 to 1023 keep their four digits.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {10239, "9.99 KB"},
      {10240, "10.0 KB"},
      {1048575, "1023 KB"},
      {1048576, "1.00 MB"},
      {123456789, "117 MB"},
      {5ull << 30, "5.00 GB"},
      {std::numeric_limits<uint64_t>::max(), "15.9 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatDiskSizeAsString(bytes), text) << bytes;
}

TEST(MoverUtility, TheSpaceOfAnActionListIsTheSumOfItsFileSizesIn64Bits) {
  void* object = nullptr;
  ASSERT_EQ(kvutil::CreateActionList(kvutil::IID_IKVActionList, &object), com::S_OK);
  auto* list = static_cast<kvutil::IKVActionList*>(object);
  EXPECT_EQ(GetActionListDiskSpace(list), 0u);
  EXPECT_EQ(GetActionListDiskSpace(nullptr), 0u);
  // The sizes add up to 0xFFFFFFFF + 15, just past 32 bits; a 32-bit sum would wrap round to 14.
  // The zero entry becomes a folder action, which adds nothing.
  for (uint32_t size : {10u, 0u, 0xFFFFFFFFu, 5u}) {
    kvutil::_tagAction action{};
    action.dwAction = size ? kvutil::kActionMoveFile : kvutil::kActionCreateDirectory;
    action.dwFromPathSize = size;
    com::ULONG position = 0;
    ASSERT_EQ(list->AddAction(&action, &position), com::S_OK);
  }
  EXPECT_EQ(GetActionListDiskSpace(list), 0xFFFFFFFFull + 15);
  list->Release();
}

TEST(MoverUtility, FilesCanBeCreatedInAWritableFolderOnlyAndTheProbeGoes) {
  movertest::DriveMachine machine;
  movertest::ScriptedBoxes boxes;
  fs::create_directories(machine.Host("drive_c/APPS"));
  fs::create_directories(machine.Host("drive_f/DISC"));
  EXPECT_TRUE(CanCreateFileInPath("C:\\APPS", true));
  EXPECT_TRUE(CanCreateFileInPath("C:\\APPS\\", true));
  // Two probes have succeeded here, so an empty folder shows that each removed the file it made.
  EXPECT_TRUE(fs::is_empty(machine.Host("drive_c/APPS")));
  EXPECT_EQ(boxes.Count(), 0u);
  // The CD-ROM drive's folder is read-only.
  EXPECT_FALSE(CanCreateFileInPath("F:\\DISC", false));
  EXPECT_EQ(boxes.Count(), 0u);
  // The second argument decides whether a failure is shown: the same folder failed without a box
  // above and now gives exactly one.
  EXPECT_FALSE(CanCreateFileInPath("F:\\DISC", true));
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_EQ(boxes.Texts()[0], "F:\\DISC\nThe media is write protected.");
  EXPECT_EQ(boxes.Requests()[0].flags, pf::MB_OK | pf::MB_ICONERROR);
  EXPECT_FALSE(CanCreateFileInPath("C:\\MISSING", false));
}

TEST(MoverUtility, FoldersAreCreatedLevelByLevel) {
  movertest::DriveMachine machine;
  EXPECT_FALSE(DirExists("D:\\A"));
  // None of the three folders exists yet, so one call has to make A, then B, then C.
  EXPECT_TRUE(SCreateDirectory("D:\\A\\B\\C"));
  EXPECT_TRUE(DirExists("D:\\A\\B\\C"));
  EXPECT_TRUE(fs::is_directory(machine.Host("drive_d/A/B/C")));
  // A folder that already exists counts as success, and a trailing separator does no harm.
  EXPECT_TRUE(SCreateDirectory("D:\\A\\B\\"));
  EXPECT_FALSE(SCreateDirectory("F:\\NEW"));   // a CD-ROM takes no change
  EXPECT_FALSE(SCreateDirectory(""));
  EXPECT_TRUE(DirExists("C:\\"));
}

TEST(MoverUtility, RegistryValuesAreReadAgainstTheirDefault) {
  movertest::DriveMachine machine;
  YRegistryKey key;
  EXPECT_FALSE(key.OpenKey(platform::HKEY_CURRENT_USER, "Software\\Orvanta\\Mover"));
  // A key that failed to open can still be asked: the default comes back.
  EXPECT_EQ(key.GetValue("ScannedDrives", "CD"), "CD");
  ASSERT_TRUE(key.CreateKey(platform::HKEY_CURRENT_USER, "Software\\Orvanta\\Mover", platform::kKeyWrite));
  // Stores an empty text on purpose, to tell a value that is empty from one that is missing.
  EXPECT_TRUE(key.SetValue("ScannedDrives", ""));
  const uint32_t number = 7;
  ASSERT_EQ(platform::RegSetValueExA(platform::HKEY_CURRENT_USER, "Number", platform::REG_DWORD,
                                     reinterpret_cast<const uint8_t*>(&number), sizeof number),
            0u);
  YRegistryKey reader;
  ASSERT_TRUE(reader.OpenKey(platform::HKEY_CURRENT_USER, "Software\\Orvanta\\Mover"));
  // The stored empty text wins over the default; only a missing value gives CD, as the next check
  // shows.
  EXPECT_EQ(reader.GetValue("ScannedDrives", "CD"), "");
  EXPECT_EQ(reader.GetValue("Missing", "CD"), "CD");
  YRegistryKey root;
  // An empty subkey name opens the root key itself, where the number was written.
  ASSERT_TRUE(root.OpenKey(platform::HKEY_CURRENT_USER, ""));
  // The value exists but is a DWORD and not text, so it is treated like a missing one.
  EXPECT_EQ(root.GetValue("Number", "fallback"), "fallback");
}

TEST(MoverSwitches, OnlyAnArgumentStartingWithADashSelectsByItsNextLetter) {
  struct Case {
    std::vector<std::string> arguments;
    bool dryRun, drivesOnly;
  };
  // Only the character right after a leading dash counts, in either case: -do is a dry run and
  // nothing more, while --d and "- d" select nothing. Unknown letters are passed over, and
  // separate arguments add up, so -x -D -o sets both switches.
  const Case cases[] = {
      {{"-D"}, true, false},
      {{"-d"}, true, false},
      {{"-o"}, false, true},
      {{"-O"}, false, true},
      {{"-do"}, true, false},
      {{"-od"}, false, true},
      {{"- d"}, false, false},
      {{"-", "d"}, false, false},
      {{"C:\\My-Data\\TOOL.EXE"}, false, false},
      {{"C:\\PROGRA~1\\SHFTWL32\\SHIFTWEL.EXE", "X-o"}, false, false},
      {{"/d"}, false, false},
      {{"--d"}, false, false},
      {{"-x", "-D", "-o"}, true, true},
      {{}, false, false},
  };
  for (const Case& c : cases) {
    const mover::MoverSwitches s = mover::ParseSwitches(c.arguments);
    // The brackets keep the arguments apart in a failure message: [-][d] is not [- d].
    std::string line;
    for (const auto& a : c.arguments) line += "[" + a + "]";
    EXPECT_EQ(s.dryRun, c.dryRun) << line;
    EXPECT_EQ(s.drivesOnly, c.drivesOnly) << line;
  }
}

TEST(MoverResources, StringsAreFormattedWithoutReadingTheirArgumentsAgain) {
  EXPECT_EQ(YLoadString(res::kStrTitle), "Shiftwell");
  EXPECT_EQ(YLoadString(4711), "");
  EXPECT_EQ(YFormatText("%1 to %2", {"C:\\A", "D:\\B"}), "C:\\A to D:\\B");
  // The first argument is itself the text %2. It must come out as it is, since file names may hold
  // percent signs: %2 becomes x, %1 becomes %2, and %% becomes a single percent sign.
  EXPECT_EQ(YFormatText("%2%1 100%%", {"%2", "x"}), "x%2 100%");
  // A placeholder without an argument becomes empty text.
  EXPECT_EQ(YFormatText("%3|%1", {"a"}), "|a");
  EXPECT_EQ(YFormatString(1300, {"C:\\APPS\\TOOL\\TOOL.EXE", "D:\\DEST\\TOOL.EXE"}),
            "Move C:\\APPS\\TOOL\\TOOL.EXE to D:\\DEST\\TOOL.EXE");
  EXPECT_FALSE(YLoadPicture(res::kIconProgram).Empty());
  EXPECT_TRUE(YLoadPicture(4711).Empty());
  EXPECT_NE(YFindDialog(res::kDlgDriveSelect), nullptr);
  EXPECT_EQ(YFindDialog(4711), nullptr);
}

TEST(MoverResources, EveryDatabaseResultHasAText) {
  // 12 is a result without a text of its own, so this is the general text that the known results
  // must differ from.
  const std::string other = YBaseWizard::DatabaseResultText(12);
  EXPECT_FALSE(other.empty());
  std::set<std::string> texts;
  for (long result : {0L, 1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L, 9L, 10L, 11L, 16L}) {
    const std::string text = YBaseWizard::DatabaseResultText(result);
    EXPECT_FALSE(text.empty()) << result;
    EXPECT_NE(text, other) << result;
    texts.insert(text);
  }
  // Thirteen results went in, so at most one pair can share a text.
  EXPECT_GE(texts.size(), 12u);   // 7 and 8 may share theirs
  EXPECT_EQ(YBaseWizard::DatabaseResultText(-1), other);
  EXPECT_EQ(YBaseWizard::DatabaseResultText(17), other);
}

// A callback that records what reached it.
class RecordingCallback : public YDatabaseCallback {
 public:
  // Each call is kept as one line of text with its arguments, so a single comparison checks the
  // calls, their values and their order.
  void Progress(long current, long total) override { calls.push_back("progress " + std::to_string(current) + "/" + std::to_string(total)); }
  void Done(long result) override { calls.push_back("done " + std::to_string(result)); }
  // Leaves no line in the list, so QueryContinue does not show in the calls expected below.
  bool IsCancelled() override { return cancelled; }
  void Status(short code, const std::string& text) override { calls.push_back("status " + std::to_string(code) + " " + text); }
  long Query(short code, const std::string& text, long value) override {
    calls.push_back("query " + std::to_string(code) + " " + text + " " + std::to_string(value));
    return answer;
  }
  void BeforeAction(const kvutil::_tagAction& action) override { calls.push_back("action " + std::to_string(action.dwAction)); }
  std::vector<std::string> calls;
  bool cancelled = false;
  long answer = 0;
};

TEST(MoverSite, EachCallGoesToTheCallbackOfItsCookieOnly) {
  auto* site = new YWizardSite;
  // The third is never registered but still has a cookie to call the site with.
  RecordingCallback first, second, stranger;
  site->Register(&first);
  site->Register(&second);
  kvutil::_tagAction action{};
  action.dwAction = 3;
  EXPECT_EQ(site->Progress(first.CookieOf(), 2, 9), com::S_OK);
  EXPECT_EQ(site->Status(first.CookieOf(), 9, "C:\\APPS\\TOOL"), com::S_OK);
  // A null text must reach the callback as an empty string, which gives the line "status 4 " with
  // nothing after the blank.
  EXPECT_EQ(site->Status(second.CookieOf(), 4, nullptr), com::S_OK);
  EXPECT_EQ(site->BeforeAction(second.CookieOf(), &action), com::S_OK);
  second.answer = 1;
  // Query hands back the answer of the callback asked: 0 from the first, 1 from the second.
  EXPECT_EQ(site->Query(first.CookieOf(), 1, "D:\\", 3), 0);
  EXPECT_EQ(site->Query(second.CookieOf(), 1, "E:\\", 2), 1);
  // 1 means go on; once the callback reports that it is cancelled, the same call gives 0.
  EXPECT_EQ(site->QueryContinue(first.CookieOf()), 1);
  first.cancelled = true;
  EXPECT_EQ(site->QueryContinue(first.CookieOf()), 0);
  EXPECT_EQ(site->Done(second.CookieOf(), 16), com::S_OK);
  // A cookie of no registered callback: nothing reaches anyone; stop, and no.
  EXPECT_EQ(site->Progress(stranger.CookieOf(), 1, 1), com::S_OK);
  EXPECT_EQ(site->QueryContinue(stranger.CookieOf()), 0);
  EXPECT_EQ(site->Query(stranger.CookieOf(), 1, "C:\\", 3), com::S_FALSE);
  EXPECT_EQ(site->Done(stranger.CookieOf(), 0), com::S_OK);
  EXPECT_TRUE(stranger.calls.empty());
  EXPECT_EQ(first.calls, (std::vector<std::string>{"progress 2/9", "status 9 C:\\APPS\\TOOL", "query 1 D:\\ 3"}));
  EXPECT_EQ(second.calls, (std::vector<std::string>{"status 4 ", "action 3", "query 1 E:\\ 2", "done 16"}));
  // Unregistered and detached callbacks hear nothing more.
  site->Unregister(&first);
  site->Progress(first.CookieOf(), 5, 5);
  // Detach drops the callbacks still registered: the second was never unregistered, yet its list
  // stays at four lines.
  site->Detach();
  site->Done(second.CookieOf(), 0);
  EXPECT_EQ(first.calls.size(), 3u);
  EXPECT_EQ(second.calls.size(), 4u);
  void* asked = nullptr;
  EXPECT_EQ(site->QueryInterface(kvutil::IID_IKVActionList, &asked), com::E_NOINTERFACE);
  EXPECT_EQ(site->QueryInterface(kvutil::IID_IKVFileDataBaseSite, &asked), com::S_OK);
  // The site starts with one reference and the successful QueryInterface added another, while the
  // refused one added none. Two releases therefore bring the count to 0.
  EXPECT_EQ(site->Release(), 1u);
  EXPECT_EQ(site->Release(), 0u);
}

}  // namespace

}  // namespace utility_test
