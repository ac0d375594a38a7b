/*
 * Reads and writes INI files through a parsed list of lines, so a write can give back the lines it
 * does not touch. A read call takes the cache mutex, gets the file's parse from Load, searches it
 * by section and key, and copies the answer into the caller's buffer. Load hands out a kept parse
 * while the host file's identity is unchanged, and otherwise reads the file anew. A write changes
 * its own copy of the parse, rewrites the whole file from it and keeps the result. The mutex is
 * held from load to write, so calls within one process do not interleave.
 */
#include "platform/profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/winerror.h"
#include "platform/winfile.h"

namespace platform {

namespace {

// The result is a view into the caller's text and lasts no longer than that text. Text of blanks
// alone gives an empty view.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folded by hand so the locale plays no part; bytes outside a to z must match exactly.
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Text, name and value are set together because ProfileTextOf writes the text while lookups read
// the other two. Key " Speed " with value " 5" gives the text "Speed=5".
ProfileLine MakeEntry(std::string_view key, std::string_view value) {
  ProfileLine line;
  line.kind = ProfileLine::Kind::Entry;
  line.name = std::string(Trim(key));
  line.value = std::string(Trim(value));
  line.text = line.name + "=" + line.value;
  return line;
}

ProfileLine ParseLine(std::string_view text) {
  ProfileLine line;
  line.text = std::string(text);
  std::string_view trimmed = Trim(text);
  if (!trimmed.empty() && trimmed.front() == '[') {
    trimmed.remove_prefix(1);
    // Without a ']' the search gives npos, and substr then takes the rest of the line as the name.
    size_t end = trimmed.find(']');
    line.kind = ProfileLine::Kind::Section;
    line.name = std::string(Trim(trimmed.substr(0, end)));
  } else if (!trimmed.empty() && trimmed.front() != ';') {
    // The first '=' splits, so "a=b=c" is key "a" with value "b=c". A line without one stays
    // Other.
    size_t equals = trimmed.find('=');
    if (equals != std::string_view::npos) {
      line.kind = ProfileLine::Kind::Entry;
      line.name = std::string(Trim(trimmed.substr(0, equals)));
      line.value = std::string(Trim(trimmed.substr(equals + 1)));
    }
  }
  return line;
}

// The end of a section's lines (the next section's line or the end).
size_t SectionEnd(const ProfileText& profile, size_t sectionLine) {
  // A header with nothing below it gives the index just after it, which callers see as an empty
  // range.
  size_t i = sectionLine + 1;
  while (i < profile.lines.size() && profile.lines[i].kind != ProfileLine::Kind::Section) ++i;
  return i;
}

// Copies a list of strings into a zero-separated buffer with a second zero at its end.
uint32_t CopyList(const std::vector<std::string>& items, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  // One byte holds a single zero, not the pair that ends a list.
  if (size == 1) {
    buffer[0] = 0;
    return 0;
  }
  uint32_t at = 0;
  for (const std::string& item : items) {
    // An item stops at a zero inside it, which a caller would otherwise take for the separator.
    size_t length = strnlen(item.c_str(), item.size());
    if (at + length + 1 > size - 1) {
      // Cut: as much as fits, then the two zeros.
      size_t room = size - 2 - at;
      std::memcpy(buffer + at, item.data(), room);
      buffer[size - 2] = 0;
      buffer[size - 1] = 0;
      return size - 2;
    }
    std::memcpy(buffer + at, item.data(), length);
    at += static_cast<uint32_t>(length);
    buffer[at++] = 0;
  }
  // The second zero after the last item's own. "ab" and "c" in a large buffer become a b 0 c 0 0,
  // and the result is 5.
  buffer[at] = 0;
  // An empty list has no item zero before it, so the pair is completed here.
  if (at == 0 && size > 1) buffer[1] = 0;
  return at;
}

uint32_t CopyString(std::string_view text, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  // One place is kept for the zero: "hello" with size 4 gives "hel" and returns 3.
  size_t length = std::min<size_t>(strnlen(text.data(), text.size()), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = 0;
  return static_cast<uint32_t>(length);
}

// The kept parses, by host path, with the host's identity of the file they came from.
struct KeptParse {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  ProfileText profile;
};
// Guards the cache. It is not recursive, so a function that takes it must not be called with it
// held.
std::mutex cacheMutex;
std::map<std::string, KeptParse> cache;

// A file put in place of another normally differs in inode, and one edited in place in size or
// time, so either leads to a new parse.
bool SameIdentity(const KeptParse& kept, const struct stat& info) {
  return kept.device == info.st_dev && kept.inode == info.st_ino && kept.size == info.st_size &&
         kept.modified.tv_sec == info.st_mtim.tv_sec &&
         kept.modified.tv_nsec == info.st_mtim.tv_nsec;
}

void Keep(const std::string& host, const struct stat& info, const ProfileText& profile) {
  KeptParse& kept = cache[host];
  kept.device = info.st_dev;
  kept.inode = info.st_ino;
  kept.size = info.st_size;
  kept.modified = info.st_mtim;
  kept.profile = profile;
}

// Reads a file's parse (empty when missing or unreadable).  Holds cacheMutex.
ProfileText Load(const char* fileName, std::string& host, bool& tooLarge) {
  // Both outputs are reset first, so the early returns leave them defined. An empty result alone
  // does not tell a missing file from an oversized one; tooLarge does.
  tooLarge = false;
  host.clear();
  if (!fileName || HostPathOf(fileName, host) != 0) return {};
  struct stat info {};
  if (stat(host.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  if (static_cast<uint64_t>(info.st_size) > kMaxProfileFileSize) {
    tooLarge = true;
    return {};
  }
  auto kept = cache.find(host);
  // Returned as a copy, so SetProfileString can change it without touching the cache.
  if (kept != cache.end() && SameIdentity(kept->second, info)) return kept->second.profile;
  FileHandle file = CreateFileA(fileName, kGenericRead, kOpenExisting);
  if (file == kInvalidHandleValue) return {};
  std::string text;
  char chunk[65536];
  uint32_t done = 0;
  while (text.size() <= kMaxProfileFileSize && ReadFile(file, chunk, sizeof chunk, &done) &&
         done > 0) {
    text.append(chunk, done);
  }
  CloseHandle(file);
  // The file may have grown since stat, so the limit is checked again on what was really read.
  if (text.size() > kMaxProfileFileSize) {
    tooLarge = true;
    return {};
  }
  ProfileText profile = ParseProfileText(text);
  // Stamped with the identity taken before the read: if the file changes meanwhile, the next stat
  // differs from the kept one and the file is read again.
  Keep(host, info, profile);
  return profile;
}

}  // namespace

ProfileText ParseProfileText(std::string_view text) {
  ProfileText profile;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    profile.lines.push_back(ParseLine(text.substr(start, end - start)));
    // CR LF counts as one line end. In "a\r\nb" the end moves from 1 to 2 and the next line starts
    // at 3; without this step an empty line would appear between them.
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      ++end;
    }
    start = end + 1;
  }
  return profile;
}

std::string ProfileTextOf(const ProfileText& profile) {
  std::string text;
  // Unchanged lines keep their text, but their ends become CR LF whatever the file had before.
  for (const ProfileLine& line : profile.lines) text += line.text + "\r\n";
  return text;
}

// With two sections of the same name the first one wins, for reads and writes alike.
long FindProfileSection(const ProfileText& profile, std::string_view section) {
  std::string_view wanted = Trim(section);
  for (size_t i = 0; i < profile.lines.size(); ++i) {
    const ProfileLine& line = profile.lines[i];
    if (line.kind == ProfileLine::Kind::Section && SameName(line.name, wanted)) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

bool SetProfileString(ProfileText& profile, std::string_view section, const char* key,
                      const char* value) {
  long at = FindProfileSection(profile, section);
  auto& lines = profile.lines;
  if (!key) {
    if (at < 0) return false;
    // Removes the header together with its lines, comments and blank lines included, up to the
    // next section.
    lines.erase(lines.begin() + at, lines.begin() + SectionEnd(profile, at));
    return true;
  }
  std::string_view wantedKey = Trim(key);
  if (at < 0) {
    if (!value) return false;
    // Sets the new section off with a blank line, unless the file is empty or already ends in one.
    if (!lines.empty() && !Trim(lines.back().text).empty()) lines.push_back(ProfileLine{});
    ProfileLine header;
    header.kind = ProfileLine::Kind::Section;
    header.name = std::string(Trim(section));
    header.text = "[" + header.name + "]";
    lines.push_back(header);
    lines.push_back(MakeEntry(wantedKey, value));
    return true;
  }
  size_t end = SectionEnd(profile, at);
  // Starts at the header, so a section without entries gets its new key directly below it.
  size_t lastEntry = at;
  for (size_t i = at + 1; i < end; ++i) {
    ProfileLine& line = lines[i];
    if (line.kind != ProfileLine::Kind::Entry) continue;
    lastEntry = i;
    if (!SameName(line.name, wantedKey)) continue;
    if (!value) {
      lines.erase(lines.begin() + i);
      return true;
    }
    // Compared with regard to case, unlike names. An equal value reports no change, which spares
    // the caller a rewrite of the file.
    if (line.value == Trim(value)) return false;
    // Keeps the key's spelling from the file, not the caller's. MakeEntry finishes its new line
    // before the assignment replaces the old name it reads from.
    line = MakeEntry(line.name, value);
    return true;
  }
  if (!value) return false;
  // Goes after the last entry, ahead of trailing blank lines and comments. With the header at 0,
  // entries at 1 and 2 and a blank line at 3, the new key lands at 3.
  lines.insert(lines.begin() + lastEntry + 1, MakeEntry(wantedKey, value));
  return true;
}

uint32_t GetPrivateProfileSectionNamesA(char* buffer, uint32_t size, const char* fileName) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::string host;
  bool tooLarge = false;
  ProfileText profile = Load(fileName, host, tooLarge);
  std::vector<std::string> names;
  for (const ProfileLine& line : profile.lines) {
    if (line.kind == ProfileLine::Kind::Section) names.push_back(line.name);
  }
  return CopyList(names, buffer, size);
}

uint32_t GetPrivateProfileSectionA(const char* section, char* buffer, uint32_t size,
                                   const char* fileName) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::string host;
  bool tooLarge = false;
  ProfileText profile = Load(fileName, host, tooLarge);
  std::vector<std::string> items;
  // A null section leaves the list empty, as an unknown one does.
  long at = section ? FindProfileSection(profile, section) : -1;
  if (at >= 0) {
    for (size_t i = at + 1; i < SectionEnd(profile, at); ++i) {
      const ProfileLine& line = profile.lines[i];
      std::string_view trimmed = Trim(line.text);
      if (trimmed.empty() || trimmed.front() == ';') continue;
      // Entries are rebuilt without blanks around the '=', so "a = 1" is given as "a=1".
      items.push_back(line.kind == ProfileLine::Kind::Entry ? line.name + "=" + line.value
                                                             : std::string(trimmed));
    }
  }
  return CopyList(items, buffer, size);
}

uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                  const char* defaultValue, char* buffer, uint32_t size,
                                  const char* fileName) {
  // Must come before the lock, since the function called takes the same mutex itself.
  if (!section) return GetPrivateProfileSectionNamesA(buffer, size, fileName);
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::string host;
  bool tooLarge = false;
  ProfileText profile = Load(fileName, host, tooLarge);
  long at = FindProfileSection(profile, section);
  std::vector<std::string> keys;
  if (at >= 0) {
    for (size_t i = at + 1; i < SectionEnd(profile, at); ++i) {
      const ProfileLine& line = profile.lines[i];
      if (line.kind != ProfileLine::Kind::Entry) continue;
      if (!key) {
        keys.push_back(line.name);
      } else if (SameName(line.name, Trim(key))) {
        std::string_view value = line.value;
        // At least two characters are needed, so a lone quote stays. A value found empty is
        // returned empty; the default serves for a missing key or section.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        }
        return CopyString(value, buffer, size);
      }
    }
  }
  if (!key) return CopyList(keys, buffer, size);
  return CopyString(Trim(defaultValue ? defaultValue : ""), buffer, size);
}

bool WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName) {
  if (!section || !fileName) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::string host;
  bool tooLarge = false;
  ProfileText profile = Load(fileName, host, tooLarge);
  // Load gave an empty profile here, so going on would replace the large file with the one new
  // key.
  if (tooLarge) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  // Nothing to change counts as success and leaves the file alone, also when the key to delete
  // does not exist.
  if (!SetProfileString(profile, section, key, value)) return true;
  const std::string text = ProfileTextOf(profile);
  FileHandle file = CreateFileA(fileName, kGenericWrite, kCreateAlways);
  if (file == kInvalidHandleValue) return false;
  uint32_t done = 0;
  bool written = WriteFile(file, text.data(), static_cast<uint32_t>(text.size()), &done);
  CloseHandle(file);
  if (!written) return false;
  // The identity is taken after the close, so it belongs to the bytes just written and the next
  // call can use this parse without reading the file.
  struct stat info {};
  if (HostPathOf(fileName, host) == 0 && stat(host.c_str(), &info) == 0) {
    Keep(host, info, profile);
  }
  return true;
}

void ForgetProfileCache() {
  std::lock_guard<std::mutex> lock(cacheMutex);
  cache.clear();
}

}  // namespace platform
