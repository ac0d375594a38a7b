// Folder listings, wildcards, 8.3 short names and file times.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/winfile.h"
#include "platform/winfile_internal.h"

namespace platform::winfile {

namespace {

// The two limits of an 8.3 name. IsShortName tests against both, AliasOf cuts the base to the
// first and StemOf cuts the extension to the second.
constexpr size_t kShortBaseLength = 8;
constexpr size_t kShortExtensionLength = 3;
constexpr uint32_t kMaxAliasNumber = 999999;        // "~999999" leaves one character of base
constexpr std::string_view kShortNamePunctuation = "!#$%&'()-@^_`{}~";
constexpr std::string_view kReplacedInAlias = "+,;=[]";
constexpr char kAliasReplacement = '_';
constexpr char kAliasMark = '~';

// Seconds from 1601-01-01 to 1970-01-01, and 100-ns intervals per second.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
constexpr uint64_t kFileTimeTicksPerSecond = 10000000;
constexpr uint64_t kNanosecondsPerTick = 100;

// Lower-case letters pass because callers upper-case the name themselves. Bytes from 0x80 up pass
// too, so UTF-8 letters outside ASCII are kept. The blank, the dot and the characters of
// kReplacedInAlias fail.
bool IsShortNameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u >= 0x80 ||
         kShortNamePunctuation.find(c) != std::string_view::npos;
}

// The characters of a name part as an alias keeps them.
std::string AliasChars(std::string_view part) {
  std::string out;
  for (char c : part) {
    // Blanks and dots vanish instead of turning into '_': "my file+1" gives "MYFILE_1".
    if (c == ' ' || c == '.') continue;
    if (kReplacedInAlias.find(c) != std::string_view::npos || !IsShortNameChar(c)) {
      out += kAliasReplacement;
    } else {
      out += c;
    }
  }
  return UpperAscii(out);
}

struct AliasStem {
  std::string base;
  std::string extension;
};

// Splits at the last dot, so earlier dots just drop out of the base: "archive.tar.gz" gives
// "ARCHIVETAR" and "GZ", and "page.html" gives "PAGE" and "HTM". A name whose last dot is its
// first character, such as ".profile", has no extension.
AliasStem StemOf(std::string_view name) {
  size_t lastDot = name.rfind('.');
  AliasStem stem;
  if (lastDot == std::string_view::npos || lastDot == 0) {
    stem.base = AliasChars(name);
  } else {
    stem.base = AliasChars(name.substr(0, lastDot));
    stem.extension = AliasChars(name.substr(lastDot + 1)).substr(0, kShortExtensionLength);
  }
  // A part made of blanks and dots alone leaves nothing, as in " .txt"; the alias still gets one
  // character before its '~'.
  if (stem.base.empty()) stem.base = std::string(1, kAliasReplacement);
  return stem;
}

// The base gives up as many characters as the tail needs: "ARCHIVETAR" becomes "ARCHIV~1" with
// number 1 and "ARCHI~12" with number 12. The number must stay within kMaxAliasNumber, or the tail
// could outgrow the eight characters and the subtraction would wrap.
std::string AliasOf(const AliasStem& stem, uint32_t number) {
  std::string tail = kAliasMark + std::to_string(number);
  std::string alias = stem.base.substr(0, kShortBaseLength - tail.size()) + tail;
  return stem.extension.empty() ? alias : alias + "." + stem.extension;
}

// The first free alias of a long name; records it as taken.
std::string TakeAlias(std::string_view name, std::set<std::string>& taken) {
  AliasStem stem = StemOf(name);
  for (uint32_t n = 1; n <= kMaxAliasNumber; ++n) {
    std::string alias = AliasOf(stem, n);
    // The insert tests and records in one step: it succeeds just when the alias was not in the set
    // yet.
    if (taken.insert(alias).second) return alias;
  }
  return AliasOf(stem, kMaxAliasNumber);
}

}  // namespace

uint32_t ListFolder(const std::string& driveRoot, const std::string& folder,
                    std::vector<ListedEntry>& out, bool* hasStore) {
  out.clear();
  if (hasStore != nullptr) *hasStore = false;
  OpenFolder dir(opendir(folder.c_str()));
  // ENOENT here means the folder itself is missing, which is a path error; ErrorFromErrno would
  // call it a missing file.
  if (!dir) return errno == ENOENT ? kErrorPathNotFound : ErrorFromErrno(errno);
  const int fd = dirfd(dir.get());
  while (const dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (!IsReachableName(name)) {    // ".", "..", the attribute store, host-only names
      if (hasStore != nullptr && name == kAttributeStoreName) *hasStore = true;
      continue;
    }
    // One look at the entry itself tells a file or folder; only a link is followed.
    ListedEntry listed;
    // An entry that has gone since readdir, or cannot be looked at, is left out without failing
    // the whole listing.
    if (fstatat(fd, name.c_str(), &listed.info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(listed.info.st_mode)) {
      std::string real = RealHostPath(folder + "/" + name);
      if (real.empty() || !InsideDrive(driveRoot, real)) continue;
      // From here on the size, times and type are those of the link's target, while the name stays
      // the link's own.
      if (stat(real.c_str(), &listed.info) != 0) continue;
      listed.isLink = true;
    }
    // Devices, sockets and pipes have no counterpart in the listing.
    if (!S_ISDIR(listed.info.st_mode) && !S_ISREG(listed.info.st_mode)) continue;
    listed.name = std::move(name);
    listed.isDirectory = S_ISDIR(listed.info.st_mode);
    out.push_back(std::move(listed));
  }
  // readdir promises no order. Sorting keeps the listing stable, and with it the numbers that
  // ShortNamesOf hands out in list order.
  std::sort(out.begin(), out.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return ListsBefore(a.name, b.name); });
  return kErrorSuccess;
}

// True for an empty folder as well, and false when the folder cannot be opened. It reads the raw
// host names, so an entry that ListFolder leaves out still counts as content.
bool HoldsOnlyAttributeStore(const std::string& folder) {
  OpenFolder dir(opendir(folder.c_str()));
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get())) {
    std::string_view name(entry->d_name);
    if (name != "." && name != ".." && name != kAttributeStoreName) return false;
  }
  return true;
}

// Splits at the first dot. A second dot then lands in the extension and fails the character test,
// so "a.b.c" is not short. "name." and ".x" fail for their empty part. Case does not matter:
// "readme.txt" is short.
bool IsShortName(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > kShortBaseLength) return false;
  if (dot != std::string_view::npos && (extension.empty() || extension.size() > kShortExtensionLength)) {
    return false;
  }
  return std::all_of(base.begin(), base.end(), IsShortNameChar) &&
         std::all_of(extension.begin(), extension.end(), IsShortNameChar);
}

std::vector<std::string> ShortNamesOf(const std::vector<ListedEntry>& entries) {
  std::set<std::string> taken;
  // Names that are already short are reserved before any alias is made, so an alias cannot take
  // the name of an entry further down. With "longfilename.txt" and "LONGFI~1.TXT" in the folder,
  // the first gets "LONGFI~2.TXT". The result runs parallel to `entries`.
  for (const ListedEntry& entry : entries) {
    if (IsShortName(entry.name)) taken.insert(UpperAscii(entry.name));
  }
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const ListedEntry& entry : entries) {
    names.push_back(IsShortName(entry.name) ? UpperAscii(entry.name) : TakeAlias(entry.name, taken));
  }
  return names;
}

// A long name is looked up by its exact spelling. One that is not in the list gets the alias it
// would receive as an addition to the folder, clear of the names already given to the entries.
std::string ShortNameIn(const std::vector<ListedEntry>& entries, std::string_view name) {
  if (IsShortName(name)) return UpperAscii(name);
  std::vector<std::string> names = ShortNamesOf(entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == name) return names[i];
  }
  std::set<std::string> taken(names.begin(), names.end());
  return TakeAlias(name, taken);
}

bool MatchesPattern(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*") return true;
  // Iterative wildcard match: on a mismatch, let the last '*' take one more character.
  size_t p = 0, n = 0;
  size_t starAt = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      starName = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || EqualIgnoringCase(pattern.substr(p, 1), name.substr(n, 1)))) {
      ++p;
      ++n;
    } else if (starAt != std::string_view::npos) {
      // Only the last '*' has to be remembered. For "a*c" and "abcc" the 'c' first meets 'b', then
      // the third character, which leaves one over; the star takes that too and the last 'c' ends
      // the match.
      p = starAt + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up, so the pattern must be as well, apart from trailing stars, which may
  // stand for nothing.
  return p == pattern.size();
}

// Counts 100-ns ticks from 1601, so a file stamped at the Unix epoch gives 116444736000000000.
// Times before 1601 cannot be held in the unsigned result and become 0; nanoseconds below a full
// tick are cut off.
uint64_t FileTimeOf(const struct stat& info) {
  int64_t seconds = static_cast<int64_t>(info.st_mtim.tv_sec) + kSecondsFrom1601To1970;
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) * kFileTimeTicksPerSecond +
         static_cast<uint64_t>(info.st_mtim.tv_nsec) / kNanosecondsPerTick;
}

void StampWithClock(int fd) {
  timespec times[2] = {};
  // Access and modification time get the same value. The nanoseconds stay 0 from the
  // initialisation, so the stamp is a whole second.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(NowUnixSeconds());
  futimens(fd, times);
}

}  // namespace platform::winfile
