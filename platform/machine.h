// The machine: one folder that stands for one Windows 9x PC.
//
//   machine/
//     machine.ini    the PC: disks, drive letters, Windows version and folders
//     disks/         disk images (raw, 512-byte sectors)
//     drive_c/ ...   host folders that stand for drive letters
//     registry.reg   the registry
//
// machine.ini (INI form; a line whose first non-blank character is ';' or '#' is a comment,
// there are no comments after a value; keys and section names are case-insensitive; values
// are trimmed and never empty; an unknown section or key, a line that is neither, a key
// before any section, a key or a section given twice, or a value out of range is an error;
// LF or CR LF line ends, an optional UTF-8 byte order mark, lines of at most 4096 bytes):
//
//   [machine]
//   windows     = 98 | 95 | 95osr2 | nt        (default 98)
//   windows_dir = C:\WINDOWS                   (default)
//   system_dir  = C:\WINDOWS\SYSTEM            (default)
//   program_dir = C:\PROGRA~1\KELVANE          (default) the folder the running program lives in:
//                                              its module file name is there (winfile.h)
//   memory_mb   = 64                           cap of the optimal working memory, 1-4096
//   refuse_lock = D, E                         volumes whose lock is refused
//
//   [disk0]  [disk1] ...                       BIOS order: disk0 is unit 0x80
//   path        = disks/disk0.img              relative to the machine folder, or absolute
//   geometry    = H/S  or  C/H/S               apparent geometry (default 255/63); heads 1-255
//                                              (256 fits INT 13h but DOS-era systems fail with
//                                              it), sectors per track 1-63, cylinders 1-2^32-1
//   read_only   = 0 | 1                        sets both readOnly and faults.readOnly
//   bad_read    = LBA[:ERR], ...               sectors whose reads fail (ERR: Windows error,
//                                              non-zero; default kErrorReadFault)
//   bad_write   = LBA[:ERR], ...               sectors whose writes fail (default kErrorWriteFault)
//   transient   = LBA:TRIES[:ERR], ...         reads fail TRIES times, then succeed
//   power_loss_after = N                       every write after N written sectors is lost
//   signal_after = N:SIG, ...                  the program sends itself SIG (INT, TERM, HUP
//                                              or a number) once N sectors are written
//
//   [drives]
//   C = drive_c [, fixed | removable | cdrom | network]     relative to the machine folder;
//                                              never / nor the user's home folder
//
// Disks are named [diskN] with N counting from 0 without gaps (disk0 to disk127, the BIOS
// units 0x80 to 0xFF), in that order.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/disk_faults.h"

namespace platform {

// The Windows a machine runs (its version record: platform/winver.h).
enum class WindowsVersion { Win95, Win95Osr2, Win98, WinNt };

enum class DriveType { Fixed, Removable, CdRom, Network };

struct DiskGeometry {
  uint32_t cylinders = 0;        // 0: derived from the size
  uint32_t heads = 255;
  uint32_t sectorsPerTrack = 63;
};

struct MachineDisk {
  std::string path;              // absolute
  std::optional<DiskGeometry> geometry;
  bool readOnly = false;
  FaultPlan faults;
};

struct DriveBinding {
  char letter = 'C';             // upper case
  std::string hostFolder;        // absolute
  DriveType type = DriveType::Fixed;
};

struct Machine {
  std::string folder;            // absolute path of the machine folder
  WindowsVersion windows = WindowsVersion::Win98;
  std::string windowsDir = "C:\\WINDOWS";
  std::string systemDir = "C:\\WINDOWS\\SYSTEM";
  std::string programDir = "C:\\PROGRA~1\\KELVANE";
  uint32_t memoryCapMiB = 64;
  std::string refusedLockLetters;   // upper-case letters whose volume lock is refused
  std::vector<MachineDisk> disks;
  std::vector<DriveBinding> drives;
};

// Parses machine.ini text.  Relative paths are taken from `folder`.  On failure returns
// false with a message that names the line ("machine.ini line 7: unknown key 'foo'").
bool ParseMachineIni(const std::string& text, const std::string& folder, Machine& out,
                     std::string& error);

// The machine folder: $KV_MACHINE, else $XDG_DATA_HOME/kelvane/machine, else
// ~/.local/share/kelvane/machine.
std::string MachineFolder();

// Loads folder/machine.ini (at most 1 MiB).  When machine.ini is missing and the folder is
// the default machine (MachineFolder()) or does not exist at all, the default machine is
// created there first (CreateDefaultMachine); in any other folder a missing or unreadable
// machine.ini is an error.
bool LoadMachine(const std::string& folder, Machine& out, std::string& error);

// Creates a machine folder (and its parents) with machine.ini, drive_c/ and one blank
// sparse 64 MiB disk image, disks/disk0.img, that holds an empty partition table (boot
// signature, and a disk signature taken from the clock).  Never replaces an existing
// machine.ini or image.
bool CreateDefaultMachine(const std::string& folder, std::string& error);

// The machine the programs run on.  Installed once at start (by the program or a test),
// before other threads read it; the stand-ins read it.  Without one installed, the default
// configuration (a default-constructed Machine) holds.
const Machine& CurrentMachine();
void SetCurrentMachine(const Machine& machine);

}  // namespace platform
