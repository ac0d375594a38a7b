// The demo machine: a blank machine from the platform, its disk grown, partitioned, formatted
// and filled by the engine, then renamed into place.
#include "engine/demo_machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <system_error>
#include <vector>

#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvapi_internal.h"
#include "engine/kvcreate.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "platform/launch.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/shortcut.h"
#include "platform/stub.h"
#include "platform/winfile.h"

namespace fs = std::filesystem;

// Short names only: the engine's FAT file code writes no long names.
const DEMO_FILE DEMO_FILES[] = {
    {0, "\\AUTOEXEC.BAT",
     "@ECHO OFF\r\nPROMPT $P$G\r\nPATH C:\\WINDOWS;C:\\WINDOWS\\COMMAND;C:\\PROGRA~1\\LEDGER\r\n"
     "SET BUDGET=D:\\PROJECTS\r\n"},
    {0, "\\CONFIG.SYS", "DEVICE=C:\\WINDOWS\\HIMEM.SYS\r\nFILES=40\r\n"},
    {0, "\\DOCS", nullptr},
    {0, "\\DOCS\\README.TXT",
     "This PC is a demo.  Its disk was partitioned, formatted and filled by kelvane's own\r\n"
     "engine: C: is FAT16, D: is FAT32.\r\n"},
    {0, "\\DOCS\\LETTER.TXT",
     "Dear Sir or Madam,\r\n\r\nplease find my new address below.\r\n"},
    {0, "\\GAMES", nullptr},
    {0, "\\GAMES\\CHESS", nullptr},
    {0, "\\GAMES\\CHESS\\SCORES.DAT", "1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 1-0\r\n"},
    {1, "\\README.TXT", "D: holds the data of this demo PC.\r\n"},
    {1, "\\PHOTOS", nullptr},
    {1, "\\PHOTOS\\SUMMER", nullptr},
    {1, "\\PHOTOS\\SUMMER\\BEACH.TXT", "A photo of the beach would be here.\r\n"},
    {1, "\\PROJECTS", nullptr},
    {1, "\\PROJECTS\\BUDGET99.CSV", "Month;Income;Spent\r\nJanuary;1000;950\r\n"},
};
const uint32_t DEMO_FILE_COUNT = sizeof DEMO_FILES / sizeof DEMO_FILES[0];

namespace {

constexpr char kEngineProgram[] = "kelvane";
constexpr char kDemoLetterC = 'C';
constexpr char kDemoLetterD = 'D';
constexpr const char* kDriveDFolder = "drive_d";
// Host folders below drive_c/ that stand for the Windows and system directories.
constexpr const char* kWindowsFolders[] = {"WINDOWS", "WINDOWS/SYSTEM"};
// mkdtemp replaces the six X. The folder is made beside the target, so that the final rename
// normally stays within one file system.
constexpr const char* kTemporaryPattern = ".demo-machine.XXXXXX";

std::string Describe(const char* what, KVRET ret) {
  return std::string(what) + " failed with engine code " + std::to_string(ret);
}

// The first free region of the disk that reaches past sector `from`.
KVPARTITION* FreeRegionFrom(KVDISK* disk, uint32_t from) {
  // The test compares the region's end, so a region that begins before `from` still counts if it
  // reaches beyond. A region of 100 sectors at 63 ends at 163: it is found for `from` 162 but not
  // for 163.
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (p->fsClass == FS_FREE && p->firstSector + p->sectorCount > from) return p;
  return nullptr;
}

KVPARTITION* PartitionAt(KVDISK* disk, uint32_t start) {
  // Needs the exact start sector; free regions are list entries too and are passed over.
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (p->firstSector == start && p->fsClass != FS_FREE) return p;
  return nullptr;
}

// The boot indicator of the first partition, as a PC that boots from C: has it.
KVRET MakeActive(KVPARTITION* p) {
  // The entry is rewritten with its own place and type, only the boot indicator being new. The
  // last sector is inclusive: 1000 sectors from 63 end at 1062. The flag in memory follows only a
  // successful write, so that it agrees with the table.
  KVRET ret = kvWriteTableEntry(p->disk, p->tableSector, p->entryIndex, p->firstSector,
                                p->firstSector + p->sectorCount - 1, MBR_BOOT_ACTIVE, p->type);
  if (ret == KV_OK) p->flags |= PART_ACTIVE;
  return ret;
}

// The demo files of one volume, written by its class's engine.
KVRET WriteFiles(KVPARTITION* partition, uint32_t volumeIndex) {
  const FS_CLASS* row = FindFsClass(partition->fsClass);
  if (row == nullptr || row->createFiles == nullptr) return ERR_NOT_SUPPORTED_FOR_FS;
  std::vector<FS_NEW_FILE> files;
  for (const DEMO_FILE& f : DEMO_FILES) {
    if (f.volume != volumeIndex) continue;
    // A folder has no text and gets 0 bytes; its null text pointer, passed on as it is, tells it
    // from a file. The table's order is kept, which puts each folder before what it holds.
    const uint32_t bytes = f.text != nullptr ? static_cast<uint32_t>(std::strlen(f.text)) : 0;
    files.push_back(FS_NEW_FILE{f.path, f.text, bytes});
  }
  // The handle is a local, so it lives until createFiles has returned; the volume is opened and
  // locked before the first file is written.
  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret == KV_OK) ret = handle.Lock();
  if (ret != KV_OK) return ret;
  return row->createFiles(partition, files.data(), static_cast<uint32_t>(files.size()));
}

// Partitions, formats and fills the machine's first disk; the engine runs meanwhile.
bool BuildDisk(std::string& error) {
  // Makes C: first, then an extended partition over the rest, then D: inside it, and fills both at
  // the end. Each enCreate changes the disk's partition list, so the free region is looked up
  // again before every step instead of being kept. The first failure ends the work with a message;
  // partitions made by then stay, and the caller discards the whole machine folder.
  KVDISK* disk = GetDiskByIndex(0);
  if (disk == nullptr) {
    error = "the demo machine has no disk";
    return false;
  }
  // Sectors in one cylinder, widened to 32 bits before multiplying: 255 heads of 63 sectors give
  // 16065. A zero geometry is refused below with the missing free region.
  const uint32_t cylinder = uint32_t{disk->heads} * disk->sectorsPerTrack;
  const uint32_t fat16End = DEMO_FAT16_CYLINDERS * cylinder;
  KVPARTITION* free = FreeRegionFrom(disk, 0);
  if (free == nullptr || cylinder == 0) {
    error = "the demo disk has no free space";
    return false;
  }
  const uint32_t first = free->firstSector;
  // The size is counted from the region's start, so that the partition ends on a cylinder
  // boundary. If fat16End were 160650 and the region began at 63, it would get 160587 sectors.
  KVRET ret = enCreate(free, FS_FAT, DEMO_FAT16_LABEL, fat16End - first, first, 0, kDemoLetterC);
  if (ret != KV_OK) {
    error = Describe("creating the FAT16 partition", ret);
    return false;
  }
  // A second visible primary DOS partition would be hidden: D: lies in an extended partition.
  free = FreeRegionFrom(disk, fat16End);
  if (free == nullptr) {
    error = "no room for the extended partition";
    return false;
  }
  // Takes all the room left; an extended partition is only a container here, with neither label
  // nor letter.
  ret = enCreate(free, FS_EXTENDED, nullptr, free->sectorCount, free->firstSector, 0, NO_LETTER);
  if (ret != KV_OK) {
    error = Describe("creating the extended partition", ret);
    return false;
  }
  free = FreeRegionFrom(disk, fat16End);
  // The free region must now lie inside the extended partition. Without PART_LOGICAL the next
  // create would make a primary partition instead of a logical one.
  if (free == nullptr || !(free->flags & PART_LOGICAL)) {
    error = "no room for the FAT32 partition";
    return false;
  }
  ret = enCreate(free, FS_FAT32, DEMO_FAT32_LABEL, free->sectorCount, free->firstSector, 0,
                 kDemoLetterD);
  if (ret != KV_OK) {
    error = Describe("creating the FAT32 partition", ret);
    return false;
  }
  KVPARTITION* fat16 = PartitionAt(disk, first);
  // The first track of the extended partition is kept for its table, so the logical volume starts
  // one track in: with fat16End 160650 and 63 sectors per track, at 160713.
  KVPARTITION* fat32 = PartitionAt(disk, fat16End + disk->sectorsPerTrack);
  if (fat16 == nullptr || fat32 == nullptr) {
    error = "the demo partitions are not where they were made";
    return false;
  }
  // Comes after all creates, when the first partition's table entry is final. Each step runs only
  // if the one before returned KV_OK.
  ret = MakeActive(fat16);
  if (ret == KV_OK) ret = WriteFiles(fat16, 0);
  if (ret == KV_OK) ret = WriteFiles(fat32, 1);
  if (ret != KV_OK) {
    error = Describe("writing the demo files", ret);
    return false;
  }
  return true;
}

// Runs the engine on the machine in `folder` and builds its disk.  The disk driver is left
// empty and the current machine as it was.
bool RunEngineOn(const std::string& folder, std::string& error) {
  platform::Machine machine;
  if (!platform::LoadMachine(folder, machine, error)) return false;
  // Taken after the load, so that the early return above leaves the process state untouched. From
  // here on every path reaches the clean-up at the end.
  const platform::Machine saved = platform::CurrentMachine();
  platform::SetCurrentMachine(machine);
  // The drive map is reset after each change of the current machine, so that no drive of the
  // previous one stays in it.
  platform::ResetDriveMap();
  bool ok = platform::DiskDriver::Instance().LoadMachineDisks(machine, error);
  if (ok) {
    uint32_t status = 0;
    KVRET ret = enStartEngine(ARGS_SPLIT_REQUESTED, kEngineProgram, 0, nullptr, &status);
    if (ret != KV_OK) {
      error = Describe("starting the engine on the demo disk", ret);
      ok = false;
    } else {
      ok = BuildDisk(error);
    }
    // A new partition asks for a restart (ERR_MUST_REBOOT): this machine is not running yet.
    KVRET stop = enStopEngine();
    if (ok && stop != KV_OK && stop != ERR_MUST_REBOOT) {
      error = Describe("stopping the engine", stop);
      ok = false;
    }
  }
  // Runs also when the disks did not load or the engine did not start, before the saved machine
  // becomes current again.
  platform::DiskDriver::Instance().Clear();
  platform::ResetDriveMap();
  platform::ResetVolumeLocks();
  platform::SetCurrentMachine(saved);
  return ok;
}

// The blank machine from the platform, with a disk of the demo's size and the Windows folders.
bool MakeBlankMachine(const std::string& folder, std::string& error) {
  // The machine is loaded only to learn the path of its disk image. RunEngineOn loads it afresh,
  // after the image has grown.
  if (!platform::CreateDefaultMachine(folder, error)) return false;
  platform::Machine machine;
  if (!platform::LoadMachine(folder, machine, error)) return false;
  std::error_code ec;
  if (machine.disks.empty()) {
    error = "the blank machine has no disk";
    return false;
  }
  // Growing the blank image keeps its empty table; the new sectors cost nothing (sparse).
  fs::resize_file(machine.disks[0].path, DEMO_DISK_BYTES, ec);
  const fs::path driveC = fs::path(folder) / "drive_c";
  // One error code serves the resize and the folders: after a failure nothing more is tried, and
  // the first error is the one reported.
  for (const char* sub : kWindowsFolders)
    if (!ec) fs::create_directories(driveC / sub, ec);
  if (ec) {
    error = "cannot prepare the demo machine in " + folder + ": " + ec.message();
    return false;
  }
  return true;
}

// ---- What Windows shows of the machine: the files of C: and D:, and an installed application

// Files of the host folders only (Windows paths); a null text makes a folder.
struct HostFile {
  const char* path;
  const char* text;
};
const HostFile kHostFiles[] = {
    {DEMO_APP_FOLDER, nullptr},
    {DEMO_APP_FOLDER "\\LEDGER.EXE", "MZ Ledger 2.1: household accounts\r\n"},
    {DEMO_APP_FOLDER "\\LEDGER.INI",
     "[Settings]\r\nHome=C:\\PROGRA~1\\LEDGER\r\nData=C:\\PROGRA~1\\LEDGER\\DATA\r\n"
     "LastFile=D:\\PROJECTS\\BUDGET99.CSV\r\n"},
    {DEMO_APP_FOLDER "\\README.TXT", "Ledger keeps its accounts in C:\\PROGRA~1\\LEDGER\\DATA.\r\n"},
    {DEMO_APP_FOLDER "\\DATA", nullptr},
    {DEMO_APP_FOLDER "\\DATA\\ACCOUNTS.DAT", "Cash;120.50\r\nBank;2310.00\r\n"},
    {"C:\\WINDOWS\\WIN.INI",
     "[windows]\r\nload=\r\nrun=\r\n\r\n[Desktop]\r\nWallpaper=(None)\r\n\r\n"
     "[Extensions]\r\ncsv=D:\\PROJECTS\\BUDGET99.CSV ^.csv\r\n"},
    {"C:\\WINDOWS\\SYSTEM.INI", "[boot]\r\nshell=Explorer.exe\r\n\r\n[386Enh]\r\n"},
    {"C:\\WINDOWS\\PHOTOS.INI", "[Albums]\r\nSummer=D:\\PHOTOS\\SUMMER\r\n"},
    {"C:\\WINDOWS\\Start Menu", nullptr},
    {"C:\\WINDOWS\\Start Menu\\Programs", nullptr},
};

// The target serves as the shortcut's ID list path, its local base path and its icon.
struct DemoLink {
  const char* path;
  const char* target;
  const char* workingDir;
};
const DemoLink kLinks[] = {
    {"C:\\WINDOWS\\Start Menu\\Programs\\Ledger.lnk", DEMO_APP_FOLDER "\\LEDGER.EXE", DEMO_APP_FOLDER},
    {"C:\\WINDOWS\\Start Menu\\Programs\\Budget 1999.lnk", "D:\\PROJECTS\\BUDGET99.CSV", "D:\\PROJECTS"},
};

struct DemoValue {
  platform::HKEY root;
  const char* key;
  const char* name;   // null: the key's default value
  const char* text;
};
const DemoValue kValues[] = {
    {platform::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir",
     "C:\\PROGRA~1"},
    {platform::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Setup", "BootDir", "C:\\"},
    {platform::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\LEDGER.EXE",
     nullptr, DEMO_APP_FOLDER "\\LEDGER.EXE"},
    {platform::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\LEDGER.EXE",
     "Path", DEMO_APP_FOLDER},
    {platform::HKEY_CURRENT_USER, "Software\\Ledger\\Settings", "Home", DEMO_APP_FOLDER},
    {platform::HKEY_CURRENT_USER, "Software\\Ledger\\Settings", "LastFile", "D:\\PROJECTS\\BUDGET99.CSV"},
};

// Returns false every time, so that callers can write "call || Failed(...)". It reads GetLastError
// when called, so no other platform call should come between the failure and it.
bool Failed(const std::string& what, std::string& error) {
  error = "cannot make " + what + " on the demo machine (error " + std::to_string(platform::GetLastError()) + ")";
  return false;
}

// Writes one entry of the host file tables. A folder that is there already counts as made, while
// an existing file is replaced. Parents are not created, so the tables must list a folder before
// its contents.
bool PutFile(const std::string& path, const char* text, std::string& error) {
  if (text == nullptr) {
    return platform::CreateDirectoryA(path.c_str()) || platform::GetLastError() == platform::kErrorAlreadyExists ||
           Failed(path, error);
  }
  platform::FileHandle file = platform::CreateFileA(path.c_str(), platform::kGenericWrite, platform::kCreateAlways);
  if (file == platform::kInvalidHandleValue) return Failed(path, error);
  const uint32_t size = static_cast<uint32_t>(std::strlen(text));
  uint32_t done = 0;
  // A short write counts as a failure, even when the call itself succeeded.
  const bool ok = platform::WriteFile(file, text, size, &done) && done == size;
  // CloseHandle stands first in the condition so that the handle is closed after a failed write
  // too.
  return platform::CloseHandle(file) && ok ? true : Failed(path, error);
}

bool SetValue(const DemoValue& value, std::string& error) {
  platform::HKEY key;
  if (platform::RegCreateKeyExA(value.root, value.key, platform::kKeyAllAccess, &key, nullptr) != 0)
    return Failed(value.key, error);
  // The size of a REG_SZ value includes its closing zero: "C:\" is stored as 4 bytes. The result
  // is kept until the key has been closed, so both outcomes close it.
  const uint32_t set = platform::RegSetValueExA(key, value.name, platform::REG_SZ,
                                                reinterpret_cast<const uint8_t*>(value.text),
                                                static_cast<uint32_t>(std::strlen(value.text) + 1));
  platform::RegCloseKey(key);
  return set == 0 || Failed(value.key, error);
}

// D: gets a host folder; the files of both volumes go there too, with the application, the
// Windows folder's settings, the Start Menu's shortcuts and the registry's values.
bool FurnishHostFolders(const std::string& folder, std::string& error) {
  // Binds D: in machine.ini first, because the D: paths below need a drive to resolve to. Then the
  // machine is loaded again and made current while files, shortcuts and registry values are
  // written.
  const fs::path ini = fs::path(folder) / "machine.ini";
  std::string text;
  {
    std::ifstream in(ini, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ec;
  fs::create_directories(fs::path(folder) / kDriveDFolder, ec);
  {
    std::ofstream out(ini, std::ios::binary | std::ios::app);
    // Without a newline at the end of the file, the appended "D = drive_d" would run into its last
    // line.
    if (text.empty() || text.back() != '\n') out << '\n';
    out << kDemoLetterD << " = " << kDriveDFolder << '\n';
    // The flush brings a write error to light here, and the folder's error is reported with it.
    // The block then closes the file before LoadMachine reads it.
    if (!out.flush() || ec) {
      error = "cannot bind D: on the demo machine in " + folder;
      return false;
    }
  }
  platform::Machine machine;
  if (!platform::LoadMachine(folder, machine, error)) return false;
  const platform::Machine saved = platform::CurrentMachine();
  platform::SetCurrentMachine(machine);
  platform::ResetDriveMap();
  bool ok = true;
  for (const DEMO_FILE& f : DEMO_FILES) {
    const char letter = f.volume == 0 ? kDemoLetterC : kDemoLetterD;
    // Once `ok` is false, PutFile is not called again, so `error` keeps the first failure. The
    // loops below work the same way. The table's paths begin with a backslash: D and "\README.TXT"
    // give "D:\README.TXT".
    ok = ok && PutFile(std::string(1, letter) + ":" + f.path, f.text, error);
  }
  for (const HostFile& f : kHostFiles) ok = ok && PutFile(f.path, f.text, error);
  // Comes after kHostFiles, which makes the Start Menu folders and the program that the links
  // name.
  for (const DemoLink& l : kLinks) {
    if (!ok) break;
    platform::Shortcut link;
    link.idListPath = link.localBasePath = l.target;
    link.workingDir = l.workingDir;
    link.iconLocation = l.target;
    ok = platform::WriteShortcutFile(l.path, link) == 0 || Failed(l.path, error);
  }
  for (const DemoValue& v : kValues) ok = ok && SetValue(v, error);
  // Reached after a failure too, so the caller's machine is current again either way.
  platform::SetCurrentMachine(saved);
  platform::ResetDriveMap();
  return ok;
}

// The stubs of the programs beside the running one (platform/stub.h).
bool WriteProgramStubs(const std::string& folder, std::string& error) {
  platform::Machine machine;
  // The call wants a list for the stubs it wrote; nothing here uses it.
  std::vector<std::string> written;
  return platform::LoadMachine(folder, machine, error) &&
         platform::RefreshProgramStubs(machine, platform::LaunchFolder(), written, error);
}

}  // namespace

// Builds the machine in a temporary folder beside the target and renames it when complete, so a
// half-made machine never appears under the final name. True also means that another program put a
// machine there meanwhile; that one is kept and this one removed.
bool CreateDemoMachine(const std::string& folder, std::string& error) {
  if (folder.empty()) {
    error = "no machine folder given";
    return false;
  }
  fs::path target = fs::absolute(fs::path(folder)).lexically_normal();
  // Without this, parent_path below would give the target itself, and the temporary folder would
  // be made inside it.
  if (!target.has_filename()) target = target.parent_path();   // "machine/" names "machine"
  std::error_code ec;
  // Only a machine.ini makes the target a machine. Another folder passes this test, but the rename
  // at the end succeeds only if it is empty.
  if (fs::exists(target / "machine.ini", ec)) {
    error = "machine " + target.string() + " already has a machine.ini";
    return false;
  }
  const fs::path parent = target.parent_path();
  fs::create_directories(parent, ec);
  if (ec) {
    error = "cannot create " + parent.string() + ": " + ec.message();
    return false;
  }
  std::string pattern = (parent / kTemporaryPattern).string();
  // Writes the name it chose into `pattern` itself, which is why the string is a modifiable copy.
  if (mkdtemp(pattern.data()) == nullptr) {
    error = "cannot create a folder in " + parent.string() + ": " + std::strerror(errno);
    return false;
  }
  const fs::path temporary(pattern);
  // mkdtemp makes the folder private; the machine folder gets what the user's mask gives.
  const mode_t mask = umask(0);
  umask(mask);
  fs::permissions(temporary, static_cast<fs::perms>(0777 & ~mask), ec);
  // The order matters: the disk image must exist before the engine fills it, and D: is bound
  // before the stubs are written. The first step that fails skips the rest and leaves its message
  // in `error`.
  bool ok = MakeBlankMachine(temporary.string(), error) && RunEngineOn(temporary.string(), error) &&
            FurnishHostFolders(temporary.string(), error) && WriteProgramStubs(temporary.string(), error);
  if (ok) {
    // An empty target folder is replaced; one that another program filled meanwhile wins.
    fs::rename(temporary, target, ec);
    // The rename failed but a machine is there now: `ok` stays true, and only the temporary copy
    // is removed below.
    if (ec && fs::exists(target / "machine.ini")) {
      ec.clear();
    } else if (ec) {
      error = "cannot move the demo machine to " + target.string() + ": " + ec.message();
      ok = false;
    } else {
      return true;
    }
  }
  // Reached when a step failed or the rename did not happen; after a successful rename the
  // temporary name no longer exists.
  fs::remove_all(temporary, ec);
  return ok;
}
