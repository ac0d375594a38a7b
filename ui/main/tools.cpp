/*
 * Decides whether a companion tool may start, builds its launcher command line and starts it, and
 * runs ScanDisk on the selected partition. RunTool ties the tool functions together: CanRunTool
 * settles pending operations first, ToolCommandLine derives the paths from the program's own path
 * or the registry, and only a successful launch leads to closing the main window. RunScanDisk
 * takes a separate route, through a modal TdlgLaunchWait.
 */
#include "ui/main/tools.h"

#include <cstring>

#include "engine/batch/kvbatch_build.h"
#include "engine/uibridge.h"
#include "platform/drive_map.h"
#include "platform/launch.h"
#include "platform/registry.h"
#include "platform/winfile.h"
#include "ui/main/dlg_launchwait.h"
#include "ui/model/cibase.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

namespace ui {

namespace {

// Where each tool lies below the program base (the boot-menu tool: in the registry).
const char* ToolBelow(Tool tool) {
  switch (tool) {
    case Tool::Tesselor:
      return "..\\utility\\win9x\\tessmain.exe";
    case Tool::Shiftwell:
      return "..\\utility\\shftwl32\\shiftwel.exe";
    case Tool::RescueDisk:
      return "..\\tovamend\\setup.exe";
    // Has no fixed place: ToolPath answers this tool from the registry before it would call here,
    // so the null never reaches its string concatenation.
    case Tool::StarlumeConfig:
      break;
  }
  return nullptr;
}
constexpr const char* kLauncherBelow = "..\\utility\\kvlaunch";

// The registry key of the boot-menu configuration program, level by level.
constexpr const char* kStarlumeKeyLevels[] = {"Software", "Orvanta", "Starlume", "1.0", "UserInfo"};
constexpr const char* kConfigExeValue = "ConfigExe";
constexpr size_t kMaxValue = 260;

constexpr const char* kScanDiskProgram = "\\scandskw.exe";
constexpr const char* kScanDiskName = "ScanDisk";
constexpr int kOutOfSightTop = 4000;

// Reads "ConfigExe"; false when a key level cannot be opened.
bool ReadConfigExe(std::string& value) {
  platform::HKEY key = platform::HKEY_LOCAL_MACHINE;
  bool opened = false;
  for (const char* level : kStarlumeKeyLevels) {
    platform::HKEY next = 0;
    const uint32_t error = platform::RegOpenKeyExA(key, level, 0, platform::kKeyRead, &next);
    // The parent is closed once its child has been tried, whether or not that open succeeded. The
    // flag spares the predefined root key, which was not opened here.
    if (opened) platform::RegCloseKey(key);
    if (error != platform::kErrorSuccess) return false;
    key = next;
    opened = true;
  }
  // One byte longer than the size given to the query, so the text stays terminated even when a
  // value fills all 260 bytes.
  char data[kMaxValue + 1] = {};
  uint32_t size = kMaxValue;
  uint32_t type = 0;
  if (platform::RegQueryValueExA(key, kConfigExeValue, &type, reinterpret_cast<uint8_t*>(data), &size) !=
          platform::kErrorSuccess ||
      (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ)) {
    // A failed query or a value that is not text reads as empty while the result stays true;
    // ToolExists still fails then, because FileFound rejects an empty path.
    data[0] = '\0';
  }
  platform::RegCloseKey(key);
  value = std::string(data, strnlen(data, kMaxValue));
  return true;
}

// The wait cursor for the life of the object.
class HourGlass {
 public:
  HourGlass() : saved_(pf::Application->ScreenCursor()) { pf::Application->SetScreenCursor(pf::crHourGlass); }
  ~HourGlass() { pf::Application->SetScreenCursor(saved_); }
  HourGlass(const HourGlass&) = delete;
  HourGlass& operator=(const HourGlass&) = delete;

 private:
  pf::TCursor saved_;
};

}  // namespace

ProgramBase ProgramBaseOf(const std::string& programPath) {
  ProgramBase base;
  size_t from = 0;
  if (programPath.size() >= 2 && programPath[1] == ':') {
    base.drive = programPath.substr(0, 2);
    from = 2;
  }
  const size_t slash = programPath.rfind('\\');
  // The closing backslash is kept so that names can be appended directly: in
  // "C:\KELVANE\KELVMAIN.EXE" the last one is at 10, and 9 characters from 2 give "\KELVANE\".
  // "C:KELVMAIN.EXE" has none and leaves the directory empty.
  if (slash != std::string::npos && slash >= from) base.directory = programPath.substr(from, slash + 1 - from);
  return base;
}

std::string QuoteBlanks(const std::string& path) {
  return path.find_first_of(" \t") == std::string::npos ? path : "\"" + path + "\"";
}

bool ToolPath(Tool tool, const std::string& programPath, std::string& path) {
  if (tool == Tool::StarlumeConfig) return ReadConfigExe(path);
  const ProgramBase base = ProgramBaseOf(programPath);
  // The ".." stays in the text: "C:\KELVANE\" and the rescue tool give
  // "C:\KELVANE\..\tovamend\setup.exe".
  path = base.drive + base.directory + ToolBelow(tool);
  return true;
}

bool ToolCommandLine(Tool tool, const std::string& programPath, std::string& line) {
  std::string path;
  if (!ToolPath(tool, programPath, path)) return false;
  const ProgramBase base = ProgramBaseOf(programPath);
  line = QuoteBlanks(base.drive + base.directory + kLauncherBelow) + " " + QuoteBlanks(path) + " " +
         QuoteBlanks(programPath);
  return true;
}

bool FileFound(const std::string& windowsPath) {
  if (windowsPath.empty()) return false;
  platform::Win32FindData data{};
  const platform::FileHandle find = platform::FindFirstFileA(windowsPath.c_str(), &data);
  if (find == platform::kInvalidHandleValue) return false;
  platform::FindClose(find);
  return true;
}

bool ToolExists(Tool tool, const std::string& programPath) {
  std::string path;
  return ToolPath(tool, programPath, path) && FileFound(path);
}

bool CanRunTool(const ToolContext& context) {
  UIBRIDGE& bridge = context.bridge != nullptr ? *context.bridge : kvUiBridge();
  model::VEngine& engine = *context.engine;
  bool result = true;
  if (engine.GetBuilder() != nullptr && engine.GetBuilder()->HasOperations()) {
    if (engine.CanCommitLive()) {
      // The order matters: applyPending runs only after the user agrees, and a context without
      // that function counts as a refusal.
      result = bridge.ConfirmOkCancel(kMsgToolCaption, kMsgToolApplyFirst, UI_MESSAGE_QUESTION) == UI_ANSWER_YES &&
               context.applyPending && context.applyPending();
    } else {
      bridge.MessageBox(kMsgToolCaption, kMsgToolNeedsDosMode, UI_MESSAGE_PLAIN);
      result = false;
    }
  }
  // Tested after applyPending, so that a restart made necessary by the apply itself also stops the
  // tool.
  if (result && engine.RestartNeeded()) {
    bridge.MessageBox(kMsgToolCaption, kMsgToolNeedsRestart, UI_MESSAGE_PLAIN);
    return false;
  }
  return result;
}

bool RunTool(const ToolContext& context, Tool tool) {
  if (!CanRunTool(context)) return false;
  std::string line;
  if (!ToolCommandLine(tool, context.programPath, line)) return false;
  if (tool != Tool::StarlumeConfig && !ToolExists(tool, context.programPath)) return false;
  if (!LaunchProgram(line)) return false;
  // Reached only once the launcher has started, so a failed launch leaves the main window open.
  if (context.closeMainWindow) context.closeMainWindow();
  return true;
}

std::string ScanDiskCommandLine(char letter) {
  char windows[platform::kMaxPath] = {};
  platform::GetWindowsDirectoryA(windows, sizeof windows);
  // Only the program path is quoted; the drive stays a separate argument. "C:\WINDOWS" and 'D'
  // give "C:\WINDOWS\scandskw.exe D:".
  return QuoteBlanks(std::string(windows) + kScanDiskProgram) + " " + std::string(1, letter) + ":";
}

void RunScanDisk(pf::TForm* owner, const CI_SELECTION* selection) {
  // Negative indexes are turned away before the casts to size_t below, which would make -1 a huge
  // index.
  if (selection == nullptr || selection->engine == nullptr || selection->drive < 0 || selection->partition < 0) return;
  model::VDrive* drive = selection->engine->GetDrive(static_cast<size_t>(selection->drive));
  model::VPartition* partition =
      drive != nullptr ? drive->GetPartition(static_cast<size_t>(selection->partition)) : nullptr;
  // The drive letter comes from the file system object, so a partition without one ends here,
  // before the cursor changes.
  if (partition == nullptr || partition->IsFree() || partition->GetFileSystem() == nullptr) return;
  // Lives until the function returns, so the hourglass stays set through the modal wait and the
  // earlier cursor comes back afterwards.
  HourGlass wait;
  const std::string line = ScanDiskCommandLine(partition->GetFileSystem()->GetDriveLetter());
  auto* dlg = pf::NewForm<TdlgLaunchWait>(owner, kScanDiskName, line);
  dlg->SetTop(kOutOfSightTop);
  dlg->ShowModal();
  dlg->Free();
}

}  // namespace ui
