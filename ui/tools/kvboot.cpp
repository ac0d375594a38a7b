// kvboot: boots the machine, as the PC starts again after a restart.
//
//   kvboot [--after-restart] [--verbose] [--debug-log PATH]
//
// Runs on the machine of KV_MACHINE (else the default machine).  When a batch was handed off
// to the boot-time program (the MS-DOS-mode restart of kelvmain's Apply), its MS-DOS stage
// runs the batch with its progress on standard output, puts the hand-off back, and then
// Windows starts: the run-once entries are started.  The last line says what the boot did.
// After a restart the platform executes it in place of the program that asked for one
// (platform/restart.h), with --after-restart; the options are those of engine/batch/kvboot.h.
//
// Exit status: after a restart the ended program's (86); else 0 when the batch (if any) ran
// through, 1 when it failed, 2 when the machine does not load or an option is unknown.
#include <cstdio>

#include "ui/model/boot_console.h"

int main(int argc, char** argv) { return model::BootProgramMain(argc, argv, stdout); }
