// kvctl restart-files BATCH [LOGNAME]: runs the MS-DOS-mode hand-off for a batch file on the
// current machine and shows what it wrote.  A restart request is recorded as usual but does
// not end kvctl.
//
//   {"files":[{"path":"C:\\Config.sys","change":"created","text":"..."}, ...],
//    "requests":[{"kind":"restart","action":"reboot","flags":2}, ...],
//    "programEnds":[86], "result":0, ...}
//
// files: the entries of C:\ and of the program's folder that the hand-off created, changed
// or deleted (by host name, in listing order), with the new text; requests: the restart and
// launch requests it added to the machine's record; programEnds: the exit statuses with
// which the program would have ended.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/kvreboot.h"
#include "platform/restart.h"
#include "platform/winfile.h"
#include "tests/tools/kvctl.h"

namespace {

namespace fs = std::filesystem;

// The files of a Windows folder as the host holds them: Windows path -> bytes.
using Snapshot = std::map<std::string, std::string>;

void TakeSnapshot(const std::string& windowsFolder, Snapshot& snapshot) {
  std::string host;
  if (platform::HostPathOf(windowsFolder.c_str(), host) != 0) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(host, ec)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (name == platform::kAttributeStoreName) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    snapshot[windowsFolder + name] = bytes.str();
  }
}

Snapshot TakeSnapshots(const std::vector<std::string>& folders) {
  Snapshot snapshot;
  for (const std::string& folder : folders) TakeSnapshot(folder, snapshot);
  return snapshot;
}

// Listing order: ASCII letters folded, then byte by byte.
bool ListsBefore(const std::string& a, const std::string& b) {
  auto fold = [](const std::string& text) {
    std::string folded = text;
    for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return folded;
  };
  std::string x = fold(a), y = fold(b);
  return x != y ? x < y : a < b;
}

KVRET RestartFiles(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (args.empty() || args.size() > 2) {
    error = "restart-files takes a batch file and an optional log file name";
    return KV_OK;
  }
  char module[platform::kMaxPath] = {};
  platform::GetModuleFileNameA(module, sizeof module);
  std::string programFolder = module;
  programFolder = programFolder.substr(0, programFolder.rfind('\\') + 1);
  std::vector<std::string> folders = {"C:\\"};
  if (!programFolder.empty() && programFolder != folders[0]) folders.push_back(programFolder);

  std::vector<platform::RecordedRequest> requestsBefore;
  std::string recordError;
  platform::ReadRecordedRequests(requestsBefore, recordError);
  Snapshot before = TakeSnapshots(folders);

  std::vector<int> ends;
  platform::ProgramEndHook previous =
      platform::SetProgramEndHook([&ends](int status) { ends.push_back(status); });
  KVRET ret = kvBootAndProcessBatch(args[0].c_str(), args.size() > 1 ? args[1].c_str() : nullptr);
  platform::SetProgramEndHook(previous);
  Snapshot after = TakeSnapshots(folders);

  std::vector<std::string> paths;
  for (const auto& file : before) paths.push_back(file.first);
  for (const auto& file : after) {
    if (!before.count(file.first)) paths.push_back(file.first);
  }
  std::sort(paths.begin(), paths.end(), ListsBefore);
  json.BeginArray("files");
  for (const std::string& path : paths) {
    auto old = before.find(path);
    auto now = after.find(path);
    if (old != before.end() && now != after.end() && old->second == now->second) continue;
    json.BeginObject().Field("path", path);
    if (now == after.end()) {
      json.Field("change", "deleted");
    } else {
      json.Field("change", old == before.end() ? "created" : "changed").Field("text", AnsiText(now->second));
    }
    json.EndObject();
  }
  json.EndArray();

  std::vector<platform::RecordedRequest> requests;
  if (!platform::ReadRecordedRequests(requests, recordError)) {
    error = recordError;
    return ret;
  }
  json.BeginArray("requests");
  for (size_t i = requestsBefore.size(); i < requests.size(); ++i) {
    const platform::RecordedRequest& r = requests[i];
    json.BeginObject().Field("kind", r.kind);
    if (r.kind == "restart") json.Field("action", r.action);
    if (!r.program.empty()) json.Field("program", AnsiText(r.program));
    if (!r.commandLine.empty()) json.Field("command", AnsiText(r.commandLine));
    json.Field("flags", uint64_t{r.flags}).EndObject();
  }
  json.EndArray();
  json.BeginArray("programEnds");
  for (int status : ends) json.Value(static_cast<uint64_t>(status));
  json.EndArray();
  return ret;
}

KVCTL_COMMAND("restart-files", "restart-files BATCH [LOGNAME]", RestartFiles);

}  // namespace
