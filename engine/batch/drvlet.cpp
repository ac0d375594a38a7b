// The drive-letter reference changer: patterns, drives, the file and registry scans, apply.
#include "engine/batch/drvlet.h"

#include <cstdio>
#include <string>
#include <vector>

#include "engine/batch/drvlet_rules.h"
#include "engine/kvmem.h"
#include "engine/uibridge.h"
#include "platform/drive_map.h"
#include "platform/text.h"
#include "platform/winfile.h"

namespace {

// Process-wide rather than a member: the progress reports set it, the loops of both scans and
// ChangeList::Apply poll it, and it stays set until a constructor, Scan or Apply clears it.
bool gCancelled = false;

constexpr size_t kMaxPatternFileSize = 1 << 20;   // more of KVMAP.DAT is not read
constexpr uint32_t kListAttributes = platform::kFileAttributeDirectory;
constexpr const char* kAllFiles = "*.*";
constexpr int kPercent = 100;

// Sends a percentage with a phase code; a nonzero answer cancels.
void ReportProgress(uint32_t percent, uint32_t phase) {
  PROGRESS_INFO info{};
  info.percent = static_cast<uint8_t>(percent > static_cast<uint32_t>(kPercent) ? kPercent : percent);
  // The answer can only raise the flag; a later zero answer does not take a cancel back.
  if (kvUiBridge().Progress(&info, phase) != KV_OK) gCancelled = true;
}

// Converts in place by the system's rules for its ANSI characters, so accented letters in file
// names are raised too. UpperLetter below handles a to z alone, which is enough for drive letters.
std::string UpperName(const char* name) {
  std::string upper(name);
  platform::CharUpperBuffA(upper.data(), static_cast<uint32_t>(upper.size()));
  return upper;
}

char UpperLetter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool ChangeCancelled() { return gCancelled; }
void SetChangeCancelled(bool cancelled) { gCancelled = cancelled; }

// Asks the drive map anew at each call. The constructor keeps the answers in driveTypes_, and the
// scan and DriveType go by those.
uint32_t ChangeDriveTypeOf(char letter) {
  const std::optional<platform::MappedDrive> drive = platform::FindMappedDrive(letter);
  if (!drive) return kDriveTypeNoRootDir;
  switch (drive->type) {
    case platform::DriveType::Fixed: return kDriveTypeFixed;
    case platform::DriveType::Removable: return kDriveTypeRemovable;
    case platform::DriveType::CdRom: return kDriveTypeCdRom;
    case platform::DriveType::Network: return kDriveTypeRemote;
  }
  return kDriveTypeUnknown;
}

// ---- ChangeApp: set-up ---------------------------------------------------------------------

ChangeApp::ChangeApp(const std::string& folder) {
  ReadPatterns(folder);
  for (size_t i = 0; i < kChangeLetters; ++i) {
    const char letter = static_cast<char>('A' + i);
    driveTypes_[i] = ChangeDriveTypeOf(letter);
    // The blank stands for "none yet", so the lowest CD-ROM letter wins: with D and F both CD-ROM
    // drives, cdRomLetter_ stays D.
    if (driveTypes_[i] == kDriveTypeCdRom && cdRomLetter_ == ' ') cdRomLetter_ = letter;
  }
  // Must follow the loop above, since it builds searchDrives_ from the driveTypes_ the loop fills.
  SetFixedDrives();
  gCancelled = false;
}

void ChangeApp::ReadPatterns(const std::string& folder) {
  std::string path = folder;
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += kChangePatternFile;
  platform::FileHandle file =
      platform::CreateFileA(path.c_str(), platform::kGenericRead, platform::kOpenExisting);
  // The built-in patterns serve only when the file cannot be opened. A file that opens replaces
  // them, and ParsePatterns gets whatever was read, even if that is nothing.
  if (file == platform::kInvalidHandleValue) {
    patterns_ = drvlet::BuiltInPatterns();
    return;
  }
  std::string text;
  char chunk[1 << 14];
  uint32_t done = 0;
  // The size is tested before each read, so the text can pass the limit by less than one chunk. A
  // failed read ends the loop like the end of the file does, and what came before it is kept.
  while (text.size() < kMaxPatternFileSize &&
         platform::ReadFile(file, chunk, sizeof chunk, &done) && done > 0)
    text.append(chunk, done);
  platform::CloseHandle(file);
  patterns_ = drvlet::ParsePatterns(text);
}

void ChangeApp::SetFixedDrives() {
  searchDrives_.clear();
  for (size_t i = 0; i < kChangeLetters; ++i)
    if (driveTypes_[i] == kDriveTypeFixed) searchDrives_ += static_cast<char>('A' + i);
}

void ChangeApp::SetSearchDrives(const std::string& letters) {
  // Letters are taken as given, in either case and without a check of the drive type; ScanFiles
  // does both comparisons.
  searchDrives_ = letters.substr(0, kChangeLetters);
}

void ChangeApp::SetOldText(const char* text) {
  // The items in the list were found for the previous old text, so they must not outlive it.
  // Pointers to them obtained from First or GetNext are invalid after this call.
  list_.Clear();
  if (text == nullptr || *text == '\0') {
    oldText_.clear();
    // A blank oldFirst_ means that no old text is set. FileHasReference, ScanValues and Apply each
    // test for it and then find or change nothing.
    oldFirst_ = ' ';
    return;
  }
  oldText_ = text;
  oldFirst_ = oldText_[0];
}

// Null becomes an empty text, which Apply refuses once there is something selected to change. Of a
// longer text Apply passes on only the first character.
void ChangeApp::SetNewText(const char* text) { newText_ = text != nullptr ? text : ""; }

uint32_t ChangeApp::DriveType(char letter) const {
  const char upper = UpperLetter(letter);
  // This test also guards the array index: a character outside A to Z would point outside
  // driveTypes_.
  if (upper < 'A' || upper > 'Z') return kDriveTypeNoRootDir;
  return driveTypes_[upper - 'A'];
}

// The name must already be in upper case; ScanFilesOf passes it through UpperName first. One
// matching pattern is enough, so their order does not affect the answer.
bool ChangeApp::MatchesPattern(const std::string& upperName) const {
  for (const std::string& pattern : patterns_)
    if (drvlet::NameMatchesPattern(upperName, pattern)) return true;
  return false;
}

// ---- The file scan -------------------------------------------------------------------------

void ChangeApp::ScanFiles() {
  searchDriveCount_ = static_cast<uint32_t>(searchDrives_.size());
  driveIndex_ = 0;
  // No percentage equals -1, so the first one is reported even when it is 0.
  lastFilePercent_ = -1;
  for (size_t i = 0; i < kChangeLetters && !gCancelled; ++i) {
    const char letter = static_cast<char>('A' + i);
    bool listed = false;
    // The outer loop goes by letter, not by position in the string, so "dCD" walks C and then D,
    // each once.
    for (char c : searchDrives_) listed = listed || UpperLetter(c) == letter;
    if (!listed || driveTypes_[i] != kDriveTypeFixed) continue;
    ++driveIndex_;
    entriesCounted_ = 0;
    entriesVisited_ = 0;
    const std::string root = std::string(1, letter) + ":\\";
    // The counting walk has to come first: CountVisited divides by entriesCounted_, and both
    // counters start again from 0 for each drive.
    WalkFolder(root, false);
    WalkFolder(root, true);
  }
}

void ChangeApp::CountVisited() {
  ++entriesVisited_;
  // Without a count or a drive there is no percentage to give, and the divisions below would be by
  // zero.
  if (entriesCounted_ == 0 || searchDriveCount_ == 0) return;
  const double share = static_cast<double>(kPercent) / searchDriveCount_;
  // Entries can appear between the two walks. The cap keeps a drive from running into the share of
  // the next one.
  const uint32_t visited = entriesVisited_ < entriesCounted_ ? entriesVisited_ : entriesCounted_;
  // Each drive has an equal share of the 100 percent. With two search drives the share is 50; on
  // the second, with 50 of 200 entries visited, this gives 50 + 50 * 50 / 200 = 62.5, cut to 62.
  const auto percent = static_cast<int32_t>((driveIndex_ - 1) * share +
                                            share * visited / entriesCounted_);
  // Many entries fall on the same percentage; the bridge is called only when the whole number
  // changes.
  if (percent == lastFilePercent_) return;
  lastFilePercent_ = percent;
  ReportProgress(static_cast<uint32_t>(percent), kChangePhaseFiles);
}

void ChangeApp::WalkFolder(const std::string& folder, bool search) {
  if (gCancelled) return;
  const std::string mask = folder + kAllFiles;
  platform::Win32FindData data{};
  platform::FileHandle find = platform::FindFirstFileA(mask.c_str(), &data);
  if (find == platform::kInvalidHandleValue) return;
  // The folder itself counts as one besides its entries, so a folder of 3 entries adds 4. Both
  // walks must count alike or the percentage drifts.
  if (search) CountVisited(); else ++entriesCounted_;
  do {
    if (gCancelled) break;
    if (search) CountVisited(); else ++entriesCounted_;
    const std::string name = data.fileName;
    // "." and ".." lead back to this folder and its parent; following them would make the
    // recursion endless.
    if ((data.attributes & kListAttributes) != 0 && name != "." && name != "..")
      WalkFolder(folder + name + "\\", search);
  } while (platform::FindNextFileA(find, &data));
  platform::FindClose(find);
  if (search && !gCancelled) ScanFilesOf(folder);
}

void ChangeApp::ScanFilesOf(const std::string& folder) {
  const std::string mask = folder + kAllFiles;
  platform::Win32FindData data{};
  platform::FileHandle find = platform::FindFirstFileA(mask.c_str(), &data);
  if (find == platform::kInvalidHandleValue) return;
  do {
    if (gCancelled) break;
    // In a do-while loop continue goes to the condition, so FindNextFileA still moves on to the
    // next entry.
    if ((data.attributes & platform::kFileAttributeDirectory) != 0) continue;
    const std::string name = UpperName(data.fileName);
    // Opened by its listed spelling, which names it at once; listed in upper case.
    if (!MatchesPattern(name) || FileHasReference(folder, data.fileName) == 0) continue;
    list_.Append(std::make_unique<ChangeFileItem>(
        folder, name, (data.attributes & platform::kFileAttributeReadOnly) != 0));
  } while (platform::FindNextFileA(find, &data));
  platform::FindClose(find);
}

int ChangeApp::FileHasReference(const std::string& folder, const std::string& name) {
  if (oldFirst_ == ' ') return 0;
  const std::string path = folder + name;
  platform::FileHandle file =
      platform::CreateFileA(path.c_str(), platform::kGenericRead, platform::kOpenExisting);
  if (file == platform::kInvalidHandleValue) return 0;
  uint32_t high = 0;
  const uint32_t low = platform::GetFileSize(file, &high);
  int holds = 0;
  // 0xFFFFFFFF is also a valid low half of a large file's size, so only a nonzero last error along
  // with it means failure.
  if (!(low == platform::kInvalidFileSize && platform::GetLastError() != 0)) {
    // High 1 and low 0 make 4294967296 bytes, 4 GiB. The reader uses the open handle and goes out
    // of scope with this block, before the handle is closed.
    drvlet::FileBytes bytes(file, static_cast<uint64_t>(high) << 32 | low);
    holds = drvlet::HoldsReference(bytes, UpperName(name.c_str()),
                                   drvlet::OldTextForRules(oldText_))
                ? 1
                : 0;
  }
  platform::CloseHandle(file);
  return holds;
}

// ---- The registry scan ---------------------------------------------------------------------

namespace {

constexpr platform::HKEY kScanRoots[] = {platform::HKEY_LOCAL_MACHINE, platform::HKEY_USERS,
                                         platform::HKEY_CURRENT_USER,
                                         platform::HKEY_CLASSES_ROOT};

}  // namespace

void ChangeApp::ScanRegistry() {
  keysTotal_ = 0;
  keysVisited_ = 0;
  // Only the keys directly below the roots are totalled, so this first pass is short. WalkKey
  // advances the percentage at level 0 alone, to match.
  for (platform::HKEY root : kScanRoots) {
    uint32_t subkeys = 0;
    if (platform::RegQueryInfoKeyA(root, &subkeys, nullptr, nullptr, nullptr, nullptr) == 0)
      keysTotal_ += subkeys;
  }
  for (platform::HKEY root : kScanRoots) {
    if (gCancelled) break;
    WalkKey(root, root, std::string(), 0);
  }
}

void ChangeApp::WalkKey(platform::HKEY root, platform::HKEY key, const std::string& path,
                        int level) {
  // A key's own values come before those of its subkeys, which sets the order of the registry
  // items in the list.
  ScanValues(root, key, path);
  for (uint32_t index = 0; !gCancelled; ++index) {
    char name[kChangeMaxKeyName + 1];
    uint32_t size = sizeof name;
    const uint32_t result = platform::RegEnumKeyExA(key, index, name, &size);
    // A name too long for the buffer is passed over with its whole subtree; other failures, the
    // end of the keys included, stop the loop.
    if (result == platform::kErrorMoreData) continue;
    if (result != platform::kErrorSuccess) break;
    const std::string subpath = path.empty() ? std::string(name) : path + "\\" + name;
    if (level == 0) {
      ++keysVisited_;
      const uint32_t percent =
          keysTotal_ == 0 ? 0 : static_cast<uint32_t>(static_cast<double>(keysVisited_) / keysTotal_ * kPercent);
      ReportProgress(percent, kChangePhaseRegistry);
    }
    platform::HKEY subkey = 0;
    // A key that may not be read is skipped and its siblings are still walked.
    if (platform::RegOpenKeyExA(key, name, 0, platform::kKeyRead, &subkey) != 0) continue;
    WalkKey(root, subkey, subpath, level + 1);
    // Reached after a cancel too, since WalkKey then simply returns. The root handles are
    // predefined and are not closed.
    platform::RegCloseKey(subkey);
  }
}

void ChangeApp::ScanValues(platform::HKEY root, platform::HKEY key, const std::string& path) {
  uint32_t largest = 0;
  if (platform::RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, &largest) != 0) return;
  // The extra byte keeps the buffer from being empty when the key has no value data.
  std::vector<uint8_t> data(largest + 1);
  const char oldLetter = oldFirst_;
  for (uint32_t index = 0; !gCancelled; ++index) {
    char name[kChangeMaxValueName + 1];
    uint32_t nameSize = sizeof name;
    uint32_t type = 0;
    // The call overwrites both sizes with the lengths it found, so they must be set to the full
    // capacity again for each value.
    uint32_t dataSize = largest;
    const uint32_t result =
        platform::RegEnumValueA(key, index, name, &nameSize, &type, data.data(), &dataSize);
    if (result == platform::kErrorMoreData) continue;
    if (result != platform::kErrorSuccess) break;
    if (oldLetter == ' ') continue;
    const char* text = reinterpret_cast<const char*>(data.data());
    if (type == platform::REG_SZ || type == platform::REG_EXPAND_SZ) {
      size_t length = 0;
      while (length < dataSize && text[length] != '\0') ++length;
      if (drvlet::TextHoldsReference(text, length, oldLetter))
        list_.Append(std::make_unique<ChangeRegItem>(root, path, name));
    } else if (type == platform::REG_MULTI_SZ) {
      // For "C:\a", zero, "D:\b", zero, zero: the first string has length 4, at becomes 5, the
      // second has length 4, at becomes 10, and the empty string there ends the loop. Running into
      // dataSize ends it as well, so a missing final zero does no harm.
      for (size_t at = 0; at < dataSize;) {
        size_t length = 0;
        while (at + length < dataSize && text[at + length] != '\0') ++length;
        if (length == 0) break;
        if (drvlet::TextHoldsReference(text + at, length, oldLetter))
          list_.Append(std::make_unique<ChangeRegItem>(root, path, name));
        at += length + 1;
      }
    }
  }
}

// ---- Apply ---------------------------------------------------------------------------------

KVRET ChangeApp::Apply() {
  // Lets the items found before a cancelled scan stopped still be applied.
  gCancelled = false;
  // Tested before the new text, so a missing new letter is no error while there is nothing to
  // change.
  if (list_.Empty() || oldFirst_ == ' ' || list_.SelectedCount() == 0) return KV_OK;
  if (newText_.empty()) return ERR_BAD_ARGUMENT;
  return list_.Apply(oldText_, newText_[0]);
}

// ---- Tesselor ------------------------------------------------------------------------------

Tesselor::Tesselor(const std::string& folder, const char* oldText, const char* newText)
    : app_(std::make_unique<ChangeApp>(folder)) {
  app_->SetOldText(oldText);
  app_->SetNewText(newText);
}

KVRET Tesselor::Scan() {
  gCancelled = false;
  fputs("ScanFiles\n", stdout);
  // Pushes the line out before the long scan starts, even where stdout is buffered.
  fflush(stdout);
  app_->ScanFiles();
  fputs("ScanRegistry\n", stdout);
  fflush(stdout);
  // Called after a cancelled file scan too, but its loop then stops before the first root.
  app_->ScanRegistry();
  DPRINTF("drive letters %s -> %s: %u files, %u registry values%s\n", app_->OldText().c_str(),
          app_->NewText().c_str(), app_->List().FileCount(), app_->List().RegistryCount(),
          gCancelled ? " (cancelled)" : "");
  return gCancelled ? ERR_CANCELLED : KV_OK;
}
