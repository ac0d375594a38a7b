// The machine's next start after a restart, as this system stands in for it.
//
// BootMachine runs, in order, what a Windows 9x PC runs when it starts:
//   1. The MS-DOS stage.  When the hand-off to the boot-time program is in place (the
//      parameter file kvBat.kvb in the program's folder, engine/kvreboot.h), Windows is not
//      running: the engine starts on the machine's disks, the batch executor reads the batch
//      file that BatchFile= names and runs it (the executor tags the file), the engine stops.
//      Then the hand-off is put back, whatever the batch gave: C:\Config.sys and
//      C:\Autoexec.bat are deleted and C:\Config.wos and C:\Autoexec.wos take their names
//      again (each pair only when its saved copy exists, as on Windows 98; Windows 95 leaves
//      none), and kvBat.kvb is deleted, so that the next start is an ordinary one.
//   2. Windows starts: the restart record of the machine folder (platform/restart.h) is
//      consumed, and the run-once entries (the string values of
//      HKLM\Software\Microsoft\Windows\CurrentVersion\RunOnce) are started in their order,
//      each value deleted before its program starts, as Windows deletes it.  Starting a
//      program is recording its launch (platform::CreateProcessA); a program that is not on
//      the machine is not started, and its value is gone all the same.
//
// The engine must not be running when BootMachine is called: the boot-time program is a
// program of its own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/boot_services.h"
#include "engine/kvcodes.h"

class UIBRIDGE;

constexpr const char* KV_RUN_ONCE_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

struct BootRunOnceEntry {
  std::string name;           // the registry value's name
  std::string command;        // its command line
  bool started = false;       // the launch was recorded
  uint32_t error = 0;         // the Windows error of a launch that failed
};

struct BootReport {
  bool restartRecorded = false;   // the record held a restart request
  bool dosStage = false;          // kvBat.kvb was found and the MS-DOS stage ran
  std::string batchFile;          // BatchFile=, LogFile=, DbgFile= of kvBat.kvb
  std::string logFile;
  std::string debugFile;
  KVRET engineStart = KV_OK;      // the boot-time engine's start
  KVRET batchResult = KV_OK;      // the executor's code (ERR_CANNOT_OPEN_SCRIPT without a batch file)
  std::vector<std::string> resumed;   // what the engine start did with interrupted moves
  std::vector<std::string> restored;   // the files put back, "C:\Config.sys" ...
  std::vector<std::string> removed;    // the files the hand-off made where there were none
  bool parameterFileDeleted = false;
  std::vector<BootRunOnceEntry> runOnce;
};

// Boots the current machine.  Returns the batch's code when the MS-DOS stage ran, else 0;
// ERR_NO_DISK_ACCESS when the machine's disks cannot be opened (the hand-off is put back
// all the same).
KVRET BootMachine(BootReport& report);

// Carries out the file-database module's boot-time delete list (KVInit.INI beside the
// registered module, or in the program's folder): the files of its section "rename" and the
// empty folders of its section "Folder" are removed and the list is deleted, as the next start
// of Windows does.  BootMachine calls it after the MS-DOS stage.  Returns the items removed.
int CarryOutBootDeleteList();

// Reads the parameter file's text (CR LF or LF lines of Key="value"; keys without regard to
// case, quotes optional, unknown keys ignored).
void ParseBootParameters(const std::string& text, BootReport& report);

// The boot after a restart (platform/restart.h): when a program of the engine asks Windows to
// restart, the platform ends it by executing the boot command in its place, a program of its
// own, as the PC leaves Windows for MS-DOS.  The engine registers the command at each start
// and again just before it asks for the restart (RegisterBootAfterRestart, boot_services.h):
//   BOOTPROGRAM --after-restart [--verbose] [--debug-log PATH]
// BOOTPROGRAM is kKvBootProgram in the program's own host folder (platform::LaunchFolder), or
// the program SetBootProgram named (the test driver names itself); --verbose when the ended
// program echoed its debug output (the DBG switch), --debug-log with the debug log file it had
// open.
constexpr const char* kKvBootProgram = "kvboot";
constexpr const char* kBootAfterRestartOption = "--after-restart";
void SetBootProgram(const std::string& hostPath);

// What the boot program was asked for.
struct BootOptions {
  bool afterRestart = false;   // it runs in place of a program that asked for a restart
  bool verbose = false;        // its debug output goes to standard error (else nowhere)
  std::string debugLog;        // the ended program's debug log: the outcome line goes at its end
};
// Reads the options above; false with a message on anything else.
bool ParseBootOptions(int argc, char** argv, BootOptions& options, std::string& error);

// The boot program's work: marks the process as the boot (platform::SetBootProcess), loads
// the machine of KV_MACHINE (taking KV_MODULE as the program's Windows path, so that the
// hand-off is looked for in the ended program's folder), boots it (BootMachine) with `bridge`
// installed as the engine's UI bridge (null: none), and writes the outcome line
// (DescribeBoot) to the debug output and at the end of the debug log.  Returns the exit
// status: kRestartExitStatus after a restart, whatever the boot gave (the ended program's
// status); else 0 when BootMachine gave KV_OK, 1 when not, and 2 when the machine does not
// load (`error` says why, nothing booted).
int RunBoot(const BootOptions& options, UIBRIDGE* bridge, BootReport& report, std::string& outcome,
            std::string& error);

// The outcome of a boot in one line.
std::string DescribeBoot(const BootReport& report, KVRET ret);
