// A whole move on a machine, from a client of the module: an application folder with its
// shortcuts, INI files, PIF file, AUTOEXEC.BAT and registry values moves to D:\DEST, checked
// with outside tools (lnkinfo, file, a Python INI reader) and a golden registry text; a
// decoy folder whose name starts like the application's stays as it is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cstring>
#include <filesystem>
#include <map>

#include "kvutil/kvutil.h"
#include "kvutil_fixture.h"
#include "move_fixture.h"
#include "platform/registry.h"
#include "platform/shortcut.h"
#include "platform/winfile.h"

namespace {

using namespace kvutil;
using com::S_OK;
namespace fs = std::filesystem;
using kvtest::Quote;

constexpr uint32_t kPatience = 60000;   // ms before a pump gives up (a hang, not a timing)

class MoveMachineCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::InstallModule(machine_);
    std::string output;
    ASSERT_EQ(kvtest::RunRegistrationTool(machine_, false, &output), 0) << output;
    Put("drive_c/APPS/TOOL/TOOL.EXE", "MZ the tool");
    Put("drive_c/APPS/TOOL/README.TXT", "Read me: the tool lives in C:\\APPS\\TOOL.\r\n");
    Put("drive_c/APPS/TOOL/TOOL.INI",
        "[Paths]\r\nHome=C:\\APPS\\TOOL\r\nC:\\APPS\\TOOL\\DATA=time: 12:00\r\n"
        "Data=c:\\apps\\tool\\DATA\\SAVES\r\n");
    Put("drive_c/APPS/TOOL/DATA/SAVES/GAME1.SAV", std::string("\0\1\2save", 7));
    Put("drive_c/APPS/TOOL/DATA/LEVELS.DAT", "levels");
    Put("drive_c/APPLE/APPLE.TXT", "C:\\APPLE and C:\\APPS\\TOOLBOX");
    Put("drive_c/WINDOWS/WIN.INI", "[Extensions]\r\ntol=C:\\APPS\\TOOL\\TOOL.EXE ^.tol\r\n");
    Put("drive_c/WINDOWS/SYSTEM.INI", "[386Enh]\r\ndevice=C:\\APPS\\TOOL\\TOOL.386\r\n");
    Put("drive_c/WINDOWS/TOOLS.INI", "[Tool]\r\nPath=C:\\APPS\\TOOL\r\nApple=C:\\APPLE\r\n");
    Put("drive_c/WINDOWS/NOTEPAD.EXE", "MZ notepad");
    std::string pif(0x180, '\0');
    pif.replace(0x24, 20, "C:\\APPS\\TOOL\\TOOL.EXE");
    pif.replace(0x65, 12, "C:\\APPS\\TOOL");
    pif.replace(0x171, 16, std::string("MICROSOFT PIFEX\0", 16));
    Put("drive_c/WINDOWS/PIF/TOOL.PIF", pif);
    Put("drive_c/AUTOEXEC.BAT", "SET PATH=C:\\WINDOWS;C:\\APPS\\TOOL\r\nSET APPLE=C:\\APPLE\r\n");
    fs::create_directories(machine_.Host("drive_c/WINDOWS/Start Menu/Programs"));
    fs::create_directories(machine_.Host("drive_d"));
    Link("C:\\WINDOWS\\Start Menu\\Programs\\Tool.lnk", "C:\\APPS\\TOOL\\TOOL.EXE", nullptr,
         "C:\\APPS\\TOOL\\TOOL.EXE", "C:\\APPS\\TOOL");
    Link("C:\\WINDOWS\\Start Menu\\Programs\\Tool Readme.lnk", "C:\\WINDOWS\\NOTEPAD.EXE",
         "C:\\APPS\\TOOL\\README.TXT", nullptr, nullptr);
    ASSERT_TRUE(platform::SetFileAttributesA("C:\\APPS\\TOOL\\README.TXT",
                                             platform::kFileAttributeReadOnly));
    SetText(platform::HKEY_CURRENT_USER, "Software\\Tool", "Home", "C:\\APPS\\TOOL");
    SetText(platform::HKEY_CURRENT_USER, "Software\\Apple", "Home", "C:\\APPLE");
    SetText(platform::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Setup",
            "BootDir", "C:\\");
    SetText(platform::HKEY_LOCAL_MACHINE, "Software\\Tool\\Files", "C:\\APPS\\TOOL\\TOOL.EXE",
            "registered");
    ASSERT_EQ(com::CoInitialize(nullptr), S_OK);
    database_ = Create<IKVFileDataBase>("Orvanta.FileDataBase", IID_IKVFileDataBase);
    ASSERT_NE(database_, nullptr);
  }
  void TearDown() override {
    if (database_) database_->Release();
    // Every worker ends before the apartment goes.
    com::CoPumpUntil([&] { return std::all_of(sites_.begin(), sites_.end(),
                                              [](auto& s) { return s.refs == 1; }); },
                     kPatience);
    com::CoUninitialize();
  }
  template <class T>
  T* Create(const char* progId, const com::IID& iid) {
    return kvtest::CreateByProgId<T>(progId, iid);
  }
  void Put(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(machine_.Host(relative)).parent_path());
    kvtest::WriteFileText(machine_.Host(relative), text);
  }
  static void SetText(platform::HKEY root, const char* key, const char* name, const char* value) {
    kvtest::SetRegistryText(root, key, name, value);
  }
  void Link(const char* path, const char* target, const char* arguments, const char* icon,
            const char* workingDir) {
    kvtest::WriteLink(path, target, arguments, icon, workingDir);
  }
  // Runs one worker call and waits for its Done.  The site lives as long as the test: the
  // worker lets go of it after its Done.
  template <class Call>
  LONG RunWorker(Call call) {
    kvtest::RecordingSite& site = sites_.emplace_back();
    EXPECT_EQ(call(&site), S_OK);
    EXPECT_TRUE(com::CoPumpUntil([&] { return !site.results.empty(); }, kPatience));
    EXPECT_EQ(site.results.size(), 1u);
    return site.results.empty() ? -1 : site.results[0];
  }
  // The sha256 manifest of a host folder: "HASH  relative path" lines (attribute stores left
  // out).
  std::string Manifest(const std::string& relative, const std::string& leaveOut = ":") {
    std::string output;
    const std::string command = "cd " + Quote(machine_.Host(relative)) +
                                " && find . -type f ! -name '*:*' ! -name " + Quote(leaveOut) +
                                " -print0 | sort -z | "
                                "xargs -0 sha256sum";
    EXPECT_EQ(kvtest::Run(command, &output), 0) << output;
    return output;
  }
  std::string Tool(const std::string& command) {
    std::string output;
    EXPECT_EQ(kvtest::Run(command + " 2>&1", &output), 0) << command << "\n" << output;
    return output;
  }
  // A value of an INI file read by Python, splitting lines at '=' only.
  std::string IniValue(const std::string& relative, const char* section, const char* key) {
    const std::string script =
        "import configparser,sys\n"
        "p=configparser.ConfigParser(delimiters=('=',),interpolation=None,strict=False)\n"
        "p.optionxform=str\n"
        "p.read(sys.argv[1])\n"
        "print(p[sys.argv[2]][sys.argv[3]],end='')\n";
    return Tool("python3 -c " + Quote(script) + " " + Quote(machine_.Host(relative)) + " " +
                Quote(section) + " " + Quote(key));
  }
  std::vector<std::string> Codes(IKVActionList* list) {
    std::vector<std::string> codes;
    com::ULONG position = 0;
    list->GetFirstActionPosition(&position);
    while (position) {
      _tagAction action{};
      list->GetAction(position, &action);
      codes.push_back(std::to_string(action.dwAction));
      if (list->GetNextActionPosition(&position) != S_OK) break;
    }
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
  }
  std::string Registry() {
    std::string text;
    EXPECT_EQ(platform::ExportRegistry(text), 0u);
    return text;
  }
  // Update, scan for the Start Menu shortcut, and perform; the move's result.
  LONG UpdateScanPerform(LONG doIt, IKVActionList* results) {
    EXPECT_EQ(database_->InitNew(), S_OK);
    EXPECT_EQ(RunWorker([&](kvtest::RecordingSite* site) { return database_->Update(1, site); }),
              kResultSuccess);
    IKVActionList* actions = Create<IKVActionList>("Orvanta.ActionList", IID_IKVActionList);
    char given[] = "C:\\WINDOWS\\Start Menu\\Programs\\Tool.lnk";
    char* paths[] = {given};
    EXPECT_EQ(RunWorker([&](kvtest::RecordingSite* site) {
                return database_->ScanForMove(2, site, paths, 1, actions);
              }),
              kResultSuccess);
    char base[] = "D:\\DEST\\";
    LONG result = RunWorker([&](kvtest::RecordingSite* site) {
      return database_->PerformMoveActions(3, site, doIt, base, actions, results);
    });
    actions->Release();
    return result;
  }

  std::deque<kvtest::RecordingSite> sites_;
  kvtest::TestMachine machine_;
  IKVFileDataBase* database_ = nullptr;
};

TEST_F(MoveMachineCheck, TheToolMovesWithEveryReference) {
  // The files no fix-up touches: their manifest must come through the move unchanged.
  const std::string apple = Manifest("drive_c/APPLE");
  const std::string untouched = Manifest("drive_c/APPS/TOOL", "TOOL.INI");
  IKVActionList* results = Create<IKVActionList>("Orvanta.ActionList", IID_IKVActionList);
  ASSERT_EQ(UpdateScanPerform(1, results), kResultSuccess);
  EXPECT_EQ(Codes(results), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  results->Release();

  EXPECT_FALSE(fs::exists(machine_.Host("drive_c/APPS/TOOL")));
  EXPECT_TRUE(fs::exists(machine_.Host("drive_c/APPS")));
  EXPECT_EQ(Manifest("drive_d/DEST", "TOOL.INI"), untouched);
  EXPECT_EQ(Manifest("drive_c/APPLE"), apple);
  EXPECT_EQ(platform::GetFileAttributesA("D:\\DEST\\README.TXT") & platform::kFileAttributeReadOnly,
            platform::kFileAttributeReadOnly);

  const std::string links = machine_.Host("drive_c/WINDOWS/Start Menu/Programs/");
  const std::string tool = Tool("lnkinfo " + Quote(links + "Tool.lnk"));
  EXPECT_NE(tool.find("D:\\DEST\\TOOL.EXE"), std::string::npos) << tool;
  EXPECT_NE(tool.find("Working directory\t\t: D:\\DEST\n"), std::string::npos) << tool;
  EXPECT_EQ(tool.find("C:\\APPS"), std::string::npos) << tool;
  const std::string readme = Tool("lnkinfo " + Quote(links + "Tool Readme.lnk"));
  EXPECT_NE(readme.find("D:\\DEST\\README.TXT"), std::string::npos) << readme;
  EXPECT_NE(readme.find("C:\\WINDOWS\\NOTEPAD.EXE"), std::string::npos) << readme;

  const std::string pif = Tool("file -b " + Quote(machine_.Host("drive_c/WINDOWS/PIF/TOOL.PIF")));
  EXPECT_EQ(pif, "Windows Program Information File for D:\\DEST\\TOOL.EXE, directory=D:\\DEST\n");

  EXPECT_EQ(IniValue("drive_d/DEST/TOOL.INI", "Paths", "Home"), "D:\\DEST");
  EXPECT_EQ(IniValue("drive_d/DEST/TOOL.INI", "Paths", "C:\\APPS\\TOOL\\DATA"), "time: 12:00");
  EXPECT_EQ(IniValue("drive_d/DEST/TOOL.INI", "Paths", "Data"), "D:\\DEST\\DATA\\SAVES");
  EXPECT_EQ(IniValue("drive_c/WINDOWS/WIN.INI", "Extensions", "tol"), "D:\\DEST\\TOOL.EXE ^.tol");
  EXPECT_EQ(IniValue("drive_c/WINDOWS/TOOLS.INI", "Tool", "Path"), "D:\\DEST");
  EXPECT_EQ(IniValue("drive_c/WINDOWS/TOOLS.INI", "Tool", "Apple"), "C:\\APPLE");
  EXPECT_EQ(IniValue("drive_c/WINDOWS/SYSTEM.INI", "386Enh", "device"), "D:\\DEST\\TOOL.386");
  EXPECT_EQ(kvtest::ReadFileText(machine_.Host("drive_c/AUTOEXEC.BAT")),
            "SET PATH=C:\\WINDOWS;D:\\DEST\r\nSET APPLE=C:\\APPLE\r\n");

  const std::string golden = KV_SOURCE_DIR "/tests/kvutil/move_machine.reg";
  if (getenv("KV_WRITE_GOLDEN")) kvtest::WriteFileText(golden, Registry());
  EXPECT_EQ(Registry(), kvtest::ReadFileText(golden));
  EXPECT_FALSE(fs::exists(machine_.Host("drive_c/PROGRA~1/KELVANE/KVInit.INI")));
}

TEST_F(MoveMachineCheck, ADryRunLeavesTheMachineAndReportsEveryCode) {
  const std::string before = Manifest("drive_c") + Manifest("drive_d");
  const std::string registry = Registry();
  IKVActionList* results = Create<IKVActionList>("Orvanta.ActionList", IID_IKVActionList);
  ASSERT_EQ(UpdateScanPerform(0, results), kResultSuccess);
  EXPECT_EQ(Codes(results), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  results->Release();
  EXPECT_EQ(Manifest("drive_c") + Manifest("drive_d"), before);
  EXPECT_EQ(Registry(), registry);
  EXPECT_FALSE(fs::exists(machine_.Host("drive_c/PROGRA~1/KELVANE/KVInit.INI")));
}

}  // namespace
