// Restart and the MS-DOS-mode hand-off.
//
// Operations that cannot run while Windows holds the disks are handed, as a batch file, to
// the boot-time program QJ40DBT.EXE, which runs under MS-DOS.  The hand-off writes the
// parameter file kvBat.kvb in the program's folder (text lines, CR LF ends):
//   BatchFile="<batch file>"
//   LogFile="<log file name>"          when a log file name is given (even an empty one)
//   DbgFile="<debug log path>"         when a debug log file is open
// then
//   - on Windows 98: keeps C:\Config.sys and C:\Autoexec.bat as C:\Config.wos and
//     C:\Autoexec.wos, writes a new C:\Config.sys (the old lines, then "DOS=SINGLE") and a new
//     C:\Autoexec.bat ("@ECHO OFF", the old lines, the program folder's drive when it is not
//     C:, "CD <short folder>", "CALL QJ40DBT.EXE") and restarts the machine;
//   - on Windows 95: starts the MS-DOS-mode shortcut QJ40DOS.PIF of the program's folder.
// Restoring the .wos files is the boot-time program's work.  Text files are written as the
// C run-time's text mode writes them: every line feed becomes CR LF; the old contents are
// read in text mode too (CR LF read as a line feed, a Ctrl-Z ends them).  Each file is
// written whole as a new file, flushed and renamed over the old one, its folder flushed
// (platform::ReplaceFileContents), one after the other, the restart last: a power loss
// leaves each file old or new, never half-written.
//
// On this platform the restart and the start of the shortcut are recorded in the machine
// folder (platform/restart.h); a restart ends the program there, and the machine boots again
// in a new process: the boot-time program's stand-in (engine/batch/kvboot.h) runs the
// handed-off batch, puts the files back and starts the run-once entries.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

constexpr const char* KV_PARAMETER_FILE = "kvBat.kvb";
constexpr const char* KV_BOOT_PROGRAM = "QJ40DBT.EXE";
constexpr const char* KV_DOS_SHORTCUT = "QJ40DOS.PIF";

// Restarts the machine unless the "NRB" switch was given (then returns 0 and does nothing):
// sets the rebooting flag and calls kvReboot.
KVRET enReboot(const char* message);
// Asks Windows to restart, writes the message (may be null) to standard error and waits for
// the end.  Returns only when the program goes on after the request: under a test's
// program-end hook, or when the request could not be recorded.
void kvReboot(const char* message);

// Hands the batch file to the boot-time program.  enBootAndProcessBatch: 4 without a batch
// file (null or empty).  kvBootAndProcessBatch: 0 when the hand-off started (on Windows 98
// the restart ends the program), ERR_CANNOT_OPEN_SCRIPT without a batch file or when the
// parameter file cannot be written, ERR_CANNOT_CREATE_PROCESS when the shortcut cannot be
// started.  The log file name may be null.
KVRET enBootAndProcessBatch(const char* batchFile, const char* logFile);
KVRET kvBootAndProcessBatch(const char* batchFile, const char* logFile);

// The program's folder with its trailing backslash ("C:\PROGRA~1\KELVANE\"), empty when the
// program's file name cannot be had; returns its length.
uint32_t kvGetLaunchPath(char* buffer, uint32_t size);

// The rebooting flag (LIB_REBOOTING of kvLibFlags): set just before a restart is requested,
// read by the main window so that it closes without questions.
bool kvIsRebooting();
void kvSetRebooting(bool rebooting);
