// A registry key that closes itself, with string values read against a default.
#pragma once
#include <cstdint>
#include <string>

#include "platform/registry.h"

namespace utility {

class YRegistryKey {
 public:
  YRegistryKey() = default;
  ~YRegistryKey() { Close(); }
  YRegistryKey(const YRegistryKey&) = delete;
  YRegistryKey& operator=(const YRegistryKey&) = delete;

  // Opens `subKey` of `root`, creating it (and its parents) when missing.  False on failure.
  bool CreateKey(platform::HKEY root, const std::string& subKey,
                 uint32_t access = platform::kKeyAllAccess);
  // Opens an existing key; false when it is missing or cannot be opened.
  bool OpenKey(platform::HKEY root, const std::string& subKey,
               uint32_t access = platform::kKeyRead);
  void Close();
  bool IsOpen() const { return key_ != 0; }

  // A string value (REG_SZ or REG_EXPAND_SZ, as stored); `defaultValue` when the key is not
  // open or the value is missing, of another type or too long.  An empty value stays empty.
  std::string GetValue(const std::string& name, const std::string& defaultValue) const;
  // Sets a REG_SZ value; false on failure.
  bool SetValue(const std::string& name, const std::string& value);

 private:
  platform::HKEY key_ = 0;
};

}  // namespace utility
