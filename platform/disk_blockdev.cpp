// The checks on a block device (disk_blockdev.h); the device itself: disk_blockdev_open.cpp.
#include "platform/disk_blockdev.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/disk_backend.h"

namespace platform {

namespace blockdev {

namespace {

// Fields are counted from 0 after splitting at white space, so 2 is the third field, and the
// optional ones start at the seventh.
constexpr size_t kMountInfoDeviceField = 2;
constexpr size_t kMountInfoFirstOptionalField = 6;
constexpr char kEscape = '\\';
constexpr size_t kOctalDigits = 3;
constexpr int kOctalBase = 8;

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

// Undoes the \ooo escapes the kernel writes for spaces, tabs, newlines and backslashes.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The strict comparison keeps the third digit inside the text: "\040" has size 4, and 0 + 3 <
    // 4 holds. A backslash without three octal digits after it is copied as it stands.
    if (text[i] == kEscape && i + kOctalDigits < text.size() &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    text.begin() + static_cast<std::ptrdiff_t>(i + 1 + kOctalDigits),
                    IsOctalDigit)) {
      // For "\040" the value goes 0, 4, 32, which is a space.
      int value = 0;
      for (size_t k = 1; k <= kOctalDigits; ++k) value = value * kOctalBase + (text[i + k] - '0');
      out += static_cast<char>(value);
      // Skips the digits, so a decoded backslash is never taken as the start of another escape.
      i += kOctalDigits;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Follows symbolic links, so a link to a device node counts as the device. `out` is left alone on
// failure.
bool StatBlockDevice(const std::string& path, dev_t& out) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return false;
  out = info.st_rdev;
  return true;
}

// OpenBlockDevice takes an empty result as a reason to refuse the device.
std::vector<MountedSource> ReadMountTable() { return ParseMountInfo(ReadSmallFile(kMountInfoPath)); }

bool ParseDevNumber(const std::string& text, dev_t& out) {
  unsigned int major = 0, minor = 0;
  char colon = 0;
  std::istringstream in(text);
  if (!(in >> major >> colon >> minor) || colon != ':') return false;
  in >> std::ws;
  // Tests eof rather than the stream state, because skipping white space at the end of the text
  // may itself set the fail bit. "8:1\n" passes, "8:1x" does not.
  if (!in.eof()) return false;
  out = makedev(major, minor);
  return true;
}

std::vector<MountedSource> ParseMountInfo(const std::string& text) {
  std::vector<MountedSource> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) fields.push_back(word);
    // The optional fields end at a lone "-", followed by the type and the source.
    auto dash = std::find(fields.begin() + static_cast<std::ptrdiff_t>(std::min(
                                               fields.size(), kMountInfoFirstOptionalField)),
                          fields.end(), "-");
    // The dash, the type and the source must all be there, since the source is read two places
    // past the dash.
    if (fields.size() <= kMountInfoDeviceField || dash == fields.end() || fields.end() - dash < 3)
      continue;
    MountedSource mount;
    if (!ParseDevNumber(fields[kMountInfoDeviceField], mount.device)) continue;
    // Unescaped only after the split, or a space in the source would cut it in two.
    mount.source = Unescape(*(dash + 2));
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// The "partition" file tells partitions from the disk's other sub-folders. A folder that cannot be
// opened gives an empty list; the caller adds the disk's own number.
std::vector<dev_t> PartitionDevices(const std::string& sysfsFolder) {
  namespace fs = std::filesystem;
  std::vector<dev_t> partitions;
  std::error_code failed;
  for (fs::directory_iterator it(sysfsFolder, failed), end; !failed && it != end;
       it.increment(failed)) {
    const fs::path child = it->path();
    dev_t device = 0;
    if (fs::exists(child / "partition", failed) &&
        ParseDevNumber(ReadSmallFile((child / "dev").string()), device))
      partitions.push_back(device);
  }
  return partitions;
}

bool AnyMounted(const std::vector<MountedSource>& mounts, const std::vector<dev_t>& devices,
                bool (*sourceDevice)(const std::string& path, dev_t& out)) {
  auto ours = [&](dev_t device) {
    return std::find(devices.begin(), devices.end(), device) != devices.end();
  };
  for (const MountedSource& mount : mounts) {
    if (ours(mount.device)) return true;
    dev_t source = 0;
    // Some file systems, such as btrfs, report a device number that is not their block device's,
    // so the source is resolved too. Sources like "tmpfs" are no paths and are passed over.
    if (!mount.source.empty() && mount.source[0] == '/' && sourceDevice(mount.source, source) &&
        ours(source))
      return true;
  }
  return false;
}

bool CheckLogicalSectorSize(uint64_t size, std::string& error) {
  if (size == kSectorSize) return true;
  error = "its logical sector size is " + std::to_string(size) + " bytes; only " +
          std::to_string(kSectorSize) + "-byte sectors are served";
  return false;
}

// Reads up to offset 0x1FF. Without the signature the entries mean nothing, so the answer is
// false.
bool HasProtectiveEntry(const uint8_t* sector) {
  if (sector[kMbrSignatureOffset] != kMbrSignature0 ||
      sector[kMbrSignatureOffset + 1] != kMbrSignature1)
    return false;
  for (size_t entry = 0; entry < kMbrEntryCount; ++entry) {
    // The type bytes lie at 0x1C2, 0x1D2, 0x1E2 and 0x1F2; a match in any slot is enough.
    if (sector[kMbrEntriesOffset + entry * kMbrEntrySize + kMbrEntryTypeOffset] ==
        kGptProtectiveType)
      return true;
  }
  return false;
}

}  // namespace blockdev

}  // namespace platform
