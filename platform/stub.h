// Program stubs: the files that stand for the project's programs on a machine.
//
// A stub is a small text file at the Windows path a program has on the PC
// ("C:\PROGRA~1\KELVANE\KELVMAIN.EXE"); its one line is the program's bare host name
// ("kelvmain"), optionally ended by LF or CR LF, and its modification time is that of the
// program it names.  A bare name is 1-32 of the characters a-z 0-9 _ - (so never a path).
// The launch stand-in (platform/restart.h) starts the named program from the launch folder
// (platform/launch.h) when it is there; a file naming one of the project's programs below
// that is not there fails the launch (kErrorFileNotFound); any other file it records and
// leaves alone (a three-letter text "pif" is no stub of a program that does not exist).
//
// The project's programs and where they live on the machine (paths below the program folder
// are relative to machine.ini's program_dir; SCANDSKW.EXE is in the Windows directory):
//   kelvmain  <program_dir>\KELVMAIN.EXE
//   kvlaunch  <program_dir>\..\utility\KVLAUNCH.EXE
//   tessmain  <program_dir>\..\utility\win9x\TESSMAIN.EXE
//   mover     <program_dir>\..\utility\shftwl32\SHIFTWEL.EXE
//   scandskw  <windows_dir>\SCANDSKW.EXE
//   kvboot    <program_dir>\QJ40DOS.PIF   the MS-DOS-mode shortcut of the Windows 95 restart
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace platform {

constexpr size_t kMaxStubNameLength = 32;

struct ProjectProgram {
  const char* name;        // host name
  const char* below;       // the Windows path below its folder
  bool inWindowsDir;       // else below the program folder
};
const std::vector<ProjectProgram>& ProjectPrograms();

// "C:\A\B\..\C\X.EXE" without its "." and ".." components.
std::string NormalWindowsPath(const std::string& path);

// Whether `name` is a bare program name.
bool IsBareProgramName(const std::string& name);

// Reads the host file as a stub: true with the name when it is one line holding a bare name.
bool ReadProgramStub(const std::string& hostPath, std::string& name);

// The Windows path of a program on `machine`.
std::string ProgramStubPath(const Machine& machine, const ProjectProgram& program);

// Writes a stub for every project program found in `programFolder` (a host folder) onto the
// machine, with the program's modification time, making the folders on the way; a stub
// whose program is not there is left as it is.  Returns the names written, or false with a
// message.
bool RefreshProgramStubs(const Machine& machine, const std::string& programFolder,
                         std::vector<std::string>& written, std::string& error);

}  // namespace platform
