// The machine of a whole move: the application C:\APPS\TOOL with its shortcuts, INI files, PIF
// file, AUTOEXEC.BAT and registry values, a decoy folder C:\APPLE whose name starts like the
// application's, and the checks made on it with outside tools (sha256sum, lnkinfo, file, a
// Python INI reader).  The file-database module is installed and registered on it.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kvutil_fixture.h"
#include "machine_writers.h"
#include "platform/registry.h"
#include "platform/winfile.h"

namespace kvtest {

// A file of the machine with its folders.
inline void PutMachineFile(TestMachine& machine, const std::string& relative, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(machine.Host(relative)).parent_path());
  WriteFileText(machine.Host(relative), text);
}

// Installs and registers the module, then lays out the application and what refers to it.
inline void BuildToolMachine(TestMachine& machine) {
  InstallModule(machine);
  std::string output;
  ASSERT_EQ(RunRegistrationTool(machine, false, &output), 0) << output;
  const auto put = [&](const std::string& relative, const std::string& text) { PutMachineFile(machine, relative, text); };
  put("drive_c/APPS/TOOL/TOOL.EXE", "MZ the tool");
  put("drive_c/APPS/TOOL/README.TXT", "Read me: the tool lives in C:\\APPS\\TOOL.\r\n");
  put("drive_c/APPS/TOOL/TOOL.INI",
      "[Paths]\r\nHome=C:\\APPS\\TOOL\r\nC:\\APPS\\TOOL\\DATA=time: 12:00\r\n"
      "Data=c:\\apps\\tool\\DATA\\SAVES\r\n");
  put("drive_c/APPS/TOOL/DATA/SAVES/GAME1.SAV", std::string("\0\1\2save", 7));
  put("drive_c/APPS/TOOL/DATA/LEVELS.DAT", "levels");
  put("drive_c/APPLE/APPLE.TXT", "C:\\APPLE and C:\\APPS\\TOOLBOX");
  put("drive_c/WINDOWS/WIN.INI", "[Extensions]\r\ntol=C:\\APPS\\TOOL\\TOOL.EXE ^.tol\r\n");
  put("drive_c/WINDOWS/SYSTEM.INI", "[386Enh]\r\ndevice=C:\\APPS\\TOOL\\TOOL.386\r\n");
  put("drive_c/WINDOWS/TOOLS.INI", "[Tool]\r\nPath=C:\\APPS\\TOOL\r\nApple=C:\\APPLE\r\n");
  put("drive_c/WINDOWS/NOTEPAD.EXE", "MZ notepad");
  std::string pif(0x180, '\0');
  pif.replace(0x24, 20, "C:\\APPS\\TOOL\\TOOL.EXE");
  pif.replace(0x65, 12, "C:\\APPS\\TOOL");
  pif.replace(0x171, 16, std::string("MICROSOFT PIFEX\0", 16));
  put("drive_c/WINDOWS/PIF/TOOL.PIF", pif);
  put("drive_c/AUTOEXEC.BAT", "SET PATH=C:\\WINDOWS;C:\\APPS\\TOOL\r\nSET APPLE=C:\\APPLE\r\n");
  std::filesystem::create_directories(machine.Host("drive_c/WINDOWS/Start Menu/Programs"));
  std::filesystem::create_directories(machine.Host("drive_d"));
  WriteLink("C:\\WINDOWS\\Start Menu\\Programs\\Tool.lnk", "C:\\APPS\\TOOL\\TOOL.EXE", nullptr,
            "C:\\APPS\\TOOL\\TOOL.EXE", "C:\\APPS\\TOOL");
  WriteLink("C:\\WINDOWS\\Start Menu\\Programs\\Tool Readme.lnk", "C:\\WINDOWS\\NOTEPAD.EXE",
            "C:\\APPS\\TOOL\\README.TXT", nullptr, nullptr);
  ASSERT_TRUE(platform::SetFileAttributesA("C:\\APPS\\TOOL\\README.TXT", platform::kFileAttributeReadOnly));
  SetRegistryText(platform::HKEY_CURRENT_USER, "Software\\Tool", "Home", "C:\\APPS\\TOOL");
  SetRegistryText(platform::HKEY_CURRENT_USER, "Software\\Apple", "Home", "C:\\APPLE");
  SetRegistryText(platform::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Setup", "BootDir",
                  "C:\\");
  SetRegistryText(platform::HKEY_LOCAL_MACHINE, "Software\\Tool\\Files", "C:\\APPS\\TOOL\\TOOL.EXE", "registered");
}

// The sha256 manifest of a host folder of the machine: "HASH  relative path" lines (attribute
// stores and `leaveOut` left out).
inline std::string Manifest(TestMachine& machine, const std::string& relative, const std::string& leaveOut = ":") {
  std::string output;
  const std::string command = "cd " + Quote(machine.Host(relative)) + " && find . -type f ! -name '*:*' ! -name " +
                              Quote(leaveOut) + " -print0 | sort -z | xargs -0 sha256sum";
  EXPECT_EQ(Run(command, &output), 0) << output;
  return output;
}

// The output of an outside tool (standard error with it); the test fails when it fails.
inline std::string ToolOutput(const std::string& command) {
  std::string output;
  EXPECT_EQ(Run(command + " 2>&1", &output), 0) << command << "\n" << output;
  return output;
}

// Values of INI files of the machine read by Python (one run for all), splitting lines at '='
// only: each query is a host file below the machine, a section and a key.
struct IniQuery {
  const char* file;
  const char* section;
  const char* key;
};
inline std::vector<std::string> IniValues(TestMachine& machine, const std::vector<IniQuery>& queries) {
  const std::string script =
      "import configparser,sys\n"
      "a=sys.argv[1:]\n"
      "for i in range(0,len(a),3):\n"
      "  p=configparser.ConfigParser(delimiters=('=',),interpolation=None,strict=False)\n"
      "  p.optionxform=str\n"
      "  p.read(a[i])\n"
      "  print(p[a[i+1]][a[i+2]])\n";
  std::string command = "python3 -c " + Quote(script);
  for (const IniQuery& q : queries) {
    command += " " + Quote(machine.Host(q.file)) + " " + Quote(q.section) + " " + Quote(q.key);
  }
  std::vector<std::string> values;
  const std::string output = ToolOutput(command);
  for (size_t at = 0; at < output.size();) {
    const size_t end = output.find('\n', at);
    values.push_back(output.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? output.size() : end + 1;
  }
  return values;
}

inline std::string RegistryText() {
  std::string text;
  EXPECT_EQ(platform::ExportRegistry(text), 0u);
  return text;
}

// Checks the machine after the tool moved to D:\DEST: `untouched` and `apple` are the
// manifests taken before of C:\APPS\TOOL (TOOL.INI left out) and of C:\APPLE.
inline void ExpectToolMoved(TestMachine& machine, const std::string& untouched, const std::string& apple) {
  namespace fs = std::filesystem;
  EXPECT_FALSE(fs::exists(machine.Host("drive_c/APPS/TOOL")));
  EXPECT_TRUE(fs::exists(machine.Host("drive_c/APPS")));
  EXPECT_EQ(Manifest(machine, "drive_d/DEST", "TOOL.INI"), untouched);
  EXPECT_EQ(Manifest(machine, "drive_c/APPLE"), apple);
  EXPECT_EQ(platform::GetFileAttributesA("D:\\DEST\\README.TXT") & platform::kFileAttributeReadOnly,
            platform::kFileAttributeReadOnly);

  const std::string links = machine.Host("drive_c/WINDOWS/Start Menu/Programs/");
  const std::string tool = ToolOutput("lnkinfo " + Quote(links + "Tool.lnk"));
  EXPECT_NE(tool.find("D:\\DEST\\TOOL.EXE"), std::string::npos) << tool;
  EXPECT_NE(tool.find("Working directory\t\t: D:\\DEST\n"), std::string::npos) << tool;
  EXPECT_EQ(tool.find("C:\\APPS"), std::string::npos) << tool;
  const std::string readme = ToolOutput("lnkinfo " + Quote(links + "Tool Readme.lnk"));
  EXPECT_NE(readme.find("D:\\DEST\\README.TXT"), std::string::npos) << readme;
  EXPECT_NE(readme.find("C:\\WINDOWS\\NOTEPAD.EXE"), std::string::npos) << readme;

  const std::string pif = ToolOutput("file -b " + Quote(machine.Host("drive_c/WINDOWS/PIF/TOOL.PIF")));
  EXPECT_EQ(pif, "Windows Program Information File for D:\\DEST\\TOOL.EXE, directory=D:\\DEST\n");

  EXPECT_EQ(IniValues(machine, {{"drive_d/DEST/TOOL.INI", "Paths", "Home"},
                                {"drive_d/DEST/TOOL.INI", "Paths", "C:\\APPS\\TOOL\\DATA"},
                                {"drive_d/DEST/TOOL.INI", "Paths", "Data"},
                                {"drive_c/WINDOWS/WIN.INI", "Extensions", "tol"},
                                {"drive_c/WINDOWS/TOOLS.INI", "Tool", "Path"},
                                {"drive_c/WINDOWS/TOOLS.INI", "Tool", "Apple"},
                                {"drive_c/WINDOWS/SYSTEM.INI", "386Enh", "device"}}),
            (std::vector<std::string>{"D:\\DEST", "time: 12:00", "D:\\DEST\\DATA\\SAVES", "D:\\DEST\\TOOL.EXE ^.tol",
                                      "D:\\DEST", "C:\\APPLE", "D:\\DEST\\TOOL.386"}));
  EXPECT_EQ(ReadFileText(machine.Host("drive_c/AUTOEXEC.BAT")),
            "SET PATH=C:\\WINDOWS;D:\\DEST\r\nSET APPLE=C:\\APPLE\r\n");

  const std::string golden = std::string(KV_SOURCE_DIR) + "/tests/kvutil/move_machine.reg";
  if (getenv("KV_WRITE_GOLDEN")) WriteFileText(golden, RegistryText());
  EXPECT_EQ(RegistryText(), ReadFileText(golden));
  EXPECT_FALSE(fs::exists(machine.Host("drive_c/PROGRA~1/KELVANE/KVInit.INI")));
}

}  // namespace kvtest
