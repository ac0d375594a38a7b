/*
 * Helpers for the rest of the program: a check for a second instance, path and folder work, texts
 * for paths and sizes, and error boxes. Most keep no state; the instance check stores its lock and
 * its first answer in globals behind a mutex. The path helpers build on one another:
 * FitFilePathToWindow measures for CompactPath, which takes the root from SSplitPath. File
 * failures go from the system's last error through SystemErrorText into the box of
 * ReportFileError.
 */
#include "mover/utility/yfunctions.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

#include "mover/utility/yresources.h"
#include "platform/forms/application.h"
#include "platform/forms/graphics.h"
#include "platform/instance_lock.h"
#include "platform/machine.h"
#include "platform/winfile.h"

namespace utility {

namespace pf = platform::forms;

namespace {

constexpr char kEllipsis[] = "...";
// The space an edit keeps between its border and its text, on both sides together.
constexpr int kEditMargins = 8;
constexpr uint64_t kKilo = 1024;
// The probe file CanCreateFileInPath makes and removes.
constexpr char kProbeName[] = "~SHFTWL~.TMP";

std::mutex g_instanceLock;
// Lives until the process ends. Letting it go earlier would give up the lock, and a second copy
// could then take it.
std::unique_ptr<platform::InstanceLock> g_instance;
bool g_instanceAsked = false;
bool g_otherInstance = false;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

struct ErrorText {
  uint32_t code;
  const char* text;
};
// Searched from the top by SystemErrorText. A code without a row here yields an empty text, and
// ReportFileError then shows its fallback.
constexpr ErrorText kErrorTexts[] = {
    {platform::kErrorFileNotFound, "The system cannot find the file specified."},
    {platform::kErrorPathNotFound, "The system cannot find the path specified."},
    {platform::kErrorAccessDenied, "Access is denied."},
    {platform::kErrorInvalidDrive, "The system cannot find the drive specified."},
    {platform::kErrorWriteProtect, "The media is write protected."},
    {platform::kErrorNotReady, "The device is not ready."},
    {platform::kErrorFileExists, "The file exists."},
    {platform::kErrorDiskFull, "There is not enough space on the disk."},
    {platform::kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {platform::kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {platform::kErrorFilenameExcedRange, "The filename or extension is too long."},
};

}  // namespace

std::string InstanceLockName(const std::string& title) {
  std::string name;
  for (char c : title) {
    // "My Tool 2" becomes "mytool2". The casts matter because the character functions are
    // undefined for negative char values.
    if (std::isalnum(static_cast<unsigned char>(c))) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (name.empty()) name = "program";
  return name + ".lock";
}

bool IsAlreadyRunning(int titleId) {
  std::lock_guard<std::mutex> hold(g_instanceLock);
  // Once asked, the stored answer stands, even for a different titleId.
  if (g_instanceAsked) return g_otherInstance;
  // Set before the folder test, so with no machine folder the answer stays false for good and no
  // lock is tried later.
  g_instanceAsked = true;
  const std::string folder = platform::CurrentMachine().folder;
  if (folder.empty()) return false;
  const std::string name = InstanceLockName(YLoadString(titleId));
  g_instance = std::make_unique<platform::InstanceLock>(folder, name.c_str());
  // A lock file that cannot be made at all keeps nobody out.
  g_otherInstance = !g_instance->Held() && g_instance->Error() == 0;
  return g_otherInstance;
}

bool IsNT() { return platform::CurrentMachine().windows == platform::WindowsVersion::WinNt; }

bool IsUNCPath(const std::string& path) {
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

bool DirExists(const std::string& path) {
  const uint32_t attributes = platform::GetFileAttributesA(path.c_str());
  // The invalid value has all its bits set, the directory bit among them, so it must be ruled out
  // first.
  return attributes != platform::kInvalidFileAttributes &&
         (attributes & platform::kFileAttributeDirectory) != 0;
}

bool SCreateDirectory(const std::string& path) {
  if (path.empty()) {
    // Set by hand, since no system call has run that would leave an error for the caller to read.
    platform::SetLastError(platform::kErrorPathNotFound);
    return false;
  }
  if (DirExists(path)) return true;
  // Every level from the first after the root.
  size_t from = path.size() >= 3 && path[1] == ':' ? 3 : 0;
  // For "C:\a\b" the search starts at index 3 and finds the separator at 4, so "C:\a" is made here
  // and the full path after the loop. Folders already made stay when a deeper one fails.
  for (size_t at = path.find_first_of("\\/", from); at != std::string::npos;
       at = path.find_first_of("\\/", at + 1)) {
    const std::string level = path.substr(0, at);
    if (level.empty() || DirExists(level)) continue;
    if (!platform::CreateDirectoryA(level.c_str())) return false;
  }
  // Trailing separators are cut, but the length limit of 3 keeps a root such as "C:\" whole. For
  // "C:\a\" the loop has already made "C:\a", so the test below finds it.
  std::string whole = path;
  while (whole.size() > 3 && IsSeparator(whole.back())) whole.pop_back();
  if (DirExists(whole)) return true;
  return platform::CreateDirectoryA(whole.c_str());
}

bool CanCreateFileInPath(const std::string& path, bool reportError) {
  // An empty path gets no separator, so the probe then goes to the current folder.
  std::string probe = path;
  if (!probe.empty() && !IsSeparator(probe.back())) probe += '\\';
  probe += kProbeName;
  const platform::FileHandle file =
      platform::CreateFileA(probe.c_str(), platform::kGenericWrite, platform::kCreateNew, 0);
  if (file == platform::kInvalidHandleValue) {
    // Read at once, before another system call can replace it.
    const uint32_t error = platform::GetLastError();
    if (reportError) ReportFileError(path, error, pf::Application->Title);
    return false;
  }
  // Closed before the delete, because Windows does not remove a file that is open without delete
  // sharing.
  platform::CloseHandle(file);
  platform::DeleteFileA(probe.c_str());
  return true;
}

// Null outputs are skipped. "C:\a\b.txt" gives "C:", "\a\", "b" and ".txt"; the four parts joined
// give the path again.
void SSplitPath(const std::string& path, std::string* drive, std::string* directory,
                std::string* name, std::string* extension) {
  size_t at = 0;
  std::string d;
  if (path.size() >= 2 && path[1] == ':') {
    d = path.substr(0, 2);
    at = 2;
  } else if (IsUNCPath(path)) {
    // "\\server\share": the two names after the leading pair.
    size_t end = path.find_first_of("\\/", 2);
    if (end != std::string::npos) end = path.find_first_of("\\/", end + 1);
    if (end == std::string::npos) end = path.size();
    d = path.substr(0, end);
    at = end;
  }
  const size_t lastSeparator = path.find_last_of("\\/");
  std::string dir, file;
  // In "\\server\share" the last separator belongs to the drive part and lies before `at`, so
  // directory and file both stay empty.
  if (lastSeparator != std::string::npos && lastSeparator >= at) {
    dir = path.substr(at, lastSeparator + 1 - at);
    file = path.substr(lastSeparator + 1);
  } else {
    file = path.substr(at);
  }
  // The last dot counts: "a.tar.gz" gives "a.tar" and ".gz", and ".profile" is all extension.
  const size_t dot = file.find_last_of('.');
  std::string base = dot == std::string::npos ? file : file.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : file.substr(dot);
  if (drive) *drive = d;
  if (directory) *directory = dir;
  if (name) *name = base;
  if (extension) *extension = ext;
}

std::string CompactPath(const std::string& path, int maxWidth,
                        const std::function<int(const std::string&)>& width) {
  // `width` is asked for whole candidates, and the first that fits wins. "C:\one\two\three.txt" is
  // tried as "C:\...\two\three.txt", "C:\...\three.txt", "...\three.txt", "three.txt", then
  // "three.tx..." and shorter.
  if (width(path) <= maxWidth) return path;
  // The root that always stays: "C:\" or "\\server\share\".
  std::string drive;
  SSplitPath(path, &drive, nullptr, nullptr, nullptr);
  size_t rootEnd = drive.size();
  if (rootEnd < path.size() && IsSeparator(path[rootEnd])) ++rootEnd;
  const std::string root = path.substr(0, rootEnd);
  std::string rest = path.substr(rootEnd);
  // Drop whole components from the left, keeping at least the last one.
  size_t cut = 0;
  while (true) {
    const size_t next = rest.find_first_of("\\/", cut);
    // No separator is left, so what remains from `cut` is the last component.
    if (next == std::string::npos) break;
    cut = next + 1;
    const std::string candidate = root + kEllipsis + "\\" + rest.substr(cut);
    if (width(candidate) <= maxWidth) return candidate;
  }
  const std::string last = rest.substr(cut);
  for (const std::string& prefix : {std::string(kEllipsis) + "\\", std::string()}) {
    if (width(prefix + last) <= maxWidth) return prefix + last;
  }
  // The last component loses its end.
  for (size_t keep = last.size(); keep > 0; --keep) {
    const std::string candidate = last.substr(0, keep - 1) + kEllipsis;
    if (width(candidate) <= maxWidth) return candidate;
  }
  // Returned even when it is wider than maxWidth, so the result can exceed the limit here.
  return kEllipsis;
}

std::string FitFilePathToWindow(const pf::TControl* control, const std::string& path) {
  if (!control) return path;
  // A tiny bitmap lends its canvas for measuring, so nothing is drawn on the control.
  pf::TBitmap scratch(1, 1);
  pf::TCanvas& canvas = scratch.Canvas();
  canvas.Font.Assign(control->Font());
  const int room = control->ClientWidth() - kEditMargins;
  return CompactPath(path, room, [&](const std::string& text) { return canvas.TextWidth(text); });
}

std::string FormatDiskSizeAsString(uint64_t bytes) {
  if (bytes < kKilo) return std::to_string(bytes) + " bytes";
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  size_t unit = 0;
  uint64_t scale = kKilo;
  // Stops at EB, where scale is 2 to the 60th and still fits 64 bits. 1023 KB stays in KB, as 1023
  // is below the step to MB.
  while (unit + 1 < std::size(kUnits) && bytes / scale >= kKilo) {
    scale *= kKilo;
    ++unit;
  }
  // Three significant digits, cut: hundredths below 10, tenths below 100 (in 128 bits, so
  // that the largest sizes do not overflow).
  const unsigned __int128 exact = bytes;
  const uint64_t whole = bytes / scale;
  const auto cut = [&](unsigned per) { return static_cast<unsigned long long>(exact * per / scale); };
  char text[32];
  if (whole < 10) {
    // For 1536 bytes cut(100) is 150, which gives "1.50 KB". The two-digit format keeps 1.05 from
    // reading as 1.5.
    std::snprintf(text, sizeof text, "%llu.%02llu %s", cut(100) / 100, cut(100) % 100, kUnits[unit]);
  } else if (whole < 100) {
    std::snprintf(text, sizeof text, "%llu.%llu %s", cut(10) / 10, cut(10) % 10, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(whole), kUnits[unit]);
  }
  return text;
}

uint64_t GetActionListDiskSpace(kvutil::IKVActionList* list) {
  if (!list) return 0;
  uint64_t total = 0;
  com::ULONG position = 0;
  if (list->GetFirstActionPosition(&position) != com::S_OK) return 0;
  while (position != 0) {
    kvutil::_tagAction action{};
    // A failure ends the walk with the sum so far, so the result can be too small and carries no
    // sign of it.
    if (list->GetAction(position, &action) != com::S_OK) break;
    total += action.dwFromPathSize;
    if (list->GetNextActionPosition(&position) != com::S_OK) break;
  }
  return total;
}

std::string SystemErrorText(uint32_t error) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == error) return entry.text;
  }
  return {};
}

void ReportFileError(const std::string& path, uint32_t error, const std::string& fallback,
                     const std::string& more) {
  std::string system = SystemErrorText(error);
  // Here `fallback` stands in for a missing system text; it is not added to one.
  std::string text = path + "\n" + (system.empty() ? fallback : system);
  if (!more.empty()) text += "\n\n" + more;
  pf::Application->MessageBox(text, pf::Application->Title, pf::MB_OK | pf::MB_ICONERROR);
}

}  // namespace utility
