// Restart and the MS-DOS-mode hand-off.
#include "engine/kvreboot.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/boot_services.h"
#include "engine/kvargs.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvos.h"
#include "platform/restart.h"
#include "platform/winerror.h"
#include "platform/winfile.h"

namespace {

constexpr uint32_t kPathBufferSize = platform::kMaxPath;
constexpr size_t kCopyPieceSize = 256;
constexpr char kEndOfText = 0x1A;           // Ctrl-Z ends a file read in text mode
constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';

constexpr const char* kConfigSys = "C:\\Config.sys";
constexpr const char* kConfigSaved = "C:\\Config.wos";
constexpr const char* kAutoexecBat = "C:\\Autoexec.bat";
constexpr const char* kAutoexecSaved = "C:\\Autoexec.wos";
constexpr const char* kSingleDosLine = "\nDOS=SINGLE\n";
constexpr const char* kEchoOffLine = "@ECHO OFF\n";
constexpr const char* kWindows98RebootMessage = "Rebooting to Run AutoExec.bat for Windows 98\n";

// A file read in the C run-time's text mode, over the platform's file calls: CR LF comes back
// as a line feed and a Ctrl-Z ends the text.
class TextFile {
 public:
  explicit TextFile(const char* path)
      : handle_(platform::CreateFileA(path, platform::kGenericRead, platform::kOpenExisting)) {}
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  ~TextFile() {
    if (IsOpen()) platform::CloseHandle(handle_);
  }

  bool IsOpen() const { return handle_ != platform::kInvalidHandleValue; }

  // Reads one piece of at most `size` bytes of the file and gives it translated; false at the
  // end of the text or on a read error.
  bool ReadPiece(size_t size, std::string& text) {
    text.clear();
    if (!IsOpen() || ended_) return false;
    std::string raw(size, '\0');
    uint32_t read = 0;
    if (!platform::ReadFile(handle_, raw.data(), static_cast<uint32_t>(size), &read) || read == 0) {
      ended_ = true;
      if (pendingReturn_) text += kCarriageReturn;   // a CR that ended the file stays
      pendingReturn_ = false;
      return !text.empty();
    }
    raw.resize(read);
    for (char c : raw) {
      if (pendingReturn_) {
        pendingReturn_ = false;
        if (c != kLineFeed) text += kCarriageReturn;
      }
      if (c == kEndOfText) {
        ended_ = true;
        break;
      }
      if (c == kCarriageReturn) {
        pendingReturn_ = true;   // decided by the byte after it, perhaps in the next piece
        continue;
      }
      text += c;
    }
    return true;
  }

 private:
  platform::FileHandle handle_;
  bool pendingReturn_ = false;
  bool ended_ = false;
};

// The text of an existing file, read in pieces; a file that cannot be read gives nothing.
std::string ReadText(const char* path) {
  TextFile from(path);
  std::string text;
  std::string piece;
  while (from.ReadPiece(kCopyPieceSize, piece)) text += piece;
  return text;
}

// Writes a whole text file as the C run-time's text mode writes it (every line feed becomes
// CR LF), and as the engine writes its tables: a new file, flushed, renamed over the old one,
// its folder flushed, so that a power loss never leaves a half-written hand-off.  False when
// it cannot be written.
bool WriteText(const std::string& path, std::string_view text) {
  std::string raw;
  raw.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == kLineFeed) raw += kCarriageReturn;
    raw += c;
  }
  return platform::ReplaceFileContents(path.c_str(), raw.data(), raw.size());
}

// The program's folder with its trailing backslash, without a log line.
std::string ProgramFolder() {
  char path[kPathBufferSize] = {};
  if (platform::GetModuleFileNameA(path, sizeof path) == 0) return {};
  char* lastBackslash = std::strrchr(path, '\\');
  if (lastBackslash == nullptr) return {};
  lastBackslash[1] = '\0';
  return path;
}

// The parameter file of the boot-time program; false when it cannot be written.
bool WriteParameterFile(const std::string& path, const char* batchFile, const char* logFile) {
  std::string text = std::string("BatchFile=\"") + batchFile + "\"\n";
  if (logFile != nullptr) text += std::string("LogFile=\"") + logFile + "\"\n";
  if (const char* debugLog = kvDebugLogPath()) text += std::string("DbgFile=\"") + debugLog + "\"\n";
  return WriteText(path, text);
}

// Keeps a configuration file as its saved copy and writes a new one: `firstLines`, the old
// lines, `lastLines`.  A file that cannot be moved aside leaves an empty saved copy and a new
// file without old lines.  False when the new file cannot be written.
bool RenewConfigurationFile(const char* path, const char* savedPath, const std::string& firstLines,
                            const std::string& lastLines) {
  const bool moved = platform::MoveFileA(path, savedPath);
  if (!moved) WriteText(savedPath, "");
  return WriteText(path, firstLines + (moved ? ReadText(savedPath) : std::string()) + lastLines);
}

// Windows 98: the next start runs MS-DOS alone and calls the boot-time program.
KVRET HandOffThroughConfigFiles(const char* launchPath) {
  char shortPath[kPathBufferSize] = {};
  uint32_t length = platform::GetShortPathNameA(launchPath, shortPath, sizeof shortPath);
  if (length == 0 || length >= sizeof shortPath) {
    std::snprintf(shortPath, sizeof shortPath, "%s", launchPath);
  }

  platform::DeleteFileA(kAutoexecSaved);
  platform::DeleteFileA(kConfigSaved);

  RenewConfigurationFile(kConfigSys, kConfigSaved, "", kSingleDosLine);

  std::string lastLines;
  const char drive = shortPath[0];
  if (drive != 'C' && drive != 'c') lastLines += std::string("\n") + drive + ":";
  std::string folder = shortPath;
  if (!folder.empty() && folder.back() == '\\') folder.pop_back();
  lastLines += "\nCD " + folder + "\nCALL " + KV_BOOT_PROGRAM + "\n";
  if (!RenewConfigurationFile(kAutoexecBat, kAutoexecSaved, kEchoOffLine, lastLines)) return KV_OK;

  kvReboot(kWindows98RebootMessage);
  return KV_OK;
}

// Windows 95: the MS-DOS-mode shortcut makes the system leave Windows and run the program.
KVRET HandOffThroughShortcut(const char* launchPath) {
  std::string shortcut = std::string(launchPath) + KV_DOS_SHORTCUT;
  DPRINTF("Launching %s\n", shortcut.c_str());
  platform::StartupInfo startup{};
  platform::ProcessInformation process{};
  if (!platform::CreateProcessA(shortcut.c_str(), nullptr, platform::kDetachedProcess, nullptr,
                                &startup, &process)) {
    DPRINTF("Error # %ld  Can't create process\n", static_cast<long>(platform::GetLastError()));
    return ERR_CANNOT_CREATE_PROCESS;
  }
  return KV_OK;
}

}  // namespace

KVRET enReboot(const char* message) {
  DPRINTF("\nenReboot ...");
  char* noReboot = nullptr;
  kvFindSwitch("NRB", &noReboot, false);
  if (noReboot != nullptr) return KV_OK;
  kvSetRebooting(true);
  kvReboot(message);
  return KV_OK;
}

void kvReboot(const char* message) {
  DPRINTF("\nkvReboot ...");
  // The machine boots again with what this program has now (its debug log).
  RegisterBootAfterRestart();
  platform::ExitWindowsEx(platform::kEwxReboot, 0);
  if (message != nullptr) {
    std::fputs(message, stderr);
    std::fflush(stderr);
  }
  // Windows ends the process while it restarts; the stand-in has done so in ExitWindowsEx
  // unless a test's hook lets the program go on, or the request could not be recorded.
}

KVRET enBootAndProcessBatch(const char* batchFile, const char* logFile) {
  if (batchFile == nullptr || batchFile[0] == '\0') return ERR_BAD_ARGUMENT;
  return kvBootAndProcessBatch(batchFile, logFile);
}

KVRET kvBootAndProcessBatch(const char* batchFile, const char* logFile) {
  DPRINTF("\nkvBootAndProcessBatch ...");
  if (batchFile == nullptr || batchFile[0] == '\0') {
    DPRINTF("\nError no batch file name\n");
    return ERR_CANNOT_OPEN_SCRIPT;
  }
  // The parameter file goes to the current directory, which is the program's folder.
  if (!WriteParameterFile(ProgramFolder() + KV_PARAMETER_FILE, batchFile, logFile)) {
    DPRINTF("\nCan't open batch file for writing.\n");
    return ERR_CANNOT_OPEN_SCRIPT;
  }
  char launchPath[kPathBufferSize] = {};
  kvGetLaunchPath(launchPath, sizeof launchPath);
  return osGetVersionMask() == OS_WIN98 ? HandOffThroughConfigFiles(launchPath)
                                         : HandOffThroughShortcut(launchPath);
}

uint32_t kvGetLaunchPath(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  std::string folder = ProgramFolder();
  if (folder.size() < size) std::memcpy(buffer, folder.c_str(), folder.size() + 1);
  DPRINTF("\nkvGetLaunchPath == %s", buffer);
  return static_cast<uint32_t>(std::strlen(buffer));
}

bool kvIsRebooting() { return (kvLibFlags & LIB_REBOOTING) != 0; }

void kvSetRebooting(bool rebooting) {
  if (rebooting) kvLibFlags |= LIB_REBOOTING;
  else kvLibFlags &= ~LIB_REBOOTING;
}
