// The machine's next start: the MS-DOS stage of a batch hand-off, then the run-once entries.
#include "engine/batch/kvboot.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/batch/kvbatch_exec.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvmove_journal.h"
#include "engine/kvreboot.h"
#include "platform/disk_driver.h"
#include "platform/kvvxd.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/restart.h"
#include "platform/winerror.h"
#include "platform/winfile.h"

namespace {

constexpr const char* kBootCommandLine = "QJ40DBT";
// ReadSmallFile compares after each piece is appended, so a file of exactly 65536 bytes is
// accepted and one of 65537 is refused.
constexpr uint32_t kMaxParameterFileSize = 64 * 1024;
constexpr uint32_t kReadPiece = 4096;

// One file the hand-off replaces: `file` is the live name, `saved` the name its earlier content is
// kept under until PutHandOffBack runs.
struct ConfigPair {
  const char* file;
  const char* saved;
};
constexpr ConfigPair kConfigPairs[] = {{"C:\\Config.sys", "C:\\Config.wos"},
                                       {"C:\\Autoexec.bat", "C:\\Autoexec.wos"}};

// The program's folder with its trailing backslash, empty when it cannot be had.
std::string ProgramFolder() {
  char path[platform::kMaxPath] = {};
  if (platform::GetModuleFileNameA(path, sizeof path) == 0) return {};
  char* lastBackslash = std::strrchr(path, '\\');
  if (lastBackslash == nullptr) return {};
  // Cuts just behind the last backslash, so "C:\Kv\kv.exe" becomes "C:\Kv\" and a file name can be
  // appended directly.
  lastBackslash[1] = '\0';
  return path;
}

// A whole small file; false when it is missing, unreadable or too large.
bool ReadSmallFile(const std::string& path, std::string& bytes) {
  // Cleared before the open, so a missing file leaves `bytes` empty; after a later failure it may
  // hold a partial read, so callers must check the result first.
  bytes.clear();
  platform::FileHandle file =
      platform::CreateFileA(path.c_str(), platform::kGenericRead, platform::kOpenExisting);
  if (file == platform::kInvalidHandleValue) return false;
  bool ok = true;
  char piece[kReadPiece];
  for (;;) {
    uint32_t done = 0;
    if (!platform::ReadFile(file, piece, sizeof piece, &done)) {
      ok = false;
      break;
    }
    // A successful read of zero bytes marks the end of the file.
    if (done == 0) break;
    bytes.append(piece, done);
    if (bytes.size() > kMaxParameterFileSize) {
      ok = false;
      break;
    }
  }
  platform::CloseHandle(file);
  return ok;
}

// True for a folder of that name too, since any attributes count.
bool Exists(const char* path) {
  return platform::GetFileAttributesA(path) != platform::kInvalidFileAttributes;
}

// Folds only the letters A to Z, so the result doesn't depend on the locale.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Runs the executor on the batch file with Windows away; the engine runs for the run only.
KVRET RunBatch(BootReport& report) {
  // Leaves before the engine is started, so report.engineStart keeps its KV_OK here.
  if (report.batchFile.empty()) return ERR_CANNOT_OPEN_SCRIPT;
  std::string error;
  if (!platform::DiskDriver::Instance().LoadMachineDisks(platform::CurrentMachine(), error)) {
    DPRINTF("\nBoot: %s", error.c_str());
    report.engineStart = ERR_NO_DISK_ACCESS;
    return ERR_NO_DISK_ACCESS;
  }
  // Remembered so that the end of the run restores the caller's state; both early returns above
  // happen before the flag is changed.
  const bool windowsWasRunning = platform::WindowsRunning();
  platform::SetWindowsRunning(false);
  uint32_t status = 0;
  KVRET ret = enStartEngine(ARGS_SPLIT_REQUESTED, kBootCommandLine, 0, nullptr, &status);
  // Kept apart from the return value, because `ret` is overwritten by the executor's code once the
  // start has succeeded.
  report.engineStart = ret;
  // Gathered even when the start failed, and copied into the report before the engine is stopped.
  for (int32_t i = 0; i < kvMoveResumeReportCount(); ++i)
    report.resumed.push_back(kvMoveResumeReport(i)->text);
  if (ret == KV_OK) {
    // The executor lives only inside this block, so it is destroyed before enStopEngine runs.
    KVBatchMgrExec exec;
    ret = exec.ReadBatchList(report.batchFile.c_str());
    if (ret == KV_OK) ret = exec.ExecuteList();
  }
  enStopEngine();
  platform::SetWindowsRunning(windowsWasRunning);
  return ret;
}

// Whether a file is there and holds nothing.
bool IsEmptyFile(const char* path) {
  // A file that can't be read counts as not empty, so PutHandOffBack moves it back instead of
  // deleting it.
  std::string bytes;
  return ReadSmallFile(path, bytes) && bytes.empty();
}

// Puts the configuration files back and removes the parameter file.  The hand-off keeps an
// empty saved copy of a file that was not there (or held nothing, which MS-DOS and Windows
// read alike): putting that back means removing the file the hand-off made.
void PutHandOffBack(const std::string& parameterFile, BootReport& report) {
  for (const ConfigPair& pair : kConfigPairs) {
    // Without a saved copy there is nothing to put back, and the live file must stay untouched.
    if (!Exists(pair.saved)) continue;
    // The live file has to go first, because MoveFileA does not replace an existing target.
    platform::DeleteFileA(pair.file);
    if (IsEmptyFile(pair.saved)) {
      // The live file is already gone, so dropping the empty copy finishes the pair; the report
      // names the live file, not the copy.
      if (platform::DeleteFileA(pair.saved)) report.removed.push_back(pair.file);
    } else if (platform::MoveFileA(pair.saved, pair.file)) {
      report.restored.push_back(pair.file);
    }
  }
  report.parameterFileDeleted = platform::DeleteFileA(parameterFile.c_str());
}

// Starts the run-once entries, each deleted first.
void StartRunOnceEntries(BootReport& report) {
  platform::HKEY key = 0;
  if (platform::RegOpenKeyExA(platform::HKEY_LOCAL_MACHINE, KV_RUN_ONCE_KEY, 0,
                              platform::kKeyAllAccess, &key) != platform::kErrorSuccess) {
    return;
  }
  struct Value {
    std::string name;
    uint32_t type;
    std::string data;
  };
  // All values are collected before any is deleted, since deleting during the enumeration would
  // shift the indexes and skip entries.
  std::vector<Value> values;
  for (uint32_t index = 0;; ++index) {
    char name[platform::kMaxValueNameLength + 1] = {};
    uint32_t nameSize = sizeof name;
    uint32_t type = 0;
    uint32_t dataSize = 0;
    // Asks for the data size only; the second call below fetches the data into a buffer of that
    // size.
    if (platform::RegEnumValueA(key, index, name, &nameSize, &type, nullptr, &dataSize) !=
        platform::kErrorSuccess) {
      break;
    }
    std::string data(dataSize, '\0');
    // The first call replaced the buffer size with the name's length, so it is set again before
    // the second call.
    nameSize = sizeof name;
    if (platform::RegEnumValueA(key, index, name, &nameSize, &type,
                                reinterpret_cast<uint8_t*>(data.data()), &dataSize) !=
        platform::kErrorSuccess) {
      break;
    }
    data.resize(dataSize);
    // Drops the stored terminator: the six bytes of "a.exe" with its NUL become five characters.
    if (!data.empty() && data.back() == '\0') data.resize(std::strlen(data.c_str()));
    values.push_back({name, type, data});
  }
  for (const Value& value : values) {
    // Comes before the type check, so a value that isn't a string is removed too, without being
    // started or reported.
    platform::RegDeleteValueA(key, value.name.c_str());
    if (value.type != platform::REG_SZ && value.type != platform::REG_EXPAND_SZ) continue;
    BootRunOnceEntry entry;
    entry.name = value.name;
    entry.command = value.data;
    platform::StartupInfo startup{sizeof(platform::StartupInfo), 0, 0};
    platform::ProcessInformation process{};
    // An empty command never reaches CreateProcessA, which is why its error is filled in
    // separately below.
    entry.started = !value.data.empty() &&
                    platform::CreateProcessA(nullptr, value.data.c_str(), 0, nullptr, &startup,
                                             &process);
    if (!entry.started) entry.error = value.data.empty() ? platform::kErrorFileNotFound
                                                         : platform::GetLastError();
    report.runOnce.push_back(entry);
  }
  platform::RegCloseKey(key);
}

// Whether the machine's restart record holds a restart request.
bool RestartRecorded() {
  std::vector<platform::RecordedRequest> requests;
  std::string error;
  platform::ReadRecordedRequests(requests, error);
  for (const platform::RecordedRequest& request : requests) {
    if (request.kind == "restart") return true;
  }
  return false;
}

}  // namespace

// Only assigns the fields whose keys it meets, so a repeated key takes its last value and an
// absent one leaves the field as it was.
void ParseBootParameters(const std::string& text, BootReport& report) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The last line may lack its line feed; it then runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Splits at the first equals sign, so a value may contain more of them; spaces around the key
    // are not trimmed and would keep it from matching.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = Lower(line.substr(0, equals));
    std::string_view value = line.substr(equals + 1);
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "batchfile") report.batchFile = value;
    else if (key == "logfile") report.logFile = value;
    else if (key == "dbgfile") report.debugFile = value;
  }
}

KVRET BootMachine(BootReport& report) {
  // Starts from a fresh report, so lists filled by an earlier boot don't carry over.
  report = BootReport{};
  // Has to be read before the restart record is removed further down.
  report.restartRecorded = RestartRecorded();
  KVRET ret = KV_OK;

  const std::string parameterFile = ProgramFolder() + KV_PARAMETER_FILE;
  std::string parameters;
  // When the parameter file can't be read or is too large, the MS-DOS stage is skipped just as
  // when it is missing, and `ret` stays KV_OK.
  if (ReadSmallFile(parameterFile, parameters)) {
    report.dosStage = true;
    ParseBootParameters(parameters, report);
    ret = RunBatch(report);
    report.batchResult = ret;
    PutHandOffBack(parameterFile, report);
  }

  CarryOutBootDeleteList();
  // Windows starts: the restart has happened, and the run-once entries go.
  const std::string record = platform::RestartRecordPath();
  if (!record.empty()) std::remove(record.c_str());
  StartRunOnceEntries(report);
  return ret;
}
