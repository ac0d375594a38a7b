// The Tools menu of the main window: the companion programs started through the launcher
// kvlaunch (after which kelvmain closes), and ScanDisk on the selected partition, waited for
// through TdlgLaunchWait.  The main window's handlers are one call each:
//
//   void TdlgMain::mnuTesselorClick(TObject*) { RunTool(ToolContextHere(), Tool::Tesselor); }
//   void TdlgMain::mnuScanDiskClick(TObject*) { RunScanDisk(this, &selection_); }
//
// and at start (step 14) each item is enabled from ToolExists (the General menu's second
// rescue item follows the Tools one and stays hidden).
//
// Paths.  The program base is the drive and directory of the program's own path, the first
// entry of the engine's argument vector ("C:\PROGRA~1\KELVANE\KELVMAIN.EXE" gives "C:" and
// "\PROGRA~1\KELVANE\"); each tool lies at a fixed place relative to it (ToolPath).  The
// boot-menu configuration program is named by the registry, in the string value "ConfigExe"
// of HKEY_LOCAL_MACHINE "Software\Orvanta\Starlume\1.0\UserInfo" (written by its set-up).
//
// Command lines.  "<base>..\utility\kvlaunch <tool> <program>": the launcher gets exactly two
// arguments, the tool's path and kelvmain's own; each path that holds a blank is quoted
// (pasted unquoted, a program folder such as "C:\Program Files\Kelvane\" would split into
// more words).
#pragma once
#include <functional>
#include <string>

#include "platform/forms/all.h"
#include "platform/restart.h"
#include "ui/main/tool_launch.h"

class UIBRIDGE;
struct CI_SELECTION;
namespace model {
class VEngine;
}

namespace ui {

namespace pf = platform::forms;

enum class Tool { Tesselor, Shiftwell, StarlumeConfig, RescueDisk };

// Catalogue ids of the texts the tools show.
constexpr int kMsgToolCaption = 900;        // "Tool Information"
constexpr int kMsgToolApplyFirst = 897;     // apply now? (OK / Cancel)
constexpr int kMsgToolNeedsDosMode = 898;   // apply or discard first
constexpr int kMsgToolNeedsRestart = 899;   // restart first

// "C:" and "\DIR\" of a Windows program path; both empty when it has none.
struct ProgramBase {
  std::string drive;
  std::string directory;
};
ProgramBase ProgramBaseOf(const std::string& programPath);

// A path quoted when it holds a blank or a tab.
std::string QuoteBlanks(const std::string& path);

// The tool's path for the program at `programPath`; the boot-menu tool's is the registry
// value.  False (nothing written) when a key level of it cannot be opened; a missing value
// reads as the empty text.
bool ToolPath(Tool tool, const std::string& programPath, std::string& path);
// The launcher command line of the tool; false as ToolPath.
bool ToolCommandLine(Tool tool, const std::string& programPath, std::string& line);

// Whether a file search finds exactly `windowsPath`.
bool FileFound(const std::string& windowsPath);
// The existence test of the tool (the boot-menu tool: the registry value names a file that
// is found).
bool ToolExists(Tool tool, const std::string& programPath);

// What the tool commands need of the main window.
struct ToolContext {
  model::VEngine* engine = nullptr;
  UIBRIDGE* bridge = nullptr;               // null: the installed bridge
  std::function<bool()> applyPending;       // TdlgMain::ApplyPending
  std::function<void()> closeMainWindow;    // closes the main window (its close questions run)
  std::string programPath;                  // the engine's first argument
};

// The common precondition: pending operations applied (asked first) and no restart
// outstanding.  Whether the tool may start.
bool CanRunTool(const ToolContext& context);

// One tool command: precondition, command line, the existence test again (not for the
// boot-menu tool), the launch and, when it started, the close of the main window.  Returns
// whether the tool was started.
bool RunTool(const ToolContext& context, Tool tool);

// "<Windows directory>\scandskw.exe X:" (the directory quoted when it holds a blank).
std::string ScanDiskCommandLine(char letter);
// MS ScanDisk on the selected partition: the hourglass, then TdlgLaunchWait owned by `owner`
// (moved out of sight, shown modally, destroyed).  Nothing when no partition is selected.
// The map is not re-read.
void RunScanDisk(pf::TForm* owner, const CI_SELECTION* selection);

}  // namespace ui
