// The one setting of the mover: the letters of the drives whose files the file database
// covers, kept in HKEY_CURRENT_USER\Software\Orvanta\Mover, value "ScannedDrives".
#pragma once
#include <cstdint>
#include <string>

namespace mover {

inline constexpr const char* kSettingsKey = "Software\\Orvanta\\Mover";
inline constexpr const char* kScannedDrivesValue = "ScannedDrives";

// The letters of the fixed drives of the machine, in the order the system lists them.
std::string FixedDriveLetters();

class ScannedDrivesSetting {
 public:
  virtual ~ScannedDrivesSetting() = default;

  // Every fixed drive, then the registry's value when the key opens.  Always true.
  virtual bool Load();
  // Writes the value (creating the key); a failure is not reported.  Always true.
  virtual bool Save();

  std::string Get() const { return drives_; }
  // A new string: the changed flag is set when it differs (without regard to case); an empty
  // one becomes every fixed drive.
  void Set(const std::string& drives);
  // Every fixed drive; the changed flag is cleared.
  void SetDefault();
  // Whether the path's drive is scanned (the setting is loaded again first).
  bool IsDriveScanned(const std::string& path);
  bool Changed() const { return changed_ != 0; }

 private:
  std::string drives_;
  uint32_t changed_ = 0;
};

}  // namespace mover
