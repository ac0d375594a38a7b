/*
 * Lists the machine's fixed drives and keeps the user's choice of drives in the registry. Load
 * starts from the fixed drives and lets a stored value replace them, so there is still a list when
 * the key does not open. Loading also clears the changed flag, and IsDriveScanned loads first, so
 * either call drops a change that was not saved.
 */
#include "mover/scanned_drives.h"

#include <cctype>

#include "mover/utility/yregistry.h"
#include "platform/logical_drives.h"
#include "platform/registry.h"

namespace mover {

namespace {

// The buffer of the drive strings and how much of it is asked for.
constexpr size_t kDriveStringsBuffer = 128;
constexpr uint32_t kDriveStringsAsked = 127;
constexpr size_t kLastOffset = 126;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string FixedDriveLetters() {
  char buffer[kDriveStringsBuffer] = {};
  // The buffer has room for 26 roots of four bytes each with the final zero, 105 bytes.
  platform::GetLogicalDriveStringsA(kDriveStringsAsked, buffer);
  std::string letters;
  for (size_t at = 0; at <= kLastOffset && buffer[at] != '\0';) {
    const char* root = buffer + at;
    if (platform::GetDriveTypeA(root) == platform::DRIVE_FIXED) letters += root[0];
    at += std::char_traits<char>::length(root) + 1;
  }
  return letters;
}

bool ScannedDrivesSetting::Load() {
  SetDefault();
  utility::YRegistryKey key;
  if (key.OpenKey(platform::HKEY_CURRENT_USER, kSettingsKey, platform::kKeyRead)) {
    drives_ = key.GetValue(kScannedDrivesValue, drives_);
  }
  return true;
}

bool ScannedDrivesSetting::Save() {
  utility::YRegistryKey key;
  if (key.CreateKey(platform::HKEY_CURRENT_USER, kSettingsKey, platform::kKeyWrite)) {
    key.SetValue(kScannedDrivesValue, drives_);
  }
  return true;
}

void ScannedDrivesSetting::Set(const std::string& drives) {
  // Or-ing keeps an earlier change on record; "cd" against "CD" sets nothing.
  changed_ |= Upper(drives) != Upper(drives_) ? 1u : 0u;
  drives_ = drives.empty() ? FixedDriveLetters() : drives;
}

void ScannedDrivesSetting::SetDefault() {
  drives_ = FixedDriveLetters();
  changed_ = 0;
}

bool ScannedDrivesSetting::IsDriveScanned(const std::string& path) {
  Load();
  if (path.empty()) return false;
  // A network path gives a backslash here, which is no drive letter.
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  return Upper(drives_).find(letter) != std::string::npos;
}

}  // namespace mover
