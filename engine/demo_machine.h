// The demo machine: what the programs find on first use when no machine is named.
//
// One disk image of DEMO_DISK_BYTES (sparse) holding, made by this engine alone:
//   - a primary FAT16 partition, active, labelled DEMO_FAT16_LABEL (drive C:), from the first
//     track through cylinder DEMO_FAT16_CYLINDERS - 1;
//   - an extended partition over the other whole cylinders, holding one logical FAT32
//     partition labelled DEMO_FAT32_LABEL (drive D:), large enough for the FAT32 cluster count
//     (a second primary DOS partition would be created hidden);
//   - a few folders and files on both (DEMO_FILES), written through the engine's FAT file
//     code.
// What Windows shows of the drives are host folders: C: is bound to drive_c/ and D: to
// drive_d/, which hold the same demo files, so that the programs that work through the
// system's file functions (the drive-letter mapper, the application mover) find them.  drive_c/
// holds besides the Windows and system directories (C:\WINDOWS, C:\WINDOWS\SYSTEM) with their
// settings files and Start Menu, the program's folder with the stubs of the project's programs
// found beside the running program (platform/stub.h), and one installed application,
// DEMO_APP_FOLDER (its program, an INI file naming its folder, data, a Start Menu shortcut and
// registry values naming it).  References to D: stand in AUTOEXEC.BAT, the Windows folder's
// INI files, a Start Menu shortcut and the registry.  The machine is made in a
// temporary folder beside the target and renamed into place when complete, so a machine
// folder is either whole or absent.
#pragma once
#include <cstdint>
#include <string>

constexpr uint64_t DEMO_DISK_BYTES = 512ull * 1024 * 1024;
constexpr uint32_t DEMO_FAT16_CYLINDERS = 30;
constexpr const char* DEMO_FAT16_LABEL = "KELVANE";
constexpr const char* DEMO_FAT32_LABEL = "DEMO DATA";
// The demo's installed application (C:\PROGRA~1 is the machine's Program Files folder).
#define DEMO_APP_FOLDER "C:\\PROGRA~1\\LEDGER"

// One file of the demo: its volume (0 the FAT16, 1 the FAT32 partition), its path and text.
// A null text makes a folder.
struct DEMO_FILE {
  uint32_t volume;
  const char* path;
  const char* text;
};
extern const DEMO_FILE DEMO_FILES[];
extern const uint32_t DEMO_FILE_COUNT;

// Creates the demo machine in `folder` (an absolute or relative path; its parents are made).
// Fails, changing nothing there, when the folder holds a machine.ini already or cannot be
// made.  The engine is started on the new disk and stopped again; the disk driver is left
// without disks and the current machine as it was.  False with a message on failure.
bool CreateDemoMachine(const std::string& folder, std::string& error);
