// Program stubs: reading them, and writing them onto a machine for the programs built.
#include "platform/stub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/winfile.h"

namespace platform {

namespace {

// Larger files are never stubs.
constexpr size_t kMaxStubBytes = kMaxStubNameLength + 2;

}  // namespace

std::string NormalWindowsPath(const std::string& path) {
  if (path.size() < 3) return path;
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path.substr(3));
  while (std::getline(in, part, '\\')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = path.substr(0, 3);
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "\\" : "") + parts[i];
  return out;
}

namespace {

// Makes every folder above the file `path`.
bool MakeFoldersAbove(const std::string& path) {
  for (size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1)) {
    const std::string folder = path.substr(0, at);
    const uint32_t attributes = GetFileAttributesA(folder.c_str());
    if (attributes != kInvalidFileAttributes && (attributes & kFileAttributeDirectory)) continue;
    if (!CreateDirectoryA(folder.c_str())) return false;
  }
  return true;
}

// Writes one stub with the time of `program`; `written` tells whether it did (a file of the
// machine's own is left alone).
bool WriteStub(const std::string& windowsPath, const std::string& name,
               const struct stat& program, bool& written, std::string& error) {
  written = false;
  if (!MakeFoldersAbove(windowsPath)) {
    error = "cannot make the folders of " + windowsPath + " (error " +
            std::to_string(GetLastError()) + ")";
    return false;
  }
  std::string host;
  if (HostPathOf(windowsPath.c_str(), host) != kErrorSuccess) {
    error = "no host path for " + windowsPath;
    return false;
  }
  struct stat existing {};
  std::string oldName;
  if (stat(host.c_str(), &existing) == 0 && !ReadProgramStub(host, oldName)) {
    // A file of the machine's own, not ours to replace.
    return true;
  }
  written = true;
  {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << name << "\n";
    if (!out.flush()) {
      error = "cannot write " + host;
      return false;
    }
  }
  const struct timespec times[2] = {program.st_atim, program.st_mtim};
  if (utimensat(AT_FDCWD, host.c_str(), times, 0) != 0) {
    error = "cannot set the time of " + host;
    return false;
  }
  return true;
}

}  // namespace

const std::vector<ProjectProgram>& ProjectPrograms() {
  static const std::vector<ProjectProgram> programs = {
      {"kelvmain", "KELVMAIN.EXE", false},
      {"kvlaunch", "..\\utility\\KVLAUNCH.EXE", false},
      {"tessmain", "..\\utility\\win9x\\TESSMAIN.EXE", false},
      {"mover", "..\\utility\\shftwl32\\SHIFTWEL.EXE", false},
      {"scandskw", "SCANDSKW.EXE", true},
      // The MS-DOS-mode shortcut that Windows 95 leaves Windows by (engine/kvreboot.h): it
      // boots the machine once the programs have let go of it.
      {"kvboot", "QJ40DOS.PIF", false},
  };
  return programs;
}

bool IsBareProgramName(const std::string& name) {
  if (name.empty() || name.size() > kMaxStubNameLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ReadProgramStub(const std::string& hostPath, std::string& name) {
  struct stat st {};
  if (stat(hostPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > kMaxStubBytes) {
    return false;
  }
  std::ifstream in(hostPath, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
    text.resize(text.size() - 2);
  } else if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  if (!IsBareProgramName(text)) return false;
  name = text;
  return true;
}

std::string ProgramStubPath(const Machine& machine, const ProjectProgram& program) {
  std::string folder = program.inWindowsDir ? machine.windowsDir : machine.programDir;
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return NormalWindowsPath(folder + program.below);
}

bool RefreshProgramStubs(const Machine& machine, const std::string& programFolder,
                         std::vector<std::string>& written, std::string& error) {
  written.clear();
  error.clear();
  const Machine saved = CurrentMachine();
  SetCurrentMachine(machine);
  bool ok = true;
  for (const ProjectProgram& program : ProjectPrograms()) {
    struct stat st {};
    const std::string host = programFolder + "/" + program.name;
    if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bool done = false;
    if (!WriteStub(ProgramStubPath(machine, program), program.name, st, done, error)) {
      ok = false;
      break;
    }
    if (done) written.push_back(program.name);
  }
  SetCurrentMachine(saved);
  return ok;
}

}  // namespace platform
