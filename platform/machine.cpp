/*
 * Finds, creates, reads and holds the description of the emulated machine. MachineFolder chooses
 * the folder; LoadMachine makes a default machine there if it may, reads machine.ini and passes
 * the text to ParseMachineIni. IniParser then walks the lines, and two tables of key handlers fill
 * in a Machine, which reaches the caller only if the whole text is good. Loading does not install
 * the result: the caller passes it to SetCurrentMachine, and CurrentMachine hands out a reference
 * to that one stored copy, with no lock around it.
 */
#include "platform/machine.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/clock.h"
#include "platform/file_replace.h"
#include "platform/ini_text.h"
#include "platform/winerror.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIniFileName = "machine.ini";
constexpr std::string_view kDataSubfolder = "kelvane/machine";
constexpr std::string_view kHomeDataFolder = ".local/share";

// Sections.
constexpr std::string_view kMachineSection = "machine";
constexpr std::string_view kDrivesSection = "drives";
constexpr std::string_view kDiskSectionPrefix = "disk";
constexpr size_t kMaxDisks = 128;                 // BIOS units 0x80 to 0xFF

// Geometry limits.  A BIOS (INT 13h) geometry could describe 256 heads, but the DOS-era
// systems this machine stands for fail with 256, so 255 is the most we accept; sectors
// per track are 6 bits (1-63); cylinders, when given, fill a 32-bit field.
constexpr uint32_t kMaxHeads = 255;
constexpr uint32_t kMaxSectorsPerTrack = 63;
constexpr uint64_t kMaxCylinders = UINT32_MAX;

constexpr uint32_t kMinMemoryCapMiB = 1;
constexpr uint32_t kMaxMemoryCapMiB = 4096;       // beyond this every figure is 32-bit full
constexpr uint64_t kMaxIniBytes = 1024 * 1024;

// The default machine.
constexpr std::string_view kDisksFolder = "disks";
constexpr std::string_view kDefaultDiskName = "disk0.img";
constexpr std::string_view kDefaultDriveFolder = "drive_c";
constexpr uint64_t kDefaultDiskBytes = 64ull * 1024 * 1024;
constexpr mode_t kFileMode = 0644;

// The master boot record of a blank disk: a disk signature and the boot signature.
constexpr size_t kMbrSize = 512;
constexpr size_t kMbrDiskSignatureOffset = 0x1B8;
constexpr size_t kMbrBootSignatureOffset = 0x1FE;
constexpr uint8_t kMbrBootSignature0 = 0x55;
constexpr uint8_t kMbrBootSignature1 = 0xAA;

// ---------------------------------------------------------------------------------------
// Paths

std::string NormalPath(const fs::path& path) {
  // lexically_normal keeps a trailing slash, so it is cut off here to let equal folders compare as
  // equal text: /a/b/../c/ becomes /a/c. The root keeps its single slash.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// An absolute, lexically normal form of a folder; empty when it cannot be made.
std::string AbsoluteFolder(const std::string& folder) {
  // An empty name is turned away before fs::absolute sees it, so callers can read an empty result
  // as no usable folder.
  if (folder.empty()) return {};
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) return {};
  return NormalPath(absolute);
}

// HOME counts only when it is an absolute path; otherwise the password database is asked for the
// real user's folder. The result is empty when neither gives one.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return NormalPath(home);
  // getpwuid_r puts the strings of the entry into this buffer, so the folder name must be copied
  // out before the function returns, which NormalPath does.
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return NormalPath(found->pw_dir);
  }
  return {};
}

// Whether two paths name the same folder, lexically or after resolving links.
bool SameFolder(const std::string& a, const std::string& b) {
  // An unknown folder matches nothing, so when HomeFolder gives an empty string the home check in
  // ParseDrive refuses no drive.
  if (a.empty() || b.empty()) return false;
  if (NormalPath(a) == NormalPath(b)) return true;
  std::error_code ecA, ecB;
  // weakly_canonical accepts a path whose last parts do not exist, so a drive folder that has not
  // been made yet can still be compared.
  fs::path realA = fs::weakly_canonical(a, ecA);
  fs::path realB = fs::weakly_canonical(b, ecB);
  return !ecA && !ecB && NormalPath(realA) == NormalPath(realB);
}

// A relative value is taken from the given folder and not from the current directory:
// disks/disk0.img in /m gives /m/disks/disk0.img. An absolute value stays where it points.
std::string ResolveIn(const std::string& folder, std::string_view value) {
  fs::path path(value);
  return NormalPath(path.is_absolute() ? path : fs::path(folder) / path);
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string SystemError(int error) { return std::strerror(error); }

// ---------------------------------------------------------------------------------------
// Values

bool ParseFlag(std::string_view value, bool& out) {
  if (value == "0") out = false;
  else if (value == "1") out = true;
  else return false;
  return true;
}

// Accepts exactly one ASCII letter and gives it in upper case. The output is left alone on
// failure, as in the other small parsers here.
bool ParseLetter(std::string_view text, char& out) {
  if (text.size() != 1) return false;
  char c = text[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c < 'A' || c > 'Z') return false;
  out = c;
  return true;
}

// Zero is refused because it is the success code, and a fault that reports success would be no
// fault.
bool ParseErrorCode(std::string_view text, uint32_t& out) {
  uint64_t code = 0;
  if (!ParseDecimal(text, UINT32_MAX, code) || code == kErrorSuccess) return false;
  out = static_cast<uint32_t>(code);
  return true;
}

// "LBA[:ERR], ..." into sector -> error.
bool ParseSectorErrors(std::string_view key, std::string_view value, uint32_t defaultError,
                       std::map<uint64_t, uint32_t>& out, std::string& problem) {
  // With a default error of 30, the value 12, 40:23 gives sector 12 the error 30 and sector 40 the
  // error 23. Entries before a bad one stay in the map, which does no harm because a failed parse
  // discards the whole Machine.
  for (std::string_view item : SplitTrimmed(value, ',')) {
    std::vector<std::string_view> fields = SplitTrimmed(item, ':');
    uint64_t lba = 0;
    uint32_t error = defaultError;
    if (fields.size() > 2 || !ParseDecimal(fields[0], UINT64_MAX, lba) ||
        (fields.size() == 2 && !ParseErrorCode(fields[1], error))) {
      problem = "bad " + std::string(key) + " entry " + Quoted(item) +
                " (LBA or LBA:ERR, ERR a non-zero Windows error)";
      return false;
    }
    // emplace leaves an existing entry as it is, so a repeated sector is reported and does not
    // silently replace the first error.
    if (!out.emplace(lba, error).second) {
      problem = std::string(key) + " lists sector " + std::to_string(lba) + " twice";
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// [machine] keys

bool SetWindows(std::string_view value, const std::string&, Machine& m, std::string& problem) {
  struct Name {
    std::string_view text;
    WindowsVersion version;
  };
  static constexpr Name kNames[] = {{"98", WindowsVersion::Win98},
                                    {"95", WindowsVersion::Win95},
                                    {"95osr2", WindowsVersion::Win95Osr2},
                                    {"nt", WindowsVersion::WinNt}};
  std::string lower = LowerAscii(value);
  for (const Name& name : kNames) {
    if (lower == name.text) {
      m.windows = name.version;
      return true;
    }
  }
  problem = "bad windows " + Quoted(value) + " (98, 95, 95osr2 or nt)";
  return false;
}

// A Windows folder: "X:\..." on a drive letter.
bool ParseWindowsFolder(std::string_view key, std::string_view value, std::string& out,
                        std::string& problem) {
  char letter = 0;
  // The length is tested first, so that the fixed positions after it exist. Only the drive letter
  // changes case: c:\Windows is stored as C:\Windows.
  if (value.size() < 3 || !ParseLetter(value.substr(0, 1), letter) || value[1] != ':' ||
      value[2] != '\\' || value.find('/') != std::string_view::npos) {
    problem = "bad " + std::string(key) + " " + Quoted(value) + " (a folder such as C:\\WINDOWS)";
    return false;
  }
  out = std::string(value);
  out[0] = letter;
  return true;
}

bool SetWindowsDir(std::string_view value, const std::string&, Machine& m, std::string& problem) {
  return ParseWindowsFolder("windows_dir", value, m.windowsDir, problem);
}

bool SetSystemDir(std::string_view value, const std::string&, Machine& m, std::string& problem) {
  return ParseWindowsFolder("system_dir", value, m.systemDir, problem);
}

bool SetProgramDir(std::string_view value, const std::string&, Machine& m, std::string& problem) {
  return ParseWindowsFolder("program_dir", value, m.programDir, problem);
}

bool SetMemory(std::string_view value, const std::string&, Machine& m, std::string& problem) {
  uint64_t mib = 0;
  if (!ParseDecimal(value, kMaxMemoryCapMiB, mib) || mib < kMinMemoryCapMiB) {
    problem = "bad number " + Quoted(value) + " for memory_mb (" +
              std::to_string(kMinMemoryCapMiB) + "-" + std::to_string(kMaxMemoryCapMiB) + ")";
    return false;
  }
  m.memoryCapMiB = static_cast<uint32_t>(mib);
  return true;
}

// Letters gather in a local string and reach the machine only when the whole list is good.
// ParseLetter has already raised their case, so c, C counts as a repeat.
bool SetRefuseLock(std::string_view value, const std::string&, Machine& m, std::string& problem) {
  std::string letters;
  for (std::string_view item : SplitTrimmed(value, ',')) {
    char letter = 0;
    if (!ParseLetter(item, letter)) {
      problem = "bad drive letter " + Quoted(item) + " in refuse_lock (a letter A-Z)";
      return false;
    }
    if (letters.find(letter) != std::string::npos) {
      problem = std::string("refuse_lock lists ") + letter + " twice";
      return false;
    }
    letters += letter;
  }
  m.refusedLockLetters = letters;
  return true;
}

// One row of the [machine] table. The name must be in lower case, because KeyValue compares it
// with a lowered key. Handlers share one signature so that they fit the table, even where they
// have no use for the folder.
struct MachineKey {
  std::string_view name;
  bool (*apply)(std::string_view value, const std::string& folder, Machine& m,
                std::string& problem);
};

constexpr MachineKey kMachineKeys[] = {
    {"windows", SetWindows},     {"windows_dir", SetWindowsDir}, {"system_dir", SetSystemDir},
    {"memory_mb", SetMemory},    {"refuse_lock", SetRefuseLock}, {"program_dir", SetProgramDir},
};

// ---------------------------------------------------------------------------------------
// [diskN] keys

bool SetPath(std::string_view value, const std::string& folder, MachineDisk& d, std::string&) {
  // The path is made absolute but not looked up, so a missing image is no error at this point.
  d.path = ResolveIn(folder, value);
  return true;
}

bool SetGeometry(std::string_view value, const std::string&, MachineDisk& d, std::string& problem) {
  std::vector<std::string_view> fields = SplitTrimmed(value, '/');
  if (fields.size() != 2 && fields.size() != 3) {
    problem = "bad geometry " + Quoted(value) + " (H/S or C/H/S)";
    return false;
  }
  DiskGeometry geometry;
  // Index of the heads field: 0 for 255/63 and 1 for 1024/255/63. The sectors field is the one
  // after it.
  size_t first = fields.size() - 2;
  uint64_t cylinders = 0, heads = 0, sectors = 0;
  // A written cylinder count of 0 is refused, because 0 is what the stored geometry holds when the
  // H/S form leaves the count out.
  if (fields.size() == 3 && (!ParseDecimal(fields[0], kMaxCylinders, cylinders) || cylinders == 0)) {
    problem = "bad geometry " + Quoted(value) + ": cylinders must be 1-" +
              std::to_string(kMaxCylinders);
    return false;
  }
  if (!ParseDecimal(fields[first], kMaxHeads, heads) || heads == 0) {
    problem = "bad geometry " + Quoted(value) + ": heads must be 1-" + std::to_string(kMaxHeads);
    return false;
  }
  if (!ParseDecimal(fields[first + 1], kMaxSectorsPerTrack, sectors) || sectors == 0) {
    problem = "bad geometry " + Quoted(value) + ": sectors per track must be 1-" +
              std::to_string(kMaxSectorsPerTrack);
    return false;
  }
  geometry.cylinders = static_cast<uint32_t>(cylinders);
  geometry.heads = static_cast<uint32_t>(heads);
  geometry.sectorsPerTrack = static_cast<uint32_t>(sectors);
  d.geometry = geometry;
  return true;
}

bool SetReadOnly(std::string_view value, const std::string&, MachineDisk& d, std::string& problem) {
  if (!ParseFlag(value, d.readOnly)) {
    problem = "bad read_only " + Quoted(value) + " (0 or 1)";
    return false;
  }
  // The flag is held both on the disk and in its fault settings, and the two must stay equal.
  d.faults.readOnly = d.readOnly;
  return true;
}

bool SetBadRead(std::string_view value, const std::string&, MachineDisk& d, std::string& problem) {
  return ParseSectorErrors("bad_read", value, kErrorReadFault, d.faults.badRead, problem);
}

bool SetBadWrite(std::string_view value, const std::string&, MachineDisk& d, std::string& problem) {
  return ParseSectorErrors("bad_write", value, kErrorWriteFault, d.faults.badWrite, problem);
}

bool SetTransient(std::string_view value, const std::string&, MachineDisk& d, std::string& problem) {
  for (std::string_view item : SplitTrimmed(value, ',')) {
    std::vector<std::string_view> fields = SplitTrimmed(item, ':');
    uint64_t lba = 0, tries = 0;
    // A new fault for each entry, so an entry without the third field keeps the default error and
    // does not take over the one before it. The entry 500:3 stores 3 failures for sector 500.
    TransientFault fault;
    if (fields.size() < 2 || fields.size() > 3 || !ParseDecimal(fields[0], UINT64_MAX, lba) ||
        !ParseDecimal(fields[1], UINT32_MAX, tries) || tries == 0 ||
        (fields.size() == 3 && !ParseErrorCode(fields[2], fault.error))) {
      problem = "bad transient entry " + Quoted(item) +
                " (LBA:TRIES or LBA:TRIES:ERR, TRIES at least 1, ERR a non-zero Windows error)";
      return false;
    }
    fault.failures = static_cast<uint32_t>(tries);
    if (!d.faults.transient.emplace(lba, fault).second) {
      problem = "transient lists sector " + std::to_string(lba) + " twice";
      return false;
    }
  }
  return true;
}

// Zero is a valid count here, unlike the tries of a transient fault.
bool SetPowerLoss(std::string_view value, const std::string&, MachineDisk& d, std::string& problem) {
  uint64_t sectors = 0;
  if (!ParseDecimal(value, UINT64_MAX, sectors)) {
    problem = "bad number " + Quoted(value) + " for power_loss_after";
    return false;
  }
  d.faults.powerLossAfterSectors = sectors;
  return true;
}

// "N:SIG, ...": SIG is INT, TERM, HUP or a signal number.
bool SetSignals(std::string_view value, const std::string&, MachineDisk& d, std::string& problem) {
  struct Name {
    std::string_view text;
    int signal;
  };
  static constexpr Name kNames[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};
  // The entry 100:TERM stores SIGTERM with a count of 100. Names match in upper case only, so term
  // is refused. Entries go into a list in the order written, and a repeated count is allowed,
  // unlike the sector maps above.
  for (std::string_view item : SplitTrimmed(value, ',')) {
    std::vector<std::string_view> fields = SplitTrimmed(item, ':');
    uint64_t sectors = 0, number = 0;
    int signal = 0;
    if (fields.size() == 2) {
      for (const Name& n : kNames)
        if (fields[1] == n.text) signal = n.signal;
      // Numbers run from 1 to 64. Zero is kept out because signal == 0 marks an entry in which no
      // signal was recognized.
      if (signal == 0 && ParseDecimal(fields[1], 64, number) && number != 0)
        signal = static_cast<int>(number);
    }
    if (signal == 0 || !ParseDecimal(fields[0], UINT64_MAX, sectors)) {
      problem = "bad signal_after entry " + Quoted(item) + " (SECTORS:SIGNAL, SIGNAL INT, TERM, "
                "HUP or a number)";
      return false;
    }
    d.faults.signals.push_back({sectors, signal});
  }
  return true;
}

struct DiskKey {
  std::string_view name;
  bool (*apply)(std::string_view value, const std::string& folder, MachineDisk& d,
                std::string& problem);
};

constexpr DiskKey kDiskKeys[] = {
    {"path", SetPath},           {"geometry", SetGeometry},   {"read_only", SetReadOnly},
    {"bad_read", SetBadRead},    {"bad_write", SetBadWrite},  {"transient", SetTransient},
    {"power_loss_after", SetPowerLoss}, {"signal_after", SetSignals},
};

// ---------------------------------------------------------------------------------------
// [drives] lines

bool ParseDriveType(std::string_view text, DriveType& out) {
  struct Name {
    std::string_view text;
    DriveType type;
  };
  static constexpr Name kNames[] = {{"fixed", DriveType::Fixed},
                                    {"removable", DriveType::Removable},
                                    {"cdrom", DriveType::CdRom},
                                    {"network", DriveType::Network}};
  std::string lower = LowerAscii(text);
  for (const Name& name : kNames) {
    if (lower == name.text) {
      out = name.type;
      return true;
    }
  }
  return false;
}

bool ParseDrive(char letter, std::string_view value, const std::string& folder,
                DriveBinding& out, std::string& problem) {
  std::vector<std::string_view> fields = SplitTrimmed(value, ',');
  // The comma separates folder and type, so a folder whose name holds a comma cannot be given: its
  // second half would be read as a drive type.
  if (fields.size() > 2 || fields[0].empty()) {
    problem = "bad drive " + std::string(1, letter) + ": " + Quoted(value) +
              " (folder, or folder, fixed | removable | cdrom | network)";
    return false;
  }
  DriveBinding drive;
  drive.letter = letter;
  // Without a second field the type that DriveBinding starts with remains.
  if (fields.size() == 2 && !ParseDriveType(fields[1], drive.type)) {
    problem = "bad drive type " + Quoted(fields[1]) + " for drive " + std::string(1, letter) +
              ": (fixed, removable, cdrom or network)";
    return false;
  }
  drive.hostFolder = ResolveIn(folder, fields[0]);
  // Tested after the path is resolved, so a relative path or a link that ends at the root is
  // caught as well. The home folder below is treated the same way. Folders inside either one are
  // allowed.
  if (SameFolder(drive.hostFolder, "/")) {
    problem = "drive " + std::string(1, letter) + ": may not be the root folder /";
    return false;
  }
  if (SameFolder(drive.hostFolder, HomeFolder())) {
    problem = "drive " + std::string(1, letter) + ": may not be the home folder " + HomeFolder();
    return false;
  }
  out = drive;
  return true;
}

// ---------------------------------------------------------------------------------------
// The parser

class IniParser {
 public:
  // The resolved folder is stored in the machine too, and relative disk and drive paths are later
  // taken from it.
  explicit IniParser(std::string folder) : folder_(std::move(folder)) { machine_.folder = folder_; }

  // Stops at the first fault. Handlers describe it in problem, and the current line's number is
  // put before it here; EndSection writes a finished message to error instead, because its fault
  // belongs to the line where the section began.
  bool Parse(std::string_view text, std::string& error) {
    for (const IniLine& line : ReadIniLines(text)) {
      std::string problem;
      bool ok = true;
      switch (line.kind) {
        case IniLine::Kind::Invalid:
          problem = line.problem;
          ok = false;
          break;
        case IniLine::Kind::Section:
          ok = EndSection(error) && BeginSection(line, problem);
          // A non-empty error means that the section before this header was incomplete, and its
          // message already has a line number. This relies on error being empty when Parse is
          // called.
          if (!error.empty()) return false;
          break;
        case IniLine::Kind::KeyValue:
          ok = KeyValue(line, problem);
          break;
      }
      if (!ok) {
        error = LineError(line.number, problem);
        return false;
      }
    }
    // No header follows the last section, so its check has to be made here.
    return EndSection(error);
  }

  Machine& Result() { return machine_; }

 private:
  enum class Section { None, Machine, Disk, Drives };

  static std::string LineError(size_t number, const std::string& problem) {
    return std::string(kIniFileName) + " line " + std::to_string(number) + ": " + problem;
  }

  bool BeginSection(const IniLine& line, std::string& problem) {
    std::string name = LowerAscii(line.name);
    // The name was lowered first, so [Disk0] after [disk0] is a repeat.
    if (!sectionsSeen_.insert(name).second) {
      problem = "section [" + line.name + "] appears twice";
      return false;
    }
    sectionLine_ = line.number;
    // Keys are unique within a section only; each disk has its own path.
    keysSeen_.clear();
    if (name == kMachineSection) {
      section_ = Section::Machine;
      return true;
    }
    if (name == kDrivesSection) {
      section_ = Section::Drives;
      return true;
    }
    bool hasDiskPrefix = std::string_view(name).substr(0, kDiskSectionPrefix.size()) ==
                         kDiskSectionPrefix;
    std::string_view digits =
        hasDiskPrefix ? std::string_view(name).substr(kDiskSectionPrefix.size()) : std::string_view();
    uint64_t index = 0;
    // Section numbers run from 0 to 127. A leading zero is refused, so disk7 is accepted and
    // disk07 is not, while the single digit of disk0 passes by its length. This gives each disk
    // one spelling and keeps the repeat check above reliable.
    bool isDisk = hasDiskPrefix && ParseDecimal(digits, kMaxDisks - 1, index) &&
                  (digits.size() == 1 || digits[0] != '0');
    if (!isDisk) {
      // Chooses the message only: disk200 is told the allowed range, while diskette is an unknown
      // section.
      bool looksLikeDisk = hasDiskPrefix && !digits.empty() &&
                           digits.find_first_not_of("0123456789") == std::string_view::npos;
      problem = looksLikeDisk ? "bad disk section [" + line.name + "] (disk0 to disk" +
                                    std::to_string(kMaxDisks - 1) + ", no leading zeros)"
                              : "unknown section [" + line.name + "]";
      return false;
    }
    // Requiring the next number keeps a section's number equal to its index in machine_.disks.
    // After [disk0] only [disk1] is accepted as a disk section, though other sections may stand
    // between them.
    if (index != machine_.disks.size()) {
      problem = "[" + line.name + "] where [disk" + std::to_string(machine_.disks.size()) +
                "] is due (disks count from 0 without gaps)";
      return false;
    }
    // The disk is added before its keys are read, since KeyValue applies them to the last disk and
    // EndSection checks that same one.
    machine_.disks.emplace_back();
    section_ = Section::Disk;
    return true;
  }

  // Checks what a finished section must hold; sets `error` on failure.
  bool EndSection(std::string& error) {
    // A disk's path is the only thing a finished section must hold; an empty [machine] or [drives]
    // section passes.
    if (section_ == Section::Disk && machine_.disks.back().path.empty()) {
      error = LineError(sectionLine_, "[disk" + std::to_string(machine_.disks.size() - 1) +
                                          "] has no path");
      return false;
    }
    return true;
  }

  bool KeyValue(const IniLine& line, std::string& problem) {
    std::string key = LowerAscii(line.key);
    if (section_ == Section::None) {
      problem = "key " + Quoted(line.key) + " before any section";
      return false;
    }
    if (section_ == Section::Drives) {
      char letter = 0;
      if (!ParseLetter(line.key, letter)) {
        problem = "bad drive letter " + Quoted(line.key) + " (a letter A-Z)";
        return false;
      }
      // The key is in lower case here, so c and C count as the same drive and the second is
      // refused.
      if (!FirstUse(key, line, problem)) return false;
      if (!NonEmpty(line, problem)) return false;
      DriveBinding drive;
      if (!ParseDrive(letter, line.value, folder_, drive, problem)) return false;
      machine_.drives.push_back(drive);
      return true;
    }
    if (section_ == Section::Machine) {
      for (const MachineKey& known : kMachineKeys) {
        if (key == known.name) {
          // The order decides which fault is reported: a repeated key first, then a missing value,
          // then a bad one. A handler therefore never sees an empty value.
          return FirstUse(key, line, problem) && NonEmpty(line, problem) &&
                 known.apply(line.value, folder_, machine_, problem);
        }
      }
      problem = "unknown key " + Quoted(line.key) + " in [machine]";
      return false;
    }
    // Only a disk section is left at this point, so machine_.disks has at least one entry and
    // back() is valid.
    for (const DiskKey& known : kDiskKeys) {
      if (key == known.name) {
        return FirstUse(key, line, problem) && NonEmpty(line, problem) &&
               known.apply(line.value, folder_, machine_.disks.back(), problem);
      }
    }
    problem = "unknown key " + Quoted(line.key) + " in [disk" +
              std::to_string(machine_.disks.size() - 1) + "]";
    return false;
  }

  bool FirstUse(const std::string& key, const IniLine& line, std::string& problem) {
    // For a repeated key emplace changes nothing and returns the entry already there, whose value
    // is the line of the first use that the message names.
    auto [at, inserted] = keysSeen_.emplace(key, line.number);
    if (!inserted) {
      problem = "duplicate key " + Quoted(line.key) + " (first on line " +
                std::to_string(at->second) + ")";
      return false;
    }
    return true;
  }

  static bool NonEmpty(const IniLine& line, std::string& problem) {
    if (line.value.empty()) {
      problem = "key " + Quoted(line.key) + " has no value";
      return false;
    }
    return true;
  }

  std::string folder_;
  Machine machine_;
  Section section_ = Section::None;
  // Line of the current section's header, kept for EndSection, which runs when the parser is
  // already at a later line or at the end of the text.
  size_t sectionLine_ = 0;
  std::set<std::string> sectionsSeen_;
  std::map<std::string, size_t> keysSeen_;
};

// ---------------------------------------------------------------------------------------
// Files

// Writes a whole buffer at an offset; false with errno set on failure.
bool WriteAllAt(int fd, const void* data, size_t size, off_t offset) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // pwrite may write less than asked, so the loop moves on by what was written. A call
    // interrupted by a signal is repeated with nothing moved.
    ssize_t n = pwrite(fd, bytes, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Writes a file through a new file in the same folder and a rename, both flushed, so that a
// reader sees the old contents or the new, never a part.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  // The result is an errno value, with 0 for success, so the message is made from it and not from
  // errno.
  const int failed = ReplaceHostFile(path, text.data(), text.size(), kFileMode);
  if (failed != 0) error = "cannot write " + path + ": " + SystemError(failed);
  return failed == 0;
}

uint32_t DiskSignatureFromClock(int64_t unixSeconds) {
  uint64_t bits = static_cast<uint64_t>(unixSeconds);
  // Folds the upper half of the time into the lower. Until the count of seconds passes 32 bits the
  // upper half is 0, so 1700000000 gives itself.
  uint32_t signature = static_cast<uint32_t>(bits) ^ static_cast<uint32_t>(bits >> 32);
  return signature != 0 ? signature : 1;   // 0 means "no signature"
}

// A sparse image of `bytes` whose first sector holds an empty partition table.  Never
// replaces an existing file.
bool CreateBlankDisk(const std::string& path, uint64_t bytes, uint32_t signature,
                     std::string& error) {
  // O_EXCL makes the test for an existing file and the creation one step, so of two programs
  // starting together only one gets the file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    error = errno == EEXIST ? path + " already exists; it is not replaced"
                            : "cannot create " + path + ": " + SystemError(errno);
    return false;
  }
  std::array<uint8_t, kMbrSize> mbr{};
  for (size_t i = 0; i < sizeof signature; ++i) {
    // Stored with the low byte first: 0x11223344 becomes the bytes 44 33 22 11 from offset 0x1B8
    // on.
    mbr[kMbrDiskSignatureOffset + i] = static_cast<uint8_t>(signature >> (8 * i));
  }
  mbr[kMbrBootSignatureOffset] = kMbrBootSignature0;
  mbr[kMbrBootSignatureOffset + 1] = kMbrBootSignature1;
  // ftruncate sets the full size without writing data, and only the first sector is written. The
  // flush comes last so that it covers both the size and the sector.
  bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0 &&
            WriteAllAt(fd, mbr.data(), mbr.size(), 0) && fsync(fd) == 0;
  // Saved at once, because close and unlink below may change errno before the message is built.
  int savedErrno = errno;
  // close can report a write error that came late, and that also counts as failure. An earlier
  // error is kept, as it is the cause.
  if (close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    // A half-made image would make the next attempt fail at O_EXCL, so it is removed.
    unlink(path.c_str());
    error = "cannot write " + path + ": " + SystemError(savedErrno);
    return false;
  }
  return true;
}

// Built from the same constants that CreateDefaultMachine uses for its files, so text and folders
// agree. The paths are relative, so the machine folder can be moved as a whole.
std::string DefaultMachineIni() {
  return std::string(
             "; The machine: one Windows 98 PC.  The keys are described in platform/machine.h.\n"
             "\n"
             "[machine]\n"
             "windows     = 98\n"
             "windows_dir = C:\\WINDOWS\n"
             "system_dir  = C:\\WINDOWS\\SYSTEM\n"
             "memory_mb   = 64\n"
             "\n"
             "[disk0]\n"
             "path        = ") +
         std::string(kDisksFolder) + "/" + std::string(kDefaultDiskName) +
         "\n"
         "geometry    = 255/63\n"
         "\n"
         "[drives]\n"
         "C = " +
         std::string(kDefaultDriveFolder) + "\n";
}

bool ReadIniFile(const std::string& path, std::string& text, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read " + path + ": " + SystemError(errno);
    return false;
  }
  struct stat info {};
  // Checks the open descriptor and not the path, so the file that is tested is the one that is
  // read, even if the name is replaced meanwhile.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    error = "cannot read " + path + ": not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxIniBytes) {
    close(fd);
    error = path + " is larger than " + std::to_string(kMaxIniBytes) + " bytes";
    return false;
  }
  text.clear();
  std::array<char, 16384> chunk;
  while (true) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int savedErrno = errno;
      close(fd);
      error = "cannot read " + path + ": " + SystemError(savedErrno);
      return false;
    }
    if (n == 0) break;
    text.append(chunk.data(), static_cast<size_t>(n));
    // The size is checked again while reading, because the file may grow after fstat.
    if (text.size() > kMaxIniBytes) {
      close(fd);
      error = path + " is larger than " + std::to_string(kMaxIniBytes) + " bytes";
      return false;
    }
  }
  close(fd);
  return true;
}

// Any failure of stat counts as absent, a link to nothing included, and isFolder is then left
// unchanged. Links are followed, so a link to a folder counts as a folder.
bool PathExists(const std::string& path, bool& isFolder) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  isFolder = S_ISDIR(info.st_mode);
  return true;
}

// A function-local static is built at its first use, so other static objects may ask for the
// machine while they are being initialized.
Machine& CurrentMachineStorage() {
  static Machine machine;
  return machine;
}

}  // namespace

bool ParseMachineIni(const std::string& text, const std::string& folder, Machine& out,
                     std::string& error) {
  std::string absolute = AbsoluteFolder(folder);
  if (absolute.empty()) {
    error = "no usable machine folder given for " + std::string(kIniFileName);
    return false;
  }
  IniParser parser(absolute);
  // Parse tells an incomplete section by a non-empty error, so text left by an earlier call must
  // go first.
  error.clear();
  if (!parser.Parse(text, error)) return false;
  // The caller's machine is replaced only here, so it keeps its old contents when the text is bad.
  out = std::move(parser.Result());
  return true;
}

// KV_MACHINE comes first and may be relative, then XDG_DATA_HOME, then the home folder: /home/u
// gives /home/u/.local/share/kelvane/machine. An empty result means that none of them could be
// used.
std::string MachineFolder() {
  const char* machine = std::getenv("KV_MACHINE");
  if (machine != nullptr && machine[0] != '\0') return AbsoluteFolder(machine);
  // Per the XDG rules a relative XDG_DATA_HOME is ignored.
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    return NormalPath(fs::path(dataHome) / kDataSubfolder);
  }
  std::string home = HomeFolder();
  if (home.empty()) return {};
  return NormalPath(fs::path(home) / kHomeDataFolder / kDataSubfolder);
}

bool LoadMachine(const std::string& folder, Machine& out, std::string& error) {
  std::string dir = AbsoluteFolder(folder);
  if (dir.empty()) {
    error = "no machine folder (set KV_MACHINE)";
    return false;
  }
  std::string iniPath = (fs::path(dir) / kIniFileName).string();
  bool isFolder = false;
  bool folderExists = PathExists(dir, isFolder);
  if (folderExists && !isFolder) {
    error = "machine " + dir + " is not a folder";
    return false;
  }
  bool iniIsFolder = false;
  if (!PathExists(iniPath, iniIsFolder)) {
    // A folder that does not exist may be created wherever it is, but one that exists without
    // machine.ini is filled only if it is the default place. A mistyped path to some other folder
    // thus gets an error and no disk image.
    bool isDefault = !folderExists || dir == AbsoluteFolder(MachineFolder());
    if (!isDefault) {
      error = "machine " + dir + " has no " + std::string(kIniFileName);
      return false;
    }
    // Another program starting at the same moment may have created it first.
    if (!CreateDefaultMachine(dir, error) && !PathExists(iniPath, iniIsFolder)) return false;
  }
  std::string text;
  if (!ReadIniFile(iniPath, text, error)) return false;
  if (!ParseMachineIni(text, dir, out, error)) {
    error = "machine " + dir + ": " + error;
    return false;
  }
  return true;
}

// The default program folder as a path below C:'s host folder ("PROGRA~1/KELVANE").
static fs::path DefaultProgramFolderOnC() {
  // Taken from a fresh Machine, so the folder made on disk follows the default that a machine.ini
  // without program_dir gets.
  const std::string windowsPath = Machine{}.programDir;
  fs::path below;
  size_t start = windowsPath.find('\\');
  while (start != std::string::npos) {
    size_t end = windowsPath.find('\\', start + 1);
    // The drive before the first backslash is left out, and each later part is added in turn. For
    // the last part end is npos, which substr reads as the rest of the string.
    std::string part = windowsPath.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    if (!part.empty()) below /= part;
    start = end;
  }
  return below;
}

bool CreateDefaultMachine(const std::string& folder, std::string& error) {
  std::string dir = AbsoluteFolder(folder);
  if (dir.empty()) {
    error = "no machine folder given";
    return false;
  }
  fs::path root(dir);
  std::string iniPath = (root / kIniFileName).string();
  bool ignored = false;
  if (PathExists(iniPath, ignored)) {
    error = "machine " + dir + " already has a " + std::string(kIniFileName);
    return false;
  }
  std::error_code ec;
  fs::create_directories(root / kDisksFolder, ec);
  // Each step runs only if the one before it worked, so ec still holds the first error when it is
  // tested below.
  if (!ec) fs::create_directories(root / kDefaultDriveFolder, ec);
  // The program's own folder on C:, where it keeps its files.
  if (!ec) fs::create_directories(root / kDefaultDriveFolder / DefaultProgramFolderOnC(), ec);
  if (ec) {
    error = "cannot create the machine folder " + dir + ": " + ec.message();
    return false;
  }
  std::string imagePath = (root / kDisksFolder / kDefaultDiskName).string();
  if (!CreateBlankDisk(imagePath, kDefaultDiskBytes, DiskSignatureFromClock(NowUnixSeconds()),
                       error)) {
    return false;
  }
  // machine.ini is written last because its presence is what marks the machine as made:
  // LoadMachine creates nothing once it exists. A failure before this point leaves no description
  // of a machine that lacks its disk.
  if (!WriteFileAtomically(iniPath, DefaultMachineIni(), error)) {
    // Without machine.ini the next start tries again, and CreateBlankDisk would refuse an image
    // left behind. The folders may stay, since creating them again is no error.
    unlink(imagePath.c_str());
    return false;
  }
  return true;
}

const Machine& CurrentMachine() { return CurrentMachineStorage(); }

void SetCurrentMachine(const Machine& machine) {
  Machine& current = CurrentMachineStorage();
  // The argument may be the reference that CurrentMachine returned, in which case there is nothing
  // to copy. The assignment goes into the same object, so references handed out earlier show the
  // new machine.
  if (&machine != &current) current = machine;
}

}  // namespace platform
