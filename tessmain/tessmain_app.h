// The mapper's start.
//
//   tessmain [/BATCHFILE]
//
// Runs on the machine named by KV_MACHINE, else on the default machine.  Its program folder
// (where KVMAP.DAT lies) is that of its stub, ..\utility\win9x\TESSMAIN.EXE beside kelvmain's
// program folder: the stub that started it (KV_MODULE), else that place on the machine.  The
// machine's disks are opened read-only, so that the drive letters are the system's.
//
// The start, in order: the start every program makes (platform/forms/program_start.h: the machine,
// the application object, the script's answers); the title "Tesselor"; the wizard window (its
// construction installs the progress bridge); on a Windows NT machine the refusal box (191, caption
// 190) and the end; the batch mode (batch_mode.h), after which the program ends; otherwise the
// wizard until its window closes.  The exit status is 0 on all these roads; a machine that cannot
// be loaded is said in a box and gives 1.
//
// KV_UI_SCRIPT and KV_UI_LOG answer message boxes and modal forms from a script
// (platform/forms/script_answers.h), for whole-process tests.
#pragma once

namespace tessmain {

constexpr const char* kProgramTitle = "Tesselor";
constexpr const char* kModuleName = "TESSMAIN.EXE";
constexpr int kMsgNtRefused = 191;

// The program; its exit status.
int RunProgram(int argc, char** argv);

}  // namespace tessmain
