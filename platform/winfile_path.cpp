// Windows paths over the drive table: names, case, "..", links, and the drive folders.
#include <dirent.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/winfile.h"
#include "platform/winfile_internal.h"

namespace platform::winfile {

namespace {

constexpr char kDriveColon = ':';
constexpr std::string_view kForbiddenNameChars = "<>:\"|?*";
constexpr unsigned char kFirstPrintable = 0x20;

// Both slashes separate components, so a host name that contains a backslash could not be
// addressed and IsReachableName refuses it.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Folds ASCII letters only and ignores the locale; the bytes of UTF-8 sequences pass through
// unchanged.
char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// HOME counts only as an absolute path; otherwise the user database is asked. The result is a real
// path, so DriveRoot can compare it directly. An empty result matches no drive, because DriveRoot
// has turned away empty roots by then.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return RealHostPath(home);
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return RealHostPath(found->pw_dir);
  }
  return {};
}

// The drive's folder, checked; 0 or a Windows error.
uint32_t DriveRoot(char letter, HostEntry& out) {
  const Machine& machine = CurrentMachine();
  const DriveBinding* binding = nullptr;
  // `letter` must already be upper case, as SplitPath delivers it; only the table's side is folded
  // here. Should a letter occur twice in the table, the last binding counts.
  for (const DriveBinding& drive : machine.drives) {
    if (FoldAscii(drive.letter) == letter) binding = &drive;
  }
  if (binding == nullptr || binding->hostFolder.empty()) return kErrorPathNotFound;
  std::string root = RealHostPath(binding->hostFolder);
  if (root.empty()) return kErrorPathNotFound;
  // The whole host file system and the user's home folder are refused as drives. The comparison is
  // between real paths, so a link leading to either is caught as well.
  if (root == "/" || root == HomeFolder()) return kErrorAccessDenied;
  struct stat info {};
  if (stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return kErrorPathNotFound;
  out.letter = letter;
  out.driveType = binding->type;
  out.driveRoot = root;
  return kErrorSuccess;
}

// Splits what follows "X:\" into components, applying "." and ".." and stripping trailing
// dots and blanks; 0 or a Windows error.
uint32_t SplitComponents(std::string_view rest, std::vector<std::string>& out) {
  size_t at = 0;
  // The bound is inclusive so that an empty rest and a trailing separator each yield one empty
  // piece, which is skipped. After the last piece `at` is size + 1 and the loop ends.
  while (at <= rest.size()) {
    size_t end = at;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string_view piece = rest.substr(at, end - at);
    at = end + 1;
    if (piece.empty() || piece == ".") continue;
    // Tested before the stripping below, which would reduce ".." to nothing. The step back works
    // on the text, before any link is followed, and at the root it stays there: "a\b\..\c." gives
    // "a" and "c".
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    while (!piece.empty() && (piece.back() == '.' || piece.back() == ' ')) piece.remove_suffix(1);
    // Three or more dots, or blanks alone, strip down to nothing and name no entry.
    if (piece.empty()) return kErrorInvalidName;
    if (piece.size() > kMaxComponentLength) return kErrorFilenameExcedRange;
    if (!IsReachableName(piece)) return kErrorInvalidName;
    out.emplace_back(piece);
  }
  return kErrorSuccess;
}

// Finds the entry of `folder` that `name` names: the exact spelling, else the first entry in
// byte order that differs only in case.  0, kErrorFileNotFound, or the error of the folder.
uint32_t FindEntry(const std::string& folder, const std::string& name, std::string& found) {
  // The exact spelling wins, so an entry that exists as spelled needs no listing.
  struct stat exact;
  // lstat, not stat, so that a link to nothing is found as well and Resolve gets to refuse it.
  if (lstat((folder + "/" + name).c_str(), &exact) == 0) {
    found = name;
    return kErrorSuccess;
  }
  OpenFolder dir(opendir(folder.c_str()));
  if (!dir) return ErrorFromErrno(errno);
  found.clear();
  while (const dirent* entry = readdir(dir.get())) {
    std::string_view candidate(entry->d_name);
    if (candidate == name) {
      found = name;
      return kErrorSuccess;
    }
    // Keeping the smallest candidate makes the choice independent of the order readdir delivers:
    // for "readme", "README" wins over "Readme", since 'E' sorts before 'e'.
    if (EqualIgnoringCase(candidate, name) && (found.empty() || candidate < found)) {
      found = candidate;
    }
  }
  return found.empty() ? kErrorFileNotFound : kErrorSuccess;
}

}  // namespace

// Resolves links, "." and ".." on the host. The path must exist; an empty string reports any
// failure. realpath allocates the buffer with malloc, hence the free as deleter.
std::string RealHostPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : std::string();
}

// Both paths must be real ones, as the test is on text alone. The '/' after the root matters:
// without it "/srv/c2/x" would count as inside "/srv/c". A root of "/" would hold nothing but
// itself; DriveRoot refuses that one.
bool InsideDrive(const std::string& driveRoot, const std::string& realPath) {
  return realPath == driveRoot ||
         (realPath.size() > driveRoot.size() &&
          realPath.compare(0, driveRoot.size(), driveRoot) == 0 && realPath[driveRoot.size()] == '/');
}

// ENOENT becomes a missing file; callers for whom a folder is missing turn that into
// kErrorPathNotFound themselves. Used-up quota and oversized files count as a full disk, and an
// errno not listed gives the general failure.
uint32_t ErrorFromErrno(int error) {
  switch (error) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
    case EINVAL: return kErrorAccessDenied;
    case EROFS: return kErrorWriteProtect;
    case EEXIST: return kErrorAlreadyExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case EXDEV: return kErrorNotSameDevice;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    case EIO: return kErrorGenFailure;
    default: return kErrorGenFailure;
  }
}

// Tells whether a path could ever name this host entry. Names ending in a dot or blank are out
// because SplitComponents strips those endings, so a request for them would look for another name.
bool IsReachableName(std::string_view name) {
  if (name.empty() || name.size() > kMaxComponentLength) return false;
  if (name == "." || name == "..") return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    // The cast keeps bytes from 0x80 up out of the control range; as a signed char they would be
    // negative and fail the test.
    if (static_cast<unsigned char>(c) < kFirstPrintable || IsSeparator(c) ||
        kForbiddenNameChars.find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// Case is ignored first, then a prefix goes before the longer name. Names that differ only in case
// fall back to byte order, "B" before "b", so distinct names never compare equal and a sort has
// one result.
bool ListsBefore(std::string_view a, std::string_view b) {
  size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    auto x = static_cast<unsigned char>(FoldAscii(a[i]));
    auto y = static_cast<unsigned char>(FoldAscii(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = FoldAscii(c);
  return upper;
}

// Takes only full paths: "C:", "C:name" and relative ones give kErrorPathNotFound. "c:\Docs\a.txt"
// gives 'C' with "Docs" and "a.txt". The length limit leaves room for the terminating null.
uint32_t SplitPath(std::string_view path, char& letter, std::vector<std::string>& components) {
  components.clear();
  if (path.size() >= kMaxPath) return kErrorFilenameExcedRange;
  if (path.size() < 3 || path[1] != kDriveColon || !IsSeparator(path[2])) {
    return kErrorPathNotFound;
  }
  letter = FoldAscii(path[0]);
  if (letter < 'A' || letter > 'Z') return kErrorPathNotFound;
  return SplitComponents(path.substr(3), components);
}

// Walks from the drive's folder one component at a time, matching case and checking each link on
// the way. Success does not mean that the entry exists: when only the last component is missing,
// `folder` and `name` say where it would go and `exists` stays false. A missing component before
// that is kErrorPathNotFound. After an error `out` may be partly filled.
uint32_t Resolve(std::string_view path, HostEntry& out) {
  out = HostEntry{};
  char letter = 0;
  std::vector<std::string> components;
  if (uint32_t error = SplitPath(path, letter, components)) return error;
  if (uint32_t error = DriveRoot(letter, out)) return error;
  // The last component as the caller spelled it, whereas `name` takes the spelling found on the
  // host.
  if (!components.empty()) out.given = components.back();

  std::string current = out.driveRoot;
  if (components.empty()) {
    out.isRoot = out.exists = out.isDirectory = true;
    out.folder = out.target = current;
    stat(current.c_str(), &out.info);
    return kErrorSuccess;
  }
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    std::string found;
    uint32_t error = FindEntry(current, components[i], found);
    if (error == kErrorFileNotFound) {
      if (!last) return kErrorPathNotFound;
      out.folder = current;
      out.name = components[i];
      return kErrorSuccess;
    }
    if (error != kErrorSuccess) return error;

    std::string entryPath = current + "/" + found;
    struct stat link {};
    // The entry can vanish between FindEntry and this look, so its absence is reported just as if
    // it had not been found.
    if (lstat(entryPath.c_str(), &link) != 0) return last ? kErrorFileNotFound : kErrorPathNotFound;
    std::string real = entryPath;
    if (S_ISLNK(link.st_mode)) {
      // Followed only while it stays on the drive; a link to nothing is refused too, since
      // creating through it could put a file anywhere.
      real = RealHostPath(entryPath);
      if (real.empty() || !InsideDrive(out.driveRoot, real)) return kErrorAccessDenied;
    }
    struct stat info {};
    if (stat(real.c_str(), &info) != 0) return last ? kErrorFileNotFound : kErrorPathNotFound;
    // Devices, pipes and sockets are neither file nor folder to the caller and are not opened up
    // through a path.
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
      return last ? kErrorAccessDenied : kErrorPathNotFound;
    }
    if (!last) {
      if (!S_ISDIR(info.st_mode)) return kErrorPathNotFound;
      // The walk goes on from the link's target, so the next link is again checked against the
      // drive from its real place.
      current = real;
      continue;
    }
    // For a link, `folder` and `name` locate the link itself, while `target` and `info` belong to
    // what it leads to.
    out.folder = current;
    out.name = found;
    out.target = real;
    out.exists = true;
    out.isDirectory = S_ISDIR(info.st_mode);
    out.info = info;
  }
  return kErrorSuccess;
}

}  // namespace platform::winfile

namespace platform {

uint32_t HostPathOf(const char* path, std::string& hostPath) {
  hostPath.clear();
  if (path == nullptr) return kErrorInvalidParameter;
  winfile::HostEntry entry;
  if (uint32_t error = winfile::Resolve(path, entry)) return error;
  // An existing entry gives its target with links followed; a missing one gives the place where it
  // would be created. After an error the string is empty.
  hostPath = entry.exists ? entry.target : entry.EntryPath();
  return kErrorSuccess;
}

}  // namespace platform
